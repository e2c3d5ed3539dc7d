// Guest critical sections: records in guest memory whose lock count is the
// arbiter, taken and released with one atomic operation when uncontended; a
// contending thread blocks on the record's header as an auto-reset event.

#include <algorithm>

#include "kernel/xboxkrnl/xboxkrnl_rtl_exports.h"
#include "qel/core/atomic.h"
#include "qel/core/global_critical_region.h"
#include "qel/core/logging.h"
#include "qel/memory/xmemory.h"
#include "qel/system/kernel_state.h"
#include "qel/system/xevent.h"
#include "qel/system/xthread.h"

namespace qel::kernel::xboxkrnl {

namespace {

constexpr std::uint8_t kSynchronizationEvent = 1;
constexpr std::size_t kSpinCountByte = 1;
constexpr std::size_t kSpinsPerUnit = 256;
constexpr std::uint32_t kWaitReasonCriticalSection = 8;

// The owner identity: the guest address of the caller's thread record.
std::uint32_t CurrentThreadIdentity() {
  system::XThread* thread = system::XThread::GetCurrentThread();
  return thread ? thread->guest_object() : 0;
}

std::uint8_t SpinCountByteOf(const X_RTL_CRITICAL_SECTION* cs) {
  return reinterpret_cast<const std::uint8_t*>(&cs->header)[kSpinCountByte];
}

// The record's auto-reset event. The kernel's binding already replaces a
// stale binding to an object of another kind; it keeps an object whose own
// record lay at this address, which in reused guest memory can be a mutant,
// a semaphore or a manual-reset event. A critical section must not wait on
// any of those (a manual-reset event would release every waiter at once), so
// it then gets a new auto-reset event.
system::object_ref<system::XEvent> BindEvent(X_RTL_CRITICAL_SECTION* cs) {
  system::KernelState* kernel = system::kernel_state();
  if (!kernel) return {};
  auto global_lock = thread::global_critical_region::AcquireDirect();
  system::object_ref<system::XObject> object =
      system::XObject::GetNativeObject(kernel, cs, kSynchronizationEvent);
  auto matches = [](const system::object_ref<system::XObject>& candidate) {
    return candidate && candidate->type() == system::XObject::Type::Event &&
           !static_cast<system::XEvent*>(candidate.get())->is_manual_reset();
  };
  if (!matches(object)) {
    cs->header.wait_list_next = 0;
    cs->header.wait_list_prev = 0;
    object = system::XObject::GetNativeObject(kernel, cs, kSynchronizationEvent);
    if (!matches(object)) {
      QEL_LOG_ERROR(log::krnl(), "Critical section {:#010x}: no event could be bound",
                    kernel->memory()->HostToGuestVirtual(cs));
      return {};
    }
  }
  return system::object_ref<system::XEvent>(static_cast<system::XEvent*>(object.release()));
}

void Acquired(X_RTL_CRITICAL_SECTION* cs, std::uint32_t identity) {
  cs->owning_thread = identity;
  cs->recursion_count = 1;
}

void Nest(X_RTL_CRITICAL_SECTION* cs) {
  thread::atomic_inc(&cs->lock_count);
  cs->recursion_count = cs->recursion_count + 1;
}

}  // namespace

std::uint8_t CriticalSectionSpinCountByte(std::uint32_t spin_count) {
  // The sum wraps as it does on the console: counts near 2^32 spin little.
  const std::uint32_t units = (spin_count + 255u) >> 8;
  return static_cast<std::uint8_t>(std::min<std::uint32_t>(units, 255));
}

std::uint32_t plRtlInitializeCriticalSectionAndSpinCount(X_RTL_CRITICAL_SECTION* cs,
                                                         std::uint32_t /*cs_address*/,
                                                         std::uint32_t spin_count) {
  cs->header.kind = kSynchronizationEvent;
  reinterpret_cast<std::uint8_t*>(&cs->header)[kSpinCountByte] =
      CriticalSectionSpinCountByte(spin_count);
  cs->header.signal_value = 0;
  cs->lock_count = -1;
  cs->recursion_count = 0;
  cs->owning_thread = 0;
  return 0;
}

void plRtlInitializeCriticalSection(X_RTL_CRITICAL_SECTION* cs, std::uint32_t cs_address) {
  plRtlInitializeCriticalSectionAndSpinCount(cs, cs_address, 0);
}

void RtlInitializeCriticalSection_entry(MappedPtr<X_RTL_CRITICAL_SECTION> cs) {
  QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::trace, "[RtlInitializeCriticalSection] cs={:#x}",
                cs.guest_address());
  plRtlInitializeCriticalSection(cs, cs.guest_address());
}

std::uint32_t RtlInitializeCriticalSectionAndSpinCount_entry(MappedPtr<X_RTL_CRITICAL_SECTION> cs,
                                                             std::uint32_t spin_count) {
  return plRtlInitializeCriticalSectionAndSpinCount(cs, cs.guest_address(), spin_count);
}

void RtlEnterCriticalSection_entry(MappedPtr<X_RTL_CRITICAL_SECTION> cs) {
  const std::uint32_t identity = CurrentThreadIdentity();
  if (cs->owning_thread == identity) {
    Nest(cs);
    return;
  }
  const std::size_t spins = kSpinsPerUnit * SpinCountByteOf(cs);
  for (std::size_t i = 0; i < spins; ++i) {
    if (thread::atomic_cas(-1, 0, &cs->lock_count)) {
      Acquired(cs, identity);
      return;
    }
  }
  if (thread::atomic_inc(&cs->lock_count) != 0) {
    // Owned: wait until a leaving owner hands the section over. A hand-over
    // between the increment and the wait leaves the event set.
    if (system::object_ref<system::XEvent> event = BindEvent(cs)) {
      event->Wait(kWaitReasonCriticalSection, 0, 0, nullptr);
    }
  }
  Acquired(cs, identity);
}

std::uint32_t RtlTryEnterCriticalSection_entry(MappedPtr<X_RTL_CRITICAL_SECTION> cs) {
  const std::uint32_t identity = CurrentThreadIdentity();
  if (thread::atomic_cas(-1, 0, &cs->lock_count)) {
    Acquired(cs, identity);
    return 1;
  }
  if (cs->owning_thread == identity) {
    Nest(cs);
    return 1;
  }
  return 0;
}

void RtlLeaveCriticalSection_entry(MappedPtr<X_RTL_CRITICAL_SECTION> cs) {
  const std::int32_t depth = cs->recursion_count - 1;
  cs->recursion_count = depth;
  if (depth != 0) {
    thread::atomic_dec(&cs->lock_count);
    return;
  }
  cs->owning_thread = 0;
  if (thread::atomic_dec(&cs->lock_count) != -1) {
    // Someone announced a wait: hand the section to one waiter.
    if (system::object_ref<system::XEvent> event = BindEvent(cs)) event->Set(1, false);
  }
}

}  // namespace qel::kernel::xboxkrnl
