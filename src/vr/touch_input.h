#pragma once

// The motion controllers as player one's gamepad: the two hand records read
// each poll, the mapping onto the synthetic pad, the board intents and
// gameplay policies that consume or add input, and the radial command
// gesture of the park editor. Everything here runs inside PollInput on the
// graphics backend's command thread; the published pad and the shared flags
// are read by other threads under their own rules.

#include <cstdint>

#include "qel/kernel/xam_input.h"
#include "vr/vr_shared_state.h"

namespace sorvane::vr {

using Pad = qel::kernel::xam::SyntheticGamepadState;

// Xbox 360 button bits.
inline constexpr std::uint16_t kPadDpadUp = 0x0001;
inline constexpr std::uint16_t kPadDpadDown = 0x0002;
inline constexpr std::uint16_t kPadDpadLeft = 0x0004;
inline constexpr std::uint16_t kPadDpadRight = 0x0008;
inline constexpr std::uint16_t kPadDpadMask = 0x000F;
inline constexpr std::uint16_t kPadStart = 0x0010;
inline constexpr std::uint16_t kPadBack = 0x0020;
inline constexpr std::uint16_t kPadLeftThumb = 0x0040;
inline constexpr std::uint16_t kPadRightThumb = 0x0080;
inline constexpr std::uint16_t kPadLeftShoulder = 0x0100;
inline constexpr std::uint16_t kPadRightShoulder = 0x0200;
inline constexpr std::uint16_t kPadA = 0x1000;
inline constexpr std::uint16_t kPadB = 0x2000;
inline constexpr std::uint16_t kPadX = 0x4000;
inline constexpr std::uint16_t kPadY = 0x8000;

// One motion controller as read this poll; left is index 0.
struct ControllerHand {
  bool active = false;
  bool primary = false;    // X (left) or A (right)
  bool secondary = false;  // Y (left) or B (right)
  bool stickClick = false;
  bool thumbrest = false;  // thumbrest touch (Index: right trackpad touch)
  bool menu = false;       // left hand only
  float stickX = 0.0f;     // -1..1, y up
  float stickY = 0.0f;
  float trigger = 0.0f;
  float grip = 0.0f;
};

struct TouchPadMapperState {
  bool armed[2] = {false, false};
  bool triggerHeld[2] = {false, false};
  bool dpadMode = false;
  bool dpadNeedsRelease = true;
  std::uint16_t dpadDirection = 0;
};

// What PollInput keeps between polls beside the bridge record.
struct TouchInputState {
  TouchPadMapperState padMapper;
  bool menuHeld = false;
  std::uint16_t menuButton = 0;
  std::uint32_t activeControllerMask = 0;
  std::int64_t inputRetryTime = 0;
  std::int64_t lastInputSyncTime = 0;
  std::int64_t lastStickDiagTime = 0;
  // Edge detectors of the board intents and the kick policy.
  bool prevBoardToggle = false;
  bool prevGripOnFoot = false;
  bool prevKick = false;
  std::int64_t lastTurnTime = 0;
  // The radial chord being injected; 0 for none.
  std::uint16_t pendingChordButton = 0;
  std::int64_t chordStartTime = 0;
};

// Used on the command thread only.
TouchInputState& TouchInput();

// The gamepad mapping: arms each hand once it has been seen at rest, maps
// sticks, grips, triggers and buttons, and turns the right stick into the
// D-pad while a thumbrest is touched. `hands` are processed in place. With
// `enabled` false it only resets the state and returns an empty pad.
Pad TouchPadMapper(TouchPadMapperState& state, ControllerHand hands[2], bool enabled,
                   bool requireRelease);
// Back to the reset value, menu hold cleared.
void ResetTouchMapping();
// The board-intent and kick edge detectors.
void ClearTouchEdgeDetectors();
// lroundf of v scaled to the signed 16-bit axis range.
std::int16_t AxisFromStick(float v);

// Board intents (Y toggles riding and walking; a grip squeeze on foot asks to
// stay on foot), on the processed hands.
void PublishBoardRideInputIntent(std::uint8_t intent);
void UpdateBoardIntent(const ControllerHand hands[2]);

// The right stick's share of the game, the riding kick and the spectator turn.
void ApplyStickAndKickPolicy(Pad& pad, std::int64_t now);
void ApplyTurningPolicy(Pad& pad, std::int64_t now);

// The radial command gesture: true when it consumed this poll's input.
bool RadialGesture(ControllerHand hands[2], Pad& pad, const TrackingSnapshot& snapshot);
// The committed sector, taken once (-1 for none); arms or clears the
// board-return window by the sector.
std::int32_t TakeRadialCommand();
// Queues the chord of a committed sector.
void DispatchRadialCommand();
// Lays the queued chord over the pad.
void InjectRadialChord(Pad& pad);

}  // namespace sorvane::vr
