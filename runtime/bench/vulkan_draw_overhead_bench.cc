// Vulkan draw overhead: the ring of 1,000 guest draws, each after a write of
// the vertex shader's one float constant, executed by the Vulkan command
// processor on lavapipe (the submission ended and replayed in the timing,
// the wait for the GPU outside it), against the baseline that records by
// hand, on the same device, what the processor records for that ring: the
// pipeline, dynamic state and rendering once, then per draw the constant
// copied into a mapped uniform buffer, the constant descriptor set written
// and bound, and the draw (vulkan_draw_ring.h). The ratio is what the
// runtime adds over the API's own cost; the set-up checks that the first
// ring has the baseline's shape.
//
// One iteration is one ring; its items are the draws.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "qel_bench/figure.h"
#include "qel_bench/submission_loop.h"
#include "qel_bench/vulkan_draw_ring.h"

namespace qel::bench {
namespace {

struct Bench {
  VulkanDrawRing ring{false};
  std::unique_ptr<VulkanHandDrawnRing> hand;
  bool ready = false;

  Bench() {
    if (!ring.ok()) return;
    ring.ExecuteRing();
    hand = VulkanHandDrawnRing::Create(ring);
    ready = hand && ring.EndSubmission() && ring.AwaitGpu() && hand->Submit() && hand->AwaitGpu();
  }
};

Bench& TheBench() {
  // Never destroyed: the Vulkan environment is process-wide.
  static Bench* bench = new Bench;
  return *bench;
}

// Out of line, so that a profile can count one ring of each side alone.
[[gnu::noinline]] bool RecordAndSubmitOurRing(VulkanDrawRing& ring) {
  ring.ExecuteRing();
  return ring.EndSubmission();
}

[[gnu::noinline]] bool RecordAndSubmitHandDrawnRing(VulkanHandDrawnRing& hand) {
  return hand.Submit();
}

void Ours(benchmark::State& state) {
  Bench& bench = TheBench();
  if (!bench.ready) {
    state.SkipWithError("the ring or its baseline could not be recorded on lavapipe");
    return;
  }
  TimeSubmissions(
      state, VulkanDrawRing::kDraws, kOurSubmission,
      [&] { return RecordAndSubmitOurRing(bench.ring); }, [&] { return bench.ring.AwaitGpu(); });
}

void Baseline(benchmark::State& state) {
  Bench& bench = TheBench();
  if (!bench.ready) {
    state.SkipWithError("the ring or its baseline could not be recorded on lavapipe");
    return;
  }
  TimeSubmissions(
      state, VulkanDrawRing::kDraws, kBaselineSubmission,
      [&] { return RecordAndSubmitHandDrawnRing(*bench.hand); },
      [&] { return bench.hand->AwaitGpu(); });
}

[[maybe_unused]] const FigureBenchmarks kFigure = RegisterFigure(
    {"vulkan draw overhead", "vulkan_draw_overhead", Measure::kThroughput, AtLeast(0.7)}, Ours,
    Baseline);

}  // namespace
}  // namespace qel::bench

// lavapipe keeps a few blocks of its shader compiler past the end of the
// process; the benchmark's own objects live as long as the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libvulkan_lvp.so\nleak:libLLVM\n";
}
