// The render side's frame exchange: the stream ready flag and the
// presentation reset it runs, the selection switch flag, the heading hint,
// the presentation return and the mount's render-side reset.

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>

#include "render_body_fixture.h"
#include "vr/body/board_ownership.h"
#include "vr/body/body.h"
#include "vr/body/body_thread_state.h"
#include "vr/body/guest_handoff.h"
#include "vr/body/render_stream_state.h"

namespace sorvane::vr::body_ik {
namespace {

using test::kSkater;
using test::SameMatrix;
using test::Translation;

// Every calibration record valid for `entity`, the stale flag set.
void FillCalibrations(std::uint32_t entity) {
  RenderCalibrations& c = Calibrations();
  // The live record and its saved copy get the same values, so a reset that misses either one
  // shows up. The values differ from what the IsReset checks expect, such as -0.3 against 0.0 for
  // the chest offset.
  for (TorsoFollowCalibration* t : {&c.torso, &c.saved_torso}) {
    t->entity = entity;
    t->valid = true;
    t->chest_offset[1] = -0.3f;
  }
  for (HeadAlignCalibration* h : {&c.head, &c.saved_head}) {
    h->entity = entity;
    h->valid = true;
    h->height_valid = true;
    h->height = 0.4f;
  }
  for (RidingCarrierCalibration* r : {&c.carrier, &c.saved_carrier}) {
    r->entity = entity;
    r->valid = true;
    r->root_to_anchor = Translation(0.0f, -1.0f, 0.0f);
    r->head.valid = true;
    r->head.baseline_valid = true;
  }
  for (int side = 0; side < 2; ++side) {
    for (HandCalibration* h : {&c.hand[side], &c.saved_hand[side]}) {
      h->entity = entity;
      // Takes 0 or 1 by side, while a reset hand holds -1, so hand 0 can't pass for a reset one by
      // its controller.
      h->controller = side;
      h->valid = true;
      h->offset = Translation(0.1f, 0.0f, 0.0f);
    }
  }
  c.stale_startup_carrier = true;
}

// The IsReset overloads look at the fields FillCalibrations writes and compare floats exactly. A
// new field written there needs a check here too, or a reset that skips it goes unnoticed.
bool IsReset(const TorsoFollowCalibration& t) {
  return t.entity == 0 && !t.valid && t.chest_offset[1] == 0.0f;
}
bool IsReset(const HeadAlignCalibration& h) {
  return h.entity == 0 && !h.valid && !h.height_valid && h.height == 0.0f;
}
bool IsReset(const RidingCarrierCalibration& r) {
  return r.entity == 0 && !r.valid && SameMatrix(r.root_to_anchor, kIdentityMatrix) &&
         !r.head.valid && !r.head.baseline_valid;
}
bool IsReset(const HandCalibration& h) {
  return h.entity == 0 && h.controller == -1 && !h.valid && SameMatrix(h.offset, kIdentityMatrix);
}

// The two translations undo each other, (0, 0.2, 3) and (0, -0.2, -3), so the record is consistent
// and neither matrix is the identity that BoardFrameIsReset looks for.
void PutBoardFrame(BodyThreadState& s, std::uint32_t entity) {
  s.board_frame.entity = entity;
  s.board_frame.matrix = Translation(0.0f, 0.2f, 3.0f);
  s.board_frame.inverse = Translation(0.0f, -0.2f, -3.0f);
  s.board_frame.valid = true;
}

bool BoardFrameIsReset(const RidingBoardFrame& b) {
  return b.entity == 0 && !b.valid && SameMatrix(b.matrix, kIdentityMatrix) &&
         SameMatrix(b.inverse, kIdentityMatrix);
}

using RenderFrameTest = test::RenderBodyTest;

TEST_F(RenderFrameTest, SceneReadyLossRunsOnePresentationReset) {
  // The fixture's SetUp leaves the stream ready. Storing false directly makes the first call below
  // a real change and the second a repeat, and the single log line shows that the repeat is
  // ignored.
  StreamState().scene_ready.store(false);
  SetRenderOwnedSceneReady(true);
  SetRenderOwnedSceneReady(true);
  EXPECT_EQ(log_.Count("VRBODY_STREAM_READY ready=true"), 1);

  // What the reset must clear: the handoff, a running frame, every
  // calibration, the board frame, the foot flags and the stance state.
  {
    std::lock_guard lock(HandoffMutex());
    // PutHandoff in SetUp sets the entity, the anchor and the reference but no bone flags, so bone
    // 5 is marked here to give the reset something to clear.
    GuestHandoff().bone_valid[5] = true;
    GuestHandoff().bone_point_valid[5] = true;
  }
  ASSERT_TRUE(Begin());
  // Filled after Begin, so nothing Begin writes can replace the values the reset has to clear.
  FillCalibrations(kSkater);
  BodyThreadState& s = State();
  PutBoardFrame(s, kSkater);
  SetLocalSkaterRenderFlags(true, true);
  s.shoulder_lead.lead_known = true;
  s.shoulder_lead.board_ring_count = 4;
  s.riding_air.airborne = true;
  // This flag, the airborne one and the stream context are set so that the checks after the reset
  // can tell kept state from state that was never set.
  s.solved_hand_valid[1] = true;
  SetRenderFrameContext(true);
  // Without this, the later check for an inactive frame would also pass if the frame had never
  // been running.
  ASSERT_TRUE(Frame().active);

  // The change from ready to not ready runs the reset; the handoff, frame, calibrations and anchor
  // generation are all checked after this one call.
  SetRenderOwnedSceneReady(false);
  EXPECT_EQ(log_.Count(spdlog::level::info, "VRBODY_STREAM_READY ready=false"), 1);
  EXPECT_EQ(log_.Count(spdlog::level::warn,
                       "VRBODY_STREAM_BOUNDARY anatomical core lost; hard same-entity "
                       "presentation reset"),
            1);
  EXPECT_EQ(log_.Count(spdlog::level::info,
                       "VRBODY_PRESENTATION reset stale same-entity body/root calibration "
                       "generation=1"),
            1);
  {
    std::lock_guard lock(HandoffMutex());
    const GuestBodyHandoff& h = GuestHandoff();
    EXPECT_EQ(h.entity, 0u);
    EXPECT_FALSE(h.valid);
    EXPECT_FALSE(h.anchor_captured);
    EXPECT_FALSE(h.bone_valid[5]);
    EXPECT_FALSE(h.bone_point_valid[5]);
    EXPECT_TRUE(SameMatrix(h.reference, kIdentityMatrix));
  }
  EXPECT_FALSE(Frame().active);
  EXPECT_FALSE(Frame().handoff_valid);
  EXPECT_EQ(Frame().local_entity, 0u);
  const RenderCalibrations& c = Calibrations();
  EXPECT_TRUE(IsReset(c.torso) && IsReset(c.saved_torso));
  EXPECT_TRUE(IsReset(c.head) && IsReset(c.saved_head));
  EXPECT_TRUE(IsReset(c.carrier) && IsReset(c.saved_carrier));
  for (int side = 0; side < 2; ++side) {
    EXPECT_TRUE(IsReset(c.hand[side]) && IsReset(c.saved_hand[side])) << side;
  }
  EXPECT_FALSE(c.stale_startup_carrier);
  EXPECT_TRUE(BoardFrameIsReset(s.board_frame));
  EXPECT_FALSE(s.foot_support[0] || s.foot_support[1]);
  EXPECT_FALSE(s.shoulder_lead.lead_known);
  EXPECT_EQ(s.shoulder_lead.board_ring_count, 0);
  // Not presentation state: the air detector, the solved hands and the
  // stream context stay.
  EXPECT_TRUE(s.riding_air.airborne);
  EXPECT_TRUE(s.solved_hand_valid[1]);
  EXPECT_TRUE(s.presentation_stream);
  const RenderAnchorGenerationState& g = RenderAnchorGeneration();
  EXPECT_EQ(g.generation, 1u);
  // Losing the stream asks for 6 settle samples, against 3 for the presentation return tested
  // further down.
  EXPECT_EQ(g.settle_samples, 6u);
  EXPECT_EQ(g.fresh_generation, 0u);
  EXPECT_EQ(g.samples_since_advance, 0u);
  EXPECT_EQ(Calls("invalidate_first_person_body_anchor_for_reacquire"), 1);

  // False while false: nothing at all.
  log_.Clear();
  // Refilled so that a second reset would be visible: c refers to the live records, and
  // torso.valid would drop back to false. The call count is cumulative, so it must still be 1.
  FillCalibrations(kSkater);
  SetRenderOwnedSceneReady(false);
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_TRUE(c.torso.valid);
  EXPECT_EQ(g.generation, 1u);
  EXPECT_EQ(Calls("invalidate_first_person_body_anchor_for_reacquire"), 1);
}

// The rows run in order on one flag that carries over. It starts false, so the first false logs
// nothing, true logs once, the repeated true is silent, and the return to false logs again.
TEST_F(RenderFrameTest, SelectionSwitchLogsOnlyAChange) {
  const struct {
    bool allowed;
    const char* line;  // null: nothing logged
  } rows[] = {{false, nullptr},
              {true, "VRLOCAL_IDENTITY replacement_allowed=1"},
              {true, nullptr},
              {false, "VRLOCAL_IDENTITY replacement_allowed=0"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.allowed);
    // Cleared for each row, so the line count covers that row's call alone.
    log_.Clear();
    SetLocalSkaterSelectionSwitchAllowed(row.allowed);
    EXPECT_EQ(StreamState().selection_switch_allowed, row.allowed);
    if (row.line) {
      EXPECT_EQ(log_.Count(spdlog::level::info, row.line), 1);
      EXPECT_EQ(log_.lines().size(), 1u);
    } else {
      EXPECT_TRUE(log_.lines().empty());
    }
  }
}

TEST_F(RenderFrameTest, HeadingHintReportsTheAirStateWithOrWithoutAnOutput) {
  RidingCameraAirState& air = State().riding_air;
  // The middle row leaves a begin time of 12.5 while not airborne and expects 0.0, so an old time
  // must not be reported.
  const struct {
    bool airborne;
    double begin;
    double expected;
  } rows[] = {{false, 0.0, 0.0}, {false, 12.5, 0.0}, {true, 12.5, 12.5}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.begin);
    air.airborne = row.airborne;
    air.air_begin_s = row.begin;
    // Starts at -1, a value no row expects, so the 0.0 rows pass only if the call writes the
    // output even when it returns false.
    double out = -1.0;
    EXPECT_EQ(GetPendingHeadingHint(&out), row.airborne);
    EXPECT_EQ(out, row.expected);
    EXPECT_EQ(GetPendingHeadingHint(nullptr), row.airborne);
  }
}

// The generation goes to 1 and the host's anchor is invalidated once, here without any change of
// the ready flag.
TEST_F(RenderFrameTest, PresentationReturnReacquiresTheAnchor) {
  NotifyLocalPresentationReturn();
  EXPECT_EQ(log_.Count("VRBODY_ANCHOR reacquire generation=1 reason=local-presentation-return "
                       "settle_samples=3"),
            1);
  EXPECT_EQ(RenderAnchorGeneration().settle_samples, 3u);
  EXPECT_EQ(Calls("invalidate_first_person_body_anchor_for_reacquire"), 1);
}

TEST_F(RenderFrameTest, ConfirmedMountResetsTheRidingRecordsOnly) {
  FillCalibrations(kSkater);
  BodyThreadState& s = State();
  PutBoardFrame(s, kSkater);
  // One foot on and one off: a cleared pair would fail the first check at the end, and a pair
  // forced on would fail the second.
  SetLocalSkaterRenderFlags(true, false);
  NotifyConfirmedRidingMount();

  const RenderCalibrations& c = Calibrations();
  EXPECT_TRUE(BoardFrameIsReset(s.board_frame));
  EXPECT_TRUE(IsReset(c.torso));
  EXPECT_TRUE(IsReset(c.head));
  EXPECT_TRUE(IsReset(c.carrier));
  EXPECT_FALSE(c.stale_startup_carrier);
  // The retained copies and the walking hands stay, as do the feet.
  EXPECT_TRUE(c.saved_torso.valid && c.saved_head.valid && c.saved_carrier.valid);
  // Here the mount differs from the presentation reset, which clears the live hands and the saved
  // copies as well.
  EXPECT_TRUE(c.hand[0].valid && c.hand[1].valid);
  EXPECT_TRUE(s.foot_support[0]);
  EXPECT_FALSE(s.foot_support[1]);
}

}  // namespace
}  // namespace sorvane::vr::body_ik
