/*
 * Paints a buffer of packed pixels into a guest output image, and wraps that step as a callback
 * for 8-bit RGB pixels. The callback widens and packs the pixels, and the writer then cuts the
 * image into one-colour rectangles. Each rectangle becomes an attachment clear in a single render
 * pass, which is submitted and waited for. The Vulkan objects are made for the call and destroyed
 * before it returns, so nothing is kept between refreshes. Failures come back as false.
 */
#include "qel_test/vulkan_guest_output.h"

#include <algorithm>
#include <cstring>

#include "qel/ui/vulkan/vulkan_presenter.h"
#include "qel/ui/vulkan/vulkan_submission_tracker.h"
#include "qel/ui/vulkan/vulkan_util.h"

namespace qel::test {

namespace {

// The pixels as rectangles of one colour each: runs within a row, rows
// with the same content merged.
struct ColourRect {
  VkClearRect rect;
  std::uint32_t pixel;
};

// Works greedily from the top: a band of equal rows first, then runs along its first row, so the
// rectangles cover each pixel exactly once. Rows AABB, AABB, AAAA give A 2x2 at (0,0), B 2x2 at
// (2,0) and A 4x1 at (0,2). Needs width x height pixels, which the caller checks.
std::vector<ColourRect> SplitIntoRects(std::uint32_t width, std::uint32_t height,
                                       const std::vector<std::uint32_t>& pixels) {
  std::vector<ColourRect> rects;
  // The cast comes before the multiplication, so the offset is not computed in 32 bits.
  auto row = [&](std::uint32_t y) { return pixels.begin() + std::ptrdiff_t(y) * width; };
  for (std::uint32_t y = 0; y < height;) {
    std::uint32_t rows = 1;
    while (y + rows < height && std::equal(row(y), row(y) + width, row(y + rows))) ++rows;
    for (std::uint32_t x = 0; x < width;) {
      const std::uint32_t pixel = pixels[std::size_t(y) * width + x];
      // A run starts at one pixel, so x moves on even when the neighbour differs.
      std::uint32_t run = 1;
      while (x + run < width && pixels[std::size_t(y) * width + x + run] == pixel) ++run;
      rects.push_back({{{{std::int32_t(x), std::int32_t(y)}, {run, rows}}, 0, 1}, pixel});
      x += run;
    }
    // The merged rows are already covered by the taller rectangles, so the next band starts below
    // them.
    y += rows;
  }
  return rects;
}

}  // namespace

// Through a render pass and attachment clears, which the image's usage
// allows (it is no transfer destination).
bool WriteGuestOutput(const ui::vulkan::VulkanDevice& device, VkImage image, std::uint32_t width,
                      std::uint32_t height, bool written_before,
                      const std::vector<std::uint32_t>& pixels) {
  const ui::vulkan::VulkanDevice::Functions& dfn = device.functions();
  const VkDevice vk_device = device.device();
  // Tested before anything is created, so this return has nothing to release. The zero tests are
  // needed because an empty vector would match a zero extent.
  if (pixels.size() != std::size_t(width) * height || !width || !height) return false;
  constexpr VkFormat kFormat = ui::vulkan::VulkanPresenter::kGuestOutputFormat;

  // Null marks what was not created. There is one way out from here on, and the cleanup at the end
  // goes by these handles.
  VkImageView view = VK_NULL_HANDLE;
  VkRenderPass render_pass = VK_NULL_HANDLE;
  VkFramebuffer framebuffer = VK_NULL_HANDLE;
  VkCommandPool pool = VK_NULL_HANDLE;
  bool written = false;
  VkImageViewCreateInfo view_info = {};
  view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  view_info.image = image;
  view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
  view_info.format = kFormat;
  view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  VkAttachmentDescription attachment = {};
  attachment.format = kFormat;
  attachment.samples = VK_SAMPLE_COUNT_1_BIT;
  // The old contents can be dropped, here and through the undefined initial layout, because the
  // clears cover the whole image.
  attachment.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  attachment.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  attachment.finalLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  VkAttachmentReference color = {0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkSubpassDescription subpass = {};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = 1;
  subpass.pColorAttachments = &color;
  // Earlier paints may still read the previous refresh; the paints after
  // this one read what it wrote.
  VkSubpassDependency dependencies[2] = {};
  dependencies[0].srcSubpass = VK_SUBPASS_EXTERNAL;
  dependencies[0].dstSubpass = 0;
  // The source access mask stays zero: earlier paints only read, so waiting for their stage is
  // enough. A first write has no reader to wait for.
  dependencies[0].srcStageMask = written_before ? VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT
                                                : VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
  dependencies[0].dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  dependencies[0].dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  dependencies[1].srcSubpass = 0;
  dependencies[1].dstSubpass = VK_SUBPASS_EXTERNAL;
  // Makes the cleared colours visible to fragment shader reads, not merely finished.
  dependencies[1].srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  dependencies[1].srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  dependencies[1].dstStageMask = VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
  dependencies[1].dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
  VkRenderPassCreateInfo render_pass_info = {};
  render_pass_info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
  render_pass_info.attachmentCount = 1;
  render_pass_info.pAttachments = &attachment;
  render_pass_info.subpassCount = 1;
  render_pass_info.pSubpasses = &subpass;
  render_pass_info.dependencyCount = 2;
  render_pass_info.pDependencies = dependencies;
  VkCommandPoolCreateInfo pool_info = {};
  pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  pool_info.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
  pool_info.queueFamilyIndex = device.queue_family_graphics_compute();
  // Each step runs only if the one before succeeded, and a failed handle is set back to null. The
  // pool comes last, so a pool means that the view, render pass and framebuffer exist too.
  if (dfn.vkCreateImageView(vk_device, &view_info, nullptr, &view) != VK_SUCCESS) {
    view = VK_NULL_HANDLE;
  } else if (dfn.vkCreateRenderPass(vk_device, &render_pass_info, nullptr, &render_pass) !=
             VK_SUCCESS) {
    render_pass = VK_NULL_HANDLE;
  } else {
    VkFramebufferCreateInfo framebuffer_info = {};
    framebuffer_info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
    framebuffer_info.renderPass = render_pass;
    framebuffer_info.attachmentCount = 1;
    framebuffer_info.pAttachments = &view;
    framebuffer_info.width = width;
    framebuffer_info.height = height;
    framebuffer_info.layers = 1;
    if (dfn.vkCreateFramebuffer(vk_device, &framebuffer_info, nullptr, &framebuffer) !=
        VK_SUCCESS) {
      framebuffer = VK_NULL_HANDLE;
    } else if (dfn.vkCreateCommandPool(vk_device, &pool_info, nullptr, &pool) != VK_SUCCESS) {
      pool = VK_NULL_HANDLE;
    }
  }
  VkCommandBufferAllocateInfo buffer_info = {};
  buffer_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  buffer_info.commandPool = pool;
  buffer_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  buffer_info.commandBufferCount = 1;
  VkCommandBuffer command_buffer;
  VkCommandBufferBeginInfo begin = {};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  // Testing the pool stands for the whole chain above.
  if (pool && dfn.vkAllocateCommandBuffers(vk_device, &buffer_info, &command_buffer) == VK_SUCCESS &&
      dfn.vkBeginCommandBuffer(command_buffer, &begin) == VK_SUCCESS) {
    VkRenderPassBeginInfo pass_begin = {};
    pass_begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    pass_begin.renderPass = render_pass;
    pass_begin.framebuffer = framebuffer;
    pass_begin.renderArea = {{0, 0}, {width, height}};
    dfn.vkCmdBeginRenderPass(command_buffer, &pass_begin, VK_SUBPASS_CONTENTS_INLINE);
    for (const ColourRect& rect : SplitIntoRects(width, height, pixels)) {
      VkClearAttachment clear = {};
      clear.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
      clear.colorAttachment = 0;
      // Exact: UNORM10 stores round(value x 1023).
      clear.clearValue.color.float32[0] = float(rect.pixel & 0x3FF) / 1023.0f;
      clear.clearValue.color.float32[1] = float((rect.pixel >> 10) & 0x3FF) / 1023.0f;
      clear.clearValue.color.float32[2] = float((rect.pixel >> 20) & 0x3FF) / 1023.0f;
      // Alpha has the top two bits, so its scale is 3: 0xC00003FF clears to red 1.0 and alpha 1.0,
      // with green and blue 0.
      clear.clearValue.color.float32[3] = float(rect.pixel >> 30) / 3.0f;
      dfn.vkCmdClearAttachments(command_buffer, 1, &clear, 1, &rect.rect);
    }
    dfn.vkCmdEndRenderPass(command_buffer);
    if (dfn.vkEndCommandBuffer(command_buffer) == VK_SUCCESS) {
      // Made for this call and used for one submission, which is the one awaited as 1 below.
      ui::vulkan::VulkanSubmissionTracker tracker(&device);
      {
        // The inner block ends the queue and fence acquisitions before the wait starts.
        ui::vulkan::VulkanSubmissionTracker::FenceAcquisition fence =
            tracker.AcquireFenceToAdvanceSubmission();
        VkSubmitInfo submit = {};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &command_buffer;
        ui::vulkan::VulkanDevice::Queue::Acquisition queue =
            device.AcquireQueue(device.queue_family_graphics_compute(), 0);
        written = dfn.vkQueueSubmit(queue.queue, 1, &submit, fence.fence()) == VK_SUCCESS;
        if (!written) fence.SubmissionFailedOrDropped();
      }
      // The wait must come before the cleanup, since the submitted commands use the pool,
      // framebuffer and view. It is skipped if nothing was submitted.
      written = written && tracker.AwaitSubmissionCompletion(1);
    }
  }
  // Destroying the pool also frees its command buffer. The rest goes in reverse order of creation.
  if (pool) dfn.vkDestroyCommandPool(vk_device, pool, nullptr);
  if (framebuffer) dfn.vkDestroyFramebuffer(vk_device, framebuffer, nullptr);
  if (render_pass) dfn.vkDestroyRenderPass(vk_device, render_pass, nullptr);
  if (view) dfn.vkDestroyImageView(vk_device, view, nullptr);
  return written;
}

// The writer holds a reference to the device, so the device must outlive it. The cast below is
// unchecked: the writer may only be given refreshes of a Vulkan presenter.
GuestOutputWriter VulkanGuestOutputWriter(const ui::vulkan::VulkanDevice& device) {
  return [&device](ui::Presenter::GuestOutputRefreshContext& base, std::uint32_t width,
                   std::uint32_t height, const std::vector<std::uint32_t>& pixels) {
    auto& context =
        static_cast<ui::vulkan::VulkanPresenter::VulkanGuestOutputRefreshContext&>(base);
    std::vector<std::uint32_t> words(pixels.size());
    // Scales 0..255 to 0..1023, rounded to nearest: 0 stays 0, 128 gives 131071 / 255 = 514, and
    // 255 gives 1023.
    auto widen = [](std::uint32_t component) { return (component * 1023 + 127) / 255; };
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      const std::uint32_t rgb = pixels[i];
      words[i] = GuestOutputPixel(widen((rgb >> 16) & 0xFF), widen((rgb >> 8) & 0xFF),
                                  widen(rgb & 0xFF));
    }
    return WriteGuestOutput(device, context.image(), width, height,
                            context.image_ever_written_previously(), words);
  };
}

}  // namespace qel::test
