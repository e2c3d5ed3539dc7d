// The Vulkan presenter's connection to the window: the surface of the X11
// window, the swap chain sized to it, the render pass drawing into its
// images, a framebuffer and a present semaphore per image; and their
// replacement and teardown.

#include <algorithm>

#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/ui/surface_xlib.h"
#include "qel/ui/vulkan/vulkan_color_pass.h"
#include "qel/ui/vulkan/vulkan_presenter.h"

// Connecting picks the swap chain's extent, queue family, format and present mode from what the
// device and surface offer, then builds the objects that depend on its images. These results live
// in the shared paint context, where a null swap chain means not connected. Reconnecting first
// retires the old chain: it waits out the work using it, drops the framebuffers and hands the bare
// handle to its successor's creation. If that fails, the surface is dropped as well and both are
// made again once. A failure in a later step tears down through the same path as a disconnect, so
// a connection is either complete or gone.
QEL_DECLARE_BOOL(present_render_pass_clear);
QEL_DECLARE_BOOL(vulkan_allow_present_mode_immediate);
QEL_DECLARE_BOOL(vulkan_allow_present_mode_mailbox);
QEL_DECLARE_BOOL(vulkan_allow_present_mode_fifo_relaxed);

namespace qel::ui::vulkan {

namespace {

// Two-call listing, restarted while the list grew in between; empty on any
// other failure.
template <typename T, typename Query>
std::vector<T> ListOrEmpty(Query query) {
  // Declared outside the loop so that a restart reuses the storage; the resize after each count
  // query sets the size afresh.
  std::vector<T> items;
  for (;;) {
    std::uint32_t count = 0;
    if (query(&count, nullptr) != VK_SUCCESS) return {};
    items.resize(count);
    // Nothing to fetch. The data pointer of an empty vector may be null, which Vulkan would take
    // as another request for the count.
    if (!count) return items;
    VkResult result = query(&count, items.data());
    // VK_INCOMPLETE means the array was too short for the list as it is now, so the count is asked
    // again instead of returning a cut-off list.
    if (result == VK_INCOMPLETE) continue;
    if (result != VK_SUCCESS) return {};
    // The second call writes back how many items it filled in. If the list shrank from 4 to 3
    // between the calls, this drops the unused fourth.
    items.resize(count);
    return items;
  }
}

// Prefers 8-bit BGRA, then 8-bit RGBA, then the first format of another kind in sRGB, then
// whatever is listed first. The one exception is that RGBA in sRGB beats BGRA that is only offered
// in another color space. The pointers refer into the caller's list, so the choice is returned by
// value.
VkSurfaceFormatKHR ChooseSurfaceFormat(const std::vector<VkSurfaceFormatKHR>& formats) {
  constexpr VkColorSpaceKHR kSrgb = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  // A leading undefined format is how a surface says it has no preference. An empty list, which is
  // also what a failed query gives, gets the same default, and creating the swap chain then
  // decides whether it works.
  if (formats.empty() || formats[0].format == VK_FORMAT_UNDEFINED) {
    return {VK_FORMAT_B8G8R8A8_UNORM, kSrgb};
  }
  const VkSurfaceFormatKHR* bgra = nullptr;
  const VkSurfaceFormatKHR* rgba = nullptr;
  const VkSurfaceFormatKHR* other_srgb = nullptr;
  // The first of a format, or a later one in sRGB over one that is not.
  auto keep = [](const VkSurfaceFormatKHR*& kept, const VkSurfaceFormatKHR& format) {
    // With BGRA listed first in another color space and later in sRGB, the second replaces the
    // first; a third BGRA entry changes nothing, as the kept one is already sRGB.
    if (!kept || (format.colorSpace == kSrgb && kept->colorSpace != kSrgb)) kept = &format;
  };
  for (const VkSurfaceFormatKHR& format : formats) {
    if (format.format == VK_FORMAT_B8G8R8A8_UNORM) {
      keep(bgra, format);
    } else if (format.format == VK_FORMAT_R8G8B8A8_UNORM) {
      keep(rgba, format);
    } else if (!other_srgb && format.colorSpace == kSrgb) {
      other_srgb = &format;
    }
  }
  if (bgra) {
    // For example, BGRA in an extended color space and RGBA in sRGB gives RGBA, while both in sRGB
    // gives BGRA.
    if (rgba && rgba->colorSpace == kSrgb && bgra->colorSpace != kSrgb) return *rgba;
    return *bgra;
  }
  if (rgba) return *rgba;
  if (other_srgb) return *other_srgb;
  return formats[0];
}

}  // namespace

// Returns null when the surface can't be used at this size or on this device. The output
// references are written only after the swap chain exists, so on failure they keep what the caller
// had in them. The old swap chain may be null; when given, it must belong to the same surface, and
// destroying it remains the caller's job whether or not this succeeds.
VkSwapchainKHR VulkanPresenter::PaintContext::CreateSwapchainForVulkanSurface(
    const VulkanDevice* vulkan_device, VkSurfaceKHR surface, std::uint32_t width,
    std::uint32_t height, VkSwapchainKHR old_swapchain, std::uint32_t& present_queue_family_out,
    VkFormat& image_format_out, VkExtent2D& image_extent_out, bool& is_fifo_out) {
  const VulkanInstance::Functions& ifn = vulkan_device->vulkan_instance()->functions();
  const VkPhysicalDevice physical_device = vulkan_device->physical_device();

  VkSurfaceCapabilitiesKHR capabilities;
  if (ifn.vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physical_device, surface, &capabilities) !=
      VK_SUCCESS) {
    QEL_LOG_ERROR(log::core(), "VulkanPresenter: Failed to get Vulkan surface capabilities");
    return VK_NULL_HANDLE;
  }

  // The window's size within the device's limits and the surface's extent
  // range; the surface's current extent is not asked.
  const VulkanDevice::Properties& properties = vulkan_device->properties();
  // The images are used both as 2D images and as framebuffer attachments, so the smaller of the
  // two limits applies.
  const std::uint32_t max_width =
      std::min(properties.maxImageDimension2D, properties.maxFramebufferWidth);
  const std::uint32_t max_height =
      std::min(properties.maxImageDimension2D, properties.maxFramebufferHeight);
  // Device limit first, then the surface's minimum, then its maximum, so the surface's range wins.
  // With a device limit of 4096 and a surface range of 1 to 8192, a width of 5000 becomes 4096 and
  // a width of 0 becomes 1.
  std::uint32_t extent_width = std::min(width, max_width);
  extent_width = std::max(extent_width, capabilities.minImageExtent.width);
  extent_width = std::min(extent_width, capabilities.maxImageExtent.width);
  std::uint32_t extent_height = std::min(height, max_height);
  extent_height = std::max(extent_height, capabilities.minImageExtent.height);
  extent_height = std::min(extent_height, capabilities.maxImageExtent.height);
  // Raising to the surface's minimum can exceed the device limit again: a minimum of 5000 against
  // a limit of 4096 ends up here. A surface whose maximum extent is zero does too, and gets no
  // swap chain.
  if (!extent_width || extent_width > max_width || !extent_height || extent_height > max_height) {
    return VK_NULL_HANDLE;
  }

  // The graphics and compute family first, else the first that can present.
  auto can_present = [&](std::uint32_t family) {
    const VulkanDevice::QueueFamily& queue_family = vulkan_device->queue_families()[family];
    // The cheap checks come before the surface query. A family without queues is refused because
    // presenting needs a queue from it; retirement later acquires queue 0 of the chosen family.
    if (!queue_family.may_support_presentation || queue_family.queues.empty()) return false;
    VkBool32 supported = VK_FALSE;
    return ifn.vkGetPhysicalDeviceSurfaceSupportKHR(physical_device, family, surface,
                                                    &supported) == VK_SUCCESS &&
           supported;
  };
  const std::uint32_t graphics_compute = vulkan_device->queue_family_graphics_compute();
  std::uint32_t present_family = UINT32_MAX;
  // Sharing one family for drawing and presenting lets the images stay exclusive to it, which is
  // why it is tried before the others.
  if (can_present(graphics_compute)) {
    present_family = graphics_compute;
  } else {
    for (std::uint32_t family = 0; family < vulkan_device->queue_families().size(); ++family) {
      if (can_present(family)) {
        present_family = family;
        break;
      }
    }
  }
  if (present_family == UINT32_MAX) return VK_NULL_HANDLE;

  // The presenter draws unrotated, so only identity, or leaving the transform to the window
  // system, is accepted; any other would require rotating the output before presenting.
  VkSurfaceTransformFlagBitsKHR transform;
  if (capabilities.supportedTransforms & VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR) {
    transform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
  } else if (capabilities.supportedTransforms & VK_SURFACE_TRANSFORM_INHERIT_BIT_KHR) {
    transform = VK_SURFACE_TRANSFORM_INHERIT_BIT_KHR;
  } else {
    QEL_LOG_ERROR(log::core(),
                  "VulkanPresenter: The surface doesn't support identity or "
                  "window-system-controlled transform");
    return VK_NULL_HANDLE;
  }

  VkSurfaceFormatKHR format =
      ChooseSurfaceFormat(ListOrEmpty<VkSurfaceFormatKHR>([&](std::uint32_t* count,
                                                              VkSurfaceFormatKHR* formats) {
        return ifn.vkGetPhysicalDeviceSurfaceFormatsKHR(physical_device, surface, count, formats);
      }));
  std::vector<VkPresentModeKHR> present_modes =
      ListOrEmpty<VkPresentModeKHR>([&](std::uint32_t* count, VkPresentModeKHR* modes) {
        return ifn.vkGetPhysicalDeviceSurfacePresentModesKHR(physical_device, surface, count,
                                                             modes);
      });

  // At least three images, more if the surface demands it. A maximum of zero means no limit, so it
  // must not be used as a clamp. A minimum of 2 gives 3, a minimum of 4 gives 4, and a maximum of
  // 2 brings it down to 2.
  std::uint32_t image_count = std::max(3u, capabilities.minImageCount);
  if (capabilities.maxImageCount) image_count = std::min(image_count, capabilities.maxImageCount);

  VkCompositeAlphaFlagBitsKHR composite_alpha;
  VkCompositeAlphaFlagsKHR alphas = capabilities.supportedCompositeAlpha;
  if (alphas & VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR) {
    composite_alpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  } else if (alphas & VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR) {
    composite_alpha = VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR;
  } else if (alphas) {
    // Neither preferred mode is there, so the lowest set bit is taken, as exactly one may be
    // passed. For alphas of 6, 6 & ~5 leaves 2, the pre-multiplied mode.
    composite_alpha = static_cast<VkCompositeAlphaFlagBitsKHR>(alphas & ~(alphas - 1));
  } else {
    QEL_LOG_ERROR(log::core(),
                  "VulkanPresenter: The surface doesn't support any composite alpha mode");
    return VK_NULL_HANDLE;
  }

  auto offered = [&](VkPresentModeKHR mode) {
    return std::find(present_modes.begin(), present_modes.end(), mode) != present_modes.end();
  };
  // FIFO is the one mode every surface must support, so it needs no lookup and still holds when
  // the list of modes came back empty. The others need both their flag and the surface's support,
  // and are tried in the order immediate, mailbox, relaxed FIFO.
  VkPresentModeKHR present_mode = VK_PRESENT_MODE_FIFO_KHR;
  if (QEL_FLAG(vulkan_allow_present_mode_immediate) && offered(VK_PRESENT_MODE_IMMEDIATE_KHR)) {
    present_mode = VK_PRESENT_MODE_IMMEDIATE_KHR;
  } else if (QEL_FLAG(vulkan_allow_present_mode_mailbox) &&
             offered(VK_PRESENT_MODE_MAILBOX_KHR)) {
    present_mode = VK_PRESENT_MODE_MAILBOX_KHR;
  } else if (QEL_FLAG(vulkan_allow_present_mode_fifo_relaxed) &&
             offered(VK_PRESENT_MODE_FIFO_RELAXED_KHR)) {
    present_mode = VK_PRESENT_MODE_FIFO_RELAXED_KHR;
  }

  // Read through a pointer by the creation call below, so the array has to live until then. It is
  // used only when the two families differ, since concurrent sharing requires distinct indices.
  const std::uint32_t families[] = {graphics_compute, present_family};
  VkSwapchainCreateInfoKHR info = {};
  info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
  info.surface = surface;
  info.minImageCount = image_count;
  info.imageFormat = format.format;
  info.imageColorSpace = format.colorSpace;
  info.imageExtent = {extent_width, extent_height};
  info.imageArrayLayers = 1;
  info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  if (present_family == graphics_compute) {
    info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  } else {
    // Concurrent sharing lets the present family use images drawn by the graphics family without
    // queue family ownership transfers.
    info.imageSharingMode = VK_SHARING_MODE_CONCURRENT;
    info.queueFamilyIndexCount = 2;
    info.pQueueFamilyIndices = families;
  }
  info.preTransform = transform;
  info.compositeAlpha = composite_alpha;
  info.presentMode = present_mode;
  info.clipped = VK_TRUE;
  // Passing the old swap chain retires it even if creation fails, so it can't be put back into use
  // afterwards.
  info.oldSwapchain = old_swapchain;
  VkSwapchainKHR swapchain;
  if (vulkan_device->functions().vkCreateSwapchainKHR(vulkan_device->device(), &info, nullptr,
                                                      &swapchain) != VK_SUCCESS) {
    QEL_LOG_ERROR(log::core(), "VulkanPresenter: Failed to create a swapchain");
    return VK_NULL_HANDLE;
  }
  QEL_LOG_INFO(log::core(),
               "VulkanPresenter: Created {}x{} swapchain with format {}, color space {}, "
               "presentation mode {}",
               extent_width, extent_height, static_cast<std::int32_t>(format.format),
               static_cast<std::int32_t>(format.colorSpace),
               static_cast<std::int32_t>(present_mode));
  present_queue_family_out = present_family;
  image_format_out = format.format;
  image_extent_out = {extent_width, extent_height};
  // Relaxed FIFO counts as well: it waits for the vertical blank too, except when a frame arrives
  // late.
  is_fifo_out =
      present_mode == VK_PRESENT_MODE_FIFO_KHR || present_mode == VK_PRESENT_MODE_FIFO_RELAXED_KHR;
  return swapchain;
}

// Releases what was built on the swap chain's images and gives the bare handle to the caller, who
// then owns it and must destroy it. The surface and the present queue family stay as they are, so
// that a new swap chain can be made over the same surface. Returns null, without waiting, if there
// is no swap chain.
VkSwapchainKHR VulkanPresenter::PaintContext::PrepareForSwapchainRetirement() {
  const VulkanDevice::Functions& dfn = vulkan_device->functions();
  const VkDevice device = vulkan_device->device();
  if (swapchain) {
    // The paints that drew into its images must be done, and so must the
    // presents, which wait on the present semaphores; no fence tells when
    // a present is done.
    submission_tracker.AwaitSubmissionCompletion(submission_tracker.current_submission() - 1);
    if (present_queue_family != UINT32_MAX) {
      // The wait goes through an acquired queue because Vulkan requires that no other thread uses
      // the queue during it.
      VulkanDevice::Queue::Acquisition queue = vulkan_device->AcquireQueue(present_queue_family, 0);
      dfn.vkQueueWaitIdle(queue.queue);
    }
  }
  // Each framebuffer refers to its image view and goes first. The images themselves belong to the
  // swap chain and are not destroyed here, only forgotten.
  for (SwapchainFramebuffer& framebuffer : swapchain_framebuffers) {
    dfn.vkDestroyFramebuffer(device, framebuffer.framebuffer, nullptr);
    dfn.vkDestroyImageView(device, framebuffer.image_view, nullptr);
  }
  swapchain_framebuffers.clear();
  // A present may still wait on them: kept until the presenter goes.
  retired_swapchain_present_semaphores.insert(retired_swapchain_present_semaphores.end(),
                                              swapchain_present_semaphores.begin(),
                                              swapchain_present_semaphores.end());
  swapchain_present_semaphores.clear();
  swapchain_images.clear();
  swapchain_extent = {};
  // Clearing the member along with returning it keeps a second teardown from destroying the same
  // swap chain again.
  return std::exchange(swapchain, VK_NULL_HANDLE);
}

// Can be called in any state of the connection, including a partly built one or none at all,
// because each step checks for or loops over what exists. The render pass is left alone for the
// next connection.
void VulkanPresenter::PaintContext::DestroySwapchainAndVulkanSurface() {
  VkSwapchainKHR retired = PrepareForSwapchainRetirement();
  // The swap chain has to go before the surface it was created for.
  if (retired) {
    vulkan_device->functions().vkDestroySwapchainKHR(vulkan_device->device(), retired, nullptr);
  }
  // Reset only after retirement, which needs the family to find the queue to wait on.
  present_queue_family = UINT32_MAX;
  if (vulkan_surface) {
    const VulkanInstance* instance = vulkan_device->vulkan_instance();
    instance->functions().vkDestroySurfaceKHR(instance->instance(), vulkan_surface, nullptr);
    vulkan_surface = VK_NULL_HANDLE;
  }
}

// Tries the existing surface first, if there is one, and falls back to a new surface when that
// gives no swap chain. An unsupported surface type is reported as unusable; the other failures ask
// for a later retry and leave neither a surface nor a swap chain behind.
Presenter::SurfacePaintConnectResult
VulkanPresenter::ConnectOrReconnectPaintingToSurfaceFromUIThread(Surface& surface,
                                                                 std::uint32_t width,
                                                                 std::uint32_t height,
                                                                 bool /*was_paintable*/,
                                                                 bool& is_vsync_implicit) {
  PaintContext& context = paint_context_;
  VkFormat format = VK_FORMAT_UNDEFINED;
  if (context.vulkan_surface) {
    // Over the same surface, with the previous swap chain as the old one.
    VkSwapchainKHR old_swapchain = context.PrepareForSwapchainRetirement();
    context.swapchain = PaintContext::CreateSwapchainForVulkanSurface(
        vulkan_device_, context.vulkan_surface, width, height, old_swapchain,
        context.present_queue_family, format, context.swapchain_extent,
        context.swapchain_is_fifo);
    // Needed whether or not the replacement was created, and done before the surface may be
    // destroyed below.
    if (old_swapchain) {
      vulkan_device_->functions().vkDestroySwapchainKHR(vulkan_device_->device(), old_swapchain,
                                                        nullptr);
    }
    // Failed: the surface goes too, and one more try starts afresh.
    if (!context.swapchain) context.DestroySwapchainAndVulkanSurface();
  }

  // Reached with a null swap chain either on a first connection or after the old surface was given
  // up; in both cases the context holds no surface, so the handle written below overwrites
  // nothing.
  if (!context.swapchain) {
    if (!(GetSupportedSurfaceTypes() & Surface::TypeBit(surface.GetType()))) {
      QEL_LOG_ERROR(log::core(),
                    "VulkanPresenter: Tried to create a Vulkan surface for an unsupported Pellin "
                    "surface type");
      return SurfacePaintConnectResult::kConnectFailedSurfaceUnusable;
    }
    if (surface.GetType() != Surface::TypeIndex::kXlibWindow) {
      QEL_LOG_ERROR(log::core(),
                    "VulkanPresenter: Tried to create a Vulkan surface for an unknown Pellin "
                    "surface type");
      return SurfacePaintConnectResult::kConnectFailedSurfaceUnusable;
    }
    // The downcast relies on the type check just above.
    const auto& xlib_surface = static_cast<const XlibWindowSurface&>(surface);
    const VulkanInstance* instance = vulkan_device_->vulkan_instance();
    VkXlibSurfaceCreateInfoKHR surface_info = {};
    surface_info.sType = VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR;
    surface_info.dpy = xlib_surface.display();
    surface_info.window = xlib_surface.window();
    if (instance->functions().vkCreateXlibSurfaceKHR(instance->instance(), &surface_info, nullptr,
                                                     &context.vulkan_surface) != VK_SUCCESS) {
      // The handle's value after a failed call is not relied on; null is what the rest of the code
      // takes as having no surface.
      context.vulkan_surface = VK_NULL_HANDLE;
      QEL_LOG_ERROR(log::core(), "VulkanPresenter: Failed to create a Vulkan surface");
      return SurfacePaintConnectResult::kConnectFailedRetryLater;
    }
    context.swapchain = PaintContext::CreateSwapchainForVulkanSurface(
        vulkan_device_, context.vulkan_surface, width, height, VK_NULL_HANDLE,
        context.present_queue_family, format, context.swapchain_extent,
        context.swapchain_is_fifo);
    if (!context.swapchain) {
      // Drops the surface just made, so that the next attempt doesn't mistake it for a working one
      // to reconnect over.
      context.DestroySwapchainAndVulkanSurface();
      return SurfacePaintConnectResult::kConnectFailedRetryLater;
    }
  }
  return FinishConnection(format, is_vsync_implicit);
}

// Expects a fresh swap chain, its extent and its format, with the framebuffer and semaphore lists
// empty, as the loops below append to them. Retirement is what empties those lists before a
// reconnection.
Presenter::SurfacePaintConnectResult VulkanPresenter::FinishConnection(VkFormat format,
                                                                       bool& is_vsync_implicit) {
  PaintContext& context = paint_context_;
  const VulkanDevice::Functions& dfn = vulkan_device_->functions();
  const VkDevice device = vulkan_device_->device();
  // Tears down everything, including the framebuffers and semaphores already in the context's
  // lists. An object not yet added to a list has to be released by the code that made it.
  auto fail = [&context](const char* message) {
    QEL_LOG_ERROR(log::core(), "{}", message);
    context.DestroySwapchainAndVulkanSurface();
    return SurfacePaintConnectResult::kConnectFailedRetryLater;
  };

  // A render pass of an unchanged format is kept across reconnections.
  if (format != context.swapchain_render_pass_format) {
    if (context.swapchain_render_pass) {
      // By now retirement has waited for the submissions that used this pass and destroyed the
      // framebuffers made with it.
      dfn.vkDestroyRenderPass(device, context.swapchain_render_pass, nullptr);
      context.swapchain_render_pass = VK_NULL_HANDLE;
    }
    context.swapchain_render_pass_format = format;
  }
  // Tests the handle and not the format: if creation failed last time, the format was already
  // recorded, and only the null handle tells that the pass is still to be made.
  if (!context.swapchain_render_pass) {
    // Read only when a pass is created, so changing the flag has no effect while the pass is kept.
    // The value used is stored below, next to the pass it describes.
    const bool clear = QEL_FLAG(present_render_pass_clear);
    util::ColorRenderPassDesc pass;
    pass.format = format;
    pass.load_op = clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    // Presenting requires this layout, and ending the pass in it saves a separate barrier.
    pass.final_layout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    // Having color output as the source stage places the pass's initial layout transition after a
    // semaphore wait at that same stage, so the image isn't touched before it has been acquired.
    pass.before = {VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_MEMORY_READ_BIT,
                   VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                   VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                   VK_DEPENDENCY_BY_REGION_BIT};
    pass.after = {VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                  VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                  VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, VK_ACCESS_MEMORY_READ_BIT,
                  VK_DEPENDENCY_BY_REGION_BIT};
    context.swapchain_render_pass = util::CreateColorRenderPass(vulkan_device_, pass);
    if (context.swapchain_render_pass == VK_NULL_HANDLE) {
      return fail("VulkanPresenter: Failed to create the render pass for drawing to swapchain "
                  "images");
    }
    context.swapchain_render_pass_clear_load_op = clear;
  }

  context.swapchain_images.clear();
  for (;;) {
    std::uint32_t count = 0;
    VkResult result = dfn.vkGetSwapchainImagesKHR(device, context.swapchain, &count, nullptr);
    if (result == VK_SUCCESS) {
      // The swap chain may hold more images than the minimum asked for, so its own count decides
      // how many views, framebuffers and semaphores follow.
      context.swapchain_images.resize(count);
      result = dfn.vkGetSwapchainImagesKHR(device, context.swapchain, &count,
                                           context.swapchain_images.data());
    }
    if (result == VK_INCOMPLETE) continue;
    if (result != VK_SUCCESS) {
      context.swapchain_images.clear();
      return fail("VulkanPresenter: Failed to get swapchain images");
    }
    context.swapchain_images.resize(count);
    break;
  }

  // Framebuffers are appended in image order, so the index of an acquired image also finds its
  // framebuffer. The view has to use the swap chain's format, which is the render pass's format as
  // well.
  for (VkImage image : context.swapchain_images) {
    VkImageViewCreateInfo view_info = {};
    view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view_info.image = image;
    view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view_info.format = format;
    view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    PaintContext::SwapchainFramebuffer framebuffer;
    if (dfn.vkCreateImageView(device, &view_info, nullptr, &framebuffer.image_view) !=
        VK_SUCCESS) {
      return fail("VulkanPresenter: Failed to create a swapchain image view");
    }
    VkFramebufferCreateInfo framebuffer_info = {};
    framebuffer_info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
    framebuffer_info.renderPass = context.swapchain_render_pass;
    framebuffer_info.attachmentCount = 1;
    framebuffer_info.pAttachments = &framebuffer.image_view;
    framebuffer_info.width = context.swapchain_extent.width;
    framebuffer_info.height = context.swapchain_extent.height;
    framebuffer_info.layers = 1;
    if (dfn.vkCreateFramebuffer(device, &framebuffer_info, nullptr, &framebuffer.framebuffer) !=
        VK_SUCCESS) {
      // This view isn't in the list yet, so the teardown in the failure path would miss it.
      dfn.vkDestroyImageView(device, framebuffer.image_view, nullptr);
      return fail("VulkanPresenter: Failed to create a swapchain framebuffer");
    }
    context.swapchain_framebuffers.push_back(framebuffer);
  }

  // One semaphore per image, at the same index. Acquiring an image again implies that its earlier
  // present has consumed its semaphore, which a finished paint alone would not show.
  for (std::size_t i = 0; i < context.swapchain_images.size(); ++i) {
    VkSemaphoreCreateInfo semaphore_info = {};
    semaphore_info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    VkSemaphore semaphore;
    if (dfn.vkCreateSemaphore(device, &semaphore_info, nullptr, &semaphore) != VK_SUCCESS) {
      // The semaphores made so far move to the retired list during teardown rather than being
      // destroyed at once.
      return fail("VulkanPresenter: Failed to create a swapchain image presentation semaphore");
    }
    context.swapchain_present_semaphores.push_back(semaphore);
  }

  is_vsync_implicit = context.swapchain_is_fifo;
  // The images are new and hold nothing painted earlier, so success is reported together with lost
  // content.
  return SurfacePaintConnectResult::kConnectSucceededContentLost;
}

// Returns once the waits in the teardown are over, so nothing of the presenter's still refers to
// the window's surface afterwards.
void VulkanPresenter::DisconnectPaintingFromSurfaceFromUIThreadImpl() {
  paint_context_.DestroySwapchainAndVulkanSurface();
}

}  // namespace qel::ui::vulkan
