#pragma once

#include <cstdint>

#include "qel/graphics/texture_fetch.h"
#include "qel/graphics/texture_format.h"

namespace qel::test {

// Builds Xenos texture fetch constants field by field, as a guest's graphics
// library would write them. Starts as an empty 2D texture of type 2 (valid
// texture); sizes are given in texels (not minus one), addresses as guest
// physical byte addresses.
class TextureFetchBuilder {
 public:
  using Fetch = graphics::xenos::pl_gpu_texture_fetch_t;

  TextureFetchBuilder();

  TextureFetchBuilder& Type(std::uint32_t type);
  // Signedness code of each stored component (1 = signed).
  TextureFetchBuilder& Signs(std::uint32_t x, std::uint32_t y, std::uint32_t z, std::uint32_t w);
  TextureFetchBuilder& Clamp(graphics::xenos::ClampMode x, graphics::xenos::ClampMode y,
                             graphics::xenos::ClampMode z);
  // Pitch in units of 32 texels.
  TextureFetchBuilder& Pitch(std::uint32_t pitch_div_32);
  TextureFetchBuilder& Tiled(bool tiled);
  TextureFetchBuilder& Format(graphics::xenos::TextureFormat format);
  TextureFetchBuilder& Endianness(graphics::xenos::Endian endian);
  TextureFetchBuilder& Stacked(bool stacked);
  TextureFetchBuilder& BaseAddress(std::uint32_t address);
  // Each size setter also sets the dimension.
  TextureFetchBuilder& Size1D(std::uint32_t width);
  TextureFetchBuilder& Size2D(std::uint32_t width, std::uint32_t height,
                              std::uint32_t slices = 1);
  TextureFetchBuilder& Size3D(std::uint32_t width, std::uint32_t height, std::uint32_t depth);
  TextureFetchBuilder& SizeCube(std::uint32_t width, std::uint32_t height,
                                std::uint32_t faces = 6);
  TextureFetchBuilder& Dimension(graphics::xenos::DataDimension dimension);
  // Four 3-bit selectors, X in bits 0-2.
  TextureFetchBuilder& Swizzle(std::uint32_t swizzle);
  TextureFetchBuilder& Filters(std::uint32_t mag, std::uint32_t min, std::uint32_t mip);
  TextureFetchBuilder& Aniso(std::uint32_t aniso);
  TextureFetchBuilder& MipLevels(std::uint32_t min_level, std::uint32_t max_level);
  // Raw signed 10-bit field in units of 1/32.
  TextureFetchBuilder& LodBiasBits(std::uint32_t bits);
  TextureFetchBuilder& BorderColor(std::uint32_t border);
  TextureFetchBuilder& PackedMips(bool packed);
  TextureFetchBuilder& MipAddress(std::uint32_t address);

  const Fetch& fetch() const { return fetch_; }
  operator const Fetch&() const { return fetch_; }

 private:
  static void SetBits(std::uint32_t& word, std::uint32_t shift, std::uint32_t count,
                      std::uint32_t value);

  Fetch fetch_;
};

}  // namespace qel::test
