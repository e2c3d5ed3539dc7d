// Dynamic item interpolation: InterpolateDynamicItems over 300 skinned
// items of 40 bones in steady playback (a new pose each 60 Hz frame, the
// camera playing 50 ms behind, the 8-tap filter on) against the least the
// filter could cost: each item's eight lerp-and-accumulate taps between its
// two newest palettes. Both sides write the frame's new poses into their
// items first. A program figure: the executable links the program's scene
// folder.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "qel_bench/figure.h"
#include "scene/frame/camera_sampler.h"
#include "scene/frame/frame_scene.h"
#include "scene/frame/item_interpolation.h"
#include "scene/frame/scene_state.h"

namespace qel::bench {
namespace {

namespace native_scene = sorvane::native_scene;

constexpr int kItems = 300;
constexpr int kBones = 40;
constexpr double kFrame = 1.0 / 60.0;
constexpr double kPlayBehind = 0.05;

// Identity bones translated by the item and the frame.
void WritePose(std::vector<float>& bones, int item, std::uint64_t frame) {
  for (int b = 0; b < kBones; ++b) {
    float* bone = &bones[12 * std::size_t(b)];
    for (int i = 0; i < 12; ++i) bone[i] = (i % 5 == 0) ? 1.0f : 0.0f;
    bone[3] = float(item) + 0.01f * float(frame % 1000);
    bone[7] = 0.1f * float(b);
  }
}

void Ours(benchmark::State& state) {
  native_scene::ResetSceneStateForTesting();
  native_scene::FrameScene scene;
  for (int i = 0; i < kItems; ++i) {
    native_scene::DrawItem item;
    item.ctx = 0x30000000u + 16u * std::uint32_t(i);
    item.mesh = 0x31000000u + 16u * std::uint32_t(i);
    item.lw_identity = 1;
    item.skinned = 1;
    item.fam = 3;
    item.bones.resize(12 * kBones);
    item.draws.push_back({4, 0, 0, 36});
    scene.items.push_back(std::move(item));
  }
  native_scene::SmoothCameraState& smoother = native_scene::GetSmoothCameraState();
  std::uint64_t frame = 0;
  const auto step = [&] {
    ++frame;
    const double now = 10.0 + kFrame * double(frame);
    for (int i = 0; i < kItems; ++i) WritePose(scene.items[std::size_t(i)].bones, i, frame);
    smoother.play_time = now - kPlayBehind;
    native_scene::InterpolateDynamicItems(nullptr, scene, now);
  };
  for (int i = 0; i < 30; ++i) step();  // fill the rings
  for (auto _ : state) step();
  // Steady playback draws every item between its poses, not as captured.
  std::vector<float> captured(12 * kBones);
  WritePose(captured, 0, frame);
  if (scene.items[0].bones[3] >= captured[3]) {
    state.SkipWithError("the items were not interpolated");
  }
  native_scene::ResetSceneStateForTesting();
}

void Baseline(benchmark::State& state) {
  struct Item {
    std::vector<float> older, newer, acc;
  };
  std::vector<Item> items(kItems);
  for (Item& item : items) {
    item.older.resize(12 * kBones);
    item.newer.resize(12 * kBones);
    item.acc.resize(12 * kBones);
  }
  std::uint64_t frame = 0;
  for (auto _ : state) {
    ++frame;
    for (int i = 0; i < kItems; ++i) {
      Item& item = items[std::size_t(i)];
      item.older.swap(item.newer);
      WritePose(item.newer, i, frame);
      std::fill(item.acc.begin(), item.acc.end(), 0.0f);
      for (int j = 0; j < 8; ++j) {
        const float f = (float(j) + 0.5f) / 8.0f;
        for (std::size_t k = 0; k < item.acc.size(); ++k) {
          item.acc[k] += (item.older[k] + (item.newer[k] - item.older[k]) * f) * 0.125f;
        }
      }
      benchmark::DoNotOptimize(item.acc.data());
    }
    benchmark::ClobberMemory();
  }
}

[[maybe_unused]] const FigureBenchmarks kFigure = RegisterFigure(
    {"item interpolation", "item_interpolation", Measure::kTime, AtMost(2.0)}, Ours, Baseline);

}  // namespace
}  // namespace qel::bench
