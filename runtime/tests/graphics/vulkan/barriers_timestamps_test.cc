// Barrier batching, render-pass entry and GPU timestamps of the Vulkan
// command processor on lavapipe: what is recorded is read back from the
// deferred stream; timestamp results are also placed by the test.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <tuple>
#include <vector>

#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/deferred_command_buffer.h"
#include "graphics/vulkan/render_target_cache.h"
#include "graphics/vulkan/shared_memory.h"
#include "qel/ui/vulkan/vulkan_util.h"
#include "qel_test/deferred_commands.h"
#include "qel_test/fake_presenter.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "vulkan_fixture.h"

namespace {

using qel::graphics::vulkan::DeferredCommandBuffer;
using qel::graphics::vulkan::VulkanRenderTargetCache;
using qel::perf::DrawBucket;
using qel::test::DecodeDeferredCommands;
using qel::test::DeferredCommand;
using qel::test::LogCapture;
using qel::test::ScopedSetting;
using Command = DeferredCommandBuffer::Command;
using Args = DeferredCommandBuffer::ArgsVkPipelineBarrier;

// Turns a plain number into a handle that can be compared but names no object. The cast keeps the
// value, so a handle read back out of the stream equals the one made here from the same number.
template <typename T>
T Fake(std::uint64_t value) {
  return reinterpret_cast<T>(value);
}

// Decoded commands carry their id as a plain 32-bit number, so the enumerator is converted before
// comparing.
constexpr std::uint32_t Id(Command command) { return std::uint32_t(command); }

// Recording only: the stream is inspected and dropped, never replayed, so
// the made-up handles never reach the driver.
class VulkanBarrierTest : public qel::test::VulkanCommandProcessorTest {
 protected:
  void SetUp() override {
    // Everything below goes through processor_, so the base fixture has to be set up first.
    VulkanCommandProcessorTest::SetUp();
    ASSERT_TRUE(processor_->SetupContext());
    // The first submission carries the built-in index buffer's upload.
    ASSERT_TRUE(processor_->BeginSubmission(false));
    ASSERT_TRUE(processor_->EndSubmission(false));
    // This submission stays open for the test body. Its stream starts empty, which lets tests
    // compare the complete list of recorded ids.
    ASSERT_TRUE(processor_->BeginSubmission(false));
  }
  // The order keeps made-up handles away from the driver. The first reset drops the recorded
  // commands, the forced submit moves barriers that are still queued into the stream and closes an
  // open pass, and the second reset drops those too. Only then is the submission allowed to
  // finish.
  void TearDown() override {
    // GoogleTest calls TearDown even after a fatal failure in SetUp, so the processor may not be
    // there.
    if (processor_) {
      processor_->deferred_command_buffer().Reset();
      processor_->SubmitBarriers(true);
      processor_->deferred_command_buffer().Reset();
      EXPECT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
      processor_->ShutdownContext();
    }
    VulkanCommandProcessorTest::TearDown();
  }
  // Decodes the stream anew on each call, so the result covers everything recorded since the last
  // Reset and does not follow later recording.
  qel::test::DecodedDeferredCommands Recorded() {
    return DecodeDeferredCommands(processor_->deferred_command_buffer().words());
  }
  // The barrier commands recorded so far: stage masks and counts.
  std::vector<Args> Barriers() {
    std::vector<Args> result;
    for (const DeferredCommand& command : Recorded().commands) {
      // Offset 0 is the fixed head of the barrier command, which holds the stage masks and the
      // counts that the tests check.
      if (command.id == Id(Command::kVkPipelineBarrier)) result.push_back(command.At<Args>(0));
    }
    return result;
  }

  const VkBuffer buffer_ = Fake<VkBuffer>(0xB0);
  const VkImage image_ = Fake<VkImage>(0x1A);
};

constexpr VkPipelineStageFlags kTransfer = VK_PIPELINE_STAGE_TRANSFER_BIT;
constexpr VkPipelineStageFlags kVertex = VK_PIPELINE_STAGE_VERTEX_SHADER_BIT;
constexpr VkPipelineStageFlags kFragment = VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
// kWrite is a transfer write but kRead is a shader read. Where a transfer read is meant, the flag
// is spelled out.
constexpr VkAccessFlags kWrite = VK_ACCESS_TRANSFER_WRITE_BIT;
constexpr VkAccessFlags kRead = VK_ACCESS_SHADER_READ_BIT;

// A push whose stages and accesses are the same on both sides returns false and leaves nothing
// pending. For an image the old and new layouts have to match as well, since a layout change is
// work in itself.
TEST_F(VulkanBarrierTest, EqualSourceAndDestinationQueueNothing) {
  EXPECT_FALSE(processor_->PushBufferMemoryBarrier(buffer_, 0, 64, kVertex, kVertex, kRead, kRead));
  EXPECT_FALSE(processor_->PushImageMemoryBarrier(
      image_, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1}, kFragment, kFragment, kRead, kRead,
      VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL));
  // Without skip-if-equal it is an execution dependency like any other.
  EXPECT_FALSE(processor_->SubmitBarriers(false));
  // The same masks as in the first push, but the last argument turns skip-if-equal off, so the
  // barrier is queued. The two ignored queue families only fill the parameters before it.
  EXPECT_TRUE(processor_->PushBufferMemoryBarrier(buffer_, 0, 64, kVertex, kVertex, kRead, kRead,
                                                  VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED,
                                                  false));
  EXPECT_TRUE(processor_->SubmitBarriers(false));
  // One command in total: the two skipped pushes left no trace in the stream.
  EXPECT_EQ(Barriers().size(), 1u);
}

// Pushes collect in a pending group that SubmitBarriers records as one command. A push overlapping
// a pending range with a different access closes the group and starts another, so the order
// between the two survives.
TEST_F(VulkanBarrierTest, BufferBarriersMergeAndSplit) {
  // The source access is not a field because the loop passes kWrite for every push.
  struct Push {
    VkDeviceSize offset;
    VkDeviceSize size;
    VkPipelineStageFlags src_stages;
    VkPipelineStageFlags dst_stages;
    VkAccessFlags dst_access;
  };
  struct Row {
    const char* name;
    std::vector<Push> pushes;
    // Per recorded barrier: source stages, destination stages, buffer count.
    std::vector<std::vector<std::uint32_t>> expected;
  };
  // Ranges are half-open. In the second row [0, 64) and [32, 96) share bytes 32 to 63 and differ
  // in access, giving two commands. In the third [0, 64) and [64, 128) only touch, giving one
  // command with two buffer barriers and both destination stages. In the last, the whole size
  // reaches the end of the buffer, so offset 0x10000 lies inside it.
  const Row rows[] = {
      {"the same range and access twice: one barrier, union of the stages",
       {{0, 64, kTransfer, kVertex, kRead}, {0, 64, kTransfer, kFragment, kRead}},
       {{kTransfer, kVertex | kFragment, 1}}},
      {"an overlapping range with another access: two commands in push order",
       {{0, 64, kTransfer, kVertex, kRead}, {32, 64, kTransfer, kFragment, kWrite}},
       {{kTransfer, kVertex, 1}, {kTransfer, kFragment, 1}}},
      {"a disjoint range joins the group",
       {{0, 64, kTransfer, kVertex, kRead}, {64, 64, kTransfer, kFragment, kWrite}},
       {{kTransfer, kVertex | kFragment, 2}}},
      {"offset 0 with the whole size overlaps everything after it",
       {{0, VK_WHOLE_SIZE, kTransfer, kVertex, kRead}, {0x10000, 16, kTransfer, kFragment, kWrite}},
       {{kTransfer, kVertex, 1}, {kTransfer, kFragment, 1}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Barriers() decodes the whole stream, so commands of the previous row must go. Its pending
    // group is already empty, as the last check of each pass confirms.
    processor_->deferred_command_buffer().Reset();
    for (const Push& push : row.pushes) {
      // True means the dependency was accepted, even where it is folded into a barrier that is
      // already pending, as in the first row.
      EXPECT_TRUE(processor_->PushBufferMemoryBarrier(buffer_, push.offset, push.size,
                                                      push.src_stages, push.dst_stages, kWrite,
                                                      push.dst_access));
    }
    EXPECT_TRUE(processor_->SubmitBarriers(false));
    const std::vector<Args> barriers = Barriers();
    // Fatal on a mismatch, because the loop below indexes the expected list with the recorded
    // count.
    ASSERT_EQ(barriers.size(), row.expected.size());
    for (std::size_t i = 0; i < barriers.size(); ++i) {
      EXPECT_EQ(barriers[i].src_stage_mask, row.expected[i][0]) << i;
      EXPECT_EQ(barriers[i].dst_stage_mask, row.expected[i][1]) << i;
      EXPECT_EQ(barriers[i].buffer_memory_barrier_count, row.expected[i][2]) << i;
      EXPECT_EQ(barriers[i].image_memory_barrier_count, 0u) << i;
    }
    // Everything was recorded: nothing left.
    EXPECT_FALSE(processor_->SubmitBarriers(false));
  }
}

// Overlap between image barriers is judged per aspect and mip range. Depth mip 0, all stencil mips
// and depth mip 1 are disjoint, so they share a command despite different accesses and layouts.
// The fourth push covers all depth mips, meets the first, and has to follow in a command of its
// own.
TEST_F(VulkanBarrierTest, DepthAndStencilAspectsNeverSplit) {
  EXPECT_TRUE(processor_->PushImageMemoryBarrier(
      image_, {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1}, kTransfer, kFragment, kWrite, kRead,
      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL));
  EXPECT_TRUE(processor_->PushImageMemoryBarrier(
      image_, {VK_IMAGE_ASPECT_STENCIL_BIT, 0, VK_REMAINING_MIP_LEVELS, 0, 1}, kTransfer,
      kVertex, kWrite, VK_ACCESS_SHADER_WRITE_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
      VK_IMAGE_LAYOUT_GENERAL));
  // Another mip of the depth aspect: no overlap either.
  EXPECT_TRUE(processor_->PushImageMemoryBarrier(
      image_, {VK_IMAGE_ASPECT_DEPTH_BIT, 1, 1, 0, 1}, kTransfer, kFragment, kWrite,
      VK_ACCESS_SHADER_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL));
  // The whole remaining mip range of depth overlaps the first.
  EXPECT_TRUE(processor_->PushImageMemoryBarrier(
      image_, {VK_IMAGE_ASPECT_DEPTH_BIT, 0, VK_REMAINING_MIP_LEVELS, 0, 1}, kFragment,
      kTransfer, kRead, kWrite, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL));
  EXPECT_TRUE(processor_->SubmitBarriers(false));
  const std::vector<Args> barriers = Barriers();
  ASSERT_EQ(barriers.size(), 2u);
  EXPECT_EQ(barriers[0].image_memory_barrier_count, 3u);
  EXPECT_EQ(barriers[1].image_memory_barrier_count, 1u);
  // Only the fourth push's source stage: the masks start afresh with a new group and inherit
  // nothing from the transfer stage of the first.
  EXPECT_EQ(barriers[1].src_stage_mask, kFragment);
}

TEST_F(VulkanBarrierTest, RenderPassEntryAndBarrierSubmission) {
  // SetupContext has already run in SetUp, so this setting has to take effect when a pass is
  // entered rather than when the context is created.
  ScopedSetting classic("vulkan_dynamic_rendering", "false");
  const VkRenderPass pass = Fake<VkRenderPass>(0xE1);
  const VulkanRenderTargetCache::Framebuffer first = {Fake<VkFramebuffer>(0xF1), {64, 32}};
  const VulkanRenderTargetCache::Framebuffer second = {Fake<VkFramebuffer>(0xF2), {16, 16}};
  processor_->SubmitBarriersAndEnterRenderTargetCacheRenderPass(pass, &first);
  processor_->SubmitBarriersAndEnterRenderTargetCacheRenderPass(pass, &first);
  // Entering the same pass with the same framebuffer again records nothing; the open pass simply
  // continues.
  EXPECT_EQ(Recorded().ids(), std::vector<std::uint32_t>{Id(Command::kVkBeginRenderPass)});
  const DeferredCommand begin = Recorded().commands[0];
  // The arguments of At are byte offsets: the framebuffer handle is at 8 and the extent at 24.
  EXPECT_EQ(begin.At<VkFramebuffer>(8), first.framebuffer);
  EXPECT_EQ(begin.At<VkExtent2D>(24).width, 64u);

  // Nothing pending: the pass stays open unless forced.
  EXPECT_FALSE(processor_->SubmitBarriers(false));
  EXPECT_TRUE(processor_->render_pass_open());
  // Another framebuffer ends the first pass.
  processor_->SubmitBarriersAndEnterRenderTargetCacheRenderPass(pass, &second);
  // A pending barrier ends the pass before it is recorded.
  processor_->PushBufferMemoryBarrier(buffer_, 0, 64, kTransfer, kVertex, kWrite, kRead);
  // The result tells whether barriers were recorded. Here one was, and the open pass had to be
  // ended first.
  EXPECT_TRUE(processor_->SubmitBarriers(false));
  EXPECT_FALSE(processor_->render_pass_open());
  processor_->SubmitBarriersAndEnterRenderTargetCacheRenderPass(pass, &second);
  EXPECT_FALSE(processor_->SubmitBarriers(false));
  EXPECT_TRUE(processor_->render_pass_open());
  // Forcing closes the pass even with nothing pending. The result is still false, since it speaks
  // of barriers and not of the pass.
  EXPECT_FALSE(processor_->SubmitBarriers(true));
  EXPECT_FALSE(processor_->render_pass_open());
  // In order: the first framebuffer's pass and its end, the second's pass and its end for the
  // barrier, the barrier, the second's pass again, and the end from the forced submit. The
  // repeated entry and the two unforced submits without pending barriers add nothing.
  const std::vector<std::uint32_t> expected = {
      Id(Command::kVkBeginRenderPass), Id(Command::kVkEndRenderPass),
      Id(Command::kVkBeginRenderPass), Id(Command::kVkEndRenderPass),
      Id(Command::kVkPipelineBarrier), Id(Command::kVkBeginRenderPass),
      Id(Command::kVkEndRenderPass)};
  EXPECT_EQ(Recorded().ids(), expected);
}

TEST_F(VulkanBarrierTest, DynamicRenderingScopes) {
  ASSERT_TRUE(processor_->UsesDynamicRendering()) << "lavapipe offers dynamic rendering";
  // Dynamic rendering works from image views and an extent, so the handle may be null. It is null
  // in both framebuffers of this test, so the handle alone cannot tell them apart.
  const VulkanRenderTargetCache::Framebuffer framebuffer = {VK_NULL_HANDLE, {32, 8}};
  // The last update bound one colour target, no depth or stencil.
  VulkanRenderTargetCache::RenderingAttachments attachments;
  attachments.color_count = 1;
  attachments.color[0].sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
  attachments.color[0].imageView = Fake<VkImageView>(0xC0);
  // Stands in for a real render target update. Entries that pass no image view of their own take
  // their attachments from here, so this must come before them.
  processor_->render_target_cache()->SetLastUpdateRenderingAttachments(attachments);
  processor_->SubmitBarriersAndEnterRenderTargetCacheRenderPass(Fake<VkRenderPass>(0xE1),
                                                                &framebuffer);
  processor_->SubmitBarriersAndEnterRenderTargetCacheRenderPass(Fake<VkRenderPass>(0xE1),
                                                                &framebuffer);
  // One attachment of a pass: the same framebuffer's scope is reused.
  processor_->SubmitBarriersAndEnterRenderTargetCacheRenderPass(
      Fake<VkRenderPass>(0xE2), &framebuffer, Fake<VkImageView>(0xD0), true);
  qel::test::DecodedDeferredCommands recorded = Recorded();
  ASSERT_EQ(recorded.ids(), std::vector<std::uint32_t>{Id(Command::kVkBeginRendering)});
  const DeferredCommand& begin = recorded.commands[0];
  using Rendering = DeferredCommandBuffer::ArgsVkBeginRendering;
  const Rendering head = begin.At<Rendering>(0);
  EXPECT_EQ(head.color_attachment_count, 1u);
  EXPECT_EQ(head.has_depth_attachment, 0);
  EXPECT_EQ(head.has_stencil_attachment, 0);
  EXPECT_EQ(head.render_area.extent.width, 32u);
  EXPECT_EQ(head.layer_count, 1u);
  // Arguments are counted in 8-byte words: a 40-byte head plus one 72-byte attachment is 112
  // bytes, or 14 words. Absent depth and stencil attachments take no space.
  EXPECT_EQ(begin.arguments.size(), (40u + 72u) / 8);
  EXPECT_EQ(begin.At<VkRenderingAttachmentInfo>(40).imageView, Fake<VkImageView>(0xC0));

  // A depth-stencil pass of another framebuffer: one attachment as both.
  const VulkanRenderTargetCache::Framebuffer other = {VK_NULL_HANDLE, {8, 8}};
  // The view passed here replaces the attachments of the last update, which is why the head below
  // counts no colour attachment.
  processor_->SubmitBarriersAndEnterRenderTargetCacheRenderPass(
      Fake<VkRenderPass>(0xE2), &other, Fake<VkImageView>(0xD0), true);
  recorded = Recorded();
  ASSERT_EQ(recorded.ids(),
            (std::vector<std::uint32_t>{Id(Command::kVkBeginRendering), Id(Command::kVkEndRendering),
                                        Id(Command::kVkBeginRendering)}));
  const Rendering depth_head = recorded.commands[2].At<Rendering>(0);
  EXPECT_EQ(depth_head.color_attachment_count, 0u);
  EXPECT_EQ(depth_head.has_depth_attachment, 1);
  EXPECT_EQ(depth_head.has_stencil_attachment, 1);
  // With no colour attachments in front of it, the depth attachment comes directly after the
  // 40-byte head.
  const auto depth = recorded.commands[2].At<VkRenderingAttachmentInfo>(40);
  EXPECT_EQ(depth.imageLayout, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
  // Load and store keep the image's contents. Clearing or discarding would lose earlier drawing
  // whenever a pass is ended and entered again.
  EXPECT_EQ(depth.loadOp, VK_ATTACHMENT_LOAD_OP_LOAD);
  EXPECT_EQ(depth.storeOp, VK_ATTACHMENT_STORE_OP_STORE);
}

// Barriers that really order work: a copy into a buffer, a barrier, a copy
// out of it, read back; synchronisation validation checks the hazard is
// covered.
using VulkanBarrierExecutionTest = qel::test::VulkanCommandProcessorTest;
TEST_F(VulkanBarrierExecutionTest, PushedBarriersOrderRealWork) {
  ASSERT_TRUE(processor_->SetupContext());
  const auto& vulkan_device = device();
  VkBuffer middle, readback;
  VkDeviceMemory middle_memory, readback_memory;
  // The middle buffer is the target of the first copy and the source of the second, so it needs
  // both usages.
  ASSERT_TRUE(qel::ui::vulkan::util::CreateDedicatedAllocationBuffer(
      &vulkan_device, 256, VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
      qel::ui::vulkan::util::MemoryPurpose::kDeviceLocal, middle, middle_memory));
  std::uint32_t readback_type;
  VkDeviceSize readback_size;
  ASSERT_TRUE(qel::ui::vulkan::util::CreateDedicatedAllocationBuffer(
      &vulkan_device, 256, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
      qel::ui::vulkan::util::MemoryPurpose::kReadback, readback, readback_memory, &readback_type,
      &readback_size));
  ASSERT_TRUE(processor_->BeginSubmission(true));
  auto& commands = processor_->deferred_command_buffer();
  const VkBufferCopy region = {0, 0, 256};
  commands.CmdVkCopyBuffer(processor_->shared_memory()->buffer(), middle, 1, &region);
  processor_->PushBufferMemoryBarrier(middle, 0, VK_WHOLE_SIZE, kTransfer, kTransfer, kWrite,
                                      VK_ACCESS_TRANSFER_READ_BIT);
  // The shared memory buffer is written next: its earlier read must finish.
  processor_->PushBufferMemoryBarrier(processor_->shared_memory()->buffer(), 0, 256, kTransfer,
                                      kTransfer, VK_ACCESS_TRANSFER_READ_BIT, kWrite);
  // Pushed barriers are only queued, while copies go straight into the stream. Without this submit
  // the second copy would be recorded ahead of the barrier it depends on.
  processor_->SubmitBarriers(true);
  commands.CmdVkCopyBuffer(middle, readback, 1, &region);
  processor_->PushBufferMemoryBarrier(readback, 0, VK_WHOLE_SIZE, kTransfer,
                                      VK_PIPELINE_STAGE_HOST_BIT, kWrite, VK_ACCESS_HOST_READ_BIT);
  // EndSubmission submits what is still pending.
  EXPECT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
  // The processor takes over destroying these objects, so they are handed to it before its context
  // is shut down.
  processor_->DestroyWhenSubmissionCompleted(middle);
  processor_->DestroyWhenSubmissionCompleted(middle_memory);
  processor_->DestroyWhenSubmissionCompleted(readback);
  processor_->DestroyWhenSubmissionCompleted(readback_memory);
  processor_->ShutdownContext();
}

// Runs the timestamp code against a fake presenter. The tests call SetupContext themselves,
// because several need a setting in place before it.
class VulkanTimestampTest : public qel::test::VulkanCommandProcessorTest {
 protected:
  void SetUp() override {
    VulkanCommandProcessorTest::SetUp();
    auto presenter = std::make_unique<qel::test::FakePresenter>();
    // The pointer is taken before the move below hands ownership to the system; afterwards the
    // local unique_ptr is empty.
    presenter_ = presenter.get();
    system_->SetPresenter(std::move(presenter));
  }
  void TearDown() override {
    if (processor_) processor_->ShutdownContext();
    VulkanCommandProcessorTest::TearDown();
  }
  // Makes the slot of `frame` an ended record of one completed submission
  // with the frame span and intervals given as (bucket, start, end) ticks.
  void PlaceResults(std::uint64_t frame, std::uint64_t start, std::uint64_t end,
                    const std::vector<std::tuple<DrawBucket, std::uint64_t, std::uint64_t>>& intervals) {
    auto& record = processor_->timestamp_frame(frame);
    // The argument is the slot's first query. Three slots of 4096 take turns, so frame 5 uses slot
    // 5 % 3 = 2 and starts at 8192. Indices within the record still count from zero.
    record.Clear(std::uint32_t(frame % 3) * 4096);
    record.frame = frame;
    // Matches the submission finished by CompleteOneSubmission, which has to run first for the
    // record to count as ready.
    record.first_submission = 1;
    record.last_submission = 1;
    record.ended = true;
    std::uint64_t* results = processor_->timestamp_results(frame);
    // A query takes two 64-bit words, the tick value and then a non-zero availability mark. The
    // first call fills words 0 and 1 and returns query 0, the second fills words 2 and 3 and
    // returns query 1.
    auto put = [&](std::uint64_t value) {
      results[record.queries_used * 2] = value;
      results[record.queries_used * 2 + 1] = 1;
      return record.queries_used++;
    };
    record.frame_start_query = put(start);
    for (const auto& [bucket, interval_start, interval_end] : intervals) {
      record.interval_buckets.push_back(std::uint8_t(bucket));
      record.interval_start_queries.push_back(put(interval_start));
      record.interval_end_queries.push_back(put(interval_end));
    }
    record.frame_end_query = put(end);
  }
  // One completed submission, so that records of submission 1 are ready.
  void CompleteOneSubmission() {
    ASSERT_TRUE(processor_->BeginSubmission(false));
    EXPECT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
  }

  // Not owned; the system holds the presenter.
  qel::test::FakePresenter* presenter_ = nullptr;
};

TEST_F(VulkanTimestampTest, SpanAndGroupsReachThePresenter) {
  ASSERT_TRUE(processor_->SetupContext());
  ASSERT_TRUE(processor_->gpu_timestamps_available());
  // One tick is one nanosecond here, so the placed ticks can be read directly as times. With
  // another period the expected milliseconds would not hold.
  ASSERT_EQ(device().properties().timestampPeriod, 1.0f);
  CompleteOneSubmission();
  presenter_->SetGuestFrameStatsEnabled(true);
  LogCapture log;
  // The span is 16,700,000 ns, or 16.7 ms. Main gives 5 ms and Depth 1 ms, together the 6 ms of
  // draw time. CopyResolve gives 1 ms and CopyDump 0.5 ms. The 0.1 ms of PassEntry appears in none
  // of the three groups.
  PlaceResults(5, 1000, 1000 + 16'700'000,
               {{DrawBucket::kMain, 2000, 5'002'000},
                {DrawBucket::kCopyResolve, 6'000'000, 7'000'000},
                {DrawBucket::kCopyDump, 8'000'000, 8'500'000},
                {DrawBucket::kPassEntry, 9'000'000, 9'100'000},
                {DrawBucket::kDepth, 10'000'000, 11'000'000}});
  processor_->ProcessGpuTimestampResults();
  const auto stats = presenter_->GetGuestFrameStats();
  EXPECT_DOUBLE_EQ(stats.gpu_ms, 16.7);
  EXPECT_DOUBLE_EQ(stats.draw_ms, 6.0);
  EXPECT_DOUBLE_EQ(stats.res_ms, 1.0);
  EXPECT_DOUBLE_EQ(stats.dump_ms, 0.5);
  EXPECT_EQ(log.Count(spdlog::level::info,
                      "VulkanCommandProcessor: GPU frame span reporting active (16700 us)", "gpu"),
            1);
  // Consumed: the record is no longer ended.
  EXPECT_FALSE(processor_->timestamp_frame(5).ended);
}

// A run of draws in one bucket shares one interval. A change of bucket writes the end of the open
// interval and then the start of the next; a draw that opens nothing gets UINT32_MAX.
TEST_F(VulkanTimestampTest, IntervalsOpenPerBucketChange) {
  ScopedSetting buckets("vulkan_gpu_timestamp_buckets", "true");
  ASSERT_TRUE(processor_->SetupContext());
  ASSERT_TRUE(processor_->BeginSubmission(true));
  // Taken while this frame is still the current one, since the slot is looked up by frame number.
  auto& record = processor_->timestamp_frame(processor_->GetCurrentFrame());
  EXPECT_EQ(record.frame_start_query, 0u);
  EXPECT_NE(processor_->BeginGpuTimestampedDraw(DrawBucket::kMain), UINT32_MAX);
  EXPECT_EQ(processor_->BeginGpuTimestampedDraw(DrawBucket::kMain), UINT32_MAX);
  EXPECT_NE(processor_->BeginGpuTimestampedDraw(DrawBucket::kCopy), UINT32_MAX);
  // The queries so far are 0 for the frame start, 1 for Main's start, 2 for Main's end and 3 for
  // Copy's start.
  EXPECT_EQ(record.interval_buckets.size(), 2u);
  // Main's end is the query before Copy's start.
  EXPECT_EQ(record.interval_end_queries[0] + 1, record.interval_start_queries[1]);
  // Decoded before EndSubmission, which adds at least the frame's end timestamp and would lengthen
  // the list.
  const auto recorded = DecodeDeferredCommands(processor_->deferred_command_buffer().words());
  std::vector<std::uint32_t> stages;
  for (const DeferredCommand& command : recorded.commands) {
    if (command.id == std::uint32_t(Command::kVkWriteTimestamp)) {
      stages.push_back(command.At<std::uint32_t>(0));
    }
  }
  // Frame start, Main start, Main end, Copy start. Starts are written at the top of the pipe; an
  // end is written at the bottom, so it waits for the work before it to finish.
  const std::vector<std::uint32_t> expected = {
      VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
      VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT};
  EXPECT_EQ(stages, expected);
  ASSERT_TRUE(processor_->EndSubmission(true));
  EXPECT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
}

TEST_F(VulkanTimestampTest, PresenterStatisticsAloneMeasureOnlyTheSpan) {
  ASSERT_TRUE(processor_->SetupContext());
  presenter_->SetGuestFrameStatsEnabled(true);
  ASSERT_TRUE(processor_->BeginSubmission(true));
  // Without the bucket setting even the first draw opens no interval.
  EXPECT_EQ(processor_->BeginGpuTimestampedDraw(DrawBucket::kMain), UINT32_MAX);
  auto& record = processor_->timestamp_frame(processor_->GetCurrentFrame());
  EXPECT_EQ(record.queries_used, 1u);
  ASSERT_TRUE(processor_->EndSubmission(true));
  // The frame's start and end are the only two queries. With no intervals, the draw and resolve
  // times below stay exactly zero.
  EXPECT_EQ(record.queries_used, 2u);
  EXPECT_TRUE(record.interval_buckets.empty());
  EXPECT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
  const auto stats = presenter_->GetGuestFrameStats();
  EXPECT_EQ(stats.draw_ms, 0.0);
  EXPECT_EQ(stats.res_ms, 0.0);
}

// Each frame spans 2,000,000 ns, or 2000 us, with 500 us in Main, leaving 1500 us untimed. Its
// four queries are the two ends of the span and of the one interval. Of 250 frames, the 120th and
// the 240th complete a line and the last ten remain unreported.
TEST_F(VulkanTimestampTest, OneProfileLinePer120Frames) {
  ScopedSetting buckets("vulkan_gpu_timestamp_buckets", "true");
  ASSERT_TRUE(processor_->SetupContext());
  CompleteOneSubmission();
  LogCapture log;
  for (int frame = 0; frame < 250; ++frame) {
    PlaceResults(frame, 100, 2'000'100, {{DrawBucket::kMain, 200'000, 700'000}});
    // Results are consumed frame by frame, because a slot is used again three frames later.
    processor_->ProcessGpuTimestampResults();
    // Frame 118 is the 119th, one short of the first line.
    if (frame == 118) {
      EXPECT_EQ(log.Count("Vulkan GPU profile"), 0);
    }
  }
  EXPECT_EQ(log.Count(spdlog::level::info,
                      "Vulkan GPU profile (avg us/frame over 120 frames): span=2000 buckets=500 "
                      "untimed=1500 submissions=1 queries=4/4096 | Main=500(1)",
                      "gpu"),
            2);
}

TEST_F(VulkanTimestampTest, AFrameOfThreeBucketsPublishesItsTimes) {
  ScopedSetting buckets("vulkan_gpu_timestamp_buckets", "true");
  ASSERT_TRUE(processor_->SetupContext());
  presenter_->SetGuestFrameStatsEnabled(true);
  VkBuffer target;
  VkDeviceMemory target_memory;
  // 32 MiB, so that each copy takes enough time for the checks against zero to hold.
  constexpr VkDeviceSize kSize = 32 << 20;
  ASSERT_TRUE(qel::ui::vulkan::util::CreateDedicatedAllocationBuffer(
      &device(), kSize, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
      qel::ui::vulkan::util::MemoryPurpose::kDeviceLocal, target, target_memory));
  ASSERT_TRUE(processor_->BeginSubmission(true));
  const VkBufferCopy region = {0, 0, kSize};
  const DrawBucket buckets_used[] = {DrawBucket::kMain, DrawBucket::kCopy, DrawBucket::kDepth};
  for (DrawBucket bucket : buckets_used) {
    // Opening the bucket first puts the barrier and the copy inside its interval.
    processor_->BeginGpuTimestampedDraw(bucket);
    // Equal stages and accesses: an explicit dependency, not a no-op.
    processor_->PushBufferMemoryBarrier(target, 0, VK_WHOLE_SIZE, kTransfer, kTransfer, kWrite,
                                        kWrite, VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED,
                                        false);
    // All three copies write the same range. The barrier must be in the stream before the copy, or
    // the writes would be unordered.
    processor_->SubmitBarriers(true);
    processor_->deferred_command_buffer().CmdVkCopyBuffer(processor_->shared_memory()->buffer(),
                                                          target, 1, &region);
  }
  // The copies are recorded but not yet submitted, so the buffer and its memory must outlive this
  // call. The processor destroys them only once the submission has completed.
  processor_->DestroyWhenSubmissionCompleted(target);
  processor_->DestroyWhenSubmissionCompleted(target_memory);
  ASSERT_TRUE(processor_->EndSubmission(true));
  EXPECT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
  // No explicit call to ProcessGpuTimestampResults is needed: the wait above has already brought
  // the results to the presenter.
  const auto stats = presenter_->GetGuestFrameStats();
  EXPECT_GT(stats.gpu_ms, 0.0);
  EXPECT_GT(stats.draw_ms, 0.0);
  // The intervals lie within the frame span, so their sum cannot exceed it.
  EXPECT_GE(stats.gpu_ms, stats.draw_ms);
}

TEST_F(VulkanTimestampTest, WindowTitle) {
  // Before SetupContext there is no render target path to name, so the title has no FBO part.
  EXPECT_EQ(processor_->GetWindowTitleText(), "Vulkan - HEAVILY INCOMPLETE, early development");
  {
    ScopedSetting x("draw_resolution_scale_x", "2");
    ScopedSetting y("draw_resolution_scale_y", "2");
    // The scale settings must be in place by now. To show another scale, the test shuts this
    // context down and sets up a new one.
    ASSERT_TRUE(processor_->SetupContext());
    EXPECT_EQ(processor_->GetWindowTitleText(),
              "Vulkan - FBO 2x2 - HEAVILY INCOMPLETE, early development");
    processor_->ShutdownContext();
  }
  // A scale of 1x1 is left out of the title, unlike 2x2.
  ScopedSetting x("draw_resolution_scale_x", "1");
  ScopedSetting y("draw_resolution_scale_y", "1");
  // This second context is shut down by TearDown.
  ASSERT_TRUE(processor_->SetupContext());
  EXPECT_EQ(processor_->GetWindowTitleText(), "Vulkan - FBO - HEAVILY INCOMPLETE, early development");
}

}  // namespace
