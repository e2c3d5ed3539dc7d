#pragma once

// Page heaps: one contiguous range of guest addresses managed in fixed-size
// guest pages (4 KiB, 64 KiB or 16 MiB) with a page table of one entry per
// page. A heap reserves, commits, decommits, releases and protects runs of
// pages ("regions"), finds free runs for new allocations and answers queries,
// keeping the host protection of its pages in step with the guest's.
//
// The heap's memory already exists on the host as part of guest memory's
// views (qel/memory/xmemory.h): a heap never maps memory, it commits host
// pages inside its range and changes their protection.
//
// Ownership: Memory owns every heap and initialises it once; heaps live as
// long as their Memory.
//
// Threads: any thread may call a heap. Each heap has its own recursive lock
// guarding its page table and unreserved-page count, held for every walk and
// update of the table. Save, Restore, Reset, Dispose and GetTotalPageCount do
// not take it (they run while nothing else uses guest memory). Lock order:
// the global critical region, then a window heap's lock, then the physical
// heap's lock.

#include <cstdint>
#include <mutex>
#include <vector>

#include "qel/core/memory.h"

namespace qel::stream {
class ByteStream;
}

namespace qel::memory {

class Memory;

// Guest protect flags. A page is writable with kProtectWrite or
// kProtectWriteCombine.
inline constexpr std::uint32_t kProtectRead = 1;
inline constexpr std::uint32_t kProtectWrite = 2;
inline constexpr std::uint32_t kProtectNoCache = 4;
inline constexpr std::uint32_t kProtectWriteCombine = 8;

// Guest allocation types.
inline constexpr std::uint32_t kAllocReserve = 1;
inline constexpr std::uint32_t kAllocCommit = 2;

// Flags of Memory::SystemHeapAlloc.
inline constexpr std::uint32_t kSystemHeapVirtual = 1;
inline constexpr std::uint32_t kSystemHeapPhysical = 2;

enum class HeapType : std::uint8_t {
  // Ordinary allocations stay out of the heap's top part (Alloc).
  kVirtual = 0,
  // The two executable-image heaps.
  kImage = 1,
  // Pages that are guest physical memory.
  kPhysical = 2,
};

// One page-table entry; its two 32-bit words, little-endian, are also the
// saved form. A free page is all zero; every page of a region carries the
// region's base page and page count.
struct PageEntry {
  // Word 0.
  std::uint32_t base_page : 20;  // first page of the region, within the heap
  std::uint32_t spare0 : 12;
  // Word 1.
  std::uint32_t region_page_count : 20;
  std::uint32_t allocation_protect : 4;  // guest protect at allocation
  std::uint32_t current_protect : 4;
  std::uint32_t reserved : 1;
  std::uint32_t committed : 1;
  std::uint32_t spare1 : 2;

  // 0 free, 1 reserved, 3 reserved and committed.
  std::uint32_t state() const { return reserved | (committed << 1); }
  bool used() const { return reserved || committed; }
};
static_assert(sizeof(PageEntry) == 8);

inline constexpr std::uint32_t kPageStateFree = 0;
inline constexpr std::uint32_t kPageStateReserved = 1;
inline constexpr std::uint32_t kPageStateCommitted = 3;

// Result of BaseHeap::QueryRegionInfo.
struct HeapAllocationInfo {
  std::uint32_t base_address;        // the queried address
  std::uint32_t allocation_base;     // first address of the region
  std::uint32_t allocation_protect;  // guest protect at allocation
  std::uint32_t allocation_size;     // the region's size
  // Bytes from the queried page on with the same region, state and protect
  // (for a free page: the free pages from there on).
  std::uint32_t region_size;
  std::uint32_t state;
  std::uint32_t protect;  // current guest protect
};

// Guest protect flags to host page access and back.
PageAccess ToPageAccess(std::uint32_t protect);
std::uint32_t FromPageAccess(PageAccess access);

class BaseHeap {
 public:
  virtual ~BaseHeap();

  // Hands the host memory of every region back to the host (used only by the
  // Memory destructor).
  virtual void Dispose();

  // Allocations: `out_address` receives the guest address or 0. Sizes and
  // alignments are rounded up to the page size (0 becomes one page).
  //
  // A free range anywhere in the heap below its top part: kVirtual heaps
  // keep their top 0x10000000 bytes (0x0F000000 with 64 KiB pages) for the
  // system heap.
  virtual bool Alloc(std::uint32_t size, std::uint32_t alignment, std::uint32_t allocation_type,
                     std::uint32_t protect, bool top_down, std::uint32_t* out_address);
  // Exactly at `base_address`: reserves (and commits), or commits pages of an
  // existing reservation.
  virtual bool AllocFixed(std::uint32_t base_address, std::uint32_t size, std::uint32_t alignment,
                          std::uint32_t allocation_type, std::uint32_t protect);
  // First fit inside [low_address, high_address] (high inclusive).
  virtual bool AllocRange(std::uint32_t low_address, std::uint32_t high_address,
                          std::uint32_t size, std::uint32_t alignment,
                          std::uint32_t allocation_type, std::uint32_t protect, bool top_down,
                          std::uint32_t* out_address);
  // Alloc for the kernel's system heap: the top 0x10000000 bytes of a kVirtual
  // heap, the whole heap otherwise.
  virtual bool AllocSystemHeap(std::uint32_t size, std::uint32_t alignment,
                               std::uint32_t allocation_type, std::uint32_t protect, bool top_down,
                               std::uint32_t* out_address);
  // Uncommits the pages of [address, address + size) (one page for size 0);
  // their contents are dropped, so they read zero when committed again.
  // Never fails.
  virtual bool Decommit(std::uint32_t address, std::uint32_t size);
  // Frees the region that starts at `base_address`.
  virtual bool Release(std::uint32_t base_address, std::uint32_t* out_region_size = nullptr);
  // Changes the protection of committed pages of one region.
  virtual bool Protect(std::uint32_t address, std::uint32_t size, std::uint32_t protect,
                       std::uint32_t* old_protect = nullptr);

  // Every page becomes free; the unreserved count is left as it is.
  void Reset();

  // Queries; an address outside the page table is refused with a log line.
  bool QueryRegionInfo(std::uint32_t base_address, HeapAllocationInfo* out_info);
  bool QuerySize(std::uint32_t address, std::uint32_t* out_size);
  // Replaces the address by its region's base address.
  bool QueryBaseAndSize(std::uint32_t* in_out_address, std::uint32_t* out_size);
  bool QueryProtect(std::uint32_t address, std::uint32_t* out_protect);
  // The host access every page of [low, high] allows: no access when any page
  // is unreadable (or the range is outside the heap), read-write when all are
  // writable, else read-only.
  PageAccess QueryRangeAccess(std::uint32_t low_address, std::uint32_t high_address);

  std::uint32_t GetTotalPageCount() const { return static_cast<std::uint32_t>(page_table_.size()); }
  // Counts the free pages by walking the table.
  std::uint32_t GetUnreservedPageCount();
  // The free-page counter kept by allocation and release.
  std::uint32_t unreserved_page_count() const;

  // Writes the heap's map at error level in the "sys" category.
  void DumpMap();
  // Page entries and the bytes of committed pages, page by page. Restore
  // refuses (false, with a log line) a stream that runs out or holds entries
  // that do not describe regions inside the heap; the page table is then
  // left as it was before the call.
  bool Save(stream::ByteStream* stream);
  bool Restore(stream::ByteStream* stream);

  Memory* memory() const { return memory_; }
  HeapType heap_type() const { return heap_type_; }
  std::uint32_t heap_base() const { return heap_base_; }
  std::uint32_t heap_size() const { return heap_size_; }
  std::uint32_t page_size() const { return page_size_; }
  std::uint32_t page_size_shift() const { return page_size_shift_; }
  // Added to every host address of this heap: 0x1000 for the 0xE0000000
  // heap on hosts whose allocation granularity exceeds 4 KiB, else 0.
  std::uint32_t host_address_offset() const { return host_address_offset_; }
  bool IsGuestPhysicalHeap() const { return heap_type_ == HeapType::kPhysical; }
  // Host address of the byte `offset` bytes into the heap.
  std::uint8_t* TranslateRelative(std::uint32_t offset) const {
    return membase_ + heap_base_ + host_address_offset_ + offset;
  }

 protected:
  BaseHeap();

  void Initialize(Memory* memory, std::uint8_t* membase, HeapType heap_type,
                  std::uint32_t heap_base, std::uint32_t heap_size, std::uint32_t page_size,
                  std::uint32_t host_address_offset = 0);

  // Drops the host contents of the committed pages in [first, last] while
  // keeping their host access. Caller holds lock_.
  void DropPageContents(std::uint32_t first_page, std::uint32_t last_page);

  Memory* memory_ = nullptr;
  std::uint8_t* membase_ = nullptr;
  HeapType heap_type_ = HeapType::kVirtual;
  std::uint32_t heap_base_ = 0;
  std::uint32_t heap_size_ = 0;
  std::uint32_t page_size_ = 0;
  std::uint32_t page_size_shift_ = 0;
  std::uint32_t host_address_offset_ = 0;
  mutable std::recursive_mutex lock_;
  std::uint32_t unreserved_page_count_ = 0;  // guarded by lock_
  std::vector<PageEntry> page_table_;        // guarded by lock_
};

// A heap with nothing added: the four virtual heaps and the physical heap.
class VirtualHeap : public BaseHeap {
 public:
  VirtualHeap();
  ~VirtualHeap() override;

  void Initialize(Memory* memory, std::uint8_t* membase, HeapType heap_type,
                  std::uint32_t heap_base, std::uint32_t heap_size, std::uint32_t page_size);
};

}  // namespace qel::memory
