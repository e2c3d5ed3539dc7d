// Export call: a four-argument export reached as translated code reaches it,
// through its shim and the marshalling templates from a PPCContext, against
// a direct C++ call of the same native function.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "export_call_native.h"
#include "qel_bench/figure.h"
#include "qel_test/guest_buffer.h"

namespace qel::bench {
namespace {

constexpr std::uint32_t kResultAddress = 0x1000;
constexpr std::uint32_t kHandle = 0x80001234;
constexpr std::uint32_t kSize = 0x40;

void Ours(benchmark::State& state) {
  test::GuestBuffer memory(0x2000);
  // Translated code calls an import through its slot: an indirect call the
  // compiler cannot resolve.
  PPCFunc* shim = &__imp__QelBenchmarkExport;
  benchmark::DoNotOptimize(shim);
  alignas(16) PPCContext ctx{};
  for (auto _ : state) {
    ctx.r3 = kHandle;
    ctx.r4 = kResultAddress;
    ctx.r5 = kSize;
    ctx.r6 = 1;
    shim(ctx, memory.base());
    benchmark::DoNotOptimize(ctx.r3);
  }
  if (ctx.r3 != kSize || memory.Read32(kResultAddress) != kHandle + kSize) {
    state.SkipWithError("the export did not return or store the expected values");
  }
}

void Baseline(benchmark::State& state) {
  test::GuestBuffer memory(0x2000);
  const MappedPtr<endian_store<std::uint32_t>> result(memory.base(), kResultAddress);
  std::uint32_t status = 0;
  for (auto _ : state) {
    status = BenchmarkExport_entry(kHandle, result, kSize, true);
    benchmark::DoNotOptimize(status);
  }
  if (status != kSize || memory.Read32(kResultAddress) != kHandle + kSize) {
    state.SkipWithError("the native function did not return or store the expected values");
  }
}

[[maybe_unused]] const FigureBenchmarks kFigure =
    RegisterFigure({"export call", "export_call", Measure::kTime, AtMost(3.0)}, Ours, Baseline);

}  // namespace
}  // namespace qel::bench
