// Host threads: creation, suspension, naming, priorities, user callbacks,
// sleeps, ending and the per-thread services.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qel/core/global_critical_region.h"
#include "qel/core/thread.h"
#include "qel_test/log_capture.h"
#include "qel_test/poll.h"
#include "thread_fixture.h"

namespace {

using namespace std::chrono_literals;
using qel::test::PollUntil;
using qel::thread::Event;
using qel::thread::Mutant;
using qel::thread::SleepResult;
using qel::thread::Thread;
using qel::thread::WaitHandle;
using qel::thread::WaitResult;

using namespace thread_test;

// The 50 ms pause gives a thread that wrongly started at once the time to set the flag. The wait
// with a zero timeout then only polls the thread object, which must not be signalled while the
// thread is held back.
TEST(Threads, CreatedSuspendedRunsOnlyAfterResume) {
  std::atomic<bool> ran{false};
  auto thread = Thread::Create({.create_suspended = true}, [&] { ran = true; });
  ASSERT_TRUE(thread);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(qel::thread::Wait(thread.get(), false, 0ms), WaitResult::kTimeout);
  // 99 differs from the expected count, so reading 1 proves that Resume stored it. Being created
  // suspended counts as one suspension, and Resume reports the count from before the call.
  std::uint32_t previous = 99;
  ASSERT_TRUE(thread->Resume(&previous));
  EXPECT_EQ(previous, 1u);
  ASSERT_TRUE(Ended(thread.get()));
  EXPECT_TRUE(ran.load());
}

TEST(Threads, SuspendStopsAndResumeRestartsAnotherThread) {
  Counter counter;
  ASSERT_TRUE(counter.thread);
  ASSERT_TRUE(counter.Advances());

  // The steps share one thread, so their order matters. The suspend count goes 0, 1, 2, 1, 0 and
  // stays at 0, while `previous` is the count before each call: 0, 1, 2, 1, 0. The thread runs
  // only while the count is 0, so one resume after two suspends still leaves it stopped.
  struct Step {
    const char* name;
    bool suspend;
    std::uint32_t previous;
    bool runs_after;
  } steps[] = {
      {"first suspend", true, 0, false},
      {"second suspend", true, 1, false},
      {"resume once", false, 2, false},
      {"resume again", false, 1, true},
      {"resume a running thread", false, 0, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    std::uint32_t previous = 99;
    // Both calls must report success, even the last one, which resumes a thread whose count is
    // already 0.
    ASSERT_TRUE(step.suspend ? counter.thread->Suspend(&previous)
                             : counter.thread->Resume(&previous));
    EXPECT_EQ(previous, step.previous);
    if (step.runs_after) {
      EXPECT_TRUE(counter.Advances());
    } else {
      EXPECT_TRUE(counter.StandsStill());
    }
  }
}

// Suspend called on the current thread returns only after another thread's resume, so `resumed`
// stays false while it is parked.
TEST(Threads, SuspendingItselfWaitsForAnotherThreadsResume) {
  std::atomic<bool> resumed{false};
  std::atomic<bool> about_to_suspend{false};
  std::uint32_t previous = 99;
  auto thread = Thread::Create({}, [&] {
    about_to_suspend = true;
    Thread::GetCurrentThread()->Suspend(&previous);
    resumed = true;
  });
  ASSERT_TRUE(PollUntil([&] { return about_to_suspend.load(); }));
  // The flag is raised before the call to Suspend, so the pause gives the thread time to park.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(resumed.load());
  // A resume that comes before the thread has parked finds a count of 0 and changes nothing, so
  // the call is repeated. A count of 1 means that this very call released the thread.
  ASSERT_TRUE(PollUntil([&] {
    std::uint32_t count = 0;
    thread->Resume(&count);
    return count == 1;
  }));
  ASSERT_TRUE(Ended(thread.get()));
  EXPECT_TRUE(resumed.load());
  // The thread writes `previous`, a plain variable, so it is read only after the thread has ended.
  EXPECT_EQ(previous, 0u);
}

// Both calls fail on an ended thread but still write their output: 99 is replaced by 0, so a
// caller does not see a stale count.
TEST(Threads, EndedThreadCannotBeSuspendedOrResumed) {
  auto thread = Thread::Create({}, [] {});
  ASSERT_TRUE(Ended(thread.get()));
  std::uint32_t previous = 99;
  EXPECT_FALSE(thread->Suspend(&previous));
  EXPECT_EQ(previous, 0u);
  previous = 99;
  EXPECT_FALSE(thread->Resume(&previous));
  EXPECT_EQ(previous, 0u);
}

TEST(Threads, SuspendCountStopsAt127) {
  auto thread = Thread::Create({.create_suspended = true}, [] {});
  // Creation already counts as 1, so these 126 calls bring the count to 127, and the next one must
  // fail.
  for (int i = 1; i < 127; ++i) ASSERT_TRUE(thread->Suspend()) << i;
  EXPECT_FALSE(thread->Suspend());
  std::uint32_t previous = 0;
  // Resume reports the count before it lowers it, so the loop ends once it reports 1: the count is
  // then 0 and the thread can run to its end.
  while (thread->Resume(&previous) && previous > 1) {
  }
  EXPECT_EQ(previous, 1u);
  EXPECT_TRUE(Ended(thread.get()));
}

// The object a thread gets for itself is the same on each call but is not the creator's object.
// The name given through the creator's object does not show in it, while the system id agrees in
// both.
TEST(Threads, CurrentThreadObjectIsTheThreadsOwn) {
  Thread* first = nullptr;
  Thread* second = nullptr;
  std::string own_name = "unset";
  std::uint32_t own_id = 0;
  auto release = Event::CreateManualResetEvent(false);
  auto thread = Thread::Create({}, [&] {
    // Holds the thread until the creator has set the name. Without this, an empty name could just
    // mean that the thread had read it too early.
    qel::thread::Wait(release.get(), false);
    first = Thread::GetCurrentThread();
    second = Thread::GetCurrentThread();
    own_name = first->name();
    own_id = first->system_id();
  });
  thread->set_name("creator-name");
  release->Set();
  ASSERT_TRUE(Ended(thread.get()));
  EXPECT_EQ(first, second);
  EXPECT_NE(first, thread.get());
  EXPECT_EQ(own_name, "");
  EXPECT_EQ(own_id, thread->system_id());
}

// The id starts out equal to the system id. Overriding it changes what current_thread_id returns,
// but the id reported by the thread object stays the system's.
TEST(Threads, CurrentThreadIdCanBeOverridden) {
  std::uint32_t before = 0, after = 0, system = 0;
  auto thread = Thread::Create({}, [&] {
    system = qel::thread::current_thread_system_id();
    before = qel::thread::current_thread_id();
    qel::thread::set_current_thread_id(7);
    after = qel::thread::current_thread_id();
  });
  ASSERT_TRUE(Ended(thread.get()));
  EXPECT_EQ(before, system);
  EXPECT_EQ(after, 7u);
  EXPECT_EQ(system, thread->system_id());
}

TEST(Threads, SetPriorityChangesTheLevel) {
  // Created suspended, so that the thread cannot end while its priority is being changed. It is
  // resumed afterwards so that it can finish.
  auto thread = Thread::Create({.create_suspended = true}, [] {});
  EXPECT_EQ(thread->priority(), qel::thread::kPriorityNormal);
  thread->set_priority(qel::thread::kPriorityBelowNormal);
  EXPECT_EQ(thread->priority(), qel::thread::kPriorityBelowNormal);
  thread->set_priority(5);  // not a level: ignored
  EXPECT_EQ(thread->priority(), qel::thread::kPriorityBelowNormal);
  thread->Resume();
  EXPECT_TRUE(Ended(thread.get()));
}

TEST(Threads, AffinityMaskReadsBackWhatWasSet) {
  auto thread = Thread::Create({.create_suspended = true}, [] {});
  std::uint64_t mask = thread->affinity_mask();
  ASSERT_NE(mask, 0u);
  // Isolates the lowest set bit, since ~mask + 1 is the two's complement negation: for 0b1100 the
  // result is 0b0100. This picks one processor that the original mask is known to allow.
  std::uint64_t lowest = mask & (~mask + 1);
  thread->set_affinity_mask(lowest);
  EXPECT_EQ(thread->affinity_mask(), lowest);
  EXPECT_EQ(thread->affinity_mask(), lowest);  // reading leaves it in force
  thread->set_affinity_mask(mask);
  EXPECT_EQ(thread->affinity_mask(), mask);
  thread->Resume();
  EXPECT_TRUE(Ended(thread.get()));
}

TEST(Threads, LogicalProcessorCountIsTheHosts) {
  EXPECT_EQ(qel::thread::logical_processor_count(), std::thread::hardware_concurrency());
}

TEST(UserCallbacks, EndAnAlertableSleep) {
  // -1 stands for a sleep that has not returned yet, which lets the later check tell waiting from
  // finished.
  std::atomic<int> result{-1};
  std::atomic<bool> ran{false};
  std::atomic<bool> sleeping{false};
  auto thread = Thread::Create({}, [&] {
    sleeping = true;
    result = static_cast<int>(qel::thread::AlertableSleep(std::chrono::microseconds(-1000)));
  });
  ASSERT_TRUE(PollUntil([&] { return sleeping.load(); }));
  // `sleeping` is set just before the sleep begins, so the pause gives the thread time to enter
  // it.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(result.load(), -1);  // -1 ms is 0xFFFFFFFF: no limit
  thread->QueueUserCallback([&] { ran = true; });
  ASSERT_TRUE(Ended(thread.get()));
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(result.load(), static_cast<int>(SleepResult::kAlerted));
}

// `event` is never set, so the alertable wait can end only through the callbacks or its 10 s
// limit.
TEST(UserCallbacks, QueuedEarlierRunInOrderAtTheNextAlertableWait) {
  auto event = Event::CreateManualResetEvent(false);
  auto go = Event::CreateManualResetEvent(false);
  std::vector<int> order;
  std::atomic<int> result{-1};
  auto thread = Thread::Create({}, [&] {
    // This wait is not alertable, so callbacks queued meanwhile stay pending until the wait on the
    // next line.
    qel::thread::Wait(go.get(), false);
    result = static_cast<int>(qel::thread::Wait(event.get(), true, 10s));
  });
  for (int i = 0; i < 3; ++i) {
    // `i` is copied because each callback runs after its loop pass is over. `order` needs no lock:
    // the callbacks run one after another on the one thread, and the test reads it after that
    // thread has ended.
    thread->QueueUserCallback([&order, i, &thread] {
      order.push_back(i);
      // Queued while callbacks run: runs in the same delivery.
      if (i == 2) thread->QueueUserCallback([&order] { order.push_back(3); });
    });
  }
  // Set only after all three callbacks are queued, so they are all pending when the alertable wait
  // begins.
  go->Set();
  ASSERT_TRUE(Ended(thread.get()));
  EXPECT_EQ(result.load(), static_cast<int>(WaitResult::kUserCallback));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(UserCallbacks, QueuedToAnEndedThreadAreDropped) {
  auto thread = Thread::Create({}, [] {});
  ASSERT_TRUE(Ended(thread.get()));
  auto token = std::make_shared<int>(1);
  std::weak_ptr<int> watch = token;
  // Moving the token makes the callback its only owner. The weak pointer expires only if the queue
  // call destroys the callback rather than keeping it for later.
  thread->QueueUserCallback([token = std::move(token)] { FAIL() << "ran on an ended thread"; });
  EXPECT_TRUE(watch.expired());
}

// A duration counts only by its whole milliseconds: 1500 us must last at least 1 ms, and 999 us
// may return at once. No upper limit is checked, since the host may wake a thread late.
TEST(Sleeps, LastAtLeastTheirWholeMilliseconds) {
  struct Case {
    std::chrono::microseconds duration;
    std::chrono::milliseconds at_least;
  } cases[] = {{50us, 0ms}, {999us, 0ms}, {1500us, 1ms}, {25ms, 25ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration.count());
    auto start = std::chrono::steady_clock::now();
    qel::thread::Sleep(c.duration);
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.at_least);
  }
  auto start = std::chrono::steady_clock::now();
  // With no callback queued, an alertable sleep runs its full time and reports success rather than
  // an alert.
  EXPECT_EQ(qel::thread::AlertableSleep(20ms), SleepResult::kSuccess);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST(ThreadEnd, ExitSkipsTheFramesBetween) {
  std::atomic<bool> destructor_ran{false};
  std::atomic<bool> after_exit{false};
  struct Guard {
    std::atomic<bool>* flag;
    ~Guard() { *flag = true; }
  };
  auto thread = Thread::Create({}, [&] {
    Guard guard{&destructor_ran};
    // Exit is called one frame deeper, so it has to leave both this lambda and the thread's own
    // function without returning to either.
    [&] { Thread::Exit(5); }();
    after_exit = true;
  });
  ASSERT_TRUE(Ended(thread.get()));
  EXPECT_FALSE(after_exit.load());
  EXPECT_FALSE(destructor_ran.load());  // nothing is unwound, as on the console
}

// This thread was started by the standard library, not by Thread::Create. The join shows that Exit
// really ended it, and the flag shows that the call did not return.
TEST(ThreadEnd, ExitOfAForeignThreadEndsIt) {
  std::atomic<bool> after_exit{false};
  std::thread thread([&] {
    Thread::Exit(1);
    after_exit = true;
  });
  thread.join();
  EXPECT_FALSE(after_exit.load());
}

TEST(ThreadEnd, TerminateRightAfterSuspendEndsTheThread) {
  // The termination may arrive while the thread is on its way into its
  // park; it must not stay parked.
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> started{false};
    auto thread = Thread::Create({}, [&] {
      started = true;
      // The loop has no way out, so only the termination can end this thread.
      for (;;) qel::thread::Sleep(1ms);
    });
    ASSERT_TRUE(thread);
    ASSERT_TRUE(PollUntil([&] { return started.load(); }));
    // The thread is never resumed, so Terminate has to work on a suspended thread. The rounds
    // repeat this because where the suspension lands in the loop varies with timing.
    ASSERT_TRUE(thread->Suspend());
    thread->Terminate(0);
    ASSERT_TRUE(Ended(thread.get()));
  }
}

TEST(ThreadEnd, WaitOnAThreadEndsWhenItEnds) {
  auto go = Event::CreateManualResetEvent(false);
  auto thread = Thread::Create({}, [&] { qel::thread::Wait(go.get(), false); });
  // The thread is still blocked on `go`, so waiting on its object has to time out first.
  EXPECT_EQ(qel::thread::Wait(thread.get(), false, 20ms), WaitResult::kTimeout);
  go->Set();
  EXPECT_TRUE(Ended(thread.get()));
  EXPECT_TRUE(Ended(thread.get()));  // stays signalled
}

TEST(ThreadEnd, ThreadOutlivesItsObject) {
  auto go = Event::CreateManualResetEvent(false);
  auto done = Event::CreateManualResetEvent(false);
  auto thread = Thread::Create({}, [&] {
    qel::thread::Wait(go.get(), false);
    done->Set();
  });
  // Destroys the object while the thread is still blocked. `done` can then be signalled only if
  // the thread lives on without it.
  thread.reset();
  go->Set();
  EXPECT_EQ(qel::thread::Wait(done.get(), false, 10s), WaitResult::kSuccess);
}

TEST(Threads, CreateFailureIsLoggedAndEmpty) {
  // The capture must exist before the failing call, or the message would be logged before anything
  // collects it.
  qel::test::LogCapture capture;
  // No host can map a stack of 2^46 bytes.
  auto thread = Thread::Create({.stack_size = std::size_t{1} << 46}, [] {});
  // Failure shows as an empty pointer, so callers have to test the result before using it.
  EXPECT_FALSE(thread);
  EXPECT_EQ(capture.Count(spdlog::level::err, "in static qel::thread::Thread::Create(...)", "core"),
            1);
  EXPECT_EQ(capture.Count("Win32 Error 0x"), 1);
}

TEST(Threads, StackSizeIsGiven) {
  std::atomic<bool> ran{false};
  auto thread = Thread::Create({.stack_size = 16 * 1024 * 1024}, [&] {
    // Uses more than a default-sized stack would allow without faults.
    volatile char big[12 * 1024 * 1024];
    // Writing to both ends touches the whole span of the 12 MiB array, which fits only because 16
    // MiB was asked for. `volatile` keeps the compiler from dropping the writes.
    big[0] = 1;
    big[sizeof(big) - 1] = 1;
    ran = big[0] == 1;
  });
  ASSERT_TRUE(Ended(thread.get()));
  EXPECT_TRUE(ran.load());
}

// A new slot reads as 0 in each thread until that thread sets it, and setting it in one thread
// leaves the other's value alone. The long constant also shows that all 64 bits are kept.
TEST(TlsSlots, HoldOneValuePerThread) {
  qel::thread::TlsHandle slot = qel::thread::AllocateTlsHandle();
  ASSERT_NE(slot, qel::thread::kInvalidTlsHandle);
  EXPECT_EQ(qel::thread::GetTlsValue(slot), 0u);
  EXPECT_TRUE(qel::thread::SetTlsValue(slot, 0x1234567890ABCDEFull));
  // The starting values differ from the expected 0 and 42, so the checks cannot pass unless the
  // thread really stored its results.
  std::uint64_t other_before = 1, other_after = 0;
  auto thread = Thread::Create({}, [&] {
    other_before = qel::thread::GetTlsValue(slot);
    qel::thread::SetTlsValue(slot, 42);
    other_after = qel::thread::GetTlsValue(slot);
  });
  ASSERT_TRUE(Ended(thread.get()));
  EXPECT_EQ(other_before, 0u);
  EXPECT_EQ(other_after, 42u);
  EXPECT_EQ(qel::thread::GetTlsValue(slot), 0x1234567890ABCDEFull);
  // Freed last, because both threads read the slot before this.
  EXPECT_TRUE(qel::thread::FreeTlsHandle(slot));
}

// A signal with no waiter is kept for the next wait, which uses it up. The second wait therefore
// blocks until a second signal.
TEST(Fences, SignalBeforeWaitAndReuse) {
  qel::thread::Fence fence;
  fence.Signal();
  fence.Wait();  // returns at once
  // Its only waiter left: it is clear again.
  std::atomic<bool> woke{false};
  auto thread = Thread::Create({}, [&] {
    fence.Wait();
    woke = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(woke.load());
  fence.Signal();
  ASSERT_TRUE(Ended(thread.get()));
  EXPECT_TRUE(woke.load());
}

TEST(Fences, WakeEveryWaiter) {
  qel::thread::Fence fence;
  std::atomic<int> arrived{0};
  std::atomic<int> woke{0};
  std::vector<std::unique_ptr<Thread>> threads;
  for (int i = 0; i < 4; ++i) {
    threads.push_back(Thread::Create({}, [&] {
      ++arrived;
      fence.Wait();
      ++woke;
    }));
  }
  // A thread that reaches its wait only after the last waiter has rearmed
  // the fence waits for the next signal: on a loaded machine a thread's start
  // alone can take longer than any fixed pause, so the pause starts once all
  // of them have arrived, and mostly lets them block.
  ASSERT_TRUE(PollUntil([&] { return arrived.load() == 4; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woke.load(), 0);
  fence.Signal();
  // One signal has to release all four threads. They are also joined here before the fence and
  // counters they refer to go out of scope.
  for (auto& thread : threads) ASSERT_TRUE(Ended(thread.get()));
  EXPECT_EQ(woke.load(), 4);
}

}  // namespace
