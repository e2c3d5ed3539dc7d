// The Vulkan render-target cache's EDRAM compute work on lavapipe: the
// resolve copies and EDRAM clears against the CPU EDRAM model, the dump
// modules, and EDRAM snapshots (restore, download and the trace start).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <span>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "graphics/util/draw.h"
#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/render_target_cache.h"
#include "graphics/vulkan/render_target_cache_shaders.h"
#include "qel/graphics/trace_writer.h"
#include "qel/ui/vulkan/vulkan_util.h"
#include "qel_test/deferred_commands.h"
#include "qel_test/edram_model.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/spirv_check.h"
#include "qel_test/temp_dir.h"
#include "qel_test/trace_reader.h"
#include "qel_test/analyzed_shader.h"
#include "qel_test/ucode_builder.h"
#include "qel_test/vulkan_stand_in.h"
#include "nrhi_fullscreen_vs.h"
#include "per_sample_color_fs.h"
#include "per_sample_depth_fs.h"
#include "vulkan_fixture.h"

namespace {

using qel::graphics::RenderTargetCache;
using qel::graphics::draw_util::ResolveCopyShaderIndex;
using qel::graphics::vulkan::VulkanCommandProcessor;
using qel::graphics::vulkan::VulkanRenderTargetCache;
using qel::test::ScopedSetting;
namespace shaders = qel::graphics::vulkan::render_target_shaders;
using Usage = VulkanRenderTargetCache::EdramBufferUsage;

// The unscaled EDRAM size: 2048 tiles of 5120 bytes, each 1280 dwords, laid out as 80 x 16 samples
// at 32 bpp or 40 x 16 at 64 bpp. The tests on the processor's own cache size their words with it,
// while those that also run at other scales ask the cache for edram_buffer_size().
constexpr std::uint32_t kEdramBytes = 10 * 1024 * 1024;

// A host-visible buffer, mapped for its whole life.
struct HostBuffer {
  // Doubles as the mark that Create was called: the destructor returns at once while it is null,
  // so a HostBuffer that was declared but never created costs nothing.
  const qel::ui::vulkan::VulkanDevice* device = nullptr;
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  // The memory type and the real allocation size, both filled in by the creation helper. Flush and
  // Invalidate pass them on, since the allocation may be larger than the bytes asked for.
  std::uint32_t type = 0;
  VkDeviceSize allocation = 0;
  VkDeviceSize size = 0;
  std::uint8_t* mapping = nullptr;

  // Returns false when creating or mapping fails and leaves whatever was made so far in the
  // members, where the destructor finds and frees it. Call it once per object: a second call would
  // overwrite the handles of the first.
  bool Create(const qel::ui::vulkan::VulkanDevice& vulkan_device, VkDeviceSize bytes) {
    device = &vulkan_device;
    size = bytes;
    // The usage flags cover each role the tests give such a buffer: source of an upload, target of
    // a readback copy, and storage buffer that a resolve shader writes directly.
    if (!qel::ui::vulkan::util::CreateDedicatedAllocationBuffer(
            device, bytes,
            VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
            qel::ui::vulkan::util::MemoryPurpose::kReadback, buffer, memory, &type, &allocation)) {
      return false;
    }
    void* pointer = nullptr;
    if (device->functions().vkMapMemory(device->device(), memory, 0, VK_WHOLE_SIZE, 0,
                                        &pointer) != VK_SUCCESS) {
      return false;
    }
    // Set only after the map succeeded, so a non-null mapping tells the destructor that there is
    // something to unmap.
    mapping = static_cast<std::uint8_t*>(pointer);
    return true;
  }
  // Call this after the GPU work has finished and before reading the mapping. On memory that isn't
  // host-coherent the CPU could otherwise still see what its caches held before the copy.
  void Invalidate() const {
    qel::ui::vulkan::util::InvalidateMappedMemoryRange(device, memory, type, 0, allocation);
  }
  // The counterpart for uploads: call it after writing the mapping and before the submission that
  // reads the buffer, or non-coherent memory may not show the new bytes to the GPU.
  void Flush() const {
    qel::ui::vulkan::util::FlushMappedMemoryRange(device, memory, type, 0, allocation);
  }
  // Copes with a half-finished Create by testing each handle, and frees the memory after the
  // buffer bound to it. Nothing here waits for the GPU, so a buffer used by recorded commands must
  // stay in scope until Finish has returned.
  ~HostBuffer() {
    if (!device) return;
    const auto& dfn = device->functions();
    if (mapping) dfn.vkUnmapMemory(device->device(), memory);
    if (buffer != VK_NULL_HANDLE) dfn.vkDestroyBuffer(device->device(), buffer, nullptr);
    if (memory != VK_NULL_HANDLE) dfn.vkFreeMemory(device->device(), memory, nullptr);
  }
};

// The C++ standard fixes the output sequence of mt19937, so a seed names the same words on every
// platform and a failing row can be run again with identical data.
std::vector<std::uint32_t> RandomWords(std::size_t count, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::uint32_t> words(count);
  for (std::uint32_t& word : words) word = random();
  return words;
}

// Finite floats of moderate size where a format holds floats, every bit
// pattern elsewhere.
std::vector<std::uint32_t> EdramWordsFor(std::uint32_t format, bool is_64bpp, std::size_t count,
                                         std::uint32_t seed) {
  // Random bits are the starting point and stay in place for the integer formats and for the
  // packed float format 3. The loop below overwrites them only for formats made of 16-bit or
  // 32-bit floats, drawing from a second generator seeded one higher.
  std::vector<std::uint32_t> words = RandomWords(count, seed);
  std::mt19937 random(seed + 1);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  // Format numbers are read together with the sample size. At 64 bpp, 5 holds 16-bit integers and
  // 7 halves, which leaves 15 as the 32-bit float format the tests use; at 32 bpp, 14 is the
  // 32-bit float and 6 the pair of halves.
  const bool float32 = is_64bpp ? (format != 5 && format != 7) : (format == 14);
  const bool float16 = is_64bpp ? format == 7 : format == 6;
  for (std::uint32_t& word : words) {
    if (float32) {
      const float f = value(random);
      std::memcpy(&word, &f, sizeof(word));
    } else if (float16) {
      // One dword holds two halves, so two values are drawn for it. A 64 bpp sample of format 7
      // simply takes two such dwords in a row.
      word = qel::test::EdramFloatToHalf(value(random)) |
             (qel::test::EdramFloatToHalf(value(random)) << 16);
    }
  }
  return words;
}

// Fixture for tests that share one pattern: begin a submission, upload known EDRAM words, record
// the work under test, record a download, call Finish, invalidate the readback and compare it with
// words computed on the CPU. Commands are only recorded until Finish, so the order of calls in a
// test is the order the GPU sees.
class VulkanRenderTargetEdramTest : public qel::test::VulkanCommandProcessorTest {
 protected:
  void SetUp() override {
    VulkanCommandProcessorTest::SetUp();
    // A fatal failure or skip in the base SetUp only returns from that function. Without this
    // check the code below would go on to use a processor that may not have been made.
    if (HasFatalFailure() || IsSkipped()) return;
    // Both scales are pinned to 1 while SetupContext builds the processor's own cache, so cache()
    // can be compared with unscaled models. Tests that need another scale build a separate cache
    // with MakeCache.
    ScopedSetting scale_x("draw_resolution_scale_x", "1");
    ScopedSetting scale_y("draw_resolution_scale_y", "1");
    ASSERT_TRUE(processor_->SetupContext());
  }
  void TearDown() override {
    // SetUp may have stopped before a processor existed, hence the test for null. The context is
    // shut down before the base class takes its own part down.
    if (processor_) processor_->ShutdownContext();
    VulkanCommandProcessorTest::TearDown();
  }
  VulkanRenderTargetCache& cache() { return *processor_->render_target_cache(); }
  // Builds a second cache next to the processor's own, sharing its registers, guest memory, trace
  // writer and command recording, and returns null when Initialize fails. The result refers to the
  // processor, so it must go before the processor does; locals of a test body do, since they are
  // destroyed before TearDown runs.
  std::unique_ptr<VulkanRenderTargetCache> MakeCache(std::uint32_t scale_x,
                                                     std::uint32_t scale_y) {
    auto made = std::make_unique<VulkanRenderTargetCache>(
        processor_->registers(), memory_.memory(), &processor_->trace_writer(), scale_x, scale_y,
        *processor_);
    if (!made->Initialize(processor_->shared_memory_binding_count())) return nullptr;
    return made;
  }

  // Records the upload of `words` into the cache's EDRAM buffer.
  void UploadEdram(VulkanRenderTargetCache& target_cache, const std::vector<std::uint32_t>& words,
                   HostBuffer& staging) {
    // The copy is only recorded here and runs at submission, so the caller owns `staging` and must
    // keep it alive until Finish. The words go to offset 0, and the tests pass a full EDRAM's
    // worth so that no old contents remain.
    ASSERT_TRUE(staging.Create(device(), words.size() * 4));
    std::memcpy(staging.mapping, words.data(), words.size() * 4);
    staging.Flush();
    // Naming the next use queues the barrier that the change of use needs, and SubmitBarriers puts
    // it into the command stream ahead of the copy. With the two swapped, the copy would run
    // before its barrier.
    target_cache.UseEdramBuffer(Usage::kTransferWrite);
    processor_->SubmitBarriers(true);
    const VkBufferCopy region = {0, 0, words.size() * 4};
    processor_->deferred_command_buffer().CmdVkCopyBuffer(staging.buffer,
                                                          target_cache.edram_buffer(), 1, &region);
  }
  // Records the copy of the EDRAM buffer into `readback`.
  void DownloadEdram(VulkanRenderTargetCache& target_cache, HostBuffer& readback) {
    // Takes the whole EDRAM buffer, not just the part under test, so that writes which strayed
    // outside the expected area show up in the comparison.
    ASSERT_TRUE(readback.Create(device(), target_cache.edram_buffer_size()));
    target_cache.UseEdramBuffer(Usage::kTransferRead);
    processor_->SubmitBarriers(true);
    const VkBufferCopy region = {0, 0, target_cache.edram_buffer_size()};
    processor_->deferred_command_buffer().CmdVkCopyBuffer(target_cache.edram_buffer(),
                                                          readback.buffer, 1, &region);
    // Waiting for the queue doesn't by itself make device writes visible to the host. This
    // barrier, recorded after the copy, makes the transfer's writes available to host reads; the
    // caller then still has to call Invalidate before looking at the mapping.
    processor_->PushBufferMemoryBarrier(readback.buffer, 0, VK_WHOLE_SIZE,
                                        VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                                        VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT);
    processor_->SubmitBarriers(true);
  }
  // Ends the open submission and blocks until the queue is idle. After it returns, readback
  // buffers may be read, and buffers, pipelines and targets used by the recorded commands may be
  // destroyed.
  void Finish() {
    ASSERT_TRUE(processor_->EndSubmission(false));
    ASSERT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
  }
  // Runs copy shader `index` of `target_cache` over `words` (the EDRAM
  // contents) into a destination of `dest_size` bytes first filled with
  // `fill`, one more column of groups than the width needs, and reads the
  // destination back into `result`.
  void RunResolveCopy(VulkanRenderTargetCache& target_cache, std::uint32_t index,
                      const qel::test::EdramResolveConstants& constants,
                      std::uint32_t height_div_8, std::uint32_t scale_x, std::uint32_t scale_y,
                      const std::vector<std::uint32_t>& words, std::uint32_t dest_size,
                      std::uint8_t fill, std::vector<std::uint8_t>& result) {
    // Both buffers are used by commands that run only in Finish, near the end of this function, so
    // they can be locals. The ASSERTs in here return from this helper alone, which is why callers
    // wrap it in ASSERT_NO_FATAL_FAILURE.
    HostBuffer staging, dest;
    ASSERT_TRUE(processor_->BeginSubmission(true));
    UploadEdram(target_cache, words, staging);
    ASSERT_TRUE(dest.Create(device(), dest_size));
    // Bytes the shader leaves alone keep this value. The caller gives its model buffer the same
    // fill, so a write outside the rectangle appears as a difference.
    std::memset(dest.mapping, fill, dest_size);
    dest.Flush();
    // Moves the EDRAM buffer from transfer write to shader read, so that the dispatch sees the
    // uploaded words.
    target_cache.UseEdramBuffer(Usage::kComputeShaderRead);
    processor_->SubmitBarriers(true);
    const VkPipeline pipeline = target_cache.resolve_copy_pipeline(ResolveCopyShaderIndex(index));
    ASSERT_NE(pipeline, VkPipeline(VK_NULL_HANDLE));
    processor_->BindExternalComputePipeline(pipeline);
    // The order is the binding order of the copy layout: set 0 is the EDRAM buffer as source, set
    // 1 the destination.
    const VkDescriptorSet sets[] = {target_cache.edram_storage_buffer_descriptor_set(),
                                    StorageDescriptor(dest.buffer)};
    auto& commands = processor_->deferred_command_buffer();
    commands.CmdVkBindDescriptorSets(VK_PIPELINE_BIND_POINT_COMPUTE,
                                     target_cache.resolve_copy_pipeline_layout(), 0, 2, sets, 0,
                                     nullptr);
    // The byte count comes from the cache while the data is the test's own struct, so the leading
    // fields of EdramResolveConstants must match what the shaders read.
    commands.CmdVkPushConstants(target_cache.resolve_copy_pipeline_layout(),
                                VK_SHADER_STAGE_COMPUTE_BIT, 0,
                                target_cache.resolve_copy_push_constants_size(), &constants);
    const auto& info = qel::graphics::draw_util::kResolveCopyShaderInfo[index];
    // The width sits in bits 5 to 15 as a count of 8-pixel blocks. A value of 3 at scale 1 is 24
    // pixels; with groups 8 texels wide that would be (24 + 7) >> 3 = 3 groups, and 4 with the
    // extra column.
    const std::uint32_t width = ((constants.coordinate_info >> 5) & 0x7FF) * 8 * scale_x;
    // One more column of groups than the width needs: runs past it write
    // nothing.
    const std::uint32_t groups_x = ((width + (1u << info.group_size_x_log2) - 1) >>
                                    info.group_size_x_log2) + 1;
    // Vertically one group stands for 8 host rows, so a height of 2 blocks at a vertical scale of
    // 3 dispatches 6 rows of groups. The height isn't part of the constants; the dispatch size is
    // what limits the rows.
    commands.CmdVkDispatch(groups_x, height_div_8 * scale_y, 1);
    // The destination is host-visible memory that the shader writes directly, so the barrier leads
    // from shader writes straight to host reads with no copy between them.
    processor_->PushBufferMemoryBarrier(dest.buffer, 0, VK_WHOLE_SIZE,
                                        VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                        VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                                        VK_ACCESS_HOST_READ_BIT);
    processor_->SubmitBarriers(true);
    Finish();
    dest.Invalidate();
    result.assign(dest.mapping, dest.mapping + dest_size);
  }
  // Makes a transient set covering the whole buffer. The descriptor is written at once rather than
  // recorded, so it has to be complete before the bind command that uses it executes; Vulkan reads
  // `buffer_info` during the call, so a local is enough.
  VkDescriptorSet StorageDescriptor(VkBuffer buffer) {
    const VkDescriptorSet set = processor_->AllocateSingleTransientDescriptor(
        VulkanCommandProcessor::SingleTransientDescriptorLayout::kStorageBufferCompute);
    const VkDescriptorBufferInfo buffer_info = {buffer, 0, VK_WHOLE_SIZE};
    VkWriteDescriptorSet write = {};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = set;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    write.pBufferInfo = &buffer_info;
    device().functions().vkUpdateDescriptorSets(device().device(), 1, &write, 0, nullptr);
    return set;
  }
};

// Each module is run through the SPIR-V validator, for which an empty string means no complaint.
// Lookups outside the known range are expected to give null words instead of some other shader.
TEST_F(VulkanRenderTargetEdramTest, EveryEmbeddedAndDumpModuleValidates) {
  auto check = [](const shaders::ShaderCode& code, const std::string& name) {
    SCOPED_TRACE(name);
    // An ASSERT inside a lambda returns from the lambda only, so one missing module is reported
    // and the loops go on to check the rest.
    ASSERT_NE(code.words, nullptr);
    const std::vector<std::uint32_t> words(code.words, code.words + code.size_bytes / 4);
    EXPECT_EQ(qel::test::ValidateSpirv(words), "");
  };
  for (std::uint32_t i = 0; i < 9; ++i) {
    for (bool scaled : {false, true}) {
      check(shaders::ResolveCopy(ResolveCopyShaderIndex(i), scaled),
            "resolve " + std::to_string(i) + (scaled ? " scaled" : ""));
    }
  }
  EXPECT_EQ(shaders::ResolveCopy(ResolveCopyShaderIndex::kUnknown, false).words, nullptr);
  for (bool is_64bpp : {false, true}) {
    for (bool scaled : {false, true}) check(shaders::EdramClear(is_64bpp, scaled), "clear");
  }
  // One host depth store module exists for each sample count, indexed by its logarithm: 0, 1 and 2
  // for 1, 2 and 4 samples. Index 3 has none.
  for (std::uint32_t i = 0; i < 3; ++i) check(shaders::HostDepthStore(i), "host depth");
  EXPECT_EQ(shaders::HostDepthStore(3).words, nullptr);

  // Dump modules of every key a render target can have.
  const std::uint32_t color_formats[] = {0, 1, 2, 3, 4, 5, 6, 7, 10, 12, 14, 15};
  for (std::uint32_t samples = 0; samples < 3; ++samples) {
    for (std::uint32_t depth = 0; depth < 2; ++depth) {
      for (std::uint32_t format : color_formats) {
        // The list is the colour formats, but depth targets have just formats 0 and 1. That makes
        // 12 + 2 keys per sample count and 42 modules in all.
        if (depth && format > 1) continue;
        VulkanRenderTargetCache::DumpPipelineKey key;
        key.msaa_samples = samples;
        key.resource_format = format;
        key.is_depth = depth;
        SCOPED_TRACE("dump " + std::to_string(key.key));
        const std::vector<std::uint32_t> spirv = cache().GetDumpShader(key);
        ASSERT_FALSE(spirv.empty());
        EXPECT_EQ(qel::test::ValidateSpirv(spirv), "");
        // Validation alone doesn't show that the driver accepts the module with the dump layout,
        // so a pipeline is made from each key as well.
        EXPECT_NE(cache().GetDumpPipeline(key), VkPipeline(VK_NULL_HANDLE));
      }
    }
  }
}

// Fields of the copy constants.
std::uint32_t EdramInfo(std::uint32_t pitch, std::uint32_t msaa, bool depth, std::uint32_t base,
                        std::uint32_t format, bool is_64bpp, bool fill = false) {
  // From bit 0 up: pitch in tiles (10 bits), sample mode (2), depth flag, base tile (11), format
  // (4), 64 bpp flag, half-pixel fill flag. Nothing is masked, so a base of 2048 would spill into
  // the format. EdramInfo(2, 1, false, 9, 0, false) gives 2 + 0x400 + 0x12000 = 0x12402.
  return pitch | msaa << 10 | std::uint32_t(depth) << 12 | base << 13 | format << 24 |
         std::uint32_t(is_64bpp) << 28 | std::uint32_t(fill) << 29;
}
// x takes 4 bits and y a single bit, so y_div_8 may be 0 or 1 only; the width starts at bit 5 and
// the two scales at bits 16 and 19. CoordinateInfo(1, 1, 3, 1, 1) gives 1 + 0x10 + 0x60 + 0x10000
// + 0x80000 = 0x90071.
std::uint32_t CoordinateInfo(std::uint32_t x_div_8, std::uint32_t y_div_8,
                             std::uint32_t width_div_8, std::uint32_t sx, std::uint32_t sy) {
  return x_div_8 | y_div_8 << 4 | width_div_8 << 5 | sx << 16 | sy << 19;
}
// The bias is signed and kept in 6 bits as two's complement, so it must be masked before the shift
// or its sign bits would run over the swap flag and beyond. -32 becomes 0x20 and 31 becomes 0x1F,
// the two ends of the range, and both have a row in the copy test.
std::uint32_t DestInfo(std::uint32_t endian, std::uint32_t format, int bias = 0,
                       bool swap = false, bool is_3d = false, std::uint32_t slice = 0) {
  return endian | std::uint32_t(is_3d) << 3 | slice << 4 | format << 7 |
         (std::uint32_t(bias) & 0x3F) << 16 | std::uint32_t(swap) << 24;
}
// Pitch and height are in units of 32 texels and the offsets in units of 8, so a pitch value of 2
// means rows of 64 texels. The sample select goes into the bits from 28 up.
std::uint32_t DestCoordinateInfo(std::uint32_t pitch_div_32, std::uint32_t height_div_32,
                                 std::uint32_t x_div_8, std::uint32_t y_div_8,
                                 std::uint32_t select) {
  return pitch_div_32 | height_div_32 << 10 | x_div_8 << 20 | y_div_8 << 24 | select << 28;
}

// One case of the copy test. `index` picks both the shader and the model's behaviour, 0 to 3 being
// the raw copies and 4 to 8 the converting ones. The height is kept beside the constants because
// it reaches the shader only through the dispatch size.
struct CopyRow {
  const char* name;
  std::uint32_t index;
  std::uint32_t scale_x, scale_y;
  qel::test::EdramResolveConstants constants;
  std::uint32_t height_div_8;
};

// Runs each row through the shader and through the CPU model with the same words and constants,
// then compares the whole destination. The rows cover all nine shader indices. In the first row
// the base is tile 2046 and the pitch 2, so pixel rows 8 to 15 lie in tile 2046 and rows 16 to 23
// in tile 2048, which wraps to tile 0.
TEST_F(VulkanRenderTargetEdramTest, ResolveCopiesEqualTheModel) {
  // A rectangle of 3 x 2 8-pixel blocks at (8, 8) of a target whose rows
  // wrap past tile 2047, into a tiled destination at (8, 0).
  const CopyRow rows[] = {
      {"fast 32bpp, red and blue exchanged", 0, 1, 1,
       {EdramInfo(2, 0, false, 2046, 0, false), CoordinateInfo(1, 1, 3, 1, 1),
        DestInfo(0, 6, 0, true), DestCoordinateInfo(2, 2, 1, 0, 0), 256},
       2},
      {"fast 32bpp depth, byte order 2", 0, 1, 1,
       {EdramInfo(3, 1, true, 100, 0, false), CoordinateInfo(2, 0, 3, 1, 1), DestInfo(2, 6),
        DestCoordinateInfo(2, 2, 0, 1, 1), 0},
       2},
      {"fast 32bpp 4x select 2, 10-bit exchange", 1, 1, 1,
       {EdramInfo(2, 2, false, 7, 2, false), CoordinateInfo(0, 1, 3, 1, 1),
        DestInfo(1, 7, 0, true), DestCoordinateInfo(2, 2, 0, 0, 2), 4096},
       2},
      {"fast 32bpp 4x select 5 copies column 0", 1, 1, 1,
       {EdramInfo(2, 2, true, 9, 1, false), CoordinateInfo(1, 0, 3, 1, 1), DestInfo(3, 6),
        DestCoordinateInfo(2, 2, 0, 0, 5), 0},
       2},
      {"fast 32bpp select 4 never averages", 0, 1, 1,
       {EdramInfo(2, 1, false, 9, 0, false), CoordinateInfo(1, 0, 3, 1, 1), DestInfo(0, 6),
        DestCoordinateInfo(2, 2, 0, 0, 4), 0},
       2},
      {"fast 64bpp 2x, byte order 4 reverses 8 bytes", 2, 1, 1,
       {EdramInfo(4, 1, false, 2040, 5, true), CoordinateInfo(1, 1, 3, 1, 1),
        DestInfo(4, 26, 0, true), DestCoordinateInfo(2, 2, 1, 1, 1), 0},
       2},
      {"fast 64bpp 4x select 3, byte order 5", 3, 1, 1,
       {EdramInfo(4, 2, false, 20, 7, true), CoordinateInfo(0, 0, 3, 1, 1), DestInfo(5, 32),
        DestCoordinateInfo(2, 2, 0, 0, 3), 0},
       2},
      {"fast 64bpp 4x select 6 copies sample 0", 3, 1, 1,
       {EdramInfo(4, 2, false, 20, 15, true), CoordinateInfo(0, 0, 3, 1, 1), DestInfo(2, 32),
        DestCoordinateInfo(2, 2, 0, 0, 6), 0},
       2},
      {"full 8bpp blue of 8888", 4, 1, 1,
       {EdramInfo(2, 0, false, 30, 0, false), CoordinateInfo(1, 1, 3, 1, 1),
        DestInfo(2, 2, 0, true), DestCoordinateInfo(2, 2, 1, 0, 0), 512},
       2},
      {"full 8bpp second value of 32_32", 4, 1, 1,
       {EdramInfo(2, 1, false, 30, 15, true), CoordinateInfo(1, 1, 3, 1, 1),
        DestInfo(0, 2, 1, true), DestCoordinateInfo(2, 2, 1, 0, 4), 0},
       2},
      {"full 16bpp 565 of averaged 16_16, byte order 1", 5, 1, 1,
       {EdramInfo(2, 1, false, 40, 4, false), CoordinateInfo(1, 0, 3, 1, 1),
        DestInfo(1, 4, 3), DestCoordinateInfo(2, 2, 0, 0, 4), 0},
       2},
      {"full 16bpp 1555 of 8888", 5, 1, 1,
       {EdramInfo(2, 0, false, 40, 0, false), CoordinateInfo(1, 0, 3, 1, 1),
        DestInfo(0, 3, 0, true), DestCoordinateInfo(2, 2, 0, 0, 0), 0},
       2},
      {"full 16bpp half of 16_16_FLOAT", 5, 1, 1,
       {EdramInfo(2, 0, false, 41, 6, false), CoordinateInfo(1, 0, 3, 1, 1), DestInfo(0, 20),
        DestCoordinateInfo(2, 2, 0, 0, 0), 0},
       2},
      {"full 32bpp 8888 of 7e3 at 4x averaged, byte order 2", 6, 1, 1,
       {EdramInfo(2, 2, false, 50, 3, false), CoordinateInfo(0, 1, 3, 1, 1), DestInfo(2, 6),
        DestCoordinateInfo(2, 2, 1, 1, 6), 0},
       2},
      {"full 32bpp bias -32", 6, 1, 1,
       {EdramInfo(2, 0, false, 60, 14, false), CoordinateInfo(0, 0, 3, 1, 1),
        DestInfo(0, 36, -32), DestCoordinateInfo(2, 2, 0, 0, 0), 0},
       2},
      {"full 32bpp bias 31", 6, 1, 1,
       {EdramInfo(2, 0, false, 60, 14, false), CoordinateInfo(0, 0, 3, 1, 1),
        DestInfo(0, 36, 31), DestCoordinateInfo(2, 2, 0, 0, 0), 0},
       2},
      {"full 32bpp 10_11_11 of 2_10_10_10, 3D slice 2", 6, 1, 1,
       {EdramInfo(2, 0, false, 60, 2, false), CoordinateInfo(0, 0, 3, 1, 1),
        DestInfo(3, 16, 0, false, true, 2), DestCoordinateInfo(2, 2, 0, 0, 0), 0},
       2},
      {"full 32bpp 16_16 of 16_16_16_16 (-1024 and below give -1)", 6, 1, 1,
       {EdramInfo(4, 0, false, 70, 5, true), CoordinateInfo(0, 0, 3, 1, 1), DestInfo(0, 25, 5),
        DestCoordinateInfo(2, 2, 0, 0, 0), 0},
       2},
      {"full 64bpp half of 16_16_16_16_FLOAT, byte order 4", 7, 1, 1,
       {EdramInfo(4, 1, false, 80, 7, true), CoordinateInfo(1, 0, 3, 1, 1),
        DestInfo(4, 32, 0, true), DestCoordinateInfo(2, 2, 0, 0, 5), 0},
       2},
      {"full 64bpp unorm of 8888", 7, 1, 1,
       {EdramInfo(2, 0, false, 80, 0, false), CoordinateInfo(1, 0, 3, 1, 1), DestInfo(2, 26),
        DestCoordinateInfo(2, 2, 0, 0, 0), 0},
       2},
      {"full 128bpp of 32_32, byte order 5", 8, 1, 1,
       {EdramInfo(4, 2, false, 90, 15, true), CoordinateInfo(0, 1, 3, 1, 1), DestInfo(5, 34),
        DestCoordinateInfo(2, 2, 0, 0, 7), 0},
       2},
      {"full 128bpp of 8888, byte order 4", 8, 1, 1,
       {EdramInfo(2, 0, false, 90, 1, false), CoordinateInfo(0, 1, 3, 1, 1),
        DestInfo(4, 34, 0, true), DestCoordinateInfo(2, 2, 0, 0, 0), 0},
       2},
      {"scaled 2x1 fast 32bpp", 0, 2, 1,
       {EdramInfo(2, 0, false, 2046, 0, false), CoordinateInfo(1, 1, 3, 2, 1), DestInfo(2, 6),
        DestCoordinateInfo(2, 2, 1, 0, 0), 0},
       2},
      {"scaled 3x3 half-pixel fill, full 16bpp", 5, 3, 3,
       {EdramInfo(2, 0, false, 10, 0, false, true), CoordinateInfo(1, 1, 3, 3, 3),
        DestInfo(1, 10), DestCoordinateInfo(2, 2, 1, 1, 0), 0},
       2},
      {"scaled 3x3 half-pixel fill, full 32bpp", 6, 3, 3,
       {EdramInfo(2, 0, false, 10, 0, false, true), CoordinateInfo(1, 1, 3, 3, 3),
        DestInfo(0, 6), DestCoordinateInfo(2, 2, 1, 1, 0), 0},
       2},
      {"scaled 2x2 fast 64bpp 4x", 3, 2, 2,
       {EdramInfo(4, 2, false, 5, 5, true), CoordinateInfo(0, 0, 3, 2, 2), DestInfo(1, 26),
        DestCoordinateInfo(2, 2, 0, 0, 1), 0},
       2},
      // A guest group holds 8 texels of each of two rows at 8bpp.
      {"scaled 2x2 full 8bpp", 4, 2, 2,
       {EdramInfo(2, 0, false, 12, 0, false), CoordinateInfo(1, 1, 3, 2, 2), DestInfo(0, 2),
        DestCoordinateInfo(2, 2, 1, 1, 0), 0},
       2},
      {"scaled 3x1 half-pixel fill, full 8bpp of 32_32", 4, 3, 1,
       {EdramInfo(4, 1, false, 14, 15, true, true), CoordinateInfo(0, 1, 3, 3, 1),
        DestInfo(0, 2, 1, true), DestCoordinateInfo(2, 2, 0, 1, 4), 0},
       2},
      {"scaled 1x3 full 8bpp, 3D slice 1", 4, 1, 3,
       {EdramInfo(2, 0, false, 16, 2, false), CoordinateInfo(1, 0, 3, 1, 3),
        DestInfo(0, 2, 0, false, true, 1), DestCoordinateInfo(2, 2, 1, 0, 0), 0},
       2},
  };
  // The destination size at scale 1. A scaled cache writes scale_x * scale_y host texels for each
  // guest texel, so the size is multiplied by both below.
  constexpr std::uint32_t kDestBytes = 256 * 1024;
  // Fill for both the real and the modelled destination. A byte that neither side writes stays
  // equal, and a byte that one side alone writes differs unless the value happens to be this one.
  constexpr std::uint8_t kUntouched = 0xCD;
  std::map<std::uint64_t, std::unique_ptr<VulkanRenderTargetCache>> scaled_caches;
  std::uint32_t seed = 1;
  for (const CopyRow& row : rows) {
    SCOPED_TRACE(row.name);
    VulkanRenderTargetCache* target_cache = &cache();
    if (row.scale_x > 1 || row.scale_y > 1) {
      // The key packs the two scales, so 2 x 1 is 33 and 3 x 3 is 51. Rows with the same scale
      // share a cache rather than allocating another scaled EDRAM buffer each time.
      auto& scaled = scaled_caches[row.scale_x * 16 + row.scale_y];
      if (!scaled) scaled = MakeCache(row.scale_x, row.scale_y);
      ASSERT_NE(scaled, nullptr);
      target_cache = scaled.get();
    }
    // Format and sample size are decoded back out of the packed constants, so the generated words
    // can't disagree with what the shader is told they are.
    const std::uint32_t format = (row.constants.edram_info >> 24) & 0xF;
    const bool is_64bpp = (row.constants.edram_info >> 28) & 1;
    // The count is the chosen cache's own size, which grows with the scale. The seed moves on with
    // each row so that no two rows see the same contents.
    const std::vector<std::uint32_t> words =
        EdramWordsFor(format, is_64bpp, target_cache->edram_buffer_size() / 4, seed++);
    const std::uint32_t dest_size = kDestBytes * row.scale_x * row.scale_y;
    std::vector<std::uint8_t> expected(dest_size, kUntouched);
    qel::test::EdramResolveCopyTexels(words, row.index, row.constants, row.height_div_8, row.scale_x,
                                row.scale_y, expected);

    std::vector<std::uint8_t> result;
    ASSERT_NO_FATAL_FAILURE(RunResolveCopy(*target_cache, row.index, row.constants,
                                           row.height_div_8, row.scale_x, row.scale_y, words,
                                           dest_size, kUntouched, result));
    const std::uint32_t width = ((row.constants.coordinate_info >> 5) & 0x7FF) * 8 * row.scale_x;
    std::size_t mismatches = 0, written = 0;
    for (std::uint32_t i = 0; i < dest_size; ++i) {
      // Counts what the model changed, to guard against a row where both sides write nothing and
      // so agree. A written byte that equals the fill is missed, which is why the bound below is
      // loose.
      if (expected[i] != kUntouched) ++written;
      // The increment runs only for a differing byte, because && stops early. The first eight
      // differences are printed and the rest are just counted, which keeps a broken shader from
      // printing hundreds of thousands of lines.
      if (result[i] != expected[i] && mismatches++ < 8) {
        ADD_FAILURE() << "byte " << i << ": " << int(result[i]) << ", model "
                      << int(expected[i]);
      }
    }
    EXPECT_EQ(mismatches, 0u);
    // The model covers every pixel of the rectangle.
    EXPECT_GT(written, std::size_t(width) * 8 * row.scale_y);
  }
  // RunResolveCopy waited for the queue in each row, so nothing recorded still refers to these
  // caches.
  scaled_caches.clear();
}


// At 8 bits per texel each guest group holds runs of 8 texels from two
// rows; scaled, each run's host texels keep the run's own bytes of the
// host groups. With every sample white in a zeroed destination, every host
// texel of the rectangle is one 0xFF byte of its own, where the model puts
// it.
TEST_F(VulkanRenderTargetEdramTest, ScaledEightBitCopiesGiveEveryHostTexelItsOwnByte) {
  struct Scale {
    std::uint32_t x, y;
  };
  // One scale in both directions, one in x alone and one in y alone, so that swapping the two
  // scales in the address arithmetic can't go unnoticed.
  const Scale kScales[] = {{2, 2}, {3, 1}, {1, 3}};
  constexpr std::uint32_t kDestBytes = 64 * 1024;
  for (const Scale& scale : kScales) {
    SCOPED_TRACE(std::to_string(scale.x) + " x " + std::to_string(scale.y));
    std::unique_ptr<VulkanRenderTargetCache> target_cache = MakeCache(scale.x, scale.y);
    ASSERT_NE(target_cache, nullptr);
    // 4 x 2 blocks of 8 pixels at (0, 0), into a 64 x 32 texture.
    const qel::test::EdramResolveConstants constants = {
        EdramInfo(4, 0, false, 8, 0, false), CoordinateInfo(0, 0, 4, scale.x, scale.y),
        DestInfo(0, 2), DestCoordinateInfo(2, 1, 0, 0, 0), 0};
    constexpr std::uint32_t kHeightDiv8 = 2;
    // All bits set makes each 8888 sample white, whichever channel the 8-bit format picks, so a
    // written texel is 0xFF and stands out from the zeroed destination.
    const std::vector<std::uint32_t> words(target_cache->edram_buffer_size() / 4, 0xFFFFFFFFu);
    const std::uint32_t dest_size = kDestBytes * scale.x * scale.y;
    std::vector<std::uint8_t> expected(dest_size, 0);
    qel::test::EdramResolveCopyTexels(words, 4, constants, kHeightDiv8, scale.x, scale.y,
                                      expected);
    std::vector<std::uint8_t> result;
    ASSERT_NO_FATAL_FAILURE(RunResolveCopy(*target_cache, 4, constants, kHeightDiv8, scale.x,
                                           scale.y, words, dest_size, 0, result));
    // 32 x 16 guest pixels give 64 x 32 = 2048 host texels at 2 x 2 and 1536 at 3 x 1 or 1 x 3. If
    // two texels landed on the same byte, the count of 0xFF bytes would fall short of this; the
    // comparison below then checks that the bytes are in the right places.
    const std::size_t host_texels = std::size_t(32 * scale.x) * (16 * scale.y);
    EXPECT_EQ(std::count(expected.begin(), expected.end(), 0xFF), std::ptrdiff_t(host_texels));
    EXPECT_EQ(std::count(result.begin(), result.end(), 0xFF), std::ptrdiff_t(host_texels));
    std::size_t mismatches = 0;
    for (std::uint32_t i = 0; i < dest_size; ++i) {
      if (result[i] != expected[i] && mismatches++ < 8) {
        ADD_FAILURE() << "byte " << i << ": " << int(result[i]) << ", model "
                      << int(expected[i]);
      }
    }
    EXPECT_EQ(mismatches, 0u);
  }
}


// Fills EDRAM with random words, clears a rectangle with the shader and applies the same clear to
// the CPU copy. Comparing the full buffer then proves both that the rectangle was written and that
// its surroundings were not.
TEST_F(VulkanRenderTargetEdramTest, ClearsWriteExactlyTheirRectangle) {
  struct Row {
    const char* name;
    bool is_64bpp;
    std::uint32_t scale_x, scale_y;
    std::uint32_t edram_info;
    std::uint32_t coordinate_info;
    std::uint32_t height_div_8;
  };
  const Row rows[] = {
      {"32bpp colour 1x, wrapping past tile 2047", false, 1, 1,
       EdramInfo(3, 0, false, 2046, 0, false), CoordinateInfo(1, 1, 4, 1, 1), 3},
      {"32bpp depth 4x exchanges the column halves", false, 1, 1,
       EdramInfo(2, 2, true, 100, 0, false), CoordinateInfo(3, 0, 5, 1, 1), 2},
      {"32bpp depth 2x", false, 1, 1, EdramInfo(2, 1, true, 7, 1, false),
       CoordinateInfo(0, 1, 3, 1, 1), 2},
      {"64bpp never exchanges, depth bit or not", true, 1, 1,
       EdramInfo(4, 1, true, 40, 5, true), CoordinateInfo(1, 0, 3, 1, 1), 2},
      {"32bpp depth scaled 2x2", false, 2, 2, EdramInfo(2, 0, true, 11, 0, false),
       CoordinateInfo(1, 1, 3, 2, 2), 2},
      {"64bpp 4x scaled 3x1", true, 3, 1, EdramInfo(4, 2, false, 2047, 7, true),
       CoordinateInfo(0, 0, 2, 3, 1), 1},
  };
  const auto& dfn = device().functions();
  std::map<std::uint64_t, std::unique_ptr<VulkanRenderTargetCache>> scaled_caches;
  std::uint32_t seed = 100;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    VulkanRenderTargetCache* target_cache = &cache();
    const bool scaled = row.scale_x > 1 || row.scale_y > 1;
    if (scaled) {
      auto& made = scaled_caches[row.scale_x * 16 + row.scale_y];
      if (!made) made = MakeCache(row.scale_x, row.scale_y);
      ASSERT_NE(made, nullptr);
      target_cache = made.get();
    }
    VkPipelineLayout layout;
    {
      const VkDescriptorSetLayout set_layout = target_cache->descriptor_set_layout_storage_buffer();
      // The clear shaders take four dwords, the low and high clear words followed by the EDRAM and
      // coordinate fields, and one descriptor set. The test builds this layout itself, so it must
      // agree with the modules that EdramClear returns.
      VkPushConstantRange range = {VK_SHADER_STAGE_COMPUTE_BIT, 0, 16};
      VkPipelineLayoutCreateInfo info = {};
      info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
      info.setLayoutCount = 1;
      info.pSetLayouts = &set_layout;
      info.pushConstantRangeCount = 1;
      info.pPushConstantRanges = &range;
      ASSERT_EQ(dfn.vkCreatePipelineLayout(device().device(), &info, nullptr, &layout),
                VK_SUCCESS);
    }
    // Scaled and unscaled clears are separate modules, chosen here by the same flag that picked
    // the cache, so module and buffer size belong together.
    const shaders::ShaderCode code = shaders::EdramClear(row.is_64bpp, scaled);
    const VkPipeline pipeline = qel::ui::vulkan::util::CreateComputePipeline(
        &device(), layout, code.words, code.size_bytes);
    ASSERT_NE(pipeline, VkPipeline(VK_NULL_HANDLE));

    // Not const: after the upload took its copy, EdramClearRectangle turns this vector into the
    // expected contents.
    std::vector<std::uint32_t> words = RandomWords(target_cache->edram_buffer_size() / 4, seed++);
    HostBuffer staging, readback;
    ASSERT_TRUE(processor_->BeginSubmission(true));
    UploadEdram(*target_cache, words, staging);
    target_cache->UseEdramBuffer(Usage::kComputeShaderWrite);
    processor_->SubmitBarriers(true);
    processor_->BindExternalComputePipeline(pipeline);
    auto& commands = processor_->deferred_command_buffer();
    const VkDescriptorSet set = target_cache->edram_storage_buffer_descriptor_set();
    commands.CmdVkBindDescriptorSets(VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0,
                                     nullptr);
    // Two words that differ from each other, so a 64 bpp clear that swaps its halves fails the
    // comparison.
    const std::uint32_t low = 0x12345678, high = 0x9ABCDEF0;
    const std::uint32_t constants[4] = {low, high, row.edram_info, row.coordinate_info};
    commands.CmdVkPushConstants(layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(constants),
                                constants);
    const std::uint32_t msaa = (row.edram_info >> 10) & 3;
    // Counted in blocks of 8 samples, since the width field is already divided by 8, and doubled
    // at 4x, where a pixel is two samples wide. In the second row 5 blocks at 4x make 10, and (10
    // + 7) / 8 + 1 dispatches 3 groups across.
    const std::uint32_t samples_x = (((row.coordinate_info >> 5) & 0x7FF) * row.scale_x)
                                    << (msaa >= 2 ? 1 : 0);
    // One more group across than the rectangle needs: nothing past it is
    // written.
    commands.CmdVkDispatch((samples_x + 7) / 8 + 1,
                           (row.height_div_8 * row.scale_y) << (msaa >= 1 ? 1 : 0), 1);
    // Tells the cache that a shader has written the buffer. It has to come between the dispatch
    // and DownloadEdram, whose change of use then has a write to order itself after.
    target_cache->MarkEdramBufferModified(
        VulkanRenderTargetCache::EdramBufferModificationStatus::kModifiedUnordered);
    DownloadEdram(*target_cache, readback);
    Finish();
    readback.Invalidate();

    // Run after the upload, because it changes the words in place. From here on `words` is the
    // model and no longer the input.
    qel::test::EdramClearRectangle(words, row.is_64bpp, low, high, row.edram_info,
                                   row.coordinate_info, row.height_div_8, row.scale_x,
                                   row.scale_y);
    const auto* result = reinterpret_cast<const std::uint32_t*>(readback.mapping);
    std::size_t mismatches = 0, cleared = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
      // Checked on the model's words, so a model that cleared nothing can't pass by agreeing with
      // a shader that did nothing either.
      if (words[i] == low || words[i] == high) ++cleared;
      if (result[i] != words[i] && mismatches++ < 8) {
        ADD_FAILURE() << "dword " << i << ": " << result[i] << ", model " << words[i];
      }
    }
    EXPECT_EQ(mismatches, 0u);
    // samples_x is in blocks of 8, so this asks for at least one full row of samples: 80 in the
    // second row of the table.
    EXPECT_GE(cleared, std::size_t(samples_x) * 8);
    processor_->AwaitAllQueueOperationsCompletion();
    // Vulkan allows destroying a pipeline only once no submitted command uses it, so the queue is
    // idle before the pipeline and its layout go.
    dfn.vkDestroyPipeline(device().device(), pipeline, nullptr);
    dfn.vkDestroyPipelineLayout(device().device(), layout, nullptr);
  }
}

using qel::graphics::xenos::MsaaSamples;

// Clears a whole render target to `a` and host pixel column 5 to `b`
// through a render pass, leaving it an attachment.
void ClearTarget(qel::test::TestCommandProcessor& processor, VulkanRenderTargetCache& cache,
                 VulkanRenderTargetCache::VulkanRenderTarget& target, const VkClearValue& a,
                 const VkClearValue& b) {
  const RenderTargetCache::RenderTargetKey key = target.key();
  VulkanRenderTargetCache::RenderPassKey pass_key;
  pass_key.msaa_samples = key.msaa_samples;
  // Slot 0 is the depth target and slots 1 to 4 are the colour targets. The used mask follows the
  // same order, so 1 means depth alone and 2 means colour target 0 alone.
  const RenderTargetCache::RenderTarget* targets[5] = {};
  if (key.is_depth) {
    pass_key.depth_and_color_used = 1;
    pass_key.depth_format = key.resource_format;
    targets[0] = &target;
  } else {
    pass_key.depth_and_color_used = 2;
    pass_key.set_color_format(0,
                              qel::graphics::xenos::ColorRenderTargetFormat(key.resource_format));
    targets[1] = &target;
  }
  const VkRenderPass pass = cache.GetHostRenderTargetsRenderPass(pass_key);
  ASSERT_NE(pass, VkRenderPass(VK_NULL_HANDLE));
  // The framebuffer is looked up by the pass key, the pitch and the target pointers; DrawPerSample
  // repeats the lookup with the same values to learn its extent.
  const VulkanRenderTargetCache::Framebuffer* framebuffer =
      cache.GetHostRenderTargetsFramebuffer(pass_key, key.pitch_tiles_at_32bpp, targets);
  ASSERT_NE(framebuffer, nullptr);
  const VkImageAspectFlags aspect =
      key.is_depth ? VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)
                   : VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT);
  const VkPipelineStageFlags stage =
      key.is_depth ? VkPipelineStageFlags(VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
                                          VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT)
                   : VkPipelineStageFlags(VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
  const VkAccessFlags access =
      key.is_depth ? VkAccessFlags(VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                                   VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT)
                   : VkAccessFlags(VK_ACCESS_COLOR_ATTACHMENT_READ_BIT |
                                   VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT);
  const VkImageLayout layout = key.is_depth ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL
                                            : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  // From the target's last recorded use, if any.
  const VkPipelineStageFlags previous_stage = target.current_stage_mask()
                                                  ? target.current_stage_mask()
                                                  : VkPipelineStageFlags(VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT);
  processor.PushImageMemoryBarrier(target.image(), {aspect, 0, 1, 0, 1}, previous_stage, stage,
                                   target.current_access_mask(), access, target.current_layout(),
                                   layout);
  // Must follow the barrier above, which reads the old stage, access and layout from the target.
  // Done first, it would make the barrier start from the new state and skip the real transition.
  target.SetUsage(stage, access, layout);
  // Submits the queued transition and then enters the pass, since the layout change has to happen
  // before the pass starts using the image as an attachment.
  processor.SubmitBarriersAndEnterRenderTargetCacheRenderPass(
      pass, framebuffer, key.is_depth ? target.view_depth_stencil() : target.view_depth_color(),
      key.is_depth);
  VkClearAttachment clear = {};
  clear.aspectMask = aspect;
  VkClearRect rect = {};
  rect.layerCount = 1;
  // The extent comes from the framebuffer, so the whole attachment gets `a`, including any part
  // outside the tiles that a test later dumps.
  rect.rect.extent = framebuffer->host_extent;
  clear.clearValue = a;
  auto& commands = processor.deferred_command_buffer();
  commands.CmdVkClearAttachments(1, &clear, 1, &rect);
  clear.clearValue = b;
  // The second clear overlaps the first, and clears within a pass apply in recording order, so
  // column 5 ends up with `b`. A single odd column reveals swapped or shifted columns that a
  // uniform image would hide. At 4x it covers sample columns 10 and 11.
  rect.rect.offset = {5, 0};
  rect.rect.extent = {1, framebuffer->host_extent.height};
  // The pass is left open on purpose, so that DrawPerSample can go on drawing into the same
  // attachments.
  commands.CmdVkClearAttachments(1, &clear, 1, &rect);
}

// Clears a one-tile target of each row's format to two known values, dumps it into random EDRAM
// and expects the tile's 1280 dwords to hold the guest encoding of those values and the rest to be
// unchanged.
TEST_F(VulkanRenderTargetEdramTest, DumpsStoreTheGuestWordsOfEveryFormat) {
  auto color = [](float r, float g, float b, float a) {
    VkClearValue value = {};
    value.color.float32[0] = r;
    value.color.float32[1] = g;
    value.color.float32[2] = b;
    value.color.float32[3] = a;
    return value;
  };
  auto depth = [](float d, std::uint32_t stencil) {
    VkClearValue value = {};
    value.depthStencil = {d, stencil};
    return value;
  };
  // Scales by 32767 and keeps the low 16 bits of the rounded integer. For -1.0 that is -32767, or
  // 0x8001; 0x8000 is never produced from values in [-1, 1].
  auto snorm = [](float c) { return std::uint32_t(std::int32_t(std::nearbyint(c * 32767.0f))) & 0xFFFF; };
  auto half = [](float c) { return qel::test::EdramFloatToHalf(c); };
  auto bits = [](float c) { return std::bit_cast<std::uint32_t>(c); };
  // The guest words of a clear value, from the model's packing.
  auto words_of = [&](std::uint32_t format, bool is_depth,
                      const VkClearValue& v) -> std::array<std::uint32_t, 2> {
    const float* c = v.color.float32;
    if (is_depth) {
      // The stencil takes the low 8 bits and the 24-bit depth lies above it. For format 1 the host
      // value is doubled before packing, so a cleared host depth of 0.25 is modelled as guest
      // depth 0.5.
      return {(v.depthStencil.stencil & 0xFF) |
                  // Float24 host depth is kept halved.
                  qel::test::EdramStoredDepth(
                      format == 1 ? 2.0f * v.depthStencil.depth : v.depthStencil.depth,
                      format == 1)
                      << 8,
              0};
    }
    switch (format) {
      case 0:
        return qel::test::EdramPackColor({c[0], c[1], c[2], c[3]}, 0x60);
      case 1:
        return qel::test::EdramPackColor({c[0], c[1], c[2], c[3]}, 0x61);
      case 2:
        return qel::test::EdramPackColor({c[0], c[1], c[2], c[3]}, 0x62);
      case 3:
        return qel::test::EdramPackColor({c[0], c[1], c[2], c[3]}, 0x43);
      case 4:
        // Formats of 32 bits leave the second word 0. It isn't used for them, as the comparison
        // stores value[1] only for 64 bpp formats.
        return {snorm(c[0]) | snorm(c[1]) << 16, 0};
      case 5:
        return {snorm(c[0]) | snorm(c[1]) << 16, snorm(c[2]) | snorm(c[3]) << 16};
      case 6:
        return {half(c[0]) | half(c[1]) << 16, 0};
      case 7:
        return {half(c[0]) | half(c[1]) << 16, half(c[2]) | half(c[3]) << 16};
      default:
        // Formats 14 and 15 keep the float bits as they are, with no rounding or clamping. Format
        // 14 uses just the first of the two words.
        return {bits(c[0]), bits(c[1])};
    }
  };
  struct Row {
    const char* name;
    std::uint32_t format;
    MsaaSamples samples;
    bool is_depth;
    VkClearValue a, b;
  };
  const Row rows[] = {
      {"8888", 0, MsaaSamples::k1X, false, color(1, 0, 0.5f, 0.25f), color(0, 1, 0.75f, 1)},
      {"8888 2x", 0, MsaaSamples::k2X, false, color(1, 0, 0.5f, 0.25f), color(0, 1, 0.75f, 1)},
      {"gamma: linear 1.0 is 255", 1, MsaaSamples::k1X, false,
       color(1, 0, 13107.0f / 65535, 39321.0f / 65535), color(0, 1, 1, 0)},
      // Values the host's 8-bit storage of the format holds exactly.
      {"2_10_10_10", 2, MsaaSamples::k1X, false, color(1, 0, 128.0f / 255, 64.0f / 255),
       color(0, 1, 192.0f / 255, 1)},
      {"2_10_10_10_FLOAT", 3, MsaaSamples::k1X, false, color(1, -1, 0.5f, 0.25f),
       color(4, 0.125f, 31, 1)},
      {"16_16: -1.0 is 0x8001", 4, MsaaSamples::k1X, false, color(1, -1, 0, 0),
       color(-1, 1, 0, 0)},
      {"16_16_16_16", 5, MsaaSamples::k1X, false, color(1, -1, 1, -1), color(-1, 1, -1, 1)},
      {"16_16_FLOAT", 6, MsaaSamples::k1X, false, color(1, -1, 0, 0), color(0.5f, 2, 0, 0)},
      {"16_16_16_16_FLOAT 4x", 7, MsaaSamples::k4X, false, color(1, -1, 0.5f, 0.25f),
       color(2, 4, -8, 16)},
      {"32_FLOAT 4x", 14, MsaaSamples::k4X, false, color(0.375f, 0, 0, 0), color(-3, 0, 0, 0)},
      {"32_32_FLOAT", 15, MsaaSamples::k1X, false, color(0.375f, -2, 0, 0), color(7, 9, 0, 0)},
      {"D24S8: x 5 at 45", 0, MsaaSamples::k1X, true, depth(0.5f, 0x5A), depth(0.25f, 0xA5)},
      {"D24S8 2x", 0, MsaaSamples::k2X, true, depth(0.5f, 0x5A), depth(1, 0xA5)},
      // Float24 host depth is kept in [0, 0.5].
      {"D24FS8 4x", 1, MsaaSamples::k4X, true, depth(0.5f, 0x11), depth(0.125f, 0xEE)},
      {"D24FS8 small", 1, MsaaSamples::k1X, true, depth(0.00001f, 0x22), depth(0.25f, 0xDD)},
      // Past the halved range: doubled to 1.5, and 1.0 saturating.
      {"D24FS8 above 0.5", 1, MsaaSamples::k1X, true, depth(0.75f, 0x33), depth(1.0f, 0xCC)},
      // Clamped to [0, 31.875] with -0 as +0; alpha to [0, 1].
      {"2_10_10_10_FLOAT clamps", 3, MsaaSamples::k1X, false, color(-0.0f, 1000, -5, 2),
       color(31.875f, 0.0625f, 0.000001f, -1)},
  };
  std::uint32_t seed = 200;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A base away from tile 0 makes a dump that ignores the base write to the wrong tile, where
    // the comparison finds it.
    const std::uint32_t base = 300;
    RenderTargetCache::RenderTargetKey key;
    key.base_tiles = base;
    key.pitch_tiles_at_32bpp = 1;
    key.msaa_samples = std::uint32_t(row.samples);
    key.is_depth = row.is_depth;
    key.resource_format = row.format;
    // CreateRenderTarget hands back a raw pointer, and the test takes ownership of it. The target
    // isn't reached through an update or a restore here, so the dump is bound and dispatched by
    // hand instead of through DumpRenderTargets.
    std::unique_ptr<RenderTargetCache::RenderTarget> owned(cache().CreateRenderTarget(key));
    ASSERT_NE(owned, nullptr);
    auto& target = static_cast<VulkanRenderTargetCache::VulkanRenderTarget&>(*owned);
    const VulkanRenderTargetCache::DumpPipelineKey dump_key(key);
    const VkPipeline pipeline = cache().GetDumpPipeline(dump_key);
    ASSERT_NE(pipeline, VkPipeline(VK_NULL_HANDLE));

    std::vector<std::uint32_t> words = RandomWords(kEdramBytes / 4, seed++);
    HostBuffer staging, readback;
    ASSERT_TRUE(processor_->BeginSubmission(true));
    UploadEdram(cache(), words, staging);
    ClearTarget(*processor_, cache(), target, row.a, row.b);
    // Takes the image from the attachment state recorded by ClearTarget to a layout that the dump
    // shader can sample. Depth targets name both aspects, because the dump needs the stencil bits
    // too.
    processor_->PushImageMemoryBarrier(
        target.image(),
        {row.is_depth ? VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)
                      : VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT),
         0, 1, 0, 1},
        target.current_stage_mask(), VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
        target.current_access_mask(), VK_ACCESS_SHADER_READ_BIT, target.current_layout(),
        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    cache().UseEdramBuffer(Usage::kComputeShaderWrite);
    processor_->SubmitBarriers(true);
    processor_->BindExternalComputePipeline(pipeline);
    const VkPipelineLayout layout = cache().dump_pipeline_layout(row.is_depth);
    // Set 0 is the EDRAM buffer that is written, set 1 the target's image as source. The layout
    // was chosen by row.is_depth to suit the kind of source set.
    const VkDescriptorSet sets[] = {cache().edram_storage_buffer_descriptor_set(),
                                    target.GetDescriptorSetTransferSource()};
    auto& commands = processor_->deferred_command_buffer();
    commands.CmdVkBindDescriptorSets(VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 2, sets, 0,
                                     nullptr);
    const bool is_64bpp = dump_key.is_64bpp();
    // A pitch of 1 tile at 32 bpp is 2 tiles at 64 bpp, hence the 2 in the field at bit 10. The
    // second dword holds the base twice, in its low bits and again from bit 12.
    const std::uint32_t constants[2] = {1u | (is_64bpp ? 2u : 1u) << 10, base | base << 12};
    commands.CmdVkPushConstants(layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(constants),
                                constants);
    // A group is 40 samples wide and 16 high, so one tile takes 2 groups at 32 bpp (80 samples)
    // and 1 at 64 bpp (40 samples).
    commands.CmdVkDispatch(is_64bpp ? 1 : 2, 1, 1);
    cache().MarkEdramBufferModified(
        VulkanRenderTargetCache::EdramBufferModificationStatus::kModifiedUnordered);
    DownloadEdram(cache(), readback);
    Finish();
    readback.Invalidate();

    const auto a = words_of(row.format, row.is_depth, row.a);
    const auto b = words_of(row.format, row.is_depth, row.b);
    const std::uint32_t tile_width = is_64bpp ? 40 : 80;
    for (std::uint32_t y = 0; y < 16; ++y) {
      for (std::uint32_t x = 0; x < tile_width; ++x) {
        // Only 4x puts two samples side by side, so guest column 10 or 11 belongs to host pixel 5
        // there. At 2x the samples are stacked vertically and the column is already the pixel.
        const std::uint32_t pixel_x = row.samples == MsaaSamples::k4X ? x >> 1 : x;
        const auto& value = pixel_x == 5 ? b : a;
        // The model's address function takes the depth flag because 32 bpp depth swaps the two
        // halves of a tile's columns: column 5 is stored at 45, as the D24S8 row's name says.
        const std::uint32_t address =
            qel::test::EdramSampleAddress(x, y, is_64bpp, base, 1, row.is_depth, 1, 1);
        words[address] = value[0];
        if (is_64bpp) words[address + 1] = value[1];
      }
    }
    const auto* result = reinterpret_cast<const std::uint32_t*>(readback.mapping);
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (result[i] != words[i] && mismatches++ < 6) {
        ADD_FAILURE() << "dword " << i << " (tile " << i / 1280 << ", column " << i % 80
                      << "): " << std::hex << result[i] << ", expected " << words[i];
      }
    }
    EXPECT_EQ(mismatches, 0u);
    processor_->AwaitAllQueueOperationsCompletion();
    // The target goes before the cache's own objects are cleared, and after the wait, so that
    // neither the GPU nor the cache still uses it.
    owned.reset();
    cache().ClearCache();
  }
}

// Command numbers as DecodeDeferredCommands reports them. They mirror the numbering of the
// deferred command buffer and must change together with it.
constexpr std::uint32_t kDispatchCommand = 13;
constexpr std::uint32_t kCopyBufferCommand = 9;

// Picks the group counts out of the decoded stream, in recording order. The x, y and z counts are
// three dwords at byte offsets 0, 4 and 8 of the command's arguments.
std::vector<std::array<std::uint32_t, 3>> RecordedDispatches(
    const qel::test::DecodedDeferredCommands& decoded) {
  std::vector<std::array<std::uint32_t, 3>> dispatches;
  for (const auto& command : decoded.commands) {
    if (command.id == kDispatchCommand) {
      dispatches.push_back({command.At<std::uint32_t>(0), command.At<std::uint32_t>(4),
                            command.At<std::uint32_t>(8)});
    }
  }
  return dispatches;
}

// The bytes of the first EDRAM snapshot record of a trace, empty without
// one.
std::vector<std::uint8_t> TraceSnapshot(const std::filesystem::path& path) {
  const qel::test::TraceFile trace = qel::test::ReadTraceFile(path);
  EXPECT_TRUE(trace.ok) << trace.error;
  for (const auto& record : trace.records) {
    // Returns the first match in its decoded form, so the caller compares plain EDRAM bytes
    // whatever encoding the trace file uses.
    if (record.type == std::uint32_t(qel::graphics::TraceCommandType::kEdramSnapshot)) {
      return record.decoded;
    }
  }
  return {};
}

std::vector<std::uint8_t> RandomSnapshot(std::uint32_t seed) {
  const std::vector<std::uint32_t> words = RandomWords(kEdramBytes / 4, seed);
  std::vector<std::uint8_t> bytes(kEdramBytes);
  // The bytes are the random words in host order, so a test can copy them back into dwords and
  // index them by tile.
  std::memcpy(bytes.data(), words.data(), kEdramBytes);
  return bytes;
}

// A cache with any scaling must refuse both directions of snapshot handling: restoring records
// nothing and makes no targets, and starting a download returns false. Completing a download that
// was never started must leave the trace without a snapshot record.
TEST_F(VulkanRenderTargetEdramTest, SnapshotsNeedScaleOne) {
  std::unique_ptr<VulkanRenderTargetCache> scaled = MakeCache(2, 1);
  ASSERT_NE(scaled, nullptr);
  const std::vector<std::uint8_t> snapshot = RandomSnapshot(7);
  ASSERT_TRUE(processor_->BeginSubmission(true));
  // The length of the command stream serves as a fingerprint: if it is the same after a call, that
  // call recorded nothing.
  const std::size_t recorded = processor_->deferred_command_buffer().words().size();
  EXPECT_FALSE(scaled->InitializeTraceSubmitDownloads());
  scaled->RestoreEdramSnapshot(snapshot.data());
  EXPECT_EQ(processor_->deferred_command_buffer().words().size(), recorded);
  EXPECT_TRUE(scaled->render_targets().empty());
  // No snapshot at all: refused with an error, nothing recorded.
  {
    qel::test::LogCapture log;
    cache().RestoreEdramSnapshot(nullptr);
    EXPECT_EQ(log.Count(spdlog::level::err, "VulkanRenderTargetCache: No EDRAM snapshot to restore"),
              1);
    EXPECT_EQ(processor_->deferred_command_buffer().words().size(), recorded);
    EXPECT_TRUE(cache().render_targets().empty());
  }
  qel::test::TempDir folder;
  ASSERT_TRUE(processor_->trace_writer().Open(folder / "scaled.qtr", 0x12345678));
  scaled->InitializeTraceCompleteDownloads();
  processor_->trace_writer().Close();
  EXPECT_TRUE(TraceSnapshot(folder / "scaled.qtr").empty());
  Finish();
}

// A round trip. Restoring puts the snapshot into a render target, the trace download dumps that
// target back through the buffer, and the record in the trace file must equal the original byte
// for byte.
TEST_F(VulkanRenderTargetEdramTest, RestoreThenTraceDownloadGivesTheSnapshotBack) {
  const std::vector<std::uint8_t> snapshot = RandomSnapshot(8);
  ASSERT_TRUE(processor_->BeginSubmission(true));
  cache().RestoreEdramSnapshot(snapshot.data());
  // One k_32_FLOAT target 1280 x 2048 owns all of EDRAM.
  ASSERT_EQ(cache().render_targets().size(), 1u);
  const RenderTargetCache::RenderTargetKey key = cache().render_targets().begin()->first;
  EXPECT_EQ(key.base_tiles, 0u);
  EXPECT_EQ(key.pitch_tiles_at_32bpp, 16u);
  EXPECT_EQ(key.msaa_samples, 0u);
  EXPECT_FALSE(key.is_depth);
  EXPECT_EQ(key.resource_format, 14u);
  // A pitch of 16 tiles is 1280 samples, and 2048 rows are 128 rows of tiles, so 16 * 128 = 2048
  // tiles. No range may be left with another owner.
  for (const auto& range : cache().ownership_ranges()) EXPECT_EQ(range.second.owner, key);
  // The download must come from the target, not from what the buffer
  // held.
  HostBuffer zeros;
  UploadEdram(cache(), std::vector<std::uint32_t>(kEdramBytes / 4, 0), zeros);

  const std::size_t before = processor_->deferred_command_buffer().words().size();
  ASSERT_TRUE(cache().InitializeTraceSubmitDownloads());
  // A view into the live command stream starting where this step began. It is decoded before more
  // commands are recorded, as recording could move the storage it points into.
  const std::span<const std::uint64_t> recorded(
      processor_->deferred_command_buffer().words().data() + before,
      processor_->deferred_command_buffer().words().size() - before);
  const auto decoded = qel::test::DecodeDeferredCommands(recorded);
  // All 2048 tiles in one row: 2 workgroups per tile, then the copy.
  const auto dispatches = RecordedDispatches(decoded);
  ASSERT_EQ(dispatches.size(), 1u);
  EXPECT_EQ(dispatches[0], (std::array<std::uint32_t, 3>{4096, 1, 1}));
  const auto ids = decoded.ids();
  // The search for the copy starts at the dispatch, so the test also proves the order: a copy
  // recorded ahead of the dump would download stale contents.
  const auto dispatch_at = std::find(ids.begin(), ids.end(), kDispatchCommand);
  EXPECT_NE(std::find(dispatch_at, ids.end(), kCopyBufferCommand), ids.end());

  // Waits for the submission that holds the dump and the copy. The completion below reads the
  // downloaded bytes on the CPU, so it may run only after the GPU has written them; this takes the
  // place of Finish here.
  processor_->CheckSubmissionFenceAndDeviceLoss(processor_->GetCurrentSubmission());
  qel::test::TempDir folder;
  ASSERT_TRUE(processor_->trace_writer().Open(folder / "edram.qtr", 0x12345678));
  cache().InitializeTraceCompleteDownloads();
  processor_->trace_writer().Close();
  const std::vector<std::uint8_t> downloaded = TraceSnapshot(folder / "edram.qtr");
  ASSERT_EQ(downloaded.size(), snapshot.size());
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < snapshot.size(); ++i) {
    if (downloaded[i] != snapshot[i] && mismatches++ < 6) {
      ADD_FAILURE() << "byte " << i << " (tile " << i / 5120 << ")";
    }
  }
  EXPECT_EQ(mismatches, 0u);
  // The completion released the download: a second completion writes no
  // second snapshot.
  ASSERT_TRUE(processor_->trace_writer().Open(folder / "again.qtr", 0x12345678));
  cache().InitializeTraceCompleteDownloads();
  processor_->trace_writer().Close();
  EXPECT_TRUE(TraceSnapshot(folder / "again.qtr").empty());
}

// Dumps parts of a target that owns all of EDRAM and checks both the recorded group counts and
// which tiles arrive. The base, row length, row count and pitch are in tiles: base 5 with 3 tiles
// in each of 2 rows at pitch 16 covers 5 to 7 and 21 to 23.
TEST_F(VulkanRenderTargetEdramTest, DumpRangesSplitAndWrap) {
  const std::vector<std::uint8_t> snapshot = RandomSnapshot(9);
  std::vector<std::uint32_t> snapshot_words(kEdramBytes / 4);
  std::memcpy(snapshot_words.data(), snapshot.data(), kEdramBytes);
  struct Row {
    const char* name;
    std::uint32_t base, row_length, rows, pitch;
    // Two groups across per 32 bpp tile and one down per tile row, so 3 x 2 tiles give 6 x 2. A
    // range that passes tile 2047 is split at the wrap: 4 tiles from 2046 become two dispatches of
    // 2 tiles, 4 groups each.
    std::vector<std::array<std::uint32_t, 3>> dispatches;
    std::vector<std::uint32_t> tiles;  // dumped
  };
  const Row rows[] = {
      {"3 x 2 tiles", 5, 3, 2, 16, {{6, 2, 1}}, {5, 6, 7, 21, 22, 23}},
      {"past tile 2047 wraps to tile 0", 2046, 4, 1, 2048, {{4, 1, 1}, {4, 1, 1}},
       {2046, 2047, 0, 1}},
      {"4 rows of 6 in rows of 8", 18, 6, 4, 8, {{12, 4, 1}},
       {18, 19, 20, 21, 22, 23, 26, 27, 28, 29, 30, 31, 34, 35, 36, 37, 38, 39, 42, 43, 44, 45, 46,
        47}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HostBuffer zeros, readback;
    ASSERT_TRUE(processor_->BeginSubmission(true));
    cache().RestoreEdramSnapshot(snapshot.data());
    // The buffer is zeroed after the restore, so a non-zero tile in the readback can only have
    // come from the dump and not from the restore's own traffic through the buffer.
    UploadEdram(cache(), std::vector<std::uint32_t>(kEdramBytes / 4, 0), zeros);
    const std::size_t before = processor_->deferred_command_buffer().words().size();
    EXPECT_TRUE(cache().DumpRenderTargets(row.base, row.row_length, row.rows, row.pitch));
    const std::span<const std::uint64_t> recorded(
        processor_->deferred_command_buffer().words().data() + before,
        processor_->deferred_command_buffer().words().size() - before);
    EXPECT_EQ(RecordedDispatches(qel::test::DecodeDeferredCommands(recorded)), row.dispatches);
    DownloadEdram(cache(), readback);
    Finish();
    readback.Invalidate();
    std::vector<std::uint32_t> expected(kEdramBytes / 4, 0);
    for (std::uint32_t tile : row.tiles) {
      // Each tile lies at the same offset in the snapshot and in EDRAM, 1280 dwords or 5120 bytes
      // apiece, so whole tiles can be copied without regard to sample order.
      std::memcpy(&expected[tile * 1280], &snapshot_words[tile * 1280], 5120);
    }
    const auto* result = reinterpret_cast<const std::uint32_t*>(readback.mapping);
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (result[i] != expected[i] && mismatches++ < 6) {
        ADD_FAILURE() << "dword " << i << " (tile " << i / 1280 << ")";
      }
    }
    EXPECT_EQ(mismatches, 0u);
  }
  // Nothing owned by a target: nothing recorded, and true.
  ASSERT_TRUE(processor_->BeginSubmission(true));
  cache().ClearCache();
  Finish();
}

// Makes the creation of a dump pipeline fail and checks that the dump returns false, records no
// dispatch and logs the failure once, and that the trace download then gives up with an error of
// its own.
TEST_F(VulkanRenderTargetEdramTest, AFailedDumpPipelineSkipsItsRectangle) {
  // A cache of its own holds no dump pipeline yet, so the first dump really has to create one.
  std::unique_ptr<VulkanRenderTargetCache> other = MakeCache(1, 1);
  ASSERT_NE(other, nullptr);
  const std::vector<std::uint8_t> snapshot = RandomSnapshot(10);
  qel::test::VulkanStandIn& stand_in = qel::test::VulkanStandIn::Get();
  qel::test::LogCapture log;
  ASSERT_TRUE(processor_->BeginSubmission(true));
  other->RestoreEdramSnapshot(snapshot.data());
  ASSERT_EQ(other->render_targets().size(), 1u);
  // The count is read after the restore, so pipelines that the restore created are already
  // included, and the very next creation is the one that fails.
  stand_in.InjectResult("vkCreateComputePipelines", stand_in.Uses("vkCreateComputePipelines") + 1,
                        VK_ERROR_OUT_OF_DEVICE_MEMORY);
  const std::size_t before = processor_->deferred_command_buffer().words().size();
  EXPECT_FALSE(other->DumpRenderTargets(0, 16, 1, 16));
  // The second call must fail too and without a second log line. The injected error hits one
  // creation only, so a retry would succeed and return true; a false result shows that the failure
  // was remembered.
  EXPECT_FALSE(other->DumpRenderTargets(0, 16, 1, 16));
  const std::span<const std::uint64_t> recorded(
      processor_->deferred_command_buffer().words().data() + before,
      processor_->deferred_command_buffer().words().size() - before);
  EXPECT_TRUE(RecordedDispatches(qel::test::DecodeDeferredCommands(recorded)).empty());
  EXPECT_EQ(log.Count(spdlog::level::err,
                      "VulkanRenderTargetCache: Failed to create a render target dumping pipeline "
                      "for 1-sample render targets with format k_32_FLOAT"),
            1);
  EXPECT_FALSE(other->InitializeTraceSubmitDownloads());
  EXPECT_EQ(log.Count(spdlog::level::err,
                      "VulkanRenderTargetCache: Failed to dump host render targets for trace"),
            1);
  // The submission still holds the restore's commands, so it is finished before the cache that
  // owns their resources is destroyed.
  Finish();
  other.reset();
}

// Starts a trace after a target was changed on the host, with the buffer still holding older data.
// The snapshot in the trace must show the cleared values, which proves that the processor dumps
// the targets instead of saving the buffer as it stands.
TEST_F(VulkanRenderTargetEdramTest, TraceStartWritesTheClearedTargetsWords) {
  const std::vector<std::uint8_t> snapshot = RandomSnapshot(11);
  ASSERT_TRUE(processor_->BeginSubmission(true));
  cache().RestoreEdramSnapshot(snapshot.data());
  ASSERT_EQ(cache().render_targets().size(), 1u);
  auto& target = static_cast<VulkanRenderTargetCache::VulkanRenderTarget&>(
      *cache().render_targets().begin()->second);
  VkClearValue a = {}, b = {};
  a.color.float32[0] = 0.375f;
  b.color.float32[0] = -3.0f;
  ClearTarget(*processor_, cache(), target, a, b);
  qel::test::TempDir folder;
  ASSERT_TRUE(processor_->trace_writer().Open(folder / "start.qtr", 0x12345678));
  // The processor does the whole sequence in this call, dump, wait and write, so the test ends no
  // submission itself and can close the file straight away.
  processor_->InitializeTrace();
  processor_->trace_writer().Close();
  const std::vector<std::uint8_t> downloaded = TraceSnapshot(folder / "start.qtr");
  ASSERT_EQ(downloaded.size(), std::size_t(kEdramBytes));
  std::vector<std::uint32_t> model(kEdramBytes / 4);
  for (std::uint32_t y = 0; y < 2048; ++y) {
    for (std::uint32_t x = 0; x < 1280; ++x) {
      // With base 0 and a pitch of 16 tiles, the 1280 x 2048 samples map onto each dword of EDRAM,
      // so the model has no gaps and its initial zeros are all replaced.
      model[qel::test::EdramSampleAddress(x, y, false, 0, 16, false, 1, 1)] =
          std::bit_cast<std::uint32_t>(x == 5 ? b.color.float32[0] : a.color.float32[0]);
    }
  }
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < model.size(); ++i) {
    std::uint32_t word;
    std::memcpy(&word, &downloaded[i * 4], 4);
    if (word != model[i] && mismatches++ < 6) ADD_FAILURE() << "dword " << i;
  }
  EXPECT_EQ(mismatches, 0u);
}

// The value per_sample.frag gives host sample `sample` of pixel (x, y).
float PerSampleValue(std::uint32_t x, std::uint32_t y, std::uint32_t sample) {
  // The three terms have separate ranges, so a value identifies its pixel and sample as long as x
  // is below 1024 and y below 64. The sums are multiples of 1/1048576 below 0.5 for the sizes used
  // here, which a float holds exactly, and they also stay inside the halved float24 depth range.
  return float(sample + 1) * 0.0625f + float(x) / 16384.0f + float(y) / 1048576.0f;
}

// Clears the target, then draws per_sample.frag over it in the same pass.
void DrawPerSample(qel::test::TestCommandProcessor& processor, VulkanRenderTargetCache& cache,
                   VulkanRenderTargetCache::VulkanRenderTarget& target, VkPipeline& pipeline_out,
                   VkPipelineLayout& layout_out) {
  const qel::ui::vulkan::VulkanDevice& vulkan_device = *processor.GetVulkanDevice();
  const auto& dfn = vulkan_device.functions();
  const RenderTargetCache::RenderTargetKey key = target.key();
  VkClearValue zero = {};
  // Clears colour, or depth and stencil, to zero and leaves the pass open for the draw. The
  // stencil of 0 matters later: the expected depth words have empty low 8 bits.
  ClearTarget(processor, cache, target, zero, zero);
  // Built with the same fields as in ClearTarget, because the pipeline must be compatible with the
  // pass that is already open.
  VulkanRenderTargetCache::RenderPassKey pass_key;
  pass_key.msaa_samples = key.msaa_samples;
  if (key.is_depth) {
    pass_key.depth_and_color_used = 1;
    pass_key.depth_format = key.resource_format;
  } else {
    pass_key.depth_and_color_used = 2;
    pass_key.set_color_format(0,
                              qel::graphics::xenos::ColorRenderTargetFormat(key.resource_format));
  }
  const VkRenderPass pass = cache.GetHostRenderTargetsRenderPass(pass_key);
  VkShaderModule modules[2] = {};
  // The full-screen vertex shader serves both kinds. The fragment shader differs, since a depth
  // target takes the value as fragment depth and a colour target as output colour.
  const std::uint32_t* codes[2] = {nrhi_fullscreen_vs,
                                   key.is_depth ? per_sample_depth_fs : per_sample_color_fs};
  const std::size_t sizes[2] = {sizeof(nrhi_fullscreen_vs),
                                key.is_depth ? sizeof(per_sample_depth_fs)
                                             : sizeof(per_sample_color_fs)};
  for (int i = 0; i < 2; ++i) {
    VkShaderModuleCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    info.codeSize = sizes[i];
    info.pCode = codes[i];
    ASSERT_EQ(dfn.vkCreateShaderModule(vulkan_device.device(), &info, nullptr, &modules[i]),
              VK_SUCCESS);
  }
  VkPipelineLayoutCreateInfo layout_info = {};
  layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  ASSERT_EQ(dfn.vkCreatePipelineLayout(vulkan_device.device(), &layout_info, nullptr, &layout_out),
            VK_SUCCESS);
  VkPipelineShaderStageCreateInfo stages[2] = {};
  for (int i = 0; i < 2; ++i) {
    stages[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[i].stage = i ? VK_SHADER_STAGE_FRAGMENT_BIT : VK_SHADER_STAGE_VERTEX_BIT;
    stages[i].module = modules[i];
    stages[i].pName = "main";
  }
  VkPipelineVertexInputStateCreateInfo vertex_input = {};
  vertex_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
  VkPipelineInputAssemblyStateCreateInfo assembly = {};
  assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
  assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  VkPipelineViewportStateCreateInfo viewport = {};
  viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo rasterization = {};
  rasterization.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
  rasterization.cullMode = VK_CULL_MODE_NONE;
  rasterization.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo multisample = {};
  multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
  // Asks the cache, because the host count may differ from the guest's: without native 2x
  // attachments a 2x target is stored with more samples, of which 0 and 3 are used. A count that
  // didn't match the attachment would make the pipeline invalid for the pass.
  multisample.rasterizationSamples = cache.GetHostSampleCount(
      qel::graphics::xenos::MsaaSamples(key.msaa_samples), true);
  VkPipelineDepthStencilStateCreateInfo depth_stencil = {};
  depth_stencil.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
  // Vulkan writes depth only while the depth test is enabled, so the test is switched on and made
  // to pass always. The stencil test stays off, which keeps the cleared stencil.
  depth_stencil.depthTestEnable = key.is_depth;
  depth_stencil.depthWriteEnable = key.is_depth;
  depth_stencil.depthCompareOp = VK_COMPARE_OP_ALWAYS;
  VkPipelineColorBlendAttachmentState blend_attachment = {};
  blend_attachment.colorWriteMask = 0xF;
  VkPipelineColorBlendStateCreateInfo blend = {};
  blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
  blend.attachmentCount = key.is_depth ? 0 : 1;
  blend.pAttachments = &blend_attachment;
  // Viewport and scissor are set in the command stream, which is why the viewport state above
  // gives counts but no arrays.
  const VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  VkPipelineDynamicStateCreateInfo dynamic = {};
  dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
  dynamic.dynamicStateCount = 2;
  dynamic.pDynamicStates = dynamic_states;
  VkGraphicsPipelineCreateInfo info = {};
  info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
  info.stageCount = 2;
  info.pStages = stages;
  info.pVertexInputState = &vertex_input;
  info.pInputAssemblyState = &assembly;
  info.pViewportState = &viewport;
  info.pRasterizationState = &rasterization;
  info.pMultisampleState = &multisample;
  info.pDepthStencilState = &depth_stencil;
  info.pColorBlendState = &blend;
  info.pDynamicState = &dynamic;
  info.layout = layout_out;
  info.renderPass = pass;
  // The pass is a dynamic-rendering scope where the processor enters one.
  VkPipelineRenderingCreateInfo rendering = {};
  // Declared outside the branch because `rendering` keeps a pointer to it, which must still be
  // valid when the pipeline is created below.
  VkFormat color_format = VK_FORMAT_UNDEFINED;
  if (processor.UsesDynamicRendering()) {
    rendering.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
    if (key.is_depth) {
      rendering.depthAttachmentFormat = rendering.stencilAttachmentFormat =
          cache.GetDepthVulkanFormat(
              qel::graphics::xenos::DepthRenderTargetFormat(key.resource_format));
    } else {
      color_format = cache.GetColorVulkanFormat(
          qel::graphics::xenos::ColorRenderTargetFormat(key.resource_format));
      rendering.colorAttachmentCount = 1;
      rendering.pColorAttachmentFormats = &color_format;
    }
    // With dynamic rendering there is no render pass object; the attachment formats in the chained
    // structure take its place. Depth targets name the format for stencil as well, since their
    // view carries both aspects.
    info.pNext = &rendering;
    info.renderPass = VK_NULL_HANDLE;
  }
  ASSERT_EQ(dfn.vkCreateGraphicsPipelines(vulkan_device.device(), VK_NULL_HANDLE, 1, &info,
                                          nullptr, &pipeline_out),
            VK_SUCCESS);
  // The modules are needed only during pipeline creation. The pipeline and layout must outlive the
  // recorded draw, so they are handed to the caller, who destroys them after the queue is idle.
  for (VkShaderModule module : modules) {
    dfn.vkDestroyShaderModule(vulkan_device.device(), module, nullptr);
  }
  const RenderTargetCache::RenderTarget* targets[5] = {};
  targets[key.is_depth ? 0 : 1] = &target;
  const VkExtent2D extent =
      cache.GetHostRenderTargetsFramebuffer(pass_key, key.pitch_tiles_at_32bpp, targets)
          ->host_extent;
  auto& commands = processor.deferred_command_buffer();
  commands.CmdVkBindPipeline(VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_out);
  const VkViewport full = {0, 0, float(extent.width), float(extent.height), 0, 1};
  commands.CmdVkSetViewport(0, 1, &full);
  const VkRect2D scissor = {{0, 0}, extent};
  commands.CmdVkSetScissor(0, 1, &scissor);
  // Three vertices with no vertex buffer: the vertex shader makes the positions by itself.
  commands.CmdVkDraw(3, 1, 0, 0);
}

// Gives each host sample its own depth, stores a rectangle of the image into EDRAM with the host
// depth store shader and expects the raw float bits at plain grid positions. Unlike a dump, this
// does no conversion to the guest format and no exchange of columns.
TEST_F(VulkanRenderTargetEdramTest, HostDepthStoresCopyEveryHostSample) {
  struct Row {
    const char* name;
    MsaaSamples samples;
  };
  const Row rows[] = {
      {"1 sample", MsaaSamples::k1X},
      {"2 samples without native 2x: host samples 0 and 3", MsaaSamples::k2X},
      {"4 samples", MsaaSamples::k4X},
  };
  // The expected 2x values come from host samples 0 and 3, which holds only where 2x is emulated.
  // With native 2x attachments the table would be wrong, so the test stops here.
  ASSERT_FALSE(cache().msaa_2x_attachments_supported());
  const auto& dfn = device().functions();
  std::uint32_t seed = 300;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RenderTargetCache::RenderTargetKey key;
    key.pitch_tiles_at_32bpp = 1;
    key.msaa_samples = std::uint32_t(row.samples);
    key.is_depth = 1;
    key.resource_format = 1;  // kD24FS8: the host keeps 32-bit float depth
    std::unique_ptr<RenderTargetCache::RenderTarget> owned(cache().CreateRenderTarget(key));
    ASSERT_NE(owned, nullptr);
    auto& target = static_cast<VulkanRenderTargetCache::VulkanRenderTarget&>(*owned);
    std::vector<std::uint32_t> words = RandomWords(kEdramBytes / 4, seed++);
    HostBuffer staging, readback;
    ASSERT_TRUE(processor_->BeginSubmission(true));
    UploadEdram(cache(), words, staging);
    VkPipeline draw_pipeline = VK_NULL_HANDLE;
    VkPipelineLayout draw_layout = VK_NULL_HANDLE;
    DrawPerSample(*processor_, cache(), target, draw_pipeline, draw_layout);
    ASSERT_NE(draw_pipeline, VkPipeline(VK_NULL_HANDLE));
    // Narrows the recorded use to the draw's depth writes, so that the next barrier waits for
    // exactly the stage and access that produced the values.
    target.SetUsage(VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT,
                    VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
                    VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
    processor_->PushImageMemoryBarrier(
        target.image(), {VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, 0, 1, 0, 1},
        target.current_stage_mask(), VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
        target.current_access_mask(), VK_ACCESS_SHADER_READ_BIT, target.current_layout(),
        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    cache().UseEdramBuffer(Usage::kComputeShaderWrite);
    processor_->SubmitBarriers(true);
    // The enum values 0, 1 and 2 are already the logarithms of 1, 2 and 4 samples, so they serve
    // directly as the pipeline index.
    const std::uint32_t samples_log2 = std::uint32_t(row.samples);
    processor_->BindExternalComputePipeline(cache().host_depth_store_pipeline(samples_log2));
    const VkPipelineLayout layout = cache().host_depth_store_pipeline_layout();
    const VkDescriptorSet sets[] = {cache().edram_storage_buffer_descriptor_set(),
                                    target.GetDescriptorSetTransferSource()};
    auto& commands = processor_->deferred_command_buffer();
    commands.CmdVkBindDescriptorSets(VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 2, sets, 0,
                                     nullptr);
    // A rectangle of 16 x 16 pixels at (8, 8).
    RenderTargetCache::HostDepthStoreRectangleConstant rectangle;
    rectangle.x_pixels_div_8 = 1;
    rectangle.y_pixels_div_8 = 1;
    // The width is stored less one, so 1 means two blocks of 8 pixels. With both offsets at 1 the
    // rectangle spans pixels 8 to 23 each way.
    rectangle.width_pixels_div_8_minus_1 = 1;
    const std::uint32_t constants[2] = {rectangle.constant, 1u | 1u << 10 | 1u << 13};
    commands.CmdVkPushConstants(layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(constants),
                                constants);
    // More groups than the rectangle needs: the ones past its width write
    // nothing, and rows past it are not dispatched by the callers.
    const std::uint32_t rows_of_samples = 16u << (samples_log2 ? 1 : 0);
    commands.CmdVkDispatch(2, rows_of_samples / 8, 1);
    cache().MarkEdramBufferModified(
        VulkanRenderTargetCache::EdramBufferModificationStatus::kModifiedUnordered);
    DownloadEdram(cache(), readback);
    Finish();
    readback.Invalidate();

    // Grid positions of the host samples, as the transfers read them back.
    auto store = [&](std::uint32_t grid_x, std::uint32_t grid_y, float value) {
      // Linear addressing with one tile per row: the tile is grid_y / 16, then come 80 dwords for
      // each line. Pixel (8, 8) with sample 3 at 4x sits at grid (17, 17), which is 1280 + 80 + 17
      // = dword 1377.
      words[(grid_y / 16) * 1280 + (grid_y % 16) * 80 + grid_x % 80] =
          std::bit_cast<std::uint32_t>(value);
    };
    for (std::uint32_t py = 8; py < 24; ++py) {
      for (std::uint32_t px = 8; px < 24; ++px) {
        switch (row.samples) {
          case MsaaSamples::k1X:
            store(px, py, PerSampleValue(px, py, 0));
            break;
          case MsaaSamples::k2X:
            // At 2x the samples of a pixel lie one above the other, so pixel row 8 fills grid rows
            // 16 and 17, the first from host sample 0 and the second from host sample 3.
            store(px, 2 * py, PerSampleValue(px, py, 0));
            store(px, 2 * py + 1, PerSampleValue(px, py, 3));
            break;
          default:
            for (std::uint32_t s = 0; s < 4; ++s) {
              // At 4x the low bit of the sample number picks the column and the high bit the row
              // within the pixel's 2 x 2 cell.
              store(2 * px + (s & 1), 2 * py + (s >> 1), PerSampleValue(px, py, s));
            }
            break;
        }
      }
    }
    const auto* result = reinterpret_cast<const std::uint32_t*>(readback.mapping);
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (result[i] != words[i] && mismatches++ < 6) {
        ADD_FAILURE() << "dword " << i << ": " << std::bit_cast<float>(result[i]) << ", expected "
                      << std::bit_cast<float>(words[i]);
      }
    }
    EXPECT_EQ(mismatches, 0u);
    processor_->AwaitAllQueueOperationsCompletion();
    dfn.vkDestroyPipeline(device().device(), draw_pipeline, nullptr);
    dfn.vkDestroyPipelineLayout(device().device(), draw_layout, nullptr);
    owned.reset();
    cache().ClearCache();
  }
}

// Repeats the dump of one tile with an image in which each sample differs, so a dump that reads
// the right pixel but the wrong sample is caught. The earlier dump test can't see that, because
// its clears give a pixel's samples one common value.
TEST_F(VulkanRenderTargetEdramTest, DumpsReadTheHostSampleOfEveryGuestSample) {
  struct Row {
    const char* name;
    MsaaSamples samples;
    bool is_depth;
  };
  const Row rows[] = {
      {"colour 4x: (3, 2) is pixel (1, 1), sample 1", MsaaSamples::k4X, false},
      {"colour 2x without native 2x: host samples 0 and 3", MsaaSamples::k2X, false},
      {"depth 4x, columns exchanged", MsaaSamples::k4X, true},
  };
  const auto& dfn = device().functions();
  std::uint32_t seed = 400;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::uint32_t base = 300;
    RenderTargetCache::RenderTargetKey key;
    key.base_tiles = base;
    key.pitch_tiles_at_32bpp = 1;
    key.msaa_samples = std::uint32_t(row.samples);
    key.is_depth = row.is_depth;
    // Formats for which the drawn value can be recovered: raw float bits for colour, and the
    // float24 conversion for depth, which the model repeats.
    key.resource_format = row.is_depth ? 1 : 14;  // kD24FS8, k_32_FLOAT
    std::unique_ptr<RenderTargetCache::RenderTarget> owned(cache().CreateRenderTarget(key));
    ASSERT_NE(owned, nullptr);
    auto& target = static_cast<VulkanRenderTargetCache::VulkanRenderTarget&>(*owned);
    const VulkanRenderTargetCache::DumpPipelineKey dump_key(key);
    const VkPipeline pipeline = cache().GetDumpPipeline(dump_key);
    ASSERT_NE(pipeline, VkPipeline(VK_NULL_HANDLE));
    std::vector<std::uint32_t> words = RandomWords(kEdramBytes / 4, seed++);
    HostBuffer staging, readback;
    ASSERT_TRUE(processor_->BeginSubmission(true));
    UploadEdram(cache(), words, staging);
    VkPipeline draw_pipeline = VK_NULL_HANDLE;
    VkPipelineLayout draw_layout = VK_NULL_HANDLE;
    DrawPerSample(*processor_, cache(), target, draw_pipeline, draw_layout);
    ASSERT_NE(draw_pipeline, VkPipeline(VK_NULL_HANDLE));
    const VkImageAspectFlags aspect =
        row.is_depth ? VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)
                     : VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT);
    processor_->PushImageMemoryBarrier(target.image(), {aspect, 0, 1, 0, 1},
                                       target.current_stage_mask(),
                                       VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                       target.current_access_mask(), VK_ACCESS_SHADER_READ_BIT,
                                       target.current_layout(),
                                       VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    cache().UseEdramBuffer(Usage::kComputeShaderWrite);
    processor_->SubmitBarriers(true);
    processor_->BindExternalComputePipeline(pipeline);
    const VkPipelineLayout layout = cache().dump_pipeline_layout(row.is_depth);
    const VkDescriptorSet sets[] = {cache().edram_storage_buffer_descriptor_set(),
                                    target.GetDescriptorSetTransferSource()};
    auto& commands = processor_->deferred_command_buffer();
    commands.CmdVkBindDescriptorSets(VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 2, sets, 0,
                                     nullptr);
    const std::uint32_t constants[2] = {1u | 1u << 10, base | base << 12};
    commands.CmdVkPushConstants(layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(constants),
                                constants);
    commands.CmdVkDispatch(2, 1, 1);
    cache().MarkEdramBufferModified(
        VulkanRenderTargetCache::EdramBufferModificationStatus::kModifiedUnordered);
    DownloadEdram(cache(), readback);
    Finish();
    readback.Invalidate();

    // Walks the guest samples of the tile and works back to the host pixel and sample each should
    // come from. The 80 x 16 samples are 40 x 8 pixels at 4x and 80 x 8 pixels at 2x.
    for (std::uint32_t y = 0; y < 16; ++y) {
      for (std::uint32_t x = 0; x < 80; ++x) {
        std::uint32_t px, py, sample;
        if (row.samples == MsaaSamples::k4X) {
          px = x >> 1;
          py = y >> 1;
          // Guest sample (3, 2) gives pixel (1, 1) and sample (1) | (0) << 1 = 1, whose value is
          // 0.125 + 1/16384 + 1/1048576.
          sample = (x & 1) | (y & 1) << 1;
        } else {
          px = x;
          py = y >> 1;
          sample = (y & 1) ? 3 : 0;
        }
        const float value = PerSampleValue(px, py, sample);
        // The address function exchanges the columns for depth, while the value is worked out from
        // the coordinates before the exchange. Depth is doubled to undo the host's halved range
        // and shifted past the stencil bits, which are 0 from the clear.
        words[qel::test::EdramSampleAddress(x, y, false, base, 1, row.is_depth, 1, 1)] =
            row.is_depth ? qel::test::EdramStoredDepth(2.0f * value, true) << 8
                         : std::bit_cast<std::uint32_t>(value);
      }
    }
    const auto* result = reinterpret_cast<const std::uint32_t*>(readback.mapping);
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (result[i] != words[i] && mismatches++ < 6) {
        ADD_FAILURE() << "dword " << i << " (column " << i % 80 << ", row " << (i / 80) % 16
                      << "): " << std::hex << result[i] << ", expected " << words[i];
      }
    }
    EXPECT_EQ(mismatches, 0u);
    processor_->AwaitAllQueueOperationsCompletion();
    dfn.vkDestroyPipeline(device().device(), draw_pipeline, nullptr);
    dfn.vkDestroyPipelineLayout(device().device(), draw_layout, nullptr);
    owned.reset();
    cache().ClearCache();
  }
}

// Plants a last update by hand, without a draw, and checks the text of the diagnostic: one line
// for the pass and one for each bound slot. The 64 bpp row shows that the pitch in the target's
// own tiles doubles while the 32 bpp pitch and the width stay as they were.
TEST_F(VulkanRenderTargetEdramTest, LastUpdateDiagnosticNamesEveryBoundTarget) {
  struct Row {
    const char* name;
    bool with_color_64bpp;
  };
  const Row rows[] = {{"depth and 8888 at 4x", false}, {"depth and 16_16_16_16 at 4x", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RenderTargetCache::RenderTargetKey depth_key, color_key;
    depth_key.base_tiles = 10;
    depth_key.pitch_tiles_at_32bpp = 4;
    depth_key.msaa_samples = 2;
    depth_key.is_depth = 1;
    depth_key.resource_format = 1;
    color_key = depth_key;
    color_key.base_tiles = 200;
    color_key.is_depth = 0;
    color_key.resource_format = row.with_color_64bpp ? 5 : 0;
    std::unique_ptr<RenderTargetCache::RenderTarget> depth(cache().CreateRenderTarget(depth_key));
    std::unique_ptr<RenderTargetCache::RenderTarget> color(cache().CreateRenderTarget(color_key));
    ASSERT_NE(depth, nullptr);
    ASSERT_NE(color, nullptr);
    VulkanRenderTargetCache::RenderPassKey pass_key;
    pass_key.msaa_samples = 2;
    // Bit 0 stands for depth and bit 1 for colour target 0, matching the two filled slots of
    // `targets` below; the remaining three slots stay null.
    pass_key.depth_and_color_used = 0b00011;
    pass_key.depth_format = 1;
    pass_key.set_color_format(0, qel::graphics::xenos::ColorRenderTargetFormat(
                                     color_key.resource_format));
    const RenderTargetCache::RenderTarget* targets[5] = {depth.get(), color.get()};
    const VkRenderPass pass = cache().GetHostRenderTargetsRenderPass(pass_key);
    const VulkanRenderTargetCache::Framebuffer* framebuffer =
        cache().GetHostRenderTargetsFramebuffer(pass_key, 4, targets);
    ASSERT_NE(framebuffer, nullptr);
    cache().SetLastUpdate(pass_key, pass, 4, targets, framebuffer);
    qel::test::LogCapture log;
    cache().DebugLogLastUpdateRenderTargetsForTeamProfileBackgroundDraw(77);
    EXPECT_EQ(log.Count(spdlog::level::warn,
                        fmt::format("Team profile BG Vulkan RT trace: frame=77, path=0, "
                                    "render_pass_key={:08X}, pitch_tiles_32bpp=4, "
                                    "framebuffer={}x{}",
                                    pass_key.key, framebuffer->host_extent.width,
                                    framebuffer->host_extent.height)),
              1);
    const auto* vulkan_depth =
        static_cast<const VulkanRenderTargetCache::VulkanRenderTarget*>(depth.get());
    const auto* vulkan_color =
        static_cast<const VulkanRenderTargetCache::VulkanRenderTarget*>(color.get());
    // The expected width follows from the key: 4 tiles of 80 samples are 320, and 4x has two
    // samples per pixel across, which leaves 160. The text ends at a comma because the line goes
    // on after the image handle.
    EXPECT_EQ(log.Count(spdlog::level::warn,
                        fmt::format("Team profile BG Vulkan RT attachment: slot=0, kind=depth, "
                                    "base_tiles=10, pitch_tiles=4, pitch_tiles_32bpp=4, "
                                    "width=160, format=kD24FS8, msaa=2, image={:016X}, ",
                                    std::uint64_t(reinterpret_cast<std::uintptr_t>(
                                        vulkan_depth->image())))),
              1);
    EXPECT_EQ(log.Count(spdlog::level::warn,
                        fmt::format("Team profile BG Vulkan RT attachment: slot=1, kind=color, "
                                    "base_tiles=200, pitch_tiles={}, pitch_tiles_32bpp=4, "
                                    "width=160, format={}, msaa=2, image={:016X}, ",
                                    row.with_color_64bpp ? 8 : 4,
                                    row.with_color_64bpp ? "k_16_16_16_16" : "k_8_8_8_8",
                                    std::uint64_t(reinterpret_cast<std::uintptr_t>(
                                        vulkan_color->image())))),
              1);
    // Two lines and no more, so the empty colour slots must not be logged.
    EXPECT_EQ(log.Count("Team profile BG Vulkan RT attachment"), 2);
    // The planted update holds plain pointers to the two targets that are freed next. Replacing it
    // with an empty one first keeps the cache from holding pointers to freed objects.
    cache().SetLastUpdate(VulkanRenderTargetCache::RenderPassKey(), VK_NULL_HANDLE, 0,
                          std::array<const RenderTargetCache::RenderTarget*, 5>{}.data(),
                          nullptr);
    depth.reset();
    color.reset();
    cache().ClearCache();
  }
}

// Targets given their tiles by a draw's render-target update (colour 0 at
// tile 100 of a 320-pixel surface, 32 rows): a dump of 3 x 2 tiles starting
// one tile in runs one dispatch of 40 x 16 groups per tile row, twice as
// many columns at 32 bpp as at 64, and writes those six tiles' samples from
// the target's image at the model's addresses, nothing else.
TEST_F(VulkanRenderTargetEdramTest, DumpsOfTargetsOwningTilesByAnUpdate) {
  namespace regs = qel::graphics;
  struct Row {
    const char* name;
    std::uint32_t format;
    bool is_64bpp;
    std::array<std::uint32_t, 3> dispatch;
  };
  const Row rows[] = {
      {"k_32_FLOAT: 6 x 2 groups", 14, false, {6, 2, 1}},
      {"k_32_32_FLOAT: 3 x 2 groups", 15, true, {3, 2, 1}},
      {"k_16_16_16_16: 3 x 2 groups", 5, true, {3, 2, 1}},
  };
  // An empty program is enough: Update needs an analysed vertex shader as an argument, but nothing
  // is drawn with it.
  const std::unique_ptr<qel::graphics::Shader> vertex_shader =
      qel::test::MakeAnalyzedShader(qel::test::ucode::Program().Build());
  // The draw's rows come from the viewport: y offset 0 plus |y scale|.
  processor_->WriteRegister(regs::PA_SU_VTX_CNTL, 1);
  processor_->WriteRegister(regs::PA_CL_VTE_CNTL, (1u << 2) | (1u << 3));
  processor_->WriteRegister(regs::PA_SC_WINDOW_SCISSOR_TL, 1u << 31);
  processor_->WriteRegister(regs::PA_SC_WINDOW_SCISSOR_BR, 8192 | (8192u << 16));
  processor_->WriteRegister(regs::PA_SC_SCREEN_SCISSOR_BR, 8192 | (8192u << 16));
  // The vertical scale of 32 with offset 0 makes the draw 32 rows high, which is two rows of
  // tiles. The scissors are opened to 8192 so that they don't cut this down.
  processor_->WriteRegister(regs::PA_CL_VPORT_YSCALE, std::bit_cast<std::uint32_t>(32.0f));
  // A surface pitch of 320 pixels at one sample is 4 tiles of 80, the pitch that the key is
  // checked against below.
  processor_->WriteRegister(regs::RB_SURFACE_INFO, 320);
  constexpr std::uint32_t kTargetBase = 100;
  std::uint32_t seed = 1500;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    processor_->WriteRegister(regs::RB_COLOR_INFO, kTargetBase | row.format << 16);
    ASSERT_TRUE(cache().Update(true, 0, 0xF, *vertex_shader));
    auto* target = static_cast<VulkanRenderTargetCache::VulkanRenderTarget*>(
        cache().last_update_render_targets()[1]);
    ASSERT_NE(target, nullptr);
    const RenderTargetCache::RenderTargetKey key = target->key();
    ASSERT_EQ(key.resource_format, row.format);
    ASSERT_EQ(key.pitch_tiles_at_32bpp, 4u);
    // A 64 bpp tile is 40 samples wide, so the same 320 pixels need twice as many tiles. Dump
    // ranges count in these tiles, not in those of the key.
    const std::uint32_t pitch_tiles = row.is_64bpp ? 8 : 4;
    // The target owns its 2 rows of tiles.
    const auto owner = std::prev(cache().ownership_ranges().upper_bound(kTargetBase));
    ASSERT_EQ(owner->second.owner.key, key.key);
    ASSERT_GE(owner->second.end_tile, kTargetBase + 2 * pitch_tiles);

    // Texels of the first 2 tile rows, uploaded into the image.
    const std::uint32_t width = row.is_64bpp ? 160 : 320, height = 32;
    const std::uint32_t words_per_texel = row.is_64bpp ? 2 : 1;
    const std::vector<std::uint32_t> texels =
        EdramWordsFor(row.format, row.is_64bpp, width * height * words_per_texel, seed++);
    HostBuffer staging, zeros, readback;
    ASSERT_TRUE(staging.Create(device(), texels.size() * 4));
    std::memcpy(staging.mapping, texels.data(), texels.size() * 4);
    staging.Flush();
    ASSERT_TRUE(processor_->BeginSubmission(true));
    const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    // Starting from an undefined layout drops the image's old contents. That is harmless, because
    // each texel that the dump reads is uploaded next.
    processor_->PushImageMemoryBarrier(target->image(), range, target->current_stage_mask(),
                                       VK_PIPELINE_STAGE_TRANSFER_BIT,
                                       target->current_access_mask(), VK_ACCESS_TRANSFER_WRITE_BIT,
                                       VK_IMAGE_LAYOUT_UNDEFINED,
                                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    processor_->SubmitBarriers(true);
    VkBufferImageCopy region = {};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {width, height, 1};
    processor_->deferred_command_buffer().CmdVkCopyBufferToImage(
        staging.buffer, target->image(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    // Tells the target about the copy recorded behind its back. DumpRenderTargets builds its own
    // barrier from this state, and with the old one it would start from the wrong layout.
    target->SetUsage(VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    UploadEdram(cache(), std::vector<std::uint32_t>(kEdramBytes / 4, 0), zeros);

    const std::size_t before = processor_->deferred_command_buffer().words().size();
    // Starts at tile 101 and takes 3 tiles from each of 2 rows: 101 to 103 and 105 to 107 at pitch
    // 4, or 109 to 111 for the second row at pitch 8. Starting one tile in checks that the offset
    // into the target is applied to the image as well as to EDRAM.
    EXPECT_TRUE(cache().DumpRenderTargets(kTargetBase + 1, 3, 2, pitch_tiles));
    const std::span<const std::uint64_t> recorded(
        processor_->deferred_command_buffer().words().data() + before,
        processor_->deferred_command_buffer().words().size() - before);
    EXPECT_EQ(RecordedDispatches(qel::test::DecodeDeferredCommands(recorded)),
              (std::vector<std::array<std::uint32_t, 3>>{row.dispatch}));
    DownloadEdram(cache(), readback);
    Finish();
    readback.Invalidate();

    std::vector<std::uint32_t> model(kEdramBytes / 4, 0);
    const std::uint32_t tile_width = row.is_64bpp ? 40 : 80;
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint32_t column = x / tile_width;
        // Column 0 was uploaded but lies ahead of the dumped range, so the model leaves it zero
        // and a dump that starts too early fails.
        if (column < 1 || column > 3) continue;
        const std::uint32_t address = qel::test::EdramSampleAddress(
            x, y, row.is_64bpp, kTargetBase, pitch_tiles, false, 1, 1);
        for (std::uint32_t i = 0; i < words_per_texel; ++i) {
          // A 64 bpp sample is two dwords in a row both in the uploaded texels and in EDRAM, so
          // the same loop serves both sizes.
          model[address + i] = texels[(y * width + x) * words_per_texel + i];
        }
      }
    }
    const auto* result = reinterpret_cast<const std::uint32_t*>(readback.mapping);
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < model.size(); ++i) {
      if (result[i] != model[i] && mismatches++ < 6) {
        ADD_FAILURE() << fmt::format("dword {} (tile {}): 0x{:08X}, expected 0x{:08X}", i,
                                     i / 1280, result[i], model[i]);
      }
    }
    EXPECT_EQ(mismatches, 0u);
  }
  ASSERT_TRUE(processor_->BeginSubmission(true));
  cache().ClearCache();
  Finish();
}

}  // namespace
