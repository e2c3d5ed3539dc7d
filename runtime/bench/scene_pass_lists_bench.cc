// Scene pass lists: the scene pass's item loop, covered-set publication,
// opaque sort and draw loop (the item draw a no-op) for a frame of 10,000
// items, against the least the sort alone costs: std::stable_sort of the
// same 10,000 (key, pointer) pairs, copied in fresh each iteration. A program
// figure: the executable links the program's renderer folder.
//
// The frame: 9,000 static world items spread in front of the camera, 500
// transparent items and 500 characters with captured lighting, in a scene
// with the shadow bank valid; the occlusion grid is not valid (the usual
// state before the ambient-occlusion readback arrives).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "qel_bench/figure.h"
#include "renderer/frame_stats.h"
#include "renderer/scene/scene_pass.h"
#include "scene/frame/frame_scene.h"

namespace qel::bench {
namespace {

namespace native_scene = sorvane::native_scene;

constexpr int kItems = 10000;

struct Frame {
  native_scene::FrameScene scene;
  std::vector<std::pair<float, const native_scene::DrawItem*>> pairs;

  Frame() {
    scene.shadow_rows_valid = true;
    scene.cam[0] = 1.0f;
    scene.cam[1] = 2.0f;
    std::uint32_t seed = 12345;
    auto next = [&seed] {
      seed = seed * 1664525u + 1013904223u;
      return static_cast<float>(seed >> 8) / static_cast<float>(1u << 24);
    };
    scene.items.resize(kItems);
    for (int i = 0; i < kItems; ++i) {
      native_scene::DrawItem& item = scene.items[i];
      item.ctx = 0x10000 + 16 * i;
      item.mesh = 0x20000 + 16 * i;
      item.world[0] = item.world[5] = item.world[10] = item.world[15] = 1.0f;
      item.world[12] = next() * 400.0f - 200.0f;
      item.world[13] = next() * 20.0f;
      item.world[14] = next() * 400.0f;
      item.bounds_min[0] = item.bounds_min[1] = item.bounds_min[2] = -1.0f;
      item.bounds_max[0] = item.bounds_max[1] = item.bounds_max[2] = 1.0f;
      item.draws.push_back({4, 0, 0, 300});
      if (i % 20 == 7) item.transparent = 1;
      if (i % 20 == 13) {
        item.fam = 2;
        item.fade = 1.0f;
        item.char_lighting[14][0] = 1.0f;
        item.char_lighting[14][1] = 1.0f;
      }
    }
    for (const native_scene::DrawItem& item : scene.items) {
      pairs.emplace_back(native_scene::ItemSortDistance(scene, item), &item);
    }
  }
};

Frame& TheFrame() {
  static Frame* frame = new Frame;
  return *frame;
}

void NoDraw(const native_scene::DrawItem&, void*) {}

void Ours(benchmark::State& state) {
  Frame& frame = TheFrame();
  native_scene::ScenePassFrame pass;
  pass.scene = &frame.scene;
  native_scene::SceneItemLists& lists = native_scene::ThisThreadSceneLists();
  native_scene::BuildSceneItemLists(pass, false, lists);
  if (lists.opaque.size() + lists.transparent.size() != kItems ||
      !std::is_sorted(lists.opaque.begin(), lists.opaque.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; })) {
    state.SkipWithError("the lists are not the frame's");
    return;
  }
  for (auto _ : state) {
    native_scene::BuildSceneItemLists(pass, false, lists);
    for (const auto& [key, item] : lists.opaque) {
      native_scene::DrawItemTimed(frame.scene, *item, &NoDraw, nullptr);
    }
    for (const native_scene::DrawItem* item : lists.transparent) {
      native_scene::DrawItemTimed(frame.scene, *item, &NoDraw, nullptr);
    }
    benchmark::DoNotOptimize(lists.opaque.data());
  }
}

void Baseline(benchmark::State& state) {
  Frame& frame = TheFrame();
  std::vector<std::pair<float, const native_scene::DrawItem*>> pairs;
  pairs.reserve(frame.pairs.size());
  for (auto _ : state) {
    pairs.assign(frame.pairs.begin(), frame.pairs.end());
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    benchmark::DoNotOptimize(pairs.data());
  }
}

[[maybe_unused]] const FigureBenchmarks kFigure = RegisterFigure(
    {"scene pass lists", "scene_pass_lists", Measure::kTime, AtMost(3.0)}, Ours, Baseline);

}  // namespace
}  // namespace qel::bench
