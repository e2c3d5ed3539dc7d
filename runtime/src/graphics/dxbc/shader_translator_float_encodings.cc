// The guest's 7e3 (colour) and 20e4 (depth) unsigned floats, converted in
// shader code with integer steps on the float32 bits.

#include "graphics/dxbc/shader_translator.h"

namespace qel::graphics {

using dxbc::Dest;
using dxbc::Src;

namespace {

Dest TempComponent(std::uint32_t temp, std::uint32_t component) {
  return Dest::R(temp, 1u << component);
}

Src TempComponentSrc(std::uint32_t temp, std::uint32_t component) {
  return Src::R(temp, component * 0x55);
}

// Shared by both decoders: the field's exponent into scratch 1 and its
// mantissa into scratch 2, a denormal normalised (its leading one at bit
// mantissa_bits, which the final bfi drops), then the float32 exponent.
void SmallFloatToFloat32(dxbc::Assembler& a, const Dest& dest, std::uint32_t source_temp,
                         std::uint32_t source_component, std::uint32_t source_offset,
                         std::uint32_t scratch_temp_1, std::uint32_t scratch_component_1,
                         std::uint32_t scratch_temp_2, std::uint32_t scratch_component_2,
                         std::uint32_t mantissa_bits, std::uint32_t exponent_bits,
                         std::int32_t zero_exponent, std::uint32_t exponent_base) {
  const Src source = TempComponentSrc(source_temp, source_component);
  const Dest exponent = TempComponent(scratch_temp_1, scratch_component_1);
  const Src exponent_src = TempComponentSrc(scratch_temp_1, scratch_component_1);
  const Dest mantissa = TempComponent(scratch_temp_2, scratch_component_2);
  const Src mantissa_src = TempComponentSrc(scratch_temp_2, scratch_component_2);
  auto extract_exponent = [&] {
    a.OpUBFE(exponent, Src::LU(exponent_bits), Src::LU(source_offset + mantissa_bits), source);
  };
  auto extract_mantissa = [&] {
    a.OpUBFE(mantissa, Src::LU(mantissa_bits), Src::LU(source_offset), source);
  };
  // Read the source before the scratch that aliases it is written.
  if (scratch_temp_1 == source_temp && scratch_component_1 == source_component) {
    extract_mantissa();
    extract_exponent();
  } else {
    extract_exponent();
    extract_mantissa();
  }
  a.OpIf(false, exponent_src);
  {
    a.OpIf(true, mantissa_src);
    {
      // firstbit_hi gives the leading zeros; less 31 - mantissa_bits they
      // are the left shift that puts the leading one at bit mantissa_bits.
      a.OpFirstBitHi(exponent, mantissa_src);
      a.OpIAdd(exponent, exponent_src, Src::LI(-std::int32_t(32 - 1 - mantissa_bits)));
      a.OpIShL(mantissa, mantissa_src, exponent_src);
      a.OpIAdd(exponent, Src::LI(1), -exponent_src);
    }
    a.OpElse();
    {
      // Makes the float32 exponent field 0 below.
      a.OpMov(exponent, Src::LI(zero_exponent));
    }
    a.OpEndIf();
  }
  a.OpEndIf();
  a.OpIMAd(exponent, exponent_src, Src::LU(0x800000), Src::LU(exponent_base));
  a.OpBFI(dest, Src::LU(mantissa_bits), Src::LU(23 - mantissa_bits), mantissa_src, exponent_src);
}

// The shared start of both encoders: a float32 below the format's smallest
// normal becomes a denormal (its mantissa with the implicit one, shifted
// right by denormal_shift_base - its biased exponent, at most 24), any other
// gets its exponent rebiased by adding normal_bias_add. The guest field then
// ends at bit 22 of the target, above the bits that rounding drops.
void Float32ToSmallFloatUnrounded(dxbc::Assembler& a, std::uint32_t target_temp,
                                  std::uint32_t target_component, std::uint32_t source_temp,
                                  std::uint32_t source_component, std::uint32_t scratch_temp,
                                  std::uint32_t scratch_component,
                                  std::uint32_t smallest_normal_bits,
                                  std::uint32_t denormal_shift_base,
                                  std::uint32_t normal_bias_add) {
  const Dest target = TempComponent(target_temp, target_component);
  const Src target_src = TempComponentSrc(target_temp, target_component);
  const Src source = TempComponentSrc(source_temp, source_component);
  const Dest scratch = TempComponent(scratch_temp, scratch_component);
  const Src scratch_src = TempComponentSrc(scratch_temp, scratch_component);
  a.OpULT(scratch, source, Src::LU(smallest_normal_bits));
  a.OpIf(true, scratch_src);
  {
    a.OpUShR(scratch, source, Src::LU(23));
    a.OpIAdd(scratch, Src::LU(denormal_shift_base), -scratch_src);
    a.OpUMin(scratch, scratch_src, Src::LU(24));
    // The mantissa with its implicit one at bit 23 and the sign cleared.
    a.OpBFI(target, Src::LU(9), Src::LU(23), Src::LU(1), source);
    a.OpUShR(target, target_src, scratch_src);
  }
  a.OpElse();
  {
    a.OpIAdd(target, source, Src::LU(normal_bias_add));
  }
  a.OpEndIf();
}

// Rounds to nearest even on the low dropped_bits bits, ties to an even field.
void RoundDroppedBits(dxbc::Assembler& a, std::uint32_t target_temp,
                      std::uint32_t target_component, std::uint32_t scratch_temp,
                      std::uint32_t scratch_component, std::uint32_t dropped_bits) {
  const Dest target = TempComponent(target_temp, target_component);
  const Src target_src = TempComponentSrc(target_temp, target_component);
  const Dest scratch = TempComponent(scratch_temp, scratch_component);
  const Src scratch_src = TempComponentSrc(scratch_temp, scratch_component);
  a.OpUBFE(scratch, Src::LU(1), Src::LU(dropped_bits), target_src);
  a.OpIAdd(target, target_src, Src::LU((1u << (dropped_bits - 1)) - 1));
  a.OpIAdd(target, target_src, scratch_src);
}

}  // namespace

void DxbcShaderTranslator::Float7e3To32(dxbc::Assembler& a, const Dest& dest,
                                        std::uint32_t source_temp, std::uint32_t source_component,
                                        std::uint32_t source_offset, std::uint32_t scratch_temp_1,
                                        std::uint32_t scratch_component_1,
                                        std::uint32_t scratch_temp_2,
                                        std::uint32_t scratch_component_2) {
  // Bias 3 against the float32's 127; -124 makes a zero's exponent field 0.
  SmallFloatToFloat32(a, dest, source_temp, source_component, source_offset, scratch_temp_1,
                      scratch_component_1, scratch_temp_2, scratch_component_2, 7, 3, -124,
                      0x3E000000);
}

void DxbcShaderTranslator::PreClampedFloat32To7e3(
    dxbc::Assembler& a, std::uint32_t target_temp, std::uint32_t target_component,
    std::uint32_t source_temp, std::uint32_t source_component, std::uint32_t scratch_temp,
    std::uint32_t scratch_component) {
  // 0.25 is the smallest normal; normals lose 124 from the exponent.
  Float32ToSmallFloatUnrounded(a, target_temp, target_component, source_temp, source_component,
                               scratch_temp, scratch_component, 0x3E800000, 125, 0xC2000000);
  RoundDroppedBits(a, target_temp, target_component, scratch_temp, scratch_component, 16);
  const Src target_src = TempComponentSrc(target_temp, target_component);
  a.OpUBFE(TempComponent(target_temp, target_component), Src::LU(10), Src::LU(16), target_src);
}

void DxbcShaderTranslator::UnclampedFloat32To7e3(
    dxbc::Assembler& a, std::uint32_t target_temp, std::uint32_t target_component,
    std::uint32_t source_temp, std::uint32_t source_component, std::uint32_t scratch_temp,
    std::uint32_t scratch_component) {
  const Dest target = TempComponent(target_temp, target_component);
  const Src target_src = TempComponentSrc(target_temp, target_component);
  // max before min: max of NaN and 0 is 0, so NaN encodes as zero.
  a.OpMax(target, TempComponentSrc(source_temp, source_component), Src::LF(0.0f));
  a.OpMin(target, target_src, Src::LU(0x41FF0000));
  PreClampedFloat32To7e3(a, target_temp, target_component, target_temp, target_component,
                         scratch_temp, scratch_component);
}

void DxbcShaderTranslator::PreClampedDepthTo20e4(
    dxbc::Assembler& a, std::uint32_t target_temp, std::uint32_t target_component,
    std::uint32_t source_temp, std::uint32_t source_component, std::uint32_t scratch_temp,
    std::uint32_t scratch_component, bool round_to_nearest_even, bool remap) {
  // 2^-14 is the smallest normal (2^-15 halved); normals lose 112 from the
  // exponent, or 111 when halved.
  Float32ToSmallFloatUnrounded(a, target_temp, target_component, source_temp, source_component,
                               scratch_temp, scratch_component, remap ? 0x38000000 : 0x38800000,
                               remap ? 112 : 113, remap ? 0xC8800000 : 0xC8000000);
  if (round_to_nearest_even) {
    RoundDroppedBits(a, target_temp, target_component, scratch_temp, scratch_component, 3);
  }
  const Src target_src = TempComponentSrc(target_temp, target_component);
  a.OpUBFE(TempComponent(target_temp, target_component), Src::LU(24), Src::LU(3), target_src);
}

void DxbcShaderTranslator::Depth20e4To32(dxbc::Assembler& a, const Dest& dest,
                                         std::uint32_t source_temp,
                                         std::uint32_t source_component,
                                         std::uint32_t source_offset,
                                         std::uint32_t scratch_temp_1,
                                         std::uint32_t scratch_component_1,
                                         std::uint32_t scratch_temp_2,
                                         std::uint32_t scratch_component_2, bool remap) {
  // Bias 15 against the float32's 127, one more when halved.
  SmallFloatToFloat32(a, dest, source_temp, source_component, source_offset, scratch_temp_1,
                      scratch_component_1, scratch_temp_2, scratch_component_2, 20, 4,
                      remap ? -111 : -112, remap ? 0x37800000 : 0x38000000);
}

}  // namespace qel::graphics
