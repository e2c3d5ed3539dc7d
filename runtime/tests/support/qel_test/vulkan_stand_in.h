#pragma once

// The stand-in Vulkan loader: a libvulkan.so.1 of the test support that the
// Vulkan test executables find first on their library search path (CTest
// sets LD_LIBRARY_PATH for them; see qel_add_test's VULKAN option). It
// forwards every call to the system's loader, so by default the code under
// test runs on the real driver (lavapipe) with the validation layer, and it
// records the calls. A test scripts it to answer differently:
//   - the loader's version, entry points it lacks, its instance extensions,
//     layers and the layers' extensions;
//   - the result of a named call at its n-th use (and optionally later ones);
//   - physical devices of its own (properties, features, extensions, queue
//     families, presentation support, memory types and budgets) that replace
//     the real ones; their VkDevices are the stand-in's too, and their
//     device-level calls succeed without doing anything, writing new handles
//     into their outputs;
//   - a few properties of the real device (overrides), among them a
//     fragment shader interlock that the real driver lacks.
//
//   qel::test::VulkanStandIn& stand_in = qel::test::VulkanStandIn::Get();
//   stand_in.InjectResult("vkCreateInstance", 1, VK_ERROR_LAYER_NOT_PRESENT);
//   ... create the instance ...
//   EXPECT_EQ(stand_in.instance_creations().size(), 2u);
//
// Get() fails the test when the stand-in is not the loader the process sees
// (the test was run outside CTest). Script and records live in the stand-in
// library, which Get() keeps loaded for the whole process; Reset() returns it
// to plain forwarding with nothing recorded. Any thread; every accessor
// takes the stand-in's lock and returns copies.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qel/ui/vulkan/vulkan_api.h"

namespace qel::test {

// A physical device of the stand-in's own. Unset parts answer as a device
// without them would.
struct StandInPhysicalDevice {
  VkPhysicalDeviceProperties properties = {};
  VkPhysicalDeviceFeatures features = {};
  std::vector<std::string> extensions;
  std::vector<VkQueueFamilyProperties> queue_families;
  // Per family: whether it can present to X11 windows (missing: no).
  std::vector<bool> xlib_presentation;
  VkPhysicalDeviceMemoryProperties memory_properties = {};
  // VK_EXT_memory_budget's answer per heap.
  std::vector<VkDeviceSize> heap_budgets;
  std::vector<VkDeviceSize> heap_usages;
  // VkPhysicalDeviceDriverProperties when chained.
  VkDriverId driver_id = VkDriverId(0);
  std::string driver_name;
  std::string driver_info;
  VkConformanceVersion conformance_version = {};
  // Buffers need their size rounded up to this in memory.
  VkDeviceSize buffer_memory_alignment = 256;
  // The answers about any window surface. Per family whether it can present
  // to the surface (missing: no).
  VkSurfaceCapabilitiesKHR surface_capabilities = {
      2, 8, {0xFFFFFFFF, 0xFFFFFFFF}, {1, 1}, {16384, 16384}, 1,
      VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR, VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR,
      VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT};
  std::vector<VkSurfaceFormatKHR> surface_formats = {
      {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}};
  std::vector<VkPresentModeKHR> present_modes = {VK_PRESENT_MODE_FIFO_KHR};
  std::vector<bool> surface_support = {true};
  // Optimal-tiling features of the formats listed; every other format
  // answers other_optimal_tiling_features. Linear tiling and buffer
  // features are none.
  std::map<VkFormat, VkFormatFeatureFlags> optimal_tiling_features;
  VkFormatFeatureFlags other_optimal_tiling_features = 0;
  // VK_EXT_fragment_shader_interlock's sample and pixel interlock features,
  // answered when chained (list the extension too).
  bool fragment_shader_interlock = false;
  // VK_EXT_custom_border_color's answers when chained (list the extension
  // too for the device to be asked).
  bool custom_border_colors = false;
  bool custom_border_color_without_format = false;
  std::uint32_t max_custom_border_color_samplers = 0;

  // A device that supports everything GPU emulation asks of the core
  // features and every format feature, with one graphics-compute family
  // and one memory type of all four kinds; the name and type as given.
  static StandInPhysicalDevice Capable(const char* name, VkPhysicalDeviceType type,
                                       std::uint32_t api_version = VK_API_VERSION_1_3);
};

// Overrides of what the real physical devices report.
struct StandInRealDeviceOverrides {
  std::optional<VkDeviceSize> non_coherent_atom_size;
  std::optional<VkPhysicalDeviceMemoryProperties> memory_properties;
  // Device extensions listed in addition to the driver's (only listed: a
  // device created with them fails in the driver).
  std::vector<std::string> extra_extensions;
  // Device extensions left out of the driver's list, so that the code under
  // test runs as on a device without them.
  std::vector<std::string> hidden_extensions;
  // VK_EXT_memory_budget's answer per heap when set; the structure is taken
  // out of the chain before the driver (which lacks it) sees it.
  std::optional<std::vector<VkDeviceSize>> heap_budgets;
  std::vector<VkDeviceSize> heap_usages;
  // Optimal-tiling features answered instead of the driver's for these
  // formats.
  std::map<VkFormat, VkFormatFeatureFlags> optimal_tiling_features;
  // VK_EXT_custom_border_color's limit answered instead of the driver's.
  std::optional<std::uint32_t> max_custom_border_color_samplers;
  // VK_EXT_robustness2's nullDescriptor answered as absent, so that a device
  // made on the driver goes without it.
  bool hide_null_descriptor = false;
  // The device presents VK_EXT_fragment_shader_interlock with sample and
  // pixel interlock, which the driver lacks: the extension and its feature
  // structure are taken out of device creation before the driver (and the
  // validation layer under the stand-in) see it, and every shader module
  // reaches them through StripSpirvInterlock (qel_test/ordering_strip.h).
  // Run with LP_NUM_THREADS=1, so that lavapipe shades each pixel's
  // fragments in primitive order as the interlock would.
  bool fragment_shader_interlock = false;
};

// One call that went through the stand-in.
struct StandInCall {
  std::string name;
  // What the call returned to the code under test (VK_SUCCESS for calls
  // without a result).
  VkResult result = VK_SUCCESS;
  // Object handles passed in, in argument order.
  std::vector<std::uint64_t> handles_in;
  // Object handles the call wrote out (the first of an array).
  std::vector<std::uint64_t> handles_out;
  // What some calls were asked, as text:
  //   vkCreateSampler: "filter <mag> <min> mipmap <mode> address <u> <v> <w>
  //     lodBias <bias> anisotropy <on> compare <on> lod <min>..<max>
  //     border <color> unnormalized <on> flags <flags>", then with a chained
  //     custom border colour " custom <r> <g> <b> <a> format <f>"
  //   vkCreateDescriptorPool: "maxSets <n> flags <flags> sizes <type>:<count>..."
  //   vkAllocateDescriptorSets: "pool <handle in hex> count <n>"
  //   vkFlushMappedMemoryRanges, vkInvalidateMappedMemoryRanges:
  //     "offset <offset> size <size or whole>" of the first range
  //   vkCreateSwapchainKHR: "images <n> format <f> space <c> extent <w>x<h>
  //     sharing <mode> families <a>,<b> transform <t> alpha <a> mode <m>
  //     old <handle in hex>"
  //   vkQueueSubmit: "buffers <handles in hex> waits <n> signals <n>" of the
  //     first batch; empty for an empty batch list
  //   vkCreateGraphicsPipelines: "renderPass <hex> base <hex> flags <f>
  //     topology <t> blend <on> <src> <dst> <op> <src alpha> <dst alpha>
  //     <op alpha> mask <m>" of the first pipeline
  //   vkCreateImageView: "format <f> swizzle <r> <g> <b> <a>"
  //   vkUpdateDescriptorSets: "set <hex> binding <n> type <t> view <hex>" of
  //     the first write
  //   vkCreateGraphicsPipelines, continued: " vertex <bindings> <attributes>
  //     depthClamp <on> cull <mode> front <face> samples <n> depth <test>
  //     <write> <compare>"
  //   vkCreateBuffer: "size <n> usage <hex>"
  //   vkCreateImage: "type <t> format <f> extent <w>x<h>x<d> mips <n> layers <n>
  //     samples <n> usage <hex> flags <hex>"
  //   vkCreateDescriptorSetLayout: "bindings <binding>:<type>:<count>:<stages>:
  //     <immutable or none>..."
  //   vkCreatePipelineLayout: "sets <n> pushRanges <n>"
  //   vkCreateRenderPass: "attachments <format>:<samples>:<load>:<initial
  //     layout>:<final layout>... subpasses <n> dependencies <n>"
  std::string details;
  // Numbers some calls were asked:
  //   vkQueueSubmit: the wait stage masks of the first batch.
  //   vkCreateImage: the formats of a chained format list.
  //   vkCreateImageView: view type, base array layer, layer count.
  std::vector<std::uint64_t> values;
};

struct StandInInstanceCreation {
  std::string application_name;
  std::uint32_t application_version = 0;
  std::uint32_t api_version = 0;
  VkInstanceCreateFlags flags = 0;
  std::vector<std::string> layers;
  std::vector<std::string> extensions;
  VkResult result = VK_SUCCESS;
};

// The result of uses first_use .. first_use + count - 1 of a call.
struct StandInInjection {
  std::uint32_t first_use = 1;
  std::uint32_t count = 1;
  VkResult result = VK_SUCCESS;
  // The call runs (filling its outputs) and only its result is replaced.
  bool after_call = false;
};

struct StandInDeviceCreation {
  VkPhysicalDevice physical_device = VK_NULL_HANDLE;
  std::vector<std::string> extensions;
  // (family index, queue count) of each queue create info, in order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> queues;
  // The enabled core features; all false when none were given.
  VkPhysicalDeviceFeatures features = {};
  // The structure types of the pNext chain, in order.
  std::vector<VkStructureType> chain;
  VkResult result = VK_SUCCESS;
};

// The state shared with the stand-in library; tests use VulkanStandIn.
struct VulkanStandInState {
  std::mutex mutex;

  // Script.
  // What vkEnumerateInstanceVersion answers; the real loader's when unset.
  std::optional<std::uint32_t> instance_version;
  // Entry points vkGetInstanceProcAddr and vkGetDeviceProcAddr do not give.
  std::set<std::string> hidden_functions;
  // Replace the real lists when set.
  std::optional<std::vector<std::string>> instance_extensions;
  std::optional<std::vector<std::string>> layers;
  std::map<std::string, std::vector<std::string>> layer_extensions;
  std::map<std::string, std::vector<StandInInjection>> injected_results;
  // Replace the real physical devices when not empty.
  std::vector<StandInPhysicalDevice> devices;
  StandInRealDeviceOverrides real_device_overrides;

  // Records.
  std::map<std::string, std::uint32_t> uses;
  std::vector<StandInCall> calls;
  // Names asked through vkGetInstanceProcAddr and vkGetDeviceProcAddr.
  std::vector<std::string> queried_names;
  std::vector<StandInInstanceCreation> instance_creations;
  std::vector<StandInDeviceCreation> device_creations;
};

class VulkanStandIn {
 public:
  // Fails the current test (fatally) when the stand-in is not loaded.
  static VulkanStandIn& Get();
  // Null when the process's libvulkan.so.1 is not the stand-in.
  static VulkanStandIn* TryGet();

  void Reset();

  void SetInstanceVersion(std::optional<std::uint32_t> version);
  void HideFunction(const std::string& name);
  void SetInstanceExtensions(std::vector<std::string> extensions);
  void SetLayers(std::vector<std::string> layers,
                 std::map<std::string, std::vector<std::string>> layer_extensions);
  // The use-th use of the named call (counting from 1) and the count - 1
  // after it return result without reaching the loader or the stand-in
  // device. kAlways: every use from the use-th on.
  static constexpr std::uint32_t kAlways = UINT32_MAX;
  void InjectResult(const std::string& name, std::uint32_t use, VkResult result,
                    std::uint32_t count = 1);
  // The use-th use runs as usual and then returns result (a count answered
  // with VK_INCOMPLETE, for example).
  void InjectResultAfterCall(const std::string& name, std::uint32_t use, VkResult result);
  void SetDevices(std::vector<StandInPhysicalDevice> devices);
  // Changes the surface formats a stand-in device answers from now on.
  void SetSurfaceFormats(std::size_t device, std::vector<VkSurfaceFormatKHR> formats);
  void SetRealDeviceOverrides(const StandInRealDeviceOverrides& overrides);

  std::uint32_t Uses(const std::string& name) const;
  std::vector<StandInCall> Calls(const std::string& name) const;
  std::vector<StandInCall> AllCalls() const;
  bool WasQueried(const std::string& name) const;
  std::vector<StandInInstanceCreation> instance_creations() const;
  std::vector<StandInDeviceCreation> device_creations() const;
  // The handles made by successful calls of create_name (handles_out[0])
  // that are still alive, or were destroyed again, by calls of destroy_name
  // (the handle at the given position among those passed in); empty when
  // each was destroyed exactly once.
  std::vector<std::uint64_t> UndestroyedHandles(const std::string& create_name,
                                                const std::string& destroy_name,
                                                std::size_t destroy_handle_index = 1) const;

 private:
  explicit VulkanStandIn(VulkanStandInState* state) : state_(state) {}

  VulkanStandInState* state_;
};

}  // namespace qel::test
