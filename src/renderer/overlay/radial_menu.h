#pragma once

// The radial-menu record the VR controller side writes and the frame
// callback reads to draw the park-editor radial overlay, with the flag that
// says the park editor is on screen. A snapshot reads closed unless the
// park editor keeps publishing and the controller side updated the menu
// within the last 150 ms.
//
// Threads: any; one mutex guards the record and the flag. Lock order: this
// lock before the board-return window's, never the reverse.

#include <cstdint>
#include <mutex>

namespace sorvane::native_scene {

// The part of the record a snapshot copies, in the record's order.
struct RadialMenuSnapshot {
  bool open = false;
  std::int32_t highlighted = -1;  // sector 0..4, or -1
  float origin[3] = {};           // world position of the menu centre
  float axis_x[3] = {};           // the menu plane's axes in world space
  float axis_y[3] = {};
  float scale = 0.0f;     // world units per menu unit
  float pointer[2] = {};  // the hand's offset from where the menu opened, menu units
};

// The controller side's whole record; times are the scene clock's.
struct RadialMenuState : RadialMenuSnapshot {
  std::int32_t hand = 0;         // 0 left, 1 right: the hand that opened it
  float start_position[3] = {};  // hand position when the menu opened
  std::uint64_t recenter_generation = 0;
  bool needs_release = false;  // wait until both hands are idle
  bool click_pending = false;  // a thumbstick click is being timed
  std::int32_t click_hand = -1;
  std::int64_t click_start_ns = 0;
  std::int32_t committed_sector = -1;  // committed within the last 300 ms
  std::int32_t pending_command = -1;   // -1 for none
  std::int64_t commit_ns = 0;
  std::int64_t last_update_ns = 0;
};

// A menu not updated for longer than this reads closed.
inline constexpr std::int64_t kRadialMenuStaleNs = 150'000'000;
// The controller side runs its radial logic only while the park editor's
// stamp is younger than this.
inline constexpr std::int64_t kParkUiFreshNs = 250'000'000;

// The record and the park-editor flag, held under the radial mutex for the
// access's life (the controller side's read-modify-write).
class RadialMenuAccess {
 public:
  RadialMenuAccess();
  RadialMenuState& state();
  bool park_ui_active() const;
  std::int64_t park_ui_stamp_ns() const;
  // The park editor is on screen and its stamp younger than 250 ms at `now_ns`.
  bool ParkUiLive(std::int64_t now_ns) const;

 private:
  std::unique_lock<std::mutex> lock_;
};

// The frame callback's report of whether the park editor is on screen.
void PublishParkUiActive(bool active);
// The record up to `pointer`; closed when the park editor is not active or
// the menu is stale.
RadialMenuSnapshot SnapshotRadialMenu();
// Run once as the frame callback ends: a frame that did not publish marks
// the park editor inactive.
void EndParkUiFrame(bool published);

}  // namespace sorvane::native_scene
