#include "vr/body/body_math.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace sorvane::vr::body_ik {

namespace {

struct Vec3 {
  float x, y, z;
};

float Dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

Vec3 Cross(const Vec3& a, const Vec3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

Vec3 Sub(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }

Vec3 Scale(const Vec3& a, float s) { return {a.x * s, a.y * s, a.z * s}; }

// Divides by the length when it is finite and above 1e-6; false otherwise
// (the vector is then left as it was).
bool Normalize(Vec3& v) {
  const float length = std::sqrt(std::max(Dot(v, v), 0.0f));
  if (!(length > 1e-6f) || !std::isfinite(length)) return false;
  v = Scale(v, 1.0f / length);
  return true;
}

Vec3 Row(const Matrix& m, int r) { return {m.m[4 * r], m.m[4 * r + 1], m.m[4 * r + 2]}; }

// The part of `v` orthogonal to the unit vector `x`, normalised.
bool OrthogonalPart(Vec3 v, const Vec3& x, Vec3& out) {
  v = Sub(v, Scale(x, Dot(v, x)));
  if (!Normalize(v)) return false;
  out = v;
  return true;
}

}  // namespace

Matrix OrthonormalizeRotation(const Matrix& source) {
  Vec3 x = Row(source, 0);
  if (!Normalize(x)) x = {1, 0, 0};

  // Row 1 without its share along X. When it has none left (rows 0 and 1
  // parallel) the fallback must be made orthogonal to X too, or the frame
  // is no rotation: (0, 1, 0), or (0, 0, 1) when X lies along y.
  Vec3 y;
  if (!OrthogonalPart(Row(source, 1), x, y) && !OrthogonalPart({0, 1, 0}, x, y)) {
    y = {0, 0, 1};
  }

  Vec3 z = Cross(x, y);
  if (!Normalize(z)) z = {0, 0, 1};

  // Right-handed, Z on the side of the third input row: a reflection has
  // its Y turned over.
  if (Dot(z, Row(source, 2)) < 0.0f) {
    z = Scale(z, -1.0f);
    Vec3 turned = Cross(z, x);
    if (Normalize(turned)) y = turned;
  }

  return {{x.x, x.y, x.z, 0, y.x, y.y, y.z, 0, z.x, z.y, z.z, 0, 0, 0, 0, 1}};
}

bool IsFiniteMatrix(const Matrix& m) {
  // By the exponent bits, which no floating-point mode can fold away.
  for (float v : m.m) {
    if ((std::bit_cast<std::uint32_t>(v) & 0x7F800000u) == 0x7F800000u) return false;
  }
  return true;
}

float MaxAbsRowSum3(const Matrix& m) {
  float best = 0.0f;
  for (int r = 0; r < 3; ++r) {
    const float sum = std::fabs(m.m[4 * r]) + std::fabs(m.m[4 * r + 1]) + std::fabs(m.m[4 * r + 2]);
    best = std::max(best, sum);
  }
  return best;
}

void TransformPoint(const float point[3], const Matrix& m, float out[3]) {
  const float x = point[0], y = point[1], z = point[2];
  for (int c = 0; c < 3; ++c) out[c] = x * m.m[c] + y * m.m[4 + c] + z * m.m[8 + c] + m.m[12 + c];
}

Matrix YawOnlyFrame(const Matrix& m) {
  const Matrix o = OrthonormalizeRotation(m);
  Vec3 f = {o.m[8], 0.0f, o.m[10]};
  if (std::sqrt(f.x * f.x + f.z * f.z) < 1e-5f) {
    // Row 2 is vertical: the heading comes from row 0, turned a quarter.
    Vec3 r = {o.m[0], 0.0f, o.m[2]};
    f = Normalize(r) ? Vec3{-r.z, 0.0f, r.x} : Vec3{0.0f, 0.0f, 1.0f};
  }
  Vec3 b = f;
  if (!Normalize(b)) b = {0.0f, 0.0f, 1.0f};
  Vec3 right = {b.z, 0.0f, -b.x};
  if (!Normalize(right)) right = {1.0f, 0.0f, 0.0f};
  Vec3 back = {-right.z, 0.0f, right.x};
  if (!Normalize(back)) back = b;
  return {{right.x, right.y, right.z, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, back.x, back.y, back.z, 0.0f,
           0.0f, 0.0f, 0.0f, 1.0f}};
}

float YawOfMatrix(const Matrix& m) {
  const Matrix frame = YawOnlyFrame(m);
  return std::atan2(-frame.m[8], frame.m[10]);
}

Matrix BlendPose(const Matrix& a, const Matrix& b, float w) {
  Matrix rows = kIdentityMatrix;
  for (int i = 0; i < 12; ++i) rows.m[i] = a.m[i] + w * (b.m[i] - a.m[i]);
  Matrix out = OrthonormalizeRotation(rows);
  for (int c = 0; c < 3; ++c) out.m[12 + c] = a.m[12 + c] + w * (b.m[12 + c] - a.m[12 + c]);
  out.m[15] = 1.0f;
  return out;
}

}  // namespace sorvane::vr::body_ik
