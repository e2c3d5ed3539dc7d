// Indirect call: a call through the guest function table slot as translated
// code makes it (the bounds test against its module's table, the slot load
// and the call), against a plain C++ call through a function pointer. Both
// call the same out-of-line guest function from one call site, as most
// virtual call sites of a game call one target: a site with many would
// measure the host's branch predictor on both sides instead of the look-up.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "qel/system/function_dispatcher.h"
#include "qel_bench/figure.h"
#include "translated_image.h"

namespace qel::bench {
namespace {

// Translated code has its module's code base and table built in; a target
// outside the table, or a slot still empty, takes the slow path.
inline void CallIndirect(PPCContext& ctx, std::uint8_t* base, std::uint32_t target) {
  const std::uint32_t offset = target - kCodeBase;
  if (offset / 4 < kFunctionTableSlots) [[likely]] {
    PPCFunc* function;
    // Host pointers, in host byte order.
    std::memcpy(&function, base + kFunctionTableBase + offset * 2, sizeof(function));
    if (function != nullptr) [[likely]] {
      function(ctx, base);
      return;
    }
  }
  ctx.indirect_target = target;
  runtime::ResolveIndirectFunction(target)(ctx, base);
}

// The target and its function, which adds 1 to r3.
constexpr int kTarget = 0;

// True when the target's slot holds its function, so that the timed calls
// take the fast path.
bool SlotHoldsTheTarget(const TranslatedImage& image) {
  const std::uint32_t offset = image.executable_targets()[kTarget] - kCodeBase;
  PPCFunc* function = nullptr;
  if (offset / 4 < kFunctionTableSlots) {
    std::memcpy(&function, image.membase() + kFunctionTableBase + offset * 2, sizeof(function));
  }
  return function == kGuestFunctions[kTarget];
}

void Ours(benchmark::State& state) {
  TranslatedImage& image = TheImage();
  if (!image.ok() || !SlotHoldsTheTarget(image)) {
    state.SkipWithError("the translated image could not be set up");
    return;
  }
  std::uint8_t* base = image.membase();
  // Translated code takes the target from a register.
  std::uint32_t target = image.executable_targets()[kTarget];
  benchmark::DoNotOptimize(base);
  alignas(16) PPCContext ctx{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(target);
    CallIndirect(ctx, base, target);
  }
  if (ctx.r3 != static_cast<std::uint64_t>(state.iterations())) {
    state.SkipWithError("the calls did not all reach the function");
  }
}

void Baseline(benchmark::State& state) {
  TranslatedImage& image = TheImage();
  if (!image.ok()) {
    state.SkipWithError("the translated image could not be set up");
    return;
  }
  std::uint8_t* base = image.membase();
  PPCFunc* function = kGuestFunctions[kTarget];
  benchmark::DoNotOptimize(base);
  alignas(16) PPCContext ctx{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(function);
    function(ctx, base);
  }
  if (ctx.r3 != static_cast<std::uint64_t>(state.iterations())) {
    state.SkipWithError("the calls did not all reach the function");
  }
}

[[maybe_unused]] const FigureBenchmarks kFigure =
    RegisterFigure({"indirect call", "indirect_call", Measure::kTime, AtMost(1.5)}, Ours, Baseline);

}  // namespace
}  // namespace qel::bench
