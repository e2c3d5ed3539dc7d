#pragma once

// The scene folder's owner of its process-wide records (see
// capture/folder_state.h). Included only by the scene's own sources: each
// file keeps its record's type to itself and reaches the one instance
// through `SceneState::Record<T>()`.

#include "capture/folder_state.h"

namespace sorvane::native_scene {

using SceneState = FolderState<struct SceneFolder>;

}  // namespace sorvane::native_scene
