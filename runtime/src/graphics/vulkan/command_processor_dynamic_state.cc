// The dynamic state every guest pipeline declares: viewport, scissor, depth
// bias, blend constants and the stencil masks and references, recorded for
// a draw only when a value changed or its update-needed flag is set.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "graphics/util/draw.h"
#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/render_target_cache.h"
#include "graphics/vulkan/texture_cache.h"
#include "qel/graphics/register_file.h"

namespace qel::graphics::vulkan {

namespace {

// Bits 0-7 the reference, 8-15 the compare mask, 16-23 the write mask.
struct StencilRefMask {
  std::uint32_t reference;
  std::uint32_t compare_mask;
  std::uint32_t write_mask;
};

// Each field is one byte moved down to bit 0, and bits 24-31 are dropped. For example 0x00FF0F80
// gives reference 0x80, compare mask 0x0F and write mask 0xFF.
StencilRefMask DecodeStencilRefMask(std::uint32_t value) {
  return {value & 0xFF, (value >> 8) & 0xFF, (value >> 16) & 0xFF};
}

}  // namespace

// Viewport and scissor go through their setters. Bias, blend constants and stencil are compared
// here with the values cached at the last recording. Bit 0 of normalized_depth_control decides
// whether the stencil registers are read at all.
void VulkanCommandProcessor::UpdateDynamicState(const draw_util::ViewportInfo& viewport_info,
                                                bool primitive_polygonal,
                                                std::uint32_t normalized_depth_control) {
  const RegisterFile& regs = *register_file_;
  // Without a texture cache the scale is 1. It multiplies the scissor and the slope bias below,
  // while viewport_info is used as it comes.
  const std::uint32_t scale_x = texture_cache_ ? texture_cache_->draw_resolution_scale_x() : 1;
  const std::uint32_t scale_y = texture_cache_ ? texture_cache_->draw_resolution_scale_y() : 1;

  // An empty viewport becomes one pixel outside the target rather than an
  // invalid zero-sized one.
  VkViewport viewport;
  if (!viewport_info.width || !viewport_info.height) {
    viewport.x = -1.0f;
    viewport.y = -1.0f;
    viewport.width = 1.0f;
    viewport.height = 1.0f;
  } else {
    viewport.x = float(viewport_info.left);
    viewport.y = float(viewport_info.top);
    viewport.width = float(viewport_info.width);
    viewport.height = float(viewport_info.height);
  }
  // The depth range is taken from viewport_info for the one-pixel viewport too, so no field of the
  // structure stays uninitialized.
  viewport.minDepth = viewport_info.z_min;
  viewport.maxDepth = viewport_info.z_max;
  SetViewport(viewport);

  draw_util::Scissor scissor;
  draw_util::GetScissor(regs, scissor, true);
  VkRect2D scissor_rect;
  // Offset and extent are scaled alike so the rectangle keeps covering the same guest pixels: at
  // scale 2, left 10 and width 640 become 20 and 1280.
  scissor_rect.offset.x = std::int32_t(scissor.left * scale_x);
  scissor_rect.offset.y = std::int32_t(scissor.top * scale_y);
  scissor_rect.extent.width = scissor.width * scale_x;
  scissor_rect.extent.height = scissor.height * scale_y;
  SetScissor(scissor_rect);

  // The interlock path does bias, blending and stencil in the pixel shader.
  if (render_target_cache_ &&
      render_target_cache_->GetPath() == RenderTargetCache::Path::kPixelShaderInterlock) {
    return;
  }

  float poly_offset_scale, poly_offset_offset;
  draw_util::GetPreferredFacePolygonOffset(regs, primitive_polygonal, poly_offset_scale,
                                           poly_offset_offset);
  // Bit 16 picks the factor that turns the offset into constant bias units: 2^24 for the float
  // format, 2^24 - 1 otherwise. An offset of 0.5 thus becomes 8388608 or 8388607.5.
  const bool float24_depth = (regs[RB_DEPTH_INFO] >> 16) & 1;
  const float depth_bias_constant_factor =
      poly_offset_offset * (float24_depth ? 16777216.0f : 16777215.0f);
  // The larger axis scale is used when the two differ. A slope scale of 16 at 2x1 gives 16 * 2 *
  // 0.0625 = 2.
  const float depth_bias_slope_factor =
      poly_offset_scale * float(std::max(scale_x, scale_y)) * 0.0625f;
  bool& depth_bias_dirty = dynamic_state_dirty_[kDynamicStateDepthBias];
  // Comparing bits rather than floats keeps a NaN from looking changed on every draw, and still
  // tells -0.0 from 0.0. The OR preserves a flag that was already set elsewhere.
  depth_bias_dirty |= std::bit_cast<std::uint32_t>(dynamic_depth_bias_constant_factor_) !=
                          std::bit_cast<std::uint32_t>(depth_bias_constant_factor) ||
                      std::bit_cast<std::uint32_t>(dynamic_depth_bias_slope_factor_) !=
                          std::bit_cast<std::uint32_t>(depth_bias_slope_factor);
  if (depth_bias_dirty) {
    dynamic_depth_bias_constant_factor_ = depth_bias_constant_factor;
    dynamic_depth_bias_slope_factor_ = depth_bias_slope_factor;
    deferred_command_buffer_.CmdVkSetDepthBias(depth_bias_constant_factor, 0.0f,
                                               depth_bias_slope_factor);
    depth_bias_dirty = false;
  }

  std::array<float, 4> blend_constants;
  blend_constants[0] = regs.f32(RB_BLEND_RED);
  blend_constants[1] = regs.f32(RB_BLEND_GREEN);
  blend_constants[2] = regs.f32(RB_BLEND_BLUE);
  blend_constants[3] = regs.f32(RB_BLEND_ALPHA);
  bool& blend_dirty = dynamic_state_dirty_[kDynamicStateBlendConstants];
  // Also a comparison of bytes, over all four components at once, since one command sets them
  // together.
  blend_dirty |= std::memcmp(dynamic_blend_constants_.data(), blend_constants.data(),
                             sizeof(blend_constants)) != 0;
  if (blend_dirty) {
    dynamic_blend_constants_ = blend_constants;
    deferred_command_buffer_.CmdVkSetBlendConstants(dynamic_blend_constants_.data());
    blend_dirty = false;
  }

  // With stencil off the registers are not read, so a change made meanwhile is picked up by the
  // next draw that has stencil on.
  if (normalized_depth_control & 1) {
    const std::uint32_t depth_control = regs[RB_DEPTHCONTROL];
    std::uint32_t front_register = regs[RB_STENCILREFMASK];
    // Both faces share the front register unless the primitive is polygonal and bit 7 of
    // RB_DEPTHCONTROL is set.
    std::uint32_t back_register = front_register;
    if (primitive_polygonal && ((depth_control >> 7) & 1)) {
      if (GetVulkanDevice()->properties().separateStencilMaskRef) {
        back_register = regs[RB_STENCILREFMASK_BF];
      } else {
        // One value for both faces: that of the faces that are drawn.
        front_register =
            (regs[PA_SU_SC_MODE_CNTL] & 1) ? regs[RB_STENCILREFMASK_BF] : regs[RB_STENCILREFMASK];
        back_register = front_register;
      }
    }
    const StencilRefMask front = DecodeStencilRefMask(front_register);
    const StencilRefMask back = DecodeStencilRefMask(back_register);
    // The order is a contract: index i here is also the index into the cached values and the
    // offset from kDynamicStateStencilCompareMaskFront, with front and back alternating.
    const std::uint32_t values[6] = {front.compare_mask, back.compare_mask, front.write_mask,
                                     back.write_mask,    front.reference,   back.reference};
    for (std::uint32_t i = 0; i < 6; ++i) {
      if (dynamic_stencil_values_[i] != values[i]) {
        dynamic_stencil_values_[i] = values[i];
        dynamic_state_dirty_[kDynamicStateStencilCompareMaskFront + i] = true;
      }
    }
  }

  // Flags set elsewhere (a submission start, an external pipeline) are
  // honoured with the cached values even with stencil off.
  using StencilRecorder = void (DeferredCommandBuffer::*)(VkStencilFaceFlags, std::uint32_t);
  // One recorder per front/back pair, in the order of the values: compare mask, write mask,
  // reference. Swapping two entries would send a mask to the wrong command.
  static constexpr StencilRecorder kRecorders[3] = {
      &DeferredCommandBuffer::CmdVkSetStencilCompareMask,
      &DeferredCommandBuffer::CmdVkSetStencilWriteMask,
      &DeferredCommandBuffer::CmdVkSetStencilReference};
  for (std::uint32_t pair = 0; pair < 3; ++pair) {
    bool& front_dirty = dynamic_state_dirty_[kDynamicStateStencilCompareMaskFront + pair * 2];
    bool& back_dirty = dynamic_state_dirty_[kDynamicStateStencilCompareMaskFront + pair * 2 + 1];
    if (!front_dirty && !back_dirty) continue;
    const std::uint32_t front_value = dynamic_stencil_values_[pair * 2];
    const std::uint32_t back_value = dynamic_stencil_values_[pair * 2 + 1];
    // Equal values take one command for both faces, even if only one flag is set: the other face
    // is merely given its cached value again. Different values are recorded just for the faces
    // flagged.
    if (front_value == back_value) {
      (deferred_command_buffer_.*kRecorders[pair])(VK_STENCIL_FACE_FRONT_AND_BACK, front_value);
    } else {
      if (front_dirty) {
        (deferred_command_buffer_.*kRecorders[pair])(VK_STENCIL_FACE_FRONT_BIT, front_value);
      }
      if (back_dirty) {
        (deferred_command_buffer_.*kRecorders[pair])(VK_STENCIL_FACE_BACK_BIT, back_value);
      }
    }
    front_dirty = false;
    back_dirty = false;
  }
}

}  // namespace qel::graphics::vulkan
