// The debug overlay and the frame-rate overlay, read back from the text they
// draw.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "imgui_test_fixture.h"
#include "qel/ui/debug_overlay_dialog.h"
#include "qel/ui/fps_overlay_dialog.h"
#include "qel_test/imgui_text_capture.h"

namespace qel::ui_test {
namespace {

using Button = ui::MouseEvent::Button;

// Adds a source of guest frames and a mouse probe to the ImGui fixture; the tests compare what an
// overlay draws, or where its window sits, with the figures fed in.
class OverlayTest : public ImGuiTest {
 protected:
  // Guest frames a few milliseconds apart, with the GPU times and the wait
  // time of the last one.
  void FeedGuestFrames(std::uint64_t gpu_us, std::uint64_t draw_us, std::uint64_t res_us,
                       std::uint64_t dump_us, std::uint64_t wait_us) {
    presenter_.SetGuestFrameStatsEnabled(true);
    for (std::uint32_t frame = 1; frame <= 3; ++frame) {
      // A wait counts for the next frame refreshed, so it is added just before the last refresh to
      // be part of the newest figures.
      if (frame == 3) presenter_.AddGuestFrameWaitMicroseconds(wait_us);
      presenter_.RefreshGuestOutput(64, 64, 16, 9, test::FakePresenter::WriteFrame(frame));
      // Spreads the frames out, so that the interval and the rate are measurable and not zero.
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    presenter_.SetGuestFrameGpuTimes(gpu_us, draw_us, res_us, dump_us);
  }
  // Whether ImGui wants a click at this position (after moving there).
  bool WantsMouseAt(int x, int y) {
    ui::MouseEvent move = MakeMouse(window_, Button::kNone, x, y);
    window_.SendMouseMove(move);
    // ImGui works out WantCaptureMouse at the start of a frame, so frames have to run after the
    // move before the flag says anything about the new position.
    Frame(2);
    return io().WantCaptureMouse;
  }
};

TEST_F(OverlayTest, FpsOverlayWithoutStatisticsShowsDashes) {
  test::ImGuiTextCapture capture(*drawer_);
  {
    ui::FpsOverlayDialog overlay(drawer_.get(), nullptr);
    EXPECT_FALSE(overlay.WantsContinuousRepaint());
    Frame(3);
    // An exact comparison: without figures the overlay draws this one line and nothing else.
    EXPECT_EQ(capture.last_frame(), "-- FPS");
  }
  // A presenter whose statistics are off, or have no frame yet.
  ui::FpsOverlayDialog overlay(drawer_.get(), &presenter_);
  Frame(3);
  EXPECT_EQ(capture.last_frame(), "-- FPS");
  // Statistics are now on, but no guest frame was refreshed, so there is still no rate to show.
  presenter_.SetGuestFrameStatsEnabled(true);
  Frame(2);
  EXPECT_EQ(capture.last_frame(), "-- FPS");
}

TEST_F(OverlayTest, FpsOverlayShowsTheRateAndTheFrameTimeBreakdown) {
  // Times go in as microseconds and are shown as milliseconds. "other" is the GPU time less draw,
  // res and dump: 20 - 4 - 3 - 5 = 8.00, while 10 - 12 stops at 0.00. With all parts zero the
  // breakdown lines are left out, and with a zero GPU time the gpu line goes as well.
  struct Case {
    const char* name;
    std::uint64_t gpu_us, draw_us, res_us, dump_us;
    // The lines after the rate and the frame time.
    const char* expected_tail;
  } cases[] = {
      {"parts above the GPU time", 10000, 4000, 3000, 5000,
       "wait 1.50 ms\ngpu 10.00 ms\ndraw 4.00  res 3.00\ndump 5.00  other 0.00"},
      {"time left over", 20000, 4000, 3000, 5000,
       "wait 1.50 ms\ngpu 20.00 ms\ndraw 4.00  res 3.00\ndump 5.00  other 8.00"},
      {"no parts", 7250, 0, 0, 0, "wait 1.50 ms\ngpu 7.25 ms"},
      {"no GPU time", 0, 4000, 3000, 5000, "wait 1.50 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ImGuiTextCapture capture(*drawer_);
    FeedGuestFrames(c.gpu_us, c.draw_us, c.res_us, c.dump_us, 1500);
    ui::FpsOverlayDialog overlay(drawer_.get(), &presenter_);
    Frame(3);
    const std::string& text = capture.last_frame();
    // The rate and frame time depend on how long the sleeps really took, so only their form is
    // checked: a whole rate that does not start with 0, and a time with two decimals.
    EXPECT_TRUE(
        std::regex_match(text, std::regex("[1-9][0-9]* FPS\n[0-9]+\\.[0-9]{2} ms\n(.|\n)*")))
        << text;
    const std::size_t tail = text.find("\nwait");
    ASSERT_NE(tail, std::string::npos) << text;
    // Skips the newline that was part of the search, so the rest starts at "wait".
    EXPECT_EQ(text.substr(tail + 1), c.expected_tail);
    // Turning the statistics on clears them only if they were off, so the next case would
    // otherwise keep this case's samples.
    presenter_.SetGuestFrameStatsEnabled(false);
  }
}

TEST_F(OverlayTest, FpsOverlaySitsTopRightAndLetsClicksThrough) {
  ui::FpsOverlayDialog overlay(drawer_.get(), nullptr);
  Frame(3);
  // Called for its effect, as the result is dropped; the ImGui calls below work on whichever
  // context is current.
  drawer_->GetIO();
  ImGuiWindow* window = ImGui::FindWindowByName("##fps_overlay");
  ASSERT_NE(window, nullptr);
  // The right edge stays 10 pixels from the edge of the 1280 pixel wide display: a window 100 wide
  // would start at 1170.
  EXPECT_FLOAT_EQ(window->Pos.x + window->Size.x, 1280.0f - 10.0f);
  EXPECT_FLOAT_EQ(window->Pos.y, 10.0f);
  // The point lies 5 pixels inside the top left corner of the overlay, and still the click belongs
  // to what is underneath.
  EXPECT_FALSE(WantsMouseAt(static_cast<int>(window->Pos.x + 5), 15));
}

TEST_F(OverlayTest, DebugOverlayShowsTheGuestRateOnlyWithStatistics) {
  struct Case {
    const char* name;
    ui::DebugOverlayDialog::FrameStatsSource source;
    const char* guest_line;  // null: none
  } cases[] = {
      {"no source", nullptr, nullptr},
      {"no samples yet",
       [] {
         // The rate is filled in but the sample count is 0, and the count alone has to keep the
         // line away.
         return ui::FrameStats{16.0, 60.0, 0};
       },
       nullptr},
      {"statistics",
       [] {
         // Shown rounded: 59.9123 becomes 59.9 and 16.6912 becomes 16.69. The frame time comes
         // first in the struct, but the rate comes first in the line.
         return ui::FrameStats{16.6912, 59.9123, 120};
       },
       "Guest: 59.9 FPS (16.69 ms)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ImGuiTextCapture capture(*drawer_);
    ui::DebugOverlayDialog overlay(drawer_.get(), c.source, "watermark text");
    EXPECT_TRUE(overlay.WantsContinuousRepaint());
    Frame(3);
    const std::string& text = capture.last_frame();
    EXPECT_TRUE(capture.Contains("Debug\n")) << text;
    // The line is wider than the window's first size: its end may be clipped.
    EXPECT_TRUE(capture.Contains("Perf counters are disabled")) << text;
    EXPECT_TRUE(capture.Contains("watermark text")) << text;
    if (c.guest_line) {
      EXPECT_TRUE(capture.Contains(c.guest_line)) << text;
    } else {
      EXPECT_FALSE(capture.Contains("Guest:")) << text;
    }
  }
}

TEST_F(OverlayTest, DebugOverlayWithoutAWatermarkShowsTheBuild) {
  test::ImGuiTextCapture capture(*drawer_);
  ui::DebugOverlayDialog overlay(drawer_.get(), nullptr, "");
  // The text differs from build to build, so only its shape is matched.
  EXPECT_TRUE(std::regex_match(
      overlay.watermark(), std::regex("build: qelruntime-[0-9.]+-[0-9a-z]+-[a-z0-9_]+-[^@]+@.+")))
      << overlay.watermark();
  Frame(3);
  EXPECT_TRUE(capture.Contains(overlay.watermark())) << capture.last_frame();
}

TEST_F(OverlayTest, WatermarkIsCentredNearTheBottomAndTakesNoInput) {
  ui::DebugOverlayDialog overlay(drawer_.get(), nullptr, "centred watermark");
  Frame(3);
  drawer_->GetIO();
  const ImVec2 text = ImGui::CalcTextSize("centred watermark");
  const ImGuiStyle& style = ImGui::GetStyle();
  ImGuiWindow* watermark = ImGui::FindWindowByName("##watermark");
  ASSERT_NE(watermark, nullptr);
  // The window is as wide as the text plus the padding on both sides; half of what is left of
  // 1280, rounded down, is its left edge.
  EXPECT_FLOAT_EQ(watermark->Pos.x,
                  std::floor((1280.0f - text.x - 2.0f * style.WindowPadding.x) * 0.5f));
  // Leaves 3% of the height, 21.6 pixels, below the text: a text 13 pixels high gives 720 - 13 -
  // 21.6 = 685.4, so 685.
  EXPECT_FLOAT_EQ(watermark->Pos.y, std::floor(720.0f - text.y - 0.03f * 720.0f));
  EXPECT_FALSE(WantsMouseAt(static_cast<int>(watermark->Pos.x + watermark->Size.x / 2),
                            static_cast<int>(watermark->Pos.y + watermark->Size.y / 2)));

  // The debug window itself takes the mouse (it can be dragged).
  ImGuiWindow* debug = ImGui::FindWindowByName("Debug##overlay");
  ASSERT_NE(debug, nullptr);
  EXPECT_EQ(debug->Pos.x, 10.0f);
  EXPECT_EQ(debug->Pos.y, 10.0f);
  // The point is inside the window, whose corner was just found at 10, 10.
  EXPECT_TRUE(WantsMouseAt(30, 20));
}

}  // namespace
}  // namespace qel::ui_test
