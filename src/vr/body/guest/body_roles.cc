// The body roles of the local skater: detected every pass, stabilised by
// votes over the first passes after a sample rebuild, overridden by the
// bone settings.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "vr/body/arm_chains.h"
#include "vr/body/body_settings.h"
#include "vr/body/bone_sample_table.h"
#include "vr/body/skater_samples.h"

namespace sorvane::vr::body_ik {

namespace {

constexpr std::uint32_t kVotePasses = 30;
constexpr std::uint32_t kLockFromPass = 10;
constexpr std::uint16_t kMaxVotes = 65535;

bool Usable(const BoneSampleTable& table, std::int32_t bone) {
  return table.bones[bone].valid && table.palette_valid[bone];
}

// The standard skeleton, recognised by its spine and right arm sharing skin
// as the game's skater does.
bool IsStandardSkeleton(const BoneSampleTable& table) {
  for (std::int32_t bone : {2, 3, 4, 5, 7, 9, 10, 11, 12, 71, 72, 73}) {
    if (!Usable(table, bone)) return false;
  }
  return SkinPairWeightUnclamped(4, 5) > 999 && SkinPairWeightUnclamped(3, 4) > 999 &&
         SkinPairWeightUnclamped(2, 3) > 999 && SkinPairWeightUnclamped(71, 9) > 399 &&
         SkinPairWeightUnclamped(10, 71) > 199 && SharedSkinWeight(10, 72) > 199 &&
         SharedSkinWeight(72, 73) > 199 && SharedSkinWeight(73, 11) > 199 &&
         SharedSkinWeight(11, 12) > 199;
}

// The bone nearest the neck's place in the body's proportions.
std::int32_t FindNeck(const BoneSampleTable& table) {
  const float h = 1.0f / std::max(1e-4f, table.height);
  std::int32_t best = -1;
  float best_cost = 0.0f;
  for (std::int32_t bone = 0; bone < static_cast<std::int32_t>(kMaxSourceBones); ++bone) {
    if (!table.bones[bone].valid) continue;
    const float* c = table.bones[bone].model_centroid;
    const float l = (c[1] - table.min_y) * h;
    const float m = std::fabs(c[0] - table.median_x) * h;
    const float n = std::fabs(c[2] - table.median_z) * h;
    if (!(l >= 0.72f && l <= 0.98f) || !(m <= 0.2f) || !(n <= 0.35f)) continue;
    const float cost = 0.8f * n + 7.0f * m + 3.0f * std::fabs(l - 0.84f);
    if (best < 0 || cost < best_cost) {
      best = bone;
      best_cost = cost;
    }
  }
  return best;
}

}  // namespace

BodyRoleMap DetectBodyRoleMap(const BoneSampleTable& table) {
  BodyRoleMap map;
  if (!table.median_valid) return map;
  if (IsStandardSkeleton(table)) {
    static constexpr std::int32_t kStandard[kBodyRoleSlots] = {7, 5, 4, 3, 2, 9, 10, 11, 12};
    for (int i = 0; i < kBodyRoleSlots; ++i) map.bone[i] = kStandard[i];
    return map;
  }
  map.bone[0] = FindNeck(table);
  return map;
}

void VoteBodyRoleMap(const BodyRoleMap& detected) {
  BodyRoleVotes& v = SampleStore().role_votes;
  if (v.vote_frames >= kVotePasses) return;
  ++v.vote_frames;
  for (int i = 0; i < kBodyRoleSlots; ++i) {
    const std::int32_t bone = detected.bone[i];
    if (bone < 0 || bone >= static_cast<std::int32_t>(kMaxSourceBones)) continue;
    if (v.votes[i][bone] != kMaxVotes) ++v.votes[i][bone];
  }
  if (v.vote_frames < kLockFromPass) return;
  for (int i = 0; i < kBodyRoleSlots; ++i) {
    if (v.locked[i] != -1) continue;
    std::int32_t best = 0;
    for (std::int32_t bone = 1; bone < static_cast<std::int32_t>(kMaxSourceBones); ++bone) {
      if (v.votes[i][bone] > v.votes[i][best]) best = bone;
    }
    // Two thirds of the passes so far.
    if (std::uint64_t{v.votes[i][best]} * 3 >= std::uint64_t{v.vote_frames} * 2) {
      v.locked[i] = best;
    }
  }
}

std::int32_t ResolveBodyRole(int slot, const BodyRoleMap& detected) {
  if (slot < 0 || slot >= kBodyRoleSlots) return -1;
  // A stored override outside the palette counts as automatic: every
  // reader indexes 512-entry tables with the result.
  const std::int32_t forced = BoneOverride(slot);
  if (forced >= 0 && forced < static_cast<std::int32_t>(kMaxSourceBones)) return forced;
  const std::int32_t locked = SampleStore().role_votes.locked[slot];
  if (locked >= 0) return locked;
  return detected.bone[slot];
}

std::uint32_t BodyRoleVoteFrames() { return SampleStore().role_votes.vote_frames; }

}  // namespace sorvane::vr::body_ik
