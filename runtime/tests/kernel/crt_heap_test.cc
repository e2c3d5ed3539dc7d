// The qelcrt_Rtl*Heap replacements called as translated code calls them:
// arguments in r3 upward with junk in the high words, any heap handle, only
// the zero flag honoured, the result zero-extended in r3.

#include "qel/kernel/crt_heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "crt_call.h"
#include "kernel/crt/qel_heap.h"
#include "qel_test/guest_memory.h"
#include "qel_test/log_capture.h"

namespace {

using qel::kernel::crt::GetHeap;
using qel::test::CallCrt;

constexpr std::uint32_t kZeroMemory = 0x8;

class CrtHeapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory_.ok());
    ASSERT_TRUE(qel::kernel::crt::InitHeap(4, &memory_.memory()));
  }
  std::uint8_t* base() { return memory_->virtual_membase(); }
  std::uint32_t Allocate(std::uint32_t heap, std::uint32_t flags, std::uint32_t size) {
    const std::uint64_t r3 = CallCrt(qelcrt_RtlAllocateHeap, base(), {heap, flags, size});
    EXPECT_EQ(r3 >> 32, 0u);
    return static_cast<std::uint32_t>(r3);
  }
  bool Holds(std::uint32_t address, std::uint32_t size, std::uint8_t value) {
    const std::uint8_t* p = base() + address;
    return std::all_of(p, p + size, [value](std::uint8_t b) { return b == value; });
  }
  // Leaves the next block of the first segment dirty.
  void Dirty() {
    const std::uint32_t ptr = Allocate(0, 0, 4096);
    ASSERT_NE(ptr, 0u);
    std::memset(base() + ptr, 0xCC, 4096);
    CallCrt(qelcrt_RtlFreeHeap, base(), {0, 0, ptr});
  }

  qel::test::GuestMemory memory_;
};

// Whatever the heap handle, every call reaches the one heap; the flags other
// than 0x8 change nothing.
TEST_F(CrtHeapTest, AllocateZeroesOnlyWithTheZeroFlag) {
  struct Case {
    std::uint32_t heap;
    std::uint32_t flags;
    bool zeroed;
  } cases[] = {
      {0, kZeroMemory, true},
      {0x12345678, kZeroMemory | 0x1 | 0x4, true},
      {0, 0, false},
      {0xFFFFFFFF, ~kZeroMemory, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    Dirty();
    const std::uint32_t ptr = Allocate(c.heap, c.flags, 4096);
    ASSERT_NE(ptr, 0u);
    EXPECT_EQ(ptr % 32, 0u);
    EXPECT_TRUE(GetHeap().InHeap(ptr));
    EXPECT_EQ(Holds(ptr, 4096, 0), c.zeroed);
    EXPECT_EQ(Holds(ptr, 4096, 0xCC), !c.zeroed);
    CallCrt(qelcrt_RtlFreeHeap, base(), {0, 0, ptr});
  }
}

TEST_F(CrtHeapTest, SizeReportsTheRequestOrAllOnesZeroExtended) {
  const std::uint32_t ptr = Allocate(0, 0, 77);
  const std::uint32_t empty = Allocate(0, 0, 0);
  struct Case {
    std::uint32_t ptr;
    std::uint64_t r3;
  } cases[] = {{ptr, 77}, {empty, 1}, {0, 0xFFFFFFFF}, {0x1000, 0xFFFFFFFF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ptr);
    EXPECT_EQ(CallCrt(qelcrt_RtlSizeHeap, base(), {0xABCD, 0xFFFFFFFF, c.ptr}), c.r3);
  }
}

// RtlFreeHeap answers 1 for a block, for 0 and for a pointer it skips.
TEST_F(CrtHeapTest, FreeAlwaysAnswersOne) {
  const std::uint32_t ptr = Allocate(0, 0, 64);
  for (std::uint32_t p : {ptr, 0u, 0x1000u}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(CallCrt(qelcrt_RtlFreeHeap, base(), {0x5555, 0xFFFFFFFF, p}), 1u);
  }
  EXPECT_EQ(GetHeap().GetDiagnostics().allocated, 0u);
}

TEST_F(CrtHeapTest, ReAllocateKeepsTheBytesAndZeroesTheNewOnesWithTheFlag) {
  struct Case {
    std::uint32_t flags;
    bool zeroed;
  } cases[] = {{kZeroMemory, true}, {~kZeroMemory, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    Dirty();
    const std::uint32_t ptr = Allocate(0, 0, 100);
    ASSERT_NE(ptr, 0u);
    std::memset(base() + ptr, 0x5A, 100);
    const auto resized = static_cast<std::uint32_t>(
        CallCrt(qelcrt_RtlReAllocateHeap, base(), {7, c.flags, ptr, 1000}));
    ASSERT_NE(resized, 0u);
    EXPECT_EQ(CallCrt(qelcrt_RtlSizeHeap, base(), {0, 0, resized}), 1000u);
    EXPECT_TRUE(Holds(resized, 100, 0x5A));
    EXPECT_EQ(Holds(resized + 100, 900, 0), c.zeroed);
    CallCrt(qelcrt_RtlFreeHeap, base(), {0, 0, resized});
  }
  // A null pointer allocates; a size the heap refuses answers 0.
  const auto fresh = static_cast<std::uint32_t>(
      CallCrt(qelcrt_RtlReAllocateHeap, base(), {0, kZeroMemory, 0, 48}));
  ASSERT_NE(fresh, 0u);
  EXPECT_TRUE(Holds(fresh, 48, 0));
  qel::test::LogCapture log;
  EXPECT_EQ(CallCrt(qelcrt_RtlReAllocateHeap, base(), {0, 0, fresh, 0xFFFFFFFF}), 0u);
  EXPECT_EQ(CallCrt(qelcrt_RtlSizeHeap, base(), {0, 0, fresh}), 48u);
}

}  // namespace
