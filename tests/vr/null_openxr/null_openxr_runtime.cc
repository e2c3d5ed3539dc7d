// The null OpenXR runtime: the loader's negotiation, then the functions the
// bridge calls, each recorded and answered from the script.

#include <cstring>
#include <string>

#include "null_openxr.h"

namespace sorvane::vr::test {

namespace {

NullXrScript script;
NullXrRecord record;
std::uint64_t next_handle = 0x1000;
std::map<std::uint64_t, std::string> path_names;
std::map<std::string, std::uint64_t> path_ids;
std::map<std::uint64_t, std::string> action_names;

template <typename H> H NewHandle(const char* kind) {
  ++record.live[kind];
  return reinterpret_cast<H>(++next_handle);
}

template <typename H> void DropHandle(const char* kind, H handle) {
  if (handle != XR_NULL_HANDLE) --record.live[kind];
}

// Records the call; the scripted failure if there is one, else success.
XrResult Enter(const char* name) {
  record.calls.emplace_back(name);
  auto it = script.failures.find(name);
  return it == script.failures.end() ? XR_SUCCESS : it->second;
}

std::string PathName(XrPath path) {
  auto it = path_names.find(path);
  return it == path_names.end() ? std::string() : it->second;
}

// The two-call idiom over a list.
template <typename T, typename Out, typename Fill>
XrResult Enumerate(const std::vector<T>& items, std::uint32_t capacity, std::uint32_t* count,
                   Out* out, Fill fill) {
  *count = static_cast<std::uint32_t>(items.size());
  if (capacity == 0) return XR_SUCCESS;
  if (capacity < items.size()) return XR_ERROR_SIZE_INSUFFICIENT;
  for (std::size_t i = 0; i < items.size(); ++i) fill(items[i], out[i]);
  return XR_SUCCESS;
}

#define NULL_XR_ENTER(name) \
  if (XrResult r = Enter(#name); r != XR_SUCCESS) return r

XrResult XRAPI_CALL EnumerateInstanceExtensionProperties(const char*, std::uint32_t capacity,
                                                         std::uint32_t* count,
                                                         XrExtensionProperties* out) {
  NULL_XR_ENTER(xrEnumerateInstanceExtensionProperties);
  return Enumerate(script.extensions, capacity, count, out,
                   [](const std::string& name, XrExtensionProperties& p) {
                     std::strncpy(p.extensionName, name.c_str(), XR_MAX_EXTENSION_NAME_SIZE - 1);
                     p.extensionVersion = 1;
                   });
}

XrResult XRAPI_CALL CreateInstance(const XrInstanceCreateInfo* info, XrInstance* instance) {
  NULL_XR_ENTER(xrCreateInstance);
  record.application_name = info->applicationInfo.applicationName;
  record.engine_name = info->applicationInfo.engineName;
  record.api_version = info->applicationInfo.apiVersion;
  record.enabled_layer_count = info->enabledApiLayerCount;
  record.enabled_extensions.clear();
  for (std::uint32_t i = 0; i < info->enabledExtensionCount; ++i) {
    record.enabled_extensions.emplace_back(info->enabledExtensionNames[i]);
  }
  *instance = NewHandle<XrInstance>("instance");
  return XR_SUCCESS;
}

XrResult XRAPI_CALL DestroyInstance(XrInstance instance) {
  NULL_XR_ENTER(xrDestroyInstance);
  DropHandle("instance", instance);
  return XR_SUCCESS;
}

XrResult XRAPI_CALL GetInstanceProperties(XrInstance, XrInstanceProperties* props) {
  NULL_XR_ENTER(xrGetInstanceProperties);
  props->runtimeVersion = XR_MAKE_VERSION(0, 1, 0);
  std::strncpy(props->runtimeName, "Sorvane null runtime", XR_MAX_RUNTIME_NAME_SIZE - 1);
  return XR_SUCCESS;
}

XrResult XRAPI_CALL GetSystem(XrInstance, const XrSystemGetInfo* info, XrSystemId* system) {
  NULL_XR_ENTER(xrGetSystem);
  if (info->formFactor != XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY) {
    return XR_ERROR_FORM_FACTOR_UNSUPPORTED;
  }
  *system = 1;
  return XR_SUCCESS;
}

XrResult XRAPI_CALL GetSystemProperties(XrInstance, XrSystemId, XrSystemProperties* props) {
  NULL_XR_ENTER(xrGetSystemProperties);
  props->systemId = 1;
  std::strncpy(props->systemName, "null headset", XR_MAX_SYSTEM_NAME_SIZE - 1);
  return XR_SUCCESS;
}

XrResult XRAPI_CALL EnumerateViewConfigurations(XrInstance, XrSystemId, std::uint32_t capacity,
                                                std::uint32_t* count,
                                                XrViewConfigurationType* out) {
  NULL_XR_ENTER(xrEnumerateViewConfigurations);
  const std::vector<XrViewConfigurationType> types = {XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO};
  return Enumerate(types, capacity, count, out,
                   [](XrViewConfigurationType t, XrViewConfigurationType& o) { o = t; });
}

XrResult XRAPI_CALL EnumerateViewConfigurationViews(XrInstance, XrSystemId,
                                                    XrViewConfigurationType type,
                                                    std::uint32_t capacity, std::uint32_t* count,
                                                    XrViewConfigurationView* out) {
  NULL_XR_ENTER(xrEnumerateViewConfigurationViews);
  if (type != XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO) {
    return XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED;
  }
  return Enumerate(script.views, capacity, count, out,
                   [](const NullXrView& v, XrViewConfigurationView& o) {
                     o.recommendedImageRectWidth = v.recommended_width;
                     o.recommendedImageRectHeight = v.recommended_height;
                     o.maxImageRectWidth = v.max_width;
                     o.maxImageRectHeight = v.max_height;
                     o.recommendedSwapchainSampleCount = 1;
                     o.maxSwapchainSampleCount = 1;
                   });
}

XrResult XRAPI_CALL EnumerateEnvironmentBlendModes(XrInstance, XrSystemId, XrViewConfigurationType,
                                                   std::uint32_t capacity, std::uint32_t* count,
                                                   XrEnvironmentBlendMode* out) {
  NULL_XR_ENTER(xrEnumerateEnvironmentBlendModes);
  return Enumerate(script.blend_modes, capacity, count, out,
                   [](XrEnvironmentBlendMode m, XrEnvironmentBlendMode& o) { o = m; });
}

XrResult XRAPI_CALL GetVulkanGraphicsRequirements2(XrInstance, XrSystemId,
                                                   XrGraphicsRequirementsVulkanKHR* req) {
  NULL_XR_ENTER(xrGetVulkanGraphicsRequirements2KHR);
  req->minApiVersionSupported = script.min_vulkan_version;
  req->maxApiVersionSupported = XR_MAKE_VERSION(1, 3, 0);
  return XR_SUCCESS;
}

XrResult XRAPI_CALL GetVulkanGraphicsDevice2(XrInstance, const XrVulkanGraphicsDeviceGetInfoKHR*,
                                             VkPhysicalDevice* device) {
  NULL_XR_ENTER(xrGetVulkanGraphicsDevice2KHR);
  *device = script.physical_device;
  return XR_SUCCESS;
}

XrResult XRAPI_CALL CreateSession(XrInstance, const XrSessionCreateInfo* info, XrSession* session) {
  NULL_XR_ENTER(xrCreateSession);
  const auto* binding = static_cast<const XrGraphicsBindingVulkan2KHR*>(info->next);
  if (binding == nullptr || binding->type != XR_TYPE_GRAPHICS_BINDING_VULKAN2_KHR) {
    return XR_ERROR_GRAPHICS_DEVICE_INVALID;
  }
  record.session_binding = *binding;
  record.session_binding.next = nullptr;
  *session = NewHandle<XrSession>("session");
  return XR_SUCCESS;
}

XrResult XRAPI_CALL DestroySession(XrSession session) {
  NULL_XR_ENTER(xrDestroySession);
  DropHandle("session", session);
  return XR_SUCCESS;
}

XrResult XRAPI_CALL CreateReferenceSpace(XrSession, const XrReferenceSpaceCreateInfo* info,
                                         XrSpace* space) {
  NULL_XR_ENTER(xrCreateReferenceSpace);
  record.reference_spaces.push_back(info->referenceSpaceType);
  *space = NewHandle<XrSpace>("space");
  return XR_SUCCESS;
}

XrResult XRAPI_CALL DestroySpace(XrSpace space) {
  NULL_XR_ENTER(xrDestroySpace);
  DropHandle("space", space);
  return XR_SUCCESS;
}

XrResult XRAPI_CALL EnumerateReferenceSpaces(XrSession, std::uint32_t capacity,
                                             std::uint32_t* count, XrReferenceSpaceType* out) {
  NULL_XR_ENTER(xrEnumerateReferenceSpaces);
  const std::vector<XrReferenceSpaceType> types = {XR_REFERENCE_SPACE_TYPE_VIEW,
                                                   XR_REFERENCE_SPACE_TYPE_LOCAL};
  return Enumerate(types, capacity, count, out,
                   [](XrReferenceSpaceType t, XrReferenceSpaceType& o) { o = t; });
}

XrResult XRAPI_CALL EnumerateSwapchainFormats(XrSession, std::uint32_t capacity,
                                              std::uint32_t* count, std::int64_t* out) {
  NULL_XR_ENTER(xrEnumerateSwapchainFormats);
  return Enumerate(script.formats, capacity, count, out,
                   [](std::int64_t f, std::int64_t& o) { o = f; });
}

XrResult XRAPI_CALL StringToPath(XrInstance, const char* text, XrPath* path) {
  NULL_XR_ENTER(xrStringToPath);
  auto [it, added] = path_ids.emplace(text, path_ids.size() + 1);
  if (added) path_names[it->second] = text;
  *path = it->second;
  return XR_SUCCESS;
}

XrResult XRAPI_CALL PathToString(XrInstance, XrPath path, std::uint32_t capacity,
                                 std::uint32_t* count, char* out) {
  NULL_XR_ENTER(xrPathToString);
  auto it = path_names.find(path);
  if (it == path_names.end()) return XR_ERROR_PATH_INVALID;
  *count = static_cast<std::uint32_t>(it->second.size() + 1);
  if (capacity == 0) return XR_SUCCESS;
  if (capacity < *count) return XR_ERROR_SIZE_INSUFFICIENT;
  std::memcpy(out, it->second.c_str(), *count);
  return XR_SUCCESS;
}

XrResult XRAPI_CALL CreateActionSet(XrInstance, const XrActionSetCreateInfo* info,
                                    XrActionSet* set) {
  NULL_XR_ENTER(xrCreateActionSet);
  record.action_set_name = info->actionSetName;
  record.action_set_localized_name = info->localizedActionSetName;
  *set = NewHandle<XrActionSet>("action_set");
  return XR_SUCCESS;
}

XrResult XRAPI_CALL DestroyActionSet(XrActionSet set) {
  NULL_XR_ENTER(xrDestroyActionSet);
  DropHandle("action_set", set);
  // The set's actions go with it.
  record.live["action"] = 0;
  return XR_SUCCESS;
}

XrResult XRAPI_CALL CreateAction(XrActionSet, const XrActionCreateInfo* info, XrAction* action) {
  NULL_XR_ENTER(xrCreateAction);
  NullXrAction a{info->actionName, info->actionType, {}, info->localizedActionName};
  for (std::uint32_t i = 0; i < info->countSubactionPaths; ++i) {
    a.subaction_paths.push_back(PathName(info->subactionPaths[i]));
  }
  record.actions.push_back(a);
  *action = NewHandle<XrAction>("action");
  action_names[reinterpret_cast<std::uint64_t>(*action)] = a.name;
  return XR_SUCCESS;
}

XrResult XRAPI_CALL DestroyAction(XrAction action) {
  NULL_XR_ENTER(xrDestroyAction);
  DropHandle("action", action);
  return XR_SUCCESS;
}

XrResult XRAPI_CALL SuggestInteractionProfileBindings(
    XrInstance, const XrInteractionProfileSuggestedBinding* suggested) {
  NullXrSuggestion s;
  s.profile = PathName(suggested->interactionProfile);
  s.result = Enter("xrSuggestInteractionProfileBindings");
  for (std::uint32_t i = 0; i < suggested->countSuggestedBindings; ++i) {
    const XrActionSuggestedBinding& b = suggested->suggestedBindings[i];
    std::string path = PathName(b.binding);
    if (s.result == XR_SUCCESS && script.refused_bindings.count(path) != 0) {
      s.result = XR_ERROR_PATH_UNSUPPORTED;
    }
    s.bindings.emplace_back(action_names[reinterpret_cast<std::uint64_t>(b.action)], path);
  }
  record.suggestions.push_back(s);
  return s.result;
}

XrResult XRAPI_CALL AttachSessionActionSets(XrSession, const XrSessionActionSetsAttachInfo*) {
  NULL_XR_ENTER(xrAttachSessionActionSets);
  return XR_SUCCESS;
}

XrResult XRAPI_CALL CreateActionSpace(XrSession, const XrActionSpaceCreateInfo* info,
                                      XrSpace* space) {
  NULL_XR_ENTER(xrCreateActionSpace);
  record.action_space_hands.push_back(PathName(info->subactionPath));
  *space = NewHandle<XrSpace>("space");
  return XR_SUCCESS;
}

XrResult XRAPI_CALL DestroySwapchain(XrSwapchain swapchain) {
  NULL_XR_ENTER(xrDestroySwapchain);
  DropHandle("swapchain", swapchain);
  return XR_SUCCESS;
}

// The frame loop's functions: recorded; this runtime never reaches a
// running session, so each reports that the call cannot be made now.
#define NULL_XR_NOT_RUNNING(fn, ...)           \
  XrResult XRAPI_CALL Null_##fn(__VA_ARGS__) { \
    NULL_XR_ENTER(fn);                         \
    return XR_ERROR_SESSION_NOT_RUNNING;       \
  }
NULL_XR_NOT_RUNNING(xrPollEvent, XrInstance, XrEventDataBuffer*)
NULL_XR_NOT_RUNNING(xrBeginSession, XrSession, const XrSessionBeginInfo*)
NULL_XR_NOT_RUNNING(xrEndSession, XrSession)
NULL_XR_NOT_RUNNING(xrLocateSpace, XrSpace, XrSpace, XrTime, XrSpaceLocation*)
NULL_XR_NOT_RUNNING(xrLocateViews, XrSession, const XrViewLocateInfo*, XrViewState*, std::uint32_t,
                    std::uint32_t*, XrView*)
NULL_XR_NOT_RUNNING(xrWaitFrame, XrSession, const XrFrameWaitInfo*, XrFrameState*)
NULL_XR_NOT_RUNNING(xrBeginFrame, XrSession, const XrFrameBeginInfo*)
NULL_XR_NOT_RUNNING(xrEndFrame, XrSession, const XrFrameEndInfo*)
NULL_XR_NOT_RUNNING(xrCreateSwapchain, XrSession, const XrSwapchainCreateInfo*, XrSwapchain*)
NULL_XR_NOT_RUNNING(xrEnumerateSwapchainImages, XrSwapchain, std::uint32_t, std::uint32_t*,
                    XrSwapchainImageBaseHeader*)
NULL_XR_NOT_RUNNING(xrAcquireSwapchainImage, XrSwapchain, const XrSwapchainImageAcquireInfo*,
                    std::uint32_t*)
NULL_XR_NOT_RUNNING(xrWaitSwapchainImage, XrSwapchain, const XrSwapchainImageWaitInfo*)
NULL_XR_NOT_RUNNING(xrReleaseSwapchainImage, XrSwapchain, const XrSwapchainImageReleaseInfo*)
NULL_XR_NOT_RUNNING(xrSyncActions, XrSession, const XrActionsSyncInfo*)
NULL_XR_NOT_RUNNING(xrGetActionStateBoolean, XrSession, const XrActionStateGetInfo*,
                    XrActionStateBoolean*)
NULL_XR_NOT_RUNNING(xrGetActionStateFloat, XrSession, const XrActionStateGetInfo*,
                    XrActionStateFloat*)
NULL_XR_NOT_RUNNING(xrGetActionStateVector2f, XrSession, const XrActionStateGetInfo*,
                    XrActionStateVector2f*)
#undef NULL_XR_NOT_RUNNING

struct Entry {
  const char* name;
  PFN_xrVoidFunction function;
};

#define NULL_XR_ENTRY(name, fn) \
  { name, reinterpret_cast<PFN_xrVoidFunction>(fn) }
#define NULL_XR_NOT_RUNNING_ENTRY(fn) \
  { #fn, reinterpret_cast < PFN_xrVoidFunction>(Null_##fn) }

XrResult XRAPI_CALL GetInstanceProcAddr(XrInstance, const char* name, PFN_xrVoidFunction* out);

const Entry kEntries[] = {
    NULL_XR_ENTRY("xrGetInstanceProcAddr", GetInstanceProcAddr),
    NULL_XR_ENTRY("xrEnumerateInstanceExtensionProperties", EnumerateInstanceExtensionProperties),
    NULL_XR_ENTRY("xrCreateInstance", CreateInstance),
    NULL_XR_ENTRY("xrDestroyInstance", DestroyInstance),
    NULL_XR_ENTRY("xrGetInstanceProperties", GetInstanceProperties),
    NULL_XR_ENTRY("xrGetSystem", GetSystem),
    NULL_XR_ENTRY("xrGetSystemProperties", GetSystemProperties),
    NULL_XR_ENTRY("xrEnumerateViewConfigurations", EnumerateViewConfigurations),
    NULL_XR_ENTRY("xrEnumerateViewConfigurationViews", EnumerateViewConfigurationViews),
    NULL_XR_ENTRY("xrEnumerateEnvironmentBlendModes", EnumerateEnvironmentBlendModes),
    NULL_XR_ENTRY("xrGetVulkanGraphicsRequirements2KHR", GetVulkanGraphicsRequirements2),
    NULL_XR_ENTRY("xrGetVulkanGraphicsDevice2KHR", GetVulkanGraphicsDevice2),
    NULL_XR_ENTRY("xrCreateSession", CreateSession),
    NULL_XR_ENTRY("xrDestroySession", DestroySession),
    NULL_XR_ENTRY("xrCreateReferenceSpace", CreateReferenceSpace),
    NULL_XR_ENTRY("xrEnumerateReferenceSpaces", EnumerateReferenceSpaces),
    NULL_XR_ENTRY("xrDestroySpace", DestroySpace),
    NULL_XR_ENTRY("xrEnumerateSwapchainFormats", EnumerateSwapchainFormats),
    NULL_XR_ENTRY("xrDestroySwapchain", DestroySwapchain),
    NULL_XR_ENTRY("xrStringToPath", StringToPath),
    NULL_XR_ENTRY("xrPathToString", PathToString),
    NULL_XR_ENTRY("xrCreateActionSet", CreateActionSet),
    NULL_XR_ENTRY("xrDestroyActionSet", DestroyActionSet),
    NULL_XR_ENTRY("xrCreateAction", CreateAction),
    NULL_XR_ENTRY("xrDestroyAction", DestroyAction),
    NULL_XR_ENTRY("xrSuggestInteractionProfileBindings", SuggestInteractionProfileBindings),
    NULL_XR_ENTRY("xrAttachSessionActionSets", AttachSessionActionSets),
    NULL_XR_ENTRY("xrCreateActionSpace", CreateActionSpace),
    NULL_XR_NOT_RUNNING_ENTRY(xrPollEvent),
    NULL_XR_NOT_RUNNING_ENTRY(xrBeginSession),
    NULL_XR_NOT_RUNNING_ENTRY(xrEndSession),
    NULL_XR_NOT_RUNNING_ENTRY(xrLocateSpace),
    NULL_XR_NOT_RUNNING_ENTRY(xrLocateViews),
    NULL_XR_NOT_RUNNING_ENTRY(xrWaitFrame),
    NULL_XR_NOT_RUNNING_ENTRY(xrBeginFrame),
    NULL_XR_NOT_RUNNING_ENTRY(xrEndFrame),
    NULL_XR_NOT_RUNNING_ENTRY(xrCreateSwapchain),
    NULL_XR_NOT_RUNNING_ENTRY(xrEnumerateSwapchainImages),
    NULL_XR_NOT_RUNNING_ENTRY(xrAcquireSwapchainImage),
    NULL_XR_NOT_RUNNING_ENTRY(xrWaitSwapchainImage),
    NULL_XR_NOT_RUNNING_ENTRY(xrReleaseSwapchainImage),
    NULL_XR_NOT_RUNNING_ENTRY(xrSyncActions),
    NULL_XR_NOT_RUNNING_ENTRY(xrGetActionStateBoolean),
    NULL_XR_NOT_RUNNING_ENTRY(xrGetActionStateFloat),
    NULL_XR_NOT_RUNNING_ENTRY(xrGetActionStateVector2f),
};

XrResult XRAPI_CALL GetInstanceProcAddr(XrInstance, const char* name, PFN_xrVoidFunction* out) {
  *out = nullptr;
  record.lookups.emplace_back(name);
  if (script.missing.count(name) != 0) return XR_SUCCESS;
  for (const Entry& e : kEntries) {
    if (std::strcmp(e.name, name) == 0) {
      *out = e.function;
      return XR_SUCCESS;
    }
  }
  return XR_ERROR_FUNCTION_UNSUPPORTED;
}

}  // namespace

NullXrScript& NullXrScriptState() { return script; }
NullXrRecord& NullXrRecordState() { return record; }
PFN_xrGetInstanceProcAddr NullXrGetInstanceProcAddr() { return GetInstanceProcAddr; }

void ResetNullXr() {
  script = NullXrScript{};
  record = NullXrRecord{};
  path_names.clear();
  path_ids.clear();
  action_names.clear();
}

}  // namespace sorvane::vr::test

// The loader's negotiation, whose structures the packaged headers lack.
namespace {
enum NullXrLoaderStructType : int { kLoaderInfo = 1, kRuntimeRequest = 3 };
struct NegotiateLoaderInfo {
  NullXrLoaderStructType structType;
  std::uint32_t structVersion;
  std::size_t structSize;
  std::uint32_t minInterfaceVersion;
  std::uint32_t maxInterfaceVersion;
  XrVersion minApiVersion;
  XrVersion maxApiVersion;
};
struct NegotiateRuntimeRequest {
  NullXrLoaderStructType structType;
  std::uint32_t structVersion;
  std::size_t structSize;
  std::uint32_t runtimeInterfaceVersion;
  XrVersion runtimeApiVersion;
  PFN_xrGetInstanceProcAddr getInstanceProcAddr;
};
}  // namespace

extern "C" SORVANE_NULL_XR_EXPORT XrResult xrNegotiateLoaderRuntimeInterface(
    const NegotiateLoaderInfo* info, NegotiateRuntimeRequest* request) {
  if (info == nullptr || request == nullptr || info->structType != kLoaderInfo ||
      info->structVersion != 1 || info->structSize != sizeof(NegotiateLoaderInfo) ||
      request->structType != kRuntimeRequest || request->structVersion != 1 ||
      request->structSize != sizeof(NegotiateRuntimeRequest) || info->minInterfaceVersion > 1 ||
      info->maxInterfaceVersion < 1) {
    return XR_ERROR_INITIALIZATION_FAILED;
  }
  request->runtimeInterfaceVersion = 1;
  request->runtimeApiVersion = XR_CURRENT_API_VERSION;
  request->getInstanceProcAddr = sorvane::vr::test::GetInstanceProcAddr;
  return XR_SUCCESS;
}
