// The state the VR controls share with the frame callback: the board-return
// window's deadlines and confirmation, and the radial-menu snapshot with the
// park-editor flag, on a stepped clock.

#include <gtest/gtest.h>

#include <cstdint>

#include "renderer/overlay/radial_menu.h"
#include "renderer/renderer_state.h"
#include "scene/scene_clock.h"
#include "vr/board_return.h"
#include "vr/vr_state.h"

namespace sorvane::native_scene::test {
namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kS = 1'000'000'000;

std::uint64_t now_ticks = 0;
std::uint64_t Ticks() { return now_ticks; }

class SharedVrStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    now_ticks = 1000 * kS;
    SetSceneTickSourceForTesting(&Ticks, 1'000'000'000);
    vr::ResetVrStateForTesting();
    ResetRendererStateForTesting();
  }
  void TearDown() override {
    vr::ResetVrStateForTesting();
    ResetRendererStateForTesting();
    SetSceneTickSourceForTesting(nullptr, 0);
  }
  static void At(std::int64_t since_start_ns) {
    now_ticks = static_cast<std::uint64_t>(1000 * kS + since_start_ns);
  }
};

TEST_F(SharedVrStateTest, RadialArmingClosesBySoftAndHardDeadlines) {
  // Each step: time since arming, the riding flag of that frame, whether the
  // window is still armed after the update.
  struct Step {
    std::int64_t at;
    bool riding;
    bool armed;
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
  } rows[] = {
      {"never riding closes at 15 s",
       {{14 * kS, false, true}, {15 * kS - 1, false, true}, {15 * kS, false, false}}},
      {"a riding frame moves the end to now + 2 s",
       {{10 * kS, true, true}, {12 * kS - 1, false, true}, {12 * kS, false, false}}},
      {"riding keeps it open past 15 s",
       {{14 * kS, true, true},
        {15500 * kMs, true, true},
        {17 * kS, false, true},
        {17500 * kMs, false, false}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    At(0);
    ArmBoardReturn(false);
    for (const Step& step : row.steps) {
      At(step.at);
      UpdateBoardReturn(step.riding);
      EXPECT_EQ(SnapshotBoardReturn().armed, step.armed) << "at " << step.at / kMs << " ms";
    }
  }

  // Riding every second keeps it open until 120 s, which closes it anyway.
  At(0);
  ArmBoardReturn(false);
  for (std::int64_t s = 1; s < 120; ++s) {
    At(s * kS);
    UpdateBoardReturn(true);
  }
  EXPECT_TRUE(SnapshotBoardReturn().armed);
  At(120 * kS);
  UpdateBoardReturn(true);
  EXPECT_FALSE(SnapshotBoardReturn().armed);
}

TEST_F(SharedVrStateTest, ConfirmationTakesSixConsecutiveCallsOncePerArming) {
  auto open_hold = [] {
    At(0);
    ArmBoardReturn(true);
    At(kS);
    ASSERT_TRUE(BoardReturnHolding(true));  // mount input starts a 2 s hold
  };
  open_hold();
  for (int call = 1; call <= 5; ++call) EXPECT_FALSE(BoardReturnConfirm(true)) << call;
  EXPECT_TRUE(BoardReturnConfirm(true));
  for (int call = 0; call < 8; ++call) EXPECT_FALSE(BoardReturnConfirm(true));
  EXPECT_TRUE(SnapshotBoardReturn().confirmed);

  // A non-qualifying call restarts the count.
  open_hold();
  for (int call = 0; call < 5; ++call) EXPECT_FALSE(BoardReturnConfirm(true));
  EXPECT_FALSE(BoardReturnConfirm(false));
  for (int call = 0; call < 5; ++call) EXPECT_FALSE(BoardReturnConfirm(true));
  EXPECT_TRUE(BoardReturnConfirm(true));

  // A radial arming never confirms, and neither does an explicit one whose
  // hold has run out.
  At(0);
  ArmBoardReturn(false);
  ASSERT_TRUE(BoardReturnHolding(true));
  for (int call = 0; call < 8; ++call) EXPECT_FALSE(BoardReturnConfirm(true));
  open_hold();
  At(3 * kS);
  for (int call = 0; call < 8; ++call) EXPECT_FALSE(BoardReturnConfirm(true));
}

TEST_F(SharedVrStateTest, RadialSnapshotReadsClosedWhenStaleOrWithoutParkUi) {
  {
    RadialMenuAccess access;
    RadialMenuState& state = access.state();
    state.open = true;
    state.highlighted = 3;
    state.origin[1] = 1.5f;
    state.axis_x[0] = 1;
    state.axis_y[1] = 1;
    state.scale = 0.25f;
    state.pointer[0] = -0.5f;
    state.pending_command = 2;
    state.last_update_ns = SceneClockNs();
  }
  PublishParkUiActive(true);
  struct Row {
    const char* name;
    std::int64_t age;
    bool park_ui;
    bool open;
  } rows[] = {
      {"fresh", 0, true, true},
      {"150 ms old", 150 * kMs, true, true},
      {"older than 150 ms", 150 * kMs + 1, true, false},
      {"no park UI", 0, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    At(0);
    PublishParkUiActive(row.park_ui);
    At(row.age);
    const RadialMenuSnapshot snapshot = SnapshotRadialMenu();
    EXPECT_EQ(snapshot.open, row.open);
    EXPECT_EQ(snapshot.highlighted, 3);
    EXPECT_EQ(snapshot.origin[1], 1.5f);
    EXPECT_EQ(snapshot.scale, 0.25f);
    EXPECT_EQ(snapshot.pointer[0], -0.5f);
  }

  // A frame that published keeps the park UI; one that did not ends it.
  At(0);
  PublishParkUiActive(true);
  At(10 * kMs);
  EndParkUiFrame(true);
  {
    RadialMenuAccess access;
    EXPECT_TRUE(access.park_ui_active());
    EXPECT_EQ(access.park_ui_stamp_ns(), SceneClockNs() - 10 * kMs);
    EXPECT_TRUE(access.ParkUiLive(SceneClockNs()));
    EXPECT_FALSE(access.ParkUiLive(SceneClockNs() + 240 * kMs));
  }
  At(20 * kMs);
  EndParkUiFrame(false);
  RadialMenuAccess access;
  EXPECT_FALSE(access.park_ui_active());
  EXPECT_EQ(access.park_ui_stamp_ns(), SceneClockNs());
}

}  // namespace
}  // namespace sorvane::native_scene::test
