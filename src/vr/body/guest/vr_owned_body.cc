// The VR-owned upper body: the skater's upper body captured once per skater
// and held in place of the game's animation, carried along by the pelvis;
// root, pelvis and legs stay the game's.

#include <atomic>
#include <cmath>
#include <mutex>

#include "qel/core/logging.h"
#include "vr/body/body_anchor.h"
#include "vr/body/bone_sample_table.h"
#include "vr/body/guest/guest_handoff.h"
#include "vr/body/guest_pass.h"
#include "vr/body/palette_patches.h"
#include "vr/body/skater_samples.h"

namespace sorvane::vr::body_ik {

namespace {

constexpr std::uint32_t kPelvisBone = 1;

// Root, pelvis and legs: the only bones whose native pose stands.
bool IsNativeGroupBone(std::uint32_t b) {
  return b == 0 || b == 1 || (b >= 17 && b <= 31) || (b >= 78 && b <= 83);
}

bool Capturable(const BoneSampleTable& table, const SkaterSampleStore& store, std::uint32_t b) {
  return b < kMaxSourceBones && !store.board_bone[b] && !IsNativeGroupBone(b) &&
         table.palette_valid[b];
}

void CapturePelvisReference(GuestBodyHandoff& h, const BoneSampleTable& table) {
  if (h.anchor_captured || !table.bones[kPelvisBone].valid || !table.palette_valid[kPelvisBone]) {
    return;
  }
  h.reference = table.palette[kPelvisBone];
  for (int k = 0; k < 3; ++k) {
    h.reference_point[k] = table.bones[kPelvisBone].model_centroid[k];
    h.writer_reference_point[k] = h.reference_point[k];
  }
  h.anchor_captured = true;
}

// Captures the bones of the skater not held yet; returns how many.
std::uint32_t CaptureNewBones(GuestBodyHandoff& h, const BoneSampleTable& table,
                              const SkaterSampleStore& store) {
  std::uint32_t captured = 0;
  for (std::uint32_t i = 0; i < store.source_bone_count && i < kMaxSourceBones; ++i) {
    const std::uint32_t b = store.source_bones[i];
    if (!Capturable(table, store, b) || h.bone_valid[b].load(std::memory_order_acquire)) continue;
    h.bone[b] = table.palette[b];
    if (table.bones[b].valid) {
      for (int k = 0; k < 3; ++k) h.bone_point[b][k] = table.bones[b].model_centroid[k];
      // After the point: a reader never sees the flag before what it guards.
      h.bone_point_valid[b].store(true, std::memory_order_release);
    }
    h.bone_valid[b].store(true, std::memory_order_release);
    ++captured;
  }
  return captured;
}

}  // namespace

void ApplyVrOwnedUpperBody(std::uint8_t* membase, BoneTransformPatchList* list,
                           const BoneSampleTable& table, std::uint32_t entity) {
  if (!list) return;
  const SkaterSampleStore& store = SampleStore();
  // The render side copies the handoff under the same mutex.
  std::lock_guard lock(HandoffMutex());
  GuestBodyHandoff& h = GuestHandoff();
  if (h.valid && h.entity == entity) {
    CapturePelvisReference(h, table);
    CaptureNewBones(h, table, store);
  } else {
    EmptyGuestBodyHandoff(h);
    h.entity = entity;
    h.valid = true;
    CapturePelvisReference(h, table);
    const std::uint32_t captured = CaptureNewBones(h, table, store);
    // The other persistent records of the body belong to the skater too.
    ResetPersistentHeadCapture();
    ResetNamedArmCalibration();
    ResetRagdollCameraState(entity);
    QEL_LOG_INFO(qel::log::core(),
                 "Sorvane VR body: persistent VR-owned upper body captured {} deform bones; "
                 "native animation retained only on leg chains",
                 captured);
  }

  // The persistent pose rides along with the pelvis the game moves.
  Matrix offset = kIdentityMatrix;
  if (h.anchor_captured && table.bones[kPelvisBone].valid) {
    float d[3];
    bool finite = true;
    for (int k = 0; k < 3; ++k) {
      d[k] = table.bones[kPelvisBone].model_centroid[k] - h.writer_reference_point[k];
      finite = finite && std::isfinite(d[k]);
    }
    if (finite) {
      for (int k = 0; k < 3; ++k) offset.m[12 + k] = d[k];
    }
  }

  for (std::uint32_t i = 0; i < store.source_bone_count && i < kMaxSourceBones; ++i) {
    const std::uint32_t b = store.source_bones[i];
    if (b >= kMaxSourceBones || store.board_bone[b] ||
        !h.bone_valid[b].load(std::memory_order_acquire)) {
      continue;
    }
    // The rule checks palette_valid and column 3 before writing.
    PatchPaletteBone(membase, list, table, b, native_scene::MulMatrix4x4(h.bone[b], offset));
  }
}

void RekeyGuestBodyHandoff(std::uint32_t old_entity, std::uint32_t new_entity) {
  std::lock_guard lock(HandoffMutex());
  GuestBodyHandoff& h = GuestHandoff();
  if (h.valid && h.entity == old_entity) h.entity = new_entity;
}

}  // namespace sorvane::vr::body_ik
