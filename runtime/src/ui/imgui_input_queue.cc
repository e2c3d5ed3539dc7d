/*
 * Buffers key, modifier, text and mouse changes and replays them into ImGuiIO in arrival order.
 * The Add methods append to one deque, several of them dropping out-of-range or empty input first.
 * ApplyTo walks it from the front, skips events that match the current state and stops at the
 * first that conflicts with what the frame has already taken.
 */
#include "ui/imgui_input_queue.h"

#include <cmath>

namespace qel::ui::internal {

namespace {

// Null for a value outside the enum. ApplyTo dereferences the result unchecked, so modifier events
// must hold one of the four values.
bool* ModifierState(ImGuiIO& io, int modifier) {
  switch (static_cast<ImGuiModifier>(modifier)) {
    case ImGuiModifier::kCtrl:
      return &io.KeyCtrl;
    case ImGuiModifier::kShift:
      return &io.KeyShift;
    case ImGuiModifier::kAlt:
      return &io.KeyAlt;
    case ImGuiModifier::kSuper:
      return &io.KeySuper;
  }
  return nullptr;
}

bool IsValidMousePos(float x, float y) {
  // ImGui's convention for "no mouse": both coordinates at -FLT_MAX.
  constexpr float kInvalid = -256000.0f;
  return x >= kInvalid && y >= kInvalid;
}

}  // namespace

void ImGuiInputQueue::AddKeyEvent(int key_index, bool down) {
  // ApplyTo indexes KeysDown without a check, so the range is enforced here; index 0 is refused
  // too.
  if (key_index <= 0 || key_index >= kKeyCount) return;
  events_.push_back({Type::kKey, key_index, down, 0, 0.0f, 0.0f});
}

void ImGuiInputQueue::AddModifierEvent(ImGuiModifier modifier, bool down) {
  events_.push_back({Type::kModifier, static_cast<int>(modifier), down, 0, 0.0f, 0.0f});
}

void ImGuiInputQueue::AddInputCharacter(unsigned int character) {
  if (!character) return;
  events_.push_back({Type::kCharacter, 0, false, character, 0.0f, 0.0f});
}

void ImGuiInputQueue::AddMouseButtonEvent(int button, bool down) {
  if (button < 0 || button >= IM_ARRAYSIZE(ImGuiIO::MouseDown)) return;
  events_.push_back({Type::kMouseButton, button, down, 0, 0.0f, 0.0f});
}

void ImGuiInputQueue::AddMousePosEvent(float x, float y) {
  events_.push_back({Type::kMousePos, 0, false, 0, x, y});
}

void ImGuiInputQueue::AddMouseWheelEvent(float wheel_x, float wheel_y) {
  // An empty wheel event would otherwise hold back later moves and clicks for a frame.
  if (wheel_x == 0.0f && wheel_y == 0.0f) return;
  events_.push_back({Type::kMouseWheel, 0, false, 0, wheel_x, wheel_y});
}

void ImGuiInputQueue::ApplyTo(ImGuiIO& io) {
  // Editing keys and typed characters must not be reordered inside a text
  // field; elsewhere they may share a frame.
  const bool interleave_keys_and_text = io.WantTextInput;
  bool mouse_moved = false;
  bool mouse_wheeled = false;
  bool key_changed = false;
  bool text_inputted = false;
  unsigned int mouse_buttons_changed = 0;
  std::bitset<kKeyCount + 4> keys_changed;  // keys, then the four modifiers

  std::size_t taken = 0;
  for (; taken < events_.size(); ++taken) {
    const Event& e = events_[taken];
    if (e.type == Type::kMousePos) {
      float x = e.x;
      float y = e.y;
      if (IsValidMousePos(x, y)) {
        x = std::floor(x);
        y = std::floor(y);
      }
      // Compared after rounding down, so going from 10.2 to 10.7 is no move.
      if (io.MousePos.x == x && io.MousePos.y == y) continue;
      // Successive moves merge and the last one wins, but a move after a click waits.
      if (mouse_buttons_changed || mouse_wheeled || key_changed || text_inputted) break;
      io.MousePos = ImVec2(x, y);
      mouse_moved = true;
    } else if (e.type == Type::kMouseButton) {
      if (io.MouseDown[e.index] == e.down) continue;
      // Left and right may change together; a press and release of the same button may not.
      if ((mouse_buttons_changed & (1u << e.index)) || mouse_wheeled) break;
      io.MouseDown[e.index] = e.down;
      mouse_buttons_changed |= 1u << e.index;
    } else if (e.type == Type::kMouseWheel) {
      if (mouse_moved || mouse_buttons_changed) break;
      io.MouseWheelH += e.x;
      io.MouseWheel += e.y;
      mouse_wheeled = true;
    } else if (e.type == Type::kKey || e.type == Type::kModifier) {
      const bool is_key = e.type == Type::kKey;
      bool& state = is_key ? io.KeysDown[e.index] : *ModifierState(io, e.index);
      // Modifiers sit after the 512 keys, so kAlt uses bit 514.
      const std::size_t bit = is_key ? e.index : kKeyCount + e.index;
      if (state == e.down) continue;
      if (keys_changed.test(bit) || text_inputted || mouse_buttons_changed) break;
      state = e.down;
      key_changed = true;
      keys_changed.set(bit);
    } else {
      if ((key_changed && interleave_keys_and_text) || mouse_buttons_changed || mouse_moved ||
          mouse_wheeled) {
        break;
      }
      io.AddInputCharacter(e.character);
      if (interleave_keys_and_text) text_inputted = true;
    }
  }
  // Skipped events go as well. The first event can never conflict, so each call shortens a
  // non-empty queue.
  events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(taken));
}

}  // namespace qel::ui::internal
