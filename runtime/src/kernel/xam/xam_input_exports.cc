// The XAM input exports: controller state, capabilities, vibration and
// keystrokes for the title, served by the runtime's input system with the
// synthetic input laid over the state (xam_input_synthetic.cc), and the
// input exports that exist only as placeholders.
//
// The exports serve user index 0 for "any user" (a low byte of 0xFF, or the
// flag 0x40000000) and answer a request for another device type than the
// gamepad as not connected, without asking the input system.

#include <atomic>
#include <cstdint>

#include "kernel/xam/xam_input_synthetic.h"
#include "qel/core/logging.h"
#include "qel/core/status.h"
#include "qel/input/input_records.h"
#include "qel/input/input_system.h"
#include "qel/kernel/export_marshal.h"
#include "qel/kernel/xam_input.h"
#include "qel/system/kernel_state.h"
#include "qel/system/runtime.h"

namespace qel::kernel::xam {

using input::X_INPUT_CAPABILITIES;
using input::X_INPUT_KEYSTROKE;
using input::X_INPUT_STATE;
using input::X_INPUT_VIBRATION;

namespace {

constexpr std::uint32_t kFlagAnyUser = 0x40000000;
constexpr std::uint32_t kFlagGamepad = 0x01;

bool IsAnyUser(std::uint32_t user_index) { return (user_index & 0xFF) == 0xFF; }

// A low byte that asks for a device type, but not the gamepad.
bool AsksForOtherDevice(std::uint32_t flags) {
  const std::uint32_t type = flags & 0xFF;
  return type != 0 && (type & kFlagGamepad) == 0;
}

std::uint32_t MapUserIndex(std::uint32_t user_index, std::uint32_t flags) {
  return (flags & kFlagAnyUser) || IsAnyUser(user_index) ? 0 : user_index;
}

// The input system a request goes to, or null when it is answered 1167
// without one (another device type, or no input system).
input::InputSystem* RequestTarget(std::uint32_t flags) {
  if (AsksForOtherDevice(flags)) return nullptr;
  return input_system();
}

// Only limits a log line: a lost increment changes which calls are logged.
std::atomic<std::uint32_t> get_state_calls{0};

}  // namespace

input::InputSystem* input_system() {
  system::KernelState* state = system::kernel_state();
  if (!state || !state->runtime()) return nullptr;
  return dynamic_cast<input::InputSystem*>(state->runtime()->input_system());
}

std::uint32_t XamInputGetCapabilitiesEx_entry(std::uint32_t /*unknown*/, std::uint32_t user_index,
                                              std::uint32_t flags,
                                              MappedPtr<X_INPUT_CAPABILITIES> caps) {
  if (!caps) return X_ERROR_BAD_ARGUMENTS;
  input::InputSystem* system = RequestTarget(flags);
  if (!system) return X_ERROR_DEVICE_NOT_CONNECTED;
  return system->GetCapabilities(MapUserIndex(user_index, flags), flags, caps);
}

std::uint32_t XamInputGetCapabilities_entry(std::uint32_t user_index, std::uint32_t flags,
                                            MappedPtr<X_INPUT_CAPABILITIES> caps) {
  QEL_LOG_TRACE(log::krnl(), "[XAM] XamInputGetCapabilities called: user={}, flags=0x{:X}",
                user_index, flags);
  return XamInputGetCapabilitiesEx_entry(0, user_index, flags, caps);
}

std::uint32_t XamInputGetState_entry(std::uint32_t user_index, std::uint32_t flags,
                                     MappedPtr<X_INPUT_STATE> state) {
  if (get_state_calls.fetch_add(1, std::memory_order_relaxed) < 5) {
    QEL_LOG_TRACE(log::krnl(), "[XAM] XamInputGetState called: user={}, flags=0x{:X}", user_index,
                  flags);
  }
  input::InputSystem* system = RequestTarget(flags);
  if (!system) return X_ERROR_DEVICE_NOT_CONNECTED;
  const std::uint32_t result = system->GetState(MapUserIndex(user_index, flags), state);
  // A pad the devices report as missing stays missing, synthetic input or not.
  if (result != 0 || !state) return result;
  internal::ApplySyntheticInput(*state);
  return 0;
}

std::uint32_t XamInputSetState_entry(std::uint32_t user_index, std::uint32_t /*unknown*/,
                                     MappedPtr<X_INPUT_VIBRATION> vibration) {
  if (!vibration) return X_ERROR_BAD_ARGUMENTS;
  input::InputSystem* system = input_system();
  if (!system) return X_ERROR_DEVICE_NOT_CONNECTED;
  return system->SetState(IsAnyUser(user_index) ? 0 : user_index, vibration);
}

std::uint32_t XamInputGetKeystroke_entry(std::uint32_t user_index, std::uint32_t flags,
                                         MappedPtr<X_INPUT_KEYSTROKE> keystroke) {
  if (!keystroke) return X_ERROR_BAD_ARGUMENTS;
  input::InputSystem* system = RequestTarget(flags);
  if (!system) return X_ERROR_DEVICE_NOT_CONNECTED;
  return system->GetKeystroke(MapUserIndex(user_index, flags), flags, keystroke);
}

std::uint32_t XamInputGetKeystrokeEx_entry(MappedPtr<endian_store<std::uint32_t>> user_index,
                                           std::uint32_t flags,
                                           MappedPtr<X_INPUT_KEYSTROKE> keystroke) {
  // The user word is read and written: a null one is refused like a null
  // record, never touched.
  if (!keystroke || !user_index) return X_ERROR_BAD_ARGUMENTS;
  input::InputSystem* system = RequestTarget(flags);
  if (!system) return X_ERROR_DEVICE_NOT_CONNECTED;
  const std::uint32_t result = system->GetKeystroke(MapUserIndex(*user_index, flags), flags,
                                                    keystroke);
  // Every result of the input system passes this test, failures included.
  if (result <= 0x3FFFFFFF) *user_index = keystroke->user_index;
  return result;
}

std::uint32_t XamUserGetDeviceContext_entry(std::uint32_t user_index, std::uint32_t /*unknown*/,
                                            MappedPtr<endian_store<std::uint32_t>> out_context) {
  if (!out_context) return X_ERROR_BAD_ARGUMENTS;
  *out_context = 0u;
  return user_index == 0 || IsAnyUser(user_index) ? 0 : X_E_DEVICE_NOT_CONNECTED;
}

std::uint32_t XamEnableInactivityProcessing_entry(std::uint32_t /*unknown*/,
                                                  std::uint32_t /*unknown2*/) {
  return 0;
}

// The runtime has no inactivity timer to reset; the guest keeps its r3.
void XamResetInactivity_entry() {}

QEL_EXPORT(XamInputGetCapabilities, XamInputGetCapabilities_entry);
QEL_EXPORT(XamInputGetCapabilitiesEx, XamInputGetCapabilitiesEx_entry);
QEL_EXPORT(XamInputGetState, XamInputGetState_entry);
QEL_EXPORT(XamInputSetState, XamInputSetState_entry);
QEL_EXPORT(XamInputGetKeystroke, XamInputGetKeystroke_entry);
QEL_EXPORT(XamInputGetKeystrokeEx, XamInputGetKeystrokeEx_entry);
QEL_EXPORT(XamUserGetDeviceContext, XamUserGetDeviceContext_entry);
QEL_EXPORT(XamEnableInactivityProcessing, XamEnableInactivityProcessing_entry);
QEL_EXPORT(XamResetInactivity, XamResetInactivity_entry);

// One placeholder per line: the line of its log site names it.

}  // namespace qel::kernel::xam
