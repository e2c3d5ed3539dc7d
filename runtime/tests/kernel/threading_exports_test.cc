// Guest spin locks, the APC queue helpers and the APC, DPC and interlocked
// list exports, on records the tests lay out in guest memory.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "qel/core/byte_order.h"
#include "qel/kernel/xboxkrnl_threading.h"
#include "qel/memory/xmemory.h"
#include "qel/system/export_registry.h"
#include "qel/system/guest_list.h"
#include "qel/system/kernel_state.h"
#include "qel/system/ppc_context.h"
#include "qel/system/xthread.h"
#include "qel_test/guest_runtime.h"

namespace {

using qel::kernel::xboxkrnl::X_KSPINLOCK;
using qel::system::X_KTHREAD;
using qel::system::XAPC;

// Exercises the spin lock and APC helpers directly, and the exports by name, without starting
// guest threads. Records are laid out by hand in zeroed guest memory, and arguments go in through
// the registers of a PPCContext built for the call. Code that needs an IRQL or a lock owner finds
// it through r13, which ContextWithPcr points at a new PCR. Results are read back from guest
// memory by offset, so these tests also fix the record layouts.
class ThreadingExportsTest : public testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running on a runtime that did not start.
  void SetUp() override { ASSERT_TRUE(guest_.ok()); }

  qel::memory::Memory& memory() { return guest_.memory(); }
  std::uint32_t Alloc(std::uint32_t size) {
    const std::uint32_t address = memory().SystemHeapAlloc(size);
    EXPECT_NE(address, 0u);
    // The tests count on zeroed records, for instance a lock word of 0 for a free lock.
    memory().Zero(address, size);
    return address;
  }
  template <typename T>
  T* Host(std::uint32_t address) {
    return memory().TranslateVirtual<T*>(address);
  }
  // A context whose r13 names a fresh PCR with the given IRQL.
  PPCContext ContextWithPcr(std::uint8_t irql) {
    PPCContext ctx{};
    // Each context gets a PCR of its own. Its address doubles as the lock owner's identity, so two
    // contexts count as two different owners.
    const std::uint32_t pcr = Alloc(0x2D8);
    Host<std::uint8_t>(pcr)[0x18] = irql;
    ctx.r13 = pcr;
    return ctx;
  }
  std::uint8_t Irql(const PPCContext& ctx) {
    return Host<std::uint8_t>(static_cast<std::uint32_t>(ctx.r13))[0x18];
  }
  // A bare X_KTHREAD with empty APC queues that accepts APCs.
  std::uint32_t MakeThreadRecord() {
    const std::uint32_t thread = Alloc(sizeof(X_KTHREAD));
    // An empty guest list is a head that points to itself, so zeroed memory is not yet a valid
    // queue.
    for (std::uint32_t mode = 0; mode < 2; ++mode) {
      qel::system::util::InitializeGuestList(&memory(), QueueHead(thread, mode));
    }
    Host<X_KTHREAD>(thread)->may_queue_apcs = 1;
    return thread;
  }
  // Two list heads of 8 bytes each: mode 0 at 0x74 and mode 1 at 0x7C.
  static std::uint32_t QueueHead(std::uint32_t thread, std::uint32_t mode) {
    return thread + 0x74 + 8 * mode;
  }
  // The records of a queue, first to last.
  std::vector<std::uint32_t> Queue(std::uint32_t thread, std::uint32_t mode) {
    std::vector<std::uint32_t> records;
    const std::uint32_t head = QueueHead(thread, mode);
    // The list is circular and ends where a link leads back to the head. Links point at the entry
    // inside the record, 8 bytes in, hence the subtraction.
    for (std::uint32_t entry = guest_.Read32(head); entry != head; entry = guest_.Read32(entry)) {
      records.push_back(entry - 8);
      // Without this a damaged chain would loop for ever. As it is, 17 records come back and the
      // comparison fails.
      if (records.size() > 16) break;  // a broken chain
    }
    return records;
  }
  std::uint32_t MakeApc(std::uint32_t thread, std::uint32_t normal_routine, std::uint32_t mode) {
    const std::uint32_t apc = Alloc(sizeof(XAPC));
    // The routine addresses are only stored and compared; no test here delivers an APC, so nothing
    // needs to be at them.
    qel::kernel::xboxkrnl::plKeInitializeApc(Host<XAPC>(apc), thread, 0x82000100, 0, normal_routine,
                                             mode, 0x1234);
    return apc;
  }
  // Returns void because the fatal assertion needs it. If the lookup fails, the test goes on with
  // the registers unchanged.
  void Call(const char* name, PPCContext& ctx) {
    PPCFunc* function = qel::ppc::LookupExportFunction(name);
    ASSERT_NE(function, nullptr) << name;
    function(ctx, memory().virtual_membase());
  }
  std::uint32_t Call(const char* name, std::initializer_list<std::uint64_t> args) {
    PPCContext ctx{};
    // Arguments fill r3 to r9 in order, so a call may pass seven at most; an eighth would index
    // past this array.
    std::uint64_t* registers[] = {&ctx.r3, &ctx.r4, &ctx.r5, &ctx.r6, &ctx.r7, &ctx.r8, &ctx.r9};
    std::size_t i = 0;
    for (std::uint64_t arg : args) *registers[i++] = arg;
    Call(name, ctx);
    // The result comes back in r3, the register that held the first argument, and only its low 32
    // bits count.
    return static_cast<std::uint32_t>(ctx.r3);
  }

  qel::test::GuestRuntime guest_;
};

TEST_F(ThreadingExportsTest, SpinLockHoldsTheOwnersPcrBigEndianAndRaisesTheIrql) {
  // Starts at IRQL 1 so that the old level returned by the acquire differs from both 0 and the
  // raised level 2.
  PPCContext ctx = ContextWithPcr(1);
  const std::uint32_t lock = Alloc(4);
  EXPECT_EQ(qel::kernel::xboxkrnl::plKeKfAcquireSpinLock(&ctx, Host<X_KSPINLOCK>(lock), true), 1u);
  EXPECT_EQ(guest_.Read32(lock), static_cast<std::uint32_t>(ctx.r13));
  EXPECT_EQ(Irql(ctx), 2);
  qel::kernel::xboxkrnl::plKeKfReleaseSpinLock(&ctx, Host<X_KSPINLOCK>(lock), 1, true);
  EXPECT_EQ(guest_.Read32(lock), 0u);
  EXPECT_EQ(Irql(ctx), 1);
}

TEST_F(ThreadingExportsTest, ReleaseLowersOnlyToPassiveOrApcLevel) {
  // Only an old level of 0 or 1 is restored, and only when lowering is asked for. With an old
  // level of 2, or with lower false, the IRQL stays at 2.
  struct Case {
    std::uint32_t old_irql;
    bool lower;
    std::uint8_t expected;
  } cases[] = {{0, true, 0}, {1, true, 1}, {2, true, 2}, {0, false, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.old_irql << " " << c.lower);
    PPCContext ctx = ContextWithPcr(2);
    const std::uint32_t lock = Alloc(4);
    // Taken without raising, as the context is already at level 2; the release is then the only
    // step that can change it.
    qel::kernel::xboxkrnl::plKeKfAcquireSpinLock(&ctx, Host<X_KSPINLOCK>(lock), false);
    EXPECT_EQ(Irql(ctx), 2);
    qel::kernel::xboxkrnl::plKeKfReleaseSpinLock(&ctx, Host<X_KSPINLOCK>(lock), c.old_irql,
                                                 c.lower);
    EXPECT_EQ(Irql(ctx), c.expected);
  }
}

// A null context means a caller without a PCR. The lock word then holds a fixed owner value, and
// the old level is reported as 0 because there is no IRQL to read or raise.
TEST_F(ThreadingExportsTest, HostCallerTakesTheLockAsHostOwnerWithoutIrql) {
  const std::uint32_t lock = Alloc(4);
  EXPECT_EQ(qel::kernel::xboxkrnl::plKeKfAcquireSpinLock(nullptr, Host<X_KSPINLOCK>(lock), true),
            0u);
  EXPECT_EQ(guest_.Read32(lock), qel::kernel::xboxkrnl::kHostSpinLockOwner);
  qel::kernel::xboxkrnl::plKeKfReleaseSpinLock(nullptr, Host<X_KSPINLOCK>(lock), 0, true);
  EXPECT_EQ(guest_.Read32(lock), 0u);
}

TEST_F(ThreadingExportsTest, SpinLockExcludesASecondThreadUntilReleased) {
  PPCContext first = ContextWithPcr(0);
  PPCContext second = ContextWithPcr(0);
  const std::uint32_t lock = Alloc(4);
  auto* word = Host<X_KSPINLOCK>(lock);
  qel::kernel::xboxkrnl::plKeKfAcquireSpinLock(&first, word, true);
  std::atomic<bool> acquired{false};
  std::uint32_t owner_seen = 0;
  // The rival reads the owner while it holds the lock, before it releases it. owner_seen needs no
  // atomic, since the test reads it only after the join.
  std::thread rival([&] {
    qel::kernel::xboxkrnl::plKeKfAcquireSpinLock(&second, word, true);
    acquired.store(true);
    owner_seen = guest_.Read32(lock);
    qel::kernel::xboxkrnl::plKeKfReleaseSpinLock(&second, word, 0, true);
  });
  // Time for the rival to reach the lock; if exclusion failed, it would set acquired in this span.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(acquired.load());
  // The rival spins on the word meanwhile: read it as it does, atomically.
  const std::uint32_t held =
      std::atomic_ref<std::uint32_t>(*memory().TranslateVirtual<std::uint32_t*>(lock)).load();
  // The raw load yields the word in guest byte order, so it is swapped before comparing. Read32
  // does that elsewhere, but not atomically.
  EXPECT_EQ(qel::ByteSwap(held), static_cast<std::uint32_t>(first.r13));
  qel::kernel::xboxkrnl::plKeKfReleaseSpinLock(&first, word, 0, true);
  rival.join();
  EXPECT_TRUE(acquired.load());
  EXPECT_EQ(owner_seen, static_cast<std::uint32_t>(second.r13));
}

TEST_F(ThreadingExportsTest, InitializeApcWritesTheRecord) {
  // Both cases pass mode 1 and context 0x1234. Without a normal routine neither has a meaning, so
  // the second case expects 0 for both.
  struct Case {
    std::uint32_t normal_routine;
    std::uint8_t mode;
    std::uint32_t context;
  } cases[] = {{0x82000200, 1, 0x1234}, {0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.normal_routine);
    const std::uint32_t apc = Alloc(sizeof(XAPC));
    // A pattern shows which fields are written: those that stay 0xAA are left for the insertion to
    // fill.
    memory().Fill(apc, sizeof(XAPC), 0xAA);
    Call("KeInitializeApc", {apc, 0x40001000, 0x82000100, 0x82000104, c.normal_routine, 1, 0x1234});
    EXPECT_EQ(guest_.Read8(apc), 0x12);
    EXPECT_EQ(guest_.Read8(apc + 1), 0x00);
    EXPECT_EQ(guest_.Read8(apc + 2), c.mode);
    EXPECT_EQ(guest_.Read8(apc + 3), 0);
    EXPECT_EQ(guest_.Read32(apc + 4), 0x40001000u);
    EXPECT_EQ(guest_.Read32(apc + 8), 0xAAAAAAAAu);  // links untouched
    EXPECT_EQ(guest_.Read32(apc + 0x10), 0x82000100u);
    EXPECT_EQ(guest_.Read32(apc + 0x14), 0x82000104u);
    EXPECT_EQ(guest_.Read32(apc + 0x18), c.normal_routine);
    EXPECT_EQ(guest_.Read32(apc + 0x1C), c.context);
    EXPECT_EQ(guest_.Read32(apc + 0x20), 0xAAAAAAAAu);  // arguments untouched
  }
}

TEST_F(ThreadingExportsTest, InsertQueueApcQueuesOnceInOrder) {
  const std::uint32_t thread = MakeThreadRecord();
  const std::uint32_t a = MakeApc(thread, 0x82000200, 1);
  const std::uint32_t b = MakeApc(thread, 0x82000204, 1);
  EXPECT_EQ(Call("KeInsertQueueApc", {a, 11, 12, 0}), 1u);
  // An APC that is already queued is refused, and the refusal must not replace its arguments: 11
  // and 12 are still there below, not 21 and 22.
  EXPECT_EQ(Call("KeInsertQueueApc", {a, 21, 22, 0}), 0u);
  EXPECT_EQ(Call("KeInsertQueueApc", {b, 31, 32, 0}), 1u);
  EXPECT_EQ(Queue(thread, 1), (std::vector<std::uint32_t>{a, b}));
  EXPECT_TRUE(Queue(thread, 0).empty());
  // The byte at 3 marks the record as queued; insertion and removal rely on it to refuse a second
  // time.
  EXPECT_EQ(guest_.Read8(a + 3), 1);
  EXPECT_EQ(guest_.Read32(a + 0x20), 11u);
  EXPECT_EQ(guest_.Read32(a + 0x24), 12u);
  EXPECT_EQ(guest_.Read32(thread + 0x8C), 0u);  // lock released
}

TEST_F(ThreadingExportsTest, InsertQueueApcRefusesThreadsThatTakeNone) {
  const std::uint32_t thread = MakeThreadRecord();
  // The flag is checked before anything is written, so a refused APC keeps its queued mark and its
  // arguments at 0 and can be inserted later.
  Host<X_KTHREAD>(thread)->may_queue_apcs = 0;
  const std::uint32_t apc = MakeApc(thread, 0x82000200, 1);
  EXPECT_EQ(Call("KeInsertQueueApc", {apc, 11, 12, 0}), 0u);
  EXPECT_EQ(guest_.Read8(apc + 3), 0);
  EXPECT_EQ(guest_.Read32(apc + 0x20), 0u);
  EXPECT_TRUE(Queue(thread, 1).empty());
  // An APC that names no thread has no queue to go to and is refused as well.
  const std::uint32_t orphan = MakeApc(0, 0x82000200, 1);
  EXPECT_EQ(Call("KeInsertQueueApc", {orphan, 1, 2, 0}), 0u);
}

TEST_F(ThreadingExportsTest, SpecialKernelApcGoesBeforeTheFirstNormalOne) {
  const std::uint32_t thread = MakeThreadRecord();
  const std::uint32_t normal1 = MakeApc(thread, 0x82000200, 0);
  const std::uint32_t normal2 = MakeApc(thread, 0x82000204, 0);
  // An APC without a normal routine is a special one. It is inserted last and still comes out
  // first, ahead of both normal ones.
  const std::uint32_t special = MakeApc(thread, 0, 0);
  Call("KeInsertQueueApc", {normal1, 0, 0, 0});
  Call("KeInsertQueueApc", {normal2, 0, 0, 0});
  EXPECT_EQ(Call("KeInsertQueueApc", {special, 0, 0, 0}), 1u);
  EXPECT_EQ(Queue(thread, 0), (std::vector<std::uint32_t>{special, normal1, normal2}));
}

TEST_F(ThreadingExportsTest, RemoveQueueApcRestoresTheQueue) {
  const std::uint32_t thread = MakeThreadRecord();
  const std::uint32_t a = MakeApc(thread, 0x82000200, 1);
  const std::uint32_t b = MakeApc(thread, 0x82000204, 1);
  Call("KeInsertQueueApc", {a, 0, 0, 0});
  Call("KeInsertQueueApc", {b, 0, 0, 0});
  EXPECT_EQ(Call("KeRemoveQueueApc", {b}), 1u);
  // The second removal finds the queued mark cleared and returns 0 without unlinking the stale
  // neighbours again.
  EXPECT_EQ(Call("KeRemoveQueueApc", {b}), 0u);
  EXPECT_EQ(Queue(thread, 1), (std::vector<std::uint32_t>{a}));
  // Walking the queue follows forward links only, so the head's backward link is checked
  // separately. A wrong one would misplace the next insertion at the tail.
  EXPECT_EQ(guest_.Read32(QueueHead(thread, 1) + 4), a + 8);  // tail link back to a
  EXPECT_EQ(Call("KeRemoveQueueApc", {a}), 1u);
  EXPECT_TRUE(Queue(thread, 1).empty());
}

TEST_F(ThreadingExportsTest, DpcRecordsQueueOnceAndNeverRun) {
  const std::uint32_t dpc = Alloc(28);
  memory().Fill(dpc, 28, 0);
  Call("KeInitializeDpc", {dpc, 0x82000300, 0x55});
  EXPECT_EQ(guest_.Read8(dpc), 0x00);
  EXPECT_EQ(guest_.Read8(dpc + 1), 0x13);
  EXPECT_EQ(guest_.Read32(dpc + 12), 0x82000300u);
  EXPECT_EQ(guest_.Read32(dpc + 16), 0x55u);
  EXPECT_EQ(Call("KeInsertQueueDpc", {dpc, 7, 8}), 1u);
  // Refused because the record is still queued; its arguments stay 7 and 8.
  EXPECT_EQ(Call("KeInsertQueueDpc", {dpc, 9, 10}), 0u);
  EXPECT_EQ(guest_.Read32(dpc + 20), 7u);
  EXPECT_EQ(guest_.Read32(dpc + 24), 8u);
  // The list links DPCs by the entry at offset 4, not by the start of the record.
  EXPECT_EQ(guest_.kernel_state()->dpc_list()->head(), dpc + 4);
  EXPECT_EQ(Call("KeRemoveQueueDpc", {dpc}), 1u);
  EXPECT_EQ(Call("KeRemoveQueueDpc", {dpc}), 0u);
  EXPECT_FALSE(guest_.kernel_state()->dpc_list()->HasPending());
  // Removal has to reset the record fully, or this new insertion would be refused.
  EXPECT_EQ(Call("KeInsertQueueDpc", {dpc, 1, 2}), 1u);
}

TEST_F(ThreadingExportsTest, SListPushPopAndFlush) {
  const std::uint32_t header = Alloc(8);
  const std::uint32_t a = Alloc(4);
  const std::uint32_t b = Alloc(4);
  // Popping an empty list returns 0 and must leave the header as it was, depth and sequence
  // included.
  EXPECT_EQ(Call("InterlockedPopEntrySList", {header}), 0u);
  EXPECT_EQ(guest_.Read32(header), 0u);
  EXPECT_EQ(guest_.Read32(header + 4), 0u);

  EXPECT_EQ(Call("InterlockedPushEntrySList", {header, a}), 0u);
  // A push returns the former first entry, so a follows the 0 that the empty list gave.
  EXPECT_EQ(Call("InterlockedPushEntrySList", {header, b}), a);
  EXPECT_EQ(guest_.Read32(header), b);
  EXPECT_EQ(guest_.Read32(header + 4), 0x00020002u);  // depth 2, sequence 2
  EXPECT_EQ(guest_.Read32(b), a);

  // Entries leave in reverse order of their pushing. The depth in the upper half drops to 1.
  EXPECT_EQ(Call("InterlockedPopEntrySList", {header}), b);
  EXPECT_EQ(guest_.Read32(header), a);
  EXPECT_EQ(guest_.Read32(header + 4), 0x00010002u);  // the sequence stays

  EXPECT_EQ(Call("InterlockedPushEntrySList", {header, b}), a);
  // Returns the first entry of the whole chain and clears the header completely, the sequence as
  // well as the depth.
  EXPECT_EQ(Call("InterlockedFlushSList", {header}), b);
  EXPECT_EQ(guest_.Read32(header), 0u);
  EXPECT_EQ(guest_.Read32(header + 4), 0u);
}

TEST_F(ThreadingExportsTest, SListPushesFromManyThreadsAreAllKept) {
  const std::uint32_t header = Alloc(8);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  // Allocated before the threads start, so they contend for the list header alone.
  std::vector<std::uint32_t> entries(kThreads * kPerThread);
  for (auto& entry : entries) entry = Alloc(4);
  PPCFunc* push = qel::ppc::LookupExportFunction("InterlockedPushEntrySList");
  ASSERT_NE(push, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        PPCContext ctx{};
        ctx.r3 = header;
        // Each thread has its own range of entries, so none is pushed twice: thread 2 at i = 5
        // uses entry 405.
        ctx.r4 = entries[t * kPerThread + i];
        push(ctx, memory().virtual_membase());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The depth must be 800. It is compared with the length of the chain below, since a lost update
  // could damage one and not the other.
  EXPECT_EQ(guest_.Read32(header + 4) >> 16, static_cast<std::uint32_t>(kThreads * kPerThread));
  int count = 0;
  for (std::uint32_t entry = guest_.Read32(header); entry != 0; entry = guest_.Read32(entry)) {
    // Stops a chain that loops back on itself: the count ends at 801 and the check fails.
    if (++count > kThreads * kPerThread) break;
  }
  EXPECT_EQ(count, kThreads * kPerThread);
}

TEST_F(ThreadingExportsTest, TitleTerminateRegistrationsAddAndRemoveByRoutine) {
  const std::uint32_t first = Alloc(8);
  const std::uint32_t second = Alloc(8);
  // A registration is two words, the routine and then its priority.
  guest_.Write32(first, 0x82000400);
  guest_.Write32(first + 4, 5);
  guest_.Write32(second, 0x82000404);
  guest_.Write32(second + 4, 6);
  Call("ExRegisterTitleTerminateNotification", {first, 1});
  Call("ExRegisterTitleTerminateNotification", {second, 1});
  // A second argument of 0 removes. Only the entry with the first record's routine may go, so the
  // one left has routine 0x82000404 and priority 6.
  Call("ExRegisterTitleTerminateNotification", {first, 0});
  const auto list = guest_.kernel_state()->terminate_notifications();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].guest_routine, 0x82000404u);
  EXPECT_EQ(list[0].priority, 6u);
}

TEST_F(ThreadingExportsTest, KiApcNormalRoutineNopReturnsZero) {
  // The arguments are nonzero, so a routine that left r3 alone would return 5 and be caught.
  EXPECT_EQ(Call("KiApcNormalRoutineNop", {5, 6}), 0u);
}

}  // namespace
