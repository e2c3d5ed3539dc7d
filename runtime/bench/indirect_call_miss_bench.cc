// Indirect call miss: ResolveIndirectFunction, the slow path translated code
// takes for a target outside its own module's table, on functions of a
// second registered module, against one look-up in a std::unordered_map that
// holds the same addresses and functions.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <unordered_map>

#include "qel/system/function_dispatcher.h"
#include "qel_bench/figure.h"
#include "translated_image.h"

namespace qel::bench {
namespace {

// True when no target lies in the executable's table and each resolves to
// its function.
bool TargetsMissAndResolve(const TranslatedImage& image) {
  for (int k = 0; k < kTargetCount; ++k) {
    const std::uint32_t target = image.library_targets()[k];
    if ((target - kCodeBase) / 4 < kFunctionTableSlots ||
        runtime::ResolveIndirectFunction(target) != kGuestFunctions[k]) {
      return false;
    }
  }
  return true;
}

void Ours(benchmark::State& state) {
  TranslatedImage& image = TheImage();
  if (!image.ok() || !TargetsMissAndResolve(image)) {
    state.SkipWithError("the translated image could not be set up");
    return;
  }
  std::array<std::uint32_t, kTargetCount> targets = image.library_targets();
  benchmark::DoNotOptimize(targets);
  int next = 0;
  for (auto _ : state) {
    PPCFunc* function = runtime::ResolveIndirectFunction(targets[next]);
    benchmark::DoNotOptimize(function);
    next = (next + 1) % kTargetCount;
  }
}

void Baseline(benchmark::State& state) {
  TranslatedImage& image = TheImage();
  if (!image.ok()) {
    state.SkipWithError("the translated image could not be set up");
    return;
  }
  std::unordered_map<std::uint32_t, PPCFunc*> functions;
  for (const auto& [address, function] : image.functions()) functions[address] = function;
  std::array<std::uint32_t, kTargetCount> targets = image.library_targets();
  benchmark::DoNotOptimize(targets);
  int next = 0;
  for (auto _ : state) {
    auto it = functions.find(targets[next]);
    PPCFunc* function = it == functions.end() ? nullptr : it->second;
    benchmark::DoNotOptimize(function);
    next = (next + 1) % kTargetCount;
  }
  for (int k = 0; k < kTargetCount; ++k) {
    auto it = functions.find(targets[k]);
    if (it == functions.end() || it->second != kGuestFunctions[k]) {
      state.SkipWithError("the map does not hold the targets");
      return;
    }
  }
}

[[maybe_unused]] const FigureBenchmarks kFigure = RegisterFigure(
    {"indirect call miss", "indirect_call_miss", Measure::kTime, AtMost(2.0)}, Ours, Baseline);

}  // namespace
}  // namespace qel::bench
