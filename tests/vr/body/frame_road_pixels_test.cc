// The road's frame in stereo on the Vulkan native device, by the scene pass
// alone and by the frame callback with the eyes a scripted VR begin returns:
// a scripted controller move at constant eye depth must move the left
// marker by what the eye's view and field of view give for it, and leave
// the right one.

#include <gtest/gtest.h>

#include <cmath>

#include "frame_road_pixels.h"
#include "vr/body/body_state.h"

namespace sorvane::vr::body_ik {
namespace {

using namespace road;
using native_scene::InvertMatrix4x4;
using native_scene::MulMatrix4x4;
using qel::test::ScopedScalar;
using FrameRoadPixelsTest = FrameRoadPixelsFixture;

TEST_F(FrameRoadPixelsTest, AControllerMoveMovesTheLeftMarkerInEachEye) {
  for (const Road r : {Road::kScenePass, Road::kFrameCallback}) {
    SCOPED_TRACE(r == Road::kScenePass ? "scene pass" : "frame callback");
    road_ = r;
    ReleaseRenderer();
    ResetRenderer();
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
      host_.snapshot.leftHandPose = kIdentityMatrix;
      host_.snapshot.rightHandPose = kIdentityMatrix;
      for (int f = 0; f < 4; ++f) Frame();
      const Matrix anchor = LastAnchor();
      Matrix inverse_anchor;
      ASSERT_TRUE(InvertMatrix4x4(anchor, inverse_anchor));

      const ReachTargets reach = Reach();
      const V3 left_target = reach.target[kLeft];
      const V3 right_target = reach.target[kRight];
      const Matrix left_pose = Translation(Point(inverse_anchor, left_target));
      host_.snapshot.leftHandPose = left_pose;
      host_.snapshot.rightHandPose = Translation(Point(inverse_anchor, right_target));
      for (int f = 0; f < 3; ++f) Frame();
      const Published start = Frame();
      ASSERT_TRUE(start.found[kLeft] && start.found[kRight]);

      Matrix moved = left_pose;
      moved.m[12] += 0.1f;
      const V3 shift = TranslationOf(MulMatrix4x4(moved, LastAnchor())) -
                       TranslationOf(MulMatrix4x4(left_pose, LastAnchor()));
      ASSERT_LT(Len(left_target + shift - reach.shoulder[kLeft]), 0.9f * reach.arm);

      // The head above the hands looking down, its right axis along the move:
      // the move keeps each eye's depth of the hand.
      const V3 right = Unit(shift);
      const V3 down{0, -1, 0};
      const V3 forward = Unit(down - right * Dot(down, right));
      const V3 up = Cross(forward, right);
      const V3 head = (start.hand[kLeft] + start.hand[kRight]) * 0.5f - forward * 0.8f;
      const EyeView eyes[2] = {MakeEye(head - right * kHalfIpd, right, up, forward),
                               MakeEye(head + right * kHalfIpd, right, up, forward)};

      const Shot before = Render(eyes);
      ExpectMarkers(before);
      // The markers stand where the published hands do.
      for (int eye = 0; eye < 2; ++eye) {
        for (int side = 0; side < 2; ++side) {
          const Pixel want = Project(eyes[eye], start.hand[side]);
          const Pixel got = before.marker[eye][side].centre;
          EXPECT_NEAR(got.x, want.x, 2.0) << "eye " << eye << " side " << side;
          EXPECT_NEAR(got.y, want.y, 2.0) << "eye " << eye << " side " << side;
        }
      }

      host_.snapshot.leftHandPose = moved;
      Frame();
      Frame();
      const Shot after = Render(eyes);
      ExpectMarkers(after);
      const V3 moved_hand = start.hand[kLeft] + (c.ik ? shift : V3{0, 0, 0});
      const Pixel from[2] = {Project(eyes[0], start.hand[kLeft]),
                             Project(eyes[1], start.hand[kLeft])};
      const Pixel to[2] = {Project(eyes[0], moved_hand), Project(eyes[1], moved_hand)};
      ExpectLeftMoved(before, after, from, to, c.ik ? 2.0 : 1.0);
      if (c.ik) {
        // The move is one the eyes see: some 30 pixels at 0.8 m.
        EXPECT_GT(std::fabs(after.marker[0][kLeft].centre.x - before.marker[0][kLeft].centre.x),
                  20.0);
      }
    }
  }
  EXPECT_GT(game_calls, 0);
}

}  // namespace
}  // namespace sorvane::vr::body_ik
