// The wait engine: signal states, wait blocks and user callbacks under one
// dispatcher lock.

#include "core/wait_dispatcher.h"

#include <array>
#include <chrono>
#include <mutex>
#include <optional>

#include "core/futex.h"
#include "core/thread_internal.h"

namespace qel::thread::internal {

namespace {

constexpr std::uint32_t kNoTimeLimit = 0xFFFFFFFF;

// Never destroyed: threads may still wait while statics are torn down. Made
// at compile time, so that a first use inside a signal handler (a guest
// store into a device register sets an event) allocates nothing.
union NeverDestroyedMutex {
  constexpr NeverDestroyedMutex() : mutex() {}
  ~NeverDestroyedMutex() {}
  std::mutex mutex;
};
constinit NeverDestroyedMutex dispatcher_mutex;

std::mutex& DispatcherMutex() { return dispatcher_mutex.mutex; }

// The dispatcher lock, taken inside an uninterruptible region so that the
// holder is never parked by a suspension or ended by a termination.
class DispatcherLock {
 public:
  DispatcherLock() {
    EnterUninterruptibleRegion();
    DispatcherMutex().lock();
  }
  ~DispatcherLock() { Unlock(); }
  DispatcherLock(const DispatcherLock&) = delete;
  DispatcherLock& operator=(const DispatcherLock&) = delete;

  void Unlock() {
    if (!locked_) return;
    locked_ = false;
    DispatcherMutex().unlock();
    // May park or end the thread when a request arrived meanwhile.
    LeaveUninterruptibleRegion();
  }

 private:
  bool locked_ = true;
};

// References a wait gives back once the lock is released.
struct ReleasedRefs {
  std::array<DispatcherObject*, kMaximumWaitObjects> objects{};
  ~ReleasedRefs() {
    for (DispatcherObject* object : objects) {
      if (object) object->ReleaseRef();
    }
  }
};

}  // namespace

bool MutantObject::Acquire(ThreadObject* thread) {
  if (owner_ == nullptr) {
    owner_ = thread;
    Dispatcher::LinkOwnedMutant(thread, this);
  }
  ++recursion_;
  if (abandoned_) {
    abandoned_ = false;
    return true;
  }
  return false;
}

void Dispatcher::LinkOwnedMutant(ThreadObject* thread, MutantObject* mutant) {
  // Ownership holds a reference: a mutant whose handles are all closed while
  // it is owned stays alive until its owner releases it or ends.
  mutant->AddRef();
  mutant->owned_prev_ = nullptr;
  mutant->owned_next_ = thread->owned_mutants_;
  if (thread->owned_mutants_) thread->owned_mutants_->owned_prev_ = mutant;
  thread->owned_mutants_ = mutant;
}
void Dispatcher::UnlinkOwnedMutant(ThreadObject* thread, MutantObject* mutant) {
  if (mutant->owned_prev_) {
    mutant->owned_prev_->owned_next_ = mutant->owned_next_;
  } else {
    thread->owned_mutants_ = mutant->owned_next_;
  }
  if (mutant->owned_next_) mutant->owned_next_->owned_prev_ = mutant->owned_prev_;
  mutant->owned_next_ = mutant->owned_prev_ = nullptr;
}

// Drops the reference that ownership held, once the caller is done with the
// mutant. This may delete it under the dispatcher lock, which is safe for
// mutants alone: their destructor is trivial and never blocks.
void Dispatcher::DropOwnershipRef(MutantObject* mutant) { mutant->ReleaseRef(); }

void Dispatcher::CompleteWait(ThreadObject* thread, WaitResult result, std::uint32_t index) {
  thread->wait_done_ = true;
  thread->wait_result_ = result;
  thread->wait_index_ = index;
  thread->wake_word_.store(1, std::memory_order_release);
  FutexWakeAll(&thread->wake_word_);
}

// Lets the object's waiters, oldest first, take it while it stays signalled.
void Dispatcher::WakeWaiters(DispatcherObject* object) {
  for (WaitBlock* block = object->waiters_head_; block; block = block->next) {
    ThreadObject* thread = block->thread;
    if (thread->wait_done_) continue;
    if (thread->wait_all_) {
      bool all = true;
      for (std::size_t i = 0; i < thread->block_count_ && all; ++i) {
        all = thread->blocks_[i].object->IsSignaledFor(thread);
      }
      if (!all) continue;
      std::optional<std::uint32_t> abandoned;
      for (std::size_t i = 0; i < thread->block_count_; ++i) {
        if (thread->blocks_[i].object->Acquire(thread) && !abandoned) {
          abandoned = static_cast<std::uint32_t>(i);
        }
      }
      CompleteWait(thread, abandoned ? WaitResult::kAbandoned : WaitResult::kSuccess,
                   abandoned.value_or(0));
    } else if (object->IsSignaledFor(thread)) {
      bool abandoned = object->Acquire(thread);
      CompleteWait(thread, abandoned ? WaitResult::kAbandoned : WaitResult::kSuccess,
                   block->index);
    }
  }
}

void Dispatcher::SetEvent(EventObject* event) {
  DispatcherLock lock;
  event->signaled_ = true;
  WakeWaiters(event);
}

void Dispatcher::ResetEvent(EventObject* event) {
  DispatcherLock lock;
  event->signaled_ = false;
}

void Dispatcher::PulseEvent(EventObject* event) {
  DispatcherLock lock;
  event->signaled_ = true;
  WakeWaiters(event);
  event->signaled_ = false;
}

bool Dispatcher::ReleaseSemaphore(SemaphoreObject* semaphore, std::int32_t release_count,
                                  std::int32_t* out_previous_count) {
  DispatcherLock lock;
  if (release_count <= 0 || semaphore->count_ > semaphore->maximum_ - release_count) {
    return false;
  }
  if (out_previous_count) *out_previous_count = semaphore->count_;
  semaphore->count_ += release_count;
  WakeWaiters(semaphore);
  return true;
}

void Dispatcher::SetInitialOwner(MutantObject* mutant, ThreadObject* owner) {
  DispatcherLock lock;
  mutant->Acquire(owner);
}

bool Dispatcher::ReleaseMutant(MutantObject* mutant, ThreadObject* caller) {
  DispatcherLock lock;
  if (mutant->owner_ != caller || mutant->recursion_ == 0) return false;
  if (--mutant->recursion_ == 0) {
    UnlinkOwnedMutant(caller, mutant);
    mutant->owner_ = nullptr;
    WakeWaiters(mutant);
    DropOwnershipRef(mutant);
  }
  return true;
}

// The signal half of a signal-and-wait; the lock is held.
bool Dispatcher::SignalForWait(DispatcherObject* object, ThreadObject* self) {
  switch (object->kind()) {
    case DispatcherObject::Kind::kEvent: {
      auto* event = static_cast<EventObject*>(object);
      event->signaled_ = true;
      WakeWaiters(event);
      return true;
    }
    case DispatcherObject::Kind::kSemaphore: {
      auto* semaphore = static_cast<SemaphoreObject*>(object);
      if (semaphore->count_ >= semaphore->maximum_) return false;
      ++semaphore->count_;
      WakeWaiters(semaphore);
      return true;
    }
    case DispatcherObject::Kind::kMutant: {
      auto* mutant = static_cast<MutantObject*>(object);
      if (mutant->owner_ != self || mutant->recursion_ == 0) return false;
      if (--mutant->recursion_ == 0) {
        UnlinkOwnedMutant(self, mutant);
        mutant->owner_ = nullptr;
        WakeWaiters(mutant);
        DropOwnershipRef(mutant);
      }
      return true;
    }
    case DispatcherObject::Kind::kTimer:
    case DispatcherObject::Kind::kThread:
      break;
  }
  return false;
}

// Unlinks the thread's wait blocks; their references go to `released` for
// release after the lock.
void Dispatcher::UnlinkWaitBlocks(ThreadObject* thread, DispatcherObject** released) {
  for (std::size_t i = 0; i < thread->block_count_; ++i) {
    WaitBlock& block = thread->blocks_[i];
    DispatcherObject* object = block.object;
    if (block.prev) {
      block.prev->next = block.next;
    } else {
      object->waiters_head_ = block.next;
    }
    if (block.next) {
      block.next->prev = block.prev;
    } else {
      object->waiters_tail_ = block.prev;
    }
    released[i] = object;
    block = WaitBlock{};
  }
  thread->block_count_ = 0;
  thread->waiting_ = false;
}

std::pair<WaitResult, std::size_t> Dispatcher::Wait(ThreadObject* self,
                                                    DispatcherObject* const* objects,
                                                    std::size_t count, bool wait_all,
                                                    bool alertable, std::uint32_t timeout_ms,
                                                    DispatcherObject* signal_first) {
  constexpr std::pair<WaitResult, std::size_t> kFailed{WaitResult::kFailed, 0};
  if (count > kMaximumWaitObjects) return kFailed;
  for (std::size_t i = 0; i < count; ++i) {
    if (!objects[i]) return kFailed;
    // Taking one object twice "at once" is meaningless; the console refuses it.
    for (std::size_t j = 0; wait_all && j < i; ++j) {
      if (objects[j] == objects[i]) return kFailed;
    }
  }
  // The deadline is read before the lock, so time spent waiting for it counts.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout_ms != kNoTimeLimit) {
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  }

  {
    DispatcherLock lock;
    if (signal_first && !SignalForWait(signal_first, self)) return kFailed;
    if (alertable && !self->user_callbacks_.empty()) {
      lock.Unlock();
      DeliverUserCallbacks(self);
      return {WaitResult::kUserCallback, 0};
    }
    if (wait_all) {
      bool all = count > 0;
      for (std::size_t i = 0; i < count && all; ++i) all = objects[i]->IsSignaledFor(self);
      if (all) {
        std::optional<std::size_t> abandoned;
        for (std::size_t i = 0; i < count; ++i) {
          if (objects[i]->Acquire(self) && !abandoned) abandoned = i;
        }
        if (abandoned) return {WaitResult::kAbandoned, *abandoned};
        return {WaitResult::kSuccess, 0};
      }
    } else {
      for (std::size_t i = 0; i < count; ++i) {
        if (objects[i]->IsSignaledFor(self)) {
          bool abandoned = objects[i]->Acquire(self);
          return {abandoned ? WaitResult::kAbandoned : WaitResult::kSuccess, i};
        }
      }
    }
    if (timeout_ms == 0) return {WaitResult::kTimeout, 0};

    for (std::size_t i = 0; i < count; ++i) {
      DispatcherObject* object = objects[i];
      object->AddRef();
      WaitBlock& block = self->blocks_[i];
      block.object = object;
      block.thread = self;
      block.index = static_cast<std::uint32_t>(i);
      block.next = nullptr;
      block.prev = object->waiters_tail_;
      if (object->waiters_tail_) {
        object->waiters_tail_->next = &block;
      } else {
        object->waiters_head_ = &block;
      }
      object->waiters_tail_ = &block;
    }
    self->block_count_ = count;
    self->wait_all_ = wait_all;
    self->alertable_ = alertable;
    self->wait_done_ = false;
    self->wait_result_ = WaitResult::kTimeout;
    self->wait_index_ = 0;
    self->waiting_ = true;
    self->wake_word_.store(0, std::memory_order_relaxed);
  }

  // Interruptions (a suspension parks the thread inside the sleep) only
  // re-check the word.
  while (self->wake_word_.load(std::memory_order_acquire) == 0) {
    if (!FutexWait(&self->wake_word_, 0, deadline ? &*deadline : nullptr)) break;
    CheckRequests();
  }

  std::pair<WaitResult, std::size_t> result{WaitResult::kTimeout, 0};
  ReleasedRefs released;
  {
    DispatcherLock lock;
    // A wait satisfied while its time ran out keeps what it took.
    if (self->wait_done_) result = {self->wait_result_, self->wait_index_};
    UnlinkWaitBlocks(self, released.objects.data());
    self->wait_done_ = false;
  }
  if (result.first == WaitResult::kUserCallback) DeliverUserCallbacks(self);
  return result;
}

bool Dispatcher::QueueUserCallback(ThreadObject* target, std::function<void()> callback) {
  DispatcherLock lock;
  if (target->ended_) {
    lock.Unlock();
    return false;  // the callback is destroyed outside the lock
  }
  target->user_callbacks_.push_back(std::move(callback));
  if (target->waiting_ && target->alertable_ && !target->wait_done_) {
    CompleteWait(target, WaitResult::kUserCallback, 0);
  }
  return true;
}

bool Dispatcher::DeliverUserCallbacks(ThreadObject* self) {
  bool ran = false;
  for (;;) {
    std::function<void()> callback;
    {
      DispatcherLock lock;
      if (self->user_callbacks_.empty()) break;
      callback = std::move(self->user_callbacks_.front());
      self->user_callbacks_.pop_front();
    }
    if (callback) callback();
    ran = true;
  }
  return ran;
}

void Dispatcher::Interrupt(ThreadObject* thread) { FutexWakeAll(&thread->wake_word_); }

std::size_t Dispatcher::CountWaiters(DispatcherObject* object) {
  DispatcherLock lock;
  std::size_t count = 0;
  for (WaitBlock* block = object->waiters_head_; block; block = block->next) {
    if (!block->thread->wait_done_) ++count;
  }
  return count;
}

void Dispatcher::EndThread(ThreadObject* self) {
  ReleasedRefs released;
  std::deque<std::function<void()>> dropped;
  {
    DispatcherLock lock;
    if (self->ended_) return;
    // A thread ended in the middle of a wait leaves its blocks behind.
    if (self->waiting_) UnlinkWaitBlocks(self, released.objects.data());
    while (MutantObject* mutant = self->owned_mutants_) {
      UnlinkOwnedMutant(self, mutant);
      mutant->owner_ = nullptr;
      mutant->recursion_ = 0;
      mutant->abandoned_ = true;
      WakeWaiters(mutant);
      DropOwnershipRef(mutant);
    }
    dropped.swap(self->user_callbacks_);
    self->ended_ = true;
    WakeWaiters(self);
  }
}

}  // namespace qel::thread::internal
