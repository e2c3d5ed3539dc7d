/*
 * Paces presents against a tick clock given as a set of functions. Interval turns a rate into
 * ticks; Wait blocks until next_tick, then moves it on by one interval. The caller keeps next_tick
 * between calls, zero meaning no cadence yet.
 */
#include "qel/ui/d3d12/d3d12_present_limiter.h"

#include <algorithm>

#include "qel/core/clock.h"
#include "qel/core/thread.h"

namespace qel::ui::d3d12 {

PresentLimiter::Clock PresentLimiter::HostClock() {
  Clock clock;
  clock.frequency = chrono::Clock::QueryHostTickFrequency();
  clock.ticks = [] { return chrono::Clock::QueryHostTickCount(); };
  clock.sleep = [](std::chrono::microseconds duration) { thread::Sleep(duration); };
  clock.yield = [] { thread::MaybeYield(); };
  return clock;
}

// Rates below 1 count as 1, and the result is at least one tick; 1000000 ticks per second at 120
// fps give 8333.
std::uint64_t PresentLimiter::Interval(std::uint64_t frequency, double fps) {
  const double ticks = static_cast<double>(frequency) / std::max(fps, 1.0);
  return std::max<std::uint64_t>(static_cast<std::uint64_t>(ticks), 1);
}

void PresentLimiter::Wait(double fps, std::int32_t sleep_margin_us, std::int32_t spin_us,
                          std::uint64_t& next_tick) const {
  const std::uint64_t f = clock_.frequency;
  const std::uint64_t interval = Interval(f, fps);
  std::uint64_t now = clock_.ticks();
  // A first call, or one over an interval late, restarts the cadence from now instead of catching
  // up in a burst.
  if (next_tick == 0 || now > next_tick + interval) next_tick = now;
  // Microseconds times ticks per second: compared with 1000000 before the
  // division, so that a margin shorter than a tick counts as none.
  const std::uint64_t margin = std::uint64_t(std::max(sleep_margin_us, 0)) * f;
  const std::uint64_t spin = std::uint64_t(std::max(spin_us, 0)) * f;
  const std::uint64_t margin_ticks = margin / 1000000;
  const std::uint64_t spin_ticks = spin / 1000000;
  // Sleeps while outside the margin, yields nearer the target, and polls the clock within the spin
  // window.
  while (now < next_tick) {
    const std::uint64_t remaining = next_tick - now;
    if (margin >= 1000000 && remaining > margin_ticks) {
      const std::uint64_t sleep_us = f ? (remaining - margin_ticks) * 1000000 / f : 0;
      if (sleep_us >= 1000) {
        clock_.sleep(std::chrono::microseconds(sleep_us));
      } else {
        clock_.yield();
      }
    } else if (spin >= 1000000 && remaining > spin_ticks) {
      clock_.yield();
    }
    now = clock_.ticks();
  }
  next_tick += interval;
}

}  // namespace qel::ui::d3d12
