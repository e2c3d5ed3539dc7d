// Events, semaphores, mutants and the waits on them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "qel/core/thread.h"
#include "qel/core/wait_handle.h"
#include "qel_test/host.h"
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

using namespace wait_handle_test;

TEST(Events, ZeroTimeLimitTestsTheState) {
  // The second wait is what tells the two kinds apart: a successful wait clears an auto-reset
  // event, so the next one times out, while a manual-reset event stays set.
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
    // A generous bound on both waits together: a zero limit must return without blocking, even
    // when the event is clear.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
}

TEST(Events, SetAndResetChangeTheState) {
  // A manual-reset event lets the probe run without changing the state it reads.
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
  // Just the lower bound is checked, since a busy machine may wake the thread late.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

// The host receives the low 32 bits of the limit: 0xFFFFFFFF means none.
TEST(Semaphores, InvalidCountsAreRefused) {
  // In row order: a maximum of 0, a negative initial count, an initial count above the maximum,
  // and a negative maximum.
  struct Case {
    std::int32_t initial;
    std::int32_t maximum;
  } cases[] = {{0, 0}, {-1, 4}, {5, 4}, {1, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.initial) + "/" + std::to_string(c.maximum));
    // A fresh capture for each row, opened before the call, so the count of 1 refers to this one
    // refusal.
    qel::test::LogCapture capture;
    EXPECT_FALSE(Semaphore::Create(c.initial, c.maximum));
    EXPECT_EQ(capture.Count(spdlog::level::err,
                            std::string("Win32 Error ") + qel::test::InvalidArgumentErrorText() +
                                " in static qel::thread::Semaphore::Create(...)",
                            "core"),
              1);
  }
}

TEST(Semaphores, CountLimitsAcquisitions) {
  // Each successful probe takes a unit, so the count runs 2, 1, 0 and the third probe fails. The
  // maximum of 5 plays no part in acquiring.
  auto semaphore = Semaphore::Create(2, 5);
  ASSERT_TRUE(semaphore);
  EXPECT_TRUE(IsSignaled(semaphore.get()));
  EXPECT_TRUE(IsSignaled(semaphore.get()));
  EXPECT_FALSE(IsSignaled(semaphore.get()));
}

TEST(Semaphores, ReleaseReportsPreviousCountAndKeepsTheLimit) {
  auto semaphore = Semaphore::Create(1, 3);
  // The rows share one semaphore, so their order matters. From a count of 1, releasing 3 would
  // give 4 and is refused as a whole; releasing 2 gives exactly 3 and reports 1; after that even a
  // release of 1 is too many.
  struct Case {
    std::int32_t release;
    bool accepted;
    std::int32_t previous;  // when accepted
  } cases[] = {{0, false, 0}, {-2, false, 0}, {3, false, 0}, {2, true, 1}, {1, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release);
    // A value no row expects, which shows whether Release wrote to it.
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
  // With the units used up there is room again, and a null pointer for the previous count is
  // accepted.
  EXPECT_TRUE(semaphore->Release(1, nullptr));
}

TEST(Mutants, OwnershipIsRecursive) {
  auto mutant = Mutant::Create(true);
  ASSERT_TRUE(mutant);
  // A successful probe by the owner adds a level, so creation and these two probes make three
  // levels to release.
  EXPECT_TRUE(IsSignaled(mutant.get()));  // the owner takes it again
  EXPECT_TRUE(IsSignaled(mutant.get()));
  std::atomic<int> other{-1};
  // Tries the mutant from a new thread, because a try by the owner would succeed at any level and
  // prove nothing. The join makes the result ready to read.
  auto probe = [&] {
    auto thread = Start([&] { other = static_cast<int>(qel::thread::Wait(mutant.get(), false, 0ms)); });
    Join(thread.get());
    return static_cast<WaitResult>(other.load());
  };
  for (int level = 0; level < 3; ++level) {
    // Other threads stay locked out until the last level is gone: the probe times out with three,
    // two and one levels left.
    EXPECT_EQ(probe(), WaitResult::kTimeout) << "level " << level;
    EXPECT_TRUE(mutant->Release());
  }
  EXPECT_FALSE(mutant->Release());  // no level left
  EXPECT_EQ(probe(), WaitResult::kSuccess);
}

TEST(Mutants, ReleaseByNonOwnerFails) {
  auto mutant = Mutant::Create(true);
  // Starts as true, so the false checked below has to come from the refused call.
  std::atomic<bool> released{true};
  auto thread = Start([&] { released = mutant->Release(); });
  Join(thread.get());
  EXPECT_FALSE(released.load());
  // The refused attempt did not disturb the real owner's level.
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
    // Takes two levels and gives back neither, so the thread ends as owner. The lambda returns
    // nothing, as the ASSERT macros require.
    auto body = [&] {
      ASSERT_EQ(qel::thread::Wait(mutant.get(), false), WaitResult::kSuccess);
      ASSERT_EQ(qel::thread::Wait(mutant.get(), false), WaitResult::kSuccess);
    };
    if (c.runtime_thread) {
      auto thread = Start(body);
      Join(thread.get());
    } else {
      // A plain std::thread was not started through Thread::Create, yet its end must abandon the
      // mutant just the same.
      std::thread(body).join();
    }
    EXPECT_EQ(qel::thread::Wait(mutant.get(), false, 1s), WaitResult::kAbandoned);
    // The abandonment is reported once; the new owner holds one level.
    EXPECT_TRUE(mutant->Release());
    // The two levels of the ended thread are not inherited: after one release nothing is left to
    // give back.
    EXPECT_FALSE(mutant->Release());
    // The next acquisition is an ordinary success, with no trace of the earlier abandonment.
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
      // Two releases match the two levels, one from creation and one from the wait, so in this
      // round the mutant is free when its handle goes.
      if (release_first) {
        EXPECT_TRUE(mutant->Release());
        EXPECT_TRUE(mutant->Release());
      }
      // Closing inside the body makes the handle go while the thread is still running, ahead of
      // the end-of-thread work.
      mutant.reset();
    });
    Join(thread.get());
  }
}

TEST(WaitMultiple, BadArgumentsFail) {
  // Both events are manual-reset and set, so a valid call succeeds at once and no row uses up the
  // signal for the next one.
  auto a = Event::CreateManualResetEvent(true);
  auto b = Event::CreateManualResetEvent(true);
  // One more than the limit of 64; the last row passes the same array with a count of 64, which is
  // still allowed.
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
    // Failed calls report index 0 as well, so the index means something only together with the
    // result. In the rows that succeed it is the lowest signalled entry.
    EXPECT_EQ(result.second, 0u);
  }
}

TEST(WaitMultiple, WaitAllReportsAnAbandonedMutant) {
  if (qel::test::RunningUnderWine()) {
    GTEST_SKIP() << "wine reports index 0 for an abandoned mutant in a wait for all";
  }
  auto event = Event::CreateManualResetEvent(true);
  auto mutant = Mutant::Create(false);
  auto owner = Start([&] { qel::thread::Wait(mutant.get(), false); });
  // The owner has ended without a release once this returns, so the mutant is abandoned before the
  // wait starts.
  Join(owner.get());
  WaitHandle* handles[] = {event.get(), mutant.get()};
  auto result = qel::thread::WaitMultiple(handles, 2, true, false, 0ms);
  // The event at index 0 is signalled normally; the index names the abandoned entry, not the first
  // one.
  EXPECT_EQ(result, std::make_pair(WaitResult::kAbandoned, std::size_t{1}));
  EXPECT_TRUE(mutant->Release());
}

TEST(SignalAndWait, SignalAndWaitStartAtomically) {
  if (qel::test::RunningUnderWine()) {
    // Windows documents PulseEvent as able to miss a waiter that is
    // waiting, and wine's does so now and then under load: a lost pulse
    // there says nothing of the signal-and-wait.
    GTEST_SKIP() << "wine's PulseEvent can miss a thread that is waiting";
  }
  // The other thread pulses as soon as it sees the signal: the caller must
  // already be waiting then, every round.
  auto ready = Event::CreateAutoResetEvent(false);
  auto go = Event::CreateAutoResetEvent(false);
  std::atomic<int> rounds_done{0};
  constexpr int kRounds = 5000;
  auto worker = Start([&] {
    for (int i = 0; i < kRounds; ++i) {
      // A pulse leaves nothing behind in the event. If it came between the signal and the wait,
      // nothing else would set go in that round and this call would time out after 1 s.
      if (qel::thread::SignalAndWait(ready.get(), go.get(), false, 1s) != WaitResult::kSuccess) {
        return;  // the pulse came before the wait
      }
      ++rounds_done;
    }
  });
  // The thread itself is the second handle, so its end wakes the loop. With ready at index 0, a
  // pending signal is served before the end is noticed.
  WaitHandle* handles[] = {ready.get(), worker.get()};
  for (;;) {
    // The limit is longer than the worker's 1 s, so a lost pulse shows up as the worker ending
    // early and not as a timeout here.
    auto [result, index] = qel::thread::WaitMultiple(handles, 2, false, false, 10s);
    ASSERT_EQ(result, WaitResult::kSuccess);
    if (index == 1) break;  // the worker ended
    go->Pulse();
  }
  // A worker that gave up early also leaves the loop through index 1; the round count tells the
  // two endings apart.
  EXPECT_EQ(rounds_done.load(), kRounds);
}

TEST(SignalAndWait, SignalsEachKindOrFails) {
  // The awaited event is set and stays set, so the wait half succeeds even with a zero limit and a
  // failure must come from the signal half.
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
  // The semaphore started at 0 and the event started clear, so both probes succeed because of the
  // signals sent above.
  EXPECT_TRUE(IsSignaled(empty.get()));
  EXPECT_TRUE(IsSignaled(event.get()));
  std::atomic<int> taken{-1};
  // Another thread has to try, since the test thread would get the mutant even if it still owned
  // it.
  auto other = Start([&] { taken = static_cast<int>(qel::thread::Wait(owned.get(), false, 0ms)); });
  Join(other.get());
  EXPECT_EQ(taken.load(), static_cast<int>(WaitResult::kSuccess));  // released by the signal
}

TEST(WaitHandles, NullHandleFails) {
  EXPECT_EQ(qel::thread::Wait(nullptr, false, 0ms), WaitResult::kFailed);
  // The event is set, so a wait that went ahead would report success; kFailed shows that the null
  // handle stopped the call.
  auto event = Event::CreateManualResetEvent(true);
  EXPECT_EQ(qel::thread::SignalAndWait(nullptr, event.get(), false, 0ms), WaitResult::kFailed);
}

}  // namespace
