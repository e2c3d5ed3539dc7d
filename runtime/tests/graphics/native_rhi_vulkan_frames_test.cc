// Recording and frames of the Vulkan native device on lavapipe, validation
// on: root constants in the ring, lazy passes and clears, pixels read back
// through CopyTextureToBuffer, output textures, reports, and destroys from
// other threads.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "graphics/vulkan/native_rhi_vulkan_device.h"
#include "native_rhi_vulkan_test_util.h"
#include "qel/graphics/native_rhi_vulkan.h"
#include "qel_test/log_capture.h"
#include "qel_test/vulkan_environment.h"
#include "qel_test/vulkan_stand_in.h"

namespace {

using qel::graphics::nrhi::BindingLayout;
using qel::graphics::nrhi::BindingLayoutDesc;
using qel::graphics::nrhi::BindingParamDesc;
using qel::graphics::nrhi::Buffer;
using qel::graphics::nrhi::BufferDesc;
using qel::graphics::nrhi::Cmd;
using qel::graphics::nrhi::Format;
using qel::graphics::nrhi::GraphicsPipelineDesc;
using qel::graphics::nrhi::InputElementDesc;
using qel::graphics::nrhi::MemoryKind;
using qel::graphics::nrhi::Pipeline;
using qel::graphics::nrhi::ResourceState;
using qel::graphics::nrhi::ScissorRect;
using qel::graphics::nrhi::Texture;
using qel::graphics::nrhi::TextureDesc;
using qel::graphics::nrhi::TextureView;
using qel::graphics::nrhi::TextureViewDesc;
using qel::graphics::nrhi::Viewport;
using qel::graphics::vulkan::CreateNativeRhiDevice;
using qel::graphics::vulkan::DestroyNativeRhiDevice;
using qel::graphics::vulkan::NativeRhiBeginFrame;
using qel::graphics::vulkan::NativeRhiEndFrame;
using qel::graphics::vulkan::NrDeviceVulkan;
using qel::graphics::vulkan::NrTextureVulkan;
using qel::test::NativeRhiTestProcessor;
using qel::test::StandInCall;
using qel::test::VulkanStandIn;

// Bytes in one region of the root-constant ring: 8192 slices of 256 bytes. Frame n starts in
// region n, so frame 1 writes from 2097152 and frame 2 from 4194304; the offsets spelled out in
// the expected log lines depend on this value.
constexpr std::uint32_t kRegion = 2097152;

// Nanoseconds for the replaced clock. It is a global that no fixture code resets, so a test may
// rely on how far it moves the value, never on the value itself.
std::atomic<std::uint64_t> fake_now{10000000000000ull};

// The VkDeviceMemory objects the device's allocator holds, in every heap.
std::uint32_t MemoryObjects(NrDeviceVulkan* device) {
  VmaBudget budgets[VK_MAX_MEMORY_HEAPS];
  // Fills one entry for each heap the device has, and the array is sized for the largest number
  // Vulkan allows. The loop below must stop at memoryHeapCount because the entries after it are
  // never written.
  vmaGetHeapBudgets(device->allocator(), budgets);
  std::uint32_t count = 0;
  for (std::uint32_t heap = 0; heap < device->allocator()->memory_properties.memoryHeapCount;
       ++heap) {
    // blockCount counts whole device memory blocks, not the resources placed inside them, so many
    // small buffers in one block add a single 1.
    count += budgets[heap].statistics.blockCount;
  }
  return count;
}
// A plain function, since it is handed to SetNativeRhiVulkanClock by name; the time therefore has
// to live in a global.
std::uint64_t FakeNow() { return fake_now.load(); }

class NativeRhiVulkanFrameTest : public qel::test::VulkanTest {
 protected:
  // A fatal assertion leaves SetUp at once and the test body is skipped, but TearDown still runs,
  // so every member must be in a state TearDown can handle at each of these returns.
  void SetUp() override {
    VulkanTest::SetUp();
    processor_ = std::make_unique<NativeRhiTestProcessor>();
    ASSERT_NE(processor_->device(), nullptr);
    device_ = static_cast<NrDeviceVulkan*>(CreateNativeRhiDevice(processor_.get()));
    ASSERT_NE(device_, nullptr);
    // The presenter's image stands in as a texture of the device's own.
    TextureDesc desc;
    desc.width = 4;
    desc.height = 4;
    desc.format = Format::RGB10A2_UNORM;
    desc.usage = TextureDesc::kUsageRenderTarget;
    presenter_texture_ = static_cast<NrTextureVulkan*>(device_->CreateTexture(desc));
    ASSERT_NE(presenter_texture_, nullptr);
    // Making the attachment view here, before any test body, means that the first frame does not
    // have to create it. Tests that make a numbered vkCreateImageView call fail count on that.
    presenter_view_ = device_->GetAttachmentView(presenter_texture_);
    ASSERT_NE(presenter_view_, VK_NULL_HANDLE);
  }
  void TearDown() override {
    // The device's objects may still be in use by submitted commands, so the processor finishes
    // before the device is destroyed, and the device goes before the processor it was created on.
    if (processor_ && processor_->device()) processor_->Finish();
    DestroyNativeRhiDevice(device_);
    device_ = nullptr;
    processor_.reset();
    // The clock hook is global. Without this reset the frozen clock of one test would go on
    // driving the frames of the tests after it.
    qel::graphics::vulkan::SetNativeRhiVulkanClock(nullptr);
    VulkanTest::TearDown();
  }

  // One instance shared by the process, so its call counts are read relative to an earlier count,
  // for example Uses(name) + 1 for the next call.
  VulkanStandIn& stand_in() { return VulkanStandIn::Get(); }

  // Wraps the presenter image for one frame and stores the wrapper in output_, replacing the
  // previous pointer. written_before picks the layout the image is taken to be in: false starts
  // from UNDEFINED (0), true from SHADER_READ_ONLY_OPTIMAL (5). Width and height describe the
  // wrapper alone; the image behind it stays 4 x 4.
  Cmd* Begin(bool written_before = false, std::uint32_t width = 4, std::uint32_t height = 4) {
    return NativeRhiBeginFrame(device_, presenter_texture_->image, presenter_view_,
                               written_before, width, height, &output_);
  }

  Texture* Target(Format format = Format::RGBA8_UNORM, std::uint32_t size = 4) {
    TextureDesc desc;
    desc.width = size;
    desc.height = size;
    desc.format = format;
    // ReadBack copies out of these targets, which needs the copy-source usage beside the
    // render-target one.
    desc.usage = TextureDesc::kUsageRenderTarget | TextureDesc::kUsageCopySource;
    return device_->CreateTexture(desc);
  }

  // The index in params is the index the Cmd calls take: SetRootConstants(0, ...) and
  // SetConstantBuffer(1, ...). Both parameters take a dynamic offset, so a bind logs two numbers,
  // first that of the ring slice, then that of the buffer. Most tests leave parameter 1 unbound
  // and still expect their draws to be recorded.
  BindingLayout* ConstantsLayout() {
    BindingLayoutDesc desc;
    desc.params[0] = {BindingParamDesc::kKindConstants, 0, 16, 0};
    desc.params[1] = {BindingParamDesc::kKindConstantBuffer, 1, 1, 0};
    desc.param_count = 2;
    return device_->CreateBindingLayout(desc);
  }

  // The color format has to match the target the pipeline draws into. The default fits Target();
  // tests that draw into output_ pass RGB10A2_UNORM, the presenter image's format.
  Pipeline* ColorPipeline(BindingLayout* layout, qel::graphics::nrhi::ShaderDesc vertex_desc,
                          Format color = Format::RGBA8_UNORM) {
    GraphicsPipelineDesc desc;
    desc.binding_layout = layout;
    desc.vertex_shader = device_->CreateShader(vertex_desc);
    desc.pixel_shader = device_->CreateShader(qel::test::ColorPixelShader());
    desc.color_format = color;
    return device_->CreateGraphicsPipeline(desc);
  }

  // Viewport and scissor are recorded state, so a test sets them after Begin in each frame that
  // draws. The size must be the target's own; the rest of both structs keeps its defaults.
  void FullTarget(Cmd* cmd, std::uint32_t size = 4) {
    Viewport viewport;
    viewport.width = static_cast<float>(size);
    viewport.height = static_cast<float>(size);
    cmd->SetViewport(viewport);
    ScissorRect scissor;
    scissor.right = static_cast<std::int32_t>(size);
    scissor.bottom = static_cast<std::int32_t>(size);
    cmd->SetScissor(scissor);
  }

  // Reads a 4 x 4 RGBA8 target back after the frame: submits and waits.
  std::vector<std::uint8_t> ReadBack(Cmd* cmd, Texture* target) {
    // A 4 x 4 image of four bytes a texel takes 16 bytes a row and 64 in all, which are the pitch
    // and size used below.
    BufferDesc desc;
    desc.size = 64;
    desc.memory = MemoryKind::kReadback;
    Buffer* readback = device_->CreateBuffer(desc);
    EXPECT_NE(readback, nullptr);
    // An empty result tells the caller that nothing was read, which is why callers assert a size
    // of 64 before they index the pixels.
    if (!readback) return {};
    cmd->CopyTextureToBuffer(readback, 0, 16, target, 0, 4, 4);
    // The frame ends inside this helper, so the caller must not record into cmd or call
    // NativeRhiEndFrame afterwards.
    NativeRhiEndFrame(device_);
    processor_->Finish();
    // The order matters: the GPU has to be done writing, then the range is invalidated so that the
    // CPU does not read stale cached bytes from memory that is not coherent, and only then is it
    // copied.
    device_->InvalidateBufferRange(readback, 0, 64);
    std::vector<std::uint8_t> bytes(64);
    std::memcpy(bytes.data(), device_->MapBuffer(readback), 64);
    device_->DestroyBuffer(readback);
    return bytes;
  }

  // Matches by prefix, because log entries carry their arguments after the name. Searching from a
  // given index lets a caller find the first entry after another one; npos means none was found.
  std::size_t IndexOf(const std::string& entry, std::size_t from = 0) {
    const std::vector<std::string>& log = processor_->log();
    for (std::size_t i = from; i < log.size(); ++i) {
      if (log[i].rfind(entry, 0) == 0) return i;
    }
    return std::string::npos;
  }

  // Constructed with the fixture, before SetUp runs, so it also catches what the device logs while
  // it is being created.
  qel::test::LogCapture capture_;
  std::unique_ptr<NativeRhiTestProcessor> processor_;
  NrDeviceVulkan* device_ = nullptr;
  NrTextureVulkan* presenter_texture_ = nullptr;
  VkImageView presenter_view_ = VK_NULL_HANDLE;
  // The wrapper Begin last returned. The device keeps it, and a later Begin may return the same
  // pointer or replace it, so it must not be carried over a change of image or size.
  Texture* output_ = nullptr;
};

TEST_F(NativeRhiVulkanFrameTest, RootConstantsShareSlicesUntilTheyChange) {
  BindingLayout* layout = ConstantsLayout();
  Pipeline* pipeline = ColorPipeline(layout, qel::test::FullscreenVertexShader());
  Texture* target = Target();
  ASSERT_TRUE(layout && pipeline && target);
  Cmd* cmd = Begin();
  ASSERT_NE(cmd, nullptr);
  cmd->SetBindingLayout(layout);
  cmd->SetPipeline(pipeline);
  cmd->SetRenderTargets(target, nullptr);
  FullTarget(cmd);

  const std::uint32_t four[4] = {1, 2, 3, 4};
  const std::uint32_t five[5] = {9, 9, 9, 9, 9};
  // Offsets count 32-bit values and the store holds 64. 60 + 4 = 64 just fits, while 60 + 5 = 65
  // does not and must be refused as a whole: a truncated write would leave nines in the last four
  // places.
  cmd->SetRootConstants(0, 4, four, 60);
  cmd->SetRootConstants(0, 5, five, 60);
  const std::uint32_t* stored = device_->cmd().root_constants();
  EXPECT_EQ(std::vector<std::uint32_t>(stored + 60, stored + 64),
            (std::vector<std::uint32_t>{1, 2, 3, 4}));

  const std::uint32_t first_value = 0x11111111;
  // Changing a value only marks the block as changed. The next draw copies it into a new ring
  // slice and binds that offset; the second draw finds nothing changed, so two draws share one
  // bind.
  cmd->SetRootConstants(0, 1, &first_value, 0);
  processor_->ClearLog();
  cmd->Draw(3, 0);
  cmd->Draw(3, 0);
  // Frame 1 writes region 1: both draws read the first slice.
  EXPECT_EQ(processor_->Count("BindDescriptorSets first 0 count 1 offsets 2097152,0"), 1u);
  EXPECT_EQ(processor_->Count("Draw"), 2u);
  std::uint32_t in_ring = 0;
  std::memcpy(&in_ring, static_cast<std::uint8_t*>(device_->ring_mapped()) + kRegion, 4);
  EXPECT_EQ(in_ring, first_value);

  const std::uint32_t second_value = 0x22222222;
  // The new value goes to the next slice, 2097152 + 256 = 2097408. Overwriting the first slice
  // would change what the two earlier draws read, since they run on the GPU only after recording.
  cmd->SetRootConstants(0, 1, &second_value, 0);
  cmd->Draw(3, 0);
  EXPECT_EQ(processor_->Count("BindDescriptorSets first 0 count 1 offsets 2097408,0"), 1u);
  std::memcpy(&in_ring, static_cast<std::uint8_t*>(device_->ring_mapped()) + kRegion + 256, 4);
  EXPECT_EQ(in_ring, second_value);
  // The first slice keeps what the first draws read.
  std::memcpy(&in_ring, static_cast<std::uint8_t*>(device_->ring_mapped()) + kRegion, 4);
  EXPECT_EQ(in_ring, first_value);

  // A block of one value still steps 256 bytes.
  std::int64_t a = device_->AllocateConstantSlice(4, four);
  std::int64_t b = device_->AllocateConstantSlice(4, four);
  EXPECT_EQ(b - a, 256);
  NativeRhiEndFrame(device_);
}

TEST_F(NativeRhiVulkanFrameTest, FullRegionsHopThenDrawsAreDropped) {
  BindingLayout* layout = ConstantsLayout();
  Pipeline* pipeline = ColorPipeline(layout, qel::test::FullscreenVertexShader());
  Texture* target = Target();
  ASSERT_TRUE(layout && pipeline && target);
  Cmd* cmd = Begin();
  ASSERT_EQ(device_->frame_counter(), 1u);
  const std::uint32_t values[64] = {};
  // Fills the frame's own region exactly: slice 0 lies at 2097152 and slice 8191 at 2097152 + 8191
  // * 256 = 4194048. No overflow may be reported until one more slice is asked for.
  for (std::uint32_t i = 0; i < kRegion / 256; ++i) {
    ASSERT_EQ(device_->AllocateConstantSlice(256, values), std::int64_t(kRegion) + i * 256);
  }
  EXPECT_EQ(capture_.Count("root-constant region overflow"), 0);
  // Frame 1: the hop goes to region (1 + 3) mod 8.
  EXPECT_EQ(device_->AllocateConstantSlice(256, values), 4 * std::int64_t(kRegion));
  EXPECT_EQ(capture_.Count(spdlog::level::info,
                           "nrhi-vulkan: root-constant region overflow (> 2097152 bytes this "
                           "frame), continuing in idle region (hop 1/3, n=1)",
                           "core"),
            1);
  struct Hop {
    std::int64_t region;
  };
  // Region 4 already holds one slice. The loop allocates until the offset is the first byte of
  // region 5, 10485760, and then of region 6, 12582912. The check for a negative offset ends it if
  // the ring gives out early, so a failure shows as an unequal offset and not as an endless loop.
  for (Hop hop : {Hop{5}, Hop{6}}) {
    SCOPED_TRACE(hop.region);
    std::int64_t offset = 0;
    do {
      offset = device_->AllocateConstantSlice(256, values);
    } while (offset != hop.region * kRegion && offset >= 0);
    EXPECT_EQ(offset, hop.region * std::int64_t(kRegion));
  }
  EXPECT_EQ(device_->ring_hops(), 3u);
  // Counts from 1 because the loop above already took the first slice of region 6.
  for (std::uint32_t i = 1; i < kRegion / 256; ++i) {
    ASSERT_GE(device_->AllocateConstantSlice(256, values), 0);
  }
  // Every region of the frame is full: nothing is overwritten.
  std::uint64_t overflows = device_->ring_overflows();
  // With four regions of 2097152 bytes used up, 8388608 in all, an allocation returns -1. Each
  // refusal is counted, but the error is logged once.
  EXPECT_EQ(device_->AllocateConstantSlice(256, values), -1);
  EXPECT_EQ(device_->AllocateConstantSlice(256, values), -1);
  EXPECT_EQ(device_->ring_overflows(), overflows + 2);
  EXPECT_EQ(capture_.Count(spdlog::level::err,
                           "nrhi-vulkan: root-constant ring exhausted past every overflow region "
                           "(8388608 bytes/frame), wrapping - constants may glitch this session",
                           "core"),
            1);
  cmd->SetBindingLayout(layout);
  cmd->SetPipeline(pipeline);
  cmd->SetRenderTargets(target, nullptr);
  FullTarget(cmd);
  processor_->ClearLog();
  // The draw needs a slice for its root constants and gets none, so nothing reaches the command
  // log and the drop counter goes up instead.
  cmd->Draw(3, 0);
  EXPECT_EQ(device_->cmd().dropped_draws(), 1u);
  EXPECT_EQ(processor_->Count("Draw"), 0u);
  NativeRhiEndFrame(device_);
  // The next frame starts over in its own region.
  Begin();
  EXPECT_EQ(device_->ring_region_base(), 2 * kRegion);
  EXPECT_EQ(device_->AllocateConstantSlice(256, values), 2 * std::int64_t(kRegion));
  NativeRhiEndFrame(device_);
}

TEST_F(NativeRhiVulkanFrameTest, ClearsRideOnTheNextPassOrRunOnTheirOwn) {
  BindingLayout* layout = ConstantsLayout();
  Pipeline* pipeline = ColorPipeline(layout, qel::test::FullscreenVertexShader());
  Texture* drawn = Target();
  Texture* sampled = Target();
  Texture* forgotten = Target();
  ASSERT_TRUE(layout && pipeline && drawn && sampled && forgotten);
  const float red[4] = {1, 0, 0, 1};
  Cmd* cmd = Begin();
  processor_->ClearLog();
  {
    SCOPED_TRACE("clear then draw: one pass that clears");
    // No pass is open, so the clear is only remembered with the texture. The first draw into that
    // texture opens a pass that clears on load, which is why neither a separate pass nor a
    // ClearAttachments command appears.
    cmd->ClearColor(drawn, red);
    EXPECT_EQ(processor_->Count("BeginRenderPass"), 0u);
    cmd->SetBindingLayout(layout);
    cmd->SetPipeline(pipeline);
    cmd->SetRenderTargets(drawn, nullptr);
    FullTarget(cmd);
    cmd->Draw(3, 0);
    EXPECT_EQ(processor_->Count("BeginRenderPass"), 1u);
    EXPECT_NE(stand_in().Calls("vkCreateRenderPass").back().details.find("37:1:1:2:2"),
              std::string::npos);
    EXPECT_EQ(processor_->Count("ClearAttachments"), 0u);
    // Inside the open pass a clear of the target is recorded at once.
    cmd->ClearColor(drawn, red);
    EXPECT_EQ(processor_->Count("ClearAttachments"), 1u);
  }
  {
    SCOPED_TRACE("clear then read: a clear pass before the barrier");
    processor_->ClearLog();
    cmd->ClearColor(sampled, red);
    // After the barrier the image is in the shader-read layout and could no longer be cleared as
    // an attachment, so the pending clear has to run before it.
    cmd->TransitionTexture(sampled, ResourceState::kRenderTarget,
                           ResourceState::kPixelShaderRead);
    std::size_t pass = IndexOf("BeginRenderPass");
    ASSERT_NE(pass, std::string::npos);
    // The pass left open on the first target may end in this same log, so the search starts at the
    // new pass. The end must follow directly: the pass exists for its clear and holds no draw.
    EXPECT_EQ(IndexOf("EndRenderPass", pass), pass + 1);
    std::size_t to_read = IndexOf("ImageBarrier 2 -> 5");
    ASSERT_NE(to_read, std::string::npos);
    EXPECT_GT(to_read, pass);
  }
  {
    SCOPED_TRACE("a clear never drawn into runs at the end of the frame");
    cmd->ClearColor(forgotten, red);
    // Cleared after ClearColor, so that the one pass counted below can only come from ending the
    // frame.
    processor_->ClearLog();
    NativeRhiEndFrame(device_);
    EXPECT_EQ(processor_->Count("BeginRenderPass"), 1u);
    EXPECT_EQ(processor_->Count("EndRenderPass"), 1u);
  }
}

TEST_F(NativeRhiVulkanFrameTest, DrawWithoutTargetsIsDroppedAndSaidOnce) {
  BindingLayout* layout = ConstantsLayout();
  Pipeline* pipeline = ColorPipeline(layout, qel::test::FullscreenVertexShader());
  ASSERT_TRUE(layout && pipeline);
  Cmd* cmd = Begin();
  cmd->SetBindingLayout(layout);
  cmd->SetPipeline(pipeline);
  processor_->ClearLog();
  // A pipeline is bound but SetRenderTargets was not called in this frame. Both kinds of draw must
  // be dropped without opening a pass, and the two together log one error.
  cmd->Draw(3, 0);
  cmd->DrawIndexed(3, 0, 0);
  EXPECT_EQ(capture_.Count(spdlog::level::err, "nrhi-vulkan: draw with no render targets latched",
                           "core"),
            1);
  EXPECT_EQ(processor_->Count("Draw"), 0u);
  EXPECT_EQ(processor_->Count("BeginRenderPass"), 0u);
  NativeRhiEndFrame(device_);
}

TEST_F(NativeRhiVulkanFrameTest, ViewportScissorAndCopyRegions) {
  Texture* bc1 = nullptr;
  {
    TextureDesc desc;
    desc.width = 256;
    desc.height = 256;
    desc.format = Format::BC1_UNORM;
    bc1 = device_->CreateTexture(desc);
  }
  BufferDesc upload;
  // BC1 stores a 4 x 4 texel block in 8 bytes: 256 texels make 64 blocks, so a row takes 512 bytes
  // and there are 64 rows.
  upload.size = 64 * 512;
  upload.memory = MemoryKind::kUpload;
  Buffer* blocks = device_->CreateBuffer(upload);
  ASSERT_TRUE(bc1 && blocks);
  Cmd* cmd = Begin();
  processor_->ClearLog();
  Viewport viewport;
  viewport.x = 1;
  viewport.y = 2;
  viewport.width = 4;
  viewport.height = 8;
  // The viewport is handed over flipped: y becomes 2 + 8 = 10 and the height -8.
  cmd->SetViewport(viewport);
  // Three edge cases, given as left, top, right, bottom and logged as x, y, width, height. A right
  // edge before the left gives width 0, not a negative one; negative corners are moved to 0, so
  // {-2, -1, 4, 4} becomes 0 0 4 4; an ordinary {1, 2, 3, 4} becomes 1 2 2 2.
  const ScissorRect scissors[] = {{10, 0, 5, 4}, {-2, -1, 4, 4}, {1, 2, 3, 4}};
  for (const ScissorRect& scissor : scissors) cmd->SetScissor(scissor);
  // Vulkan counts the row length in texels: 512 bytes are 64 blocks, or 256 texels. The copy
  // itself moves the texture from UNDEFINED (0) to TRANSFER_DST_OPTIMAL (7) and submits that
  // barrier first, without a transition from the caller.
  cmd->CopyBufferToTexture(bc1, 0, 0, blocks, 0, 512, 256, 256, 1);
  const std::vector<std::string> expected = {
      "Viewport 1 10 4 -8", "Scissor 10 0 0 4", "Scissor 0 0 4 4", "Scissor 1 2 2 2",
      "ImageBarrier 0 -> 7", "SubmitBarriers", "CopyBufferToImage rowLength 256 extent 256x256x1"};
  EXPECT_EQ(processor_->log(), expected);
  cmd->TransitionTexture(bc1, ResourceState::kCopyDest, ResourceState::kPixelShaderRead);
  NativeRhiEndFrame(device_);
}

// A textured draw through a table of four with only slot 0 set: slots 1 to
// 3 read the white texture.
TEST_F(NativeRhiVulkanFrameTest, EmptyTableSlotsSampleWhite) {
  BindingLayoutDesc layout_desc;
  layout_desc.params[0] = {BindingParamDesc::kKindConstants, 0, 16, 0};
  // A table of four textures as parameter 1. SetTextureView(1, ...) further down fills its first
  // slot and leaves the other three to the device.
  layout_desc.params[1] = {BindingParamDesc::kKindTextureTable, 0, 4, 2};
  layout_desc.param_count = 2;
  layout_desc.sampler_count = 1;
  BindingLayout* layout = device_->CreateBindingLayout(layout_desc);
  GraphicsPipelineDesc pipeline_desc;
  pipeline_desc.binding_layout = layout;
  pipeline_desc.vertex_shader = device_->CreateShader(qel::test::FullscreenVertexShader());
  pipeline_desc.pixel_shader = device_->CreateShader(qel::test::TableOfFourPixelShader());
  pipeline_desc.color_format = Format::RGBA8_UNORM;
  Pipeline* pipeline = device_->CreateGraphicsPipeline(pipeline_desc);
  Texture* target = Target();
  TextureDesc red_desc;
  red_desc.format = Format::RGBA8_UNORM;
  Texture* red = device_->CreateTexture(red_desc);
  BufferDesc upload;
  upload.size = 4;
  upload.memory = MemoryKind::kUpload;
  Buffer* texel = device_->CreateBuffer(upload);
  ASSERT_TRUE(layout && pipeline && target && red && texel);
  const std::uint8_t red_texel[4] = {255, 0, 0, 255};
  std::memcpy(device_->MapBuffer(texel), red_texel, 4);
  TextureView* red_view = device_->CreateTextureView(red, TextureViewDesc());
  ASSERT_NE(red_view, nullptr);

  Cmd* cmd = Begin();
  // The white texture is made when a frame begins, so it can be checked only after Begin.
  ASSERT_NE(device_->white_view(), VK_NULL_HANDLE);
  cmd->CopyBufferToTexture(red, 0, 0, texel, 0, 4, 1, 1, 1);
  cmd->TransitionTexture(red, ResourceState::kCopyDest, ResourceState::kPixelShaderRead);
  cmd->SetBindingLayout(layout);
  cmd->SetPipeline(pipeline);
  cmd->SetTextureView(1, red_view);
  cmd->SetRenderTargets(target, nullptr);
  FullTarget(cmd);
  cmd->Draw(3, 0);
  std::vector<std::uint8_t> pixels = ReadBack(cmd, target);
  ASSERT_EQ(pixels.size(), 64u);
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (std::uint32_t x = 0; x < 4; ++x) {
      SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
      const std::uint8_t* pixel = &pixels[(y * 4 + x) * 4];
      EXPECT_EQ(pixel[0], 255);
      // Column x shows table slot x: red (255, 0, 0) in column 0, white in the other three. Red is
      // 255 either way, so green and blue tell the two apart.
      EXPECT_EQ(pixel[1], x == 0 ? 0 : 255);
      EXPECT_EQ(pixel[2], x == 0 ? 0 : 255);
      EXPECT_EQ(pixel[3], 255);
    }
  }
}

// The viewport is flipped so that clip-space y up is the top of the image,
// as on Direct3D 12: a triangle over y >= 0 fills the upper rows.
TEST_F(NativeRhiVulkanFrameTest, ViewportKeepsTheImageUpright) {
  BindingLayout* layout = ConstantsLayout();
  Pipeline* pipeline = ColorPipeline(layout, qel::test::UpperHalfVertexShader());
  Texture* target = Target();
  ASSERT_TRUE(layout && pipeline && target);
  Cmd* cmd = Begin();
  // Transparent black, so that alpha alone separates the rows the triangle covers (255) from those
  // it leaves (0).
  const float clear[4] = {0, 0, 0, 0};
  cmd->ClearColor(target, clear);
  cmd->SetBindingLayout(layout);
  cmd->SetPipeline(pipeline);
  cmd->SetRenderTargets(target, nullptr);
  FullTarget(cmd);
  cmd->Draw(3, 0);
  std::vector<std::uint8_t> pixels = ReadBack(cmd, target);
  ASSERT_EQ(pixels.size(), 64u);
  for (std::uint32_t y = 0; y < 4; ++y) {
    SCOPED_TRACE(y);
    // Sixteen bytes a row, so this is the leftmost pixel of row y. Rows 0 and 1 must be lit;
    // without the flipped viewport rows 2 and 3 would be.
    const std::uint8_t* pixel = &pixels[y * 16];
    if (y < 2) {
      EXPECT_EQ(pixel[0], 255);
      // An 8-bit channel can land on either neighbour when a colour is rounded, hence the
      // tolerance of one.
      EXPECT_NEAR(pixel[1], 128, 1);
      EXPECT_NEAR(pixel[2], 64, 1);
      EXPECT_EQ(pixel[3], 255);
    } else {
      EXPECT_EQ(pixel[0], 0);
      EXPECT_EQ(pixel[3], 0);
    }
  }
}

// A copy out of (or into) a texture whose clear is still pending runs the
// clear first: the copy reads the cleared texels.
TEST_F(NativeRhiVulkanFrameTest, CopyAfterClearReadsTheClear) {
  Texture* target = Target();
  ASSERT_NE(target, nullptr);
  Cmd* cmd = Begin();
  const float green[4] = {0.0f, 1.0f, 0.0f, 1.0f};
  cmd->ClearColor(target, green);
  // The target is never bound or drawn into, so the copy in ReadBack is what has to notice the
  // pending clear.
  std::vector<std::uint8_t> pixels = ReadBack(cmd, target);
  ASSERT_EQ(pixels.size(), 64u);
  for (std::uint32_t i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pixels[i * 4 + 0], 0);
    EXPECT_EQ(pixels[i * 4 + 1], 255);
    EXPECT_EQ(pixels[i * 4 + 2], 0);
    EXPECT_EQ(pixels[i * 4 + 3], 255);
  }
  EXPECT_EQ(processor_->Count("BeginRenderPass"), 1u) << "one clear pass, not one more at the end";
}

TEST_F(NativeRhiVulkanFrameTest, SecondIdenticalFrameCreatesNothing) {
  BindingLayout* layout = ConstantsLayout();
  Pipeline* pipeline =
      ColorPipeline(layout, qel::test::FullscreenVertexShader(), Format::RGB10A2_UNORM);
  Texture* depth = nullptr;
  {
    TextureDesc desc;
    desc.width = 4;
    desc.height = 4;
    desc.format = Format::D32_FLOAT;
    desc.usage = TextureDesc::kUsageDepthStencil;
    depth = device_->CreateTexture(desc);
  }
  ASSERT_TRUE(layout && pipeline && depth);
  auto frame = [&] {
    Cmd* cmd = Begin();
    const float clear[4] = {0, 0, 1, 1};
    cmd->ClearColor(output_, clear);
    // The depth texture is cleared but not bound for the draw, so its clear needs a pass of its
    // own. That pass has to come from the caches in later frames too.
    cmd->ClearDepth(depth, 1.0f);
    cmd->SetBindingLayout(layout);
    cmd->SetPipeline(pipeline);
    cmd->SetRenderTargets(output_, nullptr);
    FullTarget(cmd);
    const std::uint32_t value = 7;
    cmd->SetRootConstants(0, 1, &value, 0);
    cmd->Draw(3, 0);
    cmd->TransitionTexture(output_, ResourceState::kRenderTarget, ResourceState::kGuestOutput);
    NativeRhiEndFrame(device_);
    // Submitted without waiting for completion, so a later frame begins while this one may still
    // be running.
    processor_->Submit();
  };
  auto creations = [&] {
    std::size_t count = 0;
    for (const StandInCall& call : stand_in().AllCalls()) {
      // The test processor's own submissions make a fence and a command
      // buffer each.
      if (call.name == "vkCreateFence" || call.name == "vkAllocateCommandBuffers") continue;
      // Adds 1 for each call whose name starts with vkCreate or vkAllocate, which covers views,
      // framebuffers, passes and descriptor sets as well as memory.
      count += call.name.rfind("vkCreate", 0) == 0 || call.name.rfind("vkAllocate", 0) == 0;
    }
    return count;
  };
  // Two frames fill the caches, and the third must add nothing. Each begins with written_before
  // false, so the starting layouts are the same each time.
  frame();
  frame();
  std::size_t before = creations();
  frame();
  EXPECT_EQ(creations(), before);
}

TEST_F(NativeRhiVulkanFrameTest, OutputTexturesFollowImageViewAndSize) {
  BindingLayout* layout = ConstantsLayout();
  Pipeline* pipeline =
      ColorPipeline(layout, qel::test::FullscreenVertexShader(), Format::RGB10A2_UNORM);
  ASSERT_TRUE(layout && pipeline);
  Cmd* cmd = Begin(false);
  Texture* first = output_;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetWidth(), 4u);
  EXPECT_EQ(first->GetFormat(), Format::RGB10A2_UNORM);
  qel::graphics::vulkan::NativeRhiVulkanImage image;
  ASSERT_TRUE(qel::graphics::vulkan::GetNativeRhiVulkanImage(first, &image));
  EXPECT_EQ(image.image, presenter_texture_->image);
  EXPECT_EQ(image.view, presenter_view_);
  EXPECT_EQ(image.layout, VK_IMAGE_LAYOUT_UNDEFINED);
  cmd->SetBindingLayout(layout);
  cmd->SetPipeline(pipeline);
  cmd->SetRenderTargets(output_, nullptr);
  FullTarget(cmd);
  processor_->ClearLog();
  cmd->Draw(3, 0);
  // Not written before: the first draw starts from UNDEFINED.
  EXPECT_EQ(processor_->Count("ImageBarrier 0 -> 2"), 1u);
  cmd->TransitionTexture(output_, ResourceState::kRenderTarget, ResourceState::kGuestOutput);
  NativeRhiEndFrame(device_);
  processor_->Submit();

  std::size_t retired = device_->RetiredObjectCount();
  // An output texture belongs to the device, so giving it back has no effect: nothing is retired,
  // and the next Begin for the same image, view and size returns the same pointer.
  device_->DestroyTexture(first);
  EXPECT_EQ(device_->RetiredObjectCount(), retired);

  cmd = Begin(true);
  EXPECT_EQ(output_, first);
  cmd->SetBindingLayout(layout);
  cmd->SetPipeline(pipeline);
  cmd->SetRenderTargets(output_, nullptr);
  FullTarget(cmd);
  processor_->ClearLog();
  cmd->Draw(3, 0);
  // The first frame left the image in the shader-read layout through its transition to
  // kGuestOutput. Starting from 5 instead of 0 keeps the old contents, which a barrier from
  // UNDEFINED may discard.
  EXPECT_EQ(processor_->Count("ImageBarrier 5 -> 2"), 1u);
  cmd->TransitionTexture(output_, ResourceState::kRenderTarget, ResourceState::kGuestOutput);
  NativeRhiEndFrame(device_);
  processor_->Submit();
  // Both frames drew into the same wrapper, so they share one cached framebuffer.
  ASSERT_EQ(device_->framebuffers().size(), 1u);

  // A new size: a new wrapper, and the old one's framebuffers retired.
  retired = device_->RetiredObjectCount();
  // The image and view are the same and only the size differs. The wrapper is replaced, and
  // framebuffers built for the old one must leave the cache, as they have the wrong extent.
  Begin(true, 2, 2);
  EXPECT_NE(output_, nullptr);
  EXPECT_EQ(output_->GetWidth(), 2u);
  EXPECT_TRUE(device_->framebuffers().empty());
  EXPECT_GE(device_->RetiredObjectCount(), retired + 1);
  NativeRhiEndFrame(device_);

  // Seven images (the presenter's and six more): only the current one
  // stays.
  std::vector<Texture*> images;
  for (int i = 0; i < 6; ++i) {
    NrTextureVulkan* other = static_cast<NrTextureVulkan*>(
        Target(Format::RGB10A2_UNORM, 4));
    ASSERT_NE(other, nullptr);
    NativeRhiBeginFrame(device_, other->image, device_->GetAttachmentView(other), false, 4, 4,
                        &output_);
    NativeRhiEndFrame(device_);
    images.push_back(other);
    // The presenter's wrapper and the new ones add up to 2 after the first round and 6 after the
    // fifth. The seventh image, at i = 5, makes the device drop all but the one in use.
    EXPECT_EQ(device_->output_textures().size(), i < 5 ? i + 2u : 1u);
  }
  ASSERT_EQ(device_->output_textures().size(), 1u);
  EXPECT_EQ(device_->output_textures().begin()->first,
            static_cast<NrTextureVulkan*>(images.back())->image);
}

TEST_F(NativeRhiVulkanFrameTest, PassLeftOpenIsReportedAtTheNextBegin) {
  BindingLayout* layout = ConstantsLayout();
  Pipeline* pipeline = ColorPipeline(layout, qel::test::FullscreenVertexShader());
  Texture* target = Target();
  ASSERT_TRUE(layout && pipeline && target);
  Cmd* cmd = Begin();
  cmd->SetBindingLayout(layout);
  cmd->SetPipeline(pipeline);
  cmd->SetRenderTargets(target, nullptr);
  FullTarget(cmd);
  // The pass opens with the first draw, not with SetRenderTargets, so this draw is what leaves one
  // open.
  cmd->Draw(3, 0);
  ASSERT_TRUE(device_->cmd().render_pass_open());
  // No end of frame. The processor's own submission ends the pass it finds
  // open here, which the device then no longer records.
  processor_->CmdVkEndRenderPass();
  Begin();
  EXPECT_EQ(capture_.Count(spdlog::level::err,
                           "nrhi-vulkan: render pass leaked across frames (state dropped)",
                           "core"),
            1);
  EXPECT_FALSE(device_->cmd().render_pass_open());
  NativeRhiEndFrame(device_);
}

TEST_F(NativeRhiVulkanFrameTest, SlowFramesAreReportedAtMostEightTimesInFiveSeconds) {
  qel::graphics::vulkan::SetNativeRhiVulkanClock(FakeNow);
  auto frame = [&](std::uint64_t microseconds) {
    Begin();
    // Written between Begin and the end of the frame, where the total is taken, so the test and
    // not the machine decides how long the frame took.
    device_->phase_stats().phases[0].microseconds = microseconds;
    NativeRhiEndFrame(device_);
  };
  // The limit is inclusive: 3999 microseconds stay silent and 4000 are reported.
  frame(3999);
  EXPECT_EQ(capture_.Count("SLOW frame"), 0);
  frame(4000);
  ASSERT_EQ(capture_.Count("SLOW frame"), 1);
  std::vector<qel::test::CapturedLine> lines = capture_.lines();
  std::string line;
  for (const qel::test::CapturedLine& captured : lines) {
    if (captured.message.find("SLOW frame") != std::string::npos) line = captured.message;
  }
  EXPECT_EQ(line.rfind("nrhi-vulkan: SLOW frame 4000us: pass_open=4000us/0 flush=0us/0 "
                       "copies=0us/0 table_miss=0us/0 set0_miss=0us/0 view_destroy=0us/0 "
                       "view_create=0us/0 const=0us/0 pso=0us/0 drain=0us/1",
                       0),
            0u)
      << line;
  // With the first report these make nine slow frames at the same clock value. Eight are logged
  // and the ninth is swallowed.
  for (int i = 0; i < 8; ++i) frame(5000);
  EXPECT_EQ(capture_.Count("SLOW frame"), 8);
  // Exactly five seconds later the window still holds. One nanosecond more opens a new one, and
  // the count goes from 8 to 9.
  fake_now += 5000000000ull;
  frame(5000);
  EXPECT_EQ(capture_.Count("SLOW frame"), 8);
  fake_now += 1;
  frame(5000);
  EXPECT_EQ(capture_.Count("SLOW frame"), 9);
}

TEST_F(NativeRhiVulkanFrameTest, MemoryReportEverySixHundredFrames) {
  Begin();
  NativeRhiEndFrame(device_);
  EXPECT_EQ(capture_.Count("nrhi-vulkan mem: "), 0);
  struct Step {
    std::uint64_t frame;
    int reports;
  };
  for (Step step : {Step{599, 0}, Step{600, 1}, Step{1199, 1}, Step{1200, 2}}) {
    // The counter goes up with each Begin and already stands at 1. Each step checks the frame
    // before a multiple of 600 and the multiple itself, so an early or a late report fails.
    while (device_->frame_counter() < step.frame) {
      Begin();
      NativeRhiEndFrame(device_);
    }
    EXPECT_EQ(capture_.Count(spdlog::level::info, "nrhi-vulkan mem: heap0(DL) use=", "core"),
              step.reports)
        << step.frame;
  }
  // Both reports must show no retired objects and an untouched ring, since these frames draw and
  // destroy nothing.
  EXPECT_EQ(capture_.Count(" | retired=0 | ring peak=0KB ovf=0"), 2);
}

TEST_F(NativeRhiVulkanFrameTest, DrainDestroysAtMost256RecordsPerFrame) {
  for (int i = 0; i < 300; ++i) {
    BufferDesc desc;
    desc.size = 16;
    desc.usage = BufferDesc::kUsageCopySource;
    Buffer* buffer = device_->CreateBuffer(desc);
    ASSERT_NE(buffer, nullptr);
    device_->DestroyBuffer(buffer);
  }
  ASSERT_EQ(device_->RetiredObjectCount(), 300u);
  // Sets the processor's submission numbers by hand so that the 300 buffers count as no longer in
  // use. From then on only the limit per frame holds them back: 300 - 256 = 44 are left after the
  // first begin and none after the second.
  processor_->SetSubmissionNumbers(5, 0);
  Begin();
  EXPECT_EQ(device_->RetiredObjectCount(), 44u);
  NativeRhiEndFrame(device_);
  Begin();
  EXPECT_EQ(device_->RetiredObjectCount(), 0u);
  NativeRhiEndFrame(device_);
  processor_->SetSubmissionNumbers(0, 0);
}

// Workers give objects back while the frame records: the buffer, the
// texture, the bound pipeline and its shaders wait in the inbox, the view in
// the pending list, and the next frame begin carries them out with their
// cache entries.
TEST_F(NativeRhiVulkanFrameTest, DestroysFromAnotherThreadWaitForTheNextFrame) {
  BindingLayout* layout = ConstantsLayout();
  GraphicsPipelineDesc pipeline_desc;
  pipeline_desc.binding_layout = layout;
  pipeline_desc.vertex_shader = device_->CreateShader(qel::test::FullscreenVertexShader());
  pipeline_desc.pixel_shader = device_->CreateShader(qel::test::ColorPixelShader());
  pipeline_desc.color_format = Format::RGBA8_UNORM;
  Pipeline* pipeline = device_->CreateGraphicsPipeline(pipeline_desc);
  Texture* target = Target();
  BufferDesc buffer_desc;
  buffer_desc.size = 256;
  Buffer* constants = device_->CreateBuffer(buffer_desc);
  ASSERT_TRUE(layout && pipeline && target && constants);
  TextureView* view = device_->CreateTextureView(target, TextureViewDesc());
  ASSERT_NE(view, nullptr);
  VkBuffer vk_buffer = static_cast<qel::graphics::vulkan::NrBufferVulkan*>(constants)->buffer;
  // Counts the pipeline and its two shaders among the rest, so the drop expected at the end is
  // three.
  const std::size_t live_before = device_->LivePipelineAndShaderCount();

  Cmd* cmd = Begin();
  cmd->SetBindingLayout(layout);
  cmd->SetPipeline(pipeline);
  cmd->SetConstantBuffer(1, constants, 0);
  cmd->SetRenderTargets(target, nullptr);
  FullTarget(cmd);
  cmd->Draw(3, 0);
  // Looks for the buffer in the keys of the cached descriptor sets. An entry that outlived its
  // buffer could be matched again by a new buffer that was given the same handle, so the two have
  // to go together.
  auto names_buffer = [&] {
    for (const auto& [key, cached] : device_->set0_sets()) {
      for (VkBuffer buffer : key.buffers) {
        if (buffer == vk_buffer) return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(names_buffer());
  ASSERT_EQ(device_->framebuffers().size(), 1u);

  std::thread worker([&] {
    device_->DestroyBuffer(constants);
    device_->DestroyTexture(target);
    device_->DestroyTextureView(view);
    device_->DestroyPipeline(pipeline);
    device_->DestroyShader(pipeline_desc.vertex_shader);
    device_->DestroyShader(pipeline_desc.pixel_shader);
  });
  // Joined at once: the point is that the calls come from a thread other than the recording one,
  // not that they race with it.
  worker.join();
  // Five are the buffer, the texture, the pipeline and the two shaders; the view is counted in a
  // list of its own. Nothing has been destroyed yet, so the live count and the cached descriptor
  // set are as before.
  EXPECT_EQ(device_->DestroyInboxCount(), 5u);
  EXPECT_EQ(device_->PendingViewDestroyCount(), 1u);
  EXPECT_EQ(device_->LivePipelineAndShaderCount(), live_before);
  EXPECT_TRUE(names_buffer());
  // The frame goes on drawing with them.
  cmd->Draw(3, 0);
  NativeRhiEndFrame(device_);
  processor_->Submit();

  Begin();
  EXPECT_EQ(device_->DestroyInboxCount(), 0u);
  EXPECT_EQ(device_->PendingViewDestroyCount(), 0u);
  EXPECT_EQ(device_->LivePipelineAndShaderCount(), live_before - 3);
  EXPECT_FALSE(names_buffer());
  EXPECT_TRUE(device_->framebuffers().empty());
  NativeRhiEndFrame(device_);
}

// Workers make and give back buffers, textures, views and shaders while
// frames record (run under ThreadSanitizer too).
TEST_F(NativeRhiVulkanFrameTest, WorkersCreateBesideRecording) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (int i = 0; i < 50; ++i) {
      Texture* texture = Target();
      BufferDesc desc;
      desc.size = 64;
      desc.memory = MemoryKind::kUpload;
      Buffer* buffer = device_->CreateBuffer(desc);
      // A view is asked for only when its texture exists. The worker asserts nothing itself; a
      // failed creation shows up in the log count at the end of the test.
      TextureView* view = texture ? device_->CreateTextureView(texture, TextureViewDesc()) : nullptr;
      qel::graphics::nrhi::Shader* shader =
          device_->CreateShader(qel::test::FullscreenVertexShader());
      device_->DestroyShader(shader);
      device_->DestroyTextureView(view);
      device_->DestroyTexture(texture);
      device_->DestroyBuffer(buffer);
    }
    done = true;
  });
  int frames = 0;
  // Runs at least two frames even if the worker is done first. Recording stays on this thread, and
  // the worker uses only the device's create and destroy calls.
  while (!done || frames < 2) {
    Begin();
    NativeRhiEndFrame(device_);
    processor_->Submit();
    ++frames;
  }
  worker.join();
  processor_->WaitIdle();
  // The worker's last destroys may have come after the last Begin of the loop, so one more frame
  // has to begin before both lists can be expected to be empty.
  Begin();
  NativeRhiEndFrame(device_);
  EXPECT_EQ(device_->DestroyInboxCount(), 0u);
  EXPECT_EQ(device_->PendingViewDestroyCount(), 0u);
  EXPECT_EQ(capture_.Count("creation failed"), 0);
}

TEST_F(NativeRhiVulkanFrameTest, TimestampBucketsAndFlushes) {
  Texture* target = Target();
  ASSERT_NE(target, nullptr);
  Cmd* cmd = Begin();
  processor_->ClearLog();
  struct Row {
    std::uint8_t bucket;
    const char* expected;
  };
  // Buckets 0 to 10 map to query 17 + bucket, so 9 gives 26 and 10 gives 27. Anything above 10,
  // such as 11 or 255, goes to query 16 and never past the range.
  const Row rows[] = {{0, "Timestamp 17"}, {9, "Timestamp 26"}, {10, "Timestamp 27"},
                      {11, "Timestamp 16"}, {255, "Timestamp 16"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bucket);
    processor_->ClearLog();
    cmd->SetGpuTimestampBucket(row.bucket);
    ASSERT_EQ(processor_->log().size(), 1u);
    EXPECT_EQ(processor_->log()[0], row.expected);
  }
  // Transitions wait for the flush; one in the layout the texture already
  // has is still a barrier.
  processor_->ClearLog();
  // The caller names kCopyDest as the old state, yet the barrier starts from 0: the device goes by
  // the layout it has tracked for the texture, which is still UNDEFINED. Both barriers then leave
  // in a single submit.
  cmd->TransitionTexture(target, ResourceState::kCopyDest, ResourceState::kRenderTarget);
  cmd->TransitionTexture(target, ResourceState::kRenderTarget, ResourceState::kRenderTarget);
  EXPECT_EQ(processor_->Count("SubmitBarriers"), 0u);
  cmd->FlushBarriers();
  const std::vector<std::string> expected = {"ImageBarrier 0 -> 2", "ImageBarrier 2 -> 2",
                                             "SubmitBarriers"};
  EXPECT_EQ(processor_->log(), expected);
  NativeRhiEndFrame(device_);
}

// A device whose ring could not be made still draws what needs no ring;
// draws that would read root constants or an unbound buffer are dropped and
// counted, never written with a null buffer.
TEST_F(NativeRhiVulkanFrameTest, WithoutTheRingDrawsNeedingItAreDropped) {
  // Makes the next vkCreateBuffer call fail, which is the one for the ring of the device created
  // on the following line. The fixture's own device already has its ring and is unaffected.
  stand_in().InjectResult("vkCreateBuffer", stand_in().Uses("vkCreateBuffer") + 1,
                          VK_ERROR_OUT_OF_DEVICE_MEMORY);
  auto* ringless = static_cast<NrDeviceVulkan*>(CreateNativeRhiDevice(processor_.get()));
  ASSERT_NE(ringless, nullptr);
  EXPECT_EQ(ringless->ring_buffer(), VK_NULL_HANDLE);
  EXPECT_EQ(capture_.Count(spdlog::level::err,
                           "nrhi-vulkan: root-constant ring UBO creation failed", "core"),
            1);
  BindingLayoutDesc constants_desc;
  constants_desc.params[0] = {BindingParamDesc::kKindConstants, 0, 4, 0};
  constants_desc.param_count = 1;
  BindingLayoutDesc buffer_desc;
  buffer_desc.params[0] = {BindingParamDesc::kKindConstantBuffer, 0, 1, 0};
  buffer_desc.param_count = 1;
  BindingLayout* with_constants = ringless->CreateBindingLayout(constants_desc);
  BindingLayout* with_buffer = ringless->CreateBindingLayout(buffer_desc);
  GraphicsPipelineDesc pipeline_desc;
  pipeline_desc.binding_layout = with_buffer;
  pipeline_desc.vertex_shader = ringless->CreateShader(qel::test::FullscreenVertexShader());
  pipeline_desc.pixel_shader = ringless->CreateShader(qel::test::ColorPixelShader());
  pipeline_desc.color_format = Format::RGBA8_UNORM;
  Pipeline* pipeline = ringless->CreateGraphicsPipeline(pipeline_desc);
  TextureDesc target_desc;
  target_desc.width = 4;
  target_desc.height = 4;
  target_desc.format = Format::RGBA8_UNORM;
  target_desc.usage = TextureDesc::kUsageRenderTarget;
  Texture* target = ringless->CreateTexture(target_desc);
  BufferDesc constants;
  constants.size = 256;
  Buffer* buffer = ringless->CreateBuffer(constants);
  ASSERT_TRUE(with_constants && with_buffer && pipeline && target && buffer);

  Texture* output = nullptr;
  Cmd* cmd = NativeRhiBeginFrame(ringless, presenter_texture_->image, presenter_view_, false, 4,
                                 4, &output);
  ASSERT_NE(cmd, nullptr);
  cmd->SetRenderTargets(target, nullptr);
  FullTarget(cmd);
  struct Row {
    const char* name;
    BindingLayout* layout;
    Buffer* bound;
    bool drawn;
  };
  // The bound row stands last, so that no buffer from an earlier row can be left in parameter 0
  // when the unbound one is tried. The drop counter runs on through the rows as 1, 2, 2.
  const Row rows[] = {
      {"root constants", with_constants, nullptr, false},
      {"unbound buffer", with_buffer, nullptr, false},
      {"bound buffer", with_buffer, buffer, true},
  };
  std::uint64_t dropped = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    cmd->SetBindingLayout(row.layout);
    cmd->SetPipeline(pipeline);
    if (row.bound) cmd->SetConstantBuffer(0, row.bound, 0);
    processor_->ClearLog();
    cmd->Draw(3, 0);
    EXPECT_EQ(processor_->Count("Draw"), row.drawn ? 1u : 0u);
    if (!row.drawn) ++dropped;
    EXPECT_EQ(ringless->cmd().dropped_draws(), dropped);
  }
  NativeRhiEndFrame(ringless);
  // This device recorded into the same processor, so its commands have to be finished before it is
  // destroyed.
  processor_->Finish();
  DestroyNativeRhiDevice(ringless);
}

// A white texture whose view could not be made is not left half-made: the
// image and its staging buffer are retired, and the next frame makes all of
// it again.
TEST_F(NativeRhiVulkanFrameTest, HalfMadeWhiteTextureIsRetiredAndRetried) {
  std::size_t retired = device_->RetiredObjectCount();
  // The presenter's view was made in SetUp, so the next view creation is the white texture's. Its
  // image already exists by then, and that is the half-made state under test.
  stand_in().InjectResult("vkCreateImageView", stand_in().Uses("vkCreateImageView") + 1,
                          VK_ERROR_OUT_OF_HOST_MEMORY);
  std::uint32_t images = stand_in().Uses("vkCreateImage");
  Begin();
  EXPECT_EQ(capture_.Count(spdlog::level::err, "nrhi-vulkan: white fallback view creation failed",
                           "core"),
            1);
  EXPECT_EQ(device_->white_view(), VK_NULL_HANDLE);
  // The frame still begins and the failure costs one retired record. Keeping the image without a
  // view would leave empty table slots with nothing to read.
  EXPECT_EQ(device_->RetiredObjectCount(), retired + 1);
  NativeRhiEndFrame(device_);
  // Retired in submission 1: it goes once the completed number passes 1.
  processor_->Submit();
  processor_->Submit();
  processor_->WaitIdle();
  Begin();
  EXPECT_NE(device_->white_view(), VK_NULL_HANDLE);
  // One image from the failed attempt and one from the second: the retry starts from the beginning
  // and does not pick up the old image.
  EXPECT_EQ(stand_in().Uses("vkCreateImage"), images + 2);
  // The first attempt's image went with the drain of this frame.
  EXPECT_EQ(device_->RetiredObjectCount(), retired);
  NativeRhiEndFrame(device_);
}

// Ten thousand small buffers and two thousand small textures, all used in
// one frame, share a few blocks of device memory: each texture is filled
// from a copy source of its own and read back, and each of the other 8,000
// buffers holds the triangle of one pixel of a 100 x 80 target. A placement
// overlapping another would show as a wrong texture or an unlit pixel.
TEST_F(NativeRhiVulkanFrameTest, TenThousandBuffersAndTwoThousandTexturesShareFewAllocations) {
  constexpr std::uint32_t kTextures = 2000;
  constexpr std::uint32_t kWidth = 100;
  constexpr std::uint32_t kHeight = 80;
  constexpr std::uint32_t kVertexBuffers = kWidth * kHeight;
  // Taken before the first resource, as a base for the check that the blocks are given back at the
  // end.
  const std::uint32_t memory_before = MemoryObjects(device_);

  std::vector<Texture*> textures;
  std::vector<Buffer*> buffers;
  for (std::uint32_t i = 0; i < kTextures; ++i) {
    TextureDesc texture_desc;
    texture_desc.width = 4;
    texture_desc.height = 4;
    texture_desc.format = Format::RGBA8_UNORM;
    texture_desc.usage = TextureDesc::kUsageCopySource;
    textures.push_back(device_->CreateTexture(texture_desc));
    BufferDesc source;
    source.size = 64;
    source.memory = MemoryKind::kUpload;
    source.usage = BufferDesc::kUsageCopySource;
    buffers.push_back(device_->CreateBuffer(source));
    ASSERT_TRUE(textures.back() && buffers.back()) << i;
    auto* words = static_cast<std::uint32_t*>(device_->MapBuffer(buffers.back()));
    // Each word is unique over all the textures and never zero: texture 0 holds 1 to 16 and
    // texture 1999 holds 31985 to 32000. A texture that shares memory with another, or was never
    // written, cannot pass.
    for (std::uint32_t w = 0; w < 16; ++w) words[w] = i * 16 + w + 1;
  }
  // Maps a pixel position to clip space: 0 becomes -1, the middle 0 and the full size 1.
  auto ndc = [](float pixels, std::uint32_t size) { return pixels / float(size) * 2.0f - 1.0f; };
  for (std::uint32_t pixel = 0; pixel < kVertexBuffers; ++pixel) {
    BufferDesc vertex;
    vertex.size = 3 * 2 * sizeof(float);
    vertex.memory = MemoryKind::kUpload;
    vertex.usage = BufferDesc::kUsageVertexIndex;
    buffers.push_back(device_->CreateBuffer(vertex));
    ASSERT_NE(buffers.back(), nullptr) << pixel;
    // Around the pixel's centre, well inside it.
    const float x = float(pixel % kWidth) + 0.5f;
    const float y = float(pixel / kWidth) + 0.5f;
    const float corners[6] = {ndc(x - 0.4f, kWidth),  ndc(y - 0.4f, kHeight),
                              ndc(x + 0.4f, kWidth),  ndc(y - 0.4f, kHeight),
                              ndc(x, kWidth),         ndc(y + 0.4f, kHeight)};
    std::memcpy(device_->MapBuffer(buffers.back()), corners, sizeof(corners));
  }
  ASSERT_EQ(buffers.size(), 10000u);
  const std::uint32_t memory_peak = MemoryObjects(device_);
  // One allocation for each of the 12,000 resources could exceed what a device allows, as Vulkan
  // guarantees only 4096 at a time, so they must be placed together in shared blocks.
  EXPECT_LT(memory_peak, 256u);

  TextureDesc target_desc;
  target_desc.width = kWidth;
  target_desc.height = kHeight;
  target_desc.format = Format::RGBA8_UNORM;
  target_desc.usage = TextureDesc::kUsageRenderTarget | TextureDesc::kUsageCopySource;
  Texture* target = device_->CreateTexture(target_desc);
  // The readback holds the 2000 textures first, 64 bytes each, so the target's pixels start at
  // 128000 and add 100 * 80 * 4 = 32000 bytes.
  const std::uint64_t pixels_at = kTextures * 64;
  BufferDesc readback_desc;
  readback_desc.size = pixels_at + kWidth * kHeight * 4;
  readback_desc.memory = MemoryKind::kReadback;
  Buffer* readback = device_->CreateBuffer(readback_desc);
  // An empty layout: these draws read neither root constants nor textures, so the ring and its
  // limits play no part.
  BindingLayout* layout = device_->CreateBindingLayout(BindingLayoutDesc());
  InputElementDesc position;
  position.semantic_name = "POSITION";
  position.format = Format::RG32_FLOAT;
  GraphicsPipelineDesc pipeline_desc;
  pipeline_desc.binding_layout = layout;
  pipeline_desc.vertex_shader = device_->CreateShader(qel::test::PositionVertexShader());
  pipeline_desc.pixel_shader = device_->CreateShader(qel::test::ColorPixelShader());
  pipeline_desc.input_elements = &position;
  pipeline_desc.input_element_count = 1;
  pipeline_desc.vertex_stride = 2 * sizeof(float);
  pipeline_desc.color_format = Format::RGBA8_UNORM;
  Pipeline* pipeline = device_->CreateGraphicsPipeline(pipeline_desc);
  ASSERT_TRUE(target && readback && layout && pipeline);

  Cmd* cmd = Begin();
  ASSERT_NE(cmd, nullptr);
  for (std::uint32_t i = 0; i < kTextures; ++i) {
    cmd->CopyBufferToTexture(textures[i], 0, 0, buffers[i], 0, 16, 4, 4, 1);
  }
  // A separate loop on purpose: all the textures are filled before the first is read, so one that
  // overlaps another has been overwritten by then. Copying in and out in a single loop could hide
  // that.
  for (std::uint32_t i = 0; i < kTextures; ++i) {
    cmd->CopyTextureToBuffer(readback, i * 64, 16, textures[i], 0, 4, 4);
  }
  const float clear[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  cmd->ClearColor(target, clear);
  cmd->SetBindingLayout(layout);
  cmd->SetPipeline(pipeline);
  cmd->SetRenderTargets(target, nullptr);
  Viewport viewport;
  viewport.width = float(kWidth);
  viewport.height = float(kHeight);
  cmd->SetViewport(viewport);
  ScissorRect scissor;
  scissor.right = std::int32_t(kWidth);
  scissor.bottom = std::int32_t(kHeight);
  cmd->SetScissor(scissor);
  cmd->SetPrimitiveTopology(Cmd::kTopologyTriangleList);
  for (std::uint32_t pixel = 0; pixel < kVertexBuffers; ++pixel) {
    // The vertex buffers come after the 2000 copy sources in the vector. Each holds 24 bytes at a
    // stride of 8, three corners for one draw.
    cmd->SetVertexBuffer(buffers[kTextures + pixel], 0, 24, 8);
    cmd->Draw(3, 0);
  }
  cmd->CopyTextureToBuffer(readback, pixels_at, kWidth * 4, target, 0, kWidth, kHeight);
  NativeRhiEndFrame(device_);
  processor_->Finish();
  device_->InvalidateBufferRange(readback, 0, readback_desc.size);

  const auto* read = static_cast<const std::uint8_t*>(device_->MapBuffer(readback));
  ASSERT_NE(read, nullptr);
  std::uint32_t wrong_textures = 0;
  for (std::uint32_t i = 0; i < kTextures; ++i) {
    std::uint32_t words[16];
    std::memcpy(words, read + i * 64, 64);
    for (std::uint32_t w = 0; w < 16; ++w) {
      // Counts a texture once at its first wrong word, so a broken placement gives one number and
      // not thousands of failures.
      if (words[w] != i * 16 + w + 1) {
        ++wrong_textures;
        break;
      }
    }
  }
  EXPECT_EQ(wrong_textures, 0u);
  std::uint32_t first_pixel = 0;
  std::memcpy(&first_pixel, read + pixels_at, 4);
  // Alpha is the last byte of a texel and so the top byte of the word on a little-endian machine.
  // The clear left it 0, so 0xFF means that the triangle was drawn.
  EXPECT_EQ(first_pixel >> 24, 0xFFu) << "the first pixel is unlit";
  std::uint32_t unlike = 0;
  for (std::uint32_t pixel = 0; pixel < kWidth * kHeight; ++pixel) {
    std::uint32_t value = 0;
    std::memcpy(&value, read + pixels_at + pixel * 4, 4);
    // With the first pixel known to be lit, equality is enough to show that the others are lit
    // too, without naming the shader's colour.
    unlike += value != first_pixel;
  }
  EXPECT_EQ(unlike, 0u);

  for (Texture* texture : textures) device_->DestroyTexture(texture);
  for (Buffer* buffer : buffers) device_->DestroyBuffer(buffer);
  device_->DestroyTexture(target);
  device_->DestroyBuffer(readback);
  device_->DestroyPipeline(pipeline);
  device_->DestroyShader(pipeline_desc.vertex_shader);
  device_->DestroyShader(pipeline_desc.pixel_shader);
  // Nothing is in flight after the finish.
  device_->DrainRetiredObjects(UINT64_MAX, UINT64_MAX);
  EXPECT_EQ(device_->RetiredObjectCount(), 0u);
  // At most one emptied block of each kind is kept.
  EXPECT_LE(MemoryObjects(device_), memory_before + 2);
  EXPECT_EQ(capture_.Count("creation failed"), 0);
}

}  // namespace
