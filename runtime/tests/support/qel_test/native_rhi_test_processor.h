#pragma once

// The processor side of a Vulkan native device in tests: a stand-in for the
// Vulkan command processor on a device of its own (lavapipe, validation on),
// with fenced submissions, and submission numbers that a test may also set
// outright. What the device records goes straight into the open command
// buffer (the processor's deferred command buffer replays in the same
// order); barriers wait in a batch until SubmitBarriers. The processor also
// keeps a log of what it was asked, for tests that look at the recording.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qel/graphics/native_rhi_vulkan.h"
#include "qel_test/vulkan_objects.h"

namespace qel::test {

class NativeRhiTestProcessor : public graphics::vulkan::NativeRhiVulkanProcessor {
 public:
  // The device is made with GPU emulation, as the provider makes it; null
  // device() when it cannot be made.
  NativeRhiTestProcessor();
  // Waits for every submission.
  ~NativeRhiTestProcessor() override;

  const ui::vulkan::VulkanDevice* device() const { return created_.device.get(); }

  const ui::vulkan::VulkanDevice* GetNativeRhiVulkanDevice() const override {
    return created_.device.get();
  }
  std::uint64_t GetCompletedSubmission() const override { return completed_.load(); }
  std::uint64_t GetSubmissionsInFlight() const override { return in_flight_.load(); }

  void CmdVkBeginRenderPass(const VkRenderPassBeginInfo& begin) override;
  void CmdVkEndRenderPass() override;
  void CmdVkBindPipeline(VkPipeline pipeline) override;
  void CmdVkBindDescriptorSets(VkPipelineLayout layout, std::uint32_t first_set,
                               std::uint32_t set_count, const VkDescriptorSet* sets,
                               std::uint32_t dynamic_offset_count,
                               const std::uint32_t* dynamic_offsets) override;
  void CmdVkBindIndexBuffer(VkBuffer buffer, VkDeviceSize offset,
                            VkIndexType index_type) override;
  void CmdVkBindVertexBuffers(std::uint32_t first_binding, std::uint32_t binding_count,
                              const VkBuffer* buffers, const VkDeviceSize* offsets) override;
  void CmdVkClearAttachments(std::uint32_t attachment_count, const VkClearAttachment* attachments,
                             std::uint32_t rect_count, const VkClearRect* rects) override;
  void CmdVkCopyBufferToImage(VkBuffer buffer, VkImage image, VkImageLayout layout,
                              std::uint32_t region_count,
                              const VkBufferImageCopy* regions) override;
  void CmdVkCopyImageToBuffer(VkImage image, VkImageLayout layout, VkBuffer buffer,
                              std::uint32_t region_count,
                              const VkBufferImageCopy* regions) override;
  void CmdVkDraw(std::uint32_t vertex_count, std::uint32_t instance_count,
                 std::uint32_t first_vertex, std::uint32_t first_instance) override;
  void CmdVkDrawIndexed(std::uint32_t index_count, std::uint32_t instance_count,
                        std::uint32_t first_index, std::int32_t vertex_offset,
                        std::uint32_t first_instance) override;
  void CmdVkSetViewport(const VkViewport& viewport) override;
  void CmdVkSetScissor(const VkRect2D& scissor) override;
  bool PushBufferMemoryBarrier(VkBuffer buffer, VkDeviceSize offset, VkDeviceSize size,
                               VkPipelineStageFlags src_stages, VkPipelineStageFlags dst_stages,
                               VkAccessFlags src_access, VkAccessFlags dst_access,
                               std::uint32_t src_queue_family, std::uint32_t dst_queue_family,
                               bool skip_if_equal) override;
  bool PushImageMemoryBarrier(VkImage image, const VkImageSubresourceRange& range,
                              VkPipelineStageFlags src_stages, VkPipelineStageFlags dst_stages,
                              VkAccessFlags src_access, VkAccessFlags dst_access,
                              VkImageLayout old_layout, VkImageLayout new_layout,
                              std::uint32_t src_queue_family, std::uint32_t dst_queue_family,
                              bool skip_if_equal) override;
  bool SubmitBarriers(bool end_render_pass) override;
  std::uint32_t BeginGpuTimestampedDraw(perf::DrawBucket bucket) override;

  // One entry per call above, in order: its name and, for some, what it was
  // given ("BindDescriptorSets first <n> count <n> offsets <a>,<b>",
  // "ImageBarrier <old layout> -> <new layout>", "Scissor <x> <y> <w> <h>",
  // "Viewport <x> <y> <w> <h>", "CopyBufferToImage rowLength <n> extent
  // <w>x<h>x<d>", "BeginRenderPass <hex pass>", "Timestamp <bucket>").
  const std::vector<std::string>& log() const { return log_; }
  void ClearLog() { log_.clear(); }
  std::size_t Count(const std::string& prefix) const;

  // Submits the open command buffer, after what `record` adds to it, with a
  // fence of its own: one more submission in flight.
  void Submit(const std::function<void(VkCommandBuffer)>& record = {});
  // Waits for every submission; the completed number catches up.
  void WaitIdle();
  // Submits what is recorded, if anything, and waits: the shutdown of a
  // processor before its native device goes.
  void Finish();
  // Only for tests that need no GPU work: the numbers as given.
  void SetSubmissionNumbers(std::uint64_t completed, std::uint64_t in_flight);

 private:
  struct Submission {
    VkCommandBuffer command_buffer = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
  };

  VkCommandBuffer Recording();

  VulkanTestDevice created_;
  VkCommandPool command_pool_ = VK_NULL_HANDLE;
  VkCommandBuffer recording_ = VK_NULL_HANDLE;
  std::vector<VkImageMemoryBarrier> image_barriers_;
  std::vector<VkBufferMemoryBarrier> buffer_barriers_;
  VkPipelineStageFlags barrier_src_stages_ = 0;
  VkPipelineStageFlags barrier_dst_stages_ = 0;
  std::vector<std::string> log_;
  std::vector<Submission> pending_;
  std::atomic<std::uint64_t> completed_{0};
  std::atomic<std::uint64_t> in_flight_{0};
};

}  // namespace qel::test
