#pragma once

// The guest-side named arm: each tracked controller's arm solved into the
// guest palette through the patch list, and the roomscale offset applied to
// every source bone.
//
// Threads: guest render thread, inside the guest pass (sample mutex held).
// The records below are process-wide and guarded by SampleMutex(); the
// stretch line's time lives in the calling thread's BodyThreadState.

#include <cstdint>

#include "capture/body_pass_link.h"
#include "renderer/hooks/matrix.h"
#include "vr/body/arm_chains.h"
#include "vr/body/body_thread_state.h"
#include "vr/body/two_bone_arm.h"

namespace sorvane::vr::body_ik {

using native_scene::Matrix;

struct BoneSampleTable;

// The named arm's records, by side (0 left, 1 right). Of the calibration
// only `valid`, `controller` and `offset` are used here: the guest side
// keys it by controller, its entity being the pass's calibrated one.
struct NamedArmRecords {
  HandCalibration calibration[2];
  WristTwistState twist[2];
};
// Guarded by SampleMutex().
NamedArmRecords& NamedArms();
// Both twist states back to their reset state, the calibrations kept (a
// rebind to a new local skater).
void ResetNamedArmTwistStates();

// One arm toward `controller_world` (the controller pose times the body
// anchor), in the table's model space less the roomscale offset, written
// as patches of `list`. Nothing is written when a chain bone is missing,
// a segment is at most 2.5 % of the skater's height or the target sits on
// the shoulder.
void SolveNamedArm(std::uint8_t* membase, BoneTransformPatchList* list,
                   const BoneSampleTable* table, const ArmChainSide* chain,
                   const Matrix* controller_world, std::int32_t side, std::int32_t controller,
                   float strength, const float roomscale_offset[3]);
// Every source bone of the skater moved by `offset` (a no-op below 1e-6).
void ApplyRoomscaleOffsetPatches(std::uint8_t* membase, BoneTransformPatchList* list,
                                 const BoneSampleTable* table, const float offset[3]);

}  // namespace sorvane::vr::body_ik
