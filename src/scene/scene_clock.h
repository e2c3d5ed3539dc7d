#pragma once

// The scene assembly's clock: the host's monotonic counter converted to
// nanoseconds. Tests put a counter of their own behind it (any frequency),
// so that windows, ages and timings can be stepped exactly.
//
// Threads: any. The test source is swapped only while no build runs.

#include <cstdint>

namespace sorvane::native_scene {

// Counter value `ticks` at `frequency` ticks a second in nanoseconds, exact
// in integers (x 100 at 10 MHz); 0 for a frequency of 0.
std::int64_t TicksToNanoseconds(std::uint64_t ticks, std::uint64_t frequency);

// The counter now, in nanoseconds.
std::int64_t SceneClockNs();

// A counter of the test's own at `frequency`; null restores the host's.
using SceneTickSource = std::uint64_t (*)();
void SetSceneTickSourceForTesting(SceneTickSource source, std::uint64_t frequency);

}  // namespace sorvane::native_scene
