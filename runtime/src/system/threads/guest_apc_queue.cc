/*
 * Fills in guest APC records and links them into, or out of, one of two lists in the target
 * thread's record. Initialization takes no lock and must come first, since insertion and removal
 * read the thread address, mode and flag it stores. Those two hold the target's apc_lock, so that
 * the enqueued flag and the list links change together. Nothing here runs an APC or wakes the
 * target.
 */
#include "qel/system/guest_apc_queue.h"

#include <cstddef>

#include "qel/memory/xmemory.h"
#include "qel/system/guest_list.h"
#include "qel/system/guest_spin_lock.h"
#include "qel/system/kernel_state.h"
#include "qel/system/xthread.h"

namespace qel::kernel::xboxkrnl {

namespace {

memory::Memory* GuestMemory() {
  system::KernelState* kernel_state = system::KernelState::shared();
  return kernel_state ? kernel_state->memory() : nullptr;
}

}  // namespace

void plKeInitializeApc(system::XAPC* apc, std::uint32_t thread, std::uint32_t kernel_routine,
                       std::uint32_t rundown_routine, std::uint32_t normal_routine,
                       std::uint32_t apc_mode, std::uint32_t normal_context) {
  apc->type = system::XAPC::kType;
  apc->unused = 0;
  apc->thread_ptr = thread;
  apc->kernel_routine = kernel_routine;
  apc->rundown_routine = rundown_routine;
  apc->normal_routine = normal_routine;
  // Without a normal routine the record gets mode 0 and a zero context, whatever the caller
  // passed, so insertion puts it in the first list.
  apc->apc_mode = normal_routine ? static_cast<std::uint8_t>(apc_mode) : 0;
  apc->normal_context = normal_routine ? normal_context : 0;
  // No list is touched here, so the record must not be queued: its old links would stay in place
  // while the flag allowed a second insertion.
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
  // A refused insertion returns 0 and changes nothing: a record already queued keeps its first
  // arguments and its place.
  if (thread->may_queue_apcs && !apc->enqueued) {
    apc->arg1 = argument1;
    apc->arg2 = argument2;
    const std::uint32_t head = thread_address + offsetof(system::X_KTHREAD, apc_lists) +
                               sizeof(system::X_LIST_ENTRY) * apc->apc_mode;
    // The links hold guest addresses of the embedded list entry, not of the record, hence the
    // subtraction in the walk below.
    const std::uint32_t entry = memory->HostToGuestVirtual(apc) + system::XAPC::kListEntryOffset;
    // The list is circular, so inserting before its head appends at the tail and ordinary records
    // keep their arrival order.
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
      // With S1, N1 queued, where only N1 has a normal routine, S2 lands between them; if no
      // record has one, the cursor is back at the head and S2 goes last.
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
  // Unlinking a record that is not queued would follow stale links.
  if (was_enqueued) {
    apc->enqueued = 0;
    system::util::RemoveGuestListEntry(
        memory, memory->HostToGuestVirtual(apc) + system::XAPC::kListEntryOffset);
  }
  plKeKfReleaseSpinLock(ctx, lock, old_irql, true);
  return was_enqueued ? 1 : 0;
}

}  // namespace qel::kernel::xboxkrnl
