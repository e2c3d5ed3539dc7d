#pragma once

// Decoding of window icon data given in the format of an icon resource: one
// image of an icon file, either a device-independent bitmap (the header
// without a file header, twice the image height for the colour and the mask
// rows) or a PNG stream.
//
// The input is untrusted: every size is checked against the data before it
// is read. Any thread; no state.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qel::ui {

struct IconImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Top row first, 4 bytes per pixel: red, green, blue, alpha.
  std::vector<std::uint8_t> rgba;
};

// Icons are at most this many pixels wide and high.
inline constexpr std::uint32_t kMaxIconExtent = 1024;

// The image, or nothing with the reason in `error` when the data is not an
// icon image this decoder reads: bitmaps of 1, 4, 8, 24 or 32 bits per pixel
// without compression, and PNG streams.
std::optional<IconImage> DecodeIconResource(const void* data, std::size_t size, std::string& error);

}  // namespace qel::ui
