// The scene pass on the recording device: clears and targets, the frame
// constant block, the debug modes, the list routing and order, the covered
// draws, the fade-blink repair and the splines.

#include "renderer/scene/scene_pass.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "capture/capture_state.h"
#include "capture/recording/draw_completion.h"
#include "native_frame_fixture.h"
#include "qel_test/scoped_setting.h"
#include "renderer/frame_diagnostics.h"
#include "renderer/native_scene_hdr.h"
#include "renderer/renderer_state.h"
#include "renderer/resources/prewarm.h"
#include "renderer/scene/native_scene_ssr.h"
#include "renderer/scene/scene_item_draw.h"
#include "scene/frame/scene_state.h"
#include "scene/overlay_publication.h"

namespace sorvane::native_scene::test {
namespace {

// Recorded commands keep a float argument as its 32-bit pattern in a 64-bit word. The narrowing
// cast drops the upper half, because bit_cast needs source and result of equal size.
float F(std::uint64_t bits) { return std::bit_cast<float>(static_cast<std::uint32_t>(bits)); }

// Fixture for the pass. A test builds a FrameScene, wraps it with Frame, calls Run, then checks
// the recorded device commands, the drawn items, the mapped frame constants or the results written
// back into the frame.
class ScenePassTest : public NativeFrameTest {
 protected:
  void SetUp() override {
    NativeFrameTest::SetUp();
    ResetSceneStateForTesting();
    ResetCaptureStateForTesting();
    Arrange();
  }
  // The renderer's state from its start, with the scene pipelines, depth,
  // rings, white texture and recording item draw on the test device.
  void Arrange() {
    // Must come first, since everything below fills the state it clears. A test that calls Arrange
    // again gets new device objects, so pointers taken from GpuState earlier no longer match.
    ResetRendererStores();
    GpuState().device = &device_;
    GpuState().scene_layout = device_.CreateBindingLayout(nrhi::BindingLayoutDesc{});
    nrhi::GraphicsPipelineDesc pipeline_desc;
    pipeline_desc.binding_layout = GpuState().scene_layout;
    pipeline_desc.vertex_shader = device_.CreateShader(nrhi::ShaderDesc{});
    pipeline_desc.pixel_shader = device_.CreateShader(nrhi::ShaderDesc{});
    // All of these pipelines come from the same description, so only their addresses tell them
    // apart. The tests therefore compare pipeline pointers, never contents.
    for (nrhi::Pipeline** pipeline :
         {&GpuState().pso_opaque, &GpuState().pso_opaque_no_depth, &GpuState().pso_blend,
          &GpuState().pso_blend_zwrite, &GpuState().pso_blend_cull_front,
          &GpuState().pso_blend_cull_back, &GpuState().pso_spline_darken,
          &GpuState().pso_spline_default, &GpuState().pso_resolve}) {
      *pipeline = device_.CreateGraphicsPipeline(pipeline_desc);
      ASSERT_NE(*pipeline, nullptr);
    }
    nrhi::TextureDesc depth;
    depth.width = 1280;
    depth.height = 720;
    depth.format = nrhi::Format::D32_FLOAT;
    GpuState().output_targets.depth = device_.CreateTexture(depth);
    ShadowTargets& shadow = GpuState().shadow_targets;
    // The frame block test expects this size back in the shadow row, as 1024 and as 3 * 1024.
    shadow.tile_size = 1024;
    shadow.frame_constants = Upload(ShadowTargets::kFrameConstantsSize);
    // The buffer stays mapped. The pass writes its constants through this pointer and Block reads
    // them back through it, with no copy in between.
    shadow.frame_constants_mapped =
        static_cast<std::uint8_t*>(device_.MapBuffer(shadow.frame_constants));
    for (UploadRing* ring : {&GpuState().constant_ring, &GpuState().vertex_ring}) {
      ring->buffer = Upload(UploadRing::kSize);
      ring->mapped = static_cast<std::uint8_t*>(device_.MapBuffer(ring->buffer));
    }
    nrhi::TextureDesc white;
    white.width = white.height = 1;
    white.format = nrhi::Format::RGBA8_UNORM;
    GpuState().white_texture.texture = device_.CreateTexture(white);
    GpuState().white_texture.view =
        device_.CreateTextureView(GpuState().white_texture.texture, nrhi::TextureViewDesc{});
    GpuState().white_texture_ready = true;
    // Replaces the real item draw, so most tests need no mesh data. Tests of the real draw undo
    // this by passing two null pointers after Arrange.
    SetSceneItemDrawForTesting(&RecordDraw, this);
    context_ = Context();
  }
  // GpuState outlives the fixture but points at device_ and objects made on it, so the stores are
  // reset while the device still exists.
  void TearDown() override {
    ResetRendererStores();
    ResetSceneStateForTesting();
    ResetCaptureStateForTesting();
    NativeFrameTest::TearDown();
  }

  // Upload memory is what lets the caller map the result and write to it from the CPU.
  nrhi::Buffer* Upload(std::uint64_t size) {
    nrhi::BufferDesc desc;
    desc.size = size;
    desc.memory = nrhi::MemoryKind::kUpload;
    return device_.CreateBuffer(desc);
  }

  // Static so that it can be passed as a plain function pointer, with the fixture coming back
  // through `user`. Both lists grow together: drawn_with_[i] is the pipeline that was set when
  // drawn_[i] was drawn.
  static void RecordDraw(const DrawItem& item, void* user) {
    auto* self = static_cast<ScenePassTest*>(user);
    self->drawn_.push_back(item.mesh);
    self->drawn_with_.push_back(self->CurrentPipeline());
  }
  // The last pipeline set since Run cleared the command list, or null when none was set before the
  // draw.
  const void* CurrentPipeline() {
    const auto pipelines = device_.cmd().Of("SetPipeline");
    return pipelines.empty() ? nullptr : pipelines.back().objects.at(0);
  }

  // The frame keeps pointers to the scene and the context, so the scene must outlive it. The pass
  // also writes results such as counts and the output state into the frame, which is why the tests
  // make a new one for most runs.
  ScenePassFrame Frame(const FrameScene& scene) {
    ScenePassFrame frame;
    frame.context = &context_;
    frame.scene = &scene;
    return frame;
  }
  // Clears only what was recorded, so the checks see a single pass. The renderer's own history
  // stays, and the fade and flip tests depend on it carrying over from one Run to the next.
  void Run(ScenePassFrame& frame) {
    drawn_.clear();
    drawn_with_.clear();
    device_.cmd().Clear();
    RenderScenePass(frame);
  }
  // The slot offset is in bytes, so it is added before the cast to float. In the result, component
  // c of row r is at index r * 4 + c.
  const float* Block(std::uint32_t slot) const {
    return reinterpret_cast<const float*>(GpuState().shadow_targets.frame_constants_mapped +
                                          slot * kFrameConstantBlockSize);
  }

  // An item at distance `z` along the view axis with mesh id `mesh`.
  static DrawItem Item(std::uint32_t mesh, float z) {
    DrawItem item;
    item.mesh = mesh;
    item.ctx = 0x1000 + mesh;
    // An identity matrix with its translation in elements 12 to 14. With the camera at the origin
    // the item's distance is simply `z`.
    item.world[0] = item.world[5] = item.world[10] = item.world[15] = 1.0f;
    item.world[14] = z;
    return item;
  }

  NativeGuestOutputRenderContext context_;
  // Mesh ids in the order drawn. An item drawn in two passes appears twice.
  std::vector<std::uint32_t> drawn_;
  std::vector<const void*> drawn_with_;
};

TEST_F(ScenePassTest, ClearsFollowThePathAndWarming) {
  // Each HDR clear channel is one minus a square root, giving about 0.032, 0.064 and 0.166.
  const float hdr0 = 1.0f - std::sqrt(0.9371259f);
  const float hdr1 = 1.0f - std::sqrt(0.87676674f);
  const float hdr2 = 1.0f - std::sqrt(0.6956893f);
  struct Row {
    const char* name;
    bool hdr;
    bool warming;
    float rgba[4];
  };
  // While warming, both paths clear to black, but alpha stays 1.
  const Row rows[] = {
      {"classic", false, false, {0.25f, 0.35f, 0.55f, 1.0f}},
      {"hdr", true, false, {hdr0, hdr1, hdr2, 1.0f}},
      {"classic warming", false, true, {0.0f, 0.0f, 0.0f, 1.0f}},
      {"hdr warming", true, true, {0.0f, 0.0f, 0.0f, 1.0f}},
  };
  nrhi::TextureDesc plane;
  plane.width = 1280;
  plane.height = 720;
  nrhi::Texture* hdr_plane = device_.CreateTexture(plane);
  FrameScene scene;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The mode and the plane are set together, since the state carries over between rows and a
    // classic row must not see the plane of the HDR row before it.
    GpuState().hdr_mode = row.hdr;
    GpuState().hdr_plane = row.hdr ? hdr_plane : nullptr;
    ScenePassFrame frame = Frame(scene);
    frame.warming = row.warming;
    Run(frame);
    const auto clears = device_.cmd().Of("ClearColor");
    ASSERT_EQ(clears.size(), 1u);
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(F(clears[0].args[i]), row.rgba[i]) << i;
    // The classic path draws straight into the output, moved to render
    // target first; HDR draws into its plane.
    EXPECT_EQ(clears[0].objects[0], row.hdr ? static_cast<const void*>(hdr_plane) : output_);
    EXPECT_EQ(device_.cmd().Of("TransitionTexture").size(), row.hdr ? 0u : 1u);
    // The pass reports the state in which it leaves the output. On the HDR path the output is
    // untouched and stays in its guest output state.
    EXPECT_EQ(frame.output_state,
              row.hdr ? nrhi::ResourceState::kGuestOutput : nrhi::ResourceState::kRenderTarget);
  }
}

TEST_F(ScenePassTest, TheFrameBlockLandsInTheFrameSlotWithTheShadowRows) {
  FrameScene scene;
  scene.shadow_rows_valid = true;
  for (int r = 0; r < 12; ++r) {
    // Each value spells its own position: 31 is row 3, column 1, and 42 is row 4, column 2. A
    // swapped row or column in the block would therefore show up as a different number.
    for (int c = 0; c < 4; ++c) scene.shadow_rows[r][c] = static_cast<float>(r * 10 + c);
  }
  scene.shadow_rows[5][0] = 0.004f;  // depth bias
  scene.fog[4] = 0.5f;
  scene.water_valid = true;
  scene.water_rows[3][2] = 7.0f;
  // Eight slots are in rotation, so frame 13 uses slot 13 & 7 = 5. This matches native_frame
  // below, and slot 5 is the block checked after the run.
  GpuState().frame_slot = 13 & 7;
  ScenePassFrame frame = Frame(scene);
  frame.native_frame = 13;
  frame.atlas_drawn = true;
  // Bytes of 0xFF read back as NaN. This separates zeros written by the pass from memory it never
  // touched, both inside the block and in the slots beside it.
  std::memset(GpuState().shadow_targets.frame_constants_mapped, 0xFF,
              ShadowTargets::kFrameConstantsSize);
  Run(frame);

  const float* block = Block(5);
  const float* misc = block + kRowShMisc * 4;
  EXPECT_FLOAT_EQ(misc[0], 0.004f);
  EXPECT_FLOAT_EQ(misc[1], 1.0f);
  EXPECT_FLOAT_EQ(misc[2], 3.0f * 1024.0f);
  EXPECT_FLOAT_EQ(misc[3], 1024.0f);
  EXPECT_FLOAT_EQ(block[kRowShY * 4 + 1], 31.0f);  // register 3
  EXPECT_FLOAT_EQ(block[kRowShZ * 4 + 2], 42.0f);  // register 4
  // The luminance of row 8, whose first three values are 80, 81 and 82: 23.92 + 47.547 + 9.348 =
  // 80.815.
  EXPECT_FLOAT_EQ(block[kRowShColor * 4 + 3], 0.299f * 80 + 0.587f * 81 + 0.114f * 82);
  EXPECT_FLOAT_EQ(block[kRowShSun * 4 + 3], 100.0f);  // exposure, register 10 x
  EXPECT_FLOAT_EQ(block[kRowShFogC * 4 + 0], 0.5f);
  // The water rows follow each other without a gap, so row 3, column 2 lands at 3 * 4 + 2 = 14
  // floats past the first.
  EXPECT_FLOAT_EQ(block[kRowWatP0 * 4 + 14], 7.0f);
  // The length of the first three values of row 4, sqrt(5045) or about 71.03. The block holds its
  // reciprocal, about 0.0141.
  const float z_len = std::sqrt(40.0f * 40 + 41 * 41 + 42 * 42);
  EXPECT_FLOAT_EQ(block[kRowShPcss2 * 4 + 1], 1.0f / z_len);
  // Past the 41 rows the block is zero; the other slots are untouched.
  for (std::uint32_t i = kFrameConstantRows * 4; i < kFrameConstantBlockSize / 4; ++i) {
    ASSERT_EQ(block[i], 0.0f) << i;
  }
  EXPECT_TRUE(std::isnan(Block(4)[0]));
  EXPECT_TRUE(std::isnan(Block(6)[0]));

  const auto blocks = device_.cmd().Of("SetConstantBuffer");
  ASSERT_EQ(blocks.size(), 2u);
  // The arguments are the parameter and the byte offset. The frame block starts at 5 * 768 = 3840,
  // and the ring slice for slot 5 starts at 5 MiB.
  EXPECT_EQ(blocks[0].args, (std::vector<std::uint64_t>{6, 5 * 768}));
  EXPECT_EQ(blocks[1].args, (std::vector<std::uint64_t>{9, 5u << 20}));
}

TEST_F(ScenePassTest, AValidStaticSunMapFillsItsRows) {
  qel::test::ScopedSetting strength("sorvane_native_render_scene_shadow_static_strength", "0.75");
  qel::test::ScopedSetting bias("sorvane_native_render_scene_shadow_static_bias", "0.08");
  qel::test::ScopedSetting bias_vk("sorvane_native_render_scene_shadow_static_bias_vk", "0.02");
  qel::test::ScopedSetting texel("sorvane_native_render_scene_shadow_pcss_min_texel", "1.5");
  FrameScene scene;
  ScenePassFrame frame = Frame(scene);
  GpuState().frame_slot = 0;
  Run(frame);  // no map: its rows stay zero
  for (int i = kRowNsmX * 4; i < kFrameConstantRows * 4; ++i) ASSERT_EQ(Block(0)[i], 0.0f) << i;

  frame.static_map_valid = true;
  for (int c = 0; c < 4; ++c) {
    frame.static_map.row0[c] = 1.0f + c;
    frame.static_map.row1[c] = 10.0f + c;
    frame.static_map.row2[c] = 100.0f + c;
  }
  frame.static_map.radius = 200.0f;
  frame.static_map.depth_extent = 800.0f;
  frame.static_map.tile_size = 2048;
  Run(frame);
  const float* block = Block(0);
  EXPECT_FLOAT_EQ(block[kRowNsmX * 4 + 3], 4.0f);
  EXPECT_FLOAT_EQ(block[kRowNsmY * 4 + 0], 10.0f);
  EXPECT_FLOAT_EQ(block[kRowNsmZ * 4 + 2], 102.0f);
  const float* p = block + kRowNsmP * 4;
  EXPECT_FLOAT_EQ(p[0], 0.75f);
  EXPECT_FLOAT_EQ(p[1], 1.0f / 200.0f);
  EXPECT_FLOAT_EQ(p[2], 800.0f);
  // The minimum texel setting scaled to the map size: 1.5 * 4 / 2048, about 0.0029.
  EXPECT_FLOAT_EQ(p[3], 1.5f * 4.0f / 2048.0f);
  // The recording device acts as a Vulkan device: its own bias is added.
  ASSERT_EQ(device_.GetBackend(), nrhi::Backend::kVulkan);
  const float* p2 = block + kRowNsmP2 * 4;
  // The two bias settings add up to 0.08 + 0.02 = 0.1, which is divided by the depth extent of 800
  // to give 0.000125.
  EXPECT_FLOAT_EQ(p2[0], 0.1f / 800.0f);
  EXPECT_FLOAT_EQ(p2[1], 0.1f / 800.0f);
  EXPECT_FLOAT_EQ(p2[2], 0.0f);
  EXPECT_FLOAT_EQ(p2[3], 2048.0f);
}

TEST_F(ScenePassTest, DebugModesLimitTheItemsAndTheDepth) {
  FrameScene scene;
  // Distances fall from 30 to 1 as ids rise, so a front-to-back sort would reverse the ids. That
  // makes the scene order expected in mode 3 distinguishable from a sorted one.
  for (std::uint32_t i = 0; i < 30; ++i) scene.items.push_back(Item(i, 30.0f - i));
  struct Row {
    std::int32_t mode;
    std::size_t drawn;
    bool depth;
  };
  const Row rows[] = {{0, 30, true}, {1, 0, true}, {3, 20, true}, {4, 30, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    ScenePassFrame frame = Frame(scene);
    frame.debug_mode = row.mode;
    Run(frame);
    EXPECT_EQ(drawn_.size(), row.drawn);
    EXPECT_EQ(device_.cmd().Of("ClearColor").size(), 1u);
    EXPECT_EQ(device_.cmd().Of("ClearDepth").size(), row.depth ? 1u : 0u);
    const auto targets = device_.cmd().Of("SetRenderTargets");
    ASSERT_FALSE(targets.empty());
    // The second recorded object is the depth target. Mode 4 binds none, so it must also use the
    // pipeline without depth and skip the depth clear.
    EXPECT_EQ(targets[0].objects[1] != nullptr, row.depth);
    // Holds for mode 1 too: the first pipeline is set even when no item is drawn.
    EXPECT_EQ(device_.cmd().Of("SetPipeline").at(0).objects[0],
              row.depth ? GpuState().pso_opaque : GpuState().pso_opaque_no_depth);
    if (row.mode == 3) {
      // Scene order without sorting: the first 20 items.
      for (std::uint32_t i = 0; i < 20; ++i) EXPECT_EQ(drawn_[i], i);
    }
  }
}

TEST_F(ScenePassTest, ItemsRouteToTheirListsAndOpaquesGoFrontToBackStably) {
  FrameScene scene;
  scene.shadow_rows_valid = true;
  scene.ocean_valid = true;
  auto add = [&](std::uint32_t mesh, float z, auto&& edit) {
    DrawItem item = Item(mesh, z);
    edit(item);
    scene.items.push_back(item);
  };
  auto plain = [](DrawItem&) {};
  add(1, 50.0f, plain);
  add(2, 10.0f, plain);
  add(3, 50.0f, plain);  // ties with 1: stays after it
  add(4, 20.0f, [](DrawItem& i) { i.water = 1, i.ocean_kind = 1; });  // ocean: opaque
  add(5, 30.0f, [](DrawItem& i) { i.water = 1; });                    // water: transparent
  add(6, 40.0f, [](DrawItem& i) { i.env_kind = 13; });                // with shadow bank
  add(7, 60.0f, [](DrawItem& i) { i.transparent = 1; });
  // Family 4 takes its alpha from row 13, column 3, unlike family 1 in the fade test, which uses
  // row 14, column 0. Row 14, column 1 marks the lighting as captured.
  add(8, 5.0f, [](DrawItem& i) {
    i.fam = 4;
    i.char_lighting[14][1] = 1.0f;
    i.char_lighting[13][3] = 1.0f;
  });  // hair: transparent, two passes
  ScenePassFrame frame = Frame(scene);
  Run(frame);
  // Opaque by distance, then transparent farthest first.
  EXPECT_EQ(drawn_, (std::vector<std::uint32_t>{2, 4, 1, 3, 7, 6, 5, 8, 8}));
  // Index 4 is item 7, the first transparent one, after four opaques. Indices 7 and 8 are both the
  // hair item: front faces are culled first, then back faces, so its far side is blended beneath
  // its near side.
  EXPECT_EQ(drawn_with_[4], GpuState().pso_blend);
  EXPECT_EQ(drawn_with_[5], GpuState().pso_blend_cull_back);  // family 13, det 1
  EXPECT_EQ(drawn_with_[7], GpuState().pso_blend_cull_front);
  EXPECT_EQ(drawn_with_[8], GpuState().pso_blend_cull_back);
  // Counts items, not draws: the hair item's two passes make nine entries in drawn_ but add one
  // here.
  EXPECT_EQ(frame.drawn_items, 8u);

  // Without the shadow bank the ocean is water (transparent) and family 13
  // an ordinary opaque item.
  scene.shadow_rows_valid = false;
  ScenePassFrame again = Frame(scene);
  Run(again);
  EXPECT_EQ(drawn_, (std::vector<std::uint32_t>{2, 6, 1, 3, 7, 5, 4, 8, 8}));
  // Transparents off: they are not drawn at all.
  qel::test::ScopedSetting off("sorvane_native_render_scene_transparents", "false");
  ScenePassFrame none = Frame(scene);
  Run(none);
  EXPECT_EQ(drawn_, (std::vector<std::uint32_t>{2, 6, 1, 3}));
}

TEST_F(ScenePassTest, AFadeDropIsDrawnThatFrameAndGoneTheNext) {
  FrameScene scene;
  DrawItem item = Item(9, 10.0f);
  item.fam = 1;
  item.char_lighting[14][1] = 1.0f;  // lighting captured
  item.char_lighting[14][0] = 1.0f;  // alpha 1
  scene.items.push_back(item);
  ScenePassFrame first = Frame(scene);
  Run(first);
  EXPECT_EQ(drawn_.size(), 1u);

  // Alpha falls from 1 to 0 after a frame that drew the item. The first such frame is taken for a
  // blink and the item is still drawn. The second has the same alpha, so the drop is believed and
  // the item goes.
  scene.items[0].char_lighting[14][0] = 0.0f;
  for (int frame_index = 0; frame_index < 2; ++frame_index) {
    SCOPED_TRACE(frame_index);
    ScenePassFrame frame = Frame(scene);
    Run(frame);
    EXPECT_EQ(drawn_.size(), frame_index == 0 ? 1u : 0u);
  }
  // A served fade that drops is counted as faded, not repaired.
  scene.items[0].fade = 0.0f;
  ScenePassFrame served = Frame(scene);
  Run(served);
  EXPECT_TRUE(drawn_.empty());
  EXPECT_EQ(served.faded_items, 1u);
}

TEST_F(ScenePassTest, HairItemsFeedTheFlipDetectors) {
  Arrange();
  FrameScene scene;
  DrawItem item = Item(9, 10.0f);
  item.fam = 4;
  item.char_lighting[13][3] = 1.0f;  // alpha 1, family 4's row
  scene.items.push_back(item);
  DrawItem plain = Item(10, 12.0f);  // family 0, no alpha layer: not watched
  scene.items.push_back(plain);
  // The value changes on the second and third frames, which makes two flips. The bones go 1, 2, 1,
  // and only the third frame can show a return to an earlier pose, which makes one alternation.
  const float fades[] = {1.0f, 0.0f, 1.0f};
  const float bones[] = {1.0f, 2.0f, 1.0f};
  for (int frame_index = 0; frame_index < 3; ++frame_index) {
    scene.items[0].char_lighting[14][1] = fades[frame_index];
    scene.items[0].bones.assign(12, bones[frame_index]);
    // The second item gets the same changes as the first. If it were watched as well, both counts
    // would be higher than expected below.
    scene.items[1].char_lighting[14][1] = fades[frame_index];
    scene.items[1].bones.assign(12, bones[frame_index]);
    ScenePassFrame frame = Frame(scene);
    Run(frame);
  }
  EXPECT_EQ(DiagnosticCount(DiagnosticCounter::kRouteFlips), 2u);
  EXPECT_EQ(DiagnosticCount(DiagnosticCounter::kBoneAlternations), 1u);
  ResetRendererStores();
}

TEST_F(ScenePassTest, HiddenItemsGoToTheCoveredSetSortedWithTheCulledKeys) {
  OcclusionGrid& grid = SceneOcclusionGrid();
  grid.valid = true;
  // With this matrix w equals z. The cells hold depth 5, so a box spanning 19.5 to 20.5 lies
  // behind them, and one spanning 1.5 to 2.5 lies in front.
  grid.view_proj[0] = grid.view_proj[5] = grid.view_proj[10] = grid.view_proj[11] = 1.0f;
  for (float& cell : grid.cells) cell = 5.0f;
  FrameScene scene;
  // Given out of order, so that the expected result shows the published set is sorted as a whole
  // and not just appended to.
  scene.culled_keys = {0x30, 0x10};
  auto box = [](std::uint32_t ctx, float z) {
    DrawItem item = Item(ctx, z);
    // The covered set is made of ctx values while drawn_ holds mesh ids. Using one number for both
    // lets the two results be compared directly.
    item.ctx = ctx;
    item.bounds_min[0] = item.bounds_min[1] = item.bounds_min[2] = -0.5f;
    item.bounds_max[0] = item.bounds_max[1] = item.bounds_max[2] = 0.5f;
    return item;
  };
  scene.items.push_back(box(0x50, 20.0f));  // hidden
  scene.items.push_back(box(0x20, 20.0f));  // hidden
  scene.items.push_back(box(0x40, 2.0f));   // in front of the cells
  DrawItem retained = box(0x60, 20.0f);     // hidden, not reported
  retained.retained = 1;
  scene.items.push_back(retained);
  DrawItem skinned = box(0x70, 20.0f);  // never tested
  skinned.skinned = 1;
  scene.items.push_back(skinned);

  ScenePassFrame frame = Frame(scene);
  Run(frame);
  EXPECT_EQ(drawn_, (std::vector<std::uint32_t>{0x40, 0x70}));
  // Counts 0x50, 0x20 and the retained 0x60. The retained item is left undrawn like the others,
  // but its key is kept out of the published set.
  EXPECT_EQ(frame.occluded_items, 3u);
  std::vector<std::uint32_t> covered;
  ASSERT_TRUE(GetNativeCoveredDraws(covered));
  EXPECT_EQ(covered, (std::vector<std::uint32_t>{0x10, 0x20, 0x30, 0x50}));

  // Away from the grid's camera the test is not usable: everything draws
  // and the published set is empty.
  scene.cam[0] = 2.0f;
  ScenePassFrame moved = Frame(scene);
  Run(moved);
  EXPECT_EQ(drawn_.size(), 5u);
  // The scene still carries its two culled keys, but they are not published on their own when the
  // occlusion test cannot be used.
  EXPECT_FALSE(GetNativeCoveredDraws(covered));
}

TEST_F(ScenePassTest, SplinesThatDoNotFitAreSkippedAndKindsPickTheirPipeline) {
  struct SplineRow {
    std::uint32_t kind;
    std::uint32_t vertices;
  };
  // 300 bytes left in the region: 5 x 28 fits, 8 x 28 then does not, 4 x 28
  // still does.
  const SplineRow rows[] = {{1, 5}, {2, 8}, {7, 4}};
  for (const SplineRow& row : rows) {
    SplineRecord record;
    record.kind = row.kind;
    record.vertex_count = row.vertices;
    record.vertices.assign(row.vertices * 12, 0);
    // Register 149 carries a different x for each kind: 0.5 for kind 1 and 3.5 for kind 7. The
    // root constants checked below thus show which record each draw came from.
    record.constants[149 * 4 + 0] = std::bit_cast<std::uint32_t>(0.5f * row.kind);
    record.constants[149 * 4 + 1] = std::bit_cast<std::uint32_t>(2.0f);
    AppendSplineRecordForTesting(record);
  }
  // Appended records are only collected. The pass draws the published list, so this has to come
  // before Run.
  PublishSplines();
  ASSERT_EQ(PublishedSplines().size(), 3u);
  GpuState().frame_slot = 2;
  // The first spline takes 5 * 28 = 140 bytes and leaves 160. The second needs 224 and is skipped
  // without using any space. The third takes 112, so 252 bytes are used in the end.
  GpuState().vertex_ring_used = UploadRing::kSliceSize - 300;
  FrameScene scene;
  ScenePassFrame frame = Frame(scene);
  Run(frame);

  const auto draws = device_.cmd().Of("Draw");
  ASSERT_EQ(draws.size(), 2u);
  EXPECT_EQ(draws[0].args[0], 5u);
  EXPECT_EQ(draws[1].args[0], 4u);
  EXPECT_EQ(frame.drawn_splines, 2u);
  const auto buffers = device_.cmd().Of("SetVertexBuffer");
  ASSERT_EQ(buffers.size(), 2u);
  // Slot 2's slice starts at 2 MiB, and the splines continue from what was already used in it. The
  // third spline follows straight after the first, at base + 140.
  const std::uint64_t base = (2u << 20) + UploadRing::kSliceSize - 300;
  EXPECT_EQ(buffers[0].args, (std::vector<std::uint64_t>{base, 140, 28}));
  EXPECT_EQ(buffers[1].args, (std::vector<std::uint64_t>{base + 140, 112, 28}));
  EXPECT_EQ(GpuState().vertex_ring_used, UploadRing::kSliceSize - 300 + 252);

  std::vector<const void*> pipelines;
  for (const auto& command : device_.cmd().Of("SetPipeline")) pipelines.push_back(command.objects[0]);
  ASSERT_GE(pipelines.size(), 3u);
  // Index 0 is the pipeline the pass sets for its items, so the spline pipelines start at index 1.
  EXPECT_EQ(pipelines[1], GpuState().pso_spline_darken);
  EXPECT_EQ(pipelines[2], GpuState().pso_spline_default);
  const auto constants = device_.cmd().Of("SetRootConstants");
  ASSERT_EQ(constants.size(), 2u);
  // parameter, count, first, then the 20 values.
  EXPECT_FLOAT_EQ(F(constants[0].args[3 + 16]), 0.5f);
  EXPECT_FLOAT_EQ(F(constants[1].args[3 + 16]), 3.5f);
  EXPECT_FLOAT_EQ(F(constants[1].args[3 + 17]), 2.0f);
  EXPECT_FLOAT_EQ(F(constants[0].args[3 + 19]), 3.0f);  // both showcase sides visible
}

}  // namespace
}  // namespace sorvane::native_scene::test

namespace sorvane::native_scene::test {
namespace {

// At namespace scope because the decoders are plain function pointers and cannot carry state. Each
// row of the test sets it back to zero.
std::uint32_t pass_decodes = 0;
// Always fails, so no mesh becomes ready and a later pass has to try every item again.
bool CountedMeshDecode(nrhi::Device*, const std::uint8_t*, const DrawItem&, MeshEntry&,
                       const std::uint8_t*, const std::uint8_t*) {
  ++pass_decodes;
  return false;
}
bool NoTextureDecode(const NativeGuestOutputRenderContext&, const std::uint8_t*,
                     const std::uint32_t*, std::uint8_t, TextureEntry&, DeferredUpload*) {
  return false;
}
bool NoCubeDecode(const NativeGuestOutputRenderContext&, const std::uint8_t*, std::uint32_t,
                  TextureEntry&, DeferredUpload*) {
  return false;
}
std::uint64_t NoFingerprint(const std::uint8_t*, const TextureEntry&) { return 0; }
bool NoMeshItem(const std::uint8_t*, std::uint32_t, DrawItem&) { return false; }
bool NoGuestRead(const std::uint8_t*, std::uint32_t, void*, std::size_t) { return false; }
// Filled by position, so the order must follow the fields of ResourceDecoders. The entries other
// than the mesh decoder also report failure or zero, and none of them reads guest memory.
const ResourceDecoders kCountingDecoders = {CountedMeshDecode, NoTextureDecode, NoCubeDecode,
                                            NoFingerprint,     NoMeshItem,      NoGuestRead};

// The default item draw is the scene item draw; the settle frames after a
// takeover cap its inline decodes at 16 even when the setting allows all.
TEST_F(ScenePassTest, TheItemDrawDecodesAtMost16InlineWhileSettling) {
  Arrange();
  SetSceneItemDrawForTesting(nullptr, nullptr);
  SetResourceDecoders(&kCountingDecoders);
  qel::test::ScopedSetting budget("sorvane_native_render_scene_mesh_decode_budget", "0");
  FrameScene scene;
  for (std::uint32_t mesh = 1; mesh <= 20; ++mesh) {
    DrawItem item = Item(mesh, 10.0f + mesh);
    item.quadlist = 1;
    scene.items.push_back(item);
  }
  // The settling run can come first because failed decodes leave nothing behind: the second run
  // again finds 20 meshes to decode and tries them all.
  for (bool settling : {true, false}) {
    SCOPED_TRACE(settling);
    pass_decodes = 0;
    ScenePassFrame frame = Frame(scene);
    frame.settle_ran = settling;
    Run(frame);
    EXPECT_EQ(pass_decodes, settling ? 16u : 20u);
  }
  // The decoder table is set apart from the fixture's state, so the counting decoders are taken
  // out here before another test runs.
  SetResourceDecoders(nullptr);
  ResetRendererStores();
}

// On an HDR frame with reflections on, the drawer's records of the
// reflective items are redrawn into the reflection G-buffer after the
// splines; a frame that collects none leaves the drawn flag clear.
TEST_F(ScenePassTest, ReflectiveItemsAreRedrawnIntoTheGbufferOnlyWhileReflectionsAreOn) {
  Arrange();
  SetSceneItemDrawForTesting(nullptr, nullptr);
  SetResourceDecoders(&kCountingDecoders);
  GpuState().hdr_mode = true;
  GpuState().hdr_format = static_cast<std::uint32_t>(nrhi::Format::RGBA16_FLOAT);
  nrhi::TextureDesc plane;
  plane.width = 1280;
  plane.height = 720;
  plane.format = nrhi::Format::RGBA16_FLOAT;
  GpuState().hdr_plane = device_.CreateTexture(plane);
  GpuState().hdr_plane_view = device_.CreateTextureView(GpuState().hdr_plane, {});
  ASSERT_TRUE(EnsureHdrPipeline(context_));
  FrameScene scene;
  // Here w is z and depth is (z - 0.5) / z, which is 0 at distance 0.5 and nears 1 far away. The
  // item at distance 10 gets 0.95.
  scene.proj[0] = -1.2f;
  scene.proj[5] = 2.0f;
  scene.proj[10] = 1.0f;
  scene.proj[11] = 1.0f;
  scene.proj[14] = -0.5f;
  for (std::uint32_t mesh = 1; mesh <= 3; ++mesh) {
    DrawItem item = Item(mesh, 10.0f * mesh);
    item.fp = 9;
    item.water = mesh != 2;  // the second is not reflective
    item.draws.push_back({4, 0, 0, 6});
    scene.items.push_back(item);
    // Matches the item's fp, so the stored mesh is taken as current. The counting decoder could
    // not supply one, as it always fails.
    GpuState().mesh_store[mesh].fingerprint = 9;
  }
  const struct Row {
    const char* what;
    const char* setting;
    bool drawn;
  } rows[] = {{"reflections on", "true", true}, {"reflections off", "false", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    qel::test::ScopedSetting ssr("sorvane_native_render_scene_ssr", row.setting);
    ScenePassFrame frame = Frame(scene);
    Run(frame);
    EXPECT_EQ(SsrPassState().gbuffer_drawn, row.drawn);
    std::uint32_t gbuffer_draws = 0;
    const void* target = nullptr;
    // Replays the command list, keeping the latest colour target, so that a draw counts only if it
    // went into the G-buffer. The null check stops a draw without a colour target from matching a
    // G-buffer texture that does not exist.
    for (const auto& command : device_.cmd().commands()) {
      if (command.op == "SetRenderTargets") target = command.objects[0];
      if (command.op == "DrawIndexed" && target && target == SsrPassState().gbuffer.texture) {
        ++gbuffer_draws;
      }
    }
    // Items 1 and 3 are reflective and have one draw each, hence two.
    EXPECT_EQ(gbuffer_draws, row.drawn ? 2u : 0u);
    if (row.drawn) {
      // Back to where it rests, as the reflection pass would.
      device_.cmd().TransitionTexture(SsrPassState().gbuffer.texture,
                                      nrhi::ResourceState::kPixelShaderRead,
                                      nrhi::ResourceState::kRenderTarget);
    }
  }
  GpuState().mesh_store.clear();
  SetResourceDecoders(nullptr);
  ResetRendererStores();
}

}  // namespace
}  // namespace sorvane::native_scene::test
