#pragma once

// The null OpenXR runtime of the VR tests: a runtime library the real loader
// loads through the manifest named by XR_RUNTIME_JSON. It has no headset; the
// test scripts what it reports (extensions, views, blend modes, formats, the
// Vulkan device it wants, refused bindings, failing or missing functions) and
// reads back what it was asked (calls in order, the instance's create info,
// suggested bindings, live handles).
//
// The test executable links the same library the loader opens, so both see
// one script. Threads: one test thread drives it; no locking.

#include <cstdint>
#include <map>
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
  // Functions that return the given result at once ("xrCreateSession").
  std::map<std::string, XrResult> failures;
  // Functions xrGetInstanceProcAddr answers with success and no function (a
  // broken runtime; an unknown name gets XR_ERROR_FUNCTION_UNSUPPORTED).
  std::set<std::string> missing;
  // A suggestion naming any of these binding paths is refused.
  std::set<std::string> refused_bindings;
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
  // Live handles by kind ("instance", "session", "space", "action_set",
  // "action", "swapchain"); destroys take them off.
  std::map<std::string, int> live;
};

// The script is read at each call; Reset restores the defaults above and
// clears the record.
SORVANE_NULL_XR_EXPORT NullXrScript& NullXrScriptState();
SORVANE_NULL_XR_EXPORT NullXrRecord& NullXrRecordState();
SORVANE_NULL_XR_EXPORT void ResetNullXr();
// The runtime's own xrGetInstanceProcAddr.
SORVANE_NULL_XR_EXPORT PFN_xrGetInstanceProcAddr NullXrGetInstanceProcAddr();

// How many calls of the named function the record holds.
inline int NullXrCallCount(const std::string& name) {
  int n = 0;
  for (const std::string& call : NullXrRecordState().calls) n += call == name;
  return n;
}

}  // namespace sorvane::vr::test
