#pragma once

// The OpenXR bridge's record and the helpers every part of it uses. One
// process-wide record, used on the graphics backend's command thread only
// (bring-up, frame loop, submission and shutdown run inside the native-output
// frame); the installation writes enabled, touch_controls_enabled and
// world_scale once before any frame.
//
// Failures throw std::runtime_error whose text names the failed step, with
// " XrResult=" and the signed result appended where OpenXR refused; the
// bridge's entry points catch them and switch VR off for the run.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <openxr/openxr.h>

#include "qel/core/dynamic_library.h"
#include "renderer/hooks/matrix.h"

namespace qel::graphics {
struct NativeGuestOutputRenderContext;
}  // namespace qel::graphics

namespace sorvane::native_scene {
struct VrFrameViews;
}  // namespace sorvane::native_scene

namespace sorvane::vr {

class GraphicsBinding;

// An OpenXR structure, zeroed, with its type.
template <typename T> T XrStruct(XrStructureType type) {
  T t{};
  t.type = type;
  return t;
}

// The instance functions, resolved in this order (the binding's own calls
// take the fifth place, after xrEnumerateEnvironmentBlendModes).
struct XrFunctions {
  PFN_xrDestroyInstance destroyInstance = nullptr;
  PFN_xrGetSystem getSystem = nullptr;
  PFN_xrEnumerateViewConfigurationViews enumerateViewConfigurationViews = nullptr;
  PFN_xrEnumerateEnvironmentBlendModes enumerateEnvironmentBlendModes = nullptr;
  PFN_xrCreateSession createSession = nullptr;
  PFN_xrDestroySession destroySession = nullptr;
  PFN_xrPollEvent pollEvent = nullptr;
  PFN_xrBeginSession beginSession = nullptr;
  PFN_xrEndSession endSession = nullptr;
  PFN_xrCreateReferenceSpace createReferenceSpace = nullptr;
  PFN_xrDestroySpace destroySpace = nullptr;
  PFN_xrLocateSpace locateSpace = nullptr;
  PFN_xrLocateViews locateViews = nullptr;
  PFN_xrWaitFrame waitFrame = nullptr;
  PFN_xrBeginFrame beginFrame = nullptr;
  PFN_xrEndFrame endFrame = nullptr;
  PFN_xrEnumerateSwapchainFormats enumerateSwapchainFormats = nullptr;
  PFN_xrCreateSwapchain createSwapchain = nullptr;
  PFN_xrDestroySwapchain destroySwapchain = nullptr;
  PFN_xrEnumerateSwapchainImages enumerateSwapchainImages = nullptr;
  PFN_xrAcquireSwapchainImage acquireSwapchainImage = nullptr;
  PFN_xrWaitSwapchainImage waitSwapchainImage = nullptr;
  PFN_xrReleaseSwapchainImage releaseSwapchainImage = nullptr;
  PFN_xrStringToPath stringToPath = nullptr;
  PFN_xrCreateActionSet createActionSet = nullptr;
  PFN_xrDestroyActionSet destroyActionSet = nullptr;
  PFN_xrCreateAction createAction = nullptr;
  PFN_xrCreateActionSpace createActionSpace = nullptr;
  PFN_xrSuggestInteractionProfileBindings suggestInteractionProfileBindings = nullptr;
  PFN_xrAttachSessionActionSets attachSessionActionSets = nullptr;
  PFN_xrSyncActions syncActions = nullptr;
  PFN_xrGetActionStateBoolean getActionStateBoolean = nullptr;
  PFN_xrGetActionStateFloat getActionStateFloat = nullptr;
  PFN_xrGetActionStateVector2f getActionStateVector2f = nullptr;
};

struct EyeSwapchain {
  XrSwapchain swapchain = XR_NULL_HANDLE;
  std::uint32_t image_count = 0;
  bool acquired = false;
  bool waited = false;
  std::uint32_t image_index = 0;
  // The runtime's images, as native handles (VkImage or ID3D12Resource*),
  // in the enumerated order.
  std::vector<std::uint64_t> images;
};

struct Bridge {
  qel::platform::DynamicLibrary loader;
  PFN_xrGetInstanceProcAddr get_instance_proc_addr = nullptr;
  XrFunctions xr;
  std::unique_ptr<GraphicsBinding> binding;

  XrInstance instance = XR_NULL_HANDLE;
  XrSystemId system_id = XR_NULL_SYSTEM_ID;
  XrSession session = XR_NULL_HANDLE;
  XrSpace local_space = XR_NULL_HANDLE;
  XrSpace view_space = XR_NULL_HANDLE;
  XrTime predicted_display_time = 0;

  XrActionSet action_set = XR_NULL_HANDLE;
  XrPath left_hand_path = XR_NULL_PATH;
  XrPath right_hand_path = XR_NULL_PATH;
  XrSpace left_grip_space = XR_NULL_HANDLE;
  XrSpace right_grip_space = XR_NULL_HANDLE;
  XrAction grip_pose_action = XR_NULL_HANDLE;
  XrAction stick_action = XR_NULL_HANDLE;
  XrAction trigger_action = XR_NULL_HANDLE;
  XrAction grip_action = XR_NULL_HANDLE;
  XrAction primary_action = XR_NULL_HANDLE;
  XrAction secondary_action = XR_NULL_HANDLE;
  XrAction stick_click_action = XR_NULL_HANDLE;
  XrAction thumbrest_action = XR_NULL_HANDLE;
  XrAction menu_action = XR_NULL_HANDLE;

  bool touch_controls_enabled = false;
  bool input_disabled = false;
  bool enabled = false;
  bool disabled = false;
  bool session_running = false;
  bool frame_begun = false;
  bool calibrated = false;
  bool body_recenter_pending = true;
  bool copy_pending = false;
  float world_scale = 1.0f;

  // A format number as the runtime reports it (VkFormat or DXGI_FORMAT);
  // 0 = not chosen.
  std::int64_t swapchain_format = 0;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::uint32_t max_eye_width = 0;
  std::uint32_t max_eye_height = 0;
  EyeSwapchain eyes[2];

  // The frame loop's state of the current session and frame.
  XrSessionState session_state = XR_SESSION_STATE_UNKNOWN;
  bool should_render = false;
  bool stereo_views_ready = false;
  std::uint32_t eye_width = 0;
  std::uint32_t eye_height = 0;
  XrView views[2] = {XrStruct<XrView>(XR_TYPE_VIEW), XrStruct<XrView>(XR_TYPE_VIEW)};
  // The inverse of the head pose at the latest recentre.
  native_scene::Matrix recenter_origin = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
  std::uint64_t recenter_generation = 0;
};

// The one record.
Bridge& GetBridge();

// Brings the bridge up if it is not yet up: true once up (at once when the
// instance exists), false with nothing loaded when VR is off or disabled;
// throws on a failure, leaving what was made for BridgeShutdown.
bool BridgeInitialize(const qel::graphics::NativeGuestOutputRenderContext& ctx);
// Releases everything the bridge holds and returns it to the not-initialised
// state; never throws. enabled and disabled stay.
void BridgeShutdown();
// Declares the controller actions and bindings (BridgeInitialize calls it).
void BridgeCreateInput();

// The frame loop, once per rendered frame before the scene is drawn: brings
// the bridge up, follows the session, begins the OpenXR frame and fills
// `out` with the eye views (reset when the frame is not usable for stereo).
// Never throws: a failure switches VR off for the run. The three matrices are
// the game camera of the frame (any may be null); allow_camera false keeps
// the head-tracked view off it.
native_scene::VrFrameViews& Begin(native_scene::VrFrameViews& out,
                                  const qel::graphics::NativeGuestOutputRenderContext& ctx,
                                  const native_scene::Matrix* guest_view_proj,
                                  const native_scene::Matrix* guest_projection,
                                  const native_scene::Matrix* guest_view, bool allow_camera);
// Begin's body; throws on OpenXR errors.
void BridgePoll(native_scene::VrFrameViews& out,
                const qel::graphics::NativeGuestOutputRenderContext& ctx,
                const native_scene::Matrix* guest_view_proj,
                const native_scene::Matrix* guest_projection,
                const native_scene::Matrix* guest_view, bool allow_camera);
// Clears the head, hand, override and game-camera validity flags of the
// tracking record under the bridge mutex.
void InvalidateTracking();

// The eye projection from the view's field-of-view angles (radians):
// row-vector, right-handed, depth 0 at `near_z` and 1 at `far_z`. False for
// a non-finite, inverted or near-vertical field of view or depth range.
bool BuildProjection(float angle_left, float angle_right, float angle_up, float angle_down,
                     float near_z, float far_z, native_scene::Matrix& out);
// The camera's world transform from the game's view and left-handed
// perspective projection, in the eyes' right-handed convention; false for a
// projection that is not one or a view without an inverse.
bool CameraWorldFromView(const native_scene::Matrix& view, const native_scene::Matrix& projection,
                         native_scene::Matrix& out);

// The submission callback of the native output: ends the begun frame, with
// the eye images when the frame was drawn; a context without a device (the
// backend's shutdown) shuts the bridge down. Never throws: a failure
// switches VR off for the run.
void Submitted(const qel::graphics::NativeGuestOutputRenderContext& ctx, bool submitted);
// Submitted's body: ends the begun frame (nothing when none is begun),
// copying the output into the eye swapchains first when the frame was
// submitted, the runtime wants it rendered and there is an output. Throws.
void BridgeSubmitFrame(const qel::graphics::NativeGuestOutputRenderContext& ctx, bool submitted);
// The blit's constants for eye 0 or 1: scaleX, offsetX, decodeSrgb, pad.
struct XrBlitConstants {
  float scale_x = 1.0f;
  float offset_x = 0.0f;
  float decode_srgb = 0.0f;
  float pad = 0.0f;
};
XrBlitConstants BridgeBlitConstants(const Bridge& bridge, int eye);
// How long the submission waits for its GPU copy.
inline constexpr std::uint32_t kXrCopyTimeoutMs = 5000;
// The wait for the copy (true once it is done, false after the timeout);
// tests replace it, null restores the binding's own.
using XrCopyWait = bool (*)(GraphicsBinding& binding, std::uint32_t timeout_ms);
void SetXrCopyWaitForTesting(XrCopyWait wait);
// Once per frame of the loop, after the frame begins: syncs the controller
// actions, maps them onto player one's synthetic gamepad and runs the touch
// policies. Does nothing while input is disabled, without an action set, or
// until a second has passed after a failed poll; never throws.
void PollInput(XrSessionState session_state, bool should_render);

// Throws "<what> XrResult=<result>" for a negative result.
void CheckXrResult(XrResult result, const std::string& what);
// Looks the function up for the instance; throws "No entry point: <name>".
void ResolveXrFunction(const char* name, PFN_xrVoidFunction* slot, XrInstance instance);
template <typename F> void ResolveXrFunction(const char* name, F* slot, XrInstance instance) {
  ResolveXrFunction(name, reinterpret_cast<PFN_xrVoidFunction*>(slot), instance);
}

// Row-vector rotation and translation of the pose; throws "Invalid XR pose"
// for a non-finite position or a degenerate or non-finite quaternion.
native_scene::Matrix PoseToMatrix(const XrPosef& pose);
// Heading of the matrix's z axis (row 2), radians; 0 when it is vertical.
float MatrixYaw(const native_scene::Matrix& m);

// The loader's candidates, tried in order: the executable's folder, then the
// soname through the system's search. Tests replace them; empty restores.
void SetOpenXrLoaderCandidatesForTesting(std::vector<std::filesystem::path> candidates);

}  // namespace sorvane::vr
