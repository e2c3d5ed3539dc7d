/*
 * Computes on the CPU what EDRAM holds after colour writes, blends, clears and resolves. Free
 * functions work out where a sample lives and how its value is packed, while EdramModel owns the
 * dword array they address. A colour write unpacks the old dwords if it must blend, blends as
 * floats, packs again and merges under a keep mask. The clear and the two copies find samples
 * through one shared address function; the copies then reorder channels and bytes and store texels
 * in the caller's byte buffer. Tile dimensions grow with the resolution scale, so addresses must
 * be computed with the same scale as the model.
 */
#include "qel_test/edram_model.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "qel/graphics/texture_util.h"
#include "qel/graphics/xenos.h"
#include "qel_test/scaled_resolve_layout.h"

namespace qel::test {

namespace {

// NaN becomes the low bound. The explicit test is needed because comparisons with NaN are false,
// and a NaN reaching a later integer conversion would be undefined behaviour.
float NClamp(float value, float low, float high) {
  if (std::isnan(value)) {
    return low;
  }
  return std::min(std::max(value, low), high);
}

float FlushNaN(float value) { return std::isnan(value) ? 0.0f : value; }

// Rounds to nearest, ties to even, working on the bits. NaN keeps its sign but loses its payload.
// For example 1.0 is 0x3F800000, and (0x3F800000 - 0x38000000) >> 13 gives 0x3C00.
std::uint32_t FloatToHalf(float value) {
  std::uint32_t f = std::bit_cast<std::uint32_t>(value);
  std::uint32_t sign = (f >> 16) & 0x8000;
  f &= 0x7FFFFFFF;
  if (f > 0x7F800000) {
    return sign | 0x7E00;
  }
  // 0x477FF000 is 65520, the midpoint between the largest finite half, 65504, and 65536. From
  // there upwards the result rounds to infinity.
  if (f >= 0x477FF000) {
    return sign | 0x7C00;
  }
  // Below 2^-14. Rounding up may yield 0x400, which is already the encoding of the smallest normal
  // half, so no special case is needed.
  if (f < 0x38800000) {
    // A half denormal: the value in units of 2^-24, exact before rounding.
    return sign | std::uint32_t(std::nearbyint(std::bit_cast<float>(f) * 16777216.0f));
  }
  // Subtracting 112 << 23 moves the exponent bias from 127 to 15. The 13 bits shifted out decide
  // the rounding, and a carry out of the mantissa correctly raises the exponent.
  std::uint32_t half = (f - 0x38000000) >> 13;
  std::uint32_t rest = f & 0x1FFF;
  if (rest > 0x1000 || (rest == 0x1000 && (half & 1))) {
    ++half;
  }
  return sign | half;
}

// Rounds half up through truncation: 0.5 at scale 255 gives 127.5 + 0.5, so 128. NaN gives 0, and
// the clamp keeps the code within its field, so callers can OR fields together without masking.
std::uint32_t Unorm(float value, float scale) {
  return std::uint32_t(NClamp(value, 0.0f, 1.0f) * scale + 0.5f);
}

std::uint32_t Snorm16(float value) {
  float v = std::clamp(FlushNaN(value), -32.0f, 32.0f) * (32767.0f / 32.0f);
  v += v < 0.0f ? -0.5f : 0.5f;
  return std::uint32_t(std::int32_t(v)) & 0xFFFF;
}

// The cast to a signed 16-bit type restores the sign. Code -32768 would land just below -32, so it
// is clamped and decodes like -32767.
float Snorm16ToFloat(std::uint32_t word, std::uint32_t offset) {
  auto code = std::int16_t(std::uint16_t(word >> offset));
  return std::max(float(code) * (32.0f / 32767.0f), -32.0f);
}

// Divides by the largest code, so all ones gives about 1.0. The width must be below 32 for the
// shift to be defined.
float UnormToFloat(std::uint32_t word, std::uint32_t offset, std::uint32_t bits) {
  std::uint32_t code = (word >> offset) & ((1u << bits) - 1);
  return float(code) * (1.0f / float((1u << bits) - 1));
}

}  // namespace

// Reorders host coverage bits into guest sample order. With native 2x the two bits trade places,
// so 0b01 becomes 0b10. Without it guest samples 0 and 1 come from host samples 0 and 3, so 0b1000
// becomes 0b10. With four samples bits 1 and 2 trade places; other values of msaa_log2 pass the
// mask through.
std::uint32_t EdramGuestSampleMask(std::uint32_t host_mask, std::uint32_t msaa_log2,
                                   bool msaa_2x_native) {
  switch (msaa_log2) {
    case 1:
      if (msaa_2x_native) {
        return ((host_mask >> 1) & 1) | ((host_mask & 1) << 1);
      }
      return (host_mask & 1) | (((host_mask >> 3) & 1) << 1);
    case 2:
      return (host_mask & 0b1001) | (((host_mask >> 2) & 1) << 1) | (((host_mask >> 1) & 1) << 2);
    default:
      return host_mask;
  }
}

// Finds the dwords of a pixel's first sample. With x 85, y 17, one sample, scale 1 and a pitch of
// 12800 dwords, the tile row adds 12800, tile 1 adds 1280, row 1 adds 80 and the column adds 5:
// 14165 for 32bpp colour. The colour offsets carry no base and are not wrapped; the depth address
// has both applied.
EdramPixelOffsets EdramPixelOffsetsOf(std::uint32_t x, std::uint32_t y, std::uint32_t msaa_log2,
                                      std::uint32_t tile_pitch_dwords,
                                      std::uint32_t depth_base_dwords, std::uint32_t scale_x,
                                      std::uint32_t scale_y) {
  // The sample grid: two samples stack vertically, four form 2 x 2.
  std::uint32_t sample_x = x << (msaa_log2 >= 2 ? 1 : 0);
  std::uint32_t sample_y = y << (msaa_log2 >= 1 ? 1 : 0);
  // A tile is 80 x 16 dwords at scale 1, which makes 1280. The pitch is not scaled here, so it
  // must arrive with the scale included.
  std::uint32_t tile_width = 80 * scale_x;
  std::uint32_t tile_height = 16 * scale_y;
  std::uint32_t tile_dwords = tile_width * tile_height;
  std::uint32_t half = tile_width / 2;
  std::uint32_t tile_row = (sample_y / tile_height) * tile_pitch_dwords;
  std::uint32_t row_in_tile = (sample_y % tile_height) * tile_width;
  // 32bpp: whole tiles of 80 columns.
  std::uint32_t tile_x = sample_x / tile_width;
  // In the worked example column 5 lies in the left half, so depth uses column 45 and gets 14205
  // plus its base.
  std::uint32_t column = sample_x % tile_width;
  EdramPixelOffsets offsets;
  offsets.color_offset_32bpp = tile_row + tile_x * tile_dwords + row_in_tile + column;
  // Depth: the halves of each tile exchanged.
  std::uint32_t depth_column = column < half ? column + half : column - half;
  offsets.depth_address = (depth_base_dwords + tile_row + tile_x * tile_dwords + row_in_tile +
                           depth_column) %
                          (kEdramModelDwords * scale_x * scale_y);
  // 64bpp: 40 samples of two dwords per tile row, twice the tiles per row.
  std::uint32_t tile_x_64 = sample_x / half;
  // A row inside a tile is still 80 dwords, as 40 samples take two each, so row_in_tile is reused
  // and only the tile row doubles. The example gives 25600 + 2 * 1280 + 80 + 10 = 28250.
  std::uint32_t column_64 = sample_x % half;
  offsets.color_offset_64bpp =
      2 * tile_row + tile_x_64 * tile_dwords + row_in_tile + 2 * column_64;
  return offsets;
}

// Bit 0 of the sample number steps one grid row down, bit 1 one column right; at scale 1 sample 3
// is at 81 for 32bpp and 82 for 64bpp. Added to a multisampled pixel's first sample this stays in
// the same tile, since that sample sits on an even row (and column, with four samples) and tile
// sizes are even.
std::uint32_t EdramSampleOffset(std::uint32_t sample, bool is_64bpp, std::uint32_t scale_x) {
  std::uint32_t row = 80 * scale_x;
  std::uint32_t column = is_64bpp ? 2 : 1;
  switch (sample) {
    case 1:
      return row;
    case 2:
      return column;
    case 3:
      return row + column;
    default:
      return 0;
  }
}

std::uint32_t EdramStoredDepth(float depth, bool is_float24) {
  if (is_float24) {
    return graphics::xenos::Float32To20e4(depth, true);
  }
  // Nothing clamps here, so a depth for the integer format must already lie in 0..1; 1.0 gives
  // 0xFFFFFF.
  return std::uint32_t(std::nearbyint(depth * 16777215.0f));
}

// Reference in bits 0-7, read mask in 8-15, write mask in 16-23. Each is masked so an oversized
// value cannot spill into the next field.
std::uint32_t EdramDepthStencilState::word_0() const {
  return (stencil_reference & 0xFF) | (stencil_read_mask & 0xFF) << 8 |
         (stencil_write_mask & 0xFF) << 16;
}
// Four 3-bit fields, with the depth-pass operation placed before the depth-fail one. Function 7
// with operations 1, 2 and 3 packs to 7 + 8 + 128 + 1536 = 0x68F.
std::uint32_t EdramDepthStencilState::word_1() const {
  return (stencil_function & 7) | (stencil_fail_op & 7) << 3 | (depth_pass_op & 7) << 6 |
         (depth_fail_op & 7) << 9;
}

// Tests one sample and returns the verdict with the dword to store; storing it is up to the
// caller. Depth occupies the upper 24 bits and stencil the lower 8. For old 0x1005, new depth 8,
// pass_if_less, depth writes on, stencil function 7, depth-pass operation 3 and full masks, the
// sample passes and the result is 0x806.
EdramDepthStencilResult EdramDepthStencilSample(const EdramDepthStencilState& state,
                                                std::uint32_t old, std::uint32_t new_depth) {
  std::uint32_t old_depth = old >> 8;
  // new_depth is compared unmasked, so it must already fit 24 bits.
  bool depth_pass = (state.pass_if_less && new_depth < old_depth) ||
                    (state.pass_if_equal && new_depth == old_depth) ||
                    (state.pass_if_greater && new_depth > old_depth);
  bool stencil_pass = true;
  std::uint32_t updated = old;
  if (state.stencil_test) {
    // The read mask applies to both sides of the comparison, and the reference is the left
    // operand. Function bits 1, 2 and 4 stand for less, equal and greater, so 0 rejects everything
    // and 7 accepts everything.
    std::uint32_t stored = old & state.stencil_read_mask & 0xFF;
    std::uint32_t reference = state.stencil_reference & state.stencil_read_mask & 0xFF;
    stencil_pass = ((state.stencil_function & 1) && reference < stored) ||
                   ((state.stencil_function & 2) && reference == stored) ||
                   ((state.stencil_function & 4) && reference > stored);
    // A stencil failure takes precedence over the depth outcome, so the depth-fail operation runs
    // only when the stencil test passed.
    std::uint32_t op = !stencil_pass ? state.stencil_fail_op
                       : depth_pass  ? state.depth_pass_op
                                     : state.depth_fail_op;
    std::uint32_t stencil = old & 0xFF;
    std::uint32_t value;
    // Operations 3 and 4 saturate while 6 and 7 wrap: from 255 an increment gives 255 or 0, from 0
    // a decrement gives 0 or 255. Replace takes the reference without the read mask.
    switch (op & 7) {
      case 1:
        value = 0;
        break;
      case 2:
        value = state.stencil_reference & 0xFF;
        break;
      case 3:
        value = std::min(stencil + 1, 255u);
        break;
      case 4:
        value = stencil ? stencil - 1 : 0;
        break;
      case 5:
        value = ~stencil & 0xFF;
        break;
      case 6:
        value = (stencil + 1) & 0xFF;
        break;
      case 7:
        value = (stencil - 1) & 0xFF;
        break;
      default:
        value = stencil;
        break;
    }
    std::uint32_t write_mask = state.stencil_write_mask & 0xFF;
    // Bits outside the write mask, including the whole depth field, keep their old value.
    updated = (old & ~write_mask) | (value & write_mask);
  }
  // The stencil change is kept even if the sample fails; only the depth field depends on the
  // verdict and on depth_write.
  bool pass = depth_pass && stencil_pass;
  std::uint32_t result =
      pass && state.depth_write ? (updated & 0xFF) | ((new_depth & 0xFFFFFF) << 8) : updated;
  return {pass, result};
}

// Exact, since a float can hold any half value. Exponent 0 covers zero and denormals in units of
// 2^-24; for 0x3C00 the normal path computes 1024 * 2^-10 = 1.0.
float EdramHalfToFloat(std::uint32_t half) {
  std::uint32_t sign = (half & 0x8000) << 16;
  std::uint32_t exponent = (half >> 10) & 0x1F;
  std::uint32_t mantissa = half & 0x3FF;
  float magnitude;
  if (exponent == 0) {
    magnitude = std::ldexp(float(mantissa), -24);
  } else if (exponent == 31) {
    magnitude = mantissa ? std::numeric_limits<float>::quiet_NaN()
                         : std::numeric_limits<float>::infinity();
  } else {
    magnitude = std::ldexp(float(mantissa | 0x400), int(exponent) - 25);
  }
  // The sign is ORed in as a bit rather than multiplied, which preserves negative zero.
  return std::bit_cast<float>(std::bit_cast<std::uint32_t>(magnitude) | sign);
}

// Searches all 1024 codes for the nearest one instead of rounding bits. On a tie the even code
// wins: an odd code never replaces an equal error, an even one does. NaN and negative input give
// code 0, and 31.875 is the upper limit.
std::uint32_t EdramFloatTo7e3(float value) {
  float clamped = NClamp(value, 0.0f, 31.875f);
  std::uint32_t best = 0;
  float best_error = std::numeric_limits<float>::infinity();
  for (std::uint32_t code = 0; code < 1024; ++code) {
    float error = std::fabs(graphics::xenos::Float7e3To32(code) - clamped);
    if (error < best_error || (error == best_error && !(code & 1))) {
      best = code;
      best_error = error;
    }
  }
  return best;
}

// Turns one stored sample into four floats. The format word carries flags beside its low digit:
// 0x10 marks two dwords a sample, 0x20 a clamped colour, 0x40 a clamped alpha. Channels the format
// lacks read as 0, or 1 for alpha, so blending against destination alpha still works.
EdramColor EdramUnpackColor(std::uint32_t low, std::uint32_t high, std::uint32_t format) {
  switch (format) {
    case 0x60:
    case 0x61: {
      EdramColor color;
      for (std::uint32_t i = 0; i < 4; ++i) {
        color[i] = UnormToFloat(low, 8 * i, 8);
        // Only colour is gamma encoded; alpha stays linear. EdramPackColor makes the same
        // exception.
        if (format == 0x61 && i < 3) {
          color[i] = graphics::xenos::PWLGammaToLinear(color[i]);
        }
      }
      return color;
    }
    case 0x62:
    case 0x6A:
      return {UnormToFloat(low, 0, 10), UnormToFloat(low, 10, 10), UnormToFloat(low, 20, 10),
              UnormToFloat(low, 30, 2)};
    case 0x43:
    case 0x4C:
      return {graphics::xenos::Float7e3To32(low & 0x3FF), graphics::xenos::Float7e3To32((low >> 10) & 0x3FF),
              graphics::xenos::Float7e3To32((low >> 20) & 0x3FF), UnormToFloat(low, 30, 2)};
    case 0x64:
      return {Snorm16ToFloat(low, 0), Snorm16ToFloat(low, 16), 0.0f, 1.0f};
    case 0x75:
      return {Snorm16ToFloat(low, 0), Snorm16ToFloat(low, 16), Snorm16ToFloat(high, 0),
              Snorm16ToFloat(high, 16)};
    case 0x06:
      return {EdramHalfToFloat(low & 0xFFFF), EdramHalfToFloat(low >> 16), 0.0f, 1.0f};
    case 0x17:
      return {EdramHalfToFloat(low & 0xFFFF), EdramHalfToFloat(low >> 16),
              EdramHalfToFloat(high & 0xFFFF), EdramHalfToFloat(high >> 16)};
    case 0x1F:
      return {std::bit_cast<float>(low), std::bit_cast<float>(high), 0.0f, 1.0f};
    default:
      return {std::bit_cast<float>(low), 0.0f, 0.0f, 1.0f};
  }
}

// The inverse of EdramUnpackColor. Some one-dword formats also fill the second word, which
// WriteColorSample stores only for 64bpp. As an example, red 1 with alpha 1 in format 0x60 packs
// to 0xFF0000FF.
std::array<std::uint32_t, 2> EdramPackColor(const EdramColor& color, std::uint32_t format) {
  switch (format) {
    case 0x60:
    case 0x61: {
      std::uint32_t low = 0;
      for (std::uint32_t i = 0; i < 4; ++i) {
        float value = color[i];
        if (format == 0x61 && i < 3) {
          value = graphics::xenos::LinearToPWLGamma(value);
        }
        low |= Unorm(value, 255.0f) << (8 * i);
      }
      return {low, 0};
    }
    case 0x62:
    case 0x6A:
      return {Unorm(color[0], 1023.0f) | Unorm(color[1], 1023.0f) << 10 |
                  Unorm(color[2], 1023.0f) << 20 | Unorm(color[3], 3.0f) << 30,
              0};
    case 0x43:
    case 0x4C:
      return {EdramFloatTo7e3(color[0]) | EdramFloatTo7e3(color[1]) << 10 |
                  EdramFloatTo7e3(color[2]) << 20 | Unorm(color[3], 3.0f) << 30,
              0};
    case 0x64:
    case 0x75:
      return {Snorm16(color[0]) | Snorm16(color[1]) << 16,
              Snorm16(color[2]) | Snorm16(color[3]) << 16};
    case 0x06:
    case 0x17: {
      // Clamping first means infinities are stored as the largest finite half, and NaN as 0.
      auto half = [&](float value) {
        return FloatToHalf(std::clamp(FlushNaN(value), -65504.0f, 65504.0f));
      };
      return {half(color[0]) | half(color[1]) << 16, half(color[2]) | half(color[3]) << 16};
    }
    default:
      return {std::bit_cast<std::uint32_t>(color[0]), std::bit_cast<std::uint32_t>(color[1])};
  }
}

// Floating-point channels pass through untouched, NaN and infinity included. NaN has to be flushed
// before std::clamp, which would return it unchanged.
float EdramFlushClamp(float value, bool fixed_point, EdramClamp limits) {
  if (!fixed_point) {
    return value;
  }
  return std::clamp(FlushNaN(value), limits.low, limits.high);
}

// Multiplies one operand by its blend factor and clamps the product, not the factor. Which operand
// is being weighted does not matter here, as the factor is looked up from the full source,
// destination and constant colours.
float EdramApplyBlendFactor(float value, std::uint32_t channel, std::uint32_t factor,
                            bool fixed_point, EdramClamp limits, const EdramColor& source,
                            const EdramColor& destination, const EdramColor& constant,
                            EdramBlendCodes codes) {
  // Returned without multiplying, because infinity or NaN times zero would be NaN.
  if (factor == 0) {
    return 0.0f;
  }
  // Under these codes the factors 2, 3 and above 16 count as zero, whereas the switch below treats
  // them as one. Factor 16 leaves alpha at full weight.
  if (codes == EdramBlendCodes::kRasterizerOrdered) {
    if (factor == 2 || factor == 3 || factor > 16) {
      return 0.0f;
    }
    if (factor == 16 && channel == 3) {
      return EdramFlushClamp(value, fixed_point, limits);
    }
  }
  float f;
  switch (factor) {
    case 4:
      f = source[channel];
      break;
    case 5:
      f = 1.0f - source[channel];
      break;
    case 6:
      f = source[3];
      break;
    case 7:
      f = 1.0f - source[3];
      break;
    case 8:
      f = destination[channel];
      break;
    case 9:
      f = 1.0f - destination[channel];
      break;
    case 10:
      f = destination[3];
      break;
    case 11:
      f = 1.0f - destination[3];
      break;
    case 12:
      f = constant[channel];
      break;
    case 13:
      f = 1.0f - constant[channel];
      break;
    case 14:
      f = constant[3];
      break;
    case 15:
      f = 1.0f - constant[3];
      break;
    case 16:
      // The smaller of source alpha and the room left in destination alpha: alphas 0.75 and 0.5
      // give 0.5. fmin also ignores a NaN on one side.
      f = std::fmin(source[3], 1.0f - destination[3]);
      break;
    default:
      // Factors 1, 2, 3 and 17-31 are one.
      return EdramFlushClamp(value, fixed_point, limits);
  }
  return EdramFlushClamp(value * f, fixed_point, limits);
}

float EdramBlendChannel(std::uint32_t channel, std::uint32_t operation,
                        std::uint32_t source_factor, std::uint32_t destination_factor,
                        bool fixed_point, EdramClamp limits, const EdramColor& source,
                        const EdramColor& destination, const EdramColor& constant,
                        EdramBlendCodes codes) {
  float s = source[channel], d = destination[channel];
  // Minimum and maximum ignore the blend factors, so they return before any factor is applied.
  switch (operation) {
    case 2:
      return std::fmin(s, d);
    case 3:
      return std::fmax(s, d);
    default:
      break;
  }
  float st = EdramApplyBlendFactor(s, channel, source_factor, fixed_point, limits, source,
                                   destination, constant, codes);
  float dt = EdramApplyBlendFactor(d, channel, destination_factor, fixed_point, limits, source,
                                   destination, constant, codes);
  // Operations 1 and 4 subtract in opposite directions. The result is not clamped here;
  // EdramPackColor limits it to the range of the target format.
  switch (operation) {
    case 1:
      return st - dt;
    case 4:
      return dt - st;
    default:
      return st + dt;
  }
}

// The low 16 bits of blend_word control colour and the high 16 alpha, each with the source factor
// in bits 0-4, the operation in 5-7 and the destination factor in 8-12. For a colour half of
// 0x0706, source 1.0 with alpha 0.25 over destination 0.5 gives 0.25 + 0.5 * 0.75 = 0.625.
EdramColor EdramBlend(std::uint32_t blend_word, std::uint32_t format, EdramClamp color_limits,
                      EdramClamp alpha_limits, const EdramColor& source,
                      const EdramColor& destination, const EdramColor& constant,
                      EdramBlendCodes codes) {
  bool clamp_color = (format & 0x20) != 0;
  bool clamp_alpha = (format & 0x40) != 0;
  EdramColor flushed_source, flushed_constant;
  // Needs its own pass: factors for channel 0 may read source or constant alpha, so every channel
  // must be flushed before the first one is blended.
  for (std::uint32_t i = 0; i < 4; ++i) {
    bool fixed = i < 3 ? clamp_color : clamp_alpha;
    EdramClamp limits = i < 3 ? color_limits : alpha_limits;
    flushed_source[i] = EdramFlushClamp(source[i], fixed, limits);
    flushed_constant[i] = EdramFlushClamp(constant[i], fixed, limits);
  }
  EdramColor result;
  for (std::uint32_t i = 0; i < 4; ++i) {
    std::uint32_t shift = i < 3 ? 0 : 16;
    result[i] = EdramBlendChannel(
        i, (blend_word >> (shift + 5)) & 7, (blend_word >> shift) & 31,
        (blend_word >> (shift + 8)) & 31, i < 3 ? clamp_color : clamp_alpha,
        i < 3 ? color_limits : alpha_limits, flushed_source, destination, flushed_constant,
        codes);
  }
  return result;
}

// Starts zeroed. The size is widened before multiplying, so large scales do not overflow 32 bits.
EdramModel::EdramModel(std::uint32_t scale_x, std::uint32_t scale_y)
    : dwords_(std::size_t(kEdramModelDwords) * scale_x * scale_y, 0),
      scale_x_(scale_x),
      scale_y_(scale_y) {}

// A read-modify-write of one sample. Bits set in keep survive from the old contents: for format
// 0x60 a keep[0] of 0xFF000000 leaves alpha alone. Both old words are read first, as the blend and
// the merge need them.
void EdramModel::WriteColorSample(std::uint32_t address, const EdramColor& color,
                                  std::uint32_t format, std::uint32_t blend_word,
                                  const std::array<std::uint32_t, 2>& keep,
                                  EdramClamp color_limits, EdramClamp alpha_limits,
                                  const EdramColor& constant, EdramBlendCodes codes) {
  bool is_64bpp = (format & 0x10) != 0;
  std::uint32_t old_low = at(address);
  std::uint32_t old_high = is_64bpp ? at(address + 1) : 0;
  EdramColor value = color;
  // This word means source times one plus destination times zero for colour and alpha alike, so
  // the destination need not be unpacked.
  if (blend_word != 0x00010001) {
    value = EdramBlend(blend_word, format, color_limits, alpha_limits, color,
                       EdramUnpackColor(old_low, old_high, format), constant, codes);
  }
  std::array<std::uint32_t, 2> packed = EdramPackColor(value, format);
  at(address) = (packed[0] & ~keep[0]) | (old_low & keep[0]);
  if (is_64bpp) {
    at(address + 1) = (packed[1] & ~keep[1]) | (old_high & keep[1]);
  }
}

// Maps a grid sample to its first dword, wrapping after 2048 tiles. Base and pitch count tiles of
// the sample's own size, so a 64bpp pitch must already be doubled. Sample (85, 17) with base 0,
// pitch 10 and scale 1 is in tile 11 at 85: 11 * 1280 + 85 = 14165, the offset EdramPixelOffsetsOf
// gives.
std::uint32_t EdramResolveWordAddress(std::uint32_t x, std::uint32_t y, std::uint32_t base_tiles,
                                      std::uint32_t pitch_tiles, bool is_64bpp,
                                      bool exchange_halves, std::uint32_t scale_x,
                                      std::uint32_t scale_y) {
  const std::uint32_t tile_width = (is_64bpp ? 40 : 80) * scale_x;
  const std::uint32_t tile_height = 16 * scale_y;
  const std::uint32_t tile_words = 1280 * scale_x * scale_y;
  std::uint32_t column = x % tile_width;
  if (exchange_halves) {
    column = column < tile_width / 2 ? column + tile_width / 2 : column - tile_width / 2;
  }
  const std::uint32_t tile = base_tiles + (y / tile_height) * pitch_tiles + x / tile_width;
  const std::uint32_t within = (y % tile_height) * tile_width + column;
  return (tile * tile_words + within * (is_64bpp ? 2 : 1)) % (2048 * tile_words);
}

namespace {

struct ResolveEdramFields {
  std::uint32_t pitch, msaa, is_depth, base, format, fill;
  // Grid columns and rows a pixel: 4 samples 2 x 2, 2 samples 1 x 2.
  std::uint32_t x_shift, y_shift;
};

// Bit 28 is not decoded here: ResolveFullCopy reads it as its 64bpp flag, while ResolveFastCopy
// derives that from the shader index.
ResolveEdramFields DecodeResolveEdramInfo(std::uint32_t info) {
  ResolveEdramFields f;
  f.pitch = info & 0x3FF;
  f.msaa = (info >> 10) & 3;
  f.is_depth = (info >> 12) & 1;
  f.base = (info >> 13) & 0x7FF;
  f.format = (info >> 24) & 0xF;
  f.fill = (info >> 29) & 1;
  f.x_shift = f.msaa >= 2 ? 1 : 0;
  f.y_shift = f.msaa != 0 ? 1 : 0;
  return f;
}

// 0x11223344 becomes 0x22114433. Following it with SwapHalves reverses all four bytes, giving
// 0x44332211.
std::uint32_t SwapBytesIn16(std::uint32_t v) {
  return ((v & 0x00FF00FF) << 8) | ((v >> 8) & 0x00FF00FF);
}
std::uint32_t SwapHalves(std::uint32_t v) { return (v << 16) | (v >> 16); }

}  // namespace

// Fills every sample of the rectangle, not one per pixel. Offsets and sizes come in units of 8
// pixels: a width field of 2 with four samples at scale 1 covers 32 grid columns. A zero width or
// height clears nothing.
void EdramModel::ResolveClear(bool is_64bpp, std::uint32_t value_low, std::uint32_t value_high,
                              std::uint32_t edram_info, std::uint32_t coordinate_info,
                              std::uint32_t height_div_8) {
  const ResolveEdramFields f = DecodeResolveEdramInfo(edram_info);
  const std::uint32_t offset_x = coordinate_info & 0xF, offset_y = (coordinate_info >> 4) & 1;
  const std::uint32_t width_div_8 = (coordinate_info >> 5) & 0x7FF;
  // The rectangle in grid samples at scale.
  const std::uint32_t x0 = (offset_x * 8 * scale_x_) << f.x_shift;
  const std::uint32_t y0 = (offset_y * 8 * scale_y_) << f.y_shift;
  const std::uint32_t width = (width_div_8 * 8 * scale_x_) << f.x_shift;
  const std::uint32_t height = (height_div_8 * 8 * scale_y_) << f.y_shift;
  for (std::uint32_t y = y0; y < y0 + height; ++y) {
    for (std::uint32_t x = x0; x < x0 + width; ++x) {
      // Halves are exchanged for 32bpp depth only, matching the depth layout in
      // EdramPixelOffsetsOf.
      const std::uint32_t word = EdramResolveWordAddress(
          x, y, f.base, f.pitch, is_64bpp, !is_64bpp && f.is_depth, scale_x_, scale_y_);
      at(word) = value_low;
      // No wrap is needed for the second word: a 64bpp address is even and so is the array size.
      if (is_64bpp) at(word + 1) = value_high;
    }
  }
}

// Copies raw sample bits without converting them to floats. Shader indices 0 and 1 are 32bpp, 2
// and 3 are 64bpp, and the odd ones read four-sample surfaces. Selects above 3 are not averaged
// here; a single sample stands in for them.
void EdramModel::ResolveFastCopy(std::uint32_t shader_index, const EdramResolveCopy& copy,
                                 std::vector<std::uint8_t>& dest) const {
  const ResolveEdramFields f = DecodeResolveEdramInfo(copy.edram_info);
  const bool is_64bpp = shader_index >= 2;
  const bool four_samples = shader_index == 1 || shader_index == 3;
  const std::uint32_t sx = scale_x_, sy = scale_y_;
  const bool scaled = sx > 1 || sy > 1;
  const std::uint32_t ci = copy.coordinate_info, di = copy.dest_info,
                      dci = copy.dest_coordinate_info;
  const std::uint32_t offset_x = (ci & 0xF) * 8 * sx, offset_y = ((ci >> 4) & 1) * 8 * sy;
  const std::uint32_t width = ((ci >> 5) & 0x7FF) * 8 * sx;
  const std::uint32_t height = copy.height_div_8 * 8 * sy;
  const std::uint32_t select = (dci >> 28) & 7;
  const std::uint32_t sample = select < 4 ? select : (select == 5 ? 2 : 0);
  // The 4-sample 32bpp copy takes column 1 for selects 2 and 3 only.
  std::uint32_t sample_column = 0;
  if (shader_index == 1) sample_column = (select == 2 || select == 3) ? 1 : 0;
  // Select 5 maps to sample 2, so this path reads column 1 where the 32bpp path stays in column 0.
  if (shader_index == 3) sample_column = (sample >> 1) & 1;
  const bool fill = scaled && f.fill;
  const std::uint32_t endian = di & 7;
  const bool exchange_red_blue = ((di >> 24) & 1) && !f.is_depth;
  const bool is_3d = (di >> 3) & 1;
  const std::uint32_t slice = (di >> 4) & 7;
  // Pitch and height count 32-texel units and are left unscaled, unlike the destination offsets,
  // which count 8-texel units at scale.
  const std::uint32_t pitch = (dci & 0x3FF) * 32, dest_height = ((dci >> 10) & 0x3FF) * 32;
  const std::uint32_t dest_x0 = ((dci >> 20) & 0xF) * 8 * sx;
  const std::uint32_t dest_y0 = ((dci >> 24) & 0xF) * 8 * sy;
  const std::uint32_t bpb_log2 = is_64bpp ? 3 : 2;
  const std::uint32_t texel_bytes = 1u << bpb_log2;
  auto tiled = [&](std::uint32_t x, std::uint32_t y) {
    return std::uint32_t(
        is_3d ? graphics::texture_util::GetTiledOffset3D(std::int32_t(x), std::int32_t(y),
                                                         std::int32_t(slice), pitch, dest_height,
                                                         bpb_log2)
              : graphics::texture_util::GetTiledOffset2D(std::int32_t(x), std::int32_t(y), pitch,
                                                         bpb_log2));
  };
  for (std::uint32_t y = 0; y < height; ++y) {
    // The half-pixel fill: rows above sy / 2 read row sy / 2, the first
    // sx / 2 pixels of a row repeat pixel sx / 2.
    const std::uint32_t row_read = fill ? std::max(y, sy / 2) : y;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t pixel = fill ? std::max(x, sx / 2) : x;
      std::uint32_t grid_x = pixel + offset_x;
      std::uint32_t grid_y = (row_read + offset_y) << (four_samples ? 1 : f.y_shift);
      grid_y += sample & 1;
      if (four_samples) grid_x = (grid_x << 1) + sample_column;
      const std::uint32_t word = EdramResolveWordAddress(
          grid_x, grid_y, f.base, f.pitch, is_64bpp, !is_64bpp && f.is_depth, sx, sy);
      std::uint32_t v[2] = {dwords_[word % dwords_.size()],
                            is_64bpp ? dwords_[(word + 1) % dwords_.size()] : 0};
      // Has to precede the byte swaps, as the masks rely on the channels' positions in EDRAM. For
      // the 8-bit formats 0x44332211 becomes 0x44112233; the 10-bit ones trade bits 0-9 with
      // 20-29, and formats without a blue channel are left alone.
      if (exchange_red_blue) {
        if (!is_64bpp && f.format < 2) {
          v[0] = (v[0] & 0xFF00FF00) | ((v[0] & 0xFF) << 16) | ((v[0] >> 16) & 0xFF);
        } else if (!is_64bpp &&
                   (f.format == 2 || f.format == 3 || f.format == 10 || f.format == 12)) {
          v[0] = (v[0] & 0xC00FFC00) | ((v[0] & 0x3FF) << 20) | ((v[0] >> 20) & 0x3FF);
        } else if (is_64bpp && (f.format == 5 || f.format == 7)) {
          // Saved because the next statement overwrites the low half of the first word.
          const std::uint32_t low_0 = v[0] & 0xFFFF;
          v[0] = (v[0] & 0xFFFF0000) | (v[1] & 0xFFFF);
          v[1] = (v[1] & 0xFFFF0000) | low_0;
        }
      }
      for (std::uint32_t& w : v) {
        switch (endian) {
          case 1:
            w = SwapBytesIn16(w);
            break;
          case 2:
            w = SwapHalves(SwapBytesIn16(w));
            break;
          case 3:
            w = SwapHalves(w);
            break;
          default:
            break;
        }
      }
      // 64bpp order 4: all eight bytes of the texel reversed.
      if (is_64bpp && endian == 4) {
        // The words trade places as well as being reversed: 0x03020100 and 0x07060504 become
        // 0x04050607 and 0x00010203.
        const std::uint32_t w0 = SwapHalves(SwapBytesIn16(v[0]));
        v[0] = SwapHalves(SwapBytesIn16(v[1]));
        v[1] = w0;
      }
      const std::uint32_t dx = x + dest_x0, dy = y + dest_y0;
      std::uint64_t address;
      // dest_base applies to unscaled copies only; with a scale, the computed address indexes the
      // buffer directly.
      if (!scaled) {
        address = std::uint64_t(copy.dest_base) + tiled(dx, dy);
      } else {
        address = ScaledResolveTexelAddress(dx, dy, sx, sy, bpb_log2, tiled);
      }
      // A texel that would not fit completely is dropped, so the buffer is never grown or partly
      // written at its end.
      if (address + texel_bytes > dest.size()) continue;
      for (std::uint32_t b = 0; b < texel_bytes; ++b) {
        // Writing byte by byte, lowest first, gives the same layout on any host.
        dest[address + b] = std::uint8_t(v[b / 4] >> (8 * (b % 4)));
      }
    }
  }
}

namespace {

// A sample's four floats by the source format (64bpp formats with
// is_64bpp).
EdramColor DecodeResolveSample(std::uint32_t w0, std::uint32_t w1, std::uint32_t format,
                               bool is_64bpp) {
  auto unorm = [](std::uint32_t v, std::uint32_t offset, std::uint32_t bits, float scale) {
    return float((v >> offset) & ((1u << bits) - 1)) * scale;
  };
  auto snorm_16 = [](std::uint32_t v, std::uint32_t offset) {
    const float f = float(std::int16_t(std::uint16_t(v >> offset))) * (32.0f / 32767.0f);
    return std::max(f, -1.0f);
  };
  auto half = [](std::uint32_t v, std::uint32_t offset) {
    return EdramHalfToFloat((v >> offset) & 0xFFFF);
  };
  if (is_64bpp) {
    if (format == 5) return {snorm_16(w0, 0), snorm_16(w0, 16), snorm_16(w1, 0), snorm_16(w1, 16)};
    if (format == 7) return {half(w0, 0), half(w0, 16), half(w1, 0), half(w1, 16)};
    return {std::bit_cast<float>(w0), std::bit_cast<float>(w1), 0.0f, 0.0f};
  }
  // Unlike EdramUnpackColor, absent channels are 0 even for alpha, and format 1 is read like
  // format 0, with no gamma conversion.
  switch (format) {
    case 0:
    case 1:
      return {unorm(w0, 0, 8, 1.0f / 255.0f), unorm(w0, 8, 8, 1.0f / 255.0f),
              unorm(w0, 16, 8, 1.0f / 255.0f), unorm(w0, 24, 8, 1.0f / 255.0f)};
    case 2:
    case 10:
      return {unorm(w0, 0, 10, 1.0f / 1023.0f), unorm(w0, 10, 10, 1.0f / 1023.0f),
              unorm(w0, 20, 10, 1.0f / 1023.0f), unorm(w0, 30, 2, 1.0f / 3.0f)};
    case 3:
    case 12:
      return {graphics::xenos::Float7e3To32(w0), graphics::xenos::Float7e3To32(w0 >> 10),
              graphics::xenos::Float7e3To32(w0 >> 20), unorm(w0, 30, 2, 1.0f / 3.0f)};
    case 4:
      return {snorm_16(w0, 0), snorm_16(w0, 16), 0.0f, 0.0f};
    case 6:
      return {half(w0, 0), half(w0, 16), 0.0f, 0.0f};
    default:
      return {std::bit_cast<float>(w0), 0.0f, 0.0f, 0.0f};
  }
}

// u(clamp(v, 0, 1) * (2^bits - 1) + 0.5), the multiply-add fused as the
// shader's is; NaN clamps to 0.
std::uint32_t EncodeUnorm(float value, std::uint32_t bits) {
  const float clamped = value > 0.0f ? (value < 1.0f ? value : 1.0f) : 0.0f;
  // The fused form rounds once, so near a half step it can give a different code from Unorm, which
  // rounds the product as well.
  return std::uint32_t(std::fma(clamped, float((1u << bits) - 1), 0.5f));
}

// The fields (width, offset) of r, g, b and a of a packed unorm texel.
struct UnormFields {
  // A width of 0 means the channel is absent. Widths {5, 6, 5, 0} at offsets {0, 5, 11, 0} pack
  // white as 0xFFFF and ignore alpha.
  std::uint32_t widths[4];
  std::uint32_t offsets[4];
};

std::uint32_t EncodeUnormFields(const EdramColor& v, const UnormFields& fields) {
  std::uint32_t texel = 0;
  for (std::uint32_t i = 0; i < 4; ++i) {
    if (fields.widths[i]) texel |= EncodeUnorm(v[i], fields.widths[i]) << fields.offsets[i];
  }
  return texel;
}

// No clamp here: values from 65520 upwards become infinity, whereas EdramPackColor limits them to
// 65504.
std::uint32_t Halves(float low, float high) { return FloatToHalf(low) | (FloatToHalf(high) << 16); }

}  // namespace

// Decodes samples to floats, averages and scales them, then encodes them in the destination
// format. The shader index must be 4 to 8, since it sets the texel size: 1 byte for 4, doubling up
// to 16 bytes for 8.
void EdramModel::ResolveFullCopy(std::uint32_t shader_index, const EdramResolveCopy& copy,
                                 std::vector<std::uint8_t>& dest) const {
  const ResolveEdramFields f = DecodeResolveEdramInfo(copy.edram_info);
  const bool is_64bpp = (copy.edram_info >> 28) & 1;
  const std::uint32_t sx = scale_x_, sy = scale_y_;
  const bool scaled = sx > 1 || sy > 1;
  const std::uint32_t ci = copy.coordinate_info, di = copy.dest_info,
                      dci = copy.dest_coordinate_info;
  const std::uint32_t offset_x = (ci & 0xF) * 8 * sx, offset_y = ((ci >> 4) & 1) * 8 * sy;
  const std::uint32_t width = ((ci >> 5) & 0x7FF) * 8 * sx;
  const std::uint32_t height = copy.height_div_8 * 8 * sy;
  const std::uint32_t select = (dci >> 28) & 7;
  const std::uint32_t sample = select < 4 ? select : (select == 5 ? 2 : 0);
  // Select 4 averages samples 0 and 1, select 5 samples 2 and 3, and selects 6 and 7 all four.
  const bool average_2 = select >= 4, average_4 = select >= 6;
  // Sign-extends the 6-bit field in bits 16-21: the left shift puts its top bit in the sign
  // position, so 0x3F reads as -1.
  const std::int32_t bias = std::int32_t(di << 10) >> 26;
  // Folds the division by the sample count into the exponent bias. A bias of 1 with four samples
  // gives 2^(1 - 1 - 1) = 0.5, twice the average of the sum.
  const float multiplier =
      std::ldexp(1.0f, bias - (average_2 ? 1 : 0) - (average_4 ? 1 : 0));
  const bool exchange = (di >> 24) & 1;
  const std::uint32_t dest_format = (di >> 7) & 0x3F;
  const bool fill = scaled && f.fill;
  const std::uint32_t endian = di & 7;
  const bool is_3d = (di >> 3) & 1;
  const std::uint32_t slice = (di >> 4) & 7;
  const std::uint32_t pitch = (dci & 0x3FF) * 32, dest_height = ((dci >> 10) & 0x3FF) * 32;
  const std::uint32_t dest_x0 = ((dci >> 20) & 0xF) * 8 * sx;
  const std::uint32_t dest_y0 = ((dci >> 24) & 0xF) * 8 * sy;
  const std::uint32_t bpb_log2 = shader_index - 4;
  const std::uint32_t texel_bytes = 1u << bpb_log2;
  auto tiled = [&](std::uint32_t x, std::uint32_t y) {
    return std::uint32_t(
        is_3d ? graphics::texture_util::GetTiledOffset3D(std::int32_t(x), std::int32_t(y),
                                                         std::int32_t(slice), pitch, dest_height,
                                                         bpb_log2)
              : graphics::texture_util::GetTiledOffset2D(std::int32_t(x), std::int32_t(y), pitch,
                                                         bpb_log2));
  };
  auto decode = [&](std::uint32_t word) {
    return DecodeResolveSample(dwords_[word % dwords_.size()],
                               dwords_[(word + 1) % dwords_.size()], f.format, is_64bpp);
  };
  auto add = [](EdramColor a, const EdramColor& b) {
    for (std::uint32_t i = 0; i < 4; ++i) a[i] += b[i];
    return a;
  };
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint32_t row_read = fill ? std::max(y, sy / 2) : y;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t pixel = fill ? std::max(x, sx / 2) : x;
      const std::uint32_t grid_x = ((pixel + offset_x) << f.x_shift) + ((sample >> 1) & 1);
      const std::uint32_t grid_y = ((row_read + offset_y) << f.y_shift) + (sample & 1);
      // Columns are read in plain order here, whatever the depth flag says, whereas the clear and
      // the fast copy exchange halves for 32bpp depth.
      const std::uint32_t word = EdramResolveWordAddress(grid_x, grid_y, f.base, f.pitch,
                                                         is_64bpp, false, sx, sy);
      // Averages: the sample a grid row below, then those a column right.
      const std::uint32_t below = word + 80 * sx, right = is_64bpp ? 2 : 1;
      // decode wraps both word indices at the end of the array, so the neighbours added below may
      // cross it.
      EdramColor v = decode(word);
      if (average_2) v = add(v, decode(below));
      if (average_4) v = add(add(v, decode(word + right)), decode(below + right));
      for (float& component : v) component *= multiplier;
      // The one-byte case is left out because it picks its single component itself.
      if (exchange && shader_index >= 5) std::swap(v[0], v[2]);

      std::uint32_t t[4] = {};
      switch (shader_index) {
        case 4: {
          // One component: blue when exchanging formats that have one, the
          // second value of the other 64bpp formats.
          const bool has_blue = (!is_64bpp && (f.format <= 3 || f.format == 10 ||
                                               f.format == 12)) ||
                                (is_64bpp && (f.format == 5 || f.format == 7));
          const float component = exchange && has_blue ? v[2] : exchange && is_64bpp ? v[1] : v[0];
          t[0] = EncodeUnorm(component, 8);
          break;
        }
        case 5:
          switch (dest_format) {
            case 3: t[0] = EncodeUnormFields(v, {{5, 5, 5, 1}, {0, 5, 10, 15}}); break;
            case 4: t[0] = EncodeUnormFields(v, {{5, 6, 5, 0}, {0, 5, 11, 0}}); break;
            case 5: t[0] = EncodeUnormFields(v, {{5, 5, 6, 0}, {0, 5, 10, 0}}); break;
            case 10: t[0] = EncodeUnormFields(v, {{8, 8, 0, 0}, {0, 8, 0, 0}}); break;
            case 15: t[0] = EncodeUnormFields(v, {{4, 4, 4, 4}, {0, 4, 8, 12}}); break;
            case 24: t[0] = EncodeUnorm(v[0], 16); break;
            // Remaining two-byte formats store the first component as an unclamped half.
            default: t[0] = FloatToHalf(v[0]); break;
          }
          break;
        case 6:
          switch (dest_format) {
            case 6: case 14: case 50:
              t[0] = EncodeUnormFields(v, {{8, 8, 8, 8}, {0, 8, 16, 24}});
              break;
            case 7: case 54:
              t[0] = EncodeUnormFields(v, {{10, 10, 10, 2}, {0, 10, 20, 30}});
              break;
            case 16: case 55:
              t[0] = EncodeUnormFields(v, {{11, 11, 10, 0}, {0, 11, 22, 0}});
              break;
            case 17: case 56:
              t[0] = EncodeUnormFields(v, {{10, 11, 11, 0}, {0, 10, 21, 0}});
              break;
            case 25: t[0] = EncodeUnormFields(v, {{16, 16, 0, 0}, {0, 16, 0, 0}}); break;
            case 31: t[0] = Halves(v[0], v[1]); break;
            default: t[0] = std::bit_cast<std::uint32_t>(v[0]); break;
          }
          break;
        case 7:
          if (dest_format == 26) {
            t[0] = EncodeUnorm(v[0], 16) | (EncodeUnorm(v[1], 16) << 16);
            t[1] = EncodeUnorm(v[2], 16) | (EncodeUnorm(v[3], 16) << 16);
          } else if (dest_format == 32) {
            t[0] = Halves(v[0], v[1]);
            t[1] = Halves(v[2], v[3]);
          } else {
            t[0] = std::bit_cast<std::uint32_t>(v[0]);
            t[1] = std::bit_cast<std::uint32_t>(v[1]);
          }
          break;
        default:
          // Sixteen-byte texels hold the four floats as they are, and dest_format plays no part.
          for (std::uint32_t i = 0; i < 4; ++i) t[i] = std::bit_cast<std::uint32_t>(v[i]);
          break;
      }

      // Byte order by the texel size.
      const std::uint32_t words = texel_bytes >= 4 ? texel_bytes / 4 : 1;
      // Two-byte texels react to order 1 only, and one-byte texels to none.
      if (bpb_log2 == 1 && endian == 1) t[0] = SwapBytesIn16(t[0]) & 0xFFFF;
      if (bpb_log2 >= 2) {
        for (std::uint32_t i = 0; i < words; ++i) {
          switch (endian) {
            case 1: t[i] = SwapBytesIn16(t[i]); break;
            case 2: t[i] = SwapHalves(SwapBytesIn16(t[i])); break;
            case 3: t[i] = SwapHalves(t[i]); break;
            default: break;
          }
        }
        if (endian == 4 || (endian == 5 && bpb_log2 == 4)) {
          // A separate array is needed because words are read from positions that an in-place loop
          // would already have overwritten. Order 4 reverses each group of 8 bytes, order 5 all
          // 16, so words 0, 1, 2, 3 come from 3, 2, 1, 0.
          std::uint32_t o[4];
          for (std::uint32_t i = 0; i < words; ++i) {
            const std::uint32_t from = endian == 4 ? (i ^ 1) : (3 - i);
            o[i] = SwapHalves(SwapBytesIn16(t[from]));
          }
          // For a 4-byte texel the swapped word came from an unused slot, so it is discarded and
          // the texel keeps its order.
          if (bpb_log2 >= 3) std::copy(o, o + words, t);
        }
      }

      const std::uint32_t dx = x + dest_x0, dy = y + dest_y0;
      std::uint64_t address;
      if (!scaled) {
        address = std::uint64_t(copy.dest_base) + tiled(dx, dy);
      } else {
        address = ScaledResolveTexelAddress(dx, dy, sx, sy, bpb_log2, tiled);
      }
      // As in the fast copy, a texel that does not fit whole is skipped.
      if (address + texel_bytes > dest.size()) continue;
      for (std::uint32_t b = 0; b < texel_bytes; ++b) {
        dest[address + b] = std::uint8_t(t[b / 4] >> (8 * (b % 4)));
      }
    }
  }
}

}  // namespace qel::test
