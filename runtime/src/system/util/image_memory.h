#pragma once

// Guest memory as the executable-image reader sees it: the heap that holds an
// image's base address, reduced to the operations the reader and the patch
// step perform. The module's load sequence implements it over the guest heaps
// (BaseHeap::Reset, AllocFixed, Decommit and the heap's host translation);
// tests implement it over a host buffer. Called on the thread that loads the
// module; an implementation guards its own page tables.

#include <cstdint>
#include <span>

namespace qel::runtime {

class ImageMemory {
 public:
  virtual ~ImageMemory() = default;

  // The page size of the heap that holds `address`; 0 when no heap does.
  virtual std::uint32_t PageSize(std::uint32_t address) const = 0;

  // Forgets every allocation of the heap that holds `address` (contents
  // stay), before an image range is allocated there. Only the title image may
  // reset its heap: an implementation used for a second image into the heap
  // that holds the title leaves the title's allocations alone.
  virtual void ResetHeap(std::uint32_t address) = 0;

  // Reserves and commits [address, address + size) read-write at exactly that
  // address (alignment 4096) in the heap that holds `address`; false when the
  // heap refuses, the range leaves the heap or it wraps past 4 GiB.
  virtual bool AllocFixed(std::uint32_t address, std::uint32_t size) = 0;

  // Decommits [address, address + size) in the heap that holds `address`.
  virtual bool Decommit(std::uint32_t address, std::uint32_t size) = 0;

  // The host bytes of [address, address + size) when one heap holds the whole
  // range and all of it is committed; empty otherwise.
  virtual std::span<std::uint8_t> Translate(std::uint32_t address, std::uint32_t size) = 0;
};

}  // namespace qel::runtime
