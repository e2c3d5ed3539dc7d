// The Vulkan primitive processor: the capabilities it reports, the built-in
// index buffer's one upload, and the per-frame converted index memory.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/primitive_processor.h"
#include "graphics/vulkan/shared_memory.h"
#include "qel/ui/vulkan/vulkan_util.h"
#include "qel_test/deferred_commands.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/vulkan_stand_in.h"
#include "vulkan_fixture.h"

namespace {

using qel::graphics::vulkan::DeferredCommandBuffer;
using qel::graphics::vulkan::VulkanPrimitiveProcessor;
using qel::test::ScopedSetting;
using Command = DeferredCommandBuffer::Command;

// A second processor over the command processor's objects, with the
// base's requests reachable and the built-in patterns kept for comparison.
class TestPrimitiveProcessor : public VulkanPrimitiveProcessor {
 public:
  // Everything passed to the base belongs to the command processor, and shared_memory() is
  // dereferenced here, so SetupContext must have succeeded first. For the same reason the tests
  // call Shutdown on this object before ShutdownContext.
  explicit TestPrimitiveProcessor(qel::test::TestCommandProcessor& processor)
      : VulkanPrimitiveProcessor(processor.registers(), processor.shared_memory()->memory(),
                                 processor.trace_writer(), *processor.shared_memory(), processor) {}
  using VulkanPrimitiveProcessor::RequestHostConvertedIndexBufferForCurrentFrame;

  // Empty until Initialize has run the override below; afterwards it holds the bytes the GPU
  // buffer is expected to contain.
  std::vector<std::uint8_t> patterns;

 protected:
  // Runs the fill callback into a CPU vector, then hands the same callback to the base for the
  // real upload. The callback may therefore run more than once and has to write the same bytes
  // each time, or the later comparison would fail.
  bool InitializeBuiltinIndexBuffer(std::size_t size_bytes,
                                    std::function<void(void*)> fill_callback) override {
    patterns.assign(size_bytes, 0);
    fill_callback(patterns.data());
    return VulkanPrimitiveProcessor::InitializeBuiltinIndexBuffer(size_bytes, fill_callback);
  }
};

using PrimitiveProcessorTest = qel::test::VulkanCommandProcessorTest;

TEST_F(PrimitiveProcessorTest, CapabilitiesWithGeometryShaders) {
  ASSERT_TRUE(device().properties().geometryShader);
  struct Row {
    const char* setting;
    bool quads_converted;
    bool points_expanded;
    bool rectangles_expanded;
  };
  // The null row is the baseline with no setting forced. Each other row forces one setting and
  // expects just its own conversion to turn on, so a mix-up between two settings shows as a
  // mismatch.
  const Row rows[] = {
      {nullptr, false, false, false},
      {"vulkan_force_convert_quad_lists_to_triangle_lists", true, false, false},
      {"vulkan_force_expand_point_sprites_in_vs", false, true, false},
      {"vulkan_force_expand_rectangle_lists_in_vs", false, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.setting ? row.setting : "none");
    // Held by pointer at loop scope so that an optional setting stays in force through
    // SetupContext and the checks, and ends with its row.
    std::unique_ptr<ScopedSetting> setting;
    if (row.setting) setting = std::make_unique<ScopedSetting>(row.setting, "true");
    ASSERT_TRUE(processor_->SetupContext());
    const VulkanPrimitiveProcessor& primitives = *processor_->primitive_processor();
    EXPECT_EQ(primitives.convert_quad_lists_to_triangle_lists(), row.quads_converted);
    EXPECT_EQ(primitives.expand_point_sprites_in_vs(), row.points_expanded);
    EXPECT_EQ(primitives.expand_rectangle_lists_in_vs(), row.rectangles_expanded);
    // Never drawn as they are on Vulkan.
    EXPECT_TRUE(primitives.convert_triangle_fans_to_lists());
    EXPECT_TRUE(primitives.convert_line_loops_to_strips());
    processor_->ShutdownContext();
  }
}

TEST_F(PrimitiveProcessorTest, BuiltinIndicesUploadOnceAndReadBack) {
  ASSERT_TRUE(processor_->SetupContext());
  TestPrimitiveProcessor primitives(*processor_);
  ASSERT_TRUE(primitives.Initialize());
  // An empty pattern vector would leave nothing to compare the read back bytes with.
  ASSERT_FALSE(primitives.patterns.empty());
  ASSERT_NE(primitives.builtin_index_buffer(), VK_NULL_HANDLE);
  const auto& vulkan_device = device();
  const auto& dfn = vulkan_device.functions();
  VkBuffer readback;
  VkDeviceMemory readback_memory;
  std::uint32_t readback_type;
  VkDeviceSize readback_size;
  const VkDeviceSize size = primitives.builtin_index_buffer_size();
  // The memory type and allocation size are kept because the invalidate before the comparison
  // takes them; the allocation size can be larger than the size requested.
  ASSERT_TRUE(qel::ui::vulkan::util::CreateDedicatedAllocationBuffer(
      &vulkan_device, size, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
      qel::ui::vulkan::util::MemoryPurpose::kReadback, readback, readback_memory, &readback_type,
      &readback_size));

  // Counts the buffer copies into one destination among the commands currently recorded. Filtering
  // by destination keeps out copies into other buffers.
  auto copies_of = [&](VkBuffer destination) {
    int copies = 0;
    for (const auto& command :
         qel::test::DecodeDeferredCommands(processor_->deferred_command_buffer().words()).commands) {
      if (command.id == std::uint32_t(Command::kVkCopyBuffer) &&
          command.At<VkBuffer>(8) == destination) {
        ++copies;
      }
    }
    return copies;
  };
  // The command processor's own processor uploads in the same submission.
  ASSERT_TRUE(processor_->BeginSubmission(true));
  // Must follow the command processor's BeginSubmission, as the upload is recorded into that
  // processor's deferred command buffer.
  primitives.BeginSubmission();
  EXPECT_EQ(copies_of(primitives.builtin_index_buffer()), 1);
  // The copy is only recorded at this point, so its source buffer has to stay alive until the GPU
  // has executed it.
  EXPECT_TRUE(primitives.builtin_index_buffer_upload_alive());
  // Read the patterns back after the copy's barrier.
  processor_->PushBufferMemoryBarrier(primitives.builtin_index_buffer(), 0, VK_WHOLE_SIZE,
                                      VK_PIPELINE_STAGE_TRANSFER_BIT,
                                      VK_PIPELINE_STAGE_TRANSFER_BIT,
                                      VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT);
  // The pushed barrier has to be recorded ahead of the copy below, otherwise that copy could read
  // the buffer before the upload's write is visible.
  processor_->SubmitBarriers(true);
  const VkBufferCopy region = {0, 0, size};
  processor_->deferred_command_buffer().CmdVkCopyBuffer(primitives.builtin_index_buffer(), readback,
                                                        1, &region);
  processor_->PushBufferMemoryBarrier(readback, 0, VK_WHOLE_SIZE, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                      VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                                      VK_ACCESS_HOST_READ_BIT);
  ASSERT_TRUE(processor_->EndSubmission(false));
  // Submitted, not yet known complete: the upload copy stays.
  primitives.CompletedSubmissionUpdated();
  // The GPU may already have finished, in which case the release is legitimate. Asking after the
  // update is what makes the check sound: the completed number only grows, so if it is still below
  // 1 here, it was below 1 during the update too.
  if (processor_->GetCompletedSubmission() < 1) {
    EXPECT_TRUE(primitives.builtin_index_buffer_upload_alive());
  }
  // The next submission records no second copy.
  ASSERT_TRUE(processor_->BeginSubmission(true));
  primitives.BeginSubmission();
  EXPECT_EQ(copies_of(primitives.builtin_index_buffer()), 0);
  EXPECT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
  // The wait finishes the GPU work; this call then lets the processor notice it and drop the
  // upload copy.
  primitives.CompletedSubmissionUpdated();
  EXPECT_FALSE(primitives.builtin_index_buffer_upload_alive());

  void* mapping;
  ASSERT_EQ(dfn.vkMapMemory(vulkan_device.device(), readback_memory, 0, VK_WHOLE_SIZE, 0, &mapping),
            VK_SUCCESS);
  // Host caches may hold stale bytes if the memory is not coherent, so this comes after mapping
  // and before the first read.
  qel::ui::vulkan::util::InvalidateMappedMemoryRange(&vulkan_device, readback_memory,
                                                     readback_type, 0, readback_size);
  EXPECT_EQ(std::memcmp(mapping, primitives.patterns.data(), size), 0);
  dfn.vkUnmapMemory(vulkan_device.device(), readback_memory);
  dfn.vkDestroyBuffer(vulkan_device.device(), readback, nullptr);
  dfn.vkFreeMemory(vulkan_device.device(), readback_memory, nullptr);
  primitives.Shutdown();
  processor_->ShutdownContext();
}

TEST_F(PrimitiveProcessorTest, ConvertedIndexMemoryPerFrame) {
  ASSERT_TRUE(processor_->SetupContext());
  TestPrimitiveProcessor primitives(*processor_);
  ASSERT_TRUE(primitives.Initialize());
  ASSERT_TRUE(processor_->BeginSubmission(true));
  using qel::graphics::xenos::IndexFormat;
  // A value no request here should return, so the check for 0 below proves that the handle was
  // written.
  std::size_t handle = 99;
  // Asks for 30 16-bit indices placed like the guest address: 0x12345676 & 15 is 6, so the
  // returned pointer must also end in 6.
  auto* first = static_cast<std::uint8_t*>(primitives.RequestHostConvertedIndexBufferForCurrentFrame(
      IndexFormat::kInt16, 30, true, 0x12345676, handle));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) & 15, 0x6u);
  EXPECT_EQ(handle, 0u);
  // The handle is what leads to the GPU side of the allocation. If the offset did not include the
  // same 6 bytes, the GPU would start reading before the first index written through the pointer.
  const auto [buffer, offset] = primitives.GetConvertedIndexBuffer(0);
  EXPECT_NE(buffer, VK_NULL_HANDLE);
  EXPECT_EQ(offset % 16, 0x6u) << "the offset moves with the pointer (pages are 16-aligned)";
  void* second =
      primitives.RequestHostConvertedIndexBufferForCurrentFrame(IndexFormat::kInt32, 8, false, 0, handle);
  ASSERT_NE(second, nullptr);
  // No guest alignment was requested this time, so only the natural alignment of a 32-bit index is
  // required.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(second) % 4, 0u);
  EXPECT_EQ(handle, 1u);
  // Handles count up within a frame (0, then 1) and start over after EndFrame, so a handle must
  // not be kept across frames.
  primitives.EndFrame();
  primitives.RequestHostConvertedIndexBufferForCurrentFrame(IndexFormat::kInt16, 4, false, 0, handle);
  EXPECT_EQ(handle, 0u);
  ASSERT_TRUE(processor_->EndSubmission(true));
  EXPECT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
  primitives.Shutdown();
  processor_->ShutdownContext();
}

// Uses the plain Vulkan fixture because the test has to set the device list before its own
// provider and command processor are made.
class PrimitiveProcessorStandInTest : public qel::test::VulkanTest {};

TEST_F(PrimitiveProcessorStandInTest, WithoutGeometryShadersEverythingIsConverted) {
  qel::test::StandInPhysicalDevice physical_device = qel::test::StandInPhysicalDevice::Capable(
      "Stand-in GPU", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
  // The device is otherwise capable, so the missing feature alone accounts for the results.
  physical_device.features.geometryShader = VK_FALSE;
  qel::test::VulkanStandIn::Get().SetDevices({physical_device});
  // Has to be in force before MakeProvider, since the device offered lacks geometry shaders.
  ScopedSetting optional("vulkan_require_geometry_shader", "false");
  // Declared before the system and the processor, and so destroyed after them; the system is given
  // a pointer to this memory.
  qel::test::GuestMemory memory;
  ASSERT_TRUE(memory.ok());
  qel::test::TestGraphicsSystem system(&memory.memory());
  ASSERT_TRUE(system.MakeProvider());
  qel::test::TestCommandProcessor processor(&system, nullptr);
  // Whatever the settings say.
  for (const char* value : {"false", "true"}) {
    SCOPED_TRACE(value);
    // The "false" pass is the telling one: nothing is forced, yet all three conversions are still
    // expected. The settings outlive both SetupContext and ShutdownContext of their pass, and each
    // pass sets the context up anew.
    ScopedSetting quads("vulkan_force_convert_quad_lists_to_triangle_lists", value);
    ScopedSetting points("vulkan_force_expand_point_sprites_in_vs", value);
    ScopedSetting rectangles("vulkan_force_expand_rectangle_lists_in_vs", value);
    ASSERT_TRUE(processor.SetupContext());
    const VulkanPrimitiveProcessor& primitives = *processor.primitive_processor();
    EXPECT_TRUE(primitives.convert_quad_lists_to_triangle_lists());
    EXPECT_TRUE(primitives.expand_point_sprites_in_vs());
    EXPECT_TRUE(primitives.expand_rectangle_lists_in_vs());
    EXPECT_TRUE(primitives.convert_triangle_fans_to_lists());
    EXPECT_TRUE(primitives.convert_line_loops_to_strips());
    processor.ShutdownContext();
  }
}

}  // namespace
