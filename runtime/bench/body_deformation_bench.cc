// Body deformation: SkinVertexToSolvedPose (forward) and
// DeformVertexToSolvedPose for each of the 4,096 vertices of a test draw of
// the local skater, over 32 influence sets of four bones, in one frame of
// the render-owned body, against a hand-written four-bone linear blend of
// the same vertices with the per-bone deltas (inverse(native) · solved)
// computed once, before the timing. Each frame of ours starts with the render palette cache
// emptied, as Begin empties it. A program figure: the executable links the
// program's VR body folder.

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "qel_bench/figure.h"
#include "renderer/hooks/matrix.h"
#include "vr/body/body.h"
#include "vr/body/body_state.h"
#include "vr/body/body_thread_state.h"
#include "vr/body/bone_remap.h"
#include "vr/body/render/render_deformation.h"
#include "vr/vr_shared_state.h"

namespace qel::bench {
namespace {

namespace body = sorvane::vr::body_ik;
using sorvane::native_scene::InvertMatrix4x4;
using sorvane::native_scene::Matrix;
using sorvane::native_scene::MulMatrix4x4;
using sorvane::vr::kIdentityMatrix;

constexpr std::uint32_t kEntity = 0x40040000;
constexpr std::uint32_t kModel = 0x41000000;
constexpr int kVertices = 4096;
constexpr int kSets = 32;
// Pelvis, spine and legs: the bones both operations take.
constexpr std::uint8_t kBones[] = {1,  2,  3,  4,  5,  17, 18, 19, 20, 21, 22, 23,
                                   24, 25, 26, 27, 28, 29, 30, 31, 78, 79, 80, 81};
constexpr std::uint8_t kSetWeights[4] = {100, 70, 50, 35};

struct Vertex {
  float position[3];
  std::uint8_t weights[4];
  std::uint8_t slots[4];  // slot j of the draw is source j
};

Matrix Pose(std::uint32_t b, float turn, float lift) {
  Matrix m = kIdentityMatrix;
  const float a = turn * static_cast<float>(b % 11);
  m.m[0] = std::cos(a);
  m.m[2] = -std::sin(a);
  m.m[8] = std::sin(a);
  m.m[10] = std::cos(a);
  m.m[12] = 0.01f * static_cast<float>(b % 13);
  m.m[13] = 0.012f * static_cast<float>(b) + lift;
  m.m[14] = 0.004f * static_cast<float>(b % 7);
  return m;
}

std::vector<Vertex> MakeDraw() {
  std::vector<Vertex> vertices(kVertices);
  for (int v = 0; v < kVertices; ++v) {
    Vertex& x = vertices[static_cast<std::size_t>(v)];
    const int set = v % kSets;
    for (int i = 0; i < 4; ++i) {
      x.weights[i] = kSetWeights[i];
      x.slots[i] = kBones[(set + 5 * i) % (sizeof kBones)];
    }
    x.position[0] = 0.001f * static_cast<float>(v % 97) - 0.05f;
    x.position[1] = 0.0003f * static_cast<float>(v);
    x.position[2] = 0.002f * static_cast<float>(v % 31);
  }
  return vertices;
}

// The local skater's frame as Finalize leaves it: drawn and solved bones,
// active and finalized, and the draw's remap published.
void PrepareFrame() {
  body::ResetBodyStateForTesting();
  body::HeadSlotMaskMap masks;
  body::BoneRemapMap remaps;
  body::SampleSourceSet sources;
  body::BoneRemap remap;
  for (std::uint16_t j = 0; j < body::kMaxDrawSlots; ++j) remap.source[j] = j;
  remaps[body::RemapKey(kEntity, kModel)] = remap;
  body::PublishSampleMaps(masks, remaps, sources);

  body::BodyFrameState& frame = body::ThreadBodyState().frame;
  frame.active = true;
  frame.finalized = true;
  for (std::uint8_t b : kBones) {
    frame.native_bone[b] = Pose(b, 0.05f, 0.0f);
    frame.native_bone_valid[b] = true;
    frame.solved_bone[b] = Pose(b, 0.06f, 0.02f);
    frame.solved_bone_valid[b] = true;
  }
}

// What Begin does to the cache at the start of every frame.
void EmptyPaletteCache() {
  body::RenderPaletteCache& cache = body::ThreadBodyState().frame.palette_cache;
  cache.entries.Clear();
  cache.key_valid = false;
  std::fill(std::begin(cache.bone_delta_state), std::end(cache.bone_delta_state), 0);
}

// The baseline's blend of one vertex by the frame's per-bone deltas.
void Blend(const Vertex& x, const std::array<Matrix, body::kMaxDrawSlots>& delta, float out[3]) {
  out[0] = out[1] = out[2] = 0.0f;
  float total = 0.0f;
  for (int i = 0; i < 4; ++i) {
    const float w = static_cast<float>(x.weights[i]);
    const Matrix& m = delta[x.slots[i]];
    const float* p = x.position;
    for (int c = 0; c < 3; ++c) {
      out[c] += w * (p[0] * m.m[c] + p[1] * m.m[4 + c] + p[2] * m.m[8 + c] + m.m[12 + c]);
    }
    total += w;
  }
  for (int c = 0; c < 3; ++c) out[c] /= total;
}

void Ours(benchmark::State& state) {
  PrepareFrame();
  const std::vector<Vertex> vertices = MakeDraw();
  std::vector<float> skinned(3 * kVertices), deformed(3 * kVertices);
  bool ok = true;
  for (auto _ : state) {
    EmptyPaletteCache();
    for (int v = 0; v < kVertices; ++v) {
      const Vertex& x = vertices[static_cast<std::size_t>(v)];
      float share = 0.0f;
      ok &= body::SkinVertexToSolvedPose(kEntity, kModel, x.weights, x.slots, x.position, 0,
                                         &skinned[3 * static_cast<std::size_t>(v)]);
      ok &= body::DeformVertexToSolvedPose(kEntity, kModel, x.weights,
                                           reinterpret_cast<const std::int8_t*>(x.slots),
                                           x.position, &deformed[3 * static_cast<std::size_t>(v)],
                                           &share);
    }
    benchmark::DoNotOptimize(skinned.data());
    benchmark::DoNotOptimize(deformed.data());
    benchmark::ClobberMemory();
  }
  // The deformation is the baseline's blend; every vertex went through.
  std::array<Matrix, body::kMaxDrawSlots> delta;
  const body::BodyFrameState& frame = body::ThreadBodyState().frame;
  for (std::uint8_t b : kBones) {
    Matrix inverse;
    InvertMatrix4x4(frame.native_bone[b], inverse);
    delta[b] = MulMatrix4x4(inverse, frame.solved_bone[b]);
  }
  for (int v = 0; v < kVertices && ok; v += 97) {
    float expected[3];
    Blend(vertices[static_cast<std::size_t>(v)], delta, expected);
    for (int c = 0; c < 3; ++c) {
      ok &= std::fabs(deformed[3 * static_cast<std::size_t>(v) + c] - expected[c]) < 1e-4f;
    }
  }
  if (!ok) state.SkipWithError("a vertex was not deformed as the blend of its bones");
  body::ResetBodyStateForTesting();
}

void Baseline(benchmark::State& state) {
  PrepareFrame();
  const std::vector<Vertex> vertices = MakeDraw();
  const body::BodyFrameState& frame = body::ThreadBodyState().frame;
  std::vector<float> deformed(3 * kVertices);
  std::array<Matrix, body::kMaxDrawSlots> delta;
  delta.fill(kIdentityMatrix);
  for (std::uint8_t b : kBones) {
    Matrix inverse;
    if (!InvertMatrix4x4(frame.native_bone[b], inverse)) state.SkipWithError("singular bone");
    delta[b] = MulMatrix4x4(inverse, frame.solved_bone[b]);
  }
  for (auto _ : state) {
    for (int v = 0; v < kVertices; ++v) {
      Blend(vertices[static_cast<std::size_t>(v)], delta,
            &deformed[3 * static_cast<std::size_t>(v)]);
    }
    benchmark::DoNotOptimize(deformed.data());
    benchmark::ClobberMemory();
  }
  body::ResetBodyStateForTesting();
}

[[maybe_unused]] const FigureBenchmarks kFigure = RegisterFigure(
    {"body deformation", "body_deformation", Measure::kTime, AtMost(6.0)}, Ours, Baseline);

}  // namespace
}  // namespace qel::bench
