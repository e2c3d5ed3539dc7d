#pragma once

// The Vulkan implementation of the native rendering interface (native_rhi.h):
// its entry points for the Vulkan command processor, and the Vulkan handles
// behind a device and a texture for code that talks to Vulkan itself (the VR
// binding submits the output image to the headset runtime).
//
// The device counts time in its processor's submission numbers and gives GPU
// objects back only once the processor has completed every submission that
// may use them. It sees the processor only through NativeRhiVulkanProcessor,
// which the Vulkan command processor implements.

#include <cstdint>

#include "qel/graphics/native_rhi.h"
#include "qel/ui/vulkan/vulkan_api.h"
#include "qel/ui/vulkan/vulkan_device.h"

namespace qel::graphics::vulkan {

// What the native device needs of the command processor that owns it. The
// submission numbers are read from any thread (the program's workers destroy
// objects too), so they must be atomic reads; the rest only from the thread
// that records native frames.
class NativeRhiVulkanProcessor {
 public:
  // The provider's device, which outlives the native device.
  virtual const ui::vulkan::VulkanDevice* GetNativeRhiVulkanDevice() const = 0;
  // The last submission the GPU has finished.
  virtual std::uint64_t GetCompletedSubmission() const = 0;
  // Submitted and not yet known to be finished.
  virtual std::uint64_t GetSubmissionsInFlight() const = 0;

 protected:
  virtual ~NativeRhiVulkanProcessor() = default;
};

// The processor's native device, made on the first frame that has a native
// renderer and destroyed (after the GPU has finished the current submission)
// when its context shuts down. Never null: a device whose allocator could not
// be made still answers, and each create operation then fails with its
// error line.
nrhi::Device* CreateNativeRhiDevice(NativeRhiVulkanProcessor* processor);
// Ignores null.
void DestroyNativeRhiDevice(nrhi::Device* device);

// The Vulkan objects behind a native device made by CreateNativeRhiDevice.
struct NativeRhiVulkanHandles {
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical_device = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  // The graphics queue the processor submits to.
  std::uint32_t queue_family_index = UINT32_MAX;
  std::uint32_t queue_index = 0;
  const ui::vulkan::VulkanDevice* vulkan_device = nullptr;

  // Anything submitted to the queue outside the processor is submitted
  // while holding this.
  ui::vulkan::VulkanDevice::Queue::Acquisition AcquireQueue() const {
    return vulkan_device->AcquireQueue(queue_family_index, queue_index);
  }
};

// False, leaving the record as it was, for null or a device of another
// backend.
bool GetNativeRhiVulkanHandles(nrhi::Device* device, NativeRhiVulkanHandles* handles);

// The Vulkan image behind a native texture.
struct NativeRhiVulkanImage {
  VkImage image = VK_NULL_HANDLE;
  // The view it is drawn through as an attachment (an output texture's is
  // the presenter's); null until first needed.
  VkImageView view = VK_NULL_HANDLE;
  VkFormat format = VK_FORMAT_UNDEFINED;
  // The layout the device last moved it to.
  VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
};

// False, leaving the record as it was, for null or a texture of another
// backend.
bool GetNativeRhiVulkanImage(nrhi::Texture* texture, NativeRhiVulkanImage* image);

}  // namespace qel::graphics::vulkan
