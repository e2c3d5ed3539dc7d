// VulkanDevice::CreateIfSupported: whether one physical device can serve the
// system, and the complete device on it when it can.

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/core/sanitizer_residency.h"
#include "qel/ui/vulkan/vulkan_device.h"
// After the core header: VK_KHR_portability_subset is a provisional extension.
#include <vulkan/vulkan_beta.h>
#include "qel/ui/vulkan/vulkan_names.h"
#include "ui/vulkan/xlib_presentation_support.h"

// CheckGpuEmulationFeatures tests the device feature without reading this flag, so setting it to
// false changes nothing there.
QEL_DEFINE_BOOL(vulkan_require_fragment_stores_and_atomics, true, "UI/Vulkan",
                "Deprecated and ignored for parity; fragmentStoresAndAtomics is always required "
                "for Vulkan GPU emulation")
    .lifecycle(qel::cvar::Lifecycle::kInitOnly);
// EnableFeatures reads it, and only for a device made with GPU emulation. When it is off, the
// feature is cleared in both the enabled set and the recorded properties.
QEL_DEFINE_BOOL(vulkan_robust_buffer_access, true, "UI/Vulkan",
                "Enable robustBufferAccess (bounds checking on all shader buffer accesses, "
                "including the per-vertex guest memory fetches). Disabling can improve GPU "
                "performance but out-of-bounds accesses from invalid guest fetch constants then "
                "return undefined data and may crash the GPU - experimental")
    .lifecycle(qel::cvar::Lifecycle::kInitOnly);
QEL_DEFINE_BOOL(vulkan_require_vertex_pipeline_stores_and_atomics, true, "UI/Vulkan",
                "Deprecated and ignored for parity; vertexPipelineStoresAndAtomics is always "
                "required for Vulkan GPU emulation")
    .lifecycle(qel::cvar::Lifecycle::kInitOnly);
// When off, a device without geometry shaders passes the check. A device that has them still gets
// the feature enabled, so the flag changes what is accepted, not what is used.
QEL_DEFINE_BOOL(vulkan_require_geometry_shader, true, "UI/Vulkan",
                "Require geometryShader support for Vulkan GPU emulation (disable to allow "
                "fallback primitive emulation paths)")
    .lifecycle(qel::cvar::Lifecycle::kInitOnly);
// Works like vulkan_require_geometry_shader: it decides acceptance only, and EnableFeatures turns
// the feature on wherever an emulation device has it.
QEL_DEFINE_BOOL(vulkan_require_fill_mode_non_solid, true, "UI/Vulkan",
                "Require fillModeNonSolid support for Vulkan GPU emulation (disable to allow "
                "fallback to solid fill for line/point polygon modes)")
    .lifecycle(qel::cvar::Lifecycle::kInitOnly);

namespace qel::ui::vulkan {

namespace {

std::uint32_t Major(std::uint32_t version) { return VK_API_VERSION_MAJOR(version); }
std::uint32_t Minor(std::uint32_t version) { return VK_API_VERSION_MINOR(version); }
std::uint32_t Patch(std::uint32_t version) { return VK_API_VERSION_PATCH(version); }

// "{ 1 | 4 }", or "{}" for no sample count.
std::string SampleCountsText(VkSampleCountFlags counts) {
  // Each sample count is its own bit with the same value, so the loop variable is both the mask
  // and the number to print. For 5 the text grows to "{ 1 | 4 |", and the last bar then becomes
  // the closing brace.
  std::string text = "{";
  for (std::uint32_t samples = 1; samples <= 64; samples <<= 1) {
    if (counts & samples) text += " " + std::to_string(samples) + " |";
  }
  // With no known bit set the text is still just the opening brace, and replacing its last
  // character would lose it.
  if (text.size() == 1) return "{}";
  text.back() = '}';
  return text;
}

// Provisional, so the core header names it only with the beta extensions.
constexpr VkStructureType kPortabilitySubsetFeaturesType = static_cast<VkStructureType>(1000163000);

// Puts a structure at the head of a pNext chain.
template <typename Structure>
void Chain(void*& head, Structure& structure) {
  // The structure is linked by address, so it has to stay in place while the chain is in use. The
  // newest entry comes first: chaining A and then B gives B, A, null.
  structure.pNext = head;
  head = &structure;
}

}  // namespace

// The working state of one CreateIfSupported call.
class VulkanDevice::Creation {
 public:
  // Only stores its arguments; Run does the work. The instance pointer is dereferenced here, so it
  // must not be null, and the finished device needs the instance to outlive it as well.
  Creation(const VulkanInstance* vulkan_instance, VkPhysicalDevice physical_device,
           bool with_gpu_emulation, bool with_presentation)
      : instance_(*vulkan_instance),
        ifn_(vulkan_instance->functions()),
        physical_device_(physical_device),
        with_gpu_emulation_(with_gpu_emulation),
        with_presentation_(with_presentation) {}

  // Meant for one call per object: it fills the members step by step and moves the device out at
  // the end. Returns null if a step fails.
  std::unique_ptr<VulkanDevice> Run();

 private:
  bool CheckGpuEmulationFeatures();
  void RegisterExtensions();
  void Register(const char* name, bool condition, std::uint32_t core_from, bool* target);
  bool EnableExtensions();
  void QueryChains();
  bool ChooseQueueFamilies();
  void Report();
  void ReportLimits();
  void EnableFeatures();
  bool LoadFunctions();

  const char* name() const { return physical_properties_.deviceName; }

  const VulkanInstance& instance_;
  const VulkanInstance::Functions& ifn_;
  VkPhysicalDevice physical_device_;
  // Widens both the checks and the requests: with it a device has to pass
  // CheckGpuEmulationFeatures, and the emulation extensions and features are asked for.
  bool with_gpu_emulation_;
  bool with_presentation_;
  // Owned here until Run succeeds, so an early return destroys the partly built device.
  std::unique_ptr<VulkanDevice> device_;

  VkPhysicalDeviceProperties physical_properties_ = {};
  // The version the device is used at, which can be lower than the one the driver reports. Version
  // tests in this class use this value.
  std::uint32_t api_version_ = VK_API_VERSION_1_0;
  // Copied from the instance's extension flags. It gates QueryChains and the requests for
  // extensions whose details are read through that extended query.
  bool props2_ = false;

  // Extension name -> the flag it sets when enabled; the first target wins.
  std::map<std::string, bool*> requests_;
  // The names passed to vkCreateDevice. Functionality taken from the core version sets its flag
  // without a name appearing here.
  std::vector<std::string> enabled_extensions_;
  // Set like extension flags, but not kept in the device.
  bool portability_subset_ = false;
  bool driver_properties_ = false;
  bool sampler_mirror_clamp_ = false;
  bool float_controls_ = false;
  bool fragment_shader_interlock_ = false;
  bool dynamic_rendering_extension_ = false;
  bool shader_demote_extension_ = false;
  bool non_seamless_cube_map_ = false;
  bool maintenance1_ = false;

  // Starts as the driver's answer, but ChooseQueueFamilies clears the sparse bits when no queue
  // could use them. Treat it as what may be enabled, not as what was reported.
  VkPhysicalDeviceFeatures supported_ = {};
  VkPhysicalDeviceFeatures enabled_ = {};
  // The chains point into the members below: query_chain_ is filled by the driver, enable_chain_
  // goes to vkCreateDevice. The object therefore must not be copied or moved once QueryChains has
  // run.
  void* query_chain_ = nullptr;
  void* enable_chain_ = nullptr;
  void* properties_chain_ = nullptr;
  // Supported and enabled structures come in pairs. The first receives the driver's answer and the
  // second holds only the fields EnableFeatures chose, so a feature that is supported but not
  // copied stays off.
  VkPhysicalDeviceVulkan12Features supported_12_ = {};
  VkPhysicalDeviceVulkan12Features enabled_12_ = {};
  VkPhysicalDeviceVulkan13Features supported_13_ = {};
  VkPhysicalDeviceVulkan13Features enabled_13_ = {};
  VkPhysicalDeviceDynamicRenderingFeatures supported_dynamic_rendering_ = {};
  VkPhysicalDeviceDynamicRenderingFeatures enabled_dynamic_rendering_ = {};
  VkPhysicalDeviceShaderDemoteToHelperInvocationFeatures supported_demote_ = {};
  VkPhysicalDeviceShaderDemoteToHelperInvocationFeatures enabled_demote_ = {};
  VkPhysicalDevicePortabilitySubsetFeaturesKHR supported_portability_ = {};
  VkPhysicalDevicePortabilitySubsetFeaturesKHR enabled_portability_ = {};
  VkPhysicalDeviceFragmentShaderInterlockFeaturesEXT supported_interlock_ = {};
  VkPhysicalDeviceFragmentShaderInterlockFeaturesEXT enabled_interlock_ = {};
  VkPhysicalDeviceNonSeamlessCubeMapFeaturesEXT supported_cube_map_ = {};
  VkPhysicalDeviceNonSeamlessCubeMapFeaturesEXT enabled_cube_map_ = {};
  VkPhysicalDeviceCustomBorderColorFeaturesEXT supported_border_color_ = {};
  VkPhysicalDeviceCustomBorderColorFeaturesEXT enabled_border_color_ = {};
  VkPhysicalDeviceRobustness2FeaturesEXT supported_robustness2_ = {};
  VkPhysicalDeviceRobustness2FeaturesEXT enabled_robustness2_ = {};
  VkPhysicalDeviceDriverProperties driver_properties_record_ = {};
  VkPhysicalDeviceFloatControlsProperties float_controls_properties_ = {};
  VkPhysicalDeviceCustomBorderColorPropertiesEXT border_color_properties_ = {};
  // Stays zero below Vulkan 1.1, where it is not queried.
  VkPhysicalDeviceMaintenance3Properties maintenance3_properties_ = {};

  std::vector<VkDeviceQueueCreateInfo> queue_create_infos_;
};

// Returns null when the device lacks something required or a Vulkan call fails, with the reason
// logged, so a caller can go on to another device.
std::unique_ptr<VulkanDevice> VulkanDevice::CreateIfSupported(
    const VulkanInstance* vulkan_instance, VkPhysicalDevice physical_device,
    bool with_gpu_emulation, bool with_presentation) {
  return Creation(vulkan_instance, physical_device, with_gpu_emulation, with_presentation).Run();
}

// The order matters: registering extensions needs the version, enabling them fills the flags
// QueryChains tests, and ChooseQueueFamilies may withdraw sparse features before EnableFeatures
// copies them. The logical device is created after that, then its functions are loaded, and only
// then can its queues be fetched.
std::unique_ptr<VulkanDevice> VulkanDevice::Creation::Run() {
  ifn_.vkGetPhysicalDeviceProperties(physical_device_, &physical_properties_);
  // A Vulkan 1.0 instance limits every device to 1.0, keeping its patch.
  api_version_ = physical_properties_.apiVersion;
  if (instance_.api_version() < VK_API_VERSION_1_1) {
    // A device reporting 1.3.250 under a 1.0 instance becomes 1.0.250, as the patch bits are the
    // lowest ones and VK_API_VERSION_1_0 has none of them set.
    api_version_ = VK_API_VERSION_PATCH(physical_properties_.apiVersion) | VK_API_VERSION_1_0;
  }
  props2_ = instance_.extensions().khr_get_physical_device_properties2;
  ifn_.vkGetPhysicalDeviceFeatures(physical_device_, &supported_);
  if (with_gpu_emulation_ && !CheckGpuEmulationFeatures()) return nullptr;

  device_.reset(new VulkanDevice(&instance_, physical_device_));
  RegisterExtensions();
  if (!EnableExtensions()) return nullptr;
  // Swapchain support has no core version to fall back on, so the flag is true only if the driver
  // listed the extension.
  if (with_presentation_ && !device_->extensions_.khr_swapchain) {
    QEL_LOG_WARN(log::core(), "Vulkan device '{}' doesn't support swapchains", name());
    return nullptr;
  }
  // Without the extended query, enable_chain_ stays null and the chained supported structures stay
  // zero, so vkCreateDevice gets the basic features alone.
  if (props2_) QueryChains();
  if (!ChooseQueueFamilies()) return nullptr;
  Report();
  // Writes into structures that enable_chain_ already points to, so the choices reach
  // vkCreateDevice without any relinking.
  EnableFeatures();

  VkDeviceCreateInfo create_info = {};
  create_info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  create_info.pNext = enable_chain_;
  create_info.queueCreateInfoCount = static_cast<std::uint32_t>(queue_create_infos_.size());
  create_info.pQueueCreateInfos = queue_create_infos_.data();
  std::vector<const char*> extension_names;
  for (const std::string& extension : enabled_extensions_) {
    extension_names.push_back(extension.c_str());
  }
  create_info.enabledExtensionCount = static_cast<std::uint32_t>(extension_names.size());
  create_info.ppEnabledExtensionNames = extension_names.data();
  // The basic features go in this field, so no VkPhysicalDeviceFeatures2 may be in the pNext
  // chain; QueryChains keeps its one out of enable_chain_.
  create_info.pEnabledFeatures = &enabled_;
  VkResult result;
  {
    // Device layers and the driver's device-level libraries.
    platform::DriverLibraryResidency residency;
    result = ifn_.vkCreateDevice(physical_device_, &create_info, nullptr, &device_->device_);
  }
  if (result != VK_SUCCESS) {
    // Clears whatever the failed call may have left, since the destructor of VulkanDevice destroys
    // a handle that isn't null.
    device_->device_ = VK_NULL_HANDLE;
    QEL_LOG_ERROR(log::core(),
                  "Failed to create a Vulkan logical device from the physical device '{}': {}",
                  name(), ResultName(result));
    return nullptr;
  }
  if (!LoadFunctions()) {
    QEL_LOG_ERROR(log::core(), "Failed to get all Vulkan device function pointers for '{}'",
                  name());
    // The logical device exists by now and is destroyed along with device_. That goes through the
    // instance's function table, so the failed load doesn't get in the way.
    return nullptr;
  }
  // ChooseQueueFamilies sized these lists with empty pointers; here they get their Queue objects.
  // The sizes equal the queue counts requested from the driver, so each index is valid for
  // vkGetDeviceQueue.
  for (std::uint32_t family = 0; family < device_->queue_families_.size(); ++family) {
    for (std::uint32_t index = 0; index < device_->queue_families_[family].queues.size();
         ++index) {
      VkQueue queue;
      device_->functions_.vkGetDeviceQueue(device_->device_, family, index, &queue);
      device_->queue_families_[family].queues[index] = std::make_unique<Queue>(queue);
    }
  }
  device_->ClassifyMemoryTypes();
  return std::move(device_);
}

// Stops at the first missing feature, so one warning is logged even if several are absent.
// independentBlend and the two store features are fixed requirements, while geometryShader and
// fillModeNonSolid depend on their flags.
bool VulkanDevice::Creation::CheckGpuEmulationFeatures() {
  if (!supported_.independentBlend) {
    QEL_LOG_WARN(log::core(),
                 "Vulkan device '{}' doesn't support the independentBlend feature required for "
                 "GPU emulation",
                 name());
    return false;
  }
  if (!supported_.fragmentStoresAndAtomics) {
    QEL_LOG_WARN(log::core(),
                 "Vulkan device '{}' doesn't support fragmentStoresAndAtomics, which is required "
                 "for Vulkan GPU emulation parity",
                 name());
    return false;
  }
  if (!supported_.vertexPipelineStoresAndAtomics) {
    QEL_LOG_WARN(log::core(),
                 "Vulkan device '{}' doesn't support vertexPipelineStoresAndAtomics, which is "
                 "required for Vulkan GPU emulation parity",
                 name());
    return false;
  }
  if (QEL_FLAG(vulkan_require_geometry_shader) && !supported_.geometryShader) {
    QEL_LOG_WARN(log::core(),
                 "Vulkan device '{}' doesn't support geometryShader, but "
                 "vulkan_require_geometry_shader=true",
                 name());
    return false;
  }
  if (QEL_FLAG(vulkan_require_fill_mode_non_solid) && !supported_.fillModeNonSolid) {
    QEL_LOG_WARN(log::core(),
                 "Vulkan device '{}' doesn't support fillModeNonSolid, but "
                 "vulkan_require_fill_mode_non_solid=true",
                 name());
    return false;
  }
  return true;
}

// Decides how a capability is obtained. With core_from at 1.2, a 1.3 device has its flag set at
// once, and a 1.1 device gets a request that EnableExtensions grants only if the driver lists the
// name. A core_from of 0 means the extension is needed at any version.
void VulkanDevice::Creation::Register(const char* extension, bool condition,
                                      std::uint32_t core_from, bool* target) {
  if (!condition) return;
  // Core functionality needs no extension.
  if (core_from && api_version_ >= core_from) {
    *target = true;
    return;
  }
  // emplace keeps an existing entry, so a name registered twice reports to the first target and
  // the second flag stays false.
  requests_.emplace(extension, target);
}

// Runs before the driver's extension list is read and only records wishes. The conditions carry
// the dependencies: extensions whose details come from the extended query need props2_, and those
// used only for emulation need emulation.
void VulkanDevice::Creation::RegisterExtensions() {
  Extensions& e = device_->extensions_;
  const bool emulation = with_gpu_emulation_;
  const bool from_1_1 = api_version_ >= VK_API_VERSION_1_1;
  const bool below_1_3 = api_version_ < VK_API_VERSION_1_3;
  // Vulkan requires this extension to be enabled wherever a device offers it, so it isn't tied to
  // emulation.
  Register("VK_KHR_portability_subset", props2_, 0, &portability_subset_);
  Register("VK_KHR_driver_properties", props2_, VK_API_VERSION_1_2, &driver_properties_);
  Register("VK_KHR_dedicated_allocation", true, VK_API_VERSION_1_1, &e.khr_dedicated_allocation);
  Register("VK_KHR_get_memory_requirements2", true, VK_API_VERSION_1_1,
           &e.khr_get_memory_requirements2);
  Register("VK_KHR_bind_memory2", true, VK_API_VERSION_1_1, &e.khr_bind_memory2);
  Register("VK_EXT_memory_budget", props2_, 0, &e.ext_memory_budget);
  // Requested as an extension on 1.1 and 1.2 only: from 1.3 it is core, and below 1.1 the
  // condition drops it.
  Register("VK_KHR_maintenance4", from_1_1, VK_API_VERSION_1_3, &e.khr_maintenance4);
  Register("VK_KHR_dynamic_rendering", from_1_1, VK_API_VERSION_1_3, &e.khr_dynamic_rendering);
  Register("VK_KHR_swapchain", with_presentation_, 0, &e.khr_swapchain);
  Register("VK_KHR_sampler_mirror_clamp_to_edge", emulation, VK_API_VERSION_1_2,
           &sampler_mirror_clamp_);
  Register("VK_KHR_maintenance1", emulation, VK_API_VERSION_1_1, &maintenance1_);
  Register("VK_KHR_push_descriptor", emulation, 0, &e.khr_push_descriptor);
  Register("VK_EXT_shader_stencil_export", emulation, 0, &e.ext_shader_stencil_export);
  Register("VK_KHR_image_format_list", emulation, VK_API_VERSION_1_2, &e.khr_image_format_list);
  Register("VK_KHR_sampler_ycbcr_conversion", emulation && props2_, VK_API_VERSION_1_1,
           &e.khr_sampler_ycbcr_conversion);
  Register("VK_KHR_shader_float_controls", emulation && props2_, VK_API_VERSION_1_2,
           &float_controls_);
  Register("VK_EXT_fragment_shader_interlock", emulation && props2_, 0,
           &fragment_shader_interlock_);
  // Below 1.1 only: from 1.1 on the name is taken by the entry above.
  Register("VK_KHR_dynamic_rendering", emulation && props2_ && below_1_3, 0,
           &dynamic_rendering_extension_);
  // From 1.3 the feature is read from the Vulkan 1.3 structure instead, so the flag stays false
  // there and QueryChains adds no separate structure for it.
  Register("VK_EXT_shader_demote_to_helper_invocation", emulation && props2_ && below_1_3, 0,
           &shader_demote_extension_);
  Register("VK_EXT_non_seamless_cube_map", emulation && props2_, 0, &non_seamless_cube_map_);
  Register("VK_EXT_custom_border_color", emulation && props2_, 0, &e.ext_custom_border_color);
  Register("VK_EXT_robustness2", emulation && props2_, 0, &e.ext_robustness2);
  Register("VK_KHR_spirv_1_4", emulation && from_1_1, VK_API_VERSION_1_2, &e.khr_spirv_1_4);
  Register("VK_GOOGLE_hlsl_functionality1", true, 0, &e.google_hlsl_functionality1);
  Register("VK_GOOGLE_decorate_string", true, 0, &e.google_decorate_string);
}

// Matches the driver's list against the requests, setting flags and collecting names. A request
// the driver doesn't list is left out without an error; Run checks the one that can be mandatory,
// the swapchain.
bool VulkanDevice::Creation::EnableExtensions() {
  std::uint32_t count = 0;
  VkResult result =
      ifn_.vkEnumerateDeviceExtensionProperties(physical_device_, nullptr, &count, nullptr);
  // VK_INCOMPLETE is tolerated here, as only the count is wanted; the second call must fill the
  // whole list.
  if (result != VK_SUCCESS && result != VK_INCOMPLETE) {
    QEL_LOG_WARN(log::core(), "Failed to get the Vulkan device '{}' extension count", name());
    return false;
  }
  // No extensions at all is not a failure; flags already set from the core version stay valid.
  if (!count) return true;
  std::vector<VkExtensionProperties> extensions(count);
  result = ifn_.vkEnumerateDeviceExtensionProperties(physical_device_, nullptr, &count,
                                                     extensions.data());
  if (result != VK_SUCCESS) {
    QEL_LOG_WARN(log::core(), "Failed to get the Vulkan device '{}' extensions", name());
    return false;
  }
  // The second call may write fewer entries than the first announced.
  extensions.resize(count);
  for (const VkExtensionProperties& extension : extensions) {
    auto it = requests_.find(extension.extensionName);
    // A flag that is already true means the name was added before, so an extension listed twice is
    // still enabled once.
    if (it == requests_.end() || *it->second) continue;
    enabled_extensions_.push_back(it->first);
    *it->second = true;
  }
  return true;
}

// Builds the pNext chains and runs both extended queries. A structure is chained only if the
// version or its extension makes it known to the driver. The enabled twins are linked here but
// filled by EnableFeatures.
void VulkanDevice::Creation::QueryChains() {
  const Extensions& e = device_->extensions_;
  // Gives both structures their type and puts them in their chains at the same time, so a
  // structure that was queried is also passed at device creation. With nothing copied into it, it
  // enables nothing.
  auto query_and_enable = [this](auto& supported, auto& enabled, VkStructureType type) {
    supported.sType = type;
    enabled.sType = type;
    Chain(query_chain_, supported);
    Chain(enable_chain_, enabled);
  };
  // The 1.2 and 1.3 structures can't share a chain with the single-feature structures they absorb,
  // which is why the dynamic rendering and demote flags are set below 1.3 only.
  if (api_version_ >= VK_API_VERSION_1_2) {
    query_and_enable(supported_12_, enabled_12_,
                     VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES);
  }
  if (api_version_ >= VK_API_VERSION_1_3) {
    query_and_enable(supported_13_, enabled_13_,
                     VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES);
  }
  if (dynamic_rendering_extension_) {
    query_and_enable(supported_dynamic_rendering_, enabled_dynamic_rendering_,
                     VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DYNAMIC_RENDERING_FEATURES);
  }
  if (shader_demote_extension_) {
    query_and_enable(supported_demote_, enabled_demote_,
                     VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_DEMOTE_TO_HELPER_INVOCATION_FEATURES);
  }
  if (portability_subset_) {
    query_and_enable(supported_portability_, enabled_portability_,
                     kPortabilitySubsetFeaturesType);
  }
  // Properties are only read, so these structures go in a chain of their own and have no enabled
  // twin.
  if (driver_properties_) {
    driver_properties_record_.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES;
    Chain(properties_chain_, driver_properties_record_);
  }
  if (float_controls_) {
    float_controls_properties_.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FLOAT_CONTROLS_PROPERTIES;
    Chain(properties_chain_, float_controls_properties_);
  }
  if (fragment_shader_interlock_) {
    query_and_enable(supported_interlock_, enabled_interlock_,
                     VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADER_INTERLOCK_FEATURES_EXT);
  }
  if (non_seamless_cube_map_) {
    query_and_enable(supported_cube_map_, enabled_cube_map_,
                     VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_NON_SEAMLESS_CUBE_MAP_FEATURES_EXT);
  }
  if (e.ext_custom_border_color) {
    query_and_enable(supported_border_color_, enabled_border_color_,
                     VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT);
    border_color_properties_.sType =
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_PROPERTIES_EXT;
    Chain(properties_chain_, border_color_properties_);
  }
  if (e.ext_robustness2) {
    query_and_enable(supported_robustness2_, enabled_robustness2_,
                     VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ROBUSTNESS_2_FEATURES_EXT);
  }
  if (api_version_ >= VK_API_VERSION_1_1) {
    maintenance3_properties_.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES;
    Chain(properties_chain_, maintenance3_properties_);
  }
  VkPhysicalDeviceProperties2 properties2 = {};
  properties2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
  properties2.pNext = properties_chain_;
  // Fills the chained property structures; the basic part is a local that is dropped, as Run
  // already read those values.
  ifn_.vkGetPhysicalDeviceProperties2(physical_device_, &properties2);
  VkPhysicalDeviceFeatures2 features2 = {};
  features2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
  features2.pNext = query_chain_;
  ifn_.vkGetPhysicalDeviceFeatures2(physical_device_, &features2);
}

// Picks one family for graphics and compute, one for sparse binding, and marks those that can
// present, then requests one queue from each family chosen. Run must have read supported_ first,
// and the sparse bits in it are corrected here.
bool VulkanDevice::Creation::ChooseQueueFamilies() {
  std::uint32_t family_count = 0;
  ifn_.vkGetPhysicalDeviceQueueFamilyProperties(physical_device_, &family_count, nullptr);
  std::vector<VkQueueFamilyProperties> families(family_count);
  ifn_.vkGetPhysicalDeviceQueueFamilyProperties(physical_device_, &family_count, families.data());
  families.resize(family_count);
  std::vector<QueueFamily>& queue_families = device_->queue_families_;
  queue_families.resize(family_count);

  constexpr VkQueueFlags kGraphicsCompute = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
  constexpr VkQueueFlags kAll = kGraphicsCompute | VK_QUEUE_SPARSE_BINDING_BIT;
  // Without emulation sparse stays unset, and the code below then clears the sparse features.
  const bool consider_sparse = with_gpu_emulation_ && supported_.sparseBinding;
  // UINT32_MAX means not found; the first family that fits wins.
  std::uint32_t graphics_compute = UINT32_MAX;
  std::uint32_t sparse = UINT32_MAX;
  std::uint32_t combined = UINT32_MAX;
  bool any_presents = false;
  // Only asked when presenting, so devices made without presentation never
  // open a display connection.
  std::unique_ptr<XlibPresentationSupport> presentation;
  if (with_presentation_ && instance_.extensions().khr_xlib_surface) {
    presentation = std::make_unique<XlibPresentationSupport>();
  }
  for (std::uint32_t i = 0; i < family_count; ++i) {
    VkQueueFlags flags = families[i].queueFlags;
    // Both bits are needed in one family: a graphics-only family and a compute-only family
    // together don't satisfy this.
    if (graphics_compute == UINT32_MAX && (flags & kGraphicsCompute) == kGraphicsCompute) {
      graphics_compute = i;
    }
    if (consider_sparse) {
      if (sparse == UINT32_MAX && (flags & VK_QUEUE_SPARSE_BINDING_BIT)) sparse = i;
      if (combined == UINT32_MAX && (flags & kAll) == kAll) combined = i;
    }
    if (presentation && presentation->CanPresent(instance_, physical_device_, i)) {
      queue_families[i].may_support_presentation = true;
      // A family that can present gets a queue even if it is used for nothing else. resize(1) can
      // be repeated for the same family later without adding a second queue.
      queue_families[i].queues.resize(1);
      any_presents = true;
    }
  }
  if (graphics_compute == UINT32_MAX) {
    QEL_LOG_WARN(log::core(), "Vulkan device '{}' doesn't provide a graphics and compute queue family",
                 name());
    return false;
  }
  // Also reached when the instance has no Xlib surface extension, since presentation is then null
  // and no family is asked.
  if (with_presentation_ && !any_presents) {
    QEL_LOG_WARN(log::core(),
                 "Vulkan device '{}' doesn't provide a queue family that supports presentation",
                 name());
    return false;
  }
  // No queue could bind sparse memory, so the feature is withdrawn, and the residency features go
  // with it because they depend on it.
  if (sparse == UINT32_MAX) supported_.sparseBinding = VK_FALSE;
  if (!supported_.sparseBinding) {
    supported_.sparseResidencyBuffer = VK_FALSE;
    supported_.sparseResidencyImage2D = VK_FALSE;
    supported_.sparseResidencyImage3D = VK_FALSE;
    supported_.sparseResidency2Samples = VK_FALSE;
    supported_.sparseResidency4Samples = VK_FALSE;
    supported_.sparseResidency8Samples = VK_FALSE;
    supported_.sparseResidency16Samples = VK_FALSE;
    supported_.sparseResidencyAliased = VK_FALSE;
  }
  // One family doing everything is preferred over two. If family 0 has graphics and compute and
  // family 1 adds sparse binding, the scan gives 0, 1 and combined 1; both roles then move to 1,
  // and family 0 gets a queue only if it can present.
  if (combined != UINT32_MAX) {
    graphics_compute = combined;
    sparse = combined;
  }
  device_->queue_family_graphics_compute_ = graphics_compute;
  // May be UINT32_MAX, which means the device has no sparse binding queue.
  device_->queue_family_sparse_binding_ = sparse;
  queue_families[graphics_compute].queues.resize(1);
  if (sparse != UINT32_MAX) queue_families[sparse].queues.resize(1);

  // One value is enough because a family has at most one queue here; asking for more would need an
  // array with a priority for each. It is static so the pointer stays valid after this method
  // returns, until vkCreateDevice reads it.
  static const float kPriority = 1.0f;
  for (std::uint32_t i = 0; i < family_count; ++i) {
    if (queue_families[i].queues.empty()) continue;
    VkDeviceQueueCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    info.queueFamilyIndex = i;
    info.queueCount = static_cast<std::uint32_t>(queue_families[i].queues.size());
    info.pQueuePriorities = &kPriority;
    queue_create_infos_.push_back(info);
  }
  return true;
}

// Copies the identity of the device into its properties and logs it. Runs after EnableExtensions
// and QueryChains, as it prints the enabled names and reads the driver record.
void VulkanDevice::Creation::Report() {
  Properties& p = device_->properties_;
  p.apiVersion = api_version_;
  p.driverVersion = physical_properties_.driverVersion;
  p.vendorID = physical_properties_.vendorID;
  p.deviceID = physical_properties_.deviceID;
  std::memcpy(p.deviceName, physical_properties_.deviceName, sizeof(p.deviceName));
  // Guarantees a terminator even if the driver filled the whole array; the log call below relies
  // on it.
  p.deviceName[sizeof(p.deviceName) - 1] = '\0';
  QEL_LOG_INFO(log::core(),
               "Vulkan device '{}': API {}.{}.{}, vendor 0x{:04X}, device 0x{:04X}, driver "
               "version 0x{:X}",
               p.deviceName, Major(api_version_), Minor(api_version_), Patch(api_version_),
               p.vendorID, p.deviceID, p.driverVersion);
  std::uint32_t reported = physical_properties_.apiVersion;
  // Differs only when Run lowered the version for a 1.0 instance.
  if (reported != api_version_) {
    QEL_LOG_INFO(log::core(),
                 "Device supports Vulkan API {}.{}.{}, but the used version is limited by the "
                 "instance",
                 Major(reported), Minor(reported), Patch(reported));
  }
  QEL_LOG_INFO(log::core(), "Enabled Vulkan device extensions:");
  for (const std::string& extension : enabled_extensions_) {
    QEL_LOG_INFO(log::core(), "* {}", extension);
  }
  QEL_LOG_INFO(log::core(), "Vulkan device properties and enabled features:");
  if (driver_properties_) {
    p.driverID = driver_properties_record_.driverID;
    QEL_LOG_INFO(log::core(), "* driverID: {}", DriverIdName(p.driverID));
    QEL_LOG_INFO(log::core(), "* driverName: {}", driver_properties_record_.driverName);
    if (driver_properties_record_.driverInfo[0]) {
      QEL_LOG_INFO(log::core(), "* driverInfo: {}", driver_properties_record_.driverInfo);
    }
    const VkConformanceVersion& conformance = driver_properties_record_.conformanceVersion;
    QEL_LOG_INFO(log::core(), "* conformanceVersion: {}.{}.{}.{}", conformance.major,
                 conformance.minor, conformance.subminor, conformance.patch);
  }
  ReportLimits();
}

// Copies the chosen limits into the device's properties and logs each as it goes. The macros need
// the field to have the same name in VkPhysicalDeviceLimits and in Properties, and the log label
// is made from that name.
void VulkanDevice::Creation::ReportLimits() {
  Properties& p = device_->properties_;
  const VkPhysicalDeviceLimits& limits = physical_properties_.limits;
// Expands to two statements with their own semicolons, so it can't be the body of an if without
// braces.
#define QEL_VULKAN_LIMIT(name)                                   \
  p.name = limits.name;                                          \
  QEL_LOG_INFO(log::core(), "* " #name ": {}", p.name);
// Same copy, but the bit mask is logged as readable counts: 5 is printed as { 1 | 4 }.
#define QEL_VULKAN_SAMPLE_COUNTS(name) \
  p.name = limits.name;                \
  QEL_LOG_INFO(log::core(), "* " #name ": {}", SampleCountsText(p.name));
  QEL_VULKAN_LIMIT(maxImageDimension2D)
  QEL_VULKAN_LIMIT(maxImageDimension3D)
  QEL_VULKAN_LIMIT(maxImageDimensionCube)
  QEL_VULKAN_LIMIT(maxImageArrayLayers)
  QEL_VULKAN_LIMIT(maxStorageBufferRange)
  QEL_VULKAN_LIMIT(maxSamplerAllocationCount)
  QEL_VULKAN_LIMIT(maxPerStageDescriptorSamplers)
  QEL_VULKAN_LIMIT(maxPerStageDescriptorStorageBuffers)
  QEL_VULKAN_LIMIT(maxPerStageDescriptorSampledImages)
  QEL_VULKAN_LIMIT(maxPerStageResources)
  QEL_VULKAN_LIMIT(maxBoundDescriptorSets)
  QEL_VULKAN_LIMIT(maxDescriptorSetUniformBuffersDynamic)
  QEL_VULKAN_LIMIT(maxDescriptorSetStorageBuffersDynamic)
  QEL_VULKAN_LIMIT(maxVertexOutputComponents)
  QEL_VULKAN_LIMIT(maxTessellationEvaluationOutputComponents)
  QEL_VULKAN_LIMIT(maxGeometryInputComponents)
  QEL_VULKAN_LIMIT(maxGeometryOutputComponents)
  QEL_VULKAN_LIMIT(maxFragmentInputComponents)
  QEL_VULKAN_LIMIT(maxFragmentCombinedOutputResources)
  QEL_VULKAN_LIMIT(maxSamplerAnisotropy)
  p.maxViewportDimensions[0] = limits.maxViewportDimensions[0];
  QEL_LOG_INFO(log::core(), "* maxViewportDimensions[0]: {}", p.maxViewportDimensions[0]);
  p.maxViewportDimensions[1] = limits.maxViewportDimensions[1];
  QEL_LOG_INFO(log::core(), "* maxViewportDimensions[1]: {}", p.maxViewportDimensions[1]);
  QEL_VULKAN_LIMIT(minUniformBufferOffsetAlignment)
  QEL_VULKAN_LIMIT(minStorageBufferOffsetAlignment)
  QEL_VULKAN_LIMIT(maxTexelBufferElements)
  QEL_VULKAN_LIMIT(minTexelBufferOffsetAlignment)
  p.maxMemoryAllocationSize = maintenance3_properties_.maxMemoryAllocationSize;
  // This value comes from the maintenance3 record, not from limits, so it is 0 when that record
  // was not queried.
  QEL_LOG_INFO(log::core(), "* maxMemoryAllocationSize: {}", p.maxMemoryAllocationSize);
  QEL_VULKAN_LIMIT(maxFramebufferWidth)
  QEL_VULKAN_LIMIT(maxFramebufferHeight)
  QEL_VULKAN_SAMPLE_COUNTS(framebufferColorSampleCounts)
  QEL_VULKAN_SAMPLE_COUNTS(framebufferDepthSampleCounts)
  QEL_VULKAN_SAMPLE_COUNTS(framebufferStencilSampleCounts)
  QEL_VULKAN_SAMPLE_COUNTS(framebufferNoAttachmentsSampleCounts)
  QEL_VULKAN_SAMPLE_COUNTS(sampledImageColorSampleCounts)
  QEL_VULKAN_SAMPLE_COUNTS(sampledImageIntegerSampleCounts)
  QEL_VULKAN_SAMPLE_COUNTS(sampledImageDepthSampleCounts)
  QEL_VULKAN_SAMPLE_COUNTS(sampledImageStencilSampleCounts)
  p.standardSampleLocations = limits.standardSampleLocations != VK_FALSE;
  QEL_LOG_INFO(log::core(), "* standardSampleLocations: {}", limits.standardSampleLocations);
  QEL_VULKAN_LIMIT(optimalBufferCopyOffsetAlignment)
  QEL_VULKAN_LIMIT(optimalBufferCopyRowPitchAlignment)
  QEL_VULKAN_LIMIT(nonCoherentAtomSize)
  p.timestampComputeAndGraphics = limits.timestampComputeAndGraphics != VK_FALSE;
  QEL_LOG_INFO(log::core(), "* timestampComputeAndGraphics: {}",
               limits.timestampComputeAndGraphics);
  QEL_VULKAN_LIMIT(timestampPeriod)
#undef QEL_VULKAN_SAMPLE_COUNTS
#undef QEL_VULKAN_LIMIT
}

// Chooses what to enable: copies wanted fields from the supported structures into the enabled
// ones, records them in the device's properties and logs those that are on. Has to run before
// vkCreateDevice reads the enabled structures.
void VulkanDevice::Creation::EnableFeatures() {
  Properties& p = device_->properties_;
  // Supported into enabled and into the record, logged when on.
#define QEL_VULKAN_FEATURE(supported, enabled, name)    \
  enabled.name = supported.name;                        \
  p.name = supported.name != VK_FALSE;                  \
  if (p.name) QEL_LOG_INFO(log::core(), "* " #name);
  // The macro ends in an if, so its uses are kept inside braces. Without emulation this whole
  // block is skipped and enabled_ stays zero.
  if (with_gpu_emulation_) {
    QEL_VULKAN_FEATURE(supported_, enabled_, robustBufferAccess)
    if (!QEL_FLAG(vulkan_robust_buffer_access)) {
      // Undoes the copy just made in both places, so the record matches what the device is created
      // with. On a device that supports it, the log shows the feature as on and then as disabled.
      enabled_.robustBufferAccess = VK_FALSE;
      p.robustBufferAccess = false;
      QEL_LOG_INFO(log::core(),
                   "* robustBufferAccess disabled by vulkan_robust_buffer_access=false");
    }
    QEL_VULKAN_FEATURE(supported_, enabled_, fullDrawIndexUint32)
    QEL_VULKAN_FEATURE(supported_, enabled_, independentBlend)
    QEL_VULKAN_FEATURE(supported_, enabled_, geometryShader)
    QEL_VULKAN_FEATURE(supported_, enabled_, tessellationShader)
    QEL_VULKAN_FEATURE(supported_, enabled_, sampleRateShading)
    QEL_VULKAN_FEATURE(supported_, enabled_, depthClamp)
    QEL_VULKAN_FEATURE(supported_, enabled_, fillModeNonSolid)
    QEL_VULKAN_FEATURE(supported_, enabled_, samplerAnisotropy)
    QEL_VULKAN_FEATURE(supported_, enabled_, occlusionQueryPrecise)
    QEL_VULKAN_FEATURE(supported_, enabled_, vertexPipelineStoresAndAtomics)
    QEL_VULKAN_FEATURE(supported_, enabled_, fragmentStoresAndAtomics)
    QEL_VULKAN_FEATURE(supported_, enabled_, shaderClipDistance)
    QEL_VULKAN_FEATURE(supported_, enabled_, shaderCullDistance)
    QEL_VULKAN_FEATURE(supported_, enabled_, sparseBinding)
    QEL_VULKAN_FEATURE(supported_, enabled_, sparseResidencyBuffer)
    if (api_version_ >= VK_API_VERSION_1_2) {
      QEL_VULKAN_FEATURE(supported_12_, enabled_12_, samplerMirrorClampToEdge)
      QEL_VULKAN_FEATURE(supported_12_, enabled_12_, uniformBufferStandardLayout)
      QEL_VULKAN_FEATURE(supported_12_, enabled_12_, scalarBlockLayout)
    } else {
      // The extension has no feature structure to enable.
      p.samplerMirrorClampToEdge = sampler_mirror_clamp_;
      if (p.samplerMirrorClampToEdge) QEL_LOG_INFO(log::core(), "* samplerMirrorClampToEdge");
    }
    if (api_version_ >= VK_API_VERSION_1_3) {
      // From 1.3 both come from the core structure. Below it each needs its own extension flag,
      // and without that flag the property is not written here.
      QEL_VULKAN_FEATURE(supported_13_, enabled_13_, shaderDemoteToHelperInvocation)
      QEL_VULKAN_FEATURE(supported_13_, enabled_13_, dynamicRendering)
    } else {
      if (dynamic_rendering_extension_) {
        QEL_VULKAN_FEATURE(supported_dynamic_rendering_, enabled_dynamic_rendering_,
                           dynamicRendering)
      }
      if (shader_demote_extension_) {
        QEL_VULKAN_FEATURE(supported_demote_, enabled_demote_, shaderDemoteToHelperInvocation)
      }
    }
  }
  if (portability_subset_) {
    // A subset device may lack these, so they have to be asked for one by one; without emulation
    // none is enabled or recorded.
    if (with_gpu_emulation_) {
      QEL_VULKAN_FEATURE(supported_portability_, enabled_portability_,
                         constantAlphaColorBlendFactors)
      QEL_VULKAN_FEATURE(supported_portability_, enabled_portability_,
                         imageViewFormatReinterpretation)
      QEL_VULKAN_FEATURE(supported_portability_, enabled_portability_, imageViewFormatSwizzle)
      QEL_VULKAN_FEATURE(supported_portability_, enabled_portability_, pointPolygons)
      QEL_VULKAN_FEATURE(supported_portability_, enabled_portability_, separateStencilMaskRef)
      QEL_VULKAN_FEATURE(supported_portability_, enabled_portability_,
                         shaderSampleRateInterpolationFunctions)
    }
  } else {
    // Not a portability subset device: everything the subset may lack is
    // there, and nothing is enabled for it.
    for (auto [field, text] : {
             std::pair{&Properties::constantAlphaColorBlendFactors,
                       "* constantAlphaColorBlendFactors"},
             std::pair{&Properties::imageViewFormatReinterpretation,
                       "* imageViewFormatReinterpretation"},
             std::pair{&Properties::imageViewFormatSwizzle, "* imageViewFormatSwizzle"},
             std::pair{&Properties::pointPolygons, "* pointPolygons"},
             std::pair{&Properties::separateStencilMaskRef, "* separateStencilMaskRef"},
             std::pair{&Properties::shaderSampleRateInterpolationFunctions,
                       "* shaderSampleRateInterpolationFunctions"},
         }) {
      p.*field = true;
      QEL_LOG_INFO(log::core(), "{}", text);
    }
  }
  // These are properties, not features, so they are recorded and logged but there is nothing to
  // enable.
  if (float_controls_) {
    const VkPhysicalDeviceFloatControlsProperties& f = float_controls_properties_;
    p.shaderSignedZeroInfNanPreserveFloat32 = f.shaderSignedZeroInfNanPreserveFloat32 != VK_FALSE;
    if (p.shaderSignedZeroInfNanPreserveFloat32) {
      QEL_LOG_INFO(log::core(), "* shaderSignedZeroInfNanPreserveFloat32: {}",
                   f.shaderSignedZeroInfNanPreserveFloat32);
    }
    p.shaderDenormFlushToZeroFloat32 = f.shaderDenormFlushToZeroFloat32 != VK_FALSE;
    if (p.shaderDenormFlushToZeroFloat32) {
      QEL_LOG_INFO(log::core(), "* shaderDenormFlushToZeroFloat32: {}",
                   f.shaderDenormFlushToZeroFloat32);
    }
    p.shaderRoundingModeRTEFloat32 = f.shaderRoundingModeRTEFloat32 != VK_FALSE;
    if (p.shaderRoundingModeRTEFloat32) {
      QEL_LOG_INFO(log::core(), "* shaderRoundingModeRTEFloat32: {}",
                   f.shaderRoundingModeRTEFloat32);
    }
  }
  if (fragment_shader_interlock_ && with_gpu_emulation_) {
    QEL_VULKAN_FEATURE(supported_interlock_, enabled_interlock_, fragmentShaderSampleInterlock)
    QEL_VULKAN_FEATURE(supported_interlock_, enabled_interlock_, fragmentShaderPixelInterlock)
  }
  if (non_seamless_cube_map_ && with_gpu_emulation_) {
    QEL_VULKAN_FEATURE(supported_cube_map_, enabled_cube_map_, nonSeamlessCubeMap)
  }
  if (device_->extensions_.ext_custom_border_color) {
    if (with_gpu_emulation_) {
      QEL_VULKAN_FEATURE(supported_border_color_, enabled_border_color_, customBorderColors)
      QEL_VULKAN_FEATURE(supported_border_color_, enabled_border_color_,
                         customBorderColorWithoutFormat)
    }
    p.maxCustomBorderColorSamplers = border_color_properties_.maxCustomBorderColorSamplers;
    QEL_LOG_INFO(log::core(), "* maxCustomBorderColorSamplers: {}",
                 p.maxCustomBorderColorSamplers);
  }
  if (device_->extensions_.ext_robustness2 && with_gpu_emulation_) {
    // Only nullDescriptor is taken from this structure; its other features stay off because
    // enabled_robustness2_ starts zeroed.
    QEL_VULKAN_FEATURE(supported_robustness2_, enabled_robustness2_, nullDescriptor)
  }
#undef QEL_VULKAN_FEATURE
}

// Fills the device's function table through vkGetDeviceProcAddr, which gives pointers for this
// device. It keeps going after a miss and returns false at the end if a requested command was
// null. Commands behind a version or extension test are requested only when that test passes, so
// otherwise they can't fail the load.
bool VulkanDevice::Creation::LoadFunctions() {
  VkDevice device = device_->device_;
  Functions& f = device_->functions_;
  const Extensions& e = device_->extensions_;
  PFN_vkGetDeviceProcAddr get_proc_address = ifn_.vkGetDeviceProcAddr;
  bool loaded = true;
  // The cast takes its type from the slot, so the command name and the slot must belong together:
  // the compiler can't notice a mismatch.
  auto load = [&](const char* command, auto& slot) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(
        get_proc_address(device, command));
    loaded &= slot != nullptr;
  };
// Uses one name for both the string and the table field, which rules out such a mismatch for the
// core 1.0 commands below.
#define QEL_VULKAN_DEVICE_FUNCTION(name) load(#name, f.name);
  QEL_VULKAN_DEVICE_FUNCTION(vkAllocateCommandBuffers)
  QEL_VULKAN_DEVICE_FUNCTION(vkAllocateDescriptorSets)
  QEL_VULKAN_DEVICE_FUNCTION(vkAllocateMemory)
  QEL_VULKAN_DEVICE_FUNCTION(vkBeginCommandBuffer)
  QEL_VULKAN_DEVICE_FUNCTION(vkBindBufferMemory)
  QEL_VULKAN_DEVICE_FUNCTION(vkBindImageMemory)
  QEL_VULKAN_DEVICE_FUNCTION(vkCmdBeginRenderPass)
  QEL_VULKAN_DEVICE_FUNCTION(vkCmdBindDescriptorSets)
  QEL_VULKAN_DEVICE_FUNCTION(vkCmdBindIndexBuffer)
  QEL_VULKAN_DEVICE_FUNCTION(vkCmdBindPipeline)
  QEL_VULKAN_DEVICE_FUNCTION(vkCmdBindVertexBuffers)
  QEL_VULKAN_DEVICE_FUNCTION(vkCmdClearAttachments)
  QEL_VULKAN_DEVICE_FUNCTION(vkCmdClearColorImage)
  QEL_VULKAN_DEVICE_FUNCTION(vkCmdClearDepthStencilImage)
  QEL_VULKAN_DEVICE_FUNCTION(vkCmdCopyBuffer)
  QEL_VULKAN_DEVICE_FUNCTION(vkCmdCopyBufferToImage)
  QEL_VULKAN_DEVICE_FUNCTION(vkCmdCopyImageToBuffer)
  QEL_VULKAN_DEVICE_FUNCTION(vkCmdCopyQueryPoolResults)
  QEL_VULKAN_DEVICE_FUNCTION(vkCmdDispatch)
  QEL_VULKAN_DEVICE_FUNCTION(vkCmdDraw)
  QEL_VULKAN_DEVICE_FUNCTION(vkCmdDrawIndexed)
  QEL_VULKAN_DEVICE_FUNCTION(vkCmdEndRenderPass)
  QEL_VULKAN_DEVICE_FUNCTION(vkCmdBeginQuery)
  QEL_VULKAN_DEVICE_FUNCTION(vkCmdEndQuery)
  QEL_VULKAN_DEVICE_FUNCTION(vkCmdPipelineBarrier)
  QEL_VULKAN_DEVICE_FUNCTION(vkCmdPushConstants)
  QEL_VULKAN_DEVICE_FUNCTION(vkCmdResetQueryPool)
  QEL_VULKAN_DEVICE_FUNCTION(vkCmdSetBlendConstants)
  QEL_VULKAN_DEVICE_FUNCTION(vkCmdSetDepthBias)
  QEL_VULKAN_DEVICE_FUNCTION(vkCmdSetScissor)
  QEL_VULKAN_DEVICE_FUNCTION(vkCmdSetStencilCompareMask)
  QEL_VULKAN_DEVICE_FUNCTION(vkCmdSetStencilReference)
  QEL_VULKAN_DEVICE_FUNCTION(vkCmdSetStencilWriteMask)
  QEL_VULKAN_DEVICE_FUNCTION(vkCmdSetViewport)
  QEL_VULKAN_DEVICE_FUNCTION(vkCmdWriteTimestamp)
  QEL_VULKAN_DEVICE_FUNCTION(vkCreateBuffer)
  QEL_VULKAN_DEVICE_FUNCTION(vkCreateBufferView)
  QEL_VULKAN_DEVICE_FUNCTION(vkCreateCommandPool)
  QEL_VULKAN_DEVICE_FUNCTION(vkCreateComputePipelines)
  QEL_VULKAN_DEVICE_FUNCTION(vkCreateDescriptorPool)
  QEL_VULKAN_DEVICE_FUNCTION(vkCreateDescriptorSetLayout)
  QEL_VULKAN_DEVICE_FUNCTION(vkCreateFence)
  QEL_VULKAN_DEVICE_FUNCTION(vkCreateFramebuffer)
  QEL_VULKAN_DEVICE_FUNCTION(vkCreateGraphicsPipelines)
  QEL_VULKAN_DEVICE_FUNCTION(vkCreateImage)
  QEL_VULKAN_DEVICE_FUNCTION(vkCreateImageView)
  QEL_VULKAN_DEVICE_FUNCTION(vkCreatePipelineLayout)
  QEL_VULKAN_DEVICE_FUNCTION(vkCreateQueryPool)
  QEL_VULKAN_DEVICE_FUNCTION(vkCreateRenderPass)
  QEL_VULKAN_DEVICE_FUNCTION(vkCreateSampler)
  QEL_VULKAN_DEVICE_FUNCTION(vkCreateSemaphore)
  QEL_VULKAN_DEVICE_FUNCTION(vkCreateShaderModule)
  QEL_VULKAN_DEVICE_FUNCTION(vkDestroyBuffer)
  QEL_VULKAN_DEVICE_FUNCTION(vkDestroyBufferView)
  QEL_VULKAN_DEVICE_FUNCTION(vkDestroyCommandPool)
  QEL_VULKAN_DEVICE_FUNCTION(vkDestroyDescriptorPool)
  QEL_VULKAN_DEVICE_FUNCTION(vkDestroyDescriptorSetLayout)
  QEL_VULKAN_DEVICE_FUNCTION(vkDestroyFence)
  QEL_VULKAN_DEVICE_FUNCTION(vkDestroyFramebuffer)
  QEL_VULKAN_DEVICE_FUNCTION(vkDestroyImage)
  QEL_VULKAN_DEVICE_FUNCTION(vkDestroyImageView)
  QEL_VULKAN_DEVICE_FUNCTION(vkDestroyPipeline)
  QEL_VULKAN_DEVICE_FUNCTION(vkDestroyPipelineLayout)
  QEL_VULKAN_DEVICE_FUNCTION(vkDestroyQueryPool)
  QEL_VULKAN_DEVICE_FUNCTION(vkDestroyRenderPass)
  QEL_VULKAN_DEVICE_FUNCTION(vkDestroySampler)
  QEL_VULKAN_DEVICE_FUNCTION(vkDestroySemaphore)
  QEL_VULKAN_DEVICE_FUNCTION(vkDestroyShaderModule)
  QEL_VULKAN_DEVICE_FUNCTION(vkEndCommandBuffer)
  QEL_VULKAN_DEVICE_FUNCTION(vkFlushMappedMemoryRanges)
  QEL_VULKAN_DEVICE_FUNCTION(vkFreeDescriptorSets)
  QEL_VULKAN_DEVICE_FUNCTION(vkFreeMemory)
  QEL_VULKAN_DEVICE_FUNCTION(vkGetBufferMemoryRequirements)
  QEL_VULKAN_DEVICE_FUNCTION(vkGetDeviceQueue)
  QEL_VULKAN_DEVICE_FUNCTION(vkGetFenceStatus)
  QEL_VULKAN_DEVICE_FUNCTION(vkGetImageMemoryRequirements)
  QEL_VULKAN_DEVICE_FUNCTION(vkInvalidateMappedMemoryRanges)
  QEL_VULKAN_DEVICE_FUNCTION(vkMapMemory)
  QEL_VULKAN_DEVICE_FUNCTION(vkResetCommandPool)
  QEL_VULKAN_DEVICE_FUNCTION(vkResetDescriptorPool)
  QEL_VULKAN_DEVICE_FUNCTION(vkResetFences)
  QEL_VULKAN_DEVICE_FUNCTION(vkQueueBindSparse)
  QEL_VULKAN_DEVICE_FUNCTION(vkQueueSubmit)
  QEL_VULKAN_DEVICE_FUNCTION(vkQueueWaitIdle)
  QEL_VULKAN_DEVICE_FUNCTION(vkUnmapMemory)
  QEL_VULKAN_DEVICE_FUNCTION(vkUpdateDescriptorSets)
  QEL_VULKAN_DEVICE_FUNCTION(vkWaitForFences)
#undef QEL_VULKAN_DEVICE_FUNCTION
  const std::uint32_t api = api_version_;
  // Core names are used when the version has them. On 1.0 the KHR commands go into the same slots,
  // so callers use one pointer whichever way the function was obtained.
  if (api >= VK_API_VERSION_1_1) {
    load("vkBindBufferMemory2", f.vkBindBufferMemory2);
    load("vkBindImageMemory2", f.vkBindImageMemory2);
    load("vkGetBufferMemoryRequirements2", f.vkGetBufferMemoryRequirements2);
    load("vkGetImageMemoryRequirements2", f.vkGetImageMemoryRequirements2);
  }
  if (api >= VK_API_VERSION_1_3) {
    load("vkCmdBeginRendering", f.vkCmdBeginRendering);
    load("vkCmdEndRendering", f.vkCmdEndRendering);
    load("vkGetDeviceBufferMemoryRequirements", f.vkGetDeviceBufferMemoryRequirements);
    load("vkGetDeviceImageMemoryRequirements", f.vkGetDeviceImageMemoryRequirements);
  }
  // Each pair depends on its own extension flag, so one can be present without the other, and
  // users of the slots have to go by the flags.
  if (api < VK_API_VERSION_1_1) {
    if (e.khr_get_memory_requirements2) {
      load("vkGetBufferMemoryRequirements2KHR", f.vkGetBufferMemoryRequirements2);
      load("vkGetImageMemoryRequirements2KHR", f.vkGetImageMemoryRequirements2);
    }
    if (e.khr_bind_memory2) {
      load("vkBindBufferMemory2KHR", f.vkBindBufferMemory2);
      load("vkBindImageMemory2KHR", f.vkBindImageMemory2);
    }
  }
  // From 1.3 these flags are true as well, but the core names above have already filled the slots.
  if (api < VK_API_VERSION_1_3) {
    if (e.khr_dynamic_rendering) {
      load("vkCmdBeginRenderingKHR", f.vkCmdBeginRendering);
      load("vkCmdEndRenderingKHR", f.vkCmdEndRendering);
    }
    if (e.khr_maintenance4) {
      load("vkGetDeviceBufferMemoryRequirementsKHR", f.vkGetDeviceBufferMemoryRequirements);
      load("vkGetDeviceImageMemoryRequirementsKHR", f.vkGetDeviceImageMemoryRequirements);
    }
  }
  if (e.khr_swapchain) {
    load("vkAcquireNextImageKHR", f.vkAcquireNextImageKHR);
    load("vkCreateSwapchainKHR", f.vkCreateSwapchainKHR);
    load("vkDestroySwapchainKHR", f.vkDestroySwapchainKHR);
    load("vkGetSwapchainImagesKHR", f.vkGetSwapchainImagesKHR);
    load("vkQueuePresentKHR", f.vkQueuePresentKHR);
  }
  if (e.khr_push_descriptor) {
    load("vkCmdPushDescriptorSetKHR", f.vkCmdPushDescriptorSetKHR);
  }
  return loaded;
}

}  // namespace qel::ui::vulkan
