// The native guest heap over real guest memory: segments taken from the top
// of the 4 KiB-page heap, block headers, sizes, frees and reallocations,
// growth by segments that can serve the block they are added for, refusal of
// sizes near 4 GiB, its settings and its behaviour before Init.

#include "kernel/crt/qel_heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kernel/crt/constant_time_allocator.h"
#include "kernel/crt/heap_growth.h"
#include "qel/core/cvar.h"
#include "qel/kernel/crt_heap.h"
#include "qel/memory/heap.h"
#include "qel_test/guest_memory.h"
#include "qel_test/log_capture.h"

namespace {

using namespace qel::kernel::crt;
using qel::test::LogCapture;

constexpr std::uint32_t kMiB = 1u << 20;
// Ordinary allocations of the 4 KiB-page heap end below the system heap.
constexpr std::uint32_t kTopOfFreeHeap = 0x30000000;
// The first block of a fresh segment: the allocator's record, the fragment
// header and the block header lie before it.
constexpr std::uint32_t kFirstBlockOffset =
    kInstanceSize + kFragmentHeaderSize + kHeapBlockHeaderSize;

// What a segment of `size` bytes gives its fragments.
std::uint64_t CapacityOf(std::uint64_t size) { return (size - kInstanceSize) & ~std::uint64_t{31}; }

// The fragment a block of `size` guest bytes takes.
std::uint64_t FragmentOf(std::uint32_t size) { return FragmentSizeFor(HeapBlockRequest(size)); }

class QelHeapTest : public ::testing::Test {
 protected:
  bool Init(std::uint32_t size) { return heap_.Init(size, &memory_.memory()); }
  std::uint8_t* Host(std::uint32_t address) { return memory_->TranslateVirtual(address); }
  void Fill(std::uint32_t address, std::uint32_t size, std::uint8_t value) {
    std::memset(Host(address), value, size);
  }
  // Whether [address, address + size) holds only `value`.
  bool Holds(std::uint32_t address, std::uint32_t size, std::uint8_t value) {
    const std::uint8_t* p = Host(address);
    return std::all_of(p, p + size, [value](std::uint8_t b) { return b == value; });
  }
  std::uint64_t HeaderField(std::uint32_t ptr, int index) {
    std::uint64_t value;
    std::memcpy(&value, Host(ptr - kHeapBlockHeaderSize + 8 * index), sizeof(value));
    return value;
  }

  qel::test::GuestMemory memory_;
  QelHeap heap_;
};

TEST(QelHeapSettings, AreFixedAtStartUpInTheCrtCategory) {
  struct Case {
    const char* name;
    qel::cvar::FlagType type;
    const char* default_value;
    const char* description;
    bool ranged;
    double min, max;
  } cases[] = {
      {"qelcrt_heap_enable", qel::cvar::FlagType::kBool, "false",
       "Enable o1heap-backed CRT heap for RtlAllocateHeap/Free/Size/ReAlloc", false, 0, 0},
      {"qelcrt_heap_size_mb", qel::cvar::FlagType::kUint32, "256", "Heap size in megabytes", true,
       1, 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qel::cvar::FlagEntry* entry = qel::cvar::GetFlagInfo(c.name);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->type, c.type);
    EXPECT_EQ(entry->category, "crt");
    EXPECT_EQ(entry->default_value, c.default_value);
    EXPECT_EQ(entry->description, c.description);
    EXPECT_EQ(entry->lifecycle, qel::cvar::Lifecycle::kInitOnly);
    EXPECT_EQ(entry->constraints.min.has_value(), c.ranged);
    if (c.ranged) {
      EXPECT_EQ(*entry->constraints.min, c.min);
      EXPECT_EQ(*entry->constraints.max, c.max);
    }
  }
  EXPECT_EQ(QEL_FLAG(qelcrt_heap_size_mb).load(), 256u);
  EXPECT_FALSE(QEL_FLAG(qelcrt_heap_enable).load());
}

TEST(QelHeapSettings, HeapSizeOutsideOneTo2048IsRefused) {
  struct Case {
    const char* value;
    bool accepted;
  } cases[] = {{"0", false}, {"1", true}, {"2048", true}, {"2049", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(qel::cvar::SetFlagByName("qelcrt_heap_size_mb", c.value), c.accepted);
  }
  EXPECT_EQ(QEL_FLAG(qelcrt_heap_size_mb).load(), 2048u);
  qel::cvar::ResetToDefault("qelcrt_heap_size_mb");
}

// The first segment takes the highest free addresses; small sizes become
// 4 MiB and others a multiple of 16. A fresh address space per row.
TEST(QelHeap, InitPlacesOneSegmentAtTheTopOfTheFreeHeap) {
  struct Case {
    std::uint32_t size;
    std::uint32_t segment;
  } cases[] = {
      {0, 4 * kMiB},
      {1, 4 * kMiB},
      {4 * kMiB, 4 * kMiB},
      {4 * kMiB + 1, 4 * kMiB + 16},
      {256 * kMiB, 256 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    qel::test::GuestMemory memory;
    QelHeap heap;
    LogCapture log;
    ASSERT_TRUE(heap.Init(c.size, &memory.memory()));
    const std::uint32_t base = kTopOfFreeHeap - ((c.segment + 4095) & ~4095u);
    EXPECT_EQ(heap.GetDiagnostics().capacity, CapacityOf(c.segment));
    EXPECT_FALSE(heap.InHeap(base - 1));
    EXPECT_TRUE(heap.InHeap(base));
    EXPECT_TRUE(heap.InHeap(base + c.segment - 1));
    EXPECT_FALSE(heap.InHeap(base + c.segment));
    EXPECT_EQ(heap.Alloc(1, false), base + kFirstBlockOffset);
    EXPECT_EQ(log.Count(spdlog::level::info,
                        fmt::format("qelcrt_heap: added segment guest=0x{:08X}-0x{:08X} size={}MB",
                                    base, base + c.segment, c.segment >> 20),
                        "krnl"),
              1);
    EXPECT_EQ(log.Count(spdlog::level::info,
                        fmt::format("qelcrt_heap: initialized with 1 segment(s), capacity={}MB",
                                    CapacityOf(c.segment) >> 20),
                        "krnl"),
              1);
  }
}

TEST_F(QelHeapTest, InitWithoutUsableMemoryFails) {
  qel::memory::Memory uninitialised;  // no address space: no virtual base
  struct Case {
    qel::memory::Memory* memory;
    const char* error;
  } cases[] = {
      {nullptr, "qelcrt_heap: memory is null"},
      {&uninitialised, "qelcrt_heap: virtual_membase is null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    LogCapture log;
    EXPECT_FALSE(heap_.Init(4 * kMiB, c.memory));
    EXPECT_EQ(log.Count(spdlog::level::err, c.error, "krnl"), 1);
  }
}

// Sizes the guest's free 768 MiB cannot hold, and sizes that would wrap to a
// small heap in 32 bits, fail with an error instead.
TEST_F(QelHeapTest, InitHeapRefusesSizesTheGuestCannotHold) {
  struct Case {
    std::uint32_t size_mb;
    const char* error;
  } cases[] = {
      {2048, "qelcrt_heap: virtual heap allocation of 2147483648 bytes failed"},
      {4096, "qelcrt_heap: heap size of 4096MB does not fit in 32 bits"},
      {4097, "qelcrt_heap: heap size of 4097MB does not fit in 32 bits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size_mb);
    LogCapture log;
    EXPECT_FALSE(InitHeap(c.size_mb, &memory_.memory()));
    EXPECT_EQ(log.Count(spdlog::level::err, c.error, "krnl"), 1);
  }
  LogCapture log;
  EXPECT_FALSE(Init(0xFFFFFFF9u));
  EXPECT_EQ(log.Count(spdlog::level::err,
                      "qelcrt_heap: virtual heap allocation of 4294967296 bytes failed", "krnl"),
            1);

  ASSERT_TRUE(InitHeap(1, &memory_.memory()));
  EXPECT_EQ(GetHeap().GetDiagnostics().capacity, CapacityOf(4 * kMiB));
}

TEST_F(QelHeapTest, BlocksAreAlignedAndCarryTheirRequestedSize) {
  ASSERT_TRUE(Init(4 * kMiB));
  struct Case {
    std::uint32_t size;
    std::uint32_t reported;
  } cases[] = {
      {0, 1}, {1, 1}, {15, 15}, {16, 16}, {17, 17}, {100, 100}, {4096, 4096}, {kMiB, kMiB},
  };
  std::uint64_t allocated = 0;
  std::vector<std::uint32_t> blocks;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::uint32_t ptr = heap_.Alloc(c.size, false);
    ASSERT_NE(ptr, 0u);
    EXPECT_EQ(ptr % 32, 0u);
    EXPECT_TRUE(heap_.InHeap(ptr));
    EXPECT_TRUE(heap_.InHeap(ptr + c.reported - 1));
    EXPECT_EQ(heap_.Size(ptr), c.reported);
    EXPECT_EQ(HeaderField(ptr, 0), c.reported);
    EXPECT_EQ(HeaderField(ptr, 1), 0u);
    allocated += FragmentOf(c.reported);
    EXPECT_EQ(heap_.GetDiagnostics().allocated, allocated);
    Fill(ptr, c.reported, 0xEE);  // the whole block is the guest's
    blocks.push_back(ptr);
  }
  for (std::uint32_t ptr : blocks) {
    heap_.Free(ptr);
  }
  EXPECT_EQ(heap_.GetDiagnostics().allocated, 0u);
}

TEST_F(QelHeapTest, ZeroedAllocationsClearReusedMemory) {
  ASSERT_TRUE(Init(4 * kMiB));
  const std::uint32_t dirty = heap_.Alloc(4096, false);
  ASSERT_NE(dirty, 0u);
  Fill(dirty, 4096, 0xAA);
  heap_.Free(dirty);
  const std::uint32_t ptr = heap_.Alloc(4096, true);
  ASSERT_EQ(ptr, dirty);  // the same, dirty, bytes come back
  EXPECT_TRUE(Holds(ptr, 4096, 0));
}

// 0 is ignored silently; addresses outside every segment, or in a segment's
// first 16 bytes where no block can start, are not blocks.
TEST_F(QelHeapTest, PointersThatAreNoBlocksAreSkipped) {
  ASSERT_TRUE(Init(4 * kMiB));
  const std::uint32_t base = kTopOfFreeHeap - 4 * kMiB;
  struct Case {
    std::uint32_t ptr;
    int warnings;
  } cases[] = {
      {0, 0}, {0x1000, 1}, {base - 16, 1}, {base, 1}, {base + 15, 1}, {kTopOfFreeHeap, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ptr);
    LogCapture log;
    EXPECT_EQ(heap_.Size(c.ptr), QelHeap::kUnknownSize);
    heap_.Free(c.ptr);
    EXPECT_EQ(
        log.Count(spdlog::level::warn,
                  fmt::format("qelcrt_RtlFreeHeap: skipping OOB ptr 0x{:08X}", c.ptr), "krnl"),
        c.warnings);
    EXPECT_EQ(log.lines().size(), static_cast<std::size_t>(c.warnings));
  }
  EXPECT_EQ(heap_.GetDiagnostics().allocated, 0u);
}

TEST_F(QelHeapTest, ShrinkingKeepsTheAddressAndReportsTheSmallerSize) {
  ASSERT_TRUE(Init(4 * kMiB));
  const std::uint32_t ptr = heap_.Alloc(1000, false);
  ASSERT_NE(ptr, 0u);
  Fill(ptr, 1000, 0x11);
  EXPECT_EQ(heap_.Realloc(ptr, 100, false), ptr);
  EXPECT_EQ(heap_.Size(ptr), 100u);
  EXPECT_TRUE(Holds(ptr, 100, 0x11));
  EXPECT_EQ(heap_.GetDiagnostics().allocated, FragmentOf(100));
  // Size 0 counts as 1, and frees nothing.
  EXPECT_EQ(heap_.Realloc(ptr, 0, false), ptr);
  EXPECT_EQ(heap_.Size(ptr), 1u);
}

// With the zero flag only the bytes beyond the old requested size are
// cleared, whether the block stays in place, grows in place or moves. A
// fresh address space per row.
TEST(QelHeap, ZeroedReallocationClearsOnlyTheBytesBeyondTheOldSize) {
  struct Case {
    const char* what;
    std::uint32_t new_size;
    bool block_after;  // a used block right behind keeps it from growing in place
    bool same_address;
  } cases[] = {
      {"same size class", 112, false, true},
      {"grown in place", 1000, false, true},
      {"moved", 1000, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qel::test::GuestMemory memory;
    QelHeap heap;
    ASSERT_TRUE(heap.Init(4 * kMiB, &memory.memory()));
    auto* host = memory->TranslateVirtual(0);
    // Leave dirty free memory behind.
    const std::uint32_t dirty = heap.Alloc(64 * 1024, false);
    std::memset(host + dirty - kHeapBlockHeaderSize, 0xCC, 64 * 1024 + kHeapBlockHeaderSize);
    heap.Free(dirty);

    const std::uint32_t ptr = heap.Alloc(100, false);
    ASSERT_NE(ptr, 0u);
    if (c.block_after) {
      ASSERT_NE(heap.Alloc(100, false), 0u);
    }
    std::memset(host + ptr, 0x5A, 100);
    const std::uint32_t resized = heap.Realloc(ptr, c.new_size, true);
    ASSERT_NE(resized, 0u);
    EXPECT_EQ(resized == ptr, c.same_address);
    EXPECT_EQ(heap.Size(resized), c.new_size);
    const std::uint8_t* data = host + resized;
    EXPECT_TRUE(std::all_of(data, data + 100, [](std::uint8_t b) { return b == 0x5A; }));
    EXPECT_TRUE(std::all_of(data + 100, data + c.new_size, [](std::uint8_t b) { return b == 0; }));
  }
}

TEST_F(QelHeapTest, ReallocatingNullAllocates) {
  ASSERT_TRUE(Init(4 * kMiB));
  const std::uint32_t ptr = heap_.Realloc(0, 64, true);
  ASSERT_NE(ptr, 0u);
  EXPECT_EQ(heap_.Size(ptr), 64u);
  EXPECT_TRUE(Holds(ptr, 64, 0));
}

TEST_F(QelHeapTest, ReallocatingAForeignAddressGivesAFreshBlockAndLeavesItAlone) {
  ASSERT_TRUE(Init(4 * kMiB));
  std::uint32_t foreign = 0;
  ASSERT_TRUE(memory_->LookupHeapByType(false, 4096)
                  ->Alloc(4096, 4096, qel::memory::kAllocReserve | qel::memory::kAllocCommit,
                          qel::memory::kProtectRead | qel::memory::kProtectWrite, false, &foreign));
  Fill(foreign, 4096, 0x77);
  LogCapture log;
  const std::uint32_t ptr = heap_.Realloc(foreign, 64, false);
  ASSERT_NE(ptr, 0u);
  EXPECT_NE(ptr, foreign);
  EXPECT_TRUE(heap_.InHeap(ptr));
  EXPECT_EQ(heap_.Size(ptr), 64u);
  EXPECT_TRUE(Holds(foreign, 4096, 0x77));
  EXPECT_EQ(log.Count(spdlog::level::warn,
                      fmt::format("qelcrt_RtlReAllocateHeap: OOB ptr 0x{:08X}, treating as new "
                                  "alloc(64)",
                                  foreign),
                      "krnl"),
            1);
}

// A block that must move keeps its bytes; one that cannot be served stays as
// it was.
TEST_F(QelHeapTest, MovedBlocksKeepTheirBytesAndFailedOnesStayIntact) {
  ASSERT_TRUE(Init(4 * kMiB));
  const std::uint32_t ptr = heap_.Alloc(100, false);
  ASSERT_NE(heap_.Alloc(100, false), 0u);  // no growing in place
  Fill(ptr, 100, 0x3C);
  const std::uint32_t moved = heap_.Realloc(ptr, 5000, false);
  ASSERT_NE(moved, 0u);
  EXPECT_NE(moved, ptr);
  EXPECT_EQ(moved % 32, 0u);
  EXPECT_EQ(heap_.Size(moved), 5000u);
  EXPECT_TRUE(Holds(moved, 100, 0x3C));
  EXPECT_EQ(heap_.GetDiagnostics().allocated, FragmentOf(100) + FragmentOf(5000));

  for (std::uint32_t size : {0xFFFFFFF0u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(size);
    LogCapture log;
    EXPECT_EQ(heap_.Realloc(moved, size, true), 0u);
    EXPECT_EQ(log.Count(spdlog::level::warn,
                        fmt::format("qelcrt_RtlReAllocateHeap: o1heapReallocate({}) failed", size),
                        "krnl"),
              1);
    EXPECT_EQ(heap_.Size(moved), 5000u);
    EXPECT_TRUE(Holds(moved, 100, 0x3C));
  }
}

// A request that no segment serves adds a segment that can serve it: the
// configured size, 64 MiB, or the block's own fragment with the allocator's
// record, whichever is largest. A fresh address space per row.
TEST(QelHeap, GrowthAddsASegmentThatServesTheBlock) {
  struct Case {
    std::uint32_t configured;
    std::uint32_t size;
  } cases[] = {
      {4 * kMiB, 4 * kMiB},        // beyond a 4 MiB segment: 64 MiB
      {4 * kMiB, 32 * kMiB - 32},  // the largest a 64 MiB segment serves
      {4 * kMiB, 32 * kMiB - 31},  // needs a 64 MiB fragment
      {4 * kMiB, 40 * kMiB},
      {128 * kMiB, 100 * kMiB},  // 128 MiB fragment beyond 128 MiB - 576
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    qel::test::GuestMemory memory;
    QelHeap heap;
    ASSERT_TRUE(heap.Init(c.configured, &memory.memory()));
    const std::uint32_t growth = HeapGrowthSegmentSize(c.size, c.configured);
    LogCapture log;
    const std::uint32_t ptr = heap.Alloc(c.size, false);
    ASSERT_NE(ptr, 0u);
    EXPECT_EQ(ptr % 32, 0u);
    EXPECT_EQ(heap.Size(ptr), c.size);
    EXPECT_TRUE(heap.InHeap(ptr + c.size - 1));
    std::uint8_t* host = memory->TranslateVirtual(ptr);
    host[0] = 1;
    host[c.size - 1] = 2;
    const HeapDiagnostics d = heap.GetDiagnostics();
    EXPECT_EQ(d.capacity, CapacityOf(c.configured) + CapacityOf(growth));
    EXPECT_EQ(d.allocated, FragmentOf(c.size));
    EXPECT_EQ(d.oom_count, 1u);  // the first segment's miss
    EXPECT_EQ(log.Count(spdlog::level::info, "qelcrt_heap: added segment", "krnl"), 1);
    EXPECT_EQ(log.Count(spdlog::level::warn, "qelcrt_RtlAllocateHeap", "krnl"), 0);
    // The grown segment lies below the first.
    const std::uint32_t first_base = kTopOfFreeHeap - ((c.configured + 4095) & ~4095u);
    EXPECT_LT(ptr, first_base);
    // Further blocks go to the first segment that serves them.
    const std::uint32_t small = heap.Alloc(64, false);
    EXPECT_GE(small, first_base);
  }
}

// A block whose fragment no 32-bit segment could hold is refused without a
// segment being added, rather than wrapping into a small request.
TEST_F(QelHeapTest, SizesNearFourGiBAreRefused) {
  ASSERT_TRUE(Init(4 * kMiB));
  const HeapDiagnostics before = heap_.GetDiagnostics();
  // From 2 GiB on, a block's power-of-two fragment is 4 GiB.
  for (std::uint32_t size : {0x80000000u, 0xFFFFFFF0u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(size);
    LogCapture log;
    EXPECT_EQ(heap_.Alloc(size, true), 0u);
    EXPECT_EQ(
        log.Count(spdlog::level::warn,
                  fmt::format("qelcrt_RtlAllocateHeap: o1heapAllocate({}) failed (segments=1, "
                              "capacity=3MB, allocated=0MB, free=3MB",
                              size),
                  "krnl"),
        1);
    EXPECT_EQ(log.Count(spdlog::level::info, "added segment"), 0);
    EXPECT_EQ(log.Count("invariants_ok=true"), 1);
  }
  const HeapDiagnostics after = heap_.GetDiagnostics();
  EXPECT_EQ(after.capacity, before.capacity);
  EXPECT_EQ(after.allocated, 0u);
  EXPECT_EQ(after.oom_count, 3u);
  EXPECT_EQ(after.peak_request_size, HeapBlockRequest(0xFFFFFFFFu));
}

// A growth segment larger than the guest's free space fails like any
// segment allocation.
TEST_F(QelHeapTest, GrowthBeyondFreeGuestMemoryFails) {
  ASSERT_TRUE(Init(4 * kMiB));
  LogCapture log;
  const std::uint32_t size = 0x40000000;  // needs a 2 GiB segment
  EXPECT_EQ(heap_.Alloc(size, false), 0u);
  EXPECT_EQ(log.Count(spdlog::level::err,
                      fmt::format("qelcrt_heap: virtual heap allocation of {} bytes failed",
                                  HeapGrowthSegmentSize(size, 4 * kMiB)),
                      "krnl"),
            1);
  EXPECT_EQ(
      log.Count(spdlog::level::warn,
                "qelcrt_RtlAllocateHeap: o1heapAllocate(1073741824) failed (segments=1", "krnl"),
      1);
  EXPECT_NE(heap_.Alloc(64, false), 0u);
}

// A block moved by a reallocation may land in a segment added for it.
TEST_F(QelHeapTest, ReallocationGrowsTheHeapWhenNoSegmentServesIt) {
  ASSERT_TRUE(Init(4 * kMiB));
  const std::uint32_t ptr = heap_.Alloc(kMiB, false);
  ASSERT_NE(ptr, 0u);
  Fill(ptr, kMiB, 0x42);
  const std::uint32_t moved = heap_.Realloc(ptr, 40 * kMiB, true);
  ASSERT_NE(moved, 0u);
  EXPECT_LT(moved, kTopOfFreeHeap - 4 * kMiB);
  EXPECT_EQ(heap_.Size(moved), 40 * kMiB);
  EXPECT_TRUE(Holds(moved, kMiB, 0x42));
  EXPECT_TRUE(Holds(moved + kMiB, 39 * kMiB, 0));
  EXPECT_EQ(heap_.GetDiagnostics().allocated, FragmentOf(40 * kMiB));  // the old block is freed
}

TEST(QelHeapBeforeInit, ServesNothingAndKnowsNoPointer) {
  QelHeap heap;
  LogCapture log;
  EXPECT_EQ(heap.Alloc(16, false), 0u);
  EXPECT_EQ(log.Count(spdlog::level::err,
                      "qelcrt_heap: kernel memory is null during segment allocation", "krnl"),
            1);
  EXPECT_EQ(log.Count(spdlog::level::warn,
                      "qelcrt_RtlAllocateHeap: o1heapAllocate(16) failed (segments=0, "
                      "capacity=0MB, allocated=0MB, free=0MB, oom_count=0, invariants_ok=true)",
                      "krnl"),
            1);
  EXPECT_EQ(heap.Size(0x10000), QelHeap::kUnknownSize);
  heap.Free(0x10000);
  EXPECT_EQ(log.Count(spdlog::level::warn, "qelcrt_RtlFreeHeap: skipping OOB ptr 0x00010000"), 1);
  EXPECT_EQ(heap.Realloc(0x10000, 8, false), 0u);
  EXPECT_EQ(log.Count(spdlog::level::warn,
                      "qelcrt_RtlReAllocateHeap: OOB ptr 0x00010000, treating as new alloc(8)"),
            1);
  EXPECT_FALSE(heap.InHeap(0x10000));
  const HeapDiagnostics d = heap.GetDiagnostics();
  EXPECT_EQ(d.capacity, 0u);
  EXPECT_EQ(d.oom_count, 0u);
}

TEST_F(QelHeapTest, InitAgainForgetsTheEarlierSegments) {
  ASSERT_TRUE(Init(4 * kMiB));
  const std::uint32_t old_block = heap_.Alloc(64, false);
  ASSERT_NE(old_block, 0u);
  ASSERT_TRUE(Init(4 * kMiB));
  EXPECT_EQ(heap_.Size(old_block), QelHeap::kUnknownSize);
  EXPECT_FALSE(heap_.InHeap(old_block));
  // The old segment keeps its guest memory: the new one lies below it.
  EXPECT_EQ(heap_.Alloc(1, false), kTopOfFreeHeap - 8 * kMiB + kFirstBlockOffset);
  EXPECT_EQ(heap_.GetDiagnostics().capacity, CapacityOf(4 * kMiB));
}

// Random allocations, frees and reallocations over several segments: after
// every step each live block is aligned, inside the heap, of its requested
// size, apart from every other, and holds its bytes, and the allocated total
// is exactly the blocks' fragments.
TEST_F(QelHeapTest, RandomSequencesKeepBlocksApartAndIntact) {
  ASSERT_TRUE(Init(4 * kMiB));
  std::mt19937 random(20);
  struct Block {
    std::uint32_t size;
    std::uint8_t value;
  };
  std::map<std::uint32_t, Block> live;
  auto random_size = [&]() -> std::uint32_t {
    switch (random() % 4) {
      case 0:
        return random() % 33;
      case 1:
        return random() % 1025;
      case 2:
        return random() % 65537;
      default:
        return random() % (512 * 1024);
    }
  };
  auto pick = [&] {
    auto it = live.begin();
    std::advance(it, random() % live.size());
    return it;
  };
  for (int step = 0; step < 4000; ++step) {
    SCOPED_TRACE(step);
    const unsigned op = random() % 10;
    if (op < 5 || live.empty()) {
      const std::uint32_t size = random_size();
      const bool zero = random() % 2;
      const std::uint32_t ptr = heap_.Alloc(size, zero);
      ASSERT_NE(ptr, 0u);
      const std::uint32_t actual = std::max(size, 1u);
      if (zero) {
        ASSERT_TRUE(Holds(ptr, actual, 0));
      }
      const auto value = static_cast<std::uint8_t>(random());
      Fill(ptr, actual, value);
      live[ptr] = {actual, value};
    } else if (op < 8) {
      auto it = pick();
      heap_.Free(it->first);
      live.erase(it);
    } else {
      auto it = pick();
      const std::uint32_t old = it->first;
      const Block block = it->second;
      const std::uint32_t size = std::max(random_size(), 1u);
      const bool zero = random() % 2;
      const std::uint32_t ptr = heap_.Realloc(old, size, zero);
      ASSERT_NE(ptr, 0u);
      ASSERT_TRUE(Holds(ptr, std::min(size, block.size), block.value));
      if (zero && size > block.size) {
        ASSERT_TRUE(Holds(ptr + block.size, size - block.size, 0));
      }
      live.erase(it);
      Fill(ptr, size, block.value);
      live[ptr] = {size, block.value};
    }

    std::uint64_t fragments = 0;
    std::uint32_t previous_end = 0;
    for (const auto& [ptr, block] : live) {
      ASSERT_EQ(ptr % 32, 0u);
      ASSERT_TRUE(heap_.InHeap(ptr - kHeapBlockHeaderSize));
      ASSERT_TRUE(heap_.InHeap(ptr + block.size - 1));
      ASSERT_GE(ptr - kHeapBlockHeaderSize, previous_end);
      previous_end = ptr + block.size;
      ASSERT_EQ(heap_.Size(ptr), block.size);
      const std::uint8_t* data = Host(ptr);
      ASSERT_EQ(data[0], block.value);
      ASSERT_EQ(data[block.size / 2], block.value);
      ASSERT_EQ(data[block.size - 1], block.value);
      fragments += FragmentOf(block.size);
    }
    ASSERT_EQ(heap_.GetDiagnostics().allocated, fragments);
  }
  for (const auto& [ptr, block] : live) {
    EXPECT_TRUE(Holds(ptr, block.size, block.value));
    heap_.Free(ptr);
  }
  EXPECT_EQ(heap_.GetDiagnostics().allocated, 0u);
  EXPECT_GT(heap_.GetDiagnostics().capacity, CapacityOf(4 * kMiB));  // it grew on the way
}

// Guest threads use the heap at once: no block is handed out twice and
// every block keeps its bytes.
TEST_F(QelHeapTest, ConcurrentThreadsGetDisjointBlocks) {
  ASSERT_TRUE(Init(4 * kMiB));
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  std::vector<std::string> failures(kThreads);
  std::uint8_t* base = Host(0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(100 + t);
      std::vector<std::pair<std::uint32_t, std::uint32_t>> mine;
      const auto value = static_cast<std::uint8_t>(0x10 + t);
      for (int step = 0; step < 3000 && failures[t].empty(); ++step) {
        if (mine.empty() || random() % 3 != 0) {
          const std::uint32_t size = 1 + random() % 8192;
          const std::uint32_t ptr = heap_.Alloc(size, false);
          if (ptr == 0) {
            failures[t] = "allocation failed";
            break;
          }
          std::memset(base + ptr, value, size);
          mine.emplace_back(ptr, size);
        } else {
          const std::size_t i = random() % mine.size();
          const auto [ptr, size] = mine[i];
          const std::uint8_t* data = base + ptr;
          if (!std::all_of(data, data + size, [value](std::uint8_t b) { return b == value; })) {
            failures[t] = "block overwritten at step " + std::to_string(step);
          }
          heap_.Free(ptr);
          mine[i] = mine.back();
          mine.pop_back();
        }
      }
      for (const auto& [ptr, size] : mine) {
        heap_.Free(ptr);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], "") << "thread " << t;
  }
  EXPECT_EQ(heap_.GetDiagnostics().allocated, 0u);
}

}  // namespace

namespace {

// The process-wide heap's thread cache: a freed small block serves the same
// thread's next request of its fragment size without the lock, and counts as
// free meanwhile; big blocks, other threads and a new Init do not see it.
class QelHeapCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(heap_.Init(4 * kMiB, &memory_.memory())); }
  std::uint64_t Allocated() { return heap_.GetDiagnostics().allocated; }

  qel::test::GuestMemory memory_;
  QelHeap heap_{/*thread_cache=*/true};
};

TEST_F(QelHeapCacheTest, AFreedSmallBlockServesTheThreadsNextRequestOfItsSize) {
  struct Case {
    const char* name;
    std::uint32_t first, second;  // sizes of the freed block and the next request
    bool zero;
    int reused;  // 1: the freed block comes back; 0: another does; -1: either
  } cases[] = {
      {"same size", 100, 100, false, 1},
      {"same fragment, other size", 100, 120, true, 1},
      {"smallest size", 1, 8, false, 1},
      {"largest cached size", QelHeap::kCachedBlockMaxSize, 250, true, 1},
      {"another fragment", 40, 100, false, 0},
      {"past the cached sizes", 300, 300, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t block = heap_.Alloc(c.first, false);
    ASSERT_NE(block, 0u);
    std::memset(memory_->TranslateVirtual(block), 0xAB, c.first);
    heap_.Free(block);
    EXPECT_EQ(Allocated(), 0u);  // a cached block is no longer the guest's
    const std::uint32_t next = heap_.Alloc(c.second, c.zero);
    ASSERT_NE(next, 0u);
    if (c.reused >= 0) {
      EXPECT_EQ(next == block, c.reused == 1);
    }
    EXPECT_EQ(heap_.Size(next), c.second);
    EXPECT_EQ(Allocated(), FragmentOf(c.second));
    if (c.zero) {
      const std::uint8_t* p = memory_->TranslateVirtual(next);
      EXPECT_TRUE(std::all_of(p, p + c.second, [](std::uint8_t b) { return b == 0; }));
    }
    heap_.Free(next);
    // Empty the cache for the next case: whatever waits is handed out.
    for (std::uint32_t size : {c.first, c.second}) {
      if (size <= QelHeap::kCachedBlockMaxSize) {
        const std::uint32_t again = heap_.Alloc(size, false);
        heap_.Free(again);
      }
    }
  }
}

TEST_F(QelHeapCacheTest, EachSizeHoldsABoundedNumberOfBlocks) {
  constexpr std::uint32_t kCount = QelHeap::kCachedBlocksPerClass + 4;
  std::vector<std::uint32_t> blocks;
  for (std::uint32_t i = 0; i < kCount; ++i) blocks.push_back(heap_.Alloc(64, false));
  for (std::uint32_t block : blocks) heap_.Free(block);
  EXPECT_EQ(Allocated(), 0u);
  // The cached ones come back last-freed first; the rest went to the heap.
  std::vector<std::uint32_t> again;
  for (std::uint32_t i = 0; i < QelHeap::kCachedBlocksPerClass; ++i) {
    again.push_back(heap_.Alloc(64, false));
  }
  for (std::uint32_t i = 0; i < QelHeap::kCachedBlocksPerClass; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(again[i], blocks[QelHeap::kCachedBlocksPerClass - 1 - i]);
  }
  EXPECT_EQ(Allocated(), QelHeap::kCachedBlocksPerClass * FragmentOf(64));
  for (std::uint32_t block : again) heap_.Free(block);
}

TEST_F(QelHeapCacheTest, OtherThreadsAndANewInitDoNotGetTheCachedBlocks) {
  const std::uint32_t block = heap_.Alloc(100, false);
  heap_.Free(block);
  std::uint32_t elsewhere = 0;
  std::thread([&] {
    elsewhere = heap_.Alloc(100, false);
    heap_.Free(elsewhere);
  }).join();
  EXPECT_NE(elsewhere, block);
  EXPECT_EQ(heap_.Alloc(100, false), block);
  heap_.Free(block);
  // After a new Init the old segment and its cached block are forgotten.
  ASSERT_TRUE(heap_.Init(4 * kMiB, &memory_.memory()));
  EXPECT_EQ(Allocated(), 0u);
  const std::uint32_t fresh = heap_.Alloc(100, false);
  EXPECT_NE(fresh, block);
  EXPECT_TRUE(heap_.InHeap(fresh));
  heap_.Free(fresh);
}

}  // namespace
