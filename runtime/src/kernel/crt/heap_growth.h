#pragma once

// Sizes of what the native guest heap asks of its allocators: the request for
// one block, header included, and the segment it adds when no segment can
// serve a block. Both are worked out in 64 bits, so a guest size near 4 GiB
// cannot wrap into a small request or a small segment.

#include <cstdint>

namespace qel::kernel::crt {

// Every block starts with a 16-byte header: {requested size, 0} as u64s.
inline constexpr std::uint32_t kHeapBlockHeaderSize = 16;
// Segments are at least 4 MiB, and a segment added for growth at least 64 MiB.
inline constexpr std::uint32_t kHeapMinSegmentSize = 0x400000;
inline constexpr std::uint32_t kHeapMinGrowthSegmentSize = 0x4000000;

// The allocator request for a block of `size` guest bytes (0 counts as 1).
std::uint64_t HeapBlockRequest(std::uint32_t size);

// The size of the segment to add when no segment serves a block of `size`
// bytes: the largest of the configured segment size, 64 MiB and the smallest
// arena whose fresh allocator serves the block, so the added segment always
// can. 0 when that segment would not fit in 32 bits: such a block can never
// be served and the request is refused.
std::uint32_t HeapGrowthSegmentSize(std::uint32_t size, std::uint32_t segment_size);

}  // namespace qel::kernel::crt
