#pragma once

// Small Vulkan objects that tests and benchmarks make on a device.

#include <vector>

#include "qel/ui/vulkan/vulkan_device.h"

namespace qel::test {

// One binding per entry, in order, visible to the fragment stage. Null on
// failure; the caller destroys it.
VkDescriptorSetLayout CreateDescriptorSetLayout(const ui::vulkan::VulkanDevice& device,
                                                const std::vector<VkDescriptorPoolSize>& counts);

}  // namespace qel::test
