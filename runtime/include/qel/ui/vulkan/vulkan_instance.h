#pragma once

// The process's connection to the Vulkan loader: the loader library, loaded
// at run time by its soname through the system's library search, one
// VkInstance with the layers and instance extensions the system uses, and
// the table of loader- and instance-level entry points through which every
// other Vulkan component calls. Driver and validation messages are routed
// into the "gpu" log category when vulkan_log_debug_messages is on.
//
// Owned by the Vulkan provider, which creates it first and destroys it last.
// Create and the destructor run on the provider's thread; afterwards the
// object is only read, from any thread. The debug messenger's callback may
// run on any thread that makes Vulkan calls.

#include <cstdint>
#include <memory>
#include <vector>

#include "qel/core/dynamic_library.h"
#include "qel/core/renderdoc.h"
#include "qel/ui/vulkan/vulkan_api.h"

namespace qel::ui::vulkan {

class VulkanInstance {
 public:
  // The loader, by soname; never a path from a setting or guest data.
  static constexpr char kLoaderName[] = "libvulkan.so.1";

  struct Functions {
    // Loader level.
    PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr = nullptr;
    PFN_vkDestroyInstance vkDestroyInstance = nullptr;
    PFN_vkCreateInstance vkCreateInstance = nullptr;
    PFN_vkEnumerateInstanceExtensionProperties vkEnumerateInstanceExtensionProperties = nullptr;
    PFN_vkEnumerateInstanceLayerProperties vkEnumerateInstanceLayerProperties = nullptr;
    // Null when the loader predates Vulkan 1.1.
    PFN_vkEnumerateInstanceVersion vkEnumerateInstanceVersion = nullptr;

    // Instance level, Vulkan 1.0.
    PFN_vkCreateDevice vkCreateDevice = nullptr;
    PFN_vkDestroyDevice vkDestroyDevice = nullptr;
    PFN_vkEnumerateDeviceExtensionProperties vkEnumerateDeviceExtensionProperties = nullptr;
    PFN_vkEnumeratePhysicalDevices vkEnumeratePhysicalDevices = nullptr;
    PFN_vkGetDeviceProcAddr vkGetDeviceProcAddr = nullptr;
    PFN_vkGetPhysicalDeviceFeatures vkGetPhysicalDeviceFeatures = nullptr;
    PFN_vkGetPhysicalDeviceFormatProperties vkGetPhysicalDeviceFormatProperties = nullptr;
    PFN_vkGetPhysicalDeviceMemoryProperties vkGetPhysicalDeviceMemoryProperties = nullptr;
    PFN_vkGetPhysicalDeviceProperties vkGetPhysicalDeviceProperties = nullptr;
    PFN_vkGetPhysicalDeviceQueueFamilyProperties vkGetPhysicalDeviceQueueFamilyProperties =
        nullptr;

    // VK_KHR_surface.
    PFN_vkDestroySurfaceKHR vkDestroySurfaceKHR = nullptr;
    PFN_vkGetPhysicalDeviceSurfaceCapabilitiesKHR vkGetPhysicalDeviceSurfaceCapabilitiesKHR =
        nullptr;
    PFN_vkGetPhysicalDeviceSurfaceFormatsKHR vkGetPhysicalDeviceSurfaceFormatsKHR = nullptr;
    PFN_vkGetPhysicalDeviceSurfacePresentModesKHR vkGetPhysicalDeviceSurfacePresentModesKHR =
        nullptr;
    PFN_vkGetPhysicalDeviceSurfaceSupportKHR vkGetPhysicalDeviceSurfaceSupportKHR = nullptr;

    // VK_KHR_xlib_surface.
    PFN_vkCreateXlibSurfaceKHR vkCreateXlibSurfaceKHR = nullptr;
    PFN_vkGetPhysicalDeviceXlibPresentationSupportKHR
        vkGetPhysicalDeviceXlibPresentationSupportKHR = nullptr;

    // Core in Vulkan 1.1, else VK_KHR_get_physical_device_properties2, whose
    // KHR-suffixed entry points these slots then hold.
    PFN_vkGetPhysicalDeviceFeatures2 vkGetPhysicalDeviceFeatures2 = nullptr;
    PFN_vkGetPhysicalDeviceMemoryProperties2 vkGetPhysicalDeviceMemoryProperties2 = nullptr;
    PFN_vkGetPhysicalDeviceProperties2 vkGetPhysicalDeviceProperties2 = nullptr;

    // VK_EXT_debug_utils.
    PFN_vkCreateDebugUtilsMessengerEXT vkCreateDebugUtilsMessengerEXT = nullptr;
    PFN_vkDestroyDebugUtilsMessengerEXT vkDestroyDebugUtilsMessengerEXT = nullptr;
    PFN_vkSetDebugUtilsObjectNameEXT vkSetDebugUtilsObjectNameEXT = nullptr;
  };

  // A flag is set when the extension is enabled on the instance;
  // khr_get_physical_device_properties2 also when its functions are core in
  // api_version.
  struct Extensions {
    bool khr_surface = false;
    bool khr_xlib_surface = false;
    bool khr_get_physical_device_properties2 = false;
    bool ext_debug_utils = false;
    bool khr_portability_enumeration = false;
  };

  // with_surface asks for the window-surface extensions and requires that
  // the instance can make surfaces for this host's windows;
  // try_enable_validation enables the Khronos validation layer when the
  // loader offers it. Null after one log line on any failure.
  static std::unique_ptr<VulkanInstance> Create(bool with_surface, bool try_enable_validation);

  ~VulkanInstance();
  VulkanInstance(const VulkanInstance&) = delete;
  VulkanInstance& operator=(const VulkanInstance&) = delete;

  // The physical devices in the loader's order; empty on failure.
  void EnumeratePhysicalDevices(std::vector<VkPhysicalDevice>& devices) const;

  const RenderDocAPI* renderdoc_api() const { return renderdoc_api_.get(); }
  const Functions& functions() const { return functions_; }
  // Packed as VK_MAKE_API_VERSION: the loader's own version, 1.0.0 when it
  // cannot tell.
  std::uint32_t api_version() const { return api_version_; }
  const Extensions& extensions() const { return extensions_; }
  VkInstance instance() const { return instance_; }

 private:
  VulkanInstance() = default;

  bool Initialize(bool with_surface, bool try_enable_validation);
  void CreateDebugMessenger();

  static VkBool32 VKAPI_PTR DebugUtilsMessengerCallback(
      VkDebugUtilsMessageSeverityFlagBitsEXT message_severity,
      VkDebugUtilsMessageTypeFlagsEXT message_types,
      const VkDebugUtilsMessengerCallbackDataEXT* callback_data, void* user_data);

  std::unique_ptr<RenderDocAPI> renderdoc_api_;
  platform::DynamicLibrary loader_;
  Functions functions_;
  std::uint32_t api_version_ = VK_API_VERSION_1_0;
  Extensions extensions_;
  VkInstance instance_ = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT debug_messenger_ = VK_NULL_HANDLE;
};

}  // namespace qel::ui::vulkan
