// The "GPU VSync" thread over a clock the tests move by hand: where its
// interrupts go, its cadences with and without vsync, and its catch-up after
// a stall. Counts come from the guest interrupt routine, so they are exact.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "gpu_fixture.h"
#include "qel/core/cvar.h"
#include "qel_test/scoped_setting.h"

namespace {

using qel::test::FakeVsyncClock;
using qel::test::ScopedSetting;

constexpr std::uint64_t kMillisecond = 1000;
constexpr std::uint64_t kSecond = 1000 * kMillisecond;

// The backend's present-limiter settings, read by name; registered by the
// tests that use them, as a backend would.
qel::cvar::Scalar<bool>& LimiterStorage() {
  static qel::cvar::Scalar<bool> storage(false);
  return storage;
}
qel::cvar::Scalar<double>& LimiterFpsStorage() {
  static qel::cvar::Scalar<double> storage(60.0);
  return storage;
}

class ScopedPresentLimiter {
 public:
  explicit ScopedPresentLimiter(double fps) {
    qel::cvar::RegisterFlag(qel::cvar::internal::MakeBoolEntry(
        "d3d12_present_frame_limiter", "GPU", "limiter", &LimiterStorage));
    qel::cvar::RegisterFlag(qel::cvar::internal::MakeDoubleEntry(
        "d3d12_present_frame_limiter_fps", "GPU", "limiter fps", &LimiterFpsStorage));
    LimiterStorage().store(true);
    LimiterFpsStorage().store(fps);
  }
  ~ScopedPresentLimiter() {
    qel::cvar::UnregisterFlag("d3d12_present_frame_limiter");
    qel::cvar::UnregisterFlag("d3d12_present_frame_limiter_fps");
  }
};

class Vsync : public qel::test::GpuFixture {
 protected:
  void SetUp() override {}

  void Start(std::uint64_t read_advance = 0) {
    auto clock = std::make_unique<FakeVsyncClock>();
    clock->read_advance = read_advance;
    StartGpu(std::move(clock));
    SetInterruptRoutine(0xDA7A);
  }

  // The interrupts raised while the clock runs from its current stop for
  // `duration`.
  std::size_t VblanksOver(std::uint64_t duration) {
    const std::size_t before = routine().count();
    clock().RunUntil(clock().now() + duration);
    EXPECT_TRUE(clock().AwaitStopped());
    return routine().count() - before;
  }
};

TEST_F(Vsync, VblanksReachTheRoutineOnCpu2) {
  Start();
  VblanksOver(10 * kMillisecond);
  const auto calls = routine().calls();
  ASSERT_FALSE(calls.empty());
  for (const auto& call : calls) {
    EXPECT_EQ(call.source, 0u);
    EXPECT_EQ(call.data, 0xDA7Au);
    EXPECT_EQ(call.cpu, 2u);
    EXPECT_TRUE(call.thread_name.starts_with("GPU VSync")) << call.thread_name;
  }
  // Each vertical blank also counts a frame.
  EXPECT_EQ(cp().counter(), calls.size());
}

TEST_F(Vsync, CadencesWithoutVsync) {
  struct Row {
    const char* name;
    std::optional<double> limiter_fps;  // the limiter followed at this rate
    std::uint64_t duration;
    std::size_t vblanks;
  };
  const Row rows[] = {
      {"1000 Hz", std::nullopt, kSecond, 1000},
      {"limiter at 5000 fps: 1000 Hz", 5000.0, kSecond, 1000},
      {"limiter at 0.5 fps: 1 Hz", 0.5, 3 * kSecond, 3},
      {"limiter at 50 fps", 50.0, kSecond, 50},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<ScopedPresentLimiter> limiter;
    std::optional<ScopedSetting> follow;
    if (row.limiter_fps) {
      limiter.emplace(*row.limiter_fps);
      follow.emplace("vblank_no_vsync_use_present_limiter", "true");
    }
    Start();
    VblanksOver(100 * kMillisecond);
    EXPECT_EQ(VblanksOver(row.duration), row.vblanks);
  }
}

TEST_F(Vsync, TheLimiterIsIgnoredUnlessFollowed) {
  ScopedPresentLimiter limiter(50.0);
  Start();
  VblanksOver(100 * kMillisecond);
  EXPECT_EQ(VblanksOver(kSecond), 1000u);
}

TEST_F(Vsync, VsyncFollowsTheRefreshRate) {
  ScopedSetting vsync("vsync", "true");
  ScopedSetting refresh("video_mode_refresh_rate", "50");
  Start();
  VblanksOver(100 * kMillisecond);
  EXPECT_EQ(VblanksOver(kSecond), 50u);
}

TEST_F(Vsync, AStallRaisesThreeThenTheScheduleRestarts) {
  ScopedSetting vsync("vsync", "true");
  ScopedSetting refresh("video_mode_refresh_rate", "50");  // 20 ms periods
  Start();
  VblanksOver(105 * kMillisecond);
  const std::size_t before = routine().count();
  clock().Stall(10 * 20 * kMillisecond, 100);
  ASSERT_TRUE(clock().AwaitStopped());
  EXPECT_EQ(routine().count() - before, 3u);
  // The missed ones are dropped: the next comes one period after the stall
  // (the thread stopped within the last millisecond before it), then the
  // cadence goes on.
  EXPECT_EQ(VblanksOver(2 * kMillisecond), 1u);
  EXPECT_EQ(VblanksOver(kSecond), 50u);
}

TEST_F(Vsync, HostClockPacing) {
  ScopedSetting pacing("vblank_host_clock_pacing", "true");
  ScopedSetting vsync("vsync", "true");
  ScopedSetting refresh("video_mode_refresh_rate", "50");
  // Its final wait spins on clock reads: each read moves the clock.
  Start(1);
  VblanksOver(100 * kMillisecond);
  // Raised a few reads after each deadline: a window edge may fall between.
  EXPECT_NEAR(static_cast<double>(VblanksOver(kSecond)), 50.0, 1.0);

  const std::size_t before = routine().count();
  clock().Stall(10 * 20 * kMillisecond, 100);
  ASSERT_TRUE(clock().AwaitStopped());
  EXPECT_EQ(routine().count() - before, 3u);
}

TEST_F(Vsync, HostClockPacingWithoutVsyncRunsAt1000Hz) {
  ScopedSetting pacing("vblank_host_clock_pacing", "true");
  Start();
  VblanksOver(100 * kMillisecond);
  EXPECT_EQ(VblanksOver(kSecond), 1000u);
}

}  // namespace
