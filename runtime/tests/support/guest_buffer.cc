/*
 * Provides a bounds-checked block of guest memory whose first byte has guest address 0. The sized
 * accessors all go through ReadBig and WriteBig, which keep values big-endian, and a range outside
 * the buffer aborts the process with a message.
 */
#include "qel_test/guest_buffer.h"

#include <cstdio>
#include <cstdlib>

namespace qel::test {

GuestBuffer::GuestBuffer(std::size_t size, std::uint8_t fill) : bytes_(size, fill) {}

void GuestBuffer::CheckRange(std::uint32_t address, std::size_t length) const {
  // Compares by subtraction so that a huge length cannot wrap. In a 16-byte buffer, address 12
  // allows up to 4 bytes and address 16 allows none.
  if (address > bytes_.size() || length > bytes_.size() - address) {
    std::fprintf(stderr, "GuestBuffer: guest range %08X+%zu outside the %zu-byte buffer\n", address,
                 length, bytes_.size());
    std::abort();
  }
}

std::uint8_t* GuestBuffer::at(std::uint32_t address, std::size_t length) {
  // The check covers the given length alone, so the caller must not go past it through the
  // pointer.
  CheckRange(address, length);
  return bytes_.data() + address;
}

std::uint64_t GuestBuffer::ReadBig(std::uint32_t address, std::size_t length) const {
  CheckRange(address, length);
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < length; ++i) {
    value = (value << 8) | bytes_[address + i];
  }
  return value;
}

void GuestBuffer::WriteBig(std::uint32_t address, std::uint64_t value, std::size_t length) {
  CheckRange(address, length);
  for (std::size_t i = 0; i < length; ++i) {
    // Fills from the last byte back: 0x1234 in two bytes puts 34 at address + 1, then 12 at
    // address. The length may be 8 at most, the width of the value.
    bytes_[address + length - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

void GuestBuffer::Write8(std::uint32_t address, std::uint8_t value) { WriteBig(address, value, 1); }
void GuestBuffer::Write16(std::uint32_t address, std::uint16_t value) {
  WriteBig(address, value, 2);
}
void GuestBuffer::Write32(std::uint32_t address, std::uint32_t value) {
  WriteBig(address, value, 4);
}
void GuestBuffer::Write64(std::uint32_t address, std::uint64_t value) {
  WriteBig(address, value, 8);
}

std::uint8_t GuestBuffer::Read8(std::uint32_t address) const {
  return static_cast<std::uint8_t>(ReadBig(address, 1));
}
std::uint16_t GuestBuffer::Read16(std::uint32_t address) const {
  return static_cast<std::uint16_t>(ReadBig(address, 2));
}
std::uint32_t GuestBuffer::Read32(std::uint32_t address) const {
  return static_cast<std::uint32_t>(ReadBig(address, 4));
}
std::uint64_t GuestBuffer::Read64(std::uint32_t address) const { return ReadBig(address, 8); }

}  // namespace qel::test
