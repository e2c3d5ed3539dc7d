// The Direct3D 12 command processor's share of the views and downloads of
// shared memory and the EDRAM: their fixed bindless slots, and the trace
// start that downloads both.

#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/render_target_cache.h"
#include "graphics/d3d12/shared_memory.h"

namespace qel::graphics::d3d12 {

// Fills the bindless slots that stay fixed for both owners, each view going to the first handle of
// its slot's pair. The two groups are independent: when shared memory or the render target cache
// is absent, its slots are left as they were, so the call has to come after the creation of
// whatever is to be visible through them.
void D3D12CommandProcessor::WriteSharedMemoryAndEdramBindlessViews() {
  auto slot = [this](SystemBindlessView view) {
    return GetSystemBindlessViewHandlePair(view).first;
  };
  if (shared_memory_) {
    shared_memory_->WriteRawSRVDescriptor(slot(SystemBindlessView::kSharedMemoryRawSRV));
    shared_memory_->WriteRawUAVDescriptor(slot(SystemBindlessView::kSharedMemoryRawUAV));
    // The last argument is the base-2 logarithm of the element size in bytes and has to agree with
    // the slot's format: 2 gives 4 bytes for R32, 3 gives 8 for R32G32, and 4 gives 16 for
    // R32G32B32A32.
    shared_memory_->WriteUintPow2SRVDescriptor(slot(SystemBindlessView::kSharedMemoryR32UintSRV),
                                               2);
    shared_memory_->WriteUintPow2SRVDescriptor(
        slot(SystemBindlessView::kSharedMemoryR32G32UintSRV), 3);
    shared_memory_->WriteUintPow2SRVDescriptor(
        slot(SystemBindlessView::kSharedMemoryR32G32B32A32UintSRV), 4);
    shared_memory_->WriteUintPow2UAVDescriptor(slot(SystemBindlessView::kSharedMemoryR32UintUAV),
                                               2);
    shared_memory_->WriteUintPow2UAVDescriptor(
        slot(SystemBindlessView::kSharedMemoryR32G32UintUAV), 3);
    shared_memory_->WriteUintPow2UAVDescriptor(
        slot(SystemBindlessView::kSharedMemoryR32G32B32A32UintUAV), 4);
  }
  if (render_target_cache_) {
    render_target_cache_->WriteEdramRawSRVDescriptor(slot(SystemBindlessView::kEdramRawSRV));
    render_target_cache_->WriteEdramUintPow2SRVDescriptor(
        slot(SystemBindlessView::kEdramR32UintSRV), 2);
    render_target_cache_->WriteEdramUintPow2SRVDescriptor(
        slot(SystemBindlessView::kEdramR32G32UintSRV), 3);
    render_target_cache_->WriteEdramUintPow2SRVDescriptor(
        slot(SystemBindlessView::kEdramR32G32B32A32UintSRV), 4);
    render_target_cache_->WriteEdramRawUAVDescriptor(slot(SystemBindlessView::kEdramRawUAV));
    render_target_cache_->WriteEdramUintPow2UAVDescriptor(
        slot(SystemBindlessView::kEdramR32UintUAV), 2);
    render_target_cache_->WriteEdramUintPow2UAVDescriptor(
        slot(SystemBindlessView::kEdramR32G32UintUAV), 3);
    render_target_cache_->WriteEdramUintPow2UAVDescriptor(
        slot(SystemBindlessView::kEdramR32G32B32A32UintUAV), 4);
  }
}

void D3D12CommandProcessor::InitializeTrace() {
  CommandProcessor::InitializeTrace();
  // Not a guest command: no frame is opened for it.
  if (!BeginSubmission(false)) return;
  // Both owners are asked before either result is tested, so one wait below covers both sets of
  // copies.
  const bool render_target_cache_submitted =
      render_target_cache_ && render_target_cache_->InitializeTraceSubmitDownloads();
  const bool shared_memory_submitted =
      shared_memory_ && shared_memory_->InitializeTraceSubmitDownloads();
  if (!render_target_cache_submitted && !shared_memory_submitted) return;
  // Submits the copies and awaits them.
  CheckSubmissionFence(GetCurrentSubmission());
  // Completion has to follow the fence wait, and it runs just for an owner whose submit step
  // returned true.
  if (render_target_cache_submitted) render_target_cache_->InitializeTraceCompleteDownloads();
  if (shared_memory_submitted) shared_memory_->InitializeTraceCompleteDownloads();
}

}  // namespace qel::graphics::d3d12
