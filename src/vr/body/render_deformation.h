#pragma once

// The render-side deformation of the local skater beside the operations of
// body.h: the bone groups it sorts influences by, and the per-side arm
// deltas of the shadow palette.
//
// Threads: "GPU Commands" only; everything reads the calling thread's
// BodyThreadState.

#include <cstdint>

#include "vr/body/body.h"

namespace sorvane::vr::body_ik {

// Root, pelvis and legs: 0, 1, 17..31, 78..83. The only bones whose drawn
// pose may stand in for a solved one.
inline bool InNativeGroup(std::uint32_t b) {
  return b == 0 || b == 1 || (b >= 17 && b <= 31) || (b >= 78 && b <= 83);
}

// The upper arm (U) and lower arm (L) delta of one side relative to its
// shoulder, for the shadow palette; identities while not valid.
struct ShadowArmDeltas {
  bool valid = false;
  Matrix upper = kIdentityMatrix;
  Matrix lower = kIdentityMatrix;
};

// Side 0 the left arm (shoulder 13, twist bones 75 and 76), 1 the right
// (9, 71 and 72).
ShadowArmDeltas BuildShadowArmDeltas(std::int32_t side);

}  // namespace sorvane::vr::body_ik
