// The carried board in the visual hand: the fixed right-hand relation, the
// left hand's automatic capture per carry, the on-foot raise, the two-press
// K calibration, the hold of an unsolved hand and the part layout sources.

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>

#include "render_board_fixture.h"
#include "vr/body/board/render_board.h"
#include "vr/body/board_ownership.h"
#include "vr/body/body.h"
#include "vr/body/body_thread_state.h"

namespace sorvane::vr::body_ik {
namespace {

using test::Inverse;
using test::kSkater;
using test::MaxDifference;
using test::Mul;
using test::NativePart;
using test::SameMatrix;
using test::Translation;
using test::YawAt;

constexpr std::int32_t kRight = 12;
constexpr std::int32_t kLeft = 16;

// The owner's grip: part k relative to the hand.
BoardGrip OwnerGrip() {
  BoardGrip grip;
  for (std::uint32_t k = 0; k < kBoardParts; ++k) {
    grip[k] = YawAt(0.3f * static_cast<float>(k), 0.02f * static_cast<float>(k), -0.1f, 0.05f);
  }
  return grip;
}

class CarriedBoardTest : public test::RenderBoardTest {
 protected:
  // A new carry by `hand` of the local skater (a new owner serial).
  static void Carry(std::int32_t hand) {
    std::lock_guard lock(BoardOwnershipMutex());
    RestoreTrustedBoardOwnershipLocked(kSkater, hand, OwnerGrip(), "test");
  }
  // The hand as the arm solve and the controller leave it this frame.
  struct Hand {
    Matrix bone;        // the solved hand bone
    Matrix controller;  // grip pose in tracking space
    Matrix visual;      // the visual hand frame
  };
  // `turn` turns the visual hand against the bone.
  static Hand HandAt(float x, float turn = 0.0f) {
    return {YawAt(0.4f, x, 1.0f, 0.1f), YawAt(-0.3f, x + 0.02f, 0.1f, 0.0f),
            YawAt(0.6f + turn, x + 0.01f, 0.95f, 0.12f)};
  }
  static constexpr Matrix kAnchor = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.0f, 0.9f, 0.0f, 1}};

  // One walking frame holding the board in `hand`.
  void CarryFrame(std::int32_t hand, const Hand& pose, bool on_foot = true) {
    fake_.AdvanceNs(16'666'667);
    FinalizedFrame(on_foot);
    BodyFrameState& f = Frame();
    f.anchor = kAnchor;
    f.solved_bone[hand] = pose.bone;
    f.solved_bone_valid[hand] = true;
    const int side = hand == kLeft ? 0 : 1;
    (side == 0 ? f.tracking.leftHandPose : f.tracking.rightHandPose) = pose.controller;
    (side == 0 ? f.tracking.leftHandValid : f.tracking.rightHandValid) = true;
    State().solved_hand[side] = pose.visual;
    State().solved_hand_valid[side] = true;
    PrepareRenderSkateboard({}, true, on_foot, nullptr);
  }

  static Matrix Raised(Matrix visual, bool on_foot) {
    if (on_foot) visual.m[13] += 0.075f;
    return visual;
  }
  // The left hand's frame for its grip: the bone's rotation at the
  // controller's world position.
  static Matrix LeftHandFrame(const Hand& pose) {
    Matrix h = pose.bone;
    const Matrix c = Mul(pose.controller, kAnchor);
    for (int i = 12; i < 15; ++i) h.m[i] = c.m[i];
    return h;
  }
  // The K key, virtual key 75, on the program's window.
  void SetKey(bool down) {
    auto lock = fake_.Lock();
    if (down) {
      fake_.keys_down.insert(75);
    } else {
      fake_.keys_down.erase(75);
    }
  }
};

TEST_F(CarriedBoardTest, RightHandUsesTheCalibratedRelationOnTheRaisedVisualHand) {
  for (const bool on_foot : {true, false}) {
    SCOPED_TRACE(on_foot);
    CaptureNativeBoard();
    Carry(kRight);
    const Hand pose = HandAt(on_foot ? 0.3f : -0.2f);
    CarryFrame(kRight, pose, on_foot);
    EXPECT_EQ(LastSource(), "ik_hand_sticky");
    EXPECT_EQ(Board().mode, RenderBoardMode::IkHand);
    EXPECT_TRUE(SameMatrix(Board().grip_relation, kCalibratedGripRelation));
    const Matrix root = Mul(kCalibratedGripRelation, Raised(pose.visual, on_foot));
    EXPECT_LT(MaxDifference(Board().part_matrix[0], root), 1e-5f);
    const Matrix part5 = Mul(Mul(NativePart(5), Inverse(NativePart(0))), root);
    EXPECT_LT(MaxDifference(Board().part_matrix[5], part5), 1e-5f);
    EXPECT_EQ(Board().carry_hand, kRight);
    EXPECT_TRUE(Board().sticky_part_offset_valid[6]);
  }
}

TEST_F(CarriedBoardTest, LeftHandCapturesOncePerCarryUnlessFrozen) {
  CaptureNativeBoard();
  Carry(kLeft);
  const Hand first = HandAt(0.3f);
  CarryFrame(kLeft, first);
  const Matrix captured =
      Mul(Mul(kGripPivotOffset, LeftHandFrame(first)), Inverse(Raised(first.visual, true)));
  EXPECT_LT(MaxDifference(Board().grip_relation, captured), 1e-5f);
  EXPECT_EQ(log_.Count("VRBOARD VISUAL_HAND_CAPTURE hand=16"), 1);

  // The same carry: the relation stays while the hand moves.
  const Hand moved = HandAt(0.8f, 0.3f);
  CarryFrame(kLeft, moved);
  EXPECT_LT(MaxDifference(Board().grip_relation, captured), 1e-5f);
  EXPECT_LT(MaxDifference(Board().part_matrix[0], Mul(captured, Raised(moved.visual, true))),
            1e-5f);

  // A new carry recaptures from the hand of its first frame.
  Carry(kLeft);
  CarryFrame(kLeft, moved);
  const Matrix recaptured =
      Mul(Mul(kGripPivotOffset, LeftHandFrame(moved)), Inverse(Raised(moved.visual, true)));
  EXPECT_LT(MaxDifference(Board().grip_relation, recaptured), 1e-5f);
  EXPECT_GT(MaxDifference(recaptured, captured), 1e-3f);

  // Frozen by a K press, a new carry keeps the relation.
  SetKey(true);
  CarryFrame(kLeft, moved);
  ASSERT_TRUE(Board().grip_frozen);
  Carry(kLeft);
  CarryFrame(kLeft, first);
  EXPECT_LT(MaxDifference(Board().grip_relation, recaptured), 1e-5f);
  EXPECT_EQ(log_.Count("VRBOARD VISUAL_HAND_CAPTURE hand=16"), 2);
}

TEST_F(CarriedBoardTest, KeyCalibrationFreezesThenApplies) {
  CaptureNativeBoard();
  Carry(kRight);
  const Hand start = HandAt(0.3f);
  CarryFrame(kRight, start);

  // Held over frames: one press. The board stays while the hand moves.
  SetKey(true);
  CarryFrame(kRight, start);
  ASSERT_TRUE(Board().grip_frozen);
  const Matrix frozen = Board().frozen_board;
  EXPECT_LT(MaxDifference(frozen, Mul(kCalibratedGripRelation, Raised(start.visual, true))), 1e-5f);
  const Hand placed = HandAt(0.45f);
  CarryFrame(kRight, placed);
  CarryFrame(kRight, placed);
  EXPECT_EQ(log_.Count("VRBOARD GRIP_CAPTURE FREEZE hand=12"), 1);
  EXPECT_EQ(log_.Count("VRBOARD GRIP_CAPTURE_FINAL"), 0);
  EXPECT_TRUE(Board().grip_frozen);
  EXPECT_LT(MaxDifference(Board().part_matrix[0], frozen), 1e-5f);

  // Released and pressed again: the frozen board relative to the hand now.
  SetKey(false);
  CarryFrame(kRight, placed);
  SetKey(true);
  CarryFrame(kRight, placed);
  EXPECT_FALSE(Board().grip_frozen);
  const Matrix relation = Mul(frozen, Inverse(Raised(placed.visual, true)));
  EXPECT_LT(MaxDifference(Board().grip_relation, relation), 1e-5f);
  EXPECT_LT(MaxDifference(Board().part_matrix[0], frozen), 1e-5f);
  EXPECT_EQ(log_.Count(spdlog::level::warn, "VRBOARD GRIP_CAPTURE_FINAL hand=12 m=("), 1);
  EXPECT_EQ(log_.Count(spdlog::level::warn, "VRBOARD GRIP_CAPTURE APPLIED root=("), 1);

  // The relation holds as the hand moves on.
  SetKey(false);
  const Hand later = HandAt(0.1f);
  CarryFrame(kRight, later);
  EXPECT_LT(MaxDifference(Board().part_matrix[0], Mul(relation, Raised(later.visual, true))),
            1e-5f);
}

TEST_F(CarriedBoardTest, FailedSecondPressesKeepTheFreeze) {
  CaptureNativeBoard();
  Carry(kRight);
  const Hand start = HandAt(0.3f);
  CarryFrame(kRight, start);
  SetKey(true);
  CarryFrame(kRight, start);
  ASSERT_TRUE(Board().grip_frozen);
  const Matrix frozen = Board().frozen_board;

  Hand singular = start;
  singular.visual = Matrix{};  // no rotation: no inverse
  Hand projective = start;
  projective.visual.m[3] = 0.5f;  // inverts, but the relation is not affine
  const struct {
    const Hand* pose;
    const char* line;
  } presses[] = {
      {&singular, "VRBOARD GRIP_CAPTURE failed: current visual-hand frame not invertible"},
      {&projective, "VRBOARD GRIP_CAPTURE failed: captured relation non-finite"},
  };
  for (const auto& press : presses) {
    SCOPED_TRACE(press.line);
    SetKey(false);
    CarryFrame(kRight, *press.pose);
    SetKey(true);
    CarryFrame(kRight, *press.pose);
    EXPECT_EQ(log_.Count(spdlog::level::warn, press.line), 1);
    EXPECT_TRUE(Board().grip_frozen);
    EXPECT_TRUE(SameMatrix(Board().frozen_board, frozen));
    EXPECT_LT(MaxDifference(Board().part_matrix[0], frozen), 1e-5f);
  }
  EXPECT_EQ(log_.Count("VRBOARD GRIP_CAPTURE_FINAL"), 0);
}

// The grip lives only while the board is carried: after a loose frame the
// same hand captures afresh and the freeze is gone.
TEST_F(CarriedBoardTest, LeavingTheCarryForgetsTheGrip) {
  CaptureNativeBoard();
  Carry(kLeft);
  CarryFrame(kLeft, HandAt(0.3f));
  SetKey(true);
  CarryFrame(kLeft, HandAt(0.3f));
  ASSERT_TRUE(Board().grip_frozen);
  SetKey(false);

  NotifyExplicitBoardLoose();
  FinalizedFrame(true);
  PrepareRenderSkateboard({}, true, true, nullptr);
  EXPECT_FALSE(Board().grip_frozen);
  EXPECT_FALSE(Board().grip_captured);
  EXPECT_EQ(Board().grip_hand, -1);
  EXPECT_EQ(Board().carry_hand, -1);
  EXPECT_EQ(Board().carry_epoch, 0u);

  Carry(kLeft);
  const Hand pose = HandAt(0.5f, 0.4f);
  CarryFrame(kLeft, pose);
  const Matrix captured =
      Mul(Mul(kGripPivotOffset, LeftHandFrame(pose)), Inverse(Raised(pose.visual, true)));
  EXPECT_LT(MaxDifference(Board().grip_relation, captured), 1e-5f);
}

TEST_F(CarriedBoardTest, UnsolvedHandHoldsABoardAlreadyInHand) {
  CaptureNativeBoard();
  Carry(kRight);
  // Not in hand yet: nothing to hold.
  FinalizedFrame(true);
  PrepareRenderSkateboard({}, true, true, nullptr);
  EXPECT_EQ(LastSource(), "none");
  EXPECT_FALSE(Board().part_valid[0]);

  CarryFrame(kRight, HandAt(0.3f));
  ASSERT_EQ(LastSource(), "ik_hand_sticky");
  const RenderBoardState before = Board();
  fake_.AdvanceNs(16'666'667);
  FinalizedFrame(true);  // the hand bone was not solved this frame
  PrepareRenderSkateboard({}, true, true, nullptr);
  EXPECT_EQ(LastSource(), "ik_hand_hold");
  EXPECT_TRUE(
      log_.Contains("src=ik_hand_hold hand=12 maps=0 sceneDeck=0 nativeRecent=1 "
                    "committed=1"));
  for (std::uint32_t k = 0; k < kBoardParts; ++k) {
    EXPECT_TRUE(SameMatrix(Board().part_matrix[k], before.part_matrix[k]));
  }
  EXPECT_EQ(Board().mode, RenderBoardMode::IkHand);
}

TEST_F(CarriedBoardTest, PartLayoutFromTheCaptureTheGripOrMemory) {
  Carry(kRight);
  const BoardGrip grip = OwnerGrip();
  const Hand pose = HandAt(0.3f);
  const Matrix root = Mul(kCalibratedGripRelation, Raised(pose.visual, true));
  const auto expect_layout = [&](auto&& offset) {
    for (std::uint32_t k = 0; k < kBoardParts; ++k) {
      SCOPED_TRACE(k);
      EXPECT_LT(MaxDifference(Board().part_matrix[k], Mul(offset(k), root)), 1e-5f);
    }
  };

  // The capture lacks part 3: the grip's layout, all seven.
  CaptureNativeBoard(0, {3});
  CarryFrame(kRight, pose);
  ASSERT_EQ(LastSource(), "ik_hand_sticky");
  expect_layout([&](std::uint32_t k) { return Mul(grip[k], Inverse(grip[0])); });
  EXPECT_FALSE(Board().sticky_part_offset_valid[0]) << "only a native layout is remembered";

  // A full capture is used and remembered; without capture and grip the
  // remembered layout still places the parts.
  CaptureNativeBoard();
  CarryFrame(kRight, pose);
  const auto native = [](std::uint32_t k) { return Mul(NativePart(k), Inverse(NativePart(0))); };
  expect_layout(native);
  {
    std::lock_guard lock(BoardOwnershipMutex());
    BoardOwnership().capture_entity = 0;
    BoardOwnership().owner_grip[0] = Matrix{};
  }
  for (Matrix& part : Board().part_matrix) part = Matrix{};
  CarryFrame(kRight, pose);
  EXPECT_EQ(LastSource(), "ik_hand_sticky");
  expect_layout(native);
}

}  // namespace
}  // namespace sorvane::vr::body_ik
