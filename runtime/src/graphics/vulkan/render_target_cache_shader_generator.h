#pragma once

// What the render-target cache's SPIR-V generators (the transfer fragment
// shaders and the EDRAM dump compute shaders) start from: one SPIR-V 1.0
// builder per module, the module's opening with the 32-bit types both use,
// and the unsigned integer and unorm emitters both write with.
//
// Result ids follow declaration order, so the opening declares everything
// in one fixed order; a generator that needs a uint2 asks for it here rather
// than declaring it later, which keeps each generator's words what they
// were.
//
// A derived generator makes one module and is used on one thread.

#include <cstdint>

#include "graphics/spirv/builder.h"

namespace qel::graphics::vulkan {

class RenderTargetShaderGenerator {
 protected:
  enum class UnsignedPairType { kNotDeclared, kDeclared };

  RenderTargetShaderGenerator() : b_(0x00010000) {}

  // The Shader capability, the logical GLSL450 memory model, the
  // GLSL.std.450 import, then uint, int, float, bool, (uint2,) int2.
  void DeclareCommonTypes(UnsignedPairType unsigned_pair);

  spv::Id U(std::uint32_t value) { return b_.makeUintConstant(value); }
  spv::Id F(float value) { return b_.makeFloatConstant(value); }
  spv::Id UOp(spv::Op op, spv::Id a, spv::Id c) { return b_.createBinOp(op, type_uint_, a, c); }
  spv::Id Add(spv::Id a, spv::Id c) { return UOp(spv::OpIAdd, a, c); }
  spv::Id Mul(spv::Id a, spv::Id c) { return UOp(spv::OpIMul, a, c); }
  spv::Id And(spv::Id a, std::uint32_t c) { return UOp(spv::OpBitwiseAnd, a, U(c)); }
  spv::Id Or(spv::Id a, spv::Id c) { return UOp(spv::OpBitwiseOr, a, c); }
  // Shifts by 0 emit nothing.
  spv::Id Shr(spv::Id a, std::uint32_t c) {
    return c ? UOp(spv::OpShiftRightLogical, a, U(c)) : a;
  }
  spv::Id Shl(spv::Id a, std::uint32_t c) { return c ? UOp(spv::OpShiftLeftLogical, a, U(c)) : a; }
  spv::Id BitsOf(spv::Id f) { return b_.createUnaryOp(spv::OpBitcast, type_uint_, f); }
  // u(f · scale + 0.5), without contraction into a fused multiply-add.
  spv::Id Unorm(spv::Id f, float scale) {
    spv::Id scaled = b_.createNoContractionBinOp(spv::OpFMul, type_float_, f, F(scale));
    scaled = b_.createNoContractionBinOp(spv::OpFAdd, type_float_, scaled, F(0.5f));
    return b_.createUnaryOp(spv::OpConvertFToU, type_uint_, scaled);
  }

  SpirvBuilder b_;
  spv::Id glsl_ = spv::NoResult;
  spv::Id type_uint_ = spv::NoResult;
  spv::Id type_int_ = spv::NoResult;
  spv::Id type_float_ = spv::NoResult;
  spv::Id type_bool_ = spv::NoResult;
  // spv::NoResult unless asked for.
  spv::Id type_uint2_ = spv::NoResult;
  spv::Id type_int2_ = spv::NoResult;
};

}  // namespace qel::graphics::vulkan
