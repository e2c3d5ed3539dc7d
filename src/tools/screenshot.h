#pragma once

// Screenshots of the program's window, saved as PNG files under
// "screenshots" in the process's current working folder: on the player's
// screenshot key and when the native-scene diagnostics ask for a picture.
//
// A capture reads the window's client area from the X server, on an X
// connection of its own, and hands the picture to a detached thread that
// converts, encodes and writes it: the caller pays only for reading the
// pixels, never for the encoder or the disk. Every failure is logged in the
// "core" category and otherwise ignored; nothing is reported to the caller.
//
// Threads: SetTargetWindow runs on the UI thread, where it asks the window
// layer for the X window and keeps it. CaptureWindow runs on any thread for
// the target window (the diagnostics' guest thread uses the kept X window)
// and on the UI thread for any other handle. Several saves may run at once;
// a file is written under a temporary name and renamed into place, so two
// captures of one name leave one whole file, the later one.

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace sorvane::screenshot {

// Keeps the window the diagnostics capture (a native handle of
// qel::ui::Window, null for none) with its X window. Written once at start-up.
void SetTargetWindow(void* native_window);
void* GetTargetWindow();

// Captures the client area of the window (a native handle of
// qel::ui::Window) and starts the save. `tag`, when neither null nor empty,
// ends the file name. Returns once the pixels have been read.
void CaptureWindow(void* native_window, const char* tag);

// The file name of a capture taken at `local_time`:
// "shot_YYYYMMDD_hhmmss.png", or "shot_YYYYMMDD_hhmmss_<tag>.png" with a
// tag, cut to 95 characters like the fixed buffer it is formatted into (so a
// long tag loses the ".png" ending). A tag keeps only the characters
// [A-Za-z0-9_-]; any other byte becomes '_', so that a tag from diagnostics
// cannot lead out of the screenshots folder.
std::string FormatFileName(const std::tm& local_time, const char* tag);

namespace internal {

// The pixels of a client area as the host read them; converted on the save
// thread, not on the caller's.
class ClientAreaImage {
 public:
  virtual ~ClientAreaImage() = default;
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  // Rows top first, three bytes per pixel: red, green, blue.
  virtual std::vector<std::uint8_t> ToRgb() const = 0;
};

enum class GrabStatus {
  kOk,
  // The window does not exist (or no X display could be reached).
  kRectQueryFailed,
  // Unmapped (minimised) or without area.
  kZeroSized,
  // The server refused to hand out the pixels.
  kReadFailed,
};

// Host part (sorvane_screenshot_x11.cc).
// The host window of a native handle, 0 for none. UI thread.
unsigned long HostWindowOf(void* native_window);
// Reads the whole client area of a host window; `image` is set on kOk.
GrabStatus GrabClientArea(unsigned long host_window, std::unique_ptr<ClientAreaImage>& image);

}  // namespace internal

}  // namespace sorvane::screenshot
