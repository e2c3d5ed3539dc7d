// The keyboard-and-mouse driver: key and button states from the window's
// events, the pad built from the key bindings at each poll, the right stick
// from mouse motion, pointer capture and centring.

#include "input/mnk/mnk_input_driver.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/ui/ui_event.h"
#include "qel/ui/virtual_key.h"
#include "qel/ui/window.h"
#include "qel/ui/windowed_app_context.h"

// Read again at each poll and event rather than once at start, so switching it needs no restart of
// the driver.
QEL_DEFINE_BOOL(mnk_mode, false, "Input", "Enable keyboard/mouse controller emulation");
QEL_DEFINE_BOOL(mnk_capture_mouse, false, "Input",
                "Capture and hide mouse cursor while MnK is active");
// The range keeps the value non-negative, which UserIndex relies on when it converts to unsigned.
QEL_DEFINE_INT32(mnk_user_index, 0, "Input", "Controller slot (0-3) for MnK").range(0, 3);
// Multiplies kPixelsToStick: at 1.0 a motion of 164 pixels between two polls reaches full
// deflection, at 10.0 about 17 pixels do, and at 0.01 one pixel gives a stick value of 2.
QEL_DEFINE_DOUBLE(mnk_sensitivity, 1.0, "Input", "Mouse sensitivity for right stick")
    .range(0.01, 10.0);

// In the order the settings list shows them; polls evaluate them in the
// order of kBindings below.
QEL_DEFINE_STRING(keybind_a, "Space", "Input/Keybinds/Controller", "A button");
QEL_DEFINE_STRING(keybind_b, "C", "Input/Keybinds/Controller", "B button");
QEL_DEFINE_STRING(keybind_x, "E", "Input/Keybinds/Controller", "X button");
QEL_DEFINE_STRING(keybind_y, "F", "Input/Keybinds/Controller", "Y button");
QEL_DEFINE_STRING(keybind_left_trigger, "RMB", "Input/Keybinds/Controller", "Left trigger");
QEL_DEFINE_STRING(keybind_right_trigger, "LMB", "Input/Keybinds/Controller", "Right trigger");
QEL_DEFINE_STRING(keybind_left_shoulder, "Q", "Input/Keybinds/Controller", "Left shoulder");
QEL_DEFINE_STRING(keybind_right_shoulder, "R", "Input/Keybinds/Controller", "Right shoulder");
QEL_DEFINE_STRING(keybind_lstick_up, "W", "Input/Keybinds/Controller", "Left stick up");
QEL_DEFINE_STRING(keybind_lstick_down, "S", "Input/Keybinds/Controller", "Left stick down");
QEL_DEFINE_STRING(keybind_lstick_left, "A", "Input/Keybinds/Controller", "Left stick left");
QEL_DEFINE_STRING(keybind_lstick_right, "D", "Input/Keybinds/Controller", "Left stick right");
QEL_DEFINE_STRING(keybind_lstick_press, "Shift", "Input/Keybinds/Controller",
                  "Left stick press");
QEL_DEFINE_STRING(keybind_rstick_press, "MMB", "Input/Keybinds/Controller",
                  "Right stick press");
QEL_DEFINE_STRING(keybind_dpad_up, "Up", "Input/Keybinds/Controller", "D-pad up");
QEL_DEFINE_STRING(keybind_dpad_down, "Down", "Input/Keybinds/Controller", "D-pad down");
QEL_DEFINE_STRING(keybind_dpad_left, "Left", "Input/Keybinds/Controller", "D-pad left");
QEL_DEFINE_STRING(keybind_dpad_right, "Right", "Input/Keybinds/Controller", "D-pad right");
QEL_DEFINE_STRING(keybind_back, "Tab", "Input/Keybinds/Controller", "Back button");
QEL_DEFINE_STRING(keybind_start, "Return", "Input/Keybinds/Controller", "Start button");
QEL_DEFINE_STRING(keybind_guide, "", "Input/Keybinds/Controller", "Guide button");

namespace qel::input::mnk {
namespace {

// What a held binding drives.
enum class Output { kButton, kLeftTrigger, kRightTrigger, kStickLeft, kStickRight, kStickUp,
                    kStickDown };

// Ties one setting to one pad output. The setting is held as a function returning its storage, not
// as a value, so each poll reads the current text.
struct Binding {
  cvar::Text& (*setting)();
  Output output;
  // Used only with Output::kButton; the trigger and stick entries leave it 0.
  std::uint16_t button = 0;
};

// The order matters for the stick entries at the end: left must come before right and up before
// down, because the first of each pair assigns the axis and the second adds to it. Swapped,
// holding both keys would give a full push instead of the centre.
const Binding kBindings[] = {
    {&FLAGS_keybind_a_storage_, Output::kButton, kButtonA},
    {&FLAGS_keybind_b_storage_, Output::kButton, kButtonB},
    {&FLAGS_keybind_x_storage_, Output::kButton, kButtonX},
    {&FLAGS_keybind_y_storage_, Output::kButton, kButtonY},
    {&FLAGS_keybind_left_shoulder_storage_, Output::kButton, kButtonLeftShoulder},
    {&FLAGS_keybind_right_shoulder_storage_, Output::kButton, kButtonRightShoulder},
    {&FLAGS_keybind_lstick_press_storage_, Output::kButton, kButtonLeftThumb},
    {&FLAGS_keybind_rstick_press_storage_, Output::kButton, kButtonRightThumb},
    {&FLAGS_keybind_back_storage_, Output::kButton, kButtonBack},
    {&FLAGS_keybind_start_storage_, Output::kButton, kButtonStart},
    // Whatever guide_button says: the player bound the key on purpose.
    {&FLAGS_keybind_guide_storage_, Output::kButton, kButtonGuide},
    {&FLAGS_keybind_dpad_up_storage_, Output::kButton, kButtonDpadUp},
    {&FLAGS_keybind_dpad_down_storage_, Output::kButton, kButtonDpadDown},
    {&FLAGS_keybind_dpad_left_storage_, Output::kButton, kButtonDpadLeft},
    {&FLAGS_keybind_dpad_right_storage_, Output::kButton, kButtonDpadRight},
    {&FLAGS_keybind_left_trigger_storage_, Output::kLeftTrigger},
    {&FLAGS_keybind_right_trigger_storage_, Output::kRightTrigger},
    {&FLAGS_keybind_lstick_left_storage_, Output::kStickLeft},
    {&FLAGS_keybind_lstick_right_storage_, Output::kStickRight},
    {&FLAGS_keybind_lstick_up_storage_, Output::kStickUp},
    {&FLAGS_keybind_lstick_down_storage_, Output::kStickDown},
};

// Used for both directions, so full left is -32767 and not -32768: opposite keys then cancel to
// exactly 0, and neither the sum nor the difference in GetState leaves the 16-bit range.
constexpr std::int16_t kStickFull = 32767;
// Stick units per pixel of motion at sensitivity 1.0: 10 pixels between two polls give 2000 of
// 32767.
constexpr double kPixelsToStick = 200.0;
// Key-state slots of the mouse buttons (their virtual-key codes).
constexpr std::uint32_t kLeftButtonSlot = 1;
constexpr std::uint32_t kRightButtonSlot = 2;
constexpr std::uint32_t kMiddleButtonSlot = 4;

// The key-state slot of a window mouse button, or 0 for the extra buttons
// and events without one.
std::uint32_t ButtonSlot(ui::MouseEvent::Button button) {
  switch (button) {
    case ui::MouseEvent::Button::kLeft:
      return kLeftButtonSlot;
    case ui::MouseEvent::Button::kRight:
      return kRightButtonSlot;
    case ui::MouseEvent::Button::kMiddle:
      return kMiddleButtonSlot;
    default:
      return 0;
  }
}

// Motion in pixels times sensitivity, as a stick value. Clamped before the
// conversion, so that any motion stays defined.
std::int16_t StickFromMotion(std::int64_t pixels, double sensitivity) {
  // At sensitivity 1.0, 50 pixels give 10000, while 164 give 32800 and are clamped to 32767. The
  // fraction is cut toward zero, so equal motion either way gives equal deflection below the
  // limits.
  const double value = static_cast<double>(pixels) * sensitivity * kPixelsToStick;
  return static_cast<std::int16_t>(std::trunc(std::clamp(value, -32768.0, 32767.0)));
}

// Size in logical units (96 per inch), rounded up.
std::uint32_t ToLogical(std::uint32_t physical, std::uint32_t dpi) {
  // Adding dpi - 1 before the division rounds up: 1000 pixels at 144 DPI are 666.67 units and
  // become 667. The 64-bit product cannot overflow for any 32-bit size. The dpi must not be 0;
  // CenterCursorLocked replaces an unknown one first.
  return static_cast<std::uint32_t>(
      (static_cast<std::uint64_t>(physical) * 96 + dpi - 1) / dpi);
}

}  // namespace

MnkInputDriver::MnkInputDriver(ui::Window* window, std::size_t window_z_order)
    : MnkInputDriver(window, window_z_order, CreateHostPointerControl()) {}

// The window goes only to the base class here. window_ stays null until OnWindowAvailable, and
// until then no listener is added by this class and no window operation is queued.
MnkInputDriver::MnkInputDriver(ui::Window* window, std::size_t window_z_order,
                               std::unique_ptr<PointerControl> pointer)
    : InputDriver(window, window_z_order), pointer_(std::move(pointer)) {}

// Does nothing more if OnClosing already let go of the window. Otherwise the listeners are removed
// and the queued operations run or dropped before the members they use are destroyed.
MnkInputDriver::~MnkInputDriver() { Detach(false); }

bool MnkInputDriver::IsEnabled() { return QEL_FLAG(mnk_mode); }

std::uint32_t MnkInputDriver::UserIndex() {
  return static_cast<std::uint32_t>(QEL_FLAG(mnk_user_index).load());
}

std::uint32_t MnkInputDriver::Setup() {
  QEL_LOG_INFO(log::core(), "MnK input driver initialized");
  return 0;
}

void MnkInputDriver::OnWindowAvailable(ui::Window* window) {
  if (!window) return;
  {
    // window_ must be set before RefreshWindowMetrics, which ignores any window other than the
    // attached one. The two locks are taken one after the other, not nested.
    std::lock_guard lock(mutex_);
    window_ = window;
  }
  {
    std::lock_guard lock(link_->mutex);
    link_->window = window;
  }
  RefreshWindowMetrics(*window);
  window->AddInputListener(this, window_z_order());
  window->AddListener(this);
}

void MnkInputDriver::RefreshWindowMetrics(ui::Window& window) {
  std::lock_guard lock(mutex_);
  // A notification from a window that is not attached, or that comes after Detach, must not
  // replace the metrics.
  if (window_ != &window) return;
  window_width_ = window.GetActualPhysicalWidth();
  window_height_ = window.GetActualPhysicalHeight();
  window_dpi_ = window.GetLatestDpi();
  window_medium_dpi_ = window.GetMediumDpi();
}

void MnkInputDriver::OnOpened(ui::UISetupEvent& e) {
  if (e.target()) RefreshWindowMetrics(*e.target());
}
void MnkInputDriver::OnDpiChanged(ui::UISetupEvent& e) {
  if (e.target()) RefreshWindowMetrics(*e.target());
}
void MnkInputDriver::OnResize(ui::UISetupEvent& e) {
  if (e.target()) RefreshWindowMetrics(*e.target());
}

// Runs queued operations one at a time until none is left. It is static and works on the shared
// link, because a posted task may run after the driver is gone.
void MnkInputDriver::DrainWindowOperations(const std::shared_ptr<WindowLink>& link) {
  for (;;) {
    std::function<void(ui::Window&)> operation;
    ui::Window* window;
    {
      std::lock_guard lock(link->mutex);
      if (link->operations.empty()) {
        // Reset under the same lock that found the queue empty. An operation added afterwards
        // therefore sees no pending drain, and its flush starts a new one, so none is left
        // stranded.
        link->drain_queued = false;
        return;
      }
      // Taken out under the lock but run after it is released: an operation may cause window
      // events whose handlers queue more work, and that would block on the same mutex.
      operation = std::move(link->operations.front());
      link->operations.pop_front();
      window = link->window;
    }
    // A window the driver let go of is left alone (it may be gone).
    if (window) operation(*window);
  }
}

void MnkInputDriver::QueueWindowOperationLocked(std::function<void(ui::Window&)> operation) {
  if (!window_) return;
  // Nests the link's mutex inside mutex_. The opposite order must not occur anywhere, or the two
  // could deadlock; the drain keeps to this by holding no lock while an operation runs.
  std::lock_guard lock(link_->mutex);
  link_->operations.push_back(std::move(operation));
}

// Takes the window as an argument because callers copy window_ under mutex_, release the lock and
// only then flush.
void MnkInputDriver::FlushWindowOperations(ui::Window* window) {
  if (!window) return;
  {
    std::lock_guard lock(link_->mutex);
    // With a drain already pending, its loop will also reach the newly added operations, so a
    // second task is not needed.
    if (link_->operations.empty() || link_->drain_queued) return;
    link_->drain_queued = true;
  }
  ui::WindowedAppContext& context = window->app_context();
  if (context.IsInUIThread()) {
    DrainWindowOperations(link_);
  } else if (!context.CallInUIThread([link = link_] { DrainWindowOperations(link); })) {
    // The UI thread has stopped: nothing will run them.
    std::lock_guard lock(link_->mutex);
    // Dropping the operations alone would not do: with drain_queued left true, every later flush
    // would return early.
    link_->operations.clear();
    link_->drain_queued = false;
  }
}

// Forgets held keys, held mouse buttons and unread motion. The reference point, the focus and
// capture flags and the packet number are kept.
void MnkInputDriver::ClearStateLocked() {
  key_states_.fill(0);
  motion_x_ = 0;
  motion_y_ = 0;
}

void MnkInputDriver::SetKeyStateLocked(std::uint32_t virtual_key, bool down) {
  // Codes of 256 and above have no slot and are ignored.
  if (virtual_key < key_states_.size()) key_states_[virtual_key] = down ? 1 : 0;
}

void MnkInputDriver::ReleaseCaptureLocked() {
  // Makes a repeated call harmless: only the call that flips the flag queues a release, matching
  // the one capture queued earlier.
  if (!captured_) return;
  captured_ = false;
  QueueWindowOperationLocked([](ui::Window& window) {
    window.SetCursorVisibility(ui::Window::CursorVisibility::kVisible);
    window.ReleaseMouse();
  });
}

void MnkInputDriver::UpdateMouseCapture() {
  // Asked before mutex_ is taken, as in the event handlers, so the callback never runs under the
  // driver's lock.
  const bool callback_active = is_active();
  ui::Window* window;
  {
    std::lock_guard lock(mutex_);
    window = window_;
    if (!window) return;
    // Worked out anew at each poll of the driver's slot, so turning mnk_capture_mouse off or
    // losing the active callback releases the pointer at the next such poll.
    const bool wanted =
        IsEnabled() && focused_ && callback_active && QEL_FLAG(mnk_capture_mouse);
    // Each flip of the flag queues exactly one capture or release, so the
    // window's capture count stays balanced.
    if (wanted && !captured_) {
      captured_ = true;
      // Motion gathered while the pointer was still free must not deflect the stick on the first
      // captured poll.
      motion_x_ = 0;
      motion_y_ = 0;
      QueueWindowOperationLocked([](ui::Window& w) {
        w.SetCursorVisibility(ui::Window::CursorVisibility::kHidden);
        w.CaptureMouse();
      });
    } else if (!wanted && captured_) {
      ReleaseCaptureLocked();
    }
    if (captured_) CenterCursorLocked();
  }
  // Runs after the block has released mutex_, since on the UI thread the operations are carried
  // out inside this call.
  FlushWindowOperations(window);
}

void MnkInputDriver::CenterCursorLocked() {
  if (!window_) return;
  // A DPI of 0 means unknown and would divide by zero in ToLogical, so the medium DPI takes its
  // place.
  const std::uint32_t dpi = window_dpi_ ? window_dpi_ : window_medium_dpi_;
  // The centre in logical units, which is also the client point the pointer
  // goes to: the exact centre at 96 DPI, nearer the top-left corner above.
  const auto x = static_cast<std::int32_t>(ToLogical(window_width_, dpi) / 2);
  // For a client area 1920 pixels wide, x is 960 at 96 DPI; at 144 DPI the width is 1280 logical
  // units and x is 640.
  const auto y = static_cast<std::int32_t>(ToLogical(window_height_, dpi) / 2);
  // The reference moves with the pointer, so that the jump back to the centre is not counted as
  // motion: if the event for that jump arrives next, it is measured from the same point and adds
  // 0.
  reference_x_ = x;
  reference_y_ = y;
  // The raw pointer stays valid because Detach runs or drops the queued operations before pointer_
  // is destroyed.
  QueueWindowOperationLocked([pointer = pointer_.get(), x, y](ui::Window& window) {
    pointer->MoveTo(window, x, y);
  });
}

void MnkInputDriver::RepairStuckButtonsLocked() {
  // A button released outside the window sends no event to it: trust the
  // host's button state instead.
  using Button = PointerControl::Button;
  // The slots hold the clicks the window received, while the host is asked about physical buttons.
  // When swapped, a held left slot is therefore checked against the physical right button. This
  // step only clears slots and never sets one.
  const bool swapped = pointer_->AreButtonsSwapped();
  if (key_states_[kLeftButtonSlot] &&
      !pointer_->IsButtonDown(swapped ? Button::kRight : Button::kLeft)) {
    key_states_[kLeftButtonSlot] = 0;
  }
  if (key_states_[kRightButtonSlot] &&
      !pointer_->IsButtonDown(swapped ? Button::kLeft : Button::kRight)) {
    key_states_[kRightButtonSlot] = 0;
  }
  if (key_states_[kMiddleButtonSlot] && !pointer_->IsButtonDown(Button::kMiddle)) {
    key_states_[kMiddleButtonSlot] = 0;
  }
}

std::uint32_t MnkInputDriver::GetState(std::uint32_t user_index, X_INPUT_STATE* out_state) {
  if (!IsEnabled()) {
    // A key held when the mode goes off would otherwise still count as held once it is on again.
    std::lock_guard lock(mutex_);
    ClearStateLocked();
    return X_ERROR_DEVICE_NOT_CONNECTED;
  }
  if (user_index != UserIndex()) return X_ERROR_DEVICE_NOT_CONNECTED;
  // Must come before the lock below: it takes mutex_ itself, which is not recursive, and flushes
  // window operations after releasing it.
  UpdateMouseCapture();

  const bool callback_active = is_active();
  std::lock_guard lock(mutex_);
  if (!callback_active || !focused_) {
    // Connected and idle, with the packet of the last live poll.
    ClearStateLocked();
    if (out_state) {
      *out_state = {};
      // The number does not advance while idle, so these polls repeat the last live one instead of
      // announcing new input.
      out_state->packet_number = packet_number_;
    }
    return 0;
  }

  RepairStuckButtonsLocked();
  // Starts from a released pad each time, so the result depends only on the keys held now. Two
  // settings may name the same key, which then drives both outputs.
  std::uint16_t buttons = 0;
  std::uint8_t left_trigger = 0;
  std::uint8_t right_trigger = 0;
  std::int16_t left_x = 0;
  std::int16_t left_y = 0;
  for (const Binding& binding : kBindings) {
    // Resolved at every poll, so a changed binding applies at once; names
    // beyond the key table (pad keys) are never held.
    const ui::VirtualKey key = ui::ParseVirtualKey(binding.setting().get());
    // Slot 0 stands for no key. The size check comes before the array access and must stay there,
    // since a parsed code may exceed the table.
    if (key == 0 || key >= key_states_.size() || !key_states_[key]) continue;
    switch (binding.output) {
      case Output::kButton:
        buttons |= binding.button;
        break;
      case Output::kLeftTrigger:
        left_trigger = 255;
        break;
      case Output::kRightTrigger:
        right_trigger = 255;
        break;
      case Output::kStickLeft:
        left_x = -kStickFull;
        break;
      case Output::kStickRight:
        // Adds instead of assigning: left has already set -32767 if its key is held, so both keys
        // give 0, and right alone gives 32767. Down works the same way against up.
        left_x = static_cast<std::int16_t>(left_x + kStickFull);
        break;
      case Output::kStickUp:
        left_y = kStickFull;
        break;
      case Output::kStickDown:
        left_y = static_cast<std::int16_t>(left_y - kStickFull);
        break;
    }
  }
  const double sensitivity = QEL_FLAG(mnk_sensitivity);
  // Screen y grows downward: moving the mouse up pushes the stick up.
  const std::int16_t right_x = StickFromMotion(motion_x_, sensitivity);
  // Moving the mouse 5 pixels up leaves motion_y_ at -5, which at sensitivity 1.0 becomes +1000 on
  // the stick.
  const std::int16_t right_y = StickFromMotion(-motion_y_, sensitivity);
  // Each poll uses up the motion, so the stick returns to the centre at the next poll if the mouse
  // rests. This happens even when the caller passes no out_state.
  motion_x_ = 0;
  motion_y_ = 0;
  // Advances on every live poll, whether or not the pad changed since the last one.
  ++packet_number_;
  if (out_state) {
    out_state->packet_number = packet_number_;
    out_state->gamepad.buttons = buttons;
    out_state->gamepad.left_trigger = left_trigger;
    out_state->gamepad.right_trigger = right_trigger;
    out_state->gamepad.thumb_lx = left_x;
    out_state->gamepad.thumb_ly = left_y;
    out_state->gamepad.thumb_rx = right_x;
    out_state->gamepad.thumb_ry = right_y;
  }
  return 0;
}

std::uint32_t MnkInputDriver::GetStateUi(std::uint32_t /*user_index*/,
                                         X_INPUT_STATE* /*out_state*/) {
  return X_ERROR_DEVICE_NOT_CONNECTED;
}

std::uint32_t MnkInputDriver::GetCapabilities(std::uint32_t user_index, std::uint32_t /*flags*/,
                                              X_INPUT_CAPABILITIES* out_caps) {
  if (!IsEnabled() || user_index != UserIndex()) return X_ERROR_DEVICE_NOT_CONNECTED;
  // A null out_caps still answers whether the slot is connected.
  if (!out_caps) return 0;
  out_caps->type = kDeviceTypeGamepad;
  out_caps->sub_type = kDeviceSubtypeGamepad;
  out_caps->flags = 0;
  // Every field reports its full range, independent of which keys are bound at the moment.
  out_caps->gamepad.buttons = 0xFFFF;
  out_caps->gamepad.left_trigger = 255;
  out_caps->gamepad.right_trigger = 255;
  out_caps->gamepad.thumb_lx = kStickFull;
  out_caps->gamepad.thumb_ly = kStickFull;
  out_caps->gamepad.thumb_rx = kStickFull;
  out_caps->gamepad.thumb_ry = kStickFull;
  out_caps->vibration.left_motor_speed = 0xFFFF;
  out_caps->vibration.right_motor_speed = 0xFFFF;
  return 0;
}

std::uint32_t MnkInputDriver::SetState(std::uint32_t user_index,
                                       X_INPUT_VIBRATION* /*vibration*/) {
  // The vibration is ignored; the result only tells whether this slot is the driver's.
  return IsEnabled() && user_index == UserIndex() ? 0 : X_ERROR_DEVICE_NOT_CONNECTED;
}

std::uint32_t MnkInputDriver::GetKeystroke(std::uint32_t user_index, std::uint32_t /*flags*/,
                                           X_INPUT_KEYSTROKE* /*out_keystroke*/) {
  if (!IsEnabled()) {
    std::lock_guard lock(mutex_);
    ClearStateLocked();
    return X_ERROR_DEVICE_NOT_CONNECTED;
  }
  if (user_index != UserIndex()) return X_ERROR_DEVICE_NOT_CONNECTED;
  const bool callback_active = is_active();
  std::lock_guard lock(mutex_);
  // Polling for keystrokes alone also drops held keys while inactive, as GetState does.
  if (!callback_active || !focused_) ClearStateLocked();
  // Keys drive the pad, not keystrokes: a connected pad with none waiting.
  return X_ERROR_EMPTY;
}

void MnkInputDriver::OnKeyDown(ui::KeyEvent& e) {
  if (!IsEnabled()) return;
  const bool callback_active = is_active();
  std::lock_guard lock(mutex_);
  // A press while inactive is not recorded, so typing meant for something else does not reach the
  // pad.
  if (callback_active && focused_) SetKeyStateLocked(e.virtual_key(), true);
}

void MnkInputDriver::OnKeyUp(ui::KeyEvent& e) {
  // Also while inactive, so that no key stays held.
  if (!IsEnabled()) return;
  std::lock_guard lock(mutex_);
  SetKeyStateLocked(e.virtual_key(), false);
}

void MnkInputDriver::OnMouseDown(ui::MouseEvent& e) {
  if (!IsEnabled()) return;
  const std::uint32_t slot = ButtonSlot(e.button());
  if (!slot) return;
  const bool callback_active = is_active();
  std::lock_guard lock(mutex_);
  // Mouse buttons share the key table, so a binding to one is looked up in GetState exactly like a
  // key.
  if (callback_active && focused_) SetKeyStateLocked(slot, true);
}

void MnkInputDriver::OnMouseUp(ui::MouseEvent& e) {
  if (!IsEnabled()) return;
  const std::uint32_t slot = ButtonSlot(e.button());
  if (!slot) return;
  std::lock_guard lock(mutex_);
  // Accepted while inactive too, like a key release, so a button cannot remain held because its
  // release came at that time.
  SetKeyStateLocked(slot, false);
}

void MnkInputDriver::OnMouseMove(ui::MouseEvent& e) {
  if (!IsEnabled()) return;
  const bool callback_active = is_active();
  std::lock_guard lock(mutex_);
  if (!callback_active || !focused_) return;
  // Events carry positions, so motion is the distance from the last one. With the reference at
  // 640, events at 645 and 652 add 5 and 7, and the next poll sees 12. This works with or without
  // capture.
  motion_x_ += e.x() - reference_x_;
  motion_y_ += e.y() - reference_y_;
  reference_x_ = e.x();
  reference_y_ = e.y();
}

void MnkInputDriver::OnGotFocus(ui::UISetupEvent& /*e*/) {
  std::lock_guard lock(mutex_);
  // Tracked even while mnk_mode is off, so the flag is already right when the mode is switched on.
  focused_ = true;
}

void MnkInputDriver::OnLostFocus(ui::UISetupEvent& /*e*/) {
  ui::Window* window;
  {
    std::lock_guard lock(mutex_);
    window = window_;
    focused_ = false;
    // Key releases may go to another window from now on, so everything held is dropped at once.
    ClearStateLocked();
    // Released here rather than at the next poll, so the user gets the pointer back even if the
    // guest stops polling.
    ReleaseCaptureLocked();
  }
  FlushWindowOperations(window);
}

void MnkInputDriver::OnClosing(ui::UIEvent& /*e*/) { Detach(true); }

void MnkInputDriver::Detach(bool release_capture) {
  ui::Window* window;
  {
    std::lock_guard lock(mutex_);
    window = window_;
    if (!window) return;
    // Must come before window_ is cleared, because QueueWindowOperationLocked drops operations
    // when no window is attached.
    if (release_capture) ReleaseCaptureLocked();
    // From here on polls can queue nothing more, and a second Detach returns early.
    window_ = nullptr;
  }
  ui::WindowedAppContext& context = window->app_context();
  auto let_go = [this, window] {
    // Operations still queued run first; then the window is left alone.
    DrainWindowOperations(link_);
    {
      std::lock_guard lock(link_->mutex);
      // Cleared only after the drain, so a release queued above still reaches the window. A task
      // that was posted earlier and runs later finds no window and an empty queue.
      link_->window = nullptr;
      link_->operations.clear();
    }
    window->RemoveInputListener(this);
    window->RemoveListener(this);
  };
  // The window's listeners change on its thread; a UI thread that no longer
  // runs work cannot be touching them.
  if (context.IsInUIThread() || !context.CallInUIThreadSynchronous(let_go)) let_go();
}

}  // namespace qel::input::mnk
