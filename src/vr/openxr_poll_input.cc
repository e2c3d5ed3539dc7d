// The controllers' share of each frame: sync the actions, read both hands,
// map them onto player one's gamepad, let the radial gesture, the board
// intents and the gameplay policies consume or add input, and publish the
// pad. A failed read releases the controls and retries a second later while
// head tracking carries on.

#include <exception>

#include "qel/core/logging.h"
#include "vr/openxr_bridge.h"
#include "vr/touch_input.h"

namespace sorvane::vr {
namespace {

constexpr std::int64_t kSyncGapNs = 250'000'000;
constexpr std::int64_t kRetryNs = 1'000'000'000;
constexpr std::int64_t kDiagIntervalNs = 1'000'000'000;

// The stick as the runtime reported it, kept apart from ControllerHand so the diagnostic line can
// show both.
struct RawStick {
  bool active = false;
  float x = 0.0f, y = 0.0f;
};

XrActionStateGetInfo GetInfo(XrAction action, XrPath hand) {
  auto info = XrStruct<XrActionStateGetInfo>(XR_TYPE_ACTION_STATE_GET_INFO);
  info.action = action;
  info.subactionPath = hand;
  return info;
}

// Activity is OR-ed into the hand, so one active action is enough to mark the whole hand active.
// An inactive action reads as not pressed, whatever its currentState holds.
void ReadBoolean(Bridge& b, XrAction action, XrPath hand, ControllerHand& h, bool& field) {
  auto state = XrStruct<XrActionStateBoolean>(XR_TYPE_ACTION_STATE_BOOLEAN);
  const XrActionStateGetInfo info = GetInfo(action, hand);
  CheckXrResult(b.xr.getActionStateBoolean(b.session, &info, &state), "boolean input");
  h.active |= state.isActive != XR_FALSE;
  field = state.isActive && state.currentState;
}

void ReadFloat(Bridge& b, XrAction action, XrPath hand, ControllerHand& h, float& field) {
  auto state = XrStruct<XrActionStateFloat>(XR_TYPE_ACTION_STATE_FLOAT);
  const XrActionStateGetInfo info = GetInfo(action, hand);
  CheckXrResult(b.xr.getActionStateFloat(b.session, &info, &state), "analog input");
  h.active |= state.isActive != XR_FALSE;
  field = state.isActive ? state.currentState : 0.0f;
}

// Throws away nothing on an inactive stick: raw keeps the reported numbers while the hand keeps
// its defaults. The grip pose is not consulted, so a hand with only a pose binding comes back
// inactive.
ControllerHand ReadHand(Bridge& b, XrPath hand, bool left, RawStick& raw) {
  ControllerHand h;
  auto stick = XrStruct<XrActionStateVector2f>(XR_TYPE_ACTION_STATE_VECTOR2F);
  const XrActionStateGetInfo info = GetInfo(b.stick_action, hand);
  CheckXrResult(b.xr.getActionStateVector2f(b.session, &info, &stick), "stick input");
  raw = {stick.isActive != XR_FALSE, stick.currentState.x, stick.currentState.y};
  // Assigned, not OR-ed, so this has to come before the ReadBoolean and ReadFloat calls that add
  // to it.
  h.active = raw.active;
  if (raw.active) {
    h.stickX = raw.x;
    h.stickY = raw.y;
  }
  ReadBoolean(b, b.primary_action, hand, h, h.primary);
  ReadBoolean(b, b.secondary_action, hand, h, h.secondary);
  ReadBoolean(b, b.stick_click_action, hand, h, h.stickClick);
  ReadBoolean(b, b.thumbrest_action, hand, h, h.thumbrest);
  ReadFloat(b, b.trigger_action, hand, h, h.trigger);
  ReadFloat(b, b.grip_action, hand, h, h.grip);
  // The menu action was created with the left subaction path only; asking for it with the right
  // one would be an error.
  if (left) ReadBoolean(b, b.menu_action, b.left_hand_path, h, h.menu);
  return h;
}

void PollInputStep(Bridge& b, TouchInputState& s, XrSessionState session_state, bool should_render,
                   std::int64_t now) {
  if (should_render && session_state == XR_SESSION_STATE_FOCUSED) {
    // The null path activates the set for both hands at once.
    XrActiveActionSet active{b.action_set, XR_NULL_PATH};
    auto sync = XrStruct<XrActionsSyncInfo>(XR_TYPE_ACTIONS_SYNC_INFO);
    sync.countActiveActionSets = 1;
    sync.activeActionSets = &active;
    const XrResult result = b.xr.syncActions(b.session, &sync);
    // This is a positive success code, so an error check would let it through. It means no input
    // was delivered, hence it is handled before the general check.
    if (result == XR_SESSION_NOT_FOCUSED) {
      if (b.touch_controls_enabled) {
        ResetTouchMapping();
        ClearTouchEdgeDetectors();
        ReleaseGamepad();
      }
      return;
    }
    CheckXrResult(result, "xrSyncActions");
    // Tested after the sync on purpose: the grip spaces take their pose from the last
    // xrSyncActions, so hands stay tracked while the gamepad mapping is off.
    if (!b.touch_controls_enabled) return;
  } else {
    if (b.touch_controls_enabled) {
      ResetTouchMapping();
      ReleaseGamepad();
    }
    return;
  }
  // The timestamp advances only on polls that get this far. After a pause of, say, 300 ms, the gap
  // exceeds 250 ms and the mapping starts afresh instead of carrying on from stale state.
  if (now - s.lastInputSyncTime > kSyncGapNs) ResetTouchMapping();
  s.lastInputSyncTime = now;

  RawStick raw[2];
  ControllerHand hands[2] = {ReadHand(b, b.left_hand_path, true, raw[0]),
                             ReadHand(b, b.right_hand_path, false, raw[1])};
  // Left counts 1 and right 2, so both active gives 3. The log line below appears only when this
  // value changes.
  const std::uint32_t mask = (hands[0].active ? 1u : 0u) + (hands[1].active ? 2u : 0u);
  if (mask != s.activeControllerMask) {
    s.activeControllerMask = mask;
    QEL_LOG_INFO(qel::log::core(),
                 "Sorvane VR input: active controllers left={} right={}; release controls to arm",
                 hands[0].active, hands[1].active);
  }

  Pad pad = TouchPadMapper(s.padMapper, hands, true, true);
  const ControllerHand& left = hands[0];
  const ControllerHand& right = hands[1];

  TrackingSnapshot snapshot;
  ReadTrackingSnapshot(&snapshot);
  RadialGesture(hands, pad, snapshot);
  DispatchRadialCommand();
  UpdateBoardIntent(hands);
  // Start is set before the policies run, so they see a menu press as Start; the block after them
  // decides which button is really sent.
  if (left.menu) {
    pad.buttons = static_cast<std::uint16_t>((pad.buttons & ~(kPadStart | kPadBack)) | kPadStart);
  }
  ApplyStickAndKickPolicy(pad, now);
  ApplyTurningPolicy(pad, now);
  if (left.menu) {
    // The choice is made on the first frame of a press and then held. Press menu with the right
    // stick clicked and Back is sent until menu is let go, even if the stick is released earlier.
    const std::uint16_t m = s.menuHeld ? s.menuButton : (right.stickClick ? kPadBack : kPadStart);
    s.menuButton = m;
    pad.buttons = static_cast<std::uint16_t>((pad.buttons & ~(kPadStart | kPadBack)) | m);
    // The right stick click served as the modifier here, so it is removed and does not also reach
    // the game as a button.
    if (m == kPadBack) pad.buttons &= static_cast<std::uint16_t>(~(kPadStart | kPadRightThumb));
  }
  // Updated after the choice above, which needs the previous frame's value to recognise a new
  // press.
  s.menuHeld = left.menu;
  InjectRadialChord(pad);

  // Placed after the last change to the pad, so the FINAL values are those published below.
  if (now - s.lastStickDiagTime >= kDiagIntervalNs) {
    s.lastStickDiagTime = now;
    QEL_LOG_INFO(qel::log::core(),
                 "PCVR_STICK_DIAG rawL active={} x={:.3f} y={:.3f} | rawR active={} x={:.3f} "
                 "y={:.3f} | handL active={} x={:.3f} y={:.3f} rest={} buttons(X/Y)={}/{} | "
                 "handR active={} x={:.3f} y={:.3f} rest={} buttons(A/B)={}/{} | FINAL pad lx={} "
                 "ly={} rx={} ry={} buttons=0x{:04X}",
                 raw[0].active, raw[0].x, raw[0].y, raw[1].active, raw[1].x, raw[1].y, left.active,
                 left.stickX, left.stickY, left.thumbrest, left.primary, left.secondary,
                 right.active, right.stickX, right.stickY, right.thumbrest, right.primary,
                 right.secondary, pad.thumb_lx, pad.thumb_ly, pad.thumb_rx, pad.thumb_ry,
                 pad.buttons);
  }

  // Held until return, so choosing and publishing the state happen as one step for other users of
  // this lock.
  std::lock_guard lock(PadLock());
  if (left.active || right.active) {
    qel::kernel::xam::SetSyntheticGamepadState(pad);
  } else {
    qel::kernel::xam::ClearSyntheticGamepadState();
  }
}

}  // namespace

void PollInput(XrSessionState session_state, bool should_render) {
  Bridge& b = GetBridge();
  TouchInputState& s = TouchInput();
  if (b.input_disabled || b.action_set == XR_NULL_HANDLE) return;
  const std::int64_t now = VrClockNs();
  // During the wait after a failure nothing is synced or read. A failure in a poll started at 5.0
  // s blocks polls until 6.0 s.
  if (now < s.inputRetryTime) return;
  try {
    PollInputStep(b, s, session_state, should_render, now);
  } catch (const std::exception& e) {
    ResetTouchMapping();
    ClearTouchEdgeDetectors();
    ReleaseGamepad();
    // Counted from the start of the failed poll. The one-second wait is longer than kSyncGapNs, so
    // the first good poll afterwards resets the mapping again.
    s.inputRetryTime = now + kRetryNs;
    QEL_LOG_WARN(qel::log::core(),
                 "Sorvane VR input poll failed: {}. Released controls; retrying in one second.",
                 e.what());
  }
}

}  // namespace sorvane::vr
