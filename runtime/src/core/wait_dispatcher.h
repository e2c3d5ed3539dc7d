#pragma once

// The wait engine under the host objects of hosts whose kernel has no
// waitable events, semaphores, mutants and threads of its own.
//
// Every object keeps its signal state and a list of wait blocks, one per
// thread waiting on it; every thread keeps its wait blocks, its user-callback
// queue and the mutants it owns. One process-wide lock, the dispatcher lock,
// guards all of that, as the console kernel's dispatcher lock does: a wait on
// several objects, a wait-all that takes every object at once, a signal that
// is atomic with the start of a wait and the abandonment of a dead thread's
// mutants are then plain steps under one lock. Waiting threads sleep on a word
// of their own (core/futex.h) outside the lock.
//
// The lock is taken inside an uninterruptible region (core/thread_internal.h):
// a thread is never suspended or terminated while it holds it.
//
// Lifetime: objects are reference counted. The handle objects hold one
// reference, a waiting thread one per object it waits on.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <utility>

#include "qel/core/wait_handle.h"

namespace qel::thread::internal {

class Dispatcher;
class ThreadObject;
class DispatcherObject;

// One thread's wait on one object.
struct WaitBlock {
  DispatcherObject* object = nullptr;
  ThreadObject* thread = nullptr;
  std::uint32_t index = 0;
  WaitBlock* next = nullptr;
  WaitBlock* prev = nullptr;
};

class DispatcherObject {
 public:
  // What a signal-and-wait may signal.
  enum class Kind : std::uint8_t { kEvent, kSemaphore, kMutant, kTimer, kThread };

  DispatcherObject(const DispatcherObject&) = delete;
  DispatcherObject& operator=(const DispatcherObject&) = delete;

  void AddRef() noexcept { ref_count_.fetch_add(1, std::memory_order_relaxed); }
  // Deletes the object with the last reference. Never called with the
  // dispatcher lock held: destructors may block (a timer disarms its schedule).
  void ReleaseRef() noexcept {
    if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  Kind kind() const { return kind_; }

 protected:
  explicit DispatcherObject(Kind kind) : kind_(kind) {}
  virtual ~DispatcherObject() = default;

 private:
  friend class Dispatcher;

  // Both are called with the dispatcher lock held.
  virtual bool IsSignaledFor(const ThreadObject* thread) const = 0;
  // Takes the object for `thread` (only when IsSignaledFor); true when the
  // acquisition reports an abandoned mutant.
  virtual bool Acquire(ThreadObject* thread) = 0;

  const Kind kind_;
  std::atomic<std::uint32_t> ref_count_{1};
  // Threads waiting on the object, oldest first. Guarded by the dispatcher lock.
  WaitBlock* waiters_head_ = nullptr;
  WaitBlock* waiters_tail_ = nullptr;
};

// An event, or the signal state of a timer.
class EventObject : public DispatcherObject {
 public:
  EventObject(bool manual_reset, bool initial_state, Kind kind = Kind::kEvent)
      : DispatcherObject(kind), manual_reset_(manual_reset), signaled_(initial_state) {}

 private:
  friend class Dispatcher;
  bool IsSignaledFor(const ThreadObject*) const override { return signaled_; }
  bool Acquire(ThreadObject*) override {
    if (!manual_reset_) signaled_ = false;
    return false;
  }

  const bool manual_reset_;
  bool signaled_;  // guarded by the dispatcher lock
};

class SemaphoreObject final : public DispatcherObject {
 public:
  SemaphoreObject(std::int32_t initial_count, std::int32_t maximum_count)
      : DispatcherObject(Kind::kSemaphore), count_(initial_count), maximum_(maximum_count) {}

 private:
  friend class Dispatcher;
  bool IsSignaledFor(const ThreadObject*) const override { return count_ > 0; }
  bool Acquire(ThreadObject*) override {
    --count_;
    return false;
  }

  std::int32_t count_;  // guarded by the dispatcher lock
  const std::int32_t maximum_;
};

class MutantObject final : public DispatcherObject {
 public:
  MutantObject() : DispatcherObject(Kind::kMutant) {}

 private:
  friend class Dispatcher;
  bool IsSignaledFor(const ThreadObject* thread) const override {
    return owner_ == nullptr || owner_ == thread;
  }
  bool Acquire(ThreadObject* thread) override;

  // All guarded by the dispatcher lock.
  // Not a reference: the owner clears it when it ends. The owner holds a
  // reference on the mutant instead, so closing every handle of an owned
  // mutant leaves it alive until it is released or abandoned.
  ThreadObject* owner_ = nullptr;
  std::uint32_t recursion_ = 0;
  bool abandoned_ = false;
  // Links in the owner's list of owned mutants.
  MutantObject* owned_next_ = nullptr;
  MutantObject* owned_prev_ = nullptr;
};

// The per-thread half of the engine, and the thread as a waitable object
// (signalled once the thread has ended). The host thread layer derives its
// thread record from it.
class ThreadObject : public DispatcherObject {
 protected:
  ThreadObject() : DispatcherObject(Kind::kThread) {}

 private:
  friend class Dispatcher;
  friend class MutantObject;
  bool IsSignaledFor(const ThreadObject*) const override { return ended_; }
  bool Acquire(ThreadObject*) override { return false; }

  // All guarded by the dispatcher lock, except wake_word_.
  bool ended_ = false;
  // The current wait: blocks_[0, block_count_) are linked into their objects.
  WaitBlock blocks_[kMaximumWaitObjects];
  std::size_t block_count_ = 0;
  bool waiting_ = false;
  bool wait_all_ = false;
  bool alertable_ = false;
  bool wait_done_ = false;  // the wait was satisfied or alerted by another thread
  WaitResult wait_result_ = WaitResult::kTimeout;
  std::uint32_t wait_index_ = 0;
  // 0 while the thread sleeps in its wait; set to 1 (then woken) when it ends.
  std::atomic<std::uint32_t> wake_word_{0};
  std::deque<std::function<void()>> user_callbacks_;
  MutantObject* owned_mutants_ = nullptr;
};

// The engine's operations. All take the dispatcher lock themselves.
class Dispatcher {
 public:
  static void SetEvent(EventObject* event);
  static void ResetEvent(EventObject* event);
  static void PulseEvent(EventObject* event);

  static bool ReleaseSemaphore(SemaphoreObject* semaphore, std::int32_t release_count,
                               std::int32_t* out_previous_count);

  // Gives `owner` one level of ownership of a fresh mutant.
  static void SetInitialOwner(MutantObject* mutant, ThreadObject* owner);
  static bool ReleaseMutant(MutantObject* mutant, ThreadObject* caller);

  // A wait of thread `self` (the calling thread) on `count` objects (0 for a
  // plain alertable sleep). `signal_first`, when given, is signalled under the
  // same lock before the wait starts. `timeout_ms` is the host's 32-bit limit:
  // 0xFFFFFFFF waits without limit. Runs the thread's user callbacks when an
  // alertable wait ends with kUserCallback.
  static std::pair<WaitResult, std::size_t> Wait(ThreadObject* self,
                                                 DispatcherObject* const* objects,
                                                 std::size_t count, bool wait_all, bool alertable,
                                                 std::uint32_t timeout_ms,
                                                 DispatcherObject* signal_first = nullptr);

  // Queues a user callback to `target` and alerts its alertable wait; false
  // (the callback dropped) when the thread has ended.
  static bool QueueUserCallback(ThreadObject* target, std::function<void()> callback);
  // Runs the calling thread's queued callbacks in order, including those queued
  // meanwhile; true when any ran.
  static bool DeliverUserCallbacks(ThreadObject* self);

  // The calling thread `self` ends: its wait (if any) is cancelled, its mutants
  // become abandoned, its queued callbacks are dropped and waits on it end.
  static void EndThread(ThreadObject* self);

  // Wakes `thread` from the sleep of its wait without ending the wait, so it
  // looks at the requests aimed at it (core/thread_internal.h CheckRequests).
  static void Interrupt(ThreadObject* thread);

  // Threads waiting on the object at this moment (diagnostics and tests).
  static std::size_t CountWaiters(DispatcherObject* object);

 private:
  static void WakeWaiters(DispatcherObject* object);
  static void CompleteWait(ThreadObject* thread, WaitResult result, std::uint32_t index);
  static bool SignalForWait(DispatcherObject* object, ThreadObject* self);
  static void UnlinkWaitBlocks(ThreadObject* thread, DispatcherObject** released);
  static void LinkOwnedMutant(ThreadObject* thread, MutantObject* mutant);
  static void UnlinkOwnedMutant(ThreadObject* thread, MutantObject* mutant);
  static void DropOwnershipRef(MutantObject* mutant);
  friend class MutantObject;
};

// A counted reference to an engine object, for callbacks that must keep one
// alive (std::function needs copies).
template <typename T>
class ObjectRef {
 public:
  ObjectRef() = default;
  explicit ObjectRef(T* object) : object_(object) {
    if (object_) object_->AddRef();
  }
  ObjectRef(const ObjectRef& other) : ObjectRef(other.object_) {}
  ObjectRef(ObjectRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ObjectRef& operator=(ObjectRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~ObjectRef() {
    if (object_) object_->ReleaseRef();
  }
  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

// How the wait functions reach the engine object behind a WaitHandle.
struct WaitHandleAccess {
  static DispatcherObject* Object(const WaitHandle* handle) {
    return static_cast<DispatcherObject*>(handle->native_handle());
  }
};

}  // namespace qel::thread::internal
