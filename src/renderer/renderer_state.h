#pragma once

// The native renderer's process-wide records (the GPU state and every
// file's own store) have one owner, private to this folder and made on
// first use; this is its one reset for tests.

namespace sorvane::native_scene {

// Puts every process-wide record of the renderer back to its start-up
// state: the GPU state, each store, and the seams tests replace. Runs only
// while no frame, worker or callback of the renderer runs; references taken
// before stay valid (the records are rebuilt in place).
void ResetRendererStateForTesting();

}  // namespace sorvane::native_scene
