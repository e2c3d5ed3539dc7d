#pragma once

// What the application shell calls of the game's guest hooks and native
// scene: the hook layer's Install in capture/hooks/native_render.h, the scene
// switch and the settings-menu blur in capture/hooks/scene_switch.h; the demo
// path's overrides and input provider in capture/hooks/demo_path_hooks.h (its
// driver installs them). UI thread unless noted.

#include "capture/hooks/native_render.h"
#include "capture/hooks/scene_switch.h"
