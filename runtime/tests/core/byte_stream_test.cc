/*
 * Pins down the byte layout that ByteStream gives to values, strings, wide strings, records and
 * spans, and its behaviour at the end of the buffer. The round-trip tests write into a
 * caller-owned buffer, then put a second stream over the same bytes and read the items back in the
 * order they were written. Nothing in the image describes an item's type, so both sides must agree
 * on that order. Each stream keeps its own offset and failure flag.
 */
#include "qel/core/byte_stream.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "qel_test/log_capture.h"

namespace {

using qel::stream::ByteStream;

TEST(ByteStream, ImageOfValuesAndStringsIsByteExact) {
  std::array<std::uint8_t, 32> buffer;
  buffer.fill(0xEE);
  ByteStream writer(buffer.data(), buffer.size());
  writer.Write<std::uint32_t>(0x11223344);
  writer.Write(std::string("abc"));
  writer.Write<std::uint16_t>(0xBEEF);
  // 4 bytes of value, 4 of string length, 3 characters without a terminator and 2 bytes of value
  // make 13. No padding is inserted, so the last value starts at the odd offset 11.
  EXPECT_EQ(writer.offset(), 13u);

  const std::uint8_t expected[] = {0x44, 0x33, 0x22, 0x11,  // host (little-endian) order
                                   0x03, 0x00, 0x00, 0x00, 'a', 'b', 'c', 0xEF, 0xBE};
  EXPECT_EQ(std::memcmp(buffer.data(), expected, sizeof(expected)), 0);
  EXPECT_EQ(buffer[13], 0xEE);  // nothing beyond the items

  ByteStream reader(buffer.data(), buffer.size());
  EXPECT_EQ(reader.Read<std::uint32_t>(), 0x11223344u);
  EXPECT_EQ(reader.Read<std::string>(), "abc");
  EXPECT_EQ(reader.Read<std::uint16_t>(), 0xBEEF);
  EXPECT_EQ(reader.offset(), writer.offset());
  EXPECT_FALSE(reader.failed());
}

TEST(ByteStream, EmptyStringIsFourZeroBytes) {
  std::array<std::uint8_t, 8> buffer;
  buffer.fill(0xEE);
  ByteStream writer(buffer.data(), buffer.size());
  writer.Write(std::string());
  EXPECT_EQ(writer.offset(), 4u);
  EXPECT_EQ(buffer[0] | buffer[1] | buffer[2] | buffer[3], 0);
  ByteStream reader(buffer.data(), buffer.size());
  EXPECT_EQ(reader.Read<std::string>(), "");
  EXPECT_EQ(reader.offset(), 4u);
}

TEST(ByteStream, WideStringsAndRecordsRoundTrip) {
  struct Record {
    std::uint32_t id;
    float scale;
    std::uint8_t flags[3];
  };
  std::vector<std::uint8_t> buffer(64, 0);
  ByteStream writer(buffer.data(), buffer.size(), 2);  // starts at the given offset
  writer.Write(std::u16string(u"h\u00E9"));
  writer.Write(Record{7, 1.5f, {1, 2, 3}});
  const std::uint8_t raw[] = {9, 8, 7};
  writer.Write(std::span<const std::uint8_t>(raw));
  // Record holds 11 bytes of fields but is padded to a multiple of 4, so it normally takes 12, and
  // its padding is part of the image. The span adds its 3 bytes with no length in front, so a
  // reader must know the size beforehand.
  EXPECT_EQ(writer.offset(), 2 + 4 + 4 + sizeof(Record) + 3);
  EXPECT_EQ(buffer[2], 2);  // unit count
  EXPECT_EQ(buffer[6], 'h');
  // The prefix counts 16-bit units, not bytes: it fills bytes 2 to 5, 'h' takes 6 and 7, and the
  // low byte of U+00E9 lands at 8.
  EXPECT_EQ(buffer[8], 0xE9);

  ByteStream reader(buffer.data(), buffer.size(), 2);
  EXPECT_EQ(reader.Read<std::u16string>(), u"h\u00E9");
  Record record = reader.Read<Record>();
  EXPECT_EQ(record.id, 7u);
  EXPECT_EQ(record.scale, 1.5f);
  EXPECT_EQ(record.flags[2], 3);
  std::uint8_t back[3];
  reader.Read(std::span<std::uint8_t>(back));
  EXPECT_EQ(std::memcmp(back, raw, 3), 0);
  reader.Advance(1);
  EXPECT_EQ(reader.offset(), writer.offset() + 1);
}

TEST(ByteStream, OutOfRangeAccessStaysInsideTheBuffer) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> image;  // the saved bytes
    void (*access)(ByteStream&);
  } cases[] = {
      {"string length past the end",
       {0xFF, 0xFF, 0xFF, 0x7F, 'a'},
       [](ByteStream& s) { EXPECT_EQ(s.Read<std::string>(), ""); }},
      {"wide string count past the end",
       {0x03, 0x00, 0x00, 0x00, 'a', 0},
       [](ByteStream& s) { EXPECT_EQ(s.Read<std::u16string>(), u""); }},
      {"value past the end", {1, 2}, [](ByteStream& s) { EXPECT_EQ(s.Read<std::uint32_t>(), 0u); }},
      {"length prefix past the end",
       {1, 2},
       [](ByteStream& s) { EXPECT_EQ(s.Read<std::string>(), ""); }},
      {"write past the end", {0, 0, 0}, [](ByteStream& s) { s.Write<std::uint64_t>(~0ull); }},
      {"string write past the end",
       {0, 0, 0, 0, 0},
       [](ByteStream& s) { s.Write(std::string("toolong")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qel::test::LogCapture capture;
    // The stream sees only the image; guard bytes follow it in memory.
    std::vector<std::uint8_t> memory = c.image;
    // The vector is larger than the size given to the stream, so a small overrun lands in the
    // guard bytes, where the loop below finds it, and not in foreign memory.
    memory.resize(c.image.size() + 16, 0xEE);
    ByteStream stream(memory.data(), c.image.size());
    c.access(stream);
    EXPECT_TRUE(stream.failed());
    for (std::size_t i = c.image.size(); i < memory.size(); ++i) {
      ASSERT_EQ(memory[i], 0xEE) << "wrote past the buffer at " << i;
    }
    EXPECT_EQ(capture.Count(spdlog::level::err, "does not fit", "core"), 1);
    // Failure is sticky and logged once.
    stream.Read<std::uint32_t>();
    EXPECT_TRUE(stream.failed());
    EXPECT_EQ(capture.Count(spdlog::level::err, "does not fit", "core"), 1);
  }
}

}  // namespace
