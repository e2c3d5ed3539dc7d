#include "kernel/crt/qel_heap.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <limits>
#include <unordered_map>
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

// A thread's cache of freed small blocks, by fragment size (64 to 512
// bytes): each list links the blocks' guest pointers through their first
// four bytes. `bytes` is written only by its thread and read by the
// diagnostics of any thread; the registry knows every live cache, and keeps
// the bytes of caches that went away (their blocks stay taken) by heap
// generation.
constexpr std::uint32_t kSmallestFragmentShift = 6;
constexpr std::size_t kCacheClasses = 4;

struct ThreadBlockCache;

struct CacheRegistry {
  std::mutex mutex;
  std::vector<ThreadBlockCache*> caches;
  std::unordered_map<std::uint32_t, std::uint64_t> lost_bytes;  // by generation
};

CacheRegistry& Registry() {
  // Never destroyed: threads end while the process exits.
  static CacheRegistry* const registry = new CacheRegistry();
  return *registry;
}

struct ThreadBlockCache {
  std::uint32_t generation = 0;
  std::uint32_t heads[kCacheClasses] = {};
  std::uint32_t counts[kCacheClasses] = {};
  std::atomic<std::uint64_t> bytes{0};
  bool registered = false;

  // The owner's add to `bytes`: a plain read and write, no locked operation.
  void AddBytes(std::int64_t delta) {
    bytes.store(bytes.load(std::memory_order_relaxed) + static_cast<std::uint64_t>(delta),
                std::memory_order_relaxed);
  }
};

#if defined(__ELF__)
#define QEL_HEAP_CACHE_TLS __attribute__((tls_model("initial-exec")))
#else
#define QEL_HEAP_CACHE_TLS
#endif
// Constant-initialised and trivially destructible, so that no guard stands
// before a use; the registration below goes with the thread instead.
thread_local ThreadBlockCache tls_block_cache QEL_HEAP_CACHE_TLS;

// Made on the thread's first registration: takes its cache out of the
// registry when the thread ends.
struct CacheRegistration {
  ~CacheRegistration() {
    ThreadBlockCache& cache = tls_block_cache;
    if (!cache.registered) return;
    CacheRegistry& registry = Registry();
    std::lock_guard lock(registry.mutex);
    std::erase(registry.caches, &cache);
    if (const std::uint64_t held = cache.bytes.load(std::memory_order_relaxed)) {
      registry.lost_bytes[cache.generation] += held;
    }
    cache.registered = false;
  }
  bool made = false;
};
thread_local CacheRegistration tls_cache_registration;

// The class of the blocks a request of 1 to kCachedBlockMaxSize bytes gets,
// and its fragment: FragmentSizeFor(HeapBlockRequest(size)), worked out here
// so that the cache's path makes no call.
inline std::size_t CacheClassOf(std::uint32_t size, std::uint64_t* out_fragment) {
  const int shift =
      64 - std::countl_zero(std::uint64_t{size} + kHeapBlockHeaderSize + (kFragmentHeaderSize - 1));
  *out_fragment = std::uint64_t{1} << shift;
  return static_cast<std::size_t>(shift) - kSmallestFragmentShift;
}

void ResetCache(ThreadBlockCache& cache, std::uint32_t generation);

// The calling thread's cache for the heap generation `generation`, emptied
// first when it held another's.
inline ThreadBlockCache& CacheFor(std::uint32_t generation) {
  ThreadBlockCache& cache = tls_block_cache;
  if (cache.generation != generation) [[unlikely]] ResetCache(cache, generation);
  return cache;
}

void ResetCache(ThreadBlockCache& cache, std::uint32_t generation) {
  {
    CacheRegistry& registry = Registry();
    std::lock_guard lock(registry.mutex);
    if (!cache.registered) {
      tls_cache_registration.made = true;
      registry.caches.push_back(&cache);
      cache.registered = true;
    }
    // The other generation's blocks stay taken: they count as lost to it.
    if (const std::uint64_t held = cache.bytes.load(std::memory_order_relaxed)) {
      registry.lost_bytes[cache.generation] += held;
    }
    cache.generation = generation;
    std::fill(std::begin(cache.heads), std::end(cache.heads), 0u);
    std::fill(std::begin(cache.counts), std::end(cache.counts), 0u);
    cache.bytes.store(0, std::memory_order_relaxed);
  }
}

// Fragment bytes waiting in the caches of `generation`, and lost with them.
std::uint64_t CachedBytesOf(std::uint32_t generation) {
  CacheRegistry& registry = Registry();
  std::lock_guard lock(registry.mutex);
  std::uint64_t total = 0;
  for (const ThreadBlockCache* cache : registry.caches) {
    if (cache->generation == generation) total += cache->bytes.load(std::memory_order_relaxed);
  }
  if (auto it = registry.lost_bytes.find(generation); it != registry.lost_bytes.end()) {
    total += it->second;
  }
  return total;
}

}  // namespace

[[gnu::always_inline]] inline bool QelHeap::InSegmentUnlocked(std::uint32_t ptr) const {
  const std::uint32_t count = cached_segment_count_.load(std::memory_order_acquire);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t range = cached_segments_[i].load(std::memory_order_relaxed);
    const auto base = static_cast<std::uint32_t>(range);
    const auto end = static_cast<std::uint32_t>(range >> 32);
    if (ptr >= base + kHeapBlockHeaderSize && ptr < end) return true;
  }
  return false;
}

// A cache of another generation is emptied on the locked side, so that this
// side makes no call but the zero fill's.
[[gnu::always_inline]] inline bool QelHeap::AllocFromCache(std::uint32_t size, bool zero, std::uint32_t* out_ptr) {
  if (!thread_cache_ || size == 0 || size > kCachedBlockMaxSize) return false;
  std::uint64_t fragment = 0;
  const std::size_t index = CacheClassOf(size, &fragment);
  ThreadBlockCache& cache = tls_block_cache;
  if (cache.generation != generation_.load(std::memory_order_acquire)) [[unlikely]] return false;
  const std::uint32_t ptr = cache.heads[index];
  if (ptr == 0) return false;
  std::uint8_t* body = GuestToHost(ptr);
  std::uint32_t next;
  std::memcpy(&next, body, sizeof(next));
  cache.heads[index] = next;
  --cache.counts[index];
  cache.AddBytes(-static_cast<std::int64_t>(fragment));
  WriteHeader(body - kHeapBlockHeaderSize, size);
  if (zero) std::memset(body, 0, size);
  *out_ptr = ptr;
  return true;
}

[[gnu::always_inline]] inline bool QelHeap::FreeToCache(std::uint32_t ptr) {
  if (!thread_cache_ || !InSegmentUnlocked(ptr)) return false;
  std::uint8_t* body = GuestToHost(ptr);
  const std::uint32_t size = ReadHeaderSize(body - kHeapBlockHeaderSize);
  if (size == 0 || size > kCachedBlockMaxSize) return false;
  std::uint64_t fragment = 0;
  const std::size_t index = CacheClassOf(size, &fragment);
  ThreadBlockCache& cache = tls_block_cache;
  if (cache.generation != generation_.load(std::memory_order_acquire)) [[unlikely]] return false;
  if (cache.counts[index] >= kCachedBlocksPerClass) return false;
  std::memcpy(body, &cache.heads[index], sizeof(std::uint32_t));
  cache.heads[index] = ptr;
  ++cache.counts[index];
  cache.AddBytes(static_cast<std::int64_t>(fragment));
  return true;
}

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
  // simply forgotten, those waiting in thread caches too.
  segments_.clear();
  cached_segment_count_.store(0, std::memory_order_release);
  // Unique across heaps: a later heap at the same address must not take an
  // earlier one's caches for its own.
  static std::atomic<std::uint32_t> next_generation{1};
  generation_.store(next_generation.fetch_add(1, std::memory_order_relaxed) + 1,
                    std::memory_order_release);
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
  const std::uint32_t cached = cached_segment_count_.load(std::memory_order_relaxed);
  if (cached < kMaxCachedSegments) {
    cached_segments_[cached].store(guest_base | std::uint64_t{guest_base + size} << 32,
                                   std::memory_order_relaxed);
    cached_segment_count_.store(cached + 1, std::memory_order_release);
  }
  QEL_LOG_INFO(log::krnl(), "qelcrt_heap: added segment guest=0x{:08X}-0x{:08X} size={}MB",
               guest_base, guest_base + size, size >> 20);
  return true;
}

// The cache's side inline and the locked side apart: the common call then
// saves no registers and takes no frame.
std::uint32_t QelHeap::Alloc(std::uint32_t size, bool zero) {
  std::uint32_t cached = kNoBlock;
  if (AllocFromCache(size, zero, &cached)) [[likely]] return cached;
  return AllocUncached(size, zero);
}

std::uint32_t QelHeap::AllocUncached(std::uint32_t size, bool zero) {
  if (thread_cache_) {
    // This thread's first call of this heap generation: empty its cache and
    // serve from it from now on.
    const std::uint32_t generation = generation_.load(std::memory_order_acquire);
    if (tls_block_cache.generation != generation) {
      CacheFor(generation);
      std::uint32_t cached = kNoBlock;
      if (AllocFromCache(size, zero, &cached)) return cached;
    }
  }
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
  if (FreeToCache(ptr)) [[likely]] return;
  FreeUncached(ptr);
}

void QelHeap::FreeUncached(std::uint32_t ptr) {
  if (thread_cache_) {
    const std::uint32_t generation = generation_.load(std::memory_order_acquire);
    if (tls_block_cache.generation != generation) {
      CacheFor(generation);
      if (FreeToCache(ptr)) return;
    }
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
  // Blocks waiting in thread caches are not the guest's.
  if (thread_cache_) {
    const std::uint64_t cached = CachedBytesOf(generation_.load(std::memory_order_relaxed));
    total.allocated -= std::min(total.allocated, cached);
  }
  return total;
}

bool QelHeap::AllInvariantsHoldLocked() const {
  return std::all_of(segments_.begin(), segments_.end(), [](const HeapSegment& segment) {
    return o1heapCheckInvariants(segment.allocator);
  });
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
