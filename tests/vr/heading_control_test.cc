// The carrier yaw of the tracked head: the riding lock, the air phase, the
// wipeout recovery and the pass-through views.

#include <cmath>

#include "shared_state_fixture.h"
#include "vr/openxr_bridge.h"

namespace sorvane::vr::test {
namespace {

constexpr std::int64_t kFrame = 11'111'111;  // 1/90 s

class Heading : public SharedStateTest {
 protected:
  void SetUp() override {
    SharedStateTest::SetUp();
    Ride();
  }
  // One update at the next 1/90 s; the carrier's yaw in degrees.
  static float Update(float anchor_yaw_deg, float camera_yaw_deg = 0.0f) {
    Advance(kFrame);
    const Matrix carrier =
        ApplyGameplayHeadingYaw(YawAt(Rad(anchor_yaw_deg), 1, 2, 3), YawAt(Rad(camera_yaw_deg)));
    EXPECT_EQ(carrier.m[12], 1.0f);
    EXPECT_EQ(carrier.m[14], 3.0f);
    return MatrixYaw(carrier) * 180.0f / kPi;
  }
  static float LockedDeg() {
    std::lock_guard lock(HeadingLock());
    return sorvane::vr::Heading().locked_yaw * 180.0f / kPi;
  }
  static bool InAir() {
    std::lock_guard lock(HeadingLock());
    return sorvane::vr::Heading().air_active;
  }
  static void Travel(float deg) { SetBodyHeadingAngle(true, Rad(deg)); }
  static void Airborne(bool on) { SetBodyHeadingHint(on, on ? NowSeconds() : 0.0); }
};

TEST_F(Heading, TravelEasingStepsAreLimitedAndFasterAfterALanding) {
  // The first update seeds at the game camera's yaw (0), then eases.
  Travel(90);
  EXPECT_NEAR(Update(0), 2.0f, 1e-3f);
  EXPECT_NEAR(Update(0), 4.0f, 1e-3f);

  Airborne(true);
  Update(0);
  Airborne(false);
  for (int i = 0; i < 3; ++i) Update(0);  // lands on the third
  EXPECT_FALSE(InAir());
  for (int i = 0; i < 18; ++i) {
    SCOPED_TRACE(i);
    const float before = LockedDeg();
    Travel(before + 90);
    EXPECT_NEAR(Update(0) - before, 240.0f / 90.0f, 1e-3f);
  }
  const float before = LockedDeg();
  Travel(before + 90);
  EXPECT_NEAR(Update(0) - before, 2.0f, 1e-3f);
}

TEST_F(Heading, AirRotationIsReleasedAtTwoDegrees) {
  Update(0);
  Airborne(true);
  EXPECT_NEAR(Update(0), 0.0f, 1e-4f);
  EXPECT_NEAR(Update(1.5f), 0.0f, 1e-4f);  // a wobble: the takeoff yaw holds
  qel::test::LogCapture log;
  EXPECT_NEAR(Update(2.05f), 2.05f, 1e-3f);  // a spin: all of it at once
  EXPECT_NEAR(Update(40.0f), 40.0f, 1e-3f);
  EXPECT_EQ(log.Count("VRHEADING_AIR rotation released delta=2.05"), 1);
}

TEST_F(Heading, ALateTakeoffRecoversTheRotationFromTheHistory) {
  Update(0);
  const double takeoff = NowSeconds();
  Advance(Ms(120) - kFrame);
  SetBodyHeadingHint(true, takeoff);
  qel::test::LogCapture log;
  EXPECT_NEAR(Update(30), 30.0f, 1e-3f);
  EXPECT_EQ(log.Count("VRHEADING_AIR begin takeoff_yaw=0.00 recovered_delta=30.00 "
                      "detectorLagMs=120.0"),
            1);
}

TEST_F(Heading, LandingNeedsThreeGroundedUpdatesInARow) {
  Update(0);
  Airborne(true);
  Update(10);
  Airborne(false);
  Update(10);
  Update(10);
  Airborne(true);  // one airborne update between resets the count
  Update(10);
  Airborne(false);
  Update(10);
  Update(10);
  EXPECT_TRUE(InAir());
  qel::test::LogCapture log;
  EXPECT_NEAR(Update(10), 10.0f, 1e-3f);
  EXPECT_FALSE(InAir());
  EXPECT_NEAR(LockedDeg(), 10.0f, 1e-3f);
  EXPECT_EQ(log.Count("VRHEADING_AIR land locked_yaw=10.00"), 1);
}

TEST_F(Heading, AWipeoutRestoresTheSavedHeading) {
  EXPECT_NEAR(Update(0, 40), 40.0f, 1e-3f);  // seeded from the game camera
  SetWipeoutGuardState(true);
  // During the wipeout the anchor's own rotation, made orthonormal.
  Advance(kFrame);
  const Matrix skewed = {{2, 0, 0, 0, 1, 3, 0, 0, 0, 0, 5, 0, 7, 8, 9, 1}};
  const Matrix c = ApplyGameplayHeadingYaw(skewed, kIdentityMatrix);
  const Matrix expect = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 7, 8, 9, 1}};
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(c.m[i], expect.m[i], 1e-6f) << i;
  SetWipeoutGuardState(false);

  qel::test::LogCapture log;
  EXPECT_NEAR(Update(10, -60), 40.0f, 1e-3f);  // not the game camera's -60
  EXPECT_EQ(log.Count("VRHEADING_RECOVERY restored last grounded heading=40.00"), 1);
  EXPECT_FALSE(Gameplay().recovery_pending.load());
}

TEST_F(Heading, RidingFollowsTheGameCameraWithTheBodyHeadingOff) {
  qel::test::ScopedSetting off("sorvane_vr_riding_body_heading", "false");
  Travel(90);
  for (float camera : {25.0f, -130.0f}) {
    EXPECT_NEAR(Update(5, camera), camera, 1e-3f);
    std::lock_guard lock(HeadingLock());
    EXPECT_FALSE(sorvane::vr::Heading().seeded);
  }
  EXPECT_FALSE(Gameplay().travel_yaw_valid.load());
}

TEST_F(Heading, TheSpectatorTurnRotatesTheAnchorAboutItsOwnVerticalAxis) {
  Gameplay().challenge_spectator_turn_active.store(true);
  Gameplay().spectator_yaw.store(0.5f);
  // An anchor pitched down 30 degrees and turned 0.3 rad.
  const float p = Rad(30);
  const Matrix pitch = {
      {1, 0, 0, 0, 0, std::cos(p), std::sin(p), 0, 0, -std::sin(p), std::cos(p), 0, 0, 0, 0, 1}};
  const Matrix anchor = native_scene::MulMatrix4x4(pitch, YawAt(0.3f, 4, 5, 6));
  const Matrix c = ApplyGameplayHeadingYaw(anchor, kIdentityMatrix);
  for (int i : {4, 5, 6, 12, 13, 14}) EXPECT_NEAR(c.m[i], anchor.m[i], 1e-6f) << i;
  // An upright anchor turns by the spectator yaw.
  EXPECT_NEAR(MatrixYaw(ApplyGameplayHeadingYaw(YawAt(0.3f), kIdentityMatrix)), 0.8f, 1e-5f);
  Gameplay().spectator_yaw.store(NAN);
  const Matrix same = ApplyGameplayHeadingYaw(anchor, kIdentityMatrix);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(same.m[i], anchor.m[i]) << i;
}

}  // namespace
}  // namespace sorvane::vr::test
