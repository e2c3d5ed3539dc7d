#pragma once

// The state the VR bridge shares with the guest threads (camera override),
// the native scene's render callback and the VR body: the tracking record
// under the bridge mutex, the gameplay flags (atomics, read without a lock),
// the gameplay heading state under its own lock, the tracking snapshot the
// body reads each frame, and the synthetic gamepad of player one that the
// controllers drive.
//
// Lock order: the bridge mutex, then the heading lock; never the reverse.
// Times are nanoseconds of the bridge's steady clock, VrClockNs().

#include <atomic>
#include <cstdint>
#include <mutex>

#include "renderer/hooks/matrix.h"

namespace sorvane::vr {

using native_scene::Matrix;

inline constexpr Matrix kIdentityMatrix = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};

// The bridge's steady clock in nanoseconds. Tests inject a source; null puts
// the real clock back.
std::int64_t VrClockNs();
void SetVrClockForTesting(std::int64_t (*clock)());

// The tracking record. Guarded by BridgeMutex(); matrices start as the
// identity, sequences at 0 and only grow.
struct TrackingState {
  bool head_valid = false;
  Matrix head_pose = kIdentityMatrix;
  std::int64_t head_sample_time = 0;
  std::uint64_t tracking_sequence = 0;
  std::uint64_t tracking_recenter_generation = 0;
  float tracking_world_scale = 1.0f;

  Matrix left_hand_pose = kIdentityMatrix;
  Matrix right_hand_pose = kIdentityMatrix;
  bool left_hand_valid = false;
  bool right_hand_valid = false;

  Matrix overridden_view = kIdentityMatrix;
  bool overridden_view_valid = false;
  std::uint32_t overridden_view_camera = 0;

  Matrix game_camera = kIdentityMatrix;
  bool game_camera_valid = false;
  std::int64_t game_camera_time = 0;
  std::uint64_t game_camera_sequence = 0;

  Matrix body_anchor = kIdentityMatrix;
  bool body_anchor_valid = false;
  std::int64_t body_anchor_time = 0;
  std::uint64_t body_anchor_sequence = 0;
  Matrix render_body_anchor = kIdentityMatrix;
  bool render_body_anchor_valid = false;
  std::int64_t render_body_anchor_time = 0;
  std::uint64_t render_body_anchor_sequence = 0;

  std::uint64_t reacquire_min_body_sequence = 0;
  std::uint64_t reacquire_min_render_sequence = 0;
  bool reacquire_pending = false;
  std::int64_t reacquire_since = 0;

  Matrix first_person_hold = kIdentityMatrix;
  bool first_person_hold_valid = false;
  std::int64_t first_person_hold_time = 0;
};

// The bridge mutex, a plain one; taken before the heading lock, never after.
std::mutex& BridgeMutex();
// Guarded by BridgeMutex().
TrackingState& Tracking();

// The process-wide gameplay flags. Written and read from several threads
// without a lock, so each is a relaxed atomic (the ones the frame loop takes
// and clears are exchanged).
struct GameplayFlags {
  std::atomic<bool> recenter_requested{false};
  std::atomic<bool> seated_posture{false};
  std::atomic<std::uint8_t> board_ride_intent{0};
  std::atomic<std::uint32_t> board_ride_intent_sequence{0};
  std::atomic<bool> wipeout_guard{false};
  std::atomic<bool> challenge_spectator_turn_active{false};
  std::atomic<float> spectator_yaw{0.0f};
  std::atomic<bool> first_person_body_scene_present{false};
  std::atomic<bool> on_foot_known{false};
  std::atomic<bool> on_foot{false};
  std::atomic<std::int32_t> on_foot_reports{0};
  std::atomic<bool> on_foot_confirmed{false};
  std::atomic<bool> airborne_hint{false};
  std::atomic<double> airborne_since{0.0};
  std::atomic<bool> travel_yaw_valid{false};
  std::atomic<float> travel_yaw{0.0f};
  std::atomic<std::int64_t> kick_yaw_hold_until{0};
  std::atomic<std::int64_t> kick_pulse_until{0};
  std::atomic<bool> stick_y_active{false};
  std::atomic<bool> heading_turn_return_pending{false};
  std::atomic<bool> heading_reseed_requested{false};
  std::atomic<bool> heading_reseed_wait_stable{false};
  std::atomic<float> recovery_yaw{0.0f};
  std::atomic<bool> recovery_yaw_valid{false};
  std::atomic<bool> recovery_pending{false};
};
GameplayFlags& Gameplay();

// The gameplay heading state, guarded by HeadingLock(); angles in radians.
struct HeadingState {
  bool seeded = false;
  float yaw_offset = 0.0f;
  bool locked_yaw_valid = false;
  float locked_yaw = 0.0f;
  std::int64_t last_grounded_update = 0;
  std::int32_t settle_frames = 0;
  std::int32_t travel_hold_frames = 0;
  std::int32_t airborne_frames = 0;
  std::int32_t grounded_frames = 0;
  bool air_active = false;
  bool air_last_yaw_valid = false;
  float air_last_yaw = 0.0f;
  float air_delta = 0.0f;
  float takeoff_yaw = 0.0f;
  bool air_rotation_released = false;
  double yaw_history_time[32] = {};
  float yaw_history[32] = {};
  std::int32_t yaw_history_count = 0;
  std::int32_t yaw_history_head = 0;
};
std::mutex& HeadingLock();
// Guarded by HeadingLock().
HeadingState& Heading();
// Every field to zero; the caller holds HeadingLock().
void ResetHeadingState();

// What the body reads of the tracking record each frame.
struct TrackingSnapshot {
  bool headValid = false;
  Matrix headPose = kIdentityMatrix;
  Matrix gameCamera = kIdentityMatrix;
  bool gameCameraFresh = false;  // valid and younger than 2 s
  Matrix leftHandPose = kIdentityMatrix;
  Matrix rightHandPose = kIdentityMatrix;
  bool leftHandValid = false;
  bool rightHandValid = false;
  float worldScale = 1.0f;
  std::uint64_t trackingSequence = 0;
  std::uint64_t recenterGeneration = 0;
  std::uint64_t gameCameraSequence = 0;
  // Each written only when its sequence is non-zero.
  std::int64_t headAgeMicros = 0;
  std::int64_t gameCameraAgeMicros = 0;
};

// Readers.
bool ReadTrackingSnapshot(TrackingSnapshot* out);
bool IsSeatedPostureEnabled();
bool IsWipeoutGuardActive();
bool IsChallengeSpectatorTurnActive();
bool IsFirstPersonBodyScenePresent();
float GetRidingUpperBodyForward();
std::uint8_t ReadBoardRideInputIntent(std::uint32_t* sequence = nullptr);
bool IsCameraNearBodyAnchor(float max_distance);
float SampleRidingKickPulse();

// Setters.
bool RequestRecenter();
void SetOnFootSmoothTurnState(bool on_foot);
void SetWipeoutGuardState(bool guard);
void SetChallengeSpectatorTurnActive(bool active);
void SetFirstPersonBodyScenePresent(bool present);
void SetBodyHeadingHint(bool airborne, double since_seconds);
void SetBodyHeadingAngle(bool valid, float travel_yaw);
void InvalidateFirstPersonBodyAnchorForReacquire();
void RebaseFirstPersonBodyAnchorForRespawn(const Matrix& anchor);

// The camera override of the game's main camera (guest threads) and the
// body anchors the body publishes.
bool OverrideCamera(std::uint32_t camera, Matrix& view, const Matrix& projection);
bool GetOverriddenViewMatrix(std::uint32_t camera, Matrix& out);
void PublishBodyAnchor(const Matrix& anchor);
void PublishRenderBodyAnchor(const Matrix& anchor);

// The carrier frame of the tracked head for the chosen anchor.
Matrix ApplyGameplayHeadingYaw(const Matrix& anchor, const Matrix& game_camera);

// Registers the camera override with the scene's VrCameraLink. Install calls
// it once.
void RegisterCameraOverrideLink();

// Clears the tracking record's validity flags (two locked sections, as the
// body's anchors are published apart from the head's).
void ClearBridgeSharedState();

// Serialises publishing player one's synthetic pad with releasing it.
std::mutex& PadLock();
// Hands player one's pad back to the physical controllers: the pad holds no
// controller input afterwards. Counts the releases.
void ReleaseGamepad();
int GamepadReleaseCount();

}  // namespace sorvane::vr
