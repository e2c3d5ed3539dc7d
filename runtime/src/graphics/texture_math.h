#pragma once

// Integer helpers shared by the texture description, layout and conversion
// code. Every one is defined for all inputs: the values come from guest
// fetch constants, so shifts by 32 or more and powers of two beyond 32 bits
// must not be undefined behaviour.

#include <bit>
#include <cstdint>

namespace qel::graphics::internal {

// v >> s, 0 when s is 32 or more.
constexpr std::uint32_t ShiftRight(std::uint32_t v, std::uint32_t s) {
  return s >= 32 ? 0 : v >> s;
}

// v << s, 0 when s is 32 or more.
constexpr std::uint32_t ShiftLeft(std::uint32_t v, std::uint32_t s) {
  return s >= 32 ? 0 : v << s;
}

// Smallest power of two not below v (1 for 0); 0 when it does not fit in 32
// bits.
constexpr std::uint32_t NextPow2(std::uint32_t v) {
  return v > 0x80000000u ? 0 : std::bit_ceil(v);
}

// ceil(log2(v)): 32 minus the leading-zero count of v - 1, so 0 gives 32 and
// 1 gives 0.
constexpr std::uint32_t CeilLog2(std::uint32_t v) {
  return 32 - std::uint32_t(std::countl_zero(v - 1));
}

// floor(log2(v)); 0 for 0.
constexpr std::uint32_t FloorLog2(std::uint32_t v) {
  return v == 0 ? 0 : 31 - std::uint32_t(std::countl_zero(v));
}

constexpr std::uint32_t DivRoundUp(std::uint32_t v, std::uint32_t divisor) {
  return std::uint32_t((std::uint64_t(v) + divisor - 1) / divisor);
}

// Guest physical addresses are 29 bits wide.
inline constexpr std::uint64_t kGuestPhysicalMemorySize = 0x20000000;

// The tiled upper bounds computed without truncation, so that layout code can
// tell a byte count that does not fit in 32 bits.
std::uint64_t TiledAddressUpperBound2D64(std::uint32_t right, std::uint32_t bottom,
                                         std::uint32_t pitch, std::uint32_t bpb_log2);
std::uint64_t TiledAddressUpperBound3D64(std::uint32_t right, std::uint32_t bottom,
                                         std::uint32_t back, std::uint32_t pitch,
                                         std::uint32_t height, std::uint32_t bpb_log2);

// The 2D tiled offset with the number of 32-block macro tiles per row
// given. Inline: untiling calls it for every run of blocks.
inline std::int32_t TiledOffset2DWithMacroTilesPerRow(std::int32_t x, std::int32_t y,
                                                      std::uint32_t macro_tiles_per_row,
                                                      std::uint32_t bpb_log2) {
  // The shifts of x and y by 5 select the 32 x 32-block macro tile and are
  // arithmetic; everything below works on the low bits and wraps like the
  // hardware's 32-bit address arithmetic.
  const std::uint32_t ux = std::uint32_t(x);
  const std::uint32_t uy = std::uint32_t(y);
  const std::uint32_t macro_index =
      std::uint32_t(std::int64_t(macro_tiles_per_row) * (y >> 5) + (x >> 5));
  const std::uint32_t macro = ShiftLeft(macro_index, bpb_log2 + 7);
  std::uint32_t micro = ShiftLeft((((uy >> 1) & 7) << 3) | (ux & 7), bpb_log2);
  micro = ((micro & ~15u) << 1) + (micro & 15) + ((uy & 1) << 4);
  const std::uint32_t offset = macro + micro;
  return std::int32_t(((offset & ~0x1FFu) << 3) | ((offset & 0x1C0) << 2) |
                      (((uy >> 4) & 1) << 11) |
                      ((((ux >> 3) + 2 * ((uy >> 3) & 1)) & 3) << 6) | (offset & 0x3F));
}

}  // namespace qel::graphics::internal
