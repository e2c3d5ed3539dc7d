// The radial command gesture on hand records, a tracking snapshot and the
// park editor's flag: the short click, opening, selecting, cancelling,
// committing and the chord it queues.

#include <gtest/gtest.h>

#include "renderer/renderer_state.h"
#include "touch_input_fixture.h"

namespace sorvane::vr::test {
namespace {

using native_scene::RadialMenuAccess;
using native_scene::RadialMenuState;

class RadialGestureTest : public TouchInputTest {
 protected:
  void SetUp() override {
    TouchInputTest::SetUp();
    snap_.headValid = true;
    snap_.leftHandValid = snap_.rightHandValid = true;
    snap_.worldScale = 2.0f;
  }
  // The right hand at a position in the head's frame (identity head).
  void MoveHand(float x, float y, float z) {
    snap_.rightHandPose.m[12] = x;
    snap_.rightHandPose.m[13] = y;
    snap_.rightHandPose.m[14] = z;
  }
  // One gesture step `after` the previous one with the right stick clicked
  // or not; the park editor is on screen.
  bool Step(Pad& pad, bool click, std::int64_t after = Ms(11)) {
    Advance(after);
    native_scene::PublishParkUiActive(true);
    hands_[0] = hands_[1] = Rest();
    hands_[1].stickClick = click;
    hands_[1].primary = true;
    hands_[1].stickX = 0.1f;
    hands_[1].grip = 0.7f;
    return RadialGesture(hands_, pad, snap_);
  }
  bool Step(bool click, std::int64_t after = Ms(11)) {
    Pad pad;
    return Step(pad, click, after);
  }
  static RadialMenuState State() {
    RadialMenuAccess access;
    return access.state();
  }
  void Open() {
    Step(true);
    Step(true, Ms(250));
    ASSERT_TRUE(State().open);
  }
  static Pad Busy() {
    Pad pad;
    pad.buttons = kPadA | kPadRightThumb;
    pad.thumb_lx = pad.thumb_rx = 1000;
    pad.left_trigger = pad.right_trigger = 100;
    return pad;
  }

  TrackingSnapshot snap_;
  ControllerHand hands_[2];
};

TEST_F(RadialGestureTest, AShortClickIsOneDpadUpAndArmsTheExplicitBoardReturn) {
  Pad pad = Busy();
  EXPECT_FALSE(Step(pad, true));
  EXPECT_EQ(pad.buttons, kPadA);  // the timed click hides the thumb buttons
  EXPECT_FALSE(Step(true, Ms(249)));
  EXPECT_FALSE(State().open);
  pad = Pad{};
  EXPECT_FALSE(Step(pad, false));
  EXPECT_EQ(pad.buttons, kPadDpadUp);
  EXPECT_TRUE(native_scene::SnapshotBoardReturn().armed);
  EXPECT_TRUE(native_scene::SnapshotBoardReturn().explicit_return);
  pad = Pad{};
  Step(pad, false);
  EXPECT_EQ(pad.buttons, 0);
  EXPECT_FALSE(State().open);
}

TEST_F(RadialGestureTest, AHandWithoutTrackingNeverOpensTheMenu) {
  snap_.rightHandValid = false;
  for (int i = 0; i < 50; ++i) {
    Pad pad = Busy();
    Step(pad, true);
    EXPECT_EQ(pad.buttons, kPadA);
  }
  EXPECT_FALSE(State().open);
}

TEST_F(RadialGestureTest, TheOpenMenuPassesOnlyTheGripsAndCancelsOffItsPlane) {
  struct Case {
    const char* name;
    float x, y, z;  // hand offset in world units (scale 2)
    bool cancels;
  } cases[] = {
      {"toward the face 0.41 x scale", 0.0f, 0.0f, -0.82f, true},
      {"away 0.41 x scale", 0.05f, 0.0f, 0.82f, true},
      {"0.39 x scale off the plane", 0.0f, 0.0f, 0.78f, false},
      {"past the ring", 1.2f, 0.0f, 0.0f, true},
      {"over sector 1", 0.2f, 0.0f, 0.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    native_scene::ResetRendererStateForTesting();
    MoveHand(0, 0, 0);
    Open();
    MoveHand(c.x, c.y, c.z);
    Pad pad = Busy();
    EXPECT_TRUE(Step(pad, true));
    EXPECT_EQ(pad.buttons, 0);
    EXPECT_EQ(pad.thumb_lx, 0);
    EXPECT_EQ(pad.thumb_rx, 0);
    EXPECT_EQ(pad.left_trigger, 100);
    EXPECT_EQ(pad.right_trigger, 100);
    EXPECT_FALSE(hands_[1].primary);
    EXPECT_EQ(hands_[1].stickX, 0.0f);
    EXPECT_EQ(hands_[1].grip, 0.7f);
    EXPECT_TRUE(hands_[1].active);
    EXPECT_EQ(State().open, !c.cancels);
    EXPECT_EQ(State().needs_release, c.cancels);
  }
  EXPECT_EQ(State().highlighted, 1);
  // A recentre while open closes the menu; that poll is still swallowed.
  snap_.recenterGeneration = 1;
  Pad pad = Busy();
  EXPECT_TRUE(Step(pad, true));
  EXPECT_EQ(pad.buttons, 0);
  EXPECT_FALSE(State().open);
}

TEST_F(RadialGestureTest, ReleasingInTheDeadCentreCommitsNothingAndWaitsForRest) {
  Open();
  MoveHand(0.06f, 0.0f, 0.0f);  // 0.03 menu units
  EXPECT_TRUE(Step(false));
  EXPECT_FALSE(State().open);
  EXPECT_EQ(State().committed_sector, -1);
  EXPECT_EQ(TakeRadialCommand(), -1);
  // Held buttons are swallowed until both hands are idle.
  Pad pad = Busy();
  EXPECT_TRUE(Step(pad, false));  // Step holds A on the right hand
  EXPECT_EQ(pad.buttons, 0);
  EXPECT_TRUE(State().needs_release);
  Advance(Ms(11));
  native_scene::PublishParkUiActive(true);
  ControllerHand idle[2] = {Rest(), Rest()};
  pad = Busy();
  EXPECT_TRUE(RadialGesture(idle, pad, snap_));
  EXPECT_FALSE(State().needs_release);
  pad = Busy();
  idle[0] = idle[1] = Rest();
  EXPECT_FALSE(RadialGesture(idle, pad, snap_));
  EXPECT_EQ(pad.buttons, kPadA | kPadRightThumb);
}

TEST_F(RadialGestureTest, ACommittedSectorBecomesALeftShoulderChord) {
  native_scene::ArmBoardReturn(true);
  const native_scene::BoardReturnWindow armed = native_scene::SnapshotBoardReturn();
  Open();
  MoveHand(0.2f, 0.0f, 0.0f);  // 0.1 menu units to the right: sector 1
  Step(true);
  EXPECT_EQ(State().highlighted, 1);
  EXPECT_TRUE(Step(false));
  EXPECT_EQ(State().committed_sector, 1);

  qel::test::LogCapture log;
  DispatchRadialCommand();
  EXPECT_TRUE(log.Contains("Sorvane VR radial: native chord queued button=0x0008"));
  EXPECT_EQ(State().pending_command, -1);
  const native_scene::BoardReturnWindow cleared = native_scene::SnapshotBoardReturn();
  EXPECT_FALSE(cleared.armed);
  EXPECT_FALSE(cleared.explicit_return);
  EXPECT_EQ(cleared.arm_deadline_ns, armed.arm_deadline_ns);
  EXPECT_EQ(cleared.hard_deadline_ns, armed.hard_deadline_ns);

  // Inside the chord X and the D-pad are the chord's; the poll that ends it
  // still strips them, later polls are left alone.
  constexpr std::uint16_t kIn = kPadA | kPadX | kPadDpadUp;
  constexpr std::uint16_t kLs = kPadA | kPadLeftShoulder;
  struct Point {
    std::int64_t at_ms;
    std::uint16_t buttons;
  } points[] = {{0, kLs},
                {79, kLs},
                {80, kLs | kPadDpadRight},
                {319, kLs | kPadDpadRight},
                {320, kLs},
                {399, kLs},
                {400, kPadA},
                {500, kIn}};
  const std::int64_t start = fake_now.load();
  for (const Point& p : points) {
    SCOPED_TRACE(p.at_ms);
    fake_now.store(start + Ms(static_cast<double>(p.at_ms)));
    Pad pad;
    pad.buttons = kIn;
    InjectRadialChord(pad);
    EXPECT_EQ(pad.buttons, p.buttons);
  }
  EXPECT_EQ(TouchInput().pendingChordButton, 0);
}

TEST_F(RadialGestureTest, SectorZeroArmsTheBoardReturnFromTheRadial) {
  Open();
  MoveHand(0.0f, 0.2f, 0.0f);
  Step(true);
  EXPECT_EQ(State().highlighted, 0);
  Step(false);
  EXPECT_EQ(TakeRadialCommand(), 0);
  EXPECT_TRUE(native_scene::SnapshotBoardReturn().armed);
  EXPECT_FALSE(native_scene::SnapshotBoardReturn().explicit_return);
}

TEST_F(RadialGestureTest, WithoutTheParkEditorTheGestureDoesNothing) {
  Advance(Ms(11));
  Pad pad = Busy();
  hands_[0] = hands_[1] = Rest();
  hands_[1].stickClick = true;
  EXPECT_FALSE(RadialGesture(hands_, pad, snap_));
  EXPECT_EQ(pad.buttons, kPadA | kPadRightThumb);
  EXPECT_FALSE(State().click_pending);
}

}  // namespace
}  // namespace sorvane::vr::test
