/*
 * Backs a guest event with a host event made from its dispatch header: kind 0 becomes
 * manual-reset, kind 1 auto-reset, and other kinds create none. A nonzero signal value starts it
 * signaled.
 */
#include "qel/system/xevent.h"

#include "qel/core/wait_handle.h"

namespace qel::system {

XEvent::XEvent(KernelState* kernel_state) : XObject(kernel_state, kObjectType) {}

XEvent::~XEvent() = default;

void XEvent::InitializeNative(void* /*native_ptr*/, X_DISPATCH_HEADER* header) {
  const bool initial_state = header->signal_value != 0;
  switch (header->kind) {
    case 0:
      manual_reset_ = true;
      event_ = thread::Event::CreateManualResetEvent(initial_state);
      break;
    case 1:
      manual_reset_ = false;
      event_ = thread::Event::CreateAutoResetEvent(initial_state);
      break;
    default:
      break;
  }
}

// Returns 1 whatever the earlier state, even without a host event.
std::int32_t XEvent::Set(std::uint32_t /*priority_increment*/, bool /*wait*/) {
  if (event_) event_->Set();
  return 1;
}

thread::WaitHandle* XEvent::GetWaitHandle() { return event_.get(); }

}  // namespace qel::system
