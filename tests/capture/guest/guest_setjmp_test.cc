// Guest setjmp and longjmp through hand-written guest functions that do
// what translated sites do: the registers the jump restores, r3 and cr0,
// the host buffer per guest buffer and thread, and the jumps that must end
// the process.

#include "capture/guest/guest_setjmp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "qel/memory/xmemory.h"
#include "qel/system/function_dispatcher.h"
#include "qel/system/thread_state.h"
#include "qel_test/guest_memory.h"

namespace {

constexpr std::uint32_t kBuffer = 0x40001000;

// What the code after the setjmp site of FunctionWithSetjmp saw when a
// longjmp came back.
struct Landing {
  int count = 0;
  PPCContext ctx;
};
Landing landing;
std::int32_t jump_value = 0;
int normal_returns = 0;

// Changes every kind of register the setjmp site saved, then jumps.
void ClobberAndJump(PPCContext& ctx, std::uint8_t* /*base*/) {
  ctx.r1 -= 0x80;
  for (std::uint64_t* r = &ctx.r14; r <= &ctx.r31; ++r) *r = 0xDEAD0000 + (r - &ctx.r14);
  ctx.r0 = ctx.r2 = ctx.r4 = ctx.r12 = 0xBEEF;
  ctx.lr = 0x82001234;
  ctx.ctr = 7;
  ctx.xer_so = 0;
  ctx.xer_ca = 1;
  ctx.cr0 = {1, 1, 1, 1};
  ctx.cr6 = {0, 1, 0, 1};
  ctx.f[1] = -1.0;
  ctx.f[31] = 99.0;
  ctx.v[5].u64[0] = ctx.v[127].u64[1] = 0x5555;
  ctx.vscr_sat = 1;
  GuestLongjmp(kBuffer, jump_value);
}

// A translated function with a setjmp site on the buffer in r3; when the
// setjmp returns 0 it calls ClobberAndJump, as translated code calls.
void FunctionWithSetjmp(PPCContext& ctx, std::uint8_t* base) {
  PPCContext saved = ctx;
  const int result = setjmp(GuestSetjmpBuffer(static_cast<std::uint32_t>(ctx.r3)));
  if (result != 0) ctx = saved;
  GuestSetjmpResult(ctx, result);
  if (ctx.r3 == 0) {
    ClobberAndJump(ctx, base);
    return;
  }
  ++landing.count;
  landing.ctx = ctx;
}

// A translated function whose setjmp site runs and returns normally.
void FunctionThatOnlySets(PPCContext& ctx, std::uint8_t* /*base*/) {
  PPCContext saved = ctx;
  const int result = setjmp(GuestSetjmpBuffer(static_cast<std::uint32_t>(ctx.r3)));
  if (result != 0) ctx = saved;
  GuestSetjmpResult(ctx, result);
  ++normal_returns;
}

// A context with a distinct value in every register.
void FillContext(PPCContext& ctx) {
  std::memset(&ctx, 0, sizeof(ctx));
  std::uint64_t* r = &ctx.r3;
  for (int i = 0; i < 32; ++i) r[i] = 0x1000 + i;
  ctx.r3 = kBuffer;
  ctx.lr = 0x82000100;
  ctx.ctr = 3;
  ctx.xer_so = 1;
  ctx.cr6 = {1, 0, 0, 0};
  for (int i = 0; i < 32; ++i) ctx.f[i] = 0.5 * i;
  for (int i = 0; i < 128; ++i) ctx.v[i].u64[0] = ctx.v[i].u64[1] = 0x7000 + i;
}

class GuestSetjmpTest : public testing::Test {
 protected:
  void SetUp() override {
    landing = {};
    normal_returns = 0;
  }
};

TEST_F(GuestSetjmpTest, ALongjmpRestoresTheSetjmpTimeRegistersWithR3AndCr0FromItsValue) {
  struct Case {
    std::int32_t value;
    std::uint64_t r3;
    PPCCRRegister cr0;  // lt, gt, eq, so (so from XER, set in the context)
  } cases[] = {
      {1, 1, {0, 1, 0, 1}},
      {0x7FFFFFFF, 0x7FFFFFFF, {0, 1, 0, 1}},
      {-3, 0xFFFFFFFFFFFFFFFDull, {1, 0, 0, 1}},
      {0, 1, {0, 1, 0, 1}},  // as in C, a longjmp with 0 arrives as 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    landing = {};
    PPCContext ctx;
    FillContext(ctx);
    PPCContext expected = ctx;
    expected.r3 = c.r3;
    expected.cr0 = c.cr0;
    jump_value = c.value;
    FunctionWithSetjmp(ctx, nullptr);
    ASSERT_EQ(landing.count, 1);
    EXPECT_EQ(landing.ctx.r3, c.r3);
    EXPECT_EQ(landing.ctx.cr0.lt, c.cr0.lt);
    EXPECT_EQ(landing.ctx.cr0.gt, c.cr0.gt);
    EXPECT_EQ(landing.ctx.cr0.eq, c.cr0.eq);
    EXPECT_EQ(landing.ctx.cr0.so, c.cr0.so);
    EXPECT_EQ(std::memcmp(&landing.ctx, &expected, sizeof(expected)), 0);
    EXPECT_EQ(std::memcmp(&ctx, &expected, sizeof(expected)), 0);
  }
}

TEST_F(GuestSetjmpTest, SetjmpReturnsZeroWithCr0Equal) {
  PPCContext ctx;
  FillContext(ctx);
  FunctionThatOnlySets(ctx, nullptr);
  EXPECT_EQ(normal_returns, 1);
  EXPECT_EQ(ctx.r3, 0u);
  EXPECT_EQ(ctx.cr0.eq, 1);
  EXPECT_EQ(ctx.cr0.lt + ctx.cr0.gt, 0);
}

TEST_F(GuestSetjmpTest, TwoSetjmpsOnOneBufferShareItsHostBufferAndTheLaterWins) {
  // On a thread of its own, whose map starts empty.
  std::thread fresh([] {
    constexpr std::uint32_t kFresh = 0x40005550;
    auto [entry, inserted] = GuestJmpBufMap::Current().FindOrInsert(kFresh);
    ASSERT_TRUE(inserted);
    const std::jmp_buf zero{};
    EXPECT_EQ(std::memcmp(entry->buffer, zero, sizeof(zero)), 0);
    EXPECT_EQ(GuestJmpBufMap::Current().FindOrInsert(kFresh), std::make_pair(entry, false));
    EXPECT_EQ(&GuestSetjmpBuffer(kFresh), &entry->buffer);
    EXPECT_EQ(GuestJmpBufMap::Current().Find(kFresh + 4), nullptr);
  });
  fresh.join();

  // The first setjmp's function has returned; the jump lands at the second.
  PPCContext ctx;
  FillContext(ctx);
  FunctionThatOnlySets(ctx, nullptr);
  FillContext(ctx);
  jump_value = 5;
  FunctionWithSetjmp(ctx, nullptr);
  EXPECT_EQ(normal_returns, 1);
  EXPECT_EQ(landing.count, 1);
  EXPECT_EQ(landing.ctx.r3, 5u);
}

TEST_F(GuestSetjmpTest, AJumpToABufferNoSetjmpOfThisThreadUsedEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(GuestLongjmp(0x40009990, 1),
               "no setjmp on this thread used the guest jump buffer 40009990");
  constexpr std::uint32_t kOtherThreads = 0x40002000;
  EXPECT_DEATH(
      {
        std::thread other([] {
          PPCContext ctx;
          FillContext(ctx);
          ctx.r3 = kOtherThreads;
          FunctionThatOnlySets(ctx, nullptr);
        });
        other.join();
        GuestLongjmp(kOtherThreads, 1);
      },
      "no setjmp on this thread used the guest jump buffer 40002000");
}

// The same functions, run by the function dispatcher as the kernel runs
// guest callbacks.
class GuestSetjmpDispatchTest : public GuestSetjmpTest {
 protected:
  static constexpr std::uint32_t kCode = 0x82000000;
  static constexpr std::uint32_t kSetjmpFunction = kCode + 0x100;
  static constexpr std::uint32_t kJumpingCallback = kCode + 0x200;

  void SetUp() override {
    GuestSetjmpTest::SetUp();
    ASSERT_TRUE(guest_.ok());
    ASSERT_TRUE(dispatcher_.InitializeFunctionTable(kCode, 0x1000, kCode, 0x10000, false));
    ASSERT_TRUE(dispatcher_.SetFunction(kSetjmpFunction, &FunctionWithSetjmp));
    ASSERT_TRUE(dispatcher_.SetFunction(kJumpingCallback, &ClobberAndJump));
    const std::uint32_t stack = guest_->SystemHeapAlloc(0x10000);
    const std::uint32_t pcr = guest_->SystemHeapAlloc(0x2D8);
    ASSERT_NE(stack, 0u);
    ASSERT_NE(pcr, 0u);
    state_ =
        std::make_unique<qel::runtime::ThreadState>(0x100, stack + 0x8000, pcr, &guest_.memory());
  }

  qel::test::GuestMemory guest_;
  qel::runtime::FunctionDispatcher dispatcher_{&guest_.memory(), nullptr};
  std::unique_ptr<qel::runtime::ThreadState> state_;
};

TEST_F(GuestSetjmpDispatchTest, ASetjmpAndItsLongjmpInsideOneDispatchedCallWork) {
  jump_value = 9;
  const std::uint64_t args[1] = {kBuffer};
  EXPECT_EQ(dispatcher_.Execute(state_.get(), kSetjmpFunction, args, 1), 9u);
  EXPECT_EQ(landing.count, 1);
}

TEST_F(GuestSetjmpDispatchTest, AJumpOutOfADispatchedCallbackEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        jump_value = 1;
        if (setjmp(GuestSetjmpBuffer(kBuffer)) == 0) {
          const std::uint64_t args[1] = {0};
          dispatcher_.Execute(state_.get(), kJumpingCallback, args, 1);
        }
        std::fprintf(stderr, "the jump skipped the dispatcher\n");
      },
      "guest jump buffer 40001000 was set at barrier depth 0 and the jump is at depth [1-9]");
}

}  // namespace
