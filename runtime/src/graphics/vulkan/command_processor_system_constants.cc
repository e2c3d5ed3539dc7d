// The system constants block every translated shader reads, refreshed from
// the guest registers for each draw. Each member is compared with its last
// value so that the block is uploaded again only after a change.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "graphics/spirv/shader_translator.h"
#include "graphics/util/draw.h"
#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/render_target_cache.h"
#include "graphics/vulkan/texture_cache.h"
#include "qel/core/assert.h"
#include "qel/graphics/register_file.h"

namespace qel::graphics::vulkan {

namespace {

using SystemConstants = SpirvShaderTranslator::SystemConstants;
// The size is also declared in VulkanCommandProcessor, apart from the struct, so adding or
// resizing a member without changing that constant stops the build here.
static_assert(sizeof(SystemConstants) == VulkanCommandProcessor::kSystemConstantsSize);

// Stores value, noting whether it differs; floats compare as numbers, so a
// NaN always counts as a change.
template <typename T> void Update(T& member, T value, bool& dirty) {
  // Positive and negative zero compare equal, so going from one to the other keeps the stored bits
  // and does not count as a change. The flag is only ever raised, which lets one variable gather
  // the result of a whole run of calls.
  if (!(member == value)) {
    member = value;
    dirty = true;
  }
}

// Every register the members outside the interlock path are computed from,
// but the clip planes; a register read there must be added here.
constexpr std::uint32_t kKeyedRegisters[] = {
    PA_CL_CLIP_CNTL,
    PA_CL_VTE_CNTL,
    RB_COLORCONTROL,
    RB_SURFACE_INFO,
    RB_DEPTH_INFO,
    RB_COLOR_INFO,
    RB_COLOR1_INFO,
    RB_COLOR2_INFO,
    RB_COLOR3_INFO,
    VGT_DMA_SIZE,
    VGT_DRAW_INITIATOR,
    VGT_OUTPUT_PATH_CNTL,
    VGT_MULTI_PRIM_IB_RESET_INDX,
    VGT_INDX_OFFSET,
    VGT_MIN_VTX_INDX,
    VGT_MAX_VTX_INDX,
    VGT_HOS_MIN_TESS_LEVEL,
    VGT_HOS_MAX_TESS_LEVEL,
    PA_SU_POINT_MINMAX,
    PA_SU_POINT_SIZE,
    RB_ALPHA_REF,
};
// Those of them read as floats.
constexpr std::uint32_t kKeyedFloatRegisters[] = {VGT_HOS_MIN_TESS_LEVEL, VGT_HOS_MAX_TESS_LEVEL,
                                                  RB_ALPHA_REF};

// Exponent 0 gives 127 << 23, which is 0x3F800000 or 1.0, and -5 gives 1/32. Over the stated range
// the biased field stays between 90 and 158, clear of the encodings for zero, denormals and
// infinity.
float ExpBiasFactor(std::int32_t exponent) {
  // 2^e built from its exponent field; e is within -32..31 (6 bits, and 5
  // lower for some formats), always a normal float.
  return std::bit_cast<float>(std::uint32_t(exponent + 127) << 23);
}

}  // namespace

// Returns by value, so the caller holds a snapshot that later draws do not alter.
SpirvShaderTranslator::SystemConstants VulkanCommandProcessor::system_constants() const {
  return system_constants_;
}

// Works in three steps: pack the inputs into a key, recompute the members that follow from it
// unless the key equals the last one, then refresh the texture members on every call, since
// bindings are not part of the key. The interlock path uses no key and recomputes each time. If
// any step changed a member, the mark that the constant buffer is current is cleared at the end.
void VulkanCommandProcessor::UpdateSystemConstantValues(
    bool primitive_polygonal, const PrimitiveProcessor::ProcessingResult& primitive_processing,
    bool shader_32bit_index_dma, std::uint32_t compute_memexport_vertex_count,
    const draw_util::ViewportInfo& viewport_info, std::uint32_t used_texture_mask,
    std::uint32_t normalized_depth_control, std::uint32_t normalized_color_mask) {
  const RegisterFile& regs = *register_file_;
  const std::uint32_t pa_cl_clip_cntl = regs[PA_CL_CLIP_CNTL];
  const std::uint32_t rb_color_info[4] = {regs[RB_COLOR_INFO], regs[RB_COLOR1_INFO],
                                          regs[RB_COLOR2_INFO], regs[RB_COLOR3_INFO]};
  const std::uint32_t scale_x = texture_cache_ ? texture_cache_->draw_resolution_scale_x() : 1;
  const std::uint32_t scale_y = texture_cache_ ? texture_cache_->draw_resolution_scale_y() : 1;
  const bool interlock = render_target_cache_ && render_target_cache_->GetPath() ==
                                                     RenderTargetCache::Path::kPixelShaderInterlock;

  // Each member is written only when it changes, so the block is updated
  // in place; dirty says whether any did.
  SystemConstants& constants = system_constants_;
  bool dirty = false;

  // Per target: whether its snorm16 format is stored with the 5 lower
  // exponent (only outside the interlock path).
  std::uint32_t snorm16_lowered = 0;
  const auto is_snorm16 = [](std::uint32_t info) {
    const std::uint32_t format = (info >> 16) & 0xF;
    return format == std::uint32_t(xenos::ColorRenderTargetFormat::k_16_16) ||
           format == std::uint32_t(xenos::ColorRenderTargetFormat::k_16_16_16_16);
  };
  // The cache and the flag are consulted only if at least one target has a snorm16 format;
  // otherwise the mask stays zero.
  if (!interlock && render_target_cache_ &&
      (is_snorm16(rb_color_info[0]) || is_snorm16(rb_color_info[1]) ||
       is_snorm16(rb_color_info[2]) || is_snorm16(rb_color_info[3]))) {
    for (std::uint32_t i = 0; i < 4; ++i) {
      const std::uint32_t format = (rb_color_info[i] >> 16) & 0xF;
      // Each format asks its own question of the cache, while the full range flag applies to both.
      // The resulting bits enter the key as well as the exponent calculation, so a change in these
      // settings alone still forces a recomputation.
      if ((format == std::uint32_t(xenos::ColorRenderTargetFormat::k_16_16) &&
           (render_target_cache_->r16g16_snorm_uses_sfloat() ||
            FLAGS_snorm16_render_target_full_range_storage_())) ||
          (format == std::uint32_t(xenos::ColorRenderTargetFormat::k_16_16_16_16) &&
           (render_target_cache_->r16g16b16a16_snorm_uses_sfloat() ||
            FLAGS_snorm16_render_target_full_range_storage_()))) {
        snorm16_lowered |= 1u << i;
      }
    }
  }

  // Outside the interlock path every member but the texture ones follows
  // from these inputs alone: the inputs of the last computation leave them
  // as they are. A NaN input is never kept, as it always counts as a change.
  std::uint32_t inputs[kSystemConstantInputCount];
  std::size_t input_bytes = 0;
  bool compute = true;
  if (!interlock) {
    // The first word packs five booleans into bits 0 to 4 and the lowered mask into bits 8 to 11.
    // Polygons with a render target cache and only target 1 lowered give 1 | 8 | 0x200 = 0x209, if
    // the other booleans are false.
    std::uint32_t* input = inputs;
    *input++ =
        (primitive_polygonal ? 1u : 0u) | (shader_32bit_index_dma ? 2u : 0u) |
        (primitive_processing.host_primitive_reset_enabled ? 4u : 0u) |
        (render_target_cache_ ? 8u : 0u) |
        (render_target_cache_ && render_target_cache_->gamma_render_target_as_unorm16() ? 16u
                                                                                        : 0u) |
        (snorm16_lowered << 8);
    *input++ = std::uint32_t(primitive_processing.index_buffer_type);
    *input++ = std::uint32_t(primitive_processing.host_vertex_shader_type);
    *input++ = std::uint32_t(primitive_processing.tessellation_mode);
    *input++ = primitive_processing.guest_index_base;
    *input++ = std::uint32_t(primitive_processing.host_shader_index_endian);
    *input++ = primitive_processing.line_loop_closing_index;
    *input++ = compute_memexport_vertex_count;
    *input++ = scale_x;
    *input++ = scale_y;
    *input++ = viewport_info.width;
    *input++ = viewport_info.height;
    // Floats go in as raw bits because the key is compared bytewise. A zero that changes sign
    // therefore causes a recomputation, though Update then finds nothing different.
    for (std::uint32_t i = 0; i < 3; ++i) {
      *input++ = std::bit_cast<std::uint32_t>(viewport_info.ndc_scale[i]);
      *input++ = std::bit_cast<std::uint32_t>(viewport_info.ndc_offset[i]);
    }
    for (std::uint32_t reg : kKeyedRegisters) *input++ = regs[reg];
    // The clip planes last and only when they are read: the clip control
    // above decides that, so unread ones take no part in the comparison.
    const bool planes_read = !(pa_cl_clip_cntl & (1u << 16)) && (pa_cl_clip_cntl & 0x3F);
    // The key varies in length, yet keys of different lengths cannot match: the length depends
    // only on PA_CL_CLIP_CNTL, which sits in the part both share. That is also why comparing just
    // the new key's bytes is enough.
    if (planes_read) {
      for (std::uint32_t i = 0; i < 24; ++i) *input++ = regs[PA_CL_UCP_0_X + i];
    }
    // The terms are the packed word, the eleven integers after it, the six viewport floats, the
    // registers and the planes. Adding an input means changing this sum and
    // kSystemConstantInputCount together.
    static_assert(1 + 11 + 6 + std::size(kKeyedRegisters) + 24 == kSystemConstantInputCount);
    QEL_ASSERT(input <= inputs + kSystemConstantInputCount);
    input_bytes = std::size_t(input - inputs) * sizeof(std::uint32_t);
    compute = !system_constant_inputs_valid_ ||
              std::memcmp(system_constant_inputs_, inputs, input_bytes) != 0;
    // Kept inputs hold no NaN, so an equal set has none either.
    if (compute) {
      // Update reports a NaN as a change every time, so skipping the computation for an equal key
      // would lose that report. Leaving the key invalid makes the next draw compute again, which
      // keeps both routes in agreement.
      bool has_nan = false;
      for (std::uint32_t i = 0; i < 3; ++i) {
        has_nan |=
            std::isnan(viewport_info.ndc_scale[i]) || std::isnan(viewport_info.ndc_offset[i]);
      }
      if (planes_read) {
        // All 24 plane values are tested, including those of disabled planes; a NaN there costs
        // only an extra computation.
        for (std::uint32_t i = 0; i < 24; ++i) has_nan |= std::isnan(regs.f32(PA_CL_UCP_0_X + i));
      }
      for (std::uint32_t reg : kKeyedFloatRegisters) has_nan |= std::isnan(regs.f32(reg));
      system_constant_inputs_valid_ = !has_nan;
      if (!has_nan) std::memcpy(system_constant_inputs_, inputs, input_bytes);
    }
  } else {
    // Interlock draws overwrite members without recording a key, so the old key no longer
    // describes the block. The first draw after leaving this path must compute.
    system_constant_inputs_valid_ = false;
  }

  if (compute) {
    // Counts the computations carried out, interlock draws included; draws that reuse the last key
    // leave it alone.
    ++system_constant_computation_count_;
    const std::uint32_t pa_cl_vte_cntl = regs[PA_CL_VTE_CNTL];
    // This register, RB_DEPTHCONTROL and the two stencil reference registers are absent from
    // kKeyedRegisters because their values are used only on the interlock path. Using one outside
    // that path would require adding it to the list, or changes to it would be missed.
    const std::uint32_t pa_su_sc_mode_cntl = regs[PA_SU_SC_MODE_CNTL];
    const std::uint32_t rb_colorcontrol = regs[RB_COLORCONTROL];
    const std::uint32_t rb_surface_info = regs[RB_SURFACE_INFO];
    const std::uint32_t rb_depth_info = regs[RB_DEPTH_INFO];
    const std::uint32_t rb_depthcontrol = regs[RB_DEPTHCONTROL];
    const std::uint32_t rb_stencilrefmask = regs[RB_STENCILREFMASK];
    const std::uint32_t rb_stencilrefmask_bf = regs[RB_STENCILREFMASK_BF];
    const std::uint32_t vgt_dma_size = regs[VGT_DMA_SIZE];
    const std::uint32_t vgt_draw_initiator = regs[VGT_DRAW_INITIATOR];
    // Interlock path: the clamp range and the kept bits of each target.
    float rt_clamp[4][4] = {};
    // A set bit means the target's stored bit is kept, so two words of all ones mark a target the
    // draw does not write. Outside the interlock path these arrays stay zero and unused.
    std::uint32_t rt_keep_masks[4][2] = {};
    if (interlock) {
      for (std::uint32_t i = 0; i < 4; ++i) {
        RenderTargetCache::GetPSIColorFormatInfo(
            xenos::ColorRenderTargetFormat((rb_color_info[i] >> 16) & 0xF),
            (normalized_color_mask >> (4 * i)) & 0xF, rt_clamp[i][0], rt_clamp[i][1],
            rt_clamp[i][2], rt_clamp[i][3], rt_keep_masks[i][0], rt_keep_masks[i][1]);
      }
    }

    // Bit 0 is the stencil enable and bit 1 the depth enable; either one is enough.
    bool depth_stencil_enabled = (normalized_depth_control & 0b11) != 0;
    if (interlock && depth_stencil_enabled) {
      for (std::uint32_t i = 0; i < 4; ++i) {
        // A target written over the depth buffer's tiles wins over depth.
        if ((rb_color_info[i] & 0x7FF) == (rb_depth_info & 0x7FF) &&
            (rt_keep_masks[i][0] != UINT32_MAX || rt_keep_masks[i][1] != UINT32_MAX)) {
          depth_stencil_enabled = false;
          break;
        }
      }
    }

    const auto index_buffer_type = primitive_processing.index_buffer_type;
    using IndexBufferType = PrimitiveProcessor::ProcessedIndexBufferType;
    // These three types set bit 1 of the flags and take their byte order from VGT_DMA_SIZE. For
    // the others, bits 1 to 3 stay clear and the order comes from primitive_processing.
    const bool from_index_buffer = index_buffer_type == IndexBufferType::kGuestDMA ||
                                   index_buffer_type == IndexBufferType::kHostConverted ||
                                   index_buffer_type == IndexBufferType::kHostBuiltinForDMA;
    const bool guest_indices_32bit = (vgt_draw_initiator >> 11) & 1;
    const auto vertex_shader_type = primitive_processing.host_vertex_shader_type;
    using HostVertexShaderType = Shader::HostVertexShaderType;
    std::uint32_t flags = 0;
    if (shader_32bit_index_dma) flags |= 1u << 0;
    if (from_index_buffer) {
      flags |= 1u << 1;
      if (guest_indices_32bit) flags |= 1u << 2;
      // Primitive reset is not passed on for points and rectangles expanded to strips, even when
      // the host has it enabled.
      if (primitive_processing.host_primitive_reset_enabled &&
          vertex_shader_type != HostVertexShaderType::kPointListAsTriangleStrip &&
          vertex_shader_type != HostVertexShaderType::kRectangleListAsTriangleStrip) {
        flags |= 1u << 3;
      }
    }
    if (primitive_processing.tessellation_mode == xenos::TessellationMode::kAdaptive &&
        (vertex_shader_type == HostVertexShaderType::kTriangleDomainPatchIndexed ||
         vertex_shader_type == HostVertexShaderType::kQuadDomainPatchIndexed)) {
      flags |= 1u << 4;
    }
    if (vertex_shader_type == HostVertexShaderType::kTriangleDomainPatchIndexed) flags |= 1u << 5;
    if (vertex_shader_type == HostVertexShaderType::kTriangleDomainCPIndexed) flags |= 1u << 6;
    if (vertex_shader_type == HostVertexShaderType::kQuadDomainCPIndexed) flags |= 1u << 7;
    // The three bits keep their positions, so bits 8 to 10 of the register become bits 8 to 10 of
    // the flags without a shift.
    flags |= pa_cl_vte_cntl & (0b111u << 8);
    if (primitive_polygonal) flags |= 1u << 11;
    const std::uint32_t guest_primitive = vgt_draw_initiator & 0x3F;
    // Type 0x10 qualifies only while the low two bits of VGT_OUTPUT_PATH_CNTL equal 1, which is
    // why that register belongs to the key.
    if (guest_primitive == 0x02 || guest_primitive == 0x03 || guest_primitive == 0x0C ||
        guest_primitive == 0x15 ||
        (guest_primitive == 0x10 && (regs[VGT_OUTPUT_PATH_CNTL] & 0b11) == 1)) {
      flags |= 1u << 12;
    }
    flags |= ((rb_surface_info >> 16) & 0b11) << 13;
    flags |= ((rb_depth_info >> 16) & 1) << 15;
    // A disabled alpha test is passed as function 0b111, so the shader needs no separate enable
    // bit. The early depth condition below relies on the same value.
    const std::uint32_t alpha_test_function =
        (rb_colorcontrol & (1u << 3)) ? rb_colorcontrol & 0b111 : 0b111;
    flags |= alpha_test_function << 16;
    // The gamma bits, 19 to 22, are also set when there is no render target cache. Hence the key
    // holds both the presence of the cache and its unorm16 setting.
    if (!(render_target_cache_ && render_target_cache_->gamma_render_target_as_unorm16())) {
      for (std::uint32_t i = 0; i < 4; ++i) {
        if (((rb_color_info[i] >> 16) & 0xF) ==
            std::uint32_t(xenos::ColorRenderTargetFormat::k_8_8_8_8_GAMMA)) {
          flags |= 1u << (19 + i);
        }
      }
    }
    // With depth disabled, the comparison becomes 0b111 and the write bit stays clear, so a draw
    // using only stencil passes depth without changing it. For example, a control value of 0x36
    // has depth on, writes on and comparison 3, giving bits 23, 24, 25 and 27, or 0x0B800000. Bit
    // 29 further requires that neither the alpha test nor alpha to mask can drop samples.
    if (interlock && depth_stencil_enabled) {
      flags |= 1u << 23;
      const bool z_enable = (normalized_depth_control >> 1) & 1;
      flags |= (z_enable ? (normalized_depth_control >> 4) & 0b111 : 0b111) << 24;
      if (z_enable && ((normalized_depth_control >> 2) & 1)) flags |= 1u << 27;
      if (normalized_depth_control & 1) flags |= 1u << 28;
      if (alpha_test_function == 0b111 && !(rb_colorcontrol & (1u << 4))) flags |= 1u << 29;
    }
    Update(constants.flags, flags, dirty);
    // With both index loading bits clear, the address keeps its previous value, so a new base
    // alone does not trigger an upload.
    if (flags & 0b11) {
      Update(constants.vertex_index_load_address, primitive_processing.guest_index_base, dirty);
    }

    // Only 24 bits of the reset index are kept. Zero is stored while reset is off, so changes to
    // the register then leave the block untouched.
    Update(constants.vertex_index_reset,
           (flags & (1u << 3)) ? regs[VGT_MULTI_PRIM_IB_RESET_INDX] & 0xFFFFFF : 0u, dirty);
    Update(constants.compute_memexport_vertex_count, compute_memexport_vertex_count, dirty);

    std::uint32_t index_endian;
    // The top two bits of VGT_DMA_SIZE hold the swap mode. With 32-bit indices it passes through
    // unchanged; with 16-bit ones, modes 1 and 2 become 1, and modes 0 and 3 become 0.
    if (flags & (1u << 1)) {
      const std::uint32_t swap_mode = vgt_dma_size >> 30;
      // 16-bit indices: 8-in-16 swaps their bytes; a 32-bit swap of two
      // indices ends as the same swap within each.
      index_endian = guest_indices_32bit ? swap_mode : (swap_mode == 1 || swap_mode == 2 ? 1 : 0);
    } else {
      index_endian = std::uint32_t(primitive_processing.host_shader_index_endian);
    }
    Update(constants.vertex_index_endian, index_endian, dirty);

    Update(constants.line_loop_closing_index, primitive_processing.line_loop_closing_index, dirty);
    // The register's bits are reinterpreted as signed, so 0xFFFFFFFF is a base of -1.
    Update(constants.vertex_base_index, std::int32_t(regs[VGT_INDX_OFFSET]), dirty);
    Update(constants.vertex_index_min, regs[VGT_MIN_VTX_INDX], dirty);
    Update(constants.vertex_index_max, regs[VGT_MAX_VTX_INDX], dirty);

    // Enabled planes are packed into consecutive slots: with planes 0, 2 and 5 enabled, they land
    // in slots 0, 1 and 2. Slots beyond the last enabled plane keep old values. Bit 16 of the clip
    // control turns off the whole step.
    if (!(pa_cl_clip_cntl & (1u << 16))) {
      std::uint32_t slot = 0;
      for (std::uint32_t plane = 0; plane < 6; ++plane) {
        if (!(pa_cl_clip_cntl & (1u << plane))) continue;
        for (std::uint32_t component = 0; component < 4; ++component) {
          Update(constants.user_clip_planes[slot][component],
                 regs.f32(PA_CL_UCP_0_X + plane * 4 + component), dirty);
        }
        ++slot;
      }
    }

    Update(constants.tessellation_factor_range_min, regs.f32(VGT_HOS_MIN_TESS_LEVEL) + 1.0f, dirty);
    Update(constants.tessellation_factor_range_max, regs.f32(VGT_HOS_MAX_TESS_LEVEL) + 1.0f, dirty);

    for (std::uint32_t i = 0; i < 3; ++i) {
      Update(constants.ndc_scale[i], viewport_info.ndc_scale[i], dirty);
      Update(constants.ndc_offset[i], viewport_info.ndc_offset[i], dirty);
    }

    // Point members are refreshed for point lists only and otherwise keep their last values. Sizes
    // are in eighths of a pixel of diameter, so a field of 8 gives 1.0. The minimum is in the low
    // half of its register and the maximum in the high half, while the constant size has X high
    // and Y low.
    if (guest_primitive == std::uint32_t(xenos::PrimitiveType::kPointList)) {
      const std::uint32_t point_minmax = regs[PA_SU_POINT_MINMAX];
      const std::uint32_t point_size = regs[PA_SU_POINT_SIZE];
      Update(constants.point_vertex_diameter_min, float(point_minmax & 0xFFFF) * 0.125f, dirty);
      Update(constants.point_vertex_diameter_max, float(point_minmax >> 16) * 0.125f, dirty);
      Update(constants.point_constant_diameter[0], float(point_size >> 16) * 0.125f, dirty);
      Update(constants.point_constant_diameter[1], float(point_size & 0xFFFF) * 0.125f, dirty);
      // An NDC axis is 2 units long and a radius is half a diameter, so the factors cancel and
      // leave scale over width. A diameter of 16 at scale 2 in a viewport 2560 wide becomes 16 * 2
      // / 2560 = 0.0125. The lower limit of 1 prevents division by zero for an empty viewport.
      Update(constants.point_screen_diameter_to_ndc_radius[0],
             float(scale_x) / float(std::max(viewport_info.width, std::uint32_t(1))), dirty);
      Update(constants.point_screen_diameter_to_ndc_radius[1],
             float(scale_y) / float(std::max(viewport_info.height, std::uint32_t(1))), dirty);
    }

    Update(constants.alpha_test_reference, regs.f32(RB_ALPHA_REF), dirty);
    // Bit 8 marks alpha to mask as enabled, so an enabled state whose top byte is zero gives 0x100
    // and stays distinct from disabled.
    Update(constants.alpha_to_mask,
           (rb_colorcontrol & (1u << 4)) ? 0x100u | (rb_colorcontrol >> 24) : 0u, dirty);

    // One tile takes 1280 dwords, multiplied by the resolution scale on both axes. Color and depth
    // bases are tile numbers, so they are multiplied by this to become dword offsets.
    const std::uint32_t tile_dwords_scaled = 1280 * scale_x * scale_y;
    if (interlock) {
      // The doubling must precede the rounding up to whole tiles of 80. A pitch of 640 with bit 17
      // set becomes 1280, which is 16 tiles or 20480 dwords at scale 1; a pitch of 1281 without it
      // needs 17 tiles.
      std::uint32_t pitch = rb_surface_info & 0x3FFF;
      if ((rb_surface_info >> 17) & 1) pitch *= 2;
      Update(constants.edram_32bpp_tile_pitch_dwords_scaled,
             ((pitch + 79) / 80) * tile_dwords_scaled, dirty);
    }

    for (std::uint32_t i = 0; i < 4; ++i) {
      const std::uint32_t format = (rb_color_info[i] >> 16) & 0xF;
      // Bits 20-25 as a signed 6-bit number.
      std::int32_t exponent = std::int32_t(rb_color_info[i] << 6) >> 26;
      // Lowering by 5 divides the factor by 32. A field of 0x3E reads as -2, drops to -7 and gives
      // 1/128.
      if (snorm16_lowered & (1u << i)) exponent -= 5;
      Update(constants.color_exp_bias[i], ExpBiasFactor(exponent), dirty);

      if (!interlock) continue;
      Update(constants.edram_rt_keep_mask[i][0], rt_keep_masks[i][0], dirty);
      Update(constants.edram_rt_keep_mask[i][1], rt_keep_masks[i][1], dirty);
      // The masks are stored before this test so that the shader learns the target is no longer
      // written. Its base, format, blend and clamp members then keep old values and cause no
      // upload.
      if (rt_keep_masks[i][0] == UINT32_MAX && rt_keep_masks[i][1] == UINT32_MAX) continue;
      Update(constants.edram_rt_base_dwords_scaled[i],
             (rb_color_info[i] & 0x7FF) * tile_dwords_scaled, dirty);
      // The format fills the low four bits, so the added flags never disturb it: format 5 becomes
      // 0x75, format 7 becomes 0x17 and format 3 becomes 0x43.
      std::uint32_t format_flags = format;
      if (format == 5 || format == 7 || format == 15) format_flags += 0x10;
      if (format == 0 || format == 1 || format == 2 || format == 4 || format == 5 || format == 10) {
        format_flags |= 0x60;
      } else if (format == 3 || format == 12) {
        format_flags |= 0x40;
      }
      Update(constants.edram_rt_format_flags[i], format_flags, dirty);
      // Not consecutive: RB_BLENDCONTROL1-3 follow RB_MODECONTROL.
      static constexpr Register kBlendControls[4] = {RB_BLENDCONTROL0, RB_BLENDCONTROL1,
                                                     RB_BLENDCONTROL2, RB_BLENDCONTROL3};
      // The mask keeps the low 13 bits of each half, so a change in the other bits does not mark
      // the block dirty.
      Update(constants.edram_rt_blend_factors_ops[i], regs[kBlendControls[i]] & 0x1FFF1FFF,
             dirty);
      for (std::uint32_t component = 0; component < 4; ++component) {
        Update(constants.edram_rt_clamp[i][component], rt_clamp[i][component], dirty);
      }
    }

    if (interlock) {
      Update(constants.edram_depth_base_dwords_scaled, (rb_depth_info & 0x7FF) * tile_dwords_scaled,
             dirty);
      // Polygons have separate enables for front and back, bits 11 and 12. Other primitives use
      // bit 13 and take the front registers for both sides. A side that is not enabled gets zeros
      // rather than its previous values.
      float front_scale = 0.0f, front_offset = 0.0f, back_scale = 0.0f, back_offset = 0.0f;
      if (primitive_polygonal) {
        if (pa_su_sc_mode_cntl & (1u << 11)) {
          front_scale = regs.f32(PA_SU_POLY_OFFSET_FRONT_SCALE);
          front_offset = regs.f32(PA_SU_POLY_OFFSET_FRONT_OFFSET);
        }
        if (pa_su_sc_mode_cntl & (1u << 12)) {
          back_scale = regs.f32(PA_SU_POLY_OFFSET_BACK_SCALE);
          back_offset = regs.f32(PA_SU_POLY_OFFSET_BACK_OFFSET);
        }
      } else if (pa_su_sc_mode_cntl & (1u << 13)) {
        front_scale = regs.f32(PA_SU_POLY_OFFSET_FRONT_SCALE);
        front_offset = regs.f32(PA_SU_POLY_OFFSET_FRONT_OFFSET);
        back_scale = front_scale;
        back_offset = front_offset;
      }
      // Only the slope scale is multiplied by this; the constant offset is stored as it is. With a
      // scale of 3 by 2, the larger axis gives 3 * 0.0625 = 0.1875.
      const float poly_offset_scale_factor = float(std::max(scale_x, scale_y)) * 0.0625f;
      Update(constants.edram_poly_offset_front_scale, front_scale * poly_offset_scale_factor,
             dirty);
      Update(constants.edram_poly_offset_back_scale, back_scale * poly_offset_scale_factor, dirty);
      Update(constants.edram_poly_offset_front_offset, front_offset, dirty);
      Update(constants.edram_poly_offset_back_offset, back_offset, dirty);
      // Stencil members are left alone when stencil is off or a color target has taken over the
      // depth tiles.
      if (depth_stencil_enabled && (normalized_depth_control & 1)) {
        Update(constants.edram_stencil_front[0], rb_stencilrefmask & 0xFFFFFF, dirty);
        Update(constants.edram_stencil_front[1], (rb_depthcontrol >> 8) & 0xFFF, dirty);
        // The back operations occupy the top 12 bits of RB_DEPTHCONTROL, so the shift gives them
        // the same layout as the front ones. Without separate back state the front values are
        // copied, which needs the front members to be updated first.
        if (primitive_polygonal && ((rb_depthcontrol >> 7) & 1)) {
          Update(constants.edram_stencil_back[0], rb_stencilrefmask_bf & 0xFFFFFF, dirty);
          Update(constants.edram_stencil_back[1], rb_depthcontrol >> 20, dirty);
        } else {
          Update(constants.edram_stencil_back[0], constants.edram_stencil_front[0], dirty);
          Update(constants.edram_stencil_back[1], constants.edram_stencil_front[1], dirty);
        }
      }
      Update(constants.edram_blend_constant[0], regs.f32(RB_BLEND_RED), dirty);
      Update(constants.edram_blend_constant[1], regs.f32(RB_BLEND_GREEN), dirty);
      Update(constants.edram_blend_constant[2], regs.f32(RB_BLEND_BLUE), dirty);
      Update(constants.edram_blend_constant[3], regs.f32(RB_BLEND_ALPHA), dirty);
    }
  }

  // Rebuilt from zero on each call, so slots the draw does not use lose their bit. Their signs and
  // swizzles, by contrast, keep the values last stored.
  std::uint32_t textures_resolution_scaled = 0;
  if (used_texture_mask) {
    const bool view_swizzles = GetVulkanDevice()->properties().imageViewFormatSwizzle;
    // A working copy with one byte per texture slot, so that a sign entry can be changed by slot
    // number and the whole array copied back once at the end.
    std::uint8_t swizzled_signs[32];
    std::memcpy(swizzled_signs, constants.texture_swizzled_signs, sizeof(swizzled_signs));
    // Each pass takes the lowest set bit and then clears it, so a mask of 0b1010 visits slots 1
    // and 3.
    for (std::uint32_t mask = used_texture_mask; mask; mask &= mask - 1) {
      const std::uint32_t i = std::uint32_t(std::countr_zero(mask));
      const TextureCache::Binding* binding =
          texture_cache_ ? texture_cache_->GetValidTextureBinding(i) : nullptr;
      const std::uint8_t signs = binding ? binding->swizzled_signs : 0;
      if (swizzled_signs[i] != signs) {
        swizzled_signs[i] = signs;
        dirty = true;
      }
      // The second texture is consulted only if the first is null, so when both exist the first
      // alone decides the bit.
      if (binding) {
        const TextureCache::Texture* texture =
            binding->texture ? binding->texture : binding->texture_signed;
        if (texture && texture->key().scaled_resolve) textures_resolution_scaled |= 1u << i;
      }
      // Swizzles are maintained only where image views cannot apply them. Each word holds two of
      // 12 bits: slot 5 uses word 2, bits 12 to 23. Clearing just that field preserves the
      // neighboring slot, and an unbound slot gets a fixed swizzle instead of a stale one.
      if (!view_swizzles) {
        const std::uint32_t host_swizzle =
            binding ? binding->host_swizzle & 0xFFF : TextureCache::kUnboundHostSwizzle;
        const std::uint32_t shift = (i & 1) * 12;
        std::uint32_t word = constants.texture_swizzles[i >> 1];
        word = (word & ~(0xFFFu << shift)) | (host_swizzle << shift);
        Update(constants.texture_swizzles[i >> 1], word, dirty);
      }
    }
    // Changes were already noted byte by byte in the loop, so this comparison only avoids a
    // needless copy.
    if (std::memcmp(swizzled_signs, constants.texture_swizzled_signs, sizeof(swizzled_signs))) {
      std::memcpy(constants.texture_swizzled_signs, swizzled_signs, sizeof(swizzled_signs));
    }
  }
  Update(constants.textures_resolution_scaled, textures_resolution_scaled, dirty);

  if (!dirty) return;
  // Bit 0 stands for the system constants buffer; the other bits stay as they are, so the other
  // buffers are unaffected. This function never sets the bit, so a pending upload from an earlier
  // draw survives a call that finds no change.
  current_constant_buffers_up_to_date_ &= ~std::uint32_t(1);
}

}  // namespace qel::graphics::vulkan
