// One paint of the Vulkan presenter: acquire a swap chain image, draw the
// newest guest output with the chosen effect, let the UI drawers draw on
// top, submit and present; the paint pipelines, the UI setup command
// buffers and the optional presentation timing log.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>

#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/ui/vulkan/vulkan_color_pass.h"
#include "qel/ui/vulkan/vulkan_names.h"
#include "qel/ui/vulkan/vulkan_presenter.h"

// Records, submits and presents one frame per call of PaintAndPresentImpl. It waits until the
// oldest paint's objects are free, acquires a swapchain image, draws the consumed guest output or
// clears to black, runs the UI drawers in the same render pass, then submits and presents.
// AcquireUISetupCommandBufferFromUIThread gives out a second command buffer, submitted ahead of
// the paint. Submission numbers from two trackers, one for paints and one for the UI, tell when
// command buffers, descriptor sets, images and pipelines may be reused or destroyed.
QEL_DECLARE_BOOL(vulkan_present_timing_log);
QEL_DECLARE_UINT32(vulkan_present_timing_interval);

namespace qel::ui::vulkan {

namespace {

// Opaque black, used both by the clearing load operation and by the explicit clears.
constexpr VkClearColorValue kClearColor = {{0.0f, 0.0f, 0.0f, 1.0f}};

// The steady clock does not go back when the system time is changed, so the differences taken
// between two readings cannot wrap below zero.
std::uint64_t NowNanoseconds() {
  return std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count());
}

// Process-wide, as several presenters may paint in one process; only the
// thread that paints touches them, one paint at a time per presenter.
struct PresentTiming {
  // Held for a whole update including its log line, so that a presenter painting at the same time
  // cannot mix its numbers into a half-finished average.
  std::mutex mutex;
  std::uint64_t frames = 0;
  // How many of the counted frames ran the UI drawers, which make a paint longer.
  std::uint64_t ui_thread_frames = 0;
  // Sums over the counted frames, in whole microseconds; they are divided only when logged.
  std::uint64_t acquire_us = 0;
  std::uint64_t record_us = 0;
  std::uint64_t end_command_buffer_us = 0;
  std::uint64_t submit_us = 0;
  std::uint64_t present_us = 0;
  std::uint64_t total_us = 0;

  // Takes no lock itself: the caller must hold the mutex.
  void Reset() {
    frames = ui_thread_frames = 0;
    acquire_us = record_us = end_command_buffer_us = submit_us = present_us = total_us = 0;
  }
};

// Created at the first call, which the language makes free of races between threads.
PresentTiming& Timing() {
  static PresentTiming timing;
  return timing;
}

// The stage times of one paint, in steady-clock nanoseconds.
struct PaintTimes {
  // Taken before the wait for an older paint, so the total includes that wait although none of the
  // stages does.
  std::uint64_t entry = 0;
  std::uint64_t acquire_start = 0;
  std::uint64_t acquire_end = 0;
  // After the end of the render pass, but before the command buffer is ended.
  std::uint64_t record_end = 0;
  std::uint64_t end_command_buffer_end = 0;
  std::uint64_t submit_start = 0;
  std::uint64_t submit_end = 0;
  std::uint64_t present_start = 0;
  std::uint64_t present_end = 0;
};

// Called once presentation has returned, whatever its result. Paints given up earlier, such as
// those without a swapchain image, are not counted.
void AccumulateAndMaybeLogPresentTiming(const PaintTimes& t, bool execute_ui_drawers) {
  PresentTiming& timing = Timing();
  std::lock_guard lock(timing.mutex);
  if (!QEL_FLAG(vulkan_present_timing_log)) {
    timing.Reset();
    return;
  }
  ++timing.frames;
  if (execute_ui_drawers) ++timing.ui_thread_frames;
  // Each difference is cut to whole microseconds before it is added: 1999 ns counts as 1.
  timing.acquire_us += (t.acquire_end - t.acquire_start) / 1000;
  // Runs from the acquisition to the submission, so it contains the time for ending the command
  // buffer, which is also summed by itself below. The logged averages therefore overlap and do not
  // add up to the total.
  timing.record_us += (t.submit_start - t.acquire_end) / 1000;
  timing.end_command_buffer_us += (t.end_command_buffer_end - t.record_end) / 1000;
  timing.submit_us += (t.submit_end - t.submit_start) / 1000;
  timing.present_us += (t.present_end - t.present_start) / 1000;
  timing.total_us += (t.present_end - t.entry) / 1000;
  // An interval of zero counts as one. If it drops from 120 to 30 while 50 frames are gathered,
  // the next paint logs all 51 of them.
  const std::uint64_t interval =
      std::max<std::uint64_t>(1, QEL_FLAG(vulkan_present_timing_interval));
  if (timing.frames < interval) return;
  const std::uint64_t frames = timing.frames;
  QEL_LOG_INFO(log::core(),
               "VulkanPresenter timing: frames={}, ui_thread={}, avg_total_us={}, "
               "avg_acquire_us={}, avg_record_us={}, avg_end_cmd_us={}, avg_submit_us={}, "
               "avg_present_us={}",
               frames, timing.ui_thread_frames, timing.total_us / frames,
               timing.acquire_us / frames, timing.record_us / frames,
               timing.end_command_buffer_us / frames, timing.submit_us / frames,
               timing.present_us / frames);
  // The next entry starts from zero, so each one describes its own frames and not a running
  // average.
  timing.Reset();
}

// Results that mean the swapchain or surface no longer fits the window, as opposed to a lost
// device. Callers report them as an outdated connection and log them as information, not as
// errors.
bool IsOutdated(VkResult result) {
  return result == VK_ERROR_OUT_OF_DATE_KHR || result == VK_ERROR_SURFACE_LOST_KHR ||
         result == VK_ERROR_FULL_SCREEN_EXCLUSIVE_MODE_LOST_EXT;
}

constexpr char kOutdatedMessage[] =
    "VulkanPresenter: Presentation to the swapchain image has been dropped as the swapchain or "
    "the surface has become outdated";

}  // namespace

// Puts a fresh semaphore in place and hands the old one to the caller, who then has to destroy it.
// If creation fails, null is returned and the old semaphore stays where it was, still owned by the
// submission.
VkSemaphore VulkanPresenter::PaintContext::Submission::ReplaceAcquireSemaphore() {
  VkSemaphoreCreateInfo semaphore_info = {};
  semaphore_info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
  VkSemaphore replacement;
  if (vulkan_device_->functions().vkCreateSemaphore(vulkan_device_->device(), &semaphore_info,
                                                    nullptr, &replacement) != VK_SUCCESS) {
    QEL_LOG_ERROR(log::core(),
                  "VulkanPresenter: Failed to create a swapchain image acquisition semaphore");
    return VK_NULL_HANDLE;
  }
  return std::exchange(acquire_semaphore_, replacement);
}

// Returns null after logging a failure; the caller then paints without the guest output. The
// pipeline fits render passes compatible with the one given, so the caller keeps the format beside
// it.
VkPipeline VulkanPresenter::CreateGuestOutputPaintPipeline(GuestOutputPaintEffect effect,
                                                           VkRenderPass render_pass) {
  const std::size_t effect_index = static_cast<std::size_t>(effect);
  util::ColorPassPipelineDesc desc;
  desc.vertex_shader = guest_output_paint_vs_;
  desc.fragment_shader = guest_output_paint_fs_[effect_index];
  desc.layout = guest_output_paint_pipeline_layout_;
  desc.render_pass = render_pass;
  // Goes with the four-vertex draw in the paint: a strip of two triangles forming one rectangle.
  desc.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
  VkPipeline pipeline = util::CreateColorPassPipeline(vulkan_device_, desc);
  if (pipeline == VK_NULL_HANDLE) {
    QEL_LOG_ERROR(log::core(),
                  "VulkanPresenter: Failed to create the guest output painting pipeline for "
                  "effect {}",
                  effect_index);
  }
  return pipeline;
}

// Gives the command buffer for work that UI drawers need done before the paint, such as copies,
// which are not allowed inside a render pass. It is already recording; the paint ends and submits
// it. Calls before that submission all get the same buffer. Returns null on failure, with no
// buffer marked as open.
VkCommandBuffer VulkanPresenter::AcquireUISetupCommandBufferFromUIThread() {
  PaintContext& context = paint_context_;
  // SIZE_MAX stands for no open buffer.
  if (context.ui_setup_command_buffer_current_index != SIZE_MAX) {
    return context.ui_setup_command_buffers[context.ui_setup_command_buffer_current_index]
        .command_buffer;
  }
  const VulkanDevice::Functions& dfn = vulkan_device_->functions();
  const VkDevice device = vulkan_device_->device();
  VkCommandBufferBeginInfo begin = {};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;

  if (!context.ui_setup_command_buffers.empty()) {
    const std::uint64_t completed = ui_submission_tracker_.UpdateAndGetCompletedSubmission();
    for (std::size_t i = 0; i < context.ui_setup_command_buffers.size(); ++i) {
      PaintContext::UISetupCommandBuffer& buffer = context.ui_setup_command_buffers[i];
      // The GPU may still be executing this one. With submission 7 completed, a buffer last used
      // in 7 can be taken and one used in 8 cannot.
      if (buffer.last_usage_submission_index > completed) continue;
      // The pool has just the one buffer, so resetting the pool makes that buffer ready to record
      // again.
      if (dfn.vkResetCommandPool(device, buffer.command_pool, 0) != VK_SUCCESS) {
        QEL_LOG_ERROR(log::core(), "VulkanPresenter: Failed to reset a UI setup command pool");
        return VK_NULL_HANDLE;
      }
      if (dfn.vkBeginCommandBuffer(buffer.command_buffer, &begin) != VK_SUCCESS) {
        QEL_LOG_ERROR(log::core(),
                      "VulkanPresenter: Failed to begin UI setup command buffer recording");
        return VK_NULL_HANDLE;
      }
      // Marked as open only after recording has begun; a failure above leaves the index alone, so
      // the buffer can be tried again by a later call.
      context.ui_setup_command_buffer_current_index = i;
      buffer.last_usage_submission_index = ui_submission_tracker_.current_submission();
      return buffer.command_buffer;
    }
  }

  // Reached when the list is empty or all its buffers are in use. The list grows to as many as
  // were in use at once, and its entries are then recycled.
  PaintContext::UISetupCommandBuffer buffer;
  VkCommandPoolCreateInfo pool_info = {};
  pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  pool_info.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
  pool_info.queueFamilyIndex = vulkan_device_->queue_family_graphics_compute();
  if (dfn.vkCreateCommandPool(device, &pool_info, nullptr, &buffer.command_pool) != VK_SUCCESS) {
    QEL_LOG_ERROR(log::core(), "VulkanPresenter: Failed to create a UI setup command pool");
    return VK_NULL_HANDLE;
  }
  VkCommandBufferAllocateInfo allocate_info = {};
  allocate_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  allocate_info.commandPool = buffer.command_pool;
  allocate_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  allocate_info.commandBufferCount = 1;
  if (dfn.vkAllocateCommandBuffers(device, &allocate_info, &buffer.command_buffer) !=
      VK_SUCCESS) {
    QEL_LOG_ERROR(log::core(), "VulkanPresenter: Failed to allocate a UI setup command buffer");
    // The entry is not in the list yet, so the destructor would not find this pool.
    dfn.vkDestroyCommandPool(device, buffer.command_pool, nullptr);
    return VK_NULL_HANDLE;
  }
  if (dfn.vkBeginCommandBuffer(buffer.command_buffer, &begin) != VK_SUCCESS) {
    QEL_LOG_ERROR(log::core(),
                  "VulkanPresenter: Failed to begin UI setup command buffer recording");
    dfn.vkDestroyCommandPool(device, buffer.command_pool, nullptr);
    return VK_NULL_HANDLE;
  }
  buffer.last_usage_submission_index = ui_submission_tracker_.current_submission();
  // The size before the append is the index of the new entry. An index is kept, not a pointer, as
  // the append may move the elements.
  context.ui_setup_command_buffer_current_index = context.ui_setup_command_buffers.size();
  context.ui_setup_command_buffers.push_back(buffer);
  return buffer.command_buffer;
}

// Returns how far the paint got. Up to the acquisition a failure leaves no swapchain image taken;
// after it, the paint goes on to the submission even when there is no guest output or its pipeline
// cannot be made.
Presenter::PaintResult VulkanPresenter::PaintAndPresentImpl(bool execute_ui_drawers) {
  PaintContext& context = paint_context_;
  const VulkanDevice::Functions& dfn = vulkan_device_->functions();
  const VkDevice device = vulkan_device_->device();
  PaintTimes times;
  times.entry = NowNanoseconds();

  // Three paints in flight; the fourth reuses the first one's objects.
  const std::uint64_t paint_index = context.submission_tracker.current_submission();
  // Paint 4 waits for paint 1, and both use the objects at index 4 % 3 = 1. Resetting the pool
  // without this wait could pull the commands from under the GPU.
  if (paint_index > kPaintSubmissionCount) {
    context.submission_tracker.AwaitSubmissionCompletion(paint_index - kPaintSubmissionCount);
  }
  PaintContext::Submission& submission = *context.submissions[paint_index % kPaintSubmissionCount];
  if (dfn.vkResetCommandPool(device, submission.command_pool(), 0) != VK_SUCCESS) {
    QEL_LOG_ERROR(log::core(),
                  "VulkanPresenter: Failed to reset a command buffer for drawing to the swapchain");
    return PaintResult::kNotPresented;
  }
  const VkCommandBuffer command_buffer = submission.command_buffer();
  VkCommandBufferBeginInfo begin = {};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  if (dfn.vkBeginCommandBuffer(command_buffer, &begin) != VK_SUCCESS) {
    QEL_LOG_ERROR(log::core(),
                  "VulkanPresenter: Failed to being recording the command buffer for drawing to "
                  "the swapchain");
    return PaintResult::kNotPresented;
  }

  times.acquire_start = NowNanoseconds();
  std::uint32_t image_index = 0;
  // Waits without a time limit. The image index is chosen by the swapchain and is unrelated to the
  // paint's index: framebuffers and present semaphores go by the former, command pools and
  // acquisition semaphores by the latter.
  VkResult acquire_result =
      dfn.vkAcquireNextImageKHR(device, context.swapchain, UINT64_MAX,
                                submission.acquire_semaphore(), VK_NULL_HANDLE, &image_index);
  times.acquire_end = NowNanoseconds();
  // A suboptimal swapchain still delivers an image and signals the semaphore, so that case is
  // painted like a success.
  if (acquire_result != VK_SUCCESS && acquire_result != VK_SUBOPTIMAL_KHR) {
    if (IsOutdated(acquire_result)) {
      QEL_LOG_INFO(log::core(), "{}", kOutdatedMessage);
      // A failed acquisition does not signal the semaphore, so it can stay in use, unlike after
      // the failed submission below.
      return PaintResult::kNotPresentedConnectionOutdated;
    }
    if (acquire_result == VK_ERROR_DEVICE_LOST) {
      QEL_LOG_ERROR(log::core(),
                    "VulkanPresenter: Failed to acquire the swapchain image as the device has "
                    "been lost ({})",
                    ResultName(acquire_result));
      return PaintResult::kGpuLostResponsible;
    }
    QEL_LOG_ERROR(log::core(), "VulkanPresenter: Failed to acquire the swapchain image ({})",
                  ResultName(acquire_result));
    return PaintResult::kNotPresented;
  }

  const VkExtent2D extent = context.swapchain_extent;
  VkClearValue clear_value;
  clear_value.color = kClearColor;
  VkRenderPassBeginInfo render_pass_begin = {};
  render_pass_begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
  render_pass_begin.renderPass = context.swapchain_render_pass;
  render_pass_begin.framebuffer = context.swapchain_framebuffers[image_index].framebuffer;
  render_pass_begin.renderArea = {{0, 0}, extent};
  // With a clearing load operation the whole image is black as soon as the pass begins. Otherwise
  // its old contents are undefined, and whatever is not drawn over must be cleared explicitly.
  if (context.swapchain_render_pass_clear_load_op) {
    render_pass_begin.clearValueCount = 1;
    render_pass_begin.pClearValues = &clear_value;
  }
  // Stays true as long as parts of the image may hold undefined contents.
  bool explicit_clear_needed = !context.swapchain_render_pass_clear_load_op;
  VkClearAttachment clear_attachment = {};
  clear_attachment.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
  clear_attachment.colorAttachment = 0;
  clear_attachment.clearValue = clear_value;

  GuestOutputProperties properties;
  GuestOutputPaintConfig paint_config;
  std::shared_ptr<GuestOutputImage> guest_output;
  {
    std::uint32_t mailbox_index;
    // The lock covers the copy of the reference. From then on the paint keeps the image alive by
    // itself, even if a refresh puts another one in the slot.
    std::unique_lock<std::mutex> lock =
        ConsumeGuestOutput(mailbox_index, &properties, &paint_config);
    if (mailbox_index < kGuestOutputMailboxSize) {
      guest_output = guest_output_images_[mailbox_index].image;
    }
  }

  bool guest_output_drawn = false;
  if (guest_output) {
    const VulkanDevice::Properties& device_properties = vulkan_device_->properties();
    // The output rectangle is derived from the guest output's properties, the swapchain's size,
    // the device limits and the paint configuration that came with the image.
    GuestOutputPaintFlow flow = GetGuestOutputPaintFlow(
        properties, extent.width, extent.height,
        std::min(device_properties.maxImageDimension2D, device_properties.maxFramebufferWidth),
        std::min(device_properties.maxImageDimension2D, device_properties.maxFramebufferHeight),
        paint_config);
    // Just a single effect, drawn straight to the swapchain, is handled here; any other count ends
    // in the plain clear further down.
    if (flow.effect_count == 1) {
      const GuestOutputPaintEffect effect = flow.effects[0];
      auto& refs = context.guest_output_image_paint_refs;

      // The sets keep the images drawn last: rebind only for a new image,
      // an unused set first, else the least recently drawn after its paint.
      std::size_t set_index = kPaintSubmissionCount;
      for (std::size_t i = 0; i < kPaintSubmissionCount; ++i) {
        if (refs[i].image == guest_output) {
          set_index = i;
          break;
        }
      }
      if (set_index == kPaintSubmissionCount) {
        for (std::size_t i = 0; i < kPaintSubmissionCount; ++i) {
          // Neither kind needs a wait: the set has no image, or it has one that was bound but not
          // drawn, as happens when the pipeline could not be created.
          if (!refs[i].image || !refs[i].last_paint_submission) {
            set_index = i;
            break;
          }
        }
        if (set_index == kPaintSubmissionCount) {
          // Finds the lowest submission number of the three. For 5, 4 and 6 the first comparison
          // picks index 1, the second keeps it, and the wait is for submission 4.
          set_index = refs[1].last_paint_submission < refs[0].last_paint_submission ? 1 : 0;
          if (refs[2].last_paint_submission < refs[set_index].last_paint_submission) {
            set_index = 2;
          }
          // A descriptor set must not be updated while a submitted command buffer that uses it is
          // pending.
          context.submission_tracker.AwaitSubmissionCompletion(
              refs[set_index].last_paint_submission);
        }
        // Zero until the draw is really recorded. Assigning the image drops the reference to the
        // previous one, which may destroy it, so this has to follow the wait.
        refs[set_index].last_paint_submission = 0;
        refs[set_index].image = guest_output;
        VkDescriptorImageInfo image_info = {};
        image_info.imageView = guest_output->view();
        image_info.imageLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        VkWriteDescriptorSet write = {};
        write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        write.dstSet = context.guest_output_descriptor_sets[set_index];
        write.dstBinding = 0;
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
        write.pImageInfo = &image_info;
        dfn.vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);
      }

      PaintContext::GuestOutputPaintPipeline& pipeline =
          context.guest_output_paint_pipelines[static_cast<std::size_t>(effect)];
      // A pipeline works only with a compatible render pass, and a different attachment format
      // makes the pass incompatible. The old pipeline may still be in use by the last paint, hence
      // the wait before it is destroyed.
      if (pipeline.swapchain_pipeline &&
          pipeline.swapchain_format != context.swapchain_render_pass_format) {
        context.submission_tracker.AwaitSubmissionCompletion(
            context.guest_output_swapchain_paint_last_submission);
        dfn.vkDestroyPipeline(device, pipeline.swapchain_pipeline, nullptr);
        pipeline.swapchain_pipeline = VK_NULL_HANDLE;
      }
      // Created when first needed. After a failure the handle stays null, so the next paint tries
      // again.
      if (!pipeline.swapchain_pipeline) {
        pipeline.swapchain_pipeline =
            CreateGuestOutputPaintPipeline(effect, context.swapchain_render_pass);
        pipeline.swapchain_format = context.swapchain_render_pass_format;
      }

      if (pipeline.swapchain_pipeline) {
        // Noted only when the draw goes ahead, so later waits and releases refer to the paint that
        // really reads the image.
        refs[set_index].last_paint_submission = paint_index;
        context.guest_output_swapchain_paint_last_submission = paint_index;

        std::int32_t x = flow.output_x;
        std::int32_t y = flow.output_y;
        std::uint32_t width = flow.effect_output_sizes[0][0];
        std::uint32_t height = flow.effect_output_sizes[0][1];
        std::size_t letterbox_count = flow.letterbox_clear_rectangle_count;
        // Applies when the rectangle starts at the corner and is smaller in both directions:
        // 1280x720 in a 1920x1080 swapchain is stretched to 1920x1080. One of 1920x800 keeps its
        // size, as its width is not smaller. The stretched image leaves no borders, so the
        // letterbox count becomes zero.
        if (!x && !y && width < extent.width && height < extent.height) {
          static std::atomic<bool> warned{false};
          // Logged once in the process, not once per paint or presenter.
          if (!warned.exchange(true)) {
            QEL_LOG_WARN(log::core(),
                         "VulkanPresenter: expanding final guest output rect from {}x{} to "
                         "swapchain {}x{} to avoid top-left-only output",
                         width, height, extent.width, extent.height);
          }
          width = extent.width;
          height = extent.height;
          letterbox_count = 0;
        }

        // The pass begins here or, if nothing is drawn, in the branch further down, so there is
        // one beginning for the single end after the UI drawers.
        dfn.vkCmdBeginRenderPass(command_buffer, &render_pass_begin, VK_SUBPASS_CONTENTS_INLINE);
        // Covers the whole swapchain image; the rectangle is placed by the vertex constants. Both
        // states are dynamic and must be set in each command buffer.
        VkViewport viewport = {0.0f, 0.0f, float(extent.width), float(extent.height), 0.0f, 1.0f};
        dfn.vkCmdSetViewport(command_buffer, 0, 1, &viewport);
        VkRect2D scissor = {{0, 0}, extent};
        dfn.vkCmdSetScissor(command_buffer, 0, 1, &scissor);
        dfn.vkCmdBindPipeline(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS,
                              pipeline.swapchain_pipeline);
        dfn.vkCmdBindDescriptorSets(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS,
                                    guest_output_paint_pipeline_layout_, 0, 1,
                                    &context.guest_output_descriptor_sets[set_index], 0, nullptr);
        // Offset and size in clip space, where the full width is 2 units from -1 to 1. For x = 240
        // and width = 1440 of 1920 they are -0.75 and 1.5, so the right edge is at 0.75.
        const float vertex_constants[4] = {
            float(x) * 2.0f / float(extent.width) - 1.0f,
            float(y) * 2.0f / float(extent.height) - 1.0f,
            float(width) * 2.0f / float(extent.width),
            float(height) * 2.0f / float(extent.height),
        };
        dfn.vkCmdPushConstants(command_buffer, guest_output_paint_pipeline_layout_,
                               VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(vertex_constants),
                               vertex_constants);
        // The rectangle's corner in pixels and the inverse of its size, taken after the possible
        // expansion above so that both stages agree on the rectangle.
        struct {
          std::int32_t offset[2];
          float reciprocal_size[2];
        } fragment_constants = {{x, y}, {1.0f / float(width), 1.0f / float(height)}};
        // The structure has to fill the fragment stage's push constant range exactly, without
        // padding.
        static_assert(sizeof(fragment_constants) == 16);
        dfn.vkCmdPushConstants(command_buffer, guest_output_paint_pipeline_layout_,
                               VK_SHADER_STAGE_FRAGMENT_BIT, 16, sizeof(fragment_constants),
                               &fragment_constants);
        dfn.vkCmdDraw(command_buffer, 4, 1, 0, 0);

        // Blackens the borders beside the drawn rectangle. With a clearing load operation they are
        // black already.
        if (explicit_clear_needed && letterbox_count) {
          VkClearRect rects[GuestOutputPaintFlow::kMaxLetterboxClearRectangles];
          for (std::size_t i = 0; i < letterbox_count; ++i) {
            const GuestOutputPaintFlow::Rectangle& r = flow.letterbox_clear_rectangles[i];
            rects[i].rect = {{std::int32_t(r.x), std::int32_t(r.y)}, {r.width, r.height}};
            rects[i].baseArrayLayer = 0;
            rects[i].layerCount = 1;
          }
          dfn.vkCmdClearAttachments(command_buffer, 1, &clear_attachment,
                                    std::uint32_t(letterbox_count), rects);
        }
        guest_output_drawn = true;
        // The image and its borders cover everything now.
        explicit_clear_needed = false;
      }
    }
  }

  // Images no longer drawn are let go once their paints are done.
  const std::uint64_t paint_completed = context.submission_tracker.UpdateAndGetCompletedSubmission();
  for (PaintContext::GuestOutputImagePaintRef& ref : context.guest_output_image_paint_refs) {
    // The image being shown is kept even after its paint is done, so the next paint finds its set
    // ready. Others may still be read by the GPU until their submission completes. Letting go here
    // can free an image that a refresh has already replaced.
    if (ref.image && ref.image != guest_output && ref.last_paint_submission <= paint_completed) {
      ref.image.reset();
      ref.last_paint_submission = 0;
    }
  }

  // Nothing was drawn, so the pass still has to begin, for the black background and for the UI on
  // top of it.
  if (!guest_output_drawn) {
    dfn.vkCmdBeginRenderPass(command_buffer, &render_pass_begin, VK_SUBPASS_CONTENTS_INLINE);
    if (explicit_clear_needed) {
      VkClearRect rect = {{{0, 0}, extent}, 0, 1};
      dfn.vkCmdClearAttachments(command_buffer, 1, &clear_attachment, 1, &rect);
    }
  }

  if (execute_ui_drawers) {
    const std::uint64_t ui_completed = ui_submission_tracker_.UpdateAndGetCompletedSubmission();
    // The drawers record into the open render pass. They get the UI tracker's current number, the
    // same one setup buffers are marked with, and the completed one, which tells them what the GPU
    // has finished using.
    VulkanUIDrawContext ui_draw_context(*this, extent.width, extent.height, command_buffer,
                                        ui_submission_tracker_.current_submission(), ui_completed,
                                        context.swapchain_render_pass,
                                        context.swapchain_render_pass_format);
    ExecuteUIDrawersFromUIThread(ui_draw_context);
  }

  dfn.vkCmdEndRenderPass(command_buffer);
  times.record_end = NowNanoseconds();
  dfn.vkEndCommandBuffer(command_buffer);
  times.end_command_buffer_end = NowNanoseconds();

  VkCommandBuffer batch_buffers[2];
  std::uint32_t batch_buffer_count = 0;
  PaintContext::UISetupCommandBuffer* ui_setup = nullptr;
  // Looked up after the drawers have run, since they may have opened it. If they were not run, an
  // open buffer is left for the next paint that runs them. The pointer stays valid because the
  // list does not grow again in this paint.
  if (execute_ui_drawers && context.ui_setup_command_buffer_current_index != SIZE_MAX) {
    ui_setup = &context.ui_setup_command_buffers[context.ui_setup_command_buffer_current_index];
    dfn.vkEndCommandBuffer(ui_setup->command_buffer);
    // Comes before the paint's buffer in the batch, so its barriers also apply to the drawing that
    // uses its results.
    batch_buffers[batch_buffer_count++] = ui_setup->command_buffer;
    context.ui_setup_command_buffer_current_index = SIZE_MAX;
  }
  batch_buffers[batch_buffer_count++] = command_buffer;

  const VkSemaphore acquire_semaphore = submission.acquire_semaphore();
  // Only writing to the image has to wait for the acquisition; earlier stages, and the transfers
  // in the setup buffer, can start before it.
  const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  VkSubmitInfo submit = {};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.waitSemaphoreCount = 1;
  submit.pWaitSemaphores = &acquire_semaphore;
  submit.pWaitDstStageMask = &wait_stage;
  submit.commandBufferCount = batch_buffer_count;
  submit.pCommandBuffers = batch_buffers;
  submit.signalSemaphoreCount = 1;
  // Chosen by image, not by paint: when the image is acquired again, its last presentation has
  // already consumed this semaphore.
  submit.pSignalSemaphores = &context.swapchain_present_semaphores[image_index];
  times.submit_start = NowNanoseconds();

  VulkanSubmissionTracker::FenceAcquisition paint_fence =
      context.submission_tracker.AcquireFenceToAdvanceSubmission();
  VulkanSubmissionTracker::FenceAcquisition ui_fence;
  // Stays empty without UI drawers, and the UI's numbering then does not advance.
  if (execute_ui_drawers) ui_fence = ui_submission_tracker_.AcquireFenceToAdvanceSubmission();
  VkResult submit_result;
  {
    VulkanDevice::Queue::Acquisition queue =
        vulkan_device_->AcquireQueue(vulkan_device_->queue_family_graphics_compute(), 0);
    submit_result = dfn.vkQueueSubmit(queue.queue, 1, &submit, paint_fence.fence());
    // A submission takes a single fence, and the batch has the paint's. An empty one right behind
    // it, with the queue still held, signals the UI's fence after the same work.
    if (submit_result == VK_SUCCESS && execute_ui_drawers) {
      if (ui_fence.fence()) {
        if (dfn.vkQueueSubmit(queue.queue, 0, nullptr, ui_fence.fence()) != VK_SUCCESS) {
          ui_fence.SubmissionFailedOrDropped();
        }
      }
    }
  }
  if (submit_result != VK_SUCCESS) {
    QEL_LOG_ERROR(log::core(), "VulkanPresenter: Failed to submit command buffers ({})",
                  ResultName(submit_result));
    paint_fence.SubmissionFailedOrDropped();
    ui_fence.SubmissionFailedOrDropped();
    // The setup commands never reached the GPU. Zero is not above any completed number, so the
    // buffer can be taken again at once.
    if (ui_setup) ui_setup->last_usage_submission_index = 0;
    // The acquisition still signals the semaphore, which nothing will wait
    // on now: the next acquisition through this submission takes a fresh
    // one, and the old one waits for the presenter's end.
    if (VkSemaphore signalled = submission.ReplaceAcquireSemaphore()) {
      context.retired_swapchain_present_semaphores.push_back(signalled);
    }
    // The image was acquired but will not be presented, so the result is an outdated connection
    // and not a mere kNotPresented.
    return PaintResult::kNotPresentedConnectionOutdated;
  }
  // Ends both acquisitions here instead of at the return, so they are not held during the
  // presentation.
  paint_fence = {};
  ui_fence = {};
  times.submit_end = NowNanoseconds();

  VkPresentInfoKHR present = {};
  present.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
  present.waitSemaphoreCount = 1;
  // Presentation waits for the semaphore that the paint signals, so the image is not shown before
  // its drawing is finished.
  present.pWaitSemaphores = &context.swapchain_present_semaphores[image_index];
  present.swapchainCount = 1;
  present.pSwapchains = &context.swapchain;
  present.pImageIndices = &image_index;
  times.present_start = NowNanoseconds();
  VkResult present_result;
  {
    // The present queue's family may differ from the graphics one, so the queue is acquired anew,
    // and just for this call.
    VulkanDevice::Queue::Acquisition queue =
        vulkan_device_->AcquireQueue(context.present_queue_family, 0);
    present_result = dfn.vkQueuePresentKHR(queue.queue, &present);
  }
  times.present_end = NowNanoseconds();
  AccumulateAndMaybeLogPresentTiming(times, execute_ui_drawers);

  switch (present_result) {
    case VK_SUCCESS:
      return PaintResult::kPresented;
    // The image was shown, but the swapchain no longer matches the surface exactly.
    case VK_SUBOPTIMAL_KHR:
      return PaintResult::kPresentedSuboptimal;
    case VK_ERROR_DEVICE_LOST:
      QEL_LOG_ERROR(log::core(),
                    "VulkanPresenter: Failed to present the swapchain image as the device has "
                    "been lost ({})",
                    ResultName(present_result));
      return PaintResult::kGpuLostResponsible;
    // Any remaining error is reported as an outdated connection; being a known outdated result
    // only changes how it is logged.
    default:
      if (IsOutdated(present_result)) {
        QEL_LOG_INFO(log::core(), "{}", kOutdatedMessage);
      } else {
        QEL_LOG_ERROR(log::core(), "VulkanPresenter: Failed to present the swapchain image ({})",
                      ResultName(present_result));
      }
      return PaintResult::kNotPresentedConnectionOutdated;
  }
}

}  // namespace qel::ui::vulkan
