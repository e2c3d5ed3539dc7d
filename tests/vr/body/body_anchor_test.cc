// The body camera anchor over a hand-made bone table: the eye offsets and
// the deviation correction scaled by the skater, the first build's
// smoothing, the position jump gate, the held eye height, the heading
// sample; the ragdoll camera, its recovery and the hard respawn reset.

#include "vr/body/body_anchor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <mutex>

#include "fake_host.h"
#include "qel_test/log_capture.h"
#include "vr/body/board_mappings.h"
#include "vr/body/board_ownership.h"
#include "vr/body/body_math.h"
#include "vr/body/body_state.h"
#include "vr/body/bone_sample_table.h"
#include "vr/body/local_skater.h"
#include "vr/body/render_stream_state.h"

namespace sorvane::vr::body_ik {
namespace {

constexpr std::uint32_t kSkater = 0x40E00000;
constexpr std::uint32_t kOther = 0x40D00000;
constexpr float kNeck[3] = {0.0f, 1.5f, 0.0f};
constexpr float kPelvis[3] = {0.0f, 1.0f, 0.0f};
constexpr std::int64_t kMs = 1'000'000;

Matrix Translation(float x, float y, float z) {
  Matrix m = kIdentityMatrix;
  m.m[12] = x;
  m.m[13] = y;
  m.m[14] = z;
  return m;
}

Matrix RotationY(float angle, float x = 0, float y = 0, float z = 0) {
  Matrix m = Translation(x, y, z);
  m.m[0] = std::cos(angle);
  m.m[2] = -std::sin(angle);
  m.m[8] = std::sin(angle);
  m.m[10] = std::cos(angle);
  return m;
}

void ExpectTranslation(const Matrix& m, float x, float y, float z, float tolerance = 1e-5f) {
  EXPECT_NEAR(m.m[12], x, tolerance);
  EXPECT_NEAR(m.m[13], y, tolerance);
  EXPECT_NEAR(m.m[14], z, tolerance);
}

void ExpectNear(const Matrix& a, const Matrix& b, float tolerance = 1e-5f) {
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(a.m[i], b.m[i], tolerance) << i;
}

class BodyAnchorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetBodyStateForTesting();
    Confirm(kSkater);
    snapshot_.headValid = true;
    snapshot_.gameCameraFresh = true;
    table_.height = 1.6f;
    table_.world_height = 1.75f;
    table_.chest_valid = 1;
    table_.chest_centre[1] = 1.3f;
    for (std::uint32_t b = 5; b <= 8; ++b) table_.palette_valid[b] = 1;
    SetNeck(kNeck[0], kNeck[1], kNeck[2]);
    table_.palette[1] = Translation(kPelvis[0], kPelvis[1], kPelvis[2]);
    table_.palette_valid[1] = 1;
    table_.bones[1].valid = 1;
    for (int a = 0; a < 3; ++a) table_.bones[1].world_centroid[a] = kPelvis[a];
  }
  void TearDown() override { ResetBodyStateForTesting(); }

  static void Confirm(std::uint32_t entity) {
    std::lock_guard lock(LocalSkaterMutex());
    LocalSkater().confirmed = entity;
    LocalSkater().anchor_valid = false;
  }
  // Neck (bone 8 centroid) and head pose at the same point.
  void SetNeck(float x, float y, float z) {
    table_.bones[8].valid = 1;
    table_.bones[8].world_centroid[0] = x;
    table_.bones[8].world_centroid[1] = y;
    table_.bones[8].world_centroid[2] = z;
    table_.palette[8] = Translation(x, y, z);
  }
  bool Build(Matrix* anchor, std::uint32_t entity = kSkater) {
    return MakeBodyCameraAnchor(table_, snapshot_, entity, nullptr, false, anchor);
  }
  Matrix BuildOk() {
    Matrix anchor = kIdentityMatrix;
    EXPECT_TRUE(Build(&anchor));
    return anchor;
  }
  // The correction target of one build after `dt_ns`, from the smoothing
  // it applied.
  float CorrectionTargetX(std::int64_t dt_ns) {
    const float before = AnchorLock().correction[0];
    host_.AdvanceNs(dt_ns);
    BuildOk();
    const BodyAnchorLock& lock = AnchorLock();
    const double tau = lock.deviation_since_ns != 0 ? 0.11 : 0.095;
    const double alpha = 1.0 - std::exp(-std::min(dt_ns / 1e9, 0.1) / tau);
    return static_cast<float>(before + (lock.correction[0] - before) / alpha);
  }

  test::FakeHost host_;
  TrackingSnapshot snapshot_;
  BoneSampleTable table_;
};

TEST_F(BodyAnchorTest, EyeOffsetsThresholdAndCapScaleWithTheSkater) {
  const struct {
    float world_height;
    float shift;  // of the neck along x, the pelvis still
    double hold_s;
    float target;
  } kCases[] = {
      {1.75f, 0.2f, 0.30, 0.2f * 0.04f / 0.26f},
      {1.75f, 0.2f, 0.52, 0.2f},
      {1.75f, 0.15f, 0.60, 0.0f},  // within 0.16: no deviation
      {1.75f, 0.5f, 0.60, 0.32f},  // capped
      {3.5f, 0.4f, 0.30, 0.4f * 0.04f / 0.26f},
      {3.5f, 0.3f, 0.60, 0.0f},  // within 0.32
      {3.5f, 0.34f, 0.52, 0.34f},
      {3.5f, 0.8f, 0.60, 0.64f},  // capped
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.world_height << " " << c.shift << " " << c.hold_s);
    ResetBodyStateForTesting();
    Confirm(kSkater);
    table_.world_height = c.world_height;
    const float n = c.world_height / 1.75f;
    SetNeck(kNeck[0], kNeck[1], kNeck[2]);
    host_.AdvanceNs(1000 * kMs);
    // The first build locks the eye: neck, up 0.11·N, forward (-z) 0.12·N.
    const Matrix first = BuildOk();
    ExpectTranslation(first, 0.0f, 1.5f + 0.11f * n, -0.12f * n);
    EXPECT_TRUE(AnchorLock().pelvis_offset_valid);

    SetNeck(kNeck[0] + c.shift, kNeck[1], kNeck[2]);
    host_.AdvanceNs(10 * kMs);
    BuildOk();  // the deviation, if any, starts here
    host_.AdvanceNs(static_cast<std::int64_t>((c.hold_s - 0.1) * 1e9));
    BuildOk();
    EXPECT_NEAR(CorrectionTargetX(100 * kMs), c.target, 2e-4f);
    EXPECT_EQ(AnchorLock().deviation_since_ns != 0, c.target != 0.0f);
  }
}

TEST_F(BodyAnchorTest, AFirstBuildSmoothsWithASixtiethOfASecond) {
  const Matrix first = BuildOk();
  // A correction left over, the continuity cleared but the correction kept:
  // the next build is a first one, not deviating.
  BodyAnchorLock& lock = AnchorLock();
  lock.correction[0] = 0.1f;
  lock.last_time_ns = 0;
  host_.AdvanceNs(50 * kMs);
  const Matrix next = BuildOk();
  const double alpha = 1.0 - std::exp(-(1.0 / 60.0) / 0.095);
  EXPECT_NEAR(alpha, 0.161, 5e-4);
  EXPECT_NEAR(lock.correction[0], 0.1 * (1.0 - alpha), 1e-6);
  EXPECT_NEAR(next.m[12] - first.m[12], 0.1 * (1.0 - alpha), 1e-6);
  EXPECT_EQ(lock.last_time_ns, static_cast<std::uint64_t>(host_.now_ns));

  // Clearing the continuity keeps the offsets.
  lock.deviation_since_ns = 5;
  ClearBodyAnchorLockContinuity();
  EXPECT_EQ(lock.correction[0], 0.0f);
  EXPECT_EQ(lock.deviation_since_ns, 0u);
  EXPECT_EQ(lock.last_time_ns, 0u);
  EXPECT_TRUE(lock.pelvis_offset_valid);
  EXPECT_TRUE(lock.valid);
}

TEST_F(BodyAnchorTest, TheEyeFollowsThePelvisInItsHeadingFrame) {
  // The neck ahead of the pelvis, so the offset has a level part to turn.
  table_.palette[1] = Translation(0.0f, 1.0f, 0.1f);
  const Matrix first = BuildOk();
  // The pelvis turns and moves; the neck (animation) stays.
  const float turn = 0.6f;
  table_.palette[1] = RotationY(turn, 0.05f, 1.0f, 0.02f);
  host_.AdvanceNs(20 * kMs);
  const Matrix next = BuildOk();
  const float* off = AnchorLock().pelvis_offset;
  const Matrix level = YawOnlyFrame(table_.palette[1]);
  float want[3] = {0.05f, 1.0f, 0.02f};
  for (int a = 0; a < 3; ++a) {
    for (int r = 0; r < 3; ++r) want[a] += off[r] * level.m[4 * r + a];
  }
  want[2] -= 0.12f;  // the forward offset along the anchor's heading
  ExpectTranslation(next, want[0], want[1], want[2], 1e-4f);
  // The offset was taken from the upper point: 0.5 above the pelvis plus
  // the eye's 0.11.
  EXPECT_NEAR(off[1], 0.61f, 1e-5f);
  EXPECT_NEAR(std::hypot(off[0], off[2]), 0.1f, 1e-5f);
  // The heading is the world's, not the pelvis's.
  ExpectNear(next, [&] {
    Matrix m = first;
    m.m[12] = next.m[12];
    m.m[13] = next.m[13];
    m.m[14] = next.m[14];
    return m;
  }());
}

TEST_F(BodyAnchorTest, WithoutReferencesTheEyeHeightIsHeld) {
  table_.bones[1].valid = 0;  // no pelvis, no shoulder midpoint
  const float eye_y = BuildOk().m[13];
  EXPECT_NEAR(AnchorLock().eye_floor, eye_y, 1e-6f);
  EXPECT_FALSE(AnchorLock().pelvis_offset_valid);

  // A crouch keeps the eye where it was.
  SetNeck(kNeck[0], kNeck[1] - 0.3f, kNeck[2]);
  host_.AdvanceNs(20 * kMs);
  EXPECT_NEAR(BuildOk().m[13], eye_y, 1e-6f);
  EXPECT_NEAR(AnchorLock().eye_floor, eye_y, 1e-6f);

  // A rise below 0.2·height (0.32) lifts it by 0.5 % of the gap per pass.
  SetNeck(kNeck[0], kNeck[1] + 0.1f, kNeck[2]);
  float floor = eye_y;
  for (int pass = 0; pass < 3; ++pass) {
    host_.AdvanceNs(20 * kMs);
    floor += 0.005f * (eye_y + 0.1f - floor);
    EXPECT_NEAR(BuildOk().m[13], floor, 1e-5f) << pass;
  }
  // A jump of 0.2·height or more leaves it.
  SetNeck(kNeck[0], kNeck[1] + 0.4f, kNeck[2]);
  host_.AdvanceNs(20 * kMs);
  EXPECT_NEAR(BuildOk().m[13], floor, 1e-5f);
}

TEST_F(BodyAnchorTest, APositionJumpIsRefusedForAQuarterSecond) {
  const float p0[3] = {1.0f, 2.0f, 3.0f};
  const float far[3] = {31.0f, 2.0f, 3.0f};   // 30 away
  const float near[3] = {25.0f, 2.0f, 3.0f};  // 24 away
  EXPECT_TRUE(AcceptLocalSkaterAnchorPosition(kSkater, p0, 1.7f));
  host_.AdvanceNs(200 * kMs);
  EXPECT_FALSE(AcceptLocalSkaterAnchorPosition(kSkater, far, 1.7f));  // threshold 25
  EXPECT_TRUE(AcceptLocalSkaterAnchorPosition(kSkater, far, 20.0f));  // threshold 50
  EXPECT_TRUE(AcceptLocalSkaterAnchorPosition(kSkater, p0, 20.0f));
  EXPECT_TRUE(AcceptLocalSkaterAnchorPosition(kSkater, near, 1.7f));
  EXPECT_TRUE(AcceptLocalSkaterAnchorPosition(kSkater, p0, 1.7f));
  host_.AdvanceNs(249'999'999);
  EXPECT_FALSE(AcceptLocalSkaterAnchorPosition(kSkater, far, 1.7f));
  host_.AdvanceNs(1);
  EXPECT_TRUE(AcceptLocalSkaterAnchorPosition(kSkater, far, 1.7f));
  {
    std::lock_guard lock(LocalSkaterMutex());
    EXPECT_EQ(LocalSkater().anchor_position[0], 31.0f);
    EXPECT_EQ(LocalSkater().anchor_time_ns, host_.now_ns);
  }

  // Another entity than the confirmed skater: always refused, and the
  // builder fails with it.
  host_.AdvanceNs(1000 * kMs);
  EXPECT_FALSE(AcceptLocalSkaterAnchorPosition(kOther, far, 1.7f));
  Confirm(0);
  EXPECT_FALSE(AcceptLocalSkaterAnchorPosition(kOther, far, 1.7f));
  Matrix anchor = Translation(7, 7, 7);
  EXPECT_FALSE(Build(&anchor, kOther));
  ExpectNear(anchor, Translation(7, 7, 7), 0.0f);
}

TEST_F(BodyAnchorTest, TheHeadingSampleIsWrittenEvenWhenTheBuildFails) {
  table_.world = RotationY(0.5f);
  ASSERT_TRUE(native_scene::InvertMatrix4x4(table_.world, table_.world_inverse));
  Confirm(kOther);  // the build is refused at its position gate
  Matrix anchor;
  EXPECT_FALSE(Build(&anchor));
  float yaw = 0.0f;
  ASSERT_TRUE(GetRecentBoardHeadingYaw(&yaw));
  EXPECT_NEAR(yaw, YawOfMatrix(table_.world), 1e-6f);
  EXPECT_NE(yaw, 0.0f);
  // The alignment was still fixed for the skater.
  EXPECT_TRUE(AnchorAlignment().valid);
  EXPECT_EQ(AnchorAlignment().entity, kSkater);

  // Inputs the builder refuses outright, before the heading sample.
  ResetBodyStateForTesting();
  Confirm(kSkater);
  const struct {
    const char* name;
    void (*edit)(BoneSampleTable&, TrackingSnapshot&);
  } kCases[] = {
      {"camera not fresh",
       [](BoneSampleTable&, TrackingSnapshot& s) { s.gameCameraFresh = false; }},
      {"no chest", [](BoneSampleTable& t, TrackingSnapshot&) { t.chest_valid = 0; }},
      {"height 0.2", [](BoneSampleTable& t, TrackingSnapshot&) { t.height = 0.2f; }},
      {"height 6000", [](BoneSampleTable& t, TrackingSnapshot&) { t.height = 6000.0f; }},
      {"world height NaN", [](BoneSampleTable& t, TrackingSnapshot&) { t.world_height = NAN; }},
      {"world height 0.005",
       [](BoneSampleTable& t, TrackingSnapshot&) { t.world_height = 0.005f; }},
      {"a NaN neck",
       [](BoneSampleTable& t, TrackingSnapshot&) { t.bones[8].world_centroid[0] = NAN; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    BoneSampleTable& table = table_;
    const BoneSampleTable saved = table;
    TrackingSnapshot snapshot = snapshot_;
    c.edit(table, snapshot);
    EXPECT_FALSE(MakeBodyCameraAnchor(table, snapshot, kSkater, nullptr, false, &anchor));
    table = saved;
  }
  // Only the NaN neck gets as far as the heading sample.
  EXPECT_TRUE(GetRecentBoardHeadingYaw(&yaw));
}

// --- The ragdoll camera.

class RagdollCameraTest : public BodyAnchorTest {
 protected:
  void SetUp() override {
    BodyAnchorTest::SetUp();
    table_.bones[1].world_centroid[1] = 0.9f;
  }
  // The head (pose and centroid) at `head`, the pelvis centroid at the
  // origin's 0.9 above.
  void PlaceHead(float x, float y, float z) { SetNeck(x, y, z); }
};

TEST_F(RagdollCameraTest, TheCameraGlidesOntoTheHeadOverASixthOfASecond) {
  qel::test::LogCapture log;
  const Matrix standing = Translation(0.0f, 1.6f, -0.1f);
  TrackRagdollAnchor(table_, kSkater, standing);
  {
    std::lock_guard lock(RagdollAnchorMutex());
    ASSERT_TRUE(RagdollCamera().head_offset_valid);
    ExpectNear(RagdollCamera().head_offset, Translation(0.0f, 0.1f, -0.1f));
  }
  // The wipeout throws the head aside; the camera rides it with the offset.
  PlaceHead(1.0f, 0.5f, 0.0f);
  const struct {
    std::int64_t at_ms;
    float w;
  } kSteps[] = {{0, 0.0f}, {80, 0.5f}, {40, 0.84375f}, {40, 1.0f}, {100, 1.0f}};
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.at_ms);
    host_.AdvanceNs(step.at_ms * kMs);
    Matrix camera;
    ASSERT_TRUE(MakeRagdollCameraAnchor(table_, kSkater, &camera));
    ExpectTranslation(camera, step.w * 1.0f, 1.6f - step.w * 1.0f, -0.1f);
  }
  EXPECT_EQ(log.Count("VRRAGDOLL begin torso_upright="), 1);

  // No head, or no offset and no last anchor: no ragdoll camera.
  Matrix camera;
  table_.palette_valid[8] = 0;
  EXPECT_FALSE(MakeRagdollCameraAnchor(table_, kSkater, &camera));
  table_.palette_valid[8] = 1;
  EXPECT_FALSE(MakeRagdollCameraAnchor(table_, kOther, &camera));
}

TEST_F(RagdollCameraTest, TheHeadOffsetIsRelearntOnlyAbove0_68Upright) {
  TrackRagdollAnchor(table_, kSkater, Translation(0.0f, 1.6f, 0.0f));
  // A head whose torso vector gives exactly 0.68.
  const float y68 = 0.9f + 0.68f;
  float x = 0.7332f;
  Matrix head;
  for (int i = 0; i < 1000; ++i, x = std::nextafter(x, 1.0f)) {
    PlaceHead(x, y68, 0.0f);
    ASSERT_TRUE(GetHeadWorldPose(table_, &head));
    if (ComputeTorsoUpright(table_, head) == 0.68f) break;
  }
  ASSERT_EQ(ComputeTorsoUpright(table_, head), 0.68f);
  const struct {
    const char* name;
    float head[3];
    bool relearnt;
  } kCases[] = {
      {"exactly 0.68", {x, y68, 0.0f}, false},
      {"lying flat", {1.0f, 0.9f, 0.0f}, false},
      {"upright", {0.0f, 1.5f, 0.0f}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PlaceHead(c.head[0], c.head[1], c.head[2]);
    ASSERT_TRUE(GetHeadWorldPose(table_, &head));
    {
      std::lock_guard lock(RagdollAnchorMutex());
      RagdollCamera().head_offset = Translation(9, 9, 9);
    }
    const Matrix anchor = Translation(0.5f, 2.0f, 0.0f);
    TrackRagdollAnchor(table_, kSkater, anchor);
    std::lock_guard lock(RagdollAnchorMutex());
    ExpectNear(RagdollCamera().last_anchor, anchor);
    if (c.relearnt) {
      ExpectNear(RagdollCamera().head_offset,
                 Translation(0.5f - c.head[0], 2.0f - c.head[1], -c.head[2]));
    } else {
      ExpectNear(RagdollCamera().head_offset, Translation(9, 9, 9));
    }
  }
  PlaceHead(1.0f, 0.9f, 0.0f);
  ASSERT_TRUE(GetHeadWorldPose(table_, &head));
  EXPECT_NEAR(ComputeTorsoUpright(table_, head), 0.0f, 1e-6f);
}

TEST_F(RagdollCameraTest, ASeparationBeyondThresholdIsAHardRespawnElseARecovery) {
  const struct {
    float world_height;
    bool respawn;
  } kCases[] = {{1.0f, true}, {2.0f, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.world_height);
    qel::test::LogCapture log;
    ResetRagdollCameraState(0);
    PlaceHead(0.0f, 1.5f, 0.0f);
    TrackRagdollAnchor(table_, kSkater, Translation(0.0f, 1.6f, 0.0f));
    Matrix camera;
    ASSERT_TRUE(MakeRagdollCameraAnchor(table_, kSkater, &camera));
    host_.AdvanceNs(200 * kMs);
    ASSERT_TRUE(MakeRagdollCameraAnchor(table_, kSkater, &camera));
    // The fresh anchor is 0.4 from the last camera.
    const Matrix fresh = Translation(0.4f, 1.6f, 0.0f);
    bool respawn = !c.respawn;
    Matrix result;
    const Matrix returned =
        BlendRagdollCameraRecovery(&result, kSkater, fresh, c.world_height, &respawn);
    ExpectNear(returned, result, 0.0f);
    EXPECT_EQ(respawn, c.respawn);
    EXPECT_EQ(log.Count(c.respawn ? "VRRAGDOLL hard respawn boundary separation=0.400 "
                                    "threshold=0.300 entity=40E00000; old fall anchor discarded"
                                  : "VRRAGDOLL recover begin separation=0.400"),
              1);
    if (c.respawn) {
      ExpectNear(result, fresh);
      std::lock_guard lock(RagdollAnchorMutex());
      EXPECT_FALSE(RagdollCamera().active);
      EXPECT_FALSE(RagdollCamera().recovering);
      EXPECT_FALSE(RagdollCamera().head_offset_valid);
      EXPECT_TRUE(RagdollCamera().last_anchor_valid);
      continue;
    }
    // The recovery glides from the last camera to the fresh anchor in 0.24 s.
    ExpectTranslation(result, 0.0f, 1.6f, 0.0f);
    host_.AdvanceNs(120 * kMs);
    BlendRagdollCameraRecovery(&result, kSkater, fresh, c.world_height, &respawn);
    EXPECT_FALSE(respawn);
    ExpectTranslation(result, 0.2f, 1.6f, 0.0f);
    EXPECT_EQ(log.Count("VRRAGDOLL recover complete"), 0);
    host_.AdvanceNs(120 * kMs);
    BlendRagdollCameraRecovery(&result, kSkater, fresh, c.world_height, &respawn);
    ExpectTranslation(result, 0.4f, 1.6f, 0.0f);
    EXPECT_EQ(log.Count("VRRAGDOLL recover complete"), 1);
  }
}

TEST_F(RagdollCameraTest, AHardRespawnAdvancesTheGenerationRebasesAndBumpsTheEpoch) {
  qel::test::LogCapture log;
  const Matrix anchor = Translation(3.0f, 1.25f, -2.5f);
  ResetActiveVrStateAfterHardWipeoutRespawn(kSkater, anchor);
  EXPECT_EQ(RenderAnchorGeneration().generation.load(), 1u);
  EXPECT_EQ(RenderAnchorGeneration().settle_samples.load(), 4u);
  EXPECT_EQ(log.Count("VRBODY_ANCHOR reacquire generation=1 reason=wipeout-respawn "
                      "settle_samples=4"),
            1);
  ASSERT_EQ(host_.respawn_anchors.size(), 1u);
  ExpectNear(host_.respawn_anchors[0], anchor, 0.0f);
  EXPECT_EQ(StreamState().respawn_epoch.load(), 1u);
  EXPECT_EQ(log.Count(spdlog::level::warn,
                      "VRBODY_RESPAWN queued active fall/carrier reset epoch=1 entity=40E00000 "
                      "fresh=(3.000,1.250,-2.500); persistent neutral/startup IK preserved"),
            1);
  ResetActiveVrStateAfterHardWipeoutRespawn(kSkater, anchor);
  EXPECT_EQ(StreamState().respawn_epoch.load(), 2u);
}

}  // namespace
}  // namespace sorvane::vr::body_ik
