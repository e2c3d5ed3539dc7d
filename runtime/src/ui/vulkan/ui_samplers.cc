/*
 * Creates a fixed set of samplers whose filter and addressing mode follow from the bits of their
 * index. Create returns either the complete set or null; on failure the destructor of the partly
 * filled object destroys the samplers already made.
 */
#include "qel/ui/vulkan/ui_samplers.h"

#include "qel/core/logging.h"
#include "qel/ui/vulkan/vulkan_names.h"

namespace qel::ui::vulkan {

std::unique_ptr<UISamplers> UISamplers::Create(const VulkanDevice* vulkan_device) {
  std::unique_ptr<UISamplers> samplers(new UISamplers(vulkan_device));
  const VulkanDevice::Functions& dfn = vulkan_device->functions();
  for (std::size_t i = 0; i < kSamplerCount; ++i) {
    // Bit 1 picks the filter and bit 0 the addressing: index 2 is linear with repeat, index 1 is
    // nearest with clamp to edge.
    const bool linear = (i >> 1) & 1;
    const bool clamp = i & 1;
    VkSamplerCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    info.magFilter = linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    info.minFilter = info.magFilter;
    info.mipmapMode = linear ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    info.addressModeU =
        clamp ? VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE : VK_SAMPLER_ADDRESS_MODE_REPEAT;
    info.addressModeV = info.addressModeU;
    info.addressModeW = info.addressModeU;
    info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    VkResult result =
        dfn.vkCreateSampler(vulkan_device->device(), &info, nullptr, &samplers->samplers_[i]);
    if (result != VK_SUCCESS) {
      // The handle cannot be relied on after a failure; null makes the destructor skip it.
      samplers->samplers_[i] = VK_NULL_HANDLE;
      QEL_LOG_ERROR(log::core(),
                    "Failed to create the Vulkan UI sampler with filter {}, addressing mode {}: {}",
                    linear ? "Linear" : "Nearest", clamp ? "ClampToEdge" : "Repeat",
                    ResultName(result));
      return nullptr;
    }
  }
  return samplers;
}

UISamplers::~UISamplers() {
  const VulkanDevice::Functions& dfn = vulkan_device_->functions();
  for (VkSampler sampler : samplers_) {
    if (sampler) dfn.vkDestroySampler(vulkan_device_->device(), sampler, nullptr);
  }
}

}  // namespace qel::ui::vulkan
