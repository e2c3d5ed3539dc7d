// Binding layouts, shaders and pipelines of the Vulkan native device, on
// lavapipe with the validation layer on and on stand-in devices for what
// lavapipe has (depth clamp) or cannot refuse (its allocator).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "graphics/vulkan/native_rhi_vulkan_device.h"
#include "native_rhi_vulkan_test_util.h"
#include "qel/graphics/native_rhi_vulkan.h"
#include "qel_test/log_capture.h"
#include "qel_test/spirv_check.h"
#include "qel_test/vulkan_environment.h"
#include "qel_test/vulkan_stand_in.h"

namespace {

using qel::graphics::nrhi::BindingLayout;
using qel::graphics::nrhi::BindingLayoutDesc;
using qel::graphics::nrhi::BindingParamDesc;
using qel::graphics::nrhi::BufferDesc;
using qel::graphics::nrhi::Format;
using qel::graphics::nrhi::GraphicsPipelineDesc;
using qel::graphics::nrhi::InputElementDesc;
using qel::graphics::nrhi::MemoryKind;
using qel::graphics::nrhi::Pipeline;
using qel::graphics::nrhi::Shader;
using qel::graphics::nrhi::ShaderDesc;
using qel::graphics::nrhi::StaticSamplerDesc;
using qel::graphics::nrhi::TextureDesc;
using qel::graphics::vulkan::CreateNativeRhiDevice;
using qel::graphics::vulkan::DestroyNativeRhiDevice;
using qel::graphics::vulkan::NrBindingLayoutVulkan;
using qel::graphics::vulkan::NrDeviceVulkan;
using qel::graphics::vulkan::NrPipelineVulkan;
using qel::test::NativeRhiTestProcessor;
using qel::test::StandInCall;
using qel::test::StandInPhysicalDevice;
using qel::test::VulkanStandIn;

// A plain substring test. Callers pad many of the expected parts with spaces, such as " topology 3
// ", so that a number matches as a whole field and not as the start of a longer one.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class NativeRhiVulkanPipelineTest : public qel::test::VulkanTest {
 protected:
  // Made in each test, after it has scripted the stand-in's devices.
  void Start() {
    // The processor comes first because the native device is created from it. Start() returns void
    // because the ASSERT macros of GoogleTest can only be used in functions that return void.
    processor_ = std::make_unique<NativeRhiTestProcessor>();
    ASSERT_NE(processor_->device(), nullptr);
    device_ = static_cast<NrDeviceVulkan*>(CreateNativeRhiDevice(processor_.get()));
    ASSERT_NE(device_, nullptr);
  }
  void TearDown() override {
    // The order is the reverse of Start(): finish the processor's work, destroy the native device,
    // then free the processor it was built on. Resetting the processor earlier would leave device_
    // outliving what it was created from. The base class is torn down last.
    if (processor_ && processor_->device()) processor_->Finish();
    DestroyNativeRhiDevice(device_);
    device_ = nullptr;
    processor_.reset();
    VulkanTest::TearDown();
  }

  // The recorded calls can already include those made while the device was set up, so most tests
  // note a count just before the step they check and compare only the difference.
  VulkanStandIn& stand_in() { return VulkanStandIn::Get(); }

  // A layout with one constant buffer and nothing else.
  BindingLayout* SimpleLayout() {
    // Only the kind and the count are set; the other fields keep their defaults. The result can be
    // null, so the tests that build pipelines check it with their shaders before going on.
    BindingLayoutDesc desc;
    desc.params[0].kind = BindingParamDesc::kKindConstantBuffer;
    desc.param_count = 1;
    return device_->CreateBindingLayout(desc);
  }

  // Sets the three parts and one colour format and leaves each other state at its default, so a
  // test only edits what it is about. Null arguments are passed through unchanged, which
  // MissingPartsGiveNullWithoutMessage relies on.
  GraphicsPipelineDesc ColorPipeline(BindingLayout* layout, Shader* vertex, Shader* pixel) {
    GraphicsPipelineDesc desc;
    desc.binding_layout = layout;
    desc.vertex_shader = vertex;
    desc.pixel_shader = pixel;
    desc.color_format = Format::RGBA8_UNORM;
    return desc;
  }

  // The vkCreateGraphicsPipelines calls made since `first`.
  std::vector<StandInCall> PipelineCallsSince(std::size_t first) {
    // `first` must be a size of this same list taken earlier, so it can't lie past the end. If two
    // calls were recorded before a create and four after it, `first` is 2 and the result holds the
    // last two: the list pipeline's call, then the strip's.
    std::vector<StandInCall> calls = stand_in().Calls("vkCreateGraphicsPipelines");
    return std::vector<StandInCall>(calls.begin() + static_cast<std::ptrdiff_t>(first),
                                    calls.end());
  }

  // Declared before processor_ and so built before Start() runs. Messages logged while the device
  // is being created are therefore captured too, and the test without an allocator counts one of
  // them.
  qel::test::LogCapture capture_;
  std::unique_ptr<NativeRhiTestProcessor> processor_;
  // Owned by the fixture through the create and destroy functions, not by a smart pointer. Null
  // until Start() has succeeded and again after TearDown().
  NrDeviceVulkan* device_ = nullptr;
};

TEST_F(NativeRhiVulkanPipelineTest, TestShadersAreValidSpirv) {
  for (const std::vector<std::uint32_t>& words : qel::test::NativeRhiTestShaderModules()) {
    // The validator returns its complaint as text, so an empty string means the module passed. No
    // device is needed here, hence no Start().
    EXPECT_EQ(qel::test::ValidateSpirv(words), "");
  }
}

TEST_F(NativeRhiVulkanPipelineTest, LayoutOfConstantsBuffersTableAndSamplers) {
  Start();
  BindingLayoutDesc desc;
  // Sixteen constants of four bytes each give the 64 root constant bytes expected below. The
  // table's third value, 4, comes back in the same way as its texture count.
  desc.params[0] = {BindingParamDesc::kKindConstants, 0, 16, 0};
  desc.params[1] = {BindingParamDesc::kKindConstantBuffer, 1, 1, 0};
  desc.params[2] = {BindingParamDesc::kKindTextureTable, 0, 4, 2};
  desc.params[3] = {BindingParamDesc::kKindShaderResourceBuffer, 4, 1, 0};
  desc.param_count = 4;
  desc.samplers[0] = {0, StaticSamplerDesc::kFilterLinear, StaticSamplerDesc::kAddressWrap, 0};
  desc.samplers[1] = {1, StaticSamplerDesc::kFilterAnisotropic, StaticSamplerDesc::kAddressClamp,
                      32};
  desc.sampler_count = 2;
  // Counts taken before the create, used below as indexes of the first new call in each list.
  std::size_t set_layouts = stand_in().Calls("vkCreateDescriptorSetLayout").size();
  std::size_t samplers = stand_in().Calls("vkCreateSampler").size();
  auto* layout = static_cast<NrBindingLayoutVulkan*>(device_->CreateBindingLayout(desc));
  ASSERT_NE(layout, nullptr);

  // The index of the constants parameter within params, here 0; a layout without constants reports
  // -1. The buffer count of set 0 is 3 because the constants are backed by a buffer as well, while
  // the texture table lives in its own set and is not counted.
  EXPECT_EQ(layout->root_constant_param, 0);
  EXPECT_EQ(layout->root_constant_bytes, 64u);
  EXPECT_EQ(layout->set0_buffer_count, 3u);
  EXPECT_EQ(layout->table_count, 1u);
  EXPECT_EQ(layout->param_count, 4u);
  ASSERT_EQ(layout->table_layouts.size(), 1u);
  ASSERT_EQ(layout->samplers.size(), 2u);
  struct ParamRow {
    std::uint32_t kind, binding, type, set, ordinal, textures;
  };
  // Set 0 bindings are handed out in order to buffers only. Parameters 0 and 1 take bindings 0 and
  // 1, the table takes none and moves to set 1, so parameter 3 gets binding 2 and not 3. The
  // table's ordinal counts tables from zero, which is why it is 0 although its set is 1.
  const ParamRow params[] = {
      {0, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 0, 0, 0},
      {1, 1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 0, 0, 0},
      {3, 0, 0, 1, 0, 4},
      {2, 2, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC, 0, 0, 0},
  };
  for (std::uint32_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const NrBindingLayoutVulkan::Param& param = layout->params[i];
    EXPECT_EQ(param.kind, params[i].kind);
    EXPECT_EQ(param.set0_binding, params[i].binding);
    EXPECT_EQ(param.descriptor_type, params[i].type);
    EXPECT_EQ(param.set, params[i].set);
    EXPECT_EQ(param.table_ordinal, params[i].ordinal);
    EXPECT_EQ(param.texture_count, params[i].textures);
  }

  // What Vulkan was asked: set 0, then the table, then two sets in all.
  std::vector<StandInCall> layouts = stand_in().Calls("vkCreateDescriptorSetLayout");
  // Exactly two new set layouts, with set 0 first. The indexed checks below depend on that order.
  ASSERT_EQ(layouts.size(), set_layouts + 2);
  // Each entry reads binding, descriptor type, count, stages and immutable sampler. Types 8 and 9
  // are Vulkan's dynamic uniform and storage buffers, and stages 17 is the vertex bit 1 plus the
  // fragment bit 16. The two samplers follow the three buffers, at bindings 3 and 4.
  EXPECT_EQ(layouts[set_layouts].details,
            "bindings 0:8:1:17:none 1:8:1:17:none 2:9:1:17:none 3:0:1:17:immutable "
            "4:0:1:17:immutable");
  // A table of four textures becomes four bindings of one descriptor each, not one binding with an
  // array of four.
  EXPECT_EQ(layouts[set_layouts + 1].details,
            "bindings 0:2:1:17:none 1:2:1:17:none 2:2:1:17:none 3:2:1:17:none");
  // Two sets are set 0 plus the one table. There are no push constant ranges, since the root
  // constants travel through the dynamic uniform buffer at binding 0.
  EXPECT_EQ(stand_in().Calls("vkCreatePipelineLayout").back().details, "sets 2 pushRanges 0");
  std::vector<StandInCall> made = stand_in().Calls("vkCreateSampler");
  ASSERT_EQ(made.size(), samplers + 2);
  EXPECT_EQ(made[samplers].details,
            "filter 1 1 mipmap 1 address 0 0 0 lodBias 0 anisotropy 0 compare 0 lod 0..1000 "
            "border 0 unnormalized 0 flags 0");
  // The anisotropic sampler falls back to plain linear filtering on a device without the feature,
  // so the expected text is built from what the device reports.
  bool anisotropy = processor_->device()->properties().samplerAnisotropy;
  EXPECT_EQ(made[samplers + 1].details,
            std::string("filter 1 1 mipmap 1 address 2 2 2 lodBias 0 anisotropy ") +
                (anisotropy ? "1" : "0") +
                " compare 0 lod 0..1000 border 0 unnormalized 0 flags 0");
}

TEST_F(NativeRhiVulkanPipelineTest, LayoutsWithoutConstantsAndBeyondTheSetLimit) {
  Start();
  {
    SCOPED_TRACE("no root constants");
    BindingLayoutDesc desc;
    desc.params[0] = {BindingParamDesc::kKindTextureTable, 0, 2, 0};
    desc.params[1] = {BindingParamDesc::kKindConstantBuffer, 0, 1, 0};
    // An unknown kind takes no binding.
    desc.params[2] = {7, 0, 1, 0};
    desc.param_count = 3;
    auto* layout = static_cast<NrBindingLayoutVulkan*>(device_->CreateBindingLayout(desc));
    ASSERT_NE(layout, nullptr);
    // The table ahead of the constant buffer uses up no binding in set 0, so the buffer at
    // parameter 1 still gets binding 0. Neither the table nor the unknown kind adds to the buffer
    // count.
    EXPECT_EQ(layout->root_constant_param, -1);
    EXPECT_EQ(layout->root_constant_bytes, 0u);
    EXPECT_EQ(layout->set0_buffer_count, 1u);
    EXPECT_EQ(layout->params[1].set0_binding, 0u);
  }
  // Lavapipe binds at most eight sets: seven tables fit, eight do not.
  ASSERT_EQ(processor_->device()->properties().maxBoundDescriptorSets, 8u);
  struct Row {
    std::uint32_t tables;
    bool made;
  };
  // Set 0 counts towards the limit as well. Seven tables need 7 + 1 = 8 sets, which just fits;
  // eight need 9, one too many.
  const Row rows[] = {{7, true}, {8, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tables);
    capture_.Clear();
    BindingLayoutDesc desc;
    for (std::uint32_t i = 0; i < row.tables; ++i) {
      desc.params[i] = {BindingParamDesc::kKindTextureTable, i, 1, 0};
    }
    desc.param_count = row.tables;
    std::uint32_t pipeline_layouts = stand_in().Uses("vkCreatePipelineLayout");
    std::size_t kept = device_->binding_layouts().size();
    BindingLayout* layout = device_->CreateBindingLayout(desc);
    EXPECT_EQ(layout != nullptr, row.made);
    EXPECT_EQ(capture_.Count(spdlog::level::err, "nrhi-vulkan: pipeline layout creation failed",
                             "core"),
              row.made ? 0 : 1);
    // Never handed to Vulkan beyond its limit; kept (and released) either way.
    EXPECT_EQ(stand_in().Uses("vkCreatePipelineLayout"), pipeline_layouts + (row.made ? 1 : 0));
    EXPECT_EQ(device_->binding_layouts().size(), kept + 1);
  }
  {
    SCOPED_TRACE("a table of nine");
    capture_.Clear();
    BindingLayoutDesc desc;
    desc.params[0] = {BindingParamDesc::kKindTextureTable, 0, 9, 0};
    desc.param_count = 1;
    // One failure gives two messages: first that the table's set layout could not be made, then
    // that the whole pipeline layout failed for want of it. Each is expected once, so the capture
    // is cleared of the eight-table error beforehand.
    EXPECT_EQ(device_->CreateBindingLayout(desc), nullptr);
    EXPECT_EQ(capture_.Count(spdlog::level::err,
                             "nrhi-vulkan: texture-table descriptor set layout creation failed",
                             "core"),
              1);
    EXPECT_EQ(capture_.Count(spdlog::level::err, "nrhi-vulkan: pipeline layout creation failed",
                             "core"),
              1);
  }
}

TEST_F(NativeRhiVulkanPipelineTest, ShadersNeedSpirv) {
  Start();
  struct Row {
    const char* name;
    const char* shader_name;
    const char* entry;
    bool code;
    std::uint64_t size;  // 0: the module's own
    const char* line;    // nullptr: made
  };
  const Row rows[] = {
      {"named, no code", "vs", "main", false, 0, "nrhi-vulkan: no SPIR-V blob for vs:main"},
      {"no names, no code", nullptr, nullptr, false, 0, "nrhi-vulkan: no SPIR-V blob for ?:?"},
      {"four bytes", "ps", "main", true, 4, nullptr},
      {"not whole words", "ps", "main", true, 6,
       "nrhi-vulkan: shader module creation failed (ps:main)"},
      {"made", "vs", "main", true, 0, nullptr},
      {"default entry", "vs", nullptr, true, 0, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    capture_.Clear();
    // All rows start from the vertex module, even those called "ps". The names only serve to show
    // what ends up in the messages, where a null name or entry point is printed as a question
    // mark.
    ShaderDesc desc = qel::test::FullscreenVertexShader();
    desc.name = row.shader_name;
    desc.entry_point = row.entry;
    if (!row.code) desc.spirv_code = nullptr;
    if (row.size) desc.spirv_size = row.size;
    std::uint32_t modules = stand_in().Uses("vkCreateShaderModule");
    Shader* shader = device_->CreateShader(desc);
    // This has to come before the check of row.line. The row's line is nullptr, which would
    // otherwise mean that a shader is expected. SPIR-V opens with a header of five 32-bit words,
    // so four bytes can't hold a module.
    if (row.size == 4) {
      // Four bytes are no module: refused before Vulkan sees them.
      EXPECT_EQ(shader, nullptr);
      EXPECT_EQ(capture_.Count(spdlog::level::err,
                               "nrhi-vulkan: shader module creation failed (ps:main)", "core"),
                1);
      EXPECT_EQ(stand_in().Uses("vkCreateShaderModule"), modules);
      continue;
    }
    // Missing code and a size of six bytes, which is no multiple of the four-byte word, are both
    // refused with the module count unchanged, so Vulkan is not called for them.
    if (row.line) {
      EXPECT_EQ(shader, nullptr);
      EXPECT_EQ(capture_.Count(spdlog::level::err, row.line, "core"), 1);
      EXPECT_EQ(stand_in().Uses("vkCreateShaderModule"), modules);
      continue;
    }
    ASSERT_NE(shader, nullptr);
    // Holds for both remaining rows: a null entry point is replaced by "main", the same name the
    // other row gives outright.
    EXPECT_EQ(static_cast<qel::graphics::vulkan::NrShaderVulkan*>(shader)->entry_point, "main");
    device_->DestroyShader(shader);
  }
}

// Each pipeline holds a list and a strip pipeline; the description's states
// reach Vulkan through the mapping tables.
TEST_F(NativeRhiVulkanPipelineTest, PipelinesMapTheirStatesAndHoldBothTopologies) {
  Start();
  BindingLayout* layout = SimpleLayout();
  Shader* vertex = device_->CreateShader(qel::test::FullscreenVertexShader());
  Shader* pixel = device_->CreateShader(qel::test::ColorPixelShader());
  ASSERT_TRUE(layout && vertex && pixel);
  // `edit` is a plain function pointer, so the lambdas in the rows must capture nothing.
  // `expected` is only a part of the recorded details and has to appear in the calls of both
  // topologies.
  struct Row {
    const char* name;
    void (*edit)(GraphicsPipelineDesc&);
    const char* expected;
  };
  const Row rows[] = {
      {"defaults", [](GraphicsPipelineDesc&) {},
       "blend 0 1 0 0 1 0 0 mask 15 vertex 0 0 depthClamp 0 cull 0 front 1 samples 1 depth 0 0 7"},
      {"alpha blend with minimum",
       [](GraphicsPipelineDesc& d) {
         d.blend_enable = true;
         d.src_color_blend = GraphicsPipelineDesc::kBlendSrcAlpha;
         d.dst_color_blend = GraphicsPipelineDesc::kBlendInvSrcAlpha;
         d.color_blend_op = GraphicsPipelineDesc::kBlendOpMin;
         d.src_alpha_blend = GraphicsPipelineDesc::kBlendZero;
         // Values with no constant of their own here still give a valid state: factor 9 arrives as
         // 1, Vulkan's ONE, and operation 5 as 0, its ADD.
         d.dst_alpha_blend = 9;
         d.alpha_blend_op = 5;
         // Only the low four bits, one for each colour channel, are kept: 0x35 is 0011 0101 in
         // binary, and 0101 is the mask of 5 expected below.
         d.color_write_mask = 0x35;
       },
       "blend 1 6 7 3 0 1 0 mask 5 "},
      {"depth less, front culled",
       [](GraphicsPipelineDesc& d) {
         d.depth_format = Format::D32_FLOAT;
         d.depth_test = true;
         d.depth_write = true;
         d.depth_compare = GraphicsPipelineDesc::kCompareLess;
         d.cull_mode = GraphicsPipelineDesc::kCullFront;
       },
       "cull 1 front 1 samples 1 depth 1 1 1"},
      {"less or equal, back culled, clamped",
       [](GraphicsPipelineDesc& d) {
         d.depth_format = Format::D32_FLOAT;
         d.depth_test = true;
         // depth_write is not set in this row, so the expected depth fields read test 1, write 0
         // and compare 3, Vulkan's LESS_OR_EQUAL.
         d.depth_compare = GraphicsPipelineDesc::kCompareLessEqual;
         d.cull_mode = GraphicsPipelineDesc::kCullBack;
         // Turning clipping off is what turns Vulkan's depth clamp on, so the two flags are
         // opposites and false here gives depthClamp 1.
         d.depth_clip = false;
       },
       "depthClamp 1 cull 2 front 1 samples 1 depth 1 0 3"},
      {"four samples",
       [](GraphicsPipelineDesc& d) {
         d.sample_count = 4;
         // A cull mode of 9 ends up as 0, which is no culling.
         d.cull_mode = 9;
       },
       "cull 0 front 1 samples 4 "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    GraphicsPipelineDesc desc = ColorPipeline(layout, vertex, pixel);
    row.edit(desc);
    std::size_t first = stand_in().Calls("vkCreateGraphicsPipelines").size();
    auto* pipeline = static_cast<NrPipelineVulkan*>(device_->CreateGraphicsPipeline(desc));
    ASSERT_NE(pipeline, nullptr);
    std::vector<StandInCall> calls = PipelineCallsSince(first);
    // One description makes two Vulkan pipelines: the triangle list (topology 3) first and the
    // triangle strip (topology 4) second. The handle checks below use this order to prove that
    // each field holds the matching one.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(Contains(calls[0].details, " topology 3 ")) << calls[0].details;
    EXPECT_TRUE(Contains(calls[1].details, " topology 4 ")) << calls[1].details;
    for (const StandInCall& call : calls) {
      EXPECT_TRUE(Contains(call.details, row.expected)) << call.details;
    }
    EXPECT_EQ(reinterpret_cast<std::uint64_t>(pipeline->list_pipeline), calls[0].handles_out[0]);
    EXPECT_EQ(reinterpret_cast<std::uint64_t>(pipeline->strip_pipeline),
              calls[1].handles_out[0]);
    device_->DestroyPipeline(pipeline);
  }
  // The clamped row ran on a device that has the feature, so no fallback message may appear.
  EXPECT_EQ(capture_.Count("depthClamp feature"), 0);
  // Five rows with two pipelines each make ten timed builds, so the count must be above nine.
  // Timing each description once would give only five.
  EXPECT_GT(device_->phase_stats()
                .phases[static_cast<std::uint32_t>(qel::graphics::vulkan::FramePhase::kPso)]
                .count,
            9u);
}

TEST_F(NativeRhiVulkanPipelineTest, DepthOnlyPipelineBuildsAgainstADepthOnlyPass) {
  Start();
  BindingLayout* layout = SimpleLayout();
  Shader* vertex = device_->CreateShader(qel::test::FullscreenVertexShader());
  Shader* pixel = device_->CreateShader(qel::test::DepthOnlyPixelShader());
  ASSERT_TRUE(layout && vertex && pixel);
  GraphicsPipelineDesc desc = ColorPipeline(layout, vertex, pixel);
  // Without a colour format the pass has no colour attachment, and the pipeline calls must then
  // carry no blend state at all.
  desc.color_format = Format::NONE;
  desc.depth_format = Format::D32_FLOAT;
  desc.depth_test = true;
  desc.depth_write = true;
  std::size_t first = stand_in().Calls("vkCreateGraphicsPipelines").size();
  std::size_t passes = stand_in().Calls("vkCreateRenderPass").size();
  Pipeline* pipeline = device_->CreateGraphicsPipeline(desc);
  ASSERT_NE(pipeline, nullptr);
  for (const StandInCall& call : PipelineCallsSince(first)) {
    EXPECT_FALSE(Contains(call.details, " blend ")) << call.details;
  }
  std::vector<StandInCall> made = stand_in().Calls("vkCreateRenderPass");
  // One pass serves both topologies.
  ASSERT_EQ(made.size(), passes + 1);
  // The single attachment starts with format 126, Vulkan's D32_SFLOAT, and one sample. The colour
  // pass further down has 97, R16G16B16A16_SFLOAT, listed ahead of it.
  EXPECT_EQ(made.back().details, "attachments 126:1:0:3:3 subpasses 1 dependencies 2");
  // Passes are cached by formats and sample count among other things. A missing colour format is
  // stored as VK_FORMAT_UNDEFINED, so a depth-only pass has a key of its own.
  NrDeviceVulkan::RenderPassKey key{VK_FORMAT_UNDEFINED, VK_FORMAT_D32_SFLOAT, 1, false, false};
  ASSERT_EQ(device_->render_passes().count(key), 1u);
  EXPECT_EQ(reinterpret_cast<std::uint64_t>(device_->render_passes().at(key)),
            made.back().handles_out[0]);

  // A colour pass of the same depth is another pass; the same key is not.
  GraphicsPipelineDesc color_desc = desc;
  color_desc.pixel_shader = device_->CreateShader(qel::test::ColorPixelShader());
  color_desc.color_format = Format::RGBA16_FLOAT;
  ASSERT_NE(device_->CreateGraphicsPipeline(color_desc), nullptr);
  ASSERT_NE(device_->CreateGraphicsPipeline(desc), nullptr);
  made = stand_in().Calls("vkCreateRenderPass");
  // Three pipeline descriptions have been built by now but only two passes, because the last one
  // found the depth-only pass in the cache.
  ASSERT_EQ(made.size(), passes + 2);
  EXPECT_EQ(made.back().details, "attachments 97:1:0:2:2 126:1:0:3:3 subpasses 1 dependencies 2");
}

TEST_F(NativeRhiVulkanPipelineTest, InputLayoutsOfSixteenAndSeventeenElements) {
  Start();
  BindingLayout* layout = SimpleLayout();
  Shader* sixteen = device_->CreateShader(qel::test::SixteenInputVertexShader());
  Shader* fullscreen = device_->CreateShader(qel::test::FullscreenVertexShader());
  Shader* pixel = device_->CreateShader(qel::test::ColorPixelShader());
  ASSERT_TRUE(layout && sixteen && fullscreen && pixel);
  // Seventeen elements of four floats, 16 bytes each, at offsets 0 to 256, which gives the stride
  // of 272. The rows share this array and differ only in how many elements they pass.
  std::vector<InputElementDesc> elements(17);
  for (std::uint32_t i = 0; i < 17; ++i) {
    elements[i].location = i;
    elements[i].format = Format::RGBA32_FLOAT;
    elements[i].offset = i * 16;
  }
  struct Row {
    const char* name;
    Shader* vertex;
    std::uint32_t count;
    const char* expected;
  };
  // The two numbers are vertex bindings and attributes. Sixteen elements are accepted in full;
  // with seventeen the whole input is dropped, not cut to sixteen, and the pipeline is still made.
  // The rows that end up without input use the fullscreen shader, which the other tests also build
  // with no attributes.
  const Row rows[] = {
      {"sixteen", sixteen, 16, " vertex 1 16 "},
      {"seventeen: no vertex input", fullscreen, 17, " vertex 0 0 "},
      {"none", fullscreen, 0, " vertex 0 0 "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    GraphicsPipelineDesc desc = ColorPipeline(layout, row.vertex, pixel);
    desc.input_elements = elements.data();
    desc.input_element_count = row.count;
    desc.vertex_stride = 17 * 16;
    std::size_t first = stand_in().Calls("vkCreateGraphicsPipelines").size();
    ASSERT_NE(device_->CreateGraphicsPipeline(desc), nullptr);
    for (const StandInCall& call : PipelineCallsSince(first)) {
      EXPECT_TRUE(Contains(call.details, row.expected)) << call.details;
    }
  }
}

TEST_F(NativeRhiVulkanPipelineTest, MissingPartsGiveNullWithoutMessage) {
  Start();
  BindingLayout* layout = SimpleLayout();
  Shader* vertex = device_->CreateShader(qel::test::FullscreenVertexShader());
  Shader* pixel = device_->CreateShader(qel::test::ColorPixelShader());
  ASSERT_TRUE(layout && vertex && pixel);
  capture_.Clear();
  std::uint32_t pipelines = stand_in().Uses("vkCreateGraphicsPipelines");
  // Each entry leaves out one of the three required parts. The create must return null before
  // reaching Vulkan and stay silent, which the search for the bare "nrhi-vulkan" prefix checks for
  // messages of whatever wording.
  const GraphicsPipelineDesc missing[] = {ColorPipeline(nullptr, vertex, pixel),
                                          ColorPipeline(layout, nullptr, pixel),
                                          ColorPipeline(layout, vertex, nullptr)};
  for (const GraphicsPipelineDesc& desc : missing) {
    EXPECT_EQ(device_->CreateGraphicsPipeline(desc), nullptr);
  }
  EXPECT_EQ(stand_in().Uses("vkCreateGraphicsPipelines"), pipelines);
  EXPECT_EQ(capture_.Count("nrhi-vulkan"), 0);

  // A sample count Vulkan has no name for fails the build.
  GraphicsPipelineDesc three = ColorPipeline(layout, vertex, pixel);
  // Vulkan's sample counts are powers of two, so 3 has no flag. Unlike a missing part this is
  // logged, but it too is refused before vkCreateGraphicsPipelines, as the unchanged call count
  // shows.
  three.sample_count = 3;
  EXPECT_EQ(device_->CreateGraphicsPipeline(three), nullptr);
  EXPECT_EQ(capture_.Count(spdlog::level::err, "nrhi-vulkan: graphics pipeline creation failed",
                           "core"),
            1);
  EXPECT_EQ(stand_in().Uses("vkCreateGraphicsPipelines"), pipelines);
}

TEST_F(NativeRhiVulkanPipelineTest, FailuresOfTheDriverAreLoggedAndCleanedUp) {
  Start();
  BindingLayout* layout = SimpleLayout();
  Shader* vertex = device_->CreateShader(qel::test::FullscreenVertexShader());
  Shader* pixel = device_->CreateShader(qel::test::ColorPixelShader());
  ASSERT_TRUE(layout && vertex && pixel);
  std::uint32_t used = stand_in().Uses("vkCreateGraphicsPipelines");
  {
    SCOPED_TRACE("list pipeline refused");
    capture_.Clear();
    // Results are injected by call number, so `used + 1` is the next call. Once the list pipeline
    // is refused the strip is not tried, and this block uses up one call only.
    stand_in().InjectResult("vkCreateGraphicsPipelines", used + 1, VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(device_->CreateGraphicsPipeline(ColorPipeline(layout, vertex, pixel)), nullptr);
    EXPECT_EQ(capture_.Count(spdlog::level::err,
                             "nrhi-vulkan: vkCreateGraphicsPipelines failed (-1, vs 'main' ps "
                             "'main')",
                             "core"),
              1);
    EXPECT_EQ(capture_.Count(spdlog::level::err, "nrhi-vulkan: graphics pipeline creation failed",
                             "core"),
              1);
  }
  {
    SCOPED_TRACE("strip pipeline refused: the list pipeline is retired");
    capture_.Clear();
    // The block above used call `used + 1`, so here the list is `used + 2` and the strip `used +
    // 3`. With `used` at 0, calls 1 and 3 fail and call 2 succeeds. A change in the number of
    // calls above shifts these figures.
    stand_in().InjectResult("vkCreateGraphicsPipelines", used + 3, VK_ERROR_OUT_OF_HOST_MEMORY);
    std::size_t retired = device_->RetiredObjectCount();
    EXPECT_EQ(device_->CreateGraphicsPipeline(ColorPipeline(layout, vertex, pixel)), nullptr);
    EXPECT_EQ(capture_.Count(spdlog::level::err, "nrhi-vulkan: strip pipeline creation failed",
                             "core"),
              1);
    // The list pipeline already existed when the strip failed, so it goes to the retired objects
    // and adds exactly one to them.
    EXPECT_EQ(device_->RetiredObjectCount(), retired + 1);
  }
  {
    SCOPED_TRACE("render pass refused");
    capture_.Clear();
    stand_in().InjectResult("vkCreateRenderPass", stand_in().Uses("vkCreateRenderPass") + 1,
                            VK_ERROR_OUT_OF_HOST_MEMORY);
    GraphicsPipelineDesc desc = ColorPipeline(layout, vertex, pixel);
    // A format not used earlier in this test. The RGBA8 pass is already cached by the blocks
    // above, so with that format vkCreateRenderPass would not be called and the injected error
    // would not be met.
    desc.color_format = Format::R8_UNORM;
    EXPECT_EQ(device_->CreateGraphicsPipeline(desc), nullptr);
    EXPECT_EQ(capture_.Count(spdlog::level::err, "nrhi-vulkan: render pass creation failed",
                             "core"),
              1);
    // Nothing was cached: the next try makes the pass.
    EXPECT_NE(device_->CreateGraphicsPipeline(desc), nullptr);
  }
  {
    SCOPED_TRACE("sampler refused");
    capture_.Clear();
    stand_in().InjectResult("vkCreateSampler", stand_in().Uses("vkCreateSampler") + 1,
                            VK_ERROR_OUT_OF_HOST_MEMORY);
    BindingLayoutDesc desc;
    desc.sampler_count = 1;
    auto* made = static_cast<NrBindingLayoutVulkan*>(device_->CreateBindingLayout(desc));
    // A refused sampler is logged but does not fail the layout. Its handle stays null and its
    // binding is declared without an immutable sampler, "none" in place of "immutable". It sits at
    // binding 0 because this layout has no buffers before it.
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(capture_.Count(spdlog::level::err, "nrhi-vulkan: immutable sampler creation failed",
                             "core"),
              1);
    EXPECT_EQ(made->samplers[0], VK_NULL_HANDLE);
    EXPECT_EQ(stand_in().Calls("vkCreateDescriptorSetLayout").back().details,
              "bindings 0:0:1:17:none");
  }
}

// A stand-in device as capable as emulation needs, with lavapipe's limits
// where the native device reads them.
StandInPhysicalDevice NativeCapableDevice() {
  StandInPhysicalDevice device =
      StandInPhysicalDevice::Capable("stand-in", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
  VkPhysicalDeviceLimits& limits = device.properties.limits;
  limits.maxBoundDescriptorSets = 8;
  limits.maxDescriptorSetUniformBuffersDynamic = 8;
  limits.maxDescriptorSetStorageBuffersDynamic = 4;
  limits.maxPerStageDescriptorStorageBuffers = 8;
  limits.maxPerStageDescriptorSampledImages = 16;
  limits.maxPerStageDescriptorSamplers = 16;
  limits.maxImageDimension3D = 2048;
  limits.sampledImageColorSampleCounts = VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_4_BIT;
  return device;
}

TEST_F(NativeRhiVulkanPipelineTest, WithoutDepthClampPipelinesClipAndSaySoOnce) {
  StandInPhysicalDevice device = NativeCapableDevice();
  device.features.depthClamp = VK_FALSE;
  // Has to come before Start(), which creates the processor and with it picks up the device. The
  // assertion after Start() confirms that the scripted device is the one in use.
  stand_in().SetDevices({device});
  Start();
  ASSERT_FALSE(processor_->device()->properties().depthClamp);
  BindingLayout* layout = SimpleLayout();
  Shader* vertex = device_->CreateShader(qel::test::FullscreenVertexShader());
  Shader* pixel = device_->CreateShader(qel::test::ColorPixelShader());
  ASSERT_TRUE(layout && vertex && pixel);
  GraphicsPipelineDesc desc = ColorPipeline(layout, vertex, pixel);
  desc.depth_clip = false;
  // Two builds, so four Vulkan pipelines, all with clamping off. The message below must still be
  // logged only once, and creation succeeds despite the missing feature.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    std::size_t first = stand_in().Calls("vkCreateGraphicsPipelines").size();
    ASSERT_NE(device_->CreateGraphicsPipeline(desc), nullptr);
    for (const StandInCall& call : PipelineCallsSince(first)) {
      EXPECT_TRUE(Contains(call.details, " depthClamp 0 ")) << call.details;
    }
  }
  EXPECT_EQ(capture_.Count(spdlog::level::err,
                           "nrhi-vulkan: pipeline wants depth clamp (depth_clip=false) but the "
                           "device has no depthClamp feature; using depth clipping",
                           "core"),
            1);
}

// The device keeps working without an allocator: each create that needs one
// fails with its own line instead of calling through null.
TEST_F(NativeRhiVulkanPipelineTest, DeviceWhoseAllocatorRefusesFailsEachCreate) {
  StandInPhysicalDevice device = NativeCapableDevice();
  // With no memory types or heaps to offer, the device gives the allocator nothing to work with,
  // and creating it fails.
  device.memory_properties.memoryTypeCount = 0;
  device.memory_properties.memoryHeapCount = 0;
  stand_in().SetDevices({device});
  Start();
  EXPECT_EQ(device_->allocator(), nullptr);
  EXPECT_EQ(device_->ring_buffer(), VK_NULL_HANDLE);
  // Logged during Start(), which is why the capture must not be cleared before this check. The
  // ring buffer for root constants is the first thing to miss the allocator.
  EXPECT_EQ(capture_.Count(spdlog::level::err,
                           "nrhi-vulkan: root-constant ring UBO creation failed", "core"),
            1);
  struct Row {
    const char* name;
    MemoryKind memory;
    const char* line;
  };
  // The number after "heap" follows the memory kind: 0 for device local, 1 for upload and 2 for
  // readback. Each line is therefore distinct and can be counted once without clearing the capture
  // between rows.
  const Row rows[] = {
      {"default", MemoryKind::kDeviceLocal, "nrhi-vulkan: buffer creation failed (16 bytes, heap 0)"},
      {"upload", MemoryKind::kUpload, "nrhi-vulkan: buffer creation failed (16 bytes, heap 1)"},
      {"readback", MemoryKind::kReadback, "nrhi-vulkan: buffer creation failed (16 bytes, heap 2)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BufferDesc desc;
    desc.size = 16;
    desc.memory = row.memory;
    EXPECT_EQ(device_->CreateBuffer(desc), nullptr);
    EXPECT_EQ(capture_.Count(spdlog::level::err, row.line, "core"), 1);
  }
  TextureDesc texture;
  texture.width = 4;
  texture.height = 4;
  texture.format = Format::RGBA8_UNORM;
  EXPECT_EQ(device_->CreateTexture(texture), nullptr);
  EXPECT_EQ(capture_.Count(spdlog::level::err, "nrhi-vulkan: texture creation failed (4x4 fmt 1)",
                           "core"),
            1);
  // Absolute counts, not differences: neither the ring buffer during Start() nor the creates above
  // got as far as asking Vulkan for a buffer or an image.
  EXPECT_EQ(stand_in().Uses("vkCreateBuffer"), 0u);
  EXPECT_EQ(stand_in().Uses("vkCreateImage"), 0u);
  // What needs no memory still works.
  EXPECT_NE(SimpleLayout(), nullptr);
  EXPECT_NE(device_->CreateShader(qel::test::FullscreenVertexShader()), nullptr);
}

}  // namespace
