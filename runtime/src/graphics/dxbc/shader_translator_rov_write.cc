// The rasterizer-ordered path's end of a pixel shader: the depth/stencil
// writes left pending by the early test (or the whole late test), then for
// each colour target the exponent bias, the clamps, blending with the colour
// already in the EDRAM, the write mask and the store of every covered sample.

#include "graphics/dxbc/shader_translator.h"

namespace qel::graphics {

using dxbc::Dest;
using dxbc::Src;

namespace {

constexpr std::uint32_t kEdramTileWidthSamples = 80;
constexpr std::uint32_t kEdramSizeDwords = 0x280000;
// Source factors one, destination factors zero, addition.
constexpr std::uint32_t kBlendOpaque = 0x00010001;

// Bits tested in the format word of each target. With the first, a sample takes two adjacent
// dwords and its address comes from p.w instead of p.z; the other two turn on the extra clamps
// before and inside blending, separately for colour and alpha.
constexpr std::uint32_t kFormatFlag64bpp = 0x10;
constexpr std::uint32_t kFormatFlagFixedColor = 0x20;
constexpr std::uint32_t kFormatFlagFixedAlpha = 0x40;

// Multiplying by 0x55 repeats the two-bit component in all four swizzle fields: component 2 gives
// 0xAA, which reads as zzzz.
Src Lane(std::uint32_t reg, std::uint32_t component) { return Src::R(reg, component * 0x55); }
Dest LaneDest(std::uint32_t reg, std::uint32_t component) {
  return Dest::R(reg, 1u << component);
}

}  // namespace

// Plain C++ conditions here choose what is emitted during translation, while OpIf blocks decide
// per pixel in the emitted shader. p.x carries the state: bits 0-3 are the samples still covered,
// bits 4-7 the pending depth/stencil writes and bits 8-11 the colour targets written. p.y must
// point at depth sample 0 on entry, and is later reused as the colour address.
void DxbcShaderTranslator::CompletePixelShader_WriteToROV() {
  const Shader& shader = current_shader();
  const std::uint32_t p = system_temp_rov_params_;
  const std::uint32_t ds = system_temp_depth_stencil_;
  const std::uint32_t uav = UseEdramUav();
  const Src edram = Src::U(uav, 1, dxbc::kSwizzleXXXX);
  // This names a register lane, not a saved value, so each use reads whatever p.y holds at that
  // point of the emitted shader.
  const Src address = Lane(p, 1);
  const std::int32_t row = std::int32_t(kEdramTileWidthSamples * draw_resolution_scale_x_);

  const std::uint32_t t = PushSystemTemp();

  // Depth/stencil.
  if (is_depth_only_pixel_shader_ || shader.writes_depth() || shader.is_valid_memexport_used()) {
    // The condition above must stay the same as `late` in the called method. In this case ds holds
    // the shader's depth or the depth slopes rather than finished dwords, and the test stores its
    // results itself without setting pending bits.
    ROV_DepthStencilTest();
  } else {
    // Each lane of ds holds the finished dword of one sample. If the depth/stencil test was
    // switched off, it set no pending bits and nothing is stored here.
    for (std::uint32_t s = 0; s < 4; ++s) {
      a_.OpAnd(LaneDest(t, 0), Lane(p, 0), Src::LU(0x10u << s));
      a_.OpIf(true, Lane(t, 0));
      a_.OpStoreUAVTyped(Dest::U(uav, 1), address, 1, Lane(ds, s));
      a_.OpEndIf();
      if (s < 3) {
        // Samples 0 and 1 are one above the other, and 2 and 3 are the next column. With a row of
        // 80 dwords the offsets are 0, 80, 1 and 81. The step is outside the bit test because
        // later samples rely on it even when this one has nothing to write.
        a_.OpIAdd(LaneDest(p, 1), address, Src::LI(s == 1 ? -(row - 1) : row));
      }
    }
  }
  if (!is_depth_only_pixel_shader_) {
    // Nothing covered any more.
    a_.OpAnd(LaneDest(t, 0), Lane(p, 0), Src::LU(0xF));
    // This has to follow the depth/stencil writes: a sample that failed the test has lost its
    // coverage bit but may still have a stencil result pending. Returning any earlier would drop
    // it.
    a_.OpRetC(false, Lane(t, 0));
  }

  const std::uint32_t edram_dwords =
      kEdramSizeDwords * draw_resolution_scale_x_ * draw_resolution_scale_y_;
  for (std::uint32_t i = 0; i < 4; ++i) {
    const std::uint32_t color = system_temps_color_[i];
    if (!(shader.writes_color_targets() & (1u << i)) || color == kUnassigned) {
      continue;
    }
    // Two targets share one constant vector, each with a low and a high mask. Target 3 uses vector
    // 1, components 2 and 3.
    const std::uint32_t keep_low_component = (i & 1) * 2;
    const Src keep_low = SystemConstantSrc(SystemConstant::kEdramRtKeepMask,
                                           keep_low_component * 0x55, i >> 1);
    const Src keep_high = SystemConstantSrc(SystemConstant::kEdramRtKeepMask,
                                            (keep_low_component + 1) * 0x55, i >> 1);
    const Src format = SystemConstantSrc(SystemConstant::kEdramRtFormatFlags, i * 0x55);
    const Src blend = SystemConstantSrc(SystemConstant::kEdramRtBlendFactorsOps, i * 0x55);
    // (colour min, alpha min, colour max, alpha max).
    const Src clamp_min = SystemConstantSrc(SystemConstant::kEdramRtClamp, 0x40, i);
    // The swizzle 0x40 reads as xxxy and 0xEA as zzzw, so a single clamp of the whole register
    // applies the colour limits to rgb and the alpha limits to a.
    const Src clamp_max = SystemConstantSrc(SystemConstant::kEdramRtClamp, 0xEA, i);
    const Src color_min = SystemConstantSrc(SystemConstant::kEdramRtClamp, dxbc::kSwizzleXXXX, i);
    const Src color_max = SystemConstantSrc(SystemConstant::kEdramRtClamp, dxbc::kSwizzleZZZZ, i);
    const Src alpha_min = SystemConstantSrc(SystemConstant::kEdramRtClamp, dxbc::kSwizzleYYYY, i);
    const Src alpha_max = SystemConstantSrc(SystemConstant::kEdramRtClamp, dxbc::kSwizzleWWWW, i);
    const Dest color_rgb = Dest::R(color, 0b0111);
    const Dest color_a = LaneDest(color, 3);
    // `value` is in the register of `dest`. A NaN becomes 0 first, as the
    // render back end packs it (max would take it to the low limit, -32 or
    // -65504 for the signed and half formats), except where the limits are
    // NaN themselves: the 32-bit float formats keep every value.
    auto clamp = [&](const Dest& dest, const Src& value, const Src& low, const Src& high) {
      const std::uint32_t kept = PushSystemTemp(0, 2);
      // A value equals itself unless it is NaN, and a limit differs from itself only if it is NaN.
      // The OR of both tests is a mask of all ones or zero per component, so the AND either leaves
      // the bits alone or makes them 0.0.
      a_.OpEq(Dest::R(kept, dest.write_mask), value, value);
      a_.OpNE(Dest::R(kept + 1, dest.write_mask), low, low);
      a_.OpOr(Dest::R(kept, dest.write_mask), Src::R(kept), Src::R(kept + 1));
      a_.OpAnd(dest, value, Src::R(kept));
      PopSystemTemp(2);
      // This reads the register again after the AND, which is why value and dest must be the same
      // one. Max and min return the other operand when one is NaN, so NaN limits change nothing.
      a_.OpMax(dest, value, low);
      a_.OpMin(dest, value, high);
    };
    // Runs `body` when the format has `flag`, testing with `scratch`.
    auto if_format = [&](std::uint32_t flag, const Dest& scratch, const Src& scratch_src,
                         auto&& body) {
      a_.OpAnd(scratch, format, Src::LU(flag));
      a_.OpIf(true, scratch_src);
      body();
      a_.OpEndIf();
    };

    // Written by this invocation and not entirely masked.
    a_.OpAnd(LaneDest(t, 0), keep_low, keep_high);
    // The AND of the masks is all ones only if both halves are fully kept; its inverse is then
    // zero and the target is skipped. One writable bit in either half is enough to go on.
    a_.OpNot(LaneDest(t, 0), Lane(t, 0));
    a_.OpMovC(LaneDest(t, 0), Lane(t, 0), Lane(p, 0), Src::LU(0));
    a_.OpAnd(LaneDest(t, 0), Lane(t, 0), Src::LU(0x100u << i));
    a_.OpIf(true, Lane(t, 0));

    // The bias comes before any clamp, so that the limits apply to the scaled colour.
    a_.OpMul(Dest::R(color), Src::R(color),
             SystemConstantSrc(SystemConstant::kColorExpBias, i * 0x55));

    // The address of sample 0 in the render target, wrapped.
    a_.OpAnd(LaneDest(p, 1), format, Src::LU(kFormatFlag64bpp));
    // This overwrites the depth address, so all depth/stencil work must be finished by now.
    a_.OpMovC(LaneDest(p, 1), Lane(p, 1), Lane(p, 3), Lane(p, 2));
    a_.OpIAdd(LaneDest(p, 1), Lane(p, 1),
              SystemConstantSrc(SystemConstant::kEdramRtBaseDwordsScaled, i * 0x55));
    // Only the remainder, in p.y, is wanted; the quotient in t.y is overwritten later.
    a_.OpUDiv(LaneDest(t, 1), LaneDest(p, 1), Lane(p, 1), Src::LU(edram_dwords));

    // Without blending the colour is packed once for every sample.
    a_.OpIEq(LaneDest(t, 0), blend, Src::LU(kBlendOpaque));
    a_.OpIf(true, Lane(t, 0));
    clamp(Dest::R(color), Src::R(color), clamp_min, clamp_max);
    // The packed value goes to t.xy, the low dword in x and the high one in y, where the store in
    // the sample loop expects it. t.zw are free as scratch at this point.
    ROV_PackPreClampedColor(i, color, t, 0, t, 2, t, 3);
    a_.OpElse();
    if_format(kFormatFlagFixedColor, LaneDest(t, 0), Lane(t, 0),
              [&] { clamp(color_rgb, Src::R(color), color_min, color_max); });
    if_format(kFormatFlagFixedAlpha, LaneDest(t, 0), Lane(t, 0),
              [&] { clamp(color_a, Src::R(color), alpha_min, alpha_max); });
    a_.OpMov(Dest::R(t, 0b0011), Src::LU(0));
    a_.OpEndIf();

    for (std::uint32_t s = 0; s < 4; ++s) {
      a_.OpAnd(LaneDest(t, 2), Lane(p, 0), Src::LU(1u << s));
      a_.OpIf(true, Lane(t, 2));

      // The previous value is needed for blending or for kept bits.
      a_.OpOr(LaneDest(t, 2), keep_low, keep_high);
      // Any kept bit selects 0, which differs from kBlendOpaque and so forces the load. With no
      // kept bits the blend word itself is compared, so 0x00010001 skips the load and the packed
      // colour simply replaces the old one.
      a_.OpMovC(LaneDest(t, 2), Lane(t, 2), Src::LU(0), blend);
      a_.OpINE(LaneDest(t, 2), Lane(t, 2), Src::LU(kBlendOpaque));
      a_.OpIf(true, Lane(t, 2));
      {
        a_.OpLdUAVTyped(LaneDest(t, 2), address, 1, edram);
        // For a 32bpp format this leaves 0 in t.w, which then serves as the high half of the old
        // value.
        a_.OpAnd(LaneDest(t, 3), format, Src::LU(kFormatFlag64bpp));
        a_.OpIf(true, Lane(t, 3));
        a_.OpIAdd(LaneDest(t, 3), address, Src::LU(1));
        a_.OpLdUAVTyped(LaneDest(t, 3), Lane(t, 3), 1, edram);
        a_.OpEndIf();

        // d: the destination colour; f: the source terms and scratch.
        const std::uint32_t d = PushSystemTemp(0, 2);
        const std::uint32_t f = d + 1;
        const Dest d_rgb = Dest::R(d, 0b0111);
        const Dest d_a = LaneDest(d, 3);
        // With opaque blending the load was needed only for the write mask, and t.xy already holds
        // the packed colour.
        a_.OpINE(LaneDest(d, 0), blend, Src::LU(kBlendOpaque));
        a_.OpIf(true, Lane(d, 0));
        {
          // t.xy can be used as scratch since packing refills them, but t.zw must keep the old
          // dwords for the write mask below.
          ROV_UnpackColor(i, t, 2, d, t, 0, t, 1);

          // Colour.
          a_.OpAnd(LaneDest(t, 0), blend, Src::LU(1u << 6));
          // Bits 5-7 are the colour operation. Bit 6 selects minimum or maximum, which ignore the
          // factors; otherwise bit 5 negates the destination term and bit 7 the source term.
          a_.OpIf(false, Lane(t, 0));
          {
            a_.OpAnd(LaneDest(t, 0), blend, Src::LU(0x1F));
            // A zero factor skips the multiplication, so the term is exactly 0 even for an
            // infinite colour, where the product would be NaN.
            a_.OpIf(true, Lane(t, 0));
            {
              a_.OpSwitch(Lane(t, 0));
              ROV_HandleColorBlendFactorCases(color, d, f);
              a_.OpEndSwitch();
              // t.y keeps this flag for both clamps, of the factor and then of the product.
              a_.OpAnd(LaneDest(t, 1), format, Src::LU(kFormatFlagFixedColor));
              a_.OpIf(true, Lane(t, 1));
              clamp(Dest::R(f, 0b0111), Src::R(f), color_min, color_max);
              a_.OpEndIf();
              a_.OpMul(Dest::R(f, 0b0111), Src::R(color), Src::R(f));
              a_.OpIf(true, Lane(t, 1));
              clamp(Dest::R(f, 0b0111), Src::R(f), color_min, color_max);
              a_.OpEndIf();
              a_.OpAnd(LaneDest(t, 0), blend, Src::LU(1u << 7));
              a_.OpIf(true, Lane(t, 0));
              a_.OpMov(Dest::R(f, 0b0111), -Src::R(f));
              a_.OpEndIf();
            }
            a_.OpElse();
            a_.OpMov(Dest::R(f, 0b0111), Src::LF(0.0f));
            a_.OpEndIf();

            a_.OpUBFE(LaneDest(t, 0), Src::LU(5), Src::LU(8), blend);
            a_.OpIf(true, Lane(t, 0));
            {
              // The destination factor needs its own register because f still holds the source
              // term for the final addition.
              const std::uint32_t g = PushSystemTemp();
              a_.OpSwitch(Lane(t, 0));
              ROV_HandleColorBlendFactorCases(color, d, g);
              a_.OpEndSwitch();
              a_.OpAnd(LaneDest(t, 1), format, Src::LU(kFormatFlagFixedColor));
              a_.OpIf(true, Lane(t, 1));
              clamp(Dest::R(g, 0b0111), Src::R(g), color_min, color_max);
              a_.OpEndIf();
              a_.OpMul(d_rgb, Src::R(d), Src::R(g));
              a_.OpIf(true, Lane(t, 1));
              clamp(d_rgb, Src::R(d), color_min, color_max);
              a_.OpEndIf();
              PopSystemTemp();
              a_.OpAnd(LaneDest(t, 0), blend, Src::LU(1u << 5));
              a_.OpMovC(LaneDest(t, 0), Lane(t, 0), Src::LF(-1.0f), Src::LF(1.0f));
              // With terms of 0.5 for the source and 0.75 for the destination, bit 5 alone gives
              // 0.5 - 0.75 = -0.25, and bit 7 alone gives 0.75 - 0.5 = 0.25. Only rgb is written,
              // so d.w still has the old alpha for the alpha half.
              a_.OpMAd(d_rgb, Src::R(d), Lane(t, 0), Src::R(f));
            }
            a_.OpElse();
            a_.OpMov(d_rgb, Src::R(f));
            a_.OpEndIf();
            clamp(d_rgb, Src::R(d), color_min, color_max);
          }
          a_.OpElse();
          {
            a_.OpAnd(LaneDest(t, 0), blend, Src::LU(1u << 5));
            a_.OpIf(true, Lane(t, 0));
            a_.OpMax(d_rgb, Src::R(color), Src::R(d));
            a_.OpElse();
            a_.OpMin(d_rgb, Src::R(color), Src::R(d));
            a_.OpEndIf();
          }
          a_.OpEndIf();

          // Alpha: the source term in t.x, the destination factor in t.y.
          a_.OpAnd(LaneDest(t, 0), blend, Src::LU(1u << 22));
          // The alpha fields repeat the colour layout 16 bits higher: factors at bits 16 and 24,
          // operation at bits 21-23.
          a_.OpIf(false, Lane(t, 0));
          {
            a_.OpUBFE(LaneDest(t, 0), Src::LU(5), Src::LU(16), blend);
            a_.OpIf(true, Lane(t, 0));
            {
              a_.OpSwitch(Lane(t, 0));
              ROV_HandleAlphaBlendFactorCases(color, d, t, 0);
              a_.OpEndSwitch();
              // f.x is free for the flag now that the colour half has used up its source term.
              a_.OpAnd(LaneDest(f, 0), format, Src::LU(kFormatFlagFixedAlpha));
              a_.OpIf(true, Lane(f, 0));
              clamp(LaneDest(t, 0), Lane(t, 0), alpha_min, alpha_max);
              a_.OpEndIf();
              a_.OpMul(LaneDest(t, 0), Lane(color, 3), Lane(t, 0));
              a_.OpIf(true, Lane(f, 0));
              clamp(LaneDest(t, 0), Lane(t, 0), alpha_min, alpha_max);
              a_.OpEndIf();
              a_.OpAnd(LaneDest(f, 0), blend, Src::LU(1u << 23));
              a_.OpIf(true, Lane(f, 0));
              a_.OpMov(LaneDest(t, 0), -Lane(t, 0));
              a_.OpEndIf();
            }
            a_.OpElse();
            a_.OpMov(LaneDest(t, 0), Src::LF(0.0f));
            a_.OpEndIf();

            a_.OpUBFE(LaneDest(t, 1), Src::LU(5), Src::LU(24), blend);
            a_.OpIf(true, Lane(t, 1));
            {
              a_.OpSwitch(Lane(t, 1));
              ROV_HandleAlphaBlendFactorCases(color, d, t, 1);
              a_.OpEndSwitch();
              a_.OpAnd(LaneDest(f, 0), format, Src::LU(kFormatFlagFixedAlpha));
              a_.OpIf(true, Lane(f, 0));
              clamp(LaneDest(t, 1), Lane(t, 1), alpha_min, alpha_max);
              a_.OpEndIf();
              a_.OpMul(d_a, Lane(d, 3), Lane(t, 1));
              a_.OpIf(true, Lane(f, 0));
              clamp(d_a, Lane(d, 3), alpha_min, alpha_max);
              a_.OpEndIf();
              a_.OpAnd(LaneDest(t, 1), blend, Src::LU(1u << 21));
              a_.OpMovC(LaneDest(t, 1), Lane(t, 1), Src::LF(-1.0f), Src::LF(1.0f));
              a_.OpMAd(d_a, Lane(d, 3), Lane(t, 1), Lane(t, 0));
            }
            a_.OpElse();
            a_.OpMov(d_a, Lane(t, 0));
            a_.OpEndIf();
            clamp(d_a, Lane(d, 3), alpha_min, alpha_max);
          }
          a_.OpElse();
          {
            a_.OpAnd(LaneDest(t, 0), blend, Src::LU(1u << 21));
            a_.OpIf(true, Lane(t, 0));
            a_.OpMax(d_a, Lane(color, 3), Lane(d, 3));
            a_.OpElse();
            a_.OpMin(d_a, Lane(color, 3), Lane(d, 3));
            a_.OpEndIf();
          }
          a_.OpEndIf();

          // The scratch lanes are in f, unlike in the opaque case, because t.zw still hold the old
          // value.
          ROV_PackPreClampedColor(i, d, t, 0, f, 0, f, 1);
        }
        a_.OpEndIf();

        // The write mask: kept bits from the old value.
        const std::uint32_t keep_swizzle_zw =
            (keep_low_component << 4) | ((keep_low_component + 1) << 6);
        // For an odd target this is 0xE and the other swizzle 0xE0, so its mask pair in components
        // 2 and 3 lands in lanes xy and zw respectively.
        const std::uint32_t keep_swizzle_xy = keep_low_component | ((keep_low_component + 1) << 2);
        a_.OpAnd(Dest::R(t, 0b1100), Src::R(t),
                 SystemConstantSrc(SystemConstant::kEdramRtKeepMask, keep_swizzle_zw, i >> 1));
        a_.OpNot(Dest::R(d, 0b0011),
                 SystemConstantSrc(SystemConstant::kEdramRtKeepMask, keep_swizzle_xy, i >> 1));
        // In the opaque case t.xy is shared by all samples; clearing the kept bits here also
        // removes those merged in from the previous sample.
        a_.OpAnd(Dest::R(t, 0b0011), Src::R(t), Src::R(d));
        // The swizzle 0xEE reads as zwzw, pairing x with z and y with w. Old 0x11223344, new
        // 0xAABBCCDD and keep mask 0xFF000000 give 0x11BBCCDD.
        a_.OpOr(Dest::R(t, 0b0011), Src::R(t), Src::R(t, 0xEE));
        PopSystemTemp(2);
      }
      a_.OpEndIf();

      a_.OpStoreUAVTyped(Dest::U(uav, 1), address, 1, Lane(t, 0));
      a_.OpAnd(LaneDest(t, 2), format, Src::LU(kFormatFlag64bpp));
      a_.OpIf(true, Lane(t, 2));
      a_.OpIAdd(LaneDest(t, 2), address, Src::LU(1));
      a_.OpStoreUAVTyped(Dest::U(uav, 1), Lane(t, 2), 1, Lane(t, 1));
      a_.OpEndIf();

      a_.OpEndIf();

      if (s == 1) {
        a_.OpAnd(LaneDest(t, 2), format, Src::LU(kFormatFlag64bpp));
        // A 64bpp sample is two dwords wide, so the next column is 2 further on instead of 1. With
        // a row of 80 the step is -78 rather than -79, and the offsets are 0, 80, 2 and 82.
        a_.OpMovC(LaneDest(t, 2), Lane(t, 2), Src::LI(-(row - 2)), Src::LI(-(row - 1)));
        a_.OpIAdd(LaneDest(p, 1), address, Lane(t, 2));
      } else if (s != 3) {
        // There is no step back after sample 3, as the next target computes p.y afresh from p.z or
        // p.w.
        a_.OpIAdd(LaneDest(p, 1), address, Src::LI(row));
      }
    }

    a_.OpEndIf();
  }

  PopSystemTemp();
}

}  // namespace qel::graphics
