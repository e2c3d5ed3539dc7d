/*
 * Builds text in one growing heap block. Appends make room through Grow, write at length_ and put
 * the terminator back, so buffer_ stays a valid C string while length_ leaves the terminator out.
 * Growth may move the block, so earlier pointers into it do not survive an append.
 */
#include "qel/core/string_buffer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qel/core/bit_math.h"
#include "qel/core/fatal.h"

namespace qel::string {

namespace {

char* Reallocate(char* buffer, std::size_t size) {
  char* grown = static_cast<char*>(std::realloc(buffer, size));
  if (!grown) {
    FatalError("StringBuffer: out of memory");
  }
  return grown;
}

}  // namespace

// The minimum of kGrowthStep guarantees room for the first terminator even when 0 is asked for.
StringBuffer::StringBuffer(std::size_t initial_capacity)
    : capacity_(std::max(initial_capacity, kGrowthStep)) {
  buffer_ = Reallocate(nullptr, static_cast<std::size_t>(capacity_));
  buffer_[0] = '\0';
}

StringBuffer::~StringBuffer() { std::free(buffer_); }

// Keeps the capacity for reuse.
void StringBuffer::Reset() {
  length_ = 0;
  buffer_[0] = '\0';
}

void StringBuffer::Grow(std::size_t count) {
  std::uint64_t needed = length_ + count + 1;
  if (capacity_ >= needed) {
    return;
  }
  const std::uint64_t rounded = RoundUp(needed, kGrowthStep);
  // At least doubling keeps repeated small appends cheap: if 4200 bytes are needed and capacity is
  // 4096, it becomes 8192 unless the rounded size is larger.
  capacity_ = std::max(rounded, capacity_ * 2);
  buffer_ = Reallocate(buffer_, static_cast<std::size_t>(capacity_));
}

void StringBuffer::Append(char c) { Append(c, 1); }

void StringBuffer::Append(char c, std::size_t count) {
  Grow(count);
  std::memset(buffer_ + length_, c, count);
  length_ += count;
  buffer_[length_] = '\0';
}

void StringBuffer::Append(const char* text) { Append(std::string_view(text)); }

void StringBuffer::Append(std::string_view text) {
  AppendBytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

void StringBuffer::AppendBytes(const std::uint8_t* data, std::size_t size) {
  // An empty view may have a null pointer, which must not reach memcpy.
  if (size == 0) {
    return;
  }
  Grow(size);
  std::memcpy(buffer_ + length_, data, size);
  length_ += size;
  buffer_[length_] = '\0';
}

void StringBuffer::AppendVarargs(const char* format, va_list args) {
  va_list measure;
  // The measuring pass uses up its argument list, so it works on a copy and leaves args for the
  // real pass.
  va_copy(measure, args);
  int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  // Negative is a formatting error, 0 an empty result; both leave the buffer unchanged.
  if (length <= 0) {
    return;
  }
  Grow(static_cast<std::size_t>(length));
  std::vsnprintf(buffer_ + length_, static_cast<std::size_t>(length) + 1, format, args);
  length_ += static_cast<std::uint64_t>(length);
  buffer_[length_] = '\0';
}

std::vector<std::uint8_t> StringBuffer::to_bytes() const {
  // The terminator is not copied.
  return std::vector<std::uint8_t>(buffer_, buffer_ + length_);
}

}  // namespace qel::string
