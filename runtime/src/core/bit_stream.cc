#include "qel/core/bit_stream.h"

#include <algorithm>
#include <cstring>

#include "qel/core/byte_order.h"

namespace qel::stream {

namespace {

constexpr std::uint64_t LowMask(std::size_t num_bits) {
  return num_bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << num_bits) - 1;
}

}  // namespace

BitStream::BitStream(std::uint8_t* buffer, std::size_t size_in_bits)
    : buffer_(buffer), size_bits_(size_in_bits) {}

void BitStream::SetOffset(std::size_t offset_bits) {
  offset_bits_ = std::min(offset_bits, size_bits_);
}

void BitStream::Advance(std::size_t num_bits) {
  offset_bits_ += std::min(num_bits, BitsRemaining());
}

std::uint64_t BitStream::LoadWindow(std::size_t byte_offset) const {
  // The window is the 8 bytes from byte_offset, big-endian. Near the end only
  // the buffer's own bytes are read; the rest of the window is zero.
  std::size_t size_bytes = (size_bits_ + 7) / 8;
  // Whole windows (all but the last few bytes) in one load: every frame
  // scan and bit copy of the audio decoder comes through here.
  if (byte_offset < size_bytes && size_bytes - byte_offset >= 8) {
    return LoadBigEndian<std::uint64_t>(buffer_ + byte_offset);
  }
  std::size_t available =
      byte_offset < size_bytes ? std::min<std::size_t>(8, size_bytes - byte_offset) : 0;
  std::uint8_t bytes[8] = {};
  if (available) {
    std::memcpy(bytes, buffer_ + byte_offset, available);
  }
  std::uint64_t window = 0;
  for (std::uint8_t b : bytes) {
    window = (window << 8) | b;
  }
  return window;
}

void BitStream::StoreWindow(std::size_t byte_offset, std::uint64_t window) {
  std::size_t size_bytes = (size_bits_ + 7) / 8;
  if (byte_offset < size_bytes && size_bytes - byte_offset >= 8) {
    StoreBigEndian<std::uint64_t>(buffer_ + byte_offset, window);
    return;
  }
  std::size_t available =
      byte_offset < size_bytes ? std::min<std::size_t>(8, size_bytes - byte_offset) : 0;
  std::uint8_t bytes[8];
  for (int i = 7; i >= 0; --i) {
    bytes[i] = static_cast<std::uint8_t>(window);
    window >>= 8;
  }
  if (available) {
    std::memcpy(buffer_ + byte_offset, bytes, available);
  }
}

std::uint64_t BitStream::Peek(std::size_t num_bits) const {
  if (num_bits == 0) {
    return 0;
  }
  std::size_t shift = 64 - num_bits - (offset_bits_ % 8);
  return (LoadWindow(offset_bits_ / 8) >> shift) & LowMask(num_bits);
}

std::uint64_t BitStream::Read(std::size_t num_bits) {
  std::uint64_t value = Peek(num_bits);
  Advance(num_bits);
  return value;
}

bool BitStream::Write(std::uint64_t value, std::size_t num_bits) {
  if (num_bits != 0) {
    std::size_t byte_offset = offset_bits_ / 8;
    std::size_t shift = 64 - num_bits - (offset_bits_ % 8);
    std::uint64_t mask = LowMask(num_bits) << shift;
    std::uint64_t window = LoadWindow(byte_offset);
    window = (window & ~mask) | ((value << shift) & mask);
    StoreWindow(byte_offset, window);
  }
  Advance(num_bits);
  return true;
}

std::size_t BitStream::Copy(std::uint8_t* dest, std::size_t num_bits) {
  const std::size_t first_bit = offset_bits_ % 8;
  std::size_t remaining = std::min(num_bits, BitsRemaining());
  std::size_t source = offset_bits_ / 8;
  std::size_t out = 0;

  if (first_bit != 0 && remaining != 0) {
    // The rest of the current source byte goes to the same bit positions of
    // dest[0].
    std::size_t head = std::min(8 - first_bit, remaining);
    std::uint8_t mask =
        static_cast<std::uint8_t>((0xFFu >> first_bit) & (0xFFu << (8 - first_bit - head)));
    dest[0] = static_cast<std::uint8_t>((dest[0] & ~mask) | (buffer_[source] & mask));
    remaining -= head;
    ++source;
    out = 1;
  }
  if (std::size_t whole = remaining / 8; whole != 0) {
    std::memcpy(dest + out, buffer_ + source, whole);
    source += whole;
    out += whole;
    remaining -= whole * 8;
  }
  if (remaining != 0) {
    // The last bits are the top bits of the next source byte.
    std::uint8_t mask = static_cast<std::uint8_t>(0xFFu << (8 - remaining));
    dest[out] = static_cast<std::uint8_t>((dest[out] & ~mask) | (buffer_[source] & mask));
  }
  Advance(num_bits);
  return first_bit;
}

}  // namespace qel::stream
