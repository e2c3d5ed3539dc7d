// Direct3D 12 draw overhead: the ring of 1,000 guest draws, each after a
// write of the vertex float constant its shader adds to the position,
// executed by the Direct3D 12 command processor on vkd3d and lavapipe (the
// submission ended and its deferred list replayed in the timing, the wait
// for the GPU outside it), against the baseline that records by hand, on
// the same device and queue, what the processor records for that ring: the
// target, pipeline, fixed state and root bindings once, then per draw the
// constants copied into an upload-heap buffer, the root constant-buffer
// view and the draw (d3d12_draw_ring.h). The ratio is what the runtime adds
// over the API's own cost; the set-up checks that the first ring has the
// baseline's shape. In the Vulkan test environment (no validation layer).
//
// One iteration is one ring; throughput is in draws.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "qel_bench/d3d12_draw_ring.h"
#include "qel_bench/figure.h"
#include "qel_bench/submission_loop.h"

namespace qel::bench {
namespace {

struct Bench {
  D3D12DrawRing ring{false};
  std::unique_ptr<D3D12HandDrawnRing> hand;
  bool ready = false;

  Bench() {
    if (!ring.ok()) return;
    ring.ExecuteRing();
    hand = D3D12HandDrawnRing::Create(ring);
    if (!hand || !ring.EndSubmission()) return;
    ring.AwaitGpu();
    ready = hand->Submit() && hand->AwaitGpu();
  }
};

Bench& TheBench() {
  // Never destroyed: the guest runtime is process-wide.
  static Bench* bench = new Bench;
  return *bench;
}

// Out of line, so that a profile can count one ring of each side alone.
[[gnu::noinline]] bool RecordAndSubmitOurRing(D3D12DrawRing& ring) {
  ring.ExecuteRing();
  return ring.EndSubmission();
}

[[gnu::noinline]] bool RecordAndSubmitHandDrawnRing(D3D12HandDrawnRing& hand) {
  return hand.Submit();
}

void Ours(benchmark::State& state) {
  Bench& bench = TheBench();
  if (!bench.ready) {
    state.SkipWithError("the ring or its baseline could not be recorded on vkd3d");
    return;
  }
  TimeSubmissions(
      state, D3D12DrawRing::kDraws, kOurSubmission,
      [&] { return RecordAndSubmitOurRing(bench.ring); },
      [&] {
        bench.ring.AwaitGpu();
        return true;
      });
}

void Baseline(benchmark::State& state) {
  Bench& bench = TheBench();
  if (!bench.ready) {
    state.SkipWithError("the ring or its baseline could not be recorded on vkd3d");
    return;
  }
  TimeSubmissions(
      state, D3D12DrawRing::kDraws, kBaselineSubmission,
      [&] { return RecordAndSubmitHandDrawnRing(*bench.hand); },
      [&] { return bench.hand->AwaitGpu(); });
}

[[maybe_unused]] const FigureBenchmarks kFigure = RegisterFigure(
    {"d3d12 draw overhead", "d3d12_draw_overhead", Measure::kThroughput, AtLeast(0.7)}, Ours,
    Baseline);

}  // namespace
}  // namespace qel::bench

// lavapipe keeps a few blocks of its shader compiler past the end of the
// process; the benchmark's own objects live as long as the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libvulkan_lvp.so\nleak:libLLVM\n";
}
