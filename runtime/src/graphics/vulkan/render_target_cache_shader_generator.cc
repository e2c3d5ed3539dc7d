/*
 * Records a module's capability, memory model, GLSL import and shared types; UOp, BitsOf and Unorm
 * take their result types from the ids stored here, so this has to run before any of them.
 */
#include "graphics/vulkan/render_target_cache_shader_generator.h"

namespace qel::graphics::vulkan {

void RenderTargetShaderGenerator::DeclareCommonTypes(UnsignedPairType unsigned_pair) {
  b_.addCapability(spv::CapabilityShader);
  b_.setMemoryModel(spv::AddressingModelLogical, spv::MemoryModelGLSL450);
  glsl_ = b_.import("GLSL.std.450");
  type_uint_ = b_.makeUintType(32);
  type_int_ = b_.makeIntType(32);
  type_float_ = b_.makeFloatType(32);
  type_bool_ = b_.makeBoolType();
  if (unsigned_pair == UnsignedPairType::kDeclared) {
    type_uint2_ = b_.makeVectorType(type_uint_, 2);
  }
  type_int2_ = b_.makeVectorType(type_int_, 2);
}

}  // namespace qel::graphics::vulkan
