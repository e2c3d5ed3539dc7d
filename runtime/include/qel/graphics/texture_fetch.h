#pragma once

// The Xenos texture fetch constant: six 32-bit words in host byte order, as
// the register file holds them (registers 0x4800 + 6 x index, index 0-31).
//
// Plain data with field accessors; the words are what the guest wrote, so any
// bit pattern is possible and every reader must cope with it.

#include <cstdint>

#include "qel/graphics/texture_format.h"

namespace qel::graphics::xenos {

struct pl_gpu_texture_fetch_t {
  std::uint32_t dword_0;
  std::uint32_t dword_1;
  std::uint32_t dword_2;
  std::uint32_t dword_3;
  std::uint32_t dword_4;
  std::uint32_t dword_5;

  // dword 0
  // 2 = texture; 0 = the "invalid" type; 1 and 3 = completely invalid.
  constexpr std::uint32_t type() const { return dword_0 & 0x3; }
  // Signedness code of stored component 0-3 (X, Y, Z, W); 1 means signed.
  constexpr std::uint32_t sign(std::uint32_t component) const {
    return (dword_0 >> (2 + 2 * (component & 3))) & 0x3;
  }
  constexpr ClampMode clamp_x() const { return ClampMode((dword_0 >> 10) & 0x7); }
  constexpr ClampMode clamp_y() const { return ClampMode((dword_0 >> 13) & 0x7); }
  constexpr ClampMode clamp_z() const { return ClampMode((dword_0 >> 16) & 0x7); }
  // Row pitch in units of 32 texels.
  constexpr std::uint32_t pitch() const { return (dword_0 >> 22) & 0x1FF; }
  constexpr bool tiled() const { return (dword_0 >> 31) != 0; }

  // dword 1
  constexpr TextureFormat format() const { return TextureFormat(dword_1 & 0x3F); }
  constexpr Endian endianness() const { return Endian((dword_1 >> 6) & 0x3); }
  constexpr bool stacked() const { return ((dword_1 >> 10) & 1) != 0; }
  // Guest physical address of level 0 in 4 KB pages.
  constexpr std::uint32_t base_address() const { return (dword_1 >> 12) & 0x1FFFF; }

  // dword 2, by dimension.
  constexpr std::uint32_t size_1d_width() const { return dword_2 & 0xFFFFFF; }
  constexpr std::uint32_t size_2d_width() const { return dword_2 & 0x1FFF; }
  constexpr std::uint32_t size_2d_height() const { return (dword_2 >> 13) & 0x1FFF; }
  constexpr std::uint32_t size_2d_stack_depth() const { return (dword_2 >> 26) & 0x3F; }
  constexpr std::uint32_t size_3d_width() const { return dword_2 & 0x7FF; }
  constexpr std::uint32_t size_3d_height() const { return (dword_2 >> 11) & 0x7FF; }
  constexpr std::uint32_t size_3d_depth() const { return (dword_2 >> 22) & 0x3FF; }

  // dword 3
  // Four 3-bit selectors, X in bits 0-2 to W in bits 9-11: 0-3 pick a stored
  // component, 4 and 6 the constant 0, 5 and 7 the constant 1.
  constexpr std::uint32_t swizzle() const { return (dword_3 >> 1) & 0xFFF; }
  constexpr std::uint32_t mag_filter() const { return (dword_3 >> 19) & 0x3; }
  constexpr std::uint32_t min_filter() const { return (dword_3 >> 21) & 0x3; }
  constexpr std::uint32_t mip_filter() const { return (dword_3 >> 23) & 0x3; }
  constexpr std::uint32_t aniso_filter() const { return (dword_3 >> 25) & 0x7; }

  // dword 4
  constexpr std::uint32_t mip_min_level() const { return (dword_4 >> 2) & 0xF; }
  constexpr std::uint32_t mip_max_level() const { return (dword_4 >> 6) & 0xF; }
  // Signed 10-bit value in units of 1/32.
  constexpr std::int32_t lod_bias() const {
    return std::int32_t(dword_4 << 10) >> 22;
  }

  // dword 5
  constexpr std::uint32_t border_color() const { return dword_5 & 0x3; }
  constexpr DataDimension dimension() const { return DataDimension((dword_5 >> 9) & 0x3); }
  constexpr bool packed_mips() const { return ((dword_5 >> 11) & 1) != 0; }
  // Guest physical address of the mip chain in 4 KB pages.
  constexpr std::uint32_t mip_address() const { return (dword_5 >> 12) & 0x1FFFF; }
};
static_assert(sizeof(pl_gpu_texture_fetch_t) == 24);

}  // namespace qel::graphics::xenos
