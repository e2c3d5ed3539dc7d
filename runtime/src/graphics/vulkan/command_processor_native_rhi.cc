// The Vulkan command processor's side of the native rendering interface:
// the device it owns, and the commands that device records into the open
// submission's deferred command buffer.

#include "graphics/vulkan/command_processor.h"

namespace qel::graphics::vulkan {

// Created on the first call and returned from the member afterwards. With no Vulkan device the
// result is null and nothing is stored, so a later call tries again; a null from the creation is
// likewise retried.
nrhi::Device* VulkanCommandProcessor::GetOrCreateNativeRhiDevice() {
  if (native_rhi_device_) return native_rhi_device_;
  if (!GetVulkanDevice()) return nullptr;
  native_rhi_device_ = CreateNativeRhiDevice(this);
  return native_rhi_device_;
}

const ui::vulkan::VulkanDevice* VulkanCommandProcessor::GetNativeRhiVulkanDevice() const {
  return GetVulkanDevice();
}

// The native pass is not noted as open in any member here, so the caller has to pair this with
// CmdVkEndRenderPass itself.
void VulkanCommandProcessor::CmdVkBeginRenderPass(const VkRenderPassBeginInfo& begin) {
  // A pass of the processor's own may still be open, and barriers pushed
  // before the pass must not land inside it.
  SubmitBarriers(true);
  // Inline contents mean the draws of the pass are recorded straight into this same command
  // buffer, not into secondary ones.
  deferred_command_buffer_.CmdVkBeginRenderPass(&begin, VK_SUBPASS_CONTENTS_INLINE);
}

// Ends the pass begun by CmdVkBeginRenderPass. It is distinct from EndRenderPass, which the copy
// methods call to close a pass of the processor's own.
void VulkanCommandProcessor::CmdVkEndRenderPass() { deferred_command_buffer_.CmdVkEndRenderPass(); }

// Binding here bypasses the guest path's tracking, so everything that tracking remembers about the
// bound pipeline is dropped right after.
void VulkanCommandProcessor::CmdVkBindPipeline(VkPipeline pipeline) {
  deferred_command_buffer_.CmdVkBindPipeline(VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  // The guest path skips binds it believes current; a native pipeline also
  // makes the dynamic state it does not declare undefined.
  current_guest_graphics_pipeline_ = VK_NULL_HANDLE;
  current_external_graphics_pipeline_ = VK_NULL_HANDLE;
  current_guest_graphics_pipeline_layout_ = nullptr;
  // All flags are set because the pipeline may have left any of these states undefined. The next
  // UpdateDynamicState then records values again even if they equal its cached ones, except for
  // those the interlock path skips.
  dynamic_state_dirty_.fill(true);
}

// The sets go to the graphics bind point, the one guest draws use too. Dropping both the layout
// and the bound flag makes the next guest draw bind its sets again instead of relying on disturbed
// ones.
void VulkanCommandProcessor::CmdVkBindDescriptorSets(VkPipelineLayout layout,
                                                     std::uint32_t first_set,
                                                     std::uint32_t set_count,
                                                     const VkDescriptorSet* sets,
                                                     std::uint32_t dynamic_offset_count,
                                                     const std::uint32_t* dynamic_offsets) {
  deferred_command_buffer_.CmdVkBindDescriptorSets(VK_PIPELINE_BIND_POINT_GRAPHICS, layout,
                                                   first_set, set_count, sets,
                                                   dynamic_offset_count, dynamic_offsets);
  // Another layout's sets disturb the guest sets bound before them.
  current_guest_graphics_pipeline_layout_ = nullptr;
  shared_memory_and_edram_descriptor_set_bound_ = false;
}

void VulkanCommandProcessor::CmdVkBindIndexBuffer(VkBuffer buffer, VkDeviceSize offset,
                                                  VkIndexType index_type) {
  deferred_command_buffer_.CmdVkBindIndexBuffer(buffer, offset, index_type);
}

void VulkanCommandProcessor::CmdVkBindVertexBuffers(std::uint32_t first_binding,
                                                    std::uint32_t binding_count,
                                                    const VkBuffer* buffers,
                                                    const VkDeviceSize* offsets) {
  deferred_command_buffer_.CmdVkBindVertexBuffers(first_binding, binding_count, buffers, offsets);
}

void VulkanCommandProcessor::CmdVkClearAttachments(std::uint32_t attachment_count,
                                                   const VkClearAttachment* attachments,
                                                   std::uint32_t rect_count,
                                                   const VkClearRect* rects) {
  deferred_command_buffer_.CmdVkClearAttachments(attachment_count, attachments, rect_count, rects);
}

// No layout transition is recorded here: the image must already be in the layout passed when the
// copy executes, so the caller issues that barrier first.
void VulkanCommandProcessor::CmdVkCopyBufferToImage(VkBuffer buffer, VkImage image,
                                                    VkImageLayout layout,
                                                    std::uint32_t region_count,
                                                    const VkBufferImageCopy* regions) {
  // Transfers happen outside render passes; the device closes its own.
  EndRenderPass();
  deferred_command_buffer_.CmdVkCopyBufferToImage(buffer, image, layout, region_count, regions);
}

// Needs the same conditions as the upload direction: no pass open, including a native one, which
// EndRenderPass here is not told about, and the image already in the given layout.
void VulkanCommandProcessor::CmdVkCopyImageToBuffer(VkImage image, VkImageLayout layout,
                                                    VkBuffer buffer, std::uint32_t region_count,
                                                    const VkBufferImageCopy* regions) {
  EndRenderPass();
  deferred_command_buffer_.CmdVkCopyImageToBuffer(image, layout, buffer, region_count, regions);
}

void VulkanCommandProcessor::CmdVkDraw(std::uint32_t vertex_count, std::uint32_t instance_count,
                                       std::uint32_t first_vertex,
                                       std::uint32_t first_instance) {
  deferred_command_buffer_.CmdVkDraw(vertex_count, instance_count, first_vertex, first_instance);
}

// vertex_offset is signed and is added to each index after it is fetched, so a negative value is
// valid as long as the sum is a vertex that exists.
void VulkanCommandProcessor::CmdVkDrawIndexed(std::uint32_t index_count,
                                              std::uint32_t instance_count,
                                              std::uint32_t first_index,
                                              std::int32_t vertex_offset,
                                              std::uint32_t first_instance) {
  deferred_command_buffer_.CmdVkDrawIndexed(index_count, instance_count, first_index,
                                            vertex_offset, first_instance);
}

// Goes straight to the command buffer, past SetViewport and the guest value it keeps. The flag
// tells the guest path that its viewport is no longer the one in effect, so an unchanged guest
// viewport is still recorded again.
void VulkanCommandProcessor::CmdVkSetViewport(const VkViewport& viewport) {
  deferred_command_buffer_.CmdVkSetViewport(0, 1, &viewport);
  dynamic_state_dirty_[kDynamicStateViewport] = true;
}

// As with the viewport, the guest scissor has been replaced behind the guest path's back. Without
// the flag, a guest draw with an unchanged scissor would be clipped to the native rectangle.
void VulkanCommandProcessor::CmdVkSetScissor(const VkRect2D& scissor) {
  deferred_command_buffer_.CmdVkSetScissor(0, 1, &scissor);
  dynamic_state_dirty_[kDynamicStateScissor] = true;
}

}  // namespace qel::graphics::vulkan
