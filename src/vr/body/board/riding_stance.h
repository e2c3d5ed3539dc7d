#pragma once

// The riding stance of the render-owned body: the board's travel heading,
// the frame body's root delta and the right-shoulder lead.
//
// Threads: "GPU Commands" only; each reads or writes the calling thread's
// BodyThreadState.

#include "vr/body/body.h"

namespace sorvane::vr::body_ik {

// A travel heading sample younger than 350 ms.
bool GetRecentHeadingSample(float* yaw);

bool ReadRenderRootDelta(Matrix* out);

// Updates the riding stance and the board's travel heading; it never
// supplies a camera shift: `delta` becomes zero and the result is false.
bool GetRenderOwnedRightShoulderLeadCameraDelta(float delta[3]);

}  // namespace sorvane::vr::body_ik
