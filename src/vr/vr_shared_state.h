#pragma once

// The tracking state beside the bridge, shared with the guest threads (camera
// override) and the body: its validity flags, each read and written under the
// bridge mutex; and the synthetic gamepad of player one that the controllers
// drive. The poses and the pad's contents come with the frame loop and the
// controller input.

#include <mutex>

namespace sorvane::vr {

struct TrackingFlags {
  bool head_valid = false;
  bool overridden_view_valid = false;
  bool left_hand_valid = false;
  bool right_hand_valid = false;
  bool game_camera_valid = false;
  bool body_anchor_valid = false;
  bool render_body_anchor_valid = false;
};

// The bridge mutex, a plain one; taken before the heading lock, never after.
std::mutex& BridgeMutex();
// Guarded by BridgeMutex().
TrackingFlags& Tracking();

// Clears every validity flag (two locked sections, as the body's anchors are
// published apart from the head's).
void ClearBridgeSharedState();

// Hands player one's pad back to the physical controllers: the pad holds no
// controller input afterwards. Counts the releases.
void ReleaseGamepad();
int GamepadReleaseCount();

}  // namespace sorvane::vr
