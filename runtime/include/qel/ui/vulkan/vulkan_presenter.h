#pragma once

// The Vulkan presenter: shows the guest output and the UI drawers in a
// window through a Vulkan swap chain.

#include <cstdint>

#include "qel/ui/vulkan/vulkan_instance.h"

namespace qel::ui::vulkan {

class VulkanPresenter {
 public:
  // The Surface::TypeBit mask of the window surfaces an instance with these
  // extensions can make: X11 windows need VK_KHR_surface and
  // VK_KHR_xlib_surface.
  static std::uint32_t GetSurfaceTypesSupportedByInstance(
      const VulkanInstance::Extensions& instance_extensions);
};

}  // namespace qel::ui::vulkan
