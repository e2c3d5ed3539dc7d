/*
 * Holds the translator's frame around the per-instruction code: device capabilities, the layout of
 * the system constant block, the modification bits that select a stage, and the state of one
 * translation. A modification value picks the host stage, which the IsSpirv* tests read back and
 * on which shared memory writes depend. Reset clears the ids and block pointers, since these have
 * meaning only within one builder's module. After a valid translation, PostTranslation packs the
 * collected bindings and hands them to the SpirvShader. The depth-only fragment shader takes the
 * same route through a temporary plain Shader, which publishes nothing.
 */
#include "graphics/spirv/shader_translator.h"

#include <cstddef>
#include <memory>

#include "qel/core/string_buffer.h"
#include "qel/ui/vulkan/vulkan_device.h"

namespace qel::graphics {

// Offsets are legal for std140-like uniform blocks: the member order keeps
// the indices the stage code uses, the offsets place every vector and array
// on its alignment.
const std::array<std::uint32_t, SpirvShaderTranslator::kSystemConstantCount>
    SpirvShaderTranslator::kSystemConstantOffsets = {
        offsetof(SystemConstants, flags),
        offsetof(SystemConstants, vertex_index_load_address),
        offsetof(SystemConstants, vertex_index_endian),
        offsetof(SystemConstants, line_loop_closing_index),
        offsetof(SystemConstants, vertex_base_index),
        offsetof(SystemConstants, vertex_index_reset),
        offsetof(SystemConstants, compute_memexport_vertex_count),
        offsetof(SystemConstants, user_clip_planes),
        offsetof(SystemConstants, vertex_index_min),
        offsetof(SystemConstants, vertex_index_max),
        offsetof(SystemConstants, ndc_scale),
        offsetof(SystemConstants, point_vertex_diameter_min),
        offsetof(SystemConstants, ndc_offset),
        offsetof(SystemConstants, point_vertex_diameter_max),
        offsetof(SystemConstants, point_constant_diameter),
        offsetof(SystemConstants, point_screen_diameter_to_ndc_radius),
        offsetof(SystemConstants, textures_resolution_scaled),
        offsetof(SystemConstants, texture_swizzled_signs),
        offsetof(SystemConstants, texture_swizzles),
        offsetof(SystemConstants, alpha_test_reference),
        offsetof(SystemConstants, alpha_to_mask),
        offsetof(SystemConstants, edram_32bpp_tile_pitch_dwords_scaled),
        offsetof(SystemConstants, edram_depth_base_dwords_scaled),
        offsetof(SystemConstants, color_exp_bias),
        offsetof(SystemConstants, edram_poly_offset_front_scale),
        offsetof(SystemConstants, edram_poly_offset_back_scale),
        offsetof(SystemConstants, edram_poly_offset_front_offset),
        offsetof(SystemConstants, edram_poly_offset_back_offset),
        offsetof(SystemConstants, edram_stencil_front),
        offsetof(SystemConstants, edram_stencil_back),
        offsetof(SystemConstants, edram_rt_base_dwords_scaled),
        offsetof(SystemConstants, edram_rt_format_flags),
        offsetof(SystemConstants, edram_rt_blend_factors_ops),
        offsetof(SystemConstants, edram_rt_keep_mask),
        offsetof(SystemConstants, edram_rt_clamp),
        offsetof(SystemConstants, edram_blend_constant),
};

using SC = SpirvShaderTranslator::SystemConstants;
// These checks tie the C++ struct to the byte offsets of the shader's block; moving a member
// breaks the build instead of making shaders read the wrong constant. The table's index order is
// not the byte order: vertex_index_min is its ninth entry but lies at byte 496.
static_assert(offsetof(SC, textures_resolution_scaled) == 28);
static_assert(offsetof(SC, user_clip_planes) == 32);
static_assert(offsetof(SC, ndc_scale) == 128);
// A scalar directly after a three-component vector takes the fourth dword of the same 16-byte
// slot: 128 + 12 = 140, and likewise 144 + 12 = 156 below.
static_assert(offsetof(SC, point_vertex_diameter_min) == 140);
static_assert(offsetof(SC, ndc_offset) == 144);
static_assert(offsetof(SC, point_vertex_diameter_max) == 156);
static_assert(offsetof(SC, point_constant_diameter) == 160);
static_assert(offsetof(SC, point_screen_diameter_to_ndc_radius) == 168);
static_assert(offsetof(SC, texture_swizzled_signs) == 176);
static_assert(offsetof(SC, texture_swizzles) == 208);
static_assert(offsetof(SC, alpha_test_reference) == 272);
static_assert(offsetof(SC, color_exp_bias) == 288);
static_assert(offsetof(SC, edram_stencil_front) == 320);
static_assert(offsetof(SC, edram_rt_base_dwords_scaled) == 336);
static_assert(offsetof(SC, edram_rt_keep_mask) == 384);
static_assert(offsetof(SC, edram_rt_clamp) == 416);
static_assert(offsetof(SC, edram_blend_constant) == 480);
static_assert(offsetof(SC, vertex_index_min) == 496);
static_assert(offsetof(SC, vertex_index_max) == 500);
// The shader's block ends where this member begins. It and what follows up to byte 512 have no
// entry in the offset table, so a member that shaders must read has to be placed before it.
static_assert(offsetof(SC, tessellation_factor_range_min) ==
              SpirvShaderTranslator::kSystemConstantsBlockSize);
static_assert(sizeof(SC) == 512);

// Takes the capabilities from a real device. The SPIR-V version word has the major number in bits
// 16-23 and the minor in bits 8-15, so 0x00010500 is 1.5.
SpirvShaderTranslator::Features::Features(const ui::vulkan::VulkanDevice* device) {
  const ui::vulkan::VulkanDevice::Properties& properties = device->properties();
  if (properties.apiVersion >= VK_MAKE_API_VERSION(0, 1, 2, 0)) {
    // Each branch takes the highest SPIR-V version that the Vulkan version or extension
    // guarantees. The extension is tested before Vulkan 1.1 because a 1.1 device that has it would
    // otherwise stop at SPIR-V 1.3 instead of 1.4.
    spirv_version = 0x00010500;
  } else if (device->extensions().khr_spirv_1_4) {
    spirv_version = 0x00010400;
  } else if (properties.apiVersion >= VK_MAKE_API_VERSION(0, 1, 1, 0)) {
    spirv_version = 0x00010300;
  } else {
    spirv_version = 0x00010000;
  }
  max_storage_buffer_range = properties.maxStorageBufferRange;
  full_draw_index_uint32 = properties.fullDrawIndexUint32;
  vertex_pipeline_stores_and_atomics = properties.vertexPipelineStoresAndAtomics;
  fragment_stores_and_atomics = properties.fragmentStoresAndAtomics;
  clip_distance = properties.shaderClipDistance;
  cull_distance = properties.shaderCullDistance;
  image_view_format_swizzle = properties.imageViewFormatSwizzle;
  signed_zero_inf_nan_preserve_float32 = properties.shaderSignedZeroInfNanPreserveFloat32;
  denorm_flush_to_zero_float32 = properties.shaderDenormFlushToZeroFloat32;
  rounding_mode_rte_float32 = properties.shaderRoundingModeRTEFloat32;
  fragment_shader_sample_interlock = properties.fragmentShaderSampleInterlock;
  demote_to_helper_invocation = properties.shaderDemoteToHelperInvocation;
  sample_rate_shading = properties.sampleRateShading;
}

// Builds a feature set without a device: everything, or the baseline. The baseline storage buffer
// range, 0x08000000, is the 128 MiB that Vulkan requires of every implementation, and makes
// GetSharedMemoryStorageBufferCountLog2 return 2.
SpirvShaderTranslator::Features::Features(bool all)
    : spirv_version(all ? 0x00010500 : 0x00010000),
      max_storage_buffer_range(all ? 0xFFFFFFFFu : 0x08000000u),
      full_draw_index_uint32(all),
      vertex_pipeline_stores_and_atomics(all),
      fragment_stores_and_atomics(all),
      clip_distance(all),
      cull_distance(all),
      image_view_format_swizzle(all),
      signed_zero_inf_nan_preserve_float32(all),
      denorm_flush_to_zero_float32(all),
      rounding_mode_rte_float32(all),
      fragment_shader_sample_interlock(all),
      demote_to_helper_invocation(all),
      sample_rate_shading(all) {}

// Returns n such that 1 << n buffers together span 512 MiB. A range of 300 MiB gives 1, two
// buffers of 256 MiB each; below 256 MiB the result is 2, four buffers of 128 MiB, which relies on
// Vulkan's guaranteed minimum range.
std::uint32_t SpirvShaderTranslator::GetSharedMemoryStorageBufferCountLog2(
    std::uint32_t max_storage_buffer_range) {
  if (max_storage_buffer_range >= 512u * 1024 * 1024) {
    return 0;
  }
  if (max_storage_buffer_range >= 256u * 1024 * 1024) {
    return 1;
  }
  return 2;
}

// A resolution scale of 0 is taken as 1, so later code can multiply and divide by the scales
// without checking them.
SpirvShaderTranslator::SpirvShaderTranslator(const Features& features,
                                             bool native_2x_msaa_with_attachments,
                                             bool native_2x_msaa_no_attachments,
                                             bool edram_fragment_shader_interlock,
                                             std::uint32_t draw_resolution_scale_x,
                                             std::uint32_t draw_resolution_scale_y)
    : features_(features),
      msaa_2x_native_with_attachments_(native_2x_msaa_with_attachments),
      msaa_2x_native_without_attachments_(native_2x_msaa_no_attachments),
      edram_fragment_shader_interlock_(edram_fragment_shader_interlock),
      draw_resolution_scale_x_(draw_resolution_scale_x ? draw_resolution_scale_x : 1),
      draw_resolution_scale_y_(draw_resolution_scale_y ? draw_resolution_scale_y : 1) {}

// The pointer is null unless the last translation left the block open, and deleting null does
// nothing.
SpirvShaderTranslator::~SpirvShaderTranslator() { delete fsi_early_test_merge_block_; }

// The count is kept in 8 bits, so it must not exceed 255: 256 would be stored as 0. Fields not
// assigned here keep the values a default Modification has.
std::uint64_t SpirvShaderTranslator::GetDefaultVertexShaderModification(
    std::uint32_t dynamic_addressable_register_count,
    Shader::HostVertexShaderType host_vertex_shader_type) const {
  Modification modification;
  modification.vertex.dynamic_register_count = dynamic_addressable_register_count & 0xFF;
  modification.vertex.host_vertex_shader_type = std::uint32_t(host_vertex_shader_type) & 0xF;
  return modification.value;
}

std::uint64_t SpirvShaderTranslator::GetDefaultPixelShaderModification(
    std::uint32_t dynamic_addressable_register_count) const {
  Modification modification;
  modification.pixel.dynamic_register_count = dynamic_addressable_register_count & 0xFF;
  return modification.value;
}

// The vertex and pixel views of the modification each have their own count, so the stage of the
// shader being translated decides which one is read.
std::uint32_t SpirvShaderTranslator::GetModificationRegisterCount() const {
  Modification modification = GetSpirvShaderModification();
  return is_pixel_shader() ? std::uint32_t(modification.pixel.dynamic_register_count)
                           : std::uint32_t(modification.vertex.dynamic_register_count);
}

bool SpirvShaderTranslator::IsSpirvVertexShader() const {
  if (!is_vertex_shader()) {
    return false;
  }
  std::uint32_t type = std::uint32_t(GetSpirvShaderModification().host_vertex_shader_type());
  // Types 1 to 6 belong to IsSpirvTessEvalShader, and type 8 is accepted by neither test. A new
  // host type must be checked against these numeric ranges, as values above 8 count as vertex
  // shaders.
  return type == 0 || type == 7 || type > 8;
}

bool SpirvShaderTranslator::IsSpirvTessEvalShader() const {
  if (!is_vertex_shader()) {
    return false;
  }
  std::uint32_t type = std::uint32_t(GetSpirvShaderModification().host_vertex_shader_type());
  return type >= 1 && type <= 6;
}

bool SpirvShaderTranslator::IsSpirvComputeShader() const {
  return is_vertex_shader() && GetSpirvShaderModification().host_vertex_shader_type() ==
                                   Shader::HostVertexShaderType::kMemExportCompute;
}

// Id 0 stands for "no condition yet", so the first term is stored as it is and later ones are
// ANDed on: terms a, b, c give (a && b) && c. The AND is emitted at the current build point, which
// must therefore dominate the place where the condition is used.
void SpirvShaderTranslator::AndMemExportCondition(spv::Id term) {
  main_memexport_allowed_ =
      main_memexport_allowed_
          ? builder_->createBinOp(spv::OpLogicalAnd, type_bool_, main_memexport_allowed_, term)
          : term;
}

bool SpirvShaderTranslator::IsSharedMemoryWritable() const {
  if (translating_depth_only_fragment_shader_ || !current_shader().is_valid_memexport_used()) {
    return false;
  }
  if (is_pixel_shader()) {
    return features_.fragment_stores_and_atomics;
  }
  // The device feature governs storage writes in the vertex and tessellation stages. Compute
  // shaders can write storage buffers without it, so they pass regardless.
  return features_.vertex_pipeline_stores_and_atomics || IsSpirvComputeShader();
}

// Prepares the object for another translation. A SPIR-V id is just a number within one module, so
// one left over would silently name something else in the next; 0 marks an id as not created. A
// new per-translation member must be cleared here too.
void SpirvShaderTranslator::Reset() {
  ShaderTranslator::Reset();
  builder_.reset();

  uniform_float_constants_ = 0;
  uniform_bool_loop_constants_ = 0;
  uniform_fetch_constants_ = 0;
  uniform_system_constants_ = 0;
  buffers_shared_memory_ = 0;

  input_vertex_index_ = 0;
  input_primitive_id_ = 0;
  input_tess_coord_ = 0;
  input_patch_control_point_indices_ = 0;
  output_interpolators_.fill(0);
  output_point_size_ = 0;
  output_point_coordinates_ = 0;
  output_per_vertex_ = 0;
  // These are member indices, not ids: 0 is a valid index, so -1 means the member is absent.
  output_per_vertex_member_clip_distance_ = -1;
  output_per_vertex_member_cull_distance_ = -1;
  output_fragment_depth_ = 0;
  output_fragment_data_.fill(0);

  texture_bindings_.clear();
  sampler_bindings_.clear();
  main_interface_.clear();
  function_main_ = nullptr;

  main_system_constant_flags_ = 0;
  var_main_predicate_ = 0;
  var_main_loop_count_ = 0;
  var_main_address_register_ = 0;
  var_main_loop_address_ = 0;
  var_main_previous_scalar_ = 0;
  var_main_vfetch_address_ = 0;
  var_main_tfetch_lod_ = 0;
  var_main_tfetch_gradients_h_ = 0;
  var_main_tfetch_gradients_v_ = 0;
  var_main_registers_ = 0;
  var_main_rectangle_guest_vertex_index_ = 0;
  var_main_rectangle_position_ = 0;
  var_main_rectangle_clip_distances_ = 0;
  var_main_rectangle_cull_distances_ = 0;
  var_main_rectangle_interpolators_.fill(0);
  var_main_memexport_address_ = 0;
  var_main_memexport_data_.fill(0);
  var_main_memexport_data_written_ = 0;
  var_main_point_size_edge_flag_kill_vertex_ = 0;
  var_main_kill_pixel_ = 0;
  input_interpolators_.fill(0);
  input_point_coordinates_ = 0;
  input_fragment_coordinates_ = 0;
  input_front_facing_ = 0;
  input_sample_id_ = 0;
  output_fragment_sample_mask_ = 0;
  buffer_edram_ = 0;
  input_sample_mask_ = 0;
  var_main_fragment_depth_ = 0;
  var_main_fragment_data_.fill(0);
  var_main_fsi_color_written_ = 0;
  fsi_sample_mask_ = 0;
  fsi_depth_sample_address_ = 0;
  fsi_color_offset_32bpp_ = 0;
  fsi_color_offset_64bpp_ = 0;
  fsi_deferred_depth_stencil_.fill(0);
  // Owned here only while a translation that opened it did not close it.
  delete fsi_early_test_merge_block_;
  fsi_early_test_merge_block_ = nullptr;
  main_memexport_allowed_ = 0;

  main_loop_header_ = nullptr;
  main_loop_continue_ = nullptr;
  main_loop_merge_ = nullptr;
  main_end_of_shader_ = nullptr;
  main_loop_pc_next_ = 0;
  main_switch_header_ = nullptr;
  main_switch_op_.reset();
  main_switch_merge_ = nullptr;
  main_switch_next_pc_phi_operands_.clear();

  cf_exec_conditional_merge_ = nullptr;
  cf_exec_bool_constant_or_predicate_ = 0;
  cf_exec_condition_ = false;
  cf_exec_predicate_written_ = false;
  cf_instruction_predicate_merge_ = nullptr;
  cf_instruction_predicate_condition_ = false;
}

// Translates a pixel shader with no guest microcode, using only the modification's depth/stencil
// mode, and returns the binary.
std::vector<std::uint8_t> SpirvShaderTranslator::CreateDepthOnlyFragmentShader(
    Modification::DepthStencilMode depth_stencil_mode) {
  // Must be set before translation starts, because code such as IsSharedMemoryWritable consults
  // it, and cleared afterwards so that the next guest shader is not treated as depth-only.
  translating_depth_only_fragment_shader_ = true;
  auto shader = std::make_unique<Shader>(xenos::ShaderType::kPixel, 0, nullptr, 0);
  string::StringBuffer ucode_disasm_buffer;
  shader->AnalyzeUcode(ucode_disasm_buffer);
  Modification modification(GetDefaultPixelShaderModification(0));
  modification.pixel.depth_stencil_mode = std::uint32_t(depth_stencil_mode) & 0b111;
  Shader::Translation& translation = *shader->GetOrCreateTranslation(modification.value);
  TranslateAnalyzedShader(translation);
  translating_depth_only_fragment_shader_ = false;
  // The binary is returned by value, since the temporary shader that owns the translation is
  // destroyed on return.
  return translation.translated_binary();
}

void SpirvShaderTranslator::PostTranslation() {
  Shader::Translation& translation = current_translation();
  if (!translation.is_valid()) {
    return;
  }
  SpirvShader* spirv_shader = SpirvShader::FromShader(translation.shader());
  // The null case covers the plain Shader made by CreateDepthOnlyFragmentShader. The published
  // check merely saves building lists that would be dropped; if two threads both get past it,
  // PublishBindings still lets one win.
  if (!spirv_shader || spirv_shader->bindings_published()) {
    return;
  }
  std::vector<SpirvShader::TextureBinding> texture_bindings;
  texture_bindings.reserve(texture_bindings_.size());
  for (const TextureBinding& binding : texture_bindings_) {
    SpirvShader::TextureBinding& packed = texture_bindings.emplace_back();
    // The masks match the bit-field widths of the packed structs: 5 bits hold fetch constants 0 to
    // 31. Entries keep the order in which the translator collected them, so an index means the
    // same binding in both lists.
    packed.fetch_constant = binding.fetch_constant & 0x1F;
    packed.dimension = std::uint32_t(binding.dimension) & 0b11;
    packed.is_signed = binding.is_signed ? 1 : 0;
  }
  std::vector<SpirvShader::SamplerBinding> sampler_bindings;
  sampler_bindings.reserve(sampler_bindings_.size());
  for (const SamplerBinding& binding : sampler_bindings_) {
    SpirvShader::SamplerBinding& packed = sampler_bindings.emplace_back();
    packed.fetch_constant = binding.fetch_constant & 0x1F;
    packed.mag_filter = std::uint32_t(binding.mag_filter) & 0b11;
    packed.min_filter = std::uint32_t(binding.min_filter) & 0b11;
    packed.mip_filter = std::uint32_t(binding.mip_filter) & 0b11;
    packed.aniso_filter = std::uint32_t(binding.aniso_filter) & 0b111;
  }
  spirv_shader->PublishBindings(std::move(texture_bindings), std::move(sampler_bindings));
}

}  // namespace qel::graphics
