/*
 * Packs texture fetch constant fields into their dwords for tests. Setters pass a dword, a shift
 * and a width to SetBits, which replaces just that field, and they return the builder so that
 * calls chain; a later call for the same field wins. The constructor starts from zeros with type 2
 * and a 2D dimension. The size setters also write the dimension, so a Dimension call meant to
 * differ from them has to come after them. Values too wide for their field lose their high bits
 * without an error.
 */
#include "qel_test/texture_fetch_builder.h"

namespace qel::test {

using graphics::xenos::DataDimension;

TextureFetchBuilder::TextureFetchBuilder() : fetch_{} {
  Type(2);
  Dimension(DataDimension::k2D);
}

void TextureFetchBuilder::SetBits(std::uint32_t& word, std::uint32_t shift, std::uint32_t count,
                                  std::uint32_t value) {
  // A full 32-bit field needs its own case, because shifting a 32-bit value by 32 is undefined.
  // For example, count 3 at shift 10 gives the mask 0x1C00.
  const std::uint32_t mask = (count >= 32 ? 0xFFFFFFFFu : ((1u << count) - 1)) << shift;
  // The value is masked after the shift, so an oversized one is cut and cannot spill into the
  // neighbouring field: 9 in a 3-bit field is stored as 1.
  word = (word & ~mask) | ((value << shift) & mask);
}

TextureFetchBuilder& TextureFetchBuilder::Type(std::uint32_t type) {
  SetBits(fetch_.dword_0, 0, 2, type);
  return *this;
}

TextureFetchBuilder& TextureFetchBuilder::Signs(std::uint32_t x, std::uint32_t y, std::uint32_t z,
                                                std::uint32_t w) {
  SetBits(fetch_.dword_0, 2, 2, x);
  SetBits(fetch_.dword_0, 4, 2, y);
  SetBits(fetch_.dword_0, 6, 2, z);
  SetBits(fetch_.dword_0, 8, 2, w);
  return *this;
}

TextureFetchBuilder& TextureFetchBuilder::Clamp(graphics::xenos::ClampMode x,
                                                graphics::xenos::ClampMode y,
                                                graphics::xenos::ClampMode z) {
  SetBits(fetch_.dword_0, 10, 3, std::uint32_t(x));
  SetBits(fetch_.dword_0, 13, 3, std::uint32_t(y));
  SetBits(fetch_.dword_0, 16, 3, std::uint32_t(z));
  return *this;
}

TextureFetchBuilder& TextureFetchBuilder::Pitch(std::uint32_t pitch_div_32) {
  // The caller has already divided the pitch by 32, so a pitch of 1280 is passed as 40. Nine bits
  // hold at most 511.
  SetBits(fetch_.dword_0, 22, 9, pitch_div_32);
  return *this;
}

TextureFetchBuilder& TextureFetchBuilder::Tiled(bool tiled) {
  SetBits(fetch_.dword_0, 31, 1, tiled ? 1 : 0);
  return *this;
}

TextureFetchBuilder& TextureFetchBuilder::Format(graphics::xenos::TextureFormat format) {
  SetBits(fetch_.dword_1, 0, 6, std::uint32_t(format));
  return *this;
}

TextureFetchBuilder& TextureFetchBuilder::Endianness(graphics::xenos::Endian endian) {
  SetBits(fetch_.dword_1, 6, 2, std::uint32_t(endian));
  return *this;
}

TextureFetchBuilder& TextureFetchBuilder::Stacked(bool stacked) {
  SetBits(fetch_.dword_1, 10, 1, stacked ? 1 : 0);
  return *this;
}

TextureFetchBuilder& TextureFetchBuilder::BaseAddress(std::uint32_t address) {
  // The low 12 bits of the address are dropped, so it should be a multiple of 4096. Shifting down
  // and back up leaves the upper 20 bits in their own positions: 0x12345000 stays 0x12345000
  // within the dword.
  SetBits(fetch_.dword_1, 12, 20, address >> 12);
  return *this;
}

TextureFetchBuilder& TextureFetchBuilder::Size1D(std::uint32_t width) {
  Dimension(DataDimension::k1D);
  // Sizes are stored minus one, so the width must be at least 1; a width of 0 would wrap to
  // 0xFFFFFF.
  fetch_.dword_2 = (width - 1) & 0xFFFFFF;
  return *this;
}

TextureFetchBuilder& TextureFetchBuilder::Size2D(std::uint32_t width, std::uint32_t height,
                                                 std::uint32_t slices) {
  Dimension(DataDimension::k2D);
  fetch_.dword_2 = 0;
  // The 13, 13 and 6 bit fields fill the whole dword, each minus one. A 1280 by 720 texture with
  // one slice stores 1279, 719 and 0.
  SetBits(fetch_.dword_2, 0, 13, width - 1);
  SetBits(fetch_.dword_2, 13, 13, height - 1);
  SetBits(fetch_.dword_2, 26, 6, slices - 1);
  return *this;
}

TextureFetchBuilder& TextureFetchBuilder::Size3D(std::uint32_t width, std::uint32_t height,
                                                 std::uint32_t depth) {
  Dimension(DataDimension::k3D);
  fetch_.dword_2 = 0;
  // The split differs from 2D: 11, 11 and 10 bits, so at most 2048 by 2048 by 1024.
  SetBits(fetch_.dword_2, 0, 11, width - 1);
  SetBits(fetch_.dword_2, 11, 11, height - 1);
  SetBits(fetch_.dword_2, 22, 10, depth - 1);
  return *this;
}

TextureFetchBuilder& TextureFetchBuilder::SizeCube(std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t faces) {
  // Size2D sets the dimension to 2D, so the cube dimension has to be written after it. The face
  // count goes into the slice field.
  Size2D(width, height, faces);
  Dimension(DataDimension::kCube);
  return *this;
}

TextureFetchBuilder& TextureFetchBuilder::Dimension(DataDimension dimension) {
  SetBits(fetch_.dword_5, 9, 2, std::uint32_t(dimension));
  return *this;
}

TextureFetchBuilder& TextureFetchBuilder::Swizzle(std::uint32_t swizzle) {
  SetBits(fetch_.dword_3, 1, 12, swizzle);
  return *this;
}

TextureFetchBuilder& TextureFetchBuilder::Filters(std::uint32_t mag, std::uint32_t min,
                                                  std::uint32_t mip) {
  SetBits(fetch_.dword_3, 19, 2, mag);
  SetBits(fetch_.dword_3, 21, 2, min);
  SetBits(fetch_.dword_3, 23, 2, mip);
  return *this;
}

TextureFetchBuilder& TextureFetchBuilder::Aniso(std::uint32_t aniso) {
  SetBits(fetch_.dword_3, 25, 3, aniso);
  return *this;
}

TextureFetchBuilder& TextureFetchBuilder::MipLevels(std::uint32_t min_level,
                                                    std::uint32_t max_level) {
  SetBits(fetch_.dword_4, 2, 4, min_level);
  SetBits(fetch_.dword_4, 6, 4, max_level);
  return *this;
}

TextureFetchBuilder& TextureFetchBuilder::LodBiasBits(std::uint32_t bits) {
  // Takes the raw field, so a signed or fractional bias has to be encoded by the caller; the low
  // 10 bits are kept.
  SetBits(fetch_.dword_4, 12, 10, bits);
  return *this;
}

TextureFetchBuilder& TextureFetchBuilder::BorderColor(std::uint32_t border) {
  SetBits(fetch_.dword_5, 0, 2, border);
  return *this;
}

TextureFetchBuilder& TextureFetchBuilder::PackedMips(bool packed) {
  SetBits(fetch_.dword_5, 11, 1, packed ? 1 : 0);
  return *this;
}

TextureFetchBuilder& TextureFetchBuilder::MipAddress(std::uint32_t address) {
  SetBits(fetch_.dword_5, 12, 20, address >> 12);
  return *this;
}

}  // namespace qel::test
