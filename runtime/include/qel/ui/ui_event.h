#pragma once

// The event records a window hands to its listeners (window.h).
//
// Events live on the stack of the window call that sends them and are valid
// only during the listener call. Input events carry a handled flag: the first
// input listener that sets it stops the event's propagation to listeners of
// lower z-order. UI thread only.

#include <cstdint>
#include <filesystem>
#include <utility>

#include "qel/ui/virtual_key.h"

namespace qel::ui {

class Window;

class UIEvent {
 public:
  explicit UIEvent(Window* target = nullptr) : target_(target) {}
  virtual ~UIEvent() = default;

  Window* target() const { return target_; }

 private:
  Window* target_;
};

// Life-cycle events. is_initial_setup is true when Window::Open sends the
// event as part of the opening sequence rather than for a change.
class UISetupEvent : public UIEvent {
 public:
  explicit UISetupEvent(Window* target = nullptr, bool is_initial_setup = false)
      : UIEvent(target), is_initial_setup_(is_initial_setup) {}

  bool is_initial_setup() const { return is_initial_setup_; }

 private:
  bool is_initial_setup_;
};

class MonitorUpdateEvent : public UISetupEvent {
 public:
  MonitorUpdateEvent(Window* target, bool old_monitor_potentially_disconnected,
                     bool is_initial_setup = false)
      : UISetupEvent(target, is_initial_setup),
        old_monitor_potentially_disconnected_(old_monitor_potentially_disconnected) {}

  bool old_monitor_potentially_disconnected() const {
    return old_monitor_potentially_disconnected_;
  }

 private:
  bool old_monitor_potentially_disconnected_;
};

class KeyEvent : public UIEvent {
 public:
  KeyEvent(Window* target, VirtualKey virtual_key, std::int32_t repeat_count, bool prev_state,
           bool is_shift_pressed, bool is_ctrl_pressed, bool is_alt_pressed,
           bool is_super_pressed)
      : UIEvent(target),
        virtual_key_(virtual_key),
        repeat_count_(repeat_count),
        prev_state_(prev_state),
        is_shift_pressed_(is_shift_pressed),
        is_ctrl_pressed_(is_ctrl_pressed),
        is_alt_pressed_(is_alt_pressed),
        is_super_pressed_(is_super_pressed) {}

  bool is_handled() const { return handled_; }
  void set_handled(bool handled) { handled_ = handled; }

  // For character events, the UTF-16 code unit instead of a key code.
  VirtualKey virtual_key() const { return virtual_key_; }
  std::int32_t repeat_count() const { return repeat_count_; }
  // The key was already down: an auto-repeat.
  bool prev_state() const { return prev_state_; }
  bool is_shift_pressed() const { return is_shift_pressed_; }
  bool is_ctrl_pressed() const { return is_ctrl_pressed_; }
  bool is_alt_pressed() const { return is_alt_pressed_; }
  bool is_super_pressed() const { return is_super_pressed_; }

 private:
  bool handled_ = false;
  VirtualKey virtual_key_;
  std::int32_t repeat_count_;
  bool prev_state_;
  bool is_shift_pressed_;
  bool is_ctrl_pressed_;
  bool is_alt_pressed_;
  bool is_super_pressed_;
};

class MouseEvent : public UIEvent {
 public:
  enum class Button : std::int32_t {
    kNone = 0,
    kLeft = 1,
    kRight = 2,
    kMiddle = 3,
    kX1 = 4,
    kX2 = 5,
  };

  // Positions in client-area physical pixels; scroll in wheel units of 120
  // per notch.
  MouseEvent(Window* target, Button button, std::int32_t x, std::int32_t y,
             std::int32_t scroll_x = 0, std::int32_t scroll_y = 0)
      : UIEvent(target), button_(button), x_(x), y_(y), scroll_x_(scroll_x), scroll_y_(scroll_y) {}

  bool is_handled() const { return handled_; }
  void set_handled(bool handled) { handled_ = handled; }

  Button button() const { return button_; }
  std::int32_t x() const { return x_; }
  std::int32_t y() const { return y_; }
  std::int32_t scroll_x() const { return scroll_x_; }
  std::int32_t scroll_y() const { return scroll_y_; }

 private:
  bool handled_ = false;
  Button button_;
  std::int32_t x_;
  std::int32_t y_;
  std::int32_t scroll_x_;
  std::int32_t scroll_y_;
};

class TouchEvent : public UIEvent {
 public:
  enum class Action : std::int32_t {
    kDown = 0,
    kUp = 1,
    kCancel = 2,
    kMove = 3,
  };

  TouchEvent(Window* target, std::int32_t touch_id, Action action, float x, float y)
      : UIEvent(target), touch_id_(touch_id), action_(action), x_(x), y_(y) {}

  bool is_handled() const { return handled_; }
  void set_handled(bool handled) { handled_ = handled; }

  std::int32_t touch_id() const { return touch_id_; }
  Action action() const { return action_; }
  float x() const { return x_; }
  float y() const { return y_; }

 private:
  bool handled_ = false;
  std::int32_t touch_id_;
  Action action_;
  float x_;
  float y_;
};

class FileDropEvent : public UIEvent {
 public:
  FileDropEvent(Window* target, std::filesystem::path path)
      : UIEvent(target), path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace qel::ui
