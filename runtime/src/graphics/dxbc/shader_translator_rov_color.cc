// The rasterizer-ordered path's colour formats and blend factors: EDRAM
// dwords to a float4 colour and back, switched at run time on the render
// target's format-and-flags word so that one translation serves every
// format, and the switch arms of the guest blend factors.

#include "graphics/dxbc/shader_translator.h"

namespace qel::graphics {

using dxbc::Dest;
using dxbc::Src;

namespace {

// The format-and-flags words of the formats converted here.
constexpr std::uint32_t kFormat8888 = 96;
// These are case labels matched against the whole format-and-flags word, not against a format
// field inside it. A word that matches none of them lands in the default arms, which treat the
// data as raw 32-bit floats.
constexpr std::uint32_t kFormat8888Gamma = 97;
constexpr std::uint32_t kFormat2101010 = 98;
// Shares its arms with 98 in both directions, as 76 does with 67; a change to one layout therefore
// changes both codes.
constexpr std::uint32_t kFormat2101010As10101010 = 106;
constexpr std::uint32_t kFormat2101010Float = 67;
constexpr std::uint32_t kFormat2101010FloatAs16161616 = 76;
constexpr std::uint32_t kFormat1616 = 100;
constexpr std::uint32_t kFormat16161616 = 117;
constexpr std::uint32_t kFormat1616Float = 6;
constexpr std::uint32_t kFormat16161616Float = 23;

// Multiplying by 0x55 copies the 2-bit selector into all four lanes: component 2 gives 0xAA, which
// is zzzz.
Src Lane(std::uint32_t reg, std::uint32_t component) { return Src::R(reg, component * 0x55); }
Dest LaneDest(std::uint32_t reg, std::uint32_t component) {
  return Dest::R(reg, 1u << component);
}
// Two bits per lane with x lowest, so Swizzle(0, 0, 1, 1) is 0x50, or xxyy.
constexpr std::uint32_t Swizzle(std::uint32_t x, std::uint32_t y, std::uint32_t z,
                                std::uint32_t w) {
  return x | (y << 2) | (z << 4) | (w << 6);
}

}  // namespace

// The packed value takes packed_component and the one after it, so packed_component can be at most
// 2. The scratch lanes are handed to the gamma and 7e3 conversions and must not overlap the packed
// or colour lanes.
void DxbcShaderTranslator::ROV_UnpackColor(std::uint32_t rt_index, std::uint32_t packed_temp,
                                           std::uint32_t packed_component,
                                           std::uint32_t color_temp, std::uint32_t temp1,
                                           std::uint32_t temp1_component, std::uint32_t temp2,
                                           std::uint32_t temp2_component) {
  const std::uint32_t lo = packed_component;
  const std::uint32_t hi = packed_component + 1;
  const Src low = Lane(packed_temp, lo);
  const Src both = Src::R(packed_temp, Swizzle(lo, hi, lo, hi));
  const Dest color = Dest::R(color_temp);
  const Src color_src = Src::R(color_temp);

  // Two-component formats.
  a_.OpMov(Dest::R(color_temp, 0b1100), Src::LF(0.0f, 0.0f, 0.0f, 1.0f));
  // The 0x55 swizzle picks this render target's lane of the constant, so rt_index must be 0 to 3.
  a_.OpSwitch(SystemConstantSrc(SystemConstant::kEdramRtFormatFlags, rt_index * 0x55));

  a_.OpCase(Src::LU(kFormat8888));
  // One instruction extracts all four bytes, x from bits 0-7 up to w from bits 24-31, reading the
  // dword before any lane is written.
  a_.OpUBFE(color, Src::LU(8), Src::LU(0, 8, 16, 24), low);
  a_.OpUToF(color, color_src);
  a_.OpMul(color, color_src, Src::LP(0x3B808081));
  a_.OpEndCase();

  a_.OpCase(Src::LU(kFormat8888Gamma));
  a_.OpUBFE(color, Src::LU(8), Src::LU(0, 8, 16, 24), low);
  a_.OpUToF(color, color_src);
  a_.OpMul(color, color_src, Src::LP(0x3B808081));
  // The curve works on values already scaled to 0 to 1, so it follows the multiply. Alpha has no
  // curve and is left out.
  for (std::uint32_t i = 0; i < 3; ++i) {
    PWLGammaToLinear(a_, color_temp, i, color_temp, i, true, temp1, temp1_component, temp2,
                     temp2_component);
  }
  a_.OpEndCase();

  a_.OpCase(Src::LU(kFormat2101010));
  a_.OpCase(Src::LU(kFormat2101010As10101010));
  // Widths and offsets are per lane: three 10-bit fields from bit 0 and a 2-bit alpha at bit 30,
  // which is why the scale below differs for w.
  a_.OpUBFE(color, Src::LU(10, 10, 10, 2), Src::LU(0, 10, 20, 30), low);
  a_.OpUToF(color, color_src);
  a_.OpMul(color, color_src, Src::LP(0x3A802008, 0x3A802008, 0x3A802008, 0x3EAAAAAB));
  a_.OpEndCase();

  a_.OpCase(Src::LU(kFormat2101010Float));
  a_.OpCase(Src::LU(kFormat2101010FloatAs16161616));
  // Alpha is a plain 2-bit fraction even though the colours are floats: 0 to 3 becomes 0 to 1 in
  // steps of a third.
  a_.OpUShR(LaneDest(color_temp, 3), low, Src::LU(30));
  a_.OpUToF(LaneDest(color_temp, 3), Lane(color_temp, 3));
  a_.OpMul(LaneDest(color_temp, 3), Lane(color_temp, 3), Src::LP(0x3EAAAAAB));
  // Runs z, y, x. If the packed dword sits in x of color_temp, it is still intact when the last
  // conversion starts; counting upwards would overwrite it first.
  for (std::uint32_t i = 3; i-- > 0;) {
    Float7e3To32(a_, LaneDest(color_temp, i), packed_temp, lo, i * 10, temp1, temp1_component,
                 temp2, temp2_component);
  }
  a_.OpEndCase();

  a_.OpCase(Src::LU(kFormat1616));
  // The signed extract extends bit 15, so 0xFFFF becomes -1 and not 65535. Only x and y are
  // written, which keeps the 0 and 1 set before the switch.
  a_.OpIBFE(Dest::R(color_temp, 0b0011), Src::LU(16), Src::LU(0, 16, 0, 0), low);
  a_.OpIToF(Dest::R(color_temp, 0b0011), color_src);
  a_.OpMul(Dest::R(color_temp, 0b0011), color_src, Src::LP(0x3A800100));
  a_.OpEndCase();

  a_.OpCase(Src::LU(kFormat16161616));
  // The source swizzle gives x and y the low dword and z and w the high one, so the offsets repeat
  // as 0, 16, 0, 16.
  a_.OpIBFE(color, Src::LU(16), Src::LU(0, 16, 0, 16),
            Src::R(packed_temp, Swizzle(lo, lo, hi, hi)));
  a_.OpIToF(color, color_src);
  a_.OpMul(color, color_src, Src::LP(0x3A800100));
  a_.OpEndCase();

  a_.OpCase(Src::LU(kFormat1616Float));
  // No mask is needed for x: the half-float conversion reads only the low 16 bits of each lane.
  a_.OpUShR(Dest::R(color_temp, 0b0011), low, Src::LU(0, 16, 0, 0));
  a_.OpF16ToF32(Dest::R(color_temp, 0b0011), color_src);
  a_.OpEndCase();

  a_.OpCase(Src::LU(kFormat16161616Float));
  a_.OpUShR(color, Src::R(packed_temp, Swizzle(lo, lo, hi, hi)), Src::LU(0, 16, 0, 16));
  a_.OpF16ToF32(color, color_src);
  a_.OpEndCase();

  // 32-bit floats, one per dword.
  a_.OpDefault();
  // A move without modifiers keeps the bits as they are, so no conversion is emitted.
  a_.OpMov(Dest::R(color_temp, 0b0011), both);
  a_.OpEndCase();

  a_.OpEndSwitch();
}

// Expects a colour already clamped to the range of the format, since nothing here limits it. The
// packed lanes are written while colour lanes are still being read, so the two must not share
// components.
void DxbcShaderTranslator::ROV_PackPreClampedColor(
    std::uint32_t rt_index, std::uint32_t color_temp, std::uint32_t packed_temp,
    std::uint32_t packed_component, std::uint32_t temp1, std::uint32_t temp1_component,
    std::uint32_t temp2, std::uint32_t temp2_component) {
  const std::uint32_t lo = packed_component;
  const std::uint32_t hi = packed_component + 1;
  const Dest t1 = LaneDest(temp1, temp1_component);
  const Src t1_src = Lane(temp1, temp1_component);
  const Dest t2 = LaneDest(temp2, temp2_component);
  const Src t2_src = Lane(temp2, temp2_component);
  // The field at offset 0 is a plain move that replaces the whole dword, so it must come first for
  // each dword; later fields are inserted over whatever bits it left above its own width.
  auto insert = [&](std::uint32_t dword, std::uint32_t width, std::uint32_t offset) {
    if (offset == 0) {
      a_.OpMov(LaneDest(packed_temp, dword), t1_src);
    } else {
      a_.OpBFI(LaneDest(packed_temp, dword), Src::LU(width), Src::LU(offset), t1_src,
               Lane(packed_temp, dword));
    }
  };
  // Unsigned normalised: truncated value * scale + 0.5.
  auto unorm = [&](std::uint32_t component, float scale, std::uint32_t width,
                   std::uint32_t offset) {
    // Adding a half before truncation rounds to nearest: 1.0 at 8 bits gives 255.5 and stores 255,
    // 0.5 gives 128.
    a_.OpMAd(t1, Lane(color_temp, component), Src::LF(scale), Src::LF(0.5f));
    a_.OpFToU(t1, t1_src);
    insert(lo, width, offset);
  };
  // Signed 16-bit over [-32, 32], rounded half away from zero.
  auto snorm16 = [&](std::uint32_t component, std::uint32_t dword, std::uint32_t offset) {
    // The half takes the sign of the value because the integer conversion truncates towards zero:
    // -32 scales to -32767, becomes -32767.5 and is stored as -32767, or 0x8001. The sign bits
    // above bit 15 are replaced when the upper field is inserted.
    a_.OpGE(t2, Lane(color_temp, component), Src::LF(0.0f));
    a_.OpMovC(t2, t2_src, Src::LF(0.5f), Src::LF(-0.5f));
    a_.OpMul(t1, Lane(color_temp, component), Src::LF(32767.0f / 32.0f));
    a_.OpAdd(t1, t1_src, t2_src);
    a_.OpFToI(t1, t1_src);
    insert(dword, 16, offset);
  };
  auto half = [&](std::uint32_t component, std::uint32_t dword, std::uint32_t offset) {
    a_.OpF32ToF16(t1, Lane(color_temp, component));
    insert(dword, 16, offset);
  };

  // Formats of one dword never write the high lane, so without this it would keep stale bits.
  a_.OpMov(LaneDest(packed_temp, hi), Src::LU(0));
  a_.OpSwitch(SystemConstantSrc(SystemConstant::kEdramRtFormatFlags, rt_index * 0x55));

  a_.OpCase(Src::LU(kFormat8888));
  for (std::uint32_t i = 0; i < 4; ++i) {
    unorm(i, 255.0f, 8, i * 8);
  }
  a_.OpEndCase();

  a_.OpCase(Src::LU(kFormat8888Gamma));
  for (std::uint32_t i = 0; i < 4; ++i) {
    // Colours go through the curve before they are scaled to 8 bits; alpha is stored linearly,
    // matching the unpack.
    if (i < 3) {
      // The high dword is free scratch until it is cleared again below.
      PreSaturatedLinearToPWLGamma(a_, temp1, temp1_component, color_temp, i, temp2,
                                   temp2_component, packed_temp, hi);
      a_.OpMAd(t1, t1_src, Src::LF(255.0f), Src::LF(0.5f));
      a_.OpFToU(t1, t1_src);
      insert(lo, 8, i * 8);
    } else {
      unorm(i, 255.0f, 8, i * 8);
    }
  }
  a_.OpMov(LaneDest(packed_temp, hi), Src::LU(0));
  a_.OpEndCase();

  a_.OpCase(Src::LU(kFormat2101010));
  a_.OpCase(Src::LU(kFormat2101010As10101010));
  for (std::uint32_t i = 0; i < 3; ++i) {
    unorm(i, 1023.0f, 10, i * 10);
  }
  // Alpha has just four levels: 0.5 gives 1.5 + 0.5 and stores 2.
  unorm(3, 3.0f, 2, 30);
  a_.OpEndCase();

  a_.OpCase(Src::LU(kFormat2101010Float));
  a_.OpCase(Src::LU(kFormat2101010FloatAs16161616));
  for (std::uint32_t i = 0; i < 3; ++i) {
    // The helper leaves the 10-bit float in temp1, where insert expects every field.
    PreClampedFloat32To7e3(a_, temp1, temp1_component, color_temp, i, temp2, temp2_component);
    insert(lo, 10, i * 10);
  }
  unorm(3, 3.0f, 2, 30);
  a_.OpEndCase();

  a_.OpCase(Src::LU(kFormat1616));
  snorm16(0, lo, 0);
  snorm16(1, lo, 16);
  a_.OpEndCase();

  a_.OpCase(Src::LU(kFormat16161616));
  snorm16(0, lo, 0);
  snorm16(1, lo, 16);
  snorm16(2, hi, 0);
  snorm16(3, hi, 16);
  a_.OpEndCase();

  a_.OpCase(Src::LU(kFormat1616Float));
  half(0, lo, 0);
  half(1, lo, 16);
  a_.OpEndCase();

  a_.OpCase(Src::LU(kFormat16161616Float));
  half(0, lo, 0);
  half(1, lo, 16);
  half(2, hi, 0);
  half(3, hi, 16);
  a_.OpEndCase();

  a_.OpDefault();
  // Only the selector of the high lane is set to y, the rest stay x. With packed_component 2 the
  // swizzle is 0x40, so z receives red and w green, bit for bit.
  a_.OpMov(Dest::R(packed_temp, (1u << lo) | (1u << hi)),
           Src::R(color_temp, Swizzle(0, 0, 0, 0) | (1u << (hi * 2))));
  a_.OpEndCase();

  a_.OpEndSwitch();
}

// Emits only the case arms, so the caller must have opened the switch on the factor code and must
// close it. Just xyz of factor_temp is written, leaving w free.
void DxbcShaderTranslator::ROV_HandleColorBlendFactorCases(std::uint32_t src_temp,
                                                           std::uint32_t dst_temp,
                                                           std::uint32_t factor_temp) {
  const Dest factor = Dest::R(factor_temp, 0b0111);
  const Src one = Src::LF(1.0f);
  const Src constant = SystemConstantSrc(SystemConstant::kEdramBlendConstant);
  const Src constant_alpha =
      SystemConstantSrc(SystemConstant::kEdramBlendConstant, dxbc::kSwizzleWWWW);
  // The value is captured with its swizzle, so one arm serves both the per-channel factors and the
  // replicated alpha ones.
  auto arm = [&](std::uint32_t code, const Src& value, bool one_minus) {
    a_.OpCase(Src::LU(code));
    if (one_minus) {
      a_.OpAdd(factor, one, -value);
    } else {
      a_.OpMov(factor, value);
    }
    a_.OpEndCase();
  };
  arm(1, one, false);
  arm(4, Src::R(src_temp), false);
  arm(5, Src::R(src_temp), true);
  arm(6, Src::R(src_temp, dxbc::kSwizzleWWWW), false);
  arm(7, Src::R(src_temp, dxbc::kSwizzleWWWW), true);
  arm(8, Src::R(dst_temp), false);
  arm(9, Src::R(dst_temp), true);
  arm(10, Src::R(dst_temp, dxbc::kSwizzleWWWW), false);
  arm(11, Src::R(dst_temp, dxbc::kSwizzleWWWW), true);
  arm(12, constant, false);
  arm(13, constant, true);
  arm(14, constant_alpha, false);
  arm(15, constant_alpha, true);
  // Source alpha saturate.
  a_.OpCase(Src::LU(16));
  // Builds 1 - destination alpha in the factor itself and then takes the smaller of it and source
  // alpha: 0.75 over 0.5 gives 0.5. The factor register must therefore be distinct from the source
  // and destination.
  a_.OpAdd(factor, one, -Src::R(dst_temp, dxbc::kSwizzleWWWW));
  a_.OpMin(factor, Src::R(src_temp, dxbc::kSwizzleWWWW), Src::R(factor_temp));
  a_.OpEndCase();
  // 0, 2, 3 and the codes above 16.
  a_.OpDefault();
  a_.OpMov(factor, Src::LF(0.0f));
  a_.OpEndCase();
}

// As with the colour arms, the switch belongs to the caller. The result goes to one chosen lane,
// so it can share a register with a colour factor in xyz.
void DxbcShaderTranslator::ROV_HandleAlphaBlendFactorCases(std::uint32_t src_temp,
                                                           std::uint32_t dst_temp,
                                                           std::uint32_t factor_temp,
                                                           std::uint32_t factor_component) {
  const Dest factor = LaneDest(factor_temp, factor_component);
  const Src one = Src::LF(1.0f);
  const Src src_alpha = Src::R(src_temp, dxbc::kSwizzleWWWW);
  const Src dst_alpha = Src::R(dst_temp, dxbc::kSwizzleWWWW);
  const Src constant_alpha =
      SystemConstantSrc(SystemConstant::kEdramBlendConstant, dxbc::kSwizzleWWWW);
  // Two labels per arm, because for the alpha channel a colour factor and its alpha counterpart
  // are the same number: codes 4 and 6 both mean source alpha here.
  auto arm = [&](std::uint32_t code_a, std::uint32_t code_b, const Src& value, bool one_minus) {
    a_.OpCase(Src::LU(code_a));
    a_.OpCase(Src::LU(code_b));
    if (one_minus) {
      a_.OpAdd(factor, one, -value);
    } else {
      a_.OpMov(factor, value);
    }
    a_.OpEndCase();
  };
  // Source alpha saturate is 1 for alpha.
  arm(1, 16, one, false);
  arm(4, 6, src_alpha, false);
  arm(5, 7, src_alpha, true);
  arm(8, 10, dst_alpha, false);
  arm(9, 11, dst_alpha, true);
  arm(12, 14, constant_alpha, false);
  arm(13, 15, constant_alpha, true);
  // Takes the same codes as the colour version's default, so an unlisted code gives a factor of 0
  // in both.
  a_.OpDefault();
  a_.OpMov(factor, Src::LF(0.0f));
  a_.OpEndCase();
}

}  // namespace qel::graphics
