/*
 * Tests a bit cursor over a byte buffer that counts bits from the top of byte 0. Peek looks
 * without moving, while Read, Write and Copy work at the offset and advance it, stopping at the
 * stream's size in bits. Fixed patterns pin the bit order and the edges. Random fields and copies
 * are then checked by reading them back or by comparing bit by bit with BitAt.
 */
#include "qel/core/bit_stream.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using qel::stream::BitStream;

// Bit i of a buffer in the stream's numbering (0 = most significant of byte 0).
int BitAt(const std::uint8_t* buffer, std::size_t i) { return (buffer[i / 8] >> (7 - i % 8)) & 1; }

TEST(BitStream, PeekAndReadAreMostSignificantBitFirst) {
  std::array<std::uint8_t, 8> bytes = {0xA5, 0xF0};
  BitStream stream(bytes.data(), 64);
  EXPECT_EQ(stream.Peek(4), 0xAu);
  EXPECT_EQ(stream.offset_bits(), 0u);
  stream.SetOffset(4);
  // The bytes are 1010 0101 1111 0000, so bits 4 to 6 are 010. The nine bits from bit 7 are then 1
  // 1111 0000, or 0x1F0.
  EXPECT_EQ(stream.Read(3), 0x2u);
  EXPECT_EQ(stream.offset_bits(), 7u);
  EXPECT_EQ(stream.Peek(9), 0x1F0u);
  EXPECT_EQ(stream.Peek(0), 0u);

  // The 57-bit cases mark the widest field: from bit 7 it ends at bit 64, so it still fits into
  // eight bytes at the worst starting position.
  struct Case {
    std::size_t offset, bits;
    std::uint64_t value;
  } cases[] = {
      {0, 8, 0xA5},
      {0, 16, 0xA5F0},
      {1, 1, 0},
      {2, 1, 1},
      {8, 4, 0xF},
      {12, 4, 0},
      {0, 57, 0xA5F0ull << 41},
      {7, 57, (0x1ull << 56) | (0xF0ull << 48)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits at " << c.offset);
    stream.SetOffset(c.offset);
    EXPECT_EQ(stream.Peek(c.bits), c.value);
  }
}

TEST(BitStream, EveryMoveClampsToTheSize) {
  std::array<std::uint8_t, 16> bytes{};
  struct Case {
    const char* name;
    std::size_t start;
    // The lambdas capture nothing, so they convert to a plain function pointer.
    void (*move)(BitStream&);
  } cases[] = {
      {"SetOffset beyond", 0, [](BitStream& s) { s.SetOffset(1000); }},
      {"Advance past the end", 30, [](BitStream& s) { s.Advance(11); }},
      {"Read across the end", 37, [](BitStream& s) { s.Read(8); }},
      {"Write across the end", 38, [](BitStream& s) { s.Write(0x3, 8); }},
      {"Copy across the end", 32,
       [](BitStream& s) {
         std::uint8_t dest[8] = {};
         s.Copy(dest, 24);
       }},
      {"huge Advance", 5, [](BitStream& s) { s.Advance(~std::size_t{0}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stream has 40 bits inside a 16-byte array, so its own size is what has to stop the move.
    BitStream stream(bytes.data(), 40);
    stream.SetOffset(c.start);
    // The huge Advance from 5 would wrap round to 4 if it were added before the check; it must end
    // at 40 like the others.
    c.move(stream);
    EXPECT_EQ(stream.offset_bits(), 40u);
    EXPECT_EQ(stream.BitsRemaining(), 0u);
  }
}

TEST(BitStream, WriteChangesOnlyItsBits) {
  std::array<std::uint8_t, 8> zero{};
  BitStream stream(zero.data(), 64);
  stream.SetOffset(2);
  EXPECT_TRUE(stream.Write(0x5, 3));
  // The value 101 lands in bits 2 to 4 of the byte: 0010 1000.
  EXPECT_EQ(zero[0], 0x28);
  EXPECT_EQ(stream.offset_bits(), 5u);
  stream.SetOffset(2);
  EXPECT_EQ(stream.Read(3), 0x5u);

  std::array<std::uint8_t, 8> ones;
  ones.fill(0xFF);
  BitStream all(ones.data(), 64);
  all.SetOffset(6);
  all.Write(0, 5);  // bits 6..10
  // Two zeros go into the low end of byte 0 and three into the top of byte 1, with the ones around
  // them kept.
  EXPECT_EQ(ones[0], 0xFC);
  EXPECT_EQ(ones[1], 0x1F);
  for (std::size_t i = 2; i < ones.size(); ++i) {
    EXPECT_EQ(ones[i], 0xFF);
  }
  all.SetOffset(6);
  all.Write(0xFFFFFFFFFFFFFFF5ull, 5);  // only the low 5 bits are stored
  // The low five bits are 10101: 10 ends the first byte and 101 begins the second.
  EXPECT_EQ(ones[0], 0xFE);
  EXPECT_EQ(ones[1], 0xBF);
}

TEST(BitStream, WriteThenReadRoundTripsRandomFields) {
  std::mt19937_64 random(77);
  std::vector<std::uint8_t> buffer(64, 0);
  BitStream writer(buffer.data(), buffer.size() * 8);
  struct Field {
    std::uint64_t value;
    std::size_t bits;
  };
  std::vector<Field> fields;
  while (true) {
    // Gives widths from 1 to 56, which also keeps the shift in the mask below 64.
    std::size_t bits = 1 + random() % (57 - 1);
    // A field that does not fit would be cut at the end and could not be read back whole, so
    // writing stops here.
    if (bits > writer.BitsRemaining()) {
      break;
    }
    std::uint64_t value = random() & ((std::uint64_t{1} << bits) - 1);
    fields.push_back({value, bits});
    writer.Write(value, bits);
  }
  BitStream reader(buffer.data(), buffer.size() * 8);
  // The reader has to use the same widths in the same order, as the buffer holds no field borders.
  for (const Field& f : fields) {
    ASSERT_EQ(reader.Read(f.bits), f.value) << f.bits << " bits at " << reader.offset_bits();
  }
}

TEST(BitStream, NeverTouchesBytesPastTheEnd) {
  // A 3-byte stream inside a larger buffer: the window must stay in the 3 bytes.
  std::array<std::uint8_t, 12> memory;
  memory.fill(0xEE);
  memory[0] = 0x12;
  memory[1] = 0x34;
  memory[2] = 0x56;
  BitStream stream(memory.data(), 24);
  stream.SetOffset(16);
  EXPECT_EQ(stream.Peek(16), 0x5600u);  // bits past the end read as zero
  // Eight of the 16 bits lie past the end and are dropped; the bytes behind the stream keep their
  // fill.
  stream.Write(0xFFFF, 16);
  EXPECT_EQ(memory[2], 0xFF);
  for (std::size_t i = 3; i < memory.size(); ++i) {
    EXPECT_EQ(memory[i], 0xEE) << i;
  }
}

TEST(BitStream, CopyKeepsBitPositions) {
  std::array<std::uint8_t, 8> source = {0b10110111, 0xC3, 0x5A, 0b10011001, 0x77};
  std::array<std::uint8_t, 6> dest{};
  BitStream stream(source.data(), 64);
  stream.SetOffset(5);
  // Copy returns the position of the first bit inside its byte, 5 % 8, and the destination uses
  // that same position. The 20 bits therefore fill bits 5 to 24 of dest.
  EXPECT_EQ(stream.Copy(dest.data(), 20), 5u);
  EXPECT_EQ(stream.offset_bits(), 25u);
  EXPECT_EQ(dest[0], 0b00000111);  // source bits 5..7
  EXPECT_EQ(dest[1], 0xC3);
  EXPECT_EQ(dest[2], 0x5A);
  EXPECT_EQ(dest[3], 0b10000000);  // the last bit, in the top position
  EXPECT_EQ(dest[4], 0);

  std::array<std::uint8_t, 6> aligned{};
  stream.SetOffset(8);
  // Starting on a byte border, the copy needs no leading gap and returns 0.
  EXPECT_EQ(stream.Copy(aligned.data(), 16), 0u);
  EXPECT_EQ(aligned[0], 0xC3);
  EXPECT_EQ(aligned[1], 0x5A);
  EXPECT_EQ(aligned[2], 0);
}

TEST(BitStream, CopyMatchesBitByBitReference) {
  std::mt19937_64 random(5);
  std::vector<std::uint8_t> source(40);
  for (std::uint8_t& b : source) {
    b = static_cast<std::uint8_t>(random());
  }
  for (int trial = 0; trial < 500; ++trial) {
    std::size_t offset = random() % 200;
    // Offset plus length is at most 319, so the copy is never clamped at 320 bits, and dest with
    // 384 bits has room for the leading gap too.
    std::size_t length = 1 + random() % (320 - offset - 1);
    std::vector<std::uint8_t> dest(48, 0);
    BitStream stream(source.data(), 320);
    stream.SetOffset(offset);
    std::size_t r = stream.Copy(dest.data(), length);
    ASSERT_EQ(r, offset % 8);
    for (std::size_t i = 0; i < length; ++i) {
      // Source bit offset + i must appear at bit i after the gap, whatever the two byte borders
      // are.
      ASSERT_EQ(BitAt(dest.data(), r + i), BitAt(source.data(), offset + i))
          << "offset " << offset << " length " << length << " bit " << i;
    }
    // Nothing is written past the copied bits.
    for (std::size_t i = r + length; i < dest.size() * 8; ++i) {
      ASSERT_EQ(BitAt(dest.data(), i), 0) << "offset " << offset << " length " << length;
    }
  }
}

}  // namespace
