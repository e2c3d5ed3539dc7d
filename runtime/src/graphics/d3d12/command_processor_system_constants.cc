// Per-draw state outside the pipeline object (viewport, scissor, blend
// factor, stencil reference) and the draw-dependent members of the system
// constant buffer the translated shaders read.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "graphics/d3d12/command_processor.h"
#include "graphics/pipeline/render_target/cache.h"
#include "qel/core/assert.h"
#include "qel/graphics/register_file.h"

namespace qel::graphics::d3d12 {

namespace {

using SystemConstants = DxbcShaderTranslator::SystemConstants;

// Stores `value` into `stored`; whether it differed. Floats compare
// unordered, so a NaN always counts as a change.
bool UpdateValue(float& stored, float value) {
  const bool changed = !(stored == value);
  stored = value;
  return changed;
}
bool UpdateValue(std::uint32_t& stored, std::uint32_t value) {
  const bool changed = stored != value;
  stored = value;
  return changed;
}
// Every element is visited with a non-short-circuiting |=, so the later values are stored even
// after an earlier one has already reported a change.
template <std::size_t N>
bool UpdateValues(float (&stored)[N], const float (&values)[N]) {
  bool changed = false;
  for (std::size_t i = 0; i < N; ++i) changed |= UpdateValue(stored[i], values[i]);
  return changed;
}
// Compares bit patterns, unlike UpdateValue: a NaN with the same bits counts as unchanged, while
// +0 and -0 differ. T must match on both sides, so an array is passed whole and not as a pointer.
template <typename T>
bool UpdateBytes(T& stored, const T& value) {
  if (std::memcmp(&stored, &value, sizeof(T)) == 0) return false;
  std::memcpy(&stored, &value, sizeof(T));
  return true;
}

// Indexed by colour target number, in step with kBlendControlRegisters below.
constexpr std::uint32_t kColorInfoRegisters[4] = {RB_COLOR_INFO, RB_COLOR1_INFO, RB_COLOR2_INFO,
                                                  RB_COLOR3_INFO};
constexpr std::uint32_t kBlendControlRegisters[4] = {RB_BLENDCONTROL0, RB_BLENDCONTROL1,
                                                     RB_BLENDCONTROL2, RB_BLENDCONTROL3};

// Every register the members outside the interlock path are computed from,
// but the clip planes; a register read there must be added here.
constexpr std::uint32_t kKeyedRegisters[] = {
    VGT_DRAW_INITIATOR,     VGT_OUTPUT_PATH_CNTL,  RB_COLORCONTROL,    RB_DEPTH_INFO,
    PA_SU_SC_MODE_CNTL,     RB_COLOR_INFO,         RB_COLOR1_INFO,     RB_COLOR2_INFO,
    RB_COLOR3_INFO,         PA_CL_VTE_CNTL,        VGT_HOS_MIN_TESS_LEVEL,
    VGT_HOS_MAX_TESS_LEVEL, VGT_INDX_OFFSET,       VGT_MIN_VTX_INDX,   VGT_MAX_VTX_INDX,
    PA_CL_CLIP_CNTL,        PA_SU_POINT_MINMAX,    PA_SU_POINT_SIZE,   RB_SURFACE_INFO,
    RB_ALPHA_REF,
};

// Takes the low six bits of VGT_DRAW_INITIATOR. Type 16 counts as a line only when tessellated;
// without tessellation it returns false and flag bit 5 of the system constants stays clear.
bool IsLinePrimitive(std::uint32_t guest_type, bool tessellated) {
  switch (guest_type) {
    case 2:   // line list
    case 3:   // line strip
    case 12:  // line loop
    case 21:  // quad patch edge lines
      return true;
    case 16:  // line patch
      return tessellated;
    default:
      return false;
  }
}

}  // namespace

// Records the blend factor only when it differs from the cached one or when
// ff_blend_factor_update_needed_ says the cache no longer describes the command list. The
// comparison is bytewise, so a repeated NaN does not record a command each draw.
void D3D12CommandProcessor::SetBlendFactor(const float (&blend_factor)[4]) {
  if (!ff_blend_factor_update_needed_ &&
      std::memcmp(ff_blend_factor_, blend_factor, sizeof(ff_blend_factor_)) == 0) {
    return;
  }
  std::memcpy(ff_blend_factor_, blend_factor, sizeof(ff_blend_factor_));
  ff_blend_factor_update_needed_ = false;
  // WriteCommand returns room for the arguments inside the deferred list, and the four floats are
  // copied straight into it. The size requested and the size copied must stay equal.
  std::memcpy(deferred_command_list_.WriteCommand(DeferredCommandList::Command::kOMSetBlendFactor,
                                                  sizeof(ff_blend_factor_)),
              blend_factor, sizeof(ff_blend_factor_));
}

// Viewport and scissor are set on both render target paths. Blend factor and stencil reference
// follow only for host render targets, so anything both paths need has to stay above the early
// return.
void D3D12CommandProcessor::UpdateFixedFunctionState(const draw_util::ViewportInfo& viewport_info,
                                                     const draw_util::Scissor& scissor,
                                                     bool primitive_polygonal,
                                                     std::uint32_t normalized_depth_control) {
  const RegisterFile& regs = *register_file_;

  // An empty viewport becomes one pixel outside the target: vkd3d ignores
  // a call with an empty one, and the draw would use no viewport at all.
  D3D12_VIEWPORT viewport;
  // One zero dimension is enough to take the substitute rectangle. The depth range below is still
  // taken from viewport_info in either case.
  if (!viewport_info.width || !viewport_info.height) {
    viewport.TopLeftX = -1.0f;
    viewport.TopLeftY = -1.0f;
    viewport.Width = 1.0f;
    viewport.Height = 1.0f;
  } else {
    viewport.TopLeftX = float(viewport_info.left);
    viewport.TopLeftY = float(viewport_info.top);
    viewport.Width = float(viewport_info.width);
    viewport.Height = float(viewport_info.height);
  }
  viewport.MinDepth = viewport_info.z_min;
  viewport.MaxDepth = viewport_info.z_max;
  SetViewport(viewport);

  // Right and bottom are exclusive in Direct3D 12, so left 16 with width 64 gives right 80, and a
  // zero width gives an empty rectangle that rejects every pixel.
  D3D12_RECT rect;
  rect.left = LONG(scissor.left);
  rect.top = LONG(scissor.top);
  rect.right = LONG(scissor.left + scissor.width);
  rect.bottom = LONG(scissor.top + scissor.height);
  SetScissorRect(rect);

  // The interlock path blends and tests stencil in the pixel shader.
  if (render_target_cache_->GetPath() != RenderTargetCache::Path::kHostRenderTargets) return;

  const float blend_factor[4] = {regs.f32(RB_BLEND_RED), regs.f32(RB_BLEND_GREEN),
                                 regs.f32(RB_BLEND_BLUE), regs.f32(RB_BLEND_ALPHA)};
  SetBlendFactor(blend_factor);

  // The host has one reference for both faces: the back one serves only
  // draws that can show nothing but back faces.
  const bool back_only = primitive_polygonal && (normalized_depth_control & (1u << 7)) &&
                         (regs[PA_SU_SC_MODE_CNTL] & 3) == 1;
  // Only the low byte is the reference. The two bytes above it are masks that the interlock path
  // unpacks into edram_stencil, and they must not leak into the host value.
  SetStencilReference((back_only ? regs[RB_STENCILREFMASK_BF] : regs[RB_STENCILREFMASK]) & 0xFF);
}

// Rewrites the system constants member by member and collects in `dirty` whether anything changed.
// For host render targets the inputs are first packed into a key, and an unchanged key skips the
// whole computation; the interlock path computes on every call. Texture members are refreshed
// either way, and a change finally clears kSystemConstantsUpToDate.
void D3D12CommandProcessor::UpdateSystemConstantValues(
    bool shared_memory_is_uav, bool primitive_polygonal, Shader::HostVertexShaderType,
    std::uint32_t line_loop_closing_index, xenos::Endian index_endian,
    const draw_util::ViewportInfo& viewport_info, std::uint32_t used_texture_mask, std::uint64_t,
    std::uint64_t, std::uint32_t normalized_depth_control, std::uint32_t normalized_color_mask) {
  const RegisterFile& regs = *register_file_;
  SystemConstants& constants = system_constants_;
  const bool rov = render_target_cache_->GetPath() == RenderTargetCache::Path::kPixelShaderInterlock;
  const std::uint32_t scale_x = texture_cache_->draw_resolution_scale_x();
  const std::uint32_t scale_y = texture_cache_->draw_resolution_scale_y();
  const std::uint32_t draw_initiator = regs[VGT_DRAW_INITIATOR];
  const std::uint32_t guest_type = draw_initiator & 0x3F;
  const bool tessellated = (regs[VGT_OUTPUT_PATH_CNTL] & 3) == 1;
  const std::uint32_t color_control = regs[RB_COLORCONTROL];
  const std::uint32_t depth_info = regs[RB_DEPTH_INFO];
  const std::uint32_t mode_control = regs[PA_SU_SC_MODE_CNTL];
  bool dirty = false;

  // Outside the interlock path the members below follow from these inputs
  // alone: the inputs of the last computation leave them as they are.
  // The flags word, six scalars, six viewport floats, the registers and the
  // 24 clip plane words.
  static_assert(1 + 6 + 6 + std::size(kKeyedRegisters) + 24 == kSystemConstantInputCount);
  // Built on the stack and copied to system_constant_inputs_ only after a computation, so the
  // stored key keeps describing the values now in the constants. With 20 keyed registers it is 1 +
  // 6 + 6 + 20 + 24 = 57 words.
  std::uint32_t inputs[kSystemConstantInputCount];
  // Stays true on the interlock path, which reads registers missing from the key, such as the
  // blend constants, polygon offsets and stencil masks.
  bool compute = true;
  if (!rov) {
    std::uint32_t* input = inputs;
    *input++ = (shared_memory_is_uav ? 1u : 0u) | (primitive_polygonal ? 2u : 0u) |
               (render_target_cache_->gamma_render_target_as_unorm16() ? 4u : 0u) |
               (QEL_FLAG(snorm16_render_target_full_range) ? 8u : 0u);
    *input++ = line_loop_closing_index;
    *input++ = std::uint32_t(index_endian);
    *input++ = scale_x;
    *input++ = scale_y;
    *input++ = viewport_info.width;
    *input++ = viewport_info.height;
    // Stored as bit patterns so that a NaN matches itself in the memcmp below and does not force a
    // computation for every draw.
    for (std::uint32_t i = 0; i < 3; ++i) {
      *input++ = std::bit_cast<std::uint32_t>(viewport_info.ndc_scale[i]);
      *input++ = std::bit_cast<std::uint32_t>(viewport_info.ndc_offset[i]);
    }
    for (std::uint32_t reg : kKeyedRegisters) *input++ = regs[reg];
    // The clip planes only when some are read.
    const std::uint32_t clip_control = regs[PA_CL_CLIP_CNTL];
    // Bit 16 turns off all planes and the low six bits enable them singly, the same conditions
    // under which the computation reads them. One enabled plane puts all 24 words in the key, so
    // changing a disabled plane may then cause a needless but harmless computation.
    if (!(clip_control & (1u << 16)) && (clip_control & 0x3F)) {
      for (std::uint32_t i = 0; i < 24; ++i) input[i] = regs[PA_CL_UCP_0_X + i];
    } else {
      // The array starts uninitialized and memcmp covers all of it, so the unused words need a
      // fixed value. Zeros also keep writes to unread planes from changing the key.
      std::fill_n(input, 24, 0u);
    }
    input += 24;
    QEL_ASSERT(input == inputs + kSystemConstantInputCount);
    // The valid flag is tested first: after an interlock computation the saved key no longer
    // describes the constants, even if it happens to match.
    compute = !system_constant_inputs_valid_ ||
              std::memcmp(system_constant_inputs_, inputs, sizeof(inputs)) != 0;
  }
  if (compute) {
    // Counts computations actually carried out, not calls, so skipped draws do not raise it.
    ++system_constant_computation_count_;
    // What the interlock path needs of each colour target.
    float clamps[4][4] = {};
    // Left uninitialized because only the interlock path fills and reads it; a new reader outside
    // `rov` would see garbage.
    std::uint32_t keep_masks[4][2];
    bool written[4] = {};
    bool depth_stencil_test = false;
    if (rov) {
      for (std::uint32_t i = 0; i < 4; ++i) {
        // Each target owns four bits of the normalized colour mask, so target 2 takes bits 8 to
        // 11. Its format comes from bits 16 to 19 of its colour info register.
        RenderTargetCache::GetPSIColorFormatInfo(
            xenos::ColorRenderTargetFormat((regs[kColorInfoRegisters[i]] >> 16) & 0xF),
            (normalized_color_mask >> (4 * i)) & 0xF, clamps[i][0], clamps[i][1], clamps[i][2],
            clamps[i][3], keep_masks[i][0], keep_masks[i][1]);
        // A keep mask of all ones in both words preserves every bit of the target, which means the
        // draw writes nothing there.
        written[i] = keep_masks[i][0] != UINT32_MAX || keep_masks[i][1] != UINT32_MAX;
      }
      // Bit 0 requests stencil and bit 1 depth; either one is enough to need the depth buffer.
      if (normalized_depth_control & 3) {
        depth_stencil_test = true;
        // A written colour target over the depth buffer's EDRAM would be
        // mixed with depth in the same memory.
        for (std::uint32_t i = 0; i < 4; ++i) {
          // Only the low 11 bits, the base fields, are compared, and only for written targets. A
          // target at base 0x100 with depth also at 0x100 turns the test off, while the same
          // target fully masked out leaves it on.
          if (written[i] && (regs[kColorInfoRegisters[i]] & 0x7FF) == (depth_info & 0x7FF)) {
            depth_stencil_test = false;
            break;
          }
        }
      }
    }

    // Bits are assigned by hand and the translated shaders decode the same layout: 0 to 6 describe
    // the draw, 7 to 9 the alpha function, 10 to 13 gamma targets, and 14 to 20 depth and stencil
    // on the interlock path.
    std::uint32_t flags = 0;
    if (shared_memory_is_uav) flags |= 1u << 0;
    // Moves bits 8 to 10 of the register to flag bits 1 to 3: a register value of 0x500 yields 5,
    // which lands as 0xA.
    flags |= ((regs[PA_CL_VTE_CNTL] >> 8) & 7) << 1;
    if (primitive_polygonal) flags |= 1u << 4;
    if (IsLinePrimitive(guest_type, tessellated)) flags |= 1u << 5;
    if (depth_info & (1u << 16)) flags |= 1u << 6;
    // A disabled alpha test is encoded as function 7, always pass, so the shader needs no separate
    // enable bit. A color_control of 0xC has bit 3 set and function 4, which adds 0x200 to the
    // flags.
    const std::uint32_t alpha_test_function = (color_control & (1u << 3)) ? color_control & 7 : 7;
    flags |= alpha_test_function << 7;
    // When gamma targets are kept as unorm16 no gamma bit is set for any target. That choice is
    // part of the first key word, so a switch is noticed.
    if (!render_target_cache_->gamma_render_target_as_unorm16()) {
      for (std::uint32_t i = 0; i < 4; ++i) {
        if (((regs[kColorInfoRegisters[i]] >> 16) & 0xF) ==
            std::uint32_t(xenos::ColorRenderTargetFormat::k_8_8_8_8_GAMMA)) {
          flags |= 1u << (10 + i);
        }
      }
    }
    // Never true for host render targets, since depth_stencil_test is set only under `rov`; bits
    // 14 to 20 then stay zero.
    if (depth_stencil_test) {
      flags |= 1u << 14;
      // The function moves from bits 4 to 6 up to 15 to 17, and bit 2 goes to bit 18. A depth
      // control of 0x36 carries function 3 and bit 2, adding 0x18000 and 0x40000.
      if (normalized_depth_control & (1u << 1)) {
        flags |= ((normalized_depth_control >> 4) & 7) << 15;
        if (normalized_depth_control & (1u << 2)) flags |= 1u << 18;
      } else {
        // With stencil alone, depth must not reject anything, so the function becomes always pass,
        // and bit 18 stays clear whatever bit 2 of the control says.
        flags |= 7u << 15;
      }
      if (normalized_depth_control & 1) flags |= 1u << 19;
      // Bit 20 requires that alpha cannot alter coverage: the alpha function passes everything and
      // alpha to mask, bit 4 of color_control, is off.
      if (alpha_test_function == 7 && !(color_control & (1u << 4))) flags |= 1u << 20;
    }
    dirty |= UpdateValue(constants.flags, flags);

    // The registers hold the factor less one, so 0.0 becomes a factor of 1.0 and 14.0 becomes
    // 15.0.
    dirty |= UpdateValues(
        constants.tessellation_factor_range,
        {regs.f32(VGT_HOS_MIN_TESS_LEVEL) + 1.0f, regs.f32(VGT_HOS_MAX_TESS_LEVEL) + 1.0f});
    dirty |= UpdateValue(constants.line_loop_closing_index, line_loop_closing_index);
    dirty |= UpdateValue(constants.vertex_index_endian, std::uint32_t(index_endian));
    // Only the low 24 bits of the offset and of both limits are kept, so changes in the upper byte
    // do not dirty the buffer.
    dirty |= UpdateValue(constants.vertex_index_offset, regs[VGT_INDX_OFFSET] & 0xFFFFFF);
    dirty |= UpdateValue(constants.vertex_index_min_max[0], regs[VGT_MIN_VTX_INDX] & 0xFFFFFF);
    dirty |= UpdateValue(constants.vertex_index_min_max[1], regs[VGT_MAX_VTX_INDX] & 0xFFFFFF);

    // Enabled planes are packed into the first slots.
    const std::uint32_t clip_control = regs[PA_CL_CLIP_CNTL];
    if (!(clip_control & (1u << 16))) {
      std::uint32_t slot = 0;
      // With planes 1 and 3 enabled, plane 1 goes to slot 0 and plane 3 to slot 1. Slots beyond
      // the last enabled plane keep their old contents and do not count as changes.
      for (std::uint32_t k = 0; k < 6; ++k) {
        if (!(clip_control & (1u << k))) continue;
        float plane[4];
        for (std::uint32_t c = 0; c < 4; ++c) plane[c] = regs.f32(PA_CL_UCP_0_X + 4 * k + c);
        dirty |= UpdateBytes(constants.user_clip_planes[slot++], plane);
      }
    }

    dirty |= UpdateValues(constants.ndc_scale, viewport_info.ndc_scale);
    dirty |= UpdateValues(constants.ndc_offset, viewport_info.ndc_offset);

    // For other primitive types the point members keep their last values, which spares an upload
    // when draws alternate. The draw initiator is keyed, so a return to points computes them
    // again.
    if (guest_type == std::uint32_t(xenos::PrimitiveType::kPointList)) {
      const std::uint32_t min_max = regs[PA_SU_POINT_MINMAX];
      const std::uint32_t size = regs[PA_SU_POINT_SIZE];
      dirty |= UpdateValue(constants.point_vertex_diameter_min, float(min_max & 0xFFFF) * 0.125f);
      dirty |= UpdateValue(constants.point_vertex_diameter_max, float(min_max >> 16) * 0.125f);
      // The high half comes first, then the low half, each in eighths: 0x00100020 gives 2.0 and
      // 4.0.
      dirty |= UpdateValues(constants.point_constant_diameter,
                            {float(size >> 16) * 0.125f, float(size & 0xFFFF) * 0.125f});
      // The viewport spans two NDC units and a radius is half a diameter, so the factors of two
      // cancel. At scale 1 and width 1280, a diameter of 64 becomes a radius of 0.05. The lower
      // bound of 1 prevents division by zero for an empty viewport.
      dirty |=
          UpdateValues(constants.point_screen_diameter_to_ndc_radius,
                       {float(scale_x) / float(std::max(viewport_info.width, std::uint32_t(1))),
                        float(scale_y) / float(std::max(viewport_info.height, std::uint32_t(1)))});
    }

    // Gives the log2 of the samples per pixel on each axis: 0 yields (0, 0), 1 yields (0, 1) and 2
    // yields (1, 1), so two samples are stacked vertically.
    const std::uint32_t msaa_samples = (regs[RB_SURFACE_INFO] >> 16) & 3;
    dirty |= UpdateValue(constants.sample_count_log2[0], msaa_samples >= 2 ? 1 : 0);
    dirty |= UpdateValue(constants.sample_count_log2[1], msaa_samples ? 1 : 0);
    dirty |= UpdateValue(constants.alpha_test_reference, regs.f32(RB_ALPHA_REF));
    // Bit 8 marks the feature as enabled, which keeps an enabled mode with a zero top byte
    // distinct from a disabled one. A color_control of 0x1B000010 gives 0x11B.
    dirty |= UpdateValue(constants.alpha_to_mask,
                         (color_control & (1u << 4)) ? (color_control >> 24) | 0x100 : 0);

    const bool snorm16_full_range = !rov && QEL_FLAG(snorm16_render_target_full_range);
    for (std::uint32_t i = 0; i < 4; ++i) {
      const std::uint32_t info = regs[kColorInfoRegisters[i]];
      // Sign-extends the six-bit field at bits 20 to 25: the left shift puts its top bit into the
      // sign and the arithmetic right shift spreads it, so 0x3F becomes -1.
      std::int32_t bias = std::int32_t(info << 6) >> 26;
      const std::uint32_t format = (info >> 16) & 0xF;
      // Full-range snorm16 targets store the guest's -32...32 as -1...1.
      if (snorm16_full_range && (format == 4 || format == 5)) bias -= 5;
      // Builds two to the power of the bias by adding it to the exponent of 1.0f. For -1 the sum
      // wraps to 0x3F000000, which is 0.5. The bias stays between -37 and 31, so the exponent
      // never leaves the normal range.
      dirty |= UpdateValue(constants.color_exp_bias[i],
                           std::bit_cast<float>((std::uint32_t(bias) << 23) + 0x3F800000));
    }

    if (rov) {
      const std::uint32_t scale_dwords = scale_x * scale_y * 1280;
      // The pitch counts pixels, so it doubles when there are two samples per pixel horizontally.
      // It must be doubled before the rounding to tiles below.
      std::uint32_t pitch = regs[RB_SURFACE_INFO] & 0x3FFF;
      if (msaa_samples >= 2) pitch <<= 1;
      // Multiplying by 0xCCCD and shifting by 22 divides by 80, and the added 79 rounds up. The
      // largest doubled pitch, 32766, still fits the 32-bit product. A pitch of 1280 gives 16
      // tiles, or 20480 dwords at scale 1x1.
      dirty |= UpdateValue(constants.edram_32bpp_tile_pitch_dwords_scaled,
                           (((pitch + 79) * 0xCCCD) >> 22) * scale_dwords);
      for (std::uint32_t i = 0; i < 4; ++i) {
        // Stored ahead of the skip below, because an unwritten target still needs its all-ones
        // masks; stale ones would let the shader write to it.
        dirty |= UpdateValue(constants.edram_rt_keep_mask[i][0], keep_masks[i][0]);
        dirty |= UpdateValue(constants.edram_rt_keep_mask[i][1], keep_masks[i][1]);
        // The other members of an unwritten target keep their old values, so register changes
        // there cause no upload.
        if (!written[i]) continue;
        const std::uint32_t info = regs[kColorInfoRegisters[i]];
        const std::uint32_t format = (info >> 16) & 0xF;
        dirty |=
            UpdateValue(constants.edram_rt_base_dwords_scaled[i], (info & 0x7FF) * scale_dwords);
        // The format number stays in the low four bits and the additions only set bits above it:
        // format 5 becomes 0x75, format 7 becomes 0x17 and format 3 becomes 0x43.
        std::uint32_t format_flags = format;
        if (format == 5 || format == 7 || format == 15) format_flags += 0x10;
        if (format == 0 || format == 1 || format == 2 || format == 4 || format == 5 ||
            format == 10) {
          format_flags |= 0x60;
        } else if (format == 3 || format == 12) {
          format_flags |= 0x40;
        }
        dirty |= UpdateValue(constants.edram_rt_format_flags[i], format_flags);
        dirty |= UpdateValues(constants.edram_rt_clamp[i], clamps[i]);
        dirty |= UpdateValue(constants.edram_rt_blend_factors_ops[i],
                             regs[kBlendControlRegisters[i]] & 0x1FFF1FFF);
      }
      dirty |= UpdateValue(constants.edram_depth_base_dwords_scaled,
                           (depth_info & 0x7FF) * scale_dwords);

      // Only the slope factors are multiplied by this; the constant offsets are passed on as they
      // are. The larger axis scale is used, so 2x1 gives 0.125.
      const float offset_scale = float(std::max(scale_x, scale_y)) * 0.0625f;
      float front[2] = {}, back[2] = {};
      const float front_pair[2] = {regs.f32(PA_SU_POLY_OFFSET_FRONT_SCALE) * offset_scale,
                                   regs.f32(PA_SU_POLY_OFFSET_FRONT_OFFSET)};
      // Polygons enable front and back separately with bits 11 and 12. Other primitives use bit 13
      // and take the front pair for both faces, so the result does not depend on the face the
      // shader picks. Whatever is not enabled stays zero.
      if (primitive_polygonal) {
        if (mode_control & (1u << 11)) std::copy(front_pair, front_pair + 2, front);
        if (mode_control & (1u << 12)) {
          back[0] = regs.f32(PA_SU_POLY_OFFSET_BACK_SCALE) * offset_scale;
          back[1] = regs.f32(PA_SU_POLY_OFFSET_BACK_OFFSET);
        }
      } else if (mode_control & (1u << 13)) {
        std::copy(front_pair, front_pair + 2, front);
        std::copy(front_pair, front_pair + 2, back);
      }
      dirty |= UpdateValues(constants.edram_poly_offset_front, front);
      dirty |= UpdateValues(constants.edram_poly_offset_back, back);

      // Without a stencil test the stored state is left alone, since flag bit 19 is then clear.
      if (depth_stencil_test && (normalized_depth_control & 1)) {
        const std::uint32_t front_ref_mask = regs[RB_STENCILREFMASK];
        const std::uint32_t stencil_front[4] = {front_ref_mask & 0xFF, (front_ref_mask >> 8) & 0xFF,
                                                (front_ref_mask >> 16) & 0xFF,
                                                (normalized_depth_control >> 8) & 0xFFF};
        dirty |= UpdateBytes(constants.edram_stencil[0], stencil_front);
        // Bit 7 gives back faces their own reference, masks and upper 12 control bits. Otherwise
        // the front state is duplicated, so the shader can index by face without checking the
        // mode.
        if (primitive_polygonal && (normalized_depth_control & (1u << 7))) {
          const std::uint32_t back_ref_mask = regs[RB_STENCILREFMASK_BF];
          const std::uint32_t stencil_back[4] = {back_ref_mask & 0xFF, (back_ref_mask >> 8) & 0xFF,
                                                 (back_ref_mask >> 16) & 0xFF,
                                                 (normalized_depth_control >> 20) & 0xFFF};
          dirty |= UpdateBytes(constants.edram_stencil[1], stencil_back);
        } else {
          dirty |= UpdateBytes(constants.edram_stencil[1], stencil_front);
        }
      }

      dirty |= UpdateValues(constants.edram_blend_constant,
                            {regs.f32(RB_BLEND_RED), regs.f32(RB_BLEND_GREEN),
                             regs.f32(RB_BLEND_BLUE), regs.f32(RB_BLEND_ALPHA)});
    }

    // Saved only once all members are written. An interlock computation marks the key invalid
    // instead, because it has overwritten shared members such as the flags without recording
    // inputs.
    if (!rov) std::memcpy(system_constant_inputs_, inputs, sizeof(inputs));
    system_constant_inputs_valid_ = !rov;
  }

  // Called even when the computation was skipped, because texture bindings are not part of the
  // key.
  dirty |= UpdateSystemConstantTextureValues(used_texture_mask);
  if (dirty) current_constant_buffers_up_to_date_ &= ~kSystemConstantsUpToDate;
}

// Visits only the textures in the mask. Sign bytes of unused textures keep their old values,
// whereas the resolution-scaled word is rebuilt from zero, so unused textures lose their bit
// there.
bool D3D12CommandProcessor::UpdateSystemConstantTextureValues(std::uint32_t used_texture_mask) {
  SystemConstants& constants = system_constants_;
  bool dirty = false;
  std::uint32_t textures_resolution_scaled = 0;
  // Clears the lowest set bit on each pass. The loop condition also guarantees a nonzero argument
  // for __builtin_ctz, whose result for zero is undefined.
  for (std::uint32_t mask = used_texture_mask; mask; mask &= mask - 1) {
    const std::uint32_t t = std::uint32_t(__builtin_ctz(mask));
    const TextureCache::Binding* binding = texture_cache_->GetValidTextureBinding(t);
    // Four textures share a word, one byte each: texture 6 is in word 1 at shift 16. The
    // neighbouring bytes must be preserved.
    std::uint32_t& word = constants.texture_swizzled_signs[t >> 2];
    const std::uint32_t shift = 8 * (t & 3);
    // A texture without a valid binding gets zero signs, so nothing remains from what was bound
    // there earlier.
    const std::uint32_t signs = binding ? binding->swizzled_signs : 0;
    dirty |= UpdateValue(word, (word & ~(0xFFu << shift)) | (signs << shift));
    if (binding) {
      const TextureCache::Texture* texture =
          binding->texture ? binding->texture : binding->texture_signed;
      if (texture && texture->key().scaled_resolve) textures_resolution_scaled |= 1u << t;
    }
  }
  dirty |= UpdateValue(constants.textures_resolution_scaled, textures_resolution_scaled);
  return dirty;
}

}  // namespace qel::graphics::d3d12
