/*
 * Helpers for choosing memory types, keeping mapped memory in step with the device, and creating
 * buffers, images and compute pipelines. Memory types are handled as bit masks, with bit i
 * standing for type i, and UINT32_MAX reports that none fits. The two dedicated creation functions
 * share one path: create the object, query its requirements, allocate through AllocateFor, then
 * bind, undoing earlier steps on failure. The memory type and size they report are the values the
 * flush and invalidate functions expect.
 */
#include "qel/ui/vulkan/vulkan_util.h"

#include <algorithm>
#include <bit>

namespace qel::ui::vulkan::util {

namespace {

// Index of the lowest set bit: 0b1100 gives 2. An empty mask gives UINT32_MAX, which callers test
// as "no type".
std::uint32_t LowestType(std::uint32_t bits) {
  return bits ? static_cast<std::uint32_t>(std::countr_zero(bits)) : UINT32_MAX;
}

// The memory of a dedicated object: the type for its requirements, and the
// allocation, with a dedicated-allocation record when the device has them.
template <typename Dedicate>
bool AllocateFor(const VulkanDevice* vulkan_device, const VkMemoryRequirements& requirements,
                 MemoryPurpose purpose, Dedicate dedicate, VkDeviceMemory& memory_out,
                 std::uint32_t& memory_type_out) {
  memory_type_out =
      ChooseMemoryType(vulkan_device->memory_types(), requirements.memoryTypeBits, purpose);
  // On failure the caller still owns its buffer or image and must destroy it; nothing has been
  // allocated.
  if (memory_type_out == UINT32_MAX) return false;
  VkMemoryDedicatedAllocateInfo dedicated = {};
  dedicated.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO;
  // The callback fills in either the buffer or the image. The other handle stays null from the
  // zero initialization, as Vulkan requires.
  dedicate(dedicated);
  VkMemoryAllocateInfo info = {};
  info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  // Only a pointer is stored, so dedicated has to stay alive until vkAllocateMemory returns.
  if (vulkan_device->extensions().khr_dedicated_allocation) info.pNext = &dedicated;
  info.allocationSize = requirements.size;
  info.memoryTypeIndex = memory_type_out;
  return vulkan_device->functions().vkAllocateMemory(vulkan_device->device(), &info, nullptr,
                                                     &memory_out) == VK_SUCCESS;
}

}  // namespace

// Picks a host-visible type, preferring cached memory for readback, where the CPU reads, and
// uncached memory for uploads, where it only writes. With allowed 0b1110, visible 0b0110 and
// cached 0b0100, readback gets type 2 and upload gets type 1.
std::uint32_t ChooseHostMemoryType(const VulkanDevice::MemoryTypes& memory_types,
                                   std::uint32_t allowed_type_bits, bool is_readback) {
  std::uint32_t candidates = allowed_type_bits & memory_types.host_visible;
  std::uint32_t preferred = is_readback ? candidates & memory_types.host_cached
                                        : candidates & ~memory_types.host_cached;
  // The preference is not a requirement: if cached memory is the only visible kind, uploads use it
  // too. UINT32_MAX comes back only when no allowed type is host-visible.
  return preferred ? LowestType(preferred) : LowestType(candidates);
}

std::uint32_t ChooseMemoryType(const VulkanDevice::MemoryTypes& memory_types,
                               std::uint32_t allowed_type_bits, MemoryPurpose purpose) {
  switch (purpose) {
    case MemoryPurpose::kDeviceLocal: {
      std::uint32_t local = allowed_type_bits & memory_types.device_local;
      // Falls back to any allowed type when none is device-local, so this purpose fails only for
      // an empty mask.
      return LowestType(local ? local : allowed_type_bits);
    }
    case MemoryPurpose::kUpload:
      return ChooseHostMemoryType(memory_types, allowed_type_bits, false);
    case MemoryPurpose::kReadback:
      return ChooseHostMemoryType(memory_types, allowed_type_bits, true);
  }
  return UINT32_MAX;
}

namespace {

// The range of non-coherent memory a flush or an invalidation covers: whole
// atoms, kept within the memory. False when there is nothing to do.
bool NonCoherentRange(const VulkanDevice* vulkan_device, VkDeviceMemory memory,
                      std::uint32_t memory_type, VkDeviceSize offset, VkDeviceSize memory_size,
                      VkDeviceSize length, VkMappedMemoryRange& range) {
  // Coherent memory needs no flush or invalidation. The shift requires memory_type to be a real
  // type index, not UINT32_MAX.
  if (!length || (vulkan_device->memory_types().host_coherent >> memory_type) & 1) return false;
  const VkDeviceSize atom = vulkan_device->properties().nonCoherentAtomSize;
  range = {};
  range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
  range.memory = memory;
  // The start is rounded down and the end up. With an atom of 64, offset 100 and length 50, the
  // range starts at 64 and ends at 213 / 64 * 64 = 192, so its size is 128.
  range.offset = offset / atom * atom;
  range.size = length;
  // VK_WHOLE_SIZE is the largest 64-bit value and would overflow in the sum below, so it is passed
  // on as it is.
  if (length != VK_WHOLE_SIZE) {
    // Vulkan accepts a size that is not a multiple of the atom only when the range ends exactly at
    // the end of the memory. In the example above with 180 bytes of memory, the end becomes 180
    // and the size 116. This is why memory_size must be the size of the allocation, not of the
    // buffer in it.
    VkDeviceSize end = std::min((offset + length + atom - 1) / atom * atom, memory_size);
    range.size = end - range.offset;
  }
  return true;
}

}  // namespace

// Makes CPU writes to mapped memory available to the device, so it belongs after the writes and
// before the submission that reads them.
void FlushMappedMemoryRange(const VulkanDevice* vulkan_device, VkDeviceMemory memory,
                            std::uint32_t memory_type, VkDeviceSize offset,
                            VkDeviceSize memory_size, VkDeviceSize length) {
  VkMappedMemoryRange range;
  if (NonCoherentRange(vulkan_device, memory, memory_type, offset, memory_size, length, range)) {
    vulkan_device->functions().vkFlushMappedMemoryRanges(vulkan_device->device(), 1, &range);
  }
}

// The opposite direction to FlushMappedMemoryRange: call it after the device has finished writing
// and before the CPU reads, or the CPU may see stale cached data.
void InvalidateMappedMemoryRange(const VulkanDevice* vulkan_device, VkDeviceMemory memory,
                                 std::uint32_t memory_type, VkDeviceSize offset,
                                 VkDeviceSize memory_size, VkDeviceSize length) {
  VkMappedMemoryRange range;
  if (NonCoherentRange(vulkan_device, memory, memory_type, offset, memory_size, length, range)) {
    vulkan_device->functions().vkInvalidateMappedMemoryRanges(vulkan_device->device(), 1, &range);
  }
}

// Creates a buffer with an allocation of its own, bound at offset 0. On success the caller owns
// both handles; on failure everything created here is released and the outputs are not written.
bool CreateDedicatedAllocationBuffer(const VulkanDevice* vulkan_device, VkDeviceSize size,
                                     VkBufferUsageFlags usage, MemoryPurpose purpose,
                                     VkBuffer& buffer_out, VkDeviceMemory& memory_out,
                                     std::uint32_t* memory_type_out,
                                     VkDeviceSize* memory_size_out) {
  const VulkanDevice::Functions& dfn = vulkan_device->functions();
  const VkDevice device = vulkan_device->device();
  VkBufferCreateInfo info = {};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  info.size = size;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VkBuffer buffer;
  if (dfn.vkCreateBuffer(device, &info, nullptr, &buffer) != VK_SUCCESS) return false;
  VkMemoryRequirements requirements;
  dfn.vkGetBufferMemoryRequirements(device, buffer, &requirements);
  VkDeviceMemory memory;
  std::uint32_t memory_type;
  if (!AllocateFor(
          vulkan_device, requirements, purpose,
          [buffer](VkMemoryDedicatedAllocateInfo& dedicated) { dedicated.buffer = buffer; },
          memory, memory_type)) {
    dfn.vkDestroyBuffer(device, buffer, nullptr);
    return false;
  }
  if (dfn.vkBindBufferMemory(device, buffer, memory, 0) != VK_SUCCESS) {
    dfn.vkDestroyBuffer(device, buffer, nullptr);
    dfn.vkFreeMemory(device, memory, nullptr);
    return false;
  }
  buffer_out = buffer;
  memory_out = memory;
  if (memory_type_out) *memory_type_out = memory_type;
  // The allocated size, which can be larger than the requested size. Keep this value to pass as
  // memory_size when flushing or invalidating.
  if (memory_size_out) *memory_size_out = requirements.size;
  return true;
}

// The image counterpart of CreateDedicatedAllocationBuffer, with the same ownership and failure
// rules. The caller supplies the complete create info, which is passed to Vulkan unchanged.
bool CreateDedicatedAllocationImage(const VulkanDevice* vulkan_device,
                                    const VkImageCreateInfo& create_info, MemoryPurpose purpose,
                                    VkImage& image_out, VkDeviceMemory& memory_out,
                                    std::uint32_t* memory_type_out,
                                    VkDeviceSize* memory_size_out) {
  const VulkanDevice::Functions& dfn = vulkan_device->functions();
  const VkDevice device = vulkan_device->device();
  VkImage image;
  if (dfn.vkCreateImage(device, &create_info, nullptr, &image) != VK_SUCCESS) return false;
  VkMemoryRequirements requirements;
  dfn.vkGetImageMemoryRequirements(device, image, &requirements);
  VkDeviceMemory memory;
  std::uint32_t memory_type;
  if (!AllocateFor(
          vulkan_device, requirements, purpose,
          [image](VkMemoryDedicatedAllocateInfo& dedicated) { dedicated.image = image; }, memory,
          memory_type)) {
    dfn.vkDestroyImage(device, image, nullptr);
    return false;
  }
  if (dfn.vkBindImageMemory(device, image, memory, 0) != VK_SUCCESS) {
    // The image is destroyed before its memory is freed, the same order as for buffers.
    dfn.vkDestroyImage(device, image, nullptr);
    dfn.vkFreeMemory(device, memory, nullptr);
    return false;
  }
  image_out = image;
  memory_out = memory;
  if (memory_type_out) *memory_type_out = memory_type;
  if (memory_size_out) *memory_size_out = requirements.size;
  return true;
}

// Builds the pipeline from an existing shader module, which stays the caller's to destroy. No
// pipeline cache is used, and a failure is reported as VK_NULL_HANDLE.
VkPipeline CreateComputePipeline(const VulkanDevice* vulkan_device,
                                 VkPipelineLayout pipeline_layout, VkShaderModule shader,
                                 const VkSpecializationInfo* specialization_info,
                                 const char* entry_point) {
  VkComputePipelineCreateInfo info = {};
  info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
  info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  info.stage.module = shader;
  info.stage.pName = entry_point;
  info.stage.pSpecializationInfo = specialization_info;
  info.layout = pipeline_layout;
  info.basePipelineIndex = -1;
  VkPipeline pipeline;
  if (vulkan_device->functions().vkCreateComputePipelines(vulkan_device->device(),
                                                          VK_NULL_HANDLE, 1, &info, nullptr,
                                                          &pipeline) != VK_SUCCESS) {
    return VK_NULL_HANDLE;
  }
  return pipeline;
}

// Takes SPIR-V words instead of a module, wraps them in a temporary module and passes that to the
// overload above.
VkPipeline CreateComputePipeline(const VulkanDevice* vulkan_device,
                                 VkPipelineLayout pipeline_layout, const std::uint32_t* shader_code,
                                 std::size_t shader_code_size_bytes,
                                 const VkSpecializationInfo* specialization_info,
                                 const char* entry_point) {
  const VulkanDevice::Functions& dfn = vulkan_device->functions();
  const VkDevice device = vulkan_device->device();
  VkShaderModuleCreateInfo info = {};
  info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  // Vulkan expects bytes here although the code pointer is to 32-bit words: 10 words are 40 bytes.
  info.codeSize = shader_code_size_bytes;
  info.pCode = shader_code;
  VkShaderModule shader = VK_NULL_HANDLE;
  if (dfn.vkCreateShaderModule(device, &info, nullptr, &shader) != VK_SUCCESS || !shader) {
    return VK_NULL_HANDLE;
  }
  VkPipeline pipeline = CreateComputePipeline(vulkan_device, pipeline_layout, shader,
                                              specialization_info, entry_point);
  // Runs whether or not the pipeline was created. A finished pipeline does not need its shader
  // module any more, so the module never outlives this call.
  dfn.vkDestroyShaderModule(device, shader, nullptr);
  return pipeline;
}

}  // namespace qel::ui::vulkan::util
