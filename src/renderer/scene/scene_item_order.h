#pragma once

// The draw order of the translucent items and of the reflector records:
// stable sorts by the squared distance from the camera to the centre of
// the item's captured bounds. Translucent items go back to front with the
// faded characters ahead of all others (they write depth); reflector
// records front to back.
//
// Threads: the "GPU Commands" thread.

#include <cstdint>
#include <vector>

#include "renderer/scene_debug_mode.h"
#include "scene/frame/frame_scene.h"

namespace sorvane::native_scene {

struct DrawOrderFrame {
  const FrameScene* scene = nullptr;
  bool vr_valid = false;
  std::int32_t debug_view = 0;
};

// The local skater's own garments in a VR frame while the first-person body
// is on: the player's own body, which the game's fade of the local skater
// (a camera too close to it) must never hide.
bool OwnFirstPersonBodyItem(bool vr, const DrawItem& item);

// A character family item whose served fade is below 0.999; never in debug
// views, and never the player's own first-person body.
bool FadedCharacter(const DrawOrderFrame& frame, const DrawItem& item);

bool TranslucentDrawBefore(const DrawOrderFrame& frame, const DrawItem& a, const DrawItem& b);
bool ReflectorDrawBefore(const DrawOrderFrame& frame, const DrawItem& a, const DrawItem& b);

// Stable sorts of the two lists.
void SortTranslucentItems(const DrawOrderFrame& frame, std::vector<const DrawItem*>& items);
void SortReflectorItems(const DrawOrderFrame& frame, std::vector<const DrawItem*>& items);

}  // namespace sorvane::native_scene
