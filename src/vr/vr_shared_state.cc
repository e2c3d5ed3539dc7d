/*
 * Holds the transitions that keep the tracking record, the heading state and the gameplay flags
 * consistent while several threads use them. Poses and their sequences move under the bridge
 * mutex, heading fields under the heading lock, and mode flags as atomics that readers poll
 * without waiting. The mode setters compute no heading themselves: they clear what the previous
 * mode left behind and raise or withdraw reseed and recovery requests for the heading code. Each
 * flag is a separate atomic, so a reader must not expect a setter's writes to appear as one
 * change. Records come from VrState, while the mutexes and the clock source live outside it and
 * survive a reset.
 */
#include "vr/vr_shared_state.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "qel/kernel/xam_input.h"
#include "qel/core/logging.h"
#include "renderer/hooks/vr_frame_link.h"
#include "vr/vr_settings.h"
#include "vr/vr_shared_state_detail.h"
#include "vr/vr_state_owner.h"

namespace sorvane::vr {

namespace {

// A type of its own lets VrState hold the counter as a record, so the test reset takes it back to
// zero with the rest.
struct PadReleases {
  std::atomic<int> count{0};
};
std::atomic<std::int64_t (*)()> clock_source{nullptr};

// The steady clock never runs backwards, so an age taken from two readings is not negative. Its
// epoch is unspecified, so only differences between readings mean anything.
std::int64_t RealClockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::int64_t VrClockNs() {
  // The pointer is loaded once into a local. Loading it again for the call could yield null if a
  // test restored the real clock in between.
  auto* source = clock_source.load(std::memory_order_relaxed);
  return source ? source() : RealClockNs();
}

void SetVrClockForTesting(std::int64_t (*clock)()) { clock_source.store(clock); }

// Kept out of VrState because ResetVrStateForTesting holds this mutex while the records are
// renewed; the mutex must outlast that. The function-local static is also initialised
// thread-safely on first use.
std::mutex& BridgeMutex() {
  static std::mutex mutex;
  return mutex;
}

TrackingState& Tracking() { return VrState::Record<TrackingState>(); }

GameplayFlags& Gameplay() { return VrState::Record<GameplayFlags>(); }

std::mutex& HeadingLock() {
  static std::mutex mutex;
  return mutex;
}

HeadingState& Heading() { return VrState::Record<HeadingState>(); }

// This drops the locked yaw too, so a caller that still needs it must copy it first, as
// SetWipeoutGuardState does.
void ResetHeadingState() { Heading() = HeadingState{}; }

// Everything is copied under one lock, so poses, flags and sequences belong to the same moment. A
// false result has two meanings: with a null pointer nothing was written, while with an invalid
// head the snapshot is still filled in.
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
  // Sequence 0 means no sample has arrived, and its zero timestamp would give an age counted from
  // the clock's epoch. The field then keeps what the caller had in it, which matters when a
  // snapshot object is reused.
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

namespace {

bool Diag() { return QEL_FLAG(sorvane_vr_deployed_walk_diag); }

// Takes the heading lock itself. The mutex is not recursive, so calling this with the lock already
// held would deadlock.
void ResetHeadingLocked() {
  std::lock_guard lock(HeadingLock());
  ResetHeadingState();
}

void ClearAirborneHint(GameplayFlags& g) {
  g.airborne_hint.store(false, std::memory_order_relaxed);
  g.airborne_since.store(0.0, std::memory_order_relaxed);
}

// The known flag is needed because on_foot starts as false: without it, the time before the first
// report would count as riding.
bool Riding(const GameplayFlags& g) {
  return g.on_foot_known.load(std::memory_order_relaxed) &&
         !g.on_foot.load(std::memory_order_relaxed);
}

// Arms the re-acquisition gate: only anchors published from now on count.
// The caller holds BridgeMutex().
void ArmReacquireGate(TrackingState& t, std::int64_t now) {
  // With the last body anchor at sequence 41 the minimum becomes 42, so the anchor already stored
  // cannot satisfy the gate. The raw and render anchors are counted separately and need their own
  // minimums.
  t.reacquire_min_body_sequence = t.body_anchor_sequence + 1;
  t.reacquire_min_render_sequence = t.render_body_anchor_sequence + 1;
  t.reacquire_pending = true;
  t.reacquire_since = now;
}

}  // namespace

// Passes only when the camera is recent, between 0.3 units and the limit from the anchor, and
// turned towards it horizontally. Missing or stale data gives false.
bool IsCameraNearBodyAnchor(float max_distance) {
  constexpr std::int64_t kFresh = 300 * detail::kMillisecondNs;
  std::lock_guard lock(BridgeMutex());
  const TrackingState& t = Tracking();
  const std::int64_t now = VrClockNs();
  if (!t.game_camera_valid || now - t.game_camera_time > kFresh) return false;
  const Matrix* anchor = nullptr;
  // The render anchor wins whenever it is fresh; the raw one is used only when the render anchor
  // is invalid or over 300 ms old.
  if (t.render_body_anchor_valid && now - t.render_body_anchor_time <= kFresh) {
    anchor = &t.render_body_anchor;
  } else if (t.body_anchor_valid && now - t.body_anchor_time <= kFresh) {
    anchor = &t.body_anchor;
  } else {
    return false;
  }
  const Matrix& cam = t.game_camera;
  const float dx = anchor->m[12] - cam.m[12];
  const float dy = anchor->m[13] - cam.m[13];
  const float dz = anchor->m[14] - cam.m[14];
  const float dist_sq = dx * dx + dy * dy + dz * dz;
  // A NaN limit (NaN distance) falls to the lower bound.
  const float limit = std::isnan(max_distance) ? 1.0f : std::clamp(max_distance, 1.0f, 12.0f);
  // Distances are compared squared, so 0.09 stands for 0.3 units. The limit is at least 1, which
  // leaves a usable band even for a zero or negative argument.
  if (!std::isfinite(dist_sq) || dist_sq > limit * limit || dist_sq < 0.09f) return false;
  const float fx = cam.m[8];
  const float fz = cam.m[10];
  const float f2 = fx * fx + fz * fz;
  const float h2 = dx * dx + dz * dz;
  // A camera looking straight up or down, or an anchor directly above or below it, has no
  // horizontal direction; the division below would then be by nearly zero.
  if (!std::isfinite(f2) || !std::isfinite(h2) || f2 < 1e-6f || h2 < 1e-6f) return false;
  // The camera's third row points away from what it looks at, hence the minus. With that row at
  // (0,0,1), an anchor offset of (0,0,-3) gives 1 and passes, while (3,0,-1) gives about 0.32 and
  // fails. The threshold allows roughly 63 degrees to either side.
  return (-(fx * dx + fz * dz)) / (std::sqrt(f2) * std::sqrt(h2)) >= 0.45f;
}

// Derives the pulse from its deadline alone and writes nothing, so it can be sampled any number of
// times per frame. Any blocking mode gives zero at once, without cancelling the deadline.
float SampleRidingKickPulse() {
  const GameplayFlags& g = Gameplay();
  if (g.wipeout_guard.load(std::memory_order_relaxed) ||
      g.airborne_hint.load(std::memory_order_relaxed) ||
      g.on_foot.load(std::memory_order_relaxed) ||
      g.challenge_spectator_turn_active.load(std::memory_order_relaxed) ||
      g.stick_y_active.load(std::memory_order_relaxed)) {
    return 0.0f;
  }
  const std::int64_t until = g.kick_pulse_until.load(std::memory_order_relaxed);
  const double r = static_cast<double>(until - VrClockNs()) / 1e9;
  if (!(r > 0.0 && r <= 0.45)) return 0.0f;
  // The time left, r, runs down from 0.45 s: the pulse rises over the first 50 ms, holds at 1,
  // then falls over the last 150 ms. At r = 0.425 it is 0.5, at 0.3 it is 1, and at 0.075 it is
  // 0.5 again.
  return static_cast<float>(std::clamp(std::min(r / 0.15, (0.45 - r) / 0.05), 0.0, 1.0));
}

// Returns true when an earlier request was still waiting; repeated requests merge into one.
bool RequestRecenter() { return Gameplay().recenter_requested.exchange(true); }

void SetOnFootSmoothTurnState(bool on_foot) {
  GameplayFlags& g = Gameplay();
  const bool was_on_foot = g.on_foot.load(std::memory_order_relaxed);
  const bool was_known = g.on_foot_known.load(std::memory_order_relaxed);
  g.on_foot.store(on_foot, std::memory_order_relaxed);
  g.on_foot_known.store(true, std::memory_order_relaxed);
  if (was_on_foot != on_foot && Diag()) {
    QEL_LOG_INFO(qel::log::core(), "VRDIAG_DEPLOY MODE on_foot {} -> {}", was_on_foot, on_foot);
  }
  if (!on_foot) {
    g.on_foot_reports.store(0, std::memory_order_relaxed);
    g.on_foot_confirmed.store(false, std::memory_order_relaxed);
    // Only the first riding report or a change from walking asks for a reseed. Repeated riding
    // reports must not, or the heading would be requested afresh on each call.
    if (!was_known || was_on_foot) {
      g.heading_reseed_wait_stable.store(false, std::memory_order_relaxed);
      g.heading_reseed_requested.store(true);
    }
    return;
  }
  // Walking withdraws whatever riding had pending, so an old recovery or reseed cannot fire during
  // the walk.
  g.recovery_pending.store(false);
  g.recovery_yaw_valid.store(false, std::memory_order_relaxed);
  ClearAirborneHint(g);
  g.heading_reseed_requested.store(false);
  g.heading_reseed_wait_stable.store(false, std::memory_order_relaxed);
  const std::int32_t before = g.on_foot_reports.load(std::memory_order_relaxed);
  g.on_foot_reports.store(std::min(before + 1, 12), std::memory_order_relaxed);
  // The sixth walking report in a row confirms the mode, since that call finds 5 already counted.
  // A riding report resets the count, and the cap of 12 keeps it from growing without end.
  if (before > 4) g.on_foot_confirmed.store(true, std::memory_order_relaxed);
}

// Starting the guard saves the locked yaw and clears the heading; ending it chooses how the
// heading returns. Repeating the current state stops early, so the saved yaw is not overwritten
// from an already cleared heading.
void SetWipeoutGuardState(bool guard) {
  GameplayFlags& g = Gameplay();
  if (guard) ClearAirborneHint(g);
  const bool old = g.wipeout_guard.exchange(guard);
  if (old == guard) return;
  bool saved = false;
  float locked_yaw = 0.0f;
  {
    std::lock_guard lock(HeadingLock());
    // The yaw must be copied before the reset below, and under the same lock, so that no other
    // thread changes it in between.
    saved = guard && Heading().locked_yaw_valid;
    if (saved) locked_yaw = Heading().locked_yaw;
    ResetHeadingState();
  }
  if (guard) {
    g.recovery_yaw_valid.store(saved, std::memory_order_relaxed);
    if (saved) g.recovery_yaw.store(locked_yaw, std::memory_order_relaxed);
    g.recovery_pending.store(false);
    g.heading_reseed_requested.store(false);
    g.heading_reseed_wait_stable.store(false, std::memory_order_relaxed);
  } else {
    // Recovery and reseed exclude each other. A yaw of 1.2 saved at the start is offered for
    // recovery; with none saved, a reseed is requested that also waits for stability.
    if (g.recovery_yaw_valid.load(std::memory_order_relaxed)) {
      g.recovery_pending.store(true);
      g.heading_reseed_requested.store(false);
      g.heading_reseed_wait_stable.store(false, std::memory_order_relaxed);
    } else {
      g.heading_reseed_wait_stable.store(true, std::memory_order_relaxed);
      g.heading_reseed_requested.store(true);
    }
    // Kick deadlines set before or during the wipeout are dropped, so a leftover pulse or yaw hold
    // does not carry on after it.
    g.kick_yaw_hold_until.store(0, std::memory_order_relaxed);
    g.kick_pulse_until.store(0, std::memory_order_relaxed);
  }
  if (Diag()) {
    QEL_LOG_INFO(qel::log::core(),
                 "VRHEADING_WIPEOUT guard {} -> {}; saved={} restorePending={} startupFallback={}",
                 old, guard, saved, g.recovery_pending.load(), g.heading_reseed_requested.load());
  }
}

void SetChallengeSpectatorTurnActive(bool active) {
  GameplayFlags& g = Gameplay();
  if (g.challenge_spectator_turn_active.exchange(active) == active) return;
  g.spectator_yaw.store(0.0f, std::memory_order_relaxed);
  if (active) {
    ResetHeadingLocked();
    ClearAirborneHint(g);
    g.travel_yaw_valid.store(false, std::memory_order_relaxed);
    g.kick_yaw_hold_until.store(0, std::memory_order_relaxed);
    g.kick_pulse_until.store(0, std::memory_order_relaxed);
    g.heading_turn_return_pending.store(false, std::memory_order_relaxed);
    g.heading_reseed_requested.store(false);
    g.heading_reseed_wait_stable.store(false, std::memory_order_relaxed);
    QEL_LOG_INFO(qel::log::core(),
                 "VRCHALLENGE_SPECTATOR active; HMD/right-stick yaw owns spectator view");
    return;
  }
  // A reseed makes sense only for a rider whose body is in the scene. If the body appears later,
  // SetFirstPersonBodyScenePresent makes the request instead.
  if (Riding(g) && g.first_person_body_scene_present.load(std::memory_order_relaxed)) {
    g.heading_turn_return_pending.store(true, std::memory_order_relaxed);
    g.heading_reseed_requested.store(true);
    g.heading_reseed_wait_stable.store(false, std::memory_order_relaxed);
  }
  QEL_LOG_INFO(qel::log::core(),
               "VRCHALLENGE_SPECTATOR inactive; player camera ownership restored");
}

void SetFirstPersonBodyScenePresent(bool present) {
  GameplayFlags& g = Gameplay();
  if (g.first_person_body_scene_present.exchange(present) == present) return;
  // The new presence was already stored by the exchange above, so SetChallengeSpectatorTurnActive
  // sees the latest value when spectating ends. Resetting the heading here would disturb the
  // spectator's view.
  if (g.challenge_spectator_turn_active.load(std::memory_order_relaxed)) {
    QEL_LOG_INFO(qel::log::core(),
                 "VRCINEMATIC_BODY present={} during challenge spectator; camera ownership "
                 "unchanged",
                 present);
    return;
  }
  ResetHeadingLocked();
  ClearAirborneHint(g);
  g.travel_yaw_valid.store(false, std::memory_order_relaxed);
  g.kick_yaw_hold_until.store(0, std::memory_order_relaxed);
  g.kick_pulse_until.store(0, std::memory_order_relaxed);
  g.spectator_yaw.store(0.0f, std::memory_order_relaxed);
  if (present && Riding(g)) {
    g.heading_turn_return_pending.store(true, std::memory_order_relaxed);
    g.heading_reseed_requested.store(true);
    g.heading_reseed_wait_stable.store(false, std::memory_order_relaxed);
    QEL_LOG_INFO(qel::log::core(),
                 "VRCINEMATIC_BODY present=true; fresh riding-forward reseed requested");
  } else if (present) {
    g.heading_turn_return_pending.store(false, std::memory_order_relaxed);
    QEL_LOG_INFO(qel::log::core(), "VRCINEMATIC_BODY present=true");
  } else {
    g.heading_turn_return_pending.store(false, std::memory_order_relaxed);
    g.heading_reseed_requested.store(false);
    g.heading_reseed_wait_stable.store(false, std::memory_order_relaxed);
    QEL_LOG_INFO(qel::log::core(),
                 "VRCINEMATIC_BODY present=false; spectator yaw free, riding heading cleared");
  }
}

void SetBodyHeadingHint(bool airborne, double since_seconds) {
  GameplayFlags& g = Gameplay();
  // An unknown mode is accepted here, unlike in Riding(); only a known walking state or a wipeout
  // refuses the hint. A refused hint also clears the start time.
  const bool accepted = !g.wipeout_guard.load(std::memory_order_relaxed) && airborne &&
                        !(g.on_foot_known.load(std::memory_order_relaxed) &&
                          g.on_foot.load(std::memory_order_relaxed));
  g.airborne_hint.store(accepted, std::memory_order_relaxed);
  g.airborne_since.store(accepted ? since_seconds : 0.0, std::memory_order_relaxed);
}

void SetBodyHeadingAngle(bool valid, float travel_yaw) {
  GameplayFlags& g = Gameplay();
  valid = valid && std::isfinite(travel_yaw);
  // Wrapping keeps the stored angle within half a turn: 4.0 rad becomes about -2.28. An invalid
  // call leaves the old angle in place and clears only its flag, so readers must check the flag.
  if (valid) g.travel_yaw.store(detail::WrapAngle(travel_yaw), std::memory_order_relaxed);
  g.travel_yaw_valid.store(valid, std::memory_order_relaxed);
}

// Dropping both valid flags makes IsCameraNearBodyAnchor fail until an anchor is published again.
// The first-person hold stays untouched, and the logged values are copied out so that logging
// happens after the mutex is released.
void InvalidateFirstPersonBodyAnchorForReacquire() {
  std::uint64_t raw_min = 0, render_min = 0;
  bool last_fp = false;
  {
    std::lock_guard lock(BridgeMutex());
    TrackingState& t = Tracking();
    ArmReacquireGate(t, VrClockNs());
    t.body_anchor_valid = false;
    t.render_body_anchor_valid = false;
    raw_min = t.reacquire_min_body_sequence;
    render_min = t.reacquire_min_render_sequence;
    last_fp = t.first_person_hold_valid;
  }
  QEL_LOG_INFO(qel::log::core(),
               "VRCAMERA_ANCHOR invalidate for reacquire raw_min={} render_min={} last_fp={}",
               raw_min, render_min, last_fp);
}

// Unlike the invalidation above, this leaves the current anchors valid and moves the hold to the
// respawn pose. A matrix with any NaN or infinite element is ignored before anything changes.
void RebaseFirstPersonBodyAnchorForRespawn(const Matrix& anchor) {
  if (!detail::Finite(anchor)) return;
  std::uint64_t raw_min = 0, render_min = 0;
  {
    std::lock_guard lock(BridgeMutex());
    TrackingState& t = Tracking();
    const std::int64_t now = VrClockNs();
    t.first_person_hold = anchor;
    t.first_person_hold_valid = true;
    t.first_person_hold_time = now;
    ArmReacquireGate(t, now);
    raw_min = t.reacquire_min_body_sequence;
    render_min = t.reacquire_min_render_sequence;
  }
  QEL_LOG_WARN(qel::log::core(),
               "VRCAMERA_RESPAWN rebased FP hold to fresh anchor pos=({:.3f},{:.3f},{:.3f}) "
               "raw_min={} render_min={}",
               anchor.m[12], anchor.m[13], anchor.m[14], raw_min, render_min);
}

// Only validity flags change. Matrices, times and sequences keep their values, so the counters go
// on growing and later samples still compare as newer.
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

std::mutex& PadLock() {
  static std::mutex mutex;
  return mutex;
}

void ReleaseGamepad() {
  {
    std::lock_guard lock(PadLock());
    qel::kernel::xam::ClearSyntheticGamepadState();
  }
  // Counted after the pad has been cleared, so whoever sees the new count knows that release is
  // complete.
  VrState::Record<PadReleases>().count.fetch_add(1);
}

int GamepadReleaseCount() { return VrState::Record<PadReleases>().count.load(); }

}  // namespace sorvane::vr
