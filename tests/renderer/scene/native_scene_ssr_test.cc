// The reflection pass on the recording device: classic mode, the
// pipelines and their cache key, each failure's line and effect, the
// half-size targets, the constant block, which frames collect reflective
// items, the G-buffer redraw of the records, and the march and composite
// with their states and the linear-depth plane they read.

#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <string>
#include <vector>

#include "native_frame_fixture.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "renderer/renderer_state.h"
#include "renderer/scene/native_scene_ssr.h"

namespace sorvane::native_scene::test {
namespace {

using Pso = nrhi::GraphicsPipelineDesc;
using qel::test::NrhiCommand;
using qel::test::NrhiObject;
using State = nrhi::ResourceState;

// Shared base of the reflection tests. The pass keeps its state in global stores, so these are
// reset on the way in and on the way out, and no test sees the pipelines, targets or failure flag
// of another. ClearRecords comes last in SetUp, so that the layout made there does not show up
// among the recorded calls.
class NativeSceneSsrTest : public NativeFrameTest {
 protected:
  void SetUp() override {
    NativeFrameTest::SetUp();
    UseHdrScene(device_);
    device_.ClearRecords();
  }
  // The renderer's state from its start, with an HDR scene of 4 samples
  // whose layout `device` made.
  static void UseHdrScene(nrhi::Device& device) {
    // The reset must come first, since it would wipe the layout and the key set after it. The
    // scene layout is the first binding layout made on the device, index 0, which the failure test
    // relies on.
    ResetRendererStores();
    GpuState().scene_layout = device.CreateBindingLayout(nrhi::BindingLayoutDesc{});
    UseHdrKey();
  }
  static void UseHdrKey() {
    GpuState().hdr_mode = true;
    GpuState().hdr_format = static_cast<std::uint32_t>(nrhi::Format::RGBA16_FLOAT);
    GpuState().msaa_samples = 4;
  }
  void TearDown() override {
    ResetRendererStores();
    NativeFrameTest::TearDown();
  }
};

// HDR off is a normal way to have no reflections, not a failure: the call returns false before it
// touches the device, and the failure flag stays clear.
TEST_F(NativeSceneSsrTest, ClassicModeBuildsNothingAndSaysNothing) {
  qel::test::LogCapture log;
  GpuState().hdr_mode = false;
  EXPECT_FALSE(EnsureSsrPipeline(Context()));
  EXPECT_TRUE(device_.calls().empty());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(SsrPassState().setup_failed);
}

// Checks the build through the descriptions that the recording device kept, then the cache by
// calling again with the same key and with a changed one.
TEST_F(NativeSceneSsrTest, BuildsTheFourPipelinesAndFollowsTheirKey) {
  qel::test::LogCapture log;
  ASSERT_TRUE(EnsureSsrPipeline(Context()));
  EXPECT_EQ(log.Count("native-scene: ssr pipeline created (MSAA x4)"), 1);
  const std::string expected[6] = {"scene.hlsl:vs_main:",         "scene.hlsl:ps_refl_gbuf:",
                                   "ssr.hlsl:vs_main:",           "ssr.hlsl:ps_linearize:SSR_MSAA=1",
                                   "ssr.hlsl:ps_march:",          "ssr.hlsl:ps_composite:"};
  // Four pipelines need only six shaders: the G-buffer has its own pair, and the three full-screen
  // pipelines share the vertex shader of ssr.hlsl.
  ASSERT_EQ(device_.shader_descs().size(), 6u);
  for (int i = 0; i < 6; ++i) {
    const auto& shader = device_.shader_descs()[i];
    EXPECT_EQ(shader.name + ":" + shader.entry_point + ":" + shader.defines, expected[i]);
    EXPECT_NE(shader.spirv_code, nullptr) << expected[i];
  }
  // The shaders are released as soon as the pipelines exist, so none is left for a later teardown.
  EXPECT_EQ(device_.CallCount("DestroyShader"), 6u);
  ASSERT_EQ(device_.pipeline_descs().size(), 4u);
  const Pso& gbuffer = device_.pipeline_descs()[kSsrGbuffer];
  // The G-buffer pipeline shares the scene's binding layout, which lets the redraw run without
  // binding another one. The composite below has a layout of its own.
  EXPECT_EQ(gbuffer.binding_layout, GpuState().scene_layout);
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
  EXPECT_NE(composite.binding_layout, GpuState().scene_layout);
  EXPECT_EQ(composite.color_format, nrhi::Format::RGBA16_FLOAT);
  EXPECT_TRUE(composite.blend_enable);
  // Colour is mixed by source alpha: a reflection of 1.0 with alpha 0.25 over 0.5 gives 0.25 +
  // 0.375 = 0.625. The alpha factors zero and one keep the target's alpha, and the write mask
  // leaves it out as well.
  EXPECT_EQ(composite.src_color_blend, Pso::kBlendSrcAlpha);
  EXPECT_EQ(composite.dst_color_blend, Pso::kBlendInvSrcAlpha);
  EXPECT_EQ(composite.src_alpha_blend, Pso::kBlendZero);
  EXPECT_EQ(composite.dst_alpha_blend, Pso::kBlendOne);
  EXPECT_EQ(composite.color_write_mask, Pso::kWriteRed | Pso::kWriteGreen | Pso::kWriteBlue);

  // The same key reuses; a new sample count rebuilds without the MSAA
  // linearize.
  device_.ClearRecords();
  ASSERT_TRUE(EnsureSsrPipeline(Context()));
  EXPECT_TRUE(device_.calls().empty());
  // The sample count is part of the key, so the four old pipelines are destroyed and all six
  // shaders are compiled again. Index 3 is the linearize shader, which now has no define.
  GpuState().msaa_samples = 1;
  ASSERT_TRUE(EnsureSsrPipeline(Context()));
  EXPECT_EQ(device_.CallCount("DestroyPipeline"), 4u);
  ASSERT_EQ(device_.shader_descs().size(), 6u);
  EXPECT_EQ(device_.shader_descs()[3].defines, "");
  EXPECT_EQ(log.Count("native-scene: ssr pipeline created (MSAA x1)"), 1);
}

// Each row breaks one stage of the build on a fresh device. Whatever the stage, the result is one
// error line, a set flag, no pipeline left in the state and a second call that does not retry.
TEST_F(NativeSceneSsrTest, EachBuildFailureLogsItsReasonAndKeepsReflectionsOff) {
  const struct Row {
    NrhiObject kind;
    // Zero-based creation count for that kind of object on the device. Layout 1 is the pass's own,
    // as the scene's is 0; shader 3 is the linearize shader and pipeline 3 the composite.
    std::uint32_t index;
    const char* reason;
  } rows[] = {
      {NrhiObject::kBindingLayout, 1, "binding layout"},
      {NrhiObject::kShader, 3, "shader compile"},
      {NrhiObject::kPipeline, 3, "pso"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    qel::test::RecordingNrhiDevice device;
    UseHdrScene(device);
    device.FailCreation(row.kind, row.index);
    NativeGuestOutputRenderContext context = Context();
    context.device = &device;
    qel::test::LogCapture log;
    EXPECT_FALSE(EnsureSsrPipeline(context));
    EXPECT_EQ(log.Count(spdlog::level::err, std::string("native-scene: ssr pipeline setup failed (") +
                                                row.reason + ")"),
              1);
    EXPECT_TRUE(SsrPassState().setup_failed);
    // Every shader that was created must be destroyed on the failure path too. A failed creation
    // is still recorded as a call but yields no object, hence one destroy fewer in the shader row.
    EXPECT_EQ(device.CallCount("DestroyShader"), device.CallCount("CreateShader") -
                                                     (row.kind == NrhiObject::kShader ? 1u : 0u));
    for (nrhi::Pipeline* pipeline : SsrPassState().pipelines) EXPECT_EQ(pipeline, nullptr);
    device.ClearRecords();
    // The flag set by the first attempt ends this call before it reaches the device, so a broken
    // setup costs nothing and logs nothing in later frames.
    EXPECT_FALSE(EnsureSsrPipeline(context));
    EXPECT_TRUE(device.calls().empty());
  }
  // The stores last held a layout from a device local to the loop, which is gone by now, so they
  // are emptied here.
  ResetRendererStores();
}

// Odd sizes round up: 1281x721 becomes 641x361, and 1x1 stays 1x1 instead of shrinking to zero.
TEST_F(NativeSceneSsrTest, TargetsAreHalfSizeRoundedUpAndFailSilently) {
  NativeGuestOutputRenderContext context = Context();
  context.output_width = 1281;
  context.output_height = 721;
  ASSERT_TRUE(EnsureSsrTargets(context));
  EXPECT_EQ(SsrPassState().half, (PostSize{641, 361}));
  ASSERT_EQ(device_.texture_descs().size(), 3u);
  EXPECT_EQ(device_.texture_descs()[0].format, nrhi::Format::D32_FLOAT);
  EXPECT_EQ(device_.texture_descs()[0].initial_state, nrhi::ResourceState::kDepthWrite);
  // The clear value is the far end of the depth range, which suits the less-than test of the
  // G-buffer pipeline.
  EXPECT_EQ(device_.texture_descs()[0].clear_depth, 1.0f);
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(device_.texture_descs()[i].format, nrhi::Format::RGBA16_FLOAT);
    EXPECT_EQ(device_.texture_descs()[i].width, 641u);
    EXPECT_EQ(device_.texture_descs()[i].height, 361u);
  }
  device_.ClearRecords();
  // An unchanged output size keeps the existing targets without a single device call.
  ASSERT_TRUE(EnsureSsrTargets(context));
  EXPECT_TRUE(device_.calls().empty());
  EXPECT_EQ(SsrHalfSize({1, 1}), (PostSize{1, 1}));

  // A failed target: the flag, no line, nothing left half made.
  qel::test::LogCapture log;
  // Only a changed size makes the call build targets again, so the width is altered to reach the
  // failure.
  context.output_width = 640;
  // The count runs on through ClearRecords: the first set took textures 0 to 2, and the second
  // takes 3 for depth, 4 for the G-buffer and 5 for the result. The two made before the failure
  // must be dropped from the state again.
  device_.FailCreation(NrhiObject::kTexture, 5);  // the new result
  EXPECT_FALSE(EnsureSsrTargets(context));
  EXPECT_TRUE(SsrPassState().setup_failed);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(SsrPassState().gbuffer_depth, nullptr);
  EXPECT_EQ(SsrPassState().gbuffer.texture, nullptr);
  EXPECT_EQ(SsrPassState().result.texture, nullptr);
}

// Uses distinct numbers for each input, so that a constant taken from the wrong matrix entry or
// setting cannot match by chance.
TEST_F(NativeSceneSsrTest, ConstantsCarryTheSettingsTheRotationAndTheShowcaseSides) {
  qel::test::ScopedSetting steps("sorvane_native_render_scene_ssr_steps", "32");
  qel::test::ScopedSetting thickness("sorvane_native_render_scene_ssr_thickness", "2.5");
  qel::test::ScopedSetting intensity("sorvane_native_render_scene_ssr_intensity", "0.75");
  qel::test::ScopedSetting debug("sorvane_native_render_scene_ssr_debug", "3");
  const float proj[16] = {-2, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0.5f, 1, 0, 0, -0.25f, 0};
  float view_proj[16];
  for (int i = 0; i < 16; ++i) view_proj[i] = static_cast<float>(i + 1);
  // The second and third values describe the two sides of the split. 288 has the 32 bit beside
  // 256, so that side shows reflections (1); 257 has 256 without the 32 bit, so the other side
  // hides them (0).
  const float split[3] = {320.0f, 256.0f + 32.0f, 256.0f + 1.0f};
  const SsrConstants c = MakeSsrConstants(proj, view_proj, {640, 360}, true, split);
  const float size[4] = {640, 360, 1.0f / 640, 1.0f / 360};
  // The row holds proj[0], proj[5], proj[10] and proj[14], the first as a magnitude: -2 goes in as
  // 2.
  const float row[4] = {2, 4, 0.5f, -0.25f};
  const float p0[4] = {32, 2.5f, 0.75f, 3};
  for (int i = 0; i < 4; ++i) {
    EXPECT_FLOAT_EQ(c.size[i], size[i]);
    EXPECT_FLOAT_EQ(c.proj[i], row[i]);
    EXPECT_FLOAT_EQ(c.p0[i], p0[i]);
  }
  for (int r = 0; r < 3; ++r) {
    SCOPED_TRACE(r);
    // Dividing by the projection's scales takes them back out of the combined matrix. For r = 1
    // the row is 5 / 2 = 2.5, 6 / 4 = 1.5 and 8. The fourth column is taken as it is, and the
    // divisor is the positive 2, not -2.
    EXPECT_FLOAT_EQ(c.vrow[r][0], view_proj[r * 4 + 0] / 2.0f);
    EXPECT_FLOAT_EQ(c.vrow[r][1], view_proj[r * 4 + 1] / 4.0f);
    EXPECT_FLOAT_EQ(c.vrow[r][2], view_proj[r * 4 + 3]);
    EXPECT_EQ(c.vrow[r][3], 0.0f);
  }
  EXPECT_EQ(c.p1[0], 250.0f);
  EXPECT_EQ(c.p2[0], 320.0f);
  EXPECT_EQ(c.p2[1], 1.0f);  // reflections bit set
  EXPECT_EQ(c.p2[2], 0.0f);  // another layer only
  // Without the 256 part a value carries no side information, so reflections stay visible: 0 does
  // not hide them although its 32 bit is clear.
  EXPECT_EQ(SsrShowcaseVisibility(0.0f), 1.0f);
  EXPECT_EQ(SsrShowcaseVisibility(255.0f), 1.0f);
  // With the showcase argument false the split values are ignored and both sides are visible.
  const SsrConstants plain = MakeSsrConstants(proj, view_proj, {640, 360}, false, split);
  EXPECT_EQ(plain.p2[1], 1.0f);
  EXPECT_EQ(plain.p2[2], 1.0f);
}

// A projection the depth passes accept (m00 negative, as the game's is).
FrameScene ProjectedScene() {
  // Only five projection entries are set here. The gate test lowers proj[11] from 1 to 0.999 to
  // get a projection that is refused.
  FrameScene scene;
  scene.proj[0] = -1.2f;
  scene.proj[5] = 2.0f;
  scene.proj[10] = 1.0f;
  scene.proj[11] = 1.0f;
  scene.proj[14] = -0.5f;
  for (int i = 0; i < 16; ++i) scene.view_proj[i] = static_cast<float>(i) + 0.5f;
  return scene;
}

// The recorder keeps arguments as 64-bit words with a float's bits in the low half. The cast to 32
// bits is needed because bit_cast demands equal sizes; 0x44200000 comes back as 640.
float FloatArg(std::uint64_t bits) { return std::bit_cast<float>(static_cast<std::uint32_t>(bits)); }

// Starts from gates that let collection through and breaks one at a time, so each refusal can be
// traced to a single cause. The projection and the setting are tried last in the same way.
TEST(SsrGates, ReflectorsAreCollectedOnlyWhenEveryGateHolds) {
  qel::test::ScopedSetting on("sorvane_native_render_scene_ssr", "true");
  ResetRendererStores();
  const FrameScene scene = ProjectedScene();
  FrameScene near_one = scene;
  near_one.proj[11] = 0.999f;
  SsrFrameGates open;
  open.hdr_active = true;
  open.depth_test = true;
  EXPECT_TRUE(CollectReflectors(open, scene.proj));
  const struct Row {
    const char* what;
    void (*change)(SsrFrameGates&);
  } rows[] = {
      {"classic path", [](SsrFrameGates& g) { g.hdr_active = false; }},
      {"VR stereo", [](SsrFrameGates& g) { g.vr_stereo = true; }},
      {"no depth test", [](SsrFrameGates& g) { g.depth_test = false; }},
      {"a debug view", [](SsrFrameGates& g) { g.debug_view = 2; }},
      {"loading screen", [](SsrFrameGates& g) { g.loading_screen = true; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SsrFrameGates gates = open;
    row.change(gates);
    EXPECT_FALSE(CollectReflectors(gates, scene.proj));
  }
  EXPECT_FALSE(CollectReflectors(open, near_one.proj));
  {
    qel::test::ScopedSetting off("sorvane_native_render_scene_ssr", "false");
    EXPECT_FALSE(CollectReflectors(open, scene.proj));
  }

  // Water and the reflective branch of families 5, 6 and 13; never skinned.
  const struct Item {
    const char* what;
    bool water, skinned;
    std::uint8_t family;
    float code, overlay_w;
    bool reflector;
  } items[] = {
      {"water", true, false, 0, -1.0f, 0.0f, true},
      {"skinned water", true, true, 0, -30.0f, 0.0f, false},
      {"family 5", false, false, 5, -5.0f, 3.0f, true},
      {"family 6", false, false, 6, -6.0f, 3.0f, true},
      {"family 13", false, false, 13, -13.0f, 3.0f, true},
      {"family 13 off its branch", false, false, 13, -4.0f, 3.0f, false},
      {"family 5 without reflection", false, false, 5, -5.0f, 2.0f, false},
      {"family 7", false, false, 7, -7.0f, 3.0f, false},
  };
  for (const Item& row : items) {
    SCOPED_TRACE(row.what);
    DrawItem item;
    item.water = row.water;
    item.skinned = row.skinned;
    item.env_kind = row.family;
    EXPECT_EQ(IsReflectorItem(item, row.code, row.overlay_w), row.reflector);
  }
}

// Adds what drawing needs: an HDR plane, a scene depth and a list of records. DrawGbuffer redraws
// the records and sets gbuffer_drawn; Apply then uses up that flag to march and composite. A test
// must therefore call them in this order, once each per frame.
class SsrPassTest : public NativeSceneSsrTest {
 protected:
  void SetUp() override {
    NativeSceneSsrTest::SetUp();
    Prepare(device_);
  }
  void TearDown() override {
    GpuState().mesh_store.clear();
    NativeSceneSsrTest::TearDown();
  }

  // The HDR plane and the scene depth as the pipeline set leaves them, on
  // `device`.
  static void Prepare(qel::test::RecordingNrhiDevice& device) {
    GpuState().scene_layout = device.CreateBindingLayout(nrhi::BindingLayoutDesc{});
    nrhi::TextureDesc plane;
    plane.width = 1280;
    plane.height = 720;
    plane.format = nrhi::Format::RGBA16_FLOAT;
    GpuState().hdr_plane = device.CreateTexture(plane);
    GpuState().hdr_plane_view = device.CreateTextureView(GpuState().hdr_plane, {});
    nrhi::TextureDesc depth = plane;
    depth.format = nrhi::Format::D32_FLOAT;
    GpuState().output_targets.depth = device.CreateTexture(depth);
    // Cleared views oblige the pass to make its own view of the scene depth, which the failure
    // test counts on.
    for (nrhi::TextureView*& view : GpuState().output_targets.post_depth_views) view = nullptr;
  }

  // A reflector at distance `z` whose mesh is resident (unless `resident`
  // is false) with fingerprint `fp`; word 0 of its constants is `tag`.
  void AddReflector(float z, float tag, bool resident = true, std::uint64_t stored_fp = 7) {
    auto item = std::make_unique<DrawItem>();
    // The address grows with the number of items, so each reflector has its own mesh_store key.
    item->mesh = 0x1000 + static_cast<std::uint32_t>(items_.size()) * 0x10;
    item->fp = 7;
    item->world[0] = item->world[5] = item->world[10] = item->world[15] = 1.0f;
    item->world[14] = z;
    // The numbers are primitive type, base vertex, first index and index count. The redraw keeps
    // types 4 and 6 and skips 5, so {4, 2, 6, 30} must show up as an indexed draw with arguments
    // 30, 6, 2.
    item->draws = {{4, 2, 6, 30}, {5, 0, 0, 3}, {6, 0, 36, 12}};
    if (resident) {
      MeshEntry& entry = GpuState().mesh_store[item->mesh];
      // A stored fingerprint other than the record's 7 stands for a mesh replaced since the record
      // was made, and the redraw must skip it.
      entry.fingerprint = stored_fp;
      entry.vertex_view = {nullptr, 0, 560, 56};
      entry.index_view = {nullptr, 0, 96};
    }
    ReflectorRecord record;
    record.constants[0] = tag;
    record.macro = macro_;
    record.decal = decal_;
    record.normal = normal_;
    record.mesh = item->mesh;
    record.fp = item->fp;
    // The record has a plain pointer while items_ owns the item. Moving the unique_ptr or growing
    // the vector does not move the item itself, so the pointer stays good until items_ is
    // destroyed.
    record.item = item.get();
    records_.push_back(record);
    items_.push_back(std::move(item));
  }

  bool DrawGbuffer(qel::test::RecordingNrhiDevice& device) {
    NativeGuestOutputRenderContext context = Context();
    // Device and command list are replaced together, so a test can run the pass on a device other
    // than the fixture's.
    context.device = &device;
    context.cmd = &device.cmd();
    return DrawSsrGbuffer(context, device.cmd(), scene_, records_);
  }
  bool Apply(qel::test::RecordingNrhiDevice& device, bool ao_ran) {
    NativeGuestOutputRenderContext context = Context();
    context.device = &device;
    context.cmd = &device.cmd();
    nrhi::Viewport viewport;
    viewport.width = 1280;
    viewport.height = 720;
    nrhi::ScissorRect scissor;
    scissor.right = 1280;
    scissor.bottom = 720;
    return ApplySsrPass(context, device.cmd(), scene_, viewport, scissor, ao_ran);
  }

  // Plays every transition against the states it claims to start from
  // (`start` for anything not named here); returns the states at the end.
  static std::map<const void*, std::uint64_t> PlayTransitions(
      qel::test::RecordingNrhiDevice& device, State gbuffer_start) {
    // Seeds the states in which the textures rest between passes. Only the G-buffer varies,
    // because its redraw leaves it readable and the list is cleared before Apply runs.
    std::map<const void*, std::uint64_t> states;
    const SsrState& pass = SsrPassState();
    const auto rt = static_cast<std::uint64_t>(State::kRenderTarget);
    states[pass.gbuffer.texture] = static_cast<std::uint64_t>(gbuffer_start);
    states[pass.result.texture] = rt;
    states[pass.linear_depth.texture] = rt;
    states[SsaoPassState().linear_depth.texture] = rt;
    states[GpuState().hdr_plane] = rt;
    states[GpuState().output_targets.depth] = static_cast<std::uint64_t>(State::kDepthWrite);
    for (const NrhiCommand& command : device.cmd().Of("TransitionTexture")) {
      const void* texture = command.objects[0];
      // Argument 0 is the state a barrier claims to leave and argument 1 the state it enters.
      // Comparing the claim with the tracked state catches a barrier that is missing, doubled or
      // out of order.
      EXPECT_EQ(states[texture], command.args[0]) << "a transition from the wrong state";
      states[texture] = command.args[1];
    }
    return states;
  }

  // (colour target, pipeline, t1 view) of each full-screen draw.
  struct PostDraw {
    const void* target;
    const void* pipeline;
    const void* t1;
    bool operator==(const PostDraw&) const = default;
  };
  static std::vector<PostDraw> PostDraws(qel::test::RecordingNrhiDevice& device) {
    std::vector<PostDraw> draws;
    // Bindings persist from one draw to the next, as on a real command list, so this is updated in
    // place and copied at every draw. A draw made before any slot 2 view was bound reports a null
    // t1.
    PostDraw bound{};
    for (const NrhiCommand& command : device.cmd().commands()) {
      if (command.op == "SetRenderTargets") bound.target = command.objects[0];
      if (command.op == "SetPipeline") bound.pipeline = command.objects[0];
      if (command.op == "SetTextureView" && command.args[0] == 2) bound.t1 = command.objects[0];
      if (command.op == "Draw") draws.push_back(bound);
    }
    return draws;
  }

  FrameScene scene_ = ProjectedScene();
  std::vector<std::unique_ptr<DrawItem>> items_;
  std::vector<ReflectorRecord> records_;
  // Made-up addresses that serve as identities: the test only checks that the same pointers reach
  // the recorded binding calls.
  nrhi::TextureView* macro_ = reinterpret_cast<nrhi::TextureView*>(0x10);
  nrhi::TextureView* decal_ = reinterpret_cast<nrhi::TextureView*>(0x20);
  nrhi::TextureView* normal_ = reinterpret_cast<nrhi::TextureView*>(0x30);
};

TEST_F(SsrPassTest, TheGbufferRedrawsResidentRecordsFrontToBack) {
  // Nothing to redraw: the flag stays clear and nothing is recorded.
  EXPECT_FALSE(DrawGbuffer(device_));
  EXPECT_FALSE(SsrPassState().gbuffer_drawn);
  EXPECT_TRUE(device_.cmd().commands().empty());

  // Added out of depth order, with the nearest one not resident, so that both sorting and skipping
  // affect the outcome: of 30, 10, 20 and 5 only 10 and then 30 are drawn.
  AddReflector(30.0f, 3.0f);
  AddReflector(10.0f, 1.0f);
  AddReflector(20.0f, 2.0f, true, 8);   // its mesh changed since
  AddReflector(5.0f, 4.0f, false);      // no longer resident
  ASSERT_TRUE(DrawGbuffer(device_));
  const SsrState& pass = SsrPassState();
  EXPECT_TRUE(pass.gbuffer_drawn);

  const auto& commands = device_.cmd().commands();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(device_.cmd().Of("ClearColor").at(0).objects[0], pass.gbuffer.texture);
  EXPECT_EQ(device_.cmd().Of("ClearDepth").at(0).objects[0], pass.gbuffer_depth);
  const NrhiCommand targets = device_.cmd().Of("SetRenderTargets").at(0);
  EXPECT_EQ(targets.objects, (std::vector<const void*>{pass.gbuffer.texture, pass.gbuffer_depth}));
  const NrhiCommand viewport = device_.cmd().Of("SetViewport").at(0);
  // Half of the 1280x720 output, the size of the G-buffer targets.
  EXPECT_EQ(FloatArg(viewport.args[2]), 640.0f);
  EXPECT_EQ(FloatArg(viewport.args[3]), 360.0f);
  EXPECT_EQ(device_.cmd().Of("SetPipeline").at(0).objects[0], pass.pipelines[kSsrGbuffer]);
  EXPECT_TRUE(device_.cmd().Of("SetBindingLayout").empty()) << "the scene layout stays bound";

  // Only the two resident records, nearest first, each with its own
  // constants and textures; the triangle list and strip sub-draws only.
  std::vector<float> tags;
  for (const NrhiCommand& command : device_.cmd().Of("SetRootConstants")) {
    EXPECT_EQ(command.args[1], 52u);
    // Argument 3 is the first constant, where AddReflector put the tag, so the tags give the order
    // of the records.
    tags.push_back(FloatArg(command.args[3]));
  }
  EXPECT_EQ(tags, (std::vector<float>{1.0f, 3.0f}));
  const std::vector<NrhiCommand> draws = device_.cmd().Of("DrawIndexed");
  // Two records with two accepted sub-draws each.
  ASSERT_EQ(draws.size(), 4u);
  EXPECT_EQ(draws[0].args, (std::vector<std::uint64_t>{30, 6, 2}));
  EXPECT_EQ(draws[1].args, (std::vector<std::uint64_t>{12, 36, 0}));
  for (const NrhiCommand& pair : device_.cmd().Of("SetTextureViewPair")) {
    EXPECT_EQ(pair.args[0], 5u);
    EXPECT_EQ(pair.objects, (std::vector<const void*>{decal_, normal_}));
  }
  // A flush may or may not follow the last barrier; in both cases the final step makes the
  // G-buffer readable for the march.
  const NrhiCommand last = commands.back().op == "FlushBarriers" ? commands[commands.size() - 2]
                                                                  : commands.back();
  EXPECT_EQ(last.op, "TransitionTexture");
  EXPECT_EQ(last.objects[0], pass.gbuffer.texture);
  EXPECT_EQ(last.args[1], static_cast<std::uint64_t>(State::kPixelShaderRead));

  // A frame whose records are all gone draws nothing and clears the flag.
  std::erase_if(records_, [](const ReflectorRecord& r) {
    return r.constants[0] == 1.0f || r.constants[0] == 3.0f;
  });
  ASSERT_EQ(records_.size(), 2u);
  device_.cmd().Clear();
  EXPECT_FALSE(DrawGbuffer(device_));
  EXPECT_FALSE(SsrPassState().gbuffer_drawn);
  // With no barrier recorded, the G-buffer stays in the state in which the previous redraw left
  // it.
  EXPECT_TRUE(device_.cmd().Of("TransitionTexture").empty());
}

// Runs the pass twice. Without occlusion it first writes its own linear depth, three draws in all;
// after occlusion it reads that pass's plane and needs only the march and the composite.
TEST_F(SsrPassTest, TheMarchAndCompositeReadTheOcclusionPlaneOnlyWhenItRanAtThisSize) {
  AddReflector(10.0f, 1.0f);
  // Without a drawn G-buffer nothing runs.
  EXPECT_FALSE(Apply(device_, false));
  EXPECT_TRUE(device_.cmd().commands().empty());

  const SsrState& pass = SsrPassState();
  const struct Row {
    const char* what;
    bool ao_ran;
    bool reuse;
  } rows[] = {{"occlusion off", false, false}, {"occlusion ran", true, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.ao_ran) {
      nrhi::Viewport viewport;
      viewport.width = 1280;
      viewport.height = 720;
      nrhi::ScissorRect scissor;
      scissor.right = 1280;
      scissor.bottom = 720;
      State output_state = State::kGuestOutput;
      // The occlusion pass really runs here, because the reflection pass takes its linear-depth
      // plane from SsaoPassState.
      ASSERT_TRUE(ApplySsaoPass(Context(), device_.cmd(), scene_, viewport, scissor, output_state));
    }
    // Repeated for each row, since every Apply clears gbuffer_drawn.
    ASSERT_TRUE(DrawGbuffer(device_));
    device_.cmd().Clear();
    ASSERT_TRUE(Apply(device_, row.ao_ran));
    EXPECT_FALSE(pass.gbuffer_drawn);
    const PostTarget linear = row.reuse ? SsaoPassState().linear_depth : pass.linear_depth;
    ASSERT_NE(linear.texture, nullptr);
    // The linear depth is full size in both cases, although the march that reads it writes at half
    // size.
    EXPECT_EQ(linear.texture->GetWidth(), 1280u);
    EXPECT_EQ(linear.texture->GetFormat(), nrhi::Format::R32_FLOAT);
    std::vector<PostDraw> expected;
    if (!row.reuse) {
      // The linearize draw comes first, before any t1 view has been bound.
      expected.push_back({linear.texture, pass.pipelines[kSsrLinearize], nullptr});
    }
    expected.push_back({pass.result.texture, pass.pipelines[kSsrMarch], linear.view});
    expected.push_back({GpuState().hdr_plane, pass.pipelines[kSsrComposite], pass.gbuffer.view});
    EXPECT_EQ(PostDraws(device_), expected);
    // Every texture back where it rests.
    std::map<const void*, std::uint64_t> states = PlayTransitions(device_, State::kPixelShaderRead);
    for (const void* texture :
         {static_cast<const void*>(pass.gbuffer.texture),
          static_cast<const void*>(pass.result.texture), static_cast<const void*>(linear.texture),
          static_cast<const void*>(GpuState().hdr_plane)}) {
      EXPECT_EQ(states[texture], static_cast<std::uint64_t>(State::kRenderTarget));
    }
    EXPECT_EQ(states[GpuState().output_targets.depth],
              static_cast<std::uint64_t>(State::kDepthWrite));
    // The march's size row is the half size, the composite's the output's.
    std::vector<float> widths;
    // Only two root constant blocks are expected in either row, so the linearize draw sends none.
    for (const NrhiCommand& command : device_.cmd().Of("SetRootConstants")) {
      widths.push_back(FloatArg(command.args[3]));
    }
    EXPECT_EQ(widths, (std::vector<float>{640.0f, 1280.0f}));
    // The flag was used up.
    device_.cmd().Clear();
    EXPECT_FALSE(Apply(device_, row.ao_ran));
    EXPECT_TRUE(device_.cmd().commands().empty());
  }
}

// Both failures strike inside Apply, after the G-buffer was drawn. The pass must then still put
// its textures back into their resting states, draw nothing and stay off.
TEST_F(SsrPassTest, AnOwnPlaneOrDepthViewFailureTurnsThePassOffSilently) {
  // On a device of its own: the plane, the depth, the G-buffer's three
  // textures, then the own plane; views: the plane's, the G-buffer's, the
  // result's, the own plane's, then the scene-depth view.
  const struct Row {
    NrhiObject kind;
    std::uint32_t index;
    const char* what;
  } rows[] = {{NrhiObject::kTexture, 5, "own plane"},
              {NrhiObject::kTextureView, 4, "scene depth view"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    qel::test::RecordingNrhiDevice device;
    // Empties the stores before the new device fills them, so that nothing made on the fixture's
    // device is reused and the creation counts hold.
    ResetRendererStores();
    UseHdrKey();
    Prepare(device);
    device.FailCreation(row.kind, row.index);
    records_.clear();
    AddReflector(10.0f, 1.0f);
    // Has to succeed although a failure is armed: the redraw creates textures 2 to 4 and views 1
    // and 2, all below the failing index.
    ASSERT_TRUE(DrawGbuffer(device));
    device.cmd().Clear();
    qel::test::LogCapture log;
    EXPECT_FALSE(Apply(device, false));
    EXPECT_TRUE(SsrPassState().setup_failed);
    EXPECT_TRUE(log.lines().empty());
    std::map<const void*, std::uint64_t> states = PlayTransitions(device, State::kPixelShaderRead);
    // Giving up after the redraw still moves the G-buffer from readable back to render target, so
    // the tracked state stays true.
    EXPECT_EQ(states[SsrPassState().gbuffer.texture],
              static_cast<std::uint64_t>(State::kRenderTarget));
    EXPECT_TRUE(device.cmd().Of("Draw").empty());
    // The pass stays off: no collection, no G-buffer.
    SsrFrameGates gates;
    // These two are the gates that must be switched on for collection to pass, so the refusal
    // below comes from setup_failed alone.
    gates.hdr_active = gates.depth_test = true;
    qel::test::ScopedSetting on("sorvane_native_render_scene_ssr", "true");
    EXPECT_FALSE(CollectReflectors(gates, scene_.proj));
    device.cmd().Clear();
    EXPECT_FALSE(DrawGbuffer(device));
    EXPECT_TRUE(device.cmd().commands().empty());
  }
  // The stores still refer to objects of the loop's last device, which no longer exists.
  ResetRendererStores();
}

// Unlike a failed setup, switching HDR off leaves setup_failed clear, so the pass is skipped
// without being marked as broken.
TEST_F(SsrPassTest, TurningHdrOffTurnsReflectionsOffWithoutALine) {
  AddReflector(10.0f, 1.0f);
  qel::test::LogCapture log;
  GpuState().hdr_mode = false;
  EXPECT_FALSE(DrawGbuffer(device_));
  EXPECT_FALSE(Apply(device_, false));
  EXPECT_TRUE(device_.cmd().commands().empty());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(SsrPassState().setup_failed);
}

}  // namespace
}  // namespace sorvane::native_scene::test
