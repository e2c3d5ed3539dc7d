// The output-merger frames on the Vulkan backend, on lavapipe.
//
// The fragment shader interlock path: the stand-in loader presents the
// interlock that lavapipe lacks and hands the driver each module without
// it, and with one rasterizer thread (LP_NUM_THREADS=1, set for this
// executable) lavapipe shades each pixel's fragments in primitive order, as
// the interlock would. PM4 frames of overlapping draws run through the
// whole draw path; the EDRAM buffer and the resolved texture are compared
// with the CPU EDRAM model.
//
// The host render-target path: the stencil frames, drawn into host depth
// and stencil targets and dumped into the EDRAM, which brings the stencil
// plane back.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/render_target_cache.h"
#include "graphics/vulkan/shared_memory.h"
#include "qel/ui/vulkan/vulkan_util.h"
#include "qel_test/log_capture.h"
#include "qel_test/output_merger_frame.h"
#include "qel_test/pm4_builder.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/vulkan_stand_in.h"
#include "vulkan_fixture.h"

namespace qel::test {
namespace {

using graphics::RenderTargetCache;
using graphics::vulkan::VulkanRenderTargetCache;
using Usage = VulkanRenderTargetCache::EdramBufferUsage;

constexpr std::uint32_t kStreamAddress = 0x10000;
constexpr std::uint32_t kStreamDwords = 0x4000;

// A host-visible buffer, mapped for its whole life.
struct HostBuffer {
  const ui::vulkan::VulkanDevice* device = nullptr;
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  std::uint32_t type = 0;
  VkDeviceSize allocation = 0;
  std::uint8_t* mapping = nullptr;

  bool Create(const ui::vulkan::VulkanDevice& vulkan_device, VkDeviceSize bytes) {
    device = &vulkan_device;
    if (!ui::vulkan::util::CreateDedicatedAllocationBuffer(
            device, bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
            ui::vulkan::util::MemoryPurpose::kReadback, buffer, memory, &type, &allocation)) {
      return false;
    }
    void* pointer = nullptr;
    if (device->functions().vkMapMemory(device->device(), memory, 0, VK_WHOLE_SIZE, 0,
                                        &pointer) != VK_SUCCESS) {
      return false;
    }
    mapping = static_cast<std::uint8_t*>(pointer);
    return true;
  }
  ~HostBuffer() {
    if (!device) return;
    const auto& dfn = device->functions();
    if (mapping) dfn.vkUnmapMemory(device->device(), memory);
    if (buffer != VK_NULL_HANDLE) dfn.vkDestroyBuffer(device->device(), buffer, nullptr);
    if (memory != VK_NULL_HANDLE) dfn.vkFreeMemory(device->device(), memory, nullptr);
  }
};

// The interlock path, or the host path for a fixture that says so.
class VulkanInterlockOutputMergerTest : public VulkanCommandProcessorTest {
 protected:
  virtual bool Interlock() const { return true; }
  void ScriptStandIn() override {
    if (!Interlock()) return;
    StandInRealDeviceOverrides overrides;
    overrides.fragment_shader_interlock = true;
    VulkanStandIn::Get().SetRealDeviceOverrides(overrides);
  }
  void SetUp() override {
    VulkanCommandProcessorTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // Without one rasterizer thread the order of overlapping fragments is
    // not the primitives'.
    const char* threads = std::getenv("LP_NUM_THREADS");
    ASSERT_TRUE(!Interlock() || (threads && std::string(threads) == "1"))
        << "LP_NUM_THREADS=1 is set by CTest for this executable";
    ScopedSetting path("render_target_path_vulkan", Interlock() ? "fsi" : "fbo");
    ScopedSetting scale_x("draw_resolution_scale_x", "1");
    ScopedSetting scale_y("draw_resolution_scale_y", "1");
    ASSERT_TRUE(processor_->SetupContext());
    ASSERT_EQ(cache().GetPath(), Interlock() ? RenderTargetCache::Path::kPixelShaderInterlock
                                             : RenderTargetCache::Path::kHostRenderTargets);
  }
  void TearDown() override {
    if (processor_ && processor_->GetVulkanDevice()) {
      if (processor_->submission_open()) processor_->EndSubmission(true);
      processor_->AwaitAllQueueOperationsCompletion();
      processor_->ShutdownContext();
    }
    VulkanCommandProcessorTest::TearDown();
    VulkanStandIn::Get().SetRealDeviceOverrides({});
  }
  VulkanRenderTargetCache& cache() { return *processor_->render_target_cache(); }

  // `length` bytes of a buffer from `offset`, once everything before has
  // been done (with `dump_tiles`, the host render targets of tiles 0 to
  // dump_tiles - 1 at a pitch of one tile dumped into the EDRAM first).
  std::vector<std::uint8_t> Download(VkBuffer source, VkDeviceSize offset, VkDeviceSize length,
                                     bool edram, std::uint32_t dump_tiles = 0) {
    HostBuffer readback;
    EXPECT_TRUE(readback.Create(device(), length));
    EXPECT_TRUE(processor_->BeginSubmission(true));
    if (dump_tiles) {
      EXPECT_TRUE(cache().DumpRenderTargets(0, 1, dump_tiles, 1));
    }
    if (edram) {
      cache().UseEdramBuffer(Usage::kTransferRead);
    } else {
      processor_->shared_memory()->Use(graphics::vulkan::VulkanSharedMemory::Usage::kGpuRead);
    }
    processor_->SubmitBarriers(true);
    const VkBufferCopy region = {offset, 0, length};
    processor_->deferred_command_buffer().CmdVkCopyBuffer(source, readback.buffer, 1, &region);
    processor_->PushBufferMemoryBarrier(readback.buffer, 0, VK_WHOLE_SIZE,
                                        VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                                        VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT);
    processor_->SubmitBarriers(true);
    EXPECT_TRUE(processor_->EndSubmission(false));
    EXPECT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
    ui::vulkan::util::InvalidateMappedMemoryRange(&device(), readback.memory, readback.type, 0,
                                                  readback.allocation);
    return std::vector<std::uint8_t>(readback.mapping, readback.mapping + length);
  }
  std::vector<std::uint32_t> EdramWords(std::uint32_t dump_tiles = 0) {
    const std::vector<std::uint8_t> bytes =
        Download(cache().edram_buffer(), 0, cache().edram_buffer_size(), true, dump_tiles);
    std::vector<std::uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
  }

  GuestMemory& memory() { return memory_; }
};

TEST_F(VulkanInterlockOutputMergerTest, FramesLeaveTheModelsEdramAndResolve) {
  ScopedSetting sync("async_shader_compilation", "false");
  ScopedSetting no_readback("readback_resolve", "none");
  const std::vector<OutputMergerCase> frames = OutputMergerCases();
  for (std::uint32_t index = 0; index < frames.size(); ++index) {
    const OutputMergerCase& frame = frames[index];
    SCOPED_TRACE(frame.name);
    const OutputMergerAddresses addresses(index);
    std::vector<std::uint32_t> expected = EdramWords();
    ASSERT_FALSE(expected.empty());
    std::memset(memory_->TranslatePhysical(kStreamAddress), 0, kStreamDwords * 4);
    Pm4Builder stream(memory_->TranslatePhysical(kStreamAddress), kStreamAddress, kStreamDwords);
    WriteOutputMergerFrame(stream, memory_.memory(), frame, addresses);
    LogCapture log;
    processor_->ExecutePacket(kStreamAddress, stream.write_index());
    EXPECT_EQ(log.Count(spdlog::level::err, "", ""), 0);

    ModelOutputMergerDraws(frame, EdramBlendCodes::kInterlock, expected);
    EXPECT_TRUE(EdramWordsMatch(frame, EdramWords(), expected));

    std::uint32_t dest_start = 0;
    std::vector<std::uint8_t> dest;
    ASSERT_TRUE(ModelOutputMergerResolve(processor_->registers(), memory_.memory(),
                                         processor_->trace_writer(), expected, dest_start, dest));
    ASSERT_FALSE(dest.empty());
    const std::vector<std::uint8_t> resolved =
        Download(processor_->shared_memory()->buffer(), dest_start, dest.size(), false);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < dest.size(); ++i) {
      if (resolved[i] != dest[i] && wrong++ < 8) {
        ADD_FAILURE() << fmt::format("resolved byte {}: 0x{:02X}, model 0x{:02X}", i,
                                     resolved[i], dest[i]);
      }
    }
    EXPECT_EQ(wrong, 0u);
  }
}

class VulkanHostOutputMergerTest : public VulkanInterlockOutputMergerTest {
 protected:
  bool Interlock() const override { return false; }
};

// The stencil frames on the host path: stencil from the host's stencil
// operations, read back from the stencil plane by the dump, and depth (the
// frames' depths are 20e4 values, and lavapipe rounds unorm24 to nearest).
TEST_F(VulkanHostOutputMergerTest, StencilFramesDumpTheModelsStencil) {
  ScopedSetting sync("async_shader_compilation", "false");
  std::uint32_t frames_run = 0;
  const std::vector<OutputMergerCase> frames = OutputMergerCases();
  for (std::uint32_t index = 0; index < frames.size(); ++index) {
    const OutputMergerCase& frame = frames[index];
    if (!OutputMergerUsesStencil(frame)) continue;
    ++frames_run;
    SCOPED_TRACE(frame.name);
    ASSERT_EQ(frame.msaa_samples, 0u);
    const OutputMergerAddresses addresses(index);
    std::memset(memory_->TranslatePhysical(kStreamAddress), 0, kStreamDwords * 4);
    Pm4Builder stream(memory_->TranslatePhysical(kStreamAddress), kStreamAddress, kStreamDwords);
    WriteOutputMergerFrame(stream, memory_.memory(), frame, addresses);
    LogCapture log;
    processor_->ExecutePacket(kStreamAddress, stream.write_index());
    EXPECT_EQ(log.Count(spdlog::level::err, "", ""), 0);
    // Colour at tile 0, depth at kOutputMergerDepthBase.
    const std::vector<std::uint32_t> actual = EdramWords(kOutputMergerDepthBase + 1);
    std::vector<std::uint32_t> expected(actual.size(), 0);
    ModelOutputMergerDraws(frame, EdramBlendCodes::kInterlock, expected);
    EXPECT_TRUE(TargetSamplesMatch(frame, actual, expected, 0xFFFFFFFFu));
  }
  EXPECT_GE(frames_run, 20u);
}

}  // namespace
}  // namespace qel::test
