#pragma once

// What the texture load tests of both backends compare their textures
// with: where a texel block of a level and layer lies in guest memory, as
// the guest layout places it (not as a loader walks it), and the textures
// whose mip chains are packed from level 0, 1 or 2 that both backends load
// from one table.

#include <bit>
#include <cstdint>

#include "graphics/pipeline/texture/cache.h"
#include "qel/graphics/texture_format.h"
#include "qel/graphics/texture_util.h"

namespace qel::test {

// The guest address of texel block (x, y) of `layer` of `level`: layers are
// array slices or cube faces, or the depth slices of a 3D texture.
inline std::uint32_t GuestBlockAddress(const graphics::TextureCache::TextureKey& key,
                                       std::uint32_t level, std::uint32_t layer, std::uint32_t x,
                                       std::uint32_t y) {
  namespace texture_util = graphics::texture_util;
  const texture_util::TextureGuestLayout layout = key.GetGuestLayout();
  const graphics::FormatInfo& format = *graphics::FormatInfo::Get(key.GetFormat());
  const std::uint32_t bytes_per_block = format.bytes_per_block();
  const std::uint32_t bpb_log2 = std::uint32_t(std::countr_zero(bytes_per_block));
  const bool is_3d = key.GetDimension() == graphics::xenos::DataDimension::k3D;
  const std::uint32_t packed_level = layout.packed_level;
  const bool in_tail = packed_level != texture_util::kNoPackedLevel && level >= packed_level;
  // Level 0 is at the base address, every other level at the mip address;
  // the levels of the packed tail share its record, and when the whole
  // chain is packed, the tail of levels 1 and smaller is entry 0 there.
  const std::uint32_t stored = in_tail ? packed_level : level;
  const texture_util::TextureGuestLayout::Level& record =
      level == 0 ? layout.base : layout.mips[stored];
  std::uint32_t address =
      level == 0 ? key.GetBaseAddress() : key.GetMipAddress() + layout.mip_offsets[stored];
  std::uint32_t x0 = 0, y0 = 0, z = 0;
  if (in_tail) {
    texture_util::GetPackedMipOffset(key.GetWidth(), key.GetHeight(),
                                     is_3d ? key.GetDepthOrArraySize() : 1, key.GetFormat(), level,
                                     &x0, &y0, &z);
  }
  x += x0;
  y += y0;
  if (is_3d) {
    z += layer;
  } else {
    address += layer * record.array_stride_bytes;
  }
  const std::uint32_t pitch_blocks = record.row_pitch_bytes / bytes_per_block;
  if (!key.tiled) {
    return address + (z * record.slice_stride_rows + y) * record.row_pitch_bytes +
           x * bytes_per_block;
  }
  if (is_3d) {
    return address + std::uint32_t(texture_util::GetTiledOffset3D(
                         std::int32_t(x), std::int32_t(y), std::int32_t(z), pitch_blocks,
                         record.slice_stride_rows, bpb_log2));
  }
  return address + std::uint32_t(texture_util::GetTiledOffset2D(std::int32_t(x), std::int32_t(y),
                                                                pitch_blocks, bpb_log2));
}

// k_8_8_8_8 textures with full mip chains whose small levels share one
// packed tail; `depth` is the array size of stacked textures, 6 for cubes.
struct PackedMipTailCase {
  const char* name;
  graphics::xenos::DataDimension dimension;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t depth;
  bool tiled;
  // What the guest layout gives, checked by the tests.
  std::uint32_t packed_level;

  std::uint32_t mip_max_level() const {
    std::uint32_t size = width > height ? width : height;
    if (dimension == graphics::xenos::DataDimension::k3D && depth > size) size = depth;
    return std::uint32_t(std::bit_width(size)) - 1;
  }
};

inline constexpr PackedMipTailCase kPackedMipTailCases[] = {
    {"2D 16x16 tiled, packed from level 0", graphics::xenos::DataDimension::k2D, 16, 16, 1, true,
     0},
    {"2D 64x16 linear, packed from level 0", graphics::xenos::DataDimension::k2D, 64, 16, 1, false,
     0},
    {"2D 64x64 linear, packed from level 2", graphics::xenos::DataDimension::k2D, 64, 64, 1, false,
     2},
    {"stacked 32x32x3 tiled, packed from level 1", graphics::xenos::DataDimension::k2D, 32, 32, 3,
     true, 1},
    {"stacked 16x32x2 linear, packed from level 0", graphics::xenos::DataDimension::k2D, 16, 32, 2,
     false, 0},
    {"cube 64x64 tiled, packed from level 2", graphics::xenos::DataDimension::kCube, 64, 64, 6,
     true, 2},
    {"cube 16x16 linear, packed from level 0", graphics::xenos::DataDimension::kCube, 16, 16, 6,
     false, 0},
    {"3D 16x16x4 tiled, packed from level 0", graphics::xenos::DataDimension::k3D, 16, 16, 4, true,
     0},
    {"3D 32x32x8 linear, packed from level 1", graphics::xenos::DataDimension::k3D, 32, 32, 8,
     false, 1},
};

}  // namespace qel::test
