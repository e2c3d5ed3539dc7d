// Waitable timers on Windows: the kernel's waitable timer, whose completion
// routine Windows queues to the thread that armed it and runs at that
// thread's next alertable wait.
//
// A completion already queued when the timer is cancelled or destroyed still
// runs later. So the routine gets the timer's id, not its address, and looks
// the timer up in a table of live timers; a timer gone by then is simply not
// found.

#include <windows.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "core/win32_handle_win.h"
#include "qel/core/logging.h"
#include "qel/core/wait_handle.h"

namespace qel::thread {

namespace {

using internal::Win32Handle;

// What a completion routine may reach of a timer: its callback.
struct TimerState {
  // Guards callback; never held while a callback runs.
  std::mutex mutex;
  std::function<void()> callback;
};

struct LiveTimers {
  std::mutex mutex;
  std::unordered_map<std::uintptr_t, TimerState*> by_id;  // guarded by mutex
  std::atomic<std::uintptr_t> next_id{1};
};

LiveTimers& Live() {
  // Never destroyed: completions may run during static destruction.
  static LiveTimers* live = new LiveTimers();
  return *live;
}

void CALLBACK CompletionRoutine(LPVOID argument, DWORD, DWORD) {
  const auto id = reinterpret_cast<std::uintptr_t>(argument);
  std::function<void()> callback;
  {
    LiveTimers& live = Live();
    std::lock_guard lock(live.mutex);
    auto it = live.by_id.find(id);
    if (it == live.by_id.end()) return;
    std::lock_guard state_lock(it->second->mutex);
    callback = it->second->callback;
  }
  if (callback) callback();
}

class Win32Timer final : public Win32Handle<Timer> {
 public:
  explicit Win32Timer(HANDLE handle) : Win32Handle(handle) {
    LiveTimers& live = Live();
    id_ = live.next_id.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(live.mutex);
    live.by_id[id_] = &state_;
  }
  ~Win32Timer() override {
    CancelWaitableTimer(handle());
    LiveTimers& live = Live();
    std::lock_guard lock(live.mutex);
    live.by_id.erase(id_);
  }

  bool Cancel() override {
    std::function<void()> dropped;
    {
      std::lock_guard lock(state_.mutex);
      dropped = std::move(state_.callback);
      state_.callback = nullptr;
    }
    return CancelWaitableTimer(handle()) != FALSE;
  }

 private:

  bool Arm(HostSystemClock::time_point due_time, std::chrono::milliseconds period,
           std::function<void()> callback) override {
    // The host takes the period as a signed 32-bit millisecond count.
    if (period.count() < 0 || period.count() > 0x7FFFFFFF) return false;
    bool has_callback = false;
    std::function<void()> replaced;
    {
      std::lock_guard lock(state_.mutex);
      replaced = std::exchange(state_.callback, std::move(callback));
      has_callback = static_cast<bool>(state_.callback);
    }
    // A positive due time is absolute host system time; one in the past fires
    // at once.
    LARGE_INTEGER due;
    due.QuadPart = std::max<LONGLONG>(due_time.time_since_epoch().count(), 1);
    return SetWaitableTimer(handle(), &due, static_cast<LONG>(period.count()),
                            has_callback ? &CompletionRoutine : nullptr,
                            has_callback ? reinterpret_cast<LPVOID>(id_) : nullptr,
                            FALSE) != FALSE;
  }

  TimerState state_;
  std::uintptr_t id_ = 0;
};

std::unique_ptr<Timer> CreateTimer(bool manual_reset, const char* factory) {
  HANDLE handle = CreateWaitableTimerW(nullptr, manual_reset, nullptr);
  if (!handle) {
    internal::LogCreateFailure(factory);
    return nullptr;
  }
  return std::make_unique<Win32Timer>(handle);
}

}  // namespace

std::unique_ptr<Timer> Timer::CreateManualResetTimer() {
  return CreateTimer(true, "static qel::thread::Timer::CreateManualResetTimer");
}

std::unique_ptr<Timer> Timer::CreateSynchronizationTimer() {
  return CreateTimer(false, "static qel::thread::Timer::CreateSynchronizationTimer");
}

}  // namespace qel::thread
