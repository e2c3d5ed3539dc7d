// Guest clocks derived from the host counter and system time.

#include "qel/core/clock.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "qel/core/cvar.h"
#include "qel/core/logging.h"

QEL_DEFINE_BOOL(clock_no_scaling, false, "Clock",
                "Disable clock scaling (inverted: false = scaling enabled)")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
QEL_DEFINE_BOOL(clock_source_raw, false, "Clock", "Use raw clock source without scaling")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

namespace qel::chrono {

// The guest frequency starts equal to the host's and the scalar at 1.0, which is why the 1:1 ratio
// below is right until a setter recomputes it.
std::atomic<std::uint64_t> guest_tick_frequency_{Clock::host_tick_frequency_platform()};
std::atomic<double> guest_time_scalar_{1.0};
// Guest system time is this base plus the guest ticks elapsed, so the base starts at the host's
// current time while the guest count starts at 0.
std::atomic<std::uint64_t> guest_system_time_base_{Clock::QueryHostSystemTime()};
// Guards the ratio and the two last counts, which must change together. The atomics above are read
// without it.
std::mutex tick_mutex_;
std::pair<std::uint64_t, std::uint64_t> guest_tick_ratio_{1, 1};
std::uint64_t last_host_tick_count_ = Clock::QueryHostTickCount();
std::uint64_t last_guest_tick_count_ = 0;

namespace {

// The flag is read on each call because it can be switched while running.
bool NoScaling() { return QEL_FLAG(clock_no_scaling).load(); }

// Copies both halves under the lock, so a caller cannot pair a new numerator with an old
// denominator.
std::pair<std::uint64_t, std::uint64_t> LockedRatio() {
  std::lock_guard lock(tick_mutex_);
  return guest_tick_ratio_;
}

// Guest ticks to 100 ns units at the current guest frequency.
std::uint64_t TicksToFileTimeUnits(std::uint64_t ticks) {
  std::uint64_t f = guest_tick_frequency_.load(std::memory_order_relaxed);
  // Dividing both factors by their gcd keeps the product small and delays overflow. At 50 MHz the
  // gcd is 10,000,000, so ticks are multiplied by 1 and divided by 5.
  std::uint64_t g = std::gcd(f, kFileTimeUnitsPerSecond);
  return ticks * (kFileTimeUnitsPerSecond / g) / (f / g);
}

// The integer factor a scalar contributes to the ratio: floor(s * 10) above
// 1.0, floor(10 / s) at or below. Empty when it does not fit 64 bits.
bool ScalarFactor(double s, std::uint64_t& factor) {
  // A scalar of 2.0 gives 20, to be set against 10 on the host side; 0.5 also gives 20, but on the
  // host side. The floor makes some scalars approximate: 0.3 gives 33, an effective 10/33.
  double f = s > 1.0 ? std::floor(s * 10.0) : std::floor(10.0 / s);
  // The negated test also refuses NaN. The upper limit is 2^64, from which on the cast would be
  // undefined.
  if (!(f >= 1.0) || f >= 18446744073709551616.0) return false;
  factor = static_cast<std::uint64_t>(f);
  return true;
}

// NaN and negative values give 0, and values of 2^64 or more give the maximum, so the cast is
// always defined.
std::uint64_t SaturatingFloor(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(std::floor(value));
}

}  // namespace

// Builds guest ticks per host tick, (f / h) * s, as a fraction of integers. With f = 50 MHz, h =
// 10 MHz and s = 0.5, the factor is 20 and the parts are 500,000,000 and 200,000,000, which reduce
// to 5:2.
void RecomputeGuestTickScalar() {
  std::uint64_t h = Clock::QueryHostTickFrequency();
  std::uint64_t f = guest_tick_frequency_.load(std::memory_order_relaxed);
  double s = guest_time_scalar_.load(std::memory_order_relaxed);
  std::uint64_t factor = 1;
  if (!ScalarFactor(s, factor)) return;  // the setter refuses such scalars
  std::uint64_t guest_part;
  std::uint64_t host_part;
  if (s > 1.0) {
    guest_part = f * factor;
    host_part = h * 10;
  } else {
    guest_part = f * 10;
    host_part = h * factor;
  }
  if (host_part == 0) {
    // Only a wrapped product gets here; the tick count would divide by it.
    QEL_LOG_ERROR(log::core(), "Clock: tick ratio {}:{} rejected, keeping the previous one",
                  guest_part, host_part);
    return;
  }
  std::uint64_t g = std::gcd(guest_part, host_part);
  std::lock_guard lock(tick_mutex_);
  guest_tick_ratio_ = {guest_part / g, host_part / g};
}

// Adds the scaled host ticks since the last update to a running total. A ratio change therefore
// leaves the accumulated total alone and applies to everything after the last update.
std::uint64_t UpdateGuestClock() {
  std::uint64_t now = Clock::QueryHostTickCount();
  // Without scaling the whole host count is converted directly, and the running totals are neither
  // used nor moved.
  if (NoScaling()) {
    auto [guest_part, host_part] = LockedRatio();
    return now * guest_part / host_part;
  }
  std::unique_lock lock(tick_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    // Another thread is updating: take the value it produces instead of
    // queueing up to recompute it.
    lock.lock();
    return last_guest_tick_count_;
  }
  // The host count was read before the lock was taken, so it can be older than the stored one; the
  // unsigned difference would then wrap to a huge step.
  std::uint64_t delta = now >= last_host_tick_count_ ? now - last_host_tick_count_ : 0;
  last_host_tick_count_ = now;
  last_guest_tick_count_ += delta * guest_tick_ratio_.first / guest_tick_ratio_.second;
  return last_guest_tick_count_;
}

std::uint64_t Clock::QueryHostTickFrequency() { return host_tick_frequency_platform(); }

std::uint64_t Clock::QueryHostTickCount() { return host_tick_count_platform(); }

std::uint64_t Clock::QueryHostUptimeMillis() {
  std::uint64_t frequency = QueryHostTickFrequency();
  // The platform call reports 0 when it fails, which must not become a divisor.
  if (frequency == 0) return 0;
  return QueryHostTickCount() * 1000 / frequency;
}

std::uint64_t Clock::guest_tick_frequency() {
  return guest_tick_frequency_.load(std::memory_order_relaxed);
}

void Clock::set_guest_tick_frequency(std::uint64_t frequency) {
  // Zero would become the divisor in TicksToFileTimeUnits.
  if (frequency == 0) {
    QEL_LOG_ERROR(log::core(), "Clock: guest tick frequency 0 refused, keeping {}",
                  guest_tick_frequency());
    return;
  }
  // Stored first, because the recomputation reads the frequency back from the atomic.
  guest_tick_frequency_.store(frequency, std::memory_order_relaxed);
  RecomputeGuestTickScalar();
}

double Clock::guest_time_scalar() { return guest_time_scalar_.load(std::memory_order_relaxed); }

void Clock::set_guest_time_scalar(double scalar) {
  if (NoScaling()) return;
  std::uint64_t factor = 0;
  // The factor is computed here only to see whether it fits. Otherwise the scalar would be stored
  // while the recomputation kept the old ratio. For example, 1e-19 would need a factor of 1e20,
  // beyond 64 bits.
  if (!std::isfinite(scalar) || !(scalar > 0.0) || !ScalarFactor(scalar, factor)) {
    QEL_LOG_ERROR(log::core(), "Clock: guest time scalar {} refused, keeping {}", scalar,
                  guest_time_scalar());
    return;
  }
  guest_time_scalar_.store(scalar, std::memory_order_relaxed);
  RecomputeGuestTickScalar();
}

std::pair<std::uint64_t, std::uint64_t> Clock::guest_tick_ratio() { return LockedRatio(); }

std::uint64_t Clock::guest_system_time_base() {
  return guest_system_time_base_.load(std::memory_order_relaxed);
}

void Clock::set_guest_system_time_base(std::uint64_t time_base) {
  guest_system_time_base_.store(time_base, std::memory_order_relaxed);
}

std::uint64_t Clock::QueryGuestTickCount() { return UpdateGuestClock(); }

std::uint64_t Clock::QueryGuestSystemTime() {
  if (NoScaling()) return QueryHostSystemTime();
  return TicksToFileTimeUnits(UpdateGuestClock()) + guest_system_time_base();
}

std::uint32_t Clock::QueryGuestUptimeMillis() {
  std::uint64_t millis;
  if (NoScaling()) {
    millis = (QueryHostSystemTime() - guest_system_time_base()) / 10'000;
  } else {
    millis = TicksToFileTimeUnits(UpdateGuestClock()) / 10'000;
  }
  // Saturates after about 49.7 days instead of wrapping to 0.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(millis, 0xFFFFFFFFu));
}

void Clock::SetGuestSystemTime(std::uint64_t system_time) {
  if (NoScaling()) return;
  // Subtracting the elapsed guest time makes the next query return system_time plus whatever
  // passes in between. An unsigned wrap here is undone by the addition in QueryGuestSystemTime.
  set_guest_system_time_base(system_time - TicksToFileTimeUnits(UpdateGuestClock()));
}

std::uint32_t Clock::ScaleGuestDurationMillis(std::uint32_t millis) {
  if (NoScaling() || millis == 0 || millis == 0xFFFFFFFFu) return millis;
  std::uint64_t scaled = SaturatingFloor(static_cast<double>(millis) * guest_time_scalar());
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(scaled, 0xFFFFFFFFu));
}

std::int64_t Clock::ScaleGuestDurationFileTime(std::int64_t file_time) {
  if (NoScaling() || file_time == 0) return file_time;
  double s = guest_time_scalar();
  // A positive value is an absolute time, so only its distance from now is scaled: with now = 1000
  // and s = 2, 1600 becomes 2200. A negative value is a relative duration and is scaled whole, so
  // -600 becomes -1200.
  if (file_time > 0) {
    auto now = static_cast<std::int64_t>(QueryGuestSystemTime());
    return now + static_cast<std::int64_t>(std::trunc(static_cast<double>(file_time - now) * s));
  }
  return static_cast<std::int64_t>(std::trunc(static_cast<double>(file_time) * s));
}

void Clock::ScaleGuestDurationTimeval(std::int32_t* seconds, std::int32_t* microseconds) {
  if (NoScaling()) return;
  double s = guest_time_scalar();
  std::uint64_t s1 = SaturatingFloor(static_cast<double>(std::max(*seconds, 0)) * s);
  std::uint64_t u1 = SaturatingFloor(static_cast<double>(std::max(*microseconds, 0)) * s);
  // Microseconds of a million or more are kept as they are; they are carried
  // into seconds only when they would not fit the signed field.
  constexpr std::uint64_t kFieldLimit = std::numeric_limits<std::int32_t>::max();
  // For example, 1,500,000 microseconds at a scalar of 2000 make 3,000,000,000, over the limit of
  // 2,147,483,647, so 3000 seconds are carried and 0 microseconds remain.
  if (u1 > kFieldLimit) {
    s1 += u1 / 1'000'000;
    u1 %= 1'000'000;
  }
  *seconds = static_cast<std::int32_t>(std::min(s1, kFieldLimit));
  *microseconds = static_cast<std::int32_t>(u1);
}

}  // namespace qel::chrono
