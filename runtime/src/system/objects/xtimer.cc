#include "qel/system/xtimer.h"

#include <chrono>
#include <cmath>
#include <mutex>

#include "qel/core/clock.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/core/wait_handle.h"
#include "qel/system/xthread.h"

QEL_DECLARE_BOOL(clock_no_scaling);

namespace qel::system {

// Shared by the timer and its pending callbacks, so that a callback that
// already started can finish after the timer is gone.
struct XTimer::ApcState {
  std::mutex mutex;
  // Guarded by mutex.
  object_ref<XThread> thread;
  std::uint32_t routine = 0;
  std::uint32_t argument = 0;
};

namespace {

using HostSystemClock = chrono::detail::HostSystemClock;

// Due times further ahead than this are held at it: the host timer's clock
// conversions would overflow on the guest's full 64-bit range, and a century
// never passes in a session.
constexpr std::int64_t kMaxDueDistance = 100ll * 365 * 24 * 3600 * 10'000'000;

std::int64_t Clamp(long double value) {
  if (value > static_cast<long double>(kMaxDueDistance)) return kMaxDueDistance;
  if (value < -static_cast<long double>(kMaxDueDistance)) return -kMaxDueDistance;
  return static_cast<std::int64_t>(std::floor(value));
}

// A due time in guest ticks (negative: relative) as a host time point.
HostSystemClock::time_point GuestDueToHostTime(std::int64_t due_time) {
  const auto guest_now = static_cast<long double>(chrono::Clock::QueryGuestSystemTime());
  // Relative due times count from now; absolute ones are guest system times.
  const long double guest_due = due_time < 0 ? guest_now - static_cast<long double>(due_time)
                                             : static_cast<long double>(due_time);
  long double delta = guest_due - guest_now;
  if (!QEL_FLAG(clock_no_scaling)) delta *= chrono::Clock::guest_time_scalar();
  return HostSystemClock::time_point(HostSystemClock::duration(
      static_cast<std::int64_t>(chrono::Clock::QueryHostSystemTime()) + Clamp(delta)));
}

}  // namespace

XTimer::XTimer(KernelState* kernel_state)
    : XObject(kernel_state, kObjectType), apc_(std::make_shared<ApcState>()) {}

XTimer::~XTimer() {
  // Destroying the host timer drops its callback; a callback already running
  // keeps the shared state, whose thread reference goes now.
  timer_.reset();
  std::lock_guard lock(apc_->mutex);
  apc_->thread.reset();
}

void XTimer::Initialize(std::uint32_t timer_type) {
  switch (timer_type) {
    case 0:
      timer_ = thread::Timer::CreateManualResetTimer();
      break;
    case 1:
      timer_ = thread::Timer::CreateSynchronizationTimer();
      break;
    default:
      break;
  }
}

X_STATUS XTimer::SetTimer(std::int64_t due_time, std::uint32_t period_ms, std::uint32_t routine,
                          std::uint32_t routine_arg, bool resume) {
  if (resume) return X_STATUS_TIMER_RESUME_IGNORED;
  const std::uint32_t period = chrono::Clock::ScaleGuestDurationMillis(period_ms);
  const HostSystemClock::time_point host_due = GuestDueToHostTime(due_time);

  object_ref<XThread> previous_thread;
  {
    std::lock_guard lock(apc_->mutex);
    previous_thread = std::move(apc_->thread);
    apc_->thread = retain_object(XThread::GetCurrentThread());
    apc_->routine = routine;
    apc_->argument = routine_arg;
  }
  if (!timer_) return X_STATUS_UNSUCCESSFUL;

  std::function<void()> callback;
  if (routine != 0) {
    callback = [state = apc_] {
      const std::uint64_t now = chrono::Clock::QueryGuestSystemTime();
      const auto time_low = static_cast<std::uint32_t>(now);
      const auto time_high = static_cast<std::uint32_t>(now >> 32);
      object_ref<XThread> thread;
      std::uint32_t apc_routine = 0;
      std::uint32_t apc_argument = 0;
      {
        std::lock_guard lock(state->mutex);
        thread = state->thread;
        apc_routine = state->routine;
        apc_argument = state->argument;
      }
      QEL_LOG_INFO(log::sys(), "XTimer enqueuing timer callback to {:08X}({:08X}, {:08X}, {:08X})",
                   apc_routine, apc_argument, time_low, time_high);
      if (thread) thread->EnqueueApc(apc_routine, apc_argument, time_low, time_high);
    };
  }
  const bool accepted =
      period != 0
          ? timer_->SetRepeatingAt(host_due, std::chrono::milliseconds(period), std::move(callback))
          : timer_->SetOnceAt(host_due, std::move(callback));
  return accepted ? X_STATUS_SUCCESS : X_STATUS_UNSUCCESSFUL;
}

X_STATUS XTimer::Cancel() {
  return timer_ && timer_->Cancel() ? X_STATUS_SUCCESS : X_STATUS_UNSUCCESSFUL;
}

thread::WaitHandle* XTimer::GetWaitHandle() { return timer_.get(); }

}  // namespace qel::system
