// The host stages in front of a guest tessellation draw: a vertex shader
// that turns each index of the draw into a value per control point, and a
// control shader that gathers them into the patch's control point indices
// (or, adaptively, its edge factors) and sets the tessellation levels. The
// guest vertex shader runs as the evaluation shader.

#include <cstddef>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/pipeline_cache.h"
#include "graphics/vulkan/pipeline_cache_builtin_shaders.h"
#include "qel/core/logging.h"
#include "qel/ui/vulkan/vulkan_device.h"

namespace qel::graphics::vulkan {

namespace internal {

namespace {

using SystemConstants = SpirvShaderTranslator::SystemConstants;

// Only the members read, at their offsets in the whole block. The block is
// the one every guest pipeline layout binds at set 1, binding 0.
std::string SystemConstantBlock() {
  // The offsets are taken from the C++ structure, so moving a member there changes this text with
  // it. Changing a member's type does not: each must stay a four-byte uint, int or float as
  // declared here.
  std::string text =
      fmt::format("layout(set = {}, binding = {}, std140) uniform PlSystemConstants {{\n",
                  SpirvShaderTranslator::kDescriptorSetConstants,
                  SpirvShaderTranslator::kConstantBufferSystem);
  text += fmt::format("  layout(offset = {}) uint pl_vertex_index_endian;\n",
                      offsetof(SystemConstants, vertex_index_endian));
  text += fmt::format("  layout(offset = {}) int pl_vertex_base_index;\n",
                      offsetof(SystemConstants, vertex_base_index));
  text += fmt::format("  layout(offset = {}) uint pl_vertex_index_min;\n",
                      offsetof(SystemConstants, vertex_index_min));
  text += fmt::format("  layout(offset = {}) uint pl_vertex_index_max;\n",
                      offsetof(SystemConstants, vertex_index_max));
  text += fmt::format("  layout(offset = {}) float pl_tessellation_factor_range_min;\n",
                      offsetof(SystemConstants, tessellation_factor_range_min));
  text += fmt::format("  layout(offset = {}) float pl_tessellation_factor_range_max;\n",
                      offsetof(SystemConstants, tessellation_factor_range_max));
  // Both host stages read the members through this instance name.
  text += "} pl_system_cbuffer;\n";
  return text;
}

}  // namespace

// Builds the vertex stage for either meaning of the index buffer. Both variants undo the guest
// byte order first and hand on one float at location 0, which the control shader reads as
// pl_input_value.
std::string TessellationVertexShaderSource(bool adaptive) {
  std::string source = "#version 450\n";
  source += SystemConstantBlock();
  // The two swaps combine by endian value. For 0x11223344, value 1 gives 0x22114433, value 3 gives
  // 0x33441122, and value 2 runs both in turn and gives 0x44332211. Other values leave the index
  // unchanged.
  source +=
      "layout(location = 0) out float pl_out_value;\n"
      "uint pl_swap_8_in_16(uint value) {\n"
      "  return ((value << 8u) & 0xFF00FF00u) | ((value >> 8u) & 0x00FF00FFu);\n"
      "}\n"
      "uint pl_swap_16_in_32(uint value) {\n"
      "  return ((value & 0x0000FFFFu) << 16u) | (value >> 16u);\n"
      "}\n"
      "void main() {\n"
      "  uint value = uint(gl_VertexIndex);\n"
      "  uint endian = pl_system_cbuffer.pl_vertex_index_endian;\n"
      "  if (endian == 1u || endian == 2u) {\n"
      "    value = pl_swap_8_in_16(value);\n"
      "  }\n"
      "  if (endian == 2u || endian == 3u) {\n"
      "    value = pl_swap_16_in_32(value);\n"
      "  }\n";
  // One is added to the stored factor before the limits apply: 3.5 becomes 4.5, and with a range
  // of 1 to 4 the result is 4. The upper limit is applied last, so it wins if the two ever cross.
  if (adaptive) {
    // An adaptive draw's index buffer holds the edge factors as floats.
    source +=
        "  float factor = uintBitsToFloat(value) + 1.0;\n"
        "  factor = max(factor, pl_system_cbuffer.pl_tessellation_factor_range_min);\n"
        "  factor = min(factor, pl_system_cbuffer.pl_tessellation_factor_range_max);\n"
        "  pl_out_value = factor;\n";
  } else {
    // The base is added as a signed number, so it may be negative, and the sum wraps to 24 bits
    // before it is clamped: index 0 with base -1 becomes 0xFFFFFF and then the maximum index. A
    // float holds every integer up to 2^24 exactly, so a 24-bit index passes through pl_out_value
    // without rounding.
    source +=
        "  value = uint(int(value) + pl_system_cbuffer.pl_vertex_base_index);\n"
        "  value &= 0x00FFFFFFu;\n"
        "  value = max(value, pl_system_cbuffer.pl_vertex_index_min);\n"
        "  value = min(value, pl_system_cbuffer.pl_vertex_index_max);\n"
        "  pl_out_value = float(value);\n";
  }
  source += "}\n";
  return source;
}

// Returns an empty string for a pair of host type and mode that has no control shader;
// GetTessellationControlShader takes that as "no module". The accepted pairs must stay the same as
// in GetTessellationPatchControlPointCount, whose result sets how many elements of pl_input_value
// exist.
std::string TessellationControlShaderSource(Shader::HostVertexShaderType host_vertex_shader_type,
                                            xenos::TessellationMode tessellation_mode) {
  using HostType = Shader::HostVertexShaderType;
  const bool adaptive = tessellation_mode == xenos::TessellationMode::kAdaptive;
  // Discrete and continuous modes get the same text, as GLSL declares the spacing of the
  // subdivisions in the evaluation shader.
  if (tessellation_mode != xenos::TessellationMode::kDiscrete &&
      tessellation_mode != xenos::TessellationMode::kContinuous && !adaptive) {
    return {};
  }
  // The number of output vertices is also the number of invocations per patch. It follows the
  // indices handed on, not the inputs: an adaptive quad patch takes in four edge factors but puts
  // out one vertex.
  std::uint32_t output_vertices;
  switch (host_vertex_shader_type) {
    case HostType::kTriangleDomainCPIndexed:
      // In adaptive mode the index buffer is taken up by edge factors, so there are no control
      // point indices to gather.
      if (adaptive) return {};
      output_vertices = 3;
      break;
    case HostType::kQuadDomainCPIndexed:
      if (adaptive) return {};
      output_vertices = 4;
      break;
    case HostType::kTriangleDomainPatchIndexed:
    case HostType::kQuadDomainPatchIndexed:
      output_vertices = 1;
      break;
    default:
      return {};
  }
  const bool quad = host_vertex_shader_type == HostType::kQuadDomainCPIndexed ||
                    host_vertex_shader_type == HostType::kQuadDomainPatchIndexed;

  std::string source = "#version 450\n";
  source += SystemConstantBlock();
  // The input array has no size here; its length comes from the patch control point count of the
  // pipeline. The indices are a patch output, one vec4 shared by the whole patch.
  source +=
      "layout(location = 0) in float pl_input_value[];\n"
      "layout(location = 0) patch out vec4 pl_out_patch_control_point_indices;\n";
  source += fmt::format("layout(vertices = {}) out;\n", output_vertices);
  // An invocation may write only its own element of gl_out, so each one sets its position, to a
  // constant zero. The patch-wide values are the same for all, and invocation 0 alone writes them.
  source +=
      "void main() {\n"
      "  gl_out[gl_InvocationID].gl_Position = vec4(0.0);\n"
      "  if (gl_InvocationID != 0) {\n"
      "    return;\n"
      "  }\n"
      "  vec4 indices = vec4(0.0);\n";
  // With factors in the index buffer, the patch index comes from the primitive number, which then
  // gets the same base, 24-bit wrap and clamp as an ordinary index. Primitive 5 with base 10 gives
  // 15, or 12 if the maximum index is 12.
  if (adaptive) {
    source +=
        "  uint patch_index =\n"
        "      uint(int(gl_PrimitiveID) + pl_system_cbuffer.pl_vertex_base_index) & 0x00FFFFFFu;\n"
        "  patch_index = max(patch_index, pl_system_cbuffer.pl_vertex_index_min);\n"
        "  patch_index = min(patch_index, pl_system_cbuffer.pl_vertex_index_max);\n"
        "  indices.x = float(patch_index);\n";
    // Outer level i takes input (i + 3) & 3, and each inner level is the smaller of the two
    // opposite outer levels that run along its direction. Inputs 2, 4, 6, 8 give outer levels 8,
    // 2, 4, 6 and inner levels min(6, 2) = 2 and min(4, 8) = 4.
    if (quad) {
      source +=
          "  gl_TessLevelOuter[0] = pl_input_value[3];\n"
          "  gl_TessLevelOuter[1] = pl_input_value[0];\n"
          "  gl_TessLevelOuter[2] = pl_input_value[1];\n"
          "  gl_TessLevelOuter[3] = pl_input_value[2];\n"
          "  gl_TessLevelInner[0] = min(pl_input_value[2], pl_input_value[0]);\n"
          "  gl_TessLevelInner[1] = min(pl_input_value[1], pl_input_value[3]);\n";
    } else {
      // Outer level i takes input (i + 1) % 3, and the one inner level a triangle has is the
      // smallest of the three. Inputs 2, 4, 6 give outer levels 4, 6, 2 and inner level 2.
      source +=
          "  gl_TessLevelOuter[0] = pl_input_value[1];\n"
          "  gl_TessLevelOuter[1] = pl_input_value[2];\n"
          "  gl_TessLevelOuter[2] = pl_input_value[0];\n"
          "  gl_TessLevelInner[0] =\n"
          "      min(min(pl_input_value[2], pl_input_value[1]), pl_input_value[0]);\n";
    }
  } else {
    // A patch-indexed draw supplies a single index, which goes to x. Components without an input
    // keep the zero they were initialized with: y, z and w here, w alone for a triangle's control
    // points.
    if (output_vertices == 1) {
      source += "  indices.x = pl_input_value[0];\n";
    } else {
      source += "  indices.xyz = vec3(pl_input_value[0], pl_input_value[1], pl_input_value[2]);\n";
      if (output_vertices == 4) source += "  indices.w = pl_input_value[3];\n";
    }
    // Outside adaptive mode one factor, the upper end of the range, applies to every edge and to
    // the interior; the lower end is not read.
    source += "  float factor = pl_system_cbuffer.pl_tessellation_factor_range_max;\n";
    if (quad) {
      source +=
          "  gl_TessLevelOuter[0] = factor;\n"
          "  gl_TessLevelOuter[1] = factor;\n"
          "  gl_TessLevelOuter[2] = factor;\n"
          "  gl_TessLevelOuter[3] = factor;\n"
          "  gl_TessLevelInner[0] = factor;\n"
          "  gl_TessLevelInner[1] = factor;\n";
    } else {
      source +=
          "  gl_TessLevelOuter[0] = factor;\n"
          "  gl_TessLevelOuter[1] = factor;\n"
          "  gl_TessLevelOuter[2] = factor;\n"
          "  gl_TessLevelInner[0] = factor;\n";
    }
  }
  source +=
      "  pl_out_patch_control_point_indices = indices;\n"
      "}\n";
  return source;
}

}  // namespace internal

// Counts the vertices that make up one input patch: control point indices, a single patch index,
// or edge factors. Zero means the pair cannot be drawn with these stages, and it is returned for
// exactly those pairs for which TessellationControlShaderSource gives an empty string.
std::uint32_t VulkanPipelineCache::GetTessellationPatchControlPointCount(
    Shader::HostVertexShaderType host_vertex_shader_type,
    xenos::TessellationMode tessellation_mode) {
  using HostType = Shader::HostVertexShaderType;
  switch (tessellation_mode) {
    case xenos::TessellationMode::kDiscrete:
    case xenos::TessellationMode::kContinuous:
      switch (host_vertex_shader_type) {
        case HostType::kTriangleDomainCPIndexed:
          return 3;
        case HostType::kQuadDomainCPIndexed:
          return 4;
        case HostType::kTriangleDomainPatchIndexed:
        case HostType::kQuadDomainPatchIndexed:
          return 1;
        default:
          return 0;
      }
    case xenos::TessellationMode::kAdaptive:
      // The edge factors of the patch.
      switch (host_vertex_shader_type) {
        case HostType::kTriangleDomainPatchIndexed:
          return 3;
        case HostType::kQuadDomainPatchIndexed:
          return 4;
        default:
          return 0;
      }
    default:
      return 0;
  }
}

namespace {

VkShaderModule CreateModule(const ui::vulkan::VulkanDevice& device,
                            const std::vector<std::uint32_t>& words) {
  VkShaderModuleCreateInfo module_info = {};
  module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  // Vulkan takes the code size in bytes, not in words.
  module_info.codeSize = words.size() * sizeof(std::uint32_t);
  module_info.pCode = words.data();
  VkShaderModule module;
  if (device.functions().vkCreateShaderModule(device.device(), &module_info, nullptr, &module) !=
      VK_SUCCESS) {
    return VK_NULL_HANDLE;
  }
  return module;
}

}  // namespace

// Compiles each of the two variants at most once. The attempted flag is kept apart from the module
// so that a failure is remembered too: later calls return the null handle at once instead of
// compiling and logging again. This relies on the module being null in a fresh entry, since the
// compile failure path does not set it.
VkShaderModule VulkanPipelineCache::GetTessellationVertexShader(bool adaptive) {
  TessellationVertexShader& entry = tessellation_vertex_shaders_[adaptive ? 1 : 0];
  if (entry.attempted) return entry.module;
  entry.attempted = true;
  const char* variant = adaptive ? "adaptive" : "indexed";
  const ui::vulkan::VulkanDevice* device = command_processor_.GetVulkanDevice();
  std::vector<std::uint32_t> words;
  std::string error;
  // Without a device the compiler is not called and leaves no error text, so the log line below
  // supplies its own.
  if (!device || !command_processor_.CompileGlslToSpirv(
                     VK_SHADER_STAGE_VERTEX_BIT,
                     internal::TessellationVertexShaderSource(adaptive).c_str(), words, error)) {
    QEL_LOG_ERROR(log::gpu(), "VulkanPipelineCache: Failed to compile tessellation {} vertex "
                  "shader: {}", variant, device ? error : std::string("no Vulkan device"));
    return VK_NULL_HANDLE;
  }
  entry.module = CreateModule(*device, words);
  if (entry.module == VK_NULL_HANDLE) {
    QEL_LOG_ERROR(log::gpu(),
                  "VulkanPipelineCache: Failed to create tessellation {} vertex shader module",
                  variant);
  }
  return entry.module;
}

VkShaderModule VulkanPipelineCache::GetTessellationControlShader(
    Shader::HostVertexShaderType host_vertex_shader_type,
    xenos::TessellationMode tessellation_mode) {
  TessellationControlShaderKey key;
  // The masks keep the type to 4 bits and the mode to 2. Both share the one integer key.key, by
  // which the map is searched, so the remaining bits must be the same in every key.
  key.host_vertex_shader_type = std::uint32_t(host_vertex_shader_type) & 0xF;
  key.tessellation_mode = std::uint32_t(tessellation_mode) & 0x3;
  auto it = tessellation_control_shaders_.find(key.key);
  // A stored null handle is returned like any other, so a pair that failed or has no shader is not
  // tried again.
  if (it != tessellation_control_shaders_.end()) return it->second;

  VkShaderModule module = VK_NULL_HANDLE;
  // The key keeps only the fields' bits; the source is made from the key so
  // that one key never stands for two variants.
  const std::string source = internal::TessellationControlShaderSource(
      Shader::HostVertexShaderType(key.host_vertex_shader_type),
      xenos::TessellationMode(key.tessellation_mode));
  // An empty source is not an error: the module stays null and nothing is logged.
  if (!source.empty()) {
    const ui::vulkan::VulkanDevice* device = command_processor_.GetVulkanDevice();
    std::vector<std::uint32_t> words;
    std::string error;
    if (!device || !command_processor_.CompileGlslToSpirv(
                       VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT, source.c_str(), words, error)) {
      QEL_LOG_ERROR(log::gpu(),
                    "VulkanPipelineCache: Failed to compile tessellation control shader "
                    "0x{:08X}: {}",
                    key.key, device ? error : std::string("no Vulkan device"));
    } else {
      module = CreateModule(*device, words);
      if (module == VK_NULL_HANDLE) {
        QEL_LOG_ERROR(log::gpu(),
                      "VulkanPipelineCache: Failed to create tessellation control shader module "
                      "0x{:08X}",
                      key.key);
      }
    }
  }
  // Reached on success and failure alike, so the outcome for this key is settled by the first
  // call.
  tessellation_control_shaders_.emplace(key.key, module);
  return module;
}

}  // namespace qel::graphics::vulkan
