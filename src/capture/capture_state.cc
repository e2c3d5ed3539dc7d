/*
 * Forwards the test reset to the folder's one `CaptureState` owner.
 */
#include "capture/capture_state.h"

#include "capture/capture_state_owner.h"

namespace sorvane::native_scene {

void ResetCaptureStateForTesting() { CaptureState::Reset(); }

}  // namespace sorvane::native_scene
