/*
 * Converts camera rotations between matrices and quaternions, blends them, and builds or inverts
 * view matrices. `PoseToViewProjection` starts from `QuaternionToRotation`, and
 * `ViewMatrixPosition` undoes its translation. All results go to the caller's arrays.
 */
#include "scene/scene_math.h"

#include <algorithm>
#include <cmath>

namespace sorvane::native_scene {

void MatrixToQuaternion(const float (&m)[16], float (&q)[4]) {
  const float m00 = m[0], m01 = m[1], m02 = m[2];
  const float m10 = m[4], m11 = m[5], m12 = m[6];
  const float m20 = m[8], m21 = m[9], m22 = m[10];
  const float trace = m00 + m11 + m22;
  // Each branch divides by a root of its own. For a rotation matrix, the chosen component is at
  // least 1/2 in size, which keeps `s` at 1 or more. The identity has trace 3, so `s` is 2 and w
  // is 1.
  if (trace > 0.0f) {
    const float s = std::sqrt(trace + 1.0f);
    q[3] = s / 2.0f;
    q[0] = (m21 - m12) / (2.0f * s);
    q[1] = (m02 - m20) / (2.0f * s);
    q[2] = (m10 - m01) / (2.0f * s);
  } else if (m00 > m11 && m00 > m22) {
    // A half turn about x has the diagonal (1, -1, -1): the trace is -1, `s` is 2 and x is 1.
    const float s = std::sqrt(1.0f + m00 - m11 - m22);
    q[0] = s / 2.0f;
    q[1] = (m01 + m10) / (2.0f * s);
    q[2] = (m02 + m20) / (2.0f * s);
    q[3] = (m21 - m12) / (2.0f * s);
  } else if (m11 > m22) {
    const float s = std::sqrt(1.0f + m11 - m00 - m22);
    q[1] = s / 2.0f;
    q[0] = (m01 + m10) / (2.0f * s);
    q[2] = (m12 + m21) / (2.0f * s);
    q[3] = (m02 - m20) / (2.0f * s);
  } else {
    const float s = std::sqrt(1.0f + m22 - m00 - m11);
    q[2] = s / 2.0f;
    q[0] = (m02 + m20) / (2.0f * s);
    q[1] = (m12 + m21) / (2.0f * s);
    q[3] = (m10 - m01) / (2.0f * s);
  }
}

// The signs match `MatrixToQuaternion`: (0, 0, 0.7071, 0.7071) gives m[1] = -1 and m[4] = 1, which
// that function reads back as a positive z.
void QuaternionToRotation(const float (&q)[4], float (&m)[16]) {
  const float x = q[0], y = q[1], z = q[2], w = q[3];
  m[0] = 1.0f - 2.0f * (y * y + z * z);
  m[1] = 2.0f * (x * y - z * w);
  m[2] = 2.0f * (x * z + y * w);
  m[4] = 2.0f * (x * y + z * w);
  m[5] = 1.0f - 2.0f * (x * x + z * z);
  m[6] = 2.0f * (y * z - w * x);
  m[8] = 2.0f * (x * z - y * w);
  m[9] = 2.0f * (y * z + w * x);
  m[10] = 1.0f - 2.0f * (x * x + y * y);
}

void QuaternionSlerp(const float (&a)[4], const float (&b)[4], float t, float (&out)[4]) {
  // A copy, so the sign flip leaves `b` alone and `out` may be the same array as `a` or `b`.
  float target[4] = {b[0], b[1], b[2], b[3]};
  float d = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
  if (d < 0.0f) {
    // q and -q are the same rotation: take the one on the short arc.
    for (float& v : target) v = -v;
    d = -d;
  }
  float wa = 1.0f - t;
  float wb = t;
  // Near d = 1 the sine approaches 0 and the division would lose its accuracy, so the linear
  // weights stay. At d = 0 and t = 0.5 both weights become 0.7071.
  if (d < 0.9995f) {
    const float theta = std::acos(std::min(d, 1.0f));
    const float sin_theta = std::sin(theta);
    wa = std::sin((1.0f - t) * theta) / sin_theta;
    wb = std::sin(t * theta) / sin_theta;
  }
  float length2 = 0.0f;
  for (int i = 0; i < 4; ++i) {
    out[i] = wa * a[i] + wb * target[i];
    length2 += out[i] * out[i];
  }
  if (length2 > 1e-12f) {
    const float length = std::sqrt(length2);
    for (float& v : out) v /= length;
  }
}

void PoseToViewProjection(const CameraPose& pose, const float (&proj)[16], float (&view_proj)[16],
                          float (&position)[3]) {
  // Zeroed because `QuaternionToRotation` leaves the fourth column and row 3 unwritten.
  float view[16] = {};
  QuaternionToRotation(pose.rotation, view);
  const float* p = pose.position;
  for (int j = 0; j < 3; ++j) {
    // With no rotation, position (1, 2, 3) gives the translation (-1, -2, -3), which takes the
    // camera to the origin.
    view[12 + j] = -(p[0] * view[j] + p[1] * view[4 + j] + p[2] * view[8 + j]);
  }
  view[15] = 1.0f;
  // Into a local first: the output may be the projection itself.
  float product[16];
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      float sum = 0.0f;
      for (int k = 0; k < 4; ++k) sum += view[4 * i + k] * proj[4 * k + j];
      product[4 * i + j] = sum;
    }
  }
  const float pose_position[3] = {p[0], p[1], p[2]};
  for (int i = 0; i < 16; ++i) view_proj[i] = product[i];
  for (int i = 0; i < 3; ++i) position[i] = pose_position[i];
}

void ViewMatrixPosition(const float (&view)[16], float (&position)[3]) {
  const float* t = view + 12;
  for (int i = 0; i < 3; ++i) {
    // The transpose stands in for the inverse, which holds only while the upper 3 x 3 is a pure
    // rotation.
    position[i] = -(view[4 * i] * t[0] + view[4 * i + 1] * t[1] + view[4 * i + 2] * t[2]);
  }
}

}  // namespace sorvane::native_scene
