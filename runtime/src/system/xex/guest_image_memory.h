#pragma once

// ImageMemory over the guest heaps of one qel::memory::Memory: each call goes
// to the heap that holds the address it names (the image heaps for every
// console image, though any heap serves).
//
// Allocation refuses a range that already holds an allocation: an image
// loaded beside the title must never take over the title's pages, which a
// reserve-and-commit over reserved pages would otherwise do silently.
//
// Ownership: made by an XexModule over its dispatcher's guest memory, which
// outlives it. Threads: the loading thread; every heap takes its own lock
// (Reset takes none, as the heap's own contract says).

#include <cstdint>
#include <span>

#include "system/xex/image_memory.h"

namespace qel::memory {
class BaseHeap;
class Memory;
}  // namespace qel::memory

namespace qel::runtime {

class GuestImageMemory final : public ImageMemory {
 public:
  explicit GuestImageMemory(memory::Memory* memory);
  ~GuestImageMemory() override;

  std::uint32_t PageSize(std::uint32_t address) const override;
  bool HoldsRange(std::uint32_t address, std::uint64_t size) const override;
  void ResetHeap(std::uint32_t address) override;
  bool AllocFixed(std::uint32_t address, std::uint32_t size) override;
  bool Decommit(std::uint32_t address, std::uint32_t size) override;
  bool Protect(std::uint32_t address, std::uint32_t size) override;
  bool Release(std::uint32_t address) override;
  std::uint8_t* HostPointer(std::uint32_t address) const override;
  std::span<std::uint8_t> Translate(std::uint32_t address, std::uint32_t size) override;
  std::span<const std::uint8_t> View(std::uint32_t address, std::uint32_t size) const override;

 private:
  // The heap that holds all of [address, address + size), or null.
  memory::BaseHeap* HeapHolding(std::uint32_t address, std::uint64_t size) const;
  // The host bytes of the range when every page is committed and allows at
  // least `writable` access; null otherwise.
  std::uint8_t* Accessible(std::uint32_t address, std::uint32_t size, bool writable) const;

  memory::Memory* memory_;  // not owned
};

}  // namespace qel::runtime
