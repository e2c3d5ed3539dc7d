#pragma once

// Asymmetric memory barriers, for a protocol with a frequent side (readers
// announcing what they use) and a rare side (a writer deciding what it may
// free). Each side stores, then loads what the other stores; one of them
// must see the other's store.
//
// The frequent side publishes with StoreBeforeLaterLoads; the rare side makes
// its own store a sequentially consistent one and calls HeavyBarrier before
// its loads. Where the host can make every thread of the process execute a
// barrier (PrepareHeavyBarrier succeeded), the frequent side costs a plain
// store; elsewhere it is a sequentially consistent exchange. Any thread.

#include <atomic>

namespace qel::thread {

namespace internal {
// Set once, when heavy barriers reach every thread of the process.
extern std::atomic<bool> heavy_barrier_ready;
}  // namespace internal

// Registers the process for heavy barriers where the host has them; cheap
// after the first call. Call it before the frequent side starts, so that it
// takes the cheap form from the start.
void PrepareHeavyBarrier();

// Stores `value` so that a later load of this thread cannot be ordered
// before it, as seen by a thread that calls HeavyBarrier.
template <typename T>
inline void StoreBeforeLaterLoads(std::atomic<T>& slot, T value) {
  if (internal::heavy_barrier_ready.load(std::memory_order_relaxed)) {
    slot.store(value, std::memory_order_release);
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } else {
    slot.exchange(value, std::memory_order_seq_cst);
  }
}

// Makes every thread of the process execute a full barrier (where heavy
// barriers are ready; else the frequent side used sequentially consistent
// operations and nothing more is needed). False when the host refused: the
// caller must then not rely on having seen the frequent side's stores.
bool HeavyBarrier();

}  // namespace qel::thread
