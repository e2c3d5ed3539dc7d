// The riding camera's air detector: the rendered board root's height per
// output frame, turned into a vertical speed and acceleration in metres,
// decides when the board leaves the ground and lands again. The VR bridge
// holds the take-off heading and mutes the push pulse while airborne.

#include <algorithm>
#include <cmath>

#include "qel/core/logging.h"
#include "vr/body/board/render_board.h"
#include "vr/body/body_thread_state.h"

namespace sorvane::vr::body_ik {

namespace {

constexpr float kMinWorldScale = 1e-4f;
// A sample older than this is stale: the detector forgets it.
constexpr double kStaleInputS = 0.2;
// Time steps outside this range re-seed rather than give a speed.
constexpr double kMinStepS = 0.002;
constexpr double kMaxStepS = 0.2;
// Air without a touchdown for longer than this is dropped.
constexpr double kMaxAirS = 4.0;

float WorldScale(const BodyThreadState& state) {
  const float scale = state.frame.tracking.worldScale;
  // NaN fails the comparison and takes the floor too.
  return scale >= kMinWorldScale ? scale : kMinWorldScale;
}

void Reseed(RidingCameraAirState& air, double now, float y) {
  air.has_sample = true;
  air.sample_s = now;
  air.sample_y = y;
  air.vy = 0.0f;
  air.rising = false;
  air.airborne = false;
  air.peak_y = y;
  air.max_down_vy = 0.0f;
}

void BeginAir(RidingCameraAirState& air, double begin_s, float y, float v, float accel,
              const char* reason) {
  air.airborne = true;
  air.air_begin_s = begin_s;
  air.peak_y = std::max(air.peak_y, y);
  air.max_down_vy = std::max(-v, 0.0f);
  air.rising = false;
  QEL_LOG_INFO(qel::log::core(), "VRCAMERA_AIR begin y={:.4f} vy_mps={:.3f} accel={:.2f} reason={}",
               y, v, accel, reason);
}

void Land(RidingCameraAirState& air) {
  air.airborne = false;
  air.rising = false;
  air.max_down_vy = 0.0f;
}

bool IsDrop(float prev, float v, float accel) {
  return prev > -0.2f && v < -0.55f && accel < -2.0f;
}

}  // namespace

void ResetRidingCameraAir() { ThreadBodyState().riding_air = RidingCameraAirState{}; }

void UpdateRidingCameraAir(double now, float y, bool found) {
  BodyThreadState& state = ThreadBodyState();
  RidingCameraAirState& air = state.riding_air;
  const float scale = WorldScale(state);

  if (!std::isfinite(now) || !std::isfinite(y) || !found) {
    if (air.has_sample && now - air.sample_s > kStaleInputS) air = RidingCameraAirState{};
    return;
  }
  if (!air.has_sample) {
    air.has_sample = true;
    air.sample_s = now;
    air.sample_y = y;
    air.peak_y = y;
    return;
  }

  // The game did not advance: the same height again is no sample, but a
  // fall that stopped dead has landed.
  const float dyn = (y - air.sample_y) / scale;
  if (std::fabs(dyn) < 1e-5f) {
    if (air.airborne && air.vy < -0.25f && now - air.sample_s > 0.09 &&
        now - air.air_begin_s > 0.08) {
      Land(air);
      QEL_LOG_INFO(qel::log::core(), "VRCAMERA_AIR touchdown settled y={:.4f}", y);
    }
    return;
  }

  const double dt = now - air.sample_s;
  if (!std::isfinite(dt) || dt > kMaxStepS || dt < kMinStepS) {
    Reseed(air, now, y);
    return;
  }

  const float dtf = static_cast<float>(dt);
  const float v = dyn / dtf;
  const float accel = (v - air.vy) / dtf;
  const float prev = air.vy;
  air.sample_s = now;
  air.sample_y = y;
  air.vy = v;

  if (air.airborne) {
    air.peak_y = std::max(air.peak_y, y);
    air.max_down_vy = std::max(air.max_down_vy, -v);
    const float drop = (air.peak_y - y) / scale;
    const double in_air = now - air.air_begin_s;
    const bool stopped = v > -0.1f && prev <= -0.25f;
    const bool impact = accel > 4.0f && air.max_down_vy >= 0.25f && v > -0.2f;
    if (in_air >= 0.055 && drop >= 0.01f && (stopped || impact)) {
      Land(air);
      QEL_LOG_INFO(qel::log::core(),
                   "VRCAMERA_AIR touchdown y={:.4f} vy={:.3f} drop={:.3f} accel={:.1f}", y, v, drop,
                   accel);
      return;
    }
    if (in_air > kMaxAirS) air = RidingCameraAirState{};
    return;
  }

  if (v > 0.3f) {
    if (air.rising) {
      air.peak_up_vy = std::max(air.peak_up_vy, v);
    } else {
      air.rising = true;
      air.rise_start_s = now;
      air.peak_up_vy = v;
      air.peak_y = y;
    }
  }
  if (air.rising) {
    const double rise = now - air.rise_start_s;
    const bool lift = rise >= 0.01 && rise <= 0.28 &&
                      (air.peak_up_vy >= 0.45f || (accel < -0.5f && air.peak_up_vy >= 0.3f));
    if (lift) {
      // Dated at the start of the rise: the bridge looks up the heading of
      // the take-off, not of the frame that recognised it.
      BeginAir(air, air.rise_start_s, y, v, accel, "lift");
    } else if (IsDrop(prev, v, accel)) {
      BeginAir(air, now, y, v, accel, "drop");
    } else if (rise > 0.28 || v < -0.2f) {
      air.rising = false;
    }
    return;
  }
  if (IsDrop(prev, v, accel)) BeginAir(air, now, y, v, accel, "drop");
}

}  // namespace sorvane::vr::body_ik
