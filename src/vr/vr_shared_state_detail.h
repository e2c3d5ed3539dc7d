#pragma once

// Helpers the shared-state, heading, camera-override and frame-pose files
// have in common. Pure functions; any thread.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>

#include "vr/vr_shared_state.h"

namespace sorvane::vr::detail {

inline constexpr float kTwoPi = 6.28318530717958647692f;
inline constexpr std::int64_t kMillisecondNs = 1'000'000;

inline bool Finite(const Matrix& m) {
  return std::all_of(std::begin(m.m), std::end(m.m), [](float v) { return std::isfinite(v); });
}

// The angle wrapped to [-pi, pi] (single-precision IEEE remainder by 2 pi).
inline float WrapAngle(float x) { return std::remainder(x, kTwoPi); }

inline float Degrees(float radians) { return radians * (180.0f / 3.14159265358979323846f); }

// The yaw rotation R(y): rows (cos, 0, sin), (0, 1, 0), (-sin, 0, cos).
inline Matrix YawMatrix(float yaw) {
  const float c = std::cos(yaw);
  const float s = std::sin(yaw);
  return {{c, 0, s, 0, 0, 1, 0, 0, -s, 0, c, 0, 0, 0, 0, 1}};
}

// R(y) with the translation of `at`.
inline Matrix YawMatrixAt(float yaw, const Matrix& at) {
  Matrix r = YawMatrix(yaw);
  r.m[12] = at.m[12];
  r.m[13] = at.m[13];
  r.m[14] = at.m[14];
  return r;
}

// A once-per-interval gate on a thread's own clock of log lines: true when
// `interval_ns` have passed since the last true (or there was none).
struct RateGate {
  bool fired = false;
  std::int64_t last = 0;
  bool Pass(std::int64_t now, std::int64_t interval_ns) {
    if (fired && now - last < interval_ns) return false;
    fired = true;
    last = now;
    return true;
  }
};

// The same three sign changes applied to the rows of `m` (they are their
// own inverse, so this converts either way).
Matrix FlipCameraAxes(const Matrix& m, const Matrix& projection);

}  // namespace sorvane::vr::detail
