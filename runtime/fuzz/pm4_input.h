#pragma once

// The input layout of the PM4 target, shared with the seed writer: two bytes
// (little-endian) giving the ring index the batch starts at, then the ring
// words in guest order (big-endian; a tail of fewer than four bytes is
// dropped). The words are written into the ring from that index on,
// wrapping at its end; at most one dword less than the ring holds.

#include <cstddef>
#include <cstdint>

namespace qel::fuzz {

inline constexpr std::size_t kPm4HeaderBytes = 2;
// The ring in guest physical memory: 16 KiB (CP_RB_CNTL size_log2 11).
inline constexpr std::uint32_t kPm4RingAddress = 0x1F000000;
inline constexpr std::uint32_t kPm4RingSizeLog2 = 11;
inline constexpr std::uint32_t kPm4RingDwords = (8u << kPm4RingSizeLog2) / 4;
// Guest physical memory the seeds point their indirect buffers, microcode,
// constants and memory writes at.
inline constexpr std::uint32_t kPm4ScratchAddress = 0x1F100000;

}  // namespace qel::fuzz
