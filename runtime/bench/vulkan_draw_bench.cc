// Vulkan draw: the ring of 1,000 guest draws, each after a write of the
// vertex shader's one float constant, executed by the Vulkan command
// processor on lavapipe (the submission ended in the timing, the wait for
// the GPU outside it), against the same ring executed by the null
// backend's command processor, which accepts every draw and records
// nothing (vulkan_draw_ring.h). Both over one guest memory, on the
// benchmark thread (neither processor's worker runs). Most of what this
// measures is lavapipe's own cost, so it is reported without a goal; "vulkan
// draw overhead" holds what the runtime adds to its goal. The first ring is
// checked to record one host draw per guest draw.
//
// One iteration is one ring; its items are the draws.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "graphics/vulkan/deferred_command_buffer.h"
#include "qel_bench/figure.h"
#include "qel_bench/vulkan_draw_ring.h"
#include "qel_test/deferred_commands.h"

namespace qel::bench {
namespace {

struct Bench {
  VulkanDrawRing ring{true};
  bool ready = false;

  Bench() {
    if (!ring.ok()) return;
    ring.ExecuteRing();
    std::uint32_t draws = 0;
    for (const test::DeferredCommand& command :
         test::DecodeDeferredCommands(ring.processor().deferred_command_buffer().words())
             .commands) {
      draws +=
          command.id == std::uint32_t(graphics::vulkan::DeferredCommandBuffer::Command::kVkDraw);
    }
    ready = draws == VulkanDrawRing::kDraws && ring.EndSubmission() && ring.AwaitGpu();
  }
};

Bench& TheBench() {
  // Never destroyed: the Vulkan environment is process-wide.
  static Bench* bench = new Bench;
  return *bench;
}

void Ours(benchmark::State& state) {
  Bench& bench = TheBench();
  if (!bench.ready) {
    state.SkipWithError("the draws could not be recorded and submitted on lavapipe");
    return;
  }
  for (auto _ : state) {
    bench.ring.ExecuteRing();
    if (!bench.ring.EndSubmission()) {
      state.SkipWithError("the submission failed");
      return;
    }
    state.PauseTiming();
    const bool awaited = bench.ring.AwaitGpu();
    state.ResumeTiming();
    if (!awaited) {
      state.SkipWithError("the GPU wait failed");
      return;
    }
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * VulkanDrawRing::kDraws);
}

void Baseline(benchmark::State& state) {
  Bench& bench = TheBench();
  if (!bench.ring.null_processor()) {
    state.SkipWithError("the null backend could not be set up");
    return;
  }
  for (auto _ : state) {
    bench.ring.ExecuteRingOnNull();
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * VulkanDrawRing::kDraws);
}

[[maybe_unused]] const FigureBenchmarks kFigure = RegisterFigure(
    {"vulkan draw", "vulkan_draw", Measure::kThroughput, Reported()}, Ours, Baseline);

}  // namespace
}  // namespace qel::bench
