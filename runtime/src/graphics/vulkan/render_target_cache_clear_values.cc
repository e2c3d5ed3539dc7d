// The host values of guest resolve clears: the guest clears EDRAM with the
// 32- or 64-bit word it would store, which host attachments take as the
// value of their own format.

#include <cstdint>

#include "graphics/vulkan/render_target_cache.h"
#include "graphics/vulkan/render_target_cache_transfer.h"
#include "qel/graphics/xenos.h"

namespace qel::graphics::vulkan {

namespace {

// A guest 16-bit float as 32-bit float bits. The guest format has no
// infinities or NaNs, so exponent 31 is an ordinary exponent, and denormals
// are flushed to a signed zero as the guest's own conversion does.
std::uint32_t Float16To32Bits(std::uint32_t half) {
  const std::uint32_t sign = (half & 0x8000u) << 16;
  const std::uint32_t exponent = (half >> 10) & 0x1Fu;
  if (!exponent) return sign;
  return sign | ((exponent + 112) << 23) | ((half & 0x3FFu) << 13);
}

float Snorm16ToFloat(std::uint32_t bits) {
  const float value = float(std::int16_t(std::uint16_t(bits))) * (1.0f / 32767.0f);
  return value < -1.0f ? -1.0f : value;
}

}  // namespace

VkClearColorValue VulkanRenderTargetCache::GetResolveClearColorValue(
    RenderTargetKey key, std::uint64_t value, bool use_transfer_format) const {
  VkClearColorValue clear = {};
  const auto format = xenos::ColorRenderTargetFormat(key.resource_format);
  bool transfer_is_integer = false;
  if (use_transfer_format) {
    GetColorOwnershipTransferVulkanFormat(format, xenos::MsaaSamples(key.msaa_samples),
                                          &transfer_is_integer);
  }
  const auto low = std::uint32_t(value);
  switch (format) {
    case xenos::ColorRenderTargetFormat::k_8_8_8_8:
    case xenos::ColorRenderTargetFormat::k_8_8_8_8_GAMMA:
      for (std::uint32_t i = 0; i < 4; ++i) {
        clear.float32[i] = float((low >> (8 * i)) & 0xFF) * (1.0f / 255.0f);
      }
      if (format == xenos::ColorRenderTargetFormat::k_8_8_8_8_GAMMA &&
          gamma_render_target_as_unorm16()) {
        for (std::uint32_t i = 0; i < 3; ++i) {
          clear.float32[i] = xenos::PWLGammaToLinear(clear.float32[i]);
        }
      }
      break;
    case xenos::ColorRenderTargetFormat::k_2_10_10_10:
    case xenos::ColorRenderTargetFormat::k_2_10_10_10_AS_10_10_10_10:
      for (std::uint32_t i = 0; i < 3; ++i) {
        clear.float32[i] = float((low >> (10 * i)) & 0x3FF) * (1.0f / 1023.0f);
      }
      clear.float32[3] = float(low >> 30) * (1.0f / 3.0f);
      break;
    case xenos::ColorRenderTargetFormat::k_2_10_10_10_FLOAT:
    case xenos::ColorRenderTargetFormat::k_2_10_10_10_FLOAT_AS_16_16_16_16:
      for (std::uint32_t i = 0; i < 3; ++i) {
        clear.float32[i] = xenos::Float7e3To32((low >> (10 * i)) & 0x3FF);
      }
      clear.float32[3] = float(low >> 30) * (1.0f / 3.0f);
      break;
    case xenos::ColorRenderTargetFormat::k_16_16:
    case xenos::ColorRenderTargetFormat::k_16_16_FLOAT:
    case xenos::ColorRenderTargetFormat::k_16_16_16_16:
    case xenos::ColorRenderTargetFormat::k_16_16_16_16_FLOAT: {
      const bool four = format == xenos::ColorRenderTargetFormat::k_16_16_16_16 ||
                        format == xenos::ColorRenderTargetFormat::k_16_16_16_16_FLOAT;
      const bool float_like = format == xenos::ColorRenderTargetFormat::k_16_16_FLOAT ||
                              format == xenos::ColorRenderTargetFormat::k_16_16_16_16_FLOAT ||
                              IsColor16FormatFloatLike(format);
      for (std::uint32_t i = 0; i < (four ? 4u : 2u); ++i) {
        const auto bits = std::uint32_t(value >> (16 * i)) & 0xFFFF;
        if (transfer_is_integer) {
          clear.uint32[i] = bits;
        } else if (float_like) {
          clear.uint32[i] = Float16To32Bits(bits);
        } else {
          clear.float32[i] = Snorm16ToFloat(bits);
        }
      }
      break;
    }
    case xenos::ColorRenderTargetFormat::k_32_FLOAT:
      clear.uint32[0] = low;
      break;
    case xenos::ColorRenderTargetFormat::k_32_32_FLOAT:
      clear.uint32[0] = low;
      clear.uint32[1] = std::uint32_t(value >> 32);
      break;
    default:
      break;
  }
  return clear;
}

VkClearDepthStencilValue VulkanRenderTargetCache::GetResolveClearDepthStencilValue(
    RenderTargetKey key, std::uint64_t value) const {
  VkClearDepthStencilValue clear = {};
  const auto low = std::uint32_t(value);
  clear.stencil = low & 0xFF;
  const std::uint32_t depth24 = low >> 8;
  switch (xenos::DepthRenderTargetFormat(key.resource_format)) {
    case xenos::DepthRenderTargetFormat::kD24S8:
      // The transfers' host depth: 0xFFFFFF is exactly 1.0, and the code
      // comes back from the attachment whichever way the host converts
      // (float(e + (e >> 23)) * 2^-24 lowers odd codes from 2^22 to 2^23
      // by one when read back in single precision, and every code below
      // 2^23 when the host truncates).
      clear.depth = Unorm24ToHostDepth(depth24);
      break;
    case xenos::DepthRenderTargetFormat::kD24FS8:
      // Float24 host depth is kept in [0, 0.5].
      clear.depth = xenos::Float20e4To32(depth24) * 0.5f;
      break;
    default:
      break;
  }
  return clear;
}

}  // namespace qel::graphics::vulkan
