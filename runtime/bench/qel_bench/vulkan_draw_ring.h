#pragma once

// The ring of the Vulkan draw figures: 1,000 guest draws of one small
// triangle, each after a write of the vertex shader's one float constant,
// written with the PM4 builder into one guest memory, and executed by the
// Vulkan command processor on lavapipe or by the null backend's. And the
// "vulkan draw overhead" baseline: what the processor records for that
// ring, recorded by hand through Vulkan with no PM4, no register file and
// no state checks.
//
// Used by the benchmarks (which keep their ring for the whole process: the
// Vulkan environment is process-wide) and by the test that holds the
// baseline to what the processor records. One thread.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "graphics/vulkan/command_processor.h"
#include "qel/graphics/null/null_command_processor.h"
#include "qel/ui/vulkan/vulkan_device.h"

namespace qel::test {
class GuestMemory;
class ScopedSetting;
}  // namespace qel::test

namespace qel::bench {

class VulkanDrawRing {
 public:
  static constexpr std::uint32_t kDraws = 1000;

  // The processor on lavapipe with the set-up stream executed (pipelines
  // made at once). `with_null` also makes the null backend's processor.
  explicit VulkanDrawRing(bool with_null);
  ~VulkanDrawRing();
  VulkanDrawRing(const VulkanDrawRing&) = delete;
  VulkanDrawRing& operator=(const VulkanDrawRing&) = delete;

  bool ok() const { return ok_; }

  graphics::vulkan::VulkanCommandProcessor& processor();
  graphics::null::NullCommandProcessor* null_processor();
  const ui::vulkan::VulkanDevice& device();

  // Ours: the ring's packets through the processor, into its open
  // submission, not ended.
  void ExecuteRing();
  // The ring through the null backend.
  void ExecuteRingOnNull();
  // Ends the submission (a frame per ring, so that the constant uploads
  // are reclaimed), then waits for the GPU.
  bool EndSubmission();
  bool AwaitGpu();

  // What the processor uploads, for the baseline: the bytes of each of the
  // five constant buffers as of now, the allocation callbacks of its
  // command pools, and the vertex constant of each draw of the ring.
  std::vector<std::uint8_t> ConstantBufferBytes(std::uint32_t binding) const;
  const VkAllocationCallbacks* command_pool_callbacks() const;
  std::vector<std::uint32_t> RingVertexConstants() const;

 private:
  class Processor;
  class System;
  class NullSystem;

  std::unique_ptr<test::GuestMemory> memory_;
  // Pipelines made at once, so that every draw is recorded.
  std::unique_ptr<test::ScopedSetting> synchronous_pipelines_;
  std::unique_ptr<System> system_;
  std::unique_ptr<Processor> processor_;
  std::unique_ptr<NullSystem> null_system_;
  std::unique_ptr<graphics::null::NullCommandProcessor> null_;
  std::uint32_t ring_dwords_ = 0;
  bool context_ = false;
  bool ok_ = false;
};

// The baseline, over the objects the processor made for the ring (found
// in what it recorded for its first ring): the pipeline, the dynamic state,
// the shared-memory set and the rendering attachments once, and the other
// four constant buffers once per ring; then per draw the vertex constant
// copied into a new offset of a mapped uniform buffer, a constant
// descriptor set written with its five buffers, that set bound, and the
// draw. Its own command pool (with the processor's allocation callbacks, so
// that lavapipe's recording costs the same), fence, descriptor sets and
// buffer, in the memory type of the processor's constant uploads.
class VulkanHandDrawnRing {
 public:
  // Null when the first ring does not have the expected shape or an object
  // cannot be made. `ring` must have recorded its first ring, not ended.
  static std::unique_ptr<VulkanHandDrawnRing> Create(VulkanDrawRing& ring);
  ~VulkanHandDrawnRing();
  VulkanHandDrawnRing(const VulkanHandDrawnRing&) = delete;
  VulkanHandDrawnRing& operator=(const VulkanHandDrawnRing&) = delete;

  // Records the ring into the command buffer through the entry points (the
  // device's, or a recorder's).
  void Record(const ui::vulkan::VulkanDevice::Functions& functions, VkCommandBuffer command_buffer);
  // Resets the pool, records the ring into its command buffer and submits
  // it; AwaitGpu waits for it.
  bool Submit();
  bool AwaitGpu();

 private:
  static constexpr std::uint32_t kBufferCount =
      graphics::vulkan::VulkanCommandProcessor::kConstantBufferCount;
  explicit VulkanHandDrawnRing(const ui::vulkan::VulkanDevice& device) : device_(device) {}

  const ui::vulkan::VulkanDevice& device_;
  const VkAllocationCallbacks* pool_callbacks_ = nullptr;
  // Rendering, with its attachments.
  VkRenderingInfo rendering_ = {};
  std::vector<VkRenderingAttachmentInfo> attachments_;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
  VkPipelineLayout layout_ = VK_NULL_HANDLE;
  VkDescriptorSet shared_memory_set_ = VK_NULL_HANDLE;
  VkViewport viewport_ = {};
  VkRect2D scissor_ = {};
  float depth_bias_[3] = {};
  float blend_constants_[4] = {};
  VkStencilFaceFlags stencil_faces_[3] = {};
  std::uint32_t stencil_values_[3] = {};  // compare mask, write mask, reference
  // The bytes of the five constant buffers at the first draw; the vertex
  // constant of each draw.
  std::vector<std::uint8_t> buffer_contents_[kBufferCount];
  std::vector<std::uint32_t> vertex_constants_;
  VkDescriptorPool descriptor_pool_ = VK_NULL_HANDLE;
  std::vector<VkDescriptorSet> constant_sets_;
  VkBuffer constant_buffer_ = VK_NULL_HANDLE;
  VkDeviceMemory constant_memory_ = VK_NULL_HANDLE;
  std::uint8_t* constant_mapping_ = nullptr;
  VkDeviceSize constant_buffer_size_ = 0;
  VkDeviceSize constant_alignment_ = 1;
  bool constant_memory_coherent_ = true;
  VkCommandPool command_pool_ = VK_NULL_HANDLE;
  VkCommandBuffer command_buffer_ = VK_NULL_HANDLE;
  VkFence fence_ = VK_NULL_HANDLE;
};

}  // namespace qel::bench
