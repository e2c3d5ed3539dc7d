#pragma once

// Vulkan helpers the presenter, the immediate drawer and the GPU backend
// share: memory type choice, flushing of non-coherent mapped memory, buffers
// and images with a memory allocation of their own, compute pipelines.
// Stateless; any thread. Failures are told by the result only.

#include <cstddef>
#include <cstdint>

#include "qel/ui/vulkan/vulkan_device.h"

namespace qel::ui::vulkan::util {

enum class MemoryPurpose : std::uint32_t {
  kDeviceLocal = 0,
  kUpload = 1,
  kReadback = 2,
};

// A host-visible type among allowed_type_bits: cached ones first for
// readback, uncached ones first otherwise. UINT32_MAX when there is none.
std::uint32_t ChooseHostMemoryType(const VulkanDevice::MemoryTypes& memory_types,
                                   std::uint32_t allowed_type_bits, bool is_readback);
// UINT32_MAX when no type fits or the purpose is unknown.
std::uint32_t ChooseMemoryType(const VulkanDevice::MemoryTypes& memory_types,
                               std::uint32_t allowed_type_bits, MemoryPurpose purpose);

// Flushes length bytes from offset (VK_WHOLE_SIZE: to the end) widened to
// the device's non-coherent atom and kept within memory_size; nothing for a
// coherent type or a length of 0.
void FlushMappedMemoryRange(const VulkanDevice* vulkan_device, VkDeviceMemory memory,
                            std::uint32_t memory_type, VkDeviceSize offset,
                            VkDeviceSize memory_size, VkDeviceSize length = VK_WHOLE_SIZE);

// The same range made visible to the host before it reads what the device
// wrote.
void InvalidateMappedMemoryRange(const VulkanDevice* vulkan_device, VkDeviceMemory memory,
                                 std::uint32_t memory_type, VkDeviceSize offset,
                                 VkDeviceSize memory_size, VkDeviceSize length = VK_WHOLE_SIZE);

bool CreateDedicatedAllocationBuffer(const VulkanDevice* vulkan_device, VkDeviceSize size,
                                     VkBufferUsageFlags usage, MemoryPurpose purpose,
                                     VkBuffer& buffer_out, VkDeviceMemory& memory_out,
                                     std::uint32_t* memory_type_out = nullptr,
                                     VkDeviceSize* memory_size_out = nullptr);
bool CreateDedicatedAllocationImage(const VulkanDevice* vulkan_device,
                                    const VkImageCreateInfo& create_info, MemoryPurpose purpose,
                                    VkImage& image_out, VkDeviceMemory& memory_out,
                                    std::uint32_t* memory_type_out = nullptr,
                                    VkDeviceSize* memory_size_out = nullptr);

// Null on failure.
VkPipeline CreateComputePipeline(const VulkanDevice* vulkan_device,
                                 VkPipelineLayout pipeline_layout, VkShaderModule shader,
                                 const VkSpecializationInfo* specialization_info = nullptr,
                                 const char* entry_point = "main");
VkPipeline CreateComputePipeline(const VulkanDevice* vulkan_device,
                                 VkPipelineLayout pipeline_layout, const std::uint32_t* shader_code,
                                 std::size_t shader_code_size_bytes,
                                 const VkSpecializationInfo* specialization_info = nullptr,
                                 const char* entry_point = "main");

}  // namespace qel::ui::vulkan::util
