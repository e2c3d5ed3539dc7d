#pragma once

// What the application shell calls of the game's guest hooks and native
// scene: the hook layer's Install in capture/native_render.h, the scene
// switch and the settings-menu blur in capture/scene_switch.h; the demo
// path's overrides and input provider in capture/demo_path_hooks.h (its
// driver installs them). UI thread unless noted.

#include "capture/native_render.h"
#include "capture/scene_switch.h"
