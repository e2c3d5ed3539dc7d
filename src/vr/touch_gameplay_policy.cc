// What of the right stick the game still receives: the riding push freezes
// the neutral camera yaw (and starts a kick pulse unless a vertical stick is
// in use), on foot with smooth turn the vertical right stick is dropped, and
// in spectator views the right stick becomes the spectator's yaw.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include "qel/core/logging.h"
#include "renderer/hooks/vr_frame_link.h"
#include "vr/touch_input.h"
#include "vr/vr_settings.h"

namespace sorvane::vr {

void ApplyStickAndKickPolicy(Pad& pad, std::int64_t now) {
  GameplayFlags& g = Gameplay();
  TouchInputState& s = TouchInput();
  // 6554 is about a fifth of full deflection. Either stick's vertical axis counts, and it also
  // ends a kick pulse already running.
  const bool stick_y = std::abs(static_cast<int>(pad.thumb_ry)) >= 6554 ||
                       std::abs(static_cast<int>(pad.thumb_ly)) >= 6554;
  g.stick_y_active.store(stick_y, std::memory_order_relaxed);
  if (stick_y) g.kick_pulse_until.store(0, std::memory_order_relaxed);

  const bool kick = (pad.buttons & (kPadA | kPadX)) != 0;
  // Until the on-foot state is known the player does not count as riding, so no hold or pulse
  // starts.
  const bool riding = g.on_foot_known.load(std::memory_order_relaxed) &&
                      !g.on_foot.load(std::memory_order_relaxed) &&
                      !g.wipeout_guard.load(std::memory_order_relaxed);
  if (kick && !s.prevKick && riding) {
    const double hold = std::clamp(
        static_cast<double>(QEL_FLAG(sorvane_vr_riding_kick_yaw_hold_ms)), 100.0, 1500.0);
    // Milliseconds to nanoseconds after the clamp: a setting of 50 becomes 100 ms, or 100,000,000
    // added to now.
    g.kick_yaw_hold_until.store(now + static_cast<std::int64_t>(hold * 1'000'000.0),
                                std::memory_order_relaxed);
    if (!stick_y) g.kick_pulse_until.store(now + 450'000'000, std::memory_order_relaxed);
    if (QEL_FLAG(sorvane_vr_deployed_walk_diag)) {
      QEL_LOG_INFO(qel::log::core(), "VRKICK_YAW input edge button={} holdMs={:.0f}",
                   (pad.buttons & kPadA) ? "A" : "X", hold);
    }
  }
  // Kept up to date off the board too, so a button already held when riding begins is not taken
  // for a fresh kick.
  s.prevKick = kick;
}

void ApplyTurningPolicy(Pad& pad, std::int64_t now) {
  GameplayFlags& g = Gameplay();
  TouchInputState& s = TouchInput();
  const bool suppress_pitch = QEL_FLAG(sorvane_vr_onfoot_smooth_turn) &&
                              g.on_foot_confirmed.load(std::memory_order_relaxed);
  // Without the first-person body flag this is never true, and the horizontal right stick passes
  // through untouched.
  const bool spectator = QEL_FLAG(sorvane_vr_first_person_body) &&
                         (g.challenge_spectator_turn_active.load(std::memory_order_relaxed) ||
                          !g.first_person_body_scene_present.load(std::memory_order_relaxed));
  if (!spectator) {
    if (suppress_pitch) pad.thumb_ry = 0;
  } else {
    // The first poll assumes one 90 Hz frame. Later ones are clamped, so after a stall the view
    // turns by at most 0.05 s worth instead of jumping.
    const double dt =
        s.lastTurnTime == 0
            ? 1.0 / 90.0
            : std::clamp(static_cast<double>(now - s.lastTurnTime) / 1e9, 1.0 / 240.0, 0.05);
    const double x = pad.thumb_rx >= 0 ? pad.thumb_rx / 32767.0 : pad.thumb_rx / 32768.0;
    const double dz =
        std::clamp(static_cast<double>(QEL_FLAG(sorvane_vr_onfoot_turn_deadzone)), 0.0, 0.75);
    if (std::abs(x) > dz) {
      // Rescales what lies beyond the deadzone to 0..1 and keeps the sign, so turning starts from
      // zero at its edge. With deadzone 0.2 and x 0.6, t is 0.5; at 90 degrees per second and dt
      // 0.01 that adds 0.45 degrees.
      const double t = std::copysign((std::abs(x) - dz) / std::max(1.0 - dz, 0.001), x);
      const double rate =
          std::clamp(static_cast<double>(QEL_FLAG(sorvane_vr_onfoot_turn_speed)), 30.0, 360.0);
      const double yaw = g.spectator_yaw.load(std::memory_order_relaxed) +
                         dt * rate * t * std::numbers::pi / 180.0;
      // Wrapped to within half a turn either way, so the float does not lose precision as turns
      // add up.
      g.spectator_yaw.store(static_cast<float>(std::remainder(yaw, 2.0 * std::numbers::pi)),
                            std::memory_order_relaxed);
    }
    // The stick has been spent on the spectator yaw; leaving it set would hand it to the game as
    // well.
    pad.thumb_rx = 0;
    pad.thumb_ry = 0;
  }
  s.lastTurnTime = now;
}

}  // namespace sorvane::vr
