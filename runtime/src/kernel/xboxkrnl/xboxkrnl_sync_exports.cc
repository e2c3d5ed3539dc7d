// Event, semaphore, mutant and timer exports. The guest reaches these
// objects two ways: through records in its own memory, bound to a kernel
// object on first use, and through handles from the Nt create exports, which
// may carry a name that a second create finds again.

#include <cstring>

#include "qel/core/logging.h"
#include "qel/core/status.h"
#include "qel/kernel/export_marshal.h"
#include "qel/kernel/xboxkrnl_threading.h"
#include "qel/system/kernel_state.h"
#include "qel/system/xevent.h"
#include "qel/system/xmutant.h"
#include "qel/system/xsemaphore.h"
#include "qel/system/xtimer.h"

namespace qel::kernel::xboxkrnl {

namespace {

using system::object_ref;
using BE32 = endian_store<std::uint32_t>;

// Written into a semaphore record's header and also passed to GetNativeObject, so that the record
// and the object bound to it agree on the kind.
constexpr std::uint8_t kSemaphoreType = 5;
// Added to the timer type the guest passes: type 0 is stored as 8 and type 1 as 9.
constexpr std::uint8_t kTimerTypeBase = 8;

system::KernelState* Kernel() { return system::KernelState::shared(); }

// The object behind a record, of the kind its own type byte names.
template <typename T>
object_ref<T> RecordObject(void* record) {
  system::KernelState* kernel_state = Kernel();
  if (!record || !kernel_state) return {};
  // No type is passed here, in contrast to the initialize exports, so the record's own header
  // decides the kind. A record that was filled but not yet bound gets its object at this point.
  object_ref<system::XObject> object = system::XObject::GetNativeObject(kernel_state, record);
  // The kind is checked before the cast below. A semaphore record passed to an event export ends
  // here with an empty reference instead of being treated as an event.
  if (!object || object->type() != T::kObjectType) return {};
  // release() gives up the reference held by `object` and the typed object_ref takes it over, so
  // the object stays referenced across the cast.
  return object_ref<T>(static_cast<T*>(object.release()));
}

// Finds the object behind a handle from the Nt create exports. The result is empty when there is
// no kernel state or the lookup fails, and the callers turn that into X_STATUS_INVALID_HANDLE.
template <typename T>
object_ref<T> HandleObject(std::uint32_t handle) {
  system::KernelState* kernel_state = Kernel();
  if (!kernel_state) return {};
  return kernel_state->object_table()->LookupObject<T>(handle);
}

// An existing object of kind T under the attributes' name: its handle goes
// out once more and the create reports that it found it.
template <typename T>
bool OpenExisting(std::uint32_t attributes, BE32* handle_out) {
  object_ref<T> existing = LookupNamedObject<T>(Kernel(), attributes);
  if (!existing) return false;
  if (handle_out) {
    // The caller gets a claim of its own on the handle, so closing it once does not take it from
    // whoever created the object. Without a place to store the handle nobody could give that claim
    // back, so none is taken.
    existing->RetainHandle();
    *handle_out = existing->handle();
  }
  return true;
}

// Names a new object and hands out its handle; the working reference goes
// when `object` does.
void PublishCreated(system::XObject* object, std::uint32_t attributes, BE32* handle_out) {
  // Zero is the guest's null pointer: no attributes were given and the object stays unnamed.
  if (attributes != 0) object->SetAttributes(attributes);
  if (handle_out) *handle_out = object->handle();
}

}  // namespace

// Record-based exports.

void KeInitializeEvent_entry(MappedPtr<system::X_KEVENT> event, std::uint32_t event_type,
                             std::uint32_t initial_state) {
  if (!event) return;
  // The clear has to come before the header fields are written, or it would wipe them. It also
  // removes whatever an earlier use of the same guest memory left behind.
  std::memset(event.get(), 0, sizeof(system::X_KEVENT));
  // The header keeps the low byte of the type. The mask in the GetNativeObject call below applies
  // the same cut, so 0x101 becomes 1 in both places.
  event->header.kind = static_cast<std::uint8_t>(event_type);
  event->header.signal_value = static_cast<std::int32_t>(initial_state);
  // Without a kernel state the record is still filled in; RecordObject can then bind it when the
  // event is first used.
  if (system::KernelState* kernel_state = Kernel()) {
    system::XObject::GetNativeObject(kernel_state, event.get(),
                                     static_cast<std::int32_t>(event_type & 0xFF));
  }
}

// Does the work of KeSetEvent_entry on a plain host pointer. It returns the state Set reports, or
// 0 if the record yields no event, so a 0 does not tell the two cases apart.
std::uint32_t plKeSetEvent(system::X_KEVENT* event, std::uint32_t increment, std::uint32_t wait) {
  object_ref<system::XEvent> object = RecordObject<system::XEvent>(event);
  if (!object) return 0;
  return static_cast<std::uint32_t>(object->Set(increment, wait != 0));
}

std::uint32_t KeSetEvent_entry(MappedPtr<system::X_KEVENT> event, std::uint32_t increment,
                               std::uint32_t wait) {
  return plKeSetEvent(event, increment, wait);
}

std::uint32_t KePulseEvent_entry(MappedPtr<system::X_KEVENT> event, std::uint32_t increment,
                                 std::uint32_t wait) {
  // Same lookup and same 0 for a missing event as in plKeSetEvent; the one difference is that the
  // event is pulsed, not left set.
  object_ref<system::XEvent> object = RecordObject<system::XEvent>(event);
  if (!object) return 0;
  return static_cast<std::uint32_t>(object->Pulse(increment, wait != 0));
}

std::uint32_t KeResetEvent_entry(MappedPtr<system::X_KEVENT> event) {
  object_ref<system::XEvent> object = RecordObject<system::XEvent>(event);
  if (!object) return 0;
  return static_cast<std::uint32_t>(object->Reset());
}

// Fills in the kind, the count and the limit and then binds the object. The rest of the record is
// not cleared, unlike in KeInitializeEvent_entry.
void KeInitializeSemaphore_entry(MappedPtr<system::X_KSEMAPHORE> semaphore, std::uint32_t count,
                                 std::uint32_t limit) {
  if (!semaphore) return;
  semaphore->header.kind = kSemaphoreType;
  // A semaphore keeps its current count in the signal value: a count of 2 is stored as 2, and 0
  // means that waiters block.
  semaphore->header.signal_value = static_cast<std::int32_t>(count);
  semaphore->limit = static_cast<std::int32_t>(limit);
  if (system::KernelState* kernel_state = Kernel()) {
    system::XObject::GetNativeObject(kernel_state, semaphore.get(), kSemaphoreType);
  }
}

// The priority increment and the wait flag have no effect here. What goes back is the previous
// count, while NtReleaseSemaphore_entry reports success or failure as a status and the count
// separately.
std::uint32_t plKeReleaseSemaphore(system::X_KSEMAPHORE* semaphore, std::uint32_t /*increment*/,
                                   std::uint32_t adjustment, std::uint32_t /*wait*/) {
  object_ref<system::XSemaphore> object = RecordObject<system::XSemaphore>(semaphore);
  if (!object) return 0;
  std::int32_t previous = 0;
  object->ReleaseSemaphore(static_cast<std::int32_t>(adjustment), &previous);
  return static_cast<std::uint32_t>(previous);
}

std::uint32_t KeReleaseSemaphore_entry(MappedPtr<system::X_KSEMAPHORE> semaphore,
                                       std::uint32_t increment, std::uint32_t adjustment,
                                       std::uint32_t wait) {
  return plKeReleaseSemaphore(semaphore, increment, adjustment, wait);
}

// Prepares the guest record and nothing else: no kernel object is bound here, as the event and
// semaphore versions do.
void KeInitializeTimerEx_entry(MappedPtr<X_KTIMER> timer, std::uint32_t type,
                               std::uint32_t process_type) {
  if (!timer) return;
  timer->process_type = static_cast<std::uint8_t>(process_type);
  timer->inserted = 0;
  timer->type = static_cast<std::uint8_t>(type + kTimerTypeBase);
  timer->signal_state = 0;
  // An empty wait list points at itself.
  const std::uint32_t wait_list = timer.guest_address() + offsetof(X_KTIMER, wait_list_flink);
  // Both links hold the guest address of the link field, not a host pointer, because the list
  // lives in guest memory and is followed with guest addresses.
  timer->wait_list_flink = wait_list;
  timer->wait_list_blink = wait_list;
  timer->due_time = 0;
  timer->period = 0;
}

// Handle-based exports.

std::uint32_t NtCreateEvent_entry(MappedPtr<BE32> handle_out, std::uint32_t attributes,
                                  std::uint32_t event_type, std::uint32_t initial_state) {
  // The name is looked up before anything is built. If it is taken, the caller gets the existing
  // event, and the type and initial state passed here are ignored.
  if (OpenExisting<system::XEvent>(attributes, handle_out)) return X_STATUS_OBJECT_NAME_EXISTS;
  system::KernelState* kernel_state = Kernel();
  if (!kernel_state) return X_STATUS_UNSUCCESSFUL;
  object_ref<system::XEvent> event(new system::XEvent(kernel_state));
  // Type 0 is NT's notification event, which stays signaled until it is reset. Any other value
  // passes false and gives an event that releases one waiter and resets itself.
  event->Initialize(event_type == 0, initial_state != 0);
  // Naming comes after Initialize, so a thread that finds the event by its name gets one that is
  // ready for use.
  PublishCreated(event.get(), attributes, handle_out);
  return X_STATUS_SUCCESS;
}

// Does the work of NtSetEvent_entry. On a bad handle it returns before touching previous_state, so
// the guest's variable keeps its old value.
std::uint32_t plNtSetEvent(std::uint32_t handle, BE32* previous_state) {
  object_ref<system::XEvent> event = HandleObject<system::XEvent>(handle);
  if (!event) return qel::X_STATUS_INVALID_HANDLE;
  // The Nt call carries no priority increment or wait flag, so neutral values are passed.
  const std::int32_t was = event->Set(0, false);
  if (previous_state) *previous_state = static_cast<std::uint32_t>(was);
  return X_STATUS_SUCCESS;
}

std::uint32_t NtSetEvent_entry(std::uint32_t handle, MappedPtr<BE32> previous_state) {
  return plNtSetEvent(handle, previous_state);
}

std::uint32_t NtPulseEvent_entry(std::uint32_t handle, MappedPtr<BE32> previous_state) {
  object_ref<system::XEvent> event = HandleObject<system::XEvent>(handle);
  if (!event) return qel::X_STATUS_INVALID_HANDLE;
  const std::int32_t was = event->Pulse(0, false);
  if (previous_state) *previous_state = static_cast<std::uint32_t>(was);
  return X_STATUS_SUCCESS;
}

std::uint32_t plNtClearEvent(std::uint32_t handle) {
  object_ref<system::XEvent> event = HandleObject<system::XEvent>(handle);
  if (!event) return qel::X_STATUS_INVALID_HANDLE;
  // The previous state that Reset returns is dropped, since this call has no output for it.
  event->Reset();
  return X_STATUS_SUCCESS;
}

std::uint32_t NtClearEvent_entry(std::uint32_t handle) { return plNtClearEvent(handle); }

std::uint32_t NtCreateSemaphore_entry(MappedPtr<BE32> handle_out, std::uint32_t attributes,
                                      std::uint32_t count, std::uint32_t limit) {
  if (OpenExisting<system::XSemaphore>(attributes, handle_out)) return X_STATUS_OBJECT_NAME_EXISTS;
  system::KernelState* kernel_state = Kernel();
  if (!kernel_state) return X_STATUS_UNSUCCESSFUL;
  object_ref<system::XSemaphore> semaphore(new system::XSemaphore(kernel_state));
  // Initialize can refuse the count and limit pair, which is why this create has a failure path
  // that the event, mutant and timer creates lack.
  if (!semaphore->Initialize(static_cast<std::int32_t>(count), static_cast<std::int32_t>(limit))) {
    // The output is set to 0 so that the guest cannot mistake an old value in that variable for a
    // new handle.
    if (handle_out) *handle_out = 0;
    // The handle was never handed out, so no one else could close it. The working reference goes
    // separately, when `semaphore` leaves scope.
    semaphore->ReleaseHandle();
    return X_STATUS_INVALID_PARAMETER;
  }
  PublishCreated(semaphore.get(), attributes, handle_out);
  return X_STATUS_SUCCESS;
}

std::uint32_t NtReleaseSemaphore_entry(std::uint32_t handle, std::uint32_t release_count,
                                       MappedPtr<BE32> previous_count) {
  // Stays 0 if the handle is bad, and that 0 is what the guest then receives as the previous
  // count.
  std::int32_t previous = 0;
  std::uint32_t status = qel::X_STATUS_INVALID_HANDLE;
  if (object_ref<system::XSemaphore> semaphore = HandleObject<system::XSemaphore>(handle)) {
    // A release that would pass the limit is refused: with a limit of 4 and a count of 3,
    // releasing 2 would give 5.
    status = semaphore->ReleaseSemaphore(static_cast<std::int32_t>(release_count), &previous)
                 ? X_STATUS_SUCCESS
                 : X_STATUS_SEMAPHORE_LIMIT_EXCEEDED;
  }
  // Written on the failure paths too, in contrast to plNtSetEvent, which leaves its output alone
  // on a bad handle.
  if (previous_count) *previous_count = static_cast<std::uint32_t>(previous);
  return status;
}

std::uint32_t NtCreateMutant_entry(MappedPtr<BE32> handle_out, std::uint32_t attributes,
                                   std::uint32_t initial_owner) {
  if (OpenExisting<system::XMutant>(attributes, handle_out)) return X_STATUS_OBJECT_NAME_EXISTS;
  system::KernelState* kernel_state = Kernel();
  if (!kernel_state) return X_STATUS_UNSUCCESSFUL;
  object_ref<system::XMutant> mutant(new system::XMutant(kernel_state));
  // A nonzero initial_owner makes the creating thread the owner from the start, so it must release
  // the mutant before others can acquire it.
  mutant->Initialize(initial_owner != 0);
  PublishCreated(mutant.get(), attributes, handle_out);
  return X_STATUS_SUCCESS;
}

std::uint32_t NtReleaseMutant_entry(std::uint32_t handle, std::uint32_t /*unused*/) {
  object_ref<system::XMutant> mutant = HandleObject<system::XMutant>(handle);
  if (!mutant) return qel::X_STATUS_INVALID_HANDLE;
  // The mutant's own status goes back to the guest unchanged.
  return mutant->ReleaseMutant(0, false, false);
}

std::uint32_t NtCreateTimer_entry(MappedPtr<BE32> handle_out, std::uint32_t attributes,
                                  std::uint32_t timer_type) {
  if (OpenExisting<system::XTimer>(attributes, handle_out)) return X_STATUS_OBJECT_NAME_EXISTS;
  system::KernelState* kernel_state = Kernel();
  if (!kernel_state) return X_STATUS_UNSUCCESSFUL;
  object_ref<system::XTimer> timer(new system::XTimer(kernel_state));
  // The type is passed on as the guest gave it; the base of 8 belongs to the record format and is
  // not added here.
  timer->Initialize(timer_type);
  PublishCreated(timer.get(), attributes, handle_out);
  return X_STATUS_SUCCESS;
}

std::uint32_t NtSetTimerEx_entry(std::uint32_t handle,
                                 MappedPtr<endian_store<std::int64_t>> due_time,
                                 std::uint32_t routine, std::uint32_t /*mode*/,
                                 std::uint32_t routine_argument, std::uint32_t resume,
                                 std::uint32_t period_ms, std::uint32_t /*unused*/) {
  // The guest always passes a due time; a null one would be read at address
  // 0, so refuse it instead.
  if (!due_time) {
    QEL_LOG_WARN(log::krnl(), "NtSetTimerEx: null due time (handle={:08X})", handle);
    return X_STATUS_INVALID_PARAMETER;
  }
  // Read before the handle is looked up, so a call with both a null due time and a bad handle gets
  // X_STATUS_INVALID_PARAMETER.
  const std::int64_t due = *due_time;
  object_ref<system::XTimer> timer = HandleObject<system::XTimer>(handle);
  if (!timer) return qel::X_STATUS_INVALID_HANDLE;
  // The period moves ahead of the routine in this call. By NT convention a negative due time is
  // relative, in units of 100 ns, so -10,000,000 means one second from now, and a period of 0
  // fires once.
  return timer->SetTimer(due, period_ms, routine, routine_argument, resume != 0);
}

std::uint32_t NtCancelTimer_entry(std::uint32_t handle, MappedPtr<BE32> current_state) {
  std::uint32_t status = qel::X_STATUS_INVALID_HANDLE;
  if (object_ref<system::XTimer> timer = HandleObject<system::XTimer>(handle)) {
    status = timer->Cancel();
  }
  // The guest gets 0 here whether or not the handle named a timer; the status alone tells the
  // outcome.
  if (current_state) *current_state = 0;
  return status;
}

// Ties each export name to its entry function. The pl functions have no line of their own, since
// the entries forward to them.
QEL_EXPORT(KeInitializeEvent, KeInitializeEvent_entry);
QEL_EXPORT(KeSetEvent, KeSetEvent_entry);
QEL_EXPORT(KePulseEvent, KePulseEvent_entry);
QEL_EXPORT(KeResetEvent, KeResetEvent_entry);
QEL_EXPORT(KeInitializeSemaphore, KeInitializeSemaphore_entry);
QEL_EXPORT(KeReleaseSemaphore, KeReleaseSemaphore_entry);
QEL_EXPORT(KeInitializeTimerEx, KeInitializeTimerEx_entry);
QEL_EXPORT(NtCreateEvent, NtCreateEvent_entry);
QEL_EXPORT(NtSetEvent, NtSetEvent_entry);
QEL_EXPORT(NtPulseEvent, NtPulseEvent_entry);
QEL_EXPORT(NtClearEvent, NtClearEvent_entry);
QEL_EXPORT(NtCreateSemaphore, NtCreateSemaphore_entry);
QEL_EXPORT(NtReleaseSemaphore, NtReleaseSemaphore_entry);
QEL_EXPORT(NtCreateMutant, NtCreateMutant_entry);
QEL_EXPORT(NtReleaseMutant, NtReleaseMutant_entry);
QEL_EXPORT(NtCreateTimer, NtCreateTimer_entry);
QEL_EXPORT(NtSetTimerEx, NtSetTimerEx_entry);
QEL_EXPORT(NtCancelTimer, NtCancelTimer_entry);

}  // namespace qel::kernel::xboxkrnl
