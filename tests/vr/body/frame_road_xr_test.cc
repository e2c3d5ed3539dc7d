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
#include <cstdint>
#include <filesystem>
#include <mutex>

#include "frame_road_pixels.h"
#include "program_thread.h"
#include "null_openxr/null_openxr.h"
#include "qel/graphics/native_guest_output.h"
#include "qel/graphics/native_rhi_vulkan.h"
#include "qel/ui/vulkan/vulkan_device.h"
#include "qel/ui/vulkan/vulkan_instance.h"
#include "qel_test/temp_dir.h"
#include "vr/body/host_calls.h"
#include "vr/openxr_bridge.h"
#include "vr/vr.h"
#include "vr/vr_settings.h"
#include "vr/vr_shared_state.h"

namespace sorvane::vr::body_ik {
namespace {

using namespace road;
using native_scene::InvertMatrix4x4;
using native_scene::MulMatrix4x4;
using native_scene::VrFrameRecord;
using qel::test::ScopedScalar;
using vr::test::NullXrRecordState;
using vr::test::NullXrScript;
using vr::test::NullXrScriptState;

constexpr std::int64_t kFrameNs = 16'666'667;

// The bridge's clock and the body's: the test's, one frame a step.
std::atomic<std::int64_t> xr_clock{100'000'000'000};
std::int64_t XrClock() { return xr_clock.load(); }

// What the bridge's begin returned for the frame last drawn.
VrFrameRecord (*bridge_begin)(const qel::graphics::NativeGuestOutputRenderContext&, const float*,
                              const float*, const float*, bool) = nullptr;
VrFrameRecord last_record;
VrFrameRecord RecordingBegin(const qel::graphics::NativeGuestOutputRenderContext& context,
                             const float* view_proj, const float* proj, const float* vr_view,
                             bool live_gameplay) {
  last_record = bridge_begin(context, view_proj, proj, vr_view, live_gameplay);
  return last_record;
}

// The body's diagnostics files go to the test's folder; every other entry
// of the host table is the program's.
std::filesystem::path diagnostics_folder;
std::filesystem::path DiagnosticsFolder() { return diagnostics_folder; }

// A rigid transform (row vectors) as an OpenXR pose.
XrPosef MatrixToPose(const Matrix& m) {
  // The rotation's column form: R[c][r] = m[4r + c].
  auto r = [&](int row, int col) { return m.m[4 * col + row]; };
  XrQuaternionf q{};
  const float trace = r(0, 0) + r(1, 1) + r(2, 2);
  if (trace > 0) {
    const float s = 2 * std::sqrt(1 + trace);
    q = {(r(2, 1) - r(1, 2)) / s, (r(0, 2) - r(2, 0)) / s, (r(1, 0) - r(0, 1)) / s, s / 4};
  } else if (r(0, 0) > r(1, 1) && r(0, 0) > r(2, 2)) {
    const float s = 2 * std::sqrt(1 + r(0, 0) - r(1, 1) - r(2, 2));
    q = {s / 4, (r(0, 1) + r(1, 0)) / s, (r(0, 2) + r(2, 0)) / s, (r(2, 1) - r(1, 2)) / s};
  } else if (r(1, 1) > r(2, 2)) {
    const float s = 2 * std::sqrt(1 + r(1, 1) - r(0, 0) - r(2, 2));
    q = {(r(0, 1) + r(1, 0)) / s, s / 4, (r(1, 2) + r(2, 1)) / s, (r(0, 2) - r(2, 0)) / s};
  } else {
    const float s = 2 * std::sqrt(1 + r(2, 2) - r(0, 0) - r(1, 1));
    q = {(r(0, 2) + r(2, 0)) / s, (r(1, 2) + r(2, 1)) / s, s / 4, (r(1, 0) - r(0, 1)) / s};
  }
  return {q, {m.m[12], m.m[13], m.m[14]}};
}

// A world transform from its axes (right, up, and back: OpenXR's eyes look
// down -z) and position.
Matrix WorldFrame(V3 right, V3 up, V3 back, V3 position) {
  Matrix m = kIdentityMatrix;
  const V3 rows[4] = {right, up, back, position};
  for (int r = 0; r < 4; ++r) {
    m.m[4 * r + 0] = rows[r].x;
    m.m[4 * r + 1] = rows[r].y;
    m.m[4 * r + 2] = rows[r].z;
  }
  return m;
}

// Where a world point lands in its eye's half through the eye's matrix.
Pixel ProjectThrough(const Matrix& view_proj, V3 p) {
  const float* m = view_proj.m;
  const double x = p.x * m[0] + p.y * m[4] + p.z * m[8] + m[12];
  const double y = p.x * m[1] + p.y * m[5] + p.z * m[9] + m[13];
  const double w = p.x * m[3] + p.y * m[7] + p.z * m[11] + m[15];
  return {(x / w * 0.5 + 0.5) * kEye, (0.5 - y / w * 0.5) * kEye};
}

class FrameRoadXrTest : public FrameRoadPixelsFixture {
 protected:
  void SetUp() override {
    FrameRoadPixelsFixture::SetUp();
    if (HasFatalFailure()) return;
    road_ = Road::kFrameCallback;
    // The main view's camera as the bridge reads it: a projection with a
    // near plane, the view-projection the product of view and projection.
    Matrix view, projection;
    for (std::uint32_t i = 0; i < 16; ++i) {
      view.m[i] = std::bit_cast<float>(guest_.Read32(kCamera + native_scene::kCameraView + 4 * i));
      projection.m[i] =
          std::bit_cast<float>(guest_.Read32(kCamera + native_scene::kCameraProjection + 4 * i));
    }
    projection.m[14] = -0.1f;
    const Matrix view_proj = MulMatrix4x4(view, projection);
    for (std::uint32_t i = 0; i < 16; ++i) {
      guest_.Write32(kCamera + native_scene::kCameraProjection + 4 * i,
                     std::bit_cast<std::uint32_t>(projection.m[i]));
      guest_.Write32(kCamera + native_scene::kCameraViewProj + 4 * i,
                     std::bit_cast<std::uint32_t>(view_proj.m[i]));
    }

    vr::test::ResetNullXr();
    BridgeShutdown();
    Bridge& b = GetBridge();
    b.enabled = true;
    b.disabled = false;
    b.input_disabled = false;
    qel::graphics::vulkan::NativeRhiVulkanHandles handles;
    ASSERT_TRUE(qel::graphics::vulkan::GetNativeRhiVulkanHandles(device_, &handles));
    NullXrScriptState().physical_device = handles.physical_device;
    NullXrScriptState().vk_get_instance_proc_addr =
        handles.vulkan_device->vulkan_instance()->functions().vkGetInstanceProcAddr;
    NullXrScriptState().views = {vr::test::NullXrView{4096, 4096, kEye, kEye},
                                 vr::test::NullXrView{4096, 4096, kEye, kEye}};
    xr_clock = 100'000'000'000;
    SetVrClockForTesting(&XrClock);
    ClearBridgeSharedState();

    // The program's host table but for the diagnostics folder.
    diagnostics_folder = temp_.path();
    host_calls_ = RealHostCalls();
    host_calls_.diagnostics_folder = &DiagnosticsFolder;
    SetHostCallsForTesting(&host_calls_);

    // The bridge's frame begin and submission, as the program installs
    // them; the begin recorded on its way to the renderer.
    vr::Install(nullptr);
    native_scene::VrFrameLink link = native_scene::CurrentVrFrameLink();
    ASSERT_NE(link.begin, nullptr);
    bridge_begin = link.begin;
    link.begin = &RecordingBegin;
    native_scene::RegisterVrFrameLink(link);
  }
  void TearDown() override {
    guest_thread_.reset();
    render_thread_.reset();
    qel::graphics::SetNativeGuestOutputSubmissionCallback(nullptr);
    BridgeShutdown();
    SetOpenXrLoaderCandidatesForTesting({});
    SetHostCallsForTesting(nullptr);
    SetVrClockForTesting(nullptr);
    bridge_begin = nullptr;
    FrameRoadPixelsFixture::TearDown();
    EXPECT_EQ(qel::test::TempDir::ReadFile(validation_report_), "")
        << "the OpenXR core validation layer reported";
  }

  // The program's submission of a frame: the bridge ends the headset's
  // frame, with the eye images when the frame was drawn.
  void FrameEnded(const qel::graphics::NativeGuestOutputRenderContext& context,
                  bool drawn) override {
    Submitted(context, drawn);
  }

  // One frame of the program: the guest frame on its thread, then the
  // render frame on its own (its begin kept in last_record); the clock
  // moves one frame. The render frame's shot.
  Shot Step() {
    guest_thread_->Run([this] { published_ = Frame(); });
    Shot shot;
    last_record = {};
    render_thread_->Run([&] { shot = RenderCallback(nullptr); });
    xr_clock.fetch_add(kFrameNs);
    if (!session_started_ && GetBridge().session != XR_NULL_HANDLE) {
      // The runtime is ready once the bridge made its session; hands are
      // located while the session is focused.
      vr::test::PushNullXrSessionState(XR_SESSION_STATE_READY);
      vr::test::PushNullXrSessionState(XR_SESSION_STATE_SYNCHRONIZED);
      vr::test::PushNullXrSessionState(XR_SESSION_STATE_VISIBLE);
      vr::test::PushNullXrSessionState(XR_SESSION_STATE_FOCUSED);
      session_started_ = true;
    }
    return shot;
  }

  // The body anchor the guest last published to the bridge.
  static Matrix BridgeBodyAnchor() {
    std::lock_guard lock(BridgeMutex());
    EXPECT_TRUE(Tracking().body_anchor_valid);
    return Tracking().body_anchor;
  }

  // The eye's world transform from the matrix the bridge gave the
  // renderer and the projection the scripted field of view makes.
  static Matrix EyeWorld(const Matrix& view_proj, const XrFovf& fov) {
    Matrix projection, inverse_projection, world;
    EXPECT_TRUE(BuildProjection(fov.angleLeft, fov.angleRight, fov.angleUp, fov.angleDown, 0.05f,
                                5000.0f, projection));
    EXPECT_TRUE(InvertMatrix4x4(projection, inverse_projection));
    EXPECT_TRUE(InvertMatrix4x4(MulMatrix4x4(view_proj, inverse_projection), world));
    return world;
  }

  // Scripts the head so that each eye's world transform becomes `eyes`
  // (the bridge's carrier and recentre as the last stereo frame had them).
  void PlaceHead(const Matrix (&eyes)[2]) {
    ASSERT_TRUE(last_record.stereo);
    NullXrScript& script = NullXrScriptState();
    const Matrix& origin = GetBridge().recenter_origin;
    Matrix poses[2];
    for (int e = 0; e < 2; ++e) {
      // world = pose . origin . carrier
      const Matrix world = EyeWorld(last_record.eyes[e].view_proj, script.located_views[e].fov);
      Matrix tracked_inverse, carrier_inverse, origin_inverse;
      ASSERT_TRUE(InvertMatrix4x4(
          MulMatrix4x4(PoseToMatrix(script.located_views[e].pose), origin), tracked_inverse));
      ASSERT_TRUE(InvertMatrix4x4(MulMatrix4x4(tracked_inverse, world), carrier_inverse));
      ASSERT_TRUE(InvertMatrix4x4(origin, origin_inverse));
      poses[e] = MulMatrix4x4(MulMatrix4x4(eyes[e], carrier_inverse), origin_inverse);
      script.located_views[e].pose = MatrixToPose(poses[e]);
    }
    Matrix head = poses[0];
    for (int c = 12; c < 15; ++c) head.m[c] = 0.5f * (poses[0].m[c] + poses[1].m[c]);
    script.locations["view"] = NullXrScript::Location(MatrixToPose(head));
  }

  // A controller's scripted pose making the hand pose the body reads.
  void PlaceController(const char* hand, const Matrix& tracked) {
    Matrix origin_inverse;
    ASSERT_TRUE(InvertMatrix4x4(GetBridge().recenter_origin, origin_inverse));
    NullXrScriptState().locations[hand] =
        NullXrScript::Location(MatrixToPose(MulMatrix4x4(tracked, origin_inverse)));
  }

  qel::test::TempDir temp_;
  std::filesystem::path validation_report_ = temp_ / "xr_validation.txt";
  qel::test::ScopedEnv runtime_{"XR_RUNTIME_JSON", SORVANE_NULL_XR_MANIFEST};
  qel::test::ScopedEnv layers_{"XR_ENABLE_API_LAYERS", "XR_APILAYER_LUNARG_core_validation"};
  qel::test::ScopedEnv report_type_{"XR_CORE_VALIDATION_EXPORT_TYPE", "text"};
  qel::test::ScopedEnv report_file_{"XR_CORE_VALIDATION_FILE_NAME", validation_report_};
  ScopedScalar<bool> vr_{QEL_FLAG(sorvane_vr), true};
  HostCalls host_calls_;
  bool session_started_ = false;
  // The hands of the scene the last step published (and drew).
  Published published_;
  std::unique_ptr<ProgramThread> guest_thread_ = std::make_unique<ProgramThread>();
  // The renderer's "GPU Commands" thread.
  std::unique_ptr<ProgramThread> render_thread_ = std::make_unique<ProgramThread>();
};

TEST_F(FrameRoadXrTest, AControllerMoveMovesTheLeftMarkerInTheBridgesEyes) {
  struct Case {
    const char* name;
    bool ik;
  };
  for (const Case c : {Case{"body IK on", true}, Case{"body IK off", false}}) {
    SCOPED_TRACE(c.name);
    ScopedScalar<bool> ik(FLAGS_sorvane_vr_body_ik_storage_(), c.ik);
    ResetAllBodyStateForTesting();
    render_thread_->Run(&ResetAllBodyStateForTesting);
    guest_thread_->Run(&ResetAllBodyStateForTesting);
    NullXrScriptState().locations.erase("/user/hand/left");
    NullXrScriptState().locations.erase("/user/hand/right");
    NullXrScriptState().located_views = NullXrScript::DefaultLocatedViews();
    NullXrScriptState().locations["view"] = NullXrScript::Location({{0, 0, 0, 1}, {0, 1.6f, 0}});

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
    // OpenXR's frames are right-handed: right x up is back.
    const V3 up = Cross(right, forward);
    const V3 head =
        (published_.hand[kLeft] + published_.hand[kRight]) * 0.5f - forward * 0.8f;
    const Matrix eyes[2] = {WorldFrame(right, up, forward * -1.0f, head - right * kHalfIpd),
                            WorldFrame(right, up, forward * -1.0f, head + right * kHalfIpd)};
    PlaceHead(eyes);
    Shot before;
    for (int f = 0; f < 3; ++f) before = Step();
    ASSERT_TRUE(last_record.stereo);
    const Published start = published_;
    ASSERT_TRUE(start.found[kLeft] && start.found[kRight]);
    const VrFrameRecord before_record = last_record;
    for (int e = 0; e < 2; ++e) {
      // The bridge placed and turned the eye as the head was scripted to,
      // its field of view the scripted one.
      const Matrix world = EyeWorld(before_record.eyes[e].view_proj,
                                    NullXrScriptState().located_views[e].fov);
      for (int i = 0; i < 15; ++i) {
        EXPECT_NEAR(world.m[i], eyes[e].m[i], 1e-3f) << "eye " << e << " element " << i;
      }
    }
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
