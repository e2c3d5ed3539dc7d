#pragma once

// The VR touch panel's drawn mark and the touch-intent frame notes, as far
// as the frame callback sets them; the panel's geometry and the intents
// that read them come with the VR touch work.
//
// Threads: the frame callback ("GPU Commands") writes, the VR input code
// reads; each record has its own lock.

#include <cstdint>

namespace sorvane::native_scene {

struct TouchPanelMark {
  bool visible = false;
  std::int64_t stamp_ns = -1;  // steady clock; -1 before the first mark
};

// Stores whether the panel was drawn this frame, stamped now.
void SetTouchPanelVisible(bool visible);
// The frame callback's exit action for a frame that did not reach the
// touch-panel step: not drawn, stamped now.
void MarkTouchPanelHidden();
TouchPanelMark ReadTouchPanelMark();

// Whether this frame is a menu or loading frame; while it holds, the
// touch-intent hold window extends 2 s from now.
void NoteTouchMenuFrame(bool menu_frame);
// The same window, held by the VR presentation (menus, warming, a pending
// return of the local skater).
void NoteTouchHoldFrame(bool hold);
// The end of the hold window (steady-clock ns; 0 for none).
std::int64_t TouchMenuHoldUntil();

void ResetTouchPanelForTesting();

}  // namespace sorvane::native_scene
