/*
 * Tests the host clock and the guest clock derived from it: tick ratio, tick count, system time,
 * uptime and the scaling of durations. Guest ticks are host ticks of 100 ns multiplied by a
 * reduced ratio built from the guest frequency and the time scalar, and guest system time is a
 * base plus those ticks converted to 100 ns units. The clock's settings and counters are shared by
 * the whole process, so the fixture sets them again around each test. Since time moves during a
 * test, many checks take readings before and after a call and require the result to lie between
 * them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <thread>
#include <vector>

#include "qel/core/clock.h"
#include "qel/core/cvar.h"
#include "qel_test/log_capture.h"

namespace {

using qel::chrono::Clock;

// Five times the host's 10 MHz, so the ratio at scalar 1.0 is 5 guest ticks to 1 host tick.
constexpr std::uint64_t kGuestFrequency = 50'000'000;

class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The flag has to be cleared before the scalar is set, because the clock ignores a new scalar
    // while scaling is off. In the other order a scalar left by an earlier test would survive.
    qel::cvar::ResetToDefault("clock_no_scaling");
    Clock::set_guest_tick_frequency(kGuestFrequency);
    Clock::set_guest_time_scalar(1.0);
    Clock::set_guest_system_time_base(Clock::QueryHostSystemTime());
  }
  void TearDown() override {
    qel::cvar::ResetToDefault("clock_no_scaling");
    Clock::set_guest_time_scalar(1.0);
  }
  static void SetNoScaling(bool on) {
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_TRUE(qel::cvar::SetFlagByName("clock_no_scaling", on ? "true" : "false"));
  }
  static void Sleep() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }
};

TEST_F(ClockTest, HostCounterIsTenMegahertz) {
  EXPECT_EQ(Clock::QueryHostTickFrequency(), 10'000'000u);
  std::uint64_t a = Clock::QueryHostTickCount();
  Sleep();
  std::uint64_t b = Clock::QueryHostTickCount();
  // sleep_for blocks for at least the requested time, so only a lower bound is checked; a busy
  // machine may sleep much longer.
  EXPECT_GE(b - a, 200'000u);  // 20 ms at 10 MHz
  std::uint64_t millis = Clock::QueryHostUptimeMillis();
  EXPECT_NEAR(static_cast<double>(millis), static_cast<double>(b / 10'000), 1000.0);
}

// The ratio is guest frequency times scalar over the host's 10 MHz, in lowest terms. For 50 MHz at
// 2.5 that is 125,000,000 to 10,000,000, or 25 to 2. The scalar counts only to one decimal; below
// 1.0 its reciprocal is cut instead, so 0.3 gives 500 to 330, or 50 to 33.
TEST_F(ClockTest, TickRatioFollowsFrequencyAndScalar) {
  struct Case {
    std::uint64_t frequency;
    double scalar;
    std::uint64_t guest_part;
    std::uint64_t host_part;
  } cases[] = {
      {50'000'000, 1.0, 5, 1},
      {50'000'000, 2.5, 25, 2},
      {50'000'000, 2.0, 10, 1},
      // Below 1.0 the reciprocal keeps one decimal: floor(10 / 0.3) = 33.
      {50'000'000, 0.3, 50, 33},
      {10'000'000, 1.0, 1, 1},
      {25'000'000, 1.26, 3, 1},  // floor(12.6) = 12: 25e6 * 12 / 1e8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.frequency << " Hz at " << c.scalar);
    Clock::set_guest_tick_frequency(c.frequency);
    Clock::set_guest_time_scalar(c.scalar);
    EXPECT_EQ(Clock::guest_tick_frequency(), c.frequency);
    EXPECT_EQ(Clock::guest_time_scalar(), c.scalar);
    EXPECT_EQ(Clock::guest_tick_ratio(), std::make_pair(c.guest_part, c.host_part));
  }
}

TEST_F(ClockTest, ZeroFrequencyIsRefused) {
  qel::test::LogCapture capture;
  auto ratio = Clock::guest_tick_ratio();
  Clock::set_guest_tick_frequency(0);
  EXPECT_EQ(Clock::guest_tick_frequency(), kGuestFrequency);
  // The refusal must leave the ratio alone as well as the stored frequency, since the conversions
  // depend on both.
  EXPECT_EQ(Clock::guest_tick_ratio(), ratio);
  EXPECT_EQ(capture.Count(spdlog::level::err, "guest tick frequency 0 refused", "core"), 1);
  // The conversions still work.
  EXPECT_GT(Clock::QueryGuestSystemTime(), 0u);
}

TEST_F(ClockTest, UnusableScalarIsRefused) {
  qel::test::LogCapture capture;
  Clock::set_guest_time_scalar(2.0);
  // The last two are positive and finite, yet ten times 1e300, or ten times the reciprocal of
  // 1e-300, is far beyond a 64-bit ratio part.
  const double bad[] = {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity(), 1e-300,
                        1e300};
  for (double s : bad) {
    SCOPED_TRACE(s);
    Clock::set_guest_time_scalar(s);
    EXPECT_EQ(Clock::guest_time_scalar(), 2.0);
    // 50 MHz at the scalar 2.0 set above is 10 to 1, so a value that was partly applied would show
    // here.
    EXPECT_EQ(Clock::guest_tick_ratio(), std::make_pair(std::uint64_t{10}, std::uint64_t{1}));
  }
  EXPECT_EQ(capture.Count(spdlog::level::err, "guest time scalar", "core"), 6);
}

// The guest count is built from host readings taken inside its calls, so
// host readings just outside and just inside bracket it exactly.
void ExpectGuestTicksTrackHost(std::uint64_t guest_part, std::uint64_t host_part) {
  std::uint64_t outer_start = Clock::QueryHostTickCount();
  std::uint64_t g0 = Clock::QueryGuestTickCount();
  std::uint64_t inner_start = Clock::QueryHostTickCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::uint64_t inner_end = Clock::QueryHostTickCount();
  std::uint64_t g1 = Clock::QueryGuestTickCount();
  std::uint64_t outer_end = Clock::QueryHostTickCount();
  std::uint64_t delta = g1 - g0;
  // One update happens between the two readings; it drops at most one tick.
  EXPECT_GE(delta + 1, (inner_end - inner_start) * guest_part / host_part);
  // The outer host readings enclose both guest readings, so their span is at least as long as the
  // one the guest count covered. The inner span is at most as long, which gives the lower bound
  // above.
  EXPECT_LE(delta, (outer_end - outer_start) * guest_part / host_part);
}

TEST_F(ClockTest, GuestTicksAdvanceAtTheRatio) {
  {
    SCOPED_TRACE("scale 1.0");
    ExpectGuestTicksTrackHost(5, 1);
  }
  Clock::set_guest_time_scalar(2.0);
  {
    SCOPED_TRACE("scale 2.0");
    // The helper takes its own first guest reading after the scalar has changed, so ticks counted
    // at the earlier ratio are not part of its difference.
    ExpectGuestTicksTrackHost(10, 1);
  }
  Clock::set_guest_time_scalar(2.5);
  {
    SCOPED_TRACE("scale 2.5");
    ExpectGuestTicksTrackHost(25, 2);
  }
}

TEST_F(ClockTest, GuestTicksNeverGoBackwards) {
  std::vector<std::thread> threads;
  std::atomic<int> backwards{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::uint64_t last = 0;
      for (int i = 0; i < 20000; ++i) {
        std::uint64_t now = Clock::QueryGuestTickCount();
        // Each thread compares only its own successive readings, so no order between threads is
        // assumed. The shared counter is atomic because several threads may add to it.
        if (now < last) backwards.fetch_add(1);
        last = now;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(backwards.load(), 0);

  // A host counter that reads lower than at the previous update leaves the
  // guest count where it was.
  std::uint64_t before = Clock::QueryGuestTickCount();
  {
    // The counters are shared state guarded by this mutex. The block ends before the next query,
    // so that the query does not run while this thread holds the lock.
    std::lock_guard lock(qel::chrono::tick_mutex_);
    // No real host reading reaches the maximum, so the next query is certain to see the host
    // counter go backwards.
    qel::chrono::last_host_tick_count_ = std::numeric_limits<std::uint64_t>::max();
  }
  EXPECT_EQ(Clock::QueryGuestTickCount(), before);
  // That update took the lower reading as its base, so counting goes on.
  Sleep();
  EXPECT_GT(Clock::QueryGuestTickCount(), before);
}

TEST_F(ClockTest, HostSystemTimeIsFileTimeSince1601) {
  std::time_t before = std::time(nullptr);
  std::uint64_t file_time = Clock::QueryHostSystemTime();
  std::time_t after = std::time(nullptr);
  // 11644473600 seconds lie between 1601-01-01 and 1970-01-01.
  std::uint64_t seconds = file_time / 10'000'000;
  // One second is 10,000,000 units of 100 ns. The division drops the fraction, which keeps the
  // result comparable with the whole seconds from time().
  EXPECT_GE(seconds, static_cast<std::uint64_t>(before) + 11644473600u);
  // time() may read a coarse clock that lags the precise one by a tick.
  EXPECT_LE(seconds, static_cast<std::uint64_t>(after) + 11644473600u + 1);
}

TEST_F(ClockTest, GuestSystemTimeRunsFromItsBase) {
  std::uint64_t base = Clock::guest_system_time_base();
  std::uint64_t t0 = Clock::QueryGuestSystemTime();
  std::uint64_t ticks = Clock::QueryGuestTickCount();
  // At 50 MHz one 100 ns unit is five ticks.
  EXPECT_NEAR(static_cast<double>(t0 - base), static_cast<double>(ticks / 5), 1e6);

  std::uint64_t target = 130'000'000'000'000'000;  // a date in 2012
  // Read before the guest time is set, so that h1 - h0 covers at least the guest time that passes
  // and can serve as the upper bound.
  std::uint64_t h0 = Clock::QueryHostTickCount();
  Clock::SetGuestSystemTime(target);
  Sleep();
  std::uint64_t t1 = Clock::QueryGuestSystemTime();
  std::uint64_t h1 = Clock::QueryHostTickCount();
  // 20 ms are 200,000 units of 100 ns; the two units subtracted allow for rounding in the tick
  // conversions.
  EXPECT_GE(t1, target + 200'000 - 2);  // at least the 20 ms slept
  EXPECT_LE(t1, target + (h1 - h0));    // host ticks are 100 ns units too
}

TEST_F(ClockTest, NoScalingFollowsTheHostClock) {
  Clock::set_guest_time_scalar(2.0);
  SetNoScaling(true);
  Clock::set_guest_time_scalar(3.0);
  // The new scalar 3.0 was ignored, so the ratio stays at the 10 to 1 that 2.0 gave. The tick
  // bounds below rely on that factor.
  EXPECT_EQ(Clock::guest_time_scalar(), 2.0);

  std::uint64_t h0 = Clock::QueryHostSystemTime();
  std::uint64_t g = Clock::QueryGuestSystemTime();
  std::uint64_t h1 = Clock::QueryHostSystemTime();
  EXPECT_GE(g, h0);
  EXPECT_LE(g, h1);

  // Ticks are the host count times the ratio, without state.
  std::uint64_t c0 = Clock::QueryHostTickCount();
  std::uint64_t ticks = Clock::QueryGuestTickCount();
  std::uint64_t c1 = Clock::QueryHostTickCount();
  EXPECT_GE(ticks, c0 * 10);
  EXPECT_LE(ticks, c1 * 10);

  Clock::SetGuestSystemTime(1);  // ignored
  // Had the value 1 been taken, guest time would be close to the year 1601, far below h1.
  EXPECT_GE(Clock::QueryGuestSystemTime(), h1);
  // Durations pass through unchanged although the stored scalar is still 2.0.
  EXPECT_EQ(Clock::ScaleGuestDurationMillis(100), 100u);
  EXPECT_EQ(Clock::ScaleGuestDurationFileTime(-10'000'000), -10'000'000);
  std::int32_t s = 1, us = 5;
  Clock::ScaleGuestDurationTimeval(&s, &us);
  EXPECT_EQ(s, 1);
  EXPECT_EQ(us, 5);
  // The tick frequency is still stored.
  Clock::set_guest_tick_frequency(10'000'000);
  EXPECT_EQ(Clock::guest_tick_frequency(), 10'000'000u);
}

// Results are held at the 32-bit maximum instead of wrapping: 3,000,000,000 doubled is
// 6,000,000,000, which does not fit. Fractions are dropped, so 101 at 0.5 gives 50.
TEST_F(ClockTest, ScalesDurationMillis) {
  Clock::set_guest_time_scalar(2.0);
  struct Case {
    std::uint32_t in, out;
  } cases[] = {
      {0, 0}, {0xFFFFFFFF, 0xFFFFFFFF}, {3'000'000'000u, 0xFFFFFFFF}, {100, 200}, {1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Clock::ScaleGuestDurationMillis(c.in), c.out);
  }
  Clock::set_guest_time_scalar(0.5);
  EXPECT_EQ(Clock::ScaleGuestDurationMillis(101), 50u);
}

TEST_F(ClockTest, ScalesFileTimeDurations) {
  Clock::set_guest_time_scalar(2.0);
  EXPECT_EQ(Clock::ScaleGuestDurationFileTime(0), 0);
  // A negative value is a relative duration and is multiplied directly; a positive one is an
  // absolute time, of which only the distance from the current guest time is scaled.
  EXPECT_EQ(Clock::ScaleGuestDurationFileTime(-10'000'000), -20'000'000);
  EXPECT_EQ(Clock::ScaleGuestDurationFileTime(-3), -6);

  // An absolute time one second ahead becomes two seconds ahead.
  std::int64_t now = static_cast<std::int64_t>(Clock::QueryGuestSystemTime());
  std::int64_t scaled = Clock::ScaleGuestDurationFileTime(now + 10'000'000);
  std::int64_t later = static_cast<std::int64_t>(Clock::QueryGuestSystemTime());
  // With g as the guest time read inside the call, the result is g + 2 * (now + 10,000,000 - g),
  // which equals 2 * now + 20,000,000 - g. It is smallest when g equals later, and that gives this
  // bound.
  EXPECT_GE(scaled, later + 20'000'000 - 2 * (later - now));
  EXPECT_LE(scaled, later + 20'000'000);
}

TEST_F(ClockTest, ScalesTimevals) {
  Clock::set_guest_time_scalar(2.0);
  // The output microseconds are a signed 32-bit field. 1,073,741,823 doubled is 2,147,483,646 and
  // is stored as it is, while one more input unit gives 2,147,483,648, which is split into 2,147 s
  // and 483,648 us. Seconds are held at 2,147,483,647, and the negative pair comes out as zero.
  struct Case {
    std::int32_t s, us, out_s, out_us;
  } cases[] = {
      {1, 999'999, 2, 1'999'998},  // microseconds do not carry below 2^32
      {0, 0, 0, 0},
      {5, 10, 10, 20},
      // Beyond the signed field the microseconds carry into seconds.
      {0, 1'073'741'823, 0, 2'147'483'646},
      {0, 1'073'741'824, 2'147, 483'648},
      {0, 2'147'483'647, 4'294, 967'294},
      {2'000'000'000, 0, 2'147'483'647, 0},  // seconds saturate
      {-1, -1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.s << " s " << c.us << " us");
    std::int32_t s = c.s, us = c.us;
    Clock::ScaleGuestDurationTimeval(&s, &us);
    EXPECT_EQ(s, c.out_s);
    EXPECT_EQ(us, c.out_us);
  }
}

TEST_F(ClockTest, GuestUptimeSaturates) {
  {
    std::lock_guard lock(qel::chrono::tick_mutex_);
    // 5e15 ticks at 50 MHz are 1e8 seconds, far beyond 2^32 ms.
    qel::chrono::last_guest_tick_count_ = 5'000'000'000'000'000;
  }
  // 1e8 seconds are 1e11 ms, so the result is held at the 32-bit maximum and does not wrap to a
  // small uptime.
  EXPECT_EQ(Clock::QueryGuestUptimeMillis(), 0xFFFFFFFFu);
}

TEST_F(ClockTest, NtSystemClockMeasuresFrom1601) {
  using Host = qel::chrono::detail::NtSystemClock<0>;
  using Guest = qel::chrono::detail::NtSystemClock<1>;
  // One clock unit must be 100 ns, or the file time conversions below would be off by a constant
  // factor.
  static_assert(std::is_same_v<Host::period, std::ratio<1, 10'000'000>>);

  std::uint64_t h0 = Clock::QueryHostSystemTime();
  std::uint64_t now = Host::to_file_time(Host::now());
  std::uint64_t h1 = Clock::QueryHostSystemTime();
  EXPECT_GE(now, h0);
  EXPECT_LE(now, h1);

  auto sys = Host::to_sys(Host::now());
  auto diff = sys - std::chrono::system_clock::now();
  EXPECT_LT(std::chrono::abs(diff), std::chrono::seconds(1));
  // The Unix epoch is 116444736000000000 units after 1601.
  auto epoch = Host::from_sys(std::chrono::sys_seconds{});
  EXPECT_EQ(Host::to_file_time(epoch), 116444736000000000u);

  Clock::SetGuestSystemTime(130'000'000'000'000'000);
  std::uint64_t guest = Guest::to_file_time(Guest::now());
  EXPECT_GE(guest, 130'000'000'000'000'000u);
  // The guest clock runs on after being set, so the check allows up to a minute of 10,000,000
  // units per second.
  EXPECT_LT(guest, 130'000'000'000'000'000u + 10'000'000u * 60);
}

}  // namespace
