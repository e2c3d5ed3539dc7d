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
#include "renderer/matrix.h"

namespace qel::graphics {
struct NativeGuestOutputRenderContext;
}  // namespace qel::graphics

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
