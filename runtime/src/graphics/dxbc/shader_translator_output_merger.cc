// The pixel shader's hand-over to the output merger: to the host render
// targets and depth buffer, or, on the rasterizer-ordered path, the emulated
// EDRAM.
//
// On the host render target path the shader applies the alpha test and
// alpha to mask of colour 0, then the colour exponent bias and the
// piecewise-linear gamma of each target, then float24 depth; the
// rasterizer-ordered path hands over to its EDRAM write-out
// (shader_translator_rov_*.cc).

#include <utility>

#include "graphics/dxbc/shader_translator.h"
#include "qel/graphics/flags.h"

namespace qel::graphics {

using dxbc::Dest;
using dxbc::Src;

void DxbcShaderTranslator::CompletePixelShader() {
  if (is_depth_only_pixel_shader_) {
    if (edram_rov_used_) {
      CompletePixelShader_WriteToROV();
    }
    return;
  }
  const std::uint32_t color_0 = system_temps_color_[0];
  // With early depth and stencil forced nothing may discard; alpha only
  // means something when the shader wrote colour 0.
  if (color_0 != kUnassigned && !IsForceEarlyDepthStencilGlobalFlagEnabled()) {
    if (edram_rov_used_) {
      // Only when this invocation wrote colour 0.
      const std::uint32_t written = PushSystemTemp();
      a_.OpAnd(Dest::R(written, 0b0001), Src::R(system_temp_rov_params_, dxbc::kSwizzleXXXX),
               Src::LU(0x100));
      a_.OpIf(true, Src::R(written, dxbc::kSwizzleXXXX));
      PopSystemTemp();
    }
    // The alpha test: function bits 0-2 pass alpha less than, equal to and
    // greater than the reference; 7 always passes and skips the test.
    const Src flags = SystemConstantSrc(SystemConstant::kFlags, dxbc::kSwizzleXXXX);
    const Src alpha = Src::R(color_0, dxbc::kSwizzleWWWW);
    const Src reference =
        SystemConstantSrc(SystemConstant::kAlphaTestReference, dxbc::kSwizzleXXXX);
    const bool fuzzy = QEL_FLAG(use_fuzzy_alpha_epsilon).load();
    const Src epsilon = Src::LF(1.0e-3f);
    const std::uint32_t t = PushSystemTemp();
    const Dest t_x = Dest::R(t, 0b0001);
    const Dest t_y = Dest::R(t, 0b0010);
    const Dest t_z = Dest::R(t, 0b0100);
    const Src t_x_src = Src::R(t, dxbc::kSwizzleXXXX);
    const Src t_y_src = Src::R(t, dxbc::kSwizzleYYYY);
    const Src t_z_src = Src::R(t, dxbc::kSwizzleZZZZ);
    a_.OpUBFE(t_x, Src::LU(3), Src::LU(kSysFlag_AlphaTestFunction_Shift), flags);
    a_.OpINE(t_y, t_x_src, Src::LU(7));
    a_.OpIf(true, t_y_src);
    {
      a_.OpIEq(t_y, t_x_src, Src::LU(5));
      a_.OpIf(true, t_y_src);
      {
        // Not equal.
        if (fuzzy) {
          a_.OpAdd(t_z, alpha, -reference);
          a_.OpLT(t_x, t_z_src.Abs(), epsilon);
          a_.OpNot(t_x, t_x_src);
        } else {
          a_.OpNE(t_x, alpha, reference);
        }
      }
      a_.OpElse();
      {
        // Each comparison that fails clears its function bit; with the
        // fuzzy setting each is widened by the epsilon.
        if (fuzzy) {
          a_.OpAdd(t_z, alpha, -epsilon);
          a_.OpLT(t_y, t_z_src, reference);
        } else {
          a_.OpLT(t_y, alpha, reference);
        }
        a_.OpOr(t_y, t_y_src, Src::LU(0xFFFFFFFEu));
        a_.OpAnd(t_x, t_x_src, t_y_src);
        if (fuzzy) {
          a_.OpAdd(t_z, alpha, -reference);
          a_.OpLT(t_y, t_z_src.Abs(), epsilon);
        } else {
          a_.OpEq(t_y, alpha, reference);
        }
        a_.OpOr(t_y, t_y_src, Src::LU(0xFFFFFFFDu));
        a_.OpAnd(t_x, t_x_src, t_y_src);
        if (fuzzy) {
          a_.OpAdd(t_z, alpha, epsilon);
          a_.OpLT(t_y, reference, t_z_src);
        } else {
          a_.OpLT(t_y, reference, alpha);
        }
        a_.OpOr(t_y, t_y_src, Src::LU(0xFFFFFFFBu));
        a_.OpAnd(t_x, t_x_src, t_y_src);
      }
      a_.OpEndIf();
      if (edram_rov_used_) {
        // Nothing of the pixel is written.
        a_.OpRetC(false, t_x_src);
      } else {
        a_.OpDiscard(false, t_x_src);
      }
    }
    a_.OpEndIf();
    PopSystemTemp();
    CompletePixelShader_AlphaToMask();
    if (edram_rov_used_) {
      a_.OpEndIf();
    }
  }
  if (edram_rov_used_) {
    CompletePixelShader_WriteToROV();
    return;
  }
  CompletePixelShader_WriteToRTVs();
  CompletePixelShader_DSV_DepthTo24Bit();
}

void DxbcShaderTranslator::CompletePixelShader_AlphaToMaskSample(
    bool initialize, std::uint32_t sample_bit, float threshold_base,
    const Src& threshold_offset, float threshold_offset_scale, std::uint32_t coverage_temp,
    std::uint32_t coverage_component, std::uint32_t scratch_temp,
    std::uint32_t scratch_component) {
  const Dest scratch = Dest::R(scratch_temp, 1u << scratch_component);
  const Src scratch_src = Src::R(scratch_temp, scratch_component * 0x55);
  const Dest coverage = Dest::R(coverage_temp, 1u << coverage_component);
  const Src coverage_src = Src::R(coverage_temp, coverage_component * 0x55);
  a_.OpMAd(scratch, threshold_offset, Src::LF(-threshold_offset_scale),
           Src::LF(threshold_base));
  a_.OpGE(scratch, Src::R(system_temps_color_[0], dxbc::kSwizzleWWWW), scratch_src);
  if (edram_rov_used_) {
    // A failing sample loses its coverage and its pending depth/stencil
    // write.
    a_.OpOr(scratch, scratch_src, Src::LU(~(0x11u << sample_bit)));
    a_.OpAnd(coverage, coverage_src, scratch_src);
  } else if (initialize) {
    a_.OpAnd(coverage, scratch_src, Src::LU(1u << sample_bit));
  } else {
    a_.OpAnd(scratch, scratch_src, Src::LU(1u << sample_bit));
    a_.OpOr(coverage, coverage_src, scratch_src);
  }
}

void DxbcShaderTranslator::CompletePixelShader_AlphaToMask() {
  const bool rov = edram_rov_used_;
  // Complete when alpha to mask is off.
  if (!rov) {
    a_.OpMov(Dest::OMask(), Src::LU(0xFFFFFFFFu));
  }
  a_.OpIf(true, SystemConstantSrc(SystemConstant::kAlphaToMask, dxbc::kSwizzleXXXX));
  const std::uint32_t t = PushSystemTemp();
  const Dest t_x = Dest::R(t, 0b0001);
  const Src t_x_src = Src::R(t, dxbc::kSwizzleXXXX);
  const Src t_y_src = Src::R(t, dxbc::kSwizzleYYYY);
  // The pixel's 2-bit threshold offset, at bits 2 * ((x & 1) * 2 + (y & 1)).
  in_position_used_ |= 0b0011;
  a_.OpFToU(Dest::R(t, 0b0011), Src::V1D(in_reg_ps_position_));
  a_.OpAnd(Dest::R(t, 0b0010), t_y_src, Src::LU(1));
  a_.OpBFI(t_x, Src::LU(1), Src::LU(1), t_x_src, t_y_src);
  a_.OpIShL(t_x, t_x_src, Src::LU(1));
  a_.OpUBFE(t_x, Src::LU(2), t_x_src,
            SystemConstantSrc(SystemConstant::kAlphaToMask, dxbc::kSwizzleXXXX));
  a_.OpUToF(t_x, t_x_src);
  // The coverage in z (the ROV parameters' x on that path), y the scratch.
  const std::uint32_t cov_temp = rov ? system_temp_rov_params_ : t;
  const std::uint32_t cov_component = rov ? 0 : 2;
  const Src sample_count_x_log2 =
      SystemConstantSrc(SystemConstant::kSampleCountLog2, dxbc::kSwizzleXXXX);
  const Src sample_count_y_log2 =
      SystemConstantSrc(SystemConstant::kSampleCountLog2, dxbc::kSwizzleYYYY);
  a_.OpIf(true, sample_count_y_log2);
  {
    a_.OpIf(true, sample_count_x_log2);
    {
      const std::pair<std::uint32_t, float> samples[] = {
          {0, 0.75f}, {1, 0.25f}, {2, 0.5f}, {3, 1.0f}};
      for (std::uint32_t i = 0; i < 4; ++i) {
        CompletePixelShader_AlphaToMaskSample(i == 0, samples[i].first, samples[i].second,
                                              t_x_src, 1.0f / 16.0f, cov_temp, cov_component,
                                              t, 1);
      }
    }
    a_.OpElse();
    {
      // Without native 2x the guest's two samples are samples 0 and 3 of a
      // 4x host target.
      // The ROV coverage is in guest sample order already.
      const std::uint32_t first_bit = (rov || !msaa_2x_supported_) ? 0 : 1;
      const std::uint32_t second_bit = rov ? 1 : (msaa_2x_supported_ ? 0 : 3);
      CompletePixelShader_AlphaToMaskSample(true, first_bit, 0.5f, t_x_src, 1.0f / 8.0f,
                                            cov_temp, cov_component, t, 1);
      CompletePixelShader_AlphaToMaskSample(false, second_bit, 1.0f, t_x_src, 1.0f / 8.0f,
                                            cov_temp, cov_component, t, 1);
    }
    a_.OpEndIf();
  }
  a_.OpElse();
  CompletePixelShader_AlphaToMaskSample(true, 0, 1.0f, t_x_src, 1.0f / 4.0f, cov_temp,
                                        cov_component, t, 1);
  a_.OpEndIf();
  if (rov) {
    a_.OpAnd(t_x, Src::R(system_temp_rov_params_, dxbc::kSwizzleXXXX), Src::LU(0xFF));
    a_.OpRetC(false, t_x_src);
  } else {
    a_.OpDiscard(false, Src::R(t, dxbc::kSwizzleZZZZ));
    a_.OpMov(Dest::OMask(), Src::R(t, dxbc::kSwizzleZZZZ));
  }
  PopSystemTemp();
  a_.OpEndIf();
}

void DxbcShaderTranslator::CompletePixelShader_WriteToRTVs() {
  if (!current_shader().writes_color_targets()) {
    return;
  }
  const std::uint32_t t = PushSystemTemp();
  for (std::uint32_t i = 0; i < 4; ++i) {
    const std::uint32_t color = system_temps_color_[i];
    if (color == kUnassigned) {
      continue;
    }
    a_.OpMul(Dest::R(color), Src::R(color),
             SystemConstantSrc(SystemConstant::kColorExpBias, i * 0x55));
    if (pwl_gamma_in_shader_) {
      a_.OpAnd(Dest::R(t, 0b0001), SystemConstantSrc(SystemConstant::kFlags, dxbc::kSwizzleXXXX),
               Src::LU(kSysFlag_ConvertColor0ToGamma << i));
      a_.OpIf(true, Src::R(t, dxbc::kSwizzleXXXX));
      a_.OpMov(Dest::R(color, 0b0111), Src::R(color), true);
      for (std::uint32_t c = 0; c < 3; ++c) {
        PreSaturatedLinearToPWLGamma(a_, color, c, color, c, t, 0, t, 1);
      }
      a_.OpEndIf();
    }
    a_.OpMov(Dest::O(i), Src::R(color));
  }
  PopSystemTemp();
}

void DxbcShaderTranslator::CompletePixelShader_DSV_DepthTo24Bit() {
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
