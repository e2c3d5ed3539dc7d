/*
 * Passes the tests' reset on to the owner that holds the records.
 */
#include "app/app_state.h"

#include "app/app_state_owner.h"

namespace sorvane {

void ResetAppStateForTesting() { AppState::Reset(); }

}  // namespace sorvane
