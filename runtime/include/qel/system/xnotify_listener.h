#pragma once

// A listener for system notifications (kernel object type 7): the kernel
// state broadcasts notifications (a 32-bit id and a 32-bit data word) to
// every registered listener; each keeps those whose area and version it
// accepts, in arrival order, for the guest's notification exports to take.
//
// A notification id carries its area in bits 25 and up (taken modulo 64) and
// its version in bits 16 to 24.
//
// Ownership: the kernel state holds a reference to every registered listener
// until it is destroyed. Threads: any; the queue and the event change under
// the global critical region.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "qel/system/xobject.h"

namespace qel::thread {
class Event;
}  // namespace qel::thread

namespace qel::system {

class XNotifyListener : public XObject {
 public:
  static constexpr Type kObjectType = Type::NotifyListener;

  explicit XNotifyListener(KernelState* kernel_state);
  // No kernel state and no handle: for restoring.
  XNotifyListener();
  ~XNotifyListener() override;

  // The save record after the common one: the 64-bit mask, the version
  // limit, the queued count and the queued (id, data) pairs.
  bool Save(stream::ByteStream* stream) override;
  // Registers the restored listener with the kernel state as Initialize
  // does, then queues the saved pairs; the event is signalled while any is
  // queued. Null, with an error line and nothing registered, for a truncated
  // record or a count beyond the stream.
  static object_ref<XNotifyListener> Restore(KernelState* kernel_state, stream::ByteStream* stream);

  // Creates the (manual-reset) event, sets the accepted areas and the
  // highest accepted version, and registers with the kernel state, which may
  // queue notifications at once.
  void Initialize(std::uint64_t mask, std::uint32_t max_version);

  // Queues (id, data) when the id's area bit is set in the mask and its
  // version is not above the limit; signals the event.
  void EnqueueNotification(std::uint32_t id, std::uint32_t data);
  // The oldest queued notification; false when none is queued. The event is
  // reset once the queue is empty.
  bool DequeueNotification(std::uint32_t* out_id, std::uint32_t* out_data);

  std::uint64_t mask() const { return mask_; }
  std::uint32_t max_version() const { return max_version_; }

  thread::WaitHandle* GetWaitHandle() override;

 private:
  std::unique_ptr<thread::Event> wait_event_;
  // Guarded by the global critical region.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> notifications_;
  std::uint64_t mask_ = 0;
  std::uint32_t max_version_ = 0;
};

}  // namespace qel::system
