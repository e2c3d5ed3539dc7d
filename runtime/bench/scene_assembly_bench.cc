// Scene assembly: BuildFrameScene of a steady frame (2,000 static world
// items from the main scene list, 300 dynamic items the capture recorded)
// against the least a frame could cost: copying the same items into a
// FrameScene and publishing it. Both sides copy the 300 dynamic items once
// per frame (ours refills the capture's item list, which the assembly swaps
// out). A program figure: the executable links the program's scene folder.
//
// The static items are rigid environment pieces (16 vertices, float
// positions, a textured environment material) under MeshContexts that the
// decode cache holds after the first frame, revalidating each every fourth
// frame and decoding it again every 32nd; the dynamic items are plain rigid
// items of their own contexts.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "capture/guest/guarded_guest_read.h"
#include "capture/hooks/native_render.h"
#include "capture/recording/capture_store.h"
#include "guest_image.h"
#include "qel_bench/figure.h"
#include "qel_test/guest_address_space.h"
#include "scene/frame/frame_scene.h"
#include "scene/frame/frame_scene_build.h"

namespace qel::bench {
namespace {

namespace native_scene = sorvane::native_scene;
namespace test = sorvane::native_scene::test;
using sorvane::native_render::FrameEvent;
using sorvane::native_render::FrameEventKind;

constexpr std::uint32_t kImageBase = 0x40100000;
constexpr int kStaticItems = 2000;
constexpr int kDynamicItems = 300;

struct Frame {
  qel::test::GuestAddressSpace space;
  std::vector<FrameEvent> events;
  std::vector<native_scene::DrawItem> dynamic;  // as the capture records them
  std::vector<native_scene::DrawItem> statics;  // as the assembly builds them

  Frame() {
    native_scene::InstallGuardedReadHandler();
    test::GuestImage image(kImageBase, 0);
    // The main view's camera: a landscape perspective.
    const std::uint32_t camera = image.Alloc(0xE0);
    const std::uint32_t view = image.Alloc(16);
    image.Write32(view + native_scene::kViewCamera, camera);
    const float v[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -1, -2, -3, 1};
    const float p[16] = {1, 0, 0, 0, 0, 1.78f, 0, 0, 0, 0, 1, 1, 0, 0, -0.1f, 0};
    for (int i = 0; i < 16; ++i) {
      image.WriteFloat(camera + native_scene::kCameraView + 4 * i, v[i]);
      image.WriteFloat(camera + native_scene::kCameraProjection + 4 * i, p[i]);
      image.WriteFloat(camera + native_scene::kCameraViewProj + 4 * i, p[i]);
    }
    events.push_back({FrameEventKind::kSceneDrawList, 0, 0, view});
    // One environment material with a diffuse texture, which keeps a mesh
    // in the decode cache for 32 frames between decodes.
    std::vector<test::ParameterSpec> parameters;
    parameters.emplace_back("diffuse", test::WriteTexture(image).holder);
    parameters.emplace_back("Attribul", 0, 0, "environment.default");
    const std::uint32_t material = test::WriteMaterial(image, parameters);
    std::vector<std::uint32_t> contexts;
    for (int i = 0; i < kStaticItems; ++i) {
      test::MeshSpec spec;
      spec.material = material;
      spec.vertex_count = 16;
      spec.index_count = 24;
      const test::MeshObjects mesh = test::WriteMesh(image, spec);
      const std::uint32_t holder = image.Alloc(4);
      image.Write32(holder, mesh.mesh);
      const std::uint32_t ranges = image.Alloc(16);
      image.Write32(ranges, 4);
      image.Write32(ranges + 12, 24);
      const std::uint32_t world = image.Alloc(0xE0);
      const float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, float(i), 0, -20, 1};
      for (int k = 0; k < 16; ++k) image.WriteFloat(world + 0xA0 + 4 * k, m[k]);
      const std::uint32_t ctx = image.Alloc(0x50);
      image.Write32(ctx, holder);
      image.Write32(ctx + 0x30, world);
      image.Write16(ctx + 0x38, 1);
      image.Write32(ctx + 0x48, ranges);
      contexts.push_back(ctx);
      events.push_back(
          {FrameEventKind::kSceneDrawList, ctx, native_scene::kMainSceneListOffset, view});
    }
    for (int i = 0; i < kDynamicItems; ++i) {
      native_scene::DrawItem item;
      item.ctx = 0x30000000u + 16u * std::uint32_t(i);
      item.mesh = item.ctx + 4;
      item.published = 1;
      item.world[0] = item.world[5] = item.world[10] = item.world[15] = 1.0f;
      item.draws.push_back({4, 0, 0, 36});
      dynamic.push_back(item);
      events.push_back({FrameEventKind::kRenderMesh, item.ctx, 0, std::uint32_t(i + 1)});
    }
    space.Commit(image.base(), image.bytes().size());
    std::memcpy(space.at(image.base()), image.bytes().data(), image.bytes().size());
    for (std::uint32_t ctx : contexts) {
      native_scene::DrawItem item;
      if (!native_scene::ReadMeshContext(space.base(), ctx, item)) break;
      item.ctx = ctx;
      statics.push_back(std::move(item));
    }
  }

  void Refill() const {
    native_scene::CaptureStore& store = native_scene::GetCaptureStore();
    std::lock_guard lock(store.mutex);
    store.items = dynamic;
  }
};

Frame& TheFrame() {
  static Frame* frame = new Frame;
  return *frame;
}

void Ours(benchmark::State& state) {
  Frame& frame = TheFrame();
  if (frame.statics.size() != kStaticItems) {
    state.SkipWithError("a static item did not build");
    return;
  }
  frame.Refill();
  native_scene::BuildFrameScene(frame.space.base(), frame.events.data(), frame.events.size());
  const auto first = native_scene::GetPublishedFrameScene();
  if (!first || first->items.size() != kStaticItems + kDynamicItems) {
    state.SkipWithError("the frame scene is not the frame's");
    return;
  }
  for (auto _ : state) {
    frame.Refill();
    native_scene::BuildFrameScene(frame.space.base(), frame.events.data(), frame.events.size());
  }
  if (native_scene::GetPublishedFrameScene()->items.size() != kStaticItems + kDynamicItems) {
    state.SkipWithError("a frame scene lost items");
  }
}

void Baseline(benchmark::State& state) {
  Frame& frame = TheFrame();
  for (auto _ : state) {
    native_scene::FrameScene scene;
    scene.items.reserve(frame.statics.size() + frame.dynamic.size());
    scene.items.insert(scene.items.end(), frame.statics.begin(), frame.statics.end());
    scene.items.insert(scene.items.end(), frame.dynamic.begin(), frame.dynamic.end());
    native_scene::PublishFrameScene(std::move(scene));
  }
}

[[maybe_unused]] const FigureBenchmarks kFigure = RegisterFigure(
    {"scene assembly", "scene_assembly", Measure::kTime, AtMost(3.0)}, Ours, Baseline);

}  // namespace
}  // namespace qel::bench
