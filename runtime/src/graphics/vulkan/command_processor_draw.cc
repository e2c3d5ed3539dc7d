// The guest draw: from the register file to one host draw. The order of the
// steps is binding, each relying on the state the earlier ones left: the
// shaders and the primitive first, then samplers and textures, the render
// targets, the pipeline, dynamic state, constants and descriptor sets,
// vertex and memory-export residency, the render pass, and the draw. A draw
// that repeats the previous one with only float constants changed keeps the
// results of the steps that derive from registers, shaders and settings.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "graphics/util/draw.h"
#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/pipeline_cache.h"
#include "graphics/vulkan/primitive_processor.h"
#include "graphics/vulkan/render_target_cache.h"
#include "graphics/vulkan/shader.h"
#include "graphics/vulkan/shared_memory.h"
#include "graphics/vulkan/texture_cache.h"
#include "qel/core/clock.h"
#include "qel/core/logging.h"
#include "qel/graphics/native_guest_output.h"
#include "qel/graphics/register_file.h"

namespace qel::graphics::vulkan {

namespace {

// RB_MODECONTROL bits 0-2.
constexpr std::uint32_t kEdramModeColorDepth = 4;
// Only mode 4 lets IssueFullDraw choose a pixel shader, so draws in this mode always count as
// depth only.
constexpr std::uint32_t kEdramModeDepth = 5;
// Draws in this mode leave through IssueCopy and are never tried as a repetition.
constexpr std::uint32_t kEdramModeCopy = 6;

// 512 MB, the whole range requested and marked as written when a memory export has no known
// destination.
constexpr std::uint32_t kSharedMemorySize = 0x20000000;

// One bit per surface pitch: whether a draw at it was logged as executed
// while native rendering suppresses passes.
std::atomic<std::uint64_t> suppression_census[RenderTargetCache::kMaxSurfacePitch / 64];

// Dropped resolves are logged at most 8 a second, the rest summed up when
// the next window opens. "GPU Commands" only.
std::uint64_t dropped_resolve_window_start = 0;
// Counts the logged and the withheld drops of the open window, so the excess over 8 is the number
// withheld.
std::uint32_t dropped_resolve_window_count = 0;

// Never cleared again, so the warning in IssueFullDraw appears once in the life of the process.
bool index_dma_32bit_warning_logged = false;

// With 12 drops in one window the first 8 are logged and 4 withheld. The first drop a second or
// more after the window opened logs "+4 more" and then its own line as number 1 of the new window.
// If none follows, the 4 go unreported.
void LogDroppedResolve(std::uint32_t surface_pitch, std::uint32_t copy_dest_base) {
  const std::uint64_t now = chrono::Clock::QueryHostUptimeMillis();
  if (now - dropped_resolve_window_start < 1000) {
    if (++dropped_resolve_window_count > 8) return;
  } else {
    if (dropped_resolve_window_count >= 9) {
      QEL_LOG_INFO(log::core(), "readback-window: (+{} more dropped resolves)",
                   dropped_resolve_window_count - 8);
    }
    dropped_resolve_window_start = now;
    dropped_resolve_window_count = 1;
  }
  QEL_LOG_INFO(log::core(),
               "readback-window: resolve DROPPED with suppressed pass (surface_pitch={} "
               "copy_dest=0x{:08X})",
               surface_pitch, copy_dest_base);
}

// Types 0x11 and 0x12 are polygonal only when the low two bits of VGT_OUTPUT_PATH_CNTL are 1.
// Below 16 the mask decides: its set bits are 4 to 7 and 13 to 15, so type 4 passes and type 8
// does not. The range test has to come before the shift, as the field reaches 63 and shifting 32
// bits by more than 31 is undefined.
bool IsPrimitivePolygonal(const RegisterFile& regs) {
  const std::uint32_t type = regs[VGT_DRAW_INITIATOR] & 0x3F;
  if (type == 0x11 || type == 0x12) return (regs[VGT_OUTPUT_PATH_CNTL] & 0b11) == 1;
  // Line, triangle, quad and polygon types; not the rectangle list.
  return type < 16 && ((0xE0F0u >> type) & 1);
}

// Decides whether freshly processed primitives still fit the pipeline and state kept from the
// previous draw. A field of the result that affects any skipped step has to be compared here, or a
// repetition would draw with state made for other values.
bool SameProcessingResult(const PrimitiveProcessor::ProcessingResult& a,
                          const PrimitiveProcessor::ProcessingResult& b) {
  return a.guest_primitive_type == b.guest_primitive_type &&
         a.host_primitive_type == b.host_primitive_type &&
         a.host_vertex_shader_type == b.host_vertex_shader_type &&
         a.tessellation_mode == b.tessellation_mode &&
         a.guest_draw_vertex_count == b.guest_draw_vertex_count &&
         a.host_draw_vertex_count == b.host_draw_vertex_count &&
         a.line_loop_closing_index == b.line_loop_closing_index &&
         a.index_buffer_type == b.index_buffer_type && a.guest_index_base == b.guest_index_base &&
         a.host_index_format == b.host_index_format &&
         a.host_shader_index_endian == b.host_shader_index_endian &&
         a.host_primitive_reset_enabled == b.host_primitive_reset_enabled &&
         a.host_index_buffer_handle == b.host_index_buffer_handle;
}

// Accepts values 0 to 6, 9 and 10. For others IssueFullDraw logs an error and gives up before any
// translation, so a new type has to be admitted here before it can be drawn.
bool IsHostVertexShaderTypeSupported(Shader::HostVertexShaderType type) {
  const std::uint32_t value = std::uint32_t(type);
  return value <= 6 || value == 9 || value == 10;
}

}  // namespace

// IssueFullDraw sets the flag when it leaves out a draw whose pipeline is still pending, so during
// a frame it tells whether such a draw is missing from the image.
void VulkanCommandProcessor::BeginDrawFrame() { frame_placeholder_pipelines_used_ = false; }

void VulkanCommandProcessor::EndDrawFrame() {
  // Not at the opening: the draw that opens a frame has counted itself
  // by then.
  debug_frame_draw_counters_ = {};
  // The guest may rewrite a vertex buffer in place between frames without
  // touching its fetch constant: the next frame's draws request every
  // vertex buffer again, which uploads only the pages written since.
  InvalidateAllVertexBufferResidency();
}

// Tries the short way first and falls back to the full one. A failure in the repetition ends the
// draw and is not tried again in full. The other outcomes tell IssueFullDraw what is already
// known: that the stored registers match, or also that the primitives have been processed.
bool VulkanCommandProcessor::IssueDraw(xenos::PrimitiveType primitive_type,
                                       std::uint32_t index_count,
                                       IndexBufferInfo* /*index_buffer_info*/,
                                       bool major_mode_explicit) {
  // Cleared before anything else, so each path that does not end in a completed repetition leaves
  // the float-constant draw disarmed.
  float_constant_draw_armed_ = false;
  RepeatOutcome outcome = RepeatOutcome::kNotRepeated;
  if (repeated_draw_.valid && repeated_draws_enabled_ &&
      (register_file_->u32(RB_MODECONTROL) & 0b111) != kEdramModeCopy) {
    outcome = IssueRepeatedDraw(primitive_type, index_count, major_mode_explicit);
    if (outcome == RepeatOutcome::kDrawn) return true;
    if (outcome == RepeatOutcome::kFailed) return false;
  }
  return IssueFullDraw(primitive_type, index_count, major_mode_explicit, outcome);
}

// Returns false every time, so a caller can log and fail in one statement. The register fields are
// read at the moment of the call and describe the failing draw.
bool VulkanCommandProcessor::LogDrawFailure(const char* stage, xenos::PrimitiveType primitive_type,
                                            std::uint32_t index_count,
                                            bool major_mode_explicit) const {
  const RegisterFile& regs = *register_file_;
  QEL_LOG_ERROR(log::gpu(),
                "Vulkan IssueDraw failed at {} (prim_type={}, index_count={}, source_select={}, "
                "major_mode={}, explicit_major={}, path_select={}, tess_mode={}, edram_mode={})",
                stage, std::uint32_t(primitive_type), index_count,
                (regs[VGT_DRAW_INITIATOR] >> 6) & 0b11, (regs[VGT_DRAW_INITIATOR] >> 8) & 0b11,
                major_mode_explicit, regs[VGT_OUTPUT_PATH_CNTL] & 0b11, regs[VGT_HOS_CNTL] & 0b11,
                regs[RB_MODECONTROL] & 0b111);
  return false;
}

// The previous ordinary draw again, with only float constants changed: what
// the skipped steps derive from their inputs is kept. Steps whose work
// depends on more (guest memory, the constants) run as always.
VulkanCommandProcessor::RepeatOutcome VulkanCommandProcessor::IssueRepeatedDraw(
    xenos::PrimitiveType primitive_type, std::uint32_t index_count, bool major_mode_explicit) {
  const RegisterFile& regs = *register_file_;
  RepeatableDraw& repeat = repeated_draw_;
  // The registers are compared before the rest because the outcome says whether the stored copy
  // can stay. After a mismatch here IssueFullDraw stores them again; after one below it does not.
  if (!repeat.registers.Matches(regs)) return RepeatOutcome::kNotRepeated;
  // Inputs of the skipped steps that are not registers: shaders compared by pointer, settings and
  // render targets by revision number. Suppression is decided in IssueFullDraw, so a draw that may
  // be suppressed has to go there.
  if (repeat.vertex_shader != active_vertex_shader_ ||
      repeat.active_pixel_shader != active_pixel_shader_ ||
      repeat.primitive_type != primitive_type || repeat.index_count != index_count ||
      repeat.major_mode_explicit != major_mode_explicit ||
      repeat.settings_revision != cvar::SettingsRevision() || !render_target_cache_ ||
      repeat.render_target_revision != render_target_cache_->state_revision() ||
      repeat.occlusion_query_active != active_occlusion_query_ ||
      ShouldSuppressEmulatedDraws()) {
    return RepeatOutcome::kNotRepeatedRegistersMatch;
  }
  const bool counting = QEL_FLAG(vulkan_debug_log_frame_summaries_remaining) > 0;
  DrawDebugCounters& counters = debug_frame_draw_counters_;
  auto count = [counting](std::uint32_t& counter) {
    if (counting) ++counter;
  };
  // Counts the draw as well, because it serves the failures that come before the common count
  // below. Later failures call LogDrawFailure directly, or the draw would be counted twice.
  auto fail = [&](const char* stage) {
    count(counters.draws);
    LogDrawFailure(stage, primitive_type, index_count, major_mode_explicit);
    return RepeatOutcome::kFailed;
  };
  // An open submission in an open frame is what BeginSubmission keeps.
  if ((!submission_open_ || !frame_open_ || device_lost_) && !BeginSubmission(true)) {
    return fail("begin_submission");
  }
  // Has to follow the opening above. A new submission has another number and a fresh command
  // buffer without any bound state, so the remembered draw no longer matches and everything is
  // recorded again in full.
  if (!RepeatedDrawStateIsCurrent()) return RepeatOutcome::kNotRepeatedRegistersMatch;
  // Without guest indices the processing follows from the registers, which
  // are the same. The kept result is read in place, not copied on every
  // draw.
  const PrimitiveProcessor::ProcessingResult* result = &repeat.processing;
  if (!PrimitiveProcessor::IsResultFromRegistersAlone(repeat.processing)) {
    // Guest indices can change in memory while the registers stay the same, so they are processed
    // on each repetition. A different result is not wasted: IssueFullDraw takes it over from
    // repeat_processing_.
    if (!primitive_processor_->Process(repeat_processing_)) return fail("primitive_processing");
    if (!SameProcessingResult(repeat_processing_, repeat.processing)) {
      return RepeatOutcome::kNotRepeatedProcessed;
    }
    result = &repeat_processing_;
  }
  // From here on the draw is finished in this function. The earlier returns to the full path leave
  // the counting to IssueFullDraw.
  count(counters.draws);
  // Stays false until the draw has been recorded. A failure on the way may leave bindings half
  // updated, and the next draw then takes the full path instead of building on them.
  repeat.valid = false;
  memexport_ranges_.clear();
  if (repeat.rasterization_done) count(counters.raster);
  if (repeat.normalized_color_mask) count(counters.color);
  if (repeat.normalized_depth_control & 0b11) count(counters.depth_stencil);
  if (repeat.used_texture_mask) count(counters.textured);
  // Without used textures the request has nothing to bind; a texture
  // outdated meanwhile is rebound by the next draw that samples it.
  if (repeat.used_texture_mask) texture_cache_->RequestTextures(repeat.used_texture_mask);
  // Read after the request, so that bindings it changed show up in the comparison with the
  // revision the last draw saw.
  const std::uint64_t texture_bindings_revision = texture_cache_->texture_bindings_revision();
  // The samplers are still those that the same shaders and registers got in
  // this submission.
  textures_unchanged_ = QEL_FLAG(vulkan_reuse_unchanged_draw_bindings) &&
                        texture_bindings_revision == texture_bindings_revision_seen_;
  texture_bindings_revision_seen_ = texture_bindings_revision;
  // The members derived from registers were last computed from these very
  // inputs; without textures nothing else can have changed.
  if (repeat.used_texture_mask || !system_constant_inputs_valid_ ||
      system_constant_computation_count_ != repeat.system_constant_computation_count) {
    UpdateSystemConstantValues(repeat.primitive_polygonal, *result, repeat.shader_32bit_index_dma,
                               0, repeat.viewport_info, repeat.used_texture_mask,
                               repeat.normalized_depth_control, repeat.normalized_color_mask);
  }
  // The float constant maps are still the shaders': nothing was recorded in
  // this submission since the draw that set them.
  const bool bound =
      repeat.constant_only_bindings
          ? UpdateConstantOnlyBindings(repeat.vertex_float_count, repeat.pixel_float_count)
          : UpdateBindings(repeat.vertex_shader, repeat.pixel_shader);
  if (!bound) {
    LogDrawFailure("update_bindings", primitive_type, index_count, major_mode_explicit);
    return RepeatOutcome::kFailed;
  }
  // Every buffer the shader fetches still resident under the same page
  // invalidations: the request would find nothing to do.
  const bool vertex_buffers_resident =
      shared_memory_->page_invalidation_count() == vertex_buffers_resident_invalidation_count_ &&
      (vertex_buffers_resident_[0] & repeat.vertex_slots[0]) == repeat.vertex_slots[0] &&
      (vertex_buffers_resident_[1] & repeat.vertex_slots[1]) == repeat.vertex_slots[1];
  // Residency is one bit for each fetch slot, and all the slots needed must be set while the
  // others do not matter. With slots 0 and 2 needed, 0b101, a resident mask of 0b111 passes and
  // 0b011 does not. Any page invalidation since the bits were gathered makes all of them doubtful,
  // and the buffers are requested again.
  if (!vertex_buffers_resident &&
      !RequestVertexBuffers(repeat.vertex_shader->constant_register_map().vertex_fetch_bitmap)) {
    return RepeatOutcome::kFailed;
  }
  if (!shared_memory_->IsCurrentUse(VulkanSharedMemory::Usage::kGpuRead)) {
    shared_memory_->Use(VulkanSharedMemory::Usage::kGpuRead);
  }
  VkRenderPass render_pass = render_target_cache_->last_update_render_pass();
  const VulkanRenderTargetCache::Framebuffer* framebuffer =
      render_target_cache_->last_update_framebuffer();
  // No barrier, pass entry or end since a repetition found this pass
  // current: it still is. Otherwise the pass is checked, entered if it must
  // be, and the outcome kept for the next repetition.
  if (pass_state_changes_ != repeat.pass_state_changes || render_pass != repeat.render_pass ||
      framebuffer != repeat.framebuffer) {
    if (!RepeatedPassIsCurrent(render_pass, framebuffer)) {
      SubmitBarriersAndEnterRenderTargetCacheRenderPass(render_pass, framebuffer);
    }
    // The counter is read after the entry, so the next repetition skips the whole check if no pass
    // or barrier has moved it since. If the pass does not compare as current even now, the unknown
    // value makes the next repetition look again.
    repeat.pass_state_changes =
        RepeatedPassIsCurrent(render_pass, framebuffer) ? pass_state_changes_ : kPassStateUnknown;
  }
  if (gpu_timestamps_available_ && gpu_timestamp_buckets_active_ && frame_open_) {
    BeginGpuTimestampedDraw(repeat.bucket);
  }
  // No copied indices are needed: they belong to draws with memory export, which IssueFullDraw
  // never marks as repeatable.
  if (!RecordGuestDraw(*result, repeat.shader_32bit_index_dma, VK_NULL_HANDLE)) {
    LogDrawFailure("unexpected_index_buffer_type", primitive_type, index_count,
                   major_mode_explicit);
    return RepeatOutcome::kFailed;
  }
  // The length of the command stream just after this draw. Whatever is recorded before the next
  // draw makes the length differ, and RepeatedDrawStateIsCurrent then refuses the repetition.
  repeat.command_words = deferred_command_buffer_.words().size();
  repeat.valid = true;
  ++repeated_draw_count_;
  // A completed repetition has confirmed the render pass, which the float-constant draw requires
  // but cannot enter by itself. That is why a full draw alone does not arm it.
  float_constant_draw_armed_ = repeat.float_constant_draw && float_constant_draws_enabled_;
  return RepeatOutcome::kDrawn;
}

// Everything IssueRepeatedDraw would find the same, without the draw state
// registers themselves: the float-constant draw sees them unchanged by
// their revision. The checks IssueRepeatedDraw answers by doing a step
// (entering the pass, requesting vertex buffers, computing the system
// constants, opening a submission) must find that step a no-op here, or
// the draw goes the repetition's way.
// Inline into IssueFloatConstantDraw, its only caller.
[[gnu::always_inline]] inline bool VulkanCommandProcessor::FloatConstantDrawIsCurrent() const {
  // Only compares and changes nothing, so a false answer leaves the remembered draw usable for
  // IssueDraw. The render target cache is tested for null before its revision is read. A valid
  // record implies that a full draw has found the shared memory and the other caches present.
  const RepeatableDraw& repeat = repeated_draw_;
  return repeat.valid && repeat.float_constant_draw && float_constant_draws_enabled_ &&
         repeated_draws_enabled_ && repeat.registers.Current(*register_file_) &&
         repeat.vertex_shader == active_vertex_shader_ &&
         repeat.active_pixel_shader == active_pixel_shader_ && submission_open_ && frame_open_ &&
         !device_lost_ && render_target_cache_ && RepeatedDrawStateIsCurrent() &&
         repeat.settings_revision == cvar::SettingsRevision() &&
         repeat.render_target_revision == render_target_cache_->state_revision() &&
         repeat.occlusion_query_active == active_occlusion_query_ &&
         // Found current by the previous repetition, and not moved since.
         pass_state_changes_ == repeat.pass_state_changes &&
         render_target_cache_->last_update_render_pass() == repeat.render_pass &&
         render_target_cache_->last_update_framebuffer() == repeat.framebuffer &&
         system_constant_inputs_valid_ &&
         system_constant_computation_count_ == repeat.system_constant_computation_count &&
         shared_memory_->page_invalidation_count() ==
             vertex_buffers_resident_invalidation_count_ &&
         (vertex_buffers_resident_[0] & repeat.vertex_slots[0]) == repeat.vertex_slots[0] &&
         (vertex_buffers_resident_[1] & repeat.vertex_slots[1]) == repeat.vertex_slots[1] &&
         shared_memory_->IsCurrentUse(VulkanSharedMemory::Usage::kGpuRead) &&
         !(gpu_timestamps_available_ && gpu_timestamp_buckets_active_) &&
         QEL_FLAG(vulkan_debug_log_frame_summaries_remaining) <= 0 &&
         !ShouldSuppressEmulatedDraws();
}

// The previous draw again with only float constants written since, found
// at the packet level: the stale constant buffers uploaded, the constants
// set written and bound, and the draw.
CommandProcessor::FloatConstantDrawOutcome VulkanCommandProcessor::IssueFloatConstantDraw() {
  // Not taken means that nothing was recorded and the remembered draw is untouched. The draw can
  // still go through IssueDraw, which does the steps this path has no means for, such as entering
  // the pass or opening a submission.
  if (!FloatConstantDrawIsCurrent()) {
    float_constant_draw_armed_ = false;
    return FloatConstantDrawOutcome::kNotTaken;
  }
  RepeatableDraw& repeat = repeated_draw_;
  // Both flags come back only at the end. After a failed binding or draw neither this path nor the
  // repetition is tried until another full draw has succeeded.
  repeat.valid = false;
  float_constant_draw_armed_ = false;
  const std::uint64_t texture_bindings_revision = texture_cache_->texture_bindings_revision();
  textures_unchanged_ = QEL_FLAG(vulkan_reuse_unchanged_draw_bindings) &&
                        texture_bindings_revision == texture_bindings_revision_seen_;
  texture_bindings_revision_seen_ = texture_bindings_revision;
  if (!UpdateFloatConstantDrawBindings(repeat.vertex_float_count, repeat.pixel_float_count)) {
    return FloatConstantDrawOutcome::kFailed;
  }
  // Does what RecordGuestDraw would do for a draw without indices, with the call spared.
  if (repeat.processing.index_buffer_type == PrimitiveProcessor::ProcessedIndexBufferType::kNone) {
    deferred_command_buffer_.CmdVkDraw(repeat.processing.host_draw_vertex_count, 1, 0, 0);
  } else if (!RecordGuestDraw(repeat.processing, repeat.shader_32bit_index_dma, VK_NULL_HANDLE)) {
    return FloatConstantDrawOutcome::kFailed;
  }
  repeat.command_words = deferred_command_buffer_.words().size();
  repeat.valid = true;
  // Counts among the repeated draws too, so the counter below tells how many of those took this
  // shorter way.
  ++repeated_draw_count_;
  ++float_constant_draw_count_;
  float_constant_draw_armed_ = true;
  return FloatConstantDrawOutcome::kDrawn;
}

// Builds the draw from the registers, reusing only what the outcome of the attempted repetition
// vouches for. True also covers draws left out on purpose: those without effect, suppressed ones
// and those waiting for a pipeline; false is a failure. An ordinary draw that returns early leaves
// the remembered draw invalid, so the one after it takes this path too.
bool VulkanCommandProcessor::IssueFullDraw(xenos::PrimitiveType primitive_type,
                                           std::uint32_t index_count, bool major_mode_explicit,
                                           RepeatOutcome repeat_outcome) {
  const RegisterFile& regs = *register_file_;
  const bool counting = QEL_FLAG(vulkan_debug_log_frame_summaries_remaining) > 0;
  auto count = [counting](std::uint32_t& counter) {
    if (counting) ++counter;
  };
  DrawDebugCounters& counters = debug_frame_draw_counters_;
  const std::uint32_t edram_mode = regs[RB_MODECONTROL] & 0b111;
  auto fail = [&](const char* stage) {
    return LogDrawFailure(stage, primitive_type, index_count, major_mode_explicit);
  };
  count(counters.draws);

  const std::uint32_t surface_pitch = regs[RB_SURFACE_INFO] & 0x3FFF;
  // In this mode the packet asks for a resolve and not for geometry, so it leaves here, before any
  // shader is looked at.
  if (edram_mode == kEdramModeCopy) {
    count(counters.copy_resolves);
    if (ShouldSuppressEmulatedDraws() && ShouldSuppressPassAtPitch(surface_pitch)) {
      if (QEL_FLAG(native_render_force_resolve_readback_max_length) > 0) {
        LogDroppedResolve(surface_pitch, regs[RB_COPY_DEST_BASE]);
      }
      // A dropped resolve is a success for the caller. It returns before the remembered draw is
      // touched, since nothing has been recorded.
      return true;
    }
    // The resolve records commands of its own and works on the render targets, so the draw before
    // it can no longer serve as the basis of a repetition.
    repeated_draw_.valid = false;
    BeginGpuTimestampedDraw(perf::DrawBucket::kCopy);
    return IssueCopy();
  }

  RepeatableDraw& repeat = repeated_draw_;
  PrimitiveProcessor::ProcessingResult processing;
  const bool processed = repeat_outcome == RepeatOutcome::kNotRepeatedProcessed;
  // Taken over from the attempted repetition, which processed these same primitives and found a
  // result other than the kept one. The first round of the loop below then skips the processing.
  if (processed) processing = repeat_processing_;
  const bool registers_match = processed ||
                               repeat_outcome == RepeatOutcome::kNotRepeatedRegistersMatch;
  repeat.valid = false;
  // Storing is needless where the attempted repetition compared the registers and found them equal
  // to the stored ones.
  if (repeated_draws_enabled_ && !registers_match) repeat.registers.Store(regs);
  // Read before the settings are used. One changed while the draw is being built makes this number
  // older than the current one, and the next draw is not taken for a repetition.
  const std::uint64_t settings_revision = cvar::SettingsRevision();

  // The vertex shader and its memory export.
  memexport_ranges_.clear();
  draw_memexport_ranges_temp_.clear();
  auto* vertex_shader = static_cast<VulkanShader*>(active_vertex_shader_);
  if (!vertex_shader) return fail("missing_vertex_shader");
  if (!pipeline_cache_ || !primitive_processor_ || !render_target_cache_ || !texture_cache_ ||
      !shared_memory_) {
    QEL_LOG_ERROR(log::gpu(), "VulkanCommandProcessor: Draw without the caches");
    return false;
  }
  const ui::vulkan::VulkanDevice::Properties& device_properties =
      GetVulkanDevice()->properties();
  string::StringBuffer& disasm_buffer = pipeline_cache_->ucode_disasm_buffer();
  // Has to run before the shader is asked about memory export and interpolators, as those answers
  // come from the analysis.
  vertex_shader->AnalyzeUcode(disasm_buffer);
  const bool vertex_memexport = vertex_shader->is_valid_memexport_used();
  // Streams whose destination the constants give: with none, the export
  // may write anywhere.
  std::uint32_t memexport_streams_known = 0;
  if (vertex_memexport) {
    // Vulkan allows storage writes from the vertex stages only with this feature. The draw is
    // refused, as its exports would have nowhere to go.
    if (!device_properties.vertexPipelineStoresAndAtomics) {
      QEL_LOG_ERROR(log::gpu(),
                    "Vertex shader memexport draw encountered without "
                    "vertexPipelineStoresAndAtomics support");
      return false;
    }
    memexport_streams_known +=
        draw_util::AddMemExportRanges(regs, *vertex_shader, draw_memexport_ranges_temp_);
  }

  // Rasterization.
  const bool primitive_polygonal = IsPrimitivePolygonal(regs);
  const bool rasterization_done =
      draw_util::IsRasterizationPotentiallyDone(regs, primitive_polygonal);
  // Without rasterization, memory export is the only thing a draw can leave behind. With neither
  // it succeeds right here, before a submission has been opened for it.
  if (!rasterization_done && !vertex_memexport) {
    count(counters.no_effect);
    return true;
  }

  // The pixel shader, only where its results can land.
  VulkanShader* pixel_shader = nullptr;
  if (rasterization_done && edram_mode == kEdramModeColorDepth && active_pixel_shader_) {
    auto* candidate = static_cast<VulkanShader*>(active_pixel_shader_);
    candidate->AnalyzeUcode(disasm_buffer);
    if (draw_util::IsPixelShaderNeededWithRasterization(*candidate, regs, true)) {
      pixel_shader = candidate;
    }
  }
  bool pixel_memexport = false;
  const std::uint32_t normalized_depth_control = draw_util::GetNormalizedDepthControl(regs);
  // Stays at UINT32_MAX unless a pixel shader's interpolator query gives a position; the vertex
  // shader modification below tests for that value.
  std::uint32_t param_gen_position = UINT32_MAX;
  std::uint32_t interpolator_mask = 0;
  if (pixel_shader) {
    pixel_memexport = pixel_shader->is_valid_memexport_used();
    if (pixel_memexport) {
      if (!device_properties.fragmentStoresAndAtomics) {
        QEL_LOG_ERROR(log::gpu(),
                      "Pixel shader memexport draw encountered without "
                      "fragmentStoresAndAtomics support");
        return false;
      }
      memexport_streams_known +=
          draw_util::AddMemExportRanges(regs, *pixel_shader, draw_memexport_ranges_temp_);
    }
    // Only interpolators that the pixel shader reads and the vertex shader writes are passed on:
    // inputs 0b0111 against outputs 0b0011 leave 0b0011. Both translations receive this one mask,
    // so their interfaces agree.
    interpolator_mask = pixel_shader->GetInterpolatorInputMask(
                            regs[SQ_PROGRAM_CNTL], regs[SQ_CONTEXT_MISC], param_gen_position) &
                        vertex_shader->writes_interpolators();
  }
  const bool depth_only = !pixel_shader;
  const bool memexport_used = vertex_memexport || pixel_memexport;
  // The known streams of both shaders are added up, so a single known one is enough to rely on the
  // list of ranges. Only an export without any counts as able to write the whole shared memory.
  const bool memexport_anywhere = memexport_used && !memexport_streams_known;
  for (const draw_util::MemExportRange& range : draw_memexport_ranges_temp_) {
    memexport_ranges_.push_back({range.base_address_dwords, range.size_bytes});
  }

  // Passes the native renderer draws instead.
  const bool suppression_active = !memexport_used && ShouldSuppressEmulatedDraws();
  // Draws with memory export are never suppressed: what they write to guest memory is more than a
  // part of the image, and later guest work may read it.
  if (suppression_active) {
    if (ShouldSuppressPassAtPitch(surface_pitch) ||
        (depth_only && ShouldSuppressExemptDepthOnlyDraws())) {
      return true;
    }
    if (surface_pitch < RenderTargetCache::kMaxSurfacePitch) {
      const std::uint64_t bit = std::uint64_t(1) << (surface_pitch & 63);
      // The pitch picks a word by its upper bits and a bit by its low six: pitch 80 is bit 16 of
      // word 1. fetch_or returns the word as it was before, so only the first draw at each pitch
      // finds the bit clear and logs.
      if (!(suppression_census[surface_pitch >> 6].fetch_or(bit) & bit)) {
        QEL_LOG_INFO(log::gpu(), "suppression census: executing draws at surface_pitch={}",
                     surface_pitch);
      }
    }
  }

  // Submission, primitives, shaders and samplers; once more after waiting
  // when the samplers ran out.
  VulkanShader::VulkanTranslation* vertex_translation = nullptr;
  VulkanShader::VulkanTranslation* pixel_translation = nullptr;
  bool samplers_unchanged = false;
  // Two rounds at most: the second comes only after a sampler overflow and a wait, and there an
  // overflow is a failure. The submission, the primitives and the translations are gone through
  // again, so that what is used belongs to the submission open after the wait.
  for (bool first_attempt = true;; first_attempt = false) {
    if (!BeginSubmission(true)) return fail("begin_submission");
    if (!(first_attempt && processed) && !primitive_processor_->Process(processing)) {
      return fail("primitive_processing");
    }
    // Nothing is left to draw after processing, which is a success and not an error.
    if (!processing.host_draw_vertex_count) {
      count(counters.no_effect);
      return true;
    }
    // Fans have to arrive here already turned into triangle lists. One that gets through is
    // refused, not handed to the pipeline cache.
    if (processing.host_primitive_type == xenos::PrimitiveType::kTriangleFan) {
      QEL_LOG_ERROR(log::gpu(),
                    "PrimitiveProcessor returned triangle fan for Vulkan draw; expected triangle "
                    "list conversion for D3D12 parity");
      return false;
    }
    if (!IsHostVertexShaderTypeSupported(processing.host_vertex_shader_type)) {
      QEL_LOG_ERROR(log::gpu(), "Unsupported Vulkan host vertex shader type {}",
                    std::uint32_t(processing.host_vertex_shader_type));
      return false;
    }
    const SpirvShaderTranslator::Modification vertex_modification =
        pipeline_cache_->GetCurrentVertexShaderModification(
            *vertex_shader, processing.host_vertex_shader_type, interpolator_mask,
            param_gen_position != UINT32_MAX);
    // One shader can have several translations. The modification value, built from the current
    // state, selects the one to use or has it created.
    vertex_translation = static_cast<VulkanShader::VulkanTranslation*>(
        vertex_shader->GetOrCreateTranslation(vertex_modification.value));
    pixel_translation = nullptr;
    if (pixel_shader) {
      const SpirvShaderTranslator::Modification pixel_modification =
          pipeline_cache_->GetCurrentPixelShaderModification(
              *pixel_shader, interpolator_mask, param_gen_position, normalized_depth_control);
      pixel_translation = static_cast<VulkanShader::VulkanTranslation*>(
          pixel_shader->GetOrCreateTranslation(pixel_modification.value));
    }
    if (!pipeline_cache_->EnsureShadersTranslated(vertex_translation, pixel_translation)) {
      return fail("shader_translation");
    }

    // The previous draw of this submission with the same shaders may have
    // left the very samplers this one needs.
    samplers_unchanged = false;
    // What was acquired earlier holds only within the same submission and for the same pair of
    // shaders. The second round never takes this way, as it exists to acquire samplers that were
    // refused in the first.
    if (first_attempt && QEL_FLAG(vulkan_reuse_unchanged_draw_bindings) &&
        draw_bindings_state_valid_ &&
        draw_bindings_state_submission_ == GetCurrentSubmission() &&
        draw_bindings_state_vertex_shader_ == vertex_shader &&
        draw_bindings_state_pixel_shader_ == pixel_shader) {
      auto stage_unchanged = [this](const VulkanShader* shader, bool is_vertex) {
        const std::vector<std::uint32_t>& parameters = current_sampler_parameters(is_vertex);
        const std::vector<VkSampler>& samplers = current_samplers(is_vertex);
        // A missing stage counts as unchanged only when its lists are empty. Entries left by an
        // earlier pixel shader send the draw through the acquisition below, which clears them.
        if (!shader) return parameters.empty() && samplers.empty();
        const auto& bindings = shader->GetSamplerBindingsAfterTranslation();
        if (parameters.size() != bindings.size() || samplers.size() != bindings.size()) {
          return false;
        }
        for (std::size_t i = 0; i < bindings.size(); ++i) {
          if (samplers[i] == VK_NULL_HANDLE ||
              texture_cache_->GetSamplerParameters(bindings[i]).value != parameters[i]) {
            return false;
          }
        }
        return true;
      };
      samplers_unchanged =
          stage_unchanged(vertex_shader, true) && stage_unchanged(pixel_shader, false);
    }
    if (samplers_unchanged) break;

    std::uint32_t overflowed_samplers = 0;
    for (const bool is_vertex : {true, false}) {
      const VulkanShader* shader = is_vertex ? vertex_shader : pixel_shader;
      std::vector<std::uint32_t>& parameters =
          is_vertex ? current_sampler_parameters_vertex_ : current_sampler_parameters_pixel_;
      std::vector<VkSampler>& samplers =
          is_vertex ? current_samplers_vertex_ : current_samplers_pixel_;
      // The parameters are collected once, and the second round asks for the same ones. It asks
      // again for all of them, including those already granted, because the wait may have changed
      // which samplers exist.
      if (first_attempt) {
        parameters.clear();
        samplers.clear();
        if (shader) {
          for (const auto& binding : shader->GetSamplerBindingsAfterTranslation()) {
            parameters.push_back(texture_cache_->GetSamplerParameters(binding).value);
            samplers.push_back(VK_NULL_HANDLE);
          }
        }
      }
      for (std::size_t i = 0; i < parameters.size(); ++i) {
        VulkanTextureCache::SamplerParameters sampler_parameters;
        sampler_parameters.value = parameters[i];
        bool overflowed = false;
        samplers[i] = texture_cache_->UseSampler(sampler_parameters, overflowed);
        if (samplers[i] != VK_NULL_HANDLE) continue;
        // An overflow does not end the round: the remaining samplers are tried too, so that the
        // wait is for enough of them. If 3 of 10 were refused, the submission awaited is the one
        // after which 3 can be replaced. A refusal without overflow is a failure at once.
        if (first_attempt && overflowed) {
          ++overflowed_samplers;
        } else {
          return fail("sampler_acquisition");
        }
      }
    }
    if (!overflowed_samplers) break;
    // Wait until the least recently used samplers are free to be replaced.
    CheckSubmissionFenceAndDeviceLoss(
        texture_cache_->GetSubmissionToAwaitOnSamplerOverflow(overflowed_samplers));
  }

  // Describes the sampler lists, which are complete at this point. They are compared by the next
  // draw, whatever becomes of this one.
  draw_bindings_state_valid_ = true;
  draw_bindings_state_submission_ = GetCurrentSubmission();
  draw_bindings_state_vertex_shader_ = vertex_shader;
  draw_bindings_state_pixel_shader_ = pixel_shader;

  // A draw that can change neither colour, depth nor a query count.
  const std::uint32_t normalized_color_mask = draw_util::GetNormalizedColorMask(
      regs, pixel_shader ? pixel_shader->writes_color_targets() : 0);
  if (QEL_FLAG(vulkan_skip_inert_no_pixel_draws) && depth_only && !normalized_color_mask &&
      !(normalized_depth_control & 0b11) && !active_occlusion_query_) {
    count(counters.no_effect);
    return true;
  }

  // Textures.
  const std::uint32_t used_texture_mask =
      vertex_shader->GetUsedTextureMaskAfterTranslation() |
      (pixel_shader ? pixel_shader->GetUsedTextureMaskAfterTranslation() : 0);
  if (rasterization_done) count(counters.raster);
  if (normalized_color_mask) count(counters.color);
  if (normalized_depth_control & 0b11) count(counters.depth_stencil);
  if (used_texture_mask) count(counters.textured);
  if (!memexport_ranges_.empty()) count(counters.memexport);
  // Comes after the translation, since only the translated shaders tell which textures are used.
  texture_cache_->RequestTextures(used_texture_mask);
  const std::uint64_t texture_bindings_revision = texture_cache_->texture_bindings_revision();
  // The revision tells of changed textures but not of changed samplers, so both conditions are
  // needed before texture descriptors can count as unchanged.
  textures_unchanged_ =
      samplers_unchanged && texture_bindings_revision == texture_bindings_revision_seen_;
  texture_bindings_revision_seen_ = texture_bindings_revision;

  // The watched background texture, for its trace line below.
  std::uint32_t probe_fetch = UINT32_MAX;
  bool probe_signed = false;
  std::uint32_t probe_base = 0, probe_size = 0;
  const bool probe_found =
      QEL_FLAG(vulkan_debug_log_team_profile_background_draws_remaining) > 0 &&
      texture_cache_->DebugFindTeamProfileBackgroundBinding(used_texture_mask, probe_fetch,
                                                            probe_signed, &probe_base,
                                                            &probe_size);

  // Render targets and the pipeline.
  if (!render_target_cache_->Update(rasterization_done, normalized_depth_control,
                                    normalized_color_mask, *vertex_shader)) {
    return fail("render_target_update");
  }
  VkPipeline pipeline = VK_NULL_HANDLE;
  const VulkanPipelineCache::PipelineLayoutProvider* pipeline_layout = nullptr;
  const void* pipeline_handle = nullptr;
  // A Vulkan pipeline is made for a certain kind of render pass, so the render targets have to be
  // updated first: the key of the pass they chose goes in here.
  if (!pipeline_cache_->ConfigurePipeline(
          vertex_translation, pixel_translation, processing, normalized_depth_control,
          normalized_color_mask, render_target_cache_->last_update_render_pass_key().key,
          pipeline, pipeline_layout, &pipeline_handle)) {
    return fail("configure_pipeline");
  }
  bool pipeline_pending = false;
  pipeline_cache_->GetPipelineAndLayoutByHandle(pipeline_handle, pipeline, pipeline_layout,
                                                &pipeline_pending);
  // With asynchronous compilation an unfinished pipeline means the draw is left out of this frame
  // and reported as a success, so the guest does not stall. Without that setting the pending state
  // is not a reason to skip, and only a null pipeline or layout fails.
  if (QEL_FLAG(async_shader_compilation) && pipeline_pending) {
    frame_placeholder_pipelines_used_ = true;
    count(counters.placeholder);
    return true;
  }
  if (pipeline == VK_NULL_HANDLE || !pipeline_layout) return fail("pipeline_lookup");
  BindGuestGraphicsPipeline(pipeline, pipeline_layout);

  // Viewport and dynamic state.
  const bool host_render_targets =
      render_target_cache_->GetPath() == RenderTargetCache::Path::kHostRenderTargets;
  draw_util::ViewportInfo viewport_info;
  draw_util::GetHostViewportInfo(
      regs, texture_cache_->draw_resolution_scale_x(), texture_cache_->draw_resolution_scale_y(),
      false, device_properties.maxViewportDimensions[0], device_properties.maxViewportDimensions[1],
      true, normalized_depth_control,
      host_render_targets && render_target_cache_->depth_float24_convert_in_pixel_shader(),
      host_render_targets, pixel_shader && pixel_shader->writes_depth(), viewport_info);
  // Follows the binding of the pipeline. Only states that differ from those last recorded, or were
  // marked dirty by another pipeline, need commands, as SetViewport and SetScissor show.
  UpdateDynamicState(viewport_info, primitive_polygonal, normalized_depth_control);

  if (probe_found) {
    auto& remaining = FLAGS_vulkan_debug_log_team_profile_background_draws_remaining_storage_();
    if (remaining.load() > 0) {
      remaining = remaining.load() - 1;
      render_target_cache_->DebugLogLastUpdateRenderTargetsForTeamProfileBackgroundDraw(
          GetCurrentFrame());
      const std::uint32_t scissor_tl = regs[PA_SC_WINDOW_SCISSOR_TL];
      const std::uint32_t scissor_br = regs[PA_SC_WINDOW_SCISSOR_BR];
      QEL_LOG_WARN(
          log::gpu(),
          "Team profile BG Vulkan draw trace: frame={}, fetch={}, signed_view={}, prim={}, "
          "index_count={}, host_vertices={}, used_mask={:08X}, vs={:016X}, ps={:016X}, "
          "color_mask={:X}, depth={}, stencil={}, edram_mode={}, surface_pitch={}, "
          "viewport={}x{}+{},{} z={}..{}, scissor={}..{},{}..{}, texture_base={:08X}+{:X}",
          GetCurrentFrame(), probe_fetch, probe_signed, std::uint32_t(primitive_type),
          index_count, processing.host_draw_vertex_count, used_texture_mask,
          vertex_shader->ucode_data_hash(), pixel_shader ? pixel_shader->ucode_data_hash() : 0,
          normalized_color_mask, (normalized_depth_control & 0b10) != 0,
          (normalized_depth_control & 0b1) != 0, edram_mode, surface_pitch, viewport_info.width,
          viewport_info.height, viewport_info.left, viewport_info.top, viewport_info.z_min,
          viewport_info.z_max, scissor_tl & 0x3FFF, scissor_br & 0x3FFF,
          (scissor_tl >> 16) & 0x3FFF, (scissor_br >> 16) & 0x3FFF, probe_base, probe_size);
    }
  }

  // 32-bit guest indices the device cannot take as an index buffer are
  // fetched by the vertex shader itself.
  const bool guest_dma_32bit = !device_properties.fullDrawIndexUint32 &&
                               processing.index_buffer_type ==
                                   PrimitiveProcessor::ProcessedIndexBufferType::kGuestDMA &&
                               (regs[VGT_DRAW_INITIATOR] & (1u << 11));
  // Only the plain vertex type fetches such indices in the shader. With any other type the warning
  // below is logged once and the draw goes on with the index buffer.
  const bool shader_32bit_index_dma =
      guest_dma_32bit &&
      processing.host_vertex_shader_type == Shader::HostVertexShaderType::kVertex;
  if (guest_dma_32bit && !shader_32bit_index_dma && !index_dma_32bit_warning_logged) {
    index_dma_32bit_warning_logged = true;
    QEL_LOG_WARN(log::gpu(),
                 "Vulkan draw has host vertex shader type {} with guest DMA 32-bit indices on a "
                 "device without fullDrawIndexUint32; expected PrimitiveProcessor to return "
                 "host-converted indices",
                 std::uint32_t(processing.host_vertex_shader_type));
  }

  // Constants and bindings.
  UpdateSystemConstantValues(primitive_polygonal, processing, shader_32bit_index_dma, 0,
                             viewport_info, used_texture_mask, normalized_depth_control,
                             normalized_color_mask);
  // The system constants must be final before this call, which puts the constants and descriptor
  // sets in place for the draw.
  if (!UpdateBindings(vertex_shader, pixel_shader)) return fail("update_bindings");

  // Vertex buffers.
  if (!RequestVertexBuffers(vertex_shader->constant_register_map().vertex_fetch_bitmap)) {
    return false;
  }

  // Memory export destinations.
  std::uint32_t memexport_start = UINT32_MAX, memexport_end = 0;
  std::uint64_t memexport_total_length = 0;
  for (const MemExportRange& range : memexport_ranges_) {
    // Stream addresses count dwords, the shared memory counts bytes: 0x1000 becomes 0x4000.
    const std::uint32_t start = range.base_address_dwords << 2;
    if (!shared_memory_->RequestRange(start, range.length_bytes)) {
      QEL_LOG_ERROR(log::gpu(),
                    "Failed to request memexport stream at 0x{:08X} (size {}) in the shared "
                    "memory",
                    start, range.length_bytes);
      return false;
    }
    // Widens one span over all streams. Streams at 0x4000 with 0x100 bytes and at 0x8000 with
    // 0x200 bytes give 0x4000 to 0x8200.
    memexport_start = std::min(memexport_start, start);
    memexport_end = std::max(memexport_end, std::min(start + range.length_bytes,
                                                     kSharedMemorySize));
    // Adds up the streams themselves without the gaps between them, 0x300 bytes for those two. The
    // sum has 64 bits, so many long streams cannot wrap it before the readback tests its size.
    memexport_total_length += range.length_bytes;
  }
  // Without a known destination each page could be written, so all of the shared memory has to be
  // resident before the draw.
  if (memexport_anywhere && !shared_memory_->RequestRange(0, kSharedMemorySize)) {
    QEL_LOG_ERROR(log::gpu(),
                  "Failed to request full shared memory residency for unresolved memexport "
                  "destinations");
    return false;
  }

  // Memory export reads the guest indices in the shared memory while the
  // draw may overwrite them: the draw reads a copy.
  ScratchBufferAcquisition index_scratch;
  // Only indices read in place from the shared memory are at risk. The built-in and converted ones
  // lie in buffers of the primitive processor, and with the shader fetching them no index buffer
  // is bound at all.
  const bool guest_indices_copied =
      memexport_used &&
      processing.index_buffer_type == PrimitiveProcessor::ProcessedIndexBufferType::kGuestDMA &&
      !shader_32bit_index_dma;
  if (guest_indices_copied) {
    // The exact size of the indices drawn: 300 of 16 bits take 600 bytes, 300 of 32 bits take
    // 1200.
    const VkDeviceSize index_bytes =
        VkDeviceSize(processing.host_draw_vertex_count) *
        (processing.host_index_format == xenos::IndexFormat::kInt32 ? 4 : 2);
    index_scratch = AcquireScratchGpuBuffer(index_bytes, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                            VK_ACCESS_TRANSFER_WRITE_BIT);
    if (index_scratch.buffer() == VK_NULL_HANDLE) {
      return fail("guest_dma_index_scratch_buffer");
    }
    shared_memory_->Use(VulkanSharedMemory::Usage::kGpuRead);
    // Vulkan forbids buffer copies inside a render pass, so the copy is recorded here, with the
    // barriers before it submitted and ahead of the pass entry below.
    SubmitBarriers(true);
    const VkBufferCopy region = {processing.guest_index_base, 0, index_bytes};
    deferred_command_buffer_.CmdVkCopyBuffer(shared_memory_->buffer(), index_scratch.buffer(), 1,
                                             &region);
    // Makes the copied indices visible to the index fetch. The barrier is only queued here and
    // goes out with the others at the pass entry.
    PushBufferMemoryBarrier(index_scratch.buffer(), 0, index_bytes, index_scratch.GetStageMask(),
                            VK_PIPELINE_STAGE_VERTEX_INPUT_BIT, index_scratch.GetAccessMask(),
                            VK_ACCESS_INDEX_READ_BIT);
    // Tells the acquisition how the buffer is used last. When it is released at the end of this
    // function, the next holder's barrier then waits for the index read and not for the copy.
    index_scratch.SetStageMask(VK_PIPELINE_STAGE_VERTEX_INPUT_BIT);
    index_scratch.SetAccessMask(VK_ACCESS_INDEX_READ_BIT);
  }

  if (memexport_used) {
    // Streams wholly outside the shared memory write nothing of it.
    std::pair<std::uint32_t, std::uint32_t> written_range(0, 0);
    if (memexport_anywhere) {
      written_range = {0, kSharedMemorySize};
    } else if (!memexport_ranges_.empty()) {
      written_range = {memexport_start, memexport_end - memexport_start};
    }
    shared_memory_->Use(VulkanSharedMemory::Usage::kDrawReadWrite, written_range);
  } else {
    shared_memory_->Use(VulkanSharedMemory::Usage::kGpuRead);
  }

  SubmitBarriersAndEnterRenderTargetCacheRenderPass(
      render_target_cache_->last_update_render_pass(),
      render_target_cache_->last_update_framebuffer());

  // The first match decides. A draw with memory export and no pixel shader is timed as kMemExp,
  // and one in depth mode as kDepth although it has no pixel shader either.
  perf::DrawBucket bucket = perf::DrawBucket::kMain;
  if (memexport_used) {
    bucket = perf::DrawBucket::kMemExp;
  } else if (edram_mode == kEdramModeDepth) {
    bucket = perf::DrawBucket::kDepth;
  } else if (depth_only) {
    bucket = perf::DrawBucket::kNoPS;
  }
  BeginGpuTimestampedDraw(bucket);

  // A null buffer lets RecordGuestDraw read guest indices straight from the shared memory. The
  // scratch buffer remains acquired until this function returns, after the draw has been recorded.
  if (!RecordGuestDraw(processing, shader_32bit_index_dma,
                       guest_indices_copied ? index_scratch.buffer() : VK_NULL_HANDLE)) {
    return fail("unexpected_index_buffer_type");
  }

  // What the draw exported is GPU data now, read back when asked for.
  for (const MemExportRange& range : memexport_ranges_) {
    // Marks stream by stream, not the merged span, so that the memory between two streams is not
    // taken for data the GPU wrote.
    shared_memory_->RangeWrittenByGpu(range.base_address_dwords << 2, range.length_bytes);
  }
  if (memexport_anywhere) {
    shared_memory_->RangeWrittenByGpu(0, kSharedMemorySize);
  }
  // The length first: the readback policy is a settings lookup.
  if (memexport_total_length && memexport_total_length <= UINT32_MAX &&
      IsReadbackMemexportEnabled(QEL_FLAG(vulkan_readback_memexport))) {
    // Either way the size passed is the sum of the streams. The test above has made sure that it
    // is not zero and fits 32 bits.
    if (QEL_FLAG(readback_memexport_fast)) {
      IssueDraw_MemexportReadbackFastPath(std::uint32_t(memexport_total_length));
    } else {
      IssueDraw_MemexportReadbackFullPath(std::uint32_t(memexport_total_length));
    }
  }

  // Repeatable only where every skipped step is a function of what the
  // repetition compares: not with memory export, the interlock path's
  // per-draw EDRAM marking, an extent estimate that ran the vertex shader,
  // suppression, debug tracing, or a NaN viewport (recorded again by every
  // draw).
  const auto is_nan = [](float value) { return value != value; };
  if (repeated_draws_enabled_ && !memexport_used && !suppression_active && !probe_found &&
      QEL_FLAG(vulkan_debug_log_team_profile_background_draws_remaining) <= 0 &&
      host_render_targets &&
      !render_target_cache_->last_estimate_read_vertices() &&
      !is_nan(dynamic_viewport_.x) && !is_nan(dynamic_viewport_.y) &&
      !is_nan(dynamic_viewport_.width) && !is_nan(dynamic_viewport_.height) &&
      !is_nan(dynamic_viewport_.minDepth) && !is_nan(dynamic_viewport_.maxDepth)) {
    repeat.vertex_shader = vertex_shader;
    // Two pixel shaders are kept. This one is compared with the guest's current shader; the next
    // one is what was really drawn with, null where its results could not land, and is what a
    // repetition binds.
    repeat.active_pixel_shader = active_pixel_shader_;
    repeat.pixel_shader = pixel_shader;
    repeat.primitive_type = primitive_type;
    repeat.index_count = index_count;
    repeat.major_mode_explicit = major_mode_explicit;
    repeat.submission = GetCurrentSubmission();
    repeat.frame = GetCurrentFrame();
    // The number read at the start of the draw, not the current one, so a change made in between
    // still prevents a repetition.
    repeat.settings_revision = settings_revision;
    repeat.render_target_revision = render_target_cache_->state_revision();
    // Taken after the draw was recorded, so the first command that follows already makes the count
    // differ.
    repeat.command_words = deferred_command_buffer_.words().size();
    repeat.occlusion_query_active = active_occlusion_query_;
    repeat.processing = processing;
    repeat.viewport_info = viewport_info;
    repeat.primitive_polygonal = primitive_polygonal;
    repeat.rasterization_done = rasterization_done;
    repeat.shader_32bit_index_dma = shader_32bit_index_dma;
    repeat.normalized_depth_control = normalized_depth_control;
    repeat.normalized_color_mask = normalized_color_mask;
    repeat.used_texture_mask = used_texture_mask;
    const auto binds_nothing = [](const VulkanShader* shader) {
      return !shader || (shader->GetTextureBindingsAfterTranslation().empty() &&
                         shader->GetSamplerBindingsAfterTranslation().empty());
    };
    // Without texture or sampler bindings in either shader only constants can differ between
    // repetitions, and those then take the shorter binding update with just the two float counts
    // below.
    repeat.constant_only_bindings = binds_nothing(vertex_shader) && binds_nothing(pixel_shader);
    repeat.vertex_float_count = vertex_shader->constant_register_map().float_count;
    repeat.pixel_float_count =
        pixel_shader ? pixel_shader->constant_register_map().float_count : 0;
    repeat.render_pass = render_target_cache_->last_update_render_pass();
    repeat.framebuffer = render_target_cache_->last_update_framebuffer();
    // The pass really open after the entry, kept apart from the one asked for above.
    // RepeatedPassIsCurrent compares each with its own counterpart.
    repeat.current_render_pass = render_pass_open_ ? current_render_pass_ : VK_NULL_HANDLE;
    // Not the counter's current value: the first repetition has to check the pass itself, and only
    // then keeps the number.
    repeat.pass_state_changes = kPassStateUnknown;
    const std::uint32_t* fetch_bitmap = vertex_shader->constant_register_map().vertex_fetch_bitmap;
    // Packs three words of 32 slots into two of 64: slot 40 is bit 8 of the second word and
    // becomes bit 40 here, while slot 70 is bit 6 of the third word and stays bit 6 of
    // vertex_slots[1].
    repeat.vertex_slots[0] = fetch_bitmap[0] | (std::uint64_t(fetch_bitmap[1]) << 32);
    repeat.vertex_slots[1] = fetch_bitmap[2];
    repeat.system_constant_computation_count = system_constant_computation_count_;
    repeat.bucket = bucket;
    // The float-constant draw neither requests textures nor processes primitives, so it suits only
    // draws that use no textures and whose processing did not depend on guest indices.
    repeat.float_constant_draw = repeat.constant_only_bindings && !used_texture_mask &&
                                 PrimitiveProcessor::IsResultFromRegistersAlone(processing);
    // Submission, frame and command count were stored just above and match. What this decides is
    // whether a barrier is still pending or a dynamic state still dirty; in either case the next
    // draw has to take the full path.
    repeat.valid = RepeatedDrawStateIsCurrent();
  }
  return true;
}

// Still inside the pass the previous draw entered, with no barrier to
// submit: the entry would do nothing.
bool VulkanCommandProcessor::RepeatedPassIsCurrent(
    VkRenderPass render_pass, const VulkanRenderTargetCache::Framebuffer* framebuffer) const {
  // The last conditions concern the barrier still being gathered, which is not in
  // pending_barriers_ yet. It is empty when it has no stages and its offsets lie at or past the
  // ends of the lists. With 2 buffer barriers listed and its offset at 1, the second one belongs
  // to it, and entering the pass would have to submit it.
  const RepeatableDraw& repeat = repeated_draw_;
  return render_pass == repeat.render_pass && framebuffer == repeat.framebuffer &&
         render_pass_open_ && current_framebuffer_ == repeat.framebuffer &&
         current_render_pass_ == repeat.current_render_pass && pending_barriers_.empty() &&
         !current_pending_barrier_.src_stage_mask && !current_pending_barrier_.dst_stage_mask &&
         current_pending_barrier_.buffer_memory_barriers_offset >=
             pending_barriers_buffer_memory_barriers_.size() &&
         current_pending_barrier_.image_memory_barriers_offset >=
             pending_barriers_image_memory_barriers_.size();
}

bool VulkanCommandProcessor::RepeatedDrawStateIsCurrent() const {
  static constexpr std::array<bool, kDynamicStateCount> kNoneDirty = {};
  // Equal command counts within one submission and frame mean that nothing was recorded since the
  // draw, so its pipeline, descriptor sets and dynamic state are still bound. The pending barrier
  // lists and the dirty flags cover work that was requested but not recorded yet.
  return repeated_draw_.submission == GetCurrentSubmission() &&
         repeated_draw_.frame == GetCurrentFrame() &&
         repeated_draw_.command_words == deferred_command_buffer_.words().size() &&
         pending_barriers_.empty() && pending_barriers_buffer_memory_barriers_.empty() &&
         pending_barriers_image_memory_barriers_.empty() &&
         !std::memcmp(dynamic_state_dirty_.data(), kNoneDirty.data(), sizeof(kNoneDirty));
}

// Records the draw call, preceded by the index buffer binding where one is needed. The pipeline,
// the descriptor sets and the render pass must be in place already. False means an index buffer
// type without a case here, and then nothing has been recorded.
bool VulkanCommandProcessor::RecordGuestDraw(const PrimitiveProcessor::ProcessingResult& processing,
                                             bool shader_32bit_index_dma,
                                             VkBuffer copied_indices) {
  const std::uint32_t vertex_count = processing.host_draw_vertex_count;
  if (processing.index_buffer_type == PrimitiveProcessor::ProcessedIndexBufferType::kNone ||
      shader_32bit_index_dma) {
    // With the shader fetching the indices itself this is a plain draw of as many vertices, and
    // the shader looks up each guest index in the shared memory.
    deferred_command_buffer_.CmdVkDraw(vertex_count, 1, 0, 0);
    return true;
  }
  VkBuffer index_buffer = VK_NULL_HANDLE;
  VkDeviceSize index_offset = 0;
  switch (processing.index_buffer_type) {
    case PrimitiveProcessor::ProcessedIndexBufferType::kHostBuiltinForAuto:
    case PrimitiveProcessor::ProcessedIndexBufferType::kHostBuiltinForDMA:
      index_buffer = primitive_processor_->builtin_index_buffer();
      // The meaning of the handle depends on the type: for the built-in buffer it is the byte
      // offset, while for converted indices the primitive processor looks up both buffer and
      // offset from it.
      index_offset = processing.host_index_buffer_handle;
      break;
    case PrimitiveProcessor::ProcessedIndexBufferType::kHostConverted: {
      const auto converted =
          primitive_processor_->GetConvertedIndexBuffer(processing.host_index_buffer_handle);
      index_buffer = converted.first;
      index_offset = converted.second;
    } break;
    case PrimitiveProcessor::ProcessedIndexBufferType::kGuestDMA:
      if (copied_indices != VK_NULL_HANDLE) {
        // The copy begins with the first index of the draw, so the offset stays 0. In the shared
        // memory the guest base address is itself the offset.
        index_buffer = copied_indices;
      } else {
        index_buffer = shared_memory_->buffer();
        index_offset = processing.guest_index_base;
      }
      break;
    default:
      return false;
  }
  deferred_command_buffer_.CmdVkBindIndexBuffer(
      index_buffer, index_offset,
      processing.host_index_format == xenos::IndexFormat::kInt32 ? VK_INDEX_TYPE_UINT32
                                                                 : VK_INDEX_TYPE_UINT16);
  // The start of the indices is already in the offset of the binding, so the first index and the
  // vertex offset are both 0.
  deferred_command_buffer_.CmdVkDrawIndexed(vertex_count, 1, 0, 0, 0);
  return true;
}

}  // namespace qel::graphics::vulkan
