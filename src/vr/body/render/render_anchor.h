#pragma once

// The render anchor of the first-person body, as the scene assembly
// publishes it for the smoothed camera's play time, and the body's lift
// offsets.
//
// Threads: the anchor is published on the guest render thread; the lift
// offsets are constants, readable from any thread.

#include "vr/body/body.h"

namespace sorvane::vr::body_ik {

// Publishes the render anchor for `play_time_s` with a smoothing window of
// `window_ms`; nothing when the first-person body is off or the time is not
// finite.
void PublishRenderSmoothedBodyAnchor(double play_time_s, double window_ms);

// Writes base 0.19 and per share -0.115 when both outputs are given.
void GetRenderBodyLiftOffsets(float* base, float* per_share);

}  // namespace sorvane::vr::body_ik
