// The riding camera's air detector: re-seeding at high frame rates, the
// lift dated at the rise start, the drop off a ledge, the settled
// touchdown on a repeated height, the silent drop of a long air, the world
// scale floor, and the heading hint it feeds through the board's
// preparation.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "render_board_fixture.h"
#include "vr/body/board/render_board.h"
#include "vr/body/body.h"
#include "vr/body/body_thread_state.h"
#include "vr/body/render/render_frame.h"

namespace sorvane::vr::body_ik {
namespace {

using test::YawAt;

class RidingAirTest : public test::RenderBoardTest {
 protected:
  void SetUp() override {
    RenderBoardTest::SetUp();
    FinalizedFrame();
  }
  static const RidingCameraAirState& Air() { return State().riding_air; }
  // Samples from `t` on, `dt` apart, each `dy` above the one before;
  // returns the time after the last.
  static double Feed(double t, double dt, float* y, float dy, int count) {
    for (int i = 0; i < count; ++i) {
      *y += dy;
      UpdateRidingCameraAir(t, *y, true);
      t += dt;
    }
    return t;
  }
  int AirLines() { return log_.Count("VRCAMERA_AIR"); }
};

TEST_F(RidingAirTest, FramesFasterThan500HzReseedAndNeverReportAir) {
  float y = 0.0f;
  UpdateRidingCameraAir(100.0, y, true);
  // 0.01 world units per 0.001 s: 10 m/s upward, every frame re-seeded.
  Feed(100.001, 0.001, &y, 0.01f, 200);
  EXPECT_FALSE(Air().airborne);
  EXPECT_FALSE(Air().rising);
  EXPECT_EQ(Air().vy, 0.0f);
  EXPECT_EQ(AirLines(), 0);
}

TEST_F(RidingAirTest, LiftBeginsAtTheStartOfTheRise) {
  float y = 1.0f;
  UpdateRidingCameraAir(100.00, y, true);
  // 0.005 per 0.01 s: 0.5 m/s, first seen at 100.01.
  UpdateRidingCameraAir(100.01, y += 0.005f, true);
  EXPECT_TRUE(Air().rising);
  EXPECT_FALSE(Air().airborne);
  UpdateRidingCameraAir(100.02, y += 0.005f, true);
  UpdateRidingCameraAir(100.03, y += 0.005f, true);
  ASSERT_TRUE(Air().airborne);
  EXPECT_DOUBLE_EQ(Air().air_begin_s, 100.01);
  EXPECT_TRUE(log_.Contains("reason=lift"));
  double since = -1.0;
  EXPECT_TRUE(GetPendingHeadingHint(&since));
  EXPECT_DOUBLE_EQ(since, 100.01);
}

TEST_F(RidingAirTest, RollingOffALedgeBeginsADrop) {
  float y = 2.0f;
  UpdateRidingCameraAir(100.00, y, true);
  UpdateRidingCameraAir(100.01, y -= 0.0001f, true);  // rolling, about 0 m/s
  EXPECT_FALSE(Air().airborne);
  UpdateRidingCameraAir(100.02, y -= 0.006f, true);  // -0.6 m/s at once
  ASSERT_TRUE(Air().airborne);
  EXPECT_DOUBLE_EQ(Air().air_begin_s, 100.02);
  EXPECT_TRUE(log_.Contains("reason=drop"));
}

TEST_F(RidingAirTest, RepeatedHeightAfterAFallSettlesTheTouchdown) {
  float y = 2.0f;
  UpdateRidingCameraAir(100.00, y, true);
  UpdateRidingCameraAir(100.01, y -= 0.0001f, true);
  UpdateRidingCameraAir(100.02, y -= 0.006f, true);
  UpdateRidingCameraAir(100.03, y -= 0.006f, true);
  ASSERT_TRUE(Air().airborne);
  ASSERT_LT(Air().vy, -0.25f);
  // The game stops advancing: the same height again and again.
  UpdateRidingCameraAir(100.11, y, true);
  EXPECT_TRUE(Air().airborne) << "0.08 s since the last real sample";
  UpdateRidingCameraAir(100.13, y, true);
  EXPECT_FALSE(Air().airborne);
  EXPECT_EQ(log_.Count("VRCAMERA_AIR touchdown settled y="), 1);
  double since = -1.0;
  EXPECT_FALSE(GetPendingHeadingHint(&since));
  EXPECT_EQ(since, 0.0);
}

TEST_F(RidingAirTest, AirWithoutTouchdownIsDroppedSilentlyAfterFourSeconds) {
  float y = 50.0f;
  UpdateRidingCameraAir(100.00, y, true);
  UpdateRidingCameraAir(100.01, y -= 0.0001f, true);
  UpdateRidingCameraAir(100.02, y -= 0.006f, true);
  ASSERT_TRUE(Air().airborne);
  // A steady fall at 0.6 m/s: neither touchdown rule holds.
  double t = Feed(100.12, 0.1, &y, -0.06f, 39);
  EXPECT_TRUE(Air().airborne) << "3.9 s";
  Feed(t, 0.1, &y, -0.06f, 2);
  EXPECT_FALSE(Air().airborne);
  EXPECT_FALSE(Air().has_sample) << "the whole state is reset";
  EXPECT_EQ(log_.Count("VRCAMERA_AIR touchdown"), 0);
}

// The heights of a rise of 0.5 m/s measured at a world scale of 1e-4
// units per metre; the floor makes 0 and NaN the same scale.
TEST_F(RidingAirTest, WorldScaleZeroOrNaNActsAsTheFloor) {
  const struct {
    float scale;
    float step;  // height step per 0.01 s
    bool airborne;
  } rows[] = {
      {1e-4f, 5e-7f, true},  // 0.5 m/s
      {0.0f, 5e-7f, true},     {std::numeric_limits<float>::quiet_NaN(), 5e-7f, true},
      {1.0f, 5e-7f, false},     // the same heights are a standstill
      {5e-5f, 2.5e-7f, false},  // 0.25 m/s at the floor, not 0.5
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.scale);
    ResetRidingCameraAir();
    Frame().tracking.worldScale = row.scale;
    float y = 0.0f;
    UpdateRidingCameraAir(100.0, y, true);
    Feed(100.01, 0.01, &y, row.step, 4);
    EXPECT_EQ(Air().airborne, row.airborne);
  }
}

// Through the preparation: the scene board root's height while riding,
// and a reset when the riding context is lost.
TEST_F(RidingAirTest, PreparationFeedsTheBoardRootHeightWhileRiding) {
  float y = 0.2f;
  Frame60(SceneWith({BoardDraw(YawAt(0.0f, 1.0f, y, 0.0f))}));
  for (int i = 0; i < 6 && !Air().airborne; ++i) {
    y += 0.02f;  // 0.02 per 16.7 ms: 1.2 m/s
    Frame60(SceneWith({BoardDraw(YawAt(0.0f, 1.0f, y, 0.0f))}));
  }
  ASSERT_TRUE(Air().airborne);
  EXPECT_NEAR(Air().sample_y, y, 1e-5f);
  Frame60(SceneWith({BoardDraw(YawAt(0.0f, 1.0f, y, 0.0f))}), true, true);
  EXPECT_FALSE(Air().airborne);
  EXPECT_FALSE(Air().has_sample);
}

}  // namespace
}  // namespace sorvane::vr::body_ik
