#pragma once

// The host pointer operations of the keyboard-and-mouse driver, behind one
// interface so that tests can stand in for the host.

#include <cstdint>
#include <memory>

namespace qel::ui {
class Window;
}  // namespace qel::ui

namespace qel::input::mnk {

class PointerControl {
 public:
  enum class Button { kLeft, kRight, kMiddle };

  virtual ~PointerControl() = default;

  // Whether the host swaps the left and right buttons between the physical
  // buttons and the clicks windows receive. Any thread.
  virtual bool AreButtonsSwapped() = 0;
  // Whether a physical button is down now, also outside the window. Any
  // thread.
  virtual bool IsButtonDown(Button button) = 0;
  // Puts the pointer at a client-area point of the window; nothing when the
  // window has no host window. UI thread.
  virtual void MoveTo(ui::Window& window, std::int32_t x, std::int32_t y) = 0;
};

// This host's pointer (SDL, over X11).
std::unique_ptr<PointerControl> CreateHostPointerControl();

}  // namespace qel::input::mnk
