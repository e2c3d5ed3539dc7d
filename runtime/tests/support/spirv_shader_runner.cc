/*
 * Runs SPIR-V modules on a Vulkan test device and copies what they wrote back to the caller, so
 * that tests can compare shader results with expected numbers. Each run, a dispatch or one of
 * several draws, has its own Cleanup and Resources: PrepareResources uploads the inputs and builds
 * the pipeline layout, the run adds its targets and pipeline, and Submit records, submits and
 * waits. Results are read from mapped memory only after that wait. A failed run returns false with
 * a short text in the error string, and its objects are destroyed in reverse order either way.
 */
#include "qel_test/spirv_shader_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

#include "qel/ui/vulkan/vulkan_util.h"
#include "qel_test/vulkan_environment.h"
#include "spirv_runner_capture_fs.h"
#include "spirv_runner_capture_points_gs.h"
#include "spirv_runner_capture_triangles_gs.h"
#include "spirv_runner_interpolators_fs.h"
#include "spirv_runner_quad_vs.h"
#include "spirv_runner_tessellation_tcs.h"
#include "spirv_runner_tessellation_vs.h"

namespace qel::test {

namespace {

namespace util = ui::vulkan::util;
using ui::vulkan::VulkanDevice;

// Byte sizes of the uniform buffers: 512 for system constants, 4096 for float constants, 160 for
// bool and loop constants and 768 for fetch constants. They are fixed, whatever the caller
// supplies, so a shader block of that size is fully backed.
constexpr VkDeviceSize kSystemConstantsSize = 512;
constexpr VkDeviceSize kFloatConstantsSize = 256 * 16;
constexpr VkDeviceSize kBoolLoopConstantsSize = 40 * 4;
constexpr VkDeviceSize kFetchConstantsSize = 192 * 4;
// The floor of 1024 words, or 4096 bytes, keeps the guest memory buffer from having size zero when
// a test supplies no memory.
constexpr std::uint32_t kMinSharedMemoryWords = 1024;

// Destroys what a run made, last made first.
class Cleanup {
 public:
  // Runs on every way out of a run, early failures included. The reverse order is needed because
  // later objects refer to earlier ones: a view has to go before its image, and a pipeline before
  // the layout it was made with.
  ~Cleanup() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
      (*it)();
    }
  }
  // Add a step right after its object is created, or a later failure leaks it. Steps hold handles
  // by value, because the locals they come from may be reused by a loop or out of scope when the
  // step runs. The device's function table is held by reference and must outlive the run.
  void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

// A buffer with memory of its own that stays mapped until it is freed. The memory type and size
// are kept because flushing and invalidating need them. The struct does not own its handles; a
// Cleanup step destroys them.
struct MappedBuffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  std::uint32_t memory_type = 0;
  VkDeviceSize memory_size = 0;
  void* mapping = nullptr;
};

// The vertex and fragment stages of a draw pipeline, their modules
// destroyed by `cleanup`.
bool CreateShaderStages(const VulkanDevice& device, std::array<const std::uint32_t*, 2> codes,
                        std::array<std::size_t, 2> sizes,
                        std::array<VkPipelineShaderStageCreateInfo, 2>& stages,
                        Cleanup& cleanup) {
  const VulkanDevice::Functions& dfn = device.functions();
  VkDevice vk_device = device.device();
  // Index 0 is the vertex stage and index 1 the fragment stage in all three arrays.
  for (std::uint32_t i = 0; i < 2; ++i) {
    VkShaderModuleCreateInfo module_info = {};
    module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // Vulkan takes the size in bytes although the code pointer is to 32-bit words, so callers pass
    // word counts times 4, or sizeof for built-in modules.
    module_info.codeSize = sizes[i];
    module_info.pCode = codes[i];
    VkShaderModule module;
    if (dfn.vkCreateShaderModule(vk_device, &module_info, nullptr, &module) != VK_SUCCESS) {
      return false;
    }
    // If the second module fails, this step still destroys the first.
    cleanup.Add(
        [&dfn, vk_device, module] { dfn.vkDestroyShaderModule(vk_device, module, nullptr); });
    stages[i] = {};
    stages[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[i].stage = i ? VK_SHADER_STAGE_FRAGMENT_BIT : VK_SHADER_STAGE_VERTEX_BIT;
    stages[i].module = module;
    // Each module must therefore name its entry point main.
    stages[i].pName = "main";
  }
  return true;
}

// Creates a buffer, maps it, zeroes it and copies the data in. Data longer than the buffer is cut
// off; shorter data leaves zeros behind it. For example, 100 floats for the 4096-byte float
// constants fill 400 bytes and leave 3696 zero bytes. A data size of 0 allows a null pointer,
// which readback buffers use.
bool CreateMappedBuffer(const VulkanDevice& device, VkDeviceSize size, VkBufferUsageFlags usage,
                        util::MemoryPurpose purpose, const void* data, std::size_t data_size,
                        MappedBuffer& out, Cleanup& cleanup) {
  const VulkanDevice::Functions& dfn = device.functions();
  if (!util::CreateDedicatedAllocationBuffer(&device, size, usage, purpose, out.buffer,
                                             out.memory, &out.memory_type, &out.memory_size)) {
    return false;
  }
  VkDevice vk_device = device.device();
  // The step gets a copy of the handles because `out` belongs to the caller and may be gone when
  // the step runs.
  MappedBuffer made = out;
  // Registered before mapping, so that a failed map still releases the buffer and its memory.
  // Freeing the memory also ends the mapping, which is why nothing unmaps it.
  cleanup.Add([&dfn, vk_device, made] {
    dfn.vkDestroyBuffer(vk_device, made.buffer, nullptr);
    dfn.vkFreeMemory(vk_device, made.memory, nullptr);
  });
  if (dfn.vkMapMemory(vk_device, out.memory, 0, VK_WHOLE_SIZE, 0, &out.mapping) != VK_SUCCESS) {
    return false;
  }
  // Fresh memory has undefined contents; zeroing it makes the part that the data does not cover
  // predictable.
  std::memset(out.mapping, 0, std::size_t(size));
  if (data_size) {
    std::memcpy(out.mapping, data, std::min(data_size, std::size_t(size)));
  }
  // Memory that is not host-coherent needs a flush before the device can see these writes. The
  // range is the allocation's size, which can be larger than the buffer's.
  util::FlushMappedMemoryRange(&device, out.memory, out.memory_type, 0, out.memory_size);
  return true;
}

}  // namespace

// What one run shares between its preparation, recording and submission. The run must set the
// cleanup pointer before calling PrepareResources. The handles are borrowed: Cleanup steps destroy
// them, and this struct releases nothing itself.
struct SpirvShaderRunner::Resources {
  Cleanup* cleanup = nullptr;
  MappedBuffer shared_memory;
  // Index 0 is the set for guest memory and index 1 the set for the constants, which are also
  // their set numbers in the shaders.
  std::array<VkDescriptorSetLayout, 2> set_layouts = {};
  std::array<VkDescriptorSet, 2> sets = {};
  VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
  // Sets 2 and 3 when the run has textures, and what is recorded before
  // the run's own commands (the uploads).
  std::vector<VkDescriptorSetLayout> texture_set_layouts;
  // Meaningful only when texture_set_layouts is not empty.
  std::array<VkDescriptorSet, 2> texture_sets = {};
  // Empty for a run without textures, so Submit tests it before calling it.
  std::function<void(VkCommandBuffer)> record_before;
};

// Binds sets 0 and 1, then sets 2 and 3 if the pipeline layout has them. Binding a set number
// beyond the layout's count is invalid in Vulkan, hence the test. The bind point must be that of
// the pipeline used by the following dispatch or draw.
void SpirvShaderRunner::BindSets(VkCommandBuffer command_buffer, VkPipelineBindPoint bind_point,
                                 const Resources& resources) const {
  const VulkanDevice::Functions& dfn = device_.device->functions();
  dfn.vkCmdBindDescriptorSets(command_buffer, bind_point, resources.pipeline_layout, 0, 2,
                              resources.sets.data(), 0, nullptr);
  if (!resources.texture_set_layouts.empty()) {
    dfn.vkCmdBindDescriptorSets(command_buffer, bind_point, resources.pipeline_layout, 2, 2,
                                resources.texture_sets.data(), 0, nullptr);
  }
}

// Returns null, after recording a test failure, when no device can be made, so callers have to
// check the result before using it. Later runs share this one device.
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

// Fills `resources` with the buffers, descriptor sets and pipeline layout that dispatches and
// draws have in common. The inputs are not const because guest memory may be enlarged. The block
// count is the length of the shader's array of guest memory buffers and must be at least 1. On
// failure, whatever was made so far is left to the cleanup.
bool SpirvShaderRunner::PrepareResources(std::uint32_t shared_memory_blocks,
                                         SpirvShaderInputs& inputs, Resources& resources,
                                         std::string& error) {
  const VulkanDevice& dev = *device_.device;
  const VulkanDevice::Functions& dfn = dev.functions();
  VkDevice vk_device = dev.device();
  Cleanup& cleanup = *resources.cleanup;
  auto fail = [&error](const char* what) {
    error = what;
    return false;
  };
  // Buffers.
  if (inputs.shared_memory.size() < kMinSharedMemoryWords) {
    // The caller's own vector grows, with zeros added. It then has the same size as the buffer, so
    // the copy back after the run fits.
    inputs.shared_memory.resize(kMinSharedMemoryWords);
  }
  MappedBuffer& shared_memory = resources.shared_memory;
  MappedBuffer system_constants, float_constants, bool_loop_constants,
      fetch_constants;
  // Guest memory uses readback memory because the host reads it after the run; the constants
  // travel just to the device and use upload memory. The chain stops at the first failure. Bool,
  // loop and fetch constants are copied at full size, so their containers must hold 160 and 768
  // bytes, while system and float constants may be shorter.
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
  // One binding holds an array of buffers, one element per block, which the shader indexes.
  shared_memory_binding.descriptorCount = shared_memory_blocks;
  // Visible to all stages, so the same layout serves compute, vertex, tessellation, geometry and
  // fragment modules.
  shared_memory_binding.stageFlags = VK_SHADER_STAGE_ALL;
  std::array<VkDescriptorSetLayoutBinding, 5> constant_bindings = {};
  // Bindings 0 to 4 of set 1 are, in order, system constants, float constants twice, bool and loop
  // constants, and fetch constants.
  for (std::uint32_t i = 0; i < 5; ++i) {
    constant_bindings[i].binding = i;
    constant_bindings[i].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    constant_bindings[i].descriptorCount = 1;
    constant_bindings[i].stageFlags = VK_SHADER_STAGE_ALL;
  }
  std::array<VkDescriptorSetLayout, 2>& set_layouts = resources.set_layouts;
  for (std::uint32_t i = 0; i < 2; ++i) {
    VkDescriptorSetLayoutCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    // The first pass describes set 0 with its one binding, the second set 1 with its five.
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
  // The pool holds exactly what the two sets need. With 4 blocks that is 4 storage and 5 uniform
  // descriptors, so a new binding in either set has to be counted here too.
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
  // Destroying the pool frees its sets, so the sets need no step of their own.
  cleanup.Add([&dfn, vk_device, pool] { dfn.vkDestroyDescriptorPool(vk_device, pool, nullptr); });
  VkDescriptorSetAllocateInfo set_info = {};
  set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  set_info.descriptorPool = pool;
  set_info.descriptorSetCount = 2;
  set_info.pSetLayouts = set_layouts.data();
  std::array<VkDescriptorSet, 2>& sets = resources.sets;
  if (dfn.vkAllocateDescriptorSets(vk_device, &set_info, sets.data()) != VK_SUCCESS) {
    return fail("vkAllocateDescriptorSets failed");
  }
  // Without a block size, each array element covers the whole buffer, and the blocks all show the
  // same memory.
  std::vector<VkDescriptorBufferInfo> shared_memory_infos(
      shared_memory_blocks, VkDescriptorBufferInfo{shared_memory.buffer, 0, VK_WHOLE_SIZE});
  // With a block size, the elements are consecutive slices. Two blocks of 512 words over 1024
  // words give slices at bytes 0 and 2048, each 2048 bytes long. The offsets must also meet the
  // device's alignment for storage buffers.
  if (inputs.shared_memory_block_words) {
    VkDeviceSize block_bytes = VkDeviceSize(inputs.shared_memory_block_words) * 4;
    // Three blocks of 512 words need 6144 bytes and are refused when the memory has 4096. The
    // product is computed in 64 bits, so large blocks do not wrap.
    if (block_bytes * shared_memory_blocks > inputs.shared_memory.size() * 4) {
      return fail("guest memory smaller than its blocks");
    }
    for (std::uint32_t i = 0; i < shared_memory_blocks; ++i) {
      shared_memory_infos[i] = {shared_memory.buffer, block_bytes * i, block_bytes};
    }
  }
  // The position in this array is the binding number. Bindings 1 and 2 both point to the float
  // constants, so a module reads the same values through either of them.
  const MappedBuffer* constant_buffers[5] = {&system_constants, &float_constants,
                                             &float_constants, &bool_loop_constants,
                                             &fetch_constants};
  std::array<VkDescriptorBufferInfo, 5> constant_infos;
  for (std::uint32_t i = 0; i < 5; ++i) {
    constant_infos[i] = {constant_buffers[i]->buffer, 0, VK_WHOLE_SIZE};
  }
  // One write covers the whole guest memory array; the other five cover one constant buffer each.
  std::array<VkWriteDescriptorSet, 6> writes = {};
  writes[0].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
  writes[0].dstSet = sets[0];
  writes[0].dstBinding = 0;
  writes[0].descriptorCount = shared_memory_blocks;
  writes[0].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  // The writes store pointers, so the info arrays must stay alive and unresized until the update
  // call below.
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

  // Has to come before the pipeline layout, which needs the layouts of the texture sets. It
  // reports its own error text, so none is set here.
  if (!PrepareTextures(inputs, resources, error)) {
    return false;
  }
  // The position in this list is the set number: two layouts without textures, four with them.
  // Guest memory and constants therefore keep sets 0 and 1 in both cases.
  std::vector<VkDescriptorSetLayout> all_set_layouts(set_layouts.begin(), set_layouts.end());
  all_set_layouts.insert(all_set_layouts.end(), resources.texture_set_layouts.begin(),
                         resources.texture_set_layouts.end());
  VkPipelineLayoutCreateInfo layout_info = {};
  layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  layout_info.setLayoutCount = std::uint32_t(all_set_layouts.size());
  layout_info.pSetLayouts = all_set_layouts.data();
  VkPipelineLayout& pipeline_layout = resources.pipeline_layout;
  if (dfn.vkCreatePipelineLayout(vk_device, &layout_info, nullptr, &pipeline_layout) !=
      VK_SUCCESS) {
    return fail("vkCreatePipelineLayout failed");
  }
  cleanup.Add([&dfn, vk_device, pipeline_layout] {
    dfn.vkDestroyPipelineLayout(vk_device, pipeline_layout, nullptr);
  });
  return true;
}

// Records the uploads, the run's commands and a barrier for the host into one command buffer,
// submits it and waits for the device. On success the guest memory mapping can be read. A run with
// a readback buffer of its own still has to invalidate that buffer.
bool SpirvShaderRunner::Submit(Resources& resources,
                               const std::function<void(VkCommandBuffer)>& record,
                               std::string& error) {
  const VulkanDevice& dev = *device_.device;
  const VulkanDevice::Functions& dfn = dev.functions();
  VkDevice vk_device = dev.device();
  Cleanup& cleanup = *resources.cleanup;
  auto fail = [&error](const char* what) {
    error = what;
    return false;
  };
  // Record, submit, wait.
  VkCommandPoolCreateInfo command_pool_info = {};
  command_pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  // The pool's family must be the one whose queue receives the submission below.
  command_pool_info.queueFamilyIndex = dev.queue_family_graphics_compute();
  VkCommandPool command_pool;
  if (dfn.vkCreateCommandPool(vk_device, &command_pool_info, nullptr, &command_pool) !=
      VK_SUCCESS) {
    return fail("vkCreateCommandPool failed");
  }
  // Destroying the pool also frees the command buffer. The step is added after those of the
  // pipeline and images, so the command buffer goes before the objects it refers to.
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
  // The uploads come first because the run's commands sample the textures, and because their
  // copies and layout changes are not allowed inside the render pass that a draw opens.
  if (resources.record_before) {
    resources.record_before(command_buffer);
  }
  record(command_buffer);
  // Waiting for the fence does not by itself make device writes visible to the host. This barrier
  // covers shader writes to guest memory and the image copies into readback buffers.
  VkMemoryBarrier barrier = {};
  barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  dfn.vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                           VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0, nullptr, 0, nullptr);
  // Recording commands return nothing, so an error met while recording shows up here.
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
    // The enclosing block gives the queue back right after the submission and before the wait, and
    // the queue is acquired a second time further down.
    VulkanDevice::Queue::Acquisition queue =
        dev.AcquireQueue(dev.queue_family_graphics_compute(), 0);
    if (dfn.vkQueueSubmit(queue.queue, 1, &submit_info, fence) != VK_SUCCESS) {
      return fail("vkQueueSubmit failed");
    }
  }
  // The timeout is effectively unlimited, so a module under test must terminate for the run to
  // return.
  if (dfn.vkWaitForFences(vk_device, 1, &fence, VK_TRUE, UINT64_MAX) != VK_SUCCESS) {
    return fail("vkWaitForFences failed");
  }
  // The validation layer retires the submission on a thread of its own,
  // which may still touch the fence after the wait: wait for the queue to
  // be idle before the run's objects go.
  auto queue_wait_idle = reinterpret_cast<PFN_vkQueueWaitIdle>(
      dev.vulkan_instance()->functions().vkGetDeviceProcAddr(vk_device, "vkQueueWaitIdle"));
  // If the function cannot be found, the run goes on with the fence wait alone.
  if (queue_wait_idle) {
    VulkanDevice::Queue::Acquisition queue =
        dev.AcquireQueue(dev.queue_family_graphics_compute(), 0);
    if (queue_wait_idle(queue.queue) != VK_SUCCESS) {
      return fail("vkQueueWaitIdle failed");
    }
  }
  // Discards stale cached data, so that the host reads what the device wrote. It belongs after the
  // waits; done earlier, it could miss later writes.
  util::InvalidateMappedMemoryRange(&dev, resources.shared_memory.memory,
                                    resources.shared_memory.memory_type, 0,
                                    resources.shared_memory.memory_size);
  return true;
}


// Runs a compute module over the given number of workgroups and copies guest memory back into the
// inputs. If the run fails, the caller's memory keeps its contents, apart from zeros that may have
// been appended.
bool SpirvShaderRunner::Dispatch(const std::vector<std::uint32_t>& module,
                                 std::uint32_t shared_memory_blocks, SpirvShaderInputs& inputs,
                                 std::uint32_t group_count_x, std::string& error,
                                 std::uint32_t group_count_y, std::uint32_t group_count_z) {
  const VulkanDevice& dev = *device_.device;
  const VulkanDevice::Functions& dfn = dev.functions();
  VkDevice vk_device = dev.device();
  // Declared ahead of the objects it will destroy; the pointer to it in `resources` stays valid
  // for the whole run.
  Cleanup cleanup;
  Resources resources;
  resources.cleanup = &cleanup;
  if (!PrepareResources(shared_memory_blocks, inputs, resources, error)) {
    return false;
  }
  // The module is held in words, while the pipeline helper is given its size in bytes.
  VkPipeline pipeline = util::CreateComputePipeline(&dev, resources.pipeline_layout,
                                                    module.data(), module.size() * 4);
  if (pipeline == VK_NULL_HANDLE) {
    error = "compute pipeline creation failed";
    return false;
  }
  cleanup.Add([&dfn, vk_device, pipeline] { dfn.vkDestroyPipeline(vk_device, pipeline, nullptr); });
  if (!Submit(resources,
              [&](VkCommandBuffer command_buffer) {
                dfn.vkCmdBindPipeline(command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
                // The sets must be bound before the dispatch, at the compute bind point, because
                // graphics and compute bindings are kept apart.
                BindSets(command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE, resources);
                dfn.vkCmdDispatch(command_buffer, group_count_x, group_count_y, group_count_z);
              },
              error)) {
    return false;
  }
  // Source and destination have equal sizes, since PrepareResources enlarged the vector before
  // creating the buffer from it.
  std::memcpy(inputs.shared_memory.data(), resources.shared_memory.mapping,
              inputs.shared_memory.size() * 4);
  return true;
}

// Tests a vertex module by its interpolators. Despite the name, a four-vertex strip is drawn; a
// built-in fragment module writes the interpolators to separate 1x1 targets, and targets[i]
// receives the four floats of target i. The module has to place its vertices so that they cover
// the single pixel, or the clear value comes back.
bool SpirvShaderRunner::DrawPoint(const std::vector<std::uint32_t>& vertex_module,
                                  std::uint32_t shared_memory_blocks, SpirvShaderInputs& inputs,
                                  std::array<std::array<float, 4>, kDrawTargets>& targets,
                                  std::string& error) {
  const VulkanDevice& dev = *device_.device;
  const VulkanDevice::Functions& dfn = dev.functions();
  VkDevice vk_device = dev.device();
  Cleanup cleanup;
  Resources resources;
  resources.cleanup = &cleanup;
  auto fail = [&error](const char* what) {
    error = what;
    return false;
  };
  if (!PrepareResources(shared_memory_blocks, inputs, resources, error)) {
    return false;
  }

  // One 1x1 RGBA32F target per interpolator, cleared to a value no case
  // produces.
  constexpr VkFormat kFormat = VK_FORMAT_R32G32B32A32_SFLOAT;
  std::array<VkImage, kDrawTargets> images;
  std::array<VkImageView, kDrawTargets> views;
  for (std::uint32_t i = 0; i < kDrawTargets; ++i) {
    VkImageCreateInfo image_info = {};
    image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    image_info.imageType = VK_IMAGE_TYPE_2D;
    image_info.format = kFormat;
    image_info.extent = {1, 1, 1};
    image_info.mipLevels = 1;
    image_info.arrayLayers = 1;
    image_info.samples = VK_SAMPLE_COUNT_1_BIT;
    image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Each image is first drawn to and then copied from, and Vulkan requires both uses to be
    // declared at creation.
    image_info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    image_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkDeviceMemory memory;
    if (!util::CreateDedicatedAllocationImage(&dev, image_info, util::MemoryPurpose::kDeviceLocal,
                                              images[i], memory)) {
      return fail("image creation failed");
    }
    // A plain copy of the handle, since the step cannot capture an array element by name.
    VkImage image = images[i];
    cleanup.Add([&dfn, vk_device, image, memory] {
      dfn.vkDestroyImage(vk_device, image, nullptr);
      dfn.vkFreeMemory(vk_device, memory, nullptr);
    });
    VkImageViewCreateInfo view_info = {};
    view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view_info.image = image;
    view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view_info.format = kFormat;
    // Colour aspect, one mip level from level 0 and one layer from layer 0.
    view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (dfn.vkCreateImageView(vk_device, &view_info, nullptr, &views[i]) != VK_SUCCESS) {
      return fail("vkCreateImageView failed");
    }
    VkImageView view = views[i];
    // Added after the image's step and so run before it, as a view must not outlive its image.
    cleanup.Add([&dfn, vk_device, view] { dfn.vkDestroyImageView(vk_device, view, nullptr); });
  }
  MappedBuffer readback;
  // Each target is one pixel of four 32-bit floats, or 16 bytes.
  if (!CreateMappedBuffer(dev, 16 * kDrawTargets, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                          util::MemoryPurpose::kReadback, nullptr, 0, readback, cleanup)) {
    return fail("readback buffer creation failed");
  }

  std::array<VkAttachmentDescription, kDrawTargets> attachments = {};
  std::array<VkAttachmentReference, kDrawTargets> references = {};
  for (std::uint32_t i = 0; i < kDrawTargets; ++i) {
    attachments[i].format = kFormat;
    attachments[i].samples = VK_SAMPLE_COUNT_1_BIT;
    attachments[i].loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachments[i].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachments[i].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachments[i].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // The old contents are not wanted because the attachment is cleared, so no transition is
    // needed before the pass.
    attachments[i].initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // The render pass itself moves the image to the layout the copy expects, which saves a barrier
    // after the pass.
    attachments[i].finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    // Entry i of this array is fragment output location i, so the location, the attachment and the
    // image share one index.
    references[i] = {i, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  }
  VkSubpassDescription subpass = {};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = kDrawTargets;
  subpass.pColorAttachments = references.data();
  // Makes the copies after the pass wait for the colour writes and see them. Without this
  // dependency a copy could read a target before the draw has finished with it.
  VkSubpassDependency dependency = {};
  dependency.srcSubpass = 0;
  dependency.dstSubpass = VK_SUBPASS_EXTERNAL;
  dependency.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  dependency.dstStageMask = VK_PIPELINE_STAGE_TRANSFER_BIT;
  dependency.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  dependency.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
  VkRenderPassCreateInfo render_pass_info = {};
  render_pass_info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
  render_pass_info.attachmentCount = kDrawTargets;
  render_pass_info.pAttachments = attachments.data();
  render_pass_info.subpassCount = 1;
  render_pass_info.pSubpasses = &subpass;
  render_pass_info.dependencyCount = 1;
  render_pass_info.pDependencies = &dependency;
  VkRenderPass render_pass;
  if (dfn.vkCreateRenderPass(vk_device, &render_pass_info, nullptr, &render_pass) != VK_SUCCESS) {
    return fail("vkCreateRenderPass failed");
  }
  cleanup.Add(
      [&dfn, vk_device, render_pass] { dfn.vkDestroyRenderPass(vk_device, render_pass, nullptr); });
  VkFramebufferCreateInfo framebuffer_info = {};
  framebuffer_info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
  framebuffer_info.renderPass = render_pass;
  framebuffer_info.attachmentCount = kDrawTargets;
  // The views are in attachment order, which the framebuffer requires.
  framebuffer_info.pAttachments = views.data();
  framebuffer_info.width = 1;
  framebuffer_info.height = 1;
  framebuffer_info.layers = 1;
  VkFramebuffer framebuffer;
  if (dfn.vkCreateFramebuffer(vk_device, &framebuffer_info, nullptr, &framebuffer) !=
      VK_SUCCESS) {
    return fail("vkCreateFramebuffer failed");
  }
  cleanup.Add(
      [&dfn, vk_device, framebuffer] { dfn.vkDestroyFramebuffer(vk_device, framebuffer, nullptr); });

  std::array<VkPipelineShaderStageCreateInfo, 2> stages = {};
  // The module under test goes in the vertex slot and the built-in one in the fragment slot.
  // sizeof gives bytes here because the built-in code is an array, not a pointer.
  if (!CreateShaderStages(dev, {vertex_module.data(), spirv_runner_interpolators_fs},
                          {vertex_module.size() * 4, sizeof(spirv_runner_interpolators_fs)},
                          stages, cleanup)) {
    return fail("vkCreateShaderModule failed");
  }
  // No vertex buffers are described, so the vertex module has to fetch its data from guest memory
  // or derive it from the vertex index.
  VkPipelineVertexInputStateCreateInfo vertex_input = {};
  vertex_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
  VkPipelineInputAssemblyStateCreateInfo input_assembly = {};
  input_assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
  // Four vertices of a strip form two triangles, which together can cover the target.
  input_assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
  // Viewport and scissor are fixed parts of the pipeline, so they are not set again while
  // recording.
  VkViewport viewport = {0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f};
  VkRect2D scissor = {{0, 0}, {1, 1}};
  VkPipelineViewportStateCreateInfo viewport_state = {};
  viewport_state.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
  viewport_state.viewportCount = 1;
  viewport_state.pViewports = &viewport;
  viewport_state.scissorCount = 1;
  viewport_state.pScissors = &scissor;
  VkPipelineRasterizationStateCreateInfo rasterization = {};
  rasterization.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
  rasterization.polygonMode = VK_POLYGON_MODE_FILL;
  // Without culling, the winding produced by the module does not decide whether the pixel is
  // drawn.
  rasterization.cullMode = VK_CULL_MODE_NONE;
  rasterization.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo multisample = {};
  multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
  multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  std::array<VkPipelineColorBlendAttachmentState, kDrawTargets> blend_attachments = {};
  // The write mask starts at zero, which would block all output, so each target needs it set.
  for (auto& blend : blend_attachments) {
    blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                           VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
  }
  VkPipelineColorBlendStateCreateInfo blend_state = {};
  blend_state.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
  blend_state.attachmentCount = kDrawTargets;
  blend_state.pAttachments = blend_attachments.data();
  VkGraphicsPipelineCreateInfo pipeline_info = {};
  pipeline_info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
  pipeline_info.stageCount = 2;
  pipeline_info.pStages = stages.data();
  pipeline_info.pVertexInputState = &vertex_input;
  pipeline_info.pInputAssemblyState = &input_assembly;
  pipeline_info.pViewportState = &viewport_state;
  pipeline_info.pRasterizationState = &rasterization;
  pipeline_info.pMultisampleState = &multisample;
  pipeline_info.pColorBlendState = &blend_state;
  pipeline_info.layout = resources.pipeline_layout;
  pipeline_info.renderPass = render_pass;
  VkPipeline pipeline;
  if (dfn.vkCreateGraphicsPipelines(vk_device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr,
                                    &pipeline) != VK_SUCCESS) {
    return fail("vkCreateGraphicsPipelines failed");
  }
  cleanup.Add([&dfn, vk_device, pipeline] { dfn.vkDestroyPipeline(vk_device, pipeline, nullptr); });

  if (!Submit(
          resources,
          [&](VkCommandBuffer command_buffer) {
            // A target that still holds this value afterwards was not written by the draw.
            std::array<VkClearValue, kDrawTargets> clears;
            for (VkClearValue& clear : clears) {
              clear.color = {{kDrawClearValue, kDrawClearValue, kDrawClearValue, kDrawClearValue}};
            }
            VkRenderPassBeginInfo begin = {};
            begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
            begin.renderPass = render_pass;
            begin.framebuffer = framebuffer;
            // The scissor rectangle doubles as the render area; both are the full 1x1 target.
            begin.renderArea = scissor;
            begin.clearValueCount = kDrawTargets;
            begin.pClearValues = clears.data();
            dfn.vkCmdBeginRenderPass(command_buffer, &begin, VK_SUBPASS_CONTENTS_INLINE);
            dfn.vkCmdBindPipeline(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
            BindSets(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, resources);
            dfn.vkCmdDraw(command_buffer, 4, 1, 0, 0);
            dfn.vkCmdEndRenderPass(command_buffer);
            // Copies are not allowed inside a render pass, so they follow its end, when the images
            // are already in the transfer layout.
            for (std::uint32_t i = 0; i < kDrawTargets; ++i) {
              VkBufferImageCopy copy = {};
              // Target i starts at byte 16 * i, so target 3 is at byte 48.
              copy.bufferOffset = 16 * i;
              copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
              copy.imageExtent = {1, 1, 1};
              dfn.vkCmdCopyImageToBuffer(command_buffer, images[i],
                                         VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.buffer, 1,
                                         &copy);
            }
          },
          error)) {
    return false;
  }
  // Submit invalidates the guest memory only, so the readback buffer needs its own call before the
  // host reads it.
  util::InvalidateMappedMemoryRange(&dev, readback.memory, readback.memory_type, 0,
                                    readback.memory_size);
  // The offsets used by the copies match the layout of the nested arrays, so one copy fills all
  // targets.
  std::memcpy(targets.data(), readback.mapping, 16 * kDrawTargets);
  // The vertex module may have written to guest memory, so that is returned as well.
  std::memcpy(inputs.shared_memory.data(), resources.shared_memory.mapping,
              inputs.shared_memory.size() * 4);
  return true;
}

// Tests a fragment module on a 2x2 target, with a built-in vertex module supplying the quad.
// Colours and, for one sample, depths come back in row order. With more samples the colours are
// the resolved averages and `depths` is left untouched.
bool SpirvShaderRunner::DrawQuad(const std::vector<std::uint32_t>& fragment_module,
                                 SpirvShaderInputs& inputs,
                                 std::array<std::array<float, 4>, kQuadPixels>& colors,
                                 std::array<float, kQuadPixels>& depths, std::string& error,
                                 VkFrontFace front_face, VkSampleCountFlagBits samples,
                                 std::uint32_t shared_memory_blocks) {
  const VulkanDevice& dev = *device_.device;
  const VulkanDevice::Functions& dfn = dev.functions();
  VkDevice vk_device = dev.device();
  Cleanup cleanup;
  Resources resources;
  resources.cleanup = &cleanup;
  auto fail = [&error](const char* what) {
    error = what;
    return false;
  };
  if (!PrepareResources(shared_memory_blocks, inputs, resources, error)) {
    return false;
  }

  // With several samples a third, single-sampled colour image receives the
  // resolve.
  bool multisampled = samples != VK_SAMPLE_COUNT_1_BIT;
  // Image 0 is colour, image 1 depth and image 2 the resolve target. Loops run to image_count, so
  // the third entry of each array is unused in a single-sampled run.
  std::uint32_t image_count = multisampled ? 3 : 2;
  constexpr VkFormat kFormats[3] = {VK_FORMAT_R32G32B32A32_SFLOAT, VK_FORMAT_D32_SFLOAT,
                                    VK_FORMAT_R32G32B32A32_SFLOAT};
  constexpr VkImageAspectFlags kAspects[3] = {
      VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_ASPECT_DEPTH_BIT, VK_IMAGE_ASPECT_COLOR_BIT};
  std::array<VkImage, 3> images;
  std::array<VkImageView, 3> views;
  for (std::uint32_t i = 0; i < image_count; ++i) {
    VkImageCreateInfo image_info = {};
    image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    image_info.imageType = VK_IMAGE_TYPE_2D;
    image_info.format = kFormats[i];
    image_info.extent = {2, 2, 1};
    image_info.mipLevels = 1;
    image_info.arrayLayers = 1;
    // A resolve target must have one sample, whatever the count of the image it is resolved from.
    image_info.samples = i == 2 ? VK_SAMPLE_COUNT_1_BIT : samples;
    image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
    image_info.usage = (i == 1 ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT
                               : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) |
                       VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    image_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkDeviceMemory memory;
    if (!util::CreateDedicatedAllocationImage(&dev, image_info, util::MemoryPurpose::kDeviceLocal,
                                              images[i], memory)) {
      return fail("image creation failed");
    }
    VkImage image = images[i];
    cleanup.Add([&dfn, vk_device, image, memory] {
      dfn.vkDestroyImage(vk_device, image, nullptr);
      dfn.vkFreeMemory(vk_device, memory, nullptr);
    });
    VkImageViewCreateInfo view_info = {};
    view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view_info.image = image;
    view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view_info.format = kFormats[i];
    view_info.subresourceRange = {kAspects[i], 0, 1, 0, 1};
    if (dfn.vkCreateImageView(vk_device, &view_info, nullptr, &views[i]) != VK_SUCCESS) {
      return fail("vkCreateImageView failed");
    }
    VkImageView view = views[i];
    cleanup.Add([&dfn, vk_device, view] { dfn.vkDestroyImageView(vk_device, view, nullptr); });
  }
  // Colours come first in the readback buffer and depths after them. For four pixels, colours take
  // bytes 0 to 63 and depths start at byte 64 with 4 bytes each, 80 bytes in total.
  constexpr VkDeviceSize kDepthOffset = 16 * kQuadPixels;
  MappedBuffer readback;
  if (!CreateMappedBuffer(dev, kDepthOffset + 4 * kQuadPixels, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                          util::MemoryPurpose::kReadback, nullptr, 0, readback, cleanup)) {
    return fail("readback buffer creation failed");
  }

  std::array<VkAttachmentDescription, 3> attachments = {};
  for (std::uint32_t i = 0; i < image_count; ++i) {
    attachments[i].format = kFormats[i];
    attachments[i].samples = i == 2 ? VK_SAMPLE_COUNT_1_BIT : samples;
    // The resolve overwrites the whole third image, so loading or clearing it first would be
    // wasted.
    attachments[i].loadOp = i == 2 ? VK_ATTACHMENT_LOAD_OP_DONT_CARE : VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachments[i].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachments[i].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachments[i].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    attachments[i].initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    attachments[i].finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
  }
  // The numbers 0, 1 and 2 are positions in the attachment array, which has the same order as the
  // images.
  VkAttachmentReference color_reference = {0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkAttachmentReference depth_reference = {1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
  VkAttachmentReference resolve_reference = {2, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkSubpassDescription subpass = {};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = 1;
  subpass.pColorAttachments = &color_reference;
  // With one sample there is no third attachment to refer to, so the resolve is switched off by a
  // null pointer.
  subpass.pResolveAttachments = multisampled ? &resolve_reference : nullptr;
  subpass.pDepthStencilAttachment = &depth_reference;
  VkSubpassDependency dependency = {};
  dependency.srcSubpass = 0;
  dependency.dstSubpass = VK_SUBPASS_EXTERNAL;
  // Depth can be written as late as the late fragment tests, so the copy has to wait for that
  // stage as well as for colour output.
  dependency.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT |
                            VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
  dependency.dstStageMask = VK_PIPELINE_STAGE_TRANSFER_BIT;
  dependency.srcAccessMask =
      VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
  dependency.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
  VkRenderPassCreateInfo render_pass_info = {};
  render_pass_info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
  render_pass_info.attachmentCount = image_count;
  render_pass_info.pAttachments = attachments.data();
  render_pass_info.subpassCount = 1;
  render_pass_info.pSubpasses = &subpass;
  render_pass_info.dependencyCount = 1;
  render_pass_info.pDependencies = &dependency;
  VkRenderPass render_pass;
  if (dfn.vkCreateRenderPass(vk_device, &render_pass_info, nullptr, &render_pass) != VK_SUCCESS) {
    return fail("vkCreateRenderPass failed");
  }
  cleanup.Add(
      [&dfn, vk_device, render_pass] { dfn.vkDestroyRenderPass(vk_device, render_pass, nullptr); });
  VkFramebufferCreateInfo framebuffer_info = {};
  framebuffer_info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
  framebuffer_info.renderPass = render_pass;
  framebuffer_info.attachmentCount = image_count;
  framebuffer_info.pAttachments = views.data();
  framebuffer_info.width = 2;
  framebuffer_info.height = 2;
  framebuffer_info.layers = 1;
  VkFramebuffer framebuffer;
  if (dfn.vkCreateFramebuffer(vk_device, &framebuffer_info, nullptr, &framebuffer) !=
      VK_SUCCESS) {
    return fail("vkCreateFramebuffer failed");
  }
  cleanup.Add(
      [&dfn, vk_device, framebuffer] { dfn.vkDestroyFramebuffer(vk_device, framebuffer, nullptr); });

  std::array<VkPipelineShaderStageCreateInfo, 2> stages = {};
  // The roles are the reverse of DrawPoint: the built-in module supplies the vertices and the
  // caller's module shades them.
  if (!CreateShaderStages(dev, {spirv_runner_quad_vs, fragment_module.data()},
                          {sizeof(spirv_runner_quad_vs), fragment_module.size() * 4}, stages,
                          cleanup)) {
    return fail("vkCreateShaderModule failed");
  }
  VkPipelineVertexInputStateCreateInfo vertex_input = {};
  vertex_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
  VkPipelineInputAssemblyStateCreateInfo input_assembly = {};
  input_assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
  input_assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
  VkViewport viewport = {0.0f, 0.0f, 2.0f, 2.0f, 0.0f, 1.0f};
  VkRect2D scissor = {{0, 0}, {2, 2}};
  VkPipelineViewportStateCreateInfo viewport_state = {};
  viewport_state.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
  viewport_state.viewportCount = 1;
  viewport_state.pViewports = &viewport;
  viewport_state.scissorCount = 1;
  viewport_state.pScissors = &scissor;
  VkPipelineRasterizationStateCreateInfo rasterization = {};
  rasterization.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
  rasterization.polygonMode = VK_POLYGON_MODE_FILL;
  rasterization.cullMode = VK_CULL_MODE_NONE;
  // Nothing is culled, so the winding matters just for what the module sees as front facing. A
  // test can draw the same quad as front or back by changing this value.
  rasterization.frontFace = front_face;
  rasterization.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo multisample = {};
  multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
  // Must equal the sample count of the colour and depth attachments.
  multisample.rasterizationSamples = samples;
  VkPipelineDepthStencilStateCreateInfo depth_stencil = {};
  depth_stencil.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
  // Vulkan writes depth only while the depth test is on. The test is therefore enabled with a
  // comparison that lets every fragment pass, and the depth image receives whatever the module or
  // the quad produced.
  depth_stencil.depthTestEnable = VK_TRUE;
  depth_stencil.depthWriteEnable = VK_TRUE;
  depth_stencil.depthCompareOp = VK_COMPARE_OP_ALWAYS;
  VkPipelineColorBlendAttachmentState blend_attachment = {};
  blend_attachment.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                                    VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
  VkPipelineColorBlendStateCreateInfo blend_state = {};
  blend_state.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
  blend_state.attachmentCount = 1;
  blend_state.pAttachments = &blend_attachment;
  VkGraphicsPipelineCreateInfo pipeline_info = {};
  pipeline_info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
  pipeline_info.stageCount = 2;
  pipeline_info.pStages = stages.data();
  pipeline_info.pVertexInputState = &vertex_input;
  pipeline_info.pInputAssemblyState = &input_assembly;
  pipeline_info.pViewportState = &viewport_state;
  pipeline_info.pRasterizationState = &rasterization;
  pipeline_info.pMultisampleState = &multisample;
  pipeline_info.pDepthStencilState = &depth_stencil;
  pipeline_info.pColorBlendState = &blend_state;
  pipeline_info.layout = resources.pipeline_layout;
  pipeline_info.renderPass = render_pass;
  VkPipeline pipeline;
  if (dfn.vkCreateGraphicsPipelines(vk_device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr,
                                    &pipeline) != VK_SUCCESS) {
    return fail("vkCreateGraphicsPipelines failed");
  }
  cleanup.Add([&dfn, vk_device, pipeline] { dfn.vkDestroyPipeline(vk_device, pipeline, nullptr); });

  if (!Submit(
          resources,
          [&](VkCommandBuffer command_buffer) {
            std::array<VkClearValue, 3> clears = {};
            // The resolve averages samples, so a multisampled run starts from 0 and partial
            // coverage can be read as a fraction: if a module writes 1.0 to two of four samples,
            // the pixel resolves to 0.5. With one sample, the special clear value marks a pixel
            // that was not drawn.
            float clear = multisampled ? 0.0f : kDrawClearValue;
            clears[0].color = {{clear, clear, clear, clear}};
            // The far depth of 1.0 remains wherever no fragment was written.
            clears[1].depthStencil = {1.0f, 0};
            VkRenderPassBeginInfo begin = {};
            begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
            begin.renderPass = render_pass;
            begin.framebuffer = framebuffer;
            begin.renderArea = scissor;
            // The resolve attachment's clear entry is counted in a multisampled run but ignored,
            // because that attachment is not loaded with a clear.
            begin.clearValueCount = image_count;
            begin.pClearValues = clears.data();
            dfn.vkCmdBeginRenderPass(command_buffer, &begin, VK_SUBPASS_CONTENTS_INLINE);
            dfn.vkCmdBindPipeline(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
            BindSets(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, resources);
            dfn.vkCmdDraw(command_buffer, 4, 1, 0, 0);
            dfn.vkCmdEndRenderPass(command_buffer);
            // Multisampled images cannot be copied: the colour comes from
            // the resolve, and the depth is not read.
            for (std::uint32_t i : multisampled ? std::vector<std::uint32_t>{2}
                                                : std::vector<std::uint32_t>{0, 1}) {
              VkBufferImageCopy copy = {};
              // Image 1, the depth, goes behind the colours; the colour and the resolve image both
              // go to the start, as one run copies just one of them.
              copy.bufferOffset = i == 1 ? kDepthOffset : 0;
              copy.imageSubresource = {kAspects[i], 0, 0, 1};
              copy.imageExtent = {2, 2, 1};
              dfn.vkCmdCopyImageToBuffer(command_buffer, images[i],
                                         VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.buffer, 1,
                                         &copy);
            }
          },
          error)) {
    return false;
  }
  util::InvalidateMappedMemoryRange(&dev, readback.memory, readback.memory_type, 0,
                                    readback.memory_size);
  std::memcpy(colors.data(), readback.mapping, 16 * kQuadPixels);
  if (!multisampled) {
    // The depth copy is packed as one 32-bit float per pixel, so it can be taken over directly.
    std::memcpy(depths.data(), static_cast<const std::uint8_t*>(readback.mapping) + kDepthOffset,
                4 * kQuadPixels);
  }
  std::memcpy(inputs.shared_memory.data(), resources.shared_memory.mapping,
              inputs.shared_memory.size() * 4);
  return true;
}

// Reads back the outputs of a vertex or tessellation evaluation module. A built-in geometry module
// and fragment module turn each captured vertex into one pixel per target, and the pixels are then
// gathered into one record per slot. A slot that no vertex reached holds the clear value in all
// its fields.
bool SpirvShaderRunner::DrawCapture(const std::vector<std::uint32_t>& module,
                                    CaptureStage stage, std::uint32_t count,
                                    std::uint32_t shared_memory_blocks,
                                    SpirvShaderInputs& inputs,
                                    std::array<CapturedVertex, kCaptureSlots>& captured,
                                    std::string& error) {
  const VulkanDevice& dev = *device_.device;
  const VulkanDevice::Functions& dfn = dev.functions();
  VkDevice vk_device = dev.device();
  Cleanup cleanup;
  Resources resources;
  resources.cleanup = &cleanup;
  auto fail = [&error](const char* what) {
    error = what;
    return false;
  };
  bool tessellation = stage == CaptureStage::kTessellationTriangles;
  const VulkanDevice::Properties& features = dev.properties();
  // Both kinds of capture need the geometry stage, and the tessellated one needs tessellation as
  // well. The check precedes all resource creation, so nothing has to be undone.
  if (!features.geometryShader || (tessellation && !features.tessellationShader)) {
    return fail("the device has no geometry or tessellation stage");
  }
  // In the point case each vertex takes a slot of its own. In the tessellated case `count` is the
  // number of patches, which does not tell how many vertices result, so the limit is not applied.
  if (!tessellation && count > kCaptureSlots) {
    return fail("more vertices than capture slots");
  }
  if (!PrepareResources(shared_memory_blocks, inputs, resources, error)) {
    return false;
  }

  // Targets: position, clip distances, interpolators 0-3; one pixel per
  // slot.
  constexpr std::uint32_t kTargets = 6;
  constexpr VkFormat kFormat = VK_FORMAT_R32G32B32A32_SFLOAT;
  std::array<VkImage, kTargets> images;
  std::array<VkImageView, kTargets> views;
  for (std::uint32_t i = 0; i < kTargets; ++i) {
    VkImageCreateInfo image_info = {};
    image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    image_info.imageType = VK_IMAGE_TYPE_2D;
    image_info.format = kFormat;
    // One row of pixels, with the slot number as the x coordinate.
    image_info.extent = {kCaptureSlots, 1, 1};
    image_info.mipLevels = 1;
    image_info.arrayLayers = 1;
    image_info.samples = VK_SAMPLE_COUNT_1_BIT;
    image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
    image_info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    image_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkDeviceMemory memory;
    if (!util::CreateDedicatedAllocationImage(&dev, image_info, util::MemoryPurpose::kDeviceLocal,
                                              images[i], memory)) {
      return fail("image creation failed");
    }
    VkImage image = images[i];
    cleanup.Add([&dfn, vk_device, image, memory] {
      dfn.vkDestroyImage(vk_device, image, nullptr);
      dfn.vkFreeMemory(vk_device, memory, nullptr);
    });
    VkImageViewCreateInfo view_info = {};
    view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view_info.image = image;
    view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view_info.format = kFormat;
    view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (dfn.vkCreateImageView(vk_device, &view_info, nullptr, &views[i]) != VK_SUCCESS) {
      return fail("vkCreateImageView failed");
    }
    VkImageView view = views[i];
    cleanup.Add([&dfn, vk_device, view] { dfn.vkDestroyImageView(vk_device, view, nullptr); });
  }
  // Size of one target's row, at 16 bytes per slot. The rows lie one after another in the readback
  // buffer.
  constexpr VkDeviceSize kTargetBytes = 16 * kCaptureSlots;
  MappedBuffer readback;
  if (!CreateMappedBuffer(dev, kTargetBytes * kTargets, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                          util::MemoryPurpose::kReadback, nullptr, 0, readback, cleanup)) {
    return fail("readback buffer creation failed");
  }

  std::array<VkAttachmentDescription, kTargets> attachments = {};
  std::array<VkAttachmentReference, kTargets> references = {};
  for (std::uint32_t i = 0; i < kTargets; ++i) {
    attachments[i].format = kFormat;
    attachments[i].samples = VK_SAMPLE_COUNT_1_BIT;
    attachments[i].loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachments[i].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachments[i].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachments[i].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    attachments[i].initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    attachments[i].finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    // The six fragment outputs go to the targets in the order given above: position, clip
    // distances, then the interpolators.
    references[i] = {i, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  }
  VkSubpassDescription subpass = {};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = kTargets;
  subpass.pColorAttachments = references.data();
  VkSubpassDependency dependency = {};
  dependency.srcSubpass = 0;
  dependency.dstSubpass = VK_SUBPASS_EXTERNAL;
  dependency.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  dependency.dstStageMask = VK_PIPELINE_STAGE_TRANSFER_BIT;
  dependency.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  dependency.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
  VkRenderPassCreateInfo render_pass_info = {};
  render_pass_info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
  render_pass_info.attachmentCount = kTargets;
  render_pass_info.pAttachments = attachments.data();
  render_pass_info.subpassCount = 1;
  render_pass_info.pSubpasses = &subpass;
  render_pass_info.dependencyCount = 1;
  render_pass_info.pDependencies = &dependency;
  VkRenderPass render_pass;
  if (dfn.vkCreateRenderPass(vk_device, &render_pass_info, nullptr, &render_pass) != VK_SUCCESS) {
    return fail("vkCreateRenderPass failed");
  }
  cleanup.Add(
      [&dfn, vk_device, render_pass] { dfn.vkDestroyRenderPass(vk_device, render_pass, nullptr); });
  VkFramebufferCreateInfo framebuffer_info = {};
  framebuffer_info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
  framebuffer_info.renderPass = render_pass;
  framebuffer_info.attachmentCount = kTargets;
  framebuffer_info.pAttachments = views.data();
  framebuffer_info.width = kCaptureSlots;
  framebuffer_info.height = 1;
  framebuffer_info.layers = 1;
  VkFramebuffer framebuffer;
  if (dfn.vkCreateFramebuffer(vk_device, &framebuffer_info, nullptr, &framebuffer) !=
      VK_SUCCESS) {
    return fail("vkCreateFramebuffer failed");
  }
  cleanup.Add(
      [&dfn, vk_device, framebuffer] { dfn.vkDestroyFramebuffer(vk_device, framebuffer, nullptr); });

  // The stages, in pipeline order.
  struct StageCode {
    // The three fields feed the shader module and its stage entry; the size is in bytes.
    VkShaderStageFlagBits stage;
    const std::uint32_t* code;
    std::size_t size;
  };
  std::vector<StageCode> codes;
  if (tessellation) {
    // The module under test takes the evaluation stage. Built-in vertex and control modules supply
    // its patches, and the geometry module captures the triangles made from its output.
    codes = {{VK_SHADER_STAGE_VERTEX_BIT, spirv_runner_tessellation_vs,
              sizeof(spirv_runner_tessellation_vs)},
             {VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT, spirv_runner_tessellation_tcs,
              sizeof(spirv_runner_tessellation_tcs)},
             {VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT, module.data(), module.size() * 4},
             {VK_SHADER_STAGE_GEOMETRY_BIT, spirv_runner_capture_triangles_gs,
              sizeof(spirv_runner_capture_triangles_gs)}};
  } else {
    // Here the module under test is the vertex stage, and the geometry module receives points, so
    // each vertex arrives once.
    codes = {{VK_SHADER_STAGE_VERTEX_BIT, module.data(), module.size() * 4},
             {VK_SHADER_STAGE_GEOMETRY_BIT, spirv_runner_capture_points_gs,
              sizeof(spirv_runner_capture_points_gs)}};
  }
  // Both kinds of capture end in the same fragment module. It is added last to keep the pipeline
  // order.
  codes.push_back(
      {VK_SHADER_STAGE_FRAGMENT_BIT, spirv_runner_capture_fs, sizeof(spirv_runner_capture_fs)});
  std::vector<VkPipelineShaderStageCreateInfo> stages(codes.size());
  for (std::size_t i = 0; i < codes.size(); ++i) {
    VkShaderModuleCreateInfo module_info = {};
    module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    module_info.codeSize = codes[i].size;
    module_info.pCode = codes[i].code;
    VkShaderModule shader_module;
    // Built here rather than by CreateShaderStages, which handles exactly one vertex and one
    // fragment module.
    if (dfn.vkCreateShaderModule(vk_device, &module_info, nullptr, &shader_module) !=
        VK_SUCCESS) {
      return fail("vkCreateShaderModule failed");
    }
    cleanup.Add([&dfn, vk_device, shader_module] {
      dfn.vkDestroyShaderModule(vk_device, shader_module, nullptr);
    });
    stages[i] = {};
    stages[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[i].stage = codes[i].stage;
    stages[i].module = shader_module;
    stages[i].pName = "main";
  }
  VkPipelineVertexInputStateCreateInfo vertex_input = {};
  vertex_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
  VkPipelineInputAssemblyStateCreateInfo input_assembly = {};
  input_assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
  // A pipeline with tessellation stages requires patches as input.
  input_assembly.topology =
      tessellation ? VK_PRIMITIVE_TOPOLOGY_PATCH_LIST : VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
  VkPipelineTessellationStateCreateInfo tessellation_state = {};
  tessellation_state.sType = VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_STATE_CREATE_INFO;
  // With one control point per patch, each vertex of the draw starts a patch, so `count` is the
  // number of patches.
  tessellation_state.patchControlPoints = 1;
  // The viewport is as wide as the row of slots, so one pixel in x corresponds to one slot.
  VkViewport viewport = {0.0f, 0.0f, float(kCaptureSlots), 1.0f, 0.0f, 1.0f};
  VkRect2D scissor = {{0, 0}, {kCaptureSlots, 1}};
  VkPipelineViewportStateCreateInfo viewport_state = {};
  viewport_state.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
  viewport_state.viewportCount = 1;
  viewport_state.pViewports = &viewport;
  viewport_state.scissorCount = 1;
  viewport_state.pScissors = &scissor;
  VkPipelineRasterizationStateCreateInfo rasterization = {};
  rasterization.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
  rasterization.polygonMode = VK_POLYGON_MODE_FILL;
  rasterization.cullMode = VK_CULL_MODE_NONE;
  rasterization.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo multisample = {};
  multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
  multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  std::array<VkPipelineColorBlendAttachmentState, kTargets> blend_attachments = {};
  for (auto& blend : blend_attachments) {
    blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                           VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
  }
  VkPipelineColorBlendStateCreateInfo blend_state = {};
  blend_state.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
  blend_state.attachmentCount = kTargets;
  blend_state.pAttachments = blend_attachments.data();
  VkGraphicsPipelineCreateInfo pipeline_info = {};
  pipeline_info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
  pipeline_info.stageCount = std::uint32_t(stages.size());
  pipeline_info.pStages = stages.data();
  pipeline_info.pVertexInputState = &vertex_input;
  pipeline_info.pInputAssemblyState = &input_assembly;
  // Passed just when the pipeline has tessellation stages, the case in which it is read.
  pipeline_info.pTessellationState = tessellation ? &tessellation_state : nullptr;
  pipeline_info.pViewportState = &viewport_state;
  pipeline_info.pRasterizationState = &rasterization;
  pipeline_info.pMultisampleState = &multisample;
  pipeline_info.pColorBlendState = &blend_state;
  pipeline_info.layout = resources.pipeline_layout;
  pipeline_info.renderPass = render_pass;
  VkPipeline pipeline;
  if (dfn.vkCreateGraphicsPipelines(vk_device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr,
                                    &pipeline) != VK_SUCCESS) {
    return fail("vkCreateGraphicsPipelines failed");
  }
  cleanup.Add([&dfn, vk_device, pipeline] { dfn.vkDestroyPipeline(vk_device, pipeline, nullptr); });

  if (!Submit(
          resources,
          [&](VkCommandBuffer command_buffer) {
            std::array<VkClearValue, kTargets> clears;
            for (VkClearValue& clear : clears) {
              clear.color = {{kDrawClearValue, kDrawClearValue, kDrawClearValue, kDrawClearValue}};
            }
            VkRenderPassBeginInfo begin = {};
            begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
            begin.renderPass = render_pass;
            begin.framebuffer = framebuffer;
            begin.renderArea = scissor;
            begin.clearValueCount = kTargets;
            begin.pClearValues = clears.data();
            dfn.vkCmdBeginRenderPass(command_buffer, &begin, VK_SUBPASS_CONTENTS_INLINE);
            dfn.vkCmdBindPipeline(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
            // Sets 0 and 1 are bound directly here; the texture sets that BindSets would add are
            // not bound for captures.
            dfn.vkCmdBindDescriptorSets(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS,
                                        resources.pipeline_layout, 0, 2, resources.sets.data(), 0,
                                        nullptr);
            dfn.vkCmdDraw(command_buffer, count, 1, 0, 0);
            dfn.vkCmdEndRenderPass(command_buffer);
            for (std::uint32_t i = 0; i < kTargets; ++i) {
              VkBufferImageCopy copy = {};
              // Each target's row starts where the previous one ends.
              copy.bufferOffset = kTargetBytes * i;
              copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
              copy.imageExtent = {kCaptureSlots, 1, 1};
              dfn.vkCmdCopyImageToBuffer(command_buffer, images[i],
                                         VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.buffer, 1,
                                         &copy);
            }
          },
          error)) {
    return false;
  }
  util::InvalidateMappedMemoryRange(&dev, readback.memory, readback.memory_type, 0,
                                    readback.memory_size);
  // The buffer is read as one long array of pixels, kCaptureSlots of them for each target.
  const auto* values = static_cast<const std::array<float, 4>*>(readback.mapping);
  for (std::uint32_t slot = 0; slot < kCaptureSlots; ++slot) {
    CapturedVertex& vertex = captured[slot];
    vertex.position = values[slot];
    vertex.clip_distances = values[kCaptureSlots + slot];
    for (std::uint32_t i = 0; i < 4; ++i) {
      // Targets 0 and 1 are position and clip distances, so interpolator i is in target 2 + i.
      // With N slots, interpolator 1 of slot 2 is element 3N + 2.
      vertex.interpolators[i] = values[kCaptureSlots * (2 + i) + slot];
    }
  }
  std::memcpy(inputs.shared_memory.data(), resources.shared_memory.mapping,
              inputs.shared_memory.size() * 4);
  return true;
}

// Adds up the texels of all mip levels, which PrepareTextures compares with the supplied data. A
// 4x4 array with 2 layers and 3 levels has 32 + 8 + 2 = 42 texels; a 4x4x4 volume with 2 levels
// has 64 + 8 = 72.
std::size_t SpirvRunnerTexture::TexelCount() const {
  std::size_t count = 0;
  std::uint32_t w = width, h = height, d = depth_or_layers;
  // A cube has six faces, whatever depth_or_layers says. For a volume the value 1 is not used,
  // since its depth is multiplied in instead.
  std::uint32_t layers = type == Type::kCube ? 6 : type == Type::k2DArray ? depth_or_layers : 1;
  for (std::uint32_t level = 0; level < mip_levels; ++level) {
    count += std::size_t(w) * h * (type == Type::k3D ? d : layers);
    // Each level halves the size, rounding down but not below 1, as Vulkan does: a width of 5
    // gives 5, 2, 1.
    w = std::max(w / 2, 1u);
    h = std::max(h / 2, 1u);
    // Depth shrinks with the level for volumes, while the layer count of arrays and cubes stays
    // the same.
    d = std::max(d / 2, 1u);
  }
  return count;
}

// Creates the images, samplers and the two texture sets, and prepares the upload commands for
// Submit to record. When a run has neither textures nor samplers it returns at once. The set
// layouts then stay empty, which tells PrepareResources and BindSets to leave out sets 2 and 3.
bool SpirvShaderRunner::PrepareTextures(const SpirvShaderInputs& inputs, Resources& resources,
                                        std::string& error) {
  if (inputs.textures.empty() && inputs.samplers.empty()) {
    return true;
  }
  const VulkanDevice& dev = *device_.device;
  const VulkanDevice::Functions& dfn = dev.functions();
  VkDevice vk_device = dev.device();
  Cleanup& cleanup = *resources.cleanup;
  auto fail = [&error](const char* what) {
    error = what;
    return false;
  };
  std::uint32_t texture_count = std::uint32_t(inputs.textures.size());
  std::uint32_t sampler_count = std::uint32_t(inputs.samplers.size());

  // One staging buffer holding every texture's texels.
  std::size_t staging_floats = 0;
  for (const SpirvRunnerTexture& texture : inputs.textures) {
    // Texels are counted in floats: four for a colour texel, one for a depth texel. A single-layer
    // 2x2 texture with one level needs 16 floats in colour and 4 in depth. A mismatch is refused
    // here because the copies would otherwise read the wrong part of the staging buffer.
    if (texture.texels.size() != texture.TexelCount() * (texture.depth_format ? 1 : 4)) {
      return fail("texture texel count does not match its sizes");
    }
    if (texture.depth_format && texture.type != SpirvRunnerTexture::Type::k2DArray) {
      return fail("depth textures are 2D arrays");
    }
    staging_floats += texture.texels.size();
  }
  std::vector<float> staging_data;
  staging_data.reserve(staging_floats);
  // Texels are joined in texture order. The copy offsets computed below walk through the buffer in
  // the same order, so the two loops have to stay in step.
  for (const SpirvRunnerTexture& texture : inputs.textures) {
    staging_data.insert(staging_data.end(), texture.texels.begin(), texture.texels.end());
  }
  MappedBuffer staging;
  // A run with samplers alone has no texels, and Vulkan does not allow a buffer of size zero.
  if (staging_floats &&
      !CreateMappedBuffer(dev, staging_floats * 4, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                          util::MemoryPurpose::kUpload, staging_data.data(), staging_floats * 4,
                          staging, cleanup)) {
    return fail("texture staging buffer creation failed");
  }

  // What the recording step needs to know about one image. It holds handles and values, no
  // references into the inputs.
  struct Upload {
    VkImage image;
    std::uint32_t layers;
    VkImageAspectFlags aspect;
    std::vector<VkBufferImageCopy> copies;
  };
  std::vector<Upload> uploads;
  // Sized before use, so that the descriptor writes can point at its elements.
  std::vector<VkDescriptorImageInfo> image_infos(texture_count);
  // Runs on across the textures and is not reset for each of them, because they share one staging
  // buffer.
  VkDeviceSize staging_offset = 0;
  for (std::uint32_t t = 0; t < texture_count; ++t) {
    const SpirvRunnerTexture& texture = inputs.textures[t];
    bool is_3d = texture.type == SpirvRunnerTexture::Type::k3D;
    bool is_cube = texture.type == SpirvRunnerTexture::Type::kCube;
    // Cubes have six layers, volumes one, and arrays as many as the test asked for. This must
    // agree with TexelCount.
    std::uint32_t layers = is_cube ? 6 : is_3d ? 1 : texture.depth_or_layers;
    VkImageCreateInfo image_info = {};
    image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    // A cube view can be made only from an image with this flag, and Vulkan then requires width
    // and height to be equal.
    image_info.flags = is_cube ? VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT : 0;
    image_info.imageType = is_3d ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D;
    image_info.format = texture.depth_format ? VK_FORMAT_D32_SFLOAT : VK_FORMAT_R32G32B32A32_SFLOAT;
    // depth_or_layers is a depth for volumes alone; for the other types it was used for the layers
    // above.
    image_info.extent = {texture.width, texture.height, is_3d ? texture.depth_or_layers : 1};
    image_info.mipLevels = texture.mip_levels;
    image_info.arrayLayers = layers;
    image_info.samples = VK_SAMPLE_COUNT_1_BIT;
    image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
    image_info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    image_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkImage image;
    VkDeviceMemory memory;
    if (!util::CreateDedicatedAllocationImage(&dev, image_info, util::MemoryPurpose::kDeviceLocal,
                                              image, memory)) {
      return fail("texture image creation failed");
    }
    cleanup.Add([&dfn, vk_device, image, memory] {
      dfn.vkDestroyImage(vk_device, image, nullptr);
      dfn.vkFreeMemory(vk_device, memory, nullptr);
    });
    VkImageViewCreateInfo view_info = {};
    view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view_info.image = image;
    // A flat texture is viewed as an array even when it has one layer, so a module must declare it
    // as an arrayed 2D image.
    view_info.viewType = is_cube ? VK_IMAGE_VIEW_TYPE_CUBE
                         : is_3d ? VK_IMAGE_VIEW_TYPE_3D
                                 : VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    view_info.format = image_info.format;
    const VkImageAspectFlags aspect =
        texture.depth_format ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
    // The view applies the swizzle when the texture is sampled; the uploaded texels keep their
    // original channel order.
    view_info.components = texture.swizzle;
    view_info.subresourceRange = {aspect, 0, texture.mip_levels, 0, layers};
    VkImageView view;
    if (dfn.vkCreateImageView(vk_device, &view_info, nullptr, &view) != VK_SUCCESS) {
      return fail("texture vkCreateImageView failed");
    }
    cleanup.Add([&dfn, vk_device, view] { dfn.vkDestroyImageView(vk_device, view, nullptr); });
    // The sampler is null because images and samplers have separate bindings. The layout is the
    // one in which the upload commands leave the image.
    image_infos[t] = {VK_NULL_HANDLE, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    // The reference is used only within this pass of the loop, since the next emplace_back may
    // move the elements.
    Upload& upload = uploads.emplace_back();
    upload.image = image;
    upload.layers = layers;
    upload.aspect = aspect;
    const VkDeviceSize texel_bytes = texture.depth_format ? 4 : 16;
    std::uint32_t w = texture.width, h = texture.height, d = texture.depth_or_layers;
    for (std::uint32_t level = 0; level < texture.mip_levels; ++level) {
      VkBufferImageCopy copy = {};
      // Row length and image height stay zero, which means tightly packed texels. For a colour
      // texture of 4x4 with one layer, level 0 is at byte 0 of its part, level 1 at 256 and level
      // 2 at 320.
      copy.bufferOffset = staging_offset;
      copy.imageSubresource = {aspect, level, 0, layers};
      copy.imageExtent = {w, h, is_3d ? d : 1};
      upload.copies.push_back(copy);
      // Moves past all layers or slices of this level. The texels of a texture are therefore
      // ordered by level first and by layer or slice within the level.
      staging_offset += VkDeviceSize(w) * h * (is_3d ? d : layers) * texel_bytes;
      w = std::max(w / 2, 1u);
      h = std::max(h / 2, 1u);
      d = std::max(d / 2, 1u);
    }
  }

  std::vector<VkDescriptorImageInfo> sampler_infos(sampler_count);
  for (std::uint32_t s = 0; s < sampler_count; ++s) {
    const SpirvRunnerSampler& description = inputs.samplers[s];
    VkSamplerCreateInfo sampler_info = {};
    sampler_info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    sampler_info.magFilter = description.mag_filter;
    sampler_info.minFilter = description.min_filter;
    sampler_info.mipmapMode = description.mip_mode;
    // Coordinates outside the texture take the nearest edge texel, in all three directions and for
    // each sampler.
    sampler_info.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler_info.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler_info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    // The zero from initialization would hold sampling at level 0; this value opens all levels.
    sampler_info.maxLod = VK_LOD_CLAMP_NONE;
    sampler_info.compareEnable = description.compare_less_equal ? VK_TRUE : VK_FALSE;
    // Takes effect only when the comparison is enabled on the line above.
    sampler_info.compareOp = VK_COMPARE_OP_LESS_OR_EQUAL;
    VkSampler sampler;
    if (dfn.vkCreateSampler(vk_device, &sampler_info, nullptr, &sampler) != VK_SUCCESS) {
      return fail("vkCreateSampler failed");
    }
    cleanup.Add([&dfn, vk_device, sampler] { dfn.vkDestroySampler(vk_device, sampler, nullptr); });
    sampler_infos[s] = {sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
  }

  // Sets 2 and 3 share one layout.
  std::vector<VkDescriptorSetLayoutBinding> bindings(texture_count + sampler_count);
  // Textures take the first bindings and samplers follow. With two textures and one sampler,
  // bindings 0 and 1 are images and binding 2 is the sampler.
  for (std::uint32_t i = 0; i < texture_count + sampler_count; ++i) {
    bindings[i].binding = i;
    bindings[i].descriptorType =
        i < texture_count ? VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE : VK_DESCRIPTOR_TYPE_SAMPLER;
    bindings[i].descriptorCount = 1;
    bindings[i].stageFlags = VK_SHADER_STAGE_ALL;
  }
  VkDescriptorSetLayoutCreateInfo set_layout_info = {};
  set_layout_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  set_layout_info.bindingCount = std::uint32_t(bindings.size());
  set_layout_info.pBindings = bindings.data();
  VkDescriptorSetLayout set_layout;
  if (dfn.vkCreateDescriptorSetLayout(vk_device, &set_layout_info, nullptr, &set_layout) !=
      VK_SUCCESS) {
    return fail("texture vkCreateDescriptorSetLayout failed");
  }
  cleanup.Add([&dfn, vk_device, set_layout] {
    dfn.vkDestroyDescriptorSetLayout(vk_device, set_layout, nullptr);
  });
  // The same handle stands for both sets and was given a single destroy step, so it is not
  // destroyed twice.
  resources.texture_set_layouts = {set_layout, set_layout};
  // Both sets contain all descriptors, hence the factor of 2. A kind with no descriptors gets no
  // entry, because a pool size of zero is not valid.
  std::vector<VkDescriptorPoolSize> pool_sizes;
  if (texture_count) {
    pool_sizes.push_back({VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 2 * texture_count});
  }
  if (sampler_count) {
    pool_sizes.push_back({VK_DESCRIPTOR_TYPE_SAMPLER, 2 * sampler_count});
  }
  VkDescriptorPoolCreateInfo pool_info = {};
  pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  pool_info.maxSets = 2;
  pool_info.poolSizeCount = std::uint32_t(pool_sizes.size());
  pool_info.pPoolSizes = pool_sizes.data();
  VkDescriptorPool pool;
  if (dfn.vkCreateDescriptorPool(vk_device, &pool_info, nullptr, &pool) != VK_SUCCESS) {
    return fail("texture vkCreateDescriptorPool failed");
  }
  cleanup.Add([&dfn, vk_device, pool] { dfn.vkDestroyDescriptorPool(vk_device, pool, nullptr); });
  VkDescriptorSetAllocateInfo set_info = {};
  set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  set_info.descriptorPool = pool;
  set_info.descriptorSetCount = 2;
  set_info.pSetLayouts = resources.texture_set_layouts.data();
  if (dfn.vkAllocateDescriptorSets(vk_device, &set_info, resources.texture_sets.data()) !=
      VK_SUCCESS) {
    return fail("texture vkAllocateDescriptorSets failed");
  }
  std::vector<VkWriteDescriptorSet> writes;
  // Sets 2 and 3 receive identical contents, so a module finds the same textures and samplers
  // through either set.
  for (VkDescriptorSet set : resources.texture_sets) {
    for (std::uint32_t i = 0; i < texture_count + sampler_count; ++i) {
      VkWriteDescriptorSet& write = writes.emplace_back();
      write = {};
      write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
      write.dstSet = set;
      write.dstBinding = i;
      write.descriptorCount = 1;
      write.descriptorType = bindings[i].descriptorType;
      // Sampler bindings start after the textures, so binding 2 with two textures is sampler 0.
      // The pointers refer to vectors that keep their size until the update below.
      write.pImageInfo =
          i < texture_count ? &image_infos[i] : &sampler_infos[i - texture_count];
    }
  }
  dfn.vkUpdateDescriptorSets(vk_device, std::uint32_t(writes.size()), writes.data(), 0, nullptr);

  VkBuffer staging_buffer = staging.buffer;
  // Submit calls this after the function has returned, so the uploads and the staging buffer
  // handle are copied into it. The function table belongs to the device and is safely held by
  // reference.
  resources.record_before = [&dfn, uploads, staging_buffer](VkCommandBuffer command_buffer) {
    for (const Upload& upload : uploads) {
      VkImageMemoryBarrier barrier = {};
      barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
      barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      barrier.image = upload.image;
      // Covers all mip levels and layers, because each of them is about to be written.
      barrier.subresourceRange = {upload.aspect, 0, VK_REMAINING_MIP_LEVELS, 0, upload.layers};
      barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
      // Starting from the undefined layout discards the old contents, which is fine for a new
      // image that the copy fills completely.
      barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
      barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
      dfn.vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                               VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                               &barrier);
      // One command copies all levels of the image, with one region per level.
      dfn.vkCmdCopyBufferToImage(command_buffer, staging_buffer, upload.image,
                                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                 std::uint32_t(upload.copies.size()), upload.copies.data());
      // The same barrier struct is reused for the second transition: sampling in any later stage
      // has to wait for the copy and see its writes.
      barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
      barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
      barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
      // Must match the layout stored in the image descriptors.
      barrier.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
      dfn.vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_TRANSFER_BIT,
                               VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0, nullptr, 1,
                               &barrier);
    }
  };
  return true;
}

// Draws with modules chosen by the caller for every stage and returns the target row by row in
// `pixels`. Vertex and fragment modules are required, the others are optional. If the draw fails,
// `pixels` is not changed.
bool SpirvShaderRunner::DrawStages(const Stages& stages, SpirvShaderInputs& inputs,
                                   std::vector<std::array<float, 4>>& pixels,
                                   std::string& error) {
  const VulkanDevice& dev = *device_.device;
  const VulkanDevice::Functions& dfn = dev.functions();
  VkDevice vk_device = dev.device();
  Cleanup cleanup;
  Resources resources;
  resources.cleanup = &cleanup;
  auto fail = [&error](const char* what) {
    error = what;
    return false;
  };
  // Checked first, because Vulkan does not accept a zero-sized image and the pipeline needs both
  // modules.
  if (stages.vertex.empty() || stages.fragment.empty() || !stages.width || !stages.height) {
    return fail("a draw needs a vertex and a fragment module and a target");
  }
  // Guest memory is bound here as an array of one buffer, so the modules must not index past block
  // 0.
  if (!PrepareResources(1, inputs, resources, error)) {
    return false;
  }
  const std::uint32_t width = stages.width, height = stages.height;

  VkImageCreateInfo image_info = {};
  image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  image_info.imageType = VK_IMAGE_TYPE_2D;
  image_info.format = VK_FORMAT_R32G32B32A32_SFLOAT;
  image_info.extent = {width, height, 1};
  image_info.mipLevels = 1;
  image_info.arrayLayers = 1;
  image_info.samples = VK_SAMPLE_COUNT_1_BIT;
  image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
  image_info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  image_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  VkImage image;
  VkDeviceMemory image_memory;
  if (!util::CreateDedicatedAllocationImage(&dev, image_info, util::MemoryPurpose::kDeviceLocal,
                                            image, image_memory)) {
    return fail("image creation failed");
  }
  cleanup.Add([&dfn, vk_device, image, image_memory] {
    dfn.vkDestroyImage(vk_device, image, nullptr);
    dfn.vkFreeMemory(vk_device, image_memory, nullptr);
  });
  VkImageViewCreateInfo view_info = {};
  view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  view_info.image = image;
  view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
  view_info.format = image_info.format;
  view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  VkImageView view;
  if (dfn.vkCreateImageView(vk_device, &view_info, nullptr, &view) != VK_SUCCESS) {
    return fail("vkCreateImageView failed");
  }
  cleanup.Add([&dfn, vk_device, view] { dfn.vkDestroyImageView(vk_device, view, nullptr); });
  // Widened before multiplying, so that large targets do not overflow 32 bits. A 64x32 target
  // takes 32768 bytes.
  const VkDeviceSize pixel_bytes = VkDeviceSize(width) * height * 16;
  MappedBuffer readback;
  if (!CreateMappedBuffer(dev, pixel_bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                          util::MemoryPurpose::kReadback, nullptr, 0, readback, cleanup)) {
    return fail("readback buffer creation failed");
  }
  MappedBuffer index_buffer;
  // Without indices no buffer is made and the handle stays null; the recording below tests the
  // same condition before using it.
  if (!stages.indices.empty() &&
      !CreateMappedBuffer(dev, stages.indices.size() * 4, VK_BUFFER_USAGE_INDEX_BUFFER_BIT,
                          util::MemoryPurpose::kUpload, stages.indices.data(),
                          stages.indices.size() * 4, index_buffer, cleanup)) {
    return fail("index buffer creation failed");
  }

  VkAttachmentDescription attachment = {};
  attachment.format = image_info.format;
  attachment.samples = VK_SAMPLE_COUNT_1_BIT;
  attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  attachment.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  attachment.finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
  VkAttachmentReference color_reference = {0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkSubpassDescription subpass = {};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = 1;
  subpass.pColorAttachments = &color_reference;
  // Orders the copy after the colour writes, as in the other draws.
  VkSubpassDependency dependency = {};
  dependency.srcSubpass = 0;
  dependency.dstSubpass = VK_SUBPASS_EXTERNAL;
  dependency.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  dependency.dstStageMask = VK_PIPELINE_STAGE_TRANSFER_BIT;
  dependency.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  dependency.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
  VkRenderPassCreateInfo render_pass_info = {};
  render_pass_info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
  render_pass_info.attachmentCount = 1;
  render_pass_info.pAttachments = &attachment;
  render_pass_info.subpassCount = 1;
  render_pass_info.pSubpasses = &subpass;
  render_pass_info.dependencyCount = 1;
  render_pass_info.pDependencies = &dependency;
  VkRenderPass render_pass;
  if (dfn.vkCreateRenderPass(vk_device, &render_pass_info, nullptr, &render_pass) != VK_SUCCESS) {
    return fail("vkCreateRenderPass failed");
  }
  cleanup.Add(
      [&dfn, vk_device, render_pass] { dfn.vkDestroyRenderPass(vk_device, render_pass, nullptr); });
  VkFramebufferCreateInfo framebuffer_info = {};
  framebuffer_info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
  framebuffer_info.renderPass = render_pass;
  framebuffer_info.attachmentCount = 1;
  framebuffer_info.pAttachments = &view;
  framebuffer_info.width = width;
  framebuffer_info.height = height;
  framebuffer_info.layers = 1;
  VkFramebuffer framebuffer;
  if (dfn.vkCreateFramebuffer(vk_device, &framebuffer_info, nullptr, &framebuffer) !=
      VK_SUCCESS) {
    return fail("vkCreateFramebuffer failed");
  }
  cleanup.Add(
      [&dfn, vk_device, framebuffer] { dfn.vkDestroyFramebuffer(vk_device, framebuffer, nullptr); });

  const std::pair<VkShaderStageFlagBits, const std::vector<std::uint32_t>*> codes[] = {
      {VK_SHADER_STAGE_VERTEX_BIT, &stages.vertex},
      {VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT, &stages.tessellation_control},
      {VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT, &stages.tessellation_evaluation},
      {VK_SHADER_STAGE_GEOMETRY_BIT, &stages.geometry},
      {VK_SHADER_STAGE_FRAGMENT_BIT, &stages.fragment},
  };
  std::vector<VkPipelineShaderStageCreateInfo> stage_infos;
  // The list is in pipeline order, and stages without code are left out.
  for (const auto& [stage, code] : codes) {
    if (code->empty()) continue;
    VkShaderModuleCreateInfo module_info = {};
    module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // Modules are vectors of words, so the count is multiplied by 4 for bytes.
    module_info.codeSize = code->size() * 4;
    module_info.pCode = code->data();
    VkShaderModule shader_module;
    if (dfn.vkCreateShaderModule(vk_device, &module_info, nullptr, &shader_module) !=
        VK_SUCCESS) {
      return fail("vkCreateShaderModule failed");
    }
    cleanup.Add([&dfn, vk_device, shader_module] {
      dfn.vkDestroyShaderModule(vk_device, shader_module, nullptr);
    });
    VkPipelineShaderStageCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    info.stage = stage;
    info.module = shader_module;
    info.pName = "main";
    stage_infos.push_back(info);
  }
  // Decided by the control module alone. Vulkan requires control and evaluation modules to come
  // together, and the caller's topology must then be a patch list.
  const bool tessellation = !stages.tessellation_control.empty();
  VkPipelineVertexInputStateCreateInfo vertex_input = {};
  vertex_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
  VkPipelineInputAssemblyStateCreateInfo input_assembly = {};
  input_assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
  input_assembly.topology = stages.topology;
  VkPipelineTessellationStateCreateInfo tessellation_state = {};
  tessellation_state.sType = VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_STATE_CREATE_INFO;
  tessellation_state.patchControlPoints = stages.patch_control_points;
  // A negative height (Vulkan 1.1) flips the viewport.
  VkViewport viewport =
      stages.y_up ? VkViewport{0.0f, float(height), float(width), -float(height), 0.0f, 1.0f}
                  : VkViewport{0.0f, 0.0f, float(width), float(height), 0.0f, 1.0f};
  // The scissor is the same for both viewports, as a flipped viewport still covers the same
  // pixels.
  VkRect2D scissor = {{0, 0}, {width, height}};
  VkPipelineViewportStateCreateInfo viewport_state = {};
  viewport_state.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
  viewport_state.viewportCount = 1;
  viewport_state.pViewports = &viewport;
  viewport_state.scissorCount = 1;
  viewport_state.pScissors = &scissor;
  VkPipelineRasterizationStateCreateInfo rasterization = {};
  rasterization.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
  rasterization.polygonMode = VK_POLYGON_MODE_FILL;
  // Both windings are drawn, so flipping the viewport does not make triangles vanish.
  rasterization.cullMode = VK_CULL_MODE_NONE;
  rasterization.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo multisample = {};
  multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
  multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  VkPipelineColorBlendAttachmentState blend_attachment = {};
  blend_attachment.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                                    VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
  VkPipelineColorBlendStateCreateInfo blend_state = {};
  blend_state.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
  blend_state.attachmentCount = 1;
  blend_state.pAttachments = &blend_attachment;
  VkGraphicsPipelineCreateInfo pipeline_info = {};
  pipeline_info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
  pipeline_info.stageCount = std::uint32_t(stage_infos.size());
  pipeline_info.pStages = stage_infos.data();
  pipeline_info.pVertexInputState = &vertex_input;
  pipeline_info.pInputAssemblyState = &input_assembly;
  pipeline_info.pTessellationState = tessellation ? &tessellation_state : nullptr;
  pipeline_info.pViewportState = &viewport_state;
  pipeline_info.pRasterizationState = &rasterization;
  pipeline_info.pMultisampleState = &multisample;
  pipeline_info.pColorBlendState = &blend_state;
  pipeline_info.layout = resources.pipeline_layout;
  pipeline_info.renderPass = render_pass;
  VkPipeline pipeline;
  if (dfn.vkCreateGraphicsPipelines(vk_device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr,
                                    &pipeline) != VK_SUCCESS) {
    return fail("vkCreateGraphicsPipelines failed");
  }
  cleanup.Add([&dfn, vk_device, pipeline] { dfn.vkDestroyPipeline(vk_device, pipeline, nullptr); });

  if (!Submit(
          resources,
          [&](VkCommandBuffer command_buffer) {
            VkClearValue clear;
            // Pixels outside the drawn shapes keep this value, which lets a test check coverage.
            clear.color = {{kDrawClearValue, kDrawClearValue, kDrawClearValue, kDrawClearValue}};
            VkRenderPassBeginInfo begin = {};
            begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
            begin.renderPass = render_pass;
            begin.framebuffer = framebuffer;
            begin.renderArea = scissor;
            begin.clearValueCount = 1;
            begin.pClearValues = &clear;
            dfn.vkCmdBeginRenderPass(command_buffer, &begin, VK_SUBPASS_CONTENTS_INLINE);
            dfn.vkCmdBindPipeline(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
            BindSets(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, resources);
            // vertex_count counts only for a draw without indices; otherwise the number of indices
            // decides.
            if (stages.indices.empty()) {
              dfn.vkCmdDraw(command_buffer, stages.vertex_count, 1, 0, 0);
            } else {
              // The index type must match the 4 bytes per index used when the buffer was created.
              dfn.vkCmdBindIndexBuffer(command_buffer, index_buffer.buffer, 0,
                                       VK_INDEX_TYPE_UINT32);
              dfn.vkCmdDrawIndexed(command_buffer, std::uint32_t(stages.indices.size()), 1, 0, 0,
                                   0);
            }
            dfn.vkCmdEndRenderPass(command_buffer);
            // The zero offset and row length give a tightly packed image, so pixel (x, y) is
            // element y * width + x of the result.
            VkBufferImageCopy copy = {};
            copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            copy.imageExtent = {width, height, 1};
            dfn.vkCmdCopyImageToBuffer(command_buffer, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                       readback.buffer, 1, &copy);
          },
          error)) {
    return false;
  }
  util::InvalidateMappedMemoryRange(&dev, readback.memory, readback.memory_type, 0,
                                    readback.memory_size);
  // Resized to the target before the copy, whatever size the caller's vector had.
  pixels.resize(std::size_t(width) * height);
  std::memcpy(pixels.data(), readback.mapping, std::size_t(pixel_bytes));
  // Guest memory is returned as in the other runs, since any of the stages may have written to it.
  std::memcpy(inputs.shared_memory.data(), resources.shared_memory.mapping,
              inputs.shared_memory.size() * 4);
  return true;
}

}  // namespace qel::test
