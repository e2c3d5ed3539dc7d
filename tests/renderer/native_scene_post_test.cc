// The post-pass framework and the ambient-occlusion pass on the recording
// device: how pipeline setup fails and stays off, which frames skip the
// pass, the variants a key change rebuilds, the constants, the raster
// sizes, the order and states of the chain, and the occlusion grid's ring
// and consumer.

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "capture/stores/native_scene_settings.h"
#include "native_frame_fixture.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "renderer/frame_stats.h"
#include "renderer/native_scene_post.h"
#include "renderer/renderer_state.h"

namespace sorvane::native_scene::test {
namespace {

using qel::test::NrhiCommand;
using qel::test::NrhiObject;
using State = nrhi::ResourceState;

// Drives the occlusion pass on a device that records calls instead of running them, then reads the
// recorded commands, descriptors and log lines back. Most tests first call PrepareFrame, which
// stubs the pipeline steps and makes a depth target, then call Apply for one run of the pass. The
// frame tests go through PublishFrameScene and RenderScene instead. Pass state lives in globals
// reached through SsaoPassState and GpuState, so a test that loops over failure rows resets them
// at the start of each row, and the order of calls within a test matters.
bool AlwaysTrue(const NativeGuestOutputRenderContext&) { return true; }
// Each step reports success without making anything, so EnsurePipeline passes and creates no scene
// pipelines of its own. Tests hand over the address of this table, which is why it sits at
// namespace scope and not inside a test.
const PipelineSteps kNoSteps = {
    {AlwaysTrue, AlwaysTrue, AlwaysTrue, AlwaysTrue, AlwaysTrue, AlwaysTrue, AlwaysTrue},
    AlwaysTrue, AlwaysTrue, AlwaysTrue, AlwaysTrue, AlwaysTrue, AlwaysTrue};

// A projection the passes accept (m00 negative, as the game's is).
FrameScene ProjectedScene() {
  // Entries 0, 5, 11 and 14 are the ones the projection test spoils one at a time, so all four
  // must be acceptable here or that test would prove nothing.
  FrameScene scene;
  scene.proj[0] = -1.2f;
  scene.proj[5] = 2.0f;
  scene.proj[10] = 1.0f;
  scene.proj[11] = 1.0f;
  scene.proj[14] = -0.5f;
  // Each element gets its own value, so a partial or shifted copy shows: element 15 is 15.5, which
  // the grid test looks for in its slot.
  for (int i = 0; i < 16; ++i) scene.view_proj[i] = static_cast<float>(i) + 0.5f;
  scene.cam[0] = 1.0f;
  scene.cam[1] = 2.0f;
  scene.cam[2] = 3.0f;
  return scene;
}

// Recorded arguments are 64 bits wide, and a float constant sits in the low 32 as its bit pattern.
// The narrowing cast comes first because bit_cast needs both types to be the same size; a plain
// numeric conversion would turn the bits into a huge number.
float FloatArg(std::uint64_t bits) { return std::bit_cast<float>(static_cast<std::uint32_t>(bits)); }

// Shared helpers for running the pass once on the recording device and reading back what it
// recorded. Tests change settings through scoped objects, which restore them in reverse order, so
// an inner setting can override classic_ for its own scope.
class SsaoPassTest : public NativeFrameTest {
 protected:
  // Classic frames unless a test asks for HDR.
  qel::test::ScopedSetting classic_{"sorvane_native_render_scene_hdr", "false"};

  // The output view and a scene depth target, as the pipeline set leaves
  // them.
  void PrepareFrame() {
    // The stub table must be in place before EnsurePipeline, which would otherwise run the real
    // steps and add their shaders and pipelines to the counts.
    SetPipelineStepsForTesting(&kNoSteps);
    ASSERT_TRUE(EnsurePipeline(Context()));
    nrhi::TextureDesc depth;
    depth.width = 1280;
    depth.height = 720;
    depth.format = nrhi::Format::D32_FLOAT;
    GpuState().output_targets.depth = device_.CreateTexture(depth);
    // Counted across the clears: creation failures are scripted by index.
    views_before_ += device_.CallCount("CreateTextureView");
    textures_before_ += device_.CallCount("CreateTexture");
    // Both clears come last, so commands and call counts seen by a test start at the pass itself.
    // The scripted creation index does not restart with them, hence the two running totals.
    device_.cmd().Clear();
    device_.ClearRecords();
  }
  std::uint32_t views_before_ = 0;
  std::uint32_t textures_before_ = 0;

  // Runs the pass over a full 1280 by 720 output. output_state is both input and result: the
  // caller sets the state the output is in, and the pass writes back the state it leaves it in.
  bool Apply(const FrameScene& scene, State& output_state) {
    nrhi::Viewport viewport;
    viewport.width = 1280;
    viewport.height = 720;
    nrhi::ScissorRect scissor;
    scissor.right = 1280;
    scissor.bottom = 720;
    return ApplySsaoPass(Context(), device_.cmd(), scene, viewport, scissor, output_state);
  }

  // Plays every transition against the states it claims to start from;
  // returns the states at the end.
  std::map<const void*, std::uint64_t> PlayTransitions(State output_state) {
    // Seeds the states the textures hold when the pass begins: targets and grid as render targets,
    // depth writable, the output in the state the caller had before Apply. The caller must pass
    // that earlier state, not the one Apply wrote back. A texture that is not seeded reads as 0
    // from the map.
    std::map<const void*, std::uint64_t> states;
    const SsaoState& pass = SsaoPassState();
    for (const PostTarget* target : {&pass.linear_depth, &pass.plane_a, &pass.plane_b, &pass.luma}) {
      states[target->texture] = static_cast<std::uint64_t>(State::kRenderTarget);
    }
    states[pass.grid] = static_cast<std::uint64_t>(State::kRenderTarget);
    states[GpuState().output_targets.depth] = static_cast<std::uint64_t>(State::kDepthWrite);
    states[output_] = static_cast<std::uint64_t>(output_state);
    // Classic frames have no HDR plane, so it is seeded just when one exists.
    if (GpuState().hdr_plane) {
      states[GpuState().hdr_plane] = static_cast<std::uint64_t>(State::kRenderTarget);
    }
    for (const NrhiCommand& command : device_.cmd().Of("TransitionTexture")) {
      const void* texture = command.objects[0];
      // A mismatch is reported but the new state is still taken over, so one wrong transition does
      // not make the later ones of that texture fail as well.
      EXPECT_EQ(states[texture], command.args[0]) << "a transition from the wrong state";
      states[texture] = command.args[1];
    }
    return states;
  }

  // The colour targets of the draws, in order.
  std::vector<const void*> DrawTargets() {
    // A draw is credited to the last target bound before it, so two draws under one bind give the
    // same target twice. A draw before the first bind gives null, which no expected list contains.
    std::vector<const void*> targets;
    const void* bound = nullptr;
    for (const NrhiCommand& command : device_.cmd().commands()) {
      if (command.op == "SetRenderTargets") bound = command.objects[0];
      if (command.op == "Draw") targets.push_back(bound);
    }
    return targets;
  }

  // Entry points in creation order with the vertex stage left out, so the list lines up with the
  // per-entry defines checked elsewhere.
  std::vector<std::string> PixelEntries() const {
    std::vector<std::string> entries;
    for (const auto& desc : device_.shader_descs()) {
      if (desc.stage != nrhi::ShaderDesc::kStageVertex) entries.push_back(desc.entry_point);
    }
    return entries;
  }
};

// Scripts one failure per setup stage and checks the log line, the cleanup and that later calls
// give up at once.
TEST_F(SsaoPassTest, ASetupFailureLogsItsReasonOnceAndStaysOff) {
  struct Row {
    NrhiObject kind;
    // Zero-based count of creations of that kind. Shader 2 is the third one, after the vertex
    // shader and ps_linearize; pipeline 3 is the fourth, so three exist when it fails.
    std::uint32_t index;
    const char* line;
  };
  const Row rows[] = {
      {NrhiObject::kBindingLayout, 0, "native-scene: ssao pipeline setup failed (binding layout)"},
      {NrhiObject::kShader, 2, "native-scene: ssao pipeline setup failed (shader compile)"},
      {NrhiObject::kPipeline, 3, "native-scene: ssao pipeline setup failed (pso)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    // Clears the failure the previous row left behind; without it the second row would return
    // early and log nothing.
    ResetRendererState();
    qel::test::RecordingNrhiDevice device;
    device.FailCreation(row.kind, row.index);
    // The fixture's context is pointed at a device local to the row, so creation indices start at
    // 0 and the scripted failure does not reach device_.
    NativeGuestOutputRenderContext context = Context();
    context.device = &device;
    context.cmd = &device.cmd();
    qel::test::LogCapture log;
    EXPECT_FALSE(EnsureSsaoPipeline(context));
    EXPECT_EQ(log.Count(spdlog::level::err, row.line, "core"), 1);
    // What was made before the failure is destroyed again.
    EXPECT_EQ(device.CallCount("DestroyShader"),
              device.CallCount("CreateShader") - (row.kind == NrhiObject::kShader ? 1u : 0u));
    EXPECT_EQ(device.CallCount("DestroyPipeline"),
              row.kind == NrhiObject::kPipeline ? device.CallCount("CreateGraphicsPipeline") - 1
                                                : 0u);
    // The destroyed pipelines must not stay behind as dangling pointers in the global state.
    for (nrhi::Pipeline* pipeline : SsaoPassState().pipelines) EXPECT_EQ(pipeline, nullptr);

    // Neither another sample count nor HDR tries again.
    const std::size_t calls = device.calls().size();
    GpuState().msaa_samples = 4;
    EXPECT_FALSE(EnsureSsaoPipeline(context));
    GpuState().hdr_mode = true;
    EXPECT_FALSE(EnsureSsaoPipeline(context));
    // An unchanged call total shows that both retries returned before touching the device, not
    // merely that they failed again.
    EXPECT_EQ(device.calls().size(), calls);
    EXPECT_EQ(log.Count("ssao pipeline setup failed"), 1);
    // Puts sample count and HDR mode back to the values each row starts from.
    GpuState().msaa_samples = 1;
    GpuState().hdr_mode = false;
  }
}

// The variants depend on the sample count and the HDR mode. Checks the first build, that the same
// key costs no device call, and that each change of key replaces the whole set.
TEST_F(SsaoPassTest, KeyChangesRebuildTheirVariants) {
  qel::test::LogCapture log;
  ASSERT_TRUE(EnsureSsaoPipeline(Context()));
  EXPECT_EQ(PixelEntries(), (std::vector<std::string>{"ps_linearize", "ps_gtao", "ps_blur",
                                                      "ps_luma", "ps_composite", "ps_debug"}));
  ASSERT_EQ(device_.shader_descs().size(), 7u);
  EXPECT_EQ(device_.shader_descs()[0].entry_point, "vs_main");
  for (const auto& desc : device_.shader_descs()) EXPECT_EQ(desc.defines, "") << desc.entry_point;
  // Shaders are needed just while the pipelines are built, so all seven, one vertex and six pixel,
  // are gone once setup succeeds.
  EXPECT_EQ(device_.CallCount("DestroyShader"), 7u);
  EXPECT_EQ(log.Count(spdlog::level::info, "native-scene: ssao pipeline created (MSAA x1, classic)",
                      "core"),
            1);
  // The composite multiplies the colour by the source alpha and keeps alpha.
  const nrhi::GraphicsPipelineDesc& composite = device_.pipeline_descs()[kSsaoComposite];
  EXPECT_TRUE(composite.blend_enable);
  // With source colour weighted by zero and destination colour by source alpha, a stored colour of
  // 0.8 under an occlusion term of 0.5 becomes 0.4. Alpha takes zero of the source and all of the
  // destination, so it stays as it was.
  EXPECT_EQ(composite.src_color_blend, nrhi::GraphicsPipelineDesc::kBlendZero);
  EXPECT_EQ(composite.dst_color_blend, nrhi::GraphicsPipelineDesc::kBlendSrcAlpha);
  EXPECT_EQ(composite.src_alpha_blend, nrhi::GraphicsPipelineDesc::kBlendZero);
  EXPECT_EQ(composite.dst_alpha_blend, nrhi::GraphicsPipelineDesc::kBlendOne);
  EXPECT_EQ(composite.color_write_mask, 0x7);
  EXPECT_EQ(composite.color_format, nrhi::Format::RGB10A2_UNORM);
  EXPECT_EQ(device_.pipeline_descs()[kSsaoLinearize].color_format, nrhi::Format::R32_FLOAT);
  EXPECT_EQ(device_.pipeline_descs()[kSsaoGtao].color_format, nrhi::Format::R8_UNORM);

  // The same key reuses everything.
  const std::size_t calls = device_.calls().size();
  ASSERT_TRUE(EnsureSsaoPipeline(Context()));
  // No new device call of any kind, so the early return is taken before any creation or
  // destruction.
  EXPECT_EQ(device_.calls().size(), calls);

  struct Row {
    std::uint32_t samples;
    bool hdr;
    std::vector<std::string> defines;  // per pixel entry
    const char* line;
  };
  // Each row changes one half of the key from the state before it: samples from 1 to 4, then HDR
  // on, then samples back to 1. A key that ignored either half would skip a rebuild and fail here.
  // AO_MSAA reaches just the linearize entry, HDR just the occlusion and luma entries.
  const Row rows[] = {
      {4, false, {"AO_MSAA=1", "", "", "", "", ""}, "(MSAA x4, classic)"},
      {4, true, {"AO_MSAA=1", "HDR=1", "", "HDR=1", "", ""}, "(MSAA x4, HDR)"},
      {1, true, {"", "HDR=1", "", "HDR=1", "", ""}, "(MSAA x1, HDR)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    // Restarts the counts and descriptor lists, so the six destroyed pipelines and the defines
    // below belong to this row alone.
    device_.ClearRecords();
    GpuState().msaa_samples = row.samples;
    GpuState().hdr_mode = row.hdr;
    ASSERT_TRUE(EnsureSsaoPipeline(Context()));
    EXPECT_EQ(device_.CallCount("DestroyPipeline"), 6u);
    std::vector<std::string> defines;
    for (const auto& desc : device_.shader_descs()) {
      if (desc.stage != nrhi::ShaderDesc::kStageVertex) defines.push_back(desc.defines);
    }
    EXPECT_EQ(defines, row.defines);
    // The log is not cleared between rows, but the four key descriptions differ, so an earlier
    // build cannot satisfy this.
    EXPECT_TRUE(log.Contains(row.line));
    // The HDR composite and debug view draw into the HDR plane's format.
    EXPECT_EQ(device_.pipeline_descs()[kSsaoDebug].color_format,
              row.hdr ? nrhi::Format::RGBA16_FLOAT : nrhi::Format::RGB10A2_UNORM);
  }
}

// Spoils one projection entry at a time and expects the pass to decline before it records or
// creates anything.
TEST_F(SsaoPassTest, AProjectionOutsideTheContractSkipsThePassSilently) {
  PrepareFrame();
  struct Row {
    int index;
    float value;
  };
  // Entry 11 must be 1, and 0.999 is already too far off; the other three must not be zero.
  const Row rows[] = {{11, 0.999f}, {0, 0.0f}, {5, 0.0f}, {14, 0.0f}};
  // Starts after PrepareFrame, so lines logged while the frame was set up do not count against the
  // pass.
  qel::test::LogCapture log;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.index);
    FrameScene scene = ProjectedScene();
    scene.proj[row.index] = row.value;
    State output_state = State::kRenderTarget;
    EXPECT_FALSE(Apply(scene, output_state));
    EXPECT_TRUE(device_.cmd().commands().empty());
    // The projection is checked ahead of the pass's own pipeline setup, so a frame with an
    // unusable projection does not cost a shader compile.
    EXPECT_EQ(device_.CallCount("CreateShader"), 0u);
  }
  EXPECT_TRUE(log.lines().empty());
  // The control case: the untouched projection is accepted, so the refusals above come from the
  // one replaced entry.
  EXPECT_TRUE(PostProjectionUsable(ProjectedScene().proj));
}

TEST_F(SsaoPassTest, ConstantsFollowTheSettingsAndTheEnhancedLightingFactor) {
  struct Row {
    const char* enhanced;
    const char* strength;
    float factor;
  };
  // The first row has a strength of 1.5 but a factor of 0, because the strength counts only while
  // enhanced lighting is on.
  const Row rows[] = {
      {"false", "1.5", 0.0f}, {"true", "1.5", 1.5f}, {"true", "0.7", 0.7f}, {"true", "0.0", 0.0f}};
  qel::test::ScopedSetting intensity("sorvane_native_render_scene_ssao_intensity", "2.0");
  qel::test::ScopedSetting radius("sorvane_native_render_scene_ssao_radius", "1.5");
  qel::test::ScopedSetting protect("sorvane_native_render_scene_ssao_luma_protect", "0.5");
  const FrameScene scene = ProjectedScene();
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.enhanced) + " " + row.strength);
    // Scoped to the loop body, so both settings are restored before the next row sets its own.
    qel::test::ScopedSetting enhanced("sorvane_vr_enhanced_lighting", row.enhanced);
    qel::test::ScopedSetting strength("sorvane_vr_enhanced_lighting_strength", row.strength);
    EXPECT_FLOAT_EQ(EnhancedLightingFactor(), row.factor);
    const SsaoConstants c = MakeSsaoConstants(scene.proj, {640, 360});
    // Intensity grows by a tenth of the factor: with 2.0 and a factor of 1.5 it is 2.0 * 1.15 =
    // 2.3, with 0.7 it is 2.14, and with 0 it stays 2.0.
    EXPECT_FLOAT_EQ(c.p0[1], 2.0f * (1.0f + 0.1f * row.factor));
    EXPECT_FLOAT_EQ(c.p0[0], 1.5f);
    EXPECT_FLOAT_EQ(c.p0[2], 150.0f);
    EXPECT_FLOAT_EQ(c.p0[3], 0.01f);
    EXPECT_FLOAT_EQ(c.p1[0], 1.0f);
    EXPECT_FLOAT_EQ(c.p1[1], 0.0f);
    EXPECT_FLOAT_EQ(c.p1[2], 0.5f);
    EXPECT_FLOAT_EQ(c.size[0], 640.0f);
    // The size vector starts with the raster's width and ends with the reciprocal of its height,
    // here 640 and 1/360. It follows the raster passed in, not the output.
    EXPECT_FLOAT_EQ(c.size[3], 1.0f / 360.0f);
    EXPECT_FLOAT_EQ(c.proj[0], 1.2f);  // the absolute value
    EXPECT_FLOAT_EQ(c.proj[1], 2.0f);
    EXPECT_FLOAT_EQ(c.proj[2], 1.0f);
    EXPECT_FLOAT_EQ(c.proj[3], -0.5f);
  }
  // The setting's range stops at 1.5; a stored value beyond it (a stronger
  // preset) still acts as 1.5, and a negative one as 0.
  qel::test::ScopedSetting enhanced("sorvane_vr_enhanced_lighting", "true");
  const struct {
    double stored;
    float factor;
  } stored_rows[] = {{2.0, 1.5f}, {-1.0, 0.0f}};
  for (const auto& row : stored_rows) {
    // Stored straight into the flag because the row needs a value outside the setting's range. The
    // limit is thus applied when the factor is read: 2.0 gives 1.5 and an intensity of 2.3, -1.0
    // gives 0 and an intensity of 2.0.
    QEL_FLAG(sorvane_vr_enhanced_lighting_strength).store(row.stored);
    EXPECT_FLOAT_EQ(EnhancedLightingFactor(), row.factor) << row.stored;
    EXPECT_FLOAT_EQ(MakeSsaoConstants(scene.proj, {640, 360}).p0[1],
                    2.0f * (1.0f + 0.1f * row.factor));
  }
  // The direct store has no scoped object to undo it, so without this reset the last row's -1.0
  // would remain for later tests in the same process.
  qel::cvar::ResetToDefault("sorvane_vr_enhanced_lighting_strength");
}

// Renders whole frames and uses positions in the command list to show where the chain runs among
// the timestamp buckets, and that debug mode 4 or the pass's own setting keeps it out.
TEST_F(SsaoPassTest, TheFrameRunsTheChainUnderBucketFiveUnlessTheDepthTestIsOff) {
  qel::test::ScopedSetting native("sorvane_native_render_scene", "true");
  KeepGuestMemoryBase();
  struct Row {
    const char* debug;
    const char* ssao;
    bool runs;
  };
  const Row rows[] = {{"0", "true", true}, {"4", "true", false}, {"0", "false", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("debug ") + row.debug + " ssao " + row.ssao);
    qel::test::ScopedSetting debug("sorvane_native_render_scene_debug", row.debug);
    qel::test::ScopedSetting enabled("sorvane_native_render_scene_ssao", row.ssao);
    FrameScene scene = ProjectedScene();
    scene.items.resize(1);
    PublishFrameScene(std::move(scene));
    // Drops the previous row's commands; the positions collected below must all come from one
    // frame.
    device_.cmd().Clear();
    ASSERT_TRUE(RenderScene(Context(), nullptr));
    // Where buckets 4 to 8 begin, and where the chain binds its layout.
    std::vector<std::size_t> bucket_at(11, 0);
    std::vector<std::size_t> layout_at;
    const std::vector<NrhiCommand>& commands = device_.cmd().commands();
    // Records the position of each bucket marker, the last one if a bucket is set twice. The null
    // check on the layout keeps a pass that was never set up from matching a bind whose object is
    // null.
    for (std::size_t i = 0; i < commands.size(); ++i) {
      if (commands[i].op == "SetGpuTimestampBucket") bucket_at[commands[i].args[0]] = i;
      if (commands[i].op == "SetBindingLayout" && SsaoPassState().layout &&
          commands[i].objects[0] == SsaoPassState().layout) {
        layout_at.push_back(i);
      }
    }
    // Markers that were never recorded keep position 0, so the strict order also proves that
    // buckets 5 to 8 were present.
    for (int bucket = 4; bucket < 8; ++bucket) EXPECT_LT(bucket_at[bucket], bucket_at[bucket + 1]);
    if (row.runs) {
      // One bind serves the whole chain. This is an ASSERT because the next two lines read element
      // 0.
      ASSERT_EQ(layout_at.size(), 1u);
      EXPECT_GT(layout_at[0], bucket_at[5]);
      EXPECT_LT(layout_at[0], bucket_at[6]);
      // The scene layout is bound again for the layers after the passes.
      bool rebound = false;
      // Looks between the markers of buckets 8 and 9. If bucket 9 were missing its position would
      // be 0, the loop would not run and the check below would fail.
      for (std::size_t i = bucket_at[8]; i < bucket_at[9]; ++i) {
        rebound = rebound || (commands[i].op == "SetBindingLayout" &&
                              commands[i].objects[0] == GpuState().scene_layout);
      }
      EXPECT_TRUE(rebound);
    } else {
      EXPECT_TRUE(layout_at.empty());
    }
  }
}

// Fails the pass's shader setup inside a real frame: the frame must still succeed, log one line,
// and not try the pass's shaders again when the sample count changes.
TEST_F(SsaoPassTest, AFailedSetupLeavesTheFrameGoingOnWithoutThePass) {
  qel::test::ScopedSetting native("sorvane_native_render_scene", "true");
  KeepGuestMemoryBase();
  // Builds a new scene on each call, since publishing moves the scene away.
  const auto frame = [&] {
    FrameScene scene = ProjectedScene();
    scene.items.resize(1);
    PublishFrameScene(std::move(scene));
    return RenderScene(Context(), nullptr);
  };
  {
    // The pipeline set builds its own first.
    qel::test::ScopedSetting off("sorvane_native_render_scene_ssao", "false");
    ASSERT_TRUE(frame());
  }
  // The frame's own shaders exist by now, so the next shader is the pass's vertex shader and the
  // one after it, at count + 1, is its first pixel shader. Without the warm-up frame the index
  // would fall on one of the frame's shaders and test something else.
  device_.FailCreation(NrhiObject::kShader, device_.CallCount("CreateShader") + 1);
  qel::test::LogCapture log;
  ASSERT_TRUE(frame());
  EXPECT_EQ(log.Count(spdlog::level::err,
                      "native-scene: ssao pipeline setup failed (shader compile)", "core"),
            1);
  // Another sample count rebuilds the frame's pipelines but not this pass.
  qel::test::ScopedSetting msaa("sorvane_native_render_scene_msaa", "2");
  // Taken before the sample count change takes effect, so it later marks where the rebuilt shaders
  // begin in the descriptor list.
  const std::uint32_t shaders = device_.CallCount("CreateShader");
  ASSERT_TRUE(frame());
  EXPECT_TRUE(GpuState().msaa_samples == 2);
  EXPECT_GT(device_.CallCount("CreateShader"), shaders);
  const auto& descs = device_.shader_descs();
  // The failed creation must have left a descriptor too, otherwise the count taken above would not
  // be a valid index into this list.
  ASSERT_EQ(descs.size(), device_.CallCount("CreateShader"));
  for (std::size_t i = shaders; i < descs.size(); ++i) {
    EXPECT_NE(descs[i].name, "ssao.hlsl") << descs[i].entry_point;
  }
  EXPECT_EQ(log.Count("ssao pipeline setup failed"), 1);
}

// Needs no device. Halving rounds up, so 1921 by 1081 gives 961 by 541, and a 1 by 1 output keeps
// a 1 by 1 raster where plain division would give an empty one.
TEST(SsaoRaster, HalfResolutionRoundsUpAndFullKeepsTheOutput) {
  struct Row {
    PostSize output;
    bool full;
    PostSize raster;
  };
  const Row rows[] = {
      {{1921, 1081}, false, {961, 541}},
      {{1, 1}, false, {1, 1}},
      {{1280, 720}, false, {640, 360}},
      {{1921, 1081}, true, {1921, 1081}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.output.width) + (row.full ? " full" : " half"));
    EXPECT_EQ(OcclusionRasterSize(row.output, row.full), row.raster);
  }
}

// Checks one classic run from sizes to final states, then the debug view and a change of raster on
// the same targets.
TEST_F(SsaoPassTest, TheClassicChainDrawsInOrderAndLeavesItsTargetsAtRest) {
  PrepareFrame();
  // The output starts out readable rather than as a render target, so the pass has to transition
  // it before the composite and report the new state.
  State output_state = State::kPixelShaderRead;
  ASSERT_TRUE(Apply(ProjectedScene(), output_state));
  const SsaoState& pass = SsaoPassState();
  EXPECT_EQ(output_state, State::kRenderTarget);
  EXPECT_EQ(pass.raster, (PostSize{640, 360}));
  EXPECT_EQ(pass.output, (PostSize{1280, 720}));
  // Linear depth keeps the full output width while the occlusion planes take the half-size raster.
  EXPECT_EQ(pass.linear_depth.texture->GetWidth(), 1280u);
  EXPECT_EQ(pass.linear_depth.texture->GetFormat(), nrhi::Format::R32_FLOAT);
  EXPECT_EQ(pass.plane_a.texture->GetWidth(), 640u);
  EXPECT_EQ(pass.luma.texture->GetFormat(), nrhi::Format::R8_UNORM);
  // Linearize, luma, occlusion, two blurs, composite, then the grid
  // (occlusion culling is on by default).
  EXPECT_EQ(DrawTargets(),
            (std::vector<const void*>{pass.linear_depth.texture, pass.luma.texture,
                                      pass.plane_a.texture, pass.plane_b.texture,
                                      pass.plane_a.texture, output_, pass.grid}));
  // Takes the state the output had before Apply; output_state itself has been overwritten by now.
  std::map<const void*, std::uint64_t> states = PlayTransitions(State::kPixelShaderRead);
  for (const void* texture : {static_cast<const void*>(pass.linear_depth.texture),
                              static_cast<const void*>(pass.plane_a.texture),
                              static_cast<const void*>(pass.plane_b.texture),
                              static_cast<const void*>(pass.luma.texture),
                              static_cast<const void*>(pass.grid),
                              static_cast<const void*>(output_)}) {
    EXPECT_EQ(states[texture], static_cast<std::uint64_t>(State::kRenderTarget));
  }
  EXPECT_EQ(states[GpuState().output_targets.depth],
            static_cast<std::uint64_t>(State::kDepthWrite));
  // The composite has already used the occlusion here, so no plane is handed on to a later pass.
  EXPECT_FALSE(pass.occlusion_plane_ready);
  // The second blur runs along y.
  bool vertical = false;
  // Each matching block overwrites the flag, so it ends up describing the last one, the second
  // blur. Its direction is the first two constants, expected to be (0, 1).
  for (const NrhiCommand& command : device_.cmd().Of("SetRootConstants")) {
    if (command.args[1] == 2 && command.args[2] == 12) {
      vertical = FloatArg(command.args[3]) == 0.0f && FloatArg(command.args[4]) == 1.0f;
    }
  }
  EXPECT_TRUE(vertical);

  // The debug setting draws the term in place of the composite.
  {
    qel::test::ScopedSetting debug("sorvane_native_render_scene_ssao_debug", "true");
    device_.cmd().Clear();
    ASSERT_TRUE(Apply(ProjectedScene(), output_state));
    // Follows both the bound pipeline and the bound target, since the output is what tells the
    // debug draw from the others. Exactly one entry shows that the debug view replaced the
    // composite rather than being added to it.
    const void* pipeline = nullptr;
    std::vector<const void*> output_pipelines;
    const void* bound_target = nullptr;
    for (const NrhiCommand& command : device_.cmd().commands()) {
      if (command.op == "SetRenderTargets") bound_target = command.objects[0];
      if (command.op == "SetPipeline") pipeline = command.objects[0];
      if (command.op == "Draw" && bound_target == output_) output_pipelines.push_back(pipeline);
    }
    EXPECT_EQ(output_pipelines, (std::vector<const void*>{pass.pipelines[kSsaoDebug]}));
  }

  // A raster change (full resolution) makes the targets again.
  qel::test::ScopedSetting full("sorvane_native_render_scene_ssao_full_res", "true");
  // The key for the pipelines is the same but the raster grows from 640 by 360 to 1280 by 720, so
  // planes kept from the earlier run would have the wrong size.
  ASSERT_TRUE(Apply(ProjectedScene(), output_state));
  EXPECT_EQ(SsaoPassState().raster, (PostSize{1280, 720}));
  EXPECT_EQ(SsaoPassState().plane_a.texture->GetWidth(), 1280u);
}

// In HDR the occlusion is not multiplied into the output. Plane A is left readable with a flag
// raised, and the output must be neither drawn to nor transitioned.
TEST_F(SsaoPassTest, TheHdrChainLeavesPlaneAForTheToneMapAndTheOutputAlone) {
  // Set before PrepareFrame because EnsurePipeline is what turns the setting into hdr_mode.
  qel::test::ScopedSetting hdr("sorvane_native_render_scene_hdr", "true");
  PrepareFrame();
  ASSERT_TRUE(GpuState().hdr_mode);
  // Without its scene plane an HDR frame has nothing for the pass, which
  // stays ready for the next frame.
  State no_plane_state = State::kGuestOutput;
  EXPECT_FALSE(Apply(ProjectedScene(), no_plane_state));
  EXPECT_FALSE(SsaoPassState().setup_failed);
  EXPECT_TRUE(device_.cmd().Of("Draw").empty());

  // The stubbed pipeline steps make no HDR plane, so the test supplies the texture and its view.
  nrhi::TextureDesc plane;
  plane.width = 1280;
  plane.height = 720;
  plane.format = nrhi::Format::RGBA16_FLOAT;
  GpuState().hdr_plane = device_.CreateTexture(plane);
  GpuState().hdr_plane_view = device_.CreateTextureView(GpuState().hdr_plane, {});
  device_.cmd().Clear();
  // Takes the grid draw out, leaving linearize, luma, occlusion and two blurs: five draws.
  qel::test::ScopedSetting cull("sorvane_native_render_scene_occlusion_cull", "false");
  State output_state = State::kGuestOutput;
  ASSERT_TRUE(Apply(ProjectedScene(), output_state));
  const SsaoState& pass = SsaoPassState();
  EXPECT_EQ(output_state, State::kGuestOutput);
  EXPECT_TRUE(pass.occlusion_plane_ready);
  const std::vector<const void*> targets = DrawTargets();
  EXPECT_EQ(targets.size(), 5u);  // no composite, no grid
  for (const void* target : targets) EXPECT_NE(target, output_);
  std::map<const void*, std::uint64_t> states = PlayTransitions(State::kGuestOutput);
  // Plane A is the one target that does not end as a render target, because it is still to be
  // read.
  EXPECT_EQ(states[pass.plane_a.texture], static_cast<std::uint64_t>(State::kPixelShaderRead));
  EXPECT_EQ(states[GpuState().hdr_plane], static_cast<std::uint64_t>(State::kRenderTarget));
  EXPECT_EQ(states[output_], static_cast<std::uint64_t>(State::kGuestOutput));
  // The flag stays up until it is cleared explicitly; left set, it would vouch for a plane from an
  // earlier frame.
  ClearOcclusionPlaneReady();
  EXPECT_FALSE(SsaoPassState().occlusion_plane_ready);
}

// Unlike a pipeline setup failure, a target or depth view that cannot be made marks the pass as
// failed without logging.
TEST_F(SsaoPassTest, ATargetOrDepthViewFailureTurnsThePassOffWithoutALine) {
  PrepareFrame();
  qel::test::LogCapture log;
  struct Row {
    NrhiObject kind;
    std::uint32_t offset;  // past what the frame made before
    const char* what;
  };
  // The pass makes L, A, B, Y (a view after each), then the depth view.
  const Row rows[] = {{NrhiObject::kTexture, 2, "plane B"},
                      {NrhiObject::kTextureView, 4, "scene depth view"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Drops the failure mark and the targets of the previous row. PrepareFrame then runs again on
    // the same device, adding to the totals of earlier creations.
    ResetRendererStores();
    PrepareFrame();
    // An existing depth view would be reused and the scripted view failure would never be reached.
    GpuState().output_targets.post_depth_views[0] = nullptr;
    // Failure indices count from the device's first creation, while CallCount restarts at each
    // ClearRecords, so the base is the saved total plus what was made since. Texture base + 2 is
    // then the third target, and view base + 4 is the view after those of the four targets.
    const std::uint32_t base = row.kind == NrhiObject::kTexture
                                   ? textures_before_ + device_.CallCount("CreateTexture")
                                   : views_before_ + device_.CallCount("CreateTextureView");
    device_.FailCreation(row.kind, base + row.offset);
    log.Clear();
    State output_state = State::kRenderTarget;
    EXPECT_FALSE(Apply(ProjectedScene(), output_state));
    EXPECT_TRUE(SsaoPassState().setup_failed);
    device_.cmd().Clear();
    EXPECT_FALSE(Apply(ProjectedScene(), output_state));
    // The second attempt stops before recording anything, so a failed pass costs later frames no
    // commands.
    EXPECT_TRUE(device_.cmd().commands().empty());
    EXPECT_EQ(log.Count("ssao pipeline setup failed"), 0);
    EXPECT_EQ(log.Count(spdlog::level::err, ""), 0);
  }
}

class OcclusionGridTest : public SsaoPassTest {
 protected:
  // A copy into a readback buffer is recorded once per grid drawn, so the size of this list tells
  // whether the grid ran.
  std::vector<NrhiCommand> GridCopies() { return device_.cmd().Of("CopyTextureToBuffer"); }
};

// Steps the ring of two readback slots by hand, using submission numbers to say which copies the
// GPU has finished.
TEST_F(OcclusionGridTest, SlotsAlternateOnlyOnFramesThatDrewTheGrid) {
  PrepareFrame();
  State output_state = State::kRenderTarget;
  const FrameScene scene = ProjectedScene();
  // The pass stamps its slot with the current submission. A slot counts as finished when the
  // completed number is greater than its stamp, so with 9 completed the copy made under 10 is
  // still pending.
  device_.SetCurrentSubmission(10);
  device_.SetCompletedSubmission(9);
  ASSERT_TRUE(Apply(scene, output_state));
  const SsaoState& pass = SsaoPassState();
  ASSERT_EQ(GridCopies().size(), 1u);
  EXPECT_EQ(GridCopies()[0].objects[0], pass.slots[0].buffer);
  EXPECT_EQ(GridCopies()[0].args[1], kGridRowPitch);
  EXPECT_EQ(device_.buffer_descs().back().size, kGridReadbackBytes);
  EXPECT_EQ(device_.buffer_descs().back().memory, nrhi::MemoryKind::kReadback);
  EXPECT_TRUE(pass.slots[0].ready.load());
  EXPECT_EQ(pass.slots[0].submission, 10u);
  // The slot keeps the camera and matrix of the frame that drew the grid, since the result is read
  // in a later frame when the scene may have moved.
  EXPECT_EQ(pass.slots[0].cam[2], 3.0f);
  EXPECT_EQ(pass.slots[0].view_proj[15], 15.5f);
  // Moves on only after a copy was recorded; this is the slot the next grid will use.
  EXPECT_EQ(pass.slot, 1u);

  device_.cmd().Clear();
  device_.SetCurrentSubmission(11);
  ASSERT_TRUE(Apply(scene, output_state));
  ASSERT_EQ(GridCopies().size(), 1u);
  EXPECT_EQ(GridCopies()[0].objects[0], pass.slots[1].buffer);
  EXPECT_EQ(pass.slot, 0u);

  // Slot 0's copy (submission 10) is not finished while 10 is the
  // completed number: the grid skips the frame and the slot stays due.
  device_.cmd().Clear();
  device_.SetCurrentSubmission(12);
  device_.SetCompletedSubmission(10);
  // The pass still succeeds: only the grid gives up its turn, rather than waiting or overwriting a
  // buffer the GPU may still write.
  ASSERT_TRUE(Apply(scene, output_state));
  EXPECT_TRUE(GridCopies().empty());
  EXPECT_EQ(pass.slot, 0u);
  EXPECT_EQ(pass.slots[0].submission, 10u);

  device_.cmd().Clear();
  // 11 is greater than slot 0's stamp of 10, so the slot is free again and takes the current
  // submission, 12.
  device_.SetCompletedSubmission(11);
  ASSERT_TRUE(Apply(scene, output_state));
  ASSERT_EQ(GridCopies().size(), 1u);
  EXPECT_EQ(pass.slots[0].submission, 12u);
  EXPECT_EQ(pass.slot, 1u);

  // With neither culling nor per-item profiling the grid is not drawn.
  qel::test::ScopedSetting cull("sorvane_native_render_scene_occlusion_cull", "false");
  device_.cmd().Clear();
  // Slot 1 was stamped 11, so 20 makes it free. The missing copy below is then due to the setting
  // and not to a busy slot.
  device_.SetCompletedSubmission(20);
  ASSERT_TRUE(Apply(scene, output_state));
  EXPECT_TRUE(GridCopies().empty());
  // Profiling alone brings the grid back while culling stays off.
  qel::test::ScopedSetting perf("sorvane_native_render_scene_perf_items", "true");
  ASSERT_TRUE(Apply(scene, output_state));
  EXPECT_EQ(GridCopies().size(), 1u);
}

// Fills both slots, then follows the reader through nothing finished, newest first, an outdated
// slot, a reused slot and expiry by age.
TEST_F(OcclusionGridTest, TheConsumerTakesTheNewestFinishedSlotAndDropsAStaleGrid) {
  PrepareFrame();
  State output_state = State::kRenderTarget;
  FrameScene scene = ProjectedScene();
  device_.SetCompletedSubmission(0);
  device_.SetCurrentSubmission(5);
  ASSERT_TRUE(Apply(scene, output_state));
  // Marks the second frame, so the camera stored in the grid tells which slot it came from.
  scene.cam[0] = 7.0f;
  device_.SetCurrentSubmission(6);
  ASSERT_TRUE(Apply(scene, output_state));
  const SsaoState& pass = SsaoPassState();
  // Fill both readbacks as the GPU copies would: row r, column c holds
  // slot * 100000 + r * 1000 + c; the padding after 160 floats is junk.
  for (int s = 0; s < 2; ++s) {
    // The pass sees this memory as read-only; the test writes it in the GPU's place, because the
    // recording device only notes the copy.
    auto* bytes = const_cast<std::uint8_t*>(pass.slots[s].mapped);
    // Bytes of 0xFF read as NaN, which equals nothing, so a reader that ran into the row padding
    // would fail the comparisons.
    std::memset(bytes, 0xFF, kGridReadbackBytes);
    for (std::uint32_t r = 0; r < kGridHeight; ++r) {
      for (std::uint32_t c = 0; c < kGridWidth; ++c) {
        // The largest value, 189159, is well below 2^24, so each one is exact as a float and can
        // be compared with EXPECT_EQ.
        const float value = s * 100000.0f + r * 1000.0f + c;
        std::memcpy(bytes + r * kGridRowPitch + c * 4, &value, 4);
      }
    }
  }
  OcclusionGrid& grid = SceneOcclusionGrid();
  // Nothing finished yet.
  EXPECT_FALSE(ConsumeOcclusionGrid(device_, 100));
  EXPECT_FALSE(grid.valid);

  // Greater than both stamps, 5 and 6, so both slots are finished and the reader has to choose the
  // newer one, slot 1.
  device_.SetCompletedSubmission(7);
  ASSERT_TRUE(ConsumeOcclusionGrid(device_, 100));
  EXPECT_TRUE(grid.valid);
  EXPECT_EQ(grid.built_frame, 100u);
  EXPECT_EQ(grid.cam[0], 7.0f);
  EXPECT_EQ(grid.cells[0], 100000.0f);
  // The grid is packed without padding: row 89, column 159 is its last cell and must hold 189159.
  // Reading rows at 160 floats instead of the readback pitch would give another value.
  EXPECT_EQ(grid.cells[89 * 160 + 159], 100000.0f + 89000.0f + 159.0f);
  EXPECT_FALSE(pass.slots[1].ready.load());
  // The older slot never replaces the newer grid; it is let go.
  EXPECT_FALSE(ConsumeOcclusionGrid(device_, 101));
  EXPECT_EQ(grid.cam[0], 7.0f);
  EXPECT_FALSE(pass.slots[0].ready.load());

  // A later frame's slot is taken again.
  device_.SetCurrentSubmission(8);
  ASSERT_TRUE(Apply(scene, output_state));
  device_.SetCompletedSubmission(9);
  // Slot 0 was stamped 8 this time, so 9 finishes it. Its memory still holds the pattern written
  // above, and cell 161 is row 1, column 1: 1000 + 1.
  ASSERT_TRUE(ConsumeOcclusionGrid(device_, 102));
  EXPECT_EQ(grid.built_frame, 102u);
  EXPECT_EQ(grid.cells[161], 1001.0f);  // slot 0's rows

  // Kept for 240 frames without new data, then dropped.
  EXPECT_FALSE(ConsumeOcclusionGrid(device_, 102 + kGridMaxAgeFrames));
  // Age counts from built_frame, 102. At frame 342 it is exactly 240 and the grid is kept; at 343
  // it is 241 and the grid is dropped. Both calls return false, so valid is what tells them apart.
  EXPECT_TRUE(grid.valid);
  EXPECT_FALSE(ConsumeOcclusionGrid(device_, 103 + kGridMaxAgeFrames));
  EXPECT_FALSE(grid.valid);
}

// The grid is an extra on top of the pass: when its pipeline or readback buffer cannot be made,
// occlusion itself must carry on.
TEST_F(OcclusionGridTest, AGridCreationFailureTurnsOnlyTheGridOff) {
  struct Row {
    NrhiObject kind;
    const char* line;
  };
  const Row rows[] = {
      {NrhiObject::kPipeline,
       "native-scene: occlusion-grid PSO creation failed - occluded-item attribution disabled"},
      {NrhiObject::kBuffer,
       "native-scene: occlusion-grid readback creation failed - occluded-item attribution "
       "disabled"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    ResetRendererState();
    qel::test::RecordingNrhiDevice device;
    // The output has to come from the row's own device, like the depth target, so that no object
    // of device_ is mixed in.
    nrhi::Texture* output = device.MakeOutputTexture(1280, 720, nrhi::Format::RGB10A2_UNORM);
    NativeGuestOutputRenderContext context = Context();
    context.device = &device;
    context.cmd = &device.cmd();
    context.output = output;
    SetPipelineStepsForTesting(&kNoSteps);
    ASSERT_TRUE(EnsurePipeline(context));
    nrhi::TextureDesc depth;
    depth.width = 1280;
    depth.height = 720;
    depth.format = nrhi::Format::D32_FLOAT;
    GpuState().output_targets.depth = device.CreateTexture(depth);
    // Builds the pass's own pipelines ahead of time, so the scripted failure falls on the grid's
    // pipeline and not on one of these.
    ASSERT_TRUE(EnsureSsaoPipeline(context));
    // The grid's is the next creation of the kind.
    device.FailCreation(row.kind, row.kind == NrhiObject::kPipeline
                                      ? device.CallCount("CreateGraphicsPipeline")
                                      : device.CallCount("CreateBuffer"));
    qel::test::LogCapture log;
    nrhi::Viewport viewport;
    nrhi::ScissorRect scissor;
    State output_state = State::kRenderTarget;
    EXPECT_TRUE(ApplySsaoPass(context, device.cmd(), ProjectedScene(), viewport, scissor,
                              output_state));
    // The failure is kept in a flag of its own, apart from setup_failed, which would turn off the
    // whole pass.
    EXPECT_TRUE(SsaoPassState().grid_off);
    EXPECT_FALSE(SsaoPassState().setup_failed);
    EXPECT_EQ(log.Count(spdlog::level::warn, row.line, "core"), 1);
    // Occlusion goes on without the grid, and without another line.
    device.cmd().Clear();
    EXPECT_TRUE(ApplySsaoPass(context, device.cmd(), ProjectedScene(), viewport, scissor,
                              output_state));
    EXPECT_TRUE(device.cmd().Of("CopyTextureToBuffer").empty());
    // The classic chain without the grid: linearize, luma, occlusion, two blurs and the composite.
    EXPECT_EQ(device.cmd().Of("Draw").size(), 6u);
    EXPECT_EQ(log.Count("occlusion-grid"), 1);
    // The global state still holds objects of this row's device, which goes away at the end of the
    // iteration, so it is reset while the device is alive.
    ResetRendererState();
  }
}

}  // namespace
}  // namespace sorvane::native_scene::test
