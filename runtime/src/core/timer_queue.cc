// The timer queue: a bounded ring from the producers to one worker thread,
// which keeps the pending items in a list sorted by due time.

#include "qel/core/timer_queue.h"

#include <limits>

#include "core/futex.h"
#include "qel/core/thread.h"

namespace qel::thread {

namespace {
using Clock = TimerQueueWaitItem::Clock;
}  // namespace

// Constructed while the library loads, so the worker runs from then on.
TimerQueue timer_queue_;

void TimerQueueWaitItem::Disarm() {
  if (parent_queue_->IsWorkerThread()) {
    // Inside the item's own callback: mark it and return at once.
    std::uint32_t running = kInCallback;
    if (state_.compare_exchange_strong(running, kInCallbackSelfDisarm,
                                       std::memory_order_acq_rel)) {
      return;
    }
  }
  for (;;) {
    std::uint32_t state = kIdle;
    if (state_.compare_exchange_strong(state, kDisarmed, std::memory_order_acq_rel)) return;
    if (state == kDisarmed) return;
    // The callback runs on the worker: wait until it has returned.
    internal::FutexWait(&state_, state, nullptr);
  }
}

TimerQueue::TimerQueue() {
  for (std::int64_t i = 0; i < kRingSize; ++i) {
    ring_[i].sequence.store(i - kRingSize, std::memory_order_relaxed);
  }
  worker_ = std::jthread([this](std::stop_token stop) { TimerThreadMain(stop); });
}

TimerQueue::~TimerQueue() {
  worker_.request_stop();
  // A disarmed item wakes the worker, which takes it and drops it uncalled.
  auto wake = std::make_shared<TimerQueueWaitItem>(nullptr, nullptr, this, Clock::time_point::min(),
                                                   Clock::duration::zero());
  wake->state_.store(TimerQueueWaitItem::kDisarmed, std::memory_order_relaxed);
  QueueTimer(std::move(wake));
  worker_.join();
  pending_.clear();
}

std::weak_ptr<TimerQueueWaitItem> TimerQueue::QueueTimer(
    std::shared_ptr<TimerQueueWaitItem> wait_item) {
  std::weak_ptr<TimerQueueWaitItem> result = wait_item;
  // A one-shot item never lies in the past; a recurring one at most one
  // interval (it then runs twice in quick succession).
  const Clock::time_point earliest = Clock::now() - wait_item->interval_;
  if (wait_item->due_ < earliest) wait_item->due_ = earliest;

  const std::int64_t sequence = claimed_.fetch_add(1, std::memory_order_relaxed);
  Slot& slot = ring_[sequence % kRingSize];
  if (consumed_.load(std::memory_order_acquire) < sequence - kRingSize) {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [&] {
      return consumed_.load(std::memory_order_acquire) >= sequence - kRingSize;
    });
  }
  slot.item = std::move(wait_item);
  slot.sequence.store(sequence, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cond_.notify_all();
  }
  return result;
}

void TimerQueue::Pause() {
  std::unique_lock<std::mutex> lock(mutex_);
  ++pause_count_;
  // The worker's own callback is the one running: it cannot be waited for.
  if (!IsWorkerThread()) cond_.wait(lock, [&] { return !callback_running_; });
}

void TimerQueue::Resume() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (--pause_count_ == 0) cond_.notify_all();
}

bool TimerQueue::EarlierDue(const std::shared_ptr<TimerQueueWaitItem>& a,
                            const std::shared_ptr<TimerQueueWaitItem>& b) {
  return a->due_ < b->due_;
}

void TimerQueue::MergeByDueTime(ItemList& into, ItemList& batch) {
  // Both are stable: on equal due times the items already in `into` and the
  // batch's own order come first.
  batch.sort(EarlierDue);
  into.merge(batch, EarlierDue);
}

void TimerQueue::TimerThreadMain(std::stop_token stop) { TimerThreadMainLoop(stop); }

void TimerQueue::TimerThreadMainLoop(std::stop_token stop) {
  set_current_thread_name("qel::thread::TimerQueue");
  while (!stop.stop_requested()) {
    const std::int64_t next = consumed_.load(std::memory_order_relaxed) + 1;
    Slot& slot = ring_[next % kRingSize];
    auto published = [&] { return slot.sequence.load(std::memory_order_acquire) == next; };
    if (!published()) {
      std::unique_lock<std::mutex> lock(mutex_);
      if (pending_.empty()) {
        cond_.wait(lock, published);
      } else {
        cond_.wait_until(lock, pending_.front()->due_, published);
      }
    }

    if (published()) {
      ItemList batch;  // newest first
      std::int64_t sequence = next;
      for (;; ++sequence) {
        Slot& taken = ring_[sequence % kRingSize];
        if (taken.sequence.load(std::memory_order_acquire) != sequence) break;
        batch.push_front(std::move(taken.item));
      }
      consumed_.store(sequence - 1, std::memory_order_release);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        cond_.notify_all();
      }
      MergeByDueTime(pending_, batch);
    }

    ItemList requeue;
    while (!pending_.empty()) {
      if (pending_.front()->due_ > Clock::now()) break;
      std::shared_ptr<TimerQueueWaitItem> item = std::move(pending_.front());
      pending_.pop_front();
      {
        // A paused item stays armed, so that a pausing thread may disarm it.
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [&] { return pause_count_ == 0 || stop.stop_requested(); });
        if (stop.stop_requested()) return;  // the pending callbacks do not run
        callback_running_ = true;
      }
      std::uint32_t state = TimerQueueWaitItem::kIdle;
      const bool armed = item->state_.compare_exchange_strong(
          state, TimerQueueWaitItem::kInCallback, std::memory_order_acq_rel);
      if (armed) item->callback_(item->user_data_);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        callback_running_ = false;
        cond_.notify_all();
      }
      if (!armed) continue;  // disarmed while it waited
      state = TimerQueueWaitItem::kInCallback;
      if (item->interval_ != Clock::duration::zero() &&
          item->state_.compare_exchange_strong(state, TimerQueueWaitItem::kIdle,
                                               std::memory_order_acq_rel)) {
        // From the previous due time, not from now: a late item catches up.
        item->due_ += item->interval_;
        internal::FutexWakeAll(&item->state_);
        requeue.push_front(std::move(item));
      } else {
        item->state_.store(TimerQueueWaitItem::kDisarmed, std::memory_order_release);
        internal::FutexWakeAll(&item->state_);
      }
    }
    MergeByDueTime(pending_, requeue);
  }
}

std::weak_ptr<TimerQueueWaitItem> QueueTimerOnce(TimerQueueWaitItem::Callback callback,
                                                 void* user_data, Clock::time_point due) {
  return timer_queue_.QueueTimer(std::make_shared<TimerQueueWaitItem>(
      std::move(callback), user_data, &timer_queue_, due, Clock::duration::zero()));
}

std::weak_ptr<TimerQueueWaitItem> QueueTimerRecurring(TimerQueueWaitItem::Callback callback,
                                                      void* user_data, Clock::time_point due,
                                                      Clock::duration interval) {
  return timer_queue_.QueueTimer(std::make_shared<TimerQueueWaitItem>(
      std::move(callback), user_data, &timer_queue_, due, interval));
}

std::unique_ptr<HighResolutionTimer> HighResolutionTimer::CreateRepeating(
    std::chrono::milliseconds period, std::function<void()> callback) {
  std::unique_ptr<HighResolutionTimer> timer(new HighResolutionTimer());
  timer->wait_item_ = QueueTimerRecurring(
      [callback = std::move(callback)](void*) { callback(); }, nullptr, Clock::now(),
      std::chrono::duration_cast<Clock::duration>(period));
  return timer;
}

HighResolutionTimer::~HighResolutionTimer() {
  if (std::shared_ptr<TimerQueueWaitItem> item = wait_item_.lock()) item->Disarm();
}

}  // namespace qel::thread
