#pragma once

// One holder count per overridden backend setting. Several rules (the
// character editor, the menus, the display card, the editor UI passes, the
// photo flow, the portrait window) override the same setting for as long as
// their condition lasts and may end in any order: the first holder saves the
// value and sets the override, the last one puts the saved value back, and
// only while the setting still holds the override (a user's change in
// between stays). A setting already at the override is neither changed nor
// restored.
//
// Threads: any; the count and the saved value are guarded by the hold's
// mutex.

#include <mutex>

#include "qel/core/cvar.h"

namespace sorvane::native_scene {

template <typename T>
class SettingHold {
 public:
  using Storage = qel::cvar::Scalar<T>& (*)();

  SettingHold(Storage storage, T override_value)
      : storage_(storage), override_value_(override_value) {}
  SettingHold(const SettingHold&) = delete;
  SettingHold& operator=(const SettingHold&) = delete;

  // Adds a holder; true when this call changed the setting (the caller's
  // log line), `previous` receiving the value it had.
  bool Take(T* previous = nullptr) {
    std::lock_guard lock(mutex_);
    if (holders_++ > 0) return false;
    qel::cvar::Scalar<T>& setting = storage_();
    saved_ = setting.load();
    if (previous) *previous = saved_;
    changed_ = saved_ != override_value_;
    if (changed_) setting.store(override_value_);
    return changed_;
  }

  // Drops a holder (none held: nothing); true when this call restored the
  // saved value.
  bool Give() {
    std::lock_guard lock(mutex_);
    if (holders_ == 0 || --holders_ > 0) return false;
    const bool restore = changed_ && storage_().load() == override_value_;
    if (restore) storage_().store(saved_);
    changed_ = false;
    return restore;
  }

  int holders() const {
    std::lock_guard lock(mutex_);
    return holders_;
  }
  // The value saved by the first holder (meaningful while held).
  T saved() const {
    std::lock_guard lock(mutex_);
    return saved_;
  }

  // Drops every holder at once, as the last Give would (the renderer's
  // reset, for holds its stores keep).
  void GiveAll() {
    std::lock_guard lock(mutex_);
    if (holders_ == 0) return;
    holders_ = 0;
    if (changed_ && storage_().load() == override_value_) storage_().store(saved_);
    changed_ = false;
  }

 private:
  Storage storage_;
  const T override_value_;
  mutable std::mutex mutex_;
  int holders_ = 0;      // guarded by mutex_
  T saved_{};            // guarded by mutex_
  bool changed_ = false;  // guarded by mutex_: the first holder set the override
};

// The process-wide holds: emulated draws suppression off, shader compilation
// synchronous.
SettingHold<bool>& SuppressDrawsHold();
SettingHold<bool>& SyncCompilationHold();

}  // namespace sorvane::native_scene
