// The word array of the deferred command streams: appended words are
// zeroed whatever the array held there before, the words before them are
// left alone, and a reserved capacity takes its appends in place.

#include <gtest/gtest.h>

#include <cstdint>

#include "graphics/util/command_words.h"

namespace qel::test {
namespace {

using graphics::CommandWords;

TEST(CommandWordsTest, AppendedWordsAreZeroedOverOldContents) {
  // Every count around the fixed-size clear of a command's few words.
  for (std::size_t count = 1; count <= 20; ++count) {
    SCOPED_TRACE(count);
    CommandWords words;
    words.reserve(64);
    // Dirty the whole capacity, then start again over it.
    for (std::size_t i = 0; i < 64; ++i) *words.Append(1) = ~std::uint64_t(0);
    words.clear();
    std::uint64_t* first = words.Append(3);
    first[0] = 1;
    first[1] = 2;
    first[2] = 3;
    std::uint64_t* appended = words.Append(count);
    ASSERT_EQ(appended, words.data() + 3);
    ASSERT_EQ(words.size(), 3 + count);
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(appended[i], 0u) << "word " << i;
    EXPECT_EQ(words[0], 1u);
    EXPECT_EQ(words[1], 2u);
    EXPECT_EQ(words[2], 3u);
  }
}

TEST(CommandWordsTest, AReservedCapacityTakesItsAppendsInPlace) {
  const struct {
    std::size_t capacity, step;
  } kCases[] = {{1, 1}, {8, 1}, {8, 8}, {9, 3}, {64, 7}, {100, 25}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", step " << c.step);
    CommandWords words;
    words.reserve(c.capacity);
    const std::uint64_t* data = words.data();
    for (std::size_t filled = 0; filled + c.step <= c.capacity; filled += c.step) {
      std::uint64_t* appended = words.Append(c.step);
      for (std::size_t i = 0; i < c.step; ++i) appended[i] = filled + i + 1;
    }
    EXPECT_EQ(words.data(), data);
    EXPECT_EQ(words.capacity(), c.capacity);
    for (std::size_t i = 0; i < words.size(); ++i) EXPECT_EQ(words[i], i + 1) << "word " << i;
    // Past the capacity the array grows and keeps what it holds.
    const std::size_t size = words.size();
    *words.Append(c.capacity) = 7;
    EXPECT_GE(words.capacity(), size + c.capacity);
    for (std::size_t i = 0; i < size; ++i) EXPECT_EQ(words[i], i + 1) << "word " << i;
    EXPECT_EQ(words[size], 7u);
  }
}

}  // namespace
}  // namespace qel::test
