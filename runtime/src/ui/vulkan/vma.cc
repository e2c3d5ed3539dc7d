/*
 * Serves Vulkan buffers and images with memory, either from shared VkDeviceMemory blocks or from
 * dedicated memory. vmaCreateBuffer and vmaCreateImage run CreateAndPlace, which creates the
 * resource, asks for its requirements, gets memory through AllocateMemory and binds it.
 * AllocateMemory ranks the memory types with vmaFindMemoryTypeIndex, then places the request in a
 * block or gives it its own memory. The allocator's mutex guards the block list, the blocks and
 * the heap statistics. Allocations have to be freed before vmaDestroyAllocator, since they can
 * point to a block it deletes.
 */
#include "qel/ui/vulkan/vma.h"

#include <algorithm>
#include <bit>
#include <iterator>
#include <map>
#include <set>
#include <utility>

#include "qel/core/logging.h"

namespace {

// Checks for the base entry points plus those that three optional flags add. A missing table or
// entry fails here, so the calls made later through the table need no null tests.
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

// On failure *allocator stays null and there is nothing to release, because the checks run before
// the record is allocated.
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
  // The counts bound the walks over the fixed arrays in VkPhysicalDeviceMemoryProperties, so
  // larger ones would read past the end later; zero would leave nothing to allocate from.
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
  // At least 1, because AlignUp and AtomRange divide by it.
  record->non_coherent_atom_size = std::max<VkDeviceSize>(properties.limits.nonCoherentAtomSize, 1);
  record->flags = create_info->flags;
  // Copied whole, so the caller's table need not outlive this call.
  record->functions = *create_info->pVulkanFunctions;
  record->physical_device = create_info->physicalDevice;
  record->device = create_info->device;
  record->instance = create_info->instance;
  record->vulkan_api_version = create_info->vulkanApiVersion;
  record->preferred_large_heap_block_size = create_info->preferredLargeHeapBlockSize;
  // A snapshot taken at creation; vmaGetHeapBudgets asks the driver again for current numbers.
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

namespace {

constexpr VkMemoryPropertyFlags kHostFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                             VK_MEMORY_PROPERTY_HOST_COHERENT_BIT |
                                             VK_MEMORY_PROPERTY_HOST_CACHED_BIT;

// The flags an automatic usage adds to the caller's: host access needs
// host-visible memory; random reads want it cached; a device preference (or
// no host access) wants device-local memory, a host preference avoids it.
void AutomaticFlags(const VmaAllocationCreateInfo& info, VkMemoryPropertyFlags& required,
                    VkMemoryPropertyFlags& preferred, VkMemoryPropertyFlags& not_preferred) {
  // The caller's own flags come first and are the whole answer for a usage outside the automatic
  // range.
  required = info.requiredFlags;
  preferred = info.preferredFlags;
  not_preferred = 0;
  if (info.usage < VMA_MEMORY_USAGE_AUTO || info.usage > VMA_MEMORY_USAGE_AUTO_PREFER_HOST) {
    return;
  }
  bool host_access = info.flags & (VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT |
                                   VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT);
  if (host_access) required |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
  // Random access takes precedence if both host flags are given: cached memory is then preferred,
  // while for sequential writes alone it counts against a type.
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

}  // namespace

// Guarded by its allocator's mutex.
struct VmaBlock_T {
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkDeviceSize size = 0;
  std::uint32_t memory_type = 0;
  // Buffers and linear images, else optimal-tiling images.
  bool linear = true;
  // Null until a mapped allocation is placed here.
  void* mapped = nullptr;
  // When this drops to zero, FreeMemory either keeps the block as the spare of its type and kind
  // or frees it.
  std::uint32_t allocation_count = 0;
  // The free ranges, never two neighbours: offset to size, and the same
  // ranges as (size, offset) for the search of the smallest that fits.
  std::map<VkDeviceSize, VkDeviceSize> free_ranges;
  // Must match free_ranges entry for entry; change both through AddFreeRange and RemoveFreeRange.
  std::set<std::pair<VkDeviceSize, VkDeviceSize>> free_sizes;
};

namespace {

constexpr VkDeviceSize kLargeHeapSize = VkDeviceSize(1) << 30;
constexpr VkDeviceSize kDefaultLargeHeapBlockSize = VkDeviceSize(256) << 20;

// The allocator's lock is held by the caller of each function below that
// touches blocks or statistics.

void CountMemory(VmaAllocator allocator, std::uint32_t memory_type, VkDeviceSize size, int sign) {
  // Dedicated memory is counted here as a block too, so blockBytes is what this allocator holds
  // from the heap.
  std::uint32_t heap = allocator->memory_properties.memoryTypes[memory_type].heapIndex;
  VmaStatistics& statistics = allocator->heap_statistics[heap];
  if (sign > 0) {
    ++statistics.blockCount;
    statistics.blockBytes += size;
  } else {
    --statistics.blockCount;
    statistics.blockBytes -= size;
  }
}

// Counts the bytes given to allocations. The size is the stored one, after any rounding to atoms,
// so that freeing subtracts exactly what was added.
void CountAllocation(VmaAllocator allocator, std::uint32_t memory_type, VkDeviceSize size,
                     int sign) {
  std::uint32_t heap = allocator->memory_properties.memoryTypes[memory_type].heapIndex;
  VmaStatistics& statistics = allocator->heap_statistics[heap];
  if (sign > 0) {
    ++statistics.allocationCount;
    statistics.allocationBytes += size;
  } else {
    --statistics.allocationCount;
    statistics.allocationBytes -= size;
  }
}

// Rounds up by division, so the alignment need not be a power of two but must not be zero: 100 at
// alignment 64 gives 163 / 64 * 64 = 128.
VkDeviceSize AlignUp(VkDeviceSize value, VkDeviceSize alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

bool IsNonCoherentHostMemory(VmaAllocator allocator, std::uint32_t memory_type) {
  VkMemoryPropertyFlags flags = allocator->memory_properties.memoryTypes[memory_type].propertyFlags;
  return (flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) &&
         !(flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
}

// A heap of up to 1 GiB gets blocks of an eighth of its size, so 512 MiB gives 64 MiB; a larger
// heap gets the configured size, or 256 MiB when that is zero. AllocateMemory also takes half of
// this value as the limit above which a request gets dedicated memory.
VkDeviceSize PreferredBlockSize(VmaAllocator allocator, std::uint32_t memory_type) {
  std::uint32_t heap = allocator->memory_properties.memoryTypes[memory_type].heapIndex;
  VkDeviceSize heap_size = allocator->memory_properties.memoryHeaps[heap].size;
  if (heap_size <= kLargeHeapSize) return std::max<VkDeviceSize>(heap_size / 8, 1);
  VkDeviceSize preferred = allocator->preferred_large_heap_block_size;
  return preferred ? preferred : kDefaultLargeHeapBlockSize;
}

// Maps the memory whole, because Vulkan does not allow mapping memory that is already mapped;
// allocations in a block share the one mapping, each at its offset. On failure the pointer is
// null, which keeps a block marked as unmapped.
VkResult MapWhole(VmaAllocator allocator, VkDeviceMemory memory, void** mapped) {
  VkResult result =
      allocator->functions.vkMapMemory(allocator->device, memory, 0, VK_WHOLE_SIZE, 0, mapped);
  if (result != VK_SUCCESS) *mapped = nullptr;
  return result;
}

// The block must be in the allocator's list. The statistics and the list search still need it, so
// it is deleted last.
void FreeBlock(VmaAllocator allocator, VmaBlock_T* block) {
  const VmaVulkanFunctions& f = allocator->functions;
  if (block->mapped) f.vkUnmapMemory(allocator->device, block->memory);
  f.vkFreeMemory(allocator->device, block->memory, nullptr);
  CountMemory(allocator, block->memory_type, block->size, -1);
  auto& blocks = allocator->blocks;
  blocks.erase(std::find(blocks.begin(), blocks.end(), block));
  delete block;
}

// Does no merging: the range must not touch another free one, which ReturnToBlock ensures by
// joining neighbours first.
void AddFreeRange(VmaBlock_T& block, VkDeviceSize offset, VkDeviceSize size) {
  block.free_ranges.emplace(offset, size);
  block.free_sizes.emplace(size, offset);
}

// Returns the range after the one removed.
std::map<VkDeviceSize, VkDeviceSize>::iterator RemoveFreeRange(
    VmaBlock_T& block, std::map<VkDeviceSize, VkDeviceSize>::iterator range) {
  block.free_sizes.erase({range->second, range->first});
  return block.free_ranges.erase(range);
}

// Best fit: the smallest free range that holds the size at the alignment,
// so the small gaps alignment leaves are never walked for larger requests.
bool PlaceInBlock(VmaBlock_T& block, VkDeviceSize size, VkDeviceSize alignment,
                  VkDeviceSize* offset_out) {
  // free_sizes is sorted by size and then offset, so the walk starts at the smallest range that
  // could do and passes over those the alignment makes too short.
  for (auto it = block.free_sizes.lower_bound({size, 0}); it != block.free_sizes.end(); ++it) {
    VkDeviceSize start = it->second;
    VkDeviceSize end = start + it->first;
    // With a free range from 100 to 200, size 64 and alignment 64, the offset becomes 128 and 72
    // bytes remain, which is enough. What stays free is 100 to 128 and 192 to 200.
    VkDeviceSize offset = AlignUp(start, alignment);
    if (offset > end || end - offset < size) continue;
    // This erases the element `it` points to, so only the copied start and end are used from here
    // on.
    RemoveFreeRange(block, block.free_ranges.find(start));
    if (offset > start) AddFreeRange(block, start, offset - start);
    if (offset + size < end) AddFreeRange(block, offset + size, end - (offset + size));
    *offset_out = offset;
    return true;
  }
  return false;
}

// Joins the freed range with a free neighbour on either side. With 0 to 64 and 128 to 256 free,
// returning 64 to 128 first grows it to 64 to 256, then to 0 to 256. The size must be the one that
// was placed, or the ranges no longer meet.
void ReturnToBlock(VmaBlock_T& block, VkDeviceSize offset, VkDeviceSize size) {
  auto next = block.free_ranges.lower_bound(offset);
  if (next != block.free_ranges.end() && next->first == offset + size) {
    size += next->second;
    // The returned iterator is the range after the removed one, so its predecessor is still the
    // lower neighbour examined next.
    next = RemoveFreeRange(block, next);
  }
  if (next != block.free_ranges.begin()) {
    auto previous = std::prev(next);
    if (previous->first + previous->second == offset) {
      offset = previous->first;
      size += previous->second;
      RemoveFreeRange(block, previous);
    }
  }
  AddFreeRange(block, offset, size);
}

// A new block of the type and kind holding at least `size`: a small one
// while the kind has little memory of the type.
VkResult CreateBlock(VmaAllocator allocator, std::uint32_t memory_type, bool linear,
                     VkDeviceSize size, VmaBlock_T** block_out) {
  VkDeviceSize preferred = PreferredBlockSize(allocator, memory_type);
  VkDeviceSize largest = 0;
  for (const VmaBlock_T* block : allocator->blocks) {
    if (block->memory_type == memory_type && block->linear == linear) {
      largest = std::max(largest, block->size);
    }
  }
  VkDeviceSize block_size = preferred;
  // Picks the smallest of a half, a quarter and an eighth of the preferred size that is larger
  // than the biggest block so far and at least twice the request. With 256 MiB preferred and 1 MiB
  // requests, the blocks are 32, 64, 128 and then 256 MiB. If the first request is 20 MiB, 32 is
  // less than 40, so the first block is 64 MiB.
  for (int shift = 1; shift <= 3; ++shift) {
    VkDeviceSize smaller = preferred >> shift;
    if (smaller > largest && smaller >= size * 2) block_size = smaller;
  }
  block_size = std::max(block_size, size);
  VkMemoryAllocateInfo allocate_info = {};
  allocate_info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  allocate_info.allocationSize = block_size;
  allocate_info.memoryTypeIndex = memory_type;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkResult result =
      allocator->functions.vkAllocateMemory(allocator->device, &allocate_info, nullptr, &memory);
  if (result != VK_SUCCESS) return result;
  auto* block = new VmaBlock_T();
  block->memory = memory;
  block->size = block_size;
  block->memory_type = memory_type;
  block->linear = linear;
  AddFreeRange(*block, 0, block_size);
  allocator->blocks.push_back(block);
  CountMemory(allocator, memory_type, block_size, 1);
  *block_out = block;
  return VK_SUCCESS;
}

// Places the allocation in a block of the type, making one when none has
// room.
VkResult AllocateInBlock(VmaAllocator allocator, std::uint32_t memory_type, bool linear,
                         VkDeviceSize size, VkDeviceSize alignment, bool mapped,
                         VmaAllocation_T& allocation) {
  // Starting on an atom and filling whole atoms keeps two allocations from sharing one, so
  // flushing or invalidating one does not touch its neighbour's bytes. With a 64-byte atom, 100
  // bytes take 128.
  if (IsNonCoherentHostMemory(allocator, memory_type)) {
    VkDeviceSize atom = allocator->non_coherent_atom_size;
    alignment = std::max(alignment, atom);
    size = AlignUp(size, atom);
  }
  alignment = std::max<VkDeviceSize>(alignment, 1);
  VmaBlock_T* chosen = nullptr;
  VkDeviceSize offset = 0;
  // Takes the first block in list order with room. Linear resources and optimal-tiling images do
  // not share a block, so Vulkan's bufferImageGranularity needs no handling between neighbours.
  for (VmaBlock_T* block : allocator->blocks) {
    if (block->memory_type == memory_type && block->linear == linear &&
        PlaceInBlock(*block, size, alignment, &offset)) {
      chosen = block;
      break;
    }
  }
  if (!chosen) {
    VkResult result = CreateBlock(allocator, memory_type, linear, size, &chosen);
    if (result != VK_SUCCESS) return result;
    // Cannot fail: the new block is one free range of at least this size, and its offset 0 meets
    // any alignment.
    PlaceInBlock(*chosen, size, alignment, &offset);
  }
  // The block is mapped on first need and stays mapped until FreeBlock; an allocation that did not
  // ask for mapping still gets a null pointer.
  if (mapped && !chosen->mapped) {
    VkResult result = MapWhole(allocator, chosen->memory, &chosen->mapped);
    if (result != VK_SUCCESS) {
      // Undoes the placement and drops the block if nothing else uses it, so a failure leaves no
      // space marked as taken.
      ReturnToBlock(*chosen, offset, size);
      if (!chosen->allocation_count) FreeBlock(allocator, chosen);
      return result;
    }
  }
  ++chosen->allocation_count;
  allocation.memory = chosen->memory;
  allocation.block = chosen;
  allocation.offset = offset;
  allocation.size = size;
  allocation.memory_type = memory_type;
  allocation.mapped = mapped ? static_cast<std::uint8_t*>(chosen->mapped) + offset : nullptr;
  CountAllocation(allocator, memory_type, size, 1);
  return VK_SUCCESS;
}

// Gives the request its own VkDeviceMemory. The null block marks it as dedicated, which FreeMemory
// and AtomRange test. In the statistics it counts as one block and one allocation.
VkResult AllocateDedicated(VmaAllocator allocator, std::uint32_t memory_type, VkDeviceSize size,
                           bool mapped, VmaAllocation_T& allocation) {
  VkMemoryAllocateInfo allocate_info = {};
  allocate_info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  allocate_info.allocationSize = size;
  allocate_info.memoryTypeIndex = memory_type;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkResult result =
      allocator->functions.vkAllocateMemory(allocator->device, &allocate_info, nullptr, &memory);
  if (result != VK_SUCCESS) return result;
  void* pointer = nullptr;
  if (mapped) {
    result = MapWhole(allocator, memory, &pointer);
    if (result != VK_SUCCESS) {
      allocator->functions.vkFreeMemory(allocator->device, memory, nullptr);
      return result;
    }
  }
  allocation.memory = memory;
  allocation.block = nullptr;
  allocation.offset = 0;
  allocation.size = size;
  allocation.memory_type = memory_type;
  allocation.mapped = pointer;
  CountMemory(allocator, memory_type, size, 1);
  CountAllocation(allocator, memory_type, size, 1);
  return VK_SUCCESS;
}

// Takes the mutex itself, so the caller must not hold it. The allocation is deleted here, and its
// pointer is dead afterwards.
void FreeMemory(VmaAllocator allocator, VmaAllocation allocation) {
  std::lock_guard lock(allocator->mutex);
  CountAllocation(allocator, allocation->memory_type, allocation->size, -1);
  VmaBlock_T* block = allocation->block;
  if (!block) {
    const VmaVulkanFunctions& f = allocator->functions;
    if (allocation->mapped) f.vkUnmapMemory(allocator->device, allocation->memory);
    f.vkFreeMemory(allocator->device, allocation->memory, nullptr);
    CountMemory(allocator, allocation->memory_type, allocation->size, -1);
  } else {
    // Uses the stored size, which includes the atom padding; with the requested size the padding
    // would stay lost to the block.
    ReturnToBlock(*block, allocation->offset, allocation->size);
    if (!--block->allocation_count) {
      // One empty block of a kind and type stays for the next allocations;
      // a second one goes.
      bool another_empty = std::any_of(
          allocator->blocks.begin(), allocator->blocks.end(), [block](const VmaBlock_T* other) {
            return other != block && !other->allocation_count &&
                   other->memory_type == block->memory_type && other->linear == block->linear;
          });
      if (another_empty) FreeBlock(allocator, block);
    }
  }
  delete allocation;
}

// Allocates memory for the requirements, trying the memory types from best
// to worst as long as allocation fails for lack of memory.
VkResult AllocateMemory(VmaAllocator allocator, const VkMemoryRequirements& requirements,
                        bool linear, const VmaAllocationCreateInfo& info,
                        VmaAllocation* allocation) {
  *allocation = nullptr;
  if (info.pool) return VK_ERROR_FEATURE_NOT_PRESENT;
  std::uint32_t candidates = requirements.memoryTypeBits;
  if (info.memoryTypeBits) candidates &= info.memoryTypeBits;
  VkResult result = VK_ERROR_FEATURE_NOT_PRESENT;
  // Held over the whole search, so blocks and statistics change together. vmaFindMemoryTypeIndex
  // takes no lock and can be called here.
  std::lock_guard lock(allocator->mutex);
  while (candidates) {
    std::uint32_t type = 0;
    // When no candidate is left, result keeps the last out-of-memory error, or
    // VK_ERROR_FEATURE_NOT_PRESENT if no type matched at all.
    if (vmaFindMemoryTypeIndex(allocator, candidates, &info, &type) != VK_SUCCESS) break;
    // Each type is tried once, which also ends the loop.
    candidates &= ~(1u << type);
    // The mapped flag is dropped on a type the host cannot see; the allocation then succeeds with
    // a null pMappedData, which the caller has to check.
    bool mapped = (info.flags & VMA_ALLOCATION_CREATE_MAPPED_BIT) &&
                  (allocator->memory_properties.memoryTypes[type].propertyFlags &
                   VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT);
    // A request over half the preferred block size is not shared. At 256 MiB, a request of 129 MiB
    // becomes dedicated and one of 128 MiB still goes into a block.
    bool dedicated = (info.flags & VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT) ||
                     requirements.size > PreferredBlockSize(allocator, type) / 2;
    VmaAllocation_T placed;
    result = dedicated ? AllocateDedicated(allocator, type, requirements.size, mapped, placed)
                       : AllocateInBlock(allocator, type, linear, requirements.size,
                                         requirements.alignment, mapped, placed);
    // Only a lack of device memory moves on to the next type; another error, such as
    // VK_ERROR_OUT_OF_HOST_MEMORY, ends the search.
    if (result == VK_ERROR_OUT_OF_DEVICE_MEMORY) continue;
    if (result != VK_SUCCESS) return result;
    placed.user_data = info.pUserData;
    *allocation = new VmaAllocation_T(placed);
    return VK_SUCCESS;
  }
  return result;
}

void FillInfo(VmaAllocation allocation, VmaAllocationInfo* info) {
  if (!info) return;
  *info = {};
  info->memoryType = allocation->memory_type;
  info->deviceMemory = allocation->memory;
  info->offset = allocation->offset;
  info->size = allocation->size;
  info->pMappedData = allocation->mapped;
  info->pUserData = allocation->user_data;
}

// The range of an allocation made whole atoms of non-coherent memory, in
// the memory's offsets; the end is clamped to the allocation, which is
// whole atoms in a block and ends with its own memory when dedicated.
VkMappedMemoryRange AtomRange(VmaAllocator allocator, VmaAllocation allocation,
                              VkDeviceSize offset, VkDeviceSize size) {
  VkDeviceSize atom = allocator->non_coherent_atom_size;
  VkDeviceSize length = allocation->size;
  offset = std::min(offset, length);
  // The offset is clamped first, so length - offset cannot wrap, and comparing the size with it
  // avoids an overflow in offset + size.
  VkDeviceSize end = size == VK_WHOLE_SIZE || size > length - offset ? length : offset + size;
  VkDeviceSize memory_size = allocation->block ? allocation->block->size : length;
  VkMappedMemoryRange range = {};
  range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
  range.memory = allocation->memory;
  // With a 64-byte atom, an allocation at 256 and a request for offset 70 and size 10, the range
  // starts at 256 + 64 = 320 and ends at 256 + 128 = 384.
  range.offset = allocation->offset + offset / atom * atom;
  VkDeviceSize aligned_end = allocation->offset + AlignUp(end, atom);
  // Vulkan wants a size in whole atoms unless the range reaches the end of the memory. Dedicated
  // memory may end inside an atom, and VK_WHOLE_SIZE covers that case.
  range.size = aligned_end >= memory_size ? VK_WHOLE_SIZE : aligned_end - range.offset;
  return range;
}

bool IsCoherent(VmaAllocator allocator, VmaAllocation allocation) {
  return allocator->memory_properties.memoryTypes[allocation->memory_type].propertyFlags &
         VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
}

// The shared path for buffers and images; the callables hide which Vulkan functions are used. The
// order is fixed: the requirements need the resource, and binding needs the memory. On failure
// whatever was made is released, and both outputs stay null.
template <typename Resource, typename Create, typename Requirements, typename Bind,
          typename Destroy>
VkResult CreateAndPlace(VmaAllocator allocator, const VmaAllocationCreateInfo& create_info,
                        bool linear, Create create, Requirements requirements, Bind bind,
                        Destroy destroy, Resource* resource, VmaAllocation* allocation,
                        VmaAllocationInfo* allocation_info) {
  *resource = VK_NULL_HANDLE;
  *allocation = nullptr;
  Resource created = VK_NULL_HANDLE;
  VkResult result = create(&created);
  if (result != VK_SUCCESS) return result;
  VkMemoryRequirements memory_requirements = {};
  requirements(created, &memory_requirements);
  VmaAllocation memory = nullptr;
  result = AllocateMemory(allocator, memory_requirements, linear, create_info, &memory);
  if (result == VK_SUCCESS) {
    result = bind(created, memory->memory, memory->offset);
    // AllocateMemory has released the mutex by now, so FreeMemory can take it.
    if (result != VK_SUCCESS) FreeMemory(allocator, memory);
  }
  if (result != VK_SUCCESS) {
    destroy(created);
    return result;
  }
  *resource = created;
  *allocation = memory;
  FillInfo(memory, allocation_info);
  return VK_SUCCESS;
}

}  // namespace

// Accepts null. The lock's scope closes before the delete, because the mutex is destroyed with the
// allocator.
void vmaDestroyAllocator(VmaAllocator allocator) {
  if (!allocator) return;
  // Only the empty blocks kept for reuse remain once every allocation is
  // freed.
  {
    std::lock_guard lock(allocator->mutex);
    while (!allocator->blocks.empty()) FreeBlock(allocator, allocator->blocks.back());
  }
  delete allocator;
}

// Scores each allowed type that has the required flags: one point for each preferred flag it lacks
// and each unwanted flag it has. The lowest cost wins, and ties go to the lower index. For
// VMA_MEMORY_USAGE_AUTO without host access or extra flags, plain device-local memory costs 0,
// device-local memory that is also host-visible and coherent costs 2, and host-visible coherent
// memory that is not device-local costs 3. When nothing qualifies, *memory_type_index is left
// unwritten.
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
  const VmaVulkanFunctions& f = allocator->functions;
  VkDevice device = allocator->device;
  return CreateAndPlace(
      allocator, *create_info, true,
      [&](VkBuffer* created) { return f.vkCreateBuffer(device, buffer_info, nullptr, created); },
      [&](VkBuffer created, VkMemoryRequirements* requirements) {
        f.vkGetBufferMemoryRequirements(device, created, requirements);
      },
      [&](VkBuffer created, VkDeviceMemory memory, VkDeviceSize offset) {
        return f.vkBindBufferMemory(device, created, memory, offset);
      },
      [&](VkBuffer created) { f.vkDestroyBuffer(device, created, nullptr); }, buffer, allocation,
      allocation_info);
}

// An image with VK_IMAGE_TILING_LINEAR can share blocks with buffers; another tiling goes to
// blocks of the other kind, unless the image gets dedicated memory.
VkResult vmaCreateImage(VmaAllocator allocator, const VkImageCreateInfo* image_info,
                        const VmaAllocationCreateInfo* create_info, VkImage* image,
                        VmaAllocation* allocation, VmaAllocationInfo* allocation_info) {
  const VmaVulkanFunctions& f = allocator->functions;
  VkDevice device = allocator->device;
  return CreateAndPlace(
      allocator, *create_info, image_info->tiling == VK_IMAGE_TILING_LINEAR,
      [&](VkImage* created) { return f.vkCreateImage(device, image_info, nullptr, created); },
      [&](VkImage created, VkMemoryRequirements* requirements) {
        f.vkGetImageMemoryRequirements(device, created, requirements);
      },
      [&](VkImage created, VkDeviceMemory memory, VkDeviceSize offset) {
        return f.vkBindImageMemory(device, created, memory, offset);
      },
      [&](VkImage created) { f.vkDestroyImage(device, created, nullptr); }, image, allocation,
      allocation_info);
}

// Null handles are skipped, so a buffer or an allocation may be passed alone. The buffer goes
// before the memory it is bound to.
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

// Makes device writes visible to host reads of the range. Coherent memory and a zero size need no
// driver call; otherwise the memory must be mapped, as Vulkan requires.
VkResult vmaInvalidateAllocation(VmaAllocator allocator, VmaAllocation allocation,
                                 VkDeviceSize offset, VkDeviceSize size) {
  if (IsCoherent(allocator, allocation) || size == 0) return VK_SUCCESS;
  VkMappedMemoryRange range = AtomRange(allocator, allocation, offset, size);
  return allocator->functions.vkInvalidateMappedMemoryRanges(allocator->device, 1, &range);
}

// The counterpart for host writes: call it after writing through the mapped pointer and before the
// device reads. The range widens to whole atoms, as for invalidation.
VkResult vmaFlushAllocation(VmaAllocator allocator, VmaAllocation allocation, VkDeviceSize offset,
                            VkDeviceSize size) {
  if (IsCoherent(allocator, allocation) || size == 0) return VK_SUCCESS;
  VkMappedMemoryRange range = AtomRange(allocator, allocation, offset, size);
  return allocator->functions.vkFlushMappedMemoryRanges(allocator->device, 1, &range);
}

// budgets must have room for one entry per memory heap. The driver is asked before the lock is
// taken, so the mutex covers only the filling of the entries.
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
      // Without driver numbers, usage is only what this allocator holds, and the budget is about
      // 80 percent of the heap: a heap of 1000 bytes gives 1000 / 10 * 8 = 800. Dividing first
      // keeps the product from overflowing.
      budget.usage = budget.statistics.blockBytes;
      budget.budget = allocator->memory_properties.memoryHeaps[heap].size / 10 * 8;
    }
  }
}
