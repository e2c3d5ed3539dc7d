// Events, semaphores, mutants and the waits on them.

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

namespace {

using namespace std::chrono_literals;
using qel::test::PollUntil;
using qel::thread::Event;
using qel::thread::Mutant;
using qel::thread::Semaphore;
using qel::thread::Thread;
using qel::thread::WaitHandle;
using qel::thread::WaitResult;

std::size_t Waiters(WaitHandle* handle) {
  return qel::thread::internal::Dispatcher::CountWaiters(
      qel::thread::internal::WaitHandleAccess::Object(handle));
}

bool IsSignaled(WaitHandle* handle) {
  return qel::thread::Wait(handle, false, 0ms) == WaitResult::kSuccess;
}

std::unique_ptr<Thread> Start(std::function<void()> body) {
  auto thread = Thread::Create({}, std::move(body));
  EXPECT_TRUE(thread);
  return thread;
}

void Join(Thread* thread) { ASSERT_EQ(qel::thread::Wait(thread, false, 10s), WaitResult::kSuccess); }

TEST(Events, ZeroTimeLimitTestsTheState) {
  struct Case {
    const char* name;
    bool manual;
    bool initial;
    WaitResult first;
    WaitResult second;
  } cases[] = {
      {"manual clear", true, false, WaitResult::kTimeout, WaitResult::kTimeout},
      {"auto clear", false, false, WaitResult::kTimeout, WaitResult::kTimeout},
      {"manual set stays set", true, true, WaitResult::kSuccess, WaitResult::kSuccess},
      {"auto set is consumed", false, true, WaitResult::kSuccess, WaitResult::kTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = c.manual ? Event::CreateManualResetEvent(c.initial)
                          : Event::CreateAutoResetEvent(c.initial);
    ASSERT_TRUE(event);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(qel::thread::Wait(event.get(), false, 0ms), c.first);
    EXPECT_EQ(qel::thread::Wait(event.get(), false, 0ms), c.second);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
}

TEST(Events, SetAndResetChangeTheState) {
  auto event = Event::CreateManualResetEvent(false);
  event->Set();
  EXPECT_TRUE(IsSignaled(event.get()));
  event->Reset();
  EXPECT_FALSE(IsSignaled(event.get()));
}

TEST(Events, TimedWaitEndsAfterItsLimit) {
  auto event = Event::CreateAutoResetEvent(false);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(qel::thread::Wait(event.get(), false, 30ms), WaitResult::kTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

// The host receives the low 32 bits of the limit: 0xFFFFFFFF means none.
TEST(Events, TimeLimitIsItsLow32Bits) {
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
    std::atomic<int> result{-1};
    auto waiter = Start([&] { result = static_cast<int>(qel::thread::Wait(event.get(), false, c.limit)); });
    if (c.unlimited) {
      ASSERT_TRUE(PollUntil([&] { return Waiters(event.get()) == 1; }));
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(result.load(), -1);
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
  ASSERT_TRUE(PollUntil([&] { return Waiters(event.get()) == 2; }));
  event->Set();
  ASSERT_TRUE(PollUntil([&] { return released == 1; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(released.load(), 1);
  EXPECT_EQ(Waiters(event.get()), 1u);
  EXPECT_FALSE(IsSignaled(event.get()));  // consumed by the waiter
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
    ASSERT_TRUE(PollUntil([&] { return Waiters(event.get()) == std::size_t(c.waiters); }));
    event->Pulse();
    ASSERT_TRUE(PollUntil([&] { return released == c.released; }));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(released.load(), c.released);
    // A later waiter does not see the pulse.
    EXPECT_FALSE(IsSignaled(event.get()));
    event->Set();
    for (auto& thread : threads) {
      event->Set();
      Join(thread.get());
    }
  }
}

TEST(Semaphores, InvalidCountsAreRefused) {
  struct Case {
    std::int32_t initial;
    std::int32_t maximum;
  } cases[] = {{0, 0}, {-1, 4}, {5, 4}, {1, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.initial) + "/" + std::to_string(c.maximum));
    qel::test::LogCapture capture;
    EXPECT_FALSE(Semaphore::Create(c.initial, c.maximum));
    EXPECT_EQ(capture.Count(spdlog::level::err,
                            "Win32 Error 0x00000016 in static qel::thread::Semaphore::Create(...)",
                            "core"),
              1);
  }
}

TEST(Semaphores, CountLimitsAcquisitions) {
  auto semaphore = Semaphore::Create(2, 5);
  ASSERT_TRUE(semaphore);
  EXPECT_TRUE(IsSignaled(semaphore.get()));
  EXPECT_TRUE(IsSignaled(semaphore.get()));
  EXPECT_FALSE(IsSignaled(semaphore.get()));
}

TEST(Semaphores, ReleaseReportsPreviousCountAndKeepsTheLimit) {
  auto semaphore = Semaphore::Create(1, 3);
  struct Case {
    std::int32_t release;
    bool accepted;
    std::int32_t previous;  // when accepted
  } cases[] = {{0, false, 0}, {-2, false, 0}, {3, false, 0}, {2, true, 1}, {1, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release);
    std::int32_t previous = -7;
    EXPECT_EQ(semaphore->Release(c.release, &previous), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(previous, c.previous);
    } else {
      EXPECT_EQ(previous, -7);  // untouched
    }
  }
  // Refused releases left the count at 3.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(IsSignaled(semaphore.get()));
  EXPECT_FALSE(IsSignaled(semaphore.get()));
  EXPECT_TRUE(semaphore->Release(1, nullptr));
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
  std::int32_t previous = -1;
  ASSERT_TRUE(semaphore->Release(3, &previous));
  EXPECT_EQ(previous, 0);
  ASSERT_TRUE(PollUntil([&] { return released == 3; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(released.load(), 3);
  EXPECT_FALSE(IsSignaled(semaphore.get()));
  semaphore->Release(1, nullptr);
  for (auto& thread : threads) Join(thread.get());
}

TEST(Mutants, OwnershipIsRecursive) {
  auto mutant = Mutant::Create(true);
  ASSERT_TRUE(mutant);
  EXPECT_TRUE(IsSignaled(mutant.get()));  // the owner takes it again
  EXPECT_TRUE(IsSignaled(mutant.get()));
  std::atomic<int> other{-1};
  auto probe = [&] {
    auto thread = Start([&] { other = static_cast<int>(qel::thread::Wait(mutant.get(), false, 0ms)); });
    Join(thread.get());
    return static_cast<WaitResult>(other.load());
  };
  for (int level = 0; level < 3; ++level) {
    EXPECT_EQ(probe(), WaitResult::kTimeout) << "level " << level;
    EXPECT_TRUE(mutant->Release());
  }
  EXPECT_FALSE(mutant->Release());  // no level left
  EXPECT_EQ(probe(), WaitResult::kSuccess);
}

TEST(Mutants, ReleaseByNonOwnerFails) {
  auto mutant = Mutant::Create(true);
  std::atomic<bool> released{true};
  auto thread = Start([&] { released = mutant->Release(); });
  Join(thread.get());
  EXPECT_FALSE(released.load());
  EXPECT_TRUE(mutant->Release());
}

TEST(Mutants, OwnerThatEndsAbandonsIt) {
  struct Case {
    const char* name;
    bool runtime_thread;
  } cases[] = {{"runtime thread", true}, {"foreign thread", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mutant = Mutant::Create(false);
    auto body = [&] {
      ASSERT_EQ(qel::thread::Wait(mutant.get(), false), WaitResult::kSuccess);
      ASSERT_EQ(qel::thread::Wait(mutant.get(), false), WaitResult::kSuccess);
    };
    if (c.runtime_thread) {
      auto thread = Start(body);
      Join(thread.get());
    } else {
      std::thread(body).join();
    }
    EXPECT_EQ(qel::thread::Wait(mutant.get(), false, 1s), WaitResult::kAbandoned);
    // The abandonment is reported once; the new owner holds one level.
    EXPECT_TRUE(mutant->Release());
    EXPECT_FALSE(mutant->Release());
    EXPECT_EQ(qel::thread::Wait(mutant.get(), false, 0ms), WaitResult::kSuccess);
    EXPECT_TRUE(mutant->Release());
  }
}

TEST(Mutants, ClosingAnOwnedMutantKeepsItUntilTheOwnerEnds) {
  // The owner closes its only handle and then ends: ending walks the owned
  // mutants, which must still exist (AddressSanitizer reports the fault).
  for (bool release_first : {false, true}) {
    SCOPED_TRACE(release_first ? "released, then closed" : "closed while owned");
    auto thread = Start([release_first] {
      auto mutant = Mutant::Create(true);
      ASSERT_TRUE(mutant);
      ASSERT_EQ(qel::thread::Wait(mutant.get(), false), WaitResult::kSuccess);
      if (release_first) {
        EXPECT_TRUE(mutant->Release());
        EXPECT_TRUE(mutant->Release());
      }
      mutant.reset();
    });
    Join(thread.get());
  }
}

TEST(Mutants, WaiterGetsAbandonedWhenOwnerEnds) {
  auto mutant = Mutant::Create(false);
  auto exit_now = Event::CreateManualResetEvent(false);
  auto owner = Start([&] {
    qel::thread::Wait(mutant.get(), false);
    qel::thread::Wait(exit_now.get(), false);
  });
  ASSERT_TRUE(PollUntil([&] { return Waiters(exit_now.get()) == 1; }));
  std::atomic<int> result{-1};
  auto waiter = Start([&] { result = static_cast<int>(qel::thread::Wait(mutant.get(), false)); });
  ASSERT_TRUE(PollUntil([&] { return Waiters(mutant.get()) == 1; }));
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
  EXPECT_TRUE(abandoned->Release());

  // Several signalled: the lowest index wins and only it is taken.
  event->Set();
  semaphore->Release(1, nullptr);
  result = qel::thread::WaitMultiple(handles, 3, false, false, 0ms);
  EXPECT_EQ(result, std::make_pair(WaitResult::kSuccess, std::size_t{0}));
  EXPECT_TRUE(IsSignaled(semaphore.get()));

  // A later signal of one object ends a blocked wait with its index.
  std::atomic<std::size_t> index{99};
  auto waiter = Start([&] {
    auto r = qel::thread::WaitMultiple(handles, 2, false, false);
    if (r.first == WaitResult::kSuccess) index = r.second;
  });
  ASSERT_TRUE(PollUntil([&] { return Waiters(semaphore.get()) == 1; }));
  semaphore->Release(1, nullptr);
  Join(waiter.get());
  EXPECT_EQ(index.load(), 1u);
  EXPECT_EQ(Waiters(event.get()), 0u);  // its other wait block is gone
}

TEST(WaitMultiple, BadArgumentsFail) {
  auto a = Event::CreateManualResetEvent(true);
  auto b = Event::CreateManualResetEvent(true);
  std::vector<WaitHandle*> many(65, a.get());
  WaitHandle* with_null[] = {a.get(), nullptr};
  WaitHandle* twice[] = {a.get(), b.get(), a.get()};
  struct Case {
    const char* name;
    WaitHandle** handles;
    std::size_t count;
    bool wait_all;
    WaitResult expected;
  } cases[] = {
      {"count 0", twice, 0, false, WaitResult::kFailed},
      {"count 65", many.data(), 65, false, WaitResult::kFailed},
      {"null entry", with_null, 2, false, WaitResult::kFailed},
      {"object twice in wait-all", twice, 3, true, WaitResult::kFailed},
      {"object twice in wait-any", twice, 3, false, WaitResult::kSuccess},
      {"64 objects", many.data(), 64, false, WaitResult::kSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = qel::thread::WaitMultiple(c.handles, c.count, c.wait_all, false, 0ms);
    EXPECT_EQ(result.first, c.expected);
    EXPECT_EQ(result.second, 0u);
  }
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
  EXPECT_TRUE(IsSignaled(semaphore.get()));
  semaphore->Release(1, nullptr);
  b->Set();  // a is now clear: still not all
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(result.load(), -1);
  EXPECT_TRUE(IsSignaled(b.get()));  // b was left alone too
  b->Set();
  a->Set();  // all three at once
  Join(waiter.get());
  EXPECT_EQ(result.load(), static_cast<int>(WaitResult::kSuccess));
  EXPECT_FALSE(IsSignaled(a.get()));
  EXPECT_FALSE(IsSignaled(b.get()));
  EXPECT_FALSE(IsSignaled(semaphore.get()));
}

TEST(WaitMultiple, WaitAllReportsAnAbandonedMutant) {
  auto event = Event::CreateManualResetEvent(true);
  auto mutant = Mutant::Create(false);
  auto owner = Start([&] { qel::thread::Wait(mutant.get(), false); });
  Join(owner.get());
  WaitHandle* handles[] = {event.get(), mutant.get()};
  auto result = qel::thread::WaitMultiple(handles, 2, true, false, 0ms);
  EXPECT_EQ(result, std::make_pair(WaitResult::kAbandoned, std::size_t{1}));
  EXPECT_TRUE(mutant->Release());
}

TEST(SignalAndWait, SignalAndWaitStartAtomically) {
  // The other thread pulses as soon as it sees the signal: the caller must
  // already be waiting then, every round.
  auto ready = Event::CreateAutoResetEvent(false);
  auto go = Event::CreateAutoResetEvent(false);
  std::atomic<int> rounds_done{0};
  constexpr int kRounds = 5000;
  auto worker = Start([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (qel::thread::SignalAndWait(ready.get(), go.get(), false, 1s) != WaitResult::kSuccess) {
        return;  // the pulse came before the wait
      }
      ++rounds_done;
    }
  });
  WaitHandle* handles[] = {ready.get(), worker.get()};
  for (;;) {
    auto [result, index] = qel::thread::WaitMultiple(handles, 2, false, false, 10s);
    ASSERT_EQ(result, WaitResult::kSuccess);
    if (index == 1) break;  // the worker ended
    go->Pulse();
  }
  EXPECT_EQ(rounds_done.load(), kRounds);
}

TEST(SignalAndWait, SignalsEachKindOrFails) {
  auto target = Event::CreateManualResetEvent(true);
  auto full = Semaphore::Create(1, 1);
  auto empty = Semaphore::Create(0, 1);
  auto unowned = Mutant::Create(false);
  auto owned = Mutant::Create(true);
  auto event = Event::CreateAutoResetEvent(false);
  struct Case {
    const char* name;
    WaitHandle* to_signal;
    WaitResult expected;
  } cases[] = {
      {"semaphore at its limit", full.get(), WaitResult::kFailed},
      {"mutant not owned", unowned.get(), WaitResult::kFailed},
      {"semaphore", empty.get(), WaitResult::kSuccess},
      {"owned mutant", owned.get(), WaitResult::kSuccess},
      {"event", event.get(), WaitResult::kSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qel::thread::SignalAndWait(c.to_signal, target.get(), false, 0ms), c.expected);
  }
  EXPECT_TRUE(IsSignaled(empty.get()));
  EXPECT_TRUE(IsSignaled(event.get()));
  std::atomic<int> taken{-1};
  auto other = Start([&] { taken = static_cast<int>(qel::thread::Wait(owned.get(), false, 0ms)); });
  Join(other.get());
  EXPECT_EQ(taken.load(), static_cast<int>(WaitResult::kSuccess));  // released by the signal
}

TEST(SignalAndWait, ReleasedMutantGoesToItsWaiter) {
  auto mutant = Mutant::Create(true);
  auto done = Event::CreateManualResetEvent(false);
  std::atomic<int> other_result{-1};
  auto other = Start([&] {
    other_result = static_cast<int>(qel::thread::Wait(mutant.get(), false));
    mutant->Release();
    done->Set();
  });
  ASSERT_TRUE(PollUntil([&] { return Waiters(mutant.get()) == 1; }));
  EXPECT_EQ(qel::thread::SignalAndWait(mutant.get(), done.get(), false, 10s), WaitResult::kSuccess);
  EXPECT_EQ(other_result.load(), static_cast<int>(WaitResult::kSuccess));
  Join(other.get());
}

TEST(WaitHandles, DestroyingAnObjectWhileWaitedOnIsSafe) {
  auto event = Event::CreateManualResetEvent(false);
  std::atomic<int> result{-1};
  auto waiter = Start([&, raw = event.get()] {
    result = static_cast<int>(qel::thread::Wait(raw, false, 100ms));
  });
  ASSERT_TRUE(PollUntil([&] { return Waiters(event.get()) == 1; }));
  event.reset();  // the waiter's reference keeps it alive
  Join(waiter.get());
  EXPECT_EQ(result.load(), static_cast<int>(WaitResult::kTimeout));
}

TEST(WaitHandles, NullHandleFails) {
  EXPECT_EQ(qel::thread::Wait(nullptr, false, 0ms), WaitResult::kFailed);
  auto event = Event::CreateManualResetEvent(true);
  EXPECT_EQ(qel::thread::SignalAndWait(nullptr, event.get(), false, 0ms), WaitResult::kFailed);
}

}  // namespace
