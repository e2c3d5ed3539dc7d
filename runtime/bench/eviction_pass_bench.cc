// Eviction pass: one EvictTexStore pass over a texture store of 12,289
// entries, 12,288 of them idle, evicting the 64 least recently used with
// its partial selection, against the same pass fully sorting its
// candidates (std::sort). Both sides put the 64 evicted entries back after
// each pass, so every iteration sees the same store. A program figure: the
// executable links the program's renderer folder.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "qel_bench/figure.h"
#include "renderer/gpu_state.h"
#include "renderer/renderer_state.h"
#include "renderer/resources/store_eviction.h"

namespace qel::bench {
namespace {

namespace native_scene = sorvane::native_scene;

constexpr std::uint64_t kEntries = 12289;
constexpr std::uint64_t kEvicted = 64;
constexpr std::uint64_t kFirstFrame = 1'000'000;

// Keys spread over the 64-bit range as content keys are; the idle ones
// last used at frames 1..97, the one busy entry at the first frame.
std::uint64_t KeyOf(std::uint64_t i) { return (i + 1) * 0x9E3779B97F4A7C15ull; }
std::uint64_t LastUsedOf(std::uint64_t i) { return i == 0 ? kFirstFrame : 1 + i % 97; }

void Fill() {
  native_scene::ResetRendererStateForTesting();
  for (std::uint64_t i = 0; i < kEntries; ++i) {
    native_scene::TextureEntry entry;
    entry.last_used_frame = LastUsedOf(i);
    entry.cached_bytes = 4096;
    native_scene::GpuState().tex_store[KeyOf(i)] = entry;
  }
}

// Puts back what a pass evicted: the 64 oldest idle entries.
void Refill(const std::vector<std::uint64_t>& oldest) {
  for (std::uint64_t i : oldest) {
    native_scene::TextureEntry& entry = native_scene::GpuState().tex_store[KeyOf(i)];
    entry.last_used_frame = LastUsedOf(i);
    entry.cached_bytes = 4096;
  }
}

std::vector<std::uint64_t> OldestIdle() {
  std::vector<native_scene::EvictionCandidate> all;
  for (std::uint64_t i = 1; i < kEntries; ++i) all.push_back({LastUsedOf(i), KeyOf(i)});
  std::sort(all.begin(), all.end());
  std::vector<std::uint64_t> oldest;
  for (std::uint64_t n = 0; n < kEvicted; ++n) {
    for (std::uint64_t i = 1; i < kEntries; ++i) {
      if (KeyOf(i) == all[n].key) oldest.push_back(i);
    }
  }
  return oldest;
}

void FullSort(std::vector<native_scene::EvictionCandidate>& candidates, std::size_t) {
  std::sort(candidates.begin(), candidates.end());
}

void Run(benchmark::State& state, native_scene::CandidateSelector select) {
  Fill();
  const std::vector<std::uint64_t> oldest = OldestIdle();
  std::uint64_t frame = kFirstFrame;
  // The first pass starts the phase; check it evicted exactly the oldest.
  native_scene::EvictTexStoreWith(frame++, select);
  for (std::uint64_t i : oldest) {
    if (native_scene::GpuState().tex_store.count(KeyOf(i))) {
      state.SkipWithError("a pass kept one of the oldest entries");
      return;
    }
  }
  if (native_scene::GpuState().tex_store.size() != kEntries - kEvicted) {
    state.SkipWithError("a pass did not evict 64 entries");
    return;
  }
  Refill(oldest);
  for (auto _ : state) {
    native_scene::EvictTexStoreWith(frame++, select);
    Refill(oldest);
  }
  if (native_scene::GpuState().tex_store.size() != kEntries) {
    state.SkipWithError("the store lost entries");
  }
  native_scene::ResetRendererStateForTesting();
}

void Ours(benchmark::State& state) { Run(state, &native_scene::SelectOldestCandidates); }
void Baseline(benchmark::State& state) { Run(state, &FullSort); }

[[maybe_unused]] const FigureBenchmarks kFigure =
    RegisterFigure({"eviction pass", "eviction_pass", Measure::kTime, AtMost(0.5)}, Ours, Baseline);

}  // namespace
}  // namespace qel::bench
