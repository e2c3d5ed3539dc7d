// The VR frame loop: once per rendered frame, on the "GPU Commands" thread,
// it follows the OpenXR session, keeps the eye swapchains at the output's
// size, begins the OpenXR frame, locates the eyes, the head and the grips,
// keeps the recentre origin and composes the eye matrices for the renderer.
// The frame begun here is ended by the submission later in the same frame.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/graphics/native_rhi.h"
#include "renderer/hooks/vr_frame_link.h"
#include "renderer/hooks/vr_frame_views.h"
#include "vr/frame_camera_pose.h"
#include "vr/openxr_binding.h"
#include "vr/openxr_bridge.h"
#include "vr/touch_input.h"
#include "vr/vr_shared_state.h"

namespace sorvane::vr {

namespace {

using native_scene::InvertMatrix4x4;
using native_scene::MulMatrix4x4;
using native_scene::ResetVrFrameViews;
using native_scene::VrFrameViews;

// A swapchain image record of either binding: the base header and one native
// handle (VkImage or ID3D12Resource*), as both platform records are laid out.
struct SwapchainImageRecord {
  // The runtime writes through a pointer to the base header, stepping by the size of the real
  // platform record, so the order and sizes of these fields must match it exactly.
  XrStructureType type;
  void* next;
  std::uint64_t handle;
};
static_assert(sizeof(SwapchainImageRecord) == sizeof(XrSwapchainImageBaseHeader) + 8);

// Both bits are required, so a device that knows its orientation but not its position counts as
// untracked. These are the VALID bits, not the TRACKED ones: a position the runtime only infers
// still passes.
constexpr XrSpaceLocationFlags kPoseTracked =
    XR_SPACE_LOCATION_ORIENTATION_VALID_BIT | XR_SPACE_LOCATION_POSITION_VALID_BIT;
constexpr XrViewStateFlags kViewsTracked =
    XR_VIEW_STATE_ORIENTATION_VALID_BIT | XR_VIEW_STATE_POSITION_VALID_BIT;

// Only the row-vector translation is scaled; the rotation stays orthonormal. It is applied after
// the recentre, whose origin is in unscaled units: with a scale of 2, a hand 0.3 from the origin
// ends up at 0.6.
void ScaleTranslation(Matrix& m, float scale) {
  m.m[12] *= scale;
  m.m[13] *= scale;
  m.m[14] *= scale;
}

// The controllers' mapping goes back to rest and player one's pad is handed
// back to the physical controllers.
void ResetControllerMapping() {
  ResetTouchMapping();
  ReleaseGamepad();
}

void HandleSessionState(Bridge& b, const XrEventDataSessionStateChanged& event) {
  if (event.session != b.session) return;
  // Recorded before the handling, since BridgePoll passes it to PollInput and locates the grips
  // only while it says FOCUSED.
  b.session_state = event.state;
  // FOCUSED is the one state in which controller input flows. Every other state first puts the
  // mapping to rest, so that a button held while focus is lost does not stay pressed.
  if (event.state == XR_SESSION_STATE_FOCUSED) return;
  ResetControllerMapping();
  switch (event.state) {
    case XR_SESSION_STATE_READY:
      if (!b.session_running) {
        auto begin = XrStruct<XrSessionBeginInfo>(XR_TYPE_SESSION_BEGIN_INFO);
        begin.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
        // xrBeginSession is allowed only after READY. The flag is set after the call succeeds, so
        // a refusal leaves the session marked as not running and throws on to Begin.
        CheckXrResult(b.xr.beginSession(b.session, &begin), "xrBeginSession");
        b.session_running = true;
        // The first located frame takes a new origin.
        b.calibrated = false;
        b.body_recenter_pending = true;
      }
      break;
    case XR_SESSION_STATE_STOPPING:
      if (b.session_running) {
        // A stopped session may become READY again, so it is ended but not destroyed, and VR stays
        // enabled.
        CheckXrResult(b.xr.endSession(b.session), "xrEndSession");
        b.session_running = false;
        InvalidateTracking();
      }
      break;
    case XR_SESSION_STATE_LOSS_PENDING:
    case XR_SESSION_STATE_EXITING:
      // These states end VR for the run. Nothing is destroyed here, because DrainEvents is still
      // polling with the instance; BridgePoll sees the flag after the loop and shuts down.
      b.disabled = true;
      b.session_running = false;
      InvalidateTracking();
      break;
    default:
      break;
  }
}

void DrainEvents(Bridge& b) {
  for (;;) {
    // A fresh buffer for each poll: the runtime overwrites the type with that of the event, and it
    // has to read as the generic buffer type again before the next call.
    auto buffer = XrStruct<XrEventDataBuffer>(XR_TYPE_EVENT_DATA_BUFFER);
    const XrResult result = b.xr.pollEvent(b.instance, &buffer);
    if (result == XR_EVENT_UNAVAILABLE) return;
    if (result != XR_SUCCESS) {
      // Throws for a negative result only, hence the return after it for the remaining success
      // codes.
      CheckXrResult(result, "xrPollEvent");
      return;  // another success code: nothing was delivered
    }
    switch (buffer.type) {
      case XR_TYPE_EVENT_DATA_INSTANCE_LOSS_PENDING:
        b.disabled = true;
        b.session_running = false;
        InvalidateTracking();
        break;
      case XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED: {
        XrEventDataSessionStateChanged event;
        // The event is copied out of the generic buffer instead of being read through a cast
        // pointer, which would break the aliasing rules.
        std::memcpy(&event, &buffer, sizeof(event));
        HandleSessionState(b, event);
        break;
      }
      case XR_TYPE_EVENT_DATA_REFERENCE_SPACE_CHANGE_PENDING:
        // The stored origin belongs to the old placement of the space, so the next located frame
        // takes a new one.
        b.calibrated = false;
        b.body_recenter_pending = true;
        break;
      case XR_TYPE_EVENT_DATA_INTERACTION_PROFILE_CHANGED:
        ResetControllerMapping();
        QEL_LOG_INFO(qel::log::core(),
                     "Sorvane VR input: controller profile changed; release controls to resume");
        break;
      default:
        break;
    }
  }
}

// The eye swapchains at the output's size; the old ones go first.
void RecreateSwapchains(Bridge& b, const qel::graphics::NativeGuestOutputRenderContext& ctx) {
  // Destroying an image that the GPU is still writing is not allowed. The throw reaches Begin,
  // which disables VR and also skips the shutdown while the copy is pending.
  if (b.copy_pending) throw std::runtime_error("XR resize before GPU completion");
  for (EyeSwapchain& eye : b.eyes) {
    if (eye.swapchain != XR_NULL_HANDLE) {
      CheckXrResult(b.xr.destroySwapchain(eye.swapchain), "destroy resized swapchain");
    }
    eye = EyeSwapchain{};
  }
  // Each eye gets half of the output's width, so 3840 gives 1920. Outputs narrower than 4 get 1,
  // which keeps the width from reaching zero by the halving.
  const std::uint32_t width = ctx.output_width >= 4 ? ctx.output_width >> 1 : 1;
  // The runtime's limits cap the size: an output of 5120 by 2160 with limits of 2000 by 2000 gives
  // 2000 by 2000 instead of 2560 by 2160.
  b.eye_width = std::min(b.max_eye_width, width);
  b.eye_height = std::min(b.max_eye_height, ctx.output_height);
  if (b.eye_width == 0 || b.eye_height == 0) throw std::runtime_error("Invalid XR image size");

  // The type has to be that of the platform's record, since the runtime uses it to tell what it is
  // filling in. Any binding not named Vulkan is taken as D3D12.
  const bool vulkan = b.binding && std::strcmp(b.binding->api_name(), "Vulkan") == 0;
  const XrStructureType image_type =
      vulkan ? XR_TYPE_SWAPCHAIN_IMAGE_VULKAN_KHR : XR_TYPE_SWAPCHAIN_IMAGE_D3D12_KHR;
  for (EyeSwapchain& eye : b.eyes) {
    auto info = XrStruct<XrSwapchainCreateInfo>(XR_TYPE_SWAPCHAIN_CREATE_INFO);
    info.createFlags = 0;
    info.usageFlags = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT;
    info.format = b.swapchain_format;
    info.sampleCount = 1;
    info.width = b.eye_width;
    info.height = b.eye_height;
    info.faceCount = 1;
    info.arraySize = 1;
    info.mipCount = 1;
    CheckXrResult(b.xr.createSwapchain(b.session, &info, &eye.swapchain), "xrCreateSwapchain");
    std::uint32_t count = 0;
    CheckXrResult(b.xr.enumerateSwapchainImages(eye.swapchain, 0, &count, nullptr), "XR images");
    std::vector<SwapchainImageRecord> records(count, SwapchainImageRecord{image_type, nullptr, 0});
    if (count != 0) {
      CheckXrResult(b.xr.enumerateSwapchainImages(
                        eye.swapchain, count, &count,
                        reinterpret_cast<XrSwapchainImageBaseHeader*>(records.data())),
                    "XR images");
      records.resize(count);
    }
    eye.images.clear();
    for (const SwapchainImageRecord& r : records) eye.images.push_back(r.handle);
    eye.image_count = static_cast<std::uint32_t>(eye.images.size());
  }
  // The output's size is kept, not the clamped eye size. BridgePoll compares it with the output
  // each frame, and a clamped value would differ every time and rebuild the swapchains per frame.
  b.source_width = ctx.output_width;
  b.source_height = ctx.output_height;
}

// A hand's grip pose in the recentred, scaled frame; false when untracked.
bool LocateGrip(const Bridge& b, XrSpace grip, Matrix& pose) {
  if (grip == XR_NULL_HANDLE) return false;
  auto location = XrStruct<XrSpaceLocation>(XR_TYPE_SPACE_LOCATION);
  const XrResult result =
      b.xr.locateSpace(grip, b.local_space, b.predicted_display_time, &location);
  // A failed call counts as an untracked hand and does not throw, unlike the head's location in
  // BridgePoll: a lost controller must not switch VR off.
  if (result < 0 || (location.locationFlags & kPoseTracked) != kPoseTracked) return false;
  try {
    pose = MulMatrix4x4(PoseToMatrix(location.pose), b.recenter_origin);
  } catch (const std::runtime_error&) {
    return false;  // a grip the runtime cannot place is only untracked
  }
  ScaleTranslation(pose, b.world_scale);
  return true;
}

struct Hands {
  Matrix left = kIdentityMatrix;
  Matrix right = kIdentityMatrix;
  bool left_valid = false;
  bool right_valid = false;
};

}  // namespace

void InvalidateTracking() {
  // The poses keep their last values and only the flags fall, so a reader has to test the flag
  // before it uses a pose.
  std::lock_guard lock(BridgeMutex());
  TrackingState& t = Tracking();
  t.head_valid = false;
  t.overridden_view_valid = false;
  t.left_hand_valid = false;
  t.right_hand_valid = false;
  t.game_camera_valid = false;
}

bool BuildProjection(float angle_left, float angle_right, float angle_up, float angle_down,
                     float near_z, float far_z, Matrix& out) {
  // Just under a right angle (1.5708), where the tangent grows without bound; 1.56 is about 89.4
  // degrees.
  constexpr float kLimit = 1.56f;
  for (float v : {angle_left, angle_right, angle_up, angle_down, near_z, far_z}) {
    if (!std::isfinite(v)) return false;
  }
  if (near_z <= 0.0f || far_z <= near_z || angle_up <= angle_down || angle_left >= angle_right ||
      angle_up >= kLimit || angle_down <= -kLimit || angle_right >= kLimit ||
      angle_left <= -kLimit) {
    return false;
  }
  const float l = std::tan(angle_left);
  const float r = std::tan(angle_right);
  const float u = std::tan(angle_up);
  const float d = std::tan(angle_down);
  // Angles in the right order can still give equal tangents after rounding. Written as negated
  // comparisons, the test also refuses NaN.
  if (!(r > l) || !(u > d)) return false;
  out = Matrix{};
  // The four tangents bound the view at distance 1, and they need not be symmetric. With l = -1
  // and r = 0.5, m[0] is 1.333 and m[8] is -0.333; a symmetric view has m[8] = 0.
  out.m[0] = 2.0f / (r - l);
  out.m[5] = 2.0f / (u - d);
  out.m[8] = (r + l) / (r - l);
  out.m[9] = (u + d) / (u - d);
  // The eye looks along -z, and m[11] puts -z into w. At z = -near the two depth terms cancel to
  // 0; at z = -far they add up to far, which divided by w = far gives 1.
  out.m[10] = -far_z / (far_z - near_z);
  out.m[11] = -1.0f;
  out.m[14] = -far_z * near_z / (far_z - near_z);
  return true;
}

void BridgePoll(VrFrameViews& out, const qel::graphics::NativeGuestOutputRenderContext& ctx,
                const Matrix* guest_view_proj, const Matrix* guest_projection,
                const Matrix* guest_view, bool allow_camera) {
  // Reset first, so that each early return below leaves the views marked unusable.
  ResetVrFrameViews(out);
  if (!BridgeInitialize(ctx)) return;
  Bridge& b = GetBridge();

  DrainEvents(b);
  if (b.disabled) {
    // The runtime is going away: so do the session and the instance, unless
    // the GPU may still read the swapchains.
    if (!b.copy_pending) BridgeShutdown();
    ReleaseGamepad();
    return;
  }
  if (!b.session_running) {
    ReleaseGamepad();
    return;
  }

  if (ctx.output_width != b.source_width || ctx.output_height != b.source_height ||
      b.eyes[0].swapchain == XR_NULL_HANDLE) {
    RecreateSwapchains(b, ctx);
  }

  auto wait = XrStruct<XrFrameWaitInfo>(XR_TYPE_FRAME_WAIT_INFO);
  auto frame_state = XrStruct<XrFrameState>(XR_TYPE_FRAME_STATE);
  // xrWaitFrame blocks until the runtime wants the next frame and gives the time it will be shown.
  // Each wait is to be matched by one begin, so nothing may return between the two calls except by
  // throwing.
  CheckXrResult(b.xr.waitFrame(b.session, &wait, &frame_state), "xrWaitFrame");
  auto begin = XrStruct<XrFrameBeginInfo>(XR_TYPE_FRAME_BEGIN_INFO);
  CheckXrResult(b.xr.beginFrame(b.session, &begin), "xrBeginFrame");
  // Set as soon as the frame is begun: from here on, each return and each throw leaves an open
  // frame, and this flag is what tells the submission or BridgeShutdown to end it.
  b.frame_begun = true;
  b.stereo_views_ready = false;
  b.predicted_display_time = frame_state.predictedDisplayTime;
  b.should_render = frame_state.shouldRender != XR_FALSE;

  // Called before the test below, so the controllers are also polled in frames that the runtime
  // does not want drawn.
  PollInput(b.session_state, b.should_render);

  if (!b.should_render) {
    InvalidateTracking();
    return;
  }

  // The eyes and the head.
  auto locate = XrStruct<XrViewLocateInfo>(XR_TYPE_VIEW_LOCATE_INFO);
  locate.viewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
  // Eyes, head and grips are all located for this same predicted time; different times would make
  // the hands drift against the view while the head moves.
  locate.displayTime = b.predicted_display_time;
  locate.space = b.local_space;
  auto view_state = XrStruct<XrViewState>(XR_TYPE_VIEW_STATE);
  b.views[0] = XrStruct<XrView>(XR_TYPE_VIEW);
  b.views[1] = XrStruct<XrView>(XR_TYPE_VIEW);
  std::uint32_t view_count = 0;
  CheckXrResult(b.xr.locateViews(b.session, &locate, &view_state, 2, &view_count, b.views),
                "xrLocateViews");
  if (view_count != 2 || (view_state.viewStateFlags & kViewsTracked) != kViewsTracked) {
    // The begun frame still has to be ended, and this makes the submission end it without copying
    // an image.
    b.should_render = false;
    InvalidateTracking();
    return;
  }
  auto head_location = XrStruct<XrSpaceLocation>(XR_TYPE_SPACE_LOCATION);
  CheckXrResult(
      b.xr.locateSpace(b.view_space, b.local_space, b.predicted_display_time, &head_location),
      "xrLocateSpace");
  if ((head_location.locationFlags & kPoseTracked) != kPoseTracked) {
    b.should_render = false;
    InvalidateTracking();
    return;
  }
  const Matrix head = PoseToMatrix(head_location.pose);

  // Recentre: on request (any number of presses since the last frame count
  // once) or on the first located frame of a session or reference space.
  const bool requested = Gameplay().recenter_requested.exchange(false);
  if (requested || !b.calibrated) {
    Matrix origin;
    // The inverse of the head pose maps the present head to the identity. With an unrotated head
    // at height 1.7, an eye at (0.03, 1.7, 0) lands at (0.03, 0, 0).
    if (!InvertMatrix4x4(head, origin)) throw std::runtime_error("Invalid recenter pose");
    b.recenter_origin = origin;
    b.calibrated = true;
    ++b.recenter_generation;
    // A requested recentre cancels a pending body recentre, while an automatic one asks for it
    // when the first-person body is switched on.
    b.body_recenter_pending = requested ? false : QEL_FLAG(sorvane_vr_first_person_body).load();
  }

  Hands hands;
  if (b.action_set != XR_NULL_HANDLE && !b.input_disabled &&
      b.session_state == XR_SESSION_STATE_FOCUSED) {
    hands.left_valid = LocateGrip(b, b.left_grip_space, hands.left);
    hands.right_valid = LocateGrip(b, b.right_grip_space, hands.right);
  }
  if (!hands.left_valid) hands.left = kIdentityMatrix;
  if (!hands.right_valid) hands.right = kIdentityMatrix;

  // The last three members are pointers into the bridge's record, so the selection can change the
  // origin, its generation and the pending flag. Code after it must read the origin from the
  // record again, as the eye loop does.
  FrameCameraInput camera_in;
  camera_in.guest_view_proj = guest_view_proj;
  camera_in.guest_projection = guest_projection;
  camera_in.guest_view = guest_view;
  camera_in.allow_camera = allow_camera;
  camera_in.head = head;
  camera_in.body_recenter_pending = &b.body_recenter_pending;
  camera_in.recenter_origin = &b.recenter_origin;
  camera_in.recenter_generation = &b.recenter_generation;
  const FrameCameraPose pose = SelectFrameCameraPose(camera_in);
  // Without a camera the views stay reset, but the OpenXR frame remains open for the submission to
  // end.
  if (!pose.has_camera) {
    InvalidateTracking();
    return;
  }
  if (pose.grips_invalidated) {
    // The body recentre moved the origin the grips were placed by.
    hands = Hands{};
  }
  out.hasCameraOverride = pose.has_camera_override;
  out.cameraOverride = pose.camera_override;
  const Matrix& camera = pose.carrier;

  const float scale = b.world_scale;
  Matrix* view_projs[2] = {&out.leftViewProj, &out.rightViewProj};
  Matrix* projections[2] = {&out.leftProjection, &out.rightProjection};
  float* positions[2] = {out.leftEyePosition, out.rightEyePosition};
  for (int e = 0; e < 2; ++e) {
    // Row vectors, so the product reads from left to right: eye to tracking space, then to the
    // recentred frame, then scaled, then placed by the camera. The view matrix is the inverse of
    // the result.
    Matrix eye = MulMatrix4x4(PoseToMatrix(b.views[e].pose), b.recenter_origin);
    ScaleTranslation(eye, scale);
    const Matrix world = MulMatrix4x4(eye, camera);
    Matrix view;
    Matrix projection;
    const XrFovf& fov = b.views[e].fov;
    // Near and far follow the world scale as the eye positions do: a scale of 2 gives 0.1 and
    // 10000.
    if (!InvertMatrix4x4(world, view) ||
        !BuildProjection(fov.angleLeft, fov.angleRight, fov.angleUp, fov.angleDown, 0.05f * scale,
                         5000.0f * scale, projection)) {
      // The second eye can fail after the first was written, so the whole output is reset and no
      // single-eye frame gets out.
      ResetVrFrameViews(out);
      InvalidateTracking();
      return;
    }
    *view_projs[e] = MulMatrix4x4(view, projection);
    *projections[e] = projection;
    positions[e][0] = world.m[12];
    positions[e][1] = world.m[13];
    positions[e][2] = world.m[14];
  }

  {
    Matrix head_pose = MulMatrix4x4(head, b.recenter_origin);
    ScaleTranslation(head_pose, scale);
    // Poses, flags and counters change under one lock, so a reader holding it never sees the head
    // of one frame with the hands of another. The head's product is computed before the lock to
    // keep it short.
    std::lock_guard lock(BridgeMutex());
    TrackingState& t = Tracking();
    t.head_pose = head_pose;
    t.left_hand_pose = hands.left;
    t.right_hand_pose = hands.right;
    t.left_hand_valid = hands.left_valid;
    t.right_hand_valid = hands.right_valid;
    t.head_sample_time = VrClockNs();
    ++t.tracking_sequence;
    t.tracking_recenter_generation = b.recenter_generation;
    t.tracking_world_scale = scale;
    t.head_valid = true;
  }

  out.eyeViewportWidth = native_scene::EyeViewportWidth(ctx.output_width);
  // Reached only when both eyes and the head are complete. Each earlier exit after xrBeginFrame
  // leaves this flag false.
  b.stereo_views_ready = true;
  out.valid = true;
}

VrFrameViews& Begin(VrFrameViews& out, const qel::graphics::NativeGuestOutputRenderContext& ctx,
                    const Matrix* guest_view_proj, const Matrix* guest_projection,
                    const Matrix* guest_view, bool allow_camera) {
  Bridge& b = GetBridge();
  if (!b.enabled || b.disabled) {
    ResetVrFrameViews(out);
    return out;
  }
  try {
    BridgePoll(out, ctx, guest_view_proj, guest_projection, guest_view, allow_camera);
  } catch (const std::exception& e) {
    ReleaseGamepad();
    // Set before the shutdown, which leaves it alone, so later frames stop at the test above and
    // do not bring VR up again.
    b.disabled = true;
    InvalidateTracking();
    // While a copy is pending, the swapchains and the session are left standing, since the GPU may
    // still be using their images.
    if (!b.copy_pending) BridgeShutdown();
    QEL_LOG_ERROR(qel::log::core(),
                  "Sorvane VR disabled: {}. Desktop rendering continues; restart to retry.",
                  e.what());
    // The failure may have come after some of the views were filled in, so they are cleared for
    // the desktop picture that follows.
    ResetVrFrameViews(out);
  }
  return out;
}

}  // namespace sorvane::vr
