// The riding stance and the board's travel heading, watched on the rendered
// board once per output frame while the local skater rides in first
// person; and the root delta read-out of the render-owned body.
//
// The headset alone cannot tell which way the board travels or which
// shoulder leads: the heading follows the board's recent motion (a ring of
// its positions over the last ~150 ms), and the lead is settled from the
// board's stance axis and the natively drawn shoulders.

#include "vr/body/board/riding_stance.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "qel/core/logging.h"
#include "vr/body/body.h"
#include "vr/body/body_thread_state.h"
#include "vr/body/host_calls.h"

namespace sorvane::vr::body_ik {

namespace {

using Ring = ShoulderLeadCameraState;

constexpr float kMinScale = 0.0001f;
constexpr float kAxisMinLength = 0.0001f;
// Per-call motion: a time step that is neither stale nor a repeat, and a
// step the board really moved.
constexpr double kMinCallDt = 0.0001;
constexpr double kMaxCallDt = 0.2;
constexpr double kMaxBlendStep = 0.05;
constexpr double kFirstCallStep = 1.0 / 90.0;
constexpr float kMinCallMove = 0.002f;
// The ring entry the heading is measured against: 55 to 145 ms old.
constexpr double kMinSpan = 0.055;
constexpr double kMaxSpan = 0.145;
constexpr float kMinTravel = 0.018f;  // per unit of world scale
constexpr float kMinSpeed = 0.22f;    // world-scale units per second
constexpr float kMinRiseRatio = 0.65f;
// Off-heading directions: ignored while not both feet are planted and the
// board is slow, a reversal only once it held.
constexpr float kSlowSpeed = 1.0f;
constexpr float kIgnoreCosine = 0.70710677f;
constexpr float kReversalCosine = -0.35f;
constexpr float kReversalHold = 0.9f;
constexpr std::uint64_t kReversalHoldNs = 100'000'000;
constexpr double kBlendTime = 0.08;
constexpr float kMinLeadSeparation = 0.035f;  // per unit of world scale
constexpr std::int64_t kHeadingMaxAgeNs = 350'000'000;

// The horizontal part (x, z) of a matrix row, normalised; false when too
// short to tell a direction.
bool HorizontalAxis(const Matrix& m, int row, float out[2]) {
  const float x = m.m[4 * row + 0];
  const float z = m.m[4 * row + 2];
  const float length = std::sqrt(x * x + z * z);
  if (!(length > kAxisMinLength)) return false;
  out[0] = x / length;
  out[1] = z / length;
  return true;
}

void SetDirection(float out[3], float x, float z) {
  out[0] = x;
  out[1] = 0.0f;
  out[2] = z;
}

float Dot3(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The board's travel direction over the ring entry 55..145 ms old; false
// when the board moved too little, too slowly or mostly vertically.
bool TravelDirection(const Ring& s, const float position[3], double now_s, float scale,
                     float u[3], float* speed) {
  int pick = -1;
  double age = 0.0;
  for (int i = 0; i < s.board_ring_count; ++i) {
    const double t = now_s - s.board_ring[i].time_s;
    if (t >= kMinSpan && t <= kMaxSpan && t > age) {
      age = t;
      pick = i;
    }
  }
  if (pick < 0 || age <= 0.0001) return false;
  const float* old = s.board_ring[pick].position;
  const float dx = position[0] - old[0];
  const float dy = position[1] - old[1];
  const float dz = position[2] - old[2];
  const float r = std::sqrt(dx * dx + dz * dz);
  const float travel = r / scale;
  if (!std::isfinite(travel) || travel < kMinTravel) return false;
  const float v = static_cast<float>(travel / age);
  if (!std::isfinite(v) || v < kMinSpeed) return false;
  if (r < kMinRiseRatio * std::fabs(dy) || !(r > 1e-5f)) return false;
  SetDirection(u, dx / r, dz / r);
  *speed = v;
  return true;
}

void TakeHeading(Ring& s, const float u[3], std::uint64_t now) {
  std::copy(u, u + 3, s.heading);
  s.heading_valid = true;
  s.heading_time_ns = now;
}

// The travel heading from one new direction `u`.
void UpdateHeading(Ring& s, const float u[3], float speed, bool support, double step,
                   std::uint64_t now) {
  if (!s.heading_valid) {
    TakeHeading(s, u, now);
    s.reversal_pending = false;
    return;
  }
  const float c = std::clamp(Dot3(s.heading, u), -1.0f, 1.0f);
  if (!support && speed < kSlowSpeed && c < kIgnoreCosine) {
    // A slow board under one foot wobbles: not a turn.
    s.reversal_pending = false;
    return;
  }
  if (c < kReversalCosine) {
    // A reversal is taken only once the reversed direction held; a
    // direction that strays from the first sighting starts the wait anew.
    if (s.reversal_pending && Dot3(s.reversal_direction, u) >= kReversalHold) {
      if (now - s.reversal_time_ns >= kReversalHoldNs) {
        TakeHeading(s, u, now);
        s.reversal_pending = false;
      }
      return;
    }
    s.reversal_pending = true;
    std::copy(u, u + 3, s.reversal_direction);
    s.reversal_time_ns = now;
    return;
  }
  s.reversal_pending = false;
  const float a = static_cast<float>(1.0 - std::exp(-step / kBlendTime));
  float w[3];
  for (int k = 0; k < 3; ++k) w[k] = (1.0f - a) * s.heading[k] + a * u[k];
  const float length = std::sqrt(Dot3(w, w));
  if (!(length > 1e-5f)) return;
  for (float& c3 : w) c3 /= length;
  TakeHeading(s, w, now);
}

bool RidingInFirstPerson(const BodyFrameState& frame) {
  if (!frame.active || !frame.finalized || frame.on_foot) return false;
  const HostCalls& host = Host();
  if (host.is_wipeout_guard_active && host.is_wipeout_guard_active()) return false;
  if (!host.is_first_person_body_scene_present || !host.is_first_person_body_scene_present()) {
    return false;
  }
  return !(host.is_challenge_spectator_turn_active && host.is_challenge_spectator_turn_active());
}

}  // namespace

bool GetRenderOwnedRightShoulderLeadCameraDelta(float delta[3]) {
  if (!delta) return false;
  // The riding camera offset is ReadRenderBodyState's; this never adds one.
  delta[0] = delta[1] = delta[2] = 0.0f;

  BodyThreadState& state = ThreadBodyState();
  const BodyFrameState& frame = state.frame;
  Ring& s = state.shoulder_lead;
  if (!RidingInFirstPerson(frame)) {
    // A new ride starts with no heading, no stance and no lead.
    s = Ring{};
    return false;
  }
  const bool support = state.foot_support[0] && state.foot_support[1];
  const std::int64_t now_signed = BodyNowNs();
  const std::uint64_t now = static_cast<std::uint64_t>(now_signed);
  const RidingBoardFrame& board = state.board_frame;
  if (!board.valid) return false;
  const float scale = std::max(frame.tracking.worldScale, kMinScale);
  const float position[3] = {board.matrix.m[12], board.matrix.m[13], board.matrix.m[14]};

  // Per-call motion, the fallback reference of the lead.
  double step = kFirstCallStep;
  bool have_motion = false;
  float motion[3] = {};
  if (s.board_last_valid) {
    const double dt =
        static_cast<double>(now_signed - static_cast<std::int64_t>(s.board_last_time_ns)) / 1e9;
    step = std::clamp(dt, 0.0, kMaxBlendStep);
    const float dx = position[0] - s.board_last_position[0];
    const float dz = position[2] - s.board_last_position[2];
    const float d = std::sqrt(dx * dx + dz * dz);
    if (s.board_last_time_ns != 0 && dt > kMinCallDt && dt < kMaxCallDt &&
        d >= kMinCallMove * scale) {
      SetDirection(motion, dx / d, dz / d);
      have_motion = true;
    }
  }
  std::copy(position, position + 3, s.board_last_position);
  s.board_last_time_ns = now;
  s.board_last_valid = true;

  // Ring and travel heading.
  const double now_s = static_cast<double>(now_signed) / 1e9;
  Ring::BoardSample& slot = s.board_ring[s.board_ring_next];
  std::copy(position, position + 3, slot.position);
  slot.time_s = now_s;
  s.board_ring_next = (s.board_ring_next + 1) % Ring::kBoardRing;
  s.board_ring_count = std::min(s.board_ring_count + 1, Ring::kBoardRing);
  float u[3];
  float speed = 0.0f;
  if (TravelDirection(s, position, now_s, scale, u, &speed)) {
    UpdateHeading(s, u, speed, support, step, now);
  }

  // The stance axis, once per ride: the board axis the feet lie along.
  float axis_x[2], axis_z[2];
  const bool x_usable = HorizontalAxis(board.matrix, 0, axis_x);
  const bool z_usable = HorizontalAxis(board.matrix, 2, axis_z);
  if (!s.stance_known && x_usable && z_usable && support && frame.native_bone_valid[20] &&
      frame.native_bone_valid[24]) {
    const float fx = frame.native_bone[20].m[12] - frame.native_bone[24].m[12];
    const float fz = frame.native_bone[20].m[14] - frame.native_bone[24].m[14];
    const float f = std::sqrt(fx * fx + fz * fz);
    if (f > kAxisMinLength) {
      const float along_x = std::fabs((fx * axis_x[0] + fz * axis_x[1]) / f);
      const float along_z = std::fabs((fx * axis_z[0] + fz * axis_z[1]) / f);
      s.stance_along_z = along_x < along_z;
      s.stance_known = true;
    }
  }

  // The lead shoulder along the stance axis, signed toward the travel.
  const float* stance = s.stance_along_z ? axis_z : axis_x;
  if (!s.stance_known || !(s.stance_along_z ? z_usable : x_usable)) return false;
  float reference[3] = {};
  if (s.lead_sample_valid) {
    std::copy(s.lead_sample, s.lead_sample + 3, reference);
  } else if (have_motion) {
    std::copy(motion, motion + 3, reference);
  } else {
    const float fx = -frame.anchor.m[8];
    const float fz = -frame.anchor.m[10];
    const float length = std::sqrt(fx * fx + fz * fz);
    if (!(length > kAxisMinLength)) return false;
    SetDirection(reference, fx / length, fz / length);
  }
  const float sign = reference[0] * stance[0] + reference[2] * stance[1] >= 0.0f ? 1.0f : -1.0f;
  SetDirection(s.lead_sample, sign * stance[0], sign * stance[1]);
  s.lead_sample_valid = true;

  if (support && frame.native_bone_valid[13] && frame.native_bone_valid[9]) {
    float shoulders[3];
    for (int k = 0; k < 3; ++k) {
      shoulders[k] = frame.native_bone[9].m[12 + k] - frame.native_bone[13].m[12 + k];
    }
    const float separation = Dot3(shoulders, s.lead_sample);
    const bool right = separation > 0.0f;
    if (std::isfinite(separation) && std::fabs(separation) >= kMinLeadSeparation * scale &&
        (!s.lead_known || s.right_lead != right)) {
      s.lead_known = true;
      s.right_lead = right;
      QEL_LOG_INFO(qel::log::core(), "VRSTANCE_CAMERA lead={} separation={:.3f}m",
                   right ? "right" : "left", separation / scale);
    }
  }
  return false;
}

bool GetRecentHeadingSample(float* yaw) {
  if (!yaw) return false;
  const HostCalls& host = Host();
  if (host.is_wipeout_guard_active && host.is_wipeout_guard_active()) return false;
  const Ring& s = ThreadBodyState().shoulder_lead;
  if (!s.heading_valid || s.heading_time_ns == 0) return false;
  if (BodyNowNs() - static_cast<std::int64_t>(s.heading_time_ns) > kHeadingMaxAgeNs) {
    return false;
  }
  const float x = s.heading[0];
  const float z = s.heading[2];
  const float length_squared = x * x + z * z;
  if (!std::isfinite(length_squared) || length_squared < 1e-8f) return false;
  const float angle = std::atan2(x, -z);
  if (!std::isfinite(angle)) return false;
  *yaw = angle;
  return true;
}

bool ReadRenderRootDelta(Matrix* out) {
  if (!out) return false;
  const BodyFrameState& frame = ThreadBodyState().frame;
  if (!frame.active || !frame.finalized || !frame.root_delta_valid) return false;
  *out = frame.root_delta;
  return true;
}

}  // namespace sorvane::vr::body_ik
