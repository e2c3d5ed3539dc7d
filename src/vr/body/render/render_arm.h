#pragma once

// The render-owned arm: each arm of the local skater re-solved toward its
// tracked controller once per output frame, on the render frame's bones
// (SolveRenderOwnedArm). Its fixed chains and the one record it
// keeps per side beside the hand calibrations of RenderCalibrations.
//
// Threads: "GPU Commands" thread only, like RenderCalibrations; a change of
// local skater reaches the twist records through Begin's rebind queue.

#include <cstdint>

#include "vr/body/arm_chains.h"
#include "vr/body/body.h"
#include "vr/body/two_bone_arm.h"

namespace sorvane::vr::body_ik {

void SolveRenderOwnedArm(std::int32_t side);

// The standard skater skeleton's arms, by side (0 left, 1 right): shoulder
// to hand, and the hand followed by its finger bones.
inline constexpr std::int32_t kRenderArmChain[2][kArmChainBones] = {
    {13, 75, 14, 76, 77, 15, 16},
    {9, 71, 10, 72, 73, 11, 12},
};
inline constexpr std::int32_t kRenderHandChain[2][kHandChainBones] = {
    {16, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48},
    {12, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65},
};
// The chest bone whose up axis bends an elbow that lies on the reach line.
inline constexpr std::int32_t kRenderArmChestBone = 5;

// The forearm roll of the render arm of `side` (0 or 1), continued across
// frames of one entity, controller and mode.
const WristTwistState& RenderArmTwistState(int side);

}  // namespace sorvane::vr::body_ik
