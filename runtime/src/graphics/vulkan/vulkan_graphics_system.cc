/*
 * Creates the Vulkan provider and the command processor that works for this graphics system.
 */
#include "qel/graphics/vulkan/vulkan_graphics_system.h"

#include "graphics/vulkan/command_processor.h"
#include "qel/ui/vulkan/vulkan_provider.h"

namespace qel::graphics::vulkan {

VulkanGraphicsSystem::VulkanGraphicsSystem() = default;

VulkanGraphicsSystem::~VulkanGraphicsSystem() = default;

void VulkanGraphicsSystem::CreateProvider(bool with_presentation) {
  // Released before Create runs; assignment alone would build the new provider while the old one
  // was still held.
  provider_.reset();
  provider_ = ui::vulkan::VulkanProvider::Create(true, with_presentation);
}

std::unique_ptr<CommandProcessor> VulkanGraphicsSystem::CreateCommandProcessor() {
  return std::make_unique<VulkanCommandProcessor>(this, kernel_state_);
}

}  // namespace qel::graphics::vulkan
