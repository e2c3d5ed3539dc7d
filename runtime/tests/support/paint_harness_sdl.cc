/*
 * Puts a presenter's output into a real SDL window on a private X server and reads the pixels back
 * for comparison. The constructor leaves either a started context or an error text. Open then ties
 * one window to the caller's presenter, Refresh and Paint send a picture through it, and
 * ReadPixels fetches what the server holds. Window and presenter pointer are shared by these calls
 * and cleared together by Close. PumpUntil and ReadPixels each give up after kPollLimit.
 */
#include <SDL2/SDL.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "qel/ui/surface.h"
#include "qel/ui/surface_xlib.h"
#include "qel/ui/window.h"
#include "qel/ui/windowed_app_context_sdl.h"
#include "qel_test/paint_harness.h"
#include "qel_test/poll.h"
#include "ui/window_sdl.h"

namespace qel::test {

namespace {

using Clock = std::chrono::steady_clock;

std::uint32_t Component(std::uint32_t colour, int shift) { return (colour >> shift) & 0xFF; }

}  // namespace

// Colours go top left, top right, bottom left, bottom right. An odd size gives the extra pixel to
// the right or bottom: a width of 5 splits into 2 and 3.
std::vector<std::uint32_t> Quadrants(std::uint32_t width, std::uint32_t height,
                                     const std::uint32_t (&colours)[4]) {
  std::vector<std::uint32_t> pixels(std::size_t(width) * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      pixels[std::size_t(y) * width + x] =
          colours[(y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0)];
    }
  }
  return pixels;
}

// Compares the three low bytes one by one and ignores the top byte: 0xFF102030 and 0x00122030 are
// near at tolerance 2, but not at 1.
bool ColourNear(std::uint32_t actual, std::uint32_t expected, std::uint32_t tolerance) {
  for (int shift : {0, 8, 16}) {
    const std::uint32_t a = Component(actual, shift);
    const std::uint32_t e = Component(expected, shift);
    // The smaller is taken from the larger because an unsigned difference would wrap to a huge
    // value.
    if ((a > e ? a - e : e - a) > tolerance) return false;
  }
  return true;
}

std::size_t CountOff(const XvfbDisplay::WindowPixels& pixels, int x, int y, int width, int height,
                     std::uint32_t colour, std::uint32_t tolerance) {
  std::size_t off = 0;
  for (int row = y; row < y + height; ++row) {
    for (int column = x; column < x + width; ++column) {
      // The bounds are tested before At is reached, and a pixel outside the window counts as off,
      // so a rectangle that hangs over the edge cannot pass as a full match.
      if (row < 0 || column < 0 || row >= pixels.height || column >= pixels.width ||
          !ColourNear(pixels.At(column, row), colour, tolerance)) {
        ++off;
      }
    }
  }
  return off;
}

ui::WindowedAppContext* PaintHarness::app_context() const { return context_.get(); }

PaintHarness::PaintHarness() {
  if (xvfb_.missing() || !xvfb_.running()) {
    error_ = xvfb_.error();
    return;
  }
  auto context = std::make_unique<ui::SDLWindowedAppContext>();
  if (!context->Initialize()) {
    error_ = "SDL did not start on the private X server";
    return;
  }
  // Stored only after Initialize succeeded, so a non-null context_ means a started one; Open
  // relies on that.
  context_ = std::move(context);
}

PaintHarness::~PaintHarness() {
  // The window was created from the context, so it has to go first.
  Close();
  context_.reset();
}

bool PaintHarness::PumpUntil(const std::function<bool()>& condition) {
  const Clock::time_point deadline = Clock::now() + kPollLimit;
  // The condition is tested before the deadline, so one that already holds succeeds without
  // pumping an event.
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    context_->PumpEventsFromUIThread(std::chrono::milliseconds(5));
  }
  return true;
}

void PaintHarness::Pump(int rounds) {
  for (int i = 0; i < rounds; ++i) context_->PumpEventsFromUIThread(std::chrono::milliseconds(2));
}

bool PaintHarness::Open(ui::Presenter& presenter, std::uint32_t width, std::uint32_t height) {
  if (!context_) return false;
  Close();
  window_ = ui::Window::Create(*context_, "Sorvane", width, height);
  if (!window_) return false;
  presenter_ = &presenter;
  window_->SetPresenter(&presenter);
  if (!window_->Open()) return false;
  if (!PumpUntil([&] { return presenter.surface() != nullptr; })) return false;
  // A surface alone does not show that the presenter can paint to it, so more events are handled
  // before the connection state decides the result.
  Pump(20);
  return presenter.surface_paint_connection_state() ==
         ui::Presenter::SurfacePaintConnectionState::kConnected;
}

bool PaintHarness::Resize(std::uint32_t width, std::uint32_t height) {
  auto* sdl_window = dynamic_cast<ui::SDLWindow*>(window_.get());
  if (!sdl_window || !presenter_) return false;
  SDL_SetWindowSize(sdl_window->sdl_window(), int(width), int(height));
  // SDL_SetWindowSize returns nothing; success is the new size having reached the presenter's
  // connection.
  return PumpUntil([&] {
    return presenter_->connected_width() == width && presenter_->connected_height() == height;
  });
}

void PaintHarness::Close() {
  // Detached while the window still exists. The presenter belongs to the caller and may be opened
  // again in another window.
  if (window_) window_->SetPresenter(nullptr);
  window_.reset();
  presenter_ = nullptr;
}

bool PaintHarness::Refresh(const GuestOutputWriter& writer, std::uint32_t width,
                           std::uint32_t height, const std::vector<std::uint32_t>& pixels) {
  if (!presenter_) return false;
  return presenter_->RefreshGuestOutput(
      width, height, width, height, [&](ui::Presenter::GuestOutputRefreshContext& context) {
        return writer(context, width, height, pixels);
      });
}

void PaintHarness::Paint() {
  if (presenter_) presenter_->PaintFromUIThread(true);
}

std::optional<XvfbDisplay::WindowPixels> PaintHarness::ReadPixels(
    const std::function<bool(const XvfbDisplay::WindowPixels&)>& settled) {
  // The type check is what makes the static_cast below valid.
  if (!presenter_ || !presenter_->surface() ||
      presenter_->surface()->GetType() != ui::Surface::TypeIndex::kXlibWindow) {
    return std::nullopt;
  }
  const unsigned long x_window =
      static_cast<const ui::XlibWindowSurface*>(presenter_->surface())->window();
  // The driver's images reach the server on its own connection, a large
  // one in several requests: the picture counts once it is accepted and a
  // second read shows the same.
  const Clock::time_point deadline = Clock::now() + kPollLimit;
  std::optional<XvfbDisplay::WindowPixels> pixels = xvfb_.ReadWindowPixels(x_window);
  for (;;) {
    // At the deadline the last picture is returned even if it never settled, so a caller still has
    // to compare it. A failed read ends the loop with an empty result.
    if (!pixels || Clock::now() >= deadline) return pixels;
    // Without pumping events: a paint the window asks for would replace
    // the picture under test.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::optional<XvfbDisplay::WindowPixels> again = xvfb_.ReadWindowPixels(x_window);
    if (again && again->pixels == pixels->pixels && (!settled || settled(*again))) return again;
    pixels = std::move(again);
  }
}

}  // namespace qel::test
