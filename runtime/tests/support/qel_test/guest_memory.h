#pragma once

// An initialised guest address space for tests, with big-endian accessors
// that go through the runtime's own translation.
//
// Only one may live at a time: guest memory installs the process-wide
// memory-mapped I/O fault handler. Construction records a test failure when
// the address space cannot be built; fixtures check ok().

#include <cstdint>
#include <memory>

#include "qel/memory/xmemory.h"

namespace qel::test {

class GuestMemory {
 public:
  GuestMemory();
  ~GuestMemory();
  GuestMemory(const GuestMemory&) = delete;
  GuestMemory& operator=(const GuestMemory&) = delete;

  memory::Memory& memory() { return *memory_; }
  memory::Memory* operator->() { return memory_.get(); }
  bool ok() const { return ok_; }

  // Commits physical memory [0, size) read-write behind the guest's
  // 0xA0000000 window (64 KiB pages), so that guest stores through the
  // window reach the physical write watches. False when it cannot.
  static constexpr std::uint32_t kPhysicalWindow = 0xA0000000;
  bool CommitPhysicalWindow(std::uint32_t size);

  // Big-endian guest values at a guest address.
  std::uint32_t Read32(std::uint32_t address) const;
  void Write32(std::uint32_t address, std::uint32_t value);
  std::uint8_t Read8(std::uint32_t address) const;
  void Write8(std::uint32_t address, std::uint8_t value);

 private:
  std::unique_ptr<memory::Memory> memory_;
  bool ok_ = false;
};

}  // namespace qel::test
