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

  // A host framebuffer and its size in pixels.
  struct Framebuffer {
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    VkExtent2D host_extent = {};
  };

  // The attachments the last update bound, for dynamic rendering: a depth
  // or stencil record is present only with its sType set.
  struct RenderingAttachments {
    VkRenderingAttachmentInfo color[4] = {};
    std::uint32_t color_count = 0;
    VkRenderingAttachmentInfo depth = {};
    VkRenderingAttachmentInfo stencil = {};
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

  // What the render-target update bound last.
  const RenderingAttachments& GetLastUpdateRenderingAttachments() const {
    return last_update_rendering_attachments_;
  }
  void SetLastUpdateRenderingAttachments(const RenderingAttachments& attachments) {
    last_update_rendering_attachments_ = attachments;
  }
  // Records the resolve clears deferred to the render pass just entered;
  // resolves, and so deferred clears, are still to come.
  void FlushDeferredResolveClearsIntoEnteredRenderPass(VkExtent2D /*extent*/) {}

 private:
  RenderingAttachments last_update_rendering_attachments_;
  [[maybe_unused]] VulkanCommandProcessor& command_processor_;
  std::uint32_t shared_memory_binding_count_ = 0;
};

}  // namespace qel::graphics::vulkan
