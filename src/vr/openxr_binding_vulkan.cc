// The Vulkan binding: the renderer's instance, physical device, device and
// graphics queue under XR_KHR_vulkan_enable2.

#include <stdexcept>

#include "qel/graphics/native_rhi.h"
#include "qel/graphics/native_rhi_vulkan.h"
#include "vr/openxr_binding.h"
#include "vr/openxr_bridge.h"

#define XR_USE_GRAPHICS_API_VULKAN
#include <openxr/openxr_platform.h>

namespace sorvane::vr {

namespace {

class VulkanBinding final : public GraphicsBinding {
 public:
  explicit VulkanBinding(const qel::graphics::vulkan::NativeRhiVulkanHandles& handles)
      : handles_(handles) {}

  const char* api_name() const override { return "Vulkan"; }
  const char* extension_name() const override { return XR_KHR_VULKAN_ENABLE2_EXTENSION_NAME; }

  void ResolveFunctions(Bridge& bridge) override {
    ResolveXrFunction("xrGetVulkanGraphicsRequirements2KHR", &get_requirements_, bridge.instance);
    ResolveXrFunction("xrGetVulkanGraphicsDevice2KHR", &get_device_, bridge.instance);
  }

  void CheckDevice(Bridge& bridge) override {
    auto requirements = XrStruct<XrGraphicsRequirementsVulkanKHR>(XR_TYPE_GRAPHICS_REQUIREMENTS_VULKAN_KHR);
    CheckXrResult(get_requirements_(bridge.instance, bridge.system_id, &requirements),
                  "Vulkan requirements");
    auto get_info = XrStruct<XrVulkanGraphicsDeviceGetInfoKHR>(XR_TYPE_VULKAN_GRAPHICS_DEVICE_GET_INFO_KHR);
    get_info.systemId = bridge.system_id;
    get_info.vulkanInstance = handles_.instance;
    VkPhysicalDevice runtime_device = VK_NULL_HANDLE;
    CheckXrResult(get_device_(bridge.instance, &get_info, &runtime_device), "Vulkan device");
    if (runtime_device != handles_.physical_device) {
      throw std::runtime_error(
          "Game GPU differs from the OpenXR runtime GPU; select the headset GPU and restart");
    }
    // OpenXR versions put major.minor in the top 32 bits; Vulkan packs them
    // into 10 bits and up.
    const std::uint32_t api = handles_.vulkan_device->properties().apiVersion;
    const XrVersion device_version =
        XR_MAKE_VERSION(VK_API_VERSION_MAJOR(api), VK_API_VERSION_MINOR(api), 0);
    const XrVersion required = XR_MAKE_VERSION(XR_VERSION_MAJOR(requirements.minApiVersionSupported),
                                               XR_VERSION_MINOR(requirements.minApiVersionSupported), 0);
    if (device_version < required) throw std::runtime_error("Insufficient Vulkan version");
  }

  const void* SessionBinding() override {
    binding_ = XrStruct<XrGraphicsBindingVulkan2KHR>(XR_TYPE_GRAPHICS_BINDING_VULKAN2_KHR);
    binding_.instance = handles_.instance;
    binding_.physicalDevice = handles_.physical_device;
    binding_.device = handles_.device;
    binding_.queueFamilyIndex = handles_.queue_family_index;
    binding_.queueIndex = handles_.queue_index;
    return &binding_;
  }

  std::int64_t ChooseFormat(const std::vector<std::int64_t>& formats) const override {
    for (std::int64_t wanted : {VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_B8G8R8A8_SRGB,
                                VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_B8G8R8A8_UNORM}) {
      for (std::int64_t offered : formats) {
        if (offered == wanted) return wanted;
      }
    }
    return 0;
  }

  void CreateBlitObjects(Bridge& /*bridge*/) override {}

  void Release() override {}

 private:
  qel::graphics::vulkan::NativeRhiVulkanHandles handles_;
  PFN_xrGetVulkanGraphicsRequirements2KHR get_requirements_ = nullptr;
  PFN_xrGetVulkanGraphicsDevice2KHR get_device_ = nullptr;
  XrGraphicsBindingVulkan2KHR binding_{};
};

}  // namespace

std::unique_ptr<GraphicsBinding> MakeVulkanBinding(
    const qel::graphics::NativeGuestOutputRenderContext& ctx) {
  qel::graphics::vulkan::NativeRhiVulkanHandles handles;
  if (!qel::graphics::vulkan::GetNativeRhiVulkanHandles(ctx.device, &handles)) return nullptr;
  return std::make_unique<VulkanBinding>(handles);
}

}  // namespace sorvane::vr
