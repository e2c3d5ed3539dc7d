/*
 * Answers the guest's pad calls from a table of host functions that Setup has to fill first; until
 * then these calls report "not connected". State, capability and vibration calls take one path:
 * CheckBackoff may refuse the slot, the library is called, and NoteResult stamps the slot if the
 * library found no controller. Results land in a host record and are copied to the guest's only on
 * success. Keystrokes bypass the back-off. The stamps are shared by all driver objects in the
 * process.
 */
#include "input/xinput/xinput_input_driver.h"

#include <array>
#include <atomic>
#include <utility>

#include "qel/core/clock.h"
#include "qel/core/cvar.h"
#include "qel/core/status.h"

QEL_DECLARE_BOOL(guide_button);

namespace qel::input::xinput {
namespace {

constexpr std::uint64_t kBackoffMs = 1100;
// The capability flag the driver never asks the library for.
constexpr std::uint32_t kCapabilityFlagCleared = 0x02;

// Host milliseconds of the last "not connected" per slot; 0 for none.
std::array<std::atomic<std::uint64_t>, 4> backoff_since{};

// Assigned field by field, not as one block, because the guest record keeps guest byte order while
// the host's is little-endian.
void CopyGamepad(const XInputGamepad& host, X_INPUT_GAMEPAD& guest) {
  guest.buttons = host.buttons;
  guest.left_trigger = host.left_trigger;
  guest.right_trigger = host.right_trigger;
  guest.thumb_lx = host.thumb_lx;
  guest.thumb_ly = host.thumb_ly;
  guest.thumb_rx = host.thumb_rx;
  guest.thumb_ry = host.thumb_ry;
}

}  // namespace

namespace internal {
// CheckBackoff takes zero as no back-off, so the next call for each slot reaches the library
// again.
void ResetXInputBackoff() {
  for (auto& since : backoff_since) since.store(0);
}
}  // namespace internal

XinputInputDriver::XinputInputDriver(ui::Window* window, std::size_t window_z_order)
    : XinputInputDriver(window, window_z_order, &LoadXInputLibrary,
                        &chrono::Clock::QueryHostUptimeMillis) {}

// Only stores the loader and clock; nothing is loaded before Setup.
XinputInputDriver::XinputInputDriver(ui::Window* window, std::size_t window_z_order,
                                     XInputLoader loader, HostClock clock)
    : InputDriver(window, window_z_order), loader_(std::move(loader)), clock_(std::move(clock)) {}

XinputInputDriver::~XinputInputDriver() = default;

// The table is kept only after the required entries are found, so a failed first set-up leaves the
// driver answering "not connected". An empty loader counts as a library that did not load.
std::uint32_t XinputInputDriver::Setup() {
  std::optional<XInputLibrary> library = loader_ ? loader_() : std::nullopt;
  if (!library) return X_STATUS_DLL_NOT_FOUND;
  // The guide-button state and the enable switch are optional exports.
  if (!library->get_capabilities || !library->get_state || !library->get_keystroke ||
      !library->set_state) {
    return X_STATUS_ENTRYPOINT_NOT_FOUND;
  }
  library_ = std::move(library);
  return 0;
}

std::uint32_t XinputInputDriver::CheckBackoff(std::uint32_t user_index) {
  // Has to come before the table access, which has four entries. NoteResult relies on this check
  // and makes none of its own.
  if (user_index > 3) return X_ERROR_BAD_ARGUMENTS;
  std::atomic<std::uint64_t>& since = backoff_since[user_index];
  // Relaxed order is enough, as the stamp guards no other data.
  const std::uint64_t stamp = since.load(std::memory_order_relaxed);
  if (stamp == 0) return 0;
  // With a stamp of 5000, a call at 6099 is refused (1099 ms) and one at 6100 goes through.
  if (clock_() - stamp < kBackoffMs) return X_ERROR_DEVICE_NOT_CONNECTED;
  // Clearing the stamp lets calls through until the library reports the slot empty again and
  // NoteResult sets a new one.
  since.store(0, std::memory_order_relaxed);
  return 0;
}

// Hands the result back unchanged so that a library call can be wrapped in it. Other errors leave
// the stamp alone.
std::uint32_t XinputInputDriver::NoteResult(std::uint32_t user_index, std::uint32_t result) {
  if (result == X_ERROR_DEVICE_NOT_CONNECTED) {
    backoff_since[user_index].store(clock_(), std::memory_order_relaxed);
  }
  return result;
}

std::uint32_t XinputInputDriver::GetCapabilities(std::uint32_t user_index, std::uint32_t flags,
                                                 X_INPUT_CAPABILITIES* out_caps) {
  if (!library_) return X_ERROR_DEVICE_NOT_CONNECTED;
  if (std::uint32_t result = CheckBackoff(user_index)) return result;
  XInputCapabilities host{};
  // Masking drops only bit 0x02: guest flags of 0x03 reach the library as 0x01.
  const std::uint32_t result = NoteResult(
      user_index, library_->get_capabilities(user_index, flags & ~kCapabilityFlagCleared, &host));
  // A null output still gets the library's real result, and a failed call leaves the guest's
  // record untouched.
  if (result != 0 || !out_caps) return result;
  out_caps->type = host.type;
  out_caps->sub_type = host.sub_type;
  out_caps->flags = host.flags;
  CopyGamepad(host.gamepad, out_caps->gamepad);
  out_caps->vibration.left_motor_speed = host.vibration.left_motor_speed;
  out_caps->vibration.right_motor_speed = host.vibration.right_motor_speed;
  return 0;
}

std::uint32_t XinputInputDriver::GetState(std::uint32_t user_index, X_INPUT_STATE* out_state) {
  if (!library_) return X_ERROR_DEVICE_NOT_CONNECTED;
  if (std::uint32_t result = CheckBackoff(user_index)) return result;
  // Only the extended function reports the guide button.
  const auto& get_state =
      QEL_FLAG(guide_button) && library_->get_state_ex ? library_->get_state_ex
                                                       : library_->get_state;
  XInputState host{};
  const std::uint32_t result = NoteResult(user_index, get_state(user_index, &host));
  if (result != 0 || !out_state) return result;
  out_state->packet_number = host.packet_number;
  CopyGamepad(host.gamepad, out_state->gamepad);
  return 0;
}

std::uint32_t XinputInputDriver::SetState(std::uint32_t user_index,
                                          X_INPUT_VIBRATION* vibration) {
  if (!library_) return X_ERROR_DEVICE_NOT_CONNECTED;
  if (std::uint32_t result = CheckBackoff(user_index)) return result;
  // A null vibration goes out as zero speeds, which stops the motors.
  XInputVibration host{};
  if (vibration) {
    host.left_motor_speed = vibration->left_motor_speed;
    host.right_motor_speed = vibration->right_motor_speed;
  }
  return NoteResult(user_index, library_->set_state(user_index, &host));
}

// Neither consults nor sets the back-off, since 255 stands for every slot and has no entry in the
// table. The guest's flags are ignored and zero is passed on.
std::uint32_t XinputInputDriver::GetKeystroke(std::uint32_t user_index, std::uint32_t /*flags*/,
                                              X_INPUT_KEYSTROKE* out_keystroke) {
  if (!library_) return X_ERROR_DEVICE_NOT_CONNECTED;
  constexpr std::uint32_t kAnyUser = 255;
  // An empty slot answers 1167 here, so the input system asks the next
  // driver; a connected one without a key answers 4306 and ends the search.
  if (user_index != kAnyUser) {
    XInputCapabilities ignored{};
    if (std::uint32_t result = library_->get_capabilities(user_index, 0, &ignored)) {
      return result;
    }
  }
  XInputKeystroke host{};
  if (std::uint32_t result = library_->get_keystroke(user_index, 0, &host)) return result;
  if (out_keystroke) {
    out_keystroke->virtual_key = host.virtual_key;
    out_keystroke->unicode = host.unicode;
    out_keystroke->flags = host.flags;
    // For a request with index 255, this tells the caller which slot the key came from.
    out_keystroke->user_index = host.user_index;
    out_keystroke->hid_code = host.hid_code;
  }
  return 0;
}

}  // namespace qel::input::xinput
