#pragma once

// Helpers of the native scene's diagnostics that the frame scene assembly
// and the camera sampler share: the synthetic pan (a test camera that sweeps
// its yaw back and forth about a fixed basis), the yaw of a view matrix, and
// the identity hash of a captured item.
//
// Threads: the functions are pure except SyntheticPanView, which reads the
// process-wide SyntheticPanBasis; that basis is guarded by the synthetic-pan
// lock (SyntheticPanMutex), which the frame assembly (on the guest render
// thread) and the camera sampler hold around every read or write of it and
// around their calls of SyntheticPanView. Nothing else is locked while it
// is held.

#include <cstdint>
#include <mutex>

#include "capture/draw_item.h"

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

// The yaw of a row-major view matrix in degrees: atan2(m[2], m[10]).
float ViewYawDegrees(const float (&view)[16]);

// A 64-bit FNV-1a-style hash of the item's mesh, vertex and index buffer
// objects and the bit patterns of its world translation (x, y, z): the key
// of the frame assembly's per-item map.
std::uint64_t ItemIdentityHash(const DrawItem& item);

}  // namespace sorvane::native_scene
