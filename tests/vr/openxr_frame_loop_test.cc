// The VR frame loop over the null runtime: the session's states and events,
// the eye swapchains at the output's size, the frames that give no stereo,
// the recentre, the eye matrices, and the failures that switch VR off.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "openxr_fixture.h"
#include "qel/core/cvar.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "renderer/hooks/vr_frame_link.h"
#include "renderer/hooks/vr_frame_views.h"
#include "vr/vr.h"
#include "vr/vr_shared_state.h"

namespace sorvane::vr::test {
namespace {

using native_scene::Matrix;
using native_scene::VrFrameViews;

// The braces are plain text here, not a format call: DisabledLine swaps them for the reason a test
// expects.
constexpr const char* kDisabledLine =
    "Sorvane VR disabled: {}. Desktop rendering continues; restart to retry.";

// Replaces the two characters of the marker in a copy of the line, so "Invalid XR pose" gives
// "Sorvane VR disabled: Invalid XR pose. Desktop rendering continues; restart to retry." The
// marker must stay in the constant: without it find returns npos and replace throws.
std::string DisabledLine(const std::string& what) {
  std::string line = kDisabledLine;
  line.replace(line.find("{}"), 2, what);
  return line;
}

// A time that never moves, so a head sample time can be compared for equality instead of within a
// range.
std::int64_t FixedClock() { return 7'000'000'000; }

// The game camera of a frame: a left-handed perspective at the origin.
struct GameCamera {
  Matrix view = native_scene::kIdentityMatrix;
  // Points are row vectors, with translation in m[12] to m[14]. Depth is therefore (z - 0.1) / z:
  // 0 at z = 0.1 and close to 1 far away, a projection with no far plane.
  Matrix projection = {{1.5f, 0, 0, 0, 0, 2.0f, 0, 0, 0, 0, 1.0f, 1.0f, 0, 0, -0.1f, 0}};
  // Computed once, from the two members above, so it must stay declared after them. A test that
  // changes view or projection later has to multiply again.
  Matrix view_proj = native_scene::MulMatrix4x4(view, projection);
};

// Everything but the type is zero, which is enough for events that the tests tell apart by type
// alone.
XrEventDataBuffer Event(XrStructureType type) {
  XrEventDataBuffer event{};
  event.type = type;
  return event;
}

// Drives the loop by hand, one Begin and one Submitted per frame, against the scripted null
// runtime. Tests script a pose, a failure or an event first and then run a frame, since the frame
// is what picks it up.
class FrameLoopTest : public OpenXrTest {
 protected:
  void SetUp() override {
    OpenXrTest::SetUp();
    // A fatal assertion leaves only the function it stands in, so a failed base SetUp still
    // returns here. Without this check the lines below would go on to dereference ctx_.
    if (HasFatalFailure()) return;
    SetVrClockForTesting(FixedClock);
    // The flag is shared state outside the fixture. A request left set would add a recentre and
    // throw off the exact generation numbers the tests expect.
    Gameplay().recenter_requested.store(false);
    // A copy, so a test can change the output size between frames and leave the fixture's own
    // context alone.
    output_ = *ctx_;
  }
  void TearDown() override {
    SetVrClockForTesting(nullptr);
    OpenXrTest::TearDown();
  }

  // One rendered frame: Begin, then the submission of a declined frame,
  // which ends what Begin began without layers.
  VrFrameViews Frame(bool allow_camera = true) {
    VrFrameViews views;
    Begin(views, output_, &camera_.view_proj, &camera_.projection, &camera_.view, allow_camera);
    Submitted(output_, false);
    return views;
  }
  // Brings the bridge up and starts the session: the first frame sees READY.
  VrFrameViews StartSession() {
    // ASSERT macros need a function that returns void, so this helper can only EXPECT. Tests that
    // cannot go on without a session assert on the valid flag of the returned views.
    EXPECT_TRUE(BridgeInitialize(output_));
    PushNullXrSessionState(XR_SESSION_STATE_READY);
    return Frame();
  }
  std::size_t CallsSoFar() const { return NullXrRecordState().calls.size(); }
  // Copies the calls recorded from a mark taken with CallsSoFar, so calls made later do not change
  // the result. The mark must not exceed the present count, or the iterator range is invalid.
  std::vector<std::string> CallsSince(std::size_t at) const {
    const auto& calls = NullXrRecordState().calls;
    return {calls.begin() + static_cast<std::ptrdiff_t>(at), calls.end()};
  }
  // Takes the bridge mutex itself, so a test that already holds that mutex has to read Tracking()
  // directly.
  static bool HeadValid() {
    std::lock_guard lock(BridgeMutex());
    return Tracking().head_valid;
  }

  qel::graphics::NativeGuestOutputRenderContext output_;
  GameCamera camera_;
};

TEST_F(FrameLoopTest, ReadyBeginsTheSessionAndStoppingEndsItWithVrKept) {
  const VrFrameViews first = StartSession();
  Bridge& b = GetBridge();
  EXPECT_TRUE(NullXrRecordState().session_running);
  EXPECT_TRUE(b.session_running);
  EXPECT_TRUE(first.valid);
  EXPECT_TRUE(b.calibrated);
  // The first frame of a session is itself a recentre, so the count stands at 1 and not 0 before
  // any request. Later tests count from there.
  EXPECT_EQ(b.recenter_generation, 1u);

  PushNullXrSessionState(XR_SESSION_STATE_STOPPING);
  const std::size_t at = CallsSoFar();
  EXPECT_FALSE(Frame().valid);
  EXPECT_EQ(NullXrCallCount("xrEndSession"), 1);
  EXPECT_FALSE(NullXrRecordState().session_running);
  EXPECT_FALSE(b.session_running);
  EXPECT_FALSE(b.disabled);
  EXPECT_FALSE(HeadValid());
  const auto after_stop = CallsSince(at);
  // OpenXR allows xrWaitFrame only in a running session, so the frame that handles STOPPING must
  // return before it reaches the wait.
  EXPECT_EQ(std::count(after_stop.begin(), after_stop.end(), "xrWaitFrame"), 0);
  EXPECT_FALSE(Frame().valid) << "idle until the next READY";

  // The next READY resumes and recentres on the current head.
  NullXrScriptState().locations["view"] = NullXrScript::Location({{0, 0, 0, 1}, {0.5f, 1.7f, 0}});
  PushNullXrSessionState(XR_SESSION_STATE_READY);
  EXPECT_TRUE(Frame().valid);
  EXPECT_EQ(NullXrCallCount("xrBeginSession"), 2);
  EXPECT_EQ(b.recenter_generation, 2u);
  // The origin is stored as the inverse of the head pose, the matrix that brings the head to zero.
  // An unrotated head at (0.5, 1.7, 0) therefore gives a translation of (-0.5, -1.7, 0).
  EXPECT_FLOAT_EQ(b.recenter_origin.m[12], -0.5f);
  EXPECT_FLOAT_EQ(b.recenter_origin.m[13], -1.7f);
  // A session start asks for a body recentre exactly when the first-person body setting is on, so
  // the flag is compared with the setting and not with a fixed value.
  EXPECT_TRUE(b.body_recenter_pending == qel::cvar::Query<bool>("sorvane_vr_first_person_body"));
}

TEST_F(FrameLoopTest, AReferenceSpaceChangeRecentresAndAProfileChangeReleasesThePad) {
  StartSession();
  Bridge& b = GetBridge();
  ASSERT_EQ(b.recenter_generation, 1u);
  // The control: a frame with no event leaves the generation at 1, so the step to 2 below belongs
  // to the reference space change.
  Frame();
  EXPECT_EQ(b.recenter_generation, 1u) << "no recentre without a cause";

  PushNullXrEvent(Event(XR_TYPE_EVENT_DATA_REFERENCE_SPACE_CHANGE_PENDING));
  EXPECT_TRUE(Frame().valid);
  EXPECT_EQ(b.recenter_generation, 2u);

  qel::test::LogCapture log;
  // Only the difference is checked, because the counter may already hold releases from earlier
  // steps.
  const int releases = GamepadReleaseCount();
  PushNullXrEvent(Event(XR_TYPE_EVENT_DATA_INTERACTION_PROFILE_CHANGED));
  EXPECT_TRUE(Frame().valid);
  EXPECT_EQ(GamepadReleaseCount(), releases + 1);
  EXPECT_EQ(log.Count("Sorvane VR input: controller profile changed; release controls to resume"),
            1);
  // Still 2 from the space change: new controllers release the pad but do not move the origin.
  EXPECT_EQ(b.recenter_generation, 2u);
  EXPECT_FALSE(b.disabled);
}

// Each cause arrives as an event, and the frame that reads it must take the whole bridge down and
// switch VR off. A STOPPING session differs: there VR stays enabled and waits for the next READY.
TEST_F(FrameLoopTest, LossAndExitShutTheBridgeDownBeforeTheNextFrame) {
  // The flag picks the field that counts: state when it is true, event when it is false. The other
  // one is a filler value.
  struct Row {
    const char* what;
    bool state_change;
    XrSessionState state;
    XrStructureType event;
  } rows[] = {
      {"exiting", true, XR_SESSION_STATE_EXITING, XR_TYPE_UNKNOWN},
      {"loss pending", true, XR_SESSION_STATE_LOSS_PENDING, XR_TYPE_UNKNOWN},
      {"instance loss", false, XR_SESSION_STATE_UNKNOWN, XR_TYPE_EVENT_DATA_INSTANCE_LOSS_PENDING},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ResetNullXr();
    // The reset also drops the scripted physical device, so it is set again before the bridge
    // starts.
    NullXrScriptState().physical_device = handles_.physical_device;
    BridgeShutdown();
    // The row before ended with VR disabled, which lasts for the run. It is cleared by hand, or
    // StartSession would not give a valid frame.
    GetBridge().disabled = false;
    ASSERT_TRUE(StartSession().valid);
    // Taken after the first good frame. An unchanged count later shows that the losing frame shut
    // down before it waited.
    const int waits = NullXrCallCount("xrWaitFrame");
    if (row.state_change) {
      PushNullXrSessionState(row.state);
    } else {
      PushNullXrEvent(Event(row.event));
    }
    EXPECT_FALSE(Frame().valid);
    EXPECT_TRUE(GetBridge().disabled);
    EXPECT_EQ(NullXrCallCount("xrWaitFrame"), waits);
    EXPECT_EQ(NullXrRecordState().live["session"], 0);
    EXPECT_EQ(NullXrRecordState().live["instance"], 0);
    EXPECT_EQ(NullXrRecordState().live["swapchain"], 0);
    EXPECT_EQ(GetBridge().instance, XR_NULL_HANDLE);
    EXPECT_FALSE(HeadValid());
    // Off for the run: later frames touch nothing.
    const std::size_t at = CallsSoFar();
    EXPECT_FALSE(Frame().valid);
    // The total number of runtime calls is compared, so a retry of any kind, even just creating an
    // instance, would fail the test.
    EXPECT_EQ(CallsSoFar(), at);
  }
}

TEST_F(FrameLoopTest, EyeSwapchainsTakeHalfTheOutputWithinTheRuntimeLimits) {
  // The two eyes have different limits, and the smaller of each dimension applies to both: width
  // min(1000, 900) = 900 and height min(700, 800) = 700.
  NullXrScriptState().views = {NullXrView{1000, 700}, NullXrView{900, 800}};
  // An eye gets half the output width, rounded down but at least 1, and the full height, each cut
  // to the limits. So 3 gives 1, 1 gives 0 raised to 1, 2561 gives 1280 cut to 900, and 1280 by
  // 720 gives 640 by 700. Neighbouring rows need different output sizes, since an unchanged size
  // keeps the old pair and creates none.
  const struct Row {
    std::uint32_t width, height;
    std::uint32_t eye_width, eye_height;
  } rows[] = {
      {3, 5, 1, 5}, {4, 5, 2, 5}, {1, 1, 1, 1}, {2561, 1440, 900, 700}, {1280, 720, 640, 700},
  };
  ASSERT_TRUE(BridgeInitialize(output_));
  PushNullXrSessionState(XR_SESSION_STATE_READY);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.width);
    output_.output_width = row.width;
    output_.output_height = row.height;
    const std::size_t first = NullXrRecordState().swapchains.size();
    Frame();
    const auto& swapchains = NullXrRecordState().swapchains;
    ASSERT_EQ(swapchains.size(), first + 2);
    for (std::size_t e = first; e < first + 2; ++e) {
      const XrSwapchainCreateInfo& info = swapchains[e].info;
      EXPECT_EQ(info.width, row.eye_width);
      EXPECT_EQ(info.height, row.eye_height);
      EXPECT_EQ(info.usageFlags, XrSwapchainUsageFlags{XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT});
      EXPECT_EQ(info.format, GetBridge().swapchain_format);
      EXPECT_EQ(info.sampleCount, 1u);
      EXPECT_EQ(info.faceCount, 1u);
      EXPECT_EQ(info.arraySize, 1u);
      EXPECT_EQ(info.mipCount, 1u);
    }
    // Two alive after each row means the pair of the previous size was destroyed, not just
    // replaced in the bridge.
    EXPECT_EQ(NullXrRecordState().live["swapchain"], 2);
    for (const EyeSwapchain& eye : GetBridge().eyes) {
      EXPECT_EQ(eye.images.size(), NullXrScriptState().swapchain_image_count);
      // Counts null image handles, so zero means that each enumerated image was filled in.
      EXPECT_EQ(std::count(eye.images.begin(), eye.images.end(), 0u), 0);
    }
  }
  EXPECT_FALSE(GetBridge().disabled);
  ResetVrStateForTesting();
}

TEST_F(FrameLoopTest, AResizeRecreatesBothSwapchainsBeforeTheNextWait) {
  StartSession();
  Frame();
  EXPECT_EQ(NullXrCallCount("xrCreateSwapchain"), 2) << "same size, same swapchains";
  output_.output_width = 40;
  const std::size_t at = CallsSoFar();
  EXPECT_TRUE(Frame().valid);
  // Other runtime calls are filtered out, leaving only the order that matters: both old swapchains
  // go, both new ones come, and only then does the frame wait.
  std::vector<std::string> calls;
  for (const std::string& call : CallsSince(at)) {
    if (call == "xrDestroySwapchain" || call == "xrCreateSwapchain" || call == "xrWaitFrame") {
      calls.push_back(call);
    }
  }
  EXPECT_EQ(calls,
            (std::vector<std::string>{"xrDestroySwapchain", "xrDestroySwapchain",
                                      "xrCreateSwapchain", "xrCreateSwapchain", "xrWaitFrame"}));
  EXPECT_EQ(NullXrRecordState().swapchains.back().info.width, 20u);
  // The bridge remembers the output width, 40, and not the eye width, 20. Comparing output sizes
  // is what lets the next frame of the same size keep its swapchains.
  EXPECT_EQ(GetBridge().source_width, 40u);
}

TEST_F(FrameLoopTest, AResizeWithACopyPendingStopsVrAndKeepsTheSession) {
  StartSession();
  // Set by hand to stand for a copy the GPU has not finished. The height change below then calls
  // for new swapchains at a time when the old ones cannot be released.
  GetBridge().copy_pending = true;
  output_.output_height = 32;
  qel::test::LogCapture log;
  EXPECT_FALSE(Frame().valid);
  EXPECT_EQ(log.Count(DisabledLine("XR resize before GPU completion")), 1);
  EXPECT_TRUE(GetBridge().disabled);
  // The GPU may still read the old images: nothing is destroyed.
  EXPECT_EQ(NullXrRecordState().live["swapchain"], 2);
  EXPECT_EQ(NullXrRecordState().live["session"], 1);
  EXPECT_FALSE(HeadValid());
}

TEST_F(FrameLoopTest, FramesWithoutUsableTrackingOrCameraStayInvalidAndEndWithoutLayers) {
  // The defaults describe a good frame, and each row spoils one field. The fields are filled by
  // position, so a row has to repeat the good values that come before the one it changes, and a
  // new field belongs at the end.
  struct Row {
    const char* what;
    bool should_render = true;
    XrViewStateFlags view_flags = NullXrScript::kAllLocationBits;
    std::uint32_t view_count = 2;
    XrSpaceLocationFlags head_flags = NullXrScript::kAllLocationBits;
    bool allow_camera = true;
    bool projection = true;
    // Angles are in radians. The last row's 1.56 is just short of a quarter turn, about 1.571,
    // where the tangent is already above 90 and no usable projection comes out.
    float fov_up = 0.8f;
  } rows[] = {
      {"should not render", false},
      {"orientation-only views", true, XR_VIEW_STATE_ORIENTATION_VALID_BIT},
      {"position-only views", true, XR_VIEW_STATE_POSITION_VALID_BIT},
      {"one view", true, NullXrScript::kAllLocationBits, 1},
      {"orientation-only head", true, NullXrScript::kAllLocationBits, 2,
       XR_SPACE_LOCATION_ORIENTATION_VALID_BIT},
      {"camera not allowed", true, NullXrScript::kAllLocationBits, 2,
       NullXrScript::kAllLocationBits, false},
      {"no game projection", true, NullXrScript::kAllLocationBits, 2,
       NullXrScript::kAllLocationBits, true, false},
      {"eye field of view near vertical", true, NullXrScript::kAllLocationBits, 2,
       NullXrScript::kAllLocationBits, true, true, 1.56f},
  };
  StartSession();
  ASSERT_TRUE(HeadValid());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    NullXrScript& s = NullXrScriptState();
    s.should_render = row.should_render;
    s.view_state_flags = row.view_flags;
    s.located_views = NullXrScript::DefaultLocatedViews();
    s.located_views.resize(row.view_count);
    // The last view is the second eye, or the only one in the one-view row. One bad eye is enough
    // to refuse stereo for the whole frame.
    s.located_views.back().fov.angleUp = row.fov_up;
    s.locations["view"].locationFlags = row.head_flags;
    const std::size_t ends = NullXrRecordState().frame_ends.size();
    VrFrameViews views;
    // Stale values on purpose: Begin must clear the record even when it has no views to give, or
    // the renderer could draw with those of an earlier frame.
    views.valid = true;
    views.eyeViewportWidth = 99;
    // Called directly and not through Frame, so the bridge can be checked between Begin and
    // Submitted and the game projection can be null.
    Begin(views, output_, &camera_.view_proj, row.projection ? &camera_.projection : nullptr,
          &camera_.view, row.allow_camera);
    EXPECT_FALSE(views.valid);
    EXPECT_EQ(views.eyeViewportWidth, 0u) << "the reset record";
    EXPECT_FALSE(GetBridge().stereo_views_ready);
    EXPECT_FALSE(HeadValid());
    // The frame was begun although it has no views, and OpenXR wants each begun frame ended.
    // Submitted does that below, with an empty layer list.
    EXPECT_TRUE(GetBridge().frame_begun);
    Submitted(output_, false);
    ASSERT_EQ(NullXrRecordState().frame_ends.size(), ends + 1);
    EXPECT_TRUE(NullXrRecordState().frame_ends.back().layers.empty());
    EXPECT_EQ(NullXrRecordState().frame_ends.back().result, XR_SUCCESS);
    EXPECT_FALSE(GetBridge().disabled);

    // Tracked again, the next frame is whole.
    s = NullXrScript{};
    s.physical_device = handles_.physical_device;
    EXPECT_TRUE(Frame().valid);
    EXPECT_TRUE(HeadValid());
  }
}

TEST_F(FrameLoopTest, EyesHangFromTheRecentredHeadOnTheAuthoredCamera) {
  // Set before the session starts, because the first frame already scales its poses and stores the
  // scale beside them.
  GetBridge().world_scale = 2.0f;
  const VrFrameViews views = StartSession();
  ASSERT_TRUE(views.valid);
  Bridge& b = GetBridge();
  EXPECT_TRUE(b.stereo_views_ready);
  EXPECT_EQ(views.eyeViewportWidth, output_.output_width / 2);
  EXPECT_FALSE(views.hasCameraOverride);

  // The head at (0, 1.6, 0) is the origin; the eyes 32 mm to each side, in
  // game units at 2 per metre; the authored camera flips z only.
  const float expected_x[2] = {-0.064f, 0.064f};
  const float* positions[2] = {views.leftEyePosition, views.rightEyePosition};
  const Matrix* view_projs[2] = {&views.leftViewProj, &views.rightViewProj};
  const Matrix* projections[2] = {&views.leftProjection, &views.rightProjection};
  for (int e = 0; e < 2; ++e) {
    SCOPED_TRACE(e);
    EXPECT_NEAR(positions[e][0], expected_x[e], 1e-6f);
    // The eyes are located at height 0 and the head at 1.6, so the recentred height is (0 - 1.6) *
    // 2 = -3.2. The eyes are placed from their own located poses, not from the head's.
    EXPECT_NEAR(positions[e][1], -3.2f, 1e-5f);
    EXPECT_NEAR(positions[e][2], 0.0f, 1e-6f);
    Matrix projection;
    // The clip distances grow with the world scale: 0.05 and 5000 at scale 1, as in the renderer
    // link test, become 0.1 and 10000 at scale 2.
    ASSERT_TRUE(BuildProjection(-0.8f, 0.8f, 0.8f, -0.8f, 0.1f, 10000.0f, projection));
    // The eye's pose in the world, whose inverse is the view. The -1 turns the z axis round,
    // because OpenXR looks along negative z and the game camera along positive z.
    Matrix world = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0, expected_x[e], -3.2f, 0, 1}};
    Matrix view;
    ASSERT_TRUE(native_scene::InvertMatrix4x4(world, view));
    const Matrix expected = native_scene::MulMatrix4x4(view, projection);
    for (int i = 0; i < 16; ++i) {
      EXPECT_NEAR(projections[e]->m[i], projection.m[i], 1e-6f) << i;
      EXPECT_NEAR(view_projs[e]->m[i], expected.m[i], 1e-4f) << i;
    }
  }

  std::lock_guard lock(BridgeMutex());
  const TrackingState& t = Tracking();
  EXPECT_TRUE(t.head_valid);
  // The head is its own origin right after a recentre, so its pose is the identity, whatever the
  // world scale.
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(t.head_pose.m[i], kIdentityMatrix.m[i], 1e-6f) << i;
  EXPECT_EQ(t.head_sample_time, FixedClock());
  EXPECT_EQ(t.tracking_sequence, 1u);
  EXPECT_EQ(t.tracking_recenter_generation, 1u);
  EXPECT_EQ(t.tracking_world_scale, 2.0f);
  EXPECT_TRUE(t.game_camera_valid);
  EXPECT_EQ(t.game_camera_sequence, 1u);
  EXPECT_FLOAT_EQ(t.game_camera.m[10], -1.0f);
  // No action set is focused yet: both hands untracked.
  EXPECT_FALSE(t.left_hand_valid);
  EXPECT_FALSE(t.right_hand_valid);
}

TEST_F(FrameLoopTest, GripsAreLocatedOnlyInAFocusedSessionAndRecentredLikeTheHead) {
  GetBridge().world_scale = 2.0f;
  NullXrScript& s = NullXrScriptState();
  s.locations["/user/hand/left"] = NullXrScript::Location({{0, 0, 0, 1}, {-0.2f, 1.0f, -0.3f}});
  s.locations["/user/hand/right"] = NullXrScript::Location({{0, 0, 0, 1}, {0.2f, 1.0f, -0.3f}},
                                                           XR_SPACE_LOCATION_ORIENTATION_VALID_BIT);
  ASSERT_TRUE(StartSession().valid);
  ASSERT_NE(GetBridge().action_set, XR_NULL_HANDLE);
  {
    // The lock ends with its block, so it is not held across the next Frame, which writes the
    // tracking state it guards.
    std::lock_guard lock(BridgeMutex());
    EXPECT_FALSE(Tracking().left_hand_valid) << "READY is not FOCUSED";
  }
  PushNullXrSessionState(XR_SESSION_STATE_FOCUSED);
  ASSERT_TRUE(Frame().valid);
  {
    std::lock_guard lock(BridgeMutex());
    const TrackingState& t = Tracking();
    ASSERT_TRUE(t.left_hand_valid);
    // Relative to the head at (0, 1.6, 0), two game units a metre.
    EXPECT_NEAR(t.left_hand_pose.m[12], -0.4f, 1e-5f);
    EXPECT_NEAR(t.left_hand_pose.m[13], -1.2f, 1e-5f);
    EXPECT_NEAR(t.left_hand_pose.m[14], -0.6f, 1e-5f);
    EXPECT_FALSE(t.right_hand_valid) << "orientation only";
    // Compared exactly, because an untracked hand's pose is the identity itself and not a computed
    // pose that comes near it.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(t.right_hand_pose.m[i], kIdentityMatrix.m[i]);
  }
  // Focus lost: both hands untracked, the head still located.
  PushNullXrSessionState(XR_SESSION_STATE_VISIBLE);
  ASSERT_TRUE(Frame().valid);
  std::lock_guard lock(BridgeMutex());
  EXPECT_FALSE(Tracking().left_hand_valid);
  EXPECT_TRUE(Tracking().head_valid);
}

TEST_F(FrameLoopTest, RecentreRequestsBeforeAFrameGiveOneNewOriginAndNoBodyRecentre) {
  StartSession();
  Bridge& b = GetBridge();
  ASSERT_EQ(b.recenter_generation, 1u);
  // Set by hand, so that finding it false after the frame shows that a requested recentre clears
  // it. A session start treats the flag differently and takes it from the setting.
  b.body_recenter_pending = true;
  NullXrScriptState().locations["view"] = NullXrScript::Location({{0, 0, 0, 1}, {1, 2, 3}});
  for (int i = 0; i < 3; ++i) RequestRecenter();
  EXPECT_TRUE(Frame().valid);
  EXPECT_EQ(b.recenter_generation, 2u);
  EXPECT_FALSE(b.body_recenter_pending);
  EXPECT_FLOAT_EQ(b.recenter_origin.m[12], -1.0f);
  EXPECT_FLOAT_EQ(b.recenter_origin.m[13], -2.0f);
  EXPECT_FLOAT_EQ(b.recenter_origin.m[14], -3.0f);
  // With no new request the origin stays, which shows that the frame before used the request up.
  EXPECT_TRUE(Frame().valid);
  EXPECT_EQ(b.recenter_generation, 2u) << "the three presses were one request";
  std::lock_guard lock(BridgeMutex());
  EXPECT_EQ(Tracking().tracking_recenter_generation, 2u);
}

TEST_F(FrameLoopTest, FailuresSwitchVrOffOnceWithTheirLine) {
  struct Row {
    const char* what;
    const char* text;
    // A plain function pointer, so the lambdas in the rows cannot capture anything and change only
    // the script they are given.
    void (*script)(NullXrScript&);
  } rows[] = {
      {"zero eye limits", "Invalid XR image size",
       [](NullXrScript& s) {
         s.views = {NullXrView{0, 0}, NullXrView{0, 0}};
       }},
      {"failing wait", "xrWaitFrame XrResult=-2",
       [](NullXrScript& s) { s.failures["xrWaitFrame"] = XR_ERROR_RUNTIME_FAILURE; }},
      {"degenerate head", "Invalid XR pose",
       [](NullXrScript& s) {
         // A quaternion of length zero cannot be normalised and so describes no rotation.
         s.locations["view"].pose.orientation = {0, 0, 0, 0};
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ResetNullXr();
    NullXrScriptState().physical_device = handles_.physical_device;
    row.script(NullXrScriptState());
    BridgeShutdown();
    GetBridge().disabled = false;
    qel::test::LogCapture log;
    // The failure is already scripted at this point, yet start-up has to succeed: each of these
    // faults shows only once a frame runs.
    ASSERT_TRUE(BridgeInitialize(output_));
    PushNullXrSessionState(XR_SESSION_STATE_READY);
    EXPECT_FALSE(Frame().valid);
    // The second frame is there for the count below: VR is off by then, so the line must not be
    // logged again.
    EXPECT_FALSE(Frame().valid);
    EXPECT_EQ(log.Count(DisabledLine(row.text)), 1);
    EXPECT_TRUE(GetBridge().disabled);
    EXPECT_EQ(NullXrRecordState().live["instance"], 0);
    EXPECT_EQ(NullXrRecordState().live["session"], 0);
  }
}

TEST_F(FrameLoopTest, WithoutARuntimeTheFirstFrameLogsOnceAndEveryBeginIsReset) {
  SetOpenXrLoaderCandidatesForTesting({temp_ / "no_loader.so"});
  qel::test::LogCapture log;
  // The bridge is not started first, so the first Begin makes the attempt itself. The two after it
  // must still reset the record, but not try or log again.
  for (int i = 0; i < 3; ++i) {
    VrFrameViews views;
    views.valid = true;
    views.hasCameraOverride = true;
    Begin(views, output_, &camera_.view_proj, &camera_.projection, nullptr, true);
    EXPECT_FALSE(views.valid);
    EXPECT_FALSE(views.hasCameraOverride);
  }
  EXPECT_EQ(log.Count("Sorvane VR disabled: libopenxr_loader.so.1 not found"), 1);
  EXPECT_EQ(log.Count("Desktop rendering continues; restart to retry."), 1);
  EXPECT_TRUE(GetBridge().disabled);
}

TEST_F(FrameLoopTest, TheRenderersLinkGetsTheEyeViewsAsItsFrameRecord) {
  Install(nullptr);
  const native_scene::VrFrameLink link = native_scene::CurrentVrFrameLink();
  ASSERT_NE(link.begin, nullptr);
  ASSERT_TRUE(BridgeInitialize(output_));
  PushNullXrSessionState(XR_SESSION_STATE_READY);
  NullXrScriptState().locations["view"] = NullXrScript::Location({{0, 0, 0, 1}, {0, 1.5f, 0}});
  native_scene::VrFrameRecord record =
      link.begin(output_, camera_.view_proj.m, camera_.projection.m, nullptr, true);
  Submitted(output_, false);
  EXPECT_TRUE(record.stereo);
  EXPECT_TRUE(record.views_valid);
  EXPECT_EQ(record.eye_width, static_cast<float>(output_.output_width / 2));
  EXPECT_NEAR(record.eyes[0].position[0], -0.032f, 1e-6f);
  EXPECT_NEAR(record.eyes[1].position[0], 0.032f, 1e-6f);
  // The scale is 1 here, so the height is just 0 - 1.5, the located eye less the head.
  EXPECT_NEAR(record.eyes[0].position[1], -1.5f, 1e-6f);
  Matrix projection, view;
  ASSERT_TRUE(BuildProjection(-0.8f, 0.8f, 0.8f, -0.8f, 0.05f, 5000.0f, projection));
  const Matrix world = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0, -0.032f, -1.5f, 0, 1}};
  ASSERT_TRUE(native_scene::InvertMatrix4x4(world, view));
  const Matrix expected = native_scene::MulMatrix4x4(view, projection);
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(record.eyes[0].view_proj.m[i], expected.m[i], 1e-4f);
  EXPECT_FLOAT_EQ(record.head_position[1], 0.0f) << "the recentred head";

  // Not allowed the camera: the inactive record.
  record = link.begin(output_, camera_.view_proj.m, camera_.projection.m, nullptr, false);
  Submitted(output_, false);
  EXPECT_FALSE(record.stereo);
  EXPECT_FALSE(record.views_valid);
  EXPECT_EQ(record.eye_width, 0.0f);
}

// A body anchor gives the frame its camera override, and the renderer's
// record carries it on: the item draw poses the local skater's body only
// on a frame with one.
TEST_F(FrameLoopTest, TheRenderersRecordCarriesTheBodyAnchorsCameraOverride) {
  qel::test::ScopedSetting body("sorvane_vr_first_person_body", "true");
  Install(nullptr);
  const native_scene::VrFrameLink link = native_scene::CurrentVrFrameLink();
  ASSERT_NE(link.begin, nullptr);
  ASSERT_TRUE(BridgeInitialize(output_));
  PushNullXrSessionState(XR_SESSION_STATE_READY);
  native_scene::VrFrameRecord record =
      link.begin(output_, camera_.view_proj.m, camera_.projection.m, nullptr, true);
  Submitted(output_, false);
  ASSERT_TRUE(record.stereo);
  // The setting alone gives no override. It takes a published anchor, so the same call is made
  // again below with one.
  EXPECT_FALSE(record.has_camera_override) << "no anchor yet";

  Matrix anchor = native_scene::kIdentityMatrix;
  anchor.m[12] = 2.0f;
  anchor.m[13] = 1.5f;
  anchor.m[14] = -3.0f;
  SetFirstPersonBodyScenePresent(true);
  PublishBodyAnchor(anchor);
  record = link.begin(output_, camera_.view_proj.m, camera_.projection.m, nullptr, true);
  Submitted(output_, false);
  ASSERT_TRUE(record.stereo);
  EXPECT_TRUE(record.has_camera_override);
  // Only the translation is compared, so the test says nothing about the rotation of the override.
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(record.camera_override.m[12 + c], anchor.m[12 + c], 1e-5f) << c;
  }
}

TEST_F(FrameLoopTest, TheBackendsShutdownCallShutsTheBridgeDownWithoutDisablingIt) {
  StartSession();
  // A default-constructed context is the sign for shutdown. It destroys the instance and session
  // as a loss does, but leaves disabled false.
  Submitted(qel::graphics::NativeGuestOutputRenderContext{}, false);
  EXPECT_FALSE(GetBridge().disabled);
  EXPECT_EQ(GetBridge().instance, XR_NULL_HANDLE);
  EXPECT_EQ(NullXrRecordState().live["instance"], 0);
  EXPECT_EQ(NullXrRecordState().live["session"], 0);
}

// Guest threads override the camera, publish both anchors, read the
// snapshot and flip the shared flags while the frame loop runs: the bridge
// mutex and the heading lock are taken in one order only, so nothing stalls.
TEST_F(FrameLoopTest, GuestThreadsOverrideAndPublishBesideTwoThousandFrames) {
  qel::test::ScopedSetting body("sorvane_vr_first_person_body", "true");
  qel::test::ScopedSetting diag("sorvane_vr_deployed_walk_diag", "false");
  ASSERT_TRUE(StartSession().valid);
  SetFirstPersonBodyScenePresent(true);
  SetOnFootSmoothTurnState(false);

  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::atomic<int> overrides{0};
  std::vector<std::thread> guests;
  for (std::uint32_t id = 0; id < 4; ++id) {
    guests.emplace_back([&, id] {
      const Matrix projection = camera_.projection;
      for (int i = 0; !stop.load(); ++i) {
        Matrix view = camera_.view;
        // Moves the camera from 0 to 0.99 in steps of 0.01 and starts over, so successive
        // overrides carry different matrices.
        view.m[12] = 0.01f * static_cast<float>(i % 100);
        if (OverrideCamera(0x40000000u + id, view, projection)) overrides.fetch_add(1);
        Matrix out;
        GetOverriddenViewMatrix(0x40000000u + id, out);
        Matrix anchor = native_scene::kIdentityMatrix;
        anchor.m[12] = static_cast<float>(id);
        anchor.m[13] = 1.5f;
        // Even ids publish the body anchor and odd ids the render one, so two threads compete for
        // each.
        if (id % 2 == 0) {
          PublishBodyAnchor(anchor);
        } else {
          PublishRenderBodyAnchor(anchor);
        }
        TrackingSnapshot snapshot;
        ReadTrackingSnapshot(&snapshot);
        // Keeps the rare calls to one pass each in 97, and the id shifts them between threads:
        // thread 0 reaches case 0 at i = 0, thread 3 at i = 94.
        switch ((i + static_cast<int>(id)) % 97) {
          case 0:
            SetWipeoutGuardState(id == 0);
            break;
          case 1:
            InvalidateFirstPersonBodyAnchorForReacquire();
            break;
          case 2:
            SetBodyHeadingAngle(true, 0.1f * static_cast<float>(i % 30));
            break;
          case 3:
            IsCameraNearBodyAnchor(4.0f);
            break;
          default:
            break;
        }
        if (i == 0) started.fetch_add(1);
      }
    });
  }
  while (started.load() < 4) std::this_thread::yield();

  int valid = 0;
  for (int frame = 0; frame < 2000; ++frame) {
    // Raises the reseed request on frames 0, 50 and so on to 1950, 40 times in all.
    if (frame % 50 == 0) Gameplay().heading_reseed_requested.store(true);
    valid += Frame().valid ? 1 : 0;
  }
  stop.store(true);
  // A std::thread destroyed while joinable ends the program, so nothing between the start of the
  // threads and this join may return early. That is why the checks come after it and no ASSERT
  // stands in between.
  for (std::thread& t : guests) t.join();

  EXPECT_EQ(valid, 2000);
  EXPECT_GT(overrides.load(), 0);
  EXPECT_FALSE(GetBridge().disabled);
  ResetVrStateForTesting();
}

}  // namespace
}  // namespace sorvane::vr::test
