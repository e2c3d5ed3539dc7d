#include "qel_test/vulkan_guest_output.h"

#include <cstring>

#include "qel/ui/vulkan/vulkan_submission_tracker.h"
#include "qel/ui/vulkan/vulkan_util.h"

namespace qel::test {

bool WriteGuestOutput(const ui::vulkan::VulkanDevice& device, VkImage image, std::uint32_t width,
                      std::uint32_t height, bool written_before,
                      const std::vector<std::uint32_t>& pixels) {
  namespace util = ui::vulkan::util;
  const ui::vulkan::VulkanDevice::Functions& dfn = device.functions();
  const VkDevice vk_device = device.device();
  const VkDeviceSize size = VkDeviceSize(width) * height * 4;
  if (pixels.size() * 4 != size) return false;
  VkBuffer buffer;
  VkDeviceMemory memory;
  std::uint32_t memory_type;
  VkDeviceSize memory_size;
  if (!util::CreateDedicatedAllocationBuffer(&device, size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                             util::MemoryPurpose::kUpload, buffer, memory,
                                             &memory_type, &memory_size)) {
    return false;
  }
  bool written = false;
  VkCommandPool pool = VK_NULL_HANDLE;
  void* mapping;
  if (dfn.vkMapMemory(vk_device, memory, 0, VK_WHOLE_SIZE, 0, &mapping) == VK_SUCCESS) {
    std::memcpy(mapping, pixels.data(), size);
    util::FlushMappedMemoryRange(&device, memory, memory_type, 0, memory_size, size);
    dfn.vkUnmapMemory(vk_device, memory);
    VkCommandPoolCreateInfo pool_info = {};
    pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pool_info.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    pool_info.queueFamilyIndex = device.queue_family_graphics_compute();
    if (dfn.vkCreateCommandPool(vk_device, &pool_info, nullptr, &pool) != VK_SUCCESS) {
      pool = VK_NULL_HANDLE;
    }
    VkCommandBufferAllocateInfo buffer_info = {};
    buffer_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    buffer_info.commandPool = pool;
    buffer_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    buffer_info.commandBufferCount = 1;
    VkCommandBuffer command_buffer;
    VkCommandBufferBeginInfo begin = {};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (pool &&
        dfn.vkAllocateCommandBuffers(vk_device, &buffer_info, &command_buffer) == VK_SUCCESS &&
        dfn.vkBeginCommandBuffer(command_buffer, &begin) == VK_SUCCESS) {
      VkImageMemoryBarrier barrier = {};
      barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
      barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
      barrier.oldLayout = written_before ? VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL
                                         : VK_IMAGE_LAYOUT_UNDEFINED;
      barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
      barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      barrier.image = image;
      barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
      // Earlier paints may still read the previous refresh.
      dfn.vkCmdPipelineBarrier(command_buffer,
                               written_before ? VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT
                                              : VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                               VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                               &barrier);
      VkBufferImageCopy region = {};
      region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      region.imageExtent = {width, height, 1};
      dfn.vkCmdCopyBufferToImage(command_buffer, buffer, image,
                                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
      barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
      barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
      barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
      barrier.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
      dfn.vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_TRANSFER_BIT,
                               VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0, nullptr, 0, nullptr,
                               1, &barrier);
      if (dfn.vkEndCommandBuffer(command_buffer) == VK_SUCCESS) {
        ui::vulkan::VulkanSubmissionTracker tracker(&device);
        {
          ui::vulkan::VulkanSubmissionTracker::FenceAcquisition fence =
              tracker.AcquireFenceToAdvanceSubmission();
          VkSubmitInfo submit = {};
          submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
          submit.commandBufferCount = 1;
          submit.pCommandBuffers = &command_buffer;
          ui::vulkan::VulkanDevice::Queue::Acquisition queue =
              device.AcquireQueue(device.queue_family_graphics_compute(), 0);
          written = dfn.vkQueueSubmit(queue.queue, 1, &submit, fence.fence()) == VK_SUCCESS;
          if (!written) fence.SubmissionFailedOrDropped();
        }
        written = written && tracker.AwaitSubmissionCompletion(1);
      }
    }
  }
  if (pool) dfn.vkDestroyCommandPool(vk_device, pool, nullptr);
  dfn.vkDestroyBuffer(vk_device, buffer, nullptr);
  dfn.vkFreeMemory(vk_device, memory, nullptr);
  return written;
}

}  // namespace qel::test
