// The guest-side named arm: the shared two-bone procedure run in the
// skater's model space, its results written straight into the game's
// palette as patches, so that the game's own drawing carries the tracked
// arms; and the roomscale shift of the whole skater that follows it.

#include "vr/body/named_arm.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "qel/core/logging.h"
#include "vr/body/body_math.h"
#include "vr/body/body_state_owner.h"
#include "vr/body/bone_sample_table.h"
#include "vr/body/guest_pass.h"
#include "vr/body/host_calls.h"
#include "vr/body/palette_patches.h"
#include "vr/body/skater_samples.h"

namespace sorvane::vr::body_ik {

namespace {

using native_scene::MulMatrix4x4;

// Each segment must be longer than this share of the skater's height; an
// elbow closer than this share to the reach line takes the fallback bend.
constexpr float kMinSegmentShare = 0.025f;
constexpr float kPoleShare = 0.01f;
constexpr std::int64_t kStretchLogGapNs = 1'000'000'000;

bool IsBone(std::int32_t bone) {
  return bone >= 0 && bone < static_cast<std::int32_t>(kMaxSourceBones);
}

// Every chain bone was read this pass and the points that place the arm
// carry enough skin.
bool ChainUsable(const BoneSampleTable& table, const ArmChainSide& chain) {
  if (!chain.valid) return false;
  for (int k = 0; k < kArmChainBones; ++k) {
    const std::int32_t bone = chain.chain[k];
    if (!IsBone(bone)) return false;
    const std::uint8_t read = table.palette_valid[bone];
    if (k == 0 ? read == 0 : read != 1) return false;
  }
  if (table.bones[chain.chain[0]].valid == 0) return false;
  for (int k : {1, 3, 6}) {
    if (table.bones[chain.chain[k]].valid != 1) return false;
  }
  return true;
}

void Patch(std::uint8_t* membase, BoneTransformPatchList* list, const BoneSampleTable& table,
           std::int32_t bone, const Matrix& delta) {
  if (!IsBone(bone) || table.palette_valid[bone] != 1) return;
  AppendPalettePatch(membase, list, static_cast<std::uint32_t>(bone), &table.palette[bone], delta);
}

std::int64_t SteadyNowNs() {
  const HostCalls& host = Host();
  return host.steady_clock_ns ? host.steady_clock_ns() : 0;
}

}  // namespace

NamedArmRecords& NamedArms() { return BodyState::Record<NamedArmRecords>(); }

void ResetNamedArmCalibration() { NamedArms() = NamedArmRecords{}; }

void ResetNamedArmTwistStates() {
  for (WristTwistState& twist : NamedArms().twist) twist = WristTwistState{};
}

void SolveNamedArm(std::uint8_t* membase, BoneTransformPatchList* list,
                   const BoneSampleTable* table, const ArmChainSide* chain,
                   const Matrix* controller_world, std::int32_t side, std::int32_t controller,
                   float strength, const float roomscale_offset[3]) {
  if (!list || !table || !chain || !controller_world || !roomscale_offset || side < 0 ||
      side > 1 || !ChainUsable(*table, *chain)) {
    return;
  }
  float points[kArmChainBones][3];
  for (int k = 0; k < kArmChainBones; ++k) {
    const float* c = table->bones[chain->chain[k]].model_centroid;
    std::copy(c, c + 3, points[k]);
  }

  // The controller in model space, less the shift the whole skater takes
  // afterwards, so that the shifted hand ends on the controller.
  float p[3];
  TransformPoint(&controller_world->m[12], table->world_inverse, p);
  float target[3];
  const float* w = points[kArmChainBones - 1];
  for (int a = 0; a < 3; ++a) {
    p[a] -= roomscale_offset[a];
    target[a] = w[a] + strength * (p[a] - w[a]);
    if (!std::isfinite(target[a])) return;
  }

  TwoBoneArmChoices choices;
  choices.min_segment = kMinSegmentShare * table->height;
  choices.pole_threshold = kPoleShare * table->height;
  const TwoBoneArmSolve solve = SolveTwoBoneArm(choices, points, target);
  if (!solve.solved) return;

  for (int k = 1; k < kArmChainBones - 1; ++k) {
    Patch(membase, list, *table, chain->chain[k], solve.delta[k]);
  }

  const std::int32_t hand = chain->chain[kArmChainBones - 1];
  const Matrix& hand_matrix = table->palette[hand];
  const Matrix r_hand = OrthonormalizeRotation(hand_matrix);
  const Matrix r_ctrl = OrthonormalizeRotation(MulMatrix4x4(
      OrthonormalizeRotation(*controller_world), OrthonormalizeRotation(table->world_inverse)));

  NamedArmRecords& records = NamedArms();
  HandCalibration& calibration = records.calibration[side];
  if (!calibration.valid || calibration.controller != controller) {
    // The hand's pose relative to the controller as the arm is first
    // tracked: the fallback when the fingers give no axes.
    calibration.valid = true;
    calibration.controller = controller;
    calibration.offset = MulMatrix4x4(r_hand, TransposeRotation(r_ctrl));
  }

  const std::uint32_t hand_count = std::min<std::uint32_t>(chain->hand_chain_count, kHandChainBones);
  float hand_points[kHandChainBones][3] = {};
  std::uint8_t hand_flags[kHandChainBones] = {};
  for (std::uint32_t i = 0; i < hand_count; ++i) {
    const std::int32_t bone = chain->hand_chain[i];
    if (!IsBone(bone) || table->bones[bone].valid != 1) continue;
    const float* c = table->bones[bone].model_centroid;
    std::copy(c, c + 3, hand_points[i]);
    hand_flags[i] = 1;
  }
  // The axes are measured from the wrist point.
  std::copy(w, w + 3, hand_points[0]);

  HandOrientationInput input;
  input.hand = hand_matrix;
  input.controller = r_ctrl;
  input.calibration = calibration.offset;
  input.hand_points = hand_points;
  input.hand_flags = hand_flags;
  input.hand_count = hand_count;
  input.key_a = static_cast<std::int32_t>(GuestState().last_calibrated_entity);
  input.key_b = controller;
  input.key_c = 0;
  const HandOrientation orientation = OrientSolvedHand(solve, input, &records.twist[side]);

  if (orientation.twisted) {
    // The forearm bones were patched above: the roll composes on them.
    Patch(membase, list, *table, chain->chain[4], orientation.twist[0]);
    Patch(membase, list, *table, chain->chain[5], orientation.twist[1]);
  }
  for (std::uint32_t i = 0; i < hand_count; ++i) {
    Patch(membase, list, *table, chain->hand_chain[i], orientation.hand_delta);
  }

  if (solve.extra > 0.001f) {
    std::int64_t& last = ThreadBodyState().named_stretch_log_ns;
    const std::int64_t now = SteadyNowNs();
    if (last == 0 || now - last >= kStretchLogGapNs) {
      last = now;
      QEL_LOG_INFO(qel::log::core(),
                   "VRARM_STRETCH side={} natural={:.4f} requested={:.4f} extra={:.4f} "
                   "maxExtra={:.4f}",
                   side, solve.natural, solve.requested, solve.extra, solve.max_extra);
    }
  }
}

void ApplyRoomscaleOffsetPatches(std::uint8_t* membase, BoneTransformPatchList* list,
                                 const BoneSampleTable* table, const float offset[3]) {
  if (!list || !table || !offset) return;
  const float length =
      std::sqrt(offset[0] * offset[0] + offset[1] * offset[1] + offset[2] * offset[2]);
  if (!(length >= 1e-6f) || !std::isfinite(length)) return;
  Matrix shift = kIdentityMatrix;
  for (int a = 0; a < 3; ++a) shift.m[12 + a] = offset[a];
  const SkaterSampleStore& store = SampleStore();
  for (std::uint32_t i = 0; i < store.source_bone_count && i < kMaxSourceBones; ++i) {
    Patch(membase, list, *table, store.source_bones[i], shift);
  }
}

}  // namespace sorvane::vr::body_ik
