#pragma once

// The VR body's process-wide records (the guest pass's counters and state,
// the skater samples and sample maps, the local skater selection, the board
// capture and ownership, the body anchors and their history, the render
// calibrations and streams, each thread's body state, the presentation and
// the diagnostics) are members of one owner, made on first use; this is its
// one reset.

namespace sorvane::vr::body_ik {

// Every process-wide record of the body back to its start-up state (tests);
// each thread's own body state and skater detection start afresh at their
// next use. Runs only while no guest pass, render frame or presentation of
// the body runs. The bridge's records are the bridge's own reset's; the
// seams tests set (the host calls, the operations table) are left as they
// are.
void ResetBodyStateForTesting();

}  // namespace sorvane::vr::body_ik
