// The per-draw records of the skater's meshes: the remap of slots to source
// bones with the hand-chain weights, the head slot mask, and their
// publication and lookups.

#include "vr/body/body_state.h"
#include "vr/body/bone_remap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "vr/body/guest_pass.h"

namespace sorvane::vr::body_ik {
namespace {

// Published maps are shared state that outlives a test, so both ends of each test clear them.
class BoneRemapTest : public testing::Test {
 protected:
  void SetUp() override { ResetBodyStateForTesting(); }
  void TearDown() override { ResetBodyStateForTesting(); }
};

TEST_F(BoneRemapTest, FixedTablesGiveTheSkeletonRoles) {
  for (std::uint32_t s : {7u, 8u, 84u, 86u, 104u, 106u, 108u, 119u, 121u, 130u}) {
    EXPECT_TRUE(IsHeadBone(s)) << s;
  }
  // Mostly the direct neighbours of the head bones, such as 6 and 9 around 7 and 8, where a range
  // that is one too wide would show.
  for (std::uint32_t s : {0u, 6u, 9u, 85u, 107u, 120u, 131u, 511u}) EXPECT_FALSE(IsHeadBone(s)) << s;
  // The two arms mirror each other under different source numbers: 14 weighs 166 on the left as 10
  // does on the right, and 75 pairs with 71 at 148. No source listed here weighs on both sides.
  const struct {
    std::uint32_t source;
    std::uint8_t left, right;
  } kWeights[] = {{13, 0, 0},    {14, 166, 0},  {15, 244, 0},  {16, 255, 0},  {75, 148, 0},
                  {76, 208, 0},  {77, 228, 0},  {32, 255, 0},  {48, 255, 0},  {9, 0, 0},
                  {10, 0, 166},  {11, 0, 244},  {12, 0, 255},  {71, 0, 148},  {72, 0, 208},
                  {73, 0, 228},  {49, 0, 255},  {65, 0, 255},  {66, 0, 0},    {31, 0, 0}};
  for (const auto& w : kWeights) {
    SCOPED_TRACE(w.source);
    EXPECT_EQ(LeftChainWeight(w.source), w.left);
    EXPECT_EQ(RightChainWeight(w.source), w.right);
  }
}

TEST_F(BoneRemapTest, APartRemapCoversTheFirst128SlotsAndSkipsBadSources) {
  std::vector<std::uint16_t> sources(200);
  for (std::uint32_t j = 0; j < 200; ++j) sources[j] = static_cast<std::uint16_t>(j);
  // 600 is no usable source bone, so slot 5 stays unmapped and the count is 128 slots less one,
  // 127, although 200 sources were given.
  sources[5] = 600;
  BoneRemap remap;
  HeadSlotMask mask;
  EXPECT_EQ(BuildPartRemap(sources.data(), 200, &remap, &mask), 127u);
  for (std::uint32_t j = 0; j < kMaxDrawSlots; ++j) {
    EXPECT_EQ(remap.source[j], j == 5 ? kNoSlot : j) << j;
  }
  EXPECT_EQ(remap.left_weight[5], 0);
  EXPECT_EQ(remap.right_weight[5], 0);
  EXPECT_EQ(remap.left_weight[14], 166);
  EXPECT_EQ(remap.right_weight[73], 228);
  // Slot and source number are equal in this part, so the hand slots 16 and 12 are also the source
  // bones of the hands.
  EXPECT_EQ(remap.left_hand_slot, 16);
  EXPECT_EQ(remap.right_hand_slot, 12);
  EXPECT_EQ(remap.has_chain_weights, 1);
  EXPECT_TRUE(mask.has_head);
  EXPECT_FALSE(mask.head_only);
  // Slot s is bit s % 8 of byte s / 8: slot 7 is the top bit of byte 0, slot 8 the lowest bit of
  // byte 1.
  EXPECT_EQ(mask.mask[0], 0x80);  // slot 7
  EXPECT_EQ(mask.mask[1], 0x01);  // slot 8

  // The last slot of the left hand wins.
  std::vector<std::uint16_t> hands(12, 0);
  hands[3] = 16;
  hands[9] = 16;
  // The outputs of the first build are passed in again uncleared, so the right hand slot 12 and
  // the head flag must be overwritten.
  BuildPartRemap(hands.data(), 12, &remap, &mask);
  EXPECT_EQ(remap.left_hand_slot, 9);
  EXPECT_EQ(remap.right_hand_slot, kNoSlot);
  EXPECT_FALSE(mask.has_head);
}

TEST_F(BoneRemapTest, HeadOnlyNeedsEveryMappedSlotInTheHeadSet) {
  // The unusable 600 does not count against head_only; the other three are head bones.
  std::vector<std::uint16_t> head = {7, 84, 600, 130};
  BoneRemap remap;
  HeadSlotMask mask;
  EXPECT_EQ(BuildPartRemap(head.data(), 4, &remap, &mask), 3u);
  EXPECT_TRUE(mask.has_head);
  EXPECT_TRUE(mask.head_only);
  EXPECT_EQ(remap.has_chain_weights, 0);
  head.push_back(3);  // one torso slot
  BuildPartRemap(head.data(), 5, &remap, &mask);
  EXPECT_TRUE(mask.has_head);
  EXPECT_FALSE(mask.head_only);
  // With no slot mapped at all, head_only is false, although no slot lies outside the head set.
  std::vector<std::uint16_t> none = {600, kNoSlot};
  BuildPartRemap(none.data(), 2, &remap, &mask);
  EXPECT_FALSE(mask.head_only);
}

TEST_F(BoneRemapTest, LookupsCopyThePublishedRecords) {
  constexpr std::uint32_t kEntity = 0x40040000;
  constexpr std::uint32_t kModel = 0x40060000;
  HeadSlotMaskMap masks;
  BoneRemapMap remaps;
  SampleSourceSet sources;
  std::vector<std::uint16_t> slots = {7, 16};
  BoneRemap remap;
  HeadSlotMask mask;
  BuildPartRemap(slots.data(), 2, &remap, &mask);
  masks[RemapKey(kEntity, kModel)] = mask;
  remaps[RemapKey(kEntity, kModel)] = remap;
  remaps[RemapKey(0, 0)] = remap;
  // Planted so that the lookup with model 0 below fails because of its argument and not for want
  // of a record.
  masks[RemapKey(kEntity, 0)] = mask;
  sources.insert(kEntity);
  PublishSampleMaps(masks, remaps, sources);

  BoneRemap got;
  ASSERT_TRUE(LookupBoneRemap(kEntity, kModel, &got));
  EXPECT_EQ(got.left_hand_slot, 1);
  EXPECT_EQ(got.source[0], 7);
  EXPECT_TRUE(LookupBoneRemap(0, 0, &got));  // zero keys are looked up too
  EXPECT_FALSE(LookupBoneRemap(kEntity, kModel + 4, &got));
  // This key has a record, so the refusal comes from the null output alone.
  EXPECT_FALSE(LookupBoneRemap(kEntity, kModel, nullptr));

  HeadSlotMask out;
  EXPECT_TRUE(LookupHeadSlotMask(kEntity, kModel, &out));
  EXPECT_TRUE(out.has_head);
  EXPECT_EQ(out.mask[0], 0x01);
  // Model 0 clears the record and finds nothing, even with a record there.
  EXPECT_FALSE(LookupHeadSlotMask(kEntity, 0, &out));
  // `out` still held the head flag from the lookup before, so false here shows that the failed
  // lookup cleared it.
  EXPECT_FALSE(out.has_head);
  EXPECT_EQ(out.mask[0], 0);
  EXPECT_TRUE(IsSkaterSampleSource(kEntity));
  EXPECT_FALSE(IsSkaterSampleSource(kModel));

  // A new publication replaces every record.
  HeadSlotMaskMap no_masks;
  BoneRemapMap no_remaps;
  SampleSourceSet no_sources;
  PublishSampleMaps(no_masks, no_remaps, no_sources);
  EXPECT_FALSE(LookupBoneRemap(kEntity, kModel, &got));
  EXPECT_FALSE(IsSkaterSampleSource(kEntity));
}

}  // namespace
}  // namespace sorvane::vr::body_ik
