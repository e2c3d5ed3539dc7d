// The kernel state's thread registry, TLS slots of the process records and
// title termination.

#include <bit>
#include <vector>

#include "qel/core/global_critical_region.h"
#include "qel/core/logging.h"
#include "qel/core/thread.h"
#include "qel/memory/xmemory.h"
#include "qel/system/guest_spin_lock.h"
#include "qel/system/kernel_state.h"
#include "qel/system/xthread.h"

namespace qel::system {

namespace {

// Returned by AllocateTLS for every failure; it lies outside the valid slots, so FreeTLS rejects
// it.
constexpr std::uint32_t kNoTlsSlot = 0xFFFFFFFF;
// Eight bitmap words of 32 slots each.
constexpr std::uint32_t kTlsSlotCount = 256;

// Reinterprets the word in place without a copy, so the lock operations act on the guest's own
// memory.
kernel::xboxkrnl::X_KSPINLOCK* AsSpinLock(endian_store<std::uint32_t>* word) {
  return reinterpret_cast<kernel::xboxkrnl::X_KSPINLOCK*>(word);
}

}  // namespace

// Null when the caller is not an XThread, has no guest record, or its record names no process.
X_KPROCESS* KernelState::CurrentThreadProcess() {
  XThread* thread = XThread::GetCurrentThread();
  X_KTHREAD* record = thread ? thread->guest_thread_record() : nullptr;
  if (!record || record->process == 0) return nullptr;
  return memory_->TranslateVirtual<X_KPROCESS*>(record->process);
}

// Takes the lowest free slot of the current process. A set bit means free, and slot 0 is the top
// bit of word 0. If word 0 is 0 and word 1 is 0x3FFFFFFF, countl_zero gives 2, the bit 0x20000000
// is cleared and slot 34 is returned. With no free bit or no process the result is kNoTlsSlot.
std::uint32_t KernelState::AllocateTLS(PPCContext* ctx) {
  if (!ctx) {
    QEL_LOG_ERROR(log::sys(), "AllocateTLS: null PPCContext");
    return kNoTlsSlot;
  }
  auto* lock = AsSpinLock(&guest_globals()->tls_lock);
  // Each exit from here on has to release the lock with this irql.
  const std::uint32_t irql = kernel::xboxkrnl::plKeKfAcquireSpinLock(ctx, lock, true);
  if (!XThread::GetCurrentThread()) {
    QEL_LOG_ERROR(log::sys(), "AllocateTLS: no current thread");
    kernel::xboxkrnl::plKeKfReleaseSpinLock(ctx, lock, irql, true);
    return kNoTlsSlot;
  }
  std::uint32_t slot = kNoTlsSlot;
  if (X_KPROCESS* process = CurrentThreadProcess()) {
    for (std::uint32_t word = 0; word < 8; ++word) {
      const std::uint32_t bits = process->tls_slot_bitmap[word];
      if (bits == 0) continue;
      const auto bit = static_cast<std::uint32_t>(std::countl_zero(bits));
      process->tls_slot_bitmap[word] = bits & ~(0x80000000u >> bit);
      slot = 32 * word + bit;
      break;
    }
  }
  kernel::xboxkrnl::plKeKfReleaseSpinLock(ctx, lock, irql, true);
  return slot;
}

// Clears the slot's value in the guest threads of the process before marking it free, all under
// the TLS lock, so the next AllocateTLS cannot hand out a slot that still shows old values.
void KernelState::FreeTLS(PPCContext* ctx, std::uint32_t slot) {
  if (!ctx) {
    QEL_LOG_ERROR(log::sys(), "FreeTLS: null PPCContext");
    return;
  }
  if (slot >= kTlsSlotCount) {
    QEL_LOG_WARN(log::sys(), "FreeTLS: invalid TLS slot {}", slot);
    return;
  }
  if (!XThread::GetCurrentThread()) {
    QEL_LOG_ERROR(log::sys(), "FreeTLS: no current thread");
    return;
  }
  X_KPROCESS* process = CurrentThreadProcess();
  if (!process) return;
  // Thread records name their process by guest address, so the comparison below needs this form of
  // the pointer.
  const std::uint32_t process_address = memory_->HostToGuestVirtual(process);
  auto* lock = AsSpinLock(&guest_globals()->tls_lock);
  const std::uint32_t irql = kernel::xboxkrnl::plKeKfAcquireSpinLock(ctx, lock, true);
  const std::uint32_t word = slot / 32;
  // Same bit order as AllocateTLS: slot 34 gives word 1 and mask 0x20000000.
  const std::uint32_t mask = 0x80000000u >> (slot % 32);
  const std::uint32_t bits = process->tls_slot_bitmap[word];
  if (bits & mask) {
    QEL_LOG_WARN(log::sys(), "FreeTLS: slot {} already free", slot);
    kernel::xboxkrnl::plKeKfReleaseSpinLock(ctx, lock, irql, true);
    return;
  }
  std::vector<object_ref<XObject>> threads;
  object_table_.GetObjectsByType(XObject::Type::Thread, threads);
  // A thread with several handles comes up several times; storing 0 again changes nothing.
  for (const object_ref<XObject>& object : threads) {
    auto* thread = static_cast<XThread*>(object.get());
    if (!thread->is_guest_thread()) continue;
    X_KTHREAD* record = thread->guest_thread_record();
    if (record && record->process == process_address) thread->SetTLSValue(slot, 0);
  }
  process->tls_slot_bitmap[word] = bits | mask;
  kernel::xboxkrnl::plKeKfReleaseSpinLock(ctx, lock, irql, true);
}

// Stores a bare pointer without taking a reference, and replaces an entry that already has this
// id.
void KernelState::RegisterThread(XThread* thread) {
  auto global_lock = global_critical_region_.Acquire();
  threads_by_id_[thread->thread_id()] = thread;
}

void KernelState::UnregisterThread(XThread* thread) {
  auto global_lock = global_critical_region_.Acquire();
  auto it = threads_by_id_.find(thread->thread_id());
  // Only this thread's own entry: a restored thread may have taken the id.
  if (it != threads_by_id_.end() && it->second == thread) threads_by_id_.erase(it);
}

// Changes no state, but cannot get past this point while another thread holds the global region.
void KernelState::OnThreadExecute(XThread* /*thread*/) {
  auto global_lock = global_critical_region_.Acquire();
}

void KernelState::OnThreadExit(XThread* /*thread*/) {
  auto global_lock = global_critical_region_.Acquire();
}

// The count is taken while the lock is held, so the thread cannot be destroyed between the lookup
// and the return.
object_ref<XThread> KernelState::GetThreadByID(std::uint32_t thread_id) {
  auto global_lock = global_critical_region_.Acquire();
  auto it = threads_by_id_.find(thread_id);
  // An entry whose count already reached 0 is being destroyed.
  if (it == threads_by_id_.end() || !it->second->TryRetain()) return {};
  return object_ref<XThread>(it->second);
}

// Suspends the running guest threads other than the caller, terminates them, clears the registry
// of guest threads and ends the calling thread last. A caller that is not an XThread gets control
// back.
void KernelState::TerminateTitle() {
  QEL_LOG_DEBUG(log::sys(), "KernelState::TerminateTitle");
  {
    std::vector<object_ref<XThread>> stopped;
    {
      auto global_lock = global_critical_region_.Acquire();
      for (auto& [id, thread] : threads_by_id_) {
        if (XThread::IsInThread(thread) || !thread->is_guest_thread() || !thread->is_running()) {
          continue;
        }
        if (!thread->TryRetain()) continue;
        object_ref<XThread> held(thread);
        // All chosen threads are suspended before the first is terminated, so none of them runs on
        // while the others are being ended.
        if (held->thread()) held->thread()->Suspend();
        stopped.push_back(std::move(held));
      }
    }
    for (object_ref<XThread>& thread : stopped) thread->Terminate(0);
  }

  auto global_lock = global_critical_region_.Acquire();
  // Also drops guest threads that the first pass skipped because they were not running; host
  // threads keep their entries.
  for (auto it = threads_by_id_.begin(); it != threads_by_id_.end();) {
    if (!XThread::IsInThread(it->second) && it->second->is_guest_thread()) {
      it = threads_by_id_.erase(it);
    } else {
      ++it;
    }
  }
  XThread* self = XThread::GetCurrentThread();
  if (!self) return;
  threads_by_id_.erase(self->thread_id());
  // Released by hand because the destructor of the lock would not run after a call that does not
  // return.
  global_lock.unlock();
  // Does not return: nothing above may still hold a reference here.
  self->Terminate(0);
}

}  // namespace qel::system
