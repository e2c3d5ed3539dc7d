#pragma once

// The capture's process-wide records (stores, caches, notes, latches,
// counters, the hook layer's targets) are members of one owner, made on
// first use; this is its one reset.

namespace sorvane::native_scene {

// Every process-wide record of the capture back to its start-up state
// (tests). Runs only while no guest frame, capture worker or hook callback
// runs; any worker a record owns is stopped first.
void ResetCaptureStateForTesting();

}  // namespace sorvane::native_scene
