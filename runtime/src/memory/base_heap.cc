// Page heaps: first-fit allocation over a flat page table, regions,
// protection, queries, the map dump and saved state.

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>
#include <string>

#include <fmt/format.h>

#include "qel/core/bit_math.h"
#include "qel/core/byte_stream.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/memory/heap.h"

QEL_DECLARE_BOOL(protect_on_release);
QEL_DECLARE_BOOL(scribble_heap);

namespace qel::memory {

namespace {

constexpr std::uint8_t kScribbleByte = 0xCD;

// Rounding in 64 bits: a size or address near 4 GiB must not wrap to a small
// value (and so to a small allocation).
std::uint32_t RoundUpToPage(std::uint32_t value, std::uint32_t page_size) {
  if (value == 0) return page_size;
  return static_cast<std::uint32_t>(std::min(RoundUp<std::uint64_t>(value, page_size),
                                             RoundDown<std::uint64_t>(0xFFFFFFFF, page_size)));
}

bool IsWritable(std::uint32_t protect) {
  return (protect & (kProtectWrite | kProtectWriteCombine)) != 0;
}

// Guest pages are scribbled only where the host lets the runtime write: a
// write-only guest protect leaves the host pages inaccessible.
bool ShouldScribble(std::uint32_t protect) {
  return (protect & kProtectWrite) && ToPageAccess(protect) == PageAccess::kReadWrite &&
         QEL_FLAG(scribble_heap);
}

AllocationType HostAllocationType(std::uint32_t allocation_type) {
  return (allocation_type & kAllocCommit) ? AllocationType::kCommit : AllocationType::kReserve;
}

}  // namespace

PageAccess ToPageAccess(std::uint32_t protect) {
  if (!(protect & kProtectRead)) return PageAccess::kNoAccess;
  return IsWritable(protect) ? PageAccess::kReadWrite : PageAccess::kReadOnly;
}

std::uint32_t FromPageAccess(PageAccess access) {
  switch (access) {
    case PageAccess::kReadOnly:
    case PageAccess::kExecuteReadOnly:
      return kProtectRead;
    case PageAccess::kReadWrite:
    case PageAccess::kExecuteReadWrite:
      return kProtectRead | kProtectWrite;
    default:
      return 0;
  }
}

BaseHeap::BaseHeap() = default;
BaseHeap::~BaseHeap() = default;

void BaseHeap::Initialize(Memory* memory, std::uint8_t* membase, HeapType heap_type,
                          std::uint32_t heap_base, std::uint32_t heap_size,
                          std::uint32_t page_size, std::uint32_t host_address_offset) {
  memory_ = memory;
  membase_ = membase;
  heap_type_ = heap_type;
  heap_base_ = heap_base;
  heap_size_ = heap_size;
  page_size_ = page_size;
  page_size_shift_ = static_cast<std::uint32_t>(std::countr_zero(page_size));
  host_address_offset_ = host_address_offset;
  page_table_.assign(heap_size / page_size, PageEntry{});
  unreserved_page_count_ = static_cast<std::uint32_t>(page_table_.size());
}

void BaseHeap::Dispose() {
  for (std::size_t page = 0; page < page_table_.size();) {
    const PageEntry& entry = page_table_[page];
    if (entry.used() && entry.base_page == page) {
      DeallocFixed(TranslateRelative(static_cast<std::uint32_t>(page) << page_size_shift_), 0,
                   DeallocationType::kRelease);
    }
    page += std::max<std::uint32_t>(entry.used() ? entry.region_page_count : 1, 1);
  }
}

void BaseHeap::Reset() {
  std::fill(page_table_.begin(), page_table_.end(), PageEntry{});
}

bool BaseHeap::Alloc(std::uint32_t size, std::uint32_t alignment, std::uint32_t allocation_type,
                     std::uint32_t protect, bool top_down, std::uint32_t* out_address) {
  size = RoundUpToPage(size, page_size_);
  alignment = RoundUpToPage(alignment, page_size_);
  std::uint32_t top_reserve = 0;
  if (heap_type_ == HeapType::kVirtual) {
    top_reserve = page_size_ == 0x10000 ? 0xF1000000u : 0xF0000000u;
  }
  std::uint32_t low = heap_base_;
  std::uint32_t high = heap_base_ + heap_size_ - 1 + top_reserve;
  return AllocRange(low, high, size, alignment, allocation_type, protect, top_down, out_address);
}

bool BaseHeap::AllocSystemHeap(std::uint32_t size, std::uint32_t alignment,
                               std::uint32_t allocation_type, std::uint32_t protect,
                               bool top_down, std::uint32_t* out_address) {
  size = RoundUpToPage(size, page_size_);
  alignment = RoundUpToPage(alignment, page_size_);
  std::uint32_t low = heap_base_;
  std::uint32_t high = heap_base_ + heap_size_ - 1;
  if (heap_type_ == HeapType::kVirtual) low = heap_base_ + heap_size_ - 0x10000000;
  return AllocRange(low, high, size, alignment, allocation_type, protect, top_down, out_address);
}

bool BaseHeap::AllocRange(std::uint32_t low_address, std::uint32_t high_address,
                          std::uint32_t size, std::uint32_t alignment,
                          std::uint32_t allocation_type, std::uint32_t protect, bool top_down,
                          std::uint32_t* out_address) {
  *out_address = 0;
  alignment = RoundUpToPage(alignment, page_size_);
  size = RoundUpToPage(size, page_size_);
  std::uint32_t page_count = size >> page_size_shift_;

  // The high address is the last usable byte: it is clamped, never rounded
  // up (rounding would hand out the page just above the range).
  std::uint64_t heap_last = std::uint64_t{heap_base_} + heap_size_ - 1;
  std::uint64_t low =
      std::max<std::uint64_t>(RoundUp<std::uint64_t>(low_address, alignment), heap_base_);
  std::uint64_t high = std::min<std::uint64_t>(high_address, heap_last);
  if (high < low) {
    QEL_LOG_ERROR(log::sys(), "BaseHeap::Alloc invalid requested range");
    return false;
  }
  std::uint64_t table_last = page_table_.size() - 1;
  std::uint64_t low_page = std::min((low - heap_base_) >> page_size_shift_, table_last);
  std::uint64_t high_page = std::min((high - heap_base_) >> page_size_shift_, table_last);
  if (high_page < low_page) {
    QEL_LOG_ERROR(log::sys(), "BaseHeap::Alloc invalid requested page range");
    return false;
  }
  if (page_count == 0 || page_count > high_page - low_page + 1) {
    QEL_LOG_ERROR(log::sys(), "BaseHeap::Alloc page count too big for requested range");
    return false;
  }

  std::lock_guard lock(lock_);
  const std::int64_t page_alignment = alignment >> page_size_shift_;
  const std::int64_t count = page_count;
  const std::int64_t first = static_cast<std::int64_t>(low_page);
  const std::int64_t last_start = static_cast<std::int64_t>(high_page) - count + 1;
  // The first used page of the window at `start`, or -1 when all are free.
  auto first_used = [&](std::int64_t start) -> std::int64_t {
    for (std::int64_t i = start; i < start + count; ++i) {
      if (page_table_[static_cast<std::size_t>(i)].used()) return i;
    }
    return -1;
  };
  std::int64_t found = -1;
  if (top_down) {
    std::int64_t candidate = last_start / page_alignment * page_alignment;
    while (candidate >= first) {
      if (page_table_[static_cast<std::size_t>(candidate)].used()) {
        candidate -= page_alignment;
        continue;
      }
      std::int64_t used = first_used(candidate);
      if (used < 0) {
        found = candidate;
        break;
      }
      if (used < count) break;
      candidate = (used - count) / page_alignment * page_alignment;
    }
  } else {
    std::int64_t candidate = first;
    while (candidate <= last_start) {
      if (page_table_[static_cast<std::size_t>(candidate)].used()) {
        candidate += page_alignment;
        continue;
      }
      std::int64_t used = first_used(candidate);
      if (used < 0) {
        found = candidate;
        break;
      }
      candidate = (used / page_alignment + 1) * page_alignment;
    }
  }
  if (found < 0) {
    QEL_LOG_ERROR(log::sys(), "BaseHeap::Alloc failed to find contiguous range");
    return false;
  }
  std::uint32_t start_page = static_cast<std::uint32_t>(found);
  std::uint8_t* host = TranslateRelative(start_page << page_size_shift_);
  if (allocation_type != kAllocReserve) {
    if (!memory::AllocFixed(host, std::size_t{page_count} * page_size_,
                            HostAllocationType(allocation_type), ToPageAccess(protect))) {
      QEL_LOG_ERROR(log::sys(), "BaseHeap::Alloc failed to alloc range from host");
      return false;
    }
    if (ShouldScribble(protect)) std::fill_n(host, std::size_t{page_count} * page_size_, kScribbleByte);
  }
  for (std::uint32_t i = start_page; i < start_page + page_count; ++i) {
    PageEntry& entry = page_table_[i];
    if (!entry.used()) --unreserved_page_count_;
    entry.base_page = start_page;
    entry.region_page_count = page_count;
    entry.allocation_protect = protect & 0xF;
    entry.current_protect = protect & 0xF;
    entry.reserved = 1;
    entry.committed = (allocation_type & kAllocCommit) ? 1 : 0;
  }
  *out_address = heap_base_ + (start_page << page_size_shift_);
  return true;
}

bool BaseHeap::AllocFixed(std::uint32_t base_address, std::uint32_t size,
                          std::uint32_t alignment, std::uint32_t allocation_type,
                          std::uint32_t protect) {
  alignment = RoundUpToPage(alignment, page_size_);
  if (base_address % alignment != 0) {
    if (base_address % page_size_ != 0) {
      QEL_LOG_ERROR(log::sys(),
                    "BaseHeap::AllocFixed invalid base alignment: base={:08X} page_size={:08X} "
                    "requested_alignment={:08X} heap={:08X}-{:08X}",
                    base_address, page_size_, alignment, heap_base_, heap_base_ + heap_size_ - 1);
      return false;
    }
    QEL_LOG_WARN(log::sys(),
                 "BaseHeap::AllocFixed clamping alignment from {:08X} to page size {:08X} for "
                 "base={:08X}",
                 alignment, page_size_, base_address);
    alignment = page_size_;
  }
  std::uint64_t rounded = size ? RoundUp<std::uint64_t>(size, alignment) : page_size_;
  std::uint64_t page_count = rounded >> page_size_shift_;
  std::uint64_t start_page = static_cast<std::uint32_t>(base_address - heap_base_) >> page_size_shift_;
  std::uint64_t end_page = start_page + page_count - 1;
  if (base_address < heap_base_ || start_page >= page_table_.size() ||
      end_page >= page_table_.size()) {
    QEL_LOG_ERROR(log::sys(), "BaseHeap::AllocFixed passed out of range address range");
    return false;
  }

  std::lock_guard lock(lock_);
  for (std::uint64_t i = start_page; i <= end_page; ++i) {
    const PageEntry& entry = page_table_[i];
    if (allocation_type == kAllocReserve) {
      if (entry.used()) {
        QEL_LOG_ERROR(log::sys(),
                      "BaseHeap::AllocFixed attempting to reserve an already reserved range");
        return false;
      }
    } else if (allocation_type == kAllocCommit) {
      if (!entry.reserved) {
        QEL_LOG_WARN(log::sys(), "BaseHeap::AllocFixed attempting commit on unreserved page");
        allocation_type = kAllocReserve | kAllocCommit;
        break;
      }
    }
  }
  std::uint8_t* host = TranslateRelative(static_cast<std::uint32_t>(start_page << page_size_shift_));
  std::size_t bytes = static_cast<std::size_t>(page_count) * page_size_;
  if (allocation_type != kAllocReserve) {
    if (!memory::AllocFixed(host, bytes, HostAllocationType(allocation_type),
                            ToPageAccess(protect))) {
      QEL_LOG_ERROR(log::sys(), "BaseHeap::AllocFixed failed to alloc range from host");
      return false;
    }
    if (ShouldScribble(protect)) std::fill_n(host, bytes, kScribbleByte);
  }
  for (std::uint64_t i = start_page; i <= end_page; ++i) {
    PageEntry& entry = page_table_[i];
    if (allocation_type & kAllocReserve) {
      if (!entry.used()) --unreserved_page_count_;
      entry.base_page = static_cast<std::uint32_t>(start_page);
      entry.region_page_count = static_cast<std::uint32_t>(page_count);
    }
    entry.allocation_protect = protect & 0xF;
    entry.current_protect = protect & 0xF;
    entry.reserved = 1;
    entry.committed = (allocation_type & kAllocCommit) ? 1 : 0;
  }
  return true;
}

void BaseHeap::DropPageContents(std::uint32_t first_page, std::uint32_t last_page) {
  // The console hands out zeroed pages on commit: the host hole is punched
  // now, and the pages keep their host access so that stray accesses behave
  // as they did before.
  std::uint32_t page = first_page;
  while (page <= last_page) {
    const PageEntry& entry = page_table_[page];
    if (!entry.committed) {
      ++page;
      continue;
    }
    std::uint32_t run_end = page + 1;
    while (run_end <= last_page && page_table_[run_end].committed &&
           page_table_[run_end].current_protect == entry.current_protect) {
      ++run_end;
    }
    std::uint8_t* host = TranslateRelative(page << page_size_shift_);
    std::size_t bytes = std::size_t{run_end - page} * page_size_;
    if (DeallocFixed(host, bytes, DeallocationType::kDecommit)) {
      memory::AllocFixed(host, bytes, AllocationType::kCommit,
                         ToPageAccess(entry.current_protect));
    }
    page = run_end;
  }
}

bool BaseHeap::Decommit(std::uint32_t address, std::uint32_t size) {
  std::uint32_t table_last = static_cast<std::uint32_t>(page_table_.size() - 1);
  std::uint64_t rounded = size ? RoundUp<std::uint64_t>(size, page_size_) : page_size_;
  std::uint64_t first = static_cast<std::uint32_t>(address - heap_base_) >> page_size_shift_;
  std::uint64_t last = first + (rounded >> page_size_shift_) - 1;
  std::uint32_t first_page = static_cast<std::uint32_t>(std::min<std::uint64_t>(first, table_last));
  std::uint32_t last_page = static_cast<std::uint32_t>(std::min<std::uint64_t>(last, table_last));
  std::lock_guard lock(lock_);
  DropPageContents(first_page, last_page);
  for (std::uint32_t i = first_page; i <= last_page; ++i) page_table_[i].committed = 0;
  return true;
}

bool BaseHeap::Release(std::uint32_t base_address, std::uint32_t* out_region_size) {
  std::lock_guard lock(lock_);
  if (base_address < heap_base_ || base_address - heap_base_ >= heap_size_) return false;
  std::uint32_t page = (base_address - heap_base_) >> page_size_shift_;
  if (page >= page_table_.size()) return false;
  const PageEntry& entry = page_table_[page];
  // A free page starts no region: releasing it must not report success.
  if (entry.base_page != page || !entry.used()) {
    QEL_LOG_ERROR(log::sys(), "BaseHeap::Release failed because address is not a region start");
    return false;
  }
  if (heap_base_ == 0 && page == 0) {
    QEL_LOG_ERROR(log::sys(), "BaseHeap::Release: Attempt to free 0!");
    return false;
  }
  std::uint32_t region_pages = std::min<std::uint32_t>(
      entry.region_page_count, static_cast<std::uint32_t>(page_table_.size()) - page);
  std::uint32_t region_bytes = region_pages * page_size_;
  if (out_region_size) *out_region_size = region_bytes;

  std::uint32_t host_page = static_cast<std::uint32_t>(page_size());
  std::uint32_t offset = page << page_size_shift_;
  if ((page_size_ == host_page || (region_bytes % host_page == 0 && offset % host_page == 0)) &&
      QEL_FLAG(protect_on_release)) {
    if (!memory::Protect(TranslateRelative(offset), region_bytes, PageAccess::kNoAccess,
                         nullptr)) {
      QEL_LOG_WARN(log::sys(), "BaseHeap::Release failed due to host VirtualProtect failure");
    }
  }
  for (std::uint32_t i = page; i < page + region_pages; ++i) {
    page_table_[i] = PageEntry{};
    ++unreserved_page_count_;
  }
  return true;
}

bool BaseHeap::Protect(std::uint32_t address, std::uint32_t size, std::uint32_t protect,
                       std::uint32_t* old_protect) {
  if (size == 0) {
    QEL_LOG_ERROR(log::sys(), "BaseHeap::Protect failed due to zero size");
    return false;
  }
  std::uint32_t start_page = (address - heap_base_) >> page_size_shift_;
  if (start_page >= page_table_.size()) {
    QEL_LOG_ERROR(log::sys(), "BaseHeap::Protect failed due to out-of-bounds base address {:08X}",
                  address);
    return false;
  }
  std::uint64_t end_page =
      (std::uint64_t{address} + size - 1 - heap_base_) >> page_size_shift_;
  if (end_page >= page_table_.size()) {
    QEL_LOG_ERROR(log::sys(),
                  "BaseHeap::Protect failed due to out-of-bounds range ({:08X} bytes from {:08x})",
                  size, address);
    return false;
  }

  std::lock_guard lock(lock_);
  std::uint32_t region = page_table_[start_page].base_page;
  for (std::uint64_t i = start_page; i <= end_page; ++i) {
    const PageEntry& entry = page_table_[i];
    if (entry.base_page != region) {
      QEL_LOG_ERROR(log::sys(), "BaseHeap::Protect failed due to request spanning regions");
      return false;
    }
    if (!entry.committed) {
      QEL_LOG_ERROR(log::sys(), "BaseHeap::Protect failed due to uncommitted page");
      return false;
    }
  }
  std::uint64_t page_count = end_page - start_page + 1;
  std::uint64_t bytes = page_count << page_size_shift_;
  std::uint64_t offset = std::uint64_t{start_page} << page_size_shift_;
  std::uint32_t host_page = static_cast<std::uint32_t>(page_size());
  if (page_size_ != host_page && (bytes % host_page != 0 || offset % host_page != 0)) {
    QEL_LOG_WARN(log::sys(), "BaseHeap::Protect: ignoring request as not 4k page aligned");
    return false;
  }
  PageAccess old_access = PageAccess::kNoAccess;
  if (!memory::Protect(TranslateRelative(static_cast<std::uint32_t>(offset)),
                       static_cast<std::size_t>(bytes), ToPageAccess(protect),
                       old_protect ? &old_access : nullptr)) {
    QEL_LOG_ERROR(log::sys(), "BaseHeap::Protect failed due to host VirtualProtect failure");
    return false;
  }
  if (old_protect) *old_protect = FromPageAccess(old_access);
  for (std::uint64_t i = start_page; i <= end_page; ++i) {
    page_table_[i].current_protect = protect & 0xF;
  }
  return true;
}

bool BaseHeap::QueryRegionInfo(std::uint32_t base_address, HeapAllocationInfo* out_info) {
  std::uint32_t page = (base_address - heap_base_) >> page_size_shift_;
  if (base_address < heap_base_ || page >= page_table_.size()) {
    QEL_LOG_ERROR(log::sys(), "BaseHeap::QueryRegionInfo base page out of range");
    return false;
  }
  std::lock_guard lock(lock_);
  const PageEntry& entry = page_table_[page];
  *out_info = HeapAllocationInfo{};
  out_info->base_address = base_address;
  std::uint32_t run = 0;
  if (entry.used()) {
    out_info->allocation_base = heap_base_ + (entry.base_page << page_size_shift_);
    out_info->allocation_protect = entry.allocation_protect;
    out_info->allocation_size = entry.region_page_count * page_size_;
    out_info->state = entry.state();
    out_info->protect = entry.current_protect;
    for (std::size_t i = page; i < page_table_.size(); ++i) {
      const PageEntry& other = page_table_[i];
      if (other.base_page != entry.base_page || other.state() != entry.state() ||
          other.current_protect != entry.current_protect) {
        break;
      }
      ++run;
    }
  } else {
    for (std::size_t i = page; i < page_table_.size() && !page_table_[i].used(); ++i) ++run;
  }
  out_info->region_size = run * page_size_;
  return true;
}

bool BaseHeap::QuerySize(std::uint32_t address, std::uint32_t* out_size) {
  std::uint32_t page = (address - heap_base_) >> page_size_shift_;
  if (address < heap_base_ || page >= page_table_.size()) {
    QEL_LOG_ERROR(log::sys(), "BaseHeap::QuerySize base page out of range");
    *out_size = 0;
    return false;
  }
  std::lock_guard lock(lock_);
  *out_size = page_table_[page].region_page_count * page_size_;
  return true;
}

bool BaseHeap::QueryBaseAndSize(std::uint32_t* in_out_address, std::uint32_t* out_size) {
  std::uint32_t page = (*in_out_address - heap_base_) >> page_size_shift_;
  if (*in_out_address < heap_base_ || page >= page_table_.size()) {
    QEL_LOG_ERROR(log::sys(), "BaseHeap::QuerySize base page out of range");
    *out_size = 0;
    return false;
  }
  std::lock_guard lock(lock_);
  const PageEntry& entry = page_table_[page];
  *in_out_address = heap_base_ + (entry.base_page << page_size_shift_);
  *out_size = entry.region_page_count * page_size_;
  return true;
}

bool BaseHeap::QueryProtect(std::uint32_t address, std::uint32_t* out_protect) {
  std::uint32_t page = (address - heap_base_) >> page_size_shift_;
  if (address < heap_base_ || page >= page_table_.size()) {
    QEL_LOG_ERROR(log::sys(), "BaseHeap::QueryProtect base page out of range");
    *out_protect = 0;
    return false;
  }
  std::lock_guard lock(lock_);
  *out_protect = page_table_[page].current_protect;
  return true;
}

PageAccess BaseHeap::QueryRangeAccess(std::uint32_t low_address, std::uint32_t high_address) {
  if (high_address < low_address || low_address < heap_base_ ||
      high_address - heap_base_ >= heap_size_) {
    return PageAccess::kNoAccess;
  }
  std::uint32_t first = (low_address - heap_base_) >> page_size_shift_;
  std::uint32_t last = (high_address - heap_base_) >> page_size_shift_;
  std::lock_guard lock(lock_);
  bool all_writable = true;
  for (std::uint32_t i = first; i <= last; ++i) {
    std::uint32_t protect = page_table_[i].current_protect;
    if (!(protect & kProtectRead)) return PageAccess::kNoAccess;
    if (!IsWritable(protect)) all_writable = false;
  }
  return all_writable ? PageAccess::kReadWrite : PageAccess::kReadOnly;
}

std::uint32_t BaseHeap::GetUnreservedPageCount() {
  std::lock_guard lock(lock_);
  std::uint32_t count = 0;
  for (std::size_t page = 0; page < page_table_.size();) {
    const PageEntry& entry = page_table_[page];
    if (!entry.used()) {
      ++count;
      ++page;
    } else {
      page += std::max<std::uint32_t>(entry.region_page_count, 1);
    }
  }
  return count;
}

std::uint32_t BaseHeap::unreserved_page_count() const {
  std::lock_guard lock(lock_);
  return unreserved_page_count_;
}

void BaseHeap::DumpMap() {
  std::lock_guard lock(lock_);
  const std::string rule(66, '-');
  auto line = [](const std::string& text) { QEL_LOG_ERROR(log::sys(), "{}", text); };
  line(rule);
  line(fmt::format("Heap: {:08X}-{:08X}", heap_base_, heap_base_ + heap_size_ - 1));
  line(rule);
  line(fmt::format("            Heap Base: {:08X}", heap_base_));
  line(fmt::format("            Heap Size: {0} ({0:08X})", heap_size_));
  line(fmt::format("            Page Size: {0} ({0:08X})", page_size_));
  line(fmt::format("           Page Count: {}", page_table_.size()));
  line(fmt::format("  Host Address Offset: {0} ({0:08X})", host_address_offset_));
  bool free_open = false;
  std::uint32_t free_start = 0;
  std::uint32_t free_pages = 0;
  const std::uint32_t count = static_cast<std::uint32_t>(page_table_.size());
  for (std::uint32_t page = 0; page < count;) {
    const PageEntry& entry = page_table_[page];
    if (!entry.used()) {
      if (!free_open) {
        free_open = true;
        free_start = page;
        free_pages = 0;
      }
      ++free_pages;
      ++page;
      continue;
    }
    std::uint32_t address = heap_base_ + (page << page_size_shift_);
    if (free_open) {
      line(fmt::format("  {:08X}-{:08X} {:6d}p {:10d}b unreserved",
                       heap_base_ + (free_start << page_size_shift_), address, free_pages,
                       std::uint64_t{free_pages} * page_size_));
      free_open = false;
    }
    std::uint32_t pages = std::max<std::uint32_t>(entry.region_page_count, 1);
    line(fmt::format("  {:08X}-{:08X} {:6d}p {:10d}b {} {}{}", address,
                     address + pages * page_size_, pages, std::uint64_t{pages} * page_size_,
                     entry.committed ? "COM" : "RES",
                     (entry.current_protect & kProtectRead) ? "R" : " ",
                     (entry.current_protect & kProtectWrite) ? "W" : " "));
    page += pages;
  }
  if (free_open) {
    line(fmt::format("  {:08X}-{:08X} - {} unreserved pages)",
                     heap_base_ + (free_start << page_size_shift_), heap_base_ + heap_size_ - 1,
                     count - free_start));
  }
}

bool BaseHeap::Save(stream::ByteStream* stream) {
  QEL_LOG_DEBUG(log::sys(), "Heap {:08X}-{:08X}", heap_base_, heap_base_ + heap_size_ - 1);
  std::vector<std::uint8_t> zeros;
  for (std::size_t page = 0; page < page_table_.size(); ++page) {
    const PageEntry& entry = page_table_[page];
    std::uint32_t words[2];
    std::memcpy(words, &entry, sizeof(words));
    stream->Write(words[0]);
    stream->Write(words[1]);
    if (!entry.committed) continue;
    std::uint8_t* host = TranslateRelative(static_cast<std::uint32_t>(page) << page_size_shift_);
    PageAccess old_access = PageAccess::kNoAccess;
    if (!memory::Protect(host, page_size_, PageAccess::kReadWrite, &old_access)) {
      // Not readable on the host: keep the stream's layout with zeros.
      QEL_LOG_ERROR(log::sys(), "Heap {:08X}: page {:08X} could not be read for saving",
                    heap_base_, heap_base_ + (static_cast<std::uint32_t>(page) << page_size_shift_));
      zeros.resize(page_size_);
      stream->Write(std::span<const std::uint8_t>(zeros));
      continue;
    }
    stream->Write(std::span<const std::uint8_t>(host, page_size_));
    memory::Protect(host, page_size_, old_access, nullptr);
  }
  return !stream->failed();
}

bool BaseHeap::Restore(stream::ByteStream* stream) {
  QEL_LOG_DEBUG(log::sys(), "Heap {:08X}-{:08X}", heap_base_, heap_base_ + heap_size_ - 1);
  // Checked in full before anything changes: a truncated or corrupt stream
  // leaves the heap as it was.
  const std::size_t count = page_table_.size();
  const std::size_t start_offset = stream->offset();
  std::vector<PageEntry> restored(count);
  for (std::size_t page = 0; page < count; ++page) {
    std::uint32_t words[2];
    words[0] = stream->Read<std::uint32_t>();
    words[1] = stream->Read<std::uint32_t>();
    PageEntry& entry = restored[page];
    std::memcpy(&entry, words, sizeof(words));
    if (entry.committed) stream->Advance(page_size_);
    if (stream->failed() || stream->offset() > stream->data_length()) {
      QEL_LOG_ERROR(log::sys(), "Heap {:08X}: saved state ends at page {}", heap_base_, page);
      return false;
    }
    bool region_fits = entry.base_page <= page &&
                       entry.region_page_count > page - entry.base_page &&
                       std::size_t{entry.base_page} + entry.region_page_count <= count;
    if (entry.used() ? !region_fits : (entry.committed || entry.region_page_count != 0)) {
      QEL_LOG_ERROR(log::sys(), "Heap {:08X}: saved page {} describes no region of the heap",
                    heap_base_, page);
      return false;
    }
  }
  stream->set_offset(start_offset);
  for (std::size_t page = 0; page < count; ++page) {
    stream->Advance(sizeof(PageEntry));
    const PageEntry& entry = restored[page];
    if (!entry.committed) continue;
    std::uint8_t* host = TranslateRelative(static_cast<std::uint32_t>(page) << page_size_shift_);
    memory::AllocFixed(host, page_size_, AllocationType::kCommit, PageAccess::kReadWrite);
    if (!memory::Protect(host, page_size_, PageAccess::kReadWrite, nullptr)) {
      QEL_LOG_ERROR(log::sys(), "Heap {:08X}: page {:08X} could not be committed for restoring",
                    heap_base_, heap_base_ + (static_cast<std::uint32_t>(page) << page_size_shift_));
      stream->Advance(page_size_);
      continue;
    }
    stream->Read(std::span<std::uint8_t>(host, page_size_));
    std::uint32_t protect = entry.current_protect;
    PageAccess access = PageAccess::kNoAccess;
    if ((protect & kProtectRead) && (protect & kProtectWrite)) {
      access = PageAccess::kReadWrite;
    } else if (protect & kProtectRead) {
      access = PageAccess::kReadOnly;
    }
    memory::Protect(host, page_size_, access, nullptr);
  }
  page_table_ = std::move(restored);
  // The free-page counter is not part of the stream: count the free pages
  // of the restored table.
  std::uint32_t unreserved = 0;
  for (const PageEntry& entry : page_table_) unreserved += entry.used() ? 0 : 1;
  unreserved_page_count_ = unreserved;
  return true;
}

VirtualHeap::VirtualHeap() = default;
VirtualHeap::~VirtualHeap() = default;

void VirtualHeap::Initialize(Memory* memory, std::uint8_t* membase, HeapType heap_type,
                             std::uint32_t heap_base, std::uint32_t heap_size,
                             std::uint32_t page_size) {
  BaseHeap::Initialize(memory, membase, heap_type, heap_base, heap_size, page_size, 0);
}

}  // namespace qel::memory
