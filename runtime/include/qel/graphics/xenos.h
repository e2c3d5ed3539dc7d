#pragma once

// Xenos number formats, render-target format names, and the primitive and
// index formats of draws.
//
// Conversions between the GPU's own formats and 32-bit IEEE floats: the
// piecewise-linear (PWL) gamma curve of the render back end, the 10-bit 7e3
// float of k_2_10_10_10_FLOAT colour targets and the 24-bit 20e4 float of
// kD24FS8 depth. All functions are pure and callable from any thread.

#include <cstdint>

namespace qel::graphics::xenos {

enum class ColorRenderTargetFormat : std::uint32_t {
  k_8_8_8_8 = 0,
  k_8_8_8_8_GAMMA = 1,
  k_2_10_10_10 = 2,
  // 7e3 float in the colour channels, 2-bit unorm alpha.
  k_2_10_10_10_FLOAT = 3,
  k_16_16 = 4,
  k_16_16_16_16 = 5,
  k_16_16_FLOAT = 6,
  k_16_16_16_16_FLOAT = 7,
  k_2_10_10_10_AS_10_10_10_10 = 10,
  k_2_10_10_10_FLOAT_AS_16_16_16_16 = 12,
  k_32_FLOAT = 14,
  k_32_32_FLOAT = 15,
};

enum class DepthRenderTargetFormat : std::uint32_t {
  kD24S8 = 0,
  // 20e4 float depth.
  kD24FS8 = 1,
};

// Bits 0-5 of VGT_DRAW_INITIATOR; values without a name pass through as
// numbers.
enum class PrimitiveType : std::uint32_t {
  kNone = 0,
  kPointList = 1,
  kLineList = 2,
  kLineStrip = 3,
  kTriangleList = 4,
  kTriangleFan = 5,
  kTriangleStrip = 6,
  kRectangleList = 8,
  kLineLoop = 12,
  kQuadList = 13,
  kQuadStrip = 14,
  kPolygon = 15,
  kTrianglePatch = 17,
  kQuadPatch = 18,
};

enum class IndexFormat : std::uint32_t {
  kInt16 = 0,
  kInt32 = 1,
};

// A PWL gamma value in [0, 1] (an 8-bit code scale) to linear in [0, 1] on
// the 10-bit scale; inputs outside [0, 1] and NaN are clamped first.
float PWLGammaToLinear(float gamma);
// The inverse curve: linear in [0, 1] to PWL gamma, truncating to a code.
float LinearToPWLGamma(float linear);

// The low 10 bits as a 7e3 float (no sign; largest value 31.875).
float Float7e3To32(std::uint32_t value);

// A float to the 24-bit 20e4 pattern (no sign; largest value just below 2).
// Zero, negative and NaN give 0; values too large saturate to 0xFFFFFF. With
// round_to_nearest_even the dropped bits round to nearest, ties to even;
// otherwise they are truncated.
std::uint32_t Float32To20e4(float value, bool round_to_nearest_even);
// The low 24 bits as a 20e4 float.
float Float20e4To32(std::uint32_t value);

// Debug names; unknown values give "kUnknown".
const char* GetColorRenderTargetFormatName(ColorRenderTargetFormat format);
const char* GetDepthRenderTargetFormatName(DepthRenderTargetFormat format);

}  // namespace qel::graphics::xenos
