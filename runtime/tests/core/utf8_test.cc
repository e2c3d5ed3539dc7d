/*
 * Checks the UTF-8 helpers in qel::string and the string_key_case map key, mostly by running
 * tables of literal inputs against expected results. The table loops trace each row and use
 * non-fatal expectations, so one failing row does not hide the others. Where a helper has an exact
 * and a case-folding form, one row feeds both, and the pair U+00C4 and U+00E4 keeps coming back to
 * show that folding stops at A-Z. Offsets and lengths are in bytes, while counting, iteration and
 * hashing go by code point. Hash results are compared with a separate implementation kept beside
 * the tests.
 */
#include "qel/core/utf8.h"

#include <gtest/gtest.h>
#include <utf8.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qel/core/string_key.h"

namespace {

using namespace std::string_view_literals;
namespace qs = qel::string;

constexpr std::size_t npos = std::string_view::npos;

// Byte-wise FNV-1a over a sequence of 32-bit units fed low byte first: an
// independent statement of the hash for the checks below.
std::uint64_t ReferenceFnv(std::u32string_view units) {
  // This start value is also the hash of an empty sequence, since the loop then never runs; the
  // hash test expects the same number for "".
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (char32_t c : units) {
    for (int i = 0; i < 4; ++i) {
      // U+00E4 feeds the bytes E4 00 00 00. A zero byte leaves h as it is here but still costs a
      // multiplication below, so the padding bytes change the result. The product wraps modulo
      // 2^64, which unsigned arithmetic defines.
      h ^= (static_cast<std::uint32_t>(c) >> (8 * i)) & 0xFF;
      h *= 0x100000001b3ull;
    }
  }
  return h;
}

TEST(Utf8Conversion, RoundTripsBetweenUtf8AndUtf16) {
  // The NUL row needs the sv suffix on both literals: a view built from a plain char pointer would
  // end at the first NUL and the row would test just "nul".
  struct Case {
    std::string_view utf8;
    std::u16string_view utf16;
  } cases[] = {
      {"", u""},
      {"abc", u"abc"},
      {"\xC3\xA4", u"\u00E4"},              // 2-byte sequence
      {"\xE2\x82\xAC", u"\u20AC"},          // 3-byte sequence
      {"\xF0\x9F\x98\x80", u"\U0001F600"},  // 4 bytes, surrogate pair
      {"a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80z", u"a\u00E4\u20AC\U0001F600z"},
      {"nul\0inside"sv, u"nul\0inside"sv},  // NUL is an ordinary code point
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.utf8));
    EXPECT_EQ(qs::to_utf16(c.utf8), c.utf16);
    EXPECT_EQ(qs::to_utf8(c.utf16), c.utf8);
    // The round trip goes through the real intermediate string, so it also fails if two wrong
    // conversions happen to agree with each other but not with the input.
    EXPECT_EQ(qs::to_utf8(qs::to_utf16(c.utf8)), c.utf8);
  }
}

TEST(Utf8Conversion, MalformedUtf8IsRejected) {
  std::string_view cases[] = {
      "\x80",              // lone continuation byte
      "a\xC3",             // truncated 2-byte sequence
      "\xE2\x82",          // truncated 3-byte sequence
      "\xC0\xAF",          // overlong encoding of '/'
      "\xED\xA0\x80",      // encoded surrogate U+D800
      "\xF4\x90\x80\x80",  // beyond U+10FFFF
      "\xFF",              // invalid lead byte
      "ok\xC3(",           // bad continuation
  };
  for (std::string_view text : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    // The checks name the common base class of the utf8 library's exceptions, because the rows
    // fail in different ways: a truncated sequence and an invalid one are reported by different
    // derived types.
    EXPECT_THROW(qs::to_utf16(text), utf8::exception);
    EXPECT_THROW(qs::utf8_count(text), utf8::exception);
    EXPECT_THROW(qs::utf8_lower_ascii(text), utf8::exception);
    EXPECT_FALSE(qs::utf8_is_valid(text));
  }
  // A well-formed 4-byte sequence as the counterpart: without it, a validity check that rejected
  // everything would pass this test.
  EXPECT_TRUE(qs::utf8_is_valid("\xF0\x9F\x98\x80"));
}

TEST(Utf8Conversion, LossyConversionReplacesMalformedSequences) {
  // The first input is written as two adjacent literals because 'b' is a hex digit: in one literal
  // the escape would run on and read as \x80b. Each bad sequence here becomes a single U+FFFD and
  // the text around it survives.
  struct Case {
    std::string_view utf8;
    std::u16string_view utf16;
  } cases[] = {
      {"a\x80" "b", u"a\uFFFDb"},
      {"a\xC3", u"a\uFFFD"},
      {"\xFF", u"\uFFFD"},
      {"Caf\xC3\xA9", u"Caf\u00E9"},
      {"", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.utf8)));
    EXPECT_EQ(qs::to_utf16_lossy(c.utf8), c.utf16);
  }
}

TEST(Utf8Conversion, UnpairedSurrogateIsRejected) {
  std::u16string cases[] = {
      std::u16string(1, u'\xD800'),     // lead at the end
      std::u16string{u'\xD800', u'a'},  // lead followed by a non-trail
      std::u16string{u'a', u'\xDC00'},  // lone trail
  };
  for (const std::u16string& text : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_THROW(qs::to_utf8(text), utf8::invalid_utf16);
  }
}

TEST(Utf8Conversion, SingleCodePointEncoding) {
  // The rows sit on both sides of each change in length: 0x7F is the last 1-byte value, 0x7FF the
  // last 2-byte one, 0xFFFF the last 3-byte one. For 0x80 the bits split into 00010 and 000000,
  // which gives C2 80.
  struct Case {
    char32_t code_point;
    std::string_view encoded;
  } cases[] = {
      {U'\0', "\0"sv},
      {U'A', "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c.code_point));
    EXPECT_EQ(qs::to_string(c.code_point), c.encoded);
  }
  // Both ends of the surrogate range and the first value above U+10FFFF. None of them has a UTF-8
  // form, so encoding must throw instead of writing bytes.
  for (char32_t bad : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    SCOPED_TRACE(static_cast<std::uint32_t>(bad));
    EXPECT_THROW(qs::to_string(bad), utf8::invalid_code_point);
  }
}

TEST(Utf8CaseFolding, OnlyAsciiLettersFold) {
  EXPECT_EQ(qs::lower_ascii(U'A'), U'a');
  EXPECT_EQ(qs::lower_ascii(U'Z'), U'z');
  EXPECT_EQ(qs::lower_ascii(U'@'), U'@');  // just below 'A'
  EXPECT_EQ(qs::lower_ascii(U'['), U'[');  // just above 'Z'
  EXPECT_EQ(qs::lower_ascii(U'\u00C4'), U'\u00C4');
  EXPECT_EQ(qs::upper_ascii(U'a'), U'A');
  EXPECT_EQ(qs::upper_ascii(U'\u00E4'), U'\u00E4');
  EXPECT_TRUE(qs::equal_ascii_case(U'q', U'Q'));
  // U+00C4 and U+00E4 differ by 0x20, exactly as 'A' and 'a' do. A comparison that merely masked
  // that bit would call them equal, and '[' and '{' below as well.
  EXPECT_FALSE(qs::equal_ascii_case(U'\u00C4', U'\u00E4'));
  EXPECT_FALSE(qs::equal_ascii_case(U'[', U'{'));  // 0x5B vs 0x7B: not letters

  EXPECT_EQ(qs::utf8_lower_ascii("AbC-\xC3\x84-Z"), "abc-\xC3\x84-z");
  EXPECT_EQ(qs::utf8_upper_ascii("abc-\xC3\xA4"), "ABC-\xC3\xA4");
  EXPECT_EQ(qs::utf8_lower_ascii(""), "");
}

TEST(Utf8Walking, CountsAndIteratesCodePoints) {
  std::string_view text = "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80";
  EXPECT_EQ(qs::utf8_count(""), 0u);
  EXPECT_EQ(qs::utf8_count(text), 4u);

  auto [begin, end] = qs::make_citer(text);
  std::u32string seen;
  for (auto it = begin; it != end; ++it) {
    seen.push_back(*it);
  }
  EXPECT_EQ(seen, U"a\u00E4\u20AC\U0001F600");
  // The four code points take 1 + 2 + 3 + 4 = 10 bytes, so the distance in bytes differs from the
  // count of 4.
  EXPECT_EQ(qs::byte_length(begin, end), text.size());

  auto second = std::next(begin);
  EXPECT_EQ(qs::byte_length(begin, second), 1u);
  // One step past second skips the 2-byte letter, leaving 3 + 4 = 7 bytes.
  EXPECT_EQ(qs::byte_length(std::next(second), end), 7u);
  // Stepping back from the end must cross three continuation bytes to land on the lead byte of the
  // last sequence.
  auto last = std::prev(end);
  EXPECT_EQ(*last, U'\U0001F600');
  EXPECT_EQ(qs::byte_length(last, end), 4u);

  // A range can also be made from two existing iterators; starting at the second code point leaves
  // three.
  auto [b2, e2] = qs::make_citer(second, end);
  EXPECT_EQ(std::distance(b2, e2), 3);
}

TEST(Utf8Equality, ZeroTerminatedAndCaseInsensitiveForms) {
  // The _z forms stop at the first NUL, so "abc" equals "abc\0xyz" there, while utf8_equal_case
  // compares the full views and sees different lengths. A view holding one NUL therefore equals
  // the empty one in the _z forms.
  struct Case {
    std::string_view a, b;
    bool equal_z, equal_case, equal_case_z;
  } cases[] = {
      {"abc", "abc\0xyz"sv, true, false, true},
      {"ab", "abc", false, false, false},
      {"", "", true, true, true},
      {"", "a", false, false, false},
      {"\0"sv, "", true, false, true},
      {"ABC", "abc", false, true, true},
      {"abc", "abcd", false, false, false},
      {"\xC3\x84", "\xC3\xA4", false, false, false},  // U+00C4 vs U+00E4 do not fold
      {"Game:\\X", "game:\\x\0junk"sv, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.a)) + " vs " +
                 testing::PrintToString(std::string(c.b)));
    EXPECT_EQ(qs::utf8_equal_z(c.a, c.b), c.equal_z);
    // Swapped arguments must agree, which catches a loop that ends with whichever side is shorter.
    EXPECT_EQ(qs::utf8_equal_z(c.b, c.a), c.equal_z);
    EXPECT_EQ(qs::utf8_equal_case(c.a, c.b), c.equal_case);
    EXPECT_EQ(qs::utf8_equal_case(c.b, c.a), c.equal_case);
    EXPECT_EQ(qs::utf8_equal_case_z(c.a, c.b), c.equal_case_z);
  }
}

TEST(Utf8Affixes, PrefixesAndSuffixes) {
  // An empty affix matches any text in the table, the empty one too. The row "ab" with "xab" has
  // an affix longer than the text, where a suffix check must not step back past the start.
  struct Case {
    std::string_view text, affix;
    bool starts, starts_case, ends, ends_case;
  } cases[] = {
      {"abc", "", true, true, true, true},
      {"", "", true, true, true, true},
      {"", "a", false, false, false, false},
      {"ab", "xab", false, false, false, false},
      {"abc", "ab", true, true, false, false},
      {"abc", "bc", false, false, true, true},
      {"ABC", "ab", false, true, false, false},
      {"ABC", "bc", false, false, false, true},
      {"\xC3\xA4x", "\xC3\xA4", true, true, false, false},
      {"x\xC3\x84", "\xC3\xA4", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + std::string(c.affix));
    EXPECT_EQ(qs::utf8_starts_with(c.text, c.affix), c.starts);
    EXPECT_EQ(qs::utf8_starts_with_case(c.text, c.affix), c.starts_case);
    EXPECT_EQ(qs::utf8_ends_with(c.text, c.affix), c.ends);
    EXPECT_EQ(qs::utf8_ends_with_case(c.text, c.affix), c.ends_case);
  }
  EXPECT_TRUE(qs::utf8_starts_with("\u20AC5", U'\u20AC'));
  EXPECT_FALSE(qs::utf8_starts_with("", U'a'));
  EXPECT_FALSE(qs::utf8_starts_with("ba", U'a'));
}

TEST(Utf8Search, FindAnyOfReturnsByteOffsets) {
  // An empty set yields 0, even for empty text, rather than npos. For "xyzA" and "a" the exact
  // search finds nothing, while the folded one stops at byte 3.
  struct Case {
    std::string_view text, set;
    std::size_t plain, folded;
  } cases[] = {
      {"path/to", "/\\", 4, 4},
      {"path\\to", "/\\", 4, 4},
      {"anything", "", 0, 0},
      {"", "", 0, 0},
      {"", "a", npos, npos},
      {"abc", "xyz", npos, npos},
      {"xyzA", "a", npos, 3},
      {"\u00E4b", "b", 2, 2},  // offset in bytes, not code points
      {"x\xE2\x82\xAC", "\xE2\x82\xAC", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + std::string(c.set));
    EXPECT_EQ(qs::utf8_find_any_of(c.text, c.set), c.plain);
    EXPECT_EQ(qs::utf8_find_any_of_case(c.text, c.set), c.folded);
  }
}

TEST(Utf8Search, FindFirstOfIsASubstringSearch) {
  // The needle must match as a whole, unlike the std::string_view method of similar name. In "aab"
  // the search for "ab" fails at 0 after one matching letter and has to restart at 1, not at 2.
  struct Case {
    std::string_view text, needle;
    std::size_t plain, folded;
  } cases[] = {
      {"abcabd", "abd", 3, 3},
      {"abcabd", "", 0, 0},
      {"", "", 0, 0},
      {"", "a", npos, npos},
      {"abc", "abcd", npos, npos},
      {"aab", "ab", 1, 1},
      {"xxABD", "abd", npos, 2},
      {"\u00E4\u00E4b", "\u00E4b", 2, 2},
      {"ab", "b", 1, 1},
      {"abab", "ba", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + std::string(c.needle));
    EXPECT_EQ(qs::utf8_find_first_of(c.text, c.needle), c.plain);
    EXPECT_EQ(qs::utf8_find_first_of_case(c.text, c.needle), c.folded);
  }
}

TEST(Utf8Split, PiecesBetweenDelimiters) {
  // A trailing delimiter adds no empty piece, so "a," gives just "a", but a leading or doubled one
  // does unless remove_empty is set. Delimiters are code points: the 3-byte one in the last row is
  // consumed whole.
  struct Case {
    std::string_view text, delimiters;
    bool remove_empty;
    std::vector<std::string_view> pieces;
  } cases[] = {
      {"a,,b", ",", false, {"a", "", "b"}},
      {"a,,b", ",", true, {"a", "b"}},
      {",a", ",", false, {"", "a"}},
      {",a", ",", true, {"a"}},
      {"a,", ",", false, {"a"}},
      {"", ",", false, {}},
      {",", ",", false, {""}},
      {"abc", ",", false, {"abc"}},
      {"a;b,c", ",;", false, {"a", "b", "c"}},
      {"x\xE2\x82\xACy\xE2\x82\xAC", "\xE2\x82\xAC", false, {"x", "y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.remove_empty ? " (remove empty)" : ""));
    std::vector<std::string_view> pieces = qs::utf8_split(c.text, c.delimiters, c.remove_empty);
    EXPECT_EQ(pieces, c.pieces);
    for (std::string_view piece : pieces) {
      if (!piece.empty()) {  // views into the input, not copies
        EXPECT_GE(piece.data(), c.text.data());
        EXPECT_LE(piece.data() + piece.size(), c.text.data() + c.text.size());
      }
    }
  }
}

TEST(Utf8Hash, Fnv1aOverCodePoints) {
  EXPECT_EQ(qs::utf8_hash_fnv1a(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(qs::utf8_hash_fnv1a_case(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(qs::utf8_hash_fnv1a_case("ABC"), qs::utf8_hash_fnv1a("abc"));
  EXPECT_NE(qs::utf8_hash_fnv1a("ABC"), qs::utf8_hash_fnv1a("abc"));
  EXPECT_EQ(qs::utf8_hash_fnv1a("abc"), ReferenceFnv(U"abc"));
  // Two code points mean eight hashed bytes, although the UTF-8 text has six.
  EXPECT_EQ(qs::utf8_hash_fnv1a("\xC3\xA4\xF0\x9F\x98\x80"), ReferenceFnv(U"\u00E4\U0001F600"));
  // Only A-Z fold: U+00C4 keeps its own hash.
  EXPECT_NE(qs::utf8_hash_fnv1a_case("\xC3\x84"), qs::utf8_hash_fnv1a("\xC3\xA4"));
  // Four bytes per code point: not the byte-wise FNV-1a of "a" (0xaf63dc4c8601ec8c).
  EXPECT_NE(qs::utf8_hash_fnv1a("a"), 0xaf63dc4c8601ec8cull);
}

TEST(StringKeyCase, KeysDifferingOnlyInAsciiCaseAreOne) {
  std::unordered_map<qs::string_key_case, int> names;
  names.emplace(qs::string_key_case("Sorvane\\Save"), 1);
  names.emplace(qs::string_key_case("\xC3\x84"), 2);

  // The probe is a named string because the view key refers to its characters, which must outlive
  // the lookup.
  std::string probe = "SORVANE\\save";
  auto it = names.find(qs::string_key_case::create_view(probe));
  ASSERT_NE(it, names.end());
  EXPECT_EQ(it->second, 1);
  EXPECT_EQ(names.count(qs::string_key_case::create_view("\xC3\xA4")), 0u);
  // The key folds to one already stored, so emplace reports that nothing was inserted and the
  // value stays 1.
  EXPECT_FALSE(names.emplace(qs::string_key_case("sorvane\\SAVE"), 3).second);

  // A stored key owns its text.
  std::string temporary = "Owned";
  qs::string_key_case owned(temporary);
  // The new text has the same length as the old, so it can overwrite the buffer in place; a key
  // that had kept a pointer into it would now read "xxxxx".
  temporary.assign("xxxxx");
  EXPECT_EQ(owned.view(), "Owned");
  qs::string_key_case copy = owned;
  EXPECT_EQ(copy.view(), "Owned");
}

}  // namespace
