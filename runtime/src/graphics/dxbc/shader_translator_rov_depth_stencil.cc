// The rasterizer-ordered path's prologue and depth/stencil test: the pixel's
// EDRAM addresses and guest-ordered coverage, then the per-sample depth and
// stencil test against the emulated EDRAM, with polygon offset, the stencil
// operations and the depth/stencil writes (at once, or left pending for the
// end of the shader).

#include "graphics/dxbc/shader_translator.h"

namespace qel::graphics {

using dxbc::Dest;
using dxbc::Src;

namespace {

constexpr std::uint32_t kEdramTileWidthSamples = 80;
constexpr std::uint32_t kEdramTileHeightSamples = 16;
constexpr std::uint32_t kEdramSizeDwords = 0x280000;

Src Lane(std::uint32_t reg, std::uint32_t component) { return Src::R(reg, component * 0x55); }
Dest LaneDest(std::uint32_t reg, std::uint32_t component) {
  return Dest::R(reg, 1u << component);
}

}  // namespace

void DxbcShaderTranslator::StartPixelShader_LoadROVParameters() {
  const Shader& shader = current_shader();
  const std::uint32_t p = system_temp_rov_params_;
  const std::uint32_t tile_width = kEdramTileWidthSamples * draw_resolution_scale_x_;
  const std::uint32_t tile_height = kEdramTileHeightSamples * draw_resolution_scale_y_;
  const std::uint32_t tile_dwords = tile_width * tile_height;
  const std::uint32_t half_width = tile_width / 2;
  const Src pitch =
      SystemConstantSrc(SystemConstant::kEdram32bppTilePitchDwordsScaled, dxbc::kSwizzleXXXX);

  // The sample coordinates of sample 0 in p.xy.
  in_position_used_ |= 0b0011;
  a_.OpFToU(Dest::R(p, 0b0011), Src::V1D(in_reg_ps_position_));
  a_.OpIShL(Dest::R(p, 0b0011), Src::R(p),
            SystemConstantSrc(SystemConstant::kSampleCountLog2, 0b0100));

  // q: quotients, r: remainders; q.z the 32bpp address, r.x the column
  // within the 32bpp tile.
  const std::uint32_t q = PushSystemTemp(0, 2);
  const std::uint32_t r = q + 1;
  if (!shader.writes_color_targets()) {
    a_.OpUDiv(Dest::R(q, 0b0011), Dest::R(r, 0b0011), Src::R(p),
              Src::LU(tile_width, tile_height, 1, 1));
    a_.OpUMAd(LaneDest(q, 2), Lane(q, 1), pitch, Lane(r, 0));
    a_.OpUMAd(LaneDest(q, 2), Lane(q, 0), Src::LU(tile_dwords), Lane(q, 2));
    a_.OpUMAd(LaneDest(q, 2), Lane(r, 1), Src::LU(tile_width), Lane(q, 2));
  } else {
    // Halves of 32bpp tiles, which are whole 64bpp tiles.
    a_.OpUDiv(Dest::R(q, 0b0011), Dest::R(r, 0b0011), Src::R(p),
              Src::LU(half_width, tile_height, 1, 1));
    a_.OpUShR(LaneDest(q, 2), Lane(q, 0), Src::LU(1));
    a_.OpAnd(LaneDest(q, 3), Lane(q, 0), Src::LU(1));
    // The 32bpp offset.
    a_.OpUMAd(LaneDest(p, 2), Lane(q, 1), pitch, Lane(r, 0));
    a_.OpUMAd(LaneDest(p, 2), Lane(q, 2), Src::LU(tile_dwords), Lane(p, 2));
    a_.OpUMAd(LaneDest(p, 2), Lane(r, 1), Src::LU(tile_width), Lane(p, 2));
    a_.OpUMAd(LaneDest(p, 2), Lane(q, 3), Src::LU(half_width), Lane(p, 2));
    // The 64bpp offset: rows of 64bpp tiles are twice the pitch.
    a_.OpIShL(LaneDest(p, 3), Lane(r, 0), Src::LU(1));
    a_.OpUMAd(LaneDest(p, 3), Lane(q, 0), Src::LU(tile_dwords), Lane(p, 3));
    a_.OpUMAd(LaneDest(p, 3), Lane(r, 1), Src::LU(tile_width), Lane(p, 3));
    a_.OpIShL(LaneDest(q, 1), Lane(q, 1), Src::LU(1));
    a_.OpUMAd(LaneDest(p, 3), Lane(q, 1), pitch, Lane(p, 3));
    a_.OpMov(LaneDest(q, 2), Lane(p, 2));
    a_.OpUMAd(LaneDest(r, 0), Lane(q, 3), Src::LU(half_width), Lane(r, 0));
  }

  // Depth/stencil tiles have the halves of their rows exchanged.
  a_.OpULT(LaneDest(r, 1), Lane(r, 0), Src::LU(half_width));
  a_.OpMovC(LaneDest(r, 1), Lane(r, 1), Src::LU(half_width), Src::LI(-std::int32_t(half_width)));
  a_.OpIAdd(LaneDest(p, 1), Lane(q, 2), Lane(r, 1));
  a_.OpIAdd(LaneDest(p, 1), Lane(p, 1),
            SystemConstantSrc(SystemConstant::kEdramDepthBaseDwordsScaled, dxbc::kSwizzleXXXX));
  a_.OpUDiv(LaneDest(q, 1), LaneDest(p, 1), Lane(p, 1),
            Src::LU(kEdramSizeDwords * draw_resolution_scale_x_ * draw_resolution_scale_y_));

  // The coverage in guest sample order: at 4x host samples 1 and 2 are the
  // guest's 2 and 1; at 2x (and 1x) the guest's second sample is host
  // sample 3 of the four the host rasterizes.
  const Src coverage = Src::VCoverage();
  a_.OpUBFE(Dest::R(q, 0b0011), Src::LU(1), Src::LU(1, 2, 0, 0), coverage);
  a_.OpAnd(LaneDest(r, 0), coverage, Src::LU(0b1001));
  a_.OpBFI(LaneDest(r, 0), Src::LU(1), Src::LU(2), Lane(q, 0), Lane(r, 0));
  a_.OpBFI(LaneDest(r, 0), Src::LU(1), Src::LU(1), Lane(q, 1), Lane(r, 0));
  a_.OpUBFE(LaneDest(q, 0), Src::LU(1), Src::LU(3), coverage);
  a_.OpAnd(LaneDest(r, 1), coverage, Src::LU(1));
  a_.OpBFI(LaneDest(r, 1), Src::LU(1), Src::LU(1), Lane(q, 0), Lane(r, 1));
  a_.OpMovC(LaneDest(p, 0),
            SystemConstantSrc(SystemConstant::kSampleCountLog2, dxbc::kSwizzleXXXX), Lane(r, 0),
            Lane(r, 1));
  PopSystemTemp(2);
}

void DxbcShaderTranslator::ROV_DepthTo24Bit(std::uint32_t d24_temp, std::uint32_t d24_component,
                                            std::uint32_t d32_temp, std::uint32_t d32_component,
                                            std::uint32_t temp, std::uint32_t temp_component) {
  a_.OpAnd(LaneDest(temp, temp_component),
           SystemConstantSrc(SystemConstant::kFlags, dxbc::kSwizzleXXXX),
           Src::LU(kSysFlag_DepthFloat24));
  a_.OpIf(true, Lane(temp, temp_component));
  PreClampedDepthTo20e4(a_, d24_temp, d24_component, d32_temp, d32_component, temp,
                        temp_component, true, false);
  a_.OpElse();
  // 0.5 is 8388607.5 here, which rounds to the even 0x800000.
  a_.OpMul(LaneDest(d24_temp, d24_component), Lane(d32_temp, d32_component),
           Src::LF(16777215.0f));
  a_.OpRoundNE(LaneDest(d24_temp, d24_component), Lane(d24_temp, d24_component));
  a_.OpFToU(LaneDest(d24_temp, d24_component), Lane(d24_temp, d24_component));
  a_.OpEndIf();
}

void DxbcShaderTranslator::ROV_DepthStencilTest() {
  const Shader& shader = current_shader();
  const bool late =
      is_depth_only_pixel_shader_ || shader.writes_depth() || shader.is_valid_memexport_used();
  const bool shader_depth = shader.writes_depth();
  const std::uint32_t p = system_temp_rov_params_;
  const std::uint32_t ds = system_temp_depth_stencil_;
  const std::uint32_t uav = UseEdramUav();
  const Src edram = Src::U(uav, 1, dxbc::kSwizzleXXXX);
  const Src flags = SystemConstantSrc(SystemConstant::kFlags, dxbc::kSwizzleXXXX);
  const Src address = Lane(p, 1);
  const std::int32_t row = std::int32_t(kEdramTileWidthSamples * draw_resolution_scale_x_);

  // g: x, y the depth slopes, z the reference depth (or the converted depth
  // the shader wrote); s: x new depth, y old dword, z old depth, w new
  // dword; c: scratch.
  const std::uint32_t g = PushSystemTemp(0, 3);
  const std::uint32_t s = g + 1;
  const std::uint32_t c = g + 2;

  a_.OpAnd(LaneDest(c, 0), flags, Src::LU(kSysFlag_ROVDepthStencil));
  a_.OpIf(true, Lane(c, 0));

  if (shader_depth) {
    a_.OpMov(LaneDest(g, 2), Lane(ds, 0), true);
    ROV_DepthTo24Bit(g, 2, g, 2, c, 0);
  } else {
    in_position_used_ |= 0b0100;
    const Src z = Src::V1D(in_reg_ps_position_, dxbc::kSwizzleZZZZ);
    if (late) {
      a_.OpMov(Dest::R(g, 0b0011), Src::R(ds));
    } else {
      a_.OpDerivRTXCoarse(LaneDest(g, 0), z);
      a_.OpDerivRTYCoarse(LaneDest(g, 1), z);
    }
    // Polygon offset: slope scale and constant by the facing.
    in_front_face_used_ = true;
    const Src front_face = Src::V1D(in_reg_ps_front_face_sample_index_, dxbc::kSwizzleXXXX);
    a_.OpMax(LaneDest(g, 2), Lane(g, 0).Abs(), Lane(g, 1).Abs());
    a_.OpMovC(Dest::R(c, 0b0011), front_face,
              SystemConstantSrc(SystemConstant::kEdramPolyOffsetFront, 0b0100),
              SystemConstantSrc(SystemConstant::kEdramPolyOffsetBack, 0b0100));
    a_.OpMul(LaneDest(g, 2), Lane(g, 2), Lane(c, 0));
    a_.OpAdd(LaneDest(g, 2), Lane(g, 2), Lane(c, 1));
    a_.OpAdd(LaneDest(g, 2), Lane(g, 2), z);
  }

  const Src sample_count_log2_x =
      SystemConstantSrc(SystemConstant::kSampleCountLog2, dxbc::kSwizzleXXXX);
  const Src sample_count_log2_y =
      SystemConstantSrc(SystemConstant::kSampleCountLog2, dxbc::kSwizzleYYYY);
  for (std::uint32_t i = 0; i < 4; ++i) {
    a_.OpAnd(LaneDest(c, 0), Lane(p, 0), Src::LU(1u << i));
    a_.OpIf(true, Lane(c, 0));

    if (shader_depth) {
      a_.OpMov(LaneDest(s, 0), Lane(g, 2));
    } else {
      // The sample's position within the pixel, in c.xy.
      switch (i) {
        case 0:
          a_.OpMovC(Dest::R(c, 0b0011), sample_count_log2_y, Src::LF(-0.125f, -0.375f, 0, 0),
                    Src::LF(0.0f));
          break;
        case 1:
          a_.OpMovC(Dest::R(c, 0b0011), sample_count_log2_x, Src::LF(-0.375f, 0.125f, 0, 0),
                    Src::LF(0.125f, 0.375f, 0, 0));
          break;
        case 2:
          a_.OpMov(Dest::R(c, 0b0011), Src::LF(0.375f, -0.125f, 0, 0));
          break;
        default:
          a_.OpMov(Dest::R(c, 0b0011), Src::LF(0.125f, 0.375f, 0, 0));
          break;
      }
      a_.OpMAd(LaneDest(s, 0), Lane(g, 0), Lane(c, 0), Lane(g, 2));
      a_.OpMAd(LaneDest(s, 0), Lane(g, 1), Lane(c, 1), Lane(s, 0), true);
      ROV_DepthTo24Bit(s, 0, s, 0, c, 0);
    }

    a_.OpLdUAVTyped(LaneDest(s, 1), address, 1, edram);
    a_.OpUShR(LaneDest(s, 2), Lane(s, 1), Src::LU(8));
    // The depth comparison's outcome bit in c.x, passing when nonzero.
    a_.OpULT(LaneDest(c, 0), Lane(s, 0), Lane(s, 2));
    a_.OpMovC(LaneDest(c, 0), Lane(c, 0), Src::LU(kSysFlag_ROVDepthPassIfLess),
              Src::LU(kSysFlag_ROVDepthPassIfGreater));
    a_.OpIEq(LaneDest(c, 1), Lane(s, 0), Lane(s, 2));
    a_.OpMovC(LaneDest(c, 0), Lane(c, 1), Src::LU(kSysFlag_ROVDepthPassIfEqual), Lane(c, 0));
    a_.OpAnd(LaneDest(c, 0), Lane(c, 0), flags);
    a_.OpAnd(LaneDest(c, 1), flags, Src::LU(kSysFlag_ROVDepthWrite));
    a_.OpMovC(LaneDest(c, 1), Lane(c, 1), Lane(s, 0), Lane(s, 2));
    a_.OpMovC(LaneDest(s, 0), Lane(c, 0), Lane(c, 1), Lane(s, 0));
    a_.OpMovC(LaneDest(c, 0), Lane(c, 0), Src::LU(0xFFFFFFFFu), Src::LU(~(1u << i)));
    a_.OpAnd(LaneDest(p, 0), Lane(p, 0), Lane(c, 0));
    a_.OpBFI(LaneDest(s, 3), Src::LU(24), Src::LU(8), Lane(s, 0), Lane(s, 1));

    // Stencil, with c: reference, read mask, write mask, function and
    // operations of the facing.
    a_.OpAnd(LaneDest(c, 0), flags, Src::LU(kSysFlag_ROVStencilTest));
    a_.OpIf(true, Lane(c, 0));
    {
      in_front_face_used_ = true;
      a_.OpMovC(Dest::R(c), Src::V1D(in_reg_ps_front_face_sample_index_, dxbc::kSwizzleXXXX),
                SystemConstantSrc(SystemConstant::kEdramStencil, dxbc::kSwizzleXYZW, 0),
                SystemConstantSrc(SystemConstant::kEdramStencil, dxbc::kSwizzleXYZW, 1));
      a_.OpAnd(LaneDest(s, 2), Lane(s, 1), Lane(c, 1));
      a_.OpAnd(LaneDest(c, 1), Lane(c, 0), Lane(c, 1));
      a_.OpULT(LaneDest(s, 0), Lane(c, 1), Lane(s, 2));
      a_.OpMovC(LaneDest(s, 0), Lane(s, 0), Src::LU(1), Src::LU(4));
      a_.OpIEq(LaneDest(c, 1), Lane(c, 1), Lane(s, 2));
      a_.OpMovC(LaneDest(s, 0), Lane(c, 1), Src::LU(2), Lane(s, 0));
      a_.OpAnd(LaneDest(s, 0), Lane(s, 0), Lane(c, 3));
      // The operation's shift: both passed, depth failed, stencil failed.
      a_.OpAnd(LaneDest(c, 1), Lane(p, 0), Src::LU(1u << i));
      a_.OpMovC(LaneDest(c, 1), Lane(c, 1), Src::LU(6), Src::LU(9));
      a_.OpMovC(LaneDest(c, 1), Lane(s, 0), Lane(c, 1), Src::LU(3));
      a_.OpMovC(LaneDest(s, 0), Lane(s, 0), Src::LU(0xFFFFFFFFu), Src::LU(~(1u << i)));
      a_.OpAnd(LaneDest(p, 0), Lane(p, 0), Lane(s, 0));
      a_.OpUBFE(LaneDest(c, 1), Src::LU(3), Lane(c, 1), Lane(c, 3));
      // The result, from the whole old dword, in s.x.
      a_.OpSwitch(Lane(c, 1));
      a_.OpCase(Src::LU(0));
      a_.OpMov(LaneDest(s, 0), Lane(s, 1));
      a_.OpEndCase();
      a_.OpCase(Src::LU(1));
      a_.OpMov(LaneDest(s, 0), Src::LU(0));
      a_.OpEndCase();
      a_.OpCase(Src::LU(2));
      a_.OpMov(LaneDest(s, 0), Lane(c, 0));
      a_.OpEndCase();
      a_.OpCase(Src::LU(3));
      a_.OpAnd(LaneDest(s, 0), Lane(s, 1), Src::LU(0xFF));
      a_.OpIAdd(LaneDest(s, 0), Lane(s, 0), Src::LU(1));
      a_.OpUMin(LaneDest(s, 0), Lane(s, 0), Src::LU(0xFF));
      a_.OpEndCase();
      a_.OpCase(Src::LU(4));
      a_.OpAnd(LaneDest(s, 0), Lane(s, 1), Src::LU(0xFF));
      a_.OpIAdd(LaneDest(s, 0), Lane(s, 0), Src::LI(-1));
      a_.OpIMax(LaneDest(s, 0), Lane(s, 0), Src::LI(0));
      a_.OpEndCase();
      a_.OpCase(Src::LU(5));
      a_.OpNot(LaneDest(s, 0), Lane(s, 1));
      a_.OpEndCase();
      a_.OpCase(Src::LU(6));
      a_.OpIAdd(LaneDest(s, 0), Lane(s, 1), Src::LU(1));
      a_.OpEndCase();
      a_.OpDefault();
      a_.OpIAdd(LaneDest(s, 0), Lane(s, 1), Src::LI(-1));
      a_.OpEndCase();
      a_.OpEndSwitch();
      a_.OpAnd(LaneDest(s, 0), Lane(s, 0), Lane(c, 2));
      a_.OpNot(LaneDest(c, 2), Lane(c, 2));
      a_.OpAnd(LaneDest(s, 3), Lane(s, 3), Lane(c, 2));
      a_.OpOr(LaneDest(s, 3), Lane(s, 3), Lane(s, 0));
    }
    a_.OpEndIf();

    // A failed sample keeps its depth but takes the stencil result.
    a_.OpAnd(LaneDest(c, 0), Lane(p, 0), Src::LU(1u << i));
    a_.OpBFI(LaneDest(c, 1), Src::LU(8), Src::LU(0), Lane(s, 3), Lane(s, 1));
    a_.OpMovC(LaneDest(s, 3), Lane(c, 0), Lane(s, 3), Lane(c, 1));

    a_.OpINE(LaneDest(c, 0), Lane(s, 3), Lane(s, 1));
    if (late) {
      a_.OpIf(true, Lane(c, 0));
      a_.OpStoreUAVTyped(Dest::U(uav, 1), address, 1, Lane(s, 3));
      a_.OpEndIf();
    } else {
      if (!shader.kills_pixels()) {
        a_.OpAnd(LaneDest(c, 1), flags, Src::LU(kSysFlag_ROVDepthStencilEarlyWrite));
        a_.OpAnd(LaneDest(c, 2), Lane(c, 0), Lane(c, 1));
        a_.OpIf(true, Lane(c, 2));
        a_.OpStoreUAVTyped(Dest::U(uav, 1), address, 1, Lane(s, 3));
        a_.OpEndIf();
        a_.OpMovC(LaneDest(c, 1), Lane(c, 1), Src::LU(0), Src::LU(0x10u << i));
      } else {
        // A later kill may still drop the sample.
        a_.OpMov(LaneDest(c, 1), Src::LU(0x10u << i));
      }
      a_.OpAnd(LaneDest(c, 0), Lane(c, 0), Lane(c, 1));
      a_.OpOr(LaneDest(p, 0), Lane(p, 0), Lane(c, 0));
      a_.OpMov(LaneDest(ds, i), Lane(s, 3));
    }
    a_.OpEndIf();

    // Samples 1, 2, 3, then back to sample 0.
    const std::int32_t step = i == 1 ? -(row - 1) : (i == 3 ? -(row + 1) : row);
    a_.OpIAdd(LaneDest(p, 1), address, Src::LI(step));
  }

  if (!late) {
    // Return when nothing is left to do in the whole quad, so that the quad
    // keeps running together for the guest's derivatives.
    a_.OpAnd(LaneDest(c, 0), Lane(p, 0), Src::LU(0xFF));
    a_.OpMovC(LaneDest(c, 0), Lane(c, 0), Src::LF(1.0f), Src::LF(0.0f));
    a_.OpDerivRTXFine(LaneDest(c, 1), Lane(c, 0));
    a_.OpMovC(LaneDest(c, 0), Lane(c, 1), Src::LF(1.0f), Lane(c, 0));
    a_.OpDerivRTYCoarse(LaneDest(c, 1), Lane(c, 0));
    a_.OpMovC(LaneDest(c, 0), Lane(c, 1), Src::LF(1.0f), Lane(c, 0));
    a_.OpRetC(false, Lane(c, 0));
  }

  a_.OpEndIf();
  PopSystemTemp(3);
}

}  // namespace qel::graphics
