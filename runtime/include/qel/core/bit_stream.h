#pragma once

// A cursor that reads and writes bit fields most-significant-bit first over
// a caller-owned byte buffer (the XMA decoder's packet headers, frame lengths
// and frame bits).
//
// Bit position p lies in byte p / 8, numbered from the byte's most significant
// bit (0) to its least significant (7); an n-bit field at p is the big-endian
// number formed by bits p .. p + n - 1. A field is at most 64 - (p % 8) bits
// (57 when p is not byte-aligned). Every move clamps to the stream's size.
// Reads and writes use a 64-bit window from the current byte, limited to the
// buffer's ceil(size_bits / 8) bytes: bits past the end read as zero and are
// never written. One thread at a time; the buffer is not owned.

#include <cstddef>
#include <cstdint>

namespace qel::stream {

class BitStream {
 public:
  BitStream(std::uint8_t* buffer, std::size_t size_in_bits);

  std::uint8_t* buffer() const { return buffer_; }
  std::size_t offset_bits() const { return offset_bits_; }
  std::size_t size_bits() const { return size_bits_; }

  void SetOffset(std::size_t offset_bits);
  std::size_t BitsRemaining() const { return size_bits_ - offset_bits_; }
  void Advance(std::size_t num_bits);

  // The next num_bits bits, without moving.
  std::uint64_t Peek(std::size_t num_bits) const;
  // Peek, then Advance.
  std::uint64_t Read(std::size_t num_bits);
  // Stores the low num_bits bits of value at the position, most significant
  // first, leaving every other bit unchanged; then advances. Returns true.
  bool Write(std::uint64_t value, std::size_t num_bits);
  // Copies the next num_bits bits into `dest`, each keeping its position
  // within its byte: the first bit lands at bit (offset % 8) of dest[0],
  // byte-aligned middles are block copies, and a final partial byte lands in
  // the top bits of the next dest byte. Bits of dest outside the copied ones
  // are kept. At most the remaining bits are copied; advances (clamped).
  // Returns offset % 8 as it was before the copy.
  std::size_t Copy(std::uint8_t* dest, std::size_t num_bits);

 private:
  std::uint64_t LoadWindow(std::size_t byte_offset) const;
  void StoreWindow(std::size_t byte_offset, std::uint64_t window);

  std::uint8_t* buffer_;
  std::size_t offset_bits_ = 0;
  std::size_t size_bits_;
};

}  // namespace qel::stream
