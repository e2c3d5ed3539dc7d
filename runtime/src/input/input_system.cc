// The input system: the driver list, its merge and first-answer rules, the
// menu chord, the active callback, vibration filtering and the program's UI
// pad; and the default input system the application's factory builds.

#include "qel/input/input_system.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "input/menu_chord.h"
#include "input/nop/nop_input_driver.h"
#include "qel/core/cvar.h"
#include "qel/ui/ui_event.h"
#include "qel/ui/window_listener.h"

QEL_DEFINE_STRING(input_backend, "xinput", "Input", "Input backend: sdl, xinput")
    .allowed({"sdl", "xinput"});
QEL_DEFINE_BOOL(guide_button, false, "Input", "Enable guide button pass-through");
QEL_DEFINE_STRING(menu_chord, "rb+start", "Input",
                  "Controller chord that toggles the settings menu. Buttons joined by '+': a, b, "
                  "x, y, lb, rb, l3, r3, back, start, dpad_up, dpad_down, dpad_left, dpad_right. "
                  "Empty disables the chord.");
QEL_DEFINE_BOOL(hid_rumble_enabled, true, "Input", "Enable controller vibration");
QEL_DEFINE_UINT32(hid_rumble_min_motor_speed, 4096, "Input",
                  "Minimum XInput motor speed forwarded to host controllers")
    .range(0, 65535);

namespace qel::input {

InputSystem::InputSystem(ui::Window* window) : window_(window) {}

InputSystem::~InputSystem() = default;

std::uint32_t InputSystem::Setup() { return 0; }

void InputSystem::Shutdown() {
  if (window_) {
    ui::UIEvent e(window_);
    for (const auto& driver : drivers_) {
      if (auto* listener = dynamic_cast<ui::WindowListener*>(driver.get())) {
        listener->OnClosing(e);
      }
    }
    window_ = nullptr;
  }
  drivers_.clear();
}

void InputSystem::AddDriver(std::unique_ptr<InputDriver> driver) {
  drivers_.push_back(std::move(driver));
}

void InputSystem::AttachWindow(ui::Window* window) {
  window_ = window;
  for (const auto& driver : drivers_) driver->OnWindowAvailable(window);
}

void InputSystem::SetActiveCallback(ActiveCallback callback) {
  active_callback_ = std::move(callback);
  for (const auto& driver : drivers_) driver->set_is_active_callback(active_callback_);
}

void InputSystem::SetMenuChordCallback(MenuChordCallback callback) {
  menu_chord_callback_ = std::move(callback);
}

namespace {

// The result when no driver stopped the search.
std::uint32_t NoAnswerResult(bool any_other_than_not_connected) {
  return any_other_than_not_connected ? X_ERROR_EMPTY : X_ERROR_DEVICE_NOT_CONNECTED;
}

}  // namespace

std::uint32_t InputSystem::GetCapabilities(std::uint32_t user_index, std::uint32_t flags,
                                           X_INPUT_CAPABILITIES* out_caps) {
  if (drivers_.empty()) return X_ERROR_DEVICE_NOT_CONNECTED;
  bool any_other = false;
  for (const auto& driver : drivers_) {
    const std::uint32_t result = driver->GetCapabilities(user_index, flags, out_caps);
    if (result == 0) return 0;
    any_other |= result != X_ERROR_DEVICE_NOT_CONNECTED;
  }
  return NoAnswerResult(any_other);
}

std::uint32_t InputSystem::SetState(std::uint32_t user_index, X_INPUT_VIBRATION* vibration) {
  if (!vibration) return X_ERROR_BAD_ARGUMENTS;
  if (drivers_.empty()) return X_ERROR_DEVICE_NOT_CONNECTED;
  // The drivers get a filtered copy: weak speeds that host motors cannot
  // turn at are dropped, and the guest's record stays as the guest wrote it.
  X_INPUT_VIBRATION filtered{};
  if (QEL_FLAG(hid_rumble_enabled)) {
    const std::uint32_t minimum = QEL_FLAG(hid_rumble_min_motor_speed);
    auto filter = [minimum](std::uint16_t speed) -> std::uint16_t {
      return speed < minimum ? 0 : speed;
    };
    filtered.left_motor_speed = filter(vibration->left_motor_speed);
    filtered.right_motor_speed = filter(vibration->right_motor_speed);
  }
  bool any_other = false;
  for (const auto& driver : drivers_) {
    X_INPUT_VIBRATION copy = filtered;
    const std::uint32_t result = driver->SetState(user_index, &copy);
    if (result == 0) return 0;
    any_other |= result != X_ERROR_DEVICE_NOT_CONNECTED;
  }
  return NoAnswerResult(any_other);
}

std::uint32_t InputSystem::GetKeystroke(std::uint32_t user_index, std::uint32_t flags,
                                        X_INPUT_KEYSTROKE* out_keystroke) {
  if (drivers_.empty()) return X_ERROR_DEVICE_NOT_CONNECTED;
  bool any_other = false;
  for (const auto& driver : drivers_) {
    const std::uint32_t result = driver->GetKeystroke(user_index, flags, out_keystroke);
    // A connected pad with no keystroke waiting ends the search too.
    if (result == 0 || result == X_ERROR_EMPTY) return result;
    any_other |= result != X_ERROR_DEVICE_NOT_CONNECTED;
  }
  return NoAnswerResult(any_other);
}

std::uint32_t InputSystem::GetState(std::uint32_t user_index, X_INPUT_STATE* out_state) {
  if (drivers_.empty()) return X_ERROR_DEVICE_NOT_CONNECTED;
  X_INPUT_STATE merged{};
  bool answered = false;
  bool any_other = false;
  for (const auto& driver : drivers_) {
    X_INPUT_STATE scratch{};
    const std::uint32_t result = driver->GetState(user_index, &scratch);
    if (result != 0) {
      any_other |= result != X_ERROR_DEVICE_NOT_CONNECTED;
      continue;
    }
    if (!answered) {
      merged = scratch;
      answered = true;
      continue;
    }
    merged.packet_number = std::max(merged.packet_number.get(), scratch.packet_number.get());
    MergeGamepad(merged.gamepad, scratch.gamepad);
  }
  if (!answered) return NoAnswerResult(any_other);

  // The chord sees the buttons before the active callback clears them, so it
  // still opens the menu while the program holds the input.
  TestMenuChord(merged.gamepad.buttons);
  if (active_callback_ && !active_callback_()) {
    const std::uint32_t packet_number = merged.packet_number;
    merged = {};
    merged.packet_number = packet_number;
  }
  if (out_state) *out_state = merged;
  return 0;
}

void InputSystem::TestMenuChord(std::uint16_t buttons) {
  // Parsed at every poll, so a changed setting applies at the next one.
  const std::uint16_t mask = internal::ParseMenuChord(QEL_FLAG(menu_chord).get());
  const bool held = mask != 0 && (buttons & mask) == mask;
  // One latch for every user index: a poll of any pad without the chord
  // re-arms it.
  const bool was_held = chord_latch_.exchange(held);
  if (held && !was_held && menu_chord_callback_) menu_chord_callback_();
}

bool InputSystem::GetUiGamepadState(X_INPUT_GAMEPAD* out_gamepad) {
  X_INPUT_GAMEPAD accumulated{};
  bool answered = false;
  for (const auto& driver : drivers_) {
    for (std::uint32_t user_index = 0; user_index < 4; ++user_index) {
      X_INPUT_STATE scratch{};
      if (driver->GetStateUi(user_index, &scratch) != 0) continue;
      answered = true;
      MergeGamepad(accumulated, scratch.gamepad);
    }
  }
  if (out_gamepad) *out_gamepad = accumulated;
  return answered;
}

namespace {

std::mutex& MakersMutex() {
  static std::mutex mutex;
  return mutex;
}

// Guarded by MakersMutex().
InputDriverMakers& Makers() {
  static InputDriverMakers makers = HostInputDriverMakers();
  return makers;
}

InputDriverMakers CurrentMakers() {
  std::lock_guard lock(MakersMutex());
  return Makers();
}

// Adds the driver when the maker exists and the driver sets up; a driver
// that fails its set-up is dropped without a message.
void AddIfSetUp(InputSystem& system, const InputDriverMaker& maker) {
  if (!maker) return;
  std::unique_ptr<InputDriver> driver = maker(nullptr, 0);
  if (driver && driver->Setup() == 0) system.AddDriver(std::move(driver));
}

}  // namespace

InputDriverMakers ReplaceInputDriverMakers(InputDriverMakers makers) {
  std::lock_guard lock(MakersMutex());
  return std::exchange(Makers(), std::move(makers));
}

std::unique_ptr<InputSystem> CreateDefaultInputSystem(bool tool_mode) {
  auto system = std::make_unique<InputSystem>(nullptr);
  if (!tool_mode) {
    const InputDriverMakers makers = CurrentMakers();
    const std::string backend = QEL_FLAG(input_backend).get();
    if (backend == "xinput") AddIfSetUp(*system, makers.xinput);
    if (backend == "sdl") AddIfSetUp(*system, makers.sdl);
    AddIfSetUp(*system, makers.mnk);
  }
  // Below the keyboard-and-mouse driver among window listeners; alone in
  // tool mode.
  system->AddDriver(std::make_unique<nop::NopInputDriver>(nullptr, tool_mode ? 0 : 1));
  return system;
}

}  // namespace qel::input
