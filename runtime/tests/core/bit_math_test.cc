/*
 * Tests the bit counting, bit scan, power-of-two and rounding helpers against hand-worked values
 * at several integer widths. The two counting functions are also compared with slow loops that
 * test one bit at a time, fed from a seeded generator. Because the helpers depend on the
 * argument's type, many values are cast to a chosen width before the call.
 */
#include "qel/core/bit_math.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

namespace {

// Shift-and-test references, independent of <bit>.
template <typename T>
int ReferenceLeadingZeros(T value) {
  constexpr int kWidth = sizeof(T) * 8;
  for (int i = kWidth - 1; i >= 0; --i) {
    // Widening to 64 bits keeps the low bits of narrow and signed types, and the loop looks at no
    // bit beyond the width of T.
    if ((static_cast<std::uint64_t>(value) >> i) & 1) {
      return kWidth - 1 - i;
    }
  }
  // Zero has no set bit, so the count is the full width, as the helpers are expected to return.
  return kWidth;
}

// The same test from the lowest bit up; zero gives the width here too.
template <typename T>
int ReferenceTrailingZeros(T value) {
  constexpr int kWidth = sizeof(T) * 8;
  for (int i = 0; i < kWidth; ++i) {
    if ((static_cast<std::uint64_t>(value) >> i) & 1) {
      return i;
    }
  }
  return kWidth;
}

TEST(BitMath, CountsAtEachWidth) {
  struct Case {
    const char* name;
    // The calls are made in the table itself, since the argument's type picks the width. For the
    // 16-bit 0x0100 the set bit is bit 8, with 7 zeros above and 8 below.
    int lz, tz, lz_expected, tz_expected;
  } cases[] = {
      {"u8 0x01", qel::lzcnt(std::uint8_t{0x01}), qel::tzcnt(std::uint8_t{0x01}), 7, 0},
      {"u8 0", qel::lzcnt(std::uint8_t{0}), qel::tzcnt(std::uint8_t{0}), 8, 8},
      {"u8 0x80", qel::lzcnt(std::uint8_t{0x80}), qel::tzcnt(std::uint8_t{0x80}), 0, 7},
      {"u16 0", qel::lzcnt(std::uint16_t{0}), qel::tzcnt(std::uint16_t{0}), 16, 16},
      {"u16 0x0100", qel::lzcnt(std::uint16_t{0x0100}), qel::tzcnt(std::uint16_t{0x0100}), 7, 8},
      {"u32 0x80000000", qel::lzcnt(std::uint32_t{0x80000000}),
       qel::tzcnt(std::uint32_t{0x80000000}), 0, 31},
      {"u32 0", qel::lzcnt(std::uint32_t{0}), qel::tzcnt(std::uint32_t{0}), 32, 32},
      {"u64 1", qel::lzcnt(std::uint64_t{1}), qel::tzcnt(std::uint64_t{1}), 63, 0},
      {"u64 0", qel::lzcnt(std::uint64_t{0}), qel::tzcnt(std::uint64_t{0}), 64, 64},
      {"i32 -1", qel::lzcnt(std::int32_t{-1}), qel::tzcnt(std::int32_t{-1}), 0, 0},
      {"i8 0x40", qel::lzcnt(std::int8_t{0x40}), qel::tzcnt(std::int8_t{0x40}), 1, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.lz, c.lz_expected);
    EXPECT_EQ(c.tz, c.tz_expected);
  }
}

template <typename T>
void CompareWithReference(std::mt19937_64& random) {
  for (int i = 0; i < 2000; ++i) {
    // Random values thinned to a random number of high bits, so every count occurs.
    std::uint64_t raw = random() >> (random() % 64);
    // Shifting left by up to 7 adds low zeros, and the cast cuts the result to the width under
    // test, which may leave zero.
    T value = static_cast<T>(raw << (random() % 8));
    // The unary plus prints 8-bit values as numbers and not as characters.
    ASSERT_EQ(qel::lzcnt(value), ReferenceLeadingZeros(value)) << +value;
    ASSERT_EQ(qel::tzcnt(value), ReferenceTrailingZeros(value)) << +value;
  }
}

TEST(BitMath, MatchesShiftAndTestReferences) {
  // A fixed seed makes failures repeatable. The generator is passed by reference, so the widths
  // draw successive values from one sequence.
  std::mt19937_64 random(1234);
  CompareWithReference<std::uint8_t>(random);
  CompareWithReference<std::uint16_t>(random);
  CompareWithReference<std::uint32_t>(random);
  CompareWithReference<std::uint64_t>(random);
}

TEST(BitMath, BitScanForward) {
  // A marker that none of the scans below return, to show that a zero input leaves the output
  // alone.
  std::uint32_t index = 99;
  EXPECT_FALSE(qel::bit_scan_forward(std::uint32_t{0}, &index));
  EXPECT_EQ(index, 99u);  // untouched
  EXPECT_FALSE(qel::bit_scan_forward(std::uint64_t{0}, &index));
  EXPECT_EQ(index, 99u);

  struct Case {
    std::uint64_t value;
    std::uint32_t index;
  } cases[] = {{1, 0}, {0x10, 4}, {0x80000000, 31}, {0x8000000000000000ull, 63}, {0x6, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_TRUE(qel::bit_scan_forward(c.value, &index));
    EXPECT_EQ(index, c.index);
    // Values that fit are scanned again as 32-bit integers, which must give the same index.
    if (c.value <= 0xFFFFFFFFu) {
      ASSERT_TRUE(qel::bit_scan_forward(static_cast<std::uint32_t>(c.value), &index));
      EXPECT_EQ(index, c.index);
    }
  }
  // In two's complement -8 ends in 1000, so its lowest set bit is bit 3.
  ASSERT_TRUE(qel::bit_scan_forward(std::int32_t{-8}, &index));
  EXPECT_EQ(index, 3u);
}

TEST(BitMath, PowersOfTwo) {
  for (std::uint32_t v : {1u, 2u, 4u, 16u, 0x80000000u}) {
    EXPECT_TRUE(qel::is_pow2(v)) << v;
  }
  for (std::uint32_t v : {3u, 6u, 12u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(qel::is_pow2(v)) << v;
  }
}

TEST(BitMath, RoundsToMultiplesOfAnyUnit) {
  struct Case {
    std::uint64_t value, unit, up, down;
  } cases[] = {
      {0, 0x1000, 0, 0},
      {1, 0x1000, 0x1000, 0},
      {0x1000, 0x1000, 0x1000, 0x1000},
      {0x1001, 0x1000, 0x2000, 0x1000},
      {10, 3, 12, 9},  // not a power of two
      {7, 1, 7, 7},
      {0xFFFFF001, 0x1000, 0x100000000, 0xFFFFF000},  // past 4 GiB only in 64 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.value << " by " << c.unit);
    EXPECT_EQ(qel::RoundUp(c.value, c.unit), c.up);
    EXPECT_EQ(qel::RoundDown(c.value, c.unit), c.down);
    // The 32-bit form is checked only where the rounded-up result fits: 0xFFFFF001 rounds up to
    // 0x100000000, which does not.
    if (c.up <= 0xFFFFFFFFu) {
      const auto value = static_cast<std::uint32_t>(c.value);
      EXPECT_EQ(qel::RoundUp(value, static_cast<std::uint32_t>(c.unit)), c.up);
      EXPECT_EQ(qel::RoundDown(value, static_cast<std::uint32_t>(c.unit)), c.down);
    }
  }
  // A 32-bit value widened by the caller keeps its rounding past 4 GiB.
  EXPECT_EQ(qel::RoundUp<std::uint64_t>(std::uint32_t{0xFFFFFFFF}, 0x10000), 0x100000000u);
}

}  // namespace
