// The camera override of the game's main camera and the body anchors.
//
// OverrideCamera runs on the guest thread that sets the game camera,
// GetOverriddenViewMatrix on the camera sampler and the scene assembly, the
// anchor publishes on the body's render and guest threads: all of them meet
// in the tracking record under BridgeMutex(). The override holds it across
// the heading control, which takes HeadingLock() inside (bridge mutex, then
// heading lock). Nothing here throws into the guest.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "qel/core/logging.h"
#include "renderer/hooks/vr_frame_link.h"
#include "scene/vr_camera_link.h"
#include "vr/openxr_bridge.h"
#include "vr/vr_shared_state.h"
#include "vr/vr_shared_state_detail.h"

namespace sorvane::vr {

namespace detail {

// Scales rows 0 and 1 by the signs of the projection's x and y scales and negates row 2; row 3,
// the position, is kept. For one projection the flip undoes itself, and OverrideCamera relies on
// that: CameraWorldFromView flips on the way in and this flips back before the inversion, so an
// identity head on an unchanged carrier gives back the game's view.
Matrix FlipCameraAxes(const Matrix& m, const Matrix& projection) {
  const float sx = projection.m[0] < 0.0f ? -1.0f : 1.0f;
  const float sy = projection.m[5] < 0.0f ? -1.0f : 1.0f;
  Matrix out = m;
  for (int c = 0; c < 4; ++c) {
    out.m[c] *= sx;
    out.m[4 + c] *= sy;
    out.m[8 + c] = -out.m[8 + c];
  }
  return out;
}

}  // namespace detail

namespace {

// How long OverrideCamera may use the held first-person pose, counted from reacquire_since; after
// 750 ms it falls back to the game camera.
constexpr std::int64_t kHoldAfterInvalidate = 750 * detail::kMillisecondNs;

bool Diag() { return QEL_FLAG(sorvane_vr_deployed_walk_diag); }

// The publish of one kind of anchor; the fields are the tracking record's.
void Publish(const Matrix& anchor, const char* kind, Matrix& slot, bool& valid, std::int64_t& time,
             std::uint64_t& sequence) {
  const std::int64_t now = VrClockNs();
  // Needs the old valid flag and time, so it runs before the slot is written. A first publish logs
  // a gap of -1, later ones are logged only after 40 ms or more.
  if (Diag() && (!valid || now - time >= 40 * detail::kMillisecondNs)) {
    const std::int64_t gap_ms = valid ? (now - time) / detail::kMillisecondNs : -1;
    QEL_LOG_INFO(qel::log::core(),
                 "VRDIAG_DEPLOY PUBLISH kind={} gap_ms={} on_foot={} pos=({:.3f},{:.3f},{:.3f})",
                 kind, gap_ms, Gameplay().on_foot.load(std::memory_order_relaxed), anchor.m[12],
                 anchor.m[13], anchor.m[14]);
  }
  slot = anchor;
  valid = true;
  time = now;
  // Lets a reader refuse anchors published before a required sequence number.
  ++sequence;
}

}  // namespace

bool OverrideCamera(std::uint32_t camera, Matrix& view, const Matrix& projection) {
  std::lock_guard lock(BridgeMutex());
  TrackingState& t = Tracking();
  if (!t.head_valid) return false;
  Matrix game_camera;
  if (!CameraWorldFromView(view, projection, game_camera)) return false;
  const std::int64_t now = VrClockNs();
  // Stored before the later steps that can fail, so the game camera is current even when the
  // override returns false further down.
  t.game_camera = game_camera;
  t.game_camera_valid = true;
  t.game_camera_time = now;
  ++t.game_camera_sequence;

  const GameplayFlags& g = Gameplay();
  const bool first_person = !g.challenge_spectator_turn_active.load(std::memory_order_relaxed) &&
                            QEL_FLAG(sorvane_vr_first_person_body) &&
                            g.first_person_body_scene_present.load(std::memory_order_relaxed);
  // Points into the tracking record, so it may be used only while the bridge lock is held.
  const Matrix* chosen = &t.game_camera;
  const char* source = "authored";
  // While a reacquire is pending, an anchor counts only from the required sequence on: with a
  // minimum of 12, anchor 11 is passed over and 12 is taken. The pending flag stays set here;
  // SelectFrameCameraPose clears it when it accepts a render anchor.
  if (first_person && t.body_anchor_valid &&
      !(t.reacquire_pending && t.body_anchor_sequence < t.reacquire_min_body_sequence)) {
    chosen = &t.body_anchor;
    source = "raw";
  } else if (first_person && t.reacquire_pending && t.first_person_hold_valid &&
             now - t.reacquire_since <= kHoldAfterInvalidate) {
    chosen = &t.first_person_hold;
    source = "fp-hold";
  }

  if (Diag()) {
    thread_local detail::RateGate gate;
    if (gate.Pass(now, 250 * detail::kMillisecondNs)) {
      const std::int64_t raw_age =
          t.body_anchor_valid ? (now - t.body_anchor_time) / detail::kMillisecondNs : -1;
      QEL_LOG_INFO(qel::log::core(),
                   "VRDIAG_DEPLOY ANCHOR stage=Override src={} raw_age_ms={} on_foot={} "
                   "intent={} seq={} auth=({:.3f},{:.3f},{:.3f}) chosen=({:.3f},{:.3f},{:.3f})",
                   source, raw_age, g.on_foot.load(std::memory_order_relaxed),
                   g.board_ride_intent.load(std::memory_order_relaxed),
                   g.board_ride_intent_sequence.load(std::memory_order_relaxed),
                   t.game_camera.m[12], t.game_camera.m[13], t.game_camera.m[14], chosen->m[12],
                   chosen->m[13], chosen->m[14]);
    }
  }

  const Matrix carrier = ApplyGameplayHeadingYaw(*chosen, t.game_camera);
  // With row vectors the head pose applies first, inside the carrier's frame, and the carrier then
  // places it in the world.
  const Matrix eye = native_scene::MulMatrix4x4(t.head_pose, carrier);
  Matrix head_view;
  if (!native_scene::InvertMatrix4x4(detail::FlipCameraAxes(eye, projection), head_view)) {
    return false;
  }
  // The game's view must be saved before it is overwritten, and only after the inversion
  // succeeded: a failure leaves both the caller's view and the saved copy as they were.
  t.overridden_view_camera = camera;
  t.overridden_view = view;
  t.overridden_view_valid = true;
  view = head_view;
  return true;
}

bool GetOverriddenViewMatrix(std::uint32_t camera, Matrix& out) {
  std::lock_guard lock(BridgeMutex());
  const TrackingState& t = Tracking();
  // There is one slot, for the camera overridden last; another camera gets false, and so does
  // every camera while the head is not valid.
  if (!t.head_valid || !t.overridden_view_valid || t.overridden_view_camera != camera) return false;
  out = t.overridden_view;
  return true;
}

void PublishBodyAnchor(const Matrix& anchor) {
  // A non-finite anchor is dropped whole: the previous one stays and its age keeps growing.
  if (!detail::Finite(anchor)) return;
  std::lock_guard lock(BridgeMutex());
  TrackingState& t = Tracking();
  Publish(anchor, "raw", t.body_anchor, t.body_anchor_valid, t.body_anchor_time,
          t.body_anchor_sequence);
}

// Has its own time and sequence, separate from the raw anchor's; SelectFrameCameraPose prefers it,
// while OverrideCamera does not read it.
void PublishRenderBodyAnchor(const Matrix& anchor) {
  if (!detail::Finite(anchor)) return;
  std::lock_guard lock(BridgeMutex());
  TrackingState& t = Tracking();
  Publish(anchor, "render", t.render_body_anchor, t.render_body_anchor_valid,
          t.render_body_anchor_time, t.render_body_anchor_sequence);
}

void RegisterCameraOverrideLink() {
  native_scene::VrCameraLink camera;
  camera.get_overridden_view_matrix = [](std::uint32_t c, float(&out)[16]) {
    Matrix m;
    if (!GetOverriddenViewMatrix(c, m)) return false;
    std::copy(std::begin(m.m), std::end(m.m), out);
    return true;
  };
  // The view is copied back only on success, so a refused override leaves the caller's array
  // unchanged; the projection is input only.
  camera.override_camera = [](std::uint32_t c, float(&view)[16], float(&projection)[16]) {
    Matrix v, p;
    std::copy(view, view + 16, v.m);
    std::copy(projection, projection + 16, p.m);
    if (!OverrideCamera(c, v, p)) return false;
    std::copy(std::begin(v.m), std::end(v.m), view);
    return true;
  };
  native_scene::RegisterVrCameraLink(camera);
}

}  // namespace sorvane::vr
