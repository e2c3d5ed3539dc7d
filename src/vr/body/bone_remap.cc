/*
 * Sorts a body part's palette slots into head bits and per-slot hand weights, and keeps the latest
 * published set of these records for lookup by key. BuildPartRemap works only on its arguments and
 * takes no lock. PublishSampleMaps swaps all three containers under one lock, so no lookup sees a
 * half-finished swap. Each lookup locks separately, so two in a row may straddle a publication.
 */
#include "vr/body/bone_remap.h"

#include <mutex>
#include <utility>

#include "vr/body/body_state_owner.h"

namespace sorvane::vr::body_ik {

namespace {

struct PublishedMaps {
  std::mutex mutex;
  HeadSlotMaskMap masks;
  BoneRemapMap remaps;
  SampleSourceSet sources;
};

PublishedMaps& Published() { return BodyState::Record<PublishedMaps>(); }

}  // namespace

// 107 and 120 fall outside the ranges, so a slot mapped to either counts as a non-head slot.
bool IsHeadBone(std::uint32_t s) {
  return s == 7 || s == 8 || s == 84 || s == 86 || (s >= 104 && s <= 106) ||
         (s >= 108 && s <= 119) || (s >= 121 && s <= 130);
}

// No index has a nonzero weight both here and in RightChainWeight, so a slot follows at most one
// hand.
std::uint8_t LeftChainWeight(std::uint32_t s) {
  switch (s) {
    case 14:
      return 166;
    case 15:
      return 244;
    case 16:
      return 255;
    case 75:
      return 148;
    case 76:
      return 208;
    case 77:
      return 228;
    default:
      return s >= 32 && s <= 48 ? 255 : 0;
  }
}

std::uint8_t RightChainWeight(std::uint32_t s) {
  switch (s) {
    case 10:
      return 166;
    case 11:
      return 244;
    case 12:
      return 255;
    case 71:
      return 148;
    case 72:
      return 208;
    case 73:
      return 228;
    default:
      return s >= 49 && s <= 65 ? 255 : 0;
  }
}

std::uint32_t BuildPartRemap(const std::uint16_t* slot_sources, std::uint32_t slot_count,
                             BoneRemap* remap, HeadSlotMask* mask) {
  *remap = BoneRemap{};
  *mask = HeadSlotMask{};
  std::uint32_t slots = 0;
  std::uint32_t others = 0;
  const std::uint32_t n = slot_count < kMaxDrawSlots ? slot_count : kMaxDrawSlots;
  for (std::uint32_t j = 0; j < n; ++j) {
    const std::uint32_t s = slot_sources[j];
    // Skipped slots keep kNoSlot and zero weights from the reset above, and do not stop a part
    // being head_only.
    if (s >= kMaxSourceBones) continue;
    if (IsHeadBone(s)) {
      // Slot 10 sets bit 2 of byte 1.
      mask->mask[j / 8] |= static_cast<std::uint8_t>(1u << (j % 8));
      mask->has_head = true;
    } else {
      ++others;
    }
    remap->source[j] = static_cast<std::uint16_t>(s);
    remap->left_weight[j] = LeftChainWeight(s);
    remap->right_weight[j] = RightChainWeight(s);
    // If several slots map to the hand, the last one wins.
    if (s == kLeftHandBone) remap->left_hand_slot = static_cast<std::uint16_t>(j);
    if (s == kRightHandBone) remap->right_hand_slot = static_cast<std::uint16_t>(j);
    if (remap->left_weight[j] || remap->right_weight[j]) remap->has_chain_weights = 1;
    ++slots;
  }
  // Sources 7, 0xFFFF, 84 give two slots and head_only; adding 16 clears it.
  mask->head_only = slots > 0 && mask->has_head && others == 0;
  return slots;
}

void PublishSampleMaps(HeadSlotMaskMap& masks, BoneRemapMap& remaps, SampleSourceSet& sources) {
  PublishedMaps& p = Published();
  std::lock_guard lock(p.mutex);
  p.masks.swap(masks);
  p.remaps.swap(remaps);
  p.sources.swap(sources);
}

bool LookupBoneRemap(std::uint32_t entity, std::uint32_t model, BoneRemap* out) {
  if (!out) return false;
  PublishedMaps& p = Published();
  std::lock_guard lock(p.mutex);
  const auto it = p.remaps.find(RemapKey(entity, model));
  // A miss leaves out untouched, unlike LookupHeadSlotMask, which resets it first.
  if (it == p.remaps.end()) return false;
  *out = it->second;
  return true;
}

bool LookupHeadSlotMask(std::uint32_t ctx, std::uint32_t mesh, HeadSlotMask* out) {
  if (!out) return false;
  *out = HeadSlotMask{};
  if (ctx == 0 || mesh == 0) return false;
  PublishedMaps& p = Published();
  std::lock_guard lock(p.mutex);
  const auto it = p.masks.find(RemapKey(ctx, mesh));
  if (it == p.masks.end()) return false;
  *out = it->second;
  // A record without head slots is still copied out, but reported as false.
  return out->has_head;
}

bool IsSkaterSampleSource(std::uint32_t ctx) {
  PublishedMaps& p = Published();
  std::lock_guard lock(p.mutex);
  return p.sources.count(ctx) != 0;
}

}  // namespace sorvane::vr::body_ik
