#pragma once

// The VR bridge's owner of its process-wide records (see
// capture/folder_state.h). Included only by the bridge's own sources: each
// file keeps its record's type to itself and reaches the one instance
// through `VrState::Record<T>()`, or a thread's own through
// `ThreadRecord<VrState, T>()`.

#include "capture/folder_state.h"
#include "capture/folder_thread_record.h"

namespace sorvane::vr {

using VrState = FolderState<struct VrFolder>;

}  // namespace sorvane::vr
