// Thread, time and TLS exports: creating and ending guest threads, suspend
// and resume, processors and priorities, stack switches, sleeping and
// yielding, the clock and thread-local storage slots. The threads themselves
// are the guest thread objects'; these exports read the guest's arguments,
// find the thread and write back what the guest expects.

#include <atomic>

#include "qel/core/bit_math.h"
#include "qel/core/clock.h"
#include "qel/core/logging.h"
#include "qel/core/status.h"
#include "qel/core/thread.h"
#include "qel/kernel/export_marshal.h"
#include "qel/kernel/xboxkrnl_threading.h"
#include "qel/memory/xmemory.h"
#include "qel/system/kernel_state.h"
#include "qel/system/thread_state.h"
#include "qel/system/user_module.h"
#include "qel/system/xthread.h"

namespace qel::kernel::xboxkrnl {

namespace {

using system::object_ref;
using system::X_KPCR;
using system::X_KTHREAD;
using system::XThread;
using BE32 = endian_store<std::uint32_t>;
using BE64 = endian_store<std::int64_t>;

// Chooses which of the two process records in the guest globals the new thread belongs to.
constexpr std::uint32_t kCreateSystemThread = 0x00000002;
// Makes ExCreateThread_entry hand out the thread's guest record address in place of a handle.
constexpr std::uint32_t kCreateReturnThreadRecord = 0x00000080;
constexpr std::uint32_t kStackGranularity = 4096;
// Statuses below this value count as success, even when nonzero: 0x00000103 passes, while
// 0xC0000008 is a failure.
constexpr std::uint32_t kFirstFailureStatus = 0x40000000;
// The all-ones value stands for "no slot": KeTlsAlloc_entry returns it on failure and
// KeTlsFree_entry refuses it.
constexpr std::uint32_t kNoTlsSlot = 0xFFFFFFFF;

system::KernelState* Kernel() { return system::KernelState::shared(); }

// Null when the calling host thread has no guest thread state, so users of the registers have to
// check it first.
PPCContext* CallerContext() {
  runtime::ThreadState* state = runtime::ThreadState::Get();
  return state ? state->context() : nullptr;
}

// The caller's processor control region, or null on a host thread.
X_KPCR* CallerPcr() {
  PPCContext* ctx = CallerContext();
  system::KernelState* kernel_state = Kernel();
  // Guest code keeps the address of its control region in r13. The register is wider than a guest
  // address, so the low 32 bits are taken, and 0 is rejected before translation so that callers
  // have just a null pointer to test.
  if (!ctx || !kernel_state || static_cast<std::uint32_t>(ctx->r13) == 0) return nullptr;
  return kernel_state->memory()->TranslateVirtual<X_KPCR*>(static_cast<std::uint32_t>(ctx->r13));
}

// The guest thread whose X_KTHREAD the record is; empty for anything else.
object_ref<XThread> RecordThread(void* record) {
  system::KernelState* kernel_state = Kernel();
  if (!record || !kernel_state) return {};
  object_ref<system::XObject> object = system::XObject::GetNativeObject(kernel_state, record);
  // A record may belong to another kind of object. The type is compared before the cast, and a
  // mismatch gives an empty reference that callers treat as "no such thread".
  if (!object || object->type() != XThread::kObjectType) return {};
  // The reference moves from `object` to the typed result, which keeps the thread object alive
  // while the export works on it.
  return object_ref<XThread>(static_cast<XThread*>(object.release()));
}

// The handle counterpart of RecordThread: the Nt exports come through here, the Ke exports that
// need a thread object through the record.
object_ref<XThread> HandleThread(std::uint32_t handle) {
  system::KernelState* kernel_state = Kernel();
  if (!kernel_state) return {};
  return kernel_state->object_table()->LookupObject<XThread>(handle);
}

// Brings a requested stack size to whole pages and into the allowed range. A request of 5000 bytes
// rounds to 8192, and anything below the minimum, including 0, is raised to it.
std::uint32_t RoundStackSize(std::uint32_t requested) {
  // Done in 64 bits because rounding can pass 4 GiB: 0xFFFFF001 becomes 0x100000000, which would
  // be 0 in 32 bits.
  const std::uint64_t rounded = RoundUp<std::uint64_t>(requested, kStackGranularity);
  if (rounded < XThread::kMinimumStackSize) return XThread::kMinimumStackSize;
  // A request within a page of 4 GiB cannot be met anyway; keep it in range
  // so that the stack allocation fails rather than wrapping to a tiny stack.
  return rounded > 0xFFFFF000ull ? 0xFFFFF000u : static_cast<std::uint32_t>(rounded);
}

}  // namespace

// Settles the owning process and the stack size, builds the thread object and has it create the
// thread. The guest's outputs are written after success, so a failed call leaves them untouched.
std::uint32_t ExCreateThread_entry(MappedPtr<BE32> handle_out, std::uint32_t stack_size,
                                   MappedPtr<BE32> thread_id_out, std::uint32_t xapi_thread_startup,
                                   MappedPtr<void> start_address, MappedPtr<void> start_context,
                                   std::uint32_t creation_flags) {
  QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::trace,
                "[ExCreateThread] stack={:#x} xapi_startup={:#x} start={:#x} context={:#x} "
                "flags={:#x}",
                stack_size, xapi_thread_startup, start_address.guest_address(),
                start_context.guest_address(), creation_flags);
  system::KernelState* kernel_state = Kernel();
  if (!kernel_state) return X_STATUS_UNSUCCESSFUL;

  // A guest address, built from the start of the guest globals plus the offset of the system or
  // title process record inside them.
  std::uint32_t process = kernel_state->guest_globals_address();
  if (creation_flags & kCreateSystemThread) {
    QEL_LOG_WARN(log::krnl(), "[ExCreateThread] Guest is creating a system thread!");
    process += offsetof(system::X_KERNEL_GUEST_GLOBALS, system_process);
  } else {
    process += offsetof(system::X_KERNEL_GUEST_GLOBALS, title_process);
  }

  // Zero asks for the default size, taken from the running executable. If no executable is loaded
  // the value stays 0 and the rounding below turns it into the minimum.
  if (stack_size == 0) {
    if (object_ref<system::UserModule> module = kernel_state->GetExecutableModule()) {
      stack_size = module->stack_size();
    }
  }
  stack_size = RoundStackSize(stack_size);

  object_ref<XThread> thread(new XThread(kernel_state, stack_size, xapi_thread_startup,
                                         start_address.guest_address(),
                                         start_context.guest_address(), creation_flags,
                                         /*guest_thread=*/true, /*main_thread=*/false, process));
  const X_STATUS status = thread->Create();
  // A nonzero status below the threshold still means that the thread exists, so it is carried
  // through to the return at the end.
  if (status >= kFirstFailureStatus) {
    QEL_LOG_ERROR(log::krnl(), "Thread creation failed: {:08X}", status);
    // Nobody learns the handle: give it back with the object.
    thread->ReleaseHandle();
    return status;
  }

  // The two forms are not interchangeable: the record address suits the Ke exports, which go
  // through RecordThread, and the handle suits the Nt exports, which go through HandleThread.
  if (handle_out) {
    *handle_out =
        (creation_flags & kCreateReturnThreadRecord) ? thread->guest_object() : thread->handle();
  }
  if (thread_id_out) *thread_id_out = thread->thread_id();
  QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::trace,
                "[ExCreateThread] -> {:#x} handle={:#x} tid={}", status,
                handle_out ? handle_out->get() : 0u, thread_id_out ? thread_id_out->get() : 0u);
  return status;
}

void ExTerminateThread_entry(std::uint32_t exit_code) {
  // Guest threads alone have a current thread object. On any other host thread there is nothing to
  // end, so the call logs an error and returns.
  XThread* thread = XThread::GetCurrentThread();
  if (!thread) {
    QEL_LOG_ERROR(log::krnl(), "ExTerminateThread: not on a guest thread");
    return;
  }
  thread->Exit(static_cast<std::int32_t>(exit_code));
}

// The count goes out on both paths. For an unknown handle it is the initial 0, next to
// X_STATUS_INVALID_HANDLE.
std::uint32_t NtResumeThread_entry(std::uint32_t handle, MappedPtr<BE32> suspend_count_out) {
  std::uint32_t previous = 0;
  std::uint32_t status = qel::X_STATUS_INVALID_HANDLE;
  if (object_ref<XThread> thread = HandleThread(handle)) {
    QEL_LOG_TRACE(log::krnl(), "[NtResumeThread] handle={:08X} thread={}", handle, thread->name());
    status = thread->Resume(&previous);
  } else {
    QEL_LOG_WARN(log::krnl(), "[NtResumeThread] handle={:08X} NOT FOUND", handle);
  }
  if (suspend_count_out) *suspend_count_out = previous;
  QEL_LOG_TRACE(log::krnl(), "[NtResumeThread] -> {:#x} suspend_count={}", status, previous);
  return status;
}

// Takes a record where NtResumeThread_entry takes a handle, and has no output for the count. The
// return value is a status, whereas KeSuspendThread_entry returns a count.
std::uint32_t KeResumeThread_entry(MappedPtr<X_KTHREAD> record) {
  object_ref<XThread> thread = RecordThread(record);
  if (!thread) {
    QEL_LOG_WARN(log::krnl(), "[KeResumeThread] ptr={:08X} NOT FOUND", record.guest_address());
    return qel::X_STATUS_INVALID_HANDLE;
  }
  QEL_LOG_TRACE(log::krnl(), "[KeResumeThread] ptr={:08X} thread={}", record.guest_address(),
                thread->name());
  const std::uint32_t status = thread->Resume();
  QEL_LOG_TRACE(log::krnl(), "[KeResumeThread] -> {:#x}", status);
  return status;
}

std::uint32_t NtSuspendThread_entry(std::uint32_t handle, MappedPtr<BE32> suspend_count_out) {
  std::uint32_t previous = 0;
  std::uint32_t status = qel::X_STATUS_INVALID_HANDLE;
  if (object_ref<XThread> thread = HandleThread(handle)) {
    const X_KTHREAD* record = thread->guest_thread_record();
    // The flag is loaded atomically because another host thread may be setting it as the target
    // ends. This early return skips the write to suspend_count_out; a thread without a record goes
    // on to Suspend.
    if (record && std::atomic_ref<const std::uint8_t>(record->terminated).load() != 0) {
      return X_STATUS_THREAD_IS_TERMINATING;
    }
    QEL_LOG_TRACE(log::krnl(), "[NtSuspendThread] handle={:08X} thread={}", handle, thread->name());
    status = thread->Suspend(&previous);
  } else {
    QEL_LOG_WARN(log::krnl(), "[NtSuspendThread] handle={:08X} NOT FOUND", handle);
  }
  // Reached after a suspend attempt and after a failed lookup, in which case the count is 0.
  if (suspend_count_out) *suspend_count_out = previous;
  QEL_LOG_TRACE(log::krnl(), "[NtSuspendThread] -> {:#x} suspend_count={}", status, previous);
  return status;
}

std::uint32_t KeSuspendThread_entry(MappedPtr<X_KTHREAD> record) {
  object_ref<XThread> thread = RecordThread(record);
  // The result is a count, with no room for an error code, so an unknown thread looks like one
  // that was not suspended.
  if (!thread) return 0;
  // Read before Suspend raises it: for a running thread the first call returns 0 and a second one
  // returns 1.
  const std::uint32_t previous = thread->suspend_count();
  thread->Suspend();
  return previous;
}

// Switches the caller to another stack. The bounds are recorded in the thread record and in the
// processor control region, and the stack pointer register is changed, so that all three describe
// the same stack. The values stored are guest addresses.
void KeSetCurrentStackPointers_entry(MappedPtr<void> stack_pointer, MappedPtr<X_KTHREAD> thread,
                                     MappedPtr<void> stack_alloc_base, MappedPtr<void> stack_base,
                                     MappedPtr<void> stack_limit) {
  // A null thread skips the record alone; the control region and the register are still updated.
  if (thread) {
    thread->stack_allocation_base = stack_alloc_base.guest_address();
    thread->stack_base = stack_base.guest_address();
    thread->stack_limit = stack_limit.guest_address();
  }
  // The stack grows downward, so the base is its high end and the limit its low end.
  if (X_KPCR* pcr = CallerPcr()) {
    pcr->stack_base_ptr = stack_base.guest_address();
    pcr->stack_end_ptr = stack_limit.guest_address();
  }
  // r1 is the stack pointer in the PowerPC calling convention. Changing it in the caller's context
  // means that the guest code runs on the new stack once this export returns.
  if (PPCContext* ctx = CallerContext()) ctx->r1 = stack_pointer.guest_address();
}

std::uint32_t KeSetAffinityThread_entry(MappedPtr<X_KTHREAD> record, std::uint32_t affinity,
                                        MappedPtr<BE32> previous_affinity_out) {
  QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::trace,
                "[KeSetAffinityThread] thread={:#x} affinity={:#x}", record.guest_address(),
                affinity);
  // An empty mask names no processor to run on. It is rejected before the thread is looked up, so
  // it wins over a bad record.
  if (affinity == 0) return X_STATUS_INVALID_PARAMETER;
  object_ref<XThread> thread = RecordThread(record);
  if (!thread) {
    QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::debug,
                  "[KeSetAffinityThread] invalid thread handle ptr={:#x}", record.guest_address());
    return qel::X_STATUS_INVALID_HANDLE;
  }
  // Reports the current processor as a mask with one bit, so processor 3 gives 0x8. It has to be
  // read before SetAffinity, which can change the processor.
  if (previous_affinity_out) *previous_affinity_out = 1u << thread->active_cpu();
  thread->SetAffinity(affinity);
  QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::trace, "[KeSetAffinityThread] -> 0x0");
  return X_STATUS_SUCCESS;
}

std::uint32_t KeQueryBasePriorityThread_entry(MappedPtr<X_KTHREAD> record) {
  QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::trace, "[KeQueryBasePriorityThread] thread={:#x}",
                record.guest_address());
  object_ref<XThread> thread = RecordThread(record);
  // A record that is not a thread gives 0, which the guest cannot tell from a real priority of 0.
  const std::int32_t priority = thread ? thread->QueryPriority() : 0;
  QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::trace, "[KeQueryBasePriorityThread] -> {}", priority);
  return static_cast<std::uint32_t>(priority);
}

std::uint32_t KeSetBasePriorityThread_entry(MappedPtr<X_KTHREAD> record, std::int32_t increment) {
  QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::trace,
                "[KeSetBasePriorityThread] thread={:#x} increment={}", record.guest_address(),
                increment);
  std::int32_t previous = 0;
  if (object_ref<XThread> thread = RecordThread(record)) {
    // The old priority is the return value, so it is read before SetPriority replaces it. The
    // increment is handed over as given, not added to the old value here.
    previous = thread->QueryPriority();
    thread->SetPriority(increment);
  }
  QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::trace,
                "[KeSetBasePriorityThread] -> prev_priority={}", previous);
  return static_cast<std::uint32_t>(previous);
}

// Works on the guest record directly, without finding the thread object. The exchange stores the
// new flag and returns the old one in a single step, so two callers cannot both see the same old
// value.
std::uint32_t KeSetDisableBoostThread_entry(MappedPtr<X_KTHREAD> record, std::uint32_t disable) {
  if (!record) return 0;
  return std::atomic_ref<std::uint8_t>(record->boost_disabled)
      .exchange(static_cast<std::uint8_t>(disable));
}

// Looks for the process type from the most specific source to the least: a running deferred
// procedure call, then the current thread's record, then the kernel-wide value.
std::uint32_t KeGetCurrentProcessType_entry() {
  X_KPCR* pcr = CallerPcr();
  system::KernelState* kernel_state = Kernel();
  // A host thread has no control region and gets the kernel-wide type; with no kernel state
  // either, the answer is 0.
  if (!pcr || !kernel_state) return kernel_state ? kernel_state->process_type() : 0;
  // A deferred procedure call borrows whatever thread it interrupted, so that thread's process
  // type would say nothing about the call. The type stored for the call takes precedence.
  if (pcr->dpc_active != 0) return pcr->dpc_process_type;
  const std::uint32_t thread = pcr->current_thread;
  // Checked before translation, since address 0 is no thread record.
  if (thread == 0) return kernel_state->process_type();
  return kernel_state->memory()->TranslateVirtual<X_KTHREAD*>(thread)->process_type;
}

// Sets the kernel-wide type and, during a deferred procedure call, the type kept for that call.
// The current thread's record is not changed, and KeGetCurrentProcessType_entry prefers that
// record outside such a call.
void KeSetCurrentProcessType_entry(std::uint32_t type) {
  if (system::KernelState* kernel_state = Kernel()) kernel_state->set_process_type(type);
  if (X_KPCR* pcr = CallerPcr(); pcr && pcr->dpc_active != 0) {
    pcr->dpc_process_type = static_cast<std::uint8_t>(type);
  }
}

std::uint32_t KeQueryPerformanceFrequency_entry() {
  // The guest clock's frequency, not the host's, cut to the 32 bits this export returns.
  return static_cast<std::uint32_t>(chrono::Clock::guest_tick_frequency());
}

std::uint32_t KeDelayExecutionThread_entry(std::uint32_t processor_mode, std::uint32_t alertable,
                                           MappedPtr<BE64> interval) {
  // The guest always passes an interval; a null one would be read at
  // address 0, so refuse it instead.
  if (!interval) {
    QEL_LOG_WARN(log::krnl(), "KeDelayExecutionThread: null interval");
    return X_STATUS_INVALID_PARAMETER;
  }
  // The delay is carried out by the current thread object, so a host thread without one gets a
  // failure status and does not sleep.
  XThread* thread = XThread::GetCurrentThread();
  if (!thread) {
    QEL_LOG_ERROR(log::krnl(), "KeDelayExecutionThread: not on a guest thread");
    return X_STATUS_UNSUCCESSFUL;
  }
  // APCs already queued end an alertable delay at once, after they ran.
  if (alertable && thread->DeliverAPCs()) return qel::X_STATUS_USER_APC;
  // By NT convention a negative interval is relative, in units of 100 ns: -10,000 asks for one
  // millisecond.
  const std::uint32_t result = thread->Delay(processor_mode, alertable, interval->get());
  // Here the delay was cut short by an APC that arrived during the sleep. It is run before the
  // guest sees the status, as with those delivered ahead of the delay.
  if (alertable && result == qel::X_STATUS_USER_APC) thread->DeliverAPCs();
  return result;
}

std::uint32_t NtYieldExecution_entry() {
  // Whether another thread really got to run is not reported; the guest sees success either way.
  thread::MaybeYield();
  return X_STATUS_SUCCESS;
}

void KeQuerySystemTime_entry(MappedPtr<endian_store<std::uint64_t>> time_out) {
  // The value is in the format that RtlTimeToTimeFields_entry takes apart, and the assignment
  // stores it in guest byte order. A null pointer is ignored.
  if (time_out) *time_out = chrono::Clock::QueryGuestSystemTime();
}

std::uint32_t KeTlsAlloc_entry() {
  system::KernelState* kernel_state = Kernel();
  std::uint32_t slot = kNoTlsSlot;
  // Without a kernel state the slot keeps its initial value, and the guest gets the same answer as
  // when no slot is free.
  if (kernel_state) slot = kernel_state->AllocateTLS(CallerContext());
  if (slot != kNoTlsSlot) {
    // A slot can be reused after KeTlsFree_entry, so an old value could still be in it. It is
    // cleared for the calling thread; other threads' values are not touched here.
    if (XThread* thread = XThread::GetCurrentThread()) thread->SetTLSValue(slot, 0);
  }
  QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::trace, "[KeTlsAlloc] -> slot={}", slot);
  return slot;
}

std::uint32_t KeTlsFree_entry(std::uint32_t slot) {
  QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::trace, "[KeTlsFree] slot={}", slot);
  // A guest may pass on the result of a failed allocation. That is caught here, before FreeTLS
  // sees it; other slot numbers go through and return 1.
  if (slot == kNoTlsSlot) {
    QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::trace, "[KeTlsFree] -> 0 (invalid)");
    return 0;
  }
  if (system::KernelState* kernel_state = Kernel()) kernel_state->FreeTLS(CallerContext(), slot);
  QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::trace, "[KeTlsFree] -> 1");
  return 1;
}

// On the game's hot path: no logging.
std::uint32_t KeTlsGetValue_entry(std::uint32_t slot) {
  XThread* thread = XThread::GetCurrentThread();
  std::uint32_t value = 0;
  // 0 stands for three cases: no guest thread, a slot that could not be read, and a stored value
  // of 0.
  if (!thread || !thread->GetTLSValue(slot, &value)) return 0;
  return value;
}

std::uint32_t KeTlsSetValue_entry(std::uint32_t slot, std::uint32_t value) {
  QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::trace, "[KeTlsSetValue] slot={} value={:#x}", slot,
                value);
  XThread* thread = XThread::GetCurrentThread();
  // The thread is tested first, so SetTLSValue is not called through a null pointer on a host
  // thread. Either failure returns 0, and 1 means that the value was stored.
  if (!thread || !thread->SetTLSValue(slot, value)) {
    QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::trace, "[KeTlsSetValue] -> 0");
    return 0;
  }
  QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::trace, "[KeTlsSetValue] -> 1");
  return 1;
}

// Ties each export name to the entry function above that implements it; a new export in this group
// needs a line here as well as its function.
QEL_EXPORT(ExCreateThread, ExCreateThread_entry);
QEL_EXPORT(ExTerminateThread, ExTerminateThread_entry);
QEL_EXPORT(NtResumeThread, NtResumeThread_entry);
QEL_EXPORT(KeResumeThread, KeResumeThread_entry);
QEL_EXPORT(NtSuspendThread, NtSuspendThread_entry);
QEL_EXPORT(KeSuspendThread, KeSuspendThread_entry);
QEL_EXPORT(KeSetCurrentStackPointers, KeSetCurrentStackPointers_entry);
QEL_EXPORT(KeSetAffinityThread, KeSetAffinityThread_entry);
QEL_EXPORT(KeQueryBasePriorityThread, KeQueryBasePriorityThread_entry);
QEL_EXPORT(KeSetBasePriorityThread, KeSetBasePriorityThread_entry);
QEL_EXPORT(KeSetDisableBoostThread, KeSetDisableBoostThread_entry);
QEL_EXPORT(KeGetCurrentProcessType, KeGetCurrentProcessType_entry);
QEL_EXPORT(KeSetCurrentProcessType, KeSetCurrentProcessType_entry);
QEL_EXPORT(KeQueryPerformanceFrequency, KeQueryPerformanceFrequency_entry);
QEL_EXPORT(KeDelayExecutionThread, KeDelayExecutionThread_entry);
QEL_EXPORT(NtYieldExecution, NtYieldExecution_entry);
QEL_EXPORT(KeQuerySystemTime, KeQuerySystemTime_entry);
QEL_EXPORT(KeTlsAlloc, KeTlsAlloc_entry);
QEL_EXPORT(KeTlsFree, KeTlsFree_entry);
QEL_EXPORT(KeTlsGetValue, KeTlsGetValue_entry);
QEL_EXPORT(KeTlsSetValue, KeTlsSetValue_entry);

}  // namespace qel::kernel::xboxkrnl
