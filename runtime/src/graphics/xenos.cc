#include "qel/graphics/xenos.h"

#include <bit>
#include <cmath>
#include <cstdint>

namespace qel::graphics::xenos {

namespace {

// Negative, zero and NaN to 0; 1 and above to 1.
float ClampUnit(float value) {
  if (!(value > 0.0f)) {
    return 0.0f;
  }
  return value < 1.0f ? value : 1.0f;
}

// Rounds toward zero; the operands are never negative.
float Truncate(float value) { return std::trunc(value); }

}  // namespace

float PWLGammaToLinear(float gamma) {
  gamma = ClampUnit(gamma);
  // The back end's curve has four segments of 8-bit codes, each twice as
  // steep as the one before on the 10-bit linear scale.
  float scale, offset;
  if (gamma < 64.0f / 255.0f) {
    scale = 1.0f / 1024.0f;
    offset = 0.0f;
  } else if (gamma < 96.0f / 255.0f) {
    scale = 1.0f / 512.0f;
    offset = -64.0f;
  } else if (gamma < 192.0f / 255.0f) {
    scale = 1.0f / 256.0f;
    offset = -256.0f;
  } else {
    scale = 1.0f / 128.0f;
    offset = -1024.0f;
  }
  float v = gamma * (261120.0f * scale) + offset;  // 261120 = 255 * 1024
  return (v + Truncate(scale * v)) * (1.0f / 1023.0f);
}

float LinearToPWLGamma(float linear) {
  linear = ClampUnit(linear);
  float factor, base;
  if (linear < 64.0f / 1023.0f) {
    factor = 1023.0f;
    base = 0.0f;
  } else if (linear < 128.0f / 1023.0f) {
    factor = 511.5f;
    base = 32.0f / 255.0f;
  } else if (linear < 512.0f / 1023.0f) {
    factor = 255.75f;
    base = 64.0f / 255.0f;
  } else {
    factor = 127.875f;
    base = 128.0f / 255.0f;
  }
  return Truncate(linear * factor) * (1.0f / 255.0f) + base;
}

float Float7e3To32(std::uint32_t value) {
  value &= 0x3FF;
  if (!value) {
    return 0.0f;
  }
  std::uint32_t exponent = value >> 7;
  std::uint32_t mantissa = value & 0x7F;
  // Exponent bias 3 against the float's 127: 124 = 0x3E000000 >> 23. The
  // 7-bit mantissa lands at the top of the float's 23-bit mantissa.
  if (exponent) {
    return std::bit_cast<float>((exponent << 23) + (mantissa << 16) + 0x3E000000u);
  }
  // Denormal: normalise so the leading one becomes the implicit bit.
  std::int32_t lz = std::countl_zero(mantissa);
  mantissa = (mantissa << (lz - 24)) & 0x7F;
  std::int32_t exponent_term = (25 - lz) * (1 << 23);
  return std::bit_cast<float>(static_cast<std::uint32_t>(exponent_term) + (mantissa << 16) +
                              0x3E000000u);
}

float Float20e4To32(std::uint32_t value) {
  value &= 0xFFFFFF;
  if (!value) {
    return 0.0f;
  }
  std::uint32_t exponent = value >> 20;
  std::uint32_t mantissa = value & 0xFFFFF;
  // Exponent bias 15 against the float's 127: 112 = 0x38000000 >> 23.
  if (exponent) {
    return std::bit_cast<float>((exponent << 23) + (mantissa << 3) + 0x38000000u);
  }
  std::int32_t lz = std::countl_zero(mantissa);
  mantissa = (mantissa << (lz - 11)) & 0xFFFFF;
  std::int32_t exponent_term = (12 - lz) * (1 << 23);
  return std::bit_cast<float>(static_cast<std::uint32_t>(exponent_term) + (mantissa << 3) +
                              0x38000000u);
}

std::uint32_t Float32To20e4(float value, bool round_to_nearest_even) {
  if (!(value > 0.0f)) {
    return 0;
  }
  std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  if (bits > 0x3FFFFFF7u) {
    // At or past the largest 20e4 value, also after rounding.
    return 0xFFFFFF;
  }
  if (bits > 0x387FFFFFu) {
    // Normal in 20e4 (at least 2^-14): rebias the exponent by -112.
    bits -= 0x38000000u;
  } else {
    // Denormal in 20e4: make the implicit one explicit and shift it down.
    std::uint32_t shift = 113 - (bits >> 23);
    if (shift > 24) {
      shift = 24;
    }
    bits = ((bits & 0x7FFFFF) | 0x800000) >> shift;
  }
  if (round_to_nearest_even) {
    // Three bits are dropped below: round on them, ties to the even result.
    bits += 3 + ((bits >> 3) & 1);
  }
  return bits >> 3;
}

const char* GetColorRenderTargetFormatName(ColorRenderTargetFormat format) {
  switch (format) {
    case ColorRenderTargetFormat::k_8_8_8_8:
      return "k_8_8_8_8";
    case ColorRenderTargetFormat::k_8_8_8_8_GAMMA:
      return "k_8_8_8_8_GAMMA";
    case ColorRenderTargetFormat::k_2_10_10_10:
      return "k_2_10_10_10";
    case ColorRenderTargetFormat::k_2_10_10_10_FLOAT:
      return "k_2_10_10_10_FLOAT";
    case ColorRenderTargetFormat::k_16_16:
      return "k_16_16";
    case ColorRenderTargetFormat::k_16_16_16_16:
      return "k_16_16_16_16";
    case ColorRenderTargetFormat::k_16_16_FLOAT:
      return "k_16_16_FLOAT";
    case ColorRenderTargetFormat::k_16_16_16_16_FLOAT:
      return "k_16_16_16_16_FLOAT";
    case ColorRenderTargetFormat::k_2_10_10_10_AS_10_10_10_10:
      return "k_2_10_10_10_AS_10_10_10_10";
    case ColorRenderTargetFormat::k_2_10_10_10_FLOAT_AS_16_16_16_16:
      return "k_2_10_10_10_FLOAT_AS_16_16_16_16";
    case ColorRenderTargetFormat::k_32_FLOAT:
      return "k_32_FLOAT";
    case ColorRenderTargetFormat::k_32_32_FLOAT:
      return "k_32_32_FLOAT";
  }
  return "kUnknown";
}

const char* GetDepthRenderTargetFormatName(DepthRenderTargetFormat format) {
  switch (format) {
    case DepthRenderTargetFormat::kD24S8:
      return "kD24S8";
    case DepthRenderTargetFormat::kD24FS8:
      return "kD24FS8";
  }
  return "kUnknown";
}

}  // namespace qel::graphics::xenos
