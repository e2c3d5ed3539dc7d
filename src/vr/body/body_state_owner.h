#pragma once

// The VR body's owner of its process-wide records (see
// capture/folder_state.h). Included only by the body's own sources: each
// file keeps its record's type to itself and reaches the one instance
// through `BodyState::Record<T>()`, or a thread's own through
// `ThreadRecord<BodyState, T>()`.

#include "capture/folder_state.h"
#include "capture/folder_thread_record.h"

namespace sorvane::vr::body_ik {

using BodyState = FolderState<struct BodyFolder>;

}  // namespace sorvane::vr::body_ik
