/*
 * Checks the settings that decide how large a window starts, from parsing a resolution text,
 * through the registered flags and their ranges, to the extents a created window asks for. Flags
 * are process-wide, so a value set in one test stays visible to the next until it is reset. The
 * tests that read defaults therefore depend on the window-creation tests putting back what they
 * set. Those tests set flags first and call Create afterwards, then read the desired extents from
 * a window that is still closed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qel/core/cvar.h"
#include "qel/ui/window.h"
#include "qel/ui/window_settings.h"
#include "qel_test/log_capture.h"
#include "qel_test/ui_fakes.h"

namespace {

using qel::cvar::FlagType;
using qel::cvar::Lifecycle;
using qel::graphics::video_mode_util::TryParseResolutionPreset;

// Case, surrounding whitespace, dashes and underscores don't affect the result: "1_080p" reads as
// "1080p", and "-1920x-1080" gives positive extents. Of the presets, 480p is the one that isn't
// 16:9, giving 640 x 480. The largest accepted extent is 2147483647, the int32 maximum.
TEST(ResolutionPreset, AcceptsSizesAndPresets) {
  struct Case {
    const char* text;
    std::int32_t width;
    std::int32_t height;
  } cases[] = {
      {"1920 x 1080", 1920, 1080}, {"1920X1080", 1920, 1080}, {"-1920x-1080", 1920, 1080},
      {" 720P ", 1280, 720},       {"4K", 3840, 2160},        {"1_080p", 1920, 1080},
      {"480p", 640, 480},          {"540p", 960, 540},        {"720p", 1280, 720},
      {"900p", 1600, 900},         {"1080p", 1920, 1080},     {"1440p", 2560, 1440},
      {"1800p", 3200, 1800},       {"2160p", 3840, 2160},     {"4k", 3840, 2160},
      {"\t1x1\n", 1, 1},           {"2147483647x5", 2147483647, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // No case expects -1, so a parser that returned true without storing a result would still
    // fail.
    std::int32_t width = -1, height = -1;
    ASSERT_TRUE(TryParseResolutionPreset(c.text, width, height));
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
  }
}

TEST(ResolutionPreset, RefusesOtherTextsWithoutWritingTheOutputs) {
  // Near misses of the accepted forms: a missing or zero extent, a third extent, a size with a
  // trailing "p", a bare number, and separators with nothing between them. 2147483648 is one past
  // the int32 maximum, so it must be refused rather than wrap.
  const char* cases[] = {"0x720",  "1920x",     "x1080",       "1920x1080p", "12x34x56",
                         "720",    "",          "  - _ ",      "8k",         "1080i",
                         "1920x0", "2147483648x5", "1920*1080", "x"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    // The parser refuses negative extents as results, so -7 surviving shows that a failed parse
    // left the caller's values alone, even when the first number was readable, as in "1920x".
    std::int32_t width = -7, height = -7;
    EXPECT_FALSE(TryParseResolutionPreset(text, width, height));
    EXPECT_EQ(width, -7);
    EXPECT_EQ(height, -7);
  }
}

TEST(WindowSettings, AreRegisteredAsTheWindowAndVideoModeSettings) {
  struct Case {
    const char* name;
    FlagType type;
    const char* category;
    const char* default_value;
    double min;
    double max;  // both 0: no range
  } cases[] = {
      {"window_width", FlagType::kInt32, "UI/Window", "0", 0, 8192},
      {"window_height", FlagType::kInt32, "UI/Window", "0", 0, 8192},
      {"fullscreen", FlagType::kBool, "UI/Window", "true", 0, 0},
      {"monitor", FlagType::kInt32, "UI/Window", "0", 0, 16},
      {"video_mode_width", FlagType::kInt32, "GPU", "1280", 640, 4095},
      {"video_mode_height", FlagType::kInt32, "GPU", "720", 480, 4095},
      {"resolution", FlagType::kString, "GPU", "", 0, 0},
      {"video_mode_refresh_rate", FlagType::kDouble, "GPU", "60.000000", 24, 240},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qel::cvar::FlagEntry* entry = qel::cvar::GetFlagInfo(c.name);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->type, c.type);
    EXPECT_EQ(entry->category, c.category);
    EXPECT_EQ(entry->default_value, c.default_value);
    EXPECT_EQ(entry->lifecycle, Lifecycle::kRequiresRestart);
    // Both bounds must be 0 to mean "no range". window_width has a minimum of 0 but a maximum of
    // 8192, so it takes the other branch, where an absent bound would compare unequal and fail.
    if (c.min == 0 && c.max == 0) {
      EXPECT_FALSE(entry->constraints.min.has_value());
    } else {
      EXPECT_EQ(entry->constraints.min, c.min);
      EXPECT_EQ(entry->constraints.max, c.max);
    }
  }
  EXPECT_EQ(QEL_FLAG(video_mode_width).load(), 1280);
  EXPECT_EQ(QEL_FLAG(video_mode_refresh_rate).load(), 60.0);
  EXPECT_TRUE(QEL_FLAG(fullscreen).load());
}

TEST(WindowSettings, ValuesOutsideTheirRangeAreRefused) {
  qel::test::LogCapture capture;  // the refusals are logged
  EXPECT_FALSE(qel::cvar::SetFlagByName("window_width", "8193"));
  EXPECT_FALSE(qel::cvar::SetFlagByName("video_mode_width", "639"));
  EXPECT_FALSE(qel::cvar::SetFlagByName("video_mode_refresh_rate", "23.9"));
  EXPECT_FALSE(qel::cvar::SetFlagByName("monitor", "17"));
  // A refused value must leave the flag as it was, here at its default.
  EXPECT_EQ(QEL_FLAG(window_width).load(), 0);
  EXPECT_EQ(QEL_FLAG(video_mode_width).load(), 1280);
}

class WindowCreateTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves the test body before the reset at the end of its loop, so the flags are
  // restored here too.
  ~WindowCreateTest() override {
    for (const char* name : {"window_width", "window_height", "video_mode_width",
                             "video_mode_height", "resolution"}) {
      qel::cvar::ResetToDefault(name);
    }
  }

  qel::test::HeadlessAppContext context_;
};

// Width and height are resolved separately, each taking the first source that is set: window size,
// video mode, preset, then the size passed to Create. With window_width 1600, video_mode_width
// 1920 and resolution "4k", the width is 1600, but the height falls through to the preset's 2160.
// A video mode value equal to its default doesn't count as set, so 1280 yields to the 1920 of
// "1080p".
TEST_F(WindowCreateTest, ChoosesEachStartupExtentFromTheSettings) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> settings;
    std::uint32_t width;
    std::uint32_t height;
  } cases[] = {
      {"defaults keep the application's size", {}, 1280, 720},
      {"window size", {{"window_width", "1600"}, {"window_height", "900"}}, 1600, 900},
      {"window width wins over everything",
       {{"window_width", "1600"}, {"video_mode_width", "1920"}, {"resolution", "4k"}},
       1600,
       2160},
      {"video mode wins over the preset",
       {{"video_mode_width", "1920"}, {"resolution", "720p"}},
       1920,
       720},
      {"preset alone", {{"resolution", "1440p"}}, 2560, 1440},
      {"window width with the preset's height",
       {{"window_width", "1600"}, {"resolution", "720p"}},
       1600,
       720},
      {"explicit size preset", {{"resolution", "1000x500"}}, 1000, 500},
      {"preset clamped", {{"resolution", "9000x9000"}}, 8192, 8192},
      {"invalid preset", {{"resolution", "huge"}}, 1280, 720},
      {"video mode height", {{"video_mode_height", "1080"}}, 1280, 1080},
      {"video mode at its default value counts as unset", {{"video_mode_width", "1280"},
                                                          {"resolution", "1080p"}},
       1920,
       1080},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, value] : c.settings) {
      // Even "huge" and "9000x9000" must be accepted here, since resolution is a string without a
      // range. Their effect shows at creation: the first is ignored, the second is limited to 8192
      // per side.
      ASSERT_TRUE(qel::cvar::SetFlagByName(name, value)) << name;
    }
    std::unique_ptr<qel::ui::Window> window =
        qel::ui::Window::Create(context_, "Sorvane", 1280, 720);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->title(), "Sorvane");
    EXPECT_EQ(window->phase(), qel::ui::Window::Phase::kClosed);
    EXPECT_EQ(window->GetDesiredLogicalWidth(), c.width);
    EXPECT_EQ(window->GetDesiredLogicalHeight(), c.height);
    // Without this, one case's settings would leak into the next, which may set fewer flags.
    for (const auto& [name, value] : c.settings) qel::cvar::ResetToDefault(name);
  }
}

// A context without windows of its own.
class WindowlessContext : public qel::ui::WindowedAppContext {
 public:
  // Shutting down here, while the object is still a WindowlessContext, lets virtual calls reach
  // its overrides; in the base destructor they no longer would.
  ~WindowlessContext() override { ShutdownFromUIThread(); }
  void NotifyUILoopOfPendingFunctions() override {}

 protected:
  void PlatformQuitFromUIThread() override {}
};

TEST(WindowCreate, AContextWithoutWindowsCreatesNone) {
  WindowlessContext context;
  // Must exist before Create runs, so that the error is captured and can be counted.
  qel::test::LogCapture capture;
  EXPECT_EQ(qel::ui::Window::Create(context, "Sorvane", 1280, 720), nullptr);
  EXPECT_EQ(capture.Count(spdlog::level::err, "Window 'Sorvane' not created", "core"), 1);
}

}  // namespace
