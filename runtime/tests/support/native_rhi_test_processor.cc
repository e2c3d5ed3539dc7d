/*
 * Records Vulkan commands on a real device and keeps a text log of them, so that a test can check
 * both the GPU's result and the calls that led to it. The bind, draw, clear and copy methods add a
 * log entry and then record into the command buffer that Recording opens on demand. Barriers are
 * gathered until SubmitBarriers writes them as one pipeline barrier. Submit sends the buffer off
 * with a fence, WaitIdle waits for the fences and moves the submission counts along, and Finish
 * does both. Recording requires that the device was created.
 */
#include "qel_test/native_rhi_test_processor.h"

#include <cstdio>

namespace qel::test {

NativeRhiTestProcessor::NativeRhiTestProcessor()
    : created_(CreateVulkanTestDevice(true, false)) {
  // Without a device the object stays empty, as the pool and everything recorded from it need one.
  if (!created_.device) return;
  const ui::vulkan::VulkanDevice& device = *created_.device;
  VkCommandPoolCreateInfo pool_info = {};
  pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  // Must be the family whose queue Submit uses, since a command buffer may go only to queues of
  // its pool's family.
  pool_info.queueFamilyIndex = device.queue_family_graphics_compute();
  if (device.functions().vkCreateCommandPool(device.device(), &pool_info, nullptr,
                                             &command_pool_) != VK_SUCCESS) {
    command_pool_ = VK_NULL_HANDLE;
  }
}

NativeRhiTestProcessor::~NativeRhiTestProcessor() {
  if (!created_.device) return;
  // What was recorded and never submitted still runs, so that every object
  // it names is finished with before the device goes.
  if (recording_) Submit();
  // A pool must not be destroyed while one of its command buffers is pending on the GPU.
  // Destroying it frees the buffers along with it.
  WaitIdle();
  if (command_pool_) {
    created_.device->functions().vkDestroyCommandPool(created_.device->device(), command_pool_,
                                                      nullptr);
  }
}

// Returns the open command buffer, or allocates and begins one. Submit clears recording_, so the
// first command after it starts a new buffer; the handle is therefore fetched for each command and
// not kept across a submission.
VkCommandBuffer NativeRhiTestProcessor::Recording() {
  if (recording_) return recording_;
  const ui::vulkan::VulkanDevice& device = *created_.device;
  const ui::vulkan::VulkanDevice::Functions& f = device.functions();
  VkCommandBufferAllocateInfo allocate_info = {};
  allocate_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  allocate_info.commandPool = command_pool_;
  allocate_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  allocate_info.commandBufferCount = 1;
  f.vkAllocateCommandBuffers(device.device(), &allocate_info, &recording_);
  VkCommandBufferBeginInfo begin_info = {};
  begin_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  // Each buffer is submitted once and then dropped.
  begin_info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  f.vkBeginCommandBuffer(recording_, &begin_info);
  return recording_;
}

std::size_t NativeRhiTestProcessor::Count(const std::string& prefix) const {
  std::size_t count = 0;
  // rfind at position 0 matches at the start of the entry and nowhere else. The prefix "Draw"
  // therefore counts both "Draw" and "DrawIndexed" entries, and an empty prefix counts the whole
  // log.
  for (const std::string& entry : log_) count += entry.rfind(prefix, 0) == 0;
  return count;
}

// Pending barriers are not flushed here or by the other commands. The caller has to call
// SubmitBarriers before the pass, or they would be recorded after the work they were meant to
// precede.
void NativeRhiTestProcessor::CmdVkBeginRenderPass(const VkRenderPassBeginInfo& begin) {
  // The text takes at most 33 bytes: 16 for the name and space, 16 hex digits and the terminator.
  // The handle lets a test tell one render pass from another.
  char text[64];
  std::snprintf(text, sizeof(text), "BeginRenderPass %llx",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(begin.renderPass)));
  log_.push_back(text);
  created_.device->functions().vkCmdBeginRenderPass(Recording(), &begin,
                                                    VK_SUBPASS_CONTENTS_INLINE);
}

void NativeRhiTestProcessor::CmdVkEndRenderPass() {
  log_.push_back("EndRenderPass");
  created_.device->functions().vkCmdEndRenderPass(Recording());
}

void NativeRhiTestProcessor::CmdVkBindPipeline(VkPipeline pipeline) {
  log_.push_back("BindPipeline");
  created_.device->functions().vkCmdBindPipeline(Recording(), VK_PIPELINE_BIND_POINT_GRAPHICS,
                                                 pipeline);
}

void NativeRhiTestProcessor::CmdVkBindDescriptorSets(VkPipelineLayout layout,
                                                     std::uint32_t first_set,
                                                     std::uint32_t set_count,
                                                     const VkDescriptorSet* sets,
                                                     std::uint32_t dynamic_offset_count,
                                                     const std::uint32_t* dynamic_offsets) {
  // With first set 1, two sets and dynamic offsets 256 and 512 the entry reads "BindDescriptorSets
  // first 1 count 2 offsets 256,512". Without dynamic offsets it ends in the space after
  // "offsets".
  std::string text = "BindDescriptorSets first " + std::to_string(first_set) + " count " +
                     std::to_string(set_count) + " offsets ";
  for (std::uint32_t i = 0; i < dynamic_offset_count; ++i) {
    text += (i ? "," : "") + std::to_string(dynamic_offsets[i]);
  }
  log_.push_back(text);
  created_.device->functions().vkCmdBindDescriptorSets(
      Recording(), VK_PIPELINE_BIND_POINT_GRAPHICS, layout, first_set, set_count, sets,
      dynamic_offset_count, dynamic_offsets);
}

void NativeRhiTestProcessor::CmdVkBindIndexBuffer(VkBuffer buffer, VkDeviceSize offset,
                                                  VkIndexType index_type) {
  log_.push_back("BindIndexBuffer");
  created_.device->functions().vkCmdBindIndexBuffer(Recording(), buffer, offset, index_type);
}

void NativeRhiTestProcessor::CmdVkBindVertexBuffers(std::uint32_t first_binding,
                                                    std::uint32_t binding_count,
                                                    const VkBuffer* buffers,
                                                    const VkDeviceSize* offsets) {
  log_.push_back("BindVertexBuffers");
  created_.device->functions().vkCmdBindVertexBuffers(Recording(), first_binding, binding_count,
                                                      buffers, offsets);
}

void NativeRhiTestProcessor::CmdVkClearAttachments(std::uint32_t attachment_count,
                                                   const VkClearAttachment* attachments,
                                                   std::uint32_t rect_count,
                                                   const VkClearRect* rects) {
  log_.push_back("ClearAttachments");
  created_.device->functions().vkCmdClearAttachments(Recording(), attachment_count, attachments,
                                                     rect_count, rects);
}

void NativeRhiTestProcessor::CmdVkCopyBufferToImage(VkBuffer buffer, VkImage image,
                                                    VkImageLayout layout,
                                                    std::uint32_t region_count,
                                                    const VkBufferImageCopy* regions) {
  // The log describes the first region, so there must be at least one, as Vulkan itself demands;
  // the command still gets them all. An entry looks like "CopyBufferToImage rowLength 64 extent
  // 16x16x1".
  log_.push_back("CopyBufferToImage rowLength " + std::to_string(regions[0].bufferRowLength) +
                 " extent " + std::to_string(regions[0].imageExtent.width) + "x" +
                 std::to_string(regions[0].imageExtent.height) + "x" +
                 std::to_string(regions[0].imageExtent.depth));
  created_.device->functions().vkCmdCopyBufferToImage(Recording(), buffer, image, layout,
                                                      region_count, regions);
}

void NativeRhiTestProcessor::CmdVkCopyImageToBuffer(VkImage image, VkImageLayout layout,
                                                    VkBuffer buffer, std::uint32_t region_count,
                                                    const VkBufferImageCopy* regions) {
  log_.push_back("CopyImageToBuffer");
  created_.device->functions().vkCmdCopyImageToBuffer(Recording(), image, layout, buffer,
                                                      region_count, regions);
}

void NativeRhiTestProcessor::CmdVkDraw(std::uint32_t vertex_count, std::uint32_t instance_count,
                                       std::uint32_t first_vertex, std::uint32_t first_instance) {
  log_.push_back("Draw");
  created_.device->functions().vkCmdDraw(Recording(), vertex_count, instance_count, first_vertex,
                                         first_instance);
}

void NativeRhiTestProcessor::CmdVkDrawIndexed(std::uint32_t index_count,
                                              std::uint32_t instance_count,
                                              std::uint32_t first_index,
                                              std::int32_t vertex_offset,
                                              std::uint32_t first_instance) {
  log_.push_back("DrawIndexed");
  created_.device->functions().vkCmdDrawIndexed(Recording(), index_count, instance_count,
                                                first_index, vertex_offset, first_instance);
}

void NativeRhiTestProcessor::CmdVkSetViewport(const VkViewport& viewport) {
  char text[96];
  // %g drops trailing zeros, so a full 1280x720 viewport reads "Viewport 0 0 1280 720". The depth
  // range is passed on but not logged.
  std::snprintf(text, sizeof(text), "Viewport %g %g %g %g", viewport.x, viewport.y,
                viewport.width, viewport.height);
  log_.push_back(text);
  created_.device->functions().vkCmdSetViewport(Recording(), 0, 1, &viewport);
}

void NativeRhiTestProcessor::CmdVkSetScissor(const VkRect2D& scissor) {
  log_.push_back("Scissor " + std::to_string(scissor.offset.x) + " " +
                 std::to_string(scissor.offset.y) + " " + std::to_string(scissor.extent.width) +
                 " " + std::to_string(scissor.extent.height));
  created_.device->functions().vkCmdSetScissor(Recording(), 0, 1, &scissor);
}

// Buffer barriers are queued one by one without merging. The unnamed last argument is ignored, so
// the barrier waits for the next SubmitBarriers whatever it says.
bool NativeRhiTestProcessor::PushBufferMemoryBarrier(
    VkBuffer buffer, VkDeviceSize offset, VkDeviceSize size, VkPipelineStageFlags src_stages,
    VkPipelineStageFlags dst_stages, VkAccessFlags src_access, VkAccessFlags dst_access,
    std::uint32_t src_queue_family, std::uint32_t dst_queue_family, bool) {
  log_.push_back("BufferBarrier");
  VkBufferMemoryBarrier barrier = {};
  barrier.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
  barrier.srcAccessMask = src_access;
  barrier.dstAccessMask = dst_access;
  barrier.srcQueueFamilyIndex = src_queue_family;
  barrier.dstQueueFamilyIndex = dst_queue_family;
  barrier.buffer = buffer;
  barrier.offset = offset;
  barrier.size = size;
  buffer_barriers_.push_back(barrier);
  // vkCmdPipelineBarrier takes one pair of stage masks for all its barriers, so the stages of a
  // batch are combined.
  barrier_src_stages_ |= src_stages;
  barrier_dst_stages_ |= dst_stages;
  return true;
}

bool NativeRhiTestProcessor::PushImageMemoryBarrier(
    VkImage image, const VkImageSubresourceRange& range, VkPipelineStageFlags src_stages,
    VkPipelineStageFlags dst_stages, VkAccessFlags src_access, VkAccessFlags dst_access,
    VkImageLayout old_layout, VkImageLayout new_layout, std::uint32_t src_queue_family,
    std::uint32_t dst_queue_family, bool) {
  // Logged before any merging, so the log shows each transition asked for, even where two become
  // one barrier.
  log_.push_back("ImageBarrier " + std::to_string(old_layout) + " -> " +
                 std::to_string(new_layout));
  barrier_src_stages_ |= src_stages;
  barrier_dst_stages_ |= dst_stages;
  // Barriers within one vkCmdPipelineBarrier have no order among themselves, so two transitions of
  // one image cannot be chained there. UNDEFINED to TRANSFER_DST, then TRANSFER_DST to
  // SHADER_READ_ONLY, becomes UNDEFINED to SHADER_READ_ONLY. The match is by image handle alone
  // and keeps the first barrier's range, source access and queue families, so barriers batched for
  // one image should cover the same subresources.
  for (VkImageMemoryBarrier& pending : image_barriers_) {
    if (pending.image == image) {
      // Merged: from the first barrier's layout to the last one's.
      pending.dstAccessMask = dst_access;
      pending.newLayout = new_layout;
      return true;
    }
  }
  VkImageMemoryBarrier barrier = {};
  barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  barrier.srcAccessMask = src_access;
  barrier.dstAccessMask = dst_access;
  barrier.oldLayout = old_layout;
  barrier.newLayout = new_layout;
  barrier.srcQueueFamilyIndex = src_queue_family;
  barrier.dstQueueFamilyIndex = dst_queue_family;
  barrier.image = image;
  barrier.subresourceRange = range;
  image_barriers_.push_back(barrier);
  return true;
}

// Returns false and logs nothing when no barrier is pending, so the "SubmitBarriers" entries count
// the pipeline barriers really recorded.
bool NativeRhiTestProcessor::SubmitBarriers(bool) {
  if (image_barriers_.empty() && buffer_barriers_.empty()) return false;
  log_.push_back("SubmitBarriers");
  // A stage mask of zero is not allowed here without extra features. Top of pipe as the source
  // waits for nothing, and bottom of pipe as the destination holds nothing back.
  created_.device->functions().vkCmdPipelineBarrier(
      Recording(),
      barrier_src_stages_ ? barrier_src_stages_
                          : VkPipelineStageFlags(VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT),
      barrier_dst_stages_ ? barrier_dst_stages_
                          : VkPipelineStageFlags(VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT),
      0, 0,
      nullptr, static_cast<std::uint32_t>(buffer_barriers_.size()), buffer_barriers_.data(),
      static_cast<std::uint32_t>(image_barriers_.size()), image_barriers_.data());
  image_barriers_.clear();
  buffer_barriers_.clear();
  // Without this the next batch would inherit stages it has no use for and wait longer than it
  // asked to.
  barrier_src_stages_ = 0;
  barrier_dst_stages_ = 0;
  return true;
}

// No GPU timing takes place: the log entry is the whole effect, and every draw gets the same value
// back.
std::uint32_t NativeRhiTestProcessor::BeginGpuTimestampedDraw(perf::DrawBucket bucket) {
  log_.push_back("Timestamp " + std::to_string(static_cast<std::uint32_t>(bucket)));
  return UINT32_MAX;
}

// Ends the open command buffer and sends it off without waiting. The callback, if given, can add
// last commands after everything recorded so far. With nothing recorded an empty buffer is opened
// and submitted, so the counts still move.
void NativeRhiTestProcessor::Submit(const std::function<void(VkCommandBuffer)>& record) {
  const ui::vulkan::VulkanDevice& device = *created_.device;
  const ui::vulkan::VulkanDevice::Functions& f = device.functions();
  // Barriers still pending belong to this submission and would otherwise slip into the next one.
  SubmitBarriers(true);
  Submission submission;
  submission.command_buffer = Recording();
  // Cleared before the callback runs, so the callback has to use the buffer it is handed; a CmdVk
  // method called from inside it would open another one.
  recording_ = VK_NULL_HANDLE;
  if (record) record(submission.command_buffer);
  f.vkEndCommandBuffer(submission.command_buffer);
  VkFenceCreateInfo fence_info = {};
  fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  f.vkCreateFence(device.device(), &fence_info, nullptr, &submission.fence);
  VkSubmitInfo submit_info = {};
  submit_info.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit_info.commandBufferCount = 1;
  submit_info.pCommandBuffers = &submission.command_buffer;
  {
    // The enclosing braces keep the queue acquired just for the submit itself.
    ui::vulkan::VulkanDevice::Queue::Acquisition queue =
        device.AcquireQueue(device.queue_family_graphics_compute(), 0);
    f.vkQueueSubmit(queue.queue, 1, &submit_info, submission.fence);
  }
  pending_.push_back(submission);
  // Each submission adds one here, and WaitIdle later moves it over to completed_.
  ++in_flight_;
}

// Waits for the submissions in the order they were made and destroys their fences. The sum of the
// two counts stays the same: 5 completed and 2 in flight become 7 and 0.
void NativeRhiTestProcessor::WaitIdle() {
  const ui::vulkan::VulkanDevice& device = *created_.device;
  const ui::vulkan::VulkanDevice::Functions& f = device.functions();
  for (const Submission& submission : pending_) {
    f.vkWaitForFences(device.device(), 1, &submission.fence, VK_TRUE, UINT64_MAX);
    f.vkDestroyFence(device.device(), submission.fence, nullptr);
    // Completed first, as a processor does: a reader summing the two never
    // sees the current number go down.
    ++completed_;
    --in_flight_;
  }
  // The command buffers stay allocated until the pool goes.
  if (!pending_.empty()) f.vkResetCommandPool(device.device(), command_pool_, 0);
  pending_.clear();
}

// Submits when a buffer is open or a barrier is pending. Calling it again with nothing new makes
// no empty submission and leaves the counts alone.
void NativeRhiTestProcessor::Finish() {
  if (recording_ || !image_barriers_.empty() || !buffer_barriers_.empty()) Submit();
  WaitIdle();
}

// Places the counts at values of the test's choosing. Submissions already pending still move one
// each from in_flight_ to completed_ when waited for, so in_flight should not be below their
// number, or the unsigned count would wrap.
void NativeRhiTestProcessor::SetSubmissionNumbers(std::uint64_t completed,
                                                  std::uint64_t in_flight) {
  completed_ = completed;
  in_flight_ = in_flight;
}

}  // namespace qel::test
