#pragma once

// The start of the render-owned upper body for one output frame, at the
// frame's first-person anchor.
//
// Threads: "GPU Commands" only; it writes the calling thread's
// BodyThreadState.

#include "vr/body/body.h"

namespace sorvane::vr::body_ik {

bool BeginRenderOwnedUpperBodyInternal(const Matrix& anchor, bool found, bool on_foot);

}  // namespace sorvane::vr::body_ik
