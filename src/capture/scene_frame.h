#pragma once

// The scene frame number: a count of the frame scenes built so far, which
// the scene assembly raises at the start of every build and the capture
// stamps its per-frame records with (world-lighting freshness, the
// character scale triple, the decode cache's frame numbers). It lives here,
// below the scene assembly, because the capture reads it.
//
// Threads: any; a relaxed atomic.

#include <cstdint>

namespace sorvane::native_scene {

// The current scene frame number; 0 before the first build.
std::uint64_t SceneFrameNumber();

// Raises the number by one and returns the new value (the scene assembly,
// once per build; tests).
std::uint64_t AdvanceSceneFrameNumber();

}  // namespace sorvane::native_scene
