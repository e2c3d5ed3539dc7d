#pragma once

// Quaternion helpers of the native board grip.
//
// Threads: any; every function is pure.

#include "vr/body/body.h"

namespace sorvane::vr::body_ik {

// A rotation as a quaternion (x, y, z, w).
struct Quaternion {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  float w = 1.0f;
};

void QuaternionFromMatrix(Quaternion* out, const Matrix& m);

// Normalises a and b in place (b may be negated) and writes the blend.
void NlerpQuaternion(Quaternion* out, Quaternion* a, Quaternion* b, float t);

// Normalises q in place; the rotation of q with zero translation.
void MatrixFromQuaternion(Matrix* out, Quaternion* q);

}  // namespace sorvane::vr::body_ik
