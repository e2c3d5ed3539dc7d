#pragma once

// Local skater selection: which skinned character is the player's own, with
// hysteresis, the quarantine of foreign skaters and the two epochs the
// render side watches; and the rebind requests a change of local skater
// leaves for the render side.
//
// Threads: the selection record is guarded by the local-skater mutex (guest
// render threads); the epochs and the switch flag are atomics of
// RenderStreamState; the rebind queue has its own mutex (guest threads push,
// the "GPU Commands" thread takes).

#include <cmath>
#include <cstdint>
#include <mutex>
#include <vector>

#include "vr/body/body.h"

namespace sorvane::vr::body_ik {

bool ReadOwnerWorldMatrix(const std::uint8_t* membase, std::uint32_t entity, Matrix* out);

bool SelectLocalSkater(std::uint32_t entity, const Matrix& world, const TrackingSnapshot& snapshot,
                       bool* switched);

void RebindPersistentVrBodyStateToEntity(std::uint32_t old_entity, std::uint32_t new_entity);

struct LocalSkaterSelection {
  std::uint32_t confirmed = 0;
  float confirmed_distance = 0.0f;
  std::uint32_t confirmed_sightings = 0;
  std::int64_t confirmed_seen_ns = 0;
  // Body-anchor continuity, read and written by the anchor builder.
  float anchor_position[3] = {};
  bool anchor_valid = false;
  std::int64_t anchor_time_ns = 0;
  std::uint32_t quarantined = 0;
  std::int64_t quarantined_ns = 0;
  bool quarantine_active = false;
  std::int64_t return_seen_ns = 0;
};

std::mutex& LocalSkaterMutex();
// Guarded by LocalSkaterMutex().
LocalSkaterSelection& LocalSkater();

// A change of local skater the render side still has to act on.
struct RebindRequest {
  std::uint32_t old_entity = 0;
  std::uint32_t new_entity = 0;
};
// The queued requests in order, the queue emptied.
std::vector<RebindRequest> TakeRebindRequests();

}  // namespace sorvane::vr::body_ik
