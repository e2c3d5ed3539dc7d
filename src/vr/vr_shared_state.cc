#include "vr/vr_shared_state.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "vr/vr_settings.h"

namespace sorvane::vr {

namespace {

std::atomic<int> gamepad_releases{0};
std::atomic<std::int64_t (*)()> clock_source{nullptr};

std::int64_t RealClockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool Finite(const Matrix& m) {
  return std::all_of(std::begin(m.m), std::end(m.m), [](float v) { return std::isfinite(v); });
}

}  // namespace

std::int64_t VrClockNs() {
  auto* source = clock_source.load(std::memory_order_relaxed);
  return source ? source() : RealClockNs();
}

void SetVrClockForTesting(std::int64_t (*clock)()) { clock_source.store(clock); }

std::mutex& BridgeMutex() {
  static std::mutex mutex;
  return mutex;
}

TrackingState& Tracking() {
  static TrackingState state;
  return state;
}

GameplayFlags& Gameplay() {
  static GameplayFlags flags;
  return flags;
}

std::mutex& HeadingLock() {
  static std::mutex mutex;
  return mutex;
}

HeadingState& Heading() {
  static HeadingState state;
  return state;
}

void ResetHeadingState() { Heading() = HeadingState{}; }

bool ReadTrackingSnapshot(TrackingSnapshot* out) {
  if (!out) return false;
  std::lock_guard lock(BridgeMutex());
  const TrackingState& t = Tracking();
  const std::int64_t now = VrClockNs();
  out->headValid = t.head_valid;
  out->headPose = t.head_pose;
  out->gameCamera = t.game_camera;
  out->gameCameraFresh = t.game_camera_valid && now - t.game_camera_time < 2'000'000'000;
  out->leftHandPose = t.left_hand_pose;
  out->rightHandPose = t.right_hand_pose;
  out->leftHandValid = t.left_hand_valid;
  out->rightHandValid = t.right_hand_valid;
  out->worldScale = t.tracking_world_scale;
  out->trackingSequence = t.tracking_sequence;
  out->recenterGeneration = t.tracking_recenter_generation;
  out->gameCameraSequence = t.game_camera_sequence;
  if (t.tracking_sequence != 0) out->headAgeMicros = (now - t.head_sample_time) / 1000;
  if (t.game_camera_sequence != 0) out->gameCameraAgeMicros = (now - t.game_camera_time) / 1000;
  return t.head_valid;
}

bool IsSeatedPostureEnabled() { return Gameplay().seated_posture.load(std::memory_order_relaxed); }
bool IsWipeoutGuardActive() { return Gameplay().wipeout_guard.load(std::memory_order_relaxed); }
bool IsChallengeSpectatorTurnActive() {
  return Gameplay().challenge_spectator_turn_active.load(std::memory_order_relaxed);
}
bool IsFirstPersonBodyScenePresent() {
  return Gameplay().first_person_body_scene_present.load(std::memory_order_relaxed);
}

float GetRidingUpperBodyForward() {
  const double v = QEL_FLAG(sorvane_vr_riding_upper_body_forward);
  return static_cast<float>(std::clamp(v, -0.1, 0.15));
}

std::uint8_t ReadBoardRideInputIntent(std::uint32_t* sequence) {
  if (sequence) *sequence = Gameplay().board_ride_intent_sequence.load(std::memory_order_relaxed);
  return Gameplay().board_ride_intent.load(std::memory_order_relaxed);
}

// Least forms until the shared-state transitions, the camera override and
// the heading control land: plain stores, no override, a pass-through carrier.
bool IsCameraNearBodyAnchor(float) { return false; }
float SampleRidingKickPulse() { return 0.0f; }
bool RequestRecenter() { return Gameplay().recenter_requested.exchange(true); }
void SetOnFootSmoothTurnState(bool on_foot) {
  Gameplay().on_foot.store(on_foot, std::memory_order_relaxed);
  Gameplay().on_foot_known.store(true, std::memory_order_relaxed);
}
void SetWipeoutGuardState(bool guard) { Gameplay().wipeout_guard.store(guard); }
void SetChallengeSpectatorTurnActive(bool active) {
  Gameplay().challenge_spectator_turn_active.store(active);
}
void SetFirstPersonBodyScenePresent(bool present) {
  Gameplay().first_person_body_scene_present.store(present);
}
void SetBodyHeadingHint(bool airborne, double since_seconds) {
  Gameplay().airborne_hint.store(airborne, std::memory_order_relaxed);
  Gameplay().airborne_since.store(since_seconds, std::memory_order_relaxed);
}
void SetBodyHeadingAngle(bool valid, float travel_yaw) {
  Gameplay().travel_yaw.store(travel_yaw, std::memory_order_relaxed);
  Gameplay().travel_yaw_valid.store(valid, std::memory_order_relaxed);
}
void InvalidateFirstPersonBodyAnchorForReacquire() {}
void RebaseFirstPersonBodyAnchorForRespawn(const Matrix&) {}
bool OverrideCamera(std::uint32_t, Matrix&, const Matrix&) { return false; }

bool GetOverriddenViewMatrix(std::uint32_t camera, Matrix& out) {
  std::lock_guard lock(BridgeMutex());
  const TrackingState& t = Tracking();
  if (!t.head_valid || !t.overridden_view_valid || t.overridden_view_camera != camera) return false;
  out = t.overridden_view;
  return true;
}

void PublishBodyAnchor(const Matrix& anchor) {
  if (!Finite(anchor)) return;
  std::lock_guard lock(BridgeMutex());
  TrackingState& t = Tracking();
  t.body_anchor = anchor;
  t.body_anchor_valid = true;
  t.body_anchor_time = VrClockNs();
  ++t.body_anchor_sequence;
}

void PublishRenderBodyAnchor(const Matrix& anchor) {
  if (!Finite(anchor)) return;
  std::lock_guard lock(BridgeMutex());
  TrackingState& t = Tracking();
  t.render_body_anchor = anchor;
  t.render_body_anchor_valid = true;
  t.render_body_anchor_time = VrClockNs();
  ++t.render_body_anchor_sequence;
}

Matrix ApplyGameplayHeadingYaw(const Matrix& anchor, const Matrix&) { return anchor; }

void ClearBridgeSharedState() {
  {
    std::lock_guard lock(BridgeMutex());
    TrackingState& t = Tracking();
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
