// The null OpenXR runtime: the loader's negotiation, then the functions the
// bridge calls, each recorded and answered from the script.

#include <cstring>
#include <deque>
#include <string>

#include "null_openxr.h"

namespace sorvane::vr::test {

namespace {

// NullXrScriptState and NullXrRecordState return references to these two objects, and ResetNullXr
// assigns into them, so a reference that a test keeps stays good across a reset.
NullXrScript script;
NullXrRecord record;
// The last handle value given out, shared by the handle kinds, so two objects do not get the same
// value. The first handle is 0x1001, which cannot be mistaken for XR_NULL_HANDLE. ResetNullXr
// leaves the counter alone, so a stale handle from before a reset matches nothing made after it.
std::uint64_t next_handle = 0x1000;
// This map and the next mirror each other, ids to text and text to ids. StringToPath adds to both
// together, and ids start at 1 because 0 is XR_NULL_PATH.
std::map<std::uint64_t, std::string> path_names;
std::map<std::string, std::uint64_t> path_ids;
// Action handle values to names, filled by CreateAction so that a suggested binding can be
// recorded by action name.
std::map<std::uint64_t, std::string> action_names;
// Spaces by name: "local", "view", "stage", or an action space's hand path.
std::map<std::uint64_t, std::string> space_names;

// The session's Vulkan objects for the swapchains: images and their memory,
// and a command pool on the session's queue family for the layout moves and
// read-backs.
struct VulkanImages {
  // Runs parallel to NullXrSwapchain::images, except after a failed creation, when the last image
  // may have no memory.
  std::vector<VkDeviceMemory> memory;
  // One flag per image, set once the image has left the UNDEFINED layout, so that later acquires
  // keep its texels.
  std::vector<bool> initialised;
  // The image the next acquire takes, going round: with three images 0, 1, 2, then 0 again.
  std::uint32_t next_acquire = 0;
  // Acquired images not yet released, oldest first; the first `waited` of
  // them have been waited for.
  std::deque<std::uint32_t> acquired;
  // 0 or 1, since WaitSwapchainImage refuses a second wait before the release.
  std::uint32_t waited = 0;
};
// Keyed by the swapchain's handle value. CreateSwapchain adds the entry and FreeImages removes it.
std::map<std::uint64_t, VulkanImages> swapchain_images;
// Made by the first RunOnQueue that needs it and destroyed by FreeSessionObjects; null tells
// RunOnQueue to make a new one.
VkCommandPool command_pool = VK_NULL_HANDLE;

// Frame order: xrWaitFrame calls not yet followed by xrBeginFrame, and
// whether a frame is begun.
int frames_waited = 0;
bool frame_begun = false;
// Frame waits answered since the last reset, from which WaitFrame works out display times. A new
// session does not restart it, so times keep rising from one session to the next.
std::uint64_t frames = 0;

// Declared ahead because the session functions call these two, while their definitions need the
// Vulkan function table and the swapchain helpers further down.
bool LoadVulkanFunctions(const XrGraphicsBindingVulkan2KHR& binding);
void FreeSessionObjects();

// Counts the handle under its kind and takes its value from next_handle. The value points at
// nothing: it is compared or used as a map key, and must not be dereferenced.
template <typename H> H NewHandle(const char* kind) {
  ++record.live[kind];
  return reinterpret_cast<H>(++next_handle);
}

// A null handle is ignored. The count is not clamped and the handle is not looked up, so
// destroying the same instance twice leaves live["instance"] at -1.
template <typename H> void DropHandle(const char* kind, H handle) {
  if (handle != XR_NULL_HANDLE) --record.live[kind];
}

// Records the call; the scripted failure if there is one, else success.
XrResult Enter(const char* name) {
  // Recorded before the failure lookup, so calls that are scripted to fail count in the record as
  // well.
  record.calls.emplace_back(name);
  auto it = script.failures.find(name);
  return it == script.failures.end() ? XR_SUCCESS : it->second;
}

// Gives an empty string for XR_NULL_PATH and for ids StringToPath did not hand out.
std::string PathName(XrPath path) {
  auto it = path_names.find(path);
  return it == path_names.end() ? std::string() : it->second;
}

// The two-call idiom over a list.
template <typename T, typename Out, typename Fill>
XrResult Enumerate(const std::vector<T>& items, std::uint32_t capacity, std::uint32_t* count,
                   Out* out, Fill fill) {
  *count = static_cast<std::uint32_t>(items.size());
  // The count is written before this check, so the application learns the size it needs even when
  // its array is too short. With two items, capacity 0 gives success and count 2, capacity 1 gives
  // XR_ERROR_SIZE_INSUFFICIENT with no element written, and capacity 2 or more fills two elements.
  if (capacity == 0) return XR_SUCCESS;
  if (capacity < items.size()) return XR_ERROR_SIZE_INSUFFICIENT;
  for (std::size_t i = 0; i < items.size(); ++i) fill(items[i], out[i]);
  return XR_SUCCESS;
}

// Goes first in a function: it records the call and returns at once on a result other than
// XR_SUCCESS, so a scripted failure leaves the outputs and the rest of the record untouched. The
// argument is turned into a string, so it has to be the full API name that a test uses as the key
// in failures: xrCreateSession, not the local CreateSession.
#define NULL_XR_ENTER(name) \
  if (XrResult r = Enter(#name); r != XR_SUCCESS) return r

// The layer name is ignored: the scripted list is the answer for any layer.
XrResult XRAPI_CALL EnumerateInstanceExtensionProperties(const char*, std::uint32_t capacity,
                                                         std::uint32_t* count,
                                                         XrExtensionProperties* out) {
  NULL_XR_ENTER(xrEnumerateInstanceExtensionProperties);
  return Enumerate(script.extensions, capacity, count, out,
                   [](const std::string& name, XrExtensionProperties& p) {
                     // strncpy zero-fills the rest of the array after a shorter name, so old bytes
                     // in the caller's array do not show.
                     std::strncpy(p.extensionName, name.c_str(), XR_MAX_EXTENSION_NAME_SIZE - 1);
                     p.extensionVersion = 1;
                   });
}

XrResult XRAPI_CALL CreateInstance(const XrInstanceCreateInfo* info, XrInstance* instance) {
  NULL_XR_ENTER(xrCreateInstance);
  // The names are copied as text, because the create info belongs to the caller and may be gone
  // after the call. Enabled extensions are not compared with script.extensions; a test that cares
  // reads them from the record.
  record.application_name = info->applicationInfo.applicationName;
  record.engine_name = info->applicationInfo.engineName;
  record.api_version = info->applicationInfo.apiVersion;
  record.enabled_layer_count = info->enabledApiLayerCount;
  // Cleared so that the list is that of the latest instance and not a sum over several.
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
  // Other form factors are refused before the id is written. The id handed out is 1, and the
  // functions that take a system id do not check it.
  if (info->formFactor != XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY) {
    return XR_ERROR_FORM_FACTOR_UNSUPPORTED;
  }
  *system = 1;
  return XR_SUCCESS;
}

XrResult XRAPI_CALL GetSystemProperties(XrInstance, XrSystemId, XrSystemProperties* props) {
  NULL_XR_ENTER(xrGetSystemProperties);
  // Members not set here, such as the graphics limits and tracking properties, keep what the
  // caller put there.
  props->systemId = 1;
  std::strncpy(props->systemName, "null headset", XR_MAX_SYSTEM_NAME_SIZE - 1);
  return XR_SUCCESS;
}

XrResult XRAPI_CALL EnumerateViewConfigurations(XrInstance, XrSystemId, std::uint32_t capacity,
                                                std::uint32_t* count,
                                                XrViewConfigurationType* out) {
  NULL_XR_ENTER(xrEnumerateViewConfigurations);
  // The one configuration offered. EnumerateViewConfigurationViews, BeginSession and LocateViews
  // refuse others.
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
  // The length of the script's list is the view count, so a test can report one view or three by
  // changing the list.
  return Enumerate(script.views, capacity, count, out,
                   [](const NullXrView& v, XrViewConfigurationView& o) {
                     // The structure's type and next are left alone, since the caller sets them
                     // before the call.
                     o.recommendedImageRectWidth = v.recommended_width;
                     o.recommendedImageRectHeight = v.recommended_height;
                     o.maxImageRectWidth = v.max_width;
                     o.maxImageRectHeight = v.max_height;
                     // One sample per texel, in line with CreateSwapchain, which refuses other
                     // sample counts.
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
  // The minimum comes from the script, so a test can raise it above the application's Vulkan
  // version; the maximum is fixed.
  req->minApiVersionSupported = script.min_vulkan_version;
  req->maxApiVersionSupported = XR_MAKE_VERSION(1, 3, 0);
  return XR_SUCCESS;
}

XrResult XRAPI_CALL GetVulkanGraphicsDevice2(XrInstance, const XrVulkanGraphicsDeviceGetInfoKHR*,
                                             VkPhysicalDevice* device) {
  // The answer is the script's device whatever the get-info names, and stays VK_NULL_HANDLE until
  // the test sets one.
  NULL_XR_ENTER(xrGetVulkanGraphicsDevice2KHR);
  *device = script.physical_device;
  return XR_SUCCESS;
}

XrResult XRAPI_CALL CreateSession(XrInstance, const XrSessionCreateInfo* info, XrSession* session) {
  NULL_XR_ENTER(xrCreateSession);
  // Just the first structure of the next chain is looked at, so the Vulkan binding has to stand
  // there. No structure, or another type in that place, is refused.
  const auto* binding = static_cast<const XrGraphicsBindingVulkan2KHR*>(info->next);
  if (binding == nullptr || binding->type != XR_TYPE_GRAPHICS_BINDING_VULKAN2_KHR) {
    return XR_ERROR_GRAPHICS_DEVICE_INVALID;
  }
  // Fills the function table for the binding's device. This runs before a handle is made, so a
  // failure leaves the live counts and the recorded session as they were.
  if (!LoadVulkanFunctions(*binding)) return XR_ERROR_GRAPHICS_DEVICE_INVALID;
  record.session_binding = *binding;
  // The copy outlives the call, while whatever next points to belongs to the caller.
  record.session_binding.next = nullptr;
  *session = NewHandle<XrSession>("session");
  // From here on this is the latest session. Functions that check their session compare it with
  // this value, so an older session's handle gets XR_ERROR_HANDLE_INVALID from them.
  record.session = *session;
  record.session_running = false;
  frames_waited = 0;
  frame_begun = false;
  return XR_SUCCESS;
}

XrResult XRAPI_CALL DestroySession(XrSession session) {
  NULL_XR_ENTER(xrDestroySession);
  // An older session's handle just lowers the live count. For the latest one the images and the
  // command pool are destroyed on the application's VkDevice, so that device must still exist when
  // xrDestroySession is called.
  if (session == record.session) {
    // The session's swapchains go with it.
    FreeSessionObjects();
    record.session_running = false;
    frame_begun = false;
    frames_waited = 0;
  }
  DropHandle("session", session);
  return XR_SUCCESS;
}

XrResult XRAPI_CALL CreateReferenceSpace(XrSession, const XrReferenceSpaceCreateInfo* info,
                                         XrSpace* space) {
  NULL_XR_ENTER(xrCreateReferenceSpace);
  record.reference_spaces.push_back(info->referenceSpaceType);
  *space = NewHandle<XrSpace>("space");
  // The script and the record know the space by this name: it is the key into script.locations and
  // the text in recorded layers. Types other than view and local get "stage".
  const char* name = info->referenceSpaceType == XR_REFERENCE_SPACE_TYPE_VIEW    ? "view"
                     : info->referenceSpaceType == XR_REFERENCE_SPACE_TYPE_LOCAL ? "local"
                                                                                 : "stage";
  space_names[reinterpret_cast<std::uint64_t>(*space)] = name;
  return XR_SUCCESS;
}

XrResult XRAPI_CALL DestroySpace(XrSpace space) {
  NULL_XR_ENTER(xrDestroySpace);
  DropHandle("space", space);
  // With the name gone, SpaceName gives an empty string for this handle, and LocateSpace and
  // EndFrame answer it with XR_ERROR_HANDLE_INVALID.
  space_names.erase(reinterpret_cast<std::uint64_t>(space));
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
  // CreateSwapchain checks against the same list, so the formats offered and the formats accepted
  // agree.
  return Enumerate(script.formats, capacity, count, out,
                   [](std::int64_t f, std::int64_t& o) { o = f; });
}

XrResult XRAPI_CALL StringToPath(XrInstance, const char* text, XrPath* path) {
  NULL_XR_ENTER(xrStringToPath);
  // emplace adds nothing if the text is known, so the same text gives the same id. A new id is the
  // map's size before the insertion plus one: the first path gets 1, the second 2.
  auto [it, added] = path_ids.emplace(text, path_ids.size() + 1);
  if (added) path_names[it->second] = text;
  *path = it->second;
  return XR_SUCCESS;
}

// The sizes include the closing zero byte: "/user/hand/left" has 15 characters, so the count is 16
// and a capacity of 15 is too small.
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
  // A second action set overwrites these names, so the record shows the last one created.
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

// The action is recorded with its subaction paths as text. DestroyAction does not take it out of
// record.actions, so a test can still look at it after teardown.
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
  // NULL_XR_ENTER is not used here, because its early return would keep a failed suggestion out of
  // the record.
  NullXrSuggestion s;
  s.profile = PathName(suggested->interactionProfile);
  s.result = Enter("xrSuggestInteractionProfileBindings");
  for (std::uint32_t i = 0; i < suggested->countSuggestedBindings; ++i) {
    const XrActionSuggestedBinding& b = suggested->suggestedBindings[i];
    std::string path = PathName(b.binding);
    // One refused path refuses the suggestion as a whole, unless a scripted failure has already
    // set the result. The loop goes on after a refusal, so the record also has the bindings that
    // follow the refused one.
    if (s.result == XR_SUCCESS && script.refused_bindings.count(path) != 0) {
      s.result = XR_ERROR_PATH_UNSUPPORTED;
    }
    // An action handle that CreateAction did not give out is recorded with an empty name.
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
  // The hand path also becomes the space's name. A null subaction path gives an empty name, which
  // LocateSpace and EndFrame take for an unknown space.
  record.action_space_hands.push_back(PathName(info->subactionPath));
  *space = NewHandle<XrSpace>("space");
  space_names[reinterpret_cast<std::uint64_t>(*space)] = PathName(info->subactionPath);
  return XR_SUCCESS;
}

// The Vulkan functions the swapchains use, resolved for the session's
// device.
struct VulkanFunctions {
  // Pointers obtained through vkGetDeviceProcAddr belong to one device, so they must not be used
  // with another session's device.
  PFN_vkAllocateCommandBuffers vkAllocateCommandBuffers = nullptr;
  PFN_vkAllocateMemory vkAllocateMemory = nullptr;
  PFN_vkBeginCommandBuffer vkBeginCommandBuffer = nullptr;
  PFN_vkBindBufferMemory vkBindBufferMemory = nullptr;
  PFN_vkBindImageMemory vkBindImageMemory = nullptr;
  PFN_vkCmdCopyImageToBuffer vkCmdCopyImageToBuffer = nullptr;
  PFN_vkCmdPipelineBarrier vkCmdPipelineBarrier = nullptr;
  PFN_vkCreateBuffer vkCreateBuffer = nullptr;
  PFN_vkCreateCommandPool vkCreateCommandPool = nullptr;
  PFN_vkCreateFence vkCreateFence = nullptr;
  PFN_vkCreateImage vkCreateImage = nullptr;
  PFN_vkDestroyBuffer vkDestroyBuffer = nullptr;
  PFN_vkDestroyCommandPool vkDestroyCommandPool = nullptr;
  PFN_vkDestroyFence vkDestroyFence = nullptr;
  PFN_vkDestroyImage vkDestroyImage = nullptr;
  PFN_vkEndCommandBuffer vkEndCommandBuffer = nullptr;
  PFN_vkFreeCommandBuffers vkFreeCommandBuffers = nullptr;
  PFN_vkFreeMemory vkFreeMemory = nullptr;
  PFN_vkGetBufferMemoryRequirements vkGetBufferMemoryRequirements = nullptr;
  PFN_vkGetDeviceQueue vkGetDeviceQueue = nullptr;
  PFN_vkGetImageMemoryRequirements vkGetImageMemoryRequirements = nullptr;
  PFN_vkGetPhysicalDeviceMemoryProperties vkGetPhysicalDeviceMemoryProperties = nullptr;
  PFN_vkMapMemory vkMapMemory = nullptr;
  PFN_vkQueueSubmit vkQueueSubmit = nullptr;
  PFN_vkUnmapMemory vkUnmapMemory = nullptr;
  PFN_vkWaitForFences vkWaitForFences = nullptr;
  PFN_vkGetDeviceProcAddr vkGetDeviceProcAddr = nullptr;
};
// The swapchain code calls through this table without null checks, relying on CreateSession, which
// fails unless each pointer was found.
VulkanFunctions vkt;

// Resolves in two stages: the script's loader entry gives the two functions looked up by instance,
// and vkGetDeviceProcAddr gives the rest for the session's device. Returns false if the script has
// no loader entry or if a function is not found.
bool LoadVulkanFunctions(const XrGraphicsBindingVulkan2KHR& b) {
  // Cleared first, so that an early return leaves no pointers of an earlier device behind.
  vkt = VulkanFunctions{};
  if (script.vk_get_instance_proc_addr == nullptr) return false;
  // This function takes a physical device, so it is looked up by instance: vkGetDeviceProcAddr
  // serves functions of a device and its child objects.
  vkt.vkGetPhysicalDeviceMemoryProperties =
      reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties>(
          script.vk_get_instance_proc_addr(b.instance, "vkGetPhysicalDeviceMemoryProperties"));
  vkt.vkGetDeviceProcAddr = reinterpret_cast<PFN_vkGetDeviceProcAddr>(
      script.vk_get_instance_proc_addr(b.instance, "vkGetDeviceProcAddr"));
  // The lookups below go through this pointer, so it has to be checked here and not just in the
  // test at the end.
  if (vkt.vkGetDeviceProcAddr == nullptr) return false;
  // A name that is not found gives a null pointer, which is left in the table until the check at
  // the end catches it.
  vkt.vkAllocateCommandBuffers = reinterpret_cast<PFN_vkAllocateCommandBuffers>(
      vkt.vkGetDeviceProcAddr(b.device, "vkAllocateCommandBuffers"));
  vkt.vkAllocateMemory =
      reinterpret_cast<PFN_vkAllocateMemory>(vkt.vkGetDeviceProcAddr(b.device, "vkAllocateMemory"));
  vkt.vkBeginCommandBuffer = reinterpret_cast<PFN_vkBeginCommandBuffer>(
      vkt.vkGetDeviceProcAddr(b.device, "vkBeginCommandBuffer"));
  vkt.vkBindBufferMemory = reinterpret_cast<PFN_vkBindBufferMemory>(
      vkt.vkGetDeviceProcAddr(b.device, "vkBindBufferMemory"));
  vkt.vkBindImageMemory = reinterpret_cast<PFN_vkBindImageMemory>(
      vkt.vkGetDeviceProcAddr(b.device, "vkBindImageMemory"));
  vkt.vkCmdCopyImageToBuffer = reinterpret_cast<PFN_vkCmdCopyImageToBuffer>(
      vkt.vkGetDeviceProcAddr(b.device, "vkCmdCopyImageToBuffer"));
  vkt.vkCmdPipelineBarrier = reinterpret_cast<PFN_vkCmdPipelineBarrier>(
      vkt.vkGetDeviceProcAddr(b.device, "vkCmdPipelineBarrier"));
  vkt.vkCreateBuffer =
      reinterpret_cast<PFN_vkCreateBuffer>(vkt.vkGetDeviceProcAddr(b.device, "vkCreateBuffer"));
  vkt.vkCreateCommandPool = reinterpret_cast<PFN_vkCreateCommandPool>(
      vkt.vkGetDeviceProcAddr(b.device, "vkCreateCommandPool"));
  vkt.vkCreateFence =
      reinterpret_cast<PFN_vkCreateFence>(vkt.vkGetDeviceProcAddr(b.device, "vkCreateFence"));
  vkt.vkCreateImage =
      reinterpret_cast<PFN_vkCreateImage>(vkt.vkGetDeviceProcAddr(b.device, "vkCreateImage"));
  vkt.vkDestroyBuffer =
      reinterpret_cast<PFN_vkDestroyBuffer>(vkt.vkGetDeviceProcAddr(b.device, "vkDestroyBuffer"));
  vkt.vkDestroyCommandPool = reinterpret_cast<PFN_vkDestroyCommandPool>(
      vkt.vkGetDeviceProcAddr(b.device, "vkDestroyCommandPool"));
  vkt.vkDestroyFence =
      reinterpret_cast<PFN_vkDestroyFence>(vkt.vkGetDeviceProcAddr(b.device, "vkDestroyFence"));
  vkt.vkDestroyImage =
      reinterpret_cast<PFN_vkDestroyImage>(vkt.vkGetDeviceProcAddr(b.device, "vkDestroyImage"));
  vkt.vkEndCommandBuffer = reinterpret_cast<PFN_vkEndCommandBuffer>(
      vkt.vkGetDeviceProcAddr(b.device, "vkEndCommandBuffer"));
  vkt.vkFreeCommandBuffers = reinterpret_cast<PFN_vkFreeCommandBuffers>(
      vkt.vkGetDeviceProcAddr(b.device, "vkFreeCommandBuffers"));
  vkt.vkFreeMemory =
      reinterpret_cast<PFN_vkFreeMemory>(vkt.vkGetDeviceProcAddr(b.device, "vkFreeMemory"));
  vkt.vkGetBufferMemoryRequirements = reinterpret_cast<PFN_vkGetBufferMemoryRequirements>(
      vkt.vkGetDeviceProcAddr(b.device, "vkGetBufferMemoryRequirements"));
  vkt.vkGetDeviceQueue =
      reinterpret_cast<PFN_vkGetDeviceQueue>(vkt.vkGetDeviceProcAddr(b.device, "vkGetDeviceQueue"));
  vkt.vkGetImageMemoryRequirements = reinterpret_cast<PFN_vkGetImageMemoryRequirements>(
      vkt.vkGetDeviceProcAddr(b.device, "vkGetImageMemoryRequirements"));
  vkt.vkMapMemory =
      reinterpret_cast<PFN_vkMapMemory>(vkt.vkGetDeviceProcAddr(b.device, "vkMapMemory"));
  vkt.vkQueueSubmit =
      reinterpret_cast<PFN_vkQueueSubmit>(vkt.vkGetDeviceProcAddr(b.device, "vkQueueSubmit"));
  vkt.vkUnmapMemory =
      reinterpret_cast<PFN_vkUnmapMemory>(vkt.vkGetDeviceProcAddr(b.device, "vkUnmapMemory"));
  vkt.vkWaitForFences =
      reinterpret_cast<PFN_vkWaitForFences>(vkt.vkGetDeviceProcAddr(b.device, "vkWaitForFences"));
  // A function added to the table needs a line here as well, or its missing pointer would show up
  // as a crash at the first call instead of a refused session.
  return vkt.vkAllocateCommandBuffers != nullptr && vkt.vkAllocateMemory != nullptr &&
         vkt.vkBeginCommandBuffer != nullptr && vkt.vkBindBufferMemory != nullptr &&
         vkt.vkBindImageMemory != nullptr && vkt.vkCmdCopyImageToBuffer != nullptr &&
         vkt.vkCmdPipelineBarrier != nullptr && vkt.vkCreateBuffer != nullptr &&
         vkt.vkCreateCommandPool != nullptr && vkt.vkCreateFence != nullptr &&
         vkt.vkCreateImage != nullptr && vkt.vkDestroyBuffer != nullptr &&
         vkt.vkDestroyCommandPool != nullptr && vkt.vkDestroyFence != nullptr &&
         vkt.vkDestroyImage != nullptr && vkt.vkEndCommandBuffer != nullptr &&
         vkt.vkFreeCommandBuffers != nullptr && vkt.vkFreeMemory != nullptr &&
         vkt.vkGetBufferMemoryRequirements != nullptr && vkt.vkGetDeviceQueue != nullptr &&
         vkt.vkGetImageMemoryRequirements != nullptr &&
         vkt.vkGetPhysicalDeviceMemoryProperties != nullptr && vkt.vkMapMemory != nullptr &&
         vkt.vkQueueSubmit != nullptr && vkt.vkUnmapMemory != nullptr &&
         vkt.vkWaitForFences != nullptr && vkt.vkGetDeviceProcAddr != nullptr;
}

// The session's Vulkan device, from its graphics binding.
VkDevice Device() { return record.session_binding.device; }

// Empty for a handle that was not made here or is already destroyed. Callers take the empty name
// as the sign of a bad handle.
std::string SpaceName(XrSpace space) {
  auto it = space_names.find(reinterpret_cast<std::uint64_t>(space));
  return it == space_names.end() ? std::string() : it->second;
}

// Passes over destroyed swapchains, so a handle used after xrDestroySwapchain counts as unknown.
// The pointer goes into record.swapchains, whose elements move when a later xrCreateSwapchain
// grows the vector, so it must not be kept beyond the current call.
NullXrSwapchain* FindSwapchain(XrSwapchain handle) {
  for (NullXrSwapchain& s : record.swapchains) {
    if (s.handle == handle && !s.destroyed) return &s;
  }
  return nullptr;
}

// Unlike FindSwapchain, this also finds destroyed swapchains. A place stays right until the next
// reset, because new swapchains are appended and destroyed ones are marked but not removed.
int SwapchainPlace(XrSwapchain handle) {
  for (std::size_t i = 0; i < record.swapchains.size(); ++i) {
    if (record.swapchains[i].handle == handle) return static_cast<int>(i);
  }
  return -1;
}

// Runs the recorded commands on the session's queue and waits for them.
template <typename Record> bool RunOnQueue(Record record_commands) {
  const VkDevice device = Device();
  // The pool is made at first use and kept for later calls. It has to be on the binding's queue
  // family, since a command buffer can be submitted only to queues of its pool's family.
  if (command_pool == VK_NULL_HANDLE) {
    VkCommandPoolCreateInfo pool{};
    pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pool.queueFamilyIndex = record.session_binding.queueFamilyIndex;
    if (vkt.vkCreateCommandPool(device, &pool, nullptr, &command_pool) != VK_SUCCESS) return false;
  }
  VkCommandBufferAllocateInfo alloc{};
  alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  alloc.commandPool = command_pool;
  alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  alloc.commandBufferCount = 1;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  if (vkt.vkAllocateCommandBuffers(device, &alloc, &cmd) != VK_SUCCESS) return false;
  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  // Each command buffer is recorded, submitted once and freed again before this function returns.
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkt.vkBeginCommandBuffer(cmd, &begin);
  record_commands(cmd);
  vkt.vkEndCommandBuffer(cmd);
  VkFenceCreateInfo fence_info{};
  fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  VkFence fence = VK_NULL_HANDLE;
  // From here a failure is carried in ok instead of returning, so the command buffer is freed on
  // both paths.
  bool ok = vkt.vkCreateFence(device, &fence_info, nullptr, &fence) == VK_SUCCESS;
  if (ok) {
    VkQueue queue = VK_NULL_HANDLE;
    // This is the queue named in the application's own binding. Vulkan requires access to a queue
    // to be serialised, so the caller must not let another thread submit to it meanwhile.
    vkt.vkGetDeviceQueue(device, record.session_binding.queueFamilyIndex,
                         record.session_binding.queueIndex, &queue);
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    // The wait has no time limit, so once this succeeds the commands are finished and their
    // results can be used. If the submit fails the wait is skipped: nothing would signal the fence
    // and the wait would not end.
    ok = vkt.vkQueueSubmit(queue, 1, &submit, fence) == VK_SUCCESS &&
         vkt.vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX) == VK_SUCCESS;
    vkt.vkDestroyFence(device, fence, nullptr);
  }
  vkt.vkFreeCommandBuffers(device, command_pool, 1, &cmd);
  return ok;
}

// Records a layout change for a whole image, with the accesses to finish before it and those to
// hold back until after it. The stages are ALL_COMMANDS on both sides, so the same barrier fits
// the colour and transfer accesses its callers pass.
void ImageBarrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to,
                  VkAccessFlags src_access, VkAccessFlags dst_access) {
  VkImageMemoryBarrier barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  barrier.srcAccessMask = src_access;
  barrier.dstAccessMask = dst_access;
  barrier.oldLayout = from;
  barrier.newLayout = to;
  // Both indices are ignored because the image stays with one queue family; the images are created
  // with exclusive sharing.
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = image;
  // All mip levels and array layers move together, which is why a single flag per image in
  // VulkanImages::initialised is enough.
  barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0,
                              VK_REMAINING_ARRAY_LAYERS};
  vkt.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                           VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0, nullptr, 1,
                           &barrier);
}

// Finds the first memory type that type_bits allows and that has the wanted properties, or
// UINT32_MAX if there is none. With type_bits 0b110 and host-visible memory wanted, type 0 is
// passed over by its bit, type 1 if it is not host visible, and type 2 is returned if it is. With
// wanted 0, the first allowed type will do.
std::uint32_t MemoryType(std::uint32_t type_bits, VkMemoryPropertyFlags wanted) {
  VkPhysicalDeviceMemoryProperties props{};
  vkt.vkGetPhysicalDeviceMemoryProperties(record.session_binding.physicalDevice, &props);
  for (std::uint32_t i = 0; i < props.memoryTypeCount; ++i) {
    if ((type_bits & (1u << i)) != 0 && (props.memoryTypes[i].propertyFlags & wanted) == wanted) {
      return i;
    }
  }
  return UINT32_MAX;
}

// Works from the image list and the handle, so it also clears up a swapchain whose creation
// stopped half way. Images are destroyed before the memory they are bound to. A recorded swapchain
// keeps its entry, but the VkImage values in it no longer name live images.
void FreeImages(NullXrSwapchain& s) {
  VulkanImages& v = swapchain_images[reinterpret_cast<std::uint64_t>(s.handle)];
  for (VkImage image : s.images) vkt.vkDestroyImage(Device(), image, nullptr);
  for (VkDeviceMemory memory : v.memory) vkt.vkFreeMemory(Device(), memory, nullptr);
  swapchain_images.erase(reinterpret_cast<std::uint64_t>(s.handle));
  // The mark stops FindSwapchain from returning the swapchain and FreeSessionObjects from freeing
  // its images twice.
  s.destroyed = true;
}

// Turns OpenXR usage flags into their Vulkan counterparts. The mutable-format flag is missing here
// because in Vulkan it is a creation flag and not a usage; CreateSwapchain handles it.
VkImageUsageFlags ImageUsage(XrSwapchainUsageFlags xr) {
  // The runtime's own read of each image (the compositor's, here the
  // read-back).
  VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  if (xr & XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT) usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  if (xr & XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT) {
    usage |= VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
  }
  if (xr & XR_SWAPCHAIN_USAGE_UNORDERED_ACCESS_BIT) usage |= VK_IMAGE_USAGE_STORAGE_BIT;
  if (xr & XR_SWAPCHAIN_USAGE_TRANSFER_DST_BIT) usage |= VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  if (xr & XR_SWAPCHAIN_USAGE_SAMPLED_BIT) usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
  if (xr & XR_SWAPCHAIN_USAGE_INPUT_ATTACHMENT_BIT_MND)
    usage |= VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT;
  return usage;
}

XrResult XRAPI_CALL CreateSwapchain(XrSession session, const XrSwapchainCreateInfo* info,
                                    XrSwapchain* swapchain) {
  NULL_XR_ENTER(xrCreateSwapchain);
  // The device comes from the session's binding and is null until a session has been made.
  if (session != record.session || Device() == VK_NULL_HANDLE) return XR_ERROR_HANDLE_INVALID;
  // Empty sizes, cube maps and multisampling are refused before any Vulkan object exists, so there
  // is nothing to undo.
  if (info->width == 0 || info->height == 0 || info->faceCount != 1 || info->arraySize == 0 ||
      info->mipCount == 0 || info->sampleCount != 1) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  // The format has to be one that xrEnumerateSwapchainFormats reports, that is, one in
  // script.formats.
  bool offered = false;
  for (std::int64_t f : script.formats) offered |= f == info->format;
  if (!offered) return XR_ERROR_SWAPCHAIN_FORMAT_UNSUPPORTED;

  NullXrSwapchain s;
  s.info = *info;
  // The info is kept after the call, and the caller's chain may be gone by then.
  s.info.next = nullptr;
  VulkanImages v;
  VkImageCreateInfo image_info{};
  image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  // Lets the application make image views in a compatible format, such as the UNORM twin of an
  // SRGB format.
  if (info->usageFlags & XR_SWAPCHAIN_USAGE_MUTABLE_FORMAT_BIT) {
    image_info.flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
  }
  image_info.imageType = VK_IMAGE_TYPE_2D;
  image_info.format = static_cast<VkFormat>(info->format);
  image_info.extent = {info->width, info->height, 1};
  image_info.mipLevels = info->mipCount;
  image_info.arrayLayers = info->arraySize;
  image_info.samples = VK_SAMPLE_COUNT_1_BIT;
  image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
  image_info.usage = ImageUsage(info->usageFlags);
  image_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  image_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  bool ok = true;
  // Creates each image, then allocates and binds its memory. A failure ends the loop with whatever
  // was made so far listed in s.images and v.memory: if the second allocation fails, there are two
  // images and one block of memory to free.
  for (std::uint32_t i = 0; ok && i < script.swapchain_image_count; ++i) {
    VkImage image = VK_NULL_HANDLE;
    ok = vkt.vkCreateImage(Device(), &image_info, nullptr, &image) == VK_SUCCESS;
    if (!ok) break;
    s.images.push_back(image);
    VkMemoryRequirements req{};
    vkt.vkGetImageMemoryRequirements(Device(), image, &req);
    VkMemoryAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    alloc.allocationSize = req.size;
    // No property is asked for, so the first type the image allows is taken. The memory need not
    // be readable by the host, because NullXrReadImage copies through a buffer of its own.
    alloc.memoryTypeIndex = MemoryType(req.memoryTypeBits, 0);
    VkDeviceMemory memory = VK_NULL_HANDLE;
    ok = alloc.memoryTypeIndex != UINT32_MAX &&
         vkt.vkAllocateMemory(Device(), &alloc, nullptr, &memory) == VK_SUCCESS;
    if (!ok) break;
    v.memory.push_back(memory);
    ok = vkt.vkBindImageMemory(Device(), image, memory, 0) == VK_SUCCESS;
  }
  v.initialised.assign(s.images.size(), false);
  // The handle value is made here and not by NewHandle, because the live count must go up only
  // once creation has succeeded.
  s.handle = reinterpret_cast<XrSwapchain>(++next_handle);
  // Stored before ok is tested, because FreeImages finds the memory through this map; otherwise a
  // failed creation would leak it.
  swapchain_images[reinterpret_cast<std::uint64_t>(s.handle)] = std::move(v);
  if (!ok) {
    FreeImages(s);
    return XR_ERROR_RUNTIME_FAILURE;
  }
  ++record.live["swapchain"];
  record.swapchains.push_back(s);
  *swapchain = s.handle;
  return XR_SUCCESS;
}

XrResult XRAPI_CALL DestroySwapchain(XrSwapchain swapchain) {
  NULL_XR_ENTER(xrDestroySwapchain);
  NullXrSwapchain* s = FindSwapchain(swapchain);
  // A second destroy is refused here, before the live count is lowered.
  if (s == nullptr) return XR_ERROR_HANDLE_INVALID;
  FreeImages(*s);
  DropHandle("swapchain", swapchain);
  return XR_SUCCESS;
}

XrResult XRAPI_CALL EnumerateSwapchainImages(XrSwapchain swapchain, std::uint32_t capacity,
                                             std::uint32_t* count,
                                             XrSwapchainImageBaseHeader* out) {
  NULL_XR_ENTER(xrEnumerateSwapchainImages);
  NullXrSwapchain* s = FindSwapchain(swapchain);
  if (s == nullptr) return XR_ERROR_HANDLE_INVALID;
  *count = static_cast<std::uint32_t>(s->images.size());
  if (capacity == 0) return XR_SUCCESS;
  if (capacity < s->images.size()) return XR_ERROR_SIZE_INSUFFICIENT;
  auto* images = reinterpret_cast<XrSwapchainImageVulkan2KHR*>(out);
  for (std::size_t i = 0; i < s->images.size(); ++i) {
    // The caller has to set the type of each element before the call, as that tells which
    // structure stands behind the base header. A wrong type ends the loop, with the elements
    // before it already filled.
    if (images[i].type != XR_TYPE_SWAPCHAIN_IMAGE_VULKAN2_KHR) return XR_ERROR_VALIDATION_FAILURE;
    images[i].image = s->images[i];
  }
  return XR_SUCCESS;
}

XrResult XRAPI_CALL AcquireSwapchainImage(XrSwapchain swapchain, const XrSwapchainImageAcquireInfo*,
                                          std::uint32_t* index) {
  NULL_XR_ENTER(xrAcquireSwapchainImage);
  NullXrSwapchain* s = FindSwapchain(swapchain);
  if (s == nullptr) return XR_ERROR_HANDLE_INVALID;
  VulkanImages& v = swapchain_images[reinterpret_cast<std::uint64_t>(swapchain)];
  // Refused while all images are held. The same test catches a swapchain of no images, since 0 >=
  // 0, and so keeps the remainder below from dividing by zero.
  if (v.acquired.size() >= s->images.size()) return XR_ERROR_CALL_ORDER_INVALID;
  // Images are acquired in a circle and released oldest first, so while fewer than all are held,
  // the next one is free. With three images of which 1 and 2 are held, the next is 0.
  const std::uint32_t next = v.next_acquire;
  v.next_acquire = (next + 1) % static_cast<std::uint32_t>(s->images.size());
  // A transition from UNDEFINED lets the driver discard the contents, so it is done just once per
  // image; repeating it could lose what the application drew before.
  if (!v.initialised[next]) {
    VkImage image = s->images[next];
    if (!RunOnQueue([&](VkCommandBuffer cmd) {
          ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_UNDEFINED,
                       VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, 0,
                       VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT);
        })) {
      return XR_ERROR_RUNTIME_FAILURE;
    }
    v.initialised[next] = true;
  }
  // The image whose turn it was is queued, even when script.acquire_index makes the application
  // see another index. Release therefore reports the real image in last_released.
  v.acquired.push_back(next);
  *index = script.acquire_index.value_or(next);
  return XR_SUCCESS;
}

XrResult XRAPI_CALL WaitSwapchainImage(XrSwapchain swapchain, const XrSwapchainImageWaitInfo*) {
  NULL_XR_ENTER(xrWaitSwapchainImage);
  if (FindSwapchain(swapchain) == nullptr) return XR_ERROR_HANDLE_INVALID;
  VulkanImages& v = swapchain_images[reinterpret_cast<std::uint64_t>(swapchain)];
  // One image is waited at a time, and only one that was acquired.
  if (v.waited != 0 || v.acquired.empty()) return XR_ERROR_CALL_ORDER_INVALID;
  // Marks the oldest acquired image as waited for. The timeout is not looked at, since RunOnQueue
  // has already waited for the image's layout move.
  v.waited = 1;
  return XR_SUCCESS;
}

XrResult XRAPI_CALL ReleaseSwapchainImage(XrSwapchain swapchain,
                                          const XrSwapchainImageReleaseInfo*) {
  NULL_XR_ENTER(xrReleaseSwapchainImage);
  NullXrSwapchain* s = FindSwapchain(swapchain);
  if (s == nullptr) return XR_ERROR_HANDLE_INVALID;
  VulkanImages& v = swapchain_images[reinterpret_cast<std::uint64_t>(swapchain)];
  // A release needs a wait before it and applies to the oldest acquired image. EndFrame later
  // records that image through last_released.
  if (v.waited == 0) return XR_ERROR_CALL_ORDER_INVALID;
  s->last_released = static_cast<int>(v.acquired.front());
  v.acquired.pop_front();
  // The next image held needs a wait of its own before it can be released.
  v.waited = 0;
  return XR_SUCCESS;
}

void FreeSessionObjects() {
  // A null device means no session was made since the last reset, so there is nothing to free.
  if (Device() == VK_NULL_HANDLE) return;
  for (NullXrSwapchain& s : record.swapchains) {
    // Frees the images of swapchains the application left. The live count is not lowered here, so
    // those swapchains still show in record.live.
    if (!s.destroyed) FreeImages(s);
  }
  if (command_pool != VK_NULL_HANDLE) vkt.vkDestroyCommandPool(Device(), command_pool, nullptr);
  // Null again, so that the next session makes a pool on its own device instead of using a
  // destroyed one.
  command_pool = VK_NULL_HANDLE;
}

XrResult XRAPI_CALL PollEvent(XrInstance, XrEventDataBuffer* event) {
  NULL_XR_ENTER(xrPollEvent);
  // XR_EVENT_UNAVAILABLE is a success code meaning an empty queue, so XR_SUCCEEDED does not tell
  // whether an event was written.
  if (script.events.empty()) return XR_EVENT_UNAVAILABLE;
  *event = script.events.front();
  script.events.pop_front();
  return XR_SUCCESS;
}

XrResult XRAPI_CALL BeginSession(XrSession session, const XrSessionBeginInfo* info) {
  NULL_XR_ENTER(xrBeginSession);
  if (session != record.session) return XR_ERROR_HANDLE_INVALID;
  if (info->primaryViewConfigurationType != XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO) {
    return XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED;
  }
  // The running state changes through xrBeginSession, xrEndSession and the making or destroying of
  // a session. A state event queued by PushNullXrSessionState does not change it.
  if (record.session_running) return XR_ERROR_SESSION_RUNNING;
  record.session_running = true;
  return XR_SUCCESS;
}

XrResult XRAPI_CALL EndSession(XrSession session) {
  NULL_XR_ENTER(xrEndSession);
  if (session != record.session) return XR_ERROR_HANDLE_INVALID;
  if (!record.session_running) return XR_ERROR_SESSION_NOT_RUNNING;
  record.session_running = false;
  // Ending the session in the middle of a frame drops that frame, so the next xrBeginSession has
  // to start with a new wait.
  frames_waited = 0;
  frame_begun = false;
  return XR_SUCCESS;
}

XrResult XRAPI_CALL WaitFrame(XrSession session, const XrFrameWaitInfo*, XrFrameState* state) {
  NULL_XR_ENTER(xrWaitFrame);
  if (session != record.session) return XR_ERROR_HANDLE_INVALID;
  if (!record.session_running) return XR_ERROR_SESSION_NOT_RUNNING;
  // A second wait before its frame is begun is the application's error
  // (a real runtime blocks).
  if (frames_waited != 0) return XR_ERROR_CALL_ORDER_INVALID;
  ++frames_waited;
  // With the default script the first wait gives 1,000,000,000 ns, the second 1,011,111,111 and
  // the third 1,022,222,222. The time follows from the number of waits and not from a clock, and
  // the call returns without sleeping, so test runs repeat exactly.
  state->predictedDisplayTime =
      script.first_display_time + static_cast<XrTime>(frames) * script.display_period;
  state->predictedDisplayPeriod = script.display_period;
  state->shouldRender = script.should_render ? XR_TRUE : XR_FALSE;
  // Counted after the refusals above, so a refused wait leaves no gap in the display times.
  ++frames;
  return XR_SUCCESS;
}

XrResult XRAPI_CALL BeginFrame(XrSession session, const XrFrameBeginInfo*) {
  NULL_XR_ENTER(xrBeginFrame);
  if (session != record.session) return XR_ERROR_HANDLE_INVALID;
  if (!record.session_running) return XR_ERROR_SESSION_NOT_RUNNING;
  // A begin uses up one wait. As WaitFrame refuses to add a second, frames_waited is 0 or 1.
  if (frames_waited == 0) return XR_ERROR_CALL_ORDER_INVALID;
  --frames_waited;
  // A frame begun over an unended one discards the older.
  const bool discarded = frame_begun;
  frame_begun = true;
  // XR_FRAME_DISCARDED is a success code: the new frame is begun in either case.
  return discarded ? XR_FRAME_DISCARDED : XR_SUCCESS;
}

// Copies what a layer says about its image and looks up the swapchain's place in the record. The
// last released image is taken now, because a later release overwrites last_released. For an
// unknown swapchain both swapchain and image stay -1, which SubImageValid refuses.
NullXrSubImage SubImage(const XrSwapchainSubImage& sub) {
  NullXrSubImage out;
  out.swapchain = SwapchainPlace(sub.swapchain);
  out.rect = sub.imageRect;
  out.array_index = sub.imageArrayIndex;
  if (out.swapchain >= 0) out.image = record.swapchains[out.swapchain].last_released;
  return out;
}

// A layer naming a swapchain that is unknown or has never released an
// image is refused, as a real runtime refuses it.
bool SubImageValid(const NullXrSubImage& sub) { return sub.swapchain >= 0 && sub.image >= 0; }

XrResult XRAPI_CALL EndFrame(XrSession session, const XrFrameEndInfo* info) {
  // Enter is called directly, because the macro's early return would keep a frame that is scripted
  // to fail out of record.frame_ends.
  const XrResult entered = Enter("xrEndFrame");
  NullXrFrameEnd end;
  end.display_time = info->displayTime;
  end.blend_mode = info->environmentBlendMode;
  // Holds the first error found: the checks below act only while this is still XR_SUCCESS, whereas
  // the layers are copied regardless. A scripted failure therefore hides what the checks would
  // have reported.
  XrResult result = entered;
  for (std::uint32_t i = 0; i < info->layerCount; ++i) {
    const XrCompositionLayerBaseHeader* base = info->layers[i];
    NullXrLayer layer;
    layer.type = base->type;
    layer.flags = base->layerFlags;
    layer.space = SpaceName(base->space);
    if (base->type == XR_TYPE_COMPOSITION_LAYER_PROJECTION) {
      const auto* p = reinterpret_cast<const XrCompositionLayerProjection*>(base);
      for (std::uint32_t v = 0; v < p->viewCount; ++v) {
        const XrCompositionLayerProjectionView& view = p->views[v];
        layer.views.push_back({view.pose, view.fov, SubImage(view.subImage)});
        if (result == XR_SUCCESS && !SubImageValid(layer.views.back().sub_image)) {
          result = XR_ERROR_LAYER_INVALID;
        }
      }
      // The stereo configuration needs two views. This comes after the loop, so a bad sub-image in
      // one of the views is reported ahead of a wrong count.
      if (result == XR_SUCCESS && p->viewCount != 2) result = XR_ERROR_VALIDATION_FAILURE;
    } else if (base->type == XR_TYPE_COMPOSITION_LAYER_QUAD) {
      const auto* q = reinterpret_cast<const XrCompositionLayerQuad*>(base);
      layer.eye_visibility = q->eyeVisibility;
      layer.pose = q->pose;
      layer.size = q->size;
      layer.sub_image = SubImage(q->subImage);
      if (result == XR_SUCCESS && !SubImageValid(layer.sub_image)) result = XR_ERROR_LAYER_INVALID;
    } else if (result == XR_SUCCESS) {
      // Layer types other than projection and quad are refused; the record keeps their type, flags
      // and space.
      result = XR_ERROR_LAYER_INVALID;
    }
    // An empty name means that the layer's space is unknown or already destroyed.
    if (result == XR_SUCCESS && layer.space.empty()) result = XR_ERROR_HANDLE_INVALID;
    end.layers.push_back(layer);
  }
  // Session state and frame order are tested after the layers, so a bad layer submitted to a
  // stopped session gives the layer's error.
  if (result == XR_SUCCESS) {
    if (session != record.session) {
      result = XR_ERROR_HANDLE_INVALID;
    } else if (!record.session_running) {
      result = XR_ERROR_SESSION_NOT_RUNNING;
    } else if (!frame_begun) {
      result = XR_ERROR_CALL_ORDER_INVALID;
    } else if (info->environmentBlendMode != XR_ENVIRONMENT_BLEND_MODE_OPAQUE) {
      // Opaque is the one mode accepted here, whatever script.blend_modes reports.
      result = XR_ERROR_ENVIRONMENT_BLEND_MODE_UNSUPPORTED;
    }
  }
  // A refused frame stays begun. The application can end it again, or wait for and begin another,
  // which then gives XR_FRAME_DISCARDED.
  if (result == XR_SUCCESS) frame_begun = false;
  end.result = result;
  record.frame_ends.push_back(end);
  return result;
}

XrResult XRAPI_CALL LocateViews(XrSession session, const XrViewLocateInfo* info, XrViewState* state,
                                std::uint32_t capacity, std::uint32_t* count, XrView* views) {
  NULL_XR_ENTER(xrLocateViews);
  if (session != record.session) return XR_ERROR_HANDLE_INVALID;
  // Recorded ahead of the checks below, so a sizing call with capacity 0 and the call that fetches
  // the views make two entries.
  record.locates.push_back({"views", SpaceName(info->space), info->displayTime});
  if (info->viewConfigurationType != XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO) {
    return XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED;
  }
  *count = static_cast<std::uint32_t>(script.located_views.size());
  if (capacity == 0) return XR_SUCCESS;
  if (capacity < script.located_views.size()) return XR_ERROR_SIZE_INSUFFICIENT;
  // The state flags are written together with the views; a sizing call returns above and leaves
  // the state as it was.
  state->viewStateFlags = script.view_state_flags;
  for (std::size_t i = 0; i < script.located_views.size(); ++i) {
    views[i].pose = script.located_views[i].pose;
    views[i].fov = script.located_views[i].fov;
  }
  return XR_SUCCESS;
}

XrResult XRAPI_CALL LocateSpace(XrSpace space, XrSpace base, XrTime time,
                                XrSpaceLocation* location) {
  NULL_XR_ENTER(xrLocateSpace);
  const std::string name = SpaceName(space);
  // Both handles have to be known before the call is added to locates, so refused calls show in
  // record.calls but not there.
  if (name.empty() || SpaceName(base).empty()) return XR_ERROR_HANDLE_INVALID;
  record.locates.push_back({name, SpaceName(base), time});
  // Looked up by the space's name alone: the scripted pose is the same for any base and any time,
  // and is not converted between spaces.
  auto it = script.locations.find(name);
  location->locationFlags = it == script.locations.end() ? 0 : it->second.locationFlags;
  location->pose =
      it == script.locations.end() ? XrPosef{{0, 0, 0, 1}, {0, 0, 0}} : it->second.pose;
  return XR_SUCCESS;
}

// Controller states: every action is inactive (the null headset has no
// controllers).
XrResult XRAPI_CALL SyncActions(XrSession session, const XrActionsSyncInfo*) {
  NULL_XR_ENTER(xrSyncActions);
  if (session != record.session) return XR_ERROR_HANDLE_INVALID;
  return record.session_running ? XR_SUCCESS : XR_ERROR_SESSION_NOT_RUNNING;
}

// The part shared by the three action-state queries, whose structures have these members in
// common. The caller sets currentState itself, because its type differs: a flag, a number or a
// vector.
template <typename State> XrResult InactiveState(XrSession session, State* state) {
  if (session != record.session) return XR_ERROR_HANDLE_INVALID;
  state->isActive = XR_FALSE;
  state->changedSinceLastSync = XR_FALSE;
  state->lastChangeTime = 0;
  return XR_SUCCESS;
}

XrResult XRAPI_CALL GetActionStateBoolean(XrSession session, const XrActionStateGetInfo*,
                                          XrActionStateBoolean* state) {
  NULL_XR_ENTER(xrGetActionStateBoolean);
  state->currentState = XR_FALSE;
  return InactiveState(session, state);
}

XrResult XRAPI_CALL GetActionStateFloat(XrSession session, const XrActionStateGetInfo*,
                                        XrActionStateFloat* state) {
  NULL_XR_ENTER(xrGetActionStateFloat);
  state->currentState = 0;
  return InactiveState(session, state);
}

XrResult XRAPI_CALL GetActionStateVector2f(XrSession session, const XrActionStateGetInfo*,
                                           XrActionStateVector2f* state) {
  NULL_XR_ENTER(xrGetActionStateVector2f);
  state->currentState = {0, 0};
  return InactiveState(session, state);
}

// Pairs an API name with its function, held as the untyped pointer that xrGetInstanceProcAddr
// returns. Whoever receives it has to cast it back to the matching PFN type before calling it.
struct Entry {
  const char* name;
  PFN_xrVoidFunction function;
};

#define NULL_XR_ENTRY(name, fn) \
  { name, reinterpret_cast<PFN_xrVoidFunction>(fn) }

// Declared ahead because the table lists this function while its body searches the table.
XrResult XRAPI_CALL GetInstanceProcAddr(XrInstance, const char* name, PFN_xrVoidFunction* out);

// The functions this runtime answers for. One that is written above but not listed here is
// reported to the application as unsupported.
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
    NULL_XR_ENTRY("xrPollEvent", PollEvent),
    NULL_XR_ENTRY("xrBeginSession", BeginSession),
    NULL_XR_ENTRY("xrEndSession", EndSession),
    NULL_XR_ENTRY("xrLocateSpace", LocateSpace),
    NULL_XR_ENTRY("xrLocateViews", LocateViews),
    NULL_XR_ENTRY("xrWaitFrame", WaitFrame),
    NULL_XR_ENTRY("xrBeginFrame", BeginFrame),
    NULL_XR_ENTRY("xrEndFrame", EndFrame),
    NULL_XR_ENTRY("xrCreateSwapchain", CreateSwapchain),
    NULL_XR_ENTRY("xrEnumerateSwapchainImages", EnumerateSwapchainImages),
    NULL_XR_ENTRY("xrAcquireSwapchainImage", AcquireSwapchainImage),
    NULL_XR_ENTRY("xrWaitSwapchainImage", WaitSwapchainImage),
    NULL_XR_ENTRY("xrReleaseSwapchainImage", ReleaseSwapchainImage),
    NULL_XR_ENTRY("xrSyncActions", SyncActions),
    NULL_XR_ENTRY("xrGetActionStateBoolean", GetActionStateBoolean),
    NULL_XR_ENTRY("xrGetActionStateFloat", GetActionStateFloat),
    NULL_XR_ENTRY("xrGetActionStateVector2f", GetActionStateVector2f),
};

// Answers with or without an instance, since that argument is ignored. The output is cleared
// first, so a failed lookup leaves a null pointer and not an old value.
XrResult XRAPI_CALL GetInstanceProcAddr(XrInstance, const char* name, PFN_xrVoidFunction* out) {
  *out = nullptr;
  record.lookups.emplace_back(name);
  // Tested before the table, so that a test can make an existing function look absent: the answer
  // is success with a null pointer.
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
// Gives a test the same function that negotiation hands to the loader, so it can call the runtime
// with no loader between.
PFN_xrGetInstanceProcAddr NullXrGetInstanceProcAddr() { return GetInstanceProcAddr; }

void ResetNullXr() {
  // A session the test left alive keeps its Vulkan objects until its
  // device goes; the record forgets them. The Vulkan loader's entry stays.
  const PFN_vkGetInstanceProcAddr vk_get_instance_proc_addr = script.vk_get_instance_proc_addr;
  script = NullXrScript{};
  script.vk_get_instance_proc_addr = vk_get_instance_proc_addr;
  record = NullXrRecord{};
  path_names.clear();
  path_ids.clear();
  action_names.clear();
  space_names.clear();
  // Drops the bookkeeping without a Vulkan call, so a reset also works after the test's device is
  // gone.
  swapchain_images.clear();
  command_pool = VK_NULL_HANDLE;
  frames_waited = 0;
  frame_begun = false;
  frames = 0;
}

void PushNullXrEvent(const XrEventDataBuffer& event) { script.events.push_back(event); }

// Writes the event through a cast into the generic buffer, which OpenXR makes large enough for any
// event. The session handle is read now and not at polling time, so the session has to exist
// already, or the event carries a null handle.
void PushNullXrSessionState(XrSessionState state) {
  XrEventDataBuffer buffer{};
  buffer.type = XR_TYPE_EVENT_DATA_BUFFER;
  auto* changed = reinterpret_cast<XrEventDataSessionStateChanged*>(&buffer);
  changed->type = XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED;
  changed->session = record.session;
  changed->state = state;
  changed->time = script.first_display_time;
  PushNullXrEvent(buffer);
}

// Copies the image into a host-visible buffer and from there into the result. This does not go
// through Enter, so reading an image adds nothing to record.calls. A Vulkan failure that is
// detected on the way gives an empty vector.
std::vector<std::uint8_t> NullXrReadImage(XrSwapchain swapchain, std::uint32_t index) {
  NullXrSwapchain* s = FindSwapchain(swapchain);
  if (s == nullptr || index >= s->images.size()) return {};
  const VkFormat format = static_cast<VkFormat>(s->info.format);
  // The buffer size below assumes 4 bytes per texel, so a format added to this list must have that
  // size too.
  switch (format) {
    case VK_FORMAT_R8G8B8A8_UNORM:
    case VK_FORMAT_R8G8B8A8_SRGB:
    case VK_FORMAT_B8G8R8A8_UNORM:
    case VK_FORMAT_B8G8R8A8_SRGB:
      break;
    default:
      return {};
  }
  VulkanImages& v = swapchain_images[reinterpret_cast<std::uint64_t>(swapchain)];
  // The width is widened to 64 bits before multiplying, so a large image does not overflow. An
  // image of 1440 x 1600 takes 9,216,000 bytes.
  const VkDeviceSize size = VkDeviceSize{s->info.width} * s->info.height * 4;
  const VkDevice device = Device();
  VkBufferCreateInfo buffer_info{};
  buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  buffer_info.size = size;
  buffer_info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  VkBuffer buffer = VK_NULL_HANDLE;
  if (vkt.vkCreateBuffer(device, &buffer_info, nullptr, &buffer) != VK_SUCCESS) return {};
  VkMemoryRequirements req{};
  vkt.vkGetBufferMemoryRequirements(device, buffer, &req);
  VkMemoryAllocateInfo alloc{};
  alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  alloc.allocationSize = req.size;
  // With host-coherent memory the mapped bytes can be read without a call to
  // vkInvalidateMappedMemoryRanges.
  alloc.memoryTypeIndex = MemoryType(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                             VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  VkDeviceMemory memory = VK_NULL_HANDLE;
  std::vector<std::uint8_t> texels;
  // The steps stop at the first failure, and the buffer and any memory are freed below whichever
  // step it was.
  if (alloc.memoryTypeIndex != UINT32_MAX &&
      vkt.vkAllocateMemory(device, &alloc, nullptr, &memory) == VK_SUCCESS &&
      vkt.vkBindBufferMemory(device, buffer, memory, 0) == VK_SUCCESS) {
    VkImage image = s->images[index];
    // An image never acquired holds nothing yet.
    const VkImageLayout layout =
        v.initialised[index] ? VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL : VK_IMAGE_LAYOUT_UNDEFINED;
    const bool ok = RunOnQueue([&](VkCommandBuffer cmd) {
      // Relies on the application having released the image in the colour layout. The second
      // barrier puts it back there, where the next acquire expects it.
      ImageBarrier(cmd, image, layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                   VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT);
      VkBufferImageCopy region{};
      // Copies mip level 0 of array layer 0. The region's row length and image height stay 0,
      // which means rows with no padding between them.
      region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      region.imageExtent = {s->info.width, s->info.height, 1};
      vkt.vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1,
                                 &region);
      ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                   VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT,
                   VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT);
      // Waiting for the fence does not by itself make the copied bytes visible to the host; this
      // barrier does.
      VkMemoryBarrier host{};
      host.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
      host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
      host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
      vkt.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0,
                               1, &host, 0, nullptr, 0, nullptr);
    });
    void* mapped = nullptr;
    if (ok && vkt.vkMapMemory(device, memory, 0, size, 0, &mapped) == VK_SUCCESS) {
      const auto* bytes = static_cast<const std::uint8_t*>(mapped);
      // Takes size bytes and not req.size, which may be larger because of the driver's rounding.
      texels.assign(bytes, bytes + size);
      vkt.vkUnmapMemory(device, memory);
    }
    // The copy leaves the image in the colour layout, so a later first acquire must not move it
    // from UNDEFINED and risk its contents.
    v.initialised[index] = true;
  }
  vkt.vkDestroyBuffer(device, buffer, nullptr);
  if (memory != VK_NULL_HANDLE) vkt.vkFreeMemory(device, memory, nullptr);
  return texels;
}

}  // namespace sorvane::vr::test

// The loader's negotiation, whose structures the packaged headers lack.
namespace {
// These values and the two structures below have to match the loader's own definitions exactly,
// since both sides read the same memory across the library boundary.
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
// The loader fills in the first three members, which are checked below, and the runtime writes the
// last three as its answer.
struct NegotiateRuntimeRequest {
  NullXrLoaderStructType structType;
  std::uint32_t structVersion;
  std::size_t structSize;
  std::uint32_t runtimeInterfaceVersion;
  XrVersion runtimeApiVersion;
  PFN_xrGetInstanceProcAddr getInstanceProcAddr;
};
}  // namespace

// The loader finds this function by its name in the runtime library, hence the C linkage and the
// export. Its answer gives the loader the pointer through which it gets the runtime's other
// functions.
extern "C" SORVANE_NULL_XR_EXPORT XrResult xrNegotiateLoaderRuntimeInterface(
    const NegotiateLoaderInfo* info, NegotiateRuntimeRequest* request) {
  // The structure sizes catch a loader whose layouts differ from those above. Interface version 1
  // has to lie in the loader's range: 1 to 1 passes, 2 to 3 fails. The request is written to only
  // after these checks pass.
  if (info == nullptr || request == nullptr || info->structType != kLoaderInfo ||
      info->structVersion != 1 || info->structSize != sizeof(NegotiateLoaderInfo) ||
      request->structType != kRuntimeRequest || request->structVersion != 1 ||
      request->structSize != sizeof(NegotiateRuntimeRequest) || info->minInterfaceVersion > 1 ||
      info->maxInterfaceVersion < 1) {
    return XR_ERROR_INITIALIZATION_FAILED;
  }
  request->runtimeInterfaceVersion = 1;
  request->runtimeApiVersion = XR_CURRENT_API_VERSION;
  // The function is in an unnamed namespace inside sorvane::vr::test. It can be named like this
  // within the same source file, while the library does not export it.
  request->getInstanceProcAddr = sorvane::vr::test::GetInstanceProcAddr;
  return XR_SUCCESS;
}
