#include "native_rhi_vulkan_test_util.h"

#include "nrhi_color_fs.h"
#include "nrhi_depth_only_fs.h"
#include "nrhi_fullscreen_vs.h"
#include "nrhi_sixteen_inputs_vs.h"

namespace qel::test {

namespace {

template <std::size_t kWords>
graphics::nrhi::ShaderDesc ShaderFrom(const std::uint32_t (&code)[kWords], std::uint32_t stage,
                                      const char* name) {
  graphics::nrhi::ShaderDesc desc;
  desc.stage = stage;
  desc.name = name;
  desc.entry_point = "main";
  desc.spirv_code = code;
  desc.spirv_size = sizeof(code);
  return desc;
}

template <std::size_t kWords>
std::vector<std::uint32_t> WordsOf(const std::uint32_t (&code)[kWords]) {
  return std::vector<std::uint32_t>(code, code + kWords);
}

}  // namespace

graphics::nrhi::ShaderDesc FullscreenVertexShader() {
  return ShaderFrom(nrhi_fullscreen_vs, graphics::nrhi::ShaderDesc::kStageVertex, "vs");
}

graphics::nrhi::ShaderDesc SixteenInputVertexShader() {
  return ShaderFrom(nrhi_sixteen_inputs_vs, graphics::nrhi::ShaderDesc::kStageVertex,
                    "vs_sixteen");
}

graphics::nrhi::ShaderDesc ColorPixelShader() {
  return ShaderFrom(nrhi_color_fs, graphics::nrhi::ShaderDesc::kStagePixel, "ps");
}

graphics::nrhi::ShaderDesc DepthOnlyPixelShader() {
  return ShaderFrom(nrhi_depth_only_fs, graphics::nrhi::ShaderDesc::kStagePixel, "ps_depth");
}

std::vector<std::vector<std::uint32_t>> NativeRhiTestShaderModules() {
  return {WordsOf(nrhi_fullscreen_vs), WordsOf(nrhi_sixteen_inputs_vs), WordsOf(nrhi_color_fs),
          WordsOf(nrhi_depth_only_fs)};
}

bool NativeRhiPipelineForTests(graphics::nrhi::Device* device, graphics::nrhi::Format color) {
  graphics::nrhi::BindingLayoutDesc layout_desc;
  layout_desc.params[0].kind = graphics::nrhi::BindingParamDesc::kKindConstantBuffer;
  layout_desc.param_count = 1;
  layout_desc.samplers[0].filter = graphics::nrhi::StaticSamplerDesc::kFilterLinear;
  layout_desc.sampler_count = 1;
  graphics::nrhi::BindingLayout* layout = device->CreateBindingLayout(layout_desc);
  graphics::nrhi::Shader* vertex = device->CreateShader(FullscreenVertexShader());
  graphics::nrhi::Shader* pixel = device->CreateShader(ColorPixelShader());
  if (!layout || !vertex || !pixel) return false;
  graphics::nrhi::GraphicsPipelineDesc desc;
  desc.binding_layout = layout;
  desc.vertex_shader = vertex;
  desc.pixel_shader = pixel;
  desc.color_format = color;
  graphics::nrhi::Pipeline* pipeline = device->CreateGraphicsPipeline(desc);
  // The pipeline keeps working without the shader objects.
  device->DestroyShader(pixel);
  return pipeline != nullptr;
}

NativeRhiTestProcessor::NativeRhiTestProcessor()
    : created_(CreateVulkanTestDevice(true, false)) {
  if (!created_.device) return;
  const ui::vulkan::VulkanDevice& device = *created_.device;
  VkCommandPoolCreateInfo pool_info = {};
  pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  pool_info.queueFamilyIndex = device.queue_family_graphics_compute();
  if (device.functions().vkCreateCommandPool(device.device(), &pool_info, nullptr,
                                             &command_pool_) != VK_SUCCESS) {
    command_pool_ = VK_NULL_HANDLE;
  }
}

NativeRhiTestProcessor::~NativeRhiTestProcessor() {
  if (!created_.device) return;
  WaitIdle();
  if (command_pool_) {
    created_.device->functions().vkDestroyCommandPool(created_.device->device(), command_pool_,
                                                      nullptr);
  }
}

void NativeRhiTestProcessor::Submit(const std::function<void(VkCommandBuffer)>& record) {
  const ui::vulkan::VulkanDevice& device = *created_.device;
  const ui::vulkan::VulkanDevice::Functions& f = device.functions();
  Submission submission;
  VkCommandBufferAllocateInfo allocate_info = {};
  allocate_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  allocate_info.commandPool = command_pool_;
  allocate_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  allocate_info.commandBufferCount = 1;
  f.vkAllocateCommandBuffers(device.device(), &allocate_info, &submission.command_buffer);
  VkCommandBufferBeginInfo begin_info = {};
  begin_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin_info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  f.vkBeginCommandBuffer(submission.command_buffer, &begin_info);
  if (record) record(submission.command_buffer);
  f.vkEndCommandBuffer(submission.command_buffer);
  VkFenceCreateInfo fence_info = {};
  fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  f.vkCreateFence(device.device(), &fence_info, nullptr, &submission.fence);
  VkSubmitInfo submit_info = {};
  submit_info.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit_info.commandBufferCount = 1;
  submit_info.pCommandBuffers = &submission.command_buffer;
  {
    ui::vulkan::VulkanDevice::Queue::Acquisition queue =
        device.AcquireQueue(device.queue_family_graphics_compute(), 0);
    f.vkQueueSubmit(queue.queue, 1, &submit_info, submission.fence);
  }
  pending_.push_back(submission);
  ++in_flight_;
}

void NativeRhiTestProcessor::WaitIdle() {
  const ui::vulkan::VulkanDevice& device = *created_.device;
  const ui::vulkan::VulkanDevice::Functions& f = device.functions();
  for (const Submission& submission : pending_) {
    f.vkWaitForFences(device.device(), 1, &submission.fence, VK_TRUE, UINT64_MAX);
    f.vkDestroyFence(device.device(), submission.fence, nullptr);
    // Completed first, as a processor does: a reader summing the two never
    // sees the current number go down.
    ++completed_;
    --in_flight_;
  }
  // The command buffers stay allocated until the pool goes.
  if (!pending_.empty()) f.vkResetCommandPool(device.device(), command_pool_, 0);
  pending_.clear();
}

void NativeRhiTestProcessor::SetSubmissionNumbers(std::uint64_t completed,
                                                  std::uint64_t in_flight) {
  completed_ = completed;
  in_flight_ = in_flight;
}

}  // namespace qel::test
