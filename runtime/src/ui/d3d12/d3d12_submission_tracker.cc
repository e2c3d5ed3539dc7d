#include "qel/ui/d3d12/d3d12_submission_tracker.h"

#include <algorithm>

#include "qel/core/logging.h"
#include "qel/ui/d3d12/d3d12_layer.h"

namespace qel::ui::d3d12 {

bool D3D12SubmissionTracker::Initialize(ID3D12Device* device, ID3D12CommandQueue* queue) {
  Shutdown();
  fence_completion_event_ = thread::Event::CreateAutoResetEvent(false);
  if (!fence_completion_event_) {
    QEL_LOG_ERROR(log::core(), "D3D12SubmissionTracker: Failed to create the fence completion event");
    Shutdown();
    return false;
  }
  // Starting at current - 1 keeps the numbering of an earlier fence: every
  // number it ever handed out is complete on the new one.
  if (FAILED(device->CreateFence(current_submission_ - 1, D3D12_FENCE_FLAG_NONE,
                                 __uuidof(ID3D12Fence), reinterpret_cast<void**>(&fence_)))) {
    fence_ = nullptr;
    QEL_LOG_ERROR(log::core(), "D3D12SubmissionTracker: Failed to create the fence");
    Shutdown();
    return false;
  }
  if (queue) queue->AddRef();
  queue_ = queue;
  last_signalled_ = current_submission_ - 1;
  return true;
}

void D3D12SubmissionTracker::Shutdown() {
  AwaitAllSubmissionsCompletion();
  if (queue_) {
    queue_->Release();
    queue_ = nullptr;
  }
  if (fence_) {
    fence_->Release();
    fence_ = nullptr;
  }
  fence_completion_event_.reset();
}

bool D3D12SubmissionTracker::EnqueueSignal() {
  if (last_signalled_ + 1 >= current_submission_) return true;
  if (!queue_ || !fence_) return false;
  if (FAILED(queue_->Signal(fence_, current_submission_ - 1))) return false;
  last_signalled_ = current_submission_ - 1;
  return true;
}

bool D3D12SubmissionTracker::NextSubmission() {
  ++current_submission_;
  return EnqueueSignal();
}

bool D3D12SubmissionTracker::TrySignalEnqueueing() { return EnqueueSignal(); }

bool D3D12SubmissionTracker::AwaitSubmissionCompletion(std::uint64_t submission) {
  if (!fence_ || !fence_completion_event_) return false;
  std::uint64_t target = submission;
  if (last_signalled_ < submission) {
    // An owed signal first; what still is not signalled cannot be waited for,
    // so the wait falls back to the newest signalled number.
    EnqueueSignal();
    target = last_signalled_;
  }
  if (GetCompletedSubmission() >= target) return target == submission;
  if (!layer::AwaitFenceValue(fence_, target, *fence_completion_event_, queue_, last_signalled_)) {
    return false;
  }
  completed_ = std::max(completed_, target);
  return target == submission;
}

void D3D12SubmissionTracker::SetQueue(ID3D12CommandQueue* queue) {
  if (queue == queue_) return;
  if (queue_) {
    AwaitAllSubmissionsCompletion();
    queue_->Release();
  }
  if (queue) queue->AddRef();
  queue_ = queue;
}

std::uint64_t D3D12SubmissionTracker::GetCompletedSubmission() const {
  if (!fence_) return 0;
  // What the fence once reported stays complete even if vkd3d lowers the
  // value afterwards (see layer::AwaitFenceValue).
  completed_ = std::max(completed_, fence_->GetCompletedValue());
  return completed_;
}

}  // namespace qel::ui::d3d12
