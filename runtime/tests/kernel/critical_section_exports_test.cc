// The critical section exports through their shims, on guest threads that
// contend for records in guest memory.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <thread>
#include <vector>

#include "qel/core/global_critical_region.h"
#include "qel/core/thread.h"
#include "qel/memory/xmemory.h"
#include "qel/system/export_registry.h"
#include "qel/system/function_dispatcher.h"
#include "qel/system/kernel_state.h"
#include "qel/system/xevent.h"
#include "qel/system/xobject.h"
#include "qel/system/xthread.h"
#include "qel_test/guest_runtime.h"
#include "qel_test/poll.h"

namespace {

using qel::system::object_ref;
using qel::system::XObject;
using qel::system::XThread;

// Runs host lambdas as guest threads that call the critical section exports on one 28-byte guest
// record. Start stores a lambda in bodies and passes its index as the start context; ThreadEntry
// looks it up, and Call loads the argument registers and invokes the export's shim. Atomics steer
// the threads while the tests read the record, where lock_count is -1 when free and one higher for
// each entry or waiter. The section must be initialised before it is entered, and threads_ may be
// cleared only after its threads have ended, because their slots are then reused.
constexpr std::uint32_t kCodeBase = 0x82000000;
constexpr std::uint32_t kThreadEntry = kCodeBase + 0x100;
constexpr std::size_t kMaxThreads = 8;

// Each guest thread runs the body its start context names.
std::array<std::function<void(PPCContext&)>, kMaxThreads> bodies;

// Runs on the guest thread with the start context in r3. The index is used unchecked, so it must
// be one that Start handed out.
void ThreadEntry(PPCContext& ctx, std::uint8_t* /*base*/) {
  bodies[static_cast<std::size_t>(ctx.r3)](ctx);
}

class CriticalSectionTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(guest_.ok());
    auto* dispatcher = guest_.runtime().function_dispatcher();
    // The function table has to exist before the entry point can be registered in it.
    ASSERT_TRUE(dispatcher->InitializeFunctionTable(kCodeBase, 0x1000, kCodeBase, 0x10000, false));
    ASSERT_TRUE(dispatcher->SetFunction(kThreadEntry, &ThreadEntry));
    // 28 bytes: the header in 0 to 15, lock_count at 16, the recursion count at 20 and the owner
    // at 24.
    cs_ = memory().SystemHeapAlloc(28);
    ASSERT_NE(cs_, 0u);
  }
  void TearDown() override {
    // Waits before bodies is emptied, since a running thread still executes the function in its
    // slot. The limit of ten seconds keeps a blocked thread from holding up the run forever.
    for (auto& thread : threads_) {
      qel::thread::Wait(thread->thread(), false, std::chrono::seconds(10));
    }
    threads_.clear();
    for (auto& body : bodies) body = nullptr;
  }

  qel::memory::Memory& memory() { return guest_.memory(); }

  // Starts a guest thread running `body`.
  XThread* Start(std::function<void(PPCContext&)> body) {
    // The slot is the current number of threads, so it starts again at 0 after threads_.clear(),
    // and at most eight threads fit between two clears.
    const std::size_t index = threads_.size();
    EXPECT_LT(index, kMaxThreads);
    // Stored before Create, because the thread may run at once.
    bodies[index] = std::move(body);
    object_ref<XThread> thread(new XThread(guest_.kernel_state(), 0, 0, kThreadEntry,
                                           static_cast<std::uint32_t>(index), 0, true, false));
    EXPECT_EQ(thread->Create(), qel::X_STATUS_SUCCESS);
    threads_.push_back(thread);
    return thread.get();
  }
  static bool Ends(XThread* thread) {
    return qel::thread::Wait(thread->thread(), false, std::chrono::seconds(10)) ==
           qel::thread::WaitResult::kSuccess;
  }

  // Calls an export's shim with the arguments in r3 upward; r3 afterwards.
  static std::uint64_t Call(const char* name, PPCContext& ctx,
                            std::initializer_list<std::uint32_t> args) {
    PPCFunc* function = qel::ppc::LookupExportFunction(name);
    EXPECT_NE(function, nullptr) << name;
    if (!function) return 0xDEAD;
    // Two registers are listed, so a call can pass at most two arguments. The 32-bit values are
    // widened with a zero upper half.
    std::uint64_t PPCContext::*const registers[] = {&PPCContext::r3, &PPCContext::r4};
    std::size_t i = 0;
    for (std::uint32_t value : args) ctx.*registers[i++] = value;
    function(ctx, qel::system::kernel_state()->memory()->virtual_membase());
    return ctx.r3;
  }
  std::uint64_t Call(const char* name, std::initializer_list<std::uint32_t> args) {
    // A zeroed context serves the initialising exports, which the test's own thread calls.
    // Entering, trying and leaving run on guest threads with their own context.
    PPCContext ctx{};
    return Call(name, ctx, args);
  }

  // Plain reads: of fields the reading thread has seen written (through an
  // atomic or a thread's end), or of the binding under the global critical
  // region it is written in.
  std::uint8_t Byte(std::uint32_t offset) { return guest_.Read8(cs_ + offset); }
  // lock_count as the host keeps it, read atomically as its users change it.
  std::uint32_t LockWord() {
    return std::atomic_ref<std::uint32_t>(*memory().TranslateVirtual<std::uint32_t*>(cs_ + 16))
        .load();
  }
  // As a signed value the free state 0xFFFFFFFF reads as -1.
  std::int32_t LockCount() { return static_cast<std::int32_t>(LockWord()); }
  std::int32_t RecursionCount() { return static_cast<std::int32_t>(guest_.Read32(cs_ + 20)); }
  std::uint32_t Owner() { return guest_.Read32(cs_ + 24); }
  bool Bound() {
    auto lock = qel::thread::global_critical_region::AcquireDirect();
    // These four bytes mark a header that is bound to a host object; the next four hold its
    // handle.
    return Byte(8) == 'Q' && Byte(9) == 'E' && Byte(10) == 'L' && Byte(11) == 0;
  }
  std::uint32_t BoundHandle() {
    auto lock = qel::thread::global_critical_region::AcquireDirect();
    return guest_.Read32(cs_ + 12);
  }
  // The whole record, lock_count included, while nobody changes it.
  std::array<std::uint8_t, 28> Snapshot() {
    auto lock = qel::thread::global_critical_region::AcquireDirect();
    std::array<std::uint8_t, 28> bytes;
    // lock_count is left out of the plain reads and filled in from one atomic load, copied in the
    // byte order it has in memory.
    for (std::uint32_t i = 0; i < 28; ++i) bytes[i] = i >= 16 && i < 20 ? 0 : Byte(i);
    const std::uint32_t word = LockWord();
    std::memcpy(&bytes[16], &word, 4);
    return bytes;
  }

  qel::test::GuestRuntime guest_;
  std::uint32_t cs_ = 0;
  std::vector<object_ref<XThread>> threads_;
};

// The 0xAA fill shows which bytes are written: 0, 1, 4 to 7 and 16 to 27. Bytes 8 to 15 keep their
// content, so a binding from an earlier use of the memory survives. A lock_count of -1 looks the
// same in either byte order.
TEST_F(CriticalSectionTest, InitializeWritesAFreeSectionAndKeepsTheRestOfTheHeader) {
  memory().Fill(cs_, 28, 0xAA);
  EXPECT_EQ(Call("RtlInitializeCriticalSection", {cs_}), cs_);  // r3 unchanged
  const std::uint8_t expected[28] = {1,    0,    0xAA, 0xAA, 0,    0,    0,    0,    0xAA, 0xAA,
                                     0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xFF, 0xFF, 0xFF, 0xFF,
                                     0,    0,    0,    0,    0,    0,    0,    0};
  for (std::uint32_t i = 0; i < 28; ++i) EXPECT_EQ(Byte(i), expected[i]) << i;
}

// The byte is the count divided by 256, rounded up: 4000 gives (4000 + 255) / 256 = 16. The sum
// wraps at 32 bits, so 0xFFFFFFFF + 255 becomes 254 and the byte 0, while 0xFFFFFF00 still gives
// 255.
TEST_F(CriticalSectionTest, SpinCountsBecomeTheHeadersSpinByte) {
  struct Case {
    std::uint32_t spin_count;
    std::uint8_t byte;
  } cases[] = {{0, 0},     {1, 1},       {256, 1},          {257, 2},
               {4000, 16}, {65280, 255}, {0xFFFFFF00, 255}, {0xFFFFFFFF, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spin_count);
    memory().Fill(cs_, 28, 0x55);
    // The status is a 32-bit value in a 64-bit register, so the upper half is left out of the
    // comparison.
    EXPECT_EQ(Call("RtlInitializeCriticalSectionAndSpinCount", {cs_, c.spin_count}) & 0xFFFFFFFF,
              0u);
    EXPECT_EQ(Byte(0), 1);
    EXPECT_EQ(Byte(1), c.byte);
    EXPECT_EQ(Byte(2), 0x55);
    EXPECT_EQ(guest_.Read32(cs_ + 4), 0u);
    EXPECT_EQ(guest_.Read32(cs_ + 8), 0x55555555u);
    EXPECT_EQ(LockCount(), -1);
    EXPECT_EQ(RecursionCount(), 0);
    EXPECT_EQ(Owner(), 0u);
  }
}

// With no waiter, lock_count is the number of entries less one: three entries give 2 beside a
// recursion count of 3. A successful try is an entry like the others and needs its own leave. The
// owner stays set until the last leave, which also brings lock_count back to -1.
TEST_F(CriticalSectionTest, TheOwnerNestsAndEachLeaveUndoesOneEntry) {
  for (std::uint32_t spin : {0u, 4000u}) {
    SCOPED_TRACE(spin);
    Call("RtlInitializeCriticalSectionAndSpinCount", {cs_, spin});
    struct Step {
      std::int32_t lock_count, recursion;
      std::uint32_t owner;
    };
    std::vector<Step> steps;
    std::uint32_t self = 0;
    std::uint64_t try_result = 0;
    XThread* thread = Start([&](PPCContext& ctx) {
      self = XThread::GetCurrentThread()->guest_object();
      auto note = [&] { steps.push_back({LockCount(), RecursionCount(), Owner()}); };
      Call("RtlEnterCriticalSection", ctx, {cs_});
      note();
      Call("RtlEnterCriticalSection", ctx, {cs_});
      note();
      try_result = Call("RtlTryEnterCriticalSection", ctx, {cs_});
      note();
      for (int i = 0; i < 3; ++i) {
        Call("RtlLeaveCriticalSection", ctx, {cs_});
        note();
      }
    });
    ASSERT_TRUE(Ends(thread));
    // Gives slot 0 back for the thread of the next spin count.
    threads_.clear();
    ASSERT_EQ(steps.size(), 6u);
    // Built after the thread has ended, since that thread fills in `self`.
    const Step expected[] = {{0, 1, self}, {1, 2, self}, {2, 3, self},
                             {1, 2, self}, {0, 1, self}, {-1, 0, 0}};
    for (std::size_t i = 0; i < 6; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(steps[i].lock_count, expected[i].lock_count);
      EXPECT_EQ(steps[i].recursion, expected[i].recursion);
      EXPECT_EQ(steps[i].owner, expected[i].owner);
    }
    EXPECT_EQ(try_result & 0xFFFFFFFF, 1u);
    EXPECT_NE(self, 0u);
    // Nothing ever waited or signalled: the header was never bound.
    EXPECT_FALSE(Bound());
  }
}

// The first thread holds the section, the second blocks in its enter and a third tries without
// waiting. Polling forces the order: the section must be owned before the second thread starts,
// and that thread must show up in lock_count before its blocking is judged.
TEST_F(CriticalSectionTest, ASecondThreadBlocksWhileTheSectionIsOwned) {
  Call("RtlInitializeCriticalSectionAndSpinCount", {cs_, 256});
  std::atomic<bool> owned{false}, release{false}, b_entered{false};
  std::uint32_t a_id = 0, b_id = 0;
  std::int32_t b_recursion = 0, b_lock = 0;
  std::uint32_t b_owner = 0;
  Start([&](PPCContext& ctx) {
    a_id = XThread::GetCurrentThread()->guest_object();
    Call("RtlEnterCriticalSection", ctx, {cs_});
    owned = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Call("RtlLeaveCriticalSection", ctx, {cs_});
  });
  ASSERT_TRUE(qel::test::PollUntil([&] { return owned.load(); }));
  Start([&](PPCContext& ctx) {
    b_id = XThread::GetCurrentThread()->guest_object();
    Call("RtlEnterCriticalSection", ctx, {cs_});
    b_recursion = RecursionCount();
    b_lock = LockCount();
    b_owner = Owner();
    // Set after the three plain values above, because this atomic publishes them to the test
    // thread.
    b_entered = true;
    Call("RtlLeaveCriticalSection", ctx, {cs_});
  });
  // 0 for the owner's entry plus 1 for the waiter.
  ASSERT_TRUE(qel::test::PollUntil([&] { return LockCount() == 1; }));
  // The count shows that the second thread has announced itself; the pause gives it time to get in
  // wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(b_entered.load());
  // The announced waiter: guest code reads the host-order count byte-swapped.
  const std::array<std::uint8_t, 28> before = Snapshot();
  EXPECT_EQ(before[16], 1);
  EXPECT_EQ(before[17], 0);
  EXPECT_EQ(before[18], 0);
  EXPECT_EQ(before[19], 0);
  EXPECT_EQ(Owner(), a_id);

  // A third thread's try fails and changes nothing.
  std::uint64_t try_result = 0xFF;
  std::atomic<bool> tried{false};
  Start([&](PPCContext& ctx) {
    try_result = Call("RtlTryEnterCriticalSection", ctx, {cs_});
    tried = true;
  });
  ASSERT_TRUE(qel::test::PollUntil([&] { return tried.load(); }));
  // try_result began as 0xFF, so the 0 comes from the call. The equal snapshots show that a failed
  // try leaves no count behind in lock_count, where it would pass for a waiter.
  EXPECT_EQ(try_result & 0xFFFFFFFF, 0u);
  EXPECT_EQ(Snapshot(), before);

  release = true;
  ASSERT_TRUE(qel::test::PollUntil([&] { return b_entered.load(); }));
  EXPECT_EQ(b_owner, b_id);
  EXPECT_EQ(b_recursion, 1);
  // The first thread's leave took lock_count from 1 to 0; the waiter was counted when it announced
  // itself and must not be counted again on waking.
  EXPECT_EQ(b_lock, 0);
  // b_entered is set before the second thread leaves, so the free state has to be waited for.
  ASSERT_TRUE(qel::test::PollUntil([&] { return LockCount() == -1; }));
  EXPECT_EQ(Owner(), 0u);
}

// An owner and two waiters make lock_count 2, and one leave brings it to 1 and may wake one
// waiter. An event that stayed signalled would let both in, and `acquired` could reach 2 during
// the 100 ms pause.
TEST_F(CriticalSectionTest, OneLeaveReleasesExactlyOneOfTwoWaiters) {
  Call("RtlInitializeCriticalSection", {cs_});
  std::atomic<bool> owned{false}, release_owner{false}, release_waiters{false};
  std::atomic<int> acquired{0};
  Start([&](PPCContext& ctx) {
    Call("RtlEnterCriticalSection", ctx, {cs_});
    owned = true;
    while (!release_owner) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Call("RtlLeaveCriticalSection", ctx, {cs_});
  });
  ASSERT_TRUE(qel::test::PollUntil([&] { return owned.load(); }));
  for (int i = 0; i < 2; ++i) {
    Start([&](PPCContext& ctx) {
      Call("RtlEnterCriticalSection", ctx, {cs_});
      // Counted inside the section, which is then held until release_waiters is set, so a second
      // count before that would mean two owners at once.
      acquired.fetch_add(1);
      while (!release_waiters) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      Call("RtlLeaveCriticalSection", ctx, {cs_});
    });
  }
  ASSERT_TRUE(qel::test::PollUntil([&] { return LockCount() == 2; }));
  release_owner = true;
  ASSERT_TRUE(qel::test::PollUntil([&] { return acquired.load() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(acquired.load(), 1);
  EXPECT_EQ(LockCount(), 1);  // the owner and one waiter
  EXPECT_EQ(RecursionCount(), 1);
  // The contention needed a host event, so the header is bound now, unlike after uncontended
  // nesting.
  EXPECT_TRUE(Bound());
  // The new owner's leave hands over to the other.
  release_waiters = true;
  ASSERT_TRUE(qel::test::PollUntil([&] { return acquired.load() == 2; }));
  ASSERT_TRUE(qel::test::PollUntil([&] { return LockCount() == -1; }));
}

// Reused guest memory: the header still carries the binding of an object of
// another kind. The section binds an auto-reset event of its own instead.
TEST_F(CriticalSectionTest, AStaleBindingOfAnotherKindIsReplacedByAnAutoResetEvent) {
  struct Case {
    const char* name;
    std::uint8_t kind;  // of the object the memory held before
    bool elsewhere;     // bound to another record, its binding bytes copied here
  } cases[] = {{"manual-reset event", 0, false},
               {"mutant", 2, false},
               {"semaphore", 5, false},
               {"manual-reset event of another record", 0, true},
               {"semaphore of another record", 5, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In the `elsewhere` cases a second record has the object, and the copy loop below gives cs_
    // that record's mark and handle. Otherwise the record is cs_ itself and the copy changes
    // nothing.
    const std::uint32_t record = c.elsewhere ? memory().SystemHeapAlloc(28) : cs_;
    memory().Zero(cs_, 28);
    memory().Zero(record, 28);
    // The kind in byte 0 and the limit at offset 16 must be in place before GetNativeObject makes
    // a host object from the record and binds it.
    guest_.Write8(record, c.kind);
    guest_.Write32(record + 16, 1);  // a semaphore's limit
    object_ref<XObject> stale =
        XObject::GetNativeObject(guest_.kernel_state(), memory().TranslateVirtual(record), -1);
    ASSERT_TRUE(stale);
    for (std::uint32_t i = 8; i < 16; ++i) guest_.Write8(cs_ + i, guest_.Read8(record + i));
    ASSERT_TRUE(Bound());
    const std::uint32_t stale_handle = BoundHandle();

    // Byte 0 now says 1 while the binding still names the old object. The contention below has to
    // notice this mismatch.
    Call("RtlInitializeCriticalSection", {cs_});
    ASSERT_TRUE(Bound());  // initialisation leaves bytes 8 to 15 alone

    std::atomic<bool> owned{false}, release_owner{false}, release_waiters{false};
    std::atomic<int> acquired{0};
    Start([&](PPCContext& ctx) {
      Call("RtlEnterCriticalSection", ctx, {cs_});
      owned = true;
      while (!release_owner) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      Call("RtlLeaveCriticalSection", ctx, {cs_});
    });
    ASSERT_TRUE(qel::test::PollUntil([&] { return owned.load(); }));
    for (int i = 0; i < 2; ++i) {
      Start([&](PPCContext& ctx) {
        Call("RtlEnterCriticalSection", ctx, {cs_});
        acquired.fetch_add(1);
        while (!release_waiters) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Call("RtlLeaveCriticalSection", ctx, {cs_});
      });
    }
    ASSERT_TRUE(qel::test::PollUntil([&] { return LockCount() == 2; }));
    release_owner = true;
    ASSERT_TRUE(qel::test::PollUntil([&] { return acquired.load() >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // This is where the old kind would show: waiting on the stale manual-reset event, both threads
    // could pass on one leave.
    EXPECT_EQ(acquired.load(), 1);

    const std::uint32_t handle = BoundHandle();
    // The header must carry another handle than before, and the object behind it must be an event
    // that resets itself.
    EXPECT_NE(handle, stale_handle);
    auto bound = guest_.kernel_state()->object_table()->LookupObject<qel::system::XEvent>(handle);
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->type(), XObject::Type::Event);
    EXPECT_FALSE(bound->is_manual_reset());

    release_waiters = true;
    ASSERT_TRUE(qel::test::PollUntil([&] { return acquired.load() == 2; }));
    ASSERT_TRUE(qel::test::PollUntil([&] { return LockCount() == -1; }));
    // Five cases of three threads would need 15 of the eight slots, so each case gives its slots
    // back. The threads must have ended by then, as their bodies refer to locals of this round.
    for (auto& thread : threads_) ASSERT_TRUE(Ends(thread.get()));
    threads_.clear();
  }
}

}  // namespace
