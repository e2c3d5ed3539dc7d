#pragma once

// The finish of the render-owned upper body for one output frame: the
// solved pose the per-draw operations then write.
//
// Threads: "GPU Commands" only; it writes the calling thread's
// BodyThreadState.

#include "vr/body/body.h"

namespace sorvane::vr::body_ik {

bool FinalizeRenderOwnedUpperBodyInternal();

}  // namespace sorvane::vr::body_ik
