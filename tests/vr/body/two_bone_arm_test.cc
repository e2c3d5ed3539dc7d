// The shared two-bone arm solver: the swing transform, fixed reaches with
// their logged quantities and stretch, seeded random chains checked by
// forward kinematics, the hand axes and target rotation with the pitch
// trim, the wrist twist's unwrapping, smoothing and soft limit, and the
// hand orientation of a solved arm.

#include "vr/body/two_bone_arm.h"
#include "vr/body/body_math.h"
#include "vr/body/quaternion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "fake_host.h"
#include "qel_test/scoped_setting.h"
#include "vr/body/body_settings.h"

namespace sorvane::vr::body_ik {
namespace {

using native_scene::MulMatrix4x4;

constexpr float kDeg = 0.017453292f;

struct V3 {
  float x = 0, y = 0, z = 0;
};
V3 Add(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V3 Sub(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 Mul(V3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
float Dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
V3 Cross(V3 a, V3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
float Len(V3 a) { return std::sqrt(Dot(a, a)); }
V3 Unit(V3 a) { return Mul(a, 1.0f / Len(a)); }
V3 Of(const float p[3]) { return {p[0], p[1], p[2]}; }

V3 Apply(V3 p, const Matrix& m) {
  const float in[3] = {p.x, p.y, p.z};
  float out[3];
  TransformPoint(in, m, out);
  return Of(out);
}
V3 Turn(V3 p, const Matrix& m) {  // without the translation
  return Sub(Apply(p, m), Apply({}, m));
}
float Det3(const Matrix& m) {
  const float* a = m.m;
  return a[0] * (a[5] * a[10] - a[6] * a[9]) - a[1] * (a[4] * a[10] - a[6] * a[8]) +
         a[2] * (a[4] * a[9] - a[5] * a[8]);
}

void ExpectNear(V3 a, V3 b, float tolerance) {
  EXPECT_NEAR(a.x, b.x, tolerance);
  EXPECT_NEAR(a.y, b.y, tolerance);
  EXPECT_NEAR(a.z, b.z, tolerance);
}

// The rotation by `angle` about the unit `axis`.
Matrix AxisRotation(V3 axis, float angle) {
  Quaternion q;
  q.w = std::cos(0.5f * angle);
  q.x = axis.x * std::sin(0.5f * angle);
  q.y = axis.y * std::sin(0.5f * angle);
  q.z = axis.z * std::sin(0.5f * angle);
  Matrix m;
  MatrixFromQuaternion(&m, &q);
  return m;
}

// The signed angle of rotation `m` about `axis`, and the part of its axis
// across `axis`.
float AngleAbout(const Matrix& m, V3 axis, float* off_axis = nullptr) {
  Quaternion q;
  QuaternionFromMatrix(&q, m);
  const V3 v = {q.x, q.y, q.z};
  if (off_axis) *off_axis = Len(Sub(v, Mul(axis, Dot(v, axis))));
  return 2.0f * std::atan2(Dot(v, axis), q.w);
}

// Chain points whose shoulder, elbow and wrist points are s, e and w.
struct ChainPoints {
  float p[kArmChainBones][3];
};
ChainPoints PointsFor(V3 s, V3 e, V3 w) {
  ChainPoints c;
  const V3 at[kArmChainBones] = {s,
                                 s,
                                 Add(s, Mul(Sub(e, s), 0.5f)),
                                 Sub(Mul(e, 2.0f), s),
                                 Add(e, Mul(Sub(w, e), 0.3f)),
                                 Add(e, Mul(Sub(w, e), 0.6f)),
                                 w};
  for (int k = 0; k < kArmChainBones; ++k) {
    c.p[k][0] = at[k].x;
    c.p[k][1] = at[k].y;
    c.p[k][2] = at[k].z;
  }
  return c;
}

TwoBoneArmChoices Choices() {
  TwoBoneArmChoices c;
  c.min_segment = 0.01f;
  c.pole_threshold = 0.001f;
  return c;
}

TEST(SwingTransform, OppositeDirectionsTurnHalfAboutTheirCrossAxis) {
  const float o[3] = {};
  struct Row {
    float from[3], to[3];
  } rows[] = {{{1, 0, 0}, {-1, 0, 0}}, {{0, 1, 0}, {0, -1, 0}}};
  for (const Row& row : rows) {
    const Matrix m = MakeSwingTransform(o, o, row.from, row.to);
    // A half turn about ±z: x and y reversed, z kept.
    const float expected[9] = {-1, 0, 0, 0, -1, 0, 0, 0, 1};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) EXPECT_NEAR(m.m[4 * i + j], expected[3 * i + j], 1e-6f);
    }
  }
  // The same direction and an unusable target give no rotation; the pivot
  // still moves.
  const float p[3] = {1, 2, 3}, q[3] = {4, 5, 6}, d[3] = {0, 0, 2}, zero[3] = {};
  for (const float* to : {d, zero}) {
    const Matrix m = MakeSwingTransform(p, q, d, to);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(m.m[i], kIdentityMatrix.m[i]) << i;
    ExpectNear(Apply(Of(p), m), Of(q), 1e-6f);
  }
}

TEST(TwoBoneArm, FixedReachesGiveTheLawOfCosinesAndTheBoundedStretch) {
  // L1 = L2 = 0.3, bent at a right angle; the target 0.3 from the shoulder.
  const V3 s = {0.1f, 1.4f, 0.0f};
  const V3 e = Add(s, {0, -0.3f, 0});
  const V3 w = Add(e, {0.3f, 0, 0});
  ChainPoints c = PointsFor(s, e, w);
  V3 t = Add(s, {0.3f, 0, 0});
  float target[3] = {t.x, t.y, t.z};
  TwoBoneArmSolve r = SolveTwoBoneArm(Choices(), c.p, target);
  ASSERT_TRUE(r.solved);
  EXPECT_NEAR(r.upper_length, 0.3f, 1e-6f);
  EXPECT_NEAR(r.natural, 0.597f, 1e-6f);
  EXPECT_NEAR(r.requested, 0.3f, 1e-6f);
  EXPECT_NEAR(r.max_extra, 0.27f, 1e-6f);
  EXPECT_EQ(r.extra, 0.0f);
  EXPECT_NEAR(r.dist, 0.3f, 1e-6f);
  // a = 0.15 along the reach, h = sqrt(0.0675) toward the old elbow.
  ExpectNear(Of(r.solved_elbow), Add(s, {0.15f, -std::sqrt(0.0675f), 0}), 1e-5f);
  ExpectNear(Apply(w, r.delta[6]), t, 1e-5f);

  // A target at twice the arm's length: the reach stops at 0.995 of it
  // and the stretch at 0.45, spread down the chain.
  t = Add(s, {1.2f, 0, 0});
  target[0] = t.x;
  r = SolveTwoBoneArm(Choices(), c.p, target);
  ASSERT_TRUE(r.solved);
  EXPECT_NEAR(r.requested, 1.2f, 1e-5f);
  EXPECT_NEAR(r.dist, 0.995f * 0.6f, 1e-6f);
  EXPECT_NEAR(r.extra, 0.45f * 0.6f, 1e-6f);
  EXPECT_NEAR(Len(Sub(Apply(w, r.delta[6]), s)), 1.445f * 0.6f, 1e-5f);
  ExpectNear(Of(r.stretched_wrist), Apply(w, r.delta[6]), 1e-5f);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(r.delta[1].m[i], r.upper_swing.m[i]) << i;
  const float fractions[kArmChainBones] = {0, 0, 0.25f, 0.5f, 0.68f, 0.84f, 1.0f};
  for (int k = 2; k < kArmChainBones; ++k) {
    SCOPED_TRACE(k);
    const Matrix& rotation = k == 2 ? r.upper_swing : r.forearm;
    const V3 moved = Sub(Apply(Of(c.p[k]), r.delta[k]), Apply(Of(c.p[k]), rotation));
    ExpectNear(moved, {fractions[k] * r.extra, 0, 0}, 1e-6f);
  }

  // A target at the shoulder and a too short segment leave the arm alone.
  target[0] = s.x;
  EXPECT_FALSE(SolveTwoBoneArm(Choices(), c.p, target).solved);
  target[0] = t.x;
  TwoBoneArmChoices strict = Choices();
  strict.min_segment = 0.35f;
  r = SolveTwoBoneArm(strict, c.p, target);
  EXPECT_FALSE(r.solved);
  for (const Matrix& d : r.delta) {
    for (int i = 0; i < 16; ++i) EXPECT_EQ(d.m[i], kIdentityMatrix.m[i]);
  }
}

TEST(TwoBoneArm, AnElbowOnTheReachLineBendsTowardTheSolversFallbacks) {
  struct Row {
    V3 line, up, last, bend;
  } rows[] = {
      {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 1}},   // dir × up
      {{1, 0, 0}, {1, 0, 0}, {0, 0, 1}, {0, -1, 0}},  // up along dir: dir × (0, 0, 1)
      {{0, 0, 1}, {0, 0, 1}, {0, 1, 0}, {0, 1, 0}},   // both along dir: the last fallback
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bend.y);
    const ChainPoints straight = PointsFor({}, Mul(row.line, 0.3f), Mul(row.line, 0.6f));
    const float target[3] = {0.4f * row.line.x, 0.4f * row.line.y, 0.4f * row.line.z};
    TwoBoneArmChoices c = Choices();
    c.up_axis[0] = row.up.x;
    c.up_axis[1] = row.up.y;
    c.up_axis[2] = row.up.z;
    c.last_fallback[0] = row.last.x;
    c.last_fallback[1] = row.last.y;
    c.last_fallback[2] = row.last.z;
    const TwoBoneArmSolve r = SolveTwoBoneArm(c, straight.p, target);
    ASSERT_TRUE(r.solved);
    const V3 e1 = Of(r.solved_elbow);
    ExpectNear(Unit(Sub(e1, Mul(Of(r.dir), Dot(e1, Of(r.dir))))), row.bend, 1e-5f);
  }
}

TEST(TwoBoneArm, SeededRandomChainsHoldUnderForwardKinematics) {
  std::mt19937 rng(2101);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::uniform_real_distribution<float> length(0.1f, 0.5f);
  std::uniform_real_distribution<float> reach(0.05f, 2.2f);
  auto direction = [&] {
    V3 d;
    do d = {unit(rng), unit(rng), unit(rng)};
    while (Len(d) < 0.2f || Len(d) > 1.0f);
    return Unit(d);
  };
  int in_reach = 0, beyond = 0;
  for (int n = 0; n < 300; ++n) {
    SCOPED_TRACE(n);
    const V3 s = {unit(rng), 1.0f + unit(rng), unit(rng)};
    const float l1 = length(rng), l2 = length(rng);
    const V3 upper = direction();
    V3 lower = direction();
    const V3 e = Add(s, Mul(upper, l1));
    const V3 w = Add(e, Mul(lower, l2));
    const V3 t = Add(s, Mul(direction(), reach(rng) * (l1 + l2)));
    const ChainPoints c = PointsFor(s, e, w);
    const float target[3] = {t.x, t.y, t.z};
    const TwoBoneArmSolve r = SolveTwoBoneArm(Choices(), c.p, target);
    ASSERT_TRUE(r.solved);
    const float sum = l1 + l2;
    const float tol = 1e-4f * sum;

    // The chain points as the deltas carry them.
    const V3 s1 = Apply(s, r.delta[1]);
    const V3 e1 = Apply(e, r.upper_swing);
    const V3 w1 = Apply(w, r.forearm);
    const V3 w2 = Apply(w, r.delta[6]);
    ExpectNear(s1, s, tol);
    EXPECT_NEAR(Len(Sub(e1, s)), l1, 1e-4f * l1);
    EXPECT_NEAR(Len(Sub(w1, e1)), l2, 1e-4f * l2);
    ExpectNear(e1, Of(r.solved_elbow), tol);
    ExpectNear(w1, Of(r.solved_wrist), tol);

    const float requested = Len(Sub(t, s));
    const float min_reach = std::fabs(l1 - l2) + 0.0001f;
    if (requested <= 0.995f * sum && requested >= min_reach) {
      ++in_reach;
      ExpectNear(w2, t, tol);
    } else if (requested > 0.995f * sum) {
      ++beyond;
      const V3 ray = Unit(Sub(t, s));
      const V3 rel = Sub(w2, s);
      EXPECT_NEAR(Len(Sub(rel, Mul(ray, Dot(rel, ray)))), 0.0f, tol);
      EXPECT_NEAR(Dot(rel, ray), std::min(requested, 1.445f * sum), tol);
    }
    // The new elbow stays in the plane of the shoulder, target and old
    // elbow (when the old elbow is off the reach line).
    const V3 normal = Cross(Sub(t, s), Sub(e, s));
    if (Len(normal) > 0.05f * requested * l1) {
      EXPECT_NEAR(Dot(Sub(e1, s), Unit(normal)), 0.0f, tol);
    }
    // Rotations, each taking its pivot and direction where it must.
    EXPECT_NEAR(Det3(r.upper_swing), 1.0f, 1e-4f);
    EXPECT_NEAR(Det3(r.forearm), 1.0f, 1e-4f);
    const V3 a = direction(), b = direction(), p = direction(), q = direction();
    const float af[3] = {a.x, a.y, a.z}, bf[3] = {b.x * 3, b.y * 3, b.z * 3};
    const float pf[3] = {p.x, p.y, p.z}, qf[3] = {q.x, q.y, q.z};
    const Matrix m = MakeSwingTransform(pf, qf, af, bf);
    EXPECT_NEAR(Det3(m), 1.0f, 1e-4f);
    ExpectNear(Apply(p, m), q, 1e-5f);
    ExpectNear(Turn(a, m), b, 1e-5f);
  }
  EXPECT_GT(in_reach, 50);
  EXPECT_GT(beyond, 50);
}

TEST(HandAxes, NeedAtLeastFiveEntriesAndSplitTheLastFourToTheSide) {
  // Entries 1..12 point down -y, entry 13 far along +z, entries 14..17 to
  // +x: a forward axis leaning to +z shows entry 13 counted forward.
  float points[18][3] = {};
  std::uint8_t flags[18];
  for (int i = 0; i < 18; ++i) flags[i] = 1;
  for (int i = 1; i <= 12; ++i) points[i][1] = -0.05f;
  points[13][2] = 0.5f;
  for (int i = 14; i < 18; ++i) points[i][0] = 0.05f;
  const float root[3] = {};
  float forward[3], side[3];
  ASSERT_TRUE(EstimateHandAxes(kIdentityMatrix, root, points, flags, 18, forward, side));
  ExpectNear(Of(forward), Unit({0, -12 * 0.05f * 0.05f, 0.25f}), 1e-5f);
  ExpectNear(Of(side), {1, 0, 0}, 1e-5f);

  // Entry 13 unflagged: straight down; in a hand turned a quarter about z
  // the same points are expressed in the hand's frame.
  flags[13] = 0;
  const Matrix quarter = AxisRotation({0, 0, 1}, 0.5f * 3.14159265f);
  ASSERT_TRUE(EstimateHandAxes(quarter, root, points, flags, 18, forward, side));
  ExpectNear(Of(forward), {-1, 0, 0}, 1e-5f);  // rows of the hand dotted with -y
  ExpectNear(Of(side), {0, -1, 0}, 1e-5f);

  // Five or six entries hold at most one forward sample; no side sample
  // fails as well.
  for (std::uint32_t count : {5u, 6u})
    EXPECT_FALSE(EstimateHandAxes(kIdentityMatrix, root, points, flags, count, forward, side));
  for (int i = 14; i < 18; ++i) flags[i] = 0;
  EXPECT_FALSE(EstimateHandAxes(kIdentityMatrix, root, points, flags, 18, forward, side));
}

TEST(HandTarget, MapsTheHandAxesOntoTheControllerWithTheClampedTrim) {
  test::FakeHost fake;
  const Matrix controller =
      MulMatrix4x4(AxisRotation(Unit({1, 2, 3}), 0.7f), AxisRotation(Unit({-2, 1, 0}), 1.1f));
  const V3 r1 = Of(controller.m + 4), r2 = Of(controller.m + 8);
  const V3 f = Mul(r2, -1.0f);
  const V3 down = Mul(r1, -1.0f);
  struct Row {
    double trim;
    float degrees;
  } rows[] = {{0.0, 0.0f},
              {10.0, 10.0f},
              {20.0, 15.0f},
              {-30.0, -15.0f},
              {std::numeric_limits<double>::quiet_NaN(), 0.0f}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.trim);
    qel::test::ScopedScalar<double> trim(FLAGS_sorvane_vr_hand_forward_down_deg_storage_(),
                                         row.trim);
    float a[3] = {0.2f, -2.0f, 0.1f};
    float b[3] = {1.0f, 0.3f, 0.0f};
    Matrix out;
    ASSERT_TRUE(BuildHandTargetRotation(controller, a, b, &out));
    EXPECT_NEAR(Len(Of(a)), 1.0f, 1e-6f);
    EXPECT_NEAR(Dot(Of(a), Of(b)), 0.0f, 1e-6f);
    const V3 fa = Turn(Of(a), out);
    // Tilted toward the controller's down side by the clamped trim.
    EXPECT_NEAR(Dot(fa, f), std::cos(row.degrees * kDeg), 1e-5f);
    EXPECT_NEAR(Dot(fa, down), std::sin(row.degrees * kDeg), 1e-5f);
    if (row.degrees == 0.0f) {
      ExpectNear(fa, f, 1e-5f);
      ExpectNear(Turn(Of(b), out), down, 1e-5f);
    }
  }
  float a[3] = {0, 1, 0}, b[3] = {0, 2, 0};
  Matrix out;
  EXPECT_FALSE(BuildHandTargetRotation(controller, a, b, &out));  // no side left
  EXPECT_FALSE(BuildHandTargetRotation(controller, a, b, nullptr));
}

class WristTwistTest : public testing::Test {
 protected:
  // One update with the correction turning `degrees` about the forearm
  // (with a swing across it); the limited twist of out[1] / 0.68.
  float Twist(float degrees, std::int32_t key_b = 7) {
    const Matrix q =
        MulMatrix4x4(AxisRotation(Unit({1, 0, 0}), 0.4f), AxisRotation(axis_, degrees * kDeg));
    float axis[3] = {axis_.x * 3, axis_.y * 3, axis_.z * 3};
    Matrix out[2];
    EXPECT_TRUE(DistributeWristTwist(q, axis, 1, key_b, 2, &state_, out));
    ExpectNear(Of(axis), axis_, 1e-6f);
    float off0 = 0, off1 = 0;
    const float t0 = AngleAbout(out[0], axis_, &off0) / 0.34f;
    const float t1 = AngleAbout(out[1], axis_, &off1) / 0.68f;
    EXPECT_LT(off0 + off1, 1e-5f);  // both purely about the axis
    EXPECT_NEAR(t0, t1, 1e-4f);
    return t1 / kDeg;
  }

  test::FakeHost fake_;
  V3 axis_ = Unit({0, 1, 1});
  WristTwistState state_;
  qel::test::ScopedScalar<double> limit_{FLAGS_sorvane_vr_wrist_twist_limit_deg_storage_(), 179.0};
};

TEST_F(WristTwistTest, TheSoftLimitPassesUpToTheKneeAndApproachesTheLimit) {
  qel::test::ScopedScalar<double> smoothing(FLAGS_sorvane_vr_wrist_smoothing_ms_storage_(), 0.0);
  struct Row {
    float twist, limited;
  } rows[] = {{140, 140}, {150, 149.84f}, {200, 172.82f}, {300, 178.72f}, {-200, -172.82f}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.twist);
    state_ = WristTwistState{};
    // Counted up in steps below half a turn.
    float limited = 0;
    for (int i = 1; i <= 4; ++i) {
      limited = Twist(row.twist * static_cast<float>(i) / 4.0f);
      fake_.AdvanceNs(10'000'000);
    }
    EXPECT_NEAR(state_.smooth_twist / kDeg, row.twist, 1e-3f);
    EXPECT_NEAR(limited, row.limited, 0.01f);
  }
  qel::test::ScopedScalar<double> off(FLAGS_sorvane_vr_wrist_twist_limit_deg_storage_(), 0.0);
  EXPECT_EQ(Twist(300), 0.0f);
}

TEST_F(WristTwistTest, ATwistAcrossHalfATurnKeepsCountingWhileTheRecordContinues) {
  qel::test::ScopedScalar<double> smoothing(FLAGS_sorvane_vr_wrist_smoothing_ms_storage_(), 0.0);
  Twist(170);
  fake_.AdvanceNs(249'999'999);
  Twist(190);
  EXPECT_NEAR(state_.raw_twist / kDeg, 190.0f, 1e-3f);
  EXPECT_EQ(state_.last_ns, fake_.now_ns);
  // A pause past 249,999,999 ns starts over at the frame's angle.
  fake_.AdvanceNs(250'000'000);
  Twist(190);
  EXPECT_NEAR(state_.raw_twist / kDeg, -170.0f, 1e-3f);
  // So does another key.
  Twist(170);
  fake_.AdvanceNs(1'000'000);
  Twist(190, 8);
  EXPECT_NEAR(state_.raw_twist / kDeg, -170.0f, 1e-3f);
  EXPECT_EQ(state_.key_b, 8);
}

TEST_F(WristTwistTest, SmoothingFollowsTheFrameByItsTimeConstant) {
  struct Row {
    double smoothing_ms;
    float second;  // after 30° then 60°, 10 ms apart
  } rows[] = {{0.0, 60.0f},
              {-5.0, 60.0f},
              {100.0, 30.0f + 30.0f * (1.0f - std::exp(-0.1f))},
              {1e-4, 60.0f}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.smoothing_ms);
    qel::test::ScopedScalar<double> smoothing(FLAGS_sorvane_vr_wrist_smoothing_ms_storage_(),
                                              row.smoothing_ms);
    state_ = WristTwistState{};
    EXPECT_NEAR(Twist(30), 30.0f, 1e-3f);
    fake_.AdvanceNs(10'000'000);
    EXPECT_NEAR(Twist(60), row.second, 1e-3f);
    EXPECT_NEAR(state_.raw_twist / kDeg, 60.0f, 1e-3f);
  }
  Matrix out[2];
  float axis[3] = {0, 0, 1};
  EXPECT_FALSE(DistributeWristTwist(kIdentityMatrix, axis, 0, 0, 0, nullptr, out));
}

TEST(SolvedHand, TakesTheTargetRotationAboutTheStretchedWrist) {
  test::FakeHost fake;
  const V3 s = {0.1f, 1.4f, 0.0f};
  const ChainPoints c = PointsFor(s, Add(s, {0, -0.3f, 0}), Add(s, {0.3f, -0.3f, 0}));
  const float target[3] = {s.x + 0.2f, s.y + 0.5f, s.z - 0.6f};
  const TwoBoneArmSolve solve = SolveTwoBoneArm(Choices(), c.p, target);
  ASSERT_TRUE(solve.solved);
  ASSERT_GT(solve.extra, 0.0f);

  HandOrientationInput input;
  input.hand = MulMatrix4x4(AxisRotation(Unit({0, 0, 1}), 0.3f), kIdentityMatrix);
  input.hand.m[12] = 0.4f;
  input.controller = AxisRotation(Unit({1, 1, 0}), 0.9f);
  input.calibration = AxisRotation(Unit({0, 1, 0}), 0.5f);  // no hand points: used
  WristTwistState state;
  const HandOrientation h = OrientSolvedHand(solve, input, &state);
  EXPECT_FALSE(h.from_hand_axes);
  EXPECT_TRUE(h.twisted);
  const Matrix expected = OrthonormalizeRotation(MulMatrix4x4(input.calibration, input.controller));
  const Matrix posed = MulMatrix4x4(input.hand, h.hand_delta);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(posed.m[4 * i + j], expected.m[4 * i + j], 1e-5f);
  }
  ExpectNear(Apply(Of(c.p[6]), h.hand_delta), Of(solve.stretched_wrist), 1e-5f);
  for (const Matrix& t : h.twist)
    ExpectNear(Apply(Of(solve.stretched_wrist), t), Of(solve.stretched_wrist), 1e-5f);
}

}  // namespace
}  // namespace sorvane::vr::body_ik
