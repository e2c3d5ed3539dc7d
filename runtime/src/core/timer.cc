// The timer's schedules on either host: each form becomes a due time on the
// host's clock and a period, which the host's timer arms.

#include <chrono>
#include <functional>
#include <utility>

#include "core/timer_due_time.h"
#include "qel/core/wait_handle.h"

namespace qel::thread {

namespace {

// Both clocks are read here, at the call, so the distance still to go on the steady clock carries
// over to system time: a due time 5 ms ahead of steady now becomes system now plus 5 ms.
Timer::HostSystemClock::time_point SteadyToSystem(std::chrono::steady_clock::time_point due) {
  return internal::SteadyDueToHostSystemTime(due, std::chrono::steady_clock::now(),
                                             Timer::HostSystemClock::now());
}

}  // namespace

bool Timer::SetOnceAfter(RelativeTime rel_time, std::function<void()> callback) {
  // The sum is a system-clock time point, so this picks the overload that goes straight to Arm,
  // without a clock conversion.
  return SetOnceAt(HostSystemClock::now() + rel_time, std::move(callback));
}

bool Timer::SetOnceAt(std::chrono::steady_clock::time_point due_time,
                      std::function<void()> callback) {
  return SetOnceAt(SteadyToSystem(due_time), std::move(callback));
}

bool Timer::SetOnceAt(HostSystemClock::time_point due_time, std::function<void()> callback) {
  // A period of zero is what marks the schedule as one-shot.
  return Arm(due_time, std::chrono::milliseconds::zero(), std::move(callback));
}

bool Timer::SetRepeatingAfter(RelativeTime rel_time, std::chrono::milliseconds period,
                              std::function<void()> callback) {
  return SetRepeatingAt(HostSystemClock::now() + rel_time, period, std::move(callback));
}

bool Timer::SetRepeatingAt(std::chrono::steady_clock::time_point due_time,
                           std::chrono::milliseconds period, std::function<void()> callback) {
  return SetRepeatingAt(SteadyToSystem(due_time), period, std::move(callback));
}

bool Timer::SetRepeatingAt(HostSystemClock::time_point due_time, std::chrono::milliseconds period,
                           std::function<void()> callback) {
  // Arm returns false for a negative period or one above 0x7FFFFFFF ms, before it touches the
  // current schedule. A zero period fires once.
  return Arm(due_time, period, std::move(callback));
}

}  // namespace qel::thread
