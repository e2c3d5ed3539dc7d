#pragma once

// The Direct3D 12 backend's graphics system. Nothing is created on the GPU
// until its presentation set-up (or a headless guest GPU set-up) makes the
// Direct3D 12 provider. Until the Direct3D 12 command processor exists, the
// guest GPU runs on the null backend's command processor: work is accepted
// and nothing is drawn.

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

  std::string name() const override { return "Direct3D 12"; }

 protected:
  // D3D12Provider::Create(), null when the provider cannot be made; any
  // provider held before is destroyed. The flag is not used.
  void CreateProvider(bool with_presentation) override;
  std::unique_ptr<CommandProcessor> CreateCommandProcessor() override;
};

}  // namespace qel::graphics::d3d12
