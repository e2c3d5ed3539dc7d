// Heavy barriers on Windows: FlushProcessWriteBuffers makes every processor
// running a thread of this process execute a full barrier, so the frequent
// side needs no fence of its own.

#include <windows.h>

#include "qel/core/memory_barrier.h"

namespace qel::thread {

namespace internal {
std::atomic<bool> heavy_barrier_ready{false};
}  // namespace internal

void PrepareHeavyBarrier() {
  // The call needs no registration; the flag is set once, before any heavy
  // barrier runs, so every frequent side that reads it set takes the cheap form.
  internal::heavy_barrier_ready.store(true, std::memory_order_release);
}

bool HeavyBarrier() {
  PrepareHeavyBarrier();
  FlushProcessWriteBuffers();
  return true;
}

}  // namespace qel::thread
