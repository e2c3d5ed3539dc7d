#pragma once

// Host waitable objects and the waits on them.
//
// The guest kernel's events, semaphores, mutants and timers are each backed by
// one of these host objects, guest waits become host waits on them, and the
// runtime's own worker threads use them directly. They keep the console
// kernel's semantics: manual and auto reset, pulse, counted release with a
// limit, recursive ownership with abandonment when the owner thread ends, and
// timers whose completion callbacks run on the arming thread while it waits
// alertably. A host thread (qel/core/thread.h) is waitable too: a wait on it
// ends when the thread has ended.
//
// Ownership: objects are made only by the static factories, which return a
// std::unique_ptr; destroying it releases the caller's reference. A thread that
// is waiting on the object at that moment keeps the object alive until its wait
// ends (it is then never signalled again unless another reference signals it).
//
// Threads: every operation may be called from any thread. Waits block only the
// calling thread; an alertable wait also ends when a user callback queued to
// the calling thread (Thread::QueueUserCallback) or a completion callback of a
// timer this thread armed has run, with WaitResult::kUserCallback.
//
// Time limits are milliseconds; the platform receives their low 32 bits, so
// kInfiniteWait (whose low 32 bits are 0xFFFFFFFF) waits without limit and 0
// only tests the objects.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "qel/core/clock.h"

namespace qel::thread {

namespace internal {
struct WaitHandleAccess;
}  // namespace internal

enum class WaitResult : std::uint32_t {
  kSuccess = 0,       // the object (one of them, or all of them) was signalled
  kUserCallback = 1,  // an alertable wait was ended by a queued user callback
  kTimeout = 2,       // the time limit passed
  kAbandoned = 3,     // a mutant was acquired whose owner ended without releasing it
  kFailed = 4,        // anything else, including a platform error
};

inline constexpr std::chrono::milliseconds kInfiniteWait = std::chrono::milliseconds::max();

// Most objects one WaitMultiple accepts.
inline constexpr std::size_t kMaximumWaitObjects = 64;

class WaitHandle {
 public:
  virtual ~WaitHandle() = default;
  WaitHandle(const WaitHandle&) = delete;
  WaitHandle& operator=(const WaitHandle&) = delete;

 protected:
  WaitHandle() = default;
  // The platform object the wait functions hand to the host; opaque outside
  // the implementations.
  virtual void* native_handle() const = 0;

 private:
  friend struct internal::WaitHandleAccess;
};

class Event : public WaitHandle {
 public:
  ~Event() override = default;

  // Empty on failure (logged).
  static std::unique_ptr<Event> CreateManualResetEvent(bool initial_state);
  static std::unique_ptr<Event> CreateAutoResetEvent(bool initial_state);

  virtual void Set() = 0;
  virtual void Reset() = 0;
  // Signals and clears in one step: a manual-reset event releases every thread
  // waiting at that moment, an auto-reset event at most one; a thread that
  // starts waiting later does not see it.
  virtual void Pulse() = 0;
};

class Semaphore : public WaitHandle {
 public:
  ~Semaphore() override = default;

  // Empty when the counts are invalid (maximum not positive, initial count
  // negative or above the maximum); logged.
  static std::unique_ptr<Semaphore> Create(std::int32_t initial_count, std::int32_t maximum_count);

  // Adds `release_count` and stores the count before the release. False, with
  // the count unchanged, when the result would exceed the maximum or the
  // release count is not positive.
  virtual bool Release(std::int32_t release_count, std::int32_t* out_previous_count) = 0;
};

class Mutant : public WaitHandle {
 public:
  ~Mutant() override = default;

  // Owned once by the calling thread when `initial_owner` is true.
  static std::unique_ptr<Mutant> Create(bool initial_owner);

  // Releases one level of ownership held by the calling thread; false when the
  // caller does not own it.
  virtual bool Release() = 0;
};

// A waitable timer. Arming stores the callback (replacing the previous one);
// at each due time the timer becomes signalled and, when a callback is stored,
// the callback runs on the thread that armed the timer at its next alertable
// wait (at most one pending run per timer). Arming again replaces the previous
// schedule.
class Timer : public WaitHandle {
 public:
  using HostSystemClock = qel::chrono::detail::NtSystemClock<0>;
  // 100 ns units.
  using RelativeTime = HostSystemClock::duration;

  ~Timer() override = default;

  static std::unique_ptr<Timer> CreateManualResetTimer();
  static std::unique_ptr<Timer> CreateSynchronizationTimer();

  bool SetOnceAfter(RelativeTime rel_time, std::function<void()> callback);
  bool SetOnceAt(std::chrono::steady_clock::time_point due_time, std::function<void()> callback);
  bool SetOnceAt(HostSystemClock::time_point due_time, std::function<void()> callback);
  bool SetRepeatingAfter(RelativeTime rel_time, std::chrono::milliseconds period,
                         std::function<void()> callback);
  bool SetRepeatingAt(std::chrono::steady_clock::time_point due_time,
                      std::chrono::milliseconds period, std::function<void()> callback);
  bool SetRepeatingAt(HostSystemClock::time_point due_time, std::chrono::milliseconds period,
                      std::function<void()> callback);
  // Disarms the timer and drops its callback; the signalled state is kept.
  virtual bool Cancel() = 0;

 protected:
  // Every schedule ends here, on the host's clock; a period of 0 fires once.
  virtual bool Arm(HostSystemClock::time_point due_time, std::chrono::milliseconds period,
                   std::function<void()> callback) = 0;
};

WaitResult Wait(WaitHandle* wait_handle, bool is_alertable,
                std::chrono::milliseconds timeout = kInfiniteWait);

// Signals the first object (sets an event, releases a semaphore once or a
// mutant the caller owns) and starts waiting on the second in one step: no
// other thread can see the signal before the caller waits. kFailed, without
// waiting, when the first object cannot be signalled.
WaitResult SignalAndWait(WaitHandle* wait_handle_to_signal, WaitHandle* wait_handle_to_wait_on,
                         bool is_alertable, std::chrono::milliseconds timeout = kInfiniteWait);

// Waits until any one object (wait_all false; the lowest signalled index wins)
// or all of them at once (wait_all true) can be taken. The index names the
// object that ended the wait for kSuccess and kAbandoned (for wait_all, an
// abandoned mutant), else 0. A count of 0 or above kMaximumWaitObjects, a null
// object, or an object given twice to a wait_all wait gives (kFailed, 0).
std::pair<WaitResult, std::size_t> WaitMultiple(WaitHandle* wait_handles[],
                                                std::size_t wait_handle_count, bool wait_all,
                                                bool is_alertable,
                                                std::chrono::milliseconds timeout = kInfiniteWait);

}  // namespace qel::thread
