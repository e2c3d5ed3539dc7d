#pragma once

// Translation of analysed guest shaders into Direct3D shader-model 5.1
// containers for the Direct3D 12 backend.
//
// The translator walks a shader through the hooks of ShaderTranslator and
// emits host code into its shader code vector through `a_`; at the end it
// lays out the container (resource definitions, signatures, declarations,
// feature flags, statistics) and hands its bytes to the translation. Its
// parts live in files by concern: the core (this header's object, keys,
// constants, bindings, temporaries) in shader_translator.cc, the prologues
// and epilogues in shader_translator_start.cc, the container in
// shader_translator_container.cc, control flow in
// shader_translator_control_flow.cc, operands and results in
// shader_translator_operands.cc, vertex fetches in
// shader_translator_fetch.cc, texture fetches in
// shader_translator_texture.cc, memory export in
// shader_translator_memexport.cc and the output merger in
// shader_translator_output_merger.cc.
//
// Guest control flow runs inside one host loop with an explicit program
// counter: every label starts a block, chosen either by a switch on the
// counter or by a chain of ifs (the form is fixed per translation).
//
// Ownership and threads: the backend keeps one translator per translating
// thread and reuses it for every shader that thread translates; one thread
// at a time. Its word vectors keep their storage across translations.
// Bindings reach DxbcShader (graphics/dxbc/shader.h) from the first valid
// translation of each shader, whichever translator thread gets there first.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "graphics/dxbc/shader.h"
#include "graphics/shader_translator.h"
#include "qel/core/string_buffer.h"
#include "qel/graphics/dxbc.h"
#include "qel/graphics/parsed_ucode.h"
#include "qel/graphics/shader.h"
#include "qel/graphics/ucode.h"
#include "qel/ui/graphics_provider.h"

namespace qel::graphics {

class DxbcShaderTranslator : public ShaderTranslator {
 public:
  // How a pixel shader treats depth and stencil (pixel key bits 46-47).
  enum class DepthStencilMode : std::uint32_t {
    kNoModifiers = 0,
    // The host may test depth and stencil before the shader.
    kEarlyHint = 1,
    // Float24 depth converted in the shader, truncating or rounding.
    kFloat24Truncating = 2,
    kFloat24Rounding = 3,
  };

  // The 64-bit key of one translation of a shader.
  union Modification {
    struct VertexShaderModification {
      // Bit i: guest interpolator i is passed to the pixel shader.
      std::uint64_t interpolator_mask : 16;
      std::uint64_t user_clip_plane_count : 3;
      // User clip planes are output as cull distances.
      std::uint64_t user_clip_plane_cull : 1;
      // Vertex kill is one more cull distance (all vertices must be killed).
      std::uint64_t vertex_kill_and : 1;
      std::uint64_t output_point_size : 1;
      std::uint64_t dynamic_addressable_register_count : 8;
      // PA_CL_CLIP_CNTL bits 14-15, for the backend; not read here.
      std::uint64_t clip_control_bits : 2;
      // Shader::HostVertexShaderType.
      std::uint64_t host_vertex_shader_type : 4;
    };
    struct PixelShaderModification {
      std::uint64_t interpolator_mask : 16;
      // Bit i: interpolator i at the centroid.
      std::uint64_t interpolators_centroid : 16;
      std::uint64_t param_gen_enable : 1;
      std::uint64_t param_gen_interpolator : 4;
      // Point list: point coordinates exist and go into the parameters.
      std::uint64_t param_gen_point : 1;
      std::uint64_t dynamic_addressable_register_count : 8;
      // DepthStencilMode.
      std::uint64_t depth_stencil_mode : 2;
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

  // Bits of pl_flags.
  enum SystemFlags : std::uint32_t {
    // Guest memory is bound as the writable UAV; memory export runs.
    kSysFlag_SharedMemoryIsUAV = 1u << 0,
    kSysFlag_XYDividedByW = 1u << 1,
    kSysFlag_ZDividedByW = 1u << 2,
    kSysFlag_WNotReciprocal = 1u << 3,
    kSysFlag_PrimitivePolygonal = 1u << 4,
    kSysFlag_PrimitiveLine = 1u << 5,
    kSysFlag_DepthFloat24 = 1u << 6,
    // Three bits: the alpha test function, 7 (always) when the test is off.
    kSysFlag_AlphaTestFunction_Shift = 7,
    kSysFlag_AlphaTestFunction_Mask = 7u << kSysFlag_AlphaTestFunction_Shift,
    // Render target i (0-3) is PWL gamma, converted in the shader: this bit
    // shifted left by i.
    kSysFlag_ConvertColor0ToGamma = 1u << 10,
    // The rasterizer-ordered path's depth and stencil.
    kSysFlag_ROVDepthStencil = 1u << 14,
    kSysFlag_ROVDepthPassIfLess = 1u << 15,
    kSysFlag_ROVDepthPassIfEqual = 1u << 16,
    kSysFlag_ROVDepthPassIfGreater = 1u << 17,
    kSysFlag_ROVDepthWrite = 1u << 18,
    kSysFlag_ROVStencilTest = 1u << 19,
    // The result of an early depth/stencil test may be written at once.
    kSysFlag_ROVDepthStencilEarlyWrite = 1u << 20,
  };

  // Resource definition types of the constants (the order of the type
  // records in the RDEF chunk).
  enum class RdefType : std::uint32_t {
    kFloat,
    kFloat2,
    kFloat3,
    kFloat4,
    kUint,
    kUint2,
    kUint4,
    kFloat4Array4,
    kFloat4Array6,
    // As many as the shader's float constants.
    kFloat4ConstantArray,
    kUint4Array2,
    kUint4Array8,
    kUint4Array48,
    // As many as the shader's descriptor indices need.
    kUint4DescriptorIndexArray,
    kCount,
  };

  // The record the backend uploads into the system constant buffer (b0).
  struct SystemConstants {
#define QEL_DXBC_SYSTEM_CONSTANT(member, enumerator, type, extents, rdef_type) type member extents;
#define QEL_DXBC_SYSTEM_CONSTANT_RESERVED(member, dwords) std::uint32_t member[dwords];
#include "graphics/dxbc/system_constants.inc"
  };

  enum class SystemConstant : std::uint32_t {
#define QEL_DXBC_SYSTEM_CONSTANT(member, enumerator, type, extents, rdef_type) enumerator,
#define QEL_DXBC_SYSTEM_CONSTANT_RESERVED(member, dwords)
#include "graphics/dxbc/system_constants.inc"
    kCount,
  };

  struct SystemConstantInfo {
    const char* name;
    RdefType type;
    std::uint32_t offset;
    std::uint32_t size;
  };
  static const std::array<SystemConstantInfo, std::size_t(SystemConstant::kCount)>
      kSystemConstants;

  // Constant buffer registers (b#), all in space 0.
  enum class CbufferRegister : std::uint32_t {
    kSystemConstants = 0,
    kFloatConstants = 1,
    kBoolLoopConstants = 2,
    kFetchConstants = 3,
    kDescriptorIndices = 4,
  };
  static constexpr std::uint32_t kSystemConstantRegisterCount =
      std::uint32_t(sizeof(SystemConstants) / 16);
  static constexpr std::uint32_t kBoolLoopConstantRegisterCount = 10;
  static constexpr std::uint32_t kFetchConstantRegisterCount = 48;

  // An index not handed out in this translation (constant buffers, views,
  // registers).
  static constexpr std::uint32_t kUnassigned = UINT32_MAX;

  static constexpr std::uint32_t kMaxTextureBindings = 255;
  static constexpr std::uint32_t kMaxSamplerBindings = 127;

  struct TextureBinding {
    // kUnassigned with bindless resources.
    std::uint32_t bindful_srv_index;
    // Offset of the name in the RDEF chunk, filled while it is written.
    std::uint32_t bindful_srv_rdef_name_offset;
    std::uint32_t bindless_descriptor_index;
    // 0-31.
    std::uint32_t fetch_constant;
    // 1D is stored as 2D.
    xenos::FetchOpDimension dimension;
    bool is_signed;
    std::string name;
  };

  struct SamplerBinding {
    std::uint32_t bindless_descriptor_index;
    std::uint32_t fetch_constant;
    xenos::TextureFilter mag_filter;
    xenos::TextureFilter min_filter;
    xenos::TextureFilter mip_filter;
    xenos::AnisoFilter aniso_filter;
    std::string name;
  };

  // `pwl_gamma_in_shader`: colour written to a render target whose gamma
  // flag is set in pl_flags is converted to PWL gamma by the shader. Source
  // maps are emitted when `force_emit_source_map` or the setting
  // dxbc_source_map (read here, once) is on.
  DxbcShaderTranslator(ui::GraphicsProvider::GpuVendorID vendor_id,
                       bool bindless_resources_used, bool edram_rov_used,
                       bool pwl_gamma_in_shader, bool msaa_2x_supported,
                       std::uint32_t draw_resolution_scale_x,
                       std::uint32_t draw_resolution_scale_y,
                       bool force_emit_source_map = false);
  ~DxbcShaderTranslator() override;

  std::uint64_t GetDefaultVertexShaderModification(
      std::uint32_t dynamic_addressable_register_count,
      Shader::HostVertexShaderType host_vertex_shader_type =
          Shader::HostVertexShaderType::kVertex) const override;
  std::uint64_t GetDefaultPixelShaderModification(
      std::uint32_t dynamic_addressable_register_count) const override;

  // The container of a pixel shader without guest code (for draws without a
  // guest pixel shader on the rasterizer-ordered path); empty on failure.
  std::vector<std::uint8_t> CreateDepthOnlyPixelShader();

  // Register and component of a system constant's first component.
  static std::uint32_t SystemConstantRegister(SystemConstant constant) {
    return kSystemConstants[std::size_t(constant)].offset / 16;
  }
  static std::uint32_t SystemConstantComponent(SystemConstant constant) {
    return (kSystemConstants[std::size_t(constant)].offset % 16) / 4;
  }

  // One component each, given as temporary register and component. Append
  // to `a`, touching only the named temporaries (so backend shaders can use
  // them too); the target may be the source.
  static void PWLGammaToLinear(dxbc::Assembler& a, std::uint32_t target_temp,
                               std::uint32_t target_component, std::uint32_t source_temp,
                               std::uint32_t source_component, bool source_pre_saturated,
                               std::uint32_t piece_temp_1, std::uint32_t piece_component_1,
                               std::uint32_t piece_temp_2, std::uint32_t piece_component_2);
  // The source must already be in [0, 1].
  static void PreSaturatedLinearToPWLGamma(
      dxbc::Assembler& a, std::uint32_t target_temp, std::uint32_t target_component,
      std::uint32_t source_temp, std::uint32_t source_component, std::uint32_t piece_temp_1,
      std::uint32_t piece_component_1, std::uint32_t piece_temp_2,
      std::uint32_t piece_component_2);

  // The guest's unsigned small floats, for the emulated output merger and
  // the backend's own shaders. Like the gamma conversions they touch only
  // the named temporary components (scratch ones may be overwritten); a
  // target may equal its source. Integer steps work on the float32 bits.
  // The 10-bit 7e3 field at `source_offset` bits of the source, as float32.
  static void Float7e3To32(dxbc::Assembler& a, const dxbc::Dest& dest,
                           std::uint32_t source_temp, std::uint32_t source_component,
                           std::uint32_t source_offset, std::uint32_t scratch_temp_1,
                           std::uint32_t scratch_component_1, std::uint32_t scratch_temp_2,
                           std::uint32_t scratch_component_2);
  // 7e3 bits (0-9, the rest zero) of a float32 already in [0, 31.875],
  // rounded to nearest even.
  static void PreClampedFloat32To7e3(dxbc::Assembler& a, std::uint32_t target_temp,
                                     std::uint32_t target_component, std::uint32_t source_temp,
                                     std::uint32_t source_component, std::uint32_t scratch_temp,
                                     std::uint32_t scratch_component);
  // Clamps to [0, 31.875] first; NaN becomes 0.
  static void UnclampedFloat32To7e3(dxbc::Assembler& a, std::uint32_t target_temp,
                                    std::uint32_t target_component, std::uint32_t source_temp,
                                    std::uint32_t source_component, std::uint32_t scratch_temp,
                                    std::uint32_t scratch_component);
  // 20e4 bits (0-23, the rest zero) of a depth already in [0, 1], or in
  // [0, 0.5] when `remap` says the host keeps it halved; rounded to nearest
  // even or truncated.
  static void PreClampedDepthTo20e4(dxbc::Assembler& a, std::uint32_t target_temp,
                                    std::uint32_t target_component, std::uint32_t source_temp,
                                    std::uint32_t source_component, std::uint32_t scratch_temp,
                                    std::uint32_t scratch_component, bool round_to_nearest_even,
                                    bool remap);
  // The 24-bit 20e4 field at `source_offset` bits of the source, as a float32
  // depth, halved when `remap` is set.
  static void Depth20e4To32(dxbc::Assembler& a, const dxbc::Dest& dest, std::uint32_t source_temp,
                            std::uint32_t source_component, std::uint32_t source_offset,
                            std::uint32_t scratch_temp_1, std::uint32_t scratch_component_1,
                            std::uint32_t scratch_temp_2, std::uint32_t scratch_component_2,
                            bool remap);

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
  void ProcessVertexFetchInstruction(const ParsedVertexFetchInstruction& instr) override;
  void ProcessTextureFetchInstruction(const ParsedTextureFetchInstruction& instr) override;

  // The binding of a texture view or sampler, found again by its key or
  // added in order of first use. Past the limits the last binding is
  // reused (nothing is added).
  std::uint32_t FindOrAddTextureBinding(std::uint32_t fetch_constant,
                                        xenos::FetchOpDimension dimension, bool is_signed);
  std::uint32_t FindOrAddSamplerBinding(std::uint32_t fetch_constant,
                                        xenos::TextureFilter mag_filter,
                                        xenos::TextureFilter min_filter,
                                        xenos::TextureFilter mip_filter,
                                        xenos::AnisoFilter aniso_filter);
  const std::vector<TextureBinding>& texture_bindings() const { return texture_bindings_; }
  const std::vector<SamplerBinding>& sampler_bindings() const { return sampler_bindings_; }

  // For the instruction translations (fetches, ALU).

  // Temporaries beyond the guest registers, strictly nested. Each new
  // register gets a mov of 0 to the components of `zero_mask`. Returns the
  // number of the first.
  std::uint32_t PushSystemTemp(std::uint32_t zero_mask = 0, std::uint32_t count = 1);
  // Never below zero.
  void PopSystemTemp(std::uint32_t count = 1);

  // A source reading the guest operand for the result components in
  // `needed_components`; when `temp_pushed_out` comes back true the caller
  // pops one system temporary after the last use of the source. Relative
  // indices are clamped into the register file and the 256 float constants.
  dxbc::Src LoadOperand(const InstructionOperand& operand, std::uint32_t needed_components,
                        bool& temp_pushed_out);
  // Stores `value` (its x-w as the guest result's x-w) to the guest
  // destination with its mask, selection and clamp.
  void StoreResult(const InstructionResult& result, const dxbc::Src& value,
                   bool can_store_memexport_address = false);

  // Opens or closes the instruction-level predicate conditional as the
  // instruction needs, and emits the instruction's source-map comment from
  // instruction_disassembly_buffer() between the two.
  void UpdateInstructionPredicationAndEmitDisassembly(bool predicated, bool condition);
  void CloseInstructionPredication();
  // The ALU translation calls this when an instruction writes the predicate
  // (and then closes the instruction predication).
  void MarkPredicateWritten() { cf_exec_predicate_written_ = true; }
  // The text of the current guest instruction for the source map.
  string::StringBuffer& instruction_disassembly_buffer() {
    return instruction_disassembly_buffer_;
  }
  bool emit_source_map() const { return emit_source_map_; }

  // A source reading a system constant (marked used); `swizzle` selects
  // within the constant (x = its first component), `register_offset` picks
  // an element of an array.
  dxbc::Src SystemConstantSrc(SystemConstant constant, std::uint32_t swizzle = dxbc::kSwizzleXYZW,
                              std::uint32_t register_offset = 0);

  // Binding slots, handed out on first use in this translation.
  std::uint32_t UseSharedMemorySrv();
  std::uint32_t UseSharedMemoryUav();
  std::uint32_t UseEdramUav();

  dxbc::Assembler& code_assembler() { return a_; }
  const std::vector<std::uint32_t>& shader_code() const { return shader_code_; }
  // x previous scalar result, y program counter, z predicate, w a0.
  std::uint32_t system_temp_ps_pc_p0_a0() const { return system_temp_ps_pc_p0_a0_; }
  // Instruction results before they are stored.
  std::uint32_t system_temp_result() const { return system_temp_result_; }
  bool use_switch_for_control_flow() const { return use_switch_for_control_flow_; }

 private:
  // Memory export and the output merger.
  void ExportToMemory(std::uint8_t eM_pending);
  // The rasterizer-ordered path (the emulated output merger).
  void StartPixelShader_LoadROVParameters();
  void ROV_DepthStencilTest();
  // The float depth in the d32 lane as the 24-bit EDRAM depth in the d24
  // lane (which may be the same), by pl_flags' depth format.
  void ROV_DepthTo24Bit(std::uint32_t d24_temp, std::uint32_t d24_component,
                        std::uint32_t d32_temp, std::uint32_t d32_component, std::uint32_t temp,
                        std::uint32_t temp_component);
  // Switches on render target rt_index's format-and-flags word: the packed
  // low dword in packed_component, the high one in the next lane.
  void ROV_UnpackColor(std::uint32_t rt_index, std::uint32_t packed_temp,
                       std::uint32_t packed_component, std::uint32_t color_temp,
                       std::uint32_t temp1, std::uint32_t temp1_component, std::uint32_t temp2,
                       std::uint32_t temp2_component);
  void ROV_PackPreClampedColor(std::uint32_t rt_index, std::uint32_t color_temp,
                               std::uint32_t packed_temp, std::uint32_t packed_component,
                               std::uint32_t temp1, std::uint32_t temp1_component,
                               std::uint32_t temp2, std::uint32_t temp2_component);
  // The case arms (and default) of a switch on a guest blend factor code
  // that the caller opened: xyz of factor_temp, or its one component.
  void ROV_HandleColorBlendFactorCases(std::uint32_t src_temp, std::uint32_t dst_temp,
                                       std::uint32_t factor_temp);
  void ROV_HandleAlphaBlendFactorCases(std::uint32_t src_temp, std::uint32_t dst_temp,
                                       std::uint32_t factor_temp, std::uint32_t factor_component);
  void CompletePixelShader_WriteToROV();
  void CompletePixelShader();
  void CompletePixelShader_AlphaToMask();
  // One sample's share of the coverage: the sample passes when alpha
  // reaches threshold_base - threshold_offset * threshold_offset_scale.
  void CompletePixelShader_AlphaToMaskSample(bool initialize, std::uint32_t sample_bit,
                                             float threshold_base, const dxbc::Src& threshold_offset,
                                             float threshold_offset_scale,
                                             std::uint32_t coverage_temp,
                                             std::uint32_t coverage_component,
                                             std::uint32_t scratch_temp,
                                             std::uint32_t scratch_component);
  void CompletePixelShader_WriteToRTVs();
  void CompletePixelShader_DSV_DepthTo24Bit();

  Modification GetDxbcShaderModification() const {
    return Modification(current_translation().modification());
  }
  bool IsDxbcVertexShader() const;
  bool IsDxbcDomainShader() const;
  // dcl_input_control_point_count of a domain shader.
  std::uint32_t GetDomainShaderControlPointCount() const;
  bool IsForceEarlyDepthStencilGlobalFlagEnabled() const;
  bool IsSampleIndexInPixelShaderInput() const;
  bool IsCoverageOutputUsed() const;
  bool IsDepthOutputUsed() const;
  // Guest registers are ordinary temporaries r0...; otherwise they are the
  // indexable x0 (dynamic indexing) or absent (depth-only shader).
  bool AreGuestRegistersInTemps() const {
    return !is_depth_only_pixel_shader_ && !current_shader().uses_register_dynamic_addressing();
  }
  dxbc::Dest GuestRegisterDest(std::uint32_t reg, std::uint32_t mask = 0b1111) const;
  std::uint32_t ClipCullDistanceCount() const;
  bool UseSwitchForControlFlow() const;

  std::uint32_t UseConstantBuffer(std::uint32_t& index) {
    if (index == kUnassigned) {
      index = cbuffer_count_++;
    }
    return index;
  }
  dxbc::Src BoolConstantWordSrc(std::uint32_t bool_constant);
  dxbc::Src LoopConstantSrc(std::uint32_t loop_constant);
  std::uint32_t FloatConstantCount() const;

  // Prologue and epilogue.
  void StartVertexOrDomainShader();
  void StartVertexShader_LoadVertexIndex();
  void RemapAndConvertVertexIndices(std::uint32_t reg, std::uint32_t mask, const dxbc::Src& src);
  void StartPixelShader();
  void CompleteShaderCode();
  void CompleteVertexOrDomainShader();

  // Control flow.
  void JumpToLabel(std::uint32_t label);
  void UpdateExecConditionalsAndEmitDisassembly(ParsedExecInstruction::Type type,
                                                std::uint32_t bool_constant_index,
                                                bool condition);
  void CloseExecConditionals();
  void EmitInstructionDisassembly();

  // ALU: each half leaves its result in `result_temp` (x-w for the vector
  // half, x for the scalar one); they return whether the predicate was
  // written.
  bool ProcessVectorAluOperation(const ParsedAluInstruction& instr, std::uint32_t result_temp);
  bool ProcessScalarAluOperation(const ParsedAluInstruction& instr, std::uint32_t result_temp);
  // Discards the pixel where `condition` (all ones) is set, exporting the
  // eM registers pending at the instruction first; vertex shaders have no
  // pixel to kill.
  void KillPixel(const dxbc::Src& condition);

  // Texture fetches: one dword (0-5) of a texture fetch constant, and the
  // sampling of tfetch, getWeights and getCompTexLOD into the result
  // temporary's `nonzero` components.
  dxbc::Src TextureFetchConstantDword(std::uint32_t fetch_constant, std::uint32_t dword);
  void ProcessTextureSampling(const ParsedTextureFetchInstruction& instr, std::uint32_t nonzero);

  // Operands: a temporary whose x is the relative index (a0 or aL, plus the
  // offset) clamped to 0 to count - 1. The caller pops it.
  std::uint32_t PushClampedRelativeIndex(OperandAddressing addressing, std::uint32_t offset,
                                         std::uint32_t count);

  // Container.
  void WriteResourceDefinition();
  void WriteInputSignature();
  void WritePatchConstantSignature();
  void WriteOutputSignature();
  void WriteShaderCode();

  // Construction options.
  ui::GraphicsProvider::GpuVendorID vendor_id_;
  bool bindless_resources_used_;
  bool edram_rov_used_;
  // Read by the output merger.
  bool pwl_gamma_in_shader_;
  bool msaa_2x_supported_;
  std::uint32_t draw_resolution_scale_x_;
  std::uint32_t draw_resolution_scale_y_;
  bool emit_source_map_;

  // Kept across translations.
  std::vector<std::uint32_t> shader_code_;
  std::vector<std::uint32_t> shader_object_;
  dxbc::Statistics statistics_;
  // Code into shader_code_, declarations into shader_object_.
  dxbc::Assembler a_;
  dxbc::Assembler ao_;
  // SFI0.
  std::uint64_t shader_feature_info_ = 0;
  string::StringBuffer instruction_disassembly_buffer_;

  // The eM registers that may be written before the ALU instruction being
  // translated, for its kills.
  std::uint8_t kill_eM_pending_ = 0;

  // Set only while CreateDepthOnlyPixelShader translates.
  bool is_depth_only_pixel_shader_ = false;

  // Per translation (Reset).
  bool use_switch_for_control_flow_ = true;

  std::uint32_t cbuffer_count_ = 1;
  static constexpr std::uint32_t cbuffer_index_system_constants_ = 0;
  std::uint32_t cbuffer_index_float_constants_ = kUnassigned;
  std::uint32_t cbuffer_index_bool_loop_constants_ = kUnassigned;
  std::uint32_t cbuffer_index_fetch_constants_ = kUnassigned;
  std::uint32_t cbuffer_index_descriptor_indices_ = kUnassigned;
  // Bit i: SystemConstant i read.
  std::uint64_t system_constants_used_ = 0;

  std::uint32_t out_reg_vs_interpolators_ = kUnassigned;
  std::uint32_t out_reg_vs_position_ = kUnassigned;
  std::uint32_t out_reg_vs_clip_cull_distances_ = kUnassigned;
  std::uint32_t out_reg_vs_point_size_ = kUnassigned;
  std::uint32_t in_reg_ps_interpolators_ = kUnassigned;
  std::uint32_t in_reg_ps_point_coordinates_ = kUnassigned;
  std::uint32_t in_reg_ps_position_ = kUnassigned;
  // x front face, y sample index.
  std::uint32_t in_reg_ps_front_face_sample_index_ = kUnassigned;
  std::uint32_t in_domain_location_used_ = 0;
  bool in_control_point_index_used_ = false;
  std::uint32_t in_position_used_ = 0;
  bool in_front_face_used_ = false;

  std::uint32_t system_temp_count_current_ = 0;
  std::uint32_t system_temp_count_max_ = 0;

  // Pixel shaders on the rasterizer-ordered path.
  std::uint32_t system_temp_rov_params_ = kUnassigned;
  // The ROV depth/stencil register, or (host render targets) the written
  // depth in x.
  std::uint32_t system_temp_depth_stencil_ = kUnassigned;
  // One per written colour target, by target.
  std::uint32_t system_temps_color_[4] = {kUnassigned, kUnassigned, kUnassigned, kUnassigned};
  std::uint32_t system_temp_position_ = kUnassigned;
  // x point size (-1.0 when not written), y edge flag, z vertex kill.
  std::uint32_t system_temp_point_size_edge_flag_kill_vertex_ = kUnassigned;
  // x export enabled (all ones or 0), y eM registers written.
  std::uint32_t system_temp_memexport_enabled_and_eM_written_ = kUnassigned;
  std::uint32_t system_temp_memexport_address_ = kUnassigned;
  // One per written eM register, by register.
  std::uint32_t system_temps_memexport_data_[5] = {kUnassigned, kUnassigned, kUnassigned,
                                                   kUnassigned, kUnassigned};
  std::uint32_t system_temp_result_ = kUnassigned;
  std::uint32_t system_temp_ps_pc_p0_a0_ = kUnassigned;
  // Stacks of four, current in x.
  std::uint32_t system_temp_aL_ = kUnassigned;
  std::uint32_t system_temp_loop_count_ = kUnassigned;
  // xyz horizontal gradients, w LOD.
  std::uint32_t system_temp_grad_h_lod_ = kUnassigned;
  // xyz vertical gradients, w vertex fetch address.
  std::uint32_t system_temp_grad_v_vfetch_address_ = kUnassigned;

  // Open conditionals of the guest control flow.
  std::uint32_t cf_exec_bool_constant_ = kUnassigned;
  bool cf_exec_bool_constant_condition_ = false;
  bool cf_exec_predicated_ = false;
  bool cf_exec_predicate_condition_ = false;
  bool cf_instruction_predicate_if_open_ = false;
  bool cf_instruction_predicate_condition_ = false;
  // Since the exec-level predicate conditional was opened.
  bool cf_exec_predicate_written_ = false;

  std::uint32_t srv_count_ = 0;
  std::uint32_t srv_index_shared_memory_ = kUnassigned;
  std::uint32_t srv_index_bindless_textures_2d_ = kUnassigned;
  std::uint32_t srv_index_bindless_textures_3d_ = kUnassigned;
  std::uint32_t srv_index_bindless_textures_cube_ = kUnassigned;
  std::vector<TextureBinding> texture_bindings_;
  // SRV index to texture binding index, without bindless resources.
  std::unordered_map<std::uint32_t, std::uint32_t> texture_bindings_for_bindful_srv_indices_;
  std::vector<SamplerBinding> sampler_bindings_;

  std::uint32_t uav_count_ = 0;
  std::uint32_t uav_index_shared_memory_ = kUnassigned;
  std::uint32_t uav_index_edram_ = kUnassigned;
};

}  // namespace qel::graphics
