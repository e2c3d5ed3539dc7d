#pragma once

// The system's Vulkan logical device: one physical device of the
// VulkanInstance, the VkDevice made on it, the device-level entry points
// every device command goes through, its queues with one lock each, and what
// the device offers as the system enabled it (identity, selected limits,
// features, extensions, memory type classes).
//
// Made only by CreateIfSupported, which returns a complete device or null;
// owned by the Vulkan provider, which destroys it after everything made on it
// and before the instance. After creation it is read-only: any thread may
// read it and call through its table. Queue commands (submit, sparse binding,
// present) run while holding the queue's Acquisition.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "qel/ui/vulkan/vulkan_api.h"
#include "qel/ui/vulkan/vulkan_instance.h"

namespace qel::ui::vulkan {

class VulkanDevice {
 public:
  // Identity, the limits the system uses, and the features as enabled (a
  // feature is true only when supported and enabled on the VkDevice, except
  // where noted). Defaults are what the record holds before creation.
  struct Properties {
    // The physical device's version, limited by the instance.
    std::uint32_t apiVersion = VK_API_VERSION_1_0;
    std::uint32_t driverVersion = 0;
    std::uint32_t vendorID = 0;
    std::uint32_t deviceID = 0;
    char deviceName[VK_MAX_PHYSICAL_DEVICE_NAME_SIZE] = {};

    std::uint32_t maxImageDimension2D = 4096;
    std::uint32_t maxImageDimension3D = 256;
    std::uint32_t maxImageDimensionCube = 4096;
    std::uint32_t maxImageArrayLayers = 256;
    std::uint32_t maxStorageBufferRange = 134217728;
    std::uint32_t maxSamplerAllocationCount = 4000;
    std::uint32_t maxPerStageDescriptorSamplers = 16;
    std::uint32_t maxPerStageDescriptorStorageBuffers = 4;
    std::uint32_t maxPerStageDescriptorSampledImages = 16;
    std::uint32_t maxPerStageResources = 128;
    std::uint32_t maxBoundDescriptorSets = 4;
    std::uint32_t maxDescriptorSetUniformBuffersDynamic = 8;
    std::uint32_t maxDescriptorSetStorageBuffersDynamic = 4;
    std::uint32_t maxVertexOutputComponents = 64;
    std::uint32_t maxTessellationEvaluationOutputComponents = 64;
    std::uint32_t maxGeometryInputComponents = 64;
    std::uint32_t maxGeometryOutputComponents = 64;
    std::uint32_t maxFragmentInputComponents = 64;
    std::uint32_t maxFragmentCombinedOutputResources = 4;
    float maxSamplerAnisotropy = 1.0f;
    std::uint32_t maxViewportDimensions[2] = {4096, 4096};
    VkDeviceSize minUniformBufferOffsetAlignment = 256;
    VkDeviceSize minStorageBufferOffsetAlignment = 256;
    std::uint32_t maxTexelBufferElements = 65536;
    VkDeviceSize minTexelBufferOffsetAlignment = 256;
    // Vulkan 1.1 (maintenance3); 0 when the device does not say.
    VkDeviceSize maxMemoryAllocationSize = 0;
    std::uint32_t maxFramebufferWidth = 4096;
    std::uint32_t maxFramebufferHeight = 4096;
    VkSampleCountFlags framebufferColorSampleCounts = VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_4_BIT;
    VkSampleCountFlags framebufferDepthSampleCounts = VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_4_BIT;
    VkSampleCountFlags framebufferStencilSampleCounts =
        VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_4_BIT;
    VkSampleCountFlags framebufferNoAttachmentsSampleCounts =
        VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_4_BIT;
    VkSampleCountFlags sampledImageColorSampleCounts =
        VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_4_BIT;
    VkSampleCountFlags sampledImageIntegerSampleCounts = VK_SAMPLE_COUNT_1_BIT;
    VkSampleCountFlags sampledImageDepthSampleCounts =
        VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_4_BIT;
    VkSampleCountFlags sampledImageStencilSampleCounts =
        VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_4_BIT;
    bool standardSampleLocations = false;
    VkDeviceSize optimalBufferCopyOffsetAlignment = 1;
    VkDeviceSize optimalBufferCopyRowPitchAlignment = 1;
    VkDeviceSize nonCoherentAtomSize = 256;
    bool timestampComputeAndGraphics = false;
    // Nanoseconds per timestamp tick.
    float timestampPeriod = 0.0f;

    // Core features.
    bool robustBufferAccess = false;
    bool fullDrawIndexUint32 = false;
    bool independentBlend = false;
    bool geometryShader = false;
    bool tessellationShader = false;
    bool sampleRateShading = false;
    bool depthClamp = false;
    bool fillModeNonSolid = false;
    bool samplerAnisotropy = false;
    bool occlusionQueryPrecise = false;
    bool vertexPipelineStoresAndAtomics = false;
    bool fragmentStoresAndAtomics = false;
    bool shaderClipDistance = false;
    bool shaderCullDistance = false;
    bool sparseBinding = false;
    bool sparseResidencyBuffer = false;

    // Vulkan 1.2 (samplerMirrorClampToEdge also from its extension).
    bool samplerMirrorClampToEdge = false;
    bool uniformBufferStandardLayout = false;
    bool scalarBlockLayout = false;

    // Portability subset; all true on a device that is not a portability
    // subset device.
    bool constantAlphaColorBlendFactors = false;
    bool imageViewFormatReinterpretation = false;
    bool imageViewFormatSwizzle = false;
    bool pointPolygons = false;
    bool separateStencilMaskRef = false;
    bool shaderSampleRateInterpolationFunctions = false;

    // 0 when the driver properties were not queried.
    VkDriverId driverID = VkDriverId(0);

    // Float controls properties.
    bool shaderSignedZeroInfNanPreserveFloat32 = false;
    bool shaderDenormFlushToZeroFloat32 = false;
    bool shaderRoundingModeRTEFloat32 = false;

    bool fragmentShaderSampleInterlock = false;
    bool fragmentShaderPixelInterlock = false;
    // Vulkan 1.3 or their extensions.
    bool shaderDemoteToHelperInvocation = false;
    bool dynamicRendering = false;
    bool nonSeamlessCubeMap = false;
    bool customBorderColors = false;
    bool customBorderColorWithoutFormat = false;
    std::uint32_t maxCustomBorderColorSamplers = 0;
    bool nullDescriptor = false;
  };

  // Available on the VkDevice: enabled as an extension, or core in
  // apiVersion.
  struct Extensions {
    bool khr_swapchain = false;
    bool khr_push_descriptor = false;
    bool khr_dedicated_allocation = false;
    bool ext_shader_stencil_export = false;
    bool khr_get_memory_requirements2 = false;
    bool khr_image_format_list = false;
    bool khr_sampler_ycbcr_conversion = false;
    bool khr_bind_memory2 = false;
    bool khr_spirv_1_4 = false;
    bool ext_memory_budget = false;
    bool ext_custom_border_color = false;
    bool ext_robustness2 = false;
    bool khr_maintenance4 = false;
    bool khr_dynamic_rendering = false;
    // The native renderer's modules, compiled from HLSL, carry their
    // semantics as UserSemantic decorations (SPV_GOOGLE_hlsl_functionality1
    // and SPV_GOOGLE_decorate_string).
    bool google_hlsl_functionality1 = false;
    bool google_decorate_string = false;
  };

  // Device-level entry points. The groups after the first are null when
  // their extension is absent; the members of promoted groups hold the core
  // or the KHR entry, whichever apiVersion calls for.
  struct Functions {
    // Core Vulkan 1.0.
    PFN_vkAllocateCommandBuffers vkAllocateCommandBuffers = nullptr;
    PFN_vkAllocateDescriptorSets vkAllocateDescriptorSets = nullptr;
    PFN_vkAllocateMemory vkAllocateMemory = nullptr;
    PFN_vkBeginCommandBuffer vkBeginCommandBuffer = nullptr;
    PFN_vkBindBufferMemory vkBindBufferMemory = nullptr;
    PFN_vkBindImageMemory vkBindImageMemory = nullptr;
    PFN_vkCmdBeginRenderPass vkCmdBeginRenderPass = nullptr;
    PFN_vkCmdBindDescriptorSets vkCmdBindDescriptorSets = nullptr;
    PFN_vkCmdBindIndexBuffer vkCmdBindIndexBuffer = nullptr;
    PFN_vkCmdBindPipeline vkCmdBindPipeline = nullptr;
    PFN_vkCmdBindVertexBuffers vkCmdBindVertexBuffers = nullptr;
    PFN_vkCmdClearAttachments vkCmdClearAttachments = nullptr;
    PFN_vkCmdClearColorImage vkCmdClearColorImage = nullptr;
    PFN_vkCmdClearDepthStencilImage vkCmdClearDepthStencilImage = nullptr;
    PFN_vkCmdCopyBuffer vkCmdCopyBuffer = nullptr;
    PFN_vkCmdCopyBufferToImage vkCmdCopyBufferToImage = nullptr;
    PFN_vkCmdCopyImageToBuffer vkCmdCopyImageToBuffer = nullptr;
    PFN_vkCmdCopyQueryPoolResults vkCmdCopyQueryPoolResults = nullptr;
    PFN_vkCmdDispatch vkCmdDispatch = nullptr;
    PFN_vkCmdDraw vkCmdDraw = nullptr;
    PFN_vkCmdDrawIndexed vkCmdDrawIndexed = nullptr;
    PFN_vkCmdEndRenderPass vkCmdEndRenderPass = nullptr;
    PFN_vkCmdBeginQuery vkCmdBeginQuery = nullptr;
    PFN_vkCmdEndQuery vkCmdEndQuery = nullptr;
    PFN_vkCmdPipelineBarrier vkCmdPipelineBarrier = nullptr;
    PFN_vkCmdPushConstants vkCmdPushConstants = nullptr;
    PFN_vkCmdResetQueryPool vkCmdResetQueryPool = nullptr;
    PFN_vkCmdSetBlendConstants vkCmdSetBlendConstants = nullptr;
    PFN_vkCmdSetDepthBias vkCmdSetDepthBias = nullptr;
    PFN_vkCmdSetScissor vkCmdSetScissor = nullptr;
    PFN_vkCmdSetStencilCompareMask vkCmdSetStencilCompareMask = nullptr;
    PFN_vkCmdSetStencilReference vkCmdSetStencilReference = nullptr;
    PFN_vkCmdSetStencilWriteMask vkCmdSetStencilWriteMask = nullptr;
    PFN_vkCmdSetViewport vkCmdSetViewport = nullptr;
    PFN_vkCmdWriteTimestamp vkCmdWriteTimestamp = nullptr;
    PFN_vkCreateBuffer vkCreateBuffer = nullptr;
    PFN_vkCreateBufferView vkCreateBufferView = nullptr;
    PFN_vkCreateCommandPool vkCreateCommandPool = nullptr;
    PFN_vkCreateComputePipelines vkCreateComputePipelines = nullptr;
    PFN_vkCreateDescriptorPool vkCreateDescriptorPool = nullptr;
    PFN_vkCreateDescriptorSetLayout vkCreateDescriptorSetLayout = nullptr;
    PFN_vkCreateFence vkCreateFence = nullptr;
    PFN_vkCreateFramebuffer vkCreateFramebuffer = nullptr;
    PFN_vkCreateGraphicsPipelines vkCreateGraphicsPipelines = nullptr;
    PFN_vkCreateImage vkCreateImage = nullptr;
    PFN_vkCreateImageView vkCreateImageView = nullptr;
    PFN_vkCreatePipelineLayout vkCreatePipelineLayout = nullptr;
    PFN_vkCreateQueryPool vkCreateQueryPool = nullptr;
    PFN_vkCreateRenderPass vkCreateRenderPass = nullptr;
    PFN_vkCreateSampler vkCreateSampler = nullptr;
    PFN_vkCreateSemaphore vkCreateSemaphore = nullptr;
    PFN_vkCreateShaderModule vkCreateShaderModule = nullptr;
    PFN_vkDestroyBuffer vkDestroyBuffer = nullptr;
    PFN_vkDestroyBufferView vkDestroyBufferView = nullptr;
    PFN_vkDestroyCommandPool vkDestroyCommandPool = nullptr;
    PFN_vkDestroyDescriptorPool vkDestroyDescriptorPool = nullptr;
    PFN_vkDestroyDescriptorSetLayout vkDestroyDescriptorSetLayout = nullptr;
    PFN_vkDestroyFence vkDestroyFence = nullptr;
    PFN_vkDestroyFramebuffer vkDestroyFramebuffer = nullptr;
    PFN_vkDestroyImage vkDestroyImage = nullptr;
    PFN_vkDestroyImageView vkDestroyImageView = nullptr;
    PFN_vkDestroyPipeline vkDestroyPipeline = nullptr;
    PFN_vkDestroyPipelineLayout vkDestroyPipelineLayout = nullptr;
    PFN_vkDestroyQueryPool vkDestroyQueryPool = nullptr;
    PFN_vkDestroyRenderPass vkDestroyRenderPass = nullptr;
    PFN_vkDestroySampler vkDestroySampler = nullptr;
    PFN_vkDestroySemaphore vkDestroySemaphore = nullptr;
    PFN_vkDestroyShaderModule vkDestroyShaderModule = nullptr;
    PFN_vkEndCommandBuffer vkEndCommandBuffer = nullptr;
    PFN_vkFlushMappedMemoryRanges vkFlushMappedMemoryRanges = nullptr;
    PFN_vkFreeDescriptorSets vkFreeDescriptorSets = nullptr;
    PFN_vkFreeMemory vkFreeMemory = nullptr;
    PFN_vkGetBufferMemoryRequirements vkGetBufferMemoryRequirements = nullptr;
    PFN_vkGetDeviceQueue vkGetDeviceQueue = nullptr;
    PFN_vkGetFenceStatus vkGetFenceStatus = nullptr;
    PFN_vkGetImageMemoryRequirements vkGetImageMemoryRequirements = nullptr;
    PFN_vkInvalidateMappedMemoryRanges vkInvalidateMappedMemoryRanges = nullptr;
    PFN_vkMapMemory vkMapMemory = nullptr;
    PFN_vkResetCommandPool vkResetCommandPool = nullptr;
    PFN_vkResetDescriptorPool vkResetDescriptorPool = nullptr;
    PFN_vkResetFences vkResetFences = nullptr;
    PFN_vkQueueBindSparse vkQueueBindSparse = nullptr;
    PFN_vkQueueSubmit vkQueueSubmit = nullptr;
    PFN_vkQueueWaitIdle vkQueueWaitIdle = nullptr;
    PFN_vkUnmapMemory vkUnmapMemory = nullptr;
    PFN_vkUpdateDescriptorSets vkUpdateDescriptorSets = nullptr;
    PFN_vkWaitForFences vkWaitForFences = nullptr;

    // khr_swapchain.
    PFN_vkAcquireNextImageKHR vkAcquireNextImageKHR = nullptr;
    PFN_vkCreateSwapchainKHR vkCreateSwapchainKHR = nullptr;
    PFN_vkDestroySwapchainKHR vkDestroySwapchainKHR = nullptr;
    PFN_vkGetSwapchainImagesKHR vkGetSwapchainImagesKHR = nullptr;
    PFN_vkQueuePresentKHR vkQueuePresentKHR = nullptr;

    // khr_push_descriptor.
    PFN_vkCmdPushDescriptorSetKHR vkCmdPushDescriptorSetKHR = nullptr;

    // khr_get_memory_requirements2 (core from 1.1).
    PFN_vkGetBufferMemoryRequirements2 vkGetBufferMemoryRequirements2 = nullptr;
    PFN_vkGetImageMemoryRequirements2 vkGetImageMemoryRequirements2 = nullptr;

    // khr_bind_memory2 (core from 1.1).
    PFN_vkBindBufferMemory2 vkBindBufferMemory2 = nullptr;
    PFN_vkBindImageMemory2 vkBindImageMemory2 = nullptr;

    // khr_maintenance4 (core from 1.3).
    PFN_vkGetDeviceBufferMemoryRequirements vkGetDeviceBufferMemoryRequirements = nullptr;
    PFN_vkGetDeviceImageMemoryRequirements vkGetDeviceImageMemoryRequirements = nullptr;

    // khr_dynamic_rendering (core from 1.3).
    PFN_vkCmdBeginRendering vkCmdBeginRendering = nullptr;
    PFN_vkCmdEndRendering vkCmdEndRendering = nullptr;
  };

  class Queue {
   public:
    // Holds the queue's lock while it lives; move-only.
    class Acquisition {
     public:
      Acquisition(std::mutex& queue_mutex, VkQueue acquired_queue)
          : lock(queue_mutex), queue(acquired_queue) {}
      Acquisition(Acquisition&&) = default;
      Acquisition& operator=(Acquisition&&) = default;

      std::unique_lock<std::mutex> lock;
      VkQueue queue;
    };

    explicit Queue(VkQueue vk_queue) : queue(vk_queue) {}
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    std::mutex mutex;
    VkQueue queue;
  };

  struct QueueFamily {
    // Presentation was asked for and the host says this family can present
    // to its windows. The presenter still checks each surface.
    bool may_support_presentation = false;
    // Empty for a family the system does not use; never more than one.
    std::vector<std::unique_ptr<Queue>> queues;
  };

  // Bit i stands for memory type i.
  struct MemoryTypes {
    std::uint32_t device_local = 0;
    std::uint32_t host_visible = 0;
    std::uint32_t host_coherent = 0;
    std::uint32_t host_cached = 0;
  };

  // Null after a log line when the physical device cannot serve the system
  // or creation fails. with_gpu_emulation: the device also runs the emulated
  // GPU (hard feature requirements, optional features enabled);
  // with_presentation: it must present to windows.
  static std::unique_ptr<VulkanDevice> CreateIfSupported(const VulkanInstance* vulkan_instance,
                                                         VkPhysicalDevice physical_device,
                                                         bool with_gpu_emulation,
                                                         bool with_presentation);

  // Does not wait for the device: every object made on it must be gone.
  ~VulkanDevice();
  VulkanDevice(const VulkanDevice&) = delete;
  VulkanDevice& operator=(const VulkanDevice&) = delete;

  const VulkanInstance* vulkan_instance() const { return vulkan_instance_; }
  VkPhysicalDevice physical_device() const { return physical_device_; }
  const Properties& properties() const { return properties_; }
  const Extensions& extensions() const { return extensions_; }
  VkDevice device() const { return device_; }
  const Functions& functions() const { return functions_; }
  const std::vector<QueueFamily>& queue_families() const { return queue_families_; }
  std::uint32_t queue_family_graphics_compute() const { return queue_family_graphics_compute_; }
  // UINT32_MAX when sparse binding is not used.
  std::uint32_t queue_family_sparse_binding() const { return queue_family_sparse_binding_; }
  const MemoryTypes& memory_types() const { return memory_types_; }

  // Waits while another thread holds the queue. The indices must name a
  // queue that exists.
  Queue::Acquisition AcquireQueue(std::uint32_t family_index, std::uint32_t queue_index) const;

 private:
  class Creation;

  VulkanDevice(const VulkanInstance* vulkan_instance, VkPhysicalDevice physical_device)
      : vulkan_instance_(vulkan_instance), physical_device_(physical_device) {}

  void ClassifyMemoryTypes();

  const VulkanInstance* vulkan_instance_;
  VkPhysicalDevice physical_device_;
  Properties properties_;
  Extensions extensions_;
  VkDevice device_ = VK_NULL_HANDLE;
  Functions functions_;
  std::vector<QueueFamily> queue_families_;
  std::uint32_t queue_family_graphics_compute_ = UINT32_MAX;
  std::uint32_t queue_family_sparse_binding_ = UINT32_MAX;
  MemoryTypes memory_types_;
};

}  // namespace qel::ui::vulkan
