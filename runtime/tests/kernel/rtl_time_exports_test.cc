// Run-time library time-field, checksum and image-header exports, called
// through their shims. Calendar facts come from the C++ calendar, CRC-32
// values from zlib.

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qel_test/export_call.h"
#include "qel_test/guest_buffer.h"
#include "qel_test/log_capture.h"

namespace {

using qel::test::CallExport;
using qel::test::GuestBuffer;

// Times here count intervals of 100 nanoseconds from 1601-01-01. This is the count at 1970-01-01,
// 134,774 days later, and it links guest times to the C++ calendar, which counts from 1970.
constexpr std::uint64_t kTicksTo1970 = 116'444'736'000'000'000ull;
// 86,400 seconds of 10,000,000 intervals each.
constexpr std::uint64_t kTicksPerDay = 864'000'000'000ull;
// Guest addresses of the 8-byte time and the 16-byte field record, shared by the helpers for both
// directions.
constexpr std::uint32_t kTime = 0x100;
constexpr std::uint32_t kFields = 0x200;

// The guest's record of eight 16-bit values, in memory order; WriteFields and ReadFields go by
// position, so the order here is part of the layout. The weekday runs from 0 for Sunday to 6 for
// Saturday.
struct Fields {
  std::uint16_t year, month, day, hour, minute, second, milliseconds, weekday;
  bool operator==(const Fields&) const = default;
};

// Makes failed comparisons and the round-trip test's trace readable.
std::ostream& operator<<(std::ostream& out, const Fields& f) {
  return out << f.year << '-' << f.month << '-' << f.day << ' ' << f.hour << ':' << f.minute << ':'
             << f.second << '.' << f.milliseconds << " weekday " << f.weekday;
}

// Lists the values in record order, so value i lands at offset 2 * i: the year at 0, the weekday
// at 14.
void WriteFields(GuestBuffer& memory, std::uint32_t address, const Fields& f) {
  const std::uint16_t values[] = {f.year,   f.month,  f.day,          f.hour,
                                  f.minute, f.second, f.milliseconds, f.weekday};
  for (std::size_t i = 0; i < std::size(values); ++i) {
    memory.Write16(static_cast<std::uint32_t>(address + 2 * i), values[i]);
  }
}

Fields ReadFields(const GuestBuffer& memory, std::uint32_t address) {
  // Reads the i-th 16-bit value of the record.
  auto at = [&](int i) { return memory.Read16(address + 2 * i); };
  return {at(0), at(1), at(2), at(3), at(4), at(5), at(6), at(7)};
}

// Runs one conversion in a fresh buffer. The fill of 0xEE leaves 0xEEEE in a field the export does
// not store, which no expected record contains.
Fields TimeToFields(std::uint64_t time) {
  GuestBuffer memory(0x1000, 0xEE);
  memory.Write64(kTime, time);
  const PPCContext ctx = CallExport("RtlTimeToTimeFields", memory, {kTime, kFields});
  EXPECT_EQ(ctx.r3, kTime) << "no result: r3 keeps the guest's value";
  return ReadFields(memory, kFields);
}

// Keeps the result and the stored time apart, because a stored time of 0 is valid and cannot stand
// for failure.
struct Converted {
  std::uint64_t r3;
  std::uint64_t time;
};

// Placed in the time word before the call; finding it afterwards means that the export stored
// nothing.
constexpr std::uint64_t kUntouched = 0x5555AAAA5555AAAAull;

// The argument order is the reverse of the other conversion's: the fields come first, then the
// time. The caller has to look at r3 before relying on the time, which is still kUntouched after a
// refusal.
Converted FieldsToTime(const Fields& fields) {
  GuestBuffer memory(0x1000, 0xEE);
  WriteFields(memory, kFields, fields);
  memory.Write64(kTime, kUntouched);
  const PPCContext ctx = CallExport("RtlTimeFieldsToTime", memory, {kFields, kTime});
  return {ctx.r3, memory.Read64(kTime)};
}

// The fields of a time by the C++ calendar: the independent reference.
Fields CalendarFields(std::uint64_t time) {
  using namespace std::chrono;
  // For a time before 1970 the unsigned subtraction wraps, and the cast turns it into the negative
  // distance: time 0 becomes -116,444,736,000,000,000.
  const auto since_1970 = static_cast<std::int64_t>(time - kTicksTo1970);
  const auto ticks = duration<std::int64_t, std::ratio<1, 10'000'000>>(since_1970);
  // floor rounds towards the past. One interval before 1970 is -1, which falls on 1969-12-31; a
  // plain duration cast would round it to day 0, which is 1970-01-01.
  const sys_days day{floor<days>(ticks)};
  const year_month_day date(day);
  // With the day's start taken off, the rest is never negative, even before 1970. The cut to
  // milliseconds drops the last four decimal digits, so the last interval of a day shows 999.
  const hh_mm_ss<milliseconds> clock(floor<milliseconds>(ticks - day.time_since_epoch()));
  return {static_cast<std::uint16_t>(int(date.year())),
          static_cast<std::uint16_t>(unsigned(date.month())),
          static_cast<std::uint16_t>(unsigned(date.day())),
          static_cast<std::uint16_t>(clock.hours().count()),
          static_cast<std::uint16_t>(clock.minutes().count()),
          static_cast<std::uint16_t>(clock.seconds().count()),
          static_cast<std::uint16_t>(clock.subseconds().count()),
          static_cast<std::uint16_t>(weekday(day).c_encoding())};
}

// The rows sit on both sides of each boundary: 9,999 intervals after 1970 still show 0
// milliseconds and 10,000 show 1, while one interval less than a full day still belongs to that
// day.
TEST(RtlTimeExports, TimeToTimeFieldsOfKnownTimes) {
  struct Case {
    const char* name;
    std::uint64_t time;
    Fields fields;
  } cases[] = {
      {"the epoch, a Monday", 0, {1601, 1, 1, 0, 0, 0, 0, 1}},
      {"1970, a Thursday", kTicksTo1970, {1970, 1, 1, 0, 0, 0, 0, 4}},
      {"below one millisecond", kTicksTo1970 + 9'999, {1970, 1, 1, 0, 0, 0, 0, 4}},
      {"one millisecond", kTicksTo1970 + 10'000, {1970, 1, 1, 0, 0, 0, 1, 4}},
      {"last interval before 1970", kTicksTo1970 - 1, {1969, 12, 31, 23, 59, 59, 999, 3}},
      {"last interval of 2000-02-29",
       125'963'424'000'000'000ull - 1,
       {2000, 2, 29, 23, 59, 59, 999, 2}},
      {"2000-03-01", 125'963'424'000'000'000ull, {2000, 3, 1, 0, 0, 0, 0, 3}},
      {"end of the first day", kTicksPerDay - 1, {1601, 1, 1, 23, 59, 59, 999, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TimeToFields(c.time), c.fields);
  }
}

// Steps of 29 days 1:02:03.4567 from 1601 to 2500, so that the time of day
// and the weekday keep changing: the fields agree with the C++ calendar across
// leap days and the century rules.
TEST(RtlTimeExports, TimeToTimeFieldsAgreesWithTheCalendar) {
  // The time of day adds 3,723 seconds and 4,567,000 intervals to the 29 days. The last part is
  // 456.7 milliseconds, so most steps fall inside a millisecond and exercise the cut. About 11,300
  // steps reach the end.
  constexpr std::uint64_t kStep =
      29 * kTicksPerDay + ((1 * 60 + 2) * 60 + 3) * 10'000'000ull + 4'567'000;
  constexpr std::uint64_t kEnd = 284'000'000'000'000'000ull;  // in 2500
  // One buffer serves the whole loop here, whereas TimeToFields would build a new one for each
  // step.
  GuestBuffer memory(0x1000, 0xEE);
  int mismatches = 0;
  // Stops after five mismatches, since one wrong rule would otherwise report thousands.
  for (std::uint64_t time = 0; time < kEnd && mismatches < 5; time += kStep) {
    memory.Write64(kTime, time);
    CallExport("RtlTimeToTimeFields", memory, {kTime, kFields});
    const Fields got = ReadFields(memory, kFields);
    const Fields expected = CalendarFields(time);
    if (got != expected) {
      ++mismatches;
      ADD_FAILURE() << "time " << time << ": " << got << ", expected " << expected;
    }
  }
}

// The same steps the other way: the calendar's fields of each time convert
// back to that time, cut to whole milliseconds.
TEST(RtlTimeExports, TimeFieldsToTimeAgreesWithTheCalendar) {
  constexpr std::uint64_t kStep =
      29 * kTicksPerDay + ((1 * 60 + 2) * 60 + 3) * 10'000'000ull + 4'567'000;
  constexpr std::uint64_t kEnd = 284'000'000'000'000'000ull;
  int mismatches = 0;
  for (std::uint64_t time = 0; time < kEnd && mismatches < 5; time += kStep) {
    // The calendar and not the other export supplies the fields, so an error shared by both
    // exports cannot cancel out.
    const Converted converted = FieldsToTime(CalendarFields(time));
    // The fields carry no part below a millisecond, so it is taken off before comparing: the first
    // step, 25,093,234,567,000, must come back as 25,093,234,560,000.
    if (converted.r3 != 1 || converted.time != time - time % 10'000) {
      ++mismatches;
      ADD_FAILURE() << "time " << time << ": result " << converted.r3 << ", time "
                    << converted.time;
    }
  }
}

// The row "every field" builds its expected time from the units: 36,000,000,000 intervals an hour,
// 600,000,000 a minute, 10,000,000 a second and 10,000 a millisecond. The last row comes within
// 1,615 intervals of the largest 64-bit value.
TEST(RtlTimeExports, TimeFieldsToTimeOfValidDates) {
  struct Case {
    const char* name;
    Fields fields;
    std::uint64_t time;
  } cases[] = {
      {"1970", {1970, 1, 1, 0, 0, 0, 0, 0}, kTicksTo1970},
      {"the epoch", {1601, 1, 1, 0, 0, 0, 0, 0}, 0},
      {"2000-02-29, a leap day",
       {2000, 2, 29, 0, 0, 0, 0, 0},
       125'963'424'000'000'000ull - kTicksPerDay},
      {"every field",
       {1970, 1, 2, 3, 4, 5, 6, 0},
       kTicksTo1970 + kTicksPerDay + 3 * 36'000'000'000ull + 4 * 600'000'000ull +
           5 * 10'000'000ull + 6 * 10'000ull},
      {"the weekday is not read", {1970, 1, 1, 0, 0, 0, 0, 0xFFFF}, kTicksTo1970},
      {"the last representable day", {60056, 5, 28, 0, 0, 0, 0, 0}, 18'446'743'872'000'000'000ull},
      {"the last representable millisecond",
       {60056, 5, 28, 5, 36, 10, 955, 0},
       18'446'744'073'709'550'000ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Converted converted = FieldsToTime(c.fields);
    // The epoch converts to time 0, so only this result tells it from a refusal.
    EXPECT_EQ(converted.r3, 1u);
    EXPECT_EQ(converted.time, c.time);
  }
}

// A refusal returns 0 and leaves the time word alone. The dates fail against the length of their
// own month and year: day 29 is refused in February 1900 and 2023, though the valid rows accept it
// in 2000.
TEST(RtlTimeExports, TimeFieldsToTimeRefusesInvalidFieldsAndWritesNothing) {
  struct Case {
    const char* name;
    // For the row with 956 milliseconds the sum would be 18,446,744,073,709,560,000, which passes
    // the 64-bit limit and would wrap to 8,384, a moment in 1601. The range has to be checked
    // before the sum is trusted.
    Fields fields;
  } cases[] = {
      {"1600-12-31", {1600, 12, 31, 0, 0, 0, 0, 0}},
      {"1900-02-29, not a leap year", {1900, 2, 29, 0, 0, 0, 0, 0}},
      {"2023-02-29", {2023, 2, 29, 0, 0, 0, 0, 0}},
      {"2023-04-31", {2023, 4, 31, 0, 0, 0, 0, 0}},
      {"month 0", {2023, 0, 1, 0, 0, 0, 0, 0}},
      {"month 13", {2023, 13, 1, 0, 0, 0, 0, 0}},
      {"day 0", {2023, 1, 0, 0, 0, 0, 0, 0}},
      {"day 32", {2023, 1, 32, 0, 0, 0, 0, 0}},
      {"hour 24", {2023, 1, 1, 24, 0, 0, 0, 0}},
      {"minute 60", {2023, 1, 1, 0, 60, 0, 0, 0}},
      {"second 60", {2023, 1, 1, 0, 0, 60, 0, 0}},
      {"milliseconds 1000", {2023, 1, 1, 0, 0, 0, 1000, 0}},
      // Later days lie beyond the 64-bit time; they must not wrap into the
      // past.
      {"the millisecond after the last representable one", {60056, 5, 28, 5, 36, 10, 956, 0}},
      {"the day after the last representable one", {60056, 5, 29, 0, 0, 0, 0, 0}},
      {"the largest year", {65535, 12, 31, 23, 59, 59, 999, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Converted converted = FieldsToTime(c.fields);
    EXPECT_EQ(converted.r3, 0u);
    EXPECT_EQ(converted.time, kUntouched);
  }
}

// These rows use whole milliseconds, so the round trip loses nothing. They cover both sides of
// 1970, century years with and without a leap day, and the last millisecond that a signed 64-bit
// time reaches, in 30828.
TEST(RtlTimeExports, FieldsToTimeAndBackGiveTheSameFieldsWithTheWeekday) {
  const Fields cases[] = {
      {1601, 1, 1, 0, 0, 0, 0, 1},        {1700, 2, 28, 12, 0, 0, 500, 0},
      {1899, 12, 31, 23, 59, 59, 999, 0}, {1969, 12, 31, 23, 59, 59, 999, 3},
      {1970, 1, 1, 0, 0, 0, 0, 4},        {2000, 2, 29, 23, 59, 59, 999, 2},
      {2038, 1, 19, 3, 14, 7, 0, 2},      {2100, 3, 1, 0, 0, 0, 1, 1},
      {9999, 12, 31, 23, 59, 59, 999, 5}, {30828, 9, 14, 2, 48, 5, 477, 4},
  };
  for (const Fields& fields : cases) {
    SCOPED_TRACE(testing::Message() << fields);
    Fields without_weekday = fields;
    // An impossible weekday goes in, so the correct one coming out must have been worked out from
    // the date.
    without_weekday.weekday = 0xFFFF;
    const Converted converted = FieldsToTime(without_weekday);
    // Fatal, because after a refusal converted.time would be the marker and both comparisons below
    // would mislead.
    ASSERT_EQ(converted.r3, 1u);
    EXPECT_EQ(TimeToFields(converted.time), fields);
    // A second opinion on the same time: two exports with matching errors would pass the line
    // above but not this one.
    EXPECT_EQ(CalendarFields(converted.time), fields);
  }
}

// ---- checksum ----

std::uint32_t Crc32(std::uint32_t initial, const std::string& data) {
  // Holds the longest input used, 5,003 bytes from 0x100 on.
  GuestBuffer memory(0x2000, 0xEE);
  for (std::size_t i = 0; i < data.size(); ++i) {
    memory.Write8(static_cast<std::uint32_t>(0x100 + i), static_cast<std::uint8_t>(data[i]));
  }
  const PPCContext ctx = CallExport("RtlComputeCrc32", memory,
                                    {initial, 0x100, static_cast<std::uint32_t>(data.size())});
  // The checksum is a 32-bit result, so the upper half of r3 must be clear before it is cut off
  // below.
  EXPECT_EQ(ctx.r3 >> 32, 0u);
  return static_cast<std::uint32_t>(ctx.r3);
}

// The reference. zlib's crc32 takes the checksum so far, with 0 for a fresh start, and does the
// inversions before and after by itself; the export is held to the same convention.
std::uint32_t ZlibCrc32(std::uint32_t initial, const std::string& data) {
  return static_cast<std::uint32_t>(
      crc32(initial, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

TEST(RtlChecksumExports, ComputeCrc32IsZlibsCrc32) {
  // The well-known check value of CRC-32 as a literal, so that this line does not depend on the
  // linked zlib.
  EXPECT_EQ(Crc32(0, "123456789"), 0xCBF43926u);
  // Holds the bytes from 0x80 up, which a signed char could spoil, and a NUL at the front, so the
  // length and not a terminator must decide where the data ends.
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) {
    all_bytes.push_back(static_cast<char>(i));
  }
  struct Case {
    const char* name;
    std::uint32_t initial;
    std::string data;
  } cases[] = {
      {"check string", 0, "123456789"},         {"one byte", 0, "a"},
      {"all byte values", 0, all_bytes},        {"long text", 0, std::string(5000, 'z') + "end"},
      {"continued", 0x12345678, "123456789"},   {"continued from all ones", 0xFFFFFFFF, all_bytes},
      {"zero bytes", 0, std::string(64, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Crc32(c.initial, c.data), ZlibCrc32(c.initial, c.data));
  }
}

// The checksum of the first piece is the initial value for the second. The text has 43 characters,
// so the splits are 0, 7 and so on up to 42; the first has an empty front piece, the last a single
// byte behind.
TEST(RtlChecksumExports, ComputeCrc32ContinuesAcrossPieces) {
  const std::string whole = "The quick brown fox jumps over the lazy dog";
  for (std::size_t split = 0; split <= whole.size(); split += 7) {
    SCOPED_TRACE(split);
    EXPECT_EQ(Crc32(Crc32(0, whole.substr(0, split)), whole.substr(split)), Crc32(0, whole));
  }
}

TEST(RtlChecksumExports, ComputeCrc32OfNothingReturnsTheInitialValue) {
  for (const std::uint32_t initial : {0u, 1u, 0x12345678u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(initial);
    // With no data the inversions before and after cancel out, so the initial value comes back as
    // it was.
    EXPECT_EQ(Crc32(initial, ""), initial);
    // data() of an empty string is not null. That matters because zlib answers a null buffer with
    // 0, whatever the initial value.
    EXPECT_EQ(ZlibCrc32(initial, ""), initial);
  }
}

// ---- image headers ----

// An image at 0x1000 whose DOS header names the PE headers at `offset`.
GuestBuffer ImageWithHeadersAt(std::int32_t offset, const std::vector<std::uint8_t>& signature) {
  // Zero fill, so no signature can be found except the one written here.
  GuestBuffer memory(0x4000, 0);
  memory.Write8(0x1000, 'M');
  memory.Write8(0x1001, 'Z');
  // A negative offset is stored as its two's complement: -0x800 becomes 0xFFFFF800, in memory 00
  // F8 FF FF.
  const auto raw = static_cast<std::uint32_t>(offset);
  for (int i = 0; i < 4; ++i) {  // little-endian, as in the PE format
    memory.Write8(0x1000 + 0x3C + i, static_cast<std::uint8_t>(raw >> (8 * i)));
  }
  // Computed in 64 bits, since the sum for INT32_MIN lies far below zero and must not wrap to an
  // address inside the buffer.
  const std::int64_t at = 0x1000 + std::int64_t{offset};
  // The signature is written only where its four bytes fit. An offset outside still stands in the
  // DOS header, which is what the refusal test needs.
  if (at >= 0 && at + 4 <= 0x4000) {
    for (std::size_t i = 0; i < signature.size(); ++i) {
      memory.Write8(static_cast<std::uint32_t>(at + i), signature[i]);
    }
  }
  return memory;
}

// The result is the base plus the signed offset: 0x1000 - 0x800 gives 0x800. All four signature
// bytes count, so a single wrong one gives 0.
TEST(RtlImageExports, ImageNtHeaderFindsThePeSignature) {
  const std::vector<std::uint8_t> pe = {'P', 'E', 0, 0};
  struct Case {
    const char* name;
    std::int32_t offset;
    std::vector<std::uint8_t> signature;
    std::uint32_t result;
  } cases[] = {
      {"headers after the DOS header", 0x80, pe, 0x1080},
      {"headers before the image base", -0x800, pe, 0x800},
      {"PF", 0x80, {'P', 'F', 0, 0}, 0},
      {"PE with a non-zero third byte", 0x80, {'P', 'E', 1, 0}, 0},
      {"PE with a non-zero fourth byte", 0x80, {'P', 'E', 0, 1}, 0},
      {"lower-case pe", 0x80, {'p', 'e', 0, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuestBuffer memory = ImageWithHeadersAt(c.offset, c.signature);
    const PPCContext ctx = CallExport("RtlImageNtHeader", memory, {0x1000});
    EXPECT_EQ(ctx.r3, c.result);
  }
}

TEST(RtlImageExports, ImageNtHeaderWithoutTheMzSignatureOrBaseGivesZero) {
  GuestBuffer memory = ImageWithHeadersAt(0x80, {'P', 'E', 0, 0});
  // Spoils only the 'Z'. The PE signature at 0x1080 is still intact, so the 0 has to come from the
  // check of the DOS header.
  memory.Write8(0x1001, 'X');
  EXPECT_EQ(CallExport("RtlImageNtHeader", memory, {0x1000}).r3, 0u);
  EXPECT_EQ(CallExport("RtlImageNtHeader", memory, {0}).r3, 0u);
}

TEST(RtlImageExports, ImageNtHeaderRefusesAnOffsetThatLeavesGuestMemory) {
  qel::test::LogCapture log;
  // With -0x1000 the headers would lie at address 0, where the helper does write a signature, and
  // the export still refuses. The next offset is one byte lower, and the last is the most negative
  // possible.
  for (const std::int32_t offset : {-0x1000, -0x1001, INT32_MIN}) {
    SCOPED_TRACE(offset);
    GuestBuffer memory = ImageWithHeadersAt(offset, {'P', 'E', 0, 0});
    EXPECT_EQ(CallExport("RtlImageNtHeader", memory, {0x1000}).r3, 0u);
  }
  // The capture is not cleared between offsets, so 3 means one warning for each refused image.
  EXPECT_EQ(log.Count(spdlog::level::warn, "leaves guest memory", "krnl"), 3);
}

// An XEX header at kXexHeader: the magic, `header_size` and the directory
// entries {key, value}.
constexpr std::uint32_t kXexHeader = 0x2000;

// The entry count lies at offset 20 and the directory starts at 24, with 8 bytes per entry.
// header_size is stored as given and not derived from the entries, so a caller can declare a
// header too small for its own directory.
GuestBuffer XexHeaderWith(std::uint32_t header_size,
                          const std::vector<std::pair<std::uint32_t, std::uint32_t>>& entries) {
  GuestBuffer memory(0x4000, 0xEE);
  memory.Write32(kXexHeader, 0x58455832);  // "XEX2"
  memory.Write32(kXexHeader + 4, 1);
  memory.Write32(kXexHeader + 8, header_size);
  memory.Write32(kXexHeader + 16, 0x100);
  memory.Write32(kXexHeader + 20, static_cast<std::uint32_t>(entries.size()));
  std::uint32_t at = kXexHeader + 24;
  for (const auto& [key, value] : entries) {
    memory.Write32(at, key);
    memory.Write32(at + 4, value);
    // An entry is a key word followed by its value word.
    at += 8;
  }
  return memory;
}

// The key's low byte selects the kind of answer: 0 returns the value, 1 the address of the value
// word, and 0xFF here the header address plus the value. When a key occurs twice the first entry
// wins, so 0x82001000 is returned and not 0x99999999.
TEST(RtlImageExports, ImageXexHeaderFieldReadsTheEntryByTheKeysLowByte) {
  GuestBuffer memory = XexHeaderWith(0x400, {
                                                {0x00010100, 0x82001000},  // entry point
                                                {0x00010201, 0x82000000},  // image base
                                                {0x000002FF, 0x180},       // resources
                                                {0x00010100, 0x99999999},  // a second entry point
                                                {0x00020200, 0},           // stack size 0
                                            });
  struct Case {
    const char* name;
    // The whole key has to match: 0x00010101 is absent although 0x00010100 is there. The second
    // entry's value word lies at 0x2000 + 24 + 8 + 4, which is 0x2024.
    std::uint32_t key;
    std::uint32_t result;
  } cases[] = {
      {"low byte 0: the value itself", 0x00010100, 0x82001000},
      {"low byte 1: the address of the value word", 0x00010201, kXexHeader + 24 + 8 + 4},
      {"other low byte: the header plus the value", 0x000002FF, kXexHeader + 0x180},
      {"a stored value of 0", 0x00020200, 0},
      {"an absent key", 0x00040006, 0},
      {"a key differing only in its low byte", 0x00010101, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CallExport("RtlImageXexHeaderField", memory, {kXexHeader, c.key}).r3, c.result);
  }
}

// Apart from the empty directory, the key asked for is present with the value 5, so a 0 shows that
// the header was rejected before the search. One entry ends at 24 + 8 = 32, past a declared size
// of 28.
TEST(RtlImageExports, ImageXexHeaderFieldWithoutAUsableDirectoryGivesZero) {
  qel::test::LogCapture log;
  struct Case {
    const char* name;
    GuestBuffer memory;
    std::uint32_t header;
  } cases[] = {
      {"no entries", XexHeaderWith(0x400, {}), kXexHeader},
      {"a null header", XexHeaderWith(0x400, {{0x00010100, 5}}), 0},
      // The directory would run past the header the header size declares.
      {"a directory past the header", XexHeaderWith(28, {{0x00010100, 5}}), kXexHeader},
      {"a header size below the main header", XexHeaderWith(0, {{0x00010100, 5}}), kXexHeader},
  };
  // Not const, because each row owns the guest memory that its call works on.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CallExport("RtlImageXexHeaderField", c.memory, {c.header, 0x00010100}).r3, 0u);
  }
}

}  // namespace
