// Waitable host timers: signal states, due-time clocks and completion
// callbacks on the arming thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "core/timer_due_time.h"
#include "qel/core/thread.h"
#include "qel/core/wait_handle.h"
#include "qel_test/host.h"
#include "qel_test/poll.h"

namespace {

using namespace std::chrono_literals;
using qel::thread::SleepResult;
using qel::thread::Thread;
using qel::thread::Timer;
using qel::thread::WaitResult;
using HostClock = Timer::HostSystemClock;

// 100 ns units.
constexpr Timer::RelativeTime Units(std::int64_t count) { return Timer::RelativeTime(count); }

// With the default limit of 0 ms this polls without blocking. The wait is not alertable, so it
// runs no timer callbacks, but a successful wait does take the signal of a synchronization timer.
bool IsSignaled(qel::thread::WaitHandle* handle, std::chrono::milliseconds limit = 0ms) {
  return qel::thread::Wait(handle, false, limit) == WaitResult::kSuccess;
}

// Runs `body` on a fresh runtime thread and waits for it to end.
void OnThread(std::function<void()> body) {
  // A fresh thread has no callbacks queued by an earlier test, so what an alertable sleep in
  // `body` delivers comes from the timers that `body` arms.
  auto thread = Thread::Create({}, std::move(body));
  ASSERT_TRUE(thread);
  ASSERT_EQ(qel::thread::Wait(thread.get(), false, 10s), WaitResult::kSuccess);
}

TEST(HostTimers, EveryArmingFormSignals) {
  using Arm = std::function<bool(Timer*)>;
  // All six rows aim at 10 ms from now: 100'000 units * 100 ns = 10 ms for the relative forms,
  // now() + 10 ms for the absolute ones. One loop body can therefore check them all.
  struct Case {
    const char* name;
    Arm arm;
  } cases[] = {
      {"once after", [](Timer* t) { return t->SetOnceAfter(Units(100'000), nullptr); }},
      {"once at steady",
       [](Timer* t) { return t->SetOnceAt(std::chrono::steady_clock::now() + 10ms, nullptr); }},
      {"once at system", [](Timer* t) { return t->SetOnceAt(HostClock::now() + 10ms, nullptr); }},
      {"repeating after",
       [](Timer* t) { return t->SetRepeatingAfter(Units(100'000), 10ms, nullptr); }},
      {"repeating at steady",
       [](Timer* t) {
         return t->SetRepeatingAt(std::chrono::steady_clock::now() + 10ms, 10ms, nullptr);
       }},
      {"repeating at system",
       [](Timer* t) { return t->SetRepeatingAt(HostClock::now() + 10ms, 10ms, nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto timer = Timer::CreateManualResetTimer();
    ASSERT_TRUE(timer);
    EXPECT_FALSE(IsSignaled(timer.get()));
    // Read before arming, so the measured time covers the whole delay. The check below accepts 9
    // ms, which leaves 1 ms for clock granularity and rounding.
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.arm(timer.get()));
    EXPECT_TRUE(IsSignaled(timer.get(), 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 9ms);
    EXPECT_TRUE(IsSignaled(timer.get()));  // manual reset stays signalled
  }
}

TEST(HostTimers, SynchronizationTimerRepeatsAndResetsOnEachWait) {
  auto timer = Timer::CreateSynchronizationTimer();
  // The period is long enough that the next expiry cannot arrive between a
  // wait and the check right after it, even on a loaded machine.
  ASSERT_TRUE(timer->SetRepeatingAfter(Units(0), 1s, nullptr));
  // The first expiry is due at once and the next two follow a second apart, so the loop takes
  // about two seconds.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(IsSignaled(timer.get(), 10s)) << i;
    EXPECT_FALSE(IsSignaled(timer.get()));  // taken by the wait
  }
  EXPECT_TRUE(timer->Cancel());
}

TEST(HostTimers, PastDueTimeSignalsAtOnce) {
  auto timer = Timer::CreateManualResetTimer();
  auto start = std::chrono::steady_clock::now();
  // An absolute time one hour in the past. The 5 s bound below fails if the distance is taken as a
  // delay, and leaves room for a slow machine.
  ASSERT_TRUE(timer->SetOnceAt(HostClock::now() - 1h, nullptr));
  EXPECT_TRUE(IsSignaled(timer.get(), 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(HostTimers, CancelKeepsTheSignalStateAndStopsTheSchedule) {
  auto fired = Timer::CreateManualResetTimer();
  ASSERT_TRUE(fired->SetOnceAfter(Units(0), nullptr));
  ASSERT_TRUE(IsSignaled(fired.get(), 10s));
  // Cancelling after the expiry still returns true, and the manual-reset timer stays signalled.
  EXPECT_TRUE(fired->Cancel());
  EXPECT_TRUE(IsSignaled(fired.get()));

  auto pending = Timer::CreateManualResetTimer();
  ASSERT_TRUE(pending->SetOnceAfter(Units(300'000), nullptr));  // 30 ms
  EXPECT_TRUE(pending->Cancel());
  // Waits well past the original 30 ms due time; a schedule that survived Cancel would signal
  // within this window.
  EXPECT_FALSE(IsSignaled(pending.get(), 100ms));
}

TEST(HostTimers, NegativePeriodIsRefused) {
  auto timer = Timer::CreateManualResetTimer();
  EXPECT_FALSE(timer->SetRepeatingAfter(Units(0), -1ms, nullptr));
  // A due time of 0 would have signalled at once, so a quiet timer shows that the refused call
  // armed nothing.
  EXPECT_FALSE(IsSignaled(timer.get(), 30ms));
}

TEST(HostTimers, CallbackRunsOnTheArmingThreadAtItsNextAlertableWait) {
  std::atomic<std::uint32_t> armed_on{0}, ran_on{0};
  std::atomic<int> runs{0};
  // Each variable starts at the opposite of the value expected below, so a body that never reaches
  // the assignments fails the test.
  SleepResult first = SleepResult::kSuccess, second = SleepResult::kAlerted;
  OnThread([&] {
    auto timer = Timer::CreateSynchronizationTimer();
    armed_on = qel::thread::current_thread_system_id();
    timer->SetOnceAfter(Units(50'000), [&] {
      ran_on = qel::thread::current_thread_system_id();
      ++runs;
    });
    // Not alertable: the due time passes, the callback waits.
    EXPECT_TRUE(IsSignaled(timer.get(), 10s));
    qel::thread::Sleep(20ms);
    EXPECT_EQ(runs.load(), 0);
    // Sleeps up to 10 s but returns as soon as the queued callback has run, which is what kAlerted
    // reports. The 20 ms sleep after it finds nothing queued and runs its full time.
    first = qel::thread::AlertableSleep(std::chrono::seconds(10));
    second = qel::thread::AlertableSleep(20ms);
  });
  EXPECT_EQ(first, SleepResult::kAlerted);
  EXPECT_EQ(second, SleepResult::kSuccess);  // it ran once
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(ran_on.load(), armed_on.load());
}

TEST(HostTimers, RepeatingCallbackRunsEveryPeriodWhileTheThreadWaits) {
  if (qel::test::RunningUnderWine()) {
    GTEST_SKIP() << "wine queues a repeating timer's completion routine only once";
  }
  std::atomic<int> runs{0};
  // No run count can equal -1, so the comparison at the end fails if the body stops before storing
  // the real count.
  int after_cancel = -1;
  SleepResult last = SleepResult::kAlerted;
  OnThread([&] {
    auto timer = Timer::CreateManualResetTimer();
    timer->SetRepeatingAfter(Units(0), 5ms, [&] { ++runs; });
    for (int i = 0; i < 4; ++i) {
      // One sleep may run two: a run queued while callbacks run joins them.
      EXPECT_EQ(qel::thread::AlertableSleep(std::chrono::seconds(10)), SleepResult::kAlerted);
      // Only a lower bound holds, because one sleep may deliver several runs; after the first pass
      // at least 1 has run, after the fourth at least 4.
      EXPECT_GE(runs.load(), i + 1);
    }
    timer->Cancel();
    // Callbacks run on this thread and only inside an alertable wait, so the count cannot move
    // between Cancel and this read.
    after_cancel = runs.load();
    // 30 ms spans six periods of 5 ms. kSuccess means the sleep ran out with no callback
    // delivered.
    last = qel::thread::AlertableSleep(30ms);
  });
  EXPECT_GE(runs.load(), 4);
  EXPECT_EQ(runs.load(), after_cancel);
  EXPECT_EQ(last, SleepResult::kSuccess);
}

TEST(HostTimers, RearmingWithoutCallbackDropsTheOldOne) {
  std::atomic<int> runs{0};
  SleepResult after = SleepResult::kAlerted;
  OnThread([&] {
    auto timer = Timer::CreateManualResetTimer();
    timer->SetOnceAfter(Units(10'000), [&] { ++runs; });
    // Arms the same timer again with the same 1 ms delay but no callback. The timer still signals,
    // while the first callback must not run in the alertable sleep below.
    timer->SetOnceAfter(Units(10'000), nullptr);
    EXPECT_TRUE(IsSignaled(timer.get(), 10s));
    after = qel::thread::AlertableSleep(30ms);
  });
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(after, SleepResult::kSuccess);
}

TEST(HostTimers, CancelDropsAQueuedCallback) {
  std::atomic<int> runs{0};
  OnThread([&] {
    auto timer = Timer::CreateManualResetTimer();
    timer->SetOnceAfter(Units(0), [&] { ++runs; });
    EXPECT_TRUE(IsSignaled(timer.get(), 10s));  // due: the callback is queued
    timer->Cancel();
    // The alertable sleep is the moment a queued callback would run. Without it the count would
    // stay 0 even if Cancel had left the callback in the queue.
    qel::thread::AlertableSleep(20ms);
  });
  EXPECT_EQ(runs.load(), 0);
}

TEST(HostTimers, DestroyedArmedTimerNeverCallsBack) {
  std::atomic<int> runs{0};
  OnThread([&] {
    {
      // The inner scope destroys the timer while it is still armed with a 1 ms period; the lambda
      // must not be called after that.
      auto timer = Timer::CreateManualResetTimer();
      timer->SetRepeatingAfter(Units(10'000), 1ms, [&] { ++runs; });
    }
    qel::thread::AlertableSleep(30ms);
    // A second, zero-length alertable sleep picks up anything still queued when the first one
    // returned.
    qel::thread::AlertableSleep(0ms);
  });
  EXPECT_EQ(runs.load(), 0);
}

TEST(HostTimers, SteadyDueTimesRoundDownTo100Nanoseconds) {
  // Both clock readings are fixed here and passed in, so the result depends on the offset alone
  // and not on when the test runs.
  const auto steady_now = std::chrono::steady_clock::now();
  const auto system_now = HostClock::from_file_time(133'000'000'000'000'000ull);
  struct Case {
    std::chrono::nanoseconds offset;
    std::int64_t units;
  } cases[] = {{150ns, 1}, {-150ns, -2}, {0ns, 0}, {100ns, 1}, {-100ns, -1}, {1ms, 10'000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset.count());
    auto due = qel::thread::internal::SteadyDueToHostSystemTime(steady_now + c.offset, steady_now,
                                                                system_now);
    EXPECT_EQ((due - system_now).count(), c.units);
  }
}

}  // namespace
