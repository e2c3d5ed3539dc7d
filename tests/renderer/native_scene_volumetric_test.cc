// The volumetric pass on the recording device: its gates (shafts, haze,
// neither), the singular view-projection, the shaft plane sizes, the reuse
// of the occlusion pass's linear depth, the diagnostic line's cadence, the
// sticky build failure, and the Gauss-Jordan inversion beside
// InvertMatrix4x4.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "native_frame_fixture.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "renderer/hooks/matrix.h"
#include "renderer/native_scene_hdr.h"
#include "renderer/native_scene_volumetric.h"
#include "renderer/renderer_state.h"

namespace sorvane::native_scene::test {
namespace {

using qel::test::NrhiCommand;
using qel::test::NrhiObject;
using State = nrhi::ResourceState;

// Fills the pipeline steps that these tests do not need, so that EnsurePipeline passes them
// without building anything.
bool AlwaysTrue(const NativeGuestOutputRenderContext&) { return true; }
// Only the last step is real: the volumetric pass draws into the HDR path, which therefore has to
// be built first.
const PipelineSteps kHdrOnlySteps = {
    {AlwaysTrue, AlwaysTrue, AlwaysTrue, AlwaysTrue, AlwaysTrue, AlwaysTrue, AlwaysTrue},
    AlwaysTrue, AlwaysTrue, AlwaysTrue, AlwaysTrue, AlwaysTrue, EnsureHdrPipeline};

FrameScene ProjectedScene() {
  FrameScene scene;
  // Row vectors: element 11 copies view z into w, and elements 10 and 14 give a depth of (z - 0.5)
  // / z. That is 0 at the near plane z = 0.5, 0.5 at z = 1, and it approaches 1 far away.
  scene.proj[0] = -1.2f;
  scene.proj[5] = 2.0f;
  scene.proj[10] = 1.0f;
  scene.proj[11] = 1.0f;
  scene.proj[14] = -0.5f;
  // An invertible view-projection: the projection with a translation.
  std::copy_n(scene.proj, 16, scene.view_proj);
  scene.view_proj[12] = 3.0f;
  scene.cam[0] = 1.0f;
  return scene;
}

// The fog colours are distinct, so the published haze rows show both the exposure factor and the
// channel order: 2.5 * 0.2 = 0.5 for red and 2.5 * 0.8 = 2 for blue.
VolumetricInputs Inputs(bool shadow_valid, bool haze) {
  VolumetricInputs in;
  in.shadow_valid = shadow_valid;
  in.haze = haze;
  in.sun_dir[2] = 1.0f;
  in.exposure = 0.0f;  // 2.5 stands in
  in.fog_color[0] = 0.2f;
  in.fog_color[1] = 0.4f;
  in.fog_color[2] = 0.8f;
  return in;
}

class VolumetricPassTest : public NativeFrameTest {
 protected:
  // As members, both settings are in force before SetUp runs and go back to their old values when
  // the fixture is destroyed.
  qel::test::ScopedSetting hdr_{"sorvane_native_render_scene_hdr", "true"};
  qel::test::ScopedSetting enhanced_{"sorvane_vr_enhanced_lighting", "false"};

  nrhi::Texture* MakeTexture(std::uint32_t width, std::uint32_t height, nrhi::Format format) {
    nrhi::TextureDesc desc;
    desc.width = width;
    desc.height = height;
    desc.format = format;
    return device_.CreateTexture(desc);
  }

  // Builds what earlier passes of a frame would leave behind: the HDR plane, the scene depth, a
  // white texture, and the blurred shadow atlas with its constants. The steps have to be installed
  // before EnsurePipeline uses them.
  void PrepareFrame() {
    SetPipelineStepsForTesting(&kHdrOnlySteps);
    ASSERT_TRUE(EnsurePipeline(Context()));
    GpuState().hdr_plane = MakeTexture(1280, 720, nrhi::Format::R11G11B10_FLOAT);
    GpuState().hdr_plane_view = device_.CreateTextureView(GpuState().hdr_plane, {});
    GpuState().output_targets.depth = MakeTexture(1280, 720, nrhi::Format::D32_FLOAT);
    GpuState().white_texture.view =
        device_.CreateTextureView(MakeTexture(1, 1, nrhi::Format::RGBA8_UNORM), {});
    ShadowTargets& shadow = GpuState().shadow_targets;
    nrhi::BufferDesc ring;
    ring.size = ShadowTargets::kFrameConstantsSize;
    shadow.frame_constants = device_.CreateBuffer(ring);
    shadow.atlas_blurred = MakeTexture(3072, 1024, nrhi::Format::RGBA16_FLOAT);
    shadow.atlas_blurred_view = device_.CreateTextureView(shadow.atlas_blurred, {});
    // One of the gates for shafts, printed as insrv in the diagnostic line; the atlas must already
    // be readable by shaders.
    shadow.atlas_in_shader_read = true;
    // The command list and the device keep separate records, so both are emptied before the pass
    // runs.
    device_.cmd().Clear();
    device_.ClearRecords();
  }
  void TearDown() override {
    // These targets were filled in by hand and point at this test's device, so they are dropped
    // before the base class tears down.
    GpuState().shadow_targets = ShadowTargets{};
    NativeFrameTest::TearDown();
  }

  // Runs the pass over the full 1280 x 720 output. By default it says the occlusion pass did not
  // run, so the pass has to make its own linear depth.
  bool Apply(const FrameScene& scene, const VolumetricInputs& inputs, bool ao_ran = false) {
    nrhi::Viewport viewport;
    viewport.width = 1280;
    viewport.height = 720;
    nrhi::ScissorRect scissor;
    scissor.right = 1280;
    scissor.bottom = 720;
    return ApplyVolumetricPass(Context(), device_.cmd(), scene, inputs, viewport, scissor, ao_ran,
                               9);
  }

  // Replays the command list and notes the colour target bound at each draw. The result shows
  // which steps drew, in what order and into which plane.
  std::vector<const void*> DrawTargets() {
    std::vector<const void*> targets;
    const void* bound = nullptr;
    for (const NrhiCommand& command : device_.cmd().commands()) {
      if (command.op == "SetRenderTargets") bound = command.objects[0];
      if (command.op == "Draw") targets.push_back(bound);
    }
    return targets;
  }
};

TEST_F(VolumetricPassTest, TheGatesChooseShaftsHazeOrNothing) {
  PrepareFrame();
  const FrameScene scene = ProjectedScene();
  // These are references to the shared state, so they show the result of the latest Apply, even
  // after the handover is assigned {} in between.
  const VolumetricHandover& out = VolumetricPassHandover();
  const VolumetricState& pass = VolumetricPassState();

  {
    SCOPED_TRACE("both off");
    // Both settings end with this block, so the cases below run with shafts and haze as they are
    // by default.
    qel::test::ScopedSetting shafts("sorvane_native_render_scene_shafts", "false");
    qel::test::ScopedSetting haze("sorvane_native_render_scene_haze", "false");
    // With nothing to do the pass returns false before it records a single command.
    EXPECT_FALSE(Apply(scene, Inputs(true, true)));
    EXPECT_FALSE(out.rows_valid);
    EXPECT_TRUE(device_.cmd().commands().empty());
  }
  {
    SCOPED_TRACE("shafts wanted but the shadow pass is not valid: haze only");
    device_.cmd().Clear();
    qel::test::LogCapture log;
    ASSERT_TRUE(Apply(scene, Inputs(false, true)));
    EXPECT_TRUE(out.rows_valid);
    EXPECT_FALSE(out.shafts_ran);
    EXPECT_EQ(out.shaft_plane.view, nullptr);
    // The shaft strength is published as 0, so the rows stay usable without a shaft plane; the
    // case with shafts has 0.6 here.
    EXPECT_FLOAT_EQ(out.rows.vs0[3], 0.0f);
    EXPECT_FLOAT_EQ(out.rows.vs1[3], 0.08f);
    EXPECT_NEAR(out.rows.vs1[0], 2.5f * 0.2f, 1e-6f);
    EXPECT_NEAR(out.rows.vs1[2], 2.5f * 0.8f, 1e-6f);
    EXPECT_FLOAT_EQ(out.rows.vs2[3], 0.005f);
    // The magnitude of the projection's x scale, which is -1.2 in the scene.
    EXPECT_FLOAT_EQ(out.rows.vp[0], 1.2f);
    // Only the own linearize drew, into the own plane.
    EXPECT_EQ(DrawTargets(), std::vector<const void*>{pass.linear_depth.texture});
    EXPECT_EQ(out.linear_depth.texture, pass.linear_depth.texture);
    EXPECT_TRUE(out.linear_depth_valid);
    // The line prints each gate by itself. Here only shvalid is false, and that alone is enough to
    // turn the shafts off.
    EXPECT_EQ(log.Count("shafts=false gates[cvar=true shvalid=false atlas=true insrv=true] inv=true"),
              1);
    EXPECT_EQ(log.Count("lin=own"), 1);
  }
  {
    SCOPED_TRACE("shafts and haze");
    // Emptied so that the checks below cannot pass on values from the haze case.
    VolumetricPassHandover() = {};
    device_.cmd().Clear();
    ASSERT_TRUE(Apply(scene, Inputs(true, true)));
    EXPECT_TRUE(out.shafts_ran);
    EXPECT_EQ(out.shaft_plane.texture, pass.shaft_b.texture);
    EXPECT_FLOAT_EQ(out.rows.vs0[0], 4.0f);
    EXPECT_FLOAT_EQ(out.rows.vs0[3], 0.6f);
    // The order of the steps: linearize the depth, march into shaft_a, then filter into shaft_b,
    // which is the plane handed over.
    EXPECT_EQ(DrawTargets(), (std::vector<const void*>{pass.linear_depth.texture,
                                                       pass.shaft_a.texture, pass.shaft_b.texture}));
    // A quarter of the output on each side: 1280 / 4 = 320 and 720 / 4 = 180.
    EXPECT_EQ(pass.shaft_size, (PostSize{320, 180}));
    // This frame's slice of the shadow constants at b1.
    const std::vector<NrhiCommand> b1 = device_.cmd().Of("SetConstantBuffer");
    ASSERT_EQ(b1.size(), 1u);
    EXPECT_EQ(b1[0].args[0], kHdrParamShadowConstants);
    EXPECT_EQ(b1[0].args[1], 768u);
    // Only the handed-over planes stay in shader read.
    std::map<const void*, std::uint64_t> states;
    // Follows every texture through its transitions. The state a transition leaves must be the one
    // the texture is in, starting from depth write for the scene depth and render target for the
    // pass's planes.
    for (const NrhiCommand& command : device_.cmd().Of("TransitionTexture")) {
      const void* texture = command.objects[0];
      if (!states.count(texture)) {
        states[texture] = static_cast<std::uint64_t>(
            texture == GpuState().output_targets.depth ? State::kDepthWrite : State::kRenderTarget);
      }
      EXPECT_EQ(states[texture], command.args[0]);
      states[texture] = command.args[1];
    }
    // shaft_a is only read by the filter step, so it is back in render target state at the end,
    // ready to be drawn into again.
    EXPECT_EQ(states[pass.shaft_a.texture], static_cast<std::uint64_t>(State::kRenderTarget));
    EXPECT_EQ(states[pass.shaft_b.texture], static_cast<std::uint64_t>(State::kPixelShaderRead));
    EXPECT_EQ(states[pass.linear_depth.texture],
              static_cast<std::uint64_t>(State::kPixelShaderRead));
    EXPECT_EQ(states[GpuState().output_targets.depth],
              static_cast<std::uint64_t>(State::kDepthWrite));
  }
}

TEST_F(VolumetricPassTest, ASingularViewProjectionSkipsTheMarchButPublishesRows) {
  PrepareFrame();
  FrameScene scene = ProjectedScene();
  // Column 2 feeds clip z. With it all zero the matrix has no inverse, which the march needs to
  // get from the screen back to the world.
  for (int i = 0; i < 4; ++i) scene.view_proj[i * 4 + 2] = 0.0f;  // a zero column
  qel::test::LogCapture log;
  ASSERT_TRUE(Apply(scene, Inputs(true, true)));
  const VolumetricHandover& out = VolumetricPassHandover();
  EXPECT_TRUE(out.rows_valid);
  EXPECT_FALSE(out.shafts_ran);
  EXPECT_FLOAT_EQ(out.rows.vs0[3], 0.0f);
  // The linearize draw remains, since the haze works without the inverse.
  EXPECT_EQ(DrawTargets().size(), 1u);
  EXPECT_EQ(log.Count("inv=false"), 1);
}

TEST_F(VolumetricPassTest, TheOcclusionPlaneIsReusedOnlyWhenItRanAtThisSize) {
  PrepareFrame();
  qel::test::ScopedSetting cull("sorvane_native_render_scene_occlusion_cull", "false");
  qel::test::ScopedSetting perf("sorvane_native_render_scene_perf_items", "false");
  nrhi::Viewport viewport;
  viewport.width = 1280;
  viewport.height = 720;
  nrhi::ScissorRect scissor;
  scissor.right = 1280;
  scissor.bottom = 720;
  State output_state = State::kGuestOutput;
  // Runs the real occlusion pass, so that a linear depth plane of the output's size exists to be
  // reused.
  ASSERT_TRUE(ApplySsaoPass(Context(), device_.cmd(), ProjectedScene(), viewport, scissor,
                            output_state));
  device_.cmd().Clear();
  qel::test::LogCapture log;
  ASSERT_TRUE(Apply(ProjectedScene(), Inputs(true, true), true));
  const nrhi::Texture* l = SsaoPassState().linear_depth.texture;
  EXPECT_EQ(VolumetricPassHandover().linear_depth.texture, l);
  // No linearize draw: the march and the tent only.
  EXPECT_EQ(DrawTargets().size(), 2u);
  // The pass's own plane is not even created while the other one serves.
  EXPECT_EQ(VolumetricPassState().linear_depth.texture, nullptr);
  EXPECT_EQ(log.Count("lin=ao"), 1);

  // The occlusion pass did not run this frame: the pass renders its own.
  VolumetricPassHandover() = {};
  device_.cmd().Clear();
  // The occlusion plane still exists from before, but it does not belong to this frame, so
  // existence alone is not enough for reuse.
  ASSERT_TRUE(Apply(ProjectedScene(), Inputs(true, true), false));
  EXPECT_NE(VolumetricPassHandover().linear_depth.texture, l);
  EXPECT_EQ(DrawTargets().size(), 3u);
}

TEST_F(VolumetricPassTest, ShaftPlanesFollowTheDivisor) {
  struct Row {
    PostSize output;
    std::int32_t divisor;
    PostSize plane;
  };
  // The division rounds up, and the divisor is held between 2 and 8. 1281 / 8 gives 161; divisor 1
  // acts as 2, giving 50 x 25; divisor 9 acts as 8, giving 13 x 7, where a true 9 would give 12 x
  // 6.
  const Row rows[] = {{{1281, 721}, 2, {641, 361}}, {{1281, 721}, 8, {161, 91}},
                      {{1, 1}, 4, {1, 1}},          {{100, 50}, 1, {50, 25}},
                      {{100, 50}, 9, {13, 7}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.divisor);
    EXPECT_EQ(ShaftPlaneSize(row.output, row.divisor), row.plane);
  }
}

TEST_F(VolumetricPassTest, TheDiagnosticLineComesOnCallsOneToFourAndEvery36000th) {
  PrepareFrame();
  const FrameScene scene = ProjectedScene();
  qel::test::LogCapture log;
  int lines_at_36000 = 0;
  for (int call = 1; call <= 36001; ++call) {
    // Emptied on each call so that the recorded commands do not pile up over 36001 rounds.
    device_.cmd().Clear();
    ASSERT_TRUE(Apply(scene, Inputs(false, true)));
    VolumetricPassHandover() = {};
    // Taken after call 35999, so the lines of calls 1 to 4 are there and the one of call 36000 is
    // still to come.
    if (call == 35999) lines_at_36000 = log.Count("native-scene: vol2 ");
  }
  EXPECT_EQ(lines_at_36000, 4);
  EXPECT_EQ(log.Count(spdlog::level::info, "native-scene: vol2 ", "core"), 5);
}

TEST_F(VolumetricPassTest, ABuildFailureIsStickyAndClassicModeNeverBuilds) {
  PrepareFrame();
  struct Row {
    NrhiObject kind;
    std::uint32_t index;
    const char* line;
  };
  // Shader 1, counted from 0, is the linearize pixel shader, and pipeline 2 is the third one.
  const Row rows[] = {
      {NrhiObject::kShader, 1, "native-scene: volumetric pipeline setup failed (shader compile)"},
      {NrhiObject::kPipeline, 2, "native-scene: volumetric pipeline setup failed (pso)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    // Clears the failure of the previous row, which would otherwise stop this row's build before
    // it reached the device.
    ResetRendererStores();
    PrepareFrame();
    // The failure is set on a second device, so PrepareFrame's HDR build on device_ is untouched
    // and the creation count starts at 0.
    qel::test::RecordingNrhiDevice other;
    other.FailCreation(row.kind, row.index);
    NativeGuestOutputRenderContext context = Context();
    context.device = &other;
    qel::test::LogCapture log;
    for (int frame = 0; frame < 3; ++frame) EXPECT_FALSE(EnsureVolumetricPipeline(context));
    EXPECT_EQ(log.Count(spdlog::level::err, row.line, "core"), 1);
    // All four shaders are tried even when the second fails, and the count stays at four over
    // three frames because later frames do not build again.
    EXPECT_EQ(other.CallCount("CreateShader"), 4u);
    EXPECT_EQ(other.CallCount("DestroyShader"), row.kind == NrhiObject::kShader ? 3u : 4u);
    // The pass is off: the frame goes on without rows.
    EXPECT_FALSE(Apply(ProjectedScene(), Inputs(true, true)));
    EXPECT_FALSE(VolumetricPassHandover().rows_valid);
  }
  // Classic mode builds nothing.
  ResetRendererStores();
  PrepareFrame();
  GpuState().hdr_mode = false;
  qel::test::RecordingNrhiDevice other;
  NativeGuestOutputRenderContext context = Context();
  context.device = &other;
  // A refusal in classic mode is not sticky; the same context builds below once HDR is back on.
  EXPECT_FALSE(EnsureVolumetricPipeline(context));
  EXPECT_TRUE(other.calls().empty());
  // The MSAA variant of the linearize entry follows the sample count.
  GpuState().hdr_mode = true;
  GpuState().msaa_samples = 4;
  ASSERT_TRUE(EnsureVolumetricPipeline(context));
  ASSERT_EQ(other.shader_descs().size(), 4u);
  EXPECT_EQ(other.shader_descs()[1].entry_point, "ps_vol_linearize");
  EXPECT_EQ(other.shader_descs()[1].defines, "VOL_MSAA=1");
  // The last shader is the bloom's upsampling filter, which the pass uses as its tent instead of
  // having its own.
  EXPECT_EQ(other.shader_descs()[3].entry_point, "ps_bloom_up");
  // The pipelines belong to the local device, so they are released while it still exists.
  DestroyVolumetricResources(other);
  GpuState().msaa_samples = 1;
}

TEST(InvertMatrixGaussJordanTest, InvertsTinyScalesThatInvertMatrix4x4Refuses) {
  // A general matrix: M * inverse is the identity.
  const float m[16] = {2, 1, 0, 0, 1, 3, 1, 0, 0, 1, 4, 1, 5, 0, 1, 2};
  float inverse[16];
  ASSERT_TRUE(InvertMatrixGaussJordan(m, inverse));
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      float sum = 0.0f;
      // Row r of m times column c of the inverse, both stored row by row.
      for (int k = 0; k < 4; ++k) sum += m[r * 4 + k] * inverse[k * 4 + c];
      EXPECT_NEAR(sum, r == c ? 1.0f : 0.0f, 1e-5f) << r << "," << c;
    }
  }
  // A zero first-column pivot is found by the row swap.
  const float swapped[16] = {0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  // This matrix swaps x and y, so it is its own inverse and elements 1 and 4 come back as 1.
  ASSERT_TRUE(InvertMatrixGaussJordan(swapped, inverse));
  EXPECT_FLOAT_EQ(inverse[1], 1.0f);
  EXPECT_FLOAT_EQ(inverse[4], 1.0f);

  // Each pivot is 1e-11, just above the 1e-12 limit, though the determinant is only about 1e-44.
  // Elimination judges one pivot at a time and so still succeeds.
  const float tiny[16] = {1e-11f, 0, 0, 0, 0, 1e-11f, 0, 0, 0, 0, 1e-11f, 0, 0, 0, 0, 1e-11f};
  ASSERT_TRUE(InvertMatrixGaussJordan(tiny, inverse));
  // Floats near 1e11 are 8192 apart, so a tolerance of 1e5 allows about twelve steps of rounding.
  EXPECT_NEAR(inverse[0], 1e11f, 1e5f);
  EXPECT_NEAR(inverse[15], 1e11f, 1e5f);
  Matrix tiny_matrix;
  std::copy_n(tiny, 16, tiny_matrix.m);
  Matrix refused;
  EXPECT_FALSE(InvertMatrix4x4(tiny_matrix, refused));

  // Below the 1e-12 pivot, and singular.
  const float tinier[16] = {1e-13f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  // The rest of column 0 is zero, so a row swap cannot find a larger pivot than 1e-13.
  EXPECT_FALSE(InvertMatrixGaussJordan(tinier, inverse));
  // Row 1 is twice row 0. Eliminating the first column leaves the second with no pivot.
  const float singular[16] = {1, 2, 3, 4, 2, 4, 6, 8, 0, 0, 1, 0, 0, 0, 0, 1};
  EXPECT_FALSE(InvertMatrixGaussJordan(singular, inverse));
}

}  // namespace
}  // namespace sorvane::native_scene::test
