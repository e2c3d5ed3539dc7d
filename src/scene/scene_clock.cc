/*
 * Reads a tick counter and its frequency, from the test source when one is set and otherwise from
 * the host, and turns both into nanoseconds through one conversion. The two atomics are the only
 * shared state.
 */
#include "scene/scene_clock.h"

#include <atomic>

#include "qel/core/clock.h"

namespace sorvane::native_scene {

namespace {
std::atomic<SceneTickSource> test_source{nullptr};
std::atomic<std::uint64_t> test_frequency{0};
}  // namespace

std::int64_t TicksToNanoseconds(std::uint64_t ticks, std::uint64_t frequency) {
  if (frequency == 0) return 0;
  if (frequency == 10'000'000) return std::int64_t(ticks * 100);
  // Whole seconds and the remainder apart, so that neither product overflows
  // (the remainder's product fits for any counter below 18 GHz).
  const std::uint64_t seconds = ticks / frequency;
  // At 3 ticks a second, 7 ticks split into 2 seconds and 1 tick, giving 2,333,333,333 ns, rounded
  // down.
  const std::uint64_t rest = ticks % frequency;
  return std::int64_t(seconds * 1'000'000'000u + rest * 1'000'000'000u / frequency);
}

std::int64_t SceneClockNs() {
  if (const SceneTickSource source = test_source.load(std::memory_order_acquire)) {
    return TicksToNanoseconds(source(), test_frequency.load(std::memory_order_relaxed));
  }
  return TicksToNanoseconds(qel::chrono::Clock::QueryHostTickCount(),
                            qel::chrono::Clock::QueryHostTickFrequency());
}

void SetSceneTickSourceForTesting(SceneTickSource source, std::uint64_t frequency) {
  // Stored before the source: the release below pairs with the acquire in `SceneClockNs`, so a
  // reader that sees the new source also sees its frequency.
  test_frequency.store(frequency, std::memory_order_relaxed);
  test_source.store(source, std::memory_order_release);
}

}  // namespace sorvane::native_scene
