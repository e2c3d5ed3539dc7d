// The carrier frame of the tracked head: in first-person riding its yaw is
// locked to the board's travel direction, frozen at takeoff, released to
// follow real trick rotation, re-locked on landing and restored after a
// wipeout; on foot it follows the game camera; other views pass the anchor
// through with the spectator's own turn.
//
// Called by the camera override (guest thread, under the bridge mutex) and
// the frame loop (render thread); the heading state is under HeadingLock(),
// the flags are read without a lock.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "qel/core/logging.h"
#include "renderer/hooks/vr_frame_link.h"
#include "vr/openxr_bridge.h"
#include "vr/vr_settings.h"
#include "vr/vr_shared_state.h"
#include "vr/vr_shared_state_detail.h"

namespace sorvane::vr {

namespace {

using detail::Degrees;
using detail::WrapAngle;
using native_scene::MulMatrix4x4;

// The turn in the air, 2 degrees, below which the heading stays frozen at its takeoff value.
constexpr float kAirReleaseRadians = 2.0f * 3.14159265358979323846f / 180.0f;
// Grounded updates after a landing or recovery during which the heading may turn faster.
constexpr std::int32_t kSettleFrames = 18;
// The ring size, counted in calls of RidingHeading; it must not exceed the length of the two
// history arrays.
constexpr std::int32_t kHistory = 32;

struct RidingOutcome {
  float yaw = 0.0f;
  bool air = false;
  bool released = false;
  // The size of the turn since takeoff in radians, without its sign; used for the log only.
  float air_delta = 0.0f;
};

bool Diag() { return QEL_FLAG(sorvane_vr_deployed_walk_diag); }

void ClearHintAndTravel(GameplayFlags& g) {
  g.airborne_hint.store(false, std::memory_order_relaxed);
  g.airborne_since.store(0.0, std::memory_order_relaxed);
  g.travel_yaw_valid.store(false, std::memory_order_relaxed);
}

// A normalised axis, or `fallback` when its length is not finite or below
// 1e-6.
void Normalise(float v[3], const float fallback[3]) {
  const float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  if (!std::isfinite(len) || len < 1e-6f) {
    std::copy(fallback, fallback + 3, v);
    return;
  }
  for (int i = 0; i < 3; ++i) v[i] /= len;
}

// The anchor's rotation made orthonormal (Gram-Schmidt on rows 0 and 1, row
// 2 their cross product), its position kept.
Matrix Orthonormalised(const Matrix& a) {
  static constexpr float kX[3] = {1, 0, 0}, kY[3] = {0, 1, 0}, kZ[3] = {0, 0, 1};
  float x[3] = {a.m[0], a.m[1], a.m[2]};
  Normalise(x, kX);
  // Takes the part of row 1 along x out of it: with x = (1,0,0) and row 1 = (0.1,1,0), d is 0.1
  // and y becomes (0,1,0).
  const float d = a.m[4] * x[0] + a.m[5] * x[1] + a.m[6] * x[2];
  float y[3] = {a.m[4] - d * x[0], a.m[5] - d * x[1], a.m[6] - d * x[2]};
  Normalise(y, kY);
  float z[3] = {x[1] * y[2] - x[2] * y[1], x[2] * y[0] - x[0] * y[2], x[0] * y[1] - x[1] * y[0]};
  Normalise(z, kZ);
  return {{x[0], x[1], x[2], 0, y[0], y[1], y[2], 0, z[0], z[1], z[2], 0, a.m[12], a.m[13], a.m[14],
           1}};
}

// The riding heading; the caller holds HeadingLock().
RidingOutcome RidingHeading(HeadingState& h, GameplayFlags& g, float authored_yaw,
                            float anchor_yaw) {
  const std::int64_t now = VrClockNs();
  const double now_s = static_cast<double>(now) / 1e9;
  // A pending reseed overrides the airborne hint, so no new air phase begins until it has been
  // served.
  const bool airborne = g.airborne_hint.load(std::memory_order_relaxed) &&
                        !g.heading_reseed_requested.load(std::memory_order_relaxed);

  // The exchange comes first, so a recovery request is used up even when it has no valid yaw to
  // restore.
  if (g.recovery_pending.exchange(false) && g.recovery_yaw_valid.load(std::memory_order_relaxed)) {
    const float recovery = g.recovery_yaw.load(std::memory_order_relaxed);
    ResetHeadingState();
    h.seeded = true;
    h.locked_yaw = recovery;
    h.locked_yaw_valid = true;
    // The offset makes anchor plus offset equal the restored heading: recovery 80 with an anchor
    // at 100 gives -20.
    h.yaw_offset = WrapAngle(recovery - anchor_yaw);
    h.last_grounded_update = now;
    h.settle_frames = kSettleFrames;
    QEL_LOG_INFO(qel::log::core(),
                 "VRHEADING_RECOVERY restored last grounded heading={:.2f}; get-up body yaw "
                 "ignored",
                 Degrees(recovery));
  }

  // The first call takes the game camera's yaw as the heading. After a reseed the state is already
  // seeded, and the branch below builds the locked yaw from the reseed's offset instead.
  if (!h.seeded) {
    h.seeded = true;
    h.yaw_offset = WrapAngle(authored_yaw - anchor_yaw);
    h.locked_yaw = authored_yaw;
    h.locked_yaw_valid = true;
  } else if (!h.locked_yaw_valid) {
    h.locked_yaw = WrapAngle(anchor_yaw + h.yaw_offset);
    h.locked_yaw_valid = true;
  }

  // Recorded before the takeoff search below, which can then find this call's sample too.
  h.yaw_history_time[h.yaw_history_head] = now_s;
  h.yaw_history[h.yaw_history_head] = anchor_yaw;
  h.yaw_history_head = (h.yaw_history_head + 1) % kHistory;
  h.yaw_history_count = std::min(h.yaw_history_count + 1, kHistory);

  if (airborne) {
    h.airborne_frames = 1;
    h.grounded_frames = 0;
    // Runs on the first airborne call only; later ones keep the takeoff yaw and add to the turn.
    if (!h.air_active) {
      h.air_active = true;
      h.takeoff_yaw = h.locked_yaw;
      h.air_rotation_released = false;
      // The detector fires late: start from the yaw the board had when it
      // left the ground, so the rotation since is not lost.
      const double since = g.airborne_since.load(std::memory_order_relaxed);
      // Allows 3 ms of slack. With a takeoff at 10.000 s and samples at 9.990, 10.002 and 10.013,
      // the search picks 10.002; if the yaw was 40 there and is 46 now, the recovered turn is 6
      // degrees. With no sample early enough the turn starts at 0.
      const double cutoff = since + 0.003;
      bool found = false;
      double best_time = 0.0;
      float takeoff_sample = anchor_yaw;
      for (std::int32_t i = 0; i < h.yaw_history_count; ++i) {
        const double t = h.yaw_history_time[i];
        if (t <= cutoff && (!found || t > best_time)) {
          found = true;
          best_time = t;
          takeoff_sample = h.yaw_history[i];
        }
      }
      h.air_delta = WrapAngle(anchor_yaw - takeoff_sample);
      h.air_last_yaw_valid = true;
      // Set to the present yaw so that the accumulation below adds nothing on this same call and
      // the recovered turn is not counted twice.
      h.air_last_yaw = anchor_yaw;
      if (Diag()) {
        QEL_LOG_INFO(qel::log::core(),
                     "VRHEADING_AIR begin takeoff_yaw={:.2f} recovered_delta={:.2f} "
                     "detectorLagMs={:.1f}",
                     Degrees(h.takeoff_yaw), Degrees(h.air_delta),
                     since == 0.0 ? 0.0 : (now_s - since) * 1000.0);
      }
    }
  } else {
    // Counts up and stops at 3, which is all the landing test needs; an airborne call sets it back
    // to 0.
    h.grounded_frames = std::min(h.grounded_frames, 2) + 1;
    h.airborne_frames = 0;
  }

  RidingOutcome out;
  if (h.air_active) {
    out.air = true;
    // Each step is wrapped but the sum is not, so a full spin adds up to 360 degrees instead of
    // returning to 0. This holds while the yaw moves less than half a turn between calls.
    if (h.air_last_yaw_valid) h.air_delta += WrapAngle(anchor_yaw - h.air_last_yaw);
    h.air_last_yaw_valid = true;
    h.air_last_yaw = anchor_yaw;
    // Once released, the heading stays released until landing, even if the board turns back below
    // the threshold.
    if (std::fabs(h.air_delta) >= kAirReleaseRadians && !h.air_rotation_released) {
      h.air_rotation_released = true;
      if (Diag()) {
        QEL_LOG_INFO(qel::log::core(), "VRHEADING_AIR rotation released delta={:.2f}",
                     Degrees(h.air_delta));
      }
    }
    out.released = h.air_rotation_released;
    out.air_delta = std::fabs(h.air_delta);
    // From a takeoff yaw of 90 degrees, a turn of 1.5 still gives 90, while a turn of 30 gives
    // 120.
    out.yaw = h.air_rotation_released ? WrapAngle(h.takeoff_yaw + h.air_delta) : h.takeoff_yaw;
    // Landing takes three grounded calls in a row, so one or two during a jump do not end it; the
    // air heading is followed meanwhile. The heading reached in the air then becomes the locked
    // one.
    if (!airborne && h.grounded_frames >= 3) {
      h.locked_yaw = out.yaw;
      h.locked_yaw_valid = true;
      h.air_active = false;
      h.air_last_yaw_valid = false;
      h.air_rotation_released = false;
      h.air_delta = 0.0f;
      h.settle_frames = kSettleFrames;
      h.last_grounded_update = now;
      if (Diag()) {
        QEL_LOG_INFO(qel::log::core(), "VRHEADING_AIR land locked_yaw={:.2f}",
                     Degrees(h.locked_yaw));
      }
      out.yaw = h.locked_yaw;
    }
  } else {
    // Seconds since the last grounded update, 1/90 for the first, held between 1/240 and 0.05 so
    // that a long pause cannot turn the heading in one jump.
    const double dt = h.last_grounded_update == 0
                          ? 1.0 / 90.0
                          : std::clamp(static_cast<double>(now - h.last_grounded_update) / 1e9,
                                       1.0 / 240.0, 0.05);
    h.last_grounded_update = now;
    const float travel = g.travel_yaw.load(std::memory_order_relaxed);
    // After a turn return the travel direction is ignored for this many grounded calls, so it
    // cannot pull the fresh heading away at once.
    if (h.travel_hold_frames >= 1) {
      --h.travel_hold_frames;
    } else if (g.travel_yaw_valid.load(std::memory_order_relaxed) && std::isfinite(travel)) {
      const double error = WrapAngle(travel - h.locked_yaw);
      // Radians per second: 240 degrees while settling, 180 otherwise.
      const double rate =
          h.settle_frames > 0 ? 4.0 * 3.14159265358979323846 / 3.0 : 3.14159265358979323846;
      const double max_step = rate * dt;
      // Eases toward the travel direction with a time constant of 0.12 s, under the rate limit. At
      // dt = 1/90 an error of 10 degrees moves about 0.9, while an error of 90 would move about 8
      // and is cut to 2, or to 2.7 while settling.
      const double step = std::clamp(error * (1.0 - std::exp(-dt / 0.12)), -max_step, max_step);
      h.locked_yaw = WrapAngle(static_cast<float>(h.locked_yaw + step));
    }
    if (h.settle_frames > 0) --h.settle_frames;
    out.yaw = h.locked_yaw;
  }
  // Kept in step with the result, so that a missing locked yaw can be rebuilt from the anchor.
  h.yaw_offset = WrapAngle(out.yaw - anchor_yaw);
  return out;
}

}  // namespace

// The cases are tested in order and the first match decides: no body scene or spectator, turn
// return, wipeout, then riding or the game camera's yaw. It takes HeadingLock() itself, so a
// caller must not hold it.
Matrix ApplyGameplayHeadingYaw(const Matrix& anchor, const Matrix& game_camera) {
  GameplayFlags& g = Gameplay();
  const float authored_yaw = MatrixYaw(game_camera);
  const float anchor_yaw = MatrixYaw(anchor);

  const bool spectator = g.challenge_spectator_turn_active.load(std::memory_order_relaxed);
  if (!g.first_person_body_scene_present.load(std::memory_order_relaxed) || spectator) {
    const float y = spectator ? g.spectator_yaw.load(std::memory_order_relaxed) : 0.0f;
    // A missing, non-finite or tiny turn returns the anchor exactly as it came.
    if (std::isfinite(y) && std::fabs(y) >= 1e-6f) {
      return MulMatrix4x4(detail::YawMatrix(y), anchor);
    }
    return anchor;
  }
  // Leaves the heading state alone; ReseedRidingHeading ends this phase by clearing the flag.
  if (g.heading_turn_return_pending.load(std::memory_order_relaxed)) {
    return detail::YawMatrixAt(authored_yaw, anchor);
  }
  if (g.wipeout_guard.load(std::memory_order_relaxed)) {
    g.kick_yaw_hold_until.store(0, std::memory_order_relaxed);
    g.kick_pulse_until.store(0, std::memory_order_relaxed);
    ClearHintAndTravel(g);
    {
      std::lock_guard lock(HeadingLock());
      ResetHeadingState();
    }
    // During a wipeout the view follows the body's whole rotation, pitch and roll included, not a
    // yaw alone.
    return Orthonormalised(anchor);
  }

  bool riding = false;
  RidingOutcome out;
  {
    std::lock_guard lock(HeadingLock());
    const bool on_foot = g.on_foot.load(std::memory_order_relaxed);
    // An unknown footing counts as not riding, and so does riding with the setting off; both take
    // the game camera's yaw.
    riding = g.on_foot_known.load(std::memory_order_relaxed) && !on_foot &&
             QEL_FLAG(sorvane_vr_riding_body_heading);
    if (riding) {
      out = RidingHeading(Heading(), g, authored_yaw, anchor_yaw);
    } else {
      // Dropping the state here makes the next ride seed itself anew instead of resuming an old
      // heading.
      ResetHeadingState();
      ClearHintAndTravel(g);
      if (on_foot) g.kick_yaw_hold_until.store(0, std::memory_order_relaxed);
      g.kick_pulse_until.store(0, std::memory_order_relaxed);
      out.yaw = authored_yaw;
    }
  }

  if (Diag()) {
    thread_local detail::RateGate gate;
    if (gate.Pass(VrClockNs(), 500 * detail::kMillisecondNs)) {
      QEL_LOG_INFO(qel::log::core(),
                   "VRHEADING_LOCK native={:.2f} carrier={:.2f} out={:.2f} groundedLock={} "
                   "travelValid={} travel={:.2f} airFollow={} airDelta={:.1f}",
                   Degrees(authored_yaw), Degrees(anchor_yaw), Degrees(out.yaw), riding && !out.air,
                   g.travel_yaw_valid.load(std::memory_order_relaxed),
                   Degrees(g.travel_yaw.load(std::memory_order_relaxed)), out.released,
                   Degrees(out.air_delta));
    }
  }
  return detail::YawMatrixAt(out.yaw, anchor);
}

}  // namespace sorvane::vr
