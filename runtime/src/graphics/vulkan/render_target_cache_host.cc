// Host render targets of the Vulkan render-target cache: the images, their
// formats, and the render passes and framebuffers that bind them.

#include <algorithm>
#include <utility>

#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/render_target_cache.h"
#include "qel/core/logging.h"
#include "qel/ui/vulkan/single_layout_descriptor_set_pool.h"
#include "qel/ui/vulkan/vulkan_util.h"

namespace qel::graphics::vulkan {

// Creates and caches the Vulkan objects behind guest render targets. The format functions map
// guest formats and sample counts to host ones, and CreateRenderTarget(), the render pass and the
// framebuffer all go through them, which keeps images, views and passes compatible.
// GetHostRenderTargetsFramebuffer() looks up the pass it needs, then combines the targets' views
// in the attachment order that pass uses. SetLastUpdate() records the resulting state and derives
// the dynamic rendering attachments from it. A VulkanRenderTarget owns its image, memory, views
// and descriptor set index, and gives them up in its destructor.
std::size_t VulkanRenderTargetCache::FramebufferKey::Hasher::operator()(
    const FramebufferKey& value) const {
  const std::uint32_t words[] = {value.render_pass_key.key, value.pitch_depth_color_0,
                                 value.color_1_2, value.color_3};
  std::size_t hash = 0;
  // Multiplying before adding makes the position of a word count, so the same base tiles in
  // different slots generally hash differently.
  for (std::uint32_t word : words) {
    hash = hash * 0x9E3779B97F4A7C15ull + std::hash<std::uint32_t>()(word);
  }
  return hash;
}

// Gives the format of the image itself and of its ordinary attachment view. A number outside the
// enumeration falls out of the switch as VK_FORMAT_UNDEFINED, which CreateRenderTarget() treats as
// an error.
VkFormat VulkanRenderTargetCache::GetColorVulkanFormat(
    xenos::ColorRenderTargetFormat format) const {
  switch (format) {
    case xenos::ColorRenderTargetFormat::k_8_8_8_8:
      return VK_FORMAT_R8G8B8A8_UNORM;
    case xenos::ColorRenderTargetFormat::k_8_8_8_8_GAMMA:
      // As 16-bit unorm the image holds linear values, so the dump shader has to apply the gamma
      // curve; as 8-bit it packs the stored components directly.
      return choice_.gamma_render_target_as_unorm16 ? VK_FORMAT_R16G16B16A16_UNORM
                                                    : VK_FORMAT_R8G8B8A8_UNORM;
    case xenos::ColorRenderTargetFormat::k_2_10_10_10:
    case xenos::ColorRenderTargetFormat::k_2_10_10_10_AS_10_10_10_10:
      // Eight bits per component keep the 10-bit values' precision in the
      // blender's fixed-point arithmetic closer to the console's.
      return VK_FORMAT_A8B8G8R8_UNORM_PACK32;
    // A half-float has 10 mantissa bits and reaches 65504, so it holds any 7e3 number, with 7
    // mantissa bits and a maximum of 31.875, exactly.
    case xenos::ColorRenderTargetFormat::k_2_10_10_10_FLOAT:
    case xenos::ColorRenderTargetFormat::k_16_16_16_16_FLOAT:
    case xenos::ColorRenderTargetFormat::k_2_10_10_10_FLOAT_AS_16_16_16_16:
      return VK_FORMAT_R16G16B16A16_SFLOAT;
    case xenos::ColorRenderTargetFormat::k_16_16:
      // IsColor16FormatFloatLike() tests the same flags; the two have to change together, or dumps
      // would pack these components in the wrong encoding.
      return choice_.r16g16_snorm_uses_sfloat ? VK_FORMAT_R16G16_SFLOAT : VK_FORMAT_R16G16_SNORM;
    case xenos::ColorRenderTargetFormat::k_16_16_16_16:
      return choice_.r16g16b16a16_snorm_uses_sfloat ? VK_FORMAT_R16G16B16A16_SFLOAT
                                                     : VK_FORMAT_R16G16B16A16_SNORM;
    case xenos::ColorRenderTargetFormat::k_16_16_FLOAT:
      return VK_FORMAT_R16G16_SFLOAT;
    case xenos::ColorRenderTargetFormat::k_32_FLOAT:
      return VK_FORMAT_R32_SFLOAT;
    case xenos::ColorRenderTargetFormat::k_32_32_FLOAT:
      return VK_FORMAT_R32G32_SFLOAT;
  }
  return VK_FORMAT_UNDEFINED;
}

// Only kD24S8 can use the 24-bit unorm format. Float24 depth, and unorm depth on devices lacking
// that format, are kept as 32-bit float.
VkFormat VulkanRenderTargetCache::GetDepthVulkanFormat(
    xenos::DepthRenderTargetFormat format) const {
  if (format == xenos::DepthRenderTargetFormat::kD24S8 && choice_.depth_unorm24_supported) {
    return VK_FORMAT_D24_UNORM_S8_UINT;
  }
  return VK_FORMAT_D32_SFLOAT_S8_UINT;
}

// Support for two samples is tracked separately for passes with and without attachments. Where
// it's missing, 2X is raised to four samples, and the dump shader then reads samples 0 and 3. An
// unknown value gives 0, which is not a valid Vulkan sample count.
VkSampleCountFlagBits VulkanRenderTargetCache::GetHostSampleCount(xenos::MsaaSamples msaa_samples,
                                                                  bool with_attachments) const {
  switch (msaa_samples) {
    case xenos::MsaaSamples::k1X:
      return VK_SAMPLE_COUNT_1_BIT;
    case xenos::MsaaSamples::k2X:
      return (with_attachments ? choice_.msaa_2x_attachments_supported
                               : choice_.msaa_2x_no_attachments_supported)
                 ? VK_SAMPLE_COUNT_2_BIT
                 : VK_SAMPLE_COUNT_4_BIT;
    case xenos::MsaaSamples::k4X:
      return VK_SAMPLE_COUNT_4_BIT;
    default:
      return VkSampleCountFlagBits(0);
  }
}

// Chooses the format through which a colour target's contents are read or written as data. Integer
// formats keep bit patterns that conversion would lose: snorm 0x8000 and 0x8001 both read as -1.0,
// and NaN payloads may change. When no integer format applies, the result is the image's own
// format.
VkFormat VulkanRenderTargetCache::GetColorOwnershipTransferVulkanFormat(
    xenos::ColorRenderTargetFormat format, xenos::MsaaSamples msaa_samples,
    bool* is_integer_out) const {
  // Set to true up front so that the integer cases can return directly; reaching the end of the
  // function puts it back to false.
  if (is_integer_out) *is_integer_out = true;
  const ui::vulkan::VulkanDevice::Properties& properties = device().properties();
  const VkSampleCountFlags samples = GetHostSampleCount(msaa_samples, true);
  // An integer view is both rendered to and sampled, so the sample count has to be allowed by both
  // limits. With 2X raised to four samples, it is the four-sample bit that gets tested.
  const bool integer_usable = (properties.framebufferColorSampleCounts & samples) &&
                              (properties.sampledImageIntegerSampleCounts & samples);
  const bool uint16 = integer_usable && choice_.uint16_transfer_formats_supported;
  const bool uint32 = integer_usable && choice_.uint32_transfer_formats_supported;
  switch (format) {
    case xenos::ColorRenderTargetFormat::k_16_16:
    case xenos::ColorRenderTargetFormat::k_16_16_FLOAT:
      if (uint16) return VK_FORMAT_R16G16_UINT;
      break;
    case xenos::ColorRenderTargetFormat::k_16_16_16_16:
    case xenos::ColorRenderTargetFormat::k_16_16_16_16_FLOAT:
      if (uint16) return VK_FORMAT_R16G16B16A16_UINT;
      break;
    case xenos::ColorRenderTargetFormat::k_32_FLOAT:
      if (uint32) return VK_FORMAT_R32_UINT;
      break;
    case xenos::ColorRenderTargetFormat::k_32_32_FLOAT:
      if (uint32) return VK_FORMAT_R32G32_UINT;
      break;
    // The 8-bit and 10-bit formats have no integer variant here and take the ordinary format.
    default:
      break;
  }
  if (is_integer_out) *is_integer_out = false;
  return GetColorVulkanFormat(format);
}

// Tells the dump shader whether the components of a 16-bit format are to be packed as half-floats
// or as snorm. The fixed-point formats depend on the host format chosen for them.
bool VulkanRenderTargetCache::IsColor16FormatFloatLike(
    xenos::ColorRenderTargetFormat format) const {
  switch (format) {
    case xenos::ColorRenderTargetFormat::k_16_16_FLOAT:
    case xenos::ColorRenderTargetFormat::k_16_16_16_16_FLOAT:
      return true;
    case xenos::ColorRenderTargetFormat::k_16_16:
      return choice_.r16g16_snorm_uses_sfloat;
    case xenos::ColorRenderTargetFormat::k_16_16_16_16:
      return choice_.r16g16b16a16_snorm_uses_sfloat;
    default:
      return false;
  }
}

// True when the host image doesn't hold depth in the guest's own encoding: unorm24 kept as 32-bit
// float, or float24 that the pixel shader hasn't already converted.
bool VulkanRenderTargetCache::IsHostDepthEncodingDifferent(
    xenos::DepthRenderTargetFormat format) const {
  switch (format) {
    case xenos::DepthRenderTargetFormat::kD24S8:
      return !choice_.depth_unorm24_supported;
    case xenos::DepthRenderTargetFormat::kD24FS8:
      return !depth_float24_convert_in_pixel_shader_;
  }
  return false;
}

// A target is both an image and a framebuffer attachment, so the smaller of the two limits
// applies.
std::uint32_t VulkanRenderTargetCache::GetMaxRenderTargetWidth() const {
  const ui::vulkan::VulkanDevice::Properties& properties = device().properties();
  return std::min(properties.maxImageDimension2D, properties.maxFramebufferWidth);
}

std::uint32_t VulkanRenderTargetCache::GetMaxRenderTargetHeight() const {
  const ui::vulkan::VulkanDevice::Properties& properties = device().properties();
  return std::min(properties.maxImageDimension2D, properties.maxFramebufferHeight);
}

VulkanRenderTargetCache::VulkanRenderTarget::~VulkanRenderTarget() {
  // Its deferred clears go with it, never replayed through a stale pointer.
  if (!deferred_resolve_clears_.empty()) cache_.ForgetDeferredResolveClears(*this);
  const ui::vulkan::VulkanDevice& vulkan_device = cache_.device();
  const ui::vulkan::VulkanDevice::Functions& dfn = vulkan_device.functions();
  const VkDevice vk_device = vulkan_device.device();
  // The index has a meaning just within the pool it came from, so this choice has to mirror the
  // one in CreateRenderTarget().
  ui::vulkan::SingleLayoutDescriptorSetPool* pool =
      key().is_depth ? cache_.descriptor_set_pool_sampled_image_x2_.get()
                     : cache_.descriptor_set_pool_sampled_image_.get();
  // The pool may already be gone when the cache itself is being torn down, in which case there is
  // nothing to return the index to.
  if (pool) pool->Recycle(descriptor_set_index_transfer_source_);
  // Views go before the image they refer to, and the memory after the image bound to it. Vulkan
  // requires that no pending command buffer still uses them.
  for (VkImageView view :
       {view_color_transfer_separate_, view_stencil_, view_depth_stencil_, view_depth_color_}) {
    if (view != VK_NULL_HANDLE) dfn.vkDestroyImageView(vk_device, view, nullptr);
  }
  dfn.vkDestroyImage(vk_device, image_, nullptr);
  dfn.vkFreeMemory(vk_device, memory_, nullptr);
}

// The set reads the integer transfer view where one was made, otherwise the main view, plus
// stencil for depth. Unlike the destructor, this needs the pool to exist.
VkDescriptorSet VulkanRenderTargetCache::VulkanRenderTarget::GetDescriptorSetTransferSource()
    const {
  const ui::vulkan::SingleLayoutDescriptorSetPool* pool =
      key().is_depth ? cache_.descriptor_set_pool_sampled_image_x2_.get()
                     : cache_.descriptor_set_pool_sampled_image_.get();
  return pool->GetSet(descriptor_set_index_transfer_source_);
}

// Returns a new target that owns its Vulkan objects, or nullptr after logging. Objects made before
// a failure are released first, so a failed call leaves nothing behind.
RenderTargetCache::RenderTarget* VulkanRenderTargetCache::CreateRenderTarget(RenderTargetKey key) {
  const ui::vulkan::VulkanDevice& vulkan_device = device();
  const ui::vulkan::VulkanDevice::Functions& dfn = vulkan_device.functions();
  const VkDevice vk_device = vulkan_device.device();
  const xenos::MsaaSamples msaa_samples = xenos::MsaaSamples(key.msaa_samples);
  const std::uint32_t guest_samples = 1u << key.msaa_samples;

  VkImageCreateInfo image_info = {};
  image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  image_info.imageType = VK_IMAGE_TYPE_2D;
  // The extent is in host pixels: the guest size times the draw resolution scale. Samples are
  // counted separately in `samples`.
  image_info.extent.width = key.GetWidth() * draw_resolution_scale_x();
  image_info.extent.height =
      GetRenderTargetHeight(key.pitch_tiles_at_32bpp, msaa_samples) * draw_resolution_scale_y();
  image_info.extent.depth = 1;
  image_info.mipLevels = 1;
  image_info.arrayLayers = 1;
  image_info.samples = GetHostSampleCount(msaa_samples, true);
  image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
  image_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  image_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  VkFormat transfer_format = VK_FORMAT_UNDEFINED;
  if (key.is_depth) {
    image_info.format = GetDepthVulkanFormat(xenos::DepthRenderTargetFormat(key.resource_format));
    image_info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                       VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
  } else {
    const auto color_format = xenos::ColorRenderTargetFormat(key.resource_format);
    image_info.format = GetColorVulkanFormat(color_format);
    if (image_info.format == VK_FORMAT_UNDEFINED) {
      QEL_LOG_ERROR(log::gpu(), "VulkanRenderTargetCache: Unknown {} render target format {}",
                    "color", std::uint32_t(key.resource_format));
      return nullptr;
    }
    transfer_format = GetColorOwnershipTransferVulkanFormat(color_format, msaa_samples);
    // Vulkan allows a view in a different format only if the image was created mutable.
    // VK_FORMAT_UNDEFINED from here on means that no separate transfer view is needed.
    if (transfer_format != image_info.format) {
      image_info.flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
    } else {
      transfer_format = VK_FORMAT_UNDEFINED;
    }
    image_info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                       VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  }
  const std::uint32_t width = image_info.extent.width;
  const std::uint32_t height = image_info.extent.height;
  const char* format_name = key.GetFormatName();

  VkImage image;
  VkDeviceMemory memory;
  // Nothing has been handed to this function yet if this fails, so it returns without calling
  // release().
  if (!ui::vulkan::util::CreateDedicatedAllocationImage(
          &vulkan_device, image_info, ui::vulkan::util::MemoryPurpose::kDeviceLocal, image,
          memory)) {
    QEL_LOG_ERROR(log::gpu(),
                  "VulkanRenderTarget: Failed to create a {}x{} {}xMSAA {} render target image",
                  width, height, guest_samples, format_name);
    return nullptr;
  }
  VkImageView views[4] = {};  // main, depth-stencil, stencil, transfer
  // Captures by reference, so it destroys whichever views exist at the moment it's called.
  auto release = [&]() {
    for (VkImageView view : views) {
      if (view != VK_NULL_HANDLE) dfn.vkDestroyImageView(vk_device, view, nullptr);
    }
    dfn.vkDestroyImage(vk_device, image, nullptr);
    dfn.vkFreeMemory(vk_device, memory, nullptr);
  };

  VkImageViewCreateInfo view_info = {};
  view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  view_info.image = image;
  view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
  view_info.format = image_info.format;
  // A view that a shader samples may name just one of depth and stencil, so the main depth view
  // leaves stencil out.
  view_info.subresourceRange.aspectMask =
      key.is_depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
  view_info.subresourceRange.levelCount = VK_REMAINING_MIP_LEVELS;
  view_info.subresourceRange.layerCount = VK_REMAINING_ARRAY_LAYERS;
  if (dfn.vkCreateImageView(vk_device, &view_info, nullptr, &views[0]) != VK_SUCCESS) {
    // The handle's value isn't to be relied on after a failed call, and release() would destroy
    // anything that isn't null.
    views[0] = VK_NULL_HANDLE;
    QEL_LOG_ERROR(log::gpu(),
                  "VulkanRenderTarget: Failed to create a {} view for a {}x{} {}xMSAA {} render "
                  "target",
                  key.is_depth ? "depth" : "color", width, height, guest_samples, format_name);
    release();
    return nullptr;
  }
  if (key.is_depth) {
    // An attachment view needs both aspects at once, unlike the sampled ones.
    view_info.subresourceRange.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    if (dfn.vkCreateImageView(vk_device, &view_info, nullptr, &views[1]) != VK_SUCCESS) {
      views[1] = VK_NULL_HANDLE;
      QEL_LOG_ERROR(log::gpu(),
                    "VulkanRenderTarget: Failed to create a depth / stencil view for a {}x{} "
                    "{}xMSAA {} render target",
                    width, height, guest_samples, format_name);
      release();
      return nullptr;
    }
    // Sampled on its own, stencil arrives as unsigned integers, which is how the dump shader
    // declares its second image.
    view_info.subresourceRange.aspectMask = VK_IMAGE_ASPECT_STENCIL_BIT;
    if (dfn.vkCreateImageView(vk_device, &view_info, nullptr, &views[2]) != VK_SUCCESS) {
      views[2] = VK_NULL_HANDLE;
      QEL_LOG_ERROR(log::gpu(),
                    "VulkanRenderTarget: Failed to create a stencil view for a {}x{} {}xMSAA "
                    "render target",
                    width, height, guest_samples);
      release();
      return nullptr;
    }
  } else if (transfer_format != VK_FORMAT_UNDEFINED) {
    // The remaining fields carry over from the main view, including the colour aspect.
    view_info.format = transfer_format;
    if (dfn.vkCreateImageView(vk_device, &view_info, nullptr, &views[3]) != VK_SUCCESS) {
      views[3] = VK_NULL_HANDLE;
      QEL_LOG_ERROR(log::gpu(),
                    "VulkanRenderTarget: Failed to create a transfer view for a {}x{} {}xMSAA {} "
                    "render target",
                    width, height, guest_samples, format_name);
      release();
      return nullptr;
    }
  }

  ui::vulkan::SingleLayoutDescriptorSetPool& pool =
      key.is_depth ? *descriptor_set_pool_sampled_image_x2_ : *descriptor_set_pool_sampled_image_;
  const std::size_t descriptor_set_index = pool.Allocate();
  // SIZE_MAX is the pool's sign that no set could be allocated.
  if (descriptor_set_index == SIZE_MAX) {
    QEL_LOG_ERROR(log::gpu(),
                  "VulkanRenderTargetCache: Failed to allocate sampled image descriptors for a {} "
                  "render target",
                  key.is_depth ? "depth/stencil" : "color");
    release();
    return nullptr;
  }
  VkDescriptorImageInfo image_infos[2] = {};
  // The transfer view has priority, in step with the sampled type that GetDumpShader() asks for.
  image_infos[0].imageView = views[3] != VK_NULL_HANDLE ? views[3] : views[0];
  // The layout promised here is the one DumpRenderTargets() moves the image to before the shader
  // reads it.
  image_infos[0].imageLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  image_infos[1].imageView = views[2];
  image_infos[1].imageLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  VkWriteDescriptorSet write = {};
  write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
  write.dstSet = pool.GetSet(descriptor_set_index);
  // With a count of 2 the write runs on from binding 0 into binding 1, so depth and stencil are
  // set together.
  write.descriptorCount = key.is_depth ? 2 : 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
  write.pImageInfo = image_infos;
  dfn.vkUpdateDescriptorSets(vk_device, 1, &write, 0, nullptr);

  // Ownership passes to the target here; release() must not run after this point.
  return new VulkanRenderTarget(key, *this, image, memory, views[0], views[1], views[2], views[3],
                                descriptor_set_index);
}

// Passes are cached by key. A failed creation is cached as VK_NULL_HANDLE and not tried again,
// while an out-of-range sample count returns early without an entry.
VkRenderPass VulkanRenderTargetCache::GetHostRenderTargetsRenderPass(RenderPassKey key) {
  auto it = render_passes_.find(key);
  if (it != render_passes_.end()) return it->second;

  // Bit 0 stands for depth and bits 1-4 for colours 0-3. A mask of 0b01011 means depth with
  // colours 0 and 2, leaving color_used = 0b0101.
  const bool depth_used = (key.depth_and_color_used & 1) != 0;
  const std::uint32_t color_used = key.depth_and_color_used >> 1;
  if (key.msaa_samples > std::uint32_t(xenos::MsaaSamples::k4X)) return VK_NULL_HANDLE;
  const VkSampleCountFlagBits samples =
      GetHostSampleCount(xenos::MsaaSamples(key.msaa_samples), key.depth_and_color_used != 0);

  VkAttachmentDescription attachments[kSlotCount] = {};
  std::uint32_t attachment_count = 0;
  // Depth is added first, so when present it is attachment 0, the index that depth_reference has
  // fixed.
  if (depth_used) {
    VkAttachmentDescription& attachment = attachments[attachment_count++];
    attachment.format = GetDepthVulkanFormat(xenos::DepthRenderTargetFormat(key.depth_format));
    attachment.samples = samples;
    // Contents have to survive from one pass to the next, so they are loaded and stored rather
    // than cleared or discarded.
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_STORE;
    // Initial and final layouts are equal, so the pass does no transition itself; the images have
    // to be in this layout before it begins.
    attachment.initialLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    attachment.finalLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
  }
  VkAttachmentReference color_references[4];
  std::uint32_t color_reference_count = 0;
  for (std::uint32_t i = 0; i < 4; ++i) {
    // Attachments are packed without gaps, but references keep their slot number, so fragment
    // output i still reaches colour i. For depth with colours 0 and 2, the references are
    // attachment 1, unused, and attachment 2.
    color_references[i] = {VK_ATTACHMENT_UNUSED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    if (!(color_used & (1u << i))) continue;
    color_references[i].attachment = attachment_count;
    // Ends as the highest used slot plus one, not the number of used slots: 3 in that example.
    color_reference_count = i + 1;
    VkAttachmentDescription& attachment = attachments[attachment_count++];
    const xenos::ColorRenderTargetFormat format = key.color_format(i);
    // The framebuffer picks its views by the same flag; a view whose format differs from the
    // attachment's would be invalid.
    attachment.format = key.color_rts_use_transfer_formats
                            ? GetColorOwnershipTransferVulkanFormat(
                                  format, xenos::MsaaSamples(key.msaa_samples))
                            : GetColorVulkanFormat(format);
    attachment.samples = samples;
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    attachment.initialLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    attachment.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  }
  const VkAttachmentReference depth_reference = {0,
                                                 VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
  VkSubpassDescription subpass = {};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = color_reference_count;
  subpass.pColorAttachments = color_reference_count ? color_references : nullptr;
  subpass.pDepthStencilAttachment = depth_used ? &depth_reference : nullptr;

  VkPipelineStageFlags stage_mask = 0;
  VkAccessFlags access_mask = 0;
  if (depth_used) {
    stage_mask |=
        VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
    access_mask |= VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                   VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
  }
  if (color_used) {
    stage_mask |= VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    access_mask |= VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  }
  VkSubpassDependency dependencies[2] = {};
  // The first dependency orders earlier work before the pass, the second the pass before later
  // work. Both cover the attachment stages on either side, so other uses, such as the compute
  // reads of a dump, need their own barriers.
  for (std::uint32_t i = 0; i < 2; ++i) {
    dependencies[i].srcSubpass = i ? 0 : VK_SUBPASS_EXTERNAL;
    dependencies[i].dstSubpass = i ? VK_SUBPASS_EXTERNAL : 0;
    dependencies[i].srcStageMask = stage_mask;
    dependencies[i].dstStageMask = stage_mask;
    dependencies[i].srcAccessMask = access_mask;
    dependencies[i].dstAccessMask = access_mask;
    dependencies[i].dependencyFlags = VK_DEPENDENCY_BY_REGION_BIT;
  }

  VkRenderPassCreateInfo info = {};
  info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
  info.attachmentCount = attachment_count;
  info.pAttachments = attachment_count ? attachments : nullptr;
  info.subpassCount = 1;
  info.pSubpasses = &subpass;
  // Without attachments the stage masks are 0, which a dependency can't have here, so none is
  // passed.
  info.dependencyCount = attachment_count ? 2 : 0;
  info.pDependencies = attachment_count ? dependencies : nullptr;
  const ui::vulkan::VulkanDevice& vulkan_device = device();
  VkRenderPass render_pass;
  if (vulkan_device.functions().vkCreateRenderPass(vulkan_device.device(), &info, nullptr,
                                                   &render_pass) != VK_SUCCESS) {
    QEL_LOG_ERROR(log::gpu(), "VulkanRenderTargetCache: Failed to create a render pass");
    render_pass = VK_NULL_HANDLE;
  }
  render_passes_.emplace(key, render_pass);
  return render_pass;
}

// Returns a pointer into framebuffers_, valid while the entry stays there, or nullptr if the pass,
// a needed target or the framebuffer is unavailable.
const VulkanRenderTargetCache::Framebuffer* VulkanRenderTargetCache::GetHostRenderTargetsFramebuffer(
    RenderPassKey render_pass_key, std::uint32_t pitch_tiles_at_32bpp,
    const RenderTarget* const* render_targets) {
  FramebufferKey key;
  // The targets themselves aren't in the key. Formats and sample count come from the pass key, and
  // together with pitch and base tiles they tell targets apart.
  key.render_pass_key = render_pass_key;
  key.pitch_depth_color_0 = pitch_tiles_at_32bpp & 0xFF;
  const std::uint32_t used = render_pass_key.depth_and_color_used;
  // Slots the pass doesn't use count as 0, so leftover targets in them don't create extra entries.
  auto base_tiles = [&](std::uint32_t slot) -> std::uint32_t {
    return (used & (1u << slot)) && render_targets[slot] ? render_targets[slot]->key().base_tiles
                                                         : 0;
  };
  for (std::uint32_t slot = 0; slot < kSlotCount; ++slot) key.SetBaseTiles(slot, base_tiles(slot));
  auto it = framebuffers_.find(key);
  if (it != framebuffers_.end()) return &it->second;

  const VkRenderPass render_pass = GetHostRenderTargetsRenderPass(render_pass_key);
  if (render_pass == VK_NULL_HANDLE) return nullptr;

  VkImageView attachments[kSlotCount];
  std::uint32_t attachment_count = 0;
  // Slot order gives depth first and then colours ascending, the order in which the render pass
  // numbered its attachments.
  for (std::uint32_t slot = 0; slot < kSlotCount; ++slot) {
    if (!(used & (1u << slot))) continue;
    const auto* render_target = static_cast<const VulkanRenderTarget*>(render_targets[slot]);
    // The pass expects an attachment in this slot, so a missing target can't be skipped over.
    if (!render_target) return nullptr;
    if (slot == 0) {
      attachments[attachment_count++] = render_target->view_depth_stencil();
    } else {
      attachments[attachment_count++] = render_pass_key.color_rts_use_transfer_formats
                                            ? render_target->view_color_transfer()
                                            : render_target->view_depth_color();
    }
  }

  const ui::vulkan::VulkanDevice& vulkan_device = device();
  const ui::vulkan::VulkanDevice::Properties& properties = vulkan_device.properties();
  const auto msaa_samples = xenos::MsaaSamples(render_pass_key.msaa_samples);
  std::uint32_t width, height;
  if (pitch_tiles_at_32bpp) {
    // 4X puts two samples side by side in a pixel and so halves the width; 2X doubles rows only.
    // With 80-sample tiles, a pitch of 16 is 1280 pixels at 1X or 2X and 640 at 4X.
    width = pitch_tiles_at_32bpp *
            (msaa_samples >= xenos::MsaaSamples::k4X ? kEdramTileWidthSamples / 2
                                                     : kEdramTileWidthSamples);
    height = GetRenderTargetHeight(pitch_tiles_at_32bpp, msaa_samples);
  } else {
    // A zero pitch has no tile size to derive from, so the largest surface size is used, still
    // subject to the limits below.
    width = kMaxSurfacePitch;
    height = kMaxSurfacePitch;
  }
  // Clamped after scaling, because the device limits apply to host pixels.
  width = std::min(width * draw_resolution_scale_x(), properties.maxFramebufferWidth);
  height = std::min(height * draw_resolution_scale_y(), properties.maxFramebufferHeight);

  VkFramebufferCreateInfo info = {};
  info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
  info.renderPass = render_pass;
  info.attachmentCount = attachment_count;
  info.pAttachments = attachment_count ? attachments : nullptr;
  info.width = width;
  info.height = height;
  info.layers = 1;
  VkFramebuffer framebuffer;
  // Silent: the caller drops the draw and the next one tries again.
  if (vulkan_device.functions().vkCreateFramebuffer(vulkan_device.device(), &info, nullptr,
                                                    &framebuffer) != VK_SUCCESS) {
    return nullptr;
  }
  // Inserted just on success, which is what lets a later call try again.
  Framebuffer& stored = framebuffers_[key];
  stored.framebuffer = framebuffer;
  stored.host_extent = {width, height};
  return &stored;
}

// Describes the bound targets for dynamic rendering. It takes the used slots from
// last_update_render_pass_key_, not from an argument, so that key has to be current before the
// call.
VulkanRenderTargetCache::RenderingAttachments VulkanRenderTargetCache::BuildRenderingAttachments(
    const RenderTarget* const* render_targets) const {
  RenderingAttachments attachments;
  const std::uint32_t used = last_update_render_pass_key_.depth_and_color_used;
  if ((used & 1) && render_targets[0]) {
    const auto* depth = static_cast<const VulkanRenderTarget*>(render_targets[0]);
    VkRenderingAttachmentInfo& info = attachments.depth;
    info.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    info.imageView = depth->view_depth_stencil();
    info.imageLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    info.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    info.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    // Depth and stencil share one view and the same load and store behaviour, so the entry is
    // copied as it stands.
    attachments.stencil = info;
  }
  for (std::uint32_t i = 0; i < 4; ++i) {
    // 2u << i is the bit of slot 1 + i, since bit 0 belongs to depth. Unused or empty slots keep
    // their default entry.
    if (!(used & (2u << i)) || !render_targets[1 + i]) continue;
    const auto* color = static_cast<const VulkanRenderTarget*>(render_targets[1 + i]);
    VkRenderingAttachmentInfo& info = attachments.color[i];
    info.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    info.imageView = color->view_depth_color();
    info.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    info.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    info.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    // Highest filled slot plus one, so gaps below it are still counted.
    attachments.color_count = i + 1;
  }
  return attachments;
}

void VulkanRenderTargetCache::SetLastUpdate(RenderPassKey render_pass_key,
                                            VkRenderPass render_pass,
                                            std::uint32_t pitch_tiles_at_32bpp,
                                            const RenderTarget* const* render_targets,
                                            const Framebuffer* framebuffer) {
  // Has to be stored before BuildRenderingAttachments() runs below, which reads it.
  last_update_render_pass_key_ = render_pass_key;
  last_update_render_pass_ = render_pass;
  last_update_framebuffer_pitch_tiles_at_32bpp_ = pitch_tiles_at_32bpp;
  // Copies kSlotCount pointers, so the caller's array needs that many entries, with null allowed
  // for empty ones. The targets aren't owned through this copy.
  std::copy(render_targets, render_targets + kSlotCount, last_update_framebuffer_attachments_);
  last_update_framebuffer_ = framebuffer;
  last_update_rendering_attachments_ = BuildRenderingAttachments(render_targets);
  last_update_rendering_attachments_built_ = true;
  // Advances on each call, even when the state recorded is the same as before.
  ++last_update_set_count_;
}

}  // namespace qel::graphics::vulkan
