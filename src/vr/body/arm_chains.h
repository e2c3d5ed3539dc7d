#pragma once

// The arm chains of the local skater: per side the source palette indices
// from the shoulder to the hand, and the hand with its finger bones.
//
// Threads: plain values; built and read on the guest render thread. The
// operations below read the skater samples (shared skin, skeleton records,
// role votes): the caller holds SampleMutex().

#include <cstdint>
#include <limits>

#include "vr/body/body.h"

namespace sorvane::vr::body_ik {

std::uint16_t SharedSkinWeight(std::int32_t a, std::int32_t b);

struct BoneSampleTable;

inline constexpr int kArmChainBones = 7;
inline constexpr int kHandChainBones = 18;

struct ArmChainSide {
  // Shoulder, upper-arm twist, upper arm, forearm twist, forearm twist,
  // forearm, hand.
  std::int32_t chain[kArmChainBones] = {-1, -1, -1, -1, -1, -1, -1};
  // The hand first, then up to 17 finger bones.
  std::int32_t hand_chain[kHandChainBones] = {-1, -1, -1, -1, -1, -1, -1, -1, -1,
                                              -1, -1, -1, -1, -1, -1, -1, -1, -1};
  std::uint32_t hand_chain_count = 0;
  bool valid = false;
};

// Side 0 is the left arm, side 1 the right. The default is the invalid map.
struct ArmChainMap {
  ArmChainSide sides[2];
  float score = -std::numeric_limits<float>::infinity();
  bool valid = false;
};

// The body roles of the skater as source palette indices, -1 for none, in
// slot order: neck; left shoulder, upper arm, forearm, hand; right
// shoulder, upper arm, forearm, hand.
inline constexpr int kBodyRoleSlots = 9;
struct BodyRoleMap {
  std::int32_t bone[kBodyRoleSlots] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
};

// The skin two distinct bones share over the samples, unclamped (0 for a
// negative bone or a == b); SharedSkinWeight is its clamped form.
// Kept per sample rebuild. The caller holds SampleMutex().
std::uint32_t SkinPairWeightUnclamped(std::int32_t a, std::int32_t b);

// Minus infinity when the side fails.
float ScoreArmChainSide(const BoneSampleTable& table, const ArmChainSide& side);
// The standard skeleton's chains, valid when the table bears them out.
ArmChainMap MakeDirectArmChainMap(const BoneSampleTable& table);
// The best chains in the model-local bone order of the skeleton records.
ArmChainMap FindNamedArmChainMap(const BoneSampleTable& table);
BodyRoleMap DetectBodyRoleMap(const BoneSampleTable& table);
// Counts one pass's detected roles toward the locked ones (the votes live
// with the skater samples and are emptied with them).
void VoteBodyRoleMap(const BodyRoleMap& detected);
// The bone of `slot`: its setting when set, else the locked vote, else the
// detected one.
std::int32_t ResolveBodyRole(int slot, const BodyRoleMap& detected);
// Passes voted since the samples were last emptied.
std::uint32_t BodyRoleVoteFrames();

}  // namespace sorvane::vr::body_ik
