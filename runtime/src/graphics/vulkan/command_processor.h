#pragma once

// The Vulkan implementation of the guest GPU's command processor. The base
// parses the guest ring on the "GPU Commands" thread and calls the virtual
// operations overridden here; this class owns the Vulkan objects every guest
// draw shares (descriptor set layouts, the constant upload pool, the shared
// memory and EDRAM descriptor set), the five caches (shared memory,
// primitive processor, render-target cache, pipeline cache, texture cache)
// and the submission machinery: work is recorded into the deferred command
// buffer while a submission is open and replayed into a Vulkan command
// buffer, submitted with a fence, when it ends. Submissions are grouped into
// frames (a swap ends one); at most three frames are in flight.
//
// Ownership: the Vulkan graphics system owns it; the device and its queues
// belong to the graphics provider. Threads: construction and destruction on
// the thread that sets up the graphics system; everything else on "GPU
// Commands", except the completed and current submission numbers, which any
// thread may read (atomics). Every queue use holds that queue's lock.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "graphics/spirv/shader_translator.h"
#include "graphics/util/draw.h"
#include "graphics/vulkan/command_pool_allocator.h"
#include "graphics/vulkan/deferred_command_buffer.h"
#include "graphics/vulkan/pipeline_cache.h"
#include "graphics/vulkan/render_target_cache.h"
#include "qel/core/cvar.h"
#include "qel/graphics/command_processor.h"
#include "qel/graphics/draw_bucket.h"
#include "qel/graphics/native_rhi_vulkan.h"
#include "qel/graphics/primitive_processor.h"
#include "qel/ui/presenter.h"
#include "qel/ui/vulkan/vulkan_device.h"

QEL_DECLARE_BOOL(vulkan_readback_resolve);
QEL_DECLARE_BOOL(vulkan_readback_memexport);
QEL_DECLARE_BOOL(vulkan_async_skip_incomplete_frames);
QEL_DECLARE_INT32(vulkan_async_placeholder_max_consecutive_skips);
QEL_DECLARE_INT32(vulkan_debug_log_resolve_decisions_remaining);
QEL_DECLARE_INT32(vulkan_debug_log_team_profile_background_draws_remaining);
QEL_DECLARE_INT32(vulkan_readback_resolve_max_length);
QEL_DECLARE_INT32(vulkan_readback_resolve_min_address);
QEL_DECLARE_INT32(vulkan_readback_resolve_max_address);
QEL_DECLARE_BOOL(vulkan_submit_on_primary_buffer_end);
QEL_DECLARE_INT32(vulkan_gpu_timestamp_trace_frames);
QEL_DECLARE_BOOL(vulkan_dynamic_rendering);
QEL_DECLARE_BOOL(vulkan_skip_inert_no_pixel_draws);
QEL_DECLARE_BOOL(vulkan_reuse_transient_texture_descriptors);
QEL_DECLARE_BOOL(vulkan_push_constants_descriptors);
QEL_DECLARE_BOOL(vulkan_reuse_unchanged_draw_bindings);
QEL_DECLARE_BOOL(vulkan_gpu_timestamp_buckets);
QEL_DECLARE_INT32(vulkan_gpu_clock_log_interval_frames);
// The provider's, read at setup.
QEL_DECLARE_BOOL(vulkan_require_geometry_shader);
QEL_DECLARE_BOOL(vulkan_require_fill_mode_non_solid);

namespace qel::ui::vulkan {
class LinkedTypeDescriptorSetAllocator;
class VulkanProvider;
class VulkanUploadBufferPool;
}  // namespace qel::ui::vulkan

namespace qel::graphics::vulkan {

class VulkanGraphicsSystem;
class VulkanPrimitiveProcessor;
class VulkanShader;
class VulkanSharedMemory;
class VulkanTextureCache;

class VulkanCommandProcessor : public CommandProcessor, public NativeRhiVulkanProcessor {
 public:
  // Fetch slots of vertex buffers (32 fetch constants of 3 slots each).
  static constexpr std::uint32_t kVertexBufferSlotCount = kVertexBufferCount;
  // Frames that may be in flight at once.
  static constexpr std::uint32_t kMaxFramesInFlight = 3;
  static constexpr std::uint32_t kSystemConstantsSize = 512;
  // Bindings of the guest constants layout.
  static constexpr std::uint32_t kConstantBufferCount = 5;

  // The Vulkan device features guest GPU emulation needs, as setup checks
  // them (in this order); false after the error line of the first missing
  // required one. Optional missing features give a warning.
  static bool CheckDeviceFeatures(const ui::vulkan::VulkanDevice::Properties& properties);
  // Storage-buffer bindings that cover the 512 MiB shared memory buffer
  // within the device's maxStorageBufferRange: 1, 2 or 4.
  static std::uint32_t SharedMemoryBindingCount(std::uint32_t max_storage_buffer_range);

  VulkanCommandProcessor(VulkanGraphicsSystem* graphics_system, system::KernelState* kernel_state);
  ~VulkanCommandProcessor() override;

  void ClearCaches() override;
  void InvalidateGpuMemory() override;
  void InitializeShaderStorage(const std::filesystem::path& storage_root, std::uint32_t title_id,
                               bool blocking) override;
  void TracePlaybackWroteMemory(std::uint32_t base_ptr, std::uint32_t length) override;
  void RestoreEdramSnapshot(const void* snapshot) override;

  const ui::vulkan::VulkanProvider& GetVulkanProvider() const;
  const ui::vulkan::VulkanDevice* GetVulkanDevice() const;
  // The guest registers, for the caches' per-draw state.
  const RegisterFile& GetRegisterFile() const { return *register_file_; }

  DeferredCommandBuffer& deferred_command_buffer() { return deferred_command_buffer_; }

  // Submissions and frames.
  //
  // Opens a submission when none is open and, for a guest command, the
  // frame when none is open (waiting for frame N - 3 first). False when the
  // device is lost or that wait failed.
  bool BeginSubmission(bool is_guest_command);
  // Replays and submits the open submission; with is_swap it also closes
  // the open frame. False on a Vulkan failure (logged).
  bool EndSubmission(bool is_swap);
  // Waits until submission await_submission has completed (0: only polls),
  // retires what completed, detects device loss. At or above the current
  // number the open submission is ended first and everything is awaited.
  void CheckSubmissionFenceAndDeviceLoss(std::uint64_t await_submission);
  // True when afterwards nothing is open or in flight.
  bool AwaitAllQueueOperationsCompletion();
  bool CanEndSubmissionImmediately() const;
  void EndRenderPass();
  // Sparse binds of a buffer for the next command-buffer submission, which
  // waits for them at wait_stage_mask (ORed over the calls).
  void SparseBindBuffer(VkBuffer buffer, std::uint32_t bind_count, const VkSparseMemoryBind* binds,
                        VkPipelineStageFlags wait_stage_mask);

  // Any thread.
  std::uint64_t GetCompletedSubmission() const final {
    return submission_completed_.load(std::memory_order_acquire);
  }
  // The number of the open (or next) submission.
  std::uint64_t GetCurrentSubmission() const {
    return submission_completed_.load(std::memory_order_acquire) +
           submissions_in_flight_count_.load(std::memory_order_acquire) + 1;
  }
  std::uint64_t GetCurrentFrame() const { return frame_current_; }
  std::uint64_t GetCompletedFrame() const { return frame_completed_; }
  bool submission_open() const { return submission_open_; }
  bool frame_open() const { return frame_open_; }
  bool device_lost() const { return device_lost_; }
  bool cache_clear_requested() const { return cache_clear_requested_; }
  // Blocking fence waits so far and the submission the last one awaited.
  std::uint64_t blocking_fence_wait_count() const { return blocking_fence_wait_count_; }
  std::uint64_t last_awaited_submission() const { return last_awaited_submission_; }

  // Barriers, grouped as they allow and recorded together before the next
  // transfer, dispatch or render pass. Each push returns false when it was
  // dropped as a no-op (skip_if_equal and source equal to destination),
  // true when it was queued or merged.
  bool PushBufferMemoryBarrier(VkBuffer buffer, VkDeviceSize offset, VkDeviceSize size,
                               VkPipelineStageFlags src_stage_mask,
                               VkPipelineStageFlags dst_stage_mask, VkAccessFlags src_access_mask,
                               VkAccessFlags dst_access_mask,
                               std::uint32_t src_queue_family_index = VK_QUEUE_FAMILY_IGNORED,
                               std::uint32_t dst_queue_family_index = VK_QUEUE_FAMILY_IGNORED,
                               bool skip_if_equal = true) final;
  bool PushImageMemoryBarrier(VkImage image, const VkImageSubresourceRange& subresource_range,
                              VkPipelineStageFlags src_stage_mask,
                              VkPipelineStageFlags dst_stage_mask, VkAccessFlags src_access_mask,
                              VkAccessFlags dst_access_mask, VkImageLayout old_layout,
                              VkImageLayout new_layout,
                              std::uint32_t src_queue_family_index = VK_QUEUE_FAMILY_IGNORED,
                              std::uint32_t dst_queue_family_index = VK_QUEUE_FAMILY_IGNORED,
                              bool skip_if_equal = true) final;
  // Records every pending group (ending an open render pass first); true
  // when at least one was recorded. With nothing pending, ends an open
  // render pass only when forced.
  bool SubmitBarriers(bool force_end_render_pass) final;
  // Enters the render pass (or dynamic-rendering scope) of the
  // render-target cache's last update, unless exactly it is open.
  void SubmitBarriersAndEnterRenderTargetCacheRenderPass(
      VkRenderPass render_pass, const VulkanRenderTargetCache::Framebuffer* framebuffer);
  // The same for a pass with one attachment, colour or depth-stencil.
  void SubmitBarriersAndEnterRenderTargetCacheRenderPass(
      VkRenderPass render_pass, const VulkanRenderTargetCache::Framebuffer* framebuffer,
      VkImageView attachment_view, bool is_depth_stencil);
  bool render_pass_open() const { return render_pass_open_; }
  // Whether render passes are entered as dynamic-rendering scopes.
  bool UsesDynamicRendering() const;

  // Transient descriptor sets of two fixed compute layouts, usable until
  // the current frame completes.
  enum class SingleTransientDescriptorLayout : std::uint32_t {
    kStorageBufferCompute = 0,
    kStorageBufferPairCompute = 1,
  };
  static constexpr std::uint32_t kSingleTransientDescriptorLayoutCount = 2;
  // Null on allocation failure; the caller writes the descriptors.
  VkDescriptorSet AllocateSingleTransientDescriptor(SingleTransientDescriptorLayout layout);
  VkDescriptorSetLayout GetSingleTransientDescriptorLayout(
      SingleTransientDescriptorLayout layout) const {
    return descriptor_set_layout_single_transient_[std::uint32_t(layout)];
  }

  // Sampled images then samplers of one guest shader stage, cached; the
  // empty layout for no bindings; null on failure (retried next time).
  VkDescriptorSetLayout GetTextureDescriptorSetLayout(bool is_vertex, std::size_t texture_count,
                                                      std::size_t sampler_count);
  // The guest pipeline layout of the counts (sets: shared memory and EDRAM,
  // constants, vertex textures, pixel textures), cached for the life of the
  // context; null after an error line.
  const VulkanPipelineCache::PipelineLayoutProvider* GetPipelineLayout(
      std::size_t texture_count_pixel, std::size_t sampler_count_pixel,
      std::size_t texture_count_vertex, std::size_t sampler_count_vertex);

  // One growable device-local buffer one user at a time borrows within a
  // submission. Releasing the acquisition (destroying or reassigning it)
  // records its last use.
  class ScratchBufferAcquisition {
   public:
    ScratchBufferAcquisition() = default;
    ScratchBufferAcquisition(VulkanCommandProcessor& command_processor, VkBuffer buffer,
                             VkPipelineStageFlags stage_mask, VkAccessFlags access_mask)
        : command_processor_(&command_processor),
          buffer_(buffer),
          stage_mask_(stage_mask),
          access_mask_(access_mask) {}
    ScratchBufferAcquisition(ScratchBufferAcquisition&& other) noexcept { *this = std::move(other); }
    ScratchBufferAcquisition& operator=(ScratchBufferAcquisition&& other) noexcept;
    ScratchBufferAcquisition(const ScratchBufferAcquisition&) = delete;
    ScratchBufferAcquisition& operator=(const ScratchBufferAcquisition&) = delete;
    ~ScratchBufferAcquisition() { Release(); }

    // Null when the acquisition failed.
    VkBuffer buffer() const { return buffer_; }
    VkPipelineStageFlags GetStageMask() const { return stage_mask_; }
    VkPipelineStageFlags SetStageMask(VkPipelineStageFlags stage_mask) {
      return std::exchange(stage_mask_, stage_mask);
    }
    VkAccessFlags GetAccessMask() const { return access_mask_; }
    VkAccessFlags SetAccessMask(VkAccessFlags access_mask) {
      return std::exchange(access_mask_, access_mask);
    }

   private:
    void Release();

    VulkanCommandProcessor* command_processor_ = nullptr;
    VkBuffer buffer_ = VK_NULL_HANDLE;
    VkPipelineStageFlags stage_mask_ = 0;
    VkAccessFlags access_mask_ = 0;
  };
  static constexpr VkDeviceSize kScratchBufferSizeIncrement = 16 * 1024 * 1024;
  // The masks describe the caller's first use; empty (null buffer) with no
  // submission open, for size 0, while another acquisition is live, or
  // after a failed creation (logged).
  ScratchBufferAcquisition AcquireScratchGpuBuffer(VkDeviceSize size,
                                                   VkPipelineStageFlags stage_mask,
                                                   VkAccessFlags access_mask);
  VkDeviceSize scratch_buffer_size() const { return scratch_buffer_size_; }
  bool scratch_buffer_used() const { return scratch_buffer_used_; }

  // Pipelines the pipeline cache does not own, and dynamic viewport and
  // scissor from outside the draw path: recorded only when changed.
  void BindExternalGraphicsPipeline(VkPipeline pipeline, bool keep_dynamic_depth_bias = false,
                                    bool keep_dynamic_blend_constants = false,
                                    bool keep_dynamic_stencil_mask_ref = false);
  void BindExternalComputePipeline(VkPipeline pipeline);
  void SetViewport(const VkViewport& viewport);
  void SetScissor(const VkRect2D& scissor);
  // Dynamic state update-needed flags, in this order.
  enum DynamicState : std::uint32_t {
    kDynamicStateViewport,
    kDynamicStateScissor,
    kDynamicStateDepthBias,
    kDynamicStateBlendConstants,
    kDynamicStateStencilCompareMaskFront,
    kDynamicStateStencilCompareMaskBack,
    kDynamicStateStencilWriteMaskFront,
    kDynamicStateStencilWriteMaskBack,
    kDynamicStateStencilReferenceFront,
    kDynamicStateStencilReferenceBack,
    kDynamicStateCount,
  };
  bool dynamic_state_update_needed(DynamicState state) const {
    return dynamic_state_dirty_[state];
  }

  // The draw's host state from the guest registers, "GPU Commands" only.
  // UpdateDynamicState (command_processor_dynamic_state.cc) records the
  // viewport, scissor, depth bias, blend constants and stencil masks and
  // references that changed or whose update-needed flag is set; on the
  // interlock path only the viewport and scissor.
  // UpdateSystemConstantValues (command_processor_system_constants.cc)
  // refreshes the system constants copy and clears constant buffer
  // up-to-date bit 0 when any member changed (a NaN always counts as a
  // change). Outside the interlock path the members not from the textures
  // are computed again only when their inputs differ from the last
  // computation's. The normalized colour mask has four bits per render
  // target.
  void UpdateDynamicState(const draw_util::ViewportInfo& viewport_info, bool primitive_polygonal,
                          std::uint32_t normalized_depth_control);
  void UpdateSystemConstantValues(bool primitive_polygonal,
                                  const PrimitiveProcessor::ProcessingResult& primitive_processing,
                                  bool shader_32bit_index_dma,
                                  std::uint32_t compute_memexport_vertex_count,
                                  const draw_util::ViewportInfo& viewport_info,
                                  std::uint32_t used_texture_mask,
                                  std::uint32_t normalized_depth_control,
                                  std::uint32_t normalized_color_mask);
  // A copy of the block the next upload sends.
  SpirvShaderTranslator::SystemConstants system_constants() const;
  // How many UpdateSystemConstantValues calls recomputed the members that
  // do not come from the textures (the others found the same inputs as the
  // last computation).
  std::uint64_t system_constant_computation_count() const {
    return system_constant_computation_count_;
  }
  // The words the non-texture members are keyed by.
  static constexpr std::uint32_t kSystemConstantInputCount = 63;

  // Draws that repeated the previous ordinary draw: every register other
  // than the float constants, the shaders, the settings, the submission,
  // the render-target state and the primitive processing were the same,
  // and nothing was recorded in between. Only the texture and vertex
  // requests, the constants, the bindings and the draw were done again.
  std::uint64_t repeated_draw_count() const { return repeated_draw_count_; }
  // Off, every draw takes every step (tests compare both).
  void set_repeated_draws_enabled(bool enabled) {
    repeated_draws_enabled_ = enabled;
    repeated_draw_.valid = false;
  }
  // Repetitions that a float-constant write and its draw packet reached
  // together (counted in repeated_draw_count too): besides what a
  // repetition skips, no register comparison, no pass, vertex-buffer or
  // system-constant step; only the constant upload, the constants set's
  // write, its bind and the draw. Off, those draws take the repetition's
  // steps (tests compare both).
  std::uint64_t float_constant_draw_count() const { return float_constant_draw_count_; }
  void set_float_constant_draws_enabled(bool enabled) {
    float_constant_draws_enabled_ = enabled;
    float_constant_draw_armed_ = false;
  }

  // Draw bindings (command_processor_draw_bindings.cc), "GPU Commands"
  // only. Uploads the stale constant buffers, writes the descriptor sets
  // whose contents changed (texture sets found again by their contents
  // within a frame when reuse is on) and binds the needed sets that are not
  // bound. Needs an open frame, the guest pipeline layout current and the
  // stages' samplers set. False when an upload or a set allocation failed.
  bool UpdateBindings(const VulkanShader* vertex_shader, const VulkanShader* pixel_shader);
  // UpdateBindings for a repeated draw whose shaders bind no textures or
  // samplers and whose float constant maps are the current ones.
  bool UpdateConstantOnlyBindings(std::uint32_t vertex_float_count,
                                  std::uint32_t pixel_float_count);
  // UpdateConstantOnlyBindings for a float-constant draw, which follows a
  // repetition of the same draw: the texture sets' state is what that
  // repetition left, so only the float constant buffers can be stale and
  // only the constants set needs binding again.
  bool UpdateFloatConstantDrawBindings(std::uint32_t vertex_float_count,
                                       std::uint32_t pixel_float_count);
  // Uploads the stale constant buffers; false when an upload failed.
  bool UploadStaleConstantBuffers(std::uint32_t vertex_float_count,
                                  std::uint32_t pixel_float_count);
  // A constants set for this frame, from the free list or the pool; null
  // when the pool could not allocate one.
  VkDescriptorSet AcquireConstantsDescriptorSet();
  // Pushes the constants set when push descriptors serve it and binds the
  // `needed` sets not bound yet, one call per run of consecutive sets.
  void BindDescriptorSets(std::uint32_t needed);
  // Takes a transient texture set of the counts and fills its writes (1 or
  // 2); 0 for no bindings or when no set could be had.
  std::uint32_t WriteTransientTextureBindings(bool is_vertex, std::uint32_t texture_count,
                                              std::uint32_t sampler_count,
                                              VkDescriptorSetLayout layout,
                                              const VkDescriptorImageInfo* texture_infos,
                                              const VkDescriptorImageInfo* sampler_infos,
                                              VkWriteDescriptorSet* writes_out);
  // Binds a guest pipeline and makes its layout current; a new layout keeps
  // only the bound sets whose layouts it shares.
  void BindGuestGraphicsPipeline(VkPipeline pipeline,
                                 const VulkanPipelineCache::PipelineLayoutProvider* layout);
  // One VkSampler per sampler binding of the stage, in binding order.
  void SetCurrentSamplers(bool is_vertex, std::vector<VkSampler> samplers) {
    (is_vertex ? current_samplers_vertex_ : current_samplers_pixel_) = std::move(samplers);
  }
  void set_textures_unchanged(bool unchanged) { textures_unchanged_ = unchanged; }
  VkDescriptorBufferInfo constant_buffer_info(std::uint32_t binding) const {
    return current_constant_buffer_infos_[binding];
  }
  VkDescriptorSet current_graphics_descriptor_set(std::uint32_t set) const {
    return current_graphics_descriptor_sets_[set];
  }
  std::uint32_t descriptor_sets_up_to_date() const { return descriptor_sets_up_to_date_; }
  std::uint32_t descriptor_sets_bound() const { return descriptor_sets_bound_; }
  // Constants sets ever allocated (not taken from the free list).
  std::uint64_t constants_descriptor_sets_allocated() const {
    return constants_descriptor_sets_allocated_;
  }
  // Makes the vertex buffers of the used fetch constants (96 bits, lowest
  // first) resident (command_processor_draw_vertex_buffers.cc): every slot
  // whose residency bit is clear has its range requested again, changed or
  // not, so that guest rewrites in place reach the GPU; the request uploads
  // only invalid pages. False after a warning for a fetch constant that is
  // not a vertex one, or an error line for a failed request.
  bool RequestVertexBuffers(const std::uint32_t used_vertex_fetch_bitmap[3]);
  // vkUpdateDescriptorSets calls of the draw path.
  std::uint64_t draw_descriptor_update_calls() const { return draw_descriptor_update_calls_; }

  // The draw issue (command_processor_draw.cc), "GPU Commands" only. The
  // frame's draw counters for its summary, counted only while frame
  // summaries are on, and reset when a frame closes: a draw counts before
  // it opens its frame's first submission. Whether a draw of the frame was
  // skipped for a pipeline still being created, reset when a frame opens.
  struct DrawDebugCounters {
    std::uint32_t draws = 0;
    std::uint32_t copy_resolves = 0;
    std::uint32_t raster = 0;
    std::uint32_t color = 0;
    std::uint32_t depth_stencil = 0;
    std::uint32_t textured = 0;
    std::uint32_t memexport = 0;
    std::uint32_t no_effect = 0;
    std::uint32_t placeholder = 0;
  };
  const DrawDebugCounters& debug_frame_draw_counters() const { return debug_frame_draw_counters_; }
  bool frame_placeholder_pipelines_used() const { return frame_placeholder_pipelines_used_; }
  // What a frame opening and closing reset of the draw issue's state; a
  // closing frame also drops every vertex buffer's residency.
  void BeginDrawFrame();
  void EndDrawFrame();
  // The sampler parameters the stage's current samplers were made from,
  // one per sampler binding, in binding order.
  const std::vector<std::uint32_t>& current_sampler_parameters(bool is_vertex) const {
    return is_vertex ? current_sampler_parameters_vertex_ : current_sampler_parameters_pixel_;
  }
  const std::vector<VkSampler>& current_samplers(bool is_vertex) const {
    return is_vertex ? current_samplers_vertex_ : current_samplers_pixel_;
  }
  bool textures_unchanged() const { return textures_unchanged_; }

  // GPU timestamps: opens an interval of the bucket, ending the open one;
  // the start query's index within the frame, or UINT32_MAX when nothing
  // was recorded (measurements off, the bucket already open, the frame's
  // queries used up).
  std::uint32_t BeginGpuTimestampedDraw(perf::DrawBucket bucket) final;
  // Intervals end when the next begins or the frame ends.
  void EndGpuTimestampedDraw(std::uint32_t /*start_query*/) {}
  bool gpu_timestamps_available() const { return gpu_timestamps_available_; }
  // Compiles GLSL text (Vulkan 1.0, SPIR-V 1.0, version 450; includes
  // refused) for one Vulkan shader stage bit. False with error_out set on
  // any failure, error_out untouched on success. Any thread.
  bool CompileGlslToSpirv(VkShaderStageFlags stage, const char* source,
                          std::vector<std::uint32_t>& spirv_out, std::string& error_out) const;
  // The backend's part of the window title.
  std::string GetWindowTitleText() const;

  // Presentation resources (command_processor_presentation.cc), read by the
  // swap and the resolve readback. Compute and FXAA pipelines may be null.
  std::uint32_t gamma_ramp_buffer_copies() const { return gamma_ramp_buffer_copies_; }
  VkBuffer gamma_ramp_buffer() const { return gamma_ramp_buffer_; }
  void* gamma_ramp_mapping() const { return gamma_ramp_mapping_; }
  VkBuffer gamma_ramp_upload_buffer() const { return gamma_ramp_upload_buffer_; }
  void* gamma_ramp_upload_mapping() const { return gamma_ramp_upload_mapping_; }
  std::uint32_t gamma_ramp_mapped_memory_type() const { return gamma_ramp_mapped_memory_type_; }
  VkDeviceSize gamma_ramp_mapped_memory_size() const { return gamma_ramp_mapped_memory_size_; }
  std::uint32_t swap_descriptor_set_count() const { return swap_descriptor_set_count_; }
  std::uint32_t swap_descriptor_texel_buffer_count() const {
    return swap_descriptor_texel_buffer_count_;
  }
  VkRenderPass swap_apply_gamma_render_pass() const { return swap_apply_gamma_render_pass_; }
  // Graphics: table, PWL, table with luma, PWL with luma; compute the same;
  // then FXAA and extreme FXAA.
  std::array<VkPipeline, 10> swap_pipelines() const {
    return {swap_apply_gamma_table_pipeline_,
            swap_apply_gamma_pwl_pipeline_,
            swap_apply_gamma_table_luma_pipeline_,
            swap_apply_gamma_pwl_luma_pipeline_,
            swap_apply_gamma_table_compute_pipeline_,
            swap_apply_gamma_pwl_compute_pipeline_,
            swap_apply_gamma_table_luma_compute_pipeline_,
            swap_apply_gamma_pwl_luma_compute_pipeline_,
            swap_fxaa_pipeline_,
            swap_fxaa_extreme_pipeline_};
  }
  // Red/blue-exchanging forms for devices whose image views cannot swizzle
  // (null elsewhere): graphics table, graphics PWL, compute table, compute
  // PWL, compute table with luma, compute PWL with luma.
  std::array<VkPipeline, 6> swap_red_blue_fallback_pipelines() const {
    return {swap_apply_gamma_table_fallback_pipeline_,
            swap_apply_gamma_pwl_fallback_pipeline_,
            swap_apply_gamma_table_fallback_compute_pipeline_,
            swap_apply_gamma_pwl_fallback_compute_pipeline_,
            swap_apply_gamma_table_luma_fallback_compute_pipeline_,
            swap_apply_gamma_pwl_luma_fallback_compute_pipeline_};
  }
  VkPipelineLayout swap_apply_gamma_pipeline_layout() const {
    return swap_apply_gamma_pipeline_layout_;
  }
  VkPipelineLayout swap_apply_gamma_compute_pipeline_layout() const {
    return swap_apply_gamma_compute_pipeline_layout_;
  }
  VkPipelineLayout swap_fxaa_pipeline_layout() const { return swap_fxaa_pipeline_layout_; }
  // The scaled resolve readback's reduction to guest resolution; both null
  // when unavailable.
  VkPipelineLayout resolve_downscale_pipeline_layout() const {
    return resolve_downscale_pipeline_layout_;
  }
  VkPipeline resolve_downscale_pipeline() const { return resolve_downscale_pipeline_; }

  // Readback of GPU results into guest memory (command_processor_readback.cc).
  // A double-buffered host-readable copy target of one key: in the fast
  // modes a use reads the slot the previous use of the key filled.
  struct ReadbackBuffer {
    struct Slot {
      VkBuffer buffer = VK_NULL_HANDLE;
      VkDeviceMemory memory = VK_NULL_HANDLE;
      // Mapped whole for the buffer's life.
      void* mapping = nullptr;
      std::uint32_t size = 0;
      std::uint64_t filled_submission = 0;
      std::uint32_t filled_length = 0;
      // For invalidations of the mapping.
      std::uint32_t memory_type = UINT32_MAX;
      VkDeviceSize memory_size = 0;
    };
    Slot slots[2];
    std::uint32_t current_slot = 0;
    std::uint64_t last_use_frame = 0;
  };
  using ReadbackBufferMap = std::unordered_map<std::uint64_t, ReadbackBuffer>;
  // A range a draw exported to memory.
  struct MemExportRange {
    std::uint32_t base_address_dwords;
    std::uint32_t length_bytes;
  };
  // The buffer size for a readback of `length` bytes: multiples of 256 KiB
  // below 1 MiB, of 1 MiB below 4 MiB, else of 16 MiB; 0 when that does not
  // fit in 32 bits.
  static std::uint32_t GetReadbackBufferSize(std::uint32_t length);
  // At a frame start: entries beyond 256, and those unused for more than
  // 60 frames, go (their buffers once the GPU is done with them).
  void EvictOldReadbackBuffers(ReadbackBufferMap& buffers);
  ReadbackBufferMap& resolve_readback_buffers() { return resolve_readback_buffers_; }
  ReadbackBufferMap& memexport_readback_buffers() { return memexport_readback_buffers_; }
  // Brings a resolution-scaled resolve of 32 x 32-pixel tiles down into the
  // shared memory buffer at guest resolution and waits for it; false when
  // it cannot be done (nothing written).
  bool DownscaleScaledResolveToSharedMemory(std::uint32_t address, std::uint32_t length,
                                            std::uint32_t pixel_size_log2);
  VkBuffer resolve_downscale_buffer() const { return resolve_downscale_buffer_; }
  std::uint32_t resolve_downscale_buffer_size() const { return resolve_downscale_buffer_size_; }
  // The ranges the current draw exported to memory, set by the draw path.
  std::vector<MemExportRange>& memexport_ranges() { return memexport_ranges_; }
  // After a draw that exported to memory: the guest gets the previous use's
  // data of the same ranges (the full path on a first use), or current data
  // waiting for the GPU. Always true; failures leave guest memory alone.
  bool IssueDraw_MemexportReadbackFastPath(std::uint32_t total_length);
  bool IssueDraw_MemexportReadbackFullPath(std::uint32_t total_length);
  // Copies bytes into guest physical memory at (address & 0x1FFFFFFF);
  // refuses (logged) a range that passes the end of its 512 MiB.
  bool CopyReadbackToGuestMemory(std::uint32_t address, const void* data, std::uint32_t length);
  // Of the readback `data` of [address, address + length), only the bytes
  // the copy of `copy` wrote; false (logged) when one lies outside.
  bool CopyResolvedBytesToGuestMemory(const draw_util::ResolveInfo& copy, std::uint32_t address,
                                      const std::uint8_t* data, std::uint32_t length);
  // The readback mode of a resolve with auto made concrete: none when the
  // game's user context 0x8001 of user 0 is 1 or its context 0 is non-zero,
  // else full (also without a kernel state).
  ReadbackResolveMode GetConcreteReadbackResolveMode() const;
  // User 0's context 0x8001 is 1.
  bool IsInGameplay() const;
  // Whether a copy needs the readback path after its resolve, or only the
  // resolve.
  bool IsResolveReadbackPathNeeded() const;
  // After a successful resolve of [address, address + length): the readback
  // the mode asks for, with its decisions logged; guest memory is left
  // alone on any failure. With `copy`, the resolve that wrote the range,
  // only the bytes of its rectangle go into guest memory (the rest of a
  // scaled range was never resolved); without it the whole range does.
  void ReadbackResolvedRange(std::uint32_t address, std::uint32_t length, bool scaled,
                             const draw_util::ResolveInfo* copy = nullptr);
  // Records a resolve for the frame's summary while frame summaries are on.
  void DebugRecordResolve(std::uint32_t address, std::uint32_t length, bool scaled);
  // While frame summaries are on, writes the bytes of a full readback of a
  // new (address, length) under logs/texture_dumps in the working folder
  // (at most 96 per process) and lists it in the manifest there.
  void DebugDumpResolveReadback(std::uint32_t address, const std::uint8_t* data,
                                std::uint32_t length, bool scaled);
  // Forgets the process's dumped ranges and count, so that a test starts as
  // a fresh process would.
  static void ResetResolveReadbackDumps();
  struct DebugResolveRecord {
    std::uint32_t address;
    std::uint32_t length;
    bool scaled;
  };
  static constexpr std::uint32_t kDebugResolveRecordCount = 6;
  const DebugResolveRecord* debug_frame_resolves() const { return debug_frame_resolves_; }
  std::uint32_t debug_frame_resolve_count() const { return debug_frame_resolve_count_; }
  std::uint32_t debug_frame_scaled_resolve_count() const {
    return debug_frame_scaled_resolve_count_;
  }
  std::uint64_t debug_frame_resolve_bytes() const { return debug_frame_resolve_bytes_; }
  // The fingerprint logged for targeted and forced readbacks: sampled words
  // hashed, and the share of zero words among them in percent.
  static std::pair<std::uint64_t, std::uint32_t> ReadbackContentFingerprint(
      const std::uint8_t* data, std::uint32_t length);

 protected:
  // Host uptime for the targeted readback's throttle; a seam for tests.
  virtual std::uint64_t QueryReadbackHostUptimeMillis() const;

 public:
  VkSampler swap_fxaa_sampler() const { return swap_fxaa_sampler_; }
  // Set 2 i + 0 holds copy i's table view, 2 i + 1 its PWL view.
  VkDescriptorSet swap_gamma_ramp_descriptor_set(std::uint32_t index) const {
    return swap_descriptors_gamma_ramp_[index];
  }
  VkDescriptorSet swap_source_descriptor_set(std::uint32_t frame_slot) const {
    return swap_descriptors_source_[frame_slot];
  }
  VkDescriptorSet swap_destination_descriptor_set(std::uint32_t frame_slot) const {
    return swap_descriptors_destination_[frame_slot];
  }
  VkDescriptorSet swap_fxaa_source_descriptor_set(std::uint32_t frame_slot) const {
    return swap_descriptors_fxaa_source_[frame_slot];
  }
  VkDescriptorSet swap_fxaa_destination_descriptor_set(std::uint32_t frame_slot) const {
    return swap_descriptors_fxaa_destination_[frame_slot];
  }
  // The FXAA compute text of either strength.
  static const std::string& GetFxaaSource(bool extreme);
  // The red/blue-exchanging gamma text: a fragment or compute shader, the
  // 256-entry table or the PWL ramp, with luma in alpha or not.
  static std::string GetApplyGammaRedBlueFallbackSource(bool compute, bool pwl, bool luma);

  // Guest occlusion queries (command_processor_queries.cc): one host query
  // per guest query, awaited at its end and written into the guest's
  // sample-count record; the fake count whenever no host result serves.
  static constexpr std::uint32_t kOcclusionQueryCount = 8192;
  static constexpr VkDeviceSize kOcclusionQueryResultBufferSize =
      VkDeviceSize(kOcclusionQueryCount) * sizeof(std::uint64_t);
  // False when the record could not be begun (the caller writes the fake
  // result); a begin while another is active disables host queries.
  bool BeginGuestOcclusionQuery(std::uint32_t address);
  // Ends the active query, waits for all GPU work and writes the record.
  bool EndGuestOcclusionQuery(std::uint32_t address);
  // Until the next SetupContext.
  void DisableHostOcclusionQueries();
  // The next pool index, wrapping to 0 after the last.
  bool AcquireOcclusionQueryIndex(std::uint32_t& index_out);
  // Host samples at the draw resolution scale to guest samples.
  std::uint64_t NormalizeOcclusionSamples(std::uint64_t samples) const;
  // Words 0 and 4 = min(samples, 0xFFFFFFFF), the rest 0.
  void WriteGuestOcclusionResult(std::uint32_t address, std::uint64_t samples);
  bool host_occlusion_queries_enabled() const { return host_occlusion_queries_available_; }
  bool occlusion_query_active() const { return active_occlusion_query_; }
  std::uint32_t active_occlusion_query_index() const { return active_occlusion_query_index_; }

  // Deferred destruction: the object goes once the current submission has
  // completed.
  void DestroyWhenSubmissionCompleted(VkFramebuffer framebuffer);
  void DestroyWhenSubmissionCompleted(VkImageView image_view);
  void DestroyWhenSubmissionCompleted(VkBuffer buffer);
  void DestroyWhenSubmissionCompleted(VkImage image);
  void DestroyWhenSubmissionCompleted(VkDeviceMemory memory);

  // The cached vertex buffer range of a slot, all-ones when none.
  std::pair<std::uint32_t, std::uint32_t> vertex_buffer_resident_range(std::uint32_t slot) const {
    return {vertex_buffers_resident_ranges_[slot].address_dwords,
            vertex_buffers_resident_ranges_[slot].size_dwords};
  }

  VkPipelineStageFlags guest_shader_pipeline_stages() const {
    return guest_shader_pipeline_stages_;
  }
  VkShaderStageFlags guest_shader_vertex_stages() const { return guest_shader_vertex_stages_; }
  std::uint32_t shared_memory_binding_count() const { return shared_memory_binding_count_; }
  bool uses_push_descriptors() const { return push_descriptors_for_constants_; }
  std::uint32_t constant_buffers_up_to_date() const { return current_constant_buffers_up_to_date_; }
  VkDescriptorSetLayout descriptor_set_layout_empty() const { return descriptor_set_layout_empty_; }
  VkDescriptorSetLayout descriptor_set_layout_constants() const {
    return descriptor_set_layout_constants_;
  }
  VkDescriptorSetLayout descriptor_set_layout_shared_memory_and_edram() const {
    return descriptor_set_layout_shared_memory_and_edram_;
  }
  VkDescriptorSet shared_memory_and_edram_descriptor_set() const {
    return shared_memory_and_edram_descriptor_set_;
  }
  ui::vulkan::VulkanUploadBufferPool* constant_upload_pool() const {
    return constant_upload_pool_.get();
  }
  VulkanSharedMemory* shared_memory() const { return shared_memory_.get(); }
  VulkanPrimitiveProcessor* primitive_processor() const { return primitive_processor_.get(); }
  VulkanRenderTargetCache* render_target_cache() const { return render_target_cache_.get(); }
  VulkanPipelineCache* pipeline_cache() const { return pipeline_cache_.get(); }
  VulkanTextureCache* texture_cache() const { return texture_cache_.get(); }

  // The native rendering interface's device over this processor: made on
  // first use (null without a Vulkan device) and kept until ShutdownContext,
  // which destroys it once the GPU has finished the current submission.
  nrhi::Device* GetOrCreateNativeRhiDevice();
  nrhi::Device* native_rhi_device() const { return native_rhi_device_; }

  // What the native device records (command_processor_native_rhi.cc): into
  // the deferred command buffer of the open submission. The device opens
  // and closes its own render passes; the processor's own state that its
  // commands disturb (pass, bound pipelines and sets, dynamic state) is
  // forgotten so that the guest draws that follow record it again.
  const ui::vulkan::VulkanDevice* GetNativeRhiVulkanDevice() const override;
  std::uint64_t GetSubmissionsInFlight() const override {
    return submissions_in_flight_count_.load(std::memory_order_acquire);
  }
  void CmdVkBeginRenderPass(const VkRenderPassBeginInfo& begin) override;
  void CmdVkEndRenderPass() override;
  void CmdVkBindPipeline(VkPipeline pipeline) override;
  void CmdVkBindDescriptorSets(VkPipelineLayout layout, std::uint32_t first_set,
                               std::uint32_t set_count, const VkDescriptorSet* sets,
                               std::uint32_t dynamic_offset_count,
                               const std::uint32_t* dynamic_offsets) override;
  void CmdVkBindIndexBuffer(VkBuffer buffer, VkDeviceSize offset,
                            VkIndexType index_type) override;
  void CmdVkBindVertexBuffers(std::uint32_t first_binding, std::uint32_t binding_count,
                              const VkBuffer* buffers, const VkDeviceSize* offsets) override;
  void CmdVkClearAttachments(std::uint32_t attachment_count, const VkClearAttachment* attachments,
                             std::uint32_t rect_count, const VkClearRect* rects) override;
  void CmdVkCopyBufferToImage(VkBuffer buffer, VkImage image, VkImageLayout layout,
                              std::uint32_t region_count,
                              const VkBufferImageCopy* regions) override;
  void CmdVkCopyImageToBuffer(VkImage image, VkImageLayout layout, VkBuffer buffer,
                              std::uint32_t region_count,
                              const VkBufferImageCopy* regions) override;
  void CmdVkDraw(std::uint32_t vertex_count, std::uint32_t instance_count,
                 std::uint32_t first_vertex, std::uint32_t first_instance) override;
  void CmdVkDrawIndexed(std::uint32_t index_count, std::uint32_t instance_count,
                        std::uint32_t first_index, std::int32_t vertex_offset,
                        std::uint32_t first_instance) override;
  void CmdVkSetViewport(const VkViewport& viewport) override;
  void CmdVkSetScissor(const VkRect2D& scissor) override;

 protected:
  struct CommandBuffer {
    VkCommandPool pool;
    VkCommandBuffer buffer;
  };
  struct SparseBufferBind {
    VkBuffer buffer;
    std::size_t bind_offset;
    std::uint32_t bind_count;
  };

  bool SetupContext() override;
  void ShutdownContext() override;

  void WriteRegister(std::uint32_t index, std::uint32_t value) override;
  void WriteRegistersFromMem(std::uint32_t start_index, const std::uint32_t* base,
                             std::uint32_t num_registers) override;
  void OnGammaRamp256EntryTableValueWritten() override;
  void OnGammaRampPWLValueWritten() override;
  void OnPrimaryBufferEnd() override;

  void IssueSwap(std::uint32_t frontbuffer_ptr, std::uint32_t frontbuffer_width,
                 std::uint32_t frontbuffer_height) override;
  Shader* LoadShader(xenos::ShaderType shader_type, std::uint32_t guest_address,
                     const std::uint32_t* host_address, std::uint32_t dword_count) override;
  bool IssueDraw(xenos::PrimitiveType primitive_type, std::uint32_t index_count,
                 IndexBufferInfo* index_buffer_info, bool major_mode_explicit) override;
  bool IssueCopy() override;
  void InitializeTrace() override;

  // Transient descriptors (command_processor_descriptors.cc).
  struct UsedSingleTransientDescriptor {
    std::uint64_t frame;
    SingleTransientDescriptorLayout layout;
    VkDescriptorSet set;
  };
  class PipelineLayout : public VulkanPipelineCache::PipelineLayoutProvider {
   public:
    PipelineLayout(VkPipelineLayout pipeline_layout,
                   VkDescriptorSetLayout descriptor_set_layout_textures_vertex_ref,
                   VkDescriptorSetLayout descriptor_set_layout_textures_pixel_ref)
        : pipeline_layout_(pipeline_layout),
          descriptor_set_layout_textures_vertex_ref_(descriptor_set_layout_textures_vertex_ref),
          descriptor_set_layout_textures_pixel_ref_(descriptor_set_layout_textures_pixel_ref) {}
    VkPipelineLayout GetPipelineLayout() const override { return pipeline_layout_; }
    VkDescriptorSetLayout descriptor_set_layout_textures_vertex_ref() const {
      return descriptor_set_layout_textures_vertex_ref_;
    }
    VkDescriptorSetLayout descriptor_set_layout_textures_pixel_ref() const {
      return descriptor_set_layout_textures_pixel_ref_;
    }

   private:
    VkPipelineLayout pipeline_layout_;
    VkDescriptorSetLayout descriptor_set_layout_textures_vertex_ref_;
    VkDescriptorSetLayout descriptor_set_layout_textures_pixel_ref_;
  };
  // Empties every transient descriptor list and resets the allocators.
  void ClearTransientDescriptorPools();
  // Frees the scratch buffer at once (the GPU is idle).
  void DestroyScratchBuffer();
  // Returns to their free lists the single transient sets of frames up to
  // the completed one.
  void ReclaimSingleTransientDescriptors();
  // Makes the three descriptor set allocators.
  void CreateDescriptorSetAllocators();

  // Presentation resources (command_processor_presentation.cc): false
  // after an error line; what was made is released by the shutdown.
  bool InitializePresentationResources();
  void ShutdownPresentationResources();
  // Null on failure.
  VkShaderModule CreatePresentationShaderModule(const std::uint32_t* code, std::size_t size_bytes);
  // Consumes the module; null on failure or for a null module.
  VkPipeline CreatePresentationComputePipeline(VkShaderModule module, VkPipelineLayout layout);
  // A gamma application graphics pipeline of the shared description with
  // the given shaders (not consumed); null on failure.
  VkPipeline CreateApplyGammaGraphicsPipeline(VkShaderModule vertex_module,
                                              VkShaderModule fragment_module);
  // The red/blue-exchanging pipelines, from GLSL text: the two graphics
  // ones with the given vertex shader (not consumed), the four compute ones.
  // Each failure is a warning and leaves that pipeline null. Setup makes
  // them only for devices without image-view swizzles; they need the
  // layouts and the render pass.
  void CreateSwapRedBlueFallbackGraphicsPipelines(VkShaderModule vertex_module);
  void CreateSwapRedBlueFallbackComputePipelines();
  // Destroys a non-null pipeline at once and nulls it.
  void DestroyPresentationPipeline(VkPipeline& pipeline);

  // Guest occlusion queries (command_processor_queries.cc).
  bool ExecutePacketType3_EVENT_WRITE_ZPD(memory::RingBuffer* reader, std::uint32_t packet,
                                          std::uint32_t count) override;
  bool InitializeOcclusionQueryResources();
  void ShutdownOcclusionQueryResources();
  // Records the end of the active host query in a submission of its own.
  void EndActiveHostOcclusionQuery();
  // EndSubmission's part: the active query ends with the command buffer.
  void EndOcclusionQueryForSubmissionEnd();
  void ForgetActiveOcclusionQuery();
  // False after an error line when the record does not fit guest memory.
  bool CheckSampleCountRecord(std::uint32_t address) const;
  void WriteFakeOcclusionResult(std::uint32_t address);
  static bool IsSampleCountRecordEnd(const std::uint8_t* record);

  // GPU timestamps (command_processor_timestamps.cc).
  static constexpr std::uint32_t kGpuTimestampQueriesPerFrame = 4096;
  static constexpr std::uint32_t kGpuTimestampQueryCount =
      kGpuTimestampQueriesPerFrame * kMaxFramesInFlight;
  // Each query's value and its availability word.
  static constexpr VkDeviceSize kGpuTimestampResultBufferSize =
      VkDeviceSize(kGpuTimestampQueryCount) * 16;
  static constexpr std::uint32_t kGpuTimestampProfileFrames = 120;
  struct GpuTimestampFrame {
    std::uint64_t frame = 0;
    std::uint64_t last_submission = 0;
    std::uint64_t first_submission = 0;
    std::uint32_t base_query = 0;
    std::uint32_t queries_used = 0;
    std::uint32_t frame_start_query = UINT32_MAX;
    std::uint32_t frame_end_query = UINT32_MAX;
    bool ended = false;
    bool interval_open = false;
    std::uint8_t open_bucket = 0;
    std::uint32_t open_interval = UINT32_MAX;
    std::vector<std::uint8_t> interval_buckets;
    std::vector<std::uint32_t> interval_start_queries;
    std::vector<std::uint32_t> interval_end_queries;
    void Clear(std::uint32_t base);
  };
  bool InitializeGpuTimestampResources();
  void ShutdownGpuTimestampResources();
  void BeginGpuTimestampFrame();
  void EndGpuTimestampFrame();
  void ResolveGpuTimestampFrame(VkCommandBuffer command_buffer);
  void ProcessGpuTimestampResults();
  bool DeviceHasTimestamps() const;
  GpuTimestampFrame& CurrentGpuTimestampFrame() {
    return gpu_timestamp_frames_[frame_current_ % kMaxFramesInFlight];
  }

  // The device has been lost: flagged, and the graphics system told once.
  void MarkDeviceLost();
  // Destroys the pools of the writable command buffers.
  void DestroyWritableCommandBuffers();

  // Guest shader stage masks (from the tessellationShader feature).
  VkPipelineStageFlags guest_shader_pipeline_stages_ = 0;
  VkShaderStageFlags guest_shader_vertex_stages_ = 0;

  // Submission state.
  bool device_lost_ = false;
  bool cache_clear_requested_ = false;
  std::vector<VkFence> fences_free_;
  std::vector<VkSemaphore> semaphores_free_;
  bool submission_open_ = false;
  std::atomic<std::uint64_t> submission_completed_{0};
  std::vector<VkSemaphore> current_submission_wait_semaphores_;
  std::vector<VkPipelineStageFlags> current_submission_wait_stage_masks_;
  // Oldest first; submissions_in_flight_count_ mirrors its size for other
  // threads.
  std::vector<VkFence> submissions_in_flight_fences_;
  std::atomic<std::uint64_t> submissions_in_flight_count_{0};
  std::deque<std::pair<std::uint64_t, VkSemaphore>> submissions_in_flight_semaphores_;
  std::uint64_t blocking_fence_wait_count_ = 0;
  std::uint64_t last_awaited_submission_ = 0;

  // Frame state (whether one is open is the base's).
  std::uint64_t frame_current_ = 1;
  std::uint64_t frame_completed_ = 0;
  std::array<std::uint64_t, kMaxFramesInFlight> closed_frame_submissions_ = {};

  // Deferred destruction, {submission, handle}, processed in this order.
  std::deque<std::pair<std::uint64_t, VkFramebuffer>> destroy_framebuffers_;
  std::deque<std::pair<std::uint64_t, VkImageView>> destroy_image_views_;
  std::deque<std::pair<std::uint64_t, VkBuffer>> destroy_buffers_;
  std::deque<std::pair<std::uint64_t, VkImage>> destroy_images_;
  std::deque<std::pair<std::uint64_t, VkDeviceMemory>> destroy_memory_;

  // Command buffers: one pool each.
  std::vector<CommandBuffer> command_buffers_writable_;
  std::deque<std::pair<std::uint64_t, CommandBuffer>> command_buffers_submitted_;
  DeferredCommandBuffer deferred_command_buffer_;

  // Sparse binding.
  std::vector<VkSparseMemoryBind> sparse_memory_binds_;
  std::vector<SparseBufferBind> sparse_buffer_binds_;
  std::vector<VkSparseBufferMemoryBindInfo> sparse_buffer_bind_infos_temp_;
  VkPipelineStageFlags sparse_bind_wait_stage_mask_ = 0;

  // Descriptor machinery.
  std::unique_ptr<ui::vulkan::VulkanUploadBufferPool> constant_upload_pool_;
  // The device's minUniformBufferOffsetAlignment, taken at the context setup.
  std::size_t constant_buffer_alignment_ = 0;
  // The provider's device, taken at the context setup for the per-draw
  // descriptor update; it outlives the context.
  const ui::vulkan::VulkanDevice* constants_update_device_ = nullptr;
  VkDescriptorSetLayout descriptor_set_layout_empty_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout descriptor_set_layout_constants_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout descriptor_set_layout_single_transient_[2] = {};
  VkDescriptorSetLayout descriptor_set_layout_shared_memory_and_edram_ = VK_NULL_HANDLE;
  bool push_descriptors_for_constants_ = false;
  std::vector<VkDescriptorSet> single_transient_descriptors_free_[2];
  std::deque<UsedSingleTransientDescriptor> single_transient_descriptors_used_;
  std::unique_ptr<ui::vulkan::LinkedTypeDescriptorSetAllocator> uniform_buffer_pool_;
  std::unique_ptr<ui::vulkan::LinkedTypeDescriptorSetAllocator> storage_buffer_pool_;
  std::unique_ptr<ui::vulkan::LinkedTypeDescriptorSetAllocator> texture_sampler_pool_;
  std::vector<VkDescriptorSetLayoutBinding> descriptor_set_layout_bindings_temp_;
  std::unordered_map<std::uint32_t, VkDescriptorSetLayout> descriptor_set_layouts_textures_;
  std::unordered_map<std::uint64_t, PipelineLayout> pipeline_layouts_;

  // Scratch GPU buffer.
  VkDeviceMemory scratch_buffer_memory_ = VK_NULL_HANDLE;
  VkBuffer scratch_buffer_ = VK_NULL_HANDLE;
  VkDeviceSize scratch_buffer_size_ = 0;
  VkPipelineStageFlags scratch_buffer_last_stage_mask_ = 0;
  VkAccessFlags scratch_buffer_last_access_mask_ = 0;
  std::uint64_t scratch_buffer_last_usage_submission_ = 0;
  bool scratch_buffer_used_ = false;

  // Owned caches, created in this order.
  std::unique_ptr<VulkanSharedMemory> shared_memory_;
  std::unique_ptr<VulkanPrimitiveProcessor> primitive_processor_;
  std::unique_ptr<VulkanRenderTargetCache> render_target_cache_;
  std::unique_ptr<VulkanPipelineCache> pipeline_cache_;
  std::unique_ptr<VulkanTextureCache> texture_cache_;
  std::uint32_t shared_memory_binding_count_ = 0;

  VkDescriptorPool shared_memory_and_edram_descriptor_pool_ = VK_NULL_HANDLE;
  VkDescriptorSet shared_memory_and_edram_descriptor_set_ = VK_NULL_HANDLE;

  // Gamma ramp markers: all-ones means out of date.
  std::uint32_t gamma_ramp_256_entry_table_current_frame_ = UINT32_MAX;
  std::uint32_t gamma_ramp_pwl_current_frame_ = UINT32_MAX;

  bool host_occlusion_queries_available_ = false;

  // Presentation resources.
  std::uint32_t gamma_ramp_buffer_copies_ = 0;
  VkBuffer gamma_ramp_buffer_ = VK_NULL_HANDLE;
  VkDeviceMemory gamma_ramp_buffer_memory_ = VK_NULL_HANDLE;
  void* gamma_ramp_mapping_ = nullptr;
  VkBuffer gamma_ramp_upload_buffer_ = VK_NULL_HANDLE;
  VkDeviceMemory gamma_ramp_upload_buffer_memory_ = VK_NULL_HANDLE;
  // The mapped allocation (the ramp buffer's, else the upload buffer's), for
  // flushing CPU writes.
  std::uint32_t gamma_ramp_mapped_memory_type_ = UINT32_MAX;
  VkDeviceSize gamma_ramp_mapped_memory_size_ = 0;
  void* gamma_ramp_upload_mapping_ = nullptr;
  // Table and PWL view of each copy, interleaved.
  VkBufferView gamma_ramp_buffer_views_[kMaxFramesInFlight * 2] = {};
  VkDescriptorSetLayout swap_descriptor_set_layout_sampled_image_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout swap_descriptor_set_layout_uniform_texel_buffer_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout swap_descriptor_set_layout_combined_image_sampler_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout swap_descriptor_set_layout_storage_image_ = VK_NULL_HANDLE;
  VkDescriptorPool swap_descriptor_pool_ = VK_NULL_HANDLE;
  std::uint32_t swap_descriptor_set_count_ = 0;
  std::uint32_t swap_descriptor_texel_buffer_count_ = 0;
  VkDescriptorSet swap_descriptors_gamma_ramp_[kMaxFramesInFlight * 2] = {};
  VkDescriptorSet swap_descriptors_source_[kMaxFramesInFlight] = {};
  VkDescriptorSet swap_descriptors_fxaa_source_[kMaxFramesInFlight] = {};
  VkDescriptorSet swap_descriptors_destination_[kMaxFramesInFlight] = {};
  VkDescriptorSet swap_descriptors_fxaa_destination_[kMaxFramesInFlight] = {};
  VkSampler swap_fxaa_sampler_ = VK_NULL_HANDLE;
  VkPipelineLayout swap_apply_gamma_pipeline_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout swap_apply_gamma_compute_pipeline_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout swap_fxaa_pipeline_layout_ = VK_NULL_HANDLE;
  VkRenderPass swap_apply_gamma_render_pass_ = VK_NULL_HANDLE;
  VkPipeline swap_apply_gamma_table_pipeline_ = VK_NULL_HANDLE;
  VkPipeline swap_apply_gamma_pwl_pipeline_ = VK_NULL_HANDLE;
  VkPipeline swap_apply_gamma_table_luma_pipeline_ = VK_NULL_HANDLE;
  VkPipeline swap_apply_gamma_pwl_luma_pipeline_ = VK_NULL_HANDLE;
  VkPipeline swap_apply_gamma_table_compute_pipeline_ = VK_NULL_HANDLE;
  VkPipeline swap_apply_gamma_pwl_compute_pipeline_ = VK_NULL_HANDLE;
  VkPipeline swap_apply_gamma_table_luma_compute_pipeline_ = VK_NULL_HANDLE;
  VkPipeline swap_apply_gamma_pwl_luma_compute_pipeline_ = VK_NULL_HANDLE;
  VkPipeline swap_apply_gamma_table_fallback_pipeline_ = VK_NULL_HANDLE;
  VkPipeline swap_apply_gamma_pwl_fallback_pipeline_ = VK_NULL_HANDLE;
  VkPipeline swap_apply_gamma_table_fallback_compute_pipeline_ = VK_NULL_HANDLE;
  VkPipeline swap_apply_gamma_pwl_fallback_compute_pipeline_ = VK_NULL_HANDLE;
  VkPipeline swap_apply_gamma_table_luma_fallback_compute_pipeline_ = VK_NULL_HANDLE;
  VkPipeline swap_apply_gamma_pwl_luma_fallback_compute_pipeline_ = VK_NULL_HANDLE;
  VkPipeline swap_fxaa_pipeline_ = VK_NULL_HANDLE;
  VkPipeline swap_fxaa_extreme_pipeline_ = VK_NULL_HANDLE;
  VkPipelineLayout resolve_downscale_pipeline_layout_ = VK_NULL_HANDLE;
  VkPipeline resolve_downscale_pipeline_ = VK_NULL_HANDLE;
  // Readback (command_processor_readback.cc).
  // Keyed by (destination address << 32) | length.
  ReadbackBufferMap resolve_readback_buffers_;
  // Keyed by (first range's base in dwords << 32) | total length.
  ReadbackBufferMap memexport_readback_buffers_;
  std::vector<MemExportRange> memexport_ranges_;
  // Device-local; only grows.
  VkBuffer resolve_downscale_buffer_ = VK_NULL_HANDLE;
  VkDeviceMemory resolve_downscale_buffer_memory_ = VK_NULL_HANDLE;
  std::uint32_t resolve_downscale_buffer_size_ = 0;
  // Creates and maps the slot's buffer when it lacks one of the length's
  // size; false (logged) on failure, with the slot as it was.
  bool PrepareReadbackSlot(ReadbackBuffer::Slot& slot, std::uint32_t length);
  void DestroyReadbackSlot(ReadbackBuffer::Slot& slot, bool when_submission_completed);
  bool EnsureResolveDownscaleBuffer(std::uint32_t length);
  // Logs one resolve decision while the diagnostic budget lasts.
  void LogResolveDecision(const char* decision, ReadbackResolveMode mode, std::uint32_t address,
                          std::uint32_t length, bool scaled, bool cache_miss, bool should_copy,
                          std::uint64_t extra);
  // Records the fill of the slot with the resolved bytes; false when the
  // range cannot be read back.
  bool RecordResolveReadbackFill(ReadbackBuffer::Slot& slot, std::uint32_t address,
                                 std::uint32_t length, bool scaled);
  // Host uptime of the last targeted readback; none yet when 0.
  std::uint64_t last_targeted_readback_millis_ = 0;
  bool targeted_readback_done_ = false;
  DebugResolveRecord debug_frame_resolves_[kDebugResolveRecordCount] = {};
  std::uint32_t debug_frame_resolve_count_ = 0;
  std::uint32_t debug_frame_scaled_resolve_count_ = 0;
  std::uint64_t debug_frame_resolve_bytes_ = 0;
  // Records the downscale of a scaled range into the downscale buffer;
  // false when nothing was recorded.
  bool RecordResolveDownscale(std::uint64_t scaled_offset, std::uint64_t scaled_length,
                              std::uint32_t length, std::uint32_t pixel_size_log2,
                              std::uint32_t tile_count);
  // Records the copies of the memexport ranges into a buffer, one after
  // the other, and the barrier to host reads.
  void RecordMemexportRangesCopy(VkBuffer buffer, std::uint32_t total_length);
  void CopyMemexportRangesToGuestMemory(const std::uint8_t* data);
  void ShutdownReadback();
  // Host occlusion queries: enabled while host_occlusion_queries_available_.
  VkQueryPool occlusion_query_pool_ = VK_NULL_HANDLE;
  VkBuffer occlusion_query_result_buffer_ = VK_NULL_HANDLE;
  VkDeviceMemory occlusion_query_result_memory_ = VK_NULL_HANDLE;
  std::uint32_t occlusion_query_result_memory_type_ = UINT32_MAX;
  VkDeviceSize occlusion_query_result_memory_size_ = 0;
  void* occlusion_query_result_mapping_ = nullptr;
  std::uint32_t occlusion_query_next_ = 0;
  std::uint32_t active_occlusion_query_address_ = 0;
  std::uint32_t active_occlusion_query_index_ = UINT32_MAX;
  bool active_occlusion_query_ = false;

  // GPU timestamps.
  bool gpu_timestamps_available_ = false;
  bool gpu_timestamp_buckets_active_ = false;
  VkQueryPool gpu_timestamp_query_pool_ = VK_NULL_HANDLE;
  VkBuffer gpu_timestamp_result_buffer_ = VK_NULL_HANDLE;
  VkDeviceMemory gpu_timestamp_result_memory_ = VK_NULL_HANDLE;
  std::uint32_t gpu_timestamp_result_memory_type_ = UINT32_MAX;
  VkDeviceSize gpu_timestamp_result_memory_size_ = 0;
  void* gpu_timestamp_result_mapping_ = nullptr;
  GpuTimestampFrame gpu_timestamp_frames_[kMaxFramesInFlight];
  bool gpu_timestamp_span_logged_ = false;
  std::uint64_t gpu_timestamp_trace_origin_ = 0;
  std::uint64_t gpu_profile_bucket_us_[perf::kDrawBucketCount] = {};
  std::uint64_t gpu_profile_bucket_intervals_[perf::kDrawBucketCount] = {};
  std::uint64_t gpu_profile_span_us_ = 0;
  std::uint64_t gpu_profile_submissions_ = 0;
  std::uint32_t gpu_profile_frames_ = 0;

  // Dynamic state: the cached values and an update-needed flag each.
  std::array<bool, kDynamicStateCount> dynamic_state_dirty_ = {};
  VkViewport dynamic_viewport_ = {};
  VkRect2D dynamic_scissor_ = {};
  float dynamic_depth_bias_constant_factor_ = 0.0f;
  float dynamic_depth_bias_slope_factor_ = 0.0f;
  std::array<float, 4> dynamic_blend_constants_ = {};
  // Compare mask, write mask and reference, front then back each, in the
  // order of their update-needed flags.
  std::array<std::uint32_t, 6> dynamic_stencil_values_ = {};

  // Barrier batching: groups that can share one vkCmdPipelineBarrier, each
  // owning its slice of the two lists from its offsets to the next group's.
  struct PendingBarrier {
    VkPipelineStageFlags src_stage_mask = 0;
    VkPipelineStageFlags dst_stage_mask = 0;
    std::size_t buffer_memory_barriers_offset = 0;
    std::size_t image_memory_barriers_offset = 0;
  };
  // Closes the open group if it holds anything.
  void SplitPendingBarrier();
  std::vector<VkBufferMemoryBarrier> pending_barriers_buffer_memory_barriers_;
  std::vector<VkImageMemoryBarrier> pending_barriers_image_memory_barriers_;
  std::vector<PendingBarrier> pending_barriers_;
  PendingBarrier current_pending_barrier_;
  // Moved by every barrier pushed, split or submitted and every render pass
  // entered, ended or forgotten: unmoved since a repetition found its pass
  // current, the next one skips the pass and barrier checks.
  static constexpr std::uint64_t kPassStateUnknown = ~std::uint64_t(0);
  std::uint64_t pass_state_changes_ = 0;
  void PassStateChanged() { ++pass_state_changes_; }

  // Render pass state: null render pass while a dynamic-rendering scope is
  // open.
  VkRenderPass current_render_pass_ = VK_NULL_HANDLE;
  const VulkanRenderTargetCache::Framebuffer* current_framebuffer_ = nullptr;
  bool render_pass_open_ = false;

  // Bound state, forgotten at each submission start.
  VkPipeline current_guest_graphics_pipeline_ = VK_NULL_HANDLE;
  VkPipeline current_external_graphics_pipeline_ = VK_NULL_HANDLE;
  VkPipeline current_external_compute_pipeline_ = VK_NULL_HANDLE;
  const PipelineLayout* current_guest_graphics_pipeline_layout_ = nullptr;
  bool shared_memory_and_edram_descriptor_set_bound_ = false;

  // Draw bindings, "GPU Commands" only. Sets and layouts by guest set
  // index (0 shared memory and EDRAM, 1 constants, 2 vertex textures, 3
  // pixel textures).
  VkDescriptorBufferInfo current_constant_buffer_infos_[kConstantBufferCount] = {};
  // The writes of a new constants set, one per binding, made at the
  // context setup; a draw only sets their destination.
  VkWriteDescriptorSet constant_buffer_writes_[kConstantBufferCount] = {};
  VkDescriptorSet current_graphics_descriptor_sets_[4] = {};
  std::uint32_t descriptor_sets_up_to_date_ = 0;
  std::uint32_t descriptor_sets_bound_ = 0;
  std::vector<VkDescriptorSet> constants_descriptor_sets_free_;
  std::deque<std::pair<std::uint64_t, VkDescriptorSet>> constants_descriptor_sets_used_;
  struct UsedTextureDescriptorSet {
    std::uint64_t frame;
    std::uint32_t layout_key;
    VkDescriptorSet set;
  };
  std::unordered_map<std::uint32_t, std::vector<VkDescriptorSet>> texture_descriptor_sets_free_;
  std::deque<UsedTextureDescriptorSet> texture_descriptor_sets_used_;
  // Content hash to a set written in the current frame.
  std::unordered_map<std::uint64_t, VkDescriptorSet> texture_descriptor_sets_reuse_;
  // Vertex, then pixel.
  std::uint64_t last_texture_hashes_[2] = {};
  bool last_texture_hashes_valid_[2] = {};
  std::vector<VkDescriptorImageInfo> descriptor_write_image_infos_;
  std::vector<VkSampler> current_samplers_vertex_;
  std::vector<VkSampler> current_samplers_pixel_;
  bool textures_unchanged_ = false;
  // The draw issue's reuse record: valid within the submission of the draw
  // that filled it, for that draw's shaders.
  bool draw_bindings_state_valid_ = false;
  std::uint64_t draw_bindings_state_submission_ = 0;
  const Shader* draw_bindings_state_vertex_shader_ = nullptr;
  const Shader* draw_bindings_state_pixel_shader_ = nullptr;
  std::vector<std::uint32_t> current_sampler_parameters_vertex_;
  std::vector<std::uint32_t> current_sampler_parameters_pixel_;
  std::uint64_t texture_bindings_revision_seen_ = UINT64_MAX;
  std::vector<draw_util::MemExportRange> draw_memexport_ranges_temp_;
  DrawDebugCounters debug_frame_draw_counters_;
  bool frame_placeholder_pipelines_used_ = false;
  std::uint64_t constants_descriptor_sets_allocated_ = 0;
  std::uint64_t draw_descriptor_update_calls_ = 0;
  // At a frame open: what completed frames used returns to the free lists,
  // and no set or constant buffer is current any more.
  void BeginDrawBindingsFrame();
  void ClearDrawBindingsDescriptors();

  // The constant buffers' up-to-date bits and float constant maps are the
  // base's.
  // Updated in place, member by member, by UpdateSystemConstantValues.
  alignas(16) SpirvShaderTranslator::SystemConstants system_constants_ = {};
  // The inputs of the last computation outside the interlock path; not
  // valid after an interlock draw, a NaN input or a context setup.
  std::uint32_t system_constant_inputs_[kSystemConstantInputCount] = {};
  bool system_constant_inputs_valid_ = false;
  std::uint64_t system_constant_computation_count_ = 0;

  // The previous ordinary draw: what it was derived from, and what its
  // repetition needs of the skipped steps' results.
  struct RepeatableDraw {
    bool valid = false;
    // Taken at the start of every draw that can become repeatable.
    draw_util::DrawStateRegisters registers;
    VulkanShader* vertex_shader = nullptr;
    // The bound one, and the one the draw ran (null when not needed).
    const Shader* active_pixel_shader = nullptr;
    VulkanShader* pixel_shader = nullptr;
    xenos::PrimitiveType primitive_type = xenos::PrimitiveType::kNone;
    std::uint32_t index_count = 0;
    bool major_mode_explicit = false;
    std::uint64_t submission = 0;
    std::uint64_t frame = 0;
    std::uint64_t settings_revision = 0;
    std::uint64_t render_target_revision = 0;
    // The command stream's length after the draw.
    std::size_t command_words = 0;
    bool occlusion_query_active = false;
    PrimitiveProcessor::ProcessingResult processing = {};
    draw_util::ViewportInfo viewport_info = {};
    bool primitive_polygonal = false;
    bool rasterization_done = false;
    bool shader_32bit_index_dma = false;
    std::uint32_t normalized_depth_control = 0;
    std::uint32_t normalized_color_mask = 0;
    std::uint32_t used_texture_mask = 0;
    // Neither shader binds a texture or a sampler: the repetition restages
    // and binds only the constants.
    bool constant_only_bindings = false;
    std::uint32_t vertex_float_count = 0;
    std::uint32_t pixel_float_count = 0;
    // The pass the draw entered (the render target cache's), and the one
    // that was current after it.
    VkRenderPass render_pass = VK_NULL_HANDLE;
    const VulkanRenderTargetCache::Framebuffer* framebuffer = nullptr;
    VkRenderPass current_render_pass = VK_NULL_HANDLE;
    // pass_state_changes_ when a repetition last found its pass entered
    // with no barrier pending, kPassStateUnknown otherwise.
    std::uint64_t pass_state_changes = kPassStateUnknown;
    // The vertex buffer slots the vertex shader fetches, by residency word.
    std::uint64_t vertex_slots[2] = {};
    // system_constant_computation_count_ after the draw.
    std::uint64_t system_constant_computation_count = 0;
    perf::DrawBucket bucket = perf::DrawBucket::kMain;
    // Constant-only bindings, no textures, a primitive from the registers
    // alone: a float-constant draw can repeat it.
    bool float_constant_draw = false;
  };
  RepeatableDraw repeated_draw_;
  // Of the guest submissions' command pools.
  CommandPoolAllocator command_pool_allocator_;
  bool repeated_draws_enabled_ = true;
  std::uint64_t repeated_draw_count_ = 0;
  bool float_constant_draws_enabled_ = true;
  std::uint64_t float_constant_draw_count_ = 0;
  FloatConstantDrawOutcome IssueFloatConstantDraw() override;
  // Whether the valid repetition record can be repeated by a float-constant
  // draw now: what IssueRepeatedDraw checks and computes would all come out
  // as they did for the previous draw.
  bool FloatConstantDrawIsCurrent() const;
  // Whether nothing the previous draw left in the command buffer's state
  // has changed since: same submission and frame, nothing recorded, no
  // barrier pending, no dynamic state to set again.
  bool RepeatedDrawStateIsCurrent() const;
  // IssueDraw in two parts, so that a repetition does not pay for the full
  // draw's entry: the repetition of the valid previous draw (not a copy),
  // and every step. kNotRepeated* say what the full draw may take over: that
  // the registers matched the record, and that the processed primitive is
  // in repeat_processing_.
  enum class RepeatOutcome : std::uint8_t {
    kDrawn,
    kFailed,
    kNotRepeated,
    kNotRepeatedRegistersMatch,
    kNotRepeatedProcessed,
  };
  bool RepeatedPassIsCurrent(VkRenderPass render_pass,
                             const VulkanRenderTargetCache::Framebuffer* framebuffer) const;
  RepeatOutcome IssueRepeatedDraw(xenos::PrimitiveType primitive_type, std::uint32_t index_count,
                                  bool major_mode_explicit);
  bool IssueFullDraw(xenos::PrimitiveType primitive_type, std::uint32_t index_count,
                     bool major_mode_explicit, RepeatOutcome repeat_outcome);
  // The failure line of a draw at `stage`; false.
  [[gnu::cold, gnu::noinline]] bool LogDrawFailure(const char* stage,
                                                   xenos::PrimitiveType primitive_type,
                                                   std::uint32_t index_count,
                                                   bool major_mode_explicit) const;
  // The primitive a repetition processed and found changed.
  PrimitiveProcessor::ProcessingResult repeat_processing_ = {};
  // Records the draw command of a processed draw, with its index buffer.
  bool RecordGuestDraw(const PrimitiveProcessor::ProcessingResult& processing,
                       bool shader_32bit_index_dma, VkBuffer copied_indices);

  // The native rendering interface's device, owned; see
  // GetOrCreateNativeRhiDevice.
  nrhi::Device* native_rhi_device_ = nullptr;

 public:
  // Swap and guest output refresh (command_processor_swap.cc), "GPU
  // Commands" only.
  //
  // Seams of the frame summary's tests: what the draw path counts.
  DrawDebugCounters& debug_frame_counters() { return debug_frame_draw_counters_; }
  void SetFramePlaceholderDrawsUsed() { frame_placeholder_pipelines_used_ = true; }
  std::uint32_t async_placeholder_consecutive_skips() const {
    return async_placeholder_consecutive_skips_;
  }
  // The FXAA source image: 16-bit float RGBA, made on the first FXAA swap
  // and made anew when the output size changes. False (logged) for a zero
  // size or a failed creation, with no image left.
  bool EnsureSwapFxaaSourceImage(std::uint32_t width, std::uint32_t height);
  // At once; the GPU must be done with it.
  void DestroySwapFxaaSourceImage();
  struct SwapFxaaSourceImage {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t last_use_submission = 0;
    VkPipelineStageFlags stage_mask = 0;
    VkAccessFlags access_mask = 0;
    VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
  };
  const SwapFxaaSourceImage& swap_fxaa_source_image() const { return swap_fxaa_source_image_; }
  // The graphics path's framebuffers over the presenter's guest output
  // images, by image version.
  struct SwapFramebuffer {
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    std::uint64_t version = 0;
    std::uint64_t last_use_submission = 0;
  };
  static constexpr std::uint32_t kSwapFramebufferCount = 3;
  const std::array<SwapFramebuffer, kSwapFramebufferCount>& swap_framebuffers() const {
    return swap_framebuffers_;
  }
  // The ramp areas (0 to 2) the swaps read, all-ones while out of date.
  std::uint32_t gamma_ramp_256_entry_table_current_frame() const {
    return gamma_ramp_256_entry_table_current_frame_;
  }
  std::uint32_t gamma_ramp_pwl_current_frame() const { return gamma_ramp_pwl_current_frame_; }
  // Ramp uploads so far.
  std::uint64_t gamma_ramp_upload_count() const { return gamma_ramp_upload_count_; }
  // The once-only warnings and the clock telemetry are per process; tests
  // start them anew.
  static void ResetSwapDiagnostics();
  // The shown size along one axis from the swap packet's and the swap
  // texture's scaled and unscaled sizes.
  static std::uint32_t GetActiveSwapSize(std::uint32_t packet, std::uint32_t scaled,
                                         std::uint32_t unscaled);

 protected:
  // What the refresh of one swap works with.
  struct SwapRefresh {
    std::uint32_t output_width;
    std::uint32_t output_height;
    std::uint32_t display_width;
    std::uint32_t display_height;
    std::uint32_t format;
    VkImageView view;
    SwapPostEffect post_effect;
    bool red_blue_swap;
    bool widened;
  };
  // The presenter's refresher: the native renderer, or the front buffer
  // through the gamma ramp (and FXAA) into the guest output image.
  bool RefreshGuestOutputForSwap(const SwapRefresh& swap,
                                 ui::Presenter::GuestOutputRefreshContext& context);
  void LogGpuClockTelemetry();
  // The post effect the swap applies; a seam for tests, which run no
  // worker thread to carry the UI thread's request over.
  virtual SwapPostEffect GetSwapPostEffectInForce() const { return GetActualSwapPostEffect(); }
  // When a frame opens: the frame's resolve records. The draw path keeps
  // its own counters.
  void ResetFrameDebugStatistics();
  void ShutdownSwap();

 private:
  // The ramp area an upload writes: without an upload buffer one that
  // neither frame still in flight reads.
  std::uint32_t ChooseGammaRampArea(std::uint32_t swap_frame, bool pwl) const;
  // The framebuffer of the image version for the graphics path; null after
  // an error line.
  SwapFramebuffer* GetSwapFramebuffer(VkImageView view, std::uint64_t version,
                                      std::uint32_t width, std::uint32_t height);

  std::uint32_t async_placeholder_consecutive_skips_ = 0;
  bool async_placeholder_present_logged_ = false;
  SwapFxaaSourceImage swap_fxaa_source_image_;
  std::array<SwapFramebuffer, kSwapFramebufferCount> swap_framebuffers_ = {};
  // Per swap frame slot, the ramp area that frame's swap read, by kind
  // (table, PWL); all-ones when none.
  std::uint32_t gamma_ramp_area_read_[kMaxFramesInFlight][2] = {
      {UINT32_MAX, UINT32_MAX}, {UINT32_MAX, UINT32_MAX}, {UINT32_MAX, UINT32_MAX}};
  std::uint64_t gamma_ramp_upload_count_ = 0;
};

}  // namespace qel::graphics::vulkan
