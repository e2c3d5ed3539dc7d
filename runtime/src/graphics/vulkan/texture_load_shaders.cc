/*
 * Maps a load shader index and variant to the words of a built-in compute module, and joins the
 * GLSL text of two more shaders at compile time. The lookup reads one of two tables with the same
 * indexing, where an empty entry marks an index without a module. Each text is a common head, its
 * own bindings, a common body and its own store step, in that order, because later parts use names
 * the earlier ones declare.
 */
#include "graphics/vulkan/texture_load_shaders.h"

#include <array>
#include <cstddef>
#include <iterator>

namespace qel::graphics::vulkan {

namespace {

// Headers made at build time from shaders/texture_load.comp, one per
// conversion and variant ("texture_load_<index>" and "..._scaled").
#include "texture_load_0.h"
#include "texture_load_1.h"
#include "texture_load_2.h"
#include "texture_load_3.h"
#include "texture_load_4.h"
#include "texture_load_5.h"
#include "texture_load_6.h"
#include "texture_load_7.h"
#include "texture_load_9.h"
#include "texture_load_11.h"
#include "texture_load_13.h"
#include "texture_load_14.h"
#include "texture_load_15.h"
#include "texture_load_16.h"
#include "texture_load_17.h"
#include "texture_load_18.h"
#include "texture_load_19.h"
#include "texture_load_20.h"
#include "texture_load_21.h"
#include "texture_load_22.h"
#include "texture_load_23.h"
#include "texture_load_24.h"
#include "texture_load_25.h"
#include "texture_load_26.h"
#include "texture_load_27.h"
#include "texture_load_28.h"
#include "texture_load_30.h"
#include "texture_load_31.h"
#include "texture_load_32.h"
#include "texture_load_33.h"
#include "texture_load_34.h"
#include "texture_load_0_scaled.h"
#include "texture_load_1_scaled.h"
#include "texture_load_2_scaled.h"
#include "texture_load_3_scaled.h"
#include "texture_load_4_scaled.h"
#include "texture_load_5_scaled.h"
#include "texture_load_6_scaled.h"
#include "texture_load_7_scaled.h"
#include "texture_load_9_scaled.h"
#include "texture_load_14_scaled.h"
#include "texture_load_15_scaled.h"
#include "texture_load_16_scaled.h"
#include "texture_load_17_scaled.h"
#include "texture_load_18_scaled.h"
#include "texture_load_19_scaled.h"
#include "texture_load_20_scaled.h"
#include "texture_load_21_scaled.h"
#include "texture_load_22_scaled.h"
#include "texture_load_23_scaled.h"
#include "texture_load_33_scaled.h"
#include "texture_load_34_scaled.h"

// The size counts 32-bit words, while Vulkan's codeSize is in bytes: 500 words are 2000 bytes
// there.
struct ModuleCode {
  const std::uint32_t* words;
  std::size_t size;
};

// Taking the array by reference lets N be deduced; a pointer parameter would lose the length.
template <std::size_t N>
constexpr ModuleCode Code(const std::uint32_t (&words)[N]) {
  return {words, N};
}

constexpr ModuleCode kNone = {nullptr, 0};

// The position in the list is the load shader index, so dropping a kNone would shift every later
// module to a wrong index.
constexpr ModuleCode kUnscaled[TextureCache::kLoadShaderCount] = {
    Code(texture_load_0),
    Code(texture_load_1),
    Code(texture_load_2),
    Code(texture_load_3),
    Code(texture_load_4),
    Code(texture_load_5),
    Code(texture_load_6),
    Code(texture_load_7),
    kNone,  // 8
    Code(texture_load_9),
    kNone,  // 10
    Code(texture_load_11),
    kNone,  // 12
    Code(texture_load_13),
    Code(texture_load_14),
    Code(texture_load_15),
    Code(texture_load_16),
    Code(texture_load_17),
    Code(texture_load_18),
    Code(texture_load_19),
    Code(texture_load_20),
    Code(texture_load_21),
    Code(texture_load_22),
    Code(texture_load_23),
    Code(texture_load_24),
    Code(texture_load_25),
    Code(texture_load_26),
    Code(texture_load_27),
    Code(texture_load_28),
    kNone,  // 29
    Code(texture_load_30),
    Code(texture_load_31),
    Code(texture_load_32),
    Code(texture_load_33),
    Code(texture_load_34),
};

// Must keep the indexing of kUnscaled. An entry can be empty here and filled there, as at 11 and
// 13.
constexpr ModuleCode kScaled[TextureCache::kLoadShaderCount] = {
    Code(texture_load_0_scaled),
    Code(texture_load_1_scaled),
    Code(texture_load_2_scaled),
    Code(texture_load_3_scaled),
    Code(texture_load_4_scaled),
    Code(texture_load_5_scaled),
    Code(texture_load_6_scaled),
    Code(texture_load_7_scaled),
    kNone,  // 8
    Code(texture_load_9_scaled),
    kNone,  // 10
    kNone,  // 11
    kNone,  // 12
    kNone,  // 13
    Code(texture_load_14_scaled),
    Code(texture_load_15_scaled),
    Code(texture_load_16_scaled),
    Code(texture_load_17_scaled),
    Code(texture_load_18_scaled),
    Code(texture_load_19_scaled),
    Code(texture_load_20_scaled),
    Code(texture_load_21_scaled),
    Code(texture_load_22_scaled),
    Code(texture_load_23_scaled),
    kNone,  // 24
    kNone,  // 25
    kNone,  // 26
    kNone,  // 27
    kNone,  // 28
    kNone,  // 29
    kNone,  // 30
    kNone,  // 31
    kNone,  // 32
    Code(texture_load_33_scaled),
    Code(texture_load_34_scaled),
};

// Run-time forms of the 32-bit copy for scaled data, compiled from this
// text when the cache is set up. The two differ only in how they read the
// source and write the destination.
constexpr char kLoad32bpbHead[] = R"glsl(#version 450
layout(local_size_x = 4, local_size_y = 32, local_size_z = 1) in;
layout(push_constant) uniform PlTextureLoadConstants {
  uint info;
  uint guest_offset;
  uint guest_pitch_aligned;
  uint guest_z_stride_block_rows_aligned;
  uvec3 size_blocks;
  uint host_offset;
  uint host_pitch;
  uint height_texels;
} pl;
)glsl";

// Each invocation converts eight blocks of one row. With scales sx and sy, a four-block guest
// group holds sx * sy samples of 16 bytes, hence the factor on the tiled offset. At scale 2 by 2,
// x 8 and y 1 give guest x 4, rx 0 and ry 1: tiled offset 32 becomes 128, plus 16 is 144, which is
// vector 9 when guest_offset is 0. Both scales are divisors and must be at least 1. The text
// leaves main open for the store step to close.
constexpr char kLoad32bpbBody[] = R"glsl(uint TiledOffset2D(uint x, uint y, uint pitch) {
  uint macro = (((pitch + 31u) >> 5u) * (y >> 5u) + (x >> 5u)) << 9u;
  uint micro = ((((y >> 1u) & 7u) << 3u) | (x & 7u)) << 2u;
  micro = ((micro & ~15u) << 1u) + (micro & 15u) + ((y & 1u) << 4u);
  uint offset = macro + micro;
  return ((offset & ~0x1FFu) << 3u) | ((offset & 0x1C0u) << 2u) | (((y >> 4u) & 1u) << 11u) |
         ((((x >> 3u) + 2u * ((y >> 3u) & 1u)) & 3u) << 6u) | (offset & 0x3Fu);
}
uint TiledOffset3D(uint x, uint y, uint z, uint pitch, uint height) {
  uint slab = z >> 2u;
  uint macro_index = (2u * ((height + 31u) >> 5u) * slab + (y >> 4u)) * ((pitch + 31u) >> 5u) +
                     (x >> 5u);
  uint macro = (macro_index << 8u) & 0x0FFFFFFFu;
  uint micro = ((((y >> 1u) & 3u) << 3u) | (x & 7u)) << 2u;
  uint offset = (macro << 2u) + ((micro & ~15u) << 1u) + (micro & 15u) + ((y & 1u) << 4u) +
                ((z & 3u) << 8u);
  uint s = (y >> 3u) + slab;
  return ((offset & ~0x1FFu) << 3u) | ((offset & 0x1C0u) << 2u) | ((s & 1u) << 11u) |
         ((((x >> 3u) + 2u * s) & 3u) << 6u) | (offset & 0x3Fu);
}
uvec4 Swap(uvec4 v, uint endian) {
  if (endian == 1u) {
    return ((v & 0x00FF00FFu) << 8u) | ((v >> 8u) & 0x00FF00FFu);
  }
  if (endian == 2u) {
    return (v << 24u) | ((v & 0xFF00u) << 8u) | ((v >> 8u) & 0xFF00u) | (v >> 24u);
  }
  if (endian == 3u) {
    return (v << 16u) | (v >> 16u);
  }
  return v;
}
void main() {
  uvec3 id = gl_GlobalInvocationID;
  uint x = id.x << 3u;
  if (x >= pl.size_blocks.x || id.y >= pl.size_blocks.y) {
    return;
  }
  uint sx = (pl.info >> 4u) & 7u;
  uint sy = (pl.info >> 7u) & 7u;
  uint group = x >> 2u;
  uvec3 guest = uvec3((group / sx) << 2u, id.y / sy, id.z);
  uint rx = group % sx;
  uint ry = id.y % sy;
  uint offset = (pl.info & 2u) != 0u
      ? TiledOffset3D(guest.x, guest.y, guest.z, pl.guest_pitch_aligned,
                      pl.guest_z_stride_block_rows_aligned)
      : TiledOffset2D(guest.x, guest.y, pl.guest_pitch_aligned);
  uint src_index = (pl.guest_offset + offset * sx * sy +
                    (((rx * sy + ry) * 4u + (x & 3u)) * 4u)) >> 4u;
  // The second four blocks: the next sample of the same group, or the
  // first sample of the next group 32 unscaled bytes on.
  uint advance = sx > 1u ? (rx + 1u < sx ? 16u : 32u * sx - rx * 16u) : 32u;
  uint endian = (pl.info >> 2u) & 3u;
  uvec4 first = Swap(FETCH(src_index), endian);
  uvec4 second = Swap(FETCH(src_index + (advance * sy) / 16u), endian);
)glsl";

// One texel is four 32-bit values, so an index step is 16 bytes, the unit of src_index. FETCH
// hides the kind of source from the shared body.
constexpr char kTexelBufferBindings[] = R"glsl(layout(set = 0, binding = 0, std430) writeonly buffer PlTextureLoadDest {
  uvec4 pl_dest[];
};
layout(set = 1, binding = 0) uniform utextureBuffer pl_src;
#define FETCH(index) texelFetch(pl_src, int(index))
)glsl";

// Stores 32 bytes even when the row ends inside them: a width of 10 blocks writes 16, so
// host_pitch has to leave room. The shift drops the low four bits, so the byte position must be a
// multiple of 16.
constexpr char kTexelBufferStore[] = R"glsl(  uint dest_index =
      (x * 4u + (id.z * pl.size_blocks.y + id.y) * pl.host_pitch + pl.host_offset) >> 4u;
  pl_dest[dest_index] = first;
  pl_dest[dest_index + 1u] = second;
}
)glsl";

constexpr char kStorageImageBindings[] = R"glsl(layout(set = 0, binding = 0, r32ui) writeonly uniform uimage2D pl_dest;
layout(set = 1, binding = 0, std430) readonly buffer PlTextureLoadSource {
  uvec4 pl_src[];
};
#define FETCH(index) pl_src[index]
)glsl";

// Each block is checked against the width: at width 10, the invocation with x 8 stores blocks 8
// and 9 and skips the other six. The position comes from x and id.y alone, not from host_offset or
// host_pitch.
constexpr char kStorageImageStore[] = R"glsl(  uint blocks[8] = uint[8](first.x, first.y, first.z, first.w, second.x, second.y, second.z,
                          second.w);
  for (uint j = 0u; j < 8u; ++j) {
    if (x + j < pl.size_blocks.x) {
      imageStore(pl_dest, ivec2(x + j, id.y), uvec4(blocks[j]));
    }
  }
}
)glsl";

// N counts each literal's terminator, so "ab" and "c", sizes 3 and 2, need 2 + 1 + 1 = 4
// characters.
template <std::size_t... N>
constexpr auto JoinText(const char (&... parts)[N]) {
  std::array<char, ((N - 1) + ...) + 1> text{};
  // Carried across all parts; the comma fold runs them left to right, which keeps their order.
  std::size_t at = 0;
  (([&] {
     // Stops before the terminator, since a copied one would end the string after the first part.
     for (std::size_t i = 0; i + 1 < N; ++i) text[at++] = parts[i];
   }()),
   ...);
  // The last element is still zero from the initialisation and ends the string.
  return text;
}

// The head comes first because GLSL allows only comments and white space before #version.
constexpr auto kTexelBufferText =
    JoinText(kLoad32bpbHead, kTexelBufferBindings, kLoad32bpbBody, kTexelBufferStore);
constexpr auto kStorageImageText =
    JoinText(kLoad32bpbHead, kStorageImageBindings, kLoad32bpbBody, kStorageImageStore);

}  // namespace

// These point into static arrays and stay valid for the whole run. The extern declaration gives
// the const pointer external linkage.
const char* const kTextureLoad32bpbScaledTexelBufferGlsl = kTexelBufferText.data();
const char* const kTextureLoad32bpbScaledStorageImageGlsl = kStorageImageText.data();

// The span refers to static data, so the caller may keep it and must not free it.
std::span<const std::uint32_t> GetTextureLoadShaderCode(TextureCache::LoadShaderIndex index,
                                                        TextureLoadShaderVariant variant) {
  // Both tables have this many entries, so the check has to come before the indexing.
  if (index >= TextureCache::kLoadShaderCount) {
    return {};
  }
  // In the condition kScaled is the enumerator; the bare name after it is the table.
  const ModuleCode& code =
      (variant == TextureLoadShaderVariant::kScaled ? kScaled : kUnscaled)[index];
  return {code.words, code.size};
}

}  // namespace qel::graphics::vulkan
