/*
 * Turns the game's matrices into a world camera, then picks the pose the eyes hang from in a fixed
 * order: fresh render anchor, live raw anchor, held pose, game camera. The choice is made under
 * the bridge lock from the shared tracking record, and a live anchor is copied into the hold for
 * later frames. After the lock is released come the one-time recentre, then the riding reseed,
 * then the heading control, so that each works on the result of the one before.
 */
#include "vr/frame_camera_pose.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "qel/core/logging.h"
#include "renderer/hooks/vr_frame_link.h"
#include "vr/openxr_bridge.h"
#include "vr/vr_shared_state_detail.h"
#include "vr/vr_state_owner.h"

namespace sorvane::vr {

namespace {

using detail::Degrees;
using native_scene::InvertMatrix4x4;
using native_scene::MulMatrix4x4;

// The greatest age at which a render or raw anchor still counts as live in SelectFrameCameraPose.
constexpr std::int64_t kAnchorFresh = 250 * detail::kMillisecondNs;
constexpr float kStableYawStep = 0.034906585f;  // 2 degrees
constexpr std::int32_t kStableFramesNeeded = 12;

// Consecutive frames whose anchor yaw moved at most 2 degrees, for a reseed
// that waits for a steady body.
struct StableYawTracker {
  bool seen = false;
  float last_yaw = 0.0f;
  // Stays within 0 to 12; the first sample already counts as 1.
  std::int32_t stable_frames = 0;
  // last_yaw may keep its old value, as it is not read until a new first sample has set it.
  void Reset() {
    seen = false;
    stable_frames = 0;
  }
};

// Each thread's own, as each thread that selects poses paces its own frames.
struct PoseTrackers {
  StableYawTracker stable;
  detail::RateGate anchor_log_gate;
};
PoseTrackers& Trackers() { return ThreadRecord<VrState, PoseTrackers>(); }

enum class Source { kNone, kRender, kRaw, kHold };

// kNone leaves the switch and reads "authored", as the pose is then the game camera's.
const char* SourceWord(Source s) {
  switch (s) {
    case Source::kRender:
      return "render";
    case Source::kRaw:
      return "raw";
    case Source::kHold:
      return "hold";
    case Source::kNone:
      break;
  }
  return "authored";
}

// The riding heading reseed the shared state asked for, once the head is
// level and, for a waiting one, the body has been steady.
void ReseedRidingHeading(const Matrix& head, const Matrix& origin, const Matrix& pose,
                         Source source) {
  GameplayFlags& g = Gameplay();
  StableYawTracker& tracker = Trackers().stable;
  const Matrix m = MulMatrix4x4(head, origin);
  // The squared horizontal length of the head's z axis. It nears 0 when the head points straight
  // up or down, where yaw has no meaning; the 1e-4 limit below is a length of 0.01, about 0.6
  // degrees from vertical for a unit axis.
  const float level = m.m[8] * m.m[8] + m.m[10] * m.m[10];
  // Without a request the count is dropped, so a later waiting request starts from its own first
  // frame.
  if (!g.heading_reseed_requested.load()) {
    tracker.Reset();
    return;
  }
  bool ready = false;
  if (g.heading_reseed_wait_stable.load(std::memory_order_relaxed)) {
    const float y = MatrixYaw(pose);
    if (!tracker.seen) {
      tracker.seen = true;
      tracker.last_yaw = y;
      tracker.stable_frames = 1;
    } else {
      // Wrapped, so a move from 179.5 to -179.5 degrees counts as 1 degree and not 359. Each frame
      // is compared with the one before, not with the first.
      const float d = detail::WrapAngle(y - tracker.last_yaw);
      tracker.last_yaw = y;
      // A larger or non-finite step restarts at 1, since this frame is itself the first of a new
      // run; otherwise the count rises and stops at 12.
      tracker.stable_frames = (!std::isfinite(d) || std::fabs(d) > kStableYawStep)
                                  ? 1
                                  : std::min(tracker.stable_frames, 11) + 1;
    }
    ready = tracker.stable_frames >= kStableFramesNeeded;
  } else {
    // Without the wait, only a turn return on a held pose is put off, until a live anchor supplies
    // the pose.
    ready =
        !(source == Source::kHold && g.heading_turn_return_pending.load(std::memory_order_relaxed));
  }
  // The request stays set when this returns, so the next frame tries again.
  if (!(std::isfinite(level) && level > 1e-4f && ready)) return;
  // The exchange claims the request, so one request gives one reseed even if it was withdrawn or
  // taken since the load above.
  if (!g.heading_reseed_requested.exchange(false)) return;
  g.heading_reseed_wait_stable.store(false, std::memory_order_relaxed);
  tracker.Reset();
  const float head_yaw = MatrixYaw(m);
  const bool turn_return = g.heading_turn_return_pending.load(std::memory_order_relaxed);
  {
    std::lock_guard lock(HeadingLock());
    ResetHeadingState();
    HeadingState& h = Heading();
    h.seeded = true;
    // Cancels the head's yaw: with the head at 30 degrees and the anchor at 90, RidingHeading,
    // finding no locked yaw, locks 90 - 30 = 60, and the head's 30 on top looks along 90 again.
    h.yaw_offset = detail::WrapAngle(-head_yaw);
    if (turn_return) h.travel_hold_frames = 6;
  }
  if (turn_return) {
    // ApplyGameplayHeadingYaw uses the game camera's yaw while this flag is set, so it is cleared
    // only after the new offset is stored.
    g.heading_turn_return_pending.store(false, std::memory_order_relaxed);
    QEL_LOG_INFO(qel::log::core(),
                 "VRHEADING_TURN_RETURN fresh forward reseed head_yaw={:.2f} carrier_yaw={:.2f}; "
                 "travel held 6 frames",
                 Degrees(head_yaw), Degrees(MatrixYaw(pose)));
  } else {
    QEL_LOG_INFO(qel::log::core(),
                 "VRMOUNT_FORWARD aligned head_yaw={:.2f}; grounded yaw hard-lock armed",
                 Degrees(head_yaw));
  }
}

}  // namespace

// Accepts only a perspective projection whose w is exactly +z (m[11] is 1) and whose x and y
// scales are finite and not near zero. On false, out is untouched.
bool CameraWorldFromView(const Matrix& view, const Matrix& projection, Matrix& out) {
  const float m00 = projection.m[0];
  const float m11 = projection.m[5];
  if (!std::isfinite(m00) || std::fabs(m00) < 1e-6f || !std::isfinite(m11) ||
      std::fabs(m11) < 1e-6f || projection.m[11] != 1.0f) {
    return false;
  }
  Matrix world;
  if (!native_scene::InvertMatrix4x4(view, world)) return false;
  out = detail::FlipCameraAxes(world, projection);
  return true;
}

FrameCameraPose SelectFrameCameraPose(const FrameCameraInput& in) {
  FrameCameraPose out;
  if (!in.guest_view_proj || !in.guest_projection || !in.allow_camera) return out;
  Matrix view;
  if (in.guest_view) {
    view = *in.guest_view;
  } else {
    Matrix inverse_projection;
    if (!InvertMatrix4x4(*in.guest_projection, inverse_projection)) return out;
    // With row vectors view_proj is view times projection, so multiplying by the inverse
    // projection on the right leaves the view.
    view = MulMatrix4x4(*in.guest_view_proj, inverse_projection);
  }
  Matrix authored;
  if (!CameraWorldFromView(view, *in.guest_projection, authored)) return out;
  out.has_camera = true;
  out.authored = authored;

  const GameplayFlags& g = Gameplay();
  Source source = Source::kNone;
  // The default that remains outside body mode, and in body mode when neither an anchor nor a hold
  // can be used.
  Matrix pose = authored;
  std::int64_t pose_time = 0;
  std::int64_t now = 0;
  bool reacquired = false;
  std::uint64_t reacquired_seq = 0, reacquired_min = 0;
  {
    std::lock_guard lock(BridgeMutex());
    TrackingState& t = Tracking();
    now = VrClockNs();
    t.game_camera = authored;
    t.game_camera_valid = true;
    t.game_camera_time = now;
    ++t.game_camera_sequence;

    const bool body_mode = QEL_FLAG(sorvane_vr_first_person_body) &&
                           g.first_person_body_scene_present.load(std::memory_order_relaxed) &&
                           !g.challenge_spectator_turn_active.load(std::memory_order_relaxed);
    // During a reacquire a recent anchor is not enough; its sequence must also have reached the
    // minimum.
    const bool render_fresh =
        t.render_body_anchor_valid && now - t.render_body_anchor_time <= kAnchorFresh &&
        (t.render_body_anchor_sequence >= t.reacquire_min_render_sequence || !t.reacquire_pending);
    const bool raw_stale = now - t.body_anchor_time > kAnchorFresh;
    if (body_mode && render_fresh) {
      source = Source::kRender;
      pose = t.render_body_anchor;
      pose_time = t.render_body_anchor_time;
      // Only a render anchor ends the reacquire here. Until then the raw anchor is passed over,
      // however new, and the hold is used.
      if (t.reacquire_pending) {
        t.reacquire_pending = false;
        reacquired = true;
        reacquired_seq = t.render_body_anchor_sequence;
        reacquired_min = t.reacquire_min_render_sequence;
      }
    } else if (!body_mode) {
      source = Source::kNone;
    } else if (!t.body_anchor_valid || raw_stale || t.reacquire_pending) {
      // The hold has no age limit here, unlike the 750 ms in OverrideCamera.
      if (t.first_person_hold_valid) {
        source = Source::kHold;
        pose = t.first_person_hold;
        pose_time = t.first_person_hold_time;
      }
    } else {
      source = Source::kRaw;
      pose = t.body_anchor;
      pose_time = t.body_anchor_time;
    }
    if (source == Source::kRender || source == Source::kRaw) {
      t.first_person_hold = pose;
      t.first_person_hold_valid = true;
      // Keeps the anchor's publish time rather than now, so the logged age of a hold runs from the
      // real sample.
      t.first_person_hold_time = pose_time;
    }
  }
  const bool anchored = source != Source::kNone;
  if (reacquired) {
    QEL_LOG_INFO(qel::log::core(),
                 "VRCAMERA_ANCHOR reacquired fresh render anchor seq={} min_seq={}", reacquired_seq,
                 reacquired_min);
  }

  if (QEL_FLAG(sorvane_vr_deployed_walk_diag) &&
      Trackers().anchor_log_gate.Pass(now, 250 * detail::kMillisecondNs)) {
    QEL_LOG_INFO(qel::log::core(),
                 "VRDIAG_DEPLOY ANCHOR stage=Begin src={} valid={} age_ms={} on_foot={} "
                 "intent={} seq={} auth=({:.3f},{:.3f},{:.3f}) sample=({:.3f},{:.3f},{:.3f})",
                 SourceWord(source), anchored,
                 anchored ? (now - pose_time) / detail::kMillisecondNs : -1,
                 g.on_foot.load(std::memory_order_relaxed),
                 g.board_ride_intent.load(std::memory_order_relaxed),
                 g.board_ride_intent_sequence.load(std::memory_order_relaxed), authored.m[12],
                 authored.m[13], authored.m[14], pose.m[12], pose.m[13], pose.m[14]);
  }

  Matrix local_origin = kIdentityMatrix;
  Matrix& origin = in.recenter_origin ? *in.recenter_origin : local_origin;
  if (anchored && in.body_recenter_pending && *in.body_recenter_pending) {
    // With the origin set to the head's inverse, head times origin is the identity: the present
    // head pose becomes the neutral one. The pending flag is cleared only after this succeeds.
    if (!InvertMatrix4x4(in.head, origin)) {
      throw std::runtime_error("Invalid startup body-anchor recenter pose");
    }
    if (in.recenter_generation) ++*in.recenter_generation;
    *in.body_recenter_pending = false;
    out.grips_invalidated = true;
  }

  if (anchored) {
    out.has_camera_override = true;
    if (g.on_foot_known.load(std::memory_order_relaxed) &&
        !g.on_foot.load(std::memory_order_relaxed) &&
        !g.wipeout_guard.load(std::memory_order_relaxed)) {
      ReseedRidingHeading(in.head, origin, pose, source);
    }
  }

  // Runs after the reseed so that a new yaw offset takes effect in this same frame, and outside
  // the bridge lock, since it takes the heading lock itself.
  out.carrier = ApplyGameplayHeadingYaw(pose, authored);
  if (anchored) out.camera_override = out.carrier;
  return out;
}

}  // namespace sorvane::vr
