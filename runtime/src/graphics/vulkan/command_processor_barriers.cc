// Barrier batching and render-pass entry of the Vulkan command processor.

#include "graphics/vulkan/command_processor.h"
#include "qel/ui/vulkan/vulkan_provider.h"

namespace qel::graphics::vulkan {

namespace {

// Whether [offset_a, offset_a + size_a) and the other range intersect; a
// size of VK_WHOLE_SIZE runs to the end.
bool RangesOverlap(VkDeviceSize offset_a, VkDeviceSize size_a, VkDeviceSize offset_b,
                   VkDeviceSize size_b) {
  // The sentinel test comes first because adding an offset to VK_WHOLE_SIZE, the largest 64-bit
  // value, could wrap and make an open-ended range look short. Ranges that only touch do not
  // intersect: with offset 0, size 256 and a second offset of 256, 0 + 256 <= 256 holds.
  const bool a_before_b = size_a != VK_WHOLE_SIZE && offset_a + size_a <= offset_b;
  const bool b_before_a = size_b != VK_WHOLE_SIZE && offset_b + size_b <= offset_a;
  return !a_before_b && !b_before_a;
}

// Same test for mip levels or array layers, where `remaining` is the count that means "to the
// end". The sums are widened to 64 bits so they cannot wrap. Level 0 with count 1 against level 1
// with the remaining count gives 0 + 1 <= 1, so the two are disjoint.
bool CountedRangesOverlap(std::uint32_t first_a, std::uint32_t count_a, std::uint32_t first_b,
                          std::uint32_t count_b, std::uint32_t remaining) {
  const bool a_before_b = count_a != remaining && std::uint64_t(first_a) + count_a <= first_b;
  const bool b_before_a = count_b != remaining && std::uint64_t(first_b) + count_b <= first_a;
  return !a_before_b && !b_before_a;
}

// Aspects, mip levels and array layers must all intersect. A depth-only and a stencil-only range
// of one image therefore never conflict and can share a group.
bool SubresourcesOverlap(const VkImageSubresourceRange& a, const VkImageSubresourceRange& b) {
  return (a.aspectMask & b.aspectMask) &&
         CountedRangesOverlap(a.baseMipLevel, a.levelCount, b.baseMipLevel, b.levelCount,
                              VK_REMAINING_MIP_LEVELS) &&
         CountedRangesOverlap(a.baseArrayLayer, a.layerCount, b.baseArrayLayer, b.layerCount,
                              VK_REMAINING_ARRAY_LAYERS);
}

}  // namespace

// Queues a buffer barrier in the open group; nothing is recorded until SubmitBarriers. The result
// is false only when the barrier is skipped as redundant, and true even when it is folded into one
// already queued.
bool VulkanCommandProcessor::PushBufferMemoryBarrier(
    VkBuffer buffer, VkDeviceSize offset, VkDeviceSize size, VkPipelineStageFlags src_stage_mask,
    VkPipelineStageFlags dst_stage_mask, VkAccessFlags src_access_mask,
    VkAccessFlags dst_access_mask, std::uint32_t src_queue_family_index,
    std::uint32_t dst_queue_family_index, bool skip_if_equal) {
  // Callers that need a dependency between identical states, such as one write after another, must
  // pass skip_if_equal as false, or the barrier is dropped here.
  if (skip_if_equal && src_stage_mask == dst_stage_mask && src_access_mask == dst_access_mask &&
      src_queue_family_index == dst_queue_family_index) {
    return false;
  }
  PassStateChanged();
  // Only the first overlapping barrier decides: the same transition widens
  // the open group's stages, a different one must come after it.
  for (std::size_t i = current_pending_barrier_.buffer_memory_barriers_offset;
       i < pending_barriers_buffer_memory_barriers_.size(); ++i) {
    // The scan starts at the open group's offset, since barriers in closed groups are already
    // ordered before whatever is added now. This reference must not be used after the emplace_back
    // below, which may reallocate the vector.
    const VkBufferMemoryBarrier& pending = pending_barriers_buffer_memory_barriers_[i];
    if (pending.buffer != buffer || !RangesOverlap(pending.offset, pending.size, offset, size)) {
      continue;
    }
    // Stage masks are left out of the comparison because they belong to the group rather than to
    // the single barrier; a match only has to add its stages.
    if (pending.offset == offset && pending.size == size &&
        pending.srcAccessMask == src_access_mask && pending.dstAccessMask == dst_access_mask &&
        pending.srcQueueFamilyIndex == src_queue_family_index &&
        pending.dstQueueFamilyIndex == dst_queue_family_index) {
      current_pending_barrier_.src_stage_mask |= src_stage_mask;
      current_pending_barrier_.dst_stage_mask |= dst_stage_mask;
      return true;
    }
    // Barriers within one vkCmdPipelineBarrier have no order among themselves, so a different
    // transition of overlapping memory needs a later command. With three buffer barriers queued,
    // the split moves the open group's offset to 3 and the new barrier becomes its first entry.
    SplitPendingBarrier();
    break;
  }
  // One pair of stage masks covers the whole group, so each added barrier widens the wait for all
  // the others in it.
  current_pending_barrier_.src_stage_mask |= src_stage_mask;
  current_pending_barrier_.dst_stage_mask |= dst_stage_mask;
  VkBufferMemoryBarrier& barrier = pending_barriers_buffer_memory_barriers_.emplace_back();
  barrier.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
  barrier.pNext = nullptr;
  barrier.srcAccessMask = src_access_mask;
  barrier.dstAccessMask = dst_access_mask;
  barrier.srcQueueFamilyIndex = src_queue_family_index;
  barrier.dstQueueFamilyIndex = dst_queue_family_index;
  barrier.buffer = buffer;
  barrier.offset = offset;
  barrier.size = size;
  return true;
}

// Image counterpart of PushBufferMemoryBarrier, with the same return values. Images are compared
// only with queued images, so buffer and image barriers can gather in one group.
bool VulkanCommandProcessor::PushImageMemoryBarrier(
    VkImage image, const VkImageSubresourceRange& subresource_range,
    VkPipelineStageFlags src_stage_mask, VkPipelineStageFlags dst_stage_mask,
    VkAccessFlags src_access_mask, VkAccessFlags dst_access_mask, VkImageLayout old_layout,
    VkImageLayout new_layout, std::uint32_t src_queue_family_index,
    std::uint32_t dst_queue_family_index, bool skip_if_equal) {
  // A layout change is never skipped, even when stages, accesses and queue families are all equal.
  if (skip_if_equal && src_stage_mask == dst_stage_mask && src_access_mask == dst_access_mask &&
      old_layout == new_layout && src_queue_family_index == dst_queue_family_index) {
    return false;
  }
  PassStateChanged();
  for (std::size_t i = current_pending_barrier_.image_memory_barriers_offset;
       i < pending_barriers_image_memory_barriers_.size(); ++i) {
    const VkImageMemoryBarrier& pending = pending_barriers_image_memory_barriers_[i];
    if (pending.image != image ||
        !SubresourcesOverlap(pending.subresourceRange, subresource_range)) {
      continue;
    }
    const VkImageSubresourceRange& range = pending.subresourceRange;
    // The range must match exactly, not just overlap: folding a transition of mips 0-3 into a
    // queued one for mip 0 would leave mips 1-3 in their old layout.
    if (range.aspectMask == subresource_range.aspectMask &&
        range.baseMipLevel == subresource_range.baseMipLevel &&
        range.levelCount == subresource_range.levelCount &&
        range.baseArrayLayer == subresource_range.baseArrayLayer &&
        range.layerCount == subresource_range.layerCount &&
        pending.srcAccessMask == src_access_mask && pending.dstAccessMask == dst_access_mask &&
        pending.oldLayout == old_layout && pending.newLayout == new_layout &&
        pending.srcQueueFamilyIndex == src_queue_family_index &&
        pending.dstQueueFamilyIndex == dst_queue_family_index) {
      current_pending_barrier_.src_stage_mask |= src_stage_mask;
      current_pending_barrier_.dst_stage_mask |= dst_stage_mask;
      return true;
    }
    // Keeps chained transitions in order. If undefined to transfer destination is queued and
    // transfer destination to shader read arrives for the same mips, the second lands in a new
    // group and so in a later command.
    SplitPendingBarrier();
    break;
  }
  current_pending_barrier_.src_stage_mask |= src_stage_mask;
  current_pending_barrier_.dst_stage_mask |= dst_stage_mask;
  VkImageMemoryBarrier& barrier = pending_barriers_image_memory_barriers_.emplace_back();
  barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  barrier.pNext = nullptr;
  barrier.srcAccessMask = src_access_mask;
  barrier.dstAccessMask = dst_access_mask;
  barrier.oldLayout = old_layout;
  barrier.newLayout = new_layout;
  barrier.srcQueueFamilyIndex = src_queue_family_index;
  barrier.dstQueueFamilyIndex = dst_queue_family_index;
  barrier.image = image;
  barrier.subresourceRange = subresource_range;
  return true;
}

// Closes the open group and starts an empty one. A group stores only where its barriers start in
// the two shared vectors; its end is the start of the next group, or the vector's size for the
// last.
void VulkanCommandProcessor::SplitPendingBarrier() {
  const std::size_t buffer_count = pending_barriers_buffer_memory_barriers_.size();
  const std::size_t image_count = pending_barriers_image_memory_barriers_.size();
  // Nonzero stage masks alone keep a group alive, since a pipeline barrier without memory barriers
  // is still an execution dependency. Calling this on an empty group does nothing, so empty
  // commands are not queued.
  if (!current_pending_barrier_.src_stage_mask && !current_pending_barrier_.dst_stage_mask &&
      current_pending_barrier_.buffer_memory_barriers_offset >= buffer_count &&
      current_pending_barrier_.image_memory_barriers_offset >= image_count) {
    return;
  }
  PassStateChanged();
  pending_barriers_.push_back(current_pending_barrier_);
  current_pending_barrier_ = {0, 0, buffer_count, image_count};
}

// Records every queued group in order and returns whether there were any. Queued barriers end the
// render pass whatever the argument says; force_end_render_pass matters only when nothing is
// queued.
bool VulkanCommandProcessor::SubmitBarriers(bool force_end_render_pass) {
  // Moves the open group into pending_barriers_, so that the emptiness test and the loop below see
  // everything.
  SplitPendingBarrier();
  if (pending_barriers_.empty()) {
    if (force_end_render_pass) EndRenderPass();
    return false;
  }
  // Vulkan heavily restricts pipeline barriers inside a render pass instance, so the pass is
  // closed before the first one is recorded.
  EndRenderPass();
  const std::size_t buffer_count = pending_barriers_buffer_memory_barriers_.size();
  const std::size_t image_count = pending_barriers_image_memory_barriers_.size();
  for (std::size_t i = 0; i < pending_barriers_.size(); ++i) {
    const PendingBarrier& group = pending_barriers_[i];
    const bool last = i + 1 == pending_barriers_.size();
    // With five buffer barriers and two groups starting at 0 and 3, the first group covers indices
    // 0-2 and the last covers 3-4. A group may have none of one kind, in which case its count is 0
    // and its pointer null.
    const std::size_t buffer_end =
        last ? buffer_count : pending_barriers_[i + 1].buffer_memory_barriers_offset;
    const std::size_t image_end =
        last ? image_count : pending_barriers_[i + 1].image_memory_barriers_offset;
    const std::size_t buffer_barriers = buffer_end - group.buffer_memory_barriers_offset;
    const std::size_t image_barriers = image_end - group.image_memory_barriers_offset;
    // A zero stage mask is not generally valid for this command, so an empty source becomes top of
    // pipe, which waits for nothing, and an empty destination becomes bottom of pipe, which holds
    // nothing back.
    deferred_command_buffer_.CmdVkPipelineBarrier(
        group.src_stage_mask ? group.src_stage_mask
                             : VkPipelineStageFlags(VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT),
        group.dst_stage_mask ? group.dst_stage_mask
                             : VkPipelineStageFlags(VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT),
        0, 0,
        nullptr, std::uint32_t(buffer_barriers),
        buffer_barriers
            ? pending_barriers_buffer_memory_barriers_.data() + group.buffer_memory_barriers_offset
            : nullptr,
        std::uint32_t(image_barriers),
        image_barriers
            ? pending_barriers_image_memory_barriers_.data() + group.image_memory_barriers_offset
            : nullptr);
  }
  PassStateChanged();
  pending_barriers_buffer_memory_barriers_.clear();
  pending_barriers_image_memory_barriers_.clear();
  pending_barriers_.clear();
  // The stage masks are already zero after SplitPendingBarrier, but the offsets still equal the
  // old vector sizes. Left at 5, say, they would make the push methods miss new barriers queued
  // from index 0.
  current_pending_barrier_.buffer_memory_barriers_offset = 0;
  current_pending_barrier_.image_memory_barriers_offset = 0;
  return true;
}

bool VulkanCommandProcessor::UsesDynamicRendering() const {
  return QEL_FLAG(vulkan_dynamic_rendering) && GetVulkanDevice()->properties().dynamicRendering;
}

// Enters the pass for the render target cache's current attachments, or keeps the open one if it
// already matches and no barriers intervene.
void VulkanCommandProcessor::SubmitBarriersAndEnterRenderTargetCacheRenderPass(
    VkRenderPass render_pass, const VulkanRenderTargetCache::Framebuffer* framebuffer) {
  const bool dynamic_rendering = UsesDynamicRendering();
  // Dynamic rendering has no render pass object, so null is stored and compared, and the
  // framebuffer pointer alone tells passes apart.
  const VkRenderPass expected_render_pass = dynamic_rendering ? VK_NULL_HANDLE : render_pass;
  // Evaluated before SubmitBarriers, which empties the queue and may end the pass this condition
  // looks at.
  if (!pending_barriers_.empty() || current_pending_barrier_.src_stage_mask ||
      current_pending_barrier_.dst_stage_mask || !render_pass_open_ ||
      current_framebuffer_ != framebuffer || current_render_pass_ != expected_render_pass) {
    BeginGpuTimestampedDraw(perf::DrawBucket::kPassEntry);
  }
  // What SubmitBarriers would find to submit; most draws have nothing.
  const bool barriers_pending =
      !pending_barriers_.empty() || current_pending_barrier_.src_stage_mask ||
      current_pending_barrier_.dst_stage_mask ||
      current_pending_barrier_.buffer_memory_barriers_offset <
          pending_barriers_buffer_memory_barriers_.size() ||
      current_pending_barrier_.image_memory_barriers_offset <
          pending_barriers_image_memory_barriers_.size();
  if (barriers_pending) SubmitBarriers(false);
  // Checked after the barriers are submitted, because submitting them ends the pass and it must
  // then be entered again.
  if (render_pass_open_ && current_framebuffer_ == framebuffer &&
      current_render_pass_ == expected_render_pass) {
    return;
  }
  EndRenderPass();
  PassStateChanged();
  current_render_pass_ = expected_render_pass;
  current_framebuffer_ = framebuffer;
  if (dynamic_rendering) {
    // These attachments come from the cache's last update, so that update must have been made for
    // this same framebuffer.
    const VulkanRenderTargetCache::RenderingAttachments& attachments =
        render_target_cache_->GetLastUpdateRenderingAttachments();
    VkRenderingInfo rendering_info = {};
    rendering_info.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    rendering_info.renderArea.extent = framebuffer->host_extent;
    rendering_info.layerCount = 1;
    rendering_info.colorAttachmentCount = attachments.color_count;
    rendering_info.pColorAttachments = attachments.color_count ? attachments.color : nullptr;
    // The structure type doubles as a presence marker; without it the pointer stays null and the
    // pass has no depth attachment. Stencil works the same way.
    if (attachments.depth.sType == VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO) {
      rendering_info.pDepthAttachment = &attachments.depth;
    }
    if (attachments.stencil.sType == VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO) {
      rendering_info.pStencilAttachment = &attachments.stencil;
    }
    deferred_command_buffer_.CmdVkBeginRendering(&rendering_info);
  } else {
    // No clear values are supplied, so the render pass must not have attachments that use a clear
    // load operation.
    VkRenderPassBeginInfo begin_info = {};
    begin_info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    begin_info.renderPass = render_pass;
    begin_info.framebuffer = framebuffer->framebuffer;
    begin_info.renderArea.extent = framebuffer->host_extent;
    deferred_command_buffer_.CmdVkBeginRenderPass(&begin_info, VK_SUBPASS_CONTENTS_INLINE);
  }
  render_pass_open_ = true;
  // Runs only when a pass has just been begun, since the clears are to be recorded inside it; the
  // early return above skips it.
  render_target_cache_->FlushDeferredResolveClearsIntoEnteredRenderPass(framebuffer->host_extent);
}

// Variant for a single attachment given by the caller instead of the cache's attachment set. It
// does not flush deferred resolve clears.
void VulkanCommandProcessor::SubmitBarriersAndEnterRenderTargetCacheRenderPass(
    VkRenderPass render_pass, const VulkanRenderTargetCache::Framebuffer* framebuffer,
    VkImageView attachment_view, bool is_depth_stencil) {
  SubmitBarriers(false);
  const bool dynamic_rendering = UsesDynamicRendering();
  const VkRenderPass expected_render_pass = dynamic_rendering ? VK_NULL_HANDLE : render_pass;
  // attachment_view is not compared, so it has to be the view that belongs to this framebuffer.
  if (render_pass_open_ && current_framebuffer_ == framebuffer &&
      current_render_pass_ == expected_render_pass) {
    return;
  }
  EndRenderPass();
  PassStateChanged();
  current_render_pass_ = expected_render_pass;
  current_framebuffer_ = framebuffer;
  if (dynamic_rendering) {
    VkRenderingAttachmentInfo attachment = {};
    attachment.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    attachment.imageView = attachment_view;
    attachment.imageLayout = is_depth_stencil ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL
                                              : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    attachment.resolveMode = VK_RESOLVE_MODE_NONE;
    // Load and store keep the existing contents, so leaving the pass for a barrier and entering it
    // again loses nothing.
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo rendering_info = {};
    rendering_info.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    rendering_info.renderArea.extent = framebuffer->host_extent;
    rendering_info.layerCount = 1;
    // Depth and stencil share one attachment description, and the color count stays zero.
    if (is_depth_stencil) {
      rendering_info.pDepthAttachment = &attachment;
      rendering_info.pStencilAttachment = &attachment;
    } else {
      rendering_info.colorAttachmentCount = 1;
      rendering_info.pColorAttachments = &attachment;
    }
    deferred_command_buffer_.CmdVkBeginRendering(&rendering_info);
  } else {
    VkRenderPassBeginInfo begin_info = {};
    begin_info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    begin_info.renderPass = render_pass;
    begin_info.framebuffer = framebuffer->framebuffer;
    begin_info.renderArea.extent = framebuffer->host_extent;
    deferred_command_buffer_.CmdVkBeginRenderPass(&begin_info, VK_SUBPASS_CONTENTS_INLINE);
  }
  render_pass_open_ = true;
}

}  // namespace qel::graphics::vulkan
