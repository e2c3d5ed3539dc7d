#pragma once

// How a guest texture fetch samples: filters, address clamping, anisotropy,
// border colour, LOD bias and mip range, combined from the texture fetch
// constant and the shader's fetch instruction (whose filter attributes either
// fix a filter or defer to the fetch constant).
//
// Plain data, zero-filled before it is set and hashable bytewise, so that a
// backend can key its host samplers by it. Pure functions, any thread.

#include <cstdint>
#include <type_traits>

#include "qel/graphics/texture_fetch.h"
#include "qel/graphics/ucode.h"

namespace qel::graphics {

struct ParsedTextureFetchInstruction;

struct SamplerInfo {
  xenos::TextureFilter min_filter;
  xenos::TextureFilter mag_filter;
  xenos::TextureFilter mip_filter;
  xenos::ClampMode clamp_u;
  xenos::ClampMode clamp_v;
  xenos::ClampMode clamp_w;
  // 0 disabled, 1 to 5 maximum ratios 1:1 up to 16:1.
  xenos::AnisoFilter aniso_filter;
  std::uint32_t border_color;
  float lod_bias;
  // As stored in the fetch constant: not ordered, not limited by the size.
  std::uint32_t mip_min_level;
  std::uint32_t mip_max_level;

  // Fills `out_info`; always true.
  static bool Prepare(const xenos::pl_gpu_texture_fetch_t& fetch,
                      const ParsedTextureFetchInstruction& fetch_instr, SamplerInfo* out_info);

  // XXH3-64 (seed 0) of the record's bytes.
  std::uint64_t hash() const;
};
static_assert(sizeof(SamplerInfo) == 44, "no padding: the record is hashed bytewise");
static_assert(std::is_trivially_copyable_v<SamplerInfo>);

}  // namespace qel::graphics
