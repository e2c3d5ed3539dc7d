// Transient descriptors, pipeline layouts, the scratch buffer and external
// pipelines of the Vulkan command processor on lavapipe.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/deferred_command_buffer.h"
#include "qel/ui/vulkan/vulkan_util.h"
#include "qel_test/deferred_commands.h"
#include "qel_test/log_capture.h"
#include "scale_words_spirv.h"
#include "vulkan_fixture.h"

namespace {

using qel::graphics::vulkan::DeferredCommandBuffer;
using qel::graphics::vulkan::VulkanCommandProcessor;
using qel::test::DecodeDeferredCommands;
using qel::test::DeferredCommand;
using Command = DeferredCommandBuffer::Command;
using Layout = VulkanCommandProcessor::SingleTransientDescriptorLayout;
using DescriptorsTest = qel::test::VulkanCommandProcessorTest;

// Converts a command to the integer type in which decoded command streams report their ids, so
// expected sequences can be compared directly.
constexpr std::uint32_t Id(Command command) { return std::uint32_t(command); }

// Layouts are cached by their binding counts. The test tells a cache hit from a new object by
// comparing pointers and handles, and counts the texture set layouts to see what two pipeline
// layouts share.
TEST_F(DescriptorsTest, PipelineLayoutsAreSharedByCounts) {
  ASSERT_TRUE(processor_->SetupContext());
  const auto* a = processor_->GetPipelineLayout(2, 1, 1, 1);
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a->GetPipelineLayout(), VK_NULL_HANDLE);
  // Equal counts must give back the same object, not merely an equivalent one.
  EXPECT_EQ(processor_->GetPipelineLayout(2, 1, 1, 1), a);
  // Another pixel sampler count: another layout, another pixel set layout,
  // the same vertex one.
  const auto* b = processor_->GetPipelineLayout(2, 2, 1, 1);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(b, a);
  EXPECT_NE(b->GetPipelineLayout(), a->GetPipelineLayout());
  EXPECT_NE(processor_->GetTextureDescriptorSetLayout(false, 2, 2),
            processor_->GetTextureDescriptorSetLayout(false, 2, 1));
  // Three are cached: pixel (2, 1) and vertex (1, 1) from the first pipeline layout, then pixel
  // (2, 2) from the second, which reuses the vertex one. The two lookups just above hit existing
  // entries and add nothing.
  EXPECT_EQ(processor_->texture_descriptor_set_layout_count(), 3u);
  // No bindings: the empty layout, nothing cached.
  EXPECT_EQ(processor_->GetTextureDescriptorSetLayout(true, 0, 0),
            processor_->descriptor_set_layout_empty());
  // With all counts at zero there is still a valid pipeline layout, but neither stage needs a
  // texture set layout of its own, so the count stays at three.
  EXPECT_NE(processor_->GetPipelineLayout(0, 0, 0, 0), nullptr);
  EXPECT_EQ(processor_->texture_descriptor_set_layout_count(), 3u);
  processor_->ShutdownContext();
}

// Sets belong to the frame they were allocated in and may be handed out again only once that frame
// has completed on the GPU. Handle equality across two frames shows the recycling.
TEST_F(DescriptorsTest, TransientSetsReturnWhenTheirFrameCompletes) {
  ASSERT_TRUE(processor_->SetupContext());
  ASSERT_TRUE(processor_->BeginSubmission(true));
  const VkDescriptorSet first = processor_->AllocateSingleTransientDescriptor(Layout::kStorageBufferCompute);
  ASSERT_NE(first, VK_NULL_HANDLE);
  const VkDescriptorSet second = processor_->AllocateSingleTransientDescriptor(Layout::kStorageBufferCompute);
  // Both sets live in the same open frame, so the second call must not return the first handle
  // again.
  EXPECT_NE(second, first);
  const VkDescriptorSet pair = processor_->AllocateSingleTransientDescriptor(Layout::kStorageBufferPairCompute);
  EXPECT_NE(pair, VK_NULL_HANDLE);
  ASSERT_TRUE(processor_->EndSubmission(true));
  // Without this wait, frame 1 could still be running when the next one opens, and its sets would
  // not yet be free.
  EXPECT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
  // Frame 2 starts with frame 1 complete: its sets are free again.
  ASSERT_TRUE(processor_->BeginSubmission(true));
  EXPECT_EQ(processor_->GetCompletedFrame(), 1u);
  const VkDescriptorSet again[2] = {
      processor_->AllocateSingleTransientDescriptor(Layout::kStorageBufferCompute),
      processor_->AllocateSingleTransientDescriptor(Layout::kStorageBufferCompute)};
  // Which free set comes out first is left open; what matters is that both handles are reused and
  // neither is given twice.
  EXPECT_TRUE((again[0] == first && again[1] == second) || (again[0] == second && again[1] == first));
  // Only one pair set was freed, so this handle has no alternative. It also shows that free sets
  // are kept apart by layout.
  EXPECT_EQ(processor_->AllocateSingleTransientDescriptor(Layout::kStorageBufferPairCompute), pair);
  ASSERT_TRUE(processor_->EndSubmission(true));
  processor_->ShutdownContext();
}

// An acquisition holds the single scratch buffer until it is destroyed, hence the inner scopes.
// The stage and access masks it holds at release become the source half of the next acquisition's
// barrier.
TEST_F(DescriptorsTest, ScratchBufferAcquisitions) {
  ASSERT_TRUE(processor_->SetupContext());
  using Acquisition = VulkanCommandProcessor::ScratchBufferAcquisition;
  // No submission open.
  EXPECT_EQ(processor_->AcquireScratchGpuBuffer(64, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                                VK_ACCESS_TRANSFER_READ_BIT).buffer(),
            VK_NULL_HANDLE);
  // The first submission carries the built-in index buffer's upload.
  ASSERT_TRUE(processor_->BeginSubmission(false));
  // Ending it here keeps that upload out of the later Reset calls, which throw away whatever the
  // open submission has recorded.
  ASSERT_TRUE(processor_->EndSubmission(false));
  ASSERT_TRUE(processor_->BeginSubmission(true));
  constexpr VkDeviceSize k16MiB = 16 * 1024 * 1024;
  // Declared outside the scope so the handle can be compared after the first acquisition has been
  // released.
  VkBuffer buffer;
  {
    Acquisition first = processor_->AcquireScratchGpuBuffer(
        k16MiB, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT);
    buffer = first.buffer();
    ASSERT_NE(buffer, VK_NULL_HANDLE);
    EXPECT_EQ(processor_->scratch_buffer_size(), k16MiB);
    // A second while the first is held: empty.
    EXPECT_EQ(processor_->AcquireScratchGpuBuffer(64, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                                  VK_ACCESS_TRANSFER_READ_BIT).buffer(),
              VK_NULL_HANDLE);
    // A held scratch buffer blocks the submission from ending; the same query turns true as soon
    // as the scope closes.
    EXPECT_FALSE(processor_->CanEndSubmissionImmediately());
    // The holder's use changes before the release.
    first.SetStageMask(VK_PIPELINE_STAGE_TRANSFER_BIT);
    // Without these two setters the next barrier would start from the compute write the buffer was
    // acquired for, instead of the transfer write checked below.
    first.SetAccessMask(VK_ACCESS_TRANSFER_WRITE_BIT);
  }
  EXPECT_TRUE(processor_->CanEndSubmissionImmediately());
  // Reused with one barrier from the released use to the new one.
  processor_->deferred_command_buffer().Reset();
  {
    Acquisition second = processor_->AcquireScratchGpuBuffer(
        256, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT);
    // 256 bytes fit in the 16 MiB already allocated, so the buffer is kept and only its use
    // changes.
    EXPECT_EQ(second.buffer(), buffer);
  }
  // Acquiring merely queues the barrier. This call records it and returns true because something
  // was pending.
  EXPECT_TRUE(processor_->SubmitBarriers(false));
  auto recorded = DecodeDeferredCommands(processor_->deferred_command_buffer().words());
  ASSERT_EQ(recorded.ids(), std::vector<std::uint32_t>{Id(Command::kVkPipelineBarrier)});
  using Barrier = DeferredCommandBuffer::ArgsVkPipelineBarrier;
  const Barrier barrier = recorded.commands[0].At<Barrier>(0);
  EXPECT_EQ(barrier.src_stage_mask, VkPipelineStageFlags(VK_PIPELINE_STAGE_TRANSFER_BIT));
  EXPECT_EQ(barrier.dst_stage_mask, VkPipelineStageFlags(VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT));
  // The buffer barrier is stored after the fixed arguments, which were read at offset 0.
  const auto buffer_barrier = recorded.commands[0].At<VkBufferMemoryBarrier>(24);
  EXPECT_EQ(buffer_barrier.srcAccessMask, VkAccessFlags(VK_ACCESS_TRANSFER_WRITE_BIT));
  EXPECT_EQ(buffer_barrier.dstAccessMask, VkAccessFlags(VK_ACCESS_SHADER_READ_BIT));
  // The barrier covers the whole buffer, although only 256 bytes were requested.
  EXPECT_EQ(buffer_barrier.size, VK_WHOLE_SIZE);
  // The same stage and access again: no barrier.
  processor_->AcquireScratchGpuBuffer(256, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                      VK_ACCESS_SHADER_READ_BIT);
  // The unnamed acquisition ended with its own statement, so the buffer is free again. A read
  // following a read in the same stage has no hazard, and nothing was queued.
  EXPECT_FALSE(processor_->SubmitBarriers(false));
  // Growth in 16 MiB steps; the old buffer waits for its submission.
  {
    Acquisition bigger = processor_->AcquireScratchGpuBuffer(
        k16MiB + 1, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
    EXPECT_NE(bigger.buffer(), VK_NULL_HANDLE);
    // The old buffer stays alive until its submission completes, so the new one cannot have
    // received the same handle.
    EXPECT_NE(bigger.buffer(), buffer);
    // One byte over 16 MiB rounds up to the next step, 32 MiB.
    EXPECT_EQ(processor_->scratch_buffer_size(), 2 * k16MiB);
  }
  processor_->deferred_command_buffer().Reset();
  ASSERT_TRUE(processor_->EndSubmission(true));
  processor_->ShutdownContext();
}

// Counts the recorded commands to see which repeated state calls are dropped. Nothing recorded
// here reaches the GPU.
TEST_F(DescriptorsTest, ExternalPipelinesAndDynamicState) {
  ASSERT_TRUE(processor_->SetupContext());
  // The first submission carries the built-in index buffer's upload.
  ASSERT_TRUE(processor_->BeginSubmission(false));
  ASSERT_TRUE(processor_->EndSubmission(false));
  ASSERT_TRUE(processor_->BeginSubmission(true));
  using Cp = VulkanCommandProcessor;
  // This is not a real pipeline, only a recognisable handle. The Reset before EndSubmission is
  // therefore essential, as executing these binds would be invalid.
  const auto pipeline = reinterpret_cast<VkPipeline>(std::uintptr_t(0x77));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    processor_->ClearDynamicStateFlags();
    // The second pass binds the pipeline that is already bound. No second bind command is
    // recorded, yet the dynamic states not kept by the arguments must be marked for update again.
    processor_->BindExternalGraphicsPipeline(pipeline, false, true, false);
    EXPECT_TRUE(processor_->dynamic_state_update_needed(Cp::kDynamicStateDepthBias));
    EXPECT_FALSE(processor_->dynamic_state_update_needed(Cp::kDynamicStateBlendConstants));
    EXPECT_TRUE(processor_->dynamic_state_update_needed(Cp::kDynamicStateStencilReferenceBack));
    // Binding has no say over the viewport, so its flag stays as cleared.
    EXPECT_FALSE(processor_->dynamic_state_update_needed(Cp::kDynamicStateViewport));
  }
  processor_->BindExternalComputePipeline(pipeline);
  processor_->BindExternalComputePipeline(pipeline);
  // The viewport: recorded when changed or when its flag is set.
  const VkViewport viewport = {0, 0, 64, 32, 0, 1};
  processor_->SetViewport(viewport);
  processor_->SetViewport(viewport);
  // With the flags clear, the viewports below can be recorded only because their values compare as
  // changed.
  processor_->ClearDynamicStateFlags();
  VkViewport nan_viewport = viewport;
  // NaN never equals itself, so a floating-point comparison sees a change even between two
  // identical calls, and both are recorded.
  nan_viewport.minDepth = std::numeric_limits<float>::quiet_NaN();
  processor_->SetViewport(nan_viewport);
  processor_->SetViewport(nan_viewport);
  const VkRect2D scissor = {{0, 0}, {16, 16}};
  processor_->SetScissor(scissor);
  processor_->SetScissor(scissor);
  const auto recorded = DecodeDeferredCommands(processor_->deferred_command_buffer().words());
  // Two graphics binds give one command, as do two compute binds. The viewport gives three: one
  // for the first pair and one for each NaN call. The repeated scissor gives one.
  const std::vector<std::uint32_t> expected = {
      Id(Command::kVkBindPipeline), Id(Command::kVkBindPipeline), Id(Command::kVkSetViewport),
      Id(Command::kVkSetViewport), Id(Command::kVkSetViewport), Id(Command::kVkSetScissor)};
  EXPECT_EQ(recorded.ids(), expected);
  EXPECT_EQ(recorded.commands[0].At<std::uint32_t>(0), std::uint32_t(VK_PIPELINE_BIND_POINT_GRAPHICS));
  EXPECT_EQ(recorded.commands[1].At<std::uint32_t>(0), std::uint32_t(VK_PIPELINE_BIND_POINT_COMPUTE));
  processor_->deferred_command_buffer().Reset();
  ASSERT_TRUE(processor_->EndSubmission(true));
  processor_->ShutdownContext();
}

// A compute shader bound as an external pipeline reads an upload buffer and
// writes the scratch buffer through a two-storage-buffer transient set; the
// scratch buffer is copied out and read back.
TEST_F(DescriptorsTest, ComputeThroughATransientSetIntoTheScratchBuffer) {
  ASSERT_TRUE(processor_->SetupContext());
  const auto& vulkan_device = device();
  const auto& dfn = vulkan_device.functions();
  const VkDevice vk_device = vulkan_device.device();
  constexpr std::uint32_t kWords = 256;
  constexpr VkDeviceSize kBytes = kWords * 4;

  // The memory types and sizes are kept because the flush and the invalidate need them; mapped
  // memory may not be host-coherent.
  VkBuffer source, readback;
  VkDeviceMemory source_memory, readback_memory;
  std::uint32_t source_type, readback_type;
  VkDeviceSize source_size, readback_size;
  ASSERT_TRUE(qel::ui::vulkan::util::CreateDedicatedAllocationBuffer(
      &vulkan_device, kBytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
      qel::ui::vulkan::util::MemoryPurpose::kUpload, source, source_memory, &source_type,
      &source_size));
  ASSERT_TRUE(qel::ui::vulkan::util::CreateDedicatedAllocationBuffer(
      &vulkan_device, kBytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
      qel::ui::vulkan::util::MemoryPurpose::kReadback, readback, readback_memory, &readback_type,
      &readback_size));
  void* mapping;
  ASSERT_EQ(dfn.vkMapMemory(vk_device, source_memory, 0, VK_WHOLE_SIZE, 0, &mapping), VK_SUCCESS);
  for (std::uint32_t i = 0; i < kWords; ++i) static_cast<std::uint32_t*>(mapping)[i] = i * 7;
  // Must come before the unmap, since only a mapped range can be flushed.
  qel::ui::vulkan::util::FlushMappedMemoryRange(&vulkan_device, source_memory, source_type, 0,
                                               source_size);
  dfn.vkUnmapMemory(vk_device, source_memory);

  // Using the processor's own layout makes the pipeline layout compatible with the transient sets.
  // It stays owned by the processor and is not destroyed here.
  const VkDescriptorSetLayout set_layout =
      processor_->GetSingleTransientDescriptorLayout(Layout::kStorageBufferPairCompute);
  VkPipelineLayoutCreateInfo layout_info = {};
  layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  layout_info.setLayoutCount = 1;
  layout_info.pSetLayouts = &set_layout;
  VkPipelineLayout pipeline_layout;
  ASSERT_EQ(dfn.vkCreatePipelineLayout(vk_device, &layout_info, nullptr, &pipeline_layout),
            VK_SUCCESS);
  const VkPipeline pipeline = qel::ui::vulkan::util::CreateComputePipeline(
      &vulkan_device, pipeline_layout, scale_words_spirv, sizeof(scale_words_spirv));
  ASSERT_NE(pipeline, VK_NULL_HANDLE);

  ASSERT_TRUE(processor_->BeginSubmission(true));
  {
    auto scratch = processor_->AcquireScratchGpuBuffer(kBytes, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                                       VK_ACCESS_SHADER_WRITE_BIT);
    ASSERT_NE(scratch.buffer(), VK_NULL_HANDLE);
    const VkDescriptorSet set =
        processor_->AllocateSingleTransientDescriptor(Layout::kStorageBufferPairCompute);
    ASSERT_NE(set, VK_NULL_HANDLE);
    const VkDescriptorBufferInfo infos[2] = {{source, 0, kBytes}, {scratch.buffer(), 0, kBytes}};
    VkWriteDescriptorSet write = {};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = set;
    // One write fills both descriptors, starting at binding 0: the source first, then the scratch
    // buffer. Vulkan continues a write that runs past the end of a binding into the next one.
    write.descriptorCount = 2;
    write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    write.pBufferInfo = infos;
    dfn.vkUpdateDescriptorSets(vk_device, 1, &write, 0, nullptr);
    // The host wrote the source before the submission.
    processor_->PushBufferMemoryBarrier(source, 0, VK_WHOLE_SIZE, VK_PIPELINE_STAGE_HOST_BIT,
                                        VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                        VK_ACCESS_HOST_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT);
    // Pushed barriers are only pending until this call, so it has to precede the dispatch that
    // reads the source.
    processor_->SubmitBarriers(true);
    processor_->BindExternalComputePipeline(pipeline);
    auto& commands = processor_->deferred_command_buffer();
    commands.CmdVkBindDescriptorSets(VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout, 0, 1, &set,
                                     0, nullptr);
    // 256 / 64 = 4 groups, each covering 64 words.
    commands.CmdVkDispatch(kWords / 64, 1, 1);
    processor_->PushBufferMemoryBarrier(scratch.buffer(), 0, VK_WHOLE_SIZE,
                                        VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                        VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                                        VK_ACCESS_TRANSFER_READ_BIT);
    // The barrier just pushed moves the buffer to transfer reads. The acquisition must say the
    // same, or the next user would synchronise against the earlier compute write.
    scratch.SetStageMask(VK_PIPELINE_STAGE_TRANSFER_BIT);
    scratch.SetAccessMask(VK_ACCESS_TRANSFER_READ_BIT);
    // Records the barrier ahead of the copy, so that the copy sees the shader's output.
    processor_->SubmitBarriers(true);
    const VkBufferCopy region = {0, 0, kBytes};
    commands.CmdVkCopyBuffer(scratch.buffer(), readback, 1, &region);
    // Completion of the work alone does not make the copied data visible to the host; this barrier
    // does.
    processor_->PushBufferMemoryBarrier(readback, 0, VK_WHOLE_SIZE, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                        VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                                        VK_ACCESS_HOST_READ_BIT);
  }
  // The submission is still open and the scratch buffer has been released. The words checked below
  // are right only if this wait also submits the recorded work.
  EXPECT_TRUE(processor_->AwaitAllQueueOperationsCompletion());

  ASSERT_EQ(dfn.vkMapMemory(vk_device, readback_memory, 0, VK_WHOLE_SIZE, 0, &mapping), VK_SUCCESS);
  // Discards stale host cache contents before the read, and needs the memory to be mapped.
  qel::ui::vulkan::util::InvalidateMappedMemoryRange(&vulkan_device, readback_memory,
                                                     readback_type, 0, readback_size);
  std::vector<std::uint32_t> words(kWords);
  std::memcpy(words.data(), mapping, kBytes);
  dfn.vkUnmapMemory(vk_device, readback_memory);
  // The shader turns each word x into 3x + 1. Word 2 goes in as 14 and comes back as 43, which is
  // 2 * 21 + 1.
  for (std::uint32_t i = 0; i < kWords; ++i) EXPECT_EQ(words[i], i * 21 + 1) << i;

  // Destroying these objects is allowed only because the wait above has finished all work that
  // used them.
  dfn.vkDestroyPipeline(vk_device, pipeline, nullptr);
  dfn.vkDestroyPipelineLayout(vk_device, pipeline_layout, nullptr);
  for (VkBuffer buffer : {source, readback}) dfn.vkDestroyBuffer(vk_device, buffer, nullptr);
  for (VkDeviceMemory memory : {source_memory, readback_memory}) {
    dfn.vkFreeMemory(vk_device, memory, nullptr);
  }
  processor_->ShutdownContext();
}

}  // namespace
