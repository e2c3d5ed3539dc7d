#pragma once

// The built-in compute shaders of the Direct3D 12 texture loads: guest
// texture data (big-endian, tiled or linear, or resolution-scaled) read
// from a typed buffer of the shared memory or of the scaled resolve range,
// untiled, byte-swapped and converted into the host footprints of a
// scratch buffer.

#include <vector>

#include "d3d12_shader_container.h"

namespace qel::tools::d3d12 {

// "texture_load_<kind>_cs" and "texture_load_<kind>_scaled_cs" for the
// copies of 8 to 128 bits, the 16-bit repacks, the 10/11-bit widenings and
// the depth conversions; "texture_load_<kind>_cs" alone for the 4:2:2
// kinds, which resolves never write.
std::vector<NamedShader> TextureLoadShaders();

// "texture_load_<kind>_cs" of the block decompressors (DXT1-5, DXN, DXT5A,
// CTX1) and the DXT3A expansions, unscaled only: each thread decodes its
// 4 x 4 blocks into four texel rows, rows at or past the texture's height
// left unwritten.
std::vector<NamedShader> TextureLoadDecompressShaders();

namespace internal {

// What the load shaders share: the bindings and the reading of the guest
// data.
enum class Swap {
  kNone,
  // Only the swap of bytes within 16-bit halves (endianness 1) applies.
  k16,
  kAll,
};

struct LoadShape {
  uint32_t guest_bpb_log2;
  // Guest blocks per thread along x, log2: two source elements' worth.
  uint32_t blocks_log2;
  Swap swap;
};

// A compute shader with the load constants, the source and the scratch
// buffer bound (the source of 8-bit blocks in 8-byte elements).
ShaderParts TextureLoadShaderParts(uint32_t guest_bpb_log2);

// Declarations, then: r0.xyz = the thread's first block (threads past the
// size return), and its two source elements byte-swapped in r8 and r9 (8-bit
// blocks: r8.xy and r8.zw). r1-r7 and r10-r15 are free afterwards.
void EmitTextureLoadRead(dxbc::Assembler& a, const ShaderParts& parts, const LoadShape& shape,
                         bool scaled, bool exact_float);

}  // namespace internal

}  // namespace qel::tools::d3d12
