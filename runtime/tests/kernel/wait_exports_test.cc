// Wait exports on guest threads: time-out encoding, wait-any and wait-all,
// object lookup failures, the object count bound, alertable waits ended by
// APCs, and signal-and-wait.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

#include "guest_thread_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// Calls the kernel's wait, delay and signal-and-wait exports by name on guest threads and checks
// the status, the time taken and the state left in the objects. A test creates events, semaphores
// or guest records first, then passes their handles or addresses to Call inside a guest thread
// body. That body writes results into locals captured by reference, so they are checked only once
// the thread has run. Leftover state is probed with a zero time-out, which shows whether a wait
// consumed a signal. The alertable tests share one table of calls, so the same APC rule is tried
// on each export in it.
class WaitExportsTest : public qel::test::GuestThreadFixture {
 protected:
  // A guest array of be32 values.
  std::uint32_t Array(std::initializer_list<std::uint32_t> values) {
    // The spare word keeps the allocation above zero bytes even for an empty list. Three values
    // take 16 bytes, with the values at offsets 0, 4 and 8.
    const std::uint32_t array = Alloc(4 * static_cast<std::uint32_t>(values.size()) + 4);
    std::uint32_t offset = 0;
    for (std::uint32_t value : values) {
      Write32(array + offset, value);
      offset += 4;
    }
    return array;
  }
  // Type 0 makes a manual-reset event and type 1 an auto-reset one; a state of 1 starts it
  // signalled. The result is the address of the record, which the Ke exports take where the Nt
  // exports take a handle.
  std::uint32_t EventRecord(std::uint32_t type, std::uint32_t state) {
    const std::uint32_t record = Alloc(16);
    HostCall("KeInitializeEvent", {record, type, state});
    return record;
  }

  // Each alertable wait export and the alertable delay, on objects that are
  // never signalled, for the guest time-out at `limit`.
  struct AlertableCall {
    const char* name;
    std::uint32_t expired;  // the status when its time runs out
    std::function<std::uint32_t(PPCContext&, std::uint32_t limit)> call;
  };
  // The objects are made once per table, and the callbacks capture their handles and addresses by
  // value because they are run after this function has returned. Nothing may signal `event` or
  // `record`, or the waits would end for a reason other than time or an APC.
  std::vector<AlertableCall> AlertableCalls() {
    const std::uint32_t event = CreateEvent(true, false);
    const std::uint32_t signal = CreateEvent(true, false);
    const std::uint32_t handles = Array({event});
    const std::uint32_t record = EventRecord(0, 0);
    // A delay that runs its full time has succeeded and gives 0, while a wait that runs out gives
    // 0x102, hence the separate expected status in each row.
    return {
        {"KeDelayExecutionThread", 0u,
         [](PPCContext& ctx, std::uint32_t limit) {
           return Call(ctx, "KeDelayExecutionThread", {1, 1, limit});
         }},
        {"NtWaitForSingleObjectEx", 0x102u,
         [event](PPCContext& ctx, std::uint32_t limit) {
           return Call(ctx, "NtWaitForSingleObjectEx", {event, 1, 1, limit});
         }},
        {"KeWaitForSingleObject", 0x102u,
         [record](PPCContext& ctx, std::uint32_t limit) {
           return Call(ctx, "KeWaitForSingleObject", {record, 0, 1, 1, limit});
         }},
        {"NtWaitForMultipleObjectsEx", 0x102u,
         [handles](PPCContext& ctx, std::uint32_t limit) {
           return Call(ctx, "NtWaitForMultipleObjectsEx", {1, handles, 1, 1, 1, limit});
         }},
        {"NtSignalAndWaitForSingleObjectEx", 0x102u,
         [signal, event](PPCContext& ctx, std::uint32_t limit) {
           // The alertable flag is the third argument here, so the 1 makes this wait alertable.
           // `signal` stays set after the first call, which does no harm since no call waits on
           // it.
           return Call(ctx, "NtSignalAndWaitForSingleObjectEx", {signal, event, 1, 0, limit});
         }},
    };
  }
};

TEST_F(WaitExportsTest, ARelativeMillisecondTimesOutAfterAMillisecond) {
  const std::uint32_t event = CreateEvent(true, false);
  // Guest times count 100 ns units and a negative value is relative to now, so -10000 is 10000 *
  // 100 ns = 1 ms.
  const std::uint32_t one_ms = Int64(-10000);
  std::uint32_t status = 0;
  Clock::duration elapsed{};
  RunOnGuestThread([&](PPCContext& ctx) {
    const auto start = Clock::now();
    status = Call(ctx, "NtWaitForSingleObjectEx", {event, 1, 0, one_ms});
    elapsed = Clock::now() - start;
    return 0u;
  });
  EXPECT_EQ(status, 0x102u);
  // Only a lower bound can be checked, because the scheduler may resume the thread later than
  // asked.
  EXPECT_GE(elapsed, std::chrono::milliseconds(1));
}

TEST_F(WaitExportsTest, LessThanAMillisecondOrAnAbsoluteTimePolls) {
  const std::uint32_t event = CreateEvent(true, false);
  const std::uint32_t record = EventRecord(0, 0);
  // -9999 is 999.9 microseconds, just short of a whole millisecond. The last value is positive and
  // so an absolute time. All three are expected to return without waiting.
  const std::uint32_t timeouts[] = {Int64(-9999), Int64(0), Int64(0x01D0000000000000)};
  for (std::uint32_t timeout : timeouts) {
    SCOPED_TRACE(timeout);
    std::uint32_t statuses[2] = {};
    // Starting at an hour lets the loop begin and makes the first measurement replace the initial
    // value.
    Clock::duration fastest[2] = {std::chrono::hours(1), std::chrono::hours(1)};
    RunOnGuestThread([&](PPCContext& ctx) {
      // The quickest of many: a 1 ms wait never returns within a
      // millisecond, a poll does whenever this thread is not preempted
      // during the call, so on a busy machine keep trying until both have.
      constexpr auto kMillisecond = std::chrono::milliseconds(1);
      for (int i = 0; i < 5000 && (fastest[0] >= kMillisecond || fastest[1] >= kMillisecond);
           ++i) {
        auto start = Clock::now();
        statuses[0] = Call(ctx, "NtWaitForSingleObjectEx", {event, 1, 0, timeout});
        fastest[0] = std::min(fastest[0], Clock::now() - start);
        start = Clock::now();
        statuses[1] = Call(ctx, "KeWaitForSingleObject", {record, 0, 0, 0, timeout});
        fastest[1] = std::min(fastest[1], Clock::now() - start);
      }
      return 0u;
    });
    EXPECT_EQ(statuses[0], 0x102u);
    EXPECT_EQ(statuses[1], 0x102u);
    EXPECT_LT(fastest[0], std::chrono::milliseconds(1));
    EXPECT_LT(fastest[1], std::chrono::milliseconds(1));
  }
}

TEST_F(WaitExportsTest, ANullTimeOutWaitsUntilSignalled) {
  const std::uint32_t event = CreateEvent(false, false);
  std::atomic<bool> returned{false};
  const std::uint32_t waiter = Start([&](PPCContext& ctx) {
    // The last argument is a null pointer, meaning no time limit, which differs from a pointer to
    // a time of zero, meaning a poll.
    const std::uint32_t status = Call(ctx, "NtWaitForSingleObjectEx", {event, 1, 0, 0});
    returned.store(true);
    return status;
  });
  // This gives the waiter time to enter its wait; had the call come back by then, the flag would
  // be set.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(HostCall("NtSetEvent", {event, 0}), 0u);
  ASSERT_TRUE(Ends(waiter));
  EXPECT_EQ(ExitCode(waiter), 0u);
  // The auto-reset event was taken by the wait.
  EXPECT_EQ(PollWait(event), 0x102u);
}

TEST_F(WaitExportsTest, WaitAnyReturnsTheIndexOfTheSignalledObject) {
  // Only the third object is signalled, so a satisfied wait-any must give 0 + 2 = 2.
  const std::uint32_t handles =
      Array({CreateEvent(true, false), CreateEvent(true, false), CreateEvent(true, true)});
  const std::uint32_t records = Array({EventRecord(0, 0), EventRecord(0, 0), EventRecord(0, 1)});
  // This is 1000 ms. A wait that missed the signalled object would end with 0x102 instead of
  // hanging the test.
  const std::uint32_t limit = Int64(-1000 * 10000);
  std::uint32_t by_handle = 0;
  std::uint32_t by_record = 0;
  RunOnGuestThread([&](PPCContext& ctx) {
    by_handle = Call(ctx, "NtWaitForMultipleObjectsEx", {3, handles, 1, 1, 0, limit});
    // The third argument picks the kind of wait, 1 for any and 0 for all, as in the Nt export. The
    // final 0 is the optional wait block array.
    by_record = Call(ctx, "KeWaitForMultipleObjects", {3, records, 1, 0, 0, 0, limit, 0});
    return 0u;
  });
  EXPECT_EQ(by_handle, 2u);
  EXPECT_EQ(by_record, 2u);
}

TEST_F(WaitExportsTest, WaitAllNeedsEveryObject) {
  const std::uint32_t some = Array({CreateEvent(true, true), CreateEvent(true, false)});
  const std::uint32_t all = Array({CreateEvent(true, true), CreateSemaphore(1, 1)});
  const std::uint32_t poll = Int64(0);
  std::uint32_t statuses[2] = {};
  RunOnGuestThread([&](PPCContext& ctx) {
    statuses[0] = Call(ctx, "NtWaitForMultipleObjectsEx", {2, some, 0, 1, 0, poll});
    statuses[1] = Call(ctx, "NtWaitForMultipleObjectsEx", {2, all, 0, 1, 0, poll});
    return 0u;
  });
  EXPECT_EQ(statuses[0], 0x102u);
  EXPECT_EQ(statuses[1], 0u);
  // The wait took the semaphore's count.
  EXPECT_EQ(PollWait(Read32(all + 4)), 0x102u);
}

TEST_F(WaitExportsTest, ObjectCountsOutsideOneTo64AreInvalid) {
  // 65 signalled events: enough for every count tried.
  std::vector<std::uint32_t> events;
  for (int i = 0; i < 65; ++i) events.push_back(CreateEvent(true, true));
  const std::uint32_t handles = Alloc(4 * 65);
  const std::uint32_t records = Alloc(4 * 65);
  // Events and records are both manual-reset, so the successful wait on 64 objects leaves them
  // signalled for the case with a count of 1 that follows.
  for (std::uint32_t i = 0; i < 65; ++i) {
    Write32(handles + 4 * i, events[i]);
    Write32(records + 4 * i, EventRecord(0, 1));
  }
  struct Case {
    std::uint32_t count;
    std::uint32_t status;
  } cases[] = {{0, 0xC000000D}, {65, 0xC000000D}, {0x10000000, 0xC000000D}, {64, 0}, {1, 0}};
  const std::uint32_t poll = Int64(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    std::uint32_t statuses[2] = {};
    RunOnGuestThread([&](PPCContext& ctx) {
      statuses[0] = Call(ctx, "NtWaitForMultipleObjectsEx", {c.count, handles, 0, 1, 0, poll});
      statuses[1] = Call(ctx, "KeWaitForMultipleObjects", {c.count, records, 0, 0, 0, 0, poll, 0});
      return 0u;
    });
    EXPECT_EQ(statuses[0], c.status);
    EXPECT_EQ(statuses[1], c.status);
  }
}

TEST_F(WaitExportsTest, AnObjectThatCannotBeFoundFailsTheWholeWait) {
  const std::uint32_t timer_record = Alloc(40);
  HostCall("KeInitializeTimerEx", {timer_record, 1, 0});
  const std::uint32_t first = EventRecord(1, 1);  // auto-reset, signalled
  // The good object comes first and could satisfy a wait-any alone. A wait that began before all
  // lookups were done would take this auto-reset event.
  const std::uint32_t records = Array({first, timer_record});
  const std::uint32_t semaphore = CreateSemaphore(1, 1);
  const std::uint32_t handles = Array({semaphore, 0x4321});
  const std::uint32_t poll = Int64(0);
  std::uint32_t statuses[4] = {};
  RunOnGuestThread([&](PPCContext& ctx) {
    statuses[0] = Call(ctx, "KeWaitForMultipleObjects", {2, records, 1, 0, 0, 0, poll, 0});
    statuses[1] = Call(ctx, "NtWaitForMultipleObjectsEx", {2, handles, 1, 1, 0, poll});
    statuses[2] = Call(ctx, "NtWaitForSingleObjectEx", {0x4321, 1, 0, poll});
    statuses[3] = Call(ctx, "KeWaitForSingleObject", {timer_record, 0, 0, 0, poll});
    return 0u;
  });
  // The failure status depends on the export: both multiple waits report an invalid parameter,
  // even for a bad handle, the single handle wait reports an invalid handle, and the single record
  // wait gives 0x80.
  EXPECT_EQ(statuses[0], 0xC000000Du);
  EXPECT_EQ(statuses[1], 0xC000000Du);
  EXPECT_EQ(statuses[2], 0xC0000008u);
  EXPECT_EQ(statuses[3], 0x80u);
  // The objects that were found were not waited on.
  EXPECT_EQ(HostCall("KeWaitForSingleObject", {first, 0, 0, 0, poll}), 0u);
  EXPECT_EQ(PollWait(semaphore), 0u);
}

TEST_F(WaitExportsTest, KeWaitForSingleObjectBindsARecordTheGuestLaidOut) {
  // KeInitializeEvent is deliberately not called: the type byte at offset 0 and the state at
  // offset 4 are all the wait has to go on.
  const std::uint32_t record = Alloc(16);
  guest_.Write8(record, 1);  // synchronization event
  Write32(record + 4, 1);    // signalled
  const std::uint32_t poll = Int64(0);
  std::uint32_t statuses[2] = {};
  RunOnGuestThread([&](PPCContext& ctx) {
    statuses[0] = Call(ctx, "KeWaitForSingleObject", {record, 0, 0, 0, poll});
    statuses[1] = Call(ctx, "KeWaitForSingleObject", {record, 0, 0, 0, poll});
    return 0u;
  });
  EXPECT_EQ(statuses[0], 0u);
  EXPECT_EQ(statuses[1], 0x102u);  // auto-reset: the first wait took it
  // Offset 8 is where the dispatcher header keeps its wait list, and the test wrote nothing there.
  // The mark shows that the wait tied the record to a host object, which is how the second wait
  // can see that the first took the signal.
  EXPECT_EQ(Read8(record + 8), 'Q');
}

TEST_F(WaitExportsTest, AnApcEndsAnAlertableWaitAfterItRan) {
  const std::uint32_t event = CreateEvent(true, false);
  std::atomic<bool> waiting{false};
  std::vector<std::uint32_t> apcs_at_return;
  const std::uint32_t waiter = Start([&](PPCContext& ctx) {
    // Set before the call, so the APC may be queued shortly before the wait or during it. Either
    // way the wait has to end with 0xC0.
    waiting.store(true);
    const std::uint32_t status = Call(ctx, "NtWaitForSingleObjectEx", {event, 1, 1, 0});
    // Copied on the waiting thread straight after the call, so an entry here proves that the APC
    // ran before the wait returned, not at some later point.
    apcs_at_return = ApcsRun();
    return status;
  });
  ASSERT_TRUE(qel::test::PollUntil([&] { return waiting.load(); }));
  HostCall("NtQueueApcThread", {waiter, kRecordApcRoutine, 0x77, 1, 2});
  ASSERT_TRUE(Ends(waiter));
  EXPECT_EQ(ExitCode(waiter), 0xC0u);
  EXPECT_EQ(apcs_at_return, std::vector<std::uint32_t>{0x77});
}

TEST_F(WaitExportsTest, AnApcDeliveredDirectlyLeavesNoWakeToEndTheNextAlertableWait) {
  const std::uint32_t limit = Int64(-100 * 10000);
  for (const AlertableCall& c : AlertableCalls()) {
    SCOPED_TRACE(c.name);
    // The record of APCs grows across the cases of this loop, so each case compares with the size
    // it found rather than with zero.
    const std::size_t apcs_before = ApcsRun().size();
    bool delivered = false;
    // Neither 0 nor 0x102, so a status that was not written cannot pass for an expected one.
    std::uint32_t status = 1;
    Clock::duration elapsed{};
    RunOnGuestThread([&](PPCContext& ctx) {
      qel::system::XThread* self = qel::system::XThread::GetCurrentThread();
      self->EnqueueApc(kRecordApcRoutine, 0x11, 1, 2);
      // The APC is run here, outside any wait. Queuing it may have woken the thread, and that wake
      // must not carry over into the call below.
      delivered = self->DeliverAPCs();
      const Clock::time_point start = Clock::now();
      status = c.call(ctx, limit);
      elapsed = Clock::now() - start;
      return 0u;
    });
    EXPECT_TRUE(delivered);
    EXPECT_EQ(status, c.expired);
    // The elapsed time matters as well as the status: a delay cut short could otherwise go
    // unnoticed. The limit is 100 * 10000 units, or 100 ms.
    EXPECT_GE(elapsed, std::chrono::milliseconds(100));
    EXPECT_EQ(ApcsRun().size(), apcs_before + 1);
  }
}

TEST_F(WaitExportsTest, AnApcQueuedBeforeAnAlertableWaitEndsItAtOnceAfterItRan) {
  // At 30 seconds the limit is far away, so a prompt return has to come from the APC.
  const std::uint32_t limit = Int64(-30000 * 10000);
  for (const AlertableCall& c : AlertableCalls()) {
    SCOPED_TRACE(c.name);
    const std::size_t apcs_before = ApcsRun().size();
    std::uint32_t status = 1;
    std::vector<std::uint32_t> apcs_at_return;
    const std::uint32_t waiter = Start([&](PPCContext& ctx) {
      // The thread queues the APC to itself before waiting, so no other thread acts during the
      // wait to wake it; the call must notice work already pending.
      qel::system::XThread::GetCurrentThread()->EnqueueApc(kRecordApcRoutine, 0x33, 1, 2);
      status = c.call(ctx, limit);
      apcs_at_return = ApcsRun();
      return 0u;
    });
    ASSERT_TRUE(Ends(waiter));
    EXPECT_EQ(status, 0xC0u);
    // An assertion, since back() on an empty vector would be undefined.
    ASSERT_EQ(apcs_at_return.size(), apcs_before + 1);
    EXPECT_EQ(apcs_at_return.back(), 0x33u);
  }
}

TEST_F(WaitExportsTest, AnApcQueuedAfterADirectDeliveryStillEndsAnAlertableWait) {
  const std::uint32_t limit = Int64(-30000 * 10000);
  for (const AlertableCall& c : AlertableCalls()) {
    SCOPED_TRACE(c.name);
    const std::size_t apcs_before = ApcsRun().size();
    std::atomic<bool> waiting{false};
    std::uint32_t status = 1;
    std::vector<std::uint32_t> apcs_at_return;
    const std::uint32_t waiter = Start([&](PPCContext& ctx) {
      qel::system::XThread* self = qel::system::XThread::GetCurrentThread();
      self->EnqueueApc(kRecordApcRoutine, 0x11, 1, 2);
      // The first APC has to be delivered before `waiting` is set. Otherwise it could still be
      // pending at the call and end the wait in place of the one queued by the test's thread.
      self->DeliverAPCs();
      waiting.store(true);
      status = c.call(ctx, limit);
      apcs_at_return = ApcsRun();
      return 0u;
    });
    ASSERT_TRUE(qel::test::PollUntil([&] { return waiting.load(); }));
    // Most often lands inside the wait; queued just before it, it ends the
    // wait the same way.
    qel::thread::Sleep(std::chrono::milliseconds(20));
    HostCall("NtQueueApcThread", {waiter, kRecordApcRoutine, 0x22, 1, 2});
    ASSERT_TRUE(Ends(waiter));
    EXPECT_EQ(status, 0xC0u);
    // Each case adds two entries, so the sizes found beforehand are 0, 2, 4 and so on. The size is
    // asserted before indexing, and the order then shows 0x11 delivered directly and 0x22 by the
    // wait.
    ASSERT_EQ(apcs_at_return.size(), apcs_before + 2);
    EXPECT_EQ(apcs_at_return[apcs_before], 0x11u);
    EXPECT_EQ(apcs_at_return[apcs_before + 1], 0x22u);
  }
}

TEST_F(WaitExportsTest, ANonAlertableWaitIsNotEndedByAnApc) {
  const std::uint32_t event = CreateEvent(true, false);
  const std::uint32_t limit = Int64(-200 * 10000);
  std::atomic<bool> waiting{false};
  // 99 cannot be mistaken for the expected 0 if the thread body fails to store a count.
  std::size_t apcs_at_return = 99;
  const std::uint32_t waiter = Start([&](PPCContext& ctx) {
    waiting.store(true);
    const std::uint32_t status = Call(ctx, "NtWaitForSingleObjectEx", {event, 1, 0, limit});
    // Read before the thread body ends, so it tells whether the APC ran during the wait. It must
    // not have, and the wait must run its full 200 ms to 0x102.
    apcs_at_return = ApcsRun().size();
    return status;
  });
  ASSERT_TRUE(qel::test::PollUntil([&] { return waiting.load(); }));
  HostCall("NtQueueApcThread", {waiter, kRecordApcRoutine, 0x77, 1, 2});
  ASSERT_TRUE(Ends(waiter));
  EXPECT_EQ(ExitCode(waiter), 0x102u);
  EXPECT_EQ(apcs_at_return, 0u);
}

TEST_F(WaitExportsTest, SignalAndWaitSignalsTheFirstAndWaitsOnTheSecond) {
  // Manual-reset, so the signal is still there for the poll after the call. The semaphore already
  // has a count of 1, so the wait half can finish at once and leave a count of 0 as evidence.
  const std::uint32_t signal = CreateEvent(true, false);
  const std::uint32_t wait = CreateSemaphore(1, 1);
  const std::uint32_t limit = Int64(-1000 * 10000);
  std::uint32_t status = 1;
  RunOnGuestThread([&](PPCContext& ctx) {
    status = Call(ctx, "NtSignalAndWaitForSingleObjectEx", {signal, wait, 0, 0, limit});
    return 0u;
  });
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(PollWait(signal), 0u);
  EXPECT_EQ(PollWait(wait), 0x102u);  // its count was taken
}

TEST_F(WaitExportsTest, SignalAndWaitWithAnUnknownHandleSignalsNothing) {
  const std::uint32_t signal = CreateEvent(true, false);
  std::uint32_t statuses[2] = {};
  RunOnGuestThread([&](PPCContext& ctx) {
    // The bad handle is tried in each position. Neither call has a time limit, so both must fail
    // on lookup instead of waiting; in the first, that has to happen before the valid event is
    // signalled.
    statuses[0] = Call(ctx, "NtSignalAndWaitForSingleObjectEx", {signal, 0x4321, 0, 0, 0});
    statuses[1] = Call(ctx, "NtSignalAndWaitForSingleObjectEx", {0x4321, signal, 0, 0, 0});
    return 0u;
  });
  EXPECT_EQ(statuses[0], 0xC0000008u);
  EXPECT_EQ(statuses[1], 0xC0000008u);
  EXPECT_EQ(PollWait(signal), 0x102u);
}

TEST_F(WaitExportsTest, SignalAndWaitHandsOffBetweenTwoThreads) {
  // Ping-pong: each side signals the other's event and waits on its own.
  const std::uint32_t ping = CreateEvent(false, false);
  const std::uint32_t pong = CreateEvent(false, false);
  const std::uint32_t limit = Int64(-5000 * 10000ll);
  std::atomic<int> rounds{0};
  const std::uint32_t other = Start([&](PPCContext& ctx) {
    // The exit codes 1, 2 and 3 tell which step failed, and the 5 second limit turns a lost signal
    // into such a code.
    if (Call(ctx, "NtWaitForSingleObjectEx", {ping, 1, 0, limit}) != 0) return 1u;
    for (int i = 0; i < 3; ++i) {
      rounds.fetch_add(1);
      if (Call(ctx, "NtSignalAndWaitForSingleObjectEx", {pong, ping, 0, 0, limit}) != 0) {
        return 2u;
      }
    }
    // Releases the starter's fourth wait without waiting again. In all, this thread takes 1 + 3
    // pings and sends 3 + 1 pongs, matching the starter's four of each; changing one loop count
    // alone would leave a side waiting.
    return Call(ctx, "NtSetEvent", {pong, 0});
  });
  const std::uint32_t starter = Start([&](PPCContext& ctx) {
    for (int i = 0; i < 3; ++i) {
      if (Call(ctx, "NtSignalAndWaitForSingleObjectEx", {ping, pong, 0, 0, limit}) != 0) {
        return 3u;
      }
    }
    return Call(ctx, "NtSignalAndWaitForSingleObjectEx", {ping, pong, 0, 0, limit});
  });
  ASSERT_TRUE(Ends(starter));
  ASSERT_TRUE(Ends(other));
  EXPECT_EQ(ExitCode(starter), 0u);
  EXPECT_EQ(ExitCode(other), 0u);
  EXPECT_EQ(rounds.load(), 3);
}

}  // namespace
