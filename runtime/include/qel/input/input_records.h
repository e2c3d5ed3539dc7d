#pragma once

// The console's controller records, as the XAM input exports and every input
// driver exchange them.
//
// All five records stay in guest byte order (big-endian) everywhere, also
// inside the runtime: drivers fill them that way, the input system merges
// them that way and the exports hand them to the guest as they are. Code that
// computes with a multi-byte field reads it through its endian_store (which
// swaps to host order) and stores it back the same way; one-byte fields need
// no swap. No host-order copy of a whole record exists.
//
// The helpers below are the one definition of how two pads merge, shared by
// the input system's merge of its drivers, its UI state and the synthetic
// input of the XAM exports. Plain data and pure functions: any thread.

#include <cstddef>
#include <cstdint>

#include "qel/core/endian_store.h"
#include "qel/core/status.h"

namespace qel::input {

// Button bits of X_INPUT_GAMEPAD::buttons (host order).
enum GamepadButton : std::uint16_t {
  kButtonDpadUp = 0x0001,
  kButtonDpadDown = 0x0002,
  kButtonDpadLeft = 0x0004,
  kButtonDpadRight = 0x0008,
  kButtonStart = 0x0010,
  kButtonBack = 0x0020,
  kButtonLeftThumb = 0x0040,
  kButtonRightThumb = 0x0080,
  kButtonLeftShoulder = 0x0100,
  kButtonRightShoulder = 0x0200,
  kButtonGuide = 0x0400,
  kButtonA = 0x1000,
  kButtonB = 0x2000,
  kButtonX = 0x4000,
  kButtonY = 0x8000,
};

// X_INPUT_CAPABILITIES::flags (host order).
inline constexpr std::uint16_t kCapabilityWireless = 0x0002;
inline constexpr std::uint16_t kCapabilityNoNavigation = 0x0010;
// X_INPUT_CAPABILITIES type and subtype the runtime writes itself.
inline constexpr std::uint8_t kDeviceTypeGamepad = 1;
inline constexpr std::uint8_t kDeviceSubtypeGamepad = 1;

// X_INPUT_KEYSTROKE::flags (host order); a repeat is always reported with
// key down.
inline constexpr std::uint16_t kKeystrokeKeyDown = 0x0001;
inline constexpr std::uint16_t kKeystrokeKeyUp = 0x0002;
inline constexpr std::uint16_t kKeystrokeRepeat = 0x0004;

struct X_INPUT_GAMEPAD {
  endian_store<std::uint16_t> buttons;
  std::uint8_t left_trigger;   // 0 released .. 255 fully pulled
  std::uint8_t right_trigger;
  endian_store<std::int16_t> thumb_lx;  // -32768 full left .. 32767 full right
  endian_store<std::int16_t> thumb_ly;  // -32768 full down .. 32767 full up
  endian_store<std::int16_t> thumb_rx;
  endian_store<std::int16_t> thumb_ry;
};
static_assert(sizeof(X_INPUT_GAMEPAD) == 12);
static_assert(offsetof(X_INPUT_GAMEPAD, left_trigger) == 2);
static_assert(offsetof(X_INPUT_GAMEPAD, thumb_lx) == 4);
static_assert(offsetof(X_INPUT_GAMEPAD, thumb_ry) == 10);

struct X_INPUT_STATE {
  // Changed by a source whenever it reports a changed pad.
  endian_store<std::uint32_t> packet_number;
  X_INPUT_GAMEPAD gamepad;
};
static_assert(sizeof(X_INPUT_STATE) == 16);
static_assert(offsetof(X_INPUT_STATE, gamepad) == 4);

struct X_INPUT_VIBRATION {
  endian_store<std::uint16_t> left_motor_speed;   // low-frequency (heavy) motor
  endian_store<std::uint16_t> right_motor_speed;  // high-frequency (light) motor
};
static_assert(sizeof(X_INPUT_VIBRATION) == 4);

struct X_INPUT_CAPABILITIES {
  std::uint8_t type;
  std::uint8_t sub_type;
  endian_store<std::uint16_t> flags;
  // What the device has: a set button bit for each button, resolution masks
  // in the trigger and stick fields, 0xFFFF for a full-resolution motor.
  X_INPUT_GAMEPAD gamepad;
  X_INPUT_VIBRATION vibration;
};
static_assert(sizeof(X_INPUT_CAPABILITIES) == 20);
static_assert(offsetof(X_INPUT_CAPABILITIES, gamepad) == 4);
static_assert(offsetof(X_INPUT_CAPABILITIES, vibration) == 16);

struct X_INPUT_KEYSTROKE {
  endian_store<std::uint16_t> virtual_key;  // a qel::ui::VirtualKey; 0x58xx for pad keys
  endian_store<std::uint16_t> unicode;      // 0 for pad keys
  endian_store<std::uint16_t> flags;
  std::uint8_t user_index;
  std::uint8_t hid_code;  // 0 for pad keys
};
static_assert(sizeof(X_INPUT_KEYSTROKE) == 8);
static_assert(offsetof(X_INPUT_KEYSTROKE, user_index) == 6);

// Adds 1 to a packet number, wrapping at 2^32.
inline void IncrementPacketNumber(X_INPUT_STATE& state) { state.packet_number += 1u; }

// An axis's magnitude: its absolute value as an unsigned 16-bit number, so
// -32768 is the largest (32768).
constexpr std::uint32_t AxisMagnitude(std::int16_t value) {
  return value < 0 ? static_cast<std::uint32_t>(-static_cast<std::int32_t>(value))
                   : static_cast<std::uint32_t>(value);
}

// The axis value of larger magnitude; on equal magnitudes `current` stays.
constexpr std::int16_t StrongerAxis(std::int16_t current, std::int16_t other) {
  return AxisMagnitude(other) > AxisMagnitude(current) ? other : current;
}

// Merges `other` into `into`: buttons ORed, each trigger the larger, each of
// the four stick axes the one of larger magnitude (ties keep `into`).
void MergeGamepad(X_INPUT_GAMEPAD& into, const X_INPUT_GAMEPAD& other);

}  // namespace qel::input
