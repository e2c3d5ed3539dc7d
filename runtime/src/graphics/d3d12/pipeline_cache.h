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
// Pipelines are created at once on the calling thread, or, with
// async_shader_compilation and creation threads, queued by priority for the
// "D3D12 Pipelines" threads, which also translate the shaders; the draw
// path skips a draw whose pipeline is not there yet. Every submission ends
// with EndSubmission, after which every queued pipeline has its final
// state. Per title, the shaders and descriptions used are kept in two
// storage files (pipeline_cache_storage.cc), appended by the "D3D12 Storage
// writer" thread and translated and created again when the title's storage
// opens.
//
// Owned by the D3D12CommandProcessor; "GPU Commands" thread only, but for
// what the creation, writer and storage translation threads share, each
// guarded as said beside it. Lock order: the translation lock may be held
// while the layouts lock or the storage lock is taken; the creation lock is
// never held while another is taken.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <queue>
#include <unordered_map>
#include <vector>

#include "graphics/d3d12/dxc_api.h"
#include "graphics/d3d12/shader.h"
#include "graphics/dxbc/shader_translator.h"
#include "graphics/pipeline/storage_writer.h"
#include "qel/core/cvar.h"
#include "qel/core/string_buffer.h"
#include "qel/core/thread.h"
#include "qel/core/wait_handle.h"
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

  // Starts the creation threads (d3d12_pipeline_creation_threads); always
  // true.
  bool Initialize();
  // Ends the creation threads (pipelines still queued are not created), the
  // storage and every shader and pipeline.
  void Shutdown();

  // Opens the storage of a title under <storage_root>/shaders/shareable
  // (closing any open one first), translates its shaders and creates its
  // pipelines, and starts the writer. A folder or file that cannot be made
  // or opened leaves the storage closed after one error line; the cache
  // works on without it. `blocking` is the caller's wish that the load be
  // complete on return; the stored pipelines are always made (or queued and
  // drained on this thread) before it returns.
  void InitializeShaderStorage(const std::filesystem::path& storage_root, std::uint32_t title_id,
                               bool blocking);
  // Stops the writer, drops what it has not written and closes both files.
  void ShutdownShaderStorage();
  bool is_shader_storage_open() const { return pipeline_storage_file_ != nullptr; }
  // Asks the writer to flush what was written since the last submission,
  // then completes the pipeline creations queued so far, so that the slots
  // the submission's commands name hold their final states.
  void EndSubmission();
  // Whether pipelines are queued or being created (false without creation
  // threads).
  bool IsCreatingPipelines() const;
  std::size_t creation_thread_count() const { return creation_threads_.size(); }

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

  // Translates what is not translated yet (in asynchronous mode that is
  // left to the creating thread), describes the state and finds or creates
  // the pipeline. pipeline_handle_out is the address of the pipeline
  // record, whose first field is the state (null until created, and for
  // good when creation failed); root_signature_out is the record's root
  // signature as it was then: a draw that finds the state only later takes
  // it again with GetRootSignatureByHandle. False when the draw must be
  // dropped.
  bool ConfigurePipeline(D3D12Shader::D3D12Translation* vertex_shader,
                         D3D12Shader::D3D12Translation* pixel_shader,
                         const PrimitiveProcessor::ProcessingResult& primitive_processing_result,
                         std::uint32_t normalized_depth_control,
                         std::uint32_t normalized_color_mask,
                         std::uint32_t bound_render_targets,
                         const std::uint32_t* render_target_formats, void** pipeline_handle_out,
                         ID3D12RootSignature** root_signature_out);

  // The pipeline state behind a handle ConfigurePipeline gave: null or the
  // finished object (stored with release order by its creating thread).
  static ID3D12PipelineState* GetPipelineStateByHandle(void* handle) {
    return handle ? std::atomic_ref<ID3D12PipelineState*>(static_cast<Pipeline*>(handle)->state)
                        .load(std::memory_order_acquire)
                  : nullptr;
  }
  // The root signature to bind with it; read after the state was seen
  // non-null, it is the one the state was made with.
  static ID3D12RootSignature* GetRootSignatureByHandle(void* handle) {
    return handle ? std::atomic_ref<ID3D12RootSignature*>(
                        static_cast<Pipeline*>(handle)->root_signature)
                        .load(std::memory_order_acquire)
                  : nullptr;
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

  // One per distinct description, owned by pipelines_.
  struct Pipeline {
    // First: the deferred command list reads it through the handle. Null
    // until created, and for good when creation failed; written once by the
    // creating thread with release order (std::atomic_ref), read with
    // acquire order by the draw path.
    ID3D12PipelineState* state = nullptr;
    // Replaced, like state through std::atomic_ref, by the creating thread
    // (before it stores state) when a pending pixel translation is
    // resolved.
    ID3D12RootSignature* root_signature = nullptr;
    PipelineRuntimeDescription runtime_description = {};
    // Still to be translated by the creating thread; set before the record
    // is queued and cleared by the thread that takes it.
    D3D12Shader::D3D12Translation* pending_vertex_translation = nullptr;
    D3D12Shader::D3D12Translation* pending_pixel_translation = nullptr;
    // 0-3; larger comes out of the creation queue first.
    std::uint8_t creation_priority = 0;
  };
  struct PipelineCreationPriorityComparator {
    bool operator()(const Pipeline* left, const Pipeline* right) const {
      return (left ? left->creation_priority : 0) < (right ? right->creation_priority : 0);
    }
  };
  static constexpr std::size_t kNoCreationThreadShutdown = SIZE_MAX;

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

  // A translator made as the cache's own is (the storage translation
  // threads make one each).
  std::unique_ptr<DxbcShaderTranslator> CreateShaderTranslator() const;
  // The three DXC objects for the DXIL disassembly; each null when it
  // cannot be made (logged when log_failures).
  void CreateDxcObjects(IDxbcConverter*& dxbc_converter, IDxcUtils*& dxc_utils,
                        IDxcCompiler*& dxc_compiler, bool log_failures) const;

  // Any thread (the caller's translator and DXC objects are its own, or
  // used under translation_mutex_). Publishes the result last: see
  // D3D12Translation::is_translation_published.
  bool TranslateAnalyzedShader(DxbcShaderTranslator& translator,
                               D3D12Shader::D3D12Translation& translation,
                               IDxbcConverter* dxbc_converter, IDxcUtils* dxc_utils,
                               IDxcCompiler* dxc_compiler);
  void SetUpBindingLayouts(D3D12Shader& shader);
  // Translates with the cache's own translator unless another thread has;
  // kind_text ("vertex" or "pixel") names the shader in the error of a
  // queued translation. Takes translation_mutex_.
  bool EnsureTranslated(D3D12Shader::D3D12Translation& translation, const char* kind_text,
                        bool queued);

  // Creation (pipeline_cache_creation.cc).
  void StartCreationThreads();
  void StopCreationThreads();
  void CreationThread(std::size_t thread_index);
  // Resolves the pending translations (and then the root signature) of a
  // queued pipeline; false when one fails.
  bool PrepareRuntimeDescriptionForQueuedCreation(Pipeline& pipeline,
                                                  PipelineRuntimeDescription& description_out);
  // Creates a queued pipeline and stores its state (null on failure).
  void CreateQueuedPipeline(Pipeline& pipeline);
  void CreateQueuedPipelinesOnProcessorThread();
  // The creation part of EndSubmission: helps with the queue, then waits
  // for the threads still creating.
  void CompleteQueuedPipelineCreations();
  // Queues a new record for the creation threads, waking one.
  void QueuePipelineCreation(Pipeline& pipeline);
  static void StorePipelineState(Pipeline& pipeline, ID3D12PipelineState* state);
  static std::uint8_t GetCreationPriority(std::uint32_t pixel_shader_color_targets,
                                          std::uint32_t written_color_targets,
                                          bool depth_written);

  // Storage (pipeline_cache_storage.cc).
  // Translates the shaders handed over while the shader file is read.
  class StoredShaderTranslator;
  // The writer's body; the streams stay open until it has been joined.
  // With translation_mutex_ held: queues the shader for the shader file
  // unless it is closed or the shader is there (or queued) already.
  void QueueShaderForStorageLocked(D3D12Shader& shader);
  void QueuePipelineForStorage(const PipelineStoredDescription& record);
  void RequestStorageFlushes();
  // The stored descriptions' pipelines, in file order; how many were made.
  std::size_t CreateStoredPipelines(const std::vector<PipelineStoredDescription>& records);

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
  // The host's logical processor count (a seam for tests).
  std::uint32_t (*logical_processor_count_)() = &thread::logical_processor_count;

  // Guards shader_translator_ and ucode_disasm_buffer_ while they translate,
  // and the shader storage's open file and index (below) against the
  // creation threads.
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

  // Creation threads, their thread index their position.
  std::vector<std::unique_ptr<thread::Thread>> creation_threads_;
  // Guards the queue, the busy count, the set-event flag and the shutdown
  // index.
  mutable std::mutex creation_mutex_;
  std::condition_variable creation_condition_;
  std::priority_queue<Pipeline*, std::vector<Pipeline*>, PipelineCreationPriorityComparator>
      creation_queue_;
  // Threads creating a pipeline taken from the queue right now.
  std::size_t creation_threads_busy_ = 0;
  // Set by EndSubmission: the thread that finds the queue empty and no
  // thread busy signals the completion event.
  bool creation_completion_set_event_ = false;
  // Threads at or above it end.
  std::size_t creation_threads_shutdown_from_ = kNoCreationThreadShutdown;
  // Manual reset; signalled while nothing is awaited.
  std::unique_ptr<thread::Event> creation_completion_event_;

  // Persistent storage. The shader file and the storage index change on the
  // "GPU Commands" thread under translation_mutex_, under which the creation
  // threads read them; the pipeline file is that thread's alone. The writer
  // thread uses both streams between its start and its join.
  std::FILE* shader_storage_file_ = nullptr;
  // Incremented at each opening of the shader file; a shader whose own
  // index equals it is in the file or queued for it.
  std::uint32_t shader_storage_index_ = 0;
  // Set by whichever thread queues a shader, taken by EndSubmission.
  std::atomic<bool> shader_storage_file_flush_needed_{false};
  std::FILE* pipeline_storage_file_ = nullptr;
  bool pipeline_storage_file_flush_needed_ = false;
  graphics::internal::StorageWriter<PipelineStoredDescription> storage_writer_;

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
