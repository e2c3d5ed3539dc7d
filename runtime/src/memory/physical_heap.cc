// Windows onto physical memory: allocations made in the physical heap and
// pinned in the window, and the frees and protection changes that pass
// through both (the write watches are in write_watch.cc).

#include "qel/memory/physical_heap.h"

#include <algorithm>

#include "qel/core/bit_math.h"
#include "qel/core/global_critical_region.h"
#include "qel/core/logging.h"
#include "qel/memory/xmemory.h"

namespace qel::memory {

namespace {

std::uint32_t RoundUpToPage(std::uint32_t value, std::uint32_t page_size) {
  if (value == 0) return page_size;
  const std::uint64_t rounded = RoundUp<std::uint64_t>(value, page_size);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(rounded, 0x100000000ull - page_size));
}

struct WindowSpan {
  std::uint32_t address;
  std::uint32_t size;
};

// The whole pages of a heap that [address, address + size) touches (one page
// for size 0), clamped to the heap; an address outside the heap comes back
// as it is, for the heaps to refuse.
WindowSpan WholePages(const BaseHeap& heap, std::uint32_t address, std::uint32_t size) {
  const std::uint32_t base = heap.heap_base();
  if (address < base || address - base >= heap.heap_size()) return {address, size};
  const std::uint64_t offset = address - base;
  const std::uint64_t first = RoundDown<std::uint64_t>(offset, heap.page_size());
  const std::uint64_t end = std::min<std::uint64_t>(
      RoundUp<std::uint64_t>(offset + std::max<std::uint32_t>(size, 1), heap.page_size()),
      heap.heap_size());
  return {base + static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(end - first)};
}

}  // namespace

PhysicalHeap::PhysicalHeap() = default;
PhysicalHeap::~PhysicalHeap() = default;

void PhysicalHeap::Initialize(Memory* memory, std::uint8_t* membase, HeapType heap_type,
                              std::uint32_t heap_base, std::uint32_t heap_size,
                              std::uint32_t page_size, VirtualHeap* parent_heap) {
  std::uint32_t granularity = memory ? memory->system_allocation_granularity()
                                     : static_cast<std::uint32_t>(allocation_granularity());
  const std::uint32_t host_address_offset = HeapHostAddressOffset(heap_base, granularity);
  BaseHeap::Initialize(memory, membase, heap_type, heap_base, heap_size, page_size,
                       host_address_offset);
  parent_heap_ = parent_heap;
  system_page_size_ = static_cast<std::uint32_t>(memory::page_size());
  system_page_count_ = static_cast<std::uint32_t>(
      (std::uint64_t{heap_size} + host_address_offset + system_page_size_ - 1) / system_page_size_);
  system_page_flags_.assign((system_page_count_ + 63) / 64, 0);
}

std::uint32_t PhysicalHeap::GetPhysicalAddress(std::uint32_t address) const {
  return address - heap_base_ + physical_offset();
}

bool PhysicalHeap::Alloc(std::uint32_t size, std::uint32_t alignment,
                         std::uint32_t allocation_type, std::uint32_t protect, bool,
                         std::uint32_t* out_address) {
  *out_address = 0;
  size = RoundUpToPage(size, page_size_);
  alignment = RoundUpToPage(alignment, page_size_);
  std::lock_guard lock(lock_);
  const std::uint32_t p = physical_offset();
  // Always from the top of physical memory, whatever the caller asked.
  std::uint32_t parent_address = 0;
  if (!parent_heap_->AllocRange(p, heap_size_ - 1 + p, size, alignment, allocation_type, protect,
                                true, &parent_address)) {
    QEL_LOG_ERROR(log::sys(), "PhysicalHeap::Alloc unable to alloc physical memory in parent heap");
    return false;
  }
  std::uint32_t address = parent_address - p + heap_base_;
  // Pinned with the page size: the alignment placed the physical pages (the
  // window maps them 1:1) and must not round the window region beyond them,
  // or its spare pages would reach physical memory that others are given.
  if (!BaseHeap::AllocFixed(address, size, page_size_, allocation_type, protect)) {
    QEL_LOG_ERROR(log::sys(), "PhysicalHeap::Alloc unable to pin physical memory in physical heap");
    // The physical pages would otherwise stay allocated with no window
    // address to free them through.
    parent_heap_->Release(parent_address);
    return false;
  }
  *out_address = address;
  return true;
}

bool PhysicalHeap::AllocRange(std::uint32_t low_address, std::uint32_t high_address,
                              std::uint32_t size, std::uint32_t alignment,
                              std::uint32_t allocation_type, std::uint32_t protect, bool top_down,
                              std::uint32_t* out_address) {
  *out_address = 0;
  size = RoundUpToPage(size, page_size_);
  alignment = RoundUpToPage(alignment, page_size_);
  std::lock_guard lock(lock_);
  const std::uint32_t p = physical_offset();
  high_address = std::min(high_address, heap_base_ + heap_size_ - 1);
  if (high_address < heap_base_) {
    // Entirely below the window: no physical range corresponds.
    QEL_LOG_ERROR(log::sys(), "PhysicalHeap::Alloc unable to alloc physical memory in parent heap");
    return false;
  }
  std::uint32_t parent_low = (low_address > heap_base_ ? low_address - heap_base_ : 0) + p;
  std::uint32_t parent_high = high_address - heap_base_ + p;
  std::uint32_t parent_address = 0;
  if (!parent_heap_->AllocRange(parent_low, parent_high, size, alignment, allocation_type,
                                protect, top_down, &parent_address)) {
    QEL_LOG_ERROR(log::sys(), "PhysicalHeap::Alloc unable to alloc physical memory in parent heap");
    return false;
  }
  std::uint32_t address = parent_address - p + heap_base_;
  if (!BaseHeap::AllocFixed(address, size, page_size_, allocation_type, protect)) {
    QEL_LOG_ERROR(log::sys(), "PhysicalHeap::Alloc unable to pin physical memory in physical heap");
    parent_heap_->Release(parent_address);
    return false;
  }
  *out_address = address;
  return true;
}

bool PhysicalHeap::AllocFixed(std::uint32_t base_address, std::uint32_t size,
                              std::uint32_t alignment, std::uint32_t allocation_type,
                              std::uint32_t protect) {
  size = RoundUpToPage(size, page_size_);
  alignment = RoundUpToPage(alignment, page_size_);
  std::lock_guard lock(lock_);
  const std::uint32_t parent_base = base_address - heap_base_ + physical_offset();
  // Whether the parent call makes a new region, which a refused pin gives
  // back; pages that were already allocated stay with their owner.
  bool parent_was_free = false;
  if (allocation_type & kAllocReserve) {
    HeapAllocationInfo info;
    parent_was_free = base_address >= heap_base_ && parent_base < parent_heap_->heap_size() &&
                      parent_heap_->QueryRegionInfo(parent_base, &info) &&
                      info.state == kPageStateFree && info.region_size >= size;
  }
  // The alignment checks the base but never grows the size (a plain heap's
  // AllocFixed rounds the size up to it): with an aligned base the parent is
  // asked for the window's page size, so that it holds exactly the pages the
  // window pins. A base off the alignment keeps it, for the parent's warning.
  const std::uint32_t parent_alignment = parent_base % alignment == 0 ? page_size_ : alignment;
  if (!parent_heap_->AllocFixed(parent_base, size, parent_alignment, allocation_type, protect)) {
    QEL_LOG_ERROR(log::sys(), "PhysicalHeap::Alloc unable to alloc physical memory in parent heap");
    return false;
  }
  if (!BaseHeap::AllocFixed(base_address, size, page_size_, allocation_type, protect)) {
    QEL_LOG_ERROR(log::sys(), "PhysicalHeap::Alloc unable to pin physical memory in physical heap");
    if (parent_was_free) parent_heap_->Release(parent_base);
    return false;
  }
  return true;
}

bool PhysicalHeap::AllocSystemHeap(std::uint32_t size, std::uint32_t alignment,
                                   std::uint32_t allocation_type, std::uint32_t protect,
                                   bool top_down, std::uint32_t* out_address) {
  return Alloc(size, alignment, allocation_type, protect, top_down, out_address);
}

bool PhysicalHeap::Decommit(std::uint32_t address, std::uint32_t size) {
  // This window drops whole pages of its own: the parent and the watches are
  // told the same bytes, not only the ones asked for (a 64 KiB window page
  // holds sixteen physical pages).
  const WindowSpan span = WholePages(*this, address, size);
  auto global_lock = thread::global_critical_region::AcquireDirect();
  const std::uint32_t physical_address = GetPhysicalAddress(span.address);
  const std::uint32_t parent_size = parent_heap_->heap_size();
  // The 0xE0000000 window's last page has no physical memory behind it.
  if (physical_address < parent_size &&
      !parent_heap_->Decommit(physical_address,
                              std::min(span.size, parent_size - physical_address))) {
    QEL_LOG_ERROR(log::sys(), "PhysicalHeap::Decommit failed due to parent heap failure");
    return false;
  }
  TriggerCallbacks(std::move(global_lock), span.address, span.size, true, true, true);
  return BaseHeap::Decommit(span.address, span.size);
}

bool PhysicalHeap::Release(std::uint32_t base_address, std::uint32_t* out_region_size) {
  auto global_lock = thread::global_critical_region::AcquireDirect();
  if (!parent_heap_->Release(GetPhysicalAddress(base_address), out_region_size)) {
    QEL_LOG_ERROR(log::sys(), "PhysicalHeap::Release failed due to parent heap failure");
    return false;
  }
  std::uint32_t region_size = 0;
  if (QuerySize(base_address, &region_size)) {
    TriggerCallbacks(std::move(global_lock), base_address, region_size, true, true, true);
  }
  return BaseHeap::Release(base_address, out_region_size);
}

bool PhysicalHeap::Protect(std::uint32_t address, std::uint32_t size, std::uint32_t protect,
                           std::uint32_t* old_protect) {
  // Whole window pages, as in Decommit: the window's host protection changes
  // for all of them, so every watch on them must go, and the physical pages
  // take the same protection. A zero size is left for the heaps to refuse.
  const WindowSpan span = size ? WholePages(*this, address, size) : WindowSpan{address, size};
  auto global_lock = thread::global_critical_region::AcquireDirect();
  if (protect & kProtectWrite) {
    TriggerCallbacks(std::move(global_lock), span.address, span.size, true, true, false);
  }
  if (!parent_heap_->Protect(GetPhysicalAddress(span.address), span.size, protect, old_protect)) {
    QEL_LOG_ERROR(log::sys(), "PhysicalHeap::Protect failed due to parent heap failure");
    return false;
  }
  return BaseHeap::Protect(span.address, span.size, protect, nullptr);
}

}  // namespace qel::memory
