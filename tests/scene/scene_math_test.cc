// The scene math against references computed in double: matrix and
// quaternion conversions, slerp, poses to view-projections, and the frustum
// tests of boxes and items.

#include "scene/scene_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace sorvane::native_scene {
namespace {

constexpr double kPi = std::numbers::pi;

void Identity(float (&m)[16]) {
  for (int i = 0; i < 16; ++i) m[i] = (i % 5 == 0) ? 1.0f : 0.0f;
}

// The unit quaternion of `angle` radians about the unit axis, in double.
struct QuaternionD {
  double v[4];
};
QuaternionD AxisAngle(double ax, double ay, double az, double angle) {
  const double s = std::sin(angle / 2);
  return {{ax * s, ay * s, az * s, std::cos(angle / 2)}};
}

void ToFloat(const QuaternionD& q, float (&out)[4]) {
  for (int i = 0; i < 4; ++i) out[i] = float(q.v[i]);
}

// Equal up to the sign that makes q and -q the same rotation.
void ExpectSameRotation(const float (&q)[4], const QuaternionD& expected, double tolerance) {
  double dot = 0;
  for (int i = 0; i < 4; ++i) dot += q[i] * expected.v[i];
  const double sign = dot < 0 ? -1.0 : 1.0;
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(q[i], sign * expected.v[i], tolerance) << "element " << i;
}

TEST(SceneMath, MatrixToQuaternionTakesTheBranchOfTheLargestTerm) {
  // Half turns have trace -1: each diagonal element picks its own branch,
  // which alone yields the exact unit axis.
  struct Case {
    const char* name;
    float diagonal[3];
    float expected[4];
  };
  const Case cases[] = {
      {"identity, trace branch", {1, 1, 1}, {0, 0, 0, 1}},
      {"half turn about x", {1, -1, -1}, {1, 0, 0, 0}},
      {"half turn about y", {-1, 1, -1}, {0, 1, 0, 0}},
      {"half turn about z", {-1, -1, 1}, {0, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    float m[16] = {};
    m[0] = c.diagonal[0];
    m[5] = c.diagonal[1];
    m[10] = c.diagonal[2];
    float q[4] = {9, 9, 9, 9};
    MatrixToQuaternion(m, q);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(q[i], c.expected[i]) << "element " << i;
  }
}

TEST(SceneMath, APoseRoundTripsThroughItsViewMatrix) {
  struct Case {
    QuaternionD rotation;
    float position[3];
  };
  const double r = 1 / std::sqrt(3.0);
  const Case cases[] = {
      {AxisAngle(0, 1, 0, 0.7), {10, 2, -3}},
      {AxisAngle(r, r, r, 2.5), {-150, 40.5f, 7}},
      {AxisAngle(1, 0, 0, kPi * 0.999), {0.25f, -8, 1000}},  // near a half turn
      {AxisAngle(0, 0.6, 0.8, -1.2), {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "position " << c.position[0] << ", " << c.position[1]);
    CameraPose pose;
    pose.time = 3.5;
    ToFloat(c.rotation, pose.rotation);
    for (int i = 0; i < 3; ++i) pose.position[i] = c.position[i];
    float identity[16];
    Identity(identity);
    float view[16];
    float position[3];
    PoseToViewProjection(pose, identity, view, position);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(position[i], c.position[i]);
    EXPECT_EQ(view[3], 0.0f);
    EXPECT_EQ(view[7], 0.0f);
    EXPECT_EQ(view[11], 0.0f);
    EXPECT_EQ(view[15], 1.0f);

    float q[4];
    MatrixToQuaternion(view, q);
    ExpectSameRotation(q, c.rotation, 2e-5);
    float back[3];
    ViewMatrixPosition(view, back);
    const double length = std::hypot(c.position[0], c.position[1], c.position[2]);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(back[i], c.position[i], 1e-5 * (1 + length)) << i;
  }
}

TEST(SceneMath, PoseToViewProjectionMultipliesTheViewByTheProjection) {
  const QuaternionD q = AxisAngle(0.6, 0, 0.8, 0.9);
  const double p[3] = {3, -4, 12};
  const float proj[16] = {1.2f, 0, 0, 0, 0, 2.1f, 0, 0, 0.1f, 0.2f, 1.001f, 1, 0, 0, -0.1f, 0};

  // The view in double: R from the quaternion, row 3 = -p R.
  const double x = q.v[0], y = q.v[1], z = q.v[2], w = q.v[3];
  const double rotation[3][3] = {
      {1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
      {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
      {2 * (x * z - y * w), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
  double view[4][4] = {};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) view[i][j] = rotation[i][j];
  }
  for (int j = 0; j < 3; ++j)
    view[3][j] = -(p[0] * rotation[0][j] + p[1] * rotation[1][j] + p[2] * rotation[2][j]);
  view[3][3] = 1;

  CameraPose pose;
  ToFloat(q, pose.rotation);
  for (int i = 0; i < 3; ++i) pose.position[i] = float(p[i]);
  float view_proj[16];
  float position[3];
  PoseToViewProjection(pose, proj, view_proj, position);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      double expected = 0;
      for (int k = 0; k < 4; ++k) expected += view[i][k] * proj[4 * k + j];
      EXPECT_NEAR(view_proj[4 * i + j], expected, 1e-5) << "[" << i << "][" << j << "]";
    }
  }

  // The projection may be the output.
  float in_place[16];
  for (int i = 0; i < 16; ++i) in_place[i] = proj[i];
  PoseToViewProjection(pose, in_place, in_place, position);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(in_place[i], view_proj[i]) << i;
}

TEST(SceneMath, SlerpTakesTheShortArcAndBlendsNearlyEqualRotations) {
  float a[4] = {0, 0, 0, 1};
  // b is a turn of 100 degrees about z, given with the sign whose dot with a
  // is negative: the long way round would pass through the other side.
  const double angle = 100 * kPi / 180;
  const QuaternionD b_positive = AxisAngle(0, 0, 1, angle);
  float b[4];
  for (int i = 0; i < 4; ++i) b[i] = float(-b_positive.v[i]);
  for (float t : {0.0f, 0.25f, 0.5f, 1.0f}) {
    SCOPED_TRACE(testing::Message() << "t = " << t);
    float out[4];
    QuaternionSlerp(a, b, t, out);
    ExpectSameRotation(out, AxisAngle(0, 0, 1, t * angle), 2e-6);
  }
  float start[4];
  QuaternionSlerp(a, b, 0.0f, start);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(start[i], a[i], 1e-7);

  // Within a dot product of 0.9995: the normalised linear blend.
  const QuaternionD near_a = AxisAngle(0, 1, 0, 0.02);
  const QuaternionD near_b = AxisAngle(0.6, 0.8, 0, 0.03);
  float qa[4], qb[4];
  ToFloat(near_a, qa);
  ToFloat(near_b, qb);
  double dot = 0;
  for (int i = 0; i < 4; ++i) dot += near_a.v[i] * near_b.v[i];
  ASSERT_GE(dot, 0.9995);
  const float t = 0.3f;
  double blend[4], length = 0;
  for (int i = 0; i < 4; ++i) {
    blend[i] = (1 - t) * double(qa[i]) + t * double(qb[i]);
    length += blend[i] * blend[i];
  }
  float out[4];
  QuaternionSlerp(qa, qb, t, out);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(out[i], blend[i] / std::sqrt(length), 1e-7) << i;
}

TEST(SceneMath, BoxInFrustumCullsOnlyBoxesWhollyOutsideOnePlane) {
  // Clip = (x, y, z, 2): the side planes lie at +-k w = +-1.94 for k = 0.97,
  // the near and far planes at z = 0 and z = w = 2, with no margin.
  float m[16];
  Identity(m);
  m[15] = 2.0f;
  const float k = 0.97f;
  const float side = k * 2.0f;
  // A unit box beyond each plane, then the same box moved so that one
  // corner lies exactly on the plane.
  struct Case {
    const char* name;
    int axis;         // 0 x, 1 y, 2 z
    float near_face;  // coordinate of the face towards the frustum
    float direction;  // +1: the box extends away in +axis
    bool culled;
  };
  const Case cases[] = {
      {"beyond x = +kw", 0, side + 0.01f, 1, true},
      {"corner on x = +kw", 0, side, 1, false},
      {"beyond x = -kw", 0, -side - 0.01f, -1, true},
      {"corner on x = -kw", 0, -side, -1, false},
      {"beyond y = +kw", 1, side + 0.01f, 1, true},
      {"corner on y = +kw", 1, side, 1, false},
      {"beyond y = -kw", 1, -side - 0.01f, -1, true},
      {"corner on y = -kw", 1, -side, -1, false},
      {"behind z = 0", 2, -0.01f, -1, true},
      {"corner on z = 0", 2, 0.0f, -1, false},
      {"beyond z = w", 2, 2.01f, 1, true},
      {"corner on z = w", 2, 2.0f, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    float corners[8][3];
    for (int i = 0; i < 8; ++i) {
      for (int j = 0; j < 3; ++j) corners[i][j] = (i >> j & 1) ? 0.5f : 0.25f;
      // Along the axis: corner 0 on the face, the others 1 further out.
      corners[i][c.axis] = c.near_face + c.direction * ((i >> c.axis & 1) ? 1.0f : 0.5f);
    }
    corners[0][c.axis] = c.near_face;
    EXPECT_EQ(BoxInFrustum(corners, m, k), c.culled);
  }

  // Behind the camera while straddling every side plane: culled by z.
  float behind[8][3];
  for (int i = 0; i < 8; ++i) {
    behind[i][0] = (i & 1) ? 5.0f : -5.0f;
    behind[i][1] = (i & 2) ? 5.0f : -5.0f;
    behind[i][2] = (i & 4) ? -0.5f : -3.0f;
  }
  EXPECT_TRUE(BoxInFrustum(behind, m, k));
  // The same box reaching past the near plane straddles it: visible.
  for (int i = 4; i < 8; ++i) behind[i][2] = 0.5f;
  EXPECT_FALSE(BoxInFrustum(behind, m, k));
}

TEST(SceneMath, AnItemIsTestedWithItsBoxPlacedByItsWorldMatrix) {
  float m[16];
  Identity(m);
  // A long box: x and y in [-0.1, 0.1], z in [0, 3].
  DrawItem item;
  for (int i = 0; i < 2; ++i) {
    item.bounds_min[i] = -0.1f;
    item.bounds_max[i] = 0.1f;
  }
  item.bounds_max[2] = 3.0f;
  struct Case {
    const char* name;
    float world[16];
    bool culled;
  };
  const Case cases[] = {
      // x in [0.91, 1.11] and z in [0.5, 3.5]: across x = w and z = w.
      {"moved, straddling", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1.01f, 0, 0.5f, 1}, false},
      // The same translation with the box's z axis turned onto x: x in
      // [1.01, 4.01], wholly past x = w.
      {"turned onto x", {0, 0, -1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1.01f, 0, 0.5f, 1}, true},
      {"moved out", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 3, 0, 0.5f, 1}, true},
      {"scaled in view", {0.2f, 0, 0, 0, 0, 0.2f, 0, 0, 0, 0, 0.2f, 0, 0, 0, 0.25f, 1}, false},
      // Axis rows of zero: every corner at the translation, behind.
      {"collapsed behind", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 16; ++i) item.world[i] = c.world[i];
    EXPECT_EQ(DrawItem::InFrustum(item, m, 1.0f), c.culled);
  }
}

}  // namespace
}  // namespace sorvane::native_scene
