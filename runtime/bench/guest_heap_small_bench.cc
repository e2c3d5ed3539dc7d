// Guest heap small blocks: allocate/free pairs of 16 to 256 bytes on the
// native guest heap, each call made as translated code makes it
// (qelcrt_RtlAllocateHeap and qelcrt_RtlFreeHeap over a PPCContext), against
// glibc malloc/free of the same sizes in the same order. A window of live
// blocks sits between each block's allocation and its free, as records and
// strings of a game's frame do; each step frees the oldest block and
// allocates one. Both sides write the first byte of every block and check it
// before the free.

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

// Blocks live at once, and allocate/free pairs of one pass.
constexpr std::uint32_t kWindow = 64;
constexpr std::uint32_t kPairs = 16384;
constexpr std::uint32_t kHeapSizeMb = 64;

// The sizes of one pass, 16 to 256 bytes.
const std::vector<std::uint32_t>& Sizes() {
  static const std::vector<std::uint32_t> sizes = [] {
    std::mt19937 random(0x5A11);
    std::vector<std::uint32_t> list(kPairs);
    for (std::uint32_t& size : list) size = 16 + random() % 241;
    return list;
  }();
  return sizes;
}

std::uint8_t Mark(std::uint32_t step) { return static_cast<std::uint8_t>(step * 7 + 1); }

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
  const std::vector<std::uint32_t>& sizes = Sizes();
  const std::uint64_t allocated_before = kernel::crt::GetHeap().GetDiagnostics().allocated;
  constexpr std::uint32_t kProcessHeap = 0x70000000;
  alignas(16) PPCContext ctx{};
  auto allocate = [&](std::uint32_t size) {
    ctx.r3 = kProcessHeap;
    ctx.r4 = 0;
    ctx.r5 = size;
    qelcrt_RtlAllocateHeap(ctx, base);
    return static_cast<std::uint32_t>(ctx.r3);
  };
  auto free = [&](std::uint32_t ptr) {
    ctx.r3 = kProcessHeap;
    ctx.r4 = 0;
    ctx.r5 = ptr;
    qelcrt_RtlFreeHeap(ctx, base);
  };
  std::vector<std::uint32_t> window(kWindow, 0);
  bool intact = true;
  for (auto _ : state) {
    for (std::uint32_t i = 0; i < kWindow; ++i) {
      window[i] = allocate(sizes[i]);
      if (window[i] == 0) {
        state.SkipWithError("RtlAllocateHeap failed");
        return;
      }
      base[window[i]] = Mark(i);
    }
    for (std::uint32_t i = kWindow; i < kPairs; ++i) {
      const std::uint32_t slot = i % kWindow;
      intact &= base[window[slot]] == Mark(i - kWindow);
      free(window[slot]);
      const std::uint32_t ptr = allocate(sizes[i]);
      if (ptr == 0) {
        state.SkipWithError("RtlAllocateHeap failed");
        return;
      }
      base[ptr] = Mark(i);
      window[slot] = ptr;
    }
    for (std::uint32_t ptr : window) free(ptr);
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
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPairs));
}

void Baseline(benchmark::State& state) {
  const std::vector<std::uint32_t>& sizes = Sizes();
  std::vector<std::uint8_t*> window(kWindow, nullptr);
  bool intact = true;
  for (auto _ : state) {
    for (std::uint32_t i = 0; i < kWindow; ++i) {
      window[i] = static_cast<std::uint8_t*>(std::malloc(sizes[i]));
      if (window[i] == nullptr) {
        state.SkipWithError("malloc failed");
        return;
      }
      *window[i] = Mark(i);
    }
    for (std::uint32_t i = kWindow; i < kPairs; ++i) {
      const std::uint32_t slot = i % kWindow;
      intact &= *window[slot] == Mark(i - kWindow);
      std::free(window[slot]);
      auto* block = static_cast<std::uint8_t*>(std::malloc(sizes[i]));
      if (block == nullptr) {
        state.SkipWithError("malloc failed");
        return;
      }
      *block = Mark(i);
      window[slot] = block;
    }
    for (std::uint8_t* block : window) std::free(block);
    benchmark::DoNotOptimize(window.data());
    benchmark::ClobberMemory();
  }
  if (!intact) {
    state.SkipWithError("a block was overwritten while it was live");
    return;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPairs));
}

[[maybe_unused]] const FigureBenchmarks kFigure = RegisterFigure(
    {"guest heap small blocks", "guest_heap_small", Measure::kThroughput, AtLeast(0.8)}, Ours,
    Baseline);

}  // namespace
}  // namespace qel::bench
