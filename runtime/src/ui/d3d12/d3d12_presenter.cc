// The Direct3D 12 presenter's creation, with everything that does not depend
// on a window surface, its destruction, and the settings of its presents.

#include "qel/ui/d3d12/d3d12_presenter.h"

#include <climits>
#include <utility>

#include "d3d12_shaders.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/ui/d3d12/d3d12_util.h"
#include "qel/ui/surface.h"
#include "qel/ui/surface_xlib.h"

QEL_DEFINE_BOOL(d3d12_allow_variable_refresh_rate_and_tearing, true, "UI/D3D12",
                "Allow variable refresh rate and tearing");
QEL_DEFINE_BOOL(d3d12_strict_vsync_present, false, "UI/D3D12",
                "Use DXGI Present(1, 0) instead of immediate tearing/restart present")
    .lifecycle(qel::cvar::Lifecycle::kRequiresRestart);
// DXGI fixes this flag when the swap chain is created, and ResizeBuffers can neither add nor
// remove it, so a change cannot reach an existing swap chain.
QEL_DEFINE_BOOL(d3d12_frame_latency_waitable_object, false, "UI/D3D12",
                "Create the swapchain with a frame latency waitable object and wait before "
                "painting")
    .lifecycle(qel::cvar::Lifecycle::kRequiresRestart);
QEL_DEFINE_INT32(d3d12_max_frame_latency, 1, "UI/D3D12",
                 "Maximum queued swapchain frames when the frame latency waitable object is "
                 "enabled")
    .range(1, 16)
    .lifecycle(qel::cvar::Lifecycle::kRequiresRestart);
QEL_DEFINE_BOOL(d3d12_present_frame_limiter, false, "UI/D3D12",
                "Limit host presents with an explicit host-clock cadence before Present");
QEL_DEFINE_DOUBLE(d3d12_present_frame_limiter_fps, 120.0, "UI/D3D12",
                  "Target host present rate for d3d12_present_frame_limiter")
    .range(1, 1000);
// In the terms of PresentLimiter::Wait, the defaults here and below mean sleeping until about 1 ms
// before the target, yielding until 150 microseconds before it, then polling the clock.
QEL_DEFINE_INT32(d3d12_present_frame_limiter_sleep_margin_us, 1000, "UI/D3D12",
                 "How early the present limiter wakes before the target present time")
    .range(0, 5000);
QEL_DEFINE_INT32(d3d12_present_frame_limiter_spin_us, 150, "UI/D3D12",
                 "Final present limiter wait window that busy-spins for tighter cadence")
    .range(0, 1000);

namespace qel::ui::d3d12 {

namespace {

// Takes the pointer by reference and clears it, so teardown paths that overlap, such as
// DestroySwapChain followed by Release, drop each reference once.
template <typename T>
void ReleaseAndNull(T*& object) {
  if (object) {
    object->Release();
    object = nullptr;
  }
}

}  // namespace

// If initialization fails, the unique_ptr destroys the half-built presenter, so the destructor has
// to cope with whatever subset of objects exists. That is why the failure paths below put null in
// the pointer they were filling.
std::unique_ptr<D3D12Presenter> D3D12Presenter::Create(HostGpuLossCallback host_gpu_loss_callback,
                                                       const D3D12Provider& provider) {
  std::unique_ptr<D3D12Presenter> presenter(
      new D3D12Presenter(std::move(host_gpu_loss_callback), provider));
  if (!presenter->InitializeSurfaceIndependent()) return nullptr;
  return presenter;
}

std::uint32_t D3D12Presenter::GetSupportedSurfaceTypes() const {
  return Surface::TypeBit(Surface::TypeIndex::kXlibWindow);
}

// Builds the tearing flag, root signature, pipelines, trackers, command objects and descriptor
// heaps in that order, as the pipelines need the root signature and the command list needs an
// allocator. The first failure returns false without undoing anything; the common initialization
// runs last, once all of these exist.
bool D3D12Presenter::InitializeSurfaceIndependent() {
  ID3D12Device* device = provider_.GetDevice();
  ID3D12CommandQueue* queue = provider_.GetDirectQueue();

  dxgi_supports_tearing_ = false;
  // Tearing is optional: a factory without IDXGIFactory5 only leaves the flag false and does not
  // fail the presenter.
  IDXGIFactory5* factory5 = nullptr;
  if (SUCCEEDED(provider_.GetDXGIFactory()->QueryInterface(
          __uuidof(IDXGIFactory5), reinterpret_cast<void**>(&factory5)))) {
    BOOL allow_tearing = FALSE;
    // The query can succeed and still answer FALSE, so both the result and the value are checked.
    if (SUCCEEDED(factory5->CheckFeatureSupport(DXGI_FEATURE_PRESENT_ALLOW_TEARING,
                                                &allow_tearing, sizeof(allow_tearing))) &&
        allow_tearing) {
      dxgi_supports_tearing_ = true;
    }
    factory5->Release();
  }

  // Both effects: the guest output through a linear clamping sampler, and
  // the rectangle and source placement as root constants.
  D3D12_DESCRIPTOR_RANGE source_range = {};
  source_range.RangeType = D3D12_DESCRIPTOR_RANGE_TYPE_SRV;
  source_range.NumDescriptors = 1;
  source_range.BaseShaderRegister = 0;
  source_range.RegisterSpace = 0;
  source_range.OffsetInDescriptorsFromTableStart = 0;
  D3D12_ROOT_PARAMETER parameters[kPaintRootParameterCount] = {};
  D3D12_ROOT_PARAMETER& source = parameters[kPaintRootParameterSource];
  source.ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  source.DescriptorTable.NumDescriptorRanges = 1;
  // The description holds pointers, not copies: source_range, parameters and sampler have to stay
  // in scope until CreateRootSignature has run.
  source.DescriptorTable.pDescriptorRanges = &source_range;
  source.ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
  // Both sets of constants use register b0 in space 0, which is allowed because their shader
  // visibilities do not overlap. Together with the table they cost 4 + 4 + 1 = 9 of the 64 DWORDs
  // a root signature may hold.
  for (auto [index, visibility] :
       {std::pair{kPaintRootParameterVertexConstants, D3D12_SHADER_VISIBILITY_VERTEX},
        std::pair{kPaintRootParameterPixelConstants, D3D12_SHADER_VISIBILITY_PIXEL}}) {
    D3D12_ROOT_PARAMETER& constants = parameters[index];
    constants.ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
    constants.Constants.ShaderRegister = 0;
    constants.Constants.RegisterSpace = 0;
    constants.Constants.Num32BitValues = 4;
    constants.ShaderVisibility = visibility;
  }
  D3D12_STATIC_SAMPLER_DESC sampler = {};
  // Clamping keeps linear filtering at the edge of the image from blending in the opposite side.
  // The anisotropy, comparison and border settings have no effect with this filter and address
  // mode, and the zero LOD range restricts sampling to the top mip.
  sampler.Filter = D3D12_FILTER_MIN_MAG_MIP_LINEAR;
  sampler.AddressU = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
  sampler.AddressV = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
  sampler.AddressW = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
  sampler.MipLODBias = 0.0f;
  sampler.MaxAnisotropy = 1;
  sampler.ComparisonFunc = D3D12_COMPARISON_FUNC_NEVER;
  sampler.BorderColor = D3D12_STATIC_BORDER_COLOR_OPAQUE_BLACK;
  sampler.MinLOD = 0.0f;
  sampler.MaxLOD = 0.0f;
  sampler.ShaderRegister = 0;
  sampler.RegisterSpace = 0;
  sampler.ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
  D3D12_ROOT_SIGNATURE_DESC root_signature_desc = {};
  root_signature_desc.NumParameters = kPaintRootParameterCount;
  root_signature_desc.pParameters = parameters;
  root_signature_desc.NumStaticSamplers = 1;
  root_signature_desc.pStaticSamplers = &sampler;
  // Without the input assembler flag no input layout can be used, so the vertex shader has to work
  // without vertex buffers; the pipelines accordingly leave InputLayout empty.
  root_signature_desc.Flags = D3D12_ROOT_SIGNATURE_FLAG_NONE;
  paint_root_signature_ = util::CreateRootSignature(provider_, root_signature_desc);
  if (!paint_root_signature_) {
    QEL_LOG_ERROR(log::core(),
                  "D3D12Presenter: Failed to create the guest output bilinear filtering "
                  "presentation root signature");
    return false;
  }

  // Zeroing turns off what is not set below, including blending, depth and stencil. The fields
  // where zero would be wrong are set explicitly.
  D3D12_GRAPHICS_PIPELINE_STATE_DESC pipeline_desc = {};
  pipeline_desc.pRootSignature = paint_root_signature_;
  pipeline_desc.VS.pShaderBytecode = shaders::guest_output_paint_vs;
  pipeline_desc.VS.BytecodeLength = sizeof(shaders::guest_output_paint_vs);
  // A zero write mask would let the draw run and change no pixel; a zero SampleMask would do the
  // same.
  pipeline_desc.BlendState.RenderTarget[0].RenderTargetWriteMask = D3D12_COLOR_WRITE_ENABLE_ALL;
  pipeline_desc.SampleMask = UINT_MAX;
  pipeline_desc.RasterizerState.FillMode = D3D12_FILL_MODE_SOLID;
  pipeline_desc.RasterizerState.CullMode = D3D12_CULL_MODE_NONE;
  pipeline_desc.RasterizerState.DepthClipEnable = TRUE;
  pipeline_desc.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
  pipeline_desc.NumRenderTargets = 1;
  // Has to match the format of the render target views made for the swap chain buffers.
  pipeline_desc.RTVFormats[0] = kSwapChainFormat;
  pipeline_desc.SampleDesc.Count = 1;
  // Indexed by effect, so the order here decides which pipeline lands in which slot of
  // paint_pipelines_.
  const D3D12_SHADER_BYTECODE pixel_shaders[kEffectCount] = {
      {shaders::guest_output_bilinear_ps, sizeof(shaders::guest_output_bilinear_ps)},
      {shaders::guest_output_bilinear_dither_ps, sizeof(shaders::guest_output_bilinear_dither_ps)},
  };
  // The pipelines differ only in their pixel shader, so one description is reused for them.
  for (std::uint32_t effect = 0; effect < kEffectCount; ++effect) {
    pipeline_desc.PS = pixel_shaders[effect];
    if (FAILED(device->CreateGraphicsPipelineState(
            &pipeline_desc, __uuidof(ID3D12PipelineState),
            reinterpret_cast<void**>(&paint_pipelines_[effect])))) {
      paint_pipelines_[effect] = nullptr;
      QEL_LOG_ERROR(log::core(),
                    "D3D12Presenter: Failed to create the guest output painting pipeline for "
                    "effect {} writing to a swap chain buffer",
                    effect);
      return false;
    }
  }

  if (!paint_context_.paint_submission_tracker.Initialize(device, queue) ||
      !paint_context_.present_submission_tracker.Initialize(device, queue)) {
    return false;
  }

  // An allocator cannot be reset while the GPU still runs commands recorded from it, so several
  // are kept to let a new paint be recorded while an earlier one is in flight. The loop variable
  // is a reference, which stores the result in the context itself.
  for (ID3D12CommandAllocator*& allocator : paint_context_.command_allocators) {
    if (FAILED(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                              __uuidof(ID3D12CommandAllocator),
                                              reinterpret_cast<void**>(&allocator)))) {
      allocator = nullptr;
      QEL_LOG_ERROR(log::core(),
                    "D3D12Presenter: Failed to create a command allocator for drawing to a swap "
                    "chain");
      return false;
    }
  }
  // Allocator 0 only serves the creation; a later Reset of the list can name a different one.
  if (FAILED(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT,
                                       paint_context_.command_allocators[0], nullptr,
                                       __uuidof(ID3D12GraphicsCommandList),
                                       reinterpret_cast<void**>(&paint_context_.command_list)))) {
    paint_context_.command_list = nullptr;
    QEL_LOG_ERROR(log::core(),
                  "D3D12Presenter: Failed to create the command list for drawing to a swap chain");
    return false;
  }
  // A command list is created open for recording, while Reset needs it closed, so closing it now
  // lets the first paint start like the others.
  paint_context_.command_list->Close();

  D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {};
  heap_desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_RTV;
  heap_desc.NumDescriptors = kRTVHeapDescriptorCount;
  // Render target views are bound by the CPU, and D3D12 does not allow an RTV heap to be
  // shader-visible.
  heap_desc.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_NONE;
  if (FAILED(device->CreateDescriptorHeap(&heap_desc, __uuidof(ID3D12DescriptorHeap),
                                          reinterpret_cast<void**>(&paint_context_.rtv_heap)))) {
    paint_context_.rtv_heap = nullptr;
    QEL_LOG_ERROR(log::core(),
                  "D3D12Presenter: Failed to create an RTV descriptor heap with {} descriptors",
                  kRTVHeapDescriptorCount);
    return false;
  }
  // The description is reused, with type, count and flags all replaced. Shader visibility is
  // required here because the source texture is bound through a descriptor table.
  heap_desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
  heap_desc.NumDescriptors = kViewHeapDescriptorCount;
  heap_desc.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
  if (FAILED(device->CreateDescriptorHeap(&heap_desc, __uuidof(ID3D12DescriptorHeap),
                                          reinterpret_cast<void**>(&paint_context_.view_heap)))) {
    paint_context_.view_heap = nullptr;
    QEL_LOG_ERROR(log::core(),
                  "D3D12Presenter: Failed to create a shader-visible CBV/SRV/UAV descriptor heap "
                  "with {} descriptors",
                  kViewHeapDescriptorCount);
    return false;
  }

  if (!refresh_submission_tracker_.Initialize(device, queue) ||
      !ui_submission_tracker_.Initialize(device, queue)) {
    return false;
  }

  return InitializeCommonSurfaceIndependent();
}

// Does nothing without a swap chain. Otherwise the size, flags and limiter state return to their
// initial values along with the objects, so the context can take a new swap chain.
void D3D12Presenter::PaintContext::DestroySwapChain() {
  if (!swap_chain) return;
  // The GPU may still draw into the buffers or present them.
  present_submission_tracker.AwaitAllSubmissionsCompletion();
  paint_submission_tracker.AwaitAllSubmissionsCompletion();
  // The buffers belong to the swap chain, so the references to them go before the swap chain
  // itself.
  for (auto it = swap_chain_buffers.rbegin(); it != swap_chain_buffers.rend(); ++it) {
    ReleaseAndNull(*it);
  }
  swap_chain_waitable_object = nullptr;
  ReleaseAndNull(swap_chain);
  swap_chain_flags = 0;
  // PresentLimiter::Wait takes zero as a new cadence, so the first present to the next swap chain
  // is not held to a target left from the old one.
  present_limiter_next_tick = 0;
  swap_chain_width = 0;
  swap_chain_height = 0;
  swap_chain_allows_tearing = false;
  swap_chain_has_waitable_object = false;
}

// Waits for nothing before releasing, so the caller has to have awaited the paint and present
// submissions first, as the destructor does.
void D3D12Presenter::PaintContext::Release() {
  for (auto it = swap_chain_buffers.rbegin(); it != swap_chain_buffers.rend(); ++it) {
    ReleaseAndNull(*it);
  }
  ReleaseAndNull(swap_chain);
  // The slots hold references of their own to guest output textures; a texture can go only once
  // these and the presenter's own references are released.
  for (auto it = guest_output_srv_slots.rbegin(); it != guest_output_srv_slots.rend(); ++it) {
    ReleaseAndNull(it->resource);
  }
  ReleaseAndNull(view_heap);
  ReleaseAndNull(rtv_heap);
  ReleaseAndNull(command_list);
  for (auto it = command_allocators.rbegin(); it != command_allocators.rend(); ++it) {
    ReleaseAndNull(*it);
  }
  present_submission_tracker.Shutdown();
  paint_submission_tracker.Shutdown();
}

// Awaits the GPU, then releases in roughly the reverse of creation: the paint context first, then
// the guest output textures, the pipelines, and last the root signature they were built with.
D3D12Presenter::~D3D12Presenter() {
  // The GPU may still read what the paints and presents used.
  paint_context_.present_submission_tracker.AwaitAllSubmissionsCompletion();
  paint_context_.paint_submission_tracker.AwaitAllSubmissionsCompletion();
  refresh_submission_tracker_.Shutdown();
  ui_submission_tracker_.Shutdown();
  paint_context_.Release();
  for (auto it = guest_output_resources_.rbegin(); it != guest_output_resources_.rend(); ++it) {
    ReleaseAndNull(it->resource);
  }
  for (auto it = paint_pipelines_.rbegin(); it != paint_pipelines_.rend(); ++it) {
    ReleaseAndNull(*it);
  }
  ReleaseAndNull(paint_root_signature_);
}

}  // namespace qel::ui::d3d12
