// The Vulkan command processor on lavapipe (validation on; any message fails
// a test): setup and shutdown, submissions, frames and fences, deferred
// destruction, a recorded clear read back, device loss through the
// stand-in loader, the register-write hooks, and a headless guest GPU
// running a PM4 ring on "GPU Commands".

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/shared_memory.h"
#include "graphics/vulkan/texture_cache.h"
#include "qel/core/byte_order.h"
#include "qel/graphics/register_file.h"
#include "qel/graphics/shader.h"
#include "qel/graphics/vulkan/vulkan_graphics_system.h"
#include "qel/memory/xmemory.h"
#include "qel/ui/vulkan/vulkan_provider.h"
#include "qel/ui/vulkan/vulkan_util.h"
#include "qel_test/guest_memory.h"
#include "qel_test/guest_runtime.h"
#include "qel_test/log_capture.h"
#include "qel_test/pm4_builder.h"
#include "qel_test/poll.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/vulkan_environment.h"
#include "qel_test/vulkan_stand_in.h"
#include "vulkan_fixture.h"

namespace {

using qel::graphics::vulkan::VulkanCommandProcessor;
using qel::graphics::vulkan::VulkanGraphicsSystem;
using qel::test::LogCapture;
using qel::test::TestCommandProcessor;
using qel::test::TestGraphicsSystem;
using qel::test::VulkanCommandProcessorTest;
using qel::test::VulkanStandIn;

// The second round sets up the same processor again, so anything that shutdown leaves behind shows
// up as a wrong counter or a failed setup.
TEST_F(VulkanCommandProcessorTest, SetupThreeFramesAndShutdownTwice) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    LogCapture log;
    ASSERT_TRUE(processor_->SetupContext());
    EXPECT_EQ(log.Count(spdlog::level::err, ""), 0);
    // Lavapipe's 128 MiB storage range: four bindings of 128 MiB.
    EXPECT_EQ(processor_->shared_memory_binding_count(),
              VulkanCommandProcessor::SharedMemoryBindingCount(
                  device().properties().maxStorageBufferRange));
    EXPECT_NE(processor_->shared_memory()->buffer(), VK_NULL_HANDLE);
    EXPECT_NE(processor_->shared_memory_and_edram_descriptor_set(), VK_NULL_HANDLE);
    EXPECT_NE(processor_->texture_cache(), nullptr);
    // The mask picks out the two stages that must be present. Other stages may be reported as well
    // without failing the test.
    EXPECT_EQ(processor_->guest_shader_pipeline_stages() &
                  (VK_PIPELINE_STAGE_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT),
              VkPipelineStageFlags(VK_PIPELINE_STAGE_VERTEX_SHADER_BIT |
                                   VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT));
    for (int frame = 0; frame < 3; ++frame) Frame();
    // Both counters start at 1 and name the frame or submission that is open or comes next. Three
    // frames with one submission each therefore leave them at 4.
    EXPECT_EQ(processor_->GetCurrentFrame(), 4u);
    EXPECT_EQ(processor_->GetCurrentSubmission(), 4u);
    processor_->ShutdownContext();
    // Shutdown puts the numbering back to its start: submission 1 comes next and 0 means that
    // nothing has completed. Without this, the expected values of 4 would not hold in the second
    // round.
    EXPECT_EQ(processor_->GetCurrentSubmission(), 1u);
    EXPECT_EQ(processor_->GetCompletedSubmission(), 0u);
    EXPECT_EQ(processor_->GetCurrentFrame(), 1u);
    EXPECT_FALSE(processor_->frame_open());
    EXPECT_EQ(processor_->shared_memory(), nullptr);
  }
}

// Up to three frames may be in flight. Opening the fourth is the first moment at which the
// processor may have to block, and then for frame 1 alone.
TEST_F(VulkanCommandProcessorTest, FramesOneToThreeNeverWaitTheFourthWaitsForTheFirst) {
  ASSERT_TRUE(processor_->SetupContext());
  for (std::uint64_t frame = 1; frame <= 3; ++frame) {
    SCOPED_TRACE(frame);
    Frame();
    EXPECT_EQ(processor_->blocking_fence_wait_count(), 0u);
    // Each of these frames closes with exactly one submission, so the frame number and the number
    // of its last submission are the same.
    EXPECT_EQ(processor_->closed_frame_submission(frame), frame);
  }
  ASSERT_TRUE(processor_->BeginSubmission(true));
  // Frame 1's last submission is complete, by a wait unless a poll saw it
  // first; never anything later by a wait.
  EXPECT_GE(processor_->GetCompletedSubmission(), 1u);
  // Whether a wait happens depends on how fast lavapipe finishes, so both 0 and 1 are accepted. If
  // there was a wait, the check below requires it to have been for submission 1, not for a newer
  // one.
  EXPECT_LE(processor_->blocking_fence_wait_count(), 1u);
  if (processor_->blocking_fence_wait_count()) {
    EXPECT_EQ(processor_->last_awaited_submission(), 1u);
  }
  EXPECT_GE(processor_->GetCompletedFrame(), 1u);
  ASSERT_TRUE(processor_->EndSubmission(true));
  processor_->ShutdownContext();
}

TEST_F(VulkanCommandProcessorTest, SubmissionsAndFramesOpenAndClose) {
  ASSERT_TRUE(processor_->SetupContext());
  // Not a guest command: a submission without a frame.
  ASSERT_TRUE(processor_->BeginSubmission(false));
  EXPECT_TRUE(processor_->submission_open());
  EXPECT_FALSE(processor_->frame_open());
  // The guest command opens the frame in the same submission.
  ASSERT_TRUE(processor_->BeginSubmission(true));
  EXPECT_TRUE(processor_->frame_open());
  EXPECT_EQ(processor_->GetCurrentSubmission(), 1u);
  // Ending without the swap keeps the frame open.
  ASSERT_TRUE(processor_->EndSubmission(false));
  EXPECT_FALSE(processor_->submission_open());
  EXPECT_TRUE(processor_->frame_open());
  EXPECT_EQ(processor_->GetCurrentSubmission(), 2u);
  // A swap with nothing open closes the frame only: no new submission, the
  // frame's last submission is the one submitted.
  ASSERT_TRUE(processor_->EndSubmission(true));
  EXPECT_FALSE(processor_->frame_open());
  EXPECT_EQ(processor_->GetCurrentFrame(), 2u);
  EXPECT_EQ(processor_->GetCurrentSubmission(), 2u);
  EXPECT_EQ(processor_->closed_frame_submission(1), 1u);
  // Nothing open: ending does nothing.
  ASSERT_TRUE(processor_->EndSubmission(false));
  EXPECT_EQ(processor_->GetCurrentSubmission(), 2u);

  // Awaiting the current number submits the open submission first.
  ASSERT_TRUE(processor_->BeginSubmission(true));
  // The number is read before the await, because submitting the open work moves the current number
  // on by one.
  const std::uint64_t current = processor_->GetCurrentSubmission();
  processor_->CheckSubmissionFenceAndDeviceLoss(current);
  EXPECT_FALSE(processor_->submission_open());
  EXPECT_EQ(processor_->GetCompletedSubmission(), current);
  EXPECT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
  processor_->ShutdownContext();
}

// Looks through the recorded calls of one destroy function for the given object. Functions such as
// vkDestroyBuffer and vkFreeMemory take the device first and the object second, so the object is
// at index 1, and the size check keeps a call with fewer handles from being read past its end.
bool Destroyed(const char* destroy_name, std::uint64_t handle) {
  for (const qel::test::StandInCall& call : VulkanStandIn::Get().Calls(destroy_name)) {
    if (call.handles_in.size() > 1 && call.handles_in[1] == handle) return true;
  }
  return false;
}

TEST_F(VulkanCommandProcessorTest, DeferredDestructionWaitsForItsSubmission) {
  ASSERT_TRUE(processor_->SetupContext());
  VkBuffer buffer;
  VkDeviceMemory memory;
  ASSERT_TRUE(qel::ui::vulkan::util::CreateDedicatedAllocationBuffer(
      &device(), 4096, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
      qel::ui::vulkan::util::MemoryPurpose::kDeviceLocal, buffer, memory));
  ASSERT_TRUE(processor_->BeginSubmission(true));
  // The GPU uses the buffer in this submission.
  const VkBufferCopy region = {0, 0, 4096};
  // The copy makes the submission really depend on the buffer, so destroying it too early would be
  // an error that validation can see.
  processor_->deferred_command_buffer().CmdVkCopyBuffer(processor_->shared_memory()->buffer(),
                                                        buffer, 1, &region);
  const std::uint64_t submission = processor_->GetCurrentSubmission();
  // Both objects are handed over while the submission is open, which ties them to its number.
  // After EndSubmission the current number would already be the next one.
  processor_->DestroyWhenSubmissionCompleted(buffer);
  processor_->DestroyWhenSubmissionCompleted(memory);
  ASSERT_TRUE(processor_->EndSubmission(false));
  // Submitted, maybe not complete: a poll retires only what completed.
  processor_->CheckSubmissionFenceAndDeviceLoss(0);
  // The GPU may or may not have finished by now, so the test does not expect one fixed answer. It
  // requires that the buffer is gone exactly when its submission is known to be complete.
  EXPECT_EQ(Destroyed("vkDestroyBuffer", reinterpret_cast<std::uint64_t>(buffer)),
            processor_->GetCompletedSubmission() >= submission);
  // Passing the submission's own number waits for it, so from here on the result no longer depends
  // on timing.
  processor_->CheckSubmissionFenceAndDeviceLoss(submission);
  EXPECT_GE(processor_->GetCompletedSubmission(), submission);
  EXPECT_TRUE(Destroyed("vkDestroyBuffer", reinterpret_cast<std::uint64_t>(buffer)));
  EXPECT_TRUE(Destroyed("vkFreeMemory", reinterpret_cast<std::uint64_t>(memory)));
  processor_->ShutdownContext();
}

// Clears a small image through the deferred command buffer, copies it into host-readable memory
// and compares the texels. Commands recorded out of order or with lost parameters would show up as
// wrong bytes or as a validation message.
TEST_F(VulkanCommandProcessorTest, RecordedClearReadsBack) {
  ASSERT_TRUE(processor_->SetupContext());
  const qel::ui::vulkan::VulkanDevice& vulkan_device = device();
  const auto& dfn = vulkan_device.functions();
  VkImageCreateInfo image_info = {};
  image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  image_info.imageType = VK_IMAGE_TYPE_2D;
  image_info.format = VK_FORMAT_R8G8B8A8_UNORM;
  image_info.extent = {4, 4, 1};
  image_info.mipLevels = 1;
  image_info.arrayLayers = 1;
  image_info.samples = VK_SAMPLE_COUNT_1_BIT;
  image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
  // The image is written by the clear and read by the copy, and both count as transfer operations,
  // so it needs both usages.
  image_info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  image_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  VkImage image;
  VkDeviceMemory image_memory;
  ASSERT_TRUE(qel::ui::vulkan::util::CreateDedicatedAllocationImage(
      &vulkan_device, image_info, qel::ui::vulkan::util::MemoryPurpose::kDeviceLocal, image,
      image_memory));
  VkBuffer readback;
  VkDeviceMemory readback_memory;
  std::uint32_t readback_type;
  VkDeviceSize readback_size;
  // 64 bytes hold the 4 x 4 texels at 4 bytes each. The memory type and the allocated size are
  // kept because the invalidation before the read needs them.
  ASSERT_TRUE(qel::ui::vulkan::util::CreateDedicatedAllocationBuffer(
      &vulkan_device, 64, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
      qel::ui::vulkan::util::MemoryPurpose::kReadback, readback, readback_memory, &readback_type,
      &readback_size));

  ASSERT_TRUE(processor_->BeginSubmission(true));
  auto& commands = processor_->deferred_command_buffer();
  const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  VkImageMemoryBarrier barrier = {};
  barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = image;
  barrier.subresourceRange = range;
  // The first barrier has no source access, since nothing was written before it. Starting from the
  // undefined layout lets the driver drop the old contents, which is fine because the clear
  // overwrites the whole image.
  barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  commands.CmdVkPipelineBarrier(VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                0, 0, nullptr, 0, nullptr, 1, &barrier);
  // Red and alpha become 255, green 0, and blue 0.4 * 255 = 102, which an 8-bit normalized format
  // can hold exactly.
  const VkClearColorValue color = {.float32 = {1.0f, 0.0f, 0.4f, 1.0f}};
  commands.CmdVkClearColorImage(image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &color, 1, &range);
  // The same structure now describes the step from the clear to the copy. The clear's write must
  // be made visible to the copy's read, and the image must change to the layout that the copy
  // command names.
  barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
  barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
  commands.CmdVkPipelineBarrier(VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                                0, nullptr, 0, nullptr, 1, &barrier);
  // The row length and image height stay 0, which means tightly packed rows, so texel i starts at
  // byte i * 4 of the buffer.
  VkBufferImageCopy copy = {};
  copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  copy.imageExtent = {4, 4, 1};
  commands.CmdVkCopyImageToBuffer(image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback, 1, &copy);
  // Waiting on a fence does not by itself make the GPU's writes visible to host reads. This
  // barrier does, and it has to be recorded after the copy in the same submission.
  VkBufferMemoryBarrier host_barrier = {};
  host_barrier.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
  host_barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  host_barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  host_barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  host_barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  host_barrier.buffer = readback;
  host_barrier.size = VK_WHOLE_SIZE;
  commands.CmdVkPipelineBarrier(VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0,
                                nullptr, 1, &host_barrier, 0, nullptr);
  // The submission is still open here. This call submits it and waits for it, so the buffer has
  // its contents before it is mapped.
  EXPECT_TRUE(processor_->AwaitAllQueueOperationsCompletion());

  void* mapping = nullptr;
  ASSERT_EQ(dfn.vkMapMemory(vulkan_device.device(), readback_memory, 0, VK_WHOLE_SIZE, 0, &mapping),
            VK_SUCCESS);
  // Readback memory need not be host-coherent, so the CPU's view has to be refreshed after mapping
  // and before the first read.
  qel::ui::vulkan::util::InvalidateMappedMemoryRange(&vulkan_device, readback_memory,
                                                     readback_type, 0, readback_size);
  std::uint8_t texels[64];
  std::memcpy(texels, mapping, sizeof(texels));
  dfn.vkUnmapMemory(vulkan_device.device(), readback_memory);
  for (std::uint32_t i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(texels[i * 4 + 0], 255);
    EXPECT_EQ(texels[i * 4 + 1], 0);
    EXPECT_EQ(texels[i * 4 + 2], 102);
    EXPECT_EQ(texels[i * 4 + 3], 255);
  }
  // The objects can be destroyed directly, without the deferred path, because the queue has
  // already finished the work that used them.
  dfn.vkDestroyBuffer(vulkan_device.device(), readback, nullptr);
  dfn.vkFreeMemory(vulkan_device.device(), readback_memory, nullptr);
  dfn.vkDestroyImage(vulkan_device.device(), image, nullptr);
  dfn.vkFreeMemory(vulkan_device.device(), image_memory, nullptr);
  processor_->ShutdownContext();
}

// Makes the device appear lost at two different points, the submit and the fence wait. Both must
// lead to the same state: one error message, one report to the graphics system and no further
// submissions.
TEST_F(VulkanCommandProcessorTest, DeviceLossIsReportedOnceAndStopsSubmissions) {
  VulkanStandIn& stand_in = VulkanStandIn::Get();
  // The call names the Vulkan function that is made to fail, and the message is the error expected
  // in the log for it.
  struct Row {
    const char* name;
    const char* call;
    const char* message;
  };
  const Row rows[] = {
      {"at submit", "vkQueueSubmit", "Failed to submit a Vulkan command buffer"},
      {"at the fence wait", "vkWaitForFences", "Failed to await submission completion Vulkan fences"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The graphics system is shared by both rows, so its count has to start from zero in each.
    system_->loss_reports = 0;
    ASSERT_TRUE(processor_->SetupContext());
    LogCapture log;
    ASSERT_TRUE(processor_->BeginSubmission(true));
    const std::uint64_t submission = processor_->GetCurrentSubmission();
    // The use count so far plus one aims at the next call of the function, however many calls the
    // setup has already made.
    stand_in.InjectResult(row.call, stand_in.Uses(row.call) + 1, VK_ERROR_DEVICE_LOST,
                          VulkanStandIn::kAlways);
    // A loss at the submit is seen by EndSubmission itself, which fails. A loss at the wait comes
    // later: the submit succeeds, and the fence check for that submission finds the loss.
    if (std::string(row.call) == "vkQueueSubmit") {
      EXPECT_FALSE(processor_->EndSubmission(false));
    } else {
      ASSERT_TRUE(processor_->EndSubmission(false));
      processor_->CheckSubmissionFenceAndDeviceLoss(submission);
    }
    EXPECT_EQ(log.Count(spdlog::level::err, row.message, "gpu"), 1);
    EXPECT_TRUE(processor_->device_lost());
    EXPECT_EQ(system_->loss_reports.load(), 1);
    EXPECT_FALSE(processor_->BeginSubmission(true));
    // Waits return at once, reporting nothing more.
    processor_->CheckSubmissionFenceAndDeviceLoss(submission);
    EXPECT_EQ(system_->loss_reports.load(), 1);
    // Takes the injected failure away, so that the next row can submit normally up to its own
    // point of failure.
    stand_in.Reset();
    // The device itself is fine: let what was submitted finish before the
    // objects go.
    EXPECT_EQ(device().functions().vkQueueWaitIdle(
                  device().queue_families()[device().queue_family_graphics_compute()]
                      .queues[0]
                      ->queue),
              VK_SUCCESS);
    processor_->ShutdownContext();
    // Shutdown also clears the lost state. The next row needs that, because it sets up the same
    // processor again.
    EXPECT_FALSE(processor_->device_lost());
  }
}

// ClearCaches just records a request. Ending a submission in mid-frame leaves it pending, since
// the caches may still be needed by the rest of the frame, and the swap carries it out.
TEST_F(VulkanCommandProcessorTest, ClearCachesActsAtFrameEnd) {
  ASSERT_TRUE(processor_->SetupContext());
  ASSERT_TRUE(processor_->BeginSubmission(true));
  processor_->ClearCaches();
  EXPECT_TRUE(processor_->cache_clear_requested());
  ASSERT_TRUE(processor_->EndSubmission(false));
  EXPECT_TRUE(processor_->cache_clear_requested());
  ASSERT_TRUE(processor_->EndSubmission(true));
  // Everything completed at the frame end: the clear happened.
  EXPECT_FALSE(processor_->cache_clear_requested());
  // The current number is that of the next submission, so a difference of one means that nothing
  // submitted is still running.
  EXPECT_EQ(processor_->GetCompletedSubmission(), processor_->GetCurrentSubmission() - 1);
  processor_->ShutdownContext();
}

TEST_F(VulkanCommandProcessorTest, RegisterWritesClearTheirTrackingBits) {
  ASSERT_TRUE(processor_->SetupContext());
  using Cp = VulkanCommandProcessor;
  // Five tracking bits, all set, meaning that each constant buffer matches its registers. Each row
  // starts from this value so that a cleared bit can be put down to a single write.
  const std::uint8_t all = 0x1F;

  // Float constants outside a frame: unchanged even when used.
  processor_->MarkVertexConstantUsed(2);
  processor_->SetUpToDate(all);
  // A float constant takes four registers, so this is 0x4009, the second word of vertex constant
  // 2.
  processor_->WriteRegister(0x4000 + 2 * 4 + 1, 1);
  EXPECT_EQ(processor_->constant_buffers_up_to_date(), all);

  ASSERT_TRUE(processor_->BeginSubmission(true));
  // From here on a frame is open, and a write to a used constant must make its buffer stale.
  // Constant 2 is marked for the vertex stage and 200 for the pixel stage; the rows set them
  // against constants that are not marked.
  processor_->MarkVertexConstantUsed(2);
  processor_->MarkPixelConstantUsed(200);
  // The last member holds the bits that the write must remove from the full set, with 0 for a
  // write that must leave the tracking alone.
  struct Row {
    const char* name;
    std::uint32_t index;
    std::uint8_t cleared;
  };
  // Vertex constants start at 0x4000 and pixel constants at 0x4400, so pixel constant 200 is at
  // 0x4400 + 800 = 0x4720. Fetch constants start at 0x4800 with six words each, which puts word 2
  // of constant 5 at 0x4820.
  const Row rows[] = {
      {"unused vertex constant", 0x4000 + 3 * 4, 0},
      {"used vertex constant", 0x4000 + 2 * 4 + 3, Cp::kVertexFloatConstantsUpToDate},
      {"unused pixel constant", 0x4400 + 2 * 4, 0},
      {"used pixel constant", 0x4400 + 200 * 4, Cp::kPixelFloatConstantsUpToDate},
      {"bool constant", 0x4900, Cp::kBoolLoopConstantsUpToDate},
      {"loop constant", 0x4927, Cp::kBoolLoopConstantsUpToDate},
      {"fetch constant", 0x4800 + 6 * 5 + 2, Cp::kFetchConstantsUpToDate},
      {"other register", 0x2000, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    processor_->SetUpToDate(all);
    processor_->WriteRegister(row.index, 7);
    EXPECT_EQ(processor_->constant_buffers_up_to_date(), all & ~row.cleared);
    // The value must reach the register file in each row, including those where no buffer goes
    // stale.
    EXPECT_EQ(system_->register_file()->u32(row.index), 7u);
  }

  // A fetch-constant write: the texture binding of its fetch constant and
  // the residency of its vertex slot.
  auto* texture_cache = processor_->texture_cache();
  LogCapture quiet;
  // Requesting all 32 textures brings each binding into sync, so the one bit that the write below
  // clears can be told apart from bits that were never set.
  texture_cache->RequestTextures(0xFFFFFFFF);
  ASSERT_EQ(texture_cache->texture_bindings_in_sync(), 0xFFFFFFFFu);
  processor_->SetAllResident();
  // A vertex fetch constant takes two words, so three of them share the six words of one texture
  // fetch constant. The write hits word 6 * 5 + 2 = 32, and 32 / 2 gives slot 16.
  processor_->WriteRegister(0x4800 + 6 * 5 + 2, 0);  // fetch constant 5, vertex slot 16
  EXPECT_EQ(texture_cache->texture_bindings_in_sync(), ~(1u << 5));
  for (std::uint32_t slot = 0; slot < Cp::kVertexBufferSlotCount; ++slot) {
    EXPECT_EQ(processor_->IsVertexBufferResident(slot), slot != 16) << slot;
  }
  ASSERT_TRUE(processor_->EndSubmission(true));
  processor_->ShutdownContext();
}

// Writes runs of registers from big-endian memory and checks three things: the stored values, the
// tracking bits, and whether the run was taken as a block or register by register.
TEST_F(VulkanCommandProcessorTest, RegisterRunsFromMemory) {
  ASSERT_TRUE(processor_->SetupContext());
  ASSERT_TRUE(processor_->BeginSubmission(true));
  using Cp = VulkanCommandProcessor;
  // The source holds guest byte order, so the values are swapped here and the register file is
  // expected to hold them in host order. Sixteen words are enough for the longest row.
  std::vector<std::uint32_t> big_endian(16);
  for (std::uint32_t i = 0; i < big_endian.size(); ++i) {
    big_endian[i] = qel::ByteSwap(0x1000 + i);
  }
  // The call count tells the two paths apart: 0 when the run is handled as a block, and the length
  // of the run when each register goes through WriteRegister.
  struct Row {
    const char* name;
    std::uint32_t first;
    std::uint32_t count;
    int per_register_calls;
    std::uint8_t cleared;
  };
  // The first run starts at 0x47FC, the first word of pixel constant 255. It writes four words
  // there and four in the fetch constants, so it fits no single block and goes register by
  // register. The second starts in unmarked constant 199 and reaches 200, which is marked, so one
  // used constant in the run is enough to make the buffer stale.
  const Row rows[] = {
      {"crossing the float and fetch constants", 0x47FC, 8, 8,
       Cp::kFetchConstantsUpToDate | Cp::kPixelFloatConstantsUpToDate},
      {"pixel constants", 0x4400 + 199 * 4, 8, 0, Cp::kPixelFloatConstantsUpToDate},
      {"vertex constants, unused", 0x4000 + 100 * 4, 8, 0, 0},
      {"fetch constants", 0x4800 + 6, 12, 0, Cp::kFetchConstantsUpToDate},
      {"bool and loop constants", 0x4900, 16, 0, Cp::kBoolLoopConstantsUpToDate},
      {"other registers", 0x2100, 4, 4, 0},
  };
  processor_->MarkPixelConstantUsed(200);
  processor_->MarkPixelConstantUsed(255);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    processor_->SetUpToDate(0x1F);
    // The count is cleared for each row, so that it covers a single run.
    processor_->write_register_calls = 0;
    processor_->WriteRegistersFromMem(row.first, big_endian.data(), row.count);
    EXPECT_EQ(processor_->write_register_calls, row.per_register_calls);
    EXPECT_EQ(processor_->constant_buffers_up_to_date(), 0x1F & ~row.cleared);
    for (std::uint32_t i = 0; i < row.count; ++i) {
      EXPECT_EQ(system_->register_file()->u32(row.first + i), 0x1000 + i) << i;
    }
  }

  // Residency ranges, in either order, clamped to the 96 slots.
  struct RangeRow {
    std::uint32_t first;
    std::uint32_t last;
    std::uint32_t low;
    std::uint32_t high;
  };
  // 10 to 3 must act like 3 to 10, and 90 to 200 must stop at slot 95. The range at 96 lies wholly
  // outside, so its expected range is empty: with low 1 and high 0, each slot counts as untouched.
  const RangeRow ranges[] = {{10, 3, 3, 10}, {90, 200, 90, 95}, {96, 96, 1, 0}};
  for (const RangeRow& range : ranges) {
    SCOPED_TRACE(testing::Message() << range.first << ", " << range.last);
    processor_->SetAllResident();
    processor_->InvalidateVertexBufferResidencyRange(range.first, range.last);
    for (std::uint32_t slot = 0; slot < Cp::kVertexBufferSlotCount; ++slot) {
      EXPECT_EQ(processor_->IsVertexBufferResident(slot), slot < range.low || slot > range.high)
          << slot;
    }
  }
  processor_->SetAllResident();
  // Slot 96 is one past the last, so the call for a single slot must change nothing either.
  processor_->InvalidateVertexBufferResidency(96);
  for (std::uint32_t slot = 0; slot < Cp::kVertexBufferSlotCount; ++slot) {
    EXPECT_TRUE(processor_->IsVertexBufferResident(slot));
  }
  ASSERT_TRUE(processor_->EndSubmission(true));
  processor_->ShutdownContext();
}

// SET_CONSTANT packets of each reach, executed from guest memory: the
// values land and exactly the buffers and residency they reach go stale,
// whether the run stays in the float constants or leaves them.
TEST_F(VulkanCommandProcessorTest, SetConstantPacketsMarkWhatTheyReach) {
  ASSERT_TRUE(processor_->SetupContext());
  ASSERT_TRUE(processor_->BeginSubmission(true));
  using Cp = VulkanCommandProcessor;
  using qel::test::pm4::ConstantType;
  // The guest physical address at which each row's packet is built and from which it is executed.
  constexpr std::uint32_t kStream = 0x10000;
  struct Row {
    const char* name;
    ConstantType type;
    std::uint32_t offset;  // within the type's registers
    std::uint32_t count;
    std::uint8_t cleared;
    // The vertex slots (0-63) whose residency drops.
    std::uint64_t dropped_slots = 0;
  };
  // The ALU offsets count vertex constants 0 to 255 first and pixel constants after them, 2048
  // words together. The row from constant 511 writes four words there and four fetch words, which
  // make up slots 0 and 1, hence 0b11. The longest row starts at word 400 and writes 1650 words,
  // ending at 2050, so two fetch words are written and slot 0 drops. In the fetch row, words 2 and
  // 3 are slot 1, hence 0b10.
  const Row rows[] = {
      {"an unused vertex constant", ConstantType::kAlu, 3 * 4, 4, 0},
      {"a used vertex constant's last word", ConstantType::kAlu, 2 * 4 + 3, 1,
       Cp::kVertexFloatConstantsUpToDate},
      {"from the vertex into the pixel constants", ConstantType::kAlu, 255 * 4, 8,
       Cp::kPixelFloatConstantsUpToDate},
      {"a long run of unused pixel constants", ConstantType::kAlu, (256 + 100) * 4, 400, 0},
      {"the last pixel constant into the fetch constants", ConstantType::kAlu, 511 * 4, 8,
       Cp::kPixelFloatConstantsUpToDate | Cp::kFetchConstantsUpToDate, 0b11},
      {"from unused vertex constants past all float constants", ConstantType::kAlu, 100 * 4,
       412 * 4 + 2, Cp::kVertexFloatConstantsUpToDate | Cp::kPixelFloatConstantsUpToDate |
                        Cp::kFetchConstantsUpToDate,
       0b1},
      {"fetch constants", ConstantType::kFetch, 2, 2, Cp::kFetchConstantsUpToDate, 0b10},
      {"a bool constant", ConstantType::kBool, 1, 1, Cp::kBoolLoopConstantsUpToDate},
  };
  // These marks decide which rows make a float buffer stale. The run from vertex constant 255 is
  // unmarked there but enters marked pixel constant 0, so the pixel bit alone goes. The long run
  // covers pixel constants 100 to 199, none of them marked, and clears nothing.
  processor_->MarkVertexConstantUsed(2);
  processor_->MarkVertexConstantUsed(200);
  processor_->MarkPixelConstantUsed(0);
  processor_->MarkPixelConstantUsed(255);
  // The first register of each constant type, indexed by the type's numeric value, so the order
  // here has to follow the order of ConstantType.
  constexpr std::uint32_t kBases[] = {0x4000, 0x4800, 0x4900, 0x4908, 0x2000};
  // The value keeps growing from one row to the next. A register that still holds what an earlier
  // row wrote therefore cannot pass for the new value.
  std::uint32_t value = 0x100;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // 0x2000 bytes are the builder's 0x800 words. The longest row has 1650 values, so it fits with
    // its header, and clearing first leaves nothing of the previous packet behind.
    std::memset(memory_->TranslatePhysical(kStream), 0, 0x2000);
    qel::test::Pm4Builder stream(memory_->TranslatePhysical(kStream), kStream, 0x800);
    std::vector<std::uint32_t> values(row.count);
    for (std::uint32_t& v : values) v = ++value;
    stream.SetConstant(row.type, row.offset, values);
    // Tracking and residency are set in full right before the packet runs, so whatever is missing
    // afterwards was removed by this packet.
    processor_->SetUpToDate(0x1F);
    processor_->SetAllResident();
    processor_->ExecutePacket(kStream, stream.write_index());
    EXPECT_EQ(processor_->constant_buffers_up_to_date(), 0x1F & ~row.cleared);
    const std::uint32_t first = kBases[std::uint32_t(row.type)] + row.offset;
    for (std::uint32_t i = 0; i < row.count; ++i) {
      EXPECT_EQ(system_->register_file()->u32(first + i), values[i]) << i;
    }
    for (std::uint32_t slot = 0; slot < Cp::kVertexBufferSlotCount; ++slot) {
      // The mask covers slots 0 to 63, and the later ones must stay resident in each row. They are
      // tested first because shifting a 64-bit value by 64 or more is undefined.
      EXPECT_EQ(processor_->IsVertexBufferResident(slot),
                slot >= 64 || !((row.dropped_slots >> slot) & 1))
          << slot;
    }
  }
  ASSERT_TRUE(processor_->EndSubmission(true));
  processor_->ShutdownContext();
}

// A shader is found by its type and its microcode, not by its guest address. The same words at
// 0x8000 give the first object again, while other words at the same address, or the same words as
// a pixel shader, give a different one.
TEST_F(VulkanCommandProcessorTest, LoadShaderGivesOneShaderPerMicrocode) {
  ASSERT_TRUE(processor_->SetupContext());
  const std::uint32_t ucode_a[3] = {0, 0, 0};
  const std::uint32_t ucode_b[3] = {1, 0, 0};
  using qel::graphics::xenos::ShaderType;
  qel::graphics::Shader* a = processor_->LoadShader(ShaderType::kVertex, 0x1000, ucode_a, 3);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(processor_->LoadShader(ShaderType::kVertex, 0x8000, ucode_a, 3), a);
  EXPECT_NE(processor_->LoadShader(ShaderType::kVertex, 0x1000, ucode_b, 3), a);
  EXPECT_NE(processor_->LoadShader(ShaderType::kPixel, 0x1000, ucode_a, 3), a);
  processor_->ShutdownContext();
}

TEST_F(VulkanCommandProcessorTest, PushDescriptorsForConstantsWhenAskedAndAvailable) {
  // The test depends on the real device offering the extension. Without it the setting below would
  // have no effect and the checks would fail for the wrong reason.
  ASSERT_TRUE(device().extensions().khr_push_descriptor);
  // The setting has to be in place before SetupContext, where the choice is made and logged.
  qel::test::ScopedSetting push("vulkan_push_constants_descriptors", "true");
  LogCapture log;
  ASSERT_TRUE(processor_->SetupContext());
  EXPECT_TRUE(processor_->uses_push_descriptors());
  EXPECT_EQ(log.Count(spdlog::level::info,
                      "VulkanCommandProcessor: using push descriptors for guest constant buffers",
                      "gpu"),
            1);
  processor_->ShutdownContext();
}

// Provokes a known mistake to show that synchronization validation is running. Without this, the
// silence of the other tests would prove little about their barriers.
TEST_F(VulkanCommandProcessorTest, SynchronizationHazardsAreReported) {
  ASSERT_TRUE(processor_->SetupContext());
  VkBuffer buffer;
  VkDeviceMemory memory;
  ASSERT_TRUE(qel::ui::vulkan::util::CreateDedicatedAllocationBuffer(
      &device(), 4096, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
      qel::ui::vulkan::util::MemoryPurpose::kDeviceLocal, buffer, memory));
  ASSERT_TRUE(processor_->BeginSubmission(true));
  // Two writes of one range with no barrier between them.
  const VkBufferCopy region = {0, 0, 4096};
  // Both copies write the same 4096 bytes, and nothing orders the second write after the first.
  for (int i = 0; i < 2; ++i) {
    processor_->deferred_command_buffer().CmdVkCopyBuffer(processor_->shared_memory()->buffer(),
                                                          buffer, 1, &region);
  }
  // The recorded copies still refer to the buffer, so its destruction is left to the processor,
  // which does it after the submission completes.
  processor_->DestroyWhenSubmissionCompleted(buffer);
  processor_->DestroyWhenSubmissionCompleted(memory);
  EXPECT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
  // Any validation message fails a test of this fixture, so the one expected here has to be taken
  // out before the test ends.
  const std::string messages = qel::test::VulkanEnvironment::Get().TakeValidationMessages();
  EXPECT_NE(messages.find("SYNC-HAZARD-WRITE-AFTER-WRITE"), std::string::npos) << messages;
  processor_->ShutdownContext();
}

// Setup and submissions on the stand-in loader's own devices, which do no
// work: limits and features a test chooses.
class VulkanCommandProcessorStandInTest : public qel::test::VulkanTest {
 protected:
  // The order matters: the context is shut down while its processor still exists, and the
  // processor goes before the graphics system whose raw pointer it was given. It also runs after a
  // setup that failed or that the test has already shut down.
  void TearDown() override {
    if (processor_) processor_->ShutdownContext();
    processor_.reset();
    system_.reset();
    VulkanTest::TearDown();
  }
  // May be called more than once in a test, so it first takes down the previous processor and
  // system in the same order as TearDown. The device list must be set before MakeProvider, because
  // the provider chooses from it.
  void Start(const qel::test::StandInPhysicalDevice& physical_device) {
    if (processor_) processor_->ShutdownContext();
    processor_.reset();
    system_.reset();
    VulkanStandIn::Get().SetDevices({physical_device});
    system_ = std::make_unique<TestGraphicsSystem>(&memory_.memory());
    ASSERT_TRUE(system_->MakeProvider());
    processor_ = std::make_unique<TestCommandProcessor>(system_.get(), nullptr);
  }
  // A capable device as the starting point. Tests change single limits or features in the returned
  // copy and then pass it to Start.
  static qel::test::StandInPhysicalDevice Device() {
    return qel::test::StandInPhysicalDevice::Capable("Stand-in GPU",
                                                     VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
  }

  // Members are destroyed in reverse order, so the guest memory outlives the system that holds a
  // pointer to it.
  qel::test::GuestMemory memory_;
  std::unique_ptr<TestGraphicsSystem> system_;
  std::unique_ptr<TestCommandProcessor> processor_;
};

TEST_F(VulkanCommandProcessorStandInTest, SharedMemoryBindingsFollowTheStorageRange) {
  struct Row {
    std::uint32_t range;
    std::uint32_t bindings;
  };
  // Shared memory is 512 MiB, or 0x20000000 bytes. A range that large takes one binding, and one
  // byte less already takes two. Just under 256 MiB, two would fall short, and the count doubles
  // to four.
  const Row rows[] = {{0x20000000, 1}, {0x1FFFFFFF, 2}, {0x0FFFFFFF, 4}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.range);
    qel::test::StandInPhysicalDevice physical_device = Device();
    physical_device.properties.limits.maxStorageBufferRange = row.range;
    Start(physical_device);
    ASSERT_TRUE(processor_->SetupContext());
    EXPECT_EQ(processor_->shared_memory_binding_count(), row.bindings);
    // One set of that many storage-buffer descriptors.
    bool pool_seen = false;
    for (const qel::test::StandInCall& call : VulkanStandIn::Get().Calls("vkCreateDescriptorPool")) {
      // Type 7 is the storage buffer descriptor in Vulkan, so with a range of 0x0FFFFFFF the
      // details must end in 7:4. The pool may appear anywhere among the pools created.
      if (call.details == "maxSets 1 flags 0 sizes 7:" + std::to_string(row.bindings)) {
        pool_seen = true;
      }
    }
    EXPECT_TRUE(pool_seen);
  }
}

TEST_F(VulkanCommandProcessorStandInTest, OptionalFeaturesWarnOrFailAsRequired) {
  qel::test::StandInPhysicalDevice physical_device = Device();
  physical_device.features.geometryShader = VK_FALSE;
  {
    // The provider accepts the device only when the feature is optional.
    qel::test::ScopedSetting optional("vulkan_require_geometry_shader", "false");
    Start(physical_device);
    LogCapture log;
    EXPECT_TRUE(processor_->SetupContext());
    EXPECT_EQ(log.Count(spdlog::level::warn, "Vulkan geometryShader is not supported by the device",
                        "gpu"),
              1);
    processor_->ShutdownContext();
    // The inner setting overrides the outer one for the second setup. The provider is already
    // made, so the requirement is now tested by SetupContext and not by the choice of device.
    qel::test::ScopedSetting required("vulkan_require_geometry_shader", "true");
    // The same missing feature that gave a warning a moment ago now makes setup fail with an
    // error.
    EXPECT_FALSE(processor_->SetupContext());
    EXPECT_EQ(log.Count(spdlog::level::err,
                        "Vulkan geometryShader is required for GPU emulation "
                        "(vulkan_require_geometry_shader=true)",
                        "gpu"),
              1);
  }
}

TEST_F(VulkanCommandProcessorStandInTest, NoPushDescriptorsWithoutTheExtension) {
  Start(Device());
  // The setting asks for push descriptors, but the device does not offer the extension. Setup must
  // still succeed and fall back without mentioning them in the log at any level.
  qel::test::ScopedSetting push("vulkan_push_constants_descriptors", "true");
  LogCapture log;
  ASSERT_TRUE(processor_->SetupContext());
  EXPECT_FALSE(processor_->uses_push_descriptors());
  EXPECT_EQ(log.Count("push descriptors"), 0);
}

TEST_F(VulkanCommandProcessorStandInTest, SparseBindsMakeTheNextSubmitWaitAtTheirStages) {
  qel::test::StandInPhysicalDevice physical_device = Device();
  physical_device.features.sparseBinding = VK_TRUE;
  physical_device.features.sparseResidencyBuffer = VK_TRUE;
  // The graphics family itself gets the sparse binding ability, which the check after Start
  // confirms. UINT32_MAX there means that no family has it.
  physical_device.queue_families[0].queueFlags |= VK_QUEUE_SPARSE_BINDING_BIT;
  Start(physical_device);
  ASSERT_NE(processor_->GetVulkanDevice()->queue_family_sparse_binding(), UINT32_MAX);
  ASSERT_TRUE(processor_->SetupContext());
  VulkanStandIn& stand_in = VulkanStandIn::Get();
  // Setup may have submitted work already, so the submits are counted from here.
  const std::uint32_t submits_before = stand_in.Uses("vkQueueSubmit");

  ASSERT_TRUE(processor_->BeginSubmission(true));
  const VkBuffer buffer = processor_->shared_memory()->buffer();
  VkSparseMemoryBind binds[3] = {};
  // The binds are placed 64 KiB apart, at offsets 0, 0x10000 and 0x20000.
  for (std::uint32_t i = 0; i < 3; ++i) binds[i].resourceOffset = VkDeviceSize(i) << 16;
  processor_->SparseBindBuffer(buffer, 2, binds, VK_PIPELINE_STAGE_VERTEX_SHADER_BIT);
  // A call with no binds must leave no trace. If it did, the transfer stage would turn up in the
  // wait mask checked below.
  processor_->SparseBindBuffer(buffer, 0, binds, VK_PIPELINE_STAGE_TRANSFER_BIT);
  processor_->SparseBindBuffer(buffer, 1, binds + 2, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
  ASSERT_TRUE(processor_->EndSubmission(false));
  // The calls are gathered and sent as one sparse submission when the submission ends, before the
  // command buffer is submitted.
  EXPECT_EQ(stand_in.Uses("vkQueueBindSparse"), 1u);
  std::vector<qel::test::StandInCall> submits = stand_in.Calls("vkQueueSubmit");
  ASSERT_EQ(submits.size(), submits_before + 1u);
  // One wait, whose mask joins the stages of the two calls that had binds: the vertex and the
  // fragment shader.
  EXPECT_EQ(submits.back().values,
            std::vector<std::uint64_t>{VK_PIPELINE_STAGE_VERTEX_SHADER_BIT |
                                       VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT});
  // The next submission has nothing to wait for.
  ASSERT_TRUE(processor_->BeginSubmission(true));
  ASSERT_TRUE(processor_->EndSubmission(true));
  submits = stand_in.Calls("vkQueueSubmit");
  EXPECT_TRUE(submits.back().values.empty());

  // A failed sparse submit keeps the binds for the next try.
  ASSERT_TRUE(processor_->BeginSubmission(true));
  processor_->SparseBindBuffer(buffer, 1, binds, VK_PIPELINE_STAGE_TRANSFER_BIT);
  // The failure is meant for the next sparse submit alone, so the second EndSubmission below can
  // get through.
  stand_in.InjectResult("vkQueueBindSparse", stand_in.Uses("vkQueueBindSparse") + 1,
                        VK_ERROR_OUT_OF_DEVICE_MEMORY);
  LogCapture log;
  // The sparse submit comes first, so its failure leaves the command buffer unsubmitted and the
  // submission open. The caller can then simply end it again.
  EXPECT_FALSE(processor_->EndSubmission(false));
  EXPECT_EQ(log.Count(spdlog::level::err, "Failed to submit Vulkan sparse binds", "gpu"), 1);
  EXPECT_TRUE(processor_->submission_open());
  ASSERT_TRUE(processor_->EndSubmission(false));
  submits = stand_in.Calls("vkQueueSubmit");
  // The transfer stage shows that the retry sent the binds from before the failure, since none
  // were added in between.
  EXPECT_EQ(submits.back().values,
            std::vector<std::uint64_t>{VK_PIPELINE_STAGE_TRANSFER_BIT});
}

TEST(VulkanCommandProcessorSetup, SharedMemoryBindingCounts) {
  struct Row {
    std::uint32_t range;
    std::uint32_t bindings;
  };
  // Each pair sits on a limit: 0x20000000 bytes need one binding and a byte less needs two;
  // 0x10000000 needs two and a byte less needs four. At 0x08000000, four bindings of 128 MiB cover
  // the 512 MiB exactly.
  const Row rows[] = {{0x20000000, 1}, {0xFFFFFFFF, 1}, {0x1FFFFFFF, 2},
                      {0x10000000, 2}, {0x0FFFFFFF, 4}, {0x08000000, 4}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.range);
    EXPECT_EQ(VulkanCommandProcessor::SharedMemoryBindingCount(row.range), row.bindings);
  }
}

TEST(VulkanCommandProcessorSetup, DeviceFeatureChecks) {
  using Properties = qel::ui::vulkan::VulkanDevice::Properties;
  Properties capable;
  capable.fragmentStoresAndAtomics = true;
  capable.vertexPipelineStoresAndAtomics = true;
  capable.geometryShader = true;
  capable.fillModeNonSolid = true;
  // Each row takes one feature away from the capable device through a plain function and states
  // the two settings, the verdict and the log message. A null message means that no particular
  // text is expected.
  struct Row {
    const char* name;
    void (*change)(Properties&);
    const char* require_geometry;
    const char* require_fill;
    bool result;
    spdlog::level::level_enum level;
    const char* message;
  };
  // The two store features are required whatever the settings say, so their rows fail with both
  // settings off. The geometry shader and the fill modes fail when their setting is on and
  // otherwise give just a warning.
  const Row rows[] = {
      {"capable", [](Properties&) {}, "true", "true", true, spdlog::level::err, nullptr},
      {"no fragment stores", [](Properties& p) { p.fragmentStoresAndAtomics = false; }, "false",
       "false", false, spdlog::level::err,
       "Vulkan fragmentStoresAndAtomics is required for GPU emulation and D3D12 parity, but "
       "unsupported by the selected device"},
      {"no vertex stores", [](Properties& p) { p.vertexPipelineStoresAndAtomics = false; }, "false",
       "false", false, spdlog::level::err,
       "Vulkan vertexPipelineStoresAndAtomics is required for GPU emulation and D3D12 parity, "
       "but unsupported by the selected device"},
      {"no geometry shader, required", [](Properties& p) { p.geometryShader = false; }, "true",
       "false", false, spdlog::level::err,
       "Vulkan geometryShader is required for GPU emulation (vulkan_require_geometry_shader=true), "
       "but unsupported by the selected device"},
      {"no geometry shader", [](Properties& p) { p.geometryShader = false; }, "false", "true",
       true, spdlog::level::warn,
       "Vulkan geometryShader is not supported by the device; primitive fallback "
       "conversion/expansion paths will be used"},
      {"no fill modes, required", [](Properties& p) { p.fillModeNonSolid = false; }, "false",
       "true", false, spdlog::level::err,
       "Vulkan fillModeNonSolid is required for GPU emulation "
       "(vulkan_require_fill_mode_non_solid=true), but unsupported by the selected device"},
      {"no fill modes", [](Properties& p) { p.fillModeNonSolid = false; }, "true", "false", true,
       spdlog::level::warn,
       "Vulkan fillModeNonSolid is not supported by the device; line/point polygon modes will "
       "fall back to solid fill"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    qel::test::ScopedSetting geometry("vulkan_require_geometry_shader", row.require_geometry);
    qel::test::ScopedSetting fill("vulkan_require_fill_mode_non_solid", row.require_fill);
    // The change is made to a copy, so a feature removed by one row is back for the next.
    Properties properties = capable;
    row.change(properties);
    LogCapture log;
    EXPECT_EQ(VulkanCommandProcessor::CheckDeviceFeatures(properties), row.result);
    if (row.message) {
      EXPECT_EQ(log.Count(row.level, row.message, "gpu"), 1);
    }
    // The empty text matches any error. A rejected device must give exactly one, and an accepted
    // one none, even where a warning was logged.
    EXPECT_EQ(log.Count(spdlog::level::err, "", "gpu"), row.result ? 0 : 1);
  }
}

// A headless guest GPU on lavapipe: the runtime starts it, "GPU Commands"
// sets up the Vulkan context and runs a builder's ring with a swap, which
// without a presenter only says so.
using VulkanGuestGpu = qel::test::VulkanBackendTest;
TEST_F(VulkanGuestGpu, HeadlessRunsARingOnGpuCommands) {
  // Validation has to be switched on before the runtime is built, since the graphics system is
  // started along with it.
  qel::test::ScopedSetting validation("vulkan_validation_enabled", "true");
  LogCapture log;
  qel::test::GuestRuntime guest(qel::test::GuestRuntime::Kernel::kBare,
                                std::make_unique<VulkanGraphicsSystem>());
  ASSERT_TRUE(guest.ok());
  auto* gpu = static_cast<VulkanGraphicsSystem*>(guest.runtime().graphics_system());
  // The casts hold because the test itself passed a VulkanGraphicsSystem to the runtime.
  auto* processor = static_cast<VulkanCommandProcessor*>(gpu->command_processor());
  ASSERT_NE(processor, nullptr);
  qel::memory::Memory& memory = guest.memory();
  constexpr std::uint32_t kRingSizeLog2 = 9;
  // 8 << 9 gives 4096 bytes, which the builder below counts as 1024 words.
  constexpr std::uint32_t kRingBytes = 8u << kRingSizeLog2;
  const std::uint32_t ring = memory.GetPhysicalAddress(
      memory.SystemHeapAlloc(kRingBytes, 0x1000, qel::memory::kSystemHeapPhysical));
  // The ring has to be known to the processor before the write pointer moves, because that pointer
  // is an index into it.
  gpu->InitializeRingBuffer(ring, kRingSizeLog2);
  qel::test::Pm4Builder pm4(memory.TranslatePhysical(ring), ring, kRingBytes / 4);
  pm4.Type0(0x4000, {0x3F800000});
  pm4.Swap(0, 64, 64);
  // This write follows the swap, so finding its value in the register file at the end proves that
  // the ring went on past a swap without a presenter.
  pm4.Type0(0x4001, {0x12345678});
  // Publishing the write index hands the packets to the "GPU Commands" thread, so it comes after
  // the last packet is built.
  processor->UpdateWritePointer(pm4.write_index());
  // The packets run on another thread, so the test polls until the read index has caught up with
  // the write index before it looks at any results.
  EXPECT_TRUE(qel::test::PollUntil([&] { return processor->read_ptr_index() == pm4.write_index(); }));
  EXPECT_TRUE(qel::test::PollUntil([&] {
    return log.Count(spdlog::level::err, "PLLOG_GPU PRESENT: NO PRESENTER", "gpu") == 1;
  })) << "the swap did not run";
  // Nothing to present: no frame was submitted.
  EXPECT_EQ(processor->GetCurrentSubmission(), 1u);
  EXPECT_EQ(gpu->register_file()->u32(0x4001), 0x12345678u);
}

}  // namespace
