// Heavy barriers on Linux: membarrier's private expedited command interrupts
// every CPU running a thread of this process, which executes a full barrier
// there; the frequent side then needs no fence of its own.

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qel/core/logging.h"
#include "qel/core/memory_barrier.h"

namespace qel::thread {

namespace internal {
std::atomic<bool> heavy_barrier_ready{false};
}  // namespace internal

namespace {

long Membarrier(int command) { return syscall(SYS_membarrier, command, 0, 0); }

bool Register() {
  const long supported = Membarrier(MEMBARRIER_CMD_QUERY);
  if (supported < 0 || (supported & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) {
    QEL_LOG_DEBUG(log::core(), "membarrier has no private expedited command; using fences");
    return false;
  }
  if (Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) != 0) {
    QEL_LOG_DEBUG(log::core(), "membarrier registration failed ({}); using fences",
                  std::strerror(errno));
    return false;
  }
  internal::heavy_barrier_ready.store(true, std::memory_order_release);
  return true;
}

}  // namespace

void PrepareHeavyBarrier() {
  // Once per process; every caller waits until the answer is known, so no
  // heavy barrier runs while a frequent side already skips its fence.
  [[maybe_unused]] static const bool registered = Register();
}

bool HeavyBarrier() {
  PrepareHeavyBarrier();
  if (!internal::heavy_barrier_ready.load(std::memory_order_acquire)) return true;
  if (Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return true;
  QEL_LOG_ERROR(log::core(), "membarrier failed ({}); nothing is freed this time",
                std::strerror(errno));
  return false;
}

}  // namespace qel::thread
