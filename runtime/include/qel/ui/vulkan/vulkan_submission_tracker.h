#pragma once

// One user's numbered timeline of Vulkan submissions (a presenter timeline,
// the immediate drawer, a GPU backend), with a fence per submission taken
// from a recycled set. Numbers start at 1; the current number is the
// submission being recorded; completion only grows.
//
// The caller acquires a fence for each submission and passes it to its own
// vkQueueSubmit (under the device's queue lock); releasing the acquisition
// advances the number. AwaitSubmissionCompletion is true only when the
// completed number is then exactly the awaited one: false after a newer
// submission completed as well, which is not a failure for callers that
// only need the awaited one done.
//
// One thread at a time; no locks.

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "qel/ui/vulkan/vulkan_device.h"

namespace qel::ui::vulkan {

class VulkanSubmissionTracker {
 public:
  // The fence of one submission; releasing it advances the tracker.
  class FenceAcquisition {
   public:
    FenceAcquisition() = default;
    FenceAcquisition(VulkanSubmissionTracker& tracker, VkFence fence)
        : tracker_(&tracker), fence_(fence) {}
    FenceAcquisition(FenceAcquisition&& other) noexcept { *this = std::move(other); }
    FenceAcquisition& operator=(FenceAcquisition&& other) noexcept;
    FenceAcquisition(const FenceAcquisition&) = delete;
    FenceAcquisition& operator=(const FenceAcquisition&) = delete;
    ~FenceAcquisition();

    // Null when the fence could not be made: submit without one.
    VkFence fence() const { return fence_; }
    // The submission did not happen: the number does not advance.
    void SubmissionFailedOrDropped();
    // The submission happened without the fence: the number advances, the
    // fence returns to the free set.
    void MarkSignalUnused() { signal_unused_ = true; }

   private:
    void Release();

    VulkanSubmissionTracker* tracker_ = nullptr;
    VkFence fence_ = VK_NULL_HANDLE;
    bool signal_unused_ = false;
  };

  explicit VulkanSubmissionTracker(const VulkanDevice* vulkan_device)
      : vulkan_device_(vulkan_device) {}
  ~VulkanSubmissionTracker() { Shutdown(); }
  VulkanSubmissionTracker(const VulkanSubmissionTracker&) = delete;
  VulkanSubmissionTracker& operator=(const VulkanSubmissionTracker&) = delete;

  // One acquisition alive at a time.
  FenceAcquisition AcquireFenceToAdvanceSubmission();
  // Collects finished fences without waiting.
  std::uint64_t UpdateAndGetCompletedSubmission();
  bool AwaitSubmissionCompletion(std::uint64_t submission);
  // Awaits everything and destroys every fence.
  void Shutdown();

  std::uint64_t current_submission() const { return current_submission_; }
  std::uint64_t completed_submission() const { return completed_submission_; }

 private:
  const VulkanDevice* vulkan_device_;
  std::uint64_t current_submission_ = 1;
  std::uint64_t completed_submission_ = 0;
  VkFence acquired_fence_ = VK_NULL_HANDLE;
  // Submitted and not known complete, oldest first.
  std::deque<std::pair<std::uint64_t, VkFence>> pending_fences_;
  // Free, possibly still signalled.
  std::vector<VkFence> reclaimed_fences_;
};

}  // namespace qel::ui::vulkan
