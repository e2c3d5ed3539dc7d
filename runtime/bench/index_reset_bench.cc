// Index reset replacement: PrimitiveProcessor::ReplaceResetIndex16To16 over
// 1 Mi guest indices with a reset index now and then (a strip stream as a
// game builds one), against the plain scalar loop a C++ programmer would
// write. Both sides turn every reset index into 0xFFFF, and both results are
// checked against each other once.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "qel/graphics/primitive_processor.h"
#include "qel_bench/figure.h"

namespace qel::bench {
namespace {

constexpr std::uint32_t kIndexCount = 1u << 20;
constexpr std::uint16_t kResetIndex = 0xFFFE;

const std::vector<std::uint16_t>& Source() {
  static const std::vector<std::uint16_t> source = [] {
    std::mt19937 random(0x1DEC);
    std::vector<std::uint16_t> indices(kIndexCount);
    for (std::uint16_t& index : indices) {
      index = random() % 32 == 0 ? kResetIndex : std::uint16_t(random() % 0xFFF0);
    }
    return indices;
  }();
  return source;
}

// NOINLINE keeps the loop a loop of its own, as a caller elsewhere sees it.
[[gnu::noinline]] void PlainReplace(std::uint16_t* dest, const std::uint16_t* source,
                                    std::uint32_t count, std::uint16_t reset_index) {
  for (std::uint32_t i = 0; i < count; ++i) {
    dest[i] = source[i] == reset_index ? 0xFFFF : source[i];
  }
}

template <typename Replace>
void Run(benchmark::State& state, Replace&& replace) {
  const std::vector<std::uint16_t>& source = Source();
  std::vector<std::uint16_t> dest(kIndexCount);
  std::vector<std::uint16_t> expected(kIndexCount);
  PlainReplace(expected.data(), source.data(), kIndexCount, kResetIndex);
  for (auto _ : state) {
    replace(dest.data(), source.data(), kIndexCount, kResetIndex);
    benchmark::ClobberMemory();
  }
  if (dest != expected) {
    state.SkipWithError("the replaced indices differ from the plain loop's");
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * kIndexCount * 2);
}

void Ours(benchmark::State& state) {
  Run(state, graphics::PrimitiveProcessor::ReplaceResetIndex16To16);
}

void Baseline(benchmark::State& state) { Run(state, PlainReplace); }

[[maybe_unused]] const FigureBenchmarks kFigure = RegisterFigure(
    {"index reset replacement", "index_reset_replacement", Measure::kThroughput, AtLeast(2)}, Ours,
    Baseline);

}  // namespace
}  // namespace qel::bench
