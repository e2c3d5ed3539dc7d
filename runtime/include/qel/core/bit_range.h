#pragma once

// Runs of clear bits in a bitmap of 64-bit words (bit i is bit i % 64 of word
// i / 64), for allocators that back ranges of granules lazily, such as the
// GPU's sparse mirror of guest memory.
//
// Pure functions of their arguments; the caller keeps the bitmap from
// changing during a call.

#include <cstddef>
#include <cstdint>
#include <utility>

namespace qel::bit {

// The first run of clear bits among bits [first, first + count): its first
// bit and its length. The run ends at the next set bit or at first + count.
// With no clear bit there, (first + count, 0).
std::pair<std::size_t, std::size_t> GetNextRangeUnset(const std::uint64_t* bits, std::size_t first,
                                                      std::size_t count);

}  // namespace qel::bit
