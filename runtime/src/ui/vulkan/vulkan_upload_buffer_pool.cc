/*
 * Supplies CPU-writable upload memory from pages, each a Vulkan buffer bound to its own
 * persistently mapped allocation. The request methods let the base pool find space and turn its
 * page and offset into a buffer handle, a buffer offset and a write pointer. Creating the first
 * page also settles the memory type, the allocation size and possibly a larger page size, which
 * later pages reuse. Writes to a page are made visible to the device through FlushPageWrites,
 * which relies on those same shared values.
 */
#include "qel/ui/vulkan/vulkan_upload_buffer_pool.h"

#include "qel/core/logging.h"
#include "qel/ui/vulkan/vulkan_util.h"

namespace qel::ui::vulkan {

namespace {

// Rounds up to whole non-coherent atoms, with one atom as the minimum. With an atom of 64, a
// request of 100 becomes 163 / 64 * 64 = 128, and a request of 0 becomes 64.
std::uint64_t PageSize(const VulkanDevice* vulkan_device, std::size_t requested) {
  VkDeviceSize atom = vulkan_device->properties().nonCoherentAtomSize;
  return std::max<std::uint64_t>((requested + atom - 1) / atom * atom, atom);
}

}  // namespace

VulkanUploadBufferPool::VulkanUploadBufferPool(const VulkanDevice* vulkan_device,
                                               VkBufferUsageFlags usage, std::size_t page_size)
    : GraphicsUploadBufferPool(PageSize(vulkan_device, page_size)),
      vulkan_device_(vulkan_device),
      usage_(usage) {}

VulkanUploadBufferPool::~VulkanUploadBufferPool() { ClearCache(); }

VulkanUploadBufferPool::VulkanPage::~VulkanPage() {
  const VulkanDevice::Functions& dfn = vulkan_device->functions();
  // The buffer goes before the memory it is bound to.
  dfn.vkDestroyBuffer(vulkan_device->device(), buffer, nullptr);
  // Freeing unmaps.
  dfn.vkFreeMemory(vulkan_device->device(), memory, nullptr);
}

std::uint8_t* VulkanUploadBufferPool::RequestInNewPage(std::uint64_t submission_index,
                                                       std::size_t size, std::size_t alignment,
                                                       VkBuffer& buffer_out,
                                                       VkDeviceSize& offset_out) {
  std::uint64_t offset;
  auto* page = static_cast<VulkanPage*>(
      GraphicsUploadBufferPool::Request(submission_index, size, alignment, offset));
  // On failure the output parameters are left untouched, so callers must check the returned
  // pointer before using them.
  if (!page) return nullptr;
  buffer_out = page->buffer;
  offset_out = offset;
  return page->mapping + offset;
}

// Differs from RequestInNewPage in that the base pool may grant less than size. The caller must
// write no more than size_out bytes and ask again for the rest.
std::uint8_t* VulkanUploadBufferPool::RequestPartial(std::uint64_t submission_index,
                                                     std::size_t size, std::size_t alignment,
                                                     VkBuffer& buffer_out,
                                                     VkDeviceSize& offset_out,
                                                     VkDeviceSize& size_out) {
  std::uint64_t offset, granted;
  auto* page = static_cast<VulkanPage*>(GraphicsUploadBufferPool::RequestPartial(
      submission_index, size, alignment, offset, granted));
  if (!page) return nullptr;
  buffer_out = page->buffer;
  offset_out = offset;
  size_out = granted;
  return page->mapping + offset;
}

// Returns a mapped page, or null after releasing whatever was created so far. Only the lack of a
// usable memory type is remembered as permanent; after any other failure a later call tries again.
GraphicsUploadBufferPool::Page* VulkanUploadBufferPool::CreatePageImplementation() {
  // A memory type choice that failed once fails for every page.
  if (memory_type_ == kMemoryTypeUnavailable) return nullptr;
  const VulkanDevice::Functions& dfn = vulkan_device_->functions();
  const VkDevice device = vulkan_device_->device();
  auto create_buffer = [&](VkDeviceSize size, VkBuffer& buffer) {
    VkBufferCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = usage_;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    return dfn.vkCreateBuffer(device, &info, nullptr, &buffer) == VK_SUCCESS;
  };
  VkBuffer buffer;
  if (!create_buffer(page_size(), buffer)) {
    QEL_LOG_ERROR(log::core(), "Failed to create a Vulkan upload buffer with {} bytes",
                  page_size());
    return nullptr;
  }

  // UINT32_MAX means no type has been chosen yet. The choice is made once, because pages share the
  // same usage and size and so have the same requirements.
  if (memory_type_ == UINT32_MAX) {
    VkMemoryRequirements requirements;
    dfn.vkGetBufferMemoryRequirements(device, buffer, &requirements);
    std::uint32_t type = util::ChooseHostMemoryType(vulkan_device_->memory_types(),
                                                    requirements.memoryTypeBits, false);
    if (type == UINT32_MAX) {
      QEL_LOG_ERROR(log::core(),
                    "No host-visible memory types can store an Vulkan upload buffer with {} bytes",
                    page_size());
      memory_type_ = kMemoryTypeUnavailable;
      // The buffer exists only to query its requirements at this point, and no page will own it.
      dfn.vkDestroyBuffer(device, buffer, nullptr);
      return nullptr;
    }
    memory_type_ = type;
    allocation_size_ = requirements.size;
    if (requirements.size > page_size()) {
      // The allocation is that large anyway: make all of it usable when a
      // buffer of its size needs no more.
      VkBuffer larger;
      if (create_buffer(requirements.size, larger)) {
        VkMemoryRequirements larger_requirements;
        dfn.vkGetBufferMemoryRequirements(device, larger, &larger_requirements);
        std::uint32_t larger_type = util::ChooseHostMemoryType(
            vulkan_device_->memory_types(), larger_requirements.memoryTypeBits, false);
        // With 128-byte pages that need 256 bytes, a 256-byte buffer is tried. If it also needs
        // 256, pages grow to 256; if it needs 320, it is dropped and pages stay at 128 with 256
        // allocated.
        if (larger_requirements.size <= requirements.size && larger_type != UINT32_MAX) {
          GrowPageSize(requirements.size);
          allocation_size_ = larger_requirements.size;
          memory_type_ = larger_type;
          // The larger buffer takes over as this page's buffer, so the first page already has the
          // grown size.
          dfn.vkDestroyBuffer(device, buffer, nullptr);
          buffer = larger;
        } else {
          dfn.vkDestroyBuffer(device, larger, nullptr);
        }
      }
    }
  }

  VkMemoryDedicatedAllocateInfo dedicated = {};
  dedicated.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO;
  // Must be set after the possible swap above, since a dedicated allocation has to name the buffer
  // that will be bound to it.
  dedicated.buffer = buffer;
  VkMemoryAllocateInfo allocate = {};
  allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  if (vulkan_device_->extensions().khr_dedicated_allocation) allocate.pNext = &dedicated;
  allocate.allocationSize = allocation_size_;
  allocate.memoryTypeIndex = memory_type_;
  VkDeviceMemory memory;
  if (dfn.vkAllocateMemory(device, &allocate, nullptr, &memory) != VK_SUCCESS) {
    QEL_LOG_ERROR(log::core(), "Failed to allocate {} bytes of Vulkan upload buffer memory",
                  allocation_size_);
    dfn.vkDestroyBuffer(device, buffer, nullptr);
    return nullptr;
  }
  if (dfn.vkBindBufferMemory(device, buffer, memory, 0) != VK_SUCCESS) {
    QEL_LOG_ERROR(log::core(), "Failed to bind memory to a Vulkan upload buffer with {} bytes",
                  page_size());
    dfn.vkDestroyBuffer(device, buffer, nullptr);
    dfn.vkFreeMemory(device, memory, nullptr);
    return nullptr;
  }
  void* mapping;
  // The mapping lasts as long as the page, which lets requests return plain pointers into it
  // without mapping again.
  if (dfn.vkMapMemory(device, memory, 0, VK_WHOLE_SIZE, 0, &mapping) != VK_SUCCESS) {
    QEL_LOG_ERROR(log::core(), "Failed to map {} bytes of Vulkan upload buffer memory",
                  allocation_size_);
    dfn.vkDestroyBuffer(device, buffer, nullptr);
    dfn.vkFreeMemory(device, memory, nullptr);
    return nullptr;
  }
  return new VulkanPage(vulkan_device_, buffer, memory, static_cast<std::uint8_t*>(mapping));
}

void VulkanUploadBufferPool::FlushPageWrites(Page* page, std::uint64_t offset,
                                             std::uint64_t size) {
  // Passes the allocation size and not the page size, because the rounded range is limited by the
  // end of the memory.
  util::FlushMappedMemoryRange(vulkan_device_, static_cast<VulkanPage*>(page)->memory,
                               memory_type_, offset, allocation_size_, size);
}

}  // namespace qel::ui::vulkan
