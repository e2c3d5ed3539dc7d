#pragma once

// The VR touch panel: the park editor's radial menu as the frame callback
// reads and draws it, with the panel's drawn mark and the touch-intent frame
// notes.
//
// The controller side publishes the menu into the radial-menu record (see
// radial_menu.h); `ReadTouchPanelState` copies that record, with the park
// editor's flag, into one 80-byte state that is valid only while this
// frame's mark says the panel is drawn and the controller side updated it
// within the last 150 ms. `BuildTouchPanelGeometry` turns a state into the
// 2D overlay pipeline's 28-byte vertices, in world space.
//
// Threads: the frame callback ("GPU Commands") writes the mark, the VR input
// code reads it; the mark, the touch-intent window and the radial record
// each have their own lock, and no call here holds two of them.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "renderer/overlay/radial_menu_overlay.h"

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

// The published panel record: the radial menu's drawing members, the hand
// and command the controller side keeps beside them, and both stamps
// (scene clock).
struct TouchPanelState {
  std::uint8_t open = 0;            // the controller side has the menu open
  std::uint8_t park_ui_active = 0;  // the frame published the editor as on screen
  std::uint8_t reserved[2] = {};
  std::int32_t highlighted = -1;  // sector 0..4, or -1
  float origin[3] = {};           // world position of the panel centre
  float axis_x[3] = {};           // the panel plane's axes in world space
  float axis_y[3] = {};
  float scale = 0.0f;     // world units per panel unit
  float pointer[2] = {};  // the hand's offset from where the menu opened
  std::int32_t hand = 0;  // 0 left, 1 right
  std::int32_t pending_command = -1;
  std::int64_t stamp_ns = 0;          // the controller side's last update
  std::int64_t park_ui_stamp_ns = 0;  // the editor flag's last publication
};
static_assert(sizeof(TouchPanelState) == 80);
static_assert(offsetof(TouchPanelState, highlighted) == 4);
static_assert(offsetof(TouchPanelState, origin) == 8);
static_assert(offsetof(TouchPanelState, axis_x) == 20);
static_assert(offsetof(TouchPanelState, axis_y) == 32);
static_assert(offsetof(TouchPanelState, scale) == 44);
static_assert(offsetof(TouchPanelState, pointer) == 48);
static_assert(offsetof(TouchPanelState, hand) == 56);
static_assert(offsetof(TouchPanelState, pending_command) == 60);
static_assert(offsetof(TouchPanelState, stamp_ns) == 64);
static_assert(offsetof(TouchPanelState, park_ui_stamp_ns) == 72);

// A state older than this at the read is not drawn.
inline constexpr std::int64_t kTouchPanelFreshNs = 150'000'000;

struct TouchPanelRead {
  TouchPanelState state;
  // The mark says drawn and the state is at most 150 ms old.
  bool valid = false;
};
TouchPanelRead ReadTouchPanelState();

// The panel as a triangle list of the 2D overlay pipeline's vertices in
// world space: the five labelled targets ("RETURN MARKER", "NEXT TRACK",
// "SET MARKER", "PREVIOUS TRACK", "OBJECT DROPPER") with the hub and the
// pointer. Empty while the menu is closed or the park editor is off.
std::vector<OverlayVertex> BuildTouchPanelGeometry(const TouchPanelState& state);

// Whether this frame is a menu or loading frame; while it holds, the
// touch-intent hold window extends 2 s from now.
void NoteTouchMenuFrame(bool menu_frame);
// The same window, held by the VR presentation (menus, warming, a pending
// return of the local skater).
void NoteTouchHoldFrame(bool hold);
// The end of the hold window (steady-clock ns; 0 for none).
std::int64_t TouchMenuHoldUntil();

}  // namespace sorvane::native_scene
