#pragma once

// Up to four controllers through the host's XInput library, loaded at set-up
// (xinput_library.h). It converts between the library's records and the
// guest's, passes vibration on, forwards the library's keystrokes, and stops
// asking about a slot for 1100 ms after the library reported it as not
// connected, so games polling every slot every frame cost a table read.
//
// No lock: the library may be called from several guest threads at once.
// The back-off table belongs to the process, as the library's slots do;
// racing polls can only shift the next retry of a slot.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "input/xinput/xinput_library.h"
#include "qel/input/input_driver.h"

namespace qel::input::xinput {

class XinputInputDriver final : public InputDriver {
 public:
  // Host milliseconds, for the back-off.
  using HostClock = std::function<std::uint64_t()>;

  XinputInputDriver(ui::Window* window, std::size_t window_z_order);
  XinputInputDriver(ui::Window* window, std::size_t window_z_order, XInputLoader loader,
                    HostClock clock);
  // Frees the library.
  ~XinputInputDriver() override;

  // 0; 0xC0000135 when the library does not load, 0xC000007A when one of
  // the state, capability, keystroke or vibration functions is missing.
  std::uint32_t Setup() override;
  std::uint32_t GetCapabilities(std::uint32_t user_index, std::uint32_t flags,
                                X_INPUT_CAPABILITIES* out_caps) override;
  std::uint32_t GetState(std::uint32_t user_index, X_INPUT_STATE* out_state) override;
  std::uint32_t SetState(std::uint32_t user_index, X_INPUT_VIBRATION* vibration) override;
  std::uint32_t GetKeystroke(std::uint32_t user_index, std::uint32_t flags,
                             X_INPUT_KEYSTROKE* out_keystroke) override;

 private:
  // 160 for a user index above 3, 1167 while the slot backs off, else 0.
  std::uint32_t CheckBackoff(std::uint32_t user_index);
  std::uint32_t NoteResult(std::uint32_t user_index, std::uint32_t result);

  XInputLoader loader_;
  HostClock clock_;
  std::optional<XInputLibrary> library_;
};

namespace internal {
// Forgets every slot's back-off (tests with their own clocks).
void ResetXInputBackoff();
}  // namespace internal

}  // namespace qel::input::xinput
