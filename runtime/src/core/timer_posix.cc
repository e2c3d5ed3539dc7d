// Waitable timers on hosts without kernel timers: the signal state lives in
// the wait engine, the schedule on the timer queue, and the completion
// callback reaches the arming thread as one of its queued user callbacks, so
// it runs there at the thread's next alertable wait.

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>

#include "core/thread_internal.h"
#include "core/timer_due_time.h"
#include "core/wait_dispatcher.h"
#include "qel/core/logging.h"
#include "qel/core/timer_queue.h"
#include "qel/core/wait_handle.h"

namespace qel::thread {

namespace {

using internal::Dispatcher;
using internal::DispatcherObject;
using internal::ObjectRef;
using internal::ThreadObject;

class TimerObject final : public internal::EventObject {
 public:
  explicit TimerObject(bool manual_reset) : EventObject(manual_reset, false, Kind::kTimer) {}

  // Guards callback and item; never held while a callback runs.
  std::mutex mutex;
  std::function<void()> callback;
  std::weak_ptr<TimerQueueWaitItem> item;
  // Bumped by every arm and cancel: a due time of an older schedule is void.
  std::atomic<std::uint64_t> generation{0};
  // A completion run is queued to the arming thread and has not started.
  std::atomic<bool> completion_pending{false};
};

void RunCompletion(TimerObject* timer) {
  timer->completion_pending.store(false, std::memory_order_release);
  std::function<void()> callback;
  {
    std::lock_guard<std::mutex> lock(timer->mutex);
    callback = timer->callback;
  }
  if (callback) callback();
}

// On the timer queue's worker, at each due time.
void Fire(TimerObject* timer, std::uint64_t generation, ThreadObject* arming_thread) {
  if (timer->generation.load(std::memory_order_acquire) != generation) return;
  Dispatcher::SetEvent(timer);
  // Expirations while a run is still queued fold into it, as the console's
  // timer has one completion record.
  if (arming_thread && !timer->completion_pending.exchange(true, std::memory_order_acq_rel)) {
    ObjectRef<TimerObject> keep(timer);
    if (!Dispatcher::QueueUserCallback(arming_thread, [keep] { RunCompletion(keep.get()); })) {
      timer->completion_pending.store(false, std::memory_order_release);
    }
  }
}

class PosixTimer final : public Timer {
 public:
  explicit PosixTimer(TimerObject* object) : object_(object) {}
  ~PosixTimer() override {
    Cancel();
    object_->ReleaseRef();
  }

  bool Cancel() override {
    std::weak_ptr<TimerQueueWaitItem> old;
    std::function<void()> dropped;
    {
      std::lock_guard<std::mutex> lock(object_->mutex);
      object_->generation.fetch_add(1, std::memory_order_acq_rel);
      dropped = std::move(object_->callback);
      object_->callback = nullptr;
      old = std::exchange(object_->item, {});
    }
    if (auto item = old.lock()) item->Disarm();
    return true;
  }

 protected:
  void* native_handle() const override { return static_cast<DispatcherObject*>(object_); }

 private:

  bool Arm(HostSystemClock::time_point due_time, std::chrono::milliseconds period,
           std::function<void()> callback) override {
    // The host takes the period as a signed 32-bit millisecond count.
    if (period.count() < 0 || period.count() > 0x7FFFFFFF) return false;
    auto steady_due = internal::HostSystemDueToSteady(due_time, HostSystemClock::now(),
                                                      std::chrono::steady_clock::now());
    ThreadObject* self = internal::CurrentThreadObject();
    std::weak_ptr<TimerQueueWaitItem> old;
    std::function<void()> replaced;
    {
      std::lock_guard<std::mutex> lock(object_->mutex);
      replaced = std::exchange(object_->callback, std::move(callback));
      const bool completion = static_cast<bool>(object_->callback);
      const std::uint64_t generation =
          object_->generation.fetch_add(1, std::memory_order_acq_rel) + 1;
      auto fire = [timer = ObjectRef<TimerObject>(object_), generation,
                   target = completion ? ObjectRef<ThreadObject>(self) : ObjectRef<ThreadObject>()](
                      void*) { Fire(timer.get(), generation, target.get()); };
      old = std::exchange(
          object_->item,
          period.count() == 0
              ? QueueTimerOnce(std::move(fire), nullptr, steady_due)
              : QueueTimerRecurring(std::move(fire), nullptr, steady_due,
                                    std::chrono::duration_cast<std::chrono::nanoseconds>(period)));
    }
    if (auto item = old.lock()) item->Disarm();
    return true;
  }

  TimerObject* const object_;
};

std::unique_ptr<Timer> CreateTimer(bool manual_reset, const char* factory) {
  auto* object = new (std::nothrow) TimerObject(manual_reset);
  if (!object) {
    QEL_LOG_ERROR(log::core(), "Win32 Error 0x{:08X} in {}(...)", ENOMEM, factory);
    return nullptr;
  }
  return std::make_unique<PosixTimer>(object);
}

}  // namespace

std::unique_ptr<Timer> Timer::CreateManualResetTimer() {
  return CreateTimer(true, "static qel::thread::Timer::CreateManualResetTimer");
}

std::unique_ptr<Timer> Timer::CreateSynchronizationTimer() {
  return CreateTimer(false, "static qel::thread::Timer::CreateSynchronizationTimer");
}

}  // namespace qel::thread
