#pragma once

// The Vulkan texture cache's frame over the backend-independent cache: the
// binding records (the register-write path marks them outdated), the
// submission and frame hooks and the device's size limits. Host formats,
// texture creation and loading are still to come: creating a texture fails.
//
// Owned by the VulkanCommandProcessor; "GPU Commands" thread.

#include <cstdint>
#include <memory>

#include "graphics/pipeline/texture/cache.h"
#include "qel/ui/vulkan/vulkan_device.h"

namespace qel::graphics::vulkan {

class VulkanCommandProcessor;
class VulkanSharedMemory;

class VulkanTextureCache : public TextureCache {
 public:
  // Null after an error line.
  static std::unique_ptr<VulkanTextureCache> Create(
      const RegisterFile& register_file, VulkanSharedMemory& shared_memory,
      std::uint32_t draw_resolution_scale_x, std::uint32_t draw_resolution_scale_y,
      VulkanCommandProcessor& command_processor, VkPipelineStageFlags guest_shader_pipeline_stages);
  ~VulkanTextureCache() override;

  void EndFrame() {}

 protected:
  std::uint32_t GetHostFormatSwizzle(TextureKey key) const override;
  std::uint32_t GetMaxHostTextureWidthHeight(xenos::DataDimension dimension) const override;
  std::uint32_t GetMaxHostTextureDepthOrArraySize(xenos::DataDimension dimension) const override;
  std::unique_ptr<Texture> CreateTexture(TextureKey key) override;
  bool LoadTextureDataFromResidentMemoryImpl(Texture& texture, bool load_base,
                                             bool load_mips) override;

 private:
  VulkanTextureCache(const RegisterFile& register_file, VulkanSharedMemory& shared_memory,
                     std::uint32_t draw_resolution_scale_x, std::uint32_t draw_resolution_scale_y,
                     VulkanCommandProcessor& command_processor,
                     VkPipelineStageFlags guest_shader_pipeline_stages);

  VulkanCommandProcessor& command_processor_;
  [[maybe_unused]] VkPipelineStageFlags guest_shader_pipeline_stages_;
};

}  // namespace qel::graphics::vulkan
