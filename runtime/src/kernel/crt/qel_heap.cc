#include "kernel/crt/qel_heap.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "kernel/crt/heap_growth.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/kernel/crt_heap.h"
#include "qel/memory/heap.h"
#include "qel/memory/xmemory.h"

QEL_DEFINE_BOOL(qelcrt_heap_enable, false, "crt",
                "Enable o1heap-backed CRT heap for RtlAllocateHeap/Free/Size/ReAlloc")
    .lifecycle(qel::cvar::Lifecycle::kInitOnly);
QEL_DEFINE_UINT32(qelcrt_heap_size_mb, 256, "crt", "Heap size in megabytes")
    .range(1, 2048)
    .lifecycle(qel::cvar::Lifecycle::kInitOnly);

namespace qel::kernel::crt {

namespace {

constexpr std::uint32_t kPageSize = 4096;

// A segment's size for a wanted size: 4 MiB at least, else rounded up to a
// multiple of 16. Worked out in 64 bits: sizes just below 4 GiB round past
// what a segment can span.
std::uint64_t SegmentSizeFor(std::uint32_t size) {
  if (size <= kHeapMinSegmentSize) {
    return kHeapMinSegmentSize;
  }
  return (std::uint64_t{size} + 15) & ~std::uint64_t{15};
}

void WriteHeader(std::uint8_t* header, std::uint32_t size) {
  const std::uint64_t fields[2] = {size, 0};
  std::memcpy(header, fields, sizeof(fields));
}

std::uint32_t ReadHeaderSize(const std::uint8_t* header) {
  std::uint64_t size;
  std::memcpy(&size, header, sizeof(size));
  return static_cast<std::uint32_t>(size);
}

}  // namespace

bool QelHeap::Init(std::uint32_t size, memory::Memory* memory) {
  if (!memory) {
    QEL_LOG_ERROR(log::krnl(), "qelcrt_heap: memory is null");
    return false;
  }
  if (!memory->virtual_membase()) {
    QEL_LOG_ERROR(log::krnl(), "qelcrt_heap: virtual_membase is null");
    return false;
  }
  const std::uint64_t segment_size = SegmentSizeFor(size);
  if (segment_size > std::numeric_limits<std::uint32_t>::max()) {
    QEL_LOG_ERROR(log::krnl(), "qelcrt_heap: virtual heap allocation of {} bytes failed",
                  segment_size);
    return false;
  }

  std::lock_guard lock(mutex_);
  memory_ = memory;
  membase_ = memory->virtual_membase();
  segment_size_ = static_cast<std::uint32_t>(segment_size);
  // Segments of an earlier Init keep their guest memory; their blocks are
  // simply forgotten.
  segments_.clear();
  if (!AllocateSegmentLocked(segment_size_)) {
    return false;
  }
  QEL_LOG_INFO(log::krnl(), "qelcrt_heap: initialized with {} segment(s), capacity={}MB",
               segments_.size(), GetDiagnosticsLocked().capacity >> 20);
  return true;
}

bool QelHeap::AllocateSegmentLocked(std::uint32_t requested_size) {
  if (!memory_) {
    QEL_LOG_ERROR(log::krnl(), "qelcrt_heap: kernel memory is null during segment allocation");
    return false;
  }
  const std::uint64_t rounded = SegmentSizeFor(requested_size);
  memory::BaseHeap* heap = memory_->LookupHeapByType(false, kPageSize);
  std::uint32_t guest_base = 0;
  if (rounded > std::numeric_limits<std::uint32_t>::max() || !heap ||
      !heap->Alloc(static_cast<std::uint32_t>(rounded), 16,
                   memory::kAllocReserve | memory::kAllocCommit,
                   memory::kProtectRead | memory::kProtectWrite, /*top_down=*/true, &guest_base)) {
    QEL_LOG_ERROR(log::krnl(), "qelcrt_heap: virtual heap allocation of {} bytes failed", rounded);
    return false;
  }
  const auto size = static_cast<std::uint32_t>(rounded);
  std::uint8_t* host = membase_ + guest_base + heap->host_address_offset();
  if (!host) {
    QEL_LOG_ERROR(log::krnl(), "qelcrt_heap: TranslateVirtual failed for guest base 0x{:08X}",
                  guest_base);
    return false;
  }
  AllocatorInstance* allocator = o1heapInit(host, size);
  if (!allocator) {
    // The guest range stays reserved: segments never give memory back.
    QEL_LOG_ERROR(log::krnl(), "qelcrt_heap: o1heapInit failed for segment 0x{:08X} size {}",
                  guest_base, size);
    return false;
  }
  segments_.push_back({allocator, guest_base, guest_base + size});
  QEL_LOG_INFO(log::krnl(), "qelcrt_heap: added segment guest=0x{:08X}-0x{:08X} size={}MB",
               guest_base, guest_base + size, size >> 20);
  return true;
}

std::uint32_t QelHeap::Alloc(std::uint32_t size, bool zero) {
  std::lock_guard lock(mutex_);
  return AllocLocked(size, zero);
}

std::uint32_t QelHeap::FinishBlockLocked(AllocatorInstance* allocator, void* block,
                                         std::uint32_t size, bool zero) {
  auto* header = static_cast<std::uint8_t*>(block);
  WriteHeader(header, size);
  if (zero) {
    std::memset(header + kHeapBlockHeaderSize, 0, size);
  }
  const std::uint32_t ptr = HostToGuest(header + kHeapBlockHeaderSize);
  if (ptr == kNoBlock) {
    // The guest could not tell this block from a failure.
    o1heapFree(allocator, block);
  }
  return ptr;
}

std::uint32_t QelHeap::AllocLocked(std::uint32_t size, bool zero) {
  size = std::max<std::uint32_t>(size, 1);
  const std::uint64_t request = HeapBlockRequest(size);
  for (const HeapSegment& segment : segments_) {
    if (void* block = o1heapAllocate(segment.allocator, request)) {
      if (std::uint32_t ptr = FinishBlockLocked(segment.allocator, block, size, zero)) {
        return ptr;
      }
    }
  }

  // A segment big enough for the block itself (its power-of-two fragment and
  // the allocator's record), or none when no 32-bit segment could hold it.
  const std::uint32_t growth = HeapGrowthSegmentSize(size, segment_size_);
  const bool grown = growth != 0 && AllocateSegmentLocked(growth);
  const HeapDiagnostics diagnostics = GetDiagnosticsLocked();
  if (grown) {
    AllocatorInstance* allocator = segments_.back().allocator;
    if (void* block = o1heapAllocate(allocator, request)) {
      if (std::uint32_t ptr = FinishBlockLocked(allocator, block, size, zero)) {
        return ptr;
      }
    }
    QEL_LOG_WARN(log::krnl(),
                 "qelcrt_RtlAllocateHeap: allocation still failed after growth for {} bytes "
                 "(segments={}, capacity={}MB, allocated={}MB, free={}MB, oom_count={})",
                 size, segments_.size(), diagnostics.capacity >> 20, diagnostics.allocated >> 20,
                 (diagnostics.capacity - diagnostics.allocated) >> 20, diagnostics.oom_count);
    return kNoBlock;
  }
  QEL_LOG_WARN(log::krnl(),
               "qelcrt_RtlAllocateHeap: o1heapAllocate({}) failed (segments={}, capacity={}MB, "
               "allocated={}MB, free={}MB, oom_count={}, invariants_ok={})",
               size, segments_.size(), diagnostics.capacity >> 20, diagnostics.allocated >> 20,
               (diagnostics.capacity - diagnostics.allocated) >> 20, diagnostics.oom_count,
               AllInvariantsHoldLocked());
  return kNoBlock;
}

void QelHeap::Free(std::uint32_t ptr) {
  if (ptr == 0) {
    return;
  }
  std::lock_guard lock(mutex_);
  HeapSegment* segment = FindBlockSegmentLocked(ptr);
  if (!segment) {
    QEL_LOG_WARN(log::krnl(), "qelcrt_RtlFreeHeap: skipping OOB ptr 0x{:08X}", ptr);
    return;
  }
  o1heapFree(segment->allocator, GuestToHost(ptr - kHeapBlockHeaderSize));
}

std::uint32_t QelHeap::Size(std::uint32_t ptr) {
  if (ptr == 0) {
    return kUnknownSize;
  }
  std::lock_guard lock(mutex_);
  if (!FindBlockSegmentLocked(ptr)) {
    return kUnknownSize;
  }
  return ReadHeaderSize(GuestToHost(ptr - kHeapBlockHeaderSize));
}

std::uint32_t QelHeap::Realloc(std::uint32_t ptr, std::uint32_t size, bool zero) {
  std::lock_guard lock(mutex_);
  if (ptr == 0) {
    return AllocLocked(size, zero);
  }
  size = std::max<std::uint32_t>(size, 1);
  HeapSegment* segment = FindBlockSegmentLocked(ptr);
  if (!segment) {
    QEL_LOG_WARN(log::krnl(),
                 "qelcrt_RtlReAllocateHeap: OOB ptr 0x{:08X}, treating as new alloc({})", ptr,
                 size);
    return AllocLocked(size, zero);
  }
  // Growth below may add a segment and move the list: keep the allocator.
  AllocatorInstance* allocator = segment->allocator;
  std::uint8_t* header = GuestToHost(ptr - kHeapBlockHeaderSize);
  const std::uint32_t old_size = ReadHeaderSize(header);

  if (void* resized = o1heapReallocate(allocator, header, HeapBlockRequest(size))) {
    // In place, or moved inside the segment with its header.
    auto* new_header = static_cast<std::uint8_t*>(resized);
    WriteHeader(new_header, size);
    if (zero && old_size < size) {
      std::memset(new_header + kHeapBlockHeaderSize + old_size, 0, size - old_size);
    }
    return HostToGuest(new_header + kHeapBlockHeaderSize);
  }

  const std::uint32_t moved = AllocLocked(size, false);
  if (moved == kNoBlock) {
    QEL_LOG_WARN(log::krnl(), "qelcrt_RtlReAllocateHeap: o1heapReallocate({}) failed", size);
    return kNoBlock;
  }
  std::uint8_t* data = GuestToHost(moved);
  std::memcpy(data, header + kHeapBlockHeaderSize, std::min(size, old_size));
  if (zero && old_size < size) {
    std::memset(data + old_size, 0, size - old_size);
  }
  o1heapFree(allocator, header);
  return moved;
}

bool QelHeap::InHeap(std::uint32_t address) const {
  std::lock_guard lock(mutex_);
  return FindSegmentByGuestLocked(address) != nullptr;
}

HeapDiagnostics QelHeap::GetDiagnostics() const {
  std::lock_guard lock(mutex_);
  return GetDiagnosticsLocked();
}

const QelHeap::HeapSegment* QelHeap::FindSegmentByGuestLocked(std::uint32_t address) const {
  for (const HeapSegment& segment : segments_) {
    if (segment.guest_base <= address && address < segment.guest_end) {
      return &segment;
    }
  }
  return nullptr;
}

QelHeap::HeapSegment* QelHeap::FindSegmentByGuestLocked(std::uint32_t address) {
  return const_cast<HeapSegment*>(std::as_const(*this).FindSegmentByGuestLocked(address));
}

QelHeap::HeapSegment* QelHeap::FindBlockSegmentLocked(std::uint32_t ptr) {
  HeapSegment* segment = FindSegmentByGuestLocked(ptr);
  if (!segment || ptr < segment->guest_base + kHeapBlockHeaderSize) {
    return nullptr;
  }
  return segment;
}

HeapDiagnostics QelHeap::GetDiagnosticsLocked() const {
  HeapDiagnostics total{};
  for (const HeapSegment& segment : segments_) {
    const AllocatorDiagnostics d = o1heapReadDiagnostics(segment.allocator);
    total.capacity += d.capacity;
    total.allocated += d.allocated;
    total.peak_allocated += d.peak_allocated;
    total.peak_request_size = std::max(total.peak_request_size, d.peak_request_size);
    total.oom_count += d.oom_count;
  }
  return total;
}

bool QelHeap::AllInvariantsHoldLocked() const {
  return std::all_of(segments_.begin(), segments_.end(), [](const HeapSegment& segment) {
    return o1heapCheckInvariants(segment.allocator);
  });
}

QelHeap& GetHeap() {
  static QelHeap heap;
  return heap;
}

bool InitHeap(std::uint32_t size_mb, memory::Memory* memory) {
  // size_mb << 20 must not wrap into a small heap.
  if (size_mb > (std::numeric_limits<std::uint32_t>::max() >> 20)) {
    QEL_LOG_ERROR(log::krnl(), "qelcrt_heap: heap size of {}MB does not fit in 32 bits", size_mb);
    return false;
  }
  return GetHeap().Init(size_mb << 20, memory);
}

}  // namespace qel::kernel::crt
