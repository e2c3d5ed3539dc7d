// The guest fiber functions on real guest threads: records, stacks, the first
// run of a created fiber, the registers a switch keeps, and the refusals.

#include "kernel/crt/crt_fiber.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <vector>

#include "qel/core/sanitizer_build.h"
#include "qel/core/thread.h"
#include "qel/memory/heap.h"
#include "qel/memory/xmemory.h"
#include "qel/system/function_dispatcher.h"
#include "qel/system/guest_jmp_barrier.h"
#include "qel/system/kernel_state.h"
#include "qel/system/xthread.h"
#include "qel_test/guest_runtime.h"
#include "qel_test/log_capture.h"

namespace {

using qel::system::FiberInfo;
using qel::system::object_ref;
using qel::system::X_KPCR;
using qel::system::X_KTHREAD;
using qel::system::XThread;

// SetUp registers the 0x1000 bytes from here as guest code. The three addresses below fall inside
// that range, so a lookup of each reaches the function table and the result depends only on
// whether SetFunction was called for it.
constexpr std::uint32_t kCodeBase = 0x82000000;
constexpr std::uint32_t kThreadEntry = kCodeBase + 0x100;
constexpr std::uint32_t kFiberEntry = kCodeBase + 0x104;
// Inside the registered range but never given a function, so creating a fiber here tests a start
// address without code, not one out of range.
constexpr std::uint32_t kUnimplemented = kCodeBase + 0x300;

// The bodies the two hand-written guest functions run; one test at a time.
std::function<void(PPCContext&)> thread_body;
// Set by a test inside its thread body, before the first switch to the fiber. It captures that
// body's locals by reference, so the thread body must not return while the fiber may still run.
std::function<void(PPCContext&)> fiber_body;

void ThreadEntry(PPCContext& ctx, std::uint8_t* /*base*/) { thread_body(ctx); }
void FiberEntry(PPCContext& ctx, std::uint8_t* /*base*/) { fiber_body(ctx); }

// Calls a qelcrt_ function as translated code does, on the calling guest
// thread's own context; the low word of r3 afterwards.
std::uint32_t Crt(void (*function)(PPCContext&, std::uint8_t*), PPCContext& ctx,
                  std::initializer_list<std::uint32_t> args) {
  // Three registers are the limit: a fourth argument would index past this array. Registers
  // without an argument keep whatever the context held before.
  std::uint64_t PPCContext::*const registers[] = {&PPCContext::r3, &PPCContext::r4,
                                                  &PPCContext::r5};
  std::size_t i = 0;
  // The junk in the high word catches a function that reads the full 64 bits. An argument of 7
  // arrives as 0xA5A5A5A500000007.
  for (std::uint32_t value : args) ctx.*registers[i++] = 0xA5A5A5A5'00000000ull | value;
  // For SwitchToFiber this call returns only once something resumes the calling fiber, so code
  // after such a Crt line runs after the other fiber has had its turn.
  function(ctx, qel::system::kernel_state()->memory()->virtual_membase());
  return static_cast<std::uint32_t>(ctx.r3);
}

// A distinct value for each register of each pattern.
std::uint64_t Pattern(int pattern, int reg) {
  // The pattern sits in the top byte and the register number above a fixed low byte: Pattern(2,
  // 14) is 0x0200000000000E5A. A value from the wrong fiber and one from the wrong register both
  // show.
  return (std::uint64_t(pattern) << 56) | (std::uint64_t(reg) << 8) | 0x5A;
}

// Fills what a callee must preserve: r14 to r31, f14 to f31, v14 to v31 and v64 to v127.
// FirstMismatch walks the same sets, so a change here needs the same change there.
void FillNonVolatiles(PPCContext& ctx, int pattern) {
  // Indexing from r14 relies on r14 to r31 being 18 adjacent 64-bit members of PPCContext, in that
  // order.
  std::uint64_t* gprs = &ctx.r14;
  for (int i = 0; i < 18; ++i) gprs[i] = Pattern(pattern, 14 + i);
  // Dropping the low byte keeps the number within a double's 53-bit significand, so the conversion
  // is exact. Pattern 2 in f14 becomes 0x200000000000E.
  for (int i = 14; i < 32; ++i) ctx.f[i] = static_cast<double>(Pattern(pattern, i) >> 8);
  for (int i = 14; i < 32; ++i) ctx.v[i].u64[0] = ctx.v[i].u64[1] = Pattern(pattern, i);
  for (int i = 64; i < 128; ++i) ctx.v[i].u64[0] = ctx.v[i].u64[1] = Pattern(pattern, i);
}

// The first register (by number) that does not hold `pattern`, or -1.
int FirstMismatch(const PPCContext& ctx, int pattern) {
  const std::uint64_t* gprs = &ctx.r14;
  for (int i = 0; i < 18; ++i) {
    if (gprs[i] != Pattern(pattern, 14 + i)) return 14 + i;
  }
  for (int i = 14; i < 32; ++i) {
    // The offsets keep the register files apart in a failure message: 20 means r20, 120 means f20
    // and 220 means v20.
    if (ctx.f[i] != static_cast<double>(Pattern(pattern, i) >> 8)) return 100 + i;
  }
  for (int i = 14; i < 32; ++i) {
    // Both 64-bit halves are compared, so a switch that saved only half of a vector register is
    // caught.
    if (ctx.v[i].u64[0] != Pattern(pattern, i) || ctx.v[i].u64[1] != Pattern(pattern, i)) {
      return 200 + i;
    }
  }
  for (int i = 64; i < 128; ++i) {
    if (ctx.v[i].u64[0] != Pattern(pattern, i) || ctx.v[i].u64[1] != Pattern(pattern, i)) {
      return 200 + i;
    }
  }
  return -1;
}

// Fixture that owns a guest runtime and runs test code as guest code. RunOnGuestThread stores a
// body in thread_body, starts a guest thread at kThreadEntry, and the dispatcher leads it through
// ThreadEntry back to the body. Fibers take the same path through kFiberEntry and fiber_body.
class CrtFiberTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(guest_.ok());
    auto* dispatcher = guest_.runtime().function_dispatcher();
    ASSERT_TRUE(dispatcher->InitializeFunctionTable(kCodeBase, 0x1000, kCodeBase, 0x10000, false));
    ASSERT_TRUE(dispatcher->SetFunction(kThreadEntry, &ThreadEntry));
    ASSERT_TRUE(dispatcher->SetFunction(kFiberEntry, &FiberEntry));
  }
  // The bodies are globals and would otherwise keep captures of a finished test's locals into the
  // next test.
  void TearDown() override {
    thread_body = nullptr;
    fiber_body = nullptr;
  }

  qel::memory::Memory& memory() { return guest_.memory(); }
  qel::system::KernelState* kernel() { return guest_.kernel_state(); }

  // Runs `body` on a new guest thread and waits for the thread to end.
  void RunOnGuestThread(std::function<void(PPCContext&)> body) {
    // Has to be in place before Create, because ThreadEntry calls through the global as soon as
    // the thread runs.
    thread_body = std::move(body);
    object_ref<XThread> thread(new XThread(kernel(), 0, 0, kThreadEntry, 0, 0, true, false));
    ASSERT_EQ(thread->Create(), qel::X_STATUS_SUCCESS);
    // The time limit turns a lost switch into a failure instead of a hang. A failed ASSERT leaves
    // only this function: the calling test goes on, and exit_code_ keeps its former value.
    ASSERT_EQ(qel::thread::Wait(thread->thread(), false, std::chrono::seconds(10)),
              qel::thread::WaitResult::kSuccess);
    // The body's r3 on return becomes the exit status. Tests set ctx.r3 as their last step and
    // check exit_code_ to prove that the body ran to its end and the thread ended normally.
    exit_code_ = thread->guest_thread_record()->exit_status;
  }

  // The calling guest thread's own records.
  static X_KTHREAD* Self() { return XThread::GetCurrentThread()->guest_thread_record(); }
  // r13 holds the guest address of the processor control region, which repeats the stack bounds of
  // the thread record. A switch has to update both.
  X_KPCR* Pcr(const PPCContext& ctx) {
    return memory().TranslateVirtual<X_KPCR*>(static_cast<std::uint32_t>(ctx.r13));
  }

  // Also answers for freed addresses, with the state kPageStateFree, which is how the tests see
  // that memory was given back.
  qel::memory::HeapAllocationInfo Region(std::uint32_t address) {
    qel::memory::HeapAllocationInfo info{};
    EXPECT_TRUE(memory().LookupHeap(address)->QueryRegionInfo(address, &info));
    return info;
  }

  // 0 when a CreateFiber whose host fiber cannot be made returns 0 with last
  // error 8 and leaves neither record nor stack behind.
  int FailHostFiberCreation() {
    // The starting values already spell failure: if the body stops early, lowest is 0 and result
    // is 1, so the final check cannot pass by default.
    std::uint32_t result = 1, error = 0, next = 0, lowest = 0, next_base = 1;
    qel::test::LogCapture log;
    RunOnGuestThread([&](PPCContext& ctx) {
      // The stack a call takes first when nothing leaks.
      const std::uint32_t probe = Crt(qelcrt_CreateFiber, ctx, {0, kFiberEntry, 1});
      if (probe) lowest = kernel()->LookupFiber(probe)->stack_base;
      Crt(qelcrt_DeleteFiber, ctx, {probe});
      rlimit saved{};
      getrlimit(RLIMIT_AS, &saved);
      rlimit tight = saved;
      // A soft limit below current use leaves existing mappings alone but makes new ones fail. The
      // hard limit stays as it was, so the soft one can be raised again.
      tight.rlim_cur = 0;
      setrlimit(RLIMIT_AS, &tight);
      result = Crt(qelcrt_CreateFiber, ctx, {0, kFiberEntry, 1});
      // Restored before the next calls, which need address space for a host fiber of their own.
      setrlimit(RLIMIT_AS, &saved);
      error = Self()->last_error;
      // Getting the probe's stack address again shows that the failed call released its guest
      // stack. Had it leaked, this fiber's stack would lie elsewhere.
      next = Crt(qelcrt_CreateFiber, ctx, {0, kFiberEntry, 1});
      if (next) next_base = kernel()->LookupFiber(next)->stack_base;
      Crt(qelcrt_DeleteFiber, ctx, {next});
    });
    // It failed for the host fiber, not for the guest stack or record.
    const int host_failures = log.Count(spdlog::level::warn, "CreateFiber: no host fiber", "krnl");
    const bool ok = lowest != 0 && result == 0 && error == 8 && next != 0 && next_base == lowest &&
                    host_failures == 1;
    // The parent test sees only the exit code and this process's stderr, so the values are printed
    // there for a failing run.
    if (!ok) {
      std::fprintf(stderr, "result=%08X error=%u next=%08X base=%08X lowest=%08X host=%d\n", result,
                   error, next, next_base, lowest, host_failures);
    }
    return ok ? 0 : 1;
  }

  qel::test::GuestRuntime guest_;
  std::uint32_t exit_code_ = 0;
};

// Zero selects the 0x10000 default. Other sizes round up to 0x1000 and then to at least 0x4000: 1
// gives 0x4000, 0x4001 gives 0x5000. The largest result is 0x0F000000; a request one byte above it
// gives 0, and so does 0xFFFFF001, whose rounding would wrap in 32 bits.
TEST_F(CrtFiberTest, StackSizesRoundUpToPagesAndTheMinimum) {
  struct Case {
    std::uint32_t requested;
    std::uint32_t size;
  } cases[] = {{0, 0x10000},       {1, 0x4000},        {0x3FFF, 0x4000},         {0x4001, 0x5000},
               {0x11000, 0x11000}, {0x20000, 0x20000}, {0x0EFFF001, 0x0F000000}, {0x0F000001, 0},
               {0xFFFFF001, 0},    {0xFFFFFFFF, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    EXPECT_EQ(qel::kernel::crt::FiberStackSize(c.requested), c.size);
  }
}

// Sizes that are a multiple of 64 KiB get a base aligned to 64 KiB, the others one aligned to 4
// KiB. That is why 0x20000 expects 0x10000 here and 0x11000 only 0x1000.
TEST_F(CrtFiberTest, CreatedStacksAreAlignedToTheirSize) {
  struct Case {
    std::uint32_t requested;
    std::uint32_t size;
    std::uint32_t alignment;
  } cases[] = {{0, 0x10000, 0x10000},
               {1, 0x4000, 0x1000},
               {0x11000, 0x11000, 0x1000},
               {0x20000, 0x20000, 0x10000}};
  RunOnGuestThread([&](PPCContext& ctx) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.requested);
      // A 4 KiB stack first, so that the next free address is not 64 KiB
      // aligned by chance.
      const std::uint32_t filler = Crt(qelcrt_CreateFiber, ctx, {0x5000, kFiberEntry, 0});
      const std::uint32_t fiber = Crt(qelcrt_CreateFiber, ctx, {c.requested, kFiberEntry, 7});
      ASSERT_NE(fiber, 0u);
      const FiberInfo* info = kernel()->LookupFiber(fiber);
      ASSERT_NE(info, nullptr);
      EXPECT_FALSE(info->converted);
      EXPECT_NE(info->host_fiber, nullptr);
      EXPECT_EQ(info->stack_top - info->stack_base, c.size);
      EXPECT_EQ(info->stack_base % c.alignment, 0u);
      // The bounds are 0x0F000000 apart, which equals the largest stack size FiberStackSize
      // accepts.
      EXPECT_GE(info->stack_base, 0x70000000u);
      EXPECT_LE(info->stack_top, 0x7F000000u);
      EXPECT_EQ(Region(info->stack_base).state, qel::memory::kPageStateCommitted);
      // The heap there has 64 KiB pages: the region is the size in whole pages.
      const std::uint32_t page = memory().LookupHeap(info->stack_base)->page_size();
      // With 64 KiB pages a 0x11000 stack occupies 0x20000 bytes, while stack_top and stack_base
      // still span exactly 0x11000.
      EXPECT_EQ(Region(info->stack_base).allocation_size, (c.size + page - 1) / page * page);
      EXPECT_EQ(fiber % 32, 0u);
      Crt(qelcrt_DeleteFiber, ctx, {fiber});
      Crt(qelcrt_DeleteFiber, ctx, {filler});
    }
  });
}

// The record starts with the parameter, then two words with the stack top and one with its base.
// Offset 52 holds the r1 of the first run: for the default size, 80 bytes below the top is
// stack_base + 0xFFB0.
TEST_F(CrtFiberTest, CreatedRecordHoldsTheParameterAndTheStack) {
  RunOnGuestThread([&](PPCContext& ctx) {
    const std::uint32_t fiber = Crt(qelcrt_CreateFiber, ctx, {0, kFiberEntry, 0xCAFEF00D});
    ASSERT_NE(fiber, 0u);
    const FiberInfo* info = kernel()->LookupFiber(fiber);
    ASSERT_NE(info, nullptr);
    const std::uint32_t top = info->stack_top;
    EXPECT_EQ(guest_.Read32(fiber + 0), 0xCAFEF00Du);
    EXPECT_EQ(guest_.Read32(fiber + 4), top);
    EXPECT_EQ(guest_.Read32(fiber + 8), top);
    EXPECT_EQ(guest_.Read32(fiber + 12), info->stack_base);
    EXPECT_EQ(guest_.Read32(fiber + 48), 0u);
    EXPECT_EQ(guest_.Read32(fiber + 52), top - 80);
    for (std::uint32_t offset = 16; offset < 48; offset += 4) {
      EXPECT_EQ(guest_.Read32(fiber + offset), 0u) << offset;
    }
    EXPECT_EQ(Region(fiber).allocation_size, 0x1000u);  // 2640 bytes, one page
    // Creating does not make the thread a fiber.
    EXPECT_EQ(Self()->fiber_ptr, 0u);
    Crt(qelcrt_DeleteFiber, ctx, {fiber});
  });
}

TEST_F(CrtFiberTest, FirstRunSeesItsParameterAndAZeroedFrameBelowTheTop) {
  struct Seen {
    std::uint64_t r3 = 0;
    std::uint64_t r1 = 0;
    // Starts nonzero because the expected count is 0; a fiber that never ran would otherwise pass.
    std::uint32_t nonzero_frame_bytes = 0xFFFFFFFF;
    std::uint32_t fiber_ptr = 0;
    std::uint32_t stack_base = 0, stack_limit = 0, stack_word = 0;
    std::uint32_t pcr_stack_base = 0, pcr_stack_limit = 0;
  } seen;
  std::uint32_t fiber = 0;
  std::uint32_t own = 0;
  FiberInfo info;
  RunOnGuestThread([&](PPCContext& ctx) {
    // The thread becomes a fiber first, so that the created fiber has something to switch back to.
    own = Crt(qelcrt_ConvertThreadToFiber, ctx, {0x1111});
    ASSERT_NE(own, 0u);
    fiber = Crt(qelcrt_CreateFiber, ctx, {0, kFiberEntry, 0xCAFEF00D});
    ASSERT_NE(fiber, 0u);
    // Copied, because the checks at the end run after DeleteFiber, when the kernel no longer knows
    // the fiber.
    info = *kernel()->LookupFiber(fiber);
    fiber_body = [&](PPCContext& fctx) {
      seen.r3 = fctx.r3;
      seen.r1 = fctx.r1;
      seen.nonzero_frame_bytes = 0;
      // The 80 bytes from r1 reach exactly to the stack top, so this reads the whole initial frame
      // and nothing beyond the stack.
      for (std::uint32_t i = 0; i < 80; ++i) {
        if (guest_.Read8(static_cast<std::uint32_t>(fctx.r1) + i) != 0) ++seen.nonzero_frame_bytes;
      }
      seen.fiber_ptr = Self()->fiber_ptr;
      seen.stack_base = Self()->stack_base;
      seen.stack_limit = Self()->stack_limit;
      seen.stack_word = Self()->stack_allocation_base;
      seen.pcr_stack_base = Pcr(fctx)->stack_base_ptr;
      seen.pcr_stack_limit = Pcr(fctx)->stack_end_ptr;
      // Does not come back: the thread deletes this fiber while it is suspended here.
      Crt(qelcrt_SwitchToFiber, fctx, {own});
    };
    Crt(qelcrt_SwitchToFiber, ctx, {fiber});
    EXPECT_EQ(Self()->fiber_ptr, own);
    Crt(qelcrt_DeleteFiber, ctx, {fiber});
    EXPECT_EQ(Crt(qelcrt_ConvertFiberToThread, ctx, {}), 1u);
  });
  // Compared as 64 bits, so the junk that Crt put in the high word of the parameter must not reach
  // the fiber.
  EXPECT_EQ(seen.r3, 0xCAFEF00Du);
  EXPECT_EQ(seen.r1, info.stack_top - 80);
  EXPECT_EQ(seen.nonzero_frame_bytes, 0u);
  EXPECT_EQ(seen.fiber_ptr, fiber);
  EXPECT_EQ(seen.stack_base, info.stack_top);
  EXPECT_EQ(seen.stack_limit, info.stack_base);
  EXPECT_EQ(seen.stack_word, info.stack_top);
  EXPECT_EQ(seen.pcr_stack_base, info.stack_top);
  EXPECT_EQ(seen.pcr_stack_limit, info.stack_base);
}

// Each side holds its own pattern across the other's run: the thread 1, the fiber 2, then the
// thread 3. Every check happens right after a switch returns, while the other side's values were
// the last ones written.
TEST_F(CrtFiberTest, SwitchingThereAndBackKeepsEachFibersNonVolatileRegisters) {
  std::uint32_t own = 0, fiber = 0;
  // FirstMismatch returns -1 or a register number from 14 up, never 0, so a check that was not
  // reached fails the test.
  int thread_mismatch = 0, fiber_mismatch = 0, fiber_mismatch_again = 0;
  std::uint64_t thread_r1 = 0, thread_r12 = 0, fiber_r1_again = 0, fiber_r1 = 0;
  std::uint32_t thread_stack_base = 0, thread_stack_base_after = 0;
  int fiber_runs = 0;
  RunOnGuestThread([&](PPCContext& ctx) {
    own = Crt(qelcrt_ConvertThreadToFiber, ctx, {0x2222});
    fiber = Crt(qelcrt_CreateFiber, ctx, {0x8000, kFiberEntry, 5});
    ASSERT_NE(fiber, 0u);
    fiber_body = [&](PPCContext& fctx) {
      ++fiber_runs;
      FillNonVolatiles(fctx, 2);
      fctx.r1 -= 0x60;  // a frame of its own
      fiber_r1 = fctx.r1;
      fctx.r12 = 0x1200;  // volatile: carries over to whoever runs next
      Crt(qelcrt_SwitchToFiber, fctx, {own});
      // Back again: its own values, whatever the thread holds.
      fiber_mismatch_again = FirstMismatch(fctx, 2);
      fiber_r1_again = fctx.r1;
      // Switching away instead of returning leaves the fiber suspended inside its only run;
      // fiber_runs staying at 1 shows that the second switch resumed it and did not start it anew.
      Crt(qelcrt_SwitchToFiber, fctx, {own});
    };
    thread_stack_base = Self()->stack_base;
    FillNonVolatiles(ctx, 1);
    thread_r1 = ctx.r1;
    Crt(qelcrt_SwitchToFiber, ctx, {fiber});
    thread_mismatch = FirstMismatch(ctx, 1);
    thread_r12 = ctx.r12;
    thread_stack_base_after = Self()->stack_base;
    const std::uint64_t r1_after = ctx.r1;
    // A new pattern for the second round: if the switch restored registers saved in the first one,
    // pattern 1 would come back and be reported.
    FillNonVolatiles(ctx, 3);
    Crt(qelcrt_SwitchToFiber, ctx, {fiber});
    // The thread's own second check, against pattern 3; the fiber's check is fiber_mismatch_again.
    fiber_mismatch = FirstMismatch(ctx, 3);
    EXPECT_EQ(r1_after, thread_r1);
    EXPECT_EQ(ctx.r1, thread_r1);
    Crt(qelcrt_DeleteFiber, ctx, {fiber});
    Crt(qelcrt_ConvertFiberToThread, ctx, {});
  });
  EXPECT_EQ(fiber_runs, 1);
  EXPECT_EQ(thread_mismatch, -1);
  EXPECT_EQ(fiber_mismatch, -1);
  EXPECT_EQ(fiber_mismatch_again, -1);
  EXPECT_EQ(fiber_r1_again, fiber_r1);
  EXPECT_EQ(thread_r12, 0x1200u);
  EXPECT_EQ(thread_stack_base_after, thread_stack_base);
}

// A guest longjmp compares barrier depths on one stack: a switch must not
// carry one fiber's barriers over to another.
TEST_F(CrtFiberTest, EachFiberKeepsItsOwnGuestJmpBarrierDepth) {
  using qel::runtime::GuestJmpBarrier;
  std::uint32_t thread_depth = 0, thread_after_first = 0, thread_after_second = 0;
  // 99 for fiber_first because 0 is the right answer there and must come from the fiber itself.
  std::uint32_t fiber_first = 99, fiber_inner = 0, fiber_again = 0;
  RunOnGuestThread([&](PPCContext& ctx) {
    const std::uint32_t own = Crt(qelcrt_ConvertThreadToFiber, ctx, {0});
    const std::uint32_t fiber = Crt(qelcrt_CreateFiber, ctx, {0, kFiberEntry, 0});
    ASSERT_NE(fiber, 0u);
    fiber_body = [&](PPCContext& fctx) {
      fiber_first = GuestJmpBarrier::Depth();
      {
        // Stays open across the switch. With one depth shared by both fibers, the thread would
        // come back to a depth one higher than it left.
        GuestJmpBarrier barrier;
        fiber_inner = GuestJmpBarrier::Depth();
        Crt(qelcrt_SwitchToFiber, fctx, {own});
        fiber_again = GuestJmpBarrier::Depth();
      }
      // The barrier's scope has ended by now, so none is open on this stack when the thread
      // deletes the fiber.
      Crt(qelcrt_SwitchToFiber, fctx, {own});
    };
    // Opened before the first switch so that the thread's depth is at least 1. If it carried over,
    // the fiber would see 1 or more in fiber_first instead of 0.
    GuestJmpBarrier barrier;
    thread_depth = GuestJmpBarrier::Depth();
    Crt(qelcrt_SwitchToFiber, ctx, {fiber});
    thread_after_first = GuestJmpBarrier::Depth();
    Crt(qelcrt_SwitchToFiber, ctx, {fiber});
    thread_after_second = GuestJmpBarrier::Depth();
    Crt(qelcrt_DeleteFiber, ctx, {fiber});
    Crt(qelcrt_ConvertFiberToThread, ctx, {});
  });
  EXPECT_GE(thread_depth, 1u);
  EXPECT_EQ(thread_after_first, thread_depth);
  EXPECT_EQ(thread_after_second, thread_depth);
  EXPECT_EQ(fiber_first, 0u);
  EXPECT_EQ(fiber_inner, 1u);
  EXPECT_EQ(fiber_again, 1u);
}

// Here the fiber body returns without switching. The thread then continues after its SwitchToFiber
// call as if the fiber had switched back, with pattern 1, its r1 and its fiber_ptr restored.
TEST_F(CrtFiberTest, AReturningFiberFunctionResumesTheThreadsOwnFiber) {
  std::uint32_t own = 0;
  int mismatch = 0;
  std::uint32_t fiber_ptr_after = 0;
  bool ran = false;
  RunOnGuestThread([&](PPCContext& ctx) {
    own = Crt(qelcrt_ConvertThreadToFiber, ctx, {0x3333});
    const std::uint32_t fiber = Crt(qelcrt_CreateFiber, ctx, {0, kFiberEntry, 5});
    fiber_body = [&](PPCContext& fctx) {
      ran = true;
      // Overwrites the registers just before returning, so the thread gets pattern 1 back only if
      // the return path restores its saved values.
      FillNonVolatiles(fctx, 2);
    };
    FillNonVolatiles(ctx, 1);
    const std::uint64_t r1 = ctx.r1;
    Crt(qelcrt_SwitchToFiber, ctx, {fiber});
    mismatch = FirstMismatch(ctx, 1);
    EXPECT_EQ(ctx.r1, r1);
    fiber_ptr_after = Self()->fiber_ptr;
    Crt(qelcrt_DeleteFiber, ctx, {fiber});
    Crt(qelcrt_ConvertFiberToThread, ctx, {});
    ctx.r3 = 9;
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(mismatch, -1);
  EXPECT_EQ(fiber_ptr_after, own);
  EXPECT_EQ(exit_code_, 9u);
}

TEST_F(CrtFiberTest, SwitchingBackToAFiberWhoseFunctionReturnedEndsTheProcess) {
  // This style runs the test binary again for the child instead of continuing from a bare fork,
  // which would carry over only the calling thread of a process that has others.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The guest thread is started inside the statement, so it lives in the child, and the process
  // end it causes does not reach the test run.
  EXPECT_DEATH(RunOnGuestThread([&](PPCContext& ctx) {
                 Crt(qelcrt_ConvertThreadToFiber, ctx, {0});
                 const std::uint32_t fiber = Crt(qelcrt_CreateFiber, ctx, {0, kFiberEntry, 0});
                 fiber_body = [](PPCContext&) {};
                 Crt(qelcrt_SwitchToFiber, ctx, {fiber});
                 // Its function has returned; running it again has nowhere to go.
                 Crt(qelcrt_SwitchToFiber, ctx, {fiber});
               }),
               "fiber function returned with no main fiber - terminating");
}

TEST_F(CrtFiberTest, ConvertingTwiceOrBackTwiceFailsWithTheirLastErrors) {
  RunOnGuestThread([&](PPCContext& ctx) {
    Self()->last_error = 0;
    // A recognizable stack pointer, expected again at offset 52 of the record, where the
    // conversion saves r1.
    ctx.r1 = 0x7000FF00;
    const std::uint32_t fiber = Crt(qelcrt_ConvertThreadToFiber, ctx, {0xABCD1234});
    ASSERT_NE(fiber, 0u);
    EXPECT_EQ(fiber % 32, 0u);
    EXPECT_EQ(guest_.Read32(fiber), 0xABCD1234u);
    EXPECT_EQ(guest_.Read32(fiber + 4), static_cast<std::uint32_t>(Self()->stack_allocation_base));
    EXPECT_EQ(guest_.Read32(fiber + 8), static_cast<std::uint32_t>(Self()->stack_base));
    EXPECT_EQ(guest_.Read32(fiber + 12), static_cast<std::uint32_t>(Self()->stack_limit));
    EXPECT_EQ(guest_.Read32(fiber + 52), 0x7000FF00u);
    EXPECT_EQ(Self()->fiber_ptr, fiber);
    const FiberInfo* info = kernel()->LookupFiber(fiber);
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(info->converted);
    EXPECT_EQ(info->host_fiber, XThread::GetCurrentThread()->fiber());
    EXPECT_EQ(Self()->last_error, 0u);

    // A refused second conversion must leave the first one in force: last error 1280 is
    // ERROR_ALREADY_FIBER, and fiber_ptr still names the first record.
    EXPECT_EQ(Crt(qelcrt_ConvertThreadToFiber, ctx, {1}), 0u);
    EXPECT_EQ(Self()->last_error, 1280u);
    EXPECT_EQ(Self()->fiber_ptr, fiber);

    // Converting back undoes all of it: the fiber_ptr, the registration, the host fiber and the
    // record's memory.
    EXPECT_EQ(Crt(qelcrt_ConvertFiberToThread, ctx, {}), 1u);
    EXPECT_EQ(Self()->fiber_ptr, 0u);
    EXPECT_EQ(kernel()->LookupFiber(fiber), nullptr);
    EXPECT_EQ(XThread::GetCurrentThread()->fiber(), nullptr);
    EXPECT_EQ(qel::thread::Fiber::current(), nullptr);
    EXPECT_EQ(Region(fiber).state, qel::memory::kPageStateFree);

    // With no fiber left to convert, the call returns 0 and sets 1281, ERROR_ALREADY_THREAD.
    EXPECT_EQ(Crt(qelcrt_ConvertFiberToThread, ctx, {}), 0u);
    EXPECT_EQ(Self()->last_error, 1281u);

    // A plain thread again: it can convert anew, with a new host fiber.
    const std::uint32_t again = Crt(qelcrt_ConvertThreadToFiber, ctx, {2});
    ASSERT_NE(again, 0u);
    EXPECT_NE(XThread::GetCurrentThread()->fiber(), nullptr);
    EXPECT_EQ(qel::thread::Fiber::current(), XThread::GetCurrentThread()->fiber());
    // The thread ends here while still a fiber; exit code 4 shows that it can finish in that
    // state.
    ctx.r3 = 4;
  });
  EXPECT_EQ(exit_code_, 4u);
}

TEST_F(CrtFiberTest, SwitchingToAnUnknownFiberOnlyLogs) {
  qel::test::LogCapture log;
  RunOnGuestThread([&](PPCContext& ctx) {
    const std::uint32_t own = Crt(qelcrt_ConvertThreadToFiber, ctx, {0});
    // Real memory of the right size but never registered, so the refusal has to come from the
    // fiber lookup and not from an unreadable address.
    const std::uint32_t stray = memory().SystemHeapAlloc(qel::kernel::crt::kFiberRecordSize);
    // A refused switch has to return with registers, r1 and fiber_ptr as they were; the pattern
    // makes a partial switch visible.
    FillNonVolatiles(ctx, 1);
    const std::uint64_t r1 = ctx.r1;
    Crt(qelcrt_SwitchToFiber, ctx, {stray});
    Crt(qelcrt_SwitchToFiber, ctx, {0});
    EXPECT_EQ(FirstMismatch(ctx, 1), -1);
    EXPECT_EQ(ctx.r1, r1);
    EXPECT_EQ(Self()->fiber_ptr, own);
    memory().SystemHeapFree(stray);
  });
  EXPECT_EQ(log.Count(spdlog::level::warn, "SwitchToFiber: no valid fiber for", "krnl"), 2);
}

TEST_F(CrtFiberTest, AStartAddressWithoutCodeFailsWithInvalidParameter) {
  RunOnGuestThread([&](PPCContext& ctx) {
    Self()->last_error = 0;
    EXPECT_EQ(Crt(qelcrt_CreateFiber, ctx, {0, kUnimplemented, 1}), 0u);
    EXPECT_EQ(Self()->last_error, 87u);
    // No stack was left behind: the next fiber's stack is the lowest one.
    const std::uint32_t fiber = Crt(qelcrt_CreateFiber, ctx, {0, kFiberEntry, 1});
    ASSERT_NE(fiber, 0u);
    // This base is the reference for the second failing call: if that call kept its stack, the
    // next fiber could not get the same address.
    const std::uint32_t first_base = kernel()->LookupFiber(fiber)->stack_base;
    Crt(qelcrt_DeleteFiber, ctx, {fiber});
    EXPECT_EQ(Crt(qelcrt_CreateFiber, ctx, {0, kUnimplemented, 1}), 0u);
    const std::uint32_t next = Crt(qelcrt_CreateFiber, ctx, {0, kFiberEntry, 1});
    ASSERT_NE(next, 0u);
    EXPECT_EQ(kernel()->LookupFiber(next)->stack_base, first_base);
    Crt(qelcrt_DeleteFiber, ctx, {next});
  });
}

TEST_F(CrtFiberTest, ARequestNoStackCanServeFailsWithNotEnoughMemory) {
  RunOnGuestThread([&](PPCContext& ctx) {
    // Two ways to be too large: rounding 0xFFFFF001 up to a page would wrap to 0, and 0x20000000
    // needs no rounding but exceeds the 0x0F000000 maximum.
    for (std::uint32_t size : {0xFFFFF001u, 0x20000000u}) {
      SCOPED_TRACE(size);
      Self()->last_error = 0;
      EXPECT_EQ(Crt(qelcrt_CreateFiber, ctx, {size, kFiberEntry, 1}), 0u);
      EXPECT_EQ(Self()->last_error, 8u);
    }
  });
}

TEST_F(CrtFiberTest, DeleteFiberFreesTheRecordStackAndRegistration) {
  RunOnGuestThread([&](PPCContext& ctx) {
    const std::uint32_t fiber = Crt(qelcrt_CreateFiber, ctx, {0, kFiberEntry, 1});
    ASSERT_NE(fiber, 0u);
    // Read before the deletion, since LookupFiber returns null afterwards.
    const std::uint32_t stack = kernel()->LookupFiber(fiber)->stack_base;
    Crt(qelcrt_DeleteFiber, ctx, {fiber});
    EXPECT_EQ(kernel()->LookupFiber(fiber), nullptr);
    EXPECT_EQ(Region(fiber).state, qel::memory::kPageStateFree);
    EXPECT_EQ(Region(stack).state, qel::memory::kPageStateFree);
  });
}

TEST_F(CrtFiberTest, DeleteFiberLeavesMemoryItDidNotMake) {
  qel::test::LogCapture log;
  RunOnGuestThread([&](PPCContext& ctx) {
    const std::uint32_t block = memory().SystemHeapAlloc(qel::kernel::crt::kFiberRecordSize);
    // The marker shows that the refused call neither freed the block nor wrote to it.
    guest_.Write32(block, 0x12345678);
    Crt(qelcrt_DeleteFiber, ctx, {block});
    EXPECT_EQ(Region(block).state, qel::memory::kPageStateCommitted);
    EXPECT_EQ(guest_.Read32(block), 0x12345678u);
    memory().SystemHeapFree(block);
  });
  EXPECT_EQ(log.Count(spdlog::level::warn, "is no fiber, nothing freed", "krnl"), 1);
}

TEST_F(CrtFiberTest, DeletingTheRunningFiberIsRefused) {
  // Set right after each refused DeleteFiber, so they prove that the call returned to its caller
  // and did not end the thread.
  bool after_own = false, after_created = false;
  std::uint32_t own = 0, fiber = 0;
  RunOnGuestThread([&](PPCContext& ctx) {
    own = Crt(qelcrt_ConvertThreadToFiber, ctx, {0});
    Crt(qelcrt_DeleteFiber, ctx, {own});
    after_own = true;
    EXPECT_EQ(Self()->fiber_ptr, own);
    EXPECT_NE(kernel()->LookupFiber(own), nullptr);
    EXPECT_EQ(Region(own).state, qel::memory::kPageStateCommitted);

    fiber = Crt(qelcrt_CreateFiber, ctx, {0, kFiberEntry, 0});
    fiber_body = [&](PPCContext& fctx) {
      // Reads the outer variable, which was assigned before the switch, so the fiber names itself
      // here.
      Crt(qelcrt_DeleteFiber, fctx, {fiber});
      after_created = true;
      EXPECT_NE(kernel()->LookupFiber(fiber), nullptr);
      Crt(qelcrt_SwitchToFiber, fctx, {own});
    };
    Crt(qelcrt_SwitchToFiber, ctx, {fiber});
    // The created fiber is not running now: it can go.
    Crt(qelcrt_DeleteFiber, ctx, {fiber});
    EXPECT_EQ(kernel()->LookupFiber(fiber), nullptr);
    ctx.r3 = 3;
  });
  EXPECT_TRUE(after_own);
  EXPECT_TRUE(after_created);
  EXPECT_EQ(exit_code_, 3u);
}

TEST_F(CrtFiberTest, ConvertingBackFromACreatedFiberIsRefused) {
  // Starts at all ones because the refusal returns 0, which must come from the call.
  std::uint32_t result = 0xFFFFFFFF, error = 0;
  RunOnGuestThread([&](PPCContext& ctx) {
    const std::uint32_t own = Crt(qelcrt_ConvertThreadToFiber, ctx, {0});
    const std::uint32_t fiber = Crt(qelcrt_CreateFiber, ctx, {0, kFiberEntry, 0});
    fiber_body = [&](PPCContext& fctx) {
      // Only the fiber made by ConvertThreadToFiber can turn back into a thread. Called from a
      // created one, this returns 0 with last error 87, and the fiber stays registered and can
      // still switch.
      result = Crt(qelcrt_ConvertFiberToThread, fctx, {});
      error = Self()->last_error;
      EXPECT_NE(kernel()->LookupFiber(fiber), nullptr);
      Crt(qelcrt_SwitchToFiber, fctx, {own});
    };
    Crt(qelcrt_SwitchToFiber, ctx, {fiber});
    Crt(qelcrt_DeleteFiber, ctx, {fiber});
  });
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(error, 87u);
}

// The host refuses the fiber's native stack when the address space is full.
// In a child process: the limit holds for every thread of the process.
TEST_F(CrtFiberTest, AFailedHostFiberFailsWithNotEnoughMemory) {
#if defined(QEL_ADDRESS_SANITIZER) || defined(QEL_THREAD_SANITIZER)
  GTEST_SKIP() << "the sanitizer's own allocations fail in a full address space";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The helper's result becomes the child's exit code. _Exit ends the child at once, without
  // running static destructors or exit handlers.
  EXPECT_EXIT(std::_Exit(FailHostFiberCreation()), testing::ExitedWithCode(0), "");
}

}  // namespace
