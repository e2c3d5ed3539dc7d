#pragma once

// The guest's counting semaphores. The count lives in one host semaphore, so
// guest waits on it are host waits; the guest body (X_KSEMAPHORE) is not
// updated when the count changes. A semaphore the guest laid out in its own
// memory is bound to an XSemaphore by XObject::GetNativeObject.
//
// Threads: any; no lock of this class is held (the host semaphore is
// thread-safe). Save takes and gives back units of a live semaphore, so other
// threads can see the count lowered meanwhile.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "qel/system/xobject.h"

namespace qel::thread {
class Semaphore;
}  // namespace qel::thread

namespace qel::system {

// The guest semaphore body (big-endian): signal_value is the count.
struct X_KSEMAPHORE {
  X_DISPATCH_HEADER header;
  endian_store<std::int32_t> limit;
};
static_assert(sizeof(X_KSEMAPHORE) == 20);
static_assert(offsetof(X_KSEMAPHORE, limit) == 16);

class XSemaphore : public XObject {
 public:
  static constexpr Type kObjectType = Type::Semaphore;

  explicit XSemaphore(KernelState* kernel_state);
  ~XSemaphore() override;

  // A semaphore the runtime creates; gives it a guest body. False when the
  // host semaphore could not be made (invalid counts).
  bool Initialize(std::int32_t initial_count, std::int32_t maximum_count);
  // A semaphore in guest memory: count and limit from its body.
  bool InitializeNative(void* native_ptr, X_DISPATCH_HEADER* header);

  // False, with the count unchanged, when the release would pass the limit
  // (or the semaphore has no host semaphore). The previous count (0 when the
  // host reports none) goes to the out value when one is given.
  bool ReleaseSemaphore(std::int32_t release_count, std::int32_t* out_previous_count);

  std::int32_t limit() const { return limit_; }

  bool Save(stream::ByteStream* stream) override;
  static object_ref<XSemaphore> Restore(KernelState* kernel_state, stream::ByteStream* stream);

  thread::WaitHandle* GetWaitHandle() override;

 private:
  // The empty shell that Restore fills.
  XSemaphore();

  std::unique_ptr<thread::Semaphore> semaphore_;
  std::int32_t limit_ = 0;
};

}  // namespace qel::system
