// The reflection pass's builders on the recording device: classic mode,
// the pipelines and their cache key, each failure's line and effect, the
// half-size targets and the constant block.

#include <gtest/gtest.h>

#include <string>

#include "native_frame_fixture.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "renderer/native_scene_ssr.h"

namespace sorvane::native_scene::test {
namespace {

using Pso = nrhi::GraphicsPipelineDesc;
using qel::test::NrhiObject;

// Each test starts with the reflection state reset, in HDR mode at 4 samples and with a scene
// layout on the recording device.
class NativeSceneSsrTest : public NativeFrameTest {
 protected:
  void SetUp() override {
    NativeFrameTest::SetUp();
    // SsrPassState() is shared by the whole test program, so it is reset here and again in
    // TearDown; a raised setup_failed would otherwise turn the next test's build off.
    ResetSsrForTesting();
    gpu_state.scene_layout = device_.CreateBindingLayout(nrhi::BindingLayoutDesc{});
    gpu_state.hdr_mode = true;
    gpu_state.hdr_format = static_cast<std::uint32_t>(nrhi::Format::RGBA16_FLOAT);
    gpu_state.msaa_samples = 4;
    // Forgets the layout made above, so that calls() holds only what the builders do.
    device_.ClearRecords();
  }
  void TearDown() override {
    ResetSsrForTesting();
    NativeFrameTest::TearDown();
  }
};

// Classic mode is refused without raising setup_failed, which sets it apart from a build failure.
TEST_F(NativeSceneSsrTest, ClassicModeBuildsNothingAndSaysNothing) {
  qel::test::LogCapture log;
  gpu_state.hdr_mode = false;
  EXPECT_FALSE(EnsureSsrPipeline(Context()));
  EXPECT_TRUE(device_.calls().empty());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(SsrPassState().setup_failed);
}

TEST_F(NativeSceneSsrTest, BuildsTheFourPipelinesAndFollowsTheirKey) {
  qel::test::LogCapture log;
  ASSERT_TRUE(EnsureSsrPipeline(Context()));
  EXPECT_EQ(log.Count("native-scene: ssr pipeline created (MSAA x4)"), 1);
  // Name, entry point and defines of each shader in creation order. The vertex shader of ssr.hlsl
  // is made once, though three pipelines draw with that file's pixel shaders.
  const std::string expected[6] = {"scene.hlsl:vs_main:",         "scene.hlsl:ps_refl_gbuf:",
                                   "ssr.hlsl:vs_main:",           "ssr.hlsl:ps_linearize:SSR_MSAA=1",
                                   "ssr.hlsl:ps_march:",          "ssr.hlsl:ps_composite:"};
  ASSERT_EQ(device_.shader_descs().size(), 6u);
  for (int i = 0; i < 6; ++i) {
    const auto& shader = device_.shader_descs()[i];
    EXPECT_EQ(shader.name + ":" + shader.entry_point + ":" + shader.defines, expected[i]);
    EXPECT_NE(shader.spirv_code, nullptr) << expected[i];
  }
  // Each shader is destroyed again within the build; the finished pipelines do not need them.
  EXPECT_EQ(device_.CallCount("DestroyShader"), 6u);
  ASSERT_EQ(device_.pipeline_descs().size(), 4u);
  // The kSsr constants index the descriptions directly, so the pipelines must be created in the
  // order of those constants.
  const Pso& gbuffer = device_.pipeline_descs()[kSsrGbuffer];
  EXPECT_EQ(gbuffer.binding_layout, gpu_state.scene_layout);
  EXPECT_EQ(gbuffer.input_element_count, 7u);
  EXPECT_EQ(gbuffer.vertex_stride, 56u);
  EXPECT_TRUE(gbuffer.depth_test && gbuffer.depth_write);
  EXPECT_EQ(gbuffer.depth_compare, Pso::kCompareLess);
  EXPECT_EQ(gbuffer.cull_mode, Pso::kCullNone);
  EXPECT_FALSE(gbuffer.blend_enable);
  EXPECT_EQ(gbuffer.color_format, nrhi::Format::RGBA16_FLOAT);
  EXPECT_EQ(gbuffer.depth_format, nrhi::Format::D32_FLOAT);
  EXPECT_EQ(device_.pipeline_descs()[kSsrLinearize].color_format, nrhi::Format::R32_FLOAT);
  EXPECT_EQ(device_.pipeline_descs()[kSsrMarch].color_format, nrhi::Format::RGBA16_FLOAT);
  const Pso& composite = device_.pipeline_descs()[kSsrComposite];
  // The composite binds through the pass's own layout, while the G-buffer pipeline above shares
  // the scene's.
  EXPECT_NE(composite.binding_layout, gpu_state.scene_layout);
  EXPECT_EQ(composite.color_format, nrhi::Format::RGBA16_FLOAT);
  EXPECT_TRUE(composite.blend_enable);
  // The reflection is laid over the scene by its alpha: a reflection of 1.0 at alpha 0.25 over a
  // scene value of 0.2 gives 0.25 + 0.75 * 0.2 = 0.4.
  EXPECT_EQ(composite.src_color_blend, Pso::kBlendSrcAlpha);
  EXPECT_EQ(composite.dst_color_blend, Pso::kBlendInvSrcAlpha);
  // Zero and one keep the target's own alpha, and the write mask below leaves alpha out as well.
  EXPECT_EQ(composite.src_alpha_blend, Pso::kBlendZero);
  EXPECT_EQ(composite.dst_alpha_blend, Pso::kBlendOne);
  EXPECT_EQ(composite.color_write_mask, Pso::kWriteRed | Pso::kWriteGreen | Pso::kWriteBlue);

  // The same key reuses; a new sample count rebuilds without the MSAA
  // linearize.
  device_.ClearRecords();
  ASSERT_TRUE(EnsureSsrPipeline(Context()));
  EXPECT_TRUE(device_.calls().empty());
  gpu_state.msaa_samples = 1;
  ASSERT_TRUE(EnsureSsrPipeline(Context()));
  // A changed sample count replaces all four pipelines, not just the linearize one that depends on
  // it.
  EXPECT_EQ(device_.CallCount("DestroyPipeline"), 4u);
  ASSERT_EQ(device_.shader_descs().size(), 6u);
  // Index 3 is ps_linearize, which carried SSR_MSAA=1 in the first build.
  EXPECT_EQ(device_.shader_descs()[3].defines, "");
  EXPECT_EQ(log.Count("native-scene: ssr pipeline created (MSAA x1)"), 1);
}

TEST_F(NativeSceneSsrTest, EachBuildFailureLogsItsReasonAndKeepsReflectionsOff) {
  // The index counts creations of that kind from 0. The scene layout takes layout 0 on each row's
  // device, so layout 1 is the pass's own, and pipeline 3 is the last of the four.
  const struct Row {
    NrhiObject kind;
    std::uint32_t index;
    const char* reason;
  } rows[] = {
      {NrhiObject::kBindingLayout, 1, "binding layout"},
      {NrhiObject::kShader, 3, "shader compile"},
      {NrhiObject::kPipeline, 3, "pso"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    // A new device per row starts the creation count again, and the reset below clears the failure
    // that the previous row left.
    qel::test::RecordingNrhiDevice device;
    ResetSsrForTesting();
    gpu_state.scene_layout = device.CreateBindingLayout(nrhi::BindingLayoutDesc{});
    device.FailCreation(row.kind, row.index);
    NativeGuestOutputRenderContext context = Context();
    context.device = &device;
    qel::test::LogCapture log;
    EXPECT_FALSE(EnsureSsrPipeline(context));
    EXPECT_EQ(log.Count(spdlog::level::err, std::string("native-scene: ssr pipeline setup failed (") +
                                                row.reason + ")"),
              1);
    EXPECT_TRUE(SsrPassState().setup_failed);
    // A failed CreateShader is recorded as a call but returns nothing to destroy, hence one fewer
    // in the shader row. In every row the shaders that were made are released.
    EXPECT_EQ(device.CallCount("DestroyShader"), device.CallCount("CreateShader") -
                                                     (row.kind == NrhiObject::kShader ? 1u : 0u));
    // In the last row three pipelines exist before the fourth fails, and none of them may stay in
    // the state.
    for (nrhi::Pipeline* pipeline : SsrPassState().pipelines) EXPECT_EQ(pipeline, nullptr);
    device.ClearRecords();
    // The second attempt stops at setup_failed and does not touch the device, so a broken setup is
    // not tried again on every frame.
    EXPECT_FALSE(EnsureSsrPipeline(context));
    EXPECT_TRUE(device.calls().empty());
  }
  ResetSsrForTesting();
}

TEST_F(NativeSceneSsrTest, TargetsAreHalfSizeRoundedUpAndFailSilently) {
  NativeGuestOutputRenderContext context = Context();
  context.output_width = 1281;
  context.output_height = 721;
  ASSERT_TRUE(EnsureSsrTargets(context));
  // Half of an odd size rounds up: (1281 + 1) / 2 = 641 and (721 + 1) / 2 = 361.
  EXPECT_EQ(SsrPassState().half, (PostSize{641, 361}));
  // Creation order is the G-buffer's depth, then its colour, then the result.
  ASSERT_EQ(device_.texture_descs().size(), 3u);
  EXPECT_EQ(device_.texture_descs()[0].format, nrhi::Format::D32_FLOAT);
  EXPECT_EQ(device_.texture_descs()[0].initial_state, nrhi::ResourceState::kDepthWrite);
  // 1.0 is the far end for the G-buffer pipeline's less compare, so the first surface drawn
  // passes.
  EXPECT_EQ(device_.texture_descs()[0].clear_depth, 1.0f);
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(device_.texture_descs()[i].format, nrhi::Format::RGBA16_FLOAT);
    EXPECT_EQ(device_.texture_descs()[i].width, 641u);
    EXPECT_EQ(device_.texture_descs()[i].height, 361u);
  }
  device_.ClearRecords();
  ASSERT_TRUE(EnsureSsrTargets(context));
  EXPECT_TRUE(device_.calls().empty());
  // Rounding down would give a texture of size 0 here.
  EXPECT_EQ(SsrHalfSize({1, 1}), (PostSize{1, 1}));

  // A failed target: the flag, no line, nothing left half made.
  qel::test::LogCapture log;
  // A new width gives a new half size, 320, so all three targets are made again. They are textures
  // 3 to 5 of this device after the 0 to 2 of the first set.
  context.output_width = 640;
  device_.FailCreation(NrhiObject::kTexture, 5);  // the new result
  EXPECT_FALSE(EnsureSsrTargets(context));
  EXPECT_TRUE(SsrPassState().setup_failed);
  EXPECT_TRUE(log.lines().empty());
  // The depth and the G-buffer were created before the result failed, yet they are dropped with
  // it.
  EXPECT_EQ(SsrPassState().gbuffer_depth, nullptr);
  EXPECT_EQ(SsrPassState().gbuffer.texture, nullptr);
  EXPECT_EQ(SsrPassState().result.texture, nullptr);
}

TEST_F(NativeSceneSsrTest, ConstantsCarryTheSettingsTheRotationAndTheShowcaseSides) {
  qel::test::ScopedSetting steps("sorvane_native_render_scene_ssr_steps", "32");
  qel::test::ScopedSetting thickness("sorvane_native_render_scene_ssr_thickness", "2.5");
  qel::test::ScopedSetting intensity("sorvane_native_render_scene_ssr_intensity", "0.75");
  qel::test::ScopedSetting debug("sorvane_native_render_scene_ssr_debug", "3");
  // The x scale is negative, as in a mirrored projection. The constants carry its magnitude 2,
  // along with elements 5, 10 and 14 unchanged.
  const float proj[16] = {-2, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0.5f, 1, 0, 0, -0.25f, 0};
  float view_proj[16];
  // Elements 1 to 16 all differ, so a swapped row or column shows up in the checks below.
  for (int i = 0; i < 16; ++i) view_proj[i] = static_cast<float>(i + 1);
  // The split position, then one value per side. From 256 up, a side's value carries layer bits:
  // 288 has bit 32 set and 257 does not.
  const float split[3] = {320.0f, 256.0f + 32.0f, 256.0f + 1.0f};
  const SsrConstants c = MakeSsrConstants(proj, view_proj, {640, 360}, true, split);
  const float size[4] = {640, 360, 1.0f / 640, 1.0f / 360};
  const float row[4] = {2, 4, 0.5f, -0.25f};
  const float p0[4] = {32, 2.5f, 0.75f, 3};
  for (int i = 0; i < 4; ++i) {
    EXPECT_FLOAT_EQ(c.size[i], size[i]);
    EXPECT_FLOAT_EQ(c.proj[i], row[i]);
    EXPECT_FLOAT_EQ(c.p0[i], p0[i]);
  }
  for (int r = 0; r < 3; ++r) {
    SCOPED_TRACE(r);
    // Dividing by the projection's scale leaves the view's rotation. Row 1 holds 5, 6, 7, 8 and
    // becomes 5 / 2 = 2.5, 6 / 4 = 1.5 and the w element 8. The translation row is not carried.
    EXPECT_FLOAT_EQ(c.vrow[r][0], view_proj[r * 4 + 0] / 2.0f);
    EXPECT_FLOAT_EQ(c.vrow[r][1], view_proj[r * 4 + 1] / 4.0f);
    EXPECT_FLOAT_EQ(c.vrow[r][2], view_proj[r * 4 + 3]);
    EXPECT_EQ(c.vrow[r][3], 0.0f);
  }
  EXPECT_EQ(c.p1[0], 250.0f);
  EXPECT_EQ(c.p2[0], 320.0f);
  EXPECT_EQ(c.p2[1], 1.0f);  // reflections bit set
  EXPECT_EQ(c.p2[2], 0.0f);  // another layer only
  // A value below 256 carries no layer bits, so reflections stay visible even for 0.
  EXPECT_EQ(SsrShowcaseVisibility(0.0f), 1.0f);
  EXPECT_EQ(SsrShowcaseVisibility(255.0f), 1.0f);
  // With the showcase off, both sides show reflections whatever the split values say; the second
  // side was 0 above.
  const SsrConstants plain = MakeSsrConstants(proj, view_proj, {640, 360}, false, split);
  EXPECT_EQ(plain.p2[1], 1.0f);
  EXPECT_EQ(plain.p2[2], 1.0f);
}

}  // namespace
}  // namespace sorvane::native_scene::test
