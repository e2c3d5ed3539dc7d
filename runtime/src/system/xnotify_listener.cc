/*
 * Queues system notifications for one listener and keeps a wait event in step with the queue.
 * Initialize sets the filter and registers the listener; after that, accepted notifications enter
 * at the back and leave from the front. The global critical region guards the queue and the event
 * together.
 */
#include "qel/system/xnotify_listener.h"

#include "qel/core/global_critical_region.h"
#include "qel/core/wait_handle.h"
#include "qel/system/kernel_state.h"

namespace qel::system {

XNotifyListener::XNotifyListener(KernelState* kernel_state) : XObject(kernel_state, kObjectType) {}

XNotifyListener::~XNotifyListener() = default;

void XNotifyListener::Initialize(std::uint64_t mask, std::uint32_t max_version) {
  wait_event_ = thread::Event::CreateManualResetEvent(false);
  mask_ = mask;
  max_version_ = max_version;
  kernel_state_->RegisterNotifyListener(this);
}

void XNotifyListener::EnqueueNotification(std::uint32_t id, std::uint32_t data) {
  const std::uint32_t area = (id >> 25) % 64;
  // For id 0x06010000 the area is 3 and the version 1. The modulo keeps the mask shift below 64.
  const std::uint32_t version = (id >> 16) & 0x1FF;
  if (!(mask_ & (std::uint64_t{1} << area)) || version > max_version_) return;
  auto global_lock = thread::global_critical_region::AcquireDirect();
  notifications_.emplace_back(id, data);
  if (wait_event_) wait_event_->Set();
}

bool XNotifyListener::DequeueNotification(std::uint32_t* out_id, std::uint32_t* out_data) {
  auto global_lock = thread::global_critical_region::AcquireDirect();
  if (notifications_.empty()) return false;
  *out_id = notifications_.front().first;
  *out_data = notifications_.front().second;
  notifications_.erase(notifications_.begin());
  // The event is manual-reset, so it stays signalled until the last notification is taken.
  if (notifications_.empty() && wait_event_) wait_event_->Reset();
  return true;
}

thread::WaitHandle* XNotifyListener::GetWaitHandle() { return wait_event_.get(); }

}  // namespace qel::system
