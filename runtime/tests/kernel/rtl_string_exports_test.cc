// Run-time library memory, character and string exports, called through
// their shims on guest memory as translated code calls them.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qel/core/cvar.h"
#include "qel_test/export_call.h"
#include "qel_test/guest_buffer.h"
#include "qel_test/log_capture.h"

namespace {

using qel::test::CallExport;
using qel::test::GuestBuffer;

// Background byte for the guest buffers. Expected results include it after the last byte an export
// may write, so a write that runs too far shows as a mismatch.
constexpr std::uint8_t kFill = 0xEE;

// Copies a guest range out for comparison with a vector; a length of 0 gives an empty vector.
std::vector<std::uint8_t> Bytes(const GuestBuffer& memory, std::uint32_t address,
                                std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) {
    bytes[i] = memory.Read8(static_cast<std::uint32_t>(address + i));
  }
  return bytes;
}

// Adds no terminator, so whatever follows the bytes keeps the buffer's fill. Use WriteText where
// the export looks for the end itself.
void WriteBytes(GuestBuffer& memory, std::uint32_t address,
                const std::vector<std::uint8_t>& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    memory.Write8(static_cast<std::uint32_t>(address + i), bytes[i]);
  }
}

// Writes text.size() + 1 bytes, the last one a NUL. A C string passed here ends at its own first
// NUL, so text with an embedded one has to go through WriteBytes.
void WriteText(GuestBuffer& memory, std::uint32_t address, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    memory.Write8(static_cast<std::uint32_t>(address + i), static_cast<std::uint8_t>(text[i]));
  }
  memory.Write8(static_cast<std::uint32_t>(address + text.size()), 0);
}

// UTF-16 units, big-endian, followed by a zero unit.
void WriteUnits(GuestBuffer& memory, std::uint32_t address,
                const std::vector<std::uint16_t>& units) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    memory.Write16(static_cast<std::uint32_t>(address + 2 * i), units[i]);
  }
  memory.Write16(static_cast<std::uint32_t>(address + 2 * units.size()), 0);
}

// The guest's 8-byte string record: length at offset 0, maximum length at 2, buffer address at 4.
// Both lengths count bytes, for UTF-16 text as well. ReadRecord fills the members by position, so
// their order must stay as it is.
struct CountedString {
  std::uint16_t length;
  std::uint16_t maximum_length;
  std::uint32_t buffer;
  bool operator==(const CountedString&) const = default;
};

// The inverse of ReadRecord; the offsets in the two must agree.
void WriteRecord(GuestBuffer& memory, std::uint32_t address, CountedString record) {
  memory.Write16(address, record.length);
  memory.Write16(address + 2, record.maximum_length);
  memory.Write32(address + 4, record.buffer);
}

CountedString ReadRecord(const GuestBuffer& memory, std::uint32_t address) {
  return {memory.Read16(address), memory.Read16(address + 2), memory.Read32(address + 4)};
}

// Lets a failed record comparison print its members. The stream keeps std::hex once set, so
// std::dec is put back for whatever is printed next.
std::ostream& operator<<(std::ostream& out, const CountedString& s) {
  return out << "{length " << s.length << ", maximum " << s.maximum_length << ", buffer 0x"
             << std::hex << s.buffer << std::dec << "}";
}

// ---- memory ----

TEST(RtlMemoryExports, CompareMemoryCountsEveryEqualPosition) {
  // The result counts matching positions over the whole length, not the length of the equal
  // prefix. With "abcd" against "xbcd" it is 3, where a prefix count would give 0.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> first;
    std::vector<std::uint8_t> second;
    // In the row "past the length not read" the third bytes match as well, so reading beyond
    // length 2 would give 3 instead of 2.
    std::uint32_t length;
    std::uint32_t equal;
  } cases[] = {
      {"first byte differs", {0x61, 0x62, 0x63, 0x64}, {0x78, 0x62, 0x63, 0x64}, 4, 3},
      {"middle byte differs", {0x61, 0x62, 0x63, 0x64}, {0x61, 0x62, 0x7A, 0x64}, 4, 3},
      {"equal ranges", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 10, 10},
      {"only the last equal", {1, 2, 3, 9}, {4, 5, 6, 9}, 4, 1},
      {"nothing equal", {1, 2}, {3, 4}, 2, 0},
      {"past the length not read", {1, 2, 3}, {1, 2, 3}, 2, 2},
      {"length 0", {1}, {1}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuestBuffer memory(0x1000, kFill);
    WriteBytes(memory, 0x100, c.first);
    WriteBytes(memory, 0x200, c.second);
    const PPCContext ctx = CallExport("RtlCompareMemory", memory, {0x100, 0x200, c.length});
    EXPECT_EQ(ctx.r3, c.equal);
  }
}

// The arguments are address, length in bytes and pattern. A misaligned address or a length that is
// no multiple of 4 gives 0 outright: length 6 over two matching words is 0, not the 1 that
// rounding down would give.
TEST(RtlMemoryExports, CompareMemoryUlongCountsBigEndianWordsOfAlignedRanges) {
  struct Case {
    const char* name;
    std::uint32_t address;
    std::vector<std::uint32_t> words;
    std::uint32_t length;
    std::uint32_t pattern;
    std::uint32_t matches;
  } cases[] = {
      {"two equal words", 0x100, {5, 5}, 8, 5, 2},
      {"not only the leading run", 0x100, {5, 6, 5}, 12, 5, 2},
      {"big-endian words", 0x100, {0x05000000, 5}, 8, 5, 1},
      {"length not a multiple of 4", 0x100, {5, 5}, 6, 5, 0},
      {"address of the form 4k + 2", 0x102, {5, 5}, 8, 5, 0},
      {"length 0", 0x100, {5}, 0, 5, 0},
      {"none equal", 0x100, {1, 2, 3, 4}, 16, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuestBuffer memory(0x1000, kFill);
    for (std::size_t i = 0; i < c.words.size(); ++i) {
      // The words are laid out from the row's own address, so at 0x102 both really equal the
      // pattern and the 0 can only come from the alignment rule.
      memory.Write32(static_cast<std::uint32_t>(c.address + 4 * i), c.words[i]);
    }
    const PPCContext ctx =
        CallExport("RtlCompareMemoryUlong", memory, {c.address, c.length, c.pattern});
    EXPECT_EQ(ctx.r3, c.matches);
  }
}

// The length is cut to whole words: 7 bytes hold one word, and the three bytes after it keep the
// fill. Unlike RtlCompareMemoryUlong, this export accepts an unaligned address, as the row at
// 0x101 shows.
TEST(RtlMemoryExports, FillMemoryUlongStoresWholeWordsBigEndianAndLeavesTheRest) {
  struct Case {
    const char* name;
    std::uint32_t address;
    std::uint32_t length;
    std::vector<std::uint8_t> expected;  // from the address on
  } cases[] = {
      {"length 7", 0x100, 7, {0x11, 0x22, 0x33, 0x44, kFill, kFill, kFill, kFill}},
      {"length 8", 0x100, 8, {0x11, 0x22, 0x33, 0x44, 0x11, 0x22, 0x33, 0x44, kFill}},
      {"unaligned destination", 0x101, 4, {0x11, 0x22, 0x33, 0x44, kFill}},
      {"length 3", 0x100, 3, {kFill, kFill, kFill, kFill}},
      {"length 0", 0x100, 0, {kFill}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuestBuffer memory(0x1000, kFill);
    const PPCContext ctx =
        CallExport("RtlFillMemoryUlong", memory, {c.address, c.length, 0x11223344});
    EXPECT_EQ(Bytes(memory, c.address, c.expected.size()), c.expected);
    // The expected bytes start at the address, so the byte before it needs its own check.
    EXPECT_EQ(memory.Read8(c.address - 1), kFill);
    EXPECT_EQ(ctx.r3, c.address) << "no result: r3 keeps the guest's value";
  }
}

// ---- characters ----

TEST(RtlCharacterExports, UpperAndLowerCharFoldAsciiAndSignExtendTheByte) {
  // The low byte is folded, sign-extended to 32 bits and then zero-extended into r3: 0xE9 gives
  // 0xFFFFFFE9, with the upper half of r3 zero. The codes 0x40, 0x5B, 0x60 and 0x7B lie just
  // outside the letter ranges and must come back unchanged.
  struct Case {
    const char* export_name;
    // May hold more than a byte: 0x9941 counts as 0x41 and lowers to 0x61, while 0x1200 counts as
    // 0.
    std::uint64_t argument;
    std::uint64_t result;  // the whole r3
  } cases[] = {
      {"RtlUpperChar", 0x61, 0x41},
      {"RtlUpperChar", 0x7A, 0x5A},
      {"RtlUpperChar", 0x41, 0x41},
      {"RtlUpperChar", 0x5B, 0x5B},
      {"RtlUpperChar", 0x60, 0x60},
      {"RtlUpperChar", 0x7B, 0x7B},
      {"RtlUpperChar", 0xE9, 0xFFFFFFE9},
      {"RtlUpperChar", 0x80, 0xFFFFFF80},
      {"RtlUpperChar", 0x7F, 0x7F},
      {"RtlUpperChar", 0xABCD1261, 0x41},  // only the low byte counts
      {"RtlUpperChar", 0x1200, 0},
      {"RtlLowerChar", 0x41, 0x61},
      {"RtlLowerChar", 0x5A, 0x7A},
      {"RtlLowerChar", 0x61, 0x61},
      {"RtlLowerChar", 0x40, 0x40},
      {"RtlLowerChar", 0x5B, 0x5B},
      {"RtlLowerChar", 0xC9, 0xFFFFFFC9},
      {"RtlLowerChar", 0xFF, 0xFFFFFFFF},
      {"RtlLowerChar", 0x9941, 0x61},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.export_name << " 0x" << std::hex << c.argument);
    // The character arrives in a register, so the buffer is here only because CallExport takes
    // one.
    GuestBuffer memory(0x100);
    const PPCContext ctx = CallExport(c.export_name, memory, {c.argument});
    EXPECT_EQ(ctx.r3, c.result);
  }
}

// ---- byte strings ----

int Sign(std::uint64_t r3) {
  // A non-fatal check, because gtest's fatal ones cannot be used in a function that returns a
  // value.
  EXPECT_EQ(r3 >> 32, 0u) << "a 32-bit result, zero-extended";
  // The low half is read as signed, so an r3 of 0xFFFFFFFF becomes -1.
  const auto value = static_cast<std::int32_t>(r3);
  // Reduces the value to -1, 0 or 1. The tests therefore pin the order only and not the size of
  // the difference.
  return (value > 0) - (value < 0);
}

// Both arguments are addresses of NUL-terminated text, so a string that is a prefix of the other
// sorts first: in "abc" against "ab", 'c' meets the NUL and the result is positive.
TEST(RtlStringExports, CompareStringOrdersBytesOrFoldsCase) {
  struct Case {
    const char* first;
    const char* second;
    // Passed as the third argument. With 0, "ABC" sorts before "abc" because 0x41 is below 0x61;
    // with 1 they are equal. '[' and '{' differ by 0x20 just as letter cases do, so the last row
    // catches a fold that merely flips that bit.
    std::uint32_t case_insensitive;
    int sign;
  } cases[] = {
      {"abc", "abc", 0, 0},
      {"abc", "abd", 0, -1},
      {"abd", "abc", 0, 1},
      {"ABC", "abc", 0, -1},
      {"ABC", "abc", 1, 0},
      {"abc", "ab", 0, 1},
      {"ab", "abc", 1, -1},
      // Bytes compare unsigned.
      {"\xE9", "a", 0, 1},
      {"", "", 0, 0},
      // Only letters fold.
      {"a[", "A{", 1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << '"' << c.first << "\" vs \"" << c.second << "\" flag " << c.case_insensitive);
    GuestBuffer memory(0x1000, kFill);
    WriteText(memory, 0x100, c.first);
    WriteText(memory, 0x200, c.second);
    const PPCContext ctx =
        CallExport("RtlCompareString", memory, {0x100, 0x200, c.case_insensitive});
    EXPECT_EQ(Sign(ctx.r3), c.sign);
  }
}

// Unequal lengths alone do not make strings differ: "abcdef" with length 6 against "abcxyz" with
// length 3 compares three bytes and gives 0. A length of 0 on either side leaves nothing to
// compare, which counts as equal.
TEST(RtlStringExports, CompareStringNComparesAtMostTheSmallerLength) {
  struct Case {
    // Kept as bytes and not as a C string, because one row has a NUL in the middle with different
    // bytes after it.
    std::vector<std::uint8_t> first;
    std::uint32_t length1;
    std::vector<std::uint8_t> second;
    std::uint32_t length2;
    std::uint32_t case_insensitive;
    int sign;
  } cases[] = {
      {{'a', 'b', 'c', 'X'}, 3, {'a', 'b', 'c', 'Y'}, 3, 0, 0},
      {{'a', 'b', 'c', 'X'}, 4, {'a', 'b', 'c', 'Y'}, 4, 0, -1},
      {{'a', 'b', 'c', 'd', 'e', 'f'}, 6, {'a', 'b', 'c', 'x', 'y', 'z'}, 3, 0, 0},
      {{'a', 'b', 'c', 'x'}, 3, {'a', 'b', 'c', 'd', 'e', 'f'}, 6, 0, 0},
      {{'A', 'B', 'C', 'x'}, 3, {'a', 'b', 'c', 'y'}, 3, 1, 0},
      {{'A', 'B', 'C', 'x'}, 4, {'a', 'b', 'c', 'y'}, 4, 1, -1},
      {{'A', 'B'}, 2, {'a', 'b'}, 2, 0, -1},
      {{'a', 'b', 0, 'x'}, 4, {'a', 'b', 0, 'y'}, 4, 0, 0},  // stops at a NUL
      {{'a'}, 0, {'b'}, 1, 0, 0},
  };
  // The rows have no names, so a failure reports this zero-based index.
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "row " << row++);
    // Zero fill instead of kFill: WriteBytes adds no terminator, and this way a NUL follows each
    // string.
    GuestBuffer memory(0x1000, 0);
    WriteBytes(memory, 0x100, c.first);
    WriteBytes(memory, 0x200, c.second);
    const PPCContext ctx = CallExport("RtlCompareStringN", memory,
                                      {0x100, c.length1, 0x200, c.length2, c.case_insensitive});
    EXPECT_EQ(Sign(ctx.r3), c.sign);
  }
}

// ---- counted strings ----

constexpr std::uint32_t kRecord = 0x80;
// Old contents of the record. A member the export forgets to store keeps these bits and fails the
// comparison, which matters most for a null source, where all three must become zero.
constexpr CountedString kGarbage = {0xABAB, 0xCDCD, 0xEFEFEFEF};

// The length is the byte count before the NUL and the maximum is one more, each cut to 16 bits.
// 65535 bytes give 65535 and 0, since 65536 wraps; 65536 bytes give 0 and 1. The buffer member is
// the source address itself.
TEST(RtlCountedStringExports, InitAnsiStringPointsAtTheTextWithoutCopyingIt) {
  struct Case {
    const char* name;
    std::size_t length;  // 0 with null_source: a null source
    bool null_source;
    CountedString expected;
  } cases[] = {
      {"three bytes", 3, false, {3, 4, 0x1000}},
      {"empty text", 0, false, {0, 1, 0x1000}},
      {"null source", 0, true, {0, 0, 0}},
      {"65534 bytes", 65534, false, {65534, 65535, 0x1000}},
      {"65535 bytes wraps the maximum", 65535, false, {65535, 0, 0x1000}},
      {"65536 bytes wraps both", 65536, false, {0, 1, 0x1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Large enough for the longest row, whose 65536 bytes and NUL start at 0x1000 and end just
    // past 0x11000.
    GuestBuffer memory(0x30000, kFill);
    WriteText(memory, 0x1000, std::string(c.length, 'q'));
    WriteRecord(memory, kRecord, kGarbage);
    // One byte more than the text, so that a changed terminator is noticed as well.
    const std::vector<std::uint8_t> text_before = Bytes(memory, 0x1000, c.length + 1);
    CallExport("RtlInitAnsiString", memory, {kRecord, c.null_source ? 0u : 0x1000u});
    EXPECT_EQ(ReadRecord(memory, kRecord), c.expected);
    EXPECT_EQ(Bytes(memory, 0x1000, c.length + 1), text_before);
  }
}

// The same call is made with the flag off and then on. Only the second setting may produce a line,
// and a null source must be logged as "(null)" instead of being read as text.
TEST(RtlCountedStringExports, InitAnsiStringTracesTheTextOnlyWhileLogNoisyIsOn) {
  qel::test::LogCapture log;
  GuestBuffer memory(0x1000);
  WriteText(memory, 0x100, "game:\\default.xex");
  // Set explicitly, so the test does not depend on the flag's default or on what ran before it.
  ASSERT_TRUE(qel::cvar::SetFlagByName("log_noisy", "false"));
  CallExport("RtlInitAnsiString", memory, {kRecord, 0x100});
  EXPECT_EQ(log.Count("[RtlInitAnsiString]"), 0);
  ASSERT_TRUE(qel::cvar::SetFlagByName("log_noisy", "true"));
  CallExport("RtlInitAnsiString", memory, {kRecord, 0x100});
  CallExport("RtlInitAnsiString", memory, {kRecord, 0});
  // The flag is global state and outlives this test, so it goes back to its default once the
  // traced calls are done.
  qel::cvar::ResetToDefault("log_noisy");
  EXPECT_EQ(log.Count(spdlog::level::trace, "[RtlInitAnsiString] str=game:\\default.xex", "krnl"),
            1);
  EXPECT_EQ(log.Count(spdlog::level::trace, "[RtlInitAnsiString] str=(null)", "krnl"), 1);
}

// Lengths are in bytes: n units give a length of 2n and a maximum of 2n + 2, which makes room for
// the zero unit. Two units therefore give 4 and 6.
TEST(RtlCountedStringExports, InitUnicodeStringCountsBigEndianUnitsToTheZeroUnit) {
  struct Case {
    const char* name;
    // The row 0x0100, 0x0001, 0x4100 is stored as 01 00 00 01 41 00. It holds two zero bytes in a
    // row that straddle two units, so a scan by bytes would stop early where a scan by units does
    // not.
    std::vector<std::uint16_t> units;
    bool null_source;
    CountedString expected;
  } cases[] = {
      {"two units", {0x0041, 0x0042}, false, {4, 6, 0x1000}},
      {"units with a zero byte are not the end", {0x0100, 0x0001, 0x4100}, false, {6, 8, 0x1000}},
      {"empty text", {}, false, {0, 2, 0x1000}},
      {"null source", {0x0041}, true, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuestBuffer memory(0x2000, kFill);
    WriteUnits(memory, 0x1000, c.units);
    WriteRecord(memory, kRecord, kGarbage);
    CallExport("RtlInitUnicodeString", memory, {kRecord, c.null_source ? 0u : 0x1000u});
    EXPECT_EQ(ReadRecord(memory, kRecord), c.expected);
  }
}

// 32767 units are 65534 bytes, which still fit in 16 bits, but the maximum would be 65536 and
// wraps to 0.
TEST(RtlCountedStringExports, InitUnicodeStringLengthsWrapAt16Bits) {
  GuestBuffer memory(0x20000, kFill);
  WriteUnits(memory, 0x1000, std::vector<std::uint16_t>(32767, 0x0061));
  CallExport("RtlInitUnicodeString", memory, {kRecord, 0x1000});
  EXPECT_EQ(ReadRecord(memory, kRecord), (CountedString{65534, 0, 0x1000}));
}

// Copies between two records whose buffers lie at 0x1000 (source) and 0x2000
// (destination).
TEST(RtlCountedStringExports, CopyStringCopiesUpToTheCapacityWithoutATerminator) {
  // The copied count is the smaller of the source length and the destination's maximum, so 10
  // against 4 copies 4 bytes. A null source copies nothing and empties the destination.
  struct Case {
    const char* export_name;
    const char* name;
    std::uint16_t source_length;
    // A byte count for the Unicode export too: a maximum of 5 copies 5 bytes, ending in the middle
    // of a unit, with no rounding down to 4.
    std::uint16_t destination_maximum;
    bool null_source;
    // Also the length the destination record must show afterwards.
    std::uint16_t copied;
  } cases[] = {
      {"RtlCopyString", "longer source", 10, 4, false, 4},
      {"RtlCopyString", "shorter source", 2, 8, false, 2},
      {"RtlCopyString", "equal sizes", 6, 6, false, 6},
      {"RtlCopyString", "empty source", 0, 8, false, 0},
      {"RtlCopyString", "no capacity", 5, 0, false, 0},
      {"RtlCopyString", "null source", 5, 8, true, 0},
      {"RtlCopyUnicodeString", "longer source", 10, 4, false, 4},
      {"RtlCopyUnicodeString", "odd byte count", 10, 5, false, 5},
      {"RtlCopyUnicodeString", "shorter source", 4, 16, false, 4},
      {"RtlCopyUnicodeString", "null source", 4, 16, true, 0},
  };
  const std::vector<std::uint8_t> source_text = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                 '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.export_name << ": " << c.name);
    GuestBuffer memory(0x3000, kFill);
    WriteBytes(memory, 0x1000, source_text);
    WriteRecord(memory, 0x100, {c.source_length, 16, 0x1000});
    // The stale length 0x7777 must be replaced even when nothing is copied; the maximum and the
    // buffer address must survive the call.
    WriteRecord(memory, 0x200, {0x7777, c.destination_maximum, 0x2000});
    CallExport(c.export_name, memory, {0x200, c.null_source ? 0u : 0x100u});
    EXPECT_EQ(ReadRecord(memory, 0x200), (CountedString{c.copied, c.destination_maximum, 0x2000}));
    std::vector<std::uint8_t> expected(source_text.begin(), source_text.begin() + c.copied);
    expected.push_back(kFill);  // no terminator
    EXPECT_EQ(Bytes(memory, 0x2000, expected.size()), expected);
    // The source record is an input only and has to come back unchanged.
    EXPECT_EQ(ReadRecord(memory, 0x100), (CountedString{c.source_length, 16, 0x1000}));
  }
}

// ---- byte-for-unit conversions ----

TEST(RtlConversionExports, MultiByteToUnicodeNWidensEachByteToABigEndianUnit) {
  // The bytes written are twice the smaller of destination_size / 2 and source_size. A destination
  // of 5 bytes has room for 2 units, so 4 bytes are stored and the fifth keeps the fill.
  struct Case {
    const char* name;
    std::uint32_t destination_size;
    std::uint32_t source_size;
    // False passes 0 as the address of the count word, which the export must accept and still
    // convert the text.
    bool with_count;
    std::vector<std::uint8_t> expected;  // destination bytes, then one untouched unit
    std::uint32_t count;
  } cases[] = {
      {"room for all", 6, 3, true, {0x00, 0x41, 0x00, 0xE9, 0x00, 0xFF, kFill, kFill}, 6},
      {"odd destination size", 5, 3, true, {0x00, 0x41, 0x00, 0xE9, kFill, kFill}, 4},
      {"shorter source", 16, 2, true, {0x00, 0x41, 0x00, 0xE9, kFill, kFill}, 4},
      {"no count word", 6, 3, false, {0x00, 0x41, 0x00, 0xE9, 0x00, 0xFF, kFill, kFill}, 0},
      {"empty source", 6, 0, true, {kFill, kFill}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuestBuffer memory(0x1000, kFill);
    // One byte more than the largest source_size, so a conversion that ignored the source size
    // would have a further byte, 0x7A, to pick up.
    WriteBytes(memory, 0x100, {0x41, 0xE9, 0xFF, 0x7A});
    // A marker in the count word. It must remain when no count address is passed, and it must be
    // replaced otherwise, even by a count of 0.
    memory.Write32(0x300, 0xCAFEF00D);
    const PPCContext ctx =
        CallExport("RtlMultiByteToUnicodeN", memory,
                   {0x200, c.destination_size, c.with_count ? 0x300u : 0u, 0x100, c.source_size});
    EXPECT_EQ(ctx.r3, 0u);
    EXPECT_EQ(Bytes(memory, 0x200, c.expected.size()), c.expected);
    EXPECT_EQ(memory.Read32(0x300), c.with_count ? c.count : 0xCAFEF00D);
  }
}

// A unit below 256 keeps its low byte and any larger one becomes 0x3F, so 0x00FF gives 0xFF and
// 0x0100 gives '?'. The count is the smaller of destination_size and source_size / 2.
TEST(RtlConversionExports, UnicodeToMultiByteNNarrowsEachUnitOrGivesAQuestionMark) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> units;
    std::uint32_t destination_size;
    // In bytes, not units: a size of 5 covers two whole units, and the odd byte is dropped.
    std::uint32_t source_size;
    std::vector<std::uint8_t> expected;  // destination bytes, then one untouched byte
    std::uint32_t count;
  } cases[] = {
      {"A and the euro sign", {0x0041, 0x20AC}, 8, 4, {0x41, 0x3F, kFill}, 2},
      {"below and at 256", {0x00FF, 0x0100}, 8, 4, {0xFF, 0x3F, kFill}, 2},
      {"odd source size", {0x0061, 0x0062, 0x0063}, 8, 5, {0x61, 0x62, kFill}, 2},
      {"small destination", {0x0061, 0x0062, 0x0063}, 1, 6, {0x61, kFill}, 1},
      {"no room", {0x0061}, 0, 2, {kFill}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuestBuffer memory(0x1000, kFill);
    WriteUnits(memory, 0x100, c.units);
    memory.Write32(0x300, 0xCAFEF00D);
    const PPCContext ctx = CallExport("RtlUnicodeToMultiByteN", memory,
                                      {0x200, c.destination_size, 0x300, 0x100, c.source_size});
    EXPECT_EQ(ctx.r3, 0u);
    EXPECT_EQ(Bytes(memory, 0x200, c.expected.size()), c.expected);
    EXPECT_EQ(memory.Read32(0x300), c.count);
  }
}

// Compares the whole buffer and not just the destination, so a count stored through the null
// address, or anywhere else, would be found.
TEST(RtlConversionExports, UnicodeToMultiByteNWithoutACountWordWritesOnlyTheBytes) {
  GuestBuffer memory(0x1000, kFill);
  WriteUnits(memory, 0x100, {0x0041, 0x0042});
  const std::vector<std::uint8_t> before = memory.Snapshot();
  CallExport("RtlUnicodeToMultiByteN", memory, {0x200, 8, 0, 0x100, 4});
  std::vector<std::uint8_t> expected = before;
  expected[0x200] = 0x41;
  expected[0x201] = 0x42;
  EXPECT_EQ(memory.Snapshot(), expected);
}

}  // namespace
