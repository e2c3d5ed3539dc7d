#pragma once

// The Vulkan implementation of the native rendering interface (native_rhi.h):
// its entry points for the Vulkan command processor, and the Vulkan handles
// behind a device and a texture for code that talks to Vulkan itself (the VR
// binding submits the output image to the headset runtime).
//
// The device counts time in its processor's submission numbers and gives GPU
// objects back only once the processor has completed every submission that
// may use them. It sees the processor only through NativeRhiVulkanProcessor,
// which the Vulkan command processor implements with its own barrier and
// timestamp operations (hence their return values, which the device
// ignores); the device's tests put a small stand-in in its place.

#include <cstdint>

#include "qel/graphics/draw_bucket.h"
#include "qel/graphics/native_rhi.h"
#include "qel/ui/vulkan/vulkan_api.h"
#include "qel/ui/vulkan/vulkan_device.h"

namespace qel::graphics::vulkan {

// What the native device needs of the command processor that owns it. The
// submission numbers are read from any thread (the program's workers destroy
// objects too), so they must be atomic reads; the rest only from the thread
// that records native frames, between the processor's begin and end of a
// submission.
class NativeRhiVulkanProcessor {
 public:
  // The provider's device, which outlives the native device.
  virtual const ui::vulkan::VulkanDevice* GetNativeRhiVulkanDevice() const = 0;
  // The last submission the GPU has finished.
  virtual std::uint64_t GetCompletedSubmission() const = 0;
  // Submitted and not yet known to be finished.
  virtual std::uint64_t GetSubmissionsInFlight() const = 0;

  // Commands recorded into the current submission's deferred command
  // buffer, replayed in order at submission. Arrays are copied during the
  // call.
  virtual void CmdVkBeginRenderPass(const VkRenderPassBeginInfo& begin) = 0;
  virtual void CmdVkEndRenderPass() = 0;
  // Graphics bind point.
  virtual void CmdVkBindPipeline(VkPipeline pipeline) = 0;
  virtual void CmdVkBindDescriptorSets(VkPipelineLayout layout, std::uint32_t first_set,
                                       std::uint32_t set_count, const VkDescriptorSet* sets,
                                       std::uint32_t dynamic_offset_count,
                                       const std::uint32_t* dynamic_offsets) = 0;
  virtual void CmdVkBindIndexBuffer(VkBuffer buffer, VkDeviceSize offset,
                                    VkIndexType index_type) = 0;
  virtual void CmdVkBindVertexBuffers(std::uint32_t first_binding, std::uint32_t binding_count,
                                      const VkBuffer* buffers, const VkDeviceSize* offsets) = 0;
  virtual void CmdVkClearAttachments(std::uint32_t attachment_count,
                                     const VkClearAttachment* attachments,
                                     std::uint32_t rect_count, const VkClearRect* rects) = 0;
  virtual void CmdVkCopyBufferToImage(VkBuffer buffer, VkImage image, VkImageLayout layout,
                                      std::uint32_t region_count,
                                      const VkBufferImageCopy* regions) = 0;
  virtual void CmdVkCopyImageToBuffer(VkImage image, VkImageLayout layout, VkBuffer buffer,
                                      std::uint32_t region_count,
                                      const VkBufferImageCopy* regions) = 0;
  virtual void CmdVkDraw(std::uint32_t vertex_count, std::uint32_t instance_count,
                         std::uint32_t first_vertex, std::uint32_t first_instance) = 0;
  virtual void CmdVkDrawIndexed(std::uint32_t index_count, std::uint32_t instance_count,
                                std::uint32_t first_index, std::int32_t vertex_offset,
                                std::uint32_t first_instance) = 0;
  // Viewport and scissor 0, count 1.
  virtual void CmdVkSetViewport(const VkViewport& viewport) = 0;
  virtual void CmdVkSetScissor(const VkRect2D& scissor) = 0;

  // Barriers wait in the processor's pending batch until SubmitBarriers
  // records them as one pipeline barrier; an image barrier on an image that
  // already has one pending merges with it. False when the barrier was
  // dropped as a no-op (skip_if_equal and nothing changes).
  virtual bool PushBufferMemoryBarrier(VkBuffer buffer, VkDeviceSize offset, VkDeviceSize size,
                                       VkPipelineStageFlags src_stages,
                                       VkPipelineStageFlags dst_stages, VkAccessFlags src_access,
                                       VkAccessFlags dst_access, std::uint32_t src_queue_family,
                                       std::uint32_t dst_queue_family,
                                       bool skip_if_equal) = 0;
  virtual bool PushImageMemoryBarrier(VkImage image, const VkImageSubresourceRange& range,
                                      VkPipelineStageFlags src_stages,
                                      VkPipelineStageFlags dst_stages, VkAccessFlags src_access,
                                      VkAccessFlags dst_access, VkImageLayout old_layout,
                                      VkImageLayout new_layout, std::uint32_t src_queue_family,
                                      std::uint32_t dst_queue_family, bool skip_if_equal) = 0;
  // end_render_pass: ends the processor's own render pass even with no
  // barrier pending. True when barriers were recorded.
  virtual bool SubmitBarriers(bool end_render_pass) = 0;
  // Attributes the following GPU work to a timing bucket: kNative the
  // native frame, kNatCommit to kNatTail the native sub-buckets 0 to 10.
  // The start query's index, or UINT32_MAX when nothing was recorded.
  virtual std::uint32_t BeginGpuTimestampedDraw(perf::DrawBucket bucket) = 0;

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

// Opens a native frame on the presenter's image inside the processor's open
// submission and returns the device's command list, handing out the output
// texture that wraps the image. written_before: the image holds an earlier
// frame in SHADER_READ_ONLY_OPTIMAL; otherwise its contents may go. Null for
// a device of another backend.
nrhi::Cmd* NativeRhiBeginFrame(nrhi::Device* device, VkImage image, VkImageView view,
                               bool written_before, std::uint32_t width, std::uint32_t height,
                               nrhi::Texture** output_texture);
// Finishes the frame's recording (open pass, pending clears, barriers); does
// not submit.
void NativeRhiEndFrame(nrhi::Device* device);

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
