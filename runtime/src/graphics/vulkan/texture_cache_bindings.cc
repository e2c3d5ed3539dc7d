// What the Vulkan texture cache does per submission and draw: the one-time
// clear of the null images, the textures and views of a draw's bindings,
// the texture presentation shows, and the trace of the texture under
// investigation.

#include <bit>
#include <cstring>
#include <string_view>

#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/texture_cache.h"
#include "qel/core/logging.h"
#include "qel/graphics/register_file.h"
#include "qel/graphics/texture_format.h"

namespace qel::graphics::vulkan {

namespace {

// Each component's sign takes two bits, and 0x55 is the value 1 in all four fields. One field with
// another value makes this false: 0x54 has component 0 at 0.
bool AreAllSigned(std::uint8_t signs) { return signs == 0x55; }
// Keeps a field's low bit where its high bit is clear, so a field counts when it is exactly 1.
// 0x04 (component 1 at 1) gives true; 0x03 (component 0 at 3) gives false, because its high bit,
// shifted down, masks the low one.
bool IsAnySigned(std::uint8_t signs) { return (signs & ~(signs >> 1) & 0x55) != 0; }

// A texture never loaded holds whatever its memory held: until its first
// load the null image (zeros) stands in for it.
VulkanTextureCache::VulkanTexture* IfLoaded(TextureCache::Texture* texture) {
  // A null texture also gives null, so callers test the result once for both cases.
  return texture && texture->data_loaded()
             ? static_cast<VulkanTextureCache::VulkanTexture*>(texture)
             : nullptr;
}

}  // namespace

void VulkanTextureCache::BeginSubmission(std::uint64_t new_submission_index) {
  TextureCache::BeginSubmission(new_submission_index);
  // The flag stays false while either image is missing, so the clear is tried again at the next
  // submission.
  if (null_images_cleared_ || !null_image_2d_array_cube_ || !null_image_3d_) return;
  // The remaining-levels and remaining-layers counts let one range cover both images, whatever
  // their sizes.
  const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0,
                                         VK_REMAINING_ARRAY_LAYERS};
  const VkImage images[2] = {null_image_2d_array_cube_, null_image_3d_};
  for (VkImage image : images) {
    // The undefined old layout lets the driver drop the contents, which the clear overwrites
    // anyway, and there is no earlier access to wait for.
    command_processor_.PushImageMemoryBarrier(
        image, range, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
        VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  }
  // Pushed barriers are pending until submitted. They must be recorded ahead of the clears, which
  // need the images in the transfer destination layout.
  command_processor_.SubmitBarriers(true);
  const VkClearColorValue zero = {};
  for (VkImage image : images) {
    command_processor_.deferred_command_buffer().CmdVkClearColorImage(
        image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &range);
  }
  // These barriers are left pending. The next barrier submission has to record them before a draw
  // samples a null image.
  for (VkImage image : images) {
    command_processor_.PushImageMemoryBarrier(
        image, range, VK_PIPELINE_STAGE_TRANSFER_BIT, guest_shader_pipeline_stages_,
        VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  }
  // Set when the clear is recorded, not when the GPU has run it; commands recorded later in the
  // queue's order rely on the barriers above.
  null_images_cleared_ = true;
}

void VulkanTextureCache::RequestTextures(std::uint32_t used_texture_mask) {
  TextureCache::RequestTextures(used_texture_mask);
  // Creates the 2D views of bound 3D textures while textures are being requested, so that the
  // lookup in GetActiveBindingOrNullImageView normally finds them made.
  if (FLAGS_gpu_3d_to_2d_texture_storage_().load()) {
    ForEachValidTextureBinding(used_texture_mask, [](std::uint32_t, const Binding& binding) {
      if (binding.key.GetDimension() != xenos::DataDimension::k3D) return;
      if (binding.texture) {
        static_cast<VulkanTexture*>(binding.texture)
            ->GetOrCreate3DAs2DImageView(false, binding.host_swizzle);
      }
      if (binding.texture_signed) {
        static_cast<VulkanTexture*>(binding.texture_signed)
            ->GetOrCreate3DAs2DImageView(true, binding.host_swizzle);
      }
    });
  }
  // Loading leaves an image in its copy destination or storage write usage, so the move to the
  // sampled usage has to follow the base class's request. Both versions are moved, since a draw
  // may sample the unsigned and the signed one together.
  ForEachValidTextureBinding(used_texture_mask, [this](std::uint32_t, const Binding& binding) {
    for (Texture* texture : {binding.texture, binding.texture_signed}) {
      if (texture) {
        TransitionTextureUsage(static_cast<VulkanTexture&>(*texture),
                               VulkanTexture::Usage::kGuestSampled);
      }
    }
  });
}

void VulkanTextureCache::UpdateTextureBindingsImpl(std::uint32_t fetch_constant_mask) {
  std::uint32_t remaining = fetch_constant_mask;
  while (remaining) {
    const std::uint32_t index = std::uint32_t(std::countr_zero(remaining));
    // Clears the lowest set bit: a mask of 0b1010 visits index 1, then index 3, then ends at zero.
    remaining &= remaining - 1;
    BindingViews& views = binding_views_[index];
    // Reset before any test, so that a binding that is invalid, not loaded or lacking a format
    // keeps null views rather than those of an earlier draw.
    views = BindingViews();
    const Binding* binding = GetValidTextureBinding(index);
    if (!binding) continue;
    const HostFormatPair& pair = GetHostFormatPair(binding->key);
    const bool all_signed = AreAllSigned(binding->swizzled_signs);
    const bool any_signed = IsAnySigned(binding->swizzled_signs);
    const bool has_unsigned = pair.format_unsigned.format != VK_FORMAT_UNDEFINED;
    const bool has_signed = pair.format_signed.format != VK_FORMAT_UNDEFINED;
    // A missing format is reported when the signs really ask for it: a binding with all components
    // signed does not need the unsigned one.
    if (!all_signed && !has_unsigned) {
      MarkUnsupportedFormatFeatures(binding->key.format, kUnsupportedUnsignedView);
    }
    if (any_signed && !has_signed) {
      MarkUnsupportedFormatFeatures(binding->key.format, kUnsupportedSignedView);
    }
    VulkanTexture* texture_unsigned = IfLoaded(binding->texture);
    // Without a separate signed version, both views are made from the one image and differ in the
    // format they read it with.
    VulkanTexture* texture_signed = IsSignedVersionSeparateForFormat(binding->key)
                                        ? IfLoaded(binding->texture_signed)
                                        : texture_unsigned;
    // Mixed signs need both views: with signs of 0x01, component 0 is read through the signed view
    // and the rest through the unsigned one, so this test and the next both pass.
    if (texture_unsigned && !all_signed && has_unsigned) {
      views.view_unsigned = texture_unsigned->GetView(false, binding->host_swizzle);
      DebugLogTeamProfileBackgroundGpuEvent("binding-unsigned", std::int32_t(index),
                                            texture_unsigned, false, binding->host_swizzle,
                                            views.view_unsigned);
    }
    if (texture_signed && any_signed && has_signed) {
      views.view_signed = texture_signed->GetView(true, binding->host_swizzle);
      DebugLogTeamProfileBackgroundGpuEvent("binding-signed", std::int32_t(index), texture_signed,
                                            true, binding->host_swizzle, views.view_signed);
    }
  }
}

VkImageView VulkanTextureCache::GetActiveBindingOrNullImageView(
    std::uint32_t fetch_constant_index, xenos::FetchOpDimension dimension, bool is_signed) const {
  // The mask keeps the index within the 32 fetch constants; the same masked index must select the
  // binding and its views.
  const Binding* binding = GetValidTextureBinding(fetch_constant_index & 31);
  VkImageView view = VK_NULL_HANDLE;
  if (binding) {
    const BindingViews& views = binding_views_[fetch_constant_index & 31];
    const VkImageView binding_view = is_signed ? views.view_signed : views.view_unsigned;
    const xenos::DataDimension texture_dimension = binding->key.GetDimension();
    switch (dimension) {
      case xenos::FetchOpDimension::k1D:
      case xenos::FetchOpDimension::k2D:
        if (texture_dimension == xenos::DataDimension::k3D) {
          // A signed request on a binding with no signed component takes the unsigned 2D view.
          const bool signed_wrapper = is_signed && IsAnySigned(binding->swizzled_signs);
          Texture* source = binding->texture;
          if (signed_wrapper && IsSignedVersionSeparateForFormat(binding->key)) {
            source = binding->texture_signed;
          }
          if (source) {
            // The stored binding view belongs to a 3D image and cannot stand in a 2D descriptor,
            // so a 2D view is fetched from the texture instead.
            view = static_cast<VulkanTexture*>(source)->GetOrCreate3DAs2DImageView(
                signed_wrapper, binding->host_swizzle);
            auto& remaining_logs = FLAGS_vulkan_debug_log_3d_as_2d_remaining_storage_();
            if (remaining_logs.load() > 0) {
              remaining_logs = remaining_logs.load() - 1;
              const TextureKey& key = binding->key;
              QEL_LOG_WARN(log::gpu(),
                           "Vulkan 3D-as-2D binding: fetch={}, signed={}, scaled={}, {}x{}x{}, "
                           "format={}, view={:016X}",
                           fetch_constant_index, signed_wrapper, bool(key.scaled_resolve),
                           key.GetWidth(), key.GetHeight(), key.GetDepthOrArraySize(),
                           FormatInfo::Get(key.format)->name, std::uint64_t(view));
            }
          }
        } else if (texture_dimension != xenos::DataDimension::kCube) {
          // A cube texture fetched as 1D or 2D is excluded here, leaves the view null and ends up
          // with the null image.
          view = binding_view;
        }
        break;
      case xenos::FetchOpDimension::kCube:
        // The view's type must match what the shader declares, so a texture of another dimension
        // is not bound here.
        if (texture_dimension == xenos::DataDimension::kCube) view = binding_view;
        break;
      case xenos::FetchOpDimension::k3DOrStacked:
        if (texture_dimension == xenos::DataDimension::k3D) view = binding_view;
        break;
    }
  }
  if (view) return view;
  // With the nullDescriptor feature a null handle is a valid descriptor that reads as zeros, and
  // no null image is needed.
  if (vulkan_device().properties().nullDescriptor) return VK_NULL_HANDLE;
  switch (dimension) {
    case xenos::FetchOpDimension::kCube:
      return null_image_view_cube_;
    case xenos::FetchOpDimension::k3DOrStacked:
      return null_image_view_3d_;
    default:
      // 1D and 2D fetches share the 2D array view.
      return null_image_view_2d_array_;
  }
}

VkImageView VulkanTextureCache::RequestSwapTexture(
    std::uint32_t& width_scaled_out, std::uint32_t& height_scaled_out,
    xenos::TextureFormat& format_out, std::uint32_t* width_unscaled_out,
    std::uint32_t* height_unscaled_out, bool* red_blue_swapped_out, VkImage* image_out,
    VkFormat* vk_format_out) {
  // The frame to present is described by fetch constant 0, copied out of the register file as raw
  // words.
  xenos::pl_gpu_texture_fetch_t fetch;
  std::memcpy(&fetch, &register_file().values()[SHADER_CONSTANT_FETCH_00_0], sizeof(fetch));
  TextureKey fetch_key;
  BindingInfoFromFetchConstant(fetch, fetch_key, nullptr);
  // Only a valid 2D texture with a nonzero base page can be shown. Null tells the caller there is
  // nothing to present, with the outputs untouched.
  if (!fetch_key.is_valid || fetch_key.GetDimension() != xenos::DataDimension::k2D ||
      !fetch_key.base_page) {
    return VK_NULL_HANDLE;
  }
  VulkanTexture* texture = static_cast<VulkanTexture*>(FindOrCreateTexture(fetch_key));
  if (!texture) return VK_NULL_HANDLE;
  // The texture's own key says whether it holds scaled resolve data.
  const TextureKey& key = texture->key();
  const HostFormatPair& pair = GetHostFormatPair(key);
  const std::uint32_t swizzle = GuestToHostSwizzle(fetch.swizzle(), pair.swizzle);
  // Each component takes three bits, and 0x1FF keeps the first three. 0x00A splits into 2, 1, 0
  // from the low end. This output is written before the view and the load can fail, so it may be
  // set even when null is returned.
  if (red_blue_swapped_out) {
    // Red from host blue, green from green, blue from host red.
    *red_blue_swapped_out = (swizzle & 0x1FF) == 0x00A;
  }
  const VkImageView view = texture->GetView(false, swizzle, false);
  // The view is made first, so a failure there costs no load.
  if (!view || !LoadTextureData(*texture)) return VK_NULL_HANDLE;
  // Must follow the load, which moves the image to a usage for writing.
  TransitionTextureUsage(*texture, VulkanTexture::Usage::kSwapSampled);

  width_scaled_out = key.GetWidth();
  height_scaled_out = key.GetHeight();
  // With a scale of 2x2, a 1280x720 key gives 2560x1440 here, while the unscaled outputs stay
  // 1280x720.
  if (key.scaled_resolve) {
    width_scaled_out *= draw_resolution_scale_x();
    height_scaled_out *= draw_resolution_scale_y();
  }
  format_out = key.GetFormat();
  if (width_unscaled_out) *width_unscaled_out = key.GetWidth();
  if (height_unscaled_out) *height_unscaled_out = key.GetHeight();
  if (image_out) *image_out = texture->image();
  if (vk_format_out) {
    // The signed format is reported when the key names the signed version of a separate pair, or
    // when the pair has no unsigned format at all.
    const bool use_signed =
        (IsSignedVersionSeparateForFormat(key) && key.signed_separate) ||
        pair.format_unsigned.format == VK_FORMAT_UNDEFINED;
    *vk_format_out = use_signed ? pair.format_signed.format : pair.format_unsigned.format;
  }
  return view;
}

void VulkanTextureCache::DebugLogTeamProfileBackgroundGpuEvent(
    const char* action, std::int32_t fetch_constant, const VulkanTexture* texture,
    bool signed_view, std::uint32_t host_swizzle, VkImageView view) const {
  if (!texture || !DebugIsTeamProfileBackgroundTexture(texture)) return;
  const std::string_view action_view(action);
  // Binding and view events draw on one budget and the rest, such as the loader's, on another, so
  // frequent binding events cannot use up the messages left for loads.
  auto& budget = action_view.starts_with("binding") || action_view.starts_with("view")
                     ? FLAGS_vulkan_debug_log_team_profile_background_bindings_remaining_storage_()
                     : FLAGS_vulkan_debug_log_team_profile_background_candidates_remaining_storage_();
  const std::int32_t remaining = budget.load();
  // A budget at zero silences its events; each message printed spends one.
  if (remaining <= 0) return;
  budget = remaining - 1;
  const TextureKey& key = texture->key();
  const HostFormatPair& pair = GetHostFormatPair(key);
  QEL_LOG_WARN(log::gpu(),
               "Team profile BG Vulkan texture trace: action={}, fetch={}, signed_view={}, "
               "scaled={}, base={:08X}+{:X}, mips={:08X}+{:X}, image={:016X}, view={:016X}, "
               "usage={}, host_swizzle={:03X}, host_formats=({}, {}), host_swizzle_pair={:03X}",
               action, fetch_constant, signed_view, bool(key.scaled_resolve),
               key.GetBaseAddress(), texture->GetGuestBaseSize(), key.GetMipAddress(),
               texture->GetGuestMipsSize(), std::uint64_t(texture->image()), std::uint64_t(view),
               DebugVulkanTextureUsageName(texture->usage()), host_swizzle,
               int(pair.format_unsigned.format), int(pair.format_signed.format), pair.swizzle);
}

}  // namespace qel::graphics::vulkan
