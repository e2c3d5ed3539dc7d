// The guest kernel's spin locks, APC queue helpers and the lookup of named
// objects, shared by the threading exports and the runtime's guest threads.

#include "qel/kernel/xboxkrnl_threading.h"

#include <atomic>
#include <string_view>

#include "qel/core/byte_order.h"
#include "qel/core/status.h"
#include "qel/core/thread.h"
#include "qel/memory/xmemory.h"
#include "qel/system/guest_list.h"
#include "qel/system/guest_strings.h"
#include "qel/system/kernel_state.h"
#include "qel/system/ppc_context.h"
#include "qel/system/xevent.h"
#include "qel/system/xmutant.h"
#include "qel/system/xsemaphore.h"
#include "qel/system/xthread.h"
#include "qel/system/xtimer.h"

namespace qel::kernel::xboxkrnl {

namespace {

// The raw lock word: the guest keeps it big-endian, so compare and store the
// swapped owner value as it lies in memory.
std::atomic_ref<std::uint32_t> LockWord(X_KSPINLOCK* lock) {
  return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(lock));
}

// The calling thread's processor control region, or null when the context
// names none (a host thread without guest state).
std::uint8_t* PcrOf(PPCContext* ctx) {
  if (!ctx) return nullptr;
  const auto pcr = static_cast<std::uint32_t>(ctx->r13);
  system::KernelState* kernel_state = system::KernelState::shared();
  if (pcr == 0 || !kernel_state) return nullptr;
  return kernel_state->memory()->TranslateVirtual(pcr);
}

memory::Memory* GuestMemory() {
  system::KernelState* kernel_state = system::KernelState::shared();
  return kernel_state ? kernel_state->memory() : nullptr;
}

}  // namespace

std::uint32_t plKeKfAcquireSpinLock(PPCContext* ctx, X_KSPINLOCK* lock, bool change_irql) {
  std::uint8_t* pcr = PcrOf(ctx);
  std::uint32_t old_irql = 0;
  std::uint32_t owner = kHostSpinLockOwner;
  if (pcr) {
    if (change_irql) {
      old_irql = pcr[kPcrIrqlOffset];
      pcr[kPcrIrqlOffset] = kIrqlDispatch;
    }
    owner = static_cast<std::uint32_t>(ctx->r13);
  }
  const std::uint32_t stored_owner = ByteSwap(owner);
  std::atomic_ref<std::uint32_t> word = LockWord(lock);
  for (;;) {
    std::uint32_t expected = 0;
    if (word.compare_exchange_weak(expected, stored_owner, std::memory_order_acquire,
                                   std::memory_order_relaxed)) {
      break;
    }
    thread::MaybeYield();
  }
  return old_irql;
}

void plKeKfReleaseSpinLock(PPCContext* ctx, X_KSPINLOCK* lock, std::uint32_t old_irql,
                           bool change_irql) {
  LockWord(lock).store(0, std::memory_order_release);
  if (!change_irql || old_irql > 1) return;
  if (std::uint8_t* pcr = PcrOf(ctx)) pcr[kPcrIrqlOffset] = static_cast<std::uint8_t>(old_irql);
}

void plKeInitializeApc(system::XAPC* apc, std::uint32_t thread, std::uint32_t kernel_routine,
                       std::uint32_t rundown_routine, std::uint32_t normal_routine,
                       std::uint32_t apc_mode, std::uint32_t normal_context) {
  apc->type = system::XAPC::kType;
  apc->unused = 0;
  apc->thread_ptr = thread;
  apc->kernel_routine = kernel_routine;
  apc->rundown_routine = rundown_routine;
  apc->normal_routine = normal_routine;
  apc->apc_mode = normal_routine ? static_cast<std::uint8_t>(apc_mode) : 0;
  apc->normal_context = normal_routine ? normal_context : 0;
  apc->enqueued = 0;
}

std::uint32_t plKeInsertQueueApc(system::XAPC* apc, std::uint32_t argument1,
                                 std::uint32_t argument2, std::uint32_t /*priority_increment*/,
                                 PPCContext* ctx) {
  const std::uint32_t thread_address = apc->thread_ptr;
  memory::Memory* memory = GuestMemory();
  if (thread_address == 0 || !memory) return 0;
  // Only the two queues exist; a mode byte beyond them would link the record
  // into whatever follows the heads.
  if (apc->apc_mode > 1) return 0;
  auto* thread = memory->TranslateVirtual<system::X_KTHREAD*>(thread_address);
  auto* lock = reinterpret_cast<X_KSPINLOCK*>(&thread->apc_lock);
  const std::uint32_t old_irql = plKeKfAcquireSpinLock(ctx, lock, true);

  std::uint32_t result = 0;
  if (thread->may_queue_apcs && !apc->enqueued) {
    apc->arg1 = argument1;
    apc->arg2 = argument2;
    const std::uint32_t head = thread_address + offsetof(system::X_KTHREAD, apc_lists) +
                               sizeof(system::X_LIST_ENTRY) * apc->apc_mode;
    const std::uint32_t entry = memory->HostToGuestVirtual(apc) + system::XAPC::kListEntryOffset;
    std::uint32_t before = head;
    if (apc->normal_routine == 0) {
      // A special kernel APC runs ahead of the ordinary ones: before the
      // first queued record that has a normal routine.
      std::uint32_t cursor = system::util::GuestListEntry(memory, head)->flink_ptr;
      while (cursor != head) {
        auto* queued =
            memory->TranslateVirtual<system::XAPC*>(cursor - system::XAPC::kListEntryOffset);
        if (queued->normal_routine != 0) break;
        cursor = system::util::GuestListEntry(memory, cursor)->flink_ptr;
      }
      before = cursor;
    }
    system::util::InsertGuestListBefore(memory, before, entry);
    apc->enqueued = 1;
    result = 1;
  }

  plKeKfReleaseSpinLock(ctx, lock, old_irql, true);
  return result;
}

std::uint32_t plKeRemoveQueueApc(system::XAPC* apc, PPCContext* ctx) {
  const std::uint32_t thread_address = apc->thread_ptr;
  memory::Memory* memory = GuestMemory();
  if (thread_address == 0 || !memory) return 0;
  auto* thread = memory->TranslateVirtual<system::X_KTHREAD*>(thread_address);
  auto* lock = reinterpret_cast<X_KSPINLOCK*>(&thread->apc_lock);
  const std::uint32_t old_irql = plKeKfAcquireSpinLock(ctx, lock, true);
  const bool was_enqueued = apc->enqueued != 0;
  if (was_enqueued) {
    apc->enqueued = 0;
    system::util::RemoveGuestListEntry(
        memory, memory->HostToGuestVirtual(apc) + system::XAPC::kListEntryOffset);
  }
  plKeKfReleaseSpinLock(ctx, lock, old_irql, true);
  return was_enqueued ? 1 : 0;
}

template <typename T>
system::object_ref<T> LookupNamedObject(system::KernelState* kernel_state,
                                        std::uint32_t object_attributes) {
  if (object_attributes == 0 || !kernel_state) return {};
  memory::Memory* memory = kernel_state->memory();
  const auto* attributes =
      memory->TranslateVirtual<system::X_OBJECT_ATTRIBUTES*>(object_attributes);
  const std::uint32_t name_address = attributes->object_name;
  if (name_address == 0) return {};
  const auto* name = memory->TranslateVirtual<X_ANSI_STRING*>(name_address);
  const std::uint16_t length = name->length;
  const std::uint32_t buffer = name->buffer;
  if (length == 0 || buffer == 0) return {};
  const std::string_view text(reinterpret_cast<const char*>(memory->TranslateVirtual(buffer)),
                              length);

  std::uint32_t handle = 0;
  if (!XSucceeded(kernel_state->object_table()->GetObjectByName(text, &handle))) return {};
  system::object_ref<system::XObject> object =
      kernel_state->object_table()->LookupObject<system::XObject>(handle);
  if (!object) return {};
  // The name lookup took a handle reference for the caller; the ordinary
  // reference is all the creating export keeps.
  object->ReleaseHandle();
  if (object->type() != T::kObjectType) return {};
  return system::object_ref<T>(static_cast<T*>(object.release()));
}

template system::object_ref<system::XEvent> LookupNamedObject<system::XEvent>(system::KernelState*,
                                                                              std::uint32_t);
template system::object_ref<system::XSemaphore> LookupNamedObject<system::XSemaphore>(
    system::KernelState*, std::uint32_t);
template system::object_ref<system::XMutant> LookupNamedObject<system::XMutant>(
    system::KernelState*, std::uint32_t);
template system::object_ref<system::XTimer> LookupNamedObject<system::XTimer>(system::KernelState*,
                                                                              std::uint32_t);

}  // namespace qel::kernel::xboxkrnl
