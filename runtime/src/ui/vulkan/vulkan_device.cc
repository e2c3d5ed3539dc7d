// The device's lifetime, its queues and its memory type classes. Creation is
// in vulkan_device_create.cc.

#include "qel/ui/vulkan/vulkan_device.h"

#include "qel/core/assert.h"

namespace qel::ui::vulkan {

VulkanDevice::~VulkanDevice() {
  // Null when creation stopped before a logical device existed. The instance supplies the destroy
  // function, so it has to outlive this object.
  if (device_) {
    vulkan_instance_->functions().vkDestroyDevice(device_, nullptr);
  }
}

// Pairs the queue with its own mutex. Both indices have to name a queue requested at creation;
// families without one have an empty list.
VulkanDevice::Queue::Acquisition VulkanDevice::AcquireQueue(std::uint32_t family_index,
                                                            std::uint32_t queue_index) const {
  QEL_ASSERT(family_index < queue_families_.size() &&
             queue_index < queue_families_[family_index].queues.size());
  Queue& queue = *queue_families_[family_index].queues[queue_index];
  return Queue::Acquisition(queue.mutex, queue.queue);
}

// Turns the memory type list into one mask per property, with bit i for type i, the layout
// memoryTypeBits has in Vulkan's memory requirements. A type 2 that is host visible and coherent
// adds 4 to both masks.
void VulkanDevice::ClassifyMemoryTypes() {
  VkPhysicalDeviceMemoryProperties memory_properties;
  vulkan_instance_->functions().vkGetPhysicalDeviceMemoryProperties(physical_device_,
                                                                    &memory_properties);
  memory_types_ = {};
  for (std::uint32_t i = 0; i < memory_properties.memoryTypeCount; ++i) {
    VkMemoryPropertyFlags flags = memory_properties.memoryTypes[i].propertyFlags;
    std::uint32_t bit = std::uint32_t{1} << i;
    if (flags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) memory_types_.device_local |= bit;
    if (flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) memory_types_.host_visible |= bit;
    if (flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) memory_types_.host_coherent |= bit;
    if (flags & VK_MEMORY_PROPERTY_HOST_CACHED_BIT) memory_types_.host_cached |= bit;
  }
}

}  // namespace qel::ui::vulkan
