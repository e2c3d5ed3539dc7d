#pragma once

// One user's numbered timeline of Direct3D 12 submissions (a presenter
// timeline, the immediate drawer, a GPU backend) on one queue, with one
// fence whose value is the newest completed number and one auto-reset event
// that vkd3d sets when an awaited value is reached.
//
// Numbers start at 1; the current number is the submission being recorded,
// and NextSubmission closes it once its work went to the queue (or was
// dropped), enqueuing the fence signal of its number. A signal that fails to
// enqueue is owed: the next NextSubmission, TrySignalEnqueueing or await
// enqueues one signal of current - 1, which covers every number up to it.
// Shut down and initialised again, the tracker keeps its numbering (the new
// fence starts at current - 1), so an old number is complete at once.
//
// Waiting blocks on the event in bounded slices that re-check the fence and
// repair a value vkd3d lowered (layer::AwaitFenceValue); a number once seen
// complete stays complete. One thread at a time; no locks.

#include <cstdint>
#include <memory>

#include "qel/core/wait_handle.h"
#include "qel/ui/d3d12/d3d12_api.h"

namespace qel::ui::d3d12 {

class D3D12SubmissionTracker {
 public:
  D3D12SubmissionTracker() = default;
  ~D3D12SubmissionTracker() { Shutdown(); }
  D3D12SubmissionTracker(const D3D12SubmissionTracker&) = delete;
  D3D12SubmissionTracker& operator=(const D3D12SubmissionTracker&) = delete;

  // (Re)creates the event and the fence and takes a reference to the queue.
  // False after a log line, leaving the tracker shut down.
  bool Initialize(ID3D12Device* device, ID3D12CommandQueue* queue);
  // Awaits all submissions and releases the queue, the fence and the event.
  void Shutdown();

  // Closes the current submission; whether its signal is enqueued.
  bool NextSubmission();
  // Enqueues the owed signal of current - 1, if any; whether none is owed
  // afterwards.
  bool TrySignalEnqueueing();
  // Blocks until the submission completed. True only when the wait was for
  // that number itself (not for the newest signalled one below it, when its
  // signal is still owed) and succeeded.
  bool AwaitSubmissionCompletion(std::uint64_t submission);
  bool AwaitAllSubmissionsCompletion() {
    return AwaitSubmissionCompletion(current_submission_ - 1);
  }
  // Later signals go to this queue (all earlier ones are awaited first).
  void SetQueue(ID3D12CommandQueue* queue);

  std::uint64_t current_submission() const { return current_submission_; }
  // The newest number known complete from the fence; 0 without a fence.
  std::uint64_t GetCompletedSubmission() const;

 private:
  bool EnqueueSignal();

  std::uint64_t current_submission_ = 1;
  std::uint64_t last_signalled_ = 0;
  // The newest number seen complete; kept across reinitialisation, like the
  // numbering.
  mutable std::uint64_t completed_ = 0;
  std::unique_ptr<thread::Event> fence_completion_event_;
  // One reference each.
  ID3D12Fence* fence_ = nullptr;
  ID3D12CommandQueue* queue_ = nullptr;
};

}  // namespace qel::ui::d3d12
