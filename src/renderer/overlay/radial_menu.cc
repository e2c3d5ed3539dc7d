/*
 * Keeps one radial-menu record and one park-editor flag behind a single mutex. The controller side
 * edits the record in place through `RadialMenuAccess`; the frame callback publishes the flag,
 * takes copies of the record and clears the flag at its end if it published nothing.
 */
#include "renderer/overlay/radial_menu.h"

#include "renderer/renderer_state_owner.h"
#include "scene/scene_clock.h"

namespace sorvane::native_scene {
namespace {

struct RadialShared {
  std::mutex mutex;
  RadialMenuState radial_menu_state;  // guarded by mutex
  bool park_ui_active = false;        // guarded by mutex
  std::int64_t park_ui_stamp_ns = 0;  // guarded by mutex
};

// A renderer store, so never destroyed: the VR input thread may still write
// while the process exits.
RadialShared& Shared() { return RendererStore<RadialShared>(); }

}  // namespace

// Locks for the object's whole life, which is why the accessors below take no lock. The mutex is
// not recursive, so a thread holding an access must not call `SnapshotRadialMenu` or
// `PublishParkUiActive`.
RadialMenuAccess::RadialMenuAccess() : lock_(Shared().mutex) {}
RadialMenuState& RadialMenuAccess::state() { return Shared().radial_menu_state; }
bool RadialMenuAccess::park_ui_active() const { return Shared().park_ui_active; }
std::int64_t RadialMenuAccess::park_ui_stamp_ns() const { return Shared().park_ui_stamp_ns; }
bool RadialMenuAccess::ParkUiLive(std::int64_t now_ns) const {
  return Shared().park_ui_active && now_ns - Shared().park_ui_stamp_ns < kParkUiFreshNs;
}

void PublishParkUiActive(bool active) {
  const std::int64_t now = SceneClockNs();
  RadialShared& s = Shared();
  std::lock_guard lock(s.mutex);
  s.park_ui_active = active;
  s.park_ui_stamp_ns = now;
}

RadialMenuSnapshot SnapshotRadialMenu() {
  // Read before locking, so an update stamped during the wait can be later than `now`; its
  // negative age counts as fresh.
  const std::int64_t now = SceneClockNs();
  RadialShared& s = Shared();
  std::lock_guard lock(s.mutex);
  RadialMenuSnapshot snapshot = s.radial_menu_state;
  if (!s.park_ui_active || now - s.radial_menu_state.last_update_ns > kRadialMenuStaleNs) {
    snapshot.open = false;
  }
  return snapshot;
}

void EndParkUiFrame(bool published) {
  if (published) return;
  const std::int64_t now = SceneClockNs();
  RadialShared& s = Shared();
  std::lock_guard lock(s.mutex);
  s.park_ui_active = false;
  s.park_ui_stamp_ns = now;
}

}  // namespace sorvane::native_scene
