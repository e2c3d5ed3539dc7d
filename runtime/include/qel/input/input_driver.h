#pragma once

// The base of every input driver: one kind of controller source that the
// input system asks for user indexes 0 to 3 (input_system.h).
//
// The records are the guest's (input_records.h), in guest byte order; a
// state record handed to GetState or GetStateUi is cleared by the input
// system first, capability and keystroke records are the guest's own buffers
// and are not. Record pointers may be null where an operation says so.
// Results are the console's error numbers (0, 160, 1167, 1627, 4306).
//
// The input system owns its drivers. It calls the queries on whichever guest
// or program thread polls, possibly several at once: each driver guards its
// own state. OnWindowAvailable and set_is_active_callback come during
// start-up, before the game polls.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

#include "qel/input/input_records.h"

namespace qel::ui {
class Window;
}  // namespace qel::ui

namespace qel::input {

class InputDriver {
 public:
  // Tells whether guest input is active; drivers ask it on every poll.
  using ActiveCallback = std::function<bool()>;

  virtual ~InputDriver() = default;
  InputDriver(const InputDriver&) = delete;
  InputDriver& operator=(const InputDriver&) = delete;

  // 0 when the driver is usable.
  virtual std::uint32_t Setup() = 0;
  virtual std::uint32_t GetCapabilities(std::uint32_t user_index, std::uint32_t flags,
                                        X_INPUT_CAPABILITIES* out_caps) = 0;
  virtual std::uint32_t GetState(std::uint32_t user_index, X_INPUT_STATE* out_state) = 0;
  // The state for the program's own interface, answered also while the
  // active callback says no (or not at all). Defaults to GetState.
  virtual std::uint32_t GetStateUi(std::uint32_t user_index, X_INPUT_STATE* out_state) {
    return GetState(user_index, out_state);
  }
  virtual std::uint32_t SetState(std::uint32_t user_index, X_INPUT_VIBRATION* vibration) = 0;
  virtual std::uint32_t GetKeystroke(std::uint32_t user_index, std::uint32_t flags,
                                     X_INPUT_KEYSTROKE* out_keystroke) = 0;
  // The game window became available (UI thread).
  virtual void OnWindowAvailable(ui::Window* /*window*/) {}

  void set_is_active_callback(ActiveCallback callback) {
    is_active_callback_ = std::move(callback);
  }

  ui::Window* window() const { return window_; }
  // The order in which a driver that listens to window input registers with
  // the window, higher first.
  std::size_t window_z_order() const { return window_z_order_; }

 protected:
  InputDriver(ui::Window* window, std::size_t window_z_order)
      : window_(window), window_z_order_(window_z_order) {}

  // True without a callback.
  bool is_active() const { return !is_active_callback_ || is_active_callback_(); }

 private:
  ui::Window* window_;
  std::size_t window_z_order_;
  ActiveCallback is_active_callback_;
};

}  // namespace qel::input
