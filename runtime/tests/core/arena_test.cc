/*
 * Checks where the arena places memory by comparing returned pointers with earlier ones, and how
 * much it counts as used through CalculateSize. Allocations fill the current chunk, padding
 * included, until a reserve rule moves them to the next; Reset, Rewind and CloneContents then work
 * on that same position. The tests choose chunk sizes of 8192 or 65536 so that the moves fall at
 * known allocations. Misuse is expected to end the process, so those cases run as death tests.
 */
#include "qel/core/arena.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using qel::memory::Arena;

std::uint8_t* Bytes(void* p) { return static_cast<std::uint8_t*>(p); }

TEST(Arena, PadsToTheRequestedAlignment) {
  Arena arena(65536);
  std::uint8_t* first = Bytes(arena.Alloc(100, 8));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % 16, 0u);  // chunk start
  EXPECT_EQ(Bytes(arena.Alloc(100, 8)), first + 104);
  // The 4 padding bytes between the two blocks count as used: 100 + 4 + 100.
  EXPECT_EQ(arena.CalculateSize(), 204u);

  // The cases share one arena and depend on their order. After 1 byte at 204 the next free offset
  // is 205, which 4-byte alignment raises to 208; that block ends at 212, and alignment 16 raises
  // it to 224.
  struct Case {
    std::size_t size, align;
    std::ptrdiff_t expected_offset;
  } cases[] = {
      {1, 1, 204}, {4, 4, 208}, {1, 16, 224}, {2, 2, 226}, {3, 1, 228}, {8, 8, 232},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " align " << c.align);
    std::uint8_t* p = Bytes(arena.Alloc(c.size, c.align));
    EXPECT_EQ(p - first, c.expected_offset);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % c.align, 0u);
  }
  EXPECT_EQ(arena.CalculateSize(), 240u);
}

TEST(Arena, KeepsA4096ByteReserveInEachChunk) {
  Arena arena(65536);
  std::uint8_t* first = Bytes(arena.Alloc(61440, 1));  // leaves exactly 4096
  std::uint8_t* next = Bytes(arena.Alloc(1, 1));       // 4096 < 1 + 4096: next chunk
  // The new chunk may lie at a lower or a higher address, so the check is for being outside the
  // first one.
  EXPECT_FALSE(next >= first && next < first + 65536);
  // The 4096 bytes left behind in the first chunk are not counted.
  EXPECT_EQ(arena.CalculateSize(), 61441u);

  Arena fits(65536);
  std::uint8_t* a = Bytes(fits.Alloc(61439, 1));
  std::uint8_t* b = Bytes(fits.Alloc(1, 1));  // 4097 free: 4097 is not < 4097, stays
  EXPECT_EQ(b, a + 61439);
}

TEST(Arena, ResetReusesTheChunksInOrder) {
  Arena arena(8192);
  std::vector<std::uint8_t*> chunks;
  for (int i = 0; i < 3; ++i) {
    chunks.push_back(Bytes(arena.Alloc(3000, 1)));  // one per chunk: 8192 - 3000 < 3000 + 4096
  }
  EXPECT_NE(chunks[0], chunks[1]);
  EXPECT_NE(chunks[1], chunks[2]);
  EXPECT_EQ(arena.CalculateSize(), 9000u);

  arena.Reset();
  EXPECT_EQ(arena.CalculateSize(), 0u);
  EXPECT_EQ(Bytes(arena.Alloc(16, 1)), chunks[0]);
  EXPECT_EQ(arena.CalculateSize(), 16u);              // only up to the current chunk
  // The reserve decides when to leave a chunk but does not bar a fresh one: 5000 bytes go into
  // 8192 although 5000 + 4096 is more.
  EXPECT_EQ(Bytes(arena.Alloc(5000, 1)), chunks[1]);  // 8176 free < 5000 + 4096
  EXPECT_EQ(Bytes(arena.Alloc(3000, 1)), chunks[2]);
  EXPECT_EQ(arena.CalculateSize(), 8016u);
}

TEST(Arena, RewindGivesBackTheLatestBytes) {
  Arena arena(65536);
  std::uint8_t* a = Bytes(arena.Alloc(64, 1));
  arena.Alloc(32, 1);
  // Gives back the 32-byte block, so the next allocation starts right after the first 64 bytes.
  arena.Rewind(32);
  EXPECT_EQ(arena.CalculateSize(), 64u);
  EXPECT_EQ(Bytes(arena.Alloc(8, 1)), a + 64);
}

TEST(Arena, CloneContentsConcatenatesUsedBytes) {
  Arena arena(8192);
  std::uint8_t* a = Bytes(arena.Alloc(3000, 1));
  std::memset(a, 'a', 3000);
  std::uint8_t* b = Bytes(arena.Alloc(3000, 1));  // second chunk
  std::memset(b, 'b', 3000);
  std::uint8_t* c = Bytes(arena.Alloc(10, 1));  // right after b: 5192 free >= 10 + 4096
  std::memset(c, 'c', 10);

  std::string expected = std::string(3000, 'a') + std::string(3000, 'b') + std::string(10, 'c');
  ASSERT_EQ(arena.CalculateSize(), expected.size());
  void* clone = arena.CloneContents();
  EXPECT_EQ(std::memcmp(clone, expected.data(), expected.size()), 0);
  // The caller owns the clone and releases it with free.
  std::free(clone);

  // Five extra bytes show that the copy stops at the used size, not at the buffer's.
  std::vector<std::uint8_t> into(expected.size() + 5, 0xEE);
  arena.CloneContents(into.data(), into.size());
  EXPECT_EQ(std::memcmp(into.data(), expected.data(), expected.size()), 0);
  EXPECT_EQ(into.back(), 0xEE);

  arena.Reset();
  arena.Alloc(4, 1);
  // Reset keeps the chunks, so a is again the start of the current block. The clone then holds
  // these 4 bytes and nothing of the older contents.
  std::memset(a, 'z', 4);
  void* small = arena.CloneContents();
  EXPECT_EQ(std::memcmp(small, "zzzz", 4), 0);
  std::free(small);
}

TEST(Arena, DebugFillMarksEveryChunk) {
  Arena arena(8192);
  std::uint8_t* a = Bytes(arena.Alloc(3000, 1));
  std::uint8_t* b = Bytes(arena.Alloc(3000, 1));
  arena.DebugFill();
  // The first and last byte of both chunks: the fill covers allocated and free space alike.
  for (std::uint8_t* p : {a, a + 8191, b, b + 8191}) {
    EXPECT_EQ(*p, 0xCD);
  }
}

using ArenaDeathTest = testing::Test;

TEST(ArenaDeathTest, MisuseEndsTheProcessWithAReport) {
  struct Case {
    const char* name;
    std::size_t size, align;
    // A regular expression searched for in the child's error output, hence the escaped
    // parentheses.
    const char* report;
  } cases[] = {
      {"align 3", 8, 3, "Assertion failed: align needs to be a power of 2"},
      {"align 32", 8, 32, "Expression: align > 0 && qel::is_pow2\\(align\\) && align <= 16"},
      {"align 0", 8, 0, "align needs to be a power of 2 and not greater than Chunk alignment"},
      {"chunk-sized", 65536, 1, "Assertion failed: need to support larger chunks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The arena is built inside the statement, so it lives and dies in the child process.
    EXPECT_DEATH(
        {
          Arena arena(65536);
          arena.Alloc(c.size, c.align);
        },
        c.report);
  }
  EXPECT_DEATH(
      {
        Arena arena(65536);
        arena.Alloc(16, 1);
        char small[8];
        arena.CloneContents(small, sizeof(small));
      },
      "destination buffer is too small");
}

}  // namespace
