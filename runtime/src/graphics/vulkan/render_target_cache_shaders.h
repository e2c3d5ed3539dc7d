#pragma once

// The render-target cache's built-in compute modules, compiled into the
// program as SPIR-V: the nine resolve copies and the two EDRAM clears, each
// unscaled and resolution-scaled, and the host depth stores of 1, 2 and 4
// samples. Every module has the entry point "main" and workgroups of 8 x 8.

#include <cstddef>
#include <cstdint>

#include "graphics/util/draw.h"

namespace qel::graphics::vulkan::render_target_shaders {

struct ShaderCode {
  const std::uint32_t* words = nullptr;
  std::size_t size_bytes = 0;
};

// Null code for kUnknown.
ShaderCode ResolveCopy(draw_util::ResolveCopyShaderIndex index, bool scaled);
ShaderCode EdramClear(bool is_64bpp, bool scaled);
// samples_log2: 0 to 2; null code beyond.
ShaderCode HostDepthStore(std::uint32_t samples_log2);

}  // namespace qel::graphics::vulkan::render_target_shaders
