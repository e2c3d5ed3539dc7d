// The resolve, blur, outline edge, 2D and spline builders on the recording
// device: what they make for the built key, which table rows they ask for,
// and each failure's line, level and effect.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "native_frame_fixture.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "renderer/overlay_pipelines.h"
#include "renderer/post_pipelines.h"

namespace sorvane::native_scene::test {
namespace {

using Pso = nrhi::GraphicsPipelineDesc;
using qel::test::NrhiObject;

class PostPipelinesTest : public NativeFrameTest {
 protected:
  void SetUp() override {
    NativeFrameTest::SetUp();
    // The builders are called directly here, without the EnsurePipeline pass that makes the shared
    // layout, so it is put in place by hand. Its creation is then cleared from the records.
    GpuState().scene_layout = device_.CreateBindingLayout(nrhi::BindingLayoutDesc{});
    device_.ClearRecords();
  }

  // Every shader asked for has its table row (the Vulkan module).
  void ExpectEveryShaderHasItsRow() {
    // Walks the shaders recorded since the last ClearRecords, so it has to be called before the
    // records are cleared again.
    for (const qel::test::RecordedShaderDesc& shader : device_.shader_descs()) {
      SCOPED_TRACE(shader.name + ":" + shader.entry_point + " (" + shader.defines + ")");
      EXPECT_NE(shader.spirv_code, nullptr);
      EXPECT_FALSE(shader.hlsl_source.empty());
    }
  }
  // Every shader made was destroyed again.
  void ExpectShadersDestroyed() {
    // Compares totals and not identities. A builder needs its shaders just until its pipelines
    // exist, so the two counts match once it returns.
    EXPECT_EQ(device_.CallCount("DestroyShader"), device_.CallCount("CreateShader"));
  }
};

// Without HDR the target takes the output's format, and with HDR the one in hdr_format. The rows
// run on one device without a reset, so each also shows what happens to the pipeline the row
// before it left.
TEST_F(PostPipelinesTest, ResolveFollowsTheSampleCountAndTheSceneFormat) {
  struct Row {
    std::uint32_t samples;
    bool hdr;
    nrhi::Format format;
  } rows[] = {
      {1, false, nrhi::Format::NONE},
      {2, false, nrhi::Format::RGB10A2_UNORM},
      {4, true, nrhi::Format::RGBA16_FLOAT},
      {8, true, nrhi::Format::R11G11B10_FLOAT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.samples << (row.hdr ? " HDR" : ""));
    device_.ClearRecords();
    // Null for the first two rows, since one sample leaves no pipeline behind. The rows for 4 and
    // 8 samples find the pipeline of the row before.
    nrhi::Pipeline* previous = GpuState().pso_resolve;
    GpuState().msaa_samples = row.samples;
    GpuState().hdr_mode = row.hdr;
    GpuState().hdr_format = static_cast<std::uint32_t>(row.hdr ? row.format : nrhi::Format::NONE);
    ASSERT_TRUE(EnsureResolvePso(Context()));
    if (previous) {
      ASSERT_FALSE(device_.destroyed().empty());
      // The old pipeline is the first thing to go, ahead of the shaders that the same call makes
      // and destroys.
      EXPECT_EQ(device_.destroyed().front(), previous);
    }
    // With one sample there is nothing to average. The builder reports success with a null
    // pipeline and asks for no shaders, so a caller can't take true to mean that pso_resolve is
    // set.
    if (row.samples == 1) {
      EXPECT_EQ(GpuState().pso_resolve, nullptr);
      EXPECT_EQ(device_.CallCount("CreateShader"), 0u);
      continue;
    }
    ASSERT_NE(GpuState().pso_resolve, nullptr);
    ASSERT_EQ(device_.shader_descs().size(), 2u);
    for (const qel::test::RecordedShaderDesc& shader : device_.shader_descs()) {
      EXPECT_EQ(shader.name, "resolve.hlsl");
      EXPECT_EQ(shader.defines, "SAMPLES=" + std::to_string(row.samples));
    }
    ExpectEveryShaderHasItsRow();
    ExpectShadersDestroyed();
    const Pso& desc = device_.pipeline_descs().back();
    EXPECT_EQ(desc.color_format, row.format);
    // The sample count goes into the shader as SAMPLES. The pipeline writes to a single-sampled
    // target, so its own count stays at 1 for 2, 4 and 8 samples alike.
    EXPECT_EQ(desc.sample_count, 1u);
    EXPECT_FALSE(desc.blend_enable);
    // No vertex input: the vertex shader makes its positions without a buffer.
    EXPECT_EQ(desc.input_element_count, 0u);
    EXPECT_EQ(desc.depth_format, nrhi::Format::NONE);
  }
  EXPECT_FALSE(HasSceneFailure());
}

TEST_F(PostPipelinesTest, BlurMakesFourOutputPipelinesAndOutlineAddsOntoTheFrame) {
  ASSERT_TRUE(EnsureBlurPsos(Context()));
  const std::vector<nrhi::Pipeline*> blur = {GpuState().pso_blur, GpuState().pso_blit,
                                             GpuState().pso_down, GpuState().pso_menu_gauss};
  std::vector<std::string> entries;
  for (const qel::test::RecordedShaderDesc& shader : device_.shader_descs()) {
    EXPECT_EQ(shader.name, "blur.hlsl");
    EXPECT_EQ(shader.defines, "");
    entries.push_back(shader.entry_point);
  }
  // One vertex shader serves four pixel shaders, in this order. The failure table further down
  // relies on it: shader index 3 there is ps_down.
  EXPECT_EQ(entries, (std::vector<std::string>{"vs_main", "ps_main", "ps_blit", "ps_down",
                                               "ps_menu_gauss"}));
  ExpectEveryShaderHasItsRow();
  ASSERT_EQ(device_.pipeline_descs().size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NE(blur[i], nullptr);
    // Compares each pipeline with the ones before it, so a handle stored under two names would
    // show.
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(blur[i], blur[j]);
    EXPECT_EQ(device_.pipeline_descs()[i].color_format, nrhi::Format::RGB10A2_UNORM);
    EXPECT_FALSE(device_.pipeline_descs()[i].blend_enable);
  }

  device_.ClearRecords();
  ASSERT_TRUE(EnsureOutlineEdgePso(Context()));
  ASSERT_NE(GpuState().pso_outline_edge, nullptr);
  ExpectEveryShaderHasItsRow();
  ExpectShadersDestroyed();
  const Pso& edge = device_.pipeline_descs().back();
  // Colour is added to the frame as src + dst. Alpha is 0 * src + 1 * dst, so the frame's own
  // alpha comes through unchanged.
  EXPECT_TRUE(edge.blend_enable);
  EXPECT_EQ(edge.src_color_blend, Pso::kBlendOne);
  EXPECT_EQ(edge.dst_color_blend, Pso::kBlendOne);
  EXPECT_EQ(edge.src_alpha_blend, Pso::kBlendZero);
  EXPECT_EQ(edge.dst_alpha_blend, Pso::kBlendOne);
  EXPECT_EQ(edge.color_format, nrhi::Format::RGB10A2_UNORM);

  // A rebuild replaces what the last one made.
  device_.ClearRecords();
  // A direct call builds again even though nothing changed; deciding whether a rebuild is due
  // belongs to EnsurePipeline.
  ASSERT_TRUE(EnsureBlurPsos(Context()));
  std::vector<const void*> destroyed_pipelines(device_.destroyed().begin(),
                                               device_.destroyed().begin() + 4);
  // The four old pipelines must be the first four objects destroyed, in whatever order among
  // themselves. The new shaders follow after them.
  for (nrhi::Pipeline* pipeline : blur) {
    EXPECT_NE(std::find(destroyed_pipelines.begin(), destroyed_pipelines.end(), pipeline),
              destroyed_pipelines.end());
  }
}

TEST_F(PostPipelinesTest, OverlayAndSplinePipelinesTakeTheirVerticesTargetsAndBlends) {
  ASSERT_TRUE(Ensure2dPso(Context()));
  ASSERT_NE(GpuState().pso_2d, nullptr);
  ASSERT_NE(GpuState().pso_video, nullptr);
  ExpectEveryShaderHasItsRow();
  ExpectShadersDestroyed();
  ASSERT_EQ(device_.pipeline_descs().size(), 2u);
  for (const Pso& desc : device_.pipeline_descs()) {
    // The third element is a four-byte colour at offset 24, so it ends exactly at the stride of
    // 28.
    EXPECT_EQ(desc.vertex_stride, 28u);
    ASSERT_EQ(desc.input_element_count, 3u);
    EXPECT_EQ(desc.input_elements[2].format, nrhi::Format::RGBA8_UNORM);
    EXPECT_EQ(desc.input_elements[2].offset, 24u);
    EXPECT_EQ(desc.src_color_blend, Pso::kBlendSrcAlpha);
    EXPECT_EQ(desc.dst_color_blend, Pso::kBlendInvSrcAlpha);
    // Alpha accumulates as src + dst * (1 - src): drawing 0.5 over 0.5 gives 0.75. The colour
    // factors differ, because the source colour isn't multiplied by its alpha beforehand.
    EXPECT_EQ(desc.src_alpha_blend, Pso::kBlendOne);
    EXPECT_EQ(desc.dst_alpha_blend, Pso::kBlendInvSrcAlpha);
    EXPECT_EQ(desc.color_format, nrhi::Format::RGB10A2_UNORM);
    EXPECT_EQ(desc.depth_format, nrhi::Format::NONE);
    EXPECT_EQ(desc.sample_count, 1u);
  }

  // The spline variants follow the built key; the vertex stage never does.
  struct Row {
    bool hdr;
    bool showcase;
    const char* defines;
    nrhi::Format format;
  } rows[] = {
      {false, false, "", nrhi::Format::RGB10A2_UNORM},
      {true, false, "HDR=1", nrhi::Format::RGBA16_FLOAT},
      {false, true, "SHOWCASE=1", nrhi::Format::RGB10A2_UNORM},
      {true, true, "HDR=1;SHOWCASE=1", nrhi::Format::RGBA16_FLOAT},
  };
  // Puts the spline builder alone in the first family slot. EnsurePipeline then derives the key
  // from the settings as usual, while the device records hold nothing but the spline's three
  // shaders and two pipelines.
  const PipelineStep spline_only = [](const NativeGuestOutputRenderContext& context) {
    return EnsureSplinePsos(context);
  };
  const PipelineStep ready = [](const NativeGuestOutputRenderContext&) { return true; };
  const PipelineSteps steps = {{spline_only, ready, ready, ready, ready, ready, ready},
                               ready, ready, ready, ready, ready, ready};
  SetPipelineStepsForTesting(&steps);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.defines);
    // Each row differs from the one before in HDR, showcase or both, which is what makes
    // EnsurePipeline build again. A row that repeated its predecessor's key would find no shaders
    // recorded.
    qel::test::ScopedSetting hdr("sorvane_native_render_scene_hdr", row.hdr ? "true" : "false");
    qel::test::ScopedSetting packed("sorvane_native_render_scene_hdr_packed", "false");
    qel::test::ScopedSetting msaa("sorvane_native_render_scene_msaa", "4");
    SetShowcaseWanted(row.showcase);
    device_.ClearRecords();
    ASSERT_TRUE(EnsurePipeline(Context()));
    ASSERT_NE(GpuState().pso_spline_darken, nullptr);
    ASSERT_NE(GpuState().pso_spline_default, nullptr);
    ExpectEveryShaderHasItsRow();
    ExpectShadersDestroyed();
    ASSERT_EQ(device_.shader_descs().size(), 3u);
    // Shader 0 is the vertex stage and is the same for the four variants. Shaders 1 and 2 are the
    // pixel stages, which carry the defines.
    EXPECT_EQ(device_.shader_descs()[0].defines, "");
    EXPECT_EQ(device_.shader_descs()[1].defines, row.defines);
    EXPECT_EQ(device_.shader_descs()[2].defines, row.defines);
    const std::vector<Pso>& descs = device_.pipeline_descs();
    ASSERT_EQ(descs.size(), 2u);
    for (const Pso& desc : descs) {
      EXPECT_EQ(desc.color_format, row.format);
      EXPECT_EQ(desc.depth_format, nrhi::Format::D32_FLOAT);
      EXPECT_EQ(desc.sample_count, 4u);
      // Splines are hidden by nearer scene geometry but leave the depth buffer as it was, so they
      // don't hide each other or what is drawn later.
      EXPECT_TRUE(desc.depth_test);
      EXPECT_FALSE(desc.depth_write);
      EXPECT_EQ(desc.depth_compare, Pso::kCompareLessEqual);
      EXPECT_EQ(desc.vertex_stride, 28u);
      EXPECT_EQ(desc.input_elements[2].format, nrhi::Format::R32_FLOAT);
    }
    // Darken first, then the additive glow.
    EXPECT_EQ(descs[0].src_alpha_blend, Pso::kBlendSrcAlpha);
    EXPECT_EQ(descs[0].dst_alpha_blend, Pso::kBlendInvSrcAlpha);
    EXPECT_EQ(descs[1].src_color_blend, Pso::kBlendOne);
    EXPECT_EQ(descs[1].dst_color_blend, Pso::kBlendOne);
  }
}

// One scripted failure per row: the builder's result, its line at its
// level, whether the flag sticks, and what must be left.
TEST_F(PostPipelinesTest, EachFailureGivesItsLineAndEffect) {
  using Check = std::function<bool()>;
  // For failures where the builder's leftovers aren't pinned down.
  const Check none = [] { return true; };
  // The four blur pipelines stand or fall together. When number 3 is refused, the three already
  // made have to be cleared as well.
  const Check no_blur = [] {
    return !GpuState().pso_blur && !GpuState().pso_blit && !GpuState().pso_down &&
           !GpuState().pso_menu_gauss;
  };
  // Losing the video pipeline costs the movies alone; the 2D pipeline made just before it has to
  // survive.
  const Check video_off_2d_on = [] { return GpuState().pso_2d && !GpuState().pso_video; };
  struct Row {
    const char* name;
    bool (*builder)(const NativeGuestOutputRenderContext&);
    NrhiObject kind;
    // Position among the objects of this kind that the builder itself creates, from 0. In
    // Ensure2dPso, pipeline 0 is the 2D one and pipeline 1 the video one.
    std::uint32_t index;
    spdlog::level::level_enum level;
    const char* line;
    // False stops the frame and goes with the sticky flag. True means the builder logged the
    // problem and carried on without the feature, which can happen at error level too, as the blur
    // pipelines show.
    bool result;
    const Check* check;
  } rows[] = {
      {"resolve vs", EnsureResolvePso, NrhiObject::kShader, 0, spdlog::level::err,
       "native-scene: resolve shader compile failed", false, &none},
      {"resolve ps", EnsureResolvePso, NrhiObject::kShader, 1, spdlog::level::err,
       "native-scene: resolve shader compile failed", false, &none},
      {"resolve pso", EnsureResolvePso, NrhiObject::kPipeline, 0, spdlog::level::err,
       "native-scene: resolve PSO creation failed", false, &none},
      {"blur ps_down", EnsureBlurPsos, NrhiObject::kShader, 3, spdlog::level::err,
       "native-scene: blur shader compile failed", false, &none},
      {"blur pso 0", EnsureBlurPsos, NrhiObject::kPipeline, 0, spdlog::level::err,
       "native-scene: blur PSO creation failed", true, &no_blur},
      {"blur pso 3", EnsureBlurPsos, NrhiObject::kPipeline, 3, spdlog::level::err,
       "native-scene: blur PSO creation failed", true, &no_blur},
      {"outline ps", EnsureOutlineEdgePso, NrhiObject::kShader, 1, spdlog::level::err,
       "native-scene: outline shader compile failed", false, &none},
      {"outline pso", EnsureOutlineEdgePso, NrhiObject::kPipeline, 0, spdlog::level::warn,
       "native-scene: outline edge PSO creation failed", true, &none},
      {"2D vs", Ensure2dPso, NrhiObject::kShader, 0, spdlog::level::err,
       "native-scene: 2D shader compile failed", false, &none},
      {"2D pso", Ensure2dPso, NrhiObject::kPipeline, 0, spdlog::level::err,
       "native-scene: 2D PSO creation failed", false, &none},
      {"ps_yuv2d", Ensure2dPso, NrhiObject::kShader, 2, spdlog::level::warn,
       "native-scene: ps_yuv2d compile failed - movies yield", true, &video_off_2d_on},
      {"video pso", Ensure2dPso, NrhiObject::kPipeline, 1, spdlog::level::warn,
       "native-scene: FMV 2D PSO creation failed - movies yield", true, &video_off_2d_on},
      {"spline ps_darken", EnsureSplinePsos, NrhiObject::kShader, 2, spdlog::level::err,
       "native-scene: spline shader compile failed", false, &none},
      {"spline darken pso", EnsureSplinePsos, NrhiObject::kPipeline, 0, spdlog::level::err,
       "native-scene: spline PSO creation failed", false, &none},
      {"spline default pso", EnsureSplinePsos, NrhiObject::kPipeline, 1, spdlog::level::err,
       "native-scene: spline PSO creation failed", false, &none},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResetRendererState();
    qel::test::RecordingNrhiDevice device;
    NativeGuestOutputRenderContext context = Context();
    context.device = &device;
    context.cmd = &device.cmd();
    context.output = device.MakeOutputTexture(64, 64, nrhi::Format::RGBA8_UNORM);
    // With one sample EnsureResolvePso would return before creating anything, and the resolve rows
    // would never reach their scripted failure.
    GpuState().msaa_samples = 4;
    GpuState().scene_layout = device.CreateBindingLayout(nrhi::BindingLayoutDesc{});
    // A video pipeline from an earlier build must not outlive a failed one.
    ASSERT_TRUE(Ensure2dPso(context));
    ASSERT_NE(GpuState().pso_video, nullptr);
    // Creations are counted over the device's life.
    const std::uint32_t made = static_cast<std::uint32_t>(
        row.kind == NrhiObject::kShader ? device.shader_descs().size()
                                        : device.pipeline_descs().size());
    // Clears the descriptor lists that the count above was taken from, so the two can't change
    // places.
    device.ClearRecords();
    // Example: the warm-up made two pipelines, so "video pso" with index 1 refuses creation 2 + 1
    // = 3, counted from 0. A refused shader still counts as a CreateShader call, which is why the
    // last check adds one for shader rows.
    device.FailCreation(row.kind, made + row.index);
    qel::test::LogCapture log;
    EXPECT_EQ(row.builder(context), row.result);
    EXPECT_EQ(log.Count(row.level, row.line, "core"), 1);
    // Ties the flag to the result in both directions: a builder that returns true mustn't set it,
    // and one that returns false must.
    EXPECT_EQ(HasSceneFailure(), !row.result);
    EXPECT_TRUE((*row.check)());
    // Every shader made goes again; the refused one was never made.
    EXPECT_EQ(device.CallCount("DestroyShader") + (row.kind == NrhiObject::kShader ? 1 : 0),
              device.CallCount("CreateShader"));
  }
}

}  // namespace
}  // namespace sorvane::native_scene::test
