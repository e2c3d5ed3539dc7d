// Writes the frame's solved bones into the renderer's private copy of one
// body draw's palette ("GPU Commands" thread, per body draw of the local
// skater, after Finalize).

#include "vr/body/render/render_apply.h"

#include <algorithm>
#include <cstdint>

#include "qel/core/logging.h"
#include "vr/body/board_ownership.h"
#include "vr/body/body.h"
#include "vr/body/body_math.h"
#include "vr/body/body_thread_state.h"
#include "vr/body/bone_remap.h"
#include "vr/body/host_calls.h"

namespace sorvane::vr::body_ik {

namespace {

constexpr std::uint32_t kPaletteRowFloats = 12;
constexpr std::int64_t kHandSeamLogNs = 1'000'000'000;
// The on-foot lift: base + share·per_share, as GetRenderBodyLiftOffsets
// reports it to the scene.
constexpr float kLiftBase = 0.19f;
constexpr float kLiftPerShare = -0.115f;

// While riding the root, pelvis and legs stay as the renderer drew them.
bool InNativeLowerBody(std::uint32_t s) {
  return s == 1 || (s >= 17 && s <= 31) || (s >= 78 && s <= 83);
}

// How much of the lift's upper-body correction a bone takes: the spine
// fades in, the chest, arms and head take all of it.
float LiftShare(std::uint32_t s) {
  if (s == 3) return 0.28f;
  if (s == 4) return 0.66f;
  const bool upper = (s >= 5 && s <= 16) || (s >= 32 && s <= 65) || (s >= 71 && s <= 73) ||
                     (s >= 75 && s <= 77) || s == 84 || s == 86 || (s >= 104 && s <= 106) ||
                     (s >= 108 && s <= 119) || (s >= 121 && s <= 130);
  return upper ? 1.0f : 0.0f;
}

bool HasMappedSlot(const BoneRemap& remap) {
  return std::any_of(std::begin(remap.source), std::end(remap.source),
                     [](std::uint16_t s) { return s < kMaxSourceBones; });
}

// The carried board's hand keeps its rigid grip pose at the draw boundary.
const Matrix* HandSeamFor(BodyThreadState& state, std::uint32_t s) {
  BoardOwnershipState& owner = BoardOwnership();
  if (owner.mode.load() != BoardOwnerMode::Carry || !owner.owner_grip_valid.load()) return nullptr;
  const std::int32_t hand = owner.owner_hand.load();
  BodyFrameState& f = state.frame;
  if (hand == 12 && s == 11 && f.hand_seam_valid[1]) {
    if (state.hand_seam_log.Allow(BodyNowNs(), kHandSeamLogNs)) {
      QEL_LOG_WARN(qel::log::core(),
                   "VRBOARD RIGID_HAND_SEAM active hand=12 source=11 render-boundary-only");
    }
    return &f.hand_seam[1];
  }
  if (hand == 16 && s == 15 && f.hand_seam_valid[0]) return &f.hand_seam[0];
  return nullptr;
}

}  // namespace

bool ApplyRenderOwnedUpperBodyInternal(std::uint32_t ctx, std::uint32_t mesh, float* palette_rows,
                                       std::uint32_t bone_count) {
  BodyThreadState& state = ThreadBodyState();
  const BodyFrameState& f = state.frame;
  if (!f.active || bone_count == 0 || !palette_rows || !f.finalized) return false;
  BoneRemap remap;
  if (!LookupBoneRemap(ctx, mesh, &remap) || !HasMappedSlot(remap)) return false;
  bool written = false;
  const std::uint32_t slots = std::min(bone_count, kMaxDrawSlots);
  for (std::uint32_t j = 0; j < slots; ++j) {
    const std::uint32_t s = remap.source[j];
    if (s == 0 || s >= kMaxSourceBones || !f.solved_bone_valid[s]) continue;
    if (!f.on_foot && InNativeLowerBody(s)) continue;
    Matrix m = f.solved_bone[s];
    if (const Matrix* seam = HandSeamFor(state, s)) m = *seam;
    if (f.on_foot) m.m[13] += kLiftBase + LiftShare(s) * kLiftPerShare;
    MatrixToPaletteRows(m, palette_rows + kPaletteRowFloats * j);
    written = true;
  }
  return written;
}

}  // namespace sorvane::vr::body_ik
