#pragma once

// The native guest heap behind the qelcrt_Rtl*Heap replacements: blocks of
// ordinary guest memory, carved by one constant-time allocator per segment
// out of large segments reserved from the guest's 4 KiB-page heap.
//
// Block layout: an allocator block of (requested size + 16) bytes whose first
// 16 bytes hold, in host byte order, the requested size (a request of 0 counts
// as 1) as a u64 and a u64 0; the guest gets the address behind this header.
// Allocator fragments are 32-byte aligned with a 16-byte header of their own
// and segments start on a page, so every guest pointer is a multiple of 32.
//
// Segments are never removed and their guest memory is never returned while
// the process runs. When no segment can serve a block, a segment large enough
// to serve it (at least the configured segment size and 64 MiB) is added; a
// block too large for any 32-bit segment is refused.
//
// Ownership: one process-wide instance (GetHeap); tests may build their own.
// The guest memory object is not owned and must outlive the heap's use.
//
// Small blocks: with the thread cache on (the process-wide heap), a block of
// up to kCachedBlockMaxSize requested bytes that a thread frees waits in that
// thread's cache, by fragment size, for the thread's next request of that
// fragment size, which it serves without the lock; at most
// kCachedBlocksPerClass blocks per size wait on a thread. Cached blocks do
// not count as allocated in the diagnostics. A thread's cache goes with the
// thread (its blocks stay taken), and a new Init forgets every cache.
//
// Threads: any thread may call any operation; every other public operation
// holds mutex_ for its whole duration, including a segment allocation from
// guest memory and the copy and zero-fill of a reallocation.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "kernel/crt/constant_time_allocator.h"

namespace qel::memory {
class Memory;
}  // namespace qel::memory

namespace qel::kernel::crt {

// Summed over all segments from their allocators' counters (peak_request_size
// is the maximum).
struct HeapDiagnostics {
  std::uint64_t capacity;
  std::uint64_t allocated;
  std::uint64_t peak_allocated;
  std::uint64_t peak_request_size;
  std::uint64_t oom_count;
};

class QelHeap {
 public:
  // Guest address 0 is never handed out; a failed allocation returns it.
  static constexpr std::uint32_t kNoBlock = 0;
  // Size of a pointer that is not a block of the heap.
  static constexpr std::uint32_t kUnknownSize = 0xFFFFFFFF;

  static constexpr std::uint32_t kCachedBlockMaxSize = 256;
  static constexpr std::uint32_t kCachedBlocksPerClass = 16;

  explicit QelHeap(bool thread_cache = false) : thread_cache_(thread_cache) {}
  QelHeap(const QelHeap&) = delete;
  QelHeap& operator=(const QelHeap&) = delete;

  // Keeps `memory` and starts over with one segment of `size` bytes (4 MiB
  // at least, else rounded up to a multiple of 16). False after an error
  // line when memory or its base is null or the segment cannot be made.
  bool Init(std::uint32_t size, memory::Memory* memory);

  // A block of at least `size` bytes (0 counts as 1), zeroed when `zero`;
  // kNoBlock when neither a segment nor a new one can serve it.
  std::uint32_t Alloc(std::uint32_t size, bool zero);
  // Frees a block; 0 is ignored, a pointer outside every segment is skipped
  // with a warning.
  void Free(std::uint32_t ptr);
  // The size last requested for the block, kUnknownSize when ptr is 0 or
  // outside every segment.
  std::uint32_t Size(std::uint32_t ptr);
  // Resizes a block, in place when its allocator can, else by moving it
  // (into another segment if need be). With `zero`, bytes beyond the old
  // requested size read 0. A pointer outside every segment gets a fresh
  // block and is left alone. kNoBlock on failure, the old block unchanged.
  std::uint32_t Realloc(std::uint32_t ptr, std::uint32_t size, bool zero);
  // Whether a segment contains the guest address.
  bool InHeap(std::uint32_t address) const;
  HeapDiagnostics GetDiagnostics() const;

 private:
  struct HeapSegment {
    AllocatorInstance* allocator;  // at the segment's first byte
    std::uint32_t guest_base;
    std::uint32_t guest_end;  // exclusive
  };

  std::uint8_t* GuestToHost(std::uint32_t address) const { return membase_ + address; }
  std::uint32_t HostToGuest(const void* host) const {
    return static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(host) - membase_);
  }
  // The first segment with guest_base <= address < guest_end, or null.
  const HeapSegment* FindSegmentByGuestLocked(std::uint32_t address) const;
  HeapSegment* FindSegmentByGuestLocked(std::uint32_t address);
  // The segment of a block pointer: null when none holds it or it lies in
  // the segment's first 16 bytes.
  HeapSegment* FindBlockSegmentLocked(std::uint32_t ptr);
  bool AllocateSegmentLocked(std::uint32_t size);
  std::uint32_t AllocLocked(std::uint32_t size, bool zero);
  // Writes the header of a fresh allocator block and returns the guest
  // pointer behind it (kNoBlock, the block freed, for the address 0).
  std::uint32_t FinishBlockLocked(AllocatorInstance* allocator, void* block, std::uint32_t size,
                                  bool zero);
  HeapDiagnostics GetDiagnosticsLocked() const;
  bool AllInvariantsHoldLocked() const;
  // The thread cache's side of Alloc and Free; false when it cannot serve.
  bool AllocFromCache(std::uint32_t size, bool zero, std::uint32_t* out_ptr);
  bool FreeToCache(std::uint32_t ptr);
  // Their other side, under mutex_; never inlined, so that the cache's side
  // needs no frame.
  [[gnu::noinline]] std::uint32_t AllocUncached(std::uint32_t size, bool zero);
  [[gnu::noinline]] void FreeUncached(std::uint32_t ptr);
  // Whether a block pointer lies in a segment, read without the lock.
  bool InSegmentUnlocked(std::uint32_t ptr) const;

  const bool thread_cache_;
  // Segment ranges for the unlocked check (base | end << 32), appended under
  // mutex_ and published by the count; segments past the table go without
  // the cache.
  static constexpr std::size_t kMaxCachedSegments = 32;
  std::array<std::atomic<std::uint64_t>, kMaxCachedSegments> cached_segments_{};
  std::atomic<std::uint32_t> cached_segment_count_{0};
  // New with every Init (of any heap): caches of another generation are
  // dropped unused. 0 before the first Init, which no cache matches.
  std::atomic<std::uint32_t> generation_{0};

  mutable std::mutex mutex_;
  // Every member below is guarded by mutex_.
  std::vector<HeapSegment> segments_;  // in creation order
  std::uint8_t* membase_ = nullptr;    // host pointer of guest address 0
  std::uint32_t segment_size_ = 0;     // growth unit, fixed by Init
  memory::Memory* memory_ = nullptr;   // not owned
};

// The one heap of the process, with the thread cache. Inline: every
// replacement call of the guest asks for it. Never destroyed: guest threads
// may free blocks while the process exits.
inline QelHeap& GetHeap() {
  static QelHeap* const heap = new QelHeap(/*thread_cache=*/true);
  return *heap;
}

}  // namespace qel::kernel::crt
