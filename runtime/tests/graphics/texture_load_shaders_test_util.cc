/*
 * Runs texture-load compute shaders on a Vulkan test device and holds a CPU model whose output
 * theirs can be checked against. A runner is made by Create(), which builds the shared layouts and
 * sampler. Each run then uploads the bytes, records one dispatch, waits for the queue and copies
 * the result back, while a Cleanup object unwinds that run's Vulkan objects on every exit.
 * SampleCompressed() lets the driver decode a compressed image, using a shader compiled here from
 * GLSL. ModelTextureLoad() walks the same constants block by block with plain integer and float
 * code, so both sides take one PlTextureLoadConstants and byte vectors of the same shape.
 */
#include "texture_load_shaders_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>

#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>

#include "qel/graphics/texture_conversion.h"
#include "qel/graphics/texture_util.h"
#include "qel/ui/vulkan/vulkan_util.h"
#include "qel_test/scaled_resolve_layout.h"
#include "qel_test/vulkan_environment.h"

namespace qel::graphics::vulkan::test {

namespace {

namespace util = ui::vulkan::util;
using ui::vulkan::VulkanDevice;
using L = TextureCache::LoadShaderIndex;

// Destroys what a run made, last made first.
class Cleanup {
 public:
  Cleanup() = default;
  // A copy would hold the same steps and destroy each handle a second time, so copying is ruled
  // out.
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  ~Cleanup() {
    // Reverse order matters because later objects refer to earlier ones: a view goes before its
    // image, and the command and descriptor pools go before the buffers their contents name.
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
      (*it)();
    }
  }
  // Register a step right after its object is created, so that a failure in the next call still
  // releases it. Steps run when the enclosing function returns, so they must capture handles by
  // value, not locals declared after the Cleanup.
  void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

}  // namespace

// Returns null after recording a test failure, so callers need only stop. If Prepare() fails
// halfway, the runner's destructor releases whatever had been created by then, which works because
// it skips null handles.
std::unique_ptr<TextureLoadRunner> TextureLoadRunner::Create() {
  qel::test::VulkanEnvironment::Get();
  std::unique_ptr<TextureLoadRunner> runner(new TextureLoadRunner);
  runner->device_ = qel::test::CreateVulkanTestDevice(true, false);
  if (!runner->device_.device) {
    ADD_FAILURE() << "No lavapipe device for the texture load shaders";
    return nullptr;
  }
  std::string error;
  if (!runner->Prepare(error)) {
    ADD_FAILURE() << error;
    return nullptr;
  }
  return runner;
}

// The body runs before the members are destroyed, so device_ is still alive for these calls. Each
// run waits for its work before it returns, so no pipeline or layout is in use here.
TextureLoadRunner::~TextureLoadRunner() {
  if (!device_.device) {
    return;
  }
  const VulkanDevice::Functions& dfn = device_.device->functions();
  VkDevice vk_device = device_.device->device();
  // The map can hold null handles, since GetPipeline() also stores failed creations.
  for (const auto& [key, pipeline] : pipelines_) {
    if (pipeline != VK_NULL_HANDLE) {
      dfn.vkDestroyPipeline(vk_device, pipeline, nullptr);
    }
  }
  if (sampler_ != VK_NULL_HANDLE) {
    dfn.vkDestroySampler(vk_device, sampler_, nullptr);
  }
  for (VkPipelineLayout layout : pipeline_layouts_) {
    if (layout != VK_NULL_HANDLE) {
      dfn.vkDestroyPipelineLayout(vk_device, layout, nullptr);
    }
  }
  for (VkDescriptorSetLayout layout : set_layouts_) {
    if (layout != VK_NULL_HANDLE) {
      dfn.vkDestroyDescriptorSetLayout(vk_device, layout, nullptr);
    }
  }
}

// Builds the objects shared by all runs: four descriptor set layouts with one binding each, a
// pipeline layout per binding kind, and the sampler. On failure it sets error and leaves the
// handles made so far for the destructor.
bool TextureLoadRunner::Prepare(std::string& error) {
  const VulkanDevice& dev = *device_.device;
  const VulkanDevice::Functions& dfn = dev.functions();
  VkDevice vk_device = dev.device();
  // The order here is a contract: 0 is a storage buffer, 1 a texel buffer, 2 a storage image and 3
  // a sampled image. RunVariant() and SampleCompressed() pick from set_layouts_ with these literal
  // numbers, so reordering the array breaks them.
  const VkDescriptorType types[4] = {
      VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER,
      VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER};
  for (std::uint32_t i = 0; i < 4; ++i) {
    VkDescriptorSetLayoutBinding binding = {};
    binding.binding = 0;
    binding.descriptorType = types[i];
    binding.descriptorCount = 1;
    binding.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    VkDescriptorSetLayoutCreateInfo set_layout_info = {};
    set_layout_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    set_layout_info.bindingCount = 1;
    set_layout_info.pBindings = &binding;
    if (dfn.vkCreateDescriptorSetLayout(vk_device, &set_layout_info, nullptr,
                                        &set_layouts_[i]) != VK_SUCCESS) {
      error = "vkCreateDescriptorSetLayout failed";
      return false;
    }
  }
  // (destination set, source set) per binding kind.
  const std::uint32_t sets[kBindingKinds][2] = {{0, 0}, {0, 1}, {2, 0}, {0, 3}};
  // A Bindings value indexes pipeline_layouts_ directly, so the rows must follow the enumerators'
  // order. The last row, a buffer destination with a sampled image source, is the one
  // SampleCompressed() takes as index 3.
  for (std::uint32_t kind = 0; kind < kBindingKinds; ++kind) {
    VkDescriptorSetLayout layouts[2] = {set_layouts_[sets[kind][0]], set_layouts_[sets[kind][1]]};
    // Every kind gets the range of the full load constants. SampleCompressed() shares it and
    // pushes just the first 8 bytes, which a larger range permits.
    VkPushConstantRange push_constants = {VK_SHADER_STAGE_COMPUTE_BIT, 0,
                                          sizeof(PlTextureLoadConstants)};
    VkPipelineLayoutCreateInfo layout_info = {};
    layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layout_info.setLayoutCount = 2;
    layout_info.pSetLayouts = layouts;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &push_constants;
    if (dfn.vkCreatePipelineLayout(vk_device, &layout_info, nullptr,
                                   &pipeline_layouts_[kind]) != VK_SUCCESS) {
      error = "vkCreatePipelineLayout failed";
      return false;
    }
  }
  VkSamplerCreateInfo sampler_info = {};
  // The fetch shader reads with texelFetch, which takes integer coordinates and does no filtering,
  // so these settings do not shape the result. The sampler is needed because the descriptor is a
  // combined image and sampler.
  sampler_info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
  sampler_info.magFilter = VK_FILTER_NEAREST;
  sampler_info.minFilter = VK_FILTER_NEAREST;
  sampler_info.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  sampler_info.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  sampler_info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  if (dfn.vkCreateSampler(vk_device, &sampler_info, nullptr, &sampler_) != VK_SUCCESS) {
    error = "vkCreateSampler failed";
    return false;
  }
  return true;
}

// Caches pipelines by the module's full word content plus the binding kind, so two spans with
// equal words share one pipeline even at different addresses. The runner owns the result. A failed
// creation is cached as null too, and a later call with the same key returns that null without
// trying again.
VkPipeline TextureLoadRunner::GetPipeline(std::span<const std::uint32_t> module,
                                           Bindings bindings) {
  std::pair key(std::vector<std::uint32_t>(module.begin(), module.end()), bindings);
  auto it = pipelines_.find(key);
  if (it != pipelines_.end()) {
    return it->second;
  }
  VkPipeline pipeline = util::CreateComputePipeline(
      device_.device.get(), pipeline_layouts_[std::uint32_t(bindings)], module.data(),
      module.size_bytes());
  pipelines_.emplace(std::move(key), pipeline);
  return pipeline;
}

// Shorthand for the variant with storage buffers on both sides. The image size is passed as 0 by 0
// because it is read only for an image destination.
bool TextureLoadRunner::Run(std::span<const std::uint32_t> module,
                            const PlTextureLoadConstants& constants,
                            const std::vector<std::uint8_t>& source,
                            std::vector<std::uint8_t>& dest, const std::uint32_t group_counts[3],
                            std::string& error) {
  return RunVariant(module, Bindings::kBuffers, constants, source, dest, 0, 0, group_counts,
                    error);
}

// dest is both input and output: its bytes are uploaded first, so those the shader leaves alone
// come back unchanged and stray writes inside the buffer show up in a comparison. It is
// overwritten only at the very end, so a failed run leaves it as it was. For an image destination
// it must hold at least image_width * image_height * 4 bytes.
bool TextureLoadRunner::RunVariant(std::span<const std::uint32_t> module, Bindings bindings,
                                   const PlTextureLoadConstants& constants,
                                   const std::vector<std::uint8_t>& source,
                                   std::vector<std::uint8_t>& dest, std::uint32_t image_width,
                                   std::uint32_t image_height,
                                   const std::uint32_t group_counts[3], std::string& error) {
  const VulkanDevice& dev = *device_.device;
  const VulkanDevice::Functions& dfn = dev.functions();
  VkDevice vk_device = dev.device();
  Cleanup cleanup;
  auto fail = [&error](const char* what) {
    error = what;
    return false;
  };
  // Vulkan does not allow buffers of size zero, so empty inputs are turned away before any object
  // is made.
  if (module.empty() || source.empty() || dest.empty()) {
    return fail("empty module or buffer");
  }
  VkPipeline pipeline = GetPipeline(module, bindings);
  VkPipelineLayout pipeline_layout = pipeline_layouts_[std::uint32_t(bindings)];
  const bool image_dest = bindings == Bindings::kStorageImageDest;
  const bool texel_source = bindings == Bindings::kTexelBufferSource;
  if (pipeline == VK_NULL_HANDLE) {
    return fail("compute pipeline creation failed");
  }
  // The memory type and allocation size are kept beside the handles because the flush and
  // invalidate helpers need them later.
  struct Buffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    std::uint32_t memory_type = 0;
    VkDeviceSize memory_size = 0;
    void* mapping = nullptr;
  };
  Buffer buffers[2];
  // Index 0 is the destination and 1 the source throughout this function, matching the set numbers
  // under which the shader sees them.
  const std::vector<std::uint8_t>* contents[2] = {&dest, &source};
  for (std::uint32_t i = 0; i < 2; ++i) {
    Buffer& buffer = buffers[i];
    const VkBufferUsageFlags usage =
        VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
        VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
        (i == 1 && texel_source ? VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT : 0);
    // Both buffers are host-mapped, as the bytes go in and the result comes out through the
    // mapping. The transfer usages serve the image variant, which copies from buffer 0 into the
    // image and back again.
    if (!util::CreateDedicatedAllocationBuffer(&dev, contents[i]->size(), usage,
                                               util::MemoryPurpose::kReadback, buffer.buffer,
                                               buffer.memory, &buffer.memory_type,
                                               &buffer.memory_size)) {
      return fail("buffer creation failed");
    }
    // The struct is captured by value while mapping is still null, which is fine since the step
    // uses just the two handles. There is no unmap step because freeing the memory ends its
    // mapping.
    cleanup.Add([&dfn, vk_device, buffer] {
      dfn.vkDestroyBuffer(vk_device, buffer.buffer, nullptr);
      dfn.vkFreeMemory(vk_device, buffer.memory, nullptr);
    });
    if (dfn.vkMapMemory(vk_device, buffer.memory, 0, VK_WHOLE_SIZE, 0, &buffer.mapping) !=
        VK_SUCCESS) {
      return fail("vkMapMemory failed");
    }
    std::memcpy(buffer.mapping, contents[i]->data(), contents[i]->size());
    // The memory may not be host-coherent, in which case the device would not see the bytes just
    // written without this flush.
    util::FlushMappedMemoryRange(&dev, buffer.memory, buffer.memory_type, 0,
                                 buffer.memory_size);
  }
  // The storage image and its view, and the texel buffer view.
  VkImage image = VK_NULL_HANDLE;
  VkImageView image_view = VK_NULL_HANDLE;
  if (image_dest) {
    VkImageCreateInfo image_info = {};
    image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    image_info.imageType = VK_IMAGE_TYPE_2D;
    // One 32-bit unsigned word per texel moves the bits unconverted. Rows are tightly packed in
    // the copies below, so a 16 by 8 image takes 64 bytes a row and 512 bytes in all.
    image_info.format = VK_FORMAT_R32_UINT;
    image_info.extent = {image_width, image_height, 1};
    image_info.mipLevels = 1;
    image_info.arrayLayers = 1;
    image_info.samples = VK_SAMPLE_COUNT_1_BIT;
    image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
    image_info.usage = VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                       VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    image_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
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
    view_info.format = VK_FORMAT_R32_UINT;
    view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (dfn.vkCreateImageView(vk_device, &view_info, nullptr, &image_view) != VK_SUCCESS) {
      return fail("vkCreateImageView failed");
    }
    // Added after the image's own step, so the view is destroyed first.
    cleanup.Add(
        [&dfn, vk_device, image_view] { dfn.vkDestroyImageView(vk_device, image_view, nullptr); });
  }
  VkBufferView texel_view = VK_NULL_HANDLE;
  if (texel_source) {
    VkBufferViewCreateInfo view_info = {};
    view_info.sType = VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO;
    view_info.buffer = buffers[1].buffer;
    // Each element the shader fetches is 16 bytes. With VK_WHOLE_SIZE the range is rounded down to
    // whole elements: a 40-byte buffer would expose two of them, 32 bytes, and hide the rest.
    view_info.format = VK_FORMAT_R32G32B32A32_UINT;
    view_info.range = VK_WHOLE_SIZE;
    if (dfn.vkCreateBufferView(vk_device, &view_info, nullptr, &texel_view) != VK_SUCCESS) {
      return fail("vkCreateBufferView failed");
    }
    cleanup.Add(
        [&dfn, vk_device, texel_view] { dfn.vkDestroyBufferView(vk_device, texel_view, nullptr); });
  }
  // Sized for any binding kind this function serves: two storage buffers at most, or one of them
  // replaced by a texel buffer or a storage image. Unused capacity does no harm.
  VkDescriptorPoolSize pool_sizes[3] = {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2},
                                        {VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, 1},
                                        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1}};
  VkDescriptorPoolCreateInfo pool_info = {};
  pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  pool_info.maxSets = 2;
  pool_info.poolSizeCount = 3;
  pool_info.pPoolSizes = pool_sizes;
  VkDescriptorPool pool;
  if (dfn.vkCreateDescriptorPool(vk_device, &pool_info, nullptr, &pool) != VK_SUCCESS) {
    return fail("vkCreateDescriptorPool failed");
  }
  cleanup.Add([&dfn, vk_device, pool] { dfn.vkDestroyDescriptorPool(vk_device, pool, nullptr); });
  // These must be the same layouts, in the same order, that Prepare() put into the pipeline layout
  // for this kind. Otherwise the sets are not compatible with the pipeline when they are bound.
  VkDescriptorSetLayout set_layouts[2] = {set_layouts_[image_dest ? 2 : 0],
                                          set_layouts_[texel_source ? 1 : 0]};
  VkDescriptorSetAllocateInfo set_info = {};
  set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  set_info.descriptorPool = pool;
  set_info.descriptorSetCount = 2;
  set_info.pSetLayouts = set_layouts;
  VkDescriptorSet sets[2];
  if (dfn.vkAllocateDescriptorSets(vk_device, &set_info, sets) != VK_SUCCESS) {
    return fail("vkAllocateDescriptorSets failed");
  }
  // The infos live outside the loop because the writes keep pointers to them until
  // vkUpdateDescriptorSets has run.
  VkDescriptorBufferInfo buffer_infos[2];
  VkDescriptorImageInfo image_descriptor = {VK_NULL_HANDLE, image_view, VK_IMAGE_LAYOUT_GENERAL};
  VkWriteDescriptorSet writes[2];
  // Both writes start as storage buffers, and the blocks after the loop swap in an image or a
  // texel view where the kind asks for it. dstBinding stays 0, the single binding in each layout.
  for (std::uint32_t i = 0; i < 2; ++i) {
    buffer_infos[i] = {buffers[i].buffer, 0, VK_WHOLE_SIZE};
    writes[i] = {};
    writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    writes[i].dstSet = sets[i];
    writes[i].descriptorCount = 1;
    writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    writes[i].pBufferInfo = &buffer_infos[i];
  }
  if (image_dest) {
    writes[0].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    writes[0].pBufferInfo = nullptr;
    writes[0].pImageInfo = &image_descriptor;
  }
  if (texel_source) {
    writes[1].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER;
    writes[1].pBufferInfo = nullptr;
    writes[1].pTexelBufferView = &texel_view;
  }
  dfn.vkUpdateDescriptorSets(vk_device, 2, writes, 0, nullptr);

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
  const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  if (image_dest) {
    // Start from the destination's bytes: copy them in, then to GENERAL.
    VkImageMemoryBarrier to_transfer = {};
    // An old layout of UNDEFINED lets the driver drop the image's contents. That costs nothing
    // here, since the copy that follows fills the whole image.
    to_transfer.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    to_transfer.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    to_transfer.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    to_transfer.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    to_transfer.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    to_transfer.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    to_transfer.image = image;
    to_transfer.subresourceRange = range;
    dfn.vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                             VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                             &to_transfer);
    VkBufferImageCopy copy = {};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {image_width, image_height, 1};
    dfn.vkCmdCopyBufferToImage(command_buffer, buffers[0].buffer, image,
                               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
    // Starts as a copy of the first barrier, so the image, range and queue families carry over.
    // The copy must finish before the dispatch, and storage image access needs the GENERAL layout
    // named in the descriptor.
    VkImageMemoryBarrier to_general = to_transfer;
    to_general.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    to_general.dstAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    to_general.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    to_general.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    dfn.vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_TRANSFER_BIT,
                             VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                             &to_general);
  }
  // The uploaded buffers need no barrier before the shader reads them: host writes made and
  // flushed before vkQueueSubmit are made visible to the device by the submission itself.
  dfn.vkCmdBindPipeline(command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
  dfn.vkCmdBindDescriptorSets(command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout, 0,
                              2, sets, 0, nullptr);
  dfn.vkCmdPushConstants(command_buffer, pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0,
                         sizeof(constants), &constants);
  dfn.vkCmdDispatch(command_buffer, group_counts[0], group_counts[1], group_counts[2]);
  // Brings the image back into buffer 0, so that from here on both kinds of destination are read
  // from the same place. The barrier holds the copy until the shader's writes are done.
  if (image_dest) {
    VkImageMemoryBarrier to_source = {};
    to_source.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    to_source.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    to_source.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    to_source.oldLayout = VK_IMAGE_LAYOUT_GENERAL;
    to_source.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    to_source.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    to_source.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    to_source.image = image;
    to_source.subresourceRange = range;
    dfn.vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                             VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                             &to_source);
    VkBufferImageCopy copy = {};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {image_width, image_height, 1};
    dfn.vkCmdCopyImageToBuffer(command_buffer, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                               buffers[0].buffer, 1, &copy);
  }
  // A fence tells that the work has ended but does not make device writes available to the host,
  // so this barrier is needed as well. Both source stages are named because buffer 0 is last
  // written by the shader in one case and by the image copy in the other.
  VkMemoryBarrier barrier = {};
  barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  dfn.vkCmdPipelineBarrier(command_buffer,
                           VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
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
    // The inner scope ends the queue acquisition before the fence wait, so the queue is not held
    // while the shader runs.
    VulkanDevice::Queue::Acquisition queue =
        dev.AcquireQueue(dev.queue_family_graphics_compute(), 0);
    if (dfn.vkQueueSubmit(queue.queue, 1, &submit_info, fence) != VK_SUCCESS) {
      return fail("vkQueueSubmit failed");
    }
  }
  if (dfn.vkWaitForFences(vk_device, 1, &fence, VK_TRUE, UINT64_MAX) != VK_SUCCESS) {
    return fail("vkWaitForFences failed");
  }
  // The validation layer retires the submission on a thread of its own:
  // let the queue go idle before the run's objects go.
  auto queue_wait_idle = reinterpret_cast<PFN_vkQueueWaitIdle>(
      dev.vulkan_instance()->functions().vkGetDeviceProcAddr(vk_device, "vkQueueWaitIdle"));
  // The fence has already shown that the work is complete, so a missing entry point is tolerated
  // here. SampleCompressed() has no fence and must treat the same case as an error.
  if (queue_wait_idle) {
    VulkanDevice::Queue::Acquisition queue =
        dev.AcquireQueue(dev.queue_family_graphics_compute(), 0);
    if (queue_wait_idle(queue.queue) != VK_SUCCESS) {
      return fail("vkQueueWaitIdle failed");
    }
  }
  // The counterpart of the flush: on memory that is not host-coherent, the CPU could otherwise
  // read stale cached bytes instead of the shader's output.
  util::InvalidateMappedMemoryRange(&dev, buffers[0].memory, buffers[0].memory_type, 0,
                                    buffers[0].memory_size);
  // Copies dest.size() bytes, not memory_size, since the allocation can be larger than the buffer
  // asked for.
  std::memcpy(dest.data(), buffers[0].mapping, dest.size());
  return true;
}

namespace {

// Fetches every texel of the image at set 1 into the buffer at set 0.
const char kFetchTexelsGlsl[] = R"glsl(#version 450
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(push_constant) uniform Size { uint width; uint height; } size;
layout(set = 0, binding = 0, std430) writeonly buffer Texels { uint texels[]; };
layout(set = 1, binding = 0) uniform sampler2D image;
void main() {
  uvec2 p = gl_GlobalInvocationID.xy;
  if (p.x >= size.width || p.y >= size.height) {
    return;
  }
  uvec4 c = uvec4(round(clamp(texelFetch(image, ivec2(p), 0), 0.0, 1.0) * 255.0));
  texels[p.y * size.width + p.x] = c.r | (c.g << 8u) | (c.b << 16u) | (c.a << 24u);
}
)glsl";

}  // namespace

// Decodes compressed blocks through the device's own sampling path. The blocks are copied into an
// image of the given format, and a compute shader writes each texel as a 32-bit word with red in
// the low byte: opaque red gives 0xFF0000FF. blocks must cover the whole image, so a format with
// 8-byte 4 by 4 blocks needs 64 bytes for 16 by 8 texels. texels changes only on success.
bool TextureLoadRunner::SampleCompressed(VkFormat format, const std::vector<std::uint8_t>& blocks,
                                         std::uint32_t width, std::uint32_t height,
                                         std::vector<std::uint32_t>& texels,
                                         std::string& error) {
  const VulkanDevice& dev = *device_.device;
  const VulkanDevice::Functions& dfn = dev.functions();
  VkDevice vk_device = dev.device();
  Cleanup cleanup;
  auto fail = [&error](const char* what) {
    error = what;
    return false;
  };
  std::vector<std::uint32_t> spirv;
  // The compiler has already filled in error, so its message is passed on instead of being
  // replaced through fail().
  if (!CompileComputeGlsl(kFetchTexelsGlsl, spirv, error)) {
    return false;
  }
  VkPipelineLayout pipeline_layout = pipeline_layouts_[3];
  // Made afresh on each call and kept out of the pipeline cache, so this function has to destroy
  // it through its own Cleanup.
  VkPipeline pipeline = util::CreateComputePipeline(&dev, pipeline_layout, spirv.data(),
                                                    spirv.size() * 4);
  if (pipeline == VK_NULL_HANDLE) {
    return fail("fetch pipeline creation failed");
  }
  cleanup.Add([&dfn, vk_device, pipeline] { dfn.vkDestroyPipeline(vk_device, pipeline, nullptr); });
  struct Buffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    std::uint32_t memory_type = 0;
    VkDeviceSize memory_size = 0;
    void* mapping = nullptr;
  };
  Buffer buffers[2];
  // Buffer 0 takes the output at 4 bytes per texel and buffer 1 the compressed input. Widening
  // before the multiplication keeps a large image from overflowing 32 bits.
  const VkDeviceSize sizes[2] = {VkDeviceSize(width) * height * 4, blocks.size()};
  for (std::uint32_t i = 0; i < 2; ++i) {
    Buffer& buffer = buffers[i];
    if (!util::CreateDedicatedAllocationBuffer(
            &dev, sizes[i], VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
            util::MemoryPurpose::kReadback, buffer.buffer, buffer.memory, &buffer.memory_type,
            &buffer.memory_size)) {
      return fail("buffer creation failed");
    }
    cleanup.Add([&dfn, vk_device, buffer] {
      dfn.vkDestroyBuffer(vk_device, buffer.buffer, nullptr);
      dfn.vkFreeMemory(vk_device, buffer.memory, nullptr);
    });
    if (dfn.vkMapMemory(vk_device, buffer.memory, 0, VK_WHOLE_SIZE, 0, &buffer.mapping) !=
        VK_SUCCESS) {
      return fail("vkMapMemory failed");
    }
  }
  // Only the input is uploaded. The output buffer needs no initial bytes, because the shader
  // writes all width * height words.
  std::memcpy(buffers[1].mapping, blocks.data(), blocks.size());
  util::FlushMappedMemoryRange(&dev, buffers[1].memory, buffers[1].memory_type, 0,
                               buffers[1].memory_size);
  VkImageCreateInfo image_info = {};
  image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  image_info.imageType = VK_IMAGE_TYPE_2D;
  image_info.format = format;
  image_info.extent = {width, height, 1};
  image_info.mipLevels = 1;
  image_info.arrayLayers = 1;
  image_info.samples = VK_SAMPLE_COUNT_1_BIT;
  image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
  image_info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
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
  view_info.format = format;
  view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  VkImageView view;
  if (dfn.vkCreateImageView(vk_device, &view_info, nullptr, &view) != VK_SUCCESS) {
    return fail("vkCreateImageView failed");
  }
  cleanup.Add([&dfn, vk_device, view] { dfn.vkDestroyImageView(vk_device, view, nullptr); });
  VkDescriptorPoolSize pool_sizes[2] = {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1},
                                        {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1}};
  VkDescriptorPoolCreateInfo pool_info = {};
  pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  pool_info.maxSets = 2;
  pool_info.poolSizeCount = 2;
  pool_info.pPoolSizes = pool_sizes;
  VkDescriptorPool pool;
  if (dfn.vkCreateDescriptorPool(vk_device, &pool_info, nullptr, &pool) != VK_SUCCESS) {
    return fail("vkCreateDescriptorPool failed");
  }
  cleanup.Add([&dfn, vk_device, pool] { dfn.vkDestroyDescriptorPool(vk_device, pool, nullptr); });
  VkDescriptorSetLayout set_layouts[2] = {set_layouts_[0], set_layouts_[3]};
  VkDescriptorSetAllocateInfo set_info = {};
  set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  set_info.descriptorPool = pool;
  set_info.descriptorSetCount = 2;
  set_info.pSetLayouts = set_layouts;
  VkDescriptorSet sets[2];
  if (dfn.vkAllocateDescriptorSets(vk_device, &set_info, sets) != VK_SUCCESS) {
    return fail("vkAllocateDescriptorSets failed");
  }
  VkDescriptorBufferInfo buffer_info = {buffers[0].buffer, 0, VK_WHOLE_SIZE};
  // The layout named here is the one the image must be in at the dispatch, and the to_read barrier
  // below puts it there.
  VkDescriptorImageInfo image_descriptor = {sampler_, view,
                                            VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  VkWriteDescriptorSet writes[2] = {};
  writes[0].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
  writes[0].dstSet = sets[0];
  writes[0].descriptorCount = 1;
  writes[0].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  writes[0].pBufferInfo = &buffer_info;
  writes[1].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
  writes[1].dstSet = sets[1];
  writes[1].descriptorCount = 1;
  writes[1].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  writes[1].pImageInfo = &image_descriptor;
  dfn.vkUpdateDescriptorSets(vk_device, 2, writes, 0, nullptr);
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
  // The image goes from undefined to transfer destination, is filled by the copy, and then becomes
  // readable by the shader. Each barrier makes the next step wait for the one before it.
  VkImageMemoryBarrier to_transfer = {};
  to_transfer.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  to_transfer.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  to_transfer.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  to_transfer.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  to_transfer.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  to_transfer.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  to_transfer.image = image;
  to_transfer.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  dfn.vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                           VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                           &to_transfer);
  VkBufferImageCopy copy = {};
  copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  copy.imageExtent = {width, height, 1};
  dfn.vkCmdCopyBufferToImage(command_buffer, buffers[1].buffer, image,
                             VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
  // Reuses the image and range of the first barrier. Without it the shader could fetch before the
  // copy has landed, or with the image in the wrong layout.
  VkImageMemoryBarrier to_read = to_transfer;
  to_read.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  to_read.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
  to_read.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  to_read.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  dfn.vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_TRANSFER_BIT,
                           VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                           &to_read);
  dfn.vkCmdBindPipeline(command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
  dfn.vkCmdBindDescriptorSets(command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout, 0,
                              2, sets, 0, nullptr);
  // The order follows the shader's push-constant block, with width at byte 0 and height at byte 4.
  const std::uint32_t size[2] = {width, height};
  dfn.vkCmdPushConstants(command_buffer, pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0,
                         sizeof(size), size);
  // Rounds up to whole groups of 8 by 8. A 20 by 8 image gives 27 / 8 = 3 groups across and 15 / 8
  // = 1 down, and the shader returns early for columns 20 to 23.
  dfn.vkCmdDispatch(command_buffer, (width + 7) / 8, (height + 7) / 8, 1);
  VkMemoryBarrier barrier = {};
  barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  dfn.vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                           VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0, nullptr, 0, nullptr);
  if (dfn.vkEndCommandBuffer(command_buffer) != VK_SUCCESS) {
    return fail("vkEndCommandBuffer failed");
  }
  VkSubmitInfo submit_info = {};
  submit_info.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit_info.commandBufferCount = 1;
  submit_info.pCommandBuffers = &command_buffer;
  auto queue_wait_idle = reinterpret_cast<PFN_vkQueueWaitIdle>(
      dev.vulkan_instance()->functions().vkGetDeviceProcAddr(vk_device, "vkQueueWaitIdle"));
  // Waiting for the idle queue is the only completion signal in this function, so it cannot go on
  // without the entry point. The check comes before the submission, while there is still nothing
  // in flight.
  if (!queue_wait_idle) {
    return fail("no vkQueueWaitIdle");
  }
  {
    // The submission and the wait share one acquisition, and the wait must succeed before Cleanup
    // may destroy what the command buffer uses.
    VulkanDevice::Queue::Acquisition queue =
        dev.AcquireQueue(dev.queue_family_graphics_compute(), 0);
    if (dfn.vkQueueSubmit(queue.queue, 1, &submit_info, VK_NULL_HANDLE) != VK_SUCCESS) {
      return fail("vkQueueSubmit failed");
    }
    if (queue_wait_idle(queue.queue) != VK_SUCCESS) {
      return fail("vkQueueWaitIdle failed");
    }
  }
  util::InvalidateMappedMemoryRange(&dev, buffers[0].memory, buffers[0].memory_type, 0,
                                    buffers[0].memory_size);
  texels.resize(std::size_t(width) * height);
  std::memcpy(texels.data(), buffers[0].mapping, texels.size() * 4);
  return true;
}

// Gives the size of one guest block as a power of two, so 3 stands for 8 bytes. For the 4 by 4
// compressed formats this is the whole block, not a texel. Indices not listed fall to the default
// of 4 bytes, so a new loader with another block size must be added here or the model will compute
// wrong addresses.
std::uint32_t GuestBlockBytesLog2(TextureCache::LoadShaderIndex index) {
  switch (index) {
    case L::kLoad8bpb:
      return 0;
    case L::kLoad16bpb:
    case L::kLoadR5G5B5A1ToB5G5R5A1:
    case L::kLoadR5G6B5ToB5G6R5:
    case L::kLoadR5G5B6ToB5G6R5Swizzled:
    case L::kLoadRGBA4ToBGRA4:
    case L::kLoadRGBA4ToARGB4:
    case L::kLoadR16UnormToFloat:
    case L::kLoadR16SnormToFloat:
      return 1;
    case L::kLoad64bpb:
    case L::kLoadRGBA16UnormToFloat:
    case L::kLoadRGBA16SnormToFloat:
    case L::kLoadDXT1ToRGBA8:
    case L::kLoadDXT3A:
    case L::kLoadDXT3AAs1111ToBGRA4:
    case L::kLoadDXT3AAs1111ToARGB4:
    case L::kLoadDXT5AToR8:
    case L::kLoadCTX1:
      return 3;
    case L::kLoad128bpb:
    case L::kLoadDXT3ToRGBA8:
    case L::kLoadDXT5ToRGBA8:
    case L::kLoadDXNToRG8:
      return 4;
    default:
      return 2;
  }
}

// Relies on the decompressing loaders being contiguous in the enumeration. A loader inserted
// between these two would be treated by the model as having 4 by 4 texel blocks.
bool IsBlockDecompressor(TextureCache::LoadShaderIndex index) {
  return index >= L::kLoadDXT1ToRGBA8 && index <= L::kLoadCTX1;
}

// Turns the block counts into dispatch counts, rounding up twice across: first to invocations,
// each covering a power of two of guest blocks, then to groups. With 33 blocks and 4 per
// invocation, (33 + 3) >> 2 is 9 invocations, which would fill 3 groups if a group were 4 wide.
// Down there is one invocation per block row, and in depth one group per slice. A size of zero
// gives zero groups.
void TextureLoadGroupCounts(TextureCache::LoadShaderIndex index,
                            const PlTextureLoadConstants& constants, std::uint32_t counts[3]) {
  const std::uint32_t blocks_log2 =
      TextureCache::GetLoadShaderInfo(index)->guest_x_blocks_per_thread_log2;
  const std::uint32_t invocations_x =
      (constants.size_blocks[0] + (1u << blocks_log2) - 1) >> blocks_log2;
  counts[0] = (invocations_x + kTextureLoadGroupSizeX - 1) / kTextureLoadGroupSizeX;
  counts[1] = (constants.size_blocks[1] + kTextureLoadGroupSizeY - 1) / kTextureLoadGroupSizeY;
  counts[2] = constants.size_blocks[2];
}

// Compiles one GLSL compute shader to SPIR-V words under Vulkan 1.0 rules. On failure error holds
// the compiler's log or a short reason.
bool CompileComputeGlsl(const char* text, std::vector<std::uint32_t>& spirv,
                        std::string& error) {
  // glslang needs setting up once per process. The static runs that on the first call and keeps
  // the outcome, so a failure is remembered and reported on each later call.
  static const bool initialized = glslang::InitializeProcess();
  if (!initialized) {
    error = "glslang initialisation failed";
    return false;
  }
  glslang::TShader shader(EShLangCompute);
  shader.setStrings(&text, 1);
  shader.setEnvInput(glslang::EShSourceGlsl, EShLangCompute, glslang::EShClientVulkan, 450);
  shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_0);
  shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_0);
  // The Vulkan rules make the front end accept push constants and descriptor set numbers, which
  // the fetch shader depends on.
  const EShMessages messages = EShMessages(EShMsgSpvRules | EShMsgVulkanRules);
  glslang::TShader::ForbidIncluder includer;
  if (!shader.parse(GetDefaultResources(), 450, ENoProfile, false, false, messages, includer)) {
    error = std::string("glslang shader parse failed: ") + shader.getInfoLog();
    return false;
  }
  // Declared after the shader so that it is destroyed first: glslang requires a linked program to
  // go before the shaders added to it.
  glslang::TProgram program;
  program.addShader(&shader);
  if (!program.link(messages)) {
    error = std::string("glslang program link failed: ") + program.getInfoLog();
    return false;
  }
  // The intermediate form belongs to the program, so it is used while the program is alive and not
  // freed here.
  glslang::TIntermediate* intermediate = program.getIntermediate(EShLangCompute);
  if (!intermediate) {
    error = "glslang produced no stage intermediate";
    return false;
  }
  spirv.clear();
  glslang::GlslangToSpv(*intermediate, spirv);
  if (spirv.empty()) {
    error = "glslang produced empty SPIR-V";
    return false;
  }
  return true;
}

// Converts to a 16-bit float, rounding to nearest with ties to even. Large values, denormal halves
// and normal halves take separate paths, and the sign bit, moved from bit 31 to bit 15, is joined
// to each.
std::uint16_t FloatToHalf(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t sign = (bits >> 16) & 0x8000;
  const float magnitude = std::fabs(value);
  // The largest finite half is 65504, and 65520 lies midway between it and 65536. The tie goes to
  // the even side, which overflows, so everything from here up becomes infinity.
  if (magnitude >= 65520.0f) {
    return std::uint16_t(sign | 0x7C00);
  }
  // This bound is 2^-14, the smallest normal half.
  if (magnitude < 6.103515625e-05f) {
    // Denormal halves are multiples of 2^-24: round to nearest even.
    const float scaled = magnitude * 16777216.0f;
    // nearbyint follows the current rounding mode, which by default is nearest even. A value just
    // under the bound can round to 1024, which is 0x0400, the encoding of the smallest normal
    // half, so the carry needs no special case.
    return std::uint16_t(sign | std::uint32_t(std::nearbyint(scaled)));
  }
  const std::uint32_t abs_bits = bits & 0x7FFFFFFF;
  // Drops 13 mantissa bits and moves the exponent bias from 127 to 15, a difference of 112. For
  // 1.0f, 0x3F800000 >> 13 is 0x1FC00, and taking away 0x1C000 leaves 0x3C00.
  std::uint32_t half = ((abs_bits >> 13) - (112u << 10));
  // The dropped bits decide the rounding, with 0x1000 as exactly half. 0x3F801000 stays at 0x3C00,
  // which is even, while 0x3F803000 gives the odd 0x3C01 and moves up to 0x3C02. A carry out of
  // the mantissa raises the exponent, as it should.
  const std::uint32_t rest = abs_bits & 0x1FFF;
  if (rest > 0x1000 || (rest == 0x1000 && (half & 1))) {
    ++half;
  }
  return std::uint16_t(sign | half);
}

namespace {

// Puts the word together byte by byte, lowest first, so the result does not depend on the host's
// byte order or on alignment.
std::uint32_t Read32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
         (std::uint32_t(p[3]) << 24);
}

void Write16(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
}

void Write32(std::uint8_t* p, std::uint32_t v) {
  for (std::uint32_t i = 0; i < 4; ++i) {
    p[i] = std::uint8_t(v >> (8 * i));
  }
}

// Widens an n-bit unsigned normalised value to 16 bits by repeating its top bits below it, so that
// full scale stays full scale: for n = 10, 0x3FF becomes 0xFFC0 | 0x3F = 0xFFFF. The shifts need n
// between 8 and 16.
std::uint32_t Widen(std::uint32_t c, std::uint32_t n) {
  return ((c << (16 - n)) | (c >> (2 * n - 16))) & 0xFFFF;
}

// The signed counterpart, for n of 10 or 11: any n but 11 takes the 10-bit path. It works on the
// magnitude, so positive and negative values widen symmetrically.
std::uint32_t WidenSigned(std::uint32_t c, std::uint32_t n) {
  // Moves the field's sign bit to bit 31 and back, which sign-extends it.
  std::int32_t v = std::int32_t(c << (32 - n)) >> (32 - n);
  // The most negative code means -1 just as the next one does, so it is folded onto it. The 10-bit
  // value 0x200 is -512, becomes -511, widens to -32767 and is returned as 0x8001.
  if (v == -(1 << (n - 1))) {
    ++v;
  }
  const std::uint32_t m = std::uint32_t(std::abs(v));
  const std::uint32_t wide = n == 11 ? ((m << 5) | (m >> 5)) : ((m << 6) | (m >> 3));
  return std::uint32_t(v < 0 ? -std::int32_t(wide) : std::int32_t(wide)) & 0xFFFF;
}

// Reorders the channels of a 16-bit texel without changing any channel's width, so no rounding is
// involved. Indices without a case return the texel as it is.
std::uint32_t Repack16(L index, std::uint32_t t) {
  switch (index) {
    case L::kLoadR5G5B5A1ToB5G5R5A1:
      // Bits 5 to 9 and bit 15 stay put while the two outer five-bit fields trade places: 0x001F
      // becomes 0x7C00.
      return (t & 0x83E0) | ((t & 0x001F) << 10) | ((t & 0x7C00) >> 10);
    case L::kLoadR5G6B5ToB5G6R5:
      return (t & 0x07E0) | ((t & 0x001F) << 11) | ((t & 0xF800) >> 11);
    case L::kLoadR5G5B6ToB5G6R5Swizzled:
      // Amounts to rotating right by five bits: the low field moves to the top and the other
      // eleven bits slide down, so 0x001F becomes 0xF800 and 0xFFE0 becomes 0x07FF.
      return ((t & 0x001F) << 11) | ((t & 0xFFE0) >> 5);
    case L::kLoadRGBA4ToARGB4:
      // Rotates left by one nibble, so 0x1234 becomes 0x2341.
      return ((t & 0x0FFF) << 4) | ((t & 0xF000) >> 12);
    // Swaps the first and third nibbles from the bottom, so 0x1234 becomes 0x1432.
    case L::kLoadRGBA4ToBGRA4:
      // The channels of the 4:4:4:4 load into B4G4R4A4, blue in bits 0-3.
      return (t & 0xF0F0) | ((t & 0x000F) << 8) | ((t & 0x0F00) >> 8);
    default:
      return t;
  }
}

std::uint32_t UnormHalf(std::uint32_t u) { return FloatToHalf(float(u) / 65535.0f); }
// -32768 / 32767 falls slightly below -1, so the clamp makes it equal to the code for -32767, and
// both give 0xBC00.
std::uint32_t SnormHalf(std::uint32_t s) {
  return FloatToHalf(std::max(float(std::int16_t(s)) / 32767.0f, -1.0f));
}

// The depth is in the top 24 bits and the low 8 are ignored. Division by 2^24 - 1 is approximated
// by d * (1 + 2^-24) * 2^-24, with the sum rounded to a float. For 0xFFFFFF the sum rounds to
// 16777216 and the result is exactly 1.0. The order of the operations decides the last bit, so do
// not simplify them.
std::uint32_t DepthUnorm24(std::uint32_t w) {
  const float d = float(w >> 8);
  const float sum = d + d * 0x1p-24f;
  return std::bit_cast<std::uint32_t>(sum * 0x1p-24f);
}

// Converts a float with 4 exponent and 20 mantissa bits, held in the top 24 bits, to the bits of a
// 32-bit float. The conversion is exact, since each such value fits.
std::uint32_t DepthFloat24(std::uint32_t w) {
  const std::uint32_t d = w >> 8;
  if (!d) {
    return 0;
  }
  const std::uint32_t e = d >> 20;
  const std::uint32_t m = d & 0xFFFFF;
  // The bias goes from 15 to 127 and the mantissa from 20 to 23 bits. For w = 0xF0000000, e is 15
  // and m is 0, giving 127 << 23, which is 1.0.
  if (e) {
    return ((e + 112) << 23) | (m << 3);
  }
  // With a zero exponent the value is m * 2^-34, which a 32-bit float holds as a normal number. b
  // is the place of the leading one, which becomes implicit and is masked off. For m = 1, b is 0
  // and the exponent field is 93, meaning 2^-34. m cannot be zero here, since d is not.
  const std::uint32_t b = 31 - std::uint32_t(std::countl_zero(m));
  return ((b + 93) << 23) | (((m << (20 - b)) & 0xFFFFF) << 3);
}

// Converts one guest block (swapped) into its host block.
void ConvertBlock(L index, const std::uint8_t* in, std::uint8_t* out) {
  // The caller must give out room for a full host block, which can be larger than the guest block:
  // the 4-byte 4:2:2 and packed inputs can become 8 bytes.
  switch (index) {
    case L::kLoad8bpb:
      out[0] = in[0];
      return;
    case L::kLoad16bpb:
      std::memcpy(out, in, 2);
      return;
    case L::kLoad32bpb:
      std::memcpy(out, in, 4);
      return;
    case L::kLoad64bpb:
      std::memcpy(out, in, 8);
      return;
    case L::kLoad128bpb:
      std::memcpy(out, in, 16);
      return;
    case L::kLoadR5G5B5A1ToB5G5R5A1:
    case L::kLoadR5G6B5ToB5G6R5:
    case L::kLoadR5G5B6ToB5G6R5Swizzled:
    case L::kLoadRGBA4ToARGB4:
    case L::kLoadRGBA4ToBGRA4:
      Write16(out, Repack16(index, std::uint32_t(in[0]) | (std::uint32_t(in[1]) << 8)));
      return;
    case L::kLoadGBGR8ToRGB8: {
      // Cr Y1 Cb Y0: (byte 3, byte 0, byte 1, byte 1), (byte 3, byte 2, ...).
      const std::uint8_t texels[8] = {in[3], in[0], in[1], in[1], in[3], in[2], in[1], in[1]};
      // Two four-byte texels come out. Both take the shared bytes 3 and 1 and each has its own
      // middle byte, while the fourth byte just repeats byte 1.
      std::memcpy(out, texels, 8);
      return;
    }
    case L::kLoadBGRG8ToRGB8: {
      // The same expansion with the roles of the bytes shifted: bytes 1 and 3 belong to one texel
      // each, and bytes 2 and 0 are shared by both.
      const std::uint8_t texels[8] = {in[2], in[1], in[0], in[0], in[2], in[3], in[0], in[0]};
      std::memcpy(out, texels, 8);
      return;
    }
    case L::kLoadGBGR8ToGRGB8: {
      // Kept as 2 x 1 blocks of G8R8_G8B8: (Y0, Cr, Y1, Cb).
      const std::uint8_t block[4] = {in[0], in[3], in[2], in[1]};
      std::memcpy(out, block, 4);
      return;
    }
    case L::kLoadBGRG8ToRGBG8: {
      // R8G8_B8G8: (Cr, Y0, Cb, Y1).
      const std::uint8_t block[4] = {in[2], in[1], in[0], in[3]};
      std::memcpy(out, block, 4);
      return;
    }
    case L::kLoadR10G11B11ToRGBA16:
    case L::kLoadR10G11B11ToRGBA16Snorm:
    case L::kLoadR11G11B10ToRGBA16:
    case L::kLoadR11G11B10ToRGBA16Snorm: {
      const std::uint32_t w = Read32(in);
      const bool red10 = index == L::kLoadR10G11B11ToRGBA16 ||
                         index == L::kLoadR10G11B11ToRGBA16Snorm;
      // Field widths from the lowest bits up. With a 10-bit first field the three start at bits 0,
      // 10 and 21, and with an 11-bit one at 0, 11 and 22.
      const std::uint32_t n[3] = {red10 ? 10u : 11u, 11u, red10 ? 11u : 10u};
      // The last field needs no mask, because the shift leaves exactly its own width: 32 - 21 = 11
      // bits or 32 - 22 = 10.
      const std::uint32_t c[3] = {w & ((1u << n[0]) - 1), (w >> n[0]) & 0x7FF,
                                  w >> (n[0] + 11)};
      const bool is_signed = index == L::kLoadR10G11B11ToRGBA16Snorm ||
                             index == L::kLoadR11G11B10ToRGBA16Snorm;
      for (std::uint32_t i = 0; i < 3; ++i) {
        Write16(out + 2 * i, is_signed ? WidenSigned(c[i], n[i]) : Widen(c[i], n[i]));
      }
      // The source has no alpha, so the fourth channel is set to 1.0 in the signed or unsigned
      // encoding.
      Write16(out + 6, is_signed ? 0x7FFF : 0xFFFF);
      return;
    }
    case L::kLoadR16UnormToFloat:
    case L::kLoadRG16UnormToFloat:
    case L::kLoadRGBA16UnormToFloat:
    case L::kLoadR16SnormToFloat:
    case L::kLoadRG16SnormToFloat:
    case L::kLoadRGBA16SnormToFloat: {
      // The channel count is read off the order of the enumerators: the one-channel loaders come
      // before the two-channel ones, and those before the four-channel ones. Changing that order
      // would convert the wrong number of channels.
      const std::uint32_t count = index <= L::kLoadR16SnormToFloat    ? 1
                                  : index <= L::kLoadRG16SnormToFloat ? 2
                                                                      : 4;
      const bool is_signed = index == L::kLoadR16SnormToFloat ||
                             index == L::kLoadRG16SnormToFloat ||
                             index == L::kLoadRGBA16SnormToFloat;
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t v = std::uint32_t(in[2 * i]) | (std::uint32_t(in[2 * i + 1]) << 8);
        Write16(out + 2 * i, is_signed ? SnormHalf(v) : UnormHalf(v));
      }
      return;
    }
    case L::kLoadDepthUnorm24:
      Write32(out, DepthUnorm24(Read32(in)));
      return;
    case L::kLoadDepthFloat24:
      Write32(out, DepthFloat24(Read32(in)));
      return;
    default:
      // Fails the test but writes nothing, so the destination keeps its old bytes for this block.
      ADD_FAILURE() << "no block conversion for load shader " << std::uint32_t(index);
      return;
  }
}

// Channels in red, green, blue, alpha order, each from 0 to 255, kept wide so that the
// interpolation sums cannot overflow.
struct Rgba {
  std::uint32_t c[4];
};

// Decodes texel i, counted row by row from 0 to 15, of an 8-byte colour block: two 16-bit
// endpoints, then two index bits per texel. allow_three_color is true for DXT1 alone, where the
// order of the endpoints selects a second palette that has a transparent entry.
Rgba ColorTexel(const std::uint8_t* block, std::uint32_t i, bool allow_three_color) {
  const std::uint32_t w0 = Read32(block);
  const std::uint32_t w1 = Read32(block + 4);
  const std::uint32_t c0 = w0 & 0xFFFF;
  const std::uint32_t c1 = w0 >> 16;
  // Widens 5:6:5 to 8 bits per channel by repeating the top bits, so 31 becomes 248 | 7 = 255 and
  // 16 becomes 128 | 4 = 132.
  auto expand = [](std::uint32_t c, std::uint32_t* e) {
    const std::uint32_t r = c >> 11, g = (c >> 5) & 63, b = c & 31;
    e[0] = (r << 3) | (r >> 2);
    e[1] = (g << 2) | (g >> 4);
    e[2] = (b << 3) | (b >> 2);
  };
  std::uint32_t e0[3], e1[3];
  expand(c0, e0);
  expand(c1, e1);
  const std::uint32_t k = (w1 >> (2 * i)) & 3;
  Rgba result = {{0, 0, 0, 255}};
  for (std::uint32_t ch = 0; ch < 3; ++ch) {
    if (k == 0) {
      result.c[ch] = e0[ch];
    } else if (k == 1) {
      result.c[ch] = e1[ch];
    } else if (!allow_three_color || c0 > c1) {
      // Four-colour palette, at one third and two thirds between the endpoints. The division
      // truncates: from 255 and 0, index 2 gives 170 and index 3 gives 85.
      result.c[ch] = k == 2 ? (2 * e0[ch] + e1[ch]) / 3 : (e0[ch] + 2 * e1[ch]) / 3;
    } else {
      // Three-colour palette: index 2 is the truncated midpoint, 127 for 255 and 0, and index 3 is
      // black.
      result.c[ch] = k == 2 ? (e0[ch] + e1[ch]) / 2 : 0;
    }
  }
  // The condition repeats the choice of the three-colour palette, so black here is also
  // transparent. Every other texel keeps the alpha of 255 set at the start.
  if (allow_three_color && c0 <= c1 && k == 3) {
    result.c[3] = 0;
  }
  return result;
}

// Each byte holds two texels with the even one in the low nibble, so texel 5 is block[2] >> 4. The
// result is 0 to 15, and callers multiply it by 17 to reach 0 to 255.
std::uint32_t ExplicitAlpha(const std::uint8_t* block, std::uint32_t i) {
  return (block[i / 2] >> (4 * (i & 1))) & 15;
}

// Decodes an 8-byte block of two end values and sixteen 3-bit indices. The indices start at bit 16
// and some of them straddle bytes, so the block is first joined into one 64-bit number. Texel 15
// uses bits 61 to 63.
std::uint32_t InterpolatedAlpha(const std::uint8_t* block, std::uint32_t i) {
  std::uint64_t bits = 0;
  for (std::uint32_t b = 0; b < 8; ++b) {
    bits |= std::uint64_t(block[b]) << (8 * b);
  }
  const std::uint32_t a0 = block[0], a1 = block[1];
  const std::uint32_t k = std::uint32_t(bits >> (16 + 3 * i)) & 7;
  if (k == 0) return a0;
  if (k == 1) return a1;
  // With a0 above a1, indices 2 to 7 are six steps between them: for 210 and 0, index 2 gives 6 *
  // 210 / 7 = 180. Otherwise 6 and 7 mean the constants 0 and 255, and just four steps remain: for
  // 0 and 100, index 2 gives 100 / 5 = 20. The early returns must come before the final formula,
  // which holds for 2 to 5 only.
  if (a0 > a1) return ((8 - k) * a0 + (k - 1) * a1) / 7;
  if (k == 6) return 0;
  if (k == 7) return 255;
  return ((6 - k) * a0 + (k - 1) * a1) / 5;
}

// Host bytes of texel i of one guest block (swapped).
void DecodeTexel(L index, const std::uint8_t* block, std::uint32_t i, std::uint8_t* out) {
  // i counts the block's texels row by row. The number of bytes written, 1, 2 or 4, has to agree
  // with bytes_per_host_block, by which the model steps through the destination.
  switch (index) {
    case L::kLoadDXT1ToRGBA8:
    case L::kLoadDXT3ToRGBA8:
    case L::kLoadDXT5ToRGBA8: {
      const bool dxt1 = index == L::kLoadDXT1ToRGBA8;
      // DXT3 and DXT5 blocks begin with 8 bytes of alpha, so their colours start at byte 8. The
      // alpha of 255 from ColorTexel() is then replaced by the value decoded from the first half.
      Rgba c = ColorTexel(dxt1 ? block : block + 8, i, dxt1);
      if (index == L::kLoadDXT3ToRGBA8) {
        c.c[3] = ExplicitAlpha(block, i) * 17;
      } else if (index == L::kLoadDXT5ToRGBA8) {
        c.c[3] = InterpolatedAlpha(block, i);
      }
      for (std::uint32_t ch = 0; ch < 4; ++ch) {
        out[ch] = std::uint8_t(c.c[ch]);
      }
      return;
    }
    case L::kLoadDXNToRG8:
      // Two independent single-channel blocks of 8 bytes each, the first giving the first output
      // byte.
      out[0] = std::uint8_t(InterpolatedAlpha(block, i));
      out[1] = std::uint8_t(InterpolatedAlpha(block + 8, i));
      return;
    case L::kLoadDXT3A:
      out[0] = std::uint8_t(ExplicitAlpha(block, i) * 17);
      return;
    case L::kLoadDXT3AAs1111ToARGB4: {
      const std::uint32_t a = ExplicitAlpha(block, i);
      // B4G4R4A4: red = bit 3, green = bit 2, blue = bit 1, alpha = bit 0.
      const std::uint32_t r = (a >> 3) & 1, g = (a >> 2) & 1, b = (a >> 1) & 1, al = a & 1;
      // Multiplying a bit by 15 fills its nibble, so each channel is either zero or full. An alpha
      // nibble of 8 sets red alone and gives 0x00F0.
      Write16(out, (b * 15) << 12 | (g * 15) << 8 | (r * 15) << 4 | (al * 15));
      return;
    }
    case L::kLoadDXT3AAs1111ToBGRA4: {
      const std::uint32_t a = ExplicitAlpha(block, i);
      // DXGI's B4G4R4A4, blue in bits 0-3: red = bit 3, green = bit 2,
      // blue = bit 1, alpha = bit 0.
      const std::uint32_t r = (a >> 3) & 1, g = (a >> 2) & 1, b = (a >> 1) & 1, al = a & 1;
      // The same four bits in the other channel order: a nibble of 8 gives 0x0F00 here.
      Write16(out, (al * 15) << 12 | (r * 15) << 8 | (g * 15) << 4 | (b * 15));
      return;
    }
    case L::kLoadDXT5AToR8:
      out[0] = std::uint8_t(InterpolatedAlpha(block, i));
      return;
    case L::kLoadCTX1: {
      // Each 16-bit endpoint has its second byte as the first output channel, hence the reversed
      // pairs.
      const std::uint32_t e0[2] = {block[1], block[0]};
      const std::uint32_t e1[2] = {block[3], block[2]};
      const std::uint32_t row = i / 4, column = i % 4;
      // Two bits per texel with a byte per row. There is no second palette here: the order of the
      // endpoints is not looked at, and indices 2 and 3 are always the one-third and two-thirds
      // points.
      const std::uint32_t k = (Read32(block + 4) >> (8 * row + 2 * column)) & 3;
      for (std::uint32_t ch = 0; ch < 2; ++ch) {
        const std::uint32_t v = k == 0   ? e0[ch]
                                : k == 1 ? e1[ch]
                                : k == 2 ? (2 * e0[ch] + e1[ch]) / 3
                                         : (e0[ch] + 2 * e1[ch]) / 3;
        out[ch] = std::uint8_t(v);
      }
      return;
    }
    default:
      ADD_FAILURE() << "no decompressor for load shader " << std::uint32_t(index);
      return;
  }
}

// Narrows the requested byte swap to what the block size can take. Single bytes are never swapped,
// and 2-byte blocks are swapped for mode 1 only, so modes 2 and 3 leave them alone. Larger blocks
// use the mode as given.
xenos::Endian ModelEndian(L index, std::uint32_t endian) {
  const std::uint32_t bpb_log2 = GuestBlockBytesLog2(index);
  if (bpb_log2 == 0) {
    return xenos::Endian::kNone;
  }
  if (bpb_log2 == 1 && endian != 1) {
    return xenos::Endian::kNone;
  }
  return xenos::Endian(endian);
}

}  // namespace

// Computes on the CPU what a load shader should write for these constants. Bytes outside the
// written blocks are left as they are, so a comparison of whole buffers needs dest to start with
// the same bytes as the shader's destination. An access out of bounds fails the test and returns
// false, with the blocks done so far already written.
bool ModelTextureLoad(TextureCache::LoadShaderIndex index, TextureLoadShaderVariant variant,
                      const PlTextureLoadConstants& c, const std::vector<std::uint8_t>& source,
                      std::vector<std::uint8_t>& dest) {
  const TextureCache::LoadShaderInfo& info = *TextureCache::GetLoadShaderInfo(index);
  const std::uint32_t bpb_log2 = GuestBlockBytesLog2(index);
  const std::uint32_t bpb = 1u << bpb_log2;
  const std::uint32_t blocks = 1u << info.guest_x_blocks_per_thread_log2;
  const bool scaled = variant == TextureLoadShaderVariant::kScaled;
  // Scaled data is always taken as tiled, even when bit 0 of info is clear.
  const bool tiled = scaled || (c.info & 1);
  const bool tiled_3d = (c.info & 2) != 0;
  // info is a packed word: bit 0 tiled, bit 1 three-dimensional tiling, bits 2 and 3 the byte
  // swap, then three bits each for the horizontal and vertical scale. 0x129 means 2D tiled, swap
  // mode 2 and a scale of 2 by 2.
  const xenos::Endian endian = ModelEndian(index, (c.info >> 2) & 3);
  const std::uint32_t sx = (c.info >> 4) & 7, sy = (c.info >> 7) & 7;
  const bool decompress = IsBlockDecompressor(index);
  // 4:2:2 host blocks hold the two texels of a guest block.
  const std::uint32_t host_block_bytes = info.bytes_per_host_block;
  // Going through an unsigned 32-bit value keeps a negative result from being sign-extended in the
  // 64-bit address sum. z has an effect only in the 3D form.
  auto tiled_offset = [&](std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return tiled_3d ? std::uint64_t(std::uint32_t(texture_util::GetTiledOffset3D(
                          std::int32_t(x), std::int32_t(y), std::int32_t(z),
                          c.guest_pitch_aligned, c.guest_z_stride_block_rows_aligned, bpb_log2)))
                    : std::uint64_t(std::uint32_t(texture_util::GetTiledOffset2D(
                          std::int32_t(x), std::int32_t(y), c.guest_pitch_aligned, bpb_log2)));
  };
  // Byte address of a guest block in one of three forms. The scaled form hands the tiled offset
  // over as a callback on guest coordinates. In the linear form the pitch counts bytes per block
  // row: with offset 0, pitch 256, 16 rows per slice and 4-byte blocks, block (3, 2, 1) is at (16
  // + 2) * 256 + 12 = 4620.
  auto block_address = [&](std::uint32_t x, std::uint32_t y, std::uint32_t z) -> std::uint64_t {
    if (scaled) {
      return c.guest_offset +
             qel::test::ScaledResolveTexelAddress(
                 x, y, sx, sy, bpb_log2,
                 [&](std::uint32_t gx, std::uint32_t gy) { return tiled_offset(gx, gy, z); });
    }
    if (tiled) {
      return c.guest_offset + tiled_offset(x, y, z);
    }
    return c.guest_offset +
           (std::uint64_t(z) * c.guest_z_stride_block_rows_aligned + y) * c.guest_pitch_aligned +
           (std::uint64_t(x) << bpb_log2);
  };
  std::uint8_t block[16];
  for (std::uint32_t z = 0; z < c.size_blocks[2]; ++z) {
    for (std::uint32_t y = 0; y < c.size_blocks[1]; ++y) {
      // Steps by whole invocations, as the shader does. With 5 blocks across and 4 per invocation,
      // columns 0 to 7 are read and written, so source and destination must both have room for the
      // rounded-up width.
      for (std::uint32_t x0 = 0; x0 < c.size_blocks[0]; x0 += blocks) {
        for (std::uint32_t b = 0; b < blocks; ++b) {
          const std::uint32_t x = x0 + b;
          const std::uint64_t address = block_address(x, y, z);
          if (address + bpb > source.size()) {
            ADD_FAILURE() << "model reads beyond the source at " << address;
            return false;
          }
          // The swapped copy goes into a scratch block of 16 bytes, the largest guest block, so
          // the converters work on plain byte order and source stays untouched.
          texture_conversion::CopySwapBlock(endian, block, source.data() + address, bpb);
          if (!decompress) {
            // Without decompression one guest block gives one host block. Slices follow each other
            // every size_blocks[1] rows, and host_pitch is in bytes.
            const std::uint64_t out = c.host_offset +
                                      (std::uint64_t(z) * c.size_blocks[1] + y) * c.host_pitch +
                                      std::uint64_t(x) * host_block_bytes;
            if (out + host_block_bytes > dest.size()) {
              ADD_FAILURE() << "model writes beyond the destination at " << out;
              return false;
            }
            ConvertBlock(index, block, dest.data() + out);
            continue;
          }
          for (std::uint32_t row = 0; row < 4; ++row) {
            const std::uint32_t texel_y = 4 * y + row;
            // Stops at the texture's height when it is not a multiple of four: with 6 rows, block
            // row 1 writes rows 4 and 5 and leaves out 6. The first row of a block is exempt from
            // the test and is written regardless.
            if (row && texel_y >= c.height_texels) {
              break;
            }
            for (std::uint32_t column = 0; column < 4; ++column) {
              // After decompression bytes_per_host_block counts one texel, and a slice is
              // height_texels rows. Columns are not clipped to the texture's width, so the pitch
              // must have room for whole blocks of four.
              const std::uint64_t out =
                  c.host_offset + (std::uint64_t(z) * c.height_texels + texel_y) * c.host_pitch +
                  std::uint64_t(4 * x + column) * host_block_bytes;
              if (out + host_block_bytes > dest.size()) {
                ADD_FAILURE() << "model writes beyond the destination at " << out;
                return false;
              }
              DecodeTexel(index, block, row * 4 + column, dest.data() + out);
            }
          }
        }
      }
    }
  }
  return true;
}

}  // namespace qel::graphics::vulkan::test
