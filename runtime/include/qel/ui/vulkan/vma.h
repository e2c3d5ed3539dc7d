#pragma once

// The memory allocator interface the Vulkan components use, under the names
// of the Vulkan Memory Allocator library (which Debian does not package). It
// offers only the calls this system makes; users that need more add them
// here.
//
// vmaCreateAllocator checks that every entry point the flags require is
// given and records the device, the entry points, the memory properties and,
// with the memory budget flag, the heap budgets it reads once. The allocator
// record is public so tests can read what was passed.
//
// Placement: allocations are placed in blocks, VkDeviceMemory objects of
// one memory type shared by many resources (drivers cap the number of
// allocations, often at 4,096, and each one is slow). Buffers and
// linear-tiling images share blocks, optimal-tiling images have blocks of
// their own, so no two neighbours ever need the buffer-image granularity
// between them. A heap's block size is preferredLargeHeapBlockSize (256 MiB
// when 0) for heaps above 1 GiB, else an eighth of the heap; the first
// blocks of a kind and memory type are an eighth, a quarter and a half of
// it (each at least twice the request), the later ones whole. A request
// takes the smallest free range of the first block that holds it; freed
// ranges go back to their block (merged with free neighbours) and are
// placed again; a block left empty is kept for reuse while it is its
// kind's only empty block of the type, else freed. An allocation larger
// than half a block, or created with the dedicated memory flag, gets a
// VkDeviceMemory of its own, freed with it. In memory that is host-visible
// and not coherent, placements are whole atoms of nonCoherentAtomSize, so
// flushes never reach a neighbour. When a memory type has no room and
// refuses a new block (or a dedicated allocation) for lack of memory, the
// next best type is tried.
//
// Mapping: a block is mapped whole on the first mapped allocation placed in
// it and stays mapped until the block is freed; an allocation's mapped
// pointer is the block's plus its offset. Nothing outside the allocator may
// map an allocation's memory itself.
//
// Heap budgets: with VK_EXT_memory_budget the driver's figures, read at each
// vmaGetHeapBudgets; without it (lavapipe) the usage is the bytes this
// allocator holds in the heap and the budget 80 % of the heap's size.
//
// Threads: the allocation calls may be made from several threads at once
// (the allocator's blocks and statistics sit behind its own mutex, whatever
// the externally-synchronised flag says); creation and destruction happen
// on the owner's thread, after every allocation is freed.

#include <cstdint>
#include <mutex>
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

// Bytes and objects an allocator holds in one heap: blocks are the
// VkDeviceMemory objects (shared blocks and dedicated allocations alike),
// allocations the resources placed in them.
struct VmaStatistics {
  std::uint32_t blockCount = 0;
  std::uint32_t allocationCount = 0;
  VkDeviceSize blockBytes = 0;
  VkDeviceSize allocationBytes = 0;
};

struct VmaBudget {
  VmaStatistics statistics;
  VkDeviceSize usage = 0;
  VkDeviceSize budget = 0;
};

// A VkDeviceMemory shared by allocations (vma.cc).
struct VmaBlock_T;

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
  VkPhysicalDeviceMemoryProperties memory_properties = {};
  VkDeviceSize non_coherent_atom_size = 1;

  // Guards heap_statistics and blocks.
  std::mutex mutex;
  // Per memory heap.
  std::vector<VmaStatistics> heap_statistics;
  // Every shared block, of any memory type, in creation order.
  std::vector<VmaBlock_T*> blocks;
};
typedef VmaAllocator_T* VmaAllocator;

enum VmaMemoryUsage : std::uint32_t {
  // Only the create info's required and preferred flags choose.
  VMA_MEMORY_USAGE_UNKNOWN = 0,
  // Chosen from the resource's use and the host access flags.
  VMA_MEMORY_USAGE_AUTO = 7,
  VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE = 8,
  VMA_MEMORY_USAGE_AUTO_PREFER_HOST = 9,
};

typedef VkFlags VmaAllocationCreateFlags;
enum VmaAllocationCreateFlagBits : VmaAllocationCreateFlags {
  VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT = 0x00000001,
  VMA_ALLOCATION_CREATE_MAPPED_BIT = 0x00000004,
  VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT = 0x00000400,
  VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT = 0x00000800,
};

struct VmaAllocationCreateInfo {
  VmaAllocationCreateFlags flags = 0;
  VmaMemoryUsage usage = VMA_MEMORY_USAGE_UNKNOWN;
  // Every one must be present; as many as possible of the preferred ones.
  VkMemoryPropertyFlags requiredFlags = 0;
  VkMemoryPropertyFlags preferredFlags = 0;
  // 0: any memory type.
  std::uint32_t memoryTypeBits = 0;
  void* pool = nullptr;  // pools are not offered; must be null
  void* pUserData = nullptr;
  float priority = 0.0f;
};

struct VmaAllocation_T {
  // The block's memory, or the allocation's own.
  VkDeviceMemory memory = VK_NULL_HANDLE;
  // Null for a dedicated allocation.
  VmaBlock_T* block = nullptr;
  VkDeviceSize offset = 0;
  // What the resource asked for (whole atoms in non-coherent blocks).
  VkDeviceSize size = 0;
  std::uint32_t memory_type = 0;
  // Null unless created mapped.
  void* mapped = nullptr;
  void* user_data = nullptr;
};
typedef VmaAllocation_T* VmaAllocation;

struct VmaAllocationInfo {
  std::uint32_t memoryType = 0;
  VkDeviceMemory deviceMemory = VK_NULL_HANDLE;
  VkDeviceSize offset = 0;
  VkDeviceSize size = 0;
  void* pMappedData = nullptr;
  void* pUserData = nullptr;
  const char* pName = nullptr;
};

// VK_ERROR_INITIALIZATION_FAILED and a null allocator when an entry point
// the flags need is missing.
VkResult vmaCreateAllocator(const VmaAllocatorCreateInfo* create_info, VmaAllocator* allocator);
void vmaDestroyAllocator(VmaAllocator allocator);

// The best memory type among memory_type_bits for the create info: every
// required flag present, then the fewest preferred flags missing (and, for
// host access without a device preference, the fewest unwanted
// device-local or cached flags). VK_ERROR_FEATURE_NOT_PRESENT when none
// fits.
VkResult vmaFindMemoryTypeIndex(VmaAllocator allocator, std::uint32_t memory_type_bits,
                                const VmaAllocationCreateInfo* create_info,
                                std::uint32_t* memory_type_index);

// Creates the buffer or image, places it in memory (mapped when asked) and
// binds them. On failure nothing is left and the handles are null.
// allocation_info may be null.
VkResult vmaCreateBuffer(VmaAllocator allocator, const VkBufferCreateInfo* buffer_info,
                         const VmaAllocationCreateInfo* create_info, VkBuffer* buffer,
                         VmaAllocation* allocation, VmaAllocationInfo* allocation_info);
VkResult vmaCreateImage(VmaAllocator allocator, const VkImageCreateInfo* image_info,
                        const VmaAllocationCreateInfo* create_info, VkImage* image,
                        VmaAllocation* allocation, VmaAllocationInfo* allocation_info);
// Either handle may be null.
void vmaDestroyBuffer(VmaAllocator allocator, VkBuffer buffer, VmaAllocation allocation);
void vmaDestroyImage(VmaAllocator allocator, VkImage image, VmaAllocation allocation);

void vmaGetAllocationInfo(VmaAllocator allocator, VmaAllocation allocation,
                          VmaAllocationInfo* allocation_info);
void vmaGetAllocationMemoryProperties(VmaAllocator allocator, VmaAllocation allocation,
                                      VkMemoryPropertyFlags* flags);
// Ranges relative to the allocation, VK_WHOLE_SIZE for the rest of it; a
// no-op on host-coherent memory. The range is widened to the device's
// non-coherent atom.
VkResult vmaInvalidateAllocation(VmaAllocator allocator, VmaAllocation allocation,
                                 VkDeviceSize offset, VkDeviceSize size);
VkResult vmaFlushAllocation(VmaAllocator allocator, VmaAllocation allocation, VkDeviceSize offset,
                            VkDeviceSize size);

// One entry per memory heap of the device.
void vmaGetHeapBudgets(VmaAllocator allocator, VmaBudget* budgets);
