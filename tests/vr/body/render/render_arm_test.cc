// The render-owned arm on a render frame laid out as Finalize leaves it:
// seeded reaches checked by forward kinematics, strength 0, the controller
// each arm follows and the checks that end a call, the degenerate bend
// planes, the hand calibration and its persistent copy across a respawn,
// the solved hand and the hand seam, and the shared stretch line.

#include "vr/body/body_state.h"
#include "vr/body/render/render_arm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>

#include "qel_test/scoped_setting.h"
#include "render_body_fixture.h"
#include "renderer/hooks/matrix.h"
#include "vr/body/body.h"
#include "vr/body/body_math.h"
#include "vr/body/body_settings.h"
#include "vr/body/body_thread_state.h"
#include "vr/body/quaternion.h"
#include "vr/body/render/render_frame.h"
#include "vr/body/render_stream_state.h"

namespace sorvane::vr::body_ik {
namespace {

using native_scene::InvertMatrix4x4;
using native_scene::MulMatrix4x4;
using test::kSkater;
using test::Translation;

struct V3 {
  float x = 0, y = 0, z = 0;
};
V3 Add(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V3 Sub(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 Mul(V3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
float Dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
float Len(V3 a) { return std::sqrt(Dot(a, a)); }
V3 Unit(V3 a) { return Mul(a, 1.0f / Len(a)); }
V3 Row(const Matrix& m, int r) { return {m.m[4 * r], m.m[4 * r + 1], m.m[4 * r + 2]}; }
V3 At(const Matrix& m) { return Row(m, 3); }

V3 Apply(V3 p, const Matrix& m) {
  const float in[3] = {p.x, p.y, p.z};
  float out[3];
  TransformPoint(in, m, out);
  return {out[0], out[1], out[2]};
}
V3 Turn(V3 p, const Matrix& m) {
  return Add(Add(Mul(Row(m, 0), p.x), Mul(Row(m, 1), p.y)), Mul(Row(m, 2), p.z));
}

Matrix Inverse(const Matrix& m) {
  Matrix out = kIdentityMatrix;
  EXPECT_TRUE(InvertMatrix4x4(m, out));
  return out;
}
Matrix Rows(V3 r0, V3 r1, V3 r2, V3 t = {}) {
  return {{r0.x, r0.y, r0.z, 0, r1.x, r1.y, r1.z, 0, r2.x, r2.y, r2.z, 0, t.x, t.y, t.z, 1}};
}
Matrix WithTranslation(Matrix m, V3 t) {
  m.m[12] = t.x;
  m.m[13] = t.y;
  m.m[14] = t.z;
  return m;
}
Matrix AxisRotation(V3 axis, float angle) {
  axis = Unit(axis);
  Quaternion q;
  q.w = std::cos(0.5f * angle);
  q.x = axis.x * std::sin(0.5f * angle);
  q.y = axis.y * std::sin(0.5f * angle);
  q.z = axis.z * std::sin(0.5f * angle);
  Matrix m = kIdentityMatrix;
  MatrixFromQuaternion(&m, &q);
  return m;
}
Matrix RotationOnly(const Matrix& m) { return WithTranslation(m, {}); }

void ExpectNear(V3 a, V3 b, float tolerance) {
  EXPECT_NEAR(a.x, b.x, tolerance);
  EXPECT_NEAR(a.y, b.y, tolerance);
  EXPECT_NEAR(a.z, b.z, tolerance);
}
void ExpectNear(const Matrix& a, const Matrix& b, float tolerance) {
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(a.m[i], b.m[i], tolerance) << "element " << i;
}
float MaxDifference(const Matrix& a, const Matrix& b) {
  float d = 0.0f;
  for (int i = 0; i < 16; ++i) d = std::max(d, std::fabs(a.m[i] - b.m[i]));
  return d;
}

// The controller's forward and down axes that the hand's measured forward
// and side axes turn onto (the pitch trim is off in these tests).
V3 ControllerForward(const Matrix& controller) {
  return Mul(Unit(Row(OrthonormalizeRotation(controller), 2)), -1.0f);
}
V3 ControllerDown(const Matrix& controller) {
  const V3 f = ControllerForward(controller);
  const V3 r1 = Row(OrthonormalizeRotation(controller), 1);
  return Mul(Unit(Sub(r1, Mul(f, Dot(r1, f)))), -1.0f);
}

// One arm in the render frame (world): shoulder, elbow and wrist points,
// the hand's rotation and its fingers' forward and side directions in the
// hand's local axes.
struct ArmLayout {
  V3 shoulder, elbow, wrist;
  Matrix hand_rotation = kIdentityMatrix;
  V3 finger_forward_local = {0.0f, -0.6f, 0.8f};
  V3 finger_side_local = {1.0f, 0.0f, 0.0f};
  bool fingers = true;
};

ArmLayout BentArm(int side) {
  const float sx = side == 0 ? 1.0f : -1.0f;
  ArmLayout a;
  a.shoulder = {0.2f * sx, 1.4f, 0.0f};
  a.elbow = Add(a.shoulder, {0.05f * sx, -0.28f, 0.06f});
  a.wrist = Add(a.elbow, {0.2f * sx, 0.05f, 0.17f});
  a.hand_rotation = AxisRotation({0.3f, 1.0f, 0.2f * sx}, 0.7f);
  return a;
}

// An arm that lies along `direction`, 0.3 + 0.3 long.
ArmLayout StraightArm(int side, V3 direction) {
  ArmLayout a;
  a.shoulder = {side == 0 ? 0.2f : -0.2f, 1.4f, 0.0f};
  a.elbow = Add(a.shoulder, Mul(direction, 0.3f));
  a.wrist = Add(a.shoulder, Mul(direction, 0.6f));
  return a;
}

// The seven chain points of a layout: shoulder and upper twist at the
// shoulder point, the first forearm twist beyond the elbow so that the
// elbow point is their midpoint, the forearm twists on the forearm.
void ChainPoints(const ArmLayout& a, V3 out[kArmChainBones]) {
  out[0] = a.shoulder;
  out[1] = a.shoulder;
  out[2] = Mul(Add(a.shoulder, a.elbow), 0.5f);
  out[3] = Sub(Mul(a.elbow, 2.0f), a.shoulder);
  out[4] = Add(a.elbow, Mul(Sub(a.wrist, a.elbow), 0.3f));
  out[5] = Add(a.elbow, Mul(Sub(a.wrist, a.elbow), 0.6f));
  out[6] = a.wrist;
}

// The hand chain's points: 13 along the fingers, 4 across the hand.
V3 FingerPoint(const ArmLayout& a, int entry) {
  const V3 forward = Turn(a.finger_forward_local, a.hand_rotation);
  const V3 across = Turn(a.finger_side_local, a.hand_rotation);
  if (entry <= 13) return Add(a.wrist, Mul(forward, 0.03f + 0.005f * static_cast<float>(entry)));
  return Add(a.wrist, Mul(across, 0.02f + 0.004f * static_cast<float>(entry - 14)));
}

class RenderArmTest : public test::RenderBodyTest {
 protected:
  void SetUp() override {
    RenderBodyTest::SetUp();
    carrier_ = WithTranslation(AxisRotation({0, 1, 0}, 0.5f), {0.2f, 0.0f, -0.1f});
    anchor_ = WithTranslation(AxisRotation({0, 1, 0}, -0.4f), {0.3f, 0.1f, 0.5f});
    NewFrame(true);
  }

  // A fresh frame part, as Begin leaves it, with the state Finalize fills
  // before the arms: the carrier frame, the anchor, the chest.
  void NewFrame(bool on_foot) {
    ResetBodyFrameState(State());
    BodyFrameState& f = Frame();
    f.active = f.finalized = f.handoff_valid = true;
    f.on_foot = on_foot;
    f.riding_carrier = !on_foot;
    f.local_entity = kSkater;
    f.tracking.headValid = true;
    f.anchor = anchor_;
    f.carrier_frame = carrier_;
    PutBone(kRenderArmChestBone, WithTranslation(kIdentityMatrix, {0.0f, 1.3f, 0.0f}));
  }

 public:  // the case tables below reach these through a fixture reference
  // One bone of the render frame given in world space, carried from its
  // handoff as Finalize carries it.
  void PutBone(std::int32_t bone, const Matrix& world, bool with_point = true) {
    BodyFrameState& f = Frame();
    const Matrix to_handoff = Inverse(carrier_);
    f.handoff_bone[bone] = MulMatrix4x4(world, to_handoff);
    f.handoff_bone_valid[bone] = true;
    f.solved_bone[bone] = MulMatrix4x4(f.handoff_bone[bone], carrier_);
    f.solved_bone_valid[bone] = true;
    if (!with_point) return;
    const float p[3] = {world.m[12], world.m[13], world.m[14]};
    TransformPoint(p, to_handoff, f.handoff_bone_point[bone]);
    f.handoff_bone_point_valid[bone] = true;
    TransformPoint(f.handoff_bone_point[bone], carrier_, f.carried_point[bone]);
    f.carried_point_valid[bone] = true;
  }

  void PlaceArm(int side, const ArmLayout& a) {
    V3 points[kArmChainBones];
    ChainPoints(a, points);
    for (int k = 0; k < kArmChainBones; ++k) {
      const Matrix rotation = k == 6 ? a.hand_rotation : kIdentityMatrix;
      PutBone(kRenderArmChain[side][k], WithTranslation(rotation, points[k]));
    }
    if (!a.fingers) return;
    for (int i = 1; i < kHandChainBones; ++i) {
      PutBone(kRenderHandChain[side][i], WithTranslation(a.hand_rotation, FingerPoint(a, i)));
    }
  }

  // The controller `c` at a world pose.
  void SetController(int c, const Matrix& world, bool tracked = true) {
    TrackingSnapshot& t = Frame().tracking;
    (c == 0 ? t.leftHandPose : t.rightHandPose) = MulMatrix4x4(world, Inverse(anchor_));
    (c == 0 ? t.leftHandValid : t.rightHandValid) = tracked;
  }

  // The solved bones before a call, to read each bone's delta after it.
  struct Snapshot {
    Matrix bone[kMaxSourceBones];
    bool valid[kMaxSourceBones];
  };
  std::unique_ptr<Snapshot> Take() {
    auto s = std::make_unique<Snapshot>();
    std::memcpy(s->bone, Frame().solved_bone, sizeof(s->bone));
    std::memcpy(s->valid, Frame().solved_bone_valid, sizeof(s->valid));
    return s;
  }
  Matrix Delta(const Snapshot& before, std::int32_t bone) {
    return MulMatrix4x4(Inverse(before.bone[bone]), Frame().solved_bone[bone]);
  }

 protected:
  Matrix carrier_, anchor_;
  // The pitch trim off, so that the hand's forward is the controller's.
  qel::test::ScopedScalar<double> trim_{FLAGS_sorvane_vr_hand_forward_down_deg_storage_(), 0.0};
};

TEST_F(RenderArmTest, SeededReachesPlaceTheHandOnTheControllerAndKeepTheArmLengths) {
  std::mt19937 rng(2142);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (int trial = 0; trial < 40; ++trial) {
    SCOPED_TRACE(trial);
    NewFrame(true);
    ArmLayout arm[2] = {BentArm(0), BentArm(1)};
    Matrix controller[2];
    for (int side = 0; side < 2; ++side) {
      PlaceArm(side, arm[side]);
      const float l1 = Len(Sub(arm[side].elbow, arm[side].shoulder));
      const float l2 = Len(Sub(arm[side].wrist, arm[side].elbow));
      const float near = std::fabs(l1 - l2) + 0.05f, far = 0.995f * (l1 + l2) - 0.02f;
      V3 dir;
      do {
        dir = {unit(rng), unit(rng), unit(rng)};
      } while (Len(dir) < 0.2f || Len(dir) > 1.0f);
      const float reach = near + 0.5f * (unit(rng) + 1.0f) * (far - near);
      const V3 grip = Add(arm[side].shoulder, Mul(Unit(dir), reach));
      controller[side] = WithTranslation(
          AxisRotation({unit(rng), unit(rng), unit(rng) + 2.0f}, 3.0f * unit(rng)), grip);
      SetController(side, controller[side]);
    }
    const auto before = Take();
    SolveRenderOwnedArm(0);
    SolveRenderOwnedArm(1);

    for (int side = 0; side < 2; ++side) {
      SCOPED_TRACE(side);
      const std::int32_t* chain = kRenderArmChain[side];
      const ArmLayout& a = arm[side];
      ASSERT_TRUE(State().solved_hand_valid[side]);
      const Matrix& hand = State().solved_hand[side];
      ExpectNear(At(hand), At(controller[side]), 1e-4f);
      // The measured finger axes turn onto the controller's forward and down.
      const V3 forward = Unit(a.finger_forward_local), across = a.finger_side_local;
      ExpectNear(Turn(forward, hand), ControllerForward(controller[side]), 1e-4f);
      ExpectNear(Turn(across, hand), ControllerDown(controller[side]), 1e-4f);
      // The hand bone takes that rotation.
      ExpectNear(OrthonormalizeRotation(Frame().solved_bone[chain[6]]), RotationOnly(hand), 1e-4f);

      // Points carried by their bones' deltas: the shoulder stays, the
      // elbow keeps its distances, the wrist lands on the controller.
      const float l1 = Len(Sub(a.elbow, a.shoulder));
      const float l2 = Len(Sub(a.wrist, a.elbow));
      ExpectNear(Apply(a.shoulder, Delta(*before, chain[1])), a.shoulder, 1e-4f);
      const V3 elbow = Apply(a.elbow, Delta(*before, chain[2]));
      ExpectNear(Apply(a.elbow, Delta(*before, chain[3])), elbow, 1e-4f);
      const V3 wrist = Apply(a.wrist, Delta(*before, chain[6]));
      EXPECT_NEAR(Len(Sub(elbow, a.shoulder)), l1, 1e-4f * l1);
      EXPECT_NEAR(Len(Sub(wrist, elbow)), l2, 1e-4f * l2);
      ExpectNear(wrist, At(controller[side]), 1e-4f);
      EXPECT_TRUE(test::SameMatrix(Frame().solved_bone[chain[0]], before->bone[chain[0]]));

      // Every finger moves rigidly with the hand.
      const Matrix hand_delta = Delta(*before, chain[6]);
      for (int i = 1; i < kHandChainBones; ++i) {
        const std::int32_t finger = kRenderHandChain[side][i];
        ExpectNear(Frame().solved_bone[finger], MulMatrix4x4(before->bone[finger], hand_delta),
                   1e-4f);
      }
    }
  }
}

TEST_F(RenderArmTest, StrengthZeroKeepsTheAnimatedArmAndStillTurnsTheHand) {
  qel::test::ScopedScalar<double> strength(FLAGS_sorvane_vr_body_ik_strength_storage_(), 0.0);
  for (double twist_limit : {179.0, 0.0}) {
    SCOPED_TRACE(twist_limit);
    qel::test::ScopedScalar<double> limit(FLAGS_sorvane_vr_wrist_twist_limit_deg_storage_(),
                                          twist_limit);
    ResetRenderArmTwistStates();
    NewFrame(true);
    const ArmLayout a = BentArm(0);
    PlaceArm(0, a);
    // Far away and rolled: strength 0 ignores where it is, not how it turns.
    const Matrix controller = WithTranslation(AxisRotation({1, 0.2f, 0}, 1.2f), {1.5f, 0.4f, 2.0f});
    SetController(0, controller);
    const auto before = Take();
    SolveRenderOwnedArm(0);

    const std::int32_t* chain = kRenderArmChain[0];
    V3 points[kArmChainBones];
    ChainPoints(a, points);
    for (int k = 1; k < kArmChainBones; ++k) {
      ExpectNear(Apply(points[k], Delta(*before, chain[k])), points[k], 1e-4f);
    }
    // Without a wrist twist the whole arm up to the forearm keeps its pose;
    // with one only the two forearm twist bones turn, about the forearm.
    const int kept = twist_limit == 0.0 ? 5 : 3;
    for (int k = 1; k <= kept; ++k) {
      ExpectNear(Frame().solved_bone[chain[k]], before->bone[chain[k]], 1e-4f);
    }
    ASSERT_TRUE(State().solved_hand_valid[0]);
    ExpectNear(At(State().solved_hand[0]), a.wrist, 1e-4f);
    ExpectNear(Turn(Unit(a.finger_forward_local), State().solved_hand[0]),
               ControllerForward(controller), 1e-4f);
    EXPECT_GT(MaxDifference(RotationOnly(Frame().solved_bone[chain[6]]),
                            RotationOnly(before->bone[chain[6]])),
              0.1f);
  }
}

TEST_F(RenderArmTest, RidingSwapsTheControllersAndOnFootNever) {
  const Matrix grip[2] = {WithTranslation(AxisRotation({0, 1, 0}, 0.3f), {0.05f, 1.25f, 0.35f}),
                          WithTranslation(AxisRotation({1, 0, 0}, -0.4f), {-0.05f, 1.3f, 0.33f})};
  const struct {
    bool on_foot, swap;
    int left_follows;
  } rows[] = {{true, false, 0}, {true, true, 0}, {false, false, 0}, {false, true, 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "on_foot " << row.on_foot << " swap " << row.swap);
    qel::test::ScopedScalar<bool> swap(FLAGS_sorvane_vr_swap_hands_storage_(), row.swap);
    ResetAllRenderCalibrations();
    NewFrame(row.on_foot);
    for (int side = 0; side < 2; ++side) {
      PlaceArm(side, BentArm(side));
      SetController(side, grip[side]);
    }
    SolveRenderOwnedArm(0);
    SolveRenderOwnedArm(1);
    for (int side = 0; side < 2; ++side) {
      const int c = side == 0 ? row.left_follows : 1 - row.left_follows;
      ASSERT_TRUE(State().solved_hand_valid[side]);
      ExpectNear(At(State().solved_hand[side]), At(grip[c]), 1e-4f);
      EXPECT_EQ(Calibrations().hand[side].controller, c);
      // The twist continues only for this entity, controller and mode.
      EXPECT_EQ(RenderArmTwistState(side).key_a, static_cast<std::int32_t>(kSkater));
      EXPECT_EQ(RenderArmTwistState(side).key_b, c);
      EXPECT_EQ(RenderArmTwistState(side).key_c, row.on_foot ? 1 : 0);
    }
  }
}

TEST_F(RenderArmTest, AFailedCheckWritesNothingFurther) {
  const std::int32_t* chain = kRenderArmChain[0];
  struct Case {
    const char* name;
    void (*spoil)(RenderArmTest&);
  };
  static const Case cases[] = {
      {"shoulder not solved", [](RenderArmTest& t) { t.Frame().solved_bone_valid[13] = false; }},
      {"upper twist not solved", [](RenderArmTest& t) { t.Frame().solved_bone_valid[75] = false; }},
      {"forearm twist not solved",
       [](RenderArmTest& t) { t.Frame().solved_bone_valid[76] = false; }},
      {"hand not solved", [](RenderArmTest& t) { t.Frame().solved_bone_valid[16] = false; }},
      {"shoulder without a point",
       [](RenderArmTest& t) { t.Frame().handoff_bone_point_valid[13] = false; }},
      {"hand without a point",
       [](RenderArmTest& t) { t.Frame().handoff_bone_point_valid[16] = false; }},
      {"controller untracked", [](RenderArmTest& t) { t.Frame().tracking.leftHandValid = false; }},
      {"controller point not finite",
       [](RenderArmTest& t) {
         t.Frame().tracking.leftHandPose.m[13] = std::numeric_limits<float>::quiet_NaN();
       }},
      {"controller point infinite",
       [](RenderArmTest& t) {
         t.Frame().tracking.leftHandPose.m[12] = std::numeric_limits<float>::infinity();
       }},
      {"upper arm too short",
       [](RenderArmTest& t) {
         // The first forearm twist at the shoulder puts the elbow there.
         std::memcpy(t.Frame().carried_point[76], t.Frame().carried_point[13], 12);
       }},
      {"target at the shoulder",
       [](RenderArmTest& t) {
         const float* s = t.Frame().carried_point[13];
         t.SetController(0, WithTranslation(kIdentityMatrix, {s[0], s[1], s[2]}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetBodyStateForTesting();
    StreamState().scene_ready.store(true);
    test::PutHandoff(kSkater);
    NewFrame(true);
    PlaceArm(0, BentArm(0));
    SetController(0, WithTranslation(AxisRotation({0, 1, 0}, 0.3f), {0.3f, 1.0f, 0.4f}));
    c.spoil(*this);
    Frame().hand_seam_valid[0] = true;
    const auto before = Take();
    SolveRenderOwnedArm(0);
    EXPECT_EQ(std::memcmp(before->bone, Frame().solved_bone, sizeof(before->bone)), 0);
    EXPECT_EQ(std::memcmp(before->valid, Frame().solved_bone_valid, sizeof(before->valid)), 0);
    EXPECT_FALSE(State().solved_hand_valid[0]);
    EXPECT_TRUE(Frame().hand_seam_valid[0]);
    EXPECT_FALSE(Calibrations().hand[0].valid);
    EXPECT_EQ(RenderArmTwistState(0).valid, 0);
  }
  // The same frame unspoilt reaches the hand: the cases above are real.
  ResetBodyStateForTesting();
  StreamState().scene_ready.store(true);
  test::PutHandoff(kSkater);
  NewFrame(true);
  PlaceArm(0, BentArm(0));
  SetController(0, WithTranslation(AxisRotation({0, 1, 0}, 0.3f), {0.3f, 1.0f, 0.4f}));
  const auto before = Take();
  SolveRenderOwnedArm(0);
  EXPECT_TRUE(State().solved_hand_valid[0]);
  EXPECT_GT(MaxDifference(Frame().solved_bone[chain[6]], before->bone[chain[6]]), 0.01f);
}

TEST_F(RenderArmTest, AnElbowOnTheReachLineBendsByTheChestOrCarrierUpThenByItsSide) {
  const V3 x = {1, 0, 0}, z = {0, 0, 1};
  // Right-handed rotations whose up row (row 1) is the given axis.
  const Matrix up_y = kIdentityMatrix;
  const Matrix up_x = Rows({0, -1, 0}, x, z);
  const Matrix up_z = Rows(x, z, {0, -1, 0});
  const struct {
    const char* name;
    int side;
    V3 along;
    bool chest;  // else the carrier frame gives the up axis
    Matrix up;
    V3 bend;
  } rows[] = {
      {"chest up across the reach", 0, x, true, up_y, {0, 0, 1}},
      {"chest up along the reach", 0, x, true, up_x, {0, -1, 0}},
      {"carrier up along the reach", 0, x, false, up_x, {0, -1, 0}},
      {"left, everything along z", 0, z, true, up_z, {-1, 0, 0}},
      {"right, everything along z", 1, z, true, up_z, {1, 0, 0}},
      {"right, chest up across the reach", 1, Mul(x, -1.0f), true, up_y, {0, 0, -1}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    carrier_ = row.chest ? kIdentityMatrix : row.up;
    NewFrame(true);
    if (row.chest) {
      PutBone(kRenderArmChestBone, WithTranslation(row.up, {0.0f, 1.3f, 0.0f}));
    } else {
      Frame().solved_bone_valid[kRenderArmChestBone] = false;
    }
    const ArmLayout a = StraightArm(row.side, row.along);
    PlaceArm(row.side, a);
    SetController(row.side,
                  WithTranslation(kIdentityMatrix, Add(a.shoulder, Mul(row.along, 0.45f))));
    const auto before = Take();
    SolveRenderOwnedArm(row.side);
    const V3 elbow = Apply(a.elbow, Delta(*before, kRenderArmChain[row.side][2]));
    const V3 offset = Sub(elbow, a.shoulder);
    const V3 across = Sub(offset, Mul(row.along, Dot(offset, row.along)));
    // L1 = L2 = 0.3 and a reach of 0.45: the elbow leaves the line by h.
    EXPECT_NEAR(Len(across), std::sqrt(0.09f - 0.225f * 0.225f), 1e-4f);
    ExpectNear(Unit(across), row.bend, 1e-4f);
  }
}

TEST_F(RenderArmTest, TooFewFingerPointsFallBackToTheCalibratedOffset) {
  const Matrix first = WithTranslation(AxisRotation({0.2f, 1, 0}, 0.8f), {0.3f, 1.0f, 0.4f});
  const Matrix second =
      WithTranslation(AxisRotation({1, 0.3f, 0.1f}, -0.9f), {0.35f, 1.05f, 0.35f});
  struct Row {
    const char* name;
    int forward_from, forward_to;  // usable entries along the fingers
    int side_from, side_to;        // usable entries across the hand
    bool measured;
  } rows[] = {
      {"all usable", 1, 13, 14, 17, true},  {"two along, one across", 12, 13, 17, 17, true},
      {"one along", 13, 13, 14, 17, false}, {"none across", 1, 13, 0, -1, false},
      {"none along", 0, -1, 14, 17, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResetAllRenderCalibrations();
    NewFrame(true);
    const ArmLayout a = BentArm(0);
    PlaceArm(0, a);
    SetController(0, first);
    SolveRenderOwnedArm(0);
    ASSERT_TRUE(Calibrations().hand[0].valid);
    EXPECT_EQ(Calibrations().hand[0].entity, kSkater);
    EXPECT_TRUE(Calibrations().hand[0].on_foot);

    NewFrame(true);
    PlaceArm(0, a);
    for (int i = 1; i < kHandChainBones; ++i) {
      const bool usable = (i >= row.forward_from && i <= row.forward_to) ||
                          (i >= row.side_from && i <= row.side_to);
      Frame().handoff_bone_point_valid[kRenderHandChain[0][i]] = usable;
    }
    SetController(0, second);
    SolveRenderOwnedArm(0);
    ASSERT_TRUE(State().solved_hand_valid[0]);
    const Matrix hand = RotationOnly(State().solved_hand[0]);
    // The offset of the first frame carried by the controller's turn.
    const Matrix calibrated = MulMatrix4x4(
        MulMatrix4x4(a.hand_rotation, Inverse(RotationOnly(first))), RotationOnly(second));
    if (row.measured) {
      ExpectNear(Turn(Unit(a.finger_forward_local), hand), ControllerForward(second), 1e-4f);
      EXPECT_GT(MaxDifference(hand, calibrated), 0.1f);
    } else {
      ExpectNear(hand, calibrated, 1e-4f);
    }
  }
}

TEST_F(RenderArmTest, ARidingCalibrationSurvivesARespawnAndAnOnFootOneIsTakenAgain) {
  const Matrix first = WithTranslation(AxisRotation({0.2f, 1, 0}, 0.8f), {0.3f, 1.0f, 0.4f});
  const Matrix second =
      WithTranslation(AxisRotation({1, 0.3f, 0.1f}, -0.9f), {0.35f, 1.05f, 0.35f});
  ArmLayout a = BentArm(0);
  a.fingers = false;  // the hand follows its calibration alone
  for (bool on_foot : {false, true}) {
    SCOPED_TRACE(on_foot ? "on foot" : "riding");
    ResetBodyStateForTesting();
    StreamState().scene_ready.store(true);
    test::PutHandoff(kSkater);
    // Each frame opens with Begin; the arm's inputs are then laid out.
    auto frame = [&](const Matrix& controller) {
      ASSERT_TRUE(Begin(true, on_foot));
      NewFrame(on_foot);
      PlaceArm(0, a);
      SetController(0, controller);
      SolveRenderOwnedArm(0);
    };
    frame(first);
    const HandCalibration taken = Calibrations().hand[0];
    ASSERT_TRUE(taken.valid);
    EXPECT_EQ(taken.on_foot, on_foot);
    EXPECT_EQ(Calibrations().saved_hand[0].valid, !on_foot);
    // Without fingers the hand keeps its animated rotation at calibration.
    ExpectNear(RotationOnly(State().solved_hand[0]), a.hand_rotation, 1e-4f);

    StreamState().respawn_epoch.fetch_add(1);
    log_.Clear();
    frame(second);
    EXPECT_EQ(log_.Count("VRBODY_RESPAWN consumed active render-state reset"), 1);
    const Matrix hand = RotationOnly(State().solved_hand[0]);
    if (on_foot) {
      // Taken again from the animated hand under the new controller.
      ExpectNear(hand, a.hand_rotation, 1e-4f);
    } else {
      ExpectNear(hand,
                 MulMatrix4x4(MulMatrix4x4(a.hand_rotation, Inverse(RotationOnly(first))),
                              RotationOnly(second)),
                 1e-4f);
      ExpectNear(Calibrations().hand[0].offset, taken.offset, 1e-6f);
    }
  }
}

// A respawn drops the hand calibrations but not the wrist twist: the twist
// restarts only on a new identity, the presentation reset or a rebind.
TEST_F(RenderArmTest, ARespawnKeepsTheWristTwistThatThePresentationResetAndRebindClear) {
  const Matrix controller = WithTranslation(AxisRotation({1, 0.2f, 0}, 0.7f), {0.3f, 1.0f, 0.4f});
  auto solve_both = [&] {
    ASSERT_TRUE(Begin(true, true));
    NewFrame(true);
    for (int side = 0; side < 2; ++side) {
      PlaceArm(side, BentArm(side));
      SetController(side, controller);
      SolveRenderOwnedArm(side);
    }
  };
  auto same = [](const WristTwistState& a, const WristTwistState& b) {
    return a.valid == b.valid && a.key_a == b.key_a && a.key_b == b.key_b &&
           a.key_c == b.key_c && a.raw_twist == b.raw_twist &&
           a.smooth_twist == b.smooth_twist && a.last_ns == b.last_ns;
  };
  auto cleared = [](const WristTwistState& t) { return t.valid == 0 && t.key_b == -1; };
  const struct {
    const char* name;
    void (*reset)();
    bool clears_twist;
  } kCases[] = {
      {"respawn", [] { StreamState().respawn_epoch.fetch_add(1); }, false},
      {"presentation reset", [] { ResetRenderOwnedBodyPresentation(); }, true},
      {"rebind", [] { RebindRenderCalibrations(kSkater, kSkater + 0x100); }, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ResetBodyStateForTesting();
    StreamState().scene_ready.store(true);
    test::PutHandoff(kSkater);
    solve_both();
    const WristTwistState before[2] = {RenderArmTwistState(0), RenderArmTwistState(1)};
    ASSERT_TRUE(before[0].valid && before[1].valid);
    ASSERT_TRUE(Calibrations().hand[0].valid && Calibrations().hand[1].valid);
    c.reset();
    if (std::string(c.name) == "respawn") {
      ASSERT_TRUE(Begin(true, true));
      EXPECT_EQ(log_.Count("VRBODY_RESPAWN consumed active render-state reset"), 1);
    }
    for (int side = 0; side < 2; ++side) {
      EXPECT_FALSE(Calibrations().hand[side].valid) << side;
      const WristTwistState& t = RenderArmTwistState(side);
      if (c.clears_twist) {
        EXPECT_TRUE(cleared(t)) << side;
      } else {
        EXPECT_TRUE(same(t, before[side])) << side;
      }
    }
  }
}

TEST_F(RenderArmTest, TheSolvedHandIsNeverClearedAfterItsFirstWrite) {
  EXPECT_FALSE(State().solved_hand_valid[0]);
  PlaceArm(0, BentArm(0));
  SetController(0, WithTranslation(AxisRotation({0, 1, 0}, 0.3f), {0.3f, 1.0f, 0.4f}));
  SolveRenderOwnedArm(0);
  ASSERT_TRUE(State().solved_hand_valid[0]);
  const Matrix written = State().solved_hand[0];
  EXPECT_FALSE(test::SameMatrix(written, kIdentityMatrix));

  auto expect_kept = [&](const char* after) {
    SCOPED_TRACE(after);
    EXPECT_TRUE(State().solved_hand_valid[0]);
    EXPECT_TRUE(test::SameMatrix(State().solved_hand[0], written));
  };
  ASSERT_TRUE(Begin());
  expect_kept("a new frame");
  NewFrame(true);
  PlaceArm(0, BentArm(0));
  SolveRenderOwnedArm(0);  // the controller is untracked in this frame
  expect_kept("a call that ends early");
  ResetRenderOwnedBodyPresentation();
  expect_kept("the presentation reset");
  StreamState().respawn_epoch.fetch_add(1);
  Begin();
  expect_kept("a respawn");
}

TEST_F(RenderArmTest, TheHandSeamIsTheStretchedForearmTurnedWithTheHand) {
  const std::int32_t* chain = kRenderArmChain[0];
  const ArmLayout a = BentArm(0);
  const float l1 = Len(Sub(a.elbow, a.shoulder)), l2 = Len(Sub(a.wrist, a.elbow));
  const struct {
    const char* name;
    float reach;  // times the arm length
  } rows[] = {{"in reach", 0.7f}, {"stretched", 1.3f}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ResetAllRenderCalibrations();
    NewFrame(true);
    PlaceArm(0, a);
    const V3 grip = Add(a.shoulder, Mul(Unit({0.4f, -0.3f, 0.6f}), row.reach * (l1 + l2)));
    // Rolled about the reach, so that the wrist twist turns the forearm.
    SetController(0, WithTranslation(AxisRotation({0.4f, -0.3f, 0.6f}, 1.4f), grip));
    const auto before = Take();
    SolveRenderOwnedArm(0);
    ASSERT_TRUE(Frame().hand_seam_valid[0]);
    const Matrix seam = Frame().hand_seam[0];
    const Matrix seam_delta = MulMatrix4x4(Inverse(before->bone[chain[5]]), seam);
    const Matrix hand_delta = Delta(*before, chain[6]);
    // The seam turns with the hand, not with the twisted forearm.
    ExpectNear(RotationOnly(seam_delta), RotationOnly(hand_delta), 1e-4f);
    EXPECT_GT(MaxDifference(RotationOnly(seam), RotationOnly(Frame().solved_bone[chain[5]])),
              0.01f);
    // The forearm takes 0.84 of the stretch, the hand all of it.
    const float requested = row.reach * (l1 + l2);
    const float extra = std::min(0.45f * (l1 + l2), std::max(0.0f, requested - 0.995f * (l1 + l2)));
    EXPECT_NEAR(Len(Sub(Apply(a.wrist, seam_delta), At(State().solved_hand[0]))), 0.16f * extra,
                1e-4f);
    if (extra == 0.0f) ExpectNear(seam, MulMatrix4x4(before->bone[chain[5]], hand_delta), 1e-4f);
  }

  // A call that reaches the seam clears its flag even without a forearm;
  // the matrix stays.
  const Matrix marker = Translation(9.0f, 9.0f, 9.0f);
  NewFrame(true);
  PlaceArm(0, a);
  SetController(0, WithTranslation(kIdentityMatrix, Add(a.shoulder, {0.3f, -0.2f, 0.2f})));
  Frame().solved_bone_valid[chain[5]] = false;
  Frame().hand_seam[0] = marker;
  Frame().hand_seam_valid[0] = true;
  SolveRenderOwnedArm(0);
  EXPECT_TRUE(State().solved_hand_valid[0]);
  EXPECT_FALSE(Frame().hand_seam_valid[0]);
  EXPECT_TRUE(test::SameMatrix(Frame().hand_seam[0], marker));
  EXPECT_FALSE(Frame().solved_bone_valid[chain[5]]);
}

TEST_F(RenderArmTest, TheStretchLineComesAtMostOncePerSecondForBothArms) {
  // L1 = L2 = 0.3: natural 0.597, at most 0.27 of stretch.
  ArmLayout arm[2];
  for (int side = 0; side < 2; ++side) {
    arm[side] = BentArm(side);
    arm[side].elbow = Add(arm[side].shoulder, {0.0f, -0.3f, 0.0f});
    arm[side].wrist = Add(arm[side].elbow, {0.0f, 0.0f, 0.3f});
  }
  const V3 out = Unit({0.0f, -0.6f, 0.8f});
  auto frame = [&](float left_reach, float right_reach) {
    NewFrame(true);
    const float reach[2] = {left_reach, right_reach};
    for (int side = 0; side < 2; ++side) {
      PlaceArm(side, arm[side]);
      SetController(
          side, WithTranslation(kIdentityMatrix, Add(arm[side].shoulder, Mul(out, reach[side]))));
    }
    SolveRenderOwnedArm(0);
    SolveRenderOwnedArm(1);
  };
  constexpr const char* kLeftLine =
      "VRARM_RENDER_STRETCH side=0 natural=0.5970 requested=1.0000 extra=0.2700 maxExtra=0.2700";
  constexpr const char* kRightLine =
      "VRARM_RENDER_STRETCH side=1 natural=0.5970 requested=1.0000 extra=0.2700 maxExtra=0.2700";
  const struct {
    std::int64_t advance_ns;
    float left, right;
    int lines, left_full, right_full;  // totals so far
  } steps[] = {
      {0, 1.0f, 1.0f, 1, 1, 0},
      {500'000'000, 1.0f, 1.0f, 1, 1, 0},
      {499'999'999, 1.0f, 1.0f, 1, 1, 0},
      {1, 1.0f, 1.0f, 2, 2, 0},
      {1'000'000'000, 0.5f, 1.0f, 3, 2, 1},
      // 0.0009 of stretch on both sides, two seconds after the last line.
      {2'000'000'000, 0.5979f, 0.5979f, 3, 2, 1},
      // 0.002 on the left.
      {0, 0.5990f, 0.5f, 4, 2, 1},
  };
  int step = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(step++);
    fake_.AdvanceNs(s.advance_ns);
    frame(s.left, s.right);
    EXPECT_EQ(log_.Count("VRARM_RENDER_STRETCH"), s.lines);
    EXPECT_EQ(log_.Count(spdlog::level::info, kLeftLine, "core"), s.left_full);
    EXPECT_EQ(log_.Count(spdlog::level::info, kRightLine, "core"), s.right_full);
  }
  EXPECT_EQ(log_.Count("VRARM_RENDER_STRETCH side=0 natural=0.5970 requested=0.5990 extra=0.0020 "
                       "maxExtra=0.2700"),
            1);
}

}  // namespace
}  // namespace sorvane::vr::body_ik
