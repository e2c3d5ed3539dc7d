// The VR-owned head: the neck and head set turned with the headset about
// the neck pivot and carried by the headset's travel, from a copy captured
// once per skater.

#include "vr/body/guest/vr_owned_head.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "vr/body/arm_chains.h"
#include "vr/body/body_math.h"
#include "vr/body/body_state_owner.h"
#include "vr/body/bone_sample_table.h"
#include "vr/body/guest/guest_handoff.h"
#include "vr/body/guest_pass.h"
#include "vr/body/palette_patches.h"
#include "vr/body/skater_samples.h"

namespace sorvane::vr::body_ik {

namespace {

constexpr std::uint32_t kHeadBone = 8;
// Skin the neck pairs must share before the head is the VR's (of 255 per
// influence, summed over the samples).
constexpr std::uint32_t kMinNeckShare = 32;

// Whether bones a and b share at least kMinNeckShare of skin, from the
// pair weights the store keeps for its samples.
bool SharesSkin(std::int32_t a, std::int32_t b) {
  return SkinPairWeightUnclamped(a, b) >= kMinNeckShare;
}

// Only a neck the skin really follows is moved: a rigid head over an
// unskinned neck would tear from the body.
bool NeckSkinned(const BoneSampleTable& table) {
  for (std::uint32_t b = 5; b <= 8; ++b) {
    if (!table.palette_valid[b]) return false;
  }
  return table.bones[kHeadBone].valid && SharesSkin(5, 6) && SharesSkin(6, 7) && SharesSkin(7, 8);
}

// The rotation of `m` with its translation dropped.
Matrix Rotation3(const Matrix& m) {
  Matrix r = kIdentityMatrix;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) r.m[4 * i + j] = m.m[4 * i + j];
  }
  return r;
}

void RotateVector(const float v[3], const Matrix& m, float out[3]) {
  for (int j = 0; j < 3; ++j) out[j] = v[0] * m.m[j] + v[1] * m.m[4 + j] + v[2] * m.m[8 + j];
}

}  // namespace

PersistentHead& PersistentHeadState() { return BodyState::Record<PersistentHead>(); }

void ResetPersistentHeadCapture() { PersistentHeadState() = PersistentHead{}; }

bool PatchPersistentHeadBone(const HeadPatchContext& context, std::uint32_t source) {
  const PersistentHead& head = PersistentHeadState();
  if (!context.table || source >= kMaxSourceBones || !head.bone_valid[source]) return false;
  return PatchPaletteBone(context.membase, context.list, *context.table, source,
                          native_scene::MulMatrix4x4(head.bone[source], context.motion));
}

void ApplyVrOwnedHead(std::uint8_t* membase, BoneTransformPatchList* list,
                      const BoneSampleTable& table, const TrackingSnapshot& snapshot,
                      const Matrix& anchor, std::uint32_t entity, const float roomscale_offset[3]) {
  if (!list || !NeckSkinned(table)) return;
  PersistentHead& head = PersistentHeadState();

  // The headset's frame in the skater's model space.
  const Matrix a = OrthonormalizeRotation(native_scene::MulMatrix4x4(snapshot.headPose, anchor));
  const Matrix f =
      OrthonormalizeRotation(native_scene::MulMatrix4x4(a, OrthonormalizeRotation(table.world_inverse)));
  if (!head.calibration_valid || head.calibration_entity != entity) {
    // So that the head frame starts as bone 8's own rotation.
    head = PersistentHead{};
    head.calibration = native_scene::MulMatrix4x4(OrthonormalizeRotation(table.palette[kHeadBone]),
                                                  TransposeRotation(f));
    head.calibration_entity = entity;
    head.calibration_valid = true;
  }
  const Matrix r = OrthonormalizeRotation(native_scene::MulMatrix4x4(head.calibration, f));

  if (!head.capture_valid || head.capture_entity != entity) {
    head.capture_entity = entity;
    head.capture_valid = true;
    for (int k = 0; k < 3; ++k) {
      head.headset_position[k] = snapshot.headPose.m[12 + k];
      head.neck_pivot[k] = table.bones[kHeadBone].model_centroid[k];
    }
    head.head_frame = r;
    for (std::uint32_t b : kHeadPatchBones) {
      head.bone_valid[b] = table.palette_valid[b] != 0;
      if (head.bone_valid[b]) head.bone[b] = table.palette[b];
    }
  }

  // The headset's travel since the capture, in model space, less what the
  // roomscale offset already carries.
  float travel[3];
  for (int k = 0; k < 3; ++k) travel[k] = snapshot.headPose.m[12 + k] - head.headset_position[k];
  float in_world[3], d[3];
  RotateVector(travel, anchor, in_world);
  RotateVector(in_world, table.world_inverse, d);
  for (int k = 0; k < 3; ++k) d[k] -= roomscale_offset ? roomscale_offset[k] : 0.0f;
  const float length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  if (!std::isfinite(length)) return;
  const float limit = std::max(0.2f, 0.45f * table.height);
  if (length > limit) {
    for (float& v : d) v *= limit / length;
  }

  // The turn since the capture about the neck pivot, then the travel.
  HeadPatchContext context;
  context.membase = membase;
  context.list = list;
  context.table = &table;
  const Matrix turn = native_scene::MulMatrix4x4(TransposeRotation(head.head_frame), Rotation3(r));
  context.motion = turn;
  float turned_pivot[3];
  RotateVector(head.neck_pivot, turn, turned_pivot);
  for (int k = 0; k < 3; ++k) context.motion.m[12 + k] = head.neck_pivot[k] - turned_pivot[k] + d[k];
  for (std::uint32_t b : kHeadPatchBones) PatchPersistentHeadBone(context, b);
}

}  // namespace sorvane::vr::body_ik
