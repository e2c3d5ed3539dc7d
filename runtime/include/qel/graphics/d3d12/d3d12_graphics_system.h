#pragma once

// The Direct3D 12 backend's graphics system. Nothing is created on the GPU
// until its presentation set-up (or a headless guest GPU set-up) makes the
// Direct3D 12 provider; the guest GPU then runs on the Direct3D 12 command
// processor.

#include <memory>
#include <string>

#include "qel/graphics/graphics_system.h"

namespace qel::graphics::d3d12 {

class D3D12GraphicsSystem : public GraphicsSystem {
 public:
  D3D12GraphicsSystem();
  ~D3D12GraphicsSystem() override;

  // Whether the host's Direct3D 12 library can be loaded at all.
  static bool IsAvailable();

  // The command processor's window title text once it exists, else
  // "Direct3D 12".
  std::string name() const override;

 protected:
  // D3D12Provider::Create(), null when the provider cannot be made; any
  // provider held before is destroyed. The flag is not used.
  void CreateProvider(bool with_presentation) override;
  std::unique_ptr<CommandProcessor> CreateCommandProcessor() override;
};

}  // namespace qel::graphics::d3d12
