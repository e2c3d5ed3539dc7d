#pragma once

// The native scene's debug modes, the values of
// `sorvane_native_render_scene_debug` (read once a frame and carried as a
// frame's `debug_mode` or `debug_view`).

#include <cstdint>

namespace sorvane::native_scene {

enum SceneDebugMode : std::int32_t {
  kSceneDebugOff = 0,          // normal drawing
  kSceneDebugClearOnly = 1,    // the targets are cleared, no item drawn
  kSceneDebugSolidColors = 2,  // one flat colour per mesh
  kSceneDebugFirstItems = 3,   // only the first items, in flat colours
  kSceneDebugNoDepthTest = 4,  // flat colours without the depth test
};

}  // namespace sorvane::native_scene
