/*
 * Keeps the panel's drawn mark and the touch hold deadline, and turns the radial-menu record into
 * a state and then into vertices. A frame stores its mark first, ReadTouchPanelState combines it
 * with the record, and BuildTouchPanelGeometry makes the mesh. The mark and the deadline use the
 * steady clock while the state's age is measured on the scene clock, so their stamps should not be
 * compared.
 */
#include "renderer/overlay/touch_panel.h"

#include <algorithm>
#include <mutex>

#include "renderer/overlay/radial_menu.h"
#include "renderer/renderer_state_owner.h"
#include "renderer/scene_queries.h"
#include "scene/scene_clock.h"

namespace sorvane::native_scene {

namespace {

constexpr std::int64_t kTouchHoldNs = 2'000'000'000;

// The panel mark and the menu hold, a renderer store.
struct TouchPanelStore {
  std::mutex panel_mutex;
  TouchPanelMark panel_mark;  // guarded by panel_mutex

  std::mutex intent_mutex;
  std::int64_t menu_hold_until_ns = 0;  // guarded by intent_mutex
};

TouchPanelStore& Store() { return RendererStore<TouchPanelStore>(); }

}  // namespace

void SetTouchPanelVisible(bool visible) {
  const std::int64_t now = SteadyNanoseconds();
  // Flag and stamp are replaced under one lock, so a reader never gets a new flag with an old
  // stamp.
  std::lock_guard lock(Store().panel_mutex);
  Store().panel_mark = {visible, now};
}

void MarkTouchPanelHidden() { SetTouchPanelVisible(false); }

TouchPanelMark ReadTouchPanelMark() {
  std::lock_guard lock(Store().panel_mutex);
  return Store().panel_mark;
}

TouchPanelRead ReadTouchPanelState() {
  // The mark's lock is released before the record is opened below, so the two never nest. The
  // state is filled in even when `valid` ends up false.
  const TouchPanelMark mark = ReadTouchPanelMark();
  TouchPanelRead read;
  TouchPanelState& s = read.state;
  {
    RadialMenuAccess access;
    const RadialMenuState& record = access.state();
    s.open = record.open ? 1 : 0;
    s.park_ui_active = access.park_ui_active() ? 1 : 0;
    s.highlighted = record.highlighted;
    std::copy(record.origin, record.origin + 3, s.origin);
    std::copy(record.axis_x, record.axis_x + 3, s.axis_x);
    std::copy(record.axis_y, record.axis_y + 3, s.axis_y);
    s.scale = record.scale;
    std::copy(record.pointer, record.pointer + 2, s.pointer);
    s.hand = record.hand;
    s.pending_command = record.pending_command;
    s.stamp_ns = record.last_update_ns;
    s.park_ui_stamp_ns = access.park_ui_stamp_ns();
  }
  // A controller side that stopped updating leaves a menu that no longer
  // follows the hand; it is not drawn.
  read.valid = mark.visible && SceneClockNs() - s.stamp_ns <= kTouchPanelFreshNs;
  return read;
}

std::vector<OverlayVertex> BuildTouchPanelGeometry(const TouchPanelState& state) {
  if (!state.open || !state.park_ui_active) return {};
  RadialMenuSnapshot snapshot;
  snapshot.open = true;
  snapshot.highlighted = state.highlighted;
  std::copy(state.origin, state.origin + 3, snapshot.origin);
  std::copy(state.axis_x, state.axis_x + 3, snapshot.axis_x);
  std::copy(state.axis_y, state.axis_y + 3, snapshot.axis_y);
  snapshot.scale = state.scale;
  std::copy(state.pointer, state.pointer + 2, snapshot.pointer);
  return BuildRadialMenuMesh(snapshot);
}

void NoteTouchMenuFrame(bool menu_frame) {
  // A false frame leaves the deadline alone: true at 10.0 s and false from then on still holds
  // until 12.0 s.
  if (!menu_frame) return;
  const std::int64_t now = SteadyNanoseconds();
  std::lock_guard lock(Store().intent_mutex);
  Store().menu_hold_until_ns = now + kTouchHoldNs;
}

// Both notes write the same deadline.
void NoteTouchHoldFrame(bool hold) { NoteTouchMenuFrame(hold); }

std::int64_t TouchMenuHoldUntil() {
  std::lock_guard lock(Store().intent_mutex);
  return Store().menu_hold_until_ns;
}

}  // namespace sorvane::native_scene
