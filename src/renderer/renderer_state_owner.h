#pragma once

// The owner of the renderer's process-wide records; private to renderer/.
//
// It holds the GPU state and one slot per store that a file of this folder
// keeps for itself (its type stays in that file's .cc): a store is made on
// its first use and reached through `RendererStore<Store>()`, so being a
// store is all it takes to be reset with the rest.
//
// Threads: any thread may reach a store; each store's own mutex (named in
// its file) keeps guarding its fields. `mutex_` guards the slot kinds, their
// count and the making of a slot; a made slot is published through its
// atomic pointer, so reaching it takes no lock. The owner is never
// destroyed (stores outlive every thread that may still touch them at exit).

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>

#include "renderer/gpu_state.h"

namespace sorvane::native_scene {

class RendererState {
 public:
  static RendererState& Instance();

  GpuSceneState& gpu() { return gpu_; }

  template <class Store> Store& Get() {
    static const std::size_t slot = Register(StoreKind{&MakeStore<Store>, &RenewStore<Store>});
    void* store = slots_[slot].load(std::memory_order_acquire);
    if (store == nullptr) store = Make(slot);
    return *static_cast<Store*>(store);
  }

  // Rebuilds every made store (newest kind first), then the GPU state, in
  // place and as if new: a store's destructor still sees the device.
  void Reset();

 private:
  struct StoreKind {
    void* (*make)();
    void (*renew)(void*);
  };
  // More than the folder has files.
  static constexpr std::size_t kMaxStores = 128;

  template <class Store> static void* MakeStore() { return new Store(); }
  template <class Store> static void RenewStore(void* at) {
    static_cast<Store*>(at)->~Store();
    new (at) Store();
  }

  RendererState() = default;
  std::size_t Register(StoreKind kind);
  void* Make(std::size_t slot);

  GpuSceneState gpu_;
  std::recursive_mutex mutex_;                 // a store's constructor may reach another store
  std::array<StoreKind, kMaxStores> kinds_{};  // guarded by mutex_
  std::size_t kind_count_ = 0;                 // guarded by mutex_
  std::array<std::atomic<void*>, kMaxStores> slots_{};
};

// The calling file's store, made on first use.
template <class Store> Store& RendererStore() { return RendererState::Instance().Get<Store>(); }

}  // namespace sorvane::native_scene
