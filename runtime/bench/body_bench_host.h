#pragma once

// The VR body figures' host table: steady tracking the figure sets, a clock
// it moves, no wipeout guard, anchors dropped, no diagnostics folder (the
// once-a-second files are not part of a call's cost).

#include <cstdint>

#include "renderer/hooks/matrix.h"
#include "vr/body/body_settings.h"
#include "vr/body/host_calls.h"
#include "vr/vr_shared_state.h"

namespace qel::bench::body_host {

using sorvane::native_scene::Matrix;

inline std::int64_t clock_ns = 100'000'000'000;
inline sorvane::vr::TrackingSnapshot tracking;

inline bool ReadTracking(sorvane::vr::TrackingSnapshot* out) {
  *out = tracking;
  return true;
}
inline std::int64_t Clock() { return clock_ns; }
inline bool NoGuard() { return false; }
inline void Publish(const Matrix&) {}

// Installs `host` (kept by pointer) with the body switched on and its log
// off; the upper body render-owned as asked.
inline void InstallBodyBenchHost(sorvane::vr::body_ik::HostCalls& host, bool render_owned) {
  host.read_tracking_snapshot = &ReadTracking;
  host.steady_clock_ns = &Clock;
  host.is_wipeout_guard_active = &NoGuard;
  host.publish_body_anchor = &Publish;
  sorvane::vr::body_ik::SetHostCallsForTesting(&host);
  FLAGS_sorvane_vr_first_person_body_storage_().store(true);
  FLAGS_sorvane_vr_body_ik_storage_().store(true);
  FLAGS_sorvane_vr_render_owned_upper_body_storage_().store(render_owned);
  FLAGS_sorvane_vr_body_ik_log_storage_().store(false);
}

inline Matrix Translation(float x, float y, float z) {
  Matrix m = sorvane::vr::kIdentityMatrix;
  m.m[12] = x;
  m.m[13] = y;
  m.m[14] = z;
  return m;
}

}  // namespace qel::bench::body_host
