#pragma once

// The flat byte image through which saved state is written and read back:
// every Save / Restore (kernel state, kernel objects, guest heaps, the
// graphics and audio systems) goes through one ByteStream.
//
// Encoding, item after item with no tags, padding or alignment:
//   plain value T        its sizeof(T) bytes as they lie in memory (integers
//                        in host byte order, little-endian on x86-64)
//   byte span            the bytes; the reader knows the length
//   std::string          32-bit length, then the bytes (no terminator)
//   std::u16string       32-bit unit count, then the units (host order)
//
// The buffer is not owned. Reads and writes never touch memory outside
// [0, length): one that does not fit copies nothing (a read yields zeros or an
// empty string), logs an error once and marks the stream failed(); the offset
// advances either way, so it always equals the size the items would take.
// One thread at a time.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>

namespace qel::stream {

class ByteStream {
 public:
  ByteStream(std::uint8_t* data, std::size_t data_length, std::size_t offset = 0);

  std::uint8_t* data() const { return data_; }
  std::size_t data_length() const { return data_length_; }
  std::size_t offset() const { return offset_; }
  void set_offset(std::size_t offset) { offset_ = offset; }
  // True once a read or write did not fit in the buffer.
  bool failed() const { return failed_; }

  void Advance(std::size_t num_bytes) { offset_ += num_bytes; }

  void Read(std::span<std::uint8_t> out);
  void Write(std::span<const std::uint8_t> bytes);

  template <typename T>
  T Read() {
    static_assert(std::is_trivially_copyable_v<T>, "plain values only");
    T value{};
    Read(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&value), sizeof(T)));
    return value;
  }
  template <typename T>
  void Write(const T& value) {
    static_assert(std::is_trivially_copyable_v<T>, "plain values only");
    static_assert(!std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>,
                  "write text as a std::string");
    Write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&value), sizeof(T)));
  }

 protected:
  // Whether num_bytes from the current offset lie inside the buffer; logs
  // and marks the stream failed when they do not.
  bool Fits(std::size_t num_bytes, const char* operation);

  std::uint8_t* data_;
  std::size_t data_length_;
  std::size_t offset_;
  bool failed_ = false;
};

template <>
std::string ByteStream::Read<std::string>();
template <>
std::u16string ByteStream::Read<std::u16string>();
template <>
void ByteStream::Write<std::string>(const std::string& value);
template <>
void ByteStream::Write<std::u16string>(const std::u16string& value);

}  // namespace qel::stream
