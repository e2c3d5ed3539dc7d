/*
 * Exercises the table of calls through which the body code reaches the rest of the program, first
 * with a fake in place and then with the real one. Host() yields whichever table is installed: a
 * FakeHost takes over for as long as it lives, and the real table is back once its scope ends. The
 * first test makes the calls against the fake, checks the recorded order and arguments, and
 * compares marks of the shared bridge state from before and after. The second drives the real
 * table and reads the same shared state to see the effect. That state and the clock override
 * outlive a test, so each test puts back the switches it sets.
 */
#include "vr/body/host_calls.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "fake_host.h"
#include "vr/vr_shared_state.h"

namespace sorvane::vr::body_ik {
namespace {

using native_scene::Matrix;
using test::FakeHost;

// Matrices here are row-major with row vectors, so the translation sits in elements 12 to 14.
// Tests tell one recorded matrix from another by these elements alone.
Matrix Translation(float x, float y, float z) {
  Matrix m = kIdentityMatrix;
  m.m[12] = x;
  m.m[13] = y;
  m.m[14] = z;
  return m;
}

// What the real services hold that a call through the table would move.
struct BridgeMarks {
  std::uint64_t body_anchor_sequence;
  std::uint64_t render_anchor_sequence;
  bool reacquire_pending;
  bool hold_valid;
  bool airborne_hint;
  bool travel_yaw_valid;
  bool operator==(const BridgeMarks&) const = default;
};

// The tracking fields are read together under the bridge mutex, so they belong to one moment; the
// two gameplay flags are loaded separately. The function takes the lock itself, and its callers
// call it outside their own locked blocks.
BridgeMarks ReadBridgeMarks() {
  std::lock_guard lock(BridgeMutex());
  const TrackingState& t = Tracking();
  return {t.body_anchor_sequence,
          t.render_body_anchor_sequence,
          t.reacquire_pending,
          t.first_person_hold_valid,
          Gameplay().airborne_hint.load(),
          Gameplay().travel_yaw_valid.load()};
}

// A fixed value far from the fake's start time, so a reading of 42 can only have come from the
// bridge's clock.
std::int64_t RealClockAt42() { return 42; }

TEST(BodyHost, FakeHostAnswersEveryCallAndTheRealServicesStayUntouched) {
  // Taken before the fake exists and compared after it is gone, so a call that leaked through to
  // the real services shows up as a changed mark.
  const BridgeMarks before = ReadBridgeMarks();
  SetVrClockForTesting(&RealClockAt42);
  {
    // The fake stays installed until the end of this block; the checks after the block rely on its
    // destruction.
    FakeHost fake;
    fake.snapshot.headValid = true;
    fake.snapshot.headPose = Translation(0, 1.7f, 0);
    fake.wipeout_guard = true;
    fake.seated_posture = true;
    fake.body_scene_present = true;
    fake.spectator_turn = true;
    fake.kick_pulse = 0.5f;
    fake.overridden_view_valid = true;
    fake.overridden_view_camera = 0x40001000;
    fake.overridden_view = Translation(1, 2, 3);
    fake.owners[0x40002000] = 0x40003000;
    fake.keys_down.insert(75);

    const HostCalls& host = Host();
    TrackingSnapshot snapshot;
    EXPECT_TRUE(host.read_tracking_snapshot(&snapshot));
    EXPECT_FLOAT_EQ(snapshot.headPose.m[13], 1.7f);
    // A null destination is refused but still recorded, which is why the expected list has this
    // call twice.
    EXPECT_FALSE(host.read_tracking_snapshot(nullptr));
    EXPECT_TRUE(host.is_wipeout_guard_active());
    EXPECT_TRUE(host.is_seated_posture_enabled());
    EXPECT_TRUE(host.is_first_person_body_scene_present());
    EXPECT_TRUE(host.is_challenge_spectator_turn_active());
    EXPECT_FLOAT_EQ(host.sample_riding_kick_pulse(), 0.5f);
    host.publish_body_anchor(Translation(1, 0, 0));
    host.publish_render_body_anchor(Translation(2, 0, 0));
    host.invalidate_first_person_body_anchor_for_reacquire();
    host.rebase_first_person_body_anchor_for_respawn(Translation(3, 0, 0));
    Matrix view = kIdentityMatrix;
    // The override answers for the exact camera address: four bytes further on misses, the address
    // itself hits and fills the view.
    EXPECT_FALSE(host.get_overridden_view_matrix(0x40001004, view));
    EXPECT_TRUE(host.get_overridden_view_matrix(0x40001000, view));
    EXPECT_FLOAT_EQ(view.m[14], 3.0f);
    host.set_body_heading_hint(true, 99.5);
    host.set_body_heading_angle(true, 1.25f);
    host.vest_tick(100.0);
    // Of the three flags just the middle one is false, so support20 and support24 cannot be
    // swapped unnoticed in the checks below.
    host.vest_update_board_motion(100.0, 0x40002000, 0x40004000, 1, 2, 3, true, false, true);
    host.vest_reset_board_motion();
    std::uint32_t owner = 0;
    EXPECT_TRUE(host.lookup_owner(0x40002000, &owner));
    EXPECT_EQ(owner, 0x40003000u);
    EXPECT_FALSE(host.lookup_owner(0x40002004, &owner));
    EXPECT_FALSE(host.lookup_owner(0, &owner));
    EXPECT_TRUE(host.is_host_key_down(75));
    EXPECT_FALSE(host.is_host_key_down(76));
    EXPECT_EQ(host.diagnostics_folder(), fake.log_folder());
    EXPECT_TRUE(std::filesystem::is_directory(fake.log_folder()));

    // The clock is the fake's alone, whatever the bridge's clock says.
    EXPECT_EQ(BodyNowNs(), FakeHost::kStartNs);
    fake.AdvanceNs(5'000'000);
    EXPECT_EQ(host.steady_clock_ns(), FakeHost::kStartNs + 5'000'000);
    // The fake starts at 100 s, and 5,000,000 ns are 0.005 s, hence 100.005.
    EXPECT_DOUBLE_EQ(BodyNowSeconds(), 100.005);
    // The three reads are BodyNowNs, the direct table call and BodyNowSeconds. They are counted
    // here and do not appear in the list of calls.
    EXPECT_EQ(fake.clock_reads, 3);

    // The comparison covers order and repeats as well as names, so a call added above needs its
    // entry at the same place here.
    const std::vector<std::string> expected = {
        "read_tracking_snapshot",
        "read_tracking_snapshot",
        "is_wipeout_guard_active",
        "is_seated_posture_enabled",
        "is_first_person_body_scene_present",
        "is_challenge_spectator_turn_active",
        "sample_riding_kick_pulse",
        "publish_body_anchor",
        "publish_render_body_anchor",
        "invalidate_first_person_body_anchor_for_reacquire",
        "rebase_first_person_body_anchor_for_respawn",
        "get_overridden_view_matrix",
        "get_overridden_view_matrix",
        "set_body_heading_hint",
        "set_body_heading_angle",
        "vest_tick",
        "vest_update_board_motion",
        "vest_reset_board_motion",
        "lookup_owner",
        "lookup_owner",
        "lookup_owner",
        "is_host_key_down",
        "is_host_key_down",
        "diagnostics_folder",
    };
    EXPECT_EQ(fake.calls, expected);
    // The size is asserted before the element is read, since indexing an empty vector would be
    // undefined behaviour.
    ASSERT_EQ(fake.body_anchors.size(), 1u);
    EXPECT_FLOAT_EQ(fake.body_anchors[0].m[12], 1.0f);
    ASSERT_EQ(fake.render_body_anchors.size(), 1u);
    EXPECT_FLOAT_EQ(fake.render_body_anchors[0].m[12], 2.0f);
    ASSERT_EQ(fake.respawn_anchors.size(), 1u);
    EXPECT_FLOAT_EQ(fake.respawn_anchors[0].m[12], 3.0f);
    ASSERT_EQ(fake.heading_hints.size(), 1u);
    EXPECT_TRUE(fake.heading_hints[0].airborne);
    EXPECT_DOUBLE_EQ(fake.heading_hints[0].since_seconds, 99.5);
    ASSERT_EQ(fake.heading_angles.size(), 1u);
    EXPECT_FLOAT_EQ(fake.heading_angles[0].angle, 1.25f);
    ASSERT_EQ(fake.board_motions.size(), 1u);
    EXPECT_EQ(fake.board_motions[0].model, 0x40004000u);
    EXPECT_FLOAT_EQ(fake.board_motions[0].z, 3.0f);
    EXPECT_TRUE(fake.board_motions[0].support24);
    EXPECT_FALSE(fake.board_motions[0].support20);
    EXPECT_EQ(fake.vest_ticks, std::vector<double>{100.0});
  }
  EXPECT_EQ(ReadBridgeMarks(), before);
  // Without the fake the bridge's clock is the body's again.
  EXPECT_EQ(&Host(), &RealHostCalls());
  // The override set at the top of the test was in force all along; only the fake's clock hid it.
  EXPECT_EQ(BodyNowNs(), 42);
  SetVrClockForTesting(nullptr);
}

TEST(BodyHost, RealTableReachesTheBridge) {
  const HostCalls& host = Host();
  // Fatal on purpose: with another table installed, the checks below would say nothing about the
  // bridge.
  ASSERT_EQ(&host, &RealHostCalls());

  Gameplay().wipeout_guard.store(true);
  Gameplay().seated_posture.store(true);
  EXPECT_TRUE(host.is_wipeout_guard_active());
  EXPECT_TRUE(host.is_seated_posture_enabled());
  // Both flags are taken back to false, which proves the table follows the state in both
  // directions and leaves nothing set for later tests.
  Gameplay().wipeout_guard.store(false);
  Gameplay().seated_posture.store(false);
  EXPECT_FALSE(host.is_wipeout_guard_active());
  EXPECT_FALSE(host.is_seated_posture_enabled());

  // Other tests may have published before, so the sequence is compared with its value just now and
  // not with a fixed number.
  const std::uint64_t published = ReadBridgeMarks().body_anchor_sequence;
  host.publish_body_anchor(Translation(4, 5, 6));
  {
    std::lock_guard lock(BridgeMutex());
    EXPECT_EQ(Tracking().body_anchor_sequence, published + 1);
    EXPECT_FLOAT_EQ(Tracking().body_anchor.m[13], 5.0f);
  }

  {
    // The lock is confined to this block, so it is released before the table is called for the
    // snapshot.
    std::lock_guard lock(BridgeMutex());
    Tracking().head_valid = true;
    Tracking().head_pose = Translation(0, 1.5f, 0);
  }
  TrackingSnapshot snapshot;
  EXPECT_TRUE(host.read_tracking_snapshot(&snapshot));
  EXPECT_FLOAT_EQ(snapshot.headPose.m[13], 1.5f);
  ClearBridgeSharedState();

  // No identity store entry answers for address 0.
  std::uint32_t owner = 7;
  EXPECT_FALSE(host.lookup_owner(0, &owner));
  // A failed lookup leaves the destination alone: the 7 put there beforehand survives.
  EXPECT_EQ(owner, 7u);
  EXPECT_EQ(host.diagnostics_folder().filename(), "logs");
  // Nothing but the program's own windows sets a key down.
  EXPECT_FALSE(host.is_host_key_down(75));
  // Compares the function pointers themselves, so no time has to be read.
  EXPECT_EQ(host.steady_clock_ns, &VrClockNs);
}

}  // namespace
}  // namespace sorvane::vr::body_ik
