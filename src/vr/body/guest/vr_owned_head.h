#pragma once

// The VR-owned head: the neck and head bones captured once per skater and
// moved rigidly with the headset about the neck pivot, written into the
// guest palette through the patch rule (palette_patches.h). The upper
// body's records of the render side live in guest_handoff.h.
//
// Threads: guest render thread only, inside the guest pass (sample mutex
// held); PersistentHead has no lock of its own.

#include <cstdint>

#include "capture/body_pass_link.h"
#include "renderer/hooks/matrix.h"
#include "vr/body/body.h"

namespace sorvane::vr::body_ik {

struct BoneSampleTable;

struct PersistentHead {
  // The headset frame related to the head bone (source 8), set on the
  // first call for a skater.
  std::uint32_t calibration_entity = 0;
  bool calibration_valid = false;
  Matrix calibration = kIdentityMatrix;
  // The pose the head moves from.
  std::uint32_t capture_entity = 0;
  bool capture_valid = false;
  float headset_position[3] = {};
  float neck_pivot[3] = {};  // bone 8's centroid at capture
  Matrix head_frame = kIdentityMatrix;
  // The neck and head bones at capture, by source palette index.
  Matrix bone[kMaxSourceBones] = {};
  bool bone_valid[kMaxSourceBones] = {};
};
PersistentHead& PersistentHeadState();

// Neck bones 6, 7, 8 and the head set, in the order they are patched.
inline constexpr std::uint32_t kHeadPatchBones[] = {6,   7,   8,   84,  86,  104, 105, 106,
                                                   108, 109, 110, 111, 112, 113, 114, 115,
                                                   116, 117, 118, 119, 121, 122, 123, 124,
                                                   125, 126, 127, 128, 129, 130};

// What every bone of one ApplyVrOwnedHead call shares.
struct HeadPatchContext {
  std::uint8_t* membase = nullptr;
  BoneTransformPatchList* list = nullptr;
  const BoneSampleTable* table = nullptr;
  // The head's motion since the capture: the turn about the neck pivot,
  // then the clamped offset.
  Matrix motion = kIdentityMatrix;
};
// One bone of the head: its captured matrix times the motion, written by
// the patch rule. False when the bone was not captured or not written.
bool PatchPersistentHeadBone(const HeadPatchContext& context, std::uint32_t source);

}  // namespace sorvane::vr::body_ik
