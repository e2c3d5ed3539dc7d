/*
 * Runs a heap inside one block supplied by the caller: the instance record lies at the front, and
 * the rest is a chain of fragments in address order, each led by a header. Free fragments also
 * hang in bins by power-of-two size, and a mask of nonempty bins lets allocation pick one without
 * searching. Allocation splits fragments and freeing merges them, so two free fragments never stay
 * side by side. Sizes are not stored but computed from the links, so a fragment must leave its bin
 * before its size changes. There is no lock; callers must serialise calls on an instance.
 */
#include "kernel/crt/constant_time_allocator.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

namespace qel::kernel::crt {

namespace {

using Fragment = AllocatorFragment;

std::uint8_t* Bytes(Fragment* fragment) { return reinterpret_cast<std::uint8_t*>(fragment); }

Fragment* FragmentAt(std::uint8_t* address) { return reinterpret_cast<Fragment*>(address); }

// Holds only for pointers handed out by this heap, whose header lies directly before the payload.
Fragment* FragmentOfPayload(void* payload) {
  return FragmentAt(static_cast<std::uint8_t*>(payload) - kFragmentHeaderSize);
}

void* PayloadOf(Fragment* fragment) { return Bytes(fragment) + kFragmentHeaderSize; }

// The size is the distance to the next header, or to the arena's end for the last fragment.
// Changing `next` therefore changes the size, and callers must read it before relinking.
std::uint64_t SizeOf(const AllocatorInstance* instance, Fragment* fragment) {
  const std::uint8_t* end = fragment->next ? Bytes(fragment->next) : instance->arena_end;
  return static_cast<std::uint64_t>(end - Bytes(fragment));
}

// floor(log2(size / 32)); size is at least 32.
std::uint32_t BinIndex(std::uint64_t size) {
  // 32 bytes give bin 0, 64 give bin 1, and 96 also bin 1, since 96 / 32 = 3 rounds down to a
  // power of two.
  return 63u - static_cast<std::uint32_t>(std::countl_zero(size / kFragmentAlignment));
}

// Sets the address-order back link, keeping the used bit.
void SetPrev(Fragment* fragment, Fragment* prev) {
  // Fragment addresses are even, which leaves bit 0 of the link free for the used flag.
  fragment->prev_and_used =
      reinterpret_cast<std::uintptr_t>(prev) | (fragment->prev_and_used & std::uintptr_t{1});
}

void SetUsed(Fragment* fragment, bool used) {
  fragment->prev_and_used = (fragment->prev_and_used & ~std::uintptr_t{1}) | (used ? 1u : 0u);
}

// Makes `successor` follow `fragment` in address order (either may be null
// only for the successor).
void Link(Fragment* fragment, Fragment* successor) {
  // Sets both directions together and leaves the used flags of both fragments as they were.
  fragment->next = successor;
  if (successor) {
    SetPrev(successor, fragment);
  }
}

// Pushes a free fragment of `size` bytes on the head of its bin.
void Insert(AllocatorInstance* instance, Fragment* fragment, std::uint64_t size) {
  // `size` must match the distance to the next header, because o1heapUnbin works out the bin again
  // from that distance.
  const std::uint32_t bin = BinIndex(size);
  fragment->next_free = instance->bins[bin];
  fragment->prev_free = nullptr;
  if (fragment->next_free) {
    fragment->next_free->prev_free = fragment;
  }
  instance->bins[bin] = fragment;
  instance->nonempty_bin_mask |= std::uint64_t{1} << bin;
}

// Unlinks a free fragment from the bin of its current size.
void o1heapUnbin(AllocatorInstance* instance, Fragment* fragment) {
  // Must run while the fragment's `next` is still the one it had when inserted; otherwise the
  // wrong bin would be edited.
  const std::uint32_t bin = BinIndex(SizeOf(instance, fragment));
  if (fragment->next_free) {
    fragment->next_free->prev_free = fragment->prev_free;
  }
  if (fragment->prev_free) {
    fragment->prev_free->next_free = fragment->next_free;
  }
  if (instance->bins[bin] == fragment) {
    instance->bins[bin] = fragment->next_free;
    if (!instance->bins[bin]) {
      // A bit left set for an empty bin would make allocation take a null fragment.
      instance->nonempty_bin_mask &= ~(std::uint64_t{1} << bin);
    }
  }
  fragment->next_free = nullptr;
  fragment->prev_free = nullptr;
}

void NotePeakRequest(AllocatorInstance* instance, std::uint64_t n) {
  AllocatorDiagnostics& d = instance->diagnostics;
  // Noted before the capacity check, so requests that fail count as well.
  d.peak_request_size = std::max(d.peak_request_size, n);
}

void NotePeakAllocated(AllocatorInstance* instance) {
  AllocatorDiagnostics& d = instance->diagnostics;
  // Has to follow the update of `allocated`, or the new high would be missed.
  d.peak_allocated = std::max(d.peak_allocated, d.allocated);
}

}  // namespace

std::uint64_t FragmentSizeFor(std::uint64_t n) {
  // Rounds n plus header up to a power of two: a total of 100 gives 128, 128 stays 128, and 129
  // gives 256. Callers reject zero and oversized n first, which keeps the sum from wrapping.
  return std::uint64_t{1} << (64 - std::countl_zero(n + (kFragmentHeaderSize - 1)));
}

std::uint64_t MinimumArenaSizeFor(std::uint64_t n) {
  if (n == 0 || n > kMaxCapacity - kFragmentHeaderSize) {
    return 0;
  }
  // A fresh arena holds one free fragment of its whole capacity, which lies
  // in a bin at or above the request's class once it is at least the
  // fragment size.
  return kInstanceSize + FragmentSizeFor(n);
}

AllocatorInstance* o1heapInit(void* arena, std::size_t size) {
  if (!arena || reinterpret_cast<std::uintptr_t>(arena) % 16 != 0 || size < kMinArenaSize) {
    return nullptr;
  }
  std::uint64_t capacity = std::min<std::uint64_t>(size - kInstanceSize, kMaxCapacity);
  // Only whole 32-byte units are used: 1000 bytes become 992.
  capacity -= capacity % kFragmentAlignment;

  auto* instance = new (arena) AllocatorInstance{};
  auto* first_byte = static_cast<std::uint8_t*>(arena) + kInstanceSize;
  instance->arena_end = first_byte + capacity;
  instance->diagnostics.capacity = capacity;

  Fragment* fragment = new (first_byte) Fragment{};
  Insert(instance, fragment, capacity);
  return instance;
}

void* o1heapAllocate(AllocatorInstance* instance, std::uint64_t n) {
  if (n == 0) {
    return nullptr;
  }
  AllocatorDiagnostics& d = instance->diagnostics;
  NotePeakRequest(instance, n);
  // The header is subtracted from the capacity, not added to n, because the sum could wrap for a
  // huge n.
  if (n > d.capacity - kFragmentHeaderSize) {
    ++d.oom_count;
    return nullptr;
  }
  // For size 128 the quotient is 4 and the mask keeps bins 2 and up. Any fragment there has at
  // least 128 bytes, so the head of the list fits; lower bins hold only smaller ones, so nothing
  // usable is missed.
  const std::uint64_t size = FragmentSizeFor(n);
  // size / 32 is a power of two: its negation keeps the bins of its class
  // and above.
  const std::uint64_t candidates = instance->nonempty_bin_mask & (0 - size / kFragmentAlignment);
  if (candidates == 0) {
    ++d.oom_count;
    return nullptr;
  }
  // The lowest set bit is the smallest class that fits, which spares the larger fragments.
  Fragment* fragment = instance->bins[std::countr_zero(candidates)];
  o1heapUnbin(instance, fragment);

  const std::uint64_t leftover = SizeOf(instance, fragment) - size;
  if (leftover >= kFragmentAlignment) {
    Fragment* rest = new (Bytes(fragment) + size) Fragment{};
    // The remainder takes over the old successor before the next line overwrites that link.
    // Splitting 256 bytes for a size of 64 leaves 192, which goes into bin 2.
    Link(rest, fragment->next);
    Link(fragment, rest);
    Insert(instance, rest, leftover);
  }
  // Counts whole fragments, header and rounding included, not the bytes asked for.
  d.allocated += size;
  NotePeakAllocated(instance);
  SetUsed(fragment, true);
  return PayloadOf(fragment);
}

void o1heapFree(AllocatorInstance* instance, void* pointer) {
  if (!pointer) {
    return;
  }
  Fragment* fragment = FragmentOfPayload(pointer);
  SetUsed(fragment, false);
  const std::uint64_t size = SizeOf(instance, fragment);
  instance->diagnostics.allocated -= size;

  Fragment* prev = fragment->prev();
  Fragment* next = fragment->next;
  // Looking one fragment to each side is enough, because free neighbours have already been merged.
  const bool merge_left = prev && !prev->used();
  const bool merge_right = next && !next->used();
  fragment->next_free = nullptr;
  fragment->prev_free = nullptr;

  if (merge_left && merge_right) {
    // Sizes are added up before any link changes. Freeing 64 bytes between free fragments of 32
    // and 128 gives one of 224, filed in bin 2.
    const std::uint64_t merged = SizeOf(instance, prev) + size + SizeOf(instance, next);
    o1heapUnbin(instance, prev);
    o1heapUnbin(instance, next);
    Link(prev, next->next);
    Insert(instance, prev, merged);
  } else if (merge_left) {
    const std::uint64_t merged = SizeOf(instance, prev) + size;
    o1heapUnbin(instance, prev);
    Link(prev, next);
    Insert(instance, prev, merged);
  } else if (merge_right) {
    const std::uint64_t merged = size + SizeOf(instance, next);
    o1heapUnbin(instance, next);
    Link(fragment, next->next);
    Insert(instance, fragment, merged);
  } else {
    Insert(instance, fragment, size);
  }
}

// Tries the cheapest way first: shrink in place, grow upward, grow downward, then move. When it
// fails, the old block stays valid with its contents, so the caller still owns it.
void* o1heapReallocate(AllocatorInstance* instance, void* pointer, std::uint64_t n) {
  if (!pointer) {
    return o1heapAllocate(instance, n);
  }
  if (n == 0) {
    o1heapFree(instance, pointer);
    return nullptr;
  }
  AllocatorDiagnostics& d = instance->diagnostics;
  NotePeakRequest(instance, n);
  if (n > d.capacity - kFragmentHeaderSize) {
    ++d.oom_count;
    return nullptr;
  }

  Fragment* fragment = FragmentOfPayload(pointer);
  const std::uint64_t cur = SizeOf(instance, fragment);
  const std::uint64_t wanted = FragmentSizeFor(n);
  Fragment* prev = fragment->prev();
  Fragment* next = fragment->next;
  const bool next_free = next && !next->used();
  const bool prev_free = prev && !prev->used();
  const std::uint64_t nsize = next_free ? SizeOf(instance, next) : 0;
  const std::uint64_t psize = prev_free ? SizeOf(instance, prev) : 0;

  // Shrink, or the same class: give back a tail when it makes a fragment.
  if (wanted <= cur) {
    const std::uint64_t rest = cur - wanted;
    if (rest < kFragmentAlignment) {
      return pointer;
    }
    d.allocated -= rest;
    Fragment* tail = new (Bytes(fragment) + wanted) Fragment{};
    SetPrev(tail, fragment);
    fragment->next = tail;
    if (next_free) {
      // The tail has to absorb a free successor, or two free fragments would lie side by side.
      // Shrinking 256 to 64 before a free 64 gives a tail of 192 + 64 = 256.
      o1heapUnbin(instance, next);
      Link(tail, next->next);
      Insert(instance, tail, rest + nsize);
    } else {
      Link(tail, next);
      Insert(instance, tail, rest);
    }
    return pointer;
  }

  // Grow in place into a free successor.
  if (next_free && cur + nsize >= wanted) {
    o1heapUnbin(instance, next);
    Fragment* successor = next->next;
    // With cur 64, nsize 192 and wanted 128, the rest is 128 and `allocated` grows by 64. The
    // payload does not move, so the pointer stays the same.
    const std::uint64_t rest = cur + nsize - wanted;
    if (rest < kFragmentAlignment) {
      Link(fragment, successor);
      d.allocated += nsize;
    } else {
      Fragment* tail = new (Bytes(fragment) + wanted) Fragment{};
      Link(tail, successor);
      Link(fragment, tail);
      Insert(instance, tail, rest);
      d.allocated += wanted - cur;
    }
    NotePeakAllocated(instance);
    return pointer;
  }

  // Grow downward into a free predecessor (and the successor when free).
  if (prev_free && psize + cur + nsize >= wanted) {
    // Every link is read before the move: the payload may overwrite the
    // old header.
    Fragment* successor = next_free ? next->next : next;
    // Both neighbours leave their bins while their headers and links are still intact, before the
    // payload is moved down.
    o1heapUnbin(instance, prev);
    if (next_free) {
      o1heapUnbin(instance, next);
    }
    // The ranges overlap when the predecessor is smaller than the payload, hence memmove. The
    // whole old payload fits, as wanted is larger than cur.
    std::memmove(PayloadOf(prev), pointer, cur - kFragmentHeaderSize);
    // The predecessor becomes the live fragment and keeps its own back link; the old header is now
    // just bytes inside the combined range.
    SetUsed(prev, true);
    const std::uint64_t rest = psize + cur + nsize - wanted;
    if (rest < kFragmentAlignment) {
      Link(prev, successor);
      d.allocated += psize + nsize;
    } else {
      Fragment* tail = new (Bytes(prev) + wanted) Fragment{};
      Link(tail, successor);
      Link(prev, tail);
      Insert(instance, tail, rest);
      d.allocated += wanted - cur;
    }
    NotePeakAllocated(instance);
    return PayloadOf(prev);
  }

  // Old and new block exist together until the free below, so `allocated` and its peak briefly
  // include both. A failure is counted inside the allocation.
  void* moved = o1heapAllocate(instance, n);
  if (!moved) {
    return nullptr;
  }
  std::memcpy(moved, pointer, cur - kFragmentHeaderSize);
  o1heapFree(instance, pointer);
  return moved;
}

std::uint64_t o1heapMaxRequestSize(const AllocatorInstance* instance) {
  // Requests round up to a power of two, so a capacity of 992 can serve at most a 512-byte
  // fragment, less its header. This is the limit for an unfragmented heap, not what is free now.
  return std::bit_floor(instance->diagnostics.capacity) - kFragmentHeaderSize;
}

// Compares the bin heads with the mask and the counters with each other. It does not walk the
// fragment chain, so a damaged header goes unnoticed.
bool o1heapCheckInvariants(const AllocatorInstance* instance) {
  for (std::size_t i = 0; i < kBinCount; ++i) {
    const bool mask_bit = (instance->nonempty_bin_mask >> i) & 1;
    if (mask_bit != (instance->bins[i] != nullptr)) {
      return false;
    }
  }
  const AllocatorDiagnostics& d = instance->diagnostics;
  if (d.capacity < kFragmentAlignment || d.capacity > kMaxCapacity) {
    return false;
  }
  if (d.capacity % kFragmentAlignment != 0 || d.allocated % kFragmentAlignment != 0 ||
      d.peak_allocated % kFragmentAlignment != 0) {
    return false;
  }
  if (d.allocated > d.capacity || d.peak_allocated > d.capacity || d.allocated > d.peak_allocated) {
    return false;
  }
  // A request as large as the capacity cannot have succeeded, so it must have left a failure
  // count.
  if (d.oom_count == 0 && d.peak_request_size >= d.capacity) {
    return false;
  }
  if (d.peak_request_size > 0) {
    // Without failures the largest request was served, so the peak must cover it together with its
    // header.
    if (d.peak_request_size + kFragmentHeaderSize > d.peak_allocated && d.oom_count == 0) {
      return false;
    }
  } else if (d.peak_allocated != 0 || d.allocated != 0 || d.oom_count != 0) {
    return false;
  }
  return true;
}

AllocatorDiagnostics o1heapReadDiagnostics(const AllocatorInstance* instance) {
  return instance->diagnostics;
}

}  // namespace qel::kernel::crt
