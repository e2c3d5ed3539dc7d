/*
 * Checks how guest code addresses are bound to host functions, and how those functions are called.
 * A module's code range gets a table of host pointers in guest memory right behind its image, plus
 * a reserve of thunk addresses behind its code; a look-up by address goes through a map beside
 * that table. The table must be set up before functions or thunks can be placed in its range, and
 * unregistering a module removes both its functions and its table. Other tests cover the guest
 * state that a call changes and restores, and look-ups that race with changes on other threads.
 */
#include "qel/system/function_dispatcher.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "qel/core/byte_order.h"
#include "qel/core/global_critical_region.h"
#include "qel/core/log_setup.h"
#include "qel/memory/xmemory.h"
#include "qel/system/guest_jmp_barrier.h"
#include "qel/system/runtime.h"
#include "qel/system/thread_state.h"
#include "qel_test/guest_functions.h"
#include "qel_test/guest_memory.h"
#include "qel_test/log_capture.h"

namespace {

using qel::runtime::FunctionDispatcher;
using qel::runtime::ThreadState;
using qel::test::LastRecordedGuestCall;
using qel::test::RecordingGuestFunction;
using qel::test::ReturnOneGuestFunction;
using qel::test::ReturnTwoGuestFunction;

constexpr std::uint32_t kCodeBase = 0x82000000;
constexpr std::uint32_t kCodeSize = 0x1000;
constexpr std::uint32_t kImageBase = 0x82000000;
constexpr std::uint32_t kImageSize = 0x10000;
// Thunk addresses start where the code ends, at 0x82001000, and the reserve of 0x10000 bytes ends
// at 0x82011000, exclusive. With these constants the reserve lies inside the image's address
// range, which is allowed for a module's own image.
constexpr std::uint32_t kThunkBase = kCodeBase + kCodeSize;
constexpr std::uint32_t kThunkEnd = kThunkBase + 0x10000;

class FunctionDispatcherTest : public testing::Test {
 protected:
  // A fatal failure here keeps the test body from running on unusable guest memory. The recorded
  // call is shared by the tests in this process, so it is reset to make a count of one mean a call
  // from the current test.
  void SetUp() override {
    ASSERT_TRUE(guest_.ok());
    qel::test::ResetRecordedGuestCall();
  }

  qel::memory::Memory& memory() { return guest_.memory(); }

  bool InitializeModule(bool is_entrypoint = true) {
    return dispatcher_.InitializeFunctionTable(kCodeBase, kCodeSize, kImageBase, kImageSize,
                                               is_entrypoint);
  }

  // The host function translated code finds in the table slot of `address`.
  PPCFunc* TableSlot(std::uint32_t address) {
    PPCFunc* function = nullptr;
    // Guest instructions are 4 bytes apart and a slot is an 8-byte host pointer, so the code
    // offset is doubled. For 0x82000120 the slot is at 0x82010000 + 0x240 = 0x82010240. The
    // pointer is copied in host byte order, unlike guest data words.
    std::memcpy(&function,
                memory().TranslateVirtual(kImageBase + kImageSize + (address - kCodeBase) * 2),
                sizeof(function));
    return function;
  }

  // A guest thread state with a committed stack and a PCR.
  std::unique_ptr<ThreadState> MakeThreadState() {
    const std::uint32_t stack = memory().SystemHeapAlloc(0x10000);
    pcr_ = memory().SystemHeapAlloc(0x2D8);
    EXPECT_NE(stack, 0u);
    EXPECT_NE(pcr_, 0u);
    // The stack pointer starts in the middle of the block, leaving 0x8000 bytes below it for the
    // frames that calls push downwards, and as much above it.
    stack_base_ = stack + 0x8000;
    return std::make_unique<ThreadState>(0x100, stack_base_, pcr_, &memory());
  }

  // Must stay declared before dispatcher_, whose initialiser takes its memory. Destruction runs in
  // reverse, so the dispatcher goes while that memory still exists.
  qel::test::GuestMemory guest_;
  FunctionDispatcher dispatcher_{&guest_.memory(), nullptr};
  std::uint32_t stack_base_ = 0;
  std::uint32_t pcr_ = 0;
};

TEST_F(FunctionDispatcherTest, IndirectCallReachesTheFunctionThroughItsTableSlot) {
  ASSERT_TRUE(InitializeModule());
  ASSERT_TRUE(dispatcher_.SetFunction(0x82000120, &ReturnTwoGuestFunction));

  // As translated code calls through a function pointer: bounds test, slot
  // load, call with the same context.
  const std::uint32_t target = 0x82000120;
  // One unsigned comparison tests both ends: an address below the code base wraps to a huge
  // offset. Here 0x120 / 4 = 72 is below 0x11000 / 4 = 17408, the number of slots for code and
  // thunks.
  ASSERT_LT((target - kCodeBase) / 4, (kCodeSize + 0x10000) / 4);
  PPCFunc* function = TableSlot(target);
  ASSERT_EQ(function, &ReturnTwoGuestFunction);
  auto context = std::make_unique<PPCContext>();
  function(*context, memory().virtual_membase());
  EXPECT_EQ(context->r3, 2u);

  // The neighbouring slot, one instruction on, stays null, so a set touches exactly one slot.
  EXPECT_EQ(TableSlot(0x82000124), nullptr);
  EXPECT_EQ(dispatcher_.GetFunction(target), &ReturnTwoGuestFunction);
  // The slow path finds it through the map as well.
  EXPECT_EQ(dispatcher_.GetFunction(0x82000124), nullptr);
}

// With no runtime instance there is no dispatcher to ask, and resolution yields the trap function
// instead of null. Callers can thus call the result without testing it, and the trap takes the
// address it reports from the context's indirect_target.
TEST(FunctionDispatcherDeathTest, CallToAnUnregisteredAddressEndsTheProcess) {
  // The threadsafe style starts the test binary anew for the dying statement instead of just
  // forking, which matters in a process where other tests start threads. Code before EXPECT_DEATH
  // therefore runs in the child too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_EQ(qel::Runtime::instance(), nullptr);
  PPCFunc* function = qel::runtime::ResolveIndirectFunction(0x82001234);
  ASSERT_EQ(function, &qel::runtime::InvalidFunctionTrap);
  EXPECT_DEATH(
      {
        qel::AddSink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
        auto context = std::make_unique<PPCContext>();
        context->indirect_target = 0x82001234;
        function(*context, nullptr);
      },
      "\\[FATAL\\] Call to invalid or unregistered function at guest address 0x82001234");
}

// The range is half open. The last accepted address, 0x82010FFC, has its slot at 0x82031FF8, the
// final 8 bytes of the table; 0x82011000 would lie just past it.
TEST_F(FunctionDispatcherTest, SetFunctionCoversTheCodeAndTheThunkReserve) {
  ASSERT_TRUE(InitializeModule());
  qel::test::LogCapture log;
  struct Case {
    std::uint32_t address;
    bool accepted;
  } cases[] = {
      {kCodeBase, true},  {kThunkBase, true},     {kThunkEnd - 4, true},
      {kThunkEnd, false}, {kCodeBase - 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.address);
    // Clearing the capture on each pass makes the expected count, zero or one, refer to this
    // address alone.
    log.Clear();
    EXPECT_EQ(dispatcher_.SetFunction(c.address, &ReturnOneGuestFunction), c.accepted);
    EXPECT_EQ(dispatcher_.GetFunction(c.address), c.accepted ? &ReturnOneGuestFunction : nullptr);
    EXPECT_EQ(
        log.Count(spdlog::level::err,
                  fmt::format("SetFunction: address {:08X} outside all registered module ranges",
                              c.address),
                  "core"),
        c.accepted ? 0 : 1);
    if (c.accepted) {
      EXPECT_EQ(TableSlot(c.address), &ReturnOneGuestFunction);
    }
  }
  // Setting null clears the slot but keeps the address known.
  EXPECT_TRUE(dispatcher_.SetFunction(kCodeBase, nullptr));
  EXPECT_EQ(TableSlot(kCodeBase), nullptr);
}

// The reserve of 0x10000 bytes at 4 bytes per thunk gives 16384 addresses, handed out in ascending
// order without gaps.
TEST_F(FunctionDispatcherTest, ThunksRunOutAfter16384) {
  ASSERT_TRUE(InitializeModule());
  for (std::uint32_t i = 0; i < 16384; ++i) {
    const std::uint32_t thunk = dispatcher_.AllocateThunk(&ReturnOneGuestFunction, kCodeBase);
    ASSERT_EQ(thunk, kThunkBase + 4 * i);
  }
  EXPECT_EQ(TableSlot(kThunkEnd - 4), &ReturnOneGuestFunction);
  qel::test::LogCapture log;
  // Zero is the failure value. The next check shows that a failed allocation leaves next_thunk at
  // the end of the reserve, so it does not move on into addresses that belong to something else.
  EXPECT_EQ(dispatcher_.AllocateThunk(&ReturnOneGuestFunction, kCodeBase), 0u);
  EXPECT_EQ(
      log.Count(spdlog::level::err, "Thunk address space exhausted for module at 82000000", "core"),
      1);
  EXPECT_EQ(dispatcher_.module_tables().at(0).next_thunk, kThunkEnd);
}

// A nonzero caller address selects the module whose range holds it. Zero selects the entry-point
// module, and fails while there is none.
TEST_F(FunctionDispatcherTest, ThunksGoToTheCallersModuleOrTheEntryPoint) {
  qel::test::LogCapture log;
  EXPECT_EQ(dispatcher_.AllocateThunk(&ReturnOneGuestFunction, 0), 0u);
  EXPECT_EQ(
      log.Count(spdlog::level::err, "AllocateThunk: caller_address=0 but no entrypoint registered"),
      1);

  ASSERT_TRUE(InitializeModule(true));
  // A second module, after the first one's table.
  ASSERT_TRUE(dispatcher_.InitializeFunctionTable(0x84000000, 0x2000, 0x84000000, 0x10000, false));
  // This module's code is 0x2000 long, so its first thunk is at 0x84002000. Each module counts its
  // own thunks, which is why the next allocation still gets the first thunk of the entry module.
  EXPECT_EQ(dispatcher_.AllocateThunk(&ReturnOneGuestFunction, 0x84000010), 0x84002000u);
  EXPECT_EQ(dispatcher_.AllocateThunk(&ReturnTwoGuestFunction, 0), kThunkBase);
  EXPECT_EQ(dispatcher_.GetFunction(kThunkBase), &ReturnTwoGuestFunction);
  EXPECT_EQ(dispatcher_.AllocateThunk(&ReturnOneGuestFunction, 0x90000000), 0u);
  EXPECT_EQ(log.Count(spdlog::level::err,
                      "AllocateThunk: caller_address 90000000 not in any registered module"),
            1);

  // The thunk reserve counts as part of the module: 0x84000000 + 0x2000 + 0x10000 = 0x84012000 is
  // the exclusive end, and the address 4 below it still belongs. Zero means that no module holds
  // the address.
  EXPECT_EQ(dispatcher_.FindCallerModuleBase(0x84012000 - 4), 0x84000000u);
  EXPECT_EQ(dispatcher_.FindCallerModuleBase(0x84012000), 0u);
  EXPECT_EQ(dispatcher_.FindCallerModuleBase(kCodeBase + 0x40), kCodeBase);
}

// Two ranges are checked for each module, image plus table and code plus thunks. The table takes
// twice the size of code and thunks: (0x1000 + 0x10000) * 2 = 0x22000, so the second case spans
// 0x82031000 + 0xF000 + 0x22000 = 0x82062000.
TEST(FunctionDispatcherRanges, ImagePlusTableRangesMustNotOverlapWhileTouchingIsAccepted) {
  // The first module: image [82000000, 82010000), table [82010000, 82032000),
  // code and thunks [82000000, 82011000).
  struct Case {
    const char* name;
    std::uint32_t code_base, code_size, image_base, image_size;
    bool accepted;
    const char* error;
  } cases[] = {
      {"image after the first table", 0x82032000, 0x1000, 0x82032000, 0xE000, true, nullptr},
      {"image inside the first table", 0x82050000, 0x1000, 0x82031000, 0xF000, false,
       "Module image range [82031000, 82062000) overlaps existing [82000000, 82032000)"},
      {"image before, its table into the first image", 0x84000000, 0x1000, 0x81FD0000, 0x10000,
       false, "Module image range [81FD0000, 82002000) overlaps existing [82000000, 82032000)"},
      {"code in the first thunk reserve", 0x82010000, 0x1000, 0x84000000, 0x10000, false,
       "Module code range [82010000, 82021000) overlaps existing [82000000, 82011000)"},
      {"code after the first thunk reserve", 0x82011000, 0x1000, 0x84000000, 0x10000, true,
       nullptr},
      {"table not placeable", 0x84000000, 0x1000, 0x84000000, 0x1000, false,
       "Failed to initialize guest memory function table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh memory and a fresh dispatcher for each case keep an accepted module from overlapping
    // with the next case's.
    qel::test::GuestMemory guest;
    ASSERT_TRUE(guest.ok());
    FunctionDispatcher dispatcher(&guest.memory(), nullptr);
    ASSERT_TRUE(
        dispatcher.InitializeFunctionTable(kCodeBase, kCodeSize, kImageBase, kImageSize, true));
    qel::test::LogCapture log;
    EXPECT_EQ(dispatcher.InitializeFunctionTable(c.code_base, c.code_size, c.image_base,
                                                 c.image_size, false),
              c.accepted);
    // A rejected module must leave no entry behind, whether an overlap stopped it or the table
    // could not be placed in guest memory.
    EXPECT_EQ(dispatcher.module_tables().size(), c.accepted ? 2u : 1u);
    if (c.error) {
      EXPECT_EQ(log.Count(spdlog::level::err, c.error, "core"), 1);
    } else {
      EXPECT_EQ(log.Count(spdlog::level::info,
                          fmt::format("Function table initialized for module: code={:08X}-{:08X}, "
                                      "image={:08X}-{:08X}",
                                      c.code_base, c.code_base + c.code_size, c.image_base,
                                      c.image_base + c.image_size)),
                1);
      // Logging success is not enough: the new range must really accept functions at its first
      // address.
      EXPECT_TRUE(dispatcher.SetFunction(c.code_base, &ReturnOneGuestFunction));
    }
  }
}

// The second module's ranges are free, so the entry-point flag alone is what gets it rejected. The
// first one remains the target for thunks without a caller address.
TEST_F(FunctionDispatcherTest, OnlyOneEntryPointModule) {
  ASSERT_TRUE(InitializeModule(true));
  qel::test::LogCapture log;
  EXPECT_FALSE(dispatcher_.InitializeFunctionTable(0x84000000, 0x1000, 0x84000000, 0x10000, true));
  EXPECT_EQ(log.Count(spdlog::level::err,
                      "InitializeFunctionTable: entrypoint already registered at 82000000"),
            1);
  ASSERT_EQ(dispatcher_.module_tables().size(), 1u);
  EXPECT_EQ(dispatcher_.AllocateThunk(&ReturnOneGuestFunction, 0), kThunkBase);
}

// The first eight arguments go in registers as full 64-bit values, and the rest go on the guest
// stack. A different state is bound beforehand, so the test can tell restoring the previous
// binding from merely clearing it.
TEST_F(FunctionDispatcherTest, ExecutePassesTenArgumentsAndRestoresTheCaller) {
  ASSERT_TRUE(InitializeModule());
  ASSERT_TRUE(dispatcher_.SetFunction(0x82000400, &RecordingGuestFunction));
  auto state = MakeThreadState();
  ThreadState previous(0x200, 0, 0, &memory());
  ThreadState::Bind(&previous);
  PPCContext* context = state->context();
  context->lr = 0x82000ABC;

  const std::uint64_t args[10] = {
      0x1111111100000001, 2, 3, 4, 5, 6, 7, 0x8888888800000008, 0xAAAAAAAA99999999,
      0xBBBBBBBB12345678};
  EXPECT_EQ(dispatcher_.Execute(state.get(), 0x82000400, args, 10),
            qel::test::kRecordingGuestResult);

  const auto& call = LastRecordedGuestCall();
  ASSERT_EQ(call.calls, 1);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(call.args[i], args[i]);  // full 64-bit values
  }
  // Execute lowers r1 by 176 bytes for the call. The ninth argument is then at r1 + 0x54, which is
  // 176 - 84 = 92 bytes below the original stack pointer, and the tenth is 8 bytes higher, at 84
  // below.
  EXPECT_EQ(call.r1, stack_base_ - 176u);
  EXPECT_EQ(call.lr, 0xBCBCBCBCu);
  EXPECT_EQ(call.bound_state, state.get());
  EXPECT_EQ(call.context, context);
  // Arguments 9 and 10: their low halves, big-endian, where the callee reads
  // them (its r1 + 0x54 and + 0x5C).
  EXPECT_EQ(call.stack_arg9, 0x99999999u);
  EXPECT_EQ(call.stack_arg10, 0x12345678u);
  EXPECT_EQ(guest_.Read32(stack_base_ - 92), 0x99999999u);
  EXPECT_EQ(guest_.Read32(stack_base_ - 84), 0x12345678u);

  // The stack pointer, the link register and the bound state must all come back, or the guest code
  // that was under way on this thread state would go on with a wrong frame or return address.
  EXPECT_EQ(context->r1, stack_base_);
  EXPECT_EQ(context->lr, 0x82000ABCu);
  EXPECT_EQ(ThreadState::Get(), &previous);
  // The previous state is a local variable, so it is unbound before it goes out of scope;
  // otherwise the binding would point at a dead object.
  ThreadState::Bind(nullptr);
}

// A failed look-up must leave the registers and the binding as they were. kNotExecuted is the
// caller's sign that no guest code ran.
TEST_F(FunctionDispatcherTest, ExecuteOfAnUnregisteredAddressChangesNothing) {
  ASSERT_TRUE(InitializeModule());
  auto state = MakeThreadState();
  ThreadState::Bind(nullptr);
  PPCContext* context = state->context();
  context->lr = 0x82000ABC;
  qel::test::LogCapture log;
  const std::uint64_t args[2] = {5, 6};
  EXPECT_EQ(dispatcher_.Execute(state.get(), 0x82000800, args, 2),
            FunctionDispatcher::kNotExecuted);
  EXPECT_EQ(
      log.Count(spdlog::level::err, "Execute(82000800): function not in function table", "cpu"), 1);
  EXPECT_EQ(context->r1, stack_base_);
  EXPECT_EQ(context->lr, 0x82000ABCu);
  EXPECT_EQ(ThreadState::Get(), nullptr);
}

// Reports whether another thread can take the global critical region while
// the guest function runs.
std::atomic<int> region_taken_elsewhere{-1};
void ProbeCriticalRegion(PPCContext& ctx, std::uint8_t* base) {
  // The attempt has to come from a second thread, because the thread that runs the guest function
  // may itself own the region. Joining before the call is recorded ensures the answer is stored by
  // the time the interrupt returns.
  std::thread probe([] {
    auto& mutex = qel::thread::global_critical_region::mutex();
    const bool taken = mutex.try_lock();
    if (taken) mutex.unlock();
    region_taken_elsewhere = taken ? 1 : 0;
  });
  probe.join();
  RecordingGuestFunction(ctx, base);
}

TEST_F(FunctionDispatcherTest, ExecuteInterruptClearsAndRestoresThePcrWord) {
  ASSERT_TRUE(InitializeModule());
  ASSERT_TRUE(dispatcher_.SetFunction(0x82000400, &ProbeCriticalRegion));
  auto state = MakeThreadState();
  guest_.Write32(pcr_, 0xCAFEF00D);
  PPCContext* context = state->context();
  // The sixth argument register keeps this marker if ExecuteInterrupt passes no more than five
  // arguments. The value 15 in its place would show that the sixth one had been passed on.
  context->r8 = 0x5555;
  const std::uint64_t args[6] = {10, 11, 12, 13, 14, 15};

  EXPECT_EQ(dispatcher_.ExecuteInterrupt(state.get(), 0x82000400, args, 6),
            qel::test::kRecordingGuestResult);
  const auto& call = LastRecordedGuestCall();
  ASSERT_EQ(call.calls, 1);
  EXPECT_EQ(call.pcr_word0, 0u);  // no TLS block during the interrupt
  for (int i = 0; i < 5; ++i) EXPECT_EQ(call.args[i], args[i]);
  EXPECT_EQ(call.args[5], 0x5555u);  // a sixth argument is ignored
  // The region is held for the whole guest call, so another thread that needs it has to wait until
  // the interrupt is over.
  EXPECT_EQ(region_taken_elsewhere.load(), 0);
  EXPECT_EQ(guest_.Read32(pcr_), 0xCAFEF00Du);

  // Also when nothing is registered there.
  EXPECT_EQ(dispatcher_.ExecuteInterrupt(state.get(), 0x82000800, args, 1),
            FunctionDispatcher::kNotExecuted);
  EXPECT_EQ(guest_.Read32(pcr_), 0xCAFEF00Du);
  EXPECT_EQ(context->r1, stack_base_);
}

std::uint32_t depth_during_call = 0;
void RecordBarrierDepth(PPCContext& ctx, std::uint8_t*) {
  depth_during_call = qel::runtime::GuestJmpBarrier::Depth();
  ctx.r3 = 0;
}

// Both restore state after the call, which a guest longjmp out of it would
// skip: the call runs behind a barrier that is gone afterwards.
TEST_F(FunctionDispatcherTest, ExecuteAndExecuteInterruptCallBehindAGuestJmpBarrier) {
  ASSERT_TRUE(InitializeModule());
  ASSERT_TRUE(dispatcher_.SetFunction(0x82000400, &RecordBarrierDepth));
  auto state = MakeThreadState();
  const std::uint32_t outside = qel::runtime::GuestJmpBarrier::Depth();
  const std::uint64_t args[1] = {0};
  // Resetting the recorded depth before each call makes the following comparison fail if the guest
  // function did not run, instead of passing on a value left by the earlier call.
  depth_during_call = outside;
  dispatcher_.Execute(state.get(), 0x82000400, args, 1);
  EXPECT_GT(depth_during_call, outside);
  EXPECT_EQ(qel::runtime::GuestJmpBarrier::Depth(), outside);
  depth_during_call = outside;
  dispatcher_.ExecuteInterrupt(state.get(), 0x82000400, args, 1);
  EXPECT_GT(depth_during_call, outside);
  EXPECT_EQ(qel::runtime::GuestJmpBarrier::Depth(), outside);
}

// Registering under a known name first removes everything the earlier registration recorded,
// before the new callback runs. What was set outside a registration is not recorded, and so is
// treated differently.
TEST_F(FunctionDispatcherTest, RegisteringANameTwiceUnrollsTheFirstBatch) {
  ASSERT_TRUE(InitializeModule(false));
  qel::test::LogCapture log;
  dispatcher_.RegisterModule("game:\\mod.xex", kCodeBase, [](qel::runtime::IModuleRegistrar* r) {
    EXPECT_TRUE(r->SetFunction(0x82000100, &ReturnOneGuestFunction));
    EXPECT_TRUE(r->SetFunction(0x82000200, &ReturnTwoGuestFunction));
    EXPECT_FALSE(r->SetFunction(0x90000000, &ReturnTwoGuestFunction));  // not recorded
  });
  EXPECT_EQ(
      log.Count(spdlog::level::info, "Registering module: game:\\mod.xex (code_base=82000000)"), 1);
  EXPECT_EQ(log.Count(spdlog::level::info, "Module 'game:\\mod.xex' registered 2 functions"), 1);
  // Not recorded: the thunk range is swept on its own.
  ASSERT_EQ(dispatcher_.AllocateThunk(&ReturnOneGuestFunction, kCodeBase), kThunkBase);
  ASSERT_TRUE(dispatcher_.SetFunction(0x82000300, &ReturnOneGuestFunction));

  bool table_was_gone = false;
  dispatcher_.RegisterModule("game:\\mod.xex", kCodeBase, [&](qel::runtime::IModuleRegistrar* r) {
    // The first batch's table is destroyed: the range can be set up again.
    table_was_gone =
        dispatcher_.InitializeFunctionTable(kCodeBase, kCodeSize, kImageBase, kImageSize, false);
    EXPECT_EQ(dispatcher_.GetFunction(0x82000100), nullptr);
    EXPECT_EQ(dispatcher_.GetFunction(0x82000200), nullptr);
    // This thunk was allocated outside the callback, so it was not among the two recorded
    // functions. It is gone because cleaning up the module also clears its thunk range.
    EXPECT_EQ(dispatcher_.GetFunction(kThunkBase), nullptr);
    EXPECT_EQ(TableSlot(0x82000100), nullptr);
    EXPECT_TRUE(r->SetFunction(0x82000400, &ReturnTwoGuestFunction));
  });
  EXPECT_TRUE(table_was_gone);
  EXPECT_EQ(
      log.Count(spdlog::level::warn,
                "RegisterModule: 'game:\\mod.xex' is already registered; cleaning up prior batch"),
      1);
  EXPECT_EQ(log.Count(spdlog::level::info, "Unregistering module: game:\\mod.xex (2 functions)"),
            1);
  EXPECT_EQ(log.Count(spdlog::level::info, "Module 'game:\\mod.xex' registered 1 functions"), 1);
  // An address set outside the registration stays in the map (not in a
  // table: that one was destroyed and made anew).
  EXPECT_EQ(dispatcher_.GetFunction(0x82000300), &ReturnOneGuestFunction);
  EXPECT_EQ(TableSlot(0x82000400), &ReturnTwoGuestFunction);
  // The new table starts its thunk count afresh, so the address used before the second
  // registration is handed out again.
  EXPECT_EQ(dispatcher_.AllocateThunk(&ReturnOneGuestFunction, kCodeBase), kThunkBase);
}

TEST_F(FunctionDispatcherTest, UnregisterReturnsTheThunkRangeWhileTheTableExists) {
  ASSERT_TRUE(InitializeModule(true));
  dispatcher_.RegisterModule("a", kCodeBase, [](qel::runtime::IModuleRegistrar* r) {
    r->SetFunction(0x82000100, &ReturnOneGuestFunction);
  });
  ASSERT_EQ(dispatcher_.AllocateThunk(&ReturnOneGuestFunction, 0), kThunkBase);
  ASSERT_EQ(dispatcher_.AllocateThunk(&ReturnOneGuestFunction, 0), kThunkBase + 4);

  // The result is the half-open range of thunks that were handed out, not the whole reserve: two
  // thunks of 4 bytes give [0x82001000, 0x82001008).
  const auto range = dispatcher_.UnregisterModule("a");
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->first, kThunkBase);
  EXPECT_EQ(range->second, kThunkBase + 8);
  EXPECT_TRUE(dispatcher_.module_tables().empty());
  EXPECT_EQ(dispatcher_.GetFunction(kThunkBase + 4), nullptr);
  // The entry point went with it.
  EXPECT_EQ(dispatcher_.AllocateThunk(&ReturnOneGuestFunction, 0), 0u);

  qel::test::LogCapture log;
  EXPECT_FALSE(dispatcher_.UnregisterModule("a").has_value());
  EXPECT_EQ(log.Count(spdlog::level::warn, "UnregisterModule: module 'a' not found"), 1);

  // A registration whose code base has no table: its functions go, no range.
  dispatcher_.RegisterModule("b", 0x90000000, nullptr);
  EXPECT_FALSE(dispatcher_.UnregisterModule("b").has_value());
  EXPECT_EQ(log.Count(spdlog::level::warn, "UnregisterModule: module 'b' not found"), 0);
}

// The exception reaches the caller of RegisterModule, and the recording state must be reset on the
// way out. If it were not, the next registration would be taken for a nested one and end the
// process.
TEST_F(FunctionDispatcherTest, AThrowingRegistrationStopsRecording) {
  ASSERT_TRUE(InitializeModule());
  EXPECT_THROW(dispatcher_.RegisterModule("x", kCodeBase,
                                          [](qel::runtime::IModuleRegistrar* r) {
                                            r->SetFunction(0x82000100, &ReturnOneGuestFunction);
                                            throw std::runtime_error("bad module");
                                          }),
               std::runtime_error);
  // Not recording any more, and the mutex is free for another thread.
  std::thread other([&] {
    dispatcher_.RegisterModule("y", kCodeBase, [](qel::runtime::IModuleRegistrar* r) {
      r->SetFunction(0x82000200, &ReturnOneGuestFunction);
    });
  });
  other.join();
  qel::test::LogCapture log;
  // The failed registration leaves no entry under its name, although its callback had set a
  // function before it threw.
  EXPECT_FALSE(dispatcher_.UnregisterModule("x").has_value());
  EXPECT_EQ(log.Count("UnregisterModule: module 'x' not found"), 1);
  dispatcher_.UnregisterModule("y");
  EXPECT_EQ(log.Count("Unregistering module: y (1 functions)"), 1);
}

// Steps build on one another, so their order matters. The last one expects null rather than the
// function set before the module: unregistering removes the address and does not bring back what
// the module had overwritten.
TEST_F(FunctionDispatcherTest, ALookUpSeesEveryChangeOfTheAddress) {
  ASSERT_TRUE(InitializeModule());
  constexpr std::uint32_t kAddress = 0x82000100;
  // Each step changes the address, then it is looked up twice: the second
  // look-up answers from what this thread found, which must be current.
  struct Step {
    const char* name;
    std::function<void()> change;
    PPCFunc* expected;
  } steps[] = {
      {"set", [&] { dispatcher_.SetFunction(kAddress, &ReturnOneGuestFunction); },
       &ReturnOneGuestFunction},
      {"overwritten", [&] { dispatcher_.SetFunction(kAddress, &ReturnTwoGuestFunction); },
       &ReturnTwoGuestFunction},
      {"set to null", [&] { dispatcher_.SetFunction(kAddress, nullptr); }, nullptr},
      {"set again", [&] { dispatcher_.SetFunction(kAddress, &ReturnOneGuestFunction); },
       &ReturnOneGuestFunction},
      {"registered by a module",
       [&] {
         dispatcher_.RegisterModule("m", kCodeBase, [&](qel::runtime::IModuleRegistrar* r) {
           r->SetFunction(kAddress, &ReturnTwoGuestFunction);
         });
       },
       &ReturnTwoGuestFunction},
      {"unregistered with it", [&] { dispatcher_.UnregisterModule("m"); }, nullptr},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    EXPECT_EQ(dispatcher_.GetFunction(kAddress), step.expected);
    EXPECT_EQ(dispatcher_.GetFunction(kAddress), step.expected);
  }
}

TEST_F(FunctionDispatcherTest, AChangeMadeOnAnotherThreadIsSeenOnceJoined) {
  ASSERT_TRUE(InitializeModule());
  constexpr std::uint32_t kAddress = 0x82000100;
  ASSERT_TRUE(dispatcher_.SetFunction(kAddress, &ReturnOneGuestFunction));
  // This look-up comes before the change so that the thread already has an answer for the address.
  // The final check would not notice an outdated answer otherwise.
  ASSERT_EQ(dispatcher_.GetFunction(kAddress), &ReturnOneGuestFunction);
  PPCFunc* seen_there = nullptr;
  std::thread other([&] {
    seen_there = dispatcher_.GetFunction(kAddress);
    dispatcher_.SetFunction(kAddress, &ReturnTwoGuestFunction);
  });
  other.join();
  // Joining orders the other thread's writes before these reads, so the plain pointer needs no
  // atomic.
  EXPECT_EQ(seen_there, &ReturnOneGuestFunction);
  EXPECT_EQ(dispatcher_.GetFunction(kAddress), &ReturnTwoGuestFunction);
}

TEST_F(FunctionDispatcherTest, LookUpsRacingChangesSeeOnlySetFunctionsAndTheLastOnceSignalled) {
  ASSERT_TRUE(InitializeModule());
  constexpr std::uint32_t kAddress = 0x82000100;
  ASSERT_TRUE(dispatcher_.SetFunction(kAddress, &ReturnOneGuestFunction));
  // Readers look the address up over and over while it changes, and learn of
  // the last change only through a flag set after it, not by joining.
  std::atomic<bool> changed{false};
  std::atomic<int> unexpected{0};
  std::atomic<int> stale{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      for (;;) {
        // The flag must be read before the look-up. Read afterwards, it could turn true between a
        // correct look-up of the old function and the test, and that result would be counted as
        // stale.
        const bool done = changed.load(std::memory_order_acquire);
        PPCFunc* function = dispatcher_.GetFunction(kAddress);
        if (function != &ReturnOneGuestFunction && function != &ReturnTwoGuestFunction) {
          unexpected.fetch_add(1);
        }
        if (done) {
          if (function != &ReturnTwoGuestFunction) stale.fetch_add(1);
          return;
        }
      }
    });
  }
  // The last round, 1999, is odd and sets ReturnOne. The set after the loop is therefore a real
  // change, and a reader that misses it shows up as stale.
  for (int round = 0; round < 2000; ++round) {
    ASSERT_TRUE(dispatcher_.SetFunction(
        kAddress, round % 2 == 0 ? &ReturnTwoGuestFunction : &ReturnOneGuestFunction));
  }
  ASSERT_TRUE(dispatcher_.SetFunction(kAddress, &ReturnTwoGuestFunction));
  // The release store pairs with the readers' acquire load: a reader that sees true must also see
  // the function set just before it.
  changed.store(true, std::memory_order_release);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(stale.load(), 0);
}

// Guest threads resolve calls into a library while it is loaded, unloaded
// and loaded again on another thread: each look-up sees nothing or the
// function set at that address, never a function of another address or
// freed memory (AddressSanitizer and ThreadSanitizer check the latter).
TEST_F(FunctionDispatcherTest, LookUpsWhileAModuleComesAndGoesSeeItsFunctionsOrNothing) {
  ASSERT_TRUE(InitializeModule());
  constexpr std::uint32_t kLibraryBase = 0x84000000;
  constexpr std::uint32_t kLibrarySize = 0x8000;
  constexpr std::uint32_t kFunctions = kLibrarySize / 4;
  // Even slots run ReturnOne, odd ones ReturnTwo.
  auto expected = [](std::uint32_t address) -> PPCFunc* {
    return ((address - kLibraryBase) / 4) % 2 == 0 ? &ReturnOneGuestFunction
                                                   : &ReturnTwoGuestFunction;
  };
  ASSERT_TRUE(dispatcher_.SetFunction(0x82000100, &ReturnOneGuestFunction));
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::atomic<std::uint64_t> hits{0};
  std::vector<std::thread> readers;
  for (std::uint32_t r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      std::uint64_t seen = 0;
      // Each reader starts from a different value and so walks its own sequence of addresses. The
      // arithmetic is unsigned and wraps by design.
      std::uint32_t k = r * 7919;
      while (!done.load(std::memory_order_acquire)) {
        k = k * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short periods, so the value is shifted by
        // 8 before it is reduced to one of the 8192 function indexes.
        const std::uint32_t address = kLibraryBase + 4 * ((k >> 8) % kFunctions);
        PPCFunc* function = dispatcher_.GetFunction(address);
        if (function) {
          ++seen;
          if (function != expected(address)) wrong.fetch_add(1);
        }
        // The executable's function stays through every change.
        if (dispatcher_.GetFunction(0x82000100) != &ReturnOneGuestFunction) wrong.fetch_add(1);
      }
      hits.fetch_add(seen);
    });
  }
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    // This succeeds in each round because unregistering destroyed the previous table; a table left
    // behind would be refused as an overlap.
    ASSERT_TRUE(dispatcher_.InitializeFunctionTable(kLibraryBase, kLibrarySize, kLibraryBase,
                                                    0x10000, false));
    dispatcher_.RegisterModule("lib", kLibraryBase, [&](qel::runtime::IModuleRegistrar* r) {
      for (std::uint32_t k = 0; k < kFunctions; ++k) {
        const std::uint32_t address = kLibraryBase + 4 * k;
        r->SetFunction(address, expected(address));
      }
    });
    ASSERT_TRUE(dispatcher_.UnregisterModule("lib").has_value());
  }
  done.store(true, std::memory_order_release);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
  // Without this check the test would also pass if the readers had found nothing but null and so
  // had compared no library function at all.
  EXPECT_GT(hits.load(), 0u);
  EXPECT_EQ(dispatcher_.GetFunction(kLibraryBase), nullptr);
}

TEST_F(FunctionDispatcherTest, ALookUpAnswersOnlyForItsOwnDispatcher) {
  ASSERT_TRUE(InitializeModule());
  constexpr std::uint32_t kAddress = 0x82000100;
  ASSERT_TRUE(dispatcher_.SetFunction(kAddress, &ReturnOneGuestFunction));
  // A second dispatcher over the same memory, with the same code range (its
  // table after another image; guest memory writes the slots of the first).
  FunctionDispatcher other(&memory(), nullptr);
  ASSERT_TRUE(other.InitializeFunctionTable(kCodeBase, kCodeSize, 0x86000000, kImageSize, true));
  ASSERT_TRUE(other.SetFunction(kAddress, &ReturnTwoGuestFunction));
  // Both dispatchers are asked in turn on one thread, twice, so each answer follows one that the
  // other dispatcher gave for the same address.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(dispatcher_.GetFunction(kAddress), &ReturnOneGuestFunction);
    EXPECT_EQ(other.GetFunction(kAddress), &ReturnTwoGuestFunction);
  }

  // A dispatcher made where a destroyed one was knows nothing of its
  // functions.
  std::optional<FunctionDispatcher> place;
  place.emplace(&memory(), nullptr);
  ASSERT_TRUE(place->InitializeFunctionTable(0x84000000, 0x1000, 0x84000000, 0x10000, false));
  ASSERT_TRUE(place->SetFunction(0x84000010, &ReturnOneGuestFunction));
  // Leaves this thread with an answer from the first object, which the look-up after the second
  // emplace must not repeat.
  ASSERT_EQ(place->GetFunction(0x84000010), &ReturnOneGuestFunction);
  place.reset();
  place.emplace(&memory(), nullptr);
  EXPECT_EQ(place->GetFunction(0x84000010), nullptr);
}

TEST(FunctionDispatcherDeathTest, RegisteringFromInsideARegistrationEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        qel::AddSink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
        qel::test::GuestMemory guest;
        FunctionDispatcher dispatcher(&guest.memory(), nullptr);
        dispatcher.RegisterModule("outer", kCodeBase, [&](qel::runtime::IModuleRegistrar*) {
          // The inner call has a different name and a null callback, so the nesting itself is what
          // ends the process, not a duplicate name or anything a callback does.
          dispatcher.RegisterModule("inner", kCodeBase, nullptr);
        });
      },
      "\\[FATAL\\] RegisterModule called while already recording \\(re-entrancy\\)");
}

}  // namespace
