#include "qel/ui/vulkan/vma.h"

#include "qel/core/logging.h"

namespace {

bool HasRequiredFunctions(const VmaAllocatorCreateInfo& info) {
  const VmaVulkanFunctions* f = info.pVulkanFunctions;
  if (!f) return false;
  bool all = f->vkGetPhysicalDeviceProperties && f->vkGetPhysicalDeviceMemoryProperties &&
             f->vkAllocateMemory && f->vkFreeMemory && f->vkMapMemory && f->vkUnmapMemory &&
             f->vkFlushMappedMemoryRanges && f->vkInvalidateMappedMemoryRanges &&
             f->vkBindBufferMemory && f->vkBindImageMemory && f->vkGetBufferMemoryRequirements &&
             f->vkGetImageMemoryRequirements && f->vkCreateBuffer && f->vkDestroyBuffer &&
             f->vkCreateImage && f->vkDestroyImage && f->vkCmdCopyBuffer;
  if (info.flags & VMA_ALLOCATOR_CREATE_KHR_DEDICATED_ALLOCATION_BIT) {
    all = all && f->vkGetBufferMemoryRequirements2KHR && f->vkGetImageMemoryRequirements2KHR;
  }
  if (info.flags & VMA_ALLOCATOR_CREATE_KHR_BIND_MEMORY2_BIT) {
    all = all && f->vkBindBufferMemory2KHR && f->vkBindImageMemory2KHR;
  }
  if (info.flags & VMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT) {
    all = all && f->vkGetPhysicalDeviceMemoryProperties2KHR;
  }
  return all;
}

}  // namespace

VkResult vmaCreateAllocator(const VmaAllocatorCreateInfo* create_info, VmaAllocator* allocator) {
  *allocator = nullptr;
  if (!create_info->physicalDevice || !create_info->device ||
      !HasRequiredFunctions(*create_info)) {
    QEL_LOG_ERROR(qel::log::core(),
                  "Vulkan memory allocator: an entry point its flags need is missing");
    return VK_ERROR_INITIALIZATION_FAILED;
  }
  auto record = new VmaAllocator_T();
  record->flags = create_info->flags;
  record->functions = *create_info->pVulkanFunctions;
  record->physical_device = create_info->physicalDevice;
  record->device = create_info->device;
  record->instance = create_info->instance;
  record->vulkan_api_version = create_info->vulkanApiVersion;
  record->preferred_large_heap_block_size = create_info->preferredLargeHeapBlockSize;
  if (record->flags & VMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT) {
    VkPhysicalDeviceMemoryBudgetPropertiesEXT budget = {};
    budget.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT;
    VkPhysicalDeviceMemoryProperties2 memory = {};
    memory.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2;
    memory.pNext = &budget;
    record->functions.vkGetPhysicalDeviceMemoryProperties2KHR(record->physical_device, &memory);
    std::uint32_t heaps = memory.memoryProperties.memoryHeapCount;
    record->heap_budgets.assign(budget.heapBudget, budget.heapBudget + heaps);
    record->heap_usages.assign(budget.heapUsage, budget.heapUsage + heaps);
  }
  *allocator = record;
  return VK_SUCCESS;
}

void vmaDestroyAllocator(VmaAllocator allocator) { delete allocator; }
