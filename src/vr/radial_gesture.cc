// The park editor's radial command gesture: hold a thumbstick click for a
// quarter second to open a five-sector menu in the plane facing the head,
// move the hand over a sector and release to commit it; the committed sector
// becomes a LEFT_SHOULDER chord on the pad. A short click is one DPAD_UP and
// arms the explicit board return. The record's times are the scene clock's,
// as the renderer reads it; the chord runs on the poll's clock.

#include <algorithm>
#include <cmath>

#include "qel/core/logging.h"
#include "renderer/overlay/radial_menu.h"
#include "scene/scene_clock.h"
#include "vr/board_return.h"
#include "vr/touch_input.h"

namespace sorvane::vr {
namespace {

using native_scene::RadialMenuAccess;
using native_scene::RadialMenuState;

// Wall time between two scene-clock readings in GestureStep. A step gap above kStepGapNs counts as
// a lost session and resets the gesture instead of continuing it.
constexpr std::int64_t kClickOpenNs = 250'000'000;
constexpr std::int64_t kStepGapNs = 250'000'000;
constexpr std::int64_t kCommitWindowNs = 300'000'000;
constexpr std::int64_t kMaxHeadAgeMicros = 149'999;
// One fifth of a full turn in radians, 72 degrees; kHalfSector is half of that, so sector 0 is
// centred on straight up instead of starting there.
constexpr float kSectorStep = 1.2566371f;
constexpr float kHalfSector = 0.62831855f;
// Indexed by sector, clockwise from the top as the user sees it: 0 up, 1 right, 2 down, 3 left, 4
// B. The order must match the angle arithmetic in GestureStep.
constexpr std::uint16_t kChordButtons[5] = {kPadDpadUp, kPadDpadRight, kPadDpadDown, kPadDpadLeft,
                                            kPadB};

struct Vec3 {
  float x, y, z;
};
// Poses keep their axes in rows 0 to 2 and their position in elements 12 to 14, which is why the
// hand position is read from there below.
Vec3 Row(const Matrix& m, int r) { return {m.m[4 * r], m.m[4 * r + 1], m.m[4 * r + 2]}; }
float Dot(const Vec3& a, const float b[3]) { return a.x * b[0] + a.y * b[1] + a.z * b[2]; }
float Dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

const Matrix& HandPose(const TrackingSnapshot& s, int hand) {
  return hand == 1 ? s.rightHandPose : s.leftHandPose;
}
bool HandTracked(const TrackingSnapshot& s, int hand) {
  return hand == 1 ? s.rightHandValid : s.leftHandValid;
}

// Clears buttons and sticks but leaves both triggers as they are, so a squeeze still reaches the
// game while the menu owns the input.
void ConsumePad(Pad& pad) {
  pad.buttons = 0;
  pad.thumb_lx = pad.thumb_ly = pad.thumb_rx = pad.thumb_ry = 0;
}

// Trigger and grip are not looked at, so a held squeeze does not keep the gesture waiting for
// release.
bool HandIdle(const ControllerHand& h) {
  return !h.primary && !h.secondary && !h.stickClick && !h.menu && std::abs(h.stickX) <= 0.2f &&
         std::abs(h.stickY) <= 0.2f;
}

// One gesture step under the radial lock; true when the pad was consumed.
bool GestureStep(RadialMenuState& st, bool allowed, ControllerHand hands[2], Pad& pad,
                 const TrackingSnapshot& snap, std::int64_t now) {
  const ControllerHand& left = hands[0];
  const ControllerHand& right = hands[1];
  // Runs ahead of the validity checks, so these buttons cancel the board return even when the
  // gesture itself is not allowed.
  if (pad.buttons & (kPadB | kPadStart | kPadBack)) native_scene::ClearBoardReturn();
  const bool click = left.stickClick || right.stickClick;
  const std::int64_t previous = st.last_update_ns;
  // Updated on failing steps too, so one long gap fails a single step and the next is measured
  // afresh.
  st.last_update_ns = now;

  bool ok = snap.headValid && (previous == 0 || now - previous <= kStepGapNs) &&
            snap.headAgeMicros <= kMaxHeadAgeMicros && allowed && (left.active || right.active);
  // The menu's origin and axes were captured in the tracking space of that generation; after a
  // recenter they no longer match the hand, so the gesture is dropped.
  if (ok && (st.open || st.committed_sector >= 0)) {
    ok = st.recenter_generation == snap.recenterGeneration;
  }
  if (ok && st.open) ok = HandTracked(snap, st.hand) && hands[st.hand].active;
  if (!ok) {
    // The step that aborts a gesture still swallows the input; afterwards the state is clean and
    // later failing steps let the pad through. An untaken pending_command is lost here as well.
    const bool consume = (st.open || st.committed_sector >= 0) ? true : st.needs_release;
    st.open = false;
    st.committed_sector = -1;
    st.pending_command = -1;
    st.needs_release = false;
    st.click_pending = false;
    st.click_hand = -1;
    if (consume) ConsumePad(pad);
    return consume;
  }

  const bool idle = !st.open && st.committed_sector < 0 && !st.needs_release;
  // Left menu with the right stick click is kept out of the gesture, so that combination starts no
  // click.
  const bool menu_chord = left.menu && right.stickClick;
  if (idle && !menu_chord) {
    if (click && !st.click_pending) {
      st.click_pending = true;
      // With both sticks clicked in the same step the right hand wins.
      st.click_hand = right.stickClick ? 1 : 0;
      st.click_start_ns = now;
    }
    if (st.click_pending) {
      const int h = st.click_hand;
      if (h >= 0 && hands[h].stickClick) {
        // The thumb bits are hidden while the click is undecided, since it may still turn into a
        // menu or a DPAD_UP. If the hand is untracked at the quarter second, the click stays
        // pending and opens once tracking returns.
        pad.buttons &= static_cast<std::uint16_t>(~(kPadLeftThumb | kPadRightThumb));
        if (now - st.click_start_ns >= kClickOpenNs && hands[h].active && HandTracked(snap, h)) {
          const Matrix& grip = HandPose(snap, h);
          const Vec3 z = Row(snap.headPose, 2);
          const Vec3 ax = Row(snap.headPose, 0);
          const Vec3 ay = Row(snap.headPose, 1);
          st.highlighted = -1;
          st.pointer[0] = st.pointer[1] = 0.0f;
          st.scale = std::max(snap.worldScale, 0.01f);
          st.start_position[0] = grip.m[12];
          st.start_position[1] = grip.m[13];
          st.start_position[2] = grip.m[14];
          // The menu sits 0.18 scaled units from the hand along the head's negative z axis. Origin
          // and axes are frozen here, so turning the head later does not move the sectors.
          st.origin[0] = st.start_position[0] - 0.18f * st.scale * z.x;
          st.origin[1] = st.start_position[1] - 0.18f * st.scale * z.y;
          st.origin[2] = st.start_position[2] - 0.18f * st.scale * z.z;
          st.axis_x[0] = ax.x, st.axis_x[1] = ax.y, st.axis_x[2] = ax.z;
          st.axis_y[0] = ay.x, st.axis_y[1] = ay.y, st.axis_y[2] = ay.z;
          st.recenter_generation = snap.recenterGeneration;
          st.open = true;
          st.hand = h;
          st.click_pending = false;
        }
      } else {
        // Let go before the menu opened: the short click.
        pad.buttons |= kPadDpadUp;
        native_scene::ArmBoardReturn(true);
        st.click_pending = false;
        st.click_hand = -1;
      }
    }
  }

  if (st.open) {
    const Matrix& grip = HandPose(snap, st.hand);
    const Vec3 d = {grip.m[12] - st.start_position[0], grip.m[13] - st.start_position[1],
                    grip.m[14] - st.start_position[2]};
    // Dividing by the scale makes the radius limits below independent of world scale. At scale 2,
    // a hand moved 0.2 along axis_x gives pointer 0.1, angle 1.571, (1.571 + 0.628) / 1.257 =
    // 1.75, floor 1: sector 1, right.
    st.pointer[0] = Dot(d, st.axis_x) / st.scale;
    st.pointer[1] = Dot(d, st.axis_y) / st.scale;
    const float r = std::hypot(st.pointer[0], st.pointer[1]);
    // Moving too far out, or too far along the head's present z axis, cancels without a command;
    // the hands must then come to rest before a new click counts.
    if (!std::isfinite(r) || r > 0.55f ||
        std::abs(Dot(d, Row(snap.headPose, 2))) > 0.4f * st.scale) {
      st.open = false;
      st.needs_release = true;
      ConsumePad(pad);
      return true;
    }
    // Between 0.035 and 0.055 the highlight keeps its value, so a hand trembling at the edge of
    // the centre does not flicker.
    if (r < 0.035f) {
      st.highlighted = -1;
    } else if (r > 0.055f) {
      const float a = std::atan2(st.pointer[0], st.pointer[1]);
      // Angles left of up are negative, and adding 5 before the modulo keeps the index in range:
      // -1.257 gives floor -1 and so sector 4.
      const int s = (static_cast<int>(std::floor((a + kHalfSector) / kSectorStep)) + 5) % 5;
      // Changing from one sector to another needs the angle within 0.56 of the new centre, less
      // than the half width of 0.628, which leaves a sticky band at each border. The first
      // highlight has no such condition.
      if (s != st.highlighted &&
          (st.highlighted < 0 ||
           std::abs(std::remainder(a - s * kSectorStep, 2.0f * 3.14159265f)) < 0.56f)) {
        st.highlighted = s;
      }
    }
    ConsumePad(pad);
    if (!hands[st.hand].stickClick) {
      st.open = false;
      st.needs_release = true;
      if (st.highlighted >= 0) {
        // The two copies live differently: pending_command is taken once by TakeRadialCommand,
        // while committed_sector stays until the commit window has passed.
        st.committed_sector = st.pending_command = st.highlighted;
        st.commit_ns = now;
      }
    }
    return true;
  }
  if (st.committed_sector >= 0) {
    ConsumePad(pad);
    if (now - st.commit_ns > kCommitWindowNs) st.committed_sector = -1;
    return true;
  }
  if (st.needs_release) {
    ConsumePad(pad);
    // Both hands must rest, not just the one that opened the menu, or a button still held would
    // reach the game as a new press.
    if (!click && HandIdle(left) && HandIdle(right)) st.needs_release = false;
    return true;
  }
  return false;
}

}  // namespace

bool RadialGesture(ControllerHand hands[2], Pad& pad, const TrackingSnapshot& snapshot) {
  const std::int64_t now = native_scene::SceneClockNs();
  RadialMenuAccess access;
  const bool consumed =
      GestureStep(access.state(), access.ParkUiLive(now), hands, pad, snapshot, now);
  if (consumed) {
    // Only active and grip survive a consumed step, so code reading these hands afterwards sees no
    // buttons or sticks but still sees a squeeze.
    for (int i = 0; i < 2; ++i) {
      ControllerHand kept;
      kept.active = hands[i].active;
      kept.grip = hands[i].grip;
      hands[i] = kept;
    }
  }
  return consumed;
}

std::int32_t TakeRadialCommand() {
  RadialMenuAccess access;
  const std::int32_t command = access.state().pending_command;
  access.state().pending_command = -1;
  // Sector 0 arms the return and sectors 1 to 4 clear it; with -1, nothing taken, the window is
  // left alone.
  if (command == 0) {
    native_scene::ArmBoardReturn(false);
  } else if (command > 0) {
    native_scene::ClearBoardReturn();
  }
  return command;
}

void DispatchRadialCommand() {
  const std::int32_t c = TakeRadialCommand();
  if (c < 0 || c > 4) return;
  TouchInputState& s = TouchInput();
  s.pendingChordButton = kChordButtons[c];
  // Must come from the same clock InjectRadialChord subtracts it from. A chord still running is
  // replaced and timed anew.
  s.chordStartTime = VrClockNs();
  QEL_LOG_INFO(qel::log::core(), "Sorvane VR radial: native chord queued button=0x{:04X}",
               s.pendingChordButton);
}

void InjectRadialChord(Pad& pad) {
  TouchInputState& s = TouchInput();
  if (s.pendingChordButton == 0) return;
  // Real D-pad, left shoulder and X presses are removed so they cannot mix with the chord.
  pad.buttons &= static_cast<std::uint16_t>(~(kPadDpadMask | kPadLeftShoulder | kPadX));
  const std::int64_t dt = VrClockNs() - s.chordStartTime;
  if (dt > 399'999'999) {
    s.pendingChordButton = 0;
    s.chordStartTime = 0;
    return;
  }
  pad.buttons |= kPadLeftShoulder;
  const std::int64_t ms = dt / 1'000'000;
  // The shoulder spans the sector button on both sides: shoulder alone for 0 to 79 ms, both for 80
  // to 319, shoulder alone again until 400, when the chord is cleared.
  if (ms >= 80 && ms <= 319) pad.buttons |= s.pendingChordButton;
}

}  // namespace sorvane::vr
