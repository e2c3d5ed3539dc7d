// Guest heap: a mixed allocate/free workload on the native guest heap, each
// call made as translated code makes it (qelcrt_RtlAllocateHeap and
// qelcrt_RtlFreeHeap over a PPCContext: the marshalling, the heap's lock and
// its allocators), against glibc malloc/free of the same sizes in the same
// order. Both sides write the first byte of every block and check it before
// the free, so neither can skip the memory it was given.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "kernel/crt/crt_functions.h"
#include "kernel/crt/qel_heap.h"
#include "qel/kernel/crt_heap.h"
#include "qel_bench/figure.h"
#include "qel_test/guest_memory.h"

namespace qel::bench {
namespace {

// Blocks live at once at most, and steps of one pass.
constexpr std::uint32_t kSlots = 1024;
constexpr std::uint32_t kSteps = 16384;
constexpr std::uint32_t kHeapSizeMb = 256;

// One step: allocate `size` bytes into an empty slot, or free a full one
// (size 0).
struct Step {
  std::uint32_t slot;
  std::uint32_t size;
};

// A size as games ask for them: mostly small records and strings, some
// buffers, now and then a large one.
std::uint32_t DrawSize(std::mt19937& random) {
  const std::uint32_t kind = random() % 100;
  const std::uint32_t r = random();
  if (kind < 60) return 8 + r % 121;        // 8 to 128
  if (kind < 90) return 129 + r % 1920;     // to 2 KiB
  if (kind < 99) return 2049 + r % 30720;   // to 32 KiB
  return 32769 + r % 229376;                // to 256 KiB
}

// The pass both sides run: random slots toggled between full and empty,
// then every block still live freed, so each pass starts from an empty set.
const std::vector<Step>& Workload() {
  static const std::vector<Step> steps = [] {
    std::mt19937 random(0x5EED);
    std::vector<bool> full(kSlots, false);
    std::vector<Step> list;
    list.reserve(kSteps + kSlots);
    for (std::uint32_t i = 0; i < kSteps; ++i) {
      const std::uint32_t slot = random() % kSlots;
      list.push_back({slot, full[slot] ? 0 : DrawSize(random)});
      full[slot] = !full[slot];
    }
    for (std::uint32_t slot = 0; slot < kSlots; ++slot) {
      if (full[slot]) list.push_back({slot, 0});
    }
    return list;
  }();
  return steps;
}

std::uint8_t Mark(std::uint32_t slot) { return static_cast<std::uint8_t>(slot * 7 + 1); }

// Guest memory with the heap set up on it, made once (guest memory installs
// the process-wide fault handler). Never destroyed.
struct GuestHeap {
  test::GuestMemory guest;
  bool ok = false;

  GuestHeap() { ok = guest.ok() && kernel::crt::InitHeap(kHeapSizeMb, &guest.memory()); }
};

GuestHeap& TheHeap() {
  static GuestHeap* heap = new GuestHeap;
  return *heap;
}

void Ours(benchmark::State& state) {
  GuestHeap& heap = TheHeap();
  if (!heap.ok) {
    state.SkipWithError("the guest heap could not be set up");
    return;
  }
  std::uint8_t* base = heap.guest->virtual_membase();
  const std::vector<Step>& steps = Workload();
  const std::uint64_t allocated_before = kernel::crt::GetHeap().GetDiagnostics().allocated;
  std::vector<std::uint32_t> blocks(kSlots, 0);
  // Any handle: the replacements serve every heap from the one native heap.
  constexpr std::uint32_t kProcessHeap = 0x70000000;
  alignas(16) PPCContext ctx{};
  bool intact = true;
  for (auto _ : state) {
    for (const Step& step : steps) {
      if (step.size != 0) {
        ctx.r3 = kProcessHeap;
        ctx.r4 = 0;
        ctx.r5 = step.size;
        qelcrt_RtlAllocateHeap(ctx, base);
        const auto ptr = static_cast<std::uint32_t>(ctx.r3);
        if (ptr == 0) {
          state.SkipWithError("RtlAllocateHeap failed");
          return;
        }
        base[ptr] = Mark(step.slot);
        blocks[step.slot] = ptr;
      } else {
        const std::uint32_t ptr = blocks[step.slot];
        intact &= base[ptr] == Mark(step.slot);
        ctx.r3 = kProcessHeap;
        ctx.r4 = 0;
        ctx.r5 = ptr;
        qelcrt_RtlFreeHeap(ctx, base);
      }
    }
    benchmark::DoNotOptimize(ctx.r3);
  }
  if (!intact) {
    state.SkipWithError("a block was overwritten while it was live");
    return;
  }
  if (kernel::crt::GetHeap().GetDiagnostics().allocated != allocated_before) {
    state.SkipWithError("the heap did not get every block back");
    return;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * steps.size()));
}

void Baseline(benchmark::State& state) {
  const std::vector<Step>& steps = Workload();
  std::vector<std::uint8_t*> blocks(kSlots, nullptr);
  bool intact = true;
  for (auto _ : state) {
    for (const Step& step : steps) {
      if (step.size != 0) {
        auto* block = static_cast<std::uint8_t*>(std::malloc(step.size));
        if (block == nullptr) {
          state.SkipWithError("malloc failed");
          return;
        }
        *block = Mark(step.slot);
        blocks[step.slot] = block;
      } else {
        std::uint8_t* block = blocks[step.slot];
        intact &= *block == Mark(step.slot);
        std::free(block);
      }
    }
    benchmark::DoNotOptimize(blocks.data());
    benchmark::ClobberMemory();
  }
  if (!intact) {
    state.SkipWithError("a block was overwritten while it was live");
    return;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * steps.size()));
}

[[maybe_unused]] const FigureBenchmarks kFigure = RegisterFigure(
    {"guest heap", "guest_heap", Measure::kThroughput, AtLeast(1.0)}, Ours, Baseline);

}  // namespace
}  // namespace qel::bench
