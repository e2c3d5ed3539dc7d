#pragma once

// The Direct3D 12 backend's command processor: the spine of submissions
// and frames. One submission is one command list recorded through the
// deferred command list, executed on the provider's direct queue and
// signalled on the submission fence; frames group submissions, and at most
// kQueueFrames of them are in flight. It also keeps the command allocator
// cache, the resources whose release waits for a submission, the scratch
// buffer, the queue of pending barriers, the deferred clearing of caches,
// frame captures through the graphics-analysis interface and device-loss
// detection.
//
// Threads: everything runs on the "GPU Commands" thread, except the two
// submission numbers, which other threads (the native device's users on
// workers) read, and the capture request, which RequestFrameTrace sets from
// any thread; they are atomics for that reason.

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "graphics/d3d12/deferred_command_list.h"
#include "graphics/d3d12/pipeline_cache.h"
#include "graphics/d3d12/primitive_processor.h"
#include "graphics/d3d12/render_target_cache.h"
#include "graphics/d3d12/shared_memory.h"
#include "graphics/d3d12/texture_cache.h"
#include "graphics/util/draw.h"
#include "qel/graphics/command_processor.h"
#include "qel/core/cvar.h"
#include "qel/core/string_buffer.h"
#include "qel/graphics/draw_bucket.h"
#include "qel/ui/d3d12/d3d12_api.h"

QEL_DECLARE_BOOL(d3d12_bindless);
QEL_DECLARE_BOOL(d3d12_readback_memexport);
QEL_DECLARE_BOOL(d3d12_readback_resolve);
QEL_DECLARE_BOOL(d3d12_submit_on_primary_buffer_end);
QEL_DECLARE_BOOL(d3d12_gpu_timestamp_buckets);

namespace qel::thread {
class Event;
}  // namespace qel::thread

namespace qel::graphics::nrhi {
class Device;
}  // namespace qel::graphics::nrhi

namespace qel::ui::d3d12 {
class D3D12DescriptorHeapPool;
class D3D12Provider;
class D3D12UploadBufferPool;
}  // namespace qel::ui::d3d12

namespace qel::graphics::d3d12 {

class D3D12GraphicsSystem;

class D3D12CommandProcessor : public CommandProcessor {
 public:
  // The deferred command list's reserved capacity.
  static constexpr std::uint64_t kDeferredCommandListInitialSize = 0x100000;
  // What BeginGpuTimestampedDraw returns for work that is not timed.
  static constexpr std::uint32_t kUntimed = 0xFFFFFFFFu;
  // Frames in flight at most: opening frame N awaits the closing submission
  // of frame N - kQueueFrames.
  static constexpr std::uint32_t kQueueFrames = 3;
  // The scratch buffer grows in steps of this size.
  static constexpr std::uint32_t kScratchBufferSizeIncrement = 0x1000000;
  // Pages of the per-frame constant uploads.
  static constexpr std::size_t kConstantBufferPoolPageSize = 0x200000;
  // Descriptors per page of the bindful pools, and in the bindless heaps.
  static constexpr std::uint32_t kViewBindfulHeapSize = 32768;
  static constexpr std::uint32_t kSamplerHeapSize = 2000;
  static constexpr std::uint32_t kViewBindlessHeapSize = 262144;
  // Debug marker texts are cut to this many characters.
  static constexpr std::uint32_t kDebugMarkerMaxLength = 255;

  // The fixed slots at the start of the bindless view heap. 0-3 are two
  // adjacent SRV-and-UAV pairs: a table at 0 reads shared memory with a null
  // UAV, one at 2 has a null SRV and writes it. From 20 on, the heap is read
  // as texture ranges.
  enum class SystemBindlessView : std::uint32_t {
    kSharedMemoryRawSRV = 0,
    kNullRawUAV = 1,
    kNullRawSRV = 2,
    kSharedMemoryRawUAV = 3,
    kSharedMemoryR32UintSRV = 4,
    kSharedMemoryR32G32UintSRV = 5,
    kSharedMemoryR32G32B32A32UintSRV = 6,
    kSharedMemoryR32UintUAV = 7,
    kSharedMemoryR32G32UintUAV = 8,
    kSharedMemoryR32G32B32A32UintUAV = 9,
    kEdramRawSRV = 10,
    kEdramR32UintSRV = 11,
    kEdramR32G32UintSRV = 12,
    kEdramR32G32B32A32UintSRV = 13,
    kEdramRawUAV = 14,
    kEdramR32UintUAV = 15,
    kEdramR32G32UintUAV = 16,
    kEdramR32G32B32A32UintUAV = 17,
    kGammaRampTableSRV = 18,
    kGammaRampPWLSRV = 19,
    kNullTexture2DArray = 20,
    kNullTexture3D = 21,
    kNullTextureCube = 22,
    kCount = 23,
  };
  // Root parameter indices of the optional bindful tables, kUnavailable
  // for a table the shaders do not need.
  struct RootBindfulExtraParameterIndices {
    static constexpr std::uint32_t kUnavailable = UINT32_MAX;
    std::uint32_t textures_pixel;
    std::uint32_t samplers_pixel;
    std::uint32_t textures_vertex;
    std::uint32_t samplers_vertex;
  };
  using DescriptorHandlePair = std::pair<D3D12_CPU_DESCRIPTOR_HANDLE, D3D12_GPU_DESCRIPTOR_HANDLE>;
  static constexpr std::uint64_t kHeapIndexInvalid = UINT64_MAX;
  static constexpr std::uint32_t kDescriptorIndexInvalid = UINT32_MAX;

  D3D12CommandProcessor(D3D12GraphicsSystem* graphics_system, system::KernelState* kernel_state);
  ~D3D12CommandProcessor() override;

  void ClearCaches() override;
  void InvalidateGpuMemory() override;
  void InitializeShaderStorage(const std::filesystem::path& storage_root, std::uint32_t title_id,
                               bool blocking) override;
  // From any thread: with the provider's graphics-analysis interface, the
  // next frame is captured from its start to its swap (the path is unused);
  // without it, the base's trace file.
  void RequestFrameTrace(const std::filesystem::path& root_path) override;
  void TracePlaybackWroteMemory(std::uint32_t base_ptr, std::uint32_t length) override;
  void RestoreEdramSnapshot(const void* snapshot) override;

  // "Direct3D 12", with the render-target path and the resolution scale
  // once the caches that decide them exist. Any thread (the window title):
  // it reads what the set-up published, never the caches themselves.
  std::string GetWindowTitleText() const;

  // Reads the submission fence, waits until `await_submission` has
  // completed (everything when at or above the current submission, ending
  // an open submission first; never for 0), and processes every completed
  // submission.
  void CheckSubmissionFence(std::uint64_t await_submission);
  // Whether the open submission (if any) can be ended now.
  bool CanEndSubmissionImmediately() const;

  // The scratch buffer, in `state`, for the open submission; null when none
  // is open, the size is 0, it is lent out already or it cannot be made.
  ID3D12Resource* RequestScratchGPUBuffer(std::uint32_t size, D3D12_RESOURCE_STATES state);
  // Takes the scratch buffer back in the state the caller left it in.
  void ReleaseScratchGPUBuffer(ID3D12Resource* buffer, D3D12_RESOURCE_STATES state);
  std::uint32_t scratch_buffer_size() const { return scratch_buffer_size_; }

  // Takes one reference of `resource`, released once the current
  // submission has completed.
  void ReleaseWhenSubmissionCompleted(ID3D12Resource* resource);
  // Work was put on the direct queue outside command lists (tile
  // mappings): awaiting everything awaits it too.
  void SetQueueOperationsDoneSinceSubmissionSignal() {
    queue_operations_since_submission_signal_ = true;
  }
  bool queue_operations_since_submission_signal() const {
    return queue_operations_since_submission_signal_;
  }
  void ClearCommandAllocatorCache();

  // Bindless: the global one (for domain shaders when tessellated); bindful:
  // the one for the shaders' texture and sampler counts, made on first use.
  // Null (logged) when it cannot be made; the next call tries again. Any
  // thread (the pipeline cache's creation threads ask too); a shader whose
  // bindings are not published yet counts as having none.
  ID3D12RootSignature* GetRootSignature(const DxbcShader* vertex_shader,
                                        const DxbcShader* pixel_shader, bool tessellated);
  // The bindful tables after parameter 5, in the order pixel textures,
  // pixel samplers, vertex textures, vertex samplers, each only when not
  // empty; the number of root parameters.
  static std::uint32_t GetRootBindfulExtraParameterIndices(
      const DxbcShader* vertex_shader, const DxbcShader* pixel_shader,
      RootBindfulExtraParameterIndices& indices_out);
  // Bits 0-7 pixel textures, 8-14 pixel samplers, 15-22 vertex textures,
  // 23-29 vertex samplers, 30 tessellated.
  static std::uint32_t GetRootBindfulSignatureKey(std::uint32_t pixel_texture_count,
                                                  std::uint32_t pixel_sampler_count,
                                                  std::uint32_t vertex_texture_count,
                                                  std::uint32_t vertex_sampler_count,
                                                  bool tessellated);
  // The description of a bindless global root signature, pointing into
  // itself (filled in place, not copied).
  struct BindlessRootSignatureLayout {
    D3D12_ROOT_SIGNATURE_DESC desc;
    D3D12_ROOT_PARAMETER parameters[10];
    D3D12_DESCRIPTOR_RANGE shared_memory_ranges[2];
    D3D12_DESCRIPTOR_RANGE sampler_range;
    D3D12_DESCRIPTOR_RANGE view_ranges[4];
  };
  static void GetBindlessRootSignatureLayout(bool tessellated, bool edram_uav,
                                             BindlessRootSignatureLayout& layout_out);
  ID3D12RootSignature* root_signature_bindless(bool tessellated) const {
    return tessellated ? root_signature_bindless_ds_ : root_signature_bindless_vs_;
  }
  std::size_t bindful_root_signature_count() const {
    std::lock_guard<std::mutex> lock(root_signatures_bindful_mutex_);
    return root_signatures_bindful_.size();
  }

  // Bindful: a run of view (sampler) descriptors of this frame, partial
  // count when the caller's previous heap is still current, else the full
  // count; the heap index, kHeapIndexInvalid when the pool has none. A
  // new heap is set on the command list.
  std::uint64_t RequestViewBindfulDescriptors(std::uint64_t previous_heap_index,
                                              std::uint32_t count_for_partial_update,
                                              std::uint32_t count_for_full_update,
                                              D3D12_CPU_DESCRIPTOR_HANDLE& cpu_handle_out,
                                              D3D12_GPU_DESCRIPTOR_HANDLE& gpu_handle_out);
  std::uint64_t RequestSamplerBindfulDescriptors(std::uint64_t previous_heap_index,
                                                 std::uint32_t count_for_partial_update,
                                                 std::uint32_t count_for_full_update,
                                                 D3D12_CPU_DESCRIPTOR_HANDLE& cpu_handle_out,
                                                 D3D12_GPU_DESCRIPTOR_HANDLE& gpu_handle_out);
  // Bindless: an index of the view heap until released (the last released
  // first), kDescriptorIndexInvalid when the heap is exhausted.
  std::uint32_t RequestPersistentViewBindlessDescriptor();
  // No pending submission may use it any more.
  void ReleaseViewBindlessDescriptorImmediately(std::uint32_t index);
  // `count` view descriptors for the current submission only; false when
  // there are not that many.
  bool RequestOneUseSingleViewDescriptors(std::uint32_t count, DescriptorHandlePair* handles_out);
  DescriptorHandlePair GetSystemBindlessViewHandlePair(SystemBindlessView view) const;
  // The typed views of 4, 8 and 16 bytes per element (log2 2, 3 and 4),
  // the 4-byte one for any other size.
  DescriptorHandlePair GetSharedMemoryUintPow2BindlessSRVHandlePair(
      std::uint32_t element_size_log2) const;
  DescriptorHandlePair GetSharedMemoryUintPow2BindlessUAVHandlePair(
      std::uint32_t element_size_log2) const;
  DescriptorHandlePair GetEdramUintPow2BindlessSRVHandlePair(std::uint32_t element_size_log2) const;
  DescriptorHandlePair GetEdramUintPow2BindlessUAVHandlePair(std::uint32_t element_size_log2) const;

  // Bindless samplers live in the current sampler heap, one descriptor per
  // distinct packed sampler parameters (the texture cache's 32-bit key),
  // shared by every draw until the heap fills. The root parameter of the
  // sampler heap table in the bindless root signatures:
  static constexpr std::uint32_t kRootParameterBindlessSamplers = 8;
  // The index of the sampler of `parameters` in the current heap: the one
  // given out before, or the next free one (`is_new_out`), whose descriptor
  // the caller writes at `cpu_handle_out`. kDescriptorIndexInvalid when
  // the heap is full (the caller overflows it, then asks again for all the
  // samplers its draw needs) or in bindful mode.
  std::uint32_t RequestBindlessSamplerDescriptor(std::uint32_t parameters, bool& is_new_out,
                                                 D3D12_CPU_DESCRIPTOR_HANDLE& cpu_handle_out);
  // Retires the current sampler heap until the current submission has
  // completed and makes another one current, empty: the oldest retired heap
  // whose submission has completed, else a new one. Sets both bindless
  // heaps on the open submission and marks the sampler table unbound.
  // False (an error line) when no heap can be made: the full one stays.
  bool OverflowBindlessSamplerHeap();
  std::uint32_t bindless_sampler_count() const { return sampler_bindless_heap_allocated_; }
  std::size_t retired_sampler_heap_count() const {
    return sampler_bindless_heaps_overflowed_.size();
  }
  // Of the current sampler heap; zero without one.
  D3D12_GPU_DESCRIPTOR_HANDLE GetBindlessSamplerHeapGpuStart() const;

  // Fixed-function state, recorded only when it differs from what this
  // submission recorded last (a NaN always differs).
  void SetViewport(const D3D12_VIEWPORT& viewport);
  void SetScissorRect(const D3D12_RECT& scissor);
  void SetStencilReference(std::uint32_t stencil_reference);
  void SetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY primitive_topology);
  // Recorded when it differs from what this submission recorded last.
  void SetBlendFactor(const float (&blend_factor)[4]);
  // Per draw, once the pipeline and render targets are known: the viewport
  // and scissor (host pixels, scaled), and on host render targets the blend
  // factor and stencil reference (command_processor_system_constants.cc).
  void UpdateFixedFunctionState(const draw_util::ViewportInfo& viewport_info,
                                const draw_util::Scissor& scissor, bool primitive_polygonal,
                                std::uint32_t normalized_depth_control);
  // The draw-dependent system constants; a real change marks the system
  // constant buffer stale. The vertex shader type and the two 64-bit values
  // are taken for the twin backends' sake and not used here.
  void UpdateSystemConstantValues(bool shared_memory_is_uav, bool primitive_polygonal,
                                  Shader::HostVertexShaderType host_vertex_shader_type,
                                  std::uint32_t line_loop_closing_index,
                                  xenos::Endian index_endian,
                                  const draw_util::ViewportInfo& viewport_info,
                                  std::uint32_t used_texture_mask, std::uint64_t reserved_0,
                                  std::uint64_t reserved_1, std::uint32_t normalized_depth_control,
                                  std::uint32_t normalized_color_mask);
  // The draw's last preparation: makes `root_signature` current, uploads
  // the stale constant buffers, places both shaders' textures and samplers
  // and records the root arguments out of date
  // (command_processor_bindings.cc). False when an upload or a descriptor
  // allocation fails (descriptor failures logged).
  bool UpdateBindings(const DxbcShader* vertex_shader, const DxbcShader* pixel_shader,
                      ID3D12RootSignature* root_signature, bool shared_memory_is_uav);
  // UpdateBindings for the draw that repeats the last one (no memory
  // export): shaders without textures or samplers whose bindings the last
  // update left in place only upload and bind their stale constant buffers.
  bool UpdateRepeatedBindings(const DxbcShader* vertex_shader, const DxbcShader* pixel_shader,
                              ID3D12RootSignature* root_signature);
  // The topology of a processed draw; false (an error line) for a type
  // this backend cannot draw (command_processor_draw.cc).
  bool GetHostPrimitiveTopology(xenos::PrimitiveType host_primitive_type,
                                Shader::HostVertexShaderType host_vertex_shader_type,
                                D3D_PRIMITIVE_TOPOLOGY& topology_out) const;
  // Makes the vertex buffers the shader fetches from resident in shared
  // memory; false (a warning or error line) for an invalid fetch constant
  // or a failed request.
  bool RequestVertexBuffers(const Shader& vertex_shader);
  // The registers and flags the host viewport is computed from, compared
  // bytewise; the draw path reuses the viewport while they stay equal
  // within a submission (command_processor_draw_issue.cc).
  struct ViewportCacheKey {
    std::uint32_t pa_cl_clip_cntl;
    std::uint32_t pa_cl_vte_cntl;
    std::uint32_t pa_su_sc_mode_cntl;
    std::uint32_t pa_su_vtx_cntl;
    std::uint32_t pa_sc_window_offset;
    std::uint32_t normalized_depth_control;
    std::uint32_t viewport[6];
    // 1: depth converted to float24, 2: host render targets, 4: the pixel
    // shader writes depth.
    std::uint32_t flags;
    std::uint32_t rb_depth_info;
  };
  static_assert(sizeof(ViewportCacheKey) == 14 * sizeof(std::uint32_t));
  // The memory-export ranges of the last draw that exported memory.
  const std::vector<draw_util::MemExportRange>& memexport_ranges() const {
    return memexport_ranges_;
  }
  const RootBindfulExtraParameterIndices& root_bindful_extra_parameter_indices() const {
    return current_graphics_root_bindful_extras_;
  }
  const DxbcShaderTranslator::SystemConstants& system_constants() const {
    return system_constants_;
  }
  // How many draws computed their register-derived system constants (the
  // others had the inputs of the last one).
  std::uint64_t system_constant_computation_count() const {
    return system_constant_computation_count_;
  }
  // A pipeline from outside the pipeline cache; the next draw binds its own
  // again.
  void SetExternalPipeline(ID3D12PipelineState* pipeline);
  // Recorded when it changes; every root parameter must be bound again in
  // any case.
  void SetExternalGraphicsRootSignature(ID3D12RootSignature* root_signature);

  void UpdateDebugMarkersEnabled();
  bool debug_markers_enabled() const { return debug_markers_enabled_; }
  // printf-style; recorded only while debug markers are enabled, cut to
  // kDebugMarkerMaxLength characters.
  [[gnu::format(printf, 2, 3)]] void PushDebugMarker(const char* format, ...);
  void PopDebugMarker();
  [[gnu::format(printf, 2, 3)]] void InsertDebugMarker(const char* format, ...);

  std::uint32_t constant_buffers_up_to_date() const {
    return current_constant_buffers_up_to_date_;
  }
  bool gamma_ramp_256_entry_table_up_to_date() const {
    return gamma_ramp_256_entry_table_up_to_date_;
  }
  bool gamma_ramp_pwl_up_to_date() const { return gamma_ramp_pwl_up_to_date_; }
  std::uint32_t root_parameters_up_to_date() const { return current_graphics_root_up_to_date_; }
  // Draws whose bindful descriptor tables all stayed where they were, with
  // no descriptor pool request.
  std::uint64_t bindful_tables_kept_count() const { return bindful_tables_kept_count_; }
  // Draws that repeated the state of the draw before them and reused what
  // it derived (the pipeline, the render targets, the viewport...), running
  // only the steps that depend on memory or float constants.
  std::uint64_t repeated_draw_count() const { return repeated_draw_count_; }
  // A seam for tests: off, every draw takes the full path.
  void set_repeated_draw_enabled(bool enabled) {
    repeated_draw_enabled_ = enabled;
    repeated_draw_.valid = false;
  }

  D3D12SharedMemory* shared_memory() const { return shared_memory_.get(); }
  D3D12RenderTargetCache* render_target_cache() const { return render_target_cache_.get(); }
  D3D12PrimitiveProcessor* primitive_processor() const { return primitive_processor_.get(); }
  PipelineCache* pipeline_cache() const { return pipeline_cache_.get(); }
  D3D12TextureCache* texture_cache() const { return texture_cache_.get(); }
  ui::d3d12::D3D12UploadBufferPool* constant_buffer_pool() const {
    return constant_buffer_pool_.get();
  }
  ui::d3d12::D3D12DescriptorHeapPool* view_bindful_heap_pool() const {
    return view_bindful_heap_pool_.get();
  }
  ui::d3d12::D3D12DescriptorHeapPool* sampler_bindful_heap_pool() const {
    return sampler_bindful_heap_pool_.get();
  }
  ID3D12DescriptorHeap* view_bindless_heap() const { return view_bindless_heap_; }
  ID3D12DescriptorHeap* sampler_bindless_heap() const { return sampler_bindless_heap_current_; }

  std::uint64_t GetCurrentFrame() const { return frame_current_; }
  std::uint64_t GetCompletedFrame() const { return frame_completed_; }
  bool is_device_lost() const { return device_lost_; }
  bool is_submission_open() const { return submission_open_; }
  bool is_frame_open() const { return frame_open_; }
  bool bindless_resources_used() const { return bindless_resources_used_; }

  // The graphics system's provider; null before the system made one.
  ui::d3d12::D3D12Provider* GetD3D12Provider() const;

  // The submission being recorded (the next one to be submitted), and the
  // last one whose fence the GPU has signalled.
  std::uint64_t GetCurrentSubmission() const {
    return current_submission_.load(std::memory_order_acquire);
  }
  std::uint64_t GetCompletedSubmission() const {
    return completed_submission_.load(std::memory_order_acquire);
  }

  DeferredCommandList& GetDeferredCommandList() { return deferred_command_list_; }

  // Logs at error level why the device went and, where the device kept
  // them, its automatic breadcrumbs and page-fault address.
  static void LogDeviceRemovalDiagnostics(ID3D12Device* device, HRESULT removed_reason);
  // Whether a removal of this reason is reported as the host's doing: all
  // but a plain removal (driver error or hot-unplug).
  static bool IsDeviceRemovalResponsible(HRESULT removed_reason);

  // Queues a transition unless the two states are equal; whether one was
  // queued. 0xFFFFFFFF as subresource means all of them.
  bool PushTransitionBarrier(ID3D12Resource* resource, D3D12_RESOURCE_STATES old_state,
                             D3D12_RESOURCE_STATES new_state,
                             std::uint32_t subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES);
  // Records the queued barriers as one command, in push order, and empties
  // the queue; nothing when none is queued.
  void SubmitBarriers();
  void PushAliasingBarrier(ID3D12Resource* before, ID3D12Resource* after);
  void PushUAVBarrier(ID3D12Resource* resource);
  std::size_t pending_barrier_count() const { return pending_barriers_.size(); }

  // Queries per frame (a start, two per timed item, an end) and frames
  // whose results are kept; the profile line covers this many frames.
  static constexpr std::uint32_t kGpuTimestampQueriesPerFrame = 32768;
  static constexpr std::uint32_t kGpuTimestampQueryCount =
      kGpuTimestampQueriesPerFrame * kQueueFrames;
  static constexpr std::uint32_t kGpuTimestampProfileFrames = 120;

  // Opens the GPU timing of a performance bucket in the open frame: the
  // slot its end passes back, kUntimed when the item is not timed (timing
  // off when the frame opened, no query heap, or the frame's queries used
  // up).
  virtual std::uint32_t BeginGpuTimestampedDraw(std::uint32_t bucket);
  virtual void EndGpuTimestampedDraw(std::uint32_t slot);
  // Counters are not collected: always kUntimed, and the end of a valid
  // slot writes its timestamp directly on the list.
  std::uint32_t BeginGpuTimestampedCounter(ID3D12GraphicsCommandList* command_list,
                                           std::uint32_t counter_bucket);
  void EndGpuTimestampedCounter(ID3D12GraphicsCommandList* command_list, std::uint32_t slot);
  // The frame's end timestamp and the resolve of its queries, directly on
  // the list.
  void ResolveGpuTimestampFrame(ID3D12GraphicsCommandList* command_list);
  bool gpu_timestamps_initialized() const { return gpu_timestamps_initialized_; }

  // The swap's objects (command_processor_swap.cc). The gamma ramp buffer
  // holds the 256-entry table in bytes 0-1023 and the PWL ramp in
  // 1024-2559; its upload buffer has one such region per frame slot.
  static constexpr std::uint32_t kGammaRampTableBytes = 256 * 4;
  static constexpr std::uint32_t kGammaRampPWLBytes = 128 * 3 * 4;
  static constexpr std::uint32_t kGammaRampBufferBytes = kGammaRampTableBytes + kGammaRampPWLBytes;
  // The SRV of the table (R10G10B10A2_UNORM, 256 elements) or of the PWL
  // ramp (R16G16_UINT, 384 elements from element 256).
  void WriteGammaRampSRV(bool pwl, D3D12_CPU_DESCRIPTOR_HANDLE handle) const;
  ID3D12Resource* gamma_ramp_buffer() const { return gamma_ramp_buffer_; }
  ID3D12Resource* gamma_ramp_upload_buffer() const { return gamma_ramp_upload_buffer_; }
  ID3D12Resource* fxaa_source_texture() const { return fxaa_source_texture_; }
  std::uint64_t fxaa_source_texture_submission() const { return fxaa_source_texture_submission_; }
  ID3D12RootSignature* resolve_downscale_root_signature() const {
    return resolve_downscale_root_signature_;
  }
  ID3D12PipelineState* resolve_downscale_pipeline() const { return resolve_downscale_pipeline_; }
  nrhi::Device* native_rhi_device() const { return native_rhi_device_; }

  // Guest occlusion queries (command_processor_queries.cc): one host
  // occlusion query per guest begin-end pair, its result read back at the
  // end event; a fixed count whenever host queries cannot answer.
  static constexpr std::uint32_t kOcclusionQueryCount = 8192;
  // False (a warning) leaves host queries off; never fails the set-up.
  bool InitializeOcclusionQueryResources();
  void ShutdownOcclusionQueryResources();
  bool BeginGuestOcclusionQuery(std::uint32_t guest_address);
  // `block` is the guest's 32-byte sample-count block, or null to end the
  // query without writing a result.
  bool EndGuestOcclusionQuery(std::uint32_t unused, std::uint8_t* block);
  // Ends the active query, if any; host queries stay off for the context.
  void DisableHostOcclusionQueries();
  bool AcquireOcclusionQueryIndex(std::uint32_t& index_out);
  // Host samples back to guest resolution, rounded to nearest.
  std::uint64_t NormalizeOcclusionSamples(std::uint64_t samples) const;
  static void WriteGuestOcclusionResult(std::uint8_t* block, std::uint64_t samples);
  bool host_occlusion_queries_available() const { return host_occlusion_queries_available_; }
  bool occlusion_query_active() const { return active_occlusion_query_; }
  std::uint32_t active_occlusion_query_index() const { return active_occlusion_query_index_; }
  std::uint32_t active_occlusion_query_address() const { return active_occlusion_query_address_; }
  std::uint32_t next_occlusion_query_index() const { return occlusion_query_next_; }
  ID3D12QueryHeap* occlusion_query_heap() const { return occlusion_query_heap_; }

 protected:
  bool SetupContext() override;
  void ShutdownContext() override;
  void OnPrimaryBufferEnd() override;

  void WriteRegister(std::uint32_t index, std::uint32_t value) override;
  void WriteRegistersFromMem(std::uint32_t start_index, const std::uint32_t* base,
                             std::uint32_t num_registers) override;
  void OnGammaRamp256EntryTableValueWritten() override;
  void OnGammaRampPWLValueWritten() override;

  // Opens a submission (and, for a guest command with no frame open, a
  // frame, first awaiting the frame kQueueFrames back); false once the
  // device is lost.
  bool BeginSubmission(bool is_guest_command);
  // Executes the open submission and, for a swap in an open frame, closes
  // the frame; false when the submission could not be executed (it stays
  // open with its commands).
  bool EndSubmission(bool is_swap);
  // After the render-target cache or the texture cache was made.
  void PublishWindowTitleState();

  // False (a warning) leaves timing off; never fails the set-up.
  bool InitializeGpuTimestampResources();
  void ShutdownGpuTimestampResources();
  // When a frame opens: the results of completed frames first, then the
  // new frame's record.
  void ProcessGpuTimestampResults();
  void BeginGpuTimestampFrame();
  void EndGpuTimestampFrame() {}

  // The guest packets. A swap draws the front buffer into the presenter's
  // guest output and closes the frame (command_processor_swap.cc); a draw
  // records its state and the draw, or in copy mode goes on to the copy
  // (command_processor_draw*.cc); a copy is a render-target cache resolve,
  // read back where that is asked for (command_processor_copy.cc,
  // command_processor_readback.cc).
  void IssueSwap(std::uint32_t frontbuffer_ptr, std::uint32_t frontbuffer_width,
                 std::uint32_t frontbuffer_height) override;
  Shader* LoadShader(xenos::ShaderType shader_type, std::uint32_t guest_address,
                     const std::uint32_t* host_address, std::uint32_t dword_count) override;
  bool IssueDraw(xenos::PrimitiveType primitive_type, std::uint32_t index_count,
                 IndexBufferInfo* index_buffer_info, bool major_mode_explicit) override;
  bool IssueCopy() override;

  struct CommandAllocator {
    ID3D12CommandAllocator* allocator;
    // The last submission recorded with it.
    std::uint64_t last_usage_submission;
  };

  // Everything below is owned by the "GPU Commands" thread.
  bool device_lost_ = false;
  bool cache_clear_requested_ = false;
  std::unique_ptr<thread::Event> fence_completion_event_;
  bool submission_open_ = false;
  std::atomic<std::uint64_t> current_submission_{1};
  std::atomic<std::uint64_t> completed_submission_{0};
  ID3D12Fence* submission_fence_ = nullptr;
  ID3D12Fence* queue_operations_fence_ = nullptr;
  std::uint64_t queue_operations_fence_last_ = 0;
  bool queue_operations_since_submission_signal_ = false;
  std::uint64_t frame_current_ = 1;
  std::uint64_t frame_completed_ = 0;
  std::uint64_t closed_frame_submissions_[kQueueFrames] = {};
  // Free to reset (front is used next), and in use by unfinished
  // submissions in submission order.
  std::deque<CommandAllocator> command_allocator_writable_;
  std::deque<CommandAllocator> command_allocator_submitted_;
  ID3D12GraphicsCommandList* command_list_ = nullptr;
  ID3D12GraphicsCommandList1* command_list_1_ = nullptr;
  DeferredCommandList deferred_command_list_;
  bool debug_markers_enabled_ = false;
  bool bindless_resources_used_ = false;
  std::unique_ptr<D3D12SharedMemory> shared_memory_;
  std::unique_ptr<D3D12RenderTargetCache> render_target_cache_;
  std::unique_ptr<ui::d3d12::D3D12UploadBufferPool> constant_buffer_pool_;
  // Bindful: per-frame pages of shader-visible heaps.
  std::unique_ptr<ui::d3d12::D3D12DescriptorHeapPool> view_bindful_heap_pool_;
  std::unique_ptr<ui::d3d12::D3D12DescriptorHeapPool> sampler_bindful_heap_pool_;
  // Bindless: one view heap for the context, and the current sampler heap
  // with the heaps it replaced once full, kept until their submission
  // completed.
  ID3D12DescriptorHeap* view_bindless_heap_ = nullptr;
  ID3D12DescriptorHeap* sampler_bindless_heap_current_ = nullptr;
  std::uint32_t sampler_bindless_heap_allocated_ = 0;
  std::deque<std::pair<ID3D12DescriptorHeap*, std::uint64_t>> sampler_bindless_heaps_overflowed_;
  std::unordered_map<std::uint32_t, std::uint32_t> texture_cache_bindless_sampler_map_;
  D3D12_CPU_DESCRIPTOR_HANDLE view_bindless_heap_cpu_start_ = {};
  D3D12_GPU_DESCRIPTOR_HANDLE view_bindless_heap_gpu_start_ = {};
  // Indices never handed out start here; released ones are reused last in,
  // first out; one-use ones return once their submission completed.
  std::uint32_t view_bindless_heap_allocated_ = 0;
  std::vector<std::uint32_t> view_bindless_heap_free_;
  std::deque<std::pair<std::uint32_t, std::uint64_t>> view_bindless_one_use_descriptors_;
  // Bindful: the heaps last set on the command list in this submission.
  ID3D12DescriptorHeap* view_bindful_heap_current_ = nullptr;
  ID3D12DescriptorHeap* sampler_bindful_heap_current_ = nullptr;
  // Owned, one reference each; guarded by the mutex beside it, as
  // GetRootSignature runs on the pipeline creation threads too.
  mutable std::mutex root_signatures_bindful_mutex_;
  std::unordered_map<std::uint32_t, ID3D12RootSignature*> root_signatures_bindful_;
  ID3D12RootSignature* root_signature_bindless_vs_ = nullptr;
  ID3D12RootSignature* root_signature_bindless_ds_ = nullptr;
  std::unique_ptr<D3D12PrimitiveProcessor> primitive_processor_;
  std::unique_ptr<PipelineCache> pipeline_cache_;
  std::unique_ptr<D3D12TextureCache> texture_cache_;
  std::vector<D3D12_RESOURCE_BARRIER> pending_barriers_;
  std::deque<std::pair<std::uint64_t, ID3D12Resource*>> resources_for_deletion_;
  ID3D12Resource* scratch_buffer_ = nullptr;
  std::uint32_t scratch_buffer_size_ = 0;
  D3D12_RESOURCE_STATES scratch_buffer_state_ = D3D12_RESOURCE_STATE_COMMON;
  bool scratch_buffer_used_ = false;
  std::atomic<bool> pix_capture_requested_{false};
  bool pix_capturing_ = false;
  // One frame's timestamp queries, for frame number % kQueueFrames.
  struct GpuTimestampFrame {
    std::uint64_t frame = 0;
    // 0 until the frame's last submission was signalled.
    std::uint64_t closing_submission = 0;
    std::uint32_t first_query = 0;
    std::uint32_t queries_used = 0;
    std::uint32_t frame_start_query = kUntimed;
    std::uint32_t frame_end_query = kUntimed;
    bool resolved = false;
    // Per timed item: its bucket and its first query, from first_query.
    std::vector<std::uint8_t> item_buckets;
    std::vector<std::uint32_t> item_queries;
    std::vector<std::uint8_t> counter_buckets;
    std::vector<std::uint32_t> counter_queries;
  };
  bool gpu_timestamps_initialized_ = false;
  // The setting when the frame opened.
  bool gpu_timestamps_enabled_this_frame_ = false;
  ID3D12QueryHeap* gpu_timestamp_query_heap_ = nullptr;
  ID3D12Resource* gpu_timestamp_readback_buffer_ = nullptr;
  const std::uint64_t* gpu_timestamp_mapping_ = nullptr;
  std::uint64_t gpu_timestamp_frequency_ = 0;
  GpuTimestampFrame gpu_timestamp_frames_[kQueueFrames];
  std::uint64_t gpu_profile_bucket_us_[perf::kDrawBucketCount] = {};
  std::uint32_t gpu_profile_frames_ = 0;
  std::uint64_t gpu_profile_span_sum_us_ = 0;

  // What the window title shows, published for other threads: 0 before the
  // render-target cache exists, else its path + 1 in bits 0-7 and the draw
  // resolution scale in bits 8-15 (x) and 16-23 (y).
  std::atomic<std::uint32_t> window_title_state_{0};

  // Fixed-function state recorded in this submission, and whether the next
  // value must be recorded whatever it is (set when a submission opens).
  D3D12_VIEWPORT ff_viewport_ = {};
  D3D12_RECT ff_scissor_ = {};
  float ff_blend_factor_[4] = {};
  std::uint32_t ff_stencil_ref_ = 0;
  bool ff_viewport_update_needed_ = true;
  bool ff_scissor_update_needed_ = true;
  bool ff_blend_factor_update_needed_ = true;
  bool ff_stencil_ref_update_needed_ = true;
  D3D_PRIMITIVE_TOPOLOGY primitive_topology_ = D3D_PRIMITIVE_TOPOLOGY_UNDEFINED;
  // The pipeline cache's handle bound last (opaque until the draw path
  // names it), the pipeline state bound from outside the cache, the
  // graphics root signature and a bit per root parameter bound for it.
  const void* current_cached_pipeline_ = nullptr;
  ID3D12PipelineState* current_external_pipeline_ = nullptr;
  ID3D12RootSignature* current_graphics_root_signature_ = nullptr;
  std::uint32_t current_graphics_root_up_to_date_ = 0;
  // Whether the swap's copies of the two gamma ramps are current.
  bool gamma_ramp_256_entry_table_up_to_date_ = false;
  bool gamma_ramp_pwl_up_to_date_ = false;
  // What the translated shaders read from the system constant buffer,
  // zeroed when the context is set up; kept across submissions, so that an
  // unchanged draw uploads nothing.
  DxbcShaderTranslator::SystemConstants system_constants_ = {};
  // Everything the register-derived system constants were last computed
  // from (outside the interlock path): equal inputs give equal members.
  static constexpr std::uint32_t kSystemConstantInputCount = 57;
  std::uint32_t system_constant_inputs_[kSystemConstantInputCount] = {};
  bool system_constant_inputs_valid_ = false;
  std::uint64_t system_constant_computation_count_ = 0;
  // What UpdateBindings bound last. Constant buffers by kCbuffer*.
  static constexpr std::uint32_t kCbufferSystem = 0;
  static constexpr std::uint32_t kCbufferVertexFloat = 1;
  static constexpr std::uint32_t kCbufferPixelFloat = 2;
  static constexpr std::uint32_t kCbufferBoolLoop = 3;
  static constexpr std::uint32_t kCbufferFetch = 4;
  D3D12_GPU_VIRTUAL_ADDRESS constant_buffer_addresses_[5] = {};
  RootBindfulExtraParameterIndices current_graphics_root_bindful_extras_ = {
      RootBindfulExtraParameterIndices::kUnavailable, RootBindfulExtraParameterIndices::kUnavailable,
      RootBindfulExtraParameterIndices::kUnavailable,
      RootBindfulExtraParameterIndices::kUnavailable};
  // Empty until the first draw of a frame.
  std::optional<bool> shared_memory_binding_is_uav_;
  // Per stage, vertex then pixel.
  struct StageBindings {
    std::size_t sampler_layout_uid = 0;
    std::vector<D3D12TextureCache::SamplerParameters> sampler_parameters;
    std::size_t texture_layout_uid = 0;
    std::vector<D3D12TextureCache::TextureSRVKey> texture_keys;
    // Bindful.
    bool textures_written = false;
    bool samplers_written = false;
    D3D12_GPU_DESCRIPTOR_HANDLE textures_gpu = {};
    D3D12_GPU_DESCRIPTOR_HANDLE samplers_gpu = {};
    // Bindless.
    bool bindless_indices_up_to_date = false;
    D3D12_GPU_VIRTUAL_ADDRESS bindless_indices_address = 0;
    std::vector<std::uint32_t> bindless_sampler_indices;
  };
  StageBindings stage_bindings_[2];
  // Bindful pages last allocated from, and the shared-memory tables (SRV,
  // UAV variant) at the start of the view page.
  std::uint64_t view_bindful_heap_index_ = kHeapIndexInvalid;
  std::uint64_t sampler_bindful_heap_index_ = kHeapIndexInvalid;
  std::uint64_t bindful_tables_kept_count_ = 0;
  D3D12_GPU_DESCRIPTOR_HANDLE shared_memory_tables_gpu_[2] = {};
  // The frame the binding state above belongs to: a new frame starts it
  // over.
  std::uint64_t bindings_frame_ = 0;
  // The root arguments up to date when UpdateBindings last finished.
  std::uint32_t bindings_root_up_to_date_ = 0;
  std::uint8_t* RequestConstantBuffer(std::size_t size, D3D12_GPU_VIRTUAL_ADDRESS& address_out);
  bool UploadStaleConstantBuffers(const std::uint32_t (&float_counts)[2],
                                  std::uint32_t root_system, std::uint32_t root_bool_loop);
  void RecordStaleConstantBufferRoots(std::uint32_t root_system, std::uint32_t root_bool_loop);
  bool UpdateBindlessDescriptorIndices(
      const DxbcShader* const (&stage_shaders)[2],
      const std::vector<DxbcShader::TextureBinding>* const (&textures)[2],
      const std::vector<DxbcShader::SamplerBinding>* const (&samplers)[2]);
  bool UpdateBindfulDescriptorTables(
      const DxbcShader* const (&stage_shaders)[2],
      const std::vector<DxbcShader::TextureBinding>* const (&textures)[2],
      const std::vector<DxbcShader::SamplerBinding>* const (&samplers)[2], bool rov);

  // The swap (command_processor_swap.cc): the gamma ramp, FXAA and
  // resolve-downscale objects of the set-up, and their release.
  bool InitializeSwapObjects();
  void InitializeResolveDownscaleObjects();
  void ShutdownSwapObjects();
  // The post effect of the frame being swapped: the base's actual one.
  virtual SwapPostEffect GetSwapPostEffect() const { return GetActualSwapPostEffect(); }
  // What the swap hands its guest output refresher.
  struct SwapSource {
    const D3D12_SHADER_RESOURCE_VIEW_DESC& srv_desc;
    xenos::TextureFormat format;
    ID3D12Resource* texture;
    std::uint32_t output_width;
    std::uint32_t output_height;
    std::uint32_t display_width;
    std::uint32_t display_height;
    // Widened for the native output.
    bool widened;
  };
  // Writes the presenter's image (PIXEL_SHADER_RESOURCE before and after)
  // and ends the frame; false when it was not written or is not to be
  // shown.
  bool RefreshGuestOutputImage(ID3D12Resource* guest_output, bool& is_8_bit_out,
                               const SwapSource& source);
  ID3D12Resource* gamma_ramp_buffer_ = nullptr;
  D3D12_RESOURCE_STATES gamma_ramp_buffer_state_ = D3D12_RESOURCE_STATE_COPY_DEST;
  ID3D12Resource* gamma_ramp_upload_buffer_ = nullptr;
  std::uint8_t* gamma_ramp_upload_buffer_mapping_ = nullptr;
  ID3D12RootSignature* apply_gamma_root_signature_ = nullptr;
  ID3D12PipelineState* apply_gamma_table_pipeline_ = nullptr;
  ID3D12PipelineState* apply_gamma_table_fxaa_luma_pipeline_ = nullptr;
  ID3D12PipelineState* apply_gamma_pwl_pipeline_ = nullptr;
  ID3D12PipelineState* apply_gamma_pwl_fxaa_luma_pipeline_ = nullptr;
  ID3D12RootSignature* fxaa_root_signature_ = nullptr;
  ID3D12PipelineState* fxaa_pipeline_ = nullptr;
  ID3D12PipelineState* fxaa_extreme_pipeline_ = nullptr;
  // Of the output size, made on the first FXAA frame; the last submission
  // that wrote it.
  ID3D12Resource* fxaa_source_texture_ = nullptr;
  std::uint64_t fxaa_source_texture_submission_ = 0;
  ID3D12RootSignature* resolve_downscale_root_signature_ = nullptr;
  ID3D12PipelineState* resolve_downscale_pipeline_ = nullptr;
  // Made by the first native frame or post-process, kept to the shutdown.
  nrhi::Device* native_rhi_device_ = nullptr;

  // Guest occlusion queries (command_processor_queries.cc).
  bool ExecutePacketType3_EVENT_WRITE_ZPD(memory::RingBuffer* reader, std::uint32_t packet,
                                          std::uint32_t count) override;
  // A host query cannot span command lists: the submission's end ends it,
  // and the guest's end event then finds none active.
  void EndOcclusionQueryForSubmissionEnd();
  void ForgetActiveOcclusionQuery();
  ID3D12QueryHeap* occlusion_query_heap_ = nullptr;
  ID3D12Resource* occlusion_query_readback_buffer_ = nullptr;
  const std::uint64_t* occlusion_query_readback_mapping_ = nullptr;
  bool host_occlusion_queries_available_ = false;
  std::uint32_t occlusion_query_next_ = 0;
  bool active_occlusion_query_ = false;
  // The full register value; 0 when none is active.
  std::uint32_t active_occlusion_query_address_ = 0;
  std::uint32_t active_occlusion_query_index_ = UINT32_MAX;
  // Host uptime in milliseconds for the dropped-resolve log window; a seam
  // for tests.
  virtual std::uint64_t QueryDrawHostUptimeMillis() const;
  // The last full draw of the ordinary kind (host render targets, no
  // memory export, no suppression, an extent estimate from registers alone,
  // its pipeline ready): everything it was derived from and what it
  // derived. A draw whose inputs all compare equal takes the repeated path
  // (command_processor_draw_issue.cc). Any other outcome of a draw clears
  // `valid`, and so do the context's set-up and shutdown and cache clears.
  struct RepeatedDraw {
    bool valid = false;
    // Taken at the start of the draw.
    draw_util::DrawStateRegisters registers;
    const Shader* guest_vertex_shader = nullptr;
    const Shader* guest_pixel_shader = nullptr;
    D3D12Shader* vertex_shader = nullptr;
    // Null when the draw needed none.
    D3D12Shader* pixel_shader = nullptr;
    // Taken at the end of the draw.
    std::uint64_t submission = 0;
    std::uint64_t frame = 0;
    std::uint64_t settings_revision = 0;
    std::uint64_t render_target_revision = 0;
    std::uint64_t texture_bindings_revision = 0;
    std::uint64_t written_command_count = 0;
    std::uint64_t system_constant_computation_count = 0;
    bool occlusion_query_active = false;
    std::uint32_t occlusion_query_index = 0;
    // The fields of the primitive processing that the reused steps read.
    PrimitiveProcessor::ProcessingResult primitive_processing_result = {};
    std::uint32_t used_texture_mask = 0;
    void* pipeline_handle = nullptr;
    ID3D12RootSignature* root_signature = nullptr;
    D3D_PRIMITIVE_TOPOLOGY topology = D3D_PRIMITIVE_TOPOLOGY_UNDEFINED;
    perf::DrawBucket bucket = perf::DrawBucket::kMain;
  };
  enum class RepeatedDrawOutcome {
    // Drawn, or failed where the full path would have failed.
    kDrawn,
    kFailed,
    // Some input differs; nothing was done.
    kMismatch,
    // Some input differs, found after the primitive processing: the full
    // path continues from its result.
    kProcessed,
  };
  RepeatedDrawOutcome IssueRepeatedDraw(PrimitiveProcessor::ProcessingResult& result_out);
  // The full draw path after the copy-mode branch; `processed` is the
  // primitive processing already done for this draw, if any.
  bool IssueFullDraw(const PrimitiveProcessor::ProcessingResult* processed);
  // The shared-memory transition, the index buffer and the draw itself.
  bool RecordProcessedDraw(const PrimitiveProcessor::ProcessingResult& result,
                           bool memexport_used, perf::DrawBucket bucket);
  // The members taken from texture bindings; whether any changed.
  bool UpdateSystemConstantTextureValues(std::uint32_t used_texture_mask);
  RepeatedDraw repeated_draw_;
  bool repeated_draw_enabled_ = true;
  std::uint64_t repeated_draw_count_ = 0;
  // Draw issuing's caches; a cache stamped with another submission number
  // than the current one is invalid (every submission starts them over).
  ViewportCacheKey viewport_cache_key_ = {};
  draw_util::ViewportInfo viewport_cache_info_ = {};
  std::uint64_t viewport_cache_submission_ = 0;
  D3D12_INDEX_BUFFER_VIEW index_buffer_view_cache_ = {};
  std::uint64_t index_buffer_view_cache_submission_ = 0;
  std::vector<draw_util::MemExportRange> memexport_ranges_;
  string::StringBuffer draw_ucode_disasm_buffer_;

  // A trace start: the base's records, then the EDRAM and the GPU-written
  // memory downloaded around one awaited submission
  // (command_processor_trace.cc).
  void InitializeTrace() override;

  // Resolve copies and the readback of GPU-written memory to the CPU
  // (command_processor_copy.cc, command_processor_readback.cc).
 public:
  // Two readback buffers used in turn for one key; the GPU writes one while
  // the CPU reads the other, each read or released only once the
  // submission of its last copy has completed.
  struct ReadbackBuffer {
    ID3D12Resource* buffers[2] = {};
    std::uint32_t sizes[2] = {};
    void* mappings[2] = {};
    // Submission of the last copy into each, 0 for none.
    std::uint64_t submissions[2] = {};
    std::uint32_t written[2] = {};
    std::uint32_t write_index = 0;
    std::uint64_t last_use_frame = 0;
  };
  // Keyed by (guest address << 32) | length in bytes.
  using ReadbackBufferMap = std::unordered_map<std::uint64_t, ReadbackBuffer>;
  const ReadbackBufferMap& readback_resolve_buffers() const { return readback_resolve_buffers_; }
  const ReadbackBufferMap& readback_memexport_buffers() const {
    return readback_memexport_buffers_;
  }
  // Host uptime in milliseconds for the targeted readback's throttle; the
  // host clock unless a test sets its own (null restores the clock).
  void SetReadbackUptimeSource(std::function<std::uint64_t()> source) {
    readback_uptime_source_ = std::move(source);
  }
  // Memory-export readback after a draw: total_length is the sum of the
  // ranges' lengths. Always true.
  bool IssueDraw_MemexportReadbackFullPath(const std::vector<draw_util::MemExportRange>& ranges,
                                           std::uint32_t total_length);
  bool IssueDraw_MemexportReadbackFastPath(const std::vector<draw_util::MemExportRange>& ranges,
                                           std::uint32_t total_length);
  // Frees entries unused for 60 frames, and the oldest-iterated while more
  // than 256 are kept; at the start of every frame for both maps.
  void EvictOldReadbackBuffers(ReadbackBufferMap& buffers);
  void EvictOldReadbackBuffers() {
    EvictOldReadbackBuffers(readback_resolve_buffers_);
    EvictOldReadbackBuffers(readback_memexport_buffers_);
  }

 protected:
  // The resolve, then the readback decision; the resolve's result.
  bool IssueCopy_ReadbackResolvePath(ReadbackResolveMode mode);
  // The synchronous readback buffer of at least `size` bytes, or null for 0
  // or on failure.
  ID3D12Resource* RequestReadbackBuffer(std::uint32_t size);
  // Readback objects released (GPU idle), at context shutdown.
  void ShutdownReadback();
  std::uint64_t QueryReadbackHostUptimeMillis() const;
  // Whether the title's gameplay context (user 0, context 0x8001) is 1.
  bool IsInGameplayContext() const;

  ReadbackBufferMap readback_resolve_buffers_;
  ReadbackBufferMap readback_memexport_buffers_;
  ID3D12Resource* readback_buffer_ = nullptr;
  std::uint32_t readback_buffer_size_ = 0;
  // The last copy into the synchronous buffer, 0 for none.
  std::uint64_t readback_buffer_submission_ = 0;
  ID3D12Resource* resolve_downscale_buffer_ = nullptr;
  std::uint32_t resolve_downscale_buffer_size_ = 0;
  // The downscale pipeline is made at set-up, or by the first scaled
  // readback of a processor that skipped it; a failure is not retried.
  bool resolve_downscale_creation_tried_ = false;
  std::function<std::uint64_t()> readback_uptime_source_;
  // The window of readback-decision lines: its start (host uptime in
  // milliseconds) and the resolves seen in it.
  std::uint64_t readback_window_start_ms_ = 0;
  std::uint32_t readback_window_count_ = 0;
  // Host uptime of the last targeted readback; none yet when 0.
  std::uint64_t targeted_readback_last_ms_ = 0;

 private:
  // Waits on the completion event until `fence` reaches `value`, repairing
  // a value lowered behind `newest_value` (the newest signalled on the
  // direct queue); false when the event cannot be set. Time spent waiting
  // goes to the presenter's guest frame statistics.
  bool AwaitFence(ID3D12Fence* fence, std::uint64_t value, std::uint64_t newest_value);
  void ReleaseContextObjects();
  void WriteDebugMarker(DeferredCommandList::Command command, const char* format,
                        std::va_list arguments);
  // The bindless sampler heaps and their allocation state, released.
  void ReleaseBindlessSamplerHeaps(bool keep_current);
  // Every cache cleared once, with the GPU idle.
  void ClearCachesNow();
  // The context's descriptor objects of the chosen mode; false after an
  // error line.
  bool CreateBindlessRootSignatures();
  void WriteFixedBindlessViews();
  void ReleaseDescriptorObjects();
  ID3D12RootSignature* CreateBindfulRootSignature(std::uint32_t key);
  // The fixed bindless slots of the shared memory's and the EDRAM's views
  // (command_processor_trace.cc, beside the other users of both).
  void WriteSharedMemoryAndEdramBindlessViews();
};

// The swap's warning about an unscaled source comes once per process; tests
// start it over.
void ResetUnscaledSwapSourceWarningForTesting();

}  // namespace qel::graphics::d3d12
