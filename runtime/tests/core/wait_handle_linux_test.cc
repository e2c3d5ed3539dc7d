// Host waitable objects on Linux: the cases that wait until a thread is
// blocked in the wait engine (its waiter counts) before they act.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/wait_dispatcher.h"
#include "qel/core/thread.h"
#include "qel/core/wait_handle.h"
#include "qel_test/log_capture.h"
#include "qel_test/poll.h"
#include "wait_handle_fixture.h"

namespace {

using namespace std::chrono_literals;
using qel::test::PollUntil;
using qel::thread::Event;
using qel::thread::Mutant;
using qel::thread::Semaphore;
using qel::thread::Thread;
using qel::thread::WaitHandle;
using qel::thread::WaitResult;

// Unwraps the handle to its dispatcher object and asks how many waits are queued on it. Tests poll
// this before they signal, because a started thread may not have reached its wait yet.
std::size_t Waiters(WaitHandle* handle) {
  return qel::thread::internal::Dispatcher::CountWaiters(
      qel::thread::internal::WaitHandleAccess::Object(handle));
}

using namespace wait_handle_test;

TEST(Events, TimeLimitIsItsLow32Bits) {
  // Each limit is cut to 32 bits, where all ones means no limit. 0x1FFFFFFFF and -1 both leave
  // 0xFFFFFFFF, so they wait until signalled; 0x100000000 leaves 0 and times out at once.
  struct Case {
    const char* name;
    std::chrono::milliseconds limit;
    bool unlimited;
  } cases[] = {
      {"largest duration", qel::thread::kInfiniteWait, true},
      {"0x1FFFFFFFF", std::chrono::milliseconds(0x1FFFFFFFFLL), true},
      {"minus one", std::chrono::milliseconds(-1), true},
      {"0x100000000 is zero", std::chrono::milliseconds(0x100000000LL), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = Event::CreateAutoResetEvent(false);
    // The value -1 marks a wait that has not returned yet.
    std::atomic<int> result{-1};
    auto waiter = Start([&] { result = static_cast<int>(qel::thread::Wait(event.get(), false, c.limit)); });
    if (c.unlimited) {
      ASSERT_TRUE(PollUntil([&] { return Waiters(event.get()) == 1; }));
      // The pause starts once the waiter is known to be blocked; otherwise a slow thread start
      // could use it up and a limit wrongly cut short would go unseen.
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(result.load(), -1);
      // An unlimited wait ends by this signal alone. The thread uses locals of this loop body by
      // reference, so it has to be joined before they go out of scope.
      event->Set();
      Join(waiter.get());
      EXPECT_EQ(result.load(), static_cast<int>(WaitResult::kSuccess));
    } else {
      Join(waiter.get());
      EXPECT_EQ(result.load(), static_cast<int>(WaitResult::kTimeout));
    }
  }
}

TEST(Events, AutoResetSetReleasesOneWaiter) {
  auto event = Event::CreateAutoResetEvent(false);
  std::atomic<int> released{0};
  std::vector<std::unique_ptr<Thread>> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.push_back(Start([&] {
      if (qel::thread::Wait(event.get(), false) == WaitResult::kSuccess) ++released;
    }));
  }
  // Both threads must be blocked first: a signal set with nobody waiting would stay in the event
  // for whichever thread came next.
  ASSERT_TRUE(PollUntil([&] { return Waiters(event.get()) == 2; }));
  event->Set();
  ASSERT_TRUE(PollUntil([&] { return released == 1; }));
  // Gives a wrongly released second waiter time to show up in the counter, since the poll above is
  // satisfied as soon as one has returned.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(released.load(), 1);
  EXPECT_EQ(Waiters(event.get()), 1u);
  EXPECT_FALSE(IsSignaled(event.get()));  // consumed by the waiter
  // The second signal frees the remaining thread; without it one of the joins would run into its
  // limit.
  event->Set();
  for (auto& waiter : waiters) Join(waiter.get());
  EXPECT_EQ(released.load(), 2);
}

TEST(Events, PulseReleasesOnlyThreadsWaitingAtThatMoment) {
  struct Case {
    const char* name;
    bool manual;
    int waiters;
    int released;
  } cases[] = {
      {"manual releases all", true, 3, 3},
      {"auto releases one", false, 3, 1},
      {"no waiter", true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = c.manual ? Event::CreateManualResetEvent(false) : Event::CreateAutoResetEvent(false);
    std::atomic<int> released{0};
    std::vector<std::unique_ptr<Thread>> threads;
    for (int i = 0; i < c.waiters; ++i) {
      threads.push_back(Start([&] {
        if (qel::thread::Wait(event.get(), false) == WaitResult::kSuccess) ++released;
      }));
    }
    // In the row without waiters this holds at once, so the pulse meets an event nobody is waiting
    // on.
    ASSERT_TRUE(PollUntil([&] { return Waiters(event.get()) == std::size_t(c.waiters); }));
    event->Pulse();
    ASSERT_TRUE(PollUntil([&] { return released == c.released; }));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(released.load(), c.released);
    // A later waiter does not see the pulse.
    EXPECT_FALSE(IsSignaled(event.get()));
    // In the auto-reset row the pulse freed one of three threads and two are still blocked. One
    // signal here and one before each join cover both, whatever order they were released in; a
    // blocked thread may be the first one joined. Setting an event that is already set does no
    // harm, so the surplus signals are fine.
    event->Set();
    for (auto& thread : threads) {
      event->Set();
      Join(thread.get());
    }
  }
}

TEST(Semaphores, ReleaseWakesThatManyWaiters) {
  auto semaphore = Semaphore::Create(0, 10);
  std::atomic<int> released{0};
  std::vector<std::unique_ptr<Thread>> threads;
  for (int i = 0; i < 4; ++i) {
    threads.push_back(Start([&] {
      if (qel::thread::Wait(semaphore.get(), false) == WaitResult::kSuccess) ++released;
    }));
  }
  ASSERT_TRUE(PollUntil([&] { return Waiters(semaphore.get()) == 4; }));
  // Starts at a value no count can have, so the 0 checked below must have been written by Release.
  std::int32_t previous = -1;
  ASSERT_TRUE(semaphore->Release(3, &previous));
  EXPECT_EQ(previous, 0);
  ASSERT_TRUE(PollUntil([&] { return released == 3; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(released.load(), 3);
  // The released units went to the three waiters, leaving the count at 0 while the fourth thread
  // still waits.
  EXPECT_FALSE(IsSignaled(semaphore.get()));
  semaphore->Release(1, nullptr);
  for (auto& thread : threads) Join(thread.get());
}

TEST(Mutants, WaiterGetsAbandonedWhenOwnerEnds) {
  auto mutant = Mutant::Create(false);
  auto exit_now = Event::CreateManualResetEvent(false);
  auto owner = Start([&] {
    qel::thread::Wait(mutant.get(), false);
    qel::thread::Wait(exit_now.get(), false);
  });
  // The owner reaches this second wait after its first one returned, so a waiter here shows that
  // it already holds the mutant.
  ASSERT_TRUE(PollUntil([&] { return Waiters(exit_now.get()) == 1; }));
  std::atomic<int> result{-1};
  auto waiter = Start([&] { result = static_cast<int>(qel::thread::Wait(mutant.get(), false)); });
  ASSERT_TRUE(PollUntil([&] { return Waiters(mutant.get()) == 1; }));
  // The owner now leaves its body without a Release, and the thread's end is what hands the mutant
  // on.
  exit_now->Set();
  Join(waiter.get());
  EXPECT_EQ(result.load(), static_cast<int>(WaitResult::kAbandoned));
}

TEST(WaitMultiple, AnyReportsTheIndexThatEndedTheWait) {
  // Only the third object can be taken, and it is an abandoned mutant.
  auto event = Event::CreateAutoResetEvent(false);
  auto semaphore = Semaphore::Create(0, 1);
  auto abandoned = Mutant::Create(false);
  auto owner = Start([&] { qel::thread::Wait(abandoned.get(), false); });
  Join(owner.get());
  WaitHandle* handles[] = {event.get(), semaphore.get(), abandoned.get()};
  auto result = qel::thread::WaitMultiple(handles, 3, false, false, 0ms);
  EXPECT_EQ(result.first, WaitResult::kAbandoned);
  EXPECT_EQ(result.second, 2u);
  // Taking an abandoned mutant makes this thread its owner, so the release succeeds. It also
  // leaves the mutant free, which makes it the third signalled object in the next step.
  EXPECT_TRUE(abandoned->Release());

  // Several signalled: the lowest index wins and only it is taken.
  event->Set();
  semaphore->Release(1, nullptr);
  result = qel::thread::WaitMultiple(handles, 3, false, false, 0ms);
  EXPECT_EQ(result, std::make_pair(WaitResult::kSuccess, std::size_t{0}));
  // The probe takes the unit back out, and the blocked wait below depends on that: with the count
  // still at 1 it would return at once.
  EXPECT_TRUE(IsSignaled(semaphore.get()));

  // A later signal of one object ends a blocked wait with its index.
  std::atomic<std::size_t> index{99};
  auto waiter = Start([&] {
    // The count of 2 leaves out the mutant, which is free now and would end the wait immediately.
    auto r = qel::thread::WaitMultiple(handles, 2, false, false);
    if (r.first == WaitResult::kSuccess) index = r.second;
  });
  ASSERT_TRUE(PollUntil([&] { return Waiters(semaphore.get()) == 1; }));
  semaphore->Release(1, nullptr);
  Join(waiter.get());
  EXPECT_EQ(index.load(), 1u);
  EXPECT_EQ(Waiters(event.get()), 0u);  // its other wait block is gone
}

TEST(WaitMultiple, WaitAllTakesEveryObjectAtOnceOrNone) {
  auto a = Event::CreateAutoResetEvent(true);
  auto b = Event::CreateAutoResetEvent(false);
  auto semaphore = Semaphore::Create(1, 1);
  WaitHandle* handles[] = {a.get(), b.get(), semaphore.get()};

  // Not all signalled: nothing is taken.
  EXPECT_EQ(qel::thread::WaitMultiple(handles, 3, true, false, 20ms).first, WaitResult::kTimeout);

  std::atomic<int> result{-1};
  auto waiter = Start([&] {
    result = static_cast<int>(qel::thread::WaitMultiple(handles, 3, true, false).first);
  });
  ASSERT_TRUE(PollUntil([&] { return Waiters(b.get()) == 1; }));
  // The waiter holds none of them while it waits.
  EXPECT_TRUE(IsSignaled(a.get()));
  // Each successful probe consumes what it tests, so both a and the semaphore are empty after
  // these two lines. The semaphore gets its unit back next, but a stays clear until the end.
  EXPECT_TRUE(IsSignaled(semaphore.get()));
  semaphore->Release(1, nullptr);
  b->Set();  // a is now clear: still not all
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(result.load(), -1);
  EXPECT_TRUE(IsSignaled(b.get()));  // b was left alone too
  // The probe above cleared b, so it must be set again. The semaphore still has its unit, which
  // makes the signal of a the one that completes the set.
  b->Set();
  a->Set();  // all three at once
  Join(waiter.get());
  EXPECT_EQ(result.load(), static_cast<int>(WaitResult::kSuccess));
  EXPECT_FALSE(IsSignaled(a.get()));
  EXPECT_FALSE(IsSignaled(b.get()));
  EXPECT_FALSE(IsSignaled(semaphore.get()));
}

TEST(SignalAndWait, ReleasedMutantGoesToItsWaiter) {
  // The test thread owns the mutant from the start, so the other thread has to block on it.
  auto mutant = Mutant::Create(true);
  auto done = Event::CreateManualResetEvent(false);
  std::atomic<int> other_result{-1};
  auto other = Start([&] {
    other_result = static_cast<int>(qel::thread::Wait(mutant.get(), false));
    mutant->Release();
    done->Set();
  });
  ASSERT_TRUE(PollUntil([&] { return Waiters(mutant.get()) == 1; }));
  // Signalling a mutant means releasing it. The other thread can then take it and set done, which
  // ends this wait; its result is stored before that signal, so it can be read here before the
  // join.
  EXPECT_EQ(qel::thread::SignalAndWait(mutant.get(), done.get(), false, 10s), WaitResult::kSuccess);
  EXPECT_EQ(other_result.load(), static_cast<int>(WaitResult::kSuccess));
  Join(other.get());
}

TEST(WaitHandles, DestroyingAnObjectWhileWaitedOnIsSafe) {
  auto event = Event::CreateManualResetEvent(false);
  std::atomic<int> result{-1};
  // The raw pointer is copied into the closure while event still holds it. Reading event inside
  // the thread instead would race with the reset below.
  auto waiter = Start([&, raw = event.get()] {
    result = static_cast<int>(qel::thread::Wait(raw, false, 100ms));
  });
  ASSERT_TRUE(PollUntil([&] { return Waiters(event.get()) == 1; }));
  // Nobody can signal the object after this, so the wait must end by its own limit of 100 ms.
  // Resetting before the thread was blocked would leave it with a dangling pointer.
  event.reset();  // the waiter's reference keeps it alive
  Join(waiter.get());
  EXPECT_EQ(result.load(), static_cast<int>(WaitResult::kTimeout));
}

}  // namespace
