#pragma once

// The guest kernel's threading helpers behind the xboxkrnl exports: the
// lookup of named objects behind the Nt create exports, the bodies of the
// event, semaphore and wait exports that other kernel code calls directly
// (critical sections, reader-writer locks, socket events), and the guest
// list, DPC, timer and reader-writer lock records. The guest spin locks and
// APC queues, which the runtime's guest threads use as well, are system's
// (qel/system/guest_spin_lock.h, qel/system/guest_apc_queue.h); this header
// brings them along for the export files.
//
// Threads: any.

#include <cstddef>
#include <cstdint>

#include "qel/core/endian_store.h"
#include "qel/core/status.h"
#include "qel/system/guest_apc_queue.h"
#include "qel/system/guest_spin_lock.h"
#include "qel/system/xobject.h"

struct PPCContext;

namespace qel::system {
class KernelState;
struct X_KEVENT;
struct X_KSEMAPHORE;
class XEvent;
class XMutant;
class XSemaphore;
class XTimer;
}  // namespace qel::system

namespace qel {

// The header of a guest interlocked singly linked list (8 bytes, big-endian),
// changed as one 64-bit unit.
struct X_SLIST_HEADER {
  endian_store<std::uint32_t> next;      // first entry, 0 when empty
  endian_store<std::uint16_t> depth;     // number of entries
  endian_store<std::uint16_t> sequence;  // changes on every push
};
static_assert(sizeof(X_SLIST_HEADER) == 8);

struct X_SINGLE_LIST_ENTRY {
  endian_store<std::uint32_t> next;
};
static_assert(sizeof(X_SINGLE_LIST_ENTRY) == 4);

}  // namespace qel

namespace qel::system {

// A guest deferred procedure call record (28 bytes, big-endian). The kernel
// keeps queued ones in its DPC list (linked at +4) but never runs them.
struct XDPC {
  endian_store<std::uint16_t> type;  // 19
  std::uint8_t selected_cpu;
  std::uint8_t desired_cpu;
  endian_store<std::uint32_t> list_flink;
  endian_store<std::uint32_t> list_blink;
  endian_store<std::uint32_t> routine;
  endian_store<std::uint32_t> context;
  endian_store<std::uint32_t> arg1;
  endian_store<std::uint32_t> arg2;
};
static_assert(sizeof(XDPC) == 28);
static_assert(offsetof(XDPC, list_flink) == 4);
static_assert(offsetof(XDPC, routine) == 12);
static_assert(offsetof(XDPC, arg2) == 24);

}  // namespace qel::system

namespace qel::kernel::xboxkrnl {

// A guest timer record (40 bytes, big-endian). Only KeInitializeTimerEx
// writes it; no kernel object is ever bound to it.
struct X_KTIMER {
  std::uint8_t type;  // 8 notification, 9 synchronization
  std::uint8_t absolute;
  std::uint8_t process_type;
  std::uint8_t inserted;
  endian_store<std::int32_t> signal_state;
  endian_store<std::uint32_t> wait_list_flink;
  endian_store<std::uint32_t> wait_list_blink;
  endian_store<std::uint64_t> due_time;
  endian_store<std::uint32_t> timer_list_flink;
  endian_store<std::uint32_t> timer_list_blink;
  endian_store<std::uint32_t> dpc;
  endian_store<std::uint32_t> period;
};
static_assert(sizeof(X_KTIMER) == 40);
static_assert(offsetof(X_KTIMER, wait_list_flink) == 8);
static_assert(offsetof(X_KTIMER, due_time) == 16);
static_assert(offsetof(X_KTIMER, dpc) == 32);
static_assert(offsetof(X_KTIMER, period) == 36);

// A guest reader-writer lock (56 bytes, big-endian): four counts guarded by
// the spin lock at the end, an auto-reset event that hands the lock to one
// waiting writer and a semaphore that admits waiting readers.
struct X_ERWLOCK {
  endian_store<std::int32_t> lock_count;  // -1 free, else holders + waiters - 1
  endian_store<std::uint32_t> writers_waiting_count;
  endian_store<std::uint32_t> readers_waiting_count;
  endian_store<std::uint32_t> readers_entry_count;  // readers holding the lock
  std::uint8_t writer_event[16];                    // an X_KEVENT, type 1
  std::uint8_t reader_semaphore[20];                // an X_KSEMAPHORE, type 5
  X_KSPINLOCK spin_lock;
};
static_assert(sizeof(X_ERWLOCK) == 56);
static_assert(offsetof(X_ERWLOCK, readers_entry_count) == 12);
static_assert(offsetof(X_ERWLOCK, writer_event) == 16);
static_assert(offsetof(X_ERWLOCK, reader_semaphore) == 32);
static_assert(offsetof(X_ERWLOCK, spin_lock) == 52);

// Sets the event bound to (or made on the spot for) a guest event record:
// 1, or 0 when the record names no event. The body of KeSetEvent.
std::uint32_t plKeSetEvent(system::X_KEVENT* event, std::uint32_t increment, std::uint32_t wait);
// Releases a guest semaphore record by `adjustment`: the count before, or 0
// (no semaphore, or the host reports none). The body of KeReleaseSemaphore.
std::uint32_t plKeReleaseSemaphore(system::X_KSEMAPHORE* semaphore, std::uint32_t increment,
                                   std::uint32_t adjustment, std::uint32_t wait);
// Set / clear the event behind a handle: 0, or X_STATUS_INVALID_HANDLE for a
// handle that names no event. `previous_state` (may be null) gets 1.
std::uint32_t plNtSetEvent(std::uint32_t handle, endian_store<std::uint32_t>* previous_state);
std::uint32_t plNtClearEvent(std::uint32_t handle);

// Waits on the kernel object of a guest record (host pointer); `timeout`
// (host order, 100 ns units, negative = relative) or null for no limit.
// 0x80 for a record without an object. An alertable wait ended by an APC
// runs the caller's pending user APCs before it returns 0xC0.
std::uint32_t plKeWaitForSingleObject(void* object, std::uint32_t wait_reason,
                                      std::uint32_t processor_mode, std::uint32_t alertable,
                                      const std::int64_t* timeout);
// Waits on `count` guest handles (host pointer of the big-endian array):
// kStatusInvalidParameter for a count of 0 or above 64, or an unknown
// handle; otherwise as XObject::WaitMultiple, with the APC rule above.
std::uint32_t plNtWaitForMultipleObjectsEx(std::uint32_t count,
                                           endian_store<std::uint32_t>* handles,
                                           std::uint32_t wait_type, std::uint32_t wait_mode,
                                           std::uint32_t alertable, const std::int64_t* timeout);

// The existing object of kind T named by the X_OBJECT_ATTRIBUTES at guest
// address `object_attributes`; empty for no attributes, no or an empty name,
// an unknown name or an object of another kind. Instantiated for XEvent,
// XSemaphore, XMutant and XTimer.
template <typename T>
system::object_ref<T> LookupNamedObject(system::KernelState* kernel_state,
                                        std::uint32_t object_attributes);

extern template system::object_ref<system::XEvent> LookupNamedObject<system::XEvent>(
    system::KernelState*, std::uint32_t);
extern template system::object_ref<system::XSemaphore> LookupNamedObject<system::XSemaphore>(
    system::KernelState*, std::uint32_t);
extern template system::object_ref<system::XMutant> LookupNamedObject<system::XMutant>(
    system::KernelState*, std::uint32_t);
extern template system::object_ref<system::XTimer> LookupNamedObject<system::XTimer>(
    system::KernelState*, std::uint32_t);

}  // namespace qel::kernel::xboxkrnl
