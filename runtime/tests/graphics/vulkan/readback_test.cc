// Readback of GPU results into guest memory on lavapipe: readback buffer
// sizes and eviction, the memory-export readback paths, the guarded copy
// into guest memory, and the downscale of a scaled resolve into shared
// memory.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "copy_words_spirv.h"
#include "graphics/util/draw.h"
#include "graphics/vulkan/shared_memory.h"
#include "graphics/vulkan/texture_cache.h"
#include "qel/graphics/register_file.h"
#include "qel/graphics/texture_format.h"
#include "qel/ui/vulkan/vulkan_util.h"
#include "qel_test/log_capture.h"
#include "qel_test/vulkan_stand_in.h"
#include "vulkan_fixture.h"

namespace {

using qel::graphics::vulkan::VulkanCommandProcessor;
using qel::test::LogCapture;
using qel::test::ScopedSetting;
using qel::test::VulkanStandIn;
using MemExportRange = VulkanCommandProcessor::MemExportRange;

constexpr std::uint32_t kCommittedBytes = 4 * 1024 * 1024;

TEST(VulkanReadbackBufferSize, RoundsUpInCoarseSteps) {
  struct Row {
    std::uint32_t length;
    std::uint32_t size;
  };
  const Row rows[] = {
      {1, 0x40000},          {0x40000, 0x40000},     {0x40001, 0x80000},
      {0xFFFFF, 0x100000},   {0x100000, 0x100000},   {0x100001, 0x200000},
      {0x3FFFFF, 0x400000},  {0x400000, 0x1000000},  {0x1000001, 0x2000000},
      {0xFF000000, 0xFF000000}, {0xFFFFFFFF, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.length);
    EXPECT_EQ(VulkanCommandProcessor::GetReadbackBufferSize(row.length), row.size);
  }
}

class VulkanReadbackTest : public qel::test::VulkanCommandProcessorTest {
 protected:
  void SetUp() override {
    VulkanCommandProcessorTest::SetUp();
    ASSERT_TRUE(memory_.CommitPhysicalWindow(kCommittedBytes));
  }
  void Start(const char* scale) {
    ScopedSetting scale_x("draw_resolution_scale_x", scale);
    ScopedSetting scale_y("draw_resolution_scale_y", scale);
    ASSERT_TRUE(processor_->SetupContext());
    started_ = true;
  }
  void TearDown() override {
    if (started_) {
      if (processor_->submission_open()) {
        processor_->SubmitBarriers(true);
        processor_->EndSubmission(false);
      }
      EXPECT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
      processor_->ShutdownContext();
    }
    VulkanCommandProcessorTest::TearDown();
  }
  std::uint8_t* Guest(std::uint32_t address) { return memory_->TranslatePhysical(address); }
  void Fill(std::uint32_t address, std::uint32_t length, std::uint8_t seed) {
    for (std::uint32_t i = 0; i < length; ++i) Guest(address)[i] = std::uint8_t(seed + i * 7);
  }
  std::vector<std::uint8_t> Bytes(std::uint32_t address, std::uint32_t length) {
    return std::vector<std::uint8_t>(Guest(address), Guest(address) + length);
  }
  // Puts the guest bytes of the range into the shared memory buffer, then
  // overwrites them in guest memory only.
  void UploadThenScribble(std::uint32_t address, std::uint32_t length, std::uint8_t seed) {
    Fill(address, length, seed);
    ASSERT_TRUE(processor_->BeginSubmission(true));
    // Uploaded anew whatever was uploaded before.
    processor_->shared_memory()->InvalidateAllPages();
    ASSERT_TRUE(processor_->shared_memory()->RequestRange(address, length));
    std::memset(Guest(address), 0xEE, length);
  }

  bool started_ = false;
};

// The two memory-export paths bring the shared memory buffer's bytes of
// each range back into guest memory: the full path at once; the fast path
// the previous use's bytes of the same ranges, or at its first use the
// current ones through the full path.
TEST_F(VulkanReadbackTest, MemexportReadbackCopiesTheGpuBytes) {
  Start("1");
  constexpr std::uint32_t kFirst = 0x100000, kSecond = 0x180040;
  processor_->memexport_ranges() = {{kFirst >> 2, 0x300}, {kSecond >> 2, 0x40}};
  constexpr std::uint32_t kTotal = 0x340;

  // Full.
  UploadThenScribble(kFirst, 0x300, 1);
  UploadThenScribble(kSecond, 0x40, 2);
  Fill(0x300000, 0x300, 1);
  Fill(0x300300, 0x40, 2);
  EXPECT_TRUE(processor_->IssueDraw_MemexportReadbackFullPath(kTotal));
  EXPECT_EQ(Bytes(kFirst, 0x300), Bytes(0x300000, 0x300));
  EXPECT_EQ(Bytes(kSecond, 0x40), Bytes(0x300300, 0x40));
  EXPECT_TRUE(processor_->memexport_readback_buffers().empty());

  // Fast: data of the GPU's first state, then of the first use again.
  struct Use {
    std::uint8_t gpu_seed;
    std::uint8_t expected_seed;
  };
  const Use uses[] = {{10, 10}, {20, 10}, {30, 20}};
  for (const Use& use : uses) {
    SCOPED_TRACE(int(use.gpu_seed));
    UploadThenScribble(kFirst, 0x300, use.gpu_seed);
    UploadThenScribble(kSecond, 0x40, std::uint8_t(use.gpu_seed + 1));
    EXPECT_TRUE(processor_->IssueDraw_MemexportReadbackFastPath(kTotal));
    // The next use finds this one's copy done.
    ASSERT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
    Fill(0x300000, 0x300, use.expected_seed);
    Fill(0x300300, 0x40, std::uint8_t(use.expected_seed + 1));
    EXPECT_EQ(Bytes(kFirst, 0x300), Bytes(0x300000, 0x300));
    EXPECT_EQ(Bytes(kSecond, 0x40), Bytes(0x300300, 0x40));
  }
  ASSERT_EQ(processor_->memexport_readback_buffers().size(), 1u);
  const auto& entry = processor_->memexport_readback_buffers().begin()->second;
  EXPECT_EQ(processor_->memexport_readback_buffers().begin()->first,
            (std::uint64_t(kFirst >> 2) << 32) | kTotal);
  for (const auto& slot : entry.slots) {
    EXPECT_NE(slot.buffer, VK_NULL_HANDLE);
    EXPECT_EQ(slot.size, 0x40000u);
    EXPECT_EQ(slot.filled_length, kTotal);
  }
}

// Ranges from guest constants that pass the end of guest physical memory,
// or do not make up the total, are refused with an error and nothing is
// copied; the guarded copy refuses the same.
TEST_F(VulkanReadbackTest, MemexportRangesPastGuestMemoryAreRefused) {
  Start("1");
  struct Row {
    const char* name;
    std::vector<MemExportRange> ranges;
    std::uint32_t total;
    const char* error;
  };
  const Row rows[] = {
      {"past the end", {{0x100000 >> 2, 0x40}, {(0x20000000 - 0x20) >> 2, 0x40}}, 0x80,
       "past the end of guest physical memory"},
      {"the total is not the ranges'", {{0x100000 >> 2, 0x40}}, 0x80, "whose ranges hold 0x40"},
  };
  for (const Row& row : rows) {
    for (bool fast : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (fast ? ", fast" : ", full"));
      UploadThenScribble(0x100000, 0x40, 5);
      processor_->memexport_ranges() = row.ranges;
      LogCapture log;
      EXPECT_TRUE(fast ? processor_->IssueDraw_MemexportReadbackFastPath(row.total)
                       : processor_->IssueDraw_MemexportReadbackFullPath(row.total));
      EXPECT_EQ(log.Count(spdlog::level::err, row.error, "gpu"), 1);
      EXPECT_EQ(Bytes(0x100000, 0x40), std::vector<std::uint8_t>(0x40, 0xEE));
    }
  }
  EXPECT_TRUE(processor_->memexport_readback_buffers().empty());

  LogCapture log;
  const std::uint8_t data[16] = {1, 2, 3};
  EXPECT_FALSE(processor_->CopyReadbackToGuestMemory(0x1FFFFFF8, data, sizeof(data)));
  EXPECT_EQ(log.Count(spdlog::level::err, "past the end of guest physical memory", "gpu"), 1);
  // The upper bits of the address select no other memory.
  EXPECT_TRUE(processor_->CopyReadbackToGuestMemory(0xA0100000, data, sizeof(data)));
  EXPECT_EQ(Bytes(0x100000, 3), (std::vector<std::uint8_t>{1, 2, 3}));
}

// A resolve's rectangle whose bytes leave the range read back for it (no
// register values make one; the guard stands between a decoding fault and
// guest memory) is refused whole: an error and no byte written.
TEST_F(VulkanReadbackTest, ResolvedBytesOutsideTheirRangeAreRefused) {
  Start("1");
  qel::graphics::draw_util::ResolveInfo copy = {};
  copy.copy_dest_info = std::uint32_t(qel::graphics::xenos::TextureFormat::k_8_8_8_8) << 7;
  copy.copy_dest_coordinate_info.pitch_aligned_div_32 = 2;
  copy.copy_dest_coordinate_info.height_aligned_div_32 = 1;
  copy.coordinate_info.width_div_8 = 8;
  copy.height_div_8 = 4;
  copy.copy_dest_base = copy.copy_dest_extent_start = 0x100000;
  // 64 x 32 texels need 8 KiB.
  copy.copy_dest_extent_length = 0x1000;
  std::vector<std::uint8_t> data(0x2000, 0x5A);
  std::memset(Guest(0x100000), 0xEE, 0x2000);
  LogCapture log;
  EXPECT_FALSE(processor_->CopyResolvedBytesToGuestMemory(copy, 0x100000, data.data(), 0x1000));
  EXPECT_EQ(log.Count(spdlog::level::err, "whose rectangle leaves its range", "gpu"), 1);
  EXPECT_EQ(Bytes(0x100000, 0x2000), std::vector<std::uint8_t>(0x2000, 0xEE));
  // The same rectangle in its whole range is copied.
  copy.copy_dest_extent_length = 0x2000;
  EXPECT_TRUE(processor_->CopyResolvedBytesToGuestMemory(copy, 0x100000, data.data(), 0x2000));
  EXPECT_EQ(Bytes(0x100000, 0x2000), data);
}

// At a frame start an entry unused for more than 60 frames goes, and
// beyond 256 entries the first ones of the map's order go; the buffers of
// an evicted entry are destroyed only once the GPU is done with them.
TEST_F(VulkanReadbackTest, OldAndExcessReadbackBuffersAreEvictedAtAFrameStart) {
  Start("1");
  for (int i = 0; i < 62; ++i) Frame();
  auto& buffers = processor_->resolve_readback_buffers();

  // Ages.
  {
    const std::uint64_t frame = processor_->GetCurrentFrame();
    buffers[1].last_use_frame = frame - 61;
    buffers[2].last_use_frame = frame - 60;
    buffers[3].last_use_frame = frame - 1;
    Frame();
    EXPECT_EQ(buffers.count(1), 0u);
    EXPECT_EQ(buffers.count(2), 1u);
    EXPECT_EQ(buffers.count(3), 1u);
    buffers.clear();
  }

  // Count: 257 fresh entries keep 256, without the first of the order.
  {
    const std::uint64_t frame = processor_->GetCurrentFrame();
    for (std::uint64_t key = 0; key < 257; ++key) buffers[key << 32].last_use_frame = frame;
    const std::uint64_t first = buffers.begin()->first;
    Frame();
    EXPECT_EQ(buffers.size(), 256u);
    EXPECT_EQ(buffers.count(first), 0u);
    buffers.clear();
  }

  // A memory-export entry filled in a submission that has not completed.
  processor_->memexport_ranges() = {{0x100000 >> 2, 0x100}};
  UploadThenScribble(0x100000, 0x100, 3);
  ASSERT_TRUE(processor_->IssueDraw_MemexportReadbackFastPath(0x100));
  ASSERT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
  // The second use fills the other slot in a submission left running.
  UploadThenScribble(0x100000, 0x100, 4);
  ASSERT_TRUE(processor_->IssueDraw_MemexportReadbackFastPath(0x100));
  auto& memexport_buffers = processor_->memexport_readback_buffers();
  ASSERT_EQ(memexport_buffers.size(), 1u);
  const std::uint64_t filled_buffer =
      std::uint64_t(memexport_buffers.begin()->second.slots[1].buffer);
  ASSERT_NE(filled_buffer, 0u);
  memexport_buffers.begin()->second.last_use_frame = 0;
  ASSERT_TRUE(processor_->EndSubmission(true));
  auto destroyed = [&] {
    for (const qel::test::StandInCall& call : VulkanStandIn::Get().Calls("vkDestroyBuffer")) {
      if (call.handles_in.size() >= 2 && call.handles_in[1] == filled_buffer) return true;
    }
    return false;
  };
  ASSERT_TRUE(processor_->BeginSubmission(true));
  EXPECT_TRUE(memexport_buffers.empty());
  EXPECT_FALSE(destroyed()) << "destroyed while its submission may run";
  ASSERT_TRUE(processor_->EndSubmission(false));
  ASSERT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
  ASSERT_TRUE(processor_->BeginSubmission(true));
  EXPECT_TRUE(destroyed());
}

// A resolve readback entry evicted for the count while the submission that
// fills one of its buffers runs: its buffers go only once that submission
// has completed.
TEST_F(VulkanReadbackTest, ResolveReadbackBuffersEvictedInFlightOutliveTheirCopy) {
  Start("1");
  ScopedSetting mode("readback_resolve", "fast");
  constexpr std::uint32_t kAddress = 0x100000, kLength = 0x1000;
  // The first use waits; the second fills the other slot and reads the
  // first's without waiting, so its copy is still to run.
  UploadThenScribble(kAddress, kLength, 1);
  processor_->ReadbackResolvedRange(kAddress, kLength, false);
  EXPECT_EQ(Bytes(kAddress, kLength)[1], std::uint8_t(1 + 7));
  UploadThenScribble(kAddress, kLength, 2);
  processor_->ReadbackResolvedRange(kAddress, kLength, false);
  auto& buffers = processor_->resolve_readback_buffers();
  const std::uint64_t key = (std::uint64_t(kAddress) << 32) | kLength;
  ASSERT_EQ(buffers.count(key), 1u);
  const std::uint64_t in_flight = std::uint64_t(buffers[key].slots[1].buffer);
  const std::uint64_t done = std::uint64_t(buffers[key].slots[0].buffer);
  ASSERT_NE(in_flight, 0u);
  ASSERT_GT(buffers[key].slots[1].filled_submission, processor_->GetCompletedSubmission());
  // 256 more entries as fresh as it; the one evicted is the map's first,
  // which is given the filled buffers.
  const std::uint64_t frame = processor_->GetCurrentFrame();
  for (std::uint64_t i = 1; i <= 256; ++i) buffers[(i << 32) | 0x10].last_use_frame = frame;
  std::swap(buffers[key], buffers.begin()->second);
  const std::uint64_t evicted_key = buffers.begin()->first;
  ASSERT_TRUE(processor_->EndSubmission(true));
  auto destroyed = [&](std::uint64_t buffer) {
    for (const qel::test::StandInCall& call : VulkanStandIn::Get().Calls("vkDestroyBuffer")) {
      if (call.handles_in.size() >= 2 && call.handles_in[1] == buffer) return true;
    }
    return false;
  };
  ASSERT_TRUE(processor_->BeginSubmission(true));
  EXPECT_EQ(buffers.size(), 256u);
  EXPECT_EQ(buffers.count(evicted_key), 0u);
  EXPECT_FALSE(destroyed(in_flight)) << "destroyed while its copy may run";
  EXPECT_FALSE(destroyed(done));
  ASSERT_TRUE(processor_->EndSubmission(false));
  ASSERT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
  ASSERT_TRUE(processor_->BeginSubmission(true));
  EXPECT_TRUE(destroyed(in_flight));
  EXPECT_TRUE(destroyed(done));
  // The fake entries hold no buffers.
  buffers.clear();
}

// A downscale buffer that cannot be made: the downscale into shared memory
// and the scaled resolve's readback both refuse with an error line, guest
// memory keeps its bytes, and the next try makes the buffer.
TEST_F(VulkanReadbackTest, AFailedDownscaleBufferLeavesGuestMemoryAlone) {
  Start("2");
  auto& texture_cache = *processor_->texture_cache();
  ASSERT_NE(texture_cache.scaled_resolve_buffer(), VK_NULL_HANDLE);
  ScopedSetting mode("readback_resolve", "full");
  constexpr std::uint32_t kAddress = 0x100000, kLength = 4096;
  // 32 bits a texel.
  processor_->WriteRegister(qel::graphics::RB_COPY_DEST_INFO,
                            std::uint32_t(qel::graphics::xenos::TextureFormat::k_8_8_8_8) << 7);
  ASSERT_TRUE(texture_cache.EnsureScaledResolveMemoryCommitted(kAddress, kLength, 0));
  // Both readback slots of the key exist first, from unscaled uses.
  for (std::uint8_t seed : {1, 2}) {
    UploadThenScribble(kAddress, kLength, seed);
    processor_->ReadbackResolvedRange(kAddress, kLength, false);
  }
  ASSERT_NE(processor_->resolve_readback_buffers()[(std::uint64_t(kAddress) << 32) | kLength]
                .slots[1]
                .buffer,
            VK_NULL_HANDLE);
  ASSERT_EQ(processor_->resolve_downscale_buffer_size(), 0u);
  VulkanStandIn& stand_in = VulkanStandIn::Get();
  struct Row {
    const char* name;
    bool readback;
  };
  const Row rows[] = {{"downscale into shared memory", false}, {"scaled resolve readback", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::memset(Guest(kAddress), 0xEE, kLength);
    ASSERT_TRUE(processor_->BeginSubmission(true));
    stand_in.InjectResult("vkAllocateMemory", stand_in.Uses("vkAllocateMemory") + 1,
                          VK_ERROR_OUT_OF_DEVICE_MEMORY);
    LogCapture log;
    if (row.readback) {
      processor_->ReadbackResolvedRange(kAddress, kLength, true);
      EXPECT_EQ(log.Count("decision=copy-guest-memory"), 0);
    } else {
      EXPECT_FALSE(processor_->DownscaleScaledResolveToSharedMemory(kAddress, kLength, 2));
    }
    EXPECT_EQ(log.Count(spdlog::level::err, "Failed to create a 0 MB Vulkan resolve downscale buffer",
                        "gpu"),
              1);
    EXPECT_EQ(processor_->resolve_downscale_buffer_size(), 0u);
    EXPECT_EQ(Bytes(kAddress, kLength), std::vector<std::uint8_t>(kLength, 0xEE));
  }
  // Nothing injected: the buffer is made and the readback replaces the bytes.
  std::memset(Guest(kAddress), 0xEE, kLength);
  ASSERT_TRUE(processor_->BeginSubmission(true));
  processor_->ReadbackResolvedRange(kAddress, kLength, true);
  EXPECT_GE(processor_->resolve_downscale_buffer_size(), kLength);
  const std::vector<std::uint8_t> after = Bytes(kAddress, kLength);
  EXPECT_NE(after, std::vector<std::uint8_t>(kLength, 0xEE));
}

// DownscaleScaledResolveToSharedMemory takes whole 32 x 32-pixel tiles of
// 1, 2, 4 or 8 bytes a pixel; a scaled range whose samples all repeat their
// guest pixel comes down to those pixels in the shared memory buffer.
TEST_F(VulkanReadbackTest, ScaledResolvesComeDownIntoSharedMemory) {
  Start("2");
  auto& texture_cache = *processor_->texture_cache();
  ASSERT_NE(texture_cache.scaled_resolve_buffer(), VK_NULL_HANDLE);
  ASSERT_NE(processor_->resolve_downscale_pipeline(), VK_NULL_HANDLE);
  struct Refusal {
    const char* name;
    std::uint32_t length;
    std::uint32_t pixel_size_log2;
  };
  const Refusal refusals[] = {
      {"16 bpp, not whole tiles", 2048 + 1024, 1},
      {"16 bpp, less than a tile", 1024, 1},
      {"16 bytes a pixel", 16384, 4},
      {"empty", 0, 2},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    EXPECT_FALSE(processor_->DownscaleScaledResolveToSharedMemory(0x100000, refusal.length,
                                                                  refusal.pixel_size_log2));
    EXPECT_FALSE(texture_cache.MaterializeScaledResolveToSharedMemory(0x100000, refusal.length,
                                                                      refusal.pixel_size_log2));
  }

  // One 32-bpp tile at 0x100000: guest texels of distinct values, each
  // 16-byte group's run spread over its 2 x 2 host groups, each host
  // sample (sx, sy) of a guest texel the texel's word xor (sx + 2 sy) *
  // 0x11111111, so the first sample gives the guest texel and the centre
  // one the texel xor 0x33333333.
  constexpr std::uint32_t kAddress = 0x100000, kLength = 4096;
  std::vector<std::uint32_t> guest(kLength / 4);
  for (std::uint32_t i = 0; i < guest.size(); ++i) guest[i] = i * 0x9E3779B1u;
  std::vector<std::uint32_t> scaled(kLength);
  for (std::uint32_t group = 0; group < guest.size(); group += 4) {
    for (std::uint32_t rx = 0; rx < 2; ++rx) {
      for (std::uint32_t ry = 0; ry < 2; ++ry) {
        for (std::uint32_t i = 0; i < 4; ++i) {
          const std::uint32_t host_x = rx * 4 + i;
          scaled[group * 4 + (rx * 2 + ry) * 4 + i] =
              guest[group + host_x / 2] ^ ((host_x % 2 + 2 * ry) * 0x11111111u);
        }
      }
    }
  }
  auto guest_bytes = [&](std::uint32_t xor_value) {
    std::vector<std::uint8_t> bytes(kLength);
    for (std::uint32_t i = 0; i < guest.size(); ++i) {
      const std::uint32_t word = guest[i] ^ xor_value;
      std::memcpy(&bytes[i * 4], &word, 4);
    }
    return bytes;
  };
  ASSERT_TRUE(texture_cache.EnsureScaledResolveMemoryCommitted(kAddress, kLength, 0));
  std::uint64_t scaled_offset = 0, scaled_length = 0;
  ASSERT_TRUE(texture_cache.GetScaledResolveRange(kAddress, kLength, 0, scaled_offset,
                                                  scaled_length));
  ASSERT_EQ(scaled_length, scaled.size() * 4);
  const auto& vulkan_device = device();
  const auto& dfn = vulkan_device.functions();
  namespace util = qel::ui::vulkan::util;
  // The scaled resolve buffer is written by shaders only.
  VkBuffer upload;
  VkDeviceMemory upload_memory;
  std::uint32_t upload_type;
  VkDeviceSize upload_size;
  ASSERT_TRUE(util::CreateDedicatedAllocationBuffer(
      &vulkan_device, scaled_length, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
      util::MemoryPurpose::kUpload, upload, upload_memory, &upload_type, &upload_size));
  void* mapping = nullptr;
  ASSERT_EQ(dfn.vkMapMemory(vulkan_device.device(), upload_memory, 0, VK_WHOLE_SIZE, 0, &mapping),
            VK_SUCCESS);
  std::memcpy(mapping, scaled.data(), scaled_length);
  util::FlushMappedMemoryRange(&vulkan_device, upload_memory, upload_type, 0, upload_size);
  dfn.vkUnmapMemory(vulkan_device.device(), upload_memory);
  using Layout = VulkanCommandProcessor::SingleTransientDescriptorLayout;
  const VkDescriptorSetLayout set_layout =
      processor_->GetSingleTransientDescriptorLayout(Layout::kStorageBufferPairCompute);
  const VkPushConstantRange push_range = {VK_SHADER_STAGE_COMPUTE_BIT, 0, 4};
  VkPipelineLayoutCreateInfo layout_info = {};
  layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  layout_info.setLayoutCount = 1;
  layout_info.pSetLayouts = &set_layout;
  layout_info.pushConstantRangeCount = 1;
  layout_info.pPushConstantRanges = &push_range;
  VkPipelineLayout pipeline_layout;
  ASSERT_EQ(dfn.vkCreatePipelineLayout(vulkan_device.device(), &layout_info, nullptr,
                                       &pipeline_layout),
            VK_SUCCESS);
  const VkPipeline pipeline = util::CreateComputePipeline(
      &vulkan_device, pipeline_layout, copy_words_spirv, sizeof(copy_words_spirv));
  ASSERT_NE(pipeline, VK_NULL_HANDLE);
  ASSERT_TRUE(processor_->BeginSubmission(true));
  const VkDescriptorSet set =
      processor_->AllocateSingleTransientDescriptor(Layout::kStorageBufferPairCompute);
  ASSERT_NE(set, VK_NULL_HANDLE);
  const VkDescriptorBufferInfo buffer_infos[2] = {
      {upload, 0, scaled_length}, {texture_cache.scaled_resolve_buffer(), scaled_offset, scaled_length}};
  VkWriteDescriptorSet writes[2] = {};
  for (std::uint32_t i = 0; i < 2; ++i) {
    writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    writes[i].dstSet = set;
    writes[i].dstBinding = i;
    writes[i].descriptorCount = 1;
    writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    writes[i].pBufferInfo = &buffer_infos[i];
  }
  dfn.vkUpdateDescriptorSets(vulkan_device.device(), 2, writes, 0, nullptr);
  processor_->PushBufferMemoryBarrier(upload, 0, VK_WHOLE_SIZE, VK_PIPELINE_STAGE_HOST_BIT,
                                      VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                      VK_ACCESS_HOST_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT);
  texture_cache.UseScaledResolveBufferForWrite(scaled_offset, scaled_length);
  processor_->SubmitBarriers(true);
  processor_->BindExternalComputePipeline(pipeline);
  auto& commands = processor_->deferred_command_buffer();
  commands.CmdVkBindDescriptorSets(VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout, 0, 1, &set, 0,
                                   nullptr);
  const std::uint32_t count = std::uint32_t(scaled_length / 4);
  commands.CmdVkPushConstants(pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 4, &count);
  commands.CmdVkDispatch((count + 63) / 64, 1, 1);

  for (bool half_pixel : {false, true}) {
    SCOPED_TRACE(half_pixel ? "centre samples" : "first samples");
    ScopedSetting offset("readback_resolve_half_pixel_offset", half_pixel ? "true" : "false");
    std::memset(Guest(kAddress), 0xEE, kLength);
    // The texture cache's entry forwards to the processor's.
    ASSERT_TRUE(half_pixel
                    ? texture_cache.MaterializeScaledResolveToSharedMemory(kAddress, kLength, 2)
                    : processor_->DownscaleScaledResolveToSharedMemory(kAddress, kLength, 2));
    EXPECT_GE(processor_->resolve_downscale_buffer_size(), kLength);
    // Back through the memory-export full path, which copies the shared
    // memory buffer's bytes.
    processor_->memexport_ranges() = {{kAddress >> 2, kLength}};
    ASSERT_TRUE(processor_->IssueDraw_MemexportReadbackFullPath(kLength));
    EXPECT_EQ(Bytes(kAddress, kLength), guest_bytes(half_pixel ? 0x33333333u : 0u));
  }
  dfn.vkDestroyPipeline(vulkan_device.device(), pipeline, nullptr);
  dfn.vkDestroyPipelineLayout(vulkan_device.device(), pipeline_layout, nullptr);
  dfn.vkDestroyBuffer(vulkan_device.device(), upload, nullptr);
  dfn.vkFreeMemory(vulkan_device.device(), upload_memory, nullptr);
}

}  // namespace
