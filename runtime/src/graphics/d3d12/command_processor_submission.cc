// Submissions, frames, fences, allocators and the scratch buffer of the
// Direct3D 12 command processor.

#include <algorithm>
#include <chrono>

#include "graphics/d3d12/command_processor.h"
#include "qel/core/logging.h"
#include "qel/core/wait_handle.h"
#include "qel/graphics/graphics_system.h"
#include "qel/ui/d3d12/d3d12_descriptor_heap_pool.h"
#include "qel/ui/d3d12/d3d12_layer.h"
#include "qel/ui/d3d12/d3d12_provider.h"
#include "qel/ui/d3d12/d3d12_upload_buffer_pool.h"
#include "qel/ui/presenter.h"

namespace qel::graphics::d3d12 {

// Makes sure a submission is open and, for a guest command, a frame too. The fence is checked
// first so that finished work is recycled, then the submission is opened, then the frame, whose
// set-up may rely on an open submission. False means the device is gone and nothing may be
// recorded.
bool D3D12CommandProcessor::BeginSubmission(bool is_guest_command) {
  if (device_lost_) return false;
  // Work that is not from the guest can have opened a submission with no frame. A guest command
  // then still goes on, skips the submission part and opens just the frame.
  const bool opening_frame = is_guest_command && !frame_open_;
  if (submission_open_ && !opening_frame) return true;

  ui::d3d12::D3D12Provider* provider = GetD3D12Provider();
  ID3D12Device* device = provider->GetDevice();
  // Asked only when something is about to be opened, so calls inside an open submission and frame
  // return before it.
  const HRESULT removed_reason = device->GetDeviceRemovedReason();
  if (FAILED(removed_reason)) {
    // While this is set, later calls return false at the top and the loss is not reported again.
    device_lost_ = true;
    LogDeviceRemovalDiagnostics(device, removed_reason);
    graphics_system_->OnHostGpuLossFromAnyThread(IsDeviceRemovalResponsible(removed_reason));
    return false;
  }

  // closed_frame_submissions_ is a ring with one slot per queued frame. If kQueueFrames were 3,
  // frame 7 would wait on slot 1, last written when frame 4 closed. Closed frames name submissions
  // below the current one, so this wait does not end a submission that is already open.
  if (opening_frame) {
    // Room for the frame: the one kQueueFrames back must be done.
    CheckSubmissionFence(closed_frame_submissions_[frame_current_ % kQueueFrames]);
    const std::uint64_t completed = GetCompletedSubmission();
    // The frame just awaited is the floor. The max keeps the unsigned subtraction from wrapping in
    // the first frames: with 3 slots, frame 1 gives 0 and frame 7 gives 4.
    frame_completed_ = std::max<std::uint64_t>(frame_current_, kQueueFrames) - kQueueFrames;
    // Later frames may have finished as well. Their closing submissions do not decrease, so the
    // first one still pending ends the search.
    for (std::uint64_t frame = frame_completed_ + 1; frame < frame_current_; ++frame) {
      if (closed_frame_submissions_[frame % kQueueFrames] > completed) break;
      frame_completed_ = frame;
    }
    ProcessGpuTimestampResults();
  } else {
    // Zero awaits nothing: it picks up whatever has finished and recycles it.
    CheckSubmissionFence(0);
  }

  if (!submission_open_) {
    submission_open_ = true;
    // Commands are recorded here and reach a real command list when EndSubmission replays them.
    deferred_command_list_.Reset();
    // No command list depends on state an earlier one recorded.
    ff_viewport_update_needed_ = true;
    ff_scissor_update_needed_ = true;
    ff_blend_factor_update_needed_ = true;
    ff_stencil_ref_update_needed_ = true;
    current_cached_pipeline_ = nullptr;
    current_external_pipeline_ = nullptr;
    current_graphics_root_signature_ = nullptr;
    current_graphics_root_up_to_date_ = 0;
    primitive_topology_ = D3D_PRIMITIVE_TOPOLOGY_UNDEFINED;
    if (bindless_resources_used_) {
      // Set once per submission: every later table points into these.
      deferred_command_list_.D3DSetDescriptorHeaps(view_bindless_heap_,
                                                   sampler_bindless_heap_current_);
    } else {
      view_bindful_heap_current_ = nullptr;
      sampler_bindful_heap_current_ = nullptr;
    }
    // These run with the submission marked open and the list emptied, so anything they record
    // lands in the new submission.
    shared_memory_->BeginSubmission();
    render_target_cache_->BeginSubmission();
    primitive_processor_->BeginSubmission();
    texture_cache_->BeginSubmission(GetCurrentSubmission());
  }

  if (opening_frame) {
    frame_open_ = true;
    // The frame's shaders are not known yet: every constant buffer is built
    // again, and constant writes test empty maps until the draws fill them.
    current_constant_buffers_up_to_date_ = 0;
    std::fill(std::begin(current_float_constant_map_vertex_),
              std::end(current_float_constant_map_vertex_), 0);
    std::fill(std::begin(current_float_constant_map_pixel_),
              std::end(current_float_constant_map_pixel_), 0);
    // Pages of frames the GPU has finished are writable again.
    constant_buffer_pool_->Reclaim(frame_completed_);
    if (!bindless_resources_used_) {
      view_bindful_heap_pool_->Reclaim(frame_completed_);
      sampler_bindful_heap_pool_->Reclaim(frame_completed_);
    }
    // The exchange takes the request and clears it in one step, so one request gives one capture.
    pix_capturing_ = pix_capture_requested_.exchange(false, std::memory_order_acq_rel);
    if (pix_capturing_) {
      IDXGraphicsAnalysis* graphics_analysis = provider->GetGraphicsAnalysis();
      if (graphics_analysis) {
        graphics_analysis->BeginCapture();
      } else {
        // Without the analysis interface the request is dropped, and EndSubmission then has no
        // capture to end.
        pix_capturing_ = false;
      }
    }
    primitive_processor_->BeginFrame();
    texture_cache_->BeginFrame();
    BeginGpuTimestampFrame();
    EvictOldReadbackBuffers();
  }
  return true;
}

// Replays the deferred commands into the real command list, executes it and signals the fence with
// the submission's number. A swap also closes the open frame. With nothing open it does nothing
// and returns true, so a second call after a swap is harmless. False leaves the submission and the
// frame open.
bool D3D12CommandProcessor::EndSubmission(bool is_swap) {
  ui::d3d12::D3D12Provider* provider = GetD3D12Provider();
  ID3D12Device* device = provider->GetDevice();

  // Done before the end-of-frame calls and the replay, so that a failure here changes nothing. A
  // new allocator is needed only when none has come back from the GPU.
  if (submission_open_ && command_allocator_writable_.empty()) {
    ID3D12CommandAllocator* allocator = nullptr;
    if (FAILED(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                              __uuidof(ID3D12CommandAllocator),
                                              reinterpret_cast<void**>(&allocator))) ||
        !allocator) {
      // The submission stays open with its commands; the next end retries.
      QEL_LOG_ERROR(log::gpu(), "Failed to create a command allocator");
      return false;
    }
    command_allocator_writable_.push_back({allocator, 0});
  }

  // A swap without an open frame still ends the submission but skips all the frame bookkeeping.
  const bool closing_frame = is_swap && frame_open_;
  if (closing_frame) {
    texture_cache_->EndFrame();
    primitive_processor_->EndFrame();
  }

  if (submission_open_) {
    // Runs while commands can still be added to the deferred list, that is, before the replay
    // below.
    EndOcclusionQueryForSubmissionEnd();
    // Pipeline slots named by the recorded commands hold their final
    // states before the stream is replayed.
    pipeline_cache_->EndSubmission();
    // Barriers still queued must enter the deferred list now, or the replay would run without
    // them.
    SubmitBarriers();
    // This is a copy. The entry stays at the front of the writable queue until the list has been
    // executed, so the failure returns below do not lose the allocator.
    CommandAllocator allocator = command_allocator_writable_.front();
    // Direct3D 12 forbids resetting an allocator whose commands the GPU is still running. The
    // writable queue holds new ones and those CheckSubmissionFence found completed.
    if (FAILED(allocator.allocator->Reset()) ||
        FAILED(command_list_->Reset(allocator.allocator, nullptr))) {
      QEL_LOG_ERROR(log::gpu(), "Failed to reset a command allocator and its command list");
      return false;
    }
    deferred_command_list_.Execute(command_list_, command_list_1_);
    // Recorded into the same list after the frame's commands, so it follows them on the GPU.
    if (closing_frame) ResolveGpuTimestampFrame(command_list_);
    if (FAILED(command_list_->Close())) {
      QEL_LOG_ERROR(log::gpu(), "Failed to close the graphics command list");
      return false;
    }
    ID3D12CommandQueue* queue = provider->GetDirectQueue();
    ID3D12CommandList* execute_lists[] = {command_list_};
    queue->ExecuteCommandLists(1, execute_lists);
    const std::uint64_t submission = GetCurrentSubmission();
    // Numbers rise along the submitted queue, which lets CheckSubmissionFence stop at the first
    // unfinished entry.
    allocator.last_usage_submission = submission;
    command_allocator_writable_.pop_front();
    command_allocator_submitted_.push_back(allocator);
    if (FAILED(queue->Signal(submission_fence_, submission))) {
      QEL_LOG_ERROR(log::gpu(), "Failed to signal the submission fence");
    }
    // From here on GetCurrentSubmission() names the next submission, and the one just sent is that
    // number minus 1. The code below depends on this.
    current_submission_.store(submission + 1, std::memory_order_release);
    submission_open_ = false;
    // The signal orders the queue's earlier work too.
    queue_operations_since_submission_signal_ = false;
  }

  if (!closing_frame) return true;

  if (QEL_FLAG(clear_memory_page_state)) {
    shared_memory_->SetSystemPageBlocksValidWithGpuDataWritten();
  }
  if (pix_capturing_) {
    IDXGraphicsAnalysis* graphics_analysis = provider->GetGraphicsAnalysis();
    if (graphics_analysis) graphics_analysis->EndCapture();
    pix_capturing_ = false;
  }
  frame_open_ = false;
  // The submission just executed closes the frame.
  closed_frame_submissions_[frame_current_ % kQueueFrames] = GetCurrentSubmission() - 1;
  // The slot is shared by frames kQueueFrames apart, so its frame number is compared before the
  // closing submission is written into it.
  GpuTimestampFrame& timestamps = gpu_timestamp_frames_[frame_current_ % kQueueFrames];
  if (timestamps.frame == frame_current_) timestamps.closing_submission = GetCurrentSubmission() - 1;
  ++frame_current_;

  // Caches are released without the deletion queue, so all submitted work must be done first. If
  // the current submission is 10, the completed one must be at least 9. When the wait falls short,
  // the request stays set and the next closing frame tries again. submission_open_ is false here,
  // so CheckSubmissionFence does not call back into this method.
  if (cache_clear_requested_) {
    CheckSubmissionFence(GetCurrentSubmission());
    if (GetCompletedSubmission() + 1 >= GetCurrentSubmission()) {
      cache_clear_requested_ = false;
      ClearCachesNow();
    }
  }
  return true;
}

// Needs an idle GPU and no open submission, which EndSubmission has checked: the objects here are
// released at once, not queued.
void D3D12CommandProcessor::ClearCachesNow() {
  // Pipelines, root signatures and render targets may go, and new ones
  // take their addresses.
  repeated_draw_.valid = false;
  ClearCommandAllocatorCache();
  // With the size at 0, the next scratch request has to create a new buffer.
  if (scratch_buffer_) scratch_buffer_->Release();
  scratch_buffer_ = nullptr;
  scratch_buffer_size_ = 0;
  scratch_buffer_used_ = false;
  if (bindless_resources_used_) {
    ReleaseBindlessSamplerHeaps(true);
  } else {
    sampler_bindful_heap_pool_->ClearCache();
    view_bindful_heap_pool_->ClearCache();
  }
  constant_buffer_pool_->ClearCache();
  texture_cache_->ClearCache();
  primitive_processor_->frame_index_buffer_pool()->ClearCache();
  render_target_cache_->ClearCache();
  shared_memory_->ClearCache();
}

// The map is emptied together with the allocation count: slots are handed out from 0 again, so
// remembered ones would be overwritten. The submission paired with each overflowed heap is not
// looked at, so the GPU must be done with them.
void D3D12CommandProcessor::ReleaseBindlessSamplerHeaps(bool keep_current) {
  texture_cache_bindless_sampler_map_.clear();
  for (auto& [heap, submission] : sampler_bindless_heaps_overflowed_) heap->Release();
  sampler_bindless_heaps_overflowed_.clear();
  sampler_bindless_heap_allocated_ = 0;
  if (!keep_current && sampler_bindless_heap_current_) {
    sampler_bindless_heap_current_->Release();
    sampler_bindless_heap_current_ = nullptr;
  }
}

// Waits until the fence reaches the value and adds the time spent to the presenter's frame
// statistics, also when the wait failed. newest_value is the last value signalled on that same
// fence.
bool D3D12CommandProcessor::AwaitFence(ID3D12Fence* fence, std::uint64_t value,
                                       std::uint64_t newest_value) {
  const auto wait_start = std::chrono::steady_clock::now();
  // Bounded slices that re-check: vkd3d can lower a fence's value behind
  // the newest signal, and an unbounded wait would then never end.
  const bool waited =
      ui::d3d12::layer::AwaitFenceValue(fence, value, *fence_completion_event_,
                                        GetD3D12Provider()->GetDirectQueue(), newest_value);
  ui::Presenter* presenter = graphics_system_->presenter();
  if (presenter && presenter->AreGuestFrameStatsEnabled()) {
    presenter->AddGuestFrameWaitMicroseconds(std::uint64_t(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                              wait_start)
            .count()));
  }
  return waited;
}

// Waits for the given submission, then recycles what the GPU has finished. A number at or above
// the current one means everything: the open submission is ended and other queue work is awaited
// too.
void D3D12CommandProcessor::CheckSubmissionFence(std::uint64_t await_submission) {
  if (await_submission >= GetCurrentSubmission()) {
    // False keeps the frame open and stays out of the cache clearing branch, which itself calls
    // this method.
    if (submission_open_) EndSubmission(false);
    // Queue work issued after the last submission signal is not covered by the submission fence,
    // so it gets a signal on its own fence. If EndSubmission has just signalled, the flag is
    // already clear and this is skipped.
    if (queue_operations_since_submission_signal_) {
      ++queue_operations_fence_last_;
      ID3D12CommandQueue* queue = GetD3D12Provider()->GetDirectQueue();
      if (FAILED(queue->Signal(queue_operations_fence_, queue_operations_fence_last_)) ||
          !AwaitFence(queue_operations_fence_, queue_operations_fence_last_,
                      queue_operations_fence_last_)) {
        QEL_LOG_ERROR(log::gpu(),
                      "Failed to await a submission completion Direct3D 12 fence");
      }
      queue_operations_since_submission_signal_ = false;
    }
    // Everything submitted, with the numbers after that submit.
    await_submission = GetCurrentSubmission() - 1;
  }

  const std::uint64_t completed_before = GetCompletedSubmission();
  std::uint64_t completed = submission_fence_->GetCompletedValue();
  if (completed < await_submission) {
    const bool waited =
        AwaitFence(submission_fence_, await_submission, GetCurrentSubmission() - 1);
    completed = submission_fence_->GetCompletedValue();
    if (!waited || completed < await_submission) {
      QEL_LOG_ERROR(log::gpu(), "Failed to await a submission completion Direct3D 12 fence");
    }
  }
  // A removed device reports all ones; never past what was submitted.
  completed = std::min(completed, GetCurrentSubmission() - 1);
  // Nothing newly finished means nothing to recycle. It also keeps the stored number from going
  // back if the fence's value drops.
  if (completed <= completed_before) return;
  // Stored before the notifications below, so that they already see the new number.
  completed_submission_.store(completed, std::memory_order_release);

  // With entries from submissions 5, 6 and 8 and 6 completed, two allocators move over and the
  // third stays.
  while (!command_allocator_submitted_.empty() &&
         command_allocator_submitted_.front().last_usage_submission <= completed) {
    command_allocator_writable_.push_back(command_allocator_submitted_.front());
    command_allocator_submitted_.pop_front();
  }
  // A one-use descriptor slot may be written again only after the submission that read it has
  // completed.
  while (!view_bindless_one_use_descriptors_.empty() &&
         view_bindless_one_use_descriptors_.front().second <= completed) {
    view_bindless_heap_free_.push_back(view_bindless_one_use_descriptors_.front().first);
    view_bindless_one_use_descriptors_.pop_front();
  }
  // The search stops at the first pending entry, so one queued behind a later submission waits for
  // that as well. The release drops the reference the queue owns.
  while (!resources_for_deletion_.empty() && resources_for_deletion_.front().first <= completed) {
    resources_for_deletion_.front().second->Release();
    resources_for_deletion_.pop_front();
  }
  // Null only after a set-up that failed part way.
  if (shared_memory_) shared_memory_->CompletedSubmissionUpdated();
  if (render_target_cache_) render_target_cache_->CompletedSubmissionUpdated();
  if (primitive_processor_) primitive_processor_->CompletedSubmissionUpdated();
  if (texture_cache_) texture_cache_->CompletedSubmissionUpdated(completed);
}

// Submitted allocators are released without a fence check, so the caller must have waited for the
// GPU.
void D3D12CommandProcessor::ClearCommandAllocatorCache() {
  for (CommandAllocator& allocator : command_allocator_submitted_) allocator.allocator->Release();
  command_allocator_submitted_.clear();
  for (CommandAllocator& allocator : command_allocator_writable_) allocator.allocator->Release();
  command_allocator_writable_.clear();
}

// Takes a reference of its own, so the caller keeps its reference and may drop it right away.
// CheckSubmissionFence releases the queued one.
void D3D12CommandProcessor::ReleaseWhenSubmissionCompleted(ID3D12Resource* resource) {
  resource->AddRef();
  resources_for_deletion_.emplace_back(GetCurrentSubmission(), resource);
}

// Lends out the one shared scratch buffer, in the given state, until ReleaseScratchGPUBuffer is
// called. Null is returned outside a submission, for size 0, while the buffer is lent out, or when
// creation fails.
ID3D12Resource* D3D12CommandProcessor::RequestScratchGPUBuffer(std::uint32_t size,
                                                               D3D12_RESOURCE_STATES state) {
  if (!submission_open_ || !size || scratch_buffer_used_) return nullptr;
  if (size <= scratch_buffer_size_) {
    // The transition is only queued here, so SubmitBarriers has to run before the buffer is used.
    PushTransitionBarrier(scratch_buffer_, scratch_buffer_state_, state);
    scratch_buffer_state_ = state;
    scratch_buffer_used_ = true;
    return scratch_buffer_;
  }

  // In 64 bits: a size near 4 GiB must not round to 0.
  const std::uint64_t rounded =
      (std::uint64_t(size) + kScratchBufferSizeIncrement - 1) / kScratchBufferSizeIncrement *
      kScratchBufferSizeIncrement;
  ui::d3d12::D3D12Provider* provider = GetD3D12Provider();
  D3D12_HEAP_PROPERTIES heap = {};
  heap.Type = D3D12_HEAP_TYPE_DEFAULT;
  D3D12_RESOURCE_DESC desc = {};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
  desc.Width = rounded;
  desc.Height = 1;
  desc.DepthOrArraySize = 1;
  desc.MipLevels = 1;
  desc.Format = DXGI_FORMAT_UNKNOWN;
  desc.SampleDesc.Count = 1;
  desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
  desc.Flags = D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
  ID3D12Resource* buffer = nullptr;
  // scratch_buffer_size_ has 32 bits, so a larger rounded size is refused. If the increment were
  // 16 MiB, 20 MiB would become 32 MiB, while a request just under 4 GiB would round to 4 GiB and
  // fail here.
  if (rounded > UINT32_MAX ||
      FAILED(provider->GetDevice()->CreateCommittedResource(
          &heap, provider->GetHeapFlagCreateNotZeroed(), &desc, state, nullptr,
          __uuidof(ID3D12Resource), reinterpret_cast<void**>(&buffer))) ||
      !buffer) {
    QEL_LOG_ERROR(log::gpu(), "Failed to create a {} MB scratch GPU buffer", rounded >> 20);
    return nullptr;
  }
  // Reached only once the new buffer exists, so a failed creation keeps the old one. Its reference
  // moves to the queue, hence no AddRef. The new buffer was created in the requested state and
  // needs no barrier.
  if (scratch_buffer_) {
    // Still in use by recorded work: kept until that completes.
    resources_for_deletion_.emplace_back(GetCurrentSubmission(), scratch_buffer_);
  }
  scratch_buffer_ = buffer;
  scratch_buffer_size_ = std::uint32_t(rounded);
  scratch_buffer_state_ = state;
  scratch_buffer_used_ = true;
  return scratch_buffer_;
}

// The caller passes the state it left the buffer in, which becomes the starting point of the next
// request's transition. The state is ignored for a pointer that is not the current buffer.
void D3D12CommandProcessor::ReleaseScratchGPUBuffer(ID3D12Resource* buffer,
                                                    D3D12_RESOURCE_STATES state) {
  scratch_buffer_used_ = false;
  if (buffer == scratch_buffer_) scratch_buffer_state_ = state;
}

}  // namespace qel::graphics::d3d12
