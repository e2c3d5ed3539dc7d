/*
 * Gives user 0 an idle pad without reading a device. Each query checks only its arguments and
 * returns a fixed answer, so calls can come in any order and none affects a later one.
 */
#include "input/nop/nop_input_driver.h"

#include <cstring>

namespace qel::input::nop {

std::uint32_t NopInputDriver::GetCapabilities(std::uint32_t user_index, std::uint32_t /*flags*/,
                                              X_INPUT_CAPABILITIES* out_caps) {
  if (user_index != 0) return X_ERROR_DEVICE_NOT_CONNECTED;
  // A null record is accepted: user 0 still gets success, with nothing written.
  if (!out_caps) return 0;
  out_caps->type = kDeviceTypeGamepad;
  out_caps->sub_type = kDeviceSubtypeGamepad;
  out_caps->flags = 0;
  // Full-scale values state which bits and ranges the pad supports; they are not a reading of its
  // controls.
  out_caps->gamepad.buttons = 0xFFFF;
  out_caps->gamepad.left_trigger = 0xFF;
  out_caps->gamepad.right_trigger = 0xFF;
  out_caps->gamepad.thumb_lx = 0x7FFF;
  out_caps->gamepad.thumb_ly = 0x7FFF;
  out_caps->gamepad.thumb_rx = 0x7FFF;
  out_caps->gamepad.thumb_ry = 0x7FFF;
  out_caps->vibration.left_motor_speed = 0xFFFF;
  out_caps->vibration.right_motor_speed = 0xFFFF;
  return 0;
}

std::uint32_t NopInputDriver::GetState(std::uint32_t user_index, X_INPUT_STATE* out_state) {
  if (user_index != 0) return X_ERROR_DEVICE_NOT_CONNECTED;
  // The packet number is zeroed too, so a caller comparing packets sees no change between polls.
  if (out_state) std::memset(out_state, 0, sizeof(*out_state));
  return 0;
}

std::uint32_t NopInputDriver::GetStateUi(std::uint32_t /*user_index*/,
                                         X_INPUT_STATE* /*out_state*/) {
  return X_ERROR_DEVICE_NOT_CONNECTED;
}

std::uint32_t NopInputDriver::SetState(std::uint32_t user_index,
                                       X_INPUT_VIBRATION* /*vibration*/) {
  // The speeds are dropped, yet user 0 gets success.
  return user_index == 0 ? 0 : X_ERROR_DEVICE_NOT_CONNECTED;
}

std::uint32_t NopInputDriver::GetKeystroke(std::uint32_t user_index, std::uint32_t /*flags*/,
                                           X_INPUT_KEYSTROKE* /*out_keystroke*/) {
  return user_index == 0 ? X_ERROR_EMPTY : X_ERROR_DEVICE_NOT_CONNECTED;
}

}  // namespace qel::input::nop
