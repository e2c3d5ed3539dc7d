// The shadow pipeline builder: the three pipelines as the shadow passes
// need them, rebuilt in place, every creation failure turned into its
// message and the sticky flag (recording device), and the pipelines made
// on both native devices from the shaders the table carries.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "native_frame_fixture.h"
#include "qel_test/log_capture.h"
#include "qel_test/native_frame_harness.h"
#include "qel_test/vulkan_environment.h"
#include "renderer/binding_layouts.h"
#include "renderer/shadow_pipelines.h"
#include "shadow_test_shader_table.h"

namespace sorvane::native_scene::test {
namespace {

using Desc = nrhi::GraphicsPipelineDesc;
using qel::test::NrhiObject;

// Runs the builder against the recording device of the base fixture, so what the builder asks for
// can be read back as descriptions and call counts. The scene layout has to be in the shared state
// before the builder runs, because the two casters are created against it.
class ShadowPipelinesTest : public NativeFrameTest {
 protected:
  void SetUp() override {
    NativeFrameTest::SetUp();
    GpuState().scene_layout = device_.CreateBindingLayout(SceneBindingLayoutDesc());
    // Drops the record of the layout creation, so the records a test reads begin with the
    // builder's own calls.
    device_.ClearRecords();
  }
};

TEST_F(ShadowPipelinesTest, BuildsTheCastersAndTheBlurFromTheirShaders) {
  ASSERT_TRUE(EnsureShadowPsos(Context()));
  // Five shaders serve three pipelines because both casters share the scene vertex shader. The
  // table below also fixes the order of creation, as the descriptions are matched by index.
  ASSERT_EQ(device_.shader_descs().size(), 5u);
  const struct {
    const char* file;
    const char* entry;
    std::uint32_t stage;
  } shaders[] = {
      {"scene.hlsl", "vs_main", nrhi::ShaderDesc::kStageVertex},
      {"scene.hlsl", "ps_shadow_caster", nrhi::ShaderDesc::kStagePixel},
      {"scene.hlsl", "ps_shadow_caster_clip", nrhi::ShaderDesc::kStagePixel},
      {"shadow_blur.hlsl", "vs_main", nrhi::ShaderDesc::kStageVertex},
      {"shadow_blur.hlsl", "ps_main", nrhi::ShaderDesc::kStagePixel},
  };
  for (std::size_t i = 0; i < std::size(shaders); ++i) {
    SCOPED_TRACE(shaders[i].entry);
    EXPECT_EQ(device_.shader_descs()[i].name, shaders[i].file);
    EXPECT_EQ(device_.shader_descs()[i].entry_point, shaders[i].entry);
    EXPECT_EQ(device_.shader_descs()[i].stage, shaders[i].stage);
    EXPECT_EQ(device_.shader_descs()[i].defines, "");
  }
  // The pipelines keep their shaders; the builder's references go.
  EXPECT_EQ(device_.CallCount("DestroyShader"), 5);

  const auto& descs = device_.pipeline_descs();
  ASSERT_EQ(descs.size(), 3u);
  // The two casters must agree in everything but their pixel shader, so one set of expectations
  // runs over both.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "caster" : "alpha-tested caster");
    const Desc& caster = descs[i];
    EXPECT_EQ(caster.binding_layout, GpuState().scene_layout);
    EXPECT_EQ(caster.input_element_count, 7u);
    EXPECT_EQ(caster.vertex_stride, 56u);
    EXPECT_EQ(caster.input_elements[3].format, nrhi::Format::RGBA8_UNORM);
    EXPECT_EQ(caster.input_elements[4].format, nrhi::Format::RGBA8_UINT);
    // The seventh element starts after 12 + 8 + 8 + 4 + 4 + 12 = 48 bytes, and its own 8 bytes
    // complete the stride of 56.
    EXPECT_EQ(caster.input_elements[6].offset, 48u);
    EXPECT_TRUE(caster.blend_enable);
    EXPECT_EQ(caster.src_color_blend, Desc::kBlendOne);
    EXPECT_EQ(caster.dst_color_blend, Desc::kBlendOne);
    // With no depth buffer bound, the minimum blend is what keeps the nearest depth in red,
    // whatever the draw order. Green falls to the lowest value written in the same way. The blend
    // factors play no part in a minimum.
    EXPECT_EQ(caster.color_blend_op, Desc::kBlendOpMin);
    EXPECT_EQ(caster.src_alpha_blend, Desc::kBlendOne);
    EXPECT_EQ(caster.dst_alpha_blend, Desc::kBlendOne);
    EXPECT_EQ(caster.alpha_blend_op, Desc::kBlendOpMin);
    EXPECT_EQ(caster.color_write_mask, Desc::kWriteRed | Desc::kWriteGreen);
    // Without depth clipping a caster outside the near or far plane is still rasterised and so
    // still leaves a shadow.
    EXPECT_FALSE(caster.depth_clip);
    EXPECT_FALSE(caster.depth_test);
    EXPECT_EQ(caster.cull_mode, Desc::kCullNone);
    EXPECT_EQ(caster.color_format, nrhi::Format::RG16_UNORM);
    EXPECT_EQ(caster.depth_format, nrhi::Format::NONE);
    EXPECT_EQ(caster.sample_count, 1u);
  }
  EXPECT_EQ(descs[0].vertex_shader, descs[1].vertex_shader);
  EXPECT_NE(descs[0].pixel_shader, descs[1].pixel_shader);
  const Desc& blur = descs[2];
  // The blur takes no vertex input at all: its vertex shader has to make the positions itself.
  EXPECT_EQ(blur.input_element_count, 0u);
  EXPECT_FALSE(blur.blend_enable);
  EXPECT_EQ(blur.color_write_mask, Desc::kWriteAll);
  EXPECT_TRUE(blur.depth_clip);
  EXPECT_EQ(blur.color_format, nrhi::Format::RG16_UNORM);
  EXPECT_EQ(blur.sample_count, 1u);
  EXPECT_TRUE(GpuState().shadow.caster && GpuState().shadow.caster_clip && GpuState().shadow.blur);

  // A rebuild replaces the three.
  const ShadowPipelines first = GpuState().shadow;
  device_.ClearRecords();
  ASSERT_TRUE(EnsureShadowPsos(Context()));
  // Eight objects go in a rebuild: the five shaders made for it and the three pipelines it
  // replaces.
  EXPECT_EQ(device_.destroyed().size(), 8u);
  for (const void* old : {static_cast<const void*>(first.caster),
                          static_cast<const void*>(first.caster_clip),
                          static_cast<const void*>(first.blur)}) {
    // Exactly one destroy for each old pipeline rules out both a leak and a double release.
    EXPECT_EQ(std::count(device_.destroyed().begin(), device_.destroyed().end(), old), 1);
  }
  EXPECT_NE(GpuState().shadow.caster, first.caster);
  EXPECT_FALSE(HasSceneFailure());
}

// Makes one creation fail per row. The index counts creations of that kind from zero, so shader 2
// is the alpha-tested pixel shader and pipeline 2 is the blur.
TEST_F(ShadowPipelinesTest, EachFailedCreationLogsAndSetsTheStickyFlag) {
  const struct {
    NrhiObject kind;
    std::uint32_t index;
    const char* message;
  } cases[] = {
      {NrhiObject::kShader, 0, "native-scene: shadow shader compile failed"},
      {NrhiObject::kShader, 2, "native-scene: shadow shader compile failed"},
      {NrhiObject::kShader, 4, "native-scene: shadow shader compile failed"},
      {NrhiObject::kPipeline, 0, "native-scene: shadow PSO creation failed"},
      {NrhiObject::kPipeline, 1, "native-scene: shadow PSO creation failed"},
      {NrhiObject::kPipeline, 2, "native-scene: shadow PSO creation failed"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(std::string(row.message) + " #" + std::to_string(row.index));
    // Rows are kept apart by a reset, a device and a layout of their own. A sticky flag left from
    // one row would satisfy the next row's check without any failure.
    ResetRendererState();
    qel::test::RecordingNrhiDevice device;
    device.FailCreation(row.kind, row.index);
    NativeGuestOutputRenderContext context = Context();
    context.device = &device;
    GpuState().scene_layout = device.CreateBindingLayout(SceneBindingLayoutDesc());
    qel::test::LogCapture log;
    EXPECT_FALSE(EnsureShadowPsos(context));
    EXPECT_EQ(log.Count(spdlog::level::err, row.message, "core"), 1);
    // Counting by the shared prefix shows that one failure gives one message, not a second one
    // from a later step.
    EXPECT_EQ(log.Count("native-scene: shadow"), 1);
    EXPECT_TRUE(HasSceneFailure());
    // Every shader made is released, failed or not.
    const int made = static_cast<int>(device.shader_descs().size()) -
                     (row.kind == NrhiObject::kShader ? 1 : 0);
    EXPECT_EQ(device.CallCount("DestroyShader"), made);
    if (row.kind == NrhiObject::kShader) {
      // A missing shader has to stop the builder before it asks for any pipeline.
      EXPECT_EQ(device.CallCount("CreateGraphicsPipeline"), 0);
    }
    // The pipelines belong to the device that dies at the end of this iteration, so the shared
    // state must not carry their pointers into the next row.
    GpuState().shadow = ShadowPipelines{};
  }
}

// Repeats the build on a real device for each backend, where the shader code itself has to be
// accepted and not just described.
class ShadowPipelinesDeviceTest
    : public qel::test::VulkanTest,
      public ::testing::WithParamInterface<qel::test::NativeFrameHarness::Backend> {
 protected:
  void SetUp() override {
    VulkanTest::SetUp();
    ResetRendererState();
    shader_table::Install(&ShadowTestShaderTable());
    harness_ = std::make_unique<qel::test::NativeFrameHarness>(GetParam());
    ASSERT_NE(harness_->device(), nullptr);
  }
  void TearDown() override {
    // The harness goes first, while the renderer state is still as the test left it; the state is
    // reset afterwards.
    harness_.reset();
    ResetRendererState();
    VulkanTest::TearDown();
  }
  std::unique_ptr<qel::test::NativeFrameHarness> harness_;
};

TEST_P(ShadowPipelinesDeviceTest, MakesTheThreePipelines) {
  const NativeGuestOutputRenderContext* context = harness_->BeginFrame(8, 8);
  ASSERT_NE(context, nullptr);
  GpuState().scene_layout = context->device->CreateBindingLayout(SceneBindingLayoutDesc());
  ASSERT_NE(GpuState().scene_layout, nullptr);
  qel::test::LogCapture log;
  // The braces name the table, the file of the caster shaders and the file of the blur shaders, in
  // that order.
  EXPECT_TRUE(EnsureShadowPsosFrom(
      *context, {&ShadowTestShaderTable(), "shadow_entries.hlsl", "shadow_blur.hlsl"}));
  EXPECT_NE(GpuState().shadow.caster, nullptr);
  EXPECT_NE(GpuState().shadow.caster_clip, nullptr);
  EXPECT_NE(GpuState().shadow.blur, nullptr);
  EXPECT_EQ(log.Count("native-scene: shadow"), 0);
  // A file the table has no row for cannot make the casters on either
  // device: the Vulkan device has no module, Direct3D 12 no bytecode.
  EXPECT_FALSE(EnsureShadowPsosFrom(
      *context, {&ShadowTestShaderTable(), "scene.hlsl", "shadow_blur.hlsl"}));
  // The capture has been open since before the successful build, which logged nothing, so this one
  // message comes from the second call.
  EXPECT_EQ(log.Count("native-scene: shadow shader compile failed"), 1);
  EXPECT_TRUE(HasSceneFailure());
  harness_->EndFrame();
  for (nrhi::Pipeline* pipeline :
       {GpuState().shadow.caster, GpuState().shadow.caster_clip, GpuState().shadow.blur}) {
    context->device->DestroyPipeline(pipeline);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, ShadowPipelinesDeviceTest,
                         ::testing::Values(qel::test::NativeFrameHarness::Backend::kVulkan,
                                           qel::test::NativeFrameHarness::Backend::kD3D12),
                         [](const auto& param) {
                           // The returned text becomes the suffix of the test name, which may hold
                           // just letters, digits and underscores.
                           return param.param == qel::test::NativeFrameHarness::Backend::kVulkan
                                      ? "Vulkan"
                                      : "D3D12";
                         });

}  // namespace
}  // namespace sorvane::native_scene::test
