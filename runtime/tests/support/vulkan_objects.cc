/*
 * Creates the Vulkan instance and device that tests run on, and descriptor set layouts from a list
 * of types and counts.
 */
#include "qel_test/vulkan_objects.h"

namespace qel::test {

// Stops at the first step that fails and returns what exists so far, so callers must check the
// members before use. The first enumerated physical device is taken, with no search for a better
// one.
VulkanTestDevice CreateVulkanTestDevice(bool with_gpu_emulation, bool with_presentation,
                                        bool with_surface, bool with_validation) {
  VulkanTestDevice created;
  created.instance = ui::vulkan::VulkanInstance::Create(with_surface, with_validation);
  if (!created.instance) return created;
  std::vector<VkPhysicalDevice> devices;
  created.instance->EnumeratePhysicalDevices(devices);
  if (devices.empty()) return created;
  created.physical_device = devices[0];
  created.device = ui::vulkan::VulkanDevice::CreateIfSupported(
      created.instance.get(), devices[0], with_gpu_emulation, with_presentation);
  return created;
}

// The position in the list is the binding number: counts of 2 and 1 give binding 0 with two
// descriptors and binding 1 with one. The caller owns the layout, and null means failure.
VkDescriptorSetLayout CreateDescriptorSetLayout(const ui::vulkan::VulkanDevice& device,
                                                const std::vector<VkDescriptorPoolSize>& counts) {
  std::vector<VkDescriptorSetLayoutBinding> bindings;
  for (const VkDescriptorPoolSize& count : counts) {
    VkDescriptorSetLayoutBinding binding = {};
    binding.binding = static_cast<std::uint32_t>(bindings.size());
    binding.descriptorType = count.type;
    binding.descriptorCount = count.descriptorCount;
    binding.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    bindings.push_back(binding);
  }
  VkDescriptorSetLayoutCreateInfo info = {};
  info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  info.bindingCount = static_cast<std::uint32_t>(bindings.size());
  info.pBindings = bindings.data();
  VkDescriptorSetLayout layout = VK_NULL_HANDLE;
  if (device.functions().vkCreateDescriptorSetLayout(device.device(), &info, nullptr, &layout) !=
      VK_SUCCESS) {
    return VK_NULL_HANDLE;
  }
  return layout;
}

}  // namespace qel::test
