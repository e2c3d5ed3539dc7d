// What the native heap asks of its allocators: block requests that cannot
// wrap, and growth segments that can always serve the block they are added
// for.

#include "kernel/crt/heap_growth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "kernel/crt/constant_time_allocator.h"
#include "qel/core/memory.h"

namespace {

using namespace qel::kernel::crt;

constexpr std::uint32_t kMiB = 1u << 20;

// A segment of guest-heap size, committed lazily by the host.
struct Segment {
  explicit Segment(std::size_t size)
      : data(static_cast<std::uint8_t*>(
            qel::memory::AllocFixed(nullptr, size, qel::memory::AllocationType::kReserveCommit,
                                    qel::memory::PageAccess::kReadWrite))) {}
  ~Segment() {
    if (data) {
      qel::memory::DeallocFixed(data, 0, qel::memory::DeallocationType::kRelease);
    }
  }
  std::uint8_t* data;
};

TEST(HeapGrowth, BlockRequestsAddTheHeaderWithoutWrapping) {
  struct Case {
    std::uint32_t size;
    std::uint64_t request;
  } cases[] = {
      {0, 17},  // 0 counts as 1
      {1, 17}, {100, 116}, {0xFFFFFFF0u, 0x100000000ull}, {0xFFFFFFFFu, 0x10000000Full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(HeapBlockRequest(c.size), c.request);
  }
}

// Each grown segment serves its block from a fresh allocator, and the block
// with its header lies inside the segment.
TEST(HeapGrowth, AGrownSegmentServesTheBlockItWasAddedFor) {
  struct Case {
    std::uint32_t size;
    std::uint32_t segment_size;
    std::uint32_t grown;
  } cases[] = {
      {1, 4 * kMiB, 64 * kMiB},
      {1, 256 * kMiB, 256 * kMiB},
      {32 * kMiB - 32, 4 * kMiB, 64 * kMiB},  // a 32 MiB fragment fits 64 MiB - 576
      {32 * kMiB - 31, 4 * kMiB, 64 * kMiB + 576},
      {40 * kMiB, 4 * kMiB, 64 * kMiB + 576},
      {64 * kMiB, 4 * kMiB, 128 * kMiB + 576},
      {300 * kMiB, 256 * kMiB, 512 * kMiB + 576},
      {0x80000000u - 32, 4 * kMiB, 0x80000000u + 576},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::uint32_t grown = HeapGrowthSegmentSize(c.size, c.segment_size);
    EXPECT_EQ(grown, c.grown);
    EXPECT_EQ(grown % 16, 0u);
    Segment segment(grown);
    ASSERT_NE(segment.data, nullptr);
    AllocatorInstance* instance = o1heapInit(segment.data, grown);
    ASSERT_NE(instance, nullptr);
    auto* block = static_cast<std::uint8_t*>(o1heapAllocate(instance, HeapBlockRequest(c.size)));
    ASSERT_NE(block, nullptr);
    EXPECT_LE(block + kHeapBlockHeaderSize + c.size, segment.data + grown);
    EXPECT_EQ((reinterpret_cast<std::uintptr_t>(block) + kHeapBlockHeaderSize) % 32, 0u);
  }
}

// Growing by the request's size rounded to 16 bytes (at least 64 MiB) leaves
// a segment whose capacity is below the power-of-two fragment the block
// needs: the request failed even after growth.
TEST(HeapGrowth, GrowingByTheRequestAloneWouldNotServeIt) {
  for (std::uint32_t size : {40 * kMiB, 64 * kMiB}) {
    SCOPED_TRACE(size);
    const std::uint32_t naive = std::max({4 * kMiB, kHeapMinGrowthSegmentSize, (size + 47) & ~15u});
    Segment segment(naive);
    AllocatorInstance* instance = o1heapInit(segment.data, naive);
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(o1heapAllocate(instance, HeapBlockRequest(size)), nullptr);
    EXPECT_GT(HeapGrowthSegmentSize(size, 4 * kMiB), naive);
  }
}

// A block whose fragment would be 4 GiB or more has no segment in 32 bits;
// in 32-bit arithmetic they would wrap into tiny segments and requests.
TEST(HeapGrowth, SizesNear4GiBAreRefused) {
  for (std::uint32_t size :
       {0x80000000u - 31, 0x80000000u, 0xC0000000u, 0xFFFFFFD1u, 0xFFFFFFF0u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(HeapGrowthSegmentSize(size, 4 * kMiB), 0u);
    EXPECT_EQ(HeapGrowthSegmentSize(size, 2048 * kMiB), 0u);
  }
  // And an allocator refuses such a request instead of handing out a small
  // block: it is larger than any capacity a 32-bit segment has.
  Segment segment(64 * kMiB);
  AllocatorInstance* instance = o1heapInit(segment.data, 64 * kMiB);
  EXPECT_EQ(o1heapAllocate(instance, HeapBlockRequest(0xFFFFFFF8u)), nullptr);
  EXPECT_EQ(o1heapReadDiagnostics(instance).oom_count, 1u);
  EXPECT_EQ(o1heapReadDiagnostics(instance).allocated, 0u);
}

}  // namespace
