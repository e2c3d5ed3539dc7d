// The board intents and the gameplay policies on processed hands and pads.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "touch_input_fixture.h"
#include "vr/vr_settings.h"

namespace sorvane::vr::test {
namespace {

// The policies publish their results in the shared Gameplay() values, so the tests make one call
// per poll and read those values afterwards.
class TouchPolicyTest : public TouchInputTest {
 protected:
  static std::uint32_t Sequence() { return Gameplay().board_ride_intent_sequence.load(); }
  // One poll with both hands active. A press or squeeze counts as an edge against the previous
  // call, so a test has to send a released poll before it can expect a second one.
  static void Intent(bool y, float left_grip = 0.0f, float right_grip = 0.0f) {
    ControllerHand hands[2] = {Rest(), Rest()};
    hands[0].secondary = y;
    hands[0].grip = left_grip;
    hands[1].grip = right_grip;
    UpdateBoardIntent(hands);
  }
  // Both values are needed: until on_foot_known is set, a Y press is logged as ignored and
  // publishes nothing.
  static void OnFoot(bool on_foot) {
    Gameplay().on_foot_known.store(true);
    Gameplay().on_foot.store(on_foot);
  }
};

TEST_F(TouchPolicyTest, YTogglesOnceAPressAndOnlyAfterTheFirstOnFootReport) {
  qel::test::LogCapture log;
  Intent(true);
  Intent(false);
  EXPECT_EQ(Sequence(), 0u);
  EXPECT_TRUE(log.Contains("edge=Y ignored_pre_scene=1"));
  OnFoot(false);
  // Y stays down over two polls, which is one edge and moves the sequence by one only.
  Intent(true);
  Intent(true);
  EXPECT_EQ(Sequence(), 1u);
  EXPECT_EQ(Gameplay().board_ride_intent.load(), 2);
  Intent(false);
  Intent(true);
  std::uint32_t seq = 0;
  // The second press gives 2 again because the renderer still reports riding. The value alone
  // cannot show that a new intent has come; the sequence, now 2, does.
  EXPECT_EQ(ReadBoardRideInputIntent(&seq), 2);
  EXPECT_EQ(seq, 2u);
  EXPECT_TRUE(log.Contains("VRDIAG_DEPLOY INTENT intent=2 seq=2 renderer_on_foot=false"));
}

TEST_F(TouchPolicyTest, AGripSqueezeAsksToStayOnFootOnlyOnFootOrInAGuardedWipeout) {
  struct Case {
    const char* name;
    bool on_foot, wipe;
    // Intents expected per accepted squeeze; the last check doubles it because the case squeezes
    // twice.
    std::uint32_t published;
  } cases[] = {{"on foot", true, false, 1},
               {"riding", false, false, 0},
               {"riding, wipeout guarded", false, true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the sequence and the grip held at the end of the case before, so each case counts
    // from 0.
    ResetVrStateForTesting();
    OnFoot(c.on_foot);
    Gameplay().wipeout_guard.store(c.wipe);
    Intent(false, 0.64f);
    EXPECT_EQ(Sequence(), 0u);
    Intent(false, 0.65f);
    Intent(false, 0.7f, 0.9f);  // the second grip while the first is held: no edge
    // Letting go of the left grip while the right is held is no edge either, as the two count as
    // one squeeze. Only after both are released does the right grip alone, at 0.65, publish again.
    Intent(false, 0.0f, 0.9f);
    EXPECT_EQ(Sequence(), c.published);
    if (c.published) {
      EXPECT_EQ(Gameplay().board_ride_intent.load(), 1);
    }
    Intent(false);
    Intent(false, 0.0f, 0.65f);
    EXPECT_EQ(Sequence(), 2 * c.published);
  }
}

TEST_F(TouchPolicyTest, ARidingPushFreezesYawAndStartsAKickPulseUnlessAStickIsUpright) {
  struct Case {
    const char* name;
    double hold_setting;  // stored past the setting's own range check
    std::int16_t ly;
    std::int64_t hold_ns;
    bool pulse;
  } cases[] = {
      {"hold 50 acts as 100", 50, 0, Ms(100), true},
      {"hold 5000 acts as 1500", 5000, 0, Ms(1500), true},
      {"left stick forward past 20 %", 750, 6554, Ms(750), false},
      {"left stick back fully", 750, -32768, Ms(750), false},
      {"left stick just below 20 %", 750, 6553, Ms(750), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetVrStateForTesting();
    qel::test::ScopedSetting hold("sorvane_vr_riding_kick_yaw_hold_ms", "750");
    // Stored directly, past the registry, which would refuse 50 and 5000 as outside 100 to 1500.
    // This reaches the policy's own clamp.
    QEL_FLAG(sorvane_vr_riding_kick_yaw_hold_ms) = c.hold_setting;
    OnFoot(false);
    const std::int64_t now = fake_now.load();
    Pad pad;
    pad.buttons = kPadA;
    pad.thumb_ly = c.ly;
    ApplyStickAndKickPolicy(pad, now);
    // The yaw hold starts in every case; the stick only decides the kick pulse. The pulse lasts
    // 450 ms whatever the hold setting is. The 20 % limit lies between 6553 and 6554 of the axis
    // range.
    EXPECT_EQ(Gameplay().kick_yaw_hold_until.load(), now + c.hold_ns);
    EXPECT_EQ(Gameplay().kick_pulse_until.load(), c.pulse ? now + Ms(450) : 0);
    EXPECT_EQ(Gameplay().stick_y_active.load(), !c.pulse);
  }
  // Holding A and tapping X gives no second edge; releasing both and pressing X does.
  ResetVrStateForTesting();
  OnFoot(false);
  Pad pad;
  pad.buttons = kPadA;
  // The small time stamps show which poll started the hold: a second edge at 2 would move the end
  // to 2 + 750 ms.
  ApplyStickAndKickPolicy(pad, 1);
  pad.buttons = kPadA | kPadX;
  ApplyStickAndKickPolicy(pad, 2);
  EXPECT_EQ(Gameplay().kick_yaw_hold_until.load(), 1 + Ms(750));
  pad.buttons = 0;
  ApplyStickAndKickPolicy(pad, 3);
  pad.buttons = kPadX;
  ApplyStickAndKickPolicy(pad, 4);
  EXPECT_EQ(Gameplay().kick_yaw_hold_until.load(), 4 + Ms(750));
  // On foot no push is a kick.
  OnFoot(true);
  // The release makes A at 6 a fresh press, so it is the on-foot state and not a missing edge that
  // leaves the hold at its value from 4.
  pad.buttons = 0;
  ApplyStickAndKickPolicy(pad, 5);
  pad.buttons = kPadA;
  ApplyStickAndKickPolicy(pad, 6);
  EXPECT_EQ(Gameplay().kick_yaw_hold_until.load(), 4 + Ms(750));
}

TEST_F(TouchPolicyTest, SpectatorViewsTurnTheRightStickIntoYaw) {
  qel::test::ScopedSetting body("sorvane_vr_first_person_body", "true");
  qel::test::ScopedSetting deadzone("sorvane_vr_onfoot_turn_deadzone", "0.75");
  qel::test::ScopedSetting speed("sorvane_vr_onfoot_turn_speed", "90");
  // With no first-person body in the scene the spectator turn applies, even though the body
  // setting is on.
  Gameplay().first_person_body_scene_present.store(false);
  constexpr double kRate = 90.0 * std::numbers::pi / 180.0;
  // The rate is pi / 2, about 1.571 rad/s, so the first poll turns by 0.0175 rad, or one degree.
  // Later steps use the time since the last poll, held between 1/240 s and 0.05 s: a pause of one
  // second turns by 0.0785 rad, not 1.571.
  struct Step {
    const char* name;
    std::int16_t rx;
    std::int64_t after_ns;
    double turned;
  } steps[] = {
      {"full right, first poll at 1/90 s", 32767, 0, kRate / 90.0},
      {"half: inside the deadzone", 16384, Ms(10), 0.0},
      {"full left after a pause: 0.05 s", -32768, Ms(1000), -kRate * 0.05},
      {"full right after 1 ms: 1/240 s", 32767, Ms(1), kRate / 240.0},
  };
  std::int64_t now = 1'000'000;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    now += s.after_ns;
    // The yaw adds up over the steps, so only the difference is compared.
    const float before = Gameplay().spectator_yaw.load();
    Pad pad;
    pad.thumb_rx = s.rx;
    pad.thumb_ry = 20000;
    ApplyTurningPolicy(pad, now);
    EXPECT_NEAR(Gameplay().spectator_yaw.load() - before, s.turned, 1e-6);
    EXPECT_EQ(pad.thumb_rx, 0);
    EXPECT_EQ(pad.thumb_ry, 0);
  }
}

TEST_F(TouchPolicyTest, OnFootWithSmoothTurnTheGameKeepsOnlyTheHorizontalRightStick) {
  qel::test::ScopedSetting smooth("sorvane_vr_onfoot_smooth_turn", "true");
  Gameplay().first_person_body_scene_present.store(true);
  for (bool confirmed : {false, true}) {
    SCOPED_TRACE(confirmed);
    // Only the confirmed state takes the vertical axis from the game. The horizontal axis passes
    // through in both cases and the spectator yaw stays 0, so the stick is not applied as a turn
    // twice.
    Gameplay().on_foot_confirmed.store(confirmed);
    Pad pad;
    pad.thumb_rx = 12345;
    pad.thumb_ry = -20000;
    ApplyTurningPolicy(pad, 1);
    EXPECT_EQ(pad.thumb_rx, 12345);
    EXPECT_EQ(pad.thumb_ry, confirmed ? 0 : -20000);
    EXPECT_EQ(Gameplay().spectator_yaw.load(), 0.0f);
  }
}

}  // namespace
}  // namespace sorvane::vr::test
