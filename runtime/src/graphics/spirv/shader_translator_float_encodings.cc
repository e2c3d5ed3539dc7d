// The guest's render-target number formats (the 10-bit 7e3 colour float
// and the 24-bit 20e4 depth float) and its piecewise-linear gamma curve.
// The number formats are converted bit-exactly with integer operations, so
// the host's float rounding and denormal handling never enter.

#include <bit>
#include <cstdint>
#include <vector>

#include <glslang/SPIRV/GLSL.std.450.h>

#include "graphics/spirv/shader_translator.h"

namespace qel::graphics {

namespace {

// The bits of a float or uint scalar as a uint.
spv::Id AsUint(SpirvBuilder& b, spv::Id value) {
  spv::Id type_uint = b.makeUintType(32);
  // The builder returns one id per type, so equal ids mean that the value is a uint already.
  if (b.getTypeId(value) == type_uint) {
    return value;
  }
  return b.createUnaryOp(spv::OpBitcast, type_uint, value);
}

spv::Id Uint(SpirvBuilder& b, std::uint32_t value) { return b.makeUintConstant(value); }

// The float of `bits` rounded to nearest, as a constant.
spv::Id FloatBits(SpirvBuilder& b, std::uint32_t bits) {
  return b.makeFloatConstant(std::bit_cast<float>(bits));
}

// The code of a clamped value: the denormal path shifts the mantissa with
// its implicit bit right by (denormal_shift_base - exponent), the normal
// path rebases the exponent in place by subtracting `rebase`.
spv::Id EncodeSmallFloat(SpirvBuilder& b, spv::Id u, std::uint32_t denormal_shift_base,
                         std::uint32_t rebase, std::uint32_t smallest_normal,
                         spv::Id ext_inst_glsl_std_450) {
  spv::Id type_uint = b.makeUintType(32);
  // Writes 1 into bits 23 to 31, which sets the implicit bit and clears the exponent and sign
  // above it.
  spv::Id biased = b.createQuadOp(spv::OpBitFieldInsert, type_uint, u, Uint(b, 1), Uint(b, 23),
                                  Uint(b, 9));
  // In 7e3, 0.125 has exponent 124, so 125 - 124 shifts 0x800000 to 0x400000, which is code 64
  // once 16 bits are dropped. The limit of 24 gives 0 for tiny values and keeps the shift below
  // 32, from where SPIR-V leaves the result undefined. For large values the subtraction can wrap,
  // but then the normal path is selected.
  spv::Id shift = b.createBinBuiltinCall(
      type_uint, ext_inst_glsl_std_450, GLSLstd450UMin,
      b.createBinOp(spv::OpISub, type_uint, Uint(b, denormal_shift_base),
                    b.createBinOp(spv::OpShiftRightLogical, type_uint, u, Uint(b, 23))),
      Uint(b, 24));
  spv::Id denormal = b.createBinOp(spv::OpShiftRightLogical, type_uint, biased, shift);
  // For 1.0 in 7e3, 0x3F800000 - 0x3E000000 = 0x01800000, which is code 0x180: exponent 3 over a
  // zero mantissa.
  spv::Id normal = b.createBinOp(spv::OpISub, type_uint, u, Uint(b, rebase));
  // Both paths are computed and one is selected, without a branch. The bits of non-negative floats
  // order as their values do, so an unsigned comparison is enough; a negative input would break
  // this.
  return b.createTriOp(
      spv::OpSelect, type_uint,
      b.createBinOp(spv::OpULessThan, b.makeBoolType(), u, Uint(b, smallest_normal)), denormal,
      normal);
}

// f + (half - 1) + ((f >> dropped_bits) & 1): round half to even before
// dropping `dropped_bits` bits.
spv::Id RoundToNearestEven(SpirvBuilder& b, spv::Id f, std::uint32_t dropped_bits) {
  spv::Id type_uint = b.makeUintType(32);
  // With 16 bits dropped, 0x7FFF plus the lowest kept bit is added. An exact half, 0x8000, reaches
  // 0xFFFF after an even bit and carries only after an odd one. A carry out of the mantissa raises
  // the exponent, which is the correct next value. Dropping the bits is left to the caller.
  spv::Id parity = b.createTriOp(spv::OpBitFieldUExtract, type_uint, f, Uint(b, dropped_bits),
                                 Uint(b, 1));
  return b.createBinOp(
      spv::OpIAdd, type_uint,
      b.createBinOp(spv::OpIAdd, type_uint, f, Uint(b, (1u << (dropped_bits - 1)) - 1)), parity);
}

// The float bits of a code with `exponent_bits` above `mantissa_bits` at
// `offset` of `packed`: a denormal is normalised, and the exponent rebased
// by adding `rebase`; zero stays +0.
spv::Id DecodeSmallFloat(SpirvBuilder& b, spv::Id packed, std::uint32_t offset,
                         std::uint32_t mantissa_bits, std::uint32_t exponent_bits,
                         std::uint32_t rebase, spv::Id ext_inst_glsl_std_450) {
  spv::Id type_uint = b.makeUintType(32);
  spv::Id type_bool = b.makeBoolType();
  packed = AsUint(b, packed);
  spv::Id exponent = b.createTriOp(spv::OpBitFieldUExtract, type_uint, packed,
                                   Uint(b, offset + mantissa_bits), Uint(b, exponent_bits));
  spv::Id mantissa = b.createTriOp(spv::OpBitFieldUExtract, type_uint, packed, Uint(b, offset),
                                   Uint(b, mantissa_bits));
  // FindUMsb of 0 is -1: the shifts below then give 0 mantissa and the
  // exponent that rebases to 0.
  spv::Id msb = b.createUnaryOp(
      spv::OpBitcast, type_uint,
      b.createUnaryBuiltinCall(b.makeIntType(32), ext_inst_glsl_std_450, GLSLstd450FindUMsb,
                               mantissa));
  spv::Id is_zero = b.createBinOp(spv::OpIEqual, type_bool, mantissa, Uint(b, 0));
  // Code 1 of 7e3 has msb 0, so the exponent is 0 - 6, and 118 after the rebase, which stands for
  // 2^-9. For zero, the negated rebase cancels the later addition and leaves exponent 0.
  spv::Id denormal_exponent = b.createTriOp(
      spv::OpSelect, type_uint, is_zero, Uint(b, 0u - rebase),
      b.createBinOp(spv::OpISub, type_uint, msb, Uint(b, mantissa_bits - 1)));
  // Moves the highest set bit up to position mantissa_bits, the place of the implicit bit.
  spv::Id denormal_mantissa = b.createTriOp(
      spv::OpSelect, type_uint, is_zero, Uint(b, 0),
      b.createBinOp(spv::OpShiftLeftLogical, type_uint, mantissa,
                    b.createBinOp(spv::OpISub, type_uint, Uint(b, mantissa_bits), msb)));
  spv::Id is_normal = b.createBinOp(spv::OpINotEqual, type_bool, exponent, Uint(b, 0));
  exponent = b.createTriOp(spv::OpSelect, type_uint, is_normal, exponent, denormal_exponent);
  mantissa = b.createTriOp(spv::OpSelect, type_uint, is_normal, mantissa, denormal_mantissa);
  // The 8 exponent bits start right at the implicit bit's position, so the insertion also removes
  // that bit from a normalised denormal.
  spv::Id f = b.createQuadOp(spv::OpBitFieldInsert, type_uint, mantissa,
                             b.createBinOp(spv::OpIAdd, type_uint, exponent, Uint(b, rebase)),
                             Uint(b, mantissa_bits), Uint(b, 8));
  // Lines the mantissa up with the 23 bits of a 32-bit float. The bits filled in are zero, so
  // decoding is exact.
  return b.createBinOp(spv::OpShiftLeftLogical, type_uint, f, Uint(b, 23 - mantissa_bits));
}

// `scalar` replicated to the type of `like` (a float scalar or vector).
spv::Id SmearConstant(SpirvBuilder& b, spv::Id scalar, spv::Id like_type) {
  if (!b.isVectorType(like_type)) {
    return scalar;
  }
  // `scalar` must itself be a constant, as a constant composite cannot hold values computed at run
  // time.
  std::vector<spv::Id> components(std::size_t(b.getNumTypeComponents(like_type)), scalar);
  return b.makeCompositeConstant(like_type, components);
}

// A curve in four linear pieces: piece i has scale[i] and offset_bits[i], and from piece 1 on
// boundary_bits[i - 1] is its lowest value. The boundaries must ascend for the selection to work.
// The unit of the offsets differs between the two curves.
struct PwlSegments {
  std::uint32_t boundary_bits[3];  // lowest values of segments 1-3
  float scale[4];
  std::uint32_t offset_bits[4];
};

// Selects the scale and offset of the segment of `value` without branches.
void SelectPwlSegment(SpirvBuilder& b, spv::Id value, const PwlSegments& segments,
                      spv::Id& scale, spv::Id& offset) {
  spv::Id type = b.getTypeId(value);
  std::uint32_t n = std::uint32_t(b.getNumTypeComponents(type));
  spv::Id type_bool = n > 1 ? b.makeVectorType(b.makeBoolType(), int(n)) : b.makeBoolType();
  auto at_least = [&](std::uint32_t boundary) {
    return b.createBinOp(spv::OpFOrdGreaterThanEqual, type_bool, value,
                         SmearConstant(b, FloatBits(b, segments.boundary_bits[boundary]), type));
  };
  auto scale_of = [&](int i) { return SmearConstant(b, b.makeFloatConstant(segments.scale[i]), type); };
  auto offset_of = [&](int i) {
    return SmearConstant(b, FloatBits(b, segments.offset_bits[i]), type);
  };
  // Picks within the upper pair and within the lower pair, then between the pairs, separately for
  // each vector component. With the gamma boundaries, 0.3 passes the first and fails the second,
  // so it takes segment 1 and the third has no influence.
  spv::Id c_high = at_least(2);
  spv::Id scale_high = b.createTriOp(spv::OpSelect, type, c_high, scale_of(3), scale_of(2));
  spv::Id offset_high = b.createTriOp(spv::OpSelect, type, c_high, offset_of(3), offset_of(2));
  spv::Id c_low = at_least(0);
  spv::Id scale_low = b.createTriOp(spv::OpSelect, type, c_low, scale_of(1), scale_of(0));
  spv::Id offset_low = b.createTriOp(spv::OpSelect, type, c_low, offset_of(1), offset_of(0));
  spv::Id c_mid = at_least(1);
  scale = b.createTriOp(spv::OpSelect, type, c_mid, scale_high, scale_low);
  offset = b.createTriOp(spv::OpSelect, type, c_mid, offset_high, offset_low);
}

// Limits the value to the range 0 to 1 that the segments cover. With pre_saturated nothing is
// emitted, so the caller has to guarantee the range and the absence of NaN.
spv::Id SaturateUnlessKnown(SpirvBuilder& b, spv::Id value, bool pre_saturated,
                            spv::Id ext_inst_glsl_std_450) {
  if (pre_saturated) {
    return value;
  }
  spv::Id type = b.getTypeId(value);
  // NClamp: a NaN becomes 0.
  return b.createTriBuiltinCall(type, ext_inst_glsl_std_450, GLSLstd450NClamp, value,
                                SmearConstant(b, b.makeFloatConstant(0.0f), type),
                                SmearConstant(b, b.makeFloatConstant(1.0f), type));
}

// Not contracted, so that the product is rounded on its own and not fused with a later addition.
spv::Id MulByScalar(SpirvBuilder& b, spv::Id value, float factor_value) {
  spv::Id type = b.getTypeId(value);
  spv::Id factor = b.makeFloatConstant(factor_value);
  return b.createNoContractionBinOp(b.isVectorType(type) ? spv::OpVectorTimesScalar : spv::OpFMul,
                                    type, value, factor);
}

}  // namespace

// Takes a float or its bits, from 0 to 31.875 and not NaN, and returns the code in the low 10
// bits. Larger values can overflow the exponent field, and the final extraction would cut off the
// excess.
spv::Id SpirvShaderTranslator::PreClampedFloat32To7e3(SpirvBuilder& builder, spv::Id f32_scalar,
                                                      spv::Id ext_inst_glsl_std_450) {
  SpirvBuilder& b = builder;
  spv::Id u = AsUint(b, f32_scalar);
  // Below 0.25 a denormal; 0x3E000000 rebases the exponent from bias 127
  // to bias 3.
  spv::Id f = EncodeSmallFloat(b, u, 125, 0x3E000000u, 0x3E800000u, ext_inst_glsl_std_450);
  f = RoundToNearestEven(b, f, 16);
  return b.createTriOp(spv::OpBitFieldUExtract, b.makeUintType(32), f, Uint(b, 16), Uint(b, 10));
}

spv::Id SpirvShaderTranslator::UnclampedFloat32To7e3(SpirvBuilder& builder, spv::Id f32_scalar,
                                                     spv::Id ext_inst_glsl_std_450) {
  SpirvBuilder& b = builder;
  spv::Id type_float = b.makeFloatType(32);
  // The clamp works on floats, so an input given as bits is reinterpreted first.
  if (b.getTypeId(f32_scalar) != type_float) {
    f32_scalar = b.createUnaryOp(spv::OpBitcast, type_float, f32_scalar);
  }
  // Negative numbers and NaN become 0, large numbers 31.875.
  spv::Id clamped =
      b.createTriBuiltinCall(type_float, ext_inst_glsl_std_450, GLSLstd450NClamp, f32_scalar,
                             b.makeFloatConstant(0.0f), b.makeFloatConstant(31.875f));
  // The upper limit is the largest code: 0x41FF0000 - 0x3E000000 = 0x03FF0000, or 0x3FF after
  // dropping 16 bits, and rounding does not carry it further.
  return PreClampedFloat32To7e3(b, clamped, ext_inst_glsl_std_450);
}

spv::Id SpirvShaderTranslator::Float7e3To32(SpirvBuilder& builder, spv::Id f10_uint_scalar,
                                            std::uint32_t offset, bool result_as_uint,
                                            spv::Id ext_inst_glsl_std_450) {
  SpirvBuilder& b = builder;
  // 124 is 127 - 3, the difference of the biases: code 0x180 has exponent 3, which becomes 127 and
  // so 1.0. `offset` lets the code be read from its place in a larger packed word.
  spv::Id bits = DecodeSmallFloat(b, f10_uint_scalar, offset, 7, 3, 124, ext_inst_glsl_std_450);
  return result_as_uint ? bits : b.createUnaryOp(spv::OpBitcast, b.makeFloatType(32), bits);
}

// Expects a depth that is already clamped and non-negative, as a float or its bits, and returns 4
// exponent bits above 20 mantissa bits. Without round_to_nearest_even the three surplus bits are
// cut off, which rounds towards zero.
spv::Id SpirvShaderTranslator::PreClampedDepthTo20e4(SpirvBuilder& builder, spv::Id f32_scalar,
                                                     bool round_to_nearest_even,
                                                     bool remap_from_0_to_0_5,
                                                     spv::Id ext_inst_glsl_std_450) {
  SpirvBuilder& b = builder;
  spv::Id u = AsUint(b, f32_scalar);
  // Without the remap, 1.0 gives 0x3F800000 - 0x38000000 = 0x07800000, or code 0xF00000. With it,
  // 0.5 gives 0x3F000000 - 0x37800000, the same code. The shift base and the smallest normal value
  // have to move by one exponent step too.
  std::uint32_t remap = remap_from_0_to_0_5 ? 1 : 0;
  // With the remap the exponent is rebased to bias 16, doubling the value.
  spv::Id f = EncodeSmallFloat(b, u, 113 - remap, remap ? 0x37800000u : 0x38000000u,
                               remap ? 0x38000000u : 0x38800000u, ext_inst_glsl_std_450);
  if (round_to_nearest_even) {
    f = RoundToNearestEven(b, f, 3);
  }
  return b.createTriOp(spv::OpBitFieldUExtract, b.makeUintType(32), f, Uint(b, 3), Uint(b, 24));
}

spv::Id SpirvShaderTranslator::Depth20e4To32(SpirvBuilder& builder, spv::Id f24_uint_scalar,
                                             std::uint32_t offset, bool remap_to_0_to_0_5,
                                             bool result_as_uint,
                                             spv::Id ext_inst_glsl_std_450) {
  SpirvBuilder& b = builder;
  // Adding 112 goes from bias 15 to 127, and 111 halves the value as well: code 0xF00000 decodes
  // to 1.0 or, with the remap, to 0.5.
  spv::Id bits = DecodeSmallFloat(b, f24_uint_scalar, offset, 20, 4,
                                  112 - (remap_to_0_to_0_5 ? 1 : 0), ext_inst_glsl_std_450);
  return result_as_uint ? bits : b.createUnaryOp(spv::OpBitcast, b.makeFloatType(32), bits);
}

spv::Id SpirvShaderTranslator::PWLGammaToLinear(SpirvBuilder& builder, spv::Id gamma,
                                                bool gamma_pre_saturated,
                                                spv::Id ext_inst_glsl_std_450) {
  SpirvBuilder& b = builder;
  spv::Id type = b.getTypeId(gamma);
  gamma = SaturateUnlessKnown(b, gamma, gamma_pre_saturated, ext_inst_glsl_std_450);
  // 64/255, 96/255, 192/255; scales and offsets of the 10-bit linear code.
  static constexpr PwlSegments kSegments = {
      {0x3E808081u, 0x3EC0C0C1u, 0x3F40C0C1u},
      {1.0f / 1024.0f, 1.0f / 512.0f, 1.0f / 256.0f, 1.0f / 128.0f},
      {std::bit_cast<std::uint32_t>(0.0f), std::bit_cast<std::uint32_t>(-64.0f),
       std::bit_cast<std::uint32_t>(-256.0f), std::bit_cast<std::uint32_t>(-1024.0f)}};
  spv::Id scale, offset;
  SelectPwlSegment(b, gamma, kSegments, scale, offset);
  // The scales run from 1/1024 to 1/128, so after the next line x is 1, 2, 4 or 8 times the gamma
  // value in 8-bit steps. For gamma 1.0 that is 255 * 8 = 2040, and the offset makes it 1016.
  spv::Id x = MulByScalar(b, gamma, 255.0f * 1024.0f);
  x = b.createNoContractionBinOp(spv::OpFMul, type, x, scale);
  x = b.createNoContractionBinOp(spv::OpFAdd, type, x, offset);
  // The segments' slopes above 1 add the code's own top bits.
  x = b.createNoContractionBinOp(
      spv::OpFAdd, type, x,
      b.createUnaryBuiltinCall(type, ext_inst_glsl_std_450, GLSLstd450Trunc,
                               b.createNoContractionBinOp(spv::OpFMul, type, x, scale)));
  // The factor is 1/1023. Gamma 1.0 has by now come to 1016 + trunc(1016 / 128) = 1023, the full
  // scale of the linear code.
  return MulByScalar(b, x, std::bit_cast<float>(0x3A802008u));
}

spv::Id SpirvShaderTranslator::LinearToPWLGamma(SpirvBuilder& builder, spv::Id linear,
                                                bool linear_pre_saturated,
                                                spv::Id ext_inst_glsl_std_450) {
  SpirvBuilder& b = builder;
  spv::Id type = b.getTypeId(linear);
  linear = SaturateUnlessKnown(b, linear, linear_pre_saturated, ext_inst_glsl_std_450);
  // 64/1023, 128/1023, 512/1023; offsets 0, 32/255, 64/255, 128/255.
  static constexpr PwlSegments kSegments = {
      {0x3D802008u, 0x3E002008u, 0x3F002008u},
      {1023.0f, 511.5f, 255.75f, 127.875f},
      {std::bit_cast<std::uint32_t>(0.0f), 0x3E008081u, 0x3E808081u, 0x3F008081u}};
  spv::Id scale, offset;
  SelectPwlSegment(b, linear, kSegments, scale, offset);
  // Truncation leaves whole 8-bit steps within the segment: 1.0 gives trunc(127.875) = 127, and
  // the offset's 128 steps make it 255.
  spv::Id g = b.createUnaryBuiltinCall(type, ext_inst_glsl_std_450, GLSLstd450Trunc,
                                       b.createNoContractionBinOp(spv::OpFMul, type, linear, scale));
  // The factor is 1/255. Unlike in PWLGammaToLinear, the offsets are already fractions of 255, so
  // they may be added only after this scaling.
  g = MulByScalar(b, g, std::bit_cast<float>(0x3B808081u));
  return b.createNoContractionBinOp(spv::OpFAdd, type, g, offset);
}

}  // namespace qel::graphics
