// Screenshots of real SDL windows on a private X server: the file names, the
// client area read back from the saved PNG, the refusals that write nothing,
// and the window layer's X window lookup the captures rely on.

#include "tools/screenshot.h"

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qel/ui/window.h"
#include "qel/ui/windowed_app_context_sdl.h"
#include "qel/ui/x11_window_id.h"
#include "qel_test/log_capture.h"
#include "qel_test/poll.h"
#include "qel_test/scoped_working_folder.h"
#include "qel_test/temp_dir.h"
#include "qel_test/xvfb.h"

// Last: Xlib's macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
namespace screenshot = sorvane::screenshot;
using qel::test::LogCapture;
using qel::test::ScopedWorkingFolder;
using qel::test::XvfbDisplay;
using std::chrono::milliseconds;

// Tests how screenshot files are named, then captures a real window and reads the saved PNG back.
// The main path is OpenWindow, DrawPattern, CaptureWindow, a wait for the log line and
// ExpectPattern on the file. The pattern is painted through the test's own X connection, so its
// requests are synced before a capture. The target window and the working folder belong to the
// whole process, and the fixture resets both. File names carry the local time to the second, so
// tests read the clock before and after a capture and accept the names in between.
std::tm LocalTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm time{};
  // A tm counts years from 1900 and months from 0, so March 2026 is stored as 126 and 2.
  time.tm_year = year - 1900;
  time.tm_mon = month - 1;
  time.tm_mday = day;
  time.tm_hour = hour;
  time.tm_min = minute;
  time.tm_sec = second;
  return time;
}

TEST(ScreenshotNames, FollowTheLocalTimeAndTheTag) {
  const std::tm time = LocalTime(2026, 3, 4, 5, 6, 7);
  const std::string prefix = "shot_20260304_050607";
  // The cases keep plain pointers into these strings, so the strings must outlive the table.
  const std::string tag70(70, 't');
  const std::string tag71(71, 'u');
  const std::string tag80(80, 'v');
  struct Case {
    const char* name;
    const char* tag;
    std::string expected;
  } cases[] = {
      {"no tag", nullptr, prefix + ".png"},
      {"empty tag", "", prefix + ".png"},
      {"diagnostics tag", "f10", prefix + "_f10.png"},
      {"comparison tag", "menu_native", prefix + "_menu_native.png"},
      {"kept characters", "AZaz09_-", prefix + "_AZaz09_-.png"},
      // Only [A-Za-z0-9_-] stay: nothing leads out of the folder.
      {"path in the tag", "../../etc/x", prefix + "_______etc_x.png"},
      {"spaces and bytes", "a b\xC3\xA9", prefix + "_a_b__.png"},
      // 21 + 70 + 4 = 95 characters: the longest name that keeps ".png".
      {"tag of 70", tag70.c_str(), prefix + "_" + tag70 + ".png"},
      {"tag of 71", tag71.c_str(), prefix + "_" + tag71 + ".pn"},
      {"tag of 80", tag80.c_str(), prefix + "_" + tag80.substr(0, 74)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each byte outside the allowed set becomes one underscore, so two non-ASCII bytes give two.
    // The cut to 95 characters comes last and may take the extension: 21 characters before the tag
    // plus 71 leave room for ".pn", and of a tag of 80 only 74 characters remain.
    std::string name = screenshot::FormatFileName(time, c.tag);
    EXPECT_EQ(name, c.expected);
    EXPECT_LE(name.size(), 95u);
  }
  // Fields are zero-padded to their widths.
  EXPECT_EQ(screenshot::FormatFileName(LocalTime(999, 12, 31, 23, 59, 58), nullptr),
            "shot_09991231_235958.png");
}

struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;
};

std::optional<Picture> ReadPng(const fs::path& path) {
  png_image image{};
  // The version has to be set before the first libpng call, which reads the header and fills in
  // the size. The format set after it makes the second call convert to 8-bit RGB, and
  // PNG_IMAGE_SIZE depends on it: 320 * 200 * 3 = 192000 bytes for the test window.
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  image.format = PNG_FORMAT_RGB;
  Picture picture;
  picture.width = image.width;
  picture.height = image.height;
  picture.rgb.resize(PNG_IMAGE_SIZE(image));
  // The row stride of 0 means rows packed without padding, which the index in ExpectPattern counts
  // on.
  if (!png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return picture;
}

// The test pattern: every pixel differs from its neighbours in each channel.
std::uint8_t PatternRed(std::uint32_t x, std::uint32_t y) { return std::uint8_t(x * 7 + y); }
// The casts keep the low eight bits, so values wrap at larger coordinates: green at (319, 199) is
// 3544, stored as 216.
std::uint8_t PatternGreen(std::uint32_t x, std::uint32_t y) { return std::uint8_t(y * 13 + 3 * x); }
std::uint8_t PatternBlue(std::uint32_t x, std::uint32_t y) { return std::uint8_t((x ^ y) + 50); }

std::vector<fs::path> FilesIn(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code error;
  // With the error_code form a missing folder gives an empty list instead of an exception, so an
  // empty result does not show that the folder exists.
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    files.push_back(entry.path());
  }
  return files;
}

class ScreenshotTest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kWidth = 320;
  static constexpr std::uint32_t kHeight = 200;

  void SetUp() override {
    xvfb_ = std::make_unique<XvfbDisplay>();
    if (xvfb_->missing()) GTEST_SKIP() << xvfb_->error();
    ASSERT_TRUE(xvfb_->running()) << xvfb_->error();
    context_ = std::make_unique<qel::ui::SDLWindowedAppContext>();
    ASSERT_TRUE(context_->Initialize());
    display_ = XOpenDisplay(xvfb_->name().c_str());
    ASSERT_NE(display_, nullptr);
    // Captures save into a screenshots folder under the working folder, so this sends them to the
    // place that Folder() names.
    working_folder_ = std::make_unique<ScopedWorkingFolder>(dir_.path());
  }

  // Clears the target while its window still exists, and leaves the temporary folder before dir_
  // is destroyed. Both X connections close before the server stops. display_ is still null when
  // SetUp skipped or failed early.
  void TearDown() override {
    screenshot::SetTargetWindow(nullptr);
    working_folder_.reset();
    window_.reset();
    if (display_) XCloseDisplay(display_);
    context_.reset();
    xvfb_.reset();
  }

  // Opens the window and waits until the server shows it.
  void OpenWindow() {
    window_ = qel::ui::Window::Create(*context_, "Sorvane", kWidth, kHeight);
    ASSERT_TRUE(window_);
    ASSERT_TRUE(window_->Open());
    x_window_ = qel::ui::GetX11WindowId(window_->GetNativeWindowHandle());
    ASSERT_NE(x_window_, 0u);
    // What is drawn into a window before the server has mapped it can be lost, so events are
    // pumped until it is mapped.
    ASSERT_TRUE(PumpUntil([&] {
      std::optional<XvfbDisplay::Geometry> geometry = xvfb_->QueryGeometry(x_window_);
      return geometry && geometry->mapped;
    }));
  }

  // Fills the window's client area with the pattern, as a renderer would.
  void DrawPattern() {
    XWindowAttributes attributes;
    ASSERT_TRUE(XGetWindowAttributes(display_, x_window_, &attributes));
    ASSERT_EQ(attributes.depth, 24);
    const auto width = static_cast<std::uint32_t>(attributes.width);
    const auto height = static_cast<std::uint32_t>(attributes.height);
    // Must come from malloc, since XDestroyImage frees the pixel data together with the image.
    auto* data = static_cast<char*>(std::malloc(std::size_t{width} * height * 4));
    XImage* image = XCreateImage(display_, attributes.visual, 24, ZPixmap, 0, data, width, height,
                                 32, 0);
    ASSERT_NE(image, nullptr);
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        // Packs the channels as 0xRRGGBB, which relies on the 24-bit depth checked above: at (3,
        // 2) the values 23, 35 and 51 make 0x172333.
        XPutPixel(image, int(x), int(y),
                  (unsigned long)PatternRed(x, y) << 16 | (unsigned long)PatternGreen(x, y) << 8 |
                      PatternBlue(x, y));
      }
    }
    GC gc = XCreateGC(display_, x_window_, 0, nullptr);
    XPutImage(display_, x_window_, gc, image, 0, 0, 0, 0, width, height);
    XFreeGC(display_, gc);
    // Xlib queues requests, so without this wait a capture over another connection could read the
    // window before the pattern is there.
    XSync(display_, False);
    XDestroyImage(image);
  }

  template <typename Condition>
  bool PumpUntil(Condition condition, milliseconds limit = milliseconds(10000)) {
    return qel::test::PollUntilWith(
        condition, [this] { context_->PumpEventsFromUIThread(milliseconds(5)); }, limit);
  }

  fs::path Folder() const { return dir_.path() / "screenshots"; }

  // The names a capture between `before` and `after` may have been given.
  static std::vector<std::string> NamesBetween(std::time_t before, std::time_t after,
                                               const char* tag) {
    std::vector<std::string> names;
    // Both ends count: a capture within one second has one possible name, and one that crosses
    // into the next second has two.
    for (std::time_t t = before; t <= after; ++t) {
      std::tm local{};
      localtime_r(&t, &local);
      names.push_back(screenshot::FormatFileName(local, tag));
    }
    return names;
  }

  void ExpectPattern(const fs::path& path) {
    std::optional<Picture> picture = ReadPng(path);
    ASSERT_TRUE(picture) << path;
    ASSERT_EQ(picture->width, window_->GetActualPhysicalWidth());
    ASSERT_EQ(picture->height, window_->GetActualPhysicalHeight());
    int mismatches = 0;
    for (std::uint32_t y = 0; y < picture->height; ++y) {
      for (std::uint32_t x = 0; x < picture->width; ++x) {
        // Three bytes per pixel, row after row: (3, 2) at width 320 starts at (2 * 320 + 3) * 3 =
        // 1929.
        const std::uint8_t* p = &picture->rgb[(std::size_t{y} * picture->width + x) * 3];
        if (p[0] != PatternRed(x, y) || p[1] != PatternGreen(x, y) || p[2] != PatternBlue(x, y)) {
          // Only the first five wrong pixels are reported, since a failed picture can have 64000
          // of them; the full count is checked at the end.
          if (++mismatches <= 5) {
            ADD_FAILURE() << "pixel " << x << "," << y << ": " << int(p[0]) << " " << int(p[1])
                          << " " << int(p[2]);
          }
        }
      }
    }
    EXPECT_EQ(mismatches, 0);
  }

  qel::test::TempDir dir_;
  std::unique_ptr<XvfbDisplay> xvfb_;
  std::unique_ptr<qel::ui::SDLWindowedAppContext> context_;
  std::unique_ptr<qel::ui::Window> window_;
  std::unique_ptr<ScopedWorkingFolder> working_folder_;
  Display* display_ = nullptr;
  unsigned long x_window_ = 0;
};

TEST_F(ScreenshotTest, TheWindowLayerNamesTheXWindowOfANativeHandle) {
  EXPECT_EQ(qel::ui::GetX11WindowId(nullptr), 0u);
  // A failed ASSERT in a helper returns from the helper alone. This wrapper ends the test too,
  // before it uses a window that was not opened.
  ASSERT_NO_FATAL_FAILURE(OpenWindow());
  std::optional<XvfbDisplay::Geometry> geometry = xvfb_->QueryGeometry(x_window_);
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->width, int(window_->GetActualPhysicalWidth()));
  EXPECT_EQ(geometry->height, int(window_->GetActualPhysicalHeight()));
  screenshot::SetTargetWindow(window_->GetNativeWindowHandle());
  EXPECT_EQ(screenshot::GetTargetWindow(), window_->GetNativeWindowHandle());
  screenshot::SetTargetWindow(nullptr);
  EXPECT_EQ(screenshot::GetTargetWindow(), nullptr);
}

TEST_F(ScreenshotTest, ACaptureSavesExactlyTheClientAreaFromAnyThread) {
  ASSERT_NO_FATAL_FAILURE(OpenWindow());
  ASSERT_NO_FATAL_FAILURE(DrawPattern());
  void* handle = window_->GetNativeWindowHandle();
  screenshot::SetTargetWindow(handle);
  struct Case {
    const char* name;
    const char* tag;
    bool other_thread;
  } cases[] = {
      {"the screenshot key on the UI thread", nullptr, false},
      {"diagnostics on a guest thread", "rbx", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // The file is looked up only under names from between the two clock readings, so its name must
    // be settled before CaptureWindow returns. The save itself may finish later and is polled for.
    std::time_t before = std::time(nullptr);
    if (c.other_thread) {
      std::thread([&] { screenshot::CaptureWindow(screenshot::GetTargetWindow(), c.tag); }).join();
    } else {
      screenshot::CaptureWindow(handle, c.tag);
    }
    std::time_t after = std::time(nullptr);
    ASSERT_TRUE(qel::test::PollUntil([&] { return log.Contains("screenshot: saved"); }));
    std::optional<fs::path> saved;
    for (const std::string& name : NamesBetween(before, after, c.tag)) {
      if (fs::exists(Folder() / name)) saved = Folder() / name;
    }
    ASSERT_TRUE(saved) << "no file named for the capture's local time";
    EXPECT_EQ(log.Count(spdlog::level::info,
                        "screenshot: saved " + saved->string() + " (" + std::to_string(kWidth) +
                            "x" + std::to_string(kHeight) + ")",
                        "core"),
              1);
    ExpectPattern(*saved);
    // Leaves the folder empty for the next case and for the last check, which then sees only
    // leftovers.
    fs::remove(*saved);
  }
  EXPECT_TRUE(FilesIn(Folder()).empty()) << "no temporary file is left behind";
}

TEST_F(ScreenshotTest, TwoCapturesInOneSecondWithOneTagLeaveOneWholeFile) {
  ASSERT_NO_FATAL_FAILURE(OpenWindow());
  ASSERT_NO_FATAL_FAILURE(DrawPattern());
  void* handle = window_->GetNativeWindowHandle();
  // A second boundary between the two captures gives two names: try again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    fs::remove_all(Folder());
    LogCapture log;
    std::time_t before = std::time(nullptr);
    screenshot::CaptureWindow(handle, "same");
    screenshot::CaptureWindow(handle, "same");
    std::time_t after = std::time(nullptr);
    // Both saves must be done before the folder is read, or the second could still be replacing
    // the file.
    ASSERT_TRUE(qel::test::PollUntil([&] { return log.Count("screenshot: saved") == 2; }));
    // Equal readings show that both captures fell within one second and so share a name. Otherwise
    // the loop empties the folder and tries again.
    if (before != after) continue;
    std::vector<fs::path> files = FilesIn(Folder());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename(), NamesBetween(before, before, "same")[0]);
    ExpectPattern(files[0]);
    return;
  }
  FAIL() << "every attempt crossed a second boundary";
}

// The cases share one window and build on each other: it is still partly off the screen when the
// last case unmaps it, so their order matters.
TEST_F(ScreenshotTest, WindowsWithoutPicturesWriteNothing) {
  ASSERT_NO_FATAL_FAILURE(OpenWindow());
  void* handle = window_->GetNativeWindowHandle();
  screenshot::SetTargetWindow(handle);
  struct Case {
    const char* name;
    void (*prepare)(Display* display, unsigned long window);
    bool null_handle;
    const char* warning;
  } cases[] = {
      {"null handle", nullptr, true, "screenshot: no window handle"},
      // The server refuses pixels of a window that is partly off the screen.
      {"partly off the screen",
       [](Display* display, unsigned long window) { XMoveWindow(display, window, -40, -30); },
       false, "screenshot: PrintWindow failed"},
      // Minimised windows are unmapped on X.
      {"unmapped", [](Display* display, unsigned long window) { XUnmapWindow(display, window); },
       false, "screenshot: window is zero-sized (minimized?)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.prepare) {
      c.prepare(display_, x_window_);
      XSync(display_, False);
    }
    LogCapture log;
    // A null handle is refused although a target window is set, so CaptureWindow does not fall
    // back to the target. The warnings are checked without polling, as they are logged before the
    // call returns.
    screenshot::CaptureWindow(c.null_handle ? nullptr : handle, nullptr);
    EXPECT_EQ(log.Count(spdlog::level::warn, c.warning, "core"), 1);
    EXPECT_EQ(log.Count("screenshot:"), 1);
    EXPECT_FALSE(fs::exists(Folder()));
  }
}

TEST_F(ScreenshotTest, AWindowThatIsGoneIsARectQueryFailure) {
  // A plain X window, destroyed: its id names nothing any more.
  const int screen = DefaultScreen(display_);
  Window gone = XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0, 10, 10, 0, 0, 0);
  XDestroyWindow(display_, gone);
  XSync(display_, False);
  std::unique_ptr<screenshot::internal::ClientAreaImage> image;
  // Xlib's default error handler ends the process when a request names a window that does not
  // exist, so the grab has to deal with that error itself to return a status. Id 0, which
  // GetX11WindowId gives for a null handle, ends the same way.
  EXPECT_EQ(screenshot::internal::GrabClientArea(gone, image),
            screenshot::internal::GrabStatus::kRectQueryFailed);
  EXPECT_EQ(screenshot::internal::GrabClientArea(0, image),
            screenshot::internal::GrabStatus::kRectQueryFailed);
  EXPECT_FALSE(image);
}

TEST_F(ScreenshotTest, AFolderThatCannotBeMadeFailsTheSave) {
  ASSERT_NO_FATAL_FAILURE(OpenWindow());
  ASSERT_NO_FATAL_FAILURE(DrawPattern());
  // A file where the folder should be.
  dir_.WriteFile("screenshots", "not a folder");
  LogCapture log;
  std::time_t before = std::time(nullptr);
  screenshot::CaptureWindow(window_->GetNativeWindowHandle(), "blocked");
  std::time_t after = std::time(nullptr);
  ASSERT_TRUE(qel::test::PollUntil([&] { return log.Contains("screenshot: PNG save failed"); }));
  int matching = 0;
  for (const std::string& name : NamesBetween(before, after, "blocked")) {
    matching += log.Count(spdlog::level::err,
                          "screenshot: PNG save failed for " + (Folder() / name).string(), "core");
  }
  // Summed over the possible names, because the exact second of the capture is not known; one
  // error line must name one of them.
  EXPECT_EQ(matching, 1);
  EXPECT_EQ(log.Count("screenshot: saved"), 0);
  EXPECT_EQ(qel::test::TempDir::ReadFile(Folder()), "not a folder");
  // The single entry is the blocking file itself, so a temporary file left by the failed save
  // would raise the count to two.
  EXPECT_EQ(FilesIn(dir_.path()).size(), 1u) << "no temporary file is left behind";
}

}  // namespace
