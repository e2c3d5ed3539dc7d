/*
 * Turns the current guest draw state into Direct3D 12 pipeline records, translating shaders on
 * demand and reusing what exists. A draw loads its shaders by microcode hash, picks a modification
 * for each from the registers, then asks ConfigurePipeline for a record. That call tries ever
 * costlier matches before it creates anything, either on the spot or through a queue for creation
 * threads. Shader translation is serialized by translation_mutex_, while layouts_mutex_ guards the
 * tables that give equal binding layouts equal ids. Pipelines, shaders and layout tables live
 * until Shutdown, which must stop the threads before it frees them.
 */
#include "graphics/d3d12/pipeline_cache.h"

#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/render_target_cache.h"
#include "qel/core/logging.h"
#include "qel/graphics/command_processor.h"
#include "qel/graphics/flags.h"
#include "qel/graphics/register_file.h"
#include "qel/ui/d3d12/d3d12_provider.h"

QEL_DEFINE_BOOL(d3d12_dxbc_disasm, false, "GPU/D3D12", "Dump DXBC disassembly");
// Read at two moments: Initialize creates the converter objects only if this is set by then, and
// each translation checks it again before handing them on. Switching it on later therefore passes
// null converters.
QEL_DEFINE_BOOL(d3d12_dxbc_disasm_dxilconv, false, "GPU/D3D12",
                "Dump DXIL conversion disassembly");
// The threads are started from Initialize, hence the restart. If creation_threads_ ends up empty,
// ConfigurePipeline creates every pipeline synchronously, whatever async_shader_compilation says.
QEL_DEFINE_INT32(d3d12_pipeline_creation_threads, -1, "GPU/D3D12",
                 "Number of pipeline creation threads (-1 for auto)")
    .range(-1, 32)
    .lifecycle(qel::cvar::Lifecycle::kRequiresRestart);
QEL_DEFINE_BOOL(d3d12_tessellation_wireframe, false, "GPU/D3D12",
                "Render tessellation as wireframe");

namespace qel::graphics::d3d12 {

namespace {

// Zero means that the shader does not index registers dynamically. Otherwise the larger of the two
// bounds wins, the register field being stored as count minus one: a static bound of 5 with a
// field of 9 gives 10.
std::uint32_t DynamicRegisterCount(const Shader& shader, std::uint32_t program_cntl_count) {
  if (!shader.uses_register_dynamic_addressing()) return 0;
  return std::max(shader.register_static_address_bound(), program_cntl_count + 1);
}

// Used for log text only. The modification is decoded as a vertex one, so pixel shaders must
// return before the switch.
const char* HostShaderTypeText(const Shader& shader, std::uint64_t modification) {
  if (shader.is_pixel_shader()) return "pixel";
  switch (DxbcShaderTranslator::Modification(modification).host_vertex_shader_type()) {
    case Shader::HostVertexShaderType::kLineDomainCPIndexed:
      return "control-point-indexed line domain";
    case Shader::HostVertexShaderType::kLineDomainPatchIndexed:
      return "patch-indexed line domain";
    case Shader::HostVertexShaderType::kTriangleDomainCPIndexed:
      return "control-point-indexed triangle domain";
    case Shader::HostVertexShaderType::kTriangleDomainPatchIndexed:
      return "patch-indexed triangle domain";
    case Shader::HostVertexShaderType::kQuadDomainCPIndexed:
      return "control-point-indexed quad domain";
    case Shader::HostVertexShaderType::kQuadDomainPatchIndexed:
      return "patch-indexed quad domain";
    default:
      return "vertex";
  }
}

// Takes the pointer by reference so that the caller's own variable becomes null, which makes a
// second call on it harmless.
template <typename Interface>
void ReleaseAndNull(Interface*& object) {
  if (object) {
    object->Release();
    object = nullptr;
  }
}

}  // namespace

PipelineCache::PipelineCache(D3D12CommandProcessor& command_processor,
                             const RegisterFile& register_file,
                             const D3D12RenderTargetCache& render_target_cache,
                             bool bindless_resources_used)
    : command_processor_(command_processor),
      register_file_(register_file),
      render_target_cache_(render_target_cache),
      bindless_resources_used_(bindless_resources_used) {
  // Reads the command processor, the render target cache and the bindless flag through the
  // members, so it has to run after the initializer list has set them.
  shader_translator_ = CreateShaderTranslator();
  if (IsPixelShaderInterlockPath()) {
    depth_only_pixel_shader_ = shader_translator_->CreateDepthOnlyPixelShader();
  }
}

PipelineCache::~PipelineCache() { Shutdown(); }

bool PipelineCache::IsPixelShaderInterlockPath() const {
  return render_target_cache_.GetPath() == RenderTargetCache::Path::kPixelShaderInterlock;
}

// Works without a provider too: the vendor id is then 0 and the last argument false. The gamma
// setting is passed inverted, so the translator receives true when the cache does not use unorm16
// for gamma targets.
std::unique_ptr<DxbcShaderTranslator> PipelineCache::CreateShaderTranslator() const {
  const ui::d3d12::D3D12Provider* provider = command_processor_.GetD3D12Provider();
  return std::make_unique<DxbcShaderTranslator>(
      provider ? ui::GraphicsProvider::GpuVendorID(provider->GetAdapterVendorID())
               : ui::GraphicsProvider::GpuVendorID(0),
      bindless_resources_used_, IsPixelShaderInterlockPath(),
      !render_target_cache_.gamma_render_target_as_unorm16(),
      render_target_cache_.msaa_2x_supported(), render_target_cache_.draw_resolution_scale_x(),
      render_target_cache_.draw_resolution_scale_y(),
      provider && provider->GetGraphicsAnalysis() != nullptr);
}

// Each object is created independently, so one failure leaves the others usable. An output that
// could not be created is null, which is all a caller has to test. Without a provider all three
// stay null and nothing is logged, even with log_failures. The references belong to the caller;
// for the members, Shutdown releases them.
void PipelineCache::CreateDxcObjects(IDxbcConverter*& dxbc_converter, IDxcUtils*& dxc_utils,
                                     IDxcCompiler*& dxc_compiler, bool log_failures) const {
  dxbc_converter = nullptr;
  dxc_utils = nullptr;
  dxc_compiler = nullptr;
  const ui::d3d12::D3D12Provider* provider = command_processor_.GetD3D12Provider();
  if (!provider) return;
  PFN_DXC_CREATE_INSTANCE converter_create = provider->GetDxbcConverterCreateInstanceFunction();
  PFN_DXC_CREATE_INSTANCE dxc_create = provider->GetDxcCreateInstanceFunction();
  if (!converter_create ||
      FAILED(converter_create(kClsidDxbcConverter, __uuidof(IDxbcConverter),
                              reinterpret_cast<void**>(&dxbc_converter)))) {
    dxbc_converter = nullptr;
    if (log_failures) {
      QEL_LOG_ERROR(log::gpu(),
                    "Failed to create DxbcConverter, converted DXIL disassembly for debugging "
                    "will be unavailable");
    }
  }
  if (!dxc_create || FAILED(dxc_create(kClsidDxcUtils, __uuidof(IDxcUtils),
                                       reinterpret_cast<void**>(&dxc_utils)))) {
    dxc_utils = nullptr;
    if (log_failures) {
      QEL_LOG_ERROR(log::gpu(),
                    "Failed to create DxcUtils, converted DXIL disassembly for debugging will be "
                    "unavailable");
    }
  }
  if (!dxc_create || FAILED(dxc_create(kClsidDxcCompiler, __uuidof(IDxcCompiler),
                                       reinterpret_cast<void**>(&dxc_compiler)))) {
    dxc_compiler = nullptr;
    if (log_failures) {
      QEL_LOG_ERROR(log::gpu(),
                    "Failed to create DxcCompiler, converted DXIL disassembly for debugging "
                    "will be unavailable");
    }
  }
}

// The shared converter objects are created before the threads start, so no thread can see the
// members while they are being filled in.
bool PipelineCache::Initialize() {
  if (QEL_FLAG(d3d12_dxbc_disasm_dxilconv)) {
    CreateDxcObjects(dxbc_converter_, dxc_utils_, dxc_compiler_, true);
  }
  StartCreationThreads();
  return true;
}

// The destructor runs this as well, so an explicit call beforehand must leave nothing to release
// twice. Clearing the pipeline map and nulling the converter pointers takes care of that.
void PipelineCache::Shutdown() {
  // The threads first: none may still be creating into a record freed below.
  StopCreationThreads();
  ShutdownShaderStorage();
  // Both point into records owned by pipelines_ and would dangle once the map is cleared.
  current_pipeline_ = nullptr;
  last_inputs_pipeline_ = nullptr;
  // The COM reference is dropped by hand before the records go. The state is null where creation
  // failed.
  for (auto& [hash, pipeline] : pipelines_) {
    if (pipeline->state) pipeline->state->Release();
  }
  pipelines_.clear();
  {
    // Maps and element vectors must be emptied together, because map entries hold offsets into the
    // vectors. Ids restart at 1 afterwards, so shaders carrying old ids may not survive; they are
    // cleared next.
    std::lock_guard<std::mutex> lock(layouts_mutex_);
    bindless_sampler_layout_map_.clear();
    bindless_sampler_layouts_.clear();
    texture_binding_layout_map_.clear();
    texture_binding_layouts_.clear();
  }
  // Comes after the pipelines, whose records can hold pointers to translations that belong to
  // these shaders.
  shaders_.clear();
  {
    std::lock_guard<std::mutex> lock(translation_mutex_);
    shader_storage_index_ = 0;
  }
  shader_storage_root_.clear();
  shader_storage_title_id_ = 0;
  ReleaseAndNull(dxc_compiler_);
  ReleaseAndNull(dxc_utils_);
  ReleaseAndNull(dxbc_converter_);
}

// Hashes the microcode as it lies in memory, four bytes per dword. The count is widened first so
// that the multiplication cannot wrap at 32 bits.
D3D12Shader* PipelineCache::LoadShader(xenos::ShaderType shader_type,
                                       const std::uint32_t* host_address,
                                       std::uint32_t dword_count) {
  return LoadShader(shader_type, host_address, dword_count,
                    XXH3_64bits(host_address, std::size_t{dword_count} * 4));
}

// The hash alone is the key: on a hit the other arguments are ignored and the existing shader is
// returned. A caller supplying its own hash must compute it as the overload above does. The cache
// keeps ownership, and the pointer stays valid until Shutdown, since the map stores unique_ptr and
// can grow without moving the shader.
D3D12Shader* PipelineCache::LoadShader(xenos::ShaderType shader_type,
                                       const std::uint32_t* host_address,
                                       std::uint32_t dword_count, std::uint64_t data_hash) {
  // Indexing inserts an empty slot for a new hash, and the reference lets it be filled without a
  // second lookup.
  std::unique_ptr<D3D12Shader>& shader = shaders_[data_hash];
  if (!shader) {
    shader = std::make_unique<D3D12Shader>(shader_type, data_hash, host_address, dword_count,
                                           std::endian::big);
  }
  return shader.get();
}

// Builds the key that selects one translation of a vertex shader from the registers as they are
// now. Fields are kept at zero when they have no effect, so that draws needing the same host code
// share a translation.
DxbcShaderTranslator::Modification PipelineCache::GetCurrentVertexShaderModification(
    const Shader& shader, Shader::HostVertexShaderType host_vertex_shader_type,
    std::uint32_t interpolator_mask) const {
  const RegisterFile& regs = register_file_;
  DxbcShaderTranslator::Modification modification(
      shader_translator_->GetDefaultVertexShaderModification(
          DynamicRegisterCount(shader, regs[SQ_PROGRAM_CNTL] & 0x3F), host_vertex_shader_type));
  // Bit 16 turns the planes off altogether. Otherwise only their number matters here, not which
  // ones are enabled: low bits 000101 give 2. The cull bit counts only with at least one plane, so
  // bit 17 on its own does not produce a separate modification.
  const std::uint32_t clip_cntl = regs[PA_CL_CLIP_CNTL];
  const std::uint32_t clip_planes =
      (clip_cntl & (1u << 16)) ? 0 : std::uint32_t(std::popcount(clip_cntl & 0x3F));
  modification.vertex.interpolator_mask = interpolator_mask & 0xFFFF;
  modification.vertex.user_clip_plane_count = clip_planes;
  modification.vertex.user_clip_plane_cull = (clip_planes && (clip_cntl & (1u << 17))) ? 1 : 0;
  // Bit 2 of the mask requests vertex kill and bit 0 point size. Point size is output only when
  // the low six bits of the draw initiator are 1, the same test that sets param_gen_point for the
  // pixel shader.
  const std::uint32_t writes = shader.writes_point_size_edge_flag_kill_vertex();
  modification.vertex.vertex_kill_and = ((writes & 0b100) && !(clip_cntl & (1u << 21))) ? 1 : 0;
  modification.vertex.output_point_size =
      ((writes & 0b001) && (regs[VGT_DRAW_INITIATOR] & 0x3F) == 1) ? 1 : 0;
  modification.vertex.clip_control_bits = (clip_cntl >> 14) & 0x3;
  return modification;
}

DxbcShaderTranslator::Modification PipelineCache::GetCurrentPixelShaderModification(
    const Shader& shader, std::uint32_t interpolator_mask, std::uint32_t point_parameter_index,
    std::uint32_t normalized_depth_control) const {
  const RegisterFile& regs = register_file_;
  DxbcShaderTranslator::Modification modification(
      shader_translator_->GetDefaultPixelShaderModification(
          DynamicRegisterCount(shader, (regs[SQ_PROGRAM_CNTL] >> 8) & 0x3F)));
  modification.pixel.interpolator_mask = interpolator_mask & 0xFFFF;
  // Stays zero unless the two sample bits of RB_SURFACE_INFO are nonzero. Mode 0 then selects all
  // interpolators, mode 1 none, and other modes those whose upper SQ_INTERPOLATOR_CNTL bit is
  // clear. With 0x00050000 and an interpolator mask of 0x000F, the result is 0x000A. The final
  // mask also strips the high ones left by the complement.
  std::uint32_t centroid = 0;
  if ((regs[RB_SURFACE_INFO] >> 16) & 0x3) {
    switch ((regs[SQ_CONTEXT_MISC] >> 2) & 0x3) {
      case 0:
        centroid = 0xFFFF;
        break;
      case 1:
        break;
      default:
        centroid = ~(regs[SQ_INTERPOLATOR_CNTL] >> 16);
        break;
    }
  }
  modification.pixel.interpolators_centroid = interpolator_mask & centroid & 0xFFFF;
  // An index above 15 means that no interpolator receives the generated parameters, and the fields
  // keep their defaults.
  if (point_parameter_index <= 15) {
    modification.pixel.param_gen_enable = 1;
    modification.pixel.param_gen_interpolator = point_parameter_index;
    modification.pixel.param_gen_point = (regs[VGT_DRAW_INITIATOR] & 0x3F) == 1 ? 1 : 0;
  }
  // With pixel shader interlock, depth_stencil_mode keeps its default from the translator.
  if (!IsPixelShaderInterlockPath()) {
    using DepthStencilMode = DxbcShaderTranslator::DepthStencilMode;
    DepthStencilMode mode = DepthStencilMode::kNoModifiers;
    const std::uint32_t color_control = regs[RB_COLORCONTROL];
    // Bit 4 is enough by itself. Bit 3 counts only when the function in the low three bits is not
    // 7, the one that passes everything: 0x0C may discard, 0x0F may not.
    const bool alpha_may_discard =
        (color_control & (1u << 4)) || ((color_control & (1u << 3)) && (color_control & 7) != 7);
    // Tested before the early hint because the conversion makes the pixel shader produce depth,
    // which rules out early testing. The hint in turn needs a shader that neither kills, writes
    // depth nor exports memory. A possible alpha discard blocks it only if the shader writes color
    // target 0.
    if ((normalized_depth_control & (1u << 1)) &&
        render_target_cache_.depth_float24_convert_in_pixel_shader() &&
        (regs[RB_DEPTH_INFO] & (1u << 16))) {
      mode = render_target_cache_.depth_float24_round() ? DepthStencilMode::kFloat24Rounding
                                                        : DepthStencilMode::kFloat24Truncating;
    } else if (!shader.kills_pixels() && !shader.writes_depth() &&
               !shader.is_valid_memexport_used() &&
               (!(shader.writes_color_targets() & 1) || !alpha_may_discard)) {
      mode = DepthStencilMode::kEarlyHint;
    }
    modification.pixel.depth_stencil_mode = std::uint32_t(mode);
  }
  return modification;
}

// Finds or creates the pipeline for a draw. True promises a record and its root signature, not a
// finished state: the state may still be pending on a thread, or null after a failed creation.
// False means the draw cannot be configured, because of missing arguments, a failed translation or
// a description that could not be built.
bool PipelineCache::ConfigurePipeline(
    D3D12Shader::D3D12Translation* vertex_shader, D3D12Shader::D3D12Translation* pixel_shader,
    const PrimitiveProcessor::ProcessingResult& primitive_processing_result,
    std::uint32_t normalized_depth_control, std::uint32_t normalized_color_mask,
    std::uint32_t bound_render_targets, const std::uint32_t* render_target_formats,
    void** pipeline_handle_out, ID3D12RootSignature** root_signature_out) {
  if (!vertex_shader || !pipeline_handle_out || !root_signature_out) return false;
  // Without a pixel shader the pipeline is always created synchronously. The queueing branch
  // relies on this when it dereferences pixel_guest.
  const bool asynchronous =
      QEL_FLAG(async_shader_compilation) && pixel_shader && !creation_threads_.empty();

  // Both analysed here, before any creation thread may see them (the
  // priority below reads the pixel shader's). The text buffer is shared
  // with the creation threads; the draw path has normally analysed both.
  Shader& vertex_guest = vertex_shader->shader();
  Shader* pixel_guest = pixel_shader ? &pixel_shader->shader() : nullptr;
  if (!vertex_guest.is_ucode_analyzed() || (pixel_guest && !pixel_guest->is_ucode_analyzed())) {
    std::lock_guard<std::mutex> lock(translation_mutex_);
    vertex_guest.AnalyzeUcode(ucode_disasm_buffer_);
    if (pixel_guest) pixel_guest->AnalyzeUcode(ucode_disasm_buffer_);
  }
  // Only the synchronous path needs finished translations at this point, since it creates the
  // pipeline later in this same call.
  if (!asynchronous && !EnsureTranslated(*vertex_shader, "vertex", false)) return false;
  if (pixel_shader) {
    if (!asynchronous && !EnsureTranslated(*pixel_shader, "pixel", false)) return false;
    // Also when asynchronous: a pixel shader known to be broken drops the
    // draw rather than queueing a pipeline that cannot be made.
    if (pixel_shader->is_translation_published() && !pixel_shader->is_valid()) return false;
  }

  DescriptionInputs inputs;
  GetDescriptionInputs(vertex_shader, pixel_shader, primitive_processing_result,
                       normalized_depth_control, normalized_color_mask, bound_render_targets,
                       render_target_formats, inputs);
  // Cheapest check: identical inputs mean that no description has to be built. The snapshot is
  // trusted only while it belongs to the current pipeline. The comparison is bytewise, so padding
  // in the structure counts too.
  if (current_pipeline_ && last_inputs_pipeline_ == current_pipeline_ &&
      !std::memcmp(&last_inputs_, &inputs, sizeof(inputs))) {
    *pipeline_handle_out = current_pipeline_;
    *root_signature_out = GetRootSignatureByHandle(current_pipeline_);
    return true;
  }
  // Kept only once a pipeline is chosen for these inputs.
  last_inputs_pipeline_ = nullptr;

  // Counts descriptions attempted, not draws, as the shortcut above returns earlier.
  // description_hash_count_ likewise counts only the draws that got past the next comparison.
  ++state_description_count_;
  PipelineRuntimeDescription runtime_description;
  if (!GetCurrentStateDescription(vertex_shader, pixel_shader, primitive_processing_result,
                                  normalized_depth_control, normalized_color_mask,
                                  bound_render_targets, render_target_formats,
                                  runtime_description, asynchronous)) {
    return false;
  }
  const PipelineDescription& description = runtime_description.description;

  // Updates the current pipeline and the input snapshot together, which is what lets the next
  // identical draw take the shortcut.
  auto choose = [&](Pipeline* pipeline) {
    current_pipeline_ = pipeline;
    last_inputs_ = inputs;
    last_inputs_pipeline_ = pipeline;
    *pipeline_handle_out = pipeline;
    *root_signature_out = GetRootSignatureByHandle(pipeline);
    return true;
  };
  // Different inputs can still lead to the same description, and comparing with the current one
  // saves the hash and the map lookup.
  if (current_pipeline_ && !std::memcmp(&current_pipeline_->runtime_description.description,
                                        &description, sizeof(description))) {
    return choose(current_pipeline_);
  }

  ++description_hash_count_;
  const std::uint64_t hash = XXH3_64bits(&description, sizeof(description));
  // Several descriptions may share a hash, so each candidate is compared in full before it is
  // accepted.
  auto [first, last] = pipelines_.equal_range(hash);
  for (auto it = first; it != last; ++it) {
    Pipeline* found = it->second.get();
    if (!std::memcmp(&found->runtime_description.description, &description,
                     sizeof(description))) {
      return choose(found);
    }
  }

  auto pipeline = std::make_unique<Pipeline>();
  pipeline->root_signature = runtime_description.root_signature;
  pipeline->runtime_description = runtime_description;
  // Taken before the move into the map. The record stays at this address when the map grows, so
  // the queue and current_pipeline_ can keep the raw pointer. Inserting before creation also lets
  // an equal draw find a record that is still pending.
  Pipeline* made = pipeline.get();
  pipelines_.emplace(hash, std::move(pipeline));
  if (asynchronous) {
    // Everything a creation thread needs, priority included, must be in the record before it is
    // queued, because a thread may pick it up at once.
    made->pending_vertex_translation = vertex_shader;
    made->pending_pixel_translation = pixel_shader;
    // Folds four mask bits per target into one: 0x0F0F becomes 0101, meaning targets 0 and 2.
    std::uint32_t written_targets = 0;
    for (std::uint32_t i = 0; i < 4; ++i) {
      if ((normalized_color_mask >> (4 * i)) & 0xF) written_targets |= 1u << i;
    }
    made->creation_priority = GetCreationPriority(pixel_guest->writes_color_targets(),
                                                  written_targets, pixel_guest->writes_depth());
    QueuePipelineCreation(*made);
  } else {
    // A failed creation stays in the map as null, so it is not retried.
    StorePipelineState(*made, CreateD3D12Pipeline(runtime_description));
  }
  // Only new descriptions reach this point, and they are stored whether or not the state was
  // created successfully.
  if (pipeline_storage_file_) QueuePipelineForStorage({hash, description});
  return choose(made);
}

// Translates at most once per translation, whichever thread asks first. A published result returns
// without the lock, and a published failure is not retried or logged again. The lock also protects
// the shared translator and disassembly buffer. The queued flag changes only the log text.
bool PipelineCache::EnsureTranslated(D3D12Shader::D3D12Translation& translation,
                                     const char* kind_text, bool queued) {
  if (translation.is_translation_published()) return translation.is_valid();
  std::lock_guard<std::mutex> lock(translation_mutex_);
  // Checked again under the lock, as another thread may have done the translation while this one
  // was waiting.
  if (!translation.is_translated()) {
    Shader& shader = translation.shader();
    shader.AnalyzeUcode(ucode_disasm_buffer_);
    if (!TranslateAnalyzedShader(*shader_translator_, translation, dxbc_converter_, dxc_utils_,
                                 dxc_compiler_)) {
      if (queued) {
        QEL_LOG_ERROR(log::gpu(), "Failed to translate queued {} shader", kind_text);
      } else {
        QEL_LOG_ERROR(log::gpu(), "Failed to translate the {} shader!", kind_text);
      }
      return false;
    }
    // Runs with translation_mutex_ already held, and only for a shader translated just now.
    QueueShaderForStorageLocked(static_cast<D3D12Shader&>(shader));
  } else if (!translation.is_translation_published()) {
    // Translated outside the cache (a tool or a test): nothing else follows.
    translation.PublishTranslation();
  }
  return translation.is_valid();
}

// Expects analyzed microcode. The translator and converter objects come in as parameters, so a
// caller may supply its own set instead of the shared members. Both outcomes are published: a
// failure so that later callers stop trying, a success as the very last step, so that whoever sees
// it also finds the layout ids set and the dumps done.
bool PipelineCache::TranslateAnalyzedShader(DxbcShaderTranslator& translator,
                                            D3D12Shader::D3D12Translation& translation,
                                            IDxbcConverter* dxbc_converter, IDxcUtils* dxc_utils,
                                            IDxcCompiler* dxc_compiler) {
  D3D12Shader& shader = static_cast<D3D12Shader&>(translation.shader());
  if (!translator.TranslateAnalyzedShader(translation)) {
    QEL_LOG_ERROR(log::gpu(), "Shader {:016X} translation failed; marking as ignored",
                  shader.ucode_data_hash());
    translation.PublishTranslation();
    return false;
  }
  QEL_LOG_NOISY(log::gpu(), LogLevel::debug, "Generated {} shader ({}b) - hash {:016X}:\n{}\n",
                HostShaderTypeText(shader, translation.modification()),
                shader.ucode_dword_count() * 4, shader.ucode_data_hash(),
                shader.ucode_disassembly());

  // The ids belong to the shader, not to one translation, so further modifications of the same
  // shader need not set them again.
  if (shader.SetBindingLayoutUserUIDsFromFirstCaller()) SetUpBindingLayouts(shader);

  if (const ui::d3d12::D3D12Provider* provider = command_processor_.GetD3D12Provider()) {
    const bool dxilconv = QEL_FLAG(d3d12_dxbc_disasm_dxilconv);
    translation.DisassembleDxbcAndDxil(*provider, QEL_FLAG(d3d12_dxbc_disasm),
                                       dxilconv ? dxbc_converter : nullptr,
                                       dxilconv ? dxc_utils : nullptr,
                                       dxilconv ? dxc_compiler : nullptr);
  }

  const std::string dump_folder = QEL_FLAG(dump_shaders).get();
  if (!dump_folder.empty()) {
    // The interlock and render target paths generate different pixel shader code, so their dumps
    // get separate suffixes.
    const char* suffix = shader.is_pixel_shader()
                             ? (IsPixelShaderInterlockPath() ? "d3d12_rov" : "d3d12_rtv")
                             : "d3d12";
    translation.Dump(dump_folder, suffix);
  }
  translation.PublishTranslation();
  return translation.is_valid();
}

// Gives the shader small ids that are equal exactly when the binding layouts are, so users can
// compare one number instead of whole lists. Zero is reserved for an empty layout, since assigned
// ids start at 1.
void PipelineCache::SetUpBindingLayouts(D3D12Shader& shader) {
  const std::vector<DxbcShader::TextureBinding>& textures =
      shader.GetTextureBindingsAfterTranslation();
  const std::vector<DxbcShader::SamplerBinding>& samplers =
      shader.GetSamplerBindingsAfterTranslation();

  // Records without padding, so that equal bindings hash and compare equal.
  std::vector<TextureBindingRecord> texture_records;
  texture_records.reserve(textures.size());
  for (const DxbcShader::TextureBinding& binding : textures) {
    texture_records.push_back({binding.bindless_descriptor_index, binding.fetch_constant,
                               std::uint32_t(binding.dimension), binding.is_signed ? 1u : 0u});
  }
  // Left empty in bindful mode, which keeps samplers out of the table; the sampler count serves as
  // their id instead.
  std::vector<std::uint32_t> sampler_indices;
  if (bindless_resources_used_) {
    sampler_indices.reserve(samplers.size());
    for (const DxbcShader::SamplerBinding& binding : samplers) {
      sampler_indices.push_back(binding.bindless_descriptor_index);
    }
  }

  std::size_t texture_uid = 0;
  // Bindful samplers are interchangeable whenever their counts match.
  std::size_t sampler_uid = bindless_resources_used_ ? 0 : samplers.size();
  if (!texture_records.empty() || !sampler_indices.empty()) {
    std::lock_guard<std::mutex> lock(layouts_mutex_);
    // Must be called with layouts_mutex_ held. A hash match counts only if length and contents
    // agree too. Entries store an offset rather than a pointer because the element vector may
    // reallocate as it grows.
    auto find_or_add = [](auto& map, auto& elements, const auto& layout) -> std::size_t {
      using Element = typename std::decay_t<decltype(elements)>::value_type;
      const std::size_t bytes = layout.size() * sizeof(Element);
      const std::uint64_t hash = XXH3_64bits(layout.data(), bytes);
      auto [first, last] = map.equal_range(hash);
      for (auto it = first; it != last; ++it) {
        const LayoutUID& known = it->second;
        if (known.vector_span_length == layout.size() &&
            !std::memcmp(elements.data() + known.vector_span_offset, layout.data(), bytes)) {
          return std::size_t(known.uid);
        }
      }
      // Id and offset must be read before the insertions change both sizes. With 2 known layouts
      // holding 5 elements in total, a new layout of 3 gets id 3, offset 5 and length 3.
      const LayoutUID added = {map.size() + 1, elements.size(), layout.size()};
      elements.insert(elements.end(), layout.begin(), layout.end());
      map.emplace(hash, added);
      return std::size_t(added.uid);
    };
    if (!texture_records.empty()) {
      texture_uid = find_or_add(texture_binding_layout_map_, texture_binding_layouts_,
                                texture_records);
    }
    if (!sampler_indices.empty()) {
      sampler_uid = find_or_add(bindless_sampler_layout_map_, bindless_sampler_layouts_,
                                sampler_indices);
    }
  }
  shader.SetTextureBindingLayoutUserUID(texture_uid);
  shader.SetSamplerBindingLayoutUserUID(sampler_uid);
}

}  // namespace qel::graphics::d3d12
