#pragma once

// The memory allocator interface the Vulkan components use, under the names
// of the Vulkan Memory Allocator library (which Debian does not package). It
// offers only the calls this system makes; users that need more (allocations
// of buffers and images) add them here.
//
// vmaCreateAllocator checks that every entry point the flags require is
// given and records the device, the entry points and, with the memory budget
// flag, the heap budgets it reads once. The allocator record is public so
// tests can read what was passed. An allocator may be used from several
// threads unless it was created externally synchronised; creation and
// destruction happen on its owner's thread.

#include <cstdint>
#include <vector>

#include "qel/ui/vulkan/vulkan_api.h"

typedef VkFlags VmaAllocatorCreateFlags;
enum VmaAllocatorCreateFlagBits : VmaAllocatorCreateFlags {
  VMA_ALLOCATOR_CREATE_EXTERNALLY_SYNCHRONIZED_BIT = 0x00000001,
  VMA_ALLOCATOR_CREATE_KHR_DEDICATED_ALLOCATION_BIT = 0x00000002,
  VMA_ALLOCATOR_CREATE_KHR_BIND_MEMORY2_BIT = 0x00000004,
  VMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT = 0x00000008,
};

// Entry points the allocator calls. The memory requirements 2, bind memory 2
// and memory properties 2 entries hold the core or the KHR functions.
struct VmaVulkanFunctions {
  PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr = nullptr;
  PFN_vkGetDeviceProcAddr vkGetDeviceProcAddr = nullptr;
  PFN_vkGetPhysicalDeviceProperties vkGetPhysicalDeviceProperties = nullptr;
  PFN_vkGetPhysicalDeviceMemoryProperties vkGetPhysicalDeviceMemoryProperties = nullptr;
  PFN_vkAllocateMemory vkAllocateMemory = nullptr;
  PFN_vkFreeMemory vkFreeMemory = nullptr;
  PFN_vkMapMemory vkMapMemory = nullptr;
  PFN_vkUnmapMemory vkUnmapMemory = nullptr;
  PFN_vkFlushMappedMemoryRanges vkFlushMappedMemoryRanges = nullptr;
  PFN_vkInvalidateMappedMemoryRanges vkInvalidateMappedMemoryRanges = nullptr;
  PFN_vkBindBufferMemory vkBindBufferMemory = nullptr;
  PFN_vkBindImageMemory vkBindImageMemory = nullptr;
  PFN_vkGetBufferMemoryRequirements vkGetBufferMemoryRequirements = nullptr;
  PFN_vkGetImageMemoryRequirements vkGetImageMemoryRequirements = nullptr;
  PFN_vkCreateBuffer vkCreateBuffer = nullptr;
  PFN_vkDestroyBuffer vkDestroyBuffer = nullptr;
  PFN_vkCreateImage vkCreateImage = nullptr;
  PFN_vkDestroyImage vkDestroyImage = nullptr;
  PFN_vkCmdCopyBuffer vkCmdCopyBuffer = nullptr;
  PFN_vkGetBufferMemoryRequirements2KHR vkGetBufferMemoryRequirements2KHR = nullptr;
  PFN_vkGetImageMemoryRequirements2KHR vkGetImageMemoryRequirements2KHR = nullptr;
  PFN_vkBindBufferMemory2KHR vkBindBufferMemory2KHR = nullptr;
  PFN_vkBindImageMemory2KHR vkBindImageMemory2KHR = nullptr;
  PFN_vkGetPhysicalDeviceMemoryProperties2KHR vkGetPhysicalDeviceMemoryProperties2KHR = nullptr;
  PFN_vkGetDeviceBufferMemoryRequirements vkGetDeviceBufferMemoryRequirements = nullptr;
  PFN_vkGetDeviceImageMemoryRequirements vkGetDeviceImageMemoryRequirements = nullptr;
};

// Callbacks the system never passes; declared for the create info's shape.
struct VmaDeviceMemoryCallbacks;

struct VmaAllocatorCreateInfo {
  VmaAllocatorCreateFlags flags = 0;
  VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  // 0: the default.
  VkDeviceSize preferredLargeHeapBlockSize = 0;
  const VkAllocationCallbacks* pAllocationCallbacks = nullptr;
  const VmaDeviceMemoryCallbacks* pDeviceMemoryCallbacks = nullptr;
  const VkDeviceSize* pHeapSizeLimit = nullptr;
  const VmaVulkanFunctions* pVulkanFunctions = nullptr;
  VkInstance instance = VK_NULL_HANDLE;
  std::uint32_t vulkanApiVersion = 0;
  const VkExternalMemoryHandleTypeFlagsKHR* pTypeExternalMemoryHandleTypes = nullptr;
};

struct VmaAllocator_T {
  VmaAllocatorCreateFlags flags = 0;
  VmaVulkanFunctions functions;
  VkPhysicalDevice physical_device = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkInstance instance = VK_NULL_HANDLE;
  std::uint32_t vulkan_api_version = 0;
  VkDeviceSize preferred_large_heap_block_size = 0;
  // Per memory heap, read once at creation with the memory budget flag.
  std::vector<VkDeviceSize> heap_budgets;
  std::vector<VkDeviceSize> heap_usages;
};
typedef VmaAllocator_T* VmaAllocator;

// VK_ERROR_INITIALIZATION_FAILED and a null allocator when an entry point
// the flags need is missing.
VkResult vmaCreateAllocator(const VmaAllocatorCreateInfo* create_info, VmaAllocator* allocator);
void vmaDestroyAllocator(VmaAllocator allocator);
