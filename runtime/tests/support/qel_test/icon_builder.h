#pragma once

// Builders of window icon data in the format of an icon resource: one image
// of an icon file, as a bitmap (header, palette, colour rows, mask rows) or
// as a PNG stream.

#include <cstdint>
#include <vector>

namespace qel::test {

struct IconBitmapSpec {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t bits_per_pixel = 32;  // 1, 4, 8, 24 or 32
  // 0x00RRGGBB entries, for 8 bits per pixel and fewer.
  std::vector<std::uint32_t> palette;
  // Top row first: palette indices, or 0xAARRGGBB (alpha used at 32 bits).
  std::vector<std::uint32_t> pixels;
  // Top row first, true for transparent; empty for all opaque.
  std::vector<bool> transparent;
  bool include_mask = true;
};

std::vector<std::uint8_t> BuildIconBitmap(const IconBitmapSpec& spec);

// An RGBA PNG of 0xAARRGGBB pixels, top row first.
std::vector<std::uint8_t> BuildIconPng(std::uint32_t width, std::uint32_t height,
                                       const std::vector<std::uint32_t>& pixels);

}  // namespace qel::test
