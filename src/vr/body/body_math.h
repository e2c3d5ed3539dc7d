#pragma once

// The body's matrix helpers (OrthonormalizeRotation, IsFiniteMatrix,
// MaxAbsRowSum3, TransformPoint) and its matrix rules: the affine
// acceptance rule and the frame-scene palette row mapping.
//
// Threads: any; every function is pure.

#include <cmath>

#include "vr/body/body.h"

namespace sorvane::vr::body_ik {

Matrix OrthonormalizeRotation(const Matrix& source);

bool IsFiniteMatrix(const Matrix& m);

float MaxAbsRowSum3(const Matrix& m);

void TransformPoint(const float point[3], const Matrix& m, float out[3]);

// Finite, column 3 (0, 0, 0, 1) within 0.001 each. A solved or composed
// matrix that fails it is never written into a palette, a patch list or an
// anchor.
inline bool IsAffineMatrix(const Matrix& m) {
  return IsFiniteMatrix(m) && std::fabs(m.m[3]) < 0.001f && std::fabs(m.m[7]) < 0.001f &&
         std::fabs(m.m[11]) < 0.001f && std::fabs(m.m[15] - 1.0f) < 0.001f;
}

// The 12 floats of one bone in a frame-scene palette: row i (0..2) is
// column i of the matrix.
inline void MatrixToPaletteRows(const Matrix& m, float rows[12]) {
  for (int i = 0; i < 3; ++i) {
    for (int r = 0; r < 4; ++r) rows[4 * i + r] = m.m[4 * r + i];
  }
}

// Back from the 12 floats, column 3 (0, 0, 0, 1).
inline Matrix PaletteRowsToMatrix(const float rows[12]) {
  Matrix m{};
  for (int i = 0; i < 3; ++i) {
    for (int r = 0; r < 4; ++r) m.m[4 * r + i] = rows[4 * i + r];
  }
  m.m[15] = 1.0f;
  return m;
}

// The rotation block of `m` transposed (the inverse of a rotation), without
// translation.
inline Matrix TransposeRotation(const Matrix& m) {
  Matrix t = kIdentityMatrix;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) t.m[4 * i + j] = m.m[4 * j + i];
  }
  return t;
}

// The level heading frame of `m`: a rotation about the world Y axis
// without translation whose row 2 points to the back of `m` (its negation
// is the level forward).
Matrix YawOnlyFrame(const Matrix& m);
// The heading of `m` in radians: atan2(-b.x, b.z) with b row 2 of its
// level heading frame.
float YawOfMatrix(const Matrix& m);
// From pose `a` to pose `b` by `w`: the rotation rows blended and made a
// rotation again, the translation blended.
Matrix BlendPose(const Matrix& a, const Matrix& b, float w);

}  // namespace sorvane::vr::body_ik
