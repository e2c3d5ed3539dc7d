/*
 * Drives a bitmap allocator in which a set bit means a free index. Acquire clears the first such
 * bit and returns its index, Release sets it again, and kNone reports that nothing is left. The
 * tests look at the raw words where the bit order matters, and otherwise drain the map to learn
 * what was free. The last test does this from several threads at once.
 */
#include "qel/core/bit_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

namespace {

using qel::bit::BitMap;

// Empties the map to count it: the indices are not given back.
std::size_t CountFree(BitMap& map) {
  std::size_t count = 0;
  while (map.Acquire() != BitMap::kNone) {
    ++count;
  }
  return count;
}

TEST(BitMap, HandsOutTheLowestFreeIndexFirst) {
  BitMap map(128);
  for (std::uint64_t i = 0; i < 128; ++i) {
    ASSERT_EQ(map.Acquire(), i);
  }
  EXPECT_EQ(map.Acquire(), BitMap::kNone);
  EXPECT_EQ(map.Acquire(), ~std::uint64_t{0});

  // Released out of order across two words, yet handed out again by index.
  map.Release(1);
  map.Release(70);
  map.Release(5);
  EXPECT_EQ(map.Acquire(), 1u);
  EXPECT_EQ(map.Acquire(), 5u);
  EXPECT_EQ(map.Acquire(), 70u);
  EXPECT_EQ(map.Acquire(), BitMap::kNone);
}

TEST(BitMap, IndexZeroIsTheTopBitOfTheFirstWord) {
  BitMap map(64);
  EXPECT_EQ(map.Acquire(), 0u);
  // Taking index 0 clears bit 63, so index i of a word is bit 63 - i.
  EXPECT_EQ(map.data()[0], 0x7FFFFFFFFFFFFFFFull);
  EXPECT_EQ(map.Acquire(), 1u);
  EXPECT_EQ(map.data()[0], 0x3FFFFFFFFFFFFFFFull);
  map.Release(0);
  EXPECT_EQ(map.data()[0], 0xBFFFFFFFFFFFFFFFull);
}

TEST(BitMap, CountIsRoundedDownToWholeWords) {
  struct Case {
    std::size_t requested, indices;
  } cases[] = {{0, 0}, {63, 0}, {64, 64}, {100, 64}, {320, 320}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    BitMap map(c.requested);
    EXPECT_EQ(map.data().size(), c.indices / 64);
    EXPECT_EQ(CountFree(map), c.indices);
  }
  BitMap empty;
  EXPECT_EQ(empty.Acquire(), BitMap::kNone);
}

TEST(BitMap, ResizeKeepsStateAndAddsFreeIndices) {
  BitMap map(64);
  for (int i = 0; i < 64; ++i) {
    map.Acquire();
  }
  map.Release(10);
  map.Resize(128);
  EXPECT_EQ(map.Acquire(), 10u);
  EXPECT_EQ(map.Acquire(), 64u);
  // Shrinking drops indices 65 to 127, which were still free; the remaining 64 are all taken.
  map.Resize(64);
  EXPECT_EQ(map.Acquire(), BitMap::kNone);
  map.Reset();
  EXPECT_EQ(CountFree(map), 64u);
}

TEST(BitMap, ConstructsFromWords) {
  const std::uint64_t words[] = {0, 0x0000000000000001ull, ~0ull};
  BitMap map(words, 130);  // two whole words
  EXPECT_EQ(map.data().size(), 2u);
  // The second word has just its lowest bit set, which is its last index: 64 + 63.
  EXPECT_EQ(map.Acquire(), 127u);
  EXPECT_EQ(map.Acquire(), BitMap::kNone);
}

TEST(BitMap, ConcurrentAcquiresNeverShareAnIndex) {
  constexpr int kThreads = 8;
  constexpr std::size_t kIndices = 64 * 40;
  constexpr int kRounds = 200;
  BitMap map(kIndices);
  std::vector<std::vector<std::uint64_t>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Churn: take and give back, then keep what is taken at the end.
      for (int round = 0; round < kRounds; ++round) {
        std::uint64_t index = map.Acquire();
        if (index != BitMap::kNone) {
          map.Release(index);
        }
      }
      for (std::uint64_t index; (index = map.Acquire()) != BitMap::kNone;) {
        // A thread appends to its own list alone, so no lock is needed.
        taken[t].push_back(index);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  std::set<std::uint64_t> all;
  std::size_t total = 0;
  for (const auto& list : taken) {
    total += list.size();
    all.insert(list.begin(), list.end());
  }
  EXPECT_EQ(total, kIndices);
  // The set drops duplicates, so equal counts here and above mean that no index was given to two
  // threads.
  EXPECT_EQ(all.size(), kIndices);
  EXPECT_EQ(*all.rbegin(), kIndices - 1);
}

}  // namespace
