#pragma once

// A general-purpose allocator whose allocation, free and resize each take
// constant time, over one contiguous arena of host memory (for the native
// guest heap, one heap segment of guest memory).
//
// The bookkeeping lives inside the arena: the instance record takes its first
// kInstanceSize bytes and fragments follow back to back up to the arena end.
// Every request is rounded up to a power-of-two fragment (its 16-byte header
// included), so a free fragment of a fitting size class is found with two bit
// scans over the mask of non-empty bins.
//
// No lock and no knowledge of guests: the caller passes host pointers and
// serialises every call on one instance (the native heap holds its mutex).
// Pointers are not validated; a bad one corrupts the arena.

#include <cstddef>
#include <cstdint>

namespace qel::kernel::crt {

inline constexpr std::size_t kFragmentAlignment = 32;  // also the smallest fragment
inline constexpr std::size_t kFragmentHeaderSize = 16;
inline constexpr std::size_t kBinCount = 64;
inline constexpr std::size_t kInstanceSize = 576;
inline constexpr std::size_t kMinArenaSize = kInstanceSize + kFragmentAlignment;  // 608
inline constexpr std::uint64_t kMaxCapacity = std::uint64_t{1} << 63;

// Five counters, in this order (their layout is part of the instance record).
struct AllocatorDiagnostics {
  std::uint64_t capacity;           // bytes available to fragments
  std::uint64_t allocated;          // sizes of the used fragments, headers included
  std::uint64_t peak_allocated;     // highest value `allocated` has had
  std::uint64_t peak_request_size;  // largest request seen, failed ones too
  std::uint64_t oom_count;          // requests refused for lack of space
};

// A fragment header, at a 32-byte aligned address. Its size is not stored: it
// is next - fragment, or the arena end - fragment for the last one.
struct AllocatorFragment {
  AllocatorFragment* next;       // following fragment in address order, null for the last
  std::uintptr_t prev_and_used;  // preceding fragment (null for the first), bit 0 = used
  // Only in a free fragment: the links of its bin's list.
  AllocatorFragment* next_free;
  AllocatorFragment* prev_free;

  AllocatorFragment* prev() const {
    return reinterpret_cast<AllocatorFragment*>(prev_and_used & ~std::uintptr_t{1});
  }
  bool used() const { return (prev_and_used & 1) != 0; }
};
static_assert(sizeof(AllocatorFragment) == kFragmentAlignment);

// The record at the start of the arena.
struct AllocatorInstance {
  // Bin i heads the free fragments whose size lies in [32 * 2^i, 32 * 2^(i+1)).
  AllocatorFragment* bins[kBinCount];
  std::uint64_t nonempty_bin_mask;  // bit i set exactly when bin i is non-empty
  std::uint8_t* arena_end;          // first byte behind the last fragment
  AllocatorDiagnostics diagnostics;
};
static_assert(sizeof(AllocatorInstance) <= kInstanceSize);
static_assert(kInstanceSize % kFragmentAlignment == 0);

// Formats an arena of `size` bytes and returns its instance (the arena
// pointer itself); null when the arena is null, not 16-byte aligned or
// smaller than kMinArenaSize. Whatever the arena held is discarded.
AllocatorInstance* o1heapInit(void* arena, std::size_t size);

// A payload pointer of at least n bytes, or null: n = 0 (not counted as a
// failure) or no free fragment of the request's size class (counted).
void* o1heapAllocate(AllocatorInstance* instance, std::uint64_t n);

// Frees a live payload pointer of this instance (null is ignored), merging the
// fragment with free neighbours.
void o1heapFree(AllocatorInstance* instance, void* pointer);

// Resizes a block in place where it can (shrinking, growing into a free
// successor, or downward into a free predecessor, moving the payload), else
// moves it to a new block. Null pointer: allocates; n = 0: frees and returns
// null. On failure returns null and leaves the block unchanged.
void* o1heapReallocate(AllocatorInstance* instance, void* pointer, std::uint64_t n);

// 2^floor(log2(capacity)) - 16: the largest request an empty arena serves.
std::uint64_t o1heapMaxRequestSize(const AllocatorInstance* instance);

// The consistency of the mask and the counters (not a walk of the arena).
bool o1heapCheckInvariants(const AllocatorInstance* instance);

AllocatorDiagnostics o1heapReadDiagnostics(const AllocatorInstance* instance);

// The fragment size that serves a request of n bytes (1 <= n <= 2^63 - 16):
// the smallest power of two not below n + 16.
std::uint64_t FragmentSizeFor(std::uint64_t n);

// The smallest arena whose fresh instance serves a request of n bytes:
// kInstanceSize + FragmentSizeFor(n). 0 when no arena can (n = 0 or
// n > 2^63 - 16).
std::uint64_t MinimumArenaSizeFor(std::uint64_t n);

}  // namespace qel::kernel::crt
