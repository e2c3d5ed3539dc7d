/*
 * Checks a growing text buffer through its capacity, its length and the terminator behind the
 * text. The append forms share one buffer and one length, so their results can be mixed and
 * compared as a single string. Capacities are compared exactly, which fixes the growth rule as
 * well as the contents.
 */
#include "qel/core/string_buffer.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>

namespace {

using qel::string::StringBuffer;

// AppendVarargs takes a va_list, so this wrapper turns a plain argument list into one and ends it
// after the call.
void AppendPrintf(StringBuffer& buffer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  buffer.AppendVarargs(format, args);
  va_end(args);
}

// Smaller requests are raised to 16384, while 20000 is kept as it is and not rounded up.
TEST(StringBuffer, InitialCapacityIsAtLeast16KiB) {
  struct Case {
    std::size_t request, capacity;
  } cases[] = {{0, 16384}, {100, 16384}, {16384, 16384}, {20000, 20000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    StringBuffer buffer(c.request);
    EXPECT_EQ(buffer.capacity(), c.capacity);
    EXPECT_EQ(buffer.length(), 0u);
    EXPECT_STREQ(buffer.buffer(), "");
  }
}

// The terminator counts: 16383 characters fill 16384 bytes, and one more character doubles them.
// 50000 needs 50001 bytes, more than the doubled 32768, and rounds up to 4 * 16384 = 65536.
// Starting at 20000, a need of 20001 would round to 32768, but doubling gives 40000.
TEST(StringBuffer, GrowsToMultiplesOf16KiBAtLeastDoubling) {
  struct Case {
    const char* name;
    std::size_t initial, append, capacity;
  } cases[] = {
      {"exact fit stays", 16384, 16383, 16384},
      {"one over doubles", 16384, 16384, 32768},
      {"large need rounds up", 16384, 50000, 65536},
      {"doubling wins over rounding", 20000, 20000, 40000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringBuffer buffer(c.initial);
    buffer.Append('x', c.append);
    EXPECT_EQ(buffer.capacity(), c.capacity);
    EXPECT_EQ(buffer.length(), c.append);
    EXPECT_EQ(buffer.buffer()[c.append], '\0');
    EXPECT_EQ(buffer.to_string_view(), std::string(c.append, 'x'));
  }
}

TEST(StringBuffer, AppendFormsKeepATerminatedText) {
  StringBuffer buffer;
  buffer.Append('a');
  buffer.Append('-', 3);
  buffer.Append("cstr");
  buffer.Append(std::string_view("view_and_more", 4));
  // The zero in the middle shows that the length is tracked and not found by searching for a
  // terminator.
  const std::uint8_t raw[] = {'<', 0, '>'};
  buffer.AppendBytes(raw, sizeof(raw));
  buffer.AppendFormat("{}:{:04X}", "fmt", 0xBEEF);
  AppendPrintf(buffer, "|%d|%s", 42, "pf");

  std::string expected = std::string("a---cstrview<") + '\0' + ">fmt:BEEF|42|pf";
  EXPECT_EQ(buffer.to_string(), expected);
  EXPECT_EQ(buffer.length(), expected.size());
  EXPECT_EQ(buffer.to_bytes(), std::vector<std::uint8_t>(expected.begin(), expected.end()));
  EXPECT_EQ(buffer.buffer()[buffer.length()], '\0');

  // Reset drops the text but keeps the storage.
  buffer.Reset();
  EXPECT_EQ(buffer.length(), 0u);
  EXPECT_STREQ(buffer.buffer(), "");
  EXPECT_EQ(buffer.capacity(), 16384u);
}

TEST(StringBuffer, VarargsThatProduceNothingAppendNothing) {
  StringBuffer buffer;
  buffer.Append("keep");
  AppendPrintf(buffer, "%s", "");
  AppendPrintf(buffer, "");
  EXPECT_EQ(buffer.to_string(), "keep");
}

TEST(StringBuffer, VarargsGrowTheBuffer) {
  StringBuffer buffer;
  std::string big(30000, 'q');
  // 30002 characters and the terminator do not fit in 16384 bytes, so formatting has to grow the
  // buffer without losing output.
  AppendPrintf(buffer, "[%s]", big.c_str());
  EXPECT_EQ(buffer.length(), big.size() + 2);
  EXPECT_EQ(buffer.to_string(), "[" + big + "]");
  EXPECT_EQ(buffer.capacity(), 32768u);
}

}  // namespace
