/*
 * Checks how guest thread states are built, bound to host threads and found again through static
 * lookups. Each host thread has its own binding, and the tests share one main thread, so a test
 * that binds there leaves it unbound at the end; later tests begin by expecting that. The guest
 * thread record has a separate current pointer, also per host thread, which is set and cleared by
 * hand. The last test joins this to memory: a watched write calls back into the test, which copies
 * the diagnostics into a shared variable for comparison with the bound state.
 */
#include "qel/system/thread_state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "qel/core/thread.h"
#include "qel/memory/physical_heap.h"
#include "qel/memory/xmemory.h"
#include "qel_test/guest_memory.h"

namespace {

using qel::runtime::ThreadState;

TEST(ThreadState, ConstructionKeepsTheIdOrMakesOneForAHostThread) {
  const std::uint32_t host_id = qel::thread::current_thread_system_id();
  struct Case {
    std::uint32_t given;
    // Only 0xFFFFFFFF asks for a made id, while 0xFFFFFFFE is still kept as given. The made id is
    // the host's with the top bit set: host id 0x1234 would give 0x80001234.
    std::uint32_t expected;
  } cases[] = {
      {1, 1},
      {0x7FFFFFFF, 0x7FFFFFFF},
      {0xFFFFFFFE, 0xFFFFFFFE},
      {0xFFFFFFFF, host_id | 0x80000000u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    auto state = std::make_unique<ThreadState>(c.given, 0x70010000, 0x30001000, nullptr);
    EXPECT_EQ(state->thread_id(), c.expected);
    EXPECT_EQ(state->pcr_address(), 0x30001000u);
  }
}

TEST(ThreadState, TheContextIsZeroExceptTheStackPointerAndPcr) {
  // Whatever the heap held before, the context comes out clean.
  void* raw = ::operator new (sizeof(ThreadState), std::align_val_t{64});
  // With every byte set beforehand, a field the constructor forgets shows up as non-zero instead
  // of passing by luck.
  std::memset(raw, 0xA5, sizeof(ThreadState));
  auto* state = new (raw) ThreadState(7, 0x7001FF00, 0x30002000, nullptr);

  const PPCContext* context = state->context();
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(context) % 64, 0u);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(context);
  std::vector<std::size_t> non_zero;
  // 0x7001FF00 is stored as 00 FF 01 70 from byte 16, so 17, 18 and 19 are non-zero. 0x30002000 is
  // stored as 00 20 00 30 from byte 104, which leaves 105 and 107.
  for (std::size_t i = 0; i < sizeof(PPCContext); ++i) {
    if (bytes[i] != 0) non_zero.push_back(i);
  }
  // Little-endian 0x7001FF00 in bytes 16-23 and 0x30002000 in bytes 104-111.
  EXPECT_EQ(non_zero, (std::vector<std::size_t>{17, 18, 19, 105, 107}));
  EXPECT_EQ(context->r1, 0x7001FF00u);
  EXPECT_EQ(context->r13, 0x30002000u);

  // Placement new needs an explicit destructor call, and the storage must then be freed with the
  // alignment it was allocated with.
  state->~ThreadState();
  ::operator delete (raw, std::align_val_t{64});
}

TEST(ThreadState, BindingIsPerHostThread) {
  EXPECT_EQ(ThreadState::Get(), nullptr);
  EXPECT_EQ(ThreadState::GetThreadID(), 0xFFFFFFFFu);

  ThreadState mine(0x10, 0, 0, nullptr);
  ThreadState theirs(0x20, 0, 0, nullptr);
  ThreadState::Bind(&mine);
  EXPECT_EQ(ThreadState::Get(), &mine);
  EXPECT_EQ(ThreadState::GetThreadID(), 0x10u);

  // Both start at a value that neither check accepts, so the test cannot pass unless the other
  // thread really wrote them.
  ThreadState* seen_before = &mine;
  ThreadState* seen_after = &mine;
  std::thread other([&] {
    seen_before = ThreadState::Get();
    ThreadState::Bind(&theirs);
    seen_after = ThreadState::Get();
  });
  other.join();
  EXPECT_EQ(seen_before, nullptr);  // nothing bound at thread start
  EXPECT_EQ(seen_after, &theirs);
  EXPECT_EQ(ThreadState::Get(), &mine);

  ThreadState::Bind(nullptr);
  EXPECT_EQ(ThreadState::GetThreadID(), 0xFFFFFFFFu);
}

TEST(ThreadState, DestroyingUnbindsOnlyOnTheCallingThread) {
  // Bound on another thread, destroyed here: that thread keeps its pointer.
  auto elsewhere = std::make_unique<ThreadState>(0x30, 0, 0, nullptr);
  ThreadState* raw = elsewhere.get();
  ThreadState* seen = nullptr;
  // The two fences fix the order: bind on the other thread, destroy on this one, then read the
  // binding over there.
  qel::thread::Fence bound, destroyed;
  std::thread other([&] {
    ThreadState::Bind(raw);
    bound.Signal();
    destroyed.Wait();
    seen = ThreadState::Get();
    // Clears the dangling pointer before the thread ends.
    ThreadState::Bind(nullptr);
  });
  bound.Wait();
  // The destructor runs on this thread and can only clear this thread's binding.
  elsewhere.reset();
  destroyed.Signal();
  other.join();
  EXPECT_EQ(seen, raw);  // compared, never followed

  auto here = std::make_unique<ThreadState>(0x40, 0, 0, nullptr);
  ThreadState::Bind(here.get());
  here.reset();
  EXPECT_EQ(ThreadState::Get(), nullptr);
}

TEST(GuestHostThread, NoRecordUnlessAnEmbedderSetsOne) {
  EXPECT_FALSE(qel::runtime::Thread::IsInThread());
  EXPECT_EQ(qel::runtime::Thread::GetCurrentThread(), nullptr);

  qel::runtime::Thread record;
  EXPECT_TRUE(record.can_debugger_suspend());
  EXPECT_EQ(record.thread(), nullptr);
  ThreadState state(0x55, 0, 0, nullptr);
  record.set_thread_state(&state);
  record.set_thread(qel::thread::Thread::Create({}, [] {}));
  ASSERT_NE(record.thread(), nullptr);
  // The host thread has an empty body. Waiting for it means it has finished before the record is
  // destroyed.
  qel::thread::Wait(record.thread(), false);

  qel::runtime::Thread::current_thread_ = &record;
  EXPECT_TRUE(qel::runtime::Thread::IsInThread());
  // The id comes from the thread state placed in the record, not from the host thread created
  // above.
  EXPECT_EQ(qel::runtime::Thread::GetCurrentThreadId(), 0x55u);
  bool other_thread_sees_one = true;
  std::thread other([&] { other_thread_sees_one = qel::runtime::Thread::IsInThread(); });
  other.join();
  EXPECT_FALSE(other_thread_sees_one);
  // The record is a local, so the pointer must be cleared before it goes out of scope.
  qel::runtime::Thread::current_thread_ = nullptr;
}

// The physical heap's write-watch diagnostics name the guest thread bound on
// the writing host thread.
qel::memory::PhysicalMemoryInvalidationDiagnostics seen_diagnostics;
qel::memory::PhysicalInvalidationRange RecordDiagnostics(void*, std::uint32_t, std::uint32_t,
                                                         bool) {
  // Read inside the callback, while the write is being reported, and kept for the test to check
  // afterwards.
  seen_diagnostics = qel::memory::GetPhysicalMemoryInvalidationDiagnostics();
  return {0, 0xFFFFFFFF};
}

TEST(ThreadState, WriteWatchDiagnosticsNameTheBoundGuestThread) {
  qel::test::GuestMemory guest;
  ASSERT_TRUE(guest.ok());
  qel::memory::Memory& memory = guest.memory();
  ASSERT_TRUE(memory.LookupHeap(0xA0000000)
                  ->AllocFixed(0xA0000000, 0x10000, 0x10000, qel::memory::kAllocCommit,
                               qel::memory::kProtectRead | qel::memory::kProtectWrite));
  auto handle = memory.RegisterPhysicalMemoryInvalidationCallback(&RecordDiagnostics, nullptr);

  struct Case {
    bool bound;
    std::uint32_t thread_id, lr, r1;
  } cases[] = {{true, 0x1234, 0x82004567, 0x7000FE00}, {false, 0xFFFFFFFF, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    // Built with the same values in both cases. The unbound case must still report no thread and
    // zero registers, which shows that the binding decides and not the mere existence of a state.
    ThreadState state(0x1234, 0x7000FE00, 0, &memory);
    state.context()->lr = 0x82004567;
    ThreadState::Bind(c.bound ? &state : nullptr);
    // Cleared so that the previous case's result cannot pass for this one if the callback does not
    // run.
    seen_diagnostics = {};
    // The watch is given physical addresses 0 to 0xFFFF, and the write at 0xA0000100 falls 0x100
    // bytes into that block. It is armed in each pass, whatever the last write did to it.
    memory.EnablePhysicalMemoryAccessCallbacks(0, 0x10000, true, false);
    memory.NotifyHostWrite(0xA0000100, 4);
    ThreadState::Bind(nullptr);
    EXPECT_TRUE(seen_diagnostics.active);
    EXPECT_EQ(seen_diagnostics.guest_thread_id, c.thread_id);
    EXPECT_EQ(seen_diagnostics.guest_link_register, c.lr);
    EXPECT_EQ(seen_diagnostics.guest_stack_pointer, c.r1);
  }
  // Unregistered while the guest memory that issued the handle still exists.
  memory.UnregisterPhysicalMemoryInvalidationCallback(handle);
}

}  // namespace
