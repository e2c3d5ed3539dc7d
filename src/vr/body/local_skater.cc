// Local skater selection: the owner's world matrix as the guest holds it.

#include "vr/body/local_skater.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "capture/guest/guarded_guest_read.h"
#include "qel/core/byte_order.h"
#include "qel/core/logging.h"
#include "vr/body/body_anchor.h"
#include "vr/body/body_state_owner.h"
#include "vr/body/host_calls.h"
#include "vr/body/named_arm.h"
#include "vr/body/palette_patches.h"
#include "vr/body/render_stream_state.h"

namespace sorvane::vr::body_ik {

namespace {
// The entity's world matrix: 16 big-endian floats, row by row.
constexpr std::uint32_t kEntityWorldMatrixOffset = 352;
constexpr float kMaxGuestMagnitude = 1e7f;
constexpr float kWorldBox = 20000.0f;
constexpr float kMaxCameraDistance = 20000.0f;
constexpr std::uint32_t kMaxSightings = 1000;
constexpr std::uint32_t kEstablishedSightings = 4;
constexpr float kRivalShare = 0.55f;
constexpr std::int64_t kStaleNs = 500'000'001;
constexpr std::int64_t kQuarantineRepeatNs = 1'000'000'001;
constexpr std::int64_t kReturnNs = 60'000'000;

struct RebindQueue {
  std::mutex mutex;
  std::vector<RebindRequest> requests;
};

RebindQueue& Rebinds() { return BodyState::Record<RebindQueue>(); }

void Confirm(LocalSkaterSelection& sel, std::uint32_t entity, float distance, std::int64_t now) {
  sel.confirmed = entity;
  sel.confirmed_distance = distance;
  sel.confirmed_sightings = 1;
  sel.confirmed_seen_ns = now;
  sel.anchor_valid = false;
}

void ClearQuarantine(LocalSkaterSelection& sel) {
  sel.quarantine_active = false;
  sel.return_seen_ns = 0;
  sel.quarantined = 0;
  sel.quarantined_ns = 0;
}

}  // namespace

std::mutex& LocalSkaterMutex() {
  static std::mutex mutex;
  return mutex;
}

LocalSkaterSelection& LocalSkater() { return BodyState::Record<LocalSkaterSelection>(); }

bool SelectLocalSkater(std::uint32_t entity, const Matrix& world, const TrackingSnapshot& snapshot,
                       bool* switched) {
  if (switched) *switched = false;
  if (entity == 0 || !snapshot.gameCameraFresh) return false;
  const float dx = world.m[12] - snapshot.gameCamera.m[12];
  const float dy = world.m[13] - snapshot.gameCamera.m[13];
  const float dz = world.m[14] - snapshot.gameCamera.m[14];
  const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
  if (!std::isfinite(d) || d > kMaxCameraDistance) return false;

  const std::int64_t now = BodyNowNs();
  RenderStreamState& stream = StreamState();
  std::lock_guard lock(LocalSkaterMutex());
  LocalSkaterSelection& sel = LocalSkater();
  if (sel.confirmed == 0) {
    Confirm(sel, entity, d, now);
    if (switched) *switched = true;
  } else if (sel.confirmed == entity) {
    sel.confirmed_distance = d;
    sel.confirmed_seen_ns = now;
    if (sel.confirmed_sightings < kMaxSightings) ++sel.confirmed_sightings;
    if (sel.quarantine_active) {
      if (sel.return_seen_ns == 0) {
        sel.return_seen_ns = now;
      } else if (now - sel.return_seen_ns >= kReturnNs) {
        ClearQuarantine(sel);
        const std::uint64_t epoch = stream.return_epoch.fetch_add(1) + 1;
        QEL_LOG_INFO(qel::log::core(),
                     "VRSCRIPTED_PRESENTATION confirmed local skater returned entity={:08X} "
                     "return_epoch={}",
                     entity, epoch);
      }
    }
  } else {
    const bool stale = now - sel.confirmed_seen_ns >= kStaleNs;
    const bool allowed = stream.selection_switch_allowed.load(std::memory_order_relaxed);
    if ((sel.confirmed_sightings < kEstablishedSightings &&
         kRivalShare * sel.confirmed_distance > d) ||
        (stale && allowed)) {
      Confirm(sel, entity, d, now);
      ClearQuarantine(sel);
      if (switched) *switched = true;
    } else if (sel.confirmed_sightings >= kEstablishedSightings && stale) {
      if (sel.quarantined == entity && now - sel.quarantined_ns < kQuarantineRepeatNs) {
        return false;
      }
      sel.quarantined = entity;
      sel.quarantined_ns = now;
      sel.quarantine_active = true;
      sel.return_seen_ns = 0;
      const std::uint64_t epoch = stream.conflict_epoch.fetch_add(1) + 1;
      QEL_LOG_WARN(qel::log::core(),
                   "VRSCRIPTED_PRESENTATION quarantined foreign skater={:08X}; confirmed "
                   "local={:08X} conflict_epoch={} (camera ownership retained pending scene "
                   "absence proof)",
                   entity, sel.confirmed, epoch);
      return false;
    }
  }
  return sel.confirmed == entity && sel.confirmed_sightings >= 2;
}

// The guest handoff is re-keyed and the ragdoll camera emptied here, each
// under its own mutex, and the named arm's twist states reset (the guest
// pass calls this with the sample mutex held); the other per-entity
// calibrations are re-keyed and reset by their own owners: the guest-side
// ones when the guest pass next runs for the new entity, the render-side
// ones when the render-side Begin takes the queued request.
void RebindPersistentVrBodyStateToEntity(std::uint32_t old_entity, std::uint32_t new_entity) {
  if (new_entity == 0 || new_entity == old_entity) return;
  // The guest side's capture follows at once, before the new owner's pass
  // would start one of its own.
  RekeyGuestBodyHandoff(old_entity, new_entity);
  {
    RebindQueue& queue = Rebinds();
    std::lock_guard lock(queue.mutex);
    queue.requests.push_back({old_entity, new_entity});
  }
  ResetRagdollCameraState(0);
  // The named arm's roll was smoothed for the old entity; its calibrations
  // are keyed by controller and stay.
  ResetNamedArmTwistStates();
  QEL_LOG_WARN(qel::log::core(),
               "VRBODY_DLC rebound persistent neutral/startup calibration old={:08X} new={:08X}; "
               "first streamed pose will not become new neutral",
               old_entity, new_entity);
}

std::vector<RebindRequest> TakeRebindRequests() {
  RebindQueue& queue = Rebinds();
  std::lock_guard lock(queue.mutex);
  return std::exchange(queue.requests, {});
}

bool ReadOwnerWorldMatrix(const std::uint8_t* membase, std::uint32_t entity, Matrix* out) {
  if (!membase || !out || !native_scene::IsGuestDataPointer(entity)) return false;
  std::uint8_t bytes[64];
  if (!native_scene::ReadGuestBytes(membase, entity + kEntityWorldMatrixOffset, bytes,
                                    sizeof(bytes))) {
    return false;
  }
  for (int i = 0; i < 16; ++i) {
    const float v = std::bit_cast<float>(qel::LoadBigEndian<std::uint32_t>(bytes + 4 * i));
    out->m[i] = v;
    if (!std::isfinite(v) || std::fabs(v) > kMaxGuestMagnitude) return false;
  }
  const float* m = out->m;
  if (!(std::fabs(m[3]) < 0.001f && std::fabs(m[7]) < 0.001f && std::fabs(m[11]) < 0.001f &&
        std::fabs(m[15] - 1.0f) < 0.001f)) {
    return false;
  }
  return std::fabs(m[12]) <= kWorldBox && std::fabs(m[13]) <= kWorldBox &&
         std::fabs(m[14]) <= kWorldBox;
}

}  // namespace sorvane::vr::body_ik
