#version 450
// Resolve copies: EDRAM samples of a rectangle into a guest texture laid
// out as the guest's tiled memory, or into the resolution-scaled resolve
// buffer. INDEX is the copy shader (0-3 the fast copies of 32 and 64 bits
// per sample at 1x/2x and 4x, 4-8 the full conversions to 8 to 128 bits
// per texel); SCALED reads the draw resolution scale from the constants
// and writes the scaled layout. Every invocation handles a run of
// RUN_PIXELS consecutive pixels of one row.
#extension GL_GOOGLE_include_directive : require
#ifndef INDEX
#error INDEX must be defined
#endif
#ifndef SCALED
#define SCALED 0
#endif
#include "edram_common.glsli"
#include "tiled_address.glsli"

#if INDEX == 0 || INDEX == 1 || INDEX == 4
#define RUN_PIXELS 8
#elif INDEX == 8
#define RUN_PIXELS 2
#else
#define RUN_PIXELS 4
#endif
#if INDEX < 4
#define FAST 1
#else
#define FAST 0
#endif
#if INDEX == 0 || INDEX == 1
#define DEST_BPP_LOG2 2
#elif INDEX == 2 || INDEX == 3
#define DEST_BPP_LOG2 3
#else
#define DEST_BPP_LOG2 (INDEX - 4)
#endif
// Texels of one run of a 16-byte group of the scaled layout.
#if DEST_BPP_LOG2 == 0
#define RUN_TEXELS_LOG2 3u
#else
#define RUN_TEXELS_LOG2 (4u - DEST_BPP_LOG2)
#endif

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(push_constant) uniform PlResolveCopyConstants {
  uint pl_resolve_edram_info;
  uint pl_resolve_coordinate_info;
  uint pl_resolve_dest_info;
  uint pl_resolve_dest_coordinate_info;
#if !SCALED
  uint pl_resolve_dest_base;
#endif
};

layout(set = 0, binding = 0, std430) readonly buffer PlResolveEdram { uint pl_resolve_edram[]; };
layout(set = 1, binding = 0, std430) writeonly buffer PlResolveDest { uint pl_resolve_dest[]; };

uint Swap8In16(uint w) { return ((w & 0x00FF00FFu) << 8u) | ((w >> 8u) & 0x00FF00FFu); }
uint Swap8In32(uint w) {
  return (w << 24u) | ((w & 0xFF00u) << 8u) | ((w >> 8u) & 0xFF00u) | (w >> 24u);
}
uint Swap16In32(uint w) { return (w << 16u) | (w >> 16u); }
// The byte orders 1-3 of a word of a texel of 16 bits or more.
uint SwapWord(uint w, uint endian, bool is_16bpp) {
  if (endian == 1u) {
    return Swap8In16(w);
  }
  if (is_16bpp) {
    return w;
  }
  if (endian == 2u) {
    return Swap8In32(w);
  }
  if (endian == 3u) {
    return Swap16In32(w);
  }
  return w;
}

float Float7e3To32(uint value) {
  value &= 0x3FFu;
  if (value == 0u) {
    return 0.0;
  }
  uint exponent = value >> 7u;
  uint mantissa = value & 0x7Fu;
  if (exponent != 0u) {
    return uintBitsToFloat((exponent << 23u) + (mantissa << 16u) + 0x3E000000u);
  }
  // A denormal: the highest set mantissa bit becomes the implicit one.
  int leading_zeros = 31 - findMSB(mantissa);
  mantissa = (mantissa << uint(leading_zeros - 24)) & 0x7Fu;
  return uintBitsToFloat(uint((25 - leading_zeros) * (1 << 23)) + (mantissa << 16u) +
                         0x3E000000u);
}

float Snorm16To32(uint bits) {
  // The guest's fixed-point range is -32 to 32; codes below -1024 clamp.
  return max(float(bitfieldExtract(int(bits), 0, 16)) * (32.0 / 32767.0), -1.0);
}

vec4 DecodeSample(uint address, bool is_64bpp, uint format) {
  uint w0 = pl_resolve_edram[address];
  if (is_64bpp) {
    uint w1 = pl_resolve_edram[address + 1u];
    if (format == 5u) {
      return vec4(Snorm16To32(w0), Snorm16To32(w0 >> 16u), Snorm16To32(w1),
                  Snorm16To32(w1 >> 16u));
    }
    if (format == 7u) {
      return vec4(unpackHalf2x16(w0), unpackHalf2x16(w1));
    }
    return vec4(uintBitsToFloat(w0), uintBitsToFloat(w1), 0.0, 0.0);
  }
  switch (format) {
    case 0u:
    case 1u:
      return vec4(float(w0 & 0xFFu), float((w0 >> 8u) & 0xFFu), float((w0 >> 16u) & 0xFFu),
                  float(w0 >> 24u)) *
             (1.0 / 255.0);
    case 2u:
    case 10u:
      return vec4(vec3(float(w0 & 0x3FFu), float((w0 >> 10u) & 0x3FFu),
                       float((w0 >> 20u) & 0x3FFu)) *
                      (1.0 / 1023.0),
                  float(w0 >> 30u) * (1.0 / 3.0));
    case 3u:
    case 12u:
      return vec4(Float7e3To32(w0), Float7e3To32(w0 >> 10u), Float7e3To32(w0 >> 20u),
                  float(w0 >> 30u) * (1.0 / 3.0));
    case 4u:
      return vec4(Snorm16To32(w0), Snorm16To32(w0 >> 16u), 0.0, 0.0);
    case 6u:
      return vec4(unpackHalf2x16(w0), 0.0, 0.0);
    default:
      return vec4(uintBitsToFloat(w0), 0.0, 0.0, 0.0);
  }
}

uint Unorm(float value, uint max_value) {
  return uint(clamp(value, 0.0, 1.0) * float(max_value) + 0.5);
}

// The byte offset of destination texel (dx, dy) in the bound range.
uint DestOffset(uint dx, uint dy) {
  uint pitch = (pl_resolve_dest_coordinate_info & 0x3FFu) * 32u;
#if SCALED
  uint sx = (pl_resolve_coordinate_info >> 16u) & 7u;
  uint sy = (pl_resolve_coordinate_info >> 19u) & 7u;
  // Each 16-byte group of the guest texture becomes sx x sy groups, in
  // step with the texture loader's reading of the scaled buffer. A group
  // holds runs of 16 bytes along x, or at 8 bits per texel runs of 8
  // texels from two rows: each run's host texels keep the run's own bytes
  // of the host groups, placed by the run's guest address.
  uint run = dx >> RUN_TEXELS_LOG2;
  uint within = (dx & ((1u << RUN_TEXELS_LOG2) - 1u)) << DEST_BPP_LOG2;
  dx = (run / sx) << RUN_TEXELS_LOG2;
  uint rx = run % sx;
  uint ry = dy % sy;
  dy /= sy;
#endif
  uint offset;
  if ((pl_resolve_dest_info & (1u << 3u)) != 0u) {
    uint height = ((pl_resolve_dest_coordinate_info >> 10u) & 0x3FFu) * 32u;
    offset = TiledOffset3D(dx, dy, (pl_resolve_dest_info >> 4u) & 7u, pitch, height,
                           DEST_BPP_LOG2);
  } else {
    offset = TiledOffset2D(dx, dy, pitch, DEST_BPP_LOG2);
  }
#if SCALED
  return (offset & ~15u) * sx * sy + (rx * sy + ry) * 16u + (offset & 15u) + within;
#else
  return pl_resolve_dest_base + offset;
#endif
}

void main() {
  uvec2 id = gl_GlobalInvocationID.xy;
#if SCALED
  uint sx = (pl_resolve_coordinate_info >> 16u) & 7u;
  uint sy = (pl_resolve_coordinate_info >> 19u) & 7u;
#else
  uint sx = 1u;
  uint sy = 1u;
#endif
  uint x = RUN_PIXELS * id.x;
  uint y = id.y;
  if (x >= ((pl_resolve_coordinate_info >> 5u) & 0x7FFu) * 8u * sx) {
    return;
  }
  uint source_row = y;
  uint fill_columns = 0u;
#if SCALED
  if ((pl_resolve_edram_info & (1u << 29u)) != 0u) {
    // The guest's half-pixel offset leaves the first host rows and columns
    // of every guest pixel uncovered: they repeat the first covered one.
    source_row = max(y, sy >> 1u);
    fill_columns = sx >> 1u;
  }
#endif
  uint sample_select = (pl_resolve_dest_coordinate_info >> 28u) & 7u;
  uint s0 = sample_select <= 3u ? sample_select : (sample_select == 5u ? 2u : 0u);
  uint msaa = (pl_resolve_edram_info >> 10u) & 3u;
#if INDEX == 0 || INDEX == 2
  uint mx = 0u;
  uint my = msaa >= 1u ? 1u : 0u;
  uint sample_column = 0u;
#elif INDEX == 1
  uint mx = 1u;
  uint my = 1u;
  uint sample_column = (sample_select == 2u || sample_select == 3u) ? 1u : 0u;
#elif INDEX == 3
  uint mx = 1u;
  uint my = 1u;
  uint sample_column = (s0 >> 1u) & 1u;
#else
  uint mx = msaa >= 2u ? 1u : 0u;
  uint my = msaa >= 1u ? 1u : 0u;
  uint sample_column = (s0 >> 1u) & 1u;
#endif
  uint sample_row = s0 & 1u;
  uint pitch_tiles = pl_resolve_edram_info & 0x3FFu;
  uint base_tiles = (pl_resolve_edram_info >> 13u) & 0x7FFu;
  uint source_format = (pl_resolve_edram_info >> 24u) & 0xFu;
#if INDEX == 0 || INDEX == 1
  const bool source_64bpp = false;
  bool depth_columns = (pl_resolve_edram_info & (1u << 12u)) != 0u;
#elif INDEX == 2 || INDEX == 3
  const bool source_64bpp = true;
  const bool depth_columns = false;
#else
  bool source_64bpp = (pl_resolve_edram_info & (1u << 28u)) != 0u;
  const bool depth_columns = false;
#endif
  bool swap_red_blue = (pl_resolve_dest_info & (1u << 24u)) != 0u;
  uint endian = pl_resolve_dest_info & 7u;
  uint grid_y = ((source_row + ((pl_resolve_coordinate_info >> 4u) & 1u) * 8u * sy) << my) +
                sample_row;
  uint grid_x_offset = (pl_resolve_coordinate_info & 0xFu) * 8u * sx;
  uint dest_x = x + ((pl_resolve_dest_coordinate_info >> 20u) & 0xFu) * 8u * sx;
  uint dest_y = y + ((pl_resolve_dest_coordinate_info >> 24u) & 0xFu) * 8u * sy;

#if FAST
  for (uint i = 0u; i < RUN_PIXELS; ++i) {
    uint pixel_x = max(x + i, fill_columns);
    uvec2 grid = uvec2(((pixel_x + grid_x_offset) << mx) + sample_column, grid_y);
    uint address = EdramWordAddress(grid, source_64bpp, base_tiles, pitch_tiles, depth_columns,
                                    sx, sy);
    uint offset = DestOffset(dest_x + i, dest_y) >> 2u;
#if INDEX <= 1
    uint value = pl_resolve_edram[address];
    if (swap_red_blue && !depth_columns) {
      if (source_format <= 1u) {
        value = (value & 0xFF00FF00u) | ((value & 0xFFu) << 16u) | ((value >> 16u) & 0xFFu);
      } else if (source_format == 2u || source_format == 3u || source_format == 10u ||
                 source_format == 12u) {
        value = (value & 0xC00FFC00u) | ((value & 0x3FFu) << 20u) | ((value >> 20u) & 0x3FFu);
      }
    }
    pl_resolve_dest[offset] = SwapWord(value, endian, false);
#else
    uvec2 value = uvec2(pl_resolve_edram[address], pl_resolve_edram[address + 1u]);
    if (swap_red_blue && (source_format == 5u || source_format == 7u)) {
      value = uvec2((value.x & 0xFFFF0000u) | (value.y & 0xFFFFu),
                    (value.y & 0xFFFF0000u) | (value.x & 0xFFFFu));
    }
    if (endian == 4u) {
      value = uvec2(Swap8In32(value.y), Swap8In32(value.x));
    } else {
      value = uvec2(SwapWord(value.x, endian, false), SwapWord(value.y, endian, false));
    }
    pl_resolve_dest[offset] = value.x;
    pl_resolve_dest[offset + 1u] = value.y;
#endif
  }
#else
  int exponent_bias = bitfieldExtract(int(pl_resolve_dest_info), 16, 6);
  float multiplier = ldexp(1.0, exponent_bias);
  uint row_below = 80u * sx;
  uint column_right = source_64bpp ? 2u : 1u;
  if (sample_select >= 6u) {
    multiplier *= 0.25;
  } else if (sample_select >= 4u) {
    multiplier *= 0.5;
  }
  vec4 pixels[RUN_PIXELS];
  for (uint i = 0u; i < RUN_PIXELS; ++i) {
    uint pixel_x = max(x + i, fill_columns);
    uvec2 grid = uvec2(((pixel_x + grid_x_offset) << mx) + sample_column, grid_y);
    uint address = EdramWordAddress(grid, source_64bpp, base_tiles, pitch_tiles, false, sx, sy);
    vec4 color = DecodeSample(address, source_64bpp, source_format);
    if (sample_select >= 4u) {
      color += DecodeSample(address + row_below, source_64bpp, source_format);
      if (sample_select >= 6u) {
        color += DecodeSample(address + column_right, source_64bpp, source_format);
        color += DecodeSample(address + row_below + column_right, source_64bpp, source_format);
      }
    }
    color *= multiplier;
#if INDEX != 4
    if (swap_red_blue) {
      color = color.bgra;
    }
#endif
    pixels[i] = color;
  }
  uint dest_format = (pl_resolve_dest_info >> 7u) & 0x3Fu;
#if INDEX == 4
  // One component: red, or blue with red and blue exchanged (the second
  // value of the two-component 64-bit format).
  uint component = 0u;
  if (swap_red_blue) {
    if (source_64bpp) {
      component = (source_format == 5u || source_format == 7u) ? 2u : 1u;
    } else if (source_format <= 3u || source_format == 10u || source_format == 12u) {
      component = 2u;
    }
  }
  for (uint k = 0u; k < 2u; ++k) {
    uint word = 0u;
    for (uint j = 0u; j < 4u; ++j) {
      word |= Unorm(pixels[4u * k + j][component], 255u) << (8u * j);
    }
    pl_resolve_dest[DestOffset(dest_x + 4u * k, dest_y) >> 2u] = word;
  }
#elif INDEX == 5
  for (uint k = 0u; k < 2u; ++k) {
    uint word = 0u;
    for (uint j = 0u; j < 2u; ++j) {
      vec4 c = pixels[2u * k + j];
      uint texel;
      switch (dest_format) {
        case 3u:
          texel = Unorm(c.r, 31u) | (Unorm(c.g, 31u) << 5u) | (Unorm(c.b, 31u) << 10u) |
                  (Unorm(c.a, 1u) << 15u);
          break;
        case 4u:
          texel = Unorm(c.r, 31u) | (Unorm(c.g, 63u) << 5u) | (Unorm(c.b, 31u) << 11u);
          break;
        case 5u:
          texel = Unorm(c.r, 31u) | (Unorm(c.g, 31u) << 5u) | (Unorm(c.b, 63u) << 10u);
          break;
        case 10u:
          texel = Unorm(c.r, 255u) | (Unorm(c.g, 255u) << 8u);
          break;
        case 15u:
          texel = Unorm(c.r, 15u) | (Unorm(c.g, 15u) << 4u) | (Unorm(c.b, 15u) << 8u) |
                  (Unorm(c.a, 15u) << 12u);
          break;
        case 24u:
          texel = Unorm(c.r, 65535u);
          break;
        default:
          texel = packHalf2x16(vec2(c.r, 0.0));
          break;
      }
      word |= texel << (16u * j);
    }
    pl_resolve_dest[DestOffset(dest_x + 2u * k, dest_y) >> 2u] = SwapWord(word, endian, true);
  }
#elif INDEX == 6
  for (uint i = 0u; i < RUN_PIXELS; ++i) {
    vec4 c = pixels[i];
    uint texel;
    switch (dest_format) {
      case 6u:
      case 14u:
      case 50u:
        texel = Unorm(c.r, 255u) | (Unorm(c.g, 255u) << 8u) | (Unorm(c.b, 255u) << 16u) |
                (Unorm(c.a, 255u) << 24u);
        break;
      case 7u:
      case 54u:
        texel = Unorm(c.r, 1023u) | (Unorm(c.g, 1023u) << 10u) | (Unorm(c.b, 1023u) << 20u) |
                (Unorm(c.a, 3u) << 30u);
        break;
      case 16u:
      case 55u:
        texel = Unorm(c.r, 2047u) | (Unorm(c.g, 2047u) << 11u) | (Unorm(c.b, 1023u) << 22u);
        break;
      case 17u:
      case 56u:
        texel = Unorm(c.r, 1023u) | (Unorm(c.g, 2047u) << 10u) | (Unorm(c.b, 2047u) << 21u);
        break;
      case 25u:
        texel = Unorm(c.r, 65535u) | (Unorm(c.g, 65535u) << 16u);
        break;
      case 31u:
        texel = packHalf2x16(c.rg);
        break;
      default:
        texel = floatBitsToUint(c.r);
        break;
    }
    pl_resolve_dest[DestOffset(dest_x + i, dest_y) >> 2u] = SwapWord(texel, endian, false);
  }
#elif INDEX == 7
  for (uint i = 0u; i < RUN_PIXELS; ++i) {
    vec4 c = pixels[i];
    uvec2 texel;
    if (dest_format == 26u) {
      texel = uvec2(Unorm(c.r, 65535u) | (Unorm(c.g, 65535u) << 16u),
                    Unorm(c.b, 65535u) | (Unorm(c.a, 65535u) << 16u));
    } else if (dest_format == 32u) {
      texel = uvec2(packHalf2x16(c.rg), packHalf2x16(c.ba));
    } else {
      texel = floatBitsToUint(c.rg);
    }
    if (endian == 4u) {
      texel = uvec2(Swap8In32(texel.y), Swap8In32(texel.x));
    } else {
      texel = uvec2(SwapWord(texel.x, endian, false), SwapWord(texel.y, endian, false));
    }
    uint offset = DestOffset(dest_x + i, dest_y) >> 2u;
    pl_resolve_dest[offset] = texel.x;
    pl_resolve_dest[offset + 1u] = texel.y;
  }
#else
  for (uint i = 0u; i < RUN_PIXELS; ++i) {
    uvec4 texel = floatBitsToUint(pixels[i]);
    if (endian == 4u) {
      texel = texel.yxwz;
    } else if (endian == 5u) {
      texel = texel.wzyx;
    }
    if (endian >= 4u && endian <= 5u) {
      texel = uvec4(Swap8In32(texel.x), Swap8In32(texel.y), Swap8In32(texel.z),
                    Swap8In32(texel.w));
    } else {
      texel = uvec4(SwapWord(texel.x, endian, false), SwapWord(texel.y, endian, false),
                    SwapWord(texel.z, endian, false), SwapWord(texel.w, endian, false));
    }
    uint offset = DestOffset(dest_x + i, dest_y) >> 2u;
    for (uint j = 0u; j < 4u; ++j) {
      pl_resolve_dest[offset + j] = texel[j];
    }
  }
#endif
#endif
}
