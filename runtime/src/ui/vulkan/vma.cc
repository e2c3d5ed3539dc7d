#include "qel/ui/vulkan/vma.h"

#include <algorithm>
#include <bit>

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
  VkPhysicalDeviceMemoryProperties memory_properties = {};
  create_info->pVulkanFunctions->vkGetPhysicalDeviceMemoryProperties(create_info->physicalDevice,
                                                                    &memory_properties);
  if (!memory_properties.memoryTypeCount || !memory_properties.memoryHeapCount ||
      memory_properties.memoryTypeCount > VK_MAX_MEMORY_TYPES ||
      memory_properties.memoryHeapCount > VK_MAX_MEMORY_HEAPS) {
    QEL_LOG_ERROR(qel::log::core(),
                  "Vulkan memory allocator: the device offers no usable memory types ({} types, "
                  "{} heaps)",
                  memory_properties.memoryTypeCount, memory_properties.memoryHeapCount);
    return VK_ERROR_INITIALIZATION_FAILED;
  }
  auto record = new VmaAllocator_T();
  record->memory_properties = memory_properties;
  record->heap_statistics.resize(memory_properties.memoryHeapCount);
  VkPhysicalDeviceProperties properties = {};
  create_info->pVulkanFunctions->vkGetPhysicalDeviceProperties(create_info->physicalDevice,
                                                              &properties);
  record->non_coherent_atom_size = std::max<VkDeviceSize>(properties.limits.nonCoherentAtomSize, 1);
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

namespace {

constexpr VkMemoryPropertyFlags kHostFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                             VK_MEMORY_PROPERTY_HOST_COHERENT_BIT |
                                             VK_MEMORY_PROPERTY_HOST_CACHED_BIT;

// The flags an automatic usage adds to the caller's: host access needs
// host-visible memory; random reads want it cached; a device preference (or
// no host access) wants device-local memory, a host preference avoids it.
void AutomaticFlags(const VmaAllocationCreateInfo& info, VkMemoryPropertyFlags& required,
                    VkMemoryPropertyFlags& preferred, VkMemoryPropertyFlags& not_preferred) {
  required = info.requiredFlags;
  preferred = info.preferredFlags;
  not_preferred = 0;
  if (info.usage < VMA_MEMORY_USAGE_AUTO || info.usage > VMA_MEMORY_USAGE_AUTO_PREFER_HOST) {
    return;
  }
  bool host_access = info.flags & (VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT |
                                   VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT);
  if (host_access) required |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
  if (info.flags & VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT) {
    preferred |= VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
  } else if (host_access) {
    not_preferred |= VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
  }
  if (info.usage == VMA_MEMORY_USAGE_AUTO_PREFER_HOST) {
    not_preferred |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  } else if (info.usage == VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE || !host_access) {
    preferred |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  }
  // Memory no host access asked for is better without host flags it would
  // not use.
  if (!host_access) not_preferred |= kHostFlags & ~(required | preferred);
}

void AddToHeap(VmaAllocator allocator, std::uint32_t memory_type, VkDeviceSize size, int sign) {
  std::uint32_t heap = allocator->memory_properties.memoryTypes[memory_type].heapIndex;
  std::lock_guard lock(allocator->mutex);
  VmaStatistics& statistics = allocator->heap_statistics[heap];
  if (sign > 0) {
    ++statistics.blockCount;
    ++statistics.allocationCount;
    statistics.blockBytes += size;
    statistics.allocationBytes += size;
  } else {
    --statistics.blockCount;
    --statistics.allocationCount;
    statistics.blockBytes -= size;
    statistics.allocationBytes -= size;
  }
}

void FreeMemory(VmaAllocator allocator, VmaAllocation allocation) {
  const VmaVulkanFunctions& f = allocator->functions;
  if (allocation->mapped) f.vkUnmapMemory(allocator->device, allocation->memory);
  f.vkFreeMemory(allocator->device, allocation->memory, nullptr);
  AddToHeap(allocator, allocation->memory_type, allocation->size, -1);
  delete allocation;
}

// Allocates memory for the requirements, trying the memory types from best
// to worst as long as allocation fails for lack of memory.
VkResult AllocateMemory(VmaAllocator allocator, const VkMemoryRequirements& requirements,
                        const VmaAllocationCreateInfo& info, VmaAllocation* allocation) {
  *allocation = nullptr;
  if (info.pool) return VK_ERROR_FEATURE_NOT_PRESENT;
  const VmaVulkanFunctions& f = allocator->functions;
  std::uint32_t candidates = requirements.memoryTypeBits;
  if (info.memoryTypeBits) candidates &= info.memoryTypeBits;
  VkResult result = VK_ERROR_FEATURE_NOT_PRESENT;
  while (candidates) {
    std::uint32_t type = 0;
    if (vmaFindMemoryTypeIndex(allocator, candidates, &info, &type) != VK_SUCCESS) break;
    candidates &= ~(1u << type);
    VkMemoryAllocateInfo allocate_info = {};
    allocate_info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate_info.allocationSize = requirements.size;
    allocate_info.memoryTypeIndex = type;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    result = f.vkAllocateMemory(allocator->device, &allocate_info, nullptr, &memory);
    if (result == VK_ERROR_OUT_OF_DEVICE_MEMORY) continue;
    if (result != VK_SUCCESS) return result;
    auto record = new VmaAllocation_T();
    record->memory = memory;
    record->size = requirements.size;
    record->memory_type = type;
    record->user_data = info.pUserData;
    AddToHeap(allocator, type, requirements.size, 1);
    if (info.flags & VMA_ALLOCATION_CREATE_MAPPED_BIT) {
      VkMemoryPropertyFlags flags = allocator->memory_properties.memoryTypes[type].propertyFlags;
      if (flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) {
        result = f.vkMapMemory(allocator->device, memory, 0, VK_WHOLE_SIZE, 0, &record->mapped);
        if (result != VK_SUCCESS) {
          record->mapped = nullptr;
          FreeMemory(allocator, record);
          return result;
        }
      }
    }
    *allocation = record;
    return VK_SUCCESS;
  }
  return result;
}

void FillInfo(VmaAllocation allocation, VmaAllocationInfo* info) {
  if (!info) return;
  *info = {};
  info->memoryType = allocation->memory_type;
  info->deviceMemory = allocation->memory;
  info->size = allocation->size;
  info->pMappedData = allocation->mapped;
  info->pUserData = allocation->user_data;
}

// The range of an allocation made whole atoms of non-coherent memory; the
// end is clamped to the allocation (which the driver's memory ends with).
VkMappedMemoryRange AtomRange(VmaAllocator allocator, VmaAllocation allocation,
                              VkDeviceSize offset, VkDeviceSize size) {
  VkDeviceSize atom = allocator->non_coherent_atom_size;
  VkDeviceSize end = size == VK_WHOLE_SIZE || size > allocation->size - std::min(offset, allocation->size)
                         ? allocation->size
                         : offset + size;
  VkMappedMemoryRange range = {};
  range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
  range.memory = allocation->memory;
  range.offset = std::min(offset, allocation->size) / atom * atom;
  VkDeviceSize aligned_end = (end + atom - 1) / atom * atom;
  range.size = aligned_end >= allocation->size ? VK_WHOLE_SIZE : aligned_end - range.offset;
  return range;
}

bool IsCoherent(VmaAllocator allocator, VmaAllocation allocation) {
  return allocator->memory_properties.memoryTypes[allocation->memory_type].propertyFlags &
         VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
}

}  // namespace

VkResult vmaFindMemoryTypeIndex(VmaAllocator allocator, std::uint32_t memory_type_bits,
                                const VmaAllocationCreateInfo* create_info,
                                std::uint32_t* memory_type_index) {
  VkMemoryPropertyFlags required = 0, preferred = 0, not_preferred = 0;
  AutomaticFlags(*create_info, required, preferred, not_preferred);
  if (create_info->memoryTypeBits) memory_type_bits &= create_info->memoryTypeBits;
  const VkPhysicalDeviceMemoryProperties& memory = allocator->memory_properties;
  int best_cost = -1;
  for (std::uint32_t type = 0; type < memory.memoryTypeCount; ++type) {
    if (!(memory_type_bits & (1u << type))) continue;
    VkMemoryPropertyFlags flags = memory.memoryTypes[type].propertyFlags;
    if ((flags & required) != required) continue;
    int cost = std::popcount(preferred & ~flags) + std::popcount(not_preferred & flags);
    if (best_cost < 0 || cost < best_cost) {
      best_cost = cost;
      *memory_type_index = type;
    }
  }
  return best_cost < 0 ? VK_ERROR_FEATURE_NOT_PRESENT : VK_SUCCESS;
}

VkResult vmaCreateBuffer(VmaAllocator allocator, const VkBufferCreateInfo* buffer_info,
                         const VmaAllocationCreateInfo* create_info, VkBuffer* buffer,
                         VmaAllocation* allocation, VmaAllocationInfo* allocation_info) {
  *buffer = VK_NULL_HANDLE;
  *allocation = nullptr;
  const VmaVulkanFunctions& f = allocator->functions;
  VkBuffer created = VK_NULL_HANDLE;
  VkResult result = f.vkCreateBuffer(allocator->device, buffer_info, nullptr, &created);
  if (result != VK_SUCCESS) return result;
  VkMemoryRequirements requirements = {};
  f.vkGetBufferMemoryRequirements(allocator->device, created, &requirements);
  VmaAllocation memory = nullptr;
  result = AllocateMemory(allocator, requirements, *create_info, &memory);
  if (result == VK_SUCCESS) {
    result = f.vkBindBufferMemory(allocator->device, created, memory->memory, 0);
    if (result != VK_SUCCESS) FreeMemory(allocator, memory);
  }
  if (result != VK_SUCCESS) {
    f.vkDestroyBuffer(allocator->device, created, nullptr);
    return result;
  }
  *buffer = created;
  *allocation = memory;
  FillInfo(memory, allocation_info);
  return VK_SUCCESS;
}

VkResult vmaCreateImage(VmaAllocator allocator, const VkImageCreateInfo* image_info,
                        const VmaAllocationCreateInfo* create_info, VkImage* image,
                        VmaAllocation* allocation, VmaAllocationInfo* allocation_info) {
  *image = VK_NULL_HANDLE;
  *allocation = nullptr;
  const VmaVulkanFunctions& f = allocator->functions;
  VkImage created = VK_NULL_HANDLE;
  VkResult result = f.vkCreateImage(allocator->device, image_info, nullptr, &created);
  if (result != VK_SUCCESS) return result;
  VkMemoryRequirements requirements = {};
  f.vkGetImageMemoryRequirements(allocator->device, created, &requirements);
  VmaAllocation memory = nullptr;
  result = AllocateMemory(allocator, requirements, *create_info, &memory);
  if (result == VK_SUCCESS) {
    result = f.vkBindImageMemory(allocator->device, created, memory->memory, 0);
    if (result != VK_SUCCESS) FreeMemory(allocator, memory);
  }
  if (result != VK_SUCCESS) {
    f.vkDestroyImage(allocator->device, created, nullptr);
    return result;
  }
  *image = created;
  *allocation = memory;
  FillInfo(memory, allocation_info);
  return VK_SUCCESS;
}

void vmaDestroyBuffer(VmaAllocator allocator, VkBuffer buffer, VmaAllocation allocation) {
  if (buffer) allocator->functions.vkDestroyBuffer(allocator->device, buffer, nullptr);
  if (allocation) FreeMemory(allocator, allocation);
}

void vmaDestroyImage(VmaAllocator allocator, VkImage image, VmaAllocation allocation) {
  if (image) allocator->functions.vkDestroyImage(allocator->device, image, nullptr);
  if (allocation) FreeMemory(allocator, allocation);
}

void vmaGetAllocationInfo(VmaAllocator, VmaAllocation allocation,
                          VmaAllocationInfo* allocation_info) {
  FillInfo(allocation, allocation_info);
}

void vmaGetAllocationMemoryProperties(VmaAllocator allocator, VmaAllocation allocation,
                                      VkMemoryPropertyFlags* flags) {
  *flags = allocator->memory_properties.memoryTypes[allocation->memory_type].propertyFlags;
}

VkResult vmaInvalidateAllocation(VmaAllocator allocator, VmaAllocation allocation,
                                 VkDeviceSize offset, VkDeviceSize size) {
  if (IsCoherent(allocator, allocation) || size == 0) return VK_SUCCESS;
  VkMappedMemoryRange range = AtomRange(allocator, allocation, offset, size);
  return allocator->functions.vkInvalidateMappedMemoryRanges(allocator->device, 1, &range);
}

VkResult vmaFlushAllocation(VmaAllocator allocator, VmaAllocation allocation, VkDeviceSize offset,
                            VkDeviceSize size) {
  if (IsCoherent(allocator, allocation) || size == 0) return VK_SUCCESS;
  VkMappedMemoryRange range = AtomRange(allocator, allocation, offset, size);
  return allocator->functions.vkFlushMappedMemoryRanges(allocator->device, 1, &range);
}

void vmaGetHeapBudgets(VmaAllocator allocator, VmaBudget* budgets) {
  std::uint32_t heaps = allocator->memory_properties.memoryHeapCount;
  VkPhysicalDeviceMemoryBudgetPropertiesEXT driver = {};
  bool from_driver = allocator->flags & VMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT;
  if (from_driver) {
    driver.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT;
    VkPhysicalDeviceMemoryProperties2 memory = {};
    memory.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2;
    memory.pNext = &driver;
    allocator->functions.vkGetPhysicalDeviceMemoryProperties2KHR(allocator->physical_device,
                                                                &memory);
  }
  std::lock_guard lock(allocator->mutex);
  for (std::uint32_t heap = 0; heap < heaps; ++heap) {
    VmaBudget& budget = budgets[heap];
    budget.statistics = allocator->heap_statistics[heap];
    if (from_driver) {
      budget.usage = driver.heapUsage[heap];
      budget.budget = driver.heapBudget[heap];
    } else {
      budget.usage = budget.statistics.blockBytes;
      budget.budget = allocator->memory_properties.memoryHeaps[heap].size / 10 * 8;
    }
  }
}
