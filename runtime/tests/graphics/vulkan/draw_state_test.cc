// The draw's host state from the guest registers: the dynamic state the
// command processor records (viewport, scissor, depth bias, blend constants,
// stencil masks and references) and the system constants block it fills,
// on lavapipe with validation on and on stand-in devices for what lavapipe
// cannot show (no separate stencil masks, no image-view swizzles, the
// interlock path).

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/deferred_command_buffer.h"
#include "graphics/vulkan/render_target_cache.h"
#include "graphics/vulkan/texture_cache.h"
#include "qel/graphics/register_file.h"
#include "qel_test/deferred_commands.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/vulkan_stand_in.h"
#include "vulkan_fixture.h"

namespace {

namespace gpu = qel::graphics;
using gpu::PrimitiveProcessor;
using gpu::RenderTargetCache;
using gpu::Shader;
using gpu::vulkan::DeferredCommandBuffer;
using qel::test::DecodeDeferredCommands;
using qel::test::DeferredCommand;
using qel::test::ScopedSetting;
using qel::test::TestCommandProcessor;
using Command = DeferredCommandBuffer::Command;
using IndexBufferType = PrimitiveProcessor::ProcessedIndexBufferType;
using VertexShaderType = Shader::HostVertexShaderType;

// The deferred buffer's decoded commands carry their id as a plain word, so the enumerator is
// converted once here and compared with that word directly.
constexpr std::uint32_t Id(Command command) { return std::uint32_t(command); }

// Registers hold raw 32-bit words, so a float has to go in as its bit pattern: 0.5f becomes
// 0x3F000000, where a numeric conversion would give 0. Comparing bits also works for NaN, which is
// unequal to itself as a float.
std::uint32_t FloatBits(float value) { return std::bit_cast<std::uint32_t>(value); }

// A viewport covering 100 x 50 host pixels at the origin.
gpu::draw_util::ViewportInfo Viewport(std::uint32_t width = 100, std::uint32_t height = 50) {
  // Starts from an empty value so that a field not named below, such as the offset the tests
  // change, does not hold garbage from the stack.
  gpu::draw_util::ViewportInfo info = {};
  info.width = width;
  info.height = height;
  info.z_min = 0.0f;
  info.z_max = 1.0f;
  for (int i = 0; i < 3; ++i) info.ndc_scale[i] = 1.0f;
  return info;
}

// Describes a plain triangle list without indices, drawn by an ordinary vertex shader. It is the
// default of ConstantsCall, so a test overrides just the fields it is about.
PrimitiveProcessor::ProcessingResult Processing() {
  PrimitiveProcessor::ProcessingResult result = {};
  result.guest_primitive_type = gpu::xenos::PrimitiveType::kTriangleList;
  result.host_primitive_type = gpu::xenos::PrimitiveType::kTriangleList;
  result.host_vertex_shader_type = VertexShaderType::kVertex;
  result.tessellation_mode = gpu::xenos::TessellationMode::kDiscrete;
  result.index_buffer_type = IndexBufferType::kNone;
  result.host_index_buffer_handle = SIZE_MAX;
  return result;
}

// The registers these tests set, cleared between cases.
constexpr std::uint32_t kStateRegisters[] = {
    gpu::PA_CL_CLIP_CNTL,
    gpu::PA_CL_VTE_CNTL,
    gpu::PA_SU_SC_MODE_CNTL,
    gpu::RB_COLORCONTROL,
    gpu::RB_SURFACE_INFO,
    gpu::RB_DEPTH_INFO,
    gpu::RB_DEPTHCONTROL,
    gpu::RB_STENCILREFMASK,
    gpu::RB_STENCILREFMASK_BF,
    gpu::RB_COLOR_INFO,
    gpu::RB_COLOR1_INFO,
    gpu::RB_COLOR2_INFO,
    gpu::RB_COLOR3_INFO,
    gpu::VGT_DMA_SIZE,
    gpu::VGT_DRAW_INITIATOR,
    gpu::VGT_OUTPUT_PATH_CNTL,
    gpu::PA_SU_POINT_MINMAX,
    gpu::PA_SU_POINT_SIZE,
    gpu::RB_ALPHA_REF,
    gpu::PA_SC_WINDOW_SCISSOR_TL,
    gpu::PA_SC_WINDOW_SCISSOR_BR,
    gpu::PA_SU_POLY_OFFSET_FRONT_SCALE,
    gpu::PA_SU_POLY_OFFSET_FRONT_OFFSET,
};

// Called at the start of a case so that the previous row's values cannot leak in. Registers
// outside the list keep their contents: the blend constants, the blend controls, the clip planes
// and VGT_INDX_OFFSET, for example, have to be written by the test that depends on them.
void ClearStateRegisters(TestCommandProcessor& processor) {
  // The screen scissor is not in the list. It is opened after this loop to 0x3FFF in both halves,
  // so that it does not cut down the window scissor a test sets.
  for (std::uint32_t reg : kStateRegisters) processor.WriteRegister(reg, 0);
  // The whole screen.
  processor.WriteRegister(gpu::PA_SC_SCREEN_SCISSOR_BR, 0x3FFF | (0x3FFFu << 16));
}

// The stencil commands of a recording: id, face mask and value each.
struct StencilCommand {
  std::uint32_t id;
  std::uint32_t face_mask;
  std::uint32_t value;
  // Lets EXPECT_EQ compare whole vectors, which checks the number and order of the commands as
  // well as their contents.
  bool operator==(const StencilCommand&) const = default;
};

// Filters the decoded recording down to the three stencil commands and keeps their recorded order.
// Viewport, scissor and other commands are dropped, so a stencil test does not depend on whether
// those were recorded too.
std::vector<StencilCommand> StencilCommands(const DeferredCommandBuffer& buffer) {
  std::vector<StencilCommand> result;
  for (const DeferredCommand& command : DecodeDeferredCommands(buffer.words()).commands) {
    if (command.id == Id(Command::kVkSetStencilCompareMask) ||
        command.id == Id(Command::kVkSetStencilWriteMask) ||
        command.id == Id(Command::kVkSetStencilReference)) {
      // The three commands share one argument layout, the face mask at byte 0 and the value at
      // byte 4, so one pair of reads serves them all.
      result.push_back({command.id, command.At<std::uint32_t>(0), command.At<std::uint32_t>(4)});
    }
  }
  return result;
}

// Short names that keep the expected command lists in the tables below readable.
constexpr std::uint32_t kCompare = Id(Command::kVkSetStencilCompareMask);
constexpr std::uint32_t kWrite = Id(Command::kVkSetStencilWriteMask);
constexpr std::uint32_t kReference = Id(Command::kVkSetStencilReference);
constexpr std::uint32_t kBoth = VK_STENCIL_FACE_FRONT_AND_BACK;
constexpr std::uint32_t kFront = VK_STENCIL_FACE_FRONT_BIT;
constexpr std::uint32_t kBack = VK_STENCIL_FACE_BACK_BIT;

// Reference in bits 0-7, compare mask 8-15, write mask 16-23.
constexpr std::uint32_t RefMask(std::uint32_t reference, std::uint32_t compare,
                                std::uint32_t write) {
  // RefMask(0x11, 0x22, 0x33) gives 0x00332211. The arguments are not masked, so each has to fit
  // in 8 bits or it spills into the next field.
  return reference | (compare << 8) | (write << 16);
}

using DrawStateTest = qel::test::VulkanCommandProcessorTest;

// Vulkan requires a viewport width above zero, so an empty guest viewport is replaced by a 1 x 1
// one at (-1, -1). It ends at (0, 0) and therefore covers nothing of the render area, while the
// depth range is still the one passed in.
TEST_F(DrawStateTest, ViewportFromTheViewportInfoAndEmptyOnesOutside) {
  struct Row {
    const char* name;
    std::uint32_t left, top, width, height;
    VkViewport expected;
  };
  // The order matters. Both empty rows expect the same viewport, and unchanged state is not
  // recorded again, so the ordinary row has to stand between them for the last row to record a
  // viewport at all.
  const Row rows[] = {
      {"zero width", 4, 5, 0, 50, {-1.0f, -1.0f, 1.0f, 1.0f, 0.25f, 0.75f}},
      {"ordinary", 4, 5, 100, 50, {4.0f, 5.0f, 100.0f, 50.0f, 0.25f, 0.75f}},
      {"zero height", 4, 5, 100, 0, {-1.0f, -1.0f, 1.0f, 1.0f, 0.25f, 0.75f}},
  };
  ClearStateRegisters(*processor_);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto& buffer = processor_->deferred_command_buffer();
    // Empties the recording so that the first decoded command belongs to this row.
    buffer.Reset();
    gpu::draw_util::ViewportInfo info = Viewport(row.width, row.height);
    info.left = row.left;
    info.top = row.top;
    info.z_min = 0.25f;
    info.z_max = 0.75f;
    processor_->UpdateDynamicState(info, true, 0);
    const auto commands = DecodeDeferredCommands(buffer.words()).commands;
    // Has to be an ASSERT, because the next line indexes the first element.
    ASSERT_FALSE(commands.empty());
    // Also fixes the order: the viewport is recorded ahead of the other dynamic state.
    ASSERT_EQ(commands[0].id, Id(Command::kVkSetViewport));
    // The viewport structure starts at byte 8 of the arguments, after the first viewport index and
    // the count.
    const VkViewport viewport = commands[0].At<VkViewport>(8);
    EXPECT_EQ(viewport.x, row.expected.x);
    EXPECT_EQ(viewport.y, row.expected.y);
    EXPECT_EQ(viewport.width, row.expected.width);
    EXPECT_EQ(viewport.height, row.expected.height);
    EXPECT_EQ(viewport.minDepth, row.expected.minDepth);
    EXPECT_EQ(viewport.maxDepth, row.expected.maxDepth);
  }
}

// At scale 2 the guest offset 8 becomes 16 and the extents 108 - 8 and 58 - 8 become 200 and 100.
// The slope factor grows with the scale too, from 4 / 16 = 0.25 to 0.5, while the constant factor
// is the same in both rows.
TEST_F(DrawStateTest, ScissorAndDepthBiasFollowTheResolutionScale) {
  struct Row {
    std::uint32_t scale;
    VkRect2D scissor;
    float slope;
  };
  // Guest scissor (8, 8) to (108, 58); front polygon offset scale 4 and
  // offset 2 with float24 depth.
  const Row rows[] = {{1, {{8, 8}, {100, 50}}, 4.0f * 0.0625f},
                      {2, {{16, 16}, {200, 100}}, 4.0f * 2.0f * 0.0625f}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.scale);
    // The settings have to be in place before SetupContext, since the texture cache created there
    // takes its scale from them. That is why each row sets up and shuts down its own context.
    ScopedSetting scale_x("draw_resolution_scale_x", std::to_string(row.scale));
    ScopedSetting scale_y("draw_resolution_scale_y", std::to_string(row.scale));
    ASSERT_TRUE(processor_->SetupContext());
    // Stops the row if the requested scale was not taken, as the expected numbers below would then
    // mean nothing.
    ASSERT_EQ(processor_->texture_cache()->draw_resolution_scale_x(), row.scale);
    ClearStateRegisters(*processor_);
    processor_->WriteRegister(gpu::RB_SURFACE_INFO, 1280);
    // Selects float24 depth, which the expected constant bias below relies on.
    processor_->WriteRegister(gpu::RB_DEPTH_INFO, 1u << 16);
    processor_->WriteRegister(gpu::PA_SC_WINDOW_SCISSOR_TL, 8 | (8u << 16) | (1u << 31));
    processor_->WriteRegister(gpu::PA_SC_WINDOW_SCISSOR_BR, 108 | (58u << 16));
    // Bit 11 turns on the polygon offset of front faces. Without it the scale and offset written
    // next would not reach the depth bias.
    processor_->WriteRegister(gpu::PA_SU_SC_MODE_CNTL, 1u << 11);
    processor_->WriteRegister(gpu::PA_SU_POLY_OFFSET_FRONT_SCALE, FloatBits(4.0f));
    processor_->WriteRegister(gpu::PA_SU_POLY_OFFSET_FRONT_OFFSET, FloatBits(2.0f));
    ASSERT_TRUE(processor_->BeginSubmission(true));
    auto& buffer = processor_->deferred_command_buffer();
    // Reset after BeginSubmission, so that the buffer holds only what UpdateDynamicState records.
    buffer.Reset();
    processor_->UpdateDynamicState(Viewport(), true, 0);
    // The checks sit inside a loop over whatever was recorded. Without these two flags, a
    // recording with no scissor or no depth bias would pass unnoticed.
    bool scissor_seen = false, bias_seen = false;
    for (const DeferredCommand& command : DecodeDeferredCommands(buffer.words()).commands) {
      if (command.id == Id(Command::kVkSetScissor)) {
        scissor_seen = true;
        const VkRect2D scissor = command.At<VkRect2D>(8);
        EXPECT_EQ(scissor.offset.x, row.scissor.offset.x);
        EXPECT_EQ(scissor.offset.y, row.scissor.offset.y);
        EXPECT_EQ(scissor.extent.width, row.scissor.extent.width);
        EXPECT_EQ(scissor.extent.height, row.scissor.extent.height);
      } else if (command.id == Id(Command::kVkSetDepthBias)) {
        bias_seen = true;
        // The arguments are the constant factor, the clamp and the slope factor, in that order.
        // The register's offset 2 is multiplied by 2^24, giving 33554432, and the resolution scale
        // does not enter into it.
        EXPECT_EQ(command.At<float>(0), 2.0f * 16777216.0f);
        EXPECT_EQ(command.At<float>(4), 0.0f);
        EXPECT_EQ(command.At<float>(8), row.slope);
      }
    }
    EXPECT_TRUE(scissor_seen);
    EXPECT_TRUE(bias_seen);
    // Drops the recorded state commands before the submission ends, so they are not part of what
    // is submitted.
    buffer.Reset();
    ASSERT_TRUE(processor_->EndSubmission(true));
    // Shuts down while this row's settings still apply, since the scoped settings are restored at
    // the end of the loop body.
    processor_->ShutdownContext();
  }
}

// Covers both halves of the caching of dynamic state. Within a submission a value is recorded only
// when it differs from the last one, but a new submission starts a new command buffer, which
// inherits no dynamic state, so the whole set has to be recorded again even with identical
// registers.
TEST_F(DrawStateTest, RepeatedStateRecordsNothingAndSubmissionStartsRecordAll) {
  ASSERT_TRUE(processor_->SetupContext());
  ClearStateRegisters(*processor_);
  processor_->WriteRegister(gpu::RB_SURFACE_INFO, 640);
  processor_->WriteRegister(gpu::PA_SC_WINDOW_SCISSOR_BR, 64 | (32u << 16));
  processor_->WriteRegister(gpu::RB_BLEND_RED, FloatBits(0.5f));
  processor_->WriteRegister(gpu::RB_STENCILREFMASK, RefMask(1, 2, 3));
  auto& buffer = processor_->deferred_command_buffer();
  ASSERT_TRUE(processor_->BeginSubmission(true));
  buffer.Reset();
  processor_->UpdateDynamicState(Viewport(), true, 1);
  // The ids are compared as a sequence, so this is the recording order too. RB_DEPTHCONTROL was
  // cleared, which leaves the back face's own stencil state off, so each stencil command appears
  // once for both faces and not once per face.
  const std::vector<std::uint32_t> all = {Id(Command::kVkSetViewport),
                                          Id(Command::kVkSetScissor),
                                          Id(Command::kVkSetDepthBias),
                                          Id(Command::kVkSetBlendConstants),
                                          kCompare,
                                          kWrite,
                                          kReference};
  EXPECT_EQ(DecodeDeferredCommands(buffer.words()).ids(), all);
  buffer.Reset();
  // Same registers and same arguments as the call before, so the buffer stays empty.
  processor_->UpdateDynamicState(Viewport(), true, 1);
  EXPECT_TRUE(buffer.empty());
  // A changed blend constant alone.
  processor_->WriteRegister(gpu::RB_BLEND_ALPHA, FloatBits(0.25f));
  // The buffer was just found empty, so it needs no reset before this call. All four blend
  // constants belong to one command, so changing alpha records that command and nothing else.
  processor_->UpdateDynamicState(Viewport(), true, 1);
  EXPECT_EQ(DecodeDeferredCommands(buffer.words()).ids(),
            std::vector<std::uint32_t>{Id(Command::kVkSetBlendConstants)});
  // Emptied before the submission ends, and it also leaves the next submission's recording to
  // start from nothing.
  buffer.Reset();
  ASSERT_TRUE(processor_->EndSubmission(false));
  ASSERT_TRUE(processor_->BeginSubmission(true));
  // Nothing is reset between BeginSubmission and this call, so the comparison below also requires
  // that starting the submission puts no commands of its own into the deferred buffer.
  processor_->UpdateDynamicState(Viewport(), true, 1);
  EXPECT_EQ(DecodeDeferredCommands(buffer.words()).ids(), all);
  buffer.Reset();
  ASSERT_TRUE(processor_->EndSubmission(true));
  processor_->ShutdownContext();
}

// Rows for the stencil tests: registers, then the commands expected after
// a first call with all six values zero.
struct StencilRow {
  const char* name;
  // Passed as the depth control argument of UpdateDynamicState. RunStencilRows sets bit 0 of the
  // register itself in every row, so the "stencil off" row shows that the argument decides.
  std::uint32_t stencil_enable;  // the normalized depth control's bit 0
  // When false, the primitive has no back face, and the front register serves both faces whatever
  // the two bits below say.
  bool polygonal;
  // Read from the register: the argument passed by RunStencilRows carries bit 0 alone, yet this
  // bit still changes the result.
  bool back_face_enable;  // RB_DEPTHCONTROL bit 7
  bool cull_front;        // PA_SU_SC_MODE_CNTL bit 0
  std::uint32_t front;
  std::uint32_t back;
  // Empty when nothing should be recorded. Use nonzero values in the rows, because a zero equals
  // the baseline and would not be recorded.
  std::vector<StencilCommand> expected;
};

// Each row is measured against a known baseline of zeros, so the expected list is exactly the
// difference the row's registers make. The final reset leaves the buffer empty for the caller.
void RunStencilRows(TestCommandProcessor& processor, const std::vector<StencilRow>& rows) {
  auto& buffer = processor.deferred_command_buffer();
  for (const StencilRow& row : rows) {
    SCOPED_TRACE(row.name);
    ClearStateRegisters(processor);
    // Records the zero baseline with stencil enabled. Without it a row that expects the same
    // values as the row before, as "back face off" does after "one face", would record nothing and
    // fail.
    processor.UpdateDynamicState(Viewport(), true, 1);
    // Clears the pending update flags, so that what the next call records follows from changed
    // values and not from a flag left over from the first call.
    processor.ClearDynamicStateFlags();
    buffer.Reset();
    processor.WriteRegister(gpu::RB_DEPTHCONTROL, (row.back_face_enable ? 1u << 7 : 0u) | 1);
    processor.WriteRegister(gpu::PA_SU_SC_MODE_CNTL, row.cull_front ? 1 : 0);
    processor.WriteRegister(gpu::RB_STENCILREFMASK, row.front);
    processor.WriteRegister(gpu::RB_STENCILREFMASK_BF, row.back);
    processor.UpdateDynamicState(Viewport(), row.polygonal, row.stencil_enable);
    EXPECT_EQ(StencilCommands(buffer), row.expected);
    // Nothing again with nothing changed.
    buffer.Reset();
    // The cached values have to be those just recorded, in the per-face cases too; otherwise the
    // stencil commands would be recorded again here.
    processor.UpdateDynamicState(Viewport(), row.polygonal, row.stencil_enable);
    EXPECT_TRUE(StencilCommands(buffer).empty());
  }
  buffer.Reset();
}

// The front and back values are compared separately for each of the three kinds. In "equal compare
// masks" both faces have 0x22, so one command covers both, while the write masks 0x33 and 0x66 and
// the references 0x11 and 0x44 still need one command per face, the front one first.
TEST_F(DrawStateTest, StencilPairsShareOneCommandWhenEqual) {
  // The "two faces" row is meaningful only on a device that allows the masks and references of the
  // two faces to differ.
  ASSERT_TRUE(device().properties().separateStencilMaskRef);
  const std::uint32_t front = RefMask(0x11, 0x22, 0x33);
  const std::vector<StencilRow> rows = {
      {"one face",
       1,
       false,
       true,
       false,
       front,
       RefMask(0x44, 0x55, 0x66),
       {{kCompare, kBoth, 0x22}, {kWrite, kBoth, 0x33}, {kReference, kBoth, 0x11}}},
      {"back face off",
       1,
       true,
       false,
       false,
       front,
       RefMask(0x44, 0x55, 0x66),
       {{kCompare, kBoth, 0x22}, {kWrite, kBoth, 0x33}, {kReference, kBoth, 0x11}}},
      {"two faces",
       1,
       true,
       true,
       false,
       front,
       RefMask(0x44, 0x55, 0x66),
       {{kCompare, kFront, 0x22},
        {kCompare, kBack, 0x55},
        {kWrite, kFront, 0x33},
        {kWrite, kBack, 0x66},
        {kReference, kFront, 0x11},
        {kReference, kBack, 0x44}}},
      {"equal compare masks",
       1,
       true,
       true,
       false,
       front,
       RefMask(0x44, 0x22, 0x66),
       {{kCompare, kBoth, 0x22},
        {kWrite, kFront, 0x33},
        {kWrite, kBack, 0x66},
        {kReference, kFront, 0x11},
        {kReference, kBack, 0x44}}},
      {"stencil off", 0, true, true, false, front, RefMask(0x44, 0x55, 0x66), {}},
  };
  RunStencilRows(*processor_, rows);
}

// Stand-in devices: what lavapipe cannot show.
class DrawStateStandInTest : public qel::test::VulkanTest {
 protected:
  // Takes things down in the reverse of the order Start builds them: the context first, then the
  // processor, then the graphics system it was created with, and the base fixture last.
  // ShutdownContext also runs for a processor started with setup false, so it has to accept a
  // context that was not set up.
  void TearDown() override {
    if (processor_) processor_->ShutdownContext();
    processor_.reset();
    system_.reset();
    VulkanTest::TearDown();
  }
  // Can be called again within a test to change devices; the previous processor and system are
  // torn down first. Returns false as soon as a step fails, so callers have to assert the result
  // before using processor_. With setup false the processor exists but has no context, which is
  // enough for tests that touch neither caches nor submissions.
  bool Start(const qel::test::StandInPhysicalDevice& physical_device, bool setup) {
    if (processor_) processor_->ShutdownContext();
    processor_.reset();
    system_.reset();
    if (!memory_.ok()) return false;
    qel::test::VulkanStandIn::Get().SetDevices({physical_device});
    system_ = std::make_unique<qel::test::TestGraphicsSystem>(&memory_.memory());
    if (!system_->MakeProvider()) return false;
    processor_ = std::make_unique<TestCommandProcessor>(system_.get(), nullptr);
    // The context is set up only on request: with setup false the left side is already true and
    // SetupContext is not called.
    return !setup || processor_->SetupContext();
  }
  // The baseline of the other two devices. It reports image-view swizzles and has no fragment
  // shader interlock.
  static qel::test::StandInPhysicalDevice Device() {
    return qel::test::StandInPhysicalDevice::Capable("Stand-in GPU",
                                                     VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
  }
  // One that can take the interlock path.
  static qel::test::StandInPhysicalDevice InterlockDevice() {
    qel::test::StandInPhysicalDevice device = Device();
    device.extensions.push_back("VK_EXT_fragment_shader_interlock");
    device.fragment_shader_interlock = true;
    device.features.sampleRateShading = VK_TRUE;
    device.properties.limits.standardSampleLocations = VK_TRUE;
    device.properties.limits.maxPerStageDescriptorStorageBuffers = 16;
    return device;
  }
  // Without separate stencil masks and image-view swizzles.
  static qel::test::StandInPhysicalDevice PortabilityDevice() {
    qel::test::StandInPhysicalDevice device = Device();
    // An implementation with this extension reports through it which otherwise mandatory features
    // it supports. Nothing more is filled in here, so separate stencil masks and view swizzles
    // come out as unsupported, which the tests assert before relying on it.
    device.extensions.push_back("VK_KHR_portability_subset");
    return device;
  }

  // Declared first and so destroyed last, since the graphics system is given a pointer to this
  // memory.
  qel::test::GuestMemory memory_;
  std::unique_ptr<qel::test::TestGraphicsSystem> system_;
  std::unique_ptr<TestCommandProcessor> processor_;
};

// With one value for both faces, the register of the faces that are really drawn has to win.
// Culling front faces selects the back register, 0x55, 0x66 and 0x44; otherwise the front one is
// used. The last row keeps the cull bit set but is not polygonal, so culling does not apply and
// the front register is used again.
TEST_F(DrawStateStandInTest, WithoutSeparateMasksTheDrawnFacesRegisterServesBoth) {
  ASSERT_TRUE(Start(PortabilityDevice(), false));
  ASSERT_FALSE(processor_->GetVulkanDevice()->properties().separateStencilMaskRef);
  const std::uint32_t front = RefMask(0x11, 0x22, 0x33);
  const std::uint32_t back = RefMask(0x44, 0x55, 0x66);
  const std::vector<StencilRow> rows = {
      {"front faces culled",
       1,
       true,
       true,
       true,
       front,
       back,
       {{kCompare, kBoth, 0x55}, {kWrite, kBoth, 0x66}, {kReference, kBoth, 0x44}}},
      {"front faces drawn",
       1,
       true,
       true,
       false,
       front,
       back,
       {{kCompare, kBoth, 0x22}, {kWrite, kBoth, 0x33}, {kReference, kBoth, 0x11}}},
      {"not polygonal",
       1,
       false,
       true,
       true,
       front,
       back,
       {{kCompare, kBoth, 0x22}, {kWrite, kBoth, 0x33}, {kReference, kBoth, 0x11}}},
  };
  RunStencilRows(*processor_, rows);
}

TEST_F(DrawStateStandInTest, InterlockRecordsOnlyViewportAndScissor) {
  struct Row {
    const char* name;
    bool interlock;
    std::vector<std::uint32_t> expected;
  };
  // On the interlock path the pixel shader does the depth, stencil and blend work itself, so the
  // fixed-function state for them is not recorded even though the stencil argument is on in both
  // rows.
  const Row rows[] = {
      {"host render targets",
       false,
       {Id(Command::kVkSetViewport), Id(Command::kVkSetScissor), Id(Command::kVkSetDepthBias),
        Id(Command::kVkSetBlendConstants), kCompare, kWrite, kReference}},
      {"interlock", true, {Id(Command::kVkSetViewport), Id(Command::kVkSetScissor)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both rows run on the same capable device, so the setting alone accounts for the different
    // paths.
    const qel::test::StandInPhysicalDevice physical_device = InterlockDevice();
    // Set before Start, because the render target cache chooses its path while the context is set
    // up.
    ScopedSetting path("render_target_path_vulkan", row.interlock ? "fsi" : "fbo");
    ASSERT_TRUE(Start(physical_device, true));
    // Checks the path actually taken. Had the cache fallen back to host render targets, the
    // interlock row would be testing the wrong thing.
    ASSERT_EQ(processor_->render_target_cache()->GetPath(),
              row.interlock ? RenderTargetCache::Path::kPixelShaderInterlock
                            : RenderTargetCache::Path::kHostRenderTargets);
    ClearStateRegisters(*processor_);
    processor_->WriteRegister(gpu::RB_STENCILREFMASK, RefMask(1, 2, 3));
    ASSERT_TRUE(processor_->BeginSubmission(true));
    auto& buffer = processor_->deferred_command_buffer();
    buffer.Reset();
    processor_->UpdateDynamicState(Viewport(), true, 1);
    EXPECT_EQ(DecodeDeferredCommands(buffer.words()).ids(), row.expected);
    buffer.Reset();
    ASSERT_TRUE(processor_->EndSubmission(true));
  }
}

// The system constants: one call with the given state after the registers
// were cleared.
struct ConstantsCall {
  bool polygonal = false;
  PrimitiveProcessor::ProcessingResult processing = Processing();
  bool shader_32bit_index_dma = false;
  // The default is 100 x 50, and the expected point radii of 1/100 and 1/50 depend on it.
  gpu::draw_util::ViewportInfo viewport = Viewport();
  std::uint32_t used_texture_mask = 0;
  std::uint32_t normalized_depth_control = 0;
};

// Passes the varying arguments through and holds the zero and the 0xFFFF fixed for all tests, so a
// change of the method's signature has to be followed in one place only.
void UpdateConstants(TestCommandProcessor& processor, const ConstantsCall& call) {
  processor.UpdateSystemConstantValues(call.polygonal, call.processing, call.shader_32bit_index_dma,
                                       0, call.viewport, call.used_texture_mask,
                                       call.normalized_depth_control, 0xFFFF);
}

// On the interlock path the pixel shader blends: each target's factors and
// operations come from its own blend control register.
TEST_F(DrawStateStandInTest, InterlockBlendFactorsComeFromEachTargetsOwnRegister) {
  ScopedSetting path("render_target_path_vulkan", "fsi");
  ASSERT_TRUE(Start(InterlockDevice(), true));
  ASSERT_EQ(processor_->render_target_cache()->GetPath(),
            RenderTargetCache::Path::kPixelShaderInterlock);
  ClearStateRegisters(*processor_);
  // The four controls are named one by one because their register indices are not consecutive: the
  // other three do not follow RB_BLENDCONTROL0 directly.
  const gpu::Register controls[4] = {gpu::RB_BLENDCONTROL0, gpu::RB_BLENDCONTROL1,
                                     gpu::RB_BLENDCONTROL2, gpu::RB_BLENDCONTROL3};
  // Four different values, so that two targets sharing or swapping registers would show.
  const std::uint32_t values[4] = {0x00010001, 0x04030201, 0x0C0B0A09, 0x1F0F1E0E};
  for (std::uint32_t i = 0; i < 4; ++i) processor_->WriteRegister(controls[i], values[i]);
  // The registers between the first control and the others.
  processor_->WriteRegister(gpu::RB_COLORCONTROL, 0x11111111);
  // The registers in the gap get values that differ from the expected ones, so reading
  // RB_BLENDCONTROL0 + i for the later targets would fail instead of matching by chance.
  processor_->WriteRegister(gpu::RB_HIZCONTROL, 0x22222222);
  processor_->WriteRegister(gpu::PA_CL_CLIP_CNTL, 0x00330000);
  UpdateConstants(*processor_, {});
  const auto constants = processor_->system_constants();
  for (std::uint32_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // The mask keeps bits 0-12 and 16-28, the factors and operation of each half. All four test
    // values lie within it already, so here they come through unchanged.
    EXPECT_EQ(constants.edram_rt_blend_factors_ops[i], values[i] & 0x1FFF1FFF);
  }
}

struct RegisterValue {
  std::uint32_t reg;
  std::uint32_t value;
};

// Declared ahead so that the test can stand before the long table it runs.
void CheckFlagRows(TestCommandProcessor& processor, bool gamma_as_unorm16);

// Runs the whole table once per gamma setting. The render target cache takes the setting during
// SetupContext, so the context is rebuilt for each pass, and the assertion confirms the setting
// had its effect.
TEST_F(DrawStateTest, SystemConstantFlagsFollowTheRegisters) {
  for (const bool gamma_as_unorm16 : {false, true}) {
    SCOPED_TRACE(gamma_as_unorm16 ? "gamma as UNORM16" : "gamma as UNORM8");
    ScopedSetting gamma("gamma_render_target_as_unorm16", gamma_as_unorm16 ? "true" : "false");
    ASSERT_TRUE(processor_->SetupContext());
    ASSERT_EQ(processor_->render_target_cache()->gamma_render_target_as_unorm16(),
              gamma_as_unorm16);
    CheckFlagRows(*processor_, gamma_as_unorm16);
    processor_->ShutdownContext();
  }
}

// Compares the entire flags word, so a stray bit fails a row just as a missing one does. The gamma
// argument matters to the last row alone: with gamma stored as UNORM8 the shader has to know about
// it, with UNORM16 the bits stay clear.
void CheckFlagRows(TestCommandProcessor& processor, bool gamma_as_unorm16) {
  // With the registers cleared the alpha test always passes (function 7).
  constexpr std::uint32_t kAlwaysPass = 7u << 16;
  struct Row {
    const char* name;
    std::vector<RegisterValue> registers;
    // Sets bit 11. It comes from the argument and not from the primitive type in the draw
    // initiator.
    bool polygonal;
    // Sets bit 0, the shader's 32-bit index DMA flag.
    bool dma;
    // Decides bit 1, loading indices in the shader. It is set for guest DMA, for converted indices
    // and for the built-in buffer standing in for DMA, and clear for no buffer and for the
    // built-in buffer of auto-indexed draws.
    IndexBufferType index_buffer_type;
    // Counts only where the shader handles the guest's indices itself. The rectangle row and the
    // auto-indexed row both ask for reset and do not get its bit.
    bool primitive_reset;
    // The triangle patch type sets bit 5, triangle control points bit 6 and quad control points
    // bit 7.
    VertexShaderType vertex_shader_type;
    // Adaptive mode sets bit 4, but only together with a patch-indexed type: the triangle control
    // point row is adaptive too and expects bit 6 alone.
    gpu::xenos::TessellationMode tessellation_mode;
    // Register fields move to new positions on the way. The MSAA value 2 goes from bit 16 of
    // RB_SURFACE_INFO to bit 13, the float24 depth bit goes to bit 15, and the alpha function goes
    // to bits 16-18. That function is taken from RB_COLORCONTROL only when bit 3 enables the test;
    // 3 without the enable still gives 7.
    std::uint32_t expected;
  };
  const auto kDiscrete = gpu::xenos::TessellationMode::kDiscrete;
  const auto kAdaptive = gpu::xenos::TessellationMode::kAdaptive;
  // The last row gives targets 1 and 3 the gamma format and target 2 a different one. Target i has
  // bit 19 + i, so bits 20 and 22 are expected and bit 21 has to stay clear. In the line rows, a
  // line patch counts as a line only when VGT_OUTPUT_PATH_CNTL is 1.
  const Row rows[] = {
      {"nothing",
       {},
       false,
       false,
       IndexBufferType::kNone,
       false,
       VertexShaderType::kVertex,
       kDiscrete,
       kAlwaysPass},
      {"32-bit index DMA with reset",
       {{gpu::VGT_DRAW_INITIATOR, 4 | (1u << 11)}},
       false,
       true,
       IndexBufferType::kGuestDMA,
       true,
       VertexShaderType::kVertex,
       kDiscrete,
       0b1111 | kAlwaysPass},
      {"16-bit converted, reset off for rectangles",
       {{gpu::VGT_DRAW_INITIATOR, 4}},
       false,
       false,
       IndexBufferType::kHostConverted,
       true,
       VertexShaderType::kRectangleListAsTriangleStrip,
       kDiscrete,
       0b10 | kAlwaysPass},
      {"built-in for DMA",
       {{gpu::VGT_DRAW_INITIATOR, 4}},
       false,
       false,
       IndexBufferType::kHostBuiltinForDMA,
       false,
       VertexShaderType::kVertex,
       kDiscrete,
       0b10 | kAlwaysPass},
      {"built-in for auto, reset ignored",
       {},
       false,
       false,
       IndexBufferType::kHostBuiltinForAuto,
       true,
       VertexShaderType::kVertex,
       kDiscrete,
       kAlwaysPass},
      {"adaptive triangle patches",
       {},
       false,
       false,
       IndexBufferType::kNone,
       false,
       VertexShaderType::kTriangleDomainPatchIndexed,
       kAdaptive,
       (1u << 4) | (1u << 5) | kAlwaysPass},
      {"adaptive quad patches",
       {},
       false,
       false,
       IndexBufferType::kNone,
       false,
       VertexShaderType::kQuadDomainPatchIndexed,
       kAdaptive,
       (1u << 4) | kAlwaysPass},
      {"discrete triangle patches",
       {},
       false,
       false,
       IndexBufferType::kNone,
       false,
       VertexShaderType::kTriangleDomainPatchIndexed,
       kDiscrete,
       (1u << 5) | kAlwaysPass},
      {"triangle control points",
       {},
       false,
       false,
       IndexBufferType::kNone,
       false,
       VertexShaderType::kTriangleDomainCPIndexed,
       kAdaptive,
       (1u << 6) | kAlwaysPass},
      {"quad control points",
       {},
       false,
       false,
       IndexBufferType::kNone,
       false,
       VertexShaderType::kQuadDomainCPIndexed,
       kDiscrete,
       (1u << 7) | kAlwaysPass},
      {"vertex format bits",
       {{gpu::PA_CL_VTE_CNTL, 0xFFFFFFFF}},
       false,
       false,
       IndexBufferType::kNone,
       false,
       VertexShaderType::kVertex,
       kDiscrete,
       (0b111u << 8) | kAlwaysPass},
      {"polygonal",
       {},
       true,
       false,
       IndexBufferType::kNone,
       false,
       VertexShaderType::kVertex,
       kDiscrete,
       (1u << 11) | kAlwaysPass},
      {"line strip",
       {{gpu::VGT_DRAW_INITIATOR, 3}},
       false,
       false,
       IndexBufferType::kNone,
       false,
       VertexShaderType::kVertex,
       kDiscrete,
       (1u << 12) | kAlwaysPass},
      {"line loop",
       {{gpu::VGT_DRAW_INITIATOR, 0x0C}},
       false,
       false,
       IndexBufferType::kNone,
       false,
       VertexShaderType::kVertex,
       kDiscrete,
       (1u << 12) | kAlwaysPass},
      {"line patch tessellated as lines",
       {{gpu::VGT_DRAW_INITIATOR, 0x10}, {gpu::VGT_OUTPUT_PATH_CNTL, 1}},
       false,
       false,
       IndexBufferType::kNone,
       false,
       VertexShaderType::kVertex,
       kDiscrete,
       (1u << 12) | kAlwaysPass},
      {"line patch on another path",
       {{gpu::VGT_DRAW_INITIATOR, 0x10}},
       false,
       false,
       IndexBufferType::kNone,
       false,
       VertexShaderType::kVertex,
       kDiscrete,
       kAlwaysPass},
      {"4x MSAA and float24 depth",
       {{gpu::RB_SURFACE_INFO, 2u << 16}, {gpu::RB_DEPTH_INFO, 1u << 16}},
       false,
       false,
       IndexBufferType::kNone,
       false,
       VertexShaderType::kVertex,
       kDiscrete,
       (2u << 13) | (1u << 15) | kAlwaysPass},
      {"alpha test enabled",
       {{gpu::RB_COLORCONTROL, 8 | 3}},
       false,
       false,
       IndexBufferType::kNone,
       false,
       VertexShaderType::kVertex,
       kDiscrete,
       3u << 16},
      {"alpha test function without the enable",
       {{gpu::RB_COLORCONTROL, 3}},
       false,
       false,
       IndexBufferType::kNone,
       false,
       VertexShaderType::kVertex,
       kDiscrete,
       kAlwaysPass},
      {"gamma target 1 and 3",
       {{gpu::RB_COLOR1_INFO, 1u << 16},
        {gpu::RB_COLOR3_INFO, 1u << 16},
        {gpu::RB_COLOR2_INFO, 2u << 16}},
       false,
       false,
       IndexBufferType::kNone,
       false,
       VertexShaderType::kVertex,
       kDiscrete,
       (gamma_as_unorm16 ? 0u : (1u << 20) | (1u << 22)) | kAlwaysPass},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows list only the registers they care about, so the others have to be zero again first.
    ClearStateRegisters(processor);
    for (const RegisterValue& value : row.registers) {
      processor.WriteRegister(value.reg, value.value);
    }
    ConstantsCall call;
    call.polygonal = row.polygonal;
    call.shader_32bit_index_dma = row.dma;
    call.processing.index_buffer_type = row.index_buffer_type;
    call.processing.host_primitive_reset_enabled = row.primitive_reset;
    call.processing.host_vertex_shader_type = row.vertex_shader_type;
    call.processing.tessellation_mode = row.tessellation_mode;
    // Given to every row, including those where no index is loaded and the address is left
    // unchecked.
    call.processing.guest_index_base = 0x1000;
    UpdateConstants(processor, call);
    const auto constants = processor.system_constants();
    EXPECT_EQ(constants.flags, row.expected);
    // Bits 0 and 1 are the two ways the shader fetches indices itself. Without either, the load
    // address has no use and its value is not part of the contract tested here.
    if (row.expected & 0b11) {
      EXPECT_EQ(constants.vertex_index_load_address, 0x1000u);
    }
  }
}

TEST_F(DrawStateTest, IndexEndianFromTheSwapModeAndTheIndexSize) {
  struct Row {
    bool indices_32bit;
    std::uint32_t swap_mode;
    // A 16-bit index has no upper half to swap with. Swapping bytes within 32 bits (2) therefore
    // reduces to swapping within 16 (1), and swapping halves (3) to no swap (0). With 32-bit
    // indices the mode is used as it is.
    std::uint32_t expected;
  };
  const Row rows[] = {{false, 0, 0}, {false, 1, 1}, {false, 2, 1}, {false, 3, 0},
                      {true, 0, 0},  {true, 1, 1},  {true, 2, 2},  {true, 3, 3}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.indices_32bit) + " " + std::to_string(row.swap_mode));
    ClearStateRegisters(*processor_);
    // Bit 11 selects 32-bit indices; the 4 is the triangle list.
    processor_->WriteRegister(gpu::VGT_DRAW_INITIATOR, 4 | (row.indices_32bit ? 1u << 11 : 0u));
    // The swap mode is the top two bits of the register, so mode 3 is written as 0xC0000000.
    processor_->WriteRegister(gpu::VGT_DMA_SIZE, row.swap_mode << 30);
    ConstantsCall call;
    // With a guest index buffer the endian has to come from the registers. The one put in the
    // processing result below is 3 minus the expected value, which no whole number equals, so
    // taking the wrong source fails in every row.
    call.processing.index_buffer_type = IndexBufferType::kGuestDMA;
    // Not the answer: only used without an index buffer.
    call.processing.host_shader_index_endian = gpu::xenos::Endian(3 - row.expected);
    UpdateConstants(*processor_, call);
    EXPECT_EQ(processor_->system_constants().vertex_index_endian, row.expected);
  }
  // Without an index buffer the processing result's endian.
  ConstantsCall call;
  // The registers still hold the last row, 32-bit indices with mode 3. Getting 2 therefore shows
  // that the processing result was used and not the registers.
  call.processing.host_shader_index_endian = gpu::xenos::Endian(2);
  UpdateConstants(*processor_, call);
  EXPECT_EQ(processor_->system_constants().vertex_index_endian, 2u);
}

// The shader sees the enabled planes packed together: planes 1 and 4 land in slots 0 and 1, and
// the remaining slots are zeroed.
TEST_F(DrawStateTest, UserClipPlanesPackIntoTheFirstSlots) {
  ClearStateRegisters(*processor_);
  // The six planes are 24 consecutive registers of four components each, filled with 1 to 24.
  // Component c of plane p is thus 4p + c + 1: plane 1 holds 5 to 8 and plane 4 holds 17 to 20.
  for (std::uint32_t i = 0; i < 24; ++i) {
    processor_->WriteRegister(gpu::PA_CL_UCP_0_X + i, FloatBits(float(i + 1)));
  }
  processor_->WriteRegister(gpu::PA_CL_CLIP_CNTL, (1u << 1) | (1u << 4));
  UpdateConstants(*processor_, ConstantsCall());
  // Plain auto copies the block, so this is a snapshot and has to be fetched again after the next
  // update.
  auto constants = processor_->system_constants();
  for (std::uint32_t component = 0; component < 4; ++component) {
    SCOPED_TRACE(component);
    EXPECT_EQ(constants.user_clip_planes[0][component], float(4 * 1 + component + 1));
    EXPECT_EQ(constants.user_clip_planes[1][component], float(4 * 4 + component + 1));
    for (std::uint32_t slot = 2; slot < 6; ++slot) {
      EXPECT_EQ(constants.user_clip_planes[slot][component], 0.0f);
    }
  }
  // With clipping disabled the planes stay as they were.
  processor_->WriteRegister(gpu::PA_CL_CLIP_CNTL, (1u << 16) | 1);
  // Plane 0 is enabled as well as clipping disabled. If the planes were still packed, slot 0 would
  // start with plane 0's 1.0 and slot 1 would be zero, so the old 5 and 17 show that they were
  // left alone.
  UpdateConstants(*processor_, ConstantsCall());
  constants = processor_->system_constants();
  EXPECT_EQ(constants.user_clip_planes[0][0], 5.0f);
  EXPECT_EQ(constants.user_clip_planes[1][0], 17.0f);
}

TEST_F(DrawStateTest, PointDiametersAreEighthsAndOnlyForPointLists) {
  ClearStateRegisters(*processor_);
  // Primitive type 1 is the point list, the one type here for which the point constants are
  // computed.
  processor_->WriteRegister(gpu::VGT_DRAW_INITIATOR, 1);
  // The minimum is in the low half and the maximum in the high half: 8 / 8 = 1 and 80 / 8 = 10.
  processor_->WriteRegister(gpu::PA_SU_POINT_MINMAX, 8 | (80u << 16));
  // The high half is the horizontal size and the low half the vertical one, so 16 / 8 = 2 lands in
  // element 0 and 24 / 8 = 3 in element 1.
  processor_->WriteRegister(gpu::PA_SU_POINT_SIZE, (16u << 16) | 24);
  UpdateConstants(*processor_, ConstantsCall());
  auto constants = processor_->system_constants();
  EXPECT_EQ(constants.point_vertex_diameter_min, 1.0f);
  EXPECT_EQ(constants.point_vertex_diameter_max, 10.0f);
  EXPECT_EQ(constants.point_constant_diameter[0], 2.0f);
  EXPECT_EQ(constants.point_constant_diameter[1], 3.0f);
  // Normalized device coordinates span 2 units over the 100 pixels, and a radius is half a
  // diameter, so the factor is 2 / 100 / 2 = 1 / 100.
  EXPECT_EQ(constants.point_screen_diameter_to_ndc_radius[0], 1.0f / 100.0f);
  EXPECT_EQ(constants.point_screen_diameter_to_ndc_radius[1], 1.0f / 50.0f);
  // A triangle list leaves them.
  processor_->WriteRegister(gpu::VGT_DRAW_INITIATOR, 4);
  // Would give 2 for both limits if it were taken, so the unchanged 1 and 10 show that the update
  // was skipped.
  processor_->WriteRegister(gpu::PA_SU_POINT_MINMAX, 16 | (16u << 16));
  UpdateConstants(*processor_, ConstantsCall());
  constants = processor_->system_constants();
  EXPECT_EQ(constants.point_vertex_diameter_min, 1.0f);
  EXPECT_EQ(constants.point_vertex_diameter_max, 10.0f);
}

// Bit 0 of the mask stands for the system constants; clearing it asks for a new upload. A repeated
// value leaves the bit set, but NaN compares unequal even to itself, so an unchanged NaN reference
// still counts as a change each time. Any shortcut for unchanged inputs has to preserve this.
TEST_F(DrawStateTest, OnlyChangesClearTheUpToDateBitAndNaNAlwaysChanges) {
  struct Row {
    const char* name;
    std::uint32_t alpha_ref;
    bool changes_on_repeat;
  };
  const Row rows[] = {{"number", FloatBits(0.5f), false},
                      {"NaN", FloatBits(std::numeric_limits<float>::quiet_NaN()), true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ClearStateRegisters(*processor_);
    processor_->WriteRegister(gpu::RB_ALPHA_REF, row.alpha_ref);
    // Marks all five bits before each update, since an update only clears bit 0 and a bit cleared
    // earlier would hide whether this call did anything.
    processor_->SetUpToDate(0x1F);
    UpdateConstants(*processor_, ConstantsCall());
    EXPECT_EQ(processor_->constant_buffers_up_to_date(), 0x1Eu);
    // Compared as bits because a float comparison would fail for the NaN row even when the value
    // arrived intact.
    EXPECT_EQ(FloatBits(processor_->system_constants().alpha_test_reference), row.alpha_ref);
    processor_->SetUpToDate(0x1F);
    UpdateConstants(*processor_, ConstantsCall());
    EXPECT_EQ(processor_->constant_buffers_up_to_date(), row.changes_on_repeat ? 0x1Eu : 0x1Fu);
  }
}

// Each row runs three updates: a baseline, an identical one that must be skipped, and one after a
// single change that must be computed. An input added to the constants needs to join the
// comparison of inputs and deserves a row here, or a change to it could be missed.
TEST_F(DrawStateTest, RepeatedConstantInputsSkipTheComputationAndEachChangeIsSeen) {
  using Mutate = void (*)(TestCommandProcessor&, ConstantsCall&);
  struct Row {
    const char* name;
    // Changes one input, either in the registers or in the call's arguments. The lambdas capture
    // nothing, which is what lets them convert to plain function pointers.
    Mutate mutate;
    // The member the change shows in, read from the block.
    float (*member)(const gpu::SpirvShaderTranslator::SystemConstants&);
  };
  const Row rows[] = {
      {"a register written without the processor",
       [](TestCommandProcessor& p, ConstantsCall&) {
         // Writes the register file directly, so WriteRegister gets no chance to note the change.
         // The skip therefore has to compare register contents and cannot rely on writes being
         // reported.
         p.writable_registers()[gpu::VGT_INDX_OFFSET] = 9;
       },
       [](const auto& c) { return float(c.vertex_base_index); }},
      {"a float register",
       [](TestCommandProcessor& p, ConstantsCall&) {
         p.WriteRegister(gpu::RB_ALPHA_REF, FloatBits(0.75f));
       },
       [](const auto& c) { return c.alpha_test_reference; }},
      {"a colour target format",
       [](TestCommandProcessor& p, ConstantsCall&) {
         // The exponent bias field starts at bit 20, so target 1's factor goes from 1 to 2^3 = 8.
         p.WriteRegister(gpu::RB_COLOR1_INFO, 3u << 20);
       },
       [](const auto& c) { return c.color_exp_bias[1]; }},
      {"an enabled clip plane",
       [](TestCommandProcessor& p, ConstantsCall&) {
         // Plane 0 is enabled below with a third component of 3, so the change to 6 has to reach
         // slot 0.
         p.writable_registers()[gpu::PA_CL_UCP_0_X + 2] = FloatBits(6.0f);
       },
       [](const auto& c) { return c.user_clip_planes[0][2]; }},
      {"the viewport",
       [](TestCommandProcessor&, ConstantsCall& call) { call.viewport.ndc_offset[1] = 0.5f; },
       [](const auto& c) { return c.ndc_offset[1]; }},
      {"the viewport size of a point list",
       [](TestCommandProcessor& p, ConstantsCall& call) {
         // The viewport size enters the constants through the point radius, which is computed for
         // point lists only. The primitive type has to change together with the width.
         p.WriteRegister(gpu::VGT_DRAW_INITIATOR, 1);
         call.viewport = Viewport(200, 50);
       },
       [](const auto& c) { return c.point_screen_diameter_to_ndc_radius[0]; }},
      {"the processing result",
       [](TestCommandProcessor&, ConstantsCall& call) {
         call.processing.line_loop_closing_index = 5;
       },
       [](const auto& c) { return float(c.line_loop_closing_index); }},
      {"the index buffer",
       [](TestCommandProcessor&, ConstantsCall& call) {
         call.processing.index_buffer_type = IndexBufferType::kGuestDMA;
         call.processing.guest_index_base = 0x2000;
       },
       [](const auto& c) { return float(c.vertex_index_load_address); }},
      {"the 32-bit index flag",
       [](TestCommandProcessor&, ConstantsCall& call) { call.shader_32bit_index_dma = true; },
       [](const auto& c) { return float(c.flags & 1); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ClearStateRegisters(*processor_);
    processor_->WriteRegister(gpu::VGT_MAX_VTX_INDX, 77);
    processor_->WriteRegister(gpu::PA_CL_CLIP_CNTL, 1);
    processor_->WriteRegister(gpu::PA_CL_UCP_0_X + 2, FloatBits(3.0f));
    ConstantsCall call;
    // Takes the baseline for this row. VGT_INDX_OFFSET is not among the cleared registers and
    // stays 9 after the first row, which does no harm because each row compares only with its own
    // baseline.
    UpdateConstants(*processor_, call);
    // The counter runs on across rows, so only the difference from this point is meaningful.
    const std::uint64_t computed = processor_->system_constant_computation_count();
    const float before = row.member(processor_->system_constants());

    // The same inputs again: nothing computed, nothing to upload.
    processor_->SetUpToDate(0x1F);
    UpdateConstants(*processor_, call);
    // The counter tells a real skip from a computation that happened to produce equal constants;
    // the up-to-date mask alone could not.
    EXPECT_EQ(processor_->system_constant_computation_count(), computed);
    EXPECT_EQ(processor_->constant_buffers_up_to_date(), 0x1Fu);

    row.mutate(*processor_, call);
    processor_->SetUpToDate(0x1F);
    UpdateConstants(*processor_, call);
    // Exactly one more: the changed input has to be noticed, and computed once.
    EXPECT_EQ(processor_->system_constant_computation_count(), computed + 1);
    EXPECT_EQ(processor_->constant_buffers_up_to_date(), 0x1Eu);
    EXPECT_NE(row.member(processor_->system_constants()), before);
  }
}

// The bias is a signed 6-bit field. 0x3E is -2 and gives 0.25, while 0x20 and 0x1F are the
// extremes -32 and 31. Without sign extension 0x3E would be 62 and the factor a huge number.
TEST_F(DrawStateTest, ColorExponentBiasIsAPowerOfTwo) {
  struct Row {
    std::uint32_t exponent_field;
    float expected;
  };
  const Row rows[] = {{0, 1.0f},
                      {3, 8.0f},
                      {0x3E, 0.25f},
                      {0x20, std::ldexp(1.0f, -32)},
                      {0x1F, std::ldexp(1.0f, 31)}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.exponent_field);
    ClearStateRegisters(*processor_);
    processor_->WriteRegister(gpu::RB_COLOR2_INFO, row.exponent_field << 20);
    UpdateConstants(*processor_, ConstantsCall());
    const auto constants = processor_->system_constants();
    EXPECT_EQ(constants.color_exp_bias[2], row.expected);
    // A target with a zero field gets 2^0 = 1, so the bias of target 2 must not spill into the
    // others.
    EXPECT_EQ(constants.color_exp_bias[0], 1.0f);
  }
}

// Where image views cannot swizzle, the shader does it from this block, and a used fetch constant
// with no texture bound has to read as zeros. Each constant takes 12 bits and two share a word, so
// constant 5 is in word 5 / 2 = 2, shifted by 12. The value 0x924 is the 3-bit selector 4,
// constant zero, four times over.
TEST_F(DrawStateStandInTest, UnboundFetchConstantsGetZeroSwizzlesWithoutViewSwizzles) {
  struct Row {
    const char* name;
    bool portability;
    std::uint32_t expected_word_2;
  };
  // Fetch constants 4 and 5 share word 2; only 5 is used.
  const Row rows[] = {{"view swizzles", false, 0}, {"no view swizzles", true, 0x924u << 12}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // No context is set up, so no texture is bound to any fetch constant.
    ASSERT_TRUE(Start(row.portability ? PortabilityDevice() : Device(), false));
    ASSERT_EQ(processor_->GetVulkanDevice()->properties().imageViewFormatSwizzle, !row.portability);
    ConstantsCall call;
    // One bit per fetch constant. Constant 4 stays unused, so its low 12 bits of word 2 have to
    // remain zero.
    call.used_texture_mask = 1u << 5;
    UpdateConstants(*processor_, call);
    const auto constants = processor_->system_constants();
    EXPECT_EQ(constants.texture_swizzles[2], row.expected_word_2);
    EXPECT_EQ(constants.texture_swizzles[0], 0u);
    EXPECT_EQ(constants.textures_resolution_scaled, 0u);
  }
}

}  // namespace
