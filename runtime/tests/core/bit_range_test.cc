#include "qel/core/bit_range.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace {

using qel::bit::GetNextRangeUnset;

// The first clear run found bit by bit.
std::pair<std::size_t, std::size_t> Reference(const std::vector<std::uint64_t>& bits,
                                              std::size_t first, std::size_t count) {
  auto is_set = [&](std::size_t i) { return ((bits[i / 64] >> (i % 64)) & 1) != 0; };
  std::size_t i = first;
  while (i < first + count && is_set(i)) ++i;
  const std::size_t start = i;
  while (i < first + count && !is_set(i)) ++i;
  return {start, i - start};
}

TEST(BitRange, FindsTheFirstClearRunInsideTheWindow) {
  // Bits 0-3 set, 4-69 clear, 70 set, 71-127 clear, 128-191 set.
  std::vector<std::uint64_t> bits = {0xF, std::uint64_t{1} << 6, ~std::uint64_t{0}};
  struct Case {
    std::size_t first, count;
    std::pair<std::size_t, std::size_t> expected;
  };
  const Case cases[] = {
      {0, 192, {4, 66}},     // the run crosses a word border
      {0, 4, {4, 0}},        // only set bits: (first + count, 0)
      {0, 10, {4, 6}},       // the window ends the run
      {70, 122, {71, 57}},   // starts on a set bit
      {128, 64, {192, 0}},   // a whole set word
      {5, 0, {5, 0}},        // an empty window
      {100, 20, {100, 20}},  // entirely clear
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << "+" << c.count);
    EXPECT_EQ(GetNextRangeUnset(bits.data(), c.first, c.count), c.expected);
  }
}

TEST(BitRange, MatchesABitByBitScanOnRandomBitmaps) {
  std::mt19937_64 random(7);
  for (int round = 0; round < 200; ++round) {
    // Sparse and dense words alike.
    std::vector<std::uint64_t> bits(4);
    for (std::uint64_t& word : bits) {
      word = (round % 2) ? random() & random() & random() : random() | random();
    }
    const std::size_t first = random() % 256;
    const std::size_t count = random() % (257 - first);
    SCOPED_TRACE(testing::Message() << "round " << round);
    ASSERT_EQ(GetNextRangeUnset(bits.data(), first, count), Reference(bits, first, count));
  }
}

}  // namespace
