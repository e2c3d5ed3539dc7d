#pragma once

// The Direct3D 12 pipeline cache: the owner of guest shaders (by microcode
// hash) and of graphics pipeline states (by a 64-byte description of the
// draw's state). For each draw the draw path asks it for the shader objects
// of the bound microcode, the modification each must be translated with
// under the current registers, and then for a pipeline and its root
// signature; the cache translates into DXBC, gives translated shaders
// binding-layout identifiers (so equal layouts skip rebinding), describes
// the state and creates the pipeline.
//
// Pipelines are created at once on the calling thread: there are no
// creation threads yet, so nothing is created in the background, and the
// title's shader storage holds nothing yet.
//
// Owned by the D3D12CommandProcessor; "GPU Commands" thread only, but for
// the translation and layout locks, which later creation threads share.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "graphics/d3d12/dxc_api.h"
#include "graphics/d3d12/shader.h"
#include "graphics/dxbc/shader_translator.h"
#include "qel/core/cvar.h"
#include "qel/core/string_buffer.h"
#include "qel/graphics/primitive_processor.h"
#include "qel/graphics/xenos.h"
#include "qel/ui/d3d12/d3d12_api.h"

QEL_DECLARE_BOOL(d3d12_dxbc_disasm);
QEL_DECLARE_BOOL(d3d12_dxbc_disasm_dxilconv);
QEL_DECLARE_INT32(d3d12_pipeline_creation_threads);
QEL_DECLARE_BOOL(d3d12_tessellation_wireframe);

namespace qel::graphics {
class RegisterFile;
}  // namespace qel::graphics

namespace qel::graphics::d3d12 {

class D3D12CommandProcessor;
class D3D12RenderTargetCache;

class PipelineCache {
 public:
  // The generated geometry shader that expands a primitive.
  enum class PipelineGeometryShader : std::uint32_t {
    kNone = 0,
    kPointList = 1,
    kRectangleList = 2,
    kQuadList = 3,
  };

  // Blend factors as the description stores them.
  enum class PipelineBlendFactor : std::uint32_t {
    kZero = 0,
    kOne = 1,
    kSrcColor = 2,
    kInvSrcColor = 3,
    kSrcAlpha = 4,
    kInvSrcAlpha = 5,
    kDestColor = 6,
    kInvDestColor = 7,
    kDestAlpha = 8,
    kInvDestAlpha = 9,
    kBlendFactor = 10,
    kInvBlendFactor = 11,
    kSrcAlphaSat = 12,
  };

  struct PackedState {
    // 0 none, 1 index 0xFFFF, 2 index 0xFFFFFFFF.
    std::uint32_t strip_cut : 2;
    // Topology type 0-2, or with tessellation the tessellation mode.
    std::uint32_t topology_or_tessellation : 2;
    // PipelineGeometryShader.
    std::uint32_t expansion_shader : 2;
    std::uint32_t wireframe : 1;
    // 0 none, 1 front, 2 back, 3 rasterization disabled.
    std::uint32_t cull : 2;
    std::uint32_t front_ccw : 1;
    std::uint32_t depth_clip : 1;
    std::uint32_t sample_count_log2 : 2;
    std::uint32_t depth_float24 : 1;
    // Guest compare function; 7 (always) without writes is depth off.
    std::uint32_t depth_compare : 3;
    std::uint32_t depth_write : 1;
    std::uint32_t stencil_test : 1;
    std::uint32_t stencil_read_mask : 8;
    std::uint32_t : 5;
  };
  struct PackedStencil {
    std::uint32_t stencil_write_mask : 8;
    // Guest stencil operations and compare functions.
    std::uint32_t front_fail : 3;
    std::uint32_t front_depth_fail : 3;
    std::uint32_t front_pass : 3;
    std::uint32_t front_compare : 3;
    std::uint32_t back_fail : 3;
    std::uint32_t back_depth_fail : 3;
    std::uint32_t back_pass : 3;
    std::uint32_t back_compare : 3;
  };
  struct PackedTarget {
    // The word masked with this equals kBlendingOff when blending is off.
    static constexpr std::uint32_t kBlendMask = 0x07FFFFE0;
    static constexpr std::uint32_t kBlendingOff = 0x00010020;

    std::uint32_t bound : 1;
    // Guest colour render target format.
    std::uint32_t color_format : 4;
    // PipelineBlendFactor and the guest's blend operations.
    std::uint32_t src_blend : 4;
    std::uint32_t dest_blend : 4;
    std::uint32_t blend_op : 3;
    std::uint32_t src_blend_alpha : 4;
    std::uint32_t dest_blend_alpha : 4;
    std::uint32_t blend_op_alpha : 3;
    // R, G, B, A from the low bit.
    std::uint32_t write_mask : 4;
    std::uint32_t : 1;
  };

  // The key of a pipeline: compared and hashed byte for byte (and stored as
  // is), so every bit not named is 0.
  struct PipelineDescription {
    std::uint64_t vs_ucode_hash;
    std::uint64_t vs_modification;
    std::uint64_t ps_ucode_hash;
    std::uint64_t ps_modification;
    std::int32_t depth_bias_units;
    float depth_bias_slope;
    PackedState state;
    PackedStencil stencil;
    PackedTarget targets[4];

    bool depth_off() const { return state.depth_compare == 7 && !state.depth_write; }
    bool depth_stencil_off() const { return depth_off() && !state.stencil_test; }
  };

  // One record of the pipeline storage file: the XXH3-64 of the
  // description, then the description.
  struct PipelineStoredDescription {
    std::uint64_t description_hash;
    PipelineDescription description;
  };

  struct PipelineRuntimeDescription {
    ID3D12RootSignature* root_signature;
    // A vertex shader, or with tessellation a domain shader.
    D3D12Shader::D3D12Translation* vertex_shader;
    D3D12Shader::D3D12Translation* pixel_shader;
    // Null without an expansion; owned by the geometry shader map.
    const std::vector<std::uint32_t>* geometry_shader;
    PipelineDescription description;
  };

  // 32 bits: the generated geometry shader's variant.
  struct GeometryShaderKey {
    std::uint32_t expansion : 2;
    std::uint32_t interpolator_count : 5;
    std::uint32_t user_clip_plane_count : 3;
    std::uint32_t user_clip_plane_cull : 1;
    std::uint32_t vertex_kill_and : 1;
    std::uint32_t point_size_output : 1;
    std::uint32_t point_coordinates : 1;
    std::uint32_t point_clip_mode : 2;
    std::uint32_t : 16;

    std::uint32_t value() const;
  };

  PipelineCache(D3D12CommandProcessor& command_processor, const RegisterFile& register_file,
                const D3D12RenderTargetCache& render_target_cache, bool bindless_resources_used);
  ~PipelineCache();
  PipelineCache(const PipelineCache&) = delete;
  PipelineCache& operator=(const PipelineCache&) = delete;

  bool Initialize();
  void Shutdown();

  // Opens the title's shader and pipeline storage under the root.
  void InitializeShaderStorage(const std::filesystem::path& storage_root, std::uint32_t title_id,
                               bool blocking);
  // Completes the pipeline creations queued so far, so that the slots the
  // submission's commands name hold their final states.
  void EndSubmission();
  // Whether pipeline states are being created in the background.
  bool IsCreatingPipelines() const;

  // The shader of this microcode (guest byte order), made on first use and
  // found by its XXH3 hash afterwards.
  D3D12Shader* LoadShader(xenos::ShaderType shader_type, const std::uint32_t* host_address,
                          std::uint32_t dword_count);

  // The modifications a shader is translated with under the current
  // registers. point_parameter_index above 15 means none.
  DxbcShaderTranslator::Modification GetCurrentVertexShaderModification(
      const Shader& shader, Shader::HostVertexShaderType host_vertex_shader_type,
      std::uint32_t interpolator_mask) const;
  DxbcShaderTranslator::Modification GetCurrentPixelShaderModification(
      const Shader& shader, std::uint32_t interpolator_mask, std::uint32_t point_parameter_index,
      std::uint32_t normalized_depth_control) const;

  // Translates what is not translated yet, describes the state and finds
  // or creates the pipeline. pipeline_handle_out is the address of the
  // pipeline record, whose first field is the state (null when creation
  // failed). False when the draw must be dropped.
  bool ConfigurePipeline(D3D12Shader::D3D12Translation* vertex_shader,
                         D3D12Shader::D3D12Translation* pixel_shader,
                         const PrimitiveProcessor::ProcessingResult& primitive_processing_result,
                         std::uint32_t normalized_depth_control,
                         std::uint32_t normalized_color_mask,
                         std::uint32_t bound_render_targets,
                         const std::uint32_t* render_target_formats, void** pipeline_handle_out,
                         ID3D12RootSignature** root_signature_out);

  // The pipeline state behind a handle ConfigurePipeline gave.
  static ID3D12PipelineState* GetPipelineStateByHandle(void* handle) {
    return handle ? static_cast<const Pipeline*>(handle)->state : nullptr;
  }

  bool bindless_resources_used() const { return bindless_resources_used_; }
  const RegisterFile& register_file() const { return register_file_; }
  const D3D12RenderTargetCache& render_target_cache() const { return render_target_cache_; }
  std::size_t shader_count() const { return shaders_.size(); }
  std::size_t pipeline_count() const { return pipelines_.size(); }
  // How many descriptions were hashed to look a pipeline up.
  std::uint64_t description_hash_count() const { return description_hash_count_; }
  // How many state descriptions were computed from the registers (a draw
  // whose inputs equal the last one's reuses its pipeline without one).
  std::uint64_t state_description_count() const { return state_description_count_; }
  const DxbcShaderTranslator& shader_translator() const { return *shader_translator_; }
  // The interlock path's pixel shader for draws without a guest one.
  const std::vector<std::uint8_t>& depth_only_pixel_shader() const {
    return depth_only_pixel_shader_;
  }
  // The storage the latest InitializeShaderStorage opened (empty for none).
  const std::filesystem::path& shader_storage_root() const { return shader_storage_root_; }
  std::uint32_t shader_storage_title_id() const { return shader_storage_title_id_; }

 private:
  friend class PipelineCacheTestAccess;

  struct Pipeline {
    // First: the deferred command list reads it through the handle.
    ID3D12PipelineState* state = nullptr;
    ID3D12RootSignature* root_signature = nullptr;
    PipelineRuntimeDescription description = {};
  };

  struct LayoutUID {
    std::uint64_t uid;
    std::uint64_t vector_span_offset;
    std::uint64_t vector_span_length;
  };
  // Keys are XXH3 values already.
  struct IdentityHasher {
    std::size_t operator()(std::uint64_t key) const { return std::size_t(key); }
  };
  // A texture binding as the layout registry compares it: the fields that
  // decide compatibility, with no padding.
  struct TextureBindingRecord {
    std::uint32_t bindless_descriptor_index;
    std::uint32_t fetch_constant;
    std::uint32_t dimension;
    std::uint32_t is_signed;
  };
  static_assert(sizeof(TextureBindingRecord) == 16);

  D3D12Shader* LoadShader(xenos::ShaderType shader_type, const std::uint32_t* host_address,
                          std::uint32_t dword_count, std::uint64_t data_hash);

  bool TranslateAnalyzedShader(DxbcShaderTranslator& translator,
                               D3D12Shader::D3D12Translation& translation,
                               IDxbcConverter* dxbc_converter, IDxcUtils* dxc_utils,
                               IDxcCompiler* dxc_compiler);
  void SetUpBindingLayouts(D3D12Shader& shader);

  bool GetCurrentStateDescription(
      D3D12Shader::D3D12Translation* vertex_shader, D3D12Shader::D3D12Translation* pixel_shader,
      const PrimitiveProcessor::ProcessingResult& primitive_processing_result,
      std::uint32_t normalized_depth_control, std::uint32_t normalized_color_mask,
      std::uint32_t bound_render_targets, const std::uint32_t* render_target_formats,
      PipelineRuntimeDescription& runtime_description_out, bool asynchronous);
  static bool GetGeometryShaderKey(PipelineGeometryShader geometry_shader_type,
                                   DxbcShaderTranslator::Modification vertex_modification,
                                   DxbcShaderTranslator::Modification pixel_modification,
                                   GeometryShaderKey& key_out);
  const std::vector<std::uint32_t>& GetGeometryShader(GeometryShaderKey key);
  // Writes the whole container of the expansion shader of a key: a pure
  // function of the key.
  static void CreateDxbcGeometryShader(GeometryShaderKey key,
                                       std::vector<std::uint32_t>& code_out);

  // Null on failure; the caller owns the reference.
  ID3D12PipelineState* CreateD3D12Pipeline(const PipelineRuntimeDescription& runtime_description);

  bool IsPixelShaderInterlockPath() const;

  // Everything GetCurrentStateDescription reads, by value: equal inputs
  // give an equal description, so the last pipeline serves again.
  struct DescriptionInputs {
    const void* vertex_translation;
    const void* pixel_translation;
    std::uint32_t host_primitive_type;
    std::uint32_t host_vertex_shader_type;
    std::uint32_t tessellation_mode;
    std::uint32_t host_index_format;
    std::uint32_t host_primitive_reset_enabled;
    std::uint32_t normalized_depth_control;
    std::uint32_t normalized_color_mask;
    std::uint32_t bound_render_targets;
    std::uint32_t render_target_formats_given;
    std::uint32_t render_target_formats[5];
    std::uint32_t interlock;
    std::uint32_t tessellation_wireframe;
    std::uint32_t registers[18];
  };
  // No padding: the inputs are compared as bytes.
  static_assert(sizeof(DescriptionInputs) == 2 * sizeof(void*) + 34 * 4);
  void GetDescriptionInputs(D3D12Shader::D3D12Translation* vertex_shader,
                            D3D12Shader::D3D12Translation* pixel_shader,
                            const PrimitiveProcessor::ProcessingResult& primitive_processing_result,
                            std::uint32_t normalized_depth_control,
                            std::uint32_t normalized_color_mask,
                            std::uint32_t bound_render_targets,
                            const std::uint32_t* render_target_formats,
                            DescriptionInputs& inputs_out) const;

  D3D12CommandProcessor& command_processor_;
  const RegisterFile& register_file_;
  const D3D12RenderTargetCache& render_target_cache_;
  bool bindless_resources_used_;

  // Guards shader_translator_ and ucode_disasm_buffer_ while they translate.
  std::mutex translation_mutex_;
  std::unique_ptr<DxbcShaderTranslator> shader_translator_;
  string::StringBuffer ucode_disasm_buffer_;

  // Null unless Initialize made them (the disassembly setting on and the
  // libraries present).
  IDxbcConverter* dxbc_converter_ = nullptr;
  IDxcUtils* dxc_utils_ = nullptr;
  IDxcCompiler* dxc_compiler_ = nullptr;

  // Two blobs with one hash share the shader.
  std::unordered_map<std::uint64_t, std::unique_ptr<D3D12Shader>, IdentityHasher> shaders_;

  // Guards the four layout fields below.
  std::mutex layouts_mutex_;
  std::unordered_multimap<std::uint64_t, LayoutUID, IdentityHasher> texture_binding_layout_map_;
  std::vector<TextureBindingRecord> texture_binding_layouts_;
  std::unordered_multimap<std::uint64_t, LayoutUID, IdentityHasher>
      bindless_sampler_layout_map_;
  std::vector<std::uint32_t> bindless_sampler_layouts_;

  std::unordered_multimap<std::uint64_t, std::unique_ptr<Pipeline>, IdentityHasher> pipelines_;
  Pipeline* current_pipeline_ = nullptr;
  std::uint64_t description_hash_count_ = 0;
  std::uint64_t state_description_count_ = 0;
  // The inputs that described current_pipeline_; only valid while
  // last_inputs_pipeline_ is still current_pipeline_.
  DescriptionInputs last_inputs_ = {};
  Pipeline* last_inputs_pipeline_ = nullptr;
  // Kept until destruction: runtime descriptions point into it.
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> geometry_shaders_;
  // Interlock path only.
  std::vector<std::uint8_t> depth_only_pixel_shader_;

  std::filesystem::path shader_storage_root_;
  std::uint32_t shader_storage_title_id_ = 0;
};

static_assert(sizeof(PipelineCache::PackedState) == 4);
static_assert(sizeof(PipelineCache::PackedStencil) == 4);
static_assert(sizeof(PipelineCache::PackedTarget) == 4);
static_assert(sizeof(PipelineCache::PipelineDescription) == 64);
static_assert(offsetof(PipelineCache::PipelineDescription, depth_bias_units) == 32);
static_assert(offsetof(PipelineCache::PipelineDescription, state) == 40);
static_assert(offsetof(PipelineCache::PipelineDescription, targets) == 48);
static_assert(sizeof(PipelineCache::GeometryShaderKey) == 4);
static_assert(sizeof(PipelineCache::PipelineStoredDescription) == 72);
static_assert(offsetof(PipelineCache::PipelineStoredDescription, description) == 8);

}  // namespace qel::graphics::d3d12
