#pragma once

// The Vulkan primitive processor's frame: the submission and frame hooks
// the command processor calls. Index conversion, the built-in index buffer
// and the per-frame converted index buffers are still to come.
//
// Owned by the VulkanCommandProcessor; "GPU Commands" thread.

#include <cstdint>

namespace qel::graphics::vulkan {

class VulkanCommandProcessor;

class VulkanPrimitiveProcessor {
 public:
  explicit VulkanPrimitiveProcessor(VulkanCommandProcessor& command_processor)
      : command_processor_(command_processor) {}
  ~VulkanPrimitiveProcessor() { Shutdown(true); }
  VulkanPrimitiveProcessor(const VulkanPrimitiveProcessor&) = delete;
  VulkanPrimitiveProcessor& operator=(const VulkanPrimitiveProcessor&) = delete;

  bool Initialize() { return true; }
  void Shutdown(bool /*from_destructor*/ = false) {}
  void ClearCache() {}

  void CompletedSubmissionUpdated() {}
  void BeginSubmission() {}
  void BeginFrame() {}
  void EndSubmission() {}
  void EndFrame() {}
  void MemoryInvalidationCallback(std::uint32_t /*base*/, std::uint32_t /*length*/,
                                  bool /*exact_range*/) {}

 private:
  [[maybe_unused]] VulkanCommandProcessor& command_processor_;
};

}  // namespace qel::graphics::vulkan
