#pragma once

// A growable text buffer for long generated texts (device-tree dumps, shader
// disassembly, formatted library messages).
//
// The buffer comes from the C allocator and always holds a NUL after the
// text, so buffer() is also a C string. It grows to at least twice its
// capacity, in multiples of 16 KiB, so long outputs do not reallocate per
// line. An allocation failure ends the process. One user at a time; no lock.

#include <fmt/format.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::string {

class StringBuffer {
 public:
  static constexpr std::size_t kGrowthStep = 16384;

  // The capacity is the request, but at least kGrowthStep bytes.
  explicit StringBuffer(std::size_t initial_capacity = 0);
  ~StringBuffer();
  StringBuffer(const StringBuffer&) = delete;
  StringBuffer& operator=(const StringBuffer&) = delete;

  // Empties the text; the capacity stays.
  void Reset();

  void Append(char c);
  void Append(char c, std::size_t count);
  void Append(const char* text);
  void Append(std::string_view text);
  void AppendBytes(const std::uint8_t* data, std::size_t size);
  // printf-style; a format that produces nothing (or an encoding error)
  // appends nothing.
  void AppendVarargs(const char* format, va_list args);
  template <typename... Args>
  void AppendFormat(fmt::format_string<Args...> format, Args&&... args) {
    std::string text = fmt::format(format, std::forward<Args>(args)...);
    Append(text.c_str());
  }

  std::string to_string() const { return std::string(buffer_, length_); }
  // Valid until the next append or reset.
  std::string_view to_string_view() const { return std::string_view(buffer_, length_); }
  std::vector<std::uint8_t> to_bytes() const;

  const char* buffer() const { return buffer_; }
  std::size_t length() const { return static_cast<std::size_t>(length_); }
  std::size_t capacity() const { return static_cast<std::size_t>(capacity_); }

 private:
  // Makes room for `count` more bytes plus the terminator.
  void Grow(std::size_t count);

  char* buffer_ = nullptr;
  std::uint64_t length_ = 0;  // invariant: length_ < capacity_, buffer_[length_] == 0
  std::uint64_t capacity_ = 0;
};

}  // namespace qel::string
