// The frame loop's matrices: the eye projection from a field of view and the
// camera world transform from the game's view and projection.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "renderer/hooks/matrix.h"
#include "renderer/hooks/vr_frame_views.h"
#include "vr/openxr_bridge.h"

namespace sorvane::vr {
namespace {

using native_scene::Matrix;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// (x, y, z, 1) times m, divided by w.
void Project(const Matrix& m, const float p[3], float out[4]) {
  // The point is a row vector, so the translation is in elements 12 to 14. out[3] holds w, and the
  // callers divide by it themselves.
  for (int c = 0; c < 4; ++c) {
    out[c] = p[0] * m.m[c] + p[1] * m.m[4 + c] + p[2] * m.m[8 + c] + m.m[12 + c];
  }
}

// Each row spoils an otherwise usable set of values. Equal angles or depths would make tan r - tan
// l, tan u - tan d or f - n zero, and the projection divides by all three.
TEST(BuildProjectionTest, RefusesEveryUnusableFieldOfViewAndDepthRange) {
  const struct Row {
    const char* what;
    float l, r, u, d, n, f;
  } rows[] = {
      {"NaN left", kNaN, 0.8f, 0.8f, -0.8f, 0.05f, 100.0f},
      {"NaN right", -0.8f, kNaN, 0.8f, -0.8f, 0.05f, 100.0f},
      {"NaN up", -0.8f, 0.8f, kNaN, -0.8f, 0.05f, 100.0f},
      {"NaN down", -0.8f, 0.8f, 0.8f, kNaN, 0.05f, 100.0f},
      {"infinite near", -0.8f, 0.8f, 0.8f, -0.8f, kInf, 100.0f},
      {"infinite far", -0.8f, 0.8f, 0.8f, -0.8f, 0.05f, kInf},
      {"near 0", -0.8f, 0.8f, 0.8f, -0.8f, 0.0f, 100.0f},
      {"near below 0", -0.8f, 0.8f, 0.8f, -0.8f, -0.05f, 100.0f},
      {"far at near", -0.8f, 0.8f, 0.8f, -0.8f, 1.0f, 1.0f},
      {"far before near", -0.8f, 0.8f, 0.8f, -0.8f, 2.0f, 1.0f},
      {"up at down", -0.8f, 0.8f, 0.3f, 0.3f, 0.05f, 100.0f},
      {"up below down", -0.8f, 0.8f, -0.5f, 0.5f, 0.05f, 100.0f},
      {"left at right", 0.2f, 0.2f, 0.8f, -0.8f, 0.05f, 100.0f},
      {"left beyond right", 0.5f, -0.5f, 0.8f, -0.8f, 0.05f, 100.0f},
      {"up at the limit", -0.8f, 0.8f, 1.56f, -0.8f, 0.05f, 100.0f},
      {"down at the limit", -0.8f, 0.8f, 0.8f, -1.56f, 0.05f, 100.0f},
      {"right at the limit", -0.8f, 1.56f, 0.8f, -0.8f, 0.05f, 100.0f},
      {"left at the limit", -1.56f, 0.8f, 0.8f, -0.8f, 0.05f, 100.0f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Matrix out = native_scene::kIdentityMatrix;
    EXPECT_FALSE(BuildProjection(row.l, row.r, row.u, row.d, row.n, row.f, out));
  }
  // The angles are in radians and the limit lies between 1.559 and 1.56, short of pi / 2, where
  // the tangent has no finite value. This row also shows that the refusals above are not simply a
  // function that always fails.
  Matrix out;
  EXPECT_TRUE(BuildProjection(-1.559f, 1.559f, 1.559f, -1.559f, 0.05f, 100.0f, out))
      << "just inside every limit";
}

TEST(BuildProjectionTest, AnAsymmetricFieldOfViewGivesTheRightHandedFormula) {
  // Unequal angles make elements 8 and 9 non-zero, so a wrong sign or swapped sides would show.
  // Here tan r = 0.546 and tan l = -0.842, so element 8 is -0.296 / 1.389 = -0.213.
  const float l = -0.7f, r = 0.5f, u = 0.6f, d = -0.4f, n = 0.05f, f = 5000.0f;
  Matrix p;
  ASSERT_TRUE(BuildProjection(l, r, u, d, n, f, p));
  const double tl = std::tan(double{l}), tr = std::tan(double{r});
  const double tu = std::tan(double{u}), td = std::tan(double{d});
  Matrix expected{};
  expected.m[0] = static_cast<float>(2 / (tr - tl));
  expected.m[5] = static_cast<float>(2 / (tu - td));
  expected.m[8] = static_cast<float>((tr + tl) / (tr - tl));
  expected.m[9] = static_cast<float>((tu + td) / (tu - td));
  expected.m[10] = static_cast<float>(-double{f} / (f - n));
  // Makes w equal to -z, so points ahead of the eye, at negative z, get a positive w.
  expected.m[11] = -1.0f;
  expected.m[14] = static_cast<float>(-double{f} * n / (f - n));
  for (int i = 0; i < 16; ++i) {
    // The tolerance is absolute for elements up to 1 and grows with the larger ones.
    EXPECT_NEAR(p.m[i], expected.m[i], 1e-5f * std::max(1.0f, std::fabs(expected.m[i])))
        << "element " << i;
  }
  // Depth 0 at near and 1 at far, straight ahead down -z; the frustum's
  // right edge at near lands on x = 1.
  float clip[4];
  // At z = -n the two depth terms cancel to 0; at z = -f they leave f, which divided by w = f
  // gives 1.
  const float at_near[3] = {0, 0, -n};
  Project(p, at_near, clip);
  EXPECT_NEAR(clip[2] / clip[3], 0.0f, 1e-5f);
  const float at_far[3] = {0, 0, -f};
  Project(p, at_far, clip);
  EXPECT_NEAR(clip[2] / clip[3], 1.0f, 1e-5f);
  // The edge is a plane through the eye, so a point at depth 1 with x = tan r tests it as well as
  // one at the near distance.
  const float right_edge[3] = {static_cast<float>(tr), 0, -1};
  Project(p, right_edge, clip);
  EXPECT_NEAR(clip[0] / clip[3], 1.0f, 1e-5f);
}

// A left-handed perspective projection with the given axis scales.
Matrix LeftHandedProjection(float sx, float sy) {
  Matrix p{};
  p.m[0] = sx;
  p.m[5] = sy;
  // With elements 10 and 11 both 1 and element 14 at -0.1, depth is (z - 0.1) / z: 0 at z = 0.1
  // and nearing 1 far away.
  p.m[10] = 1.0f;
  p.m[11] = 1.0f;
  p.m[14] = -0.1f;
  return p;
}

TEST(CameraWorldFromViewTest, InvertsTheViewAndFlipsItsAxesToTheEyesConvention) {
  // A camera turned 90 degrees about y, at (3, 4, 5).
  const Matrix world = {{0, 0, -1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 3, 4, 5, 1}};
  // The view is made by inverting a known world matrix, so the function under test has to give
  // that matrix back, apart from the flipped axes.
  Matrix view;
  ASSERT_TRUE(native_scene::InvertMatrix4x4(world, view));
  // The z axis flips in every row; x and y flip only when their projection scale is negative. The
  // last row has the smallest scales still accepted, 1e-6 in size; the test below refuses 9e-7.
  const struct {
    float sx, sy;
    float signs[3];
  } rows[] = {
      {1.5f, 2.0f, {1, 1, -1}},
      {-1.5f, 2.0f, {-1, 1, -1}},
      {1.5f, -2.0f, {1, -1, -1}},
      {-1e-6f, 1e-6f, {-1, 1, -1}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.sx << " " << row.sy);
    Matrix out;
    ASSERT_TRUE(CameraWorldFromView(view, LeftHandedProjection(row.sx, row.sy), out));
    for (int i = 0; i < 16; ++i) {
      // Elements 0 to 11 are the three axis rows, so i / 4 picks the sign; the position row is
      // never flipped. With sx = -1.5, element 2 of the first row turns from -1 into 1.
      const float sign = i < 12 ? row.signs[i / 4] : 1.0f;
      EXPECT_NEAR(out.m[i], sign * world.m[i], 1e-5f) << "element " << i;
    }
  }
}

TEST(CameraWorldFromViewTest, RefusesOtherProjectionsAndASingularView) {
  const Matrix view = native_scene::kIdentityMatrix;
  Matrix right_handed = LeftHandedProjection(1.5f, 2.0f);
  right_handed.m[11] = -1.0f;
  // Element 11 is compared exactly: 0.999 is refused although it is nearly a left-handed
  // perspective. The identity has 0 there and counts as orthographic.
  Matrix nearly = LeftHandedProjection(1.5f, 2.0f);
  nearly.m[11] = 0.999f;
  const struct {
    const char* what;
    Matrix projection;
  } rows[] = {
      {"right-handed", right_handed},
      {"m23 not exactly 1", nearly},
      {"orthographic", native_scene::kIdentityMatrix},
      {"tiny m00", LeftHandedProjection(9e-7f, 2.0f)},
      {"tiny m11", LeftHandedProjection(1.5f, -9e-7f)},
      {"NaN m00", LeftHandedProjection(kNaN, 2.0f)},
      {"infinite m11", LeftHandedProjection(1.5f, kInf)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Matrix out = native_scene::kIdentityMatrix;
    EXPECT_FALSE(CameraWorldFromView(view, row.projection, out));
  }
  // The upper three rows are zero, so there is no inverse. The projection passed with it is a
  // usable one, which leaves the view as the only reason to refuse.
  Matrix singular{};
  singular.m[15] = 1.0f;
  Matrix out;
  EXPECT_FALSE(CameraWorldFromView(singular, LeftHandedProjection(1.5f, 2.0f), out));
}

}  // namespace
}  // namespace sorvane::vr
