#pragma once

// Whether a queue family can present to this host's windows: X11 windows on
// the display DISPLAY names, asked with that display's default visual on a
// connection of its own (the device is made before any window exists).
// Without a display no family can present. One creation thread.

#include <cstdint>

#include "qel/ui/vulkan/vulkan_instance.h"

namespace qel::ui::vulkan {

class XlibPresentationSupport {
 public:
  XlibPresentationSupport();
  ~XlibPresentationSupport();
  XlibPresentationSupport(const XlibPresentationSupport&) = delete;
  XlibPresentationSupport& operator=(const XlibPresentationSupport&) = delete;

  bool has_display() const { return display_ != nullptr; }
  // Needs the instance's VK_KHR_xlib_surface.
  bool CanPresent(const VulkanInstance& instance, VkPhysicalDevice physical_device,
                  std::uint32_t queue_family) const;

 private:
  Display* display_ = nullptr;
  VisualID visual_ = 0;
};

}  // namespace qel::ui::vulkan
