/*
 * Reserves the guest's 4 GiB address range in host memory and lets tests commit the parts they
 * use. Reads and writes go through at(), which translates the guest address, and keep values
 * big-endian whatever the host's order. A range must be committed before it is accessed, and a
 * failed reservation or commit ends the process.
 */
#include "qel_test/guest_address_space.h"

#include <cstdio>
#include <cstdlib>

#include "qel/core/memory.h"
#include "qel/memory/address_layout.h"

namespace qel::test {

namespace {
// 4 GiB of guest addresses plus the top view's shift, in whole granules.
constexpr std::size_t kReservedBytes = (std::size_t{1} << 32) + 0x10000;
}  // namespace

GuestAddressSpace::GuestAddressSpace() {
  base_ = static_cast<std::uint8_t*>(memory::AllocFixed(
      nullptr, kReservedBytes, memory::AllocationType::kReserve, memory::PageAccess::kReadWrite));
  if (!base_) {
    std::fprintf(stderr, "GuestAddressSpace: cannot reserve %zu bytes\n", kReservedBytes);
    std::abort();
  }
}

GuestAddressSpace::~GuestAddressSpace() {
  memory::DeallocFixed(base_, 0, memory::DeallocationType::kRelease);
}

void GuestAddressSpace::Commit(std::uint32_t address, std::size_t length) {
  // Just the start is translated, so a range should not cross into the shifted top view.
  if (!memory::AllocFixed(at(address), length, memory::AllocationType::kCommit,
                          memory::PageAccess::kReadWrite)) {
    std::fprintf(stderr, "GuestAddressSpace: cannot commit %08X+%zu\n", address, length);
    std::abort();
  }
}

std::uint8_t* GuestAddressSpace::at(std::uint32_t address) {
  return TranslateGuestAddress(base_, address);
}

void GuestAddressSpace::Write16(std::uint32_t address, std::uint16_t value) {
  at(address)[0] = static_cast<std::uint8_t>(value >> 8);
  at(address)[1] = static_cast<std::uint8_t>(value);
}

void GuestAddressSpace::Write32(std::uint32_t address, std::uint32_t value) {
  // The high half goes to the lower address: 0x11223344 is stored as 11 22 33 44. Each half is
  // translated on its own.
  Write16(address, static_cast<std::uint16_t>(value >> 16));
  Write16(address + 2, static_cast<std::uint16_t>(value));
}

std::uint16_t GuestAddressSpace::Read16(std::uint32_t address) {
  return static_cast<std::uint16_t>((at(address)[0] << 8) | at(address)[1]);
}

std::uint32_t GuestAddressSpace::Read32(std::uint32_t address) {
  return (std::uint32_t{Read16(address)} << 16) | Read16(address + 2);
}

}  // namespace qel::test
