/*
 * Builds, tears down and resets the Direct3D 12 side of the command processor, and queues its
 * resource barriers. SetupContext creates the fences, the command list, the caches and the
 * descriptor objects in the order in which they depend on each other. ShutdownContext first
 * finishes with the GPU, then calls ReleaseContextObjects, which the destructor also uses, and
 * restarts the submission and frame numbers. Calls that change memory, shaders or caches from
 * outside drop the kept draw in repeated_draw_. Barriers collect in pending_barriers_ until
 * SubmitBarriers records them together in the deferred command list.
 */
#include "graphics/d3d12/command_processor.h"

#include <algorithm>

#include <fmt/format.h>

#include "qel/core/logging.h"
#include "qel/core/wait_handle.h"
#include "qel/graphics/d3d12/d3d12_graphics_system.h"
#include "qel/graphics/flags.h"
#include "qel/graphics/native_guest_output.h"
#include "qel/graphics/native_rhi_d3d12.h"
#include "qel/ui/d3d12/d3d12_descriptor_heap_pool.h"
#include "qel/ui/d3d12/d3d12_provider.h"
#include "qel/ui/d3d12/d3d12_upload_buffer_pool.h"

// vkd3d drops dynamic descriptor indices, so bindless views all read
// descriptor 0 there: bindful is the default on this host.
QEL_DEFINE_BOOL(d3d12_bindless, false, "GPU/D3D12", "Use bindless resources where available");
QEL_DEFINE_BOOL(d3d12_readback_memexport, false, "GPU/D3D12",
                "Read data written by memory export in shaders on the CPU");
QEL_DEFINE_BOOL(d3d12_readback_resolve, false, "GPU/D3D12",
                "Read render-to-texture results on the CPU");
QEL_DEFINE_BOOL(d3d12_submit_on_primary_buffer_end, true, "GPU/D3D12",
                "Submit command list when PM4 primary buffer ends");
QEL_DEFINE_BOOL(d3d12_gpu_timestamp_buckets, false, "GPU/D3D12",
                "Measure GPU time of draws and resolves with timestamp queries and report the "
                "breakdown in the FPS overlay and a periodic profile log");

namespace qel::graphics::d3d12 {

D3D12CommandProcessor::D3D12CommandProcessor(D3D12GraphicsSystem* graphics_system,
                                             system::KernelState* kernel_state)
    : CommandProcessor(graphics_system, kernel_state),
      deferred_command_list_(*this, kDeferredCommandListInitialSize) {
  InvalidateAllVertexBufferResidency();
  backend_memexport_setting_name_ = "d3d12_readback_memexport";
  direct_float_constant_writes_ = true;
}

// May follow ShutdownContext, which has run the same release: released pointers are null by then,
// so they are not released twice.
D3D12CommandProcessor::~D3D12CommandProcessor() { ReleaseContextObjects(); }

// Has to cope with a context that SetupContext left half built, so it tests pointers before use
// and nulls them after release.
void D3D12CommandProcessor::ReleaseContextObjects() {
  // Without awaiting the GPU: the context is shut down already when this
  // runs in the normal course.
  ShutdownGpuTimestampResources();
  // Nothing is recorded any more: an open query is only forgotten.
  ForgetActiveOcclusionQuery();
  ShutdownOcclusionQueryResources();
  if (native_rhi_device_) DestroyNativeRhiDevice(native_rhi_device_);
  native_rhi_device_ = nullptr;
  if (scratch_buffer_) scratch_buffer_->Release();
  scratch_buffer_ = nullptr;
  scratch_buffer_size_ = 0;
  scratch_buffer_used_ = false;
  for (auto& [submission, resource] : resources_for_deletion_) resource->Release();
  resources_for_deletion_.clear();
  ShutdownSwapObjects();

  // The caches, in the reverse of their set-up; the title first forgets them.
  window_title_state_.store(0, std::memory_order_release);
  texture_cache_.reset();
  // Goes before the render target cache, which was passed to it at creation.
  if (pipeline_cache_) pipeline_cache_->Shutdown();
  pipeline_cache_.reset();
  if (primitive_processor_) primitive_processor_->Shutdown();
  primitive_processor_.reset();
  ReleaseDescriptorObjects();
  constant_buffer_pool_.reset();
  if (render_target_cache_) render_target_cache_->Shutdown();
  render_target_cache_.reset();
  // Last of the caches, since the primitive processor and the texture cache were both built on it.
  if (shared_memory_) shared_memory_->Shutdown();
  shared_memory_.reset();

  deferred_command_list_.Reset();
  // QueryInterface added a reference of its own for this pointer, so it is released besides
  // command_list_, although both name the same list.
  if (command_list_1_) command_list_1_->Release();
  command_list_1_ = nullptr;
  if (command_list_) command_list_->Release();
  command_list_ = nullptr;
  ClearCommandAllocatorCache();
  if (queue_operations_fence_) queue_operations_fence_->Release();
  queue_operations_fence_ = nullptr;
  if (submission_fence_) submission_fence_->Release();
  submission_fence_ = nullptr;
  fence_completion_event_.reset();
}

// The base context comes first, then the device objects, then the caches. A required part that
// fails ends the set-up with false and leaves what exists to ReleaseContextObjects; the downscale
// objects, occlusion queries and timestamps may fail without stopping it.
bool D3D12CommandProcessor::SetupContext() {
  if (!CommandProcessor::SetupContext()) {
    QEL_LOG_ERROR(log::gpu(), "Failed to initialize base command processor context");
    return false;
  }
  ui::d3d12::D3D12Provider* provider = GetD3D12Provider();
  ID3D12Device* device = provider ? provider->GetDevice() : nullptr;
  if (!device) {
    QEL_LOG_ERROR(log::gpu(), "Failed to initialize base command processor context");
    return false;
  }

  InvalidateAllVertexBufferResidency();
  debug_markers_enabled_ = IsGpuDebugMarkersEnabled();

  fence_completion_event_ = thread::Event::CreateAutoResetEvent(false);
  if (!fence_completion_event_) {
    QEL_LOG_ERROR(log::gpu(), "Failed to create the fence completion event");
    return false;
  }
  // Starts at 0, the number ShutdownContext also resets the completed submission to, while the
  // current one restarts at 1; nothing thus looks finished before the GPU has signalled.
  if (FAILED(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, __uuidof(ID3D12Fence),
                                 reinterpret_cast<void**>(&submission_fence_)))) {
    submission_fence_ = nullptr;
    QEL_LOG_ERROR(log::gpu(), "Failed to create the submission fence");
    return false;
  }
  if (FAILED(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, __uuidof(ID3D12Fence),
                                 reinterpret_cast<void**>(&queue_operations_fence_)))) {
    queue_operations_fence_ = nullptr;
    QEL_LOG_ERROR(log::gpu(),
                  "Failed to create the fence for awaiting queue operations done since the "
                  "latest submission");
    return false;
  }
  ID3D12CommandAllocator* allocator = nullptr;
  if (FAILED(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                            __uuidof(ID3D12CommandAllocator),
                                            reinterpret_cast<void**>(&allocator)))) {
    QEL_LOG_ERROR(log::gpu(), "Failed to create a command allocator");
    return false;
  }
  // Stored before the list is created, so the allocator has an owner even when that creation
  // fails.
  command_allocator_writable_.push_back({allocator, 0});
  if (FAILED(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator, nullptr,
                                       __uuidof(ID3D12GraphicsCommandList),
                                       reinterpret_cast<void**>(&command_list_)))) {
    command_list_ = nullptr;
    QEL_LOG_ERROR(log::gpu(), "Failed to create the graphics command list");
    return false;
  }
  // Lists are created open; each submission resets it.
  command_list_->Close();
  // Optional: where the interface is not available the pointer is null and set-up goes on.
  if (FAILED(command_list_->QueryInterface(__uuidof(ID3D12GraphicsCommandList1),
                                           reinterpret_cast<void**>(&command_list_1_)))) {
    command_list_1_ = nullptr;
  }

  // The flag alone is not enough: a device below resource binding tier 2 gets the bindful path.
  // The caches are created with this choice, so it has to stay the same while they live.
  bindless_resources_used_ =
      QEL_FLAG(d3d12_bindless) && provider->GetResourceBindingTier() >= 2;

  // Both calls work on the same two numbers and both run in any case, so the clamp also applies to
  // a scale the configuration check refused. An unsupported scale leads to a warning, not to a
  // failed set-up.
  std::uint32_t scale_x = 1, scale_y = 1;
  const bool scale_valid = TextureCache::GetConfigDrawResolutionScale(scale_x, scale_y);
  const bool scale_supported =
      D3D12TextureCache::ClampDrawResolutionScaleToMaxSupported(scale_x, scale_y, *provider);
  if (!scale_valid || !scale_supported) {
    QEL_LOG_WARN(log::gpu(),
                 "The requested draw resolution scale is not supported by the device or the "
                 "emulator, reducing to {}x{}",
                 scale_x, scale_y);
  }
  QEL_LOG_INFO(log::gpu(),
               "D3D12 effective config: draw_resolution_scale={}x{}, readback_memexport={}, "
               "d3d12_readback_memexport={}, readback_resolve='{}', d3d12_readback_resolve={}, "
               "anisotropic_override={}, gpu_allow_invalid_fetch_constants={}",
               scale_x, scale_y, bool(QEL_FLAG(readback_memexport)),
               bool(QEL_FLAG(d3d12_readback_memexport)), QEL_FLAG(readback_resolve).get(),
               bool(QEL_FLAG(d3d12_readback_resolve)), int(QEL_FLAG(anisotropic_override)),
               bool(QEL_FLAG(gpu_allow_invalid_fetch_constants)));

  shared_memory_ = std::make_unique<D3D12SharedMemory>(*this, *memory_, trace_writer());
  if (!shared_memory_->Initialize()) {
    QEL_LOG_ERROR(log::gpu(), "Failed to initialize shared memory");
    return false;
  }
  render_target_cache_ = std::make_unique<D3D12RenderTargetCache>(
      *register_file_, *memory_, trace_writer(), scale_x, scale_y, *this, bindless_resources_used_);
  if (!render_target_cache_->Initialize()) {
    QEL_LOG_ERROR(log::gpu(), "Failed to initialize the render target cache");
    return false;
  }
  // The path is known from here on, so the title can show it with a scale of 1 by 1; the call
  // after the texture cache adds the real scale.
  PublishWindowTitleState();
  constant_buffer_pool_ =
      std::make_unique<ui::d3d12::D3D12UploadBufferPool>(*provider, kConstantBufferPoolPageSize);
  // Bindless mode takes one view heap and one sampler heap, and makes its root signatures now.
  // Bindful mode takes a pool for each of the two heap types instead.
  if (bindless_resources_used_) {
    D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {};
    heap_desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
    heap_desc.NumDescriptors = kViewBindlessHeapSize;
    heap_desc.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
    if (FAILED(device->CreateDescriptorHeap(&heap_desc, __uuidof(ID3D12DescriptorHeap),
                                            reinterpret_cast<void**>(&view_bindless_heap_))) ||
        !view_bindless_heap_) {
      view_bindless_heap_ = nullptr;
      QEL_LOG_ERROR(log::gpu(), "Failed to create the bindless CBV/SRV/UAV descriptor heap");
      return false;
    }
    view_bindless_heap_cpu_start_ = view_bindless_heap_->GetCPUDescriptorHandleForHeapStart();
    view_bindless_heap_gpu_start_ = view_bindless_heap_->GetGPUDescriptorHandleForHeapStart();
    // The description is reused, so the shader-visible flag set above holds for the sampler heap
    // too.
    heap_desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER;
    heap_desc.NumDescriptors = kSamplerHeapSize;
    if (FAILED(device->CreateDescriptorHeap(
            &heap_desc, __uuidof(ID3D12DescriptorHeap),
            reinterpret_cast<void**>(&sampler_bindless_heap_current_))) ||
        !sampler_bindless_heap_current_) {
      sampler_bindless_heap_current_ = nullptr;
      QEL_LOG_ERROR(log::gpu(), "Failed to create the bindless sampler descriptor heap");
      return false;
    }
    if (!CreateBindlessRootSignatures()) return false;
  } else {
    view_bindful_heap_pool_ = std::make_unique<ui::d3d12::D3D12DescriptorHeapPool>(
        device, D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, kViewBindfulHeapSize);
    sampler_bindful_heap_pool_ = std::make_unique<ui::d3d12::D3D12DescriptorHeapPool>(
        device, D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER, kSamplerHeapSize);
  }
  primitive_processor_ = std::make_unique<D3D12PrimitiveProcessor>(
      *register_file_, *memory_, trace_writer(), *shared_memory_, *this);
  if (!primitive_processor_->Initialize()) {
    QEL_LOG_ERROR(log::gpu(), "Failed to initialize the geometric primitive processor");
    return false;
  }
  texture_cache_ = D3D12TextureCache::Create(*register_file_, *shared_memory_, scale_x, scale_y,
                                             *this, bindless_resources_used_);
  if (!texture_cache_) {
    QEL_LOG_ERROR(log::gpu(), "Failed to initialize the texture cache");
    return false;
  }
  PublishWindowTitleState();
  pipeline_cache_ = std::make_unique<PipelineCache>(*this, *register_file_, *render_target_cache_,
                                                    bindless_resources_used_);
  if (!pipeline_cache_->Initialize()) {
    QEL_LOG_ERROR(log::gpu(), "Failed to initialize the graphics pipeline cache");
    return false;
  }

  if (!InitializeSwapObjects()) return false;
  // Optional: readback resolves go without it.
  InitializeResolveDownscaleObjects();

  // The system views are written at the end, after the shared memory, the render target cache and
  // the swap objects have been initialized. Bindful mode has no such fixed heap to fill.
  if (bindless_resources_used_) {
    WriteFixedBindlessViews();
    WriteSharedMemoryAndEdramBindlessViews();
    WriteGammaRampSRV(false, GetSystemBindlessViewHandlePair(
                                 SystemBindlessView::kGammaRampTableSRV).first);
    WriteGammaRampSRV(true,
                      GetSystemBindlessViewHandlePair(SystemBindlessView::kGammaRampPWLSRV).first);
  }

  pix_capture_requested_.store(false, std::memory_order_relaxed);
  pix_capturing_ = false;

  // Both only turn their feature off when they fail.
  InitializeOcclusionQueryResources();
  gpu_timestamps_initialized_ = InitializeGpuTimestampResources();

  system_constants_ = {};
  system_constant_inputs_valid_ = false;
  repeated_draw_.valid = false;
  return true;
}

// Finishes with the GPU while the fences still exist, releases the objects, and only then resets
// the numbers. The base is shut down last, the reverse of SetupContext, which starts with it.
void D3D12CommandProcessor::ShutdownContext() {
  // The submission and frame numbers start over: a kept draw could match.
  repeated_draw_.valid = false;
  // The fence is missing if set-up failed before creating it; there is no submission to check
  // then.
  if (submission_fence_) CheckSubmissionFence(GetCurrentSubmission());
  // The program drops what it kept of the backend's objects; the zero
  // context says that no frame goes with the call.
  InvokeNativeGuestOutputSubmissionCallback(NativeGuestOutputRenderContext{}, false);
  InvalidateAllVertexBufferResidency();
  ShutdownGpuTimestampResources();
  ShutdownReadback();
  // An open query is ended on the GPU before its heap goes.
  if (submission_fence_) ShutdownOcclusionQueryResources();
  if (native_rhi_device_) DestroyNativeRhiDevice(native_rhi_device_);
  native_rhi_device_ = nullptr;

  // Barriers not yet recorded are dropped, as they hold plain pointers to resources that are about
  // to be released.
  pending_barriers_.clear();
  // The GPU is idle now (or gone): everything queued can go.
  ReleaseContextObjects();
  // The next context starts with new fences at 0, so the counters go back as well: frame and
  // submission 1 are current and 0 is completed. Old numbers would be compared with fences that
  // never reached them.
  frame_current_ = 1;
  frame_open_ = false;
  queue_operations_since_submission_signal_ = false;
  queue_operations_fence_last_ = 0;
  frame_completed_ = 0;
  std::fill(std::begin(closed_frame_submissions_), std::end(closed_frame_submissions_), 0);
  submission_open_ = false;
  current_submission_.store(1, std::memory_order_release);
  completed_submission_.store(0, std::memory_order_release);
  device_lost_ = false;
  cache_clear_requested_ = false;
  CommandProcessor::ShutdownContext();
}

// On the backend's side this only invalidates bookkeeping and leaves a request in
// cache_clear_requested_; its cache objects are not touched in this call.
void D3D12CommandProcessor::ClearCaches() {
  CommandProcessor::ClearCaches();
  InvalidateAllVertexBufferResidency();
  repeated_draw_.valid = false;
  cache_clear_requested_ = true;
}

void D3D12CommandProcessor::InvalidateGpuMemory() {
  if (shared_memory_) shared_memory_->InvalidateAllPages();
  repeated_draw_.valid = false;
}

void D3D12CommandProcessor::InitializeShaderStorage(const std::filesystem::path& storage_root,
                                                    std::uint32_t title_id, bool blocking) {
  CommandProcessor::InitializeShaderStorage(storage_root, title_id, blocking);
  repeated_draw_.valid = false;
  if (pipeline_cache_) pipeline_cache_->InitializeShaderStorage(storage_root, title_id, blocking);
}


// Asks for a PIX capture when the provider has a graphics analysis interface, and for the base's
// own trace otherwise. Here only the flag is set, so the call returns before any capture begins.
void D3D12CommandProcessor::RequestFrameTrace(const std::filesystem::path& root_path) {
  ui::d3d12::D3D12Provider* provider = GetD3D12Provider();
  if (!provider || !provider->GetGraphicsAnalysis()) {
    CommandProcessor::RequestFrameTrace(root_path);
    return;
  }
  pix_capture_requested_.store(true, std::memory_order_release);
}

// Reports the written range to both the shared memory and the primitive processor, and drops the
// kept draw, which may have used the old contents. Either object may still be absent.
void D3D12CommandProcessor::TracePlaybackWroteMemory(std::uint32_t base_ptr,
                                                     std::uint32_t length) {
  repeated_draw_.valid = false;
  if (shared_memory_) shared_memory_->MemoryInvalidationCallback(base_ptr, length, true);
  if (primitive_processor_) {
    primitive_processor_->MemoryInvalidationCallback(base_ptr, length, true);
  }
}

// Restoring needs an open submission; if none can be begun, the snapshot is left unapplied.
void D3D12CommandProcessor::RestoreEdramSnapshot(const void* snapshot) {
  repeated_draw_.valid = false;
  if (!BeginSubmission(true)) return;
  if (render_target_cache_) render_target_cache_->RestoreEdramSnapshot(snapshot);
}

// Reads one atomic word, so path and scale come from the same PublishWindowTitleState call even on
// another thread, and the caches themselves are not touched. The low byte is the path plus 1: 0
// means no render target cache, and the title is then the API name alone.
std::string D3D12CommandProcessor::GetWindowTitleText() const {
  std::string title = "Direct3D 12";
  const std::uint32_t state = window_title_state_.load(std::memory_order_acquire);
  if (!state) return title;
  switch (RenderTargetCache::Path((state & 0xFF) - 1)) {
    case RenderTargetCache::Path::kHostRenderTargets:
      title += " - RTV/DSV";
      break;
    case RenderTargetCache::Path::kPixelShaderInterlock:
      title += " - ROV";
      break;
  }
  // For example, 0x00020201 is path value 0 with a scale of 2 by 2, which adds 2x2 to the title; 1
  // by 1 adds nothing.
  const std::uint32_t scale_x = (state >> 8) & 0xFF;
  const std::uint32_t scale_y = (state >> 16) & 0xFF;
  if (scale_x > 1 || scale_y > 1) title += fmt::format(" {}x{}", scale_x, scale_y);
  return title;
}

void D3D12CommandProcessor::PublishWindowTitleState() {
  if (!render_target_cache_) {
    window_title_state_.store(0, std::memory_order_release);
    return;
  }
  // 1 by 1 until the texture cache decides the scale.
  const std::uint32_t scale_x = texture_cache_ ? texture_cache_->draw_resolution_scale_x() : 1;
  const std::uint32_t scale_y = texture_cache_ ? texture_cache_->draw_resolution_scale_y() : 1;
  // Each scale is held to 255 so that it cannot run into the byte beside it. The release store
  // pairs with the acquire load in GetWindowTitleText.
  window_title_state_.store((std::uint32_t(render_target_cache_->GetPath()) + 1) |
                                (std::min<std::uint32_t>(scale_x, 0xFF) << 8) |
                                (std::min<std::uint32_t>(scale_y, 0xFF) << 16),
                            std::memory_order_release);
}

// submission_open_ is tested here because CanEndSubmissionImmediately is also true when no
// submission is open. While pipelines are still being created, the submission is not ended here.
void D3D12CommandProcessor::OnPrimaryBufferEnd() {
  if (QEL_FLAG(d3d12_submit_on_primary_buffer_end) && !ShouldSuppressEmulatedDraws() &&
      submission_open_ && CanEndSubmissionImmediately()) {
    EndSubmission(false);
  }
}

// Pipelines being created are the one thing that makes this false; without an open submission or a
// pipeline cache there is nothing to wait for.
bool D3D12CommandProcessor::CanEndSubmissionImmediately() const {
  return !submission_open_ || !pipeline_cache_ || !pipeline_cache_->IsCreatingPipelines();
}

Shader* D3D12CommandProcessor::LoadShader(xenos::ShaderType shader_type,
                                          std::uint32_t /*guest_address*/,
                                          const std::uint32_t* host_address,
                                          std::uint32_t dword_count) {
  if (!pipeline_cache_) return nullptr;
  return pipeline_cache_->LoadShader(shader_type, host_address, dword_count);
}

// The cast is unchecked, so the graphics system must have been set up with a D3D12 provider; a
// null provider stays null, which SetupContext and RequestFrameTrace test for.
ui::d3d12::D3D12Provider* D3D12CommandProcessor::GetD3D12Provider() const {
  return static_cast<ui::d3d12::D3D12Provider*>(graphics_system_->provider());
}

// Only queues: the transition enters the command stream at the next SubmitBarriers, which must
// come before the commands that need the new state. Equal states queue nothing and return false,
// because Direct3D 12 does not allow a transition between identical states.
bool D3D12CommandProcessor::PushTransitionBarrier(ID3D12Resource* resource,
                                                  D3D12_RESOURCE_STATES old_state,
                                                  D3D12_RESOURCE_STATES new_state,
                                                  std::uint32_t subresource) {
  if (old_state == new_state) return false;
  D3D12_RESOURCE_BARRIER& barrier = pending_barriers_.emplace_back();
  barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  barrier.Flags = D3D12_RESOURCE_BARRIER_FLAG_NONE;
  barrier.Transition.pResource = resource;
  barrier.Transition.Subresource = subresource;
  barrier.Transition.StateBefore = old_state;
  barrier.Transition.StateAfter = new_state;
  return true;
}

// Shares the queue with the transitions, so the order of the pushes is kept. In Direct3D 12 a null
// resource here stands for any resource that could share the memory.
void D3D12CommandProcessor::PushAliasingBarrier(ID3D12Resource* before, ID3D12Resource* after) {
  D3D12_RESOURCE_BARRIER& barrier = pending_barriers_.emplace_back();
  barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_ALIASING;
  barrier.Flags = D3D12_RESOURCE_BARRIER_FLAG_NONE;
  barrier.Aliasing.pResourceBefore = before;
  barrier.Aliasing.pResourceAfter = after;
}

void D3D12CommandProcessor::PushUAVBarrier(ID3D12Resource* resource) {
  D3D12_RESOURCE_BARRIER& barrier = pending_barriers_.emplace_back();
  barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
  barrier.Flags = D3D12_RESOURCE_BARRIER_FLAG_NONE;
  barrier.UAV.pResource = resource;
}

// Records the queue as a single call and empties it, so that no barrier is recorded twice. With
// nothing queued it leaves the command list alone, which makes it cheap to call before each piece
// of work.
void D3D12CommandProcessor::SubmitBarriers() {
  if (pending_barriers_.empty()) return;
  deferred_command_list_.D3DResourceBarrier(static_cast<std::uint32_t>(pending_barriers_.size()),
                                            pending_barriers_.data());
  pending_barriers_.clear();
}


}  // namespace qel::graphics::d3d12
