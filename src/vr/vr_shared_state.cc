#include "vr/vr_shared_state.h"

#include <atomic>

namespace sorvane::vr {

namespace {
std::atomic<int> gamepad_releases{0};
}  // namespace

std::mutex& BridgeMutex() {
  static std::mutex mutex;
  return mutex;
}

TrackingFlags& Tracking() {
  static TrackingFlags flags;
  return flags;
}

void ClearBridgeSharedState() {
  {
    std::lock_guard lock(BridgeMutex());
    TrackingFlags& t = Tracking();
    t.head_valid = false;
    t.overridden_view_valid = false;
    t.left_hand_valid = false;
    t.right_hand_valid = false;
    t.game_camera_valid = false;
  }
  std::lock_guard lock(BridgeMutex());
  Tracking().body_anchor_valid = false;
  Tracking().render_body_anchor_valid = false;
}

void ReleaseGamepad() { gamepad_releases.fetch_add(1); }

int GamepadReleaseCount() { return gamepad_releases.load(); }

}  // namespace sorvane::vr
