#pragma once

// The null OpenXR runtime of the VR tests: a runtime library the real loader
// loads through the manifest named by XR_RUNTIME_JSON. It has no headset; the
// test scripts what it reports (extensions, views, blend modes, formats, the
// Vulkan device it wants, refused bindings, failing or missing functions,
// events, frame states, located views and spaces) and reads back what it was
// asked (calls in order, the instance's create info, suggested bindings,
// swapchains, submitted frames, live handles).
//
// Swapchain images are real VkImages on the session's Vulkan device, made
// with the requested format, size and usage. Like a real runtime it uses the
// session's queue in xrAcquireSwapchainImage (an image's first acquire moves
// it from UNDEFINED to COLOR_ATTACHMENT_OPTIMAL, the layout the application
// gets and returns it in) and in NullXrReadImage; the caller holds the queue
// there.
//
// The test executable links the same library the loader opens, so both see
// one script. Threads: one test thread drives it; no locking.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

// The Vulkan types first: the platform header uses them.
#include <vulkan/vulkan.h>

#define XR_USE_GRAPHICS_API_VULKAN
#include <openxr/openxr.h>
#include <openxr/openxr_platform.h>

#define SORVANE_NULL_XR_EXPORT __attribute__((visibility("default")))

namespace sorvane::vr::test {

struct NullXrView {
  std::uint32_t max_width = 4096;
  std::uint32_t max_height = 4096;
  std::uint32_t recommended_width = 1440;
  std::uint32_t recommended_height = 1600;
};

struct NullXrScript {
  std::vector<std::string> extensions = {XR_KHR_VULKAN_ENABLE2_EXTENSION_NAME};
  std::vector<NullXrView> views = {NullXrView{}, NullXrView{}};
  std::vector<XrEnvironmentBlendMode> blend_modes = {XR_ENVIRONMENT_BLEND_MODE_OPAQUE};
  std::vector<std::int64_t> formats = {VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_B8G8R8A8_SRGB};
  // The device xrGetVulkanGraphicsDevice2KHR reports (the test sets the
  // session's own, or another one).
  VkPhysicalDevice physical_device = VK_NULL_HANDLE;
  XrVersion min_vulkan_version = XR_MAKE_VERSION(1, 0, 0);
  // The Vulkan loader's entry the swapchain images are made through: the
  // test's own, so runtime and renderer share one loader (the runtime
  // linking one would shadow the tests' stand-in loader). Without it no
  // session is made.
  PFN_vkGetInstanceProcAddr vk_get_instance_proc_addr = nullptr;
  // Functions that return the given result at once ("xrCreateSession").
  std::map<std::string, XrResult> failures;
  // Functions xrGetInstanceProcAddr answers with success and no function (a
  // broken runtime; an unknown name gets XR_ERROR_FUNCTION_UNSUPPORTED).
  std::set<std::string> missing;
  // A suggestion naming any of these binding paths is refused.
  std::set<std::string> refused_bindings;

  // Images per swapchain.
  std::uint32_t swapchain_image_count = 3;
  // When set, every xrAcquireSwapchainImage answers this index (a broken
  // runtime; it may lie beyond the images).
  std::optional<std::uint32_t> acquire_index;
  // xrWaitFrame's frame state: shouldRender, and display times from
  // first_display_time one period apart.
  bool should_render = true;
  XrTime first_display_time = 1'000'000'000;
  XrDuration display_period = 11'111'111;
  // What xrLocateViews reports (its count is the list's size).
  std::vector<XrView> located_views = DefaultLocatedViews();
  XrViewStateFlags view_state_flags = kAllLocationBits;
  // What xrLocateSpace reports for a space, by its name ("view", "local",
  // or an action space's hand path, "/user/hand/left"); a name without an
  // entry is located nowhere (no flags, identity pose).
  std::map<std::string, XrSpaceLocation> locations = {
      {"view", Location({{0, 0, 0, 1}, {0, 1.6f, 0}})}};
  // Events xrPollEvent hands out, oldest first (see PushNullXrEvent).
  std::deque<XrEventDataBuffer> events;

  static constexpr XrViewStateFlags kAllLocationBits =
      XR_VIEW_STATE_ORIENTATION_VALID_BIT | XR_VIEW_STATE_POSITION_VALID_BIT |
      XR_VIEW_STATE_ORIENTATION_TRACKED_BIT | XR_VIEW_STATE_POSITION_TRACKED_BIT;
  static XrView View(XrPosef pose, XrFovf fov) {
    XrView v{};
    v.type = XR_TYPE_VIEW;
    v.pose = pose;
    v.fov = fov;
    return v;
  }
  // Two eyes 64 mm apart, looking down -z, 0.8 rad to each side.
  static std::vector<XrView> DefaultLocatedViews() {
    const XrFovf fov{-0.8f, 0.8f, 0.8f, -0.8f};
    return {View({{0, 0, 0, 1}, {-0.032f, 0, 0}}, fov), View({{0, 0, 0, 1}, {0.032f, 0, 0}}, fov)};
  }
  // A fully valid and tracked location.
  static XrSpaceLocation Location(XrPosef pose, XrSpaceLocationFlags flags = kAllLocationBits) {
    XrSpaceLocation l{};
    l.type = XR_TYPE_SPACE_LOCATION;
    l.locationFlags = flags;
    l.pose = pose;
    return l;
  }
};

// A swapchain as created; its images stay readable after destruction only
// through the record, not through NullXrReadImage.
struct NullXrSwapchain {
  XrSwapchain handle = XR_NULL_HANDLE;
  XrSwapchainCreateInfo info{};
  std::vector<VkImage> images;
  // The image last released, -1 before any.
  int last_released = -1;
  bool destroyed = false;
};

struct NullXrSubImage {
  // The swapchain's place in NullXrRecord::swapchains, -1 for an unknown
  // handle.
  int swapchain = -1;
  XrRect2Di rect{};
  std::uint32_t array_index = 0;
  // The swapchain's last released image when the frame ended.
  int image = -1;
};

struct NullXrLayer {
  XrStructureType type = XR_TYPE_UNKNOWN;
  XrCompositionLayerFlags flags = 0;
  // The layer's space by name ("local", "view", a hand path).
  std::string space;
  // Quad layers.
  XrEyeVisibility eye_visibility = XR_EYE_VISIBILITY_BOTH;
  XrPosef pose{};
  XrExtent2Df size{};
  NullXrSubImage sub_image;
  // Projection layers: one per view.
  struct View {
    XrPosef pose{};
    XrFovf fov{};
    NullXrSubImage sub_image;
  };
  std::vector<View> views;
};

struct NullXrFrameEnd {
  XrTime display_time = 0;
  XrEnvironmentBlendMode blend_mode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
  std::vector<NullXrLayer> layers;
  // What xrEndFrame answered.
  XrResult result = XR_SUCCESS;
};

struct NullXrLocate {
  std::string space;
  std::string base;
  XrTime time = 0;
};

struct NullXrSuggestion {
  std::string profile;
  // (action name, binding path), in the order given.
  std::vector<std::pair<std::string, std::string>> bindings;
  XrResult result = XR_SUCCESS;
};

struct NullXrAction {
  std::string name;
  XrActionType type = XR_ACTION_TYPE_BOOLEAN_INPUT;
  std::vector<std::string> subaction_paths;
  std::string localized_name;
};

struct NullXrRecord {
  std::vector<std::string> calls;
  // Names asked of xrGetInstanceProcAddr, in order.
  std::vector<std::string> lookups;
  std::string application_name;
  std::string engine_name;
  XrVersion api_version = 0;
  std::vector<std::string> enabled_extensions;
  std::uint32_t enabled_layer_count = 0;
  // The Vulkan binding the session was made with.
  XrGraphicsBindingVulkan2KHR session_binding{};
  std::string action_set_name;
  std::string action_set_localized_name;
  std::vector<NullXrAction> actions;
  std::vector<NullXrSuggestion> suggestions;
  std::vector<std::string> action_space_hands;
  std::vector<XrReferenceSpaceType> reference_spaces;
  // The latest session and whether it is running (xrBeginSession to
  // xrEndSession).
  XrSession session = XR_NULL_HANDLE;
  bool session_running = false;
  std::vector<NullXrSwapchain> swapchains;
  // Every xrEndFrame, in order, refused ones included.
  std::vector<NullXrFrameEnd> frame_ends;
  // xrLocateSpace and xrLocateViews (space "views") calls, in order.
  std::vector<NullXrLocate> locates;
  // Live handles by kind ("instance", "session", "space", "action_set",
  // "action", "swapchain"); destroys take them off.
  std::map<std::string, int> live;
};

// The script is read at each call; Reset restores the defaults above (all
// but vk_get_instance_proc_addr) and clears the record.
SORVANE_NULL_XR_EXPORT NullXrScript& NullXrScriptState();
SORVANE_NULL_XR_EXPORT NullXrRecord& NullXrRecordState();
SORVANE_NULL_XR_EXPORT void ResetNullXr();
// The runtime's own xrGetInstanceProcAddr.
SORVANE_NULL_XR_EXPORT PFN_xrGetInstanceProcAddr NullXrGetInstanceProcAddr();

// Queues an event for xrPollEvent.
SORVANE_NULL_XR_EXPORT void PushNullXrEvent(const XrEventDataBuffer& event);
// Queues a state change of the latest session.
SORVANE_NULL_XR_EXPORT void PushNullXrSessionState(XrSessionState state);
// The texels of one image of a live swapchain (rows tightly packed, the
// format's own bytes), copied on the session's queue, which the caller holds;
// empty for an unknown swapchain or index, or a format of other than 4 bytes.
SORVANE_NULL_XR_EXPORT std::vector<std::uint8_t> NullXrReadImage(XrSwapchain swapchain,
                                                                 std::uint32_t index);

// How many calls of the named function the record holds.
inline int NullXrCallCount(const std::string& name) {
  int n = 0;
  for (const std::string& call : NullXrRecordState().calls) n += call == name;
  return n;
}

}  // namespace sorvane::vr::test
