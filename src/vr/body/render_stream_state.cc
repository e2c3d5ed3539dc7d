#include "vr/body/render_stream_state.h"

#include "vr/body/body.h"

namespace sorvane::vr::body_ik {

RenderStreamState& StreamState() {
  static RenderStreamState state;
  return state;
}

void ResetRenderStreamStateForTesting() {
  RenderStreamState& s = StreamState();
  s.scene_ready.store(false);
  s.selection_switch_allowed.store(false);
  s.conflict_epoch.store(0);
  s.return_epoch.store(0);
  s.respawn_epoch.store(0);
  s.xr_origin_generation_seen.store(0);
}

std::uint64_t GetLocalSkaterConflictEpoch() { return StreamState().conflict_epoch.load(); }

std::uint64_t GetLocalSkaterReturnEpoch() { return StreamState().return_epoch.load(); }

}  // namespace sorvane::vr::body_ik
