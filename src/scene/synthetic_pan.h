#pragma once

// The synthetic pan, a judder-isolation test: the render camera turns at an
// even rate about the guest camera's pose at engage, by the host clock
// (mode 1), by a smoothed fixed step per build (mode 2), or through the
// camera smoother, which the sampler then feeds with synthetic samples
// (mode 3, which needs smoothing and otherwise runs as mode 1). While it is
// engaged every static item seen since engage stays drawn (the union), the
// game culling against its own unmoved camera. Build intervals, and in mode
// 3 the smoother's error against the ideal pan, are logged every 600 pan
// frames.
//
// Threads: the guest render thread; the basis shared with the camera
// sampler is guarded by the synthetic-pan lock.

#include "scene/frame_scene.h"
#include "scene/scene_math.h"

namespace sorvane::native_scene {

// Runs once per built scene, after static retention. `view` and `proj` are the guest view and projection, `smoothed`
// the smoother's pose of this frame (null without one); rewrites the
// scene's `view_proj` and `cam` in modes 1 and 2 and appends the union.
void RunSyntheticPan(double now_s, const float (&view)[16], const float (&proj)[16],
                     const CameraPose* smoothed, FrameScene& scene);

// Whether the pan's applied mode is above 0.
bool SyntheticPanEngaged();

}  // namespace sorvane::native_scene
