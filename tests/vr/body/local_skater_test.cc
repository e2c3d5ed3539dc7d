// Local skater selection on the fake clock: confirmation on the second
// sighting, the early rival, the quarantine of a foreign skater and the
// return of the confirmed one; and the rebind of a change of skater.

#include "vr/body/body_state.h"
#include "vr/body/local_skater.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "fake_host.h"
#include "qel_test/log_capture.h"
#include "vr/body/guest_pass.h"
#include "vr/body/render/render_frame.h"
#include "vr/body/render_stream_state.h"

namespace sorvane::vr::body_ik {
namespace {

using test::FakeHost;

// Three distinct nonzero entities. The expected log lines print them as bare hexadecimal, so
// changing a value here means changing those texts too.
constexpr std::uint32_t kA = 0x40040000;
constexpr std::uint32_t kB = 0x40050000;
constexpr std::uint32_t kC = 0x40060000;

// Only x differs from the identity, so with the snapshot's camera left at its default, x alone
// sets the distance the selection weighs.
Matrix At(float x) {
  Matrix m = kIdentityMatrix;
  m.m[12] = x;
  return m;
}

class LocalSkaterTest : public testing::Test {
 protected:
  // The selection state is global and outlives the fixture, hence the reset on both sides of a
  // test. The camera must be marked fresh, or the selection refuses every entity.
  void SetUp() override {
    ResetBodyStateForTesting();
    snapshot_.headValid = true;
    snapshot_.gameCameraFresh = true;
  }
  void TearDown() override { ResetBodyStateForTesting(); }

  // The flag starts as true, so an expected false also proves that the selection wrote it.
  bool Select(std::uint32_t entity, float x, bool* switched = nullptr) {
    bool s = true;
    const bool accepted = SelectLocalSkater(entity, At(x), snapshot_, &s);
    if (switched) *switched = s;
    return accepted;
  }
  // A skater confirmed and seen `sightings` times at distance 10.
  void Establish(std::uint32_t entity, int sightings) {
    for (int i = 0; i < sightings; ++i) Select(entity, 10.0f);
  }
  std::uint32_t Confirmed() {
    std::lock_guard lock(LocalSkaterMutex());
    return LocalSkater().confirmed;
  }

  FakeHost fake_;
  TrackingSnapshot snapshot_;
};

TEST_F(LocalSkaterTest, ConfirmsOnTheFirstSightingAndAcceptsFromTheSecond) {
  bool switched = false;
  // The first sighting already confirms the skater, which the switch flag reports, yet the call
  // returns false; acceptance starts with the next sighting.
  EXPECT_FALSE(Select(kA, 10.0f, &switched));
  EXPECT_TRUE(switched);
  EXPECT_TRUE(Select(kA, 10.0f, &switched));
  EXPECT_FALSE(switched);
  // Nothing without the authored camera, or for entity 0.
  snapshot_.gameCameraFresh = false;
  EXPECT_FALSE(Select(kA, 10.0f, &switched));
  EXPECT_FALSE(switched);
  snapshot_.gameCameraFresh = true;
  EXPECT_FALSE(Select(0, 10.0f));
}

TEST_F(LocalSkaterTest, TheCameraDistanceBoundIsInclusive) {
  const struct {
    // The last two rows guard the comparison against values that are not finite: NaN compares
    // false with everything, so it must not slip through as near enough.
    float x;
    bool candidate;
  } kCases[] = {{20000.0f, true}, {20000.5f, false}, {INFINITY, false}, {NAN, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.x);
    // Without the reset the skater confirmed by the first row would still be there, and the later
    // rows would not test a first sighting.
    ResetBodyStateForTesting();
    bool switched = false;
    Select(kA, c.x, &switched);
    EXPECT_EQ(switched, c.candidate);
    EXPECT_EQ(Confirmed(), c.candidate ? kA : 0u);
  }
}

TEST_F(LocalSkaterTest, ACloserRivalReplacesAYoungSkaterOnly) {
  // Three sightings still count as young. A rival at 4 against 10 is at 0.4 of the distance and
  // takes over; at 6 it is at 0.6 and does not.
  Establish(kA, 3);
  bool switched = false;
  EXPECT_FALSE(Select(kB, 4.0f, &switched));  // 0.4 of the confirmed distance
  EXPECT_TRUE(switched);
  EXPECT_EQ(Confirmed(), kB);

  // Not at 0.6, and not once established.
  ResetBodyStateForTesting();
  Establish(kA, 3);
  Select(kB, 6.0f, &switched);
  EXPECT_FALSE(switched);
  // This sighting makes four, after which even the rival at 0.4 is turned away.
  Select(kA, 10.0f);  // the fourth sighting
  Select(kB, 4.0f, &switched);
  EXPECT_FALSE(switched);
  EXPECT_EQ(Confirmed(), kA);
}

TEST_F(LocalSkaterTest, AStaleEstablishedSkaterQuarantinesARivalOnceASecond) {
  qel::test::LogCapture log;
  Establish(kA, 4);
  // Exactly 500 ms since the last sighting is not yet stale; the single nanosecond added below
  // crosses the bound.
  fake_.AdvanceNs(500'000'000);
  EXPECT_FALSE(Select(kB, 10.0f));  // not stale yet: silent
  EXPECT_EQ(log.Count("quarantined"), 0);
  EXPECT_EQ(GetLocalSkaterConflictEpoch(), 0u);

  fake_.AdvanceNs(1);
  EXPECT_FALSE(Select(kB, 10.0f));
  EXPECT_EQ(GetLocalSkaterConflictEpoch(), 1u);
  EXPECT_EQ(log.Count(spdlog::level::warn,
                      "VRSCRIPTED_PRESENTATION quarantined foreign skater=40050000; confirmed "
                      "local=40040000 conflict_epoch=1 (camera ownership retained pending scene "
                      "absence proof)",
                      "core"),
            1);
  // The pause is measured from the quarantine just logged. Exactly one second later the same rival
  // is still silent, and one nanosecond more raises the epoch to 2.
  fake_.AdvanceNs(1'000'000'000);
  EXPECT_FALSE(Select(kB, 10.0f));  // within the second
  EXPECT_EQ(log.Count("quarantined"), 1);
  EXPECT_EQ(GetLocalSkaterConflictEpoch(), 1u);
  fake_.AdvanceNs(1);
  EXPECT_FALSE(Select(kB, 10.0f));  // after it
  EXPECT_EQ(GetLocalSkaterConflictEpoch(), 2u);
  // The pause holds per rival: a different entity raises the epoch to 3 with no time passing.
  EXPECT_FALSE(Select(kC, 10.0f));  // another entity at once
  EXPECT_EQ(GetLocalSkaterConflictEpoch(), 3u);
  EXPECT_EQ(Confirmed(), kA);

  // The confirmed skater back across 60 ms ends the quarantine, once.
  EXPECT_TRUE(Select(kA, 10.0f));
  // The return is timed from the sighting just before: 59,999,999 ns is too short, and the next
  // nanosecond completes 60 ms, a bound that is inclusive.
  fake_.AdvanceNs(59'999'999);
  Select(kA, 10.0f);
  EXPECT_EQ(GetLocalSkaterReturnEpoch(), 0u);
  fake_.AdvanceNs(1);
  Select(kA, 10.0f);
  EXPECT_EQ(GetLocalSkaterReturnEpoch(), 1u);
  EXPECT_EQ(log.Count(spdlog::level::info,
                      "VRSCRIPTED_PRESENTATION confirmed local skater returned entity=40040000 "
                      "return_epoch=1",
                      "core"),
            1);
  // The quarantine has ended by now, so further sightings of the confirmed skater do not count as
  // another return.
  fake_.AdvanceNs(100'000'000);
  Select(kA, 10.0f);
  EXPECT_EQ(GetLocalSkaterReturnEpoch(), 1u);
}

TEST_F(LocalSkaterTest, WithSwitchingAllowedAStaleSkaterIsReplaced) {
  qel::test::LogCapture log;
  Establish(kA, 10);
  SetLocalSkaterSelectionSwitchAllowed(true);
  // Being stale is enough here: the old skater had ten sightings and the new one is no closer, yet
  // it is replaced and no conflict is counted.
  fake_.AdvanceNs(500'000'001);
  bool switched = false;
  EXPECT_FALSE(Select(kB, 10.0f, &switched));
  EXPECT_TRUE(switched);
  EXPECT_EQ(Confirmed(), kB);
  EXPECT_TRUE(Select(kB, 10.0f));
  EXPECT_EQ(GetLocalSkaterConflictEpoch(), 0u);
  EXPECT_EQ(log.Count("quarantined"), 0);
}

TEST_F(LocalSkaterTest, RebindQueuesOneRequestAndLogsOnce) {
  qel::test::LogCapture log;
  // A new entity of 0, or the same one again, is no change of skater and must leave the queue
  // empty.
  RebindPersistentVrBodyStateToEntity(kA, 0);
  RebindPersistentVrBodyStateToEntity(kA, kA);
  EXPECT_TRUE(TakeRebindRequests().empty());
  RebindPersistentVrBodyStateToEntity(kA, kB);
  const auto requests = TakeRebindRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].old_entity, kA);
  EXPECT_EQ(requests[0].new_entity, kB);
  // Taking the requests empties the queue, so one change of skater is handed out once.
  EXPECT_TRUE(TakeRebindRequests().empty());
  EXPECT_EQ(log.Count(spdlog::level::warn,
                      "VRBODY_DLC rebound persistent neutral/startup calibration old=40040000 "
                      "new=40050000; first streamed pose will not become new neutral",
                      "core"),
            1);
}

}  // namespace
}  // namespace sorvane::vr::body_ik
