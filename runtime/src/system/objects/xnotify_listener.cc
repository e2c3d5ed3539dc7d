/*
 * Filters kernel notifications for one listener and queues them as id and data pairs, with a
 * manual-reset event that is set while pairs are waiting. Queue and event change together under
 * the global critical region, so a waiter is not left with an event that disagrees with the queue.
 * Save writes the filter and the pending pairs, and Restore rebuilds both and registers the
 * listener again.
 */
#include "qel/system/xnotify_listener.h"

#include "qel/core/byte_stream.h"
#include "qel/core/global_critical_region.h"
#include "qel/core/logging.h"
#include "qel/core/wait_handle.h"
#include "qel/system/kernel_state.h"

namespace qel::system {

XNotifyListener::XNotifyListener(KernelState* kernel_state) : XObject(kernel_state, kObjectType) {}

XNotifyListener::XNotifyListener() : XObject(kObjectType) {}

XNotifyListener::~XNotifyListener() = default;

void XNotifyListener::Initialize(std::uint64_t mask, std::uint32_t max_version) {
  wait_event_ = thread::Event::CreateManualResetEvent(false);
  mask_ = mask;
  max_version_ = max_version;
  // Registration comes last because EnqueueNotification reads the event, mask and version limit
  // set above.
  kernel_state_->RegisterNotifyListener(this);
}

void XNotifyListener::EnqueueNotification(std::uint32_t id, std::uint32_t data) {
  // The id carries its own filter fields. For 0x06050001 the area is 3 and the version 5, so bit 3
  // of mask_ must be set and max_version_ must be at least 5. The modulo keeps the shift below
  // within 64 bits.
  const std::uint32_t area = (id >> 25) % 64;
  const std::uint32_t version = (id >> 16) & 0x1FF;
  if (!(mask_ & (std::uint64_t{1} << area)) || version > max_version_) return;
  auto global_lock = thread::global_critical_region::AcquireDirect();
  notifications_.emplace_back(id, data);
  if (wait_event_) wait_event_->Set();
}

bool XNotifyListener::DequeueNotification(std::uint32_t* out_id, std::uint32_t* out_data) {
  auto global_lock = thread::global_critical_region::AcquireDirect();
  // On an empty queue the output arguments are left untouched.
  if (notifications_.empty()) return false;
  *out_id = notifications_.front().first;
  *out_data = notifications_.front().second;
  notifications_.erase(notifications_.begin());
  // The event is manual-reset, so it stays set until the last pair is taken.
  if (notifications_.empty() && wait_event_) wait_event_->Reset();
  return true;
}

bool XNotifyListener::Save(stream::ByteStream* stream) {
  SaveObject(stream);
  auto global_lock = thread::global_critical_region::AcquireDirect();
  stream->Write<std::uint64_t>(mask_);
  stream->Write<std::uint32_t>(max_version_);
  // The count goes before the pairs so that Restore can check it against the bytes left.
  stream->Write<std::uint32_t>(static_cast<std::uint32_t>(notifications_.size()));
  for (const auto& [id, data] : notifications_) {
    stream->Write<std::uint32_t>(id);
    stream->Write<std::uint32_t>(data);
  }
  return true;
}

object_ref<XNotifyListener> XNotifyListener::Restore(KernelState* kernel_state,
                                                     stream::ByteStream* stream) {
  object_ref<XNotifyListener> listener(new XNotifyListener());
  listener->kernel_state_ = kernel_state;
  if (!listener->RestoreObject(stream)) return object_ref<XNotifyListener>();
  const std::uint64_t mask = stream->Read<std::uint64_t>();
  const std::uint32_t max_version = stream->Read<std::uint32_t>();
  const std::uint32_t count = stream->Read<std::uint32_t>();
  const std::size_t remaining =
      stream->offset() <= stream->data_length() ? stream->data_length() - stream->offset() : 0;
  // A pair takes 8 bytes, so 20 remaining bytes allow a count of at most 2. This test must come
  // before the vector is sized from count.
  if (stream->failed() || count > remaining / 8) {
    QEL_LOG_ERROR(log::sys(), "XNotifyListener {:08X}: the saved record is truncated",
                  listener->handle());
    listener->DropRestoredHandles();
    return object_ref<XNotifyListener>();
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pending(count);
  for (auto& [id, data] : pending) {
    id = stream->Read<std::uint32_t>();
    data = stream->Read<std::uint32_t>();
  }
  // The record is whole: only now may the kernel state hold the listener.
  listener->wait_event_ = thread::Event::CreateManualResetEvent(false);
  listener->mask_ = mask;
  listener->max_version_ = max_version;
  if (kernel_state) kernel_state->RegisterNotifyListener(listener.get());
  auto global_lock = thread::global_critical_region::AcquireDirect();
  // Inserts rather than assigns: a pair queued since registration stays, ahead of the restored
  // ones.
  listener->notifications_.insert(listener->notifications_.end(), pending.begin(), pending.end());
  // A guest waiting on the listener must see what is already queued.
  if (!listener->notifications_.empty() && listener->wait_event_) listener->wait_event_->Set();
  return listener;
}

thread::WaitHandle* XNotifyListener::GetWaitHandle() { return wait_event_.get(); }

}  // namespace qel::system
