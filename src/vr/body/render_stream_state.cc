/*
 * Gives access to the RenderStreamState record held by BodyState; each epoch getter does one
 * atomic load, so two calls need not describe the same moment.
 */
#include "vr/body/render_stream_state.h"

#include "vr/body/body.h"
#include "vr/body/body_state_owner.h"

namespace sorvane::vr::body_ik {

RenderStreamState& StreamState() { return BodyState::Record<RenderStreamState>(); }

std::uint64_t GetLocalSkaterConflictEpoch() { return StreamState().conflict_epoch.load(); }

std::uint64_t GetLocalSkaterReturnEpoch() { return StreamState().return_epoch.load(); }

}  // namespace sorvane::vr::body_ik
