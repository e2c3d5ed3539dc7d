// APC, DPC and interlocked singly-linked-list exports. APCs are queued onto
// the target thread's lists in its X_KTHREAD (delivery is the thread's own,
// at its alertable waits); DPCs are only kept in the kernel's list, never
// run; SLists are lock-free on guest memory.

#include <atomic>
#include <cstring>

#include "qel/core/byte_order.h"
#include "qel/core/global_critical_region.h"
#include "qel/core/logging.h"
#include "qel/core/thread.h"
#include "qel/kernel/export_marshal.h"
#include "qel/kernel/xboxkrnl_threading.h"
#include "qel/memory/xmemory.h"
#include "qel/system/kernel_state.h"
#include "qel/system/thread_state.h"
#include "qel/system/xthread.h"

namespace qel::kernel::xboxkrnl {

namespace {

// The DPC list links records by the guest address of their list entry, 4 bytes into the XDPC.
// Insert, remove and lookup must all use this same address.
constexpr std::uint32_t kDpcListEntryOffset = 4;
constexpr std::uint8_t kUserMode = 1;

// Context of the calling guest thread, or null when the current host thread has no thread state.
PPCContext* CallerContext() {
  runtime::ThreadState* state = runtime::ThreadState::Get();
  return state ? state->context() : nullptr;
}

// Views the 8-byte header as one word, so that next, depth and sequence change in a single atomic
// step. atomic_ref requires the header to be suitably aligned for such access.
std::atomic_ref<std::uint64_t> HeaderWord(X_SLIST_HEADER* header) {
  return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(header));
}

// The header's fields from its raw 64-bit image (guest byte order in memory).
struct SListFields {
  std::uint32_t next;
  std::uint16_t depth;
  // Raised by each push. It makes the header differ from an older image even when the same entry
  // is first again at the same depth.
  std::uint16_t sequence;
};

// Goes through bytes, so the result does not depend on the host's byte order: next is bytes 0-3,
// depth 4-5 and sequence 6-7.
SListFields Decode(std::uint64_t raw) {
  std::uint8_t bytes[8];
  std::memcpy(bytes, &raw, 8);
  return {LoadBigEndian<std::uint32_t>(bytes), LoadBigEndian<std::uint16_t>(bytes + 4),
          LoadBigEndian<std::uint16_t>(bytes + 6)};
}

// Exact inverse of Decode. The compare-exchange loops rely on this to store an image in guest byte
// order.
std::uint64_t Encode(const SListFields& fields) {
  std::uint8_t bytes[8];
  StoreBigEndian<std::uint32_t>(bytes, fields.next);
  StoreBigEndian<std::uint16_t>(bytes + 4, fields.depth);
  StoreBigEndian<std::uint16_t>(bytes + 6, fields.sequence);
  std::uint64_t raw = 0;
  std::memcpy(&raw, bytes, 8);
  return raw;
}

}  // namespace

void KeInitializeApc_entry(MappedPtr<system::XAPC> apc, std::uint32_t thread,
                           std::uint32_t kernel_routine, std::uint32_t rundown_routine,
                           std::uint32_t normal_routine, std::uint32_t processor_mode,
                           std::uint32_t normal_context) {
  if (!apc) return;
  plKeInitializeApc(apc, thread, kernel_routine, rundown_routine, normal_routine, processor_mode,
                    normal_context);
}

// Returns the queueing result of plKeInsertQueueApc, or 0 for a null record.
std::uint32_t KeInsertQueueApc_entry(MappedPtr<system::XAPC> apc, std::uint32_t argument1,
                                     std::uint32_t argument2, std::uint32_t priority_increment) {
  if (!apc) return 0;
  return plKeInsertQueueApc(apc, argument1, argument2, priority_increment, CallerContext());
}

std::uint32_t KeRemoveQueueApc_entry(MappedPtr<system::XAPC> apc) {
  if (!apc) return 0;
  return plKeRemoveQueueApc(apc, CallerContext());
}

// Queues a user-mode APC on the thread behind a handle, using a record allocated here rather than
// one supplied by the guest. Since it returns nothing, a failure is visible to the guest only by
// the APC not arriving.
void NtQueueApcThread_entry(std::uint32_t thread_handle, std::uint32_t apc_routine,
                            std::uint32_t apc_routine_context, std::uint32_t argument1,
                            std::uint32_t argument2) {
  system::KernelState* kernel_state = system::KernelState::shared();
  system::object_ref<system::XThread> thread =
      kernel_state ? kernel_state->object_table()->LookupObject<system::XThread>(thread_handle)
                   : system::object_ref<system::XThread>();
  // A null kernel state also ends up here as an empty reference, which is why kernel_state can be
  // used unchecked further down.
  if (!thread || thread->guest_object() == 0) {
    QEL_LOG_ERROR(log::krnl(), "NtQueueApcThread: Incorrect thread handle! Might cause crash");
    return;
  }
  if (apc_routine == 0) {
    QEL_LOG_ERROR(log::krnl(), "NtQueueApcThread: Incorrect apc routine! Might cause crash");
    return;
  }
  memory::Memory* memory = kernel_state->memory();
  // The record lives on the guest system heap because the queue keeps using it after this call
  // returns.
  const std::uint32_t record_address =
      memory->SystemHeapAlloc(sizeof(system::XAPC), 32, memory::kSystemHeapVirtual);
  if (record_address == 0) return;
  auto* record = memory->TranslateVirtual<system::XAPC*>(record_address);
  plKeInitializeApc(record, thread->guest_object(), system::XAPC::kDummyKernelRoutine, 0,
                    apc_routine, kUserMode, apc_routine_context);
  // On success the queued record must stay allocated; only a refused one is freed below.
  if (plKeInsertQueueApc(record, argument1, argument2, 0, CallerContext())) {
    // Ends an alertable wait or sleep of the target, which then delivers.
    if (thread->thread()) thread->thread()->QueueUserCallback([] {});
    return;
  }
  memory->SystemHeapFree(record_address);
}

std::uint32_t KiApcNormalRoutineNop_entry(std::uint32_t /*unused1*/, std::uint32_t /*unused2*/) {
  return 0;
}

// Sets the fixed fields, the routine and its context. The two arguments are left alone, as
// KeInsertQueueDpc fills them in.
void KeInitializeDpc_entry(MappedPtr<system::XDPC> dpc, std::uint32_t routine,
                           std::uint32_t context) {
  if (!dpc) return;
  dpc->type = 19;
  dpc->selected_cpu = 0;
  dpc->desired_cpu = 0;
  dpc->routine = routine;
  dpc->context = context;
}

// Returns 1 when the DPC was added and 0 when it was already queued or could not be.
std::uint32_t KeInsertQueueDpc_entry(MappedPtr<system::XDPC> dpc, std::uint32_t argument1,
                                     std::uint32_t argument2) {
  system::KernelState* kernel_state = system::KernelState::shared();
  if (!dpc || !kernel_state) return 0;
  const std::uint32_t entry = dpc.guest_address() + kDpcListEntryOffset;
  // Held until return, so the queued check and the insertion act as one step against other users
  // of this lock.
  auto global_lock = thread::global_critical_region::AcquireDirect();
  system::util::NativeList* list = kernel_state->dpc_list();
  // A second insertion changes nothing: the queued DPC keeps the arguments of the first one.
  if (list->IsQueued(entry)) return 0;
  dpc->arg1 = argument1;
  dpc->arg2 = argument2;
  list->Insert(entry);
  return 1;
}

// Returns 1 if the DPC was queued and has been unlinked, otherwise 0. It takes the same lock as
// KeInsertQueueDpc.
std::uint32_t KeRemoveQueueDpc_entry(MappedPtr<system::XDPC> dpc) {
  system::KernelState* kernel_state = system::KernelState::shared();
  if (!dpc || !kernel_state) return 0;
  const std::uint32_t entry = dpc.guest_address() + kDpcListEntryOffset;
  auto global_lock = thread::global_critical_region::AcquireDirect();
  system::util::NativeList* list = kernel_state->dpc_list();
  if (!list->IsQueued(entry)) return 0;
  list->Remove(entry);
  return 1;
}

// Puts the entry at the head and returns the previous first entry, or 0 if the list was empty. For
// example, pushing 0x2000 onto {next 0x1000, depth 2, sequence 7} gives {0x2000, 3, 8} and returns
// 0x1000.
std::uint32_t InterlockedPushEntrySList_entry(MappedPtr<X_SLIST_HEADER> header,
                                              MappedPtr<X_SINGLE_LIST_ENTRY> entry) {
  if (!header || !entry) return 0;
  std::atomic_ref<std::uint64_t> word = HeaderWord(header);
  std::uint64_t old_raw = word.load(std::memory_order_acquire);
  for (;;) {
    const SListFields old_fields = Decode(old_raw);
    // The link must be in place before the exchange publishes the entry, and it is rewritten on
    // every retry because the head may have changed.
    entry->next = old_fields.next;
    const SListFields new_fields{entry.guest_address(),
                                 static_cast<std::uint16_t>(old_fields.depth + 1),
                                 static_cast<std::uint16_t>(old_fields.sequence + 1)};
    // A failed exchange reloads old_raw, so the loop starts over from the current header. The weak
    // form may also fail without a real change, which merely costs another round.
    if (word.compare_exchange_weak(old_raw, Encode(new_fields), std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
      return old_fields.next;
    }
  }
}

// Takes the first entry off and returns its guest address, or 0 for an empty list. Popping
// {0x2000, 3, 8} whose entry links to 0x1000 leaves {0x1000, 2, 8}.
std::uint32_t InterlockedPopEntrySList_entry(MappedPtr<X_SLIST_HEADER> header) {
  if (!header) return 0;
  std::atomic_ref<std::uint64_t> word = HeaderWord(header);
  std::uint64_t old_raw = word.load(std::memory_order_acquire);
  for (;;) {
    const SListFields old_fields = Decode(old_raw);
    if (old_fields.next == 0) return 0;
    // The entries lie in the same guest memory as the header.
    const std::uint32_t following =
        reinterpret_cast<X_SINGLE_LIST_ENTRY*>(GuestAddressToHost(header.base(), old_fields.next))
            ->next;
    // The sequence stays as it is; the pushes advance it. If the head was popped and pushed back
    // in the meantime, the sequence differs, so the exchange fails and a stale link is not
    // installed.
    const SListFields new_fields{following, static_cast<std::uint16_t>(old_fields.depth - 1),
                                 old_fields.sequence};
    if (word.compare_exchange_weak(old_raw, Encode(new_fields), std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
      return old_fields.next;
    }
  }
}

// Detaches the whole chain at once and returns its first entry; the caller walks the links from
// there. Depth and sequence are zeroed along with the head.
std::uint32_t InterlockedFlushSList_entry(MappedPtr<X_SLIST_HEADER> header) {
  if (!header) return 0;
  const std::uint64_t old_raw = HeaderWord(header).exchange(0, std::memory_order_acq_rel);
  return Decode(old_raw).next;
}

QEL_EXPORT(KeInitializeApc, KeInitializeApc_entry);
QEL_EXPORT(KeInsertQueueApc, KeInsertQueueApc_entry);
QEL_EXPORT(KeRemoveQueueApc, KeRemoveQueueApc_entry);
QEL_EXPORT(NtQueueApcThread, NtQueueApcThread_entry);
QEL_EXPORT(KiApcNormalRoutineNop, KiApcNormalRoutineNop_entry);
QEL_EXPORT(KeInitializeDpc, KeInitializeDpc_entry);
QEL_EXPORT(KeInsertQueueDpc, KeInsertQueueDpc_entry);
QEL_EXPORT(KeRemoveQueueDpc, KeRemoveQueueDpc_entry);
QEL_EXPORT(InterlockedPushEntrySList, InterlockedPushEntrySList_entry);
QEL_EXPORT(InterlockedPopEntrySList, InterlockedPopEntrySList_entry);
QEL_EXPORT(InterlockedFlushSList, InterlockedFlushSList_entry);

}  // namespace qel::kernel::xboxkrnl
