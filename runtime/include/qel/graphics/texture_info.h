#pragma once

// Description of one guest texture, decoded from a texture fetch constant or
// built for a resolve destination: its format, size, mip range, tiling, and
// where each mip level lies in guest physical memory.
//
// Plain data, copied by value, no owner. A record is zero-filled before any
// field is set, so two descriptions of the same texture are byte-for-byte
// equal and hash equally. All functions are pure and callable from any
// thread.
//
// Fetch constants come from the guest: a record whose sizes, pitch, mip range
// or memory ranges are out of range is still filled field by field but has
// `is_valid` false, and Prepare returns false for it; its `memory` ranges
// must not be read.

#include <cstdint>
#include <type_traits>

#include "qel/graphics/texture_fetch.h"
#include "qel/graphics/texture_format.h"

namespace qel::graphics {

struct TextureInfo;

// Size of one level.
struct TextureExtent {
  std::uint32_t pitch_texels;           // row length used for addressing
  std::uint32_t height_texels;          // rows used for addressing
  std::uint32_t width_blocks;
  std::uint32_t height_blocks;
  std::uint32_t pitch_blocks;           // row length in blocks after alignment
  std::uint32_t height_blocks_aligned;  // rows in blocks after alignment
  std::uint32_t depth;                  // slices, or 3D depth

  // The extent of one level of `width` x `height` x `depth` texels. With
  // `is_guest` the block pitch and height are aligned as the guest lays
  // them out: to 32 blocks, and linear rows also to 256 bytes.
  static TextureExtent Calculate(const FormatInfo* format_info, std::uint32_t width,
                                 std::uint32_t height, std::uint32_t depth, bool is_tiled,
                                 bool is_guest);
  // Level 0 of a description, as wide as its pitch (not its width).
  static TextureExtent Calculate(const TextureInfo* info, bool is_guest);
};
static_assert(sizeof(TextureExtent) == 28);

struct TextureInfo {
  xenos::TextureFormat format;
  xenos::Endian endianness;
  // A 1D texture is described as 2D.
  xenos::DataDimension dimension;

  std::uint32_t width_minus_1;
  std::uint32_t height_minus_1;
  // 3D depth, slice count of a stacked 2D texture or face count of a cube,
  // minus one.
  std::uint32_t depth_minus_1;
  std::uint32_t pitch_texels;
  std::uint32_t mip_min_level;
  std::uint32_t mip_max_level;

  bool is_stacked;
  bool is_tiled;
  bool has_packed_mips;
  // False when the source held out-of-range values (see the file comment).
  bool is_valid;

  struct {
    // Guest physical addresses and byte sizes; 0 = absent.
    std::uint32_t base_address;
    std::uint32_t base_size;
    std::uint32_t mip_address;
    std::uint32_t mip_size;
  } memory;

  // Level 0.
  TextureExtent extent;

  // Decodes a fetch constant into `out_info`. Returns `out_info->is_valid`.
  static bool Prepare(const xenos::pl_gpu_texture_fetch_t& fetch, TextureInfo* out_info);
  // Describes a resolve destination: a tiled 2D texture at `physical_address`
  // with `pitch` texels per row and `depth` slices. Returns `is_valid`.
  static bool PrepareResolve(std::uint32_t physical_address, xenos::TextureFormat format,
                             xenos::Endian endian, std::uint32_t pitch, std::uint32_t width,
                             std::uint32_t height, std::uint32_t depth, TextureInfo* out_info);

  const FormatInfo* format_info() const { return FormatInfo::Get(format); }
  std::uint32_t width() const { return width_minus_1 + 1; }
  std::uint32_t height() const { return height_minus_1 + 1; }
  std::uint32_t depth() const { return depth_minus_1 + 1; }

  // floor(log2(largest of width, height and depth)) + 1; the slices of a
  // stacked 2D texture take part.
  std::uint32_t GetMaxMipLevels() const;
  // Texel size of a level: level 0 as stored, smaller levels from the
  // power-of-two rounded size, at least 1.
  void GetMipSize(std::uint32_t mip, std::uint32_t* out_width, std::uint32_t* out_height) const;
  TextureExtent GetMipExtent(std::uint32_t mip, bool is_guest) const;
  // Guest address of a level (0 when the texture has none) and, for a
  // level inside the packed mip tile, its offset there in blocks.
  std::uint32_t GetMipLocation(std::uint32_t mip, std::uint32_t* offset_x,
                               std::uint32_t* offset_y, bool is_guest) const;
  // Offset in blocks of `packed_tile` inside the packed tile; false (offsets
  // 0) when the texture has no packed mips or is too large for packing.
  bool GetPackedTileOffset(std::uint32_t packed_tile, std::uint32_t* offset_x,
                           std::uint32_t* offset_y) const;
  // The same from an explicit size; true when the smaller side's log size
  // is 4 or less.
  static bool GetPackedTileOffset(std::uint32_t width, std::uint32_t height,
                                  const FormatInfo* format_info, std::uint32_t packed_tile,
                                  std::uint32_t* offset_x, std::uint32_t* offset_y);

  // XXH3-64 (seed 0) of the whole record.
  std::uint64_t hash() const;
};
static_assert(sizeof(TextureInfo) == 84, "no padding: the record is hashed bytewise");
static_assert(std::is_trivially_copyable_v<TextureInfo>);

}  // namespace qel::graphics
