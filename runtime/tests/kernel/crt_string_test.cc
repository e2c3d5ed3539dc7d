// The qelcrt_ narrow string functions against the host C library on the same
// strings, the console-specific forms and the per-thread tokenizer.

#include <gtest/gtest.h>
#include <strings.h>  // strcasecmp: the reference for the folded comparisons

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "crt_call.h"
#include "qel_test/guest_buffer.h"

namespace {

using qel::test::CallCrt;
using qel::test::GuestBuffer;
using qel::test::PutNarrow;

// The strings lie 0x1000 bytes apart, so the short texts used here cannot run into each other.
constexpr std::uint32_t kA = 0x1000;
constexpr std::uint32_t kB = 0x2000;
constexpr std::uint32_t kDst = 0x3000;

// The C library promises only the sign of a comparison, so both sides are reduced to -1, 0 or 1
// before they are compared.
int Sign(std::int64_t v) { return (v > 0) - (v < 0); }

// A narrow comparison's r3: the 32-bit result sign-extended.
std::int64_t Comparison(std::uint64_t r3) {
  // A result of -1 must fill all 64 bits with ones; 0x00000000FFFFFFFF would fail here.
  EXPECT_EQ(static_cast<std::int64_t>(r3), std::int64_t{static_cast<std::int32_t>(r3)})
      << "not sign-extended";
  return static_cast<std::int64_t>(r3);
}

// The limit n is used by strncmp alone; the folded comparisons read whole strings. So "x" against
// "y" with n = 0 is equal for strncmp but still negative for the other two.
TEST(CrtString, ComparisonsAgreeWithTheCLibrary) {
  struct Case {
    const char* a;
    const char* b;
    std::uint32_t n;
  } cases[] = {
      {"abc", "abc", 10}, {"abc", "abd", 10}, {"abd", "abc", 10},    {"abc", "abd", 2},
      {"ab", "abc", 10},  {"abc", "ab", 3},   {"", "", 5},           {"a", "", 5},
      {"x", "y", 0},      {"\xE9", "a", 4},   {"Hello", "hello", 9}, {"HELLO", "help", 9},
      {"a[", "A{", 9},    {"_x", "Ax", 9},    {"\xC4", "\xE4", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    GuestBuffer memory;
    PutNarrow(memory, kA, c.a);
    PutNarrow(memory, kB, c.b);
    EXPECT_EQ(Sign(Comparison(CallCrt(qelcrt_strncmp, memory.base(), {kA, kB, c.n}))),
              Sign(std::strncmp(c.a, c.b, c.n)));
    for (PPCFunc* folded : {qelcrt__stricmp, qelcrt_lstrcmpiA}) {
      // The host folds to lower case, which matters for characters between the two alphabets: "_x"
      // sorts before "Ax" because 0x5F is below 'a' (0x61), though it is above 'A' (0x41). The
      // brackets in "a[" and "A{" are not letters and stay different.
      EXPECT_EQ(Sign(Comparison(CallCrt(folded, memory.base(), {kA, kB}))),
                Sign(strcasecmp(c.a, c.b)));
    }
  }
  // The console's _stricmp answers the difference of the folded bytes.
  GuestBuffer memory;
  PutNarrow(memory, kA, "ABC");
  PutNarrow(memory, kB, "abd");
  EXPECT_EQ(Comparison(CallCrt(qelcrt__stricmp, memory.base(), {kA, kB})), 'c' - 'd');
  // The same answer as a raw register: -1 with every bit set.
  EXPECT_EQ(CallCrt(qelcrt__stricmp, memory.base(), {kA, kB}), ~std::uint64_t{0});
}

TEST(CrtString, SearchesReturnGuestAddressesAsTheCLibraryFinds) {
  struct Case {
    const char* s;
    const char* needle;  // strstr
    std::uint32_t c;     // strchr, strrchr (low byte)
  } cases[] = {
      {"hello world", "o w", 'o'},
      {"hello world", "", 'l'},
      {"hello", "xyz", 'z'},
      {"aaa", "aa", 0},
      {"", "", 0},
      {"abcabc", "cab", 0x163},
      {"path\\to\\file", "\\f", '\\'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s);
    GuestBuffer memory;
    PutNarrow(memory, kA, c.s);
    PutNarrow(memory, kB, c.needle);
    // Turns a host pointer into the guest address of the same character, and a null result into 0.
    // In "hello world" the first 'o' gives kA + 4 and the last kA + 7.
    auto expected = [&](const char* found) -> std::uint64_t {
      return found ? kA + static_cast<std::uint32_t>(found - c.s) : 0;
    };
    // The host gets the low byte only, so 0x163 searches for 'c'. A search for 0 finds the
    // terminator: in "aaa" that is kA + 3.
    const char ch = static_cast<char>(c.c & 0xFF);
    EXPECT_EQ(CallCrt(qelcrt_strchr, memory.base(), {kA, c.c}), expected(std::strchr(c.s, ch)));
    EXPECT_EQ(CallCrt(qelcrt_strrchr, memory.base(), {kA, c.c}), expected(std::strrchr(c.s, ch)));
    EXPECT_EQ(CallCrt(qelcrt_strstr, memory.base(), {kA, kB}),
              expected(std::strstr(c.s, c.needle)));
  }
}

TEST(CrtString, CopiesAgreeWithTheCLibrary) {
  struct Case {
    const char* src;
    const char* dst_before;
    std::uint32_t n;
  } cases[] = {
      {"abc", "XXXXXXXXXX", 8}, {"abcdef", "XXXXXXXXXX", 3}, {"abc", "XXXXXXXXXX", 3},
      {"", "XXXXXXXXXX", 4},    {"abc", "XXXXXXXXXX", 0},    {"toolong", "ab", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.src) + " n=" + std::to_string(c.n));
    // 0 is strncpy, 1 lstrcpyA and 2 lstrcatA; n reaches only the first. Each starts from fresh
    // memory because the previous one changed the destination.
    for (int which = 0; which < 3; ++which) {
      GuestBuffer memory;
      PutNarrow(memory, kA, c.src);
      PutNarrow(memory, kDst, c.dst_before);
      std::vector<std::uint8_t> expected = memory.Snapshot();
      // The host function works inside the snapshot itself, at the same offsets as the guest
      // strings, so the vector must keep its size while these pointers are in use.
      char* host_dst = reinterpret_cast<char*>(expected.data() + kDst);
      const char* host_src = reinterpret_cast<const char*>(expected.data() + kA);
      std::uint64_t r3 = 0;
      if (which == 0) {
        // Both of strncpy's special cases are covered: "abc" with n = 8 adds five zero bytes, and
        // "abcdef" with n = 3 writes no terminator, leaving the X that follows.
        std::strncpy(host_dst, host_src, c.n);
        r3 = CallCrt(qelcrt_strncpy, memory.base(), {kDst, kA, c.n});
      } else if (which == 1) {
        std::strcpy(host_dst, host_src);
        r3 = CallCrt(qelcrt_lstrcpyA, memory.base(), {kDst, kA});
      } else {
        std::strcat(host_dst, host_src);
        r3 = CallCrt(qelcrt_lstrcatA, memory.base(), {kDst, kA});
      }
      EXPECT_EQ(r3, kDst) << which;
      EXPECT_EQ(memory.Snapshot(), expected) << which;
    }
  }
}

// The length is in bytes, whatever their value, so "\xFF\xFE" counts 2. Address 0 answers 0.
TEST(CrtString, LstrlenACountsBytesAndTakesNull) {
  for (const char* s : {"", "a", "hello world", "\xFF\xFE"}) {
    SCOPED_TRACE(s);
    GuestBuffer memory;
    PutNarrow(memory, kA, s);
    EXPECT_EQ(CallCrt(qelcrt_lstrlenA, memory.base(), {kA}), std::strlen(s));
  }
  GuestBuffer memory;
  EXPECT_EQ(CallCrt(qelcrt_lstrlenA, memory.base(), {0}), 0u);
}

// n includes the terminator, so n = 3 keeps two characters of "hello" and a zero. With n of 0 or
// less nothing is written, yet the destination is still the answer.
TEST(CrtString, LstrcpynAAlwaysTerminatesWithinN) {
  struct Case {
    const char* src;
    std::int32_t n;
    // Expectations with embedded zeros are built with an explicit length; from a plain literal the
    // string would end at the first zero.
    std::string written;  // the first bytes of the destination afterwards
  } cases[] = {
      {"hello", 1, std::string("\0XXXXX", 6)},
      {"hello", 3, std::string("he\0XXX", 6)},
      {"hello", 6, std::string("hello\0", 6)},
      {"hi", 5, std::string("hi\0\0\0X", 6)},  // padded to n - 1
      {"hello", 0, "XXXXXX"},
      {"hello", -4, "XXXXXX"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    GuestBuffer memory;
    PutNarrow(memory, kA, c.src);
    PutNarrow(memory, kDst, "XXXXXXXX");
    // A negative n travels as its 32-bit pattern, -4 as 0xFFFFFFFC, and the function must read it
    // as signed.
    EXPECT_EQ(CallCrt(qelcrt_lstrcpynA, memory.base(), {kDst, kA, static_cast<std::uint32_t>(c.n)}),
              kDst);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(memory.at(kDst, 6)), 6), c.written);
  }
}

// The size includes the terminator, so "hello" needs 6. With 5 the answer is 34 and only the first
// byte is cleared, leaving an empty string; with 22 the destination is not touched at all.
TEST(CrtString, StrcpySAnswers0And22And34) {
  struct Case {
    const char* name;
    std::uint32_t dst;
    std::uint32_t size;
    std::uint32_t src;
    std::uint32_t result;
    std::string dst_after;  // 6 bytes
  } cases[] = {
      {"fits", kDst, 6, kA, 0, std::string("hello\0", 6)},
      {"one byte too small", kDst, 5, kA, 34, std::string("\0XXXXX", 6)},
      {"size 0", kDst, 0, kA, 22, "XXXXXX"},
      {"null source", kDst, 6, 0, 22, "XXXXXX"},
      {"null destination", 0, 6, kA, 22, "XXXXXX"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuestBuffer memory;
    PutNarrow(memory, kA, "hello");
    PutNarrow(memory, kDst, "XXXXXXXX");
    EXPECT_EQ(CallCrt(qelcrt_strcpy_s, memory.base(), {c.dst, c.size, c.src}), c.result);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(memory.at(kDst, 6)), 6), c.dst_after);
  }
}

// The tokens and the string's state after each step, as the host's strtok
// leaves them.
TEST(CrtString, StrtokSplitsAsTheCLibraryDoes) {
  struct Case {
    const char* text;
    const char* delimiters;
  } cases[] = {
      {"  a bb,ccc ,, d  ", " ,"}, {"single", " "}, {"", " "}, {",,,", ","}, {"a,b", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    GuestBuffer memory;
    PutNarrow(memory, kA, c.text);
    PutNarrow(memory, kB, c.delimiters);
    // strtok writes zeros into its text, so the host needs a writable copy, terminator included.
    std::vector<char> host(c.text, c.text + std::strlen(c.text) + 1);
    const char* token = std::strtok(host.data(), c.delimiters);
    std::uint64_t r3 = CallCrt(qelcrt_strtok, memory.base(), {kA, kB});
    // Host and guest scans advance in lockstep, and each result is checked before the next pair of
    // calls. Eight steps outlast the longest case, four tokens, so the test also covers repeated
    // calls after the end, which must keep answering 0.
    for (int step = 0; step < 8; ++step) {
      SCOPED_TRACE(step);
      EXPECT_EQ(r3, token ? kA + static_cast<std::uint32_t>(token - host.data()) : 0u);
      // The text must match too: each delimiter that ended a token is now a zero byte on both
      // sides.
      EXPECT_EQ(std::memcmp(memory.at(kA, host.size()), host.data(), host.size()), 0);
      token = std::strtok(nullptr, c.delimiters);
      r3 = CallCrt(qelcrt_strtok, memory.base(), {0, kB});
    }
  }
}

// Each guest thread continues its own scan.
TEST(CrtString, StrtokContinuesTheCallingThreadsScan) {
  GuestBuffer memory;
  PutNarrow(memory, kA, "a b c");
  PutNarrow(memory, kB, "x y z");
  PutNarrow(memory, kDst, " ");
  EXPECT_EQ(CallCrt(qelcrt_strtok, memory.base(), {kA, kDst}), kA);
  std::vector<std::uint64_t> other;
  std::thread thread([&] {
    other.push_back(CallCrt(qelcrt_strtok, memory.base(), {0, kDst}));  // no scan here yet
    other.push_back(CallCrt(qelcrt_strtok, memory.base(), {kB, kDst}));
    other.push_back(CallCrt(qelcrt_strtok, memory.base(), {0, kDst}));
  });
  // The join must come before reading the vector, which the other thread fills without a lock.
  thread.join();
  EXPECT_EQ(other, (std::vector<std::uint64_t>{0, kB, kB + 2}));
  EXPECT_EQ(CallCrt(qelcrt_strtok, memory.base(), {0, kDst}), kA + 2);
  EXPECT_EQ(CallCrt(qelcrt_strtok, memory.base(), {0, kDst}), kA + 4);
  EXPECT_EQ(CallCrt(qelcrt_strtok, memory.base(), {0, kDst}), 0u);
}

}  // namespace
