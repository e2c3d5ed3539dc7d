/*
 * Multiplies and inverts row-major 4x4 transforms, building each result apart from its inputs, so
 * the destination may be the same matrix as an input.
 */
#include "renderer/hooks/matrix.h"

#include <cmath>
#include <utility>

namespace sorvane::native_scene {

Matrix MulMatrix4x4(const Matrix& a, const Matrix& b) {
  Matrix result;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      float sum = 0.0f;
      for (int k = 0; k < 4; ++k) sum += a.m[4 * r + k] * b.m[4 * k + c];
      result.m[4 * r + c] = sum;
    }
  }
  return result;
}

bool InvertMatrix4x4(const Matrix& m, Matrix& out) {
  for (float value : m.m) {
    if (!std::isfinite(value)) return false;
  }
  // Gauss-Jordan on [m | I] in double with partial pivoting; on equal
  // candidates the earlier row stays the pivot.
  double a[4][8];
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      a[r][c] = m.m[4 * r + c];
      a[r][c + 4] = r == c ? 1.0 : 0.0;
    }
  }
  for (int i = 0; i < 4; ++i) {
    int pivot = i;
    for (int r = i + 1; r < 4; ++r) {
      if (std::fabs(a[r][i]) > std::fabs(a[pivot][i])) pivot = r;
    }
    // The pivot is the largest magnitude left in column i, so a tiny one means the rows are
    // dependent. The limit is absolute: a uniform scale of 1e-11 is refused too.
    if (std::fabs(a[pivot][i]) < 1e-10) return false;
    if (pivot != i) {
      for (int c = 0; c < 8; ++c) std::swap(a[pivot][c], a[i][c]);
    }
    const double divisor = a[i][i];
    for (int c = 0; c < 8; ++c) a[i][c] /= divisor;
    for (int r = 0; r < 4; ++r) {
      if (r == i) continue;
      // Copied first, because the loop overwrites a[r][i] when c reaches i.
      const double factor = a[r][i];
      for (int c = 0; c < 8; ++c) a[r][c] -= a[i][c] * factor;
    }
  }
  for (int index = 0; index < 16; ++index) {
    // The inverse is the right half: index 6 reads a[1][6], its row 1, column 2.
    const float value = static_cast<float>(a[index / 4][4 + index % 4]);
    if (!std::isfinite(value)) return false;
    out.m[index] = value;
  }
  return true;
}

}  // namespace sorvane::native_scene
