#pragma once

// The graphics system of the null backend: a provider without a host device,
// whose presenter paints nothing, and a command processor that accepts all
// work and draws nothing. Tests and headless runs construct it directly; no
// gpu_backend value selects it.

#include <memory>
#include <string>

#include "qel/graphics/graphics_system.h"

namespace qel::graphics::null {

class NullGraphicsSystem : public GraphicsSystem {
 public:
  NullGraphicsSystem();
  ~NullGraphicsSystem() override;

  std::string name() const override { return "null"; }

 protected:
  void CreateProvider(bool with_presentation) override;
  std::unique_ptr<CommandProcessor> CreateCommandProcessor() override;
};

}  // namespace qel::graphics::null
