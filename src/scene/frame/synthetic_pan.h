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
// The pan's basis, the camera it turns, is shared with the camera sampler.
//
// Threads: the guest render thread; the basis is guarded by the
// synthetic-pan lock (SyntheticPanMutex): the frame assembly and the camera
// sampler hold it around every read or write of the basis and around their
// calls of SyntheticPanView. Nothing else is locked while it is held.

#include <mutex>

#include "scene/frame/frame_scene.h"
#include "scene/scene_math.h"

namespace sorvane::native_scene {

// The camera the synthetic pan turns: right, up and forward rows, the eye,
// the projection, the point P whose translation row the pan view carries,
// and when the pan started (host seconds).
struct SyntheticPanBasis {
  float right[3] = {};
  float up[3] = {};
  float forward[3] = {};
  float eye[3] = {};
  float proj[16] = {};
  float point[3] = {};
  double start_time = 0.0;
};

// The synthetic-pan lock and the basis it guards.
std::mutex& SyntheticPanMutex();
SyntheticPanBasis& GetSyntheticPanBasis();  // guarded by SyntheticPanMutex()

// A triangle wave of amplitude `amplitude` and period 4 x amplitude: 0 at
// x = 0, amplitude at x = amplitude, -amplitude at 3 x amplitude, 0 again at
// 4 x amplitude. An amplitude of 0 or less returns x unchanged.
double TriangleWave(double x, double amplitude);

// The view matrix of the basis turned by `yaw_deg` degrees about its up
// row: row 0 = R cos - F sin, row 1 = U, row 2 = R sin + F cos (fourth
// column 0), row 3 = -(Px row0 + Py row1 + Pz row2) per column and 1. The
// caller holds SyntheticPanMutex().
void SyntheticPanView(double yaw_deg, float (&out)[16]);

// Runs once per built scene, after static retention. `view` and `proj` are the guest view and projection, `smoothed`
// the smoother's pose of this frame (null without one); rewrites the
// scene's `view_proj` and `cam` in modes 1 and 2 and appends the union.
void RunSyntheticPan(double now_s, const float (&view)[16], const float (&proj)[16],
                     const CameraPose* smoothed, FrameScene& scene);

// Whether the pan's applied mode is above 0.
bool SyntheticPanEngaged();

}  // namespace sorvane::native_scene
