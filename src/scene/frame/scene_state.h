#pragma once

// The scene's process-wide records (the published frame scene, the build's
// state and statistics, retention, repair caches, camera samples and
// smoothing, interpolation, diagnostics, overlay lists, the debug presets)
// are members of one owner, made on first use; this is its one reset.

namespace sorvane::native_scene {

// Every process-wide record of the scene back to its start-up state (tests).
// Runs only while no scene build, camera sampler pass, diagnostics writer or
// debug dialog runs. The capture's records are the capture's own reset's.
void ResetSceneStateForTesting();

}  // namespace sorvane::native_scene
