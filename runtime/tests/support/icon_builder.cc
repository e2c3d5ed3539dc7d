/*
 * Builds icon images in memory for tests, either as an uncompressed bitmap with a header, palette,
 * colour rows and optional mask, or as a PNG. Both take pixels row by row from the top; the bitmap
 * writer flips them, while the PNG writer only reorders channels. Nothing checks the pixel count,
 * so callers must supply width times height values.
 */
#include "qel_test/icon_builder.h"

#include <png.h>

#include <cstring>

namespace qel::test {
namespace {

void PutLe16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void PutLe32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::size_t RowStride(std::uint32_t width, std::uint32_t bits_per_pixel) {
  // Rows are padded to whole 32-bit words: 3 pixels at 24 bits make 72 bits, which round up to 3
  // words, or 12 bytes.
  return ((std::size_t{width} * bits_per_pixel + 31) / 32) * 4;
}

}  // namespace

std::vector<std::uint8_t> BuildIconBitmap(const IconBitmapSpec& spec) {
  std::vector<std::uint8_t> out;
  PutLe32(out, 40);
  PutLe32(out, spec.width);
  PutLe32(out, spec.height * 2);  // colour rows and mask rows
  PutLe16(out, 1);
  PutLe16(out, spec.bits_per_pixel);
  PutLe32(out, 0);  // no compression
  PutLe32(out, 0);
  PutLe32(out, 0);
  PutLe32(out, 0);
  PutLe32(out, static_cast<std::uint32_t>(spec.palette.size()));
  PutLe32(out, 0);
  // The top byte of a palette entry is reserved, so any alpha is cleared.
  for (std::uint32_t entry : spec.palette) PutLe32(out, entry & 0x00FFFFFF);

  std::size_t stride = RowStride(spec.width, spec.bits_per_pixel);
  for (std::uint32_t row = 0; row < spec.height; ++row) {
    // Bottom row first.
    std::uint32_t y = spec.height - 1 - row;
    std::vector<std::uint8_t> bytes(stride, 0);
    for (std::uint32_t x = 0; x < spec.width; ++x) {
      std::uint32_t value = spec.pixels[std::size_t{y} * spec.width + x];
      switch (spec.bits_per_pixel) {
        case 32:
          bytes[x * 4] = static_cast<std::uint8_t>(value);
          bytes[x * 4 + 1] = static_cast<std::uint8_t>(value >> 8);
          bytes[x * 4 + 2] = static_cast<std::uint8_t>(value >> 16);
          bytes[x * 4 + 3] = static_cast<std::uint8_t>(value >> 24);
          break;
        case 24:
          bytes[x * 3] = static_cast<std::uint8_t>(value);
          bytes[x * 3 + 1] = static_cast<std::uint8_t>(value >> 8);
          bytes[x * 3 + 2] = static_cast<std::uint8_t>(value >> 16);
          break;
        default: {
          std::size_t bit = std::size_t{x} * spec.bits_per_pixel;
          // The leftmost pixel takes the highest bits. At 4 bits, x = 3 starts at bit 12, so it
          // lands in byte 1 with shift 0, the low nibble. Values must fit the depth, or they spill
          // into neighbouring pixels.
          unsigned shift = 8 - spec.bits_per_pixel - static_cast<unsigned>(bit % 8);
          bytes[bit / 8] |= static_cast<std::uint8_t>(value << shift);
          break;
        }
      }
    }
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  if (spec.include_mask) {
    std::size_t mask_stride = RowStride(spec.width, 1);
    for (std::uint32_t row = 0; row < spec.height; ++row) {
      std::uint32_t y = spec.height - 1 - row;
      std::vector<std::uint8_t> bytes(mask_stride, 0);
      for (std::uint32_t x = 0; x < spec.width; ++x) {
        std::size_t index = std::size_t{y} * spec.width + x;
        if (!spec.transparent.empty() && spec.transparent[index]) {
          // A set bit marks a transparent pixel. With an empty transparent list the mask is still
          // written, all zero.
          bytes[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        }
      }
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
  }
  return out;
}

std::vector<std::uint8_t> BuildIconPng(std::uint32_t width, std::uint32_t height,
                                       const std::vector<std::uint32_t>& pixels) {
  std::vector<std::uint8_t> rgba;
  rgba.reserve(pixels.size() * 4);
  for (std::uint32_t argb : pixels) {
    // libpng's RGBA format wants the bytes in memory order R, G, B, A, whereas the input packs
    // alpha in the top byte.
    rgba.push_back(static_cast<std::uint8_t>(argb >> 16));
    rgba.push_back(static_cast<std::uint8_t>(argb >> 8));
    rgba.push_back(static_cast<std::uint8_t>(argb));
    rgba.push_back(static_cast<std::uint8_t>(argb >> 24));
  }
  png_image image;
  std::memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the size needed; the second call then writes the data.
  // A failure in either call gives an empty vector.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr)) return {};
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr)) return {};
  out.resize(size);
  return out;
}

}  // namespace qel::test
