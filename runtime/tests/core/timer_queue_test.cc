// The timer queue: ordering, catching up, disarming and the bounded ring.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "qel/core/thread.h"
#include "qel/core/timer_queue.h"
#include "qel_test/poll.h"

namespace {

using namespace std::chrono_literals;
using qel::test::PollUntil;
using qel::thread::TimerQueueWaitItem;
using Clock = std::chrono::steady_clock;

// Queues `callback` once on the global queue, due at `due`.
std::weak_ptr<TimerQueueWaitItem> Once(Clock::time_point due, std::function<void()> callback) {
  return qel::thread::QueueTimerOnce([callback = std::move(callback)](void*) { callback(); },
                                     nullptr, due);
}

// Returns once the worker has taken everything queued before the call.
void Drain() {
  qel::thread::Fence fence;
  Once(Clock::now(), [&] { fence.Signal(); });
  fence.Wait();
}

// Holds the worker inside a callback until released; signal `release`
// before it goes, and it waits until the callback has let go of it.
struct Blocker {
  qel::thread::Fence entered, release, left;
  Blocker() {
    Once(Clock::now(), [this] {
      entered.Signal();
      release.Wait();
      left.Signal();
    });
    entered.Wait();
  }
  ~Blocker() { left.Wait(); }
};

TEST(TimerQueue, PastDueItemRunsInTheNextPass) {
  qel::thread::Fence ran;
  void* seen = nullptr;
  int data = 0;
  qel::thread::QueueTimerOnce(
      [&](void* user_data) {
        seen = user_data;
        ran.Signal();
      },
      &data, Clock::now() - 1h);
  ran.Wait();
  EXPECT_EQ(seen, &data);
}

TEST(TimerQueue, RunsInDueTimeOrder) {
  std::mutex mutex;
  std::vector<int> order;
  qel::thread::Fence done;
  auto now = Clock::now();
  int delays[] = {60, 20, 40};
  {
    Blocker blocker;
    for (int i = 0; i < 3; ++i) {
      Once(now + std::chrono::milliseconds(delays[i]), [&, i] {
        std::unique_lock<std::mutex> lock(mutex);
        order.push_back(i);
        bool last = order.size() == 3;
        lock.unlock();  // the test's locals go once it is signalled
        if (last) done.Signal();
      });
    }
    blocker.release.Signal();
  }
  done.Wait();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 0}));
}

TEST(TimerQueue, EqualDueTimesKeepArrivalOrder) {
  struct Case {
    const char* name;
    bool one_batch;
    std::vector<int> expected;
  } cases[] = {
      {"each in its own pass", false, {0, 1, 2}},
      {"one batch runs newest first", true, {2, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::vector<int> order;
    qel::thread::Fence done;
    const auto due = Clock::now() + 100ms;
    auto queue = [&](int i) {
      Once(due, [&, i] {
        std::unique_lock<std::mutex> lock(mutex);
        order.push_back(i);
        bool last = order.size() == 3;
        lock.unlock();  // the test's locals go once it is signalled
        if (last) done.Signal();
      });
    };
    if (c.one_batch) {
      Blocker blocker;  // the worker takes all three after it is released
      for (int i = 0; i < 3; ++i) queue(i);
      blocker.release.Signal();
    } else {
      for (int i = 0; i < 3; ++i) {
        queue(i);
        Drain();
      }
    }
    done.Wait();
    EXPECT_EQ(order, c.expected);
  }
}

TEST(TimerQueue, LateRecurringItemCatchesUpThenKeepsItsGrid) {
  // A 10 ms period scaled by kScale so scheduling delays on a loaded machine
  // stay well below the margins; the second run takes 3.5 periods.
  constexpr int kScale = 5;
  constexpr int kRuns = 8;
  std::vector<Clock::time_point> starts;
  starts.reserve(kRuns);
  std::vector<Clock::time_point> ends;
  ends.reserve(kRuns);
  std::mutex mutex;
  qel::thread::Fence done;
  const auto first_due = Clock::now() + kScale * 20ms;
  auto item = qel::thread::QueueTimerRecurring(
      [&](void*) {
        std::lock_guard<std::mutex> lock(mutex);
        if (starts.size() == kRuns) return;
        starts.push_back(Clock::now());
        if (starts.size() == 2) std::this_thread::sleep_for(kScale * 35ms);
        ends.push_back(Clock::now());
        if (starts.size() == kRuns) done.Signal();
      },
      nullptr, first_due, kScale * 10ms);
  done.Wait();
  item.lock()->Disarm();

  std::lock_guard<std::mutex> lock(mutex);
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(i);
    // Never early: run i is due at first_due + i * 10 ms.
    EXPECT_GE(starts[i], first_due + i * kScale * 10ms);
  }
  // Runs 3 to 5 (due at 20, 30 and 40 ms) follow the long one back to back.
  for (int i = 2; i <= 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_LT(starts[i] - ends[1], kScale * 8ms);
  }
  // Then the grid holds: no run was skipped or shifted to "now".
  EXPECT_GE(starts[5], first_due + kScale * 50ms);
  EXPECT_GE(starts[6], first_due + kScale * 60ms);
}

TEST(TimerQueue, DisarmInsideItsOwnCallbackReturnsAtOnce) {
  std::atomic<int> runs{0};
  std::weak_ptr<TimerQueueWaitItem> item;
  std::atomic<bool> queued{false};
  qel::thread::Fence disarmed;
  item = qel::thread::QueueTimerRecurring(
      [&](void*) {
        if (!queued) return;
        if (++runs == 2) {
          item.lock()->Disarm();
          disarmed.Signal();
        }
      },
      nullptr, Clock::now(), 2ms);
  queued = true;
  disarmed.Wait();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(runs.load(), 2);
  ASSERT_TRUE(PollUntil([&] {
    auto shared = item.lock();
    return !shared || shared->state() == TimerQueueWaitItem::kDisarmed;
  }));
}

TEST(TimerQueue, DisarmFromAnotherThreadWaitsForTheRunningCallback) {
  std::atomic<bool> returned{false};
  qel::thread::Fence entered;
  auto item = Once(Clock::now(), [&] {
    entered.Signal();
    std::this_thread::sleep_for(50ms);
    returned = true;
  });
  entered.Wait();
  item.lock()->Disarm();
  EXPECT_TRUE(returned.load());
}

TEST(TimerQueue, DisarmedItemNeverRuns) {
  std::atomic<bool> ran{false};
  auto item = Once(Clock::now() + 30ms, [&] { ran = true; });
  item.lock()->Disarm();
  std::this_thread::sleep_for(60ms);
  Drain();
  EXPECT_FALSE(ran.load());
  EXPECT_TRUE(item.expired());  // the worker dropped it
}

TEST(TimerQueue, DisarmOfAFinishedItemReturnsAtOnce) {
  auto item = std::make_shared<TimerQueueWaitItem>([](void*) {}, nullptr, &qel::thread::timer_queue_,
                                                   Clock::now(), Clock::duration::zero());
  qel::thread::timer_queue_.QueueTimer(item);
  ASSERT_TRUE(PollUntil([&] { return item->state() == TimerQueueWaitItem::kDisarmed; }));
  item->Disarm();
  EXPECT_EQ(item->state(), TimerQueueWaitItem::kDisarmed);
}

TEST(TimerQueue, ManyItemsFromManyThreadsEachRunOnce) {
  constexpr int kThreads = 6;
  constexpr int kPerThread = 100;  // 600 in all, more than the ring holds
  std::vector<std::atomic<int>> runs(kThreads * kPerThread);
  std::atomic<int> returned{0};
  std::vector<std::unique_ptr<qel::thread::Thread>> producers;
  {
    Blocker blocker;  // nothing leaves the ring meanwhile
    for (int t = 0; t < kThreads; ++t) {
      producers.push_back(qel::thread::Thread::Create({}, [&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          std::atomic<int>* slot = &runs[t * kPerThread + i];
          Once(Clock::now(), [slot] { ++*slot; });
          ++returned;
        }
      }));
    }
    // Exactly the ring's 512 slots fill; the other producers wait.
    ASSERT_TRUE(PollUntil([&] { return returned >= 512; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(returned.load(), 512);
    blocker.release.Signal();
  }
  for (auto& producer : producers) {
    ASSERT_EQ(qel::thread::Wait(producer.get(), false, 10s), qel::thread::WaitResult::kSuccess);
  }
  Drain();
  for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << i;
}

TEST(TimerQueue, DestroyedQueueDropsPendingItems) {
  std::atomic<bool> ran{false};
  auto queue = std::make_unique<qel::thread::TimerQueue>();
  auto item = std::make_shared<TimerQueueWaitItem>([&](void*) { ran = true; }, nullptr, queue.get(),
                                                   Clock::now() + 50ms, Clock::duration::zero());
  std::weak_ptr<TimerQueueWaitItem> watch = queue->QueueTimer(std::move(item));
  queue.reset();
  std::this_thread::sleep_for(80ms);
  EXPECT_FALSE(ran.load());
  EXPECT_TRUE(watch.expired());
}

TEST(HighResolutionTimer, RunsAtOnceThenEveryPeriodUntilDestroyed) {
  std::atomic<int> runs{0};
  auto start = Clock::now();
  auto timer = qel::thread::HighResolutionTimer::CreateRepeating(1ms, [&] { ++runs; });
  ASSERT_TRUE(PollUntil([&] { return runs >= 1; }));
  ASSERT_TRUE(PollUntil([&] { return runs >= 20; }));
  EXPECT_GE(Clock::now() - start, 19ms);  // never faster than its period
  timer.reset();
  int after = runs.load();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(runs.load(), after);
}

TEST(TimerQueuePause, HoldsBackCallbacksUntilTheLastPauseEnds) {
  // `plain` is written by the callback without any lock: reading it while
  // paused is race-free only if the pause orders the reads after the last run.
  int plain = 0;
  std::atomic<int> runs{0};
  auto item = qel::thread::QueueTimerRecurring(
      [&](void*) {
        ++plain;
        runs.fetch_add(1);
      },
      nullptr, Clock::now(), 1ms);
  ASSERT_TRUE(PollUntil([&] { return runs.load() >= 2; }));
  struct Case {
    const char* name;
    int pauses;
  } cases[] = {{"one pause", 1}, {"nested pauses", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int held = 0;
    {
      std::vector<std::unique_ptr<qel::thread::TimerQueuePause>> pauses;
      for (int i = 0; i < c.pauses; ++i) {
        pauses.push_back(std::make_unique<qel::thread::TimerQueuePause>());
      }
      held = plain;
      // Each pause but the last one released: the item still waits.
      while (pauses.size() > 1) {
        std::this_thread::sleep_for(15ms);
        EXPECT_EQ(plain, held);
        pauses.pop_back();
      }
      std::this_thread::sleep_for(15ms);
      EXPECT_EQ(plain, held);
      EXPECT_EQ(runs.load(), held);
    }
    ASSERT_TRUE(PollUntil([&] { return runs.load() > held + 1; }));
  }
  item.lock()->Disarm();
}

TEST(TimerQueuePause, ItemsDueMeanwhileRunAfterwardAndMayBeDisarmed) {
  std::atomic<int> ran{0};
  std::atomic<int> disarmed_ran{0};
  std::weak_ptr<TimerQueueWaitItem> disarmed;
  {
    qel::thread::TimerQueuePause pause;
    Once(Clock::now(), [&] { ran.fetch_add(1); });
    disarmed = Once(Clock::now(), [&] { disarmed_ran.fetch_add(1); });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ran.load(), 0);
    // A paused item is still armed: disarming it does not wait for the pause.
    disarmed.lock()->Disarm();
  }
  ASSERT_TRUE(PollUntil([&] { return ran.load() == 1; }));
  Drain();
  EXPECT_EQ(disarmed_ran.load(), 0);
}

TEST(TimerQueuePause, APauseFromInsideACallbackReturnsAtOnce) {
  qel::thread::Fence paused;
  std::atomic<int> later{0};
  Once(Clock::now(), [&] {
    qel::thread::timer_queue_.Pause();
    paused.Signal();
  });
  paused.Wait();
  Once(Clock::now(), [&] { later.fetch_add(1); });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(later.load(), 0);
  qel::thread::timer_queue_.Resume();
  ASSERT_TRUE(PollUntil([&] { return later.load() == 1; }));
}

}  // namespace
