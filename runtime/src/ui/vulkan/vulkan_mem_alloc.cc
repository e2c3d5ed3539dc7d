/*
 * Creates a Vulkan Memory Allocator instance for a device, handing it the entry points that the
 * instance and device classes have already loaded. Optional features are switched on only where
 * the enabled extensions supply the functions they depend on.
 */
#include "qel/ui/vulkan/vulkan_mem_alloc.h"

namespace qel::ui::vulkan {

// The device is dereferenced at once and must not be null. The allocator keeps using its handles
// and functions, so it has to be destroyed before the device and the instance.
VmaAllocator CreateVmaAllocator(const VulkanDevice* vulkan_device, bool externally_synchronized) {
  const VulkanDevice& device = *vulkan_device;
  const VulkanInstance& instance = *device.vulkan_instance();
  const VulkanInstance::Functions& ifn = instance.functions();
  const VulkanDevice::Functions& dfn = device.functions();
  const VulkanDevice::Extensions& extensions = device.extensions();

  VmaVulkanFunctions functions;
  functions.vkGetInstanceProcAddr = ifn.vkGetInstanceProcAddr;
  functions.vkGetDeviceProcAddr = ifn.vkGetDeviceProcAddr;
  functions.vkGetPhysicalDeviceProperties = ifn.vkGetPhysicalDeviceProperties;
  functions.vkGetPhysicalDeviceMemoryProperties = ifn.vkGetPhysicalDeviceMemoryProperties;
  functions.vkAllocateMemory = dfn.vkAllocateMemory;
  functions.vkFreeMemory = dfn.vkFreeMemory;
  functions.vkMapMemory = dfn.vkMapMemory;
  functions.vkUnmapMemory = dfn.vkUnmapMemory;
  functions.vkFlushMappedMemoryRanges = dfn.vkFlushMappedMemoryRanges;
  functions.vkInvalidateMappedMemoryRanges = dfn.vkInvalidateMappedMemoryRanges;
  functions.vkBindBufferMemory = dfn.vkBindBufferMemory;
  functions.vkBindImageMemory = dfn.vkBindImageMemory;
  functions.vkGetBufferMemoryRequirements = dfn.vkGetBufferMemoryRequirements;
  functions.vkGetImageMemoryRequirements = dfn.vkGetImageMemoryRequirements;
  functions.vkCreateBuffer = dfn.vkCreateBuffer;
  functions.vkDestroyBuffer = dfn.vkDestroyBuffer;
  functions.vkCreateImage = dfn.vkCreateImage;
  functions.vkDestroyImage = dfn.vkDestroyImage;
  functions.vkCmdCopyBuffer = dfn.vkCmdCopyBuffer;

  VmaAllocatorCreateFlags flags = 0;
  // Dedicated allocation is nested here because the allocator learns whether a resource wants its
  // own memory through the requirements2 queries.
  if (extensions.khr_get_memory_requirements2) {
    functions.vkGetBufferMemoryRequirements2KHR = dfn.vkGetBufferMemoryRequirements2;
    functions.vkGetImageMemoryRequirements2KHR = dfn.vkGetImageMemoryRequirements2;
    if (extensions.khr_dedicated_allocation) {
      flags |= VMA_ALLOCATOR_CREATE_KHR_DEDICATED_ALLOCATION_BIT;
    }
  }
  if (extensions.khr_bind_memory2) {
    functions.vkBindBufferMemory2KHR = dfn.vkBindBufferMemory2;
    functions.vkBindImageMemory2KHR = dfn.vkBindImageMemory2;
    flags |= VMA_ALLOCATOR_CREATE_KHR_BIND_MEMORY2_BIT;
  }
  // The memory budget is reported through vkGetPhysicalDeviceMemoryProperties2, so the flag is set
  // only when that function is available as well.
  if (instance.extensions().khr_get_physical_device_properties2) {
    functions.vkGetPhysicalDeviceMemoryProperties2KHR = ifn.vkGetPhysicalDeviceMemoryProperties2;
    if (extensions.ext_memory_budget) flags |= VMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT;
  }
  if (extensions.khr_maintenance4) {
    functions.vkGetDeviceBufferMemoryRequirements = dfn.vkGetDeviceBufferMemoryRequirements;
    functions.vkGetDeviceImageMemoryRequirements = dfn.vkGetDeviceImageMemoryRequirements;
  }
  // Turns off the allocator's internal locking. A caller passing true must make sure that no two
  // threads use the allocator at the same time.
  if (externally_synchronized) flags |= VMA_ALLOCATOR_CREATE_EXTERNALLY_SYNCHRONIZED_BIT;

  VmaAllocatorCreateInfo create_info;
  create_info.flags = flags;
  create_info.physicalDevice = device.physical_device();
  create_info.device = device.device();
  // 64 << 20 is 67108864 bytes, or 64 MiB, the preferred size of the blocks that the allocator
  // takes from large heaps and divides among resources.
  create_info.preferredLargeHeapBlockSize = VkDeviceSize(64) << 20;
  // The allocator copies the table during creation, so pointing at a local variable is enough.
  create_info.pVulkanFunctions = &functions;
  create_info.instance = instance.instance();
  create_info.vulkanApiVersion = device.properties().apiVersion;
  VmaAllocator allocator = nullptr;
  vmaCreateAllocator(&create_info, &allocator);
  return allocator;
}

}  // namespace qel::ui::vulkan
