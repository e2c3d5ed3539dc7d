// Host samplers of the Vulkan texture cache: the state a shader's sampler
// binding and its fetch constant call for, and the cache of samplers with
// its device limit and least-recently-used eviction.

#include <algorithm>
#include <atomic>
#include <cstring>

#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/texture_cache.h"
#include "qel/core/logging.h"
#include "qel/graphics/register_file.h"
#include "qel/graphics/texture_util.h"

// Turns guest sampling state into a compact parameter value and maps that value to a Vulkan
// sampler. GetSamplerParameters reads the fetch constant from the registers and settles everything
// that depends on the device or format, so UseSampler can use the result directly as its map key.
// UseSampler returns the cached sampler or creates one, evicting the least recently used entry
// when the map is full. The map entries are also linked in a list ordered by last use, and both
// must change together. If even the oldest entry may still be in use by the GPU, UseSampler
// reports overflow, and GetSubmissionToAwaitOnSamplerOverflow says which submission must complete
// first.
QEL_DECLARE_BOOL(non_seamless_cube_map);

namespace qel::graphics::vulkan {

namespace {

// Whichever custom border fallback comes first is logged once per process.
std::atomic<bool> custom_border_color_fallback_logged{false};

// Expects a mode that has been through NormalizeClampMode. The mirror clamp address mode needs a
// device feature that is checked there and not here.
VkSamplerAddressMode AddressModeOf(std::uint32_t normalized_clamp_mode) {
  switch (normalized_clamp_mode) {
    case 0:
      return VK_SAMPLER_ADDRESS_MODE_REPEAT;
    case 1:
      return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    case 3:
    case 5:
    case 7:
      return VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE;
    case 6:
      return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    default:
      // 2 and 4.
      return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  }
}

}  // namespace

// Clears the flag that UseSampler sets with its first fallback warning, so the next fallback is
// logged again.
void VulkanTextureCache::ResetCustomBorderColorFallbackWarning() {
  custom_border_color_fallback_logged.store(false, std::memory_order_relaxed);
}

// Reduces guest modes to those the host can express, so modes that end up the same also share one
// cache key. Without samplerMirrorClampToEdge, mirrored repeat stands in: it agrees for
// coordinates from -1 to 1, but at 1.5 it samples 0.5 where mirror clamping would stay at the
// edge.
xenos::ClampMode VulkanTextureCache::NormalizeClampMode(xenos::ClampMode clamp_mode) const {
  switch (clamp_mode) {
    case xenos::ClampMode::kClampToHalfway:
      return xenos::ClampMode::kClampToEdge;
    case xenos::ClampMode::kMirrorClampToEdge:
    case xenos::ClampMode::kMirrorClampToHalfway:
    case xenos::ClampMode::kMirrorClampToBorder:
      return vulkan_device().properties().samplerMirrorClampToEdge
                 ? xenos::ClampMode::kMirrorClampToEdge
                 : xenos::ClampMode::kMirroredRepeat;
    default:
      return clamp_mode;
  }
}

VulkanTextureCache::SamplerParameters VulkanTextureCache::GetSamplerParameters(
    const SpirvShader::SamplerBinding& binding) const {
  // A fetch constant spans six registers, so binding.fetch_constant 2 starts 12 registers after
  // the first. Copying it gives one consistent snapshot for all the decoding below.
  xenos::pl_gpu_texture_fetch_t fetch;
  std::memcpy(&fetch,
              &register_file().values()[SHADER_CONSTANT_FETCH_00_0 + 6 * binding.fetch_constant],
              sizeof(fetch));

  SamplerParameters parameters;
  xenos::ClampMode clamp_x, clamp_y, clamp_z;
  texture_util::GetClampModesForDimension(fetch, &clamp_x, &clamp_y, &clamp_z);
  parameters.clamp_x = std::uint32_t(NormalizeClampMode(clamp_x));
  parameters.clamp_y = std::uint32_t(NormalizeClampMode(clamp_y));
  parameters.clamp_z = std::uint32_t(NormalizeClampMode(clamp_z));
  constexpr std::uint32_t kBorder = std::uint32_t(xenos::ClampMode::kClampToBorder);
  // Tested on the normalized modes: a mirrored border mode has become an edge or repeat mode by
  // now and needs no border color. Copying the color only when an axis uses it keeps an irrelevant
  // field from splitting the cache.
  if (parameters.clamp_x == kBorder || parameters.clamp_y == kBorder ||
      parameters.clamp_z == kBorder) {
    parameters.border_color = fetch.border_color();
  }

  constexpr std::uint32_t kFromFetch = std::uint32_t(xenos::TextureFilter::kUseFetchConst);
  const std::uint32_t mag = binding.mag_filter == kFromFetch ? fetch.mag_filter()
                                                             : binding.mag_filter;
  const std::uint32_t min = binding.min_filter == kFromFetch ? fetch.min_filter()
                                                             : binding.min_filter;
  const std::uint32_t mip = binding.mip_filter == kFromFetch ? fetch.mip_filter()
                                                             : binding.mip_filter;
  constexpr std::uint32_t kLinear = std::uint32_t(xenos::TextureFilter::kLinear);
  parameters.mag_linear = mag == kLinear;
  parameters.min_linear = min == kLinear;
  parameters.mip_linear = mip == kLinear;
  parameters.mip_base_map = mip == std::uint32_t(xenos::TextureFilter::kBaseMap);
  // The "use fetch constant" marker must be resolved before the clamp to max_anisotropy_, which
  // could otherwise turn the marker into an ordinary level.
  std::uint32_t aniso = binding.aniso_filter == std::uint32_t(xenos::AnisoFilter::kUseFetchConst)
                            ? fetch.aniso_filter()
                            : binding.aniso_filter;
  aniso = std::min(aniso, max_anisotropy_);

  // The format lookup is needed only if some linear filtering is requested. Plain point sampling
  // skips it.
  if (parameters.mag_linear || parameters.min_linear || parameters.mip_linear || aniso) {
    // Formats the host cannot filter linearly are point-sampled.
    TextureKey key;
    std::uint8_t signs = 0;
    BindingInfoFromFetchConstant(fetch, key, &signs);
    bool filterable = key.is_valid != 0;
    if (filterable) {
      const HostFormatPair& pair = GetHostFormatPair(key);
      // signs packs two bits per component, and the value 1 means signed. 0x55 is 1 in all four
      // fields, so the unsigned format is not sampled at all.
      const bool all_signed = signs == 0x55;
      // Finds a field that is exactly 1, with its low bit set and its high bit clear. For signs
      // 0x01 this is true while all_signed is false, so both host formats must be filterable. For
      // 0xFF it is false, as a field of 3 does not count as signed.
      const bool any_signed = (signs & ~(signs >> 1) & 0x55) != 0;
      if ((!all_signed && !pair.format_unsigned.linear_filterable) ||
          (any_signed && !pair.format_signed.linear_filterable)) {
        filterable = false;
      }
    }
    // Also reached when the fetch constant gives no valid key. Anisotropy has to be dropped as
    // well, or the code at the end would turn linear filtering back on.
    if (!filterable) {
      parameters.mag_linear = 0;
      parameters.min_linear = 0;
      parameters.mip_linear = 0;
      aniso = 0;
    }
  }

  std::uint32_t mip_min_level = 0, mip_max_level = 0;
  texture_util::GetSubresourcesFromFetchConstant(fetch, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, &mip_min_level, &mip_max_level);
  parameters.mip_min_level = mip_min_level;

  const std::int32_t aniso_override = FLAGS_anisotropic_override_storage_().load();
  // The override applies only to textures with more than one mip level that are already filtered
  // linearly. As this runs after the format check, it cannot bring linear filtering back to a
  // format that lacks it. An override of 0 turns anisotropy off, and a value outside 0 to 5 leaves
  // the guest's choice. The result becomes part of the parameters, so changing the override leads
  // to a different cache key.
  if (aniso_override >= 0 && aniso_override <= 5 && mip_max_level > mip_min_level &&
      parameters.mag_linear && parameters.min_linear &&
      (mip == std::uint32_t(xenos::TextureFilter::kPoint) || mip == kLinear)) {
    aniso = std::uint32_t(aniso_override);
  }
  // Clamped a second time because the override may have replaced the value limited earlier.
  aniso = std::min(aniso, max_anisotropy_);
  if (aniso) {
    parameters.mag_linear = 1;
    parameters.min_linear = 1;
    parameters.mip_linear = 1;
  }
  parameters.aniso_filter = aniso;
  return parameters;
}

// The sampler must be in the list. With both links null it is taken for the sole element, and the
// first and last pointers would both be cleared. A missing neighbor means the list's own end
// pointer is updated instead.
void VulkanTextureCache::UnlinkSampler(Sampler& sampler) {
  (sampler.used_previous ? sampler.used_previous->used_next : sampler_used_first_) =
      sampler.used_next;
  (sampler.used_next ? sampler.used_next->used_previous : sampler_used_last_) =
      sampler.used_previous;
  sampler.used_previous = nullptr;
  sampler.used_next = nullptr;
}

// The sampler must not be linked already, as its old links are overwritten. In an empty list it
// becomes both first and last.
void VulkanTextureCache::LinkSamplerAsLast(Sampler& sampler) {
  sampler.used_previous = sampler_used_last_;
  sampler.used_next = nullptr;
  (sampler_used_last_ ? sampler_used_last_->used_next : sampler_used_first_) = &sampler;
  sampler_used_last_ = &sampler;
}

// Does not look at submissions, unlike eviction in UseSampler. Vulkan forbids destroying a sampler
// that pending work uses, so the caller must make sure the GPU has finished with all of them.
void VulkanTextureCache::DestroySamplers() {
  const ui::vulkan::VulkanDevice& device = vulkan_device();
  for (const auto& entry : samplers_) {
    device.functions().vkDestroySampler(device.device(), entry.second.sampler, nullptr);
  }
  samplers_.clear();
  sampler_used_first_ = nullptr;
  sampler_used_last_ = nullptr;
  custom_border_color_sampler_count_ = 0;
}

// Returns VK_NULL_HANDLE on failure. has_overflowed tells the cases apart: true means that waiting
// for a submission can free a slot, false that waiting would not help.
VkSampler VulkanTextureCache::UseSampler(SamplerParameters parameters, bool& has_overflowed) {
  has_overflowed = false;
  const std::uint64_t submission_current = command_processor_.GetCurrentSubmission();
  const std::uint64_t submission_completed = command_processor_.GetCompletedSubmission();

  auto found = samplers_.find(parameters.value);
  if (found != samplers_.end()) {
    Sampler& sampler = found->second;
    // Only the first use in a submission moves the entry to the end. Later uses keep the order
    // valid, since the list needs to be sorted by submission and not by individual use.
    if (sampler.last_usage_submission < submission_current) {
      sampler.last_usage_submission = submission_current;
      UnlinkSampler(sampler);
      LinkSamplerAsLast(sampler);
    }
    return sampler.sampler;
  }

  const ui::vulkan::VulkanDevice& device = vulkan_device();
  const ui::vulkan::VulkanDevice::Functions& dfn = device.functions();
  const VkDevice vk_device = device.device();
  const ui::vulkan::VulkanDevice::Properties& properties = device.properties();

  if (samplers_.size() >= max_sampler_count_) {
    Sampler* oldest = sampler_used_first_;
    if (!oldest) return VK_NULL_HANDLE;
    // The first entry has the lowest submission, so if it has not completed, no other entry can be
    // evicted either.
    if (oldest->last_usage_submission > submission_completed) {
      has_overflowed = true;
      return VK_NULL_HANDLE;
    }
    dfn.vkDestroySampler(vk_device, oldest->sampler, nullptr);
    // Gives the custom border slot back before the new sampler is checked against that limit
    // below.
    if (oldest->custom_border_color) --custom_border_color_sampler_count_;
    // Must precede the erase, since the list points at the map's own elements.
    UnlinkSampler(*oldest);
    samplers_.erase(oldest->parameters.value);
  }

  VkSamplerCreateInfo sampler_info = {};
  sampler_info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
  if (properties.nonSeamlessCubeMap && FLAGS_non_seamless_cube_map_storage_().load()) {
    sampler_info.flags |= VK_SAMPLER_CREATE_NON_SEAMLESS_CUBE_MAP_BIT_EXT;
  }
  sampler_info.magFilter = parameters.mag_linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
  sampler_info.minFilter = parameters.min_linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
  sampler_info.mipmapMode =
      parameters.mip_linear ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
  sampler_info.addressModeU = AddressModeOf(parameters.clamp_x);
  sampler_info.addressModeV = AddressModeOf(parameters.clamp_y);
  sampler_info.addressModeW = AddressModeOf(parameters.clamp_z);
  sampler_info.mipLodBias = 0.0f;
  if (parameters.aniso_filter) {
    sampler_info.anisotropyEnable = VK_TRUE;
    // The level is a power of two plus one: 1 gives 1x, 3 gives 4x and 5 gives 16x.
    sampler_info.maxAnisotropy = float(1u << (parameters.aniso_filter - 1));
  }
  sampler_info.compareEnable = VK_FALSE;
  sampler_info.minLod = float(parameters.mip_min_level);
  // Base map sampling stays on the lowest level: with mip_min_level 2 the LOD ends at 2.25, which
  // nearest mip selection rounds to 2. Otherwise 1000, the value of VK_LOD_CLAMP_NONE, sets no
  // upper limit.
  sampler_info.maxLod = parameters.mip_base_map ? float(parameters.mip_min_level) + 0.25f : 1000.0f;
  sampler_info.unnormalizedCoordinates = VK_FALSE;

  // Declared outside the switch because pNext may point to it until vkCreateSampler returns.
  VkSamplerCustomBorderColorCreateInfoEXT custom_border_info = {};
  bool uses_custom_border_color = false;
  switch (parameters.border_color) {
    case 1:
      sampler_info.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE;
      break;
    case 2:
    case 3:
      if (properties.customBorderColors &&
          custom_border_color_sampler_count_ < properties.maxCustomBorderColorSamplers) {
        // The YCbCr blacks: zero luma, chroma at its midpoint.
        const float color_2[4] = {0.5f, 0.0f, 0.5f, 0.0f};
        const float color_3[4] = {0.0f, 0.5f, 0.5f, 0.0f};
        custom_border_info.sType = VK_STRUCTURE_TYPE_SAMPLER_CUSTOM_BORDER_COLOR_CREATE_INFO_EXT;
        std::memcpy(custom_border_info.customBorderColor.float32,
                    parameters.border_color == 2 ? color_2 : color_3, sizeof(color_2));
        // VK_FORMAT_UNDEFINED is allowed here only with the customBorderColorWithoutFormat
        // feature, so other devices get an explicit format.
        custom_border_info.format = properties.customBorderColorWithoutFormat
                                        ? VK_FORMAT_UNDEFINED
                                        : VK_FORMAT_R32G32B32A32_SFLOAT;
        sampler_info.pNext = &custom_border_info;
        sampler_info.borderColor = VK_BORDER_COLOR_FLOAT_CUSTOM_EXT;
        uses_custom_border_color = true;
      } else {
        sampler_info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
        // The exchange returns the previous value, so just one caller gets to log even if several
        // arrive at once.
        if (!custom_border_color_fallback_logged.exchange(true, std::memory_order_relaxed)) {
          if (properties.customBorderColors) {
            QEL_LOG_WARN(log::gpu(),
                         "VulkanTextureCache: maxCustomBorderColorSamplers limit ({}) reached; "
                         "falling back to transparent black for additional YCbCr border samplers",
                         properties.maxCustomBorderColorSamplers);
          } else {
            QEL_LOG_WARN(log::gpu(),
                         "VulkanTextureCache: VK_EXT_custom_border_color support is unavailable; "
                         "falling back to transparent black for YCbCr border color sampling");
          }
        }
      }
      break;
    default:
      sampler_info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
      break;
  }

  VkSampler vk_sampler;
  if (dfn.vkCreateSampler(vk_device, &sampler_info, nullptr, &vk_sampler) != VK_SUCCESS) {
    QEL_LOG_ERROR(log::gpu(),
                  "VulkanTextureCache: Failed to create the sampler for parameters 0x{:08X}",
                  parameters.value);
    return VK_NULL_HANDLE;
  }
  // The entry is added only after creation succeeded, so a failure takes no slot and the next
  // request tries again.
  Sampler& sampler = samplers_[parameters.value];
  sampler.sampler = vk_sampler;
  sampler.custom_border_color = uses_custom_border_color;
  sampler.last_usage_submission = submission_current;
  sampler.parameters = parameters;
  LinkSamplerAsLast(sampler);
  if (uses_custom_border_color) ++custom_border_color_sampler_count_;
  return vk_sampler;
}

// Finds the submission whose completion makes the requested number of samplers evictable, counting
// from the oldest. With last uses 4, 4 and 6, a count of 2 gives 4 and a count of 3 gives 6. A
// count beyond the list's length gives the newest entry's submission, and 0 means there is nothing
// to wait for.
std::uint64_t VulkanTextureCache::GetSubmissionToAwaitOnSamplerOverflow(
    std::uint32_t overflowed_sampler_count) const {
  if (!overflowed_sampler_count || !sampler_used_first_) return 0;
  const Sampler* sampler = sampler_used_first_;
  for (std::uint32_t i = 1; i < overflowed_sampler_count && sampler->used_next; ++i) {
    sampler = sampler->used_next;
  }
  return sampler->last_usage_submission;
}

}  // namespace qel::graphics::vulkan
