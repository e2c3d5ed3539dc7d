// IRQL, spin-lock, critical-region and reader-writer-lock exports on guest
// threads: the IRQL byte as the guest reads it back, spin-lock ownership,
// nesting of critical regions, and reader-writer lock counts through
// readers, writers and their hand-offs.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "guest_thread_fixture.h"
#include "qel/kernel/xboxkrnl_threading.h"

namespace {

using qel::kernel::xboxkrnl::X_KSPINLOCK;
using qel::system::XThread;

// Calls the locking exports by name on guest threads and checks the guest memory they leave
// behind. Short tests make their calls in one RunOnGuestThread body, gather the results in locals
// and assert on them afterwards. Contention tests start threads that take a lock and then block on
// an event, the gate, so the test decides when a holder lets go. A blocked waiter cannot report
// that it waits, so the reader-writer tests poll the lock's own counters and go on only once the
// waiter has queued.
class LockExportsTest : public qel::test::GuestThreadFixture {
 public:
  // Mirrors the first four words of the lock record, at offsets 0, 4, 8 and 12. lock_count is -1
  // when the lock is free and rises by one for each thread that holds or waits, so one holder and
  // one waiter give 1. It is public because the stream operator outside the class names it.
  struct Counts {
    std::int32_t lock_count;
    std::uint32_t writers_waiting;
    std::uint32_t readers_waiting;
    std::uint32_t readers_entered;
    bool operator==(const Counts&) const = default;
  };

 protected:
  std::uint32_t NewRwLock() {
    const std::uint32_t lock = Alloc(56);
    // A zero that a test later reads must have been written by the initializer, and a byte it
    // skips still reads 0xAA.
    memory().Fill(lock, 56, 0xAA);
    HostCall("ExInitializeReadWriteLock", {lock});
    return lock;
  }
  // Read under the record's spin lock, as the exports change them.
  Counts CountsOf(std::uint32_t lock) {
    // The record's last word, at offset 52 of 56, is the spin lock that guards the counters.
    // Holding it across all four reads gives one consistent set, not a mix from before and after
    // another thread's change.
    auto* spin_lock = memory().TranslateVirtual<X_KSPINLOCK*>(lock + 52);
    // The context is null, so this works both from the test's own thread and from inside a guest
    // thread body.
    qel::kernel::xboxkrnl::plKeKfAcquireSpinLock(nullptr, spin_lock, false);
    const Counts counts{static_cast<std::int32_t>(Read32(lock)), Read32(lock + 4), Read32(lock + 8),
                        Read32(lock + 12)};
    qel::kernel::xboxkrnl::plKeKfReleaseSpinLock(nullptr, spin_lock, 0, false);
    return counts;
  }
  // A thread that takes the lock, says so, holds it until `gate` is set and
  // releases it.
  std::uint32_t StartHolder(std::uint32_t lock, const char* acquire, std::uint32_t gate,
                            std::atomic<int>* entered, Counts* at_entry = nullptr) {
    // The arguments are captured by value because StartHolder returns while the thread may not
    // have run yet. `entered` and `at_entry` still point at the test's locals, so a test waits for
    // the thread to end before it returns.
    return Start([=, this](PPCContext& ctx) {
      Call(ctx, acquire, {lock});
      // The counts are stored before `entered` is raised, so a test that has seen the new value of
      // `entered` can read them even while this thread still holds the lock.
      if (at_entry) *at_entry = CountsOf(lock);
      entered->fetch_add(1);
      Call(ctx, "NtWaitForSingleObjectEx", {gate, 1, 0, 0});
      Call(ctx, "ExReleaseReadWriteLock", {lock});
      return 0u;
    });
  }
  // Reads the byte at offset 0x18 of the thread's PCR, the guest's own copy of the level, rather
  // than any host-side state.
  std::uint8_t Irql(const XThread* thread) { return Read8(thread->pcr_ptr() + 0x18); }
};

// Lets a failed EXPECT_EQ print the four counters by value, for example {1, 1, 0, 0}, in place of
// raw bytes.
std::ostream& operator<<(std::ostream& out, const LockExportsTest::Counts& c) {
  return out << "{" << c.lock_count << ", " << c.writers_waiting << ", " << c.readers_waiting
             << ", " << c.readers_entered << "}";
}

// The acquire returns the level it found, 0, raises the IRQL to 2 and stores the owner's PCR
// address in the lock word. The release clears the word and stores whatever level it is handed,
// which the second round shows by passing 2 instead of the saved 0.
TEST_F(LockExportsTest, SpinLockRaisesTheIrqlAndHoldsTheOwnersPcr) {
  const std::uint32_t lock = Alloc(4);
  struct Seen {
    std::uint32_t previous;
    std::uint8_t irql_held;
    std::uint32_t word_held;
    std::uint8_t irql_after;
    std::uint32_t word_after;
    std::uint8_t irql_kept;
    std::uint32_t pcr;
  } seen{};
  RunOnGuestThread([&](PPCContext& ctx) {
    XThread* self = XThread::GetCurrentThread();
    seen.pcr = self->pcr_ptr();
    seen.previous = Call(ctx, "KfAcquireSpinLock", {lock});
    seen.irql_held = Irql(self);
    seen.word_held = Read32(lock);
    Call(ctx, "KfReleaseSpinLock", {lock, seen.previous});
    seen.irql_after = Irql(self);
    seen.word_after = Read32(lock);
    // Released with an old level of 2 the IRQL stays raised.
    const std::uint32_t again = Call(ctx, "KfAcquireSpinLock", {lock});
    Call(ctx, "KfReleaseSpinLock", {lock, 2});
    seen.irql_kept = Irql(self);
    // `again` holds the level from before the second acquire, so the thread ends at the IRQL it
    // started with.
    Call(ctx, "KfLowerIrql", {again});
    return 0u;
  });
  EXPECT_EQ(seen.previous, 0u);
  EXPECT_EQ(seen.irql_held, 2);
  EXPECT_EQ(seen.word_held, seen.pcr);
  EXPECT_EQ(seen.irql_after, 0);
  EXPECT_EQ(seen.word_after, 0u);
  EXPECT_EQ(seen.irql_kept, 2);
}

// The lock is not recursive: the second try comes from the thread that already owns it, and it
// still returns 0 and leaves the owner word alone.
TEST_F(LockExportsTest, TryToAcquireTakesOnlyAFreeLock) {
  const std::uint32_t lock = Alloc(4);
  std::uint32_t results[2] = {};
  std::uint32_t words[3] = {};
  // Starts at a value the test does not expect, so a body that never ran cannot pass for an IRQL
  // of 0.
  std::uint8_t irql = 0xFF;
  RunOnGuestThread([&](PPCContext& ctx) {
    XThread* self = XThread::GetCurrentThread();
    results[0] = Call(ctx, "KeTryToAcquireSpinLockAtRaisedIrql", {lock});
    words[0] = Read32(lock);
    results[1] = Call(ctx, "KeTryToAcquireSpinLockAtRaisedIrql", {lock});
    words[1] = Read32(lock);
    Call(ctx, "KeReleaseSpinLockFromRaisedIrql", {lock});
    // This form waits for the lock, so it returns only because the release above cleared the word.
    Call(ctx, "KeAcquireSpinLockAtRaisedIrql", {lock});
    words[2] = Read32(lock);
    irql = Irql(self);  // never touched by the raised-IRQL forms
    Call(ctx, "KeReleaseSpinLockFromRaisedIrql", {lock});
    return 0u;
  });
  EXPECT_EQ(results[0], 1u);
  EXPECT_NE(words[0], 0u);
  EXPECT_EQ(results[1], 0u);
  EXPECT_EQ(words[1], words[0]);
  EXPECT_EQ(words[2], words[0]);
  EXPECT_EQ(irql, 0);
  EXPECT_EQ(Read32(lock), 0u);
}

TEST_F(LockExportsTest, ASpinLockExcludesAnotherGuestThread) {
  const std::uint32_t lock = Alloc(4);
  const std::uint32_t gate = CreateEvent(true, false);
  std::atomic<int> holding{0};
  std::atomic<bool> rival_in{false};
  // The holder blocks on the gate while it owns the spin lock, which keeps the lock taken for as
  // long as the test needs.
  const std::uint32_t holder = Start([&](PPCContext& ctx) {
    const std::uint32_t irql = Call(ctx, "KfAcquireSpinLock", {lock});
    holding.store(1);
    Call(ctx, "NtWaitForSingleObjectEx", {gate, 1, 0, 0});
    Call(ctx, "KfReleaseSpinLock", {lock, irql});
    return 0u;
  });
  // The rival may start only after the holder owns the lock. Otherwise its try could succeed and
  // the roles would be swapped.
  ASSERT_TRUE(qel::test::PollUntil([&] { return holding.load() == 1; }));
  const std::uint32_t rival = Start([&](PPCContext& ctx) {
    const std::uint32_t try_result = Call(ctx, "KeTryToAcquireSpinLockAtRaisedIrql", {lock});
    const std::uint32_t irql = Call(ctx, "KfAcquireSpinLock", {lock});
    rival_in.store(true);
    Call(ctx, "KfReleaseSpinLock", {lock, irql});
    // The exit code carries the result of the try out to the test.
    return try_result;
  });
  // Gives the rival time to get in wrongly. A slow rival does not make the next check fail,
  // because it stays out until the gate is set.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(rival_in.load());
  EXPECT_EQ(Load32(lock), Thread(holder)->pcr_ptr());
  HostCall("NtSetEvent", {gate, 0});
  ASSERT_TRUE(Ends(holder));
  ASSERT_TRUE(Ends(rival));
  EXPECT_TRUE(rival_in.load());
  EXPECT_EQ(ExitCode(rival), 0u);  // the try failed while the lock was held
}

// Raise and lower compare nothing with the current level; they store the low byte of their
// argument. The level runs 0, 2, 1, 2, 0: 0x101 is stored as 1, and each raise returns the level
// it replaced.
TEST_F(LockExportsTest, IrqlExportsStoreWhatTheyAreGiven) {
  std::uint32_t results[3] = {};
  std::uint8_t levels[3] = {};
  RunOnGuestThread([&](PPCContext& ctx) {
    XThread* self = XThread::GetCurrentThread();
    results[0] = Call(ctx, "KeRaiseIrqlToDpcLevel", {});
    levels[0] = Irql(self);
    results[1] = Call(ctx, "KfRaiseIrql", {0x101});  // lower than now: still stored
    levels[1] = Irql(self);
    Call(ctx, "KfLowerIrql", {2});  // higher than now: still stored
    levels[2] = Irql(self);
    // Besides giving the third result, this puts the thread back at level 0 before it ends.
    results[2] = Call(ctx, "KfRaiseIrql", {0});
    return 0u;
  });
  EXPECT_EQ(results[0], 0u);
  EXPECT_EQ(levels[0], 2);
  EXPECT_EQ(results[1], 2u);
  EXPECT_EQ(levels[1], 1);
  EXPECT_EQ(levels[2], 2);
  EXPECT_EQ(results[2], 2u);
}

// Each enter takes one from the counter and each leave adds one, so two enters give -2 and two
// leaves restore the first bytes. While it is not zero, a queued user APC stays queued even
// through an alertable wait.
TEST_F(LockExportsTest, CriticalRegionsNestAndHoldBackUserApcs) {
  std::uint8_t before[4] = {};
  std::uint32_t nested = 0;
  std::uint8_t after[4] = {};
  // 99 is neither of the expected counts, 0 and 1, so a value that was never written shows up as a
  // failure.
  std::size_t apcs_inside = 99;
  std::size_t apcs_outside = 99;
  // A zero interval makes the delay a bare alertable point where a pending APC can run, without a
  // real sleep.
  const std::uint32_t poll = Int64(0);
  RunOnGuestThread([&](PPCContext& ctx) {
    XThread* self = XThread::GetCurrentThread();
    const std::uint32_t counter = self->guest_object() + 0xB0;
    std::memcpy(before, memory().TranslateVirtual(counter), 4);
    Call(ctx, "KeEnterCriticalRegion", {});
    Call(ctx, "KeEnterCriticalRegion", {});
    // Host byte order: only whether it is zero matters.
    std::memcpy(&nested, memory().TranslateVirtual(counter), 4);
    Call(ctx, "NtQueueApcThread", {self->handle(), kRecordApcRoutine, 0x99, 0, 0});
    Call(ctx, "KeDelayExecutionThread", {1, 1, poll});
    apcs_inside = ApcsRun().size();
    Call(ctx, "KeLeaveCriticalRegion", {});
    Call(ctx, "KeLeaveCriticalRegion", {});
    std::memcpy(after, memory().TranslateVirtual(counter), 4);
    // The same call as inside the region. Now that the counter is back, it delivers the APC queued
    // earlier, and the count goes from 0 to 1.
    Call(ctx, "KeDelayExecutionThread", {1, 1, poll});
    apcs_outside = ApcsRun().size();
    return 0u;
  });
  EXPECT_EQ(nested, static_cast<std::uint32_t>(-2));
  EXPECT_EQ(std::memcmp(before, after, 4), 0);
  EXPECT_EQ(apcs_inside, 0u);
  EXPECT_EQ(apcs_outside, 1u);
}

// Pins down the layout of the fresh record, including bytes the initializer must leave as they
// were.
TEST_F(LockExportsTest, ANewReadWriteLockIsFree) {
  const std::uint32_t lock = NewRwLock();
  EXPECT_EQ(CountsOf(lock), (Counts{-1, 0, 0, 0}));
  EXPECT_EQ(Read8(lock + 16), 1);     // writer event: synchronization
  EXPECT_EQ(Read32(lock + 20), 0u);   // not signalled
  EXPECT_EQ(Read8(lock + 24), 'Q');   // bound
  EXPECT_EQ(Read8(lock + 32), 5);     // reader semaphore
  EXPECT_EQ(Read8(lock + 33), 0xAA);  // header bytes it does not write
  EXPECT_EQ(Read32(lock + 36), 0u);   // count 0
  EXPECT_EQ(Read8(lock + 40), 'Q');   // bound
  EXPECT_EQ(Read32(lock + 48), 0x7FFFFFFFu);
  EXPECT_EQ(Read32(lock + 52), 0u);  // spin lock
}

// Two shared acquires take lock_count from -1 to 1 and readers_entered to 2. The successful try
// adds a third hold, so three releases are needed; the failed exclusive try must leave nothing to
// undo.
TEST_F(LockExportsTest, TwoReadersShareTheLock) {
  const std::uint32_t lock = NewRwLock();
  Counts held{};
  Counts released{};
  std::uint32_t tries[3] = {};
  RunOnGuestThread([&](PPCContext& ctx) {
    Call(ctx, "ExAcquireReadWriteLockShared", {lock});
    Call(ctx, "ExAcquireReadWriteLockShared", {lock});
    held = CountsOf(lock);
    tries[0] = Call(ctx, "ExTryToAcquireReadWriteLockExclusive", {lock});
    tries[1] = Call(ctx, "ExTryToAcquireReadWriteLockShared", {lock});
    Call(ctx, "ExReleaseReadWriteLock", {lock});
    Call(ctx, "ExReleaseReadWriteLock", {lock});
    Call(ctx, "ExReleaseReadWriteLock", {lock});
    released = CountsOf(lock);
    return 0u;
  });
  EXPECT_EQ(held, (Counts{1, 0, 0, 2}));
  EXPECT_EQ(tries[0], 0u);  // readers hold it
  EXPECT_EQ(tries[1], 1u);  // a third reader gets in
  EXPECT_EQ(released, (Counts{-1, 0, 0, 0}));
  EXPECT_EQ(Read32(lock + 52), 0u);
}

// An exclusive owner shows only as a lock_count of 0 with no readers entered. Both later tries
// fail without changing the counts, so a single release brings back -1.
TEST_F(LockExportsTest, TryExclusiveTakesOnlyAFreeLockAndKeepsReadersOut) {
  const std::uint32_t lock = NewRwLock();
  std::uint32_t tries[3] = {};
  Counts held{};
  RunOnGuestThread([&](PPCContext& ctx) {
    tries[0] = Call(ctx, "ExTryToAcquireReadWriteLockExclusive", {lock});
    held = CountsOf(lock);
    tries[1] = Call(ctx, "ExTryToAcquireReadWriteLockExclusive", {lock});
    tries[2] = Call(ctx, "ExTryToAcquireReadWriteLockShared", {lock});
    Call(ctx, "ExReleaseReadWriteLock", {lock});
    return 0u;
  });
  EXPECT_EQ(tries[0], 1u);
  EXPECT_EQ(held, (Counts{0, 0, 0, 0}));
  EXPECT_EQ(tries[1], 0u);
  EXPECT_EQ(tries[2], 0u);
  EXPECT_EQ(CountsOf(lock), (Counts{-1, 0, 0, 0}));
}

TEST_F(LockExportsTest, AWriterHandsTheLockToTheWaitingWriter) {
  const std::uint32_t lock = NewRwLock();
  const std::uint32_t first_gate = CreateEvent(true, false);
  // Created already set, so the second writer passes its gate as soon as it owns the lock.
  const std::uint32_t second_gate = CreateEvent(true, true);
  std::atomic<int> first_in{0};
  std::atomic<int> second_in{0};
  Counts second_at_entry{};
  const std::uint32_t first =
      StartHolder(lock, "ExAcquireReadWriteLockExclusive", first_gate, &first_in);
  ASSERT_TRUE(qel::test::PollUntil([&] { return first_in.load() == 1; }));
  const std::uint32_t second = StartHolder(lock, "ExAcquireReadWriteLockExclusive", second_gate,
                                           &second_in, &second_at_entry);
  // Shows that the second writer has queued, which it cannot announce itself while it is blocked
  // in the acquire.
  ASSERT_TRUE(qel::test::PollUntil([&] { return CountsOf(lock).writers_waiting == 1; }));
  EXPECT_EQ(CountsOf(lock), (Counts{1, 1, 0, 0}));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(second_in.load(), 0);

  HostCall("NtSetEvent", {first_gate, 0});
  ASSERT_TRUE(Ends(first));
  ASSERT_TRUE(Ends(second));
  EXPECT_EQ(second_in.load(), 1);
  // The hand-off took the second writer out of the waiting count, and lock_count fell from 1 to 0
  // without passing through the free state's -1 as seen by that writer.
  EXPECT_EQ(second_at_entry, (Counts{0, 0, 0, 0}));
  EXPECT_EQ(CountsOf(lock), (Counts{-1, 0, 0, 0}));
}

TEST_F(LockExportsTest, AWriterAdmitsAllWaitingReadersAtOnce) {
  const std::uint32_t lock = NewRwLock();
  const std::uint32_t writer_gate = CreateEvent(true, false);
  // One NtSetEvent on this gate has to let three readers go, so the event must stay set after the
  // first wait.
  const std::uint32_t reader_gate = CreateEvent(true, false);
  std::atomic<int> writer_in{0};
  std::atomic<int> readers_in{0};
  const std::uint32_t writer =
      StartHolder(lock, "ExAcquireReadWriteLockExclusive", writer_gate, &writer_in);
  ASSERT_TRUE(qel::test::PollUntil([&] { return writer_in.load() == 1; }));
  std::uint32_t readers[3];
  for (std::uint32_t& reader : readers) {
    reader = StartHolder(lock, "ExAcquireReadWriteLockShared", reader_gate, &readers_in);
  }
  ASSERT_TRUE(qel::test::PollUntil([&] { return CountsOf(lock).readers_waiting == 3; }));
  // The writer accounts for 0 and each queued reader adds one, which gives 3.
  EXPECT_EQ(CountsOf(lock), (Counts{3, 0, 3, 0}));
  EXPECT_EQ(readers_in.load(), 0);

  HostCall("NtSetEvent", {writer_gate, 0});
  ASSERT_TRUE(Ends(writer));
  // The readers' gate is still shut, so reaching 3 proves that all of them hold the lock together.
  // Their count has moved from waiting to entered, and lock_count dropped by one for the writer.
  ASSERT_TRUE(qel::test::PollUntil([&] { return readers_in.load() == 3; }));
  EXPECT_EQ(CountsOf(lock), (Counts{2, 0, 0, 3}));

  HostCall("NtSetEvent", {reader_gate, 0});
  for (std::uint32_t reader : readers) ASSERT_TRUE(Ends(reader));
  EXPECT_EQ(CountsOf(lock), (Counts{-1, 0, 0, 0}));
}

// A waiting writer bars new readers even though the current holder is a reader. lock_count falls
// by one with each release: 2 with all three threads present, then 1, then 0, then -1.
TEST_F(LockExportsTest, AReaderQueuesBehindAWaitingWriter) {
  const std::uint32_t lock = NewRwLock();
  const std::uint32_t first_gate = CreateEvent(true, false);
  const std::uint32_t writer_gate = CreateEvent(true, false);
  const std::uint32_t late_gate = CreateEvent(true, true);
  std::atomic<int> first_in{0};
  std::atomic<int> writer_in{0};
  std::atomic<int> late_in{0};
  Counts writer_at_entry{};
  Counts late_at_entry{};

  const std::uint32_t first =
      StartHolder(lock, "ExAcquireReadWriteLockShared", first_gate, &first_in);
  ASSERT_TRUE(qel::test::PollUntil([&] { return first_in.load() == 1; }));
  const std::uint32_t writer = StartHolder(lock, "ExAcquireReadWriteLockExclusive", writer_gate,
                                           &writer_in, &writer_at_entry);
  // The late reader must start after the writer has queued; before that it would simply join the
  // first reader.
  ASSERT_TRUE(qel::test::PollUntil([&] { return CountsOf(lock).writers_waiting == 1; }));
  const std::uint32_t late =
      StartHolder(lock, "ExAcquireReadWriteLockShared", late_gate, &late_in, &late_at_entry);
  ASSERT_TRUE(qel::test::PollUntil([&] { return CountsOf(lock).readers_waiting == 1; }));
  // The reader did not join the one holding the lock.
  EXPECT_EQ(CountsOf(lock), (Counts{2, 1, 1, 1}));
  EXPECT_EQ(late_in.load(), 0);

  // The first reader leaves: the writer comes in, the late reader still waits.
  HostCall("NtSetEvent", {first_gate, 0});
  ASSERT_TRUE(Ends(first));
  ASSERT_TRUE(qel::test::PollUntil([&] { return writer_in.load() == 1; }));
  EXPECT_EQ(writer_at_entry, (Counts{1, 0, 1, 0}));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(late_in.load(), 0);

  // The writer leaves: the late reader comes in.
  HostCall("NtSetEvent", {writer_gate, 0});
  ASSERT_TRUE(Ends(writer));
  ASSERT_TRUE(Ends(late));
  EXPECT_EQ(late_at_entry, (Counts{0, 0, 0, 1}));
  EXPECT_EQ(CountsOf(lock), (Counts{-1, 0, 0, 0}));
}

}  // namespace
