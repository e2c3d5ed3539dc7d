/*
 * Checks trimming over a set of bytes, C-string comparison, duplication and bounded copying, and
 * the two text forms of a 128-bit vector. The helpers work on bytes and not on characters, so
 * several cases use values above 0x7F, where signed and unsigned bytes would give different
 * answers.
 */
#include "qel/core/string.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>

#include "qel/core/vec128.h"

namespace {

namespace qs = qel::string;

// The set is a collection of bytes in no order: "cab" removes all of "abc". An empty set removes
// nothing, and bytes inside the text stay, as in "a b".
TEST(StringTrim, TrimsBytesOfTheSet) {
  struct Case {
    std::string_view text, set, left, right, both;
  } cases[] = {
      {"  a b  ", " ", "a b  ", "  a b", "a b"},
      {"abc\r\n", qs::kWhitespace, "abc\r\n", "abc", "abc"},
      {"\t\r\n x \n", qs::kWhitespace, "x \n", "\t\r\n x", "x"},
      {"abc", "", "abc", "abc", "abc"},
      {"xxaxx", "x", "axx", "xxa", "a"},
      {"abc", "cab", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(qs::trim_left(c.text, c.set), c.left);
    EXPECT_EQ(qs::trim_right(c.text, c.set), c.right);
    EXPECT_EQ(qs::trim(c.text, c.set), c.both);
    EXPECT_EQ(qs::trim_string(c.text, c.set), std::string(c.both));
  }
}

// The views have a null data pointer here, so a caller must go by the size and not hand data() on
// as a C string. trim_string still gives an ordinary empty string.
TEST(StringTrim, NothingLeftGivesANullView) {
  for (std::string_view text : {std::string_view(""), std::string_view("    ")}) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    EXPECT_EQ(qs::trim(text, " ").data(), nullptr);
    EXPECT_EQ(qs::trim_left(text, " ").data(), nullptr);
    EXPECT_EQ(qs::trim_right(text, " ").data(), nullptr);
    EXPECT_EQ(qs::trim_string(text, " "), "");
  }
  // High bytes count on their own, unsigned.
  EXPECT_EQ(qs::trim("\xFF\x61\xFF", "\xFF"), "a");
}

// Folding covers A to Z only: 0x84 and 0xA4, the second bytes of two UTF-8 letters that differ in
// case, stay different.
TEST(CStringHelpers, CompareCaseFoldsAsciiOnly) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"abc", "ABC", 0}, {"abc", "abd", -1},           {"ABD", "abc", 1}, {"ab", "abc", -1},
      {"", "", 0},       {"\xC3\x84", "\xC3\xA4", -1}, {"[", "{", -1},  // '[' (0x5B) is not a
                                                                        // letter: compared as is
      {"\xFF", "a", 1},                                                 // bytes compare unsigned
  };
  // Only the sign of a result is compared, since its size is no part of the rule.
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(sign(qs::compare_case(c.a, c.b)), c.sign);
    // Swapping the arguments must flip the sign.
    EXPECT_EQ(sign(qs::compare_case(c.b, c.a)), -c.sign);
  }
  EXPECT_EQ(qs::compare_case_n("abcX", "ABCy", 3), 0);
  EXPECT_LT(qs::compare_case_n("abcX", "ABCy", 4), 0);
  EXPECT_EQ(qs::compare_case_n("ab", "AB", 10), 0);  // stops at the terminator
  EXPECT_EQ(qs::compare_case_n("x", "y", 0), 0);
}

// The copy belongs to the caller and is released with free, not delete.
TEST(CStringHelpers, DuplicateCopiesWithTheCAllocator) {
  char* copy = qs::duplicate("game:\\default.xex");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "game:\\default.xex");
  std::free(copy);
}

// dest_size counts the terminator, so 4 leaves room for "hel". A src_length of 0 means the whole
// source, and a larger one is still bounded by the source's own terminator and by the destination.
TEST(CStringHelpers, BoundedCopyAlwaysTerminates) {
  struct Case {
    const char* name;
    std::size_t dest_size;
    const char* src;
    std::size_t src_length;
    const char* expected;
  } cases[] = {
      {"whole source", 16, "hello", 0, "hello"},
      {"truncated to fit", 4, "hello", 0, "hel"},
      {"at most src_length", 16, "hello", 2, "he"},
      {"src_length past the NUL", 16, "hi", 10, "hi"},
      {"src_length larger than dest", 4, "hello", 10, "hel"},
      {"one byte dest", 1, "hello", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char dest[20];
    // The filler makes a write beyond dest_size visible in the loop below.
    std::memset(dest, '#', sizeof(dest));
    qs::qel_strcpy(dest, c.dest_size, c.src, c.src_length);
    EXPECT_STREQ(dest, c.expected);
    for (std::size_t i = c.dest_size; i < sizeof(dest); ++i) {
      ASSERT_EQ(dest[i], '#') << "wrote past the destination at " << i;
    }
  }
  // With a size of 0 there is no room even for a terminator, so nothing may be written.
  char untouched[4] = {'x', 'y', 'z', 'w'};
  qs::qel_strcpy(untouched, 0, "hello");
  EXPECT_EQ(std::string(untouched, 4), "xyzw");
}

// to_string gives decimal floats, while the stream operator gives the same lanes as eight hex
// digits each. Negative zero keeps its sign in both, as -0 and as 80000000.
TEST(Vec128Text, FloatAndHexForms) {
  qel::vec128_s v{};
  v.f32[0] = 1.0f;
  v.f32[1] = 2.5f;
  v.f32[2] = -0.0f;
  v.f32[3] = 0.1f;
  EXPECT_EQ(qel::to_string(v), "(1, 2.5, -0, 0.1)");
  std::ostringstream out;
  out << v;
  EXPECT_EQ(out.str(), "[3F800000 40200000 80000000 3DCCCCCD]");

  qel::vec128_s ints{};
  ints.u32[0] = 0x1;
  ints.u32[3] = 0xDEADBEEF;
  // The float and integer members share storage, so infinity written here is printed as its bits,
  // 7F800000.
  ints.f32[1] = std::numeric_limits<float>::infinity();
  std::ostringstream hex;
  hex << ints;
  EXPECT_EQ(hex.str(), "[00000001 7F800000 00000000 DEADBEEF]");
}

}  // namespace
