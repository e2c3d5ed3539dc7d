#pragma once

// The Vulkan backend's graphics system. Nothing is created on the GPU until
// its presentation set-up (or a headless guest GPU set-up) makes the Vulkan
// provider, with GPU emulation; the guest GPU then runs on the Vulkan
// command processor, which sets up its Vulkan objects on "GPU Commands".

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
