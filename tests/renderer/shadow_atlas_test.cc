// The shadow atlas, its world-shadow map and dumps, and the static sun map
// on the recording device: which items cast, what each pass is given, when
// the maps are redrawn, and the dump files a recording leaves.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "capture/capture_state.h"
#include "capture/recording/recording_state.h"
#include "capture/stores/native_scene_settings.h"
#include "native_frame_fixture.h"
#include "qel/core/cvar.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/temp_dir.h"
#include "renderer/hooks/vr_item_hooks.h"
#include "renderer/renderer_state.h"
#include "renderer/shadow_atlas.h"
#include "renderer/static_sun_map.h"
#include "scene/body_query_link.h"

namespace sorvane::native_scene::test {
namespace {

using qel::test::NrhiCommand;
namespace fs = std::filesystem;

// Where a frame's uploads start in the constant ring. It is not zero, so an offset that leaves out
// the base fails the checks below. constant_ring_used counts from here, not from the start of the
// buffer.
constexpr std::uint32_t kUploadBase = 3u << 20;
constexpr std::uint32_t kStaticSize = 64;

// A recorded float argument sits in the low 32 bits of a 64-bit word and is taken back bit for
// bit, not converted.
float AsFloat(std::uint64_t bits) {
  const std::uint32_t word = static_cast<std::uint32_t>(bits);
  float value;
  std::memcpy(&value, &word, 4);
  return value;
}

// Per tile (viewport x / tile size): the indexed draws and the pipelines
// they were drawn with.
struct TileDraws {
  int draws[3] = {};
  std::vector<const void*> pipelines;
};

// Follows the bound state through the recording: a viewport picks the tile, and a pipeline stays
// bound until the next one. With 64-texel tiles a viewport at x = 128 gives tile 2. The left edge
// must lie within three tiles, since it indexes draws[]. The blur uses plain Draw commands, which
// are not counted.
TileDraws DrawsPerTile(const std::vector<NrhiCommand>& commands, std::uint32_t tile) {
  TileDraws out;
  int current = 0;
  const void* pipeline = nullptr;
  for (const NrhiCommand& command : commands) {
    if (command.op == "SetViewport") current = static_cast<int>(AsFloat(command.args[0])) / tile;
    if (command.op == "SetPipeline") pipeline = command.objects[0];
    if (command.op == "DrawIndexed") {
      ++out.draws[current];
      out.pipelines.push_back(pipeline);
    }
  }
  return out;
}

class ShadowAtlasTest : public NativeFrameTest {
 protected:
  void SetUp() override {
    NativeFrameTest::SetUp();
    ResetCaptureStateForTesting();
    Arrange();
    snapshot_dir_ = std::make_unique<qel::test::ScopedSetting>("sorvane_native_render_snapshot_dir",
                                                               temp_.path().string());
    // Drops the setup work from the records, so the counts of commands and created buffers start
    // at zero in the test body.
    device_.ClearRecords();
    device_.cmd().Clear();
  }
  // The renderer's state from its start, with the shadow pipelines, the
  // constant ring, a 64-texel atlas, the world and static maps, the white
  // texture and meshes A and B on the test device.
  void Arrange() {
    // Starting from empty stores lets a test call this again to begin afresh, as the unusable-sun
    // test does for each of its rows.
    ResetRendererStores();
    GpuState().device = &device_;
    GpuState().scene_layout = device_.CreateBindingLayout(nrhi::BindingLayoutDesc{});
    nrhi::GraphicsPipelineDesc pipeline;
    // The three pipelines share one description. The tests tell them apart by address alone.
    pipeline.binding_layout = GpuState().scene_layout;
    pipeline.vertex_shader = device_.CreateShader(nrhi::ShaderDesc{});
    pipeline.pixel_shader = device_.CreateShader(nrhi::ShaderDesc{});
    GpuState().shadow.caster = device_.CreateGraphicsPipeline(pipeline);
    GpuState().shadow.caster_clip = device_.CreateGraphicsPipeline(pipeline);
    GpuState().shadow.blur = device_.CreateGraphicsPipeline(pipeline);
    ASSERT_TRUE(GpuState().shadow.caster && GpuState().shadow.caster_clip &&
                GpuState().shadow.blur);
    nrhi::BufferDesc ring;
    ring.size = UploadRing::kSize;
    ring.memory = nrhi::MemoryKind::kUpload;
    GpuState().constant_ring.buffer = device_.CreateBuffer(ring);
    GpuState().constant_ring.mapped =
        static_cast<std::uint8_t*>(device_.MapBuffer(GpuState().constant_ring.buffer));
    MakeAtlas(64);
    ShadowTargets& targets = GpuState().shadow_targets;
    targets.world_map = Texture(512, 512);
    targets.world_map_view = device_.CreateTextureView(targets.world_map, {});
    targets.static_actual_size = kStaticSize;
    targets.static_map = Texture(3 * kStaticSize, kStaticSize);
    targets.static_map_view = device_.CreateTextureView(targets.static_map, {});
    GpuState().white_texture.texture = Texture(1, 1);
    GpuState().white_texture.view = device_.CreateTextureView(GpuState().white_texture.texture, {});
    GpuState().white_texture_ready = true;
    AddMesh(kMeshA, kFpA);
    AddMesh(kMeshB, kFpB);
  }

  void TearDown() override {
    ResetRendererStores();
    ResetCaptureStateForTesting();
    // Registered hooks outlive the fixture, so they are put back to empty here; otherwise a later
    // test could still run IsSkater or PrepareDoubling.
    RegisterBodyQueryLink({});
    RegisterVrItemHooks({});
    snapshot_dir_.reset();
    NativeFrameTest::TearDown();
  }

  nrhi::Texture* Texture(std::uint32_t width, std::uint32_t height) {
    nrhi::TextureDesc desc;
    desc.width = width;
    desc.height = height;
    desc.format = nrhi::Format::RG16_UNORM;
    desc.usage = nrhi::TextureDesc::kUsageRenderTarget;
    return device_.CreateTexture(desc);
  }

  // Makes the three atlas images for one tile size, and may be called again to change it. Clearing
  // atlas_in_shader_read marks the new images as being in render-target state, so the next frame
  // does not move them there from a state they were never in.
  void MakeAtlas(std::uint32_t tile) {
    ShadowTargets& targets = GpuState().shadow_targets;
    targets.tile_size = tile;
    targets.atlas_raw = Texture(3 * tile, tile);
    targets.atlas_scratch = Texture(3 * tile, tile);
    targets.atlas_blurred = Texture(3 * tile, tile);
    targets.atlas_raw_view = device_.CreateTextureView(targets.atlas_raw, {});
    targets.atlas_scratch_view = device_.CreateTextureView(targets.atlas_scratch, {});
    targets.atlas_blurred_view = device_.CreateTextureView(targets.atlas_blurred, {});
    targets.atlas_in_shader_read = false;
  }

  void AddMesh(std::uint32_t key, std::uint64_t fingerprint) {
    MeshEntry& mesh = GpuState().mesh_store[key];
    nrhi::BufferDesc buffer;
    buffer.size = 4096;
    mesh.vertex_buffer = device_.CreateBuffer(buffer);
    mesh.index_buffer = device_.CreateBuffer(buffer);
    mesh.vertex_view = {mesh.vertex_buffer, 0, 56 * 24, 56};
    mesh.index_view = {mesh.index_buffer, 0, 72};
    mesh.fingerprint = fingerprint;
  }

  static FrameScene ShadowScene() {
    FrameScene scene;
    scene.shadow_rows_valid = true;
    // Rows 0, 3 and 4 are light x, y and depth, rows 1 and 2 the scales and offsets of tiles 1 and
    // 2, and row 6 the sun direction. dynobj_shadow_valid is left alone, which keeps the
    // world-shadow map out of tests that do not ask for it.
    const float rows[7][4] = {{0.02f, 0.0f, 0.01f, 0.1f},  {0.5f, 0.5f, 0.25f, -0.25f},
                              {0.25f, 0.25f, -0.5f, 0.5f}, {0.0f, 0.02f, 0.0f, -0.1f},
                              {0.0f, 0.0f, 0.004f, 0.5f},  {0.001f, 0.0f, 0.0f, 0.0f},
                              {0.3f, 0.8f, 0.2f, 0.0f}};
    std::memcpy(scene.shadow_rows, rows, sizeof(rows));
    return scene;
  }

  // A placed item of mesh `mesh` with a list draw and a strip draw.
  static DrawItem Item(std::uint32_t mesh, float x, float z) {
    DrawItem item;
    item.mesh = mesh;
    item.fp = mesh == kMeshA ? kFpA : kFpB;
    // Every fifth element lies on the diagonal of the 4x4 matrix, so this is the identity, moved
    // in x and z below.
    for (int i = 0; i < 4; ++i) item.world[5 * i] = 1.0f;
    item.world[12] = x;
    item.world[14] = z;
    for (int i = 0; i < 3; ++i) {
      item.bounds_min[i] = -1.0f;
      item.bounds_max[i] = 1.0f;
    }
    // The passes draw the first two ranges and skip the third. Draw counts below therefore come in
    // twos: one caster in three tiles makes 2 * 3 = 6.
    item.draws = {{4, 0, 0, 36}, {6, 0, 0, 12}, {13, 0, 0, 8}};
    return item;
  }
  static DrawItem Prop(std::uint32_t mesh) {
    DrawItem item = Item(mesh, 1.0f, 2.0f);
    item.dynobj_kind = 1;
    return item;
  }
  static DrawItem Skinned(std::uint32_t mesh, std::size_t bones) {
    DrawItem item = Item(mesh, 0.0f, 0.0f);
    item.skinned = 1;
    item.bones.resize(12 * bones);
    // A bone is twelve floats, 48 bytes, and each float holds its own index, so bone 1 starts with
    // 12. Two bones take 96 bytes and 64 bones 3072, the sizes the ring test counts with.
    for (std::size_t i = 0; i < item.bones.size(); ++i) item.bones[i] = static_cast<float>(i);
    return item;
  }

  bool Atlas(const FrameScene& scene, std::uint32_t* draws, ShadowBodyOptions body = {}) {
    return RenderShadowAtlas(Context(), scene, kUploadBase, 0, body, draws);
  }

  const std::vector<NrhiCommand>& Commands() { return device_.cmd().commands(); }
  int Count(std::string_view op) { return static_cast<int>(device_.cmd().Of(op).size()); }
  int ClearsOf(const nrhi::Texture* texture) {
    int count = 0;
    for (const NrhiCommand& command : device_.cmd().Of("ClearColor"))
      count += command.objects[0] == texture;
    return count;
  }

  static constexpr std::uint32_t kMeshA = 0x8210'0000;
  static constexpr std::uint32_t kMeshB = 0x8220'0000;
  static constexpr std::uint64_t kFpA = 0x1111'2222'3333'4444ull;
  static constexpr std::uint64_t kFpB = 0x5555'6666'7777'8888ull;

  qel::test::TempDir temp_;
  std::unique_ptr<qel::test::ScopedSetting> snapshot_dir_;
};

TEST_F(ShadowAtlasTest, WithoutCandidatesNothingIsDrawnOrDumped) {
  GetRecordingState().active = true;
  FrameScene scene = ShadowScene();
  DrawItem transparent = Skinned(kMeshA, 2);
  transparent.transparent = 1;
  DrawItem sky = Prop(kMeshA);
  sky.sky = 1;
  DrawItem excluded = Prop(kMeshB);
  excluded.quadlist = 1;
  DrawItem unknown_mesh = Prop(0x8230'0000);
  // Each item is turned away for a different reason: a plain static placement, transparent, sky, a
  // quad list, and a mesh that is not in the store. The transparent one is skinned, so the unused
  // ring checked below shows that its palette was not uploaded either.
  scene.items = {Item(kMeshA, 0, 0), transparent, sky, excluded, unknown_mesh};
  std::uint32_t draws = 99;
  EXPECT_FALSE(Atlas(scene, &draws));
  EXPECT_EQ(draws, 0u);
  EXPECT_EQ(Count("DrawIndexed"), 0);
  EXPECT_EQ(ClearsOf(GpuState().shadow_targets.atlas_raw), 0);
  EXPECT_EQ(Count("Draw"), 0);
  EXPECT_EQ(Count("CopyTextureToBuffer"), 0);
  EXPECT_EQ(GpuState().constant_ring_used, 0u);

  // Shadows invalid: no caster step either, though a candidate exists.
  scene.items = {Prop(kMeshA)};
  // Drawn once with valid rows first, so the refusal that follows can be put down to
  // shadow_rows_valid alone.
  ASSERT_TRUE(Atlas(scene, &draws));
  device_.cmd().Clear();
  scene.shadow_rows_valid = false;
  EXPECT_FALSE(Atlas(scene, &draws));
  EXPECT_EQ(Count("DrawIndexed"), 0);
}

TEST_F(ShadowAtlasTest, PaletteCrossingTheRegionEndLeavesOnlyItsItemOut) {
  FrameScene scene = ShadowScene();
  // The cursor is aligned from 1045576 up to 1045760 and item 0 takes 96 bytes there; the next
  // aligned offset is 1046016. Item 1's 3072 bytes would end at 1049088, past the limit of
  // 1048576, so it is left out. The prop needs no palette and still casts.
  scene.items = {Skinned(kMeshA, 2), Skinned(kMeshB, 64), Prop(kMeshA)};
  // 96 + 256-aligned 3072 bytes would pass the 1 MiB end.
  GpuState().constant_ring_used = (1u << 20) - 3000;
  std::uint32_t draws = 0;
  EXPECT_TRUE(Atlas(scene, &draws));
  // Item 0's 96 bytes fit at the aligned cursor; item 1's 3072 do not.
  const std::uint32_t first = ((1u << 20) - 3000 + 255) & ~255u;
  EXPECT_EQ(GpuState().constant_ring_used, first + 96);
  EXPECT_EQ(std::memcmp(GpuState().constant_ring.mapped + kUploadBase + first,
                        scene.items[0].bones.data(), 96),
            0);
  // Two casters, two drawable ranges each, in three tiles.
  EXPECT_EQ(draws, 12u);
  const TileDraws tiles = DrawsPerTile(Commands(), 64);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(tiles.draws[k], 4) << "tile " << k;
  std::vector<std::uint64_t> bone_offsets;
  for (const NrhiCommand& command : device_.cmd().Of("SetShaderResourceBuffer"))
    bone_offsets.push_back(command.args[1]);
  // Two casters bind a palette buffer in three tiles. The rigid prop has no bones and binds the
  // region's base, with its has-palette word at 0.
  ASSERT_EQ(bone_offsets.size(), 6u);
  EXPECT_EQ(bone_offsets[0], kUploadBase + first);
  EXPECT_EQ(bone_offsets[1], kUploadBase);
  // The has-palette word follows.
  const auto constants = device_.cmd().Of("SetRootConstants");
  // The constants start at args[3], and their word 33 is the flag: 1 for the skinned item, 0 for
  // the prop.
  EXPECT_EQ(AsFloat(constants[0].args[3 + 33]), 1.0f);
  EXPECT_EQ(AsFloat(constants[1].args[3 + 33]), 0.0f);
}

// The body's palette hook: doubles the first float of every bone.
std::vector<std::uint32_t> prepared_calls;
// Changes the palette in place and notes ctx, mesh and bone count, so the test sees both that it
// ran and with what. The list is global, so the test clears it before each row.
bool PrepareDoubling(std::uint32_t ctx, std::uint32_t mesh, float* bones, std::uint32_t count) {
  prepared_calls.push_back(ctx);
  prepared_calls.push_back(mesh);
  prepared_calls.push_back(count);
  for (std::size_t i = 0; i < count; ++i) bones[12 * i] *= 2.0f;
  return true;
}
bool IsSkater(std::uint32_t ctx) { return ctx == 0x4000'0010; }

TEST_F(ShadowAtlasTest, OwnSkaterPaletteIsPreparedOnlyWhileTheBodyIsPosed) {
  BodyQueryLink query;
  query.is_skater_sample_source = &IsSkater;
  RegisterBodyQueryLink(query);
  VrItemHooks hooks;
  hooks.prepare_shadow_palette = &PrepareDoubling;
  RegisterVrItemHooks(hooks);
  struct Row {
    const char* name;
    std::uint32_t ctx;
    ShadowBodyOptions body;
    bool prepared;
  };
  // The two numbers in braces are the VR-frame and body-posed flags. The hook runs when both are
  // set and the item's ctx passes IsSkater; the other rows each break one of these conditions.
  const Row rows[] = {
      {"skater, VR frame, body posed", 0x4000'0010, {1, 1}, true},
      {"skater, body not posed", 0x4000'0010, {1, 0}, false},
      {"skater, no VR frame", 0x4000'0010, {0, 1}, false},
      {"another skinned item", 0x4000'0020, {1, 1}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    prepared_calls.clear();
    // Puts each row's palette at the start of the region, which is where `uploaded` looks.
    GpuState().constant_ring_used = 0;
    FrameScene scene = ShadowScene();
    DrawItem skater = Skinned(kMeshA, 3);
    skater.ctx = row.ctx;
    scene.items = {skater};
    std::uint32_t draws = 0;
    ASSERT_TRUE(Atlas(scene, &draws, row.body));
    const float* uploaded =
        reinterpret_cast<const float*>(GpuState().constant_ring.mapped + kUploadBase);
    if (row.prepared) {
      EXPECT_EQ(prepared_calls, (std::vector<std::uint32_t>{row.ctx, kMeshA, 3}));
    } else {
      EXPECT_TRUE(prepared_calls.empty());
    }
    // Bone 1 is checked because bone 0 starts with 0, which doubling does not change. Its first
    // float goes from 12 to 24 while the next stays 13. That the scene still holds 12 shows the
    // hook was given a copy.
    EXPECT_EQ(uploaded[12], row.prepared ? 24.0f : 12.0f);
    EXPECT_EQ(uploaded[13], 13.0f);
    // The frame scene's own palette is never touched.
    EXPECT_EQ(scene.items[0].bones[12], 12.0f);
  }
}

TEST_F(ShadowAtlasTest, CharacterPiecesFollowFadeAndParitySettings) {
  struct Row {
    const char* name;
    float fade;
    std::uint8_t shadow_drawn;
    bool entity_fade;
    bool parity;
    bool casts;
  };
  // The fade limit lies above 0.04 and no higher than 0.05, since 0.05 still casts. Each setting
  // turns off its own rule, and failing either active rule is enough to drop the piece.
  const Row rows[] = {
      {"faded, fade rule on", 0.04f, 1, true, true, false},
      {"faded, fade rule off", 0.04f, 1, false, true, true},
      {"visible", 0.05f, 1, true, true, true},
      {"not shadowed by the game, parity on", 1.0f, 0, true, true, false},
      {"not shadowed by the game, parity off", 1.0f, 0, true, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    qel::test::ScopedScalar<bool> fade(QEL_FLAG(sorvane_native_render_scene_entity_fade),
                                       row.entity_fade);
    qel::test::ScopedScalar<bool> parity(QEL_FLAG(sorvane_native_render_scene_shadow_caster_parity),
                                         row.parity);
    FrameScene scene = ShadowScene();
    DrawItem piece = Item(kMeshA, 0, 0);
    piece.fam = 1;
    piece.fade = row.fade;
    piece.caster_ctx = row.shadow_drawn;
    scene.items = {piece};
    device_.cmd().Clear();
    std::uint32_t draws = 0;
    EXPECT_EQ(Atlas(scene, &draws), row.casts);
    EXPECT_EQ(draws, row.casts ? 6u : 0u);
  }
}

TEST_F(ShadowAtlasTest, ClipPipelineOnlyForAlphaTestedCasters) {
  FrameScene scene = ShadowScene();
  scene.items = {Prop(kMeshA), Skinned(kMeshB, 1)};
  std::uint32_t draws = 0;
  ASSERT_TRUE(Atlas(scene, &draws));
  for (const NrhiCommand& command : device_.cmd().Of("SetPipeline"))
    EXPECT_NE(command.objects[0], GpuState().shadow.caster_clip);
  EXPECT_EQ(Count("SetTextureView"), 6);  // the blur's sources only

  // An alpha-tested prop: its view from the store, else the white texture.
  TextureEntry& entry = GpuState().tex_store[0x9000'1000];
  entry.view = device_.CreateTextureView(GpuState().white_texture.texture, {});
  entry.valid = 1;
  DrawItem leaves = Prop(kMeshA);
  leaves.dynobj_kind = 2;
  leaves.diffuse = 0x9000'1000;
  DrawItem fence = Prop(kMeshB);
  fence.dynobj_kind = 2;
  fence.diffuse = 0x9000'2000;
  scene.items = {leaves, Prop(kMeshA), fence};
  device_.cmd().Clear();
  ASSERT_TRUE(Atlas(scene, &draws));
  EXPECT_EQ(draws, 18u);
  const TileDraws tiles = DrawsPerTile(Commands(), 64);
  // Three casters with two ranges make six draws a tile, listed tile after tile. In each tile,
  // draws 0 and 1 belong to the opaque prop although it is second in the item list, and draws 2 to
  // 5 to the alpha-tested pair.
  ASSERT_EQ(tiles.pipelines.size(), 18u);
  for (int k = 0; k < 3; ++k) {
    // Opaque first, then the two alpha-tested casters with the clip pipeline.
    EXPECT_EQ(tiles.pipelines[6 * k], GpuState().shadow.caster);
    EXPECT_EQ(tiles.pipelines[6 * k + 2], GpuState().shadow.caster_clip);
    EXPECT_EQ(tiles.pipelines[6 * k + 5], GpuState().shadow.caster_clip);
  }
  std::vector<const void*> diffuse;
  for (const NrhiCommand& command : device_.cmd().Of("SetTextureView"))
    if (command.args[0] == 1 && diffuse.size() < 2) diffuse.push_back(command.objects[0]);
  ASSERT_EQ(diffuse.size(), 2u);
  EXPECT_EQ(diffuse[0], entry.view);
  EXPECT_EQ(diffuse[1], GpuState().white_texture.view);
}

TEST_F(ShadowAtlasTest, CasterConstantsAndBlurPassesPerTile) {
  FrameScene scene = ShadowScene();
  DrawItem prop = Prop(kMeshA);
  prop.world[0] = 2.0f;
  prop.world[12] = 3.0f;
  prop.world[13] = -1.0f;
  scene.items = {prop};
  std::uint32_t draws = 0;
  ASSERT_TRUE(Atlas(scene, &draws));
  const auto constants = device_.cmd().Of("SetRootConstants");
  // One set of constants for the caster in each of three tiles, then six for the blur, ordered by
  // pass and then by tile.
  ASSERT_EQ(constants.size(), 3u + 6u);
  // Cascade 1's translation row: x = sx(X . t) + ox, y = sy(Y . t) + oy,
  // z = Z . t, w = 1, for t = (3, -1, 2, 1).
  const float(&r)[12][4] = scene.shadow_rows;
  // With these rows tx = 0.06 + 0.02 + 0.1 = 0.18 and ty = -0.02 - 0.1 = -0.12. Tile 1 then
  // expects x = 0.5 * 0.18 + 0.25 = 0.34, y = 0.5 * -0.12 - 0.25 = -0.31, and the depth 0.008 +
  // 0.5 = 0.508 unscaled.
  const float tx = r[0][0] * 3 - r[0][1] + r[0][2] * 2 + r[0][3];
  const float ty = r[3][0] * 3 - r[3][1] + r[3][2] * 2 + r[3][3];
  const float tz = r[4][0] * 3 - r[4][1] + r[4][2] * 2 + r[4][3];
  const std::vector<std::uint64_t>& tile1 = constants[1].args;
  EXPECT_FLOAT_EQ(AsFloat(tile1[3 + 28]), r[1][0] * tx + r[1][2]);
  EXPECT_FLOAT_EQ(AsFloat(tile1[3 + 29]), r[1][1] * ty + r[1][3]);
  EXPECT_FLOAT_EQ(AsFloat(tile1[3 + 30]), tz);
  EXPECT_FLOAT_EQ(AsFloat(tile1[3 + 31]), 1.0f);
  // The x axis row of tile 0 is unscaled: 2 X.x.
  EXPECT_FLOAT_EQ(AsFloat(constants[0].args[3 + 16]), 2.0f * r[0][0]);

  struct Blur {
    std::uint32_t pass;  // 0 horizontal, 1 vertical
    std::uint32_t tile;
    float c[12];
  };
  // The first two numbers are the blur direction, the third the taps to either side, the fourth 1
  // in the pass that reads the raw atlas. Weights follow. The last group limits the taps to the
  // tile: for tile 2, columns 128 to 191 and rows up to 63.
  const Blur expected[] = {
      {0, 0, {1, 0, 2, 1, 0.292082f, 0.233881f, 0.120078f, 0, 0, 63, 63, 0}},
      {0, 2, {1, 0, 0, 1, 1, 0, 0, 0, 128, 191, 63, 0}},
      {1, 1, {0, 1, 1, 0, 0.667243f, 0.166379f, 0, 0, 64, 127, 63, 0}},
  };
  for (const Blur& row : expected) {
    SCOPED_TRACE(testing::Message() << "pass " << row.pass << " tile " << row.tile);
    const std::vector<std::uint64_t>& args = constants[3 + 3 * row.pass + row.tile].args;
    ASSERT_EQ(args[1], 12u);
    for (int i = 0; i < 12; ++i) EXPECT_FLOAT_EQ(AsFloat(args[3 + i]), row.c[i]) << i;
  }
  // Horizontal into scratch from the raw view, vertical into blurred from
  // the scratch view; all three left readable.
  const ShadowTargets& t = GpuState().shadow_targets;
  const auto views = device_.cmd().Of("SetTextureView");
  ASSERT_EQ(views.size(), 6u);
  EXPECT_EQ(views[0].objects[0], t.atlas_raw_view);
  EXPECT_EQ(views[3].objects[0], t.atlas_scratch_view);
  EXPECT_EQ(Count("Draw"), 6);
  EXPECT_TRUE(t.atlas_in_shader_read);

  // The next frame first moves all three back to render target.
  device_.cmd().Clear();
  ASSERT_TRUE(Atlas(scene, &draws));
  const auto transitions = device_.cmd().Of("TransitionTexture");
  ASSERT_GE(transitions.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(transitions[i].args[0],
              static_cast<std::uint64_t>(nrhi::ResourceState::kPixelShaderRead));
    EXPECT_EQ(transitions[i].args[1],
              static_cast<std::uint64_t>(nrhi::ResourceState::kRenderTarget));
  }
}

TEST_F(ShadowAtlasTest, WorldShadowMapRedrawsOnlyNewPlacements) {
  FrameScene scene = ShadowScene();
  scene.dynobj_shadow_valid = true;
  const float rows[3][4] = {{0.01f, 0, 0, 0.5f}, {0, 0, 0.01f, 0.5f}, {0, -0.002f, 0, 0.5f}};
  std::memcpy(scene.dynobj_shadow_rows, rows, sizeof(rows));
  scene.items = {Item(kMeshA, 0, 0), Item(kMeshA, 8, 0)};
  const nrhi::Texture* map = GpuState().shadow_targets.world_map;
  qel::test::LogCapture log;
  std::uint32_t draws = 0;

  // Call 1 primes: cleared, two placements give two keys and two draws each.
  EXPECT_FALSE(Atlas(scene, &draws));
  // The world map's draws are not part of `draws`. The return value is false because it speaks for
  // the atlas, which has no candidate here.
  EXPECT_EQ(draws, 0u);
  EXPECT_EQ(ClearsOf(map), 1);
  EXPECT_EQ(Count("DrawIndexed"), 4);
  EXPECT_EQ(log.Count("world-shadow map primed"), 1);

  // Rows moving by less than 0.01 % (or 0.0001 absolute): calls 2 and 3 do
  // nothing, call 4 extends the map by the new placement only.
  scene.dynobj_shadow_rows[0][3] = 0.50004f;
  // From 0.01 to 0.01009 is a change of 0.9 %, but just 0.00009 in absolute terms. Staying below
  // one of the two limits is enough to keep the map.
  scene.dynobj_shadow_rows[0][0] = 0.01009f;
  for (int call = 2; call <= 4; ++call) {
    SCOPED_TRACE(call);
    if (call == 4) scene.items.push_back(Item(kMeshB, 0, 0));
    device_.cmd().Clear();
    Atlas(scene, &draws);
    EXPECT_EQ(ClearsOf(map), 0);
    EXPECT_EQ(Count("DrawIndexed"), call == 4 ? 2 : 0);
  }
  // A real change clears and redraws everything.
  scene.dynobj_shadow_rows[2][1] = -0.0025f;
  device_.cmd().Clear();
  Atlas(scene, &draws);
  EXPECT_EQ(ClearsOf(map), 1);
  EXPECT_EQ(Count("DrawIndexed"), 6);
  EXPECT_EQ(log.Count("world-shadow map primed"), 1);

  EXPECT_NE(WorldShadowDrawKey(kMeshA, kFpA, scene.items[0].world),
            WorldShadowDrawKey(kMeshA, kFpA, scene.items[1].world));
}

// Runs a frame with casters; the submission numbers go up by one a frame.
class ShadowDumpTest : public ShadowAtlasTest {
 protected:
  // `submission` is the number this frame's work goes under, `completed` the last one the GPU is
  // said to have finished. A copied atlas can be written to disk once its copy is done, so the
  // tests steer the dump through this pair.
  void Frame(std::uint64_t submission, std::uint64_t completed) {
    FrameScene scene = ShadowScene();
    scene.items = {Prop(kMeshA)};
    device_.SetCurrentSubmission(submission);
    device_.SetCompletedSubmission(completed);
    std::uint32_t draws = 0;
    Atlas(scene, &draws);
  }

  std::vector<fs::path> Files() {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(temp_.path())) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
  }
};

TEST_F(ShadowDumpTest, TenFramesWriteFourFilesOfBothPlanes) {
  GetRecordingState().active = true;
  std::vector<nrhi::Buffer*> buffers;
  // Ten frames meet four slots. As the GPU finishes nothing, frames 5 to 10 find no slot to copy
  // into.
  for (std::uint64_t frame = 1; frame <= 10; ++frame) {
    device_.cmd().Clear();
    // The GPU finishes nothing while the recording runs.
    Frame(frame, 0);
    for (const NrhiCommand& copy : device_.cmd().Of("CopyTextureToBuffer")) {
      auto* buffer = static_cast<nrhi::Buffer*>(const_cast<void*>(copy.objects[0]));
      // A slot's buffer takes two images one after the other. The first starts at 0, the second at
      // 192 * 64 * 4 = 49152 bytes, which is 12 * 64 * 64; a row is 192 * 4 = 768 bytes.
      if (copy.args[0] == 0) {
        buffers.push_back(buffer);
        // What the GPU would have written: the slot number in every byte.
        std::memset(device_.MapBuffer(buffer), static_cast<int>(buffers.size()), 24 * 64 * 64);
      } else {
        EXPECT_EQ(copy.args[0], 12u * 64 * 64);
      }
      EXPECT_EQ(copy.args[1], 12u * 64);
      EXPECT_EQ(copy.args[3], 192u);
      EXPECT_EQ(copy.args[4], 64u);
    }
  }
  ASSERT_EQ(buffers.size(), 4u);
  // The recording ends before the last copy is done; later frames drain it.
  GetRecordingState().active = false;
  // Two files are out while the completed number stands at 3; the other two follow once it has
  // passed the last copy. These later frames are what drive the writing, so the dump finishes
  // after the recording has stopped.
  Frame(11, 3);
  EXPECT_EQ(Files().size(), 2u);
  Frame(12, 12);
  Frame(13, 13);
  const std::vector<fs::path> files = Files();
  ASSERT_EQ(files.size(), 4u);
  const std::regex name(R"(shadow_atlas_[1-9][0-9]*_f([0-3])_192x64_rg16\.bin)");
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].string());
    std::smatch match;
    const std::string file = files[i].filename().string();
    ASSERT_TRUE(std::regex_match(file, match, name));
    const std::string bytes = qel::test::TempDir::ReadFile(files[i]);
    ASSERT_EQ(bytes.size(), 24u * 64 * 64);
    // Slot n was filled with the byte n + 1, so a file holding another slot's data fails here.
    const int slot = std::stoi(match[1]);
    EXPECT_EQ(bytes.find_first_not_of(static_cast<char>(slot + 1)), std::string::npos);
  }
  // Idle again: a new recording captures into slot 0 once more.
  GetRecordingState().active = true;
  device_.cmd().Clear();
  Frame(14, 13);
  EXPECT_EQ(Count("CopyTextureToBuffer"), 2);
  EXPECT_EQ(device_.CallCount("CreateBuffer"), 4u);  // the slots' buffers are kept
}

TEST_F(ShadowDumpTest, GrownTileRecreatesTheSlotBuffer) {
  GpuState().shadow_targets.tile_size = 512;
  MakeAtlas(512);
  GetRecordingState().active = true;
  Frame(1, 0);
  GetRecordingState().active = false;
  Frame(2, 2);
  ASSERT_EQ(Files().size(), 1u);
  // Removed so that the later count sees just the second recording's file.
  fs::remove(Files()[0]);
  Frame(3, 3);  // idle again

  MakeAtlas(1024);
  device_.ClearRecords();
  device_.cmd().Clear();
  GetRecordingState().active = true;
  Frame(4, 3);
  ASSERT_EQ(device_.buffer_descs().size(), 1u);
  // Two images of 3072 x 1024 texels at 4 bytes each: 2 * 3072 * 1024 * 4 = 24 * 1024 * 1024. The
  // buffer made for 512-texel tiles holds a quarter of that, so it is destroyed and replaced.
  EXPECT_EQ(device_.buffer_descs()[0].size, 24ull * 1024 * 1024);
  EXPECT_EQ(device_.buffer_descs()[0].memory, nrhi::MemoryKind::kReadback);
  EXPECT_EQ(device_.CallCount("DestroyBuffer"), 1u);
  for (const NrhiCommand& copy : device_.cmd().Of("CopyTextureToBuffer"))
    EXPECT_EQ(copy.args[3], 3072u);
  GetRecordingState().active = false;
  Frame(5, 5);
  const std::vector<fs::path> files = Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(fs::file_size(files[0]), 24ull * 1024 * 1024);
  EXPECT_NE(files[0].filename().string().find("_f0_3072x1024_rg16.bin"), std::string::npos);
}

TEST_F(ShadowDumpTest, UnwritableFileIsLoggedAndCountsAsWritten) {
  // A plain file where the folder should be makes the write fail whatever rights the user has.
  const fs::path blocker = temp_.WriteFile("not_a_folder", "x");
  qel::test::ScopedSetting dir("sorvane_native_render_snapshot_dir", blocker.string());
  qel::test::LogCapture log;
  GetRecordingState().active = true;
  Frame(1, 0);
  GetRecordingState().active = false;
  Frame(2, 2);
  EXPECT_EQ(log.Count(spdlog::level::err, "could not be written"), 1);
  EXPECT_EQ(log.Count(spdlog::level::err, "not_a_folder"), 1);
  EXPECT_EQ(log.Count("dumped"), 0);
  // Written as far as the ring knows: nothing is retried.
  Frame(3, 3);
  EXPECT_EQ(log.Count(spdlog::level::err, "could not be written"), 1);
}

// --- The static sun map.

class StaticSunMapTest : public ShadowAtlasTest {
 protected:
  void SetUp() override {
    ShadowAtlasTest::SetUp();
    scene_ = ShadowScene();
    SetSun(0.3f, 0.8f, 0.2f);
    scene_.items = {Item(kMeshA, 0, 0)};
  }
  void SetSun(float x, float y, float z) {
    scene_.shadow_rows[6][0] = x;
    scene_.shadow_rows[6][1] = y;
    scene_.shadow_rows[6][2] = z;
  }
  // Runs frame `frame`; true when it rebuilt the map.
  bool Run(std::uint64_t frame) {
    // Clearing the commands first limits the count to this frame. A rebuild is recognised by its
    // one clear of the static map.
    device_.cmd().Clear();
    RenderStaticSunMap(Context(), scene_, kUploadBase, 0, frame);
    return ClearsOf(GpuState().shadow_targets.static_map) == 1;
  }
  bool Valid() { return StaticSunMapResults().valid; }

  FrameScene scene_;
};

TEST_F(StaticSunMapTest, UnusableSunServesTheCachedMapThirtyTimes) {
  struct Row {
    const char* name;
    float sun[3];
  };
  // The first direction has a length of 0.396. The second is close to unit length but nearly level
  // with the horizon. Calling Arrange for each row also starts the count of unusable calls again.
  const Row rows[] = {{"length 0.4", {0.12f, 0.32f, 0.2f}}, {"height 0.05", {0.6f, 0.05f, 0.8f}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Arrange();
    SetSun(0.3f, 0.8f, 0.2f);
    qel::test::LogCapture log;
    ASSERT_TRUE(Run(1));
    SetSun(row.sun[0], row.sun[1], row.sun[2]);
    for (std::uint64_t call = 1; call <= 30; ++call) {
      EXPECT_FALSE(Run(1 + call));
      EXPECT_TRUE(Valid()) << call;
    }
    // Frames 2 to 31 were the thirty calls that the old map may serve; this is the thirty-first.
    // The log stops at eight lines although 31 calls were unusable.
    EXPECT_FALSE(Run(32));
    EXPECT_FALSE(Valid());
    EXPECT_EQ(log.Count("static sun capture unusable"), 8);
  }
  // Without a cached map an unusable sun gives nothing.
  Arrange();
  EXPECT_FALSE(Run(100));
  EXPECT_FALSE(Valid());
}

TEST_F(StaticSunMapTest, OneFrameDirectionJumpsAreHeld) {
  qel::test::LogCapture log;
  ASSERT_TRUE(Run(10));
  // New for one frame, then back: held, no rebuild.
  SetSun(0.35f, 0.8f, 0.2f);
  EXPECT_FALSE(Run(11));
  EXPECT_TRUE(Valid());
  SetSun(0.3f, 0.8f, 0.2f);
  EXPECT_FALSE(Run(12));
  EXPECT_EQ(log.Count("static sun axis jump held"), 1);
  // Two frames running: accepted on the second.
  SetSun(0.35f, 0.8f, 0.2f);
  EXPECT_FALSE(Run(13));
  // A new direction is accepted when the frame just before had the same one: frame 13 brings it
  // and is held, frame 14 repeats it and rebuilds.
  EXPECT_TRUE(Run(14));
  // Frame numbers that skip hold every change.
  SetSun(0.4f, 0.8f, 0.2f);
  // These frames repeat one direction but are not consecutive, so none confirms the one before.
  // Their three holds bring the log from 2 to 5.
  EXPECT_FALSE(Run(16));
  EXPECT_FALSE(Run(18));
  EXPECT_FALSE(Run(20));
  EXPECT_EQ(log.Count("static sun axis jump held"), 5);
  // Consecutive frames with two different new directions: held too.
  SetSun(0.5f, 0.8f, 0.2f);
  EXPECT_FALSE(Run(21));
  EXPECT_EQ(log.Count("static sun axis jump held"), 6);
  EXPECT_TRUE(Run(22));
}

TEST_F(StaticSunMapTest, RadiusAndCameraMovesRebuildPastTheirLimits) {
  ASSERT_TRUE(Run(1));
  {
    qel::test::ScopedScalar<double> radius(
        QEL_FLAG(sorvane_native_render_scene_shadow_static_radius), 180.4);
    EXPECT_FALSE(Run(2));
  }
  {
    qel::test::ScopedScalar<double> radius(
        QEL_FLAG(sorvane_native_render_scene_shadow_static_radius), 181.0);
    EXPECT_TRUE(Run(3));
  }
  ASSERT_TRUE(Run(4));  // back at 180
  const float d = 180.0f;
  // A reference, so after Run(6) it shows the rebuilt rows, while e1 and centre_u keep the values
  // of the map from frame 4.
  const StaticSunMapResult& r = StaticSunMapResults();
  const float e1[3] = {r.row0[0] * d, r.row0[1] * d, r.row0[2] * d};
  const float start[3] = {scene_.cam[0], scene_.cam[1], scene_.cam[2]};
  // The map's centre has clip x 0, so along E1 it lies at -row0[3] * d. Snapping may set it apart
  // from the camera, so the moves are measured from the centre: 0.06 d is 10.8 units and keeps the
  // map, 0.07 d is 12.6 and rebuilds it.
  const float centre_u = -r.row0[3] * d;
  const float cam_u = start[0] * e1[0] + start[1] * e1[1] + start[2] * e1[2];
  for (int i = 0; i < 3; ++i) scene_.cam[i] = start[i] + (centre_u - cam_u + 0.06f * d) * e1[i];
  EXPECT_FALSE(Run(5));
  for (int i = 0; i < 3; ++i)
    scene_.cam[i] = start[i] + (centre_u - cam_u + 0.07f * d) * e1[i] + 0.3f;
  EXPECT_TRUE(Run(6));
  // 360 units over 64 texels are 5.625 units a texel, so the snapped centre may lie up to 2.8125
  // units from the camera along each map axis.
  const float texel = 2.0f * d / kStaticSize;
  float du = 0, dv = 0;
  for (int i = 0; i < 3; ++i) {
    du += scene_.cam[i] * r.row0[i];
    dv += scene_.cam[i] * r.row1[i];
  }
  EXPECT_LE(std::fabs(du + r.row0[3]) * d, 0.5f * texel + 1e-3f);
  EXPECT_LE(std::fabs(dv + r.row1[3]) * d, 0.5f * texel + 1e-3f);
  EXPECT_GT(std::fabs(du + r.row0[3]) * d, 0.0f);  // snapped, not the camera itself
  EXPECT_FLOAT_EQ(r.depth_extent, 4 * d);
  EXPECT_EQ(r.tile_size, kStaticSize);
}

TEST_F(StaticSunMapTest, CacheSweepsAndTimeLimits) {
  // Seen once at frame 1: rebuilt at 1, the dirty cache waits 30 frames.
  ASSERT_TRUE(Run(1));
  scene_.items = {Item(kMeshB, 5, 5)};
  EXPECT_FALSE(Run(2));
  // Frame 2 brings a new placement but comes one frame after the rebuild; frame 31 comes 30 after
  // it. The count is 2 because the cache keeps mesh A although it has left the scene.
  EXPECT_TRUE(Run(31));
  EXPECT_EQ(StaticCasterCount(), 2u);
  // Unchanged: rebuilt after 600 frames.
  EXPECT_FALSE(Run(630));
  // Frame 630 is 599 after the rebuild at 31, and 631 is 600 after it. Run(630) is also the first
  // call at least 600 frames past frame 1, so a sweep falls there, which puts the next at 1230.
  EXPECT_TRUE(Run(631));
  // Sweeps run every 600 frames from the first call: the next at 1230.
  // A placement 7D away goes there.
  DrawItem far = Item(kMeshA, 7 * 180.0f, 0);
  // The far placement is 1260 units out. It enters the cache at frame 700 all the same, because
  // the distance limit is applied by the sweep and not on insertion.
  scene_.items = {Item(kMeshB, 5, 5), far};
  Run(700);
  EXPECT_EQ(StaticCasterCount(), 3u);
  scene_.items = {Item(kMeshB, 5, 5)};
  Run(1229);
  EXPECT_EQ(StaticCasterCount(), 3u);
  Run(1230);
  EXPECT_EQ(StaticCasterCount(), 2u);
  // Mesh A at the origin was last seen at frame 1: kept by a sweep before
  // frame 30002, gone at the first sweep after.
  Run(29500);
  EXPECT_EQ(StaticCasterCount(), 2u);
  // The sweep at 29500 kept mesh A, unseen for 29499 frames. Frame 30050 is 550 later, too soon
  // for another; the sweep at 30100 drops it after 30099 frames unseen.
  Run(30050);
  EXPECT_EQ(StaticCasterCount(), 2u);
  Run(30100);
  EXPECT_EQ(StaticCasterCount(), 1u);

  // Same 1/8 m cell shares one entry; another cell makes a second.
  const float a[3] = {1.01f, 2.0f, 3.0f};
  const float b[3] = {1.04f, 2.0f, 3.0f};
  const float c[3] = {1.07f, 2.0f, 3.0f};
  // In eighths of a metre the x values are 8.08, 8.32 and 8.56. They are rounded to the nearest,
  // to 8, 8 and 9, so the cell border lies at 8.5.
  EXPECT_EQ(StaticPlacementKey(kMeshA, a), StaticPlacementKey(kMeshA, b));
  EXPECT_NE(StaticPlacementKey(kMeshA, a), StaticPlacementKey(kMeshA, c));
}

TEST_F(StaticSunMapTest, CascadeCullAndOverheadSun) {
  // Overhead: E1 = (1, 0, 0), E2 = (0, 0, 1) x ... = (0, 0, s.y).
  SetSun(0.0f, 1.0f, 0.0f);
  // The first call builds a map even for an empty scene, which gives the rows to check. A sun
  // straight overhead has no horizontal part to derive E1 from, so the x axis is used.
  scene_.items.clear();
  ASSERT_TRUE(Run(1));
  const StaticSunMapResult& r = StaticSunMapResults();
  EXPECT_FLOAT_EQ(r.row0[0], 1.0f / 180.0f);
  EXPECT_FLOAT_EQ(r.row0[2], 0.0f);
  EXPECT_FLOAT_EQ(r.row1[2], 1.0f / 180.0f);
  EXPECT_FLOAT_EQ(r.row2[1], -1.0f / 720.0f);

  // A 2 m box centred 0.3 D out along E1 (u from 0.294 to 0.306): mid and
  // far only. One at the centre reaches all three tiles.
  DrawItem out = Item(kMeshA, 0.3f * 180.0f, 0);
  DrawItem centre = Item(kMeshB, 0, 0);
  DrawItem leaves = Item(kMeshB, 0, 10);
  leaves.env_kind = 9;
  scene_.items = {out, centre, leaves};
  ASSERT_TRUE(Run(40));
  const TileDraws tiles = DrawsPerTile(Commands(), kStaticSize);
  // `out` spans x from 53 to 55, or 0.294 to 0.306 in clip space. Zoomed by 6 that starts at 1.77,
  // outside the near tile; zoomed by 2 it ends at 0.61, inside the mid one. The near tile is left
  // with centre and leaves, two ranges each.
  EXPECT_EQ(tiles.draws[0], 4);
  EXPECT_EQ(tiles.draws[1], 6);
  EXPECT_EQ(tiles.draws[2], 6);
  // Both passes run in every tile; the tree family draws with the clip
  // pipeline and the white fallback.
  int clip_binds = 0;
  for (const NrhiCommand& command : device_.cmd().Of("SetPipeline"))
    clip_binds += command.objects[0] == GpuState().shadow.caster_clip;
  EXPECT_EQ(clip_binds, 3);
  EXPECT_EQ(device_.cmd().Of("SetTextureView").size(), 3u);
  EXPECT_EQ(GpuState().mesh_store[kMeshA].last_used_frame, 40u);
  // A mesh rebuilt with another fingerprint is skipped.
  GpuState().mesh_store[kMeshB].fingerprint = 1;
  // The scene itself has not changed, so this rebuild comes from the 600-frame limit, reached at
  // 640 after the one at 40. Centre and leaves both use mesh B and drop out, which leaves the two
  // ranges of `out`.
  ASSERT_TRUE(Run(41 + 600));
  EXPECT_EQ(DrawsPerTile(Commands(), kStaticSize).draws[2], 2);
}

}  // namespace
}  // namespace sorvane::native_scene::test
