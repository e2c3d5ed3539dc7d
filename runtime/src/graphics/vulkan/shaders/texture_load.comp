#version 450
// Texture load shader: converts guest texture data (big-endian, tiled or
// linear, optionally resolution-scaled) into host-layout data. One source
// builds every conversion: LOAD_SHADER picks the conversion (the texture
// cache's load shader index), SCALED the resolution-scaled variant, which
// always reads tiled data laid out as scaled resolves write it.

#ifndef LOAD_SHADER
#error LOAD_SHADER must be defined
#endif
#ifndef SCALED
#define SCALED 0
#endif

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

layout(set = 0, binding = 0, std430) writeonly buffer PlTextureLoadDest {
  uvec4 pl_dest[];
};

// Per conversion: GUEST_BPB_LOG2 bytes per guest block, BLOCKS_LOG2 guest
// blocks per invocation along x, HOST_BPB bytes per host block (per host
// texel for the block decompressors), ENDIAN_16 when only the 16-bit swap
// applies, NO_ENDIAN when no swap applies.
#if LOAD_SHADER == 0
#define GUEST_BPB_LOG2 0
#define BLOCKS_LOG2 4
#define HOST_BPB 1
#define NO_ENDIAN 1
#elif LOAD_SHADER == 1 || LOAD_SHADER == 5 || LOAD_SHADER == 6 || LOAD_SHADER == 7 || \
    LOAD_SHADER == 9 || LOAD_SHADER == 18 || LOAD_SHADER == 19
#define GUEST_BPB_LOG2 1
#define BLOCKS_LOG2 4
#define HOST_BPB 2
#define ENDIAN_16 1
#elif LOAD_SHADER == 2 || LOAD_SHADER == 20 || LOAD_SHADER == 21 || LOAD_SHADER == 33 || \
    LOAD_SHADER == 34
#define GUEST_BPB_LOG2 2
#define BLOCKS_LOG2 3
#define HOST_BPB 4
#elif LOAD_SHADER == 11 || LOAD_SHADER == 13 || (LOAD_SHADER >= 14 && LOAD_SHADER <= 17)
#define GUEST_BPB_LOG2 2
#define BLOCKS_LOG2 3
#define HOST_BPB 8
#elif LOAD_SHADER == 3 || LOAD_SHADER == 22 || LOAD_SHADER == 23
#define GUEST_BPB_LOG2 3
#define BLOCKS_LOG2 2
#define HOST_BPB 8
#elif LOAD_SHADER == 4
#define GUEST_BPB_LOG2 4
#define BLOCKS_LOG2 1
#define HOST_BPB 16
#elif LOAD_SHADER == 24
#define GUEST_BPB_LOG2 3
#define BLOCKS_LOG2 2
#define HOST_BPB 4
#define DECOMPRESS 1
#elif LOAD_SHADER == 25 || LOAD_SHADER == 26
#define GUEST_BPB_LOG2 4
#define BLOCKS_LOG2 1
#define HOST_BPB 4
#define DECOMPRESS 1
#elif LOAD_SHADER == 27
#define GUEST_BPB_LOG2 4
#define BLOCKS_LOG2 1
#define HOST_BPB 2
#define DECOMPRESS 1
#elif LOAD_SHADER == 28 || LOAD_SHADER == 31
#define GUEST_BPB_LOG2 3
#define BLOCKS_LOG2 2
#define HOST_BPB 1
#define DECOMPRESS 1
#elif LOAD_SHADER == 30 || LOAD_SHADER == 32
#define GUEST_BPB_LOG2 3
#define BLOCKS_LOG2 2
#define HOST_BPB 2
#define DECOMPRESS 1
#else
#error No module for this load shader
#endif

#if SCALED && defined(DECOMPRESS)
#error Block decompressors have no scaled variant
#endif

#define BLOCKS (1u << BLOCKS_LOG2)
// Guest bytes one invocation reads: 16 or 32.
#define GUEST_BYTES (BLOCKS << GUEST_BPB_LOG2)
#define GUEST_WORDS (GUEST_BYTES / 4u)

// 8-bit blocks are contiguous only 8 at a time in the tiled layout, and
// the scaled layout keeps those runs of 8, so shader 0 reads 8-byte
// vectors.
#if LOAD_SHADER == 0
layout(set = 1, binding = 0, std430) readonly buffer PlTextureLoadSource {
  uvec2 pl_src[];
};
#define UNIT_BYTES_LOG2 3
#else
layout(set = 1, binding = 0, std430) readonly buffer PlTextureLoadSource {
  uvec4 pl_src[];
};
#define UNIT_BYTES_LOG2 4
#endif
#define UNIT_BYTES (1u << UNIT_BYTES_LOG2)
#define UNIT_BLOCKS_LOG2 (UNIT_BYTES_LOG2 - GUEST_BPB_LOG2)

int TiledOffset2D(int x, int y, uint pitch, uint bpb_log2) {
  uint ux = uint(x);
  uint uy = uint(y);
  uint macro_tiles_per_row = (pitch + 31u) >> 5u;
  uint macro_index = macro_tiles_per_row * uint(y >> 5) + uint(x >> 5);
  uint macro = macro_index << (bpb_log2 + 7u);
  uint micro = ((((uy >> 1u) & 7u) << 3u) | (ux & 7u)) << bpb_log2;
  micro = ((micro & ~15u) << 1u) + (micro & 15u) + ((uy & 1u) << 4u);
  uint offset = macro + micro;
  return int(((offset & ~0x1FFu) << 3u) | ((offset & 0x1C0u) << 2u) |
             (((uy >> 4u) & 1u) << 11u) |
             ((((ux >> 3u) + 2u * ((uy >> 3u) & 1u)) & 3u) << 6u) | (offset & 0x3Fu));
}

int TiledOffset3D(int x, int y, int z, uint pitch, uint height, uint bpb_log2) {
  uint ux = uint(x);
  uint uy = uint(y);
  uint uz = uint(z);
  uint macro_tiles_per_row = (pitch + 31u) >> 5u;
  uint macro_tiles_per_column = (height + 31u) >> 5u;
  uint slab = uint(z >> 2);
  uint macro_index =
      (2u * macro_tiles_per_column * slab + (uy >> 4u)) * macro_tiles_per_row + uint(x >> 5);
  uint macro = (macro_index << (bpb_log2 + 6u)) & 0x0FFFFFFFu;
  uint micro = ((((uy >> 1u) & 3u) << 3u) | (ux & 7u)) << bpb_log2;
  uint offset = (macro << 2u) + ((micro & ~15u) << 1u) + (micro & 15u) + ((uy & 1u) << 4u) +
                ((uz & 3u) << (bpb_log2 + 6u));
  uint s = (uy >> 3u) + slab;
  return int(((offset & ~0x1FFu) << 3u) | ((offset & 0x1C0u) << 2u) | ((s & 1u) << 11u) |
             ((((ux >> 3u) + 2u * s) & 3u) << 6u) | (offset & 0x3Fu));
}

uint TiledOffset(uvec3 block) {
  if ((pl.info & 2u) != 0u) {
    return uint(TiledOffset3D(int(block.x), int(block.y), int(block.z), pl.guest_pitch_aligned,
                              pl.guest_z_stride_block_rows_aligned, GUEST_BPB_LOG2));
  }
  return uint(TiledOffset2D(int(block.x), int(block.y), pl.guest_pitch_aligned, GUEST_BPB_LOG2));
}

uint SwapWord(uint w, uint endian) {
#if defined(NO_ENDIAN)
  return w;
#else
  if (endian == 1u) {
    return ((w & 0x00FF00FFu) << 8u) | ((w >> 8u) & 0x00FF00FFu);
  }
#if !defined(ENDIAN_16)
  if (endian == 2u) {
    return (w << 24u) | ((w & 0xFF00u) << 8u) | ((w >> 8u) & 0xFF00u) | (w >> 24u);
  }
  if (endian == 3u) {
    return (w << 16u) | (w >> 16u);
  }
#endif
  return w;
#endif
}

// Byte address of the source unit (8 or 16 bytes) starting at block
// `block` (scaled coordinates for the scaled variants).
uint UnitAddress(uvec3 block) {
#if SCALED
  uint sx = (pl.info >> 4u) & 7u;
  uint sy = (pl.info >> 7u) & 7u;
  uint unit_x = block.x >> UNIT_BLOCKS_LOG2;
  uint rx = unit_x % sx;
  uint ry = block.y % sy;
  uvec3 unscaled = uvec3((unit_x / sx) << UNIT_BLOCKS_LOG2, block.y / sy, block.z);
  // Each 16-byte guest group becomes sx * sy host groups; a run of 8
  // 8-bit blocks keeps its place within them.
  uint offset = TiledOffset(unscaled);
  return pl.guest_offset + (offset & ~15u) * sx * sy + (rx * sy + ry) * 16u + (offset & 15u);
#else
  uint offset;
  if ((pl.info & 1u) != 0u) {
    offset = TiledOffset(block);
  } else {
    offset = (block.z * pl.guest_z_stride_block_rows_aligned + block.y) * pl.guest_pitch_aligned +
             (block.x << GUEST_BPB_LOG2);
  }
  return pl.guest_offset + offset;
#endif
}

uint words[GUEST_WORDS];

void ReadGuest(uvec3 block) {
  uint endian = (pl.info >> 2u) & 3u;
  for (uint unit = 0u; unit < GUEST_BYTES / UNIT_BYTES; ++unit) {
    uint address = UnitAddress(uvec3(block.x + (unit << UNIT_BLOCKS_LOG2), block.yz));
#if LOAD_SHADER == 0
    for (uint half_index = 0u; half_index < UNIT_BYTES / 8u; ++half_index) {
      uvec2 v = pl_src[(address >> 3u) + half_index];
      words[unit * (UNIT_BYTES / 4u) + half_index * 2u] = v.x;
      words[unit * (UNIT_BYTES / 4u) + half_index * 2u + 1u] = v.y;
    }
#else
    uvec4 v = pl_src[address >> 4u];
    for (uint i = 0u; i < 4u; ++i) {
      words[unit * 4u + i] = SwapWord(v[i], endian);
    }
#endif
  }
}

// Host words written by one invocation (non-decompressors).
#define OUT_WORDS ((BLOCKS * HOST_BPB) / 4u)
uint out_words[OUT_WORDS > 0u ? OUT_WORDS : 1u];

uint Repack16(uint t) {
#if LOAD_SHADER == 5
  return (t & 0x83E0u) | ((t & 0x001Fu) << 10u) | ((t & 0x7C00u) >> 10u);
#elif LOAD_SHADER == 6
  return (t & 0x07E0u) | ((t & 0x001Fu) << 11u) | ((t & 0xF800u) >> 11u);
#elif LOAD_SHADER == 7
  return ((t & 0x001Fu) << 11u) | ((t & 0xFFE0u) >> 5u);
#elif LOAD_SHADER == 9
  return ((t & 0x0FFFu) << 4u) | ((t & 0xF000u) >> 12u);
#else
  return t;
#endif
}

uint WidenUnorm(uint c, uint n) {
  return ((c << (16u - n)) | (c >> (2u * n - 16u))) & 0xFFFFu;
}

uint WidenSnorm(uint c, uint n) {
  uint sign_bit = 1u << (n - 1u);
  uint mask = (1u << n) - 1u;
  c &= mask;
  if (c == sign_bit) {
    c = sign_bit + 1u;
  }
  bool negative = (c & sign_bit) != 0u;
  uint m = negative ? ((~c + 1u) & mask) : c;
  uint wide = n == 11u ? ((m << 5u) | (m >> 5u)) : ((m << 6u) | (m >> 3u));
  return (negative ? (0u - wide) : wide) & 0xFFFFu;
}

float UnormToFloat(uint u) { return float(u) / 65535.0; }

float SnormToFloat(uint s) {
  int v = int(s << 16u) >> 16;
  return max(float(v) / 32767.0, -1.0);
}

// d / 0xFFFFFF as (d + d * 2^-24) * 2^-24: the scalings are exact, so the one
// rounded addition leaves a float that roundEven(f * 16777215) turns back into
// d for every code (d * 2^-24 alone lowers odd codes below 2^23 by one).
uint DepthUnorm24(uint w) {
  precise float d = float(w >> 8u);
  precise float sum = d + d * (1.0 / 16777216.0);
  return floatBitsToUint(sum * (1.0 / 16777216.0));
}

uint DepthFloat24(uint w) {
  uint d = w >> 8u;
  if (d == 0u) {
    return 0u;
  }
  uint e = d >> 20u;
  uint m = d & 0xFFFFFu;
  if (e != 0u) {
    return ((e + 112u) << 23u) | (m << 3u);
  }
  uint b = uint(findMSB(m));
  return ((b + 93u) << 23u) | (((m << (20u - b)) & 0xFFFFFu) << 3u);
}

void Convert() {
#if LOAD_SHADER <= 4
  for (uint i = 0u; i < GUEST_WORDS; ++i) {
    out_words[i] = words[i];
  }
#elif LOAD_SHADER == 5 || LOAD_SHADER == 6 || LOAD_SHADER == 7 || LOAD_SHADER == 9
  for (uint i = 0u; i < GUEST_WORDS; ++i) {
    out_words[i] = Repack16(words[i] & 0xFFFFu) | (Repack16(words[i] >> 16u) << 16u);
  }
#elif LOAD_SHADER == 11 || LOAD_SHADER == 13
  for (uint i = 0u; i < GUEST_WORDS; ++i) {
    uint w = words[i];
    uint b0 = w & 0xFFu, b1 = (w >> 8u) & 0xFFu, b2 = (w >> 16u) & 0xFFu, b3 = w >> 24u;
#if LOAD_SHADER == 11
    out_words[2u * i] = b3 | (b0 << 8u) | (b1 << 16u) | (b1 << 24u);
    out_words[2u * i + 1u] = b3 | (b2 << 8u) | (b1 << 16u) | (b1 << 24u);
#else
    out_words[2u * i] = b2 | (b1 << 8u) | (b0 << 16u) | (b0 << 24u);
    out_words[2u * i + 1u] = b2 | (b3 << 8u) | (b0 << 16u) | (b0 << 24u);
#endif
  }
#elif LOAD_SHADER >= 14 && LOAD_SHADER <= 17
  for (uint i = 0u; i < GUEST_WORDS; ++i) {
    uint w = words[i];
#if LOAD_SHADER <= 15
    uint r = w & 0x3FFu, g = (w >> 10u) & 0x7FFu, b = w >> 21u;
    uvec3 n = uvec3(10u, 11u, 11u);
#else
    uint r = w & 0x7FFu, g = (w >> 11u) & 0x7FFu, b = w >> 22u;
    uvec3 n = uvec3(11u, 11u, 10u);
#endif
#if LOAD_SHADER == 14 || LOAD_SHADER == 16
    out_words[2u * i] = WidenUnorm(r, n.x) | (WidenUnorm(g, n.y) << 16u);
    out_words[2u * i + 1u] = WidenUnorm(b, n.z) | (0xFFFFu << 16u);
#else
    out_words[2u * i] = WidenSnorm(r, n.x) | (WidenSnorm(g, n.y) << 16u);
    out_words[2u * i + 1u] = WidenSnorm(b, n.z) | (0x7FFFu << 16u);
#endif
  }
#elif LOAD_SHADER == 18 || LOAD_SHADER == 20 || LOAD_SHADER == 22
  for (uint i = 0u; i < GUEST_WORDS; ++i) {
    out_words[i] = packHalf2x16(vec2(UnormToFloat(words[i] & 0xFFFFu),
                                     UnormToFloat(words[i] >> 16u)));
  }
#elif LOAD_SHADER == 19 || LOAD_SHADER == 21 || LOAD_SHADER == 23
  for (uint i = 0u; i < GUEST_WORDS; ++i) {
    out_words[i] = packHalf2x16(vec2(SnormToFloat(words[i] & 0xFFFFu),
                                     SnormToFloat(words[i] >> 16u)));
  }
#elif LOAD_SHADER == 33
  for (uint i = 0u; i < GUEST_WORDS; ++i) {
    out_words[i] = DepthUnorm24(words[i]);
  }
#elif LOAD_SHADER == 34
  for (uint i = 0u; i < GUEST_WORDS; ++i) {
    out_words[i] = DepthFloat24(words[i]);
  }
#endif
}

#if defined(DECOMPRESS)
uvec3 Expand565(uint c) {
  uint r = (c >> 11u) & 31u, g = (c >> 5u) & 63u, b = c & 31u;
  return uvec3((r << 3u) | (r >> 2u), (g << 2u) | (g >> 4u), (b << 3u) | (b >> 2u));
}

// RGBA of texel i of a color block.
uvec4 ColorTexel(uint w0, uint w1, uint i, bool allow_three_color) {
  uint c0 = w0 & 0xFFFFu, c1 = w0 >> 16u;
  uvec3 e0 = Expand565(c0), e1 = Expand565(c1);
  uint index = (w1 >> (2u * i)) & 3u;
  if (index == 0u) return uvec4(e0, 255u);
  if (index == 1u) return uvec4(e1, 255u);
  if (!allow_three_color || c0 > c1) {
    return index == 2u ? uvec4((2u * e0 + e1) / 3u, 255u) : uvec4((e0 + 2u * e1) / 3u, 255u);
  }
  return index == 2u ? uvec4((e0 + e1) / 2u, 255u) : uvec4(0u);
}

uint ExplicitAlpha4(uint w0, uint w1, uint i) {
  return ((i < 8u ? (w0 >> (4u * i)) : (w1 >> (4u * (i - 8u)))) & 15u);
}

uint InterpolatedAlpha(uint w0, uint w1, uint i) {
  uint a0 = w0 & 0xFFu, a1 = (w0 >> 8u) & 0xFFu;
  uint bit = 16u + 3u * i;
  uint index;
  if (bit >= 32u) {
    index = (w1 >> (bit - 32u)) & 7u;
  } else if (bit + 3u > 32u) {
    index = ((w0 >> bit) | (w1 << (32u - bit))) & 7u;
  } else {
    index = (w0 >> bit) & 7u;
  }
  if (index == 0u) return a0;
  if (index == 1u) return a1;
  if (a0 > a1) {
    return ((8u - index) * a0 + (index - 1u) * a1) / 7u;
  }
  if (index == 6u) return 0u;
  if (index == 7u) return 255u;
  return ((6u - index) * a0 + (index - 1u) * a1) / 5u;
}

uvec2 Ctx1Texel(uint w0, uint w1, uint row, uint column) {
  uvec2 e0 = uvec2((w0 >> 8u) & 0xFFu, w0 & 0xFFu);
  uvec2 e1 = uvec2(w0 >> 24u, (w0 >> 16u) & 0xFFu);
  uint index = (w1 >> (8u * row + 2u * column)) & 3u;
  if (index == 0u) return e0;
  if (index == 1u) return e1;
  return index == 2u ? (2u * e0 + e1) / 3u : (e0 + 2u * e1) / 3u;
}

// Host bytes of one texel of block `block_index` of the invocation at
// texel i, packed in the low bits.
uint DecodeTexel(uint block_index, uint i) {
#if GUEST_BPB_LOG2 == 3
  uint w0 = words[block_index * 2u], w1 = words[block_index * 2u + 1u];
#else
  uint w0 = words[block_index * 4u], w1 = words[block_index * 4u + 1u];
  uint w2 = words[block_index * 4u + 2u], w3 = words[block_index * 4u + 3u];
#endif
#if LOAD_SHADER == 24
  uvec4 c = ColorTexel(w0, w1, i, true);
  return c.r | (c.g << 8u) | (c.b << 16u) | (c.a << 24u);
#elif LOAD_SHADER == 25
  uvec4 c = ColorTexel(w2, w3, i, false);
  c.a = ExplicitAlpha4(w0, w1, i) * 17u;
  return c.r | (c.g << 8u) | (c.b << 16u) | (c.a << 24u);
#elif LOAD_SHADER == 26
  uvec4 c = ColorTexel(w2, w3, i, false);
  c.a = InterpolatedAlpha(w0, w1, i);
  return c.r | (c.g << 8u) | (c.b << 16u) | (c.a << 24u);
#elif LOAD_SHADER == 27
  return InterpolatedAlpha(w0, w1, i) | (InterpolatedAlpha(w2, w3, i) << 8u);
#elif LOAD_SHADER == 28
  return ExplicitAlpha4(w0, w1, i) * 17u;
#elif LOAD_SHADER == 30
  uint a = ExplicitAlpha4(w0, w1, i);
  // B4G4R4A4: blue in bits 12-15, green 8-11, red 4-7, alpha 0-3.
  return (((a >> 3u) & 1u) * 0x00F0u) | (((a >> 2u) & 1u) * 0x0F00u) |
         (((a >> 1u) & 1u) * 0xF000u) | ((a & 1u) * 0x000Fu);
#elif LOAD_SHADER == 31
  return InterpolatedAlpha(w0, w1, i);
#elif LOAD_SHADER == 32
  uvec2 t = Ctx1Texel(w0, w1, i >> 2u, i & 3u);
  return t.x | (t.y << 8u);
#endif
}

#define ROW_WORDS ((BLOCKS * 4u * HOST_BPB) / 4u)
#endif

void main() {
  uvec3 block = gl_GlobalInvocationID;
  block.x <<= BLOCKS_LOG2;
  if (any(greaterThanEqual(block.xy, pl.size_blocks.xy))) {
    return;
  }
  ReadGuest(block);
#if defined(DECOMPRESS)
  for (uint row = 0u; row < 4u; ++row) {
    uint texel_y = block.y * 4u + row;
    if (row != 0u && texel_y >= pl.height_texels) {
      break;
    }
    uint row_words[ROW_WORDS];
    for (uint w = 0u; w < ROW_WORDS; ++w) {
      row_words[w] = 0u;
    }
    for (uint column = 0u; column < BLOCKS * 4u; ++column) {
      uint value = DecodeTexel(column >> 2u, row * 4u + (column & 3u));
      uint bit = column * HOST_BPB * 8u;
      row_words[bit >> 5u] |= value << (bit & 31u);
    }
    uint address = pl.host_offset + (block.z * pl.height_texels + texel_y) * pl.host_pitch +
                   block.x * 4u * HOST_BPB;
    for (uint v = 0u; v < ROW_WORDS / 4u; ++v) {
      pl_dest[(address >> 4u) + v] =
          uvec4(row_words[4u * v], row_words[4u * v + 1u], row_words[4u * v + 2u],
                row_words[4u * v + 3u]);
    }
  }
#else
  Convert();
  uint address = pl.host_offset + (block.z * pl.size_blocks.y + block.y) * pl.host_pitch +
                 block.x * HOST_BPB;
  for (uint v = 0u; v < OUT_WORDS / 4u; ++v) {
    pl_dest[(address >> 4u) + v] = uvec4(out_words[4u * v], out_words[4u * v + 1u],
                                         out_words[4u * v + 2u], out_words[4u * v + 3u]);
  }
#endif
}
