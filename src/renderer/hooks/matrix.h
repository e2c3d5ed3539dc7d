#pragma once

// The one 4x4 transform of the native renderer, the VR bridge and the VR
// body: 16 floats, row-major (element 4r + c), row vectors multiplied on the
// left, so a * b applies a first. Rows 0..2 are the images of the x, y and z
// axes, row 3 the translation.
//
// Threads: any; both operations are pure and allocate nothing.

namespace sorvane::native_scene {

struct Matrix {
  float m[16];
};
static_assert(sizeof(Matrix) == 64);

// a * b, each element summed from 0 in the order k = 0..3.
Matrix MulMatrix4x4(const Matrix& a, const Matrix& b);

// Writes the inverse of `m` into `out` and returns true; false for a
// non-finite input (out untouched), a pivot below 1e-10, or an inverse that
// overflows float (out then undefined).
bool InvertMatrix4x4(const Matrix& m, Matrix& out);

}  // namespace sorvane::native_scene
