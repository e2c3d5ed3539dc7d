// The guest's swap: the front buffer (fetch constant 0) becomes the
// presenter's guest output image, through the guest's gamma ramp, with
// optional FXAA and the program's post-processor, or the program's native
// renderer draws that image instead. Also the skipping of frames drawn with
// placeholder pipelines, the per-frame debug summary and the GPU clock
// telemetry line.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/render_target_cache.h"
#include "graphics/vulkan/texture_cache.h"
#include "qel/core/logging.h"
#include "qel/graphics/graphics_system.h"
#include "qel/graphics/native_guest_output.h"
#include "qel/graphics/nvidia_app_profile.h"
#include "qel/graphics/registers.h"
#include "qel/graphics/video_mode.h"
#include "qel/system/video_mode.h"
#include "qel/ui/vulkan/vulkan_presenter.h"
#include "qel/ui/vulkan/vulkan_util.h"

namespace qel::graphics::vulkan {

namespace {

// One ramp area: the 256-entry table, then the PWL ramp.
constexpr std::uint32_t kGammaRampTableSize = 256 * 4;
// Three colour channels of 128 four-byte entries, 1536 bytes.
constexpr std::uint32_t kGammaRampPwlSize = 128 * 3 * 4;
// 1024 + 1536 = 2560 bytes. Area n starts at n * 2560 and its PWL half 1024 bytes later, so the
// PWL ramp of area 2 begins at byte 6144.
constexpr std::uint32_t kGammaRampAreaSize = kGammaRampTableSize + kGammaRampPwlSize;
// The upload in RefreshGuestOutputForSwap copies these byte counts straight out of the register
// arrays. If an entry type or count changed without the constants, the copy would overrun the
// array or leave part of the ramp stale, so the build stops instead.
static_assert(sizeof(reg::DC_LUT_30_COLOR) * CommandProcessor::kGammaRamp256EntryCount ==
              kGammaRampTableSize);
static_assert(sizeof(reg::DC_LUT_PWL_DATA) * CommandProcessor::kGammaRampPWLEntryCount * 3 ==
              kGammaRampPwlSize);

// Colour aspect, mip 0, layer 0. Both the output image and the FXAA source image are transitioned
// with it.
constexpr VkImageSubresourceRange kColorRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
// The compute and graphics paths read the same ramp buffer, and the path can differ between swaps,
// so the barriers around a ramp copy name both stages.
constexpr VkPipelineStageFlags kRampReadStages =
    VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;

// Process-wide, "GPU Commands" only.
struct SwapDiagnostics {
  bool placeholder_skip_logged = false;
  bool fxaa_image_failure_logged = false;
  // Shared by two messages, with and without the red/blue variant, so whichever case comes first
  // silences the other.
  bool fxaa_pipelines_missing_logged = false;
  bool compute_fallback_missing_logged = false;
  bool graphics_fallback_missing_logged = false;
  bool scale_mismatch_logged = false;
  bool scale_sizing_logged = false;
  bool unscaled_source_logged = false;
  // Advances on every telemetry call while the interval is positive, including calls that take no
  // sample.
  std::uint32_t clock_frames_since_line = 0;
  std::uint32_t clock_sample_countdown = 0;
  // The clock in the last printed line, not in the last sample, so a slow drift adds up until it
  // is large enough to report.
  std::uint32_t clock_last_sm_mhz = 0;
  // No ordinary performance state equals this value, so the first valid sample counts as a state
  // change and prints a line.
  std::uint32_t clock_last_performance_state = UINT32_MAX;
};
SwapDiagnostics swap_diagnostics;

// Logs once per process while the flag is clear.
template <typename... Args>
void WarnOnce(bool& logged, fmt::format_string<Args...> format, Args&&... args) {
  // The caller's arguments are evaluated even when the message is suppressed, so they should stay
  // cheap.
  if (logged) return;
  logged = true;
  QEL_LOG_WARN(log::gpu(), format, std::forward<Args>(args)...);
}

// Counts the compute groups that cover a size: 1280 over 16 gives 80, and 721 over 8 gives 91, the
// last group being partly outside the image. The divisor must not be zero.
std::uint32_t DivideRoundUp(std::uint32_t value, std::uint32_t divisor) {
  return (value + divisor - 1) / divisor;
}

}  // namespace

// Arms each one-time warning again and drops the telemetry baseline, so the next valid clock
// sample prints a line. The interval flag lives elsewhere, so telemetry that switched itself off
// stays off.
void VulkanCommandProcessor::ResetSwapDiagnostics() { swap_diagnostics = SwapDiagnostics(); }

// The packet's size scaled by the resolution ratio, rounded to nearest.
std::uint32_t VulkanCommandProcessor::GetActiveSwapSize(std::uint32_t packet,
                                                        std::uint32_t scaled,
                                                        std::uint32_t unscaled) {
  // A zero means the size is unknown. Without a scaled size there is no ratio to apply, so the
  // packet's size wins, then the unscaled one, and the result is zero if all three are.
  if (!scaled) return packet ? packet : unscaled;
  const std::uint32_t size = packet ? packet : unscaled;
  if (!size) return scaled;
  // The packet is in unscaled guest pixels, but the ratio can't be formed without the unscaled
  // size, so the value is just kept within the texture.
  if (!unscaled) return std::min(size, scaled);
  // Adding half the divisor rounds to nearest: packet 701 of 720 unscaled at 1080 scaled is 1051.5
  // and becomes 1052. The 64-bit product can't overflow, and a packet larger than the texture is
  // cut to the texture first.
  const std::uint64_t ratio =
      (std::uint64_t(std::min(size, unscaled)) * scaled + unscaled / 2) / unscaled;
  // A tiny packet on a downscaled source can round to zero, for instance 1 of 4 unscaled at 1
  // scaled, so the result is held between 1 and the scaled size.
  return std::uint32_t(std::min<std::uint64_t>(scaled, std::max<std::uint64_t>(1, ratio)));
}

// Clears the resolve totals and records that the summary line in IssueSwap prints. The draw
// counters printed beside them are not touched here.
void VulkanCommandProcessor::ResetFrameDebugStatistics() {
  debug_frame_resolve_count_ = 0;
  debug_frame_scaled_resolve_count_ = 0;
  debug_frame_resolve_bytes_ = 0;
  for (DebugResolveRecord& record : debug_frame_resolves_) record = {};
}

// Called once per swap that has a presenter. It samples on every fifteenth call and prints when
// the performance state changed, the clock moved by more than a fifth, or the interval has run
// out.
void VulkanCommandProcessor::LogGpuClockTelemetry() {
  // A reference to the flag's own storage, because a failed sample writes zero back to it below.
  auto& interval = FLAGS_vulkan_gpu_clock_log_interval_frames_storage_();
  if (interval.load() <= 0) return;
  SwapDiagnostics& d = swap_diagnostics;
  ++d.clock_frames_since_line;
  // Set to 15 by a sample, the countdown takes 14 calls to reach 1, and the next call samples
  // again. The interval is therefore tested on sampled calls alone: an interval of 20 frames
  // prints after 30.
  if (d.clock_sample_countdown >= 2) {
    --d.clock_sample_countdown;
    return;
  }
  d.clock_sample_countdown = 15;
  const GpuClockSample sample = SampleGpuClocks();
  if (!sample.valid) {
    // Nothing to read on this host: stop asking for the rest of the run.
    interval = 0;
    return;
  }
  const bool state_changed = sample.performance_state != d.clock_last_performance_state;
  // The larger value is subtracted from by hand, since an unsigned difference would wrap when the
  // clock drops.
  const std::uint32_t delta = sample.sm_clock_mhz > d.clock_last_sm_mhz
                                  ? sample.sm_clock_mhz - d.clock_last_sm_mhz
                                  : d.clock_last_sm_mhz - sample.sm_clock_mhz;
  // True above a 20% change. From 1500 MHz a move of 300 gives 1500 > 1500 and stays quiet, while
  // 301 gives 1505 and prints. With a baseline of zero, any nonzero clock counts as a move.
  const bool clock_moved = std::uint64_t(5) * delta > d.clock_last_sm_mhz;
  const bool due = d.clock_frames_since_line >= std::uint32_t(interval.load());
  if (!state_changed && !clock_moved && !due) return;
  QEL_LOG_INFO(log::gpu(),
               "Vulkan GPU clocks: sm={}MHz mem={}MHz pstate=P{} util={}% memutil={}% "
               "throttle={:#x}",
               sample.sm_clock_mhz, sample.memory_clock_mhz, sample.performance_state,
               sample.gpu_utilization_percent, sample.memory_utilization_percent,
               sample.clock_throttle_reasons);
  // The baselines move with a printed line and not with each sample, so the next comparison is
  // against what the log last showed.
  d.clock_frames_since_line = 0;
  d.clock_last_sm_mhz = sample.sm_clock_mhz;
  d.clock_last_performance_state = sample.performance_state;
}

// Runs the guest's swap from start to end: it opens the submission, decides whether a frame with
// placeholder draws is shown, fetches the source texture, works out the output and display sizes,
// and hands the presenter a callback that records the actual drawing. The early returns differ in
// whether a submission is open at that point, so a new one must be placed with that in mind.
void VulkanCommandProcessor::IssueSwap(std::uint32_t frontbuffer_ptr,
                                       std::uint32_t frontbuffer_width,
                                       std::uint32_t frontbuffer_height) {
  // Every vertex fetch slot asks for its range from shared memory again;
  // the cached ranges stay.
  vertex_buffers_resident_[0] = 0;
  // Both words are cleared ahead of the early returns, so a swap that presents nothing still makes
  // the next frame request its vertex ranges.
  vertex_buffers_resident_[1] = 0;

  if (!graphics_system_) return;
  ui::Presenter* presenter = graphics_system_->presenter();
  if (!presenter) {
    QEL_LOG_ERROR(log::gpu(), "PLLOG_GPU PRESENT: NO PRESENTER");
    return;
  }

  LogGpuClockTelemetry();

  if (!BeginSubmission(true)) {
    QEL_LOG_ERROR(log::gpu(), "PLLOG_GPU PRESENT: BeginSubmission FAILED");
    return;
  }

  // Both flags must be on as well. With either off, a frame with placeholder draws is presented
  // like any other and also resets the skip streak below.
  const bool placeholder = QEL_FLAG(async_shader_compilation) &&
                           QEL_FLAG(vulkan_async_skip_incomplete_frames) &&
                           frame_placeholder_pipelines_used_;

  auto& remaining = FLAGS_vulkan_debug_log_frame_summaries_remaining_storage_();
  const std::int32_t summaries = remaining.load();
  if (summaries > 0) {
    // The lower bound of 1 keeps the modulo in the next test from dividing by zero.
    const std::int32_t interval =
        std::max<std::int32_t>(1, QEL_FLAG(vulkan_debug_frame_summary_interval_frames));
    // With an interval of 60, a countdown at 130 prints at 120, 60 and so on. Frames with
    // placeholder draws print whatever the count is, so they can't fall between two lines.
    if (summaries == 3600 || summaries == 36000 || summaries % interval == 0 || placeholder ||
        debug_frame_draw_counters_.placeholder) {
      const DrawDebugCounters& c = debug_frame_draw_counters_;
      // The message reads entries 0 to 5 regardless of how many resolves the frame made, so the
      // array must keep at least six records.
      const DebugResolveRecord* r = debug_frame_resolves_;
      QEL_LOG_WARN(log::gpu(),
                   "Vulkan debug frame summary: frame={}, remaining={}, frontbuffer={:08X} {}x{}, "
                   "draws={}, copy_resolves={}, raster={}, color={}, depth_stencil={}, "
                   "textured={}, memexport={}, no_effect={}, placeholder={}, resolve_ranges={}, "
                   "scaled_resolve_ranges={}, resolve_bytes={}, resolve0={:08X}+{:X}{}, "
                   "resolve1={:08X}+{:X}{}, resolve2={:08X}+{:X}{}, resolve3={:08X}+{:X}{}, "
                   "resolve4={:08X}+{:X}{}, resolve5={:08X}+{:X}{}, skip_present={}",
                   frame_current_, summaries, frontbuffer_ptr, frontbuffer_width,
                   frontbuffer_height, c.draws, c.copy_resolves, c.raster, c.color,
                   c.depth_stencil, c.textured, c.memexport, c.no_effect, c.placeholder,
                   debug_frame_resolve_count_, debug_frame_scaled_resolve_count_,
                   debug_frame_resolve_bytes_, r[0].address, r[0].length, r[0].scaled ? "s" : "",
                   r[1].address, r[1].length, r[1].scaled ? "s" : "", r[2].address, r[2].length,
                   r[2].scaled ? "s" : "", r[3].address, r[3].length, r[3].scaled ? "s" : "",
                   r[4].address, r[4].length, r[4].scaled ? "s" : "", r[5].address, r[5].length,
                   r[5].scaled ? "s" : "", placeholder);
    }
    // Counts down per swap examined, whether or not a line was printed, and the summaries end at
    // zero.
    remaining = summaries - 1;
  }

  if (placeholder) {
    const std::int32_t limit = QEL_FLAG(vulkan_async_placeholder_max_consecutive_skips);
    // A limit of zero or less skips for as long as placeholders are in use. With a limit of 3,
    // three frames in a row are dropped and the fourth is shown. The counter then stays at 3, so
    // later placeholder frames are shown too until a frame without them resets it.
    if (limit <= 0 || async_placeholder_consecutive_skips_ < std::uint32_t(limit)) {
      ++async_placeholder_consecutive_skips_;
      WarnOnce(swap_diagnostics.placeholder_skip_logged,
               "Skipping Vulkan frame presentation due to async placeholder draw usage in this "
               "frame");
      // Skipping leaves out the presentation alone. The submission opened above is still ended, so
      // the guest's recorded work goes ahead.
      EndSubmission(true);
      return;
    }
    // One message per streak, unlike WarnOnce: the flag is cleared again by the first frame
    // without placeholders.
    if (!async_placeholder_present_logged_) {
      async_placeholder_present_logged_ = true;
      QEL_LOG_WARN(log::gpu(),
                   "Presenting Vulkan frames with async placeholder draws after {} consecutive "
                   "skips to avoid a persistent black screen",
                   async_placeholder_consecutive_skips_);
    }
  } else {
    async_placeholder_consecutive_skips_ = 0;
    async_placeholder_present_logged_ = false;
  }

  if (!texture_cache_) return;
  // They start at zero because GetActiveSwapSize reads zero as unknown and falls back to whichever
  // size it does have.
  std::uint32_t scaled_width = 0, scaled_height = 0, unscaled_width = 0, unscaled_height = 0;
  xenos::TextureFormat format = xenos::TextureFormat::k_8_8_8_8;
  bool red_blue_swapped = false;
  const VkImageView swap_view =
      texture_cache_->RequestSwapTexture(scaled_width, scaled_height, format, &unscaled_width,
                                         &unscaled_height, &red_blue_swapped);
  if (!swap_view) {
    // The submission stays open for the work that follows.
    QEL_LOG_ERROR(log::gpu(), "PLLOG_GPU PRESENT: swap_texture_view=NULL");
    return;
  }

  // Not const like the height, because the wide-aspect adjustment below may change the width.
  std::uint32_t width = GetActiveSwapSize(frontbuffer_width, scaled_width, unscaled_width);
  const std::uint32_t height = GetActiveSwapSize(frontbuffer_height, scaled_height, unscaled_height);
  // Used for the warning below and nothing else. An unknown unscaled size counts as not scaled.
  const bool source_scaled = unscaled_width && unscaled_height &&
                             (unscaled_width != scaled_width || unscaled_height != scaled_height);
  const std::uint32_t texture_scale_x = texture_cache_->draw_resolution_scale_x();
  const std::uint32_t texture_scale_y = texture_cache_->draw_resolution_scale_y();
  if (texture_scale_x >= 2 || texture_scale_y >= 2) {
    // Without a render target cache the texture cache's own scale is compared with itself, so no
    // mismatch is reported.
    const std::uint32_t target_scale_x =
        render_target_cache_ ? render_target_cache_->draw_resolution_scale_x() : texture_scale_x;
    const std::uint32_t target_scale_y =
        render_target_cache_ ? render_target_cache_->draw_resolution_scale_y() : texture_scale_y;
    if (target_scale_x != texture_scale_x || target_scale_y != texture_scale_y) {
      WarnOnce(swap_diagnostics.scale_mismatch_logged,
               "Vulkan draw-scale mismatch: texture cache is {}x{}, render target cache is {}x{}",
               texture_scale_x, texture_scale_y, target_scale_x, target_scale_y);
    }
    WarnOnce(swap_diagnostics.scale_sizing_logged,
             "Vulkan draw-scale swap sizing: packet={}x{}, src_scaled={}x{}, src_unscaled={}x{}, "
             "active={}x{}",
             frontbuffer_width, frontbuffer_height, scaled_width, scaled_height, unscaled_width,
             unscaled_height, width, height);
    if (!source_scaled) {
      WarnOnce(swap_diagnostics.unscaled_source_logged,
               "Vulkan draw resolution scaling is enabled, but the swap source is unscaled "
               "({}x{}). This title may be presenting from an unscaled resolve path.",
               scaled_width, scaled_height);
    }
  }
  QEL_LOG_DEBUG(log::gpu(),
                "PLLOG_GPU PRESENT: swap_texture_view={:p} packet_size={}x{} src_size={}x{} "
                "src_unscaled={}x{} guest_output_size={}x{} format={}",
                static_cast<const void*>(swap_view), frontbuffer_width, frontbuffer_height,
                scaled_width, scaled_height, unscaled_width, unscaled_height, width, height,
                std::uint32_t(format));

  system::X_VIDEO_MODE video_mode;
  QueryGuestVideoMode(video_mode);
  // Raised to at least 1 so that a video mode with an empty dimension doesn't give the presenter a
  // zero display size.
  std::uint32_t display_width = std::max<std::uint32_t>(1, video_mode.display_width);
  std::uint32_t display_height = std::max<std::uint32_t>(1, video_mode.display_height);
  const bool widened =
      ApplyNativeGuestOutputWideAspect(width, height, display_width, display_height);

  // Filled by position, so the order must follow the fields of SwapRefresh. The post effect is
  // read here once, which gives the whole refresh a single value even if the setting changes
  // meanwhile.
  const SwapRefresh swap = {width,
                            height,
                            display_width,
                            display_height,
                            std::uint32_t(format),
                            swap_view,
                            GetSwapPostEffectInForce(),
                            red_blue_swapped,
                            widened};
  // The callback holds references to locals of this call, so it must run before RefreshGuestOutput
  // returns and must not be stored for later.
  presenter->RefreshGuestOutput(
      width, height, display_width, display_height,
      [this, &swap](ui::Presenter::GuestOutputRefreshContext& context) {
        return RefreshGuestOutputForSwap(swap, context);
      });
  // A completed refresh has already ended the submission itself. This call covers the other
  // outcomes, such as a refresh that returned early because no framebuffer could be made.
  EndSubmission(true);
}

// Picks which of the three ramp areas the CPU may overwrite for this frame. When the shaders read
// the mapped buffer directly, an area still read by an unfinished frame would change under it, so
// the areas used by the last two frames are ruled out.
std::uint32_t VulkanCommandProcessor::ChooseGammaRampArea(std::uint32_t swap_frame,
                                                          bool pwl) const {
  // With a separate upload buffer the areas are just staging space, one per frame slot, and the
  // shaders read another buffer whose update is ordered by barriers on the GPU.
  if (gamma_ramp_upload_buffer_) return swap_frame;
  // The frame N - 3 whose slot this is has completed before frame N opened;
  // frames N - 1 and N - 2 may still read their areas.
  const std::uint32_t kind = pwl ? 1 : 0;
  // Adding 2 modulo 3 steps back one slot, and adding 1 steps back two, without unsigned wrap. The
  // table and the PWL ramp are tracked apart because they occupy different bytes of an area.
  const std::uint32_t previous = gamma_ramp_area_read_[(swap_frame + 2) % 3][kind];
  const std::uint32_t before_previous = gamma_ramp_area_read_[(swap_frame + 1) % 3][kind];
  // For slot 0, if both earlier frames read area 0, that area is refused and area 1 is returned.
  // An entry of UINT32_MAX matches no area and so rules nothing out.
  for (std::uint32_t offset = 0; offset < kMaxFramesInFlight; ++offset) {
    const std::uint32_t area = (swap_frame + offset) % kMaxFramesInFlight;
    if (area != previous && area != before_previous) return area;
  }
  return swap_frame;
}

// Keeps up to three framebuffers, looked up by the version of the output image. On a miss it fills
// a free entry or evicts the least recently used one, and it returns null if creation fails. The
// pointer refers to the cache itself, and the caller must stamp last_use_submission when it
// records a use.
VulkanCommandProcessor::SwapFramebuffer* VulkanCommandProcessor::GetSwapFramebuffer(
    VkImageView view, std::uint64_t version, std::uint32_t width, std::uint32_t height) {
  for (SwapFramebuffer& entry : swap_framebuffers_) {
    // The view and the size are not compared, so a version must stand for one image, view and
    // size.
    if (entry.framebuffer && entry.version == version) return &entry;
  }
  auto unused = [](const SwapFramebuffer& entry) {
    // A framebuffer that was created but not stamped with a submission counts as unused too, since
    // no command refers to it.
    return !entry.framebuffer || !entry.last_use_submission;
  };
  SwapFramebuffer* chosen = nullptr;
  for (std::uint32_t index : {2u, 1u, 0u}) {
    if (unused(swap_framebuffers_[index])) {
      chosen = &swap_framebuffers_[index];
      break;
    }
  }
  if (!chosen) {
    // Oldest use wins and ties keep the lower index: with last uses 7, 5 and 9, entry 1 is
    // replaced.
    chosen = swap_framebuffers_[1].last_use_submission < swap_framebuffers_[0].last_use_submission
                 ? &swap_framebuffers_[1]
                 : &swap_framebuffers_[0];
    if (swap_framebuffers_[2].last_use_submission < chosen->last_use_submission) {
      chosen = &swap_framebuffers_[2];
    }
  }
  const ui::vulkan::VulkanDevice* vulkan_device = GetVulkanDevice();
  const auto& dfn = vulkan_device->functions();
  const VkDevice device = vulkan_device->device();
  if (chosen->framebuffer) {
    // Vulkan forbids destroying a framebuffer while pending commands use it, so one whose last
    // submission hasn't completed is queued for later. An unstamped entry has 0 here and is
    // destroyed at once.
    if (chosen->last_use_submission <= GetCompletedSubmission()) {
      dfn.vkDestroyFramebuffer(device, chosen->framebuffer, nullptr);
    } else {
      DestroyWhenSubmissionCompleted(chosen->framebuffer);
    }
    *chosen = SwapFramebuffer();
  }
  VkFramebufferCreateInfo info = {};
  info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
  info.renderPass = swap_apply_gamma_render_pass_;
  info.attachmentCount = 1;
  info.pAttachments = &view;
  info.width = width;
  info.height = height;
  info.layers = 1;
  if (dfn.vkCreateFramebuffer(device, &info, nullptr, &chosen->framebuffer) != VK_SUCCESS) {
    // Leaves the entry empty, so a later call neither matches it nor destroys a bad handle.
    chosen->framebuffer = VK_NULL_HANDLE;
    QEL_LOG_ERROR(log::gpu(), "Failed to create the Vulkan framebuffer for presentation");
    return nullptr;
  }
  chosen->version = version;
  chosen->last_use_submission = 0;
  return chosen;
}

// Records the drawing of one frame into the presenter's image. The native renderer is tried first,
// then the compute gamma pass with optional FXAA, then the graphics gamma pass. Both gamma paths
// leave the image in the shader-read layout, after which the post-processor may run. It returns
// true once the commands are recorded and the submission has been ended.
bool VulkanCommandProcessor::RefreshGuestOutputForSwap(
    const SwapRefresh& swap, ui::Presenter::GuestOutputRefreshContext& base_context) {
  // An unchecked downcast: the presenter calling this has to be the Vulkan one.
  auto& context =
      static_cast<ui::vulkan::VulkanPresenter::VulkanGuestOutputRefreshContext&>(base_context);
  if (!BeginSubmission(true)) return false;
  // The slot selects the descriptor sets and the ramp tracking entry of this frame. Frame 10 with
  // three frames in flight uses slot 1, last used by frame 7.
  const std::uint32_t swap_frame = std::uint32_t(frame_current_ % kMaxFramesInFlight);
  // These two source formats take the PWL ramp; other formats take the 256-entry table. The choice
  // also decides the ramp offset, the pipelines and whether the output is 8-bit.
  const bool pwl = swap.format == 7 || swap.format == 54;
  const bool fxaa_requested = swap.post_effect == SwapPostEffect::kFxaa ||
                              swap.post_effect == SwapPostEffect::kFxaaExtreme;
  const std::uint32_t width = swap.output_width, height = swap.output_height;

  auto native_context = [&] {
    NativeGuestOutputRenderContext native;
    native.api = NativeGuestOutputRenderContext::kApiVulkan;
    native.output_width = width;
    native.output_height = height;
    native.display_width = swap.display_width;
    native.display_height = swap.display_height;
    native.device = GetOrCreateNativeRhiDevice();
    return native;
  };

  if (HasNativeGuestOutputRenderer()) {
    // Goes by the requested effect, as FXAA availability hasn't been checked yet. If the native
    // renderer declines, the value is set again below from what will really run.
    context.SetIs8Bit(!pwl && !fxaa_requested);
    NativeGuestOutputRenderContext native = native_context();
    native.cmd = NativeRhiBeginFrame(native.device, context.image(), context.image_view(),
                                     context.image_ever_written_previously(), width, height,
                                     &native.output);
    BeginGpuTimestampedDraw(perf::DrawBucket::kNative);
    const bool drew = TryRenderNativeGuestOutput(native);
    // Closes the native frame whether or not the renderer drew, to pair with NativeRhiBeginFrame.
    NativeRhiEndFrame(native.device);
    if (drew) {
      // The program's submission step runs once the frame is on the queue
      // (the VR bridge copies the output from it), told whether it got
      // there.
      const bool submitted = EndSubmission(true);
      InvokeNativeGuestOutputSubmissionCallback(native, submitted);
      return true;
    }
    // A renderer that declined is still told, with false, so each attempt gets exactly one
    // callback.
    InvokeNativeGuestOutputSubmissionCallback(native, false);
    // The emulated front buffer does not fill a widened output.
    if (swap.widened) return false;
  }

  const ui::vulkan::VulkanDevice* vulkan_device = GetVulkanDevice();
  const auto& dfn = vulkan_device->functions();
  const VkDevice device = vulkan_device->device();
  // Where image views can't reorder channels, the swap of red and blue has to happen in the
  // shader, which selects the fallback pipeline variants below.
  const bool red_blue_shader =
      !vulkan_device->properties().imageViewFormatSwizzle && swap.red_blue_swap;

  // The path: compute (with or without FXAA) or graphics.
  VkPipeline compute_pipeline = VK_NULL_HANDLE;
  bool fxaa = false;
  if (fxaa_requested) {
    const VkPipeline luma_pipeline =
        red_blue_shader ? (pwl ? swap_apply_gamma_pwl_luma_fallback_compute_pipeline_
                               : swap_apply_gamma_table_luma_fallback_compute_pipeline_)
                        : (pwl ? swap_apply_gamma_pwl_luma_compute_pipeline_
                               : swap_apply_gamma_table_luma_compute_pipeline_);
    // Both FXAA variants must exist even though one runs, so losing either turns off both effects.
    // The image is requested after this test, so none is allocated for pipelines that can't use
    // it.
    if (luma_pipeline && swap_fxaa_pipeline_ && swap_fxaa_extreme_pipeline_) {
      if (EnsureSwapFxaaSourceImage(width, height)) {
        compute_pipeline = luma_pipeline;
        fxaa = true;
      } else {
        WarnOnce(swap_diagnostics.fxaa_image_failure_logged,
                 "Failed to create the Vulkan FXAA source image, falling back to gamma-only "
                 "presentation");
      }
    } else if (red_blue_shader) {
      WarnOnce(swap_diagnostics.fxaa_pipelines_missing_logged,
               "Vulkan FXAA swap effect requested but FXAA compute pipelines (including RB-swap "
               "fallback) are unavailable, falling back to gamma only");
    } else {
      WarnOnce(swap_diagnostics.fxaa_pipelines_missing_logged,
               "Vulkan FXAA swap effect requested but FXAA compute pipelines are unavailable, "
               "falling back to gamma only");
    }
  }
  // Also reached when FXAA was requested but couldn't be set up. If the pipeline picked here is
  // null, the graphics path further down takes over.
  if (!fxaa) {
    compute_pipeline = red_blue_shader ? (pwl ? swap_apply_gamma_pwl_fallback_compute_pipeline_
                                              : swap_apply_gamma_table_fallback_compute_pipeline_)
                                       : (pwl ? swap_apply_gamma_pwl_compute_pipeline_
                                              : swap_apply_gamma_table_compute_pipeline_);
    if (!compute_pipeline && red_blue_shader) {
      WarnOnce(swap_diagnostics.compute_fallback_missing_logged,
               "Vulkan imageViewFormatSwizzle is unavailable and the swap source needs red/blue "
               "swizzle, but the compute fallback pipeline is unavailable; falling back to "
               "graphics presentation path");
    }
  }
  // Uses the outcome and not the request: if FXAA fell back to gamma only, a table-ramp frame goes
  // back to an 8-bit output.
  context.SetIs8Bit(!pwl && !fxaa);

  // The ramp, uploaded only after the guest changed it.
  std::uint32_t& ramp_area =
      pwl ? gamma_ramp_pwl_current_frame_ : gamma_ramp_256_entry_table_current_frame_;
  // With an upload buffer the CPU writes staging memory. Without one it writes the very buffer the
  // shaders read.
  void* ramp_mapping = gamma_ramp_upload_buffer_ ? gamma_ramp_upload_mapping_ : gamma_ramp_mapping_;
  const VkDeviceMemory ramp_memory =
      gamma_ramp_upload_buffer_ ? gamma_ramp_upload_buffer_memory_ : gamma_ramp_buffer_memory_;
  // UINT32_MAX marks a ramp that needs uploading. With no mapping the mark stays, and the upload
  // is tried again at the next swap.
  if (ramp_area == UINT32_MAX && ramp_mapping) {
    const std::uint32_t area = ChooseGammaRampArea(swap_frame, pwl);
    const std::uint32_t ramp_offset = pwl ? kGammaRampTableSize : 0;
    const std::uint32_t ramp_size = pwl ? kGammaRampPwlSize : kGammaRampTableSize;
    // The PWL ramp of area 1 starts at 2560 + 1024 = 3584 and its 1536 bytes end at 5120, exactly
    // where area 2 begins.
    const std::uint32_t mapping_offset = area * kGammaRampAreaSize + ramp_offset;
    std::memcpy(static_cast<std::uint8_t*>(ramp_mapping) + mapping_offset,
                pwl ? static_cast<const void*>(gamma_ramp_pwl_rgb())
                    : static_cast<const void*>(gamma_ramp_256_entry_table()),
                ramp_size);
    // Has to follow the copy, because writes to non-coherent memory aren't visible to the GPU
    // until they are flushed.
    ui::vulkan::util::FlushMappedMemoryRange(vulkan_device, ramp_memory,
                                             gamma_ramp_mapped_memory_type_, mapping_offset,
                                             gamma_ramp_mapped_memory_size_, ramp_size);
    if (gamma_ramp_upload_buffer_) {
      // Earlier frames may still be reading the single shader-side copy, so the transfer waits for
      // both reading stages before overwriting it.
      PushBufferMemoryBarrier(gamma_ramp_buffer_, ramp_offset, ramp_size, kRampReadStages,
                              VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_SHADER_READ_BIT,
                              VK_ACCESS_TRANSFER_WRITE_BIT);
      SubmitBarriers(true);
      // The source offset includes the staging area but the destination doesn't, as the
      // shader-side buffer is used as one area. That is also why ramp_area becomes 0 afterwards.
      const VkBufferCopy region = {mapping_offset, ramp_offset, ramp_size};
      deferred_command_buffer_.CmdVkCopyBuffer(gamma_ramp_upload_buffer_, gamma_ramp_buffer_, 1,
                                               &region);
      // Only queued here. The SubmitBarriers call before the dispatch or render pass records it,
      // so the shaders see the new ramp.
      PushBufferMemoryBarrier(gamma_ramp_buffer_, ramp_offset, ramp_size,
                              VK_PIPELINE_STAGE_TRANSFER_BIT, kRampReadStages,
                              VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT);
      ramp_area = 0;
    } else {
      ramp_area = area;
    }
    ++gamma_ramp_upload_count_;
  }
  // A ramp that couldn't be uploaded falls back to area 0, which keeps the descriptor index in
  // range.
  const std::uint32_t ramp_index = ramp_area == UINT32_MAX ? 0 : ramp_area;
  // Noted on every emulated frame, not just after an upload, because an unchanged ramp is still
  // being read and ChooseGammaRampArea must keep clear of it.
  gamma_ramp_area_read_[swap_frame][pwl ? 1 : 0] = ramp_index;
  // Two sets per area, the table at the even index and the PWL ramp at the odd one: PWL in area 2
  // is set 5.
  const VkDescriptorSet ramp_set = swap_descriptors_gamma_ramp_[ramp_index * 2 + (pwl ? 1 : 0)];

  // The swap texture as this frame's source.
  const VkDescriptorSet source_set = swap_descriptors_source_[swap_frame];
  {
    const VkDescriptorImageInfo image = {VK_NULL_HANDLE, swap.view,
                                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet write = {};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = source_set;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    write.pImageInfo = &image;
    // This takes effect immediately and not when the commands run, so the set must not belong to a
    // frame still in flight. Having one set per slot ensures that.
    dfn.vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);
  }

  const VkImage output_image = context.image();
  const VkImageView output_view = context.image_view();
  const bool written_before = context.image_ever_written_previously();

  if (compute_pipeline) {
    // The old layout is given as undefined because the whole image is about to be overwritten, so
    // its contents may be discarded. A previously shown image still has to wait for the fragment
    // shader that sampled it.
    PushImageMemoryBarrier(
        output_image, kColorRange,
        written_before ? VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT : VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
        VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
        written_before ? VkAccessFlags(VK_ACCESS_SHADER_READ_BIT) : VkAccessFlags(0),
        VK_ACCESS_SHADER_WRITE_BIT,
        VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
    SwapFxaaSourceImage& fxaa_image = swap_fxaa_source_image_;
    if (fxaa) {
      // Starts from the state recorded by the previous use. A newly made image may have no stage
      // yet, and top-of-pipe stands in for the empty mask.
      PushImageMemoryBarrier(
          fxaa_image.image, kColorRange,
          fxaa_image.stage_mask ? fxaa_image.stage_mask
                                : VkPipelineStageFlags(VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT),
          VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, fxaa_image.access_mask,
          VK_ACCESS_SHADER_WRITE_BIT, fxaa_image.layout, VK_IMAGE_LAYOUT_GENERAL);
      fxaa_image.stage_mask = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
      fxaa_image.access_mask = VK_ACCESS_SHADER_WRITE_BIT;
      fxaa_image.layout = VK_IMAGE_LAYOUT_GENERAL;
      // Lets EnsureSwapFxaaSourceImage see that the GPU may still be using the image when a resize
      // replaces it.
      fxaa_image.last_use_submission = GetCurrentSubmission();
    }
    SubmitBarriers(true);
    const VkDescriptorSet destination_set = swap_descriptors_destination_[swap_frame];
    {
      // With FXAA the gamma pass writes the intermediate image, and the second pass fills the
      // output. Without it the gamma pass writes the output directly.
      const VkDescriptorImageInfo image = {VK_NULL_HANDLE, fxaa ? fxaa_image.view : output_view,
                                           VK_IMAGE_LAYOUT_GENERAL};
      VkWriteDescriptorSet write = {};
      write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
      write.dstSet = destination_set;
      write.descriptorCount = 1;
      write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
      write.pImageInfo = &image;
      dfn.vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);
    }
    // The array order is the set numbering of the pipeline layout: ramp 0, source 1, destination
    // 2.
    const VkDescriptorSet sets[3] = {ramp_set, source_set, destination_set};
    deferred_command_buffer_.CmdVkBindDescriptorSets(VK_PIPELINE_BIND_POINT_COMPUTE,
                                                     swap_apply_gamma_compute_pipeline_layout_, 0,
                                                     3, sets, 0, nullptr);
    const std::uint32_t size_constants[2] = {width, height};
    deferred_command_buffer_.CmdVkPushConstants(swap_apply_gamma_compute_pipeline_layout_,
                                                VK_SHADER_STAGE_COMPUTE_BIT, 0,
                                                sizeof(size_constants), size_constants);
    BindExternalComputePipeline(compute_pipeline);
    // One group per 16x8 pixels: 1280x720 takes 80 by 90 groups, and a width of 1281 takes 81
    // columns.
    deferred_command_buffer_.CmdVkDispatch(DivideRoundUp(width, 16), DivideRoundUp(height, 8), 1);

    if (fxaa) {
      // The FXAA pass must not sample before the gamma pass has finished writing. The tracked
      // access and layout below are updated to match, while the stage is compute in both cases.
      PushImageMemoryBarrier(fxaa_image.image, kColorRange, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                             VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                             VK_ACCESS_SHADER_READ_BIT, VK_IMAGE_LAYOUT_GENERAL,
                             VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
      fxaa_image.access_mask = VK_ACCESS_SHADER_READ_BIT;
      fxaa_image.layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
      const VkDescriptorSet fxaa_source_set = swap_descriptors_fxaa_source_[swap_frame];
      const VkDescriptorSet fxaa_destination_set = swap_descriptors_fxaa_destination_[swap_frame];
      const VkDescriptorImageInfo images[2] = {
          {swap_fxaa_sampler_, fxaa_image.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
          {VK_NULL_HANDLE, output_view, VK_IMAGE_LAYOUT_GENERAL}};
      VkWriteDescriptorSet writes[2] = {};
      for (std::uint32_t i = 0; i < 2; ++i) {
        writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[i].dstSet = i ? fxaa_destination_set : fxaa_source_set;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType =
            i ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE : VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        writes[i].pImageInfo = &images[i];
      }
      dfn.vkUpdateDescriptorSets(device, 2, writes, 0, nullptr);
      SubmitBarriers(true);
      const VkDescriptorSet fxaa_sets[2] = {fxaa_source_set, fxaa_destination_set};
      deferred_command_buffer_.CmdVkBindDescriptorSets(VK_PIPELINE_BIND_POINT_COMPUTE,
                                                       swap_fxaa_pipeline_layout_, 0, 2,
                                                       fxaa_sets, 0, nullptr);
      // Passed as raw bytes, so the order and the 16-byte size must agree with the shader. The
      // divisions are fine because EnsureSwapFxaaSourceImage refuses a zero width or height.
      struct {
        std::uint32_t width, height;
        float texel_width, texel_height;
      } fxaa_constants = {width, height, 1.0f / float(width), 1.0f / float(height)};
      deferred_command_buffer_.CmdVkPushConstants(swap_fxaa_pipeline_layout_,
                                                  VK_SHADER_STAGE_COMPUTE_BIT, 0,
                                                  sizeof(fxaa_constants), &fxaa_constants);
      BindExternalComputePipeline(swap.post_effect == SwapPostEffect::kFxaaExtreme
                                      ? swap_fxaa_extreme_pipeline_
                                      : swap_fxaa_pipeline_);
      deferred_command_buffer_.CmdVkDispatch(DivideRoundUp(width, 16), DivideRoundUp(height, 8),
                                             1);
    }
    PushImageMemoryBarrier(output_image, kColorRange, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                           VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                           VK_ACCESS_SHADER_READ_BIT, VK_IMAGE_LAYOUT_GENERAL,
                           VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  } else {
    SwapFramebuffer* framebuffer =
        GetSwapFramebuffer(output_view, context.image_version(), width, height);
    // Leaves the submission open, and the EndSubmission at the end of IssueSwap closes it.
    if (!framebuffer) return false;
    // An image not written before has no earlier reader to wait for, so it gets no barrier.
    if (written_before) {
      PushImageMemoryBarrier(output_image, kColorRange, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                             VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                             VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                             VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    }
    SubmitBarriers(true);
    // Stamped so that a later eviction in GetSwapFramebuffer defers the destruction until this
    // submission completes.
    framebuffer->last_use_submission = GetCurrentSubmission();
    VkRenderPassBeginInfo begin = {};
    begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    begin.renderPass = swap_apply_gamma_render_pass_;
    begin.framebuffer = framebuffer->framebuffer;
    begin.renderArea = {{0, 0}, {width, height}};
    deferred_command_buffer_.CmdVkBeginRenderPass(&begin, VK_SUBPASS_CONTENTS_INLINE);
    SetViewport({0.0f, 0.0f, float(width), float(height), 0.0f, 1.0f});
    SetScissor({{0, 0}, {width, height}});
    VkPipeline pipeline = pwl ? swap_apply_gamma_pwl_pipeline_ : swap_apply_gamma_table_pipeline_;
    if (red_blue_shader) {
      const VkPipeline fallback = pwl ? swap_apply_gamma_pwl_fallback_pipeline_
                                      : swap_apply_gamma_table_fallback_pipeline_;
      // If the variant is missing, the frame is still drawn with the plain pipeline after one
      // warning, instead of being dropped.
      if (fallback) {
        pipeline = fallback;
      } else {
        WarnOnce(swap_diagnostics.graphics_fallback_missing_logged,
                 "Vulkan imageViewFormatSwizzle is unavailable and the swap source needs "
                 "red/blue swizzle, but the graphics fallback RB-swap shader pipeline is "
                 "unavailable");
      }
    }
    BindExternalGraphicsPipeline(pipeline);
    const VkDescriptorSet sets[2] = {ramp_set, source_set};
    deferred_command_buffer_.CmdVkBindDescriptorSets(VK_PIPELINE_BIND_POINT_GRAPHICS,
                                                     swap_apply_gamma_pipeline_layout_, 0, 2, sets,
                                                     0, nullptr);
    // Another layout's sets disturb the guest sets bound before them.
    current_guest_graphics_pipeline_layout_ = nullptr;
    // Clearing both makes the next guest draw bind its own sets again instead of relying on the
    // remembered ones.
    shared_memory_and_edram_descriptor_set_bound_ = false;
    // No vertex buffer is bound for this draw, so the vertex shader has to derive its three
    // positions from the vertex index.
    deferred_command_buffer_.CmdVkDraw(3, 1, 0, 0);
    deferred_command_buffer_.CmdVkEndRenderPass();
    PushImageMemoryBarrier(output_image, kColorRange,
                           VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                           VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                           VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
                           VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                           VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  }

  // Frames drawn by the native renderer have already returned, so this applies to the emulated
  // image alone.
  if (IsNativeGuestOutputPostProcessRequested() && HasNativeGuestOutputPostProcessor()) {
    // The transition of the output must be recorded before the native layer adds its own commands
    // on the image.
    SubmitBarriers(true);
    NativeGuestOutputRenderContext native = native_context();
    native.cmd = NativeRhiBeginFrame(native.device, output_image, output_view, true, width,
                                     height, &native.output);
    InvokeNativeGuestOutputPostProcessor(native);
    NativeRhiEndFrame(native.device);
  }
  // Records the final transition when no post-processor ran. It has to come before EndSubmission,
  // or the presenter would sample the image in the wrong layout.
  SubmitBarriers(true);
  EndSubmission(true);
  return true;
}

// Makes the intermediate image match the requested size, reusing it when the size is unchanged. On
// failure it returns false with no image held, and the caller presents with gamma only.
bool VulkanCommandProcessor::EnsureSwapFxaaSourceImage(std::uint32_t width,
                                                       std::uint32_t height) {
  if (!width || !height) return false;
  SwapFxaaSourceImage& image = swap_fxaa_source_image_;
  if (image.image && image.width == width && image.height == height) return true;
  const ui::vulkan::VulkanDevice* vulkan_device = GetVulkanDevice();
  const auto& dfn = vulkan_device->functions();
  const VkDevice device = vulkan_device->device();
  if (image.image) {
    // A submission still in flight may use the old image, so its three handles are queued for
    // later destruction and then forgotten here. Otherwise they can be destroyed at once.
    if (image.last_use_submission > GetCompletedSubmission()) {
      DestroyWhenSubmissionCompleted(image.view);
      DestroyWhenSubmissionCompleted(image.image);
      DestroyWhenSubmissionCompleted(image.memory);
      image = SwapFxaaSourceImage();
    } else {
      DestroySwapFxaaSourceImage();
    }
  }
  VkImageCreateInfo info = {};
  info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  info.imageType = VK_IMAGE_TYPE_2D;
  info.format = VK_FORMAT_R16G16B16A16_SFLOAT;
  info.extent = {width, height, 1};
  info.mipLevels = 1;
  info.arrayLayers = 1;
  info.samples = VK_SAMPLE_COUNT_1_BIT;
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  // Storage for the gamma pass that writes the image, sampled for the FXAA pass that reads it.
  info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  VkImage created = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  if (!ui::vulkan::util::CreateDedicatedAllocationImage(
          vulkan_device, info, ui::vulkan::util::MemoryPurpose::kDeviceLocal, created, memory)) {
    QEL_LOG_ERROR(log::gpu(), "Failed to create the FXAA source image");
    return false;
  }
  VkImageViewCreateInfo view_info = {};
  view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  view_info.image = created;
  view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
  view_info.format = VK_FORMAT_R16G16B16A16_SFLOAT;
  view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0,
                                VK_REMAINING_ARRAY_LAYERS};
  VkImageView view = VK_NULL_HANDLE;
  if (dfn.vkCreateImageView(device, &view_info, nullptr, &view) != VK_SUCCESS) {
    QEL_LOG_ERROR(log::gpu(), "Failed to create the FXAA source image view");
    // The handles haven't been stored in the member yet, so this is the one place that can release
    // them.
    dfn.vkDestroyImage(device, created, nullptr);
    dfn.vkFreeMemory(device, memory, nullptr);
    return false;
  }
  // Assigned after everything has succeeded. Starting from a fresh value also clears the tracked
  // stage, access, layout and last use, which described the old image.
  image = SwapFxaaSourceImage();
  image.image = created;
  image.memory = memory;
  image.view = view;
  image.width = width;
  image.height = height;
  return true;
}

// Destroys immediately, so the caller must know that no pending submission uses the image. It can
// be called with nothing allocated, because null handles are skipped.
void VulkanCommandProcessor::DestroySwapFxaaSourceImage() {
  SwapFxaaSourceImage& image = swap_fxaa_source_image_;
  const ui::vulkan::VulkanDevice* vulkan_device = GetVulkanDevice();
  if (vulkan_device) {
    const auto& dfn = vulkan_device->functions();
    const VkDevice device = vulkan_device->device();
    // The view goes before its image, and the image before the memory bound to it.
    if (image.view) dfn.vkDestroyImageView(device, image.view, nullptr);
    if (image.image) dfn.vkDestroyImage(device, image.image, nullptr);
    if (image.memory) dfn.vkFreeMemory(device, image.memory, nullptr);
  }
  image = SwapFxaaSourceImage();
}

void VulkanCommandProcessor::ShutdownSwap() {
  // Called with the GPU idle.
  DestroySwapFxaaSourceImage();
  const ui::vulkan::VulkanDevice* vulkan_device = GetVulkanDevice();
  for (SwapFramebuffer& entry : swap_framebuffers_) {
    if (entry.framebuffer && vulkan_device) {
      vulkan_device->functions().vkDestroyFramebuffer(vulkan_device->device(), entry.framebuffer,
                                                      nullptr);
    }
    // Reset even without a device, so no stale handle or version can match later.
    entry = SwapFramebuffer();
  }
  for (auto& frame : gamma_ramp_area_read_) {
    // Matches no area, so ChooseGammaRampArea sees all of them as free after a restart.
    frame[0] = UINT32_MAX;
    frame[1] = UINT32_MAX;
  }
  async_placeholder_consecutive_skips_ = 0;
  async_placeholder_present_logged_ = false;
}

}  // namespace qel::graphics::vulkan
