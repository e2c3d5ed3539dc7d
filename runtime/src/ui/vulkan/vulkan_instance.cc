/*
 * Builds the process's Vulkan instance in stages: open the loader, fetch the global entry points,
 * choose extensions and layers, create the instance, then fetch the instance-level entry points.
 * Each stage fills the shared function table or the extension flags that later stages and other
 * classes read, so the order is fixed. A failing stage ends the setup, and the destructor then
 * releases whatever had been built so far. An optional debug messenger hooks in last and turns
 * Vulkan's own messages into lines of the "gpu" log. The finished object can list the physical
 * devices.
 */
#include "qel/ui/vulkan/vulkan_instance.h"

#include <cstring>
#include <string>
#include <unordered_map>

#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/core/sanitizer_residency.h"
#include "qel/ui/vulkan/vulkan_names.h"
#include "qel/ui/vulkan/vulkan_presenter.h"
#include "ui/vulkan/vulkan_enumerate.h"

// Read near the end of Initialize, when the messenger would be created. Changing the flag
// afterwards neither adds nor removes a messenger on an instance that already exists.
QEL_DEFINE_BOOL(vulkan_log_debug_messages, false, "UI/Vulkan", "Log Vulkan debug messages");

namespace qel::ui::vulkan {

namespace {

// Requested only when the caller asks for validation. If the layer is not listed, the instance is
// created without it and no error is raised.
constexpr char kValidationLayerName[] = "VK_LAYER_KHRONOS_validation";

// Loads one entry point into its typed slot; false when the loader has none.
template <typename Function>
bool LoadInstanceFunction(PFN_vkGetInstanceProcAddr get_proc_address, VkInstance instance,
                          const char* name, Function& slot) {
  // The target type is deduced from the slot, so nothing checks that the name and the slot belong
  // together; a mismatch would compile and fail only when called. A missing function leaves null
  // in the slot.
  slot = reinterpret_cast<Function>(get_proc_address(instance, name));
  return slot != nullptr;
}

}  // namespace

// Returns either a fully usable instance or null. On failure the local owner is destroyed on
// return, so the destructor must cope with an object whose Initialize stopped at any of its early
// returns.
std::unique_ptr<VulkanInstance> VulkanInstance::Create(bool with_surface,
                                                       bool try_enable_validation) {
  std::unique_ptr<VulkanInstance> vulkan_instance(new VulkanInstance());
  if (!vulkan_instance->Initialize(with_surface, try_enable_validation)) {
    return nullptr;
  }
  return vulkan_instance;
}

// Runs once per object, from Create. It returns false as soon as a required step fails and does no
// cleanup itself, leaving that to the destructor. Missing layers, a missing debug extension or a
// failed messenger do not fail it.
bool VulkanInstance::Initialize(bool with_surface, bool try_enable_validation) {
  // Acquired before the loader is opened and, in the destructor, released after the loader is
  // closed.
  renderdoc_api_ = RenderDocAPI::CreateIfConnected();
  // The loader, and the driver and layers it loads for the instance.
  platform::DriverLibraryResidency residency;

  // By soname only: the system's library search decides which loader this
  // is, never a path from a setting, the guest or the current folder.
  if (!loader_.Load(kLoaderName)) {
    QEL_LOG_ERROR(log::core(), "Failed to load {}", kLoaderName);
    return false;
  }
  // These two come straight from the library's exports. Having the destroy function before any
  // instance exists means that the destructor can always release an instance, even if a later
  // lookup fails.
  functions_.vkGetInstanceProcAddr =
      loader_.GetSymbol<PFN_vkGetInstanceProcAddr>("vkGetInstanceProcAddr");
  functions_.vkDestroyInstance = loader_.GetSymbol<PFN_vkDestroyInstance>("vkDestroyInstance");
  if (!functions_.vkGetInstanceProcAddr || !functions_.vkDestroyInstance) {
    QEL_LOG_ERROR(log::core(), "Failed to get Vulkan loader function pointers");
    return false;
  }
  PFN_vkGetInstanceProcAddr get_proc_address = functions_.vkGetInstanceProcAddr;
  bool global_loaded = true;
  // Before an instance exists, only global commands can be queried, and they are queried with a
  // null instance. The results are gathered with &=, which does not short-circuit, so every lookup
  // runs and one check afterwards covers them all.
  global_loaded &= LoadInstanceFunction(get_proc_address, VK_NULL_HANDLE, "vkCreateInstance",
                                        functions_.vkCreateInstance);
  global_loaded &=
      LoadInstanceFunction(get_proc_address, VK_NULL_HANDLE,
                           "vkEnumerateInstanceExtensionProperties",
                           functions_.vkEnumerateInstanceExtensionProperties);
  global_loaded &= LoadInstanceFunction(get_proc_address, VK_NULL_HANDLE,
                                        "vkEnumerateInstanceLayerProperties",
                                        functions_.vkEnumerateInstanceLayerProperties);
  if (!global_loaded) {
    QEL_LOG_ERROR(log::core(),
                  "Failed to get Vulkan global function pointers via vkGetInstanceProcAddr");
    return false;
  }
  // A Vulkan 1.0 loader has no vkEnumerateInstanceVersion.
  if (LoadInstanceFunction(get_proc_address, VK_NULL_HANDLE, "vkEnumerateInstanceVersion",
                           functions_.vkEnumerateInstanceVersion)) {
    // When the lookup fails, this call is skipped and api_version_ keeps the value it already had,
    // which the version checks below then use.
    functions_.vkEnumerateInstanceVersion(&api_version_);
  }

  // Wanted instance extensions and the flag each one sets.
  std::unordered_map<std::string, bool*> wanted_extensions;
  // From 1.1 on, this functionality is part of core Vulkan, so the flag is set without requesting
  // the extension. Code that tests the flag therefore need not care which way the functions became
  // available.
  if (api_version_ >= VK_API_VERSION_1_1) {
    extensions_.khr_get_physical_device_properties2 = true;
  } else {
    wanted_extensions.emplace("VK_KHR_get_physical_device_properties2",
                              &extensions_.khr_get_physical_device_properties2);
  }
  wanted_extensions.emplace("VK_EXT_debug_utils", &extensions_.ext_debug_utils);
  wanted_extensions.emplace("VK_KHR_portability_enumeration",
                            &extensions_.khr_portability_enumeration);
  // Without a surface request these names never enter the table, so their flags are not set here
  // and the surface functions further down are not loaded.
  if (with_surface) {
    wanted_extensions.emplace("VK_KHR_surface", &extensions_.khr_surface);
    wanted_extensions.emplace("VK_KHR_xlib_surface", &extensions_.khr_xlib_surface);
  }

  std::vector<VkExtensionProperties> extension_properties;
  // Returns a count-and-fill callable bound to one layer, the form EnumerateWithRestart takes. A
  // null layer asks for the extensions of the loader and implicitly enabled layers; a layer name
  // asks for those of that layer.
  auto enumerate_extensions = [this](const char* layer) {
    return [this, layer](std::uint32_t* count, VkExtensionProperties* properties) {
      return functions_.vkEnumerateInstanceExtensionProperties(layer, count, properties);
    };
  };
  // Unlike the layer queries below, a failure here is fatal, because nothing could then be said
  // about which extensions may be enabled.
  switch (EnumerateWithRestart(extension_properties, enumerate_extensions(nullptr))) {
    case EnumerateFailure::kNone:
      break;
    case EnumerateFailure::kCount:
      QEL_LOG_WARN(log::core(), "Failed to get the Vulkan instance extension count");
      return false;
    case EnumerateFailure::kFetch:
      QEL_LOG_WARN(log::core(), "Failed to get the Vulkan instance extensions");
      return false;
  }
  std::vector<const char*> enabled_extensions;
  // Enables each wanted extension found in the list and sets its flag. The flag doubles as a
  // duplicate guard: a name already enabled, from the base list or an earlier layer, is skipped.
  // The second argument, when given, collects only flags newly set by this call, so that they can
  // be undone if layers have to be dropped.
  auto enable_listed = [&](const std::vector<VkExtensionProperties>& listed,
                           std::vector<bool*>* set_through_layer) {
    for (const VkExtensionProperties& extension : listed) {
      auto it = wanted_extensions.find(extension.extensionName);
      if (it == wanted_extensions.end() || *it->second) continue;
      // The name stays valid in the table's key for the whole creation.
      enabled_extensions.push_back(it->first.c_str());
      *it->second = true;
      if (set_through_layer) set_through_layer->push_back(it->second);
    }
  };
  enable_listed(extension_properties, nullptr);
  // Marks where the base extensions end. Names are only appended after this point, so cutting the
  // list back to this length removes just those that came through layers.
  const std::size_t base_extension_count = enabled_extensions.size();

  // Wanted layers. Problems with layers are silent: a layer that cannot be
  // listed is only left out.
  bool validation_layer_enabled = false;
  std::unordered_map<std::string, bool*> wanted_layers;
  if (try_enable_validation) {
    wanted_layers.emplace(kValidationLayerName, &validation_layer_enabled);
  }
  std::vector<const char*> enabled_layers;
  std::vector<bool*> extensions_set_through_layers;
  std::vector<VkLayerProperties> layer_properties;
  // With no wanted layer the query is skipped altogether. If it fails, the list is cleared so that
  // the loop below has nothing to act on.
  if (!wanted_layers.empty() &&
      EnumerateWithRestart(layer_properties,
                           [this](std::uint32_t* count, VkLayerProperties* properties) {
                             return functions_.vkEnumerateInstanceLayerProperties(count,
                                                                                  properties);
                           }) != EnumerateFailure::kNone) {
    layer_properties.clear();
  }
  for (const VkLayerProperties& layer : layer_properties) {
    auto it = wanted_layers.find(layer.layerName);
    if (it == wanted_layers.end()) continue;
    std::vector<VkExtensionProperties> layer_extensions;
    // The layer's extensions are read before it is enabled. If that query fails the layer is
    // skipped as a whole, so it is never enabled with its extensions unknown.
    if (EnumerateWithRestart(layer_extensions, enumerate_extensions(layer.layerName)) !=
        EnumerateFailure::kNone) {
      continue;
    }
    enable_listed(layer_extensions, &extensions_set_through_layers);
    // Keeps a layer that is listed twice from being passed twice to vkCreateInstance.
    if (!*it->second) {
      enabled_layers.push_back(it->first.c_str());
      *it->second = true;
    }
  }

  VkApplicationInfo application_info = {};
  application_info.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  application_info.pApplicationName = "Pellin";
  application_info.applicationVersion = 1;
  // A 1.0 loader may reject a request for any higher version with VK_ERROR_INCOMPATIBLE_DRIVER, so
  // it is asked for exactly 1.0. From 1.1 on, the value is the highest version the application
  // intends to use and may exceed the loader's own: with a 1.1 loader, 1.3 is still requested.
  application_info.apiVersion =
      api_version_ >= VK_API_VERSION_1_1 ? VK_API_VERSION_1_3 : VK_API_VERSION_1_0;
  VkInstanceCreateInfo create_info = {};
  create_info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  // Portability enumeration needs properties 2 as well.
  if (extensions_.khr_portability_enumeration &&
      extensions_.khr_get_physical_device_properties2) {
    create_info.flags |= VK_INSTANCE_CREATE_ENUMERATE_PORTABILITY_BIT_KHR;
  }
  create_info.pApplicationInfo = &application_info;
  create_info.enabledLayerCount = static_cast<std::uint32_t>(enabled_layers.size());
  create_info.ppEnabledLayerNames = enabled_layers.data();
  create_info.enabledExtensionCount = static_cast<std::uint32_t>(enabled_extensions.size());
  create_info.ppEnabledExtensionNames = enabled_extensions.data();
  VkResult result = functions_.vkCreateInstance(&create_info, nullptr, &instance_);
  // Only these two results point at the chosen lists and are worth a second try. Other errors go
  // straight to the failure path below.
  if (result == VK_ERROR_LAYER_NOT_PRESENT || result == VK_ERROR_EXTENSION_NOT_PRESENT) {
    // A layer listed by the loader may still fail to load: try once more
    // without layers and without the extensions that came through them,
    // which follow the base ones in the list.
    for (bool* flag : extensions_set_through_layers) *flag = false;
    // The flags are reset together with the lists so that they describe what the second attempt
    // really asks for; the function loading below relies on them.
    for (auto& [name, flag] : wanted_layers) *flag = false;
    enabled_layers.clear();
    // With three base extensions and one that came through the validation layer, the list shrinks
    // from four names to the first three. An extension offered by both sources counts as base and
    // survives.
    enabled_extensions.resize(base_extension_count);
    create_info.enabledLayerCount = 0;
    create_info.ppEnabledLayerNames = nullptr;
    create_info.enabledExtensionCount = static_cast<std::uint32_t>(enabled_extensions.size());
    create_info.ppEnabledExtensionNames = enabled_extensions.data();
    result = functions_.vkCreateInstance(&create_info, nullptr, &instance_);
  }
  // The handle is reset so that the destructor does not try to destroy an instance that was never
  // created.
  if (result != VK_SUCCESS) {
    instance_ = VK_NULL_HANDLE;
    QEL_LOG_ERROR(log::core(), "Failed to create a Vulkan instance: {}", ResultName(result));
    return false;
  }

  bool instance_loaded = true;
  // Each slot's own type selects the cast. One missing function clears the shared result, but the
  // remaining lookups still run, and the outcome is tested once after the last group.
  auto load = [&](const char* name, auto& slot) {
    instance_loaded &= LoadInstanceFunction(get_proc_address, instance_, name, slot);
  };
  load("vkCreateDevice", functions_.vkCreateDevice);
  load("vkDestroyDevice", functions_.vkDestroyDevice);
  load("vkEnumerateDeviceExtensionProperties", functions_.vkEnumerateDeviceExtensionProperties);
  load("vkEnumeratePhysicalDevices", functions_.vkEnumeratePhysicalDevices);
  load("vkGetDeviceProcAddr", functions_.vkGetDeviceProcAddr);
  load("vkGetPhysicalDeviceFeatures", functions_.vkGetPhysicalDeviceFeatures);
  load("vkGetPhysicalDeviceFormatProperties", functions_.vkGetPhysicalDeviceFormatProperties);
  load("vkGetPhysicalDeviceMemoryProperties", functions_.vkGetPhysicalDeviceMemoryProperties);
  load("vkGetPhysicalDeviceProperties", functions_.vkGetPhysicalDeviceProperties);
  load("vkGetPhysicalDeviceQueueFamilyProperties",
       functions_.vkGetPhysicalDeviceQueueFamilyProperties);
  // Core and KHR variants share the same slots, so callers use one pointer whichever way it was
  // obtained. Neither branch runs on a 1.0 instance without the extension.
  if (api_version_ >= VK_API_VERSION_1_1) {
    load("vkGetPhysicalDeviceFeatures2", functions_.vkGetPhysicalDeviceFeatures2);
    load("vkGetPhysicalDeviceMemoryProperties2", functions_.vkGetPhysicalDeviceMemoryProperties2);
    load("vkGetPhysicalDeviceProperties2", functions_.vkGetPhysicalDeviceProperties2);
  } else if (extensions_.khr_get_physical_device_properties2) {
    load("vkGetPhysicalDeviceFeatures2KHR", functions_.vkGetPhysicalDeviceFeatures2);
    load("vkGetPhysicalDeviceMemoryProperties2KHR",
         functions_.vkGetPhysicalDeviceMemoryProperties2);
    load("vkGetPhysicalDeviceProperties2KHR", functions_.vkGetPhysicalDeviceProperties2);
  }
  // Functions of an extension may be looked up only if it was enabled, so each of these groups
  // hangs on its flag. Once the flag is set, every function of the group becomes mandatory.
  if (extensions_.khr_xlib_surface) {
    load("vkCreateXlibSurfaceKHR", functions_.vkCreateXlibSurfaceKHR);
    load("vkGetPhysicalDeviceXlibPresentationSupportKHR",
         functions_.vkGetPhysicalDeviceXlibPresentationSupportKHR);
  }
  if (extensions_.khr_surface) {
    load("vkDestroySurfaceKHR", functions_.vkDestroySurfaceKHR);
    load("vkGetPhysicalDeviceSurfaceCapabilitiesKHR",
         functions_.vkGetPhysicalDeviceSurfaceCapabilitiesKHR);
    load("vkGetPhysicalDeviceSurfaceFormatsKHR", functions_.vkGetPhysicalDeviceSurfaceFormatsKHR);
    load("vkGetPhysicalDeviceSurfacePresentModesKHR",
         functions_.vkGetPhysicalDeviceSurfacePresentModesKHR);
    load("vkGetPhysicalDeviceSurfaceSupportKHR", functions_.vkGetPhysicalDeviceSurfaceSupportKHR);
  }
  if (extensions_.ext_debug_utils) {
    load("vkCreateDebugUtilsMessengerEXT", functions_.vkCreateDebugUtilsMessengerEXT);
    load("vkDestroyDebugUtilsMessengerEXT", functions_.vkDestroyDebugUtilsMessengerEXT);
    load("vkSetDebugUtilsObjectNameEXT", functions_.vkSetDebugUtilsObjectNameEXT);
  }
  // The instance already exists here, so returning false makes Create destroy it through the
  // destructor.
  if (!instance_loaded) {
    QEL_LOG_ERROR(log::core(), "Failed to get all Vulkan instance function pointers");
    return false;
  }

  // A surface extension that was not listed only left its flag unset above. This is where a caller
  // that needs a surface is turned away, when the presenter finds no surface type it can use.
  if (with_surface && !VulkanPresenter::GetSurfaceTypesSupportedByInstance(extensions_)) {
    QEL_LOG_ERROR(log::core(), "The Vulkan instance doesn't support surface types used by Pellin");
    return false;
  }

  // Logged after the possible second attempt, so the lists show what the instance was really
  // created with.
  QEL_LOG_INFO(log::core(), "Vulkan instance API version {}.{}.{}. Enabled layers and extensions:",
               VK_API_VERSION_MAJOR(api_version_), VK_API_VERSION_MINOR(api_version_),
               VK_API_VERSION_PATCH(api_version_));
  for (const char* layer : enabled_layers) {
    QEL_LOG_INFO(log::core(), "* {}", layer);
  }
  for (const char* extension : enabled_extensions) {
    QEL_LOG_INFO(log::core(), "* {}", extension);
  }

  // The extension flag guarantees that the messenger functions were loaded. The messenger comes
  // last because it needs both them and the instance, and its failure does not change the result.
  if (extensions_.ext_debug_utils && QEL_FLAG(vulkan_log_debug_messages)) {
    CreateDebugMessenger();
  }
  return true;
}

void VulkanInstance::CreateDebugMessenger() {
  // The mask follows the "gpu" level now: messages the log would drop never
  // reach the callback, and a later change of the level does not widen it.
  VkDebugUtilsMessageSeverityFlagsEXT severities = 0;
  if (ShouldLog(log::gpu(), LogLevel::debug)) {
    severities |= VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT;
  }
  if (ShouldLog(log::gpu(), LogLevel::info)) {
    severities |= VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT;
  }
  if (ShouldLog(log::gpu(), LogLevel::warn)) {
    severities |= VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT;
  }
  if (ShouldLog(log::gpu(), LogLevel::err)) {
    severities |= VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
  }
  // With none of the four levels enabled there is nothing to report, and Vulkan does not accept an
  // empty severity mask.
  if (!severities) return;
  VkDebugUtilsMessengerCreateInfoEXT messenger_create_info = {};
  messenger_create_info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
  messenger_create_info.messageSeverity = severities;
  messenger_create_info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                                      VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                                      VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
  messenger_create_info.pfnUserCallback = DebugUtilsMessengerCallback;
  messenger_create_info.pUserData = this;
  VkResult result = functions_.vkCreateDebugUtilsMessengerEXT(instance_, &messenger_create_info,
                                                              nullptr, &debug_messenger_);
  // Only a warning is logged, since the instance works without messages. The null handle tells the
  // destructor that there is no messenger to destroy.
  if (result != VK_SUCCESS) {
    debug_messenger_ = VK_NULL_HANDLE;
    QEL_LOG_WARN(log::core(), "Failed to create the Vulkan debug utils messenger: {}",
                 ResultName(result));
  }
}

// Teardown runs in dependency order: the messenger is a child of the instance and goes first, and
// the loader library is closed only after the last call into it, because the function pointers
// lead into that library. The checks let it run on an instance that was only partly set up.
VulkanInstance::~VulkanInstance() {
  if (instance_) {
    if (debug_messenger_) {
      functions_.vkDestroyDebugUtilsMessengerEXT(instance_, debug_messenger_, nullptr);
    }
    functions_.vkDestroyInstance(instance_, nullptr);
  }
  loader_.Close();
  renderdoc_api_.reset();
}

// Replaces the contents of the list using Vulkan's two-call pattern: ask for the count, then
// fetch. It needs an instance that was initialized successfully, because it calls through the
// loaded table without checks.
void VulkanInstance::EnumeratePhysicalDevices(std::vector<VkPhysicalDevice>& devices) const {
  devices.clear();
  std::uint32_t count = 0;
  VkResult result = functions_.vkEnumeratePhysicalDevices(instance_, &count, nullptr);
  // The list was cleared above, so a failed first count or a system without devices yields an
  // empty list.
  if ((result != VK_SUCCESS && result != VK_INCOMPLETE) || !count) return;
  for (;;) {
    devices.resize(count);
    // On input count is the capacity and on output the number written. If one device was counted
    // and a second has appeared since, this returns VK_INCOMPLETE, and the loop counts again and
    // retries with room for two.
    result = functions_.vkEnumeratePhysicalDevices(instance_, &count, devices.data());
    if (result != VK_INCOMPLETE) break;
    // Devices were added since the count was taken: count again.
    result = functions_.vkEnumeratePhysicalDevices(instance_, &count, nullptr);
    if ((result != VK_SUCCESS && result != VK_INCOMPLETE) || !count) return;
  }
  // Trims the list if fewer devices were written than counted, and empties it if the fetch itself
  // failed.
  devices.resize(result == VK_SUCCESS ? count : 0);
}

// Formats one message as a single log line, for example "Vulkan Warning ({ Validation }, ID 5:
// Name): message (object 0: Buffer 0x1f 'vertices')". It may be called on whichever thread makes
// the Vulkan call that triggers it; the text is built in a local string and no member of the
// instance is touched.
VkBool32 VKAPI_PTR VulkanInstance::DebugUtilsMessengerCallback(
    VkDebugUtilsMessageSeverityFlagBitsEXT message_severity,
    VkDebugUtilsMessageTypeFlagsEXT message_types,
    const VkDebugUtilsMessengerCallbackDataEXT* callback_data, void* /*user_data*/) {
  std::string text = "Vulkan ";
  switch (message_severity) {
    case VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT:
      text += "Verbose";
      break;
    case VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT:
      text += "Info";
      break;
    case VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT:
      text += "Warning";
      break;
    case VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT:
      text += "Error";
      break;
    default:
      text += InvalidValueName(static_cast<std::uint32_t>(message_severity));
      break;
  }

  text += " ({";
  static constexpr std::pair<VkDebugUtilsMessageTypeFlagsEXT, const char*> kTypeNames[] = {
      {VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT, " General |"},
      {VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT, " Validation |"},
      {VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT, " Performance |"},
      {VK_DEBUG_UTILS_MESSAGE_TYPE_DEVICE_ADDRESS_BINDING_BIT_EXT, " DeviceAddressBinding |"},
  };
  bool any_type = false;
  // Several bits may be set at once, and names are printed in table order. A bit without an entry
  // here adds nothing to the text.
  for (const auto& [bit, name] : kTypeNames) {
    if (message_types & bit) {
      text += name;
      any_type = true;
    }
  }
  if (any_type) {
    // Every name ends in a bar, and the last one becomes the closing brace: general plus
    // validation gives "{ General | Validation }". With no known bit there is no bar to replace,
    // so the brace is appended and the result is "{}".
    text.back() = '}';
  } else {
    text += '}';
  }

  text += ", ID ";
  text += std::to_string(callback_data->messageIdNumber);
  if (callback_data->pMessageIdName) {
    text += ": ";
    text += callback_data->pMessageIdName;
  }
  text += ')';
  if (callback_data->pMessage) {
    text += ": ";
    text += callback_data->pMessage;
  }

  bool any_item = false;
  // Shared by the three loops below so that their items form one list: the first item opens the
  // parenthesis and later ones add a comma, whichever loop they come from. The parenthesis is
  // closed only if an item was written.
  auto begin_item = [&]() {
    text += any_item ? ", " : " (";
    any_item = true;
  };
  for (std::uint32_t i = 0; i < callback_data->queueLabelCount; ++i) {
    begin_item();
    text += "queue label " + std::to_string(i) + ": ";
    const char* label = callback_data->pQueueLabels[i].pLabelName;
    if (label) text += label;
  }
  for (std::uint32_t i = 0; i < callback_data->cmdBufLabelCount; ++i) {
    begin_item();
    text += "command buffer label " + std::to_string(i) + ": ";
    const char* label = callback_data->pCmdBufLabels[i].pLabelName;
    if (label) text += label;
  }
  for (std::uint32_t i = 0; i < callback_data->objectCount; ++i) {
    const VkDebugUtilsObjectNameInfoEXT& object = callback_data->pObjects[i];
    begin_item();
    text += fmt::format("object {}: {} 0x{:x}", i, ObjectTypeName(object.objectType),
                        object.objectHandle);
    if (object.pObjectName) {
      text += " '";
      text += object.pObjectName;
      text += '\'';
    }
  }
  if (any_item) text += ')';

  // The severity bits grow with importance (0x1, 0x10, 0x100, 0x1000), so they can be compared by
  // size. An unknown value takes the highest level it reaches: 0x200 would be logged as a warning.
  LogLevel level = LogLevel::debug;
  if (message_severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
    level = LogLevel::err;
  } else if (message_severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) {
    level = LogLevel::warn;
  } else if (message_severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT) {
    level = LogLevel::info;
  }
  QEL_LOG(log::gpu(), level, "{}", text);
  // VK_FALSE lets the Vulkan call that caused the message carry on; VK_TRUE would ask the layer to
  // abort it.
  return VK_FALSE;
}

}  // namespace qel::ui::vulkan
