/*
 * Computes where guest textures keep their data: tiled block offsets, upper bounds of tiled
 * ranges, places inside the packed mip tile and the full layout of all levels.
 * GetGuestTextureLayout ties these together, sizing each stored level, asking GetPackedMipOffset
 * for the levels that share a tile and the 64-bit bounds for tiled data. The remaining functions
 * reduce a fetch constant to level ranges, component signs and clamp modes. Nothing here keeps
 * state, and sizes are widened to 64 bits wherever a guest value could overflow them.
 */
#include "qel/graphics/texture_util.h"

#include <algorithm>

#include "graphics/texture_math.h"
#include "qel/core/bit_math.h"

namespace qel::graphics {

namespace internal {

// Gives the end of the last 32 x 32-block macro tile touched, not of the last block, because
// tiling scatters even a small rectangle over the whole macro tile. With 4-byte blocks, 32x32
// blocks at pitch 32 give 4096, and 64x32 at pitch 64 give 4096 + 4096 = 8192.
std::uint64_t TiledAddressUpperBound2D64(std::uint32_t right, std::uint32_t bottom,
                                         std::uint32_t pitch, std::uint32_t bpb_log2) {
  if (!right || !bottom) {
    return 0;
  }
  // Block sizes are at most 16 bytes; a larger value only keeps the shifts
  // defined.
  bpb_log2 = std::min(bpb_log2, 16u);
  const std::uint64_t macro_tiles_per_row = (std::uint64_t(pitch) + 31) >> 5;
  // Index of the macro tile holding the last block, scaled by its size. Subtracting 1 first keeps
  // an edge at exactly 32 in tile 0; the zero test above prevents a wrap.
  const std::uint64_t m = (macro_tiles_per_row * ((bottom - 1) >> 5) + ((right - 1) >> 5))
                          << (bpb_log2 + 7);
  std::uint64_t result = ((m & ~std::uint64_t(0x1FF)) << 3) + ((m & 0x1C0) << 2) + (m & 0x3F);
  // Small blocks leave gaps in a macro tile, so its end lies beyond 32 x 32 times the block size.
  // For 1-byte blocks the highest offset is 2559, hence 0xA00; for 2-byte blocks the last one
  // starts at 3070, hence 0xC00.
  if (bpb_log2 == 0) {
    result += 0xA00;
  } else if (bpb_log2 == 1) {
    result += 0xC00;
  } else {
    result += std::uint64_t(0x400) << bpb_log2;
  }
  return result;
}

// Slices are stored in groups of four, so the bound covers whole groups. With 4-byte blocks and
// 32x32x4 blocks at pitch and height 32 it is 16384; a fifth slice opens the next group and raises
// it to 34944.
std::uint64_t TiledAddressUpperBound3D64(std::uint32_t right, std::uint32_t bottom,
                                         std::uint32_t back, std::uint32_t pitch,
                                         std::uint32_t height, std::uint32_t bpb_log2) {
  if (!right || !bottom || !back) {
    return 0;
  }
  bpb_log2 = std::min(bpb_log2, 16u);
  const std::uint64_t z = (back - 1) >> 2;
  const std::uint64_t macro_tiles_per_row = (std::uint64_t(pitch) + 31) >> 5;
  const std::uint64_t macro_tiles_per_column = (std::uint64_t(height) + 31) >> 5;
  const std::uint64_t m =
      (macro_tiles_per_row * (2 * macro_tiles_per_column * z + 2 * ((bottom - 1) >> 5)) +
       ((right - 1) >> 5))
      << (bpb_log2 + 6);
  // The 0x880 is what an odd group adds in GetTiledOffset3D, where the group number feeds bits 11
  // and 7. Block (0, 0, 4) of the example above thus starts at 16384 + 0x880 = 18560.
  const std::uint64_t a = ((m & ~std::uint64_t(0x7F)) << 5) | ((m & 0x70) << 4) |
                          ((m << 2) & 0x3C) | ((z & 1) ? 0x880 : 0);
  const std::uint64_t q = std::uint64_t(pitch) + 31;
  std::uint64_t e;
  if (bpb_log2 != 0) {
    e = ((q >> 5) + 1) << (11 + bpb_log2);
  } else {
    e = ((q >> 6) << 12) + (((q >> 5) & 1) << 10) + 0xC00;
  }
  return a + e;
}

}  // namespace internal

namespace texture_util {

using internal::CeilLog2;
using internal::DivRoundUp;
using internal::FloorLog2;
using internal::NextPow2;
using internal::ShiftLeft;
using internal::ShiftRight;

// Takes x, y and pitch in blocks and returns bytes. With 4-byte blocks and a pitch of 64, block
// (1, 0) is at 4, (0, 1) at 16, and (32, 0), the start of the next macro tile, at 4096.
std::int32_t GetTiledOffset2D(std::int32_t x, std::int32_t y, std::uint32_t pitch,
                              std::uint32_t bpb_log2) {
  return internal::TiledOffset2DWithMacroTilesPerRow(x, y, DivRoundUp(pitch, 32), bpb_log2);
}

// Works in blocks, with z in slices. With 4-byte blocks, slices 1, 2 and 3 at x = y = 0 start at
// 1024, 4096 and 5120, so the four slices of a group are interleaved instead of following one
// another.
std::int32_t GetTiledOffset3D(std::int32_t x, std::int32_t y, std::int32_t z,
                              std::uint32_t pitch, std::uint32_t height, std::uint32_t bpb_log2) {
  // x >> 5 and z >> 2 are arithmetic, y >> 4 and y >> 3 logical; the rest
  // wraps in 32 bits.
  const std::uint32_t ux = std::uint32_t(x);
  const std::uint32_t uy = std::uint32_t(y);
  const std::uint32_t uz = std::uint32_t(z);
  const std::uint32_t macro_tiles_per_row = DivRoundUp(pitch, 32);
  const std::uint32_t macro_tiles_per_column = DivRoundUp(height, 32);
  const std::uint32_t slab = std::uint32_t(z >> 2);
  const std::uint32_t macro_index =
      (2 * macro_tiles_per_column * slab + (uy >> 4)) * macro_tiles_per_row + std::uint32_t(x >> 5);
  const std::uint32_t macro = ShiftLeft(macro_index, bpb_log2 + 6) & 0x0FFFFFFF;
  const std::uint32_t micro = ShiftLeft((((uy >> 1) & 3) << 3) | (ux & 7), bpb_log2);
  const std::uint32_t offset = (macro << 2) + ((micro & ~15u) << 1) + (micro & 15) +
                               ((uy & 1) << 4) + ShiftLeft(uz & 3, bpb_log2 + 6);
  // Adding the group number changes bits 7 and 11 from one group to the next;
  // TiledAddressUpperBound3D64 has to follow this rule.
  const std::uint32_t s = (uy >> 3) + slab;
  return std::int32_t(((offset & ~0x1FFu) << 3) | ((offset & 0x1C0) << 2) | ((s & 1) << 11) |
                      ((((ux >> 3) + 2 * s) & 3) << 6) | (offset & 0x3F));
}

// Keeps the low 32 bits only, so a larger bound wraps. The layout code calls the 64-bit form to
// notice that case.
std::uint32_t GetTiledAddressUpperBound2D(std::uint32_t right, std::uint32_t bottom,
                                          std::uint32_t pitch, std::uint32_t bpb_log2) {
  return std::uint32_t(internal::TiledAddressUpperBound2D64(right, bottom, pitch, bpb_log2));
}

std::uint32_t GetTiledAddressUpperBound3D(std::uint32_t right, std::uint32_t bottom,
                                          std::uint32_t back, std::uint32_t pitch,
                                          std::uint32_t height, std::uint32_t bpb_log2) {
  return std::uint32_t(
      internal::TiledAddressUpperBound3D64(right, bottom, back, pitch, height, bpb_log2));
}

// Returns false with zero offsets for a level that has storage of its own. Packing starts where
// the shorter side reaches 16: for 256x64 that is level 2, placed at (0, 16) texels, while level 1
// is refused.
bool GetPackedMipOffset(std::uint32_t width, std::uint32_t height, std::uint32_t depth,
                        xenos::TextureFormat format, std::uint32_t level,
                        std::uint32_t* x_blocks, std::uint32_t* y_blocks, std::uint32_t* z) {
  const std::uint32_t width_log2 = CeilLog2(width);
  const std::uint32_t height_log2 = CeilLog2(height);
  const std::uint32_t min_log2 = std::min(width_log2, height_log2);
  // Widened so that a huge level number cannot wrap when 4 is added.
  if (std::uint64_t(min_log2) > std::uint64_t(level) + 4) {
    *x_blocks = 0;
    *y_blocks = 0;
    *z = 0;
    return false;
  }
  const std::uint32_t first_packed_level = min_log2 < 4 ? 0 : min_log2 - 4;
  const std::uint32_t d = level - first_packed_level;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t z_offset = 0;
  if (d <= 2) {
    const std::uint32_t t = ShiftRight(16, d);
    if (height_log2 < width_log2) {
      y = t;
    } else {
      x = t;
    }
  } else {
    // Along the long axis the offset grows with the aspect ratio.
    std::uint32_t t;
    // For 256x64, level 5 has distance 3 and x = (1 << 6) >> 1 = 32. For a square texture the same
    // formula starts from 16 and gives 8.
    if (height_log2 < width_log2) {
      x = ShiftRight(ShiftLeft(1, width_log2 - first_packed_level), d - 2);
      t = x;
    } else {
      y = ShiftRight(ShiftLeft(1, height_log2 - first_packed_level), d - 2);
      t = y;
    }
    // Once the offset along the long axis falls to 3 texels or less, the level is also moved in
    // depth. At distance 5 a depth of 256 gives (8 - 5) * 4 = 12 slices, and a depth of 16 gives
    // 4.
    if (t <= 3) {
      const std::uint32_t depth_log2 = CeilLog2(depth);
      z_offset = std::uint64_t(depth_log2) > std::uint64_t(d) + 1 ? (depth_log2 - d) * 4 : 4;
    }
  }
  // The offsets were computed in texels and become blocks here; z stays in slices.
  const FormatInfo* format_info = FormatInfo::Get(format);
  *x_blocks = x / format_info->block_width;
  *y_blocks = y / format_info->block_height;
  *z = z_offset;
  return true;
}

namespace {

// Byte counts of one level computed in 64 bits; a layout with any count
// beyond 32 bits is reported as invalid.
constexpr std::uint64_t kMaxLayoutBytes = 0xFFFFFFFF;

}  // namespace

// Builds one record for the base and one for each stored mip level, where a packed tile counts as
// a single level. Each failure returns the zeroed layout instead of the partly filled result, so a
// caller never receives some valid levels next to missing ones.
TextureGuestLayout GetGuestTextureLayout(xenos::DataDimension dimension, std::uint32_t base_pitch,
                                         std::uint32_t width, std::uint32_t height,
                                         std::uint32_t depth_or_array_size, bool is_tiled,
                                         xenos::TextureFormat format, bool has_packed_levels,
                                         bool has_base, std::uint32_t max_level) {
  TextureGuestLayout layout = {};
  std::uint32_t depth;
  std::uint32_t array_size;
  switch (dimension) {
    case xenos::DataDimension::k1D:
      height = 1;
      depth = 1;
      array_size = 1;
      break;
    case xenos::DataDimension::k2D:
      depth = 1;
      array_size = depth_or_array_size;
      break;
    case xenos::DataDimension::k3D:
      depth = depth_or_array_size;
      array_size = 1;
      break;
    case xenos::DataDimension::kCube:
      depth = 1;
      // A cube has six faces whatever count was passed in.
      array_size = 6;
      break;
    default:
      return layout;
  }
  // Zero sizes have to stop here, because the log2 helpers give 32 or 0 for them and the extents
  // subtract 1.
  if (!width || !height || !depth || !array_size) {
    return layout;
  }
  const std::uint32_t size_log2 = FloorLog2(std::max({width, height, depth}));
  if (size_log2 >= kMaxMipLevelCount) {
    // Larger than any guest texture: the level records have no room for it.
    return layout;
  }
  const bool is_3d = dimension == xenos::DataDimension::k3D;
  const bool is_1d = dimension == xenos::DataDimension::k1D;
  const FormatInfo* format_info = FormatInfo::Get(format);
  const std::uint32_t block_width = format_info->block_width;
  const std::uint32_t block_height = format_info->block_height;
  const std::uint64_t bytes_per_block = format_info->bytes_per_block();
  const std::uint32_t bpb_log2 = FloorLog2(std::uint32_t(bytes_per_block));

  TextureGuestLayout result = {};
  result.array_size = array_size;
  // Levels past the one where the largest side reaches 1 do not exist, so a larger request is cut:
  // 256x256 ends at level 8.
  result.max_level = std::min(size_log2, max_level);
  if (has_packed_levels) {
    // Must agree with the first packed level in GetPackedMipOffset, which places the levels found
    // here.
    const std::uint32_t min_log2 = CeilLog2(std::min(width, height));
    result.packed_level = min_log2 < 4 ? 0 : min_log2 - 4;
  } else {
    result.packed_level = kNoPackedLevel;
  }
  const std::uint32_t packed_level = result.packed_level;
  const std::uint32_t last_level = std::min(packed_level, result.max_level);
  const std::uint32_t first_record = has_base ? 0 : 1;
  // The end is inclusive. A packed 256x256 texture uses records 0 to 4, and record 4 stands for
  // levels 4 to 8. If even level 0 is packed, as for 16x16, record 1 holds all mips and is stored
  // in mips[0].
  const std::uint32_t end_record =
      packed_level == 0 ? (result.max_level != 0 ? 1 : 0) : last_level;
  // Tiled 3D data is addressed in groups of four slices, so a started group takes its full space.
  const std::uint32_t depth_aligned = is_3d ? std::uint32_t(RoundUp<std::uint64_t>(depth, 4)) : 1;

  std::uint64_t mip_offset = 0;
  std::uint64_t mips_total_bytes = 0;
  for (std::uint32_t record = first_record; record <= end_record; ++record) {
    const std::uint32_t level = (record == 0 || packed_level == 0) ? 0 : record;
    TextureGuestLayout::Level& out = record == 0 ? result.base : result.mips[level];

    std::uint64_t row_width;
    std::uint32_t row_height;
    // The base row follows the pitch of the fetch constant, in units of 32 texels, while mip rows
    // come from the size rounded up to a power of two.
    if (record == 0) {
      row_width = std::uint64_t(base_pitch) * 32;
      row_height = height;
    } else {
      row_width = std::max(1u, ShiftRight(NextPow2(width), level));
      row_height = std::max(1u, ShiftRight(NextPow2(height), level));
    }
    const std::uint64_t row_width_blocks = (row_width + block_width - 1) / block_width;
    std::uint64_t row_pitch_bytes = RoundUp<std::uint64_t>(row_width_blocks, 32) * bytes_per_block;
    if (record != 0 && !is_tiled) {
      row_pitch_bytes = RoundUp<std::uint64_t>(row_pitch_bytes, 256);
    }
    const std::uint64_t slice_stride_rows =
        is_1d ? 1 : RoundUp<std::uint64_t>(DivRoundUp(row_height, block_height), 32);
    // Each array layer starts on a 4096-byte boundary, so a 16x16 k_8 level of 32 x 32 = 1024
    // bytes still takes 4096.
    const std::uint64_t array_stride_bytes =
        RoundUp<std::uint64_t>(row_pitch_bytes * slice_stride_rows * depth_aligned, 4096);

    std::uint32_t extent_x = 0;
    std::uint32_t extent_y = 0;
    std::uint32_t extent_z = 0;
    // The extent of a packed record has to enclose each level in the tile at its offset. For
    // 256x256 k_8, level 4 spans x from 16 to 32 and level 7 reaches y = 8 + 2, giving 32 x 16
    // blocks in total.
    if (level == packed_level) {
      // The base record holds only level 0; the other levels of a packed tile are stored with the
      // mips.
      const std::uint32_t last_packed = record == 0 ? 0 : result.max_level;
      for (std::uint32_t m = packed_level; m <= last_packed; ++m) {
        std::uint32_t x, y, z;
        GetPackedMipOffset(width, height, depth, format, m, &x, &y, &z);
        extent_x = std::max(extent_x,
                            DivRoundUp(std::max(1u, ShiftRight(width, m)), block_width) + x);
        extent_y = std::max(extent_y,
                            DivRoundUp(std::max(1u, ShiftRight(height, m)), block_height) + y);
        extent_z = std::max(extent_z, std::max(1u, ShiftRight(depth, m)) + z);
      }
    } else {
      // Data extents use the real size and not the rounded one: level 1 of a width of 100 holds 50
      // texels in a row laid out for 64.
      extent_x = DivRoundUp(std::max(1u, ShiftRight(width, level)), block_width);
      extent_y = DivRoundUp(std::max(1u, ShiftRight(height, level)), block_height);
      extent_z = std::max(1u, ShiftRight(depth, level));
    }

    std::uint64_t slice_data_bytes;
    if (!is_tiled) {
      // The last row counts only its own data, not its padding. Level 1 of a linear 100x60
      // k_8_8_8_8 texture has 256-byte rows and takes 29 * 256 + 50 * 4 = 7624 bytes.
      slice_data_bytes = extent_x * bytes_per_block +
                         (extent_z - 1) * row_pitch_bytes * slice_stride_rows +
                         (extent_y - 1) * row_pitch_bytes;
    } else if (row_width_blocks > kMaxLayoutBytes) {
      // The tiled bounds take a 32-bit pitch, so a wider row has to be refused before it is
      // narrowed.
      return layout;
    } else if (is_3d) {
      // The distance between groups of four depth slices follows the rows
      // of the whole slice (as the loaders address it), not only the rows
      // that hold data.
      slice_data_bytes = internal::TiledAddressUpperBound3D64(
          extent_x, extent_y, extent_z, std::uint32_t(row_width_blocks),
          std::uint32_t(slice_stride_rows), bpb_log2);
    } else {
      slice_data_bytes = internal::TiledAddressUpperBound2D64(
          extent_x, extent_y, std::uint32_t(row_width_blocks), bpb_log2);
    }
    // All layers but the last count with their full stride, the last only with its data.
    const std::uint64_t level_data_bytes =
        std::uint64_t(array_size - 1) * array_stride_bytes + slice_data_bytes;
    // Must come before the narrowing below, which would otherwise store wrapped numbers.
    if (row_pitch_bytes > kMaxLayoutBytes || array_stride_bytes > kMaxLayoutBytes ||
        level_data_bytes > kMaxLayoutBytes) {
      return layout;
    }

    out.row_pitch_bytes = std::uint32_t(row_pitch_bytes);
    out.slice_stride_rows = std::uint32_t(slice_stride_rows);
    out.array_stride_bytes = std::uint32_t(array_stride_bytes);
    out.extent_x_blocks = extent_x;
    out.extent_y_blocks = extent_y;
    out.extent_z = extent_z;
    out.slice_data_bytes = std::uint32_t(slice_data_bytes);
    out.level_data_bytes = std::uint32_t(level_data_bytes);

    // Mip offsets count from the mip address, so the base, with an address of its own, does not
    // take part. For a tiled, packed 256x256 k_8_8_8_8 texture, levels 1 to 4 start at 0, 65536,
    // 81920 and 86016.
    if (record != 0) {
      result.mip_offsets[level] = std::uint32_t(mip_offset);
      mips_total_bytes = std::max(mips_total_bytes, mip_offset + level_data_bytes);
      mip_offset += std::uint64_t(array_size) * array_stride_bytes;
      // mip_offset is checked as well because the next round narrows it to 32 bits.
      if (mips_total_bytes > kMaxLayoutBytes || mip_offset > kMaxLayoutBytes) {
        return layout;
      }
    }
  }
  result.mips_total_bytes = std::uint32_t(mips_total_bytes);
  return result;
}

// Reduces a fetch constant to sizes minus 1, base and mip pages and a consistent level range. A
// page of 0 in the output means that this part of the texture is not used.
void GetSubresourcesFromFetchConstant(const xenos::pl_gpu_texture_fetch_t& fetch,
                                      std::uint32_t* width_minus_1, std::uint32_t* height_minus_1,
                                      std::uint32_t* depth_or_array_size_minus_1,
                                      std::uint32_t* base_page, std::uint32_t* mip_page,
                                      std::uint32_t* mip_min_level, std::uint32_t* mip_max_level) {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t depth_or_array_size = 0;
  std::uint32_t size_max;
  switch (fetch.dimension()) {
    case xenos::DataDimension::k1D:
      width = fetch.size_1d_width();
      size_max = width;
      break;
    case xenos::DataDimension::k2D:
      width = fetch.size_2d_width();
      height = fetch.size_2d_height();
      depth_or_array_size = fetch.stacked() ? fetch.size_2d_stack_depth() : 0;
      size_max = std::max(width, height);
      break;
    case xenos::DataDimension::k3D:
      width = fetch.size_3d_width();
      height = fetch.size_3d_height();
      depth_or_array_size = fetch.size_3d_depth();
      size_max = std::max({width, height, depth_or_array_size});
      break;
    case xenos::DataDimension::kCube:
    default:
      width = fetch.size_2d_width();
      height = fetch.size_2d_height();
      // Stored minus 1 like the other sizes, so 5 stands for the six faces.
      depth_or_array_size = 5;
      size_max = std::max(width, height);
      break;
  }
  // The sizes are stored minus 1, so 255 becomes 256 and gives a last level of 8. Layers of a
  // stack are left out of size_max, since they do not shrink from level to level.
  const std::uint32_t size_levels = FloorLog2(size_max + 1);

  std::uint32_t base = fetch.base_address();
  std::uint32_t mips = fetch.mip_address();
  std::uint32_t min_level = 0;
  std::uint32_t max_level = 0;
  if (mips != 0) {
    // Both ends are limited to the existing levels, and the last is then raised to the first, so
    // the range is never reversed.
    min_level = std::min(size_levels, fetch.mip_min_level());
    max_level = std::max(std::min(size_levels, fetch.mip_max_level()), min_level);
    // Only level 0 is in use, so the mip page is dropped.
    if (max_level == 0) {
      mips = 0;
      min_level = 0;
    } else {
      // Without a base page sampling can start at level 1 at the earliest; max_level is at least 1
      // here, so the range stays valid.
      if (base == 0) {
        min_level = std::max(min_level, 1u);
      }
      if (min_level != 0) {
        // The base level is not sampled.
        base = 0;
      }
    }
  }

  if (width_minus_1) *width_minus_1 = width;
  if (height_minus_1) *height_minus_1 = height;
  if (depth_or_array_size_minus_1) *depth_or_array_size_minus_1 = depth_or_array_size;
  if (base_page) *base_page = base;
  if (mip_page) *mip_page = mips;
  if (mip_min_level) *mip_min_level = min_level;
  if (mip_max_level) *mip_max_level = max_level;
}

// Packs one 2-bit sign per component in the order after the swizzle, with component i at bits 2i
// and 2i + 1. Selectors 0, 0, 0 and 5 with sign 1 on stored component 0 give 0x15, and the
// constant in the last place adds 0x40 for a result of 0x55.
std::uint8_t SwizzleSigns(const xenos::pl_gpu_texture_fetch_t& fetch) {
  const std::uint32_t swizzle = fetch.swizzle();
  std::uint32_t signs = 0;
  std::uint32_t constant_mask = 0;
  bool any_stored = false;
  bool all_stored_signed = true;
  for (std::uint32_t i = 0; i < 4; ++i) {
    const std::uint32_t selector = (swizzle >> (3 * i)) & 7;
    // Selectors of 4 and above name no stored component and have no sign field, so their sign is
    // settled after the loop.
    if (selector >= 4) {
      constant_mask |= 1u << i;
      continue;
    }
    const std::uint32_t sign = fetch.sign(selector);
    signs |= sign << (2 * i);
    any_stored = true;
    if (sign != 1) {
      all_stored_signed = false;
    }
  }
  // Constants follow the stored components, so that a fully signed texture
  // reads its constant 0 and 1 through the signed path too.
  std::uint32_t constant_sign;
  if (any_stored) {
    constant_sign = all_stored_signed ? 1 : 0;
  } else {
    // With no stored component to follow, the four sign fields at bits 2 to 9 decide: 0x55 is
    // binary 01010101, a sign of 1 in each.
    constant_sign = ((fetch.dword_0 >> 2) & 0xFF) == 0x55 ? 1 : 0;
  }
  for (std::uint32_t i = 0; i < 4; ++i) {
    if (constant_mask & (1u << i)) {
      signs |= constant_sign << (2 * i);
    }
  }
  return std::uint8_t(signs);
}

// An axis the dimension does not have keeps clamp to edge whatever its field contains, so leftover
// bits in the constant cannot change the result.
void GetClampModesForDimension(const xenos::pl_gpu_texture_fetch_t& fetch,
                               xenos::ClampMode* clamp_x, xenos::ClampMode* clamp_y,
                               xenos::ClampMode* clamp_z) {
  *clamp_x = xenos::ClampMode::kClampToEdge;
  *clamp_y = xenos::ClampMode::kClampToEdge;
  *clamp_z = xenos::ClampMode::kClampToEdge;
  switch (fetch.dimension()) {
    case xenos::DataDimension::k1D:
      *clamp_x = fetch.clamp_x();
      break;
    case xenos::DataDimension::k2D:
      *clamp_x = fetch.clamp_x();
      *clamp_y = fetch.clamp_y();
      break;
    case xenos::DataDimension::k3D:
      *clamp_x = fetch.clamp_x();
      *clamp_y = fetch.clamp_y();
      *clamp_z = fetch.clamp_z();
      break;
    // The clamp fields are ignored for cubes, and all three axes stay at the edge mode set above.
    case xenos::DataDimension::kCube:
      break;
  }
}

}  // namespace texture_util

}  // namespace qel::graphics
