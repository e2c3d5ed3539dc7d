#pragma once

// The input layout of the shader interpreter target, shared with the seed
// writer: a mode byte, kShaderConstantWords little-endian 32-bit words of
// constants and inputs, then the microcode as little-endian words in host
// order (a tail of fewer than four bytes is dropped).
//
// The constant words, in order: the 8 boolean constant words, the 32 loop
// constants, SQ_VS_CONST, SQ_PS_CONST, vertex fetch constants 0-7 (two
// words each), float constants 0-15 (four words each), temporaries r0-r3
// (four floats each).

#include <cstddef>
#include <cstdint>

namespace qel::fuzz {

// Mode bit 0: a pixel shader (the SQ_PS_CONST window) instead of a vertex
// shader.
inline constexpr std::uint8_t kShaderPixel = 1;

inline constexpr std::size_t kShaderBoolWords = 8;
inline constexpr std::size_t kShaderLoopWords = 32;
inline constexpr std::size_t kShaderWindowWords = 2;
inline constexpr std::size_t kShaderFetchWords = 16;
inline constexpr std::size_t kShaderFloatWords = 64;
inline constexpr std::size_t kShaderTemporaryWords = 16;
inline constexpr std::size_t kShaderConstantWords = kShaderBoolWords + kShaderLoopWords +
                                                    kShaderWindowWords + kShaderFetchWords +
                                                    kShaderFloatWords + kShaderTemporaryWords;
// Longer microcode is cut; the guest's shaders are far shorter.
inline constexpr std::size_t kShaderMaxUcodeWords = 3 * 1024;
// Guest physical address the seeds place their vertex data at.
inline constexpr std::uint32_t kShaderVertexDataAddress = 0x10000;

}  // namespace qel::fuzz
