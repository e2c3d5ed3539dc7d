#include "qel/system/xiocompletion.h"

#include <chrono>

#include "qel/core/wait_handle.h"

namespace qel::system {

XIOCompletion::XIOCompletion(KernelState* kernel_state)
    : XObject(kernel_state, kObjectType),
      notification_semaphore_(thread::Semaphore::Create(0, kMaxSemaphoreCount)) {}

XIOCompletion::~XIOCompletion() = default;

void XIOCompletion::QueueNotification(const IONotification& notification) {
  std::lock_guard lock(queue_mutex_);
  notification_queue_.push_back(notification);
  // The semaphore cannot count past its maximum: records beyond it get their
  // unit when a waiter takes one (WaitForNotification), so none is stranded.
  if (released_units_ < kMaxSemaphoreCount && notification_semaphore_->Release(1, nullptr)) {
    ++released_units_;
  }
}

bool XIOCompletion::WaitForNotification(std::int64_t timeout_ticks,
                                        IONotification* out_notification) {
  const std::uint32_t millis = TimeoutTicksToMs(timeout_ticks);
  if (thread::Wait(notification_semaphore_.get(), false, std::chrono::milliseconds(millis)) !=
      thread::WaitResult::kSuccess) {
    return false;
  }
  std::lock_guard lock(queue_mutex_);
  --released_units_;
  // A unit always stands for a queued record.
  const IONotification notification = notification_queue_.front();
  notification_queue_.pop_front();
  if (static_cast<std::size_t>(released_units_) < notification_queue_.size() &&
      released_units_ < kMaxSemaphoreCount && notification_semaphore_->Release(1, nullptr)) {
    ++released_units_;
  }
  if (out_notification) *out_notification = notification;
  return true;
}

std::size_t XIOCompletion::pending_count() {
  std::lock_guard lock(queue_mutex_);
  return notification_queue_.size();
}

}  // namespace qel::system
