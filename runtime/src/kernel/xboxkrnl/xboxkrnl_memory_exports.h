#pragma once

// The console's page-protection flags and their guest records, shared by the
// memory exports of xboxkrnl_memory_exports.cc (virtual memory, physical memory, pool
// blocks and kernel stacks) and by the export files that hand protections to
// the guest.
//
// The exports themselves are reached only through their __imp__ shims; this
// header carries what other code needs of them: the two conversions between
// console flags and the protection bits of the guest heaps
// (qel/memory/heap.h), and the layout of the records the guest reads.

#include <cstddef>
#include <cstdint>

#include "qel/core/endian_store.h"

namespace qel::kernel::xboxkrnl {

// Console page-protection flags: the guest's protection arguments and every
// protection value handed back to it.
inline constexpr std::uint32_t kXPageNoAccess = 0x01;
inline constexpr std::uint32_t kXPageReadOnly = 0x02;
inline constexpr std::uint32_t kXPageReadWrite = 0x04;
inline constexpr std::uint32_t kXPageExecuteRead = 0x20;
inline constexpr std::uint32_t kXPageExecuteReadWrite = 0x40;
inline constexpr std::uint32_t kXPageNoCache = 0x200;
inline constexpr std::uint32_t kXPageWriteCombine = 0x400;
// Every bit of this mask counts as an execute request.
inline constexpr std::uint32_t kXPageExecuteMask = 0xF0;

// Heap protection bits (read 1, write 2, no-cache 4, write-combine 8) to
// console flags: 0x01, 0x02 or 0x04 by access (write-only reads as
// read-write), plus 0x200 and 0x400; never an execute flag.
std::uint32_t ToXdkProtectFlags(std::uint32_t protect);
// Console flags to heap protection bits: read-only (0x02, 0x20) wins over
// read-write (0x04, 0x40); no access otherwise; plus no-cache and
// write-combine.
std::uint32_t FromXdkProtectFlags(std::uint32_t protect);

// NtQueryVirtualMemory's answer for one address (big-endian).
struct X_MEMORY_BASIC_INFORMATION {
  endian_store<std::uint32_t> base_address;  // the queried address, not rounded
  endian_store<std::uint32_t> allocation_base;
  endian_store<std::uint32_t> allocation_protect;  // console flags
  endian_store<std::uint32_t> region_size;
  endian_store<std::uint32_t> state;    // 0x1000 committed, 0x2000 reserved, 0x10000 free
  endian_store<std::uint32_t> protect;  // console flags
  endian_store<std::uint32_t> type;     // always 0x20000
};
static_assert(sizeof(X_MEMORY_BASIC_INFORMATION) == 28);
static_assert(offsetof(X_MEMORY_BASIC_INFORMATION, region_size) == 12);
static_assert(offsetof(X_MEMORY_BASIC_INFORMATION, type) == 24);

// One half of the statistics record: page counts of the title or of the
// system.
struct X_MM_QUERY_STATISTICS_SECTION {
  endian_store<std::uint32_t> available_pages;
  endian_store<std::uint32_t> total_virtual_bytes;
  endian_store<std::uint32_t> reserved_virtual_bytes;
  endian_store<std::uint32_t> physical_pages;
  endian_store<std::uint32_t> pool_pages;
  endian_store<std::uint32_t> stack_pages;
  endian_store<std::uint32_t> image_pages;
  endian_store<std::uint32_t> heap_pages;
  endian_store<std::uint32_t> virtual_pages;
  endian_store<std::uint32_t> page_table_pages;
  endian_store<std::uint32_t> cache_pages;
};
static_assert(sizeof(X_MM_QUERY_STATISTICS_SECTION) == 44);

// MmQueryStatistics's record (big-endian); the guest stores its size first.
struct X_MM_QUERY_STATISTICS_RESULT {
  endian_store<std::uint32_t> size;  // 104
  endian_store<std::uint32_t> total_physical_pages;
  endian_store<std::uint32_t> kernel_pages;
  X_MM_QUERY_STATISTICS_SECTION title;
  X_MM_QUERY_STATISTICS_SECTION system;
  endian_store<std::uint32_t> highest_physical_page;
};
static_assert(sizeof(X_MM_QUERY_STATISTICS_RESULT) == 104);
static_assert(offsetof(X_MM_QUERY_STATISTICS_RESULT, title) == 12);
static_assert(offsetof(X_MM_QUERY_STATISTICS_RESULT, system) == 56);
static_assert(offsetof(X_MM_QUERY_STATISTICS_RESULT, highest_physical_page) == 100);

}  // namespace qel::kernel::xboxkrnl
