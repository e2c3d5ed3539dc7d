#pragma once

// The arm chains of the local skater: per side the source palette indices
// from the shoulder to the hand, and the hand with its finger bones.
//
// Threads: plain values; built and read on the guest render thread.

#include <cstdint>
#include <limits>

namespace sorvane::vr::body_ik {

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

}  // namespace sorvane::vr::body_ik
