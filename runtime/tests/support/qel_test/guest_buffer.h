#pragma once

// A host buffer standing in for guest memory at low guest addresses, for
// tests that call guest functions before the real guest address space is
// there: guest address A lies at base() + A. Values are written and read
// big-endian byte by byte, independently of the runtime's byte-order code.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qel::test {

class GuestBuffer {
 public:
  // Guest addresses 0 to size - 1; every byte starts as `fill`.
  explicit GuestBuffer(std::size_t size = 0x10000, std::uint8_t fill = 0);

  // The guest memory base handed to guest functions.
  std::uint8_t* base() { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  // Host pointer of a guest address; the range must lie inside the buffer
  // (checked, the test fails loudly otherwise).
  std::uint8_t* at(std::uint32_t address, std::size_t length = 1);

  void Write8(std::uint32_t address, std::uint8_t value);
  void Write16(std::uint32_t address, std::uint16_t value);
  void Write32(std::uint32_t address, std::uint32_t value);
  void Write64(std::uint32_t address, std::uint64_t value);
  std::uint8_t Read8(std::uint32_t address) const;
  std::uint16_t Read16(std::uint32_t address) const;
  std::uint32_t Read32(std::uint32_t address) const;
  std::uint64_t Read64(std::uint32_t address) const;

  // A copy of every byte, to check that a call left memory as it was.
  std::vector<std::uint8_t> Snapshot() const { return bytes_; }

 private:
  void CheckRange(std::uint32_t address, std::size_t length) const;
  std::uint64_t ReadBig(std::uint32_t address, std::size_t length) const;
  void WriteBig(std::uint32_t address, std::uint64_t value, std::size_t length);

  std::vector<std::uint8_t> bytes_;
};

}  // namespace qel::test
