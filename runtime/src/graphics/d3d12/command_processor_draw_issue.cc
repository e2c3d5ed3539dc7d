// The draw entry of the Direct3D 12 command processor: one guest draw
// packet, whose registers the base has written, becomes the state commands
// and the draw of the deferred command list. Copy-mode packets go on to the
// resolve path, or are dropped while the native renderer owns the scene.

#include <atomic>
#include <cstdint>
#include <cstring>

#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/shader.h"
#include "qel/core/clock.h"
#include "qel/core/logging.h"
#include "qel/graphics/flags.h"
#include "qel/graphics/native_guest_output.h"
#include "qel/graphics/register_file.h"

namespace qel::graphics::d3d12 {

namespace {

constexpr std::uint32_t kEdramModeColorDepth = 4;
constexpr std::uint32_t kEdramModeDepthOnly = 5;
constexpr std::uint32_t kEdramModeCopy = 6;

// Surface pitches are 14 bits; the census keeps the ones below 8192.
constexpr std::uint32_t kCensusPitchCount = 8192;
// Shared by every command processor of the process: a pitch is reported
// once per run however many contexts draw at it.
std::atomic<std::uint64_t> suppression_census[kCensusPitchCount / 64];

// The dropped-resolve log window: at most kDroppedResolveLinesPerWindow
// lines a second, the rest summed up when the next window opens. Used from
// the "GPU Commands" thread only.
constexpr std::uint64_t kDroppedResolveWindowMillis = 1000;
constexpr std::uint32_t kDroppedResolveLinesPerWindow = 8;
std::uint64_t dropped_resolve_window_start = 0;
std::uint32_t dropped_resolve_window_count = 0;

constexpr std::uint32_t kSharedMemorySize = SharedMemory::kBufferSize;

}  // namespace

std::uint64_t D3D12CommandProcessor::QueryDrawHostUptimeMillis() const {
  return chrono::Clock::QueryHostUptimeMillis();
}

bool D3D12CommandProcessor::IssueDraw(xenos::PrimitiveType /*primitive_type*/,
                                      std::uint32_t /*index_count*/,
                                      IndexBufferInfo* /*index_buffer_info*/,
                                      bool /*major_mode_explicit*/) {
  const RegisterFile& regs = *register_file_;
  const std::uint32_t surface_pitch = regs[RB_SURFACE_INFO] & 0x3FFF;
  const std::uint32_t edram_mode = regs[RB_MODECONTROL] & 7;

  if (edram_mode == kEdramModeCopy) {
    repeated_draw_.valid = false;
    if (ShouldSuppressEmulatedDraws() && ShouldSuppressPassAtPitch(surface_pitch)) {
      if (QEL_FLAG(native_render_force_resolve_readback_max_length) > 0) {
        const std::uint64_t now = QueryDrawHostUptimeMillis();
        bool log_drop = true;
        if (now - dropped_resolve_window_start < kDroppedResolveWindowMillis) {
          log_drop = ++dropped_resolve_window_count <= kDroppedResolveLinesPerWindow;
        } else {
          if (dropped_resolve_window_count > kDroppedResolveLinesPerWindow) {
            QEL_LOG_INFO(log::core(), "readback-window: (+{} more dropped resolves)",
                         dropped_resolve_window_count - kDroppedResolveLinesPerWindow);
          }
          dropped_resolve_window_start = now;
          dropped_resolve_window_count = 1;
        }
        if (log_drop) {
          QEL_LOG_INFO(log::core(),
                       "readback-window: resolve DROPPED with suppressed pass (surface_pitch={} "
                       "copy_dest=0x{:08X})",
                       surface_pitch, regs[RB_COPY_DEST_BASE]);
        }
      }
      return true;
    }
    return IssueCopy();
  }

  if (repeated_draw_.valid) {
    PrimitiveProcessor::ProcessingResult processed;
    switch (IssueRepeatedDraw(processed)) {
      case RepeatedDrawOutcome::kDrawn:
        return true;
      case RepeatedDrawOutcome::kFailed:
        return false;
      case RepeatedDrawOutcome::kMismatch:
        break;
      case RepeatedDrawOutcome::kProcessed:
        return IssueFullDraw(&processed);
    }
  }
  return IssueFullDraw(nullptr);
}

D3D12CommandProcessor::RepeatedDrawOutcome D3D12CommandProcessor::IssueRepeatedDraw(
    PrimitiveProcessor::ProcessingResult& result_out) {
  RepeatedDraw& repeated = repeated_draw_;
  const RegisterFile& regs = *register_file_;
  // Everything the skipped steps read: the registers, the shaders, the
  // settings, the render-target and texture state, and the command list,
  // where any command or barrier recorded since may have changed the state
  // the draw leaves bound.
  if (active_vertex_shader_ != repeated.guest_vertex_shader ||
      active_pixel_shader_ != repeated.guest_pixel_shader || frame_current_ != repeated.frame ||
      cvar::SettingsRevision() != repeated.settings_revision ||
      deferred_command_list_.written_command_count() != repeated.written_command_count ||
      !pending_barriers_.empty() ||
      render_target_cache_->state_revision() != repeated.render_target_revision ||
      texture_cache_->texture_bindings_revision() != repeated.texture_bindings_revision ||
      system_constant_computation_count_ != repeated.system_constant_computation_count ||
      !system_constant_inputs_valid_ ||
      active_occlusion_query_ != repeated.occlusion_query_active ||
      active_occlusion_query_index_ != repeated.occlusion_query_index ||
      !repeated.registers.Matches(regs) || ShouldSuppressEmulatedDraws()) {
    repeated.valid = false;
    return RepeatedDrawOutcome::kMismatch;
  }
  if (!BeginSubmission(true) || GetCurrentSubmission() != repeated.submission ||
      frame_current_ != repeated.frame) {
    // The full path begins the submission again, finding it open.
    repeated.valid = false;
    return RepeatedDrawOutcome::kMismatch;
  }

  // The full path would have come this far with the same inputs: a failure
  // here is its failure too. Without guest indices the processing follows
  // from the registers, which are the same.
  // The kept result is read in place, not copied on every draw.
  const PrimitiveProcessor::ProcessingResult& kept = repeated.primitive_processing_result;
  const PrimitiveProcessor::ProcessingResult* processed = &kept;
  if (!PrimitiveProcessor::IsResultFromRegistersAlone(kept)) {
    if (!primitive_processor_->Process(result_out)) {
      repeated.valid = false;
      return RepeatedDrawOutcome::kFailed;
    }
    processed = &result_out;
  }
  const PrimitiveProcessor::ProcessingResult& result = *processed;
  if (!result.host_draw_vertex_count || result.guest_primitive_type != kept.guest_primitive_type ||
      result.host_primitive_type != kept.host_primitive_type ||
      result.host_vertex_shader_type != kept.host_vertex_shader_type ||
      result.tessellation_mode != kept.tessellation_mode ||
      result.line_loop_closing_index != kept.line_loop_closing_index ||
      result.index_buffer_type != kept.index_buffer_type ||
      result.host_index_format != kept.host_index_format ||
      result.host_shader_index_endian != kept.host_shader_index_endian ||
      result.host_primitive_reset_enabled != kept.host_primitive_reset_enabled) {
    // The full path goes on with the processing done here.
    if (processed == &kept) result_out = kept;
    repeated.valid = false;
    return RepeatedDrawOutcome::kProcessed;
  }

  // Residency can change through memory writes; a binding that changes
  // sends the draw down the full path, whose request then finds it done.
  // Without used textures there is nothing to bind: a texture outdated
  // meanwhile is rebound by the next draw that samples it.
  if (repeated.used_texture_mask) {
    texture_cache_->RequestTextures(repeated.used_texture_mask);
    if (texture_cache_->texture_bindings_revision() != repeated.texture_bindings_revision) {
      if (processed == &kept) result_out = kept;
      repeated.valid = false;
      return RepeatedDrawOutcome::kProcessed;
    }
  }

  if (current_cached_pipeline_ != repeated.pipeline_handle) {
    *static_cast<const void**>(deferred_command_list_.WriteCommand(
        DeferredCommandList::Command::kSetPipelineStateIndirect, sizeof(void*))) =
        repeated.pipeline_handle;
    current_cached_pipeline_ = repeated.pipeline_handle;
    current_external_pipeline_ = nullptr;
  }
  // The viewport, scissor, blend factor and stencil reference are what the
  // last draw recorded in this submission: nothing was recorded since. The
  // register-derived system constants had these inputs in their last
  // computation, and those of textures had the same mask: without textures
  // they cannot have changed.
  if (repeated.used_texture_mask &&
      UpdateSystemConstantTextureValues(repeated.used_texture_mask)) {
    current_constant_buffers_up_to_date_ &= ~kSystemConstantsUpToDate;
  }
  bool drawn = UpdateRepeatedBindings(repeated.vertex_shader, repeated.pixel_shader,
                                      repeated.root_signature) &&
               RequestVertexBuffers(*repeated.vertex_shader);
  if (drawn) {
    SetPrimitiveTopology(repeated.topology);
    drawn = RecordProcessedDraw(result, false, repeated.bucket);
  }
  if (!drawn) {
    repeated.valid = false;
    return RepeatedDrawOutcome::kFailed;
  }
  ++repeated_draw_count_;
  repeated.written_command_count = deferred_command_list_.written_command_count();
  return RepeatedDrawOutcome::kDrawn;
}

bool D3D12CommandProcessor::IssueFullDraw(const PrimitiveProcessor::ProcessingResult* processed) {
  const RegisterFile& regs = *register_file_;
  const std::uint32_t surface_pitch = regs[RB_SURFACE_INFO] & 0x3FFF;
  const std::uint32_t edram_mode = regs[RB_MODECONTROL] & 7;
  RepeatedDraw& repeated = repeated_draw_;
  repeated.valid = false;
  if (repeated_draw_enabled_) repeated.registers.Store(regs);
  const std::uint64_t settings_revision = cvar::SettingsRevision();

  auto* vertex_shader = static_cast<D3D12Shader*>(active_vertex_shader_);
  if (!vertex_shader) return false;
  vertex_shader->AnalyzeUcode(draw_ucode_disasm_buffer_);
  const bool vertex_memexport_used = vertex_shader->is_valid_memexport_used();

  const std::uint32_t guest_primitive = regs[VGT_DRAW_INITIATOR] & 0x3F;
  const bool tessellated = (regs[VGT_OUTPUT_PATH_CNTL] & 3) == 1;
  const bool primitive_polygonal =
      (guest_primitive < 16 && ((0xE0F0u >> guest_primitive) & 1)) ||
      (tessellated && (guest_primitive == 0x11 || guest_primitive == 0x12));
  const bool is_rasterization_done =
      draw_util::IsRasterizationPotentiallyDone(regs, primitive_polygonal);

  if (!surface_pitch && is_rasterization_done) return true;

  D3D12Shader* pixel_shader = nullptr;
  bool pixel_memexport_used = false;
  if (is_rasterization_done) {
    auto* guest_pixel_shader = static_cast<D3D12Shader*>(active_pixel_shader_);
    if (edram_mode == kEdramModeColorDepth && guest_pixel_shader) {
      guest_pixel_shader->AnalyzeUcode(draw_ucode_disasm_buffer_);
      if (draw_util::IsPixelShaderNeededWithRasterization(*guest_pixel_shader, regs, true)) {
        pixel_shader = guest_pixel_shader;
        pixel_memexport_used = pixel_shader->is_valid_memexport_used();
      }
    }
  } else if (!vertex_memexport_used) {
    // Nothing is drawn and nothing is written to memory.
    return true;
  }
  const bool memexport_used = vertex_memexport_used || pixel_memexport_used;

  if (is_rasterization_done && !memexport_used && ShouldSuppressEmulatedDraws()) {
    if (ShouldSuppressPassAtPitch(surface_pitch) ||
        (!pixel_shader && ShouldSuppressExemptDepthOnlyDraws())) {
      return true;
    }
    if (surface_pitch < kCensusPitchCount) {
      const std::uint64_t bit = std::uint64_t(1) << (surface_pitch & 63);
      if (!(suppression_census[surface_pitch >> 6].fetch_or(bit, std::memory_order_relaxed) &
            bit)) {
        QEL_LOG_INFO(log::gpu(), "suppression census: executing draws at surface_pitch={}",
                     surface_pitch);
      }
    }
  }

  if (!BeginSubmission(true)) return false;
  PrimitiveProcessor::ProcessingResult primitive_processing_result;
  if (processed) {
    primitive_processing_result = *processed;
  } else if (!primitive_processor_->Process(primitive_processing_result)) {
    return false;
  }
  if (!primitive_processing_result.host_draw_vertex_count) return true;

  const std::uint32_t normalized_depth_control = draw_util::GetNormalizedDepthControl(regs);
  DxbcShaderTranslator::Modification vertex_modification;
  DxbcShaderTranslator::Modification pixel_modification;
  std::uint32_t normalized_color_mask = 0;
  if (pixel_shader) {
    std::uint32_t param_gen_interpolator = UINT32_MAX;
    const std::uint32_t interpolator_mask =
        vertex_shader->writes_interpolators() &
        pixel_shader->GetInterpolatorInputMask(regs[SQ_PROGRAM_CNTL], regs[SQ_CONTEXT_MISC],
                                               param_gen_interpolator);
    vertex_modification = pipeline_cache_->GetCurrentVertexShaderModification(
        *vertex_shader, primitive_processing_result.host_vertex_shader_type, interpolator_mask);
    pixel_modification = pipeline_cache_->GetCurrentPixelShaderModification(
        *pixel_shader, interpolator_mask, param_gen_interpolator, normalized_depth_control);
    normalized_color_mask =
        draw_util::GetNormalizedColorMask(regs, pixel_shader->writes_color_targets());
  } else {
    vertex_modification = pipeline_cache_->GetCurrentVertexShaderModification(
        *vertex_shader, primitive_processing_result.host_vertex_shader_type, 0);
  }

  if (!render_target_cache_->Update(is_rasterization_done, normalized_depth_control,
                                    normalized_color_mask, *vertex_shader)) {
    return false;
  }
  const bool host_render_targets_used =
      render_target_cache_->GetPath() == RenderTargetCache::Path::kHostRenderTargets;
  std::uint32_t bound_render_target_formats[5] = {};
  const std::uint32_t bound_render_targets =
      host_render_targets_used
          ? render_target_cache_->GetLastUpdateBoundRenderTargets(bound_render_target_formats)
          : 0;

  auto* vertex_translation = static_cast<D3D12Shader::D3D12Translation*>(
      vertex_shader->GetOrCreateTranslation(vertex_modification.value));
  D3D12Shader::D3D12Translation* pixel_translation =
      pixel_shader ? static_cast<D3D12Shader::D3D12Translation*>(
                         pixel_shader->GetOrCreateTranslation(pixel_modification.value))
                   : nullptr;
  void* pipeline_handle = nullptr;
  ID3D12RootSignature* root_signature = nullptr;
  if (!pipeline_cache_->ConfigurePipeline(
          vertex_translation, pixel_translation, primitive_processing_result,
          normalized_depth_control, normalized_color_mask, bound_render_targets,
          bound_render_target_formats, &pipeline_handle, &root_signature)) {
    return false;
  }
  // The record's first field is its state, stored by whichever thread made
  // it; a draw whose state is not there yet is skipped rather than waited
  // for. The root signature is taken again once the state was seen: the
  // creating thread may have replaced it just before storing the state.
  if (QEL_FLAG(async_shader_compilation)) {
    if (!PipelineCache::GetPipelineStateByHandle(pipeline_handle)) return true;
    root_signature = PipelineCache::GetRootSignatureByHandle(pipeline_handle);
  }

  const std::uint32_t used_texture_mask =
      vertex_shader->GetUsedTextureMaskAfterTranslation() |
      (pixel_shader ? pixel_shader->GetUsedTextureMaskAfterTranslation() : 0);
  texture_cache_->RequestTextures(used_texture_mask);

  if (current_cached_pipeline_ != pipeline_handle) {
    // Read through the handle at replay, when every queued creation is done.
    *static_cast<const void**>(deferred_command_list_.WriteCommand(
        DeferredCommandList::Command::kSetPipelineStateIndirect, sizeof(void*))) = pipeline_handle;
    current_cached_pipeline_ = pipeline_handle;
    current_external_pipeline_ = nullptr;
  }

  const bool pixel_shader_writes_depth = pixel_shader && pixel_shader->writes_depth();
  const bool convert_z_to_float24 =
      host_render_targets_used && render_target_cache_->depth_float24_convert_in_pixel_shader();
  ViewportCacheKey viewport_key;
  viewport_key.pa_cl_clip_cntl = regs[PA_CL_CLIP_CNTL];
  viewport_key.pa_cl_vte_cntl = regs[PA_CL_VTE_CNTL];
  viewport_key.pa_su_sc_mode_cntl = regs[PA_SU_SC_MODE_CNTL];
  viewport_key.pa_su_vtx_cntl = regs[PA_SU_VTX_CNTL];
  viewport_key.pa_sc_window_offset = regs[PA_SC_WINDOW_OFFSET];
  viewport_key.normalized_depth_control = normalized_depth_control;
  for (std::uint32_t i = 0; i < 6; ++i) {
    viewport_key.viewport[i] = regs[PA_CL_VPORT_XSCALE + i];
  }
  viewport_key.flags = (convert_z_to_float24 ? 1u : 0u) | (host_render_targets_used ? 2u : 0u) |
                       (pixel_shader_writes_depth ? 4u : 0u);
  viewport_key.rb_depth_info = regs[RB_DEPTH_INFO];
  const std::uint64_t submission = GetCurrentSubmission();
  if (viewport_cache_submission_ != submission ||
      std::memcmp(&viewport_cache_key_, &viewport_key, sizeof(viewport_key))) {
    // No target is larger than a 2D texture, and vkd3d hands the viewport
    // to a Vulkan device that takes no more than that an axis: a larger
    // guest viewport is clamped to it, the pixels inside unchanged.
    constexpr std::uint32_t kViewportMax = D3D12_REQ_TEXTURE2D_U_OR_V_DIMENSION;
    draw_util::GetHostViewportInfo(regs, render_target_cache_->draw_resolution_scale_x(),
                                   render_target_cache_->draw_resolution_scale_y(), true,
                                   kViewportMax, kViewportMax, false, normalized_depth_control, convert_z_to_float24,
                                   host_render_targets_used, pixel_shader_writes_depth,
                                   viewport_cache_info_);
    viewport_cache_key_ = viewport_key;
    viewport_cache_submission_ = submission;
  }
  const draw_util::ViewportInfo& viewport_info = viewport_cache_info_;

  draw_util::Scissor scissor;
  draw_util::GetScissor(regs, scissor);
  scissor.left *= render_target_cache_->draw_resolution_scale_x();
  scissor.width *= render_target_cache_->draw_resolution_scale_x();
  scissor.top *= render_target_cache_->draw_resolution_scale_y();
  scissor.height *= render_target_cache_->draw_resolution_scale_y();

  UpdateFixedFunctionState(viewport_info, scissor, primitive_polygonal, normalized_depth_control);
  UpdateSystemConstantValues(
      memexport_used, primitive_polygonal, primitive_processing_result.host_vertex_shader_type,
      primitive_processing_result.line_loop_closing_index,
      primitive_processing_result.host_shader_index_endian, viewport_info, used_texture_mask, 0, 0,
      normalized_depth_control, normalized_color_mask);
  if (!UpdateBindings(vertex_shader, pixel_shader, root_signature, memexport_used)) {
    return false;
  }

  if (!RequestVertexBuffers(*vertex_shader)) return false;

  memexport_ranges_.clear();
  // Streams whose destination the constants give: with none, the export
  // may write anywhere.
  std::uint32_t memexport_streams_known = 0;
  if (vertex_memexport_used) {
    memexport_streams_known +=
        draw_util::AddMemExportRanges(regs, *vertex_shader, memexport_ranges_);
  }
  if (pixel_memexport_used) {
    memexport_streams_known +=
        draw_util::AddMemExportRanges(regs, *pixel_shader, memexport_ranges_);
  }
  const bool memexport_anywhere = memexport_used && !memexport_streams_known;
  for (const draw_util::MemExportRange& range : memexport_ranges_) {
    const std::uint32_t address = range.base_address_dwords << 2;
    if (!shared_memory_->RequestRange(address, range.size_bytes)) {
      QEL_LOG_ERROR(log::gpu(),
                    "Failed to request memexport stream at 0x{:08X} (size {}) in the shared "
                    "memory",
                    address, range.size_bytes);
      return false;
    }
  }
  if (memexport_anywhere && !shared_memory_->RequestRange(0, kSharedMemorySize)) {
    QEL_LOG_ERROR(log::gpu(),
                  "Failed to request full shared memory residency for unresolved memexport "
                  "destinations");
    return false;
  }

  D3D_PRIMITIVE_TOPOLOGY topology;
  if (!GetHostPrimitiveTopology(primitive_processing_result.host_primitive_type,
                                primitive_processing_result.host_vertex_shader_type, topology)) {
    return false;
  }
  SetPrimitiveTopology(topology);

  perf::DrawBucket bucket = perf::DrawBucket::kMain;
  if (memexport_used) {
    bucket = perf::DrawBucket::kMemExp;
  } else if (edram_mode == kEdramModeDepthOnly) {
    bucket = perf::DrawBucket::kDepth;
  } else if (!pixel_shader) {
    bucket = perf::DrawBucket::kNoPS;
  }

  if (!RecordProcessedDraw(primitive_processing_result, memexport_used, bucket)) return false;

  if (memexport_used) {
    shared_memory_->MarkPendingUAVWrites();
    if (memexport_anywhere) {
      shared_memory_->RangeWrittenByGpu(0, kSharedMemorySize);
    } else {
      for (const draw_util::MemExportRange& range : memexport_ranges_) {
        shared_memory_->RangeWrittenByGpu(range.base_address_dwords << 2, range.size_bytes);
      }
    }
    // Without ranges nothing is known to read back.
    if (IsReadbackMemexportEnabled(QEL_FLAG(d3d12_readback_memexport))) {
      // Summed in 64 bits: the readback buffer is sized by the total, and a
      // wrapped total would make the copies run past its end.
      std::uint64_t total_length = 0;
      for (const draw_util::MemExportRange& range : memexport_ranges_) {
        total_length += range.size_bytes;
      }
      if (total_length > UINT32_MAX) {
        QEL_LOG_ERROR(log::gpu(),
                      "Memory export readback of {} bytes in {} ranges is too large, skipped",
                      total_length, memexport_ranges_.size());
      } else if (total_length) {
        if (QEL_FLAG(readback_memexport_fast)) {
          IssueDraw_MemexportReadbackFastPath(memexport_ranges_, std::uint32_t(total_length));
        } else {
          IssueDraw_MemexportReadbackFullPath(memexport_ranges_, std::uint32_t(total_length));
        }
      }
    }
  }

  // Only what the repeated path can reproduce: memory export writes and
  // reads back, the interlock path marks the EDRAM per draw, suppression
  // follows the native renderer, and an estimate that ran the vertex
  // shader depends on memory and float constants.
  if (repeated_draw_enabled_ && !memexport_used && host_render_targets_used &&
      !render_target_cache_->last_estimate_read_vertices() && system_constant_inputs_valid_ &&
      !ShouldSuppressEmulatedDraws()) {
    repeated.guest_vertex_shader = active_vertex_shader_;
    repeated.guest_pixel_shader = active_pixel_shader_;
    repeated.vertex_shader = vertex_shader;
    repeated.pixel_shader = pixel_shader;
    repeated.submission = submission;
    repeated.frame = frame_current_;
    repeated.settings_revision = settings_revision;
    repeated.render_target_revision = render_target_cache_->state_revision();
    repeated.texture_bindings_revision = texture_cache_->texture_bindings_revision();
    repeated.written_command_count = deferred_command_list_.written_command_count();
    repeated.system_constant_computation_count = system_constant_computation_count_;
    repeated.occlusion_query_active = active_occlusion_query_;
    repeated.occlusion_query_index = active_occlusion_query_index_;
    repeated.primitive_processing_result = primitive_processing_result;
    repeated.used_texture_mask = used_texture_mask;
    repeated.pipeline_handle = pipeline_handle;
    repeated.root_signature = root_signature;
    repeated.topology = topology;
    repeated.bucket = bucket;
    repeated.valid = pending_barriers_.empty();
  }
  return true;
}

bool D3D12CommandProcessor::RecordProcessedDraw(
    const PrimitiveProcessor::ProcessingResult& primitive_processing_result, bool memexport_used,
    perf::DrawBucket bucket) {
  const std::uint64_t submission = GetCurrentSubmission();
  auto transition_shared_memory = [&] {
    if (memexport_used) {
      shared_memory_->TransitionToWriteState();
    } else {
      shared_memory_->TransitionToReadState();
    }
  };
  const std::uint32_t vertex_count = primitive_processing_result.host_draw_vertex_count;
  if (primitive_processing_result.index_buffer_type ==
      PrimitiveProcessor::ProcessedIndexBufferType::kNone) {
    transition_shared_memory();
    SubmitBarriers();
    const std::uint32_t slot = BeginGpuTimestampedDraw(std::uint32_t(bucket));
    auto* arguments = static_cast<DeferredCommandList::DrawInstancedArguments*>(
        deferred_command_list_.WriteCommand(DeferredCommandList::Command::kDrawInstanced,
                                            sizeof(DeferredCommandList::DrawInstancedArguments)));
    arguments->vertex_count_per_instance = vertex_count;
    arguments->instance_count = 1;
    EndGpuTimestampedDraw(slot);
  } else {
    const bool index_16 =
        primitive_processing_result.host_index_format == xenos::IndexFormat::kInt16;
    D3D12_INDEX_BUFFER_VIEW index_buffer_view;
    index_buffer_view.Format = index_16 ? DXGI_FORMAT_R16_UINT : DXGI_FORMAT_R32_UINT;
    // In 64 bits: a guest count near 2^30 32-bit indices must not wrap.
    const std::uint64_t index_bytes = std::uint64_t(vertex_count) * (index_16 ? 2 : 4);
    if (index_bytes > kSharedMemorySize) {
      QEL_LOG_ERROR(log::gpu(), "Index buffer of {} bytes exceeds the shared memory", index_bytes);
      return false;
    }
    index_buffer_view.SizeInBytes = std::uint32_t(index_bytes);
    ID3D12Resource* scratch_index_buffer = nullptr;
    switch (primitive_processing_result.index_buffer_type) {
      case PrimitiveProcessor::ProcessedIndexBufferType::kHostBuiltinForAuto:
      case PrimitiveProcessor::ProcessedIndexBufferType::kHostBuiltinForDMA:
        index_buffer_view.BufferLocation = primitive_processor_->GetBuiltinIndexBufferAddress() +
                                           primitive_processing_result.host_index_buffer_handle;
        break;
      case PrimitiveProcessor::ProcessedIndexBufferType::kHostConverted:
        if (primitive_processing_result.host_index_buffer_handle >=
            primitive_processor_->frame_index_buffer_count()) {
          QEL_LOG_ERROR(log::gpu(), "Converted index buffer {} is not of the current frame",
                        primitive_processing_result.host_index_buffer_handle);
          return false;
        }
        index_buffer_view.BufferLocation = primitive_processor_->GetFrameIndexBufferAddress(
            primitive_processing_result.host_index_buffer_handle);
        break;
      case PrimitiveProcessor::ProcessedIndexBufferType::kGuestDMA:
        if (memexport_used) {
          // The shared memory is a UAV during the draw and cannot be the
          // index buffer at once: the draw reads a copy.
          scratch_index_buffer = RequestScratchGPUBuffer(index_buffer_view.SizeInBytes,
                                                         D3D12_RESOURCE_STATE_COPY_DEST);
          if (!scratch_index_buffer) return false;
          shared_memory_->TransitionToCopySourceState();
          SubmitBarriers();
          deferred_command_list_.D3DCopyBufferRegion(
              scratch_index_buffer, 0, shared_memory_->GetBuffer(),
              primitive_processing_result.guest_index_base, index_buffer_view.SizeInBytes);
          PushTransitionBarrier(scratch_index_buffer, D3D12_RESOURCE_STATE_COPY_DEST,
                                D3D12_RESOURCE_STATE_INDEX_BUFFER);
          index_buffer_view.BufferLocation = scratch_index_buffer->GetGPUVirtualAddress();
        } else {
          index_buffer_view.BufferLocation =
              shared_memory_->GetGpuAddress() + primitive_processing_result.guest_index_base;
        }
        break;
      default:
        return false;
    }
    if (index_buffer_view_cache_submission_ != submission ||
        index_buffer_view_cache_.BufferLocation != index_buffer_view.BufferLocation ||
        index_buffer_view_cache_.SizeInBytes != index_buffer_view.SizeInBytes ||
        index_buffer_view_cache_.Format != index_buffer_view.Format) {
      *static_cast<D3D12_INDEX_BUFFER_VIEW*>(deferred_command_list_.WriteCommand(
          DeferredCommandList::Command::kIASetIndexBuffer, sizeof(D3D12_INDEX_BUFFER_VIEW))) =
          index_buffer_view;
      index_buffer_view_cache_ = index_buffer_view;
      index_buffer_view_cache_submission_ = submission;
    }
    transition_shared_memory();
    SubmitBarriers();
    const std::uint32_t slot = BeginGpuTimestampedDraw(std::uint32_t(bucket));
    auto* arguments = static_cast<DeferredCommandList::DrawIndexedInstancedArguments*>(
        deferred_command_list_.WriteCommand(
            DeferredCommandList::Command::kDrawIndexedInstanced,
            sizeof(DeferredCommandList::DrawIndexedInstancedArguments)));
    arguments->index_count_per_instance = vertex_count;
    arguments->instance_count = 1;
    EndGpuTimestampedDraw(slot);
    if (scratch_index_buffer) {
      ReleaseScratchGPUBuffer(scratch_index_buffer, D3D12_RESOURCE_STATE_INDEX_BUFFER);
    }
  }

  return true;
}

}  // namespace qel::graphics::d3d12
