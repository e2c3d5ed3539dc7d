/*
 * Answers input queries from per-user scripted results instead of real devices. A test scripts a
 * user first, and the query methods then look that user up: an unknown one is reported as not
 * connected, a known one gets its scripted result. Output is filled just when that result is 0.
 */
#include "qel_test/scripted_input_driver.h"
#include "qel/core/status.h"

namespace qel::test {

using qel::X_ERROR_DEVICE_NOT_CONNECTED;
// Value initialization zeroes whatever the pad does not set.
input::X_INPUT_STATE MakeState(std::uint32_t packet_number, const Pad& pad) {
  input::X_INPUT_STATE state{};
  state.packet_number = packet_number;
  state.gamepad.buttons = pad.buttons;
  state.gamepad.left_trigger = pad.left_trigger;
  state.gamepad.right_trigger = pad.right_trigger;
  state.gamepad.thumb_lx = pad.lx;
  state.gamepad.thumb_ly = pad.ly;
  state.gamepad.thumb_rx = pad.rx;
  state.gamepad.thumb_ry = pad.ry;
  return state;
}

// Reverses MakeState for the gamepad part. The values are positional, so their order must match
// Pad's.
Pad PadOf(const input::X_INPUT_GAMEPAD& gamepad) {
  return {gamepad.buttons,  gamepad.left_trigger, gamepad.right_trigger, gamepad.thumb_lx,
          gamepad.thumb_ly, gamepad.thumb_rx,     gamepad.thumb_ry};
}

// Gives the plain and the UI query the same successful state. The capability, keystroke and
// vibration results are left as they were.
void ScriptedInputDriver::Connect(std::uint32_t user_index, std::uint32_t packet_number,
                                  const Pad& pad) {
  User& u = user(user_index);
  u.state_result = 0;
  u.state = MakeState(packet_number, pad);
  u.ui_result = 0;
  u.ui_state = u.state;
}

std::uint32_t ScriptedInputDriver::Setup() {
  ++setup_calls_;
  return setup_status_;
}

std::uint32_t ScriptedInputDriver::GetCapabilities(std::uint32_t user_index,
                                                   std::uint32_t /*flags*/,
                                                   input::X_INPUT_CAPABILITIES* out_caps) {
  const User* u = Find(user_index);
  if (!u) return X_ERROR_DEVICE_NOT_CONNECTED;
  // The type is the one field written; the caller's other fields keep their values.
  if (u->caps_result == 0 && out_caps) out_caps->type = u->caps_type;
  return u->caps_result;
}

std::uint32_t ScriptedInputDriver::GetState(std::uint32_t user_index,
                                            input::X_INPUT_STATE* out_state) {
  const User* u = Find(user_index);
  if (!u) return X_ERROR_DEVICE_NOT_CONNECTED;
  if (u->state_result == 0 && out_state) *out_state = u->state;
  return u->state_result;
}

std::uint32_t ScriptedInputDriver::GetStateUi(std::uint32_t user_index,
                                              input::X_INPUT_STATE* out_state) {
  const User* u = Find(user_index);
  if (!u) return X_ERROR_DEVICE_NOT_CONNECTED;
  if (u->ui_result == 0 && out_state) *out_state = u->ui_state;
  return u->ui_result;
}

std::uint32_t ScriptedInputDriver::SetState(std::uint32_t user_index,
                                            input::X_INPUT_VIBRATION* vibration) {
  // Recorded before the lookup, so calls for unknown users show up as well. The vibration pointer
  // must not be null.
  vibrations_.push_back({user_index, vibration->left_motor_speed, vibration->right_motor_speed});
  const User* u = Find(user_index);
  return u ? u->set_state_result : X_ERROR_DEVICE_NOT_CONNECTED;
}

std::uint32_t ScriptedInputDriver::GetKeystroke(std::uint32_t user_index, std::uint32_t /*flags*/,
                                                input::X_INPUT_KEYSTROKE* out_keystroke) {
  // Counts calls for unknown users too.
  ++keystroke_calls_;
  const User* u = Find(user_index);
  if (!u) return X_ERROR_DEVICE_NOT_CONNECTED;
  if (u->keystroke_result == 0 && out_keystroke) *out_keystroke = u->keystroke;
  return u->keystroke_result;
}

}  // namespace qel::test
