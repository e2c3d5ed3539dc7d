#pragma once

// What the application shell calls of the game's guest hooks and native
// scene. The hooks themselves (guest function overrides, scene capture) come
// with their own work; until then these entry points keep their settings and
// state and change nothing in the guest. The demo path's are in
// capture/demo_path.h; the scene switch and the settings-menu blur are in
// capture/scene_switch.h. UI thread unless noted.

#include "capture/scene_switch.h"

namespace sorvane::native_render {
// With `sorvane_native_render` on: the native-render hook layer is enabled
// (logged once).
void Install();
bool IsHookLayerEnabled();
}  // namespace sorvane::native_render
