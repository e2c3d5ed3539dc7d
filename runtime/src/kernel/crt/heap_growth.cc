#include "kernel/crt/heap_growth.h"

#include <algorithm>
#include <limits>

#include "kernel/crt/constant_time_allocator.h"

namespace qel::kernel::crt {

std::uint64_t HeapBlockRequest(std::uint32_t size) {
  return std::uint64_t{std::max<std::uint32_t>(size, 1)} + kHeapBlockHeaderSize;
}

std::uint32_t HeapGrowthSegmentSize(std::uint32_t size, std::uint32_t segment_size) {
  // A fragment is the power of two at or above request + its own header, and
  // a fresh arena also holds the allocator's instance record: a segment of
  // just "size + headers" can never serve the block.
  const std::uint64_t needed = MinimumArenaSizeFor(HeapBlockRequest(size));
  const std::uint64_t grown = std::max<std::uint64_t>(
      {segment_size, kHeapMinGrowthSegmentSize, (needed + 15) & ~std::uint64_t{15}});
  if (needed == 0 || grown > std::numeric_limits<std::uint32_t>::max()) {
    return 0;
  }
  return static_cast<std::uint32_t>(grown);
}

}  // namespace qel::kernel::crt
