#pragma once

// The pieces of one Direct3D 12 built-in shader, as the build-time generator
// (d3d12_shader_generator.cc) assembles it: the signatures, the constant
// buffers and views it binds, its thread-group size, and its program tokens,
// turned into a shader-model 5.1 container whose resource definitions agree
// with the declarations. Used only by the generator and the files of shaders
// it lists; runs on the build host, single-threaded.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "qel/graphics/dxbc.h"
#include "qel/graphics/dxbc_container.h"

namespace qel::tools::d3d12 {

namespace dxbc = qel::graphics::dxbc;

// One variable of a constant buffer. `type` is an HLSL scalar or vector
// name: "float", "int" or "uint", with 2, 3 or 4 appended for vectors.
struct ConstantVariable {
  const char* name;
  uint32_t offset;
  const char* type;
};

// A constant buffer (root constants or a view) at b<register_index> in
// `space`; its size is size_bytes, or when that is 0 the end of its last
// variable, in whole 16-byte rows.
struct ConstantBuffer {
  const char* name;
  uint32_t register_index = 0;
  uint32_t space = 0;
  std::vector<ConstantVariable> variables;
  uint32_t size_bytes = 0;
  // Declared as read with register-relative row indices.
  bool dynamically_indexed = false;
};

enum class BindingClass : uint32_t {
  kSampler,
  kShaderResource,
  kUnorderedAccess,
};

// A sampler, shader resource view or unordered access view bound at
// register_index (s, t or u) in `space`. The view's dimension says its kind:
// kRawBuffer (byte address), kStructuredBuffer (structure_stride bytes per
// element), kBuffer (typed) or a texture (typed); typed views return
// component_count components of return_type.
struct ResourceBinding {
  const char* name;
  BindingClass binding_class = BindingClass::kShaderResource;
  dxbc::ResourceDimension dimension = dxbc::ResourceDimension::kTexture2D;
  dxbc::ResourceReturnType return_type = dxbc::ResourceReturnType::kFloat;
  uint32_t component_count = 4;
  uint32_t structure_stride = 0;
  uint32_t register_index = 0;
  uint32_t space = 0;
  // Descriptors in the range; kUnboundedCount for an unbounded one.
  uint32_t count = 1;
  // kUAVFlag* of dxbc.h, unordered access views only.
  uint32_t uav_flags = 0;
  dxbc::SamplerMode sampler_mode = dxbc::SamplerMode::kDefault;

  static constexpr uint32_t kUnboundedCount = UINT32_MAX;
};

struct ShaderParts {
  dxbc::ProgramType type = dxbc::ProgramType::kVertex;
  std::vector<dxbc::SignatureElement> inputs;
  std::vector<dxbc::SignatureElement> outputs;
  // Hull shaders: the patch constants they write (the PCSG chunk).
  std::vector<dxbc::SignatureElement> patch_constants;
  std::vector<ConstantBuffer> constant_buffers;
  std::vector<ResourceBinding> bindings;
  // Compute shaders: threads per group, x, y, z.
  std::array<uint32_t, 3> thread_group = {};
  std::vector<uint32_t> code;
  dxbc::Statistics stat = {};
  // The creator text of the resource definitions.
  const char* creator = "qel d3d12 shader generator";
};

// Appends the declarations of the parts' constant buffers, bindings (each
// range's id is its position among the bindings of its class, as in the
// resource definitions) and, for compute shaders, the thread group, in that
// order.
void DeclareResources(dxbc::Assembler& a, const ShaderParts& parts);

// RDEF, ISGN, OSGN, PCSG for hull shaders, SHEX and STAT, with the
// checksum.
std::vector<uint32_t> BuildContainer(const ShaderParts& parts);

// A container and the name of the array it becomes in the generated header.
struct NamedShader {
  std::string name;
  std::vector<uint32_t> container;
};

}  // namespace qel::tools::d3d12
