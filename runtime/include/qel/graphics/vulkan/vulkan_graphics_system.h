#pragma once

// The Vulkan backend's graphics system. Nothing is created on the GPU until
// its presentation set-up (or a headless guest GPU set-up) makes the Vulkan
// provider. Until the Vulkan command processor exists, the guest GPU runs on
// the null backend's command processor: work is accepted and nothing is
// drawn.

#include <memory>
#include <string>

#include "qel/graphics/graphics_system.h"

namespace qel::graphics::vulkan {

class VulkanGraphicsSystem : public GraphicsSystem {
 public:
  VulkanGraphicsSystem();
  ~VulkanGraphicsSystem() override;

  std::string name() const override { return "Vulkan"; }

 protected:
  // VulkanProvider::Create(true, with_presentation), null included; any
  // provider held before is destroyed.
  void CreateProvider(bool with_presentation) override;
  std::unique_ptr<CommandProcessor> CreateCommandProcessor() override;
};

}  // namespace qel::graphics::vulkan
