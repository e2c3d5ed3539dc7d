// Indirect call miss: ResolveIndirectFunction, the slow path translated code
// takes for a target outside its own module's table, on functions of a
// second registered module, against one look-up in a std::unordered_map that
// holds the same addresses and functions.
//
// The targets are every function of the second module, visited in a shuffled
// order that repeats only after all of them: far more than a small cache of
// recent targets would hold (such as the 64 entries of the per-thread one
// look-ups once had), and in no order one could predict, so the figure
// measures the look-up itself rather than a cache.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include "qel/system/function_dispatcher.h"
#include "qel_bench/figure.h"
#include "translated_image.h"

namespace qel::bench {
namespace {

// Every function of the second module once, shuffled, with its function.
struct Target {
  std::uint32_t address;
  PPCFunc* function;
};

const std::vector<Target>& Targets() {
  static const std::vector<Target> targets = [] {
    std::vector<Target> list;
    list.reserve(kLibraryFunctionCount);
    for (const auto& [address, function] : TheImage().functions()) {
      if (address >= kLibraryCodeBase && address < kLibraryCodeBase + kLibraryCodeSize) {
        list.push_back({address, function});
      }
    }
    std::mt19937 random(0xCA11);
    std::shuffle(list.begin(), list.end(), random);
    return list;
  }();
  return targets;
}

// True when there are many more targets than cache entries, none lies in the
// executable's table and each resolves to its function.
bool TargetsMissAndResolve(const std::vector<Target>& targets) {
  if (targets.size() != kLibraryFunctionCount || targets.size() < 64 * 16) return false;
  for (const Target& target : targets) {
    if ((target.address - kCodeBase) / 4 < kFunctionTableSlots ||
        runtime::ResolveIndirectFunction(target.address) != target.function) {
      return false;
    }
  }
  return true;
}

void Ours(benchmark::State& state) {
  TranslatedImage& image = TheImage();
  if (!image.ok() || !TargetsMissAndResolve(Targets())) {
    state.SkipWithError("the translated image could not be set up");
    return;
  }
  std::vector<std::uint32_t> addresses;
  for (const Target& target : Targets()) addresses.push_back(target.address);
  const std::size_t count = addresses.size();
  std::size_t next = 0;
  for (auto _ : state) {
    PPCFunc* function = runtime::ResolveIndirectFunction(addresses[next]);
    benchmark::DoNotOptimize(function);
    next = next + 1 == count ? 0 : next + 1;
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
  std::vector<std::uint32_t> addresses;
  for (const Target& target : Targets()) addresses.push_back(target.address);
  const std::size_t count = addresses.size();
  std::size_t next = 0;
  for (auto _ : state) {
    auto it = functions.find(addresses[next]);
    PPCFunc* function = it == functions.end() ? nullptr : it->second;
    benchmark::DoNotOptimize(function);
    next = next + 1 == count ? 0 : next + 1;
  }
  for (const Target& target : Targets()) {
    auto it = functions.find(target.address);
    if (it == functions.end() || it->second != target.function) {
      state.SkipWithError("the map does not hold the targets");
      return;
    }
  }
}

[[maybe_unused]] const FigureBenchmarks kFigure = RegisterFigure(
    {"indirect call miss", "indirect_call_miss", Measure::kTime, AtMost(2.0)}, Ours, Baseline);

}  // namespace
}  // namespace qel::bench
