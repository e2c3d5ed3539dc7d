/*
 * Checks a byte ring over a caller-supplied 8-byte array, small enough that most cases cross its
 * end. Reading in place goes through BeginRead, which hands out up to two ranges, and EndRead,
 * which moves the read offset. Read and Write copy instead and move their own offset themselves.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "qel/core/ring_buffer.h"

namespace {

using qel::memory::RingBuffer;

// With 8 bytes and offset 6, a count of 5 gives 2 bytes from offset 6 and 3 from the start, so
// EndRead leaves the offset at 3. A count of 20 is cut to 8, split 2 and 6, which comes back to 6.
TEST(RingBuffer, BeginReadSplitsAtTheEnd) {
  std::uint8_t storage[8];
  struct Case {
    std::uint32_t read_offset;
    std::size_t count;
    std::ptrdiff_t first;   // offset into storage
    std::ptrdiff_t second;  // -1: null
    std::uint32_t first_length, second_length;
    std::uint32_t offset_after_end_read;
  } cases[] = {
      {6, 2, 6, 0, 2, 0, 0},  // ends exactly at the end: second is the start, length 0
      {6, 5, 6, 0, 2, 3, 3},
      {6, 20, 6, 0, 2, 6, 6},  // cut to the capacity
      {2, 3, 2, -1, 3, 0, 5},
      {0, 8, 0, 0, 8, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "offset " << c.read_offset << " count " << c.count);
    RingBuffer ring(storage, sizeof(storage));
    ring.set_read_offset(c.read_offset);
    RingBuffer::ReadRange r = ring.BeginRead(c.count);
    EXPECT_EQ(r.first, storage + c.first);
    EXPECT_EQ(r.second, c.second < 0 ? nullptr : storage + c.second);
    EXPECT_EQ(r.first_length, c.first_length);
    EXPECT_EQ(r.second_length, c.second_length);
    EXPECT_EQ(ring.read_offset(), c.read_offset);  // BeginRead does not consume
    ring.EndRead(r);
    EXPECT_EQ(ring.read_offset(), c.offset_after_end_read);
  }
  RingBuffer ring(storage, sizeof(storage));
  RingBuffer::ReadRange empty = ring.BeginRead(0);
  EXPECT_EQ(empty.first, nullptr);
  EXPECT_EQ(empty.second, nullptr);
  EXPECT_EQ(empty.first_length + empty.second_length, 0u);
}

TEST(RingBuffer, AdvanceWrapsOnce) {
  std::uint8_t storage[8];
  RingBuffer ring(storage, sizeof(storage));
  ring.AdvanceRead(6);
  EXPECT_EQ(ring.read_offset(), 6u);
  ring.AdvanceRead(2);  // exactly the remaining bytes
  EXPECT_EQ(ring.read_offset(), 0u);
  // 5 + 5 is 10, two past the end of 8 bytes, so the offset lands on 2.
  ring.AdvanceWrite(5);
  ring.AdvanceWrite(5);
  EXPECT_EQ(ring.write_offset(), 2u);
  ring.AdvanceWrite(100);  // at most the capacity
  EXPECT_EQ(ring.write_offset(), 2u);
  EXPECT_EQ(ring.read_offset(), 0u);  // the offsets move independently
}

TEST(RingBuffer, ReadAndWriteCopyAcrossTheEnd) {
  std::uint8_t storage[8] = {};
  RingBuffer ring(storage, sizeof(storage));
  std::uint8_t data[10];
  std::iota(data, data + 10, 1);
  // From offset 5 the values 1, 2, 3 fill the tail and 4, 5 go to the front.
  ring.set_write_offset(5);
  EXPECT_EQ(ring.Write(data, 5), 5u);
  EXPECT_EQ(ring.write_offset(), 2u);
  const std::uint8_t expected[8] = {4, 5, 0, 0, 0, 1, 2, 3};
  EXPECT_EQ(std::memcmp(storage, expected, 8), 0);

  ring.set_read_offset(5);
  std::uint8_t out[10] = {};
  EXPECT_EQ(ring.Read(out, 5), 5u);
  EXPECT_EQ(ring.read_offset(), 2u);
  EXPECT_EQ(std::memcmp(out, data, 5), 0);

  // Eight accepted bytes are one full turn, so the write offset returns to 2.
  EXPECT_EQ(ring.Write(data, 10), 8u);  // at most the capacity
  EXPECT_EQ(ring.write_offset(), 2u);
  EXPECT_EQ(ring.Read(out, 3), 3u);
  EXPECT_EQ(ring.read_offset(), 5u);
  EXPECT_EQ(out[0], 1);  // what the write put at offset 2
}

}  // namespace
