#pragma once

// The application's process-wide records (so far the demo path's driver:
// its boot automation latches and its gameplay input worker) are members of
// one owner, made on first use; this is its one reset.

namespace sorvane {

// Every process-wide record of the application back to its start-up state
// (tests). Runs only while no guest thread runs the demo path's hooks; a
// record's worker is stopped and joined as the record is made again.
void ResetAppStateForTesting();

}  // namespace sorvane
