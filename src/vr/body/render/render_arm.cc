// The render-owned arm: after the torso and head follow, each arm of the
// local skater reaches for its controller in the world space of the render
// frame. The shared two-bone solve places the chain; the hand takes the
// controller's rotation through the measured hand axes, or through the
// calibrated offset when the fingers do not give them.

#include "vr/body/render/render_arm.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "qel/core/logging.h"
#include "renderer/hooks/matrix.h"
#include "vr/body/body.h"
#include "vr/body/body_math.h"
#include "vr/body/body_settings.h"
#include "vr/body/body_state_owner.h"
#include "vr/body/body_thread_state.h"
#include "vr/body/host_calls.h"
#include "vr/body/render/torso_head_follow.h"

namespace sorvane::vr::body_ik {

namespace {

using native_scene::MulMatrix4x4;

constexpr float kRenderMinSegment = 0.0001f;
constexpr float kRenderPoleThreshold = 0.0001f;
constexpr std::int64_t kStretchLogGapNs = 1'000'000'000;
// Below this the stretch is rounding, not an arm pulled out of reach.
constexpr float kStretchLogMin = 0.001f;

// One record per side; see the header for who may touch them.
struct RenderTwists {
  WristTwistState side[2];
};
WristTwistState* RenderTwist() { return BodyState::Record<RenderTwists>().side; }

bool Finite3(const float v[3]) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// The rotation block of r turning about `pivot`.
Matrix PivotAbout(const Matrix& r, const float pivot[3]) {
  Matrix m = r;
  for (int j = 0; j < 3; ++j) {
    m.m[12 + j] = pivot[j] - (pivot[0] * r.m[j] + pivot[1] * r.m[4 + j] + pivot[2] * r.m[8 + j]);
  }
  m.m[3] = m.m[7] = m.m[11] = 0.0f;
  m.m[15] = 1.0f;
  return m;
}

// The up axis that bends an elbow lying on the reach line: the chest's,
// else the carrier frame's.
void BendUpAxis(const BodyFrameState& frame, float out[3]) {
  const Matrix basis = frame.solved_bone_valid[kRenderArmChestBone]
                           ? OrthonormalizeRotation(frame.solved_bone[kRenderArmChestBone])
                           : OrthonormalizeRotation(frame.carrier_frame);
  const float x = basis.m[4], y = basis.m[5], z = basis.m[6];
  const float length = std::sqrt(std::max(x * x + y * y + z * z, 0.0f));
  if (length > 1e-6f && std::isfinite(length)) {
    out[0] = x / length;
    out[1] = y / length;
    out[2] = z / length;
  } else {
    out[0] = 0.0f;
    out[1] = 1.0f;
    out[2] = 0.0f;
  }
}

// The hand's target rotation: the controller's, taken through the hand axes
// that the finger points give, or through the calibrated offset.
Matrix HandTargetRotation(const BodyFrameState& frame, int side, const Matrix& hand,
                          const Matrix& hand_rotation, const Matrix& controller_rotation,
                          const Matrix& offset) {
  float points[kHandChainBones][3] = {};
  std::uint8_t flags[kHandChainBones] = {};
  for (int i = 0; i < kHandChainBones; ++i) {
    const std::int32_t bone = kRenderHandChain[side][i];
    if (!frame.handoff_bone_point_valid[bone]) continue;
    std::copy_n(frame.handoff_bone_point[bone], 3, points[i]);
    flags[i] = 1;
  }
  const std::int32_t hand_bone = kRenderHandChain[side][0];
  float root[3] = {hand.m[12], hand.m[13], hand.m[14]};
  if (flags[0]) std::copy_n(points[0], 3, root);
  const Matrix& basis =
      frame.handoff_bone_valid[hand_bone] ? frame.handoff_bone[hand_bone] : hand_rotation;
  float forward[3], across[3];
  Matrix target = kIdentityMatrix;
  if (EstimateHandAxes(basis, root, points, flags, kHandChainBones, forward, across) &&
      BuildHandTargetRotation(controller_rotation, forward, across, &target)) {
    return target;
  }
  return OrthonormalizeRotation(MulMatrix4x4(offset, controller_rotation));
}

// The hand calibration of `side` for this entity and controller: the cache,
// else (riding) the persistent copy, else taken now from the animated hand.
const HandCalibration& HandCalibrationFor(const BodyFrameState& frame, int side,
                                          std::int32_t controller, const Matrix& hand_rotation,
                                          const Matrix& controller_rotation) {
  RenderCalibrations& c = Calibrations();
  HandCalibration& cache = c.hand[side];
  if (cache.valid && cache.entity == frame.local_entity && cache.controller == controller) {
    return cache;
  }
  const HandCalibration& kept = c.saved_hand[side];
  if (!frame.on_foot && kept.valid && kept.entity == frame.local_entity &&
      kept.controller == controller) {
    cache = kept;
    return cache;
  }
  cache = HandCalibration{};
  cache.entity = frame.local_entity;
  cache.controller = controller;
  cache.valid = true;
  cache.on_foot = frame.on_foot;
  cache.offset = MulMatrix4x4(hand_rotation, TransposeRotation(controller_rotation));
  // A riding calibration outlives a respawn's reset of the cache.
  if (!frame.on_foot) c.saved_hand[side] = cache;
  return cache;
}

}  // namespace

const WristTwistState& RenderArmTwistState(int side) { return RenderTwist()[side == 1 ? 1 : 0]; }

void ResetRenderArmTwistStates() {
  BodyState::Record<RenderTwists>() = RenderTwists{};
}

void SolveRenderOwnedArm(std::int32_t side) {
  if (side != 0 && side != 1) return;
  BodyThreadState& state = ThreadBodyState();
  BodyFrameState& frame = state.frame;
  const std::int32_t* chain = kRenderArmChain[side];

  // Riding, the player may hold the controllers crossed over.
  const std::int32_t controller =
      frame.on_foot ? side : side ^ (FLAGS_sorvane_vr_swap_hands_storage_().load() ? 1 : 0);
  for (int k : {0, 1, 3, 6}) {
    if (!frame.solved_bone_valid[chain[k]] || !frame.handoff_bone_point_valid[chain[k]]) return;
  }
  const TrackingSnapshot& tracking = frame.tracking;
  if (!(controller == 0 ? tracking.leftHandValid : tracking.rightHandValid)) return;

  float points[kArmChainBones][3];
  for (int k = 0; k < kArmChainBones; ++k) {
    const std::array<float, 3> p = GetRenderBonePosition(static_cast<std::uint32_t>(chain[k]));
    std::copy(p.begin(), p.end(), points[k]);
  }

  const Matrix controller_world =
      MulMatrix4x4(controller == 0 ? tracking.leftHandPose : tracking.rightHandPose, frame.anchor);
  const Matrix controller_rotation = OrthonormalizeRotation(controller_world);
  const float* grip = controller_world.m + 12;
  if (!Finite3(grip)) return;

  const float strength = std::clamp(
      static_cast<float>(FLAGS_sorvane_vr_body_ik_strength_storage_().load()), 0.0f, 1.0f);
  const float* wrist = points[6];
  float target[3];
  for (int j = 0; j < 3; ++j) target[j] = wrist[j] + strength * (grip[j] - wrist[j]);

  TwoBoneArmChoices choices;
  choices.min_segment = kRenderMinSegment;
  choices.pole_threshold = kRenderPoleThreshold;
  BendUpAxis(frame, choices.up_axis);
  choices.last_fallback[0] = side == 0 ? -1.0f : 1.0f;
  choices.last_fallback[1] = 0.0f;
  choices.last_fallback[2] = 0.0f;
  // Short segments, a target at the shoulder or a non-finite one (a NaN
  // strength) leave the arm as drawn.
  const TwoBoneArmSolve solve = SolveTwoBoneArm(choices, points, target);
  if (!solve.solved) return;

  for (int k = 1; k <= 5; ++k) {
    if (frame.solved_bone_valid[chain[k]]) {
      StoreSolvedBoneMatrix(static_cast<std::uint32_t>(chain[k]),
                            MulMatrix4x4(frame.solved_bone[chain[k]], solve.delta[k]));
    }
  }
  const bool forearm_valid = frame.solved_bone_valid[chain[5]];
  const Matrix forearm = forearm_valid ? frame.solved_bone[chain[5]] : kIdentityMatrix;
  const Matrix hand = frame.solved_bone[chain[6]];

  const Matrix hand_rotation = OrthonormalizeRotation(hand);
  const Matrix current_rotation =
      OrthonormalizeRotation(MulMatrix4x4(hand, solve.delta[kArmChainBones - 1]));
  const HandCalibration& calibration =
      HandCalibrationFor(frame, side, controller, hand_rotation, controller_rotation);
  const Matrix target_rotation =
      HandTargetRotation(frame, side, hand, hand_rotation, controller_rotation, calibration.offset);

  Matrix solved_hand = OrthonormalizeRotation(target_rotation);
  std::copy_n(solve.stretched_wrist, 3, solved_hand.m + 12);
  if (IsAffineMatrix(solved_hand)) {
    state.solved_hand[side] = solved_hand;
    state.solved_hand_valid[side] = true;
  }

  // current·Q = target.
  const Matrix correction =
      OrthonormalizeRotation(MulMatrix4x4(TransposeRotation(current_rotation), target_rotation));
  float axis[3];
  std::copy_n(solve.forearm_axis, 3, axis);
  Matrix twist[2];
  if (DistributeWristTwist(correction, axis, static_cast<std::int32_t>(frame.local_entity),
                           controller, frame.on_foot ? 1 : 0, &RenderTwist()[side], twist)) {
    for (int i = 0; i < 2; ++i) {
      const std::int32_t bone = chain[4 + i];
      if (frame.solved_bone_valid[bone]) {
        StoreSolvedBoneMatrix(
            static_cast<std::uint32_t>(bone),
            MulMatrix4x4(frame.solved_bone[bone], PivotAbout(twist[i], solve.stretched_wrist)));
      }
    }
  }

  const Matrix pivoted = PivotAbout(correction, solve.stretched_wrist);
  const Matrix hand_delta = MulMatrix4x4(solve.delta[kArmChainBones - 1], pivoted);

  // The seam is the forearm before its wrist twist, turned with the hand.
  frame.hand_seam_valid[side] = false;
  if (forearm_valid) {
    const Matrix seam = MulMatrix4x4(forearm, pivoted);
    if (IsAffineMatrix(seam)) {
      frame.hand_seam[side] = seam;
      frame.hand_seam_valid[side] = true;
    }
  }

  if (frame.solved_bone_valid[chain[6]]) {
    StoreSolvedBoneMatrix(static_cast<std::uint32_t>(chain[6]), MulMatrix4x4(hand, hand_delta));
  }
  for (int i = 1; i < kHandChainBones; ++i) {
    const std::int32_t finger = kRenderHandChain[side][i];
    if (frame.solved_bone_valid[finger]) {
      StoreSolvedBoneMatrix(static_cast<std::uint32_t>(finger),
                            MulMatrix4x4(frame.solved_bone[finger], hand_delta));
    }
  }

  if (solve.extra > kStretchLogMin &&
      state.render_stretch_log.Allow(BodyNowNs(), kStretchLogGapNs)) {
    QEL_LOG_INFO(qel::log::core(),
                 "VRARM_RENDER_STRETCH side={} natural={:.4f} requested={:.4f} extra={:.4f} "
                 "maxExtra={:.4f}",
                 side, solve.natural, solve.requested, solve.extra, solve.max_extra);
  }
}

}  // namespace sorvane::vr::body_ik
