#include "qel/graphics/texture_conversion.h"

#include <cstring>

#include "graphics/texture_math.h"
#include "qel/core/memory.h"

namespace qel::graphics::texture_conversion {

void CopySwapBlock(xenos::Endian endian, void* output, const void* input, std::size_t length) {
  std::size_t unit_size;
  switch (endian) {
    case xenos::Endian::k8in16:
      unit_size = 2;
      memory::copy_and_swap_16_unaligned(output, input, length / 2);
      break;
    case xenos::Endian::k8in32:
      unit_size = 4;
      memory::copy_and_swap_32_unaligned(output, input, length / 4);
      break;
    case xenos::Endian::k16in32:
      unit_size = 4;
      memory::copy_and_swap_16_in_32_unaligned(output, input, length / 4);
      break;
    default:
      std::memcpy(output, input, length);
      return;
  }
  // A block shorter than (or not a multiple of) the swap unit still gets
  // every byte written rather than leaving the output's tail undefined.
  const std::size_t swapped = length / unit_size * unit_size;
  if (swapped != length) {
    std::memcpy(static_cast<std::uint8_t*>(output) + swapped,
                static_cast<const std::uint8_t*>(input) + swapped, length - swapped);
  }
}

void ConvertTexelCTX1ToR8G8(xenos::Endian endian, void* output, const void* input,
                            std::size_t output_pitch) {
  std::uint8_t block[8];
  CopySwapBlock(endian, block, input, sizeof(block));
  // Two endpoints per channel and two points between them at 1/3 and 2/3,
  // truncated as the texture unit does with single-precision weights.
  auto palette = [](std::uint8_t a, std::uint8_t b, std::uint8_t* out) {
    out[0] = a;
    out[1] = b;
    out[2] = std::uint8_t(float(a) * (2.0f / 3.0f) + float(b) * (1.0f / 3.0f));
    out[3] = std::uint8_t(float(a) * (1.0f / 3.0f) + float(b) * (2.0f / 3.0f));
  };
  std::uint8_t first[4];
  std::uint8_t second[4];
  palette(block[1], block[3], first);
  palette(block[0], block[2], second);
  const std::uint32_t indices = std::uint32_t(block[4]) | (std::uint32_t(block[5]) << 8) |
                                (std::uint32_t(block[6]) << 16) |
                                (std::uint32_t(block[7]) << 24);
  auto* out = static_cast<std::uint8_t*>(output);
  for (std::uint32_t texel = 0; texel < 16; ++texel) {
    const std::uint32_t index = (indices >> (2 * texel)) & 3;
    std::uint8_t* dest = out + (texel / 4) * output_pitch + (texel % 4) * 2;
    dest[0] = first[index];
    dest[1] = second[index];
  }
}

void ConvertTexelDXT3AToDXT3(xenos::Endian endian, void* output, const void* input,
                             std::size_t /*length*/) {
  auto* out = static_cast<std::uint8_t*>(output);
  CopySwapBlock(endian, out, input, 8);
  // Both colour endpoints 0: every texel black, only the alpha matters.
  std::memset(out + 8, 0, 8);
}

void Untile(void* output, const void* input, const UntileInfo* untile_info) {
  const UntileInfo& info = *untile_info;
  if (info.height == 0) {
    return;
  }
  const std::uint32_t input_bits = info.input_format_info->bits_per_block();
  // log2 of the input's bytes per block: 0 for 8-bit blocks up to 4 for
  // 128-bit ones.
  const std::uint32_t input_bpb_log2 =
      (input_bits >> 5) + internal::ShiftRight(input_bits >> 4, input_bits >> 5);
  const std::size_t input_bytes_per_block = info.input_format_info->bytes_per_block();
  const std::size_t output_bytes_per_block = info.output_format_info->bytes_per_block();
  const std::size_t output_row_bytes = std::size_t(info.output_pitch) * output_bytes_per_block;
  // Macro tiles per row rounded up, as in the tiled addressing itself: a
  // pitch that is not a multiple of 32 blocks still has its partial tile.
  const std::uint32_t macro_tiles_per_row = internal::DivRoundUp(info.input_pitch, 32);
  const auto* in = static_cast<const std::uint8_t*>(input);
  auto* out = static_cast<std::uint8_t*>(output);
  for (std::uint32_t y = 0; y < info.height; ++y) {
    std::uint8_t* output_row = out + y * output_row_bytes;
    const std::int32_t input_y = std::int32_t(info.offset_y + y);
    for (std::uint32_t x = 0; x < info.width; ++x) {
      const std::int32_t input_x = std::int32_t(info.offset_x + x);
      const std::uint32_t offset = std::uint32_t(internal::TiledOffset2DWithMacroTilesPerRow(
          input_x, input_y, macro_tiles_per_row, input_bpb_log2));
      const std::uint8_t* input_block =
          in + std::size_t(offset >> input_bpb_log2) * input_bytes_per_block;
      info.copy_callback(output_row + x * output_bytes_per_block, input_block,
                         output_bytes_per_block);
    }
  }
}

}  // namespace qel::graphics::texture_conversion
