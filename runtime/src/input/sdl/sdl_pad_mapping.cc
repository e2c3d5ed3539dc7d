/*
 * Turns SDL controller input into the guest's pad record. A table maps button numbers to pad bits
 * and one function stores an axis value in its field. Both can be called for a single event, and
 * the full read polls all buttons and axes through the same two, so both routes give equal
 * results. Nothing is remembered between calls; capabilities are filled separately from what the
 * controller reports about itself.
 */
#include "input/sdl/sdl_pad_mapping.h"

#include <SDL2/SDL.h>

#include <initializer_list>

namespace qel::input::sdl {
namespace {

// Indexed directly by SDL's button number, so the order must follow SDL's enumeration. Several
// numbers share a bit, so a bit cannot be traced back to one button.
constexpr std::uint16_t kSdlButtonBits[kLastSdlButton + 1] = {
    kButtonA,             // 0 south
    kButtonB,             // 1 east
    kButtonX,             // 2 west
    kButtonY,             // 3 north
    kButtonBack,          // 4
    kButtonGuide,         // 5
    kButtonStart,         // 6
    kButtonLeftThumb,     // 7
    kButtonRightThumb,    // 8
    kButtonLeftShoulder,  // 9
    kButtonRightShoulder, // 10
    kButtonDpadUp,        // 11
    kButtonDpadDown,      // 12
    kButtonDpadLeft,      // 13
    kButtonDpadRight,     // 14
    kButtonGuide,         // 15 misc 1
    kButtonY,             // 16 right paddle 1
    kButtonB,             // 17 left paddle 1
    kButtonX,             // 18 right paddle 2
    kButtonA,             // 19 left paddle 2
    kButtonGuide,         // 20 touchpad
};

// ~value equals -value - 1, which fits for every input: -32768 gives 32767, where plain negation
// would give 32768 and not fit. A centred 0 becomes -1.
std::int16_t Inverted(std::int16_t value) { return static_cast<std::int16_t>(~value); }

std::uint8_t TriggerOf(std::int16_t value) {
  // 127 >> 7 is 0, so the first 127 steps still read as released; 128 gives 1 and 32767 gives 255.
  return value <= 0 ? 0 : static_cast<std::uint8_t>(value >> 7);
}

}  // namespace

std::uint16_t SdlButtonBit(int button) {
  // A negative number also gives 0, so the table is never indexed outside its range.
  return button >= 0 && button <= kLastSdlButton ? kSdlButtonBits[button] : 0;
}

void ApplySdlAxis(X_INPUT_GAMEPAD& pad, int axis, std::int16_t value) {
  switch (axis) {
    case SDL_CONTROLLER_AXIS_LEFTX:
      pad.thumb_lx = value;
      break;
    case SDL_CONTROLLER_AXIS_LEFTY:
      pad.thumb_ly = Inverted(value);
      break;
    case SDL_CONTROLLER_AXIS_RIGHTX:
      pad.thumb_rx = value;
      break;
    case SDL_CONTROLLER_AXIS_RIGHTY:
      pad.thumb_ry = Inverted(value);
      break;
    case SDL_CONTROLLER_AXIS_TRIGGERLEFT:
      pad.left_trigger = TriggerOf(value);
      break;
    case SDL_CONTROLLER_AXIS_TRIGGERRIGHT:
      pad.right_trigger = TriggerOf(value);
      break;
    default:
      break;
  }
}

X_INPUT_GAMEPAD ReadSdlPad(SDL_GameController* controller, bool with_guide) {
  X_INPUT_GAMEPAD pad{};
  std::uint16_t buttons = 0;
  for (int button = 0; button <= kLastSdlButton; ++button) {
    if (SDL_GameControllerGetButton(controller, static_cast<SDL_GameControllerButton>(button))) {
      // Bits are ORed, so a bit shared by a paddle and a face button stays set while either is
      // held.
      buttons |= SdlButtonBit(button);
    }
  }
  // Cleared after the loop because more than one button can set the guide bit.
  if (!with_guide) buttons &= static_cast<std::uint16_t>(~kButtonGuide);
  pad.buttons = buttons;
  for (int axis = 0; axis < SDL_CONTROLLER_AXIS_MAX; ++axis) {
    ApplySdlAxis(pad, axis,
                 SDL_GameControllerGetAxis(controller, static_cast<SDL_GameControllerAxis>(axis)));
  }
  return pad;
}

void FillSdlCapabilities(SDL_GameController* controller, bool with_guide,
                         X_INPUT_CAPABILITIES& caps) {
  caps.type = kDeviceTypeGamepad;
  caps.sub_type = kDeviceSubtypeGamepad;
  std::uint16_t flags = 0;
  const SDL_JoystickPowerLevel power =
      SDL_JoystickCurrentPowerLevel(SDL_GameControllerGetJoystick(controller));
  // Only a battery reports a level; wired and unknown pads do not.
  if (power >= SDL_JOYSTICK_POWER_EMPTY && power <= SDL_JOYSTICK_POWER_FULL) {
    flags |= kCapabilityWireless;
  }
  for (SDL_GameControllerButton button :
       {SDL_CONTROLLER_BUTTON_START, SDL_CONTROLLER_BUTTON_BACK, SDL_CONTROLLER_BUTTON_DPAD_UP,
        SDL_CONTROLLER_BUTTON_DPAD_DOWN, SDL_CONTROLLER_BUTTON_DPAD_LEFT,
        SDL_CONTROLLER_BUTTON_DPAD_RIGHT}) {
    // One missing button settles the flag, so the search stops there.
    if (!SDL_GameControllerHasButton(controller, button)) {
      flags |= kCapabilityNoNavigation;
      break;
    }
  }
  caps.flags = flags;
  caps.gamepad.buttons = static_cast<std::uint16_t>(0xF3FF | (with_guide ? kButtonGuide : 0));
  caps.gamepad.left_trigger = 0xFF;
  caps.gamepad.right_trigger = 0xFF;
  // As a signed 16-bit value this is -1: all bits set, a mask of the bits the axis can report and
  // not a stick position.
  caps.gamepad.thumb_lx = static_cast<std::int16_t>(0xFFFF);
  caps.gamepad.thumb_ly = static_cast<std::int16_t>(0xFFFF);
  caps.gamepad.thumb_rx = static_cast<std::int16_t>(0xFFFF);
  caps.gamepad.thumb_ry = static_cast<std::int16_t>(0xFFFF);
  caps.vibration.left_motor_speed = 0xFFFF;
  caps.vibration.right_motor_speed = 0xFFFF;
}

}  // namespace qel::input::sdl
