#include "graphics/vulkan/pipeline_cache.h"

#include <xxhash.h>

namespace qel::graphics::vulkan {

VulkanPipelineCache::~VulkanPipelineCache() { Shutdown(); }

void VulkanPipelineCache::Shutdown() {
  for (auto& stage_shaders : shaders_) stage_shaders.clear();
}

SpirvShader* VulkanPipelineCache::LoadShader(xenos::ShaderType shader_type,
                                             const std::uint32_t* host_address,
                                             std::uint32_t dword_count) {
  const std::uint64_t hash = XXH3_64bits(host_address, std::size_t{dword_count} * 4);
  std::unique_ptr<SpirvShader>& shader =
      shaders_[static_cast<std::uint32_t>(shader_type) & 1][hash];
  if (!shader) {
    shader = std::make_unique<SpirvShader>(shader_type, hash, host_address, dword_count);
  }
  return shader.get();
}

}  // namespace qel::graphics::vulkan
