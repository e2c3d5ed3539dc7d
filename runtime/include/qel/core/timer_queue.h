#pragma once

// The process-wide timer queue and the high-resolution repeating timer.
//
// qel::thread::timer_queue_ is one worker thread ("qel::thread::TimerQueue")
// that keeps wait items sorted by due time and runs each item's callback when
// it is due, once or repeatedly, for work that must happen at fixed intervals
// independently of any guest thread (the kernel's 1 ms timestamp timer).
// Callbacks run one at a time on the worker, in due-time order; a slow
// callback delays every other item. A recurring item that fell behind runs
// once per pass, back to back, until it has caught up: no run is skipped.
// Items with equal due times run in the order they reached the worker; items
// that reached it in one batch run newest first.
//
// Threads: any thread may queue items. Items pass to the worker through a
// bounded 512-slot ring; a producer blocks only while the ring is full.
// Disarm from any other thread returns once the callback is not running and
// will not run again; from inside the item's own callback it returns at once.
//
// Pausing: while a TimerQueuePause lives no callback runs; due items wait
// and run after the last pause ends, catching up as a late item does. A
// pause lets a caller copy or replace what the callbacks write (guest memory
// the kernel's timestamp timer updates) without racing them.
//
// Lifetime: timer_queue_ runs from library load to process exit; pending
// callbacks do not run at exit. The queue holds strong references to its
// items, callers get weak ones.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <forward_list>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "qel/core/move_only_function.h"

namespace qel::thread {

class TimerQueue;

class TimerQueueWaitItem {
 public:
  using Callback = MoveOnlyFunction<void(void*)>;
  using Clock = std::chrono::steady_clock;

  enum State : std::uint8_t {
    kIdle = 0,                  // armed
    kInCallback = 1,            // its callback runs
    kInCallbackSelfDisarm = 2,  // disarmed by its own running callback
    kDisarmed = 3,              // finished or disarmed; final
  };

  // `callback` must not be empty, except for an item disarmed before it is
  // queued. `interval` 0 makes a one-shot item.
  TimerQueueWaitItem(Callback callback, void* user_data, TimerQueue* parent_queue,
                     Clock::time_point due, Clock::duration interval)
      : callback_(std::move(callback)),
        user_data_(user_data),
        parent_queue_(parent_queue),
        due_(due),
        interval_(interval) {}

  void Disarm();

  State state() const { return static_cast<State>(state_.load(std::memory_order_acquire)); }

 private:
  friend class TimerQueue;

  Callback callback_;
  void* user_data_;
  TimerQueue* parent_queue_;
  // Written by the producer before the item is published, then by the worker.
  Clock::time_point due_;
  const Clock::duration interval_;
  // A State; a whole word, the host's word waits wait on it.
  std::atomic<std::uint32_t> state_{kIdle};
};

class TimerQueue {
 public:
  // Starts the worker thread.
  TimerQueue();
  // Stops the worker after the pass it is in; pending callbacks do not run.
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Queues an item of this queue. A due time in the past is raised to now
  // minus the interval.
  std::weak_ptr<TimerQueueWaitItem> QueueTimer(std::shared_ptr<TimerQueueWaitItem> wait_item);

  bool IsWorkerThread() const { return std::this_thread::get_id() == worker_.get_id(); }

  // Pause returns once no callback runs (at once inside a callback of this
  // queue, which finishes first); from then on none starts until every
  // Pause has had its Resume. The caller must hold no lock a callback takes
  // (the global critical region), or Pause waits for it for ever.
  void Pause();
  void Resume();

 private:
  static constexpr std::int64_t kRingSize = 512;
  struct Slot {
    std::shared_ptr<TimerQueueWaitItem> item;
    // The sequence the slot holds; sequence - 512 marks a slot free for it.
    std::atomic<std::int64_t> sequence{0};
  };
  using ItemList = std::forward_list<std::shared_ptr<TimerQueueWaitItem>>;

  void TimerThreadMain(std::stop_token stop);
  void TimerThreadMainLoop(std::stop_token stop);
  static bool EarlierDue(const std::shared_ptr<TimerQueueWaitItem>& a,
                         const std::shared_ptr<TimerQueueWaitItem>& b);
  static void MergeByDueTime(ItemList& into, ItemList& batch);

  std::array<Slot, kRingSize> ring_;
  std::atomic<std::int64_t> claimed_{0};    // next sequence a producer claims
  std::atomic<std::int64_t> consumed_{-1};  // last sequence the worker took
  // Blocking only: the worker waits for arrivals, producers for free slots.
  std::mutex mutex_;
  std::condition_variable cond_;
  std::int32_t pause_count_ = 0;   // guarded by mutex_
  bool callback_running_ = false;  // guarded by mutex_
  ItemList pending_;  // by due time; worker thread only
  std::jthread worker_;  // started once the ring is set up
};

// The process-wide queue.
extern TimerQueue timer_queue_;

std::weak_ptr<TimerQueueWaitItem> QueueTimerOnce(TimerQueueWaitItem::Callback callback,
                                                 void* user_data,
                                                 TimerQueueWaitItem::Clock::time_point due);
std::weak_ptr<TimerQueueWaitItem> QueueTimerRecurring(TimerQueueWaitItem::Callback callback,
                                                      void* user_data,
                                                      TimerQueueWaitItem::Clock::time_point due,
                                                      TimerQueueWaitItem::Clock::duration interval);

// Holds back the callbacks of a queue (the process-wide one by default)
// while it lives.
class TimerQueuePause {
 public:
  explicit TimerQueuePause(TimerQueue& queue = timer_queue_) : queue_(queue) { queue_.Pause(); }
  ~TimerQueuePause() { queue_.Resume(); }
  TimerQueuePause(const TimerQueuePause&) = delete;
  TimerQueuePause& operator=(const TimerQueuePause&) = delete;

 private:
  TimerQueue& queue_;
};

// A callback that runs at once and then every period on the timer queue's
// worker, until the timer is destroyed.
class HighResolutionTimer {
 public:
  static std::unique_ptr<HighResolutionTimer> CreateRepeating(std::chrono::milliseconds period,
                                                              std::function<void()> callback);
  // Disarms: after it returns the callback does not run again.
  ~HighResolutionTimer();
  HighResolutionTimer(const HighResolutionTimer&) = delete;
  HighResolutionTimer& operator=(const HighResolutionTimer&) = delete;

 private:
  HighResolutionTimer() = default;
  std::weak_ptr<TimerQueueWaitItem> wait_item_;
};

}  // namespace qel::thread
