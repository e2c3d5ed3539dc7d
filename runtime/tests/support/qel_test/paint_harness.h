#pragma once

// Paints of a graphics provider's presenter into a real window, read back
// from the X server, for the presenter and immediate drawer tests of every
// provider.
//
// A PaintHarness starts its own Xvfb and an SDL app context on it; Open
// makes an SDL window of the asked size, attaches the presenter and waits
// until painting is connected. Refresh writes a known guest output through
// the provider's writer (the refresher a GPU backend would be), Paint runs
// one UI-thread paint, ReadPixels reads the window back with XGetImage once
// the server shows what the caller waits for. UI drawers of the test are
// FunctionUIDrawers. The test's thread is the UI thread and the refreshing
// thread alike.
//
//   qel::test::PaintHarness harness;
//   if (harness.missing()) GTEST_SKIP() << harness.error();
//   ASSERT_TRUE(harness.running()) << harness.error();
//   ASSERT_TRUE(harness.Open(*presenter, 1280, 1024));
//   harness.Refresh(writer, 1280, 720, qel::test::Quadrants(1280, 720, colours));
//   harness.Paint();
//   auto pixels = harness.ReadPixels(settled);

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qel/ui/presenter.h"
#include "qel/ui/ui_drawer.h"
#include "qel_test/xvfb.h"

namespace qel::ui {
class SDLWindowedAppContext;
class Window;
class WindowedAppContext;
}  // namespace qel::ui

namespace qel::test {

// Writes width x height 0xRRGGBB pixels, row by row, into the image of a
// provider's refresh context; false on failure.
using GuestOutputWriter =
    std::function<bool(ui::Presenter::GuestOutputRefreshContext& context, std::uint32_t width,
                       std::uint32_t height, const std::vector<std::uint32_t>& pixels)>;

// A UI drawer that runs a function of the test.
class FunctionUIDrawer final : public ui::UIDrawer {
 public:
  explicit FunctionUIDrawer(std::function<void(ui::UIDrawContext&)> draw)
      : draw_(std::move(draw)) {}
  void Draw(ui::UIDrawContext& context) override {
    ++draw_count_;
    if (draw_) draw_(context);
  }
  int draw_count() const { return draw_count_; }

 private:
  std::function<void(ui::UIDrawContext&)> draw_;
  int draw_count_ = 0;
};

// width x height pixels in four solid quadrants: top left, top right,
// bottom left, bottom right.
std::vector<std::uint32_t> Quadrants(std::uint32_t width, std::uint32_t height,
                                     const std::uint32_t (&colours)[4]);

// Whether two 0xRRGGBB colours differ by at most tolerance per component.
bool ColourNear(std::uint32_t actual, std::uint32_t expected, std::uint32_t tolerance);

// The pixels of the rectangle that differ from the colour by more than the
// tolerance.
std::size_t CountOff(const XvfbDisplay::WindowPixels& pixels, int x, int y, int width, int height,
                     std::uint32_t colour, std::uint32_t tolerance);

class PaintHarness {
 public:
  PaintHarness();
  ~PaintHarness();
  PaintHarness(const PaintHarness&) = delete;
  PaintHarness& operator=(const PaintHarness&) = delete;

  // Xvfb is not installed (the test should skip).
  bool missing() const { return xvfb_.missing(); }
  // The server and SDL run; otherwise error() says why.
  bool running() const { return context_ != nullptr; }
  const std::string& error() const { return error_; }

  // Opens the window with the presenter attached; false when it did not
  // open or painting did not connect.
  bool Open(ui::Presenter& presenter, std::uint32_t width, std::uint32_t height);
  // Resizes the window as a user would and waits until the presenter has
  // the new size.
  bool Resize(std::uint32_t width, std::uint32_t height);
  // Detaches the presenter and closes the window.
  void Close();

  // One guest output of width x height (also its aspect), published to the
  // presenter; the result of RefreshGuestOutput.
  bool Refresh(const GuestOutputWriter& writer, std::uint32_t width, std::uint32_t height,
               const std::vector<std::uint32_t>& pixels);
  // One UI-thread paint.
  void Paint();
  // Runs the app context's events for a while.
  void Pump(int rounds = 5);

  // The window's pixels once settled accepts them (any picture without it)
  // and two reads in a row agree; after ten seconds the last read, whatever
  // it shows; nothing when the window cannot be read.
  std::optional<XvfbDisplay::WindowPixels> ReadPixels(
      const std::function<bool(const XvfbDisplay::WindowPixels&)>& settled = nullptr);

  XvfbDisplay& xvfb() { return xvfb_; }
  ui::Window* window() const { return window_.get(); }
  ui::Presenter* presenter() const { return presenter_; }
  // The UI thread's app context (the test's thread), for a graphics
  // system's presentation set-up; null when not running.
  ui::WindowedAppContext* app_context() const;

 private:
  bool PumpUntil(const std::function<bool()>& condition);

  XvfbDisplay xvfb_;
  std::string error_;
  std::unique_ptr<ui::SDLWindowedAppContext> context_;
  std::unique_ptr<ui::Window> window_;
  ui::Presenter* presenter_ = nullptr;
};

}  // namespace qel::test
