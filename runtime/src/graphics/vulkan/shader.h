#pragma once

// The Vulkan backend's guest shader: a SpirvShader that knows the device its
// modules are made on and carries the binding-layout identifiers the
// pipeline cache assigns. Each translation owns the VkShaderModule of its
// SPIR-V, made on first use.
//
// Owned by the VulkanPipelineCache. Translations of one shader may be
// translated on several threads; the binding-layout setup flag is the only
// member they race for, and only through its atomic exchange.

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "graphics/spirv/shader.h"
#include "qel/ui/vulkan/vulkan_device.h"

namespace qel::graphics::vulkan {

class VulkanShader : public SpirvShader {
 public:
  class VulkanTranslation : public SpirvTranslation {
   public:
    VulkanTranslation(VulkanShader& shader, std::uint64_t modification)
        : SpirvTranslation(shader, modification), vulkan_device_(shader.vulkan_device()) {}
    ~VulkanTranslation() override;

    // Null when the translation is not valid; a failed creation logs once
    // and leaves the translation invalid, so it is never retried.
    VkShaderModule GetOrCreateShaderModule();
    VkShaderModule shader_module() const { return shader_module_; }

   private:
    // Kept here: translations outlive the VulkanShader part of their shader
    // (the base destructor destroys them).
    const ui::vulkan::VulkanDevice* vulkan_device_;
    VkShaderModule shader_module_ = VK_NULL_HANDLE;
  };

  VulkanShader(const ui::vulkan::VulkanDevice* vulkan_device, xenos::ShaderType shader_type,
               std::uint64_t ucode_data_hash, const std::uint32_t* ucode_dwords,
               std::size_t ucode_dword_count,
               std::endian ucode_source_endian = std::endian::big);
  ~VulkanShader() override;

  const ui::vulkan::VulkanDevice* vulkan_device() const { return vulkan_device_; }

  // True for the one caller that is to assign the identifiers.
  bool TryBeginBindingLayoutSetup() {
    return binding_layout_user_uids_set_up_.exchange(1, std::memory_order_acq_rel) == 0;
  }
  std::uint64_t GetTextureBindingLayoutUserUID() const {
    return texture_binding_layout_user_uid_;
  }
  std::uint64_t GetSamplerBindingLayoutUserUID() const {
    return sampler_binding_layout_user_uid_;
  }
  void SetTextureBindingLayoutUserUID(std::uint64_t uid) { texture_binding_layout_user_uid_ = uid; }
  void SetSamplerBindingLayoutUserUID(std::uint64_t uid) { sampler_binding_layout_user_uid_ = uid; }

 protected:
  Translation* CreateTranslationInstance(std::uint64_t modification) override;

 private:
  const ui::vulkan::VulkanDevice* vulkan_device_;
  std::atomic<std::uint32_t> binding_layout_user_uids_set_up_{0};
  std::uint64_t texture_binding_layout_user_uid_ = 0;
  std::uint64_t sampler_binding_layout_user_uid_ = 0;
};

}  // namespace qel::graphics::vulkan
