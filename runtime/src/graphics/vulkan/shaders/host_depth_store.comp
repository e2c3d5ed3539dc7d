#version 450
#extension GL_EXT_samplerless_texture_functions : require
// Stores the bits of the 32-bit float host depth of a rectangle of a host
// depth render target into the EDRAM buffer where its samples would be with
// a base tile of 0, for the ownership transfers to read back. SAMPLES is 1,
// 2 or 4; every invocation stores 8 consecutive samples.
#ifndef SAMPLES
#define SAMPLES 1
#endif

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(push_constant) uniform PlHostDepthStoreConstants {
  uint pl_host_depth_store_rectangle;
  uint pl_host_depth_store_render_target;
};

layout(set = 0, binding = 0, std430) writeonly buffer PlHostDepthStoreDest {
  uint pl_host_depth_store_dest[];
};
#if SAMPLES == 1
layout(set = 1, binding = 0) uniform texture2D pl_host_depth_store_source;
#else
layout(set = 1, binding = 0) uniform texture2DMS pl_host_depth_store_source;
#endif

void main() {
  uvec2 id = gl_GlobalInvocationID.xy;
  uint sx = (pl_host_depth_store_render_target >> 10u) & 7u;
  uint sy = (pl_host_depth_store_render_target >> 13u) & 7u;
  uint pitch_tiles = pl_host_depth_store_render_target & 0x3FFu;
  uint width_limit = (((pl_host_depth_store_rectangle >> 20u) & 0x3FFu) + 1u) * sx;
#if SAMPLES == 4
  if ((id.x >> 1u) >= width_limit) {
    return;
  }
#else
  if (id.x >= width_limit) {
    return;
  }
#endif
  uvec2 origin = uvec2((pl_host_depth_store_rectangle & 0x3FFu) * 8u * sx,
                       ((pl_host_depth_store_rectangle >> 10u) & 0x3FFu) * 8u * sy);
  float depths[8];
  uvec2 grid;
#if SAMPLES == 1
  ivec2 pixel = ivec2(origin + uvec2(8u * id.x, id.y));
  for (int i = 0; i < 8; ++i) {
    depths[i] = texelFetch(pl_host_depth_store_source, pixel + ivec2(i, 0), 0).x;
  }
  grid = uvec2(pixel);
#elif SAMPLES == 2
  uint r = id.y & 1u;
  ivec2 pixel = ivec2(origin + uvec2(8u * id.x, id.y >> 1u));
  // Two guest samples are native 2x samples 1 and 0, or samples 0 and 3 of
  // a 4-sample image.
  int host_sample;
  if ((pl_host_depth_store_render_target & (1u << 16u)) != 0u) {
    host_sample = r != 0u ? 0 : 1;
  } else {
    host_sample = r != 0u ? 3 : 0;
  }
  for (int i = 0; i < 8; ++i) {
    depths[i] = texelFetch(pl_host_depth_store_source, pixel + ivec2(i, 0), host_sample).x;
  }
  grid = uvec2(uint(pixel.x), 2u * uint(pixel.y) + r);
#else
  uint r = id.y & 1u;
  ivec2 pixel = ivec2(origin + uvec2(4u * id.x, id.y >> 1u));
  for (int j = 0; j < 4; ++j) {
    depths[2 * j] = texelFetch(pl_host_depth_store_source, pixel + ivec2(j, 0), int(2u * r)).x;
    depths[2 * j + 1] =
        texelFetch(pl_host_depth_store_source, pixel + ivec2(j, 0), int(2u * r + 1u)).x;
  }
  grid = uvec2(2u * uint(pixel.x), 2u * uint(pixel.y) + r);
#endif
  uint tile_width = 80u * sx;
  uint tile_height = 16u * sy;
  uint tile = (grid.y / tile_height) * pitch_tiles + grid.x / tile_width;
  uint address = tile * 1280u * sx * sy + (grid.y % tile_height) * tile_width +
                 grid.x % tile_width;
  for (uint i = 0u; i < 8u; ++i) {
    pl_host_depth_store_dest[address + i] = floatBitsToUint(depths[i]);
  }
}
