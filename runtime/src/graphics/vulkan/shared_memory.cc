#include "graphics/vulkan/shared_memory.h"

#include "graphics/vulkan/command_processor.h"
#include "qel/core/logging.h"
#include "qel/ui/vulkan/vulkan_util.h"

namespace qel::graphics::vulkan {

VulkanSharedMemory::VulkanSharedMemory(VulkanCommandProcessor& command_processor,
                                       memory::Memory& memory,
                                       VkPipelineStageFlags guest_shader_pipeline_stages)
    : SharedMemory(memory),
      command_processor_(command_processor),
      guest_shader_pipeline_stages_(guest_shader_pipeline_stages) {}

VulkanSharedMemory::~VulkanSharedMemory() { Shutdown(true); }

bool VulkanSharedMemory::Initialize() {
  if (!InitializeCommon()) {
    QEL_LOG_ERROR(log::gpu(), "Shared memory: Failed to watch guest physical memory");
    return false;
  }
  const ui::vulkan::VulkanDevice* device = command_processor_.GetVulkanDevice();
  constexpr VkBufferUsageFlags kUsage =
      VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
      VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT;
  if (!ui::vulkan::util::CreateDedicatedAllocationBuffer(
          device, kBufferSize, kUsage, ui::vulkan::util::MemoryPurpose::kDeviceLocal, buffer_,
          buffer_memory_)) {
    QEL_LOG_ERROR(log::gpu(), "Shared memory: Failed to create the {} MB buffer",
                  kBufferSize >> 20);
    Shutdown();
    return false;
  }
  return true;
}

void VulkanSharedMemory::Shutdown(bool from_destructor) {
  if (buffer_ || buffer_memory_) {
    const ui::vulkan::VulkanDevice* device = command_processor_.GetVulkanDevice();
    if (buffer_) device->functions().vkDestroyBuffer(device->device(), buffer_, nullptr);
    if (buffer_memory_) device->functions().vkFreeMemory(device->device(), buffer_memory_, nullptr);
    buffer_ = VK_NULL_HANDLE;
    buffer_memory_ = VK_NULL_HANDLE;
  }
  // Repeating it (the base's destructor does) is harmless.
  (void)from_destructor;
  ShutdownCommon();
}

bool VulkanSharedMemory::UploadRanges(const std::vector<Range>& upload_page_ranges) {
  if (upload_page_ranges.empty()) return true;
  if (!upload_refusal_logged_) {
    upload_refusal_logged_ = true;
    QEL_LOG_ERROR(log::gpu(), "Shared memory: uploads into the GPU copy are not available");
  }
  return false;
}

}  // namespace qel::graphics::vulkan
