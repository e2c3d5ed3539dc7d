// The pixel shader's hand-over to the output merger: to the host render
// targets and depth buffer, or, on the rasterizer-ordered path, the emulated
// EDRAM.
//
// On the host render target path the shader applies the colour exponent
// bias, the alpha test and the piecewise-linear gamma of colour 0 before the
// outputs; the rasterizer-ordered path only reserves its registers and marks
// the position it will read.

#include "graphics/dxbc/shader_translator.h"
#include "qel/graphics/flags.h"

namespace qel::graphics {

using dxbc::Dest;
using dxbc::Src;

void DxbcShaderTranslator::StartPixelShader_LoadROVParameters() {
  // The EDRAM addressing is computed from the pixel's position.
  in_position_used_ |= 0b0011;
}

void DxbcShaderTranslator::ROV_DepthStencilTest() {}

void DxbcShaderTranslator::CompletePixelShader() {
  if (edram_rov_used_ || is_depth_only_pixel_shader_) {
    return;
  }
  for (std::uint32_t i = 0; i < 4; ++i) {
    if (system_temps_color_[i] != kUnassigned) {
      a_.OpMul(Dest::R(system_temps_color_[i]), Src::R(system_temps_color_[i]),
               SystemConstantSrc(SystemConstant::kColorExpBias, i * 0x55));
    }
  }
  const std::uint32_t color_0 = system_temps_color_[0];
  if (color_0 != kUnassigned) {
    // The alpha test: the function's bits 0-2 pass alpha less than, equal
    // to and greater than the reference; a NaN alpha passes only "always".
    const Src flags = SystemConstantSrc(SystemConstant::kFlags, dxbc::kSwizzleXXXX);
    const std::uint32_t t = PushSystemTemp();
    const Src alpha = Src::R(color_0, dxbc::kSwizzleWWWW);
    const Src reference = SystemConstantSrc(SystemConstant::kAlphaTestReference,
                                            dxbc::kSwizzleXXXX);
    a_.OpUBFE(Dest::R(t, 0b0001), Src::LU(3), Src::LU(kSysFlag_AlphaTestFunction_Shift), flags);
    a_.OpLT(Dest::R(t, 0b0010), alpha, reference);
    a_.OpAnd(Dest::R(t, 0b0010), Src::R(t, dxbc::kSwizzleYYYY), Src::LU(1));
    if (QEL_FLAG(use_fuzzy_alpha_epsilon).load()) {
      a_.OpAdd(Dest::R(t, 0b0100), alpha, -reference);
      a_.OpGE(Dest::R(t, 0b0100), Src::LF(1.0e-3f), Src::R(t, dxbc::kSwizzleZZZZ).Abs());
    } else {
      a_.OpEq(Dest::R(t, 0b0100), alpha, reference);
    }
    a_.OpAnd(Dest::R(t, 0b0100), Src::R(t, dxbc::kSwizzleZZZZ), Src::LU(2));
    a_.OpOr(Dest::R(t, 0b0010), Src::R(t, dxbc::kSwizzleYYYY), Src::R(t, dxbc::kSwizzleZZZZ));
    a_.OpLT(Dest::R(t, 0b0100), reference, alpha);
    a_.OpAnd(Dest::R(t, 0b0100), Src::R(t, dxbc::kSwizzleZZZZ), Src::LU(4));
    a_.OpOr(Dest::R(t, 0b0010), Src::R(t, dxbc::kSwizzleYYYY), Src::R(t, dxbc::kSwizzleZZZZ));
    // Fuzzy equality can hold beside less or greater: "not equal" must
    // still discard there.
    a_.OpAnd(Dest::R(t, 0b0100), Src::R(t, dxbc::kSwizzleYYYY), Src::LU(2));
    a_.OpMovC(Dest::R(t, 0b0010), Src::R(t, dxbc::kSwizzleZZZZ), Src::LU(2),
              Src::R(t, dxbc::kSwizzleYYYY));
    a_.OpAnd(Dest::R(t, 0b0010), Src::R(t, dxbc::kSwizzleYYYY), Src::R(t, dxbc::kSwizzleXXXX));
    a_.OpIEq(Dest::R(t, 0b0001), Src::R(t, dxbc::kSwizzleXXXX), Src::LU(7));
    a_.OpOr(Dest::R(t, 0b0001), Src::R(t, dxbc::kSwizzleXXXX), Src::R(t, dxbc::kSwizzleYYYY));
    a_.OpDiscard(false, Src::R(t, dxbc::kSwizzleXXXX));

    if (pwl_gamma_in_shader_) {
      a_.OpAnd(Dest::R(t, 0b0001), flags, Src::LU(kSysFlag_ConvertColor0ToGamma));
      a_.OpIf(true, Src::R(t, dxbc::kSwizzleXXXX));
      a_.OpMov(Dest::R(color_0, 0b0111), Src::R(color_0), true);
      for (std::uint32_t c = 0; c < 3; ++c) {
        PreSaturatedLinearToPWLGamma(a_, color_0, c, color_0, c, t, 0, t, 1);
      }
      a_.OpEndIf();
    }
    PopSystemTemp();
  }
  for (std::uint32_t i = 0; i < 4; ++i) {
    if (system_temps_color_[i] != kUnassigned) {
      a_.OpMov(Dest::O(i), Src::R(system_temps_color_[i]));
    }
  }
  const DepthStencilMode mode = GetDxbcShaderModification().depth_stencil_mode();
  const bool float24 =
      mode == DepthStencilMode::kFloat24Truncating || mode == DepthStencilMode::kFloat24Rounding;
  const bool writes_depth = current_shader().writes_depth();
  if (float24) {
    // The depth the guest would store: its 20e4 form, back in the host's
    // halved range. Truncation alone keeps the host's z when the shader
    // leaves depth alone (declared less-equal, so early tests remain).
    const std::uint32_t t = PushSystemTemp();
    if (writes_depth) {
      a_.OpMov(Dest::R(t, 0b0001), Src::R(system_temp_depth_stencil_, dxbc::kSwizzleXXXX), true);
    } else {
      in_position_used_ |= 0b0100;
      a_.OpMov(Dest::R(t, 0b0001), Src::V1D(in_reg_ps_position_, dxbc::kSwizzleZZZZ));
    }
    PreClampedDepthTo20e4(a_, t, 0, t, 0, t, 1, mode == DepthStencilMode::kFloat24Rounding,
                          !writes_depth);
    Depth20e4To32(a_, Dest::R(t, 0b0001), t, 0, 0, t, 1, t, 2, true);
    const bool less_equal = mode == DepthStencilMode::kFloat24Truncating && !writes_depth;
    a_.OpMov(less_equal ? Dest::ODepthLE() : Dest::ODepth(), Src::R(t, dxbc::kSwizzleXXXX));
    PopSystemTemp();
  } else if (writes_depth) {
    // The host keeps float24 depth halved, in [0, 0.5].
    const std::uint32_t t = PushSystemTemp();
    const Src depth = Src::R(system_temp_depth_stencil_, dxbc::kSwizzleXXXX);
    a_.OpAnd(Dest::R(t, 0b0001), SystemConstantSrc(SystemConstant::kFlags, dxbc::kSwizzleXXXX),
             Src::LU(kSysFlag_DepthFloat24));
    a_.OpMul(Dest::R(t, 0b0010), depth, Src::LF(0.5f));
    a_.OpMovC(Dest::ODepth(), Src::R(t, dxbc::kSwizzleXXXX), Src::R(t, dxbc::kSwizzleYYYY),
              depth);
    PopSystemTemp();
  }
}

}  // namespace qel::graphics
