#pragma once

// The riding camera offset: the finalized body's state, whose translation
// is the camera delta the eyes are moved by.
//
// Threads: "GPU Commands" only; it reads the calling thread's
// BodyThreadState.

#include "vr/body/body.h"

namespace sorvane::vr::body_ik {

bool ReadRenderBodyState(Matrix* out);

}  // namespace sorvane::vr::body_ik
