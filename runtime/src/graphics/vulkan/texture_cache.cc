#include "graphics/vulkan/texture_cache.h"

#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/shared_memory.h"
#include "qel/core/logging.h"

namespace qel::graphics::vulkan {

namespace {

// X, Y, Z, W from components 0-3.
constexpr std::uint32_t kIdentitySwizzle = 0 | (1 << 3) | (2 << 6) | (3 << 9);

}  // namespace

std::unique_ptr<VulkanTextureCache> VulkanTextureCache::Create(
    const RegisterFile& register_file, VulkanSharedMemory& shared_memory,
    std::uint32_t draw_resolution_scale_x, std::uint32_t draw_resolution_scale_y,
    VulkanCommandProcessor& command_processor, VkPipelineStageFlags guest_shader_pipeline_stages) {
  return std::unique_ptr<VulkanTextureCache>(
      new VulkanTextureCache(register_file, shared_memory, draw_resolution_scale_x,
                             draw_resolution_scale_y, command_processor,
                             guest_shader_pipeline_stages));
}

VulkanTextureCache::VulkanTextureCache(const RegisterFile& register_file,
                                       VulkanSharedMemory& shared_memory,
                                       std::uint32_t draw_resolution_scale_x,
                                       std::uint32_t draw_resolution_scale_y,
                                       VulkanCommandProcessor& command_processor,
                                       VkPipelineStageFlags guest_shader_pipeline_stages)
    : TextureCache(register_file, shared_memory, draw_resolution_scale_x, draw_resolution_scale_y),
      command_processor_(command_processor),
      guest_shader_pipeline_stages_(guest_shader_pipeline_stages) {}

VulkanTextureCache::~VulkanTextureCache() { DestroyAllTextures(true); }

std::uint32_t VulkanTextureCache::GetHostFormatSwizzle(TextureKey /*key*/) const {
  return kIdentitySwizzle;
}

std::uint32_t VulkanTextureCache::GetMaxHostTextureWidthHeight(
    xenos::DataDimension dimension) const {
  const auto& properties = command_processor_.GetVulkanDevice()->properties();
  switch (dimension) {
    case xenos::DataDimension::k1D:
    case xenos::DataDimension::k2D:
      return properties.maxImageDimension2D;
    case xenos::DataDimension::k3D:
      return properties.maxImageDimension3D;
    case xenos::DataDimension::kCube:
      return properties.maxImageDimensionCube;
  }
  return 0;
}

std::uint32_t VulkanTextureCache::GetMaxHostTextureDepthOrArraySize(
    xenos::DataDimension dimension) const {
  const auto& properties = command_processor_.GetVulkanDevice()->properties();
  switch (dimension) {
    case xenos::DataDimension::k1D:
    case xenos::DataDimension::k2D:
      return properties.maxImageArrayLayers;
    case xenos::DataDimension::k3D:
      return properties.maxImageDimension3D;
    case xenos::DataDimension::kCube:
      return 6;
  }
  return 0;
}

std::unique_ptr<TextureCache::Texture> VulkanTextureCache::CreateTexture(TextureKey /*key*/) {
  QEL_LOG_ERROR(log::gpu(), "VulkanTextureCache: host textures are not available");
  return nullptr;
}

bool VulkanTextureCache::LoadTextureDataFromResidentMemoryImpl(Texture& /*texture*/,
                                                               bool /*load_base*/,
                                                               bool /*load_mips*/) {
  return false;
}

}  // namespace qel::graphics::vulkan
