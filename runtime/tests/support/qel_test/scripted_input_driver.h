#pragma once

// An input driver that answers what the test scripted, per user index, and
// records what reached it: for tests of the input system, its factory and
// the XAM input exports. Host-order pads are built with Pad() and turned into
// the guest records the drivers exchange. The test's thread only (or its
// threads one at a time).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qel/core/status.h"
#include "qel/input/input_driver.h"
#include "qel/input/input_records.h"

namespace qel::test {

// A pad in host order, for scripting and for reading records back.
struct Pad {
  std::uint16_t buttons = 0;
  std::uint8_t left_trigger = 0;
  std::uint8_t right_trigger = 0;
  std::int16_t lx = 0;
  std::int16_t ly = 0;
  std::int16_t rx = 0;
  std::int16_t ry = 0;

  bool operator==(const Pad&) const = default;
};

input::X_INPUT_STATE MakeState(std::uint32_t packet_number, const Pad& pad);
Pad PadOf(const input::X_INPUT_GAMEPAD& gamepad);

class ScriptedInputDriver : public input::InputDriver {
 public:
  // What one user index answers; every result starts as "not connected".
  struct User {
    std::uint32_t state_result = qel::X_ERROR_DEVICE_NOT_CONNECTED;
    input::X_INPUT_STATE state{};  // copied into the record on 0
    std::uint32_t ui_result = qel::X_ERROR_DEVICE_NOT_CONNECTED;
    input::X_INPUT_STATE ui_state{};
    std::uint32_t caps_result = qel::X_ERROR_DEVICE_NOT_CONNECTED;
    std::uint8_t caps_type = 1;  // written on 0, with all else as it was
    std::uint32_t set_state_result = qel::X_ERROR_DEVICE_NOT_CONNECTED;
    std::uint32_t keystroke_result = qel::X_ERROR_DEVICE_NOT_CONNECTED;
    input::X_INPUT_KEYSTROKE keystroke{};  // copied on 0
  };

  struct Vibration {
    std::uint32_t user_index;
    std::uint16_t left;
    std::uint16_t right;
  };

  explicit ScriptedInputDriver(std::string name, std::uint32_t setup_status = 0,
                               ui::Window* window = nullptr, std::size_t window_z_order = 0)
      : InputDriver(window, window_z_order), name_(std::move(name)), setup_status_(setup_status) {}

  const std::string& name() const { return name_; }
  // User indexes above 3 always answer 1167.
  User& user(std::uint32_t user_index) { return users_.at(user_index); }
  // Scripts user `user_index` as connected with this state (also for the UI).
  void Connect(std::uint32_t user_index, std::uint32_t packet_number, const Pad& pad);

  int setup_calls() const { return setup_calls_; }
  int keystroke_calls() const { return keystroke_calls_; }
  const std::vector<Vibration>& vibrations() const { return vibrations_; }
  const std::vector<ui::Window*>& windows() const { return windows_; }
  // The active callback as the input system last handed it (true without).
  bool active() const { return is_active(); }

  std::uint32_t Setup() override;
  std::uint32_t GetCapabilities(std::uint32_t user_index, std::uint32_t flags,
                                input::X_INPUT_CAPABILITIES* out_caps) override;
  std::uint32_t GetState(std::uint32_t user_index, input::X_INPUT_STATE* out_state) override;
  std::uint32_t GetStateUi(std::uint32_t user_index, input::X_INPUT_STATE* out_state) override;
  std::uint32_t SetState(std::uint32_t user_index, input::X_INPUT_VIBRATION* vibration) override;
  std::uint32_t GetKeystroke(std::uint32_t user_index, std::uint32_t flags,
                             input::X_INPUT_KEYSTROKE* out_keystroke) override;
  void OnWindowAvailable(ui::Window* window) override { windows_.push_back(window); }

 private:
  const User* Find(std::uint32_t user_index) const {
    return user_index < users_.size() ? &users_[user_index] : nullptr;
  }

  std::string name_;
  std::uint32_t setup_status_;
  std::array<User, 4> users_{};
  int setup_calls_ = 0;
  int keystroke_calls_ = 0;
  std::vector<Vibration> vibrations_;
  std::vector<ui::Window*> windows_;
};

}  // namespace qel::test
