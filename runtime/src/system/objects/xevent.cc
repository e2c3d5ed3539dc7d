/*
 * Implements kernel events on top of host events. An event gets its host counterpart from explicit
 * arguments, from a guest dispatch header or from saved state, and until then the signalling calls
 * do nothing. Saving probes the current signal without losing it, and restoring builds a new host
 * event in the same state.
 */
#include "qel/system/xevent.h"

#include <chrono>

#include "qel/core/byte_stream.h"
#include "qel/core/logging.h"
#include "qel/core/wait_handle.h"

namespace qel::system {

XEvent::XEvent(KernelState* kernel_state) : XObject(kernel_state, kObjectType) {}

XEvent::XEvent() : XObject(kObjectType) {}

XEvent::~XEvent() = default;

void XEvent::Initialize(bool manual_reset, bool initial_state) {
  CreateNative(sizeof(X_KEVENT));
  manual_reset_ = manual_reset;
  event_ = manual_reset ? thread::Event::CreateManualResetEvent(initial_state)
                        : thread::Event::CreateAutoResetEvent(initial_state);
}

void XEvent::InitializeNative(void* /*native_ptr*/, X_DISPATCH_HEADER* header) {
  const bool initial_state = header->signal_value != 0;
  // Kind 0 is a manual-reset event and kind 1 an auto-reset one, the same numbers Query reports.
  // Other kinds create no host event, which is why the methods below test event_.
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

void XEvent::Query(std::uint32_t* out_type, std::uint32_t* out_state) {
  if (out_type) *out_type = manual_reset_ ? 0 : 1;
  if (!out_state) return;
  std::uint32_t state = 0;
  // A wait with zero timeout tests the signal without blocking. Setting it again is harmless for a
  // manual-reset event, which is still signalled.
  if (event_ && thread::Wait(event_.get(), false, std::chrono::milliseconds(0)) ==
                    thread::WaitResult::kSuccess) {
    // The probe took the signal of an auto-reset event: give it back.
    state = 1;
    event_->Set();
  }
  *out_state = state;
}

std::int32_t XEvent::Set(std::uint32_t /*priority_increment*/, bool /*wait*/) {
  if (event_) event_->Set();
  return 1;
}

std::int32_t XEvent::Pulse(std::uint32_t /*priority_increment*/, bool /*wait*/) {
  if (event_) event_->Pulse();
  return 1;
}

std::int32_t XEvent::Reset() {
  if (event_) event_->Reset();
  return 1;
}

void XEvent::Clear() {
  if (event_) event_->Reset();
}

bool XEvent::Save(stream::ByteStream* stream) {
  QEL_LOG_DEBUG(log::sys(), "XEvent {:08X} ({})", handle(), manual_reset_ ? "manual" : "auto");
  if (!SaveObject(stream)) return false;
  std::uint32_t signalled = 0;
  // Goes through Query so that an auto-reset event is still signalled after the save.
  Query(nullptr, &signalled);
  stream->Write<std::uint8_t>(signalled ? 1 : 0);
  stream->Write<std::uint8_t>(manual_reset_ ? 1 : 0);
  return true;
}

// Reads the fields in the order Save wrote them: object state, signal, then reset mode.
object_ref<XEvent> XEvent::Restore(KernelState* kernel_state, stream::ByteStream* stream) {
  object_ref<XEvent> event(new XEvent());
  event->kernel_state_ = kernel_state;
  if (!event->RestoreObject(stream)) return object_ref<XEvent>();
  const std::uint8_t signalled = stream->Read<std::uint8_t>();
  const std::uint8_t manual_reset = stream->Read<std::uint8_t>();
  if (stream->failed()) {
    QEL_LOG_ERROR(log::sys(), "XEvent {:08X}: the saved record is truncated", event->handle());
    // RestoreObject has succeeded by this point, so giving up must also undo the handles it
    // restored.
    event->DropRestoredHandles();
    return object_ref<XEvent>();
  }
  event->manual_reset_ = manual_reset != 0;
  event->event_ = event->manual_reset_ ? thread::Event::CreateManualResetEvent(false)
                                       : thread::Event::CreateAutoResetEvent(false);
  if (!event->event_) {
    event->DropRestoredHandles();
    return object_ref<XEvent>();
  }
  // The event is created unsignalled and set only now, once nothing can fail any more.
  if (signalled) event->event_->Set();
  return event;
}

thread::WaitHandle* XEvent::GetWaitHandle() { return event_.get(); }

}  // namespace qel::system
