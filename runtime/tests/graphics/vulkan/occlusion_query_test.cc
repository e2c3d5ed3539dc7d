// Guest occlusion queries of the Vulkan command processor on lavapipe: the
// EVENT_WRITE_ZPD events run around real draws of known pixel counts, and
// the guest's sample-count record is read back from guest memory.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/deferred_command_buffer.h"
#include "qel/core/byte_order.h"
#include "qel/core/ring_buffer.h"
#include "qel/graphics/native_guest_output.h"
#include "qel/graphics/register_file.h"
#include "qel/ui/vulkan/vulkan_util.h"
#include "qel_test/deferred_commands.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/vulkan_stand_in.h"
#include "vulkan_fixture.h"

namespace {

using qel::test::ScopedSetting;

// Runs occlusion query events around draws whose pixel count is known and compares the 32-byte
// result record in guest memory with that count. The fixture builds a small colour target and
// pipeline; Event plants a record and executes one packet, Draw records a scissored triangle
// between two events, and Record reads back what the packet handler wrote. Tests share the
// processor's query state, so a mismatched pair switches host queries off until the context is
// shut down and set up again. A second fixture rebuilds the device with non-coherent memory to
// check how the result mapping is read.
constexpr std::uint32_t kRecordA = 0x8000;
// The records are 0x100 apart, so the 32 bytes written for one never touch the other, and both lie
// below the 0x10000 committed in SetUp.
constexpr std::uint32_t kRecordB = 0x8100;
constexpr std::uint32_t kTarget = 16;

// Re-exports the packet handler as public, so that a test can execute a single event without
// building a whole command stream, and exposes the result buffer handle for matching barriers.
class QueryCommandProcessor : public qel::test::TestCommandProcessor {
 public:
  using TestCommandProcessor::TestCommandProcessor;
  using VulkanCommandProcessor::ExecutePacketType3_EVENT_WRITE_ZPD;
  VkBuffer result_buffer() const { return occlusion_query_result_buffer_; }
};

// A colour target and a pipeline that fills the scissor rectangle.
class OcclusionQueryTest : public qel::test::VulkanCommandProcessorTest {
 protected:
  void SetUp() override {
    VulkanCommandProcessorTest::SetUp();
    if (HasFatalFailure()) return;
    // Replaces the processor made by the base fixture. The static_cast in queries() is valid only
    // because processor_ holds this derived type from here on.
    processor_ = std::make_unique<QueryCommandProcessor>(system_.get(), nullptr);
    ASSERT_TRUE(memory_.CommitPhysicalWindow(0x10000));
    ASSERT_TRUE(processor_->SetupContext());
    // With host queries off, the records would hold the fake count and the comparisons with drawn
    // pixels would mean nothing, so setup stops here.
    ASSERT_TRUE(processor_->host_occlusion_queries_enabled());
    CreateDrawObjects();
  }
  void TearDown() override {
    if (processor_) {
      // The GPU may still be executing draws that use the pipeline, framebuffer and image, so they
      // can be destroyed only after this wait.
      EXPECT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
      DestroyDrawObjects();
      processor_->ShutdownContext();
    }
    VulkanCommandProcessorTest::TearDown();
  }
  QueryCommandProcessor& queries() { return static_cast<QueryCommandProcessor&>(*processor_); }

  void CreateDrawObjects() {
    const auto& dfn = device().functions();
    const VkDevice vk_device = device().device();
    VkImageCreateInfo image_info = {};
    image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    image_info.imageType = VK_IMAGE_TYPE_2D;
    image_info.format = VK_FORMAT_R8G8B8A8_UNORM;
    image_info.extent = {kTarget, kTarget, 1};
    image_info.mipLevels = 1;
    image_info.arrayLayers = 1;
    image_info.samples = VK_SAMPLE_COUNT_1_BIT;
    image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
    // The image is never sampled or copied. Only the number of samples that pass matters, so
    // attachment usage is enough.
    image_info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    image_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    ASSERT_TRUE(qel::ui::vulkan::util::CreateDedicatedAllocationImage(
        &device(), image_info, qel::ui::vulkan::util::MemoryPurpose::kDeviceLocal, image_,
        image_memory_));
    VkImageViewCreateInfo view_info = {};
    view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view_info.image = image_;
    view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view_info.format = image_info.format;
    view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    ASSERT_EQ(dfn.vkCreateImageView(vk_device, &view_info, nullptr, &view_), VK_SUCCESS);

    VkAttachmentDescription attachment = {};
    attachment.format = image_info.format;
    attachment.samples = VK_SAMPLE_COUNT_1_BIT;
    // Old contents may be discarded because the colour never affects the count. The pass also has
    // no depth attachment, so no sample can be lost to a depth test.
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    attachment.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    attachment.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    VkAttachmentReference reference = {0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass = {};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &reference;
    VkRenderPassCreateInfo pass_info = {};
    pass_info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    pass_info.attachmentCount = 1;
    pass_info.pAttachments = &attachment;
    pass_info.subpassCount = 1;
    pass_info.pSubpasses = &subpass;
    ASSERT_EQ(dfn.vkCreateRenderPass(vk_device, &pass_info, nullptr, &render_pass_), VK_SUCCESS);
    VkFramebufferCreateInfo framebuffer_info = {};
    framebuffer_info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
    framebuffer_info.renderPass = render_pass_;
    framebuffer_info.attachmentCount = 1;
    framebuffer_info.pAttachments = &view_;
    framebuffer_info.width = kTarget;
    framebuffer_info.height = kTarget;
    framebuffer_info.layers = 1;
    ASSERT_EQ(dfn.vkCreateFramebuffer(vk_device, &framebuffer_info, nullptr, &framebuffer_),
              VK_SUCCESS);

    VkPipelineLayoutCreateInfo layout_info = {};
    // The layout is empty: the shaders use no descriptors and no push constants.
    layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    ASSERT_EQ(dfn.vkCreatePipelineLayout(vk_device, &layout_info, nullptr, &pipeline_layout_),
              VK_SUCCESS);
    // The shaders come through the run-time compiler.
    VkShaderModule modules[2] = {};
    // The vertex shader makes one oversized triangle from the vertex index alone. Indices 0, 1 and
    // 2 give p = (0,0), (2,0) and (0,2), hence clip positions (-1,-1), (3,-1) and (-1,3), which
    // cover the whole viewport. The scissor alone then decides how many pixels are drawn.
    const char* sources[2] = {
        "#version 450\nvoid main() {\n"
        "  vec2 p = vec2(float((gl_VertexIndex << 1) & 2), float(gl_VertexIndex & 2));\n"
        "  gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);\n}\n",
        "#version 450\nlayout(location = 0) out vec4 color;\n"
        "void main() { color = vec4(1.0, 0.5, 0.25, 1.0); }\n"};
    const VkShaderStageFlagBits stages[2] = {VK_SHADER_STAGE_VERTEX_BIT,
                                             VK_SHADER_STAGE_FRAGMENT_BIT};
    VkPipelineShaderStageCreateInfo stage_infos[2] = {};
    for (int i = 0; i < 2; ++i) {
      std::vector<std::uint32_t> spirv;
      std::string error;
      ASSERT_TRUE(processor_->CompileGlslToSpirv(stages[i], sources[i], spirv, error)) << error;
      VkShaderModuleCreateInfo module_info = {};
      module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
      // Vulkan takes the code size in bytes, while the vector counts 32-bit words.
      module_info.codeSize = spirv.size() * 4;
      module_info.pCode = spirv.data();
      ASSERT_EQ(dfn.vkCreateShaderModule(vk_device, &module_info, nullptr, &modules[i]),
                VK_SUCCESS);
      stage_infos[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
      stage_infos[i].stage = stages[i];
      stage_infos[i].module = modules[i];
      stage_infos[i].pName = "main";
    }
    VkPipelineVertexInputStateCreateInfo vertex_input = {};
    vertex_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    VkPipelineInputAssemblyStateCreateInfo input_assembly = {};
    input_assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    input_assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo viewport = {};
    viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    // Only the counts are given. The rectangles themselves are dynamic state, which Draw has to
    // set before each draw.
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo rasterization = {};
    rasterization.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    rasterization.polygonMode = VK_POLYGON_MODE_FILL;
    // Without culling, the winding of the generated triangle cannot turn a draw into zero samples.
    rasterization.cullMode = VK_CULL_MODE_NONE;
    rasterization.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample = {};
    multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    // One sample per pixel makes the sample count equal to width x height.
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState blend_attachment = {};
    blend_attachment.colorWriteMask = 0xF;
    VkPipelineColorBlendStateCreateInfo blend = {};
    blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    blend.attachmentCount = 1;
    blend.pAttachments = &blend_attachment;
    const VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT,
                                             VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dynamic = {};
    dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    dynamic.dynamicStateCount = 2;
    dynamic.pDynamicStates = dynamic_states;
    VkGraphicsPipelineCreateInfo pipeline_info = {};
    pipeline_info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    pipeline_info.stageCount = 2;
    pipeline_info.pStages = stage_infos;
    pipeline_info.pVertexInputState = &vertex_input;
    pipeline_info.pInputAssemblyState = &input_assembly;
    pipeline_info.pViewportState = &viewport;
    pipeline_info.pRasterizationState = &rasterization;
    pipeline_info.pMultisampleState = &multisample;
    pipeline_info.pColorBlendState = &blend;
    pipeline_info.pDynamicState = &dynamic;
    pipeline_info.layout = pipeline_layout_;
    pipeline_info.renderPass = render_pass_;
    const VkResult result = dfn.vkCreateGraphicsPipelines(vk_device, VK_NULL_HANDLE, 1,
                                                          &pipeline_info, nullptr, &pipeline_);
    // The modules are no longer needed once pipeline creation has returned. They are destroyed
    // before the result is asserted, because a failed assertion leaves the function at once and
    // would leak them.
    for (VkShaderModule module : modules) dfn.vkDestroyShaderModule(vk_device, module, nullptr);
    ASSERT_EQ(result, VK_SUCCESS);
  }
  void DestroyDrawObjects() {
    const auto& dfn = device().functions();
    const VkDevice vk_device = device().device();
    // Vulkan ignores null handles in these calls, so this also works after CreateDrawObjects
    // stopped at a failed assertion and left later members at VK_NULL_HANDLE.
    dfn.vkDestroyPipeline(vk_device, pipeline_, nullptr);
    dfn.vkDestroyPipelineLayout(vk_device, pipeline_layout_, nullptr);
    dfn.vkDestroyFramebuffer(vk_device, framebuffer_, nullptr);
    dfn.vkDestroyRenderPass(vk_device, render_pass_, nullptr);
    dfn.vkDestroyImageView(vk_device, view_, nullptr);
    dfn.vkDestroyImage(vk_device, image_, nullptr);
    dfn.vkFreeMemory(vk_device, image_memory_, nullptr);
  }

  // Records a draw covering width x height pixels of the target.
  void Draw(std::uint32_t width, std::uint32_t height) {
    ASSERT_TRUE(processor_->BeginSubmission(true));
    // The draw goes into the processor's own command stream, so it lands between the commands that
    // the surrounding begin and end events record there.
    auto& commands = processor_->deferred_command_buffer();
    VkRenderPassBeginInfo begin = {};
    begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    begin.renderPass = render_pass_;
    begin.framebuffer = framebuffer_;
    begin.renderArea = {{0, 0}, {kTarget, kTarget}};
    commands.CmdVkBeginRenderPass(&begin, VK_SUBPASS_CONTENTS_INLINE);
    commands.CmdVkBindPipeline(VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_);
    const VkViewport viewport = {0.0f, 0.0f, float(kTarget), float(kTarget), 0.0f, 1.0f};
    commands.CmdVkSetViewport(0, 1, &viewport);
    // The offset leaves room for at most 13 x 14 pixels in the 16 x 16 target: 3 + 13 = 16 and 2 +
    // 14 = 16. A larger rectangle would be cut off at the edge and the count would fall short of
    // width x height.
    const VkRect2D scissor = {{3, 2}, {width, height}};
    commands.CmdVkSetScissor(0, 1, &scissor);
    commands.CmdVkDraw(3, 1, 0, 0);
    commands.CmdVkEndRenderPass();
  }

  // The event with the record at address; end_words: where the end marker
  // goes (none for a begin).
  enum class Marker { kNone, kWords4And5, kWords2And3 };
  // Prepares the record, points the address register at it and executes one event packet. Whether
  // the packet acts as a begin or an end depends on the marker found in the record, not on the
  // packet itself, which is the same in both cases.
  void Event(std::uint32_t address, Marker marker) {
    std::uint8_t* record = memory_->TranslatePhysical(address);
    // Clears out the result of an earlier event. A handler that wrote nothing, or only some of the
    // eight words, would leave 0x5A bytes behind and fail the comparison with Counted.
    std::memset(record, 0x5A, 32);
    static constexpr std::uint8_t kEnd[4] = {0xFF, 0xFF, 0xFE, 0xED};
    // Words are four bytes, so words 4 and 5 start at bytes 16 and 20, and words 2 and 3 at bytes
    // 8 and 12.
    if (marker == Marker::kWords4And5) {
      std::memcpy(record + 16, kEnd, 4);
      std::memcpy(record + 20, kEnd, 4);
    } else if (marker == Marker::kWords2And3) {
      std::memcpy(record + 8, kEnd, 4);
      std::memcpy(record + 12, kEnd, 4);
    }
    // The packet carries no address, so the register has to be written before it is executed.
    processor_->WriteRegister(qel::graphics::RB_SAMPLE_COUNT_ADDR, address);
    std::uint8_t ring[16] = {};
    // The extra 0x40 bit must be dropped by the handler: 0x5C goes in, and the check below expects
    // 0x1C in the initiator register.
    qel::StoreBigEndian<std::uint32_t>(ring, 0x1C + 0x40);
    qel::memory::RingBuffer reader(ring, sizeof(ring));
    // Makes exactly one 32-bit word readable. The read offset of 4 afterwards shows that the
    // handler consumed that word and nothing more.
    reader.set_write_offset(4);
    EXPECT_TRUE(queries().ExecutePacketType3_EVENT_WRITE_ZPD(&reader, 0, 1));
    EXPECT_EQ(reader.read_offset(), 4u);
    EXPECT_EQ(processor_->registers().u32(qel::graphics::VGT_EVENT_INITIATOR), 0x1Cu);
  }
  // The eight words of the record as the host reads them.
  std::vector<std::uint32_t> Record(std::uint32_t address) {
    std::vector<std::uint32_t> words(8);
    // The bytes are copied without a swap, so the counts are compared in host byte order, just as
    // they lie in memory.
    std::memcpy(words.data(), memory_->TranslatePhysical(address), 32);
    return words;
  }
  // A finished record has the count in words 0 and 4 and zero elsewhere; 15 samples give {15, 0,
  // 0, 0, 15, 0, 0, 0}. Counted(0) is also what a fake begin writes. The zeros prove that the end
  // markers were overwritten too.
  static std::vector<std::uint32_t> Counted(std::uint32_t count) {
    return {count, 0, 0, 0, count, 0, 0, 0};
  }

  // Counts at guest resolution unless a test scales.
  ScopedSetting scale_x_{"draw_resolution_scale_x", "1"};
  // Both settings are in place when the fixture is constructed, before SetUp creates the context.
  // A test that changes them sets the context up again, as ScaledCountsReturnToGuestResolution
  // does.
  ScopedSetting scale_y_{"draw_resolution_scale_y", "1"};
  VkImage image_ = VK_NULL_HANDLE;
  VkDeviceMemory image_memory_ = VK_NULL_HANDLE;
  VkImageView view_ = VK_NULL_HANDLE;
  VkRenderPass render_pass_ = VK_NULL_HANDLE;
  VkFramebuffer framebuffer_ = VK_NULL_HANDLE;
  VkPipelineLayout pipeline_layout_ = VK_NULL_HANDLE;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
};

// Each case runs begin, draw and end, and reads the record straight after the end event without
// waiting itself, so the handler must already have the GPU's result. The expected counts are 15,
// 91, 16 and 0.
TEST_F(OcclusionQueryTest, HostCountsOfDrawsReachTheGuestRecord) {
  struct Case {
    const char* name;
    std::uint32_t width, height;
    Marker end_marker;
  };
  const Case cases[] = {
      {"5 x 3", 5, 3, Marker::kWords4And5},
      {"whole rows", 13, 7, Marker::kWords4And5},
      {"end marked in words 2 and 3", 4, 4, Marker::kWords2And3},
      {"nothing drawn", 0, 0, Marker::kWords4And5},
  };
  std::uint32_t expected_index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Event(kRecordA, Marker::kNone);
    ASSERT_TRUE(processor_->occlusion_query_active());
    // A fresh context hands out query indices from 0, one per begin, so the four cases use 0 to 3.
    EXPECT_EQ(processor_->active_occlusion_query_index(), expected_index++);
    // The empty case skips the draw altogether. The query then encloses no draw and must still
    // finish, with a count of 0.
    if (c.width != 0) Draw(c.width, c.height);
    Event(kRecordA, c.end_marker);
    EXPECT_FALSE(processor_->occlusion_query_active());
    // Guards against a silent fallback: host queries that are still enabled show that the count
    // came from the GPU.
    EXPECT_TRUE(processor_->host_occlusion_queries_enabled());
    EXPECT_EQ(Record(kRecordA), Counted(c.width * c.height));
  }
}

TEST_F(OcclusionQueryTest, MismatchedEventsDisableHostQueriesForGood) {
  // A begin for B while A is active: B gets the fake result of a begin
  // (all zero), and every later query the fake count.
  Event(kRecordA, Marker::kNone);
  ASSERT_TRUE(processor_->occlusion_query_active());
  Draw(2, 2);
  Event(kRecordB, Marker::kNone);
  EXPECT_FALSE(processor_->host_occlusion_queries_enabled());
  EXPECT_FALSE(processor_->occlusion_query_active());
  EXPECT_EQ(Record(kRecordB), Counted(0));
  Event(kRecordA, Marker::kWords4And5);
  // The 2 x 2 draw would have counted 4. Seeing 1000, the fake count when no test overrides the
  // setting, shows that the host result was not used.
  EXPECT_EQ(Record(kRecordA), Counted(1000));
  Event(kRecordA, Marker::kNone);
  Draw(3, 3);
  Event(kRecordA, Marker::kWords4And5);
  // This pair is well formed and drew 9 pixels, yet it still gets the fake count, because the
  // earlier mismatch is remembered.
  EXPECT_EQ(Record(kRecordA), Counted(1000));
  EXPECT_FALSE(processor_->host_occlusion_queries_enabled());
  // The next setup enables them again.
  processor_->ShutdownContext();
  ASSERT_TRUE(processor_->SetupContext());
  EXPECT_TRUE(processor_->host_occlusion_queries_enabled());
}

// An end event finds no active host query, either because none was begun or because the submission
// that held it was closed. Both cases must write the configured fake count and switch host queries
// off.
TEST_F(OcclusionQueryTest, EndsWithoutTheirBeginGetTheFakeCount) {
  struct Case {
    const char* name;
    bool end_submission_between;
  };
  for (const Case& c : {Case{"no query active", false}, Case{"submission ended", true}}) {
    SCOPED_TRACE(c.name);
    ScopedSetting fake("query_occlusion_fake_sample_count", "77");
    // The first case leaves host queries disabled, so each case needs a new context to start from
    // the enabled state.
    processor_->ShutdownContext();
    ASSERT_TRUE(processor_->SetupContext());
    if (c.end_submission_between) {
      Event(kRecordA, Marker::kNone);
      Draw(4, 4);
      // The host query ends with the submission.
      ASSERT_TRUE(processor_->EndSubmission(false));
      EXPECT_FALSE(processor_->occlusion_query_active());
    }
    Event(kRecordA, Marker::kWords4And5);
    // The 16 pixels drawn in the second case are lost with the submission. The value 77 differs
    // from the usual 1000, which shows that the setting is what gets written.
    EXPECT_EQ(Record(kRecordA), Counted(77));
    EXPECT_FALSE(processor_->host_occlusion_queries_enabled());
  }
}

// While a native renderer replaces the emulated draws there is nothing real to count, so both
// events are answered with fake results and no host query is started.
TEST_F(OcclusionQueryTest, SuppressedDrawsGetTheFakeCount) {
  ScopedSetting suppress("native_render_suppress_emulated_draws", "true");
  qel::graphics::SetNativeGuestOutputRenderer(
      [](const qel::graphics::NativeGuestOutputRenderContext&, void*) { return true; }, nullptr);
  qel::graphics::NativeGuestOutputRenderContext frame{};
  // Suppression is checked only after the renderer has produced a frame: the callback returns
  // true, and this call reports that success.
  ASSERT_TRUE(qel::graphics::TryRenderNativeGuestOutput(frame));
  ASSERT_TRUE(qel::graphics::ShouldSuppressEmulatedDraws());
  // Repeating the pair shows that a faked query does not count as a mismatch and leaves no state
  // that would change the next one.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Event(kRecordA, Marker::kNone);
    EXPECT_FALSE(processor_->occlusion_query_active());
    EXPECT_EQ(Record(kRecordA), Counted(0));
    Event(kRecordA, Marker::kWords4And5);
    EXPECT_EQ(Record(kRecordA), Counted(1000));
  }
  // Host queries stay enabled for when the native renderer stops.
  EXPECT_TRUE(processor_->host_occlusion_queries_enabled());
  // The renderer is registered through a free function, outside the fixture, so it would outlive
  // this test and suppress the draws of later ones if it stayed set.
  qel::graphics::SetNativeGuestOutputRenderer(nullptr, nullptr);
  EXPECT_FALSE(qel::graphics::TryRenderNativeGuestOutput(frame));
}

TEST_F(OcclusionQueryTest, IndicesWrapAndCountsNormalizeAndClamp) {
  // Starts from a value that is no valid index, so the first check cannot pass unless the call
  // really stores 0.
  std::uint32_t index = UINT32_MAX;
  for (std::uint32_t i = 0; i < qel::graphics::vulkan::VulkanCommandProcessor::kOcclusionQueryCount; ++i) {
    ASSERT_TRUE(processor_->AcquireOcclusionQueryIndex(index));
    ASSERT_EQ(index, i);
  }
  // The 8193rd reuses index 0.
  ASSERT_TRUE(processor_->AcquireOcclusionQueryIndex(index));
  EXPECT_EQ(index, 0u);
  ASSERT_TRUE(processor_->AcquireOcclusionQueryIndex(index));
  EXPECT_EQ(index, 1u);
  // At 1 x 1 the counts stay; above 32 bits the record saturates.
  EXPECT_EQ(processor_->NormalizeOcclusionSamples(4002), 4002u);
  // The value needs 33 bits. Plain truncation would store 0x23456789, a believable but wrong
  // count, so the record must hold 0xFFFFFFFF instead.
  processor_->WriteGuestOcclusionResult(kRecordA, 0x123456789ull);
  EXPECT_EQ(Record(kRecordA), Counted(0xFFFFFFFF));
}

TEST_F(OcclusionQueryTest, ScaledCountsReturnToGuestResolution) {
  ScopedSetting scale_x("draw_resolution_scale_x", "2");
  ScopedSetting scale_y("draw_resolution_scale_y", "2");
  // The context is set up again so that the new scale takes effect.
  processor_->ShutdownContext();
  ASSERT_TRUE(processor_->SetupContext());
  struct Case {
    std::uint64_t host, guest;
  };
  // At 2 x 2, four host samples make one guest sample, and halves round up: 4002 / 4 = 1000.5
  // gives 1001, 1 / 4 gives 0 and 2 / 4 gives 1.
  for (const Case& c : {Case{4002, 1001}, Case{0, 0}, Case{1, 0}, Case{2, 1}, Case{4, 1}}) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(processor_->NormalizeOcclusionSamples(c.host), c.guest);
  }
}

// The record would end at 0x1FFFFFF0 + 0x20 = 0x20000010, 16 bytes too far. Event cannot be used
// for this packet, since it would fill those bytes itself, so the register and ring are set up by
// hand.
TEST_F(OcclusionQueryTest, RecordCrossingTheEndOfMemoryIsRefused) {
  qel::test::LogCapture log;
  Event(kRecordA, Marker::kNone);
  // The record's 32 bytes would run past 0x1FFFFFFF.
  processor_->WriteRegister(qel::graphics::RB_SAMPLE_COUNT_ADDR, 0x1FFFFFF0);
  std::uint8_t ring[4];
  qel::StoreBigEndian<std::uint32_t>(ring, 0x1C);
  qel::memory::RingBuffer reader(ring, sizeof(ring));
  // The handler still returns true: the packet is dropped with a log line and is not reported as a
  // failure.
  EXPECT_TRUE(queries().ExecutePacketType3_EVENT_WRITE_ZPD(&reader, 0, 1));
  EXPECT_EQ(log.Count("PM4_EVENT_WRITE_ZPD: 0x20 bytes at 0x1FFFFFF0 cross the end of physical "
                      "memory; packet dropped"),
            1);
  // The query begun for record A cannot be completed after the dropped event, so it is ended and
  // host queries go off.
  EXPECT_FALSE(processor_->host_occlusion_queries_enabled());
  EXPECT_FALSE(processor_->occlusion_query_active());
}

// The result mapping read right after the query's end: only memory that is
// not host-coherent needs its mapping invalidated first.
TEST_F(OcclusionQueryTest, CoherentResultsAreReadWithoutInvalidation) {
  qel::test::VulkanStandIn& stand_in = qel::test::VulkanStandIn::Get();
  // Setup may already have used the function, so the test compares with this starting value and
  // not with zero.
  const std::uint32_t invalidations = stand_in.Uses("vkInvalidateMappedMemoryRanges");
  Event(kRecordA, Marker::kNone);
  Draw(6, 5);
  Event(kRecordA, Marker::kWords4And5);
  EXPECT_EQ(Record(kRecordA), Counted(30));
  EXPECT_EQ(stand_in.Uses("vkInvalidateMappedMemoryRanges"), invalidations);
}

// Lavapipe's one memory type presented as not host-coherent, with a larger
// non-coherent atom.
class NonCoherentOcclusionQueryTest : public OcclusionQueryTest {
 protected:
  // Lets the base fixture set everything up, then tears it down and rebuilds it, because the
  // changed memory properties must be in place before the provider creates its device. Guest
  // memory is kept, so its window needs no second commit.
  void SetUp() override {
    OcclusionQueryTest::SetUp();
    if (HasFatalFailure()) return;
    VkPhysicalDeviceMemoryProperties memory = {};
    memory.memoryTypeCount = 1;
    // The type can be mapped and is cached, but lacks the coherent bit, so writes by the GPU
    // become visible to the host only after an invalidation.
    memory.memoryTypes[0] = {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT |
                                 VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                 VK_MEMORY_PROPERTY_HOST_CACHED_BIT,
                             0};
    memory.memoryHeapCount = 1;
    memory.memoryHeaps[0] = {VkDeviceSize(2) << 30, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
    EXPECT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
    // Teardown runs from user to owner: draw objects while their device still exists, then the
    // context, the processor, and last the system that the processor points to.
    DestroyDrawObjects();
    processor_->ShutdownContext();
    processor_.reset();
    system_.reset();
    qel::test::StandInRealDeviceOverrides overrides;
    overrides.memory_properties = memory;
    overrides.non_coherent_atom_size = 256;
    qel::test::VulkanStandIn::Get().SetRealDeviceOverrides(overrides);
    system_ = std::make_unique<qel::test::TestGraphicsSystem>(&memory_.memory());
    {
      // The setting is needed only while the provider is created; the inner scope restores it
      // right after.
      ScopedSetting validation("vulkan_validation_enabled", "true");
      ASSERT_TRUE(system_->MakeProvider());
    }
    processor_ = std::make_unique<QueryCommandProcessor>(system_.get(), nullptr);
    ASSERT_TRUE(processor_->SetupContext());
    ASSERT_TRUE(processor_->host_occlusion_queries_enabled());
    CreateDrawObjects();
  }
};

TEST_F(NonCoherentOcclusionQueryTest, ResultMappingIsInvalidatedBeforeItIsRead) {
  // Confirms that the override reached the device. On coherent memory no invalidation would be
  // expected.
  ASSERT_EQ(device().memory_types().host_coherent, 0u);
  qel::test::VulkanStandIn& stand_in = qel::test::VulkanStandIn::Get();
  struct Case {
    std::uint32_t width, height;
  };
  // The second case, 13 x 14 = 182 pixels, is the largest rectangle that fits the target at Draw's
  // scissor offset.
  for (const Case& c : {Case{6, 5}, Case{13, 14}}) {
    SCOPED_TRACE(c.width * c.height);
    const std::size_t invalidations = stand_in.Calls("vkInvalidateMappedMemoryRanges").size();
    Event(kRecordA, Marker::kNone);
    Draw(c.width, c.height);
    Event(kRecordA, Marker::kWords4And5);
    EXPECT_EQ(Record(kRecordA), Counted(c.width * c.height));
    // The whole result buffer, already a multiple of the atom, once.
    const std::vector<qel::test::StandInCall> calls =
        stand_in.Calls("vkInvalidateMappedMemoryRanges");
    ASSERT_EQ(calls.size(), invalidations + 1);
    // 8192 queries of 8 bytes each make 65536 bytes, which is 256 atoms of 256 bytes.
    EXPECT_EQ(calls.back().details, "offset 0 size 65536");
  }
}

// The copy of a query's result is made available to the host before the
// host reads it: a transfer-write to host-read barrier on its 8 bytes
// follows the copy in the submission that ends the query.
TEST_F(OcclusionQueryTest, ResultCopyIsFollowedByABarrierToTheHost) {
  using qel::graphics::vulkan::DeferredCommandBuffer;
  using Command = DeferredCommandBuffer::Command;
  using Args = DeferredCommandBuffer::ArgsVkPipelineBarrier;
  // Two queries are run because the first has offset 0, which a barrier that ignored the index
  // would also have. The second must use offset 8.
  for (std::uint32_t query = 0; query < 2; ++query) {
    SCOPED_TRACE(query);
    Event(kRecordA, Marker::kNone);
    Draw(4, 2);
    Event(kRecordA, Marker::kWords4And5);
    EXPECT_EQ(Record(kRecordA), Counted(8));
    // The ended submission's commands stay recorded until the next begins.
    const auto commands =
        qel::test::DecodeDeferredCommands(processor_->deferred_command_buffer().words()).commands;
    // The size serves as "not found". The loop keeps the last match, and the assertion below stops
    // the test if there was no copy at all.
    std::size_t copy = commands.size();
    for (std::size_t i = 0; i < commands.size(); ++i) {
      if (commands[i].id == std::uint32_t(Command::kVkCopyQueryPoolResults)) copy = i;
    }
    ASSERT_LT(copy, commands.size());
    bool found = false;
    // The search starts after the copy, because a barrier recorded before it would not cover its
    // write.
    for (std::size_t i = copy + 1; i < commands.size() && !found; ++i) {
      if (commands[i].id != std::uint32_t(Command::kVkPipelineBarrier)) continue;
      const auto args = commands[i].At<Args>(0);
      // A barrier command stores its fixed arguments first, then the global memory barriers, then
      // the buffer barriers. The global ones have to be skipped to reach the first buffer barrier.
      const std::size_t first = sizeof(Args) + args.memory_barrier_count * sizeof(VkMemoryBarrier);
      for (std::uint32_t b = 0; b < args.buffer_memory_barrier_count; ++b) {
        const auto barrier =
            commands[i].At<VkBufferMemoryBarrier>(first + b * sizeof(VkBufferMemoryBarrier));
        // Barriers on other buffers may sit in the same command and say nothing about the query
        // result.
        if (barrier.buffer != queries().result_buffer()) continue;
        found = true;
        // The stage masks belong to the whole command and may include stages for other barriers,
        // so only the needed bit is tested. The access masks belong to this barrier alone and must
        // match exactly.
        EXPECT_NE(args.src_stage_mask & VK_PIPELINE_STAGE_TRANSFER_BIT, 0u);
        EXPECT_NE(args.dst_stage_mask & VK_PIPELINE_STAGE_HOST_BIT, 0u);
        EXPECT_EQ(barrier.srcAccessMask, VkAccessFlags(VK_ACCESS_TRANSFER_WRITE_BIT));
        EXPECT_EQ(barrier.dstAccessMask, VkAccessFlags(VK_ACCESS_HOST_READ_BIT));
        EXPECT_EQ(barrier.offset, VkDeviceSize(query) * 8);
        EXPECT_EQ(barrier.size, 8u);
      }
    }
    // The checks in the loop run only on a matching barrier, so without this line a missing
    // barrier would pass unnoticed.
    EXPECT_TRUE(found);
  }
}

}  // namespace
