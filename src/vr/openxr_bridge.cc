/*
 * Brings an OpenXR session up on the renderer's own graphics device and takes it down again, with
 * all state in the one record that GetBridge returns. Bring-up runs in a fixed order: graphics
 * binding, loader, instance, function table, headset, session, spaces, swapchain format, blit
 * objects, controller input. Each step stores its result in the record at once, so that after a
 * throw BridgeShutdown can release whatever exists by testing handles and function pointers for
 * null. The eye swapchains are not made here, only limited in size. The pose helpers at the end
 * give the row-vector matrices that the frame loop multiplies.
 */
#include "vr/openxr_bridge.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "qel/core/filesystem.h"
#include "qel/core/logging.h"
#include "qel/core/sanitizer_residency.h"
#include "qel/graphics/native_rhi.h"
#include "vr/openxr_binding.h"
#include "vr/touch_input.h"
#include "vr/vr_shared_state.h"

namespace sorvane::vr {

namespace {

constexpr const char* kLoaderSoname = "libopenxr_loader.so.1";

// Empty means the default list is used, so a test cannot ask for "no candidates" by setting an
// empty vector; it has to give a path that does not load.
std::vector<std::filesystem::path> loader_candidates_for_testing;

std::vector<std::filesystem::path> LoaderCandidates() {
  if (!loader_candidates_for_testing.empty()) return loader_candidates_for_testing;
  return {qel::filesystem::GetExecutableFolder() / kLoaderSoname, kLoaderSoname};
}

// The two-call idiom: the count, then the items.
template <typename T, typename Call>
std::vector<T> EnumerateTwoCall(Call call, const std::string& what, T prototype = T{}) {
  // With a capacity of 0 the runtime writes only the count. The second call writes the count
  // again, and the vector is cut to it: if the first call says 5 and the second fills 4, 4 items
  // come back. A list that grew in between makes the second call fail and throw. An empty list
  // skips the second call.
  std::uint32_t count = 0;
  CheckXrResult(call(0u, &count, static_cast<T*>(nullptr)), what);
  std::vector<T> items(count, prototype);
  if (count != 0) {
    CheckXrResult(call(count, &count, items.data()), what);
    items.resize(count);
  }
  return items;
}

// Loads the loader, checks that the runtime has the binding's extension and
// creates the instance; throws with the failure's text.
void LoadLoaderAndCreateInstance(Bridge& b, GraphicsBinding& binding) {
  // The loader.
  bool loaded = false;
  // The first candidate that loads wins, so a loader beside the executable takes precedence over
  // the system's. Only loading is tested here; a library that loads but has no
  // xrGetInstanceProcAddr ends the bring-up without a try at the next candidate.
  for (const std::filesystem::path& candidate : LoaderCandidates()) {
    if (b.loader.Load(candidate)) {
      loaded = true;
      break;
    }
  }
  if (!loaded) {
    throw std::runtime_error(
        "libopenxr_loader.so.1 not found beside the executable or in the system library path");
  }
  // The one symbol taken from the library by name. The other OpenXR functions are looked up
  // through it by ResolveXrFunction, so it must be set before the first of those calls.
  b.get_instance_proc_addr = b.loader.GetSymbol<PFN_xrGetInstanceProcAddr>("xrGetInstanceProcAddr");
  if (b.get_instance_proc_addr == nullptr) throw std::runtime_error("Invalid OpenXR loader");

  // The two functions before the instance.
  PFN_xrEnumerateInstanceExtensionProperties enumerate_extensions = nullptr;
  PFN_xrCreateInstance create_instance = nullptr;
  // OpenXR lets these two be looked up with a null instance; the functions of the table need the
  // created one.
  ResolveXrFunction("xrEnumerateInstanceExtensionProperties", &enumerate_extensions,
                    XR_NULL_HANDLE);
  ResolveXrFunction("xrCreateInstance", &create_instance, XR_NULL_HANDLE);

  // The binding's extension.
  auto ext_prototype = XrStruct<XrExtensionProperties>(XR_TYPE_EXTENSION_PROPERTIES);
  // The prototype matters here: every element handed to the runtime must already carry its
  // structure type, which a plain zeroed element would lack.
  auto extensions = EnumerateTwoCall<XrExtensionProperties>(
      [&](std::uint32_t capacity, std::uint32_t* count, XrExtensionProperties* out) {
        return enumerate_extensions(nullptr, capacity, count, out);
      },
      "XR extensions", ext_prototype);
  bool has_extension = false;
  for (const XrExtensionProperties& e : extensions) {
    has_extension |= std::strcmp(e.extensionName, binding.extension_name()) == 0;
  }
  // Tested before the instance is created, so that the user gets a message naming the graphics API
  // instead of a bare result code from xrCreateInstance.
  if (!has_extension) {
    throw std::runtime_error(std::string("Active OpenXR runtime lacks ") + binding.api_name() +
                             " support");
  }

  // The instance.
  auto create = XrStruct<XrInstanceCreateInfo>(XR_TYPE_INSTANCE_CREATE_INFO);
  // The structure is zeroed and at most one byte less than the field is copied, so the name stays
  // terminated whatever its length.
  std::strncpy(create.applicationInfo.applicationName, "Sorvane VR",
               XR_MAX_APPLICATION_NAME_SIZE - 1);
  create.applicationInfo.applicationVersion = 0;
  create.applicationInfo.engineName[0] = '\0';
  create.applicationInfo.engineVersion = 0;
  create.applicationInfo.apiVersion = XR_MAKE_VERSION(1, 0, 0);
  const char* enabled[] = {binding.extension_name()};
  create.enabledExtensionCount = 1;
  create.enabledExtensionNames = enabled;
  CheckXrResult(create_instance(&create, &b.instance), "xrCreateInstance");
}

}  // namespace

Bridge& GetBridge() {
  // Built on the first call and kept until the process exits, so references to it stay valid
  // across a shutdown and a new bring-up.
  static Bridge bridge;
  return bridge;
}

void SetOpenXrLoaderCandidatesForTesting(std::vector<std::filesystem::path> candidates) {
  loader_candidates_for_testing = std::move(candidates);
}

void CheckXrResult(XrResult result, const std::string& what) {
  // OpenXR errors are negative; zero and the positive codes are successes and pass. A caller that
  // must tell one success from another has to look at the result itself, as DrainEvents does. A
  // result of -2 from xrGetSystem gives the text "xrGetSystem XrResult=-2".
  if (result >= 0) return;
  throw std::runtime_error(what + " XrResult=" + std::to_string(static_cast<std::int32_t>(result)));
}

void ResolveXrFunction(const char* name, PFN_xrVoidFunction* slot, XrInstance instance) {
  Bridge& b = GetBridge();
  *slot = nullptr;
  // Needs get_instance_proc_addr to be set. The slot is nulled beforehand and tested again after a
  // successful call, so a normal return means a callable pointer, and a refused lookup leaves
  // null, which BridgeShutdown tests for.
  CheckXrResult(b.get_instance_proc_addr(instance, name, slot), name);
  if (*slot == nullptr) throw std::runtime_error(std::string("No entry point: ") + name);
}

// The existing instance is the mark for "up already", though it is set well before the session. A
// bring-up that throws after xrCreateInstance therefore has to be followed by BridgeShutdown, or
// the next call would return true with a half-filled record; Begin does this or leaves the bridge
// disabled.
bool BridgeInitialize(const qel::graphics::NativeGuestOutputRenderContext& ctx) {
  Bridge& b = GetBridge();
  // Up already, or off.
  if (b.instance != XR_NULL_HANDLE) return true;
  if (!b.enabled || b.disabled) return false;

  // The binding of the context's backend.
  using Ctx = qel::graphics::NativeGuestOutputRenderContext;
  // The binding comes before the loader because its extension name decides which runtime is
  // acceptable and goes into the instance's creation. An api value other than these two is
  // refused.
  if (ctx.api == Ctx::kApiVulkan) {
    b.binding = MakeVulkanBinding(ctx);
    if (!b.binding) throw std::runtime_error("VR requires the Vulkan native device; restart");
  } else if (ctx.api == Ctx::kApiD3D12) {
    b.binding = MakeD3D12Binding(ctx);
    if (!b.binding) {
      throw std::runtime_error(
          "VR requires the patched D3D12 runtime; choose DirectX 12 and restart");
    }
  } else {
    throw std::runtime_error(
        "VR requires the patched D3D12 runtime; choose DirectX 12 and restart");
  }
  GraphicsBinding& binding = *b.binding;

  // The loader and the instance. The sanitizer builds keep the
  // loader, and the runtime it opened, loaded once it has made an instance:
  // Debian's loader keeps a block of every instance it makes, which the leak
  // check can name only while the library is still there. A bring-up that
  // fails before its instance made no such block, and its loader goes at
  // once, before the residency ends, so that the next bring-up starts from
  // a fresh loader as in every other build (a loader kept loaded holds on
  // to the runtime it enumerated, with that runtime's extensions).
  {
    qel::platform::DriverLibraryResidency residency;
    try {
      LoadLoaderAndCreateInstance(b, binding);
    } catch (...) {
      // This pointer leads into the library that the next line closes, so it is cleared with it.
      // The binding stays in the record for BridgeShutdown to release.
      b.get_instance_proc_addr = nullptr;
      b.loader.Close();
      throw;
    }
  }

  // The instance functions, in the table's order.
  XrFunctions& f = b.xr;
  const XrInstance inst = b.instance;
  ResolveXrFunction("xrDestroyInstance", &f.destroyInstance, inst);
  ResolveXrFunction("xrGetSystem", &f.getSystem, inst);
  ResolveXrFunction("xrEnumerateViewConfigurationViews", &f.enumerateViewConfigurationViews, inst);
  ResolveXrFunction("xrEnumerateEnvironmentBlendModes", &f.enumerateEnvironmentBlendModes, inst);
  binding.ResolveFunctions(b);
  ResolveXrFunction("xrCreateSession", &f.createSession, inst);
  ResolveXrFunction("xrDestroySession", &f.destroySession, inst);
  ResolveXrFunction("xrPollEvent", &f.pollEvent, inst);
  ResolveXrFunction("xrBeginSession", &f.beginSession, inst);
  ResolveXrFunction("xrEndSession", &f.endSession, inst);
  ResolveXrFunction("xrCreateReferenceSpace", &f.createReferenceSpace, inst);
  ResolveXrFunction("xrDestroySpace", &f.destroySpace, inst);
  ResolveXrFunction("xrLocateSpace", &f.locateSpace, inst);
  ResolveXrFunction("xrLocateViews", &f.locateViews, inst);
  ResolveXrFunction("xrWaitFrame", &f.waitFrame, inst);
  ResolveXrFunction("xrBeginFrame", &f.beginFrame, inst);
  ResolveXrFunction("xrEndFrame", &f.endFrame, inst);
  ResolveXrFunction("xrEnumerateSwapchainFormats", &f.enumerateSwapchainFormats, inst);
  ResolveXrFunction("xrCreateSwapchain", &f.createSwapchain, inst);
  ResolveXrFunction("xrDestroySwapchain", &f.destroySwapchain, inst);
  ResolveXrFunction("xrEnumerateSwapchainImages", &f.enumerateSwapchainImages, inst);
  ResolveXrFunction("xrAcquireSwapchainImage", &f.acquireSwapchainImage, inst);
  ResolveXrFunction("xrWaitSwapchainImage", &f.waitSwapchainImage, inst);
  ResolveXrFunction("xrReleaseSwapchainImage", &f.releaseSwapchainImage, inst);
  ResolveXrFunction("xrStringToPath", &f.stringToPath, inst);
  ResolveXrFunction("xrCreateActionSet", &f.createActionSet, inst);
  ResolveXrFunction("xrDestroyActionSet", &f.destroyActionSet, inst);
  ResolveXrFunction("xrCreateAction", &f.createAction, inst);
  ResolveXrFunction("xrCreateActionSpace", &f.createActionSpace, inst);
  ResolveXrFunction("xrSuggestInteractionProfileBindings", &f.suggestInteractionProfileBindings,
                    inst);
  ResolveXrFunction("xrAttachSessionActionSets", &f.attachSessionActionSets, inst);
  ResolveXrFunction("xrSyncActions", &f.syncActions, inst);
  ResolveXrFunction("xrGetActionStateBoolean", &f.getActionStateBoolean, inst);
  ResolveXrFunction("xrGetActionStateFloat", &f.getActionStateFloat, inst);
  ResolveXrFunction("xrGetActionStateVector2f", &f.getActionStateVector2f, inst);

  // The headset.
  auto system_info = XrStruct<XrSystemGetInfo>(XR_TYPE_SYSTEM_GET_INFO);
  system_info.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
  // The system id is needed by the view, blend mode and session calls below, so a missing headset
  // ends the bring-up here.
  CheckXrResult(f.getSystem(inst, &system_info, &b.system_id), "xrGetSystem");

  // The binding's device against the runtime's requirements.
  binding.CheckDevice(b);

  // Exactly two views; the eye limits from their maximum sizes.
  std::uint32_t view_count = 0;
  CheckXrResult(
      f.enumerateViewConfigurationViews(
          inst, b.system_id, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, 0, &view_count, nullptr),
      "XR views");
  // The count is checked before the second call because the array below has room for exactly two,
  // as has the record's own views array.
  if (view_count != 2) {
    throw std::runtime_error("OpenXR primary stereo must contain exactly two views");
  }
  XrViewConfigurationView views[2] = {
      XrStruct<XrViewConfigurationView>(XR_TYPE_VIEW_CONFIGURATION_VIEW),
      XrStruct<XrViewConfigurationView>(XR_TYPE_VIEW_CONFIGURATION_VIEW)};
  CheckXrResult(
      f.enumerateViewConfigurationViews(
          inst, b.system_id, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, 2, &view_count, views),
      "XR views");
  // Both eyes share one size, so the smaller limit counts: maximum widths of 2000 and 1800 give
  // 1800. RecreateSwapchains clamps the output's size to these values.
  b.max_eye_width = std::min(views[0].maxImageRectWidth, views[1].maxImageRectWidth);
  b.max_eye_height = std::min(views[0].maxImageRectHeight, views[1].maxImageRectHeight);

  // Opaque composition.
  auto blend_modes = EnumerateTwoCall<XrEnvironmentBlendMode>(
      [&](std::uint32_t capacity, std::uint32_t* count, XrEnvironmentBlendMode* out) {
        return f.enumerateEnvironmentBlendModes(
            inst, b.system_id, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, capacity, count, out);
      },
      "XR blend modes");
  bool opaque = false;
  for (XrEnvironmentBlendMode mode : blend_modes)
    opaque |= mode == XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
  if (!opaque) throw std::runtime_error("This prototype requires opaque VR composition");

  // The session on the renderer's device.
  auto session_info = XrStruct<XrSessionCreateInfo>(XR_TYPE_SESSION_CREATE_INFO);
  // The binding's structure is chained in through next, and this is how the runtime learns which
  // device the session draws with.
  session_info.next = binding.SessionBinding();
  session_info.systemId = b.system_id;
  CheckXrResult(f.createSession(inst, &session_info, &b.session), "xrCreateSession");

  // The LOCAL and VIEW spaces.
  auto space_info = XrStruct<XrReferenceSpaceCreateInfo>(XR_TYPE_REFERENCE_SPACE_CREATE_INFO);
  // The zeroed structure holds an all-zero quaternion, which is no rotation; w = 1 makes it the
  // identity. The same structure then serves both spaces, with only the type changed.
  space_info.poseInReferenceSpace.orientation.w = 1.0f;
  space_info.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_LOCAL;
  CheckXrResult(f.createReferenceSpace(b.session, &space_info, &b.local_space), "local space");
  space_info.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_VIEW;
  CheckXrResult(f.createReferenceSpace(b.session, &space_info, &b.view_space), "view space");

  // The swapchain format.
  auto formats = EnumerateTwoCall<std::int64_t>(
      [&](std::uint32_t capacity, std::uint32_t* count, std::int64_t* out) {
        return f.enumerateSwapchainFormats(b.session, capacity, count, out);
      },
      "XR formats");
  // Zero stands for "not chosen" both in the record and as ChooseFormat's answer when it finds
  // none. BridgeShutdown sets it back to zero, so each new bring-up chooses from the formats of
  // its own session.
  if (b.swapchain_format == 0) {
    b.swapchain_format = binding.ChooseFormat(formats);
    if (b.swapchain_format == 0) throw std::runtime_error("No supported XR RGBA8/BGRA8 format");
  }

  // The blit's objects.
  binding.CreateBlitObjects(b);

  // Controller actions; without them stereo and head tracking go on.
  try {
    BridgeCreateInput();
  } catch (const std::exception& e) {
    // Failing input is the one error that does not end the bring-up. With this flag set the frame
    // loop locates no grips, and the physical controllers get the pad back.
    b.input_disabled = true;
    ReleaseGamepad();
    QEL_LOG_ERROR(qel::log::core(),
                  "Sorvane VR controller actions disabled: {}. Stereo/head tracking remain "
                  "enabled.",
                  e.what());
  }

  QEL_LOG_INFO(qel::log::core(), "Sorvane VR: OpenXR {} session created; waiting for READY",
               binding.api_name());
  // The session exists but does not run yet: no frame is begun until DrainEvents has seen the
  // READY state and called xrBeginSession.
  return true;
}

// Also runs after a bring-up that stopped half way, hence the null tests on handles and on
// function pointers. The order is fixed: GPU copy, held images, open frame, swapchains, spaces,
// session, action set, instance, binding, loader.
void BridgeShutdown() {
  Bridge& b = GetBridge();
  ClearBridgeSharedState();
  ReleaseGamepad();
  TouchInput() = TouchInputState{};
  // The kick and heading state of this session goes with it.
  GameplayFlags& flags = Gameplay();
  flags.kick_yaw_hold_until.store(0, std::memory_order_relaxed);
  flags.kick_pulse_until.store(0, std::memory_order_relaxed);
  flags.on_foot_known.store(false, std::memory_order_relaxed);
  flags.heading_reseed_requested.store(false, std::memory_order_relaxed);
  flags.heading_reseed_wait_stable.store(false, std::memory_order_relaxed);
  PublishBoardRideInputIntent(0);
  // A copy still in flight writes the swapchain images about to go: it is
  // given its time first (a binding whose copy never ends keeps its
  // objects, see GraphicsBinding::Release).
  if (b.binding) b.binding->WaitForBlit(kXrCopyTimeoutMs);
  b.copy_pending = false;

  if (b.session != XR_NULL_HANDLE) {
    try {
      // The runtime may use the renderer's queue to take an image back.
      std::unique_lock<std::mutex> queue;
      if (b.binding) queue = b.binding->LockQueue();
      for (EyeSwapchain& eye : b.eyes) {
        // OpenXR accepts a release only for an image that was acquired and successfully waited
        // for, so an image that was only acquired is left to go with its swapchain.
        if (eye.acquired && eye.waited && b.xr.releaseSwapchainImage != nullptr) {
          auto release =
              XrStruct<XrSwapchainImageReleaseInfo>(XR_TYPE_SWAPCHAIN_IMAGE_RELEASE_INFO);
          CheckXrResult(b.xr.releaseSwapchainImage(eye.swapchain, &release),
                        "xrReleaseSwapchainImage");
          eye.acquired = false;
        }
      }
      // The frame is ended without the queue lock, since a std::mutex cannot be taken twice by one
      // thread. The test is needed because unlocking a unique_lock that has no mutex throws.
      if (queue.mutex() != nullptr) queue.unlock();
      if (b.frame_begun && b.xr.endFrame != nullptr) {
        // The submission, told that nothing was submitted: no layers.
        BridgeSubmitFrame(qel::graphics::NativeGuestOutputRenderContext{}, false);
      }
    } catch (const std::exception&) {
      // Abandoned: the session goes anyway.
    }
    // Children go before the session that owns them. The results are ignored, in contrast to
    // RecreateSwapchains, because the teardown has to reach its end.
    for (EyeSwapchain& eye : b.eyes) {
      if (eye.swapchain != XR_NULL_HANDLE && b.xr.destroySwapchain != nullptr) {
        b.xr.destroySwapchain(eye.swapchain);
      }
      eye = EyeSwapchain{};
    }
    for (XrSpace* space :
         {&b.left_grip_space, &b.right_grip_space, &b.view_space, &b.local_space}) {
      if (*space != XR_NULL_HANDLE && b.xr.destroySpace != nullptr) b.xr.destroySpace(*space);
      *space = XR_NULL_HANDLE;
    }
    if (b.xr.destroySession != nullptr) b.xr.destroySession(b.session);
  }
  if (b.action_set != XR_NULL_HANDLE && b.xr.destroyActionSet != nullptr) {
    b.xr.destroyActionSet(b.action_set);
  }
  b.action_set = XR_NULL_HANDLE;
  // Destroying an action set destroys its actions too, so here only the stale handles are cleared.
  for (XrAction* action :
       {&b.grip_pose_action, &b.stick_action, &b.trigger_action, &b.grip_action, &b.primary_action,
        &b.secondary_action, &b.stick_click_action, &b.thumbrest_action, &b.menu_action}) {
    *action = XR_NULL_HANDLE;
  }
  if (b.instance != XR_NULL_HANDLE && b.xr.destroyInstance != nullptr) {
    b.xr.destroyInstance(b.instance);
  }
  b.instance = XR_NULL_HANDLE;
  b.session = XR_NULL_HANDLE;
  b.local_space = XR_NULL_HANDLE;
  b.view_space = XR_NULL_HANDLE;

  // The binding outlives the session and the instance because the session was created on its
  // device.
  if (b.binding) b.binding->Release();
  b.binding.reset();
  // The table's pointers were obtained through the loader and must not outlive it, so the table is
  // emptied before the library closes.
  b.xr = XrFunctions{};
  b.get_instance_proc_addr = nullptr;
  b.loader.Close();

  b.session_running = false;
  b.frame_begun = false;
  b.calibrated = false;
  b.body_recenter_pending = true;
  // A source size of zero differs from a real output's, so the first running frame of the next
  // session builds its swapchains anew.
  b.source_width = 0;
  b.source_height = 0;
  b.swapchain_format = 0;
}

native_scene::Matrix PoseToMatrix(const XrPosef& pose) {
  const XrVector3f& p = pose.position;
  const XrQuaternionf& q = pose.orientation;
  // One sum covers the quaternion: a NaN or infinity in any component makes len2 non-finite. The
  // 1e-8 bound corresponds to a length of 0.0001, below which the direction means nothing.
  const float len2 = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
  if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z) || !std::isfinite(len2) ||
      len2 < 1e-8f) {
    throw std::runtime_error("Invalid XR pose");
  }
  const float inv = 1.0f / std::sqrt(len2);
  // Normalising lets a quaternion of any usable length through: (0, 2, 0, 2) gives the same matrix
  // as (0, 0.707, 0, 0.707), a quarter turn about y, with first row (0, 0, -1) and third row (1,
  // 0, 0).
  const float x = q.x * inv, y = q.y * inv, z = q.z * inv, w = q.w * inv;
  return native_scene::Matrix{{
      1 - 2 * (y * y + z * z),
      2 * (x * y + z * w),
      2 * (x * z - y * w),
      0,
      2 * (x * y - z * w),
      1 - 2 * (x * x + z * z),
      2 * (y * z + x * w),
      0,
      2 * (x * z + y * w),
      2 * (y * z - x * w),
      1 - 2 * (x * x + y * y),
      0,
      p.x,
      p.y,
      p.z,
      1,
  }};
}

float MatrixYaw(const native_scene::Matrix& m) {
  // Elements 8 and 10 are the x and z parts of row 2. For the quarter turn about y that
  // PoseToMatrix makes of (0, 0.707, 0, 0.707) they are 1 and 0, and the result is atan2(-1, 0),
  // about -1.57.
  const float a = m.m[8];
  const float b = m.m[10];
  const float len2 = a * a + b * b;
  if (!std::isfinite(len2) || len2 < 1e-8f) return 0.0f;
  return std::atan2(-a, b);
}

}  // namespace sorvane::vr
