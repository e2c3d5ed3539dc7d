#pragma once

// The Vulkan render-target cache's frame: its path (host render targets; the
// fragment-shader-interlock path needs a device feature lavapipe lacks) and
// the submission hooks. The EDRAM buffer, host render targets, render passes
// and resolves are still to come.
//
// Owned by the VulkanCommandProcessor; "GPU Commands" thread.

#include <cstdint>

#include "qel/ui/vulkan/vulkan_device.h"

namespace qel::graphics::vulkan {

class VulkanCommandProcessor;

class VulkanRenderTargetCache {
 public:
  enum class Path : std::uint32_t {
    kHostRenderTargets,
    kPixelShaderInterlock,
  };

  explicit VulkanRenderTargetCache(VulkanCommandProcessor& command_processor)
      : command_processor_(command_processor) {}
  ~VulkanRenderTargetCache() { Shutdown(true); }
  VulkanRenderTargetCache(const VulkanRenderTargetCache&) = delete;
  VulkanRenderTargetCache& operator=(const VulkanRenderTargetCache&) = delete;

  bool Initialize(std::uint32_t shared_memory_binding_count) {
    shared_memory_binding_count_ = shared_memory_binding_count;
    return true;
  }
  void Shutdown(bool /*from_destructor*/ = false) {}
  void ClearCache() {}

  Path GetPath() const { return Path::kHostRenderTargets; }
  // Only on the interlock path.
  VkBuffer edram_buffer() const { return VK_NULL_HANDLE; }

  void CompletedSubmissionUpdated() {}
  void EndSubmission() {}

 private:
  [[maybe_unused]] VulkanCommandProcessor& command_processor_;
  std::uint32_t shared_memory_binding_count_ = 0;
};

}  // namespace qel::graphics::vulkan
