// Board-motion feedback on the vest: push kicks, the downhill rumble,
// landings and the wipeout impact, inferred from the deck samples the VR
// body hands over each frame.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "qel/core/logging.h"
#include "scene/scene_clock.h"
#include "vr/bhaptics.h"
#include "vr/vr_state_owner.h"

namespace sorvane::vr::bhaptics {
namespace {

// Far enough in the past that a `now - last` cooldown test passes on first use, so no separate
// first-time flag is needed.
constexpr double kNever = -1e30;

// Push and downhill state for one board; a change of either id discards it through RideReset,
// apart from the cooldowns.
struct RideFeedbackState {
  std::uint32_t ctx_id = 0;
  std::uint32_t mesh_id = 0;
  bool motion_primed = false;
  double sample_time = 0;
  float sample_x = 0, sample_y = 0, sample_z = 0;
  float speed = 0;           // filtered horizontal deck speed
  float vertical_speed = 0;  // filtered, positive upwards
  float vertical_accel = 0;
  bool prev_support20 = false;
  bool prev_support24 = false;
  double last_support_time = kNever;
  bool kick_active = false;
  bool kick_pulse_sent = false;
  std::int32_t kick_foot = -1;
  double kick_start = 0;
  double last_kick_pulse = kNever;
  double downhill_since = 0;  // 0 or less: no run
  double last_downhill_pulse = kNever;
  double last_downhill_log = kNever;
  double downhill_blocked_until = kNever;
  std::uint32_t downhill_pulse_count = 0;
};

// Follows deck height through take-off, fall and touchdown. While `armed`, the board is taken to
// be in the air, and peak_y and peak_down hold the greatest height and fastest fall since the last
// arming.
struct LandingTracker {
  std::uint32_t ctx_id = 0;
  std::uint32_t mesh_id = 0;
  bool primed = false;
  bool armed = false;
  bool contact = false;
  double prev_time = 0;
  double air_start = 0;
  double last_contact = kNever;
  double last_landing = kNever;
  double landing_holdoff = kNever;
  float prev_y = 0;
  float prev_vy = 0;
  float peak_y = 0;
  float peak_down = 0;
  double last_wipeout = kNever;
};

struct RideRecords {
  RideFeedbackState ride;
  LandingTracker landing;
};
RideRecords& Records() { return VrState::Record<RideRecords>(); }

float Setting(qel::cvar::Scalar<double>& (*storage)()) {
  return static_cast<float>(storage().load());
}

// The cooldown clocks outlast every reset.
void RideReset(std::uint32_t ctx_id, std::uint32_t mesh_id) {
  RideFeedbackState& ride = Records().ride;
  RideFeedbackState fresh;
  fresh.ctx_id = ctx_id;
  fresh.mesh_id = mesh_id;
  fresh.last_kick_pulse = ride.last_kick_pulse;
  fresh.last_downhill_pulse = ride.last_downhill_pulse;
  fresh.downhill_blocked_until = ride.downhill_blocked_until;
  ride = fresh;
}

// Ends the current flight but keeps the ids, the last contact and the landing and wipeout clocks,
// so getting off and on again does not reopen a cooldown.
void TrackerReset() {
  LandingTracker& landing = Records().landing;
  landing.contact = landing.primed = landing.armed = false;
  landing.prev_time = landing.air_start = 0;
  landing.prev_y = landing.prev_vy = landing.peak_y = landing.peak_down = 0;
}

// Also forgets the last contact: feet seen on one board must not vouch for a landing on another.
void FullTrackerReset(std::uint32_t ctx_id, std::uint32_t mesh_id) {
  LandingTracker& landing = Records().landing;
  TrackerReset();
  landing.last_contact = kNever;
  landing.ctx_id = ctx_id;
  landing.mesh_id = mesh_id;
}

std::int32_t Intensity(double factor, double s) {
  return static_cast<std::int32_t>(std::lround(std::clamp(factor * s, 0.0, 100.0)));
}

// A row of four motors from `first`: outer, inner, inner, outer.
void SetRow(std::int32_t (&motors)[40], int first, const double (&factors)[4], double s) {
  for (int i = 0; i < 4; ++i) motors[first + i] = Intensity(factors[i], s);
}

// The kick and landing rows: the two lowest rows of each block.
void LowerVestRows(std::int32_t (&motors)[40], const double (&upper)[4], const double (&lower)[4],
                   double s) {
  // Motor numbers run in rows of four within two equal blocks, 16 motors each for layout 1 and 20
  // each otherwise. The last two rows therefore start at 8 and 12, then 24 and 28, on the 32-motor
  // vest, and at 12 and 16, then 32 and 36, on the 40-motor one.
  const bool pro = Vest().layout == 1;
  SetRow(motors, pro ? 8 : 12, upper, s);
  SetRow(motors, pro ? 24 : 32, upper, s);
  SetRow(motors, pro ? 12 : 16, lower, s);
  SetRow(motors, pro ? 28 : 36, lower, s);
}

bool PlayKickPulse(double now, float strength) {
  const double s = std::clamp(static_cast<double>(strength), 0.0, 1.0);
  if (s <= 0.001 || !internal::EnsureSdk(now)) return false;
  std::int32_t motors[40] = {};
  LowerVestRows(motors, {28, 42, 42, 28}, {42, 62, 62, 42}, s);
  return internal::PlayDotPattern(now, motors, 65, nullptr, "BHAPTICS_KICK_PLAY");
}

// Leaves the SDK check to its caller, FireLanding. Harder landings are both stronger and longer: s
// = 0.5 lasts 65 + 40 = 105 ms and s = 1 lasts 145 ms.
bool PlayLowerVestImpact(double now, float strength) {
  const double s = std::clamp(static_cast<double>(strength), 0.0, 1.0);
  std::int32_t motors[40] = {};
  LowerVestRows(motors, {42, 58, 58, 42}, {78, 100, 100, 78}, s);
  const std::int32_t duration = 65 + static_cast<std::int32_t>(std::lround(80 * s));
  return internal::PlayDotPattern(now, motors, duration, "landing", "BHAPTICS_LANDING_PLAY");
}

bool PlayDownhillRumble(double now, float strength, std::uint32_t pulse_index) {
  const double s = std::clamp(static_cast<double>(strength), 0.0, 1.0);
  if (s <= 0.001 || !internal::EnsureSdk(now)) return false;
  const bool pro = Vest().layout == 1;
  // The two weight sets mirror each other, so successive pulses move the strongest motor between
  // the two inner columns and the rumble seems to roll.
  const double even[4] = {0.55, 1.00, 0.82, 0.48};
  const double odd[4] = {0.48, 0.82, 1.00, 0.55};
  const double(&weights)[4] = pulse_index % 2 == 0 ? even : odd;
  const double base[3] = {52, 76, 100};  // highest of the three rows to the lowest
  const int block_a = pro ? 4 : 8;
  const int block_b = pro ? 20 : 28;
  std::int32_t motors[40] = {};
  for (int row = 0; row < 3; ++row) {
    const double factors[4] = {base[row] * weights[0], base[row] * weights[1],
                               base[row] * weights[2], base[row] * weights[3]};
    SetRow(motors, block_a + 4 * row, factors, s);
    SetRow(motors, block_b + 4 * row, factors, s);
  }
  // A 115 ms pulse outlasts the 0.105 s minimum spacing, so consecutive pulses can join without a
  // gap. Only a result above zero counts as played.
  return internal::PlayDot(Vest().position, 115, motors, pro ? 32 : 40) > 0;
}

bool PlayWipeout(double now, double s) {
  const bool pro = Vest().layout == 1;
  const double rows32[] = {0.55, 0.90, 1.00, 0.72};
  const double rows40[] = {0.45, 0.72, 1.00, 0.88, 0.62};
  const double* weights = pro ? rows32 : rows40;
  const int rows = pro ? 4 : 5;
  std::int32_t motors[40] = {};
  for (int block = 0; block < 2; ++block) {
    for (int row = 0; row < rows; ++row) {
      const double w = weights[row];
      const double factors[4] = {72 * w, 100 * w, 100 * w, 72 * w};
      // `block * 4 * rows` is the block's first motor, 16 or 20 for the second one, so the last
      // row written ends at motor 31 or 39.
      SetRow(motors, block * 4 * rows + 4 * row, factors, s);
    }
  }
  const std::int32_t duration = 110 + static_cast<std::int32_t>(std::lround(75 * s));
  return internal::PlayDotPattern(now, motors, duration, "landing", "BHAPTICS_BAIL_PLAY");
}

bool RecentContact(double now) {
  const LandingTracker& landing = Records().landing;
  return landing.contact || now - landing.last_contact <= 0.2;
}

// Turns a detected landing into a strength, plays it and closes the flight. The clocks move
// whether or not the pulse was played, so a vest that is not ready does not make the same landing
// fire again.
void FireLanding(double now, float down_speed, float drop) {
  RideRecords& records = Records();
  RideFeedbackState& ride = records.ride;
  LandingTracker& landing = records.landing;
  const float m = Setting(&FLAGS_sorvane_vr_bhaptics_landing_min_speed_storage_);
  const float d = Setting(&FLAGS_sorvane_vr_bhaptics_landing_min_drop_storage_);
  const float full = Setting(&FLAGS_sorvane_vr_bhaptics_landing_full_speed_storage_);
  // Each scale keeps its upper end above its lower one, so crossed settings cannot divide by zero.
  // With m = 1, full = 5 and d = 0.05, a 3 m/s landing after a 0.2 m drop gives 0.5 on both, and
  // shape is 0.25 + 0.75 * sqrt(0.5), about 0.78.
  const float speed_n = std::clamp((down_speed - m) / (std::max(full, m + 0.05f) - m), 0.0f, 1.0f);
  const float drop_n = std::clamp((drop - d) / (std::max(0.35f, d + 0.02f) - d), 0.0f, 1.0f);
  const float shape =
      0.25f + 0.75f * std::sqrt(std::clamp(0.82f * speed_n + 0.18f * drop_n, 0.0f, 1.0f));
  const float strength = std::clamp(
      shape * Setting(&FLAGS_sorvane_vr_bhaptics_landing_intensity_storage_), 0.0f, 1.0f);
  bool sent = false;
  if (strength > 0.001f && internal::EnsureSdk(now)) {
    sent = PlayLowerVestImpact(now, strength);
    QEL_LOG_INFO(qel::log::core(), "BHAPTICS_LANDING_STRENGTH strength={:.2f}", strength);
  }
  QEL_LOG_INFO(qel::log::core(),
               "bHaptics landing: downSpeed={:.2f}m/s drop={:.3f}m speedN={:.2f} dropN={:.2f} "
               "strength={:.2f} sent={}",
               down_speed, drop, speed_n, drop_n, shape, sent ? 1 : 0);
  const double cooldown = FLAGS_sorvane_vr_bhaptics_landing_cooldown_storage_().load();
  landing.last_landing = now;
  ride.downhill_blocked_until = now + 0.38;
  ride.downhill_since = 0;
  // At least 0.28 s even with a shorter cooldown setting, so that the board's rebound is not armed
  // as a new flight.
  landing.landing_holdoff = now + std::max(cooldown, 0.28);
  landing.armed = false;
  landing.peak_down = 0;
}

void ArmAirborne(double now, float y, float vy) {
  LandingTracker& landing = Records().landing;
  landing.armed = true;
  landing.air_start = now;
  landing.peak_y = std::max(y, landing.prev_y);
  landing.peak_down = std::max(-vy, 0.0f);
  QEL_LOG_INFO(qel::log::core(), "BHAPTICS_AIRBORNE y={:.4f} vy={:.3f}", y, vy);
}

// For landings whose last samples no longer move the height.
void CheckSettledLanding(double now) {
  LandingTracker& landing = Records().landing;
  const float m = Setting(&FLAGS_sorvane_vr_bhaptics_landing_min_speed_storage_);
  const float drop = landing.peak_y - landing.prev_y;
  // prev_time stays put while the height does, so the first time test asks that the deck has stood
  // still for 45 ms, about five frames at 90 Hz. The other tests match the gates of the moving
  // case.
  if (landing.armed && RecentContact(now) && now - landing.prev_time >= 0.045 &&
      landing.peak_down >= m && drop >= Setting(&FLAGS_sorvane_vr_bhaptics_landing_min_drop_storage_) &&
      now - landing.air_start >= FLAGS_sorvane_vr_bhaptics_landing_min_air_time_storage_().load() &&
      now - landing.last_landing >= FLAGS_sorvane_vr_bhaptics_landing_cooldown_storage_().load() &&
      now >= landing.landing_holdoff) {
    FireLanding(now, landing.peak_down, drop);
  }
}

// The ride part: reset, support, push kick, motion filter and downhill
// rumble; an early return hands over to the landing tracker.
void UpdateRideFeedback(double now, std::uint32_t ctx_id, std::uint32_t mesh_id, float x, float y,
                        float z, bool riding, bool support20, bool support24) {
  RideRecords& records = Records();
  RideFeedbackState& ride = records.ride;
  LandingTracker& landing = records.landing;
  if (ctx_id != ride.ctx_id || mesh_id != ride.mesh_id) RideReset(ctx_id, mesh_id);
  if (!riding) {
    RideReset(0, 0);
    return;
  }
  if (support20 || support24) ride.last_support_time = now;
  const bool off_deck = !support20 && !support24 && now - ride.last_support_time > 0.18;

  // Push kick: one foot lifts while the other stays.
  const bool lift20 = !support20 && ride.prev_support20 && support24;
  const bool lift24 = !support24 && ride.prev_support24 && support20;
  // A lift is an edge seen in one frame, so one that falls within 0.3 s of the last pulse is
  // dropped, not delayed. Both feet leaving in the same frame match neither lift.
  if (!ride.kick_active && (lift20 || lift24) && now - ride.last_kick_pulse >= 0.3) {
    ride.kick_active = true;
    ride.kick_pulse_sent = false;
    ride.kick_foot = lift20 ? 20 : 24;
    ride.kick_start = now;
  }
  if (ride.kick_active) {
    const double elapsed = now - ride.kick_start;
    const bool staying_rests = ride.kick_foot == 20 ? support24 : support20;
    const bool lifted_rests = ride.kick_foot == 20 ? support20 : support24;
    if (!staying_rests || elapsed > 1.15) {
      ride.kick_active = ride.kick_pulse_sent = false;
      ride.kick_foot = -1;
    } else {
      // Waiting 75 ms filters out a foot that only flickers. The vertical speed and landing.armed
      // still date from the previous frame, because their updates run later; they keep a take-off
      // from being felt as a push.
      if (!ride.kick_pulse_sent && elapsed >= 0.075 && std::fabs(ride.vertical_speed) < 0.75f &&
          !landing.armed) {
        const float strength =
            std::clamp(0.7f + 0.05f * ride.speed, 0.7f, 1.0f) *
            Setting(&FLAGS_sorvane_vr_bhaptics_kick_intensity_storage_);
        const bool sent = PlayKickPulse(now, strength);
        // Set even when nothing was played, so each push gets one attempt. Blocking the rumble
        // also restarts its build-up, which keeps it quiet for at least 0.18 + 0.35 = 0.53 s after
        // a kick.
        ride.kick_pulse_sent = true;
        ride.last_kick_pulse = now;
        ride.downhill_blocked_until = now + 0.18;
        QEL_LOG_INFO(qel::log::core(),
                     "bHaptics kick: foot={} speed={:.2f}m/s vy={:.2f} strength={:.2f} sent={}",
                     ride.kick_foot, ride.speed, ride.vertical_speed, strength, sent ? 1 : 0);
      }
      if (elapsed >= 0.04 && lifted_rests) {
        ride.kick_active = ride.kick_pulse_sent = false;
        ride.kick_foot = -1;
      }
    }
  }
  // Must be stored before the early returns below; otherwise a deck that is standing still would
  // show the same lift again in later frames.
  ride.prev_support20 = support20;
  ride.prev_support24 = support24;

  // Motion filter.
  if (!ride.motion_primed) {
    ride.motion_primed = true;
    ride.sample_time = now;
    ride.sample_x = x, ride.sample_y = y, ride.sample_z = z;
    return;
  }
  const float dx = x - ride.sample_x, dy = y - ride.sample_y, dz = z - ride.sample_z;
  // A move under 0.01 mm is taken as a repeated pose. sample_time stays behind, so with poses at
  // 45 Hz and frames at 90 Hz the next step is divided by 22 ms and not by 11 ms, which would
  // double the speed.
  if (dx * dx + dy * dy + dz * dz < 1e-10f) return;
  const double dt = now - ride.sample_time;
  ride.sample_time = now;
  ride.sample_x = x, ride.sample_y = y, ride.sample_z = z;
  // Steps under 2 ms or over 200 ms, or a clock running backwards, give no usable speed, so the
  // filter restarts from zero.
  if (!(dt <= 0.2 && dt >= 0.002)) {
    ride.speed = ride.vertical_speed = ride.vertical_accel = 0;
    ride.downhill_since = 0;
    return;
  }
  const float fdt = static_cast<float>(dt);
  const float raw_speed = std::hypot(dx, dz) / fdt;
  const float raw_vertical = dy / fdt;
  // Smoothing with a 0.18 s time constant that adapts to the step: about 6% of the difference at
  // 11 ms and 12% at 22 ms, so the frame rate hardly changes the result.
  const float a = 1.0f - std::exp(-fdt / 0.18f);
  ride.speed += a * (raw_speed - ride.speed);
  const float new_vertical = ride.vertical_speed + a * (raw_vertical - ride.vertical_speed);
  // Taken from the change in filtered speed, so it has to be worked out before vertical_speed is
  // overwritten.
  const float raw_accel = (new_vertical - ride.vertical_speed) / fdt;
  const float b = 1.0f - std::exp(-fdt / 0.28f);
  ride.vertical_accel += b * (raw_accel - ride.vertical_accel);
  ride.vertical_speed = new_vertical;

  // Downhill rumble.
  const float s_min = Setting(&FLAGS_sorvane_vr_bhaptics_downhill_min_speed_storage_);
  const float s_full = Setting(&FLAGS_sorvane_vr_bhaptics_downhill_full_speed_storage_);
  const float n_min = Setting(&FLAGS_sorvane_vr_bhaptics_downhill_min_descent_storage_);
  const float down = -ride.vertical_speed;
  // Descent per horizontal metre: 0.8 m/s down at 4 m/s gives 0.2. The 0.25 floor avoids dividing
  // by zero when the board hardly moves.
  const float slope = down / std::max(ride.speed, 0.25f);
  // The slope limits leave out flat ground and steep falls, the acceleration limit leaves out
  // jolts. One failing sample ends the run, and the 0.35 s build-up starts over.
  if (!(ride.speed >= s_min && !off_deck && down >= n_min && slope >= 0.035f && slope <= 0.6f &&
        std::fabs(ride.vertical_accel) <= 3.25f && now >= ride.downhill_blocked_until)) {
    ride.downhill_since = 0;
    return;
  }
  if (ride.downhill_since <= 0) {
    ride.downhill_since = now;
    return;
  }
  if (now - ride.downhill_since >= 0.35 && now - ride.last_downhill_pulse >= 0.105) {
    // The larger of the two scales counts. With s_min = 3 and s_full = 9, a speed of 6 gives 0.5;
    // with n_min = 0.25, a descent of 0.75 gives 0.25; the strength is 0.45 + 0.55 * 0.5 = 0.725
    // before the setting.
    const float speed_n =
        std::clamp((ride.speed - s_min) / (std::max(s_full, s_min + 0.5f) - s_min), 0.0f, 1.0f);
    const float down_n = std::clamp((down - n_min) / std::max(2.25f - n_min, 0.25f), 0.0f, 1.0f);
    const float strength = (0.45f + 0.55f * std::max(speed_n, down_n)) *
                           Setting(&FLAGS_sorvane_vr_bhaptics_downhill_intensity_storage_);
    const bool sent = PlayDownhillRumble(now, strength, ride.downhill_pulse_count);
    ++ride.downhill_pulse_count;
    ride.last_downhill_pulse = now;
    if (now - ride.last_downhill_log >= 1.0) {
      ride.last_downhill_log = now;
      QEL_LOG_INFO(qel::log::core(),
                   "bHaptics downhill: speed={:.2f}m/s down={:.2f}m/s slope={:.3f} accel={:.2f} "
                   "strength={:.2f} sent={}",
                   ride.speed, down, slope, ride.vertical_accel, strength, sent ? 1 : 0);
    }
  }
}

void UpdateLandingTracker(double now, std::uint32_t ctx_id, std::uint32_t mesh_id, float y,
                          bool riding, bool contact) {
  LandingTracker& landing = Records().landing;
  if (ctx_id != landing.ctx_id || mesh_id != landing.mesh_id) FullTrackerReset(ctx_id, mesh_id);
  landing.contact = contact;
  if (contact) landing.last_contact = now;
  if (!riding) {
    TrackerReset();
    return;
  }
  if (!landing.primed) {
    landing.primed = true;
    landing.prev_time = now;
    landing.prev_y = landing.peak_y = y;
    return;
  }
  // Unchanged height is no new sample, so prev_time stays. This branch notices a board already at
  // rest, and gives up a flight after 4 s without a landing.
  if (std::fabs(y - landing.prev_y) < 1e-5f) {
    CheckSettledLanding(now);
    if (landing.armed && now - landing.air_start > 4.0) {
      landing.armed = false;
      landing.peak_down = 0;
    }
    return;
  }
  const double dt = now - landing.prev_time;
  if (!(dt <= 0.2 && dt >= 0.002)) {
    landing.prev_time = now;
    landing.prev_y = landing.peak_y = y;
    landing.prev_vy = 0;
    landing.peak_down = 0;
    landing.armed = false;
    return;
  }
  const float fdt = static_cast<float>(dt);
  const float vy = (y - landing.prev_y) / fdt;
  const float old_y = landing.prev_y;
  const float old_vy = landing.prev_vy;
  landing.prev_time = now;
  landing.prev_y = y;
  landing.prev_vy = vy;
  const float m = Setting(&FLAGS_sorvane_vr_bhaptics_landing_min_speed_storage_);
  const float min_drop = Setting(&FLAGS_sorvane_vr_bhaptics_landing_min_drop_storage_);
  if (landing.armed) {
    landing.peak_y = std::max(landing.peak_y, y);
    landing.peak_down = std::max(landing.peak_down, -vy);
    const float drop = landing.peak_y - y;
    const float accel = (vy - old_vy) / fdt;
    // Two ways to see the stop. The first needs a sharp brake, such as -2 to -0.1 m/s in 20 ms,
    // which is 95 m/s^2. The second catches long steps: -1.5 to -0.1 m/s over 150 ms is only 9.3
    // m/s^2, yet passes when m is 1.5 or less.
    const bool touchdown = (vy > -0.3f && accel > 10.0f && landing.peak_down >= m) ||
                           (old_vy <= -m && vy > -0.2f);
    if (touchdown) {
      const bool recent = RecentContact(now);
      const double air = now - landing.air_start;
      const double since_landing = now - landing.last_landing;
      const bool gates =
          recent && drop >= min_drop &&
          air >= FLAGS_sorvane_vr_bhaptics_landing_min_air_time_storage_().load() &&
          since_landing >= FLAGS_sorvane_vr_bhaptics_landing_cooldown_storage_().load() &&
          now >= landing.landing_holdoff;
      if (gates) {
        FireLanding(now, landing.peak_down, drop);
        return;
      }
      // A rejected touchdown leaves the flight armed, so a later sample or the settled check can
      // still fire it once the gates pass.
      QEL_LOG_INFO(qel::log::core(),
                   "BHAPTICS_TOUCHDOWN_REJECT down={:.3f} drop={:.4f} contact={} recent={} "
                   "airMs={:.0f} cooldownMs={:.0f}",
                   landing.peak_down, drop, landing.contact ? 1 : 0, recent ? 1 : 0, air * 1000.0,
                   since_landing * 1000.0);
    }
    // With a positive minimum drop, a sample climbing faster than 0.5 m/s to a new peak has a drop
    // of 0 and restarts the flight, so air time counts from near the top of the jump, not from
    // take-off.
    if (vy > 0.5f && y >= old_y && drop < min_drop) ArmAirborne(now, y, vy);
    return;
  }
  if (now < landing.landing_holdoff) return;
  // With m = 1 a flight starts above 0.85 m/s up or 1.35 m/s down; for small m the floors of 0.7
  // and 1.1 take over, so slow height changes do not arm it.
  if (vy > std::max(0.85f * m, 0.7f) || vy < -std::max(1.35f * m, 1.1f)) {
    ArmAirborne(now, y, vy);
  }
}

}  // namespace

void UpdateBoardMotion(double now, std::uint32_t ctx_id, std::uint32_t mesh_id, float x, float y,
                       float z, bool riding, bool support20, bool support24) {
  Tick(now);
  if (!std::isfinite(now) || !std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z) ||
      !FLAGS_sorvane_vr_bhaptics_storage_()) {
    ResetBoardMotion();
    return;
  }
  // The ride part comes first and so sees landing.armed from the previous frame; a landing fired
  // afterwards blocks the rumble from the next frame on.
  UpdateRideFeedback(now, ctx_id, mesh_id, x, y, z, riding, support20, support24);
  UpdateLandingTracker(now, ctx_id, mesh_id, y, riding, support20 || support24);
}

void ResetBoardMotion() {
  RideReset(0, 0);
  FullTrackerReset(0, 0);
}

void NotifyWipeout(bool confirmed) {
  LandingTracker& landing = Records().landing;
  if (!confirmed) return;
  // Resets even when the impact below is skipped; last_wipeout is left alone, so the 0.65 s limit
  // holds.
  ResetBoardMotion();
  const double now = static_cast<double>(native_scene::SceneClockNs()) / 1e9;
  if (!std::isfinite(now) || now - landing.last_wipeout < 0.65) return;
  landing.last_wipeout = now;
  const double s = std::clamp(FLAGS_sorvane_vr_bhaptics_bail_intensity_storage_().load(), 0.0, 1.0);
  bool sent = false;
  if (s > 0.001 && internal::EnsureSdk(now)) sent = PlayWipeout(now, s);
  QEL_LOG_INFO(qel::log::core(), "bHaptics wipeout: sent={}", sent ? 1 : 0);
}

}  // namespace sorvane::vr::bhaptics
