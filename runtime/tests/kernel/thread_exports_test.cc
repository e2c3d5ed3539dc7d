// Thread, time and TLS exports: creation (stack rounding and creation
// flags), termination, suspend and resume counts, processors, priorities,
// stack pointers, process types, delays, the clock and TLS slots.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "guest_thread_fixture.h"
#include "qel/core/clock.h"
#include "qel/core/global_critical_region.h"
#include "qel/core/thread.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"

namespace {

using Clock = std::chrono::steady_clock;
using qel::system::X_KPCR;
using qel::system::X_KTHREAD;
using qel::system::XThread;

// Runs the thread, time and TLS exports from two sides: HostCall issues them from the test's own
// thread, and Call issues them inside a guest thread's body on that thread's context. Tests that
// need a live target get one from StartParked, which blocks on an event until ReleaseAndJoin sets
// it. Results seen inside a body are copied to locals and checked once the thread has ended. Many
// checks read the guest thread record or the PCR by raw offset, so a change to either layout shows
// up here.
class ThreadExportsTest : public qel::test::GuestThreadFixture {
 protected:
  // A thread parked on an event until ReleaseAndJoin(); its handle.
  std::uint32_t StartParked(std::uint32_t creation_flags = 0) {
    // Made on first use and kept, so later parked threads in the same test wait on the same event.
    if (park_ == 0) park_ = CreateEvent(true, false);
    // The body captures this copied handle, not the fixture, so the guest thread never reads park_
    // itself.
    const std::uint32_t park = park_;
    return Start(
        [park](PPCContext& ctx) {
          return Call(ctx, "NtWaitForSingleObjectEx", {park, 1, 0, 0});
        },
        creation_flags);
  }
  // Lets the parked thread go and waits until it has ended, so that it is
  // not still exiting when the fixture ends what is left.
  void ReleaseAndJoin(std::uint32_t handle) {
    // Setting the event frees a thread that is running. One that is still suspended would never
    // get to return from its wait, so its count must be back at 0 before this is called.
    HostCall("NtSetEvent", {park_, 0});
    EXPECT_TRUE(Ends(handle));
  }
  // The guest address of the thread's record. The Ke exports used here take this address, where
  // the Nt exports take the handle.
  std::uint32_t Record(std::uint32_t handle) { return Thread(handle)->guest_object(); }

  std::uint32_t park_ = 0;
};

TEST_F(ThreadExportsTest, AGuestThreadCreatesASecondThatSignalsTheEventItWaitsOn) {
  // Three words: the event's handle at +0, the second thread's handle at +4 and its thread id at
  // +8.
  const std::uint32_t out = Alloc(12);
  // A negative interval is relative and counts units of 100 ns: 5000 * 10000 units are five
  // seconds. The limit turns a lost signal into a failed status instead of a hang.
  const std::uint32_t limit = Int64(-5000 * 10000ll);
  // Starts at 1, so a call that was never reached cannot pass for status 0.
  std::uint32_t statuses[3] = {1, 1, 1};
  const std::uint32_t first = Start([&](PPCContext& ctx) {
    Call(ctx, "NtCreateEvent", {out, 0, 1, 0});
    const std::uint32_t event = Read32(out);
    // The second body is registered from inside the first because it needs the event handle, which
    // exists only now. It captures the handle by value.
    const std::uint32_t second = AddBody([event](PPCContext& second_ctx) {
      Call(second_ctx, "NtSetEvent", {event, 0});
      return 22u;
    });
    // The value from AddBody travels as the start context, through which kBodyEntry finds the body
    // to run. A requested stack size of 0 asks for the minimum.
    statuses[0] = Call(ctx, "ExCreateThread", {out + 4, 0, out + 8, 0, kBodyEntry, second, 0});
    statuses[1] = Call(ctx, "NtWaitForSingleObjectEx", {event, 1, 0, limit});
    // Waiting on the thread waits for its end.
    statuses[2] = Call(ctx, "NtWaitForSingleObjectEx", {Read32(out + 4), 1, 0, limit});
    return 11u;
  });
  ASSERT_TRUE(Ends(first));
  EXPECT_EQ(statuses[0], 0u);
  EXPECT_EQ(statuses[1], 0u);
  EXPECT_EQ(statuses[2], 0u);
  EXPECT_EQ(ExitCode(first), 11u);
  const std::uint32_t second = Read32(out + 4);
  ASSERT_TRUE(Ends(second));
  EXPECT_EQ(ExitCode(second), 22u);
  EXPECT_EQ(Thread(second)->thread_id(), Read32(out + 8));
  EXPECT_NE(Thread(second)->thread_id(), Thread(first)->thread_id());
}

TEST_F(ThreadExportsTest, TheStackIsRoundedToPagesAndAtLeast16KiB) {
  // Rounding to 4 KiB pages comes with a floor of 0x4000: 0x1001 would round to 0x2000 and is
  // lifted to 0x4000, 0x4001 becomes 0x5000, 0x10000 is already whole pages, and 0 gets the floor.
  struct Case {
    std::uint32_t requested;
    std::uint32_t stack;
  } cases[] = {{0x1001, 0x4000}, {0x4001, 0x5000}, {0x10000, 0x10000}, {0, 0x4000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    // Suspended, because only the size is of interest and the body need not run.
    const std::uint32_t handle =
        Start([](PPCContext&) { return 0u; }, XThread::kCreateSuspended, c.requested);
    EXPECT_EQ(Thread(handle)->stack_size(), c.stack);
  }
}

TEST_F(ThreadExportsTest, CreationReportsTheHandleOrTheRecordAndTheThreadId) {
  const std::uint32_t out = Alloc(8);
  // Flag 0x80 changes what the first output word receives: the guest address of the thread record
  // in place of a handle.
  struct Case {
    std::uint32_t flags;
    bool record;
  } cases[] = {{XThread::kCreateSuspended, false}, {XThread::kCreateSuspended | 0x80, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    // The start context can be 0 because the thread is terminated while still suspended and never
    // runs a body.
    ASSERT_EQ(HostCall("ExCreateThread", {out, 0, out + 4, 0, kBodyEntry, 0, c.flags}), 0u);
    // Declared outside the branch so that the reference lasts for the whole iteration; thread
    // below is only a raw pointer.
    qel::system::object_ref<qel::system::XObject> object;
    if (c.record) {
      object =
          qel::system::XObject::GetNativeObject(kernel(), memory().TranslateVirtual(Read32(out)));
    }
    XThread* thread = c.record ? static_cast<XThread*>(object.get()) : Thread(Read32(out));
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(thread->type(), XThread::kObjectType);
    EXPECT_EQ(Read32(out), c.record ? thread->guest_object() : thread->handle());
    EXPECT_EQ(Read32(out + 4), thread->thread_id());
    // The record points at a process inside the guest globals, here the one at 0x188. A thread
    // created with flag 0x2 gets the one at 0x1E8 instead.
    EXPECT_EQ(thread->guest_thread_record()->process, kernel()->guest_globals_address() + 0x188);
    // Made outside Start: end it here, before the runtime goes.
    thread->Terminate(0);
    // Waits on the host thread itself, for at most five seconds, so the next iteration does not
    // begin while this one is still ending.
    EXPECT_EQ(qel::thread::Wait(thread->thread(), false, std::chrono::seconds(5)),
              qel::thread::WaitResult::kSuccess);
  }
}

TEST_F(ThreadExportsTest, AFailedCreationWritesNothingAndLogsTheStatus) {
  // Must exist before the call, or the error line would be logged with nobody capturing it.
  qel::test::LogCapture log;
  const std::uint32_t out = Alloc(8);
  // A pattern rather than 0, so that even a stored zero handle or id would be noticed.
  Write32(out, 0xAAAAAAAA);
  Write32(out + 4, 0xAAAAAAAA);
  // No stack heap has room for a 4 GiB stack.
  EXPECT_EQ(HostCall("ExCreateThread", {out, 0xFFFFF000, out + 4, 0, kBodyEntry, 0, 0}),
            0xC0000017u);
  EXPECT_EQ(Read32(out), 0xAAAAAAAAu);
  EXPECT_EQ(Read32(out + 4), 0xAAAAAAAAu);
  // Exactly one line: a failure logged twice on its way out would fail here too.
  EXPECT_EQ(log.Count(spdlog::level::err, "Thread creation failed: C0000017", "krnl"), 1);
}

TEST_F(ThreadExportsTest, ASystemThreadJoinsTheSystemProcess) {
  // Flag 0x2 is the one that selects the system process.
  const std::uint32_t handle = Start([](PPCContext&) { return 0u; }, 0x2 | 0x1);
  EXPECT_EQ(Thread(handle)->guest_thread_record()->process,
            kernel()->guest_globals_address() + 0x1E8);
}

TEST_F(ThreadExportsTest, ASuspendedThreadRunsOnlyOnceResumed) {
  std::atomic<bool> ran{false};
  const std::uint32_t handle = Start(
      [&](PPCContext&) {
        ran.store(true);
        return 5u;
      },
      XThread::kCreateSuspended);
  // Gives a thread that wrongly started time to show itself. A slow machine can only hide such an
  // error, not make a correct run fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(ran.load());
  const std::uint32_t count = Alloc(4);
  EXPECT_EQ(HostCall("NtResumeThread", {handle, count}), 0u);
  // The reported count is the one before the call: creation left it at 1, and this resume takes it
  // to 0, which lets the thread run.
  EXPECT_EQ(Read32(count), 1u);
  ASSERT_TRUE(Ends(handle));
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(ExitCode(handle), 5u);
}

TEST_F(ThreadExportsTest, SuspendAndResumeKeepTheCount) {
  // Created suspended, so the count starts at 1 and the first step already has something to add
  // to.
  const std::uint32_t handle = StartParked(XThread::kCreateSuspended);
  const std::uint32_t record = Record(handle);
  const std::uint32_t count = Alloc(4);
  // The steps form one chain and cannot be reordered. The count goes 1, 2, 3, 2, 1, 0, and each Nt
  // call reports the value it found. For the Ke steps the previous column is unused.
  struct Step {
    const char* name;
    std::uint32_t result;    // what the export returns
    std::uint32_t previous;  // the count it reports through its pointer
    std::uint8_t after;      // the record's count afterwards
  } steps[] = {
      {"NtSuspendThread", 0, 1, 2}, {"KeSuspendThread", 2, 0, 3},  // returns the count before
      {"NtResumeThread", 0, 3, 2},  {"KeResumeThread", 0, 0, 1},   // returns a status
      {"NtResumeThread", 0, 1, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // The first letter decides the calling form: Ke names take the record alone, Nt names take the
    // handle and a pointer for the old count.
    const bool by_record = step.name[0] == 'K';
    // Reset on each round, so a count left by the step before cannot satisfy the check.
    Write32(count, 0xAAAAAAAA);
    const std::uint32_t result =
        by_record ? HostCall(step.name, {record}) : HostCall(step.name, {handle, count});
    EXPECT_EQ(result, step.result);
    if (!by_record) {
      EXPECT_EQ(Read32(count), step.previous);
    }
    EXPECT_EQ(Read8(record + 0xBC), step.after);
  }
  // Possible only because the last step brought the count to 0 and the thread can reach its wait
  // and end.
  ReleaseAndJoin(handle);
}

// A guest thread inside the global critical region (as in an export that
// holds it) is suspended by another guest thread's NtSuspendThread: the call
// returns only once the target has left the region, where the suspension
// takes effect, so the region is free for others while it stays suspended.
TEST_F(ThreadExportsTest, NtSuspendThreadOfAHolderOfTheGlobalRegionWaitsUntilItLeaves) {
  // The mutex is recursive, so a try_lock by the thread that holds it would succeed. Whether it is
  // free has to be asked from a different thread.
  std::recursive_mutex& region = qel::thread::global_critical_region::mutex();
  // launch::async forces a new thread for the attempt, and get() waits for its answer. A lock that
  // was taken is given back by the same thread before it ends, so the probe leaves the region as
  // it found it.
  auto another_thread_gets_in = [&] {
    return std::async(std::launch::async, [&] {
             const bool took = region.try_lock();
             if (took) region.unlock();
             return took;
           }).get();
  };
  // inside tells the others that the target holds the region; leave and stop are the test's orders
  // to the target. The counter after grows only while the target runs outside the region, which
  // makes it the measure of whether it is suspended.
  std::atomic<bool> inside{false};
  std::atomic<bool> leave{false};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> after{0};
  // Made first: creating a thread needs the region.
  const std::uint32_t count = Alloc(4);
  Write32(count, 0xAAAAAAAA);
  // Stays 0 until the target exists. The suspender is created before the target and spins until
  // both this handle and inside are set.
  std::atomic<std::uint32_t> target_handle{0};
  std::atomic<bool> returned{false};
  std::atomic<std::uint32_t> status{0xFFFFFFFF};
  const std::uint32_t suspender = Start([&](PPCContext& ctx) {
    while (target_handle.load() == 0 || !inside.load()) qel::thread::SyncMemory();
    // The status is stored before returned, so whoever sees returned as true can also read the
    // final status.
    status = Call(ctx, "NtSuspendThread", {target_handle.load(), count});
    returned = true;
    return 0u;
  });
  const std::uint32_t target = Start([&](PPCContext&) {
    {
      // The inner block's end releases this lock. That is the point at which the pending
      // suspension may take hold, before or early in the counting loop.
      auto global_lock = qel::thread::global_critical_region::AcquireDirect();
      inside = true;
      while (!leave.load()) qel::thread::SyncMemory();
    }
    while (!stop.load()) {
      after.fetch_add(1);
      qel::thread::SyncMemory();
    }
    return 7u;
  });
  target_handle = target;
  ASSERT_TRUE(qel::test::PollUntil([&] { return inside.load(); }));
  // The suspender is on its way while the target is still inside.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Both halves of the rule while the target is inside: the suspend call is still waiting, and the
  // region is still taken.
  EXPECT_FALSE(returned.load());
  EXPECT_FALSE(another_thread_gets_in());

  leave = true;
  // The suspender ends only after NtSuspendThread has returned, so from here on the suspension
  // must be in force.
  ASSERT_TRUE(Ends(suspender));
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(status.load(), 0u);
  EXPECT_EQ(Read32(count), 0u);  // the count before
  EXPECT_EQ(Read8(Record(target) + 0xBC), 1u);
  // Suspended outside the region: others get in, and it does not run on.
  EXPECT_TRUE(another_thread_gets_in());
  // Two readings 50 ms apart must agree; a target still running would have counted on.
  const std::uint64_t before = after.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(after.load(), before);

  EXPECT_EQ(HostCall("NtResumeThread", {target, count}), 0u);
  EXPECT_EQ(Read32(count), 1u);
  // More than 1000 further rounds show that the target is really running again.
  EXPECT_TRUE(qel::test::PollUntil([&] { return after.load() > before + 1000; }));
  // The target loops until this is set, so it must come before the wait for its end.
  stop = true;
  ASSERT_TRUE(Ends(target));
  EXPECT_EQ(ExitCode(target), 7u);
}

// An ended thread and an invalid handle fail differently. The ended one gives 0xC000004B and
// leaves the count word alone; the invalid ones give 0xC0000008 and set the count word to 0.
TEST_F(ThreadExportsTest, SuspendAndResumeOfThreadsThatAreGoneOrUnknown) {
  const std::uint32_t handle = Start([](PPCContext&) { return 0u; });
  ASSERT_TRUE(Ends(handle));
  const std::uint32_t count = Alloc(4);
  Write32(count, 0xAAAAAAAA);
  EXPECT_EQ(HostCall("NtSuspendThread", {handle, count}), 0xC000004Bu);
  EXPECT_EQ(Read32(count), 0xAAAAAAAAu);

  const std::uint32_t not_a_thread = CreateEvent(true, false);
  // One value that names no object and one that names an object of another type: both must be
  // refused in the same way.
  for (const std::uint32_t unknown : {0x4321u, not_a_thread}) {
    SCOPED_TRACE(unknown);
    for (const char* name : {"NtResumeThread", "NtSuspendThread"}) {
      Write32(count, 0xAAAAAAAA);
      EXPECT_EQ(HostCall(name, {unknown, count}), 0xC0000008u);
      EXPECT_EQ(Read32(count), 0u);
    }
  }
  // A record in guest memory that belongs to no created thread. KeResumeThread returns a status
  // and can report this; KeSuspendThread returns the previous count, so its answer is just 0.
  const std::uint32_t bare = Alloc(sizeof(X_KTHREAD));
  guest_.Write8(bare, 6);
  EXPECT_EQ(HostCall("KeResumeThread", {bare}), 0xC0000008u);
  EXPECT_EQ(HostCall("KeSuspendThread", {bare}), 0u);
}

TEST_F(ThreadExportsTest, TheHighestAffinityFlagBitChoosesTheFirstProcessor) {
  // The top byte of the creation flags is a processor mask. 0x04 has only bit 2 set and gives
  // processor 2; 0x21 has bits 0 and 5, and the higher one wins.
  const std::uint32_t handle = Start([](PPCContext&) { return 0u; }, 0x04000001);
  EXPECT_EQ(Thread(handle)->active_cpu(), 2);
  const std::uint32_t other = Start([](PPCContext&) { return 0u; }, 0x21000001);
  EXPECT_EQ(Thread(other)->active_cpu(), 5);
}

TEST_F(ThreadExportsTest, SetAffinityPicksTheHighestBitOrTheNextInTurn) {
  const std::uint32_t handle = StartParked(XThread::kCreateSuspended);
  const std::uint32_t record = Record(handle);
  XThread* thread = Thread(handle);
  const std::uint32_t previous = Alloc(4);

  // The chosen processor is kept in three places that must agree: the host object, the record at
  // 0xBF and the PCR at 0x10C.
  EXPECT_EQ(HostCall("KeSetAffinityThread", {record, 0x04, previous}), 0u);
  EXPECT_EQ(thread->active_cpu(), 2);
  EXPECT_EQ(Read8(record + 0xBF), 2);
  EXPECT_EQ(Read8(thread->pcr_ptr() + 0x10C), 2);
  // 0x30 has bits 4 and 5, so processor 5 is taken. The old affinity comes back as a mask, 1 << 2,
  // not as a processor number.
  EXPECT_EQ(HostCall("KeSetAffinityThread", {record, 0x30, previous}), 0u);
  EXPECT_EQ(Read32(previous), 1u << 2);
  EXPECT_EQ(thread->active_cpu(), 5);

  // An empty low byte takes the next processor of the round robin.
  EXPECT_EQ(HostCall("KeSetAffinityThread", {record, 0x100, previous}), 0u);
  EXPECT_EQ(Read32(previous), 1u << 5);
  // Where the round robin stands is not assumed: the first pick only has to be below 6, and the
  // second must follow it, with 5 wrapping to 0.
  const std::uint8_t first = thread->active_cpu();
  EXPECT_LT(first, 6);
  // Also shows that the pointer for the previous mask may be null.
  EXPECT_EQ(HostCall("KeSetAffinityThread", {record, 0x100, 0}), 0u);
  EXPECT_EQ(thread->active_cpu(), (first + 1) % 6);

  // A mask that is 0 as a whole is an invalid parameter, unlike 0x100, where only the low byte is
  // empty.
  EXPECT_EQ(HostCall("KeSetAffinityThread", {record, 0, previous}), 0xC000000Du);
  const std::uint32_t bare = Alloc(sizeof(X_KTHREAD));
  EXPECT_EQ(HostCall("KeSetAffinityThread", {bare, 1, previous}), 0xC0000008u);
}

TEST_F(ThreadExportsTest, BasePriorityFollowsTheTableWhenPrioritiesAreHonoured) {
  // Set before the thread starts and held for the whole test; with priorities ignored the host
  // level would not move.
  qel::test::ScopedSetting honour("ignore_thread_priorities", "false");
  const std::uint32_t handle = StartParked();
  const std::uint32_t record = Record(handle);
  // The increments sit at the edges of the bands: 15 and up give level 2, 1 to 14 give 1, 0 gives
  // 0, -1 to -14 give -1, and -15 gives -2. The record stores the increment itself, with negative
  // ones stored as 0.
  struct Case {
    std::int32_t increment;
    std::int32_t host_level;
    std::uint8_t stored;
  } cases[] = {{15, 2, 15}, {20, 2, 20}, {1, 1, 1},    {14, 1, 14},
               {0, 0, 0},   {-1, -1, 0}, {-14, -1, 0}, {-15, -2, 0}};
  // Read rather than assumed. Each set call returns the level it replaces, so every case checks
  // its predecessor: setting 20 must return the 2 that 15 left.
  std::int32_t previous_level = HostCall("KeQueryBasePriorityThread", {record});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.increment);
    // Registers carry the increment unsigned, so -15 goes in as 0xFFFFFFF1, and the result is cast
    // back to compare negative levels.
    EXPECT_EQ(static_cast<std::int32_t>(HostCall(
                  "KeSetBasePriorityThread", {record, static_cast<std::uint32_t>(c.increment)})),
              previous_level);
    EXPECT_EQ(static_cast<std::int32_t>(HostCall("KeQueryBasePriorityThread", {record})),
              c.host_level);
    EXPECT_EQ(Read8(record + 0x70), c.stored);
    previous_level = c.host_level;
  }
  // A record without a thread behind it answers 0 to both calls, the same value as a normal level.
  const std::uint32_t bare = Alloc(sizeof(X_KTHREAD));
  EXPECT_EQ(HostCall("KeQueryBasePriorityThread", {bare}), 0u);
  EXPECT_EQ(HostCall("KeSetBasePriorityThread", {bare, 3}), 0u);
  ReleaseAndJoin(handle);
}

// Runs without overriding the setting. The host level must stay where it was, while the byte at
// 0x70 still takes the 15 that guest code may read back.
TEST_F(ThreadExportsTest, IgnoredPrioritiesStillReachTheRecord) {
  const std::uint32_t handle = StartParked();
  const std::uint32_t record = Record(handle);
  const std::int32_t level = HostCall("KeQueryBasePriorityThread", {record});
  EXPECT_EQ(static_cast<std::int32_t>(HostCall("KeSetBasePriorityThread", {record, 15})), level);
  EXPECT_EQ(static_cast<std::int32_t>(HostCall("KeQueryBasePriorityThread", {record})), level);
  EXPECT_EQ(Read8(record + 0x70), 15);
  ReleaseAndJoin(handle);
}

TEST_F(ThreadExportsTest, DisableBoostExchangesTheFlag) {
  const std::uint32_t handle = StartParked(XThread::kCreateSuspended);
  const std::uint32_t record = Record(handle);
  // The call returns the flag it replaces: 0 on a new thread, then the 1 stored here. 0x101 must
  // end up as 1 in the one-byte field.
  EXPECT_EQ(HostCall("KeSetDisableBoostThread", {record, 0x101}), 0u);
  EXPECT_EQ(Read8(record + 0xBB), 1);
  EXPECT_EQ(HostCall("KeSetDisableBoostThread", {record, 0}), 1u);
  EXPECT_EQ(Read8(record + 0xBB), 0);
}

TEST_F(ThreadExportsTest, ExTerminateThreadEndsTheThreadWithItsCode) {
  std::atomic<bool> after{false};
  const std::uint32_t handle = Start([&](PPCContext& ctx) {
    // Does not return to the body: the store below must not happen, and the exit code is 0x1234
    // rather than the body's 0.
    Call(ctx, "ExTerminateThread", {0x1234});
    after.store(true);
    return 0u;
  });
  ASSERT_TRUE(Ends(handle));
  EXPECT_FALSE(after.load());
  EXPECT_EQ(ExitCode(handle), 0x1234u);
  // The record is still readable after the end, and its byte at 0xBE marks the thread as
  // terminated.
  EXPECT_EQ(Read8(Record(handle) + 0xBE), 1);
}

TEST_F(ThreadExportsTest, SetCurrentStackPointersMovesTheStack) {
  // The replacement stack, one page. Stacks grow downwards, so its high end, stack + 0x1000, is
  // the base and its low end the limit.
  const std::uint32_t stack = Alloc(0x1000);
  std::uint64_t r1 = 0;
  std::uint32_t pcr_fields[2] = {};
  std::uint32_t record = 0;
  RunOnGuestThread([&](PPCContext& ctx) {
    XThread* self = XThread::GetCurrentThread();
    record = self->guest_object();
    // The first argument becomes r1 and has to lie within the new bounds. The bounds go to both
    // the PCR and the thread record.
    Call(ctx, "KeSetCurrentStackPointers", {stack + 0xF00, record, stack, stack + 0x1000, stack});
    r1 = ctx.r1;
    pcr_fields[0] = Read32(self->pcr_ptr() + 0x70);
    pcr_fields[1] = Read32(self->pcr_ptr() + 0x74);
    return 0u;
  });
  EXPECT_EQ(r1, stack + 0xF00);
  EXPECT_EQ(pcr_fields[0], stack + 0x1000);
  EXPECT_EQ(pcr_fields[1], stack);
  EXPECT_EQ(Read32(record + 0xD0), stack);
  EXPECT_EQ(Read32(record + 0x5C), stack + 0x1000);
  EXPECT_EQ(Read32(record + 0x60), stack);
}

TEST_F(ThreadExportsTest, ProcessTypeComesFromTheThreadOrTheDpc) {
  std::uint32_t types[3] = {};
  RunOnGuestThread([&](PPCContext& ctx) {
    XThread* self = XThread::GetCurrentThread();
    auto* pcr = memory().TranslateVirtual<X_KPCR*>(self->pcr_ptr());
    // With no DPC active the type is read from the thread record. Once dpc_active is set, the
    // PCR's own field takes over, and setting the type writes there as well.
    self->guest_thread_record()->process_type = 1;
    types[0] = Call(ctx, "KeGetCurrentProcessType", {});
    pcr->dpc_active = 1;
    pcr->dpc_process_type = 2;
    types[1] = Call(ctx, "KeGetCurrentProcessType", {});
    Call(ctx, "KeSetCurrentProcessType", {0});
    types[2] = pcr->dpc_process_type;
    // Cleared before the body returns, so the thread does not go through its exit marked as
    // running a DPC.
    pcr->dpc_active = 0;
    return 0u;
  });
  EXPECT_EQ(types[0], 1u);
  EXPECT_EQ(types[1], 2u);
  EXPECT_EQ(types[2], 0u);
  // Asked from the test's own thread, which has no guest thread record to read.
  EXPECT_EQ(kernel()->process_type(), 0u);
}

TEST_F(ThreadExportsTest, ClockExports) {
  // The frequency is global to the process, so it is put back right after the check for the tests
  // that follow.
  const std::uint64_t saved = qel::chrono::Clock::guest_tick_frequency();
  qel::chrono::Clock::set_guest_tick_frequency(50000000);
  EXPECT_EQ(HostCall("KeQueryPerformanceFrequency", {}), 50000000u);
  qel::chrono::Clock::set_guest_tick_frequency(saved);

  const std::uint32_t time = Int64(0);
  // Host readings before and after bracket the export's value, so no tolerance has to be guessed.
  const std::uint64_t before = qel::chrono::Clock::QueryGuestSystemTime();
  HostCall("KeQuerySystemTime", {time});
  const std::uint64_t after = qel::chrono::Clock::QueryGuestSystemTime();
  // Guest memory is big-endian: the upper half of the time is in the first word.
  const std::uint64_t stored = (std::uint64_t{Read32(time)} << 32) | Read32(time + 4);
  EXPECT_GE(stored, before);
  EXPECT_LE(stored, after);
  HostCall("KeQuerySystemTime", {0});  // a null pointer is ignored
  EXPECT_EQ(HostCall("NtYieldExecution", {}), 0u);
}

TEST_F(ThreadExportsTest, ADelayOfOneSecondLastsAtLeastOneSecond) {
  // 10,000,000 units of 100 ns, negative for a relative delay.
  const std::uint32_t second = Int64(-10000000);
  std::uint32_t status = 1;
  Clock::duration elapsed{};
  RunOnGuestThread([&](PPCContext& ctx) {
    // Timed inside the body, so that the time to create and start the thread cannot make a short
    // delay look long enough.
    const auto start = Clock::now();
    status = Call(ctx, "KeDelayExecutionThread", {1, 0, second});
    elapsed = Clock::now() - start;
    return 0u;
  });
  EXPECT_EQ(status, 0u);
  EXPECT_GE(elapsed, std::chrono::seconds(1));
}

TEST_F(ThreadExportsTest, ADelayWithoutAnIntervalIsAnInvalidParameter) {
  std::uint32_t statuses[2] = {};
  RunOnGuestThread([&](PPCContext& ctx) {
    // The two calls differ only in the alertable argument; the missing interval must be refused
    // either way.
    statuses[0] = Call(ctx, "KeDelayExecutionThread", {1, 0, 0});
    statuses[1] = Call(ctx, "KeDelayExecutionThread", {1, 1, 0});
    return 0u;
  });
  EXPECT_EQ(statuses[0], 0xC000000Du);
  EXPECT_EQ(statuses[1], 0xC000000Du);
}

TEST_F(ThreadExportsTest, AnApcEndsAnAlertableDelayAfterItRan) {
  // Ten seconds, far longer than the APC needs to arrive, so the delay is ended by the APC and not
  // by running out.
  const std::uint32_t long_delay = Int64(-10 * 10000000ll);
  std::atomic<bool> delaying{false};
  std::vector<std::uint32_t> apcs_at_return;
  const std::uint32_t handle = Start([&](PPCContext& ctx) {
    delaying.store(true);
    const std::uint32_t status = Call(ctx, "KeDelayExecutionThread", {1, 1, long_delay});
    // Copied directly after the delay returns. An entry already present proves that the APC ran
    // before the return, not at some later wait.
    apcs_at_return = ApcsRun();
    return status;
  });
  ASSERT_TRUE(qel::test::PollUntil([&] { return delaying.load(); }));
  HostCall("NtQueueApcThread", {handle, kRecordApcRoutine, 0x55, 0, 0});
  ASSERT_TRUE(Ends(handle));
  // The body returns the delay's status, so the exit code carries it: 0xC0, the status for a wait
  // ended by a user APC.
  EXPECT_EQ(ExitCode(handle), 0xC0u);
  EXPECT_EQ(apcs_at_return, std::vector<std::uint32_t>{0x55});
}

TEST_F(ThreadExportsTest, TlsSlotsAllocateGetSetAndFree) {
  struct Seen {
    std::uint32_t slots[2];
    std::uint32_t fresh_value;
    std::uint32_t set;
    std::uint32_t value;
    std::uint32_t freed;
    std::uint32_t freed_invalid;
    std::uint32_t again;
    std::uint32_t outside_set;
    std::uint32_t outside_get;
  } seen{};
  // A title's 32 slots (loading a title sets these).
  kernel()->guest_globals()->title_process.tls_slot_bitmap[0] = 0xFFFFFFFF;
  RunOnGuestThread([&](PPCContext& ctx) {
    // A stale value in the slot that the allocation hands out next.
    Call(ctx, "KeTlsSetValue", {0, 0xDEAD});
    // Slot 0 is the lowest free one and still holds 0xDEAD. Allocation must clear it, so the next
    // read gives 0.
    seen.slots[0] = Call(ctx, "KeTlsAlloc", {});
    seen.fresh_value = Call(ctx, "KeTlsGetValue", {seen.slots[0]});
    seen.set = Call(ctx, "KeTlsSetValue", {seen.slots[0], 0x1234});
    seen.value = Call(ctx, "KeTlsGetValue", {seen.slots[0]});
    seen.slots[1] = Call(ctx, "KeTlsAlloc", {});
    seen.freed = Call(ctx, "KeTlsFree", {seen.slots[0]});
    // 0xFFFFFFFF is also what KeTlsAlloc returns when it finds no slot, so freeing a failed
    // allocation has to be refused.
    seen.freed_invalid = Call(ctx, "KeTlsFree", {0xFFFFFFFF});
    seen.again = Call(ctx, "KeTlsAlloc", {});
    // An index far outside the slots. Times four, it wraps to 0 in 32 bits, which would be the
    // offset of slot 0, so the index itself must be checked.
    seen.outside_set = Call(ctx, "KeTlsSetValue", {0x40000000, 1});
    seen.outside_get = Call(ctx, "KeTlsGetValue", {0x40000000});
    return 0u;
  });
  EXPECT_EQ(seen.slots[0], 0u);
  EXPECT_EQ(seen.fresh_value, 0u);
  EXPECT_EQ(seen.set, 1u);
  EXPECT_EQ(seen.value, 0x1234u);
  EXPECT_EQ(seen.slots[1], 1u);
  EXPECT_EQ(seen.freed, 1u);
  EXPECT_EQ(seen.freed_invalid, 0u);
  EXPECT_EQ(seen.again, 0u);  // the freed slot is the lowest free one again
  EXPECT_EQ(seen.outside_set, 0u);
  EXPECT_EQ(seen.outside_get, 0u);
}

// A host thread has no guest TLS block: allocation gives the failure value, and get and set both
// answer 0 instead of touching memory.
TEST_F(ThreadExportsTest, TlsAllocOnAHostThreadFindsNoSlot) {
  EXPECT_EQ(HostCall("KeTlsAlloc", {}), 0xFFFFFFFFu);
  EXPECT_EQ(HostCall("KeTlsGetValue", {0}), 0u);
  EXPECT_EQ(HostCall("KeTlsSetValue", {0, 1}), 0u);
}

}  // namespace
