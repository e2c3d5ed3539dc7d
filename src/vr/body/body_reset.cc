// Every process-wide record of the body back to its start-up state.

#include <mutex>

#include "vr/body/body.h"
#include "vr/body/board_capture.h"
#include "vr/body/board_ownership.h"
#include "vr/body/body_anchor.h"
#include "vr/body/body_diagnostics.h"
#include "vr/body/body_thread_state.h"
#include "vr/body/bone_remap.h"
#include "vr/body/guest_pass.h"
#include "vr/body/local_skater.h"
#include "vr/body/named_arm.h"
#include "vr/body/render_board.h"
#include "vr/body/render_stream_state.h"
#include "vr/body/vr_owned_head.h"

namespace sorvane::vr::body_ik {

// The resets run one after another with no lock held across them, so code running beside this call
// could find some records cleared and others not yet.
void ResetAllBodyStateForTesting() {
  ResetGuestPassStateForTesting();
  {
    // The block releases the mutex before the later resets run, so none of them runs with it held.
    std::lock_guard lock(SampleMutex());
    ResetNamedArmCalibration();
  }
  ResetRenderStreamStateForTesting();
  ResetLocalSkaterForTesting();
  ResetPublishedSampleMapsForTesting();
  ResetBoardOwnershipForTesting();
  ResetBoardCaptureForTesting();
  ResetVrOwnedBodyForTesting();
  // Takes no lock: these records belong to the render thread, which must be idle here.
  ResetAllRenderCalibrations();
  ResetThreadBodyStateForTesting();
  ResetGripCalibrationKeyForTesting();
  ResetBodyDiagnosticsForTesting();
  ResetBodyAnchorForTesting();
  ResetBodyAnchorHistory();
  ResetPublishedRenderAnchor();
}

}  // namespace sorvane::vr::body_ik
