// Finalize of the render-owned upper body: the on-foot heading frame, the
// riding carrier and its divergence report, the carried upper body beside
// the native lower body, its failures and its once-per-frame guard.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "qel_test/scoped_setting.h"
#include "upper_body_frame.h"
#include "vr/body/board/riding_camera_offset.h"
#include "vr/body/body.h"
#include "vr/body/body_settings.h"
#include "vr/body/body_thread_state.h"
#include "vr/body/render/render_finalize.h"

namespace sorvane::vr::body_ik {
namespace {

using test::ExpectMatrixNear;
using test::ExpectPointNear;
using test::kSkater;
using test::Translation;
using test::TranslationOf;

constexpr const char* kDivergence = "VRBODY_RIDE_SYNC carrier divergence=";

using RenderFinalizeTest = test::UpperBodyFrameTest;

// The carried body faces away from the headset's heading: K is the heading
// turned by half a turn, at the predicted root.
TEST_F(RenderFinalizeTest, OnFootTheCarrierIsTheHeadsetHeadingTurnedHalfAround) {
  qel::test::ScopedScalar<bool> follow(FLAGS_sorvane_vr_torso_head_follow_storage_(), false);
  const struct {
    float head_yaw;
    Matrix k;  // rows of K, translation the root's place
  } cases[] = {
      {0.0f, {{-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0, 0, 1, 0, 1}}},
      {90.0f, {{0, 0, 1, 0, 0, 1, 0, 0, -1, 0, 0, 0, 0, 1, 0, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head_yaw);
    Restart();
    PutHead({0.0f, 1.7f, 0.0f}, c.head_yaw);
    ASSERT_TRUE(RunFrame(true));
    const BodyFrameState& f = Frame();
    // The handoff reference is a translation to (0, 1, 0): F·carrier = K.
    ExpectMatrixNear(MulMatrix4x4(Translation(0.0f, 1.0f, 0.0f), f.carrier_frame), c.k, 1e-5f);
    // The rendered root turns to K, and the carried body with it.
    ASSERT_TRUE(f.solved_bone_valid[1]);
    ExpectMatrixNear(f.solved_bone[1], c.k, 1e-5f);
    ASSERT_TRUE(f.root_delta_valid);
    // The drawn root was a translation to (0, 1, 0): its delta is K's turn.
    Matrix turn = c.k;
    turn.m[13] = 0.0f;
    ExpectMatrixNear(f.root_delta, turn, 1e-5f);
    ExpectPointNear(Carried(5), {0.0f, 1.4f, 0.0f}, 1e-5f);
    const float right_x = c.head_yaw == 0.0f ? -0.2f : 0.0f;
    const float right_z = c.head_yaw == 0.0f ? 0.0f : 0.2f;
    ExpectPointNear(Carried(9), {right_x, 1.5f, right_z}, 1e-5f);
    EXPECT_FALSE(f.riding_carrier);
  }
}

TEST_F(RenderFinalizeTest, RidingDivergenceIsReportedAtMostEvery750Ms) {
  PutHead({0.0f, 1.7f, 0.0f});
  // An unchanged anchor and reference: the root is where it was predicted.
  ASSERT_TRUE(RunFrame(false));
  EXPECT_TRUE(Frame().riding_carrier);
  ExpectMatrixNear(Frame().carrier_frame, kIdentityMatrix, 1e-6f);
  ASSERT_TRUE(RunFrame(false));
  EXPECT_EQ(log_.Count(kDivergence), 0);

  // The root drifts 0.5 away from the prediction.
  const Matrix drifted = Translation(0.5f, 1.0f, 0.0f);
  ASSERT_TRUE(RunFrame(false, kIdentityMatrix, drifted));
  EXPECT_EQ(log_.Count(spdlog::level::warn,
                       "VRBODY_RIDE_SYNC carrier divergence=0.500 units entity=40040000; "
                       "observation only (no in-place rebind)",
                       "core"),
            1);
  // Observation only: the carrier follows the drifted root.
  EXPECT_NEAR(Frame().carrier_frame.m[12], 0.5f, 1e-6f);
  fake_.AdvanceNs(749'999'999);
  ASSERT_TRUE(RunFrame(false, kIdentityMatrix, drifted));
  EXPECT_EQ(log_.Count(kDivergence), 1);
  fake_.AdvanceNs(1);
  ASSERT_TRUE(RunFrame(false, kIdentityMatrix, drifted));
  EXPECT_EQ(log_.Count(kDivergence), 2);
}

TEST_F(RenderFinalizeTest, TheDivergenceThresholdScalesWithTheWorldAndNeverReachesZero) {
  const struct {
    float world_scale, drift;
    bool logged;
  } cases[] = {
      {1.0f, 0.44f, false},    {1.0f, 0.46f, true},   {2.0f, 0.85f, false},
      {0.0f, 0.00004f, false}, {0.0f, 0.0001f, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.world_scale << " " << c.drift);
    Restart();
    fake_.snapshot.worldScale = c.world_scale;
    ASSERT_TRUE(RunFrame(false));
    ASSERT_TRUE(RunFrame(false, kIdentityMatrix, Translation(c.drift, 1.0f, 0.0f)));
    EXPECT_EQ(log_.Count(kDivergence), c.logged ? 1 : 0);
  }
}

// The native group (root, pelvis, legs) comes from the drawn bones alone,
// however valid the guest's copy of it is.
TEST_F(RenderFinalizeTest, NativeGroupBonesAreNeverTakenFromTheHandoff) {
  auto skeleton = test::StandingSkeleton();
  skeleton[20] = {0.3f, 0.2f, 0.1f};
  skeleton[17] = {0.3f, 0.9f, 0.1f};
  for (bool on_foot : {true, false}) {
    SCOPED_TRACE(on_foot);
    Restart(skeleton);
    PutHead({0.0f, 1.7f, 0.0f});
    ASSERT_TRUE(RunFrame(on_foot));
    const BodyFrameState& f = Frame();
    ASSERT_TRUE(f.solved_bone_valid[20]);
    ASSERT_TRUE(f.native_bone_valid[20]);
    const Matrix expected =
        on_foot ? MulMatrix4x4(f.native_bone[20], f.root_delta) : f.native_bone[20];
    ExpectMatrixNear(f.solved_bone[20], expected, 1e-6f);
    EXPECT_FALSE(f.carried_point_valid[20]);
    EXPECT_FALSE(f.carried_point_valid[17]);

    // A draw without the foot leaves it unsolved.
    test::PublishRemaps({{kSkater, test::kBodyModel, {1, 17}}});
    ASSERT_TRUE(RunFrame(on_foot));
    EXPECT_FALSE(Frame().solved_bone_valid[20]);
    EXPECT_FALSE(Frame().carried_point_valid[20]);
    EXPECT_TRUE(Frame().solved_bone_valid[5]);
  }
}

TEST_F(RenderFinalizeTest, WithoutTheDrawnRootTheFrameStaysNative) {
  test::PublishRemaps({{kSkater, test::kBodyModel, {0xFFFF, 17, 20}}});
  for (bool on_foot : {true, false}) {
    SCOPED_TRACE(on_foot);
    EXPECT_FALSE(RunFrame(on_foot));
    EXPECT_FALSE(Frame().active);
    EXPECT_FALSE(Frame().solved_bone_valid[5]);
    // Later operations of the frame stay idle.
    EXPECT_FALSE(FinalizeRenderOwnedUpperBodyInternal());
    Matrix out = Translation(9.0f, 9.0f, 9.0f);
    EXPECT_FALSE(ReadRenderBodyState(&out));
    EXPECT_TRUE(test::SameMatrix(out, Translation(9.0f, 9.0f, 9.0f)));
  }
}

// A second call must not run the follow again: the riding head placement
// would move the anchor a second time.
TEST_F(RenderFinalizeTest, ASecondCallInAFrameReturnsTrueAndChangesNothing) {
  for (bool on_foot : {true, false}) {
    SCOPED_TRACE(on_foot);
    Restart();
    PutHead({0.0f, 1.9f, -0.2f}, 20.0f);
    ASSERT_TRUE(RunFrame(on_foot));
    const auto before = std::make_unique<BodyFrameState>(Frame());
    // New inputs a rerun would act on.
    Frame().tracking.headPose = test::YawMatrix(-40.0f, {0.3f, 1.2f, 0.4f});
    Frame().native_bone[1] = Translation(0.0f, 2.0f, 0.0f);
    EXPECT_TRUE(FinalizeRenderOwnedUpperBodyInternal());
    const BodyFrameState& f = Frame();
    EXPECT_EQ(std::memcmp(f.solved_bone, before->solved_bone, sizeof f.solved_bone), 0);
    EXPECT_EQ(std::memcmp(f.carried_point, before->carried_point, sizeof f.carried_point), 0);
    EXPECT_TRUE(test::SameMatrix(f.anchor, before->anchor));
    EXPECT_TRUE(test::SameMatrix(f.carrier_frame, before->carrier_frame));
    EXPECT_TRUE(test::SameMatrix(f.root_delta, before->root_delta));
    EXPECT_EQ(std::memcmp(f.riding_anchor_shift, before->riding_anchor_shift,
                          sizeof f.riding_anchor_shift),
              0);
  }
}

TEST_F(RenderFinalizeTest, AStaleStartupCarrierIsDroppedOnceWhileRiding) {
  constexpr const char* kStale =
      "VRBODY_MOUNT ignored stale startup carrier restore entity=40040000; riding root is "
      "native-current";
  Calibrations().stale_startup_carrier = true;
  ASSERT_TRUE(RunFrame(true));
  EXPECT_TRUE(Calibrations().stale_startup_carrier);
  ASSERT_TRUE(RunFrame(false));
  ASSERT_TRUE(RunFrame(false));
  EXPECT_EQ(log_.Count(spdlog::level::info, kStale), 1);
  EXPECT_FALSE(Calibrations().stale_startup_carrier);
}

// The riding carrier calibration holds the root-to-anchor relation of its
// first frame: a moved anchor moves the prediction, and its copy is kept.
TEST_F(RenderFinalizeTest, TheRidingCalibrationFollowsTheAnchorRigidly) {
  ASSERT_TRUE(RunFrame(false));
  const RenderCalibrations& c = Calibrations();
  ASSERT_TRUE(c.carrier.valid);
  EXPECT_EQ(c.carrier.entity, kSkater);
  ASSERT_TRUE(c.saved_carrier.valid);
  EXPECT_TRUE(test::SameMatrix(c.saved_carrier.root_to_anchor, c.carrier.root_to_anchor));
  // The anchor moves 0.3 and the root with it: no divergence.
  ASSERT_TRUE(RunFrame(false, Translation(0.3f, 0.0f, 0.0f), Translation(0.3f, 1.0f, 0.0f)));
  EXPECT_EQ(log_.Count(kDivergence), 0);
  // The anchor moves, the root stays: 0.6 off.
  ASSERT_TRUE(RunFrame(false, Translation(0.6f, 0.0f, 0.0f)));
  EXPECT_EQ(log_.Count(kDivergence), 1);
  ExpectPointNear(TranslationOf(Calibrations().carrier.root_to_anchor), {0.0f, 0.0f, 0.0f}, 1e-6f);
}

}  // namespace
}  // namespace sorvane::vr::body_ik
