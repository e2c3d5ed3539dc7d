// Submissions, frames and fences of the Vulkan command processor.

#include <chrono>

#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/pipeline_cache.h"
#include "graphics/vulkan/primitive_processor.h"
#include "graphics/vulkan/render_target_cache.h"
#include "graphics/vulkan/shared_memory.h"
#include "graphics/vulkan/texture_cache.h"
#include "qel/core/logging.h"
#include "qel/graphics/graphics_system.h"
#include "qel/ui/presenter.h"
#include "qel/ui/vulkan/vulkan_upload_buffer_pool.h"

namespace qel::graphics::vulkan {

// Makes sure a submission is open and, for a guest command, a frame too. It returns at once when
// nothing has to be opened, so it can be called before each piece of recording. On false nothing
// new was opened, and the caller must not record.
bool VulkanCommandProcessor::BeginSubmission(bool is_guest_command) {
  if (device_lost_) return false;
  const bool opening_frame = is_guest_command && !frame_open_;
  if (submission_open_ && !opening_frame) return true;

  // Room for the frame: frame N waits for the last submission of N - 3.
  const std::uint64_t await_submission =
      opening_frame ? closed_frame_submissions_[frame_current_ % kMaxFramesInFlight] : 0;
  // Zero awaits nothing and only collects what has already finished. If the wait fails, the
  // completed number stays below the target and the frame isn't opened.
  CheckSubmissionFenceAndDeviceLoss(await_submission);
  if (device_lost_ || GetCompletedSubmission() < await_submission) return false;

  if (opening_frame) {
    const std::uint64_t completed = GetCompletedSubmission();
    // The wait above proves that frame N - 3 is done; the loop then looks for later ones. Opening
    // frame 10 starts from 7 and tries 8 and 9. The maximum keeps the subtraction from wrapping
    // during the first frames.
    const std::uint64_t oldest = std::max<std::uint64_t>(frame_current_, kMaxFramesInFlight);
    frame_completed_ = oldest - kMaxFramesInFlight;
    for (std::uint64_t frame = oldest - (kMaxFramesInFlight - 1); frame < frame_current_;
         ++frame) {
      // Frames complete in order, so the first unfinished one ends the search.
      if (closed_frame_submissions_[frame % kMaxFramesInFlight] > completed) break;
      frame_completed_ = frame;
    }
  }

  // Skipped when a guest command opens a frame inside a submission that is already open: the
  // commands recorded so far must be kept.
  if (!submission_open_) {
    submission_open_ = true;
    deferred_command_buffer_.Reset();
    // A new command buffer starts with no state.
    dynamic_state_dirty_.fill(true);
    shared_memory_and_edram_descriptor_set_bound_ = false;
    descriptor_sets_bound_ = 0;
    PassStateChanged();
    current_render_pass_ = VK_NULL_HANDLE;
    current_framebuffer_ = nullptr;
    render_pass_open_ = false;
    current_guest_graphics_pipeline_ = VK_NULL_HANDLE;
    current_external_graphics_pipeline_ = VK_NULL_HANDLE;
    current_external_compute_pipeline_ = VK_NULL_HANDLE;
    current_guest_graphics_pipeline_layout_ = nullptr;
    if (primitive_processor_) primitive_processor_->BeginSubmission();
    if (texture_cache_) texture_cache_->BeginSubmission(GetCurrentSubmission());
  }

  // The rest is done once per frame, while the part above is done once per submission, of which a
  // frame can have several.
  if (!opening_frame) return true;

  frame_open_ = true;
  ResetFrameDebugStatistics();
  // Constant buffers and transient descriptors are per frame.
  current_constant_buffers_up_to_date_ = 0;
  shared_memory_and_edram_descriptor_set_bound_ = false;
  std::fill(std::begin(current_float_constant_map_vertex_),
            std::end(current_float_constant_map_vertex_), 0);
  std::fill(std::begin(current_float_constant_map_pixel_),
            std::end(current_float_constant_map_pixel_), 0);
  // Relies on frame_completed_ as worked out above: pages used by later frames may still be read
  // by the GPU.
  if (constant_upload_pool_) constant_upload_pool_->Reclaim(frame_completed_);
  ReclaimSingleTransientDescriptors();
  BeginDrawBindingsFrame();
  BeginDrawFrame();
  if (primitive_processor_) primitive_processor_->BeginFrame();
  if (texture_cache_) texture_cache_->BeginFrame();
  EvictOldReadbackBuffers(resolve_readback_buffers_);
  EvictOldReadbackBuffers(memexport_readback_buffers_);
  BeginGpuTimestampFrame();
  return true;
}

// Replays the deferred commands into a real command buffer and submits it; on a swap it also
// closes the frame, even with no submission open. The submission number and the object lists move
// on only after a successful submit, so the failure returns before that leave submission_open_
// set.
bool VulkanCommandProcessor::EndSubmission(bool is_swap) {
  const ui::vulkan::VulkanDevice* vulkan_device = GetVulkanDevice();
  const ui::vulkan::VulkanDevice::Functions& dfn = vulkan_device->functions();
  const VkDevice device = vulkan_device->device();

  if (submission_open_) {
    // The fence, semaphore and command buffer are obtained before anything is ended, so a failed
    // creation returns with the recording untouched.
    if (fences_free_.empty()) {
      VkFenceCreateInfo fence_info = {};
      fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
      VkFence fence;
      if (dfn.vkCreateFence(device, &fence_info, nullptr, &fence) != VK_SUCCESS) {
        QEL_LOG_ERROR(log::gpu(), "Failed to create a Vulkan fence");
        return false;
      }
      fences_free_.push_back(fence);
    }
    // The semaphore is needed only to order pending sparse binds ahead of the command buffer.
    if (!sparse_memory_binds_.empty() && semaphores_free_.empty()) {
      VkSemaphoreCreateInfo semaphore_info = {};
      semaphore_info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
      VkSemaphore semaphore;
      if (dfn.vkCreateSemaphore(device, &semaphore_info, nullptr, &semaphore) != VK_SUCCESS) {
        QEL_LOG_ERROR(log::gpu(), "Failed to create a Vulkan semaphore");
        return false;
      }
      semaphores_free_.push_back(semaphore);
    }
    // Each command buffer has a pool of its own, so it can be recycled by resetting the pool
    // without touching buffers still in flight.
    if (command_buffers_writable_.empty()) {
      CommandBuffer command_buffer;
      VkCommandPoolCreateInfo pool_info = {};
      pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
      pool_info.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
      pool_info.queueFamilyIndex = vulkan_device->queue_family_graphics_compute();
      if (dfn.vkCreateCommandPool(device, &pool_info, command_pool_allocator_.callbacks(),
                                  &command_buffer.pool) !=
          VK_SUCCESS) {
        QEL_LOG_ERROR(log::gpu(), "Failed to create a Vulkan command pool");
        return false;
      }
      VkCommandBufferAllocateInfo allocate_info = {};
      allocate_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
      allocate_info.commandPool = command_buffer.pool;
      allocate_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
      allocate_info.commandBufferCount = 1;
      if (dfn.vkAllocateCommandBuffers(device, &allocate_info, &command_buffer.buffer) !=
          VK_SUCCESS) {
        QEL_LOG_ERROR(log::gpu(), "Failed to allocate a Vulkan command buffer");
        dfn.vkDestroyCommandPool(device, command_buffer.pool, command_pool_allocator_.callbacks());
        return false;
      }
      command_buffers_writable_.push_back(command_buffer);
    }
  }

  // A swap without an open frame closes none and doesn't advance the frame number.
  const bool closing_frame = is_swap && frame_open_;
  if (closing_frame) {
    if (texture_cache_) texture_cache_->EndFrame();
    if (primitive_processor_) primitive_processor_->EndFrame();
  } else if (!submission_open_) {
    // Nothing is open and no frame is to be closed, which counts as success.
    return true;
  }

  if (submission_open_) {
    // The render pass is closed first, since the barriers and timestamps recorded further down
    // belong after it.
    EndRenderPass();
    EndOcclusionQueryForSubmissionEnd();
    if (pipeline_cache_) pipeline_cache_->EndSubmission();
    if (render_target_cache_) render_target_cache_->EndSubmission();
    if (primitive_processor_) primitive_processor_->EndSubmission();
    if (shared_memory_) shared_memory_->EndSubmission();
    // Constants written by the CPU have to be flushed before the submit that makes the GPU read
    // them.
    if (constant_upload_pool_) constant_upload_pool_->FlushWrites();

    if (!sparse_memory_binds_.empty()) {
      sparse_buffer_bind_infos_temp_.clear();
      sparse_buffer_bind_infos_temp_.reserve(sparse_buffer_binds_.size());
      for (const SparseBufferBind& bind : sparse_buffer_binds_) {
        VkSparseBufferMemoryBindInfo& info = sparse_buffer_bind_infos_temp_.emplace_back();
        info.buffer = bind.buffer;
        info.bindCount = bind.bind_count;
        // Pointers are formed only now because sparse_memory_binds_ can move while it grows. The
        // stored offsets survive that: two binds followed by three give offsets 0 and 2.
        info.pBinds = sparse_memory_binds_.data() + bind.bind_offset;
      }
      VkBindSparseInfo bind_sparse_info = {};
      bind_sparse_info.sType = VK_STRUCTURE_TYPE_BIND_SPARSE_INFO;
      bind_sparse_info.bufferBindCount = std::uint32_t(sparse_buffer_bind_infos_temp_.size());
      bind_sparse_info.pBufferBinds = sparse_buffer_bind_infos_temp_.data();
      // The bind signals this semaphore and the submit below waits for it, so the stages in the
      // wait mask don't run before the memory is bound.
      bind_sparse_info.signalSemaphoreCount = 1;
      bind_sparse_info.pSignalSemaphores = &semaphores_free_.back();
      VkResult bind_sparse_result;
      {
        // The acquisition lives only in this block, so the queue isn't held while the result is
        // handled.
        ui::vulkan::VulkanDevice::Queue::Acquisition queue =
            vulkan_device->AcquireQueue(vulkan_device->queue_family_sparse_binding(), 0);
        bind_sparse_result = dfn.vkQueueBindSparse(queue.queue, 1, &bind_sparse_info, VK_NULL_HANDLE);
      }
      if (bind_sparse_result != VK_SUCCESS) {
        QEL_LOG_ERROR(log::gpu(), "Failed to submit Vulkan sparse binds");
        return false;
      }
      // The semaphore changes lists only after the bind succeeded. Its stage mask is pushed with
      // it, as Vulkan matches the two arrays by index.
      current_submission_wait_semaphores_.push_back(semaphores_free_.back());
      semaphores_free_.pop_back();
      current_submission_wait_stage_masks_.push_back(sparse_bind_wait_stage_mask_);
      sparse_bind_wait_stage_mask_ = 0;
      sparse_buffer_binds_.clear();
      sparse_memory_binds_.clear();
    }

    // Pending barriers must enter the deferred buffer before Execute, or they would miss this
    // submission.
    SubmitBarriers(true);
    if (closing_frame) EndGpuTimestampFrame();

    // This is a copy of the entry, which stays in the writable list until the submit has
    // succeeded.
    const CommandBuffer command_buffer = command_buffers_writable_.back();
    // Resetting is allowed because a pool comes back to the writable list only after its
    // submission has completed.
    if (dfn.vkResetCommandPool(device, command_buffer.pool, 0) != VK_SUCCESS) {
      QEL_LOG_ERROR(log::gpu(), "Failed to reset a Vulkan command pool");
      return false;
    }
    VkCommandBufferBeginInfo begin_info = {};
    begin_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin_info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (dfn.vkBeginCommandBuffer(command_buffer.buffer, &begin_info) != VK_SUCCESS) {
      QEL_LOG_ERROR(log::gpu(), "Failed to begin a Vulkan command buffer");
      return false;
    }
    deferred_command_buffer_.Execute(command_buffer.buffer);
    // Recorded straight into the real command buffer, so it comes after all the deferred commands,
    // including the end of the timestamp frame.
    if (closing_frame) ResolveGpuTimestampFrame(command_buffer.buffer);
    if (dfn.vkEndCommandBuffer(command_buffer.buffer) != VK_SUCCESS) {
      QEL_LOG_ERROR(log::gpu(), "Failed to end a Vulkan command buffer");
      return false;
    }

    const VkFence fence = fences_free_.back();
    // Fences come back to the free list still signalled, and vkQueueSubmit requires an unsignalled
    // one.
    if (dfn.vkResetFences(device, 1, &fence) != VK_SUCCESS) {
      QEL_LOG_ERROR(log::gpu(), "Failed to reset a Vulkan submission fence");
      return false;
    }
    VkSubmitInfo submit_info = {};
    submit_info.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    if (!current_submission_wait_semaphores_.empty()) {
      submit_info.waitSemaphoreCount = std::uint32_t(current_submission_wait_semaphores_.size());
      submit_info.pWaitSemaphores = current_submission_wait_semaphores_.data();
      submit_info.pWaitDstStageMask = current_submission_wait_stage_masks_.data();
    }
    submit_info.commandBufferCount = 1;
    submit_info.pCommandBuffers = &command_buffer.buffer;
    VkResult submit_result;
    {
      ui::vulkan::VulkanDevice::Queue::Acquisition queue =
          vulkan_device->AcquireQueue(vulkan_device->queue_family_graphics_compute(), 0);
      submit_result = dfn.vkQueueSubmit(queue.queue, 1, &submit_info, fence);
    }
    if (submit_result != VK_SUCCESS) {
      QEL_LOG_ERROR(log::gpu(), "Failed to submit a Vulkan command buffer");
      // Only a lost device is reported as such; another failure returns false with device_lost_
      // unchanged.
      if (submit_result == VK_ERROR_DEVICE_LOST && !device_lost_) MarkDeviceLost();
      return false;
    }

    // Read before the in-flight count goes up below, since that moves GetCurrentSubmission on to
    // the next number.
    const std::uint64_t submission = GetCurrentSubmission();
    if (closing_frame) {
      GpuTimestampFrame& timestamp_frame = CurrentGpuTimestampFrame();
      if (timestamp_frame.frame == frame_current_) timestamp_frame.last_submission = submission;
    }
    // A semaphore can't be reused until the submission that waits on it has completed, so it is
    // stored with that number.
    for (VkSemaphore semaphore : current_submission_wait_semaphores_) {
      submissions_in_flight_semaphores_.emplace_back(submission, semaphore);
    }
    current_submission_wait_semaphores_.clear();
    current_submission_wait_stage_masks_.clear();
    command_buffers_submitted_.emplace_back(submission, command_buffer);
    command_buffers_writable_.pop_back();
    fences_free_.pop_back();
    submissions_in_flight_fences_.push_back(fence);
    // The release order goes with the atomic completed number: together they tell a reader how far
    // the submissions have come.
    submissions_in_flight_count_.store(submissions_in_flight_fences_.size(),
                                       std::memory_order_release);
    submission_open_ = false;
  }

  if (!closing_frame) return true;

  if (QEL_FLAG(clear_memory_page_state) && shared_memory_) {
    shared_memory_->SetSystemPageBlocksValidWithGpuDataWritten();
  }
  frame_open_ = false;
  EndDrawFrame();
  // The last submitted submission closes the frame.
  closed_frame_submissions_[frame_current_ % kMaxFramesInFlight] = GetCurrentSubmission() - 1;
  // The slot just written for frame N is read when N + 3 opens: frame 7 writes slot 1, and frame
  // 10 waits on slot 1.
  ++frame_current_;

  if (cache_clear_requested_) {
    // The caches can be cleared only when the GPU uses none of their objects, so everything is
    // awaited first. If that fails, the request stays set and is tried again when the next frame
    // closes.
    CheckSubmissionFenceAndDeviceLoss(GetCurrentSubmission());
    if (!submission_open_ && submissions_in_flight_fences_.empty()) {
      cache_clear_requested_ = false;
      DestroyScratchBuffer();
      DestroyWritableCommandBuffers();
      ClearTransientDescriptorPools();
      if (constant_upload_pool_) constant_upload_pool_->ClearCache();
      if (texture_cache_) texture_cache_->ClearCache();
      if (render_target_cache_) render_target_cache_->ClearCache();
      if (primitive_processor_) primitive_processor_->ClearCache();
      if (shared_memory_) shared_memory_->ClearCache();
    }
  }
  return true;
}

// Waits until the given submission has completed, collects any later ones that are also done, then
// recycles or destroys what they used. Zero makes it a pure poll. It returns nothing, so callers
// compare GetCompletedSubmission or check device_lost_ afterwards.
void VulkanCommandProcessor::CheckSubmissionFenceAndDeviceLoss(std::uint64_t await_submission) {
  if (device_lost_) return;
  if (await_submission >= GetCurrentSubmission()) {
    // An open submission has no fence in flight yet, so it has to be submitted before it can be
    // awaited. If that fails it stays open, which AwaitAllQueueOperationsCompletion checks.
    if (submission_open_) EndSubmission(false);
    // Everything submitted, with the numbers after that submit.
    await_submission = GetCurrentSubmission() - 1;
  }

  const ui::vulkan::VulkanDevice* vulkan_device = GetVulkanDevice();
  const ui::vulkan::VulkanDevice::Functions& dfn = vulkan_device->functions();
  const VkDevice device = vulkan_device->device();

  std::uint64_t completed = GetCompletedSubmission();
  std::size_t fences_completed = 0;
  bool lost = false;
  if (completed < await_submission) {
    // The fences are kept in submission order, the first belonging to the one after the completed
    // number. With 10 completed, awaiting 12 waits for the first two fences.
    const std::size_t fences_to_await = std::size_t(await_submission - completed);
    const auto wait_start = std::chrono::steady_clock::now();
    ++blocking_fence_wait_count_;
    last_awaited_submission_ = await_submission;
    const VkResult wait_result =
        dfn.vkWaitForFences(device, std::uint32_t(fences_to_await),
                            submissions_in_flight_fences_.data(), VK_TRUE, UINT64_MAX);
    ui::Presenter* presenter = graphics_system_->presenter();
    if (presenter && presenter->AreGuestFrameStatsEnabled()) {
      presenter->AddGuestFrameWaitMicroseconds(std::uint64_t(
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                wait_start)
              .count()));
    }
    if (wait_result == VK_SUCCESS) {
      fences_completed = fences_to_await;
    } else {
      QEL_LOG_ERROR(log::gpu(), "Failed to await submission completion Vulkan fences");
      // After any other error nothing counts as completed yet, and the polling below starts from
      // the first fence.
      if (wait_result == VK_ERROR_DEVICE_LOST) lost = true;
    }
  }
  // The rest only as far as they have signalled, in order.
  while (!lost && fences_completed < submissions_in_flight_fences_.size()) {
    // A timeout of zero turns the wait into a query; an unsignalled fence gives VK_TIMEOUT, which
    // ends the loop without marking the device lost.
    const VkResult poll_result = dfn.vkWaitForFences(
        device, 1, &submissions_in_flight_fences_[fences_completed], VK_TRUE, 0);
    if (poll_result == VK_SUCCESS) {
      ++fences_completed;
      continue;
    }
    if (poll_result == VK_ERROR_DEVICE_LOST) lost = true;
    break;
  }
  // After a loss nothing is recycled or destroyed here, and the completed number stays where it
  // was.
  if (lost) {
    MarkDeviceLost();
    return;
  }
  if (!fences_completed) return;

  // The finished fences are the first ones in the list, so the whole run moves in one step.
  // EndSubmission resets each before using it again.
  fences_free_.insert(fences_free_.end(), submissions_in_flight_fences_.begin(),
                      submissions_in_flight_fences_.begin() + std::ptrdiff_t(fences_completed));
  submissions_in_flight_fences_.erase(
      submissions_in_flight_fences_.begin(),
      submissions_in_flight_fences_.begin() + std::ptrdiff_t(fences_completed));
  completed += fences_completed;
  // Completed first: the current number stays the same across the two.
  submission_completed_.store(completed, std::memory_order_release);
  submissions_in_flight_count_.store(submissions_in_flight_fences_.size(),
                                     std::memory_order_release);

  // Entries were added in rising submission order, so looking at the front is enough.
  while (!submissions_in_flight_semaphores_.empty() &&
         submissions_in_flight_semaphores_.front().first <= completed) {
    semaphores_free_.push_back(submissions_in_flight_semaphores_.front().second);
    submissions_in_flight_semaphores_.pop_front();
  }
  // From here these command buffers are writable again, and EndSubmission may reset their pools.
  while (!command_buffers_submitted_.empty() &&
         command_buffers_submitted_.front().first <= completed) {
    command_buffers_writable_.push_back(command_buffers_submitted_.front().second);
    command_buffers_submitted_.pop_front();
  }

  // Called after the new completed number is stored, so a component that asks for it sees the same
  // value as this method.
  if (shared_memory_) shared_memory_->CompletedSubmissionUpdated();
  if (primitive_processor_) primitive_processor_->CompletedSubmissionUpdated();
  if (render_target_cache_) render_target_cache_->CompletedSubmissionUpdated();
  if (texture_cache_) texture_cache_->CompletedSubmissionUpdated(completed);
  ProcessGpuTimestampResults();

  // The number is the submission current when the handle was queued. A buffer queued under 12
  // stays while 11 is the last completed and goes once 12 is done.
  auto retire = [completed](auto& queue, auto destroy) {
    while (!queue.empty() && queue.front().first <= completed) {
      destroy(queue.front().second);
      queue.pop_front();
    }
  };
  // Dependent objects go first: framebuffers before the views they use, views before images, and
  // the memory after the buffers and images bound to it.
  retire(destroy_framebuffers_,
         [&](VkFramebuffer handle) { dfn.vkDestroyFramebuffer(device, handle, nullptr); });
  retire(destroy_image_views_,
         [&](VkImageView handle) { dfn.vkDestroyImageView(device, handle, nullptr); });
  retire(destroy_buffers_, [&](VkBuffer handle) { dfn.vkDestroyBuffer(device, handle, nullptr); });
  retire(destroy_images_, [&](VkImage handle) { dfn.vkDestroyImage(device, handle, nullptr); });
  retire(destroy_memory_,
         [&](VkDeviceMemory handle) { dfn.vkFreeMemory(device, handle, nullptr); });
}

// Passing the current number makes the call submit an open submission and wait for it too. A
// failed submit leaves it open and a failed wait leaves fences in flight, and either gives false.
// After true, BeginSubmission is needed before more recording.
bool VulkanCommandProcessor::AwaitAllQueueOperationsCompletion() {
  CheckSubmissionFenceAndDeviceLoss(GetCurrentSubmission());
  return !submission_open_ && submissions_in_flight_fences_.empty();
}

// With nothing open there is nothing to hold back. Otherwise pipelines still being created also
// forbid ending it.
bool VulkanCommandProcessor::CanEndSubmissionImmediately() const {
  if (!submission_open_) return true;
  // A borrowed scratch buffer is still being recorded into.
  return !scratch_buffer_used_ && !(pipeline_cache_ && pipeline_cache_->IsCreatingPipelines());
}

// Hands the work to the GPU early without a swap, so the frame stays open and the next
// BeginSubmission continues it.
void VulkanCommandProcessor::OnPrimaryBufferEnd() {
  if (QEL_FLAG(vulkan_submit_on_primary_buffer_end) && submission_open_ &&
      CanEndSubmissionImmediately()) {
    EndSubmission(false);
  }
}

void VulkanCommandProcessor::EndRenderPass() {
  if (!render_pass_open_) return;
  // A pass begun with dynamic rendering has no VkRenderPass, so a null handle selects the other
  // end command. The handle must be tested before it is cleared below.
  if (current_render_pass_ != VK_NULL_HANDLE) {
    deferred_command_buffer_.CmdVkEndRenderPass();
  } else {
    deferred_command_buffer_.CmdVkEndRendering();
  }
  PassStateChanged();
  current_render_pass_ = VK_NULL_HANDLE;
  current_framebuffer_ = nullptr;
  render_pass_open_ = false;
}

// Only queues the binds; EndSubmission carries them out ahead of the commands of this submission.
// The bind array is copied, so the caller may discard it on return.
void VulkanCommandProcessor::SparseBindBuffer(VkBuffer buffer, std::uint32_t bind_count,
                                              const VkSparseMemoryBind* binds,
                                              VkPipelineStageFlags wait_stage_mask) {
  if (!bind_count) return;
  // The current size of sparse_memory_binds_ is the offset of this buffer's first bind, so it must
  // be taken before the insert.
  sparse_buffer_binds_.push_back({buffer, sparse_memory_binds_.size(), bind_count});
  sparse_memory_binds_.insert(sparse_memory_binds_.end(), binds, binds + bind_count);
  // All the binds of a submission share one semaphore, so their wait stages are merged into one
  // mask.
  sparse_bind_wait_stage_mask_ |= wait_stage_mask;
}

// The handle stays alive until the current submission has completed, so commands already recorded
// may use it. With none open, the number is that of the next submission. It mustn't be recorded
// into later ones.
void VulkanCommandProcessor::DestroyWhenSubmissionCompleted(VkFramebuffer framebuffer) {
  destroy_framebuffers_.emplace_back(GetCurrentSubmission(), framebuffer);
}
void VulkanCommandProcessor::DestroyWhenSubmissionCompleted(VkImageView image_view) {
  destroy_image_views_.emplace_back(GetCurrentSubmission(), image_view);
}
void VulkanCommandProcessor::DestroyWhenSubmissionCompleted(VkBuffer buffer) {
  destroy_buffers_.emplace_back(GetCurrentSubmission(), buffer);
}
void VulkanCommandProcessor::DestroyWhenSubmissionCompleted(VkImage image) {
  destroy_images_.emplace_back(GetCurrentSubmission(), image);
}
void VulkanCommandProcessor::DestroyWhenSubmissionCompleted(VkDeviceMemory memory) {
  destroy_memory_.emplace_back(GetCurrentSubmission(), memory);
}

// From now on BeginSubmission returns false and the fence check returns at once, so neither opens
// nor recycles anything more.
void VulkanCommandProcessor::MarkDeviceLost() {
  device_lost_ = true;
  graphics_system_->OnHostGpuLossFromAnyThread(true);
}

// Destroying a pool also frees the command buffer allocated from it. Buffers still in flight are
// in the other list and aren't touched. The callbacks must match those given at creation.
void VulkanCommandProcessor::DestroyWritableCommandBuffers() {
  const ui::vulkan::VulkanDevice* vulkan_device = GetVulkanDevice();
  for (const CommandBuffer& command_buffer : command_buffers_writable_) {
    vulkan_device->functions().vkDestroyCommandPool(vulkan_device->device(), command_buffer.pool,
                                                    command_pool_allocator_.callbacks());
  }
  command_buffers_writable_.clear();
}

}  // namespace qel::graphics::vulkan
