#pragma once

// The silent driver, always last in the default input system: it answers
// user 0 with a connected, neutral pad and no keystrokes, so user 0 always
// counts as connected, and reports every other user as not connected. It
// never contributes to the program's UI state. Stateless: any thread.

#include <cstddef>
#include <cstdint>

#include "qel/input/input_driver.h"

namespace qel::input::nop {

class NopInputDriver final : public InputDriver {
 public:
  NopInputDriver(ui::Window* window, std::size_t window_z_order)
      : InputDriver(window, window_z_order) {}

  std::uint32_t Setup() override { return 0; }
  std::uint32_t GetCapabilities(std::uint32_t user_index, std::uint32_t flags,
                                X_INPUT_CAPABILITIES* out_caps) override;
  std::uint32_t GetState(std::uint32_t user_index, X_INPUT_STATE* out_state) override;
  std::uint32_t GetStateUi(std::uint32_t user_index, X_INPUT_STATE* out_state) override;
  std::uint32_t SetState(std::uint32_t user_index, X_INPUT_VIBRATION* vibration) override;
  std::uint32_t GetKeystroke(std::uint32_t user_index, std::uint32_t flags,
                             X_INPUT_KEYSTROKE* out_keystroke) override;
};

}  // namespace qel::input::nop
