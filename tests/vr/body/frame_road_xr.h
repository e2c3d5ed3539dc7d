#pragma once

// The road's frame with the headset's side real: the bridge over the null
// OpenXR runtime (through the real loader and its core validation layer)
// makes the eye views of the renderer's frame callback and the tracking the
// body reads through its real host table. The guest frame runs on one
// thread and the render frame on another, in the program's order. A test
// scripts the head so the eyes land on a wanted world transform, and a
// controller so the body reads a wanted tracked pose.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "frame_road_pixels.h"
#include "null_openxr/null_openxr.h"
#include "program_thread.h"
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

namespace sorvane::vr::body_ik::road {

inline constexpr std::int64_t kFrameNs = 16'666'667;

// The bridge's clock and the body's: the test's, one frame a step.
inline std::atomic<std::int64_t> xr_clock{100'000'000'000};
inline std::int64_t XrClock() { return xr_clock.load(); }

// What the bridge's begin returned for the frame last drawn.
inline native_scene::VrFrameRecord (*bridge_begin)(
    const qel::graphics::NativeGuestOutputRenderContext&, const float*, const float*, const float*,
    bool) = nullptr;
inline native_scene::VrFrameRecord last_record;
inline native_scene::VrFrameRecord RecordingBegin(
    const qel::graphics::NativeGuestOutputRenderContext& context, const float* view_proj,
    const float* proj, const float* vr_view, bool live_gameplay) {
  last_record = bridge_begin(context, view_proj, proj, vr_view, live_gameplay);
  return last_record;
}

// The body's diagnostics files go to the test's folder; every other entry
// of the host table is the program's.
inline std::filesystem::path diagnostics_folder;
inline std::filesystem::path DiagnosticsFolder() { return diagnostics_folder; }

// A rigid transform (row vectors) as an OpenXR pose.
inline XrPosef MatrixToPose(const Matrix& m) {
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
inline Matrix WorldFrame(V3 right, V3 up, V3 back, V3 position) {
  Matrix m = kIdentityMatrix;
  const V3 rows[4] = {right, up, back, position};
  for (int r = 0; r < 4; ++r) {
    m.m[4 * r + 0] = rows[r].x;
    m.m[4 * r + 1] = rows[r].y;
    m.m[4 * r + 2] = rows[r].z;
  }
  return m;
}

// The eyes at `head` (half the eye distance either side along `right`)
// looking along `forward`, as world transforms.
inline void EyesAt(V3 head, V3 right, V3 forward, Matrix (&eyes)[2]) {
  // OpenXR's frames are right-handed: right x up is back.
  const V3 up = Cross(right, forward);
  eyes[0] = WorldFrame(right, up, forward * -1.0f, head - right * kHalfIpd);
  eyes[1] = WorldFrame(right, up, forward * -1.0f, head + right * kHalfIpd);
}

// Where a world point lands in its eye's half through the eye's matrix.
inline Pixel ProjectThrough(const Matrix& view_proj, V3 p) {
  const float* m = view_proj.m;
  const double x = p.x * m[0] + p.y * m[4] + p.z * m[8] + m[12];
  const double y = p.x * m[1] + p.y * m[5] + p.z * m[9] + m[13];
  const double w = p.x * m[3] + p.y * m[7] + p.z * m[11] + m[15];
  return {(x / w * 0.5 + 0.5) * kEye, (0.5 - y / w * 0.5) * kEye};
}

// The bridge over the null runtime and the real host table over a road
// fixture (FrameRoadPixelsFixture or one derived from it). A step is one
// guest frame on the guest thread, then one render frame on the render
// thread; a derived fixture picks what each is.
template <class Base> class FrameRoadXrFixture : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    if (this->HasFatalFailure()) return;
    this->road_ = Road::kFrameCallback;
    // The main view's camera as the bridge reads it: a projection with a
    // near plane, the view-projection the product of view and projection.
    qel::test::GuestAddressSpace& g = this->guest_;
    Matrix view, projection;
    for (std::uint32_t i = 0; i < 16; ++i) {
      view.m[i] = std::bit_cast<float>(g.Read32(kCamera + native_scene::kCameraView + 4 * i));
      projection.m[i] =
          std::bit_cast<float>(g.Read32(kCamera + native_scene::kCameraProjection + 4 * i));
    }
    projection.m[14] = -0.1f;
    const Matrix view_proj = MulMatrix4x4(view, projection);
    for (std::uint32_t i = 0; i < 16; ++i) {
      g.Write32(kCamera + native_scene::kCameraProjection + 4 * i,
                std::bit_cast<std::uint32_t>(projection.m[i]));
      g.Write32(kCamera + native_scene::kCameraViewProj + 4 * i,
                std::bit_cast<std::uint32_t>(view_proj.m[i]));
    }

    vr::test::ResetNullXr();
    BridgeShutdown();
    Bridge& b = GetBridge();
    b.enabled = true;
    b.disabled = false;
    b.input_disabled = false;
    qel::graphics::vulkan::NativeRhiVulkanHandles handles;
    ASSERT_TRUE(qel::graphics::vulkan::GetNativeRhiVulkanHandles(this->device_, &handles));
    vr::test::NullXrScriptState().physical_device = handles.physical_device;
    vr::test::NullXrScriptState().vk_get_instance_proc_addr =
        handles.vulkan_device->vulkan_instance()->functions().vkGetInstanceProcAddr;
    vr::test::NullXrScriptState().views = {vr::test::NullXrView{4096, 4096, kEye, kEye},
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
    this->render_thread_.reset();
    qel::graphics::SetNativeGuestOutputSubmissionCallback(nullptr);
    BridgeShutdown();
    SetOpenXrLoaderCandidatesForTesting({});
    SetHostCallsForTesting(nullptr);
    SetVrClockForTesting(nullptr);
    bridge_begin = nullptr;
    Base::TearDown();
    EXPECT_EQ(qel::test::TempDir::ReadFile(validation_report_), "")
        << "the OpenXR core validation layer reported";
  }

  // The program's submission of a frame: the bridge ends the headset's
  // frame, with the eye images when the frame was drawn.
  void FrameEnded(const qel::graphics::NativeGuestOutputRenderContext& context,
                  bool drawn) override {
    Submitted(context, drawn);
  }

  // A step's guest frame (on the guest thread) and render frame (on the
  // render thread): the road's frame and the frame callback's.
  virtual void GuestFrame() { published_ = this->Frame(); }
  virtual Shot RenderFrame() { return this->RenderCallback(nullptr); }

  // One frame of the program: the guest frame on its thread, then the
  // render frame on its own (its begin kept in last_record); the clock
  // moves one frame. The render frame's shot.
  Shot Step() {
    guest_thread_->Run([this] { GuestFrame(); });
    Shot shot;
    last_record = {};
    this->render_thread_->Run([&] { shot = RenderFrame(); });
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

  // The script's head at rest and no controllers located.
  static void ScriptRest() {
    vr::test::NullXrScript& script = vr::test::NullXrScriptState();
    script.locations.erase("/user/hand/left");
    script.locations.erase("/user/hand/right");
    script.located_views = vr::test::NullXrScript::DefaultLocatedViews();
    script.locations["view"] = vr::test::NullXrScript::Location({{0, 0, 0, 1}, {0, 1.6f, 0}});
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

  // The bridge placed and turned each eye of `r` as `eyes` were scripted,
  // its field of view the scripted one.
  static void ExpectEyesAt(const native_scene::VrFrameRecord& r, const Matrix (&eyes)[2]) {
    for (int e = 0; e < 2; ++e) {
      const Matrix world =
          EyeWorld(r.eyes[e].view_proj, vr::test::NullXrScriptState().located_views[e].fov);
      for (int i = 0; i < 15; ++i) {
        EXPECT_NEAR(world.m[i], eyes[e].m[i], 1e-3f) << "eye " << e << " element " << i;
      }
    }
  }

  // Scripts the head so that each eye's world transform becomes `eyes`
  // (the bridge's carrier and recentre as the last stereo frame had them).
  void PlaceHead(const Matrix (&eyes)[2]) {
    ASSERT_TRUE(last_record.stereo);
    vr::test::NullXrScript& script = vr::test::NullXrScriptState();
    const Matrix& origin = GetBridge().recenter_origin;
    Matrix poses[2];
    for (int e = 0; e < 2; ++e) {
      // world = pose . origin . carrier
      const Matrix world = EyeWorld(last_record.eyes[e].view_proj, script.located_views[e].fov);
      Matrix tracked_inverse, carrier_inverse, origin_inverse;
      ASSERT_TRUE(InvertMatrix4x4(MulMatrix4x4(PoseToMatrix(script.located_views[e].pose), origin),
                                  tracked_inverse));
      ASSERT_TRUE(InvertMatrix4x4(MulMatrix4x4(tracked_inverse, world), carrier_inverse));
      ASSERT_TRUE(InvertMatrix4x4(origin, origin_inverse));
      poses[e] = MulMatrix4x4(MulMatrix4x4(eyes[e], carrier_inverse), origin_inverse);
      script.located_views[e].pose = MatrixToPose(poses[e]);
    }
    Matrix head = poses[0];
    for (int c = 12; c < 15; ++c) head.m[c] = 0.5f * (poses[0].m[c] + poses[1].m[c]);
    script.locations["view"] = vr::test::NullXrScript::Location(MatrixToPose(head));
  }

  // A controller's scripted pose making the hand pose the body reads.
  static void PlaceController(const char* hand, const Matrix& tracked) {
    Matrix origin_inverse;
    ASSERT_TRUE(InvertMatrix4x4(GetBridge().recenter_origin, origin_inverse));
    vr::test::NullXrScriptState().locations[hand] =
        vr::test::NullXrScript::Location(MatrixToPose(MulMatrix4x4(tracked, origin_inverse)));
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
  // The hands of the scene the last road frame published (and drew).
  typename Base::Published published_;
  std::unique_ptr<ProgramThread> guest_thread_ = std::make_unique<ProgramThread>();
};

}  // namespace sorvane::vr::body_ik::road
