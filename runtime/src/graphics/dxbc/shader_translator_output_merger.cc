// The pixel shader's hand-over to the output merger: to the host render
// targets and depth buffer, or, on the rasterizer-ordered path, the emulated
// EDRAM.
//
// The fixed-function parts (alpha test, alpha to coverage, colour exponent
// bias, PWL gamma, float24 depth, and the whole rasterizer-ordered path) come
// with the output-merger translation. Until then colours and a written depth
// go to the host targets unchanged, and the rasterizer-ordered path only
// reserves its registers and marks the position it will read.

#include "graphics/dxbc/shader_translator.h"

namespace qel::graphics {

using dxbc::Dest;
using dxbc::Src;

void DxbcShaderTranslator::StartPixelShader_LoadROVParameters() {
  // The EDRAM addressing is computed from the pixel's position.
  in_position_used_ |= 0b0011;
}

void DxbcShaderTranslator::ROV_DepthStencilTest() {}

void DxbcShaderTranslator::CompletePixelShader() {
  if (edram_rov_used_) {
    return;
  }
  for (std::uint32_t i = 0; i < 4; ++i) {
    if (system_temps_color_[i] != kUnassigned) {
      a_.OpMov(Dest::O(i), Src::R(system_temps_color_[i]));
    }
  }
  if (current_shader().writes_depth()) {
    a_.OpMov(Dest::ODepth(), Src::R(system_temp_depth_stencil_, dxbc::kSwizzleXXXX));
  }
}

}  // namespace qel::graphics
