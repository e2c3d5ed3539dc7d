// The arm chains of the skater on the arm rig: the shared skin of two
// bones, the direct map and its scores, the named search over skeleton
// records and the checks that fail a side.

#include "vr/body/arm_chains.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <mutex>
#include <vector>

#include "arm_rig.h"
#include "vr/body/body.h"

namespace sorvane::vr::body_ik {
namespace {

using test::kLeftArm;
using test::kRightArm;

// Tests how the arm chains of a skeleton are found and scored from skin samples. Two bones are
// linked by the weight they share in the samples; a side's score adds up these links along its
// seven bones together with distance terms, and a side that fails a check scores minus infinity.
// One way to a map uses fixed bone numbers, the other searches skeleton records, and both are
// compared on the same rig. The tests write the skater, capture it, then hold the sample lock
// while they read or edit the shared store and bone table.
SkinSample Shared(std::int16_t a, std::int16_t b, std::uint8_t weight) {
  SkinSample s;
  s.bone[0] = a;
  s.weight[0] = weight;
  s.bone[1] = b;
  s.weight[1] = weight;
  return s;
}

// Straight-line distance between two bone centroids, used to work out the expected score
// independently of the scoring code.
float Distance(const BoneSampleTable& t, int a, int b) {
  const float* p = t.bones[a].model_centroid;
  const float* q = t.bones[b].model_centroid;
  return std::sqrt((p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]) +
                   (p[2] - q[2]) * (p[2] - q[2]));
}

// The last of the seven entries is the hand; the order along the arm matters as much as the
// members.
void ExpectChain(const ArmChainSide& side, const std::int32_t (&chain)[7]) {
  EXPECT_TRUE(side.valid);
  for (int k = 0; k < 7; ++k) EXPECT_EQ(side.chain[k], chain[k]) << k;
}

class ArmChainsTest : public test::ArmRigTest {};

TEST_F(ArmChainsTest, SharedSkinSumsTheSmallerLargestWeightsAndClamps) {
  WriteSkater();
  Capture();
  std::lock_guard lock(SampleMutex());
  EXPECT_EQ(SharedSkinWeight(9, 71), 510);
  EXPECT_EQ(SharedSkinWeight(71, 9), 510);
  EXPECT_EQ(SharedSkinWeight(2, 3), 1020);
  EXPECT_EQ(SharedSkinWeight(9, 10), 0);  // never in one sample
  EXPECT_EQ(SharedSkinWeight(9, 9), 0);
  EXPECT_EQ(SharedSkinWeight(-1, 9), 0);
  // A bone twice in one sample counts with its largest weight; past 65535
  // only the clamped form stops.
  SkinSample twice = Shared(20, 21, 200);
  // Bone 20 now holds 200 and 250 in the same sample. Its largest, 250, is compared with bone 21's
  // 200, so the pair gets 200; counting both slots would give 400.
  twice.bone[2] = 20;
  twice.weight[2] = 250;
  SampleStore().samples.push_back(twice);
  // 300 samples of 255 make 76500, which no longer fits in 16 bits.
  for (int i = 0; i < 300; ++i) SampleStore().samples.push_back(Shared(22, 23, 255));
  EXPECT_EQ(SharedSkinWeight(20, 21), 200);
  EXPECT_EQ(SkinPairWeightUnclamped(22, 23), 76500u);
  EXPECT_EQ(SharedSkinWeight(22, 23), 65535);
}

TEST_F(ArmChainsTest, TheDirectMapIsValidOnTheRig) {
  WriteSkater();
  Capture();
  std::lock_guard lock(SampleMutex());
  const ArmChainMap direct = MakeDirectArmChainMap(*table_);
  ASSERT_TRUE(direct.valid);
  ExpectChain(direct.sides[0], kLeftArm);
  ExpectChain(direct.sides[1], kRightArm);
  for (int side = 0; side < 2; ++side) {
    ASSERT_EQ(direct.sides[side].hand_chain_count, 18u);
    EXPECT_EQ(direct.sides[side].hand_chain[0], direct.sides[side].chain[6]);
    for (int k = 1; k < 18; ++k) {
      // The entries after the hand are consecutive: 32 to 48 on the left and 49 to 65 on the
      // right.
      EXPECT_EQ(direct.sides[side].hand_chain[k], (side == 0 ? 31 : 48) + k);
    }
  }
  // The right arm: one pair of 510, five of 255, then reach and balance.
  const float h = table_->height;
  const float d = Distance(*table_, 9, 12);
  const float a = Distance(*table_, 9, 71);
  const float b = Distance(*table_, 72, 12);
  // Each of the six neighbour pairs adds log(1 + shared weight), so 510 gives log 511 and 255
  // gives log 256. The reach term stops growing at one body height, and unequal end segments cost
  // a quarter of their difference.
  const float right = std::log(511.0f) + 5.0f * std::log(256.0f) + 2.0f * std::min(1.0f, d / h) -
                      0.25f * std::fabs(a - b);
  EXPECT_NEAR(ScoreArmChainSide(*table_, direct.sides[1]), right, 1e-4f);
  EXPECT_FLOAT_EQ(direct.score, ScoreArmChainSide(*table_, direct.sides[0]) + right);
}

TEST_F(ArmChainsTest, ANeighbourPairNeedsASharedWeightOfEight) {
  WriteSkater({.left_arm_shares = false});
  Capture();
  std::lock_guard lock(SampleMutex());
  // Kept as the starting point for each row, so samples added for one row do not count in the
  // next.
  const std::vector<SkinSample> base = SampleStore().samples;
  EXPECT_FALSE(MakeDirectArmChainMap(*table_).valid);
  struct Row {
    std::vector<std::uint8_t> parts;  // samples sharing (14, 76)
    bool valid;
  } rows[] = {{{7}, false}, {{3, 4}, false}, {{8}, true}, {{4, 4}, true}};
  // The shared weight is a sum over samples: 3 + 4 = 7 falls short while 4 + 4 = 8 is enough,
  // although no single sample reaches 8.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.parts.size() * 100 + row.parts[0]);
    SkaterSampleStore& store = SampleStore();
    store.samples = base;
    for (int k = 0; k < 6; ++k) {
      // The pair (14, 76) gets the row's weights and the other five get a full 255, so it alone
      // decides whether the side passes.
      if (kLeftArm[k] == 14) {
        for (std::uint8_t w : row.parts) store.samples.push_back(Shared(14, 76, w));
      } else {
        store.samples.push_back(Shared(static_cast<std::int16_t>(kLeftArm[k]),
                                       static_cast<std::int16_t>(kLeftArm[k + 1]), 255));
      }
    }
    store.pair_weights_ready = false;  // the samples changed in place
    ArmChainSide left;
    // The side is filled in by hand, because the map built from fixed numbers may be invalid in
    // this row and the score has to be tested on its own.
    for (int k = 0; k < 7; ++k) left.chain[k] = kLeftArm[k];
    left.valid = true;
    EXPECT_EQ(std::isfinite(ScoreArmChainSide(*table_, left)), row.valid);
    EXPECT_EQ(MakeDirectArmChainMap(*table_).valid, row.valid);
  }
}

TEST_F(ArmChainsTest, ASideFailsOnBadEntriesAndShoulderHandSpan) {
  WriteSkater();
  Capture();
  std::lock_guard lock(SampleMutex());
  const ArmChainMap direct = MakeDirectArmChainMap(*table_);
  ASSERT_TRUE(direct.valid);
  ArmChainSide repeated = direct.sides[1];
  // The same bone twice in a row, which cannot be a chain.
  repeated.chain[2] = repeated.chain[1];
  ArmChainSide outside = direct.sides[1];
  // An index beyond the bone table, which must fail the side before it is used to look anything
  // up.
  outside.chain[4] = 512;
  ArmChainSide unset = direct.sides[1];
  unset.valid = false;
  for (const ArmChainSide* side : {&repeated, &outside, &unset}) {
    EXPECT_EQ(ScoreArmChainSide(*table_, *side), -INFINITY);
  }

  // The hand moved along -x from the shoulder: 1.19·height still scores,
  // 1.3·height fails the side and with it the map.
  const float h = table_->height;
  const float* shoulder = table_->bones[9].model_centroid;
  for (float span : {1.19f, 1.3f}) {
    SCOPED_TRACE(span);
    // Edits the table in place. All three coordinates are set from the unmoved shoulder on each
    // pass, so the second span does not add to the first.
    float* hand = table_->bones[12].model_centroid;
    hand[0] = shoulder[0] - span * h;
    hand[1] = shoulder[1];
    hand[2] = shoulder[2];
    // The two spans lie on either side of the limit; the exact limit value is not tested.
    const bool scores = span < 1.2f;
    EXPECT_EQ(std::isfinite(ScoreArmChainSide(*table_, direct.sides[1])), scores);
    EXPECT_EQ(MakeDirectArmChainMap(*table_).valid, scores);
  }
}

// A skeleton record holding the rig's arms at `offset`: side 0 at local
// bones offset..offset+6, side 1 at offset+24..offset+30; with `fingers`
// the local bones after each hand map to the finger sources.
SkeletonRecord ArmRecord(std::uint32_t bone_count, std::uint32_t offset, bool fingers) {
  SkeletonRecord r;
  r.bone_count = bone_count;
  auto use = [&r](std::uint32_t local, std::int32_t source) {
    r.used[local] = 1;
    r.source[local] = static_cast<std::int16_t>(source);
  };
  // Side 1 begins 24 local bones after side 0, which leaves room for seven arm bones and 17 finger
  // bones per side.
  for (std::uint32_t k = 0; k < 7; ++k) {
    use(offset + k, kLeftArm[k]);
    use(offset + 24 + k, kRightArm[k]);
  }
  if (fingers) {
    for (std::uint32_t k = 7; k < 24; ++k) {
      use(offset + k, static_cast<std::int32_t>(25 + k));       // 32..48
      use(offset + 24 + k, static_cast<std::int32_t>(42 + k));  // 49..65
    }
  }
  return r;
}

TEST_F(ArmChainsTest, TheNamedSearchNeedsTheWholeSpanAndKeepsTheFirstOfEquals) {
  WriteSkater();
  Capture();
  std::lock_guard lock(SampleMutex());
  const ArmChainMap direct = MakeDirectArmChainMap(*table_);
  struct Row {
    std::uint32_t bone_count, offset;
    bool found;
  } rows[] = {{47, 0, false}, {48, 0, true}, {51, 4, false},
              {52, 4, true},  {60, 8, true}, {60, 6, false}};
  // A record needs offset + 48 bones, even though the arms end at offset + 30: 51 is too few for
  // offset 4 and 52 is enough. Offset 6 would fit in 60 bones and is still not found, so the arms
  // must also begin at an offset the search tries.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bone_count * 100 + row.offset);
    SampleStore().skeletons = {ArmRecord(row.bone_count, row.offset, false)};
    const ArmChainMap named = FindNamedArmChainMap(*table_);
    ASSERT_EQ(named.valid, row.found);
    if (!row.found) {
      EXPECT_EQ(named.score, -INFINITY);
      continue;
    }
    ExpectChain(named.sides[0], kLeftArm);
    ExpectChain(named.sides[1], kRightArm);
    // Exact equality holds because both maps have the same chains, so the way a map was found adds
    // nothing to its score.
    EXPECT_EQ(named.score, direct.score);
    EXPECT_EQ(named.sides[0].hand_chain_count, 1u);  // the hand alone
    EXPECT_EQ(named.sides[0].hand_chain[0], 16);
  }

  // Equal scores: the earlier record stays, whichever it is.
  SampleStore().skeletons = {ArmRecord(48, 0, false), ArmRecord(48, 0, true)};
  // The two records differ in their finger bones alone, which do not affect the score, so the hand
  // chain count tells which record was kept.
  EXPECT_EQ(FindNamedArmChainMap(*table_).sides[1].hand_chain_count, 1u);
  SampleStore().skeletons = {ArmRecord(48, 0, true), ArmRecord(48, 0, false)};
  const ArmChainMap first = FindNamedArmChainMap(*table_);
  ASSERT_EQ(first.sides[1].hand_chain_count, 18u);
  EXPECT_EQ(first.sides[1].hand_chain[0], 12);
  EXPECT_EQ(first.sides[1].hand_chain[17], 65);
  EXPECT_EQ(first.sides[0].hand_chain[17], 48);
}

}  // namespace
}  // namespace sorvane::vr::body_ik
