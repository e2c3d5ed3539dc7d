// Asynchronous procedure calls of guest threads: runtime-made APCs, delivery
// of the user-mode queue on the thread itself and rundown at exit. The queues
// live in the thread's X_KTHREAD and are changed only under its guest APC
// spin lock, through the kernel's own queue helpers.

#include <cstring>

#include "qel/core/byte_order.h"
#include "qel/core/logging.h"
#include "qel/core/thread.h"
#include "qel/memory/xmemory.h"
#include "qel/system/function_dispatcher.h"
#include "qel/system/guest_apc_queue.h"
#include "qel/system/guest_list.h"
#include "qel/system/guest_spin_lock.h"
#include "qel/system/kernel_state.h"
#include "qel/system/thread_state.h"
#include "qel/system/xthread.h"

namespace qel::system {

namespace {

constexpr std::uint8_t kKernelMode = 0;
constexpr std::uint8_t kUserMode = 1;

std::uint32_t QueueHead(std::uint32_t thread_address, std::uint8_t mode) {
  return thread_address + offsetof(X_KTHREAD, apc_lists) + sizeof(X_LIST_ENTRY) * mode;
}

kernel::xboxkrnl::X_KSPINLOCK* ApcLock(X_KTHREAD* record) {
  return reinterpret_cast<kernel::xboxkrnl::X_KSPINLOCK*>(&record->apc_lock);
}

// Takes the first record off a non-empty queue and marks it not enqueued;
// the record's guest address.
std::uint32_t TakeFirst(memory::Memory* memory, std::uint32_t head) {
  const std::uint32_t entry = util::GuestListEntry(memory, head)->flink_ptr;
  util::RemoveGuestListEntry(memory, entry);
  const std::uint32_t apc_address = entry - XAPC::kListEntryOffset;
  memory->TranslateVirtual<XAPC*>(apc_address)->enqueued = 0;
  return apc_address;
}

void WakeHostThread(thread::Thread* host_thread) {
  // The callback does nothing itself; it ends an alertable wait of the
  // thread, whose caller then delivers the queue.
  if (host_thread) host_thread->QueueUserCallback([] {});
}

}  // namespace

void XThread::EnqueueApc(std::uint32_t normal_routine, std::uint32_t normal_context,
                         std::uint32_t arg1, std::uint32_t arg2) {
  memory::Memory* guest_memory = memory();
  const std::uint32_t record_address =
      guest_memory ? guest_memory->SystemHeapAlloc(sizeof(XAPC), 32, memory::kSystemHeapVirtual)
                   : 0;
  if (record_address == 0) {
    QEL_LOG_WARN(log::sys(), "EnqueueApc: allocation failed (thid={}, normal={:08X})", thread_id_,
                 normal_routine);
    return;
  }
  auto* record = guest_memory->TranslateVirtual<XAPC*>(record_address);
  kernel::xboxkrnl::plKeInitializeApc(record, guest_object(), XAPC::kDummyKernelRoutine,
                                      XAPC::kDummyRundownRoutine, normal_routine, kUserMode,
                                      normal_context);
  // A caller without a guest context (timer callbacks, host workers) queues
  // as a host owner of the lock rather than through the target's PCR, whose
  // interrupt level belongs to the target thread.
  runtime::ThreadState* caller = runtime::ThreadState::Get();
  if (kernel::xboxkrnl::plKeInsertQueueApc(record, arg1, arg2, 0,
                                           caller ? caller->context() : nullptr)) {
    WakeHostThread(thread_.get());
    return;
  }
  guest_memory->SystemHeapFree(record_address);
  QEL_LOG_ERROR(log::sys(),
                "EnqueueApc: queue rejected (thid={}, normal={:08X}, ctx={:08X}, arg1={:08X}, "
                "arg2={:08X})",
                thread_id_, normal_routine, normal_context, arg1, arg2);
}

bool XThread::DeliverAPCs() {
  X_KTHREAD* record = guest_thread_record();
  if (!record || !thread_state_) return false;
  memory::Memory* guest_memory = memory();
  runtime::FunctionDispatcher* dispatcher = kernel_state_->function_dispatcher();
  PPCContext* ctx = thread_state_->context();
  const std::uint32_t head = QueueHead(guest_object(), kUserMode);
  std::uint8_t* scratch = guest_memory->TranslateVirtual(scratch_address_);

  bool ran = false;
  std::uint32_t irql = kernel::xboxkrnl::plKeKfAcquireSpinLock(ctx, ApcLock(record), true);
  while (!util::IsGuestListEmpty(guest_memory, head) && record->apc_disable_count == 0) {
    const std::uint32_t apc_address = TakeFirst(guest_memory, head);
    ran = true;
    kernel::xboxkrnl::plKeKfReleaseSpinLock(ctx, ApcLock(record), irql, true);

    auto* apc = guest_memory->TranslateVirtual<XAPC*>(apc_address);
    // The routine and its three arguments go to the scratch area as stored,
    // so a kernel routine can change or clear them through the pointers.
    std::memcpy(scratch, &apc->normal_routine, 16);
    const std::uint32_t kernel_routine = apc->kernel_routine;
    if (kernel_routine == XAPC::kDummyKernelRoutine) {
      guest_memory->SystemHeapFree(apc_address);
    } else if (dispatcher && dispatcher->GetFunction(kernel_routine)) {
      const std::uint64_t args[] = {apc_address, scratch_address_, scratch_address_ + 4,
                                    scratch_address_ + 8, scratch_address_ + 12};
      dispatcher->Execute(thread_state_.get(), kernel_routine, args, 5);
    } else {
      // A guest record stays the guest's: its kernel routine would free or
      // reuse it.
      QEL_LOG_ERROR(log::sys(), "DeliverAPCs: kernel_routine {:08X} not found", kernel_routine);
    }

    const std::uint32_t normal_routine = LoadBigEndian<std::uint32_t>(scratch);
    const std::uint32_t normal_context = LoadBigEndian<std::uint32_t>(scratch + 4);
    const std::uint32_t arg1 = LoadBigEndian<std::uint32_t>(scratch + 8);
    const std::uint32_t arg2 = LoadBigEndian<std::uint32_t>(scratch + 12);
    if (normal_routine != 0) {
      if (dispatcher && dispatcher->GetFunction(normal_routine)) {
        const std::uint64_t args[] = {normal_context, arg1, arg2};
        dispatcher->Execute(thread_state_.get(), normal_routine, args, 3);
      } else {
        QEL_LOG_ERROR(log::sys(), "DeliverAPCs: normal_routine {:08X} not found", normal_routine);
      }
    }
    QEL_LOG_DEBUG(log::sys(), "Completed delivery of APC to {:08X} ({:08X}, {:08X}, {:08X})",
                  normal_routine, normal_context, arg1, arg2);

    irql = kernel::xboxkrnl::plKeKfAcquireSpinLock(ctx, ApcLock(record), true);
  }
  kernel::xboxkrnl::plKeKfReleaseSpinLock(ctx, ApcLock(record), irql, true);
  return ran;
}

bool XThread::UserApcPending() {
  X_KTHREAD* record = guest_thread_record();
  if (!record || !thread_state_) return false;
  PPCContext* ctx = thread_state_->context();
  const std::uint32_t irql = kernel::xboxkrnl::plKeKfAcquireSpinLock(ctx, ApcLock(record), true);
  const bool pending = record->apc_disable_count == 0 &&
                       !util::IsGuestListEmpty(memory(), QueueHead(guest_object(), kUserMode));
  kernel::xboxkrnl::plKeKfReleaseSpinLock(ctx, ApcLock(record), irql, true);
  return pending;
}

void XThread::RundownAPCs() {
  X_KTHREAD* record = guest_thread_record();
  if (!record || !thread_state_) return;
  memory::Memory* guest_memory = memory();
  runtime::FunctionDispatcher* dispatcher = kernel_state_->function_dispatcher();
  PPCContext* ctx = thread_state_->context();

  for (const std::uint8_t mode : {kUserMode, kKernelMode}) {
    const std::uint32_t head = QueueHead(guest_object(), mode);
    std::uint32_t irql = kernel::xboxkrnl::plKeKfAcquireSpinLock(ctx, ApcLock(record), true);
    while (!util::IsGuestListEmpty(guest_memory, head)) {
      const std::uint32_t apc_address = TakeFirst(guest_memory, head);
      kernel::xboxkrnl::plKeKfReleaseSpinLock(ctx, ApcLock(record), irql, true);

      auto* apc = guest_memory->TranslateVirtual<XAPC*>(apc_address);
      // Read both before the rundown routine, which may free a guest record.
      const std::uint32_t rundown_routine = apc->rundown_routine;
      const std::uint32_t kernel_routine = apc->kernel_routine;
      if (rundown_routine != 0 && rundown_routine != XAPC::kDummyRundownRoutine) {
        PPCFunc* function = dispatcher ? dispatcher->GetFunction(rundown_routine) : nullptr;
        if (function) {
          ctx->r3 = apc_address;
          function(*ctx, guest_memory->virtual_membase());
        } else {
          QEL_LOG_WARN(log::sys(), "RundownAPCs: rundown_routine {:08X} not found",
                       rundown_routine);
        }
      }
      if (kernel_routine == XAPC::kDummyKernelRoutine) guest_memory->SystemHeapFree(apc_address);

      irql = kernel::xboxkrnl::plKeKfAcquireSpinLock(ctx, ApcLock(record), true);
    }
    kernel::xboxkrnl::plKeKfReleaseSpinLock(ctx, ApcLock(record), irql, true);
  }
}

void XThread::LockApc() {
  X_KTHREAD* record = guest_thread_record();
  apc_lock_irql_ = kernel::xboxkrnl::plKeKfAcquireSpinLock(
      thread_state_ ? thread_state_->context() : nullptr, ApcLock(record), true);
}

void XThread::UnlockApc(bool queue_delivery) {
  X_KTHREAD* record = guest_thread_record();
  memory::Memory* guest_memory = memory();
  const bool pending =
      !util::IsGuestListEmpty(guest_memory, QueueHead(guest_object(), kUserMode)) ||
      !util::IsGuestListEmpty(guest_memory, QueueHead(guest_object(), kKernelMode));
  kernel::xboxkrnl::plKeKfReleaseSpinLock(thread_state_ ? thread_state_->context() : nullptr,
                                          ApcLock(record), apc_lock_irql_, true);
  if (queue_delivery && pending) WakeHostThread(thread_.get());
}

}  // namespace qel::system
