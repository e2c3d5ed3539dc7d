// The guest address space: the backing object and its nine views, the heaps,
// translation, plain access, memory-mapped I/O ranges, the system heap,
// dumps and saved state.

#include "qel/memory/xmemory.h"

#include <atomic>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "qel/core/bit_math.h"
#include "qel/core/byte_stream.h"
#include "qel/core/clock.h"
#include "qel/core/cvar.h"
#include "qel/core/global_critical_region.h"
#include "qel/core/logging.h"
#include "qel/core/timer_queue.h"

// Initialize reads this flag once, when it allocates the first 64 KiB, so a later change would not
// touch the pages already set up.
QEL_DEFINE_BOOL(protect_zero, false, "Memory", "Protect the zero page from reads and writes")
    .lifecycle(qel::cvar::Lifecycle::kRequiresRestart);
QEL_DEFINE_BOOL(protect_on_release, false, "Memory", "Protect released memory to prevent accesses")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
QEL_DEFINE_BOOL(scribble_heap, false, "Memory", "Scribble 0xCD into all allocated heap memory")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

namespace qel::memory {

namespace {

// 4 GiB of virtual space, then 0x20001000 bytes from kPhysicalViewOffset on: 512 MiB of physical
// memory plus 4 KiB.
constexpr std::uint64_t kMappingSize = 0x120001000;
constexpr std::uint64_t kPhysicalViewOffset = 0x100000000;

// One view: a span of addresses relative to the mapping base, and the place in the backing object
// that it shows. Rows with the same mapping_offset are aliases, so a write through one is seen
// through the others.
struct ViewRow {
  std::uint64_t guest_start;
  std::uint64_t guest_end;  // inclusive
  std::uint64_t mapping_offset;
};

constexpr ViewRow View(GuestRange range, std::uint64_t mapping_offset) {
  return {range.first, range.last, mapping_offset};
}

// A row's index is also its index in views_, so UnmapViews can take each size from here; the rows
// and kViewCount must agree. The MMIO window, the 64 KiB and 16 MiB physical windows and the last
// row all start at the same physical offset.
constexpr ViewRow kViews[] = {
    View(kVirtualHeap4K.range, 0x000000000),
    View(kVirtualHeap64K.range, 0x040000000),
    View(kMmioWindow, kPhysicalViewOffset),
    View(kImageHeap64K.range, 0x080000000),
    View(kImageHeap4K.range, 0x080000000),  // the same pages
    View(kPhysicalHeap64K.range, kPhysicalViewOffset),
    View(kPhysicalHeap16M.range, kPhysicalViewOffset),
    View(kPhysicalWindow4K, kPhysicalViewOffset + kPhysicalWindow4KPhysicalBase),
    // The physical heap, beyond the guest's 4 GiB.
    {kPhysicalViewOffset, kPhysicalViewOffset + kPhysicalMemorySize - 1, kPhysicalViewOffset},
};

// The Memory that CrashDump reports on.
std::atomic<Memory*> active_memory_{nullptr};
// Counts entries into CrashDump; only a call that finds zero goes on to dump.
std::atomic<int> crash_dump_in_progress_{0};

}  // namespace

Memory::Memory()
    : system_page_size_(static_cast<std::uint32_t>(page_size())),
      system_allocation_granularity_(static_cast<std::uint32_t>(allocation_granularity())) {
  // The Memory built last is the one that CrashDump sees.
  active_memory_.store(this);
}

// Copes with an Initialize that stopped halfway: the heaps are disposed only if the views were
// mapped, and the mapping is closed only if it was created. The MMIO handler goes first, since it
// holds `this` as its callback context.
Memory::~Memory() {
  Memory* self = this;
  // Clears the pointer only if it still names this object, so that a Memory created later stays
  // published. A failed exchange overwrites its first argument, hence the local copy.
  active_memory_.compare_exchange_strong(self, nullptr);
  mmio_handler_.reset();
  {
    auto lock = thread::global_critical_region::AcquireDirect();
    physical_memory_invalidation_callbacks_.clear();
  }
  if (virtual_membase_) {
    heaps_.v00000000.Dispose();
    heaps_.v40000000.Dispose();
    heaps_.v80000000.Dispose();
    heaps_.v90000000.Dispose();
    heaps_.vA0000000.Dispose();
    heaps_.vC0000000.Dispose();
    heaps_.vE0000000.Dispose();
    // Comes after the three windows, which were initialized with a pointer to this heap.
    heaps_.physical.Dispose();
  }
  if (mapping_ != kFileMappingHandleInvalid) {
    // Needs mapping_, so it runs before the handle is closed.
    UnmapViews();
    CloseFileMappingHandle(mapping_, file_name_);
    mapping_base_ = nullptr;
    mapping_ = kFileMappingHandleInvalid;
  }
  virtual_membase_ = nullptr;
  physical_membase_ = nullptr;
}

// Maps all the views at fixed distances from mapping_base, or none: on the first failure the ones
// already placed are removed, and the caller can try another base. guest_end is inclusive, hence
// the + 1 in the size.
bool Memory::MapViews(std::uint8_t* mapping_base) {
  const std::uint64_t granularity = system_allocation_granularity_;
  for (int i = 0; i < kViewCount; ++i) {
    const ViewRow& row = kViews[i];
    // Offsets are rounded down to what the host can map: with 64 KiB granularity, 0x100001000
    // becomes 0x100000000. The bytes of such a view then sit higher than its guest addresses
    // suggest, which is what e0_host_address_offset_ accounts for in the 4 KiB window.
    views_[i] = static_cast<std::uint8_t*>(MapFileView(
        mapping_, mapping_base + row.guest_start, row.guest_end - row.guest_start + 1,
        PageAccess::kReadWrite, RoundDown(row.mapping_offset, granularity)));
    if (!views_[i]) {
      UnmapViews();
      return false;
    }
  }
  return true;
}

// Skips null entries and nulls what it unmaps, so it also works after a partial MapViews or when
// called twice.
void Memory::UnmapViews() {
  for (int i = 0; i < kViewCount; ++i) {
    if (!views_[i]) continue;
    UnmapFileView(mapping_, views_[i], kViews[i].guest_end - kViews[i].guest_start + 1);
    views_[i] = nullptr;
  }
}

// Goes from the views to the heaps, then to the fixed allocations and last to the MMIO handler,
// which needs both membases. When it returns false, whatever was set up stays in place for the
// destructor to remove.
bool Memory::Initialize() {
  file_name_ = fmt::format("pellin_memory_{}", chrono::Clock::QueryHostTickCount());
  mapping_ = CreateFileMappingHandle(file_name_, kMappingSize, PageAccess::kReadWrite, false);
  if (mapping_ == kFileMappingHandleInvalid) {
    QEL_LOG_ERROR(log::sys(), "Unable to reserve the 4gb guest address space.");
    return false;
  }
  // Tries 0x100000000, 0x200000000 and so on up to 1 << 63 until every view fits. Each candidate
  // has its low 32 bits clear, so outside the 4 KiB physical window a guest address is also the
  // low half of its host address.
  for (int n = 32; n < 64; ++n) {
    auto* base = reinterpret_cast<std::uint8_t*>(std::uintptr_t{1} << n);
    if (MapViews(base)) {
      mapping_base_ = base;
      break;
    }
  }
  if (!mapping_base_) {
    QEL_LOG_ERROR(log::sys(), "Unable to find a continuous block in the 64bit address space.");
    return false;
  }
  virtual_membase_ = mapping_base_;
  physical_membase_ = mapping_base_ + kPhysicalViewOffset;

  // `parent` is empty for the virtual and image heaps and is the physical heap for the three
  // windows.
  auto place = [this](auto& heap, HeapType type, const GuestHeapLayout& layout, auto... parent) {
    heap.Initialize(this, virtual_membase_, type, layout.range.first, layout.range.size(),
                    layout.page_size, parent...);
  };
  place(heaps_.v00000000, HeapType::kVirtual, kVirtualHeap4K);
  place(heaps_.v40000000, HeapType::kVirtual, kVirtualHeap64K);
  place(heaps_.v80000000, HeapType::kImage, kImageHeap64K);
  place(heaps_.v90000000, HeapType::kImage, kImageHeap4K);
  // Based at physical_membase_ with a start of 0, so the addresses in this heap are physical ones,
  // not guest virtual ones.
  heaps_.physical.Initialize(this, physical_membase_, HeapType::kPhysical, 0x00000000,
                             kPhysicalMemorySize, 0x1000);
  place(heaps_.vA0000000, HeapType::kPhysical, kPhysicalHeap64K, &heaps_.physical);
  place(heaps_.vC0000000, HeapType::kPhysical, kPhysicalHeap16M, &heaps_.physical);
  place(heaps_.vE0000000, HeapType::kPhysical, kPhysicalHeap4K, &heaps_.physical);
  // Read after the heap has been placed, and kept for HostToGuestVirtual.
  e0_host_address_offset_ = heaps_.vE0000000.host_address_offset();

  // Taking the first 64 KiB keeps address 0 out of later allocations, so SystemHeapAlloc can
  // return 0 for failure. With protect_zero set, the pages get no access rights and a guest access
  // through a null pointer faults.
  heaps_.v00000000.AllocFixed(0x00000000, 0x10000, 0x10000, kAllocReserve | kAllocCommit,
                              QEL_FLAG(protect_zero) ? 0 : kProtectRead | kProtectWrite);
  // The low null-offset page: readable and writable, in no page table.
  if (!AllocFixed(virtual_membase_ + 0x10000, 0x10000, AllocationType::kCommit,
                  PageAccess::kReadWrite)) {
    QEL_LOG_ERROR(log::sys(), "Unable to commit low null-offset page at 0x00010000");
    return false;
  }
  // The last 64 KiB of physical memory stay reserved.
  heaps_.physical.AllocFixed(0x1FFF0000, 0x10000, 0x10000, kAllocReserve, 0);
  // The first 16 MiB of physical memory, through the 16 MiB-page window.
  heaps_.vC0000000.AllocFixed(0xC0000000, 0x01000000, 32, kAllocReserve | kAllocCommit,
                              kProtectRead | kProtectWrite);
  // Commits all 512 MiB in the physical view, whatever the heaps have handed out so far.
  AllocFixed(physical_membase_, 0x20000000, AllocationType::kCommit, PageAccess::kReadWrite);

  // The end of the physical range is inclusive: 0x1FFFFFFF is the last byte of the 512 MiB. Both
  // thunks get `this` back as their context.
  mmio_handler_ = runtime::MMIOHandler::Install(
      virtual_membase_, physical_membase_, physical_membase_ + 0x1FFFFFFF, HostToGuestVirtualThunk,
      this, AccessViolationCallbackThunk, this);
  if (!mmio_handler_) {
    QEL_LOG_ERROR(log::sys(), "Unable to install MMIO handlers");
    return false;
  }
  QEL_LOG_DEBUG(log::sys(), "Installed MMIO handler for physical address translation");

  // The parent allocation is top-down: this reserves the highest free
  // 0x340000 bytes of physical memory.
  std::uint32_t unused_address = 0;
  // The last 64 KiB are already reserved, so this block lands below them. Its address is not kept.
  heaps_.vA0000000.Alloc(0x340000, 0x10000, kAllocReserve, 0, false, &unused_address);
  // Holds the word the title reads at 0x8000001C.
  heaps_.v80000000.AllocRange(0x80000000, 0x8FFFFFFF, 0x40000, 0x1000, kAllocCommit,
                              kProtectRead | kProtectWrite, false, &unused_address);
  // Stored in host order, so that the guest reads 0x2A6E3F38 big-endian.
  const std::uint32_t word = 0x383F6E2A;
  // On a little-endian host the copied bytes are 2A 6E 3F 38 in address order.
  std::memcpy(TranslateVirtual(0x8000001C), &word, sizeof(word));
  return true;
}

void Memory::Reset() {
  heaps_.v00000000.Reset();
  heaps_.v40000000.Reset();
  heaps_.v80000000.Reset();
  heaps_.v90000000.Reset();
  heaps_.physical.Reset();
}

const BaseHeap* Memory::LookupHeap(std::uint32_t address) const {
  return const_cast<Memory*>(this)->LookupHeap(address);
}

// Tests upper bounds only, so the tests must run from low to high: 0x8000001C passes over the
// first three and gives v80000000. The MMIO window and addresses past the last heap give null,
// which callers have to check. heaps_.physical is not reachable from here, since its addresses
// overlap those of v00000000.
BaseHeap* Memory::LookupHeap(std::uint32_t address) {
  if (address <= kVirtualHeap4K.range.last) return &heaps_.v00000000;
  if (address <= kVirtualHeap64K.range.last) return &heaps_.v40000000;
  if (address <= kMmioWindow.last) return nullptr;
  if (address <= kImageHeap64K.range.last) return &heaps_.v80000000;
  if (address <= kImageHeap4K.range.last) return &heaps_.v90000000;
  if (address <= kPhysicalHeap64K.range.last) return &heaps_.vA0000000;
  if (address <= kPhysicalHeap16M.range.last) return &heaps_.vC0000000;
  if (address <= kPhysicalHeap4K.range.last) return &heaps_.vE0000000;
  return nullptr;
}

PhysicalHeap* Memory::LookupPhysicalWindow(std::uint32_t address) {
  BaseHeap* heap = LookupHeap(address);
  if (!heap || !heap->IsGuestPhysicalHeap()) return nullptr;
  // Only the three windows are physical among the heaps LookupHeap returns.
  return static_cast<PhysicalHeap*>(heap);
}

// Takes the smallest page size that is large enough: for physical memory 0x1000 gives the 4 KiB
// window, 0x10000 the 64 KiB one, and anything larger the 16 MiB one. Virtual memory stops at 64
// KiB pages, even for larger requests.
BaseHeap* Memory::LookupHeapByType(bool physical, std::uint32_t page_size) {
  if (physical) {
    if (page_size <= 4096) return &heaps_.vE0000000;
    if (page_size <= 65536) return &heaps_.vA0000000;
    return &heaps_.vC0000000;
  }
  return page_size <= 4096 ? static_cast<BaseHeap*>(&heaps_.v00000000) : &heaps_.v40000000;
}

// Subtracts the membase, then undoes the shift of the 4 KiB window: with a shift of 0x1000, a
// pointer 0xE0001000 bytes past the membase is guest address 0xE0000000. The comparison is in 64
// bits because the shifted window can reach past 4 GiB. The final cast turns a pointer into the
// physical view, such as 0x100002000 past the membase, into its physical address, 0x2000.
std::uint32_t Memory::HostToGuestVirtual(const void* host_address) const {
  std::uint64_t relative = reinterpret_cast<std::uintptr_t>(host_address) -
                           reinterpret_cast<std::uintptr_t>(virtual_membase_);
  const std::uint64_t e0_start = std::uint64_t{heaps_.vE0000000.heap_base()} + e0_host_address_offset_;
  const std::uint64_t e0_last = e0_start + heaps_.vE0000000.heap_size() - 1;
  if (relative >= e0_start && relative <= e0_last) relative -= e0_host_address_offset_;
  return static_cast<std::uint32_t>(relative);
}

std::uint32_t Memory::HostToGuestVirtualThunk(const void* context, const void* host_address) {
  return static_cast<const Memory*>(context)->HostToGuestVirtual(host_address);
}

// 0xFFFFFFFF means that the address is in no physical window. An address that is already physical,
// such as 0x2000, gives that too, because LookupHeap takes it for a virtual one.
std::uint32_t Memory::GetPhysicalAddress(std::uint32_t address) const {
  const BaseHeap* heap = LookupHeap(address);
  if (!heap || !heap->IsGuestPhysicalHeap()) return 0xFFFFFFFF;
  return static_cast<const PhysicalHeap*>(heap)->GetPhysicalAddress(address);
}

// Translates only the first address, so the range must be contiguous on the host and must not run
// into the 4 KiB physical window from below, where the host offset can change. The same holds for
// Fill and Copy.
void Memory::Zero(std::uint32_t address, std::uint32_t size) {
  std::memset(TranslateVirtual(address), 0, size);
}

void Memory::Fill(std::uint32_t address, std::uint32_t size, std::uint8_t value) {
  std::memset(TranslateVirtual(address), value, size);
}

// Uses memcpy, so the two ranges must not overlap, not even as two windows onto the same physical
// bytes.
void Memory::Copy(std::uint32_t dest, std::uint32_t src, std::uint32_t size) {
  std::memcpy(TranslateVirtual(dest), TranslateVirtual(src), size);
}

// Compares raw bytes, so `values` must already be in guest byte order. Steps by 4 from `start`,
// and a match has to end by `end`: for 0x1000 to 0x1010 with two values it tries 0x1000, 0x1004
// and 0x1008. Returns 0 if nothing matches.
std::uint32_t Memory::SearchAligned(std::uint32_t start, std::uint32_t end,
                                    const std::uint32_t* values, std::size_t count) {
  if (count == 0 || end <= start) return 0;
  const std::uint8_t* p = TranslateVirtual(start);
  const std::uint8_t* pe = TranslateVirtual(end);
  const std::size_t needle = count * sizeof(std::uint32_t);
  for (; p + needle <= pe; p += sizeof(std::uint32_t)) {
    if (std::memcmp(p, values, needle) == 0) return HostToGuestVirtual(p);
  }
  return 0;
}

bool Memory::AddVirtualMappedRange(std::uint32_t virtual_address, std::uint32_t mask,
                                   std::uint32_t size, void* context,
                                   runtime::MMIOReadCallback read_callback,
                                   runtime::MMIOWriteCallback write_callback) {
  // With no access rights, a direct load or store in the range faults instead of reaching the
  // backing memory. The range is registered only after that has worked.
  if (!AllocFixed(TranslateVirtual(virtual_address), size, AllocationType::kCommit,
                  PageAccess::kNoAccess)) {
    QEL_LOG_ERROR(log::sys(), "Unable to map range; commit/protect failed");
    return false;
  }
  return mmio_handler_->RegisterRange(virtual_address, mask, size, context, read_callback,
                                      write_callback);
}

// Like AddVirtualMappedRange, needs the handler that a successful Initialize installs.
runtime::MMIORange* Memory::LookupVirtualMappedRange(std::uint32_t virtual_address) {
  return mmio_handler_->LookupRange(virtual_address);
}

// Takes 4 KiB pages from the physical window or from the low virtual heap, and returns zeroed
// memory, or 0 on failure. The zeroing relies on the write access requested here.
std::uint32_t Memory::SystemHeapAlloc(std::uint32_t size, std::uint32_t alignment,
                                      std::uint32_t system_heap_flags) {
  BaseHeap* heap = (system_heap_flags & kSystemHeapPhysical)
                       ? static_cast<BaseHeap*>(&heaps_.vE0000000)
                       : &heaps_.v00000000;
  std::uint32_t address = 0;
  if (!heap->AllocSystemHeap(size, alignment, kAllocReserve | kAllocCommit,
                             kProtectRead | kProtectWrite, false, &address)) {
    return 0;
  }
  Zero(address, size);
  return address;
}

// Finds the owning heap from the address alone, so the flags given to SystemHeapAlloc are not
// needed again. Address 0, a failed allocation, is ignored; there and where no heap is found,
// out_region_size is left unwritten.
void Memory::SystemHeapFree(std::uint32_t address, std::uint32_t* out_region_size) {
  if (!address) return;
  BaseHeap* heap = LookupHeap(address);
  if (!heap) return;
  heap->Release(address, out_region_size);
}

// Adds to the four totals without clearing them, so the caller must set them to zero first and can
// sum over several calls.
void Memory::GetHeapsPageStatsSummary(const BaseHeap* const* heaps, std::size_t heap_count,
                                      std::uint32_t& unreserved_pages,
                                      std::uint32_t& reserved_pages, std::uint32_t& used_pages,
                                      std::uint32_t& reserved_bytes) {
  for (std::size_t i = 0; i < heap_count; ++i) {
    const BaseHeap* heap = heaps[i];
    std::uint32_t unreserved = heap->unreserved_page_count();
    std::uint32_t reserved = heap->GetTotalPageCount() - unreserved;
    unreserved_pages += unreserved;
    reserved_pages += reserved;
    // Counted in 4 KiB units whatever the heap's page size: 3 reserved pages of 64 KiB add 48.
    used_pages += static_cast<std::uint32_t>(std::uint64_t{reserved} * heap->page_size() / 4096);
    reserved_bytes += reserved * heap->page_size();
  }
}

// Rounds up, and counts a size of 0 as one page: 0x1001 bytes in 4 KiB pages give 2. Rounding in
// 64 bits keeps 0xFFFFFFFF from wrapping to 0; it gives 0x100000 pages. page_shift must be the
// base-2 logarithm of page_size.
std::uint32_t Memory::get_page_count(std::uint32_t size, std::uint32_t page_size,
                                     std::uint32_t page_shift) {
  const std::uint64_t rounded = size ? RoundUp<std::uint64_t>(size, page_size) : page_size;
  return static_cast<std::uint32_t>(rounded >> page_shift);
}

void Memory::DumpMap() {
  auto line = [](const std::string& text) { QEL_LOG_ERROR(log::sys(), "{}", text); };
  const std::string equals(66, '=');
  const std::string dashes(66, '-');
  line(equals);
  line("Memory Dump");
  line(equals);
  line(fmt::format("               System Page Size: {0} ({0:08X})", system_page_size_));
  line(fmt::format("  System Allocation Granularity: {0} ({0:08X})",
                   system_allocation_granularity_));
  line(fmt::format("                Virtual Membase: {}", static_cast<void*>(virtual_membase_)));
  line(fmt::format("               Physical Membase: {}", static_cast<void*>(physical_membase_)));
  line("");
  line(dashes);
  line("Virtual Heaps");
  line(dashes);
  line("");
  heaps_.v00000000.DumpMap();
  heaps_.v40000000.DumpMap();
  heaps_.v80000000.DumpMap();
  heaps_.v90000000.DumpMap();
  line("");
  line(dashes);
  line("Physical Heaps");
  line(dashes);
  line("");
  heaps_.physical.DumpMap();
  heaps_.vA0000000.DumpMap();
  heaps_.vC0000000.DumpMap();
  heaps_.vE0000000.DumpMap();
  line("");
}

void CrashDump() {
  // A crash inside DumpMap that leads back here returns at once instead of recursing.
  if (crash_dump_in_progress_.fetch_add(1) != 0) return;
  if (Memory* memory = active_memory_.load()) memory->DumpMap();
  crash_dump_in_progress_.fetch_sub(1);
}

bool Memory::Save(stream::ByteStream* stream) {
  QEL_LOG_DEBUG(log::sys(), "Serializing memory...");
  // The runtime's timers write guest memory (the kernel's tick count): the
  // copy is consistent only while none of them runs.
  thread::TimerQueuePause pause;
  bool ok = heaps_.v00000000.Save(stream);
  // The call stands before `&& ok`, so every heap is still written after an earlier one has
  // failed. The three windows are left out because their bytes are those of the physical heap.
  ok = heaps_.v40000000.Save(stream) && ok;
  ok = heaps_.v80000000.Save(stream) && ok;
  ok = heaps_.v90000000.Save(stream) && ok;
  ok = heaps_.physical.Save(stream) && ok;
  return ok;
}

// Reads the heaps in the order in which Save writes them; the two lists must change together.
// Unlike Save it stops at the first failure, which leaves the heaps before it already restored.
// The pause keeps timers from writing into memory that is being replaced.
bool Memory::Restore(stream::ByteStream* stream) {
  QEL_LOG_DEBUG(log::sys(), "Restoring memory...");
  thread::TimerQueuePause pause;
  return heaps_.v00000000.Restore(stream) && heaps_.v40000000.Restore(stream) &&
         heaps_.v80000000.Restore(stream) && heaps_.v90000000.Restore(stream) &&
         heaps_.physical.Restore(stream);
}

}  // namespace qel::memory
