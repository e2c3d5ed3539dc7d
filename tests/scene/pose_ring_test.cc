// The pose ring store: distances, bracketing and sampling, pushes and the
// period, the bone centroid table over a guest vertex buffer, and pruning.

#include "scene/pose_ring.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "guest_space_fixture.h"

namespace sorvane::native_scene {
namespace {

DrawItem Rigid(float tx = 0.0f) {
  DrawItem item;
  for (int i = 0; i < 16; ++i) item.world[i] = (i % 5 == 0) ? 1.0f : 0.0f;
  item.world[12] = tx;
  return item;
}

// `bones` bones, bone b translated to (base + b, 0, 0).
DrawItem Skinned(int bones, float base = 0.0f) {
  DrawItem item;
  item.bones.assign(12 * std::size_t(bones), 0.0f);
  for (int b = 0; b < bones; ++b) {
    item.bones[12 * b] = item.bones[12 * b + 5] = item.bones[12 * b + 10] = 1.0f;
    item.bones[12 * b + 3] = base + float(b);
  }
  return item;
}

// Pushes rigid poses whose translation x is the pose's time (so a sample
// tells which slots it blended).
void PushTimes(PoseRing& ring, std::initializer_list<double> times) {
  for (double t : times) PushPose(ring, Rigid(float(t)), t, false, 0);
}

double SampleX(const PoseRing& ring, double tau) {
  float world[16] = {};
  EXPECT_TRUE(AccumulatePoseAt(ring, Rigid(), false, tau, 1.0f, {}, world));
  return world[12];
}

class PoseRingTest : public test::GuestSpaceTest {
 protected:
  void SetUp() override {
    GuestSpaceTest::SetUp();
    GetPoseRingStore().clear();
  }
  void TearDown() override {
    GetPoseRingStore().clear();
    GuestSpaceTest::TearDown();
  }
};

TEST_F(PoseRingTest, ANewRingIsEmptyAndMatchesNothing) {
  EXPECT_EQ(FindPoseRing(IdentityRingKey(0x40001000, 0x40002000)), nullptr);
  PoseRing& ring = FindOrCreatePoseRing(IdentityRingKey(0x40001000, 0x40002000));
  EXPECT_EQ(ring.count, 0);
  EXPECT_EQ(ring.head, 0);
  EXPECT_EQ(ring.last_claim, 0u);
  EXPECT_EQ(ring.period, 0.0);
  EXPECT_EQ(PoseRingDistance(ring, Rigid(), 1.0, 10.0, false), kNoPoseMatch);
  EXPECT_EQ(PoseRingDistance(ring, Skinned(2), 1.0, 10.0, true), kNoPoseMatch);

  // The same ring on every lookup, where it was, however many join it.
  for (std::uint32_t k = 0; k < 1000; ++k)
    FindOrCreatePoseRing(OccurrenceRingKey(0x40003000 + 16 * k, 1));
  EXPECT_EQ(&FindOrCreatePoseRing(IdentityRingKey(0x40001000, 0x40002000)), &ring);
  EXPECT_EQ(FindPoseRing(IdentityRingKey(0x40001000, 0x40002000)), &ring);
  EXPECT_EQ(GetPoseRingStore().size(), 1001u);
}

TEST(PoseRingKeys, IdentityAndOccurrenceKeysNeverMeet) {
  EXPECT_EQ(IdentityRingKey(0x40001230, 0x40004560), 0xC0001230'40004560ull);
  EXPECT_EQ(IdentityRingKey(0, 0x40004560), 0x80000000'40004560ull);
  EXPECT_EQ(OccurrenceRingKey(0xFFFFFFFF, 255), 0xFF'FFFFFFFFull);
  EXPECT_EQ(OccurrenceRingKey(0x40004560, 3), 0x40'00456003ull);
}

TEST_F(PoseRingTest, RigidDistanceIsTheLargerOfRotationAndTranslation) {
  struct Case {
    const char* name;
    float rotation_delta;  // added to world[6] (row 1, column 2)
    float translation_delta[3];
    double expected;
  };
  const Case cases[] = {
      {"one rotation element 0.2 apart", 0.2f, {0, 0, 0}, 0.16},
      {"translation 0.5 apart", 0.0f, {0.3f, 0, -0.4f}, 0.25},
      {"rotation wins", 0.3f, {0, 0.2f, 0}, 0.36},
      {"translation wins", 0.1f, {0, 0, 1.5f}, 2.25},
      {"equal poses", 0.0f, {0, 0, 0}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PoseRing ring;
    DrawItem pose = Rigid(2.0f);
    pose.world[6] = 0.1f;
    PushPose(ring, pose, 1.0, false, 0);
    DrawItem item = pose;
    item.world[6] += c.rotation_delta;
    for (int i = 0; i < 3; ++i) item.world[12 + i] += c.translation_delta[i];
    EXPECT_NEAR(PoseRingDistance(ring, item, 1.0, 0.1, false), c.expected, 1e-6);
  }
}

TEST_F(PoseRingTest, ANewestPoseOlderThanMaxAgeMatchesNothing) {
  PoseRing ring;
  PushPose(ring, Rigid(), 2.0, false, 0);
  EXPECT_EQ(PoseRingDistance(ring, Rigid(), 2.25, 0.2, false), kNoPoseMatch);
  EXPECT_EQ(PoseRingDistance(ring, Rigid(), 2.25, 0.25, false), 0.0f);
}

TEST_F(PoseRingTest, SkinnedDistanceUsesBonesWithCentroidsElseBoneZero) {
  PoseRing ring;
  PushPose(ring, Skinned(3), 1.0, true, 0);
  // Item bones 0, 1, 2 moved by 4, 2 and 1 along x.
  DrawItem item = Skinned(3);
  item.bones[3] += 4.0f;
  item.bones[15] += 2.0f;
  item.bones[27] += 1.0f;

  // No centroid table: bone 0.
  EXPECT_EQ(PoseRingDistance(ring, item, 1.0, 0.1, true), 16.0f);
  // Bones 0 and 1 qualify (bone 2's weight is 0.5, not above): the nearer.
  ring.centroids = {{1.0f, {}}, {0.6f, {}}, {0.5f, {}}};
  EXPECT_EQ(PoseRingDistance(ring, item, 1.0, 0.1, true), 4.0f);
  // Only bones below both counts: a table of one entry leaves bone 0.
  ring.centroids = {{1.0f, {}}};
  EXPECT_EQ(PoseRingDistance(ring, item, 1.0, 0.1, true), 16.0f);

  // Another bone count matches nothing, and does not sample.
  const DrawItem other = Skinned(4);
  EXPECT_EQ(PoseRingDistance(ring, other, 1.0, 0.1, true), kNoPoseMatch);
  PushPose(ring, Skinned(3, 1.0f), 1.01, true, 0);
  std::vector<float> palette(other.bones.size(), 0.0f);
  float world[16] = {};
  EXPECT_FALSE(AccumulatePoseAt(ring, other, true, 1.005, 1.0f, palette, world));
  for (float v : palette) EXPECT_EQ(v, 0.0f);

  // A newest pose without a whole bone matches nothing either.
  PoseRing empty_palette;
  PushPose(empty_palette, DrawItem{}, 1.0, true, 0);
  EXPECT_EQ(PoseRingDistance(empty_palette, DrawItem{}, 1.0, 0.1, true), kNoPoseMatch);
}

TEST_F(PoseRingTest, SamplingBracketsTauBetweenTheRightSlots) {
  PoseRing ring;
  PushTimes(ring, {1.0, 1.1, 1.2});  // head 2
  struct Case {
    double tau;
    int older;
    int newer;
    double fraction;
  };
  const Case cases[] = {
      {1.15, 1, 2, 0.5},  // between the two newest
      {1.3, 1, 2, 1.0},   // after the newest: clamped
      {1.05, 0, 1, 0.5},  // one pair back
      {0.9, 0, 1, 0.0},   // before both newest, before all: (head - 2, head - 1) at 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "tau " << c.tau);
    const BracketingPair pair = FindBracketingPair(ring, c.tau);
    EXPECT_EQ(pair.older, c.older);
    EXPECT_EQ(pair.newer, c.newer);
    EXPECT_NEAR(pair.fraction, c.fraction, 1e-9);
    const double expected_x = ring.slots[c.older].time +
                              (ring.slots[c.newer].time - ring.slots[c.older].time) * c.fraction;
    EXPECT_NEAR(SampleX(ring, c.tau), expected_x, 1e-6);
  }

  // Across the wrap of a full ring: 26 pushes leave head 1, and the oldest
  // pose (slot 2) bounds the walk.
  PoseRing full;
  for (int i = 0; i < 26; ++i) PushPose(full, Rigid(float(i)), 10.0 + i, false, 0);
  EXPECT_EQ(full.head, 1);
  EXPECT_EQ(full.count, 24);
  const BracketingPair oldest = FindBracketingPair(full, 0.0);
  EXPECT_EQ(oldest.older, 2);
  EXPECT_EQ(oldest.newer, 3);
  EXPECT_EQ(oldest.fraction, 0.0);
  const BracketingPair wrapped = FindBracketingPair(full, 34.5);
  EXPECT_EQ(wrapped.older, 0);
  EXPECT_EQ(wrapped.newer, 1);
  EXPECT_NEAR(wrapped.fraction, 0.5, 1e-12);
}

TEST_F(PoseRingTest, PosesCloserThanHalfAMillisecondDivideByIt) {
  PoseRing ring;
  PushTimes(ring, {2.0, 2.0002});
  // 0.0001 s in: 0.2 of the way, not 0.5.
  const BracketingPair pair = FindBracketingPair(ring, 2.0001);
  EXPECT_NEAR(pair.fraction, 0.2, 1e-9);
  EXPECT_NEAR(SampleX(ring, 2.0001), 2.0 + 0.0002 * 0.2, 1e-6);
}

TEST_F(PoseRingTest, SamplingAddsTheWeightedBlendToTheAccumulators) {
  PoseRing ring;
  PushPose(ring, Skinned(2, 0.0f), 1.0, true, 0);
  PushPose(ring, Skinned(2, 4.0f), 1.1, true, 0);
  const DrawItem item = Skinned(2);
  std::vector<float> palette(item.bones.size(), 1.0f);
  float world[16] = {};
  ASSERT_TRUE(AccumulatePoseAt(ring, item, true, 1.025, 0.5f, palette, world));
  // Bone translations 0 -> 4 and 1 -> 5 at a quarter, halved, plus 1.
  EXPECT_NEAR(palette[3], 1.0 + 0.5 * 1.0, 1e-6);
  EXPECT_NEAR(palette[15], 1.0 + 0.5 * 2.0, 1e-6);
  EXPECT_NEAR(palette[0], 1.5, 1e-6);  // rotation 1 -> 1
  for (float v : world) EXPECT_EQ(v, 0.0f);
}

TEST_F(PoseRingTest, PushesKeepTheNewest24AndFeedThePeriodWithSaneGaps) {
  // Times chosen so that each gap is exact in double.
  struct Case {
    const char* name;
    std::initializer_list<double> times;
    double period;
  };
  const Case cases[] = {
      {"first gap", {1.0, 1.0625}, 0.0625},
      {"running mean", {1.0, 1.0625, 1.0703125}, 0.75 * 0.0625 + 0.25 * 0.0078125},
      {"gap of exactly 0.1", {0.1, 0.2}, 0.0},
      {"gap of exactly 0.0005", {0.0005, 0.001}, 0.0},
      {"gap below 0.0005", {1.0, 1.0001}, 0.0},
      {"gap back in time", {1.0, 0.95}, 0.0},
      {"previous time 0", {0.0, 0.05}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PoseRing ring;
    PushTimes(ring, c.times);
    EXPECT_EQ(ring.period, c.period);
  }

  PoseRing ring;
  for (int i = 1; i <= 25; ++i) PushPose(ring, Skinned(1, float(i)), i, true, 100 + i);
  EXPECT_EQ(ring.count, 24);
  EXPECT_EQ(ring.head, 0);
  // The 25th took the oldest slot, with its palette, world and generation.
  EXPECT_EQ(ring.slots[0].time, 25.0);
  EXPECT_EQ(ring.slots[0].palette[3], 25.0f);
  EXPECT_EQ(ring.slots[0].shape_generation, 125u);
  EXPECT_EQ(ring.slots[1].time, 2.0);
  // A rigid push leaves no palette in the slot it reuses.
  PushPose(ring, Skinned(1), 26.0, false, 0);
  EXPECT_TRUE(ring.slots[1].palette.empty());

  // A reset starts again at slot 0 and keeps the period.
  PoseRing reset;
  PushTimes(reset, {1.0, 1.0625, 1.125});
  ResetPoseRing(reset);
  EXPECT_EQ(reset.count, 0);
  PushTimes(reset, {5.0});
  EXPECT_EQ(reset.head, 0);
  EXPECT_EQ(reset.count, 1);
  EXPECT_EQ(reset.period, 0.0625);
}

// Vertices of 20 bytes: position (three floats), blend weights at 12 and
// indices at 16.
constexpr std::uint32_t kVertices = 0x40200000;
constexpr std::uint8_t kStride = 20;

class BoneCentroids : public PoseRingTest {
 protected:
  void WriteVertex(std::uint32_t index, float x, float y, float z, const std::uint8_t (&weights)[4],
                   const std::uint8_t (&bones)[4]) {
    const std::uint32_t at = kVertices + index * kStride;
    WriteRow(at, x, y, z, 0.0f);
    for (int k = 0; k < 4; ++k) {
      space_.at(at + 12)[k] = weights[k];
      space_.at(at + 16)[k] = bones[k];
    }
  }
  DrawItem Item(std::uint32_t vertices) {
    DrawItem item;
    item.vb_addr = kVertices;
    item.vb_bytes = vertices * kStride;
    item.stride = kStride;
    item.pos_fmt = 57;
    item.bw_off = 12;
    item.bi_off = 16;
    return item;
  }
};

TEST_F(BoneCentroids, TheTableIsTheWeightedMeanOfEachBonesVertices) {
  space_.Commit(kVertices, 0x1000);
  WriteVertex(0, 1, 2, 3, {255, 0, 0, 0}, {1, 0, 0, 0});
  WriteVertex(1, 3, 2, 1, {255, 0, 0, 0}, {1, 0, 0, 0});
  WriteVertex(2, 5, 5, 5, {51, 0, 0, 0}, {0, 0, 0, 0});     // 0.2 on bone 0: ignored
  WriteVertex(3, 9, 9, 9, {255, 255, 0, 0}, {7, 3, 0, 0});  // bone 7 is past the table
  const float nan = std::numeric_limits<float>::quiet_NaN();
  WriteVertex(4, nan, 0, 0, {255, 0, 0, 0}, {1, 0, 0, 0});  // not a position
  WriteVertex(5, 2, 2, 2, {128, 127, 0, 0}, {2, 2, 0, 0});  // 1.0 on bone 2
  PoseRing ring;
  const DrawItem item = Item(6);
  EnsureBoneCentroids(ring, item, base(), 4);
  ASSERT_EQ(ring.centroids.size(), 4u);
  EXPECT_EQ(ring.centroid_vb_addr, kVertices);
  EXPECT_EQ(ring.centroid_vb_bytes, 6u * kStride);

  struct Expected {
    float weight;
    float centroid[3];
  };
  const Expected expected[4] = {
      {0.2f, {1.0f, 1.0f, 1.0f}},  // raw sum 0.2 x (5, 5, 5), not divided
      {2.0f, {2.0f, 2.0f, 2.0f}},
      {1.0f, {2.0f, 2.0f, 2.0f}},
      {1.0f, {9.0f, 9.0f, 9.0f}},
  };
  for (int b = 0; b < 4; ++b) {
    SCOPED_TRACE(testing::Message() << "bone " << b);
    EXPECT_NEAR(ring.centroids[b].weight, expected[b].weight, 1e-6);
    for (int i = 0; i < 3; ++i)
      EXPECT_NEAR(ring.centroids[b].centroid[i], expected[b].centroid[i], 1e-5);
  }

  // Built once per buffer: the same buffer keeps the table, another rebuilds.
  EnsureBoneCentroids(ring, item, base(), 2);
  EXPECT_EQ(ring.centroids.size(), 4u);
  EnsureBoneCentroids(ring, Item(2), base(), 2);
  ASSERT_EQ(ring.centroids.size(), 2u);
  EXPECT_NEAR(ring.centroids[1].weight, 2.0f, 1e-6);
  EXPECT_EQ(ring.centroids[0].weight, 0.0f);
}

TEST_F(BoneCentroids, TheBuildStopsAtTheFirstVertexThatDoesNotDecode) {
  // Pages 0 and 2 of the buffer are there, page 1 is not: what lies past
  // the hole is never reached.
  space_.Commit(kVertices, 0x1000);
  space_.Commit(kVertices + 0x2000, 0x1000);
  const std::uint32_t past_hole = 0x2000 / kStride + 1;
  WriteVertex(0, 1, 1, 1, {255, 0, 0, 0}, {0, 0, 0, 0});
  WriteVertex(past_hole, 1, 1, 1, {255, 0, 0, 0}, {1, 0, 0, 0});
  PoseRing ring;
  EnsureBoneCentroids(ring, Item(past_hole + 1), base(), 2);
  ASSERT_EQ(ring.centroids.size(), 2u);
  EXPECT_NEAR(ring.centroids[0].weight, 1.0f, 1e-6);
  EXPECT_EQ(ring.centroids[1].weight, 0.0f);
}

TEST_F(BoneCentroids, AtMost200000VerticesAreRead) {
  space_.Commit(kVertices, 200001u * kStride);
  WriteVertex(199999, 1, 1, 1, {255, 0, 0, 0}, {0, 0, 0, 0});
  WriteVertex(200000, 1, 1, 1, {255, 0, 0, 0}, {1, 0, 0, 0});
  PoseRing ring;
  EnsureBoneCentroids(ring, Item(200001), base(), 2);
  EXPECT_NEAR(ring.centroids[0].weight, 1.0f, 1e-6);
  EXPECT_EQ(ring.centroids[1].weight, 0.0f);
}

TEST_F(BoneCentroids, WithoutBlendWeightsNoTableIsBuiltAndBoneZeroDecides) {
  space_.Commit(kVertices, 0x1000);
  WriteVertex(0, 1, 1, 1, {255, 0, 0, 0}, {1, 0, 0, 0});
  PoseRing ring;
  DrawItem item = Item(1);
  item.bw_off = 0;
  EnsureBoneCentroids(ring, item, base(), 2);
  EXPECT_TRUE(ring.centroids.empty());
  EXPECT_EQ(ring.centroid_vb_addr, 0u);
  // Bone 1 is nearer, but without a table only bone 0 counts.
  PushPose(ring, Skinned(2), 1.0, true, 0);
  DrawItem moved = Skinned(2);
  moved.bones[3] += 3.0f;
  moved.bones[15] += 1.0f;
  EXPECT_EQ(PoseRingDistance(ring, moved, 1.0, 0.1, true), 9.0f);
}

TEST_F(PoseRingTest, PruningStartsAbove2048RingsAndTakesTheLongUnclaimed) {
  constexpr std::uint64_t kFrame = 1000;
  PoseRingStore& store = GetPoseRingStore();
  // Claimed 60 frames ago (kept) and 61 frames ago (stale), alternately.
  for (std::uint32_t i = 0; i < 2048; ++i) {
    FindOrCreatePoseRing(OccurrenceRingKey(0x40000000 + 16 * i, 0)).last_claim =
        kFrame - 60 - (i & 1);
  }
  PrunePoseRings(kFrame);
  EXPECT_EQ(store.size(), 2048u);

  FindOrCreatePoseRing(OccurrenceRingKey(0x50000000, 0)).last_claim = 0;  // never claimed
  PrunePoseRings(kFrame);
  EXPECT_EQ(store.size(), 1024u);
  for (const auto& [key, ring] : store) EXPECT_EQ(ring.last_claim, kFrame - 60) << key;
}

}  // namespace
}  // namespace sorvane::native_scene
