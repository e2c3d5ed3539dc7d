// One VR frame's guest road: a scripted controller move must reach the
// published hand by the displacement the body anchor gives for it, and the
// palette in guest memory must stay what the game wrote.

#include <gtest/gtest.h>

#include "frame_road_fixture.h"
#include "vr/body/body_state.h"

namespace sorvane::vr::body_ik {
namespace {

using namespace road;
using native_scene::InvertMatrix4x4;
using native_scene::MulMatrix4x4;
using qel::test::ScopedScalar;
using FrameRoadTest = FrameRoadFixture<testing::Test>;

TEST_F(FrameRoadTest, AControllerMoveReachesThePublishedHandThroughTheGuestArm) {
  struct Case {
    const char* name;
    bool ik;
  };
  for (const Case c : {Case{"body IK on", true}, Case{"body IK off", false}}) {
    SCOPED_TRACE(c.name);
    ScopedScalar<bool> ik(FLAGS_sorvane_vr_body_ik_storage_(), c.ik);
    ResetBodyStateForTesting();
    {
      auto lock = host_.Lock();
      host_.body_anchors.clear();
    }
    // The skater is accepted from its second sighting; the anchor and the
    // hands' calibration settle over the next frames.
    host_.snapshot.leftHandPose = kIdentityMatrix;
    host_.snapshot.rightHandPose = kIdentityMatrix;
    for (int f = 0; f < 4; ++f) Frame();
    const Matrix anchor = LastAnchor();
    Matrix inverse_anchor;
    ASSERT_TRUE(InvertMatrix4x4(anchor, inverse_anchor));

    const ReachTargets reach = Reach();
    const V3 lift{0, kLift, 0};
    const V3 left_target = reach.target[kLeft];
    const V3 right_target = reach.target[kRight];
    // The controllers that ask for them, rotation the identity: the target
    // is the pose through the anchor.
    const Matrix left_pose = Translation(Point(inverse_anchor, left_target));
    const Matrix right_pose = Translation(Point(inverse_anchor, right_target));
    host_.snapshot.leftHandPose = left_pose;
    host_.snapshot.rightHandPose = right_pose;
    for (int f = 0; f < 3; ++f) Frame();
    const Published start = Frame();
    ASSERT_TRUE(start.found[kLeft] && start.found[kRight]);
    const Matrix anchor_start = LastAnchor();

    // Sideways by 0.1 in tracking space, depth and rotation kept; its
    // displacement through the anchor stays within the arm's reach.
    Matrix moved = left_pose;
    moved.m[12] += 0.1f;
    const V3 shift = TranslationOf(MulMatrix4x4(moved, anchor_start)) -
                     TranslationOf(MulMatrix4x4(left_pose, anchor_start));
    EXPECT_NEAR(Len(shift), 0.1f, 0.1f * 1e-3f) << "the anchor scales the tracking space";
    ASSERT_LT(Len(left_target + shift - reach.shoulder[kLeft]), 0.9f * reach.arm);
    host_.snapshot.leftHandPose = moved;
    const Published after = Frame();
    ASSERT_TRUE(after.found[kLeft] && after.found[kRight]);
    const Published settled = Frame();
    ASSERT_TRUE(settled.found[kLeft] && settled.found[kRight]);

    const V3 expected = c.ik ? shift : V3{0, 0, 0};
    for (const Published* p : {&after, &settled}) {
      const V3 left = p->hand[kLeft] - start.hand[kLeft];
      EXPECT_LT(Len(left - expected), 2e-3f)
          << "left moved by (" << left.x << ", " << left.y << ", " << left.z << ")";
      EXPECT_LT(Len(p->hand[kRight] - start.hand[kRight]), 1e-3f);
    }
    if (c.ik) {
      // The published hands stand where the controllers asked.
      EXPECT_LT(Len(settled.hand[kLeft] - (left_target + shift)), 0.02f);
      EXPECT_LT(Len(settled.hand[kRight] - right_target), 0.02f);
    } else {
      // The game's own hands.
      EXPECT_LT(Len(settled.hand[kLeft] - (HandRest(kLeft) + lift)), 1e-4f);
      EXPECT_LT(Len(settled.hand[kRight] - (HandRest(kRight) + lift)), 1e-4f);
    }
  }
  EXPECT_GT(game_calls, 0);
}

}  // namespace
}  // namespace sorvane::vr::body_ik
