// Host threads on Linux: what the tests see through the wait engine's
// waiter counts, the thread names in /proc, nice values and the safe points
// of suspension.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/wait_dispatcher.h"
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

// The number of waits now registered on the object. The tests poll it to learn that a thread has
// really reached its wait, which a flag set just before the call could not show.
std::size_t Waiters(WaitHandle* handle) {
  return qel::thread::internal::Dispatcher::CountWaiters(
      qel::thread::internal::WaitHandleAccess::Object(handle));
}

// The name the kernel holds for a thread of this process. The entry exists only while the thread
// lives; after that the open fails and the result is empty.
std::string HostName(std::uint32_t tid) {
  std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

using namespace thread_test;

// The event is set while its waiter is suspended. The wait must neither return early nor lose the
// signal: -1 stays in place until the resume, and then the wait succeeds.
TEST(Threads, SuspendedWaiterFinishesItsWaitAfterResume) {
  auto event = Event::CreateManualResetEvent(false);
  std::atomic<int> result{-1};
  auto thread = Thread::Create({}, [&] { result = static_cast<int>(qel::thread::Wait(event.get(), false)); });
  // Without this the suspension could land before the wait has begun, and the test would check
  // something else.
  ASSERT_TRUE(PollUntil([&] { return Waiters(event.get()) == 1; }));
  ASSERT_TRUE(thread->Suspend());
  event->Set();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(result.load(), -1);  // parked
  ASSERT_TRUE(thread->Resume());
  ASSERT_TRUE(Ended(thread.get()));
  EXPECT_EQ(result.load(), static_cast<int>(WaitResult::kSuccess));
}

// Linux keeps 16 bytes for a thread name, terminator included, so 15 remain. In the last case 14
// bytes plus a two-byte character make 16, and the cut moves back to 14 to keep the text valid
// UTF-8.
TEST(Threads, NamesReachTheHostCutTo15Bytes) {
  struct Case {
    const char* name;
    const char* host;
  } cases[] = {
      {"short", "short"},
      {"exactly15-bytes", "exactly15-bytes"},
      {"qel::thread::TimerQueue", "qel::thread::Ti"},
      // 14 bytes then a two-byte character: the character is not split.
      {"abcdefghijklmn\xC3\xA9z", "abcdefghijklmn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto release = Event::CreateManualResetEvent(false);
    std::atomic<std::uint32_t> self_tid{0};
    // The thread stays in a wait so that its entry in /proc is still there when the name is read.
    auto thread = Thread::Create({}, [&] {
      self_tid = qel::thread::current_thread_system_id();
      qel::thread::Wait(release.get(), false);
    });
    // Once the wait is registered, self_tid has been stored as well, since the thread writes it
    // first.
    ASSERT_TRUE(PollUntil([&] { return Waiters(release.get()) == 1; }));
    EXPECT_EQ(thread->system_id(), self_tid.load());
    thread->set_name(c.name);
    EXPECT_EQ(thread->name(), c.name);  // the object keeps it whole
    EXPECT_EQ(HostName(thread->system_id()), c.host);
    release->Set();
    ASSERT_TRUE(Ended(thread.get()));
  }
}

// The name is read on the thread itself, because its /proc entry goes away when it ends.
TEST(Threads, CurrentThreadNameGoesToTheHost) {
  std::string host;
  auto thread = Thread::Create({}, [&] {
    qel::thread::set_current_thread_name("worker-with-a-long-name");
    host = HostName(qel::thread::current_thread_system_id());
  });
  ASSERT_TRUE(Ended(thread.get()));
  EXPECT_EQ(host, "worker-with-a-l");
}

// Created suspended, the thread shows its priority before any of its own code has run. The start
// function then reads it again from inside, and both must equal the requested level.
TEST(Threads, InitialPriorityIsInEffectBeforeTheStartFunction) {
  std::vector<std::int32_t> levels = {qel::thread::kPriorityLowest,
                                      qel::thread::kPriorityBelowNormal,
                                      qel::thread::kPriorityNormal};
  if (geteuid() == 0) {  // raising needs the privilege
    levels.push_back(qel::thread::kPriorityAboveNormal);
    levels.push_back(qel::thread::kPriorityHighest);
  }
  for (std::int32_t level : levels) {
    SCOPED_TRACE(level);
    // A value outside the tested levels, so a start function that did not run is noticed.
    std::int32_t seen_inside = 99;
    auto thread = Thread::Create({.create_suspended = true, .initial_priority = level},
                                 [&] { seen_inside = Thread::GetCurrentThread()->priority(); });
    ASSERT_TRUE(thread);
    EXPECT_EQ(thread->priority(), level);
    thread->Resume();
    ASSERT_TRUE(Ended(thread.get()));
    EXPECT_EQ(seen_inside, level);
  }
}

// The event is never set, so only the queued callback can end this wait. The result says so, and
// the equal thread ids show that the callback ran on the waiter and not on the thread that queued
// it.
TEST(UserCallbacks, EndAnAlertableWaitOnTheTargetThread) {
  auto event = Event::CreateManualResetEvent(false);
  std::atomic<int> result{-1};
  std::atomic<std::uint32_t> waiter_tid{0}, callback_tid{0};
  auto thread = Thread::Create({}, [&] {
    waiter_tid = qel::thread::current_thread_system_id();
    result = static_cast<int>(qel::thread::Wait(event.get(), true));
  });
  ASSERT_TRUE(PollUntil([&] { return Waiters(event.get()) == 1; }));
  thread->QueueUserCallback([&] { callback_tid = qel::thread::current_thread_system_id(); });
  ASSERT_TRUE(Ended(thread.get()));
  EXPECT_EQ(result.load(), static_cast<int>(WaitResult::kUserCallback));
  EXPECT_EQ(callback_tid.load(), waiter_tid.load());
}

// A callback queued during a non-alertable wait stays pending: it neither runs nor ends the wait.
// Only after the event is set does the thread go on to its alertable sleep, which delivers it.
TEST(UserCallbacks, DoNotEndANonAlertableWait) {
  auto event = Event::CreateManualResetEvent(false);
  std::atomic<bool> ran{false};
  std::atomic<int> wait_result{-1}, sleep_result{-1};
  auto thread = Thread::Create({}, [&] {
    wait_result = static_cast<int>(qel::thread::Wait(event.get(), false));
    sleep_result = static_cast<int>(qel::thread::AlertableSleep(0us));
  });
  ASSERT_TRUE(PollUntil([&] { return Waiters(event.get()) == 1; }));
  thread->QueueUserCallback([&] { ran = true; });
  // Leaves time for a callback that wrongly runs at once to show itself.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(wait_result.load(), -1);
  event->Set();
  ASSERT_TRUE(Ended(thread.get()));
  EXPECT_EQ(wait_result.load(), static_cast<int>(WaitResult::kSuccess));
  // The next alertable sleep, even of 0, runs it.
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(sleep_result.load(), static_cast<int>(SleepResult::kAlerted));
}

// Covers a thread that is waiting, spinning, sleeping, not yet started or suspended. In each state
// termination must end it without running the rest of its function, drop its registered wait and
// give up the mutant it holds.
TEST(ThreadEnd, TerminateEndsAThreadWhereverItIs) {
  struct Case {
    const char* name;
    int kind;
  } cases[] = {{"blocked in a wait", 0}, {"busy", 1}, {"sleeping", 2}, {"created suspended", 3},
               {"suspended", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto never = Event::CreateManualResetEvent(false);
    // Created without an owner; the thread takes it first and never releases it, so its state
    // afterwards tells whether an owner died.
    auto mutant = Mutant::Create(false);
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    auto thread = Thread::Create({.create_suspended = c.kind == 3}, [&] {
      qel::thread::Wait(mutant.get(), false);
      started = true;
      switch (c.kind) {
        case 0:
          qel::thread::Wait(never.get(), false);
          break;
        case 2:
          qel::thread::Sleep(100s);
          break;
        // Kinds 1 and 4 spin here. Kind 3 is terminated before it is ever resumed, so it does not
        // get this far.
        default:
          for (;;) qel::thread::SyncMemory();
      }
      finished = true;
    });
    ASSERT_TRUE(thread);
    // A thread created suspended never sets the flag, so polling for it would fail.
    if (c.kind != 3) {
      ASSERT_TRUE(PollUntil([&] { return started.load(); }));
    }
    if (c.kind == 4) {
      ASSERT_TRUE(thread->Suspend());
    }
    // The flag is set before the thread blocks; this gives it time to get into the wait or the
    // sleep.
    std::this_thread::sleep_for(10ms);
    thread->Terminate(3);
    ASSERT_TRUE(Ended(thread.get()));
    EXPECT_FALSE(finished.load());
    EXPECT_EQ(Waiters(never.get()), 0u);  // its wait is gone with it
    // An owner that died gives kAbandoned. The thread created suspended never took the mutant, so
    // there the wait is a plain success. Either way this thread now owns it and may release it
    // below.
    EXPECT_EQ(qel::thread::Wait(mutant.get(), false, 0ms),
              c.kind == 3 ? WaitResult::kSuccess : WaitResult::kAbandoned);
    mutant->Release();
  }
}

// The global critical region is the lock every kernel call needs; translated
// code and exports hold it for short stretches. A suspension or termination
// that reaches a holder takes effect once it has left the region, so that
// other threads still get in.
TEST(ThreadSafePoints, RequestsToAHolderOfTheGlobalRegionWaitUntilItLeaves) {
  struct Case {
    const char* name;
    bool terminate;
  } cases[] = {{"suspend", false}, {"terminate", true}};
  std::recursive_mutex& region = qel::thread::global_critical_region::mutex();
  // Tries the lock from a new thread and hands it back at once. try_lock gives false for a held
  // region instead of blocking, so the test can ask while the holder is still inside.
  auto other_thread_gets_in = [&] {
    return std::async(std::launch::async, [&] {
             const bool took = region.try_lock();
             if (took) region.unlock();
             return took;
           }).get();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> inside{false};
    std::atomic<bool> leave{false};
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> after{0};
    // Spins inside the region until told to leave, then counts outside it. A rising count
    // therefore means that the thread is past the lock and running.
    auto thread = Thread::Create({}, [&] {
      {
        std::lock_guard<std::recursive_mutex> lock(region);
        inside = true;
        while (!leave.load()) qel::thread::SyncMemory();
      }
      while (!stop.load()) {
        after.fetch_add(1);
        qel::thread::SyncMemory();
      }
    });
    ASSERT_TRUE(thread);
    ASSERT_TRUE(PollUntil([&] { return inside.load(); }));
    // Made from another thread because the call may not return until the holder has left; made
    // here, it could keep this thread from ever setting leave.
    auto request = std::async(std::launch::async, [&] {
      if (c.terminate) {
        thread->Terminate(0);
        return true;
      }
      return thread->Suspend();
    });
    // The request reaches the thread while it is inside.
    std::this_thread::sleep_for(20ms);
    // If the holder had been terminated here, or stopped for good, the region would stay locked
    // for everyone.
    EXPECT_FALSE(other_thread_gets_in());
    leave = true;
    // Polled, since the holder needs a moment to see the flag and unlock.
    EXPECT_TRUE(PollUntil(other_thread_gets_in));
    EXPECT_TRUE(request.get());
    // The terminated thread ends although stop was never set, so there is nothing to resume.
    if (c.terminate) {
      EXPECT_TRUE(Ended(thread.get()));
      continue;
    }
    // Stopped outside the region, and going on after the resume.
    std::uint64_t before = after.load();
    // The request has returned by now, so the count must hold still; a thread that was still
    // running would raise it within this time.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(after.load(), before);
    ASSERT_TRUE(thread->Resume());
    EXPECT_TRUE(PollUntil([&] { return after.load() > before + 1000; }));
    // The thread uses this iteration's variables by reference, so it has to end before they go out
    // of scope.
    stop = true;
    EXPECT_TRUE(Ended(thread.get()));
  }
}

}  // namespace
