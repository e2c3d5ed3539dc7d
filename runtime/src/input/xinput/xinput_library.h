#pragma once

// The host's XInput library as the XInput driver sees it: its records and
// the functions the driver looks up, handed over as one table by a loader.
//
// The records have the fields, widths and order of the guest records
// (qel/input/input_records.h) in the host's byte order (little-endian). A
// table keeps its library loaded while any copy of it lives; dropping the
// last one frees the library. The functions may be called from several
// threads at once.
//
// On this host the library is a layer of our own over SDL's game
// controllers (xinput_sdl.cc): slot n is the controller with player index n.

#include <cstdint>
#include <functional>
#include <optional>

namespace qel::input::xinput {

struct XInputGamepad {
  std::uint16_t buttons;
  std::uint8_t left_trigger;
  std::uint8_t right_trigger;
  std::int16_t thumb_lx;
  std::int16_t thumb_ly;
  std::int16_t thumb_rx;
  std::int16_t thumb_ry;
};
static_assert(sizeof(XInputGamepad) == 12);

struct XInputState {
  std::uint32_t packet_number;
  XInputGamepad gamepad;
};
static_assert(sizeof(XInputState) == 16);

struct XInputVibration {
  std::uint16_t left_motor_speed;
  std::uint16_t right_motor_speed;
};
static_assert(sizeof(XInputVibration) == 4);

struct XInputCapabilities {
  std::uint8_t type;
  std::uint8_t sub_type;
  std::uint16_t flags;
  XInputGamepad gamepad;
  XInputVibration vibration;
};
static_assert(sizeof(XInputCapabilities) == 20);

struct XInputKeystroke {
  std::uint16_t virtual_key;
  std::uint16_t unicode;
  std::uint16_t flags;
  std::uint8_t user_index;
  std::uint8_t hid_code;
};
static_assert(sizeof(XInputKeystroke) == 8);

// The library's functions, by the names the driver looks them up with;
// results are the console's error numbers. An empty entry is a function the
// library does not export.
struct XInputLibrary {
  // "XInputGetCapabilities"
  std::function<std::uint32_t(std::uint32_t user_index, std::uint32_t flags,
                              XInputCapabilities* capabilities)>
      get_capabilities;
  // "XInputGetState"
  std::function<std::uint32_t(std::uint32_t user_index, XInputState* state)> get_state;
  // The export with ordinal 100: XInputGetState with the guide button.
  std::function<std::uint32_t(std::uint32_t user_index, XInputState* state)> get_state_ex;
  // "XInputGetKeystroke"; user index 255 asks every slot.
  std::function<std::uint32_t(std::uint32_t user_index, std::uint32_t reserved,
                              XInputKeystroke* keystroke)>
      get_keystroke;
  // "XInputSetState"; the motors keep the speeds until the next call.
  std::function<std::uint32_t(std::uint32_t user_index, XInputVibration* vibration)> set_state;
  // "XInputEnable"
  std::function<void(bool enable)> enable;
};

// Loads the library; none when it cannot be loaded.
using XInputLoader = std::function<std::optional<XInputLibrary>()>;

// This host's library, over SDL's game controllers; none when SDL's
// game-controller subsystem does not start.
std::optional<XInputLibrary> LoadXInputLibrary();

}  // namespace qel::input::xinput
