/*
 * Compares, searches, splits and hashes UTF-8 text by code point, and converts it to and from
 * UTF-16. The text algorithms read through Utf8Cursor, while the conversions and CodePointIterator
 * call the utf8 library's checked functions, which throw on malformed input. Templates on
 * kFoldCase hold the shared loops, and the public functions pick the exact or the case-folding
 * form. Positions returned by the searches are byte offsets into the text, whereas counts are in
 * code points, so the two must not be mixed.
 */
#include "qel/core/utf8.h"

#include <utf8.h>

#include <algorithm>
#include <iterator>

#include "core/utf8_cursor.h"

namespace qel::string {

using internal::Utf8Cursor;

namespace {

// Also the hash of empty text, for which no round runs.
constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

std::vector<char32_t> DecodeAll(std::string_view text) {
  std::vector<char32_t> code_points;
  // A code point takes at least one byte, so the byte count is enough room for all of them.
  code_points.reserve(text.size());
  for (Utf8Cursor cursor(text); !cursor.done();) {
    code_points.push_back(cursor.next());
  }
  return code_points;
}

// The choice is made at compile time, so the loops that call this test no flag for each code
// point.
template <bool kFoldCase>
bool SameCodePoint(char32_t a, char32_t b) {
  if constexpr (kFoldCase) {
    return equal_ascii_case(a, b);
  } else {
    return a == b;
  }
}

template <bool kFoldCase>
bool EqualZ(std::string_view left, std::string_view right) {
  Utf8Cursor a(left);
  Utf8Cursor b(right);
  while (true) {
    // The end of a view reads as 0, the same as an embedded NUL. Comparison therefore stops at
    // whichever comes first: "ab", NUL, "x" equals plain "ab".
    char32_t ca = a.done() ? 0 : a.next();
    char32_t cb = b.done() ? 0 : b.next();
    if (ca == 0 || cb == 0) {
      return ca == 0 && cb == 0;
    }
    if (!SameCodePoint<kFoldCase>(ca, cb)) {
      return false;
    }
  }
}

// An empty prefix matches every text, the empty one included. Text that runs out before the prefix
// does not match.
template <bool kFoldCase>
bool StartsWith(std::string_view text, std::string_view prefix) {
  Utf8Cursor p(prefix);
  Utf8Cursor t(text);
  while (!p.done()) {
    if (t.done()) {
      return false;
    }
    if (!SameCodePoint<kFoldCase>(t.next(), p.next())) {
      return false;
    }
  }
  return true;
}

template <bool kFoldCase>
bool EndsWith(std::string_view text, std::string_view suffix) {
  std::size_t suffix_count = utf8_count(suffix);
  if (suffix_count == 0) {
    return true;
  }
  std::size_t text_count = utf8_count(text);
  // This must come before the subtraction below, which is unsigned and would wrap for a text
  // shorter than the suffix.
  if (text_count < suffix_count) {
    return false;
  }
  Utf8Cursor t(text);
  // Skips to where the suffix would have to begin. For a text of 5 code points and a suffix of 2,
  // it passes over 3.
  for (std::size_t i = 0; i < text_count - suffix_count; ++i) {
    t.next();
  }
  // Exactly suffix_count code points are left in `t`, so it needs no end check of its own.
  for (Utf8Cursor s(suffix); !s.done();) {
    if (!SameCodePoint<kFoldCase>(t.next(), s.next())) {
      return false;
    }
  }
  return true;
}

template <bool kFoldCase>
std::size_t FindAnyOf(std::string_view text, std::string_view set) {
  // An empty set reports a match at 0, not npos, even when the text is empty too.
  if (set.empty()) {
    return 0;
  }
  std::vector<char32_t> members = DecodeAll(set);
  for (Utf8Cursor t(text); !t.done();) {
    // Taken before next() moves the cursor past the code point. With "éa" and the set "a", the
    // result is 2, since "é" fills two bytes.
    std::size_t offset = t.offset();
    char32_t c = t.next();
    for (char32_t m : members) {
      if (SameCodePoint<kFoldCase>(c, m)) {
        return offset;
      }
    }
  }
  return std::string_view::npos;
}

// Looks for the needle as one whole sequence, unlike FindAnyOf, which accepts any single member.
// In "aab" the needle "ab" fails at offset 0 on its second code point, then matches at offset 1.
template <bool kFoldCase>
std::size_t FindFirstOf(std::string_view text, std::string_view needle) {
  if (needle.empty()) {
    return 0;
  }
  std::vector<char32_t> wanted = DecodeAll(needle);
  for (Utf8Cursor t(text); !t.done();) {
    std::size_t offset = t.offset();
    if (!SameCodePoint<kFoldCase>(t.next(), wanted[0])) {
      continue;
    }
    // Compare the rest from a copy; `t` already stands one code point past
    // the candidate, where the search resumes on a mismatch.
    Utf8Cursor candidate = t;
    std::size_t matched = 1;
    while (matched < wanted.size()) {
      if (candidate.done()) {
        // Later candidates would have even less text after them, so the whole search can end here.
        return std::string_view::npos;  // fewer code points left than the needle has
      }
      if (!SameCodePoint<kFoldCase>(candidate.next(), wanted[matched])) {
        break;
      }
      ++matched;
    }
    if (matched == wanted.size()) {
      return offset;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::string to_utf8(std::u16string_view text) {
  std::string result;
  // Only a lower bound: a UTF-16 unit can need up to three bytes, so the string may still grow.
  result.reserve(text.size());
  // Throws on an unpaired surrogate.
  utf8::utf16to8(text.begin(), text.end(), std::back_inserter(result));
  return result;
}

std::u16string to_utf16(std::string_view text) {
  std::u16string result;
  // UTF-8 never has fewer bytes than the same text has UTF-16 units, so this is enough.
  result.reserve(text.size());
  utf8::utf8to16(text.begin(), text.end(), std::back_inserter(result));
  return result;
}

// Valid text takes the direct path. Otherwise malformed sequences are first replaced by U+FFFD,
// because to_utf16 would throw on them.
std::u16string to_utf16_lossy(std::string_view text) {
  if (utf8_is_valid(text)) return to_utf16(text);
  std::string repaired;
  repaired.reserve(text.size());
  utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(repaired));
  return to_utf16(repaired);
}

std::string to_string(char32_t code_point) {
  std::string result;
  // Throws when the value is no valid code point, such as a surrogate or one above 0x10FFFF.
  utf8::append(static_cast<std::uint32_t>(code_point), std::back_inserter(result));
  return result;
}

bool utf8_is_valid(std::string_view text) { return utf8::is_valid(text.begin(), text.end()); }

std::string utf8_lower_ascii(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (Utf8Cursor cursor(text); !cursor.done();) {
    utf8::append(static_cast<std::uint32_t>(lower_ascii(cursor.next())),
                 std::back_inserter(result));
  }
  return result;
}

std::string utf8_upper_ascii(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (Utf8Cursor cursor(text); !cursor.done();) {
    utf8::append(static_cast<std::uint32_t>(upper_ascii(cursor.next())),
                 std::back_inserter(result));
  }
  return result;
}

std::size_t utf8_count(std::string_view text) {
  std::size_t count = 0;
  for (Utf8Cursor cursor(text); !cursor.done(); cursor.next()) {
    ++count;
  }
  return count;
}

char32_t CodePointIterator::operator*() const {
  // Peeking leaves position_ where it is. At the end there is nothing to decode and the library
  // throws.
  return static_cast<char32_t>(utf8::peek_next(position_, end_));
}

CodePointIterator& CodePointIterator::operator++() {
  utf8::next(position_, end_);
  return *this;
}

CodePointIterator& CodePointIterator::operator--() {
  // Steps back over continuation bytes to the previous lead byte, with begin_ as the limit.
  utf8::prior(position_, begin_);
  return *this;
}

CodePointRange make_citer(std::string_view text) {
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // Each iterator gets both bounds, as stepping forward checks against the end and stepping back
  // against the beginning.
  return {CodePointIterator(begin, begin, end), CodePointIterator(end, begin, end)};
}

bool utf8_equal_z(std::string_view left, std::string_view right) {
  return EqualZ<false>(left, right);
}

bool utf8_equal_case_z(std::string_view left, std::string_view right) {
  return EqualZ<true>(left, right);
}

// Unlike the _z forms, a NUL is an ordinary code point here: both texts must run out together to
// be equal.
bool utf8_equal_case(std::string_view left, std::string_view right) {
  Utf8Cursor a(left);
  Utf8Cursor b(right);
  while (!a.done() && !b.done()) {
    if (!equal_ascii_case(a.next(), b.next())) {
      return false;
    }
  }
  return a.done() && b.done();
}

bool utf8_starts_with(std::string_view text, char32_t code_point) {
  // Guards next(), which needs at least one code point to read.
  if (text.empty()) {
    return false;
  }
  Utf8Cursor cursor(text);
  return cursor.next() == code_point;
}

bool utf8_starts_with(std::string_view text, std::string_view prefix) {
  return StartsWith<false>(text, prefix);
}

bool utf8_starts_with_case(std::string_view text, std::string_view prefix) {
  return StartsWith<true>(text, prefix);
}

bool utf8_ends_with(std::string_view text, std::string_view suffix) {
  return EndsWith<false>(text, suffix);
}

bool utf8_ends_with_case(std::string_view text, std::string_view suffix) {
  return EndsWith<true>(text, suffix);
}

std::size_t utf8_find_any_of(std::string_view text, std::string_view set) {
  return FindAnyOf<false>(text, set);
}

std::size_t utf8_find_any_of_case(std::string_view text, std::string_view set) {
  return FindAnyOf<true>(text, set);
}

std::size_t utf8_find_first_of(std::string_view text, std::string_view needle) {
  return FindFirstOf<false>(text, needle);
}

std::size_t utf8_find_first_of_case(std::string_view text, std::string_view needle) {
  return FindFirstOf<true>(text, needle);
}

// The pieces are views into `text` and are valid only as long as its storage. Each delimiter ends
// a piece, so "a,,b" split at "," gives "a", "" and "b", or just "a" and "b" with remove_empty.
std::vector<std::string_view> utf8_split(std::string_view text, std::string_view delimiters,
                                         bool remove_empty) {
  std::vector<std::string_view> pieces;
  std::vector<char32_t> delimiter_set = DecodeAll(delimiters);
  std::size_t piece_start = 0;
  for (Utf8Cursor cursor(text); !cursor.done();) {
    std::size_t offset = cursor.offset();
    char32_t c = cursor.next();
    if (std::find(delimiter_set.begin(), delimiter_set.end(), c) == delimiter_set.end()) {
      continue;
    }
    std::string_view piece = text.substr(piece_start, offset - piece_start);
    if (!piece.empty() || !remove_empty) {
      pieces.push_back(piece);
    }
    // The cursor already stands past the delimiter, however many bytes that took.
    piece_start = cursor.offset();
  }
  // A delimiter at the very end adds no empty last piece, even without remove_empty: "a," gives
  // only "a".
  if (piece_start < text.size()) {
    pieces.push_back(text.substr(piece_start));
  }
  return pieces;
}

template <bool kFoldCase>
std::uint64_t hash_fnv1a(std::string_view text) {
  std::uint64_t hash = kFnvOffsetBasis;
  for (Utf8Cursor cursor(text); !cursor.done();) {
    std::uint32_t c = cursor.next();
    if constexpr (kFoldCase) {
      c = lower_ascii(c);
    }
    // Each code point is hashed as four bytes, lowest first, so "a" feeds 0x61, 0, 0, 0. The
    // result thus differs from FNV-1a over the UTF-8 bytes, and any other producer of these hashes
    // must feed them alike.
    for (int shift = 0; shift < 32; shift += 8) {
      hash ^= (c >> shift) & 0xFF;
      hash *= kFnvPrime;
    }
  }
  return hash;
}

// The template's body is in this source file, so callers elsewhere can link only to the forms
// instantiated here.
template std::uint64_t hash_fnv1a<false>(std::string_view text);
template std::uint64_t hash_fnv1a<true>(std::string_view text);

}  // namespace qel::string
