#pragma once

// The capture folder's owner of its process-wide records (see
// folder_state.h). Included only by the capture's own sources: each file
// keeps its record's type to itself and reaches the one instance through
// `CaptureState::Record<T>()`.

#include "capture/folder_state.h"

namespace sorvane::native_scene {

using CaptureState = FolderState<struct CaptureFolder>;

}  // namespace sorvane::native_scene
