// The road of a VR frame with the headset's side real too: the bridge over
// the null OpenXR runtime (through the real loader and its core validation
// layer) makes the eye views of the renderer's frame callback and the
// tracking the body reads through its real host table. The guest frame runs
// on one thread and the render frame on another, in the program's order: a
// render frame locates the scripted head and controllers, the next guest
// frame poses the arms from them and publishes its scene, the render frame
// after draws it in stereo.

#include <gtest/gtest.h>

#include <cmath>

#include "frame_road_xr.h"
#include "vr/body/body_state.h"

namespace sorvane::vr::body_ik {
namespace {

using namespace road;
using native_scene::VrFrameRecord;
using qel::test::ScopedScalar;
using vr::test::NullXrRecordState;
using vr::test::NullXrScript;
using vr::test::NullXrScriptState;

using FrameRoadXrTest = FrameRoadXrFixture<FrameRoadPixelsFixture>;

TEST_F(FrameRoadXrTest, AControllerMoveMovesTheLeftMarkerInTheBridgesEyes) {
  struct Case {
    const char* name;
    bool ik;
  };
  for (const Case c : {Case{"body IK on", true}, Case{"body IK off", false}}) {
    SCOPED_TRACE(c.name);
    ScopedScalar<bool> ik(FLAGS_sorvane_vr_body_ik_storage_(), c.ik);
    ResetBodyStateForTesting();  // the render and guest threads' own records too
    ScriptRest();

    // The session starts, the bridge recentres on the head and the body
    // anchor takes the camera.
    bool stereo = false;
    for (int f = 0; f < 12 && !(stereo && !GetBridge().body_recenter_pending); ++f) {
      Step();
      stereo = last_record.stereo;
    }
    ASSERT_TRUE(stereo) << "the bridge gave no stereo frame";
    ASSERT_FALSE(GetBridge().body_recenter_pending);
    PlaceController("/user/hand/left", kIdentityMatrix);
    PlaceController("/user/hand/right", kIdentityMatrix);
    for (int f = 0; f < 3; ++f) Step();
    const Matrix anchor = BridgeBodyAnchor();
    Matrix inverse_anchor;
    ASSERT_TRUE(InvertMatrix4x4(anchor, inverse_anchor));

    const ReachTargets reach = Reach();
    const V3 left_target = reach.target[kLeft];
    const V3 right_target = reach.target[kRight];
    const Matrix left_pose = Translation(Point(inverse_anchor, left_target));
    PlaceController("/user/hand/left", left_pose);
    PlaceController("/user/hand/right", Translation(Point(inverse_anchor, right_target)));
    for (int f = 0; f < 3; ++f) Step();
    ASSERT_TRUE(published_.found[kLeft] && published_.found[kRight]);

    // The head above the hands looking down, its right axis along the
    // controller's sideways move, so the move keeps each eye's depth of the
    // hand. The hands as they stand once the head is there.
    auto shift_of = [&](const Matrix& pose) {
      Matrix moved = pose;
      moved.m[12] += 0.1f;
      const Matrix a = BridgeBodyAnchor();
      return TranslationOf(MulMatrix4x4(moved, a)) - TranslationOf(MulMatrix4x4(pose, a));
    };
    const V3 right = Unit(shift_of(left_pose));
    const V3 down{0, -1, 0};
    const V3 forward = Unit(down - right * Dot(down, right));
    const V3 head =
        (published_.hand[kLeft] + published_.hand[kRight]) * 0.5f - forward * 0.8f;
    Matrix eyes[2];
    EyesAt(head, right, forward, eyes);
    PlaceHead(eyes);
    Shot before;
    for (int f = 0; f < 3; ++f) before = Step();
    ASSERT_TRUE(last_record.stereo);
    const Published start = published_;
    ASSERT_TRUE(start.found[kLeft] && start.found[kRight]);
    const VrFrameRecord before_record = last_record;
    ExpectEyesAt(before_record, eyes);
    ExpectMarkers(before);
    for (int e = 0; e < 2; ++e) {
      for (int side = 0; side < 2; ++side) {
        const Pixel want = ProjectThrough(before_record.eyes[e].view_proj, start.hand[side]);
        const Pixel got = before.marker[e][side].centre;
        EXPECT_NEAR(got.x, want.x, 2.0) << "eye " << e << " side " << side;
        EXPECT_NEAR(got.y, want.y, 2.0) << "eye " << e << " side " << side;
      }
    }
    const V3 shift = shift_of(left_pose);
    ASSERT_NEAR(Len(shift), 0.1f, 1e-3f);
    ASSERT_LT(Len(left_target + shift - reach.shoulder[kLeft]), 0.9f * reach.arm);
    Matrix moved = left_pose;
    moved.m[12] += 0.1f;

    // The move, scripted for the next render frame; two frames later.
    PlaceController("/user/hand/left", moved);
    Step();
    Step();
    const Shot after = Step();
    ExpectMarkers(after);
    Pixel from[2], to[2];
    for (int e = 0; e < 2; ++e) {
      const Matrix& view_proj = before_record.eyes[e].view_proj;
      from[e] = ProjectThrough(view_proj, start.hand[kLeft]);
      to[e] = ProjectThrough(view_proj, start.hand[kLeft] + (c.ik ? shift : V3{0, 0, 0}));
    }
    ExpectLeftMoved(before, after, from, to, c.ik ? 2.0 : 1.0);
    if (c.ik) {
      EXPECT_GT(std::fabs(after.marker[0][kLeft].centre.x - before.marker[0][kLeft].centre.x),
                20.0);
    }
  }
  // The headset was shown the frames.
  EXPECT_FALSE(NullXrRecordState().frame_ends.empty());
  EXPECT_GT(game_calls, 0);
}

}  // namespace
}  // namespace sorvane::vr::body_ik
