#pragma once

// Host and guest clocks.
//
// The host side is a monotonic high-resolution counter (QueryHostTickCount at
// QueryHostTickFrequency ticks per second) and the UTC system time in 100 ns
// units since 1601-01-01 (QueryHostSystemTime). The guest side is the
// console's time base (QueryGuestTickCount at guest_tick_frequency ticks per
// second, 50 MHz once the runtime is set up) and the guest system time, both
// derived from the host clocks and optionally running faster or slower than
// real time (the guest time scalar). The setting clock_no_scaling makes the
// guest clocks follow the host clocks directly.
//
// Threads: every function may be called from any thread. QueryGuestTickCount
// is on the hot path of every guest thread: one counter read, one lock
// attempt, one multiplication and one division, no allocation.
// Guarantee: the guest tick count never decreases.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <ratio>
#include <utility>

namespace qel::chrono {

// Host and guest system times differ by the offset between 1601-01-01 and
// 1970-01-01 UTC from the Unix epoch, in 100 ns units.
inline constexpr std::int64_t kFileTimeUnixEpoch = 116444736000000000;
inline constexpr std::uint64_t kFileTimeUnitsPerSecond = 10'000'000;

class Clock {
 public:
  // The platform's counter and its frequency; the count is 0 when the counter
  // cannot be read.
  static std::uint64_t host_tick_frequency_platform();
  static std::uint64_t host_tick_count_platform();

  static std::uint64_t QueryHostTickFrequency();
  static std::uint64_t QueryHostTickCount();
  // UTC in 100 ns units since 1601-01-01.
  static std::uint64_t QueryHostSystemTime();
  // Milliseconds of the host counter (0 when it cannot be read).
  static std::uint64_t QueryHostUptimeMillis();

  static std::uint64_t guest_tick_frequency();
  // Stores the frequency and recomputes the tick ratio (also while
  // clock_no_scaling is on). A frequency of 0 is refused with an error line:
  // every guest time conversion divides by it.
  static void set_guest_tick_frequency(std::uint64_t frequency);
  static double guest_time_scalar();
  // Ignored while clock_no_scaling is on; otherwise stores the scalar and
  // recomputes the tick ratio. A scalar that is not positive and finite is
  // refused with an error line.
  static void set_guest_time_scalar(double scalar);
  // (guest part, host part): guest ticks = host ticks * guest / host.
  static std::pair<std::uint64_t, std::uint64_t> guest_tick_ratio();
  static std::uint64_t guest_system_time_base();
  static void set_guest_system_time_base(std::uint64_t time_base);

  static std::uint64_t QueryGuestTickCount();
  static std::uint64_t QueryGuestSystemTime();
  // Saturates at 0xFFFFFFFF.
  static std::uint32_t QueryGuestUptimeMillis();
  // Re-bases the guest system time so that it reads `system_time` now.
  static void SetGuestSystemTime(std::uint64_t system_time);

  // Guest durations scaled by the guest time scalar (unchanged while
  // clock_no_scaling is on).
  // 0 and 0xFFFFFFFF (an unlimited wait) pass through; saturates.
  static std::uint32_t ScaleGuestDurationMillis(std::uint32_t millis);
  // Kernel time convention: positive = absolute guest system time, negative =
  // relative interval, 0 = now.
  static std::int64_t ScaleGuestDurationFileTime(std::int64_t file_time);
  // Scaled microseconds of a million or more are kept; they carry into
  // seconds only when they exceed the signed 32-bit field, and the seconds
  // saturate there. Negative inputs are treated as 0.
  static void ScaleGuestDurationTimeval(std::int32_t* seconds, std::int32_t* microseconds);
};

// Recomputes guest_tick_ratio_ from the host frequency, the guest frequency
// and the scalar.
void RecomputeGuestTickScalar();
// Advances the guest tick count by the host ticks since the last update and
// returns it.
std::uint64_t UpdateGuestClock();

// Process-wide clock state. The frequency, scalar and base are written by the
// runtime's set-up and read by every thread without a lock (relaxed atomics).
extern std::atomic<std::uint64_t> guest_tick_frequency_;
extern std::atomic<double> guest_time_scalar_;
extern std::atomic<std::uint64_t> guest_system_time_base_;
// Guards guest_tick_ratio_, last_host_tick_count_ and last_guest_tick_count_.
extern std::mutex tick_mutex_;
extern std::pair<std::uint64_t, std::uint64_t> guest_tick_ratio_;  // guarded by tick_mutex_
extern std::uint64_t last_host_tick_count_;                          // guarded by tick_mutex_
extern std::uint64_t last_guest_tick_count_;                         // guarded by tick_mutex_

namespace detail {

// A clock in 100 ns units since 1601-01-01 00:00 UTC: the host system clock
// (domain 0) or the guest system clock (domain 1).
template <int domain>
struct NtSystemClock {
  static_assert(domain == 0 || domain == 1, "0 = host, 1 = guest");
  using rep = std::int64_t;
  using period = std::ratio<1, 10'000'000>;
  using duration = std::chrono::duration<rep, period>;
  using time_point = std::chrono::time_point<NtSystemClock>;
  static constexpr bool is_steady = false;

  static time_point now() noexcept {
    std::uint64_t units =
        domain == 0 ? Clock::QueryHostSystemTime() : Clock::QueryGuestSystemTime();
    return time_point(duration(static_cast<rep>(units)));
  }

  static constexpr time_point from_file_time(std::uint64_t file_time) noexcept {
    return time_point(duration(static_cast<rep>(file_time)));
  }
  static constexpr std::uint64_t to_file_time(time_point t) noexcept {
    return static_cast<std::uint64_t>(t.time_since_epoch().count());
  }

  // The host domain converts to and from the standard system clock (the
  // to_sys / from_sys pair that std::chrono::clock_cast looks for).
  template <typename Duration>
  static std::chrono::sys_time<std::common_type_t<Duration, duration>> to_sys(
      const std::chrono::time_point<NtSystemClock, Duration>& t) requires(domain == 0) {
    using Common = std::common_type_t<Duration, duration>;
    return std::chrono::sys_time<Common>(std::chrono::duration_cast<Common>(
        t.time_since_epoch() - duration(kFileTimeUnixEpoch)));
  }
  template <typename Duration>
  static std::chrono::time_point<NtSystemClock, std::common_type_t<Duration, duration>> from_sys(
      const std::chrono::sys_time<Duration>& t) requires(domain == 0) {
    using Common = std::common_type_t<Duration, duration>;
    return std::chrono::time_point<NtSystemClock, Common>(std::chrono::duration_cast<Common>(
        t.time_since_epoch() + duration(kFileTimeUnixEpoch)));
  }
};

using HostSystemClock = NtSystemClock<0>;
using GuestSystemClock = NtSystemClock<1>;

}  // namespace detail

}  // namespace qel::chrono
