#pragma once

// The guest-side named arm: each tracked controller's arm solved into the
// guest palette through the patch list, and the roomscale offset applied to
// every source bone.
//
// Threads: guest render thread, inside the guest pass (sample mutex held).

#include <cstdint>

#include "capture/body_pass_link.h"
#include "renderer/matrix.h"
#include "vr/body/arm_chains.h"

namespace sorvane::vr::body_ik {

using native_scene::Matrix;

struct BoneSampleTable;

void SolveNamedArm(std::uint8_t* membase, BoneTransformPatchList* list,
                   const BoneSampleTable* table, const ArmChainSide* chain,
                   const Matrix* controller_world, std::int32_t side, std::int32_t controller,
                   float strength, const float roomscale_offset[3]);
void ApplyRoomscaleOffsetPatches(std::uint8_t* membase, BoneTransformPatchList* list,
                                 const BoneSampleTable* table, const float offset[3]);

}  // namespace sorvane::vr::body_ik
