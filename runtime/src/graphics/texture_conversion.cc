#include "qel/graphics/texture_conversion.h"

#include <algorithm>
#include <cstring>

#include "graphics/gpu_swap_vector.h"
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

namespace {

// Bytes of one unit of the byte-order swap.
std::size_t SwapUnitSize(xenos::Endian endian) {
  switch (endian) {
    case xenos::Endian::k8in16:
      return 2;
    case xenos::Endian::k8in32:
    case xenos::Endian::k16in32:
      return 4;
    default:
      return 1;
  }
}

// CopySwapBlock of a run of at most 16 bytes, a whole number of swap units,
// inlined: untiling makes one such copy per run.
template <xenos::Endian kEndian>
inline void CopySwapRun(std::uint8_t* output, const std::uint8_t* input, std::size_t length) {
  if constexpr (kEndian == xenos::Endian::k8in16) {
    for (std::size_t i = 0; i < length; i += 2) {
      std::uint16_t unit;
      std::memcpy(&unit, input + i, 2);
      unit = std::uint16_t((unit >> 8) | (unit << 8));
      std::memcpy(output + i, &unit, 2);
    }
  } else if constexpr (kEndian == xenos::Endian::k8in32 || kEndian == xenos::Endian::k16in32) {
    for (std::size_t i = 0; i < length; i += 4) {
      std::uint32_t unit;
      std::memcpy(&unit, input + i, 4);
      unit = xenos::GpuSwap(unit, kEndian);
      std::memcpy(output + i, &unit, 4);
    }
  } else {
    std::memcpy(output, input, length);
  }
}

// A whole run: 16 bytes in one vector, 8 (single-byte blocks) as they come.
template <xenos::Endian kEndian>
inline void CopySwapFullRun(std::uint8_t* output, const std::uint8_t* input,
                            std::size_t run_bytes) {
  if (run_bytes == 16) {
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(output),
        internal::GpuSwapVector<kEndian>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(input))));
  } else {
    CopySwapRun<kEndian>(output, input, run_bytes);
  }
}

// Untile of a plain swapped copy of blocks of 2^bpb_log2 bytes (at most 16):
// within a row, the tiled layout keeps min(8, 16 / block bytes) blocks that
// start at a multiple of that count side by side (the low 4 offset bits come
// from x alone), so each such run is one copy. The offset of a run is that
// of its 32-block macro tile plus a part that depends only on the run's
// place in the tile and the row (the two share no bits), so the tiled
// addressing runs once per macro tile and, per row, once per run of a tile.
template <xenos::Endian kEndian>
void UntileSwappedRuns(std::uint8_t* out, const std::uint8_t* in, const UntileInfo& info,
                       std::uint32_t bpb_log2, std::uint32_t macro_tiles_per_row) {
  const std::uint32_t run_blocks_log2 = std::min(3u, 4 - bpb_log2);
  const std::uint32_t run_blocks = 1u << run_blocks_log2;
  const std::uint32_t runs_per_tile = 32u >> run_blocks_log2;
  const std::size_t run_bytes = std::size_t(run_blocks) << bpb_log2;
  const std::size_t output_row_bytes = std::size_t(info.output_pitch) << bpb_log2;
  std::uint32_t run_offsets[32];
  for (std::uint32_t y = 0; y < info.height; ++y) {
    std::uint8_t* output_row = out + y * output_row_bytes;
    const std::int32_t input_y = std::int32_t(info.offset_y + y);
    const std::uint32_t row_base = std::uint32_t(
        internal::TiledOffset2DWithMacroTilesPerRow(0, input_y, macro_tiles_per_row, bpb_log2));
    for (std::uint32_t run = 0; run < runs_per_tile; ++run) {
      run_offsets[run] = std::uint32_t(internal::TiledOffset2DWithMacroTilesPerRow(
                             std::int32_t(run << run_blocks_log2), input_y,
                             macro_tiles_per_row, bpb_log2)) -
                         row_base;
    }
    for (std::uint32_t x = 0; x < info.width;) {
      const std::uint32_t input_x = info.offset_x + x;
      // Offsets add in 32 bits: a run may lie before the tile's first one.
      const std::uint32_t tile = std::uint32_t(internal::TiledOffset2DWithMacroTilesPerRow(
          std::int32_t(input_x & ~31u), input_y, macro_tiles_per_row, bpb_log2));
      std::uint8_t* output_run = output_row + (std::size_t(x) << bpb_log2);
      if (!(input_x & 31) && info.width - x >= 32) {
        // A whole macro tile's row: full runs only.
        for (std::uint32_t run = 0; run < runs_per_tile; ++run) {
          CopySwapFullRun<kEndian>(output_run + run * run_bytes,
                                   in + std::uint32_t(tile + run_offsets[run]), run_bytes);
        }
        x += 32;
        continue;
      }
      // The rectangle's partial tiles, run by run.
      const std::uint32_t tile_end = std::min(info.width, x + (32 - (input_x & 31)));
      while (x < tile_end) {
        const std::uint32_t tile_x = (info.offset_x + x) & 31;
        const std::uint32_t in_run = tile_x & (run_blocks - 1);
        const std::uint32_t count = std::min(run_blocks - in_run, tile_end - x);
        const std::uint32_t offset =
            tile + run_offsets[tile_x >> run_blocks_log2] + (in_run << bpb_log2);
        CopySwapRun<kEndian>(output_row + (std::size_t(x) << bpb_log2), in + offset,
                             std::size_t(count) << bpb_log2);
        x += count;
      }
    }
  }
}

}  // namespace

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

  // A plain swapped copy takes runs of blocks; blocks smaller than the swap
  // unit are copied unswapped block by block, as CopySwapBlock does.
  const CopySwap* copy_swap = info.copy_callback.target<CopySwap>();
  if (copy_swap && input_bytes_per_block == output_bytes_per_block &&
      input_bytes_per_block == (std::size_t(1) << input_bpb_log2) && input_bpb_log2 <= 4 &&
      input_bytes_per_block % SwapUnitSize(copy_swap->endian) == 0) {
    switch (copy_swap->endian) {
      case xenos::Endian::k8in16:
        UntileSwappedRuns<xenos::Endian::k8in16>(out, in, info, input_bpb_log2,
                                                 macro_tiles_per_row);
        return;
      case xenos::Endian::k8in32:
        UntileSwappedRuns<xenos::Endian::k8in32>(out, in, info, input_bpb_log2,
                                                 macro_tiles_per_row);
        return;
      case xenos::Endian::k16in32:
        UntileSwappedRuns<xenos::Endian::k16in32>(out, in, info, input_bpb_log2,
                                                  macro_tiles_per_row);
        return;
      default:
        UntileSwappedRuns<xenos::Endian::kNone>(out, in, info, input_bpb_log2,
                                                macro_tiles_per_row);
        return;
    }
  }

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
