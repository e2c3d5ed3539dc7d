/*
 * Trims, compares and copies byte strings, and formats vectors as text. The trim functions share a
 * lookup table built per call and return views into the caller's text, so that text must outlive
 * the result; trim_string returns an owned copy instead. Comparison folds ASCII letters only,
 * whatever the locale.
 */
#include "qel/core/string.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include "qel/core/vec128.h"

namespace qel::string {

namespace {

class ByteSet {
 public:
  explicit ByteSet(std::string_view set) {
    for (char c : set) {
      // Where char is signed, byte 0xE9 is -23; the cast makes it index 233 instead of reaching
      // before the array.
      members_[static_cast<unsigned char>(c)] = true;
    }
  }
  bool contains(char c) const { return members_[static_cast<unsigned char>(c)]; }

 private:
  std::array<bool, 256> members_{};
};

constexpr int FoldAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 0x20 : c; }

}  // namespace

std::string_view trim_left(std::string_view text, std::string_view set) {
  ByteSet bytes(set);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!bytes.contains(text[i])) {
      return text.substr(i);
    }
  }
  // Every byte was in the set, or the text was empty.
  return {};
}

std::string_view trim_right(std::string_view text, std::string_view set) {
  ByteSet bytes(set);
  // i is one past the byte tested, so the unsigned counter stops at 0 without wrapping.
  for (std::size_t i = text.size(); i > 0; --i) {
    if (!bytes.contains(text[i - 1])) {
      return text.substr(0, i);
    }
  }
  return {};
}

std::string_view trim(std::string_view text, std::string_view set) {
  ByteSet bytes(set);
  std::size_t begin = 0;
  while (begin < text.size() && bytes.contains(text[begin])) {
    ++begin;
  }
  if (begin == text.size()) {
    return {};
  }
  std::size_t end = text.size();
  // Needs no lower bound: text[begin] is not in the set and stops the loop. For "  ab " and a set
  // of one space, begin is 2 and end goes from 5 to 4, leaving "ab".
  while (bytes.contains(text[end - 1])) {
    --end;
  }
  return text.substr(begin, end - begin);
}

std::string trim_string(std::string_view text, std::string_view set) {
  return std::string(trim(text, set));
}

int compare_case(const char* left, const char* right) {
  // The largest size_t as count leaves the terminator to end the comparison.
  return compare_case_n(left, right, static_cast<std::size_t>(-1));
}

int compare_case_n(const char* left, const char* right, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    int a = FoldAscii(static_cast<unsigned char>(left[i]));
    int b = FoldAscii(static_cast<unsigned char>(right[i]));
    // Equal bytes that are 0 mean both strings ended together. "abc" against "ABD" stops at the
    // third byte with 99 - 100 = -1.
    if (a != b || a == 0) {
      return a - b;
    }
  }
  return 0;
}

// The caller releases the copy with free(); null means that the allocation failed.
char* duplicate(const char* text) {
  std::size_t size = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(size));
  if (copy) {
    std::memcpy(copy, text, size);
  }
  return copy;
}

void qel_strcpy(char* dest, std::size_t dest_size, const char* src, std::size_t src_length) {
  if (dest_size == 0) {
    return;
  }
  // A source that does not fit is truncated rather than reported: the
  // destination is never overrun and is always terminated.
  std::size_t limit = dest_size - 1;
  // A src_length of 0 means "up to the terminator". With dest_size 4 and "hello", limit is 3 and
  // dest gets "hel".
  if (src_length != 0 && src_length < limit) {
    limit = src_length;
  }
  std::size_t length = 0;
  while (length < limit && src[length] != '\0') {
    ++length;
  }
  std::memcpy(dest, src, length);
  dest[length] = '\0';
}

}  // namespace qel::string

namespace qel {

std::string to_string(const vec128_s& value) {
  float lanes[4];
  std::memcpy(lanes, &value, sizeof(lanes));
  return fmt::format("({}, {}, {}, {})", lanes[0], lanes[1], lanes[2], lanes[3]);
}

// Prints the raw bits of each lane, unlike to_string: 1.0f appears as 3F800000.
std::ostream& operator<<(std::ostream& stream, const vec128_s& value) {
  std::uint32_t lanes[4];
  std::memcpy(lanes, &value, sizeof(lanes));
  return stream << fmt::format("[{:08X} {:08X} {:08X} {:08X}]", lanes[0], lanes[1], lanes[2],
                               lanes[3]);
}

}  // namespace qel
