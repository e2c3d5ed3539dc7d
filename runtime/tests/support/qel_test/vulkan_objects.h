#pragma once

// Small Vulkan objects that tests and benchmarks make on a device.

#include <memory>
#include <vector>

#include "qel/ui/vulkan/vulkan_device.h"
#include "qel/ui/vulkan/vulkan_instance.h"

namespace qel::test {

// An instance and the device on its first physical device. Members go in
// reverse order: the device before the instance.
struct VulkanTestDevice {
  std::unique_ptr<ui::vulkan::VulkanInstance> instance;
  VkPhysicalDevice physical_device = VK_NULL_HANDLE;
  std::unique_ptr<ui::vulkan::VulkanDevice> device;
};

// The device is null when the instance, a physical device or the device
// cannot be made; the instance then is what could be made.
VulkanTestDevice CreateVulkanTestDevice(bool with_gpu_emulation, bool with_presentation,
                                        bool with_surface = false, bool with_validation = true);

// One binding per entry, in order, visible to the fragment stage. Null on
// failure; the caller destroys it.
VkDescriptorSetLayout CreateDescriptorSetLayout(const ui::vulkan::VulkanDevice& device,
                                                const std::vector<VkDescriptorPoolSize>& counts);

}  // namespace qel::test
