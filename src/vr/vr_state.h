#pragma once

// The VR bridge's process-wide records (the tracking record, the gameplay
// flags and heading, the frame pose trackers, the touch input, the
// board-return window, the vest binding and its ride feedback) are members
// of one owner, made on first use; this is its one reset.

namespace sorvane::vr {

// Every process-wide record of the bridge back to its start-up state (tests);
// the vest library is unloaded, each thread's pose trackers start afresh at
// their next use. Runs only while no frame, input poll or camera override
// runs. The seams tests set (the clock, the library folder, the copy wait,
// the loader candidates) are left as they are.
void ResetVrStateForTesting();

}  // namespace sorvane::vr
