#pragma once

// The host graphics device as the user interface and the GPU backends see it:
// one object per backend (Direct3D 12 or Vulkan) that owns the device and
// creates the window's presenter and the UI's immediate drawer over it. The
// graphics system creates its provider and owns it until shutdown.

#include <cstdint>
#include <memory>

#include "qel/ui/presenter.h"

namespace qel::ui {

class ImmediateDrawer;

class GraphicsProvider {
 public:
  // PCI vendor numbers of host GPUs the backends tell apart.
  enum class GpuVendorID : std::uint32_t {
    kAMD = 0x1002,
    kApple = 0x106B,
    kArm = 0x13B5,
    kImagination = 0x1010,
    kIntel = 0x8086,
    kMicrosoft = 0x1414,
    kNvidia = 0x10DE,
    kQualcomm = 0x5143,
  };

  virtual ~GraphicsProvider() = default;

  // Called on the UI thread once a window exists. Null on failure.
  virtual std::unique_ptr<Presenter> CreatePresenter(
      Presenter::HostGpuLossCallback host_gpu_loss_callback =
          Presenter::FatalErrorHostGpuLossCallback) = 0;

  // Null on failure.
  virtual std::unique_ptr<ImmediateDrawer> CreateImmediateDrawer() = 0;

 protected:
  GraphicsProvider() = default;
};

}  // namespace qel::ui
