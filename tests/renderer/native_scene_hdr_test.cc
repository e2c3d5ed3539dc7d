// Bloom and the tone map on the recording device: the chain's sizes and its
// allocation failure, the constants and their enhanced-lighting scaling,
// the sticky build failure that leaves the classic path, and the tone
// map's inputs and hand-back of every plane it was given.

#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <string>
#include <vector>

#include "native_frame_fixture.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "renderer/native_scene_hdr.h"
#include "renderer/native_scene_volumetric.h"

namespace sorvane::native_scene::test {
namespace {

using qel::test::NrhiCommand;
using qel::test::NrhiObject;
using State = nrhi::ResourceState;

// Reports success and builds nothing, which leaves EnsureHdrPipeline as the one real step in the
// table below.
bool AlwaysTrue(const NativeGuestOutputRenderContext&) { return true; }
// Every step but the HDR build stands aside.
const PipelineSteps kHdrOnlySteps = {
    {AlwaysTrue, AlwaysTrue, AlwaysTrue, AlwaysTrue, AlwaysTrue, AlwaysTrue, AlwaysTrue},
    AlwaysTrue, AlwaysTrue, AlwaysTrue, AlwaysTrue, AlwaysTrue, EnsureHdrPipeline};

// The recorder keeps arguments as 64-bit integers, with a float's bit pattern in the low 32 bits.
// A numeric cast would turn 1.0f into 1065353216, so the bits are reinterpreted instead.
float FloatArg(std::uint64_t bits) { return std::bit_cast<float>(static_cast<std::uint32_t>(bits)); }

// The 32 floats of a SetRootConstants command at b0.
std::vector<float> Constants(const NrhiCommand& command) {
  // The first three arguments are not constants, and the first of them is the parameter number
  // that Last() checks. A full set of 32 floats therefore has 35 arguments.
  std::vector<float> values;
  for (std::size_t i = 3; i < command.args.size(); ++i) values.push_back(FloatArg(command.args[i]));
  return values;
}

// Drives ApplyHdrPost on its own: PrepareFrame builds the pipelines and planes, Apply runs one
// pass, and Last reads back what the final draw saw.
class HdrPassTest : public NativeFrameTest {
 protected:
  // Fixture members are constructed before SetUp runs and destroyed after TearDown, so both
  // settings cover the state resets as well as the test body.
  qel::test::ScopedSetting hdr_{"sorvane_native_render_scene_hdr", "true"};
  qel::test::ScopedSetting enhanced_{"sorvane_vr_enhanced_lighting", "false"};

  PostTarget MakeTarget(std::uint32_t width, std::uint32_t height, nrhi::Format format) {
    nrhi::TextureDesc desc;
    desc.width = width;
    desc.height = height;
    desc.format = format;
    PostTarget target;
    target.texture = device_.CreateTexture(desc);
    target.view = device_.CreateTextureView(target.texture, {});
    return target;
  }

  // The HDR families built (the other steps stand aside), with the HDR
  // plane and the white view the pipeline set would have made.
  void PrepareFrame() {
    // The table has to be in place before EnsurePipeline, which would otherwise run the full set
    // of steps. A fatal assertion here leaves this helper alone; the calling test goes on.
    SetPipelineStepsForTesting(&kHdrOnlySteps);
    ASSERT_TRUE(EnsurePipeline(Context()));
    ASSERT_TRUE(GpuState().hdr_mode);
    const PostTarget plane = MakeTarget(1280, 720, nrhi::Format::R11G11B10_FLOAT);
    GpuState().hdr_plane = plane.texture;
    GpuState().hdr_plane_view = plane.view;
    white_ = MakeTarget(1, 1, nrhi::Format::RGBA8_UNORM);
    GpuState().white_texture.view = white_.view;
    // Setup made textures and views of its own. Clearing last means the tests count just what the
    // pass itself does.
    device_.cmd().Clear();
    device_.ClearRecords();
  }
  PostTarget white_;

  // `output_state` goes in as the output's current state and comes back as the state the pass left
  // it in, so a test can chain passes. The frame number is fixed at 11, which decides the slice of
  // the constant ring expected further down.
  bool Apply(NativeGuestOutputRenderContext context, bool no_bloom, State& output_state) {
    nrhi::Viewport viewport;
    viewport.width = static_cast<float>(context.output_width);
    viewport.height = static_cast<float>(context.output_height);
    nrhi::ScissorRect scissor;
    scissor.right = static_cast<std::int32_t>(context.output_width);
    scissor.bottom = static_cast<std::int32_t>(context.output_height);
    return ApplyHdrPost(context, device_.cmd(), viewport, scissor, no_bloom, 11, output_state);
  }

  // The views bound at t0-t4 for the last draw, and its constants.
  struct LastDraw {
    const void* target = nullptr;
    const void* views[5] = {};
    std::vector<float> constants;
  };
  // Replays the command list, gathering bindings in `bound` and copying them to `draw` at each
  // Draw. Bindings made after the last draw are thus left out, and a slot that a draw did not
  // rebind keeps its earlier view. With no draw at all, the result is empty.
  LastDraw Last() {
    LastDraw draw;
    LastDraw bound;
    for (const NrhiCommand& command : device_.cmd().commands()) {
      if (command.op == "SetRenderTargets") bound.target = command.objects[0];
      // Parameter 0 holds the root constants, so parameters 1 to 5 are t0 to t4 and land in
      // views[0] to views[4].
      if (command.op == "SetTextureView" && command.args[0] >= 1 && command.args[0] <= 5) {
        bound.views[command.args[0] - 1] = command.objects[0];
      }
      if (command.op == "SetRootConstants" && command.args[0] == 0) bound.constants = Constants(command);
      if (command.op == "Draw") draw = bound;
    }
    return draw;
  }
};

TEST_F(HdrPassTest, TheBloomChainFollowsTheOutputSize) {
  struct Row {
    std::uint32_t width, height;
    int count;
    PostSize first, last;
  };
  // The first level is a quarter of the output and each further one half of the last, rounded up:
  // 1280x720 gives 320x180, 160x90, 80x45, 40x23 and 20x12. A width of 29 halves to 15 and then 8,
  // which is kept; 28 halves to 14 and gets no level.
  const Row rows[] = {
      {1920, 1080, 6, {480, 270}, {15, 9}},
      {64, 36, 1, {16, 9}, {16, 9}},
      {1280, 720, 5, {320, 180}, {20, 12}},
      {29, 400, 1, {8, 100}, {8, 100}},  // a half width of 15 still makes a level
      {28, 400, 0, {}, {}},
  };
  PrepareFrame();
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height));
    PostSize sizes[kBloomMaxLevels];
    // Fatal, because the checks below index `sizes` by this count and the entries past it are not
    // filled for this row.
    ASSERT_EQ(BloomChainSizes({row.width, row.height}, sizes), row.count);
    if (row.count > 0) {
      EXPECT_EQ(sizes[0], row.first);
      EXPECT_EQ(sizes[row.count - 1], row.last);
    }
  }

  // Through the pass: an output too small for a level warns once per size
  // and tone-maps without bloom.
  for (const Row& row : {rows[0], rows[1], rows[4]}) {
    SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height));
    NativeGuestOutputRenderContext context = Context();
    context.output_width = row.width;
    context.output_height = row.height;
    qel::test::LogCapture log;
    // The log and the records start anew for each size, not each frame, so the counts below cover
    // both frames.
    device_.cmd().Clear();
    device_.ClearRecords();
    // The second frame has the same size and must reuse the chain: the number of textures stays at
    // one per level, and the warning is not repeated.
    for (int frame = 0; frame < 2; ++frame) {
      State output_state = State::kGuestOutput;
      ASSERT_TRUE(Apply(context, false, output_state));
      EXPECT_EQ(output_state, State::kRenderTarget);
    }
    const HdrState& pass = HdrPassState();
    ASSERT_EQ(pass.level_count, row.count);
    EXPECT_EQ(device_.texture_descs().size(), static_cast<std::size_t>(row.count));
    for (const auto& desc : device_.texture_descs()) {
      EXPECT_EQ(desc.format, nrhi::Format::RGBA16_FLOAT);
    }
    if (row.count > 0) {
      EXPECT_EQ(pass.levels[0].size, row.first);
      EXPECT_EQ(pass.levels[row.count - 1].size, row.last);
    }
    EXPECT_EQ(log.Count(spdlog::level::warn, "native-scene: bloom chain allocation failed (bloom off)",
                        "core"),
              row.count == 0 ? 1 : 0);
    // Per frame: count downsamples, count - 1 upsamples, the tone map.
    const std::size_t draws = row.count > 0 ? 2 * row.count : 1;
    // For 1920x1080 a frame makes 6 + 5 + 1 = 12 draws, so 24 are expected; with no level, the
    // tone map alone gives 2.
    EXPECT_EQ(device_.cmd().Of("Draw").size(), 2 * draws);
    const LastDraw tone = Last();
    EXPECT_EQ(tone.target, output_);
    // Without a chain the white view fills the bloom slot, and the intensity in constant 10 drops
    // to 0 with it.
    EXPECT_EQ(tone.views[1], row.count > 0 ? pass.levels[0].target.view : white_.view);
    ASSERT_EQ(tone.constants.size(), 32u);
    EXPECT_FLOAT_EQ(tone.constants[10], row.count > 0 ? 0.025f : 0.0f);
  }

  // A failed level keeps the ones before it and destroys its texture.
  qel::test::RecordingNrhiDevice other;
  // Indices count from 0, so the third view fails. By then three textures exist; the third is
  // destroyed, and two of the five levels for 1280x720 remain.
  other.FailCreation(NrhiObject::kTextureView, 2);
  NativeGuestOutputRenderContext context = Context();
  context.device = &other;
  State output_state = State::kGuestOutput;
  ASSERT_TRUE(Apply(context, false, output_state));
  EXPECT_EQ(HdrPassState().level_count, 2);
  EXPECT_EQ(other.CallCount("CreateTexture"), 3u);
  EXPECT_EQ(other.CallCount("DestroyTexture"), 1u);
  // The surviving levels belong to `other`, which dies with this test body, before TearDown resets
  // the renderer. They have to be released through it while it still exists.
  DestroyHdrResources(other);
}

TEST_F(HdrPassTest, ConstantsFollowTheSettingsTheDebugViewAndEnhancedLighting) {
  struct Row {
    const char* enhanced;
    float threshold, knee, intensity;
  };
  // At full strength, enhanced lighting lowers the threshold by 0.07 and raises the knee by 0.044.
  // The intensity is not read from a setting here: the call passes 0.025, which comes out as
  // 0.055.
  const Row rows[] = {{"false", 0.9f, 0.08f, 0.025f}, {"true", 0.83f, 0.124f, 0.055f}};
  qel::test::ScopedSetting strength("sorvane_vr_enhanced_lighting_strength", "1.0");
  qel::test::ScopedSetting debug("sorvane_native_render_scene_hdr_debug", "2");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.enhanced);
    qel::test::ScopedSetting enhanced("sorvane_vr_enhanced_lighting", row.enhanced);
    device_.cmd().Clear();
    // The two sizes fill constants 0-3 and 4-7, each as width, height and their reciprocals. That
    // is why constant 3 is 1/180 and constant 6 is 1/1280.
    SetHdrPostConstants(device_.cmd(), {320, 180}, {1280, 720}, 0.025f, 2.0f);
    const std::vector<NrhiCommand> sets = device_.cmd().Of("SetRootConstants");
    ASSERT_EQ(sets.size(), 1u);
    const std::vector<float> c = Constants(sets[0]);
    ASSERT_EQ(c.size(), 32u);
    EXPECT_FLOAT_EQ(c[0], 320.0f);
    EXPECT_FLOAT_EQ(c[3], 1.0f / 180.0f);
    EXPECT_FLOAT_EQ(c[4], 1280.0f);
    EXPECT_FLOAT_EQ(c[6], 1.0f / 1280.0f);
    EXPECT_NEAR(c[8], row.threshold, 1e-6f);
    EXPECT_NEAR(c[9], row.knee, 1e-6f);
    EXPECT_NEAR(c[10], row.intensity, 1e-6f);
    EXPECT_FLOAT_EQ(c[11], 2.0f);
    EXPECT_FLOAT_EQ(c[12], 2.0f);
  }
  // The threshold never goes below 0.
  qel::test::ScopedSetting enhanced("sorvane_vr_enhanced_lighting", "true");
  // The strength is still 1.0, so 0.05 less the 0.07 taken off above would be -0.02 without the
  // clamp.
  qel::test::ScopedSetting threshold("sorvane_native_render_scene_bloom_threshold", "0.05");
  device_.cmd().Clear();
  SetHdrPostConstants(device_.cmd(), {2, 2}, {2, 2}, 0.0f, 1.0f);
  EXPECT_FLOAT_EQ(Constants(device_.cmd().Of("SetRootConstants")[0])[8], 0.0f);
}

TEST_F(HdrPassTest, AFailedBuildWarnsOnceFailsItsFrameAndLeavesTheClassicPath) {
  struct Row {
    NrhiObject kind;
    std::uint32_t index;
    const char* line;
  };
  // Each index lies past the first object of its kind, so the build fails with some objects
  // already made and has to clean them up.
  const Row rows[] = {
      {NrhiObject::kBindingLayout, 1, "native-scene: HDR pipeline setup failed (binding layout)"},
      {NrhiObject::kShader, 3, "native-scene: HDR pipeline setup failed (shader compile)"},
      {NrhiObject::kPipeline, 2, "native-scene: HDR pipeline setup failed (pso)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    // A failed HDR build is remembered in the renderer's state. Without this reset, the second row
    // would take the classic path and not reach the failure it sets up.
    ResetRendererState();
    SetPipelineStepsForTesting(&kHdrOnlySteps);
    qel::test::RecordingNrhiDevice device;
    // Binding layout 0 is the scene's root signature.
    device.FailCreation(row.kind, row.index);
    NativeGuestOutputRenderContext context = Context();
    context.device = &device;
    context.cmd = &device.cmd();
    context.output = device.MakeOutputTexture(1280, 720, nrhi::Format::RGB10A2_UNORM);
    qel::test::LogCapture log;
    // The frame in which the build fails is refused as a whole; the classic path starts with the
    // next call.
    EXPECT_FALSE(EnsurePipeline(context));
    EXPECT_TRUE(GpuState().hdr_post_failed);
    EXPECT_EQ(log.Count(spdlog::level::warn,
                        std::string(row.line) + ", falling back to the classic tonemap path", "core"),
              1);
    // Shaders are destroyed on the failure path too. The failed creation counts as a call but
    // returned nothing to destroy: if the fourth of four calls fails, three destructions are due.
    EXPECT_EQ(device.CallCount("DestroyShader"),
              device.CallCount("CreateShader") - (row.kind == NrhiObject::kShader ? 1u : 0u));
    // Pipelines built before the failing one must not stay behind; in the last row, two had
    // already succeeded.
    for (nrhi::Pipeline* pipeline : HdrPassState().pipelines) EXPECT_EQ(pipeline, nullptr);

    // Later frames build the classic families and never ask for HDR again.
    const std::uint32_t shaders = device.CallCount("CreateShader");
    for (int frame = 0; frame < 3; ++frame) {
      EXPECT_TRUE(EnsurePipeline(context));
      EXPECT_FALSE(GpuState().hdr_mode);
    }
    // Asked directly, the step refuses at once: no shader is created and the warning is not logged
    // again.
    EXPECT_FALSE(EnsureHdrPipeline(context));
    EXPECT_EQ(device.CallCount("CreateShader"), shaders);
    EXPECT_EQ(log.Count("HDR pipeline setup failed"), 1);
  }
}

TEST_F(HdrPassTest, TheToneMapTakesTheHandedOverPlanesAndReturnsThemAll) {
  PrepareFrame();
  // What the occlusion and volumetric passes hand over, in the
  // shader-read state.
  qel::test::ScopedSetting ssao_debug("sorvane_native_render_scene_ssao_debug", "true");
  VolumetricHandover& vol = VolumetricPassHandover();
  vol.shaft_plane = MakeTarget(320, 180, nrhi::Format::RGBA16_FLOAT);
  vol.linear_depth = MakeTarget(1280, 720, nrhi::Format::R32_FLOAT);
  // Copied because the pass clears the handover's own linear depth, while the checks below still
  // need its view and texture. The shaft plane stays in the handover and needs no copy.
  const PostTarget linear_depth = vol.linear_depth;
  vol.shafts_ran = true;
  vol.linear_depth_valid = true;
  vol.rows_valid = true;
  // The rows go to constants 16-31, four floats each in the order vp, vs0, vs1, vs2. vs0[3] is
  // thus constant 20 + 3 = 23, and one marked element per row shows a row out of place.
  vol.rows.vp[0] = 1.5f;
  vol.rows.vs0[3] = 0.6f;
  vol.rows.vs1[3] = 0.08f;
  vol.rows.vs2[3] = 0.005f;

  State output_state = State::kGuestOutput;
  ASSERT_TRUE(Apply(Context(), false, output_state));
  LastDraw tone = Last();
  EXPECT_EQ(tone.target, output_);
  EXPECT_EQ(tone.views[0], GpuState().hdr_plane_view);
  EXPECT_EQ(tone.views[1], HdrPassState().levels[0].target.view);
  EXPECT_EQ(tone.views[2], white_.view);  // occlusion did not run
  EXPECT_EQ(tone.views[3], vol.shaft_plane.view);
  EXPECT_EQ(tone.views[4], linear_depth.view);
  ASSERT_EQ(tone.constants.size(), 32u);
  EXPECT_FLOAT_EQ(tone.constants[11], 0.0f);  // no plane: the occlusion debug view waits
  EXPECT_FLOAT_EQ(tone.constants[16], 1.5f);
  EXPECT_FLOAT_EQ(tone.constants[23], 0.6f);
  EXPECT_FLOAT_EQ(tone.constants[27], 0.08f);
  EXPECT_FLOAT_EQ(tone.constants[31], 0.005f);
  // b1: this frame's slice of the shadow-constant ring when it exists.
  EXPECT_TRUE(device_.cmd().Of("SetConstantBuffer").empty());

  // Every transition starts where the last left it, and all end as render
  // targets.
  std::map<const void*, std::uint64_t> states;
  // A transition records the texture, the state it leaves and the state it enters. On first sight,
  // a texture gets the state it had before the pass: shader-read for the two planes handed over,
  // guest output for the output, render target for the rest.
  for (const NrhiCommand& command : device_.cmd().Of("TransitionTexture")) {
    const void* texture = command.objects[0];
    if (!states.count(texture)) {
      const bool handed = texture == vol.shaft_plane.texture || texture == linear_depth.texture;
      states[texture] = static_cast<std::uint64_t>(handed ? State::kPixelShaderRead
                        : texture == output_ ? State::kGuestOutput
                                             : State::kRenderTarget);
    }
    EXPECT_EQ(states[texture], command.args[0]) << "a transition from the wrong state";
    states[texture] = command.args[1];
  }
  for (const auto& [texture, state] : states) {
    EXPECT_EQ(state, static_cast<std::uint64_t>(State::kRenderTarget));
  }
  // The loop above sees just the textures that had a transition. These two checks catch a plane
  // that was not handed back at all.
  EXPECT_TRUE(states.count(vol.shaft_plane.texture));
  EXPECT_TRUE(states.count(linear_depth.texture));
  EXPECT_EQ(output_state, State::kRenderTarget);
  // The handover is used up by one tone map, so a later frame without a volumetric pass cannot
  // pick up old rows or planes.
  EXPECT_FALSE(vol.rows_valid);
  EXPECT_FALSE(vol.shafts_ran);
  EXPECT_FALSE(vol.linear_depth_valid);
  EXPECT_EQ(vol.linear_depth.view, nullptr);

  // The next frame has nothing handed over; a loading screen has no bloom.
  nrhi::Buffer* ring = nullptr;
  {
    nrhi::BufferDesc desc;
    // 6144 bytes hold eight slices of 768. Frame 11 lies past the last one, so its slice has to
    // wrap; the test expects number 3, at byte 2304.
    desc.size = 0x1800;
    ring = device_.CreateBuffer(desc);
  }
  GpuState().shadow_targets.frame_constants = ring;
  device_.cmd().Clear();
  // `output_state` carries on from the first pass as a render target. With bloom refused, the tone
  // map is the one draw left, although the chain still exists.
  ASSERT_TRUE(Apply(Context(), true, output_state));
  EXPECT_EQ(device_.cmd().Of("Draw").size(), 1u);
  tone = Last();
  // Starts at t1 because t0 still holds the HDR plane.
  for (int t = 1; t < 5; ++t) EXPECT_EQ(tone.views[t], white_.view) << "t" << t;
  EXPECT_FLOAT_EQ(tone.constants[10], 0.0f);
  // The volumetric rows must be zeroed, not repeated: 1.5 was in constant 16 a pass ago.
  for (int i = 16; i < 32; ++i) EXPECT_FLOAT_EQ(tone.constants[i], 0.0f) << i;
  const std::vector<NrhiCommand> b1 = device_.cmd().Of("SetConstantBuffer");
  ASSERT_EQ(b1.size(), 1u);
  EXPECT_EQ(b1[0].args[0], kHdrParamShadowConstants);
  EXPECT_EQ(b1[0].args[1], 3u * 768u);  // frame 11
  EXPECT_EQ(b1[0].objects[0], ring);
  // The buffer was lent to the renderer's state by this test, so it is taken out again before
  // TearDown resets that state.
  GpuState().shadow_targets.frame_constants = nullptr;
}

TEST_F(HdrPassTest, TheOcclusionPlaneIsAppliedReturnedAndShownByTheOcclusionDebugSetting) {
  PrepareFrame();
  nrhi::TextureDesc depth;
  depth.width = 1280;
  depth.height = 720;
  depth.format = nrhi::Format::D32_FLOAT;
  GpuState().output_targets.depth = device_.CreateTexture(depth);
  qel::test::ScopedSetting cull("sorvane_native_render_scene_occlusion_cull", "false");
  qel::test::ScopedSetting perf("sorvane_native_render_scene_perf_items", "false");
  FrameScene scene;
  // For a row vector with w = 1 this gives z' = z - 0.5 and w' = z, so the depth is 1 - 0.5 / z: 0
  // at z = 0.5 and close to 1 far away.
  scene.proj[0] = -1.2f;
  scene.proj[5] = 2.0f;
  scene.proj[10] = 1.0f;
  scene.proj[11] = 1.0f;
  scene.proj[14] = -0.5f;
  struct Row {
    const char* ssao_debug;
    const char* hdr_debug;
    float view;
  };
  // The occlusion setting selects view 3, but a nonzero HDR debug setting wins over it: with both
  // on, the last row shows view 2.
  const Row rows[] = {{"true", "0", 3.0f}, {"false", "0", 0.0f}, {"true", "2", 2.0f}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.ssao_debug) + " " + row.hdr_debug);
    qel::test::ScopedSetting ssao_debug("sorvane_native_render_scene_ssao_debug", row.ssao_debug);
    qel::test::ScopedSetting hdr_debug("sorvane_native_render_scene_hdr_debug", row.hdr_debug);
    nrhi::Viewport viewport;
    viewport.width = 1280;
    viewport.height = 720;
    nrhi::ScissorRect scissor;
    scissor.right = 1280;
    scissor.bottom = 720;
    State output_state = State::kGuestOutput;
    // Has to run again for each row, because the tone map uses up the plane and clears its ready
    // flag. The output state passes from here into Apply.
    ASSERT_TRUE(ApplySsaoPass(Context(), device_.cmd(), scene, viewport, scissor, output_state));
    ASSERT_TRUE(SsaoPassState().occlusion_plane_ready);
    // Drops the occlusion pass's own transitions and draws, so the checks below see the tone map's
    // alone.
    device_.cmd().Clear();
    ASSERT_TRUE(Apply(Context(), false, output_state));
    const LastDraw tone = Last();
    EXPECT_EQ(tone.views[2], SsaoPassState().plane_a.view);
    EXPECT_FLOAT_EQ(tone.constants[11], row.view);
    EXPECT_FALSE(SsaoPassState().occlusion_plane_ready);
    bool returned = false;
    for (const NrhiCommand& command : device_.cmd().Of("TransitionTexture")) {
      if (command.objects[0] != SsaoPassState().plane_a.texture) continue;
      EXPECT_EQ(command.args[0], static_cast<std::uint64_t>(State::kPixelShaderRead));
      EXPECT_EQ(command.args[1], static_cast<std::uint64_t>(State::kRenderTarget));
      returned = true;
    }
    // The loop skips other textures, so it would also pass with no transition of this plane; the
    // flag proves there was one.
    EXPECT_TRUE(returned);
  }
}

TEST_F(HdrPassTest, AnHdrFrameRunsTheVolumetricPassAndTheToneMapInTheirBuckets) {
  qel::test::ScopedSetting native("sorvane_native_render_scene", "true");
  qel::test::ScopedSetting ssao("sorvane_native_render_scene_ssao", "false");
  KeepGuestMemoryBase();
  struct Row {
    const char* debug;
    bool volumetric;
  };
  // Without the depth test the volumetric pass stands aside; the tone map
  // always runs on the HDR path.
  const Row rows[] = {{"0", true}, {"4", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("debug ") + row.debug);
    qel::test::ScopedSetting debug("sorvane_native_render_scene_debug", row.debug);
    FrameScene scene;
    scene.proj[0] = -1.2f;
    scene.proj[5] = 2.0f;
    scene.proj[10] = 1.0f;
    scene.proj[11] = 1.0f;
    scene.proj[14] = -0.5f;
    scene.view_proj[0] = scene.view_proj[5] = scene.view_proj[10] = scene.view_proj[15] = 1.0f;
    scene.items.resize(1);
    PublishFrameScene(std::move(scene));
    device_.cmd().Clear();
    ASSERT_TRUE(RenderScene(Context(), nullptr));
    ASSERT_TRUE(GpuState().hdr_mode);
    // Holds the position of the latest command that opened each bucket, for buckets 0 to 10. A 0
    // means that the bucket was not opened, which the test on bucket 8 below relies on.
    std::vector<std::size_t> bucket_at(11, 0);
    std::vector<std::size_t> layout_at;
    std::size_t output_draw = 0;
    const void* bound = nullptr;
    const std::vector<NrhiCommand>& commands = device_.cmd().commands();
    for (std::size_t i = 0; i < commands.size(); ++i) {
      const NrhiCommand& command = commands[i];
      if (command.op == "SetGpuTimestampBucket") bucket_at[command.args[0]] = i;
      // The volumetric pass and the tone map both bind the HDR layout, so the number of binds
      // tells how many of them ran.
      if (command.op == "SetBindingLayout" && command.objects[0] == HdrPassState().layout) {
        layout_at.push_back(i);
      }
      if (command.op == "SetRenderTargets") bound = command.objects[0];
      // Takes the first draw into the output after bucket 8 opens; earlier draws into the same
      // target do not count.
      if (command.op == "Draw" && bound == output_ && bucket_at[8] > 0 && !output_draw) {
        output_draw = i;
      }
    }
    ASSERT_EQ(layout_at.size(), row.volumetric ? 2u : 1u);
    if (row.volumetric) {
      // Bucket 7 is the volumetric pass's and bucket 8 the tone map's, so the first bind must fall
      // between the two openings.
      EXPECT_GT(layout_at[0], bucket_at[7]);
      EXPECT_LT(layout_at[0], bucket_at[8]);
    }
    // The last bind is the tone map's in both rows, whether or not a volumetric bind came before
    // it.
    EXPECT_GT(layout_at.back(), bucket_at[8]);
    EXPECT_LT(layout_at.back(), bucket_at[9]);
    // The tone map draws into the output within its bucket, and the scene
    // layout comes back for the overlays.
    EXPECT_GT(output_draw, bucket_at[8]);
    EXPECT_LT(output_draw, bucket_at[9]);
    bool rebound = false;
    // The search starts at the tone map's draw, as a scene layout bound before it would say
    // nothing about what the overlays get.
    for (std::size_t i = output_draw; i < bucket_at[9]; ++i) {
      rebound = rebound || (commands[i].op == "SetBindingLayout" &&
                            commands[i].objects[0] == GpuState().scene_layout);
    }
    EXPECT_TRUE(rebound);
    EXPECT_FALSE(VolumetricPassHandover().rows_valid);
  }
}

TEST_F(HdrPassTest, WithoutItsPlaneOrPipelineThePassDrawsNothing) {
  State output_state = State::kGuestOutput;
  // Nothing has been built at this point, so the pass has neither pipeline nor plane.
  EXPECT_FALSE(Apply(Context(), false, output_state));
  PrepareFrame();
  // Now the pipelines exist and the plane's view alone is taken away, which must be enough for a
  // refusal.
  GpuState().hdr_plane_view = nullptr;
  EXPECT_FALSE(Apply(Context(), false, output_state));
  EXPECT_TRUE(device_.cmd().commands().empty());
  // A refused pass leaves the state as it was, so the caller's next transition of the output still
  // starts from the right one.
  EXPECT_EQ(output_state, State::kGuestOutput);
}

}  // namespace
}  // namespace sorvane::native_scene::test
