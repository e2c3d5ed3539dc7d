#pragma once

// The input layout of the SPIR-V translator target, shared with the seed
// writer: a mode byte, the 64-bit modification key as 8 little-endian
// bytes, then the microcode as little-endian words in host order (a tail
// of fewer than four bytes is dropped).

#include <cstddef>
#include <cstdint>

namespace qel::fuzz {

// Mode bit 0: a pixel shader instead of a vertex shader.
inline constexpr std::uint8_t kSpirvPixel = 1;
inline constexpr std::size_t kSpirvHeaderBytes = 1 + 8;
// Longer microcode is cut; the guest's shaders are far shorter.
inline constexpr std::size_t kSpirvMaxUcodeWords = 3 * 1024;

}  // namespace qel::fuzz
