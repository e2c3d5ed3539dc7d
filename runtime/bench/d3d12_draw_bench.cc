// Direct3D 12 draw: the ring of 1,000 guest draws, each after a write of
// the vertex float constant its shader adds to the position, executed by
// the Direct3D 12 command processor on vkd3d and lavapipe (the draw path,
// the submission ended and its deferred list replayed onto the command
// list; the GPU's work is awaited outside the timing), against the same
// ring through the null backend's command processor, which parses the
// packets and draws nothing (d3d12_draw_ring.h). In the Vulkan test
// environment (no validation layer). Most of what this measures is vkd3d's
// and lavapipe's own cost, so it is reported without a goal; "d3d12 draw
// overhead" holds what the runtime adds to its goal. The first ring is
// checked to record one draw per packet.
//
// One iteration is one ring; throughput is in draws.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "graphics/d3d12/deferred_command_list.h"
#include "qel_bench/d3d12_draw_ring.h"
#include "qel_bench/figure.h"
#include "qel_test/deferred_commands.h"

namespace qel::bench {
namespace {

struct Rings {
  D3D12DrawRing ring{true};
  bool ready = false;

  Rings() {
    if (!ring.ok()) return;
    ring.ExecuteRing();
    std::uint32_t draws = 0;
    for (const test::DeferredCommand& command :
         test::DecodeDeferredCommands(ring.processor().GetDeferredCommandList().stream())
             .commands) {
      draws += command.id ==
               std::uint32_t(graphics::d3d12::DeferredCommandList::Command::kDrawInstanced);
    }
    ready = draws == D3D12DrawRing::kDraws && ring.EndSubmission();
    ring.AwaitGpu();
  }
};

Rings& TheRings() {
  // Never destroyed: the guest runtime is process-wide.
  static Rings* rings = new Rings;
  return *rings;
}

void Ours(benchmark::State& state) {
  Rings& rings = TheRings();
  if (!rings.ready) {
    state.SkipWithError("the Direct3D 12 command processor could not draw the ring on vkd3d");
    return;
  }
  for (auto _ : state) {
    rings.ring.ExecuteRing();
    // A frame per ring, so that its constant uploads are reclaimed.
    const bool ok = rings.ring.EndSubmission();
    state.PauseTiming();
    rings.ring.AwaitGpu();
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("the submission failed");
      return;
    }
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * D3D12DrawRing::kDraws);
}

void Baseline(benchmark::State& state) {
  Rings& rings = TheRings();
  if (!rings.ready) {
    state.SkipWithError("the Direct3D 12 command processor could not draw the ring on vkd3d");
    return;
  }
  for (auto _ : state) rings.ring.ExecuteRingOnNull();
  state.SetItemsProcessed(std::int64_t(state.iterations()) * D3D12DrawRing::kDraws);
}

[[maybe_unused]] const FigureBenchmarks kFigure =
    RegisterFigure({"d3d12 draw", "d3d12_draw", Measure::kThroughput, Reported()}, Ours, Baseline);

}  // namespace
}  // namespace qel::bench

// lavapipe keeps a few blocks of its shader compiler past the end of the
// process; the benchmark's own objects live as long as the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libvulkan_lvp.so\nleak:libLLVM\n";
}
