// The seeds of sorvane_capture_fuzzer: a decodable mesh and a model with a
// render instance, built here with the test's object writers. The committed
// seeds must be what the builders make and must reach the decoder's and the
// registration's success paths; SORVANE_WRITE_CAPTURE_SEEDS=1 writes them.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "capture/instance_registration.h"
#include "capture/mesh_decoder.h"
#include "capture/prewarm_queue.h"
#include "capture/shader_classes.h"
#include "capture/texture_handle_map.h"
#include "capture_state_fixture.h"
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

struct Seed {
  const char* name;
  Bytes (*build)();
};
constexpr Seed kSeeds[] = {{"seed-mesh.bin", MeshSeed}, {"seed-model.bin", ModelSeed}};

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

}  // namespace
}  // namespace sorvane::native_scene
