#pragma once

// The GPU copy of guest physical memory: one device-local buffer of 512 MiB
// with a dedicated allocation, read by guest shaders as storage buffers and
// by copies and index fetches. The page tracking is the base's. The upload
// of invalid ranges and the usage barriers are still to come: until then
// UploadRanges refuses, so requests for ranges not yet valid fail.
//
// Owned by the VulkanCommandProcessor; "GPU Commands" thread.

#include <cstdint>
#include <vector>

#include "graphics/shared_memory.h"
#include "qel/ui/vulkan/vulkan_device.h"

namespace qel::graphics::vulkan {

class VulkanCommandProcessor;

class VulkanSharedMemory : public SharedMemory {
 public:
  VulkanSharedMemory(VulkanCommandProcessor& command_processor, memory::Memory& memory,
                     VkPipelineStageFlags guest_shader_pipeline_stages);
  ~VulkanSharedMemory() override;

  // False after an error line; what was made is released.
  bool Initialize();
  void Shutdown(bool from_destructor = false);

  void CompletedSubmissionUpdated() {}
  void EndSubmission() {}

  VkBuffer buffer() const { return buffer_; }

 protected:
  bool UploadRanges(const std::vector<Range>& upload_page_ranges) override;

 private:
  VulkanCommandProcessor& command_processor_;
  VkPipelineStageFlags guest_shader_pipeline_stages_;
  VkBuffer buffer_ = VK_NULL_HANDLE;
  VkDeviceMemory buffer_memory_ = VK_NULL_HANDLE;
  bool upload_refusal_logged_ = false;
};

}  // namespace qel::graphics::vulkan
