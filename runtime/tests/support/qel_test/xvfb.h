#pragma once

// A private X server (Xvfb) for tests that open real windows, and the X
// requests such tests make as a user or a window manager would.
//
// Constructing an XvfbDisplay starts Xvfb on a display number the server
// picks itself (so parallel test processes never collide), points DISPLAY at
// it and SDL at its X11 driver for the object's lifetime, and opens an X
// connection of its own. A test skips when Xvfb is not installed and fails
// when it is installed but does not start:
//
//   qel::test::XvfbDisplay xvfb;
//   if (xvfb.missing()) GTEST_SKIP() << xvfb.error();
//   ASSERT_TRUE(xvfb.running()) << xvfb.error();
//
// The test's thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel_test/host_process.h"
#include "qel_test/temp_dir.h"

struct _XDisplay;

namespace qel::test {

class XvfbDisplay {
 public:
  struct Options {
    std::uint32_t width = 1920;
    std::uint32_t height = 1080;
    std::uint32_t dpi = 96;
    // The X resources (RESOURCE_MANAGER) set before any client connects,
    // for example "Xft.dpi:\t120\n".
    std::string resources;
  };

  struct Geometry {
    int x = 0;  // of the window's origin on the screen
    int y = 0;
    int width = 0;
    int height = 0;
    bool mapped = false;
  };

  XvfbDisplay() : XvfbDisplay(Options()) {}
  explicit XvfbDisplay(const Options& options);
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  // Xvfb is not installed (the test should skip).
  bool missing() const { return missing_; }
  // The server runs and DISPLAY names it; otherwise error() says why.
  bool running() const { return connection_ != nullptr; }
  const std::string& error() const { return error_; }
  // ":<number>"
  const std::string& name() const { return name_; }

  // Asks the window to close, as a window manager's close button does
  // (WM_DELETE_WINDOW). False when the request could not be sent.
  bool SendCloseRequest(unsigned long window);
  // The window as the server has it; nothing once the window is gone.
  std::optional<Geometry> QueryGeometry(unsigned long window);
  // The 32-bit items of a window property, or nothing without it.
  std::optional<std::vector<unsigned long>> ReadProperty(unsigned long window,
                                                         const char* property);

  // A window's contents as the server holds them, row by row, each pixel
  // 0x00RRGGBB.
  struct WindowPixels {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
    std::uint32_t At(int x, int y) const { return pixels[std::size_t(y) * width + x]; }
  };
  // Reads the whole window (XGetImage); nothing when it is gone or not on a
  // 24-bit true-colour visual.
  std::optional<WindowPixels> ReadWindowPixels(unsigned long window);

  // Sets the server's pointer button mapping for the first buttons (entry i
  // is the logical button of physical button i + 1), as a user swapping the
  // buttons does. False when the server refuses it.
  bool SetPointerMapping(const std::vector<unsigned char>& map);
  // The pointer's position on the screen, or nothing.
  std::optional<std::pair<int, int>> QueryPointer();
  // Turns the keyboard's auto-repeat on or off for the whole server, as a
  // user's keyboard settings do: with it off, a held key sends one press
  // however long it is held. False when the request could not be sent.
  bool SetKeyRepeat(bool on);

  // Whether xdotool is installed.
  static bool HasXdotool();
  // Runs xdotool against this display.
  ProcessResult Xdotool(const std::vector<std::string>& args);

 private:
  // X11 half (xvfb_x11.cc).
  bool Connect(const std::string& resources);
  void Disconnect();

  bool missing_ = false;
  std::string error_;
  std::string name_;
  int pid_ = -1;
  _XDisplay* connection_ = nullptr;
  std::unique_ptr<ScopedEnv> display_env_;
  std::unique_ptr<ScopedEnv> video_driver_env_;
};

}  // namespace qel::test
