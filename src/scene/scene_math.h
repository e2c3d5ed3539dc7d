#pragma once

// The small numeric routines that the camera smoothing, the frame scene
// assembly and the native renderer share: a camera matrix to a unit
// quaternion and back, spherical interpolation, a view-projection from a
// camera pose, and the frustum test of a box (BoxInFrustum and
// DrawItem::InFrustum, beside the captured draw record, which the capture
// shares).
//
// Matrices are 16 floats, row-major (m[r][c] is element 4r + c), used with
// row vectors: a point v maps to v x M, the translation is row 3. A
// quaternion is (x, y, z, w).
//
// Threads: any. Nothing here allocates or touches shared state.

#include "capture/draw_item.h"

namespace sorvane::native_scene {

// One camera pose on the host clock.
struct CameraPose {
  double time = 0.0;                             // host seconds
  float rotation[4] = {0.0f, 0.0f, 0.0f, 1.0f};  // unit quaternion x, y, z, w
  float position[3] = {};                        // world position
};

// The quaternion of the upper-left 3 x 3 of `m` by the trace method: the
// trace branch when the trace is above 0, else the branch of the strictly
// largest diagonal element, x before y before z. Not renormalised.
void MatrixToQuaternion(const float (&m)[16], float (&q)[4]);

// The rotation of a unit quaternion into elements [0..2][0..2] of `m`; the
// other elements are left as they are.
void QuaternionToRotation(const float (&q)[4], float (&m)[16]);

// Spherical interpolation from `a` (t = 0) to `b` (t = 1) along the short
// arc; a normalised linear blend when the two are within a dot product of
// 0.9995. The result is normalised unless it is (nearly) zero.
void QuaternionSlerp(const float (&a)[4], const float (&b)[4], float t, float (&out)[4]);

// The view matrix of `pose` (rotation R in the upper 3 x 3, row 3 =
// (-p R[.][0], -p R[.][1], -p R[.][2], 1)) times `proj` into `view_proj`,
// and the pose's position into `position`.
void PoseToViewProjection(const CameraPose& pose, const float (&proj)[16], float (&view_proj)[16],
                          float (&position)[3]);

// The world position of the camera of a view matrix built as above:
// p[i] = -(R[i][0] T0 + R[i][1] T1 + R[i][2] T2) with T row 3.
void ViewMatrixPosition(const float (&view)[16], float (&position)[3]);

}  // namespace sorvane::native_scene
