#pragma once

// How an SDL game controller becomes a console pad: its buttons and axes as
// the pad's bits and fields, and its capabilities. Shared by the SDL driver
// (which applies SDL's events) and the XInput layer over SDL (which reads the
// controller's current state), so both report a controller the same way.
//
// Records in guest byte order. The SDL calls are SDL's own thread-safe
// joystick queries.

#include <cstdint>

#include "qel/input/input_records.h"

struct _SDL_GameController;

namespace qel::input::sdl {

// SDL's highest game-controller button number (the touchpad).
inline constexpr int kLastSdlButton = 20;

// The pad bit of an SDL button number (guide, misc 1 and the touchpad give
// the guide bit; the paddles give A, B, X, Y); 0 above kLastSdlButton.
std::uint16_t SdlButtonBit(int button);

// Stores an SDL axis value: sticks as they are, the Y axes inverted so that
// up is positive (-32768..32767 onto 32767..-32768), triggers shifted right
// by 7 (0..32767 onto 0..255). Other axis numbers change nothing.
void ApplySdlAxis(X_INPUT_GAMEPAD& pad, int axis, std::int16_t value);

// The pad a controller holds now, the guide bit only when `with_guide`.
X_INPUT_GAMEPAD ReadSdlPad(_SDL_GameController* controller, bool with_guide);

// Gamepad type and subtype; wireless when SDL reports a battery level;
// lacking navigation when any of start, back or a d-pad direction is
// missing; buttons 0xF3FF (with the guide bit when `with_guide`), full
// triggers, sticks and motors.
void FillSdlCapabilities(_SDL_GameController* controller, bool with_guide,
                         X_INPUT_CAPABILITIES& caps);

}  // namespace qel::input::sdl
