/*
 * Answers whether a Vulkan queue family can present to X11 windows: the constructor fetches the
 * default display and its default visual once, each query passes both to Vulkan, and the
 * destructor closes the connection.
 */
#include <X11/Xlib.h>

#include "ui/vulkan/xlib_presentation_support.h"

namespace qel::ui::vulkan {

XlibPresentationSupport::XlibPresentationSupport() {
  display_ = XOpenDisplay(nullptr);
  if (display_) {
    visual_ = XVisualIDFromVisual(DefaultVisual(display_, DefaultScreen(display_)));
  }
}

XlibPresentationSupport::~XlibPresentationSupport() {
  if (display_) XCloseDisplay(display_);
}

bool XlibPresentationSupport::CanPresent(const VulkanInstance& instance,
                                         VkPhysicalDevice physical_device,
                                         std::uint32_t queue_family) const {
  PFN_vkGetPhysicalDeviceXlibPresentationSupportKHR query =
      instance.functions().vkGetPhysicalDeviceXlibPresentationSupportKHR;
  // Without a display, or when the instance has no such entry point, the answer is no rather than
  // a call through null.
  if (!display_ || !query) return false;
  return query(physical_device, queue_family, display_, visual_) != VK_FALSE;
}

}  // namespace qel::ui::vulkan
