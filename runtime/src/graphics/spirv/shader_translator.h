#pragma once

// Translation of analysed guest shaders into SPIR-V modules for the Vulkan
// backend.
//
// The translator walks a shader through the hooks of ShaderTranslator and
// builds one module with SpirvBuilder (graphics/spirv/builder.h). Its parts
// live in files by concern: the object, features, keys, the depth-only
// shader and the binding hand-over in shader_translator.cc; the module
// interface (types, uniform blocks, shared memory, main's variables) in
// shader_translator_start.cc; control flow in
// shader_translator_control_flow.cc; completion and the module's bytes in
// shader_translator_completion.cc; operands and results in
// shader_translator_operands.cc; the vector ALU in shader_translator_alu.cc;
// the vertex stage's entry and exit in shader_translator_vertex.cc; guest
// memory loads, stores and byte swaps in shader_translator_shared_memory.cc;
// vertex fetch in shader_translator_fetch.cc; memory export in
// shader_translator_memexport.cc; texture fetch and the texture
// and sampler bindings in shader_translator_texture.cc.
//
// Guest control flow runs inside one structured loop in "main" with an
// explicit program counter: with labels, a switch on the counter picks the
// block; a jump sets the next counter and continues the loop.
//
// Ownership and threads: the Vulkan backend's pipeline cache owns one
// translator and translates with it on one thread at a time; the translator
// takes no lock. Bindings reach SpirvShader (graphics/spirv/shader.h) from
// the first valid translation of each shader.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "graphics/shader_translator.h"
#include "graphics/spirv/builder.h"
#include "graphics/spirv/fsi_emitter.h"
#include "graphics/spirv/shader.h"
#include "qel/graphics/parsed_ucode.h"
#include "qel/graphics/shader.h"
#include "qel/graphics/ucode.h"

namespace qel::ui::vulkan {
class VulkanDevice;
}  // namespace qel::ui::vulkan

namespace qel::graphics {

class SpirvShaderTranslator : public ShaderTranslator {
 public:
  // What the host lets the modules use.
  struct Features {
    // From a device as the Vulkan provider made it.
    explicit Features(const ui::vulkan::VulkanDevice* device);
    // Everything on (SPIR-V 1.5, unlimited buffers) or everything off
    // (SPIR-V 1.0, 128 MiB buffers).
    explicit Features(bool all);

    // 0x00010000 1.0, 0x00010300 1.3, 0x00010400 1.4, 0x00010500 1.5.
    std::uint32_t spirv_version;
    std::uint32_t max_storage_buffer_range;
    bool full_draw_index_uint32;
    bool vertex_pipeline_stores_and_atomics;
    bool fragment_stores_and_atomics;
    bool clip_distance;
    bool cull_distance;
    bool image_view_format_swizzle;
    bool signed_zero_inf_nan_preserve_float32;
    bool denorm_flush_to_zero_float32;
    bool rounding_mode_rte_float32;
    bool fragment_shader_sample_interlock;
    bool demote_to_helper_invocation;
    bool sample_rate_shading;
  };

  // The 64-bit key of one translation of a shader.
  union Modification {
    enum class DepthStencilMode : std::uint32_t {
      kNoModifiers = 0,
      // The host may test depth and stencil before the shader.
      kEarlyHint = 1,
      // Depth written as 20e4 float, truncating or rounding.
      kFloat24Truncating = 2,
      kFloat24Rounding = 3,
    };

    struct VertexShaderModification {
      // Bit n: guest interpolator n is read by the pixel shader.
      std::uint64_t interpolator_mask : 16;
      // Point coordinates (host type 9) or point size otherwise.
      std::uint64_t export_point_parameters : 1;
      std::uint64_t dynamic_register_count : 8;
      std::uint64_t user_clip_plane_count : 3;
      std::uint64_t user_clip_planes_as_cull : 1;
      // One more cull distance carries the guest's kill-vertex export.
      std::uint64_t kill_vertex_cull_distance : 1;
      // PA_CL_CLIP_CNTL bits 14-15.
      std::uint64_t clip_plane_mode_bits : 2;
      // Shader::HostVertexShaderType.
      std::uint64_t host_vertex_shader_type : 4;
      // VGT_HOS_CNTL's tessellation mode, host types 1-6 only.
      std::uint64_t tessellation_mode : 2;
    };
    struct PixelShaderModification {
      std::uint64_t interpolator_mask : 16;
      std::uint64_t centroid_interpolator_mask : 16;
      std::uint64_t dynamic_register_count : 8;
      std::uint64_t param_gen_used : 1;
      std::uint64_t param_gen_register : 4;
      std::uint64_t param_gen_is_point : 1;
      // DepthStencilMode.
      std::uint64_t depth_stencil_mode : 3;
    };

    std::uint64_t value;
    VertexShaderModification vertex;
    PixelShaderModification pixel;

    explicit Modification(std::uint64_t modification_value = 0) : value(modification_value) {}

    Shader::HostVertexShaderType host_vertex_shader_type() const {
      return Shader::HostVertexShaderType(vertex.host_vertex_shader_type);
    }
    DepthStencilMode depth_stencil_mode() const {
      return DepthStencilMode(pixel.depth_stencil_mode);
    }
  };
  static_assert(sizeof(Modification) == sizeof(std::uint64_t));

  // Bits of the system constant "flags".
  enum SystemFlag : std::uint32_t {
    sys_flag_vertex_index_32bit_in_shader = 1u << 0,
    sys_flag_vertex_index_load = 1u << 1,
    sys_flag_vertex_index_load_32bit = 1u << 2,
    sys_flag_primitive_reset = 1u << 3,
    sys_flag_adaptive_tessellation = 1u << 4,
    sys_flag_host_vertex_shader_type_4 = 1u << 5,
    sys_flag_host_vertex_shader_type_3 = 1u << 6,
    sys_flag_host_vertex_shader_type_5 = 1u << 7,
    sys_flag_xy_divided_by_w = 1u << 8,
    sys_flag_z_divided_by_w = 1u << 9,
    sys_flag_w_not_reciprocal = 1u << 10,
    sys_flag_primitive_polygonal = 1u << 11,
    sys_flag_primitive_line = 1u << 12,
    // Two bits: log2 of the guest sample count.
    sys_flag_msaa_samples_shift = 13,
    sys_flag_msaa_samples = 3u << sys_flag_msaa_samples_shift,
    sys_flag_depth_float24 = 1u << 15,
    // Three bits: the alpha test function, 7 (always) when the test is off.
    sys_flag_alpha_test_function_shift = 16,
    sys_flag_alpha_test_function = 7u << sys_flag_alpha_test_function_shift,
    // Color target n (0-3) is gamma: this bit shifted left by n.
    sys_flag_color_target_gamma_shift = 19,
    sys_flag_color_target_gamma = 0xFu << sys_flag_color_target_gamma_shift,
    sys_flag_fsi_depth_stencil = 1u << 23,
    sys_flag_fsi_depth_pass_if_less = 1u << 24,
    sys_flag_fsi_depth_pass_if_equal = 1u << 25,
    sys_flag_fsi_depth_pass_if_greater = 1u << 26,
    sys_flag_fsi_depth_write = 1u << 27,
    sys_flag_fsi_stencil_test = 1u << 28,
    sys_flag_fsi_depth_stencil_early = 1u << 29,
  };

  // Members of PlSystemConstants by index (the module's member order, which
  // is not the offset order).
  enum SystemConstantIndex : std::uint32_t {
    kSystemConstantFlags,
    kSystemConstantVertexIndexLoadAddress,
    kSystemConstantVertexIndexEndian,
    kSystemConstantLineLoopClosingIndex,
    kSystemConstantVertexBaseIndex,
    kSystemConstantVertexIndexReset,
    kSystemConstantComputeMemExportVertexCount,
    kSystemConstantUserClipPlanes,
    kSystemConstantVertexIndexMin,
    kSystemConstantVertexIndexMax,
    kSystemConstantNdcScale,
    kSystemConstantPointVertexDiameterMin,
    kSystemConstantNdcOffset,
    kSystemConstantPointVertexDiameterMax,
    kSystemConstantPointConstantDiameter,
    kSystemConstantPointScreenDiameterToNdcRadius,
    kSystemConstantTexturesResolutionScaled,
    kSystemConstantTextureSwizzledSigns,
    kSystemConstantTextureSwizzles,
    kSystemConstantAlphaTestReference,
    kSystemConstantAlphaToMask,
    kSystemConstantEdram32bppTilePitchDwordsScaled,
    kSystemConstantEdramDepthBaseDwordsScaled,
    kSystemConstantColorExpBias,
    kSystemConstantEdramPolyOffsetFrontScale,
    kSystemConstantEdramPolyOffsetBackScale,
    kSystemConstantEdramPolyOffsetFrontOffset,
    kSystemConstantEdramPolyOffsetBackOffset,
    kSystemConstantEdramStencilFront,
    kSystemConstantEdramStencilBack,
    kSystemConstantEdramRTBaseDwordsScaled,
    kSystemConstantEdramRTFormatFlags,
    kSystemConstantEdramRTBlendFactorsOps,
    kSystemConstantEdramRTKeepMask,
    kSystemConstantEdramRTClamp,
    kSystemConstantEdramBlendConstant,
    kSystemConstantCount,
  };

  // The record the backend uploads for binding 0 of set 1. Every member is
  // at a legal offset for its type in a uniform block (a float4 array
  // starts on 16 bytes), which the layout of the member order alone would
  // not give; the modules decorate the same offsets.
  struct SystemConstants {
    std::uint32_t flags;
    std::uint32_t vertex_index_load_address;
    std::uint32_t vertex_index_endian;
    std::uint32_t line_loop_closing_index;

    std::int32_t vertex_base_index;
    std::uint32_t vertex_index_reset;
    std::uint32_t compute_memexport_vertex_count;
    std::uint32_t textures_resolution_scaled;

    float user_clip_planes[6][4];

    float ndc_scale[3];
    float point_vertex_diameter_min;

    float ndc_offset[3];
    float point_vertex_diameter_max;

    float point_constant_diameter[2];
    float point_screen_diameter_to_ndc_radius[2];

    std::uint32_t texture_swizzled_signs[8];
    std::uint32_t texture_swizzles[16];

    float alpha_test_reference;
    std::uint32_t alpha_to_mask;
    std::uint32_t edram_32bpp_tile_pitch_dwords_scaled;
    std::uint32_t edram_depth_base_dwords_scaled;

    float color_exp_bias[4];

    float edram_poly_offset_front_scale;
    float edram_poly_offset_back_scale;
    float edram_poly_offset_front_offset;
    float edram_poly_offset_back_offset;

    std::uint32_t edram_stencil_front[2];
    std::uint32_t edram_stencil_back[2];

    std::uint32_t edram_rt_base_dwords_scaled[4];
    std::uint32_t edram_rt_format_flags[4];
    std::uint32_t edram_rt_blend_factors_ops[4];
    std::uint32_t edram_rt_keep_mask[4][2];
    float edram_rt_clamp[4][4];
    float edram_blend_constant[4];

    std::uint32_t vertex_index_min;
    std::uint32_t vertex_index_max;

    // Read only by the backend's tessellation control shaders; not in the
    // modules' block.
    float tessellation_factor_range_min;
    float tessellation_factor_range_max;
  };
  // Offsets of the members in the modules, by SystemConstantIndex.
  static const std::array<std::uint32_t, kSystemConstantCount> kSystemConstantOffsets;
  // The bytes of the block the modules declare.
  static constexpr std::uint32_t kSystemConstantsBlockSize = 504;

  // Descriptor sets and bindings of the modules.
  static constexpr std::uint32_t kDescriptorSetSharedMemoryAndEdram = 0;
  static constexpr std::uint32_t kDescriptorSetConstants = 1;
  static constexpr std::uint32_t kDescriptorSetTexturesVertex = 2;
  static constexpr std::uint32_t kDescriptorSetTexturesPixel = 3;
  static constexpr std::uint32_t kConstantBufferSystem = 0;
  static constexpr std::uint32_t kConstantBufferFloatVertex = 1;
  static constexpr std::uint32_t kConstantBufferFloatPixel = 2;
  static constexpr std::uint32_t kConstantBufferBoolLoop = 3;
  static constexpr std::uint32_t kConstantBufferFetch = 4;

  // Translator-side binding records, by binding index.
  struct TextureBinding {
    std::uint32_t fetch_constant;
    xenos::FetchOpDimension dimension;
    bool is_signed;
    spv::Id variable;
  };
  struct SamplerBinding {
    std::uint32_t fetch_constant;
    xenos::TextureFilter mag_filter;
    xenos::TextureFilter min_filter;
    xenos::TextureFilter mip_filter;
    xenos::AnisoFilter aniso_filter;
    spv::Id variable;
  };

  // Shared memory blocks of a device's storage buffer range: one 512 MiB
  // block, or 2 or 4 smaller ones.
  static std::uint32_t GetSharedMemoryStorageBufferCountLog2(std::uint32_t max_storage_buffer_range);

  // A draw resolution scale of 0 counts as 1.
  SpirvShaderTranslator(const Features& features, bool native_2x_msaa_with_attachments,
                        bool native_2x_msaa_no_attachments,
                        bool edram_fragment_shader_interlock,
                        std::uint32_t draw_resolution_scale_x = 1,
                        std::uint32_t draw_resolution_scale_y = 1);
  ~SpirvShaderTranslator() override;

  std::uint64_t GetDefaultVertexShaderModification(
      std::uint32_t dynamic_addressable_register_count,
      Shader::HostVertexShaderType host_vertex_shader_type =
          Shader::HostVertexShaderType::kVertex) const override;
  std::uint64_t GetDefaultPixelShaderModification(
      std::uint32_t dynamic_addressable_register_count) const override;

  // The module of a pixel shader without guest code; empty when the
  // translation produced nothing.
  std::vector<std::uint8_t> CreateDepthOnlyFragmentShader(
      Modification::DepthStencilMode depth_stencil_mode);

  // Render-target number formats, with plain integer operations apart from
  // the clamp of UnclampedFloat32To7e3; shared with the render-target
  // cache's shaders. An encoder takes a float or its bits and returns the
  // code in the low bits of a uint; a decoder reads the code at `offset`
  // of a uint and returns the float, or its bits when `result_as_uint`.
  static spv::Id PreClampedFloat32To7e3(SpirvBuilder& builder, spv::Id f32_scalar,
                                        spv::Id ext_inst_glsl_std_450);
  static spv::Id UnclampedFloat32To7e3(SpirvBuilder& builder, spv::Id f32_scalar,
                                       spv::Id ext_inst_glsl_std_450);
  static spv::Id Float7e3To32(SpirvBuilder& builder, spv::Id f10_uint_scalar, std::uint32_t offset,
                              bool result_as_uint, spv::Id ext_inst_glsl_std_450);
  // [0, 1] (or [0, 0.5] remapped onto the whole range) to 20e4.
  static spv::Id PreClampedDepthTo20e4(SpirvBuilder& builder, spv::Id f32_scalar,
                                       bool round_to_nearest_even, bool remap_from_0_to_0_5,
                                       spv::Id ext_inst_glsl_std_450);
  static spv::Id Depth20e4To32(SpirvBuilder& builder, spv::Id f24_uint_scalar,
                               std::uint32_t offset, bool remap_to_0_to_0_5, bool result_as_uint,
                               spv::Id ext_inst_glsl_std_450);
  // The guest's piecewise-linear gamma of a float scalar or vector; the
  // clamp to [0, 1] is left out when the value is known to be in it.
  static spv::Id PWLGammaToLinear(SpirvBuilder& builder, spv::Id gamma, bool gamma_pre_saturated,
                                  spv::Id ext_inst_glsl_std_450);
  static spv::Id LinearToPWLGamma(SpirvBuilder& builder, spv::Id linear,
                                  bool linear_pre_saturated, spv::Id ext_inst_glsl_std_450);

  const Features& features() const { return features_; }
  bool translating_depth_only_fragment_shader() const {
    return translating_depth_only_fragment_shader_;
  }

 protected:
  void Reset() override;
  std::uint32_t GetModificationRegisterCount() const override;
  void StartTranslation() override;
  std::vector<std::uint8_t> CompleteTranslation() override;
  void PostTranslation() override;

  void ProcessLabel(std::uint32_t cf_index) override;
  void ProcessExecInstructionBegin(const ParsedExecInstruction& instr) override;
  void ProcessExecInstructionEnd(const ParsedExecInstruction& instr) override;
  void ProcessLoopStartInstruction(const ParsedLoopStartInstruction& instr) override;
  void ProcessLoopEndInstruction(const ParsedLoopEndInstruction& instr) override;
  void ProcessJumpInstruction(const ParsedJumpInstruction& instr) override;
  void ProcessAllocInstruction(const ParsedAllocInstruction& instr,
                               std::uint8_t memexport_eM_potentially_written_before) override;
  void ProcessAluInstruction(const ParsedAluInstruction& instr,
                             std::uint8_t memexport_eM_potentially_written_before) override;
  // Vertex fetch (shader_translator_fetch.cc).
  void ProcessVertexFetchInstruction(const ParsedVertexFetchInstruction& instr) override;
  // Texture fetch and the texture-state instructions
  // (shader_translator_texture.cc).
  void ProcessTextureFetchInstruction(const ParsedTextureFetchInstruction& instr) override;

  // Binding indices of the image and sampler variables a fetch samples
  // with, declared on first request; 1D is bound as 2D, an anisotropy other
  // than 0-4 and 7 as 5.
  std::size_t FindOrAddTextureBinding(std::uint32_t fetch_constant,
                                      xenos::FetchOpDimension dimension, bool is_signed);
  std::size_t FindOrAddSamplerBinding(std::uint32_t fetch_constant, xenos::TextureFilter mag_filter,
                                      xenos::TextureFilter min_filter,
                                      xenos::TextureFilter mip_filter,
                                      xenos::AnisoFilter aniso_filter);
  const std::vector<TextureBinding>& texture_bindings() const { return texture_bindings_; }
  const std::vector<SamplerBinding>& sampler_bindings() const { return sampler_bindings_; }

  // For the instruction translations and for tests that add code of their
  // own inside the guest program.
  SpirvBuilder& builder() const { return *builder_; }
  Modification GetSpirvShaderModification() const {
    return Modification(current_translation().modification());
  }
  bool IsSpirvVertexShader() const;
  bool IsSpirvTessEvalShader() const;
  bool IsSpirvComputeShader() const;
  bool IsSpirvFragmentShader() const { return is_pixel_shader(); }
  // The register receiving the pixel parameters, or 0xFFFFFFFF.
  std::uint32_t GetPsParamGenInterpolator() const;
  // Guest memory is writable for this translation (memory export runs).
  bool IsSharedMemoryWritable() const;
  std::uint32_t shared_memory_block_count() const { return 1u << shared_memory_block_count_log2_; }
  spv::Id buffers_shared_memory() const { return buffers_shared_memory_; }
  spv::Id uniform_float_constants() const { return uniform_float_constants_; }
  spv::Id var_main_registers() const { return var_main_registers_; }
  spv::Id main_system_constant_flags() const { return main_system_constant_flags_; }
  // The bool condition under which this invocation's memory exports run,
  // or 0 when they always do.
  spv::Id main_memexport_allowed() const { return main_memexport_allowed_; }

  // When the current block is terminated, continues in a new unreachable
  // block, so that nothing follows a terminator.
  void EnsureBuildPointAvailable();
  void CloseInstructionPredication();
  void CloseExecConditionals();
  // The ALU calls this when an instruction writes the predicate.
  void MarkPredicateWritten() { cf_exec_predicate_written_ = true; }
  // Memory export (shader_translator_memexport.cc): flushes the eM
  // registers of the mask that hold unexported data into the stream of eA,
  // where the stage's export condition holds and the pixel is not killed.
  virtual void ExportToMemory(std::uint8_t export_eM);


  // Operands and results.
  spv::Id GetStorageAddressingIndex(OperandAddressing addressing_mode,
                                    std::uint32_t storage_index, bool is_float_constant);
  spv::Id LoadOperandStorage(const InstructionOperand& operand);
  spv::Id GetUnmodifiedOperandComponents(spv::Id operand_storage,
                                         const InstructionOperand& original_operand,
                                         std::uint32_t components);
  spv::Id ApplyOperandModifiers(spv::Id operand_value, const InstructionOperand& original_operand,
                                bool invert_negate = false, bool force_absolute = false);
  spv::Id GetOperandComponents(spv::Id operand_storage, const InstructionOperand& original_operand,
                               std::uint32_t components, bool invert_negate = false,
                               bool force_absolute = false) {
    return ApplyOperandModifiers(
        GetUnmodifiedOperandComponents(operand_storage, original_operand, components),
        original_operand, invert_negate, force_absolute);
  }
  void GetOperandScalarXY(spv::Id operand_storage, const InstructionOperand& original_operand,
                          spv::Id& a_out, spv::Id& b_out, bool invert_negate = false,
                          bool force_absolute = false);
  spv::Id GetAbsoluteOperand(spv::Id operand_storage, const InstructionOperand& original_operand);
  spv::Id SpirvSmearScalarResultOrConstant(spv::Id scalar, spv::Id vector_type);
  void StoreResult(const InstructionResult& result, spv::Id value,
                   bool can_store_memexport_address = false);
  void UpdateInstructionPredication(bool predicated, bool condition);

  // The vector ALU.
  spv::Id ProcessVectorAluOperation(const ParsedAluInstruction& instr,
                                    std::uint8_t memexport_eM_potentially_written_before,
                                    bool& predicate_written);
  // No value (retain_prev, unknown opcodes): the previous scalar is kept.
  virtual spv::Id ProcessScalarAluOperation(const ParsedAluInstruction& instr,
                                            std::uint8_t memexport_eM_potentially_written_before,
                                            bool& predicate_written);
  spv::Id ZeroIfAnyOperandIsZero(spv::Id product, spv::Id first_operand_abs,
                                 spv::Id second_operand_abs);
  void KillPixel(spv::Id condition, std::uint8_t memexport_eM_potentially_written_before);

  // The piecewise-linear gamma at the current build point.
  spv::Id PWLGammaToLinear(spv::Id gamma, bool gamma_pre_saturated) {
    return PWLGammaToLinear(*builder_, gamma, gamma_pre_saturated, ext_inst_glsl_std_450_);
  }
  spv::Id LinearToPWLGamma(spv::Id linear, bool linear_pre_saturated) {
    return LinearToPWLGamma(*builder_, linear, linear_pre_saturated, ext_inst_glsl_std_450_);
  }

  // Guest memory (shader_translator_shared_memory.cc). Addresses are in
  // dwords, int ids; out of the guest's memory a load gives 0 and a store
  // writes nothing. A non-zero replace mask (uint id) stores only its bits,
  // atomically. Endian modes (uint ids) are xenos::Endian, and for 128-bit
  // vectors also 4 (8-in-64) and 5 (8-in-128).
  spv::StorageClass SharedMemoryStorageClass() const;
  spv::Id LoadUint32FromSharedMemory(spv::Id address_dwords_int);
  void StoreUint32ToSharedMemory(spv::Id value_uint, spv::Id address_dwords_int,
                                 spv::Id replace_mask_uint = 0);
  // `value` is a uint or a uint vector; one mode for all components.
  spv::Id EndianSwap32Uint(spv::Id value, spv::Id endian);
  spv::Id EndianSwap128Uint4(spv::Id value, spv::Id endian);
  // Dword `dword` of the fetch constants, a uint.
  spv::Id LoadFetchConstantWord(std::uint32_t dword);

  // Texture sampling through the unsigned and the signed view, each only
  // where its condition holds (float4 0 elsewhere); with a lerp factor the
  // sample r of a view becomes first + (r - first) * factor.
  void SampleTexture(spv::Builder::TextureParameters& texture_parameters,
                     spv::ImageOperandsMask image_operands_mask, spv::Id image_unsigned,
                     spv::Id image_signed, spv::Id sampler, spv::Id is_any_unsigned,
                     spv::Id is_any_signed, spv::Id& sampled_unsigned_out,
                     spv::Id& sampled_signed_out, spv::Id lerp_factor = spv::NoResult,
                     spv::Id lerp_first_unsigned = spv::NoResult,
                     spv::Id lerp_first_signed = spv::NoResult);
  // The computed level of detail of the signed view when `is_all_signed`,
  // else of the unsigned one.
  spv::Id QueryTextureLod(spv::Builder::TextureParameters& texture_parameters,
                          spv::Id image_unsigned, spv::Id image_signed, spv::Id sampler,
                          spv::Id is_all_signed);

  // Common types and constants.
  spv::Id type_void_ = 0;
  spv::Id type_bool_ = 0;
  // Index: component count - 1.
  std::array<spv::Id, 4> type_bool_vectors_ = {};
  spv::Id type_int_ = 0;
  std::array<spv::Id, 4> type_int_vectors_ = {};
  spv::Id type_uint_ = 0;
  std::array<spv::Id, 4> type_uint_vectors_ = {};
  spv::Id type_float_ = 0;
  std::array<spv::Id, 4> type_float_vectors_ = {};
  spv::Id type_int4_ = 0;
  spv::Id type_uint3_ = 0;
  spv::Id type_uint4_ = 0;
  spv::Id type_float2_ = 0;
  spv::Id type_float3_ = 0;
  spv::Id type_float4_ = 0;
  spv::Id const_int_0_ = 0;
  spv::Id const_int4_0_ = 0;
  spv::Id const_uint_0_ = 0;
  spv::Id const_uint4_0_ = 0;
  // Index: component count - 1.
  std::array<spv::Id, 4> const_float_vectors_0_ = {};
  std::array<spv::Id, 4> const_float_vectors_1_ = {};
  spv::Id const_float_0_ = 0;
  spv::Id const_float4_0_ = 0;
  spv::Id const_float_1_ = 0;
  spv::Id const_float2_0_1_ = 0;
  spv::Id ext_inst_glsl_std_450_ = 0;

  spv::Id uniform_system_constants_ = 0;
  // Vertex stage.
  // gl_VertexIndex, or gl_GlobalInvocationID of a memory-export compute
  // shader.
  spv::Id input_vertex_index_ = 0;
  spv::Id input_primitive_id_ = 0;
  spv::Id input_tess_coord_ = 0;
  spv::Id input_patch_control_point_indices_ = 0;
  std::array<spv::Id, 16> output_interpolators_ = {};
  spv::Id output_point_size_ = 0;
  spv::Id output_point_coordinates_ = 0;
  spv::Id output_per_vertex_ = 0;
  int output_per_vertex_member_clip_distance_ = -1;
  int output_per_vertex_member_cull_distance_ = -1;
  spv::Id var_main_point_size_edge_flag_kill_vertex_ = 0;
  // Fragment stage.
  spv::Id output_fragment_depth_ = 0;
  std::array<spv::Id, 4> output_fragment_data_ = {};
  spv::Id var_main_kill_pixel_ = 0;
  std::array<spv::Id, 16> input_interpolators_ = {};
  spv::Id input_point_coordinates_ = 0;
  spv::Id input_fragment_coordinates_ = 0;
  spv::Id input_front_facing_ = 0;
  spv::Id input_sample_id_ = 0;
  spv::Id output_fragment_sample_mask_ = 0;
  // The interlock path.
  spv::Id buffer_edram_ = 0;
  spv::Id input_sample_mask_ = 0;
  spv::Id var_main_fragment_depth_ = 0;
  std::array<spv::Id, 4> var_main_fragment_data_ = {};
  spv::Id var_main_fsi_color_written_ = 0;
  // Bits 0-3: guest sample covered and alive; 4-7 (early test): its
  // depth/stencil dword still to be written.
  spv::Id fsi_sample_mask_ = 0;
  spv::Id fsi_depth_sample_address_ = 0;
  spv::Id fsi_color_offset_32bpp_ = 0;
  spv::Id fsi_color_offset_64bpp_ = 0;
  std::array<spv::Id, 4> fsi_deferred_depth_stencil_ = {};
  // Opened by the early test, closed by the exit code; not yet in the
  // function until then.
  spv::Block* fsi_early_test_merge_block_ = nullptr;

  spv::Id var_main_predicate_ = 0;
  spv::Id var_main_loop_count_ = 0;
  spv::Id var_main_address_register_ = 0;
  spv::Id var_main_loop_address_ = 0;
  spv::Id var_main_previous_scalar_ = 0;
  spv::Id var_main_memexport_address_ = 0;
  std::array<spv::Id, 5> var_main_memexport_data_ = {};
  spv::Id var_main_memexport_data_written_ = 0;
  // Ids listed in the entry point.
  std::vector<spv::Id> main_interface_;
  spv::Function* function_main_ = nullptr;

 private:
  // Stage parts: the vertex stage's declarations, entry and exit.
  void StartVertexOrTessEvalShaderBeforeMain();
  void StartVertexOrTessEvalShaderInMain();
  void CompleteVertexOrTessEvalShaderInMain();
  // Rectangle lists (shader_translator_rectangle.cc): at the end of the
  // guest program, keeps the completed guest vertex and runs the program
  // for the next one, or after the third outputs this host vertex's
  // corner.
  void CompleteRectangleListVertex();
  void ResetGuestStateForNextRectangleVertex();
  // Vertex stage entry: the tessellation coordinates and patch indices in
  // r0 and r1, and the guest vertex index (uint) and its r0.x value.
  void StoreRegisterComponent(std::uint32_t reg, std::uint32_t component, spv::Id value_float);
  void StartTessellationRegisters();
  spv::Id SystemFlagSet(std::uint32_t bit);
  // The guest index at a position of the guest index buffer, swapped.
  spv::Id LoadIndexFromGuestIndexBuffer(spv::Id position_uint);
  spv::Id LoadGuestVertexIndex();
  spv::Id GuestVertexIndexValue(spv::Id index_uint);
  // Fragment stage parts (shader_translator_fragment.cc), the host
  // render-target path.
  void StartFragmentShaderBeforeMain();
  void StartFragmentShaderInMain();
  void CompleteFragmentShaderInMain();
  // The alpha test and alpha to mask of color target 0 may run.
  bool IsAlphaConditionMet() const;
  spv::Id LoadMsaaSamplesFromFlags();
  // Which host pixels and samples of a pixel shader export.
  void StartFragmentShaderMemExportTerms();
  void CompleteFragmentAlphaTestAndToMask();
  void CompleteFragmentDepth();

  // The interlock path's render back end (shader_translator_fsi.cc): the
  // EDRAM buffer, the private colour and depth variables, the early or
  // late depth/stencil test and the colour writes, all EDRAM accesses
  // between OpBeginInvocationInterlockEXT and OpEndInvocationInterlockEXT.
  void StartFragmentShaderFsiDeclarations();
  void StartFragmentShaderFsiInMain();
  void CompleteFragmentShaderFsi();
  void CompleteFragmentFsiAlphaTestAndToMask(spv::Id& msaa_samples);
  void CompleteFragmentFsiColorTarget(std::uint32_t rt, spv::Id color_written,
                                      const std::array<spv::Id, 4>& sample_covered,
                                      spv::Id edram_size);
  // The test runs at the start of main (not the depth-only shader, no
  // depth or memory written by the shader).
  bool IsFsiDepthStencilEarly() const;
  SpirvFsiEmitter FsiEmitter() { return SpirvFsiEmitter(*builder_, ext_inst_glsl_std_450_); }
  // Element `element` of an array or vector system constant.
  spv::Id LoadSystemConstantElement(SystemConstantIndex index, std::uint32_t element,
                                    spv::Id type);
  // Dword `address` (an int id) of "pl_edram".
  spv::Id EdramPointer(spv::Id address_int);
  void FSI_LoadSampleMask(spv::Id msaa_samples);
  void FSI_LoadEdramOffsets(spv::Id msaa_samples);
  spv::Id FSI_AddSampleOffset(spv::Id sample_0_address, std::uint32_t sample_index,
                              spv::Id is_64bpp = 0);
  void FSI_DepthStencilTest(spv::Id msaa_samples, bool sample_mask_potentially_narrowed);
  std::array<spv::Id, 4> FSI_UnpackColor(const std::array<spv::Id, 2>& packed, spv::Id format) {
    return FsiEmitter().UnpackColor(packed, format);
  }
  std::array<spv::Id, 2> FSI_ClampAndPackColor(spv::Id color, spv::Id format) {
    return FsiEmitter().ClampAndPackColor(color, format);
  }
  spv::Id FSI_FlushNaNClampAndInBlending(spv::Id value, spv::Id is_fixed_point,
                                         spv::Id clamp_low, spv::Id clamp_high) {
    return FsiEmitter().FlushNaNClampAndInBlending(value, is_fixed_point, clamp_low, clamp_high);
  }

  void StartTranslationDeclareConstants();
  void StartTranslationDeclareMainVariables();
  void StartMainLoop();
  void UpdateExecConditionals(ParsedExecInstruction::Type type, std::uint32_t bool_constant_index,
                              bool condition);
  void AddNextPcPair(std::uint32_t target, spv::Block* predecessor);
  spv::Id LoadBoolConstant(std::uint32_t index);
  spv::Id LoadLoopConstant(std::uint32_t index);
  spv::Id LoadSystemConstant(SystemConstantIndex index, spv::Id type);
  std::uint32_t ClipDistanceCount() const;
  std::uint32_t CullDistanceCount() const;
  // A translation of a vertex shader whose memory exports run.
  bool IsMemExportUsedInVertexShader() const;
  // ANDs a bool term into the memory-export condition.
  void AndMemExportCondition(spv::Id term);
  // The stages' memory-export conditions (shader_translator_memexport.cc):
  // the expanded point or rectangle's first host vertex; the compute form's
  // guest vertex index, its conditions and registers.
  void StartExpandedVertexMemExportCondition();
  void StartMemExportComputeIndex();

  Features features_;
  bool msaa_2x_native_with_attachments_;
  bool msaa_2x_native_without_attachments_;
  bool edram_fragment_shader_interlock_;
  std::uint32_t draw_resolution_scale_x_;
  std::uint32_t draw_resolution_scale_y_;
  bool translating_depth_only_fragment_shader_ = false;

  std::unique_ptr<SpirvBuilder> builder_;
  // The module's words; kept between translations so that dump, which
  // appends word by word, reuses the capacity.
  std::vector<unsigned int> module_words_;
  std::vector<spv::Id> id_vector_temp_;
  std::vector<spv::Id> id_vector_temp_2_;
  std::vector<unsigned int> uint_vector_temp_;
  std::vector<unsigned int> uint_vector_temp_2_;

  spv::Id uniform_float_constants_ = 0;
  spv::Id uniform_bool_loop_constants_ = 0;
  spv::Id uniform_fetch_constants_ = 0;
  spv::Id buffers_shared_memory_ = 0;
  std::uint32_t shared_memory_block_count_log2_ = 0;

  std::vector<TextureBinding> texture_bindings_;
  std::vector<SamplerBinding> sampler_bindings_;

  spv::Id main_system_constant_flags_ = 0;
  spv::Id var_main_vfetch_address_ = 0;
  spv::Id var_main_tfetch_lod_ = 0;
  spv::Id var_main_tfetch_gradients_h_ = 0;
  spv::Id var_main_tfetch_gradients_v_ = 0;
  spv::Id var_main_registers_ = 0;
  spv::Id var_main_rectangle_guest_vertex_index_ = 0;
  spv::Id var_main_rectangle_position_ = 0;
  spv::Id var_main_rectangle_clip_distances_ = 0;
  spv::Id var_main_rectangle_cull_distances_ = 0;
  std::array<spv::Id, 16> var_main_rectangle_interpolators_ = {};
  // The memory-export condition, 0 while it has no term.
  spv::Id main_memexport_allowed_ = 0;

  // The main loop.
  spv::Block* main_loop_header_ = nullptr;
  spv::Block* main_loop_continue_ = nullptr;
  spv::Block* main_loop_merge_ = nullptr;
  spv::Block* main_end_of_shader_ = nullptr;
  spv::Id main_loop_pc_next_ = 0;
  spv::Block* main_switch_header_ = nullptr;
  std::unique_ptr<spv::Instruction> main_switch_op_;
  spv::Block* main_switch_merge_ = nullptr;
  // (program counter constant, predecessor block) of every branch to the
  // loop continue block.
  std::vector<std::pair<spv::Id, spv::Block*>> main_switch_next_pc_phi_operands_;

  // Open conditionals of the guest control flow.
  spv::Block* cf_exec_conditional_merge_ = nullptr;
  // 0xFFFFFFFF for the predicate.
  std::uint32_t cf_exec_bool_constant_or_predicate_ = 0;
  bool cf_exec_condition_ = false;
  bool cf_exec_predicate_written_ = false;
  spv::Block* cf_instruction_predicate_merge_ = nullptr;
  bool cf_instruction_predicate_condition_ = false;
};

}  // namespace qel::graphics
