// Transfer pipelines: the state chosen per key and device, their creation
// on lavapipe with validation on, and per-sample pipelines on a stand-in
// device without sample-rate shading (lavapipe has it), including a failed
// second pipeline.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "graphics/vulkan/render_target_cache.h"
#include "graphics/vulkan/render_target_cache_transfer.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/vulkan_stand_in.h"
#include "vulkan_fixture.h"

namespace {

using qel::graphics::vulkan::DescribeTransferPipelines;
using qel::graphics::vulkan::TransferKind;
using qel::graphics::vulkan::TransferPipelineFacts;
using qel::graphics::vulkan::TransferPipelineKey;
using qel::graphics::vulkan::TransferPipelineState;
using qel::graphics::vulkan::TransferShaderKey;
using qel::graphics::vulkan::VulkanRenderTargetCache;
using qel::test::VulkanStandIn;

TransferPipelineKey Key(TransferKind kind, std::uint32_t dest_samples, bool depth_pass,
                        std::uint32_t colors_used = 1) {
  VulkanRenderTargetCache::RenderPassKey pass;
  pass.msaa_samples = dest_samples;
  // Bit 0 is depth and the colour targets start at bit 1, so colors_used 0b101 becomes 0b1010. A
  // depth pass ignores colors_used.
  pass.depth_and_color_used = depth_pass ? 1 : colors_used << 1;
  pass.color_rts_use_transfer_formats = depth_pass ? 0 : 1;
  TransferShaderKey shader;
  shader.kind = std::uint32_t(kind);
  shader.dest_samples = dest_samples;
  return {pass.key, shader};
}

TEST(VulkanRenderTargetTransferPipelines, StateFollowsTheKeyAndTheDevice) {
  // The first line of flags holds the inputs that go into TransferPipelineFacts; the fields after
  // it are the expected state.
  struct Row {
    const char* name;
    TransferPipelineKey key;
    bool sample_rate_shading, native_2x, not_equal;
    std::uint32_t count, rasterization_samples;
    // Just the first `count` elements are compared, so the rest of each array is filler. `samples`
    // is compared only when there is more than one pipeline.
    std::array<std::uint32_t, 4> samples, masks;
    bool sample_shading, depth_test, not_equal_compare, stencil_test;
    std::uint32_t attachments, written;
  };
  // All ones serves two columns: a sample mask that excludes nothing, and a `written` value for
  // rows that have no colour attachment to write.
  constexpr std::uint32_t kAll = UINT32_MAX;
  // Sample counts in keys are exponents: 0, 1 and 2 stand for 1x, 2x and 4x. Without native 2x, a
  // 2x key rasterizes at 4 samples and uses samples 0 and 3, so two pipelines get masks 0b0001 and
  // 0b1000, while one pipeline with sample shading gets both bits, 0b1001. In the 0b101 row the
  // attachment count is 3, not 2, because it also covers the unused slot between the two targets.
  const Row rows[] = {
      {"1x colour", Key(TransferKind::kColorIntoColor, 0, false), false, true, true, 1, 1,
       {0, 0, 0, 0}, {kAll, kAll, kAll, kAll}, false, false, false, false, 1, 0},
      {"4x with sample-rate shading", Key(TransferKind::kColorIntoColor, 2, false), true, true,
       true, 1, 4, {0, 0, 0, 0}, {kAll, kAll, kAll, kAll}, true, false, false, false, 1, 0},
      {"emulated 2x per sample", Key(TransferKind::kColorIntoDepth, 1, true), false, false, true,
       2, 4, {0, 3, 2, 3}, {0b0001, 0b1000, kAll, kAll}, false, true, true, false, 0, kAll},
      {"emulated 2x shading per sample", Key(TransferKind::kColorIntoDepth, 1, true), true, false,
       false, 1, 4, {0, 0, 0, 0}, {0b1001, kAll, kAll, kAll}, true, true, false, false, 0, kAll},
      {"native 2x per sample", Key(TransferKind::kDepthIntoDepth, 1, true), false, true, true, 2,
       2, {0, 1, 2, 3}, {0b01, 0b10, kAll, kAll}, false, true, true, false, 0, kAll},
      {"4x per sample", Key(TransferKind::kDepthIntoColor, 2, false, 0b101), false, true, true, 4,
       4, {0, 1, 2, 3}, {1, 2, 4, 8}, false, false, false, false, 3, 0},
      {"stencil bit", Key(TransferKind::kColorIntoStencilBit, 0, true), true, true, true, 1, 1,
       {0, 0, 0, 0}, {kAll, kAll, kAll, kAll}, false, false, false, true, 0, kAll},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TransferPipelineFacts facts;
    facts.sample_rate_shading = row.sample_rate_shading;
    facts.native_2x_msaa = row.native_2x;
    facts.depth_transfer_not_equal_test = row.not_equal;
    const TransferPipelineState state = DescribeTransferPipelines(facts, row.key);
    EXPECT_EQ(state.pipeline_count, row.count);
    EXPECT_EQ(state.rasterization_samples, row.rasterization_samples);
    // Only a key split into several pipelines needs a specialised sample index; a lone pipeline
    // covers its samples by itself.
    EXPECT_EQ(state.specialized, row.count > 1);
    for (std::uint32_t i = 0; i < row.count; ++i) {
      if (row.count > 1) {
        EXPECT_EQ(state.samples[i], row.samples[i]) << i;
      }
      EXPECT_EQ(state.sample_masks[i], row.masks[i]) << i;
    }
    EXPECT_EQ(state.sample_shading, row.sample_shading);
    EXPECT_EQ(state.depth_test, row.depth_test);
    // Depth writes share the expectation of the depth test: in Vulkan, depth is not written while
    // the depth test is disabled.
    EXPECT_EQ(state.depth_write, row.depth_test);
    EXPECT_EQ(state.depth_compare_not_equal, row.not_equal_compare);
    EXPECT_EQ(state.stencil_test, row.stencil_test);
    EXPECT_EQ(state.color_attachment_count, row.attachments);
    EXPECT_EQ(state.color_write_attachment, row.written);
  }
}

class VulkanRenderTargetTransferPipelineTest : public qel::test::VulkanCommandProcessorTest {
 protected:
  void SetUp() override {
    VulkanCommandProcessorTest::SetUp();
    // A fatal failure or a skip in the base SetUp() only returns from that function, so it has to
    // be checked here before processor_ is dereferenced.
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(processor_->SetupContext());
  }
  void TearDown() override {
    // TearDown() also runs after a skipped or failed SetUp(), when processor_ may still be null.
    if (processor_) processor_->ShutdownContext();
    VulkanCommandProcessorTest::TearDown();
  }
};

TEST_F(VulkanRenderTargetTransferPipelineTest, EveryKindMakesOnePipelineOnLavapipe) {
  auto& cache = *processor_->render_target_cache();
  // Both ways of describing attachments are covered, with dynamic rendering and with render pass
  // objects.
  for (const bool dynamic_rendering : {true, false}) {
    qel::test::ScopedSetting setting("vulkan_dynamic_rendering",
                                     dynamic_rendering ? "true" : "false");
    for (std::uint32_t kind = 0; kind < std::uint32_t(TransferKind::kCount); ++kind) {
      for (std::uint32_t samples = 0; samples < 3; ++samples) {
        SCOPED_TRACE(fmt::format("kind {} samples {} dynamic rendering {}", kind, samples,
                                 dynamic_rendering));
        // Stencil-bit outputs count as depth here too, since they are drawn in a depth pass with
        // no colour target.
        const bool depth = qel::graphics::vulkan::kTransferKindInfos[kind].output !=
                           qel::graphics::vulkan::TransferOutputKind::kColor;
        TransferPipelineKey key = Key(TransferKind(kind), samples, depth);
        key.shader.source_samples = samples;
        key.shader.host_depth_samples = samples;
        key.shader.source_format = kind == 1 || kind == 4 || kind == 6 || kind == 8 ? 14 : 0;
        const VkPipeline* pipelines = cache.GetTransferPipelines(key);
        ASSERT_NE(pipelines, nullptr);
        EXPECT_NE(pipelines[0], VkPipeline(VK_NULL_HANDLE));
        // Lavapipe shades per sample: the other elements stay null.
        for (int i = 1; i < 4; ++i) {
          EXPECT_EQ(pipelines[i], VkPipeline(VK_NULL_HANDLE)) << i;
        }
        // The same array address shows that the second request was answered from the cache.
        EXPECT_EQ(cache.GetTransferPipelines(key), pipelines);
      }
    }
    // The second round asks for the same keys, so the pipelines of this round must go first or
    // they could be returned again without testing the other mode.
    cache.ClearCache();
  }
}

TEST_F(VulkanRenderTargetTransferPipelineTest, DynamicRenderingNamesTheTransferFormat) {
  auto& cache = *processor_->render_target_cache();
  qel::test::ScopedSetting setting("vulkan_dynamic_rendering", "true");
  // The setting is changed after the context was set up, so this makes sure that it took effect
  // before anything depends on it.
  ASSERT_TRUE(processor_->UsesDynamicRendering());
  VulkanStandIn& stand_in = VulkanStandIn::Get();
  TransferPipelineKey key = Key(TransferKind::kColorIntoColor, 0, false);
  // The packed render pass value is loaded into the key type, changed through its setter and
  // packed again. The shader half holds formats of its own, which have to be set separately.
  VulkanRenderTargetCache::RenderPassKey pass;
  pass.key = key.render_pass;
  pass.set_color_format(0, qel::graphics::xenos::ColorRenderTargetFormat::k_32_FLOAT);
  key.render_pass = pass.key;
  key.shader.dest_format = 14;
  key.shader.source_format = 14;
  // Setting up the context may already have made render passes, so the check below is for no
  // increase, not for zero.
  const int passes = stand_in.Uses("vkCreateRenderPass");
  ASSERT_NE(cache.GetTransferPipelines(key), nullptr);
  // No render pass is made; the attachment format is the integer view's,
  // which the validation layer checks against the shader's output type.
  EXPECT_EQ(stand_in.Uses("vkCreateRenderPass"), passes);
  const std::string details = stand_in.Calls("vkCreateGraphicsPipelines").back().details;
  // The trailing space stops a longer handle that merely begins with 0 from matching.
  EXPECT_NE(details.find("renderPass 0 "), std::string::npos) << details;
}

// Builds the system and the processor inside the test instead of in SetUp(), because the device
// list has to be chosen first.
class VulkanRenderTargetTransferStandInTest : public qel::test::VulkanTest {
 protected:
  // Goes from user to owner: the context, then the processor, then the system it was constructed
  // with, and the base fixture last.
  void TearDown() override {
    if (processor_) processor_->ShutdownContext();
    processor_.reset();
    system_.reset();
    VulkanTest::TearDown();
  }
  // Declared before system_, which is given a pointer into it, so that the memory is destroyed
  // after the system.
  qel::test::GuestMemory memory_;
  std::unique_ptr<qel::test::TestGraphicsSystem> system_;
  std::unique_ptr<qel::test::TestCommandProcessor> processor_;
};

TEST_F(VulkanRenderTargetTransferStandInTest, PerSamplePipelinesAndAFailedSecondOne) {
  ASSERT_TRUE(memory_.ok());
  qel::test::StandInPhysicalDevice physical_device = qel::test::StandInPhysicalDevice::Capable(
      "Stand-in GPU", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
  // With this feature off, one pipeline cannot shade each sample separately, which forces one
  // pipeline per destination sample.
  physical_device.features.sampleRateShading = VK_FALSE;
  VulkanStandIn& stand_in = VulkanStandIn::Get();
  // The device list must be in place before MakeProvider(), or the provider would not be made on
  // this device.
  stand_in.SetDevices({physical_device});
  system_ = std::make_unique<qel::test::TestGraphicsSystem>(&memory_.memory());
  ASSERT_TRUE(system_->MakeProvider());
  processor_ = std::make_unique<qel::test::TestCommandProcessor>(system_.get(), nullptr);
  ASSERT_TRUE(processor_->SetupContext());
  auto& cache = *processor_->render_target_cache();

  struct Row {
    const char* name;
    std::uint32_t samples;
    std::uint32_t expected;
  };
  // The expected count is 1 << samples, so the 2x row gives two pipelines and the 4x row four.
  const Row rows[] = {{"1x", 0, 1}, {"2x", 1, 2}, {"4x", 2, 4}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int before = stand_in.Uses("vkCreateGraphicsPipelines");
    const TransferPipelineKey key = Key(TransferKind::kColorIntoColor, row.samples, false);
    const VkPipeline* pipelines = cache.GetTransferPipelines(key);
    ASSERT_NE(pipelines, nullptr);
    EXPECT_EQ(stand_in.Uses("vkCreateGraphicsPipelines") - before, int(row.expected));
    for (std::uint32_t i = 0; i < 4; ++i) {
      // Handles fill the array from the front and the rest stay null: 2x gives two handles, then
      // two nulls.
      EXPECT_EQ(pipelines[i] != VK_NULL_HANDLE, i < row.expected) << i;
    }
    if (row.expected > 1) {
      // The derivatives name the first pipeline as their base.
      const std::string details = stand_in.Calls("vkCreateGraphicsPipelines").back().details;
      // Only the last creation call is examined, which for 4x is the fourth pipeline.
      EXPECT_NE(details.find(fmt::format("base {:x}", std::uint64_t(pipelines[0]))),
                std::string::npos)
          << details;
    }
  }

  // The second per-sample pipeline fails: the first is destroyed, the key
  // stays failed without another attempt.
  TransferPipelineKey failing = Key(TransferKind::kDepthIntoDepth, 2, true);
  const int uses = stand_in.Uses("vkCreateGraphicsPipelines");
  const int destroys = stand_in.Uses("vkDestroyPipeline");
  // The position is an absolute call number: call uses + 1 succeeds and makes the sample 0
  // pipeline, and call uses + 2 fails.
  stand_in.InjectResult("vkCreateGraphicsPipelines", uses + 2, VK_ERROR_OUT_OF_DEVICE_MEMORY);
  qel::test::LogCapture log;
  EXPECT_EQ(cache.GetTransferPipelines(failing), nullptr);
  EXPECT_EQ(cache.GetTransferPipelines(failing), nullptr);
  // A 4x key would take four calls. Stopping at two shows that samples 2 and 3 were not tried
  // after the failure, and that the second request made no call.
  EXPECT_EQ(stand_in.Uses("vkCreateGraphicsPipelines"), uses + 2);
  EXPECT_EQ(stand_in.Uses("vkDestroyPipeline"), destroys + 1);
  // The sample in the message counts from zero, so the second pipeline is sample 1. One line for
  // two requests shows that the remembered failure is not logged again.
  EXPECT_EQ(log.Count(fmt::format(
                "VulkanRenderTargetCache: Failed to create the render target ownership transfer "
                "pipeline for render pass 0x{:08X}, shader 0x{:08X}, sample 1",
                failing.render_pass, failing.shader.key)),
            1);
}

}  // namespace
