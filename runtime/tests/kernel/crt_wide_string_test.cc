// The qelcrt_ wide string functions on big-endian guest strings, against the
// host C library's wide functions on the same units, and the bounds-checked
// copy.

#include <gtest/gtest.h>

#include <cstdint>
#include <cwchar>
#include <string>
#include <vector>

#include "crt_call.h"
#include "qel_test/guest_buffer.h"

namespace {

using qel::test::CallCrt;
using qel::test::GetWide;
using qel::test::GuestBuffer;
using qel::test::PutWide;

constexpr std::uint32_t kA = 0x1000;
constexpr std::uint32_t kB = 0x2000;
constexpr std::uint32_t kDst = 0x3000;

// Widens unit by unit without joining surrogates, so an index in the host string is also the unit
// index in guest memory.
std::wstring Host(const std::u16string& text) { return std::wstring(text.begin(), text.end()); }

int Sign(std::int64_t v) { return (v > 0) - (v < 0); }

// A wide comparison's r3: the 32-bit result with the upper half 0.
std::int32_t Comparison(std::uint64_t r3) {
  // Unlike the narrow comparisons, -1 must arrive here as 0x00000000FFFFFFFF.
  EXPECT_EQ(r3 >> 32, 0u) << "upper half set";
  return static_cast<std::int32_t>(r3);
}

// The first differing unit of a minus that of b, over at most n units.
std::int32_t Difference(const std::u16string& a, const std::u16string& b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    // Past its end a string reads as 0, like its terminator, so "ab" against "abc" gives 0 - 0x63
    // = -99.
    const std::int32_t ua = i < a.size() ? a[i] : 0;
    const std::int32_t ub = i < b.size() ? b[i] : 0;
    // Equal units that are both 0 mean both strings have ended, which also stops the scan when n
    // is effectively unlimited.
    if (ua != ub || ua == 0) {
      return ua - ub;
    }
  }
  return 0;
}

// The guest functions are held to the exact difference, while the host's answer confirms only the
// sign. Units compare as unsigned 16-bit values: 0x0201 against 0x0102 gives 255, and 0xFFFF is
// above 'a', not a negative number.
TEST(CrtWideString, ComparisonsGoByBigEndianUnitValues) {
  struct Case {
    std::u16string a;
    std::u16string b;
    std::int32_t n;
  } cases[] = {
      {u"abc", u"abc", 10},
      {u"abc", u"abd", 10},
      {u"\u00E9", u"a", 10},
      {u"a\u0100", u"a\u00FF", 10},  // 0x0100 vs 0x00FF: byte-wise order would differ
      {u"\u0201", u"\u0102", 10},
      {u"ab", u"abc", 10},
      {u"abc", u"ab", 10},
      {u"abc", u"abd", 2},
      {u"x", u"y", 0},
      {u"x", u"y", -3},
      {u"", u"", 4},
      {u"\uFFFF", u"a", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n));
    GuestBuffer memory;
    PutWide(memory, kA, c.a);
    PutWide(memory, kB, c.b);
    const std::int32_t whole = Difference(c.a, c.b, ~std::size_t{0});
    EXPECT_EQ(Comparison(CallCrt(qelcrt_wcscmp, memory.base(), {kA, kB})), whole);
    EXPECT_EQ(Sign(whole), Sign(std::wcscmp(Host(c.a).c_str(), Host(c.b).c_str())));
    EXPECT_EQ(Comparison(CallCrt(qelcrt_wcscoll, memory.base(), {kA, kB})), whole);
    // The count is signed: 0 and -3 both compare nothing and answer 0, although "x" and "y"
    // differ.
    const std::int32_t bounded = c.n <= 0 ? 0 : Difference(c.a, c.b, c.n);
    EXPECT_EQ(Comparison(CallCrt(qelcrt_wcsncmp, memory.base(),
                                 {kA, kB, static_cast<std::uint32_t>(c.n)})),
              bounded);
    // The host's count is a size_t, in which -3 would become a huge limit, so only positive counts
    // are compared with it.
    if (c.n > 0) {
      EXPECT_EQ(Sign(bounded), Sign(std::wcsncmp(Host(c.a).c_str(), Host(c.b).c_str(), c.n)));
    }
  }
  GuestBuffer memory;
  EXPECT_EQ(CallCrt(qelcrt_wcscoll, memory.base(), {0, kB}), 22u);
  EXPECT_EQ(CallCrt(qelcrt_wcscoll, memory.base(), {kA, 0}), 22u);
}

TEST(CrtWideString, LengthAndSearchesAgreeWithTheCLibrary) {
  struct Case {
    std::u16string s;
    std::u16string needle;
    std::uint32_t c;
  } cases[] = {
      {u"hello world", u"o w", u'o'},
      {u"hello", u"", u'l'},
      {u"hello", u"xyz", u'z'},
      {u"aAa", u"Aa", u'A'},
      {u"", u"", 0},
      {u"\u4100A\u0041", u"A", 0x41},
      {u"ab\u0141", u"\u0141", 0x10141},  // only the low 16 bits count
      {u"abc", u"c", 0},
  };
  for (const Case& c : cases) {
    GuestBuffer memory;
    PutWide(memory, kA, c.s);
    PutWide(memory, kB, c.needle);
    // Held in a named variable because the pointers found are measured from its buffer, which must
    // outlive the searches.
    const std::wstring s = Host(c.s);
    auto expected = [&](const wchar_t* found) -> std::uint64_t {
      // A unit takes two bytes, so the index is doubled: the last 'o' of "hello world" is at index
      // 7, or kA + 14.
      return found ? kA + 2 * static_cast<std::uint32_t>(found - s.c_str()) : 0;
    };
    const auto ch = static_cast<wchar_t>(c.c & 0xFFFF);
    // The length counts units, not bytes.
    EXPECT_EQ(CallCrt(qelcrt_wcslen, memory.base(), {kA}), c.s.size());
    EXPECT_EQ(CallCrt(qelcrt_wcschr, memory.base(), {kA, c.c}),
              expected(std::wcschr(s.c_str(), ch)));
    EXPECT_EQ(CallCrt(qelcrt_wcsrchr, memory.base(), {kA, c.c}),
              expected(std::wcsrchr(s.c_str(), ch)));
    EXPECT_EQ(CallCrt(qelcrt_wcsstr, memory.base(), {kA, kB}),
              expected(std::wcsstr(s.c_str(), Host(c.needle).c_str())));
  }
}

// The second unit stored as the bytes 00 41 is 'A' (a little-endian reading
// would find 0x4100).
TEST(CrtWideString, WcschrReadsUnitsBigEndian) {
  GuestBuffer memory;
  const std::uint8_t bytes[] = {0x41, 0x00, 0x00, 0x41, 0x00, 0x00};
  for (std::uint32_t i = 0; i < sizeof(bytes); ++i) {
    // Written byte by byte, so the layout does not depend on PutWide. The zero bytes at offsets 1
    // and 2 belong to different units, so they do not end the string, and its length is 2.
    memory.Write8(kA + i, bytes[i]);
  }
  EXPECT_EQ(CallCrt(qelcrt_wcschr, memory.base(), {kA, 0x0041}), kA + 2);
  EXPECT_EQ(CallCrt(qelcrt_wcschr, memory.base(), {kA, 0x4100}), kA);
  EXPECT_EQ(CallCrt(qelcrt_wcslen, memory.base(), {kA}), 2u);
}

TEST(CrtWideString, CopiesMoveUnitsAsStored) {
  struct Case {
    std::u16string src;
    std::uint32_t n;  // wcsncpy
  } cases[] = {
      {u"abc", 6}, {u"abc", 3}, {u"abcdef", 2}, {u"", 3}, {u"\u1234\u00FF", 8}, {u"xy", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    for (bool bounded : {false, true}) {
      GuestBuffer memory;
      PutWide(memory, kA, c.src);
      PutWide(memory, kDst, u"ZZZZZZZZZZ");
      // The host buffer has the same ten Z units as the guest destination, and no case writes more
      // than eight, so both copies stay inside it.
      std::wstring host = Host(u"ZZZZZZZZZZ");
      std::uint64_t r3;
      if (bounded) {
        std::wcsncpy(host.data(), Host(c.src).c_str(), c.n);
        r3 = CallCrt(qelcrt_wcsncpy, memory.base(), {kDst, kA, c.n});
      } else {
        std::wcscpy(host.data(), Host(c.src).c_str());
        r3 = CallCrt(qelcrt_wcscpy, memory.base(), {kDst, kA});
      }
      EXPECT_EQ(r3, kDst);
      // Eleven units are the ten of the destination plus its terminator, which is appended to the
      // host string to match. With "abc" and n = 6 both sides hold abc, three zeros and four Z;
      // with n = 0 all ten Z remain.
      EXPECT_EQ(Host(GetWide(memory, kDst, 11)), host + L'\0') << bounded;
    }
  }
}

// The size is in units and includes the terminator. If the smaller of count and source length fits
// below it, the answer is 0; otherwise it is 34 and the part that fits stays, terminated: "abcde"
// into size 3 leaves "ab". This differs from strcpy_s, which leaves an empty string. An answer of
// 22 writes nothing.
TEST(CrtWideString, WcsncpySAnswers0And22And34) {
  const std::u16string kUnchanged = u"ZZZZZZ";
  struct Case {
    const char* name;
    std::uint32_t dst;
    std::uint32_t size;
    std::uint32_t src;
    std::uint32_t count;
    std::u16string source;
    std::uint32_t result;
    // Built with an explicit length of 6 so that the units after the terminator are compared as
    // well. The Z units there show that the rest is not zero-filled, as wcsncpy would do.
    std::u16string dst_after;  // the first six units
  } cases[] = {
      {"count 3 of a longer source", kDst, 10, kA, 3, u"abcdef", 0, std::u16string(u"abc\0ZZ", 6)},
      {"the source ends first", kDst, 10, kA, 8, u"ab", 0, std::u16string(u"ab\0ZZZ", 6)},
      {"the destination fills", kDst, 3, kA, 10, u"abcde", 34, std::u16string(u"ab\0ZZZ", 6)},
      {"count equals size - 1", kDst, 4, kA, 3, u"abcde", 0, std::u16string(u"abc\0ZZ", 6)},
      {"exactly fits", kDst, 4, kA, 10, u"abc", 0, std::u16string(u"abc\0ZZ", 6)},
      {"count 0", kDst, 4, kA, 0, u"abc", 0, std::u16string(u"\0ZZZZZ", 6)},
      {"size 1, empty source", kDst, 1, kA, 5, u"", 0, std::u16string(u"\0ZZZZZ", 6)},
      {"size 1, non-empty source", kDst, 1, kA, 5, u"a", 34, std::u16string(u"\0ZZZZZ", 6)},
      {"size 0", kDst, 0, kA, 5, u"a", 22, kUnchanged},
      {"null source", kDst, 4, 0, 5, u"a", 22, kUnchanged},
      {"null destination", 0, 4, kA, 5, u"a", 22, kUnchanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuestBuffer memory;
    PutWide(memory, kA, c.source);
    PutWide(memory, kDst, u"ZZZZZZZZZZ");
    EXPECT_EQ(CallCrt(qelcrt_wcsncpy_s, memory.base(), {c.dst, c.size, c.src, c.count}), c.result);
    EXPECT_EQ(GetWide(memory, kDst, 6), c.dst_after);
  }
}

}  // namespace
