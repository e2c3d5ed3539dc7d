#pragma once

// The compute shaders of EDRAM dumps, generated per dump key with the
// translator's SPIR-V builder and its number-format emitters. The generator
// is pure: it reads only the options given, so tests can build every key
// without a device.
//
// One invocation writes one EDRAM sample: workgroups of 40 x 16 cover tile
// rows of the dump range; push constants `pitches` (dump pitch in bits 0-9,
// source pitch in tiles in bits 10-19) and `offsets` (first destination tile
// in bits 0-11, the target's base tile in bits 12-22); set 0 binding 0 is
// the EDRAM buffer, set 1 the render target's transfer-source images.

#include <cstdint>
#include <functional>
#include <vector>

#include "qel/graphics/xenos.h"

namespace qel::graphics::vulkan {

// What the dump shader generator reads of the cache and the device.
struct DumpShaderOptions {
  std::uint32_t draw_resolution_scale_x = 1;
  std::uint32_t draw_resolution_scale_y = 1;
  // Two guest samples are native samples 1 and 0; otherwise samples 0 and 3
  // of a 4-sample image.
  bool native_2x_msaa = true;
  bool depth_float24_round = false;
  // k_8_8_8_8_GAMMA is kept as linear 16-bit unorm.
  bool gamma_as_unorm16 = false;
  // Whether the transfer view of a colour format is unsigned integer.
  std::function<bool(xenos::ColorRenderTargetFormat, xenos::MsaaSamples)> color_is_uint;
  // Whether a 16-bit colour format's host format is a float one.
  std::function<bool(xenos::ColorRenderTargetFormat)> color16_float_like;
};

// The SPIR-V words of the dump shader of a render target of these samples
// and format (xenos::ColorRenderTargetFormat, or xenos::DepthRenderTargetFormat
// when `is_depth`).
std::vector<std::uint32_t> BuildDumpShader(const DumpShaderOptions& options,
                                           xenos::MsaaSamples msaa_samples,
                                           std::uint32_t resource_format, bool is_depth);

}  // namespace qel::graphics::vulkan
