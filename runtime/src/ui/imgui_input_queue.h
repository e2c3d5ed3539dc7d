#pragma once

// The queue of input events that the ImGui drawer hands to ImGui once per
// frame.
//
// This ImGui reads input as state (keys, buttons and the mouse position as
// they are when the frame starts), so a press and release that fall between
// two frames would never be seen. The queue keeps the events in order and
// lets each frame take them up to the first one that would change a key or
// button a second time, or mix mouse buttons with movement or the wheel;
// the rest waits for the next frame. Characters go along with keys unless a
// text field is active, where each key change gets its own frame so that
// typed text and editing keys keep their order.
//
// UI thread only (owned by one drawer).

#include <imgui.h>

#include <bitset>
#include <deque>

namespace qel::ui::internal {

enum class ImGuiModifier : int {
  kCtrl = 0,
  kShift = 1,
  kAlt = 2,
  kSuper = 3,
};

class ImGuiInputQueue {
 public:
  static constexpr int kKeyCount = 512;  // ImGuiIO::KeysDown

  // key_index: an index into ImGuiIO::KeysDown.
  void AddKeyEvent(int key_index, bool down);
  void AddModifierEvent(ImGuiModifier modifier, bool down);
  void AddInputCharacter(unsigned int character);
  // button: 0 to 4.
  void AddMouseButtonEvent(int button, bool down);
  void AddMousePosEvent(float x, float y);
  void AddMouseWheelEvent(float wheel_x, float wheel_y);

  void Clear() { events_.clear(); }
  bool empty() const { return events_.empty(); }

  // Before ImGui::NewFrame: applies the events this frame takes to `io` and
  // drops them from the queue.
  void ApplyTo(ImGuiIO& io);

 private:
  enum class Type {
    kKey,
    kModifier,
    kCharacter,
    kMouseButton,
    kMousePos,
    kMouseWheel,
  };
  struct Event {
    Type type;
    int index;  // key index, modifier or button
    bool down;
    unsigned int character;
    float x, y;  // position or wheel
  };

  std::deque<Event> events_;
};

}  // namespace qel::ui::internal
