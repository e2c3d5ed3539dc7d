#pragma once

// A game controller that exists only in SDL (a virtual joystick with every
// controller button and axis), for tests of the SDL-based input drivers. The
// test sets its buttons and axes, which SDL takes up at its next joystick
// update, and sees the rumble SDL asks of it. Holds SDL's joystick subsystem
// while it lives. Any thread may read the rumbles.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct _SDL_Joystick;

namespace qel::test {

class VirtualGamepad {
 public:
  struct Rumble {
    std::uint16_t low;
    std::uint16_t high;
    bool operator==(const Rumble&) const = default;
  };

  explicit VirtualGamepad(std::string name = "Virtual Gamepad");
  ~VirtualGamepad();
  VirtualGamepad(const VirtualGamepad&) = delete;
  VirtualGamepad& operator=(const VirtualGamepad&) = delete;

  // Attached; otherwise error() says why.
  bool ok() const { return joystick_ != nullptr; }
  const std::string& error() const { return error_; }
  std::int32_t instance_id() const;
  int player_index() const;
  void SetPlayerIndex(int player_index);

  // SDL's controller button and axis numbers.
  void SetButton(int button, bool down);
  void SetAxis(int axis, std::int16_t value);
  // Unplugs the pad now (the destructor does nothing more).
  void Detach();

  std::vector<Rumble> rumbles() const;

 private:
  static int OnRumble(void* userdata, std::uint16_t low, std::uint16_t high);

  std::string name_;
  std::string error_;
  bool joystick_subsystem_ = false;
  _SDL_Joystick* joystick_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<Rumble> rumbles_;  // guarded by mutex_
};

}  // namespace qel::test
