/*
 * Reserves, protects, releases and exposes guest memory for an executable image. Each operation on
 * an address first goes through HeapHolding, which finds the heap and refuses a range that leaves
 * it, so a range cannot span two heaps. Translate and View also pass through Accessible, which
 * checks page state and protection before giving out host memory. Failures come back as false,
 * zero, null or an empty span.
 */
#include "system/xex/guest_image_memory.h"

#include "qel/core/logging.h"
#include "qel/core/memory.h"
#include "qel/memory/heap.h"
#include "qel/memory/xmemory.h"

namespace qel::runtime {

namespace {

constexpr std::uint32_t kImageAlignment = 4096;

}  // namespace

GuestImageMemory::GuestImageMemory(memory::Memory* memory) : memory_(memory) {}

GuestImageMemory::~GuestImageMemory() = default;

memory::BaseHeap* GuestImageMemory::HeapHolding(std::uint32_t address, std::uint64_t size) const {
  memory::BaseHeap* heap = memory_ ? memory_->LookupHeap(address) : nullptr;
  if (heap == nullptr) {
    return nullptr;
  }
  // Added in 64 bits because a heap may end at the top of the address space: base 0x80000000 plus
  // size 0x80000000 would wrap to 0 in 32 bits.
  const std::uint64_t heap_end = std::uint64_t{heap->heap_base()} + heap->heap_size();
  if (address < heap->heap_base() || size > heap_end - address) {
    return nullptr;
  }
  return heap;
}

std::uint32_t GuestImageMemory::PageSize(std::uint32_t address) const {
  memory::BaseHeap* heap = HeapHolding(address, 1);
  return heap ? heap->page_size() : 0;
}

bool GuestImageMemory::HoldsRange(std::uint32_t address, std::uint64_t size) const {
  return HeapHolding(address, size) != nullptr;
}

// Acts on the whole heap holding the address, not just on one image in it.
void GuestImageMemory::ResetHeap(std::uint32_t address) {
  if (memory::BaseHeap* heap = HeapHolding(address, 1)) {
    heap->Reset();
  }
}

bool GuestImageMemory::AllocFixed(std::uint32_t address, std::uint32_t size) {
  memory::BaseHeap* heap = HeapHolding(address, size);
  if (heap == nullptr) {
    return false;
  }
  // A reserve-and-commit over reserved pages would succeed and hand another
  // image's (or the title's) pages to this one.
  const std::uint64_t end = std::uint64_t{address} + (size ? size : 1);
  // Held in 64 bits so that the loop can reach an end of 0x100000000. A zero size still checks the
  // page at the address.
  std::uint64_t cursor = address;
  while (cursor < end) {
    memory::HeapAllocationInfo info;
    // A zero region size would leave the cursor in place and the loop running forever.
    if (!heap->QueryRegionInfo(static_cast<std::uint32_t>(cursor), &info) ||
        info.region_size == 0) {
      return false;
    }
    // One region that is not free refuses the whole range before anything is allocated. With 4 KiB
    // pages, a cursor at 0x82001800 in a free region of 0x3000 bytes moves on to 0x82001000 +
    // 0x3000 = 0x82004000.
    if (info.state != memory::kPageStateFree) {
      QEL_LOG_ERROR(log::core(),
                    "XEX image range {:08X}-{:08X} meets the allocation at {:08X} ({:#x} bytes)",
                    address, end, info.allocation_base, info.allocation_size);
      return false;
    }
    // region_size counts from the queried page, whose start may lie below it.
    cursor = (cursor & ~std::uint64_t{heap->page_size() - 1}) + info.region_size;
  }
  return heap->AllocFixed(address, size, kImageAlignment,
                          memory::kAllocReserve | memory::kAllocCommit,
                          memory::kProtectRead | memory::kProtectWrite);
}

bool GuestImageMemory::Decommit(std::uint32_t address, std::uint32_t size) {
  memory::BaseHeap* heap = HeapHolding(address, size);
  return heap != nullptr && heap->Decommit(address, size);
}

bool GuestImageMemory::Protect(std::uint32_t address, std::uint32_t size) {
  memory::BaseHeap* heap = HeapHolding(address, size);
  // A zero size is refused here, whereas Decommit passes it to the heap.
  return heap != nullptr && size != 0 &&
         heap->Protect(address, size, memory::kProtectRead | memory::kProtectWrite);
}

bool GuestImageMemory::Release(std::uint32_t address) {
  memory::BaseHeap* heap = HeapHolding(address, 1);
  return heap != nullptr && heap->Release(address);
}

// Checks only that a heap holds the address, not that the page is committed or readable;
// Accessible does that.
std::uint8_t* GuestImageMemory::HostPointer(std::uint32_t address) const {
  memory::BaseHeap* heap = HeapHolding(address, 1);
  return heap ? heap->TranslateRelative(address - heap->heap_base()) : nullptr;
}

std::uint8_t* GuestImageMemory::Accessible(std::uint32_t address, std::uint32_t size,
                                           bool writable) const {
  memory::BaseHeap* heap = HeapHolding(address, size);
  if (heap == nullptr || size == 0) {
    return nullptr;
  }
  // The last byte is inclusive, so a range ending at the top does not wrap: 0xFFFFF000 with size
  // 0x1000 gives 0xFFFFFFFF. The zero size excluded above would underflow here.
  const std::uint32_t last = address + (size - 1);
  const memory::PageAccess access = heap->QueryRangeAccess(address, last);
  if (access == memory::PageAccess::kNoAccess ||
      (writable && access != memory::PageAccess::kReadWrite)) {
    return nullptr;
  }
  // Reserved pages carry a protection too: only the state tells committed ones.
  const std::uint64_t end = std::uint64_t{address} + size;
  std::uint64_t cursor = address;
  // Each region in the range has to be committed; a single reserved or free one refuses it all.
  while (cursor < end) {
    memory::HeapAllocationInfo info;
    if (!heap->QueryRegionInfo(static_cast<std::uint32_t>(cursor), &info) ||
        info.state != memory::kPageStateCommitted || info.region_size == 0) {
      return nullptr;
    }
    cursor = (cursor & ~std::uint64_t{heap->page_size() - 1}) + info.region_size;
  }
  return heap->TranslateRelative(address - heap->heap_base());
}

// Needs read-write access to the whole range, while View accepts read-only pages. An empty span
// means either refusal or a zero size.
std::span<std::uint8_t> GuestImageMemory::Translate(std::uint32_t address, std::uint32_t size) {
  std::uint8_t* host = Accessible(address, size, true);
  return host ? std::span<std::uint8_t>(host, size) : std::span<std::uint8_t>();
}

std::span<const std::uint8_t> GuestImageMemory::View(std::uint32_t address,
                                                     std::uint32_t size) const {
  const std::uint8_t* host = Accessible(address, size, false);
  return host ? std::span<const std::uint8_t>(host, size) : std::span<const std::uint8_t>();
}

}  // namespace qel::runtime
