// The Vulkan shared memory on lavapipe: its buffer, the usage barriers read
// back from the deferred stream, and guest bytes uploaded, copied out of the
// GPU buffer and compared with guest memory, before and after CPU writes.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/deferred_command_buffer.h"
#include "graphics/vulkan/shared_memory.h"
#include "qel/graphics/trace_writer.h"
#include "qel/ui/vulkan/vulkan_util.h"
#include "qel_test/deferred_commands.h"
#include "qel_test/log_capture.h"
#include "qel_test/temp_dir.h"
#include "qel_test/trace_reader.h"
#include "qel_test/vulkan_stand_in.h"
#include "vulkan_fixture.h"

namespace {

using qel::graphics::vulkan::DeferredCommandBuffer;
using qel::graphics::vulkan::VulkanSharedMemory;
using qel::test::DecodeDeferredCommands;
using Command = DeferredCommandBuffer::Command;
using Usage = VulkanSharedMemory::Usage;

constexpr std::uint32_t kMiB = 1024 * 1024;

// One buffer barrier together with the stage masks of the command that carried it. In Vulkan the
// stages belong to the whole pipeline barrier command, so they are copied next to each of its
// barriers.
struct RecordedBufferBarrier {
  VkPipelineStageFlags src_stage_mask;
  VkPipelineStageFlags dst_stage_mask;
  VkBufferMemoryBarrier barrier;
};

// Fixture with a context that is already set up. Tests look at shared memory in two ways: by
// decoding the commands recorded since the deferred stream was last emptied, or by running them
// and fetching the GPU's bytes with ReadBack.
class VulkanSharedMemoryTest : public qel::test::VulkanCommandProcessorTest {
 protected:
  void SetUp() override {
    VulkanCommandProcessorTest::SetUp();
    ASSERT_TRUE(processor_->SetupContext());
    shared_memory_ = processor_->shared_memory();
    ASSERT_NE(shared_memory_, nullptr);
  }
  void TearDown() override {
    // SetUp can stop early, so the processor may be absent. The wait precedes the shutdown because
    // submitted work may still use the buffers.
    if (processor_) {
      EXPECT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
      processor_->ShutdownContext();
    }
    VulkanCommandProcessorTest::TearDown();
  }

  // The buffer barriers recorded on the shared-memory buffer so far.
  std::vector<RecordedBufferBarrier> SharedMemoryBarriers() {
    // Sees only barriers that SubmitBarriers has already written to the stream; those still queued
    // in the processor do not show up here.
    std::vector<RecordedBufferBarrier> result;
    using Args = DeferredCommandBuffer::ArgsVkPipelineBarrier;
    for (const auto& command :
         DecodeDeferredCommands(processor_->deferred_command_buffer().words()).commands) {
      if (command.id != std::uint32_t(Command::kVkPipelineBarrier)) continue;
      const auto args = command.At<Args>(0);
      // The arguments are followed by the global memory barriers and then by the buffer barriers.
      // With one memory barrier, for instance, the first buffer barrier starts
      // sizeof(VkMemoryBarrier) bytes after the arguments.
      const std::size_t first = sizeof(Args) + args.memory_barrier_count * sizeof(VkMemoryBarrier);
      for (std::uint32_t i = 0; i < args.buffer_memory_barrier_count; ++i) {
        const auto barrier = command.At<VkBufferMemoryBarrier>(first + i * sizeof(VkBufferMemoryBarrier));
        // One command can carry barriers for other buffers too, and those are left out.
        if (barrier.buffer == shared_memory_->buffer()) {
          result.push_back({args.src_stage_mask, args.dst_stage_mask, barrier});
        }
      }
    }
    return result;
  }
  // Copy commands into the shared-memory buffer and their region counts.
  std::vector<std::uint32_t> UploadCopies() {
    // Returns one entry per copy command, so the size of the result is the number of copies and
    // each value is the number of regions in one.
    std::vector<std::uint32_t> region_counts;
    for (const auto& command :
         DecodeDeferredCommands(processor_->deferred_command_buffer().words()).commands) {
      // In the recorded arguments the destination buffer is at byte 8 and the region count at byte
      // 16.
      if (command.id == std::uint32_t(Command::kVkCopyBuffer) &&
          command.At<VkBuffer>(8) == shared_memory_->buffer()) {
        region_counts.push_back(command.At<std::uint32_t>(16));
      }
    }
    return region_counts;
  }
  // Copies [start, start + length) of the GPU buffer out in a submission of
  // its own and returns the bytes.
  std::vector<std::uint8_t> ReadBack(std::uint32_t start, std::uint32_t length) {
    // Opens and ends a submission itself, so callers end theirs first. It also leaves kGpuRead as
    // the last usage, which the next use of the buffer starts from.
    const auto& vulkan_device = device();
    const auto& dfn = vulkan_device.functions();
    VkBuffer readback;
    VkDeviceMemory readback_memory;
    std::uint32_t readback_type;
    VkDeviceSize readback_size;
    std::vector<std::uint8_t> bytes;
    if (!qel::ui::vulkan::util::CreateDedicatedAllocationBuffer(
            &vulkan_device, length, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
            qel::ui::vulkan::util::MemoryPurpose::kReadback, readback, readback_memory,
            &readback_type, &readback_size)) {
      ADD_FAILURE() << "no readback buffer";
      return bytes;
    }
    EXPECT_TRUE(processor_->BeginSubmission(true));
    // Queues the barrier that makes earlier writes to the buffer visible to the copy.
    // SubmitBarriers has to write it to the stream before the copy is recorded.
    shared_memory_->Use(Usage::kGpuRead);
    processor_->SubmitBarriers(true);
    // Source offset, destination offset, size: the bytes from start land at offset 0 of the
    // readback buffer.
    const VkBufferCopy region = {start, 0, length};
    processor_->deferred_command_buffer().CmdVkCopyBuffer(shared_memory_->buffer(), readback, 1,
                                                          &region);
    // Makes the copy's writes available to the host. Waiting for the queue alone does not give
    // that guarantee in Vulkan.
    processor_->PushBufferMemoryBarrier(readback, 0, VK_WHOLE_SIZE, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                        VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                                        VK_ACCESS_HOST_READ_BIT);
    processor_->SubmitBarriers(false);
    EXPECT_TRUE(processor_->EndSubmission(false));
    EXPECT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
    void* mapping;
    if (dfn.vkMapMemory(vulkan_device.device(), readback_memory, 0, VK_WHOLE_SIZE, 0, &mapping) ==
        VK_SUCCESS) {
      // Needed where the memory is not host-coherent: without it the CPU could read stale bytes.
      // It has to come after the wait and before the bytes are read.
      qel::ui::vulkan::util::InvalidateMappedMemoryRange(&vulkan_device, readback_memory,
                                                         readback_type, 0, readback_size);
      // Takes the requested length and not readback_size, since an allocation may be larger than
      // what was asked for.
      bytes.assign(static_cast<const std::uint8_t*>(mapping),
                   static_cast<const std::uint8_t*>(mapping) + length);
      dfn.vkUnmapMemory(vulkan_device.device(), readback_memory);
    } else {
      ADD_FAILURE() << "readback not mapped";
    }
    // The queue was awaited above, so neither object is in use any more.
    dfn.vkDestroyBuffer(vulkan_device.device(), readback, nullptr);
    dfn.vkFreeMemory(vulkan_device.device(), readback_memory, nullptr);
    return bytes;
  }

  VulkanSharedMemory* shared_memory_ = nullptr;
};

// Set up inside the test, so that the log of setup is captured.
using VulkanSharedMemorySetupTest = qel::test::VulkanCommandProcessorTest;

TEST_F(VulkanSharedMemorySetupTest, LavapipeGetsOneDedicatedBuffer) {
  // Has to exist before SetupContext, which logs the message checked below.
  qel::test::LogCapture log;
  ASSERT_TRUE(processor_->SetupContext());
  VulkanSharedMemory* shared_memory = processor_->shared_memory();
  ASSERT_NE(shared_memory->buffer(), VK_NULL_HANDLE);
  // Lavapipe has no sparse residency for buffers.
  EXPECT_FALSE(shared_memory->is_sparse());
  EXPECT_EQ(log.Count("Vulkan sparse binding is not used for shared memory emulation - video "
                      "memory usage may increase significantly because a full 512 MB buffer "
                      "will be created"),
            1);
  VkMemoryRequirements requirements;
  device().functions().vkGetBufferMemoryRequirements(device().device(), shared_memory->buffer(),
                                                     &requirements);
  // A lower bound only, because a driver may ask for more memory than the buffer's own size.
  EXPECT_GE(requirements.size, VkDeviceSize(512) * kMiB);
  EXPECT_EQ(shared_memory->last_usage(), Usage::kUploadTarget);
  // This fixture has no TearDown of its own for the context, so the test closes it.
  processor_->ShutdownContext();
}

TEST_F(VulkanSharedMemoryTest, UsageMasksFollowTheTable) {
  // The guest shader stages depend on the device, so they are asked for and merged into the
  // expected masks.
  const VkPipelineStageFlags guest = processor_->guest_shader_pipeline_stages();
  struct Case {
    Usage usage;
    VkPipelineStageFlags stages;
    VkAccessFlags access;
  };
  // The first number column holds stage flags and the second access flags, so equal values are
  // unrelated bits: the two 0x1000 of kUploadTarget are the transfer stage and the transfer write
  // access.
  const Case cases[] = {
      {Usage::kGpuRead, 0x4 | guest | 0x800 | 0x1000, 0x2 | 0x20 | 0x800},
      {Usage::kDrawReadWrite, 0x4 | guest, 0x2 | 0x20 | 0x40},
      {Usage::kComputeStore, 0x800, 0x40},
      {Usage::kUploadTarget, 0x1000, 0x1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::uint32_t(c.usage));
    VkPipelineStageFlags stages = 0;
    VkAccessFlags access = 0;
    shared_memory_->GetUsageMasks(c.usage, stages, access);
    EXPECT_EQ(stages, c.stages);
    EXPECT_EQ(access, c.access);
  }
}

TEST_F(VulkanSharedMemoryTest, UseQueuesTheBarrierThePreviousUseNeeds) {
  ASSERT_TRUE(processor_->BeginSubmission(true));
  // Writes out barriers queued earlier and throws them away with the stream, so the result holds
  // only what the given uses caused. The usage and the written range carry over from one call to
  // the next, which makes the order of the blocks below significant.
  auto barriers_after = [&](auto&& uses) {
    processor_->SubmitBarriers(true);
    processor_->deferred_command_buffer().Reset();
    uses();
    processor_->SubmitBarriers(true);
    return SharedMemoryBarriers();
  };
  // Same usage, nothing written: nothing.
  EXPECT_TRUE(barriers_after([&] {
                // Setup leaves kUploadTarget as the last usage, so not even the first call is a
                // change.
                shared_memory_->Use(Usage::kUploadTarget);
                shared_memory_->Use(Usage::kUploadTarget);
              }).empty());
  // Same usage after a written range: exactly that range, even with equal
  // masks.
  auto ranged = barriers_after([&] {
    // The first use only notes the range about to be written. The second finds it and needs a
    // barrier between the two writes, although the usage and its masks are the same.
    shared_memory_->Use(Usage::kUploadTarget, {0x3000, 0x5000});
    shared_memory_->Use(Usage::kUploadTarget);
  });
  ASSERT_EQ(ranged.size(), 1u);
  EXPECT_EQ(ranged[0].barrier.offset, 0x3000u);
  EXPECT_EQ(ranged[0].barrier.size, 0x5000u);
  EXPECT_EQ(ranged[0].src_stage_mask, VkPipelineStageFlags(VK_PIPELINE_STAGE_TRANSFER_BIT));
  EXPECT_EQ(ranged[0].barrier.srcAccessMask, VkAccessFlags(VK_ACCESS_TRANSFER_WRITE_BIT));
  EXPECT_EQ(ranged[0].barrier.dstAccessMask, VkAccessFlags(VK_ACCESS_TRANSFER_WRITE_BIT));
  // Another usage: the whole buffer, from the old masks to the new.
  auto whole = barriers_after([&] { shared_memory_->Use(Usage::kComputeStore); });
  // A change of usage is not limited to a range: one barrier covers the buffer from 0 to its end.
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].barrier.offset, 0u);
  EXPECT_EQ(whole[0].barrier.size, VK_WHOLE_SIZE);
  EXPECT_EQ(whole[0].src_stage_mask, VkPipelineStageFlags(VK_PIPELINE_STAGE_TRANSFER_BIT));
  EXPECT_EQ(whole[0].dst_stage_mask, VkPipelineStageFlags(VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT));
  EXPECT_EQ(whole[0].barrier.dstAccessMask, VkAccessFlags(VK_ACCESS_SHADER_WRITE_BIT));
  EXPECT_EQ(shared_memory_->last_usage(), Usage::kComputeStore);
  // Written ranges are clamped to the buffer.
  struct Clamp {
    std::uint32_t start, length, expected_start, expected_length;
  };
  // The buffer ends at 0x20000000. A start beyond that moves to the end with length 0; 0x1FFFF000
  // with 0x4000 keeps only the 0x1000 bytes that are left; the last range fits and is unchanged.
  const Clamp clamps[] = {
      {0x20000100, 0x100, 0x20000000, 0},
      {0x1FFFF000, 0x4000, 0x1FFFF000, 0x1000},
      {0x1000, 0x2000, 0x1000, 0x2000},
  };
  for (const Clamp& c : clamps) {
    SCOPED_TRACE(c.start);
    shared_memory_->Use(Usage::kComputeStore, {c.start, c.length});
    EXPECT_EQ(shared_memory_->last_written_range(),
              std::make_pair(c.expected_start, c.expected_length));
  }
  // Takes up the range noted by the last clamp case. The stream is then emptied, so the submission
  // ends without the barriers of this test.
  shared_memory_->Use(Usage::kComputeStore);
  processor_->SubmitBarriers(true);
  processor_->deferred_command_buffer().Reset();
  EXPECT_TRUE(processor_->EndSubmission(false));
}

TEST_F(VulkanSharedMemoryTest, UploadsEqualGuestMemoryAndFollowCpuWrites) {
  // Three MiB from 64 KiB on: more than one 2 MiB upload page.
  constexpr std::uint32_t kStart = 0x10000;
  // The range runs from 0x10000 to 0x310000, inside the 4 MiB committed below.
  constexpr std::uint32_t kLength = 3 * kMiB;
  ASSERT_TRUE(memory_.CommitPhysicalWindow(4 * kMiB));
  std::uint8_t* guest = memory_->TranslatePhysical(kStart);
  // Without the i >> 12 part the pattern would repeat every 256 bytes and every 4 KiB page would
  // be the same. With it, byte 0 of the first page is 0 and byte 0 of the second is 1, so swapped
  // pages are noticed.
  for (std::uint32_t i = 0; i < kLength; ++i) guest[i] = std::uint8_t(i * 7 + (i >> 12));

  ASSERT_TRUE(processor_->BeginSubmission(true));
  // Shows that the stream holds no uploads yet, so the copies counted next come from RequestRange.
  ASSERT_TRUE(UploadCopies().empty());
  ASSERT_TRUE(shared_memory_->RequestRange(kStart, kLength));
  // Two upload pages, one copy each.
  EXPECT_EQ(UploadCopies(), (std::vector<std::uint32_t>{1, 1}));
  // Valid now: a second request uploads nothing more.
  ASSERT_TRUE(shared_memory_->RequestRange(kStart, kLength));
  // The stream was not reset, so the two copies of the first request are still counted. Two in
  // total means the second request added none.
  EXPECT_EQ(UploadCopies().size(), 2u);
  ASSERT_TRUE(processor_->EndSubmission(false));
  // A copy and not a pointer, since guest memory is changed further down.
  std::vector<std::uint8_t> expected(guest, guest + kLength);
  EXPECT_EQ(ReadBack(kStart, kLength), expected);

  // A watch on one page fires when the guest CPU stores into it.
  struct WatchResult {
    int calls = 0;
    bool by_gpu = true;
  } watch_result;
  constexpr std::uint32_t kWritten = kStart + 0x21000;
  // The context pointer brings watch_result into the callback, which captures nothing.
  // watch_result must therefore live until the watch has fired.
  ASSERT_NE(shared_memory_->WatchMemoryRange(
                kWritten, 4,
                [](std::unique_lock<std::recursive_mutex>&, void* context, void*, std::uint64_t,
                   bool invalidated_by_gpu) {
                  auto* result = static_cast<WatchResult*>(context);
                  ++result->calls;
                  result->by_gpu = invalidated_by_gpu;
                },
                &watch_result, nullptr, 0),
            nullptr);
  // Stores through the guest's physical window address and not through the host pointer used to
  // fill the memory, so the write is noticed and both fires the watch and invalidates the data.
  memory_.Write32(qel::test::GuestMemory::kPhysicalWindow + kWritten, 0xC0FFEE11);
  EXPECT_EQ(watch_result.calls, 1);
  EXPECT_FALSE(watch_result.by_gpu);
  // Only what became invalid is uploaded again.
  ASSERT_TRUE(processor_->BeginSubmission(true));
  ASSERT_TRUE(UploadCopies().empty());
  ASSERT_TRUE(shared_memory_->RequestRange(kStart, kLength));
  // One copy with one region, against two copies for the full range before.
  EXPECT_EQ(UploadCopies(), (std::vector<std::uint32_t>{1}));
  ASSERT_TRUE(processor_->EndSubmission(false));
  expected.assign(guest, guest + kLength);
  // The guest is big-endian, so the top byte of 0xC0FFEE11 lies at the lowest address. This
  // confirms that the expected bytes contain the new value before they are compared with the
  // GPU's.
  EXPECT_EQ(expected[kWritten - kStart], 0xC0);
  EXPECT_EQ(ReadBack(kStart, kLength), expected);
}

TEST_F(VulkanSharedMemoryTest, EmptyUploadRecordsNothing) {
  ASSERT_TRUE(processor_->BeginSubmission(true));
  // Empties what BeginSubmission may have recorded, so that any word found afterwards comes from
  // the request.
  processor_->deferred_command_buffer().Reset();
  EXPECT_TRUE(shared_memory_->RequestRange(0x4000, 0));
  EXPECT_TRUE(processor_->deferred_command_buffer().words().empty());
  // Outside the 512 MiB: refused.
  EXPECT_FALSE(shared_memory_->RequestRange(0x1FFFF000, 0x2000));
  // 0x1FFFF000 + 0x2000 passes the end at 0x20000000 by 0x1000 bytes. The request is refused as a
  // whole, without uploading the part that would fit.
  EXPECT_TRUE(UploadCopies().empty());
  EXPECT_TRUE(processor_->EndSubmission(false));
}

// Trace downloads: three GPU-written ranges of 4, 8 and 4 KiB, filled by the
// GPU with bytes guest memory does not hold, are copied out in one
// submission and handed to the trace writer, which stores each range's own
// bytes (taken from 0, 4096 and 12288 in the download).
TEST_F(VulkanSharedMemoryTest, TraceDownloadsHandGpuWrittenRangesToTheWriter) {
  ASSERT_TRUE(memory_.CommitPhysicalWindow(1 * kMiB));
  struct Range {
    std::uint32_t start;
    std::uint32_t length;
  };
  // The gaps between the ranges keep them from merging into one. Together they are 0x4000 bytes,
  // the size of the staging buffer.
  const Range ranges[] = {{0x10000, 0x1000}, {0x30000, 0x2000}, {0x50000, 0x1000}};
  // Nothing written by the GPU yet: nothing to download.
  EXPECT_FALSE(shared_memory_->InitializeTraceSubmitDownloads());

  const auto& dfn = device().functions();
  const VkDevice vk_device = device().device();
  VkBuffer staging;
  VkDeviceMemory staging_memory;
  std::uint32_t staging_type;
  VkDeviceSize staging_size;
  // The bytes come from a separate buffer and never pass through guest memory, so a trace that
  // took them from there would not match.
  ASSERT_TRUE(qel::ui::vulkan::util::CreateDedicatedAllocationBuffer(
      &device(), 0x4000, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
      qel::ui::vulkan::util::MemoryPurpose::kUpload, staging, staging_memory, &staging_type,
      &staging_size));
  void* mapping;
  ASSERT_EQ(dfn.vkMapMemory(vk_device, staging_memory, 0, VK_WHOLE_SIZE, 0, &mapping), VK_SUCCESS);
  std::vector<std::uint8_t> written(0x4000);
  for (std::size_t i = 0; i < written.size(); ++i) {
    // The top bit is always set, so no byte is zero. 13i repeats every 128 bytes, and the i >> 12
    // part tells the 4 KiB blocks apart: byte 0 is 0x80 and byte 4096 is 0x87.
    written[i] = std::uint8_t(0x80 | ((i * 13 + (i >> 12) * 7) & 0x7F));
  }
  std::memcpy(mapping, written.data(), written.size());
  // Makes the CPU's writes visible to the GPU where the memory is not host-coherent. It must
  // precede both the unmapping and the submission.
  qel::ui::vulkan::util::FlushMappedMemoryRange(&device(), staging_memory, staging_type, 0,
                                                staging_size);
  dfn.vkUnmapMemory(vk_device, staging_memory);

  qel::test::TempDir folder;
  qel::graphics::TraceWriter& writer = processor_->trace_writer();
  ASSERT_TRUE(writer.Open(folder / "frame.qtr", 0x41560001));
  ASSERT_TRUE(processor_->BeginSubmission(true));
  shared_memory_->Use(Usage::kUploadTarget);
  processor_->SubmitBarriers(true);
  VkBufferCopy regions[3];
  VkDeviceSize source_offset = 0;
  // The sources are packed end to end while the destinations are spread out: the offsets 0, 0x1000
  // and 0x3000 go to 0x10000, 0x30000 and 0x50000.
  for (std::size_t i = 0; i < 3; ++i) {
    regions[i] = {source_offset, ranges[i].start, ranges[i].length};
    source_offset += ranges[i].length;
  }
  processor_->deferred_command_buffer().CmdVkCopyBuffer(staging, shared_memory_->buffer(), 3,
                                                        regions);
  // One written range from 0x10000 to 0x51000 that spans all three copies and the gaps between
  // them, so the next use gets a barrier behind every copied byte.
  shared_memory_->Use(Usage::kUploadTarget, {0x10000, 0x41000});
  // The copy was recorded directly, without shared memory knowing of it. This call marks the
  // ranges as written by the GPU, and the download collects the ranges marked that way.
  for (const Range& range : ranges) shared_memory_->RangeWrittenByGpu(range.start, range.length);
  // Recorded in the same submission, after the copy that fills the ranges. The bytes can be handed
  // to the writer only once the GPU has finished, hence the wait before the completion.
  ASSERT_TRUE(shared_memory_->InitializeTraceSubmitDownloads());
  ASSERT_TRUE(processor_->EndSubmission(false));
  ASSERT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
  shared_memory_->InitializeTraceCompleteDownloads();
  // The download is gone: a second completion writes nothing.
  shared_memory_->InitializeTraceCompleteDownloads();
  // Closed before the file is read back below, so that all its records are on disk.
  writer.Close();
  dfn.vkDestroyBuffer(vk_device, staging, nullptr);
  dfn.vkFreeMemory(vk_device, staging_memory, nullptr);

  const qel::test::TraceFile trace = qel::test::ReadTraceFile(folder / "frame.qtr");
  ASSERT_TRUE(trace.ok) << trace.error;
  std::vector<const qel::test::TraceRecord*> reads;
  for (const qel::test::TraceRecord& record : trace.records) {
    // The trace may hold other kinds of records, so only memory reads are counted. Three of them
    // also prove that the second completion wrote nothing.
    if (record.type == std::uint32_t(qel::graphics::TraceCommandType::kMemoryRead)) {
      reads.push_back(&record);
    }
  }
  ASSERT_EQ(reads.size(), 3u);
  source_offset = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Word(4) is the guest address of the range and Word(16) its length. The records come in
    // ascending address order.
    EXPECT_EQ(reads[i]->Word(4), ranges[i].start);
    EXPECT_EQ(reads[i]->Word(16), ranges[i].length);
    // The slice of the staging bytes that was copied to this range, found by adding up the lengths
    // as was done for the copy regions.
    const std::vector<std::uint8_t> expected(written.begin() + source_offset,
                                             written.begin() + source_offset + ranges[i].length);
    EXPECT_EQ(reads[i]->decoded, expected);
    source_offset += ranges[i].length;
  }
}

TEST_F(VulkanSharedMemoryTest, FailedTraceDownloadBufferIsAnError) {
  ASSERT_TRUE(memory_.CommitPhysicalWindow(1 * kMiB));
  ASSERT_TRUE(processor_->BeginSubmission(true));
  // Marking the range is enough to have something to download; no GPU write is needed. 0x3000
  // bytes are the 12 KB in the message.
  shared_memory_->RangeWrittenByGpu(0x20000, 0x3000);
  qel::test::VulkanStandIn& stand_in = qel::test::VulkanStandIn::Get();
  // Fails the next buffer creation, which is that of the download buffer.
  stand_in.InjectResult("vkCreateBuffer", stand_in.Uses("vkCreateBuffer") + 1,
                        VK_ERROR_OUT_OF_DEVICE_MEMORY);
  qel::test::LogCapture log;
  EXPECT_FALSE(shared_memory_->InitializeTraceSubmitDownloads());
  EXPECT_EQ(log.Count(spdlog::level::err,
                      "Shared memory: Failed to create a 12 KB GPU-written memory download "
                      "buffer for frame tracing",
                      "gpu"),
            1);
  // No download to complete.
  shared_memory_->InitializeTraceCompleteDownloads();
  // The failure concerns the trace download alone, and the submission can still be ended normally.
  EXPECT_TRUE(processor_->EndSubmission(false));
}

// The sparse binds queued for the next submission.
class SparseBindProcessor : public qel::test::TestCommandProcessor {
 public:
  using TestCommandProcessor::TestCommandProcessor;
  // Returns a copy, so a list taken before EndSubmission can still be examined afterwards.
  std::vector<VkSparseMemoryBind> pending_sparse_binds() const { return sparse_memory_binds_; }
};

// Sparse binding on the stand-in loader's devices, which do no work.
class VulkanSparseSharedMemoryTest : public qel::test::VulkanTest {
 protected:
  void TearDown() override {
    // The processor was given a pointer to the graphics system, so it is shut down and destroyed
    // first.
    if (processor_) processor_->ShutdownContext();
    processor_.reset();
    system_.reset();
    VulkanTest::TearDown();
  }
  // A device with sparse residency for buffers and a sparse-binding queue.
  static qel::test::StandInPhysicalDevice SparseDevice(VkDeviceSize alignment) {
    qel::test::StandInPhysicalDevice device = qel::test::StandInPhysicalDevice::Capable(
        "Stand-in GPU", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
    // Both features and the queue flag are set together, as buffers with sparse residency need the
    // features and a queue that accepts binds.
    device.features.sparseBinding = VK_TRUE;
    device.features.sparseResidencyBuffer = VK_TRUE;
    device.queue_families[0].queueFlags |= VK_QUEUE_SPARSE_BINDING_BIT;
    device.buffer_memory_alignment = alignment;
    return device;
  }
  // Can be called repeatedly in one test: the former processor and system are gone before the
  // device list changes. It stops short of SetupContext, so that a test can first inject failures
  // or capture the log.
  void Start(const qel::test::StandInPhysicalDevice& physical_device) {
    if (processor_) processor_->ShutdownContext();
    processor_.reset();
    system_.reset();
    qel::test::VulkanStandIn::Get().SetDevices({physical_device});
    system_ = std::make_unique<qel::test::TestGraphicsSystem>(&memory_.memory());
    ASSERT_TRUE(system_->MakeProvider());
    processor_ = std::make_unique<SparseBindProcessor>(system_.get(), nullptr);
  }

  // Members are destroyed in reverse order, so guest memory outlives the system and the processor
  // that use it.
  qel::test::GuestMemory memory_;
  std::unique_ptr<qel::test::TestGraphicsSystem> system_;
  std::unique_ptr<SparseBindProcessor> processor_;
};

TEST_F(VulkanSparseSharedMemoryTest, AlignmentChoosesTheUnitOrTheDedicatedBuffer) {
  struct Case {
    const char* name;
    VkDeviceSize alignment;
    bool setting;
    bool sparse;
    std::uint32_t granularity_log2;
  };
  // The unit is at least 4 MiB (2^22) and grows with the alignment: 64 KiB gives 22, 8 MiB gives
  // 23, 256 MiB gives 28. At 512 MiB one unit would be the whole buffer, so the dedicated buffer
  // is used, as it is when the setting is off.
  const Case cases[] = {
      {"64 KiB", VkDeviceSize(1) << 16, true, true, 22},
      {"8 MiB", VkDeviceSize(1) << 23, true, true, 23},
      {"256 MiB", VkDeviceSize(1) << 28, true, true, 28},
      {"512 MiB", VkDeviceSize(1) << 29, true, false, 0},
      {"setting off", VkDeviceSize(1) << 16, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qel::test::ScopedSetting setting("vulkan_sparse_shared_memory", c.setting ? "true" : "false");
    Start(SparseDevice(c.alignment));
    // Starts after the provider has been made, so only lines from setting up the context are
    // counted.
    qel::test::LogCapture log;
    ASSERT_TRUE(processor_->SetupContext());
    VulkanSharedMemory* shared_memory = processor_->shared_memory();
    ASSERT_NE(shared_memory->buffer(), VK_NULL_HANDLE);
    EXPECT_EQ(shared_memory->is_sparse(), c.sparse);
    if (c.sparse) {
      EXPECT_EQ(shared_memory->sparse_granularity_log2(), c.granularity_log2);
    }
    EXPECT_EQ(log.Count(spdlog::level::info,
                        "Vulkan sparse binding is not used for shared memory emulation", "gpu"),
              c.sparse ? 0 : 1);
    // Dropping the sparse buffer is no error.
    EXPECT_EQ(log.Count(spdlog::level::err, "Shared memory"), 0);
    // Start and TearDown call ShutdownContext on this processor again, so a repeated call has to
    // be harmless.
    processor_->ShutdownContext();
  }
}

TEST_F(VulkanSparseSharedMemoryTest, AllocationsQueueOneBindWaitingAtTheStagesThatUseIt) {
  struct Case {
    const char* name;
    bool tessellation;
    VkPipelineStageFlags wait_stages;
  };
  // The two masks differ in a single bit, 0x20, which is added when the device offers tessellation
  // shaders.
  const Case cases[] = {{"without tessellation", false, 0x188C},
                        {"with tessellation", true, 0x18AC}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qel::test::StandInPhysicalDevice device = SparseDevice(VkDeviceSize(1) << 16);
    device.features.tessellationShader = c.tessellation ? VK_TRUE : VK_FALSE;
    Start(device);
    ASSERT_TRUE(processor_->SetupContext());
    VulkanSharedMemory* shared_memory = processor_->shared_memory();
    ASSERT_TRUE(shared_memory->is_sparse());
    ASSERT_TRUE(memory_.CommitPhysicalWindow(16 * kMiB));
    qel::test::VulkanStandIn& stand_in = qel::test::VulkanStandIn::Get();
    const std::uint32_t binds_before = stand_in.Uses("vkQueueBindSparse");

    ASSERT_TRUE(processor_->BeginSubmission(true));
    // Both ranges lie in the third 4 MiB unit: one allocation bound there.
    ASSERT_TRUE(shared_memory->RequestRange(0x800000 + 0x1000, 0x2000));
    // The ranges start at 0x801000 and 0x900000, both between 0x800000 and 0xC00000. The first
    // request allocates that unit and the second finds it present, so no second bind is queued.
    ASSERT_TRUE(shared_memory->RequestRange(0x800000 + 0x100000, 0x1000));
    // Taken before EndSubmission, which hands the queued binds to the queue.
    const std::vector<VkSparseMemoryBind> binds = processor_->pending_sparse_binds();
    ASSERT_EQ(binds.size(), 1u);
    EXPECT_EQ(binds[0].resourceOffset, 0x800000u);
    EXPECT_EQ(binds[0].size, 0x400000u);
    EXPECT_NE(binds[0].memory, VK_NULL_HANDLE);
    EXPECT_EQ(binds[0].memoryOffset, 0u);
    EXPECT_EQ(binds[0].flags, 0u);
    ASSERT_TRUE(processor_->EndSubmission(false));
    EXPECT_EQ(stand_in.Uses("vkQueueBindSparse") - binds_before, 1u);
    // The last submit is the one that has just ended. Its recorded values are the stages at which
    // it waits, here a single mask for a single wait.
    const std::vector<qel::test::StandInCall> submits = stand_in.Calls("vkQueueSubmit");
    ASSERT_FALSE(submits.empty());
    EXPECT_EQ(submits.back().values, std::vector<std::uint64_t>{c.wait_stages});

    // A failed allocation fails the request with an error.
    ASSERT_TRUE(processor_->BeginSubmission(true));
    // Armed after the first allocation has succeeded, so the failure hits the one needed by the
    // next request.
    stand_in.InjectResult("vkAllocateMemory", stand_in.Uses("vkAllocateMemory") + 1,
                          VK_ERROR_OUT_OF_DEVICE_MEMORY);
    qel::test::LogCapture log;
    // 0x400000 lies in the second unit, which has no memory yet. An address in the third unit
    // would need no allocation and could not fail this way.
    EXPECT_FALSE(shared_memory->RequestRange(0x400000, 0x1000));
    EXPECT_EQ(log.Count(spdlog::level::err,
                        "Shared memory: Failed to allocate sparse buffer memory", "gpu"),
              1);
    // A failed allocation must not leave a bind without memory in the queue. The submission then
    // has nothing to bind, and the number of vkQueueBindSparse calls stays at one.
    EXPECT_TRUE(processor_->pending_sparse_binds().empty());
    ASSERT_TRUE(processor_->EndSubmission(false));
    EXPECT_EQ(stand_in.Uses("vkQueueBindSparse") - binds_before, 1u);
    processor_->ShutdownContext();
  }
}

TEST_F(VulkanSparseSharedMemoryTest, SparseFailuresFallBackOrFailSetup) {
  constexpr VkDeviceSize kAlignment = VkDeviceSize(1) << 16;
  // The buffer's description: 512 MiB for transfers, storage and indices.
  const std::string kBufferDetails = "size 536870912 usage 63";
  // Which vkCreateBuffer of a setup makes the shared-memory buffer.
  std::size_t buffer_use = 0;
  {
    // A trial setup without failures, to find the position of the shared memory buffer among the
    // buffers that a setup creates.
    Start(SparseDevice(kAlignment));
    const std::size_t calls_before = qel::test::VulkanStandIn::Get().AllCalls().size();
    ASSERT_TRUE(processor_->SetupContext());
    const std::vector<qel::test::StandInCall> calls = qel::test::VulkanStandIn::Get().AllCalls();
    // Starts after the calls that were already on record and counts buffer creations up to the
    // matching one, so the result counts from 1.
    for (std::size_t i = calls_before; i < calls.size(); ++i) {
      if (calls[i].name != "vkCreateBuffer") continue;
      ++buffer_use;
      if (calls[i].details == kBufferDetails) break;
    }
    ASSERT_NE(buffer_use, 0u);
  }
  struct Case {
    const char* name;
    bool fail_sparse_buffer;
    bool device_local_memory;
    bool setup;
    std::vector<const char*> errors;
  };
  // Losing only the sparse buffer is survivable: the dedicated one replaces it and setup succeeds
  // with a single error. Without device-local memory the dedicated buffer fails too, so setup
  // fails and each of the three levels logs its line.
  const Case cases[] = {
      {"sparse buffer not created",
       true,
       true,
       true,
       {"Shared memory: Failed to create the 512 MB Vulkan sparse buffer"}},
      {"no device-local memory",
       false,
       false,
       false,
       {"Shared memory: Failed to get a device-local Vulkan memory type for the sparse buffer",
        "Shared memory: Failed to get a device-local Vulkan memory type for the buffer",
        "Failed to initialize shared memory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qel::test::StandInPhysicalDevice device = SparseDevice(kAlignment);
    if (!c.device_local_memory) {
      // The flag is cleared on both the memory type and its heap, which keeps the device
      // description consistent.
      device.memory_properties.memoryTypes[0].propertyFlags &=
          ~VkMemoryPropertyFlags(VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
      device.memory_properties.memoryHeaps[0].flags = 0;
    }
    Start(device);
    qel::test::VulkanStandIn& stand_in = qel::test::VulkanStandIn::Get();
    if (c.fail_sparse_buffer) {
      // Counts on from the calls made so far. It relies on every setup creating its buffers in the
      // same order as the trial run.
      stand_in.InjectResult("vkCreateBuffer",
                            stand_in.Uses("vkCreateBuffer") + std::uint32_t(buffer_use),
                            VK_ERROR_OUT_OF_DEVICE_MEMORY);
    }
    qel::test::LogCapture log;
    EXPECT_EQ(processor_->SetupContext(), c.setup);
    for (const char* error : c.errors) {
      EXPECT_EQ(log.Count(spdlog::level::err, error, "gpu"), 1) << error;
    }
    EXPECT_EQ(log.Count(spdlog::level::err, "", "gpu"), int(c.errors.size()));
    if (c.setup) {
      // The dedicated buffer in its place.
      EXPECT_FALSE(processor_->shared_memory()->is_sparse());
      EXPECT_NE(processor_->shared_memory()->buffer(), VK_NULL_HANDLE);
      EXPECT_EQ(log.Count(spdlog::level::info,
                          "Vulkan sparse binding is not used for shared memory emulation", "gpu"),
                1);
    }
    // Also runs after the setup that failed, so ShutdownContext has to cope with a context that
    // was only partly built.
    processor_->ShutdownContext();
  }
}

}  // namespace
