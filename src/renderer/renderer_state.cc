/*
 * Creates the process-wide owner on first use, hands out slot numbers, builds stores under the
 * lock and, on reset, rebuilds the made ones in place.
 */
#include "renderer/renderer_state.h"

#include "qel/core/assert.h"
#include "renderer/renderer_state_owner.h"

namespace sorvane::native_scene {

RendererState& RendererState::Instance() {
  static RendererState* const owner = new RendererState();
  return *owner;
}

std::size_t RendererState::Register(StoreKind kind) {
  std::lock_guard lock(mutex_);
  QEL_ASSERT(kind_count_ < kMaxStores, "too many renderer stores");
  kinds_[kind_count_] = kind;
  return kind_count_++;
}

void* RendererState::Make(std::size_t slot) {
  std::lock_guard lock(mutex_);
  void* store = slots_[slot].load(std::memory_order_relaxed);
  // Checked again under the lock, since two threads can both load null in Get before either has
  // built the store.
  if (store == nullptr) {
    store = kinds_[slot].make();
    slots_[slot].store(store, std::memory_order_release);
  }
  return store;
}

void RendererState::Reset() {
  {
    std::lock_guard lock(mutex_);
    // Counts down from the last registered slot; with three kinds it visits 2, 1, 0.
    for (std::size_t slot = kind_count_; slot-- > 0;) {
      void* store = slots_[slot].load(std::memory_order_relaxed);
      if (store != nullptr) kinds_[slot].renew(store);
    }
  }
  gpu_.~GpuSceneState();
  new (&gpu_) GpuSceneState();
}

GpuSceneState& GpuState() { return RendererState::Instance().gpu(); }

void ResetRendererStateForTesting() { RendererState::Instance().Reset(); }

}  // namespace sorvane::native_scene
