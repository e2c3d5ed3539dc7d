// The Vulkan presenter's guest output images: the refresh of a mailbox slot
// by the GPU backend's refresher, and the capture of the newest one for a
// screenshot.

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "qel/core/logging.h"
#include "qel/ui/raw_image.h"
#include "qel/ui/vulkan/vulkan_names.h"
#include "qel/ui/vulkan/vulkan_presenter.h"
#include "qel/ui/vulkan/vulkan_util.h"

namespace qel::ui::vulkan {

// Returns null when the image, its memory or its view could not be created. RefreshGuestOutputImpl
// then leaves the mailbox slot empty and tries again at the next refresh.
std::unique_ptr<VulkanPresenter::GuestOutputImage> VulkanPresenter::GuestOutputImage::Create(
    const VulkanDevice* vulkan_device, std::uint32_t width, std::uint32_t height) {
  std::unique_ptr<GuestOutputImage> image(new GuestOutputImage(vulkan_device, width, height));
  if (!image->Initialize()) return nullptr;
  return image;
}

// Creates the image with its own memory, then the view on it. If the view fails, image and memory
// stay in their members and are freed by the destructor when Create drops the object.
bool VulkanPresenter::GuestOutputImage::Initialize() {
  VkImageCreateInfo image_info = {};
  image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  image_info.imageType = VK_IMAGE_TYPE_2D;
  image_info.format = kGuestOutputFormat;
  image_info.extent = {width_, height_, 1};
  image_info.mipLevels = 1;
  image_info.arrayLayers = 1;
  image_info.samples = VK_SAMPLE_COUNT_1_BIT;
  image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
  // Each use has its bit: painting samples the image, the capture copies from it, and the
  // refresher may write it either as a storage image or as a color attachment.
  image_info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                     VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  image_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  // The contents start undefined, so a new image holds nothing worth showing until a refresh has
  // succeeded.
  image_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  if (!util::CreateDedicatedAllocationImage(vulkan_device_, image_info,
                                            util::MemoryPurpose::kDeviceLocal, image_, memory_)) {
    // Both handles are cleared, so that the destructor does not free something the failed call may
    // have left in them.
    image_ = VK_NULL_HANDLE;
    memory_ = VK_NULL_HANDLE;
    QEL_LOG_ERROR(log::core(), "VulkanPresenter: Failed to create a guest output image");
    return false;
  }
  VkImageViewCreateInfo view_info = {};
  view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  view_info.image = image_;
  view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
  view_info.format = kGuestOutputFormat;
  view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  if (vulkan_device_->functions().vkCreateImageView(vulkan_device_->device(), &view_info, nullptr,
                                                    &view_) != VK_SUCCESS) {
    view_ = VK_NULL_HANDLE;
    QEL_LOG_ERROR(log::core(), "VulkanPresenter: Failed to create a guest output image view");
    return false;
  }
  return true;
}

// The view goes before the image it refers to, and the image before the memory bound to it. There
// is no wait for the GPU: whoever drops the last reference must know that its work on the image is
// done.
VulkanPresenter::GuestOutputImage::~GuestOutputImage() {
  const VulkanDevice::Functions& dfn = vulkan_device_->functions();
  const VkDevice device = vulkan_device_->device();
  if (view_) dfn.vkDestroyImageView(device, view_, nullptr);
  if (image_) dfn.vkDestroyImage(device, image_, nullptr);
  if (memory_) dfn.vkFreeMemory(device, memory_, nullptr);
}

// Brings one mailbox slot up to date: makes sure it has an image of the requested size, lets the
// refresher write it, then puts a fence behind that work. The result is the refresher's own, or
// false if there was no image to hand it.
bool VulkanPresenter::RefreshGuestOutputImpl(std::uint32_t mailbox_index,
                                             std::uint32_t image_width,
                                             std::uint32_t image_height,
                                             const GuestOutputRefresher& refresher,
                                             bool& is_8_bit) {
  const VulkanDevice::Properties& properties = vulkan_device_->properties();
  // The image is both sampled and rendered to, so each side has to fit the smaller of the two
  // limits. With an image limit of 16384 and a framebuffer limit of 8192, a width of 8193 is
  // refused. The slot is left as it was.
  if (image_width > std::min(properties.maxImageDimension2D, properties.maxFramebufferWidth) ||
      image_height > std::min(properties.maxImageDimension2D, properties.maxFramebufferHeight)) {
    return false;
  }
  GuestOutputImageInstance& slot = guest_output_images_[mailbox_index];
  if (slot.image && (slot.image->width() != image_width || slot.image->height() != image_height)) {
    // The refresher's work on the old image must be done; paints that still
    // read it hold references of their own.
    guest_output_image_refresher_submission_tracker_.AwaitSubmissionCompletion(
        slot.last_refresher_submission);
    // Drops the slot's reference only. If a paint or a capture still holds the image, it lives on
    // until they let it go.
    slot.image.reset();
  }
  // Reached both by a slot that never had an image and by one whose size has just changed. A slot
  // with the right size skips this and keeps its image, version and history.
  if (!slot.image) {
    slot.image = GuestOutputImage::Create(vulkan_device_, image_width, image_height);
    if (!slot.image) return false;
    // Each image created here takes the next number, so a replacement in the same slot can be told
    // from the image before it, even if the handles happen to be equal.
    slot.version = guest_output_image_next_version_++;
    // The new image has no refresher work behind it yet, and nothing in it to build upon.
    slot.last_refresher_submission = 0;
    slot.ever_successfully_refreshed = false;
  }

  // The context is given this variable to work with, so it is set to a definite value before the
  // refresher runs.
  is_8_bit = false;
  VulkanGuestOutputRefreshContext context(is_8_bit, slot.image->image(), slot.image->view(),
                                          slot.version, slot.ever_successfully_refreshed);
  bool refreshed = refresher(context);
  // Never set back by a failed refresh: it says that the image has been written at least once, not
  // that the last attempt worked.
  if (refreshed) slot.ever_successfully_refreshed = true;

  // A fence behind everything submitted so far, the refresher's work
  // included, so that the image is not replaced while it is written.
  VulkanSubmissionTracker& tracker = guest_output_image_refresher_submission_tracker_;
  // Must be read before the fence is acquired, since that advances the tracker. The number kept in
  // the slot is then the one this fence completes.
  slot.last_refresher_submission = tracker.current_submission();
  VulkanSubmissionTracker::FenceAcquisition fence = tracker.AcquireFenceToAdvanceSubmission();
  {
    VulkanDevice::Queue::Acquisition queue =
        vulkan_device_->AcquireQueue(vulkan_device_->queue_family_graphics_compute(), 0);
    // Submits no commands, just the fence. This happens even when the refresher returned false, as
    // it may have submitted work before giving up.
    if (vulkan_device_->functions().vkQueueSubmit(queue.queue, 0, nullptr, fence.fence()) !=
        VK_SUCCESS) {
      fence.MarkSignalUnused();
    }
  }
  return refreshed;
}

// Copies the newest guest output to host memory and converts it to 8 bits per channel. It blocks
// until the GPU has finished the copy. Returns false if there is no guest output yet or a Vulkan
// call fails; image_out is filled only once the data has been mapped.
bool VulkanPresenter::CaptureGuestOutput(RawImage& image_out) {
  std::shared_ptr<GuestOutputImage> image;
  {
    std::uint32_t mailbox_index;
    std::unique_lock<std::mutex> lock = ConsumeGuestOutput(mailbox_index, nullptr, nullptr);
    // An index outside the mailbox means that there is nothing to show. The reference is taken
    // while the lock is held and outlives it, so a refresh may replace the slot's image during the
    // copy.
    if (mailbox_index < kGuestOutputMailboxSize) image = guest_output_images_[mailbox_index].image;
  }
  if (!image) return false;

  const VulkanDevice::Functions& dfn = vulkan_device_->functions();
  const VkDevice device = vulkan_device_->device();
  const std::uint32_t width = image->width();
  const std::uint32_t height = image->height();
  // Four bytes per pixel, widened to 64 bits before the multiplication: 1280 by 720 gives 3686400
  // bytes.
  const VkDeviceSize size = VkDeviceSize(width) * height * 4;
  VkBuffer buffer;
  VkDeviceMemory memory;
  std::uint32_t memory_type;
  VkDeviceSize memory_size;
  if (!util::CreateDedicatedAllocationBuffer(vulkan_device_, size, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                             util::MemoryPurpose::kReadback, buffer, memory,
                                             &memory_type, &memory_size)) {
    QEL_LOG_ERROR(log::core(), "VulkanPresenter: Failed to create the guest output capture buffer");
    return false;
  }
  VkCommandPool command_pool = VK_NULL_HANDLE;
  // Undoes everything created so far and returns false, so that each error path is a single
  // return. The pool may still be null, while the buffer and memory exist by the time this is
  // defined.
  auto fail = [&](const std::string& message) {
    QEL_LOG_ERROR(log::core(), "{}", message);
    if (command_pool) dfn.vkDestroyCommandPool(device, command_pool, nullptr);
    dfn.vkDestroyBuffer(device, buffer, nullptr);
    dfn.vkFreeMemory(device, memory, nullptr);
    return false;
  };
  VkCommandPoolCreateInfo pool_info = {};
  pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  pool_info.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
  pool_info.queueFamilyIndex = vulkan_device_->queue_family_graphics_compute();
  if (dfn.vkCreateCommandPool(device, &pool_info, nullptr, &command_pool) != VK_SUCCESS) {
    command_pool = VK_NULL_HANDLE;
    return fail("VulkanPresenter: Failed to create the guest output capturing command pool");
  }
  VkCommandBufferAllocateInfo buffer_info = {};
  buffer_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  buffer_info.commandPool = command_pool;
  buffer_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  buffer_info.commandBufferCount = 1;
  VkCommandBuffer command_buffer;
  if (dfn.vkAllocateCommandBuffers(device, &buffer_info, &command_buffer) != VK_SUCCESS) {
    return fail("VulkanPresenter: Failed to allocate the guest output capturing command buffer");
  }
  VkCommandBufferBeginInfo begin = {};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  if (dfn.vkBeginCommandBuffer(command_buffer, &begin) != VK_SUCCESS) {
    return fail("VulkanPresenter: Failed to begin recording the guest output capturing command "
                "buffer");
  }
  VkImageMemoryBarrier image_barrier = {};
  image_barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  // The image rests in the layout for sampling between uses. The barrier lets earlier fragment
  // shader reads finish and moves it to the layout that the copy requires.
  image_barrier.srcAccessMask = VK_ACCESS_SHADER_READ_BIT;
  image_barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
  image_barrier.oldLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  image_barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
  image_barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  image_barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  image_barrier.image = image->image();
  image_barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0,
                                    VK_REMAINING_ARRAY_LAYERS};
  dfn.vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                           VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                           &image_barrier);
  // Row length and image height stay zero, which means tightly packed rows: pixel (x, y) lands at
  // word y * width + x. The conversion loop depends on this.
  VkBufferImageCopy region = {};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {width, height, 1};
  dfn.vkCmdCopyImageToBuffer(command_buffer, image->image(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                             buffer, 1, &region);
  VkBufferMemoryBarrier buffer_barrier = {};
  buffer_barrier.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
  // Makes the copied bytes available to host reads. Waiting for the fence does not do that by
  // itself.
  buffer_barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  buffer_barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  buffer_barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  buffer_barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  buffer_barrier.buffer = buffer;
  buffer_barrier.size = VK_WHOLE_SIZE;
  // Turns the first barrier round: from the transfer layout back to the sampling one, where
  // painting expects to find the image.
  std::swap(image_barrier.srcAccessMask, image_barrier.dstAccessMask);
  std::swap(image_barrier.oldLayout, image_barrier.newLayout);
  dfn.vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_TRANSFER_BIT,
                           VK_PIPELINE_STAGE_HOST_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0,
                           nullptr, 1, &buffer_barrier, 1, &image_barrier);
  if (dfn.vkEndCommandBuffer(command_buffer) != VK_SUCCESS) {
    return fail("VulkanPresenter: Failed to end recording the guest output capturing command "
                "buffer");
  }

  {
    // A tracker used for this one submission, so the capture waits for its own copy and does not
    // touch the numbering of the paint or refresher trackers.
    VulkanSubmissionTracker tracker(vulkan_device_);
    {
      VulkanSubmissionTracker::FenceAcquisition fence = tracker.AcquireFenceToAdvanceSubmission();
      if (!fence.fence()) {
        fence.SubmissionFailedOrDropped();
        return fail("VulkanPresenter: Failed to acquire a fence for guest output capturing");
      }
      VkSubmitInfo submit = {};
      submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
      submit.commandBufferCount = 1;
      submit.pCommandBuffers = &command_buffer;
      VkResult result;
      {
        // The queue is held just for the submission, not during the wait that follows.
        VulkanDevice::Queue::Acquisition queue =
            vulkan_device_->AcquireQueue(vulkan_device_->queue_family_graphics_compute(), 0);
        result = dfn.vkQueueSubmit(queue.queue, 1, &submit, fence.fence());
      }
      if (result != VK_SUCCESS) {
        fence.SubmissionFailedOrDropped();
        return fail(fmt::format(
            "VulkanPresenter: Failed to submit the guest output capturing command buffer ({})",
            ResultName(result)));
      }
    }
    // The tracker is new, so the copy is its submission 1. The fence acquisition has gone out of
    // scope by now.
    if (!tracker.AwaitSubmissionCompletion(1)) {
      return fail("VulkanPresenter: Failed to await the guest output capturing fence");
    }
  }
  // The copy is complete, so the pool can go, and the buffer as well: the bytes are in the memory
  // object, which stays until they have been converted.
  dfn.vkDestroyCommandPool(device, command_pool, nullptr);
  dfn.vkDestroyBuffer(device, buffer, nullptr);

  void* mapping;
  if (dfn.vkMapMemory(device, memory, 0, VK_WHOLE_SIZE, 0, &mapping) != VK_SUCCESS) {
    QEL_LOG_ERROR(log::core(), "VulkanPresenter: Failed to map the guest output capture memory");
    dfn.vkFreeMemory(device, memory, nullptr);
    return false;
  }
  // Readback prefers cached memory, which may not be coherent: the device's
  // writes are made visible to the host before they are read.
  util::InvalidateMappedMemoryRange(vulkan_device_, memory, memory_type, 0, memory_size, size);
  image_out.width = width;
  image_out.height = height;
  image_out.stride = std::size_t(width) * 4;
  // The rows are packed, so stride times height is the whole size: a width of 1280 gives a stride
  // of 5120.
  image_out.data.resize(std::size_t(size));
  const auto* source = static_cast<const std::uint32_t*>(mapping);
  std::uint8_t* target = image_out.data.data();
  // Scales 10 bits to 8, with the added half rounding to nearest: 1023 becomes 255, and 512 gives
  // 127.62, which becomes 128.
  constexpr float kScale = 255.0f / 1023.0f;
  for (std::size_t i = 0; i < std::size_t(width) * height; ++i) {
    // Red is in the lowest 10 bits, then green, then blue. The top two bits are dropped and alpha
    // is written as opaque, so 0x3FF comes out as 255, 0, 0, 255.
    std::uint32_t pixel = source[i];
    target[i * 4 + 0] = static_cast<std::uint8_t>(float(pixel & 0x3FF) * kScale + 0.5f);
    target[i * 4 + 1] = static_cast<std::uint8_t>(float((pixel >> 10) & 0x3FF) * kScale + 0.5f);
    target[i * 4 + 2] = static_cast<std::uint8_t>(float((pixel >> 20) & 0x3FF) * kScale + 0.5f);
    target[i * 4 + 3] = 255;
  }
  // Freeing the memory also ends its mapping, so there is no separate unmap.
  dfn.vkFreeMemory(device, memory, nullptr);
  return true;
}

}  // namespace qel::ui::vulkan
