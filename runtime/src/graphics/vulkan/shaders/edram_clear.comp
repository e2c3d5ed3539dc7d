#version 450
// Clears a rectangle of EDRAM samples to one value: every invocation writes
// 8 samples of one sample row. BPP64 selects 64-bit samples, SCALED reads
// the draw resolution scale from the constants.
#ifndef BPP64
#define BPP64 0
#endif
#ifndef SCALED
#define SCALED 0
#endif
#extension GL_GOOGLE_include_directive : require
#include "edram_common.glsli"

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(push_constant) uniform PlResolveClearConstants {
  uvec2 pl_resolve_clear_value;
  uint pl_resolve_edram_info;
  uint pl_resolve_coordinate_info;
};

layout(set = 0, binding = 0, std430) writeonly buffer PlEdram { uint pl_edram[]; };

void main() {
  uvec2 id = gl_GlobalInvocationID.xy;
  uint msaa = (pl_resolve_edram_info >> 10u) & 3u;
  uint mx = msaa >= 2u ? 1u : 0u;
  uint my = msaa >= 1u ? 1u : 0u;
#if SCALED
  uint sx = (pl_resolve_coordinate_info >> 16u) & 7u;
  uint sy = (pl_resolve_coordinate_info >> 19u) & 7u;
#else
  uint sx = 1u;
  uint sy = 1u;
#endif
  uint width_div_8 = (pl_resolve_coordinate_info >> 5u) & 0x7FFu;
  if (id.x >= ((width_div_8 * sx) << mx)) {
    return;
  }
  uvec2 offset = uvec2(((pl_resolve_coordinate_info & 0xFu) * 8u * sx) << mx,
                       (((pl_resolve_coordinate_info >> 4u) & 1u) * 8u * sy) << my);
  uvec2 sample_xy = uvec2(id.x * 8u, id.y) + offset;
  uint base_tiles = (pl_resolve_edram_info >> 13u) & 0x7FFu;
  uint pitch_tiles = pl_resolve_edram_info & 0x3FFu;
#if BPP64
  uint address = EdramWordAddress(sample_xy, true, base_tiles, pitch_tiles, false, sx, sy);
  for (uint i = 0u; i < 8u; ++i) {
    pl_edram[address + 2u * i] = pl_resolve_clear_value.x;
    pl_edram[address + 2u * i + 1u] = pl_resolve_clear_value.y;
  }
#else
  bool is_depth = (pl_resolve_edram_info & (1u << 12u)) != 0u;
  uint address = EdramWordAddress(sample_xy, false, base_tiles, pitch_tiles, is_depth, sx, sy);
  for (uint i = 0u; i < 8u; ++i) {
    pl_edram[address + i] = pl_resolve_clear_value.x;
  }
#endif
}
