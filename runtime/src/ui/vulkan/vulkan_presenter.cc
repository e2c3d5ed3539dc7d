// The Vulkan presenter's creation, with everything that does not depend on a
// window surface, and its destruction.

#include "qel/ui/vulkan/vulkan_presenter.h"

#include <algorithm>
#include <iterator>

#include "guest_output_bilinear_dither_fs.h"
#include "guest_output_bilinear_fs.h"
#include "guest_output_paint_vs.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/ui/surface.h"
#include "qel/ui/vulkan/vulkan_color_pass.h"

// Builds the presenter's Vulkan objects that do not depend on a swapchain, and releases them at
// the end. Create constructs the object and runs InitializeSurfaceIndependent, which goes in order
// of dependency: descriptor set layout, pipeline layout, shader modules, render pass, paint
// submissions, descriptor sets. A Vulkan call that fails is logged, its handle is left null and
// false is returned; Create then drops the half-built presenter, whose destructor skips the null
// handles. Painting relies on the bindings, push constant ranges and effect shader order fixed
// here.
QEL_DEFINE_BOOL(present_render_pass_clear, true, "UI/Presenter",
                "Clear render pass during presentation");
QEL_DEFINE_BOOL(vulkan_allow_present_mode_immediate, true, "UI/Vulkan",
                "Allow immediate present mode (no vsync)");
QEL_DEFINE_BOOL(vulkan_allow_present_mode_mailbox, true, "UI/Vulkan",
                "Allow mailbox present mode (triple buffering)");
QEL_DEFINE_BOOL(vulkan_allow_present_mode_fifo_relaxed, true, "UI/Vulkan",
                "Allow FIFO relaxed present mode");
// Checked once for each paint that gets as far as presentation. While it is off the gathered sums
// are cleared, so switching it on at run time starts a new average.
QEL_DEFINE_BOOL(vulkan_present_timing_log, false, "UI/Vulkan",
                "Log averaged Vulkan host presentation timing")
    .lifecycle(qel::cvar::Lifecycle::kHotReload)
    .debug_only();
// The number of paints averaged into one log line. As it can change while running, the timing code
// compares with "at least", so a lowered value takes effect at the next counted paint.
QEL_DEFINE_UINT32(vulkan_present_timing_interval, 120, "UI/Vulkan",
                  "Number of presented frames per Vulkan timing log entry")
    .range(1, 10000)
    .lifecycle(qel::cvar::Lifecycle::kHotReload)
    .debug_only();

namespace qel::ui::vulkan {

namespace {

// The vertex stage owns bytes 0 to 15 and the fragment stage bytes 16 to 31. The ranges do not
// overlap, so each stage can be pushed by itself, and the total of 32 bytes is well below the 128
// that Vulkan guarantees. The paint code pushes at the same offsets and must change along with
// these.
constexpr std::uint32_t kVertexPushConstantsSize = 16;
constexpr std::uint32_t kFragmentPushConstantsOffset = 16;
constexpr std::uint32_t kFragmentPushConstantsSize = 16;

}  // namespace

// Gives a bit mask of surface types, zero when none can be used. Both the general and the Xlib
// surface extension are needed, as the second builds on the first.
std::uint32_t VulkanPresenter::GetSurfaceTypesSupportedByInstance(
    const VulkanInstance::Extensions& instance_extensions) {
  if (!instance_extensions.khr_surface || !instance_extensions.khr_xlib_surface) {
    return 0;
  }
  return Surface::TypeBit(Surface::TypeIndex::kXlibWindow);
}

// Adds the device's side to the instance's answer: without the swapchain extension no surface
// could be presented to, whatever the instance supports.
std::uint32_t VulkanPresenter::GetSupportedSurfaceTypes() const {
  if (!vulkan_device_->extensions().khr_swapchain) return 0;
  return GetSurfaceTypesSupportedByInstance(vulkan_device_->vulkan_instance()->extensions());
}

// Returns null if any step of the setup fails. The unique_ptr already owns the presenter by then,
// so its destructor frees whatever had been created up to that point.
std::unique_ptr<VulkanPresenter> VulkanPresenter::Create(HostGpuLossCallback host_gpu_loss_callback,
                                                         const VulkanDevice* vulkan_device,
                                                         const UISamplers* ui_samplers) {
  std::unique_ptr<VulkanPresenter> presenter(
      new VulkanPresenter(std::move(host_gpu_loss_callback), vulkan_device, ui_samplers));
  if (!presenter->InitializeSurfaceIndependent()) return nullptr;
  return presenter;
}

// Stops at the first failure without undoing the earlier steps; that is left to the destructor.
// This is why each failing call writes a null handle before returning: the destructor tells by it
// what exists.
bool VulkanPresenter::InitializeSurfaceIndependent() {
  const VulkanDevice::Functions& dfn = vulkan_device_->functions();
  const VkDevice device = vulkan_device_->device();

  // The guest output through an immutable linear clamping sampler.
  VkSampler sampler = ui_samplers_->sampler(UISamplers::kLinearClamp);
  // Binding 0 is the image, which changes with the guest output, and binding 1 the sampler, which
  // is fixed in the layout. Painting therefore writes binding 0 alone when it points a set at
  // another image.
  VkDescriptorSetLayoutBinding bindings[2] = {};
  bindings[0].binding = 0;
  bindings[0].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
  bindings[0].descriptorCount = 1;
  bindings[0].stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
  bindings[1].binding = 1;
  bindings[1].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
  bindings[1].descriptorCount = 1;
  bindings[1].stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
  // Only read during the layout's creation, so the address of a local is enough. The sampler
  // itself has to outlive the layout and belongs to the UI samplers, so it is not destroyed here.
  bindings[1].pImmutableSamplers = &sampler;
  VkDescriptorSetLayoutCreateInfo set_layout_info = {};
  set_layout_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  set_layout_info.bindingCount = 2;
  set_layout_info.pBindings = bindings;
  if (dfn.vkCreateDescriptorSetLayout(device, &set_layout_info, nullptr,
                                      &guest_output_image_descriptor_set_layout_) != VK_SUCCESS) {
    guest_output_image_descriptor_set_layout_ = VK_NULL_HANDLE;
    QEL_LOG_ERROR(log::core(),
                  "VulkanPresenter: Failed to create the guest output image descriptor set layout");
    return false;
  }

  // One range per stage, matching the constants above. A push must name the stages of the range it
  // writes, which is why painting makes two separate calls.
  VkPushConstantRange push_constants[2] = {};
  push_constants[0].stageFlags = VK_SHADER_STAGE_VERTEX_BIT;
  push_constants[0].offset = 0;
  push_constants[0].size = kVertexPushConstantsSize;
  push_constants[1].stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
  push_constants[1].offset = kFragmentPushConstantsOffset;
  push_constants[1].size = kFragmentPushConstantsSize;
  VkPipelineLayoutCreateInfo pipeline_layout_info = {};
  pipeline_layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  pipeline_layout_info.setLayoutCount = 1;
  pipeline_layout_info.pSetLayouts = &guest_output_image_descriptor_set_layout_;
  pipeline_layout_info.pushConstantRangeCount = 2;
  pipeline_layout_info.pPushConstantRanges = push_constants;
  if (dfn.vkCreatePipelineLayout(device, &pipeline_layout_info, nullptr,
                                 &guest_output_paint_pipeline_layout_) != VK_SUCCESS) {
    guest_output_paint_pipeline_layout_ = VK_NULL_HANDLE;
    QEL_LOG_ERROR(log::core(),
                  "VulkanPresenter: Failed to create a guest output presentation pipeline layout "
                  "with {} bytes of push constants",
                  kFragmentPushConstantsOffset + kFragmentPushConstantsSize);
    return false;
  }

  // The size is in bytes, as Vulkan expects, although the code is passed as 32-bit words. The
  // module is written through the reference, straight into the member that the destructor looks
  // at.
  auto create_shader = [&](const std::uint32_t* code, std::size_t size, VkShaderModule& module) {
    VkShaderModuleCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    info.codeSize = size;
    info.pCode = code;
    if (dfn.vkCreateShaderModule(device, &info, nullptr, &module) != VK_SUCCESS) {
      module = VK_NULL_HANDLE;
      return false;
    }
    return true;
  };
  if (!create_shader(guest_output_paint_vs, sizeof(guest_output_paint_vs),
                     guest_output_paint_vs_)) {
    QEL_LOG_ERROR(log::core(),
                  "VulkanPresenter: Failed to create the guest output presentation vertex shader "
                  "module");
    return false;
  }
  // Indexed by the numeric value of the paint effect: CreateGuestOutputPaintPipeline picks its
  // module with the same index, so the order here must follow the enumeration. The sizes are taken
  // here, where the arrays are still arrays; from the stored pointers they could not be recovered.
  const std::pair<const std::uint32_t*, std::size_t> fragment_shaders[kEffectCount] = {
      {guest_output_bilinear_fs, sizeof(guest_output_bilinear_fs)},
      {guest_output_bilinear_dither_fs, sizeof(guest_output_bilinear_dither_fs)},
  };
  // Modules created before a failing one stay in the array for the destructor.
  for (std::size_t effect = 0; effect < kEffectCount; ++effect) {
    if (!create_shader(fragment_shaders[effect].first, fragment_shaders[effect].second,
                       guest_output_paint_fs_[effect])) {
      QEL_LOG_ERROR(log::core(),
                    "VulkanPresenter: Failed to create the guest output painting shader module "
                    "for effect {}",
                    effect);
      return false;
    }
  }

  // The previous step's reads finish before the image is written, and this
  // step's writes before the next one reads.
  util::ColorRenderPassDesc intermediate;
  intermediate.format = kIntermediateFormat;
  // The pass itself moves the image to the layout in which a fragment shader samples it, so no
  // separate layout barrier is needed after it.
  intermediate.final_layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  intermediate.before = {VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT,
                         VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT};
  intermediate.after = {VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                        VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                        VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT};
  guest_output_intermediate_render_pass_ = util::CreateColorRenderPass(vulkan_device_, intermediate);
  if (guest_output_intermediate_render_pass_ == VK_NULL_HANDLE) {
    QEL_LOG_ERROR(log::core(),
                  "VulkanPresenter: Failed to create the guest output intermediate image render "
                  "pass");
    return false;
  }

  // One set of per-paint objects for each paint that may be in flight. Submission::Create has
  // already logged the reason when it returns null.
  for (std::unique_ptr<PaintContext::Submission>& submission : paint_context_.submissions) {
    submission = PaintContext::Submission::Create(vulkan_device_);
    if (!submission) return false;
  }

  // Each set takes one descriptor of each type, so the pool holds exactly as many as there are
  // paints in flight. The sampler is counted too, although it is immutable.
  VkDescriptorPoolSize pool_sizes[2] = {
      {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, kPaintSubmissionCount},
      {VK_DESCRIPTOR_TYPE_SAMPLER, kPaintSubmissionCount},
  };
  VkDescriptorPoolCreateInfo pool_info = {};
  pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  pool_info.maxSets = kPaintSubmissionCount;
  pool_info.poolSizeCount = 2;
  pool_info.pPoolSizes = pool_sizes;
  if (dfn.vkCreateDescriptorPool(device, &pool_info, nullptr,
                                 &paint_context_.guest_output_descriptor_pool) != VK_SUCCESS) {
    paint_context_.guest_output_descriptor_pool = VK_NULL_HANDLE;
    QEL_LOG_ERROR(log::core(),
                  "VulkanPresenter: Failed to create the guest output painting descriptor pool");
    return false;
  }
  // The allocation reads one layout per set, so the same handle is repeated for each.
  VkDescriptorSetLayout set_layouts[kPaintSubmissionCount];
  std::fill(std::begin(set_layouts), std::end(set_layouts),
            guest_output_image_descriptor_set_layout_);
  VkDescriptorSetAllocateInfo set_info = {};
  set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  set_info.descriptorPool = paint_context_.guest_output_descriptor_pool;
  set_info.descriptorSetCount = kPaintSubmissionCount;
  set_info.pSetLayouts = set_layouts;
  if (dfn.vkAllocateDescriptorSets(device, &set_info,
                                   paint_context_.guest_output_descriptor_sets.data()) !=
      VK_SUCCESS) {
    // Clears the whole array, so that no element is left holding a handle from the failed call.
    // Sets that were allocated are not freed one by one but go with their pool.
    paint_context_.guest_output_descriptor_sets = {};
    QEL_LOG_ERROR(log::core(),
                  "VulkanPresenter: Failed to allocate the guest output painting descriptor sets");
    return false;
  }

  // Comes last, once all the Vulkan objects above exist; its result decides whether Create
  // succeeds.
  return InitializeCommonSurfaceIndependent();
}

// The same two steps as for the presenter: a failed Initialize returns null, and the destructor
// releases the part that was created.
std::unique_ptr<VulkanPresenter::PaintContext::Submission>
VulkanPresenter::PaintContext::Submission::Create(const VulkanDevice* vulkan_device) {
  std::unique_ptr<Submission> submission(new Submission(vulkan_device));
  if (!submission->Initialize()) return nullptr;
  return submission;
}

// Creates what a paint needs for itself: the semaphore signalled by the image acquisition, and a
// command pool with its single command buffer. The pool has to come before the buffer that is
// allocated from it.
bool VulkanPresenter::PaintContext::Submission::Initialize() {
  const VulkanDevice::Functions& dfn = vulkan_device_->functions();
  const VkDevice device = vulkan_device_->device();
  VkSemaphoreCreateInfo semaphore_info = {};
  semaphore_info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
  if (dfn.vkCreateSemaphore(device, &semaphore_info, nullptr, &acquire_semaphore_) !=
      VK_SUCCESS) {
    acquire_semaphore_ = VK_NULL_HANDLE;
    QEL_LOG_ERROR(log::core(),
                  "VulkanPresenter: Failed to create a swapchain image acquisition semaphore");
    return false;
  }
  VkCommandPoolCreateInfo pool_info = {};
  pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  // Buffers of this pool cannot be reset singly, as the flag for that is not set. Painting resets
  // the whole pool instead, which is why each submission has a pool of its own.
  pool_info.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
  pool_info.queueFamilyIndex = vulkan_device_->queue_family_graphics_compute();
  if (dfn.vkCreateCommandPool(device, &pool_info, nullptr, &command_pool_) != VK_SUCCESS) {
    command_pool_ = VK_NULL_HANDLE;
    QEL_LOG_ERROR(log::core(),
                  "VulkanPresenter: Failed to create a command pool for drawing to a swapchain");
    return false;
  }
  VkCommandBufferAllocateInfo buffer_info = {};
  buffer_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  buffer_info.commandPool = command_pool_;
  buffer_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  buffer_info.commandBufferCount = 1;
  if (dfn.vkAllocateCommandBuffers(device, &buffer_info, &command_buffer_) != VK_SUCCESS) {
    command_buffer_ = VK_NULL_HANDLE;
    QEL_LOG_ERROR(log::core(),
                  "VulkanPresenter: Failed to allocate a command buffer for drawing to a "
                  "swapchain");
    return false;
  }
  return true;
}

// The GPU must be done with the command buffer and the semaphore by now, as nothing here waits for
// it.
VulkanPresenter::PaintContext::Submission::~Submission() {
  const VulkanDevice::Functions& dfn = vulkan_device_->functions();
  const VkDevice device = vulkan_device_->device();
  // The pool takes its command buffer with it.
  if (command_pool_) dfn.vkDestroyCommandPool(device, command_pool_, nullptr);
  if (acquire_semaphore_) dfn.vkDestroySemaphore(device, acquire_semaphore_, nullptr);
}

// Nothing the GPU may still use can be destroyed, so the swapchain teardown and the shutdown of
// both trackers come before any other handle. The rest goes in the reverse order of its creation.
// The paint submissions are members and follow after this body has run.
VulkanPresenter::~VulkanPresenter() {
  const VulkanDevice::Functions& dfn = vulkan_device_->functions();
  const VkDevice device = vulkan_device_->device();
  paint_context_.DestroySwapchainAndVulkanSurface();
  ui_submission_tracker_.Shutdown();
  guest_output_image_refresher_submission_tracker_.Shutdown();
  // Holds the acquisition semaphores that PaintAndPresentImpl replaced after a failed submission.
  // They could not be reused, and were kept until here.
  for (VkSemaphore semaphore : paint_context_.retired_swapchain_present_semaphores) {
    dfn.vkDestroySemaphore(device, semaphore, nullptr);
  }
  paint_context_.retired_swapchain_present_semaphores.clear();
  if (paint_context_.swapchain_render_pass) {
    dfn.vkDestroyRenderPass(device, paint_context_.swapchain_render_pass, nullptr);
  }
  // Needs no null check: an entry is added to the list only after its pool and buffer have been
  // created and recording has begun.
  for (const PaintContext::UISetupCommandBuffer& buffer :
       paint_context_.ui_setup_command_buffers) {
    dfn.vkDestroyCommandPool(device, buffer.command_pool, nullptr);
  }
  // Takes the descriptor sets with it.
  if (paint_context_.guest_output_descriptor_pool) {
    dfn.vkDestroyDescriptorPool(device, paint_context_.guest_output_descriptor_pool, nullptr);
  }
  // Pipelines are created at the first paint that needs them, so an effect that was never drawn
  // has null handles here.
  for (const PaintContext::GuestOutputPaintPipeline& pipeline :
       paint_context_.guest_output_paint_pipelines) {
    if (pipeline.swapchain_pipeline) {
      dfn.vkDestroyPipeline(device, pipeline.swapchain_pipeline, nullptr);
    }
    if (pipeline.intermediate_pipeline) {
      dfn.vkDestroyPipeline(device, pipeline.intermediate_pipeline, nullptr);
    }
  }
  if (guest_output_intermediate_render_pass_) {
    dfn.vkDestroyRenderPass(device, guest_output_intermediate_render_pass_, nullptr);
  }
  for (VkShaderModule module : guest_output_paint_fs_) {
    if (module) dfn.vkDestroyShaderModule(device, module, nullptr);
  }
  if (guest_output_paint_vs_) dfn.vkDestroyShaderModule(device, guest_output_paint_vs_, nullptr);
  if (guest_output_paint_pipeline_layout_) {
    dfn.vkDestroyPipelineLayout(device, guest_output_paint_pipeline_layout_, nullptr);
  }
  if (guest_output_image_descriptor_set_layout_) {
    dfn.vkDestroyDescriptorSetLayout(device, guest_output_image_descriptor_set_layout_, nullptr);
  }
}

}  // namespace qel::ui::vulkan
