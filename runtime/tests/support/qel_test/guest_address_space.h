#pragma once

// The whole 32-bit guest address space as the runtime translates it, for
// tests that need guest addresses anywhere (the physical views at
// 0xE0000000 and above, which lie 0x1000 bytes further into the host range):
// host address space reserved without access, with pages committed on
// request. Values are written and read big-endian byte by byte,
// independently of the runtime's byte-order code.

#include <cstddef>
#include <cstdint>

namespace qel::test {

class GuestAddressSpace {
 public:
  // Reserves the range; the test aborts when the host refuses.
  GuestAddressSpace();
  ~GuestAddressSpace();
  GuestAddressSpace(const GuestAddressSpace&) = delete;
  GuestAddressSpace& operator=(const GuestAddressSpace&) = delete;

  // The guest memory base handed to guest functions.
  std::uint8_t* base() { return base_; }
  // Makes the pages that hold guest [address, address + length) readable and
  // writable (zero when first committed).
  void Commit(std::uint32_t address, std::size_t length);
  // Host pointer of a guest address, by the runtime's translation rule.
  std::uint8_t* at(std::uint32_t address);

  void Write16(std::uint32_t address, std::uint16_t value);
  void Write32(std::uint32_t address, std::uint32_t value);
  std::uint16_t Read16(std::uint32_t address);
  std::uint32_t Read32(std::uint32_t address);

 private:
  std::uint8_t* base_ = nullptr;
};

}  // namespace qel::test
