// The fragment shader interlock path of the Vulkan backend executed on
// lavapipe: the stand-in loader presents the interlock that lavapipe lacks
// and hands the driver each module without it, and with one rasterizer
// thread (LP_NUM_THREADS=1, set for this executable) lavapipe shades each
// pixel's fragments in primitive order, as the interlock would. PM4 frames
// of overlapping draws run through the whole draw path; the EDRAM buffer
// and the resolved texture are compared with the CPU EDRAM model.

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

// The stream takes 0x4000 dwords, or 0x10000 bytes, so it covers guest physical 0x10000 up to but
// not including 0x20000. Every frame reuses this range.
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

  // The device is stored before anything can fail, so after a false return the destructor still
  // releases whatever was created. The memory type and allocation size are kept because Download
  // needs them to invalidate the mapping.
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
  // A null device means Create was never called. Otherwise each handle is checked separately,
  // which covers a Create that stopped halfway, and the buffer is destroyed before the memory
  // bound to it is freed.
  ~HostBuffer() {
    if (!device) return;
    const auto& dfn = device->functions();
    if (mapping) dfn.vkUnmapMemory(device->device(), memory);
    if (buffer != VK_NULL_HANDLE) dfn.vkDestroyBuffer(device->device(), buffer, nullptr);
    if (memory != VK_NULL_HANDLE) dfn.vkFreeMemory(device->device(), memory, nullptr);
  }
};

class VulkanInterlockOutputMergerTest : public VulkanCommandProcessorTest {
 protected:
  void ScriptStandIn() override {
    StandInRealDeviceOverrides overrides;
    overrides.fragment_shader_interlock = true;
    VulkanStandIn::Get().SetRealDeviceOverrides(overrides);
  }
  void SetUp() override {
    VulkanCommandProcessorTest::SetUp();
    // A fatal failure or skip in the base SetUp only returns from that function, so it has to be
    // checked here before processor_ is used.
    if (HasFatalFailure() || IsSkipped()) return;
    // Without one rasterizer thread the order of overlapping fragments is
    // not the primitives'.
    const char* threads = std::getenv("LP_NUM_THREADS");
    ASSERT_TRUE(threads && std::string(threads) == "1")
        << "LP_NUM_THREADS=1 is set by CTest for this executable";
    // These settings are locals of SetUp, so they are there for SetupContext to read. The path is
    // asserted afterwards, since a run on another render target path would not test the interlock.
    ScopedSetting path("render_target_path_vulkan", "fsi");
    ScopedSetting scale_x("draw_resolution_scale_x", "1");
    ScopedSetting scale_y("draw_resolution_scale_y", "1");
    ASSERT_TRUE(processor_->SetupContext());
    ASSERT_EQ(cache().GetPath(), RenderTargetCache::Path::kPixelShaderInterlock);
  }
  // GoogleTest also calls this after a SetUp that failed or skipped, hence the null checks. An
  // open submission is ended first and the queue drained before the context goes away, so nothing
  // in flight still uses its objects.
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
  // been done.
  std::vector<std::uint8_t> Download(VkBuffer source, VkDeviceSize offset, VkDeviceSize length,
                                     bool edram) {
    HostBuffer readback;
    EXPECT_TRUE(readback.Create(device(), length));
    EXPECT_TRUE(processor_->BeginSubmission(true));
    // The flag has to match the source handle: it selects which owner, the render target cache or
    // the shared memory, moves its buffer to a readable usage before the copy.
    if (edram) {
      cache().UseEdramBuffer(Usage::kTransferRead);
    } else {
      processor_->shared_memory()->Use(graphics::vulkan::VulkanSharedMemory::Usage::kGpuRead);
    }
    // Barriers are gathered until this call, so it must come before the copy is recorded. The same
    // holds for the host barrier below, which has to be recorded before the submission ends.
    processor_->SubmitBarriers(true);
    const VkBufferCopy region = {offset, 0, length};
    processor_->deferred_command_buffer().CmdVkCopyBuffer(source, readback.buffer, 1, &region);
    processor_->PushBufferMemoryBarrier(readback.buffer, 0, VK_WHOLE_SIZE,
                                        VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                                        VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT);
    processor_->SubmitBarriers(true);
    EXPECT_TRUE(processor_->EndSubmission(false));
    EXPECT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
    // The mapping may be in memory that is not host coherent, so the CPU's view is refreshed once
    // the queue has finished and before the bytes are read. The returned vector is a copy, because
    // the mapping ends with the local readback buffer.
    ui::vulkan::util::InvalidateMappedMemoryRange(&device(), readback.memory, readback.type, 0,
                                                  readback.allocation);
    return std::vector<std::uint8_t>(readback.mapping, readback.mapping + length);
  }
  std::vector<std::uint32_t> EdramWords() {
    const std::vector<std::uint8_t> bytes =
        Download(cache().edram_buffer(), 0, cache().edram_buffer_size(), true);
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
    // EDRAM contents carry over from frame to frame, so the model starts from what the GPU holds
    // now. This snapshot has to be taken before the frame is executed, and it keeps a mismatch in
    // one frame from spreading into the expectations of the next.
    std::vector<std::uint32_t> expected = EdramWords();
    ASSERT_FALSE(expected.empty());
    // Clearing the whole range removes the previous frame's packets, which a shorter stream would
    // otherwise leave behind its own end.
    std::memset(memory_->TranslatePhysical(kStreamAddress), 0, kStreamDwords * 4);
    Pm4Builder stream(memory_->TranslatePhysical(kStreamAddress), kStreamAddress, kStreamDwords);
    WriteOutputMergerFrame(stream, memory_.memory(), frame, addresses);
    LogCapture log;
    processor_->ExecutePacket(kStreamAddress, stream.write_index());
    EXPECT_EQ(log.Count(spdlog::level::err, "", ""), 0);

    // The model draws over the snapshot in place. The same words then feed the modelled resolve,
    // so the resolved bytes are judged against the model alone and not against the EDRAM the GPU
    // produced.
    ModelOutputMergerDraws(frame, EdramBlendCodes::kInterlock, expected);
    EXPECT_TRUE(EdramWordsMatch(frame, EdramWords(), expected));

    std::uint32_t dest_start = 0;
    std::vector<std::uint8_t> dest;
    // This takes the processor's registers as the executed frame left them, so it has to run after
    // ExecutePacket. The start address and size it returns decide which part of shared memory is
    // downloaded.
    ASSERT_TRUE(ModelOutputMergerResolve(processor_->registers(), memory_.memory(),
                                         processor_->trace_writer(), expected, dest_start, dest));
    ASSERT_FALSE(dest.empty());
    const std::vector<std::uint8_t> resolved =
        Download(processor_->shared_memory()->buffer(), dest_start, dest.size(), false);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < dest.size(); ++i) {
      // The counter is only reached for a differing byte, so it counts every mismatch while just
      // the first eight are printed. With 20 wrong bytes there are eight messages and a final
      // count of 20.
      if (resolved[i] != dest[i] && wrong++ < 8) {
        ADD_FAILURE() << fmt::format("resolved byte {}: 0x{:02X}, model 0x{:02X}", i,
                                     resolved[i], dest[i]);
      }
    }
    EXPECT_EQ(wrong, 0u);
  }
}

}  // namespace
}  // namespace qel::test
