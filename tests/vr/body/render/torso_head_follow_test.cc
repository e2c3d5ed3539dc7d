// The torso and head follow: the on-foot chest calibration and whole-body
// move, the riding head tether report and upper-body twist, the riding
// head placement above the shoulders with its push compensation, and the
// head bone kept at its calibrated pose relative to the headset.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "qel_test/scoped_setting.h"
#include "upper_body_frame.h"
#include "vr/body/body.h"
#include "vr/body/body_math.h"
#include "vr/body/body_settings.h"
#include "vr/body/body_thread_state.h"
#include "vr/body/render/render_finalize.h"
#include "vr/body/render/torso_head_follow.h"

namespace sorvane::vr::body_ik {
namespace {

using test::ExpectMatrixNear;
using test::ExpectPointNear;
using test::kSkater;
using test::Point;
using test::Translation;
using test::TranslationOf;
using test::YawDegrees;

using TorsoHeadFollowTest = test::UpperBodyFrameTest;

// On foot with the head looking along -z the chest is drawn at (0, 1.4, 0)
// and "behind" the headset is +z.
constexpr Point kChest = {0.0f, 1.4f, 0.0f};

Point HeadsetPosition(const BodyFrameState& f) {
  return TranslationOf(MulMatrix4x4(f.tracking.headPose, f.anchor));
}

TEST_F(TorsoHeadFollowTest, TheChestCalibrationKeepsThePostureLimits) {
  const struct {
    const char* name;
    bool seated;
    double chest_down;  // the standing setting
    Point head;         // the chest is measured from here
    float up, back;
  } cases[] = {
      {"standing: closer than the limits", false, 0.3, {0.0f, 1.6f, -0.05f}, -0.3f, 0.12f},
      {"standing: beyond the limits", false, 0.3, {0.0f, 1.9f, -0.2f}, -0.5f, 0.2f},
      {"a chest-down of 0.05 acts as 0.1", false, 0.05, {0.0f, 1.45f, -0.2f}, -0.1f, 0.2f},
      {"a chest-down of 0.9 acts as 0.6", false, 0.9, {0.0f, 1.45f, -0.2f}, -0.6f, 0.2f},
      {"seated, near", true, 0.3, {0.0f, 1.6f, -0.05f}, -0.14f, 0.08f},
      {"seated, far", true, 0.3, {0.0f, 1.9f, -0.2f}, -0.14f, 0.08f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    qel::test::ScopedScalar<double> down(FLAGS_sorvane_vr_torso_hmd_chest_down_storage_(),
                                         c.chest_down);
    fake_.seated_posture = c.seated;
    PutHead(c.head);
    ASSERT_TRUE(RunFrame(true));
    const TorsoFollowCalibration& t = Calibrations().torso;
    ASSERT_TRUE(t.valid);
    EXPECT_EQ(t.entity, kSkater);
    EXPECT_TRUE(t.on_foot);
    EXPECT_EQ(t.chest_offset[0], 0.0f);
    EXPECT_NEAR(t.chest_offset[1], c.up, 1e-5f);
    EXPECT_NEAR(t.chest_offset[2], c.back, 1e-5f);
    // Strength 1: the chest is drawn at the calibrated place.
    ExpectPointNear(Carried(5), {c.head[0], c.head[1] + c.up, c.head[2] + c.back}, 1e-5f);
  }
}

TEST_F(TorsoHeadFollowTest, StrengthZeroCalibratesAndMovesNothing) {
  PutHead({0.0f, 1.6f, -0.05f});
  {
    qel::test::ScopedScalar<bool> off(FLAGS_sorvane_vr_torso_head_follow_storage_(), false);
    ASSERT_TRUE(RunFrame(true));
  }
  const auto unfollowed = std::make_unique<BodyFrameState>(Frame());
  EXPECT_FALSE(Calibrations().torso.valid);

  Restart();
  qel::test::ScopedScalar<double> zero(FLAGS_sorvane_vr_torso_head_follow_strength_storage_(), 0.0);
  ASSERT_TRUE(RunFrame(true));
  EXPECT_TRUE(Calibrations().torso.valid);
  EXPECT_NEAR(Calibrations().torso.chest_offset[1], -0.3f, 1e-6f);
  ExpectPointNear(Carried(5), kChest, 1e-6f);
  for (std::uint32_t i = 0; i < kMaxSourceBones; ++i) {
    ASSERT_EQ(Frame().solved_bone_valid[i], unfollowed->solved_bone_valid[i]) << i;
    if (!Frame().solved_bone_valid[i]) continue;
    SCOPED_TRACE(i);
    ExpectMatrixNear(Frame().solved_bone[i], unfollowed->solved_bone[i], 1e-6f);
  }
  EXPECT_TRUE(test::SameMatrix(Frame().carrier_frame, unfollowed->carrier_frame));
}

TEST_F(TorsoHeadFollowTest, OnFootTheWholeBodyMovesWithTheHeadset) {
  PutHead({0.0f, 1.9f, -0.2f});
  ASSERT_TRUE(RunFrame(true));
  const auto before = std::make_unique<BodyFrameState>(Frame());
  ExpectPointNear(Carried(5), kChest, 1e-6f);  // calibrated where it stood

  // The headset 0.3 ahead (forward is -z).
  PutHead({0.0f, 1.9f, -0.5f});
  ASSERT_TRUE(RunFrame(true));
  const BodyFrameState& f = Frame();
  const Point step = {0.0f, 0.0f, -0.3f};
  int moved = 0;
  for (std::uint32_t i = 0; i < kMaxSourceBones; ++i) {
    ASSERT_EQ(f.solved_bone_valid[i], before->solved_bone_valid[i]) << i;
    if (!f.solved_bone_valid[i]) continue;
    SCOPED_TRACE(i);
    Matrix expected = before->solved_bone[i];
    for (int k = 0; k < 3; ++k) expected.m[12 + k] += step[k];
    ExpectMatrixNear(f.solved_bone[i], expected, 1e-5f);
    if (f.carried_point_valid[i]) {
      const float* p = before->carried_point[i];
      ExpectPointNear(Carried(i), {p[0], p[1], p[2] - 0.3f}, 1e-5f);
    }
    ++moved;
  }
  EXPECT_GE(moved, 19);  // the carried skeleton and the drawn root, hip and foot
  EXPECT_NEAR(f.carrier_frame.m[14] - before->carrier_frame.m[14], -0.3f, 1e-5f);
  ASSERT_TRUE(f.root_delta_valid);
  EXPECT_NEAR(f.root_delta.m[14] - before->root_delta.m[14], -0.3f, 1e-5f);

  // Bone 0 is never moved, whatever it holds.
  BodyFrameState& live = Frame();
  live.solved_bone[0] = Translation(1.0f, 2.0f, 3.0f);
  live.solved_bone_valid[0] = true;
  const Point chest = Carried(5);
  live.tracking.headPose = test::YawMatrix(0.0f, {0.0f, 1.9f, -0.8f});
  ApplyRenderOwnedTorsoHeadFollow();
  EXPECT_TRUE(test::SameMatrix(live.solved_bone[0], Translation(1.0f, 2.0f, 3.0f)));
  ExpectPointNear(Carried(5), {chest[0], chest[1], chest[2] - 0.3f}, 1e-5f);
}

// Riding, the chest is held where the carrier put it; only the pull beyond
// the head tether (0.35 of the offset, at most 0.06) is reported.
TEST_F(TorsoHeadFollowTest, RidingTheHeadTetherReportsTheRejectedShift) {
  constexpr const char* kLine = "VRBODY_PELVIS_LOCK rejected chest-root horizontal shift=";
  const struct {
    float aside;
    const char* shift;  // nullptr: no line
  } cases[] = {{0.05f, nullptr}, {0.12f, "0.078"}, {0.5f, "0.440"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.aside);
    Restart();
    // The chest target: 0.2 below and 0.1 behind the headset, `aside` from
    // the carried chest at (0, 1.4, 0).
    PutHead({c.aside, 1.6f, -0.1f});
    StartFrame(false);
    TorsoFollowCalibration& t = Calibrations().torso;
    t = TorsoFollowCalibration{};
    t.valid = true;
    t.entity = kSkater;
    t.chest_offset[1] = -0.2f;
    t.chest_offset[2] = 0.1f;
    ASSERT_TRUE(FinalizeRenderOwnedUpperBodyInternal());
    ExpectPointNear(Carried(5), kChest, 1e-6f);
    if (!c.shift) {
      EXPECT_EQ(log_.Count(kLine), 0);
      continue;
    }
    EXPECT_EQ(
        log_.Count(spdlog::level::info, std::string(kLine) + c.shift + " entity=40040000", "core"),
        1);
    fake_.AdvanceNs(100'000'000);
    ASSERT_TRUE(RunFrame(false));
    EXPECT_EQ(log_.Count(kLine), 1);
    fake_.AdvanceNs(650'000'000);
    ASSERT_TRUE(RunFrame(false));
    EXPECT_EQ(log_.Count(kLine), 2);
  }
}

// With the shoulders along x, a headset turned by `yaw` has its right axis
// that far from the shoulder line; the twist is 55 degrees times the sine,
// times the strength up to 1.
TEST_F(TorsoHeadFollowTest, TheRidingTwistIsBoundedByStrengthAndNeedsTheShoulders) {
  const struct {
    double strength;
    float peak;
  } strengths[] = {{1.0, 55.0f}, {0.5, 27.5f}, {1.5, 55.0f}};
  for (const auto& s : strengths) {
    qel::test::ScopedScalar<double> k(FLAGS_sorvane_vr_torso_head_follow_strength_storage_(),
                                      s.strength);
    float largest = 0.0f;
    for (float yaw = -180.0f; yaw <= 180.0f; yaw += 15.0f) {
      SCOPED_TRACE(testing::Message() << "strength " << s.strength << " yaw " << yaw);
      Restart();
      PutHead({0.0f, 1.7f, 0.0f}, yaw);
      ASSERT_TRUE(RunFrame(false));
      const float chest = YawDegrees(Frame().solved_bone[5]);
      EXPECT_LE(std::fabs(chest), s.peak + 1e-3f);
      EXPECT_GE(chest * std::sin(yaw * 0.017453292f), -1e-4f);  // toward the headset's right
      largest = std::max(largest, std::fabs(chest));
      // The spine takes its shares of the turn.
      EXPECT_NEAR(YawDegrees(Frame().solved_bone[2]), 0.06f * chest, 1e-3f);
      EXPECT_NEAR(YawDegrees(Frame().solved_bone[3]), 0.25f * chest, 1e-3f);
      EXPECT_NEAR(YawDegrees(Frame().solved_bone[4]), 0.58f * chest, 1e-3f);
    }
    EXPECT_NEAR(largest, s.peak, 1e-3f);
  }

  // Without the shoulder points there is no shoulder line to turn.
  Restart(test::StandingSkeleton(), {9, 13});
  PutHead({0.0f, 1.7f, 0.0f}, 90.0f);
  ASSERT_TRUE(RunFrame(false));
  ASSERT_TRUE(Frame().solved_bone_valid[5]);
  EXPECT_NEAR(YawDegrees(Frame().solved_bone[5]), 0.0f, 1e-5f);
}

TEST_F(TorsoHeadFollowTest, TheRidingTwistTurnsBone7TwiceAndNeverTheLowerBody) {
  PutHead({0.0f, 1.7f, 0.0f}, 90.0f);
  {
    qel::test::ScopedScalar<bool> off(FLAGS_sorvane_vr_torso_head_follow_storage_(), false);
    ASSERT_TRUE(RunFrame(false));
  }
  BodyFrameState& f = Frame();
  // Every bone of the native group, and more of the head set, arms and
  // fingers than the skeleton carries.
  std::vector<std::uint32_t> lower = {0, 1};
  for (std::uint32_t i = 17; i <= 31; ++i) lower.push_back(i);
  for (std::uint32_t i = 78; i <= 83; ++i) lower.push_back(i);
  const std::vector<std::uint32_t> upper = {110, 125, 104, 86, 40, 60, 71, 75, 77};
  for (std::uint32_t i : lower) {
    if (f.solved_bone_valid[i]) continue;
    f.solved_bone[i] = Translation(0.01f * static_cast<float>(i), 0.5f, 0.0f);
    f.solved_bone_valid[i] = true;
  }
  for (std::uint32_t i : upper) {
    f.solved_bone[i] = Translation(0.0f, 1.5f, 0.01f * static_cast<float>(i));
    f.solved_bone_valid[i] = true;
  }
  const auto before = std::make_unique<BodyFrameState>(f);
  ApplyRenderOwnedTorsoHeadFollow();

  // The turn of bone i in this call.
  const auto turn = [&](std::uint32_t i) {
    Matrix inverse;
    EXPECT_TRUE(InvertMatrix4x4(before->solved_bone[i], inverse));
    return YawDegrees(MulMatrix4x4(inverse, f.solved_bone[i]));
  };
  EXPECT_NEAR(turn(5), 55.0f, 1e-3f);
  for (std::uint32_t i : {6u, 8u, 84u, 9u, 12u, 13u, 16u}) EXPECT_NEAR(turn(i), 55.0f, 1e-3f) << i;
  for (std::uint32_t i : upper) EXPECT_NEAR(turn(i), 55.0f, 1e-3f) << i;
  EXPECT_NEAR(turn(7), 110.0f, 1e-3f);
  for (std::uint32_t i : lower) {
    ASSERT_TRUE(f.solved_bone_valid[i]) << i;
    EXPECT_TRUE(test::SameMatrix(f.solved_bone[i], before->solved_bone[i])) << i;
  }
  // The turn is about the spine axis through the pelvis point (0, 1, 0):
  // the chest on the axis stays, the right shoulder swings toward -z.
  ExpectPointNear(Carried(5), kChest, 1e-5f);
  ExpectPointNear(
      Carried(9),
      {0.2f * std::cos(55.0f * 0.017453292f), 1.5f, -0.2f * std::sin(55.0f * 0.017453292f)}, 1e-5f);
}

// Step 2 puts the headset at neck length above the shoulders, along the
// spine only once it leans past 0.75 and fully from 0.35 down, and 0.04
// forward.
TEST_F(TorsoHeadFollowTest, TheRidingHeadSitsAboveTheShouldersAlongTheNeck) {
  const struct {
    Point spine;  // unit
    bool upright;
  } cases[] = {
      {{0.0f, 0.8f, 0.6f}, true},
      {{0.0f, 0.75f, 0.6614378f}, true},
      {{0.9539392f, 0.3f, 0.0f}, false},
      {{-0.9539392f, 0.3f, 0.0f}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spine[1]);
    // From the pelvis point (0, 1, 0): shoulders 0.5 along the spine, the
    // head 0.25 beyond them; the neck is then 0.25 + 0.04.
    const auto along = [&](float d, float x) {
      return Point{x + d * c.spine[0], 1.0f + d * c.spine[1], d * c.spine[2]};
    };
    auto skeleton = test::StandingSkeleton();
    skeleton[5] = along(0.3f, 0.0f);
    skeleton[9] = along(0.5f, 0.2f);
    skeleton[13] = along(0.5f, -0.2f);
    skeleton[8] = along(0.75f, 0.0f);
    Restart(skeleton);
    PutHead({0.0f, 1.7f, 0.0f});
    ASSERT_TRUE(RunFrame(false));
    const BodyFrameState& f = Frame();
    const Point shoulders = along(0.5f, 0.0f);
    const Point neck = c.upright ? Point{0.0f, 1.0f, 0.0f} : c.spine;
    ExpectPointNear(HeadsetPosition(f),
                    {shoulders[0] + 0.29f * neck[0], shoulders[1] + 0.29f * neck[1],
                     shoulders[2] + 0.29f * neck[2] - 0.04f},
                    1e-5f);
    // The camera offset is the anchor's move.
    ExpectPointNear({f.riding_anchor_shift[0], f.riding_anchor_shift[1], f.riding_anchor_shift[2]},
                    TranslationOf(f.anchor), 1e-6f);
    EXPECT_TRUE(f.riding_anchor_shift_valid);
  }
}

TEST_F(TorsoHeadFollowTest, ThePlayersOwnHeadMovementSinceTheRideBeganIsAdded) {
  PutHead({0.0f, 1.7f, 0.0f});
  ASSERT_TRUE(RunFrame(false));
  const Point first = HeadsetPosition(Frame());
  PutHead({0.05f, 1.65f, -0.1f});
  ASSERT_TRUE(RunFrame(false));
  ExpectPointNear(HeadsetPosition(Frame()), {first[0] + 0.05f, first[1] - 0.05f, first[2] - 0.1f},
                  1e-5f);
  // A frame on foot ends the ride: the next ride starts from its own head.
  ASSERT_TRUE(RunFrame(true));
  EXPECT_FALSE(Calibrations().carrier.head.valid);
  ASSERT_TRUE(RunFrame(false));
  ExpectPointNear(HeadsetPosition(Frame()), first, 1e-5f);
}

// While pushing, half the shoulders' drop below their resting height over
// the board (at most 0.08) is given back to the head, times the pulse.
TEST_F(TorsoHeadFollowTest, APushKeepsTheHeadUp) {
  const struct {
    float drop, pulse, raise;
  } cases[] = {{0.1f, 1.0f, 0.05f},
               {0.4f, 1.0f, 0.08f},
               {0.1f, 0.5f, 0.025f},
               {0.1f, 0.0f, 0.0f},
               {-0.1f, 1.0f, 0.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.drop << " " << c.pulse);
    Restart();
    PutHead({0.0f, 1.7f, 0.0f});
    RidingBoardFrame& board = State().board_frame;
    board.entity = kSkater;
    board.valid = true;
    board.matrix = Translation(0.0f, 0.5f, 0.0f);
    ASSERT_TRUE(RunFrame(false));  // no pulse: the baseline
    const float resting = HeadsetPosition(Frame())[1];
    // The board rises by `drop`: the shoulders are that much lower over it.
    board.valid = true;
    board.matrix = Translation(0.0f, 0.5f + c.drop, 0.0f);
    fake_.kick_pulse = c.pulse;
    ASSERT_TRUE(RunFrame(false));
    EXPECT_NEAR(HeadsetPosition(Frame())[1] - resting, c.raise, 1e-5f);
  }
  // Without a board of this skater there is nothing to measure against.
  Restart();
  fake_.kick_pulse = 1.0f;
  ASSERT_TRUE(RunFrame(false));
  const float bare = HeadsetPosition(Frame())[1];
  EXPECT_FALSE(Calibrations().carrier.head.baseline_valid);
  EXPECT_NEAR(bare, 1.5f + 0.24f, 1e-5f);  // shoulders plus neck
}

TEST_F(TorsoHeadFollowTest, OnFootTheHeadKeepsItsCalibratedPoseToTheHeadset) {
  // Calibrated with a head tilted to the side and turned.
  const float roll = 0.2f, cr = std::cos(roll), sr = std::sin(roll);
  const Matrix rolled = {{cr, sr, 0, 0, -sr, cr, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
  fake_.snapshot.headPose = MulMatrix4x4(rolled, test::YawMatrix(-25.0f, {0.0f, 1.9f, -0.2f}));
  ASSERT_TRUE(RunFrame(true));
  const auto relation = [](const BodyFrameState& f) {
    Matrix inverse_headset;
    EXPECT_TRUE(InvertMatrix4x4(MulMatrix4x4(f.tracking.headPose, f.anchor), inverse_headset));
    return MulMatrix4x4(f.solved_bone[8], inverse_headset);
  };
  const Matrix calibrated = relation(Frame());
  // The calibration frame itself leaves the head where the carrier put it.
  ExpectMatrixNear(Frame().solved_bone[8],
                   MulMatrix4x4(Translation(0.0f, 1.7f, 0.0f), Frame().carrier_frame), 1e-5f);

  // Turned, pitched and moved: the body follows only the heading and the
  // chest, the head bone all of it.
  const float pitch = 0.35f, cp = std::cos(pitch), sp = std::sin(pitch);
  const Matrix pitched = {{1, 0, 0, 0, 0, cp, sp, 0, 0, -sp, cp, 0, 0, 0, 0, 1}};
  fake_.snapshot.headPose = MulMatrix4x4(pitched, test::YawMatrix(35.0f, {0.1f, 1.85f, -0.3f}));
  ASSERT_TRUE(RunFrame(true, Translation(0.2f, 0.0f, 0.1f)));
  ASSERT_TRUE(Frame().solved_bone_valid[8]);
  ExpectMatrixNear(relation(Frame()), calibrated, 1e-5f);
}

// Riding, the head bone stays at its calibrated height above the chest,
// and a return to riding resumes the ride's calibration.
TEST_F(TorsoHeadFollowTest, RidingTheHeadKeepsItsHeightAndItsCalibrationReturns) {
  // Pitched down: no turn of the upper body, but a head turned to the
  // headset.
  const float pitch = -0.3f, cp = std::cos(pitch), sp = std::sin(pitch);
  fake_.snapshot.headPose = {{1, 0, 0, 0, 0, cp, sp, 0, 0, -sp, cp, 0, 0, 1.7f, 0, 1}};
  ASSERT_TRUE(RunFrame(false));
  const HeadAlignCalibration ride = Calibrations().head;
  ASSERT_TRUE(ride.valid);
  ASSERT_TRUE(ride.height_valid);
  EXPECT_NEAR(ride.height, 0.3f, 1e-5f);  // head bone 8 over chest bone 5
  EXPECT_TRUE(Calibrations().saved_head.valid);
  // The calibration frame leaves the head where the carrier put it.
  ExpectMatrixNear(Frame().solved_bone[8],
                   MulMatrix4x4(Translation(0.0f, 1.7f, 0.0f), Frame().carrier_frame), 1e-5f);

  PutHead({0.1f, 1.9f, -0.2f}, -30.0f);
  ASSERT_TRUE(RunFrame(false));
  EXPECT_NEAR(Frame().solved_bone[8].m[13], Carried(5)[1] + 0.3f, 1e-5f);

  // On foot recalibrates; riding again restores the ride's record.
  ASSERT_TRUE(RunFrame(true));
  EXPECT_TRUE(Calibrations().head.on_foot);
  PutHead({0.3f, 1.5f, 0.2f}, 70.0f);
  ASSERT_TRUE(RunFrame(false));
  const HeadAlignCalibration& back = Calibrations().head;
  EXPECT_FALSE(back.on_foot);
  EXPECT_TRUE(test::SameMatrix(back.relative_rotation, ride.relative_rotation));
  for (int k = 0; k < 3; ++k) EXPECT_EQ(back.offset[k], ride.offset[k]);
  EXPECT_EQ(back.height, ride.height);
}

// A frame with a broken headset pose calibrates nothing: the next good
// frame takes the ride's head reference and the head's calibration.
TEST_F(TorsoHeadFollowTest, ABrokenHeadsetPoseLeavesNoCalibrationBehind) {
  for (bool on_foot : {true, false}) {
    SCOPED_TRACE(on_foot);
    Restart();
    fake_.snapshot.headPose = test::YawMatrix(0.0f, {0.0f, std::nanf(""), 0.0f});
    ASSERT_TRUE(RunFrame(on_foot));
    EXPECT_FALSE(Calibrations().head.valid);
    EXPECT_FALSE(Calibrations().torso.valid);
    EXPECT_FALSE(Calibrations().carrier.head.valid);
    EXPECT_TRUE(test::SameMatrix(Frame().anchor, kIdentityMatrix));
    for (std::uint32_t i : {5u, 8u, 9u}) {
      ASSERT_TRUE(Frame().solved_bone_valid[i]) << i;
      EXPECT_TRUE(IsFiniteMatrix(Frame().solved_bone[i])) << i;
    }

    PutHead({0.0f, 1.9f, -0.2f});
    ASSERT_TRUE(RunFrame(on_foot));
    const HeadAlignCalibration& head = Calibrations().head;
    ASSERT_TRUE(head.valid);
    for (float v : head.offset) EXPECT_TRUE(std::isfinite(v));
    if (!on_foot) {
      EXPECT_TRUE(Calibrations().carrier.head.valid);
      EXPECT_TRUE(Frame().riding_anchor_shift_valid);
      EXPECT_TRUE(IsFiniteMatrix(Frame().anchor));
    }
  }
}

TEST_F(TorsoHeadFollowTest, TheSharedHelpersGuardTheirInputs) {
  PutHead({0.0f, 1.7f, 0.0f});
  ASSERT_TRUE(RunFrame(false));
  BodyFrameState& f = Frame();
  // The setter keeps only affine matrices of the 512 bones.
  Matrix skewed = Translation(1.0f, 0.0f, 0.0f);
  skewed.m[15] = 1.002f;
  const Matrix chest = f.solved_bone[5];
  StoreSolvedBoneMatrix(5, skewed);
  EXPECT_TRUE(test::SameMatrix(f.solved_bone[5], chest));
  StoreSolvedBoneMatrix(512, kIdentityMatrix);
  StoreSolvedBoneMatrix(200, Translation(0.0f, 3.0f, 0.0f));
  EXPECT_TRUE(f.solved_bone_valid[200]);

  // A bone's render place: its carried point, else its mapped handoff point.
  f.carried_point_valid[5] = false;
  f.carrier_frame = Translation(0.0f, 0.0f, 2.0f);
  ExpectPointNear(GetRenderBonePosition(5), {0.0f, 1.4f, 2.0f}, 1e-6f);
  ExpectPointNear(GetRenderBonePosition(300), {0.0f, 0.0f, 0.0f}, 0.0f);
  ExpectPointNear(GetRenderBonePosition(600), {0.0f, 0.0f, 0.0f}, 0.0f);

  // The spine: upright without shoulders; a degenerate axis turns about x.
  f.carried_point_valid[9] = false;
  ExpectPointNear(GetCarrierSpineUp(), {0.0f, 1.0f, 0.0f}, 0.0f);
  ExpectMatrixNear(BuildTorsoTwistRotation({0.0f, 0.0f, 0.0f}, 90.0f),
                   {{1, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1}}, 1e-6f);

  // A twist turns about its pivot and leaves unsolved bones alone.
  f.solved_bone[40] = Translation(1.0f, 1.0f, 0.0f);
  f.solved_bone_valid[40] = true;
  f.carried_point[40][0] = 1.0f;
  f.carried_point[40][1] = 1.0f;
  f.carried_point[40][2] = 0.0f;
  f.carried_point_valid[40] = true;
  TorsoTwist twist;
  twist.angle_deg = 90.0f;
  twist.pivot = {0.0f, 1.0f, 0.0f};
  ApplyTorsoTwistToBone(twist, 40, 2.0f);  // the weight counts up to 1
  ExpectPointNear(TranslationOf(f.solved_bone[40]), {0.0f, 1.0f, -1.0f}, 1e-6f);
  ExpectPointNear(Carried(40), {0.0f, 1.0f, -1.0f}, 1e-6f);
  ApplyTorsoTwistToBone(twist, 40, 0.0f);
  ApplyTorsoTwistToBone(twist, 41, 1.0f);
  ApplyTorsoTwistToBone(twist, 700, 1.0f);
  ExpectPointNear(Carried(40), {0.0f, 1.0f, -1.0f}, 1e-6f);
  EXPECT_FALSE(f.solved_bone_valid[41]);
}

}  // namespace
}  // namespace sorvane::vr::body_ik
