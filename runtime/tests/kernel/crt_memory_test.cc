// The qelcrt_ memory functions against the host C library on the same bytes,
// the bounds-checked forms, and guest addresses in the top view.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "crt_call.h"
#include "qel_test/guest_address_space.h"
#include "qel_test/guest_buffer.h"

namespace {

using qel::test::CallCrt;
using qel::test::GuestBuffer;

// Byte i holds (31 * i + 7) mod 256, so the buffer starts 7, 38, 69. Because 31 is odd, no value
// recurs within 256 consecutive bytes, which makes a block moved by a few bytes, as in the overlap
// cases, distinguishable from one left alone.
GuestBuffer PatternMemory() {
  GuestBuffer memory(0x10000);
  for (std::uint32_t i = 0; i < memory.size(); ++i) {
    memory.Write8(i, static_cast<std::uint8_t>(i * 31 + 7));
  }
  return memory;
}

TEST(CrtMemory, CopiesAndFillsAgreeWithTheCLibrary) {
  enum class Op { kCopy, kMove, kSet };
  struct Case {
    const char* name;
    PPCFunc* function;
    Op op;
    std::uint32_t dst;
    std::uint32_t src_or_value;
    std::uint32_t n;
  } cases[] = {
      {"memcpy", qelcrt_memcpy, Op::kCopy, 0x100, 0x900, 37},
      {"memcpy of nothing", qelcrt_memcpy, Op::kCopy, 0x100, 0x900, 0},
      {"memcpy of a page", qelcrt_memcpy, Op::kCopy, 0x1003, 0x4000, 4096},
      {"memmove forward overlap", qelcrt_memmove, Op::kMove, 0x108, 0x100, 64},
      {"memmove backward overlap", qelcrt_memmove, Op::kMove, 0x100, 0x108, 64},
      {"memset", qelcrt_memset, Op::kSet, 0x300, 0x1FF, 100},
      {"memset takes the low byte", qelcrt_memset, Op::kSet, 0x301, 0x12345678, 9},
      {"XMemCpy", qelcrt_XMemCpy, Op::kCopy, 0x2000, 0x3000, 300},
      {"XMemSet", qelcrt_XMemSet, Op::kSet, 0x2001, 0, 77},
      {"XMemSet128 sets exactly n", qelcrt_XMemSet128, Op::kSet, 0x2080, 0xEE, 130},
      {"memset_vmx", qelcrt_memset_vmx, Op::kSet, 0x2100, 0x42, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuestBuffer memory = PatternMemory();
    // The reference is copied before the call and changed by the host function alone. Comparing
    // all 0x10000 bytes afterwards also catches a write just outside the requested range.
    std::vector<std::uint8_t> expected = memory.Snapshot();
    switch (c.op) {
      case Op::kCopy:
        std::memcpy(expected.data() + c.dst, expected.data() + c.src_or_value, c.n);
        break;
      case Op::kMove:
        // Source and destination overlap in these cases, where std::memcpy is undefined, so the
        // reference has to come from std::memmove.
        std::memmove(expected.data() + c.dst, expected.data() + c.src_or_value, c.n);
        break;
      case Op::kSet:
        // Only the low byte fills: 0x1FF writes 0xFF and 0x12345678 writes 0x78.
        std::memset(expected.data() + c.dst, static_cast<int>(c.src_or_value & 0xFF), c.n);
        break;
    }
    // Copies and fills alike answer the destination address, even when n is 0.
    EXPECT_EQ(CallCrt(c.function, memory.base(), {c.dst, c.src_or_value, c.n}), c.dst);
    EXPECT_EQ(memory.Snapshot(), expected);
  }
}

TEST(CrtMemory, MemchrReturnsTheGuestAddressOfTheByteFound) {
  GuestBuffer memory(0x10000);
  const std::uint8_t bytes[] = {1, 2, 3, 0, 0x85, 0x42, 7, 0x42};
  std::memcpy(memory.at(0x500, sizeof(bytes)), bytes, sizeof(bytes));
  struct Case {
    std::uint32_t value;
    std::uint32_t n;
  } cases[] = {
      {0x42, 8}, {0x42, 5}, {0x42, 6}, {0x1142, 8},  // only the low byte counts
      {0x85, 8}, {0, 8},    {9, 8},    {1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    SCOPED_TRACE(c.n);
    // The search runs on the host array, and the index found is added to 0x500 to give the guest
    // address. 0x42 first sits at index 5, so n = 5 stops just short and expects 0, while n = 6
    // expects 0x505.
    const void* host = std::memchr(bytes, static_cast<int>(c.value & 0xFF), c.n);
    const std::uint64_t expected =
        host ? 0x500u + static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(host) - bytes)
             : 0u;
    EXPECT_EQ(CallCrt(qelcrt_memchr, memory.base(), {0x500, c.value, c.n}), expected);
  }
  // A literal expectation, independent of the arithmetic above.
  EXPECT_EQ(CallCrt(qelcrt_memchr, memory.base(), {0x500, 0x42, 8}), 0x505u);
}

TEST(CrtMemory, BoundsCheckedCopiesAnswer0Or22) {
  struct Case {
    const char* name;
    std::uint32_t dst;
    std::uint32_t dst_size;
    std::uint32_t src;
    std::uint32_t count;
    std::uint32_t result;
  } cases[] = {
      {"fits", 0x100, 16, 0x900, 16, 0},
      {"count 0", 0x100, 16, 0x900, 0, 0},
      {"one beyond the destination", 0x100, 16, 0x900, 17, 22},
      {"null source", 0x100, 16, 0, 4, 22},
      {"null destination", 0, 16, 0x900, 4, 22},
      {"overlapping", 0x104, 64, 0x100, 32, 0},
  };
  // Both functions run the same table, overlap included, so memcpy_s must also copy overlapping
  // ranges as memmove does.
  for (PPCFunc* function : {qelcrt_memcpy_s, qelcrt_memmove_s}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      GuestBuffer memory = PatternMemory();
      std::vector<std::uint8_t> expected = memory.Snapshot();
      // For a result of 22 the reference stays as it was, so a refused copy must leave the whole
      // buffer alone rather than copy what fits: 17 bytes into 16 writes none.
      if (c.result == 0) {
        std::memmove(expected.data() + c.dst, expected.data() + c.src, c.count);
      }
      EXPECT_EQ(CallCrt(function, memory.base(), {c.dst, c.dst_size, c.src, c.count}), c.result);
      EXPECT_EQ(memory.Snapshot(), expected);
    }
  }
}

// The physical views at 0xE0000000 and above lie 0x1000 bytes further into
// the host range; results stay guest addresses.
TEST(CrtMemory, TopViewAddressesTranslateAndComeBackUnchanged) {
  qel::test::GuestAddressSpace space;
  space.Commit(0x10000, 0x1000);
  space.Commit(0xE0000000, 0x2000);
  for (std::uint32_t i = 0; i < 16; ++i) {
    space.at(0x10000 + i)[0] = static_cast<std::uint8_t>(0xC0 + i);
  }
  EXPECT_EQ(CallCrt(qelcrt_memcpy, space.base(), {0xE0000100, 0x10000, 16}), 0xE0000100u);
  // Read through the raw base, guest address 0xE0000100 is found at offset 0xE0001100, while
  // 0x10000 needs no adjustment.
  EXPECT_EQ(std::memcmp(space.base() + 0xE0001100, space.base() + 0x10000, 16), 0);
  // Read32 takes the lowest address as the most significant byte, so the bytes C0 C1 C2 C3 read as
  // 0xC0C1C2C3.
  EXPECT_EQ(space.Read32(0xE0000100), 0xC0C1C2C3u);
  EXPECT_EQ(CallCrt(qelcrt_memchr, space.base(), {0xE0000100, 0xC5, 16}), 0xE0000105u);
  // The four bytes run from 0xE0000FFE to 0xE0001001, across a 4096-byte boundary.
  EXPECT_EQ(CallCrt(qelcrt_memset, space.base(), {0xE0000FFE, 0x99, 4}), 0xE0000FFEu);
  EXPECT_EQ(space.Read32(0xE0000FFE), 0x99999999u);
}

// Address 0 is ordinary, patterned memory in this buffer, so a write through a null destination
// would show up in the final snapshot instead of faulting. The copy and fill calls still answer
// their destination argument, 0 or 0x100.
TEST(CrtMemory, NullPointersTouchNothing) {
  GuestBuffer memory = PatternMemory();
  const auto before = memory.Snapshot();
  EXPECT_EQ(CallCrt(qelcrt_memcpy, memory.base(), {0, 0x100, 8}), 0u);
  EXPECT_EQ(CallCrt(qelcrt_memcpy, memory.base(), {0x100, 0, 8}), 0x100u);
  EXPECT_EQ(CallCrt(qelcrt_memset, memory.base(), {0, 1, 8}), 0u);
  EXPECT_EQ(CallCrt(qelcrt_memchr, memory.base(), {0, 1, 8}), 0u);
  EXPECT_EQ(memory.Snapshot(), before);
}

}  // namespace
