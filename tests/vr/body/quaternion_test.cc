// The quaternion helpers: the trace branches and their sign, the fallbacks
// for zero quaternions, the clamped normalised blend, and the round trip
// against rotations built here from axis and angle.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "vr/body/body.h"
#include "vr/body/quaternion.h"

namespace sorvane::vr::body_ik {
namespace {

// The rotation by `angle` about unit `n` for row vectors (p·M), by
// Rodrigues' formula: M_ij = c·δij + (1 − c)·n_i·n_j + s·ε_ijk·n_k.
Matrix Rodrigues(const float n[3], float angle) {
  const float c = std::cos(angle), s = std::sin(angle);
  Matrix m{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      float cross = 0.0f;
      for (int k = 0; k < 3; ++k) {
        const int e = (i == j || j == k || i == k) ? 0 : (((j - i + 3) % 3 == 1) ? 1 : -1);
        cross += static_cast<float>(e) * n[k];
      }
      m.m[4 * i + j] = (i == j ? c : 0.0f) + (1.0f - c) * n[i] * n[j] + s * cross;
    }
  }
  m.m[15] = 1.0f;
  return m;
}

float Dot(const Quaternion& a, const Quaternion& b) {
  return a.w * b.w + a.x * b.x + a.y * b.y + a.z * b.z;
}

TEST(QuaternionTest, HalfTurnAboutYTakesTheThirdBranch) {
  const Matrix m = {{-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0, 5, 6, 7, 1}};
  Quaternion q{9, 9, 9, 9};
  QuaternionFromMatrix(&q, m);
  EXPECT_NEAR(q.w, 0.0f, 1e-6f);
  EXPECT_NEAR(q.x, 0.0f, 1e-6f);
  EXPECT_NEAR(q.y, 1.0f, 1e-6f);
  EXPECT_NEAR(q.z, 0.0f, 1e-6f);
}

TEST(QuaternionTest, ZeroQuaternionBecomesTheIdentity) {
  Quaternion q{0, 0, 0, 0};
  Matrix m{};
  MatrixFromQuaternion(&m, &q);
  EXPECT_EQ(q.w, 1.0f);
  EXPECT_EQ(q.x, 0.0f);
  EXPECT_EQ(q.y, 0.0f);
  EXPECT_EQ(q.z, 0.0f);
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(m.m[i], (i % 5 == 0) ? 1.0f : 0.0f, 1e-7f) << i;

  // A not-finite blend end is the identity too.
  Quaternion a{NAN, 0, 0, 1};
  Quaternion b{0, 0, 0, 1};
  Quaternion out;
  NlerpQuaternion(&out, &a, &b, 0.0f);
  EXPECT_EQ(a.w, 1.0f);
  EXPECT_EQ(out.w, 1.0f);
}

TEST(QuaternionTest, NlerpClampsAndTakesTheShortWay) {
  const float n[3] = {0.0f, 0.6f, 0.8f};
  Quaternion qa, qb;
  QuaternionFromMatrix(&qa, Rodrigues(n, 0.4f));
  QuaternionFromMatrix(&qb, Rodrigues(n, 1.3f));

  Quaternion a = qa, b = qb, out;
  NlerpQuaternion(&out, &a, &b, 1.5f);
  EXPECT_NEAR(Dot(out, qb), 1.0f, 1e-6f);

  // b = −a is the same rotation: b is negated in place and the blend is a.
  a = qa;
  b = {-qa.x, -qa.y, -qa.z, -qa.w};
  NlerpQuaternion(&out, &a, &b, 0.5f);
  EXPECT_NEAR(out.w, qa.w, 1e-6f);
  EXPECT_NEAR(out.x, qa.x, 1e-6f);
  EXPECT_NEAR(out.y, qa.y, 1e-6f);
  EXPECT_NEAR(out.z, qa.z, 1e-6f);
  EXPECT_NEAR(b.w, qa.w, 1e-6f);

  // Unnormalised inputs are normalised in place.
  a = {0, 0, 0, 3};
  b = {0, 0, 0, 2};
  NlerpQuaternion(&out, &a, &b, 0.25f);
  EXPECT_EQ(a.w, 1.0f);
  EXPECT_EQ(b.w, 1.0f);
}

TEST(QuaternionTest, SeededRotationsRoundTrip) {
  std::mt19937 rng(208);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::uniform_real_distribution<float> angle(-3.1f, 3.1f);
  std::uniform_real_distribution<float> share(0.0f, 1.0f);
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    float n[3] = {unit(rng), unit(rng), unit(rng)};
    const float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (len < 0.1f) continue;
    for (float& v : n) v /= len;
    const float theta = angle(rng);
    const Matrix r = Rodrigues(n, theta);

    Quaternion q;
    QuaternionFromMatrix(&q, r);
    const float s = std::sin(theta / 2.0f);
    const Quaternion want{n[0] * s, n[1] * s, n[2] * s, std::cos(theta / 2.0f)};
    EXPECT_NEAR(std::fabs(Dot(q, want)), 1.0f, 1e-5f);
    EXPECT_GE(q.w, 0.0f);

    Matrix back{};
    Quaternion copy = q;
    MatrixFromQuaternion(&back, &copy);
    for (int k = 0; k < 16; ++k) EXPECT_NEAR(back.m[k], r.m[k], 1e-5f) << k;

    // A blend is unit length and no farther from a than b is.
    Quaternion other;
    QuaternionFromMatrix(&other, Rodrigues(n, angle(rng)));
    Quaternion a = q, b = other, out;
    NlerpQuaternion(&out, &a, &b, share(rng));
    EXPECT_NEAR(Dot(out, out), 1.0f, 1e-5f);
    EXPECT_GE(std::fabs(Dot(out, q)) + 1e-5f, std::fabs(Dot(other, q)));
  }
}

}  // namespace
}  // namespace sorvane::vr::body_ik
