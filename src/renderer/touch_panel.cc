/*
 * Keeps two timestamped records for the touch panel, its visibility mark and the end of the menu
 * hold window, each written and read whole under its own mutex.
 */
#include "renderer/touch_panel.h"

#include <mutex>

#include "renderer/scene_queries.h"

namespace sorvane::native_scene {

namespace {

constexpr std::int64_t kTouchHoldNs = 2'000'000'000;

std::mutex panel_mutex;
TouchPanelMark panel_mark;  // guarded by panel_mutex

std::mutex intent_mutex;
std::int64_t menu_hold_until_ns = 0;  // guarded by intent_mutex

}  // namespace

void SetTouchPanelVisible(bool visible) {
  const std::int64_t now = SteadyNanoseconds();
  std::lock_guard lock(panel_mutex);
  panel_mark = {visible, now};
}

void MarkTouchPanelHidden() { SetTouchPanelVisible(false); }

TouchPanelMark ReadTouchPanelMark() {
  std::lock_guard lock(panel_mutex);
  return panel_mark;
}

void NoteTouchMenuFrame(bool menu_frame) {
  // A false note leaves the window open; it ends only when the clock passes the stored time.
  if (!menu_frame) return;
  const std::int64_t now = SteadyNanoseconds();
  std::lock_guard lock(intent_mutex);
  menu_hold_until_ns = now + kTouchHoldNs;
}

void NoteTouchHoldFrame(bool hold) { NoteTouchMenuFrame(hold); }

std::int64_t TouchMenuHoldUntil() {
  std::lock_guard lock(intent_mutex);
  return menu_hold_until_ns;
}

void ResetTouchPanelForTesting() {
  {
    // The inner scope releases this lock before the next is taken, so the two mutexes are never
    // held together.
    std::lock_guard lock(panel_mutex);
    panel_mark = {};
  }
  std::lock_guard lock(intent_mutex);
  menu_hold_until_ns = 0;
}

}  // namespace sorvane::native_scene
