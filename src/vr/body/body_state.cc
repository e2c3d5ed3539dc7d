#include "vr/body/body_state.h"

#include "scene/board_draw_set.h"
#include "vr/body/body_state_owner.h"

namespace sorvane::vr::body_ik {

void ResetBodyStateForTesting() {
  BodyState::Reset();
  // The skater detection is the set's one publisher: it goes with the
  // detection it came from.
  native_scene::PublishBoardDrawSet({});
}

}  // namespace sorvane::vr::body_ik
