// Finalize of the render-owned upper body: places the guest-solved upper
// body into the rendered world, fills the frame's solved bones and runs the
// render-side solvers ("GPU Commands" thread, once per output frame after
// the palette capture and the riding board frame).

#include "vr/body/render/render_finalize.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "qel/core/logging.h"
#include "renderer/hooks/matrix.h"
#include "vr/body/body.h"
#include "vr/body/body_math.h"
#include "vr/body/body_thread_state.h"
#include "vr/body/host_calls.h"
#include "vr/body/render/render_arm.h"
#include "vr/body/render/torso_head_follow.h"

namespace sorvane::vr::body_ik {

namespace {

constexpr std::int64_t kDivergenceLogNs = 750'000'000;
constexpr float kDivergenceShare = 0.45f;

// Root, pelvis and legs: the renderer's own animation, never the guest's.
bool InNativeGroup(std::uint32_t i) {
  return i == 0 || i == 1 || (i >= 17 && i <= 31) || (i >= 78 && i <= 83);
}

float Distance(const Matrix& a, const Matrix& b) {
  const float dx = a.m[12] - b.m[12], dy = a.m[13] - b.m[13], dz = a.m[14] - b.m[14];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// On foot the carried body faces away from the headset's heading (the
// skater's forward is the headset's back), so the frame is the headset
// heading turned by half a turn; without a usable headset, the root's own
// heading.
Matrix OnFootHeadingFrame(const BodyFrameState& f, const Matrix& root, const Matrix& predicted) {
  Matrix k = YawOnlyFrame(root);
  const Matrix headset = MulMatrix4x4(f.tracking.headPose, GetRenderAnchorMatrix());
  if (IsAffineMatrix(headset)) {
    constexpr float kPi = std::numbers::pi_v<float>;
    float a = YawOfMatrix(headset) + kPi;
    while (a > kPi) a -= 2.0f * kPi;
    while (a < -kPi) a += 2.0f * kPi;
    const float turn = a * -57.29578f * 0.017453292f;
    const float c = std::cos(turn), s = std::sin(turn);
    k = {{c, 0.0f, -s, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, s, 0.0f, c, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f}};
  }
  k.m[12] = predicted.m[12];
  k.m[13] = predicted.m[13];
  k.m[14] = predicted.m[14];
  return k;
}

// Observation only: the riding root is the renderer's, the line tells how
// far it left the carrier's prediction.
void ReportDivergence(BodyThreadState& state, const Matrix& predicted, const Matrix& root) {
  const BodyFrameState& f = state.frame;
  const float d = Distance(predicted, root);
  const float threshold = kDivergenceShare * std::max(f.tracking.worldScale, 0.0001f);
  if (!std::isfinite(d) || !(d > threshold)) return;
  if (!state.divergence_log.Allow(BodyNowNs(), kDivergenceLogNs)) return;
  QEL_LOG_WARN(qel::log::core(),
               "VRBODY_RIDE_SYNC carrier divergence={:.3f} units entity={:08X}; observation only "
               "(no in-place rebind)",
               d, f.local_entity);
}

// Builds the carrier frame and the frame's solved bones; false when the
// body must stay native this frame.
bool BuildCarriedBody(BodyThreadState& state) {
  BodyFrameState& f = state.frame;
  if (!f.handoff_valid || !f.native_bone_valid[1]) return false;
  const Matrix& reference = f.handoff_reference;
  const Matrix& root = f.native_bone[1];
  Matrix reference_inverse;
  if (!InvertMatrix4x4(reference, reference_inverse)) return false;
  const Matrix root_in_reference = MulMatrix4x4(reference_inverse, root);

  RenderCalibrations& c = Calibrations();
  if (!f.on_foot && c.stale_startup_carrier) {
    c.stale_startup_carrier = false;
    QEL_LOG_INFO(qel::log::core(),
                 "VRBODY_MOUNT ignored stale startup carrier restore entity={:08X}; riding root "
                 "is native-current",
                 f.local_entity);
  }
  if (!c.carrier.valid || c.carrier.entity != f.local_entity) {
    Matrix anchor_inverse;
    if (!InvertMatrix4x4(f.anchor, anchor_inverse)) return false;
    c.carrier = RidingCarrierCalibration{};
    c.carrier.valid = true;
    c.carrier.entity = f.local_entity;
    c.carrier.root_to_anchor = MulMatrix4x4(root_in_reference, anchor_inverse);
  }
  if (!f.on_foot && !(c.saved_carrier.valid && c.saved_carrier.entity == f.local_entity)) {
    c.saved_carrier = c.carrier;
  }

  const Matrix follows_anchor = MulMatrix4x4(c.carrier.root_to_anchor, f.anchor);
  if (!IsAffineMatrix(follows_anchor)) return false;
  const Matrix predicted = MulMatrix4x4(reference, follows_anchor);

  if (f.on_foot) {
    f.carrier_frame = MulMatrix4x4(reference_inverse, OnFootHeadingFrame(f, root, predicted));
  } else {
    ReportDivergence(state, predicted, root);
    f.carrier_frame = root_in_reference;
  }
  if (!IsAffineMatrix(f.carrier_frame)) return false;
  if (!f.on_foot) {
    f.riding_anchor_shift[0] = f.riding_anchor_shift[1] = f.riding_anchor_shift[2] = 0.0f;
    f.riding_anchor_shift_valid = false;
    f.riding_carrier = true;
  }

  for (std::uint32_t i = 0; i < kMaxSourceBones; ++i) {
    if (InNativeGroup(i) || !f.handoff_bone_valid[i]) continue;
    StoreSolvedBoneMatrix(i, MulMatrix4x4(f.handoff_bone[i], f.carrier_frame));
    if (f.handoff_bone_point_valid[i]) {
      TransformPoint(f.handoff_bone_point[i], f.carrier_frame, f.carried_point[i]);
      f.carried_point_valid[i] = true;
    }
  }

  Matrix root_inverse;
  if (InvertMatrix4x4(root, root_inverse)) {
    const Matrix carried_reference = MulMatrix4x4(reference, f.carrier_frame);
    const Matrix delta = MulMatrix4x4(root_inverse, carried_reference);
    if (IsAffineMatrix(carried_reference) && IsAffineMatrix(delta)) {
      f.root_delta = delta;
      f.root_delta_valid = true;
    }
    for (std::uint32_t j = 1; j < kMaxSourceBones; ++j) {
      if (!InNativeGroup(j) || !f.native_bone_valid[j]) continue;
      StoreSolvedBoneMatrix(j,
                            f.on_foot ? MulMatrix4x4(f.native_bone[j], delta) : f.native_bone[j]);
    }
  }
  return true;
}

}  // namespace

bool FinalizeRenderOwnedUpperBodyInternal() {
  BodyThreadState& state = ThreadBodyState();
  BodyFrameState& f = state.frame;
  if (!f.active) return false;
  if (f.finalized) return true;
  f.finalized = true;
  if (!BuildCarriedBody(state)) {
    f.active = false;
    return false;
  }
  ApplyRenderOwnedTorsoHeadFollow();
  PlaceRidingHeadAboveShoulders();
  AlignRenderHeadToHeadset();
  SolveRenderOwnedArm(0);
  SolveRenderOwnedArm(1);
  return true;
}

}  // namespace sorvane::vr::body_ik
