// The controller-to-gamepad mapping. A hand contributes nothing until it has
// once been seen at rest, so buttons held while the headset went on never
// reach the game.

#include <algorithm>
#include <cmath>

#include "vr/touch_input.h"
#include "vr/vr_state_owner.h"

namespace sorvane::vr {
namespace {

// A NaN or infinite reading becomes 0, which keeps it out of the integer conversions further down.
float Clamped(float v) { return std::isfinite(v) ? std::clamp(v, -1.0f, 1.0f) : 0.0f; }

// Works on the raw value: a non-finite reading counts as rest, but one above 1 does not, so an
// out-of-range axis keeps the hand unarmed.
bool AnalogAtRest(float v) {
  return !std::isfinite(v) || (v <= 1.0f && std::max(v, -1.0f) <= 0.1f);
}

bool AtRest(const ControllerHand& h) {
  return !h.primary && !h.secondary && !h.stickClick && !h.menu &&
         std::abs(Clamped(h.stickX)) <= 0.2f && std::abs(Clamped(h.stickY)) <= 0.2f &&
         AnalogAtRest(h.trigger) && AnalogAtRest(h.grip);
}

// The grip must already be at most 1, as TouchPadMapper's clamping ensures, or the result would
// not fit the byte. 0.5 gives 128.
std::uint8_t TriggerFromGrip(float grip) {
  return static_cast<std::uint8_t>(std::lroundf(std::max(grip, 0.0f) * 255.0f));
}

bool DirectionHeld(std::uint16_t direction, float x, float y) {
  switch (direction) {
    case kPadDpadUp:
      return y >= 0.35f;
    case kPadDpadDown:
      return -y >= 0.35f;
    case kPadDpadLeft:
      return -x >= 0.35f;
    case kPadDpadRight:
      return x >= 0.35f;
    // Direction 0 is never held, which makes the mapper look for a new one.
    default:
      return false;
  }
}

}  // namespace

TouchInputState& TouchInput() { return VrState::Record<TouchInputState>(); }

// Each sign has its own factor so both ends are reached exactly: 1 gives 32767 and -1 gives
// -32768. The input must lie within -1..1.
std::int16_t AxisFromStick(float v) {
  return static_cast<std::int16_t>(v >= 0.0f ? std::lroundf(v * 32767.0f)
                                             : std::lroundf(v * 32768.0f));
}

void ResetTouchMapping() {
  TouchInput().padMapper = TouchPadMapperState{};
  TouchInput().menuHeld = false;
}

void ClearTouchEdgeDetectors() {
  TouchInput().prevBoardToggle = false;
  TouchInput().prevGripOnFoot = false;
  TouchInput().prevKick = false;
}

Pad TouchPadMapper(TouchPadMapperState& state, ControllerHand hands[2], bool enabled,
                   bool requireRelease) {
  if (!enabled) {
    state = TouchPadMapperState{};
    return Pad{};
  }
  for (int i = 0; i < 2; ++i) {
    ControllerHand& h = hands[i];
    // An unarmed hand is blanked even on the poll that arms it. Losing tracking disarms it, so it
    // has to be seen at rest again on return.
    if (h.active && !state.armed[i]) {
      if (AtRest(h)) state.armed[i] = true;
      h = ControllerHand{};  // arming takes effect from the next poll
    } else if (!h.active) {
      state.armed[i] = false;
      state.triggerHeld[i] = false;
      h = ControllerHand{};
    }
    h.stickX = Clamped(h.stickX);
    h.stickY = Clamped(h.stickY);
    h.trigger = Clamped(h.trigger);
    h.grip = Clamped(h.grip);
    // Pressed at 0.65 and released below 0.45, so a finger hovering near one threshold does not
    // chatter.
    state.triggerHeld[i] = h.trigger >= (state.triggerHeld[i] ? 0.45f : 0.65f);
  }
  const ControllerHand& left = hands[0];
  const ControllerHand& right = hands[1];

  const bool dpad_now = left.thumbrest || right.thumbrest;
  // A stick already pushed when the thumbrest is touched must return to the centre first, or it
  // would fire a D-pad press at once.
  if (dpad_now != state.dpadMode) {
    state.dpadMode = dpad_now;
    state.dpadNeedsRelease = true;
    state.dpadDirection = 0;
  }
  bool rest_test = true;
  if (!right.active) {
    state.dpadNeedsRelease = true;
    // With requireRelease set, the wait is skipped outside D-pad mode and the right stick acts
    // immediately.
    state.dpadDirection = 0;
  } else if (!dpad_now && requireRelease) {
    state.dpadNeedsRelease = false;
    state.dpadDirection = 0;
    rest_test = false;
  }
  if (rest_test && std::max(std::abs(right.stickX), std::abs(right.stickY)) <= 0.2f) {
    state.dpadNeedsRelease = false;
  }

  Pad pad;
  pad.thumb_lx = AxisFromStick(left.stickX);
  pad.thumb_ly = AxisFromStick(left.stickY);
  // Grips and triggers trade places on the pad: the analog grips drive its triggers, and the index
  // triggers become the shoulder buttons below.
  pad.left_trigger = TriggerFromGrip(left.grip);
  pad.right_trigger = TriggerFromGrip(right.grip);

  std::uint16_t b = 0;
  if (left.primary) b |= kPadX;
  if (left.secondary) b |= kPadY;
  if (right.primary) b |= kPadA;
  if (right.secondary) b |= kPadB;
  if (left.stickClick) b |= kPadLeftThumb;
  if (right.stickClick && !state.dpadMode && !state.dpadNeedsRelease) b |= kPadRightThumb;
  if (state.triggerHeld[0]) b |= kPadLeftShoulder;
  if (state.triggerHeld[1]) b |= kPadRightShoulder;

  if (!state.dpadNeedsRelease) {
    const float x = right.stickX, y = right.stickY;
    if (state.dpadMode) {
      // A direction starts at 0.55 and lasts while its own axis stays at 0.35 or more. Up chosen
      // at y 0.6 survives x 0.7, y 0.4; at y 0.3 it is dropped and right takes over in the same
      // poll. Ties go to the vertical axis.
      if (!DirectionHeld(state.dpadDirection, x, y)) {
        state.dpadDirection = 0;
        if (std::max(std::abs(x), std::abs(y)) >= 0.55f) {
          if (std::abs(y) >= std::abs(x)) {
            state.dpadDirection = y >= 0.0f ? kPadDpadUp : kPadDpadDown;
          } else {
            state.dpadDirection = x >= 0.0f ? kPadDpadRight : kPadDpadLeft;
          }
        }
      }
      b |= state.dpadDirection;
    } else {
      pad.thumb_rx = AxisFromStick(x);
      pad.thumb_ry = AxisFromStick(y);
    }
  }
  pad.buttons = b;
  return pad;
}

}  // namespace sorvane::vr
