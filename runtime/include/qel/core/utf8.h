#pragma once

// UTF-8 text by code point: conversions to and from UTF-16, ASCII case
// folding, comparison, search, splitting and hashing.
//
// Host-side text is UTF-8 in std::string / std::string_view; UTF-16 appears
// only where the guest's wide strings or a host API need it. Every function
// that works by code point decodes with the UTF-8 library's validating
// decoder: malformed UTF-8, an unpaired surrogate given to to_utf8 and an
// invalid code point given to to_string raise that library's exceptions (all
// derive from utf8::exception, itself a std::exception). Positions and lengths
// returned here are byte offsets into the UTF-8 text.
//
// Case-insensitive operations fold only the ASCII letters A-Z (to a-z); every
// other code point, non-ASCII letters included, compares exactly.
//
// All functions are reentrant and share no state.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::string {

// Conversions.
std::string to_utf8(std::u16string_view text);
std::u16string to_utf16(std::string_view text);
// The same for text that may not be UTF-8 (host or package names, settings):
// each malformed sequence becomes U+FFFD instead of failing.
std::u16string to_utf16_lossy(std::string_view text);
// The UTF-8 encoding (1 to 4 bytes) of one code point.
std::string to_string(char32_t code_point);
// True when the whole text is well-formed UTF-8 (never throws).
bool utf8_is_valid(std::string_view text);

// ASCII folding of single code points.
constexpr char32_t lower_ascii(char32_t c) { return (c >= U'A' && c <= U'Z') ? c + 0x20 : c; }
constexpr char32_t upper_ascii(char32_t c) { return (c >= U'a' && c <= U'z') ? c - 0x20 : c; }
constexpr bool equal_ascii_case(char32_t a, char32_t b) {
  return a == b || lower_ascii(a) == lower_ascii(b);
}

// Every code point ASCII-folded and re-encoded.
std::string utf8_lower_ascii(std::string_view text);
std::string utf8_upper_ascii(std::string_view text);
// Number of code points; 0 for empty text.
std::size_t utf8_count(std::string_view text);

// A bidirectional iterator over the code points of a UTF-8 range. Reading a
// code point (operator*) and stepping validate the sequence at hand. base() is
// the byte the iterator stands on.
class CodePointIterator {
 public:
  using iterator_category = std::bidirectional_iterator_tag;
  using value_type = char32_t;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = char32_t;

  CodePointIterator() = default;
  CodePointIterator(const char* position, const char* range_begin, const char* range_end)
      : position_(position), begin_(range_begin), end_(range_end) {}

  char32_t operator*() const;
  CodePointIterator& operator++();
  CodePointIterator operator++(int) {
    CodePointIterator old = *this;
    ++*this;
    return old;
  }
  CodePointIterator& operator--();
  CodePointIterator operator--(int) {
    CodePointIterator old = *this;
    --*this;
    return old;
  }
  bool operator==(const CodePointIterator& other) const { return position_ == other.position_; }

  const char* base() const { return position_; }

 private:
  const char* position_ = nullptr;
  const char* begin_ = nullptr;
  const char* end_ = nullptr;
};

using CodePointRange = std::pair<CodePointIterator, CodePointIterator>;

CodePointRange make_citer(std::string_view text);
inline CodePointRange make_citer(CodePointIterator begin, CodePointIterator end) {
  return {begin, end};
}
// Byte distance between two iterators over the same text.
inline std::size_t byte_length(CodePointIterator begin, CodePointIterator end) {
  return static_cast<std::size_t>(end.base() - begin.base());
}

// Equality. The _z forms cut each text at its first NUL code point (or end).
// An empty text equals only an empty text.
bool utf8_equal_z(std::string_view left, std::string_view right);
bool utf8_equal_case(std::string_view left, std::string_view right);
bool utf8_equal_case_z(std::string_view left, std::string_view right);

// Prefixes and suffixes. Every text starts and ends with the empty text.
bool utf8_starts_with(std::string_view text, char32_t code_point);
bool utf8_starts_with(std::string_view text, std::string_view prefix);
bool utf8_starts_with_case(std::string_view text, std::string_view prefix);
bool utf8_ends_with(std::string_view text, std::string_view suffix);
bool utf8_ends_with_case(std::string_view text, std::string_view suffix);

// Byte offset of the first code point of `text` that occurs in `set`; 0 for
// an empty set (even over an empty text); npos when none occurs.
std::size_t utf8_find_any_of(std::string_view text, std::string_view set);
std::size_t utf8_find_any_of_case(std::string_view text, std::string_view set);
// Byte offset of the first occurrence of the whole `needle` (a substring
// search by code points); 0 for an empty needle; npos when absent.
std::size_t utf8_find_first_of(std::string_view text, std::string_view needle);
std::size_t utf8_find_first_of_case(std::string_view text, std::string_view needle);

// The pieces between code points that occur in `delimiters`, as views into
// `text`. Empty pieces are kept (as empty views) unless `remove_empty`; a
// trailing empty piece is never kept: "a,,b" -> {"a", "", "b"}, ",a" ->
// {"", "a"}, "a," -> {"a"}.
std::vector<std::string_view> utf8_split(std::string_view text, std::string_view delimiters,
                                         bool remove_empty = false);

// 64-bit FNV-1a over code points, each fed as its four bytes from the least
// significant; with kFoldCase each code point is ASCII-folded first. The empty
// text hashes to the offset basis 0xcbf29ce484222325. This differs from
// byte-wise FNV-1a over the UTF-8 bytes.
template <bool kFoldCase>
std::uint64_t hash_fnv1a(std::string_view text);
extern template std::uint64_t hash_fnv1a<false>(std::string_view text);
extern template std::uint64_t hash_fnv1a<true>(std::string_view text);

inline std::uint64_t utf8_hash_fnv1a(std::string_view text) { return hash_fnv1a<false>(text); }
inline std::uint64_t utf8_hash_fnv1a_case(std::string_view text) { return hash_fnv1a<true>(text); }

}  // namespace qel::string
