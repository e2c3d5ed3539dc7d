#pragma once

// Camera matrices of the camera tests: a view turned by a yaw about +y and
// placed at a position, the game's perspective projection, and their
// product as the game computes it.

#include <cmath>

namespace sorvane::native_scene::test {

// Right (cos, 0, -sin), up +y and forward (sin, 0, cos) as the columns of
// the upper 3 x 3; row 3 the negated projections of the position on them.
inline void YawView(double yaw_deg, float x, float y, float z, float (&view)[16]) {
  const double yaw = yaw_deg * 3.14159265358979323846 / 180.0;
  const float c = float(std::cos(yaw)), s = float(std::sin(yaw));
  const float right[3] = {c, 0.0f, -s}, up[3] = {0.0f, 1.0f, 0.0f}, forward[3] = {s, 0.0f, c};
  const float p[3] = {x, y, z};
  for (int i = 0; i < 3; ++i) {
    view[4 * i] = right[i];
    view[4 * i + 1] = up[i];
    view[4 * i + 2] = forward[i];
    view[4 * i + 3] = 0.0f;
  }
  view[12] = -(right[0] * p[0] + right[1] * p[1] + right[2] * p[2]);
  view[13] = -(up[0] * p[0] + up[1] * p[1] + up[2] * p[2]);
  view[14] = -(forward[0] * p[0] + forward[1] * p[1] + forward[2] * p[2]);
  view[15] = 1.0f;
}

// A perspective projection with [2][3] = 1.
inline constexpr float kProjection[16] = {1.0f, 0, 0, 0, 0, 1.78f, 0,     0,
                                          0,    0, 1, 1, 0, 0,     -0.1f, 0};

inline void Multiply(const float (&a)[16], const float (&b)[16], float (&out)[16]) {
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      float sum = 0.0f;
      for (int k = 0; k < 4; ++k) sum += a[4 * i + k] * b[4 * k + j];
      out[4 * i + j] = sum;
    }
  }
}

}  // namespace sorvane::native_scene::test
