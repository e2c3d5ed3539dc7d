#pragma once

// The body camera anchor of the local skater (where the tracking space sits
// on the skater), the ragdoll camera of a wipeout and its recovery, and the
// guest body anchor history that the scene side samples at frame time.
//
// Threads: the anchor, its lock and its alignment are written only by the
// guest pass; the ragdoll state is under the ragdoll anchor mutex, the
// history under the anchor-history mutex, the published anchor and the
// smoothed hands under the published-anchor mutex.

#include <cstdint>

#include "renderer/matrix.h"
#include "vr/vr_shared_state.h"

namespace sorvane::vr::body_ik {

using native_scene::Matrix;
using vr::TrackingSnapshot;

struct BoneSampleTable;

bool MakeBodyCameraAnchor(const BoneSampleTable& table, const TrackingSnapshot& snapshot,
                          std::uint32_t entity, const float shoulder_midpoint[3],
                          bool shoulder_valid, Matrix* anchor);
bool GetHeadWorldPose(const BoneSampleTable& table, Matrix* out);
float ComputeTorsoUpright(const BoneSampleTable& table, const Matrix& head_pose);
void TrackRagdollAnchor(const BoneSampleTable& table, std::uint32_t entity, const Matrix& anchor);
bool MakeRagdollCameraAnchor(const BoneSampleTable& table, std::uint32_t entity, Matrix* anchor);
// Writes the anchor to show into `result` and returns it; `hard_respawn`
// when the last camera is too far from the fresh anchor to glide.
Matrix BlendRagdollCameraRecovery(Matrix* result, std::uint32_t entity, const Matrix& fresh_anchor,
                                  float world_height, bool* hard_respawn);

// The anchor lock's continuity fields (correction, deviation start, last
// build time) back to none, before a hard respawn builds again.
void ClearBodyAnchorLockContinuity();
// The ragdoll camera emptied for `entity`, under its mutex.
void ResetRagdollCameraState(std::uint32_t entity);
// The history emptied and its entity 0, under its mutex.
void ResetBodyAnchorHistory();
// The published render anchor and the smoothed hands back to identity and
// not valid, under their mutex.
void ResetPublishedRenderAnchor();

}  // namespace sorvane::vr::body_ik
