/*
 * Serialises strings and raw bytes to and from a caller's fixed buffer at a running offset. The
 * span read and write, and the string reads, go through one bounds check, which sets a failure
 * flag and logs the first misfit. The offset advances past data that did not fit as well, so a
 * caller can run a whole sequence and check for failure once at the end. Strings are stored as a
 * 32-bit count followed by their characters.
 */
#include "qel/core/byte_stream.h"

#include <cstring>
#include <limits>

#include "qel/core/logging.h"

namespace qel::stream {

ByteStream::ByteStream(std::uint8_t* data, std::size_t data_length, std::size_t offset)
    : data_(data), data_length_(data_length), offset_(offset) {}

bool ByteStream::Fits(std::size_t num_bytes, const char* operation) {
  // Comparing with the space left, after checking the offset, cannot wrap, whereas offset_ +
  // num_bytes could. At offset 6 of 8, a 3-byte request fails because 3 > 2.
  if (offset_ <= data_length_ && num_bytes <= data_length_ - offset_) {
    return true;
  }
  // Saved state can come from a file: a corrupt length must not make the
  // stream read or write outside its buffer.
  if (!failed_) {
    QEL_LOG_ERROR(log::core(),
                  "ByteStream: {} of {} bytes at offset {} does not fit the {}-byte buffer",
                  operation, num_bytes, offset_, data_length_);
  }
  failed_ = true;
  return false;
}

void ByteStream::Read(std::span<std::uint8_t> out) {
  if (Fits(out.size(), "read")) {
    std::memcpy(out.data(), data_ + offset_, out.size());
  } else if (!out.empty()) {
    // A failed read yields zeros, so the caller never sees leftover memory.
    std::memset(out.data(), 0, out.size());
  }
  offset_ += out.size();
}

void ByteStream::Write(std::span<const std::uint8_t> bytes) {
  if (Fits(bytes.size(), "write") && !bytes.empty()) {
    std::memcpy(data_ + offset_, bytes.data(), bytes.size());
  }
  offset_ += bytes.size();
}

template <>
std::string ByteStream::Read<std::string>() {
  std::uint32_t length = Read<std::uint32_t>();
  // The length is checked before the string is built, so a corrupt one cannot cause a huge
  // allocation.
  if (!Fits(length, "string read")) {
    offset_ += length;
    return {};
  }
  std::string value(reinterpret_cast<const char*>(data_ + offset_), length);
  offset_ += length;
  return value;
}

template <>
std::u16string ByteStream::Read<std::u16string>() {
  std::uint32_t count = Read<std::uint32_t>();
  // Counts are in 16-bit units. Widening comes first because a count of 0x80000000 doubled in 32
  // bits would become 0.
  std::size_t size = std::size_t{count} * sizeof(char16_t);
  if (!Fits(size, "string read")) {
    offset_ += size;
    return {};
  }
  std::u16string value(count, u'\0');
  std::memcpy(value.data(), data_ + offset_, size);
  offset_ += size;
  return value;
}

template <>
void ByteStream::Write<std::string>(const std::string& value) {
  // An oversized string is refused before its length is written, so here the offset stays where it
  // was.
  if (value.size() > std::numeric_limits<std::uint32_t>::max()) {
    QEL_LOG_ERROR(log::core(), "ByteStream: a {}-byte string does not fit a 32-bit length",
                  value.size());
    failed_ = true;
    return;
  }
  Write<std::uint32_t>(static_cast<std::uint32_t>(value.size()));
  Write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(value.data()),
                                      value.size()));
}

template <>
void ByteStream::Write<std::u16string>(const std::u16string& value) {
  if (value.size() > std::numeric_limits<std::uint32_t>::max()) {
    QEL_LOG_ERROR(log::core(), "ByteStream: a {}-unit string does not fit a 32-bit length",
                  value.size());
    failed_ = true;
    return;
  }
  Write<std::uint32_t>(static_cast<std::uint32_t>(value.size()));
  Write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(value.data()),
                                      value.size() * sizeof(char16_t)));
}

}  // namespace qel::stream
