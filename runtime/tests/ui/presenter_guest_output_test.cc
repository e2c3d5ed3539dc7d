// The presenter's guest output: the three-slot mailbox, strict backpressure,
// the paint flow arithmetic, the frame statistics and the cadence log.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qel/ui/presenter.h"
#include "qel/ui/raw_image.h"
#include "qel_test/fake_presenter.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/ui_fakes.h"

namespace {

using qel::test::FakePresenter;
using qel::test::FakeSurface;
using qel::test::FakeWindow;
using qel::test::HeadlessAppContext;
using qel::test::ScopedSetting;
using qel::ui::Presenter;
using Effect = Presenter::GuestOutputPaintEffect;
using Flow = Presenter::GuestOutputPaintFlow;
using Rectangle = Presenter::GuestOutputPaintFlow::Rectangle;
using Properties = Presenter::GuestOutputProperties;
using Clock = std::chrono::steady_clock;

// The slot index a consume reports when there is no image to show.
constexpr std::uint32_t kNone = Presenter::kNoGuestOutput;

// The frame a consume finds, 0 for none.
std::uint32_t ConsumedFrame(FakePresenter& presenter, std::uint32_t* index_out = nullptr) {
  qel::ui::RawImage image;
  std::uint32_t index;
  { auto lock = presenter.ConsumeGuestOutput(index, nullptr, nullptr); }
  // Passed on even when nothing was found, so a caller can check for kNone itself.
  if (index_out) *index_out = index;
  if (index == kNone) return 0;
  // The capture consumes the same slot again and reads the frame back.
  if (!presenter.CaptureGuestOutput(image)) return 0;
  // Puts the frame number together from three bytes, lowest first: frame 601 is stored as 89, 2,
  // 0, and 89 + 2 * 256 = 601.
  return image.data[0] | image.data[1] << 8 | image.data[2] << 16;
}

TEST(PresenterMailbox, SlotsFollowTheRefreshesAndConsumes) {
  // "R" refreshes the next frame, "C" consumes.
  struct Case {
    // In "RCRRC" frame 1 goes to slot 1 and is consumed, frame 2 goes to slot 2, and frame 3 to
    // slot 0, because slot 1 is being painted and slot 2 holds the newest frame. In "RRRRC"
    // nothing is consumed before the end, so the writes swap between slots 1 and 2.
    const char* script;
    std::vector<std::uint32_t> written_slots;
    std::vector<std::uint32_t> consumed_slots;
    std::vector<std::uint32_t> consumed_frames;
  } cases[] = {
      {"C", {}, {kNone}, {0}},
      {"RC", {1}, {1}, {1}},
      // The frame of slot 1 is replaced before it was consumed.
      {"RRC", {1, 2}, {2}, {2}},
      {"RCRC", {1, 2}, {1, 2}, {1, 2}},
      {"RCRRC", {1, 2, 0}, {1, 0}, {1, 3}},
      {"RRRRC", {1, 2, 1, 2}, {2}, {4}},
      {"RCCRC", {1, 2}, {1, 1, 2}, {1, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // A new presenter for each script, since the slot order depends on all earlier refreshes and
    // consumes.
    FakePresenter presenter;
    std::vector<std::uint32_t> consumed_slots, consumed_frames;
    // The painter counts as holding slot 0 before its first consume, which is why the first frame
    // is written to slot 1.
    std::uint32_t frame = 0, consumer = 0;
    for (const char* op = c.script; *op; ++op) {
      if (*op == 'R') {
        ASSERT_TRUE(presenter.RefreshGuestOutput(1280, 720, 1280, 720,
                                                 FakePresenter::WriteFrame(++frame)));
        // Never the slot being painted.
        EXPECT_NE(presenter.refreshes().back().mailbox_index, consumer);
      } else {
        std::uint32_t index;
        // Consumes twice, once for the index and once in the capture. With no refresh in between,
        // both get the same slot.
        consumed_frames.push_back(ConsumedFrame(presenter, &index));
        consumed_slots.push_back(index);
        // A consume that finds nothing gives no slot, so the last real one remains the slot to
        // keep away from.
        if (index != kNone) consumer = index;
      }
    }
    std::vector<std::uint32_t> written;
    for (const auto& refresh : presenter.refreshes()) written.push_back(refresh.mailbox_index);
    EXPECT_EQ(written, c.written_slots);
    EXPECT_EQ(consumed_slots, c.consumed_slots);
    EXPECT_EQ(consumed_frames, c.consumed_frames);
  }
}

TEST(PresenterMailbox, ConsumeGivesTheSlotPropertiesAndThePaintConfig) {
  ScopedSetting dither("present_dither", "true");
  ScopedSetting cutoff("present_allow_overscan_cutoff", "true");
  FakePresenter presenter;  // reads both at its initialisation
  ASSERT_TRUE(
      presenter.RefreshGuestOutput(1280, 720, 1920, 1080, FakePresenter::WriteFrame(5, true)));
  std::uint32_t index;
  Properties properties;
  Presenter::GuestOutputPaintConfig config;
  { auto lock = presenter.ConsumeGuestOutput(index, &properties, &config); }
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(properties.image_width, 1280u);
  EXPECT_EQ(properties.image_height, 720u);
  // The aspect is carried separately from the image size and need not equal it.
  EXPECT_EQ(properties.aspect_width, 1920u);
  EXPECT_EQ(properties.aspect_height, 1080u);
  // Comes from the second argument of WriteFrame above.
  EXPECT_TRUE(properties.is_8_bit);
  EXPECT_TRUE(config.dither);
  EXPECT_TRUE(config.allow_overscan_cutoff);
  // The effect stays plain although dither is on: the config only passes the wish along, and the
  // paint flow decides whether to use it.
  EXPECT_EQ(config.effect, Effect::kBilinearEffect);
}

TEST(PresenterMailbox, FailedRefreshKeepsThePreviousFrame) {
  FakePresenter presenter;
  ASSERT_TRUE(presenter.RefreshGuestOutput(640, 480, 640, 480, FakePresenter::WriteFrame(1)));
  EXPECT_FALSE(presenter.RefreshGuestOutput(640, 480, 640, 480, FakePresenter::FailRefresh()));
  // The second way to fail: the refresher would write its frame, but the presenter's own image
  // step reports failure.
  presenter.refresh_image_fails = true;
  EXPECT_FALSE(presenter.RefreshGuestOutput(640, 480, 640, 480, FakePresenter::WriteFrame(3)));
  // The painter still gets frame 1, the last one that was published.
  EXPECT_EQ(ConsumedFrame(presenter), 1u);
  // Both failures tried the same slot: nothing was published.
  auto refreshes = presenter.refreshes();
  ASSERT_EQ(refreshes.size(), 3u);
  EXPECT_EQ(refreshes[1].mailbox_index, 2u);
  EXPECT_EQ(refreshes[2].mailbox_index, 2u);
}

TEST(PresenterMailbox, EmptyFramePublishesOneEmptySlot) {
  FakePresenter presenter;
  // Before any image, an empty frame publishes nothing.
  EXPECT_FALSE(presenter.RefreshGuestOutput(0, 0, 0, 0, FakePresenter::WriteFrame(9)));
  ASSERT_TRUE(presenter.RefreshGuestOutput(1280, 720, 1280, 720, FakePresenter::WriteFrame(1)));
  EXPECT_EQ(presenter.refreshes().back().mailbox_index, 1u);

  // Slot 2 is published empty: the painter shows no image any more.
  EXPECT_FALSE(presenter.RefreshGuestOutput(1280, 720, 0, 0, FakePresenter::WriteFrame(9)));
  std::uint32_t index;
  EXPECT_EQ(ConsumedFrame(presenter, &index), 0u);
  EXPECT_EQ(index, kNone);
  // A second empty frame publishes nothing, so the next image goes to the
  // slot after the empty one, as if the second never came.
  EXPECT_FALSE(presenter.RefreshGuestOutput(1280, 720, 0, 0, FakePresenter::WriteFrame(9)));
  ASSERT_TRUE(presenter.RefreshGuestOutput(1280, 720, 1280, 720, FakePresenter::WriteFrame(2)));
  // Two images make two entries, although four refreshes with an empty frame or an image came
  // after the presenter was built and one more before them.
  EXPECT_EQ(presenter.refreshes().size(), 2u);  // empty frames run no refresher
  // Slot 1 is written a second time: frame 1 there was replaced by the empty frame before anything
  // consumed it.
  EXPECT_EQ(presenter.refreshes().back().mailbox_index, 1u);
  EXPECT_EQ(ConsumedFrame(presenter), 2u);
}

TEST(PresenterMailbox, StrictBackpressureWaitsForTheTimeoutThenReplaces) {
  ScopedSetting strict("presenter_strict_guest_output_backpressure", "true");
  ScopedSetting timeout("presenter_strict_guest_output_backpressure_timeout_ms", "100");
  FakePresenter presenter;
  // The first refresh replaces nothing unconsumed.
  ASSERT_TRUE(presenter.RefreshGuestOutput(640, 480, 640, 480, FakePresenter::WriteFrame(1)));
  // Nothing consumes during the loop, so each of these refreshes finds an unconsumed frame, waits
  // out the timeout and then replaces it.
  for (std::uint32_t frame = 2; frame <= 3; ++frame) {
    SCOPED_TRACE(frame);
    auto start = Clock::now();
    ASSERT_TRUE(
        presenter.RefreshGuestOutput(640, 480, 640, 480, FakePresenter::WriteFrame(frame)));
    // Only a lower bound, as a busy machine may take longer than the timeout.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100));
  }
  // The wait delays the newer frames but does not drop them: the newest one is what the painter
  // gets.
  EXPECT_EQ(ConsumedFrame(presenter), 3u);
}

// A presenter painting on the UI thread that the test never paints with: the
// only consumer is the test itself.
class PresenterBackpressureTest : public ::testing::Test {
 protected:
  // A timeout of 0 means no limit, so a blocked refresh can end only by a consume or by the end of
  // painting.
  PresenterBackpressureTest()
      : setting_("host_present_from_non_ui_thread", "false"),
        strict_("presenter_strict_guest_output_backpressure", "true"),
        unlimited_("presenter_strict_guest_output_backpressure_timeout_ms", "0"),
        window_(context_, "Backpressure", 640, 480),
        surface_(640, 480) {
    // Connects a window and a surface, which puts the presenter in the UI thread paint mode that
    // StartBlockedRefresh asserts.
    presenter_.SetWindowSurfaceFromUIThread(&window_, &surface_);
  }

  // Starts a refresh that has to wait for the unconsumed first frame.
  void StartBlockedRefresh() {
    ASSERT_EQ(presenter_.paint_mode(), Presenter::PaintMode::kPaintOnUIThread);
    // Returns at once, because there is no earlier unconsumed frame; it leaves behind the one that
    // the next refresh has to wait for.
    ASSERT_TRUE(presenter_.RefreshGuestOutput(640, 480, 640, 480, FakePresenter::WriteFrame(1)));
    refresher_ = std::thread([this] {
      started_.store(true);
      presenter_.RefreshGuestOutput(640, 480, 640, 480, FakePresenter::WriteFrame(2));
      // Reached only when the second refresh has returned, so false means that it is still blocked
      // or has not got that far.
      done_.store(true);
    });
    // On a loaded machine the thread may start late: give it time to reach
    // the wait only once it runs.
    while (!started_.load()) std::this_thread::yield();
    // If the thread needs longer than this, done_ is still false, so a slow machine cannot make
    // the tests fail here.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // The order of the members matters. The settings come first so that they hold when the presenter
  // is built, and the presenter comes after the window and surface it points to, so it is
  // destroyed before them.
  ScopedSetting setting_, strict_, unlimited_;
  HeadlessAppContext context_;
  FakeWindow window_;
  FakeSurface surface_;
  FakePresenter presenter_;
  // Each test joins it: destroying a std::thread that is still joinable ends the process.
  std::thread refresher_;
  std::atomic<bool> started_{false};
  std::atomic<bool> done_{false};
};

TEST_F(PresenterBackpressureTest, UnlimitedWaitEndsWhenThePainterConsumes) {
  StartBlockedRefresh();
  EXPECT_FALSE(done_.load());
  // Consuming frame 1 releases the refresher, which may write frame 2 before
  // a capture could read frame 1 back: check the slot consumed instead.
  std::uint32_t index = kNone;
  { auto lock = presenter_.ConsumeGuestOutput(index, nullptr, nullptr); }
  ASSERT_FALSE(presenter_.refreshes().empty());
  // Compared with the first refresh and not the last, since the released thread may have recorded
  // frame 2 by now.
  EXPECT_EQ(index, presenter_.refreshes().front().mailbox_index);
  refresher_.join();
  EXPECT_TRUE(done_.load());
  // Read after the join, when frame 2 is certain to be published.
  EXPECT_EQ(ConsumedFrame(presenter_), 2u);
}

TEST_F(PresenterBackpressureTest, UnlimitedWaitEndsWhenPaintingStops) {
  StartBlockedRefresh();
  EXPECT_FALSE(done_.load());
  // Without a surface nothing will paint, so the waiting refresh must give up its wait; otherwise
  // the join below would hang.
  presenter_.SetWindowSurfaceFromUIThread(nullptr, nullptr);
  refresher_.join();
  EXPECT_TRUE(done_.load());
  // The frame that was waiting is published and not dropped.
  EXPECT_EQ(ConsumedFrame(presenter_), 2u);
}

// Paint flow.

struct FlowCase {
  const char* name;
  std::uint32_t surface_width, surface_height;
  // The size painted into, which can be smaller than the surface. The expected rectangle and bands
  // are in pixels of this target.
  std::uint32_t target_width, target_height;
  std::uint32_t aspect_width, aspect_height;
  // This and the two safe area values are the texts of settings; the safe areas are percentages.
  const char* letterbox;
  const char* safe_area_x;
  const char* safe_area_y;
  bool allow_cutoff;
  // Signed, because an image allowed to run over the edge starts at a negative position.
  std::int32_t x, y;
  std::uint32_t width, height;
  // The parts of the target the image leaves free, empty where it covers everything.
  std::vector<Rectangle> bands;
};

class PresenterPaintFlowTest : public ::testing::Test {
 protected:
  // Connects a surface of the case's size just for the calculation. The surface is a local, so it
  // has to be disconnected again before the return.
  Flow FlowFor(const FlowCase& c, const Properties& properties,
               const Presenter::GuestOutputPaintConfig& config, FakePresenter& presenter) {
    FakeSurface surface(c.surface_width, c.surface_height);
    presenter.SetWindowSurfaceFromUIThread(&window_, &surface);
    Flow flow = presenter.GetGuestOutputPaintFlow(properties, c.target_width, c.target_height,
                                                  16384, 16384, config);
    presenter.SetWindowSurfaceFromUIThread(nullptr, nullptr);
    return flow;
  }

  HeadlessAppContext context_;
  FakeWindow window_{context_, "Flow", 640, 480};
};

TEST_F(PresenterPaintFlowTest, ImageIsPlacedWithLetterboxAndCutoff) {
  // A 16:9 image on 1440x1080 is 1440 * 9 / 16 = 810 high, with (1080 - 810) / 2 = 135 above and
  // below. With a safe area of 90 and cutoff allowed, it may grow until 90% of its width fills the
  // target: 1440 / 0.9 = 1600 wide and 900 high, so it starts at -80, 90. Without cutoff the safe
  // area changes nothing.
  const FlowCase cases[] = {
      {"same aspect", 1920, 1080, 1920, 1080, 1280, 720, "true", "100", "100", false, 0, 0, 1920,
       1080, {}},
      {"wider than the surface: bands above and below", 1440, 1080, 1440, 1080, 1280, 720,
       "true", "100", "100", false, 0, 135, 1440, 810,
       {{0, 0, 1440, 135}, {0, 945, 1440, 135}}},
      {"letterbox off stretches", 1440, 1080, 1440, 1080, 1280, 720, "false", "100", "100",
       false, 0, 0, 1440, 1080, {}},
      {"safe area 90 with cutoff allowed", 1440, 1080, 1440, 1080, 1280, 720, "true", "90",
       "100", true, -80, 90, 1600, 900, {{0, 0, 1440, 90}, {0, 990, 1440, 90}}},
      {"safe area 90 without cutoff allowed", 1440, 1080, 1440, 1080, 1280, 720, "true", "90",
       "100", false, 0, 135, 1440, 810, {{0, 0, 1440, 135}, {0, 945, 1440, 135}}},
      {"narrower than the surface: bands left and right", 1920, 1080, 1920, 1080, 640, 480,
       "true", "100", "100", false, 240, 0, 1440, 1080,
       {{0, 0, 240, 1080}, {1680, 0, 240, 1080}}},
      {"narrower, safe area 90 on the height", 1920, 1080, 1920, 1080, 640, 480, "true", "100",
       "90", true, 160, -60, 1600, 1200, {{0, 0, 160, 1080}, {1760, 0, 160, 1080}}},
      {"target half the surface", 1920, 1080, 960, 540, 1280, 720, "true", "100", "100", false,
       0, 0, 960, 540, {}},
      {"target smaller than the surface, with bands", 1440, 1080, 720, 540, 1280, 720, "true",
       "100", "100", false, 0, 68, 720, 405, {{0, 0, 720, 68}, {0, 473, 720, 67}}},
  };
  // The 4:3 cases work the same way on the height: 1080 / 0.9 = 1200 high and 1600 wide gives -60
  // and 160. In the 720x540 target the free height is 540 - 405 = 135, an odd number, so the image
  // starts at 68 and the lower band gets 67.
  for (const FlowCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings last for one iteration and are put back at its end, so no case sees the values
    // of the one before.
    ScopedSetting letterbox("present_letterbox", c.letterbox);
    ScopedSetting safe_x("present_safe_area_x", c.safe_area_x);
    ScopedSetting safe_y("present_safe_area_y", c.safe_area_y);
    FakePresenter presenter;
    Presenter::GuestOutputPaintConfig config;
    config.allow_overscan_cutoff = c.allow_cutoff;
    // The image is 1280x720 in every case; the 4:3 cases differ only in the aspect, which alone
    // shapes the placement.
    Properties properties{1280, 720, c.aspect_width, c.aspect_height, true};
    Flow flow = FlowFor(c, properties, config, presenter);
    ASSERT_EQ(flow.effect_count, 1u);
    EXPECT_EQ(flow.effects[0], Effect::kBilinearEffect);
    EXPECT_EQ(flow.output_x, c.x);
    EXPECT_EQ(flow.output_y, c.y);
    EXPECT_EQ(flow.effect_output_sizes[0][0], c.width);
    EXPECT_EQ(flow.effect_output_sizes[0][1], c.height);
    // The array has a fixed size, so only the counted entries are compared.
    std::vector<Rectangle> bands(
        flow.letterbox_clear_rectangles.begin(),
        flow.letterbox_clear_rectangles.begin() + flow.letterbox_clear_rectangle_count);
    EXPECT_EQ(bands, c.bands);
    EXPECT_EQ(flow.properties.aspect_width, c.aspect_width);

    // The drawn rectangle is recorded for the settings dialog.
    std::uint64_t packed = presenter.GetLastPaintedGuestOutputRect();
    // Four 16-bit fields, from the lowest: x, y, width, height. The cast brings the sign back: -80
    // is stored as 0xFFB0, which would otherwise read as 65456.
    EXPECT_EQ(static_cast<std::int16_t>(packed & 0xFFFF), c.x);
    EXPECT_EQ(static_cast<std::int16_t>((packed >> 16) & 0xFFFF), c.y);
    EXPECT_EQ((packed >> 32) & 0xFFFF, c.width);
    EXPECT_EQ(packed >> 48, c.height);
  }
}

TEST_F(PresenterPaintFlowTest, NothingToDrawClearsTheWholeTarget) {
  struct Case {
    const char* name;
    Properties properties;
    // A width of 0 stands for the missing surface. The target keeps its full size in all cases, so
    // there is still something to clear.
    std::uint32_t surface_width;
  } cases[] = {
      {"no image", {0, 0, 1280, 720, false}, 1280},
      {"no aspect", {1280, 720, 0, 720, false}, 1280},
      {"no connected surface", {1280, 720, 1280, 720, false}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePresenter presenter;
    // The fields not set here stay zero or null; this test uses neither the setting texts nor the
    // expected values of the case.
    FlowCase flow_case{};
    flow_case.surface_width = c.surface_width;
    flow_case.surface_height = 720;
    flow_case.target_width = 1280;
    flow_case.target_height = 720;
    Flow flow = FlowFor(flow_case, c.properties, {}, presenter);
    EXPECT_EQ(flow.effect_count, 0u);
    ASSERT_EQ(flow.letterbox_clear_rectangle_count, 1u);
    EXPECT_EQ(flow.letterbox_clear_rectangles[0], (Rectangle{0, 0, 1280, 720}));
    // A packed 0 has no width and no height, so it also clears what an earlier paint would have
    // recorded.
    EXPECT_EQ(presenter.GetLastPaintedGuestOutputRect(), 0u);
  }
}

TEST_F(PresenterPaintFlowTest, DitherIsUsedWhereTheImageIsResampledOrNotEightBit) {
  struct Case {
    const char* name;
    bool dither;
    bool is_8_bit;
    // Used for the surface and the target alike, so the image is scaled only where this differs
    // from 1280x720.
    std::uint32_t surface_width, surface_height;
    Effect effect;
  } cases[] = {
      {"8-bit at its own size", true, true, 1280, 720, Effect::kBilinearEffect},
      {"8-bit scaled", true, true, 1920, 1080, Effect::kBilinearDitherEffect},
      {"not 8-bit at its own size", true, false, 1280, 720, Effect::kBilinearDitherEffect},
      {"dither off", false, false, 1920, 1080, Effect::kBilinearEffect},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePresenter presenter;
    Presenter::GuestOutputPaintConfig config;
    config.dither = c.dither;
    FlowCase flow_case{};
    flow_case.surface_width = flow_case.target_width = c.surface_width;
    flow_case.surface_height = flow_case.target_height = c.surface_height;
    // On 1920x1080 the image is enlarged 1.5 times, which creates values between the 8-bit steps;
    // at its own size an 8-bit image has nothing to dither.
    Flow flow = FlowFor(flow_case, {1280, 720, 1280, 720, c.is_8_bit}, config, presenter);
    ASSERT_EQ(flow.effect_count, 1u);
    EXPECT_EQ(flow.effects[0], c.effect);
  }
}

// Statistics.

TEST(PresenterStats, AreZeroWhileOff) {
  FakePresenter presenter;
  // The figures given while the statistics are off are not kept for later: all of them read as
  // zero below.
  presenter.AddGuestFrameWaitMicroseconds(5000);
  presenter.SetGuestFrameGpuTimes(1, 2, 3, 4);
  ASSERT_TRUE(presenter.RefreshGuestOutput(640, 480, 640, 480, FakePresenter::WriteFrame(1)));
  Presenter::GuestFrameStats stats = presenter.GetGuestFrameStats();
  EXPECT_FALSE(presenter.AreGuestFrameStatsEnabled());
  EXPECT_EQ(stats.sample_count, 0u);
  EXPECT_EQ(stats.fps, 0.0);
  EXPECT_EQ(stats.wait_ms, 0.0);
  EXPECT_EQ(stats.gpu_ms, 0.0);
}

TEST(PresenterStats, OneRefreshGivesTheRateSinceThatRefresh) {
  FakePresenter presenter;
  presenter.SetGuestFrameStatsEnabled(true);
  // The refresh happens somewhere between before and after, and the reading between read_before
  // and read_after, so the longest and shortest possible spans bound the rate from both sides.
  Clock::time_point before = Clock::now();
  ASSERT_TRUE(presenter.RefreshGuestOutput(640, 480, 640, 480, FakePresenter::WriteFrame(1)));
  Clock::time_point after = Clock::now();
  // Keeps the shortest span well above zero, so the upper bound is at most 1 / 0.020 = 50 frames
  // per second.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Clock::time_point read_before = Clock::now();
  Presenter::GuestFrameStats stats = presenter.GetGuestFrameStats();
  Clock::time_point read_after = Clock::now();

  EXPECT_EQ(stats.sample_count, 1u);
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  // fps = 1 / (now - refresh), with both instants bounded by the test's.
  EXPECT_GE(stats.fps, 1.0 / seconds(read_after - before));
  EXPECT_LE(stats.fps, 1.0 / seconds(read_before - after));
  EXPECT_DOUBLE_EQ(stats.frame_time_ms, 1000.0 / stats.fps);
}

TEST(PresenterStats, FramesOlderThanASecondDoNotCount) {
  FakePresenter presenter;
  presenter.SetGuestFrameStatsEnabled(true);
  ASSERT_TRUE(presenter.RefreshGuestOutput(640, 480, 640, 480, FakePresenter::WriteFrame(1)));
  // Just over the one second that the rate looks back.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Presenter::GuestFrameStats stats = presenter.GetGuestFrameStats();
  // The old frame still counts as a sample; only the rate and the frame time drop to zero.
  EXPECT_EQ(stats.sample_count, 1u);
  EXPECT_EQ(stats.fps, 0.0);
  EXPECT_EQ(stats.frame_time_ms, 0.0);
}

TEST(PresenterStats, SeveralFramesGiveTheirIntervalAndTheElapsedTail) {
  FakePresenter presenter;
  presenter.SetGuestFrameStatsEnabled(true);
  // Taken before the first refresh, as last is taken after the third, so the two enclose every
  // refresh time the presenter recorded.
  Clock::time_point first = Clock::now();
  for (std::uint32_t frame = 1; frame <= 3; ++frame) {
    // No sleep before the first frame: three frames have two intervals between them.
    if (frame > 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(
        presenter.RefreshGuestOutput(640, 480, 640, 480, FakePresenter::WriteFrame(frame)));
  }
  Clock::time_point last = Clock::now();
  Presenter::GuestFrameStats stats = presenter.GetGuestFrameStats();
  Clock::time_point read = Clock::now();
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  EXPECT_EQ(stats.sample_count, 3u);
  // Two intervals of at least 20 ms between the first and the last frame.
  EXPECT_GE(stats.frame_time_ms, 20.0);
  // The frame time is the mean of the two intervals, so it cannot exceed half of the enclosing
  // span.
  EXPECT_LE(stats.frame_time_ms, ms(last - first) / 2.0);
  // Between 2 frames over the whole span and 3 frames over it.
  double span_s = ms(read - first) / 1000.0;
  // The span is measured from outside the presenter's own, so it can only be longer and the bound
  // only lower.
  EXPECT_GE(stats.fps, 2.0 / span_s);
  // The span since the first frame holds the two sleeps.
  EXPECT_LE(stats.fps, 3.0 / 0.040);
}

TEST(PresenterStats, ProducerTimesAreReportedInMilliseconds) {
  FakePresenter presenter;
  presenter.SetGuestFrameStatsEnabled(true);
  presenter.AddGuestFrameWaitMicroseconds(1000);
  // Waits add up until the next refresh: 1000 + 500 microseconds are reported as 1.5 ms.
  presenter.AddGuestFrameWaitMicroseconds(500);
  // The order is the GPU total, then draw, res and dump, and the values differ so that a mix-up
  // would show.
  presenter.SetGuestFrameGpuTimes(1000, 2000, 3000, 4500);
  ASSERT_TRUE(presenter.RefreshGuestOutput(640, 480, 640, 480, FakePresenter::WriteFrame(1)));
  Presenter::GuestFrameStats stats = presenter.GetGuestFrameStats();
  EXPECT_DOUBLE_EQ(stats.wait_ms, 1.5);
  EXPECT_DOUBLE_EQ(stats.gpu_ms, 1.0);
  EXPECT_DOUBLE_EQ(stats.draw_ms, 2.0);
  EXPECT_DOUBLE_EQ(stats.res_ms, 3.0);
  EXPECT_DOUBLE_EQ(stats.dump_ms, 4.5);
  // The wait belongs to the frame it was added for.
  ASSERT_TRUE(presenter.RefreshGuestOutput(640, 480, 640, 480, FakePresenter::WriteFrame(2)));
  // The first refresh used up the wait, and none was added for the second.
  EXPECT_EQ(presenter.GetGuestFrameStats().wait_ms, 0.0);
}

TEST(PresenterStats, TurningThemOnClearsThem) {
  FakePresenter presenter;
  presenter.SetGuestFrameStatsEnabled(true);
  presenter.SetGuestFrameGpuTimes(1000, 1000, 1000, 1000);
  for (std::uint32_t frame = 1; frame <= 3; ++frame) {
    ASSERT_TRUE(
        presenter.RefreshGuestOutput(640, 480, 640, 480, FakePresenter::WriteFrame(frame)));
  }
  ASSERT_EQ(presenter.GetGuestFrameStats().sample_count, 3u);
  presenter.SetGuestFrameStatsEnabled(true);  // already on: kept
  EXPECT_EQ(presenter.GetGuestFrameStats().sample_count, 3u);
  presenter.SetGuestFrameStatsEnabled(false);
  presenter.SetGuestFrameStatsEnabled(true);
  Presenter::GuestFrameStats stats = presenter.GetGuestFrameStats();
  EXPECT_EQ(stats.sample_count, 0u);
  // The GPU times are cleared along with the frames, although they come in by a separate call.
  EXPECT_EQ(stats.gpu_ms, 0.0);
  EXPECT_EQ(stats.fps, 0.0);
}

TEST(PresenterCadence, LogsOncePerWindowOf600Swaps) {
  qel::test::LogCapture capture;
  FakePresenter presenter;
  // A swap with the log off clears what earlier swaps in the process left.
  ASSERT_TRUE(presenter.RefreshGuestOutput(64, 64, 64, 64, FakePresenter::WriteFrame(0)));
  ScopedSetting log("presenter_present_cadence_log", "true");
  // The first swap only records its time; 600 intervals make a window.
  for (std::uint32_t frame = 1; frame <= 600; ++frame) {
    ASSERT_TRUE(
        presenter.RefreshGuestOutput(64, 64, 64, 64, FakePresenter::WriteFrame(frame)));
  }
  // 600 swaps have only 599 intervals between them, one short of a window.
  EXPECT_EQ(capture.Count("present-cadence:"), 0);
  // Swap 601 closes the 600th interval and with it the window.
  ASSERT_TRUE(presenter.RefreshGuestOutput(64, 64, 64, 64, FakePresenter::WriteFrame(601)));
  ASSERT_EQ(capture.Count(spdlog::level::info, "present-cadence: avg=", "core"), 1);
  for (const auto& line : capture.lines()) {
    // The capture holds other log lines too, and these need not have the figures checked below.
    if (line.message.find("present-cadence:") == std::string::npos) continue;
    EXPECT_NE(line.message.find("ms sd="), std::string::npos) << line.message;
    EXPECT_NE(line.message.find(" jitter="), std::string::npos) << line.message;
    EXPECT_NE(line.message.find(" max="), std::string::npos) << line.message;
    EXPECT_NE(line.message.find(" (600 swaps)"), std::string::npos) << line.message;
  }
  // The next window needs 600 more intervals.
  for (std::uint32_t frame = 602; frame <= 1200; ++frame) {
    ASSERT_TRUE(
        presenter.RefreshGuestOutput(64, 64, 64, 64, FakePresenter::WriteFrame(frame)));
  }
  EXPECT_EQ(capture.Count("present-cadence:"), 1);
  // Swap 601 ended the first window and also starts the second, so 1201 - 601 = 600 intervals are
  // complete here.
  ASSERT_TRUE(presenter.RefreshGuestOutput(64, 64, 64, 64, FakePresenter::WriteFrame(1201)));
  EXPECT_EQ(capture.Count("present-cadence:"), 2);
}

TEST(PresenterCadence, TurningTheLogOnStartsANewWindow) {
  qel::test::LogCapture capture;
  FakePresenter presenter;
  {
    ScopedSetting log("presenter_present_cadence_log", "true");
    // Leaves 299 intervals of an unfinished window, which must not count towards the next one.
    for (std::uint32_t frame = 1; frame <= 300; ++frame) {
      ASSERT_TRUE(
          presenter.RefreshGuestOutput(64, 64, 64, 64, FakePresenter::WriteFrame(frame)));
    }
  }
  // This swap runs with the log off, since the setting was put back at the end of the block; it is
  // what drops the unfinished window.
  ASSERT_TRUE(presenter.RefreshGuestOutput(64, 64, 64, 64, FakePresenter::WriteFrame(301)));
  ScopedSetting log("presenter_present_cadence_log", "true");
  for (std::uint32_t frame = 302; frame <= 901; ++frame) {
    ASSERT_TRUE(
        presenter.RefreshGuestOutput(64, 64, 64, 64, FakePresenter::WriteFrame(frame)));
  }
  // 600 swaps since the log came back on: 599 intervals, no line yet.
  EXPECT_EQ(capture.Count("present-cadence:"), 0);
  // The 601st swap since the log came back, so 600 intervals. Had the earlier 299 been kept, the
  // line would have come during the loop.
  ASSERT_TRUE(presenter.RefreshGuestOutput(64, 64, 64, 64, FakePresenter::WriteFrame(902)));
  EXPECT_EQ(capture.Count("present-cadence:"), 1);
}

}  // namespace
