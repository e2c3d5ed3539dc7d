#pragma once

// The flags and epochs that the render side, the guest frame pass and the
// local skater selection exchange across their threads.
//
// Threads: every field is an atomic, read and written from any thread
// without a lock; the epochs only grow.

#include <atomic>
#include <cstdint>

#include "vr/body/body.h"

namespace sorvane::vr::body_ik {

std::uint64_t GetLocalSkaterConflictEpoch();

std::uint64_t GetLocalSkaterReturnEpoch();

struct RenderStreamState {
  // The renderer presents a stable local body (SetRenderOwnedSceneReady).
  std::atomic<bool> scene_ready{false};
  // Local skater selection may replace a stale confirmed skater
  // (SetLocalSkaterSelectionSwitchAllowed).
  std::atomic<bool> selection_switch_allowed{false};
  // Foreign-skater quarantines and returns of the confirmed local skater.
  std::atomic<std::uint64_t> conflict_epoch{0};
  std::atomic<std::uint64_t> return_epoch{0};
  // Hard respawns whose render state must be reset.
  std::atomic<std::uint64_t> respawn_epoch{0};
  // The XR origin generation the render calibrations were last rebuilt for.
  std::atomic<std::uint64_t> xr_origin_generation_seen{0};
};

RenderStreamState& StreamState();

}  // namespace sorvane::vr::body_ik
