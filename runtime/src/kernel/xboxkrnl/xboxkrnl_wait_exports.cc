// Wait exports: one guest record, one handle, several of either, and
// signal-and-wait. The waiting itself is the kernel object layer's; here the
// objects are found, the guest's time-out is copied into host order, and an
// alertable wait ended by an APC runs the caller's user APCs before it
// returns.

#include <cstdint>

#include "qel/core/logging.h"
#include "qel/core/status.h"
#include "qel/core/wait_handle.h"
#include "qel/kernel/export_marshal.h"
#include "qel/kernel/xboxkrnl_threading.h"
#include "qel/system/kernel_state.h"
#include "qel/system/xthread.h"

namespace qel::kernel::xboxkrnl {

namespace {

using system::object_ref;
using system::XObject;
using BE32 = endian_store<std::uint32_t>;
using BE64 = endian_store<std::int64_t>;

// The Nt exports have no reason argument, so they supply one of these: the multiple wait uses 6,
// the single wait and signal-and-wait use 3. The Ke exports pass the guest's own value.
constexpr std::uint32_t kWaitReasonUserRequest = 6;
constexpr std::uint32_t kWaitReasonExecutive = 3;

// May return null, so the lookups below test it before use.
system::KernelState* Kernel() { return system::KernelState::shared(); }

// The guest's time-out in host order, or none (no limit).
struct Timeout {
  // Presence is recorded apart from the value, because a time-out of 0 differs from no time-out at
  // all. The value is copied once, so later guest writes to that memory do not affect the wait.
  explicit Timeout(BE64* guest) : present(guest != nullptr), value(guest ? guest->get() : 0) {}
  // The pointer refers to this object's own member. The Timeout must therefore outlive the wait,
  // which is why each entry keeps it in a local variable.
  const std::int64_t* get() const { return present ? &value : nullptr; }
  bool present;
  std::int64_t value;
};

// An alertable wait that ended for an APC delivers the caller's pending user
// APCs before the guest sees the status.
std::uint32_t ApplyApcRule(std::uint32_t result, std::uint32_t alertable) {
  if (alertable != 0 && result == qel::X_STATUS_USER_APC) {
    if (system::XThread* thread = system::XThread::GetCurrentThread()) thread->DeliverAPCs();
  }
  return result;
}

// Accepts 1 up to and including kMaximumWaitObjects. That limit is also the size of the arrays on
// the stack, so this test must come before any loop that fills them. The export name is used only
// in the warning.
bool ValidWaitCount(std::uint32_t count, const char* export_name) {
  if (count != 0 && count <= thread::kMaximumWaitObjects) return true;
  QEL_LOG_WARN(log::krnl(), "{}: invalid object count {}", export_name, count);
  return false;
}

// Finds the host object for a guest dispatcher record given by pointer, as the Ke exports do. An
// empty result means a null record, no kernel state or no object found.
object_ref<XObject> RecordObject(void* record) {
  system::KernelState* kernel_state = Kernel();
  if (!record || !kernel_state) return {};
  return XObject::GetNativeObject(kernel_state, record);
}

// The counterpart of RecordObject for the Nt exports, which name their objects by handle.
object_ref<XObject> HandleObject(std::uint32_t handle) {
  system::KernelState* kernel_state = Kernel();
  if (!kernel_state) return {};
  return kernel_state->object_table()->LookupObject<XObject>(handle);
}

// Waits on the objects (references held until the wait returns).
std::uint32_t WaitOnObjects(object_ref<XObject>* objects, std::uint32_t count,
                            std::uint32_t wait_type, std::uint32_t wait_reason,
                            std::uint32_t processor_mode, std::uint32_t alertable,
                            const std::int64_t* timeout) {
  // The array borrows pointers and takes no references, so the caller's object_ref array has to
  // stay alive across the call. The count must already have passed ValidWaitCount, and each entry
  // must be non-empty.
  XObject* raw[thread::kMaximumWaitObjects];
  for (std::uint32_t i = 0; i < count; ++i) raw[i] = objects[i].get();
  const std::uint32_t result =
      XObject::WaitMultiple(count, raw, wait_type, wait_reason, processor_mode, alertable, timeout);
  return ApplyApcRule(result, alertable);
}

}  // namespace

// Takes a host pointer and a host-order time-out, so runtime code can wait without going through
// guest argument marshalling. An object that can't be found yields X_STATUS_ABANDONED_WAIT_0,
// whereas the handle version reports an invalid handle.
std::uint32_t plKeWaitForSingleObject(void* object, std::uint32_t wait_reason,
                                      std::uint32_t processor_mode, std::uint32_t alertable,
                                      const std::int64_t* timeout) {
  object_ref<XObject> target = RecordObject(object);
  if (!target) return qel::X_STATUS_ABANDONED_WAIT_0;
  return ApplyApcRule(target->Wait(wait_reason, processor_mode, alertable, timeout), alertable);
}

std::uint32_t KeWaitForSingleObject_entry(MappedPtr<void> object, std::uint32_t wait_reason,
                                          std::uint32_t processor_mode, std::uint32_t alertable,
                                          MappedPtr<BE64> timeout) {
  const Timeout limit(timeout);
  return plKeWaitForSingleObject(object, wait_reason, processor_mode, alertable, limit.get());
}

std::uint32_t NtWaitForSingleObjectEx_entry(std::uint32_t handle, std::uint32_t wait_mode,
                                            std::uint32_t alertable, MappedPtr<BE64> timeout) {
  const Timeout limit(timeout);
  // The local reference keeps the object alive during the wait, even if another thread closes the
  // handle meanwhile.
  object_ref<XObject> target = HandleObject(handle);
  if (!target) return qel::X_STATUS_INVALID_HANDLE;
  return ApplyApcRule(target->Wait(kWaitReasonExecutive, wait_mode, alertable, limit.get()),
                      alertable);
}

std::uint32_t KeWaitForMultipleObjects_entry(std::uint32_t count, MappedPtr<BE32> objects,
                                             std::uint32_t wait_type, std::uint32_t wait_reason,
                                             std::uint32_t processor_mode, std::uint32_t alertable,
                                             MappedPtr<BE64> timeout,
                                             MappedPtr<void> /*wait_block_array*/) {
  const Timeout limit(timeout);
  // The count bounds the guest array read below and the host wait.
  if (!ValidWaitCount(count, "KeWaitForMultipleObjects") || !objects) {
    return X_STATUS_INVALID_PARAMETER;
  }
  // Holds one reference for each object until the function returns, including on the early return
  // below, where the destructors drop those already gathered.
  object_ref<XObject> targets[thread::kMaximumWaitObjects];
  for (std::uint32_t i = 0; i < count; ++i) {
    // Each array element is itself a guest address, so it is converted to a host pointer before
    // the record is looked up.
    targets[i] = RecordObject(GuestAddressToHost(objects.base(), objects[i]));
    // One bad entry rejects the whole call before any waiting starts. With three records and a bad
    // second one, the third is never looked up.
    if (!targets[i]) return X_STATUS_INVALID_PARAMETER;
  }
  return WaitOnObjects(targets, count, wait_type, wait_reason, processor_mode, alertable,
                       limit.get());
}

// Expects the handle array still in guest byte order, while the time-out is already in host order.
// The element type converts each handle as it is read.
std::uint32_t plNtWaitForMultipleObjectsEx(std::uint32_t count, BE32* handles,
                                           std::uint32_t wait_type, std::uint32_t wait_mode,
                                           std::uint32_t alertable, const std::int64_t* timeout) {
  if (!ValidWaitCount(count, "NtWaitForMultipleObjectsEx") || !handles) {
    return X_STATUS_INVALID_PARAMETER;
  }
  object_ref<XObject> targets[thread::kMaximumWaitObjects];
  for (std::uint32_t i = 0; i < count; ++i) {
    targets[i] = HandleObject(handles[i]);
    // A handle that can't be resolved gives X_STATUS_INVALID_PARAMETER here, not the
    // X_STATUS_INVALID_HANDLE of the single wait.
    if (!targets[i]) return X_STATUS_INVALID_PARAMETER;
  }
  return WaitOnObjects(targets, count, wait_type, kWaitReasonUserRequest, wait_mode, alertable,
                       timeout);
}

std::uint32_t NtWaitForMultipleObjectsEx_entry(std::uint32_t count, MappedPtr<BE32> handles,
                                               std::uint32_t wait_type, std::uint32_t wait_mode,
                                               std::uint32_t alertable, MappedPtr<BE64> timeout) {
  const Timeout limit(timeout);
  return plNtWaitForMultipleObjectsEx(count, handles, wait_type, wait_mode, alertable, limit.get());
}

std::uint32_t NtSignalAndWaitForSingleObjectEx_entry(std::uint32_t signal_handle,
                                                     std::uint32_t wait_handle,
                                                     std::uint32_t alertable,
                                                     std::uint32_t /*unused*/,
                                                     MappedPtr<BE64> timeout) {
  const Timeout limit(timeout);
  // Both handles are resolved before anything is signalled. A bad wait handle therefore fails the
  // call without leaving the first object signalled.
  object_ref<XObject> signal_object = HandleObject(signal_handle);
  object_ref<XObject> wait_object = HandleObject(wait_handle);
  if (!signal_object || !wait_object) return qel::X_STATUS_INVALID_HANDLE;
  // Signal and wait go to the object layer as one call instead of two steps here. The guest
  // supplies no processor mode for this export, so 1 is passed.
  return ApplyApcRule(XObject::SignalAndWait(signal_object.get(), wait_object.get(),
                                             kWaitReasonExecutive, 1, alertable, limit.get()),
                      alertable);
}

// The guest reaches the entry functions through these names; the two pl functions are not exported
// and serve callers inside the runtime.
QEL_EXPORT(KeWaitForSingleObject, KeWaitForSingleObject_entry);
QEL_EXPORT(NtWaitForSingleObjectEx, NtWaitForSingleObjectEx_entry);
QEL_EXPORT(KeWaitForMultipleObjects, KeWaitForMultipleObjects_entry);
QEL_EXPORT(NtWaitForMultipleObjectsEx, NtWaitForMultipleObjectsEx_entry);
QEL_EXPORT(NtSignalAndWaitForSingleObjectEx, NtSignalAndWaitForSingleObjectEx_entry);

}  // namespace qel::kernel::xboxkrnl
