#pragma once

// The guest's events: kernel objects whose waiting and signalling is done by
// one host event. Made by the event exports and for guest event records met
// in waits (XObject::GetNativeObject).
//
// Threads: any; all state lives in the host event, which is thread-safe.

#include <cstdint>
#include <memory>

#include "qel/system/xobject.h"

namespace qel::thread {
class Event;
}  // namespace qel::thread

namespace qel::system {

class XEvent : public XObject {
 public:
  static constexpr Type kObjectType = Type::Event;

  explicit XEvent(KernelState* kernel_state);
  ~XEvent() override;

  // For a guest record: header kind 0 (notification) makes a manual-reset
  // host event, kind 1 (synchronization) an auto-reset one, signalled when
  // the header's signal state is not 0; other kinds make none.
  void InitializeNative(void* native_ptr, X_DISPATCH_HEADER* header);

  // Signals the host event; returns 1. The arguments are not used.
  std::int32_t Set(std::uint32_t priority_increment, bool wait);

  // The event's type (0 manual-reset, 1 auto-reset) and state (1 signalled).
  // Finding the state takes a poll, which consumes an auto-reset event's
  // signal, so a signalled event is set again: the query changes nothing.
  // Either out pointer may be null.
  void Query(std::uint32_t* out_type, std::uint32_t* out_state);

  bool is_manual_reset() const { return manual_reset_; }
  thread::WaitHandle* GetWaitHandle() override;

 private:
  bool manual_reset_ = false;
  std::unique_ptr<thread::Event> event_;
};

}  // namespace qel::system
