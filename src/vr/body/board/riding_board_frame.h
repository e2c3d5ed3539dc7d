#pragma once

// The render-owned body's update from the frame's scene: the riding board
// frame and the body's pose for the frame.
//
// Threads: "GPU Commands" only; it writes the calling thread's
// BodyThreadState.

#include "vr/body/body.h"

namespace sorvane::vr::body_ik {

void UpdateRenderOwnedBody(const FrameScene& scene);

}  // namespace sorvane::vr::body_ik
