#pragma once

// A forward cursor over UTF-8 text for the string and path helpers: next()
// decodes and validates one code point with the UTF-8 library (throwing its
// exceptions on malformed input); offset() is the byte position reached.

#include <utf8.h>

#include <cstddef>
#include <string_view>

namespace qel::string::internal {

class Utf8Cursor {
 public:
  explicit Utf8Cursor(std::string_view text)
      : begin_(text.data()), position_(text.data()), end_(text.data() + text.size()) {}

  bool done() const { return position_ == end_; }
  char32_t next() { return static_cast<char32_t>(utf8::next(position_, end_)); }
  std::size_t offset() const { return static_cast<std::size_t>(position_ - begin_); }

 private:
  const char* begin_;
  const char* position_;
  const char* end_;
};

}  // namespace qel::string::internal
