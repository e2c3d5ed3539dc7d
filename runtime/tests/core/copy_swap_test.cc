/*
 * Compares the block copy routines, which reorder bytes within elements of 2, 4 or 8 bytes or copy
 * 16-byte elements as they are, with a plain byte-by-byte model. A table gives each routine its
 * element size, byte order and alignment need; Expected uses that row to build the wanted output.
 * The tests run the table over many offsets and lengths and in place, then check the typed
 * copy_and_swap calls against known values.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "qel/core/memory.h"

namespace {

namespace mem = qel::memory;

using CopyFn = void (*)(void*, const void*, std::size_t);

struct Variant {
  const char* name;
  CopyFn fn;
  // Size of one element in bytes. The routines take their length as a number of elements, so a
  // call covers count * element bytes.
  std::size_t element;
  // Source byte index for each destination byte of one element.
  std::array<int, 8> order;
  bool aligned;
};

const Variant kVariants[] = {
    {"16_aligned", mem::copy_and_swap_16_aligned, 2, {1, 0}, true},
    {"16_unaligned", mem::copy_and_swap_16_unaligned, 2, {1, 0}, false},
    {"32_aligned", mem::copy_and_swap_32_aligned, 4, {3, 2, 1, 0}, true},
    {"32_unaligned", mem::copy_and_swap_32_unaligned, 4, {3, 2, 1, 0}, false},
    {"64_aligned", mem::copy_and_swap_64_aligned, 8, {7, 6, 5, 4, 3, 2, 1, 0}, true},
    {"64_unaligned", mem::copy_and_swap_64_unaligned, 8, {7, 6, 5, 4, 3, 2, 1, 0}, false},
    {"16_in_32_aligned", mem::copy_and_swap_16_in_32_aligned, 4, {2, 3, 0, 1}, true},
    {"16_in_32_unaligned", mem::copy_and_swap_16_in_32_unaligned, 4, {2, 3, 0, 1}, false},
    {"128_aligned", mem::copy_128_aligned, 16,
     {0, 1, 2, 3, 4, 5, 6, 7}, true},  // plain copy; the order covers the first half
};

// Builds the wanted output one byte at a time. With 4-byte elements and order {2, 3, 0, 1}, output
// byte 4 comes from source byte 4 + 2 = 6.
std::vector<std::uint8_t> Expected(const Variant& v, const std::uint8_t* src, std::size_t count) {
  std::vector<std::uint8_t> out(count * v.element);
  for (std::size_t e = 0; e < count; ++e) {
    for (std::size_t b = 0; b < v.element; ++b) {
      // The order table has 8 entries, so a 16-byte element must not index it; its bytes map to
      // themselves.
      std::size_t from = v.element == 16 ? b : static_cast<std::size_t>(v.order[b]);
      out[e * v.element + b] = src[e * v.element + from];
    }
  }
  return out;
}

TEST(CopyAndSwap, EveryVariantAtEveryAlignmentAndLength) {
  const std::size_t counts[] = {0, 1, 2, 3, 5, 7, 8, 9, 17, 33, 100};
  for (const Variant& v : kVariants) {
    const std::size_t offsets[] = {0, 1, 3, 16, 32};
    for (std::size_t src_offset : offsets) {
      for (std::size_t dst_offset : offsets) {
        // The OR has a low bit set if either offset does, so aligned routines run only when both
        // addresses are multiples of 16.
        if (v.aligned && ((src_offset | dst_offset) % 16)) continue;
        for (std::size_t count : counts) {
          SCOPED_TRACE(::testing::Message() << v.name << " src+" << src_offset << " dst+"
                                            << dst_offset << " count " << count);
          // The largest case ends at 32 + 100 * 16 = 1632, so the byte checked after the output is
          // still inside the array.
          alignas(32) std::uint8_t src[2048];
          alignas(32) std::uint8_t dst[2048];
          // 7 is odd, so any 256 consecutive bytes are all different and a byte taken from a
          // nearby wrong place shows up.
          for (std::size_t i = 0; i < sizeof(src); ++i) src[i] = static_cast<std::uint8_t>(i * 7 + 1);
          std::memset(dst, 0xAA, sizeof(dst));
          v.fn(dst + dst_offset, src + src_offset, count);
          std::vector<std::uint8_t> want = Expected(v, src + src_offset, count);
          ASSERT_EQ(std::memcmp(dst + dst_offset, want.data(), want.size()), 0);
          // Nothing outside the destination is touched.
          for (std::size_t i = 0; i < dst_offset; ++i) ASSERT_EQ(dst[i], 0xAA);
          ASSERT_EQ(dst[dst_offset + want.size()], 0xAA);
        }
      }
    }
  }
}

TEST(CopyAndSwap, InPlace) {
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    alignas(32) std::uint8_t buffer[512 + 3];
    std::uint8_t* p = buffer + (v.aligned ? 0 : 3);
    for (std::size_t i = 0; i < 512; ++i) p[i] = static_cast<std::uint8_t>(i ^ 0x5C);
    // Must be computed before the call, which overwrites its own source. One element less than
    // fits gives an odd count: 255 for 2-byte elements, 31 for 16-byte ones.
    std::vector<std::uint8_t> want = Expected(v, p, 512 / v.element - 1);
    v.fn(p, p, 512 / v.element - 1);
    EXPECT_EQ(std::memcmp(p, want.data(), want.size()), 0);
  }
}

TEST(CopyAndSwap, KnownWords) {
  alignas(32) std::uint8_t bytes[4] = {0x11, 0x22, 0x33, 0x44};
  alignas(32) std::uint8_t out[4];
  mem::copy_and_swap_16_in_32_aligned(out, bytes, 1);
  // The two 16-bit halves change places while the bytes inside each keep their order.
  EXPECT_EQ(out[0], 0x33);
  EXPECT_EQ(out[1], 0x44);
  EXPECT_EQ(out[2], 0x11);
  EXPECT_EQ(out[3], 0x22);
  std::uint32_t word = 0x11223344, swapped = 0;
  mem::copy_and_swap(&swapped, &word, 1);
  EXPECT_EQ(swapped, 0x44332211u);
  std::uint64_t wide = 0x0102030405060708, wide_out = 0;
  mem::copy_and_swap(&wide_out, &wide, 1);
  EXPECT_EQ(wide_out, 0x0807060504030201u);
}

TEST(CopyAndSwap, PerTypeCopyAtAlignedAndOddAddresses) {
  alignas(32) std::uint16_t src[64];
  alignas(32) std::uint16_t dst[66];
  // The high byte is i and the low byte i + 1, so they always differ and a missed swap is seen:
  // 0x0102 must become 0x0201.
  for (int i = 0; i < 64; ++i) src[i] = static_cast<std::uint16_t>(0x0100 * i + i + 1);
  for (std::size_t shift : {0u, 1u}) {  // 32-byte aligned, then 2-byte aligned
    SCOPED_TRACE(shift);
    std::memset(dst, 0, sizeof(dst));
    mem::copy_and_swap(dst + shift, src, 64);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(dst[i + shift], __builtin_bswap16(src[i]));
  }
}

}  // namespace
