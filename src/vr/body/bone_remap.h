#pragma once

// The per-draw records of the local skater's meshes and the fixed roles of
// the skater skeleton's source palette indices: BoneRemap (palette slot to
// source index with the hand-chain weights), the head slot masks and the
// set of sampled instance context keys. BuildSamples builds new maps and
// swaps them in whole; the renderer's lookups copy one record.
//
// Threads: the published maps are guarded by the sample publication mutex,
// held only for one swap or one copy (guest render thread and "GPU
// Commands" thread).

#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "vr/body/body.h"
#include "vr/body/body_render_ops.h"

namespace sorvane::vr::body_ik {

bool IsSkaterSampleSource(std::uint32_t ctx);

bool LookupHeadSlotMask(std::uint32_t ctx, std::uint32_t mesh, HeadSlotMask* out);

// Left and right hands of the skeleton.
inline constexpr std::uint32_t kLeftHandBone = 16;
inline constexpr std::uint32_t kRightHandBone = 12;
inline constexpr std::uint16_t kNoSlot = 0xFFFF;

bool IsHeadBone(std::uint32_t source);
// The share (of 255) with which a slot of this source index follows the
// left or right hand.
std::uint8_t LeftChainWeight(std::uint32_t source);
std::uint8_t RightChainWeight(std::uint32_t source);

struct BoneRemap {
  std::uint8_t left_weight[kMaxDrawSlots] = {};
  std::uint8_t right_weight[kMaxDrawSlots] = {};
  std::uint16_t source[kMaxDrawSlots];
  std::uint16_t left_hand_slot = kNoSlot;
  std::uint16_t right_hand_slot = kNoSlot;
  std::uint8_t has_chain_weights = 0;
  BoneRemap() {
    for (std::uint16_t& s : source) s = kNoSlot;
  }
};

// 64-bit FNV-1a over the key's eight bytes.
struct Fnv1aKeyHash {
  std::size_t operator()(std::uint64_t key) const {
    std::uint64_t h = 0xCBF29CE484222325ull;
    for (int i = 0; i < 8; ++i) {
      h ^= (key >> (8 * i)) & 0xFF;
      h *= 0x100000001B3ull;
    }
    return static_cast<std::size_t>(h);
  }
};

using BoneRemapMap = std::unordered_map<std::uint64_t, BoneRemap, Fnv1aKeyHash>;
using HeadSlotMaskMap = std::unordered_map<std::uint64_t, HeadSlotMask, Fnv1aKeyHash>;
using SampleSourceSet = std::unordered_set<std::uint32_t, Fnv1aKeyHash>;

// The draw key of (entity, model): entity·2³² + model.
inline std::uint64_t RemapKey(std::uint32_t entity, std::uint32_t model) {
  return (std::uint64_t{entity} << 32) | model;
}

// The remap and head mask of one body part from its slots' source indices
// (0xFFFF or above 511 for an unmapped slot; only the first 128 slots
// count). Returns the number of mapped slots.
std::uint32_t BuildPartRemap(const std::uint16_t* slot_sources, std::uint32_t slot_count,
                             BoneRemap* remap, HeadSlotMask* mask);

// Swaps the three containers with the published ones (the old contents
// come back in the arguments).
void PublishSampleMaps(HeadSlotMaskMap& masks, BoneRemapMap& remaps, SampleSourceSet& sources);

// A copy of the record of (entity, model); false when out is null or none.
bool LookupBoneRemap(std::uint32_t entity, std::uint32_t model, BoneRemap* out);

}  // namespace sorvane::vr::body_ik
