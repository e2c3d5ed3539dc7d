#pragma once

// The built-in texture load shaders of the Vulkan backend: one compute
// module per guest-to-host conversion (TextureCache::LoadShaderIndex), and
// for the conversions that resolution-scaled resolves can feed a second
// module reading scaled data. The modules are compiled from GLSL when the
// program is built.
//
// Interface of every module: entry point "main", workgroup 4 x 32 x 1, the
// 40-byte PlTextureLoadConstants push constants, the destination storage
// buffer of 16-byte vectors at set 0 binding 0 and the source storage buffer
// at set 1 binding 0 (16-byte vectors, 8-byte vectors for kLoad8bpb). The
// tables are immutable; any thread may read them.

#include <cstddef>
#include <cstdint>
#include <span>

#include "graphics/pipeline/texture/cache.h"

namespace qel::graphics::vulkan {

// Push constants of every load shader, as the modules declare them.
struct PlTextureLoadConstants {
  // Bit 0 tiled, bit 1 3D tiling, bits 2-3 guest endianness, bits 4-6 and
  // 7-9 the resolution scale along x and y.
  std::uint32_t info;
  std::uint32_t guest_offset;
  // In blocks for tiled data, in bytes for linear data.
  std::uint32_t guest_pitch_aligned;
  std::uint32_t guest_z_stride_block_rows_aligned;
  // Already multiplied by the resolution scale.
  std::uint32_t size_blocks[3];
  std::uint32_t host_offset;
  std::uint32_t host_pitch;
  // Unscaled.
  std::uint32_t height_texels;
};
static_assert(sizeof(PlTextureLoadConstants) == 40);
static_assert(offsetof(PlTextureLoadConstants, size_blocks) == 16);
static_assert(offsetof(PlTextureLoadConstants, host_offset) == 28);
static_assert(offsetof(PlTextureLoadConstants, height_texels) == 36);

// Workgroup size of every load shader.
inline constexpr std::uint32_t kTextureLoadGroupSizeX = 4;
inline constexpr std::uint32_t kTextureLoadGroupSizeY = 32;

enum class TextureLoadShaderVariant { kUnscaled, kScaled };

// The module's words; empty when the load shader has no module of that
// variant (shaders 8, 10, 12 and 29, the scaled form of the block
// decompressors and the 4:2:2 expansions, and indices out of range).
std::span<const std::uint32_t> GetTextureLoadShaderCode(TextureCache::LoadShaderIndex index,
                                                        TextureLoadShaderVariant variant);

// GLSL text (version 450, compute) of the two run-time forms of kLoad32bpb
// for scaled data, with the interface above except: one reads a uniform
// texel buffer of 4 x 32-bit texels (`pl_src`, set 1), the other writes an
// r32ui 2D storage image (`pl_dest`, set 0) block by block instead of the
// destination buffer.
extern const char* const kTextureLoad32bpbScaledTexelBufferGlsl;
extern const char* const kTextureLoad32bpbScaledStorageImageGlsl;

}  // namespace qel::graphics::vulkan
