#pragma once

// The installers' process-wide records are members of one owner
// (install_state_owner.h, private to the folder); this is its one reset.

namespace sorvane {

// Every process-wide record of the installers back to its start-up state
// (tests). Runs only while no installer, download or wizard runs.
void ResetInstallStateForTesting();

}  // namespace sorvane
