/*
 * Supplies a presenter and an immediate drawer that satisfy the UI interfaces without a graphics
 * device. The presenter refuses surfaces, guest output and captures, so painting ends without
 * anything presented. The drawer still hands out texture objects, which lets UI code run its usual
 * sequence of creating textures and drawing batches.
 */
#include "graphics/null/null_graphics_provider.h"

#include "qel/ui/immediate_drawer.h"
#include "qel/ui/presenter.h"

namespace qel::graphics::null {

namespace {

class NullPresenter : public ui::Presenter {
 public:
  // The loss callback is only handed to the base class; nothing in this class calls it.
  explicit NullPresenter(HostGpuLossCallback host_gpu_loss_callback)
      : Presenter(std::move(host_gpu_loss_callback)) {}

  // No surface type: a window never connects painting to it.
  std::uint32_t GetSupportedSurfaceTypes() const override { return 0; }
  bool CaptureGuestOutput(ui::RawImage& /*image*/) override { return false; }

 protected:
  SurfacePaintConnectResult ConnectOrReconnectPaintingToSurfaceFromUIThread(
      ui::Surface& /*surface*/, std::uint32_t /*width*/, std::uint32_t /*height*/,
      bool /*was_paintable*/, bool& is_vsync_implicit) override {
    // The out parameter is set even though the connection fails, so the caller never reads an
    // indeterminate value.
    is_vsync_implicit = false;
    return SurfacePaintConnectResult::kConnectFailedSurfaceUnusable;
  }
  void DisconnectPaintingFromSurfaceFromUIThreadImpl() override {}
  // There is no image to write the guest output into.
  bool RefreshGuestOutputImpl(std::uint32_t /*mailbox_index*/, std::uint32_t /*image_width*/,
                              std::uint32_t /*image_height*/,
                              const GuestOutputRefresher& /*refresher*/,
                              bool& is_8_bit) override {
    // Set although the refresh fails, and the refresher is not called, so no guest frame is
    // produced.
    is_8_bit = false;
    return false;
  }
  PaintResult PaintAndPresentImpl(bool /*execute_ui_drawers*/) override {
    return PaintResult::kNotPresented;
  }
};

// Carries only the size given to the base class; there are no pixels behind it.
class NullImmediateTexture : public ui::ImmediateTexture {
 public:
  NullImmediateTexture(std::uint32_t width, std::uint32_t height)
      : ImmediateTexture(width, height) {}
};

class NullImmediateDrawer : public ui::ImmediateDrawer {
 public:
  std::unique_ptr<ui::ImmediateTexture> CreateTexture(std::uint32_t width, std::uint32_t height,
                                                      ui::ImmediateTextureFilter /*filter*/,
                                                      bool /*is_repeated*/,
                                                      const std::uint8_t* /*data*/) override {
    // The pixel data, filter and repeat mode are dropped, but the caller still gets a non-null
    // texture that it owns, with the requested width and height.
    return std::make_unique<NullImmediateTexture>(width, height);
  }
  void BeginDrawBatch(const ui::ImmediateDrawBatch& /*batch*/) override {}
  void Draw(const ui::ImmediateDraw& /*draw*/) override {}
  void EndDrawBatch() override {}
};

}  // namespace

std::unique_ptr<ui::Presenter> NullGraphicsProvider::CreatePresenter(
    ui::Presenter::HostGpuLossCallback host_gpu_loss_callback) {
  return std::make_unique<NullPresenter>(std::move(host_gpu_loss_callback));
}

std::unique_ptr<ui::ImmediateDrawer> NullGraphicsProvider::CreateImmediateDrawer() {
  return std::make_unique<NullImmediateDrawer>();
}

}  // namespace qel::graphics::null
