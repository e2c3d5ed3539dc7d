/*
 * Creates and destroys the Vulkan shader module behind each translated shader variant. A
 * VulkanShader makes its translations through CreateTranslationInstance, and each takes the device
 * pointer from it at construction. The module is made when GetOrCreateShaderModule first runs on a
 * valid translation, is returned by later calls, and is destroyed with the translation.
 */
#include "graphics/vulkan/shader.h"

#include "qel/core/logging.h"

namespace qel::graphics::vulkan {

VulkanShader::VulkanTranslation::~VulkanTranslation() {
  if (shader_module_ == VK_NULL_HANDLE) return;
  if (vulkan_device_) {
    vulkan_device_->functions().vkDestroyShaderModule(vulkan_device_->device(), shader_module_,
                                                      nullptr);
  }
}

VkShaderModule VulkanShader::VulkanTranslation::GetOrCreateShaderModule() {
  // Validity is tested before the cached handle, so an invalidated translation yields null even if
  // it still holds a module.
  if (!is_valid()) return VK_NULL_HANDLE;
  if (shader_module_ != VK_NULL_HANDLE) return shader_module_;
  const ui::vulkan::VulkanDevice* vulkan_device = vulkan_device_;
  const std::vector<std::uint8_t>& binary = translated_binary();
  VkShaderModuleCreateInfo create_info = {};
  create_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  // codeSize counts bytes while pCode points to 32-bit words, hence the multiple-of-four test
  // below: 6 bytes leave 6 & 3 = 2 and are refused.
  create_info.codeSize = binary.size();
  create_info.pCode = reinterpret_cast<const std::uint32_t*>(binary.data());
  // An empty or partial-word binary is no SPIR-V module; refusing it here
  // keeps an invalid create call away from the driver.
  if (!vulkan_device || binary.empty() || (binary.size() & 3) != 0 ||
      vulkan_device->functions().vkCreateShaderModule(vulkan_device->device(), &create_info,
                                                      nullptr, &shader_module_) != VK_SUCCESS) {
    // Reset so that the destructor never passes a handle from a failed call to
    // vkDestroyShaderModule.
    shader_module_ = VK_NULL_HANDLE;
    QEL_LOG_ERROR(log::gpu(),
                  "VulkanShader::VulkanTranslation: Failed to create a Vulkan shader module for "
                  "shader {:016X} modification {:016X}",
                  shader().ucode_data_hash(), modification());
    MakeInvalid();
    return VK_NULL_HANDLE;
  }
  return shader_module_;
}

VulkanShader::VulkanShader(const ui::vulkan::VulkanDevice* vulkan_device,
                           xenos::ShaderType shader_type, std::uint64_t ucode_data_hash,
                           const std::uint32_t* ucode_dwords, std::size_t ucode_dword_count,
                           std::endian ucode_source_endian)
    : SpirvShader(shader_type, ucode_data_hash, ucode_dwords, ucode_dword_count,
                  ucode_source_endian),
      vulkan_device_(vulkan_device) {}

VulkanShader::~VulkanShader() = default;

Shader::Translation* VulkanShader::CreateTranslationInstance(std::uint64_t modification) {
  return new VulkanTranslation(*this, modification);
}

}  // namespace qel::graphics::vulkan
