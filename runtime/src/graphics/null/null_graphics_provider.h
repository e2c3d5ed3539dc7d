#pragma once

// The null backend's provider: no host device. Its presenter accepts no
// surface and presents nothing; its immediate drawer accepts every batch and
// draws nothing.

#include <memory>

#include "qel/ui/graphics_provider.h"

namespace qel::graphics::null {

class NullGraphicsProvider : public ui::GraphicsProvider {
 public:
  std::unique_ptr<ui::Presenter> CreatePresenter(
      ui::Presenter::HostGpuLossCallback host_gpu_loss_callback) override;
  std::unique_ptr<ui::ImmediateDrawer> CreateImmediateDrawer() override;
};

}  // namespace qel::graphics::null
