#pragma once

// The body camera anchor of the local skater (where the tracking space sits
// on the skater), the ragdoll camera of a wipeout and its recovery, and the
// guest body anchor history that the scene side samples at frame time.
//
// Threads: the anchor, its lock and its alignment are written only by the
// guest pass; the ragdoll state is under the ragdoll anchor mutex, the
// history under the anchor-history mutex, the published anchor and the
// smoothed hands under the published-anchor mutex.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "renderer/hooks/matrix.h"
#include "vr/body/body.h"
#include "vr/vr_shared_state.h"

namespace sorvane::vr::body_ik {

bool AcceptLocalSkaterAnchorPosition(std::uint32_t entity, const float position[3],
                                     float world_height);

void ResetActiveVrStateAfterHardWipeoutRespawn(std::uint32_t entity, const Matrix& anchor);

using native_scene::Matrix;
using vr::TrackingSnapshot;

struct BoneSampleTable;

// --- The body camera anchor (guest pass only).

// How the game camera's heading relates to the skater's, fixed by the first
// build for a skater and kept until another skater builds.
struct BodyAnchorAlignment {
  std::uint32_t entity = 0;
  bool valid = false;
  Matrix yaw_offset = kIdentityMatrix;
};
BodyAnchorAlignment& AnchorAlignment();

// What keeps the eye steady on one skater.
struct BodyAnchorLock {
  std::uint32_t entity = 0;
  bool valid = false;
  bool pelvis_offset_valid = false;
  // Eye without its forward offset minus the pelvis, in the pelvis's level
  // frame.
  float pelvis_offset[3] = {};
  bool shoulder_offset_valid = false;
  // Model-space eye minus the shoulder midpoint.
  float shoulder_offset[3] = {};
  // The model-space eye height held when neither reference is there.
  float eye_floor = 0.0f;
  // The continuity fields: the smoothed correction, when the raw eye began
  // to deviate (0 none) and the previous build (0 none).
  float correction[3] = {};
  std::uint64_t deviation_since_ns = 0;
  std::uint64_t last_time_ns = 0;
};
BodyAnchorLock& AnchorLock();

// The camera of a wipeout: it rides the head with the offset learnt while
// upright, and glides back onto the fresh anchor when the wipeout ends.
struct RagdollCameraState {
  std::uint32_t entity = 0;
  bool head_offset_valid = false;
  Matrix head_offset = kIdentityMatrix;  // anchor · inverse(head pose)
  bool last_anchor_valid = false;
  Matrix last_anchor = kIdentityMatrix;  // the latest anchor handed out
  bool active = false;
  Matrix begin_pose = kIdentityMatrix;
  Matrix camera = kIdentityMatrix;
  bool camera_valid = false;
  std::uint64_t begin_ns = 0;
  bool recovering = false;
  Matrix recovery_from = kIdentityMatrix;
  std::uint64_t recovery_ns = 0;
};
std::mutex& RagdollAnchorMutex();
// Guarded by RagdollAnchorMutex().
RagdollCameraState& RagdollCamera();

// --- The anchor history (guest pass writes, scene side reads).

struct BodyAnchorSample {
  double time_s = 0.0;
  Matrix anchor = kIdentityMatrix;
  Matrix hand[2] = {kIdentityMatrix, kIdentityMatrix};  // tracking space
  std::uint8_t hand_tracked[2] = {};
};

// Distinct anchors of one skater, oldest first.
struct BodyAnchorHistory {
  std::vector<BodyAnchorSample> samples;
  std::uint32_t entity = 0;
};
// The history holds at most this many samples after an append; a longer
// one drops its oldest kBodyAnchorHistoryDrop.
inline constexpr std::size_t kBodyAnchorHistoryMax = 128;
inline constexpr std::size_t kBodyAnchorHistoryDrop = 32;
std::mutex& AnchorHistoryMutex();
// Guarded by AnchorHistoryMutex().
BodyAnchorHistory& AnchorHistory();

// --- The published render anchor (scene side).

// Both controller poses at the frame time, in tracking space, for the
// render-side deformation.
struct SmoothedHandRecord {
  Matrix hand[2] = {kIdentityMatrix, kIdentityMatrix};
  std::uint8_t hand_valid[2] = {};
  std::uint8_t any_hand = 0;
};
// A copy of the latest record, taken under the published-anchor mutex.
SmoothedHandRecord ReadSmoothedHands();
std::mutex& PublishedAnchorMutex();

// Publishes the render anchor sampled from the history at `play_time_s`
// (steady-clock seconds), and the smoothed hands. The two-argument form in
// render_anchor.h takes the scene's smoothing window and ignores it: the
// history is sampled at the frame time, not averaged.
void PublishRenderSmoothedBodyAnchor(double play_time_s);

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
