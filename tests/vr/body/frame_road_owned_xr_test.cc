// The road's frame with the render-owned upper body and the headset's side
// real: the eyes, the head, the controllers and the camera override come
// from the bridge's begin over the null runtime, the body reads the
// bridge's tracking through its real host table, and guest and render
// frames run on their own threads. The controller pose scripted for a
// render frame is located in that frame's begin and the body solves it in
// the same frame, so the move shows in the frame it was scripted for.

#include <gtest/gtest.h>

#include <cmath>

#include "frame_road_owned.h"
#include "frame_road_xr.h"

namespace sorvane::vr::body_ik {
namespace {

using namespace road;
using native_scene::VrFrameRecord;

class FrameRoadOwnedXrTest : public FrameRoadXrFixture<FrameRoadOwnedFixture> {
 protected:
  void SetUp() override {
    FrameRoadXrFixture::SetUp();
    // The bridge's begin, not a scripted one.
    scripted_begin_ = false;
  }
  void GuestFrame() override { OwnedFrame(); }
  Shot RenderFrame() override {
    Shot shot;
    drawn_ = RenderOwnedHere(shot);
    return shot;
  }

  // A step once the gate is open: drawn in stereo, the body finalized
  // and both markers' palettes the solved body's.
  Shot OwnedStep() {
    const Shot shot = Step();
    EXPECT_TRUE(drawn_);
    EXPECT_TRUE(last_record.stereo);
    EXPECT_TRUE(record.scene_ready);
    EXPECT_EQ(record.finalize_calls, 1);
    EXPECT_TRUE(record.finalized);
    EXPECT_EQ(record.marker_applies, 2);
    return shot;
  }

  bool drawn_ = false;
};

TEST_F(FrameRoadOwnedXrTest, AControllerMoveMovesTheLeftMarkerInItsOwnFrame) {
  ScriptRest();

  // The session starts, the bridge recentres on the head and the body's
  // gate opens within 30 frames, the body finalized in one of them.
  int open_frame = -1;
  for (int frame = 0; frame < 30 && open_frame < 0; ++frame) {
    Step();
    if (drawn_ && last_record.stereo && !GetBridge().body_recenter_pending && record.scene_ready &&
        record.finalized) {
      open_frame = frame;
    }
  }
  ASSERT_GE(open_frame, 0) << "stereo " << last_record.stereo << ", scene ready "
                           << record.scene_ready << ", finalize calls " << record.finalize_calls;
  ASSERT_TRUE(last_record.has_camera_override);

  // The eyes keep their place and turn to face the untracked wrists, their
  // right axis level. The script's head moves to the eyes' midpoint, and
  // the upper body, which follows the headset, settles before the targets
  // are taken from it.
  V3 shoulder[2], wrist[2];
  ArmPoints(shoulder, wrist);
  Matrix rest[2];
  for (int e = 0; e < 2; ++e) {
    rest[e] =
        EyeWorld(last_record.eyes[e].view_proj, vr::test::NullXrScriptState().located_views[e].fov);
  }
  const V3 head = (TranslationOf(rest[0]) + TranslationOf(rest[1])) * 0.5f;
  const V3 forward = Unit((wrist[kLeft] + wrist[kRight]) * 0.5f - head);
  const V3 right = Unit(Cross(forward, V3{0, 1, 0}));
  Matrix eyes[2];
  EyesAt(head, right, forward, eyes);
  PlaceHead(eyes);
  for (int frame = 0; frame < 3; ++frame) {
    SCOPED_TRACE(frame);
    OwnedStep();
  }

  // The controllers' targets within the arms' reach where the body now
  // stands, as world points through the carrier the bridge hands the body
  // (the camera override); the move of 0.1 along the eyes' right axis keeps
  // each eye's depth of the hand and the left hand within reach.
  ArmPoints(shoulder, wrist);
  V3 target[2];
  for (int side = 0; side < 2; ++side) {
    target[side] = shoulder[side] + (wrist[side] - shoulder[side]) * 0.7f + V3{0, -0.05f, 0};
  }
  const V3 shift = right * 0.1f;
  ASSERT_LT(Len(target[kLeft] + shift - shoulder[kLeft]),
            0.9f * Len(wrist[kLeft] - shoulder[kLeft]));
  ASSERT_TRUE(last_record.has_camera_override);
  const Matrix carrier = last_record.camera_override;
  Matrix inverse_carrier;
  ASSERT_TRUE(InvertMatrix4x4(carrier, inverse_carrier));
  PlaceController("/user/hand/left", Translation(Point(inverse_carrier, target[kLeft])));
  PlaceController("/user/hand/right", Translation(Point(inverse_carrier, target[kRight])));
  const Matrix moved = Translation(Point(inverse_carrier, target[kLeft] + shift));

  Shot before;
  for (int frame = 0; frame < 3; ++frame) {
    SCOPED_TRACE(frame);
    before = OwnedStep();
  }
  const VrFrameRecord before_record = last_record;
  ASSERT_TRUE(before_record.has_camera_override);
  for (int i = 0; i < 16; ++i) {
    ASSERT_NEAR(before_record.camera_override.m[i], carrier.m[i], 1e-4f) << "carrier " << i;
  }
  ExpectEyesAt(before_record, eyes);
  ExpectMarkers(before);
  // The markers stand on the targets, lifted as the body lifts its upper
  // body on foot.
  const V3 drawn_lift = DrawnLift();
  for (int e = 0; e < 2; ++e) {
    for (int side = 0; side < 2; ++side) {
      const Pixel want = ProjectThrough(before_record.eyes[e].view_proj, target[side] + drawn_lift);
      const Pixel got = before.marker[e][side].centre;
      EXPECT_NEAR(got.x, want.x, 4.0) << "eye " << e << " side " << side;
      EXPECT_NEAR(got.y, want.y, 4.0) << "eye " << e << " side " << side;
    }
  }

  // The move, scripted for the next render frame, shows in that frame.
  PlaceController("/user/hand/left", moved);
  const Shot after = OwnedStep();
  ExpectMarkers(after);
  const V3 start_hand = target[kLeft] + drawn_lift;
  Pixel from[2], to[2];
  for (int e = 0; e < 2; ++e) {
    from[e] = ProjectThrough(before_record.eyes[e].view_proj, start_hand);
    to[e] = ProjectThrough(before_record.eyes[e].view_proj, start_hand + shift);
  }
  ExpectLeftMoved(before, after, from, to, 2.0);
  EXPECT_GT(std::fabs(after.marker[0][kLeft].centre.x - before.marker[0][kLeft].centre.x), 20.0);
  // The headset was shown the frames.
  EXPECT_FALSE(vr::test::NullXrRecordState().frame_ends.empty());
  EXPECT_GT(game_calls, 0);
}

}  // namespace
}  // namespace sorvane::vr::body_ik
