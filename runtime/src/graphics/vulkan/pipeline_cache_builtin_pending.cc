// Stand-ins for the built-in geometry and tessellation shader accessors,
// which are built in a file of their own: no key, no module, no control
// points, so tessellated draws are refused with their reason and nothing is
// expanded by a geometry shader.

#include "graphics/vulkan/pipeline_cache.h"

namespace qel::graphics::vulkan {

bool VulkanPipelineCache::GetGeometryShaderKey(
    PipelineGeometryShader /*geometry_shader_type*/,
    SpirvShaderTranslator::Modification /*vertex_shader_modification*/,
    SpirvShaderTranslator::Modification /*pixel_shader_modification*/,
    GeometryShaderKey& /*key_out*/) {
  return false;
}

VkShaderModule VulkanPipelineCache::GetGeometryShader(GeometryShaderKey /*key*/) {
  return VK_NULL_HANDLE;
}

std::uint32_t VulkanPipelineCache::GetTessellationPatchControlPointCount(
    Shader::HostVertexShaderType /*host_vertex_shader_type*/,
    xenos::TessellationMode /*tessellation_mode*/) {
  return 0;
}

VkShaderModule VulkanPipelineCache::GetTessellationVertexShader(bool /*adaptive*/) {
  return VK_NULL_HANDLE;
}

VkShaderModule VulkanPipelineCache::GetTessellationControlShader(
    Shader::HostVertexShaderType /*host_vertex_shader_type*/,
    xenos::TessellationMode /*tessellation_mode*/) {
  return VK_NULL_HANDLE;
}

}  // namespace qel::graphics::vulkan
