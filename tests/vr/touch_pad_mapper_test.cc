// The controller-to-gamepad mapping on hand records: arming at rest, the
// trigger hysteresis, the axes, the thumbrest D-pad.

#include <gtest/gtest.h>

#include "touch_input_fixture.h"

namespace sorvane::vr::test {
namespace {

// The state and the processed hands live in the fixture, so each test is a sequence of polls in
// which an earlier Map call decides what a later one yields. GoogleTest builds a new fixture for
// each test, so no hand stays armed from one test to the next.
class TouchPadMapperTest : public TouchInputTest {
 protected:
  // One poll of the mapping with the two hands (copies; the processed hands
  // land in processed_).
  Pad Map(const ControllerHand& left, const ControllerHand& right) {
    // The mapper writes into these: a hand that is not yet armed comes back inactive. Fresh copies
    // on each poll keep the last result from being fed in again.
    processed_[0] = left;
    processed_[1] = right;
    return TouchPadMapper(state_, processed_, true, true);
  }
  TouchPadMapperState state_;
  ControllerHand processed_[2];
};

TEST_F(TouchPadMapperTest, AHandArmsOnlyOnceSeenAtRestAndFromTheNextPoll) {
  struct Case {
    const char* name;
    float stick;
    bool arms;
  } cases[] = {{"stick at 0.19", 0.19f, true},
               {"stick at 0.21", 0.21f, false},
               {"stick at -0.19", -0.19f, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a new state the arm gained at 0.19 would carry over into the 0.21 case and hide the
    // refusal.
    state_ = TouchPadMapperState{};
    ControllerHand left = Rest();
    left.stickY = c.stick;
    // The arming poll itself contributes nothing, the hand included.
    const Pad arming = Map(left, ControllerHand{});
    EXPECT_EQ(arming.buttons, 0);
    EXPECT_EQ(arming.thumb_ly, 0);
    EXPECT_FALSE(processed_[0].active);
    EXPECT_EQ(state_.armed[0], c.arms);
    left.primary = true;
    // The stick has not moved since the arming poll, so an armed hand sends its button although
    // the stick is still at 0.19. At 0.21 the hand is still unarmed and the press is dropped.
    EXPECT_EQ(Map(left, ControllerHand{}).buttons, c.arms ? kPadX : 0);
  }
  // A held button blocks arming; putting the hand down disarms it.
  state_ = TouchPadMapperState{};
  ControllerHand held = Rest();
  held.secondary = true;
  Map(held, ControllerHand{});
  EXPECT_FALSE(state_.armed[0]);
  Map(Rest(), ControllerHand{});
  EXPECT_TRUE(state_.armed[0]);
  Map(ControllerHand{}, ControllerHand{});
  EXPECT_FALSE(state_.armed[0]);
}

TEST_F(TouchPadMapperTest, TheTriggerArmsBelowOneTenthAndHoldsBetweenItsThresholds) {
  struct Step {
    float trigger;
    bool shoulder;
  } steps[] = {
      {0.5f, false},                  // held while arming: not at rest
      {0.5f, false}, {0.05f, false},  // arms
      {0.6f, false},                  // below the press threshold
      {0.65f, true}, {0.46f, true},  {0.44f, false}, {0.6f, false}, {0.7f, true},
  };
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    ControllerHand left = Rest();
    left.trigger = s.trigger;
    EXPECT_EQ((Map(left, ControllerHand{}).buttons & kPadLeftShoulder) != 0, s.shoulder);
  }
}

TEST_F(TouchPadMapperTest, SticksAndGripsMapToTheFullAxisAndTriggerRanges) {
  // Both hands must be armed first, as full deflection is not rest and the first case would
  // otherwise yield an empty pad.
  Map(Rest(), Rest());
  // Halves round away from zero: 0.5 * 32767 = 16383.5 gives 16384 and 0.5 * 255 = 127.5 gives
  // 128. Input outside the range is clamped, so a stick of 3.0 gives 32767 and a grip of -0.5
  // gives 0.
  struct Case {
    float stick;
    float grip;
    std::int16_t axis;
    std::uint8_t trigger;
  } cases[] = {{1.0f, 1.0f, 32767, 255},
               {-1.0f, -0.5f, -32768, 0},
               {0.5f, 0.5f, 16384, 128},
               {3.0f, 7.0f, 32767, 255},
               {-0.5f, 0.0f, -16384, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stick);
    ControllerHand left = Rest(), right = Rest();
    left.stickX = left.stickY = right.stickX = right.stickY = c.stick;
    left.grip = right.grip = c.grip;
    const Pad pad = Map(left, right);
    EXPECT_EQ(pad.thumb_lx, c.axis);
    EXPECT_EQ(pad.thumb_ly, c.axis);
    EXPECT_EQ(pad.thumb_rx, c.axis);
    EXPECT_EQ(pad.thumb_ry, c.axis);
    EXPECT_EQ(pad.left_trigger, c.trigger);
    EXPECT_EQ(pad.right_trigger, c.trigger);
  }
  // Disabled: the state resets and the pad is empty.
  ControllerHand left = Rest();
  left.primary = true;
  processed_[0] = left;
  processed_[1] = Rest();
  // Called directly because Map passes true for both flags. The left hand is still armed from the
  // cases above, so its button would show if the mapping ran.
  EXPECT_EQ(TouchPadMapper(state_, processed_, false, true).buttons, 0);
  EXPECT_FALSE(state_.armed[0]);
  EXPECT_TRUE(state_.dpadNeedsRelease);
}

TEST_F(TouchPadMapperTest, TheThumbrestTurnsTheCentredRightStickIntoTheDpad) {
  Map(Rest(), Rest());
  // The stick is already out when the thumbrest is touched, so it sends no direction until it has
  // been centred once. After that 0.56 presses, 0.36 holds and 0.34 releases; on an equal diagonal
  // the vertical direction wins.
  struct Step {
    const char* name;
    float x, y;
    bool click;
    std::uint16_t buttons;
  } steps[] = {
      {"pushed right as the thumbrest is touched", 0.8f, 0.0f, false, 0},
      {"still pushed", 0.9f, 0.0f, false, 0},
      {"clicked while pushed", 0.9f, 0.0f, true, 0},
      {"centred", 0.0f, 0.0f, false, 0},
      {"right below 0.55", 0.54f, 0.0f, false, 0},
      {"right at 0.55", 0.56f, 0.0f, false, kPadDpadRight},
      {"held down to 0.35", 0.36f, 0.2f, false, kPadDpadRight},
      {"the click sends nothing", 0.36f, 0.0f, true, kPadDpadRight},
      {"let go below 0.35", 0.34f, 0.0f, false, 0},
      {"equal diagonal up", 0.6f, 0.6f, false, kPadDpadUp},
      {"equal diagonal down", -0.6f, -0.6f, false, kPadDpadDown},
      {"left", -0.7f, 0.1f, false, kPadDpadLeft},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    ControllerHand left = Rest(), right = Rest();
    left.thumbrest = true;
    right.stickX = s.x;
    right.stickY = s.y;
    right.stickClick = s.click;
    const Pad pad = Map(left, right);
    EXPECT_EQ(pad.buttons, s.buttons);
    // The axes stay zero even in the steps that send no direction, so the game never sees the
    // stick as both D-pad and axis.
    EXPECT_EQ(pad.thumb_rx, 0);
    EXPECT_EQ(pad.thumb_ry, 0);
  }
  // Off the thumbrest the stick is a stick again, and its click the thumb.
  ControllerHand right = Rest();
  right.stickX = 0.5f;
  right.stickClick = true;
  const Pad pad = Map(Rest(), right);
  EXPECT_EQ(pad.thumb_rx, 16384);
  EXPECT_EQ(pad.buttons, kPadRightThumb);
}

}  // namespace
}  // namespace sorvane::vr::test
