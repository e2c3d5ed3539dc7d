/*
 * Turns a texture fetch constant or a resolve destination into a TextureInfo: size, level 0 extent
 * and the guest memory ranges of the base and mip levels. Both Prepare methods zero the object,
 * fill the fields, compute the extent, then derive the ranges and check the values; a failure
 * clears the ranges, logs the reason and returns false. The mip queries work on the filled object
 * and repeat the level arithmetic used for the ranges, so the stop conditions for packed levels in
 * SetupMemoryInfo and GetMipLocation have to stay the same.
 */
#include "qel/graphics/texture_info.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <xxhash.h>

#include "graphics/texture_math.h"
#include "qel/core/bit_math.h"
#include "qel/core/logging.h"

namespace qel::graphics {

using internal::CeilLog2;
using internal::DivRoundUp;
using internal::NextPow2;
using internal::ShiftRight;

namespace {

// The largest width or height the texture units address; the 2D, 3D and cube
// size fields cannot exceed it, only the 24-bit width of a 1D constant can.
constexpr std::uint32_t kMaxTextureSize = 8192;
// The 10-bit depth of a 3D constant.
constexpr std::uint32_t kMaxTextureDepth = 1024;

// Whole storage of a level, including the rows that pad its height to 32 blocks. The first factor
// is widened so that the entire product is computed in 64 bits; with 32-bit factors an absurd
// guest size could wrap to a small number and pass the range check.
std::uint64_t LevelBytesAligned(const FormatInfo* format_info, const TextureExtent& extent) {
  return std::uint64_t(format_info->bytes_per_block()) * extent.pitch_blocks *
         extent.height_blocks_aligned * extent.depth;
}

// Leaves out the padding rows below the data, so that a texture at the very end of guest memory is
// not rejected for rows that hold nothing.
std::uint64_t LevelBytesUnaligned(const FormatInfo* format_info, const TextureExtent& extent) {
  return std::uint64_t(format_info->bytes_per_block()) * extent.pitch_blocks *
         extent.height_blocks * extent.depth;
}

// Only the low 29 address bits count, so addresses that differ above them name the same memory.
// 0xBFFFF000 becomes 0x1FFFF000, where a size of 0x1000 ends exactly at the limit and passes, and
// 0x1001 fails. A size of 0 passes at each address.
bool RangeInsidePhysicalMemory(std::uint32_t address, std::uint64_t size) {
  return (address & (internal::kGuestPhysicalMemorySize - 1)) + size <=
         internal::kGuestPhysicalMemorySize;
}

// Fills `memory` from the base and mip addresses. The sizes are summed in 64
// bits; returns an empty text when both ranges lie inside guest physical
// memory, else why they do not.
std::string SetupMemoryInfo(TextureInfo* info, std::uint32_t base, std::uint32_t mips) {
  // Sizes are stored only after both checks pass; on failure the addresses may already be set, and
  // the callers clear them through MarkInvalid.
  info->memory = {};
  const FormatInfo* format_info = info->format_info();
  std::uint64_t base_size = 0;
  std::uint64_t mip_size = 0;
  // Level 0 gets a range only when it has an address and the first level in use is 0.
  if (base != 0 && info->mip_min_level == 0) {
    info->memory.base_address = base;
    // The unaligned block height of level 0 times the aligned pitch.
    base_size = LevelBytesUnaligned(format_info, info->extent);
  }
  // Equal base and mip addresses with a first level of 0 give no mip range, and Prepare then
  // reduces the texture to level 0.
  if (info->mip_min_level != 0 || (info->mip_max_level != 0 && base != mips)) {
    // When the constant starts at a later level but has no mip address, the base address stands in
    // for it.
    info->memory.mip_address = (info->mip_min_level != 0 && mips == 0) ? base : mips;
    // Levels after 0 are sized from the next power of two: 100x60 counts as 128x64, so level 1 is
    // 64x32 and not 50x30.
    const std::uint32_t width_pow2 = NextPow2(info->width());
    const std::uint32_t height_pow2 = NextPow2(info->height());
    const std::uint32_t depth = info->depth();
    const std::uint32_t first_level = std::max(info->mip_min_level, 1u);
    auto level_extent = [&](std::uint32_t level) {
      return TextureExtent::Calculate(format_info, ShiftRight(width_pow2, level),
                                      ShiftRight(height_pow2, level), depth, info->is_tiled,
                                      true);
    };
    // A tiled 256x256 k_8_8_8_8 texture with last level 8 counts levels 1 to 3, 65536 + 16384 +
    // 4096 = 86016 bytes, and stops at level 4, whose sides are 16.
    if (info->has_packed_mips) {
      // Levels of 16 texels or less share the packed tile, which is not
      // counted, and neither is the last level.
      for (std::uint32_t level = first_level; level < info->mip_max_level; ++level) {
        if (std::min(std::max(1u, ShiftRight(width_pow2, level)),
                     std::max(1u, ShiftRight(height_pow2, level))) <= 16) {
          break;
        }
        mip_size += LevelBytesAligned(format_info, level_extent(level));
      }
    } else {
      for (std::uint32_t level = first_level; level < info->mip_max_level; ++level) {
        mip_size += LevelBytesAligned(format_info, level_extent(level));
      }
      // Only the last level drops its padding rows, since nothing follows it. For a tiled 64x64
      // k_8_8_8_8 texture with last level 2, level 1 takes 4096 bytes and level 2 takes 32 x 16 x
      // 4 = 2048.
      const TextureExtent last_extent =
          info->mip_max_level == 0 ? info->extent : level_extent(info->mip_max_level);
      mip_size += LevelBytesUnaligned(format_info, last_extent);
    }
  }
  if (!RangeInsidePhysicalMemory(info->memory.base_address, base_size)) {
    return fmt::format("level 0 at {:08X} with {} bytes lies beyond guest physical memory",
                       info->memory.base_address, base_size);
  }
  if (!RangeInsidePhysicalMemory(info->memory.mip_address, mip_size)) {
    return fmt::format("mip levels at {:08X} with {} bytes lie beyond guest physical memory",
                       info->memory.mip_address, mip_size);
  }
  // The narrowing loses nothing, because both sizes were just shown to be at most 0x20000000.
  info->memory.base_size = std::uint32_t(base_size);
  info->memory.mip_size = std::uint32_t(mip_size);
  return {};
}

// Why a filled description cannot be used, or an empty text.
std::string CheckSizeAndPitch(const TextureInfo& info) {
  // This also catches a width or height of 0 given to PrepareResolve, where subtracting 1 wraps to
  // 0xFFFFFFFF.
  if (info.width() == 0 || info.width() > kMaxTextureSize || info.height() == 0 ||
      info.height() > kMaxTextureSize) {
    return fmt::format("size {}x{} is outside 1 to {}", info.width(), info.height(),
                       kMaxTextureSize);
  }
  if (info.depth() == 0 || info.depth() > kMaxTextureDepth) {
    return fmt::format("depth {} is outside 1 to {}", info.depth(), kMaxTextureDepth);
  }
  // Narrower rows than the texture would make its rows overlap, and level 0
  // would reach beyond the size computed from the pitch.
  const FormatInfo* format_info = info.format_info();
  // Compared in blocks, because a partly covered block is stored whole. With blocks 4 texels wide
  // and a width of 64, a pitch of 62 still gives 16 blocks and passes, while 60 gives 15 and
  // fails.
  if (DivRoundUp(info.pitch_texels, format_info->block_width) <
      DivRoundUp(info.width(), format_info->block_width)) {
    return fmt::format("pitch of {} texels is narrower than the width {}", info.pitch_texels,
                       info.width());
  }
  // Needs the size check above: with all sizes 0 the level count would be 0 and the last level in
  // the message would wrap. An 8x8x1 texture has levels 0 to 3, so a first level of 4 is refused.
  if (info.mip_min_level >= info.GetMaxMipLevels()) {
    return fmt::format("first mip level {} is beyond the last level {} of a {}x{}x{} texture",
                       info.mip_min_level, info.GetMaxMipLevels() - 1, info.width(),
                       info.height(), info.depth());
  }
  return {};
}

// Format, size and pitch stay as they were filled in, so the description can still be examined
// after the failure.
void MarkInvalid(TextureInfo* info) {
  info->is_valid = false;
  // Nothing may be read through the ranges of an invalid description.
  info->memory = {};
}

}  // namespace

// Host extents are only rounded up to whole blocks, guest extents also to the 32 x 32-block tile
// grid. A tiled guest level of 100x100 texels with 4x4 blocks has 25 x 25 blocks, a pitch of 32
// blocks and a pitch_texels of 128.
TextureExtent TextureExtent::Calculate(const FormatInfo* format_info, std::uint32_t width,
                                       std::uint32_t height, std::uint32_t depth, bool is_tiled,
                                       bool is_guest) {
  const std::uint32_t block_width = format_info->block_width;
  const std::uint32_t block_height = format_info->block_height;
  TextureExtent extent;
  extent.width_blocks = width ? DivRoundUp(width, block_width) : 1;
  extent.height_blocks = height ? DivRoundUp(height, block_height) : 1;
  extent.pitch_blocks = extent.width_blocks;
  extent.height_blocks_aligned = extent.height_blocks;
  extent.depth = depth;
  if (!is_guest) {
    extent.pitch_texels = block_width * extent.width_blocks;
    extent.height_texels = block_height * extent.height_blocks;
    return extent;
  }
  // Rounded in 64 bits because a count just below 2^32 would overflow inside the rounding itself.
  extent.pitch_blocks = std::uint32_t(RoundUp<std::uint64_t>(extent.width_blocks, 32));
  extent.height_blocks_aligned = std::uint32_t(RoundUp<std::uint64_t>(extent.height_blocks, 32));
  extent.pitch_texels = extent.pitch_blocks * block_width;
  extent.height_texels = extent.height_blocks_aligned * block_height;
  if (!is_tiled) {
    // Linear guest rows are padded to 256 bytes. Counted in bits, so that
    // the 1-bit formats (0 whole bytes per block) are padded too.
    const std::uint64_t bits_per_block = format_info->bits_per_block();
    std::uint64_t row_bits = std::uint64_t(extent.pitch_blocks) * bits_per_block;
    // For 32-bit texels, 32 blocks make 1024 bits, which grow to 2048 and give a pitch of 64
    // blocks. The rounding above can wrap the pitch to 0; such a row still gets 256 bytes.
    row_bits = row_bits ? RoundUp<std::uint64_t>(row_bits, 256 * 8) : 256 * 8;
    extent.pitch_blocks = std::uint32_t(row_bits / bits_per_block);
    extent.pitch_texels = block_width * extent.pitch_blocks;
  }
  return extent;
}

// Measures level 0 from the pitch instead of the width, so width_blocks spans the whole stored
// row: a 100-texel k_8 texture with a pitch of 128 gets 128 blocks.
TextureExtent TextureExtent::Calculate(const TextureInfo* info, bool is_guest) {
  // A pitch of 0 and a height of 0 (height_minus_1 0xFFFFFFFF) count as one
  // block.
  return Calculate(info->format_info(), info->pitch_texels, info->height_minus_1 + 1,
                   info->depth_minus_1 + 1, info->is_tiled, is_guest);
}

bool TextureInfo::Prepare(const xenos::pl_gpu_texture_fetch_t& fetch, TextureInfo* out_info) {
  // Clears padding bytes too, which hash() reads, and gives each field not set below a defined 0,
  // such as the height of a 1D texture.
  std::memset(out_info, 0, sizeof(*out_info));
  TextureInfo& info = *out_info;
  info.format = fetch.format();
  info.endianness = fetch.endianness();
  info.dimension = fetch.dimension();
  info.is_valid = true;
  switch (info.dimension) {
    case xenos::DataDimension::k1D:
      // A 1D texture continues as a 2D one of height 1, so later code sees no 1D dimension in the
      // result.
      info.dimension = xenos::DataDimension::k2D;
      info.width_minus_1 = fetch.size_1d_width();
      break;
    case xenos::DataDimension::k2D:
      info.width_minus_1 = fetch.size_2d_width();
      info.height_minus_1 = fetch.size_2d_height();
      if (fetch.stacked()) {
        info.depth_minus_1 = fetch.size_2d_stack_depth();
        info.is_stacked = true;
      }
      break;
    case xenos::DataDimension::k3D:
      info.width_minus_1 = fetch.size_3d_width();
      info.height_minus_1 = fetch.size_3d_height();
      info.depth_minus_1 = fetch.size_3d_depth();
      break;
    case xenos::DataDimension::kCube:
      info.width_minus_1 = fetch.size_2d_width();
      info.height_minus_1 = fetch.size_2d_height();
      info.depth_minus_1 = fetch.size_2d_stack_depth();
      break;
  }
  // The constant stores the pitch in units of 32 texels: a field of 4 means 128.
  info.pitch_texels = fetch.pitch() * 32;
  info.mip_min_level = fetch.mip_min_level();
  // Raising the last level to the first keeps the range from being reversed, which the level loops
  // rely on.
  info.mip_max_level = std::max(fetch.mip_max_level(), info.mip_min_level);
  info.is_tiled = fetch.tiled();
  info.has_packed_mips = fetch.packed_mips();
  // Has to follow the pitch, size and tiling fields it reads and precede SetupMemoryInfo, which
  // sizes level 0 from it.
  info.extent = TextureExtent::Calculate(&info, true);

  // The low 12 bits of both words are not part of the address, so the ranges start on 4096-byte
  // boundaries.
  std::string problem =
      SetupMemoryInfo(&info, fetch.dword_1 & 0xFFFFF000, fetch.dword_5 & 0xFFFFF000);
  // Without a mip address GetMipLocation has nothing to return for later levels, so they are
  // dropped.
  if (info.mip_max_level != 0 && info.memory.mip_address == 0) {
    info.mip_max_level = 0;
  }
  if (problem.empty()) {
    problem = CheckSizeAndPitch(info);
  }
  if (!problem.empty()) {
    MarkInvalid(&info);
    QEL_LOG_ERROR(log::gpu(),
                  "Texture fetch constant ({:08X} {:08X} {:08X} {:08X} {:08X} {:08X}) is out of "
                  "range: {}",
                  fetch.dword_0, fetch.dword_1, fetch.dword_2, fetch.dword_3, fetch.dword_4,
                  fetch.dword_5, problem);
  }
  return info.is_valid;
}

// Describes a tiled 2D target with a single level. The pitch arrives in texels, not in units of 32
// as in a fetch constant, and is rounded up to whole tiles only in the extent.
bool TextureInfo::PrepareResolve(std::uint32_t physical_address, xenos::TextureFormat format,
                                 xenos::Endian endian, std::uint32_t pitch, std::uint32_t width,
                                 std::uint32_t height, std::uint32_t depth,
                                 TextureInfo* out_info) {
  std::memset(out_info, 0, sizeof(*out_info));
  TextureInfo& info = *out_info;
  info.format = format;
  info.endianness = endian;
  info.dimension = xenos::DataDimension::k2D;
  info.width_minus_1 = width - 1;
  info.height_minus_1 = height - 1;
  info.depth_minus_1 = depth - 1;
  info.pitch_texels = pitch;
  info.is_tiled = true;
  info.is_valid = true;
  info.extent = TextureExtent::Calculate(&info, true);

  std::string problem = CheckSizeAndPitch(info);
  if (problem.empty()) {
    problem = SetupMemoryInfo(&info, physical_address, 0);
  }
  if (!problem.empty()) {
    MarkInvalid(&info);
    QEL_LOG_ERROR(log::gpu(), "Resolve destination at {:08X} ({}, pitch {}, {}x{}x{}) is out of "
                  "range: {}",
                  physical_address, FormatInfo::Get(format)->name, pitch, width, height, depth,
                  problem);
  }
  return info.is_valid;
}

// Counts the bits of the largest side, which is the number of halvings down to 1 plus one: 256
// gives 9 levels and 100 gives 7.
std::uint32_t TextureInfo::GetMaxMipLevels() const {
  const std::uint32_t largest = std::max({width(), height(), depth()});
  return 32 - std::uint32_t(std::countl_zero(largest));
}

// Level 0 keeps its exact size, while later ones halve the rounded size: 100x60 gives 64x32 for
// level 1 and 1x1 for level 7.
void TextureInfo::GetMipSize(std::uint32_t mip, std::uint32_t* out_width,
                             std::uint32_t* out_height) const {
  if (mip == 0) {
    *out_width = width();
    *out_height = height();
    return;
  }
  *out_width = std::max(1u, ShiftRight(NextPow2(width()), mip));
  *out_height = std::max(1u, ShiftRight(NextPow2(height()), mip));
}

// Level 0 returns the stored guest extent whatever is_guest says. For later levels the two layouts
// differ: level 1 of a width of 100 is 64 texels for the guest and 50 for the host.
TextureExtent TextureInfo::GetMipExtent(std::uint32_t mip, bool is_guest) const {
  if (mip == 0) {
    return extent;
  }
  std::uint32_t mip_width;
  std::uint32_t mip_height;
  if (is_guest) {
    // Guest mips are laid out from the power-of-two size, not clamped to 1.
    mip_width = ShiftRight(NextPow2(width()), mip);
    mip_height = ShiftRight(NextPow2(height()), mip);
  } else {
    mip_width = std::max(1u, ShiftRight(width(), mip));
    mip_height = std::max(1u, ShiftRight(height(), mip));
  }
  return TextureExtent::Calculate(format_info(), mip_width, mip_height, depth(), is_tiled,
                                  is_guest);
}

namespace {

// Offset of packed level `d` (counted from the first packed level) inside
// the 32 x 32-texel packed tile, from the log2 sizes of that first level.
void PackedTileOffsetFromLogSizes(std::uint32_t width_log2, std::uint32_t height_log2,
                                  const FormatInfo* format_info, std::uint32_t d,
                                  std::uint32_t* offset_x, std::uint32_t* offset_y) {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  // Distances 0, 1 and 2 give 16, 8 and 4 texels.
  if (d <= 2) {
    // The three largest packed levels step along the shorter axis (X for a
    // square tile), the smaller ones along the longer axis.
    const std::uint32_t t = ShiftRight(16, d);
    if (height_log2 >= width_log2) {
      x = t;
    } else {
      y = t;
    }
  } else {
    // Distances 3, 4 and 5 give 8, 4 and 2 texels on the other axis, so these levels do not
    // collide with the first three.
    const std::uint32_t t = ShiftRight(16, d - 2);
    if (height_log2 < width_log2) {
      x = t;
    } else {
      y = t;
    }
  }
  *offset_x = x / format_info->block_width;
  *offset_y = y / format_info->block_height;
}

}  // namespace

// Returns the address where the level's storage starts and sets the offset inside it in blocks.
// For a tiled, packed 256x256 k_8_8_8_8 texture, level 6 lies 86016 bytes after the mip address,
// past levels 1 to 3, at offset (4, 0), since it is two levels after the first packed one.
std::uint32_t TextureInfo::GetMipLocation(std::uint32_t mip, std::uint32_t* offset_x,
                                          std::uint32_t* offset_y, bool is_guest) const {
  if (mip == 0) {
    // A small texture has even its base level inside the packed tile: 16x16 texels start at x =
    // 16.
    if (has_packed_mips) {
      GetPackedTileOffset(0, offset_x, offset_y);
    } else {
      *offset_x = 0;
      *offset_y = 0;
    }
    return memory.base_address;
  }
  *offset_x = 0;
  *offset_y = 0;
  if (memory.mip_address == 0) {
    return 0;
  }
  const std::uint32_t bytes_per_block = format_info()->bytes_per_block();
  auto level_size = [&](std::uint32_t level) {
    const TextureExtent level_extent = GetMipExtent(level, is_guest);
    return bytes_per_block * level_extent.pitch_blocks * level_extent.height_blocks_aligned *
           level_extent.depth;
  };
  std::uint32_t offset = 0;
  if (!has_packed_mips) {
    for (std::uint32_t level = 1; level < mip; ++level) {
      offset += level_size(level);
    }
    return memory.mip_address + offset;
  }

  const std::uint32_t width_pow2 = NextPow2(width());
  const std::uint32_t height_pow2 = NextPow2(height());
  // Stays at the requested level when no earlier one is packed, which makes its distance 0.
  std::uint32_t first_packed_level = mip;
  for (std::uint32_t level = 1; level < mip; ++level) {
    if (std::min(std::max(1u, ShiftRight(width_pow2, level)),
                 std::max(1u, ShiftRight(height_pow2, level))) <= 16) {
      // From here on the levels share one tile, so the byte offset stops growing and only the
      // offset inside the tile changes.
      first_packed_level = level;
      break;
    }
    offset += level_size(level);
  }
  const std::uint32_t width_log2 = CeilLog2(ShiftRight(width_pow2, mip));
  const std::uint32_t height_log2 = CeilLog2(ShiftRight(height_pow2, mip));
  if (std::min(width_log2, height_log2) < 5) {
    PackedTileOffsetFromLogSizes(width_log2, height_log2, format_info(),
                                 mip - first_packed_level, offset_x, offset_y);
  }
  return memory.mip_address + offset;
}

bool TextureInfo::GetPackedTileOffset(std::uint32_t packed_tile, std::uint32_t* offset_x,
                                      std::uint32_t* offset_y) const {
  if (!has_packed_mips) {
    *offset_x = 0;
    *offset_y = 0;
    return false;
  }
  return GetPackedTileOffset(width(), height(), format_info(), packed_tile, offset_x, offset_y);
}

// Packing begins when the shorter side is at most 16 texels, a log2 of 4. A 16x64 level with 4x4
// blocks and packed_tile 0 gives x = 16 texels, returned as 4 blocks.
bool TextureInfo::GetPackedTileOffset(std::uint32_t width, std::uint32_t height,
                                      const FormatInfo* format_info, std::uint32_t packed_tile,
                                      std::uint32_t* offset_x, std::uint32_t* offset_y) {
  const std::uint32_t width_log2 = CeilLog2(width);
  const std::uint32_t height_log2 = CeilLog2(height);
  if (std::min(width_log2, height_log2) > 4) {
    *offset_x = 0;
    *offset_y = 0;
    return false;
  }
  PackedTileOffsetFromLogSizes(width_log2, height_log2, format_info, packed_tile, offset_x,
                               offset_y);
  return true;
}

// Covers the raw bytes of the object, memory ranges included, so the same image at another address
// hashes differently. A new field must be set the same way for equal descriptions, or their hashes
// will differ.
std::uint64_t TextureInfo::hash() const { return XXH3_64bits(this, sizeof(*this)); }

}  // namespace qel::graphics
