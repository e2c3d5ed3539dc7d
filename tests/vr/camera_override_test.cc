// The camera override of the game camera, the body anchors' publishes and
// the frame's camera pose selection, alone and beside guest threads.

#include <algorithm>
#include <cmath>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <vector>

#include "renderer/hooks/vr_frame_link.h"
#include "scene/vr_camera_link.h"
#include "shared_state_fixture.h"
#include "vr/openxr_bridge.h"
#include "vr/vr.h"

namespace sorvane::vr::test {
namespace {

using native_scene::InvertMatrix4x4;

// Serves as the key of the camera in these tests. An address 0x40 further on stands for a camera
// never overridden, and the threaded test adds 0 to 3 to give each guest a camera of its own.
constexpr std::uint32_t kCamera = 0x82001000;

// The game's view of a camera at `position` turned `yaw` (world to camera).
Matrix GameView(float yaw, float x, float y, float z) {
  // The camera frame's z axis points backwards; the game's forwards.
  Matrix world = YawAt(yaw, x, y, z);
  // Elements 8 to 10 are the third row, the z axis. The position in elements 12 to 14 is left
  // alone, so the eye stays at (x, y, z).
  for (int c = 0; c < 3; ++c) world.m[8 + c] = -world.m[8 + c];
  Matrix view;
  // EXPECT and not ASSERT, because a fatal assertion can only return from a void function and this
  // one returns the view.
  EXPECT_TRUE(InvertMatrix4x4(world, view));
  return view;
}

// Where the overridden view puts the eye.
void ExpectEyeAt(const Matrix& view, float x, float y, float z) {
  // A view maps world to camera, so its inverse carries the camera's world position in elements 12
  // to 14. A failed ASSERT leaves this helper only; the calling test goes on.
  Matrix world;
  ASSERT_TRUE(InvertMatrix4x4(view, world));
  EXPECT_NEAR(world.m[12], x, 1e-4f);
  EXPECT_NEAR(world.m[13], y, 1e-4f);
  EXPECT_NEAR(world.m[14], z, 1e-4f);
}

using Override = SharedStateTest;

// The first call has a good projection and no head, so only the head can be the reason for its
// refusal. Once the head is set, each row is left with its one spoiled element as the reason.
TEST_F(Override, RefusesANonPerspectiveProjectionAndAnUntrackedHead) {
  const Matrix original = GameView(0.2f, 1, 2, 3);
  Matrix view = original;
  EXPECT_FALSE(OverrideCamera(kCamera, view, Projection()));  // head not tracked
  SetHead(kIdentityMatrix);
  // The index is row times 4 plus column: [2][3] is element 11 and [1][1] is element 5.
  struct Row {
    const char* name;
    int index;
    float value;
  } rows[] = {{"[2][3] 0.999", 11, 0.999f}, {"[0][0] tiny", 0, 1e-7f}, {"[1][1] NaN", 5, NAN}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Matrix projection = Projection();
    projection.m[row.index] = row.value;
    EXPECT_FALSE(OverrideCamera(kCamera, view, projection));
    // Exact comparison, since a refused call must not write to the view at all. The same view goes
    // through every row, so a write made for one row would still show in the next.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(view.m[i], original.m[i]) << i;
  }
  // None of the four refused calls may have counted a game camera or remembered a view.
  std::lock_guard lock(BridgeMutex());
  EXPECT_EQ(Tracking().game_camera_sequence, 0u);
  EXPECT_FALSE(Tracking().overridden_view_valid);
}

// Runs the same checks for a projection with a positive and a negative x scale. The mirrored one
// must still get its own view back, with the flip showing up only in the published game camera.
TEST_F(Override, KeepsTheGamesHandednessAndRemembersItsView) {
  for (float m00 : {1.5f, -1.5f}) {
    SCOPED_TRACE(m00);
    // The second pass must not find the camera and remembered view of the first.
    ResetVrStateForTesting();
    SetHead(kIdentityMatrix);
    const Matrix original = GameView(0.4f, 1, 2, 3);
    Matrix view = original;
    ASSERT_TRUE(OverrideCamera(kCamera, view, Projection(m00)));
    // An untracked offset of the head leaves the game's own view.
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(view.m[i], original.m[i], 1e-5f) << i;
    {
      std::lock_guard lock(BridgeMutex());
      // The x axis of the stored camera follows the sign of the projection: for a yaw of 0.4 its
      // first element is about 0.921 with m00 = 1.5 and about -0.921 with -1.5.
      EXPECT_NEAR(Tracking().game_camera.m[0], m00 > 0 ? std::cos(0.4f) : -std::cos(0.4f), 1e-5f);
    }
    // A head half a unit up lifts the eye half a unit up.
    SetHead(YawAt(0, 0, 0.5f, 0));
    // The override rewrites the view in place and gave the original back only to within 1e-5. The
    // exact comparison at the end of this pass needs the original itself as the last input.
    view = original;
    ASSERT_TRUE(OverrideCamera(kCamera, view, Projection(m00)));
    ExpectEyeAt(view, 1, 2.5f, 3);

    Matrix out;
    // Another camera's address must not be answered with this camera's view.
    EXPECT_FALSE(GetOverriddenViewMatrix(kCamera + 0x40, out));
    ASSERT_TRUE(GetOverriddenViewMatrix(kCamera, out));
    // What is remembered is the view as the game passed it in, with the eye at y = 2, not the
    // rewritten one with the eye at 2.5.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out.m[i], original.m[i]) << i;
  }
}

// Every source sits at a different place, so the eye position alone tells which one was used: 10,
// 20 and 30 on x for the anchors, (1, 2, 3) for the game camera.
TEST_F(Override, FirstPersonUsesTheRawAnchorTheHoldOrTheGameCamera) {
  qel::test::ScopedSetting fp("sorvane_vr_first_person_body", "true");
  SetHead(kIdentityMatrix);
  Gameplay().first_person_body_scene_present.store(true);
  const Matrix game = GameView(0, 1, 2, 3);
  // Starts from a fresh copy of the game's view each time, so that one override never builds on
  // the result of another.
  auto eye_after_override = [&](float x, float y, float z) {
    Matrix view = game;
    ASSERT_TRUE(OverrideCamera(kCamera, view, Projection()));
    ExpectEyeAt(view, x, y, z);
  };
  PublishBodyAnchor(YawAt(0, 10, 0, 0));
  eye_after_override(10, 0, 0);
  // The respawn rebase keeps the raw anchor valid but below the minimum.
  RebaseFirstPersonBodyAnchorForRespawn(YawAt(0, 20, 0, 0));
  eye_after_override(20, 0, 0);
  // The limit is inclusive: 750 ms after the rebase the eye is still at x = 20, and one
  // millisecond later it falls back to the game camera.
  Advance(Ms(750));
  eye_after_override(20, 0, 0);
  Advance(Ms(1));
  eye_after_override(1, 2, 3);
  PublishBodyAnchor(YawAt(0, 30, 0, 0));  // at the minimum
  eye_after_override(30, 0, 0);
  {
    // The anchor at x = 30 is still fresh here, so only the setting can bring the game camera
    // back.
    qel::test::ScopedSetting off("sorvane_vr_first_person_body", "false");
    eye_after_override(1, 2, 3);
  }
}

TEST_F(Override, ANonFiniteAnchorChangesNothing) {
  PublishBodyAnchor(YawAt(0, 1, 2, 3));
  const std::int64_t time = fake_now.load();
  Advance(Ms(5));
  Matrix bad = YawAt(0, 4, 5, 6);
  // Element 7 lies in the last column, outside the axes and the position. A finiteness check of
  // those alone would let this matrix through.
  bad.m[7] = NAN;
  PublishBodyAnchor(bad);
  PublishRenderBodyAnchor(bad);
  std::lock_guard lock(BridgeMutex());
  const TrackingState& t = Tracking();
  EXPECT_EQ(t.body_anchor.m[12], 1.0f);
  EXPECT_EQ(t.body_anchor_time, time);
  // Only the first publish counts. With the 5 ms advance before the bad one, a wrongly renewed
  // time would show as well.
  EXPECT_EQ(t.body_anchor_sequence, 1u);
  EXPECT_FALSE(t.render_body_anchor_valid);
  EXPECT_EQ(t.render_body_anchor_sequence, 0u);
}

// Publishes 10 ms apart give one line, the second being held back; 50 ms apart they give two.
TEST_F(Override, PublishDiagnosticsAreSpacedByFortyMilliseconds) {
  struct Row {
    double gap_ms;
    int lines;
  } rows[] = {{10, 1}, {50, 2}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.gap_ms);
    // Without the reset, the second row's first publish would follow the first row's and would not
    // report a gap of -1.
    ResetVrStateForTesting();
    qel::test::LogCapture log;
    PublishRenderBodyAnchor(YawAt(0, 1, 2, 3));
    Advance(Ms(row.gap_ms));
    PublishRenderBodyAnchor(YawAt(0, 1, 2, 3));
    EXPECT_EQ(log.Count("VRDIAG_DEPLOY PUBLISH kind=render"), row.lines);
    // A gap of -1 marks a publish with nothing before it, so it appears once per row even where
    // two lines are written.
    EXPECT_EQ(log.Count("kind=render gap_ms=-1 on_foot=false pos=(1.000,2.000,3.000)"), 1);
  }
}

TEST_F(Override, TheRegisteredLinksReachTheSharedState) {
  native_scene::RegisterVrFrameLink(RendererFrameLink());
  RegisterCameraOverrideLink();
  const native_scene::VrFrameLink frame = native_scene::CurrentVrFrameLink();
  EXPECT_NE(frame.begin, native_scene::VrFrameLink{}.begin);  // the frame loop's begin
  frame.set_on_foot_smooth_turn_state(false);
  frame.set_body_heading_hint(true, 2.5f);
  EXPECT_TRUE(Gameplay().airborne_hint.load());
  // 2.5 is exact in both float and double, so the value can be compared with EXPECT_EQ after
  // passing through the link's float.
  EXPECT_EQ(Gameplay().airborne_since.load(), 2.5);
  frame.set_wipeout_guard_state(true);
  EXPECT_TRUE(IsWipeoutGuardActive());
  Gameplay().board_ride_intent.store(2);
  Gameplay().board_ride_intent_sequence.store(7);
  std::uint32_t sequence = 0;
  EXPECT_EQ(frame.read_board_ride_input_intent(&sequence), 2u);
  EXPECT_EQ(sequence, 7u);

  SetHead(YawAt(0, 0, 0.5f, 0));
  const native_scene::VrCameraLink camera = native_scene::CurrentVrCameraLink();
  const Matrix original = GameView(0.3f, 1, 2, 3);
  // The camera link works on plain arrays of 16 floats, so the matrices are copied in and the
  // result is copied back for checking.
  float view[16], projection[16];
  std::copy(std::begin(original.m), std::end(original.m), view);
  const Matrix p = Projection();
  std::copy(std::begin(p.m), std::end(p.m), projection);
  ASSERT_TRUE(camera.override_camera(kCamera, view, projection));
  Matrix overridden;
  std::copy(view, view + 16, overridden.m);
  ExpectEyeAt(overridden, 1, 2.5f, 3);
  float out[16];
  ASSERT_TRUE(camera.get_overridden_view_matrix(kCamera, out));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], original.m[i]) << i;

  // Registered links outlive the test, so empty ones are put in their place before other tests run
  // in the same process.
  native_scene::RegisterVrFrameLink({});
  native_scene::RegisterVrCameraLink({});
}

// Tests here place each anchor at its own x and read the chosen one back from the override's x.
// The recentre state lives in members that Select passes by pointer, so a change made by one
// selection is seen by the next.
class Pose : public SharedStateTest {
 protected:
  void SetUp() override {
    SharedStateTest::SetUp();
    Gameplay().first_person_body_scene_present.store(true);
    game_view_ = GameView(0, 1, 2, 3);
    projection_ = Projection();
    view_proj_ = native_scene::MulMatrix4x4(game_view_, projection_);
  }
  FrameCameraPose Select(const Matrix& head = kIdentityMatrix) {
    FrameCameraInput in;
    in.guest_view_proj = &view_proj_;
    in.guest_projection = &projection_;
    in.guest_view = &game_view_;
    in.allow_camera = true;
    in.head = head;
    in.body_recenter_pending = &body_recenter_pending_;
    in.recenter_origin = &recenter_origin_;
    in.recenter_generation = &recenter_generation_;
    return SelectFrameCameraPose(in);
  }
  // Fails the test without stopping it when there is no override, since a function returning a
  // value cannot use ASSERT.
  static float OverrideX(const FrameCameraPose& pose) {
    EXPECT_TRUE(pose.has_camera_override);
    return pose.camera_override.m[12];
  }

  Matrix game_view_, projection_, view_proj_;
  bool body_recenter_pending_ = false;
  Matrix recenter_origin_ = kIdentityMatrix;
  std::uint64_t recenter_generation_ = 0;
  qel::test::ScopedSetting fp_{"sorvane_vr_first_person_body", "true"};
};

TEST_F(Pose, TheGameCameraAloneWithoutBodyMode) {
  FrameCameraInput missing;
  EXPECT_FALSE(SelectFrameCameraPose(missing).has_camera);
  // No view: it comes from view-projection times the inverse projection.
  FrameCameraInput in;
  in.guest_view_proj = &view_proj_;
  in.guest_projection = &projection_;
  in.allow_camera = true;
  const FrameCameraPose pose = SelectFrameCameraPose(in);
  ASSERT_TRUE(pose.has_camera);
  EXPECT_NEAR(pose.authored.m[12], 1.0f, 1e-4f);
  EXPECT_NEAR(pose.authored.m[14], 3.0f, 1e-4f);
  EXPECT_FALSE(pose.has_camera_override);  // no anchor yet, none held

  // Hold the render anchor at x = 10, then offer a fresh one at x = 50.
  PublishRenderBodyAnchor(YawAt(0, 10, 0, 0));
  EXPECT_EQ(OverrideX(Select()), 10.0f);
  PublishRenderBodyAnchor(YawAt(0, 50, 0, 0));
  struct Row {
    const char* name;
    const char* setting;
    bool spectator;
  } rows[] = {{"first-person body off", "false", false}, {"spectator", "true", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    qel::test::ScopedSetting fp("sorvane_vr_first_person_body", row.setting);
    Gameplay().challenge_spectator_turn_active.store(row.spectator);
    const FrameCameraPose p = Select();
    EXPECT_TRUE(p.has_camera);
    EXPECT_FALSE(p.has_camera_override);
    EXPECT_NEAR(p.carrier.m[12], 1.0f, 1e-4f);
    std::lock_guard lock(BridgeMutex());
    // The anchor at x = 50 was fresh during this selection, yet the hold keeps the 10 from before:
    // these modes must not touch it.
    EXPECT_EQ(Tracking().first_person_hold.m[12], 10.0f);  // untouched
  }
}

// Ages at the three selections: at 250 ms the render anchor is just fresh; at 251 ms it is stale
// while the raw one, published 1 ms later, is 250 ms old; at 252 ms both are stale.
TEST_F(Pose, AStaleRenderAnchorGivesWayToAFreshRawOne) {
  PublishRenderBodyAnchor(YawAt(0, 10, 0, 0));
  Advance(Ms(1));
  PublishBodyAnchor(YawAt(0, 20, 0, 0));
  Advance(Ms(249));
  EXPECT_EQ(OverrideX(Select()), 10.0f);  // 250 ms: still fresh
  Advance(Ms(1));
  EXPECT_EQ(OverrideX(Select()), 20.0f);
  Advance(Ms(1));
  EXPECT_EQ(OverrideX(Select()), 20.0f);  // the held raw one once both are stale
  std::lock_guard lock(BridgeMutex());
  EXPECT_EQ(Tracking().first_person_hold.m[12], 20.0f);
}

// The first render publish is sequence 1 and the rebase raises the minimum to 2, so the second
// publish is the first one accepted.
TEST_F(Pose, TheReacquireGateWaitsForARenderAnchorAtTheMinimum) {
  PublishRenderBodyAnchor(YawAt(0, 10, 0, 0));
  RebaseFirstPersonBodyAnchorForRespawn(YawAt(0, 30, 0, 0));
  qel::test::LogCapture log;
  EXPECT_EQ(OverrideX(Select()), 30.0f);  // fresh but below the minimum: the hold
  PublishRenderBodyAnchor(YawAt(0, 40, 0, 0));
  EXPECT_EQ(OverrideX(Select()), 40.0f);
  // A repeat selection of the same anchor must not announce the reacquire again, which the counts
  // of 1 below check.
  EXPECT_EQ(OverrideX(Select()), 40.0f);
  EXPECT_EQ(log.Count("VRCAMERA_ANCHOR reacquired fresh render anchor seq=2 min_seq=2"), 1);
  EXPECT_EQ(log.Count("VRCAMERA_ANCHOR reacquired"), 1);
  std::lock_guard lock(BridgeMutex());
  EXPECT_FALSE(Tracking().reacquire_pending);
}

TEST_F(Pose, AReseedWaitsForALevelHead) {
  Ride();
  PublishRenderBodyAnchor(YawAt(0, 10, 0, 0));
  Gameplay().heading_reseed_requested.store(true);
  // Looking straight down: the third row has no horizontal length.
  const Matrix down = {{1, 0, 0, 0, 0, 0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1}};
  Select(down);
  // The request stays set, so a later frame with a usable heading can still serve it.
  EXPECT_TRUE(Gameplay().heading_reseed_requested.load());
  qel::test::LogCapture log;
  Select(YawAt(Rad(30)));
  EXPECT_FALSE(Gameplay().heading_reseed_requested.load());
  EXPECT_EQ(log.Count("VRMOUNT_FORWARD aligned head_yaw=30.00; grounded yaw hard-lock armed"), 1);
  std::lock_guard lock(HeadingLock());
  EXPECT_TRUE(sorvane::vr::Heading().seeded);
}

// Eleven frames drifting from 0 to 1 degree are one short of the twelve needed, so the request
// must still be waiting when the jump comes.
TEST_F(Pose, AWaitingReseedNeedsTwelveSteadyFrames) {
  Ride();
  Gameplay().heading_reseed_requested.store(true);
  Gameplay().heading_reseed_wait_stable.store(true);
  auto frame = [&](float anchor_yaw_deg) {
    Advance(Ms(11));
    PublishRenderBodyAnchor(YawAt(Rad(anchor_yaw_deg), 10, 0, 0));
    Select();
  };
  for (int i = 0; i < 11; ++i) frame(0.1f * i);  // steady within 2 degrees
  EXPECT_TRUE(Gameplay().heading_reseed_requested.load());
  frame(4.0f);  // a 3 degree jump restarts the count
  // The frame that jumped counts as the first of the new run, so these ten bring it to eleven.
  for (int i = 0; i < 10; ++i) frame(4.0f);
  EXPECT_TRUE(Gameplay().heading_reseed_requested.load());
  frame(4.0f);  // the twelfth steady frame
  EXPECT_FALSE(Gameplay().heading_reseed_requested.load());
  EXPECT_FALSE(Gameplay().heading_reseed_wait_stable.load());
}

TEST_F(Pose, TheBodyRecentreTakesTheHeadAsOrigin) {
  PublishRenderBodyAnchor(YawAt(0, 10, 0, 0));
  body_recenter_pending_ = true;
  Matrix singular = kIdentityMatrix;
  // A zero on the diagonal leaves the matrix without an inverse, which the recentre needs.
  singular.m[0] = 0.0f;
  // Caught by hand and not with EXPECT_THROW, so that the message can be compared too.
  try {
    Select(singular);
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid startup body-anchor recenter pose");
  }
  // A failed recentre stays pending, and the next selection with a good head completes it.
  EXPECT_TRUE(body_recenter_pending_);

  const FrameCameraPose pose = Select(YawAt(0.5f, 0, 1.7f, 0));
  EXPECT_TRUE(pose.grips_invalidated);
  EXPECT_FALSE(body_recenter_pending_);
  EXPECT_EQ(recenter_generation_, 1u);
  // The origin is the inverse of the head pose. A turn about y does not mix into the height, so
  // 1.7 up becomes -1.7 whatever the yaw.
  EXPECT_NEAR(recenter_origin_.m[13], -1.7f, 1e-5f);
  EXPECT_FALSE(Select().grips_invalidated);  // once
}

// Guest threads override the camera, publish anchors and flip the flags
// while a frame loop samples the head and selects the pose the way Begin
// does (bridge mutex for the head sample, then the pose selection, which
// takes the heading lock alone).
using SharedStateThreads = SharedStateTest;

TEST_F(SharedStateThreads, GuestThreadsBesideTheFrameLoop) {
  qel::test::ScopedSetting fp("sorvane_vr_first_person_body", "true");
  qel::test::ScopedSetting diag("sorvane_vr_deployed_walk_diag", "false");
  // Each reading moves the clock on a tenth of a millisecond.
  SetVrClockForTesting(+[] { return fake_now.fetch_add(Ms(0.1)); });
  Gameplay().first_person_body_scene_present.store(true);
  SetOnFootSmoothTurnState(false);
  SetHead(kIdentityMatrix);
  PublishRenderBodyAnchor(YawAt(0, 0, 1.5f, 0));

  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::atomic<int> overrides{0};
  std::vector<std::thread> guests;
  for (int id = 0; id < 4; ++id) {
    guests.emplace_back([&, id] {
      const Matrix projection = Projection();
      for (int i = 0; !stop.load(); ++i) {
        Matrix view = GameView(0.01f * i, 1, 2, 3);
        if (OverrideCamera(kCamera + id, view, projection)) overrides.fetch_add(1);
        Matrix out;
        GetOverriddenViewMatrix(kCamera + id, out);
        const Matrix anchor = YawAt(0.02f * i, static_cast<float>(id), 1.5f, 0);
        // Guests 0 and 2 publish raw anchors, 1 and 3 render anchors, so both kinds have two
        // competing writers.
        if (id % 2 == 0)
          PublishBodyAnchor(anchor);
        else
          PublishRenderBodyAnchor(anchor);
        TrackingSnapshot snapshot;
        ReadTrackingSnapshot(&snapshot);
        // The rarer calls come up once in 97 passes each. Adding the id shifts the guests against
        // each other: on the first pass guest 0 takes case 0, guest 1 case 1, and so on.
        switch ((i + id) % 97) {
          case 0:
            SetWipeoutGuardState(id == 0);
            break;
          case 1:
            InvalidateFirstPersonBodyAnchorForReacquire();
            break;
          case 2:
            SetBodyHeadingHint(id == 1, 1.0);
            break;
          case 3:
            SetBodyHeadingAngle(true, 0.1f * i);
            break;
          case 4:
            IsCameraNearBodyAnchor(4);
            break;
          default:
            break;
        }
        // Counted at the end of the first pass, after the override. The wait below therefore
        // guarantees one attempt from each guest, which the final check for at least 4 overrides
        // relies on.
        if (i == 0) started.fetch_add(1);
      }
    });
  }
  // Every guest has been through its loop once before the frames begin.
  while (started.load() < 4) std::this_thread::yield();

  const Matrix game_view = GameView(0, 1, 2, 3);
  const Matrix projection = Projection();
  const Matrix view_proj = native_scene::MulMatrix4x4(game_view, projection);
  bool body_recenter_pending = true;
  Matrix origin = kIdentityMatrix;
  std::uint64_t generation = 0;
  int cameras = 0;
  for (int frame = 0; frame < 2000; ++frame) {
    const Matrix head = YawAt(0.001f * frame, 0, 1.7f, 0);
    FrameCameraInput in;
    in.guest_view_proj = &view_proj;
    in.guest_projection = &projection;
    in.guest_view = &game_view;
    in.allow_camera = true;
    in.head = head;
    in.body_recenter_pending = &body_recenter_pending;
    in.recenter_origin = &origin;
    in.recenter_generation = &generation;
    // Asks for a heading reseed 40 times over the run, while guests are changing the heading
    // inputs.
    if (frame % 50 == 0) Gameplay().heading_reseed_requested.store(true);
    const FrameCameraPose pose = SelectFrameCameraPose(in);
    if (pose.has_camera) ++cameras;
    // Taken after the selection and released at the end of the pass, so the bridge mutex is not
    // held while a pose is being selected.
    std::lock_guard lock(BridgeMutex());
    TrackingState& t = Tracking();
    t.head_pose = native_scene::MulMatrix4x4(head, origin);
    t.head_valid = true;
    t.head_sample_time = VrClockNs();
    ++t.tracking_sequence;
  }
  // Must come before the joins: the guests loop until they see it.
  stop.store(true);
  for (std::thread& t : guests) t.join();
  // Only after the joins, as running guests may still be reading the test clock.
  SetVrClockForTesting(nullptr);

  EXPECT_EQ(cameras, 2000);
  EXPECT_GE(overrides.load(), 4);
  EXPECT_LE(generation, 1u);  // the body recentre happens at most once
  // Thread timing may decide whether the recentre happened, so either outcome passes, but the flag
  // and the generation must agree.
  EXPECT_EQ(body_recenter_pending, generation == 0);
  std::lock_guard lock(BridgeMutex());
  // One locked increment per frame, so a smaller number would mean a lost update.
  EXPECT_EQ(Tracking().tracking_sequence, 2000u);
  EXPECT_GE(Tracking().game_camera_sequence, 2000u);
}

}  // namespace
}  // namespace sorvane::vr::test
