#include "qel/system/guest_spin_lock.h"

#include <atomic>

#include "qel/core/byte_order.h"
#include "qel/core/thread.h"
#include "qel/memory/xmemory.h"
#include "qel/system/kernel_state.h"
#include "qel/system/ppc_context.h"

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

}  // namespace qel::kernel::xboxkrnl
