// The ImGui drawer's input side: window events turned into ImGui's input.

#include <imgui.h>

#include <cfloat>
#include <map>

#include "qel/ui/imgui_drawer.h"
#include "qel/ui/window.h"
#include "ui/imgui_input_queue.h"

namespace qel::ui {

namespace {

using internal::ImGuiModifier;
using Key = ImGuiDrawerKey;

// The map is built on the first call and shared by later ones. Generic and left-hand codes lead to
// the same key, so 0x10 and 0xA0 both give kLeftShift, while 0xA1 gives kRightShift.
const std::map<VirtualKey, ImGuiDrawerKey>& VirtualKeyMap() {
  static const std::map<VirtualKey, ImGuiDrawerKey> map = [] {
    std::map<VirtualKey, ImGuiDrawerKey> m = {
        {0x09, Key::kTab},          {0x25, Key::kLeftArrow},      {0x27, Key::kRightArrow},
        {0x26, Key::kUpArrow},      {0x28, Key::kDownArrow},      {0x24, Key::kHome},
        {0x23, Key::kEnd},          {0x21, Key::kPageUp},         {0x22, Key::kPageDown},
        {0x2D, Key::kInsert},       {0x2E, Key::kDelete},         {0x08, Key::kBackspace},
        {0x0D, Key::kEnter},        {0x1B, Key::kEscape},         {0x20, Key::kSpace},
        {0x10, Key::kLeftShift},    {0xA0, Key::kLeftShift},      {0xA1, Key::kRightShift},
        {0x11, Key::kLeftCtrl},     {0xA2, Key::kLeftCtrl},       {0xA3, Key::kRightCtrl},
        {0x12, Key::kLeftAlt},      {0xA4, Key::kLeftAlt},        {0xA5, Key::kRightAlt},
        {0x5B, Key::kLeftSuper},    {0x5C, Key::kRightSuper},     {0x14, Key::kCapsLock},
        {0x90, Key::kNumLock},      {0x91, Key::kScrollLock},     {0x2C, Key::kPrintScreen},
        {0x13, Key::kPause},        {0xC0, Key::kGraveAccent},    {0xBD, Key::kMinus},
        {0xBB, Key::kEqual},        {0xDB, Key::kLeftBracket},    {0xDD, Key::kRightBracket},
        {0xDC, Key::kBackslash},    {0xBA, Key::kSemicolon},      {0xDE, Key::kApostrophe},
        {0xBC, Key::kComma},        {0xBE, Key::kPeriod},         {0xBF, Key::kSlash},
        {0x6B, Key::kKeypadAdd},    {0x6D, Key::kKeypadSubtract}, {0x6A, Key::kKeypadMultiply},
        {0x6F, Key::kKeypadDivide}, {0x6E, Key::kKeypadDecimal},
    };
    // Maps count consecutive codes onto consecutive enumerators, so kA to kZ, k0 to k9, kF1 to
    // kF12 and the keypad digits must stay contiguous and in order in ImGuiDrawerKey. For example,
    // 0x43 is 0x41 + 2 and becomes the enumerator two after kA.
    auto add_run = [&m](VirtualKey first, int count, ImGuiDrawerKey first_key) {
      for (int i = 0; i < count; ++i) {
        m[static_cast<VirtualKey>(first + i)] =
            static_cast<ImGuiDrawerKey>(static_cast<int>(first_key) + i);
      }
    };
    add_run(0x41, 26, Key::kA);
    add_run(0x30, 10, Key::k0);
    add_run(0x70, 12, Key::kF1);
    add_run(0x60, 10, Key::kKeypad0);
    return m;
  }();
  return map;
}

// The modifier that a modifier key also reports, if any.
bool ModifierOfKey(VirtualKey key, ImGuiModifier& modifier) {
  // Generic, left and right codes all report the same modifier. On false the output is left
  // unwritten, so callers may read it only after true.
  switch (key) {
    case 0x10:
    case 0xA0:
    case 0xA1:
      modifier = ImGuiModifier::kShift;
      return true;
    case 0x11:
    case 0xA2:
    case 0xA3:
      modifier = ImGuiModifier::kCtrl;
      return true;
    case 0x12:
    case 0xA4:
    case 0xA5:
      modifier = ImGuiModifier::kAlt;
      return true;
    case 0x5B:
    case 0x5C:
      modifier = ImGuiModifier::kSuper;
      return true;
    default:
      return false;
  }
}

// ImGui's mouse button for a window button: left and right only.
int ImGuiMouseButtonOf(MouseEvent::Button button) {
  switch (button) {
    case MouseEvent::Button::kLeft:
      return 0;
    case MouseEvent::Button::kRight:
      return 1;
    // Callers must test for the negative result before they use it as a shift count or button
    // index.
    default:
      return -1;
  }
}

}  // namespace

ImGuiDrawerKey ImGuiDrawer::VirtualKeyToImGuiKey(VirtualKey key) {
  const auto& map = VirtualKeyMap();
  auto it = map.find(key);
  return it == map.end() ? ImGuiDrawerKey::kNone : it->second;
}

// A modifier key queues two events, because ImGui keeps its key array and its modifier flags
// apart: 0xA1 presses both kRightShift and kShift. Keys without a mapping queue nothing but can
// still be marked handled.
void ImGuiDrawer::OnKeyDown(KeyEvent& e) {
  ImGuiIO& io = GetIO();
  const VirtualKey key = e.virtual_key();
  if (ImGuiDrawerKey imgui_key = VirtualKeyToImGuiKey(key); imgui_key != ImGuiDrawerKey::kNone) {
    input_queue_->AddKeyEvent(static_cast<int>(imgui_key), true);
  }
  if (ImGuiModifier modifier; ModifierOfKey(key, modifier)) {
    input_queue_->AddModifierEvent(modifier, true);
  }
  // While a text field has the keyboard the game must not see the keys.
  if (io.WantTextInput) e.set_handled(true);
}

void ImGuiDrawer::OnKeyUp(KeyEvent& e) {
  GetIO();
  const VirtualKey key = e.virtual_key();
  if (ImGuiDrawerKey imgui_key = VirtualKeyToImGuiKey(key); imgui_key != ImGuiDrawerKey::kNone) {
    input_queue_->AddKeyEvent(static_cast<int>(imgui_key), false);
  }
  if (ImGuiModifier modifier; ModifierOfKey(key, modifier)) {
    input_queue_->AddModifierEvent(modifier, false);
  }
  // Releases always pass on, so that a key pressed before a dialog opened
  // is released for the game too.
}

void ImGuiDrawer::OnKeyChar(KeyEvent& e) {
  GetIO();
  // Typed text is ImGui's alone, whether or not a text field takes it.
  if (const VirtualKey character = e.virtual_key()) input_queue_->AddInputCharacter(character);
  // Set even for a zero character, which is not queued.
  e.set_handled(true);
}

// Queues releases for the left button, Enter and Space whether or not they are down; ApplyTo skips
// a release that changes nothing. Clearing the button's bit here also keeps the real mouse-up from
// giving up the capture a second time.
void ImGuiDrawer::ReleaseActivationInput() {
  GetIO();
  if (mouse_buttons_down_ & 1u) {
    mouse_buttons_down_ &= ~1u;
    // With the right button still held the mask is 2, not 0, and the capture stays.
    if (!mouse_buttons_down_) window_->ReleaseMouse();
  }
  input_queue_->AddMouseButtonEvent(0, false);
  input_queue_->AddKeyEvent(static_cast<int>(ImGuiDrawerKey::kEnter), false);
  input_queue_->AddKeyEvent(static_cast<int>(ImGuiDrawerKey::kSpace), false);
}

// Any physical mouse event ends a touch in progress. The finger's release is queued before the new
// position, so ImGui sees the button go up where the finger was and the pointer jump a frame
// later.
void ImGuiDrawer::SwitchToPhysicalMouse(const MouseEvent& e) {
  if (touch_pointer_id_ != -1) {
    touch_pointer_id_ = -1;
    input_queue_->AddMouseButtonEvent(0, false);
  }
  reset_mouse_position_after_frame_ = false;
  input_queue_->AddMousePosEvent(static_cast<float>(e.x()), static_cast<float>(e.y()));
}

void ImGuiDrawer::OnMouseDown(MouseEvent& e) {
  ImGuiIO& io = GetIO();
  SwitchToPhysicalMouse(e);
  const int button = ImGuiMouseButtonOf(e.button());
  if (button < 0) return;
  // Left is bit 1 and right is bit 2, so both held make a mask of 3.
  const std::uint32_t bit = 1u << button;
  if (!(mouse_buttons_down_ & bit)) {
    // One capture for all buttons held through the drawer, so dragging out
    // of the window keeps reporting to ImGui.
    if (!mouse_buttons_down_) window_->CaptureMouse();
    mouse_buttons_down_ |= bit;
  }
  input_queue_->AddMouseButtonEvent(button, true);
  if (io.WantCaptureMouse) e.set_handled(true);
}

// Never marks the event handled, so movement also reaches the other listeners.
void ImGuiDrawer::OnMouseMove(MouseEvent& e) {
  GetIO();
  SwitchToPhysicalMouse(e);
}

void ImGuiDrawer::OnMouseUp(MouseEvent& e) {
  GetIO();
  SwitchToPhysicalMouse(e);
  const int button = ImGuiMouseButtonOf(e.button());
  if (button < 0) return;
  const std::uint32_t bit = 1u << button;
  if (mouse_buttons_down_ & bit) {
    mouse_buttons_down_ &= ~bit;
    // Releasing left from a mask of 3 leaves 2 and keeps the capture; releasing right then leaves
    // 0 and ends it.
    if (!mouse_buttons_down_) window_->ReleaseMouse();
  }
  input_queue_->AddMouseButtonEvent(button, false);
}

void ImGuiDrawer::OnMouseWheel(MouseEvent& e) {
  ImGuiIO& io = GetIO();
  SwitchToPhysicalMouse(e);
  // A scroll of 240 becomes 2.0 wheel steps, and the sign is kept.
  input_queue_->AddMouseWheelEvent(0.0f, static_cast<float>(e.scroll_y()) / 120.0f);
  if (io.WantCaptureMouse) e.set_handled(true);
}

// Plays one finger as the left mouse button. The position is queued ahead of the button, so a
// press can share a frame with the move to its spot and lands there.
void ImGuiDrawer::OnTouchEvent(TouchEvent& e) {
  GetIO();
  const TouchEvent::Action action = e.action();
  if (action == TouchEvent::Action::kDown) {
    if (touch_pointer_id_ == -1 && mouse_buttons_down_) {
      // The finger takes over from the physical mouse.
      for (int button = 0; button < 32; ++button) {
        if (mouse_buttons_down_ & (1u << button)) {
          // These releases come before the finger's position, so a mouse drag ends at the mouse's
          // last place instead of under the finger.
          input_queue_->AddMouseButtonEvent(button, false);
        }
      }
      mouse_buttons_down_ = 0;
      window_->ReleaseMouse();
    }
    // A second finger takes over from the first.
    touch_pointer_id_ = e.touch_id();
  } else if (e.touch_id() != touch_pointer_id_) {
    // Moves and lifts of a finger that was replaced, or that lost out to the physical mouse, are
    // ignored until a new touch begins.
    return;
  }
  input_queue_->AddMousePosEvent(e.x(), e.y());
  if (action == TouchEvent::Action::kUp || action == TouchEvent::Action::kCancel) {
    input_queue_->AddMouseButtonEvent(0, false);
    touch_pointer_id_ = -1;
    // Raised only when the tracked finger lifts or is cancelled; a new press, a physical mouse
    // event or ClearInput lowers it again.
    reset_mouse_position_after_frame_ = true;
  } else {
    // Moves queue a press too; it changes nothing while the button is already down.
    input_queue_->AddMouseButtonEvent(0, true);
    reset_mouse_position_after_frame_ = false;
  }
}

// Resets both the queue and the state already applied to ImGui. Emptying the queue alone could
// drop a pending release and leave its key or button held.
void ImGuiDrawer::ClearInput() {
  ImGuiIO& io = GetIO();
  // Must run before the mask is zeroed, since the mask tells whether a capture is held.
  if (touch_pointer_id_ == -1 && mouse_buttons_down_) window_->ReleaseMouse();
  mouse_buttons_down_ = 0;
  input_queue_->Clear();
  io.ClearInputKeys();
  io.ClearInputCharacters();
  for (bool& down : io.MouseDown) down = false;
  io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
  io.MouseWheel = 0.0f;
  io.MouseWheelH = 0.0f;
  touch_pointer_id_ = -1;
  reset_mouse_position_after_frame_ = false;
  // The window is told only when text input was on, so repeated calls do not switch it off again.
  if (text_input_active_) {
    text_input_active_ = false;
    window_->SetTextInputActive(false);
  }
}

}  // namespace qel::ui
