// The road's frame with the render-owned upper body: the stand-in draws the
// skater's two body models and its two hand markers (parts of the first
// model, one hand bone each), the frame callback's VR presentation opens
// the scene-ready gate once the body's meshes are stable, and from then on
// the body solved on the render side poses the markers' palettes in the
// item draw. A scripted controller move must move the left marker in the
// very frame it was scripted for.

#include <gtest/gtest.h>

#include <cmath>

#include "frame_road_owned.h"

namespace sorvane::vr::body_ik {
namespace {

using namespace road;
using qel::test::ScopedScalar;

using FrameRoadRenderOwnedTest = FrameRoadOwnedFixture;

// The eyes 0.8 above `centre`, looking down, their right axis along +x.
void AimEyes(V3 centre, EyeView (&eyes)[2]) {
  const V3 right{1, 0, 0};
  const V3 forward{0, -1, 0};
  const V3 up = Cross(forward, right);
  const V3 head = centre - forward * 0.8f;
  eyes[0] = MakeEye(head - right * kHalfIpd, right, up, forward);
  eyes[1] = MakeEye(head + right * kHalfIpd, right, up, forward);
}

TEST_F(FrameRoadRenderOwnedTest, TheSolvedHandsMoveTheMarkersInTheirOwnFrame) {
  // The headset 0.3 above the drawn chest; the body's frame anchor is its
  // position, unrotated, so a controller pose is its world point less it.
  const V3 lift{0, kLift, 0};
  const V3 head = V3{0.65f, 1.3f, 0.0f} + lift + V3{0, 0.3f, 0};
  owned_head = head;
  EyeView eyes[2];
  AimEyes((HandRest(kLeft) + HandRest(kRight)) * 0.5f + lift, eyes);
  owned_eyes = eyes;
  host_.snapshot.leftHandValid = false;
  host_.snapshot.rightHandValid = false;

  // The gate opens within 30 frames, and the body is finalized in one of
  // them; every later frame below finalizes it too.
  Shot shot;
  int open_frame = -1;
  for (int frame = 0; frame < 30 && open_frame < 0; ++frame) {
    OwnedFrame();
    RenderOwned(shot);
    if (record.scene_ready && record.finalized) open_frame = frame;
  }
  ASSERT_GE(open_frame, 0) << "scene ready " << record.scene_ready << ", finalize calls "
                           << record.finalize_calls;

  // The controllers' targets, within the arms' reach where the body now
  // stands: seven tenths of the way from each shoulder to its wrist with
  // the arms untracked, a little lower; the move keeps the left one within
  // reach.
  V3 shoulder[2], wrist[2], target[2];
  ArmPoints(shoulder, wrist);
  const V3 shift{0.1f, 0, 0};
  for (int side = 0; side < 2; ++side) {
    target[side] = shoulder[side] + (wrist[side] - shoulder[side]) * 0.7f + V3{0, -0.05f, 0};
  }
  ASSERT_LT(Len(target[kLeft] + shift - shoulder[kLeft]),
            0.9f * Len(wrist[kLeft] - shoulder[kLeft]));
  host_.snapshot.leftHandValid = true;
  host_.snapshot.rightHandValid = true;
  host_.snapshot.leftHandPose = Translation(target[kLeft] - head);
  host_.snapshot.rightHandPose = Translation(target[kRight] - head);
  // The move along the eyes' right axis keeps each eye's depth of the hand.
  AimEyes((target[kLeft] + target[kRight]) * 0.5f, eyes);

  for (int frame = 0; frame < 3; ++frame) {
    SCOPED_TRACE(frame);
    OwnedFrame();
    ASSERT_TRUE(RenderOwned(shot));
    EXPECT_TRUE(record.scene_ready);
    EXPECT_EQ(record.finalize_calls, 1);
    EXPECT_TRUE(record.finalized);
    // Both markers' palettes are the solved body's.
    EXPECT_EQ(record.marker_applies, 2);
  }
  const Shot before = shot;
  ExpectMarkers(before);
  // The markers stand on the targets, lifted as the body lifts its upper
  // body on foot; the hand point is not quite the markers' centre.
  const V3 drawn_lift = DrawnLift();
  for (int eye = 0; eye < 2; ++eye) {
    for (int side = 0; side < 2; ++side) {
      const Pixel want = Project(eyes[eye], target[side] + drawn_lift);
      const Pixel got = before.marker[eye][side].centre;
      EXPECT_NEAR(got.x, want.x, 4.0) << "eye " << eye << " side " << side;
      EXPECT_NEAR(got.y, want.y, 4.0) << "eye " << eye << " side " << side;
    }
  }

  // The move scripted for the next frame shows in that frame.
  host_.snapshot.leftHandPose = Translation(target[kLeft] + shift - head);
  OwnedFrame();
  Shot after;
  ASSERT_TRUE(RenderOwned(after));
  EXPECT_TRUE(record.finalized);
  ExpectMarkers(after);
  const V3 start_hand = target[kLeft] + drawn_lift;
  const Pixel from[2] = {Project(eyes[0], start_hand), Project(eyes[1], start_hand)};
  const Pixel to[2] = {Project(eyes[0], start_hand + shift), Project(eyes[1], start_hand + shift)};
  ExpectLeftMoved(before, after, from, to, 2.0);
  // The move is one the eyes see: some 30 pixels at 0.8 m.
  EXPECT_GT(std::fabs(after.marker[0][kLeft].centre.x - before.marker[0][kLeft].centre.x), 20.0);
  EXPECT_GT(game_calls, 0);
}

}  // namespace
}  // namespace sorvane::vr::body_ik
