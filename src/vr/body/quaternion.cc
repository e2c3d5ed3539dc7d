// Rotations as unit quaternions: the grip averaging blends them, the torso
// follow and the arm solver convert through them. Pure; any thread.

#include "vr/body/quaternion.h"

#include <cmath>

#include "vr/body/body.h"
#include "vr/body/body_math.h"

namespace sorvane::vr::body_ik {

namespace {

// Unit length, or the identity when the length is zero or not finite.
void Normalize(Quaternion* q) {
  const float len2 = q->w * q->w + q->x * q->x + q->y * q->y + q->z * q->z;
  // The limit applies to the squared length, so anything up to about 1e-6 long becomes the
  // identity instead of being divided by almost nothing.
  if (!std::isfinite(len2) || len2 <= 1e-12f) {
    *q = Quaternion{};
    return;
  }
  const float inv = 1.0f / std::sqrt(len2);
  q->w *= inv;
  q->x *= inv;
  q->y *= inv;
  q->z *= inv;
}

}  // namespace

void QuaternionFromMatrix(Quaternion* out, const Matrix& m) {
  if (!out) return;
  // The formulas below hold only for a pure rotation, so scale and skew are removed first.
  const Matrix r = OrthonormalizeRotation(m);
  const auto at = [&r](int i, int j) { return r.m[4 * i + j]; };
  const float r00 = at(0, 0), r11 = at(1, 1), r22 = at(2, 2);
  const float trace = r00 + r11 + r22;
  Quaternion q;
  // Here s is twice w. The identity has trace 3, so s = 2 and w = 1.
  if (trace > 0.0f) {
    const float s = std::sqrt(trace + 1.0f);
    q.w = s / 2.0f;
    q.x = (at(1, 2) - at(2, 1)) / (2.0f * s);
    q.y = (at(2, 0) - at(0, 2)) / (2.0f * s);
    q.z = (at(0, 1) - at(1, 0)) / (2.0f * s);
  } else if (r00 > r11 && r00 > r22) {
    // For a trace of zero or less the largest diagonal element picks the component to solve first,
    // which keeps the divisor away from zero. A half turn about x has the diagonal 1, -1, -1, so s
    // = 2 and x = 1.
    const float s = std::sqrt(1.0f + r00 - r11 - r22);
    q.x = s / 2.0f;
    q.w = (at(1, 2) - at(2, 1)) / (2.0f * s);
    q.y = (at(0, 1) + at(1, 0)) / (2.0f * s);
    q.z = (at(2, 0) + at(0, 2)) / (2.0f * s);
  } else if (r11 > r22) {
    const float s = std::sqrt(1.0f + r11 - r00 - r22);
    q.y = s / 2.0f;
    q.w = (at(2, 0) - at(0, 2)) / (2.0f * s);
    q.x = (at(0, 1) + at(1, 0)) / (2.0f * s);
    q.z = (at(1, 2) + at(2, 1)) / (2.0f * s);
  } else {
    const float s = std::sqrt(1.0f + r22 - r00 - r11);
    q.z = s / 2.0f;
    q.w = (at(0, 1) - at(1, 0)) / (2.0f * s);
    q.x = (at(2, 0) + at(0, 2)) / (2.0f * s);
    q.y = (at(1, 2) + at(2, 1)) / (2.0f * s);
  }
  Normalize(&q);
  // One sign for a rotation, so that averaged quaternions agree.
  if (q.w < 0.0f) {
    q.w = -q.w;
    q.x = -q.x;
    q.y = -q.y;
    q.z = -q.z;
  }
  *out = q;
}

void NlerpQuaternion(Quaternion* out, Quaternion* a, Quaternion* b, float t) {
  if (!out || !a || !b) return;
  Normalize(a);
  Normalize(b);
  const float dot = a->w * b->w + a->x * b->x + a->y * b->y + a->z * b->z;
  // q and -q are the same rotation; turning b to a's side makes the blend take the shorter way.
  if (dot < 0.0f) {
    b->w = -b->w;
    b->x = -b->x;
    b->y = -b->y;
    b->z = -b->z;
  }
  // NaN falls to 0 as well.
  t = t >= 0.0f ? (t <= 1.0f ? t : 1.0f) : 0.0f;
  // A straight blend brought back to unit length, so the angle is not quite linear in t: a quarter
  // of the way from the identity to 90 degrees gives about 21.6 degrees, not 22.5. Building it in
  // a local lets out be the same object as a or b.
  Quaternion g;
  g.w = a->w + t * (b->w - a->w);
  g.x = a->x + t * (b->x - a->x);
  g.y = a->y + t * (b->y - a->y);
  g.z = a->z + t * (b->z - a->z);
  Normalize(&g);
  *out = g;
}

void MatrixFromQuaternion(Matrix* out, Quaternion* q) {
  if (!out || !q) return;
  Normalize(q);
  const float w = q->w, x = q->x, y = q->y, z = q->z;
  // Laid out for row vectors, with signs matching QuaternionFromMatrix, so the two functions undo
  // each other up to the sign of q.
  const Matrix m = {{1.0f - 2.0f * (y * y + z * z), 2.0f * (x * y + w * z), 2.0f * (x * z - w * y),
                     0.0f,  //
                     2.0f * (x * y - w * z), 1.0f - 2.0f * (x * x + z * z), 2.0f * (y * z + w * x),
                     0.0f,  //
                     2.0f * (x * z + w * y), 2.0f * (y * z - w * x), 1.0f - 2.0f * (x * x + y * y),
                     0.0f,  //
                     0.0f, 0.0f, 0.0f, 1.0f}};
  *out = OrthonormalizeRotation(m);
}

}  // namespace sorvane::vr::body_ik
