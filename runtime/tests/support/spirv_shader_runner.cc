#include "qel_test/spirv_shader_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

#include "qel/ui/vulkan/vulkan_util.h"
#include "qel_test/vulkan_environment.h"

namespace qel::test {

namespace {

namespace util = ui::vulkan::util;
using ui::vulkan::VulkanDevice;

constexpr VkDeviceSize kSystemConstantsSize = 512;
constexpr VkDeviceSize kFloatConstantsSize = 256 * 16;
constexpr VkDeviceSize kBoolLoopConstantsSize = 40 * 4;
constexpr VkDeviceSize kFetchConstantsSize = 192 * 4;
constexpr std::uint32_t kMinSharedMemoryWords = 1024;

// Destroys what a run made, last made first.
class Cleanup {
 public:
  ~Cleanup() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
      (*it)();
    }
  }
  void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

struct MappedBuffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  std::uint32_t memory_type = 0;
  VkDeviceSize memory_size = 0;
  void* mapping = nullptr;
};

bool CreateMappedBuffer(const VulkanDevice& device, VkDeviceSize size, VkBufferUsageFlags usage,
                        util::MemoryPurpose purpose, const void* data, std::size_t data_size,
                        MappedBuffer& out, Cleanup& cleanup) {
  const VulkanDevice::Functions& dfn = device.functions();
  if (!util::CreateDedicatedAllocationBuffer(&device, size, usage, purpose, out.buffer,
                                             out.memory, &out.memory_type, &out.memory_size)) {
    return false;
  }
  VkDevice vk_device = device.device();
  MappedBuffer made = out;
  cleanup.Add([&dfn, vk_device, made] {
    dfn.vkDestroyBuffer(vk_device, made.buffer, nullptr);
    dfn.vkFreeMemory(vk_device, made.memory, nullptr);
  });
  if (dfn.vkMapMemory(vk_device, out.memory, 0, VK_WHOLE_SIZE, 0, &out.mapping) != VK_SUCCESS) {
    return false;
  }
  std::memset(out.mapping, 0, std::size_t(size));
  if (data_size) {
    std::memcpy(out.mapping, data, std::min(data_size, std::size_t(size)));
  }
  util::FlushMappedMemoryRange(&device, out.memory, out.memory_type, 0, out.memory_size);
  return true;
}

}  // namespace

std::unique_ptr<SpirvShaderRunner> SpirvShaderRunner::Create() {
  VulkanEnvironment::Get();
  std::unique_ptr<SpirvShaderRunner> runner(new SpirvShaderRunner);
  runner->device_ = CreateVulkanTestDevice(true, false);
  if (!runner->device_.device) {
    ADD_FAILURE() << "No lavapipe device for the shader runner";
    return nullptr;
  }
  return runner;
}

SpirvShaderRunner::~SpirvShaderRunner() = default;

bool SpirvShaderRunner::Dispatch(const std::vector<std::uint32_t>& module,
                                 std::uint32_t shared_memory_blocks, SpirvShaderInputs& inputs,
                                 std::uint32_t group_count_x, std::string& error) {
  const VulkanDevice& dev = *device_.device;
  const VulkanDevice::Functions& dfn = dev.functions();
  VkDevice vk_device = dev.device();
  Cleanup cleanup;
  auto fail = [&error](const char* what) {
    error = what;
    return false;
  };

  // Buffers.
  if (inputs.shared_memory.size() < kMinSharedMemoryWords) {
    inputs.shared_memory.resize(kMinSharedMemoryWords);
  }
  MappedBuffer shared_memory, system_constants, float_constants, bool_loop_constants,
      fetch_constants;
  if (!CreateMappedBuffer(dev, inputs.shared_memory.size() * 4,
                          VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, util::MemoryPurpose::kReadback,
                          inputs.shared_memory.data(), inputs.shared_memory.size() * 4,
                          shared_memory, cleanup) ||
      !CreateMappedBuffer(dev, kSystemConstantsSize, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT,
                          util::MemoryPurpose::kUpload, inputs.system_constants.data(),
                          inputs.system_constants.size(), system_constants, cleanup) ||
      !CreateMappedBuffer(dev, kFloatConstantsSize, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT,
                          util::MemoryPurpose::kUpload, inputs.float_constants.data(),
                          inputs.float_constants.size() * 4, float_constants, cleanup) ||
      !CreateMappedBuffer(dev, kBoolLoopConstantsSize, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT,
                          util::MemoryPurpose::kUpload, inputs.bool_loop_constants.data(),
                          kBoolLoopConstantsSize, bool_loop_constants, cleanup) ||
      !CreateMappedBuffer(dev, kFetchConstantsSize, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT,
                          util::MemoryPurpose::kUpload, inputs.fetch_constants.data(),
                          kFetchConstantsSize, fetch_constants, cleanup)) {
    return fail("buffer creation failed");
  }

  // Set layouts, pool and sets.
  VkDescriptorSetLayoutBinding shared_memory_binding = {};
  shared_memory_binding.binding = 0;
  shared_memory_binding.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  shared_memory_binding.descriptorCount = shared_memory_blocks;
  shared_memory_binding.stageFlags = VK_SHADER_STAGE_ALL;
  std::array<VkDescriptorSetLayoutBinding, 5> constant_bindings = {};
  for (std::uint32_t i = 0; i < 5; ++i) {
    constant_bindings[i].binding = i;
    constant_bindings[i].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    constant_bindings[i].descriptorCount = 1;
    constant_bindings[i].stageFlags = VK_SHADER_STAGE_ALL;
  }
  std::array<VkDescriptorSetLayout, 2> set_layouts = {};
  for (std::uint32_t i = 0; i < 2; ++i) {
    VkDescriptorSetLayoutCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    info.bindingCount = i ? 5 : 1;
    info.pBindings = i ? constant_bindings.data() : &shared_memory_binding;
    if (dfn.vkCreateDescriptorSetLayout(vk_device, &info, nullptr, &set_layouts[i]) !=
        VK_SUCCESS) {
      return fail("vkCreateDescriptorSetLayout failed");
    }
    VkDescriptorSetLayout layout = set_layouts[i];
    cleanup.Add([&dfn, vk_device, layout] {
      dfn.vkDestroyDescriptorSetLayout(vk_device, layout, nullptr);
    });
  }
  std::array<VkDescriptorPoolSize, 2> pool_sizes = {
      VkDescriptorPoolSize{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, shared_memory_blocks},
      VkDescriptorPoolSize{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 5}};
  VkDescriptorPoolCreateInfo pool_info = {};
  pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  pool_info.maxSets = 2;
  pool_info.poolSizeCount = 2;
  pool_info.pPoolSizes = pool_sizes.data();
  VkDescriptorPool pool;
  if (dfn.vkCreateDescriptorPool(vk_device, &pool_info, nullptr, &pool) != VK_SUCCESS) {
    return fail("vkCreateDescriptorPool failed");
  }
  cleanup.Add([&dfn, vk_device, pool] { dfn.vkDestroyDescriptorPool(vk_device, pool, nullptr); });
  VkDescriptorSetAllocateInfo set_info = {};
  set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  set_info.descriptorPool = pool;
  set_info.descriptorSetCount = 2;
  set_info.pSetLayouts = set_layouts.data();
  std::array<VkDescriptorSet, 2> sets;
  if (dfn.vkAllocateDescriptorSets(vk_device, &set_info, sets.data()) != VK_SUCCESS) {
    return fail("vkAllocateDescriptorSets failed");
  }
  std::vector<VkDescriptorBufferInfo> shared_memory_infos(
      shared_memory_blocks, VkDescriptorBufferInfo{shared_memory.buffer, 0, VK_WHOLE_SIZE});
  const MappedBuffer* constant_buffers[5] = {&system_constants, &float_constants,
                                             &float_constants, &bool_loop_constants,
                                             &fetch_constants};
  std::array<VkDescriptorBufferInfo, 5> constant_infos;
  for (std::uint32_t i = 0; i < 5; ++i) {
    constant_infos[i] = {constant_buffers[i]->buffer, 0, VK_WHOLE_SIZE};
  }
  std::array<VkWriteDescriptorSet, 6> writes = {};
  writes[0].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
  writes[0].dstSet = sets[0];
  writes[0].dstBinding = 0;
  writes[0].descriptorCount = shared_memory_blocks;
  writes[0].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  writes[0].pBufferInfo = shared_memory_infos.data();
  for (std::uint32_t i = 0; i < 5; ++i) {
    VkWriteDescriptorSet& write = writes[1 + i];
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = sets[1];
    write.dstBinding = i;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    write.pBufferInfo = &constant_infos[i];
  }
  dfn.vkUpdateDescriptorSets(vk_device, std::uint32_t(writes.size()), writes.data(), 0, nullptr);

  VkPipelineLayoutCreateInfo layout_info = {};
  layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  layout_info.setLayoutCount = 2;
  layout_info.pSetLayouts = set_layouts.data();
  VkPipelineLayout pipeline_layout;
  if (dfn.vkCreatePipelineLayout(vk_device, &layout_info, nullptr, &pipeline_layout) !=
      VK_SUCCESS) {
    return fail("vkCreatePipelineLayout failed");
  }
  cleanup.Add([&dfn, vk_device, pipeline_layout] {
    dfn.vkDestroyPipelineLayout(vk_device, pipeline_layout, nullptr);
  });
  VkPipeline pipeline = util::CreateComputePipeline(&dev, pipeline_layout, module.data(),
                                                    module.size() * 4);
  if (pipeline == VK_NULL_HANDLE) {
    return fail("compute pipeline creation failed");
  }
  cleanup.Add([&dfn, vk_device, pipeline] { dfn.vkDestroyPipeline(vk_device, pipeline, nullptr); });

  // Record, submit, wait.
  VkCommandPoolCreateInfo command_pool_info = {};
  command_pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  command_pool_info.queueFamilyIndex = dev.queue_family_graphics_compute();
  VkCommandPool command_pool;
  if (dfn.vkCreateCommandPool(vk_device, &command_pool_info, nullptr, &command_pool) !=
      VK_SUCCESS) {
    return fail("vkCreateCommandPool failed");
  }
  cleanup.Add([&dfn, vk_device, command_pool] {
    dfn.vkDestroyCommandPool(vk_device, command_pool, nullptr);
  });
  VkCommandBufferAllocateInfo command_buffer_info = {};
  command_buffer_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  command_buffer_info.commandPool = command_pool;
  command_buffer_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  command_buffer_info.commandBufferCount = 1;
  VkCommandBuffer command_buffer;
  if (dfn.vkAllocateCommandBuffers(vk_device, &command_buffer_info, &command_buffer) !=
      VK_SUCCESS) {
    return fail("vkAllocateCommandBuffers failed");
  }
  VkCommandBufferBeginInfo begin_info = {};
  begin_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin_info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  dfn.vkBeginCommandBuffer(command_buffer, &begin_info);
  dfn.vkCmdBindPipeline(command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
  dfn.vkCmdBindDescriptorSets(command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout, 0,
                              2, sets.data(), 0, nullptr);
  dfn.vkCmdDispatch(command_buffer, group_count_x, 1, 1);
  VkMemoryBarrier barrier = {};
  barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  dfn.vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                           VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0, nullptr, 0, nullptr);
  if (dfn.vkEndCommandBuffer(command_buffer) != VK_SUCCESS) {
    return fail("vkEndCommandBuffer failed");
  }
  VkFenceCreateInfo fence_info = {};
  fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  VkFence fence;
  if (dfn.vkCreateFence(vk_device, &fence_info, nullptr, &fence) != VK_SUCCESS) {
    return fail("vkCreateFence failed");
  }
  cleanup.Add([&dfn, vk_device, fence] { dfn.vkDestroyFence(vk_device, fence, nullptr); });
  VkSubmitInfo submit_info = {};
  submit_info.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit_info.commandBufferCount = 1;
  submit_info.pCommandBuffers = &command_buffer;
  {
    VulkanDevice::Queue::Acquisition queue =
        dev.AcquireQueue(dev.queue_family_graphics_compute(), 0);
    if (dfn.vkQueueSubmit(queue.queue, 1, &submit_info, fence) != VK_SUCCESS) {
      return fail("vkQueueSubmit failed");
    }
  }
  if (dfn.vkWaitForFences(vk_device, 1, &fence, VK_TRUE, UINT64_MAX) != VK_SUCCESS) {
    return fail("vkWaitForFences failed");
  }
  util::InvalidateMappedMemoryRange(&dev, shared_memory.memory, shared_memory.memory_type, 0,
                                    shared_memory.memory_size);
  std::memcpy(inputs.shared_memory.data(), shared_memory.mapping,
              inputs.shared_memory.size() * 4);
  return true;
}

}  // namespace qel::test
