// The Vulkan binding: the renderer's instance, physical device, device and
// graphics queue under XR_KHR_vulkan_enable2.

#include <stdexcept>

#include "qel/graphics/native_rhi.h"
#include "qel/graphics/native_rhi_vulkan.h"
#include "renderer/binding_layouts.h"
#include "renderer/gpu_state.h"
#include "renderer/post_pipelines.h"
#include "vr/openxr_binding.h"
#include "vr/openxr_bridge.h"

#define XR_USE_GRAPHICS_API_VULKAN
#include <openxr/openxr_platform.h>

namespace sorvane::vr {

namespace {

class VulkanBinding final : public GraphicsBinding {
 public:
  VulkanBinding(qel::graphics::nrhi::Device* device,
                const qel::graphics::vulkan::NativeRhiVulkanHandles& handles)
      : device_(device), handles_(handles) {}
  ~VulkanBinding() override { Release(); }

  const char* api_name() const override { return "Vulkan"; }
  const char* extension_name() const override { return XR_KHR_VULKAN_ENABLE2_EXTENSION_NAME; }

  void ResolveFunctions(Bridge& bridge) override {
    ResolveXrFunction("xrGetVulkanGraphicsRequirements2KHR", &get_requirements_, bridge.instance);
    ResolveXrFunction("xrGetVulkanGraphicsDevice2KHR", &get_device_, bridge.instance);
  }

  void CheckDevice(Bridge& bridge) override {
    auto requirements =
        XrStruct<XrGraphicsRequirementsVulkanKHR>(XR_TYPE_GRAPHICS_REQUIREMENTS_VULKAN_KHR);
    CheckXrResult(get_requirements_(bridge.instance, bridge.system_id, &requirements),
                  "Vulkan requirements");
    auto get_info =
        XrStruct<XrVulkanGraphicsDeviceGetInfoKHR>(XR_TYPE_VULKAN_GRAPHICS_DEVICE_GET_INFO_KHR);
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
    const XrVersion required =
        XR_MAKE_VERSION(XR_VERSION_MAJOR(requirements.minApiVersionSupported),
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

  // The blit pipeline on the renderer's device, drawing into the
  // swapchain's images through views of their unorm format (the pixel shader
  // decodes sRGB itself where the swapchain encodes).
  void CreateBlitObjects(Bridge& /*bridge*/) override {
    namespace nrhi = qel::graphics::nrhi;
    // The renderer's scene layout (b0 constants, t0, the linear clamping
    // s1); made here when the renderer has not made it yet. A native device
    // keeps its layouts for its life.
    layout_ = native_scene::gpu_state.scene_layout;
    if (layout_ == nullptr) {
      layout_ = device_->CreateBindingLayout(native_scene::SceneBindingLayoutDesc());
    }
    if (layout_ == nullptr) throw std::runtime_error("XR root signature");
    nrhi::Shader* vertex = native_scene::CreateProgramShader(
        *device_, nrhi::ShaderDesc::kStageVertex, "xr_blit.hlsl", "vs", nullptr);
    nrhi::Shader* pixel = native_scene::CreateProgramShader(*device_, nrhi::ShaderDesc::kStagePixel,
                                                            "xr_blit.hlsl", "ps", nullptr);
    if (vertex == nullptr || pixel == nullptr) {
      if (vertex != nullptr) device_->DestroyShader(vertex);
      if (pixel != nullptr) device_->DestroyShader(pixel);
      throw std::runtime_error(vertex == nullptr ? "XR vertex shader" : "XR pixel shader");
    }
    nrhi::GraphicsPipelineDesc desc;
    desc.binding_layout = layout_;
    desc.vertex_shader = vertex;
    desc.pixel_shader = pixel;
    desc.color_write_mask = nrhi::GraphicsPipelineDesc::kWriteAll;
    desc.depth_test = false;
    desc.depth_write = false;
    desc.depth_compare = nrhi::GraphicsPipelineDesc::kCompareAlways;
    desc.cull_mode = nrhi::GraphicsPipelineDesc::kCullNone;
    desc.depth_clip = true;
    desc.color_format = nrhi::Format::RGBA8_UNORM;
    desc.depth_format = nrhi::Format::NONE;
    desc.sample_count = 1;
    pipeline_ = device_->CreateGraphicsPipeline(desc);
    device_->DestroyShader(vertex);
    device_->DestroyShader(pixel);
    if (pipeline_ == nullptr) throw std::runtime_error("XR blit PSO");
  }

  void Release() override {
    if (pipeline_ != nullptr) device_->DestroyPipeline(pipeline_);
    pipeline_ = nullptr;
    layout_ = nullptr;
  }

  bool has_blit_pipeline() const override { return pipeline_ != nullptr; }

 private:
  qel::graphics::nrhi::Device* device_;
  qel::graphics::vulkan::NativeRhiVulkanHandles handles_;
  qel::graphics::nrhi::BindingLayout* layout_ = nullptr;
  qel::graphics::nrhi::Pipeline* pipeline_ = nullptr;
  PFN_xrGetVulkanGraphicsRequirements2KHR get_requirements_ = nullptr;
  PFN_xrGetVulkanGraphicsDevice2KHR get_device_ = nullptr;
  XrGraphicsBindingVulkan2KHR binding_{};
};

}  // namespace

std::unique_ptr<GraphicsBinding> MakeVulkanBinding(
    const qel::graphics::NativeGuestOutputRenderContext& ctx) {
  qel::graphics::vulkan::NativeRhiVulkanHandles handles;
  if (!qel::graphics::vulkan::GetNativeRhiVulkanHandles(ctx.device, &handles)) return nullptr;
  return std::make_unique<VulkanBinding>(ctx.device, handles);
}

}  // namespace sorvane::vr
