#pragma once

// The runtime's one object for controller input.
//
// The input system owns an ordered list of drivers (input_driver.h): the
// chosen controller driver, the keyboard-and-mouse driver and the silent
// driver, which always answers user 0 with a neutral pad. State queries merge
// the answers of every driver; capability, vibration and keystroke requests
// take the first driver's answer. On top it tests the menu chord, applies the
// program's input-is-active callback, filters vibration through the rumble
// settings and gives the program a merged pad for its own interface.
//
// The runtime creates it through its input factory (CreateDefaultInputSystem)
// and owns it; the XAM input exports reach it through the kernel state; the
// program attaches the game window and installs its callbacks on the UI
// thread right after the runtime's set-up. The system has no lock of its own:
// the queries run on whichever thread polls, each driver guards its own
// state, and the driver list, window and callbacks change only during
// start-up and Shutdown.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "qel/core/input_system_interface.h"
#include "qel/input/input_driver.h"
#include "qel/input/input_records.h"

namespace qel::ui {
class Window;
}  // namespace qel::ui

namespace qel::input {

class InputSystem : public system::IInputSystem {
 public:
  using ActiveCallback = InputDriver::ActiveCallback;
  using MenuChordCallback = std::function<void()>;

  explicit InputSystem(ui::Window* window);
  ~InputSystem() override;
  InputSystem(const InputSystem&) = delete;
  InputSystem& operator=(const InputSystem&) = delete;

  // Always 0.
  std::uint32_t Setup() override;
  // Sends OnClosing for the attached window to every driver that is a
  // window listener, forgets the window and destroys every driver. The
  // callbacks stay.
  void Shutdown() override;

  void AddDriver(std::unique_ptr<InputDriver> driver);
  const std::vector<std::unique_ptr<InputDriver>>& drivers() const { return drivers_; }

  ui::Window* window() const { return window_; }
  // Stores the window and hands it to every driver, in list order.
  void AttachWindow(ui::Window* window);
  // Hands a copy to every driver now in the list (later ones get none).
  void SetActiveCallback(ActiveCallback callback);
  // Called on the polling thread when the menu chord goes down.
  void SetMenuChordCallback(MenuChordCallback callback);

  // First answer wins: 0 from the first driver that answers 0; otherwise
  // 4306 when any driver answered something but 1167, else 1167.
  std::uint32_t GetCapabilities(std::uint32_t user_index, std::uint32_t flags,
                                X_INPUT_CAPABILITIES* out_caps);
  // 160 for a null record; the drivers get the record filtered by the
  // rumble settings, the guest's record stays as it is.
  std::uint32_t SetState(std::uint32_t user_index, X_INPUT_VIBRATION* vibration);
  // Ends at the first driver that answers 0 or 4306.
  std::uint32_t GetKeystroke(std::uint32_t user_index, std::uint32_t flags,
                             X_INPUT_KEYSTROKE* out_keystroke);
  // The merged state of every driver that answers; the menu chord test and
  // the active callback apply. The record may be null.
  std::uint32_t GetState(std::uint32_t user_index, X_INPUT_STATE* out_state);
  // The merged pad of every driver and user index for the program's
  // interface, without chord or active callback; all zero when nothing
  // answered. The record may be null. True when any driver answered.
  bool GetUiGamepadState(X_INPUT_GAMEPAD* out_gamepad);

 private:
  void TestMenuChord(std::uint16_t buttons);

  ui::Window* window_;
  std::vector<std::unique_ptr<InputDriver>> drivers_;
  ActiveCallback active_callback_;
  MenuChordCallback menu_chord_callback_;
  // The chord was held at the last successful poll of any user index.
  std::atomic<bool> chord_latch_{false};
};

// Makes the drivers of the default input system: a window (null from the
// factory) and the driver's window z-order.
using InputDriverMaker =
    std::function<std::unique_ptr<InputDriver>(ui::Window* window, std::size_t window_z_order)>;

// The host's controller and keyboard-and-mouse drivers for the factory. An
// empty maker stands for a driver this host does not have.
struct InputDriverMakers {
  InputDriverMaker xinput;
  InputDriverMaker sdl;
  InputDriverMaker mnk;
};

// The makers the factory uses: the host's own unless replaced. Replacing
// returns the previous table; tests put scripted drivers in it. Any thread.
InputDriverMakers ReplaceInputDriverMakers(InputDriverMakers makers);
InputDriverMakers HostInputDriverMakers();

// The application's input factory. Outside tool mode: the controller driver
// chosen by input_backend, then the keyboard-and-mouse driver, each kept
// only when its Setup returns 0; always the silent driver last (its Setup is
// not called), at z-order 1, or 0 in tool mode, where it is the only one.
std::unique_ptr<InputSystem> CreateDefaultInputSystem(bool tool_mode);

}  // namespace qel::input
