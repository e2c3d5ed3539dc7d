// The seeds of sorvane_capture_fuzzer: a decodable mesh, a model with a
// render instance, a garment with its owner entity, a skinned character
// with their constant blocks, a VorozeRerev entity with a character mesh,
// a MeshContext with a quad-list buffer, and a stream descriptor list with
// live and dead descriptors, built here with the test's object writers.
// The committed seeds must be what the builders make and must reach the
// success paths of the decoder, the registration, the identity store, the
// serve paths, the skinned-state capture, the VorozeRerev store, palette
// serving, the mesh captures and the dead-descriptor clean-up;
// SORVANE_WRITE_CAPTURE_SEEDS=1 writes them.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "capture/capture_state.h"
#include "capture/hooks/draw_distance.h"
#include "capture/hooks/native_lw.h"
#include "capture/recording/capture_store.h"
#include "capture/recording/char_lighting.h"
#include "capture/recording/render_state_notes.h"
#include "capture/recording/shader_classes.h"
#include "capture/recording/skinned_state.h"
#include "capture/stores/entity_identity.h"
#include "capture/stores/instance_registration.h"
#include "capture/stores/mesh_decoder.h"
#include "capture/stores/native_palette.h"
#include "capture/stores/prewarm_queue.h"
#include "capture/stores/texture_handle_map.h"
#include "capture_state_fixture.h"
#include "entity_image.h"
#include "lw_entity_image.h"
#include "qel_test/scoped_setting.h"
#include "sorvane_capture_input.h"

namespace sorvane::native_scene {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kLightmapHandle = 0x8000000000C0FFEEull;

std::string SeedPath(const std::string& name) {
  return std::string(SORVANE_FUZZ_CORPUS_DIR) + "/sorvane_capture_fuzzer/" + name;
}

// A skinned mesh whose material resolves a diffuse texture by its holder
// and a lightmap by its handle, and names a garment class; a shader to
// classify.
Bytes MeshSeed() {
  test::GuestImage image(fuzz::kArenaBase, 0);
  const test::TextureObjects diffuse = test::WriteTexture(image);
  const test::TextureObjects lightmap = test::WriteTexture(image);
  const std::uint32_t material = test::WriteMaterial(
      image, {
                 {"diffuse", diffuse.holder},
                 {"lightmap", 0, kLightmapHandle},
                 {"macroOverlayUVScale", 0, test::FloatValue(2.0f)},
                 {"Attribul", 0, 0, "character.default_ropa"},
             });
  test::MeshSpec spec;
  spec.stride = 32;
  spec.elements = {
      {0, test::kFormatFloat3, test::kUsagePosition},
      {12, test::kFormatBytes, test::kUsageBlendWeight},
      {16, test::kFormatBytes, test::kUsageBlendIndices},
      {20, test::kFormatPacked, test::kUsageNormal},
      {24, test::kFormatHalf2, test::kUsageTexCoord},
      {28, test::kFormatPacked, test::kUsageTangent},
  };
  spec.vertex_count = 8;
  spec.index_count = 12;
  spec.material = material;
  const test::MeshObjects mesh = test::WriteMesh(image, spec);
  fuzz::CaptureFuzzHeader header;
  header.operations = fuzz::kDecodeMesh | fuzz::kClassifyShader;
  header.mesh = mesh.mesh;
  header.shader = test::WriteShader(image, "shaders\\dynamicobject_defaultPS");
  header.handle = kLightmapHandle & ~(std::uint64_t{1} << 63);
  header.handle_object = lightmap.texture;
  return fuzz::EncodeCaptureFuzzInput(header, image.bytes());
}

// A model of three meshes (the third entry skipped by its second word) and
// a render instance that holds it at +0x9C.
Bytes ModelSeed() {
  test::GuestImage image(fuzz::kArenaBase, 0);
  test::MeshSpec spec;
  spec.material = test::WriteMaterial(image, {{"diffuse"}, {"Attribul", 0, 0, "environment.default"}});
  const std::uint32_t first = test::WriteMesh(image, spec).mesh;
  const std::uint32_t second = test::WriteMesh(image, spec).mesh;
  const std::uint32_t model = test::WriteModel(image, {{first, 0}, {second, 0}, {first + 4, 1}});
  fuzz::CaptureFuzzHeader header;
  header.operations = fuzz::kRegisterModel | fuzz::kAddInstance;
  header.model = model;
  header.instance = test::WriteInstance(image, model, 0x9C);
  header.renderer_frame = 1000;
  return fuzz::EncodeCaptureFuzzInput(header, image.bytes());
}

// The blocks of the skinned seeds: a whole page of 256 vertex constants
// (page 1 of the arena) and the pixel constants in page 2.
constexpr std::uint32_t kSeedVs = fuzz::kArenaBase + fuzz::kArenaPageBytes;
constexpr std::uint32_t kSeedPs = fuzz::kArenaBase + 2 * fuzz::kArenaPageBytes;
constexpr std::uint32_t kSeedContext = 0x48000000;
constexpr float kSeedEntityWorld[12] = {1, 0, 0, 10, 0, 1, 0, 20, 0, 0, 1, 30};

void WriteRegister(test::GuestImage& image, std::uint32_t block, std::uint32_t r, float x,
                   float y, float z, float w) {
  const float values[4] = {x, y, z, w};
  for (int i = 0; i < 4; ++i) image.WriteFloat(block + 16 * r + 4 * i, values[i]);
}

// A skinned mesh of six vertices (float positions, blend weight 255 on
// `bone`) whose material names `attribute`.
test::MeshObjects WriteSkinnedMesh(test::GuestImage& image, const char* attribute,
                                   const float (&xy)[6][2], std::uint8_t bone) {
  test::MeshSpec spec;
  spec.stride = 20;
  spec.elements = {
      {0, test::kFormatFloat3, test::kUsagePosition},
      {12, test::kFormatBytes, test::kUsageBlendWeight},
      {16, test::kFormatBytes, test::kUsageBlendIndices},
  };
  spec.vertex_count = 6;
  spec.material = test::WriteMaterial(image, {{"diffuse"}, {"Attribul", 0, 0, attribute}});
  const test::MeshObjects mesh = test::WriteMesh(image, spec);
  for (std::uint32_t i = 0; i < 6; ++i) {
    const std::uint32_t v = mesh.vertex_data + 20 * i;
    image.WriteFloat(v, xy[i][0]);
    image.WriteFloat(v + 4, xy[i][1]);
    image.WriteFloat(v + 8, 0.0f);
    image.Write32(v + 12, 0xFF000000u);
    image.Write32(v + 16, std::uint32_t{bone} << 24);
  }
  return mesh;
}

// c0..c3: x' = x, y' = y, w' = 1; c3 = (0, 0, 0, 1).
void WriteViewProjection(test::GuestImage& image) {
  WriteRegister(image, kSeedVs, 0, 1, 0, 0, 0);
  WriteRegister(image, kSeedVs, 1, 0, 1, 0, 0);
  WriteRegister(image, kSeedVs, 2, 0, 0, 1, 0);
  WriteRegister(image, kSeedVs, 3, 0, 0, 0, 1);
  WriteRegister(image, kSeedVs, 255, 1, 2, 3, 4);  // the block's last register
}

// Family-1 lighting: light c0, exposure c4.z, key c6.
void WriteFamily1Lighting(test::GuestImage& image) {
  WriteRegister(image, kSeedPs, 0, 0.6f, 0.8f, 0, 0);
  WriteRegister(image, kSeedPs, 4, 0, 0, 2, 0);
  WriteRegister(image, kSeedPs, 6, 1, 2, 3, 0);
  WriteRegister(image, kSeedPs, 12, 0, 1.5f, 0, 0);
  WriteRegister(image, kSeedPs, 17, 0.5f, 1, 2, 0);  // a hair tint
}

// A rigid garment whose bank c188..c191 scores 8, owned by an entity that
// holds the garment's buffer in its cloth slot 0 and a palette of two
// bones; the diagnostics on.
Bytes EntitySeed() {
  test::GuestImage image(fuzz::kArenaBase, 0);
  const float xy[6][2] = {{-5, -6}, {0, 0}, {-5, -6}, {0, 0}, {-5, -6}, {0, 0}};
  const test::MeshObjects mesh = WriteSkinnedMesh(image, "character.default_ropa", xy, 0);
  const std::uint32_t matrices = image.Alloc(2 * 48);
  for (std::uint32_t bone = 0; bone < 2; ++bone) {
    for (int i = 0; i < 12; ++i) {
      image.WriteFloat(matrices + 48 * bone + 4 * i, kSeedEntityWorld[i]);
    }
  }
  const std::uint32_t array =
      test::WriteInstanceHeaders(image, {{kSeedContext, kSeedContext + 80, matrices, 2}});
  const std::uint32_t entity = test::WriteEntity(image, 0x82001230, array, 1);
  test::WriteClothState(image, entity, 1, 1);
  test::WriteClothSlot(image, entity, 0, 0x42000000, mesh.vertex_buffer, 0);
  test::WriteEntityWorld(image, entity, kSeedEntityWorld);
  test::WriteEntityWorld(image, entity, kSeedEntityWorld, test::kEntityRows352);
  image.WriteFloat(entity + test::kEntityOpacity, 0.5f);
  if (image.Alloc(0, 1) > kSeedVs) return {};  // the objects must stay in page 0

  WriteViewProjection(image);
  WriteRegister(image, kSeedVs, 4, 0, 0, 0, 0);  // flag.x 0: rigid
  WriteRegister(image, kSeedVs, 188, 1, 0, 0, 5);
  WriteRegister(image, kSeedVs, 189, 0, 1, 0, 6);
  WriteRegister(image, kSeedVs, 190, 0, 0, 1, 7);
  WriteRegister(image, kSeedVs, 191, 0, 0, 0, 1);
  WriteFamily1Lighting(image);

  fuzz::CaptureFuzzHeader header;
  header.operations = fuzz::kBindWalk | fuzz::kServe | fuzz::kSkinnedState;
  header.mesh = mesh.mesh;
  header.entity = entity;
  header.context = kSeedContext;
  header.vertex_buffer = mesh.vertex_buffer;
  header.vs = kSeedVs;
  header.ps = kSeedPs;
  header.palette_base = 4;
  header.class_kind = 2;
  header.settings = fuzz::kIdentityLogOn;
  return fuzz::EncodeCaptureFuzzInput(header, image.bytes());
}

// A skinned character on bone 1 whose candidate c4 is off screen and whose
// c5 layout (c4 blank) fits, lit as family 1.
Bytes SkinnedSeed() {
  test::GuestImage image(fuzz::kArenaBase, 0);
  const float xy[6][2] = {{-1, -1}, {-0.5f, 0}, {0, 0.5f}, {0.5f, 1}, {1, 1}, {1, -1}};
  const test::MeshObjects mesh = WriteSkinnedMesh(image, "character.default", xy, 1);
  if (image.Alloc(0, 1) > kSeedVs) return {};
  WriteViewProjection(image);
  WriteRegister(image, kSeedVs, 4, 0, 0, 0, 0);
  WriteRegister(image, kSeedVs, 7, 1, 0, 0, 100);
  WriteRegister(image, kSeedVs, 8, 1, 0, 0, 0);
  WriteRegister(image, kSeedVs, 9, 0, 1, 0, 0);
  WriteRegister(image, kSeedVs, 10, 0, 0, 1, 0);
  WriteFamily1Lighting(image);
  fuzz::CaptureFuzzHeader header;
  header.operations = fuzz::kDecodeMesh | fuzz::kSkinnedState;
  header.mesh = mesh.mesh;
  header.vs = kSeedVs;
  header.ps = kSeedPs;
  header.palette_base = 4;
  header.item_class = fuzz::kItemOverride | fuzz::kItemHair | 1;
  return fuzz::EncodeCaptureFuzzInput(header, image.bytes());
}

// A VorozeRerev entity, read as the model too, with one instance of two
// one-bone pieces over two MeshContexts, its packed rows the identity; and
// a skinned character mesh on bone 1 drawn through the first MeshContext.
Bytes PaletteSeed() {
  test::GuestImage image(fuzz::kArenaBase, 0);
  const float xy[6][2] = {{-1, -1}, {-0.5f, 0}, {0, 0.5f}, {0.5f, 1}, {1, 1}, {1, -1}};
  const test::MeshObjects mesh = WriteSkinnedMesh(image, "character.default", xy, 1);
  std::uint32_t array = 0;
  const std::uint32_t entity =
      test::WriteLwEntity(image, 0.5f, {{kSeedContext, 2, {1, 1}}}, 0, &array);
  const std::uint32_t rows = image.Alloc(2 * 48);
  for (std::uint32_t bone = 0; bone < 2; ++bone) {
    for (std::uint32_t i = 0; i < 3; ++i) image.WriteFloat(rows + 48 * bone + 20 * i, 1.0f);
  }
  image.Write32(array + 0x14, rows);
  if (image.Alloc(0, 1) > kSeedVs) return {};
  fuzz::CaptureFuzzHeader header;
  header.operations = fuzz::kDecodeMesh | fuzz::kPalettes;
  header.mesh = mesh.mesh;
  header.entity = entity;
  header.model = entity;
  header.instance = array;
  header.context = kSeedContext;
  return fuzz::EncodeCaptureFuzzInput(header, image.bytes());
}

// A MeshContext over a rigid mesh with two draw ranges and a world, drawn
// in a perspective view whose c4..c7 hold the same world, and a quad-list
// buffer of ten vertices bound to stream 0.
Bytes MeshCaptureSeed() {
  test::GuestImage image(fuzz::kArenaBase, 0);
  test::MeshSpec spec;
  spec.material = test::WriteMaterial(image, {{"diffuse", test::WriteTexture(image).holder}});
  const test::MeshObjects mesh = test::WriteMesh(image, spec);
  const std::uint32_t holder = image.Alloc(4);
  image.Write32(holder, mesh.mesh);
  const std::uint32_t ranges = image.Alloc(32);
  for (std::uint32_t i = 0; i < 2; ++i) {
    image.Write32(ranges + 16 * i, 4);
    image.Write32(ranges + 16 * i + 12, 3 * (i + 1));
  }
  const std::uint32_t world = image.Alloc(0xE0);
  const float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 3, 4, 5, 1};
  for (int i = 0; i < 16; ++i) image.WriteFloat(world + 0xA0 + 4 * i, m[i]);
  const std::uint32_t context = image.Alloc(0x50);
  image.Write32(context, holder);
  image.Write32(context + 0x30, world);
  image.Write16(context + 0x38, 2);
  image.Write32(context + 0x48, ranges);
  const std::uint32_t quads = image.Alloc(240);
  const std::uint32_t quad_buffer = test::WriteBufferObject(image, quads, 240, 240);
  if (image.Alloc(0, 1) > kSeedVs) return {};
  WriteRegister(image, kSeedVs, 0, 1, 0, 0, 0);
  WriteRegister(image, kSeedVs, 1, 0, 1.78f, 0, 0);
  WriteRegister(image, kSeedVs, 2, 0, 0, 1, 0);
  WriteRegister(image, kSeedVs, 3, 0, 0, 1, 0);
  for (int row = 0; row < 4; ++row) {
    WriteRegister(image, kSeedVs, 4 + row, m[4 * row], m[4 * row + 1], m[4 * row + 2],
                  m[4 * row + 3]);
  }
  WriteRegister(image, kSeedVs, 255, 1, 2, 3, 4);  // the block's last register
  fuzz::CaptureFuzzHeader header;
    header.context = context;
  header.vertex_buffer = quad_buffer;
  header.vs = kSeedVs;
  header.palette_base = 8;  // the quad list's vertex count
  header.slot = 2;          // the mesh draw reached the GPU
  header.settings = fuzz::kQuadListsOn | fuzz::kMeshCaptureOn;
  return fuzz::EncodeCaptureFuzzInput(header, image.bytes());
}

// A stream descriptor list of four entries: one live descriptor, one that
// names another stream, one freed (state 8) and one in the arena's first
// hole.
Bytes DescriptorSeed() {
  test::GuestImage image(fuzz::kArenaBase, 0);
  const std::uint32_t list = image.Alloc(0x57C);
  const std::uint32_t descriptors = image.Alloc(3 * 0x80);
  const std::uint32_t hole = fuzz::kArenaBase + 3 * fuzz::kArenaPageBytes + 0x100;
  const struct {
    std::uint32_t descriptor;
    std::uint64_t descriptor_id;
    std::uint32_t state;
  } entries[] = {{descriptors, 0x10, 7},
                 {descriptors + 0x80, 0x99, 0},
                 {descriptors + 0x100, 0x30, 8},
                 {hole, 0, 0}};
  std::uint32_t i = 0;
  for (const auto& e : entries) {
    const std::uint64_t id = 0x10 * (i + 1);
    image.Write64(list + 0x178 + 16 * i, id);
    image.Write32(list + 0x178 + 16 * i + 8, e.descriptor);
    if (e.descriptor != hole) {
      image.Write64(e.descriptor + 0x40, e.descriptor_id);
      image.Write32(e.descriptor + 0x70, e.state);
    }
    ++i;
  }
  image.Write32(list + 0x578, i);
  fuzz::CaptureFuzzHeader header;
  header.instance = list;
  header.settings = fuzz::kDescriptorCleanupOn;
  return fuzz::EncodeCaptureFuzzInput(header, image.bytes());
}

struct Seed {
  const char* name;
  Bytes (*build)();
};
constexpr Seed kSeeds[] = {{"seed-mesh.bin", MeshSeed},
                           {"seed-model.bin", ModelSeed},
                           {"seed-entity.bin", EntitySeed},
                           {"seed-skinned.bin", SkinnedSeed},
                           {"seed-palette.bin", PaletteSeed},
                           {"seed-mesh-capture.bin", MeshCaptureSeed},
                           {"seed-descriptors.bin", DescriptorSeed}};

class CaptureFuzzSeedsTest : public test::CaptureStateTest {
 protected:
  void SetUp() override {
    CaptureStateTest::SetUp();
    fuzz::CommitArena(space_);
  }
  // Loads a seed's arena; false when it has no header.
  bool LoadSeed(const Bytes& seed, fuzz::CaptureFuzzHeader& header) {
    std::span<const std::uint8_t> arena;
    if (!fuzz::ParseCaptureFuzzInput(seed, header, arena)) return false;
    EXPECT_LE(arena.size(), std::size_t{3 * fuzz::kArenaPageBytes});  // below the first hole
    fuzz::LoadArena(space_, arena);
    GetPrewarmQueue().renderer_frame.store(header.renderer_frame);
    RecordPointerPair(header.handle, header.handle_object);
    return true;
  }
};

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(CaptureFuzzSeedsTest, TheCommittedSeedsAreWhatTheBuildersMake) {
  const bool write = std::getenv("SORVANE_WRITE_CAPTURE_SEEDS") != nullptr;
  for (const Seed& seed : kSeeds) {
    SCOPED_TRACE(seed.name);
    const Bytes built = seed.build();
    if (write) {
      std::ofstream out(SeedPath(seed.name), std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(built.data()), std::streamsize(built.size()));
      ASSERT_TRUE(out.good());
    }
    EXPECT_EQ(ReadFile(SeedPath(seed.name)), built)
        << "regenerate with SORVANE_WRITE_CAPTURE_SEEDS=1 sorvane_capture_tests "
           "--gtest_filter=CaptureFuzzSeeds*";
  }
}

TEST_F(CaptureFuzzSeedsTest, TheMeshSeedDecodes) {
  fuzz::CaptureFuzzHeader header;
  ASSERT_TRUE(LoadSeed(ReadFile(SeedPath("seed-mesh.bin")), header));
  ASSERT_TRUE(header.operations & fuzz::kDecodeMesh);
  CapturedItem item;
  ASSERT_TRUE(DecodeMeshContext(base(), header.mesh, item));
  EXPECT_NE(item.diffuse, 0u);
  EXPECT_EQ(item.lightmap, header.handle_object);
  EXPECT_EQ(item.skinned, 1);
  EXPECT_EQ(item.ropa, 1);
  EXPECT_EQ(item.fam, 1);
  EXPECT_EQ(item.macro_uv_scale, 2.0f);
  EXPECT_EQ(ClassifyDefaultPsShader(base(), header.shader), 3);
}

TEST_F(CaptureFuzzSeedsTest, TheModelSeedRegistersItsMeshes) {
  fuzz::CaptureFuzzHeader header;
  ASSERT_TRUE(LoadSeed(ReadFile(SeedPath("seed-model.bin")), header));
  ASSERT_TRUE(header.operations & fuzz::kRegisterModel);
  ASSERT_TRUE(IsRenderModel(base(), header.model));
  OnAddRenderInstance(base(), header.instance);
  EXPECT_EQ(ModelPointerOffset(), 0x9Cu);
  PrewarmQueue& queue = GetPrewarmQueue();
  std::lock_guard lock(queue.mutex);
  ASSERT_EQ(queue.registration_requests.size(), 2u);
  for (const PrewarmRequest& request : queue.registration_requests) {
    CapturedItem item;
    EXPECT_TRUE(DecodeMeshContext(base(), request.mesh, item));
    EXPECT_EQ(item.env_kind, 1);
  }
}

TEST_F(CaptureFuzzSeedsTest, TheEntitySeedFeedsServesAndMakesItsGarmentRigid) {
  fuzz::CaptureFuzzHeader header;
  ASSERT_TRUE(LoadSeed(ReadFile(SeedPath("seed-entity.bin")), header));
  ASSERT_EQ(header.operations, fuzz::kBindWalk | fuzz::kServe | fuzz::kSkinnedState);
  native_entity::OnBindContexts(base(), header.entity);
  native_entity::OnBindClass(header.entity, native_entity::EntityClass::kSkater);
  native_entity::ObserveBindSlot(base(), header.entity, header.slot);
  native_entity::EntityIdentity identity;
  ASSERT_TRUE(native_entity::LookupOwner(header.context, &identity));
  EXPECT_EQ(identity.owner, header.entity);
  float world[12];
  EXPECT_TRUE(native_entity::ServeRopaWorld(base(), header.context, header.vertex_buffer, world));
  float fade = 0.0f;
  EXPECT_TRUE(native_entity::ServeFade(base(), header.context, fade));
  float palette[96 * 12];
  EXPECT_EQ(native_entity::ReadOwnerPalette(base(), header.context, palette, 96), 2u);

  CapturedItem item;
  ASSERT_TRUE(DecodeMeshContext(base(), header.mesh, item));
  EXPECT_EQ(item.ropa, 1);
  EXPECT_EQ(item.vb_obj, header.vertex_buffer);
  item.ctx = header.context;
  NotePfxBank(base(), 0, 0x4400, header.ps, 0);
  EXPECT_EQ(ScoreBankRows(base(), header.vs, 188, item), 8);
  ASSERT_TRUE(CaptureSkinnedState(base(), header.vs, header.palette_base, item));
  EXPECT_EQ(item.world[12], 10.0f);  // the owner's world, served
  EXPECT_TRUE(item.bones.empty());
  EXPECT_EQ(item.char_lighting[14][1], 1.0f);
}

TEST_F(CaptureFuzzSeedsTest, TheSkinnedSeedCorrectsItsBaseAndCopiesItsPalette) {
  fuzz::CaptureFuzzHeader header;
  ASSERT_TRUE(LoadSeed(ReadFile(SeedPath("seed-skinned.bin")), header));
  ASSERT_TRUE(header.operations & fuzz::kSkinnedState);
  CapturedItem item;
  ASSERT_TRUE(DecodeMeshContext(base(), header.mesh, item));
  EXPECT_EQ(item.skinned, 1);
  EXPECT_EQ(item.ropa, 0);
  item.hair = 1;
  NotePfxBank(base(), 0, 0x4400, header.ps, 0);
  EXPECT_EQ(RefinePaletteBase(base(), header.vs, header.palette_base, item, false), 5u);
  ASSERT_TRUE(CaptureSkinnedState(base(), header.vs, header.palette_base, item));
  ASSERT_EQ(item.bones.size(), kPaletteFloats);
  EXPECT_EQ(item.bones[4 * (255 - 5) + 3], 4.0f);
  EXPECT_EQ(item.char_lighting[14][1], 1.0f);
  EXPECT_EQ(item.palette_anchor[3], 1.0f);
}

TEST_F(CaptureFuzzSeedsTest, ThePaletteSeedSnapshotsItsEntityAndServesItsItem) {
  native_scene::ResetCaptureStateForTesting();
  fuzz::CaptureFuzzHeader header;
  ASSERT_TRUE(LoadSeed(ReadFile(SeedPath("seed-palette.bin")), header));
  ASSERT_TRUE(header.operations & fuzz::kPalettes);
  native_lw::SnapshotEntity(base(), header.entity);
  std::uint32_t owner = 0;
  EXPECT_TRUE(native_lw::LookupEntity(header.context + 80, nullptr, &owner));
  EXPECT_EQ(owner, header.entity);
  float palette[12];
  EXPECT_EQ(native_lw::CopyPalette(header.context, palette, 12), 1u);

  native_palette::SnapshotAtPackExit(base(), header.instance);
  native_palette::SnapshotModel(base(), header.model);
  std::vector<native_palette::PaletteSnapshot> snapshots;
  std::vector<float> pool;
  native_palette::GenerationForTesting(true, snapshots, pool);
  ASSERT_EQ(snapshots.size(), 3u);  // the instance, then its two pieces
  EXPECT_EQ(snapshots[0].extent, 160u);
  EXPECT_EQ(snapshots[2].first_context, header.context + 80);
  std::vector<CapturedItem> items(1);
  ASSERT_TRUE(DecodeMeshContext(base(), header.mesh, items[0]));
  items[0].ctx = header.context;
  items[0].bones.assign(24, 0.0f);
  items[0].bones[3] = 0.5f;
  EXPECT_EQ(native_palette::ServeAuthoritativePalettesImpl(base(), items), 1u);
  EXPECT_EQ(items[0].bones[0], 1.0f);
  EXPECT_EQ(items[0].bones[3], 0.0f);
  native_scene::ResetCaptureStateForTesting();
}

TEST_F(CaptureFuzzSeedsTest, TheMeshCaptureSeedReadsCapturesAndCapturesItsQuads) {
  fuzz::CaptureFuzzHeader header;
  ASSERT_TRUE(LoadSeed(ReadFile(SeedPath("seed-mesh-capture.bin")), header));
  ASSERT_EQ(header.operations, 0);
  ASSERT_TRUE(header.settings & fuzz::kMeshCaptureOn);
  ResetCaptureStateForTesting();
  CapturedItem item;
  ASSERT_TRUE(ReadMeshContext(base(), header.context, item));
  EXPECT_EQ(item.draws.size(), 2u);
  NotePfxBank(base(), 0, 0x4000, header.vs, 0);
  SetLastDrawKey(ItemDrawKey(item));
  ASSERT_EQ(CaptureMeshDraw(base(), header.context, false, true), 1u);
  CaptureStore& store = GetCaptureStore();
  EXPECT_EQ(store.items[0].pending, 0);
  EXPECT_EQ(store.items[0].world[13], 4.0f);
  EXPECT_EQ(CaptureMeshDraw(base(), header.context, true, false), 0u);  // float3, rigid
  qel::test::ScopedSetting quadlists("sorvane_native_render_scene_quadlists", "true");
  SetStreamBinding(0, header.vertex_buffer, 0, 24);
  std::uint32_t buffer = 0;
  ASSERT_EQ(CaptureQuadListDraw(base(), 0, header.palette_base, 0x80000000u, 0, buffer), 2u);
  EXPECT_EQ(store.items[1].vb_bytes, 24u * 8);
  ResetCaptureStateForTesting();
}

TEST_F(CaptureFuzzSeedsTest, TheDescriptorSeedDropsItsDeadEntries) {
  fuzz::CaptureFuzzHeader header;
  ASSERT_TRUE(LoadSeed(ReadFile(SeedPath("seed-descriptors.bin")), header));
  ASSERT_TRUE(header.settings & fuzz::kDescriptorCleanupOn);
  EXPECT_EQ(draw_distance::DropDeadDescriptors(base(), header.instance), 3u);
  EXPECT_EQ(space_.Read32(header.instance + 0x578), 1u);
  EXPECT_EQ(space_.Read32(header.instance + 0x178 + 4), 0x10u);
}

}  // namespace
}  // namespace sorvane::native_scene
