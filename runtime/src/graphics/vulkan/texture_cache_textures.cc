// The host images of guest textures and their views.

#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/texture_cache.h"
#include "qel/core/logging.h"

// While this is off, GetOrCreate3DAs2DImageView gives no views.
QEL_DECLARE_BOOL(gpu_3d_to_2d_texture);

namespace qel::graphics::vulkan {

namespace {

// The formats of 32 bits per texel that the direct-write load path can
// reinterpret as R32_UINT storage images.
bool IsStorageCapableFormat(VkFormat format) {
  // Views of a mutable image may only change to a format of the same size class, so a format with
  // another texel size must not be added here.
  switch (format) {
    case VK_FORMAT_R8G8B8A8_UNORM:
    case VK_FORMAT_R8G8B8A8_UINT:
    case VK_FORMAT_B8G8R8A8_UNORM:
    case VK_FORMAT_A2B10G10R10_UNORM_PACK32:
    case VK_FORMAT_R16G16_UNORM:
    case VK_FORMAT_R16G16_SNORM:
    case VK_FORMAT_R16G16_UINT:
    case VK_FORMAT_R16G16_SFLOAT:
    case VK_FORMAT_R32_UINT:
    case VK_FORMAT_R32_SFLOAT:
    case VK_FORMAT_B10G11R11_UFLOAT_PACK32:
      return true;
    default:
      return false;
  }
}

// Decodes one of four 3-bit selectors, the first component in the lowest bits. With 0x60A,
// component 0 reads 2 and becomes B, component 1 reads 1, its own channel, and becomes identity,
// component 2 reads 0 and becomes R.
VkComponentSwizzle ComponentSwizzle(std::uint32_t host_swizzle, std::uint32_t component) {
  std::uint32_t selector = (host_swizzle >> (3 * component)) & 7;
  if (selector == component) return VK_COMPONENT_SWIZZLE_IDENTITY;
  switch (selector) {
    case 0:
      return VK_COMPONENT_SWIZZLE_R;
    case 1:
      return VK_COMPONENT_SWIZZLE_G;
    case 2:
      return VK_COMPONENT_SWIZZLE_B;
    case 3:
      return VK_COMPONENT_SWIZZLE_A;
    case 4:
      return VK_COMPONENT_SWIZZLE_ZERO;
    case 5:
      return VK_COMPONENT_SWIZZLE_ONE;
    // The selectors 6 and 7 have no meaning of their own and leave the component unchanged.
    default:
      return VK_COMPONENT_SWIZZLE_IDENTITY;
  }
}

}  // namespace

// Takes ownership of the image and its allocation, which the destructor gives back.
VulkanTextureCache::VulkanTexture::VulkanTexture(VulkanTextureCache& texture_cache,
                                                 const TextureKey& key, VkImage image,
                                                 VmaAllocation allocation, bool track_usage)
    : Texture(texture_cache, key, track_usage), image_(image), allocation_(allocation) {
  // The size is taken from the allocator, not computed from the key, so it includes the padding
  // and alignment the driver asked for.
  VmaAllocationInfo allocation_info;
  vmaGetAllocationInfo(texture_cache.vma_allocator(), allocation_, &allocation_info);
  SetHostMemoryUsage(allocation_info.size);
}

// Views go before the images they refer to. No submitted work may still use any of these objects,
// as nothing here waits for the device.
VulkanTextureCache::VulkanTexture::~VulkanTexture() {
  VulkanTextureCache& cache = vulkan_texture_cache();
  const ui::vulkan::VulkanDevice& device = cache.vulkan_device();
  for (const auto& view : views_) {
    device.functions().vkDestroyImageView(device.device(), view.second, nullptr);
  }
  if (storage_view_) device.functions().vkDestroyImageView(device.device(), storage_view_, nullptr);
  // SIZE_MAX means that no set was ever obtained. The set returns to the pool for another texture,
  // so the index must not be used after this.
  if (storage_descriptor_set_index_ != SIZE_MAX && cache.storage_image_descriptor_pool()) {
    cache.storage_image_descriptor_pool()->Recycle(storage_descriptor_set_index_);
  }
  // These views are kept in this texture's map although they refer to the wrapper's image, so they
  // have to go before the reset destroys that image.
  for (const auto& view : wrapper_3d_as_2d_views_) {
    device.functions().vkDestroyImageView(device.device(), view.second, nullptr);
  }
  wrapper_3d_as_2d_.reset();
  vmaDestroyImage(cache.vma_allocator(), image_, allocation_);
}

// Creates an image without contents for the key; loading the texels is a separate step. Returns
// null if the format has no host counterpart or the image cannot be created.
std::unique_ptr<TextureCache::Texture> VulkanTextureCache::CreateTexture(TextureKey key) {
  const HostFormatPair& pair = GetHostFormatPair(key);
  VkFormat format = VK_FORMAT_UNDEFINED;
  VkFormat second_view_format = VK_FORMAT_UNDEFINED;
  const VkFormat format_unsigned = pair.format_unsigned.format;
  const VkFormat format_signed = pair.format_signed.format;
  // A pair with a single usable format takes that one. If both exist, either one image serves both
  // signs through views, or the key's signed_separate bit selects which of two separate textures
  // this one is.
  if (format_signed == VK_FORMAT_UNDEFINED) {
    format = format_unsigned;
  } else if (format_unsigned == VK_FORMAT_UNDEFINED) {
    format = format_signed;
  } else if (pair.signed_shares_image) {
    format = format_unsigned;
    // The second format is noted only when it differs; equal formats need neither a mutable image
    // nor a second list entry.
    if (format_signed != format_unsigned) second_view_format = format_signed;
  } else {
    format = key.signed_separate ? format_signed : format_unsigned;
  }
  // Reached only when neither sign has a host format.
  if (format == VK_FORMAT_UNDEFINED) {
    MarkUnsupportedFormatFeatures(key.format, kUnsupportedResource);
    return nullptr;
  }

  const xenos::DataDimension dimension = key.GetDimension();
  const bool is_3d = dimension == xenos::DataDimension::k3D;
  const bool is_cube = dimension == xenos::DataDimension::kCube;
  // Limited to a single 2D layer because GetStorageDescriptorSet binds one 2D view of layer 0.
  const bool storage_capable = !is_3d && !is_cube && key.GetDepthOrArraySize() == 1 &&
                               IsStorageCapableFormat(format);

  const ui::vulkan::VulkanDevice& device = vulkan_device();
  VkImageCreateInfo image_info = {};
  image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  // Needed for either reinterpretation: the R32_UINT storage view or the view of the other sign.
  // Without the flag, a view must have the image's own format.
  const bool is_mutable = storage_capable || second_view_format != VK_FORMAT_UNDEFINED;
  if (is_mutable) image_info.flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
  // Cube views, which GetView makes for this dimension, are only allowed on images created with
  // this flag.
  if (is_cube) image_info.flags |= VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
  image_info.imageType = is_3d ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D;
  image_info.format = format;
  image_info.extent.width = key.GetWidth();
  image_info.extent.height = key.GetHeight();
  // Only width and height grow with the scale: 1280x720 at 2x2 becomes 2560x1440, while depth,
  // layers and mip count stay those of the key.
  if (key.scaled_resolve) {
    image_info.extent.width *= draw_resolution_scale_x();
    image_info.extent.height *= draw_resolution_scale_y();
  }
  // The key holds depth and layer count in one number. A 3D texture of 16 gets depth 16 and one
  // layer, a 2D array of 16 gets depth 1 and 16 layers.
  image_info.extent.depth = is_3d ? key.GetDepthOrArraySize() : 1;
  image_info.mipLevels = key.mip_max_level + 1;
  image_info.arrayLayers = is_3d ? 1 : key.GetDepthOrArraySize();
  image_info.samples = VK_SAMPLE_COUNT_1_BIT;
  image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
  image_info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  if (storage_capable) image_info.usage |= VK_IMAGE_USAGE_STORAGE_BIT;
  image_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  image_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;

  // Declared outside the block below because image_info points to both until the image is created.
  // Three entries suffice for the base format, the other sign and R32_UINT.
  VkFormat view_formats[3];
  VkImageFormatListCreateInfo format_list = {};
  format_list.sType = VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO;
  // The list is core from Vulkan 1.2 and an extension before. Where it is absent the image is
  // still mutable, only without telling the driver which formats to expect. Where it is present,
  // every format a view will use must be in it.
  if (is_mutable && (device.extensions().khr_image_format_list ||
                     device.properties().apiVersion >= VK_API_VERSION_1_2)) {
    view_formats[format_list.viewFormatCount++] = format;
    if (second_view_format != VK_FORMAT_UNDEFINED) {
      view_formats[format_list.viewFormatCount++] = second_view_format;
    }
    if (storage_capable) view_formats[format_list.viewFormatCount++] = VK_FORMAT_R32_UINT;
    format_list.pViewFormats = view_formats;
    image_info.pNext = &format_list;
  }

  VmaAllocationCreateInfo allocation_info = {};
  allocation_info.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
  VkImage image;
  VmaAllocation allocation;
  if (vmaCreateImage(vma_allocator_, &image_info, &allocation_info, &image, &allocation,
                     nullptr) != VK_SUCCESS) {
    return nullptr;
  }
  // From here the texture owns the image, so no later path has to destroy it by hand.
  auto texture = std::make_unique<VulkanTexture>(*this, key, image, allocation);
  texture->set_storage_capable(storage_capable);
  return texture;
}

// Returns a cached view for the sign, swizzle and array form, creating it on first use. The
// texture owns the view, so callers must not destroy it. A null handle means that the sign has no
// host format or that creation failed.
VkImageView VulkanTextureCache::VulkanTexture::GetView(bool is_signed, std::uint32_t host_swizzle,
                                                       bool is_array) {
  VulkanTextureCache& cache = vulkan_texture_cache();
  const HostFormatPair& pair = cache.GetHostFormatPair(key());
  const VkFormat format =
      is_signed ? pair.format_signed.format : pair.format_unsigned.format;
  if (format == VK_FORMAT_UNDEFINED) return VK_NULL_HANDLE;
  const ui::vulkan::VulkanDevice& device = cache.vulkan_device();
  // Portability devices cannot swizzle in views.
  if (!device.properties().imageViewFormatSwizzle) host_swizzle = kIdentityHostSwizzle;

  const xenos::DataDimension dimension = key().GetDimension();
  ViewKey view_key;
  // Set only if the formats differ, so signed and unsigned requests for the same format share one
  // view.
  view_key.is_signed_separate_view =
      is_signed && pair.format_signed.format != pair.format_unsigned.format;
  // Twelve bits hold the four 3-bit selectors; anything above them would split equal views into
  // different keys.
  view_key.host_swizzle = host_swizzle & 0xFFF;
  // Cube and 3D textures have one view form, so the request for an array is dropped for them
  // instead of creating a duplicate.
  view_key.is_array = is_array && (dimension == xenos::DataDimension::k1D ||
                                   dimension == xenos::DataDimension::k2D);
  auto found = views_.find(view_key);
  if (found != views_.end()) {
    cache.DebugLogTeamProfileBackgroundGpuEvent("view-reuse", -1, this, is_signed, host_swizzle,
                                                found->second);
    return found->second;
  }

  VkImageViewCreateInfo view_info = {};

  view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  view_info.image = image_;
  switch (dimension) {
    case xenos::DataDimension::kCube:
      view_info.viewType = VK_IMAGE_VIEW_TYPE_CUBE;
      break;
    case xenos::DataDimension::k3D:
      view_info.viewType = VK_IMAGE_VIEW_TYPE_3D;
      break;
    // 1D textures end up here too, since CreateTexture gives them 2D images.
    default:
      view_info.viewType = view_key.is_array ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
      break;
  }
  view_info.format = format;
  view_info.components = {ComponentSwizzle(host_swizzle, 0), ComponentSwizzle(host_swizzle, 1),
                          ComponentSwizzle(host_swizzle, 2), ComponentSwizzle(host_swizzle, 3)};
  view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0,
                                VK_REMAINING_ARRAY_LAYERS};
  // A plain 2D view must have exactly one layer, so on an array image it shows layer 0. The other
  // view types keep all layers.
  if (view_info.viewType == VK_IMAGE_VIEW_TYPE_2D) view_info.subresourceRange.layerCount = 1;
  VkImageView view;
  // A failure is not cached, so the next request tries again.
  if (device.functions().vkCreateImageView(device.device(), &view_info, nullptr, &view) !=
      VK_SUCCESS) {
    QEL_LOG_ERROR(log::gpu(),
                  "VulkanTextureCache: Failed to create an image view for Vulkan format {} "
                  "({}signed) with swizzle 0x{:3X}",
                  std::uint32_t(format), is_signed ? "" : "un", host_swizzle);
    return VK_NULL_HANDLE;
  }
  views_.emplace(view_key, view);
  cache.DebugLogTeamProfileBackgroundGpuEvent("view-create", -1, this, is_signed, host_swizzle,
                                              view);
  return view;
}

// Gives the set through which a compute shader writes the texels as R32_UINT. Creation is tried
// once per texture and its outcome is remembered, so after a failure each later call returns null
// at once.
VkDescriptorSet VulkanTextureCache::VulkanTexture::GetStorageDescriptorSet() {
  VulkanTextureCache& cache = vulkan_texture_cache();
  ui::vulkan::SingleLayoutDescriptorSetPool* pool = cache.storage_image_descriptor_pool();
  // Tested before the attempt is recorded, so a call without a pool does not use up the single
  // try.
  if (!storage_capable_ || !pool) return VK_NULL_HANDLE;
  if (storage_descriptor_set_attempted_) {
    return storage_descriptor_set_index_ != SIZE_MAX ? pool->GetSet(storage_descriptor_set_index_)
                                                     : VK_NULL_HANDLE;
  }
  storage_descriptor_set_attempted_ = true;

  const ui::vulkan::VulkanDevice& device = cache.vulkan_device();
  const ui::vulkan::VulkanDevice::Functions& dfn = device.functions();
  VkImageViewCreateInfo view_info = {};
  view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  view_info.image = image_;
  view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
  view_info.format = VK_FORMAT_R32_UINT;
  // Covers level 0 of layer 0 only. The components stay zero, which is the identity swizzle that
  // storage images require.
  view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  if (dfn.vkCreateImageView(device.device(), &view_info, nullptr, &storage_view_) != VK_SUCCESS) {
    storage_view_ = VK_NULL_HANDLE;
    return VK_NULL_HANDLE;
  }
  const std::size_t index = pool->Allocate();
  // The view is undone along with the failed allocation, so the destructor finds nothing left to
  // release.
  if (index == SIZE_MAX) {
    dfn.vkDestroyImageView(device.device(), storage_view_, nullptr);
    storage_view_ = VK_NULL_HANDLE;
    return VK_NULL_HANDLE;
  }
  VkDescriptorSet set = pool->GetSet(index);
  // The image must be in the GENERAL layout whenever a shader accesses it through this set.
  VkDescriptorImageInfo image_info = {VK_NULL_HANDLE, storage_view_, VK_IMAGE_LAYOUT_GENERAL};
  VkWriteDescriptorSet write = {};
  write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
  write.dstSet = set;
  write.dstBinding = 0;
  write.descriptorCount = 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
  write.pImageInfo = &image_info;
  dfn.vkUpdateDescriptorSets(device.device(), 1, &write, 0, nullptr);
  // Stored last: a valid index tells later calls and the destructor that both the view and the set
  // are complete.
  storage_descriptor_set_index_ = index;
  return set;
}

// Lets a 3D texture be sampled as 2D through a wrapper, a separate 2D image that holds slice 0.
// The first call creates and loads the wrapper, and later calls add at most a view for a new sign
// or swizzle. Any failure returns a null handle.
VkImageView VulkanTextureCache::VulkanTexture::GetOrCreate3DAs2DImageView(
    bool is_signed, std::uint32_t host_swizzle) {
  if (!FLAGS_gpu_3d_to_2d_texture_storage_() ||
      key().GetDimension() != xenos::DataDimension::k3D) {
    return VK_NULL_HANDLE;
  }
  VulkanTextureCache& cache = vulkan_texture_cache();
  const ui::vulkan::VulkanDevice& device = cache.vulkan_device();
  const ui::vulkan::VulkanDevice::Functions& dfn = device.functions();
  const HostFormatPair& pair = cache.GetHostFormatPair(key());
  const VkFormat view_format =
      is_signed ? pair.format_signed.format : pair.format_unsigned.format;
  if (view_format == VK_FORMAT_UNDEFINED) return VK_NULL_HANDLE;
  if (!device.properties().imageViewFormatSwizzle) host_swizzle = kIdentityHostSwizzle;
  // Keyed like the texture's own views, so that a later request with other
  // channels or signedness never gets the view of an earlier one.
  ViewKey view_key;
  view_key.is_signed_separate_view =
      is_signed && pair.format_signed.format != pair.format_unsigned.format;
  view_key.host_swizzle = host_swizzle & 0xFFF;
  auto found = wrapper_3d_as_2d_views_.find(view_key);
  if (found != wrapper_3d_as_2d_views_.end()) return found->second;

  // All three messages below draw on one shared counter, and once it reaches zero they stop.
  auto log_budget = [] {
    auto& remaining = FLAGS_vulkan_debug_log_3d_as_2d_remaining_storage_();
    if (remaining.load() <= 0) return false;
    remaining = remaining.load() - 1;
    return true;
  };
  const bool scaled = key().scaled_resolve != 0;
  if (!wrapper_3d_as_2d_) {
    // Prefers the unsigned format, as CreateTexture does for a pair that shares an image, so that
    // the other sign is then the second view format.
    const VkFormat format = pair.format_unsigned.format != VK_FORMAT_UNDEFINED
                                ? pair.format_unsigned.format
                                : pair.format_signed.format;
    if (format == VK_FORMAT_UNDEFINED) return VK_NULL_HANDLE;
    VkImageCreateInfo image_info = {};
    image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    // Both views of a pair that shares one image read the wrapper, so it
    // must allow the other format like its texture does.
    const VkFormat other_format =
        pair.signed_shares_image && pair.format_signed.format != format ? pair.format_signed.format
                                                                        : VK_FORMAT_UNDEFINED;
    VkFormat view_formats[2] = {format, other_format};
    VkImageFormatListCreateInfo format_list = {};
    format_list.sType = VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO;
    if (other_format != VK_FORMAT_UNDEFINED) {
      image_info.flags = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
      if (device.extensions().khr_image_format_list ||
          device.properties().apiVersion >= VK_API_VERSION_1_2) {
        format_list.viewFormatCount = 2;
        format_list.pViewFormats = view_formats;
        image_info.pNext = &format_list;
      }
    }
    image_info.imageType = VK_IMAGE_TYPE_2D;
    image_info.format = format;
    // The depth of the source is dropped: a 64x64x16 texture gets a 64x64 wrapper, enlarged below
    // if it comes from a scaled resolve.
    image_info.extent = {key().GetWidth(), key().GetHeight(), 1};
    if (scaled) {
      image_info.extent.width *= cache.draw_resolution_scale_x();
      image_info.extent.height *= cache.draw_resolution_scale_y();
    }
    // With a single level here, the remaining levels that the view asks for below are just level
    // 0.
    image_info.mipLevels = 1;
    image_info.arrayLayers = 1;
    image_info.samples = VK_SAMPLE_COUNT_1_BIT;
    image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
    image_info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    image_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    image_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (log_budget()) {
      QEL_LOG_WARN(log::gpu(),
                   "Vulkan 3D-as-2D create: scaled={}, source={}x{}x{}, wrapper={}x{}x1, "
                   "format={}",
                   scaled, key().GetWidth(), key().GetHeight(), key().GetDepthOrArraySize(),
                   image_info.extent.width, image_info.extent.height, std::uint32_t(format));
    }
    VmaAllocationCreateInfo allocation_info = {};
    allocation_info.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    VkImage image;
    VmaAllocation allocation;
    if (vmaCreateImage(cache.vma_allocator(), &image_info, &allocation_info, &image, &allocation,
                       nullptr) != VK_SUCCESS) {
      QEL_LOG_ERROR(log::gpu(), "VulkanTextureCache: Failed to create 3D-as-2D wrapper image");
      return VK_NULL_HANDLE;
    }
    // The wrapper is a texture in its own right and owns its image, with usage tracking turned
    // off. It lives as long as the 3D texture that holds it.
    wrapper_3d_as_2d_ = std::make_unique<VulkanTexture>(cache, key().Get3DAs2DWrapperKey(), image,
                                                        allocation, false);
    // Slice 0 keeps the 3D tiling of its texture's data.
    wrapper_3d_as_2d_->set_is_3d_as_2d(true);
    // The 3D-as-2D mark has to be set before this load, which reads the wrapper's guest data.
    if (!cache.LoadTextureData(*wrapper_3d_as_2d_)) {
      QEL_LOG_ERROR(log::gpu(), "VulkanTextureCache: Failed to load 3D-as-2D wrapper data");
      // Dropping the wrapper also frees its image, and the next call starts over instead of
      // finding an unloaded one.
      wrapper_3d_as_2d_.reset();
      return VK_NULL_HANDLE;
    }
    if (log_budget()) {
      QEL_LOG_WARN(log::gpu(), "Vulkan 3D-as-2D load complete: scaled={}, wrapper_image={:016X}",
                   scaled, std::uint64_t(wrapper_3d_as_2d_->image()));
    }
    // Done once, after the load and before any view is handed out, so later calls that find the
    // wrapper skip it.
    cache.TransitionTextureUsage(*wrapper_3d_as_2d_, Usage::kGuestSampled);
  }

  VkImageViewCreateInfo view_info = {};
  view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  view_info.image = wrapper_3d_as_2d_->image();
  // An array view of a single layer, unlike the plain 2D view that GetView returns for a request
  // without an array.
  view_info.viewType = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
  view_info.format = view_format;
  view_info.components = {ComponentSwizzle(host_swizzle, 0), ComponentSwizzle(host_swizzle, 1),
                          ComponentSwizzle(host_swizzle, 2), ComponentSwizzle(host_swizzle, 3)};
  view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0, 1};
  VkImageView view;
  // The loaded wrapper is kept on this failure, so a new request repeats only the creation of the
  // view.
  if (dfn.vkCreateImageView(device.device(), &view_info, nullptr, &view) != VK_SUCCESS) {
    QEL_LOG_ERROR(log::gpu(),
                  "VulkanTextureCache: Failed to create 3D-as-2D wrapper image view");
    return VK_NULL_HANDLE;
  }
  wrapper_3d_as_2d_views_.emplace(view_key, view);
  if (log_budget()) {
    QEL_LOG_WARN(log::gpu(), "Vulkan 3D-as-2D view create: signed={}, scaled={}, view={:016X}",
                 is_signed, scaled, std::uint64_t(view));
  }
  return view;
}

}  // namespace qel::graphics::vulkan
