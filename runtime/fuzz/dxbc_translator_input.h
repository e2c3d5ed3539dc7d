#pragma once

// The input layout of the DXBC translator target, shared with the seed
// writer: the 64-bit modification key (little-endian), a mode byte, then
// the microcode as little-endian words in host order (a tail of fewer than
// four bytes is dropped; at most kDxbcTranslatorMaxWords are read).

#include <cstddef>
#include <cstdint>

namespace qel::fuzz {

// Mode bits.
inline constexpr std::uint8_t kDxbcPixelShader = 1;
inline constexpr std::uint8_t kDxbcBindless = 2;
// Guest control flow as a chain of ifs rather than a switch.
inline constexpr std::uint8_t kDxbcIfChain = 4;

inline constexpr std::size_t kDxbcTranslatorHeaderBytes = 9;
inline constexpr std::size_t kDxbcTranslatorMaxWords = 6144;

}  // namespace qel::fuzz
