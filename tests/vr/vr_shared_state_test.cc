// The gameplay flags' transitions, the camera-near-anchor test, the kick
// pulse and the small readers.

#include <cmath>

#include "shared_state_fixture.h"
#include "vr/vr_settings.h"

namespace sorvane::vr::test {
namespace {

using SharedState = SharedStateTest;

TEST_F(SharedState, WipeoutGuardToItsCurrentValueChangesAndLogsNothing) {
  // The first call makes the real off-to-on transition. The flags set after it hold values a
  // second transition could disturb, so finding them unchanged shows that the repeated call
  // returned without running one.
  SetWipeoutGuardState(true);
  Gameplay().heading_reseed_requested.store(true);
  Gameplay().recovery_yaw_valid.store(true);
  Gameplay().airborne_hint.store(true);
  Gameplay().airborne_since.store(12.5);
  {
    std::lock_guard lock(HeadingLock());
    Heading().seeded = true;
  }
  qel::test::LogCapture log;
  SetWipeoutGuardState(true);
  EXPECT_EQ(log.Count("VRHEADING_WIPEOUT"), 0);
  EXPECT_TRUE(Gameplay().heading_reseed_requested.load());
  EXPECT_TRUE(Gameplay().recovery_yaw_valid.load());
  {
    std::lock_guard lock(HeadingLock());
    EXPECT_TRUE(Heading().seeded);
  }
  // The airborne hint is still cleared while the guard is on.
  EXPECT_FALSE(Gameplay().airborne_hint.load());
  // The start time is zeroed together with the hint, so no stale 12.5 is left behind for a later
  // airborne period.
  EXPECT_EQ(Gameplay().airborne_since.load(), 0.0);

  // Off to off: not even the hint is touched.
  SetWipeoutGuardState(false);
  Gameplay().airborne_hint.store(true);
  log.Clear();
  SetWipeoutGuardState(false);
  EXPECT_TRUE(Gameplay().airborne_hint.load());
  EXPECT_EQ(log.Count("VRHEADING_WIPEOUT"), 0);
}

// Entry moves a locked yaw out of the heading record into recovery_yaw before that record is
// reset; exit then chooses between restoring it and requesting a reseed. With the 0.7 yaw locked,
// recovery_pending is raised and both reseed flags stay false. Without it, the outcome is
// reversed.
TEST_F(SharedState, LeavingAWipeoutRecoversTheLockedHeadingOrWaitsForAStableReseed) {
  struct Row {
    const char* name;
    bool locked;
  } rows[] = {{"no locked heading", false}, {"locked heading", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResetVrStateForTesting();
    // Nonzero deadlines, so the zeros checked after the guard goes off prove that the transitions
    // cancelled a kick in progress.
    Gameplay().kick_pulse_until.store(5);
    Gameplay().kick_yaw_hold_until.store(5);
    {
      std::lock_guard lock(HeadingLock());
      Heading().seeded = true;
      Heading().locked_yaw_valid = row.locked;
      Heading().locked_yaw = 0.7f;
    }
    qel::test::LogCapture log;
    SetWipeoutGuardState(true);
    {
      std::lock_guard lock(HeadingLock());
      EXPECT_FALSE(Heading().seeded);  // reset on entry
      EXPECT_FALSE(Heading().locked_yaw_valid);
    }
    EXPECT_EQ(Gameplay().recovery_yaw_valid.load(), row.locked);
    // Entry just stores the yaw. Recovery becomes pending when the guard is released, so nothing
    // is restored in the middle of a wipeout.
    EXPECT_FALSE(Gameplay().recovery_pending.load());
    SetWipeoutGuardState(false);
    GameplayFlags& g = Gameplay();
    EXPECT_EQ(g.recovery_pending.load(), row.locked);
    EXPECT_EQ(g.heading_reseed_requested.load(), !row.locked);
    EXPECT_EQ(g.heading_reseed_wait_stable.load(), !row.locked);
    if (row.locked) {
      EXPECT_FLOAT_EQ(g.recovery_yaw.load(), 0.7f);
    }
    EXPECT_EQ(g.kick_pulse_until.load(), 0);
    EXPECT_EQ(g.kick_yaw_hold_until.load(), 0);
    EXPECT_EQ(log.Count("VRHEADING_WIPEOUT guard false -> true"), 1);
    // The exit line reports saved=false in both rows, including the one where recovery_yaw_valid
    // was still true just before the exit.
    EXPECT_EQ(log.Count(row.locked ? "guard true -> false; saved=false restorePending=true "
                                     "startupFallback=false"
                                   : "guard true -> false; saved=false restorePending=false "
                                     "startupFallback=true"),
              1);
  }
}

TEST_F(SharedState, TheSixthOnFootReportConfirmsAndARidingReportClears) {
  for (int i = 1; i <= 5; ++i) {
    SetOnFootSmoothTurnState(true);
    EXPECT_FALSE(Gameplay().on_foot_confirmed.load()) << "report " << i;
  }
  SetOnFootSmoothTurnState(true);
  EXPECT_TRUE(Gameplay().on_foot_confirmed.load());
  for (int i = 0; i < 10; ++i) SetOnFootSmoothTurnState(true);
  // Sixteen reports have been made by now (5 + 1 + 10), but the counter stops at 12, so a long
  // walk cannot grow it without bound.
  EXPECT_EQ(Gameplay().on_foot_reports.load(), 12);

  qel::test::LogCapture log;
  SetOnFootSmoothTurnState(false);
  EXPECT_FALSE(Gameplay().on_foot_confirmed.load());
  EXPECT_EQ(Gameplay().on_foot_reports.load(), 0);
  // Mounting asks for a fresh riding-forward reseed, once.
  EXPECT_TRUE(Gameplay().heading_reseed_requested.exchange(false));
  SetOnFootSmoothTurnState(false);
  EXPECT_FALSE(Gameplay().heading_reseed_requested.load());
  EXPECT_EQ(log.Count("VRDIAG_DEPLOY MODE on_foot true -> false"), 1);
  // The shorter pattern matches a mode line in either direction, which shows that the repeated
  // riding report logged nothing.
  EXPECT_EQ(log.Count("VRDIAG_DEPLOY MODE"), 1);
}

// The pulse is computed from the time left until kick_pulse_until, here 450 ms after the push. The
// expected values fit a 50 ms rise and a 150 ms fall: 20 ms in gives 20/50 = 0.4, and 400 ms in
// leaves 50 ms, giving 50/150 = 1/3. At the deadline itself the pulse is already zero.
TEST_F(SharedState, KickPulseEnvelope) {
  const std::int64_t push = fake_now.load();
  Gameplay().kick_pulse_until.store(push + Ms(450));
  struct Row {
    double after_ms;
    float pulse;
  } rows[] = {{20, 0.4f}, {200, 1.0f}, {400, 1.0f / 3.0f}, {450, 0.0f}, {460, 0.0f}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.after_ms);
    fake_now.store(push + Ms(row.after_ms));
    EXPECT_NEAR(SampleRidingKickPulse(), row.pulse, 1e-5f);
  }
  // The same moment gave a full 1.0 in the table, so the zero comes from the active stick and not
  // from the envelope.
  fake_now.store(push + Ms(200));
  Gameplay().stick_y_active.store(true);
  EXPECT_EQ(SampleRidingKickPulse(), 0.0f);
}

TEST_F(SharedState, CameraNearBodyAnchorLimitsTheDistance) {
  // The game camera at the origin looking down -z; the anchor ahead of it.
  auto place = [](float distance) {
    // The lock ends with the lambda, so IsCameraNearBodyAnchor is called without the test holding
    // the bridge mutex.
    std::lock_guard lock(BridgeMutex());
    TrackingState& t = Tracking();
    t.game_camera = kIdentityMatrix;
    t.game_camera_valid = true;
    t.game_camera_time = fake_now.load();
    // The arguments are yaw, then x, y, z. A negative distance therefore puts the anchor at
    // positive z, behind the camera.
    t.render_body_anchor = YawAt(0, 0, 0, -distance);
    t.render_body_anchor_valid = true;
    t.render_body_anchor_time = fake_now.load();
  };
  // The requested limit is clamped to between 1 and 12: asking for 30 accepts 11.9 but refuses
  // 12.1, and asking for 0.5 still accepts 0.9 but refuses 1.1. There is a lower bound on the
  // distance as well, since an anchor 0.2 ahead is refused under a limit of 4.
  struct Row {
    float max_distance;
    float distance;
    bool near;
  } rows[] = {{30, 11.9f, true},   {30, 12.1f, false}, {0.5f, 0.9f, true},
              {0.5f, 1.1f, false}, {4, 0.2f, false},   {4, 3.0f, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.max_distance << " " << row.distance);
    place(row.distance);
    EXPECT_EQ(IsCameraNearBodyAnchor(row.max_distance), row.near);
  }
  // Behind the camera is not near; nor is an anchor older than 300 ms.
  place(-3.0f);
  EXPECT_FALSE(IsCameraNearBodyAnchor(4));
  place(3.0f);
  Advance(Ms(301));
  EXPECT_FALSE(IsCameraNearBodyAnchor(4));
}

TEST_F(SharedState, SmallReaders) {
  {
    // Stored past the setting's range (as a hand-edited file could leave it).
    qel::test::ScopedScalar forward(QEL_FLAG(sorvane_vr_riding_upper_body_forward), 0.3);
    // The reader clamps on the way out: the stored 0.3 comes back as 0.15.
    EXPECT_FLOAT_EQ(GetRidingUpperBodyForward(), 0.15f);
  }
  EXPECT_FALSE(ReadTrackingSnapshot(nullptr));
  // Yaw is wrapped before it is stored: 270 degrees becomes 270 - 360 = -90.
  SetBodyHeadingAngle(true, Rad(270));
  EXPECT_NEAR(Gameplay().travel_yaw.load(), Rad(-90), 1e-5f);
  // A NaN angle drops the valid flag even though the caller passed true, and the last finite yaw
  // stays in place, so NaN never reaches the stored value.
  SetBodyHeadingAngle(true, NAN);
  EXPECT_FALSE(Gameplay().travel_yaw_valid.load());
  EXPECT_NEAR(Gameplay().travel_yaw.load(), Rad(-90), 1e-5f);
  // The hint is refused on foot and during a wipeout.
  SetOnFootSmoothTurnState(true);
  SetBodyHeadingHint(true, 3.0);
  EXPECT_FALSE(Gameplay().airborne_hint.load());
  SetOnFootSmoothTurnState(false);
  SetBodyHeadingHint(true, 3.0);
  EXPECT_TRUE(Gameplay().airborne_hint.load());
  EXPECT_EQ(Gameplay().airborne_since.load(), 3.0);
}

TEST_F(SharedState, SpectatorAndBodyPresenceArmTheTurnReturn) {
  Ride();
  // Forced to false so that the next call is a real change of presence, which is what arms the
  // return.
  Gameplay().first_person_body_scene_present.store(false);
  SetFirstPersonBodyScenePresent(true);
  EXPECT_TRUE(Gameplay().heading_turn_return_pending.load());
  EXPECT_TRUE(Gameplay().heading_reseed_requested.load());

  qel::test::LogCapture log;
  SetChallengeSpectatorTurnActive(true);
  // Entering the spectator turn withdraws both requests armed above, so the player's heading is
  // not reseeded while the spectator turn owns the camera.
  EXPECT_FALSE(Gameplay().heading_turn_return_pending.load());
  EXPECT_FALSE(Gameplay().heading_reseed_requested.load());
  SetChallengeSpectatorTurnActive(true);
  EXPECT_EQ(log.Count("VRCHALLENGE_SPECTATOR active"), 1);
  // Presence changes during the spectator turn leave camera ownership alone.
  SetFirstPersonBodyScenePresent(false);
  EXPECT_EQ(log.Count("during challenge spectator; camera ownership unchanged"), 1);
  SetFirstPersonBodyScenePresent(true);
  // A nonzero yaw, so the zero after leaving shows that it was cleared. Leaving also arms both
  // requests again.
  Gameplay().spectator_yaw.store(1.0f);
  SetChallengeSpectatorTurnActive(false);
  EXPECT_EQ(Gameplay().spectator_yaw.load(), 0.0f);
  EXPECT_TRUE(Gameplay().heading_turn_return_pending.load());
  EXPECT_TRUE(Gameplay().heading_reseed_requested.load());
  EXPECT_EQ(log.Count("VRCHALLENGE_SPECTATOR inactive; player camera ownership restored"), 1);
}

TEST_F(SharedState, ReacquireGateAndRespawnRebase) {
  // One body publish and two render publishes bring the sequences to 1 and 2. The gate asks for
  // the next of each, 2 and 3, so an anchor published before the invalidation cannot satisfy it.
  PublishBodyAnchor(YawAt(0, 1, 2, 3));
  PublishRenderBodyAnchor(YawAt(0, 1, 2, 3));
  PublishRenderBodyAnchor(YawAt(0, 1, 2, 3));
  qel::test::LogCapture log;
  InvalidateFirstPersonBodyAnchorForReacquire();
  {
    std::lock_guard lock(BridgeMutex());
    const TrackingState& t = Tracking();
    EXPECT_EQ(t.reacquire_min_body_sequence, 2u);
    EXPECT_EQ(t.reacquire_min_render_sequence, 3u);
    EXPECT_FALSE(t.body_anchor_valid);
    EXPECT_FALSE(t.render_body_anchor_valid);
    EXPECT_TRUE(t.reacquire_pending);
  }
  EXPECT_EQ(log.Count("VRCAMERA_ANCHOR invalidate for reacquire raw_min=2 render_min=3 "
                      "last_fp=false"),
            1);

  ResetVrStateForTesting();
  PublishBodyAnchor(YawAt(0, 1, 2, 3));
  Matrix bad = YawAt(0, 4, 5, 6);
  // The translation starts at m[12], so this spoils an element outside the position. The whole
  // matrix is still rejected, and neither the hold nor the pending gate is touched.
  bad.m[3] = INFINITY;
  RebaseFirstPersonBodyAnchorForRespawn(bad);
  {
    std::lock_guard lock(BridgeMutex());
    EXPECT_FALSE(Tracking().first_person_hold_valid);
    EXPECT_FALSE(Tracking().reacquire_pending);
  }
  RebaseFirstPersonBodyAnchorForRespawn(YawAt(0, 4, 5, 6));
  {
    std::lock_guard lock(BridgeMutex());
    const TrackingState& t = Tracking();
    EXPECT_TRUE(t.first_person_hold_valid);
    EXPECT_EQ(t.first_person_hold.m[12], 4.0f);
    EXPECT_EQ(t.first_person_hold_time, fake_now.load());
    // Unlike the plain invalidation above, a respawn leaves the body anchor valid while the new
    // one is awaited.
    EXPECT_TRUE(t.body_anchor_valid);  // kept
    EXPECT_TRUE(t.reacquire_pending);
    EXPECT_EQ(t.reacquire_min_body_sequence, 2u);
  }
  // No render anchor was published after the reset, hence render_min=1. The rejected matrix had
  // the same position, so a count of one also shows that the refused call did not log this line.
  EXPECT_EQ(log.Count(spdlog::level::warn,
                      "VRCAMERA_RESPAWN rebased FP hold to fresh anchor "
                      "pos=(4.000,5.000,6.000) raw_min=2 render_min=1"),
            1);
}

}  // namespace
}  // namespace sorvane::vr::test
