#include "vr/vr_state.h"

#include <mutex>

#include "vr/vr_shared_state.h"
#include "vr/vr_state_owner.h"

namespace sorvane::vr {

void ResetVrStateForTesting() {
  // The tracking record and the heading are renewed under their locks, as
  // any other write to them.
  std::lock_guard bridge(BridgeMutex());
  std::lock_guard heading(HeadingLock());
  VrState::Reset();
}

}  // namespace sorvane::vr
