// Resolve copies and clears of the CPU EDRAM model, texel by texel.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "qel/graphics/texture_util.h"
#include "qel/graphics/xenos.h"
#include "qel_test/edram_model.h"
#include "qel_test/scaled_resolve_layout.h"

namespace qel::test {

namespace {

// Swaps the two bytes inside each 16-bit half and leaves the halves in place, so 0x11223344
// becomes 0x22114433.
std::uint32_t Swap8In16(std::uint32_t w) { return ((w & 0x00FF00FF) << 8) | ((w >> 8) & 0x00FF00FF); }
std::uint32_t Swap8In32(std::uint32_t w) { return __builtin_bswap32(w); }
std::uint32_t Swap16In32(std::uint32_t w) { return (w << 16) | (w >> 16); }

float Bits(std::uint32_t w) { return std::bit_cast<float>(w); }

float Snorm16(std::uint32_t bits) {
  const auto value = static_cast<std::int16_t>(bits & 0xFFFF);
  return std::max(float(value) * (32.0f / 32767.0f), -1.0f);
}

// Unpacks one EDRAM sample into four floats so that samples can be summed and re-encoded. Formats
// without a case of their own pass their raw words through as float bits, and absent channels read
// as 0.
std::array<float, 4> Decode(const std::vector<std::uint32_t>& words, std::uint32_t address,
                            bool is_64bpp, std::uint32_t format) {
  // The resolve loop adds neighbour offsets to an address that has already been wrapped, so the
  // index is reduced again here to stay inside the vector.
  const std::uint32_t w0 = words[address % words.size()];
  if (is_64bpp) {
    const std::uint32_t w1 = words[(address + 1) % words.size()];
    switch (format) {
      case 5:
        return {Snorm16(w0), Snorm16(w0 >> 16), Snorm16(w1), Snorm16(w1 >> 16)};
      case 7:
        return {EdramHalfToFloat(w0 & 0xFFFF), EdramHalfToFloat(w0 >> 16),
                EdramHalfToFloat(w1 & 0xFFFF), EdramHalfToFloat(w1 >> 16)};
      default:
        return {Bits(w0), Bits(w1), 0, 0};
    }
  }
  switch (format) {
    case 0:
    case 1:
      return {float(w0 & 0xFF) * (1.0f / 255.0f), float((w0 >> 8) & 0xFF) * (1.0f / 255.0f),
              float((w0 >> 16) & 0xFF) * (1.0f / 255.0f), float(w0 >> 24) * (1.0f / 255.0f)};
    case 2:
    case 10:
      return {float(w0 & 0x3FF) * (1.0f / 1023.0f), float((w0 >> 10) & 0x3FF) * (1.0f / 1023.0f),
              float((w0 >> 20) & 0x3FF) * (1.0f / 1023.0f), float(w0 >> 30) * (1.0f / 3.0f)};
    case 3:
    case 12:
      return {graphics::xenos::Float7e3To32(w0), graphics::xenos::Float7e3To32(w0 >> 10),
              graphics::xenos::Float7e3To32(w0 >> 20), float(w0 >> 30) * (1.0f / 3.0f)};
    case 4:
      return {Snorm16(w0), Snorm16(w0 >> 16), 0, 0};
    case 6:
      return {EdramHalfToFloat(w0 & 0xFFFF), EdramHalfToFloat(w0 >> 16), 0, 0};
    default:
      return {Bits(w0), 0, 0, 0};
  }
}

// Clamps to 0..1, scales and rounds halves up: 0.5 with a maximum of 31 gives 15.5 + 0.5 = 16. The
// clamp also keeps each field from spilling into its neighbour when Encode ORs the fields
// together.
std::uint32_t Unorm(float value, std::uint32_t max_value) {
  const float clamped = std::min(std::max(value, 0.0f), 1.0f);
  return std::uint32_t(clamped * float(max_value) + 0.5f);
}

// The destination texel's bytes, words in host order before the swap.
std::vector<std::uint32_t> Encode(std::uint32_t shader_index, std::uint32_t dest_format,
                                  const std::array<float, 4>& c) {
  // The index fixes the texel size: 5 yields 16 bits in one word, 6 one word, 7 two words and the
  // default four. TexelBytes reads as many words as the size derived from the same index, so the
  // two must agree. Index 4 is packed by the caller and doesn't come here.
  switch (shader_index) {
    case 5:
      switch (dest_format) {
        case 3:
          return {Unorm(c[0], 31) | Unorm(c[1], 31) << 5 | Unorm(c[2], 31) << 10 |
                  Unorm(c[3], 1) << 15};
        case 4:
          return {Unorm(c[0], 31) | Unorm(c[1], 63) << 5 | Unorm(c[2], 31) << 11};
        case 5:
          return {Unorm(c[0], 31) | Unorm(c[1], 31) << 5 | Unorm(c[2], 63) << 10};
        case 10:
          return {Unorm(c[0], 255) | Unorm(c[1], 255) << 8};
        case 15:
          return {Unorm(c[0], 15) | Unorm(c[1], 15) << 4 | Unorm(c[2], 15) << 8 |
                  Unorm(c[3], 15) << 12};
        case 24:
          return {Unorm(c[0], 65535)};
        default:
          return {EdramFloatToHalf(c[0])};
      }
    case 6:
      switch (dest_format) {
        case 6:
        case 14:
        case 50:
          return {Unorm(c[0], 255) | Unorm(c[1], 255) << 8 | Unorm(c[2], 255) << 16 |
                  Unorm(c[3], 255) << 24};
        case 7:
        case 54:
          return {Unorm(c[0], 1023) | Unorm(c[1], 1023) << 10 | Unorm(c[2], 1023) << 20 |
                  Unorm(c[3], 3) << 30};
        case 16:
        case 55:
          return {Unorm(c[0], 2047) | Unorm(c[1], 2047) << 11 | Unorm(c[2], 1023) << 22};
        case 17:
        case 56:
          return {Unorm(c[0], 1023) | Unorm(c[1], 2047) << 10 | Unorm(c[2], 2047) << 21};
        case 25:
          return {Unorm(c[0], 65535) | Unorm(c[1], 65535) << 16};
        case 31:
          return {EdramFloatToHalf(c[0]) | EdramFloatToHalf(c[1]) << 16};
        default:
          return {std::bit_cast<std::uint32_t>(c[0])};
      }
    case 7:
      if (dest_format == 26) {
        return {Unorm(c[0], 65535) | Unorm(c[1], 65535) << 16,
                Unorm(c[2], 65535) | Unorm(c[3], 65535) << 16};
      }
      if (dest_format == 32) {
        return {EdramFloatToHalf(c[0]) | EdramFloatToHalf(c[1]) << 16,
                EdramFloatToHalf(c[2]) | EdramFloatToHalf(c[3]) << 16};
      }
      return {std::bit_cast<std::uint32_t>(c[0]), std::bit_cast<std::uint32_t>(c[1])};
    default:
      return {std::bit_cast<std::uint32_t>(c[0]), std::bit_cast<std::uint32_t>(c[1]),
              std::bit_cast<std::uint32_t>(c[2]), std::bit_cast<std::uint32_t>(c[3])};
  }
}

// The byte order of a texel of 1 << bpp_log2 bytes, as a list of its bytes.
std::vector<std::uint8_t> TexelBytes(std::vector<std::uint32_t> texel, std::uint32_t bpp_log2,
                                     std::uint32_t endian) {
  // The texel must hold enough words for this many bytes. It is taken by value, so the swaps below
  // don't touch the caller's copy. A swap mode wider than the texel matches no branch and leaves
  // the words as they are.
  const std::uint32_t bytes = 1u << bpp_log2;
  if (bpp_log2 == 1 && endian == 1) {
    texel[0] = Swap8In16(texel[0]);
  } else if (bpp_log2 >= 2) {
    if (endian == 1) {
      for (auto& w : texel) w = Swap8In16(w);
    } else if (endian == 2) {
      for (auto& w : texel) w = Swap8In32(w);
    } else if (endian == 3) {
      for (auto& w : texel) w = Swap16In32(w);
    } else if (endian == 4 && bpp_log2 >= 3) {
      // Exchanging the words of each pair and then reversing the bytes in each word reverses all
      // eight bytes: 0x03020100, 0x07060504 comes out as bytes 07 06 05 04 03 02 01 00.
      for (std::size_t i = 0; i + 1 < texel.size(); i += 2) std::swap(texel[i], texel[i + 1]);
      for (auto& w : texel) w = Swap8In32(w);
    } else if (endian == 5 && bpp_log2 == 4) {
      std::reverse(texel.begin(), texel.end());
      for (auto& w : texel) w = Swap8In32(w);
    }
  }
  std::vector<std::uint8_t> out(bytes);
  // Shifting takes the low byte of each word first whatever the host's byte order, so the swaps
  // above alone decide the result.
  for (std::uint32_t i = 0; i < bytes; ++i) out[i] = std::uint8_t(texel[i / 4] >> (8 * (i % 4)));
  return out;
}

}  // namespace

// Maps a sample position to a word index. A tile is 1280 words at scale 1: 80x16 samples, or 40x16
// two-word samples at 64bpp. At 32bpp colour with base 0, pitch 2 and scale 1, sample (85, 18)
// lies in tile 1 * 2 + 1 = 3 at column 5, row 2, giving 3 * 1280 + 2 * 80 + 5 = 4005.
std::uint32_t EdramSampleAddress(std::uint32_t x, std::uint32_t y, bool is_64bpp,
                                 std::uint32_t base_tiles, std::uint32_t pitch_tiles,
                                 bool is_depth, std::uint32_t scale_x, std::uint32_t scale_y) {
  const std::uint32_t tw = (is_64bpp ? 40 : 80) * scale_x;
  const std::uint32_t th = 16 * scale_y;
  std::uint32_t column = x % tw;
  // Depth tiles have their left and right halves exchanged: in an 80-wide tile column 10 maps to
  // 50, and 50 maps back to 10.
  if (is_depth) column = (column + tw / 2) % tw;
  const std::uint64_t tile = base_tiles + std::uint64_t(y / th) * pitch_tiles + x / tw;
  const std::uint64_t address = tile * 1280 * scale_x * scale_y +
                                (std::uint64_t(y % th) * tw + column) * (is_64bpp ? 2 : 1);
  // Tiles past 2047 wrap to the start. At 64bpp the result stays even, because both the address
  // and the modulus are even, so the sample's second word at address + 1 is also in range.
  return std::uint32_t(address % (std::uint64_t(2048) * 1280 * scale_x * scale_y));
}

std::uint32_t EdramFloatToHalf(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t sign = (bits >> 16) & 0x8000;
  const float magnitude = std::fabs(value);
  if (std::isnan(value)) return sign | 0x7E00;
  // 65520 is halfway between the largest finite half, 65504, and 65536. Rounding to even takes the
  // tie upwards, so infinity starts exactly here.
  if (magnitude >= 65520.0f) return sign | 0x7C00;
  // Anything under 2^-25, half of the smallest denormal, rounds to a signed zero.
  if (magnitude < std::ldexp(1.0f, -24) * 0.5f) return sign;
  // Scaled to units of the half's last place, rounded to nearest even.
  int exponent;
  std::frexp(magnitude, &exponent);  // magnitude = m * 2^exponent, m in [0.5, 1)
  // The floor of -14 gives all denormals the fixed unit 2^-24. For 1.0, frexp returns exponent 1,
  // so this is 0, units is 1024 and biased is 15, which packs to 0x3C00.
  const int half_exponent = std::max(exponent - 1, -14);
  const float units = std::nearbyint(std::ldexp(magnitude, 10 - half_exponent));
  std::uint32_t mantissa = std::uint32_t(units);
  std::uint32_t biased = std::uint32_t(half_exponent + 15);
  // Rounding can carry into the next power of two. A value just under 2 rounds to 2048 units,
  // which becomes 1024 with the exponent raised by one, or 0x4000.
  if (mantissa >= 2048) {
    mantissa >>= 1;
    ++biased;
  }
  // A denormal that rounds up to 1024 falls through with biased at 1 and correctly becomes the
  // smallest normal, 0x0400.
  if (mantissa < 1024) return sign | mantissa;  // a denormal
  return sign | (biased << 10) | (mantissa & 0x3FF);
}

// Indices 0 to 3 copy raw words, changing at most the red and blue order; from 4 up, samples are
// decoded, averaged, scaled and re-encoded. Both paths meet at TexelBytes and the destination
// address. The words vector must cover the whole modelled EDRAM at this scale, since the raw path
// indexes it without a check.
void EdramResolveCopyTexels(const std::vector<std::uint32_t>& words, std::uint32_t shader_index,
                            const EdramResolveConstants& k, std::uint32_t height_div_8,
                            std::uint32_t sx, std::uint32_t sy, std::vector<std::uint8_t>& dest) {
  const bool scaled = sx > 1 || sy > 1;
  const bool fast = shader_index < 4;
  const std::uint32_t msaa = (k.edram_info >> 10) & 3;
  const bool is_depth = (k.edram_info >> 12) & 1;
  const std::uint32_t pitch_tiles = k.edram_info & 0x3FF;
  const std::uint32_t base_tiles = (k.edram_info >> 13) & 0x7FF;
  const std::uint32_t format = (k.edram_info >> 24) & 0xF;
  const bool source_64bpp = fast ? shader_index >= 2 : ((k.edram_info >> 28) & 1) != 0;
  const bool fill = scaled && ((k.edram_info >> 29) & 1);
  const std::uint32_t select = (k.dest_coordinate_info >> 28) & 7;
  // The first sample to read: bit 0 is its row and bit 1 its column. Averaging modes start from
  // the top sample of their set, so 5 starts at sample 2 and 4, 6 and 7 start at sample 0.
  const std::uint32_t s0 = select <= 3 ? select : (select == 5 ? 2 : 0);
  // The grid of samples: the fast 1x/2x copies never widen x, the 4x ones
  // always widen both.
  std::uint32_t mx = msaa >= 2, my = msaa >= 1;
  std::uint32_t column = (s0 >> 1) & 1;
  if (shader_index == 0 || shader_index == 2) {
    mx = 0;
    column = 0;
  } else if (shader_index == 1 || shader_index == 3) {
    mx = my = 1;
    if (shader_index == 1) column = (select == 2 || select == 3) ? 1 : 0;
  }
  const std::uint32_t row = s0 & 1;
  // For converting copies the index encodes the texel size, from 4 for one byte up to 8 for
  // sixteen.
  const std::uint32_t bpp_log2 = fast ? (shader_index >= 2 ? 3 : 2) : shader_index - 4;
  const bool swap_rb = (k.dest_info >> 24) & 1;
  const std::uint32_t endian = k.dest_info & 7;
  const std::uint32_t dest_format = (k.dest_info >> 7) & 0x3F;
  // Moves bits 16 to 21 to the top and shifts back arithmetically to sign-extend them, giving -32
  // to 31. A field of 0x3F is -1, which halves the values.
  const int bias = int(std::int32_t(k.dest_info << 10) >> 26);
  float multiplier = std::ldexp(1.0f, bias);
  // The samples are summed first, so the divisor for four or two of them is folded into the bias
  // multiplier.
  if (select >= 6) {
    multiplier *= 0.25f;
  } else if (select >= 4) {
    multiplier *= 0.5f;
  }
  const std::uint32_t width = ((k.coordinate_info >> 5) & 0x7FF) * 8 * sx;
  const std::uint32_t height = height_div_8 * 8 * sy;
  const std::uint32_t x_offset = (k.coordinate_info & 0xF) * 8 * sx;
  const std::uint32_t y_offset = ((k.coordinate_info >> 4) & 1) * 8 * sy;
  const std::uint32_t dest_x_offset = ((k.dest_coordinate_info >> 20) & 0xF) * 8 * sx;
  const std::uint32_t dest_y_offset = ((k.dest_coordinate_info >> 24) & 0xF) * 8 * sy;
  // Pitch and height stay in unscaled texels, unlike the extents and offsets above.
  const std::uint32_t pitch = (k.dest_coordinate_info & 0x3FF) * 32;
  const std::uint32_t dest_height = ((k.dest_coordinate_info >> 10) & 0x3FF) * 32;
  const bool is_3d = (k.dest_info >> 3) & 1;
  const std::uint32_t slice = (k.dest_info >> 4) & 7;
  auto tiled = [&](std::uint32_t x, std::uint32_t y) {
    return std::uint32_t(is_3d ? graphics::texture_util::GetTiledOffset3D(
                                     std::int32_t(x), std::int32_t(y), std::int32_t(slice), pitch,
                                     dest_height, bpp_log2)
                               : graphics::texture_util::GetTiledOffset2D(
                                     std::int32_t(x), std::int32_t(y), pitch, bpp_log2));
  };
  for (std::uint32_t y = 0; y < height; ++y) {
    // With fill on, the first half-pixel of rows and columns repeats the one after it: at scale 3,
    // row 0 reads row 1. The write position below still uses the original x and y.
    const std::uint32_t read_y = fill ? std::max(y, sy / 2) : y;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t read_x = fill ? std::max(x, sx / 2) : x;
      // Pixels become samples only after the offset is added: with x doubled, pixel 5 at offset 8
      // in column 1 reads sample 13 * 2 + 1 = 27.
      const std::uint32_t grid_x = ((read_x + x_offset) << mx) + column;
      const std::uint32_t grid_y = ((read_y + y_offset) << my) + row;
      std::vector<std::uint32_t> texel;
      if (fast) {
        const std::uint32_t address = EdramSampleAddress(grid_x, grid_y, source_64bpp, base_tiles,
                                                         pitch_tiles, is_depth && !source_64bpp,
                                                         sx, sy);
        texel.push_back(words[address]);
        if (source_64bpp) texel.push_back(words[(address + 1) % words.size()]);
        if (swap_rb && !is_depth) {
          std::uint32_t& w = texel[0];
          if (!source_64bpp && format <= 1) {
            // Exchanges bits 0-7 with bits 16-23, so 0x44332211 becomes 0x44112233.
            w = (w & 0xFF00FF00) | (w & 0xFF) << 16 | ((w >> 16) & 0xFF);
          } else if (!source_64bpp && (format == 2 || format == 3 || format == 10 || format == 12)) {
            w = (w & 0xC00FFC00) | (w & 0x3FF) << 20 | ((w >> 20) & 0x3FF);
          } else if (source_64bpp && (format == 5 || format == 7)) {
            // Red is the low half of the first word and blue the low half of the second. Both are
            // saved before either word is overwritten.
            const std::uint32_t low0 = texel[0] & 0xFFFF, low1 = texel[1] & 0xFFFF;
            texel[0] = (texel[0] & 0xFFFF0000) | low1;
            texel[1] = (texel[1] & 0xFFFF0000) | low0;
          }
        }
      } else {
        const std::uint32_t address = EdramSampleAddress(grid_x, grid_y, source_64bpp, base_tiles,
                                                         pitch_tiles, false, sx, sy);
        std::array<float, 4> c = Decode(words, address, source_64bpp, format);
        std::vector<std::uint32_t> extra;
        // One sample row is 80 * sx words at either size, as 64bpp rows hold half as many samples
        // of two words each. When rows are doubled the starting row is even, so the next one is
        // still in the same tile.
        if (select >= 4) extra.push_back(address + 80 * sx);
        if (select >= 6) {
          extra.push_back(address + (source_64bpp ? 2 : 1));
          extra.push_back(address + 80 * sx + (source_64bpp ? 2 : 1));
        }
        for (std::uint32_t other : extra) {
          const auto d = Decode(words, other, source_64bpp, format);
          for (int i = 0; i < 4; ++i) c[i] += d[i];
        }
        for (float& v : c) v *= multiplier;
        // Only one channel fits in a byte. With the swap on, it is the one that would have landed
        // in red: blue for the listed formats, or the second channel of the other 64bpp ones.
        if (shader_index == 4) {
          std::uint32_t component = 0;
          if (swap_rb) {
            if (source_64bpp) {
              component = (format == 5 || format == 7) ? 2 : 1;
            } else if (format <= 3 || format == 10 || format == 12) {
              component = 2;
            }
          }
          texel.push_back(Unorm(c[component], 255));
        } else {
          if (swap_rb) std::swap(c[0], c[2]);
          texel = Encode(shader_index, dest_format, c);
        }
      }
      const std::vector<std::uint8_t> bytes = TexelBytes(texel, bpp_log2, endian);
      const std::uint32_t dx = x + dest_x_offset, dy = y + dest_y_offset;
      std::uint64_t offset;
      if (scaled) {
        // The scaled layout gets no dest_base, so a scaled destination is indexed from its own
        // start.
        offset = ScaledResolveTexelAddress(dx, dy, sx, sy, bpp_log2, tiled);
      } else {
        offset = std::uint64_t(k.dest_base) + tiled(dx, dy);
      }
      // A texel that would run past the end of the destination is skipped whole, never partly
      // written.
      if (offset + bytes.size() > dest.size()) continue;
      std::memcpy(dest.data() + offset, bytes.data(), bytes.size());
    }
  }
}

// Fills every sample of the rectangle's pixels, using the same address mapping as the copies. The
// extents and offsets are widened by the sample grid, so at 4x an 8x8 pixel block covers 16x16
// samples.
void EdramClearRectangle(std::vector<std::uint32_t>& words, bool is_64bpp, std::uint32_t low,
                         std::uint32_t high, std::uint32_t edram_info,
                         std::uint32_t coordinate_info, std::uint32_t height_div_8,
                         std::uint32_t sx, std::uint32_t sy) {
  const std::uint32_t msaa = (edram_info >> 10) & 3;
  const std::uint32_t mx = msaa >= 2, my = msaa >= 1;
  // The half-tile exchange applies to 32bpp only, as in the raw copies, so a cleared depth area is
  // found again by a depth copy.
  const bool is_depth = !is_64bpp && ((edram_info >> 12) & 1);
  const std::uint32_t pitch_tiles = edram_info & 0x3FF;
  const std::uint32_t base_tiles = (edram_info >> 13) & 0x7FF;
  const std::uint32_t width = (((coordinate_info >> 5) & 0x7FF) * 8 * sx) << mx;
  const std::uint32_t height = (height_div_8 * 8 * sy) << my;
  const std::uint32_t x0 = ((coordinate_info & 0xF) * 8 * sx) << mx;
  const std::uint32_t y0 = (((coordinate_info >> 4) & 1) * 8 * sy) << my;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t address = EdramSampleAddress(x0 + x, y0 + y, is_64bpp, base_tiles,
                                                       pitch_tiles, is_depth, sx, sy);
      words[address] = low;
      // No wrap is needed, because 64bpp sample addresses are even.
      if (is_64bpp) words[address + 1] = high;
    }
  }
}

}  // namespace qel::test
