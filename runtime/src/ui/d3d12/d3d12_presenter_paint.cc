// The Direct3D 12 presenter's connection to a window through the layer's
// swap chain, and one paint: the newest guest output scaled into the back
// buffer, black letterbox bars, the UI drawers on top, pacing, present.

#include <algorithm>
#include <mutex>

#include "qel/core/clock.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/core/wait_handle.h"
#include "qel/ui/d3d12/d3d12_presenter.h"
#include "qel/ui/surface_xlib.h"

// Connects the presenter to a window and paints to it, with all the state kept in one paint
// context. Connecting reuses, resizes or creates the swap chain, then writes a render target view
// for each back buffer. A paint waits for room in the queue, records one command list that draws
// the guest output, the letterbox bars and the UI, submits it and presents. The submission
// trackers tie this together: their numbers decide when a command allocator, a texture view or the
// back buffers may be reused or released. The settings declared here choose the tearing, latency,
// pacing and vsync behaviour.
QEL_DECLARE_BOOL(d3d12_allow_variable_refresh_rate_and_tearing);
QEL_DECLARE_BOOL(d3d12_strict_vsync_present);
QEL_DECLARE_BOOL(d3d12_frame_latency_waitable_object);
QEL_DECLARE_INT32(d3d12_max_frame_latency);
QEL_DECLARE_BOOL(d3d12_present_frame_limiter);
QEL_DECLARE_DOUBLE(d3d12_present_frame_limiter_fps);
QEL_DECLARE_INT32(d3d12_present_frame_limiter_sleep_margin_us);
QEL_DECLARE_INT32(d3d12_present_frame_limiter_spin_us);

namespace qel::ui::d3d12 {

namespace {

// Records a barrier for the whole resource. The before state must match the one the resource is
// really in at that point of the list, so the calls in a paint have to stay paired.
void Transition(ID3D12GraphicsCommandList* list, ID3D12Resource* resource,
                D3D12_RESOURCE_STATES before, D3D12_RESOURCE_STATES after) {
  D3D12_RESOURCE_BARRIER barrier = {};
  barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  barrier.Flags = D3D12_RESOURCE_BARRIER_FLAG_NONE;
  barrier.Transition.pResource = resource;
  barrier.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
  barrier.Transition.StateBefore = before;
  barrier.Transition.StateAfter = after;
  list->ResourceBarrier(1, &barrier);
}

constexpr float kBlack[4] = {0.0f, 0.0f, 0.0f, 1.0f};

}  // namespace

// Has three ways through: keep a swap chain that still fits, resize it, or create one. A failed
// resize drops the old swap chain and goes on to creation in the same call. Content is reported as
// lost unless the swap chain was kept as it was.
Presenter::SurfacePaintConnectResult D3D12Presenter::ConnectOrReconnectPaintingToSurfaceFromUIThread(
    Surface& surface, std::uint32_t surface_width, std::uint32_t surface_height,
    bool was_paintable, bool& is_vsync_implicit) {
  PaintContext& context = paint_context_;
  // The swap chain is clamped to the largest supported size, so it can be smaller than the
  // surface; the scaling mode chosen at creation depends on this.
  const std::uint32_t width = std::min(surface_width, kMaxSwapChainDimension);
  const std::uint32_t height = std::min(surface_height, kMaxSwapChainDimension);
  QEL_LOG_INFO(log::core(), "D3D12Presenter: surface={}x{}, swapchain={}x{}", surface_width,
               surface_height, width, height);

  bool resized = false;
  if (context.swap_chain) {
    // Nothing to do if the size is unchanged and painting was working. If it was not paintable,
    // the buffers are remade even at the same size.
    if (was_paintable && width == context.swap_chain_width &&
        height == context.swap_chain_height) {
      is_vsync_implicit = false;
      return SurfacePaintConnectResult::kConnectSucceeded;
    }
    // ResizeBuffers fails while a back buffer is still referenced, and the GPU may still be using
    // them. So both the presents and the paints are awaited first, and then every buffer reference
    // is dropped.
    context.present_submission_tracker.AwaitAllSubmissionsCompletion();
    context.paint_submission_tracker.AwaitAllSubmissionsCompletion();
    for (auto it = context.swap_chain_buffers.rbegin(); it != context.swap_chain_buffers.rend();
         ++it) {
      if (*it) {
        (*it)->Release();
        *it = nullptr;
      }
    }
    // Zero and the unknown format keep the buffer count and format. The flags must be those of
    // creation, as ResizeBuffers can't add or remove the tearing or waitable flags; changed
    // settings for these take effect only with a new swap chain.
    resized = SUCCEEDED(context.swap_chain->ResizeBuffers(0, width, height, DXGI_FORMAT_UNKNOWN,
                                                          context.swap_chain_flags));
    // One buffer that can't be fetched makes the whole resize count as failed, so a swap chain is
    // never kept with some buffers missing.
    for (std::uint32_t i = 0; resized && i < kSwapChainBufferCount; ++i) {
      if (FAILED(context.swap_chain->GetBuffer(
              i, __uuidof(ID3D12Resource),
              reinterpret_cast<void**>(&context.swap_chain_buffers[i])))) {
        context.swap_chain_buffers[i] = nullptr;
        resized = false;
      }
    }
    if (resized) {
      context.swap_chain_width = width;
      context.swap_chain_height = height;
    } else {
      QEL_LOG_ERROR(log::core(), "D3D12Presenter: Failed to resize a swap chain");
      context.DestroySwapChain();
    }
  }

  if (!context.swap_chain) {
    // The type check is what makes the cast below valid. The failure is reported as an unusable
    // surface, not as one to retry, because the surface type won't change.
    if (surface.GetType() != Surface::TypeIndex::kXlibWindow) {
      QEL_LOG_ERROR(log::core(),
                    "D3D12Presenter: Tried to create a swap chain for an unsupported Pellin "
                    "surface type");
      return SurfacePaintConnectResult::kConnectFailedSurfaceUnusable;
    }
    auto& xlib_surface = static_cast<XlibWindowSurface&>(surface);
    DXGI_SWAP_CHAIN_DESC1 desc = {};
    desc.Width = width;
    desc.Height = height;
    desc.Format = kSwapChainFormat;
    desc.Stereo = FALSE;
    desc.SampleDesc.Count = 1;
    desc.SampleDesc.Quality = 0;
    desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    desc.BufferCount = kSwapChainBufferCount;
    // One to one if the swap chain has the surface's size; stretched if the clamp made it smaller,
    // so that it still covers the window.
    desc.Scaling = (width == surface_width && height == surface_height) ? DXGI_SCALING_NONE
                                                                        : DXGI_SCALING_STRETCH;
    desc.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
    desc.AlphaMode = DXGI_ALPHA_MODE_IGNORE;
    desc.Flags = 0;
    // Tearing needs both the setting and support from DXGI. The flag has to be set at creation for
    // Present to accept the tearing flag later.
    if (QEL_FLAG(d3d12_allow_variable_refresh_rate_and_tearing) && dxgi_supports_tearing_) {
      desc.Flags |= DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING;
    }
    if (QEL_FLAG(d3d12_frame_latency_waitable_object)) {
      desc.Flags |= DXGI_SWAP_CHAIN_FLAG_FRAME_LATENCY_WAITABLE_OBJECT;
    }
    IDXGIFactory2* factory = provider_.GetDXGIFactory();
    IDXGISwapChain1* swap_chain1 = nullptr;
    if (FAILED(factory->CreateSwapChainForXlibWindow(
            provider_.GetDirectQueue(), xlib_surface.display(), xlib_surface.window(), &desc,
            &swap_chain1))) {
      QEL_LOG_ERROR(log::core(), "D3D12Presenter: Failed to create a swap chain for the HWND");
      return SurfacePaintConnectResult::kConnectFailedRetryLater;
    }
    // Stops DXGI from switching to fullscreen by itself on Alt+Enter.
    factory->MakeWindowAssociation(xlib_surface.window(), DXGI_MWA_NO_ALT_ENTER);
    // The paint needs version 3 for the current back buffer index. The query adds its own
    // reference, so the first interface is released whether it succeeds or not; on failure that
    // leaves nothing held.
    HRESULT query = swap_chain1->QueryInterface(
        __uuidof(IDXGISwapChain3), reinterpret_cast<void**>(&context.swap_chain));
    swap_chain1->Release();
    if (FAILED(query)) {
      context.swap_chain = nullptr;
      QEL_LOG_ERROR(log::core(),
                    "D3D12Presenter: Failed to get version 3 of the swap chain interface");
      return SurfacePaintConnectResult::kConnectFailedRetryLater;
    }
    context.swap_chain_width = width;
    context.swap_chain_height = height;
    // Kept for ResizeBuffers, which must be given the same flags again.
    context.swap_chain_flags = desc.Flags;
    context.swap_chain_allows_tearing = (desc.Flags & DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING) != 0;
    context.swap_chain_has_waitable_object =
        (desc.Flags & DXGI_SWAP_CHAIN_FLAG_FRAME_LATENCY_WAITABLE_OBJECT) != 0;
    if (context.swap_chain_has_waitable_object) {
      // At least one frame has to be allowed, so a setting of 0 or below becomes 1. If the call
      // fails, the swap chain is still used with the latency it has.
      const UINT latency = static_cast<UINT>(std::max(QEL_FLAG(d3d12_max_frame_latency).load(), 1));
      HRESULT result = context.swap_chain->SetMaximumFrameLatency(latency);
      if (FAILED(result)) {
        QEL_LOG_WARN(log::core(), "D3D12Presenter: SetMaximumFrameLatency({}) failed: 0x{:08X}",
                     latency, static_cast<std::uint32_t>(result));
      }
      context.swap_chain_waitable_object = context.swap_chain->GetFrameLatencyWaitableObject();
      if (context.swap_chain_waitable_object) {
        QEL_LOG_INFO(log::core(),
                     "D3D12Presenter: frame latency waitable enabled, max_latency={}", latency);
      } else {
        QEL_LOG_WARN(log::core(),
                     "D3D12Presenter: Frame latency waitable object requested but unavailable");
        // Painting goes on without the wait. The stored creation flags keep the waitable bit,
        // since the swap chain was still created with it.
        context.swap_chain_has_waitable_object = false;
      }
    }
    for (std::uint32_t i = 0; i < kSwapChainBufferCount; ++i) {
      if (FAILED(context.swap_chain->GetBuffer(
              i, __uuidof(ID3D12Resource),
              reinterpret_cast<void**>(&context.swap_chain_buffers[i])))) {
        context.swap_chain_buffers[i] = nullptr;
        QEL_LOG_ERROR(log::core(),
                      "D3D12Presenter: Failed to get buffer {} of a {}-buffer swap chain", i,
                      kSwapChainBufferCount);
        // The buffers fetched so far go together with the swap chain, so that a retry begins from
        // nothing.
        context.DestroySwapChain();
        return SurfacePaintConnectResult::kConnectFailedRetryLater;
      }
    }
  }

  ID3D12Device* device = provider_.GetDevice();
  D3D12_CPU_DESCRIPTOR_HANDLE rtv = context.rtv_heap->GetCPUDescriptorHandleForHeapStart();
  D3D12_RENDER_TARGET_VIEW_DESC rtv_desc = {};
  rtv_desc.Format = kSwapChainFormat;
  rtv_desc.ViewDimension = D3D12_RTV_DIMENSION_TEXTURE2D;
  rtv_desc.Texture2D.MipSlice = 0;
  rtv_desc.Texture2D.PlaneSlice = 0;
  // Runs after a resize as well as after creation, since the old views refer to released buffers.
  // View i belongs to buffer i, which lets the paint find its view from the back buffer index.
  for (std::uint32_t i = 0; i < kSwapChainBufferCount; ++i) {
    D3D12_CPU_DESCRIPTOR_HANDLE handle = rtv;
    handle.ptr += SIZE_T(i) * provider_.GetRTVDescriptorSize();
    device->CreateRenderTargetView(context.swap_chain_buffers[i], &rtv_desc, handle);
  }
  is_vsync_implicit = false;
  return SurfacePaintConnectResult::kConnectSucceededContentLost;
}

void D3D12Presenter::DisconnectPaintingFromSurfaceFromUIThreadImpl() {
  paint_context_.DestroySwapChain();
}

// Without a swap chain it returns before waiting or recording anything. Once recording has begun,
// the list is always closed and submitted, with a black frame if there is no guest output to draw.
Presenter::PaintResult D3D12Presenter::PaintAndPresentImpl(bool execute_ui_drawers) {
  PaintContext& context = paint_context_;
  if (!context.swap_chain) return PaintResult::kNotPresented;
  ID3D12Device* device = provider_.GetDevice();

  // Waits until the swap chain can take another frame. Doing so before the guest output is
  // consumed means that the newest image is picked after the wait, not before it.
  if (context.swap_chain_has_waitable_object && context.swap_chain_waitable_object) {
    thread::Wait(static_cast<thread::WaitHandle*>(context.swap_chain_waitable_object), false);
  }

  const std::uint64_t submission = context.paint_submission_tracker.current_submission();
  // Bounds how far the CPU runs ahead: submission 7 waits for 4, while 5 and 6 may still be
  // running. The allocator reset below needs the GPU to be done with its last use, so
  // kPaintContextCommandAllocatorCount must not be below 3. The check also keeps the unsigned
  // subtraction from wrapping.
  if (submission > 2) context.paint_submission_tracker.AwaitSubmissionCompletion(submission - 3);
  ID3D12CommandAllocator* allocator =
      context.command_allocators[submission % kPaintContextCommandAllocatorCount];
  allocator->Reset();
  ID3D12GraphicsCommandList* list = context.command_list;
  list->Reset(allocator, nullptr);

  // Asked for on every paint, because the current buffer changes with each present.
  const UINT back_buffer_index = context.swap_chain->GetCurrentBackBufferIndex();
  ID3D12Resource* back_buffer = context.swap_chain_buffers[back_buffer_index];
  D3D12_CPU_DESCRIPTOR_HANDLE rtv = context.rtv_heap->GetCPUDescriptorHandleForHeapStart();
  rtv.ptr += SIZE_T(back_buffer_index) * provider_.GetRTVDescriptorSize();

  ID3D12Resource* texture = nullptr;
  GuestOutputProperties properties;
  GuestOutputPaintConfig paint_config;
  {
    std::uint32_t mailbox_index;
    std::unique_lock<std::mutex> lock =
        ConsumeGuestOutput(mailbox_index, &properties, &paint_config);
    // An index outside the mailbox means that there is no guest output yet. The reference is taken
    // under the lock, since a refresh could release the slot's texture right after it is unlocked.
    if (mailbox_index < guest_output_resources_.size()) {
      texture = guest_output_resources_[mailbox_index].resource;
      if (texture) texture->AddRef();
    }
  }

  GuestOutputPaintFlow flow;
  if (texture) {
    flow = GetGuestOutputPaintFlow(properties, context.swap_chain_width,
                                   context.swap_chain_height, kMaxSwapChainDimension,
                                   kMaxSwapChainDimension, paint_config);
    // An effect without a pipeline is treated as nothing to draw, so the frame falls back to black
    // instead of binding a null pipeline.
    if (flow.effect_count && !paint_pipelines_[static_cast<std::size_t>(flow.effects[0])]) {
      flow.effect_count = 0;
    }
  }

  bool drew = false;
  if (texture && flow.effect_count) {
    // A view slot of this texture, else a free one, else the least recently
    // painted one once the GPU is done with it.
    std::size_t slot_index = context.guest_output_srv_slots.size();
    for (std::size_t i = 0; i < context.guest_output_srv_slots.size(); ++i) {
      if (context.guest_output_srv_slots[i].resource == texture) {
        slot_index = i;
        break;
      }
    }
    bool new_view = false;
    if (slot_index == context.guest_output_srv_slots.size()) {
      for (std::size_t i = 0; i < context.guest_output_srv_slots.size(); ++i) {
        const PaintContext::GuestOutputSRVSlot& slot = context.guest_output_srv_slots[i];
        // A slot without a texture can be overwritten without a wait: the cleanup further down
        // empties a slot only after the GPU has finished its last paint.
        if (!slot.resource || slot.last_paint_submission == 0) {
          slot_index = i;
          break;
        }
      }
      if (slot_index == context.guest_output_srv_slots.size()) {
        slot_index = 0;
        for (std::size_t i = 1; i < context.guest_output_srv_slots.size(); ++i) {
          // With last submissions 9, 7 and 8 the second slot is taken, and the wait below is for
          // 7, the shortest one possible.
          if (context.guest_output_srv_slots[i].last_paint_submission <
              context.guest_output_srv_slots[slot_index].last_paint_submission) {
            slot_index = i;
          }
        }
        // The GPU reads the descriptor while it executes, but creating a view overwrites it
        // immediately. An earlier paint still running could then sample the wrong texture, or one
        // already released.
        context.paint_submission_tracker.AwaitSubmissionCompletion(
            context.guest_output_srv_slots[slot_index].last_paint_submission);
      }
      new_view = true;
    }
    PaintContext::GuestOutputSRVSlot& slot = context.guest_output_srv_slots[slot_index];
    D3D12_CPU_DESCRIPTOR_HANDLE view_cpu = context.view_heap->GetCPUDescriptorHandleForHeapStart();
    view_cpu.ptr += SIZE_T(slot_index) * provider_.GetViewDescriptorSize();
    D3D12_GPU_DESCRIPTOR_HANDLE view_gpu = context.view_heap->GetGPUDescriptorHandleForHeapStart();
    view_gpu.ptr += UINT64(slot_index) * provider_.GetViewDescriptorSize();
    if (new_view) {
      // The slot holds its own reference, separate from the one taken under the lock. It keeps the
      // texture alive until the GPU is done, long after this method returns.
      texture->AddRef();
      if (slot.resource) slot.resource->Release();
      slot.resource = texture;
      slot.last_paint_submission = 0;
      D3D12_SHADER_RESOURCE_VIEW_DESC srv_desc = {};
      srv_desc.Format = kGuestOutputFormat;
      srv_desc.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
      srv_desc.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
      srv_desc.Texture2D.MostDetailedMip = 0;
      srv_desc.Texture2D.MipLevels = 1;
      srv_desc.Texture2D.PlaneSlice = 0;
      srv_desc.Texture2D.ResourceMinLODClamp = 0.0f;
      device->CreateShaderResourceView(texture, &srv_desc, view_cpu);
    }
    // Set for reused views too, as both the choice of the oldest slot and the cleanup depend on
    // it.
    slot.last_paint_submission = submission;
    list->SetDescriptorHeaps(1, &context.view_heap);

    Transition(list, back_buffer, D3D12_RESOURCE_STATE_PRESENT,
               D3D12_RESOURCE_STATE_RENDER_TARGET);
    list->OMSetRenderTargets(1, &rtv, TRUE, nullptr);
    const D3D12_RESOURCE_DESC buffer_desc = back_buffer->GetDesc();
    const auto target_width = static_cast<float>(buffer_desc.Width);
    const auto target_height = static_cast<float>(buffer_desc.Height);
    D3D12_VIEWPORT viewport = {0.0f, 0.0f, target_width, target_height, 0.0f, 1.0f};
    list->RSSetViewports(1, &viewport);
    D3D12_RECT scissor = {0, 0, static_cast<LONG>(buffer_desc.Width),
                          static_cast<LONG>(buffer_desc.Height)};
    list->RSSetScissorRects(1, &scissor);

    // Only the first effect of the flow is drawn, straight into the back buffer.
    list->SetPipelineState(paint_pipelines_[static_cast<std::size_t>(flow.effects[0])]);
    list->SetGraphicsRootSignature(paint_root_signature_);
    list->SetGraphicsRootDescriptorTable(kPaintRootParameterSource, view_gpu);
    const auto output_width = static_cast<float>(flow.effect_output_sizes[0][0]);
    const auto output_height = static_cast<float>(flow.effect_output_sizes[0][1]);
    // Offset and size of the image in clip space, where y points up, hence the negative height. A
    // 960x720 image at x 160, y 0 in a 1280x720 buffer gives -0.75, 1, 1.5 and -2, so it spans
    // -0.75 to 0.75 across and 1 to -1 down.
    const float vertex_constants[4] = {
        2.0f * static_cast<float>(flow.output_x) / target_width - 1.0f,
        1.0f - 2.0f * static_cast<float>(flow.output_y) / target_height,
        2.0f * output_width / target_width,
        -2.0f * output_height / target_height,
    };
    list->SetGraphicsRoot32BitConstants(kPaintRootParameterVertexConstants, 4, vertex_constants,
                                        0);
    // Passed as four raw 32-bit values, so the order and the types of these fields must match what
    // the shader reads.
    struct {
      std::int32_t x, y;
      float inverse_width, inverse_height;
    } pixel_constants = {flow.output_x, flow.output_y, 1.0f / output_width, 1.0f / output_height};
    list->SetGraphicsRoot32BitConstants(kPaintRootParameterPixelConstants, 4, &pixel_constants, 0);
    list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
    list->DrawInstanced(4, 1, 0, 0);

    // Just the bars are cleared, not the whole buffer, so the image drawn above survives. Right
    // and bottom are exclusive: a bar 160 wide at x 1120 ends at 1280.
    if (flow.letterbox_clear_rectangle_count) {
      D3D12_RECT rectangles[GuestOutputPaintFlow::kMaxLetterboxClearRectangles];
      for (std::size_t i = 0; i < flow.letterbox_clear_rectangle_count; ++i) {
        const GuestOutputPaintFlow::Rectangle& r = flow.letterbox_clear_rectangles[i];
        rectangles[i] = {static_cast<LONG>(r.x), static_cast<LONG>(r.y),
                         static_cast<LONG>(r.x + r.width), static_cast<LONG>(r.y + r.height)};
      }
      list->ClearRenderTargetView(rtv, kBlack,
                                  static_cast<UINT>(flow.letterbox_clear_rectangle_count),
                                  rectangles);
    }
    drew = true;
  }

  // Views of textures no longer painted, once the GPU is done with them.
  const std::uint64_t completed = context.paint_submission_tracker.GetCompletedSubmission();
  for (PaintContext::GuestOutputSRVSlot& slot : context.guest_output_srv_slots) {
    // If the GPU has completed 5, a slot last painted in 5 is emptied and one painted in 6 waits
    // for a later paint. The current texture is skipped so that its view can be reused. With no
    // texture at all, every finished slot is emptied.
    if (slot.resource && slot.resource != texture && slot.last_paint_submission <= completed) {
      slot.resource->Release();
      slot.resource = nullptr;
    }
  }

  // The barrier to render target happens either here or in the drawing branch, never in both, so
  // the one back to present is right in both cases.
  if (!drew) {
    Transition(list, back_buffer, D3D12_RESOURCE_STATE_PRESENT,
               D3D12_RESOURCE_STATE_RENDER_TARGET);
    list->ClearRenderTargetView(rtv, kBlack, 0, nullptr);
  }

  if (execute_ui_drawers) {
    // The drawing branch has already bound the back buffer; the clear alone does not bind it.
    if (!drew) list->OMSetRenderTargets(1, &rtv, TRUE, nullptr);
    // The UI has its own submission numbers, since paints without the drawers don't advance them.
    // The drawers get the current and the completed one, enough to tell when their own resources
    // are free.
    D3D12UIDrawContext ui_context(*this, context.swap_chain_width, context.swap_chain_height,
                                  list, ui_submission_tracker_.current_submission(),
                                  ui_submission_tracker_.GetCompletedSubmission());
    ExecuteUIDrawersFromUIThread(ui_context);
  }

  Transition(list, back_buffer, D3D12_RESOURCE_STATE_RENDER_TARGET,
             D3D12_RESOURCE_STATE_PRESENT);
  list->Close();
  ID3D12CommandList* lists[] = {list};
  provider_.GetDirectQueue()->ExecuteCommandLists(1, lists);
  // The signals must follow ExecuteCommandLists on the queue; otherwise a submission would count
  // as completed before its commands had run.
  if (execute_ui_drawers) ui_submission_tracker_.NextSubmission();
  context.paint_submission_tracker.NextSubmission();

  // Sits between submitting and presenting, so the GPU can work on the frame while the CPU waits.
  // The next tick is kept in the paint context to carry the pace from one paint to the next.
  if (QEL_FLAG(d3d12_present_frame_limiter)) {
    present_limiter_.Wait(QEL_FLAG(d3d12_present_frame_limiter_fps),
                          QEL_FLAG(d3d12_present_frame_limiter_sleep_margin_us),
                          QEL_FLAG(d3d12_present_frame_limiter_spin_us),
                          context.present_limiter_next_tick);
  }

  HRESULT result;
  if (QEL_FLAG(d3d12_strict_vsync_present)) {
    // A sync interval of 1 waits for the vertical blank. The tearing flag is valid only with an
    // interval of 0, so it is left to the other branch.
    result = context.swap_chain->Present(1, 0);
  } else {
    UINT flags = DXGI_PRESENT_RESTART;
    if (context.swap_chain_allows_tearing) flags |= DXGI_PRESENT_ALLOW_TEARING;
    result = context.swap_chain->Present(0, flags);
  }
  // Signalled after the present, so that a later resize can wait for the presents as well as for
  // the drawing.
  context.present_submission_tracker.NextSubmission();
  // Drops only this method's reference. If the texture was drawn, its view slot still holds one
  // for the GPU.
  if (texture) texture->Release();

  // A lost device is told apart from other failures, which merely mean that this frame was not
  // shown.
  if (result == DXGI_ERROR_DEVICE_REMOVED) return PaintResult::kGpuLostExternally;
  if (result == DXGI_ERROR_DEVICE_RESET) return PaintResult::kGpuLostResponsible;
  if (FAILED(result)) return PaintResult::kNotPresented;
  return PaintResult::kPresented;
}

}  // namespace qel::ui::d3d12
