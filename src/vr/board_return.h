#pragma once

// The board-return window: the timing of a requested return of the rider to
// the board, armed by the VR controls (a touch gesture or the radial
// command), kept alive by the frame callback while riding and read by the
// on-foot detection. Times are the scene clock's nanoseconds.
//
// Threads: any; every operation takes the window's mutex for its whole run.
// Lock order: the radial-menu lock before this one, never the reverse.

#include <cstdint>

namespace sorvane::native_scene {

struct BoardReturnWindow {
  std::int64_t arm_deadline_ns = 0;   // end of the soft window (arming + 15 s)
  std::int64_t hard_deadline_ns = 0;  // end of the whole window (arming + 120 s)
  std::int64_t hold_until_ns = 0;     // end of the current hold; 0 = none
  bool armed = false;
  bool explicit_return = false;  // from the explicit touch gesture
  bool held = false;             // re-mounted inside an explicit window
  bool input_seen = false;       // mount input came inside an explicit window
  bool confirmed = false;        // latched once per arming
  std::int32_t support_frames = 0;
};

// Opens the window: soft deadline now + 15 s, hard deadline now + 120 s.
void ArmBoardReturn(bool explicit_return);
// Clears the count, the hold and all flags; the deadlines are kept.
void ClearBoardReturn();
// Once per frame with the riding flag; the explicit variant takes a second
// riding signal and acts only on an explicit window.
void UpdateBoardReturn(bool riding);
void UpdateBoardReturnExplicit(bool riding);
// True while a hold is running; `input` is this frame's mount input.
bool BoardReturnHolding(bool input);
// True on the sixth consecutive qualifying frame of an explicit window, once
// per arming.
bool BoardReturnConfirm(bool support);

// The names the on-foot detection uses for the same window.
inline bool HoldForInputTransition(bool input) { return BoardReturnHolding(input); }
inline bool ConfirmInputTransitionSupport(bool support) { return BoardReturnConfirm(support); }

// A copy taken under the lock (tests and diagnostics).
BoardReturnWindow SnapshotBoardReturn();

}  // namespace sorvane::native_scene
