#pragma once

// Conversions between the due-time clocks of host timers.

#include <chrono>

#include "qel/core/wait_handle.h"

namespace qel::thread::internal {

// A steady-clock due time as host system time, given the two clocks read at
// (about) the same moment: the distance rounds towards minus infinity to
// whole 100 ns units.
inline Timer::HostSystemClock::time_point SteadyDueToHostSystemTime(
    std::chrono::steady_clock::time_point due, std::chrono::steady_clock::time_point steady_now,
    Timer::HostSystemClock::time_point system_now) {
  return system_now + std::chrono::floor<Timer::RelativeTime>(due - steady_now);
}

// A host-system-time due time on the steady clock, never before `steady_now`.
inline std::chrono::steady_clock::time_point HostSystemDueToSteady(
    Timer::HostSystemClock::time_point due, Timer::HostSystemClock::time_point system_now,
    std::chrono::steady_clock::time_point steady_now) {
  auto ahead = due - system_now;
  if (ahead.count() <= 0) return steady_now;
  return steady_now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(ahead);
}

}  // namespace qel::thread::internal
