// The pointer through SDL. X11 applies the user's button mapping before SDL
// sees a button, so SDL's buttons are already the logical ones: the host
// never reports them swapped, and the global state names the buttons that
// give logical clicks.

#include <SDL2/SDL.h>

#include "input/mnk/pointer_control.h"
#include "qel/ui/window.h"

namespace qel::input::mnk {
namespace {

class SdlPointerControl final : public PointerControl {
 public:
  bool AreButtonsSwapped() override { return false; }

  bool IsButtonDown(Button button) override {
    const Uint32 state = SDL_GetGlobalMouseState(nullptr, nullptr);
    switch (button) {
      case Button::kLeft:
        return state & SDL_BUTTON_LMASK;
      case Button::kRight:
        return state & SDL_BUTTON_RMASK;
      case Button::kMiddle:
        return state & SDL_BUTTON_MMASK;
    }
    return false;
  }

  void MoveTo(ui::Window& window, std::int32_t x, std::int32_t y) override {
    // On this host a window's native handle is its SDL window.
    if (auto* sdl_window = static_cast<SDL_Window*>(window.GetNativeWindowHandle())) {
      SDL_WarpMouseInWindow(sdl_window, x, y);
    }
  }
};

}  // namespace

std::unique_ptr<PointerControl> CreateHostPointerControl() {
  return std::make_unique<SdlPointerControl>();
}

}  // namespace qel::input::mnk
