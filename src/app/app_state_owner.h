#pragma once

// The application folder's owner of its process-wide records (see
// capture/folder_state.h). Included only by the application's own sources:
// each file keeps its record's type to itself and reaches the one instance
// through `AppState::Record<T>()`.

#include "capture/folder_state.h"

namespace sorvane {

using AppState = FolderState<struct AppFolder>;

}  // namespace sorvane
