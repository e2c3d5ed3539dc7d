#pragma once

// The guest's events: kernel objects whose waiting and signalling is done by
// one host event. Made by the event exports (Initialize, with a 16-byte
// guest body) and for guest event records met in waits (InitializeNative,
// through XObject::GetNativeObject).
//
// Threads: any; all state lives in the host event, which is thread-safe.

#include <cstdint>
#include <memory>

#include "qel/system/xobject.h"

namespace qel::thread {
class Event;
}  // namespace qel::thread

namespace qel::system {

// The guest event body: a bare dispatcher header (kind 0 notification, 1
// synchronization).
struct X_KEVENT {
  X_DISPATCH_HEADER header;
};
static_assert(sizeof(X_KEVENT) == 16);

class XEvent : public XObject {
 public:
  static constexpr Type kObjectType = Type::Event;

  explicit XEvent(KernelState* kernel_state);
  // No kernel state and no handle: for restoring.
  XEvent();
  ~XEvent() override;

  // The save record after the common one: signalled byte, manual-reset byte.
  // Probing the state leaves a signalled auto-reset event signalled.
  bool Save(stream::ByteStream* stream) override;
  // Null, with an error line, for a truncated or invalid record.
  static object_ref<XEvent> Restore(KernelState* kernel_state, stream::ByteStream* stream);

  // A runtime-made event: a 16-byte guest body bound to this object and a
  // manual-reset or auto-reset host event in `initial_state`.
  void Initialize(bool manual_reset, bool initial_state);
  // For a guest record: header kind 0 (notification) makes a manual-reset
  // host event, kind 1 (synchronization) an auto-reset one, signalled when
  // the header's signal state is not 0; other kinds make none.
  void InitializeNative(void* native_ptr, X_DISPATCH_HEADER* header);

  // The kind (0 manual reset, 1 auto reset) and whether the event is
  // signalled; probing an auto-reset event leaves it signalled. Either out
  // value may be null.
  void Query(std::uint32_t* out_type, std::uint32_t* out_state);
  // Each returns 1 whatever the previous state; the arguments are not used.
  std::int32_t Set(std::uint32_t priority_increment, bool wait);
  std::int32_t Pulse(std::uint32_t priority_increment, bool wait);
  std::int32_t Reset();
  void Clear();

  bool is_manual_reset() const { return manual_reset_; }
  thread::WaitHandle* GetWaitHandle() override;

 private:
  bool manual_reset_ = false;
  std::unique_ptr<thread::Event> event_;
};

}  // namespace qel::system
