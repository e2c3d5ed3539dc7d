// The counted-string exports that take and give back system-heap memory:
// converting UTF-16 text into a new or the caller's buffer, and freeing a
// record's buffer, over a real guest address space.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "memory_export_fixture.h"
#include "qel/core/status.h"
#include "qel/memory/heap.h"

namespace {

// Gives the tests a small vocabulary for eight-byte counted-string records in guest memory: a
// length, a maximum and a buffer address. Tests lay out a source and a destination record, call an
// export on their addresses, then read the destination back field by field.
class RtlHeapStringExports : public qel::test::MemoryExportTest {
 protected:
  // Records at word(0) (destination) and word(2) (source); texts from
  // word(16) on.
  std::uint32_t destination() const { return word(0); }
  std::uint32_t source() const { return word(2); }
  std::uint32_t text() const { return word(16); }

  // Length fills the high half of the first word and maximum the low half, so 3 and 4 are stored
  // as 0x00030004. The three readers below rely on this packing.
  void WriteRecord(std::uint32_t address, std::uint16_t length, std::uint16_t maximum,
                   std::uint32_t buffer) {
    Write32(address, (std::uint32_t{length} << 16) | maximum);
    Write32(address + 4, buffer);
  }
  std::uint16_t Length(std::uint32_t record) { return Read32(record) >> 16; }
  std::uint16_t Maximum(std::uint32_t record) { return Read32(record) & 0xFFFF; }
  std::uint32_t Buffer(std::uint32_t record) { return Read32(record + 4); }

  // A UTF-16 source record of `units` (big-endian in guest memory) at
  // `address`.
  void WriteSource(const std::u16string& units, std::uint32_t address) {
    // Units go high byte first whatever the host's byte order: U+20AC is stored as 0x20, 0xAC.
    for (std::size_t i = 0; i < units.size(); ++i) {
      Write8(address + 2 * static_cast<std::uint32_t>(i), static_cast<std::uint8_t>(units[i] >> 8));
      Write8(address + 2 * static_cast<std::uint32_t>(i) + 1,
             static_cast<std::uint8_t>(units[i] & 0xFF));
    }
    // Both counts are bytes, not units. The maximum leaves room for a terminator that is never
    // written, so the conversion must stop at the length; units of a longer earlier case may still
    // follow. Texts must stay within 0x7FFE units, or the 16-bit maximum wraps to 0.
    WriteRecord(source(), static_cast<std::uint16_t>(2 * units.size()),
                static_cast<std::uint16_t>(2 * units.size() + 2), address);
  }
  // Reads by count, so NULs inside the range are kept and can be compared.
  std::string ReadBytes(std::uint32_t address, std::size_t count) {
    std::string bytes;
    for (std::size_t i = 0; i < count; ++i) {
      bytes.push_back(static_cast<char>(Read8(address + static_cast<std::uint32_t>(i))));
    }
    return bytes;
  }
  // True only for the base address of a region that is not free; an address inside a block, or one
  // no heap covers, gives false.
  bool Allocated(std::uint32_t address) {
    qel::memory::HeapAllocationInfo info{};
    qel::memory::BaseHeap* heap = memory().LookupHeap(address);
    return heap && heap->QueryRegionInfo(address, &info) &&
           info.state != qel::memory::kPageStateFree && info.allocation_base == address;
  }
};

TEST_F(RtlHeapStringExports, AllocatedConversionsRoundTripThroughTheSystemHeap) {
  struct Case {
    const char* name;
    std::u16string units;
    std::string utf8;
    const char* free_export;
  } cases[] = {
      {"ASCII freed as ANSI", u"plain", "plain", "RtlFreeAnsiString"},
      {"two- and three-byte forms", u"Gr\u00FC\u00DFe \u20AC", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC",
       "RtlFreeAnsiString"},
      {"a surrogate pair freed as Unicode", u"\U0001F600!", "\xF0\x9F\x98\x80!",
       "RtlFreeUnicodeString"},
      {"empty text", u"", "", "RtlFreeAnsiString"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSource(c.units, text());
    // The old buffer is the caller's and stays as it was.
    WriteRecord(destination(), 3, 4, text() + 0x200);
    // The final argument 1 asks for a new buffer, so the old maximum of 4 must not limit even the
    // five bytes of "plain".
    ASSERT_EQ(Result("RtlUnicodeStringToAnsiString", {destination(), source(), 1}),
              qel::X_STATUS_SUCCESS);
    // Saved now because the free call clears this field, and the block's state is checked
    // afterwards.
    const std::uint32_t block = Buffer(destination());
    ASSERT_NE(block, 0u);
    EXPECT_TRUE(Allocated(block));
    EXPECT_EQ(block % 32, 0u);
    // Length counts UTF-8 bytes: the seven-unit second case gives length 11 and maximum 12. Empty
    // text still gets a block, with length 0 and maximum 1 for the NUL.
    EXPECT_EQ(Length(destination()), c.utf8.size());
    EXPECT_EQ(Maximum(destination()), c.utf8.size() + 1);
    EXPECT_EQ(ReadBytes(block, c.utf8.size() + 1), c.utf8 + std::string(1, '\0'));

    Call(c.free_export, {destination()});
    EXPECT_FALSE(Allocated(block));
    EXPECT_EQ(Read32(destination()), 0u);
    EXPECT_EQ(Buffer(destination()), 0u);
  }
}

TEST_F(RtlHeapStringExports, ConversionIntoTheCallersBufferTruncatesAndTerminates) {
  struct Case {
    const char* name;
    std::uint16_t maximum;
    std::uint32_t status;
    // With a maximum of 8, the NUL after "abcd" is at byte 4, bytes 5 and 6 keep the 0xEE fill,
    // and the last byte, 7, is zeroed as well.
    std::string buffer_after;  // the buffer's maximum bytes
    // The smaller of the text size and maximum - 1: a maximum of 4 keeps "abc", so 3.
    std::uint16_t length;
  } cases[] = {
      {"room to spare", 8, qel::X_STATUS_SUCCESS,
       std::string("abcd\0", 5) + "\xEE\xEE" + std::string(1, '\0'), 4},
      {"exactly the text and its NUL", 5, qel::X_STATUS_SUCCESS, std::string("abcd\0", 5), 4},
      {"one byte short", 4, qel::X_STATUS_BUFFER_OVERFLOW, std::string("abc\0", 4), 3},
      {"room for the NUL only", 1, qel::X_STATUS_BUFFER_OVERFLOW, std::string(1, '\0'), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSource(u"abcd", text());
    const std::uint32_t buffer = text() + 0x100;
    // Sixteen bytes exceed the largest maximum, 8, so the byte just past the buffer always starts
    // as 0xEE.
    for (std::uint32_t i = 0; i < 16; ++i) Write8(buffer + i, 0xEE);
    // No case expects length 0x7777, so a length left unwritten shows up.
    WriteRecord(destination(), 0x7777, c.maximum, buffer);
    EXPECT_EQ(Result("RtlUnicodeStringToAnsiString", {destination(), source(), 0}), c.status);
    EXPECT_EQ(ReadBytes(buffer, c.maximum), c.buffer_after);
    EXPECT_EQ(Read8(buffer + c.maximum), 0xEE);  // nothing past the buffer
    EXPECT_EQ(Length(destination()), c.length);
    EXPECT_EQ(Maximum(destination()), c.maximum);
    EXPECT_EQ(Buffer(destination()), buffer);
  }
}

TEST_F(RtlHeapStringExports, RefusalsWriteNothing) {
  // A capacity of 0 has no room even for the terminator.
  WriteSource(u"abcd", text());
  const std::uint32_t buffer = text() + 0x100;
  Write8(buffer, 0xEE);
  // The length 9 must survive, whereas a maximum of 1 in the test above still gets a NUL and
  // length 0.
  WriteRecord(destination(), 9, 0, buffer);
  EXPECT_EQ(Result("RtlUnicodeStringToAnsiString", {destination(), source(), 0}),
            qel::X_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(Read8(buffer), 0xEE);
  EXPECT_EQ(Length(destination()), 9u);

  // 0x5556 three-byte characters make 0xFFFE + 4 bytes: more than a record
  // can count.
  const std::uint32_t long_text = memory().SystemHeapAlloc(0x10000);
  ASSERT_NE(long_text, 0u);
  // The source itself is valid: 0xAAAC bytes fit both its length field and the allocation. Only
  // the converted size, 0x10002, is too large; one character fewer would give 0xFFFF.
  const std::u16string units(0x5556, u'\u20AC');
  WriteSource(units, long_text);
  WriteRecord(destination(), 1, 2, buffer);
  EXPECT_EQ(Result("RtlUnicodeStringToAnsiString", {destination(), source(), 1}),
            qel::X_STATUS_INVALID_PARAMETER_2);
  EXPECT_EQ(Length(destination()), 1u);
  EXPECT_EQ(Buffer(destination()), buffer);
  memory().SystemHeapFree(long_text);

  // Freeing a record without a buffer only empties it; a null record is left
  // alone.
  WriteRecord(destination(), 5, 6, 0);
  Call("RtlFreeUnicodeString", {destination()});
  // One read covers both length and maximum, which share this word.
  EXPECT_EQ(Read32(destination()), 0u);
  Call("RtlFreeAnsiString", {0});
}

}  // namespace
