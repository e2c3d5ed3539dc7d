// The draw-overhead figures' baselines against what the command processors
// record for the same ring: on the first ring, the by-hand baseline records
// the same commands, counted by kind (and on Vulkan the same descriptor
// updates), as the processor's deferred stream; and it runs on the real
// device, validation on, so that it cannot drift from what the backend does
// or from what the API accepts.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "graphics/d3d12/deferred_command_list.h"
#include "graphics/vulkan/deferred_command_buffer.h"
#include "qel_bench/d3d12_draw_ring.h"
#include "qel_bench/vulkan_draw_ring.h"
#include "qel_test/deferred_commands.h"
#include "qel_test/fake_d3d12_command_list.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/vulkan_environment.h"

namespace qel::bench {
namespace {

using Command = graphics::vulkan::DeferredCommandBuffer::Command;
using Functions = ui::vulkan::VulkanDevice::Functions;

// What a recorder's entry points saw: commands by their deferred id, and
// the descriptor updates with the writes they made.
struct Recorded {
  std::map<std::uint32_t, std::uint32_t> commands;
  std::uint32_t descriptor_updates = 0;
  std::uint32_t descriptor_writes = 0;
};
Recorded recorded;

void Count(Command command) { ++recorded.commands[std::uint32_t(command)]; }

// Every command entry point the baseline may call, counted as the deferred
// stream's kind it replays as.
Functions RecordingFunctions() {
  Functions f;
  f.vkCmdBindPipeline = [](VkCommandBuffer, VkPipelineBindPoint, VkPipeline) {
    Count(Command::kVkBindPipeline);
  };
  f.vkCmdSetViewport = [](VkCommandBuffer, std::uint32_t, std::uint32_t, const VkViewport*) {
    Count(Command::kVkSetViewport);
  };
  f.vkCmdSetScissor = [](VkCommandBuffer, std::uint32_t, std::uint32_t, const VkRect2D*) {
    Count(Command::kVkSetScissor);
  };
  f.vkCmdSetDepthBias = [](VkCommandBuffer, float, float, float) {
    Count(Command::kVkSetDepthBias);
  };
  f.vkCmdSetBlendConstants = [](VkCommandBuffer, const float*) {
    Count(Command::kVkSetBlendConstants);
  };
  f.vkCmdSetStencilCompareMask = [](VkCommandBuffer, VkStencilFaceFlags, std::uint32_t) {
    Count(Command::kVkSetStencilCompareMask);
  };
  f.vkCmdSetStencilWriteMask = [](VkCommandBuffer, VkStencilFaceFlags, std::uint32_t) {
    Count(Command::kVkSetStencilWriteMask);
  };
  f.vkCmdSetStencilReference = [](VkCommandBuffer, VkStencilFaceFlags, std::uint32_t) {
    Count(Command::kVkSetStencilReference);
  };
  f.vkCmdBindDescriptorSets = [](VkCommandBuffer, VkPipelineBindPoint, VkPipelineLayout,
                                 std::uint32_t, std::uint32_t, const VkDescriptorSet*,
                                 std::uint32_t,
                                 const std::uint32_t*) { Count(Command::kVkBindDescriptorSets); };
  f.vkCmdPushDescriptorSetKHR = [](VkCommandBuffer, VkPipelineBindPoint, VkPipelineLayout,
                                   std::uint32_t, std::uint32_t, const VkWriteDescriptorSet*) {
    Count(Command::kVkPushDescriptorSet);
  };
  f.vkCmdBeginRendering = [](VkCommandBuffer, const VkRenderingInfo*) {
    Count(Command::kVkBeginRendering);
  };
  f.vkCmdEndRendering = [](VkCommandBuffer) { Count(Command::kVkEndRendering); };
  f.vkCmdBeginRenderPass = [](VkCommandBuffer, const VkRenderPassBeginInfo*, VkSubpassContents) {
    Count(Command::kVkBeginRenderPass);
  };
  f.vkCmdEndRenderPass = [](VkCommandBuffer) { Count(Command::kVkEndRenderPass); };
  f.vkCmdPipelineBarrier = [](VkCommandBuffer, VkPipelineStageFlags, VkPipelineStageFlags,
                              VkDependencyFlags, std::uint32_t, const VkMemoryBarrier*,
                              std::uint32_t, const VkBufferMemoryBarrier*, std::uint32_t,
                              const VkImageMemoryBarrier*) { Count(Command::kVkPipelineBarrier); };
  f.vkCmdDraw = [](VkCommandBuffer, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {
    Count(Command::kVkDraw);
  };
  f.vkCmdDrawIndexed = [](VkCommandBuffer, std::uint32_t, std::uint32_t, std::uint32_t,
                          std::int32_t, std::uint32_t) { Count(Command::kVkDrawIndexed); };
  f.vkCmdBindIndexBuffer = [](VkCommandBuffer, VkBuffer, VkDeviceSize, VkIndexType) {
    Count(Command::kVkBindIndexBuffer);
  };
  f.vkUpdateDescriptorSets = [](VkDevice, std::uint32_t write_count, const VkWriteDescriptorSet*,
                                std::uint32_t, const VkCopyDescriptorSet*) {
    ++recorded.descriptor_updates;
    recorded.descriptor_writes += write_count;
  };
  return f;
}

class VulkanDrawOverheadBaselineTest : public test::VulkanTest {};

TEST_F(VulkanDrawOverheadBaselineTest, RecordsWhatTheProcessorRecordsForTheFirstRing) {
  test::ScopedSetting validation("vulkan_validation_enabled", "true");
  VulkanDrawRing ring(false);
  ASSERT_TRUE(ring.ok());
  const std::uint64_t updates_before = ring.processor().draw_descriptor_update_calls();
  ring.ExecuteRing();
  const std::uint64_t ours_updates =
      ring.processor().draw_descriptor_update_calls() - updates_before;
  std::unique_ptr<VulkanHandDrawnRing> hand = VulkanHandDrawnRing::Create(ring);
  ASSERT_NE(hand, nullptr) << "the first ring does not have the baseline's shape";
  ASSERT_TRUE(ring.EndSubmission());
  std::map<std::uint32_t, std::uint32_t> ours;
  for (const test::DeferredCommand& command :
       test::DecodeDeferredCommands(ring.processor().deferred_command_buffer().words()).commands) {
    ++ours[command.id];
  }
  EXPECT_EQ(ours[std::uint32_t(Command::kVkDraw)], VulkanDrawRing::kDraws);
  ASSERT_TRUE(ring.AwaitGpu());

  recorded = {};
  hand->Record(RecordingFunctions(), VK_NULL_HANDLE);
  EXPECT_EQ(recorded.commands, ours);
  EXPECT_EQ(recorded.descriptor_updates, ours_updates);
  // Each update writes the five constant buffers, as the processor's do.
  EXPECT_EQ(recorded.descriptor_writes,
            ours_updates * graphics::vulkan::VulkanCommandProcessor::kConstantBufferCount);

  // The baseline's ring on lavapipe, twice (the second over the first's
  // sets and buffer), with the validation layer watching.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(hand->Submit());
    ASSERT_TRUE(hand->AwaitGpu());
  }
}

// The names of a recording list's calls, counted.
std::map<std::string, std::uint32_t> CallCounts(const test::FakeD3D12CommandList& list) {
  std::map<std::string, std::uint32_t> counts;
  for (const test::FakeD3D12Call& call : list.calls()) ++counts[call.name];
  return counts;
}

class D3D12DrawOverheadBaselineTest : public test::VulkanTest {};

TEST_F(D3D12DrawOverheadBaselineTest, RecordsWhatTheProcessorRecordsForTheFirstRing) {
  test::VulkanEnvironment::Get().EnableValidationForEveryInstance();
  D3D12DrawRing ring(false);
  ASSERT_TRUE(ring.ok());
  ring.ExecuteRing();
  std::unique_ptr<D3D12HandDrawnRing> hand = D3D12HandDrawnRing::Create(ring);
  ASSERT_NE(hand, nullptr) << "the first ring does not have the baseline's shape";

  auto* ours = new test::FakeD3D12CommandList;
  ring.processor().GetDeferredCommandList().Execute(ours, ours);
  const std::map<std::string, std::uint32_t> ours_counts = CallCounts(*ours);
  EXPECT_EQ(ours_counts.at("DrawInstanced"), D3D12DrawRing::kDraws);
  ours->Release();
  ASSERT_TRUE(ring.EndSubmission());
  ring.AwaitGpu();

  auto* baseline = new test::FakeD3D12CommandList;
  hand->Record(baseline);
  EXPECT_EQ(CallCounts(*baseline), ours_counts);
  baseline->Release();

  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(hand->Submit());
    ASSERT_TRUE(hand->AwaitGpu());
  }
}

}  // namespace
}  // namespace qel::bench
