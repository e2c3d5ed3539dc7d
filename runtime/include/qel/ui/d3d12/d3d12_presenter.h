#pragma once

// The Direct3D 12 presenter: keeps the guest output textures the Direct3D 12
// GPU backend writes each guest frame, paints the newest one with one of two
// effects, lets the UI drawers record after it, and copies the guest output
// for screenshots. The base presenter decides when to connect to the
// surface, when to paint and which mailbox slot is newest.
//
// Made by the provider on the UI thread, which also destroys it. What Create
// makes (root signature, pipelines, trackers, the paint context's command
// objects and heaps) lives as long as the presenter; the guest output
// textures come and go while it lives. Each holder of a guest output texture
// (its slot, a paint's view slot, a capture) keeps its own COM reference.

#include <array>
#include <cstdint>
#include <memory>

#include "qel/ui/d3d12/d3d12_api.h"
#include "qel/ui/d3d12/d3d12_present_limiter.h"
#include "qel/ui/d3d12/d3d12_provider.h"
#include "qel/ui/d3d12/d3d12_submission_tracker.h"
#include "qel/ui/presenter.h"
#include "qel/ui/ui_drawer.h"

namespace qel::ui::d3d12 {

// What the UI drawers of one paint record into: made by painting, read by
// the immediate drawer. Holds a reference to the command list.
class D3D12UIDrawContext final : public UIDrawContext {
 public:
  D3D12UIDrawContext(Presenter& presenter, std::uint32_t render_target_width,
                     std::uint32_t render_target_height,
                     ID3D12GraphicsCommandList* command_list,
                     std::uint64_t submission_index_current,
                     std::uint64_t submission_index_completed)
      : UIDrawContext(presenter, render_target_width, render_target_height),
        command_list_(command_list),
        submission_index_current_(submission_index_current),
        submission_index_completed_(submission_index_completed) {
    command_list_->AddRef();
  }
  ~D3D12UIDrawContext() override { command_list_->Release(); }

  ID3D12GraphicsCommandList* command_list() const { return command_list_; }
  // The UI submission that will execute what is recorded now.
  std::uint64_t submission_index_current() const { return submission_index_current_; }
  std::uint64_t submission_index_completed() const { return submission_index_completed_; }

 private:
  ID3D12GraphicsCommandList* command_list_;
  std::uint64_t submission_index_current_;
  std::uint64_t submission_index_completed_;
};

class D3D12Presenter final : public Presenter {
 public:
  static constexpr std::uint32_t kSwapChainBufferCount = 3;
  static constexpr std::uint32_t kPaintContextCommandAllocatorCount = 3;
  // The swap chain buffers' views, and room for the paint's own.
  static constexpr std::uint32_t kRTVHeapDescriptorCount = 5;
  // One guest output SRV per mailbox slot.
  static constexpr std::uint32_t kViewHeapDescriptorCount = 3;
  static constexpr std::uint32_t kMaxSwapChainDimension = 16384;
  static constexpr std::uint32_t kEffectCount = 2;
  static constexpr DXGI_FORMAT kGuestOutputFormat = DXGI_FORMAT_R10G10B10A2_UNORM;
  static constexpr DXGI_FORMAT kSwapChainFormat = DXGI_FORMAT_B8G8R8A8_UNORM;

  // Root parameters of the paint root signature.
  enum PaintRootParameter : std::uint32_t {
    kPaintRootParameterSource = 0,         // SRV table: t0 space 0
    kPaintRootParameterVertexConstants,    // 4 constants, b0: offset, size (NDC)
    kPaintRootParameterPixelConstants,     // 4 constants, b0: int2 offset, float2 1 / size
    kPaintRootParameterCount,
  };

  // What a refresher gets (the GPU backend's swap): the slot's texture, in
  // PIXEL_SHADER_RESOURCE state. The refresher records and submits on the
  // provider's direct queue the work that writes it, leaves it in
  // PIXEL_SHADER_RESOURCE, and calls SetIs8Bit when it wrote 8-bit data.
  class D3D12GuestOutputRefreshContext final : public GuestOutputRefreshContext {
   public:
    D3D12GuestOutputRefreshContext(bool& is_8_bit, ID3D12Resource* resource)
        : GuestOutputRefreshContext(is_8_bit), resource_(resource) {
      resource_->AddRef();
    }
    ~D3D12GuestOutputRefreshContext() override { resource_->Release(); }

    ID3D12Resource* GetResource() const { return resource_; }

   private:
    ID3D12Resource* resource_;
  };

  // Null after a log line when the surface-independent objects cannot be
  // made; everything made so far is released then.
  static std::unique_ptr<D3D12Presenter> Create(HostGpuLossCallback host_gpu_loss_callback,
                                                const D3D12Provider& provider);

  ~D3D12Presenter() override;

  std::uint32_t GetSupportedSurfaceTypes() const override;
  bool CaptureGuestOutput(RawImage& image) override;

  const D3D12Provider& GetProvider() const { return provider_; }
  // The immediate drawer waits on it when it leaves the presenter.
  D3D12SubmissionTracker& GetUISubmissionTracker() { return ui_submission_tracker_; }

  // The swap chain of the connected surface, or null (no extra reference).
  IDXGISwapChain3* swap_chain() const { return paint_context_.swap_chain; }
  // Paces presents when d3d12_present_frame_limiter is on; the host clock's
  // unless a test gives another.
  void SetPresentLimiterClock(PresentLimiter::Clock clock) {
    present_limiter_ = PresentLimiter(std::move(clock));
  }

  // Whether DXGI reported support for tearing presents.
  bool dxgi_supports_tearing() const { return dxgi_supports_tearing_; }
  // The paint root signature and pipelines (no extra reference).
  ID3D12RootSignature* paint_root_signature() const { return paint_root_signature_; }
  ID3D12PipelineState* paint_pipeline(GuestOutputPaintEffect effect) const {
    return paint_pipelines_[static_cast<std::size_t>(effect)];
  }

 protected:
  SurfacePaintConnectResult ConnectOrReconnectPaintingToSurfaceFromUIThread(
      Surface& surface, std::uint32_t width, std::uint32_t height, bool was_paintable,
      bool& is_vsync_implicit) override;
  void DisconnectPaintingFromSurfaceFromUIThreadImpl() override;
  bool RefreshGuestOutputImpl(std::uint32_t mailbox_index, std::uint32_t image_width,
                              std::uint32_t image_height, const GuestOutputRefresher& refresher,
                              bool& is_8_bit) override;
  PaintResult PaintAndPresentImpl(bool execute_ui_drawers) override;

 private:
  struct GuestOutputResource {
    // On the refresher tracker: the submission of the last refresh.
    std::uint64_t last_refresher_submission = 0;
    // Owned reference; null until first needed.
    ID3D12Resource* resource = nullptr;
  };

  // Everything painting into the swap chain uses.
  class PaintContext {
   public:
    struct GuestOutputSRVSlot {
      // The paint submission of the last paint that used it.
      std::uint64_t last_paint_submission = 0;
      // Owned reference to the texture the view is of.
      ID3D12Resource* resource = nullptr;
    };

    PaintContext() = default;
    ~PaintContext() { Release(); }
    PaintContext(const PaintContext&) = delete;
    PaintContext& operator=(const PaintContext&) = delete;

    // Awaits the paints and presents, then releases the swap chain and its
    // buffers; nothing without a swap chain.
    void DestroySwapChain();
    // Releases everything, in reverse order of creation, and shuts the
    // trackers down; a second call does nothing.
    void Release();

    D3D12SubmissionTracker paint_submission_tracker;
    D3D12SubmissionTracker present_submission_tracker;
    std::array<ID3D12CommandAllocator*, kPaintContextCommandAllocatorCount> command_allocators = {};
    ID3D12GraphicsCommandList* command_list = nullptr;
    ID3D12DescriptorHeap* rtv_heap = nullptr;
    ID3D12DescriptorHeap* view_heap = nullptr;
    std::array<GuestOutputSRVSlot, kViewHeapDescriptorCount> guest_output_srv_slots = {};
    std::uint32_t swap_chain_width = 0;
    std::uint32_t swap_chain_height = 0;
    bool swap_chain_allows_tearing = false;
    bool swap_chain_has_waitable_object = false;
    HANDLE swap_chain_waitable_object = nullptr;
    std::uint32_t swap_chain_flags = 0;
    std::uint64_t present_limiter_next_tick = 0;
    IDXGISwapChain3* swap_chain = nullptr;
    std::array<ID3D12Resource*, kSwapChainBufferCount> swap_chain_buffers = {};
  };

  D3D12Presenter(HostGpuLossCallback host_gpu_loss_callback, const D3D12Provider& provider)
      : Presenter(std::move(host_gpu_loss_callback)), provider_(provider) {}

  bool InitializeSurfaceIndependent();
  // A guest output texture of the size in its resting state, or null.
  ID3D12Resource* CreateGuestOutputTexture(std::uint32_t width, std::uint32_t height) const;

  const D3D12Provider& provider_;
  bool dxgi_supports_tearing_ = false;
  ID3D12RootSignature* paint_root_signature_ = nullptr;
  std::array<ID3D12PipelineState*, kEffectCount> paint_pipelines_ = {};
  // Written only by the refreshing thread; paints and captures take their
  // references under the base's mailbox lock.
  std::array<GuestOutputResource, kGuestOutputMailboxSize> guest_output_resources_;
  D3D12SubmissionTracker refresh_submission_tracker_;
  D3D12SubmissionTracker ui_submission_tracker_;
  PaintContext paint_context_;
  PresentLimiter present_limiter_{PresentLimiter::HostClock()};
};

}  // namespace qel::ui::d3d12
