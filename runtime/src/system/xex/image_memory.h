#pragma once

// Guest memory as the executable-image loader sees it: the heap that holds an
// image's base address, reduced to the operations the reader, the patch step
// and the load's completion perform. GuestImageMemory implements it over the
// guest heaps (BaseHeap::Reset, AllocFixed, Decommit, Protect, Release and the
// heap's host translation); tests implement it over a host buffer. Called on
// the thread that loads the module; an implementation guards its own page
// tables.

#include <cstdint>
#include <span>

namespace qel::runtime {

class ImageMemory {
 public:
  virtual ~ImageMemory() = default;

  // The page size of the heap that holds `address`; 0 when no heap does.
  virtual std::uint32_t PageSize(std::uint32_t address) const = 0;

  // Whether one heap holds the whole of [address, address + size).
  virtual bool HoldsRange(std::uint32_t address, std::uint64_t size) const = 0;

  // Forgets every allocation of the heap that holds `address` (contents
  // stay), before an image range is allocated there. The module calls it for
  // the title image only, never for an image loaded beside the title.
  virtual void ResetHeap(std::uint32_t address) = 0;

  // Reserves and commits [address, address + size) read-write at exactly that
  // address (alignment 4096) in the heap that holds `address`; false when the
  // heap refuses, the range leaves the heap, wraps past 4 GiB or (over guest
  // heaps) already holds an allocation, which an image must never overwrite.
  virtual bool AllocFixed(std::uint32_t address, std::uint32_t size) = 0;

  // Decommits [address, address + size) in the heap that holds `address`.
  virtual bool Decommit(std::uint32_t address, std::uint32_t size) = 0;

  // Makes the committed pages of [address, address + size) readable and
  // writable; false when the heap refuses (a size of 0, pages outside one
  // region or not committed).
  virtual bool Protect(std::uint32_t address, std::uint32_t size) = 0;

  // Frees the allocation that starts at `address`.
  virtual bool Release(std::uint32_t address) = 0;

  // The host address of `address` in the heap that holds it (guest memory
  // base + address + the heap's host offset), whether committed or not; null
  // when no heap holds it. Not for access: for records that name the place.
  virtual std::uint8_t* HostPointer(std::uint32_t address) const = 0;

  // The host bytes of [address, address + size) when one heap holds the whole
  // range and all of it is committed and writable; empty otherwise (and for a
  // size of 0).
  virtual std::span<std::uint8_t> Translate(std::uint32_t address, std::uint32_t size) = 0;

  // The same for reading: committed and readable is enough.
  virtual std::span<const std::uint8_t> View(std::uint32_t address, std::uint32_t size) const = 0;
};

}  // namespace qel::runtime
