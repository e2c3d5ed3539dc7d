// Texture serve: ResolveSlotTexture of a valid, settled entry between its
// polls (the case of nearly every slot of every frame) against its own work
// written out: the two 24-byte guarded reads of the object's fetch words
// and one look-up in each of the route, texture store and detail hold maps.
// A program figure: the executable links the program's renderer folder.
//
// The maps hold 2,048 routes, textures and holds, as a busy level does.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "capture/guest/guarded_guest_read.h"
#include "qel_bench/figure.h"
#include "renderer/gpu_state.h"
#include "renderer/renderer_state.h"
#include "renderer/resources/prewarm.h"
#include "renderer/resources/texture_serving.h"

namespace qel::bench {
namespace {

namespace native_scene = sorvane::native_scene;

constexpr std::uint32_t kObjects = 2048;
constexpr std::uint32_t kFirstObject = 0x10000;
constexpr std::uint32_t kObjectBytes = 64;
constexpr std::uint32_t kMesh = 0x400000;
constexpr std::uint64_t kFrame = 1000;

struct Level {
  std::vector<std::uint8_t> memory;
  std::uint32_t served = 0;  // the object served
  std::uint64_t served_key = 0;

  Level() : memory(kFirstObject + kObjects * kObjectBytes + 4096) {
    native_scene::InstallGuardedReadHandler();
    for (std::uint32_t i = 0; i < kObjects; ++i) {
      const std::uint32_t object = kFirstObject + i * kObjectBytes;
      const std::uint32_t words[6] = {2, 0x100000 + i * 0x1000, 255 | (255 << 13), 0, 0, 0};
      for (int w = 0; w < 6; ++w) {
        for (int b = 0; b < 4; ++b) {
          memory[object + 28 + 4 * w + b] = static_cast<std::uint8_t>(words[w] >> (24 - 8 * b));
        }
      }
      const std::uint64_t key = native_scene::TextureKey(words);
      native_scene::TextureRoute& route = native_scene::GpuState().tex_routes[object];
      std::memcpy(route.words, words, sizeof(words));
      route.key = key;
      native_scene::TextureEntry& entry = native_scene::GpuState().tex_store[key];
      std::memcpy(entry.words, words, sizeof(words));
      entry.valid = 1;
      entry.poll_count = 3;
      entry.next_poll_frame = ~0ull;  // between polls
      native_scene::GpuState().detail_holds[std::uint64_t{kMesh + i * 16} << 3] = {key, 65536, 0};
      if (i == kObjects / 2) {
        served = object;
        served_key = key;
      }
    }
    native_scene::GpuState().detail_holds[std::uint64_t{kMesh} << 3] = {served_key, 65536, 0};
  }
};

Level& TheLevel() {
  static Level* level = new Level;
  return *level;
}

void Ours(benchmark::State& state) {
  Level& level = TheLevel();
  bool pending = true;
  const native_scene::SlotServing serving{kMesh, false, level.memory.data(), kFrame, &pending};
  const native_scene::TextureEntry* entry =
      native_scene::ResolveSlotTexture(serving, level.served, 0);
  if (entry != &native_scene::GpuState().tex_store[level.served_key] || pending) {
    state.SkipWithError("the settled entry is not served");
    return;
  }
  for (auto _ : state) {
    entry = native_scene::ResolveSlotTexture(serving, level.served, 0);
    benchmark::DoNotOptimize(entry);
  }
}

void Baseline(benchmark::State& state) {
  Level& level = TheLevel();
  const std::uint8_t* base = level.memory.data();
  for (auto _ : state) {
    std::uint32_t first[6];
    std::uint32_t second[6];
    const bool read = native_scene::ReadGuestBytes(base, level.served + 28, first, 24) &&
                      native_scene::ReadGuestBytes(base, level.served + 28, second, 24) &&
                      std::memcmp(first, second, 24) == 0;
    benchmark::DoNotOptimize(read);
    auto route = native_scene::GpuState().tex_routes.find(level.served);
    auto entry = native_scene::GpuState().tex_store.find(route->second.key);
    auto hold = native_scene::GpuState().detail_holds.find(std::uint64_t{kMesh} << 3);
    benchmark::DoNotOptimize(entry);
    benchmark::DoNotOptimize(hold);
  }
}

[[maybe_unused]] const FigureBenchmarks kFigure =
    RegisterFigure({"texture serve", "texture_serve", Measure::kTime, AtMost(1.5)}, Ours, Baseline);

}  // namespace
}  // namespace qel::bench
