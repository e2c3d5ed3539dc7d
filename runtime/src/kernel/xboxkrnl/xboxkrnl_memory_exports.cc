// Memory exports of xboxkrnl: guest virtual memory (allocate, free, protect,
// query), physical memory and its addresses, memory statistics, kernel pool
// blocks, kernel stacks, the image heaps' page queries and encrypted memory,
// followed by this file's logging stubs.
//
// All memory work is the guest heaps' (qel/memory/heap.h), reached through
// the kernel state's guest memory; the exports translate the console's
// arguments and flags and keep no state. They run on the calling guest
// thread and take no lock of their own: each heap call takes that heap's
// lock, so a sequence of heap calls is not atomic as a whole.
//
// Registered at static initialisation in the order of this file.

#include "kernel/xboxkrnl/xboxkrnl_memory_exports.h"

#include <algorithm>
#include <bit>
#include <iterator>

#include "qel/core/bit_math.h"
#include "qel/core/byte_order.h"
#include "qel/core/logging.h"
#include "qel/core/status.h"
#include "qel/kernel/export_marshal.h"
#include "qel/memory/address_layout.h"
#include "qel/memory/heap.h"
#include "qel/memory/physical_heap.h"
#include "qel/memory/xmemory.h"
#include "qel/system/kernel_state.h"

namespace qel::kernel::xboxkrnl {

namespace {

using memory::BaseHeap;
using memory::HeapType;
using memory::kAllocCommit;
using memory::kAllocReserve;
using memory::kProtectRead;
using memory::kProtectWrite;

// HeapAllocationInfo::state bits.
constexpr std::uint32_t kHeapStateReserved = 1;
constexpr std::uint32_t kHeapStateCommitted = 2;

// Guest allocation-type bits.
constexpr std::uint32_t kXMemCommit = 0x1000;
constexpr std::uint32_t kXMemReserve = 0x2000;
constexpr std::uint32_t kXMemDecommit = 0x4000;
constexpr std::uint32_t kXMemReset = 0x80000;
constexpr std::uint32_t kXMemTopDown = 0x100000;
constexpr std::uint32_t kXMemNoZero = 0x800000;
constexpr std::uint32_t kXMemLargePages = 0x20000000;
// Page-size bits of MmAllocatePhysicalMemoryEx's protection argument.
constexpr std::uint32_t kXMemPhysical64KPages = 0x20000000;
constexpr std::uint32_t kXMemPhysical16MPages = 0x80000000;

// NtQueryVirtualMemory's states and type.
constexpr std::uint32_t kXMemStateCommit = 0x1000;
constexpr std::uint32_t kXMemStateReserve = 0x2000;
constexpr std::uint32_t kXMemStateFree = 0x10000;
constexpr std::uint32_t kXMemTypePrivate = 0x20000;

constexpr std::uint32_t kPage4K = 0x1000;
constexpr std::uint32_t kPage64K = 0x10000;
constexpr std::uint32_t kPage16M = 0x1000000;

// Pool blocks: small blocks carry an 8-byte header, large ones are whole
// pages.
constexpr std::uint32_t kPoolHeaderSize = 8;
constexpr std::uint32_t kPoolLargestSmallBlock = 0xFD8;
constexpr std::uint32_t kPoolSmallAlignment = 0x40;
constexpr std::uint32_t kPoolLargeAlignment = 0x1000;
constexpr std::uint8_t kPoolHeaderMarker = 0xAA;
constexpr std::uint32_t kPoolDefaultTag = 0x656E6F4E;  // "enoN"

// Kernel stacks live in the top of the 64 KiB virtual heap.
constexpr memory::GuestRange kKernelStacks = memory::kKernelStackRange;

// Encrypted memory: the top of the 64 KiB image heap.
constexpr std::uint32_t kEncryptedLow = 0x8C000000;
constexpr std::uint32_t kEncryptedHigh = 0x8FFFFFFF;
constexpr std::uint32_t kEncryptedLargest = 0x1000000;
constexpr std::uint32_t kImageHeap64K = 0x80000000;

memory::Memory* GuestMemory() { return system::kernel_state()->memory(); }

// A 32-bit size rounded up to whole units, or the largest whole count of
// units when it would pass 4 GiB (no heap holds that much, so the heap
// refuses it by range). The sizes here round in 64 bits throughout: a size
// near 4 GiB must not wrap to a small one.
constexpr std::uint32_t RoundUpSize(std::uint32_t value, std::uint32_t unit) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(RoundUp<std::uint64_t>(value, unit), 0x100000000ull - unit));
}

bool IsVirtualHeap(const BaseHeap* heap) {
  return heap != nullptr && heap->heap_type() == HeapType::kVirtual;
}

// The request asks for exactly read-write access (read-only wins when both
// are given).
bool IsReadWriteRequest(std::uint32_t protect) {
  return !(protect & (kXPageReadOnly | kXPageExecuteRead)) &&
         (protect & (kXPageReadWrite | kXPageExecuteReadWrite));
}

}  // namespace

std::uint32_t ToXdkProtectFlags(std::uint32_t protect) {
  std::uint32_t result = 0;
  switch (protect & (kProtectRead | kProtectWrite)) {
    case 0:
      result = kXPageNoAccess;
      break;
    case kProtectRead:
      result = kXPageReadOnly;
      break;
    default:
      // Write-only pages are reported as read-write.
      result = kXPageReadWrite;
      break;
  }
  return result | ((protect & 0xC) << 7);
}

std::uint32_t FromXdkProtectFlags(std::uint32_t protect) {
  std::uint32_t result = 0;
  if (protect & (kXPageReadOnly | kXPageExecuteRead)) {
    result = kProtectRead;
  } else if (protect & (kXPageReadWrite | kXPageExecuteReadWrite)) {
    result = kProtectRead | kProtectWrite;
  }
  return result | ((protect >> 7) & 0xC);
}

// ---- virtual memory ----

X_STATUS NtAllocateVirtualMemory_entry(MappedPtr<endian_store<std::uint32_t>> base_addr_ptr,
                                       MappedPtr<endian_store<std::uint32_t>> region_size_ptr,
                                       std::uint32_t alloc_type, std::uint32_t protect,
                                       std::uint32_t debug_memory) {
  const std::uint32_t requested_base = base_addr_ptr ? base_addr_ptr->get() : 0;
  std::uint32_t region_size = region_size_ptr ? region_size_ptr->get() : 0;
  QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::trace,
                "[NtAllocateVirtualMemory] base={:#x} size={:#x} type={:#x} protect={:#x} debug={}",
                requested_base, region_size, alloc_type, protect, debug_memory);
  if (debug_memory != 0) {
    QEL_LOG_WARN(log::krnl(), "attmpted allocation to devkit memory area (debug_memory={})",
                 debug_memory);
  }
  if (!base_addr_ptr || !region_size_ptr || region_size == 0 ||
      !(alloc_type & (kXMemCommit | kXMemReserve | kXMemReset)) ||
      ((alloc_type & kXMemReset) && alloc_type != kXMemReset)) {
    return X_STATUS_INVALID_PARAMETER;
  }
  if (protect & kXPageExecuteMask) {
    QEL_LOG_WARN(log::krnl(), "Game setting EXECUTE bit on allocation");
  }

  memory::Memory* memory = GuestMemory();
  std::uint32_t page_size = (alloc_type & kXMemLargePages) ? kPage64K : kPage4K;
  if (requested_base != 0) {
    const BaseHeap* heap = memory->LookupHeap(requested_base);
    if (!IsVirtualHeap(heap)) {
      return X_STATUS_INVALID_PARAMETER;
    }
    page_size = heap->page_size();
  }

  const std::uint32_t base = RoundDown(requested_base, page_size);
  // A negative size (bit 31 set) counts back from 4 GiB.
  if (region_size & 0x80000000) {
    region_size = 0u - region_size;
  }
  // At most 0x80000000 here, so the rounding stays within 32 bits.
  const auto adjusted_size = static_cast<std::uint32_t>(
      RoundUp<std::uint64_t>(region_size, base != 0 ? page_size : kPage64K));

  if (alloc_type & kXMemReset) {
    QEL_LOG_ERROR(log::krnl(), "X_MEM_RESET not implemented");
  }

  std::uint32_t allocation_type = 0;
  if (alloc_type & kXMemReserve) allocation_type |= kAllocReserve;
  if (alloc_type & kXMemCommit) allocation_type |= kAllocCommit;
  // A reset names neither: the range is reserved, as for any other request.
  if (allocation_type == 0) allocation_type = kAllocReserve;
  const std::uint32_t heap_protect = FromXdkProtectFlags(protect);
  const bool top_down = (alloc_type & kXMemTopDown) != 0;

  BaseHeap* heap = nullptr;
  std::uint32_t address = 0;
  bool was_committed = false;
  if (base == 0) {
    // No base, or one inside the first page: anywhere in the heap of the
    // page size.
    heap = memory->LookupHeapByType(false, page_size);
    heap->Alloc(adjusted_size, page_size, allocation_type, heap_protect, top_down, &address);
  } else {
    heap = memory->LookupHeap(base);
    if (heap == nullptr) {
      return X_STATUS_INVALID_PARAMETER;
    }
    memory::HeapAllocationInfo info{};
    was_committed = heap->QueryRegionInfo(base, &info) && (info.state & kHeapStateCommitted);
    if (heap->AllocFixed(base, adjusted_size, page_size, allocation_type, heap_protect)) {
      address = base;
    }
  }
  if (address == 0) {
    return X_STATUS_NO_MEMORY;
  }

  if ((alloc_type & kXMemCommit) && !(alloc_type & kXMemNoZero)) {
    // The pages are zeroed through the host, which needs them writable for
    // the moment.
    const bool read_write = IsReadWriteRequest(protect);
    bool writable = read_write;
    if (!read_write) {
      writable = heap->Protect(address, adjusted_size, kProtectRead | kProtectWrite);
    }
    if (!was_committed) {
      if (writable) {
        memory->Zero(address, adjusted_size);
      } else {
        QEL_LOG_WARN(log::krnl(),
                     "NtAllocateVirtualMemory: {:#x} bytes at {:#x} could not be made writable "
                     "to be zeroed",
                     adjusted_size, address);
      }
    }
    if (!read_write && writable) {
      heap->Protect(address, adjusted_size, heap_protect);
    }
  }

  *base_addr_ptr = address;
  *region_size_ptr = adjusted_size;
  QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::trace,
                "[NtAllocateVirtualMemory] -> 0x0 addr={:#x} size={:#x}", address, adjusted_size);
  return X_STATUS_SUCCESS;
}

X_STATUS NtFreeVirtualMemory_entry(MappedPtr<endian_store<std::uint32_t>> base_addr_ptr,
                                   MappedPtr<endian_store<std::uint32_t>> region_size_ptr,
                                   std::uint32_t free_type, std::uint32_t debug_memory) {
  // The console reads both words unchecked; a null pointer is refused here
  // rather than followed.
  if (!base_addr_ptr || !region_size_ptr) {
    return X_STATUS_INVALID_PARAMETER;
  }
  const std::uint32_t base = base_addr_ptr->get();
  std::uint32_t region_size = region_size_ptr->get();
  QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::trace,
                "[NtFreeVirtualMemory] base={:#x} size={:#x} type={:#x} debug={}", base,
                region_size, free_type, debug_memory);
  if (base == 0) {
    return X_STATUS_MEMORY_NOT_ALLOCATED;
  }
  BaseHeap* heap = GuestMemory()->LookupHeap(base);
  if (!IsVirtualHeap(heap)) {
    return X_STATUS_INVALID_PARAMETER;
  }

  bool result = false;
  if (free_type == kXMemDecommit) {
    // The base stays as given; a size of 0 decommits one page.
    region_size = RoundUpSize(region_size == 0 ? 1 : region_size, heap->page_size());
    result = heap->Decommit(base, region_size);
  } else {
    result = heap->Release(base, &region_size);
  }
  if (!result) {
    return X_STATUS_UNSUCCESSFUL;
  }

  *base_addr_ptr = base;
  *region_size_ptr = region_size;
  QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::trace, "[NtFreeVirtualMemory] -> 0x0");
  return X_STATUS_SUCCESS;
}

X_STATUS NtProtectVirtualMemory_entry(MappedPtr<endian_store<std::uint32_t>> base_addr_ptr,
                                      MappedPtr<endian_store<std::uint32_t>> region_size_ptr,
                                      std::uint32_t protect,
                                      MappedPtr<endian_store<std::uint32_t>> old_protect_ptr,
                                      std::uint32_t /*debug_memory*/) {
  if (!base_addr_ptr || !region_size_ptr || region_size_ptr->get() == 0) {
    return X_STATUS_INVALID_PARAMETER;
  }
  if (protect & kXPageExecuteMask) {
    QEL_LOG_WARN(log::krnl(), "Game setting EXECUTE bit on protect");
    return X_STATUS_INVALID_PAGE_PROTECTION;
  }
  BaseHeap* heap = GuestMemory()->LookupHeap(base_addr_ptr->get());
  if (!IsVirtualHeap(heap)) {
    return X_STATUS_INVALID_PARAMETER;
  }

  const std::uint32_t base = RoundDown(base_addr_ptr->get(), heap->page_size());
  const std::uint32_t region_size = RoundUpSize(region_size_ptr->get(), heap->page_size());
  std::uint32_t old_protect = 0;
  if (!heap->Protect(base, region_size, FromXdkProtectFlags(protect), &old_protect)) {
    return X_STATUS_ACCESS_DENIED;
  }

  *base_addr_ptr = base;
  *region_size_ptr = region_size;
  if (old_protect_ptr) {
    *old_protect_ptr = ToXdkProtectFlags(old_protect);
  }
  return X_STATUS_SUCCESS;
}

X_STATUS NtQueryVirtualMemory_entry(std::uint32_t base_address,
                                    MappedPtr<X_MEMORY_BASIC_INFORMATION> memory_basic_information,
                                    std::uint32_t region_type) {
  // Region types 0 to 2 are all answered alike.
  if (region_type > 2) {
    return X_STATUS_INVALID_PARAMETER;
  }
  // The console writes through the record unchecked; a null one is refused.
  if (!memory_basic_information) {
    return X_STATUS_INVALID_PARAMETER;
  }
  BaseHeap* heap = GuestMemory()->LookupHeap(base_address);
  memory::HeapAllocationInfo info{};
  if (heap == nullptr || !heap->QueryRegionInfo(base_address, &info)) {
    return X_STATUS_INVALID_PARAMETER;
  }

  X_MEMORY_BASIC_INFORMATION& record = *memory_basic_information;
  record.base_address = info.base_address;
  record.allocation_base = info.allocation_base;
  record.allocation_protect = ToXdkProtectFlags(info.allocation_protect);
  record.region_size = info.region_size;
  if (info.state & kHeapStateCommitted) {
    record.state = kXMemStateCommit;
  } else if (info.state & kHeapStateReserved) {
    record.state = kXMemStateReserve;
  } else {
    record.state = kXMemStateFree;
  }
  record.protect = ToXdkProtectFlags(info.protect);
  record.type = kXMemTypePrivate;
  return X_STATUS_SUCCESS;
}

std::uint32_t MmQueryAddressProtect_entry(std::uint32_t base_address) {
  BaseHeap* heap = GuestMemory()->LookupHeap(base_address);
  std::uint32_t access = 0;
  if (heap == nullptr || !heap->QueryProtect(base_address, &access) || access == 0) {
    return 0;
  }
  return ToXdkProtectFlags(access);
}

void MmSetAddressProtect_entry(std::uint32_t base_address, std::uint32_t region_size,
                               std::uint32_t protect_bits) {
  // Exactly one access kind, or nothing is done.
  constexpr std::uint32_t kAccessBits = kXPageNoAccess | kXPageReadOnly | kXPageReadWrite |
                                        kXPageExecuteRead | kXPageExecuteReadWrite;
  if (std::popcount(protect_bits & kAccessBits) != 1) {
    return;
  }
  BaseHeap* heap = GuestMemory()->LookupHeap(base_address);
  if (heap == nullptr || heap->heap_type() == HeapType::kImage) {
    return;
  }
  heap->Protect(base_address, region_size, FromXdkProtectFlags(protect_bits));
}

std::uint32_t MmQueryAllocationSize_entry(std::uint32_t base_address) {
  BaseHeap* heap = GuestMemory()->LookupHeap(base_address);
  std::uint32_t size = 0;
  if (heap == nullptr || !heap->QuerySize(base_address, &size)) {
    return 0;
  }
  return size;
}

std::uint32_t MmIsAddressValid_entry(std::uint32_t address) {
  BaseHeap* heap = GuestMemory()->LookupHeap(address);
  if (heap == nullptr) {
    return 0;
  }
  return heap->QueryRangeAccess(address, address) != memory::PageAccess::kNoAccess ? 1 : 0;
}

// ---- physical memory ----

std::uint32_t MmAllocatePhysicalMemoryEx_entry(std::uint32_t flags, std::uint32_t region_size,
                                               std::uint32_t protect_bits,
                                               std::uint32_t min_addr_range,
                                               std::uint32_t max_addr_range,
                                               std::uint32_t alignment) {
  QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::trace,
                "[MmAllocatePhysicalMemoryEx] flags={:#x} size={:#x} protect={:#x} min={:#x} "
                "max={:#x} align={:#x}",
                flags, region_size, protect_bits, min_addr_range, max_addr_range, alignment);
  if (!(protect_bits & (kXPageReadOnly | kXPageReadWrite))) {
    QEL_LOG_ERROR(log::krnl(), "MmAllocatePhysicalMemoryEx: bad protection bits");
    return 0;
  }

  std::uint32_t page_size = kPage4K;
  if (protect_bits & kXMemPhysical64KPages) {
    page_size = kPage64K;
  } else if (protect_bits & kXMemPhysical16MPages) {
    page_size = kPage16M;
  }
  const std::uint64_t adjusted_alignment =
      alignment == 0 ? page_size : RoundUp<std::uint64_t>(alignment, page_size);
  const std::uint64_t adjusted_size =
      region_size == 0 ? page_size : RoundUp<std::uint64_t>(region_size, page_size);
  // Sizes that do not fit 32 bits once rounded fit no view either.
  if (adjusted_alignment > 0xFFFFFFFFull || adjusted_size > 0xFFFFFFFFull) {
    return 0;
  }

  auto* heap = static_cast<memory::PhysicalHeap*>(GuestMemory()->LookupHeapByType(true, page_size));
  const std::uint32_t heap_physical_base = heap->GetPhysicalAddress(heap->heap_base());
  const std::uint32_t heap_last_offset = heap->heap_size() - 1;
  auto to_view_address = [&](std::uint32_t physical_address) {
    const std::uint32_t offset =
        physical_address > heap_physical_base ? physical_address - heap_physical_base : 0;
    return heap->heap_base() + std::min(offset, heap_last_offset);
  };
  const std::uint32_t heap_min_addr = to_view_address(min_addr_range);
  const std::uint32_t heap_max_addr = to_view_address(max_addr_range);

  std::uint32_t base_address = 0;
  if (!heap->AllocRange(heap_min_addr, heap_max_addr, static_cast<std::uint32_t>(adjusted_size),
                        static_cast<std::uint32_t>(adjusted_alignment),
                        kAllocReserve | kAllocCommit, FromXdkProtectFlags(protect_bits), true,
                        &base_address)) {
    return 0;
  }
  QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::trace, "[MmAllocatePhysicalMemoryEx] -> addr={:#x}",
                base_address);
  return base_address;
}

std::uint32_t MmAllocatePhysicalMemory_entry(std::uint32_t flags, std::uint32_t region_size,
                                             std::uint32_t protect_bits) {
  return MmAllocatePhysicalMemoryEx_entry(flags, region_size, protect_bits, 0, 0xFFFFFFFF, 0);
}

void MmFreePhysicalMemory_entry(std::uint32_t type, std::uint32_t base_address) {
  QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::trace, "[MmFreePhysicalMemory] type={:#x} addr={:#x}",
                type, base_address);
  if (BaseHeap* heap = GuestMemory()->LookupHeap(base_address)) {
    heap->Release(base_address);
  }
}

std::uint32_t MmGetPhysicalAddress_entry(std::uint32_t base_address) {
  std::uint32_t physical_address = GuestMemory()->GetPhysicalAddress(base_address);
  if (physical_address == 0xFFFFFFFF) {
    physical_address = 0;
  }
  QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::trace, "[MmGetPhysicalAddress] -> addr={:#x} -> {:#x}",
                base_address, physical_address);
  return physical_address;
}

// Device memory is guest memory already: the address maps to itself.
std::uint32_t MmMapIoSpace_entry(std::uint32_t /*unknown*/, MappedPtr<void> physical_address,
                                 std::uint32_t /*size*/, std::uint32_t /*protect*/) {
  return physical_address.guest_address();
}

X_STATUS MmQueryStatistics_entry(MappedPtr<X_MM_QUERY_STATISTICS_RESULT> stats) {
  if (!stats) {
    return X_STATUS_INVALID_PARAMETER;
  }
  if (stats->size != sizeof(X_MM_QUERY_STATISTICS_RESULT)) {
    return X_STATUS_BUFFER_TOO_SMALL;
  }

  memory::Memory* memory = GuestMemory();
  const BaseHeap* const physical_heaps[] = {
      memory->LookupHeapByType(true, kPage4K),
      memory->LookupHeapByType(true, kPage64K),
      memory->LookupHeapByType(true, kPage16M),
  };
  std::uint32_t unreserved_pages = 0;
  std::uint32_t reserved_pages = 0;
  std::uint32_t used_pages = 0;
  std::uint32_t reserved_bytes = 0;
  memory::Memory::GetHeapsPageStatsSummary(physical_heaps, std::size(physical_heaps),
                                           unreserved_pages, reserved_pages, used_pages,
                                           reserved_bytes);

  constexpr std::uint32_t kTotalPhysicalPages = 0x20000;  // 512 MiB of 4 KiB pages
  constexpr std::uint32_t kKernelPages = 0x100;
  X_MM_QUERY_STATISTICS_RESULT& result = *stats;
  result = X_MM_QUERY_STATISTICS_RESULT{};
  result.size = sizeof(X_MM_QUERY_STATISTICS_RESULT);
  result.total_physical_pages = kTotalPhysicalPages;
  result.kernel_pages = kKernelPages;
  // The views can hold more than the pages left beside the kernel's; none
  // available then, rather than a count wrapped past zero.
  const std::uint32_t title_pages = kTotalPhysicalPages - kKernelPages;
  result.title.available_pages = title_pages - std::min(used_pages, title_pages);
  result.title.total_virtual_bytes = 0x2FFE0000;
  result.title.reserved_virtual_bytes = reserved_bytes;
  result.title.physical_pages = 0x1000;
  result.title.pool_pages = 0x10;
  result.title.stack_pages = 0x100;
  result.title.image_pages = 0x100;
  result.title.heap_pages = 0x100;
  result.title.virtual_pages = 0x100;
  result.title.page_table_pages = 0x100;
  result.title.cache_pages = 0x100;
  result.highest_physical_page = 0x1FFFF;
  return X_STATUS_SUCCESS;
}

// ---- pool ----

std::uint32_t ExAllocatePoolTypeWithTag_entry(std::uint32_t size, std::uint32_t tag,
                                              std::uint32_t /*pool_type*/) {
  memory::Memory* memory = GuestMemory();
  if (size > kPoolLargestSmallBlock) {
    return memory->SystemHeapAlloc(size, kPoolLargeAlignment, memory::kSystemHeapVirtual);
  }
  const std::uint32_t block = memory->SystemHeapAlloc(size + kPoolHeaderSize, kPoolSmallAlignment,
                                                      memory::kSystemHeapVirtual);
  if (block == 0) {
    return 0;
  }
  // The rest of the header stays zero, as the system heap hands it out.
  std::uint8_t* header = memory->TranslateVirtual(block);
  header[2] = kPoolHeaderMarker;
  StoreBigEndian<std::uint32_t>(header + 4, tag);
  return block + kPoolHeaderSize;
}

std::uint32_t ExAllocatePoolWithTag_entry(std::uint32_t size, std::uint32_t tag) {
  return ExAllocatePoolTypeWithTag_entry(size, tag, 0);
}

std::uint32_t ExAllocatePool_entry(std::uint32_t size) {
  return ExAllocatePoolTypeWithTag_entry(size, kPoolDefaultTag, 0);
}

void ExFreePool_entry(std::uint32_t base_address) {
  // Small blocks follow their header and so are never page-aligned; large
  // blocks always are.
  if (base_address & 0xFFF) {
    GuestMemory()->SystemHeapFree(base_address - kPoolHeaderSize);
  } else {
    GuestMemory()->SystemHeapFree(base_address);
  }
}

// ---- image heaps, L2 and kernel stacks ----

std::uint32_t KeGetImagePageTableEntry_entry(std::uint32_t address) {
  const BaseHeap* heap = GuestMemory()->LookupHeap(address);
  if (heap == nullptr || heap->heap_type() != HeapType::kImage) {
    return 0;
  }
  std::uint32_t entry = (address - heap->heap_base()) / heap->page_size();
  if (heap->page_size() < kPage64K) {
    entry |= 1u << 30;
  }
  return entry & 0x400FFFFF;
}

// The L2 cache is the host's: nothing to lock.
std::uint32_t KeLockL2_entry() { return 0; }
void KeUnlockL2_entry() {}

std::uint32_t MmCreateKernelStack_entry(std::uint32_t stack_size, std::uint32_t /*r4*/) {
  const std::uint32_t alignment = (stack_size & 0xF000) ? kPage4K : kPage64K;
  const std::uint64_t rounded_size = RoundUp<std::uint64_t>(stack_size, kPage4K);
  if (rounded_size > kKernelStacks.size()) {
    return 0;
  }
  BaseHeap* heap = GuestMemory()->LookupHeap(kKernelStacks.first);
  std::uint32_t stack_address = 0;
  if (!heap->AllocRange(kKernelStacks.first, kKernelStacks.last,
                        static_cast<std::uint32_t>(rounded_size), alignment,
                        kAllocReserve | kAllocCommit, kProtectRead | kProtectWrite, false,
                        &stack_address)) {
    return 0;
  }
  // The top of the stack as the caller sized it.
  return stack_address + stack_size;
}

X_STATUS MmDeleteKernelStack_entry(std::uint32_t /*stack_base*/, std::uint32_t stack_limit) {
  BaseHeap* heap = GuestMemory()->LookupHeap(kKernelStacks.first);
  return heap->Release(stack_limit) ? X_STATUS_SUCCESS : X_STATUS_UNSUCCESSFUL;
}

// ---- encrypted memory ----

X_STATUS NtAllocateEncryptedMemory_entry(std::uint32_t /*unknown*/, std::uint32_t region_size,
                                         MappedPtr<endian_store<std::uint32_t>> base_addr_ptr) {
  if (region_size == 0) {
    return X_STATUS_INVALID_PARAMETER;
  }
  const std::uint64_t adjusted_size = RoundUp<std::uint64_t>(region_size, kPage64K);
  if (adjusted_size > kEncryptedLargest) {
    return X_STATUS_INVALID_PARAMETER;
  }
  // Checked before allocating: a block the guest cannot be told of would
  // stay allocated for good.
  if (!base_addr_ptr) {
    return X_STATUS_INVALID_PARAMETER;
  }
  BaseHeap* heap = GuestMemory()->LookupHeap(kEncryptedLow);
  std::uint32_t base_address = 0;
  if (!heap->AllocRange(kEncryptedLow, kEncryptedHigh, static_cast<std::uint32_t>(adjusted_size),
                        kPage64K, kAllocCommit, kProtectRead | kProtectWrite, false,
                        &base_address)) {
    return X_STATUS_UNSUCCESSFUL;
  }
  QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::trace, "[NtAllocateEncryptedMemory] -> addr={:#x}",
                base_address);
  *base_addr_ptr = base_address;
  return X_STATUS_SUCCESS;
}

X_STATUS NtFreeEncryptedMemory_entry(std::uint32_t /*unknown*/,
                                     MappedPtr<endian_store<std::uint32_t>> page_ptr) {
  if (!page_ptr) {
    return X_STATUS_INVALID_PARAMETER;
  }
  // The word is a page number of the 64 KiB image heap, not an address. A
  // number past 4 GiB names no heap (rather than wrapping onto the image).
  memory::Memory* memory = GuestMemory();
  const BaseHeap* image_heap = memory->LookupHeap(kImageHeap64K);
  const std::uint64_t address =
      image_heap->heap_base() + std::uint64_t{page_ptr->get()} * image_heap->page_size();
  if (address > 0xFFFFFFFFull) {
    return X_STATUS_INVALID_PARAMETER;
  }
  const BaseHeap* heap = memory->LookupHeap(static_cast<std::uint32_t>(address));
  if (heap == nullptr || heap->heap_type() != HeapType::kImage) {
    return X_STATUS_INVALID_PARAMETER;
  }
  memory->SystemHeapFree(static_cast<std::uint32_t>(address));
  return X_STATUS_SUCCESS;
}

QEL_EXPORT(NtAllocateVirtualMemory, NtAllocateVirtualMemory_entry);
QEL_EXPORT(NtFreeVirtualMemory, NtFreeVirtualMemory_entry);
QEL_EXPORT(NtProtectVirtualMemory, NtProtectVirtualMemory_entry);
QEL_EXPORT(NtQueryVirtualMemory, NtQueryVirtualMemory_entry);
QEL_EXPORT(MmQueryAddressProtect, MmQueryAddressProtect_entry);
QEL_EXPORT(MmSetAddressProtect, MmSetAddressProtect_entry);
QEL_EXPORT(MmQueryAllocationSize, MmQueryAllocationSize_entry);
QEL_EXPORT(MmIsAddressValid, MmIsAddressValid_entry);
QEL_EXPORT(MmAllocatePhysicalMemoryEx, MmAllocatePhysicalMemoryEx_entry);
QEL_EXPORT(MmAllocatePhysicalMemory, MmAllocatePhysicalMemory_entry);
QEL_EXPORT(MmFreePhysicalMemory, MmFreePhysicalMemory_entry);
QEL_EXPORT(MmGetPhysicalAddress, MmGetPhysicalAddress_entry);
QEL_EXPORT(MmMapIoSpace, MmMapIoSpace_entry);
QEL_EXPORT(MmQueryStatistics, MmQueryStatistics_entry);
QEL_EXPORT(ExAllocatePoolTypeWithTag, ExAllocatePoolTypeWithTag_entry);
QEL_EXPORT(ExAllocatePoolWithTag, ExAllocatePoolWithTag_entry);
QEL_EXPORT(ExAllocatePool, ExAllocatePool_entry);
QEL_EXPORT(ExFreePool, ExFreePool_entry);
QEL_EXPORT(KeGetImagePageTableEntry, KeGetImagePageTableEntry_entry);
QEL_EXPORT(KeLockL2, KeLockL2_entry);
QEL_EXPORT(KeUnlockL2, KeUnlockL2_entry);
QEL_EXPORT(MmCreateKernelStack, MmCreateKernelStack_entry);
QEL_EXPORT(MmDeleteKernelStack, MmDeleteKernelStack_entry);
QEL_EXPORT(NtAllocateEncryptedMemory, NtAllocateEncryptedMemory_entry);
QEL_EXPORT(NtFreeEncryptedMemory, NtFreeEncryptedMemory_entry);

}  // namespace qel::kernel::xboxkrnl
