#pragma once

// What the application shell calls of the game's guest hooks and native
// scene. The hooks themselves (guest function overrides, scene capture, the
// demo-path automation) come with their own work; until then these entry
// points keep their settings and state and change nothing in the guest.
// UI thread unless noted.

#include <functional>

namespace qel::input {
class InputSystem;
}  // namespace qel::input

namespace qel::runtime {
class FunctionDispatcher;
}  // namespace qel::runtime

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
// the switch, false when refused (the hook-layer setting is off).
bool ToggleSceneEnabled();
}  // namespace sorvane::native_scene

namespace sorvane::demo_path {
// With `sorvane_demo_path` or `sorvane_demo_path_probe` on, the boot
// automation would start here; idle otherwise.
void InstallHooks(qel::runtime::FunctionDispatcher* function_dispatcher);
// The input system the automation injects into (null when there is none).
void SetInputSystemProvider(std::function<qel::input::InputSystem*()> provider);
qel::input::InputSystem* CurrentInputSystem();
}  // namespace sorvane::demo_path
