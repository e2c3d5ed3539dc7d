#pragma once

// What the application shell calls of the game's guest hooks and native
// scene. The hooks themselves (guest function overrides, scene capture) come
// with their own work; until then these entry points keep their settings and
// state and change nothing in the guest. The demo path's are in
// capture/demo_path.h. UI thread unless noted.

namespace sorvane::native_render {
// With `sorvane_native_render` on: the native-render hook layer is enabled
// (logged once).
void Install();
bool IsHookLayerEnabled();
}  // namespace sorvane::native_render

namespace sorvane::native_scene {
// The blurred backdrop behind the settings overlay.
void SetSettingsMenuBlur(bool armed);
bool IsSettingsMenuBlurArmed();
// Switches between the native and the emulated renderer: the new value of
// the switch, false when refused (the hook-layer setting is off). A switch
// either way drops the published frame scene (through the SceneLink).
bool ToggleSceneEnabled();
}  // namespace sorvane::native_scene
