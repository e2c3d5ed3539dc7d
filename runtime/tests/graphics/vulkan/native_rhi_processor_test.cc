// The native rendering device over the real Vulkan command processor on
// lavapipe (validation with synchronisation on): a native frame recorded
// into the processor's submission and read back, the device's lifetime
// ending at the processor's context shutdown, and its retire list following
// the processor's submissions.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/native_rhi_vulkan_device.h"
#include "../native_rhi_vulkan_test_util.h"
#include "qel/graphics/native_rhi_vulkan.h"
#include "qel/ui/vulkan/vulkan_util.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "vulkan_fixture.h"

namespace {

using qel::graphics::nrhi::BindingLayout;
using qel::graphics::nrhi::BindingLayoutDesc;
using qel::graphics::nrhi::BindingParamDesc;
using qel::graphics::nrhi::Buffer;
using qel::graphics::nrhi::BufferDesc;
using qel::graphics::nrhi::Cmd;
using qel::graphics::nrhi::Format;
using qel::graphics::nrhi::GraphicsPipelineDesc;
using qel::graphics::nrhi::MemoryKind;
using qel::graphics::nrhi::Pipeline;
using qel::graphics::nrhi::ResourceState;
using qel::graphics::nrhi::ScissorRect;
using qel::graphics::nrhi::Texture;
using qel::graphics::nrhi::Viewport;
using qel::graphics::vulkan::NativeRhiBeginFrame;
using qel::graphics::vulkan::NativeRhiEndFrame;
using qel::graphics::vulkan::NrDeviceVulkan;
using qel::perf::DrawBucket;
using qel::test::LogCapture;
using qel::test::ScopedSetting;

constexpr std::uint32_t kSize = 4;
constexpr char kReleaseLine[] = "nrhi-vulkan: releasing app-held objects at device destruction";

// RGB10A2 texels as the device's output format packs them.
constexpr std::uint32_t Rgb10A2(std::uint32_t r, std::uint32_t g, std::uint32_t b,
                                std::uint32_t a) {
  return r | (g << 10) | (b << 20) | (a << 30);
}

class NativeRhiProcessorTest : public qel::test::VulkanCommandProcessorTest {
 protected:
  void SetUp() override {
    VulkanCommandProcessorTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(processor_->SetupContext());
    // The presenter's guest output image, as the swap hands it over.
    const qel::ui::vulkan::VulkanDevice& vulkan_device = device();
    VkImageCreateInfo image_info = {};
    image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    image_info.imageType = VK_IMAGE_TYPE_2D;
    image_info.format = VK_FORMAT_A2B10G10R10_UNORM_PACK32;
    image_info.extent = {kSize, kSize, 1};
    image_info.mipLevels = 1;
    image_info.arrayLayers = 1;
    image_info.samples = VK_SAMPLE_COUNT_1_BIT;
    image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
    image_info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                       VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    image_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    ASSERT_TRUE(qel::ui::vulkan::util::CreateDedicatedAllocationImage(
        &vulkan_device, image_info, qel::ui::vulkan::util::MemoryPurpose::kDeviceLocal,
        output_image_, output_memory_));
    VkImageViewCreateInfo view_info = {};
    view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view_info.image = output_image_;
    view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view_info.format = image_info.format;
    view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    ASSERT_EQ(vulkan_device.functions().vkCreateImageView(vulkan_device.device(), &view_info,
                                                          nullptr, &output_view_),
              VK_SUCCESS);
  }
  void TearDown() override {
    if (processor_) {
      processor_->ShutdownContext();
      const qel::ui::vulkan::VulkanDevice* vulkan_device = processor_->GetVulkanDevice();
      if (vulkan_device) {
        const auto& dfn = vulkan_device->functions();
        if (output_view_) dfn.vkDestroyImageView(vulkan_device->device(), output_view_, nullptr);
        if (output_image_) dfn.vkDestroyImage(vulkan_device->device(), output_image_, nullptr);
        if (output_memory_) dfn.vkFreeMemory(vulkan_device->device(), output_memory_, nullptr);
      }
    }
    VulkanCommandProcessorTest::TearDown();
  }

  NrDeviceVulkan* Device() {
    return static_cast<NrDeviceVulkan*>(processor_->GetOrCreateNativeRhiDevice());
  }

  Cmd* Begin(NrDeviceVulkan* native, bool written_before = false) {
    return NativeRhiBeginFrame(native, output_image_, output_view_, written_before, kSize, kSize,
                               &output_);
  }

  Pipeline* UpperHalfPipeline(NrDeviceVulkan* native, BindingLayout** layout_out) {
    BindingLayoutDesc layout_desc;
    layout_desc.params[0] = {BindingParamDesc::kKindConstants, 0, 16, 0};
    layout_desc.param_count = 1;
    BindingLayout* layout = native->CreateBindingLayout(layout_desc);
    if (!layout) return nullptr;
    *layout_out = layout;
    GraphicsPipelineDesc desc;
    desc.binding_layout = layout;
    desc.vertex_shader = native->CreateShader(qel::test::UpperHalfVertexShader());
    desc.pixel_shader = native->CreateShader(qel::test::ColorPixelShader());
    desc.color_format = Format::RGB10A2_UNORM;
    return native->CreateGraphicsPipeline(desc);
  }

  static void FullTarget(Cmd* cmd) {
    Viewport viewport;
    viewport.width = static_cast<float>(kSize);
    viewport.height = static_cast<float>(kSize);
    cmd->SetViewport(viewport);
    ScissorRect scissor;
    scissor.right = static_cast<std::int32_t>(kSize);
    scissor.bottom = static_cast<std::int32_t>(kSize);
    cmd->SetScissor(scissor);
  }

  Buffer* ReadbackBuffer(NrDeviceVulkan* native) {
    BufferDesc desc;
    desc.size = kSize * kSize * 4;
    desc.memory = MemoryKind::kReadback;
    return native->CreateBuffer(desc);
  }

  VkImage output_image_ = VK_NULL_HANDLE;
  VkDeviceMemory output_memory_ = VK_NULL_HANDLE;
  VkImageView output_view_ = VK_NULL_HANDLE;
  Texture* output_ = nullptr;
};

// Clear, draw over the upper half, copy out and leave the image for the
// presenter, all inside the processor's submission; the texels come back
// through the processor's replay and fence, and the frame's timing buckets
// are the processor's own intervals.
TEST_F(NativeRhiProcessorTest, FrameRecordedThroughTheProcessorReadsBack) {
  ScopedSetting buckets("vulkan_gpu_timestamp_buckets", "true");
  ASSERT_TRUE(processor_->BeginSubmission(true));
  NrDeviceVulkan* native = Device();
  ASSERT_NE(native, nullptr);
  EXPECT_EQ(processor_->native_rhi_device(), native);
  EXPECT_EQ(Device(), native) << "made once, then kept";
  BindingLayout* layout = nullptr;
  Pipeline* pipeline = UpperHalfPipeline(native, &layout);
  ASSERT_NE(pipeline, nullptr);
  Buffer* readback = ReadbackBuffer(native);
  ASSERT_NE(readback, nullptr);

  Cmd* cmd = Begin(native);
  ASSERT_NE(cmd, nullptr);
  ASSERT_NE(output_, nullptr);
  const float red[4] = {1.0f, 0.0f, 0.0f, 1.0f};
  cmd->SetGpuTimestampBucket(200);
  cmd->ClearColor(output_, red);
  cmd->SetGpuTimestampBucket(3);
  cmd->SetBindingLayout(layout);
  cmd->SetPipeline(pipeline);
  cmd->SetRenderTargets(output_, nullptr);
  FullTarget(cmd);
  cmd->Draw(3, 0);
  cmd->CopyTextureToBuffer(readback, 0, kSize * 4, output_, 0, kSize, kSize);
  cmd->TransitionTexture(output_, ResourceState::kCopySource, ResourceState::kGuestOutput);
  NativeRhiEndFrame(native);
  EXPECT_FALSE(processor_->deferred_command_buffer().empty())
      << "the frame went into the processor's stream";
  // Lavapipe has timestamps: bucket 200 is the frame's own, 3 the main pass.
  ASSERT_TRUE(processor_->gpu_timestamps_available());
  const std::vector<std::uint8_t> expected_buckets = {std::uint8_t(DrawBucket::kNative),
                                                      std::uint8_t(DrawBucket::kNatMain)};
  EXPECT_EQ(processor_->timestamp_frame(processor_->GetCurrentFrame()).interval_buckets,
            expected_buckets);
  ASSERT_TRUE(processor_->EndSubmission(true));
  EXPECT_TRUE(processor_->AwaitAllQueueOperationsCompletion());

  native->InvalidateBufferRange(readback, 0, kSize * kSize * 4);
  std::vector<std::uint32_t> texels(kSize * kSize);
  std::memcpy(texels.data(), native->MapBuffer(readback), texels.size() * 4);
  for (std::uint32_t y = 0; y < kSize; ++y) {
    for (std::uint32_t x = 0; x < kSize; ++x) {
      SCOPED_TRACE(testing::Message() << "x " << x << " y " << y);
      const std::uint32_t texel = texels[y * kSize + x];
      const std::uint32_t r = texel & 1023, g = (texel >> 10) & 1023, b = (texel >> 20) & 1023;
      if (y < kSize / 2) {
        // The pixel shader's (1, 0.5, 0.25, 1).
        EXPECT_EQ(r, 1023u);
        EXPECT_NEAR(double(g), 511.5, 1.0);
        EXPECT_NEAR(double(b), 255.75, 1.0);
        EXPECT_EQ(texel >> 30, 3u);
      } else {
        EXPECT_EQ(texel, Rgb10A2(1023, 0, 0, 3));
      }
    }
  }
  native->DestroyBuffer(readback);
}

// The device goes with the context: once, after the GPU has finished the
// submission that used what it held (validation fails the test if an
// object in use were destroyed), and a second shutdown finds nothing.
TEST_F(NativeRhiProcessorTest, ShutdownDestroysTheDeviceOnceAfterTheGpu) {
  LogCapture capture;
  ASSERT_TRUE(processor_->BeginSubmission(true));
  NrDeviceVulkan* native = Device();
  ASSERT_NE(native, nullptr);
  Buffer* held = ReadbackBuffer(native);
  ASSERT_NE(held, nullptr);
  Cmd* cmd = Begin(native);
  ASSERT_NE(cmd, nullptr);
  const float blue[4] = {0.0f, 0.0f, 1.0f, 1.0f};
  cmd->ClearColor(output_, blue);
  cmd->CopyTextureToBuffer(held, 0, kSize * 4, output_, 0, kSize, kSize);
  cmd->TransitionTexture(output_, ResourceState::kCopySource, ResourceState::kGuestOutput);
  NativeRhiEndFrame(native);
  // Left open: shutdown ends it and waits before the device goes.
  ASSERT_TRUE(processor_->submission_open());

  processor_->ShutdownContext();
  EXPECT_EQ(processor_->native_rhi_device(), nullptr);
  EXPECT_EQ(processor_->GetCompletedSubmission(), 0u) << "shutdown resets the numbers";
  EXPECT_EQ(capture.Count(spdlog::level::info, kReleaseLine), 1);
  processor_->ShutdownContext();
  EXPECT_EQ(capture.Count(spdlog::level::info, kReleaseLine), 1);

  // A context set up again makes a device of its own on first use.
  ASSERT_TRUE(processor_->SetupContext());
  EXPECT_EQ(processor_->native_rhi_device(), nullptr);
  ASSERT_TRUE(processor_->BeginSubmission(true));
  EXPECT_NE(Device(), nullptr);
  ASSERT_TRUE(processor_->EndSubmission(true));
}

// A buffer given up in a submission stays until the processor has completed
// a later one, as the device counts in the processor's own numbers.
TEST_F(NativeRhiProcessorTest, RetireListFollowsTheProcessorsSubmissions) {
  ASSERT_TRUE(processor_->BeginSubmission(true));
  NrDeviceVulkan* native = Device();
  ASSERT_NE(native, nullptr);
  EXPECT_EQ(native->GetCurrentSubmission(), processor_->GetCurrentSubmission());
  EXPECT_EQ(native->GetCompletedSubmission(), processor_->GetCompletedSubmission());

  Buffer* used = ReadbackBuffer(native);
  ASSERT_NE(used, nullptr);
  Cmd* cmd = Begin(native);
  ASSERT_NE(cmd, nullptr);
  const float green[4] = {0.0f, 1.0f, 0.0f, 1.0f};
  cmd->ClearColor(output_, green);
  cmd->CopyTextureToBuffer(used, 0, kSize * 4, output_, 0, kSize, kSize);
  cmd->TransitionTexture(output_, ResourceState::kCopySource, ResourceState::kGuestOutput);
  const std::uint64_t used_in = processor_->GetCurrentSubmission();
  const std::size_t retired_before = native->RetiredObjectCount();
  native->DestroyBuffer(used);
  EXPECT_EQ(native->RetiredObjectCount(), retired_before + 1);
  NativeRhiEndFrame(native);
  ASSERT_TRUE(processor_->EndSubmission(true));
  EXPECT_EQ(native->GetCurrentSubmission(), used_in + 1) << "one submission in flight";
  EXPECT_EQ(native->GetCompletedSubmission(), processor_->GetCompletedSubmission());

  struct Step {
    const char* name;
    // The processor has completed this submission before the next frame.
    std::uint64_t completed_at_least;
    bool retired_still;
  };
  // A record of submission N goes at the first drain that sees a completed
  // number above N.
  const Step steps[] = {
      {"its own submission completed", used_in, true},
      {"a later submission completed", used_in + 1, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    processor_->CheckSubmissionFenceAndDeviceLoss(step.completed_at_least);
    ASSERT_GE(processor_->GetCompletedSubmission(), step.completed_at_least);
    ASSERT_TRUE(processor_->BeginSubmission(true));
    EXPECT_EQ(native->GetCompletedSubmission(), processor_->GetCompletedSubmission());
    EXPECT_EQ(native->GetCurrentSubmission(), processor_->GetCurrentSubmission());
    const std::uint64_t completed = processor_->GetCompletedSubmission();
    ASSERT_NE(Begin(native, true), nullptr);
    NativeRhiEndFrame(native);
    const bool kept = native->RetiredObjectCount() > retired_before;
    EXPECT_EQ(kept, completed <= used_in);
    EXPECT_EQ(kept, step.retired_still) << "completed " << completed;
    ASSERT_TRUE(processor_->EndSubmission(true));
  }
}

}  // namespace
