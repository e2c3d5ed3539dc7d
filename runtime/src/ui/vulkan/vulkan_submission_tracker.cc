/*
 * Tracks which numbered GPU submissions have finished, using fences. Acquiring yields a
 * FenceAcquisition; when it is released, its fence is queued under the current submission number
 * and the number advances. Signalled fences leave the front of the pending queue, raise the
 * completed number and go to a reclaimed list for reuse. One acquisition may be open at a time,
 * because the tracker holds a single acquired_fence_ that the acquisition clears when it ends.
 */
#include "qel/ui/vulkan/vulkan_submission_tracker.h"

namespace qel::ui::vulkan {

VulkanSubmissionTracker::FenceAcquisition& VulkanSubmissionTracker::FenceAcquisition::operator=(
    FenceAcquisition&& other) noexcept {
  if (this != &other) {
    // The acquisition held so far must end first, so that its fence is filed under its own
    // submission number before the members are overwritten.
    Release();
    tracker_ = std::exchange(other.tracker_, nullptr);
    fence_ = std::exchange(other.fence_, VK_NULL_HANDLE);
    signal_unused_ = std::exchange(other.signal_unused_, false);
  }
  return *this;
}

VulkanSubmissionTracker::FenceAcquisition::~FenceAcquisition() { Release(); }

// Ends the acquisition without advancing the number, so the next attempt reuses it. Clearing
// tracker_ makes the later Release from the destructor do nothing.
void VulkanSubmissionTracker::FenceAcquisition::SubmissionFailedOrDropped() {
  if (!tracker_) return;
  // Never submitted, so still unsignalled.
  if (fence_) tracker_->reclaimed_fences_.push_back(fence_);
  tracker_->acquired_fence_ = VK_NULL_HANDLE;
  tracker_ = nullptr;
  fence_ = VK_NULL_HANDLE;
}

void VulkanSubmissionTracker::FenceAcquisition::Release() {
  if (!tracker_) return;
  if (fence_) {
    if (signal_unused_) {
      // Nothing will signal this fence, so queuing it as pending would block the queue behind it.
      tracker_->reclaimed_fences_.push_back(fence_);
    } else {
      tracker_->pending_fences_.emplace_back(tracker_->current_submission_, fence_);
    }
  }
  tracker_->acquired_fence_ = VK_NULL_HANDLE;
  // Without a fence the number still advances: a later fence covers it.
  ++tracker_->current_submission_;
  tracker_ = nullptr;
  fence_ = VK_NULL_HANDLE;
}

VulkanSubmissionTracker::FenceAcquisition
VulkanSubmissionTracker::AcquireFenceToAdvanceSubmission() {
  const VulkanDevice::Functions& dfn = vulkan_device_->functions();
  const VkDevice device = vulkan_device_->device();
  UpdateAndGetCompletedSubmission();
  if (!reclaimed_fences_.empty()) {
    VkFence fence = reclaimed_fences_.back();
    // Fences reclaimed after completion are still signalled and must be reset before reuse. The
    // fence is popped only once the reset succeeds; otherwise it stays listed and a new one is
    // created below.
    if (dfn.vkResetFences(device, 1, &fence) == VK_SUCCESS) {
      acquired_fence_ = fence;
      reclaimed_fences_.pop_back();
    }
  }
  if (!acquired_fence_) {
    VkFenceCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    if (dfn.vkCreateFence(device, &info, nullptr, &acquired_fence_) != VK_SUCCESS) {
      acquired_fence_ = VK_NULL_HANDLE;
    }
  }
  // The fence may be null if creation failed; the acquisition still works and advances the number.
  return FenceAcquisition(*this, acquired_fence_);
}

std::uint64_t VulkanSubmissionTracker::UpdateAndGetCompletedSubmission() {
  const VulkanDevice::Functions& dfn = vulkan_device_->functions();
  const VkDevice device = vulkan_device_->device();
  while (!pending_fences_.empty()) {
    const auto& [submission, fence] = pending_fences_.front();
    // Stops at the first unsignalled fence, so completed_submission_ moves forward in submission
    // order.
    if (dfn.vkGetFenceStatus(device, fence) != VK_SUCCESS) break;
    reclaimed_fences_.push_back(fence);
    completed_submission_ = submission;
    pending_fences_.pop_front();
  }
  return completed_submission_;
}

bool VulkanSubmissionTracker::AwaitSubmissionCompletion(std::uint64_t submission) {
  const VulkanDevice::Functions& dfn = vulkan_device_->functions();
  const VkDevice device = vulkan_device_->device();
  // The newest entry known complete: waited for when at or below the
  // awaited number, else only queried.
  std::size_t found = pending_fences_.size();
  // With 5, 6 and 8 pending and 7 awaited, 8 is queried; if it is unsignalled, 6 is waited for,
  // and then 5 and 6 are reclaimed together.
  for (std::size_t i = pending_fences_.size(); i-- > 0;) {
    const auto& [number, fence] = pending_fences_[i];
    if (number <= submission &&
        dfn.vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX) == VK_SUCCESS) {
      found = i;
      break;
    }
    if (dfn.vkGetFenceStatus(device, fence) == VK_SUCCESS) {
      found = i;
      break;
    }
  }
  if (found != pending_fences_.size()) {
    completed_submission_ = pending_fences_[found].first;
    for (std::size_t i = 0; i <= found; ++i) {
      reclaimed_fences_.push_back(pending_fences_.front().second);
      pending_fences_.pop_front();
    }
  }
  return completed_submission_ == submission;
}

void VulkanSubmissionTracker::Shutdown() {
  AwaitSubmissionCompletion(current_submission_ - 1);
  const VulkanDevice::Functions& dfn = vulkan_device_->functions();
  const VkDevice device = vulkan_device_->device();
  for (VkFence fence : reclaimed_fences_) dfn.vkDestroyFence(device, fence, nullptr);
  reclaimed_fences_.clear();
  // Entries remain here only if the wait above failed for them.
  for (const auto& [submission, fence] : pending_fences_) {
    dfn.vkDestroyFence(device, fence, nullptr);
  }
  pending_fences_.clear();
  if (acquired_fence_) {
    dfn.vkDestroyFence(device, acquired_fence_, nullptr);
    acquired_fence_ = VK_NULL_HANDLE;
  }
}

}  // namespace qel::ui::vulkan
