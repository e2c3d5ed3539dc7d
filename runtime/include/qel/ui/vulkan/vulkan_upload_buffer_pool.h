#pragma once

// Pages of persistently mapped host-visible buffers for data one submission
// consumes (vertices, indices, constants, texture uploads): the Vulkan
// implementation of GraphicsUploadBufferPool. The page size is a multiple of
// the device's non-coherent atom size; the first page chooses the memory
// type of all pages (and may enlarge the page size to what its memory holds
// anyway). Writes become visible to the device after FlushWrites, which the
// owner calls before submitting.
//
// Used by the immediate drawer and the Vulkan GPU backend, one thread at a
// time.

#include <cstddef>
#include <cstdint>

#include "qel/ui/graphics_upload_buffer_pool.h"
#include "qel/ui/vulkan/vulkan_device.h"

namespace qel::ui::vulkan {

class VulkanUploadBufferPool : public GraphicsUploadBufferPool {
 public:
  VulkanUploadBufferPool(const VulkanDevice* vulkan_device, VkBufferUsageFlags usage,
                         std::size_t page_size);
  ~VulkanUploadBufferPool() override;

  // The CPU address to write size bytes to, or null (the outputs then stay
  // as they were). Inline while the current page has room.
  std::uint8_t* Request(std::uint64_t submission_index, std::size_t size, std::size_t alignment,
                        VkBuffer& buffer_out, VkDeviceSize& offset_out) {
    std::uint64_t offset;
    Page* page = RequestInCurrentPage(submission_index, size, alignment, offset);
    if (!page) [[unlikely]] {
      return RequestInNewPage(submission_index, size, alignment, buffer_out, offset_out);
    }
    auto* vulkan_page = static_cast<VulkanPage*>(page);
    buffer_out = vulkan_page->buffer;
    offset_out = offset;
    return vulkan_page->mapping + offset;
  }
  // May grant less than asked; size_out says how much.
  std::uint8_t* RequestPartial(std::uint64_t submission_index, std::size_t size,
                               std::size_t alignment, VkBuffer& buffer_out,
                               VkDeviceSize& offset_out, VkDeviceSize& size_out);

  // UINT32_MAX until the first page; kMemoryTypeUnavailable after a failed
  // choice.
  static constexpr std::uint32_t kMemoryTypeUnavailable = UINT32_MAX - 1;
  std::uint32_t memory_type() const { return memory_type_; }
  VkDeviceSize allocation_size() const { return allocation_size_; }

 protected:
  Page* CreatePageImplementation() override;
  void FlushPageWrites(Page* page, std::uint64_t offset, std::uint64_t size) override;

 private:
  struct VulkanPage : public Page {
    VulkanPage(const VulkanDevice* device, VkBuffer page_buffer, VkDeviceMemory page_memory,
               std::uint8_t* mapped)
        : vulkan_device(device), buffer(page_buffer), memory(page_memory), mapping(mapped) {}
    ~VulkanPage() override;

    const VulkanDevice* vulkan_device;
    VkBuffer buffer;
    VkDeviceMemory memory;
    std::uint8_t* mapping;
  };

  // Request past the current page.
  std::uint8_t* RequestInNewPage(std::uint64_t submission_index, std::size_t size,
                                 std::size_t alignment, VkBuffer& buffer_out,
                                 VkDeviceSize& offset_out);

  const VulkanDevice* vulkan_device_;
  VkDeviceSize allocation_size_ = 0;
  std::uint32_t memory_type_ = UINT32_MAX;
  VkBufferUsageFlags usage_;
};

}  // namespace qel::ui::vulkan
