// Cached capture: CaptureMeshDraw of a rigid mesh that the decode cache
// holds (a lookup, the buffer-object checks, the draw ranges, the world and
// the append to the item list; a revalidation every fourth frame and a
// decode every 32nd) against DecodeMeshContext of the same mesh, which a
// capture without the cache would run at every draw. A program figure: the
// executable links the program's capture folder.
//
// The mesh is a typical environment piece: 2048 vertices of 32 bytes with
// position, normal, two texture coordinates and a tangent, 6144 indices, and
// a material of nine parameters. A frame here is 256 captures, after which
// the item list is taken, as the scene assembly takes it.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <mutex>

#include "capture/guest/guarded_guest_read.h"
#include "capture/recording/capture_store.h"
#include "capture/recording/render_state_notes.h"
#include "capture/scene_frame.h"
#include "capture/stores/mesh_decoder.h"
#include "guest_image.h"
#include "qel_bench/figure.h"
#include "qel_test/guest_address_space.h"

namespace qel::bench {
namespace {

namespace native_scene = sorvane::native_scene;
namespace test = sorvane::native_scene::test;

constexpr std::uint32_t kImageBase = 0x40100000;
constexpr std::uint32_t kVertexConstants = 0x40000000;
constexpr int kCapturesPerFrame = 256;

void WriteRow(test::GuestImage& image, std::uint32_t address, float x, float y, float z, float w) {
  image.WriteFloat(address, x);
  image.WriteFloat(address + 4, y);
  image.WriteFloat(address + 8, z);
  image.WriteFloat(address + 12, w);
}

// The guest space with the mesh, its MeshContext and the vertex constants
// of a perspective view, made once. Never destroyed.
struct Scene {
  qel::test::GuestAddressSpace space;
  std::uint32_t mesh = 0;
  std::uint32_t ctx = 0;

  Scene() {
    native_scene::InstallGuardedReadHandler();
    test::GuestImage image(kImageBase, 0);
    std::vector<test::ParameterSpec> parameters;
    for (const char* name : {"diffuse", "lightmap", "normal", "detail", "specular"}) {
      parameters.emplace_back(name, test::WriteTexture(image).holder);
    }
    parameters.emplace_back("detailNormalUVScale", 0, test::FloatValue(4.0f));
    parameters.emplace_back("uAnimationSpeed", 0, test::FloatValue(0.0f));
    parameters.emplace_back("macroOverlayOpacity", 0, test::FloatValue(0.5f));
    parameters.emplace_back("Attribul", 0, 0, "environment.default");
    test::MeshSpec spec;
    spec.material = test::WriteMaterial(image, parameters);
    spec.stride = 32;
    spec.elements = {
        {0, test::kFormatFloat3, test::kUsagePosition},
        {12, test::kFormatPacked, test::kUsageNormal},
        {16, test::kFormatHalf2, test::kUsageTexCoord},
        {20, test::kFormatHalf2, test::kUsageTexCoord},
        {24, test::kFormatPacked, test::kUsageTangent},
        {28, test::kFormatPacked, test::kUsageBinormal},
    };
    spec.vertex_count = 2048;
    spec.index_count = 6144;
    const test::MeshObjects objects = test::WriteMesh(image, spec);
    mesh = objects.mesh;
    const std::uint32_t holder = image.Alloc(4);
    image.Write32(holder, mesh);
    const std::uint32_t ranges = image.Alloc(32);
    for (std::uint32_t i = 0; i < 2; ++i) {
      image.Write32(ranges + 16 * i, 4);
      image.Write32(ranges + 16 * i + 8, 3072 * i);
      image.Write32(ranges + 16 * i + 12, 3072);
    }
    const std::uint32_t world = image.Alloc(0xE0);
    const float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 30, 4, -50, 1};
    for (int i = 0; i < 16; ++i) image.WriteFloat(world + 0xA0 + 4 * i, m[i]);
    ctx = image.Alloc(0x50);
    image.Write32(ctx, holder);
    image.Write32(ctx + 0x30, world);
    image.Write16(ctx + 0x38, 2);
    image.Write32(ctx + 0x48, ranges);
    space.Commit(image.base(), image.bytes().size());
    std::memcpy(space.at(image.base()), image.bytes().data(), image.bytes().size());

    test::GuestImage constants(kVertexConstants, 256 * 16);
    WriteRow(constants, kVertexConstants, 1, 0, 0, 0);
    WriteRow(constants, kVertexConstants + 16, 0, 1.78f, 0, 0);
    WriteRow(constants, kVertexConstants + 32, 0, 0, 1, 0);
    WriteRow(constants, kVertexConstants + 48, 0, 0, 1, 0);
    space.Commit(kVertexConstants, constants.bytes().size());
    std::memcpy(space.at(kVertexConstants), constants.bytes().data(), constants.bytes().size());
  }
};

Scene& TheScene() {
  static Scene* scene = new Scene;
  return *scene;
}

void TakeItems() {
  native_scene::CaptureStore& store = native_scene::GetCaptureStore();
  std::lock_guard lock(store.mutex);
  store.items.clear();
  store.pending.clear();
  store.family.clear();
}

void Ours(benchmark::State& state) {
  Scene& scene = TheScene();
  const std::uint8_t* base = scene.space.base();
  native_scene::NotePfxBank(base, 0, 0x4000, kVertexConstants, 0);
  TakeItems();
  if (native_scene::CaptureMeshDraw(base, scene.ctx, false, false) != 1) {
    state.SkipWithError("the mesh draw was not captured");
    return;
  }
  int in_frame = 1;
  for (auto _ : state) {
    const std::uint32_t key = native_scene::CaptureMeshDraw(base, scene.ctx, false, false);
    benchmark::DoNotOptimize(key);
    if (++in_frame == kCapturesPerFrame) {
      if (key != kCapturesPerFrame) {
        state.SkipWithError("a capture failed");
        break;
      }
      TakeItems();
      native_scene::AdvanceSceneFrameNumber();
      in_frame = 0;
    }
  }
  TakeItems();
}

void Baseline(benchmark::State& state) {
  Scene& scene = TheScene();
  const std::uint8_t* base = scene.space.base();
  for (auto _ : state) {
    native_scene::CapturedItem item;
    if (!native_scene::DecodeMeshContext(base, scene.mesh, item)) {
      state.SkipWithError("the mesh did not decode");
      break;
    }
    benchmark::DoNotOptimize(item.fp);
  }
}

[[maybe_unused]] const FigureBenchmarks kFigure = RegisterFigure(
    {"cached capture", "cached_capture", Measure::kTime, AtMost(0.5)}, Ours, Baseline);

}  // namespace
}  // namespace qel::bench
