#pragma once

// The Vulkan pipeline cache: the guest shaders by microcode hash (one
// VulkanShader per hash, owned here), their SPIR-V translations with one
// module each, the deduplicated texture binding layouts, and the per-draw
// modification keys of the vertex and pixel shaders, the graphics pipelines
// by description (created at once, or as a discarding placeholder replaced
// by the real pipeline from a creation thread), and the per-title persistent
// storage of shaders and descriptions with its writer thread.
//
// Owned by the VulkanCommandProcessor; every public operation runs on its
// "GPU Commands" thread. The shader map, the layout map, the pipeline map and
// the translator have no lock: only that thread changes them (the storage
// loader runs on it too, while no draw is issued). Creation threads share the
// creation queue and counters under creation_lock_, read map entries only
// through their Pipeline state (pipeline_state_lock_), and hand replaced
// placeholders to that thread, which tags them with a submission number. The
// writer thread shares its queues under its own lock. Lock order: none of
// these locks is held while another is taken.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <queue>
#include <unordered_map>
#include <utility>
#include <vector>

#include "graphics/pipeline/storage_format.h"
#include "graphics/pipeline/storage_writer.h"
#include "graphics/spirv/shader_translator.h"
#include "graphics/vulkan/shader.h"
#include "qel/core/string_buffer.h"
#include "qel/core/thread.h"
#include "qel/core/wait_handle.h"
#include "qel/graphics/primitive_processor.h"
#include "qel/graphics/register_file.h"
#include "qel/graphics/xenos.h"
#include "qel/ui/vulkan/vulkan_api.h"

namespace qel::graphics::vulkan {

class VulkanCommandProcessor;
class VulkanRenderTargetCache;

// Which geometry shader expands the primitives of a pipeline.
enum class PipelineGeometryShader : std::uint32_t {
  kNone,
  kPointList,
  kRectangleList,
  kQuadList,
};

// Host primitive topologies; the numbers are VkPrimitiveTopology's.
enum class PipelinePrimitiveTopology : std::uint32_t {
  kPointList = 0,
  kLineList = 1,
  kLineStrip = 2,
  kTriangleList = 3,
  kTriangleStrip = 4,
  // Never buildable: ArePipelineRequirementsMet refuses it.
  kTriangleFan = 5,
  kLineListWithAdjacency = 6,
  kPatchList = 7,
};

// The blend state of one colour render target; factors are VkBlendFactor
// numbers, operations the guest's codes.
union PipelineRenderTarget {
  struct {
    std::uint32_t src_color_blend_factor : 4;
    std::uint32_t dst_color_blend_factor : 4;
    std::uint32_t color_blend_op : 3;
    std::uint32_t src_alpha_blend_factor : 4;
    std::uint32_t dst_alpha_blend_factor : 4;
    std::uint32_t alpha_blend_op : 3;
    std::uint32_t color_write_mask : 4;
  };
  std::uint32_t value;
};
static_assert(sizeof(PipelineRenderTarget) == 4);

// The key of a graphics pipeline: compared byte for byte and hashed over
// all 60 bytes, and the body of a persistent pipeline record, so every
// unused bit stays 0 (the record is zeroed before it is filled). Packed to
// 4 bytes: the record is 60 bytes, with no tail padding to hash.
#pragma pack(push, 4)
struct PipelineDescription {
  std::uint64_t vertex_shader_hash;
  std::uint64_t vertex_shader_modification;
  // 0 without a pixel shader.
  std::uint64_t pixel_shader_hash;
  std::uint64_t pixel_shader_modification;
  // The render-target cache's render pass key: bits 0-1 samples, bit 2
  // depth/stencil used, bits 3-6 colour targets 0-3 used, bit 7 float24.
  std::uint32_t render_pass_key;
  union {
    struct {
      std::uint32_t geometry_shader : 2;  // PipelineGeometryShader
      std::uint32_t primitive_topology : 3;  // PipelinePrimitiveTopology
      std::uint32_t primitive_restart : 1;
      std::uint32_t tessellation_mode : 2;  // xenos::TessellationMode
      std::uint32_t depth_clamp_enable : 1;
      std::uint32_t polygon_mode : 2;  // 0 fill, 1 line, 2 point
      std::uint32_t cull_front : 1;
      std::uint32_t cull_back : 1;
      std::uint32_t front_face_clockwise : 1;
      std::uint32_t rasterization_discard : 1;
      std::uint32_t depth_write_enable : 1;
      std::uint32_t depth_compare_op : 3;  // VkCompareOp
      std::uint32_t stencil_test_enable : 1;
      std::uint32_t stencil_front_fail_op : 3;  // VkStencilOp
      std::uint32_t stencil_front_pass_op : 3;
      std::uint32_t stencil_front_depth_fail_op : 3;
      std::uint32_t stencil_front_compare_op : 3;
    };
    std::uint32_t word_a;
  };
  union {
    struct {
      std::uint32_t stencil_back_fail_op : 3;
      std::uint32_t stencil_back_pass_op : 3;
      std::uint32_t stencil_back_depth_fail_op : 3;
      std::uint32_t stencil_back_compare_op : 3;
      // The pixel shader converts depth to float24 itself.
      std::uint32_t sample_rate_shading : 1;
    };
    std::uint32_t word_b;
  };
  PipelineRenderTarget render_targets[4];

  bool operator==(const PipelineDescription& other) const;
  struct Hasher {
    std::size_t operator()(const PipelineDescription& description) const;
  };
};
#pragma pack(pop)
static_assert(sizeof(PipelineDescription) == 60);
static_assert(offsetof(PipelineDescription, vertex_shader_modification) == 8);
static_assert(offsetof(PipelineDescription, pixel_shader_hash) == 16);
static_assert(offsetof(PipelineDescription, pixel_shader_modification) == 24);
static_assert(offsetof(PipelineDescription, render_pass_key) == 32);
static_assert(offsetof(PipelineDescription, word_a) == 36);
static_assert(offsetof(PipelineDescription, word_b) == 40);
static_assert(offsetof(PipelineDescription, render_targets) == 44);

// One record of the pipeline storage file: the XXH3-64 of the description,
// then the description.
#pragma pack(push, 4)
struct PipelineStoredDescription {
  std::uint64_t description_hash;
  PipelineDescription description;
};
#pragma pack(pop)
static_assert(sizeof(PipelineStoredDescription) == 68);
static_assert(offsetof(PipelineStoredDescription, description) == 8);

// The device facts that decide which pipelines can be built.
struct PipelineDeviceFeatures {
  explicit PipelineDeviceFeatures(const ui::vulkan::VulkanDevice* device);
  PipelineDeviceFeatures() = default;
  bool geometry_shader = false;
  bool depth_clamp = false;
  bool fill_mode_non_solid = false;
  bool point_polygons = false;
  bool constant_alpha_color_blend_factors = false;
  // The host stages translated guest vertex shaders may run on.
  VkShaderStageFlags guest_shader_vertex_stages = VK_SHADER_STAGE_VERTEX_BIT;
};

namespace internal {

// The modification keys as pure functions of the registers and the device's
// features, so that every register combination can be checked without a
// device. `edram_fragment_shader_interlock` is the render-target path.
std::uint64_t GetVertexShaderModification(const RegisterFile& regs,
                                          const SpirvShaderTranslator::Features& features,
                                          const SpirvShaderTranslator& translator,
                                          const Shader& shader,
                                          Shader::HostVertexShaderType host_vertex_shader_type,
                                          std::uint32_t interpolator_mask,
                                          bool ps_param_gen_used);
std::uint64_t GetPixelShaderModification(const RegisterFile& regs,
                                         const SpirvShaderTranslator& translator,
                                         const Shader& shader, std::uint32_t interpolator_mask,
                                         std::uint32_t param_gen_position,
                                         std::uint32_t normalized_depth_control,
                                         bool edram_fragment_shader_interlock,
                                         bool depth_float24_convert_in_pixel_shader = false,
                                         bool depth_float24_round = false);

// The description of a draw, as VulkanPipelineCache::GetCurrentStateDescription
// makes it; false when the draw cannot be expressed.
bool GetStateDescription(const RegisterFile& regs, const PipelineDeviceFeatures& features,
                         bool edram_fragment_shader_interlock, bool tessellation_wireframe,
                         const VulkanShader::VulkanTranslation& vertex_shader,
                         const VulkanShader::VulkanTranslation* pixel_shader,
                         const PrimitiveProcessor::ProcessingResult& primitive_processing_result,
                         std::uint32_t normalized_depth_control,
                         std::uint32_t normalized_color_mask, std::uint32_t render_pass_key,
                         PipelineDescription& description_out);
// Everything GetStateDescription reads besides the device features, as
// values: two draws whose inputs are equal byte for byte have equal
// descriptions. No padding, so that the bytes compare.
struct StateDescriptionInputs {
  static constexpr std::uint32_t kRegisterCount = 8;
  std::uint64_t vertex_shader_hash;
  std::uint64_t vertex_shader_modification;
  std::uint64_t pixel_shader_hash;
  std::uint64_t pixel_shader_modification;
  // Bit 0: a pixel shader; bit 1: it writes depth.
  std::uint32_t pixel_shader;
  std::uint32_t host_vertex_shader_type;
  std::uint32_t host_primitive_type;
  std::uint32_t tessellation_mode;
  std::uint32_t host_primitive_reset_enabled;
  std::uint32_t normalized_depth_control;
  std::uint32_t normalized_color_mask;
  std::uint32_t render_pass_key;
  // Bit 0: the interlock path; bit 1: tessellation as wireframe; bits 2
  // and 3: rasterization potentially done for other and for polygonal
  // primitives.
  std::uint32_t flags;
  std::uint32_t registers[kRegisterCount];
  std::uint32_t zero;
};
static_assert(sizeof(StateDescriptionInputs) == 8 * 4 + 4 * (10 + 8));
void GetStateDescriptionInputs(const RegisterFile& regs, bool edram_fragment_shader_interlock,
                               bool tessellation_wireframe,
                               const VulkanShader::VulkanTranslation& vertex_shader,
                               const VulkanShader::VulkanTranslation* pixel_shader,
                               const PrimitiveProcessor::ProcessingResult& result,
                               std::uint32_t normalized_depth_control,
                               std::uint32_t normalized_color_mask, std::uint32_t render_pass_key,
                               StateDescriptionInputs& inputs_out);
void WriteRenderTargetDescription(const PipelineDeviceFeatures& features,
                                  std::uint32_t blend_control, std::uint32_t write_mask,
                                  PipelineRenderTarget& render_target_out);
bool ArePipelineRequirementsMet(const PipelineDeviceFeatures& features,
                                const PipelineDescription& description);

// The attachment formats a pipeline is made for with dynamic rendering:
// colour targets up to the highest the render pass key uses, the unused
// ones below it VK_FORMAT_UNDEFINED; depth and stencil when it has depth.
struct PipelineRenderingFormats {
  std::uint32_t color_count = 0;
  VkFormat color[4] = {VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED,
                       VK_FORMAT_UNDEFINED};
  VkFormat depth_stencil = VK_FORMAT_UNDEFINED;
};
PipelineRenderingFormats GetPipelineRenderingFormats(
    std::uint32_t render_pass_key, const VulkanRenderTargetCache& render_target_cache);

// How many pipeline creation threads to start for the
// vulkan_pipeline_creation_threads setting (-1 automatic) and a processor
// count (0 unknown): the rule both backends share.
using graphics::internal::GetPipelineCreationThreadCount;

}  // namespace internal

class VulkanPipelineCache {
 public:
  // A guest pipeline layout as the pipeline cache sees it; the command
  // processor owns them for the life of its context.
  class PipelineLayoutProvider {
   public:
    virtual ~PipelineLayoutProvider() = default;
    virtual VkPipelineLayout GetPipelineLayout() const = 0;
  };

  // Where one distinct texture binding layout sits in
  // texture_binding_layouts_.
  struct LayoutUID {
    std::uint64_t uid;
    std::uint64_t vector_span_offset;
    std::uint64_t vector_span_length;
  };

  explicit VulkanPipelineCache(VulkanCommandProcessor& command_processor)
      : command_processor_(command_processor) {}
  ~VulkanPipelineCache();
  VulkanPipelineCache(const VulkanPipelineCache&) = delete;
  VulkanPipelineCache& operator=(const VulkanPipelineCache&) = delete;

  // The value of each pipeline map entry; its address is the handle the
  // draw path keeps. The three fields change together under
  // pipeline_state_lock_ (a creation thread replaces a placeholder), so a
  // reader never sees a new pipeline with the layout of the old one.
  struct Pipeline {
    VkPipeline pipeline = VK_NULL_HANDLE;
    const PipelineLayoutProvider* pipeline_layout = nullptr;
    bool is_placeholder = false;
  };

  using PipelineStoredDescription = vulkan::PipelineStoredDescription;

  // Creates the translator and starts the creation threads; false on a
  // fatal failure.
  bool Initialize();
  // Stops the creation threads and the storage, destroys every pipeline and
  // module and releases every shader; Initialize may run again.
  void Shutdown();

  // Opens the persistent storage of a title under <storage_root>/shaders/
  // shareable, replacing any open one: loads the stored shaders, translates
  // and creates the stored pipelines (on creation threads) and starts the
  // writer. Always done when it returns. A folder or file that cannot be
  // made or opened leaves the storage closed after one error line.
  void InitializeShaderStorage(const std::filesystem::path& storage_root,
                               std::uint32_t title_id, bool blocking);
  // Stops the writer (queued records not yet written are dropped) and
  // closes both files.
  void ShutdownShaderStorage();
  bool is_shader_storage_open() const { return shader_storage_file_ != nullptr; }

  // The pipeline of a draw: found by its description (the previous draw's
  // without a lookup), else created now, or as a placeholder with the real
  // one queued for a creation thread. True when both outputs are non-null.
  bool ConfigurePipeline(VulkanShader::VulkanTranslation* vertex_shader,
                         VulkanShader::VulkanTranslation* pixel_shader,
                         const PrimitiveProcessor::ProcessingResult& primitive_processing_result,
                         std::uint32_t normalized_depth_control,
                         std::uint32_t normalized_color_mask, std::uint32_t render_pass_key,
                         VkPipeline& pipeline_out,
                         const PipelineLayoutProvider*& pipeline_layout_out,
                         const void** pipeline_handle_out = nullptr);
  // The current values behind a handle; null, null and false for none.
  void GetPipelineAndLayoutByHandle(const void* handle, VkPipeline& pipeline_out,
                                    const PipelineLayoutProvider*& pipeline_layout_out,
                                    bool* is_placeholder_out = nullptr) const;
  std::size_t pipeline_count() const { return pipelines_.size(); }
  // Map searches by ConfigurePipeline: the previous draw's state skips them.
  std::uint64_t pipeline_lookup_count() const { return pipeline_lookup_count_; }
  // Draws whose description ConfigurePipeline took from the previous draw,
  // all its inputs being equal.
  std::uint64_t state_description_reuse_count() const { return state_description_reuse_count_; }
  std::size_t creation_thread_count() const { return creation_threads_.size(); }

  // The shader of the big-endian microcode, found by its stage and XXH3-64
  // hash without comparing words: the same object for the same microcode.
  // The stage is part of the key: equal words loaded as a vertex and as a
  // pixel shader are two shaders, translated for their own stages.
  VulkanShader* LoadShader(xenos::ShaderType shader_type, const std::uint32_t* host_address,
                           std::uint32_t dword_count);
  // Scratch for the microcode analysis of the draws' shaders.
  string::StringBuffer& ucode_disasm_buffer() { return ucode_disasm_buffer_; }

  // Translates (once per modification) and makes the modules; false when a
  // translation is not valid, now or from an earlier attempt.
  bool EnsureShadersTranslated(VulkanShader::VulkanTranslation* vertex_shader,
                               VulkanShader::VulkanTranslation* pixel_shader);

  SpirvShaderTranslator::Modification GetCurrentVertexShaderModification(
      const Shader& shader, Shader::HostVertexShaderType host_vertex_shader_type,
      std::uint32_t interpolator_mask, bool ps_param_gen_used) const;
  SpirvShaderTranslator::Modification GetCurrentPixelShaderModification(
      const Shader& shader, std::uint32_t interpolator_mask, std::uint32_t param_gen_position,
      std::uint32_t normalized_depth_control) const;

  // False when the draw cannot be expressed; true with
  // rasterization_discard set when it needs no drawing.
  bool GetCurrentStateDescription(
      const VulkanShader::VulkanTranslation* vertex_shader,
      const VulkanShader::VulkanTranslation* pixel_shader,
      const PrimitiveProcessor::ProcessingResult& primitive_processing_result,
      std::uint32_t normalized_depth_control, std::uint32_t normalized_color_mask,
      std::uint32_t render_pass_key, PipelineDescription& description_out) const;
  // As GetCurrentStateDescription, taking the previous call's description
  // when all the inputs equal its own.
  bool GetCurrentStateDescriptionOrLast(
      const VulkanShader::VulkanTranslation* vertex_shader,
      const VulkanShader::VulkanTranslation* pixel_shader,
      const PrimitiveProcessor::ProcessingResult& primitive_processing_result,
      std::uint32_t normalized_depth_control, std::uint32_t normalized_color_mask,
      std::uint32_t render_pass_key, PipelineDescription& description_out);
  void WritePipelineRenderTargetDescription(std::uint32_t blend_control,
                                            std::uint32_t write_mask,
                                            PipelineRenderTarget& render_target_out) const;
  // Reads only the description and constant device facts: any thread.
  bool ArePipelineRequirementsMet(const PipelineDescription& description) const;

  // The keys of the built-in geometry and tessellation control shaders.
  union GeometryShaderKey {
    struct {
      std::uint32_t kind : 2;  // PipelineGeometryShader, never kNone
      std::uint32_t interpolator_count : 5;
      std::uint32_t user_clip_plane_count : 3;
      std::uint32_t user_clip_plane_cull : 1;
      std::uint32_t has_vertex_kill_and : 1;
      std::uint32_t has_point_size : 1;
      std::uint32_t has_point_coordinates : 1;
      std::uint32_t point_clip_mode : 2;
    };
    std::uint32_t key = 0;
    bool operator==(const GeometryShaderKey& other) const { return key == other.key; }
    struct Hasher {
      std::size_t operator()(const GeometryShaderKey& k) const { return k.key; }
    };
  };
  union TessellationControlShaderKey {
    struct {
      std::uint32_t host_vertex_shader_type : 4;  // Shader::HostVertexShaderType
      std::uint32_t tessellation_mode : 2;  // xenos::TessellationMode
    };
    std::uint32_t key = 0;
  };

  // False when the pipeline needs no geometry shader of ours.
  static bool GetGeometryShaderKey(PipelineGeometryShader geometry_shader_type,
                                   SpirvShaderTranslator::Modification vertex_shader_modification,
                                   SpirvShaderTranslator::Modification pixel_shader_modification,
                                   GeometryShaderKey& key_out);
  // Built on first use and kept until Shutdown; null when it cannot be made.
  VkShaderModule GetGeometryShader(GeometryShaderKey key);
  // 0 when the type and mode cannot be tessellated on the host.
  static std::uint32_t GetTessellationPatchControlPointCount(
      Shader::HostVertexShaderType host_vertex_shader_type,
      xenos::TessellationMode tessellation_mode);
  VkShaderModule GetTessellationVertexShader(bool adaptive);
  VkShaderModule GetTessellationControlShader(
      Shader::HostVertexShaderType host_vertex_shader_type,
      xenos::TessellationMode tessellation_mode);

  // Whether pipelines are queued, being created or prewarmed from storage.
  bool IsCreatingPipelines() const;
  // At the end of each submission: asks the writer to flush, drains the
  // creation queue (waiting for busy creation threads) and destroys the
  // replaced placeholders the GPU no longer uses.
  void EndSubmission();

  // Null before Initialize.
  SpirvShaderTranslator* shader_translator() const { return shader_translator_.get(); }
  std::size_t shader_count() const { return shaders_[0].size() + shaders_[1].size(); }

 private:
  friend class VulkanPipelineCacheTestAccess;

  // With the hash already known (the storage loader's way in).
  VulkanShader* LoadShader(xenos::ShaderType shader_type, const std::uint32_t* host_address,
                           std::uint32_t dword_count, std::uint64_t data_hash);
  bool TranslateAnalyzedShader(SpirvShaderTranslator& translator,
                               VulkanShader::VulkanTranslation& translation);
  bool IsFragmentShaderInterlockPath() const;

  using PipelineMap = std::unordered_map<PipelineDescription, Pipeline, PipelineDescription::Hasher>;
  using PipelineEntry = PipelineMap::value_type;

  // Everything one pipeline creation needs; made on the command processor's
  // thread, so a creation thread reads only immutable objects through it.
  struct PipelineCreationArguments {
    // Larger first in the creation queue.
    std::uint8_t priority = 0;
    PipelineEntry* pipeline = nullptr;
    const PipelineLayoutProvider* pipeline_layout = nullptr;
    VulkanShader::VulkanTranslation* vertex_shader = nullptr;
    // Null without a pixel shader and for a placeholder.
    VulkanShader::VulkanTranslation* pixel_shader = nullptr;
    VkShaderModule tessellation_vertex_shader = VK_NULL_HANDLE;
    VkShaderModule tessellation_control_shader = VK_NULL_HANDLE;
    std::uint32_t patch_control_points = 0;
    VkShaderModule geometry_shader = VK_NULL_HANDLE;
    // Null with dynamic rendering.
    VkRenderPass render_pass = VK_NULL_HANDLE;
  };
  struct PipelineCreationArgumentsPriorityComparator {
    bool operator()(const PipelineCreationArguments& a,
                    const PipelineCreationArguments& b) const {
      return a.priority < b.priority;
    }
  };

  // Creation threads (pipeline_cache_creation.cc): Initialize's and
  // Shutdown's steps.
  void StartCreationThreads();
  void StopCreationThreads();
  void CreationThread(std::size_t thread_index);
  bool TryGetPipelineCreationArgumentsForDescription(const PipelineDescription& description,
                                                     PipelineEntry* pipeline,
                                                     PipelineCreationArguments& creation_arguments,
                                                     bool for_placeholder);
  // Any thread; placeholder_fragment_shader null for the real pipeline.
  bool EnsurePipelineCreated(const PipelineCreationArguments& creation_arguments,
                             VkShaderModule placeholder_fragment_shader);
  // After a failed real creation: a placeholder stays for good, unmarked.
  void KeepPlaceholderAfterFailure(PipelineEntry& entry);
  void CreateQueuedPipelinesOnProcessorThread();
  void ProcessDeferredPipelineDestructions(bool force);
  void DestroyAllPipelines();
  std::uint32_t GetCreationThreadCountForSetting() const;

  // Storage (pipeline_cache_storage.cc).
  void QueueShaderForStorage(VulkanShader& shader);

  VulkanCommandProcessor& command_processor_;

  string::StringBuffer ucode_disasm_buffer_;
  std::unique_ptr<SpirvShaderTranslator> shader_translator_;
  // What the translator was made for; clip and cull distances decide the
  // user clip planes of the vertex modification.
  std::unique_ptr<SpirvShaderTranslator::Features> translator_features_;
  PipelineDeviceFeatures device_features_;
  // Every distinct texture binding layout once, back to back.
  std::vector<SpirvShader::TextureBinding> texture_binding_layouts_;
  // XXH3-64 of a layout's bytes to where it is; the key is already a hash.
  struct IdentityHasher {
    std::size_t operator()(std::uint64_t key) const { return static_cast<std::size_t>(key); }
  };
  std::unordered_multimap<std::uint64_t, LayoutUID, IdentityHasher> texture_binding_layout_map_;
  // By stage (vertex 0, pixel 1), then by microcode hash.
  std::unordered_map<std::uint64_t, std::unique_ptr<VulkanShader>> shaders_[2];

  // Built-in modules. A map entry or an attempted flag with a null module
  // records a variant that could not be made, so it is not tried again.
  struct TessellationVertexShader {
    bool attempted = false;
    VkShaderModule module = VK_NULL_HANDLE;
  };
  TessellationVertexShader tessellation_vertex_shaders_[2];  // indexed, adaptive
  std::unordered_map<std::uint32_t, VkShaderModule> tessellation_control_shaders_;
  std::unordered_map<GeometryShaderKey, VkShaderModule, GeometryShaderKey::Hasher>
      geometry_shaders_;
  // The fragment-shader-interlock path's shader for draws without a pixel
  // shader.
  VkShaderModule depth_only_fragment_shader_ = VK_NULL_HANDLE;
  // Host render targets converting float24 depth: truncating, rounding.
  VkShaderModule depth_float24_fragment_shaders_[2] = {};
  // Discards everything; null when it could not be made, which turns
  // asynchronous placeholders off.
  VkShaderModule placeholder_pixel_shader_ = VK_NULL_HANDLE;

  // The processor count the thread counts are made from; a test seam.
  std::uint32_t (*logical_processor_count_)() = &thread::logical_processor_count;

  // Pipelines. The map and last_pipeline_ only on the command processor's
  // thread; the Pipeline values under pipeline_state_lock_.
  PipelineMap pipelines_;
  PipelineEntry* last_pipeline_ = nullptr;
  std::uint64_t pipeline_lookup_count_ = 0;
  // The previous draw's description and what it was made from; only on the
  // command processor's thread.
  bool last_state_description_valid_ = false;
  internal::StateDescriptionInputs last_state_description_inputs_ = {};
  PipelineDescription last_state_description_ = {};
  std::uint64_t state_description_reuse_count_ = 0;
  mutable std::mutex pipeline_state_lock_;
  // Replaced placeholders. A creation thread cannot know which submission
  // the command processor's thread is recording, so it leaves them untagged
  // and that thread tags them with its open (or next) submission, which no
  // earlier use can exceed. Both under pipelines_to_destroy_lock_.
  std::mutex pipelines_to_destroy_lock_;
  std::vector<VkPipeline> pipelines_to_tag_;
  std::deque<std::pair<std::uint64_t, VkPipeline>> pipelines_to_destroy_;

  // Creation threads and their queue, under creation_lock_.
  mutable std::mutex creation_lock_;
  std::condition_variable creation_condition_;
  std::priority_queue<PipelineCreationArguments, std::vector<PipelineCreationArguments>,
                      PipelineCreationArgumentsPriorityComparator>
      creation_queue_;
  std::size_t busy_creator_count_ = 0;
  bool storage_prewarm_active_ = false;
  bool creation_done_signal_pending_ = false;
  static constexpr std::size_t kNoCreatorStop = std::numeric_limits<std::size_t>::max();
  std::size_t creator_stop_from_index_ = kNoCreatorStop;
  // Manual reset; set by the creation thread that finds nothing left.
  std::unique_ptr<thread::Event> creation_done_event_;
  std::vector<std::unique_ptr<thread::Thread>> creation_threads_;

  // Persistent storage. The files and dirty flags on the command processor's
  // thread (the writer is the files' only user while it runs).
  std::FILE* shader_storage_file_ = nullptr;
  bool shader_storage_dirty_ = false;
  std::FILE* pipeline_storage_file_ = nullptr;
  bool pipeline_storage_dirty_ = false;
  // Changes at every opening; a shader whose index differs is written.
  std::uint32_t shader_storage_generation_ = 0;
  std::filesystem::path shader_storage_root_;
  std::uint32_t shader_storage_title_id_ = 0;
  graphics::internal::StorageWriter<PipelineStoredDescription> storage_writer_;
};

}  // namespace qel::graphics::vulkan
