#pragma once

// The render-side deformation of the local skater: its per-draw operations,
// the bone groups it sorts influences by, and the per-side arm deltas of
// the shadow palette.
//
// Threads: "GPU Commands" only; everything reads the calling thread's
// BodyThreadState.

#include <cstdint>

#include "vr/body/body.h"

namespace sorvane::vr::body_ik {

// Deformation of the local skater. Vertex records of RebaseVertexArray are
// 14 floats (position 0..2, normal 9..11).
bool GetSolvedAnchorBoneMatrix(std::uint32_t ctx, std::uint32_t mesh, Matrix* out);

bool RebaseVertexArray(const Matrix& target, const Matrix& captured_anchor,
                       const Matrix& draw_world, const Matrix& solved_anchor, const float* vertices,
                       std::uint32_t count, float* out_vertices);

// Mode 0 forward (offset to position), 1 inverse (position to offset).
bool SkinVertexToSolvedPose(std::uint32_t ctx, std::uint32_t mesh, const std::uint8_t weights[4],
                            const std::uint8_t slots[4], const float position[3], std::int32_t mode,
                            float out[3]);

bool DeformVertexToSolvedPose(std::uint32_t ctx, std::uint32_t mesh, const std::uint8_t weights[4],
                              const std::int8_t slots[4], const float position[3], float out[3],
                              float* moved_share);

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
