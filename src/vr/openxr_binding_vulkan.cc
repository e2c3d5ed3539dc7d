// The Vulkan binding: the renderer's instance, physical device, device and
// graphics queue under XR_KHR_vulkan_enable2.

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "qel/graphics/native_rhi.h"
#include "qel/graphics/native_rhi_vulkan.h"
#include "qel/ui/vulkan/vulkan_device.h"
#include "qel/ui/vulkan/vulkan_util.h"
#include "vr/openxr_binding.h"
#include "vr/openxr_bridge.h"
#include "xr_blit_vulkan_ps.h"
#include "xr_blit_vulkan_vs.h"

#define XR_USE_GRAPHICS_API_VULKAN
#include <openxr/openxr_platform.h>

namespace sorvane::vr {

namespace {

// Copies the game's output into the headset's swapchain images by drawing a triangle per eye on
// the renderer's own device and queue. Bring-up resolves the entry points, checks the device,
// hands out the session structure, picks a format and builds the blit objects, each step resting
// on the ones before. Each frame then takes LockQueue, which also stores the queue that SubmitBlit
// submits on. WaitForBlit must report that copy done before the next SubmitBlit, because both
// reuse one command buffer, fence, descriptor set and constant buffer.
class VulkanBinding final : public GraphicsBinding {
 public:
  explicit VulkanBinding(const qel::graphics::vulkan::NativeRhiVulkanHandles& handles)
      : handles_(handles) {}
  // The class is final, so the virtual call lands in this Release. It goes through the device's
  // function table, so the renderer's device must outlive the binding. After an earlier Release
  // that ran to its end, this one finds null handles and does nothing.
  ~VulkanBinding() override { Release(); }

  const char* api_name() const override { return "Vulkan"; }
  const char* extension_name() const override { return XR_KHR_VULKAN_ENABLE2_EXTENSION_NAME; }

  // Fills the two function pointers that CheckDevice calls, so it has to run first, with
  // bridge.instance already created. These are extension functions, which the loader gives out per
  // instance.
  void ResolveFunctions(Bridge& bridge) override {
    ResolveXrFunction("xrGetVulkanGraphicsRequirements2KHR", &get_requirements_, bridge.instance);
    ResolveXrFunction("xrGetVulkanGraphicsDevice2KHR", &get_device_, bridge.instance);
  }

  // Throws unless the renderer's existing device can serve the runtime. The two runtime calls are
  // needed even where the answers are known in advance: XR_KHR_vulkan_enable2 expects the
  // requirements to be queried before a session is created.
  void CheckDevice(Bridge& bridge) override {
    auto requirements =
        XrStruct<XrGraphicsRequirementsVulkanKHR>(XR_TYPE_GRAPHICS_REQUIREMENTS_VULKAN_KHR);
    CheckXrResult(get_requirements_(bridge.instance, bridge.system_id, &requirements),
                  "Vulkan requirements");
    auto get_info =
        XrStruct<XrVulkanGraphicsDeviceGetInfoKHR>(XR_TYPE_VULKAN_GRAPHICS_DEVICE_GET_INFO_KHR);
    get_info.systemId = bridge.system_id;
    // The runtime answers with a physical device of this instance. Physical device handles can be
    // compared only within one VkInstance, so the test below depends on passing the renderer's
    // own.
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
    // Both sides are rebuilt with a patch of 0, so only major and minor count. A device at 1.1.0
    // meets a minimum of 1.1.50, while 1.0.200 does not. Comparing the raw numbers would be
    // meaningless, since the two packings differ.
    const XrVersion device_version =
        XR_MAKE_VERSION(VK_API_VERSION_MAJOR(api), VK_API_VERSION_MINOR(api), 0);
    const XrVersion required =
        XR_MAKE_VERSION(XR_VERSION_MAJOR(requirements.minApiVersionSupported),
                        XR_VERSION_MINOR(requirements.minApiVersionSupported), 0);
    if (device_version < required) throw std::runtime_error("Insufficient Vulkan version");
  }

  // Returns a pointer to a member, so the structure stays valid for session creation as long as
  // the binding lives. A second call rewrites the same storage. The queue named here is the
  // renderer's, which is why runtime calls that may use it run under LockQueue.
  const void* SessionBinding() override {
    binding_ = XrStruct<XrGraphicsBindingVulkan2KHR>(XR_TYPE_GRAPHICS_BINDING_VULKAN2_KHR);
    binding_.instance = handles_.instance;
    binding_.physicalDevice = handles_.physical_device;
    binding_.device = handles_.device;
    binding_.queueFamilyIndex = handles_.queue_family_index;
    binding_.queueIndex = handles_.queue_index;
    return &binding_;
  }

  // The outer loop walks this list of preferences, so the order in which the runtime offers its
  // formats does not matter. Given R8G8B8A8_UNORM first and B8G8R8A8_SRGB second, it returns
  // B8G8R8A8_SRGB, as both sRGB formats rank above the plain ones. An empty list gives 0, which is
  // VK_FORMAT_UNDEFINED.
  std::int64_t ChooseFormat(const std::vector<std::int64_t>& formats) const override {
    for (std::int64_t wanted : {VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_B8G8R8A8_SRGB,
                                VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_B8G8R8A8_UNORM}) {
      for (std::int64_t offered : formats) {
        if (offered == wanted) return wanted;
      }
    }
    return 0;
  }

  // The blit: a pipeline drawing one full-screen triangle into a view of
  // the swapchain's own format (an sRGB swapchain encodes the decoded
  // colour on write), its descriptor set (the eye constants at a dynamic
  // offset, the output, the sampler), and the command pool, buffer and
  // fence of the copy.
  void CreateBlitObjects(Bridge& bridge) override {
    // Runs with the handles null, on a new binding or after a completed Release, because every
    // creation below overwrites its member. If a step throws, the handles made so far stay in the
    // members and Release destroys just those.
    const auto& dfn = handles_.vulkan_device->functions();
    const VkDevice device = handles_.device;
    // The render pass, the pipeline and each frame's target views all use this format, so the
    // bridge must have chosen its swapchain format by now. A change of format later needs these
    // objects built again.
    format_ = static_cast<VkFormat>(bridge.swapchain_format);

    VkDescriptorSetLayoutBinding bindings[3] = {};
    // The binding numbers 0, 1 and 2 are shared with the fragment shader and with the descriptor
    // writes here and in SubmitBlit; change them together. The dynamic type lets one descriptor
    // set serve both eyes, with the offset supplied at bind time.
    bindings[0] = {0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1, VK_SHADER_STAGE_FRAGMENT_BIT,
                   nullptr};
    bindings[1] = {1, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    bindings[2] = {2, VK_DESCRIPTOR_TYPE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo set_layout_info = {};
    set_layout_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    set_layout_info.bindingCount = 3;
    set_layout_info.pBindings = bindings;
    Check(dfn.vkCreateDescriptorSetLayout(device, &set_layout_info, nullptr, &set_layout_),
          "XR root signature");
    VkPipelineLayoutCreateInfo layout_info = {};
    layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &set_layout_;
    Check(dfn.vkCreatePipelineLayout(device, &layout_info, nullptr, &pipeline_layout_),
          "XR root signature");

    VkAttachmentDescription attachment = {};
    attachment.format = format_;
    attachment.samples = VK_SAMPLE_COUNT_1_BIT;
    // The old contents need not be loaded, because the triangle covers the whole target. A draw
    // that left pixels untouched would show undefined data there and would need a different load
    // operation.
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // The runtime hands its images out and takes them back in this layout.
    attachment.initialLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // Initial, subpass and final layouts are the same, so the pass does no layout transition and
    // the swapchain images need no barriers of their own in SubmitBlit.
    attachment.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    VkAttachmentReference color = {0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass = {};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &color;
    VkRenderPassCreateInfo pass_info = {};
    pass_info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    pass_info.attachmentCount = 1;
    pass_info.pAttachments = &attachment;
    pass_info.subpassCount = 1;
    pass_info.pSubpasses = &subpass;
    Check(dfn.vkCreateRenderPass(device, &pass_info, nullptr, &render_pass_), "XR RTV heap");

    VkSamplerCreateInfo sampler_info = {};
    sampler_info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    sampler_info.magFilter = VK_FILTER_LINEAR;
    sampler_info.minFilter = VK_FILTER_LINEAR;
    sampler_info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    // Clamping keeps linear filtering at the border from blending in the opposite edge of the
    // output.
    sampler_info.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler_info.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler_info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler_info.maxLod = 0.0f;
    Check(dfn.vkCreateSampler(device, &sampler_info, nullptr, &sampler_), "XR SRV heap");

    // Needs the pipeline layout and render pass created above; both are baked into the pipeline.
    CreatePipeline();

    VkDescriptorPoolSize sizes[3] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1},
                                     {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1},
                                     {VK_DESCRIPTOR_TYPE_SAMPLER, 1}};
    VkDescriptorPoolCreateInfo pool_info = {};
    pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    // A single set is enough because only one copy is ever in flight. Overlapping copies would
    // need a set each, as a set must not be rewritten while the GPU may still read it.
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 3;
    pool_info.pPoolSizes = sizes;
    Check(dfn.vkCreateDescriptorPool(device, &pool_info, nullptr, &descriptor_pool_),
          "XR SRV heap");
    VkDescriptorSetAllocateInfo set_info = {};
    set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    set_info.descriptorPool = descriptor_pool_;
    set_info.descriptorSetCount = 1;
    set_info.pSetLayouts = &set_layout_;
    Check(dfn.vkAllocateDescriptorSets(device, &set_info, &descriptor_set_), "XR SRV heap");

    // Two eyes' constants, each at an offset every device accepts.
    const VkDeviceSize alignment =
        handles_.vulkan_device->properties().minUniformBufferOffsetAlignment;
    // Rounds the 16 bytes of constants (four floats) up to a multiple of the device's alignment.
    // With an alignment of 64, (16 + 63) / 64 * 64 gives 64; with 256 it gives 256; with 4 it
    // stays 16. A dynamic offset that is not such a multiple is invalid.
    constant_stride_ = (16 + alignment - 1) / alignment * alignment;
    // Holds exactly two strides, so SubmitBlit must not be given more than two targets.
    if (!qel::ui::vulkan::util::CreateDedicatedAllocationBuffer(
            handles_.vulkan_device, constant_stride_ * 2, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT,
            qel::ui::vulkan::util::MemoryPurpose::kUpload, constant_buffer_, constant_memory_,
            &constant_memory_type_, &constant_memory_size_)) {
      throw std::runtime_error("XR constants");
    }
    // Stays mapped until Release frees the memory, which also ends the mapping. SubmitBlit can
    // then write the constants without mapping each frame.
    Check(dfn.vkMapMemory(device, constant_memory_, 0, VK_WHOLE_SIZE, 0, &constants_mapped_),
          "XR constants");
    // The range covers one eye's 16 bytes, not the whole buffer. The dynamic offset is added to
    // the base of 0, so with a stride of 64 the second eye reads bytes 64 to 79.
    VkDescriptorBufferInfo buffer_info = {constant_buffer_, 0, 16};
    VkDescriptorImageInfo sampler_image_info = {sampler_, VK_NULL_HANDLE,
                                                VK_IMAGE_LAYOUT_UNDEFINED};
    // Only the constants and the sampler are written here, since they stay the same for the life
    // of the set. Binding 1, the output image, gets a new view with every copy and is written in
    // SubmitBlit before the set is used.
    VkWriteDescriptorSet writes[2] = {};
    writes[0].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    writes[0].dstSet = descriptor_set_;
    writes[0].dstBinding = 0;
    writes[0].descriptorCount = 1;
    writes[0].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
    writes[0].pBufferInfo = &buffer_info;
    writes[1].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    writes[1].dstSet = descriptor_set_;
    writes[1].dstBinding = 2;
    writes[1].descriptorCount = 1;
    writes[1].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
    writes[1].pImageInfo = &sampler_image_info;
    dfn.vkUpdateDescriptorSets(device, 2, writes, 0, nullptr);

    VkCommandPoolCreateInfo command_pool_info = {};
    command_pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Without the flag for resetting single command buffers, the one buffer can be recorded again
    // only after the whole pool is reset, as SubmitBlit does.
    command_pool_info.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    command_pool_info.queueFamilyIndex = handles_.queue_family_index;
    Check(dfn.vkCreateCommandPool(device, &command_pool_info, nullptr, &command_pool_),
          "XR command allocator");
    VkCommandBufferAllocateInfo command_info = {};
    command_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    command_info.commandPool = command_pool_;
    command_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    command_info.commandBufferCount = 1;
    Check(dfn.vkAllocateCommandBuffers(device, &command_info, &command_buffer_), "XR command list");
    // Created unsignalled. Waiting on it before the first submission would just time out, which is
    // why WaitForBlit looks at in_flight_ first.
    VkFenceCreateInfo fence_info = {};
    fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    Check(dfn.vkCreateFence(device, &fence_info, nullptr, &fence_), "XR fence");
  }

  // Covers the two sRGB formats that ChooseFormat can return. Adding another sRGB format there
  // means adding it here, or the copy would skip decoding and the swapchain would encode the
  // colour twice.
  bool IsSrgbFormat(std::int64_t format) const override {
    return format == VK_FORMAT_R8G8B8A8_SRGB || format == VK_FORMAT_B8G8R8A8_SRGB;
  }

  std::unique_lock<std::mutex> LockQueue() override {
    qel::ui::vulkan::VulkanDevice::Queue::Acquisition acquisition = handles_.AcquireQueue();
    // Kept for SubmitBlit, which submits on this handle and does not lock by itself. It should be
    // used only while the returned lock is held.
    queue_ = acquisition.queue;
    // The move is required: a unique_lock cannot be copied, and a member of a local is not moved
    // implicitly on return.
    return std::move(acquisition.lock);
  }

  // Records and submits one command buffer for all eyes, then returns without waiting. The caller
  // must have seen WaitForBlit return true for the previous copy, because the views, pool, fence,
  // descriptor and constants are all reused from here on. A throw before the submission leaves
  // in_flight_ false, and any views already stored are freed by the next call or by Release.
  void SubmitBlit(Bridge& bridge, const qel::graphics::NativeGuestOutputRenderContext& ctx,
                  const BlitTarget* targets, std::uint32_t count) override {
    const auto& dfn = handles_.vulkan_device->functions();
    const VkDevice device = handles_.device;
    qel::graphics::vulkan::NativeRhiVulkanImage source;
    if (!qel::graphics::vulkan::GetNativeRhiVulkanImage(ctx.output, &source) ||
        source.image == VK_NULL_HANDLE) {
      throw std::runtime_error("XR output image");
    }
    // The previous copy was seen complete: its views and framebuffers go.
    DestroyFrameObjects();
    Check(dfn.vkResetCommandPool(device, command_pool_, 0), "XR allocator reset");
    // The fence is still signalled from the last finished copy. Left that way, the wait for this
    // copy would return at once.
    Check(dfn.vkResetFences(device, 1, &fence_), "XR list reset");

    // The output's view and the eyes' constants, rewritten in place.
    VkImageViewCreateInfo view_info = {};
    view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view_info.image = source.image;
    view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view_info.format = source.format;
    // Mip level 0 and array layer 0 only, whatever else the image holds.
    view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView source_view = VK_NULL_HANDLE;
    Check(dfn.vkCreateImageView(device, &view_info, nullptr, &source_view), "XR SRV");
    // Stored as soon as it exists, so that a throw in a later step cannot lose it. The target
    // views and framebuffers below follow the same rule.
    frame_views_.push_back(source_view);
    VkDescriptorImageInfo image_info = {VK_NULL_HANDLE, source_view,
                                        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet write = {};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = descriptor_set_;
    write.dstBinding = 1;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    write.pImageInfo = &image_info;
    // Must come before the set is bound in the command buffer: updating a plain descriptor set
    // after that would invalidate the recording.
    dfn.vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);
    for (std::uint32_t e = 0; e < count; ++e) {
      // Eye e starts at e * constant_stride_, the same figure passed as the dynamic offset when
      // its draw is recorded. The two must agree, or an eye is drawn with the wrong constants.
      std::memcpy(static_cast<std::uint8_t*>(constants_mapped_) + e * constant_stride_,
                  targets[e].constants, sizeof(targets[e].constants));
    }
    // On memory that is not host coherent, the GPU sees these writes only after a flush, so it
    // belongs between the copies above and the submission.
    qel::ui::vulkan::util::FlushMappedMemoryRange(handles_.vulkan_device, constant_memory_,
                                                  constant_memory_type_, 0, constant_memory_size_);

    VkCommandBufferBeginInfo begin = {};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    Check(dfn.vkBeginCommandBuffer(command_buffer_, &begin), "XR list reset");
    // The output as the native device left it; moved to a readable layout
    // only when it is not in one. Either way the frame's writes are made
    // visible to the copy's reads.
    const bool transition = source.layout != VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    VkImageMemoryBarrier barrier = {};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    barrier.oldLayout = source.layout;
    barrier.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = source.image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0,
                                VK_REMAINING_ARRAY_LAYERS};
    if (transition) {
      dfn.vkCmdPipelineBarrier(command_buffer_, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                               VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                               &barrier);
      // Counted when the move is recorded, so an output that is already readable leaves the number
      // unchanged.
      ++source_transitions_;
    }

    // Flipped, as the native device draws: the shader's clip space has y up.
    const VkViewport viewport = {
        0.0f, float(bridge.eye_height), float(bridge.eye_width), -float(bridge.eye_height), 0.0f,
        1.0f};
    const VkRect2D scissor = {{0, 0}, {bridge.eye_width, bridge.eye_height}};
    for (std::uint32_t e = 0; e < count; ++e) {
      VkImageViewCreateInfo target_info = {};
      target_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
      // The handle travels through the bridge as a plain 64-bit number and is turned back here.
      // The image belongs to the swapchain; only the view made from it is ours to destroy.
      target_info.image = reinterpret_cast<VkImage>(targets[e].image);
      target_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
      target_info.format = format_;
      target_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
      VkImageView target_view = VK_NULL_HANDLE;
      Check(dfn.vkCreateImageView(device, &target_info, nullptr, &target_view), "XR RTV");
      frame_views_.push_back(target_view);
      VkFramebufferCreateInfo framebuffer_info = {};
      framebuffer_info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
      // A framebuffer works only with a compatible render pass, which is why the view above uses
      // format_, the format the pass was built with.
      framebuffer_info.renderPass = render_pass_;
      framebuffer_info.attachmentCount = 1;
      framebuffer_info.pAttachments = &target_view;
      framebuffer_info.width = bridge.eye_width;
      framebuffer_info.height = bridge.eye_height;
      framebuffer_info.layers = 1;
      VkFramebuffer framebuffer = VK_NULL_HANDLE;
      Check(dfn.vkCreateFramebuffer(device, &framebuffer_info, nullptr, &framebuffer), "XR RTV");
      frame_framebuffers_.push_back(framebuffer);

      VkRenderPassBeginInfo pass = {};
      pass.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
      pass.renderPass = render_pass_;
      pass.framebuffer = framebuffer;
      pass.renderArea = scissor;
      dfn.vkCmdBeginRenderPass(command_buffer_, &pass, VK_SUBPASS_CONTENTS_INLINE);
      dfn.vkCmdBindPipeline(command_buffer_, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_);
      // One offset for the set's one dynamic binding. At a stride of 256 the eyes pass 0 and 256.
      const std::uint32_t offset = static_cast<std::uint32_t>(e * constant_stride_);
      dfn.vkCmdBindDescriptorSets(command_buffer_, VK_PIPELINE_BIND_POINT_GRAPHICS,
                                  pipeline_layout_, 0, 1, &descriptor_set_, 1, &offset);
      dfn.vkCmdSetViewport(command_buffer_, 0, 1, &viewport);
      dfn.vkCmdSetScissor(command_buffer_, 0, 1, &scissor);
      // Three vertices with no vertex buffer bound; the vertex shader has only its built-in inputs
      // to place them by.
      dfn.vkCmdDraw(command_buffer_, 3, 1, 0, 0);
      dfn.vkCmdEndRenderPass(command_buffer_);
    }
    // Back to the layout the native device tracks (one it never left
    // defined stays readable: its next use discards it anyway).
    if (transition && source.layout != VK_IMAGE_LAYOUT_UNDEFINED &&
        source.layout != VK_IMAGE_LAYOUT_PREINITIALIZED) {
      // Reuses the first barrier in the other direction: an output found in
      // COLOR_ATTACHMENT_OPTIMAL returns to it. UNDEFINED and PREINITIALIZED are excluded above
      // because Vulkan does not allow a transition into either. The masks make later work on the
      // image wait until the copy has read it.
      std::swap(barrier.oldLayout, barrier.newLayout);
      barrier.srcAccessMask = VK_ACCESS_SHADER_READ_BIT;
      barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
      dfn.vkCmdPipelineBarrier(command_buffer_, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                               VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0, nullptr, 1,
                               &barrier);
    }
    Check(dfn.vkEndCommandBuffer(command_buffer_), "XR close blit");
    VkSubmitInfo submit = {};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &command_buffer_;
    Check(dfn.vkQueueSubmit(queue_, 1, &submit, fence_), "XR signal");
    // Set only after the submission succeeded. Otherwise a wait would run on a fence that nothing
    // is going to signal.
    in_flight_ = true;
  }

  // Returns true at once when nothing is pending, including before the first copy. A timeout and
  // an error such as a lost device both return false and leave in_flight_ set, so the objects
  // still count as in use and the caller may wait again.
  bool WaitForBlit(std::uint32_t timeout_ms) override {
    if (!in_flight_) return true;
    const auto& dfn = handles_.vulkan_device->functions();
    const VkResult result = dfn.vkWaitForFences(handles_.device, 1, &fence_, VK_TRUE,
                                                std::uint64_t{timeout_ms} * 1'000'000);
    if (result != VK_SUCCESS) return false;
    in_flight_ = false;
    return true;
  }

  std::uint64_t source_transitions() const override { return source_transitions_; }

  // Works on a partly built binding, as null handles are skipped, and may be called again. If the
  // wait fails, everything is kept and in_flight_ stays true, so a later call, the destructor's
  // included, waits up to five seconds once more.
  void Release() override {
    const auto& dfn = handles_.vulkan_device->functions();
    const VkDevice device = handles_.device;
    // A copy that does not finish keeps what it uses: freeing objects the
    // GPU still reads is worse than leaking them.
    if (in_flight_ && !WaitForBlit(5000)) return;
    DestroyFrameObjects();
    if (fence_ != VK_NULL_HANDLE) dfn.vkDestroyFence(device, fence_, nullptr);
    // Destroying the pool also frees its command buffer, and destroying the descriptor pool below
    // frees its set. That is why those two handles are only cleared, not destroyed.
    if (command_pool_ != VK_NULL_HANDLE) dfn.vkDestroyCommandPool(device, command_pool_, nullptr);
    if (constant_buffer_ != VK_NULL_HANDLE) dfn.vkDestroyBuffer(device, constant_buffer_, nullptr);
    if (constant_memory_ != VK_NULL_HANDLE) dfn.vkFreeMemory(device, constant_memory_, nullptr);
    if (descriptor_pool_ != VK_NULL_HANDLE) {
      dfn.vkDestroyDescriptorPool(device, descriptor_pool_, nullptr);
    }
    if (pipeline_ != VK_NULL_HANDLE) dfn.vkDestroyPipeline(device, pipeline_, nullptr);
    if (sampler_ != VK_NULL_HANDLE) dfn.vkDestroySampler(device, sampler_, nullptr);
    if (render_pass_ != VK_NULL_HANDLE) dfn.vkDestroyRenderPass(device, render_pass_, nullptr);
    if (pipeline_layout_ != VK_NULL_HANDLE) {
      dfn.vkDestroyPipelineLayout(device, pipeline_layout_, nullptr);
    }
    if (set_layout_ != VK_NULL_HANDLE) {
      dfn.vkDestroyDescriptorSetLayout(device, set_layout_, nullptr);
    }
    // Clearing the handles is what makes a second Release harmless and has_blit_pipeline report
    // false afterwards.
    fence_ = VK_NULL_HANDLE;
    command_pool_ = VK_NULL_HANDLE;
    command_buffer_ = VK_NULL_HANDLE;
    constant_buffer_ = VK_NULL_HANDLE;
    constant_memory_ = VK_NULL_HANDLE;
    constants_mapped_ = nullptr;
    descriptor_pool_ = VK_NULL_HANDLE;
    descriptor_set_ = VK_NULL_HANDLE;
    pipeline_ = VK_NULL_HANDLE;
    sampler_ = VK_NULL_HANDLE;
    render_pass_ = VK_NULL_HANDLE;
    pipeline_layout_ = VK_NULL_HANDLE;
    set_layout_ = VK_NULL_HANDLE;
  }

  bool has_blit_pipeline() const override { return pipeline_ != VK_NULL_HANDLE; }

 private:
  // Any result other than VK_SUCCESS throws, including the positive status codes. A device lost on
  // submission reads "XR signal VkResult=-4". Several steps share one text, so the text alone may
  // not tell which call failed.
  static void Check(VkResult result, const char* what) {
    if (result != VK_SUCCESS) {
      throw std::runtime_error(std::string(what) + " VkResult=" + std::to_string(result));
    }
  }

  // Builds the one pipeline for both eyes from the embedded SPIR-V. Either pipeline_ is valid on
  // return or the call throws with it null, and the shader modules are destroyed in both cases.
  void CreatePipeline() {
    const auto& dfn = handles_.vulkan_device->functions();
    const VkDevice device = handles_.device;
    VkShaderModule modules[2] = {};
    const std::uint32_t* code[2] = {xr_blit_vulkan_vs_spirv, xr_blit_vulkan_ps_spirv};
    // sizeof gives the byte count that codeSize expects. This works only while the shader symbols
    // are real arrays, not pointers.
    const std::size_t sizes[2] = {sizeof(xr_blit_vulkan_vs_spirv), sizeof(xr_blit_vulkan_ps_spirv)};
    for (int i = 0; i < 2; ++i) {
      VkShaderModuleCreateInfo info = {};
      info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
      info.codeSize = sizes[i];
      info.pCode = code[i];
      if (dfn.vkCreateShaderModule(device, &info, nullptr, &modules[i]) != VK_SUCCESS) {
        // If the second module fails, the first is held only by this local array, so it has to be
        // destroyed before the throw.
        if (i == 1) dfn.vkDestroyShaderModule(device, modules[0], nullptr);
        throw std::runtime_error(i == 0 ? "XR vertex shader" : "XR pixel shader");
      }
    }
    VkPipelineShaderStageCreateInfo stages[2] = {};
    for (int i = 0; i < 2; ++i) {
      stages[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
      stages[i].stage = i == 0 ? VK_SHADER_STAGE_VERTEX_BIT : VK_SHADER_STAGE_FRAGMENT_BIT;
      stages[i].module = modules[i];
      stages[i].pName = "main";
    }
    VkPipelineVertexInputStateCreateInfo vertex_input = {};
    vertex_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    VkPipelineInputAssemblyStateCreateInfo assembly = {};
    assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo viewport = {};
    viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo raster = {};
    raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    // With culling off, the triangle's winding does not matter, so the negative viewport height,
    // which reverses it, cannot make the triangle vanish.
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.frontFace = VK_FRONT_FACE_CLOCKWISE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample = {};
    multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState blend_attachment = {};
    // Blending stays off, but the write mask must still be set: a zero mask would discard the
    // drawn colour.
    blend_attachment.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                                      VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
    VkPipelineColorBlendStateCreateInfo blend = {};
    blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    blend.attachmentCount = 1;
    blend.pAttachments = &blend_attachment;
    // Viewport and scissor are set while recording, so the pipeline does not depend on the eye
    // size. SubmitBlit has to set both before it draws.
    const VkDynamicState dynamic_states[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dynamic = {};
    dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    dynamic.dynamicStateCount = 2;
    dynamic.pDynamicStates = dynamic_states;
    VkGraphicsPipelineCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &vertex_input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pColorBlendState = &blend;
    info.pDynamicState = &dynamic;
    info.layout = pipeline_layout_;
    info.renderPass = render_pass_;
    const VkResult result =
        dfn.vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline_);
    // The modules are needed only while the pipeline is created, so they go before the result is
    // checked and a throw cannot leak them.
    dfn.vkDestroyShaderModule(device, modules[0], nullptr);
    dfn.vkDestroyShaderModule(device, modules[1], nullptr);
    if (result != VK_SUCCESS) pipeline_ = VK_NULL_HANDLE;
    Check(result, "XR blit PSO");
  }

  // Must not run while a copy is in flight. Framebuffers go before the views they refer to, and
  // the lists are cleared so that no handle is destroyed twice.
  void DestroyFrameObjects() {
    const auto& dfn = handles_.vulkan_device->functions();
    for (VkFramebuffer framebuffer : frame_framebuffers_) {
      dfn.vkDestroyFramebuffer(handles_.device, framebuffer, nullptr);
    }
    for (VkImageView view : frame_views_) dfn.vkDestroyImageView(handles_.device, view, nullptr);
    frame_framebuffers_.clear();
    frame_views_.clear();
  }

  qel::graphics::vulkan::NativeRhiVulkanHandles handles_;
  VkFormat format_ = VK_FORMAT_UNDEFINED;
  VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout pipeline_layout_ = VK_NULL_HANDLE;
  VkRenderPass render_pass_ = VK_NULL_HANDLE;
  VkSampler sampler_ = VK_NULL_HANDLE;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
  VkDescriptorPool descriptor_pool_ = VK_NULL_HANDLE;
  VkDescriptorSet descriptor_set_ = VK_NULL_HANDLE;
  // Distance in bytes between the two eyes' constants. CreateBlitObjects replaces this starting
  // value with the device's own before anything uses it.
  VkDeviceSize constant_stride_ = 256;
  VkBuffer constant_buffer_ = VK_NULL_HANDLE;
  VkDeviceMemory constant_memory_ = VK_NULL_HANDLE;
  std::uint32_t constant_memory_type_ = 0;
  VkDeviceSize constant_memory_size_ = 0;
  void* constants_mapped_ = nullptr;
  VkCommandPool command_pool_ = VK_NULL_HANDLE;
  VkCommandBuffer command_buffer_ = VK_NULL_HANDLE;
  VkFence fence_ = VK_NULL_HANDLE;
  VkQueue queue_ = VK_NULL_HANDLE;
  // True from a successful submission until WaitForBlit sees the fence signalled. While it is
  // true, nothing the copy uses may be freed or rewritten.
  bool in_flight_ = false;
  std::uint64_t source_transitions_ = 0;
  // The current copy's views and framebuffers, kept until it is seen done.
  std::vector<VkImageView> frame_views_;
  std::vector<VkFramebuffer> frame_framebuffers_;
  PFN_xrGetVulkanGraphicsRequirements2KHR get_requirements_ = nullptr;
  PFN_xrGetVulkanGraphicsDevice2KHR get_device_ = nullptr;
  // A member rather than a local because SessionBinding hands out its address.
  XrGraphicsBindingVulkan2KHR binding_{};
};

}  // namespace

// Returns null when the context's device yields no Vulkan handles, so the caller must test the
// result. The handles are copied into the binding, but the device behind them stays the
// renderer's.
std::unique_ptr<GraphicsBinding> MakeVulkanBinding(
    const qel::graphics::NativeGuestOutputRenderContext& ctx) {
  qel::graphics::vulkan::NativeRhiVulkanHandles handles;
  if (!qel::graphics::vulkan::GetNativeRhiVulkanHandles(ctx.device, &handles)) return nullptr;
  return std::make_unique<VulkanBinding>(handles);
}

}  // namespace sorvane::vr
