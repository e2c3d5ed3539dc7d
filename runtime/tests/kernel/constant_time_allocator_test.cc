// The constant-time allocator: arena limits, size classes, merging,
// resizing, its counters, and random sequences checked against an
// independent walk of the arena after every step.

#include "kernel/crt/constant_time_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include "qel/core/memory.h"

namespace {

using namespace qel::kernel::crt;

// Builds allocator instances inside host page ranges and drives the o1heap calls through exact
// cases and random sequences. The instance record sits at the start of an arena and its fragments
// follow; a payload begins 16 bytes into its fragment, so FragmentOf and FragmentSize lead from a
// returned pointer back to links and sizes. Tests describe the live payloads and their requested
// sizes in a map, which Inconsistency compares with the links, bins and counters. That map must be
// up to date before the check, or a correct arena is reported as broken.
constexpr std::uint64_t kMiB = 1 << 20;

// Host pages for an arena: 64 KiB aligned, committed lazily by the host.
class Arena {
 public:
  // The result is stored unchecked: when AllocFixed gives null, data() is null too and the
  // destructor has nothing to release.
  explicit Arena(std::size_t size) : size_(size) {
    memory_ = static_cast<std::uint8_t*>(
        qel::memory::AllocFixed(nullptr, size, qel::memory::AllocationType::kReserveCommit,
                                qel::memory::PageAccess::kReadWrite));
  }
  ~Arena() {
    if (memory_) {
      qel::memory::DeallocFixed(memory_, 0, qel::memory::DeallocationType::kRelease);
    }
  }
  // The destructor releases the pages, so a copy would release the same range twice.
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  std::uint8_t* data() const { return memory_; }
  std::size_t size() const { return size_; }

 private:
  std::uint8_t* memory_ = nullptr;
  std::size_t size_;
};

// Steps back over the header, so `payload` must be a pointer the allocator returned. The first
// payload of an arena, at offset 592, gives the fragment at 576.
AllocatorFragment* FragmentOf(void* payload) {
  return reinterpret_cast<AllocatorFragment*>(static_cast<std::uint8_t*>(payload) -
                                              kFragmentHeaderSize);
}

// The size is the distance to the next fragment, or to arena_end for the last one. It includes the
// header and the rounding, so a block of 100 bytes shows as 128.
std::uint64_t FragmentSize(const AllocatorInstance* instance, const AllocatorFragment* f) {
  const auto* end = f->next ? reinterpret_cast<const std::uint8_t*>(f->next) : instance->arena_end;
  return static_cast<std::uint64_t>(end - reinterpret_cast<const std::uint8_t*>(f));
}

// Bin n takes sizes from 32 << n up to, but not including, twice that: 896 / 32 = 28 has bit width
// 5, which gives bin 4. The size must be at least 32, since a quotient of 0 would wrap to a huge
// bin number.
std::uint32_t BinOf(std::uint64_t size) {
  return static_cast<std::uint32_t>(std::bit_width(size / 32) - 1);
}

// Walks the arena in address order and every bin, independently of the
// allocator's own check: links, alignment, coverage, coalescing, bins,
// counters and which blocks are live. Empty when all holds.
std::string Inconsistency(const AllocatorInstance* instance,
                          const std::map<void*, std::uint64_t>& live) {
  if (!o1heapCheckInvariants(instance)) {
    return "o1heapCheckInvariants fails";
  }
  const AllocatorDiagnostics d = o1heapReadDiagnostics(instance);
  const auto* first = reinterpret_cast<const std::uint8_t*>(instance) + kInstanceSize;
  // arena_end closes the usable capacity, which is rounded down to a multiple of 32, and can lie
  // before the end of the memory given to o1heapInit: 639 bytes end at offset 608.
  if (instance->arena_end != first + d.capacity) {
    return "arena end is not first fragment + capacity";
  }
  std::uint64_t covered = 0;
  std::uint64_t used_bytes = 0;
  std::size_t free_count = 0;
  std::size_t used_count = 0;
  const AllocatorFragment* previous = nullptr;
  for (auto* f = reinterpret_cast<const AllocatorFragment*>(first); f; f = f->next) {
    const auto address = reinterpret_cast<std::uintptr_t>(f);
    // Measured from the first fragment and not from address 0, because an arena aligned to just 16
    // bytes is accepted and its fragments then lie 16 bytes off a multiple of 32.
    if ((address - reinterpret_cast<std::uintptr_t>(first)) % kFragmentAlignment != 0) {
      return "fragment not on a 32-byte step from the first";
    }
    if (f->prev() != previous) {
      return "back link broken";
    }
    const std::uint64_t size = FragmentSize(instance, f);
    // A size of 0 would mean a link back to the same fragment, and BinOf cannot place a size below
    // 32.
    if (size < 32 || size % 32 != 0) {
      return "fragment size " + std::to_string(size);
    }
    covered += size;
    auto* payload = reinterpret_cast<std::uint8_t*>(address) + kFragmentHeaderSize;
    const auto it = live.find(payload);
    if (f->used()) {
      ++used_count;
      used_bytes += size;
      // Together with the count comparison after the walk this gives a one-to-one match: used
      // fragments have distinct addresses and a map entry each, so equal counts leave no entry
      // over.
      if (it == live.end()) {
        return "a used fragment that is no live block";
      }
      if (it->second + kFragmentHeaderSize > size) {
        return "block larger than its fragment";
      }
    } else {
      ++free_count;
      if (it != live.end()) {
        return "a live block in a free fragment";
      }
      // Each of two adjacent free fragments would look valid alone, yet a request that needs their
      // sum could be refused.
      if (previous && !previous->used()) {
        return "two free neighbours not merged";
      }
    }
    previous = f;
  }
  if (covered != d.capacity) {
    return "fragments cover " + std::to_string(covered) + " of " + std::to_string(d.capacity);
  }
  // The counter holds whole fragments, not requested bytes: a live block of 10 bytes adds 32.
  if (used_bytes != d.allocated) {
    return "allocated " + std::to_string(d.allocated) + " but used " + std::to_string(used_bytes);
  }
  if (used_count != live.size()) {
    return "live blocks missing from the arena";
  }
  std::size_t binned = 0;
  for (std::uint32_t bin = 0; bin < kBinCount; ++bin) {
    if (((instance->nonempty_bin_mask >> bin) & 1) != (instance->bins[bin] != nullptr)) {
      return "mask bit " + std::to_string(bin);
    }
    const AllocatorFragment* prev_free = nullptr;
    for (auto* f = instance->bins[bin]; f; f = f->next_free) {
      if (f->used()) {
        return "used fragment in a bin";
      }
      if (BinOf(FragmentSize(instance, f)) != bin) {
        return "fragment in the wrong bin";
      }
      if (f->prev_free != prev_free) {
        return "bin back link broken";
      }
      prev_free = f;
      // The count runs on across the bins, which bounds this walk by the number of free fragments
      // the address walk found.
      if (++binned > free_count) {
        return "a bin holds more fragments than are free";
      }
    }
  }
  if (binned != free_count) {
    return "free fragments missing from the bins";
  }
  return {};
}

// Each case places a new instance in the same pages, so leftovers of the case before must not
// matter. The capacity is the size less the 576-byte instance, rounded down to 32: 639 leaves 63
// and gives 32, while 607 leaves 31, too little for one fragment. Offset 16 is accepted and offset
// 8 refused, as the start must be a multiple of 16.
TEST(ConstantTimeAllocator, ArenaSizeLimits) {
  Arena arena(128 * kMiB);
  ASSERT_NE(arena.data(), nullptr);
  struct Case {
    const char* name;
    std::size_t offset;
    std::size_t size;
    bool accepted;
    std::uint64_t capacity;
  } cases[] = {
      {"607 bytes", 0, 607, false, 0},
      {"608 bytes", 0, 608, true, 32},
      {"639 bytes", 0, 639, true, 32},
      {"640 bytes", 0, 640, true, 64},
      {"16-byte aligned", 16, 4096, true, 4096 - 576},
      {"8-byte aligned", 8, 4096, false, 0},
      {"64 MiB", 0, 64 * kMiB, true, 64 * kMiB - 576},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AllocatorInstance* instance = o1heapInit(arena.data() + c.offset, c.size);
    EXPECT_EQ(instance != nullptr, c.accepted);
    if (!instance) {
      continue;
    }
    EXPECT_EQ(static_cast<void*>(instance), arena.data() + c.offset);
    const AllocatorDiagnostics d = o1heapReadDiagnostics(instance);
    EXPECT_EQ(d.capacity, c.capacity);
    EXPECT_EQ(d.allocated, 0u);
    EXPECT_EQ(d.peak_allocated, 0u);
    EXPECT_EQ(d.peak_request_size, 0u);
    EXPECT_EQ(d.oom_count, 0u);
    // A fresh arena is one free fragment, so one mask bit is set: 4096 - 576 = 3520 bytes lie in
    // bin 6, which runs from 2048 to 4095.
    EXPECT_EQ(instance->nonempty_bin_mask, std::uint64_t{1} << BinOf(c.capacity));
    EXPECT_EQ(Inconsistency(instance, {}), "");
    EXPECT_EQ(instance->bins[BinOf(c.capacity)],
              reinterpret_cast<AllocatorFragment*>(arena.data() + c.offset + kInstanceSize));
  }
  EXPECT_EQ(o1heapInit(nullptr, 4096), nullptr);
}

// The arena has one 32-byte fragment, half of it header. A request of 17 needs 33 bytes, hence a
// 64-byte fragment, and fails while the arena is still empty. Once the 16-byte block has taken the
// fragment, even 1 byte fails.
TEST(ConstantTimeAllocator, SmallestArenaServesUpTo16Bytes) {
  Arena arena(4096);
  AllocatorInstance* instance = o1heapInit(arena.data(), 608);
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(o1heapMaxRequestSize(instance), 16u);
  EXPECT_EQ(o1heapAllocate(instance, 17), nullptr);
  EXPECT_EQ(o1heapReadDiagnostics(instance).oom_count, 1u);
  void* p = o1heapAllocate(instance, 16);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p, arena.data() + 576 + 16);
  EXPECT_EQ(o1heapAllocate(instance, 1), nullptr);
  EXPECT_EQ(o1heapReadDiagnostics(instance).oom_count, 2u);
  EXPECT_EQ(Inconsistency(instance, {{p, 16}}), "");
}

// The fragment is the request plus 16, rounded up to a power of two: 48 + 16 = 64 fits exactly, 49
// + 16 = 65 takes 128. Calling o1heapInit again in each round resets the counters, so the peaks
// belong to that round alone.
TEST(ConstantTimeAllocator, RequestsTakePowerOfTwoFragments) {
  Arena arena(kMiB);
  struct Case {
    std::uint64_t request;
    std::uint64_t fragment;
  } cases[] = {
      {1, 32},    {16, 32},   {17, 64},     {48, 64},     {49, 128},
      {112, 128}, {113, 256}, {1000, 1024}, {4080, 4096}, {4081, 8192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(FragmentSizeFor(c.request), c.fragment);
    AllocatorInstance* instance = o1heapInit(arena.data(), arena.size());
    void* p = o1heapAllocate(instance, c.request);
    ASSERT_NE(p, nullptr);
    const AllocatorDiagnostics d = o1heapReadDiagnostics(instance);
    EXPECT_EQ(d.allocated, c.fragment);
    EXPECT_EQ(d.peak_allocated, c.fragment);
    EXPECT_EQ(d.peak_request_size, c.request);
    EXPECT_EQ(FragmentSize(instance, FragmentOf(p)), c.fragment);
  }
}

// Null here is no shortage, so neither oom_count nor the peak request moves. A caller cannot tell
// it from a failure by the pointer alone.
TEST(ConstantTimeAllocator, ZeroByteRequestReturnsNullUncounted) {
  Arena arena(4096);
  AllocatorInstance* instance = o1heapInit(arena.data(), arena.size());
  EXPECT_EQ(o1heapAllocate(instance, 0), nullptr);
  const AllocatorDiagnostics d = o1heapReadDiagnostics(instance);
  EXPECT_EQ(d.oom_count, 0u);
  EXPECT_EQ(d.peak_request_size, 0u);
  EXPECT_TRUE(o1heapCheckInvariants(instance));
}

// Capacity 64 MiB - 576 lies in the 32 MiB bin: a 64 MiB fragment never fits.
TEST(ConstantTimeAllocator, LargestRequestOfA64MiBArenaIsHalfItLessTheHeader) {
  Arena arena(64 * kMiB);
  AllocatorInstance* instance = o1heapInit(arena.data(), arena.size());
  const std::uint64_t capacity = o1heapReadDiagnostics(instance).capacity;
  // With its header a request of 32 MiB - 15 needs one byte more than 32 MiB, so a 64 MiB
  // fragment, which exceeds the capacity. One byte less needs exactly 32 MiB, and the single free
  // fragment can supply that.
  EXPECT_EQ(o1heapMaxRequestSize(instance), 32 * kMiB - 16);
  struct Case {
    std::uint64_t request;
    bool served;
  } cases[] = {
      {capacity - 16, false},  // passes the capacity test, no bin of its class
      {capacity - 15, false},
      {32 * kMiB - 15, false},
      {32 * kMiB - 16, true},
  };
  std::uint64_t expected_ooms = 0;
  std::uint64_t peak_request = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    void* p = o1heapAllocate(instance, c.request);
    EXPECT_EQ(p != nullptr, c.served);
    expected_ooms += c.served ? 0 : 1;
    // Refused requests count towards the peak: the second case sets it to capacity - 15, and the
    // smaller requests after it leave it there.
    peak_request = std::max(peak_request, c.request);
    EXPECT_EQ(o1heapReadDiagnostics(instance).oom_count, expected_ooms);
    EXPECT_EQ(o1heapReadDiagnostics(instance).peak_request_size, peak_request);
    // p is null in the refused cases, so this also requires that freeing null changes nothing.
    o1heapFree(instance, p);
    EXPECT_EQ(Inconsistency(instance, {}), "");
  }
}

// The blocks must lie side by side in the order a, b, c, guard. The guard keeps c from joining the
// free tail, so after the first two frees b stands between separate free fragments of 128 and 512
// bytes.
TEST(ConstantTimeAllocator, FreeingBetweenTwoFreeFragmentsLeavesOneMergedFragment) {
  Arena arena(kMiB);
  AllocatorInstance* instance = o1heapInit(arena.data(), 576 + 4096);
  void* a = o1heapAllocate(instance, 100);  // 128
  void* b = o1heapAllocate(instance, 200);  // 256
  void* c = o1heapAllocate(instance, 400);  // 512
  void* guard = o1heapAllocate(instance, 10);
  ASSERT_TRUE(a && b && c && guard);
  o1heapFree(instance, a);
  o1heapFree(instance, c);
  EXPECT_EQ(Inconsistency(instance, {{b, 200}, {guard, 10}}), "");
  o1heapFree(instance, b);
  EXPECT_EQ(Inconsistency(instance, {{guard, 10}}), "");
  // The merged fragment starts at the lowest address, which is a's header; reading it after the
  // free works because the arena still owns the memory. What stays allocated is the guard's 32
  // bytes.
  AllocatorFragment* merged = FragmentOf(a);
  EXPECT_FALSE(merged->used());
  EXPECT_EQ(FragmentSize(instance, merged), 128u + 256u + 512u);
  EXPECT_EQ(instance->bins[BinOf(896)], merged);
  EXPECT_EQ(merged->next, FragmentOf(guard));
  EXPECT_EQ(o1heapReadDiagnostics(instance).allocated, 32u);
  // Freeing the guard joins everything again.
  o1heapFree(instance, guard);
  EXPECT_EQ(Inconsistency(instance, {}), "");
  // 896 + 32 + the free tail of 3168 make up the whole 4096 again, which belongs in bin 7.
  EXPECT_EQ(instance->bins[BinOf(4096)], merged);
  EXPECT_EQ(merged->next, nullptr);
}

// With the header, 17, 33 and 48 bytes need 33, 49 and 64, which all round to the 64-byte fragment
// p already has. The block behind p fixes the boundary, so a split would show in p's next link.
TEST(ConstantTimeAllocator, ReallocatingWithinTheSameClassChangesNothing) {
  Arena arena(kMiB);
  AllocatorInstance* instance = o1heapInit(arena.data(), arena.size());
  void* p = o1heapAllocate(instance, 20);  // 64
  void* after = o1heapAllocate(instance, 20);
  const AllocatorDiagnostics before = o1heapReadDiagnostics(instance);
  for (std::uint64_t n : {17u, 33u, 48u}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(o1heapReallocate(instance, p, n), p);
    const AllocatorDiagnostics now = o1heapReadDiagnostics(instance);
    EXPECT_EQ(now.allocated, before.allocated);
    EXPECT_EQ(now.peak_allocated, before.peak_allocated);
    EXPECT_EQ(FragmentOf(p)->next, FragmentOf(after));
  }
}

// 1000 bytes take 1024 and leave 7168 free. Shrinking to 100 keeps 128, so 896 bytes come off the
// end and must join the free fragment: 896 + 7168 = 8064.
TEST(ConstantTimeAllocator, ShrinkingGivesBackTheTailMergedWithAFreeSuccessor) {
  Arena arena(kMiB);
  AllocatorInstance* instance = o1heapInit(arena.data(), 576 + 8192);
  void* p = o1heapAllocate(instance, 1000);  // 1024, the rest stays free behind it
  std::memset(p, 0x5A, 1000);
  EXPECT_EQ(o1heapReallocate(instance, p, 100), p);
  EXPECT_EQ(o1heapReadDiagnostics(instance).allocated, 128u);
  EXPECT_EQ(Inconsistency(instance, {{p, 100}}), "");
  EXPECT_EQ(FragmentSize(instance, FragmentOf(p)->next), 8192u - 128u);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(static_cast<std::uint8_t*>(p)[i], 0x5A);
  }
}

// The guard sits behind the successor, so the freed fragment cannot merge with the free tail and
// has exactly the size the case asks for.
TEST(ConstantTimeAllocator, GrowingIntoAFreeSuccessorStaysInPlace) {
  struct Case {
    const char* name;
    std::uint64_t successor_request;  // freed before the resize
    std::uint64_t new_size;
    std::uint64_t grown_fragment;  // the block's fragment afterwards
  } cases[] = {
      {"a free tail remains", 200, 200, 256},           // 128 + 256: 256 used, 128 left
      {"the successor is taken whole", 100, 200, 256},  // 128 + 128: nothing left
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Arena arena(kMiB);
    AllocatorInstance* instance = o1heapInit(arena.data(), 576 + 4096);
    void* a = o1heapAllocate(instance, 100);  // 128
    void* b = o1heapAllocate(instance, c.successor_request);
    void* guard = o1heapAllocate(instance, 10);
    ASSERT_TRUE(a && b && guard);
    o1heapFree(instance, b);
    std::memset(a, 0x33, 100);
    EXPECT_EQ(o1heapReallocate(instance, a, c.new_size), a);
    EXPECT_EQ(FragmentSize(instance, FragmentOf(a)), c.grown_fragment);
    EXPECT_EQ(o1heapReadDiagnostics(instance).allocated, c.grown_fragment + 32);
    // The peak keeps the higher of two moments. A successor of 256 gives 128 + 256 + 32 = 416
    // before the free and 288 after growing; a successor of 128 gives 288 both times.
    EXPECT_EQ(o1heapReadDiagnostics(instance).peak_allocated,
              std::max<std::uint64_t>(c.grown_fragment + 32,
                                      128 + FragmentSizeFor(c.successor_request) + 32));
    EXPECT_EQ(Inconsistency(instance, {{a, c.new_size}, {guard, 10}}), "");
    for (int i = 0; i < 100; ++i) {
      ASSERT_EQ(static_cast<std::uint8_t*>(a)[i], 0x33);
    }
  }
}

// Free space lies in front of b while the guard blocks the way behind, so growing moves the bytes
// down by 128. The pattern i * 7 + 1 has a different value at each of the 112 positions, so a copy
// shifted by a few bytes would show.
TEST(ConstantTimeAllocator, AGrownDownwardBlockKeepsItsPayloadAtTheLowerAddress) {
  Arena arena(kMiB);
  AllocatorInstance* instance = o1heapInit(arena.data(), 576 + 4096);
  void* a = o1heapAllocate(instance, 100);  // 128
  void* b = o1heapAllocate(instance, 100);  // 128
  void* guard = o1heapAllocate(instance, 10);
  ASSERT_TRUE(a && b && guard);
  // 112 bytes are the full payload of a 128-byte fragment, so the move is held to carry more than
  // the 100 requested.
  for (int i = 0; i < 112; ++i) {
    static_cast<std::uint8_t*>(b)[i] = static_cast<std::uint8_t>(i * 7 + 1);
  }
  o1heapFree(instance, a);
  void* grown = o1heapReallocate(instance, b, 200);  // 256 = 128 free before + 128
  EXPECT_EQ(grown, a);
  for (int i = 0; i < 112; ++i) {
    ASSERT_EQ(static_cast<std::uint8_t*>(grown)[i], static_cast<std::uint8_t>(i * 7 + 1)) << i;
  }
  EXPECT_EQ(FragmentOf(grown)->next, FragmentOf(guard));
  EXPECT_EQ(o1heapReadDiagnostics(instance).allocated, 256u + 32u);
  EXPECT_EQ(Inconsistency(instance, {{grown, 200}, {guard, 10}}), "");
}

// The guard stands directly behind p, so p cannot grow in place. 2000 bytes need a 2048-byte
// fragment and the free one has 1024. After either refusal p must still be valid, with its bytes
// intact.
TEST(ConstantTimeAllocator, AFailedReallocationLeavesTheBlockAsItWas) {
  Arena arena(kMiB);
  // Four 1024-byte fragments: three used, the last free.
  AllocatorInstance* instance = o1heapInit(arena.data(), 576 + 4096);
  void* p = o1heapAllocate(instance, 1000);
  void* guard = o1heapAllocate(instance, 1000);
  void* filler = o1heapAllocate(instance, 1000);
  ASSERT_TRUE(p && guard && filler);
  std::memset(p, 0x77, 1000);
  const AllocatorDiagnostics before = o1heapReadDiagnostics(instance);
  struct Case {
    const char* name;
    std::uint64_t n;
  } cases[] = {
      {"over the capacity", 1u << 20},
      {"no fragment of its class", 2000},
  };
  std::uint64_t ooms = before.oom_count;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(o1heapReallocate(instance, p, c.n), nullptr);
    EXPECT_EQ(o1heapReadDiagnostics(instance).oom_count, ++ooms);
    EXPECT_EQ(o1heapReadDiagnostics(instance).allocated, before.allocated);
    for (int i = 0; i < 1000; ++i) {
      ASSERT_EQ(static_cast<std::uint8_t*>(p)[i], 0x77);
    }
  }
  EXPECT_EQ(Inconsistency(instance, {{p, 1000}, {guard, 1000}, {filler, 1000}}), "");
}

// Resizing null allocates: 64 + 16 = 80 rounds up to 128. Resizing to 0 frees the block, so this
// null is no failure and p is gone.
TEST(ConstantTimeAllocator, ReallocatingNullAllocatesAndToZeroFrees) {
  Arena arena(kMiB);
  AllocatorInstance* instance = o1heapInit(arena.data(), arena.size());
  void* p = o1heapReallocate(instance, nullptr, 64);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(o1heapReadDiagnostics(instance).allocated, 128u);
  EXPECT_EQ(o1heapReallocate(instance, p, 0), nullptr);
  EXPECT_EQ(o1heapReadDiagnostics(instance).allocated, 0u);
  EXPECT_EQ(Inconsistency(instance, {}), "");
}

// Random allocations, frees and resizes: after every step the arena walks
// consistently, every live block keeps its bytes, and every fragment is
// 32-byte aligned, so the native heap's pointers (payload + its own 16-byte
// header) are multiples of 32.
TEST(ConstantTimeAllocator, RandomSequencesKeepTheInvariants) {
  // The standard fixes the output of std::mt19937 for a seed, and blocks are picked in address
  // order, so a reported seed and step lead back to the same operations.
  for (std::uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    Arena arena(4 * kMiB);
    AllocatorInstance* instance = o1heapInit(arena.data(), arena.size());
    std::mt19937 random(seed);
    std::map<void*, std::uint64_t> live;
    std::map<void*, std::uint8_t> fill;
    // Four ranges mix small and large classes in one arena. The minimum of 1 keeps a resize from
    // turning into a free.
    auto random_size = [&]() -> std::uint64_t {
      switch (random() % 4) {
        case 0:
          return 1 + random() % 32;
        case 1:
          return 1 + random() % 1024;
        case 2:
          return 1 + random() % 65536;
        default:
          return 1 + random() % (512 * 1024);
      }
    };
    // Samples every 61st byte and then the last, which the stride can miss: for n = 100 it reads
    // 0, 61 and 99.
    auto check_bytes = [&](void* p, std::uint64_t n, std::uint8_t value) {
      for (std::uint64_t i = 0; i < n; i += 61) {
        if (static_cast<std::uint8_t*>(p)[i] != value) {
          return false;
        }
      }
      return n == 0 || static_cast<std::uint8_t*>(p)[n - 1] == value;
    };
    for (int step = 0; step < 3000; ++step) {
      const unsigned op = random() % 10;
      // Needs a live block, since an empty map would mean a remainder by zero; the first branch
      // below takes that case.
      const auto pick = [&] {
        auto it = live.begin();
        std::advance(it, random() % live.size());
        return it;
      };
      if (op < 5 || live.empty()) {
        const std::uint64_t n = random_size();
        void* p = o1heapAllocate(instance, n);
        if (p) {
          // The arena is 64 KiB aligned and the instance is 18 * 32 bytes long, so fragments start
          // on multiples of 32 and payloads 16 past them.
          ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % 32, 16u);
          const auto value = static_cast<std::uint8_t>(random());
          std::memset(p, value, n);
          live[p] = n;
          fill[p] = value;
        }
      } else if (op < 8) {
        auto it = pick();
        ASSERT_TRUE(check_bytes(it->first, it->second, fill[it->first])) << "step " << step;
        o1heapFree(instance, it->first);
        // fill goes first, because erasing from live invalidates the iterator that supplies the
        // key.
        fill.erase(it->first);
        live.erase(it);
      } else {
        auto it = pick();
        void* old = it->first;
        const std::uint64_t old_n = it->second;
        const std::uint8_t value = fill[old];
        const std::uint64_t n = random_size();
        void* p = o1heapReallocate(instance, old, n);
        if (p) {
          ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % 32, 16u);
          ASSERT_TRUE(check_bytes(p, std::min(n, old_n), value)) << "step " << step;
          // The old key goes before the new one is entered: a block that stayed in place has p
          // equal to old, and the reverse order would erase its new entry.
          live.erase(old);
          fill.erase(old);
          std::memset(p, value, n);
          live[p] = n;
          fill[p] = value;
        } else {
          // A refused resize keeps the old block alive, so both maps stay as they are.
          ASSERT_TRUE(check_bytes(old, old_n, value)) << "step " << step;
        }
      }
      const std::string problem = Inconsistency(instance, live);
      ASSERT_EQ(problem, "") << "step " << step;
    }
    for (const auto& [p, n] : live) {
      o1heapFree(instance, p);
    }
    live.clear();
    EXPECT_EQ(Inconsistency(instance, live), "");
    // With nothing live, merging must have restored the state after o1heapInit: one free fragment
    // at the first address, in the bin of the full capacity.
    EXPECT_EQ(instance->bins[BinOf(o1heapReadDiagnostics(instance).capacity)],
              reinterpret_cast<AllocatorFragment*>(arena.data() + kInstanceSize));
  }
}

}  // namespace
