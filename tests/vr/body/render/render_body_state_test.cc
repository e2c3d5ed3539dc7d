// The render side's frame exchange: the stream ready flag and the
// presentation reset it runs, the selection switch flag, the heading hint,
// the presentation return and the mount's render-side reset; the palette
// capture and the riding board frame, called in the renderer's frame order
// (Begin, capture, board frame) on test draws.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>

#include "render_body_fixture.h"
#include "scene/frame/frame_scene.h"
#include "vr/body/anchor_history.h"
#include "vr/body/board_ownership.h"
#include "vr/body/body_anchor.h"
#include "vr/body/body.h"
#include "vr/body/body_math.h"
#include "vr/body/body_thread_state.h"
#include "vr/body/guest/guest_handoff.h"
#include "vr/body/host_calls.h"
#include "vr/body/render/render_anchor.h"
#include "vr/body/render/render_frame.h"
#include "vr/body/render/render_palette.h"
#include "vr/body/render_stream_state.h"
#include "vr/body/board/riding_board_frame.h"

namespace sorvane::vr::body_ik {
namespace {

using test::Item;
using test::kOtherSkater;
using test::kSkater;
using test::Palette;
using test::PublishBoardMapping;
using test::PublishRemaps;
using test::SameMatrix;
using test::Translation;

// Drives the render-side body state through its calls and reads the shared records back, checking
// what a call clears as well as what it must leave. The helpers first fill calibrations and the
// board frame with values unlike their reset state, because clearing blank records would prove
// nothing. The palette and board tests publish a slot mapping, run Begin, then hand over raw
// palette rows or a scene of draws. State(), Frame(), Calibrations() and RenderAnchorGeneration()
// give access to state that lives on between calls, so the order of lines inside a test is part of
// what it checks.
constexpr std::uint32_t kBodyModel = 0x41000000;
constexpr std::uint32_t kHeadModel = 0x41000100;
constexpr std::uint32_t kBoardContext = 0x40070000;
constexpr std::uint32_t kDeckModel = 0x42000000;
constexpr std::uint32_t kTruckModel = 0x42000100;

// Every calibration record valid for `entity`, the stale flag set.
void FillCalibrations(std::uint32_t entity) {
  // The active record and its saved copy get equal values, so a test can tell afterwards which of
  // the two a reset touched.
  RenderCalibrations& c = Calibrations();
  for (TorsoFollowCalibration* t : {&c.torso, &c.saved_torso}) {
    t->entity = entity;
    t->valid = true;
    // Nonzero on the axis that IsReset reads, so clearing just the valid flag would not pass as a
    // reset.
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
    // Must differ from identity, the value IsReset expects after a reset.
    r->root_to_anchor = Translation(0.0f, -1.0f, 0.0f);
    r->head.valid = true;
    r->head.baseline_valid = true;
  }
  for (int side = 0; side < 2; ++side) {
    for (HandCalibration* h : {&c.hand[side], &c.saved_hand[side]}) {
      h->entity = entity;
      // Gives 0 or 1, both different from the reset value -1.
      h->controller = side;
      h->valid = true;
      h->offset = Translation(0.1f, 0.0f, 0.0f);
    }
  }
  c.stale_startup_carrier = true;
}

// One overload per record type, picked by the argument. Of the offset just the y component is
// compared, the one FillCalibrations sets.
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
// The blank controller is -1 and not 0, because 0 is a real side: a merely zeroed record would
// still name a hand.
bool IsReset(const HandCalibration& h) {
  return h.entity == 0 && h.controller == -1 && !h.valid && SameMatrix(h.offset, kIdentityMatrix);
}

// The two translations undo each other (0.2 - 0.2 and 3 - 3), so the pair is a consistent frame,
// and neither is identity.
void PutBoardFrame(BodyThreadState& s, std::uint32_t entity) {
  s.board_frame.entity = entity;
  s.board_frame.matrix = Translation(0.0f, 0.2f, 3.0f);
  s.board_frame.inverse = Translation(0.0f, -0.2f, -3.0f);
  s.board_frame.valid = true;
}

// Stricter than "not valid": the entity must be 0 too. A riding frame that finds no board keeps
// the skater's entity and fails this check, so the tests for that case compare the fields one by
// one.
bool BoardFrameIsReset(const RidingBoardFrame& b) {
  return b.entity == 0 && !b.valid && SameMatrix(b.matrix, kIdentityMatrix) &&
         SameMatrix(b.inverse, kIdentityMatrix);
}

using RenderFrameTest = test::RenderBodyTest;

TEST_F(RenderFrameTest, SceneReadyLossRunsOnePresentationReset) {
  // Written straight into the atomic, so no transition runs here. The next call is then a
  // false-to-true edge whatever value was there before.
  StreamState().scene_ready.store(false);
  SetRenderOwnedSceneReady(true);
  SetRenderOwnedSceneReady(true);
  EXPECT_EQ(log_.Count("VRBODY_STREAM_READY ready=true"), 1);

  // What the reset must clear: the handoff, a running frame, every
  // calibration, the board frame, the foot flags and the stance state.
  {
    // The lock covers just these two writes and ends with the scope, so the calls that follow can
    // take the same mutex.
    std::lock_guard lock(HandoffMutex());
    GuestHandoff().bone_valid[5] = true;
    GuestHandoff().bone_point_valid[5] = true;
  }
  // Fatal on failure: with a refused Begin the frame would be inactive from the start, and the
  // later check that the reset stopped it would pass for the wrong reason.
  ASSERT_TRUE(Begin());
  FillCalibrations(kSkater);
  BodyThreadState& s = State();
  PutBoardFrame(s, kSkater);
  // The flags land in foot_support[0] and foot_support[1], as the mount test shows with the pair
  // (true, false).
  SetLocalSkaterRenderFlags(true, true);
  s.shoulder_lead.lead_known = true;
  s.shoulder_lead.board_ring_count = 4;
  s.riding_air.airborne = true;
  s.solved_hand_valid[1] = true;
  // Sets presentation_stream, which is expected to survive the reset below.
  SetRenderFrameContext(true);
  ASSERT_TRUE(Frame().active);
  // An anchor history with a tracked hand, published with its hands.
  TrackingSnapshot tracked;
  tracked.leftHandValid = true;
  tracked.leftHandPose = Translation(0.2f, 1.1f, 0.0f);
  RecordBodyAnchorSample(kSkater, Translation(1.0f, 0.0f, 0.0f), tracked);
  // Moves the fake clock 1 ms, so the two samples carry different times; the history is then
  // asserted to hold both.
  fake_.AdvanceNs(1'000'000);
  RecordBodyAnchorSample(kSkater, Translation(2.0f, 0.0f, 0.0f), tracked);
  PublishRenderSmoothedBodyAnchor(BodyNowSeconds());
  {
    std::lock_guard lock(AnchorHistoryMutex());
    ASSERT_EQ(AnchorHistory().samples.size(), 2u);
  }
  // Shows that a published hand exists before the reset, which gives the later check for any_hand
  // 0 its meaning.
  ASSERT_EQ(ReadSmoothedHands().any_hand, 1);

  // The true-to-false edge. This single call has to produce everything checked from here down to
  // the smoothed hands.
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
  // A reference to the live records, like s and g: the part after the log is cleared reads the
  // refilled torso and the generation through the same names.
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
  // Losing the stream asks for 6 settle samples, while a presentation return asks for 3.
  EXPECT_EQ(g.settle_samples, 6u);
  EXPECT_EQ(g.fresh_generation, 0u);
  EXPECT_EQ(g.samples_since_advance, 0u);
  EXPECT_EQ(Calls("invalidate_first_person_body_anchor_for_reacquire"), 1);
  // The anchor history and the published anchor with its hands are empty.
  {
    std::lock_guard lock(AnchorHistoryMutex());
    EXPECT_TRUE(AnchorHistory().samples.empty());
    EXPECT_EQ(AnchorHistory().entity, 0u);
  }
  const SmoothedHandRecord hands = ReadSmoothedHands();
  EXPECT_EQ(hands.any_hand, 0);
  EXPECT_EQ(hands.hand_valid[0], 0);
  EXPECT_TRUE(SameMatrix(hands.hand[0], kIdentityMatrix));

  // False while false: nothing at all.
  log_.Clear();
  // Refilled first, so that a second reset would be visible: it would turn torso.valid false again
  // and raise the generation above 1.
  FillCalibrations(kSkater);
  SetRenderOwnedSceneReady(false);
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_TRUE(c.torso.valid);
  EXPECT_EQ(g.generation, 1u);
  EXPECT_EQ(Calls("invalidate_first_person_body_anchor_for_reacquire"), 1);
}

TEST_F(RenderFrameTest, SelectionSwitchLogsOnlyAChange) {
  // The rows are steps of one sequence, not independent cases: whether a row logs depends on the
  // value the row before it left. The first row is silent because the flag starts out false.
  const struct {
    bool allowed;
    const char* line;  // null: nothing logged
  } rows[] = {{false, nullptr},
              {true, "VRLOCAL_IDENTITY replacement_allowed=1"},
              {true, nullptr},
              {false, "VRLOCAL_IDENTITY replacement_allowed=0"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.allowed);
    // Emptied before each step, so the line count of 1 belongs to this step alone.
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
  // The middle row holds a begin time of 12.5 while not airborne: the hint must then be 0.0, so a
  // time left over from an earlier jump is not handed out.
  const struct {
    bool airborne;
    double begin;
    double expected;
  } rows[] = {{false, 0.0, 0.0}, {false, 12.5, 0.0}, {true, 12.5, 12.5}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.begin);
    air.airborne = row.airborne;
    air.air_begin_s = row.begin;
    // No row expects -1, so a result of 0.0 proves that the call wrote the output even when it
    // returned false.
    double out = -1.0;
    EXPECT_EQ(GetPendingHeadingHint(&out), row.airborne);
    EXPECT_EQ(out, row.expected);
    EXPECT_EQ(GetPendingHeadingHint(nullptr), row.airborne);
  }
}

TEST_F(RenderFrameTest, PresentationReturnReacquiresTheAnchor) {
  // Nothing in this test has asked for a reacquire before, hence generation=1. The call leaves
  // three traces: the log line, the settle count and one host call.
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
  // Different values for the two feet, so a write to both or a swap would show in the last two
  // checks.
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
  EXPECT_TRUE(c.hand[0].valid && c.hand[1].valid);
  EXPECT_TRUE(s.foot_support[0]);
  EXPECT_FALSE(s.foot_support[1]);
}

// --- The palette capture, after a Begin of the frame.

using RenderPaletteTest = test::RenderBodyTest;

TEST_F(RenderPaletteTest, TheFirstDrawOfABoneWinsAndNonFiniteSlotsStayInvalid) {
  // Each list gives the source bone of a draw's slots in order. Bone 9 is slot 0 of both draws,
  // which sets up the contest between them.
  PublishRemaps({{kSkater, kBodyModel, {9, 3, 4, 20}}, {kSkater, kHeadModel, {9, 10, 600}}});
  ASSERT_TRUE(Begin());
  Matrix broken = Translation(0.0f, 0.5f, 0.0f);
  // One NaN element out of sixteen must be enough to reject the whole slot.
  broken.m[5] = std::numeric_limits<float>::quiet_NaN();
  // Slot 3 of the first draw (bone 20) lies beyond its bone count.
  std::vector<float> body =
      Palette({Translation(1, 0, 0), broken, Translation(0, 4, 0), Translation(7, 7, 7)});
  CaptureRenderPalette(kSkater, kBodyModel, body.data(), 3);
  const std::vector<float> head =
      Palette({Translation(2, 0, 0), Translation(0, 10, 0), Translation(5, 5, 5)});
  // Offers bone 9 again with x = 2. The body draw came first with x = 1, so this slot is passed
  // over while slot 1 still fills bone 10.
  CaptureRenderPalette(kSkater, kHeadModel, head.data(), 3);

  const BodyFrameState& f = Frame();
  ASSERT_TRUE(f.native_bone_valid[9]);
  EXPECT_TRUE(SameMatrix(f.native_bone[9], Translation(1, 0, 0)));
  EXPECT_FALSE(f.native_bone_valid[3]);
  ASSERT_TRUE(f.native_bone_valid[4]);
  EXPECT_TRUE(SameMatrix(f.native_bone[4], Translation(0, 4, 0)));
  ASSERT_TRUE(f.native_bone_valid[10]);
  EXPECT_TRUE(SameMatrix(f.native_bone[10], Translation(0, 10, 0)));
  // Counts the whole array: bones 9, 4 and 10. Bone 3 was NaN, bone 20 lay past the count of 3,
  // and 600 leaves no valid entry.
  EXPECT_EQ(std::count(std::begin(f.native_bone_valid), std::end(f.native_bone_valid), true), 3);

  // The next frame starts without them.
  ASSERT_TRUE(Begin());
  EXPECT_FALSE(Frame().native_bone_valid[9]);
}

TEST_F(RenderPaletteTest, NothingIsCapturedWithoutARemapSlotOrAnActiveFrame) {
  // The body draw maps just its first slot; 0xFFFF and 700 are both source values that name no
  // bone to capture.
  PublishRemaps({{kSkater, kBodyModel, {9}}, {kSkater, kHeadModel, {0xFFFF, 700}}});
  const std::vector<float> palette = Palette({Translation(1, 2, 3), Translation(4, 5, 6)});
  const struct {
    const char* name;
    std::uint32_t entity;
    std::uint32_t model;
    const float* rows;
    std::uint32_t count;
    bool active;
  } rows[] = {
      {"no remap", kOtherSkater, kBodyModel, palette.data(), 2, true},
      {"only unmapped slots", kSkater, kHeadModel, palette.data(), 2, true},
      {"no bones", kSkater, kBodyModel, palette.data(), 0, true},
      {"no palette", kSkater, kBodyModel, nullptr, 2, true},
      {"frame not active", kSkater, kBodyModel, palette.data(), 2, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Set both ways for each row, so the refusal in the last row does not depend on row order.
    fake_.wipeout_guard = !row.active;
    EXPECT_EQ(Begin(), row.active);
    CaptureRenderPalette(row.entity, row.model, row.rows, row.count);
    const BodyFrameState& f = Frame();
    // Looks at the whole array and not just bone 9, so a stray write to another index fails too.
    EXPECT_EQ(std::count(std::begin(f.native_bone_valid), std::end(f.native_bone_valid), true), 0);
  }
}

// --- The riding board frame, after Begin and the capture.

using RidingBoardFrameTest = test::RenderBodyTest;

TEST_F(RidingBoardFrameTest, OnFootTheFrameIsResetEveryFrame) {
  PublishBoardMapping(kBoardContext, kDeckModel, {0});
  native_scene::FrameScene scene;
  // The scene does hold a mapped board draw, so the reset in the loop comes from being on foot and
  // not from a missing board.
  scene.items.push_back(Item(kBoardContext, kDeckModel, Palette({Translation(0, 0.1f, 2)})));
  for (int frame = 0; frame < 3; ++frame) {
    SCOPED_TRACE(frame);
    // Refilled on each pass; otherwise the second and third frames would have nothing left to
    // reset.
    PutBoardFrame(State(), kSkater);
    ASSERT_TRUE(Begin(true, true));
    UpdateRenderOwnedBody(scene);
    EXPECT_TRUE(BoardFrameIsReset(State().board_frame));
  }
  // A frame Begin refused resets it too.
  fake_.wipeout_guard = true;
  PutBoardFrame(State(), kSkater);
  // Asks for riding, with false as second argument, so the refusal alone accounts for the reset
  // and not the on-foot case above.
  ASSERT_FALSE(Begin(true, false));
  UpdateRenderOwnedBody(scene);
  EXPECT_TRUE(BoardFrameIsReset(State().board_frame));
}

TEST_F(RidingBoardFrameTest, TheFirstSingleSlotBoardDrawWins) {
  constexpr std::uint32_t kLooseContext = 0x40080000;
  PublishBoardMapping(kBoardContext, kDeckModel, {0, 0});  // two root slots
  PublishBoardMapping(kBoardContext, kTruckModel, {0});    // a single root slot
  // The value 0 marks a root slot, here slot 1. A palette with one matrix holds slot 0 alone and
  // does not reach it.
  PublishBoardMapping(kLooseContext, kDeckModel + 1, {2, 0, 1});
  Matrix stretched = Translation(0, 0, 9);
  stretched.m[15] = 1.002f;
  Matrix broken = Translation(0, 0, 8);
  broken.m[0] = std::numeric_limits<float>::infinity();
  const auto two_slot =
      Item(kBoardContext, kDeckModel, Palette({Translation(1, 0, 0), Translation(2, 0, 0)}));
  const auto single = Item(kBoardContext, kTruckModel, Palette({Translation(5, 0, 0)}));
  const auto second_single = Item(kBoardContext, kTruckModel, Palette({Translation(6, 0, 0)}));
  const auto palette_less = Item(kBoardContext, kTruckModel, {}, Translation(0, 0, 4));
  const auto stretched_world = Item(kBoardContext, kTruckModel, {}, stretched);
  const auto broken_slot = Item(kBoardContext, kTruckModel, Palette({broken}));
  const auto short_palette = Item(kLooseContext, kDeckModel + 1, Palette({Translation(3, 0, 0)}));
  const auto unmapped = Item(kBoardContext, kDeckModel + 7, Palette({Translation(8, 0, 0)}));
  // A draw with two root slots is a fallback: alone it gives x = 1, but a single-slot draw after
  // it replaces that with 5. Once a single-slot draw is taken, neither a two-slot draw nor the
  // later single one with x = 6 displaces it.
  const struct {
    const char* name;
    std::vector<native_scene::DrawItem> items;
    bool valid;
    Matrix frame;
  } rows[] = {
      {"two root slots: the first", {two_slot}, true, Translation(1, 0, 0)},
      {"a later single slot beats them", {two_slot, single}, true, Translation(5, 0, 0)},
      {"the first single slot stays",
       {single, two_slot, second_single},
       true,
       Translation(5, 0, 0)},
      {"a palette-less draw gives its world", {palette_less}, true, Translation(0, 0, 4)},
      {"a world with M[3][3] 1.002 is ignored", {stretched_world}, false, kIdentityMatrix},
      {"a non-finite slot is ignored", {broken_slot, two_slot}, true, Translation(1, 0, 0)},
      {"a root slot past the palette is ignored", {short_palette}, false, kIdentityMatrix},
      {"an unmapped draw is ignored", {unmapped}, false, kIdentityMatrix},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    native_scene::FrameScene scene;
    scene.items = row.items;
    ASSERT_TRUE(Begin(true, false));
    UpdateRenderOwnedBody(scene);
    const RidingBoardFrame& b = State().board_frame;
    EXPECT_EQ(b.valid, row.valid);
    EXPECT_EQ(b.entity, kSkater);
    // The matrices are not compared here: for the same skater an invalid frame may still hold
    // those of an earlier row. The identity in such rows is a filler.
    if (!row.valid) continue;
    EXPECT_TRUE(SameMatrix(b.matrix, row.frame));
    // Checks the inverse through its defining property, so the rows need not spell it out.
    const Matrix product = native_scene::MulMatrix4x4(b.matrix, b.inverse);
    for (int k = 0; k < 16; ++k) EXPECT_NEAR(product.m[k], kIdentityMatrix.m[k], 1e-6f) << k;
  }
}

TEST_F(RidingBoardFrameTest, ANewLocalSkaterResetsTheFrameWithoutABoard) {
  PutBoardFrame(State(), kOtherSkater);
  ASSERT_TRUE(Begin(true, false));
  UpdateRenderOwnedBody(native_scene::FrameScene{});
  // A reference to the stored frame, so the second half of the test reads the refilled frame
  // through it.
  const RidingBoardFrame& b = State().board_frame;
  EXPECT_EQ(b.entity, kSkater);
  EXPECT_FALSE(b.valid);
  EXPECT_TRUE(SameMatrix(b.matrix, kIdentityMatrix));
  EXPECT_TRUE(SameMatrix(b.inverse, kIdentityMatrix));

  // The same skater keeps the last frame's matrices, not valid.
  PutBoardFrame(State(), kSkater);
  ASSERT_TRUE(Begin(true, false));
  UpdateRenderOwnedBody(native_scene::FrameScene{});
  // A frame can be invalid and still carry plausible matrices, so readers have to test valid
  // first.
  EXPECT_FALSE(b.valid);
  EXPECT_TRUE(SameMatrix(b.matrix, Translation(0.0f, 0.2f, 3.0f)));
}

TEST(TransformPoint, MapsByRowsWithTheTranslation) {
  Matrix m = Translation(4, 5, 6);
  m.m[0] = 0.0f, m.m[1] = 1.0f;   // x axis onto y
  m.m[4] = -1.0f, m.m[5] = 0.0f;  // y axis onto -x
  const float origin[3] = {0, 0, 0};
  const float point[3] = {1, 2, 3};
  float out[3];
  // The origin cancels the rotation part, so the result is the translation alone.
  TransformPoint(origin, m, out);
  EXPECT_EQ(out[0], 4.0f);
  EXPECT_EQ(out[1], 5.0f);
  EXPECT_EQ(out[2], 6.0f);
  // With (1, 2, 3): x = 2 · -1 + 4 = 2, y = 1 · 1 + 5 = 6, z = 3 + 6 = 9. Reading the matrix by
  // columns would flip the signs and give x = 6, y = 4. Exact comparison works because small
  // integers are exact in float.
  TransformPoint(point, m, out);
  EXPECT_EQ(out[0], 4.0f - 2.0f);
  EXPECT_EQ(out[1], 5.0f + 1.0f);
  EXPECT_EQ(out[2], 6.0f + 3.0f);
}

}  // namespace
}  // namespace sorvane::vr::body_ik
