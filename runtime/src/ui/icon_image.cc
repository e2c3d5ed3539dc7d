// Icon resource images: bitmaps with their transparency mask, and PNG.

#include "ui/icon_image.h"

#include <png.h>

#include <cstring>

namespace qel::ui {
namespace {

constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Also covers the fixed header fields read below, the last of which ends at byte 36.
constexpr std::size_t kBitmapInfoHeaderSize = 40;

// Assembled byte by byte, so neither the alignment of the data nor the host's byte order matters.
std::uint16_t ReadLe16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t ReadLe32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

// Bytes of one bitmap row, padded to 32 bits.
std::size_t RowStride(std::uint32_t width, std::uint32_t bits_per_pixel) {
  // Three pixels of 24 bits are 72 bits: (72 + 31) / 32 = 3 words, so 9 bytes of pixels take a
  // 12-byte row.
  return ((std::size_t{width} * bits_per_pixel + 31) / 32) * 4;
}

// Uses libpng's simplified reader in two steps: the first reads the header, so that the size can
// be judged, and the second decodes the pixels.
std::optional<IconImage> DecodePng(const std::uint8_t* data, std::size_t size, std::string& error) {
  png_image image;
  std::memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data, size)) {
    error = std::string("unreadable PNG: ") + image.message;
    return std::nullopt;
  }
  // Checked before the buffer is sized, which bounds it to 1024 * 1024 * 4 bytes, or 4 MiB.
  if (image.width == 0 || image.height == 0 || image.width > kMaxIconExtent ||
      image.height > kMaxIconExtent) {
    error = "PNG icon size out of range";
    // The reader is still open after the first step, so leaving here without this call would leak
    // its state.
    png_image_free(&image);
    return std::nullopt;
  }
  // Makes libpng convert other colour types to 8-bit RGBA, the layout of IconImage. It must be set
  // before PNG_IMAGE_SIZE, which computes from the format.
  image.format = PNG_FORMAT_RGBA;
  IconImage icon;
  icon.width = image.width;
  icon.height = image.height;
  icon.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, icon.rgba.data(), 0, nullptr)) {
    error = std::string("unreadable PNG: ") + image.message;
    png_image_free(&image);
    return std::nullopt;
  }
  return icon;
}

// Works out where the header, palette, colour rows and mask rows lie, checks those offsets against
// the size, and only then reads pixels. Colours come first; a second pass may replace the alpha
// from the mask.
std::optional<IconImage> DecodeBitmap(const std::uint8_t* data, std::size_t size,
                                      std::string& error) {
  if (size < kBitmapInfoHeaderSize) {
    error = "icon data shorter than a bitmap header";
    return std::nullopt;
  }
  std::uint32_t header_size = ReadLe32(data);
  auto width = static_cast<std::int32_t>(ReadLe32(data + 4));
  auto double_height = static_cast<std::int32_t>(ReadLe32(data + 8));
  std::uint16_t planes = ReadLe16(data + 12);
  std::uint16_t bits_per_pixel = ReadLe16(data + 14);
  std::uint32_t compression = ReadLe32(data + 16);
  std::uint32_t colors_used = ReadLe32(data + 32);
  // A longer header is accepted; its extra bytes are skipped because the palette is taken to start
  // at header_size.
  if (header_size < kBitmapInfoHeaderSize || header_size > size) {
    error = "bad bitmap header size";
    return std::nullopt;
  }
  // The height counts the colour rows and the mask rows; a negative height
  // (top-down) does not occur in icons.
  if (width <= 0 || double_height <= 0 || double_height % 2 != 0 ||
      static_cast<std::uint32_t>(width) > kMaxIconExtent ||
      static_cast<std::uint32_t>(double_height / 2) > kMaxIconExtent) {
    error = "icon bitmap size out of range";
    return std::nullopt;
  }
  if (planes != 1 || compression != 0) {
    error = "compressed or multi-plane icon bitmaps are not supported";
    return std::nullopt;
  }
  if (bits_per_pixel != 1 && bits_per_pixel != 4 && bits_per_pixel != 8 && bits_per_pixel != 24 &&
      bits_per_pixel != 32) {
    error = "unsupported icon bit depth " + std::to_string(bits_per_pixel);
    return std::nullopt;
  }
  auto w = static_cast<std::uint32_t>(width);
  auto h = static_cast<std::uint32_t>(double_height / 2);

  std::size_t palette_entries = 0;
  if (bits_per_pixel <= 8) {
    std::size_t max_entries = std::size_t{1} << bits_per_pixel;
    // A count of zero stands for the full palette, so a 4-bit image then has 16 entries. Above 8
    // bits the count is ignored and the colour rows follow the header directly.
    palette_entries = colors_used ? colors_used : max_entries;
    if (palette_entries > max_entries) {
      error = "icon palette larger than its bit depth allows";
      return std::nullopt;
    }
  }
  // For a 32 by 32 image of 4 bits with a 40-byte header and 16 palette entries, colours start at
  // 104, the mask at 104 + 16 * 32 = 616, and the end is 616 + 4 * 32 = 744.
  std::size_t palette_offset = header_size;
  std::size_t color_offset = palette_offset + palette_entries * 4;
  std::size_t color_stride = RowStride(w, bits_per_pixel);
  std::size_t mask_offset = color_offset + color_stride * h;
  std::size_t mask_stride = RowStride(w, 1);
  std::size_t end = mask_offset + mask_stride * h;
  // A 32-bit image carries its own alpha; its mask may be left out.
  bool has_mask = end <= size;
  // Even without a mask the colour rows must be complete. The palette lies before them, so this
  // check covers it too.
  if (!has_mask && (bits_per_pixel != 32 || mask_offset > size)) {
    error = "icon data shorter than its bitmap";
    return std::nullopt;
  }

  IconImage icon;
  icon.width = w;
  icon.height = h;
  icon.rgba.resize(std::size_t{w} * h * 4);
  bool any_alpha = false;
  for (std::uint32_t y = 0; y < h; ++y) {
    // Bitmap rows are stored bottom-up.
    const std::uint8_t* row = data + color_offset + color_stride * (h - 1 - y);
    std::uint8_t* out = icon.rgba.data() + std::size_t{y} * w * 4;
    for (std::uint32_t x = 0; x < w; ++x, out += 4) {
      std::uint8_t b = 0, g = 0, r = 0, a = 0xFF;
      if (bits_per_pixel == 32) {
        b = row[x * 4];
        g = row[x * 4 + 1];
        r = row[x * 4 + 2];
        a = row[x * 4 + 3];
        // Gathered over the whole image, since one nonzero alpha is enough to keep the stored
        // alpha and ignore the mask.
        any_alpha = any_alpha || a != 0;
      } else if (bits_per_pixel == 24) {
        b = row[x * 3];
        g = row[x * 3 + 1];
        r = row[x * 3 + 2];
      } else {
        std::size_t bit = std::size_t{x} * bits_per_pixel;
        // The leftmost pixel sits in the highest bits. At 4 bits, x = 2 gives bit 8 and shift 4,
        // the high half of byte 1; x = 3 gives bit 12 and shift 0, the low half.
        unsigned shift = 8 - bits_per_pixel - static_cast<unsigned>(bit % 8);
        std::size_t index = (row[bit / 8] >> shift) & ((1u << bits_per_pixel) - 1);
        // A palette may be shorter than the depth allows: with 10 entries at 8 bits, index 10
        // would read colour rows as a palette entry.
        if (index >= palette_entries) {
          error = "icon pixel outside its palette";
          return std::nullopt;
        }
        const std::uint8_t* entry = data + palette_offset + index * 4;
        b = entry[0];
        g = entry[1];
        r = entry[2];
      }
      out[0] = r;
      out[1] = g;
      out[2] = b;
      out[3] = a;
    }
  }
  // The mask gives the transparency of images without alpha of their own
  // (and of 32-bit images whose alpha is all zero, an older form).
  if (has_mask && (bits_per_pixel != 32 || !any_alpha)) {
    for (std::uint32_t y = 0; y < h; ++y) {
      const std::uint8_t* row = data + mask_offset + mask_stride * (h - 1 - y);
      std::uint8_t* out = icon.rgba.data() + std::size_t{y} * w * 4;
      for (std::uint32_t x = 0; x < w; ++x) {
        // A set bit means transparent, highest bit first: x = 10 reads bit 5 of byte 1. The colour
        // bytes stay as they are.
        bool transparent = (row[x / 8] >> (7 - x % 8)) & 1;
        out[x * 4 + 3] = transparent ? 0 : 0xFF;
      }
    }
  }
  return icon;
}

}  // namespace

// Chooses the decoder by the PNG signature alone; other data is tried as a bitmap. On success
// error keeps its earlier content.
std::optional<IconImage> DecodeIconResource(const void* data, std::size_t size,
                                            std::string& error) {
  if (!data || size == 0) {
    error = "no icon data";
    return std::nullopt;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  if (size >= sizeof(kPngSignature) &&
      std::memcmp(bytes, kPngSignature, sizeof(kPngSignature)) == 0) {
    return DecodePng(bytes, size, error);
  }
  return DecodeBitmap(bytes, size, error);
}

}  // namespace qel::ui
