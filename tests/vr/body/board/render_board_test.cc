// The rendered skateboard's preparation: the per-frame log line, the
// native capture's recency, the scene root's acceptance, the vest feed,
// the early exit, and the riding placements (latch, drift refusal, stream
// guard, pelvis bridge).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>

#include "render_board_fixture.h"
#include "scene/frame/frame_scene.h"
#include "vr/body/board/render_board.h"
#include "vr/body/board_ownership.h"
#include "vr/body/body.h"
#include "vr/body/body_math.h"
#include "vr/body/body_thread_state.h"
#include "vr/body/render/render_frame.h"

namespace sorvane::vr::body_ik {
namespace {

using test::Inverse;
using test::kBoardCtx;
using test::kBoardMesh;
using test::kSkater;
using test::MaxDifference;
using test::Mul;
using test::NativePart;
using test::PositionDistance;
using test::SameMatrix;
using test::Translation;
using test::YawAt;

// Beyond the 180 ms at which a native capture still counts as recent, so advancing the clock by
// this much rules out "native_root" as a source.
constexpr std::int64_t kStale = 200'000'000;  // a capture no longer recent

class RenderBoardPrepareTest : public test::RenderBoardTest {
 protected:
  // A ride of the local skater latched on `root` with the pelvis at
  // `pelvis`: the capture, the confirmed mount, one riding frame.
  void LatchRide(const Matrix& root, const Matrix& pelvis) {
    // The order matters: the frame needs the capture for the part layout, the mount for the riding
    // state and the pelvis for the relation it latches. The ASSERTs require this helper to return
    // void, and a failure leaves only the helper, not the calling test.
    CaptureNativeBoard();
    NotifyConfirmedRidingMount();
    SetPelvis(pelvis);
    Frame60(SceneWith({BoardDraw(root)}));
    ASSERT_EQ(LastSource(), "scene_deck");
    ASSERT_TRUE(Board().rider_latched);
  }
};

// The line depends on the pair of mode and source. The three lines here are loose with none,
// riding with scene_deck and riding with pelvis_bridge; a frame that repeats its predecessor's
// pair adds nothing.
TEST_F(RenderBoardPrepareTest, RenderLineOnTheFirstFrameAndOnEachChange) {
  Frame60({});
  EXPECT_EQ(RenderLines(), 1) << "the first frame logs even loose with no source";
  EXPECT_TRUE(log_.Contains("VRBOARD render: mode=0 (0=loose 1=riding 2=IK-hand) src=none"));
  Frame60({});
  EXPECT_EQ(RenderLines(), 1) << "the same mode and source log nothing";

  LatchRide(YawAt(0.3f, 0.5f, 0.1f, 0.2f), Translation(0.0f, 1.0f, 0.0f));
  EXPECT_EQ(RenderLines(), 2);
  // Without this step the capture from LatchRide would still be recent and could place the board
  // before the pelvis bridge is tried.
  fake_.AdvanceNs(kStale);
  Frame60({});
  EXPECT_EQ(RenderLines(), 3) << "only the source changed";
  EXPECT_EQ(LastSource(), "pelvis_bridge");
  EXPECT_EQ(Board().mode, RenderBoardMode::Riding);
  Frame60({});
  EXPECT_EQ(RenderLines(), 3);
}

// A palette-less board draw offers its world matrix; 1.002 in M[3][3] is
// not affine, and a recent native capture stands in for it.
TEST_F(RenderBoardPrepareTest, SceneRootAcceptanceAndNativeCaptureRecency) {
  // The rows bracket two limits: M[3][3] may be off by 0.0005 but not by 0.002, and a capture aged
  // exactly 180 ms still counts while one nanosecond more does not.
  const struct {
    float w;
    std::int64_t age_ns;
    const char* source;
  } rows[] = {
      {1.0005f, 0, "scene_deck"},
      {1.002f, 0, "native_root"},
      {1.002f, 180'000'000, "native_root"},
      {1.002f, 180'000'001, "none"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.age_ns);
    SCOPED_TRACE(row.w);
    Matrix world = YawAt(0.7f, 2.0f, 0.05f, -1.0f);
    world.m[15] = row.w;
    FinalizedFrame(true);
    CaptureNativeBoard(row.age_ns);
    PrepareRenderSkateboard(SceneWith({test::Item(kBoardCtx, kBoardMesh, {}, world)}), true, true,
                            nullptr);
    EXPECT_EQ(LastSource(), row.source);
    // Converted to std::string because comparing two const char pointers would compare addresses,
    // not text.
    const bool placed = std::string(row.source) != "none";
    EXPECT_EQ(Board().part_valid[3], placed);
    if (std::string(row.source) == "native_root") {
      // The root is the captured part 0, so applying the layout relative to part 0 gives back each
      // captured part unchanged.
      EXPECT_LT(MaxDifference(Board().part_matrix[3], NativePart(3)), 1e-5f);
    } else if (placed) {
      EXPECT_LT(MaxDifference(Board().part_matrix[0], world), 1e-5f);
    }
    // Loose every time: the next row's line is written again.
    Board().last_logged_source.clear();
  }
}

// Three frames run: inactive with a board draw, active with one, and active with an empty scene.
// They give three ticks, but one motion from the second frame and one reset from the third.
TEST_F(RenderBoardPrepareTest, VestTicksEveryFrameAndFollowsTheSceneRoot) {
  CaptureNativeBoard();
  // The two flags come out again as support20 and support24 in the motion below; they differ so
  // that a swap would show.
  SetLocalSkaterRenderFlags(true, false);
  const Matrix root = YawAt(0.0f, 1.5f, 0.25f, -3.0f);

  // Inactive body: only the tick.
  fake_.AdvanceNs(16'666'667);
  PrepareRenderSkateboard(SceneWith({BoardDraw(root)}), true, false, nullptr);
  Frame60(SceneWith({BoardDraw(root)}));
  // Ages the capture as well, so the last frame has neither a scene root nor a recent native one.
  fake_.AdvanceNs(kStale);
  Frame60({});

  auto lock = fake_.Lock();
  ASSERT_EQ(fake_.vest_ticks.size(), 3u);
  // The tick carries the host clock in seconds, converted from nanoseconds.
  EXPECT_DOUBLE_EQ(fake_.vest_ticks.back(), static_cast<double>(fake_.now_ns) * 1e-9);
  ASSERT_EQ(fake_.board_motions.size(), 1u);
  const auto& motion = fake_.board_motions[0];
  EXPECT_EQ(motion.entity, kBoardCtx);
  EXPECT_EQ(motion.model, kBoardMesh);
  EXPECT_NEAR(motion.x, 1.5f, 1e-5f);
  EXPECT_NEAR(motion.y, 0.25f, 1e-5f);
  EXPECT_NEAR(motion.z, -3.0f, 1e-5f);
  EXPECT_TRUE(motion.contact) << "found and not on foot is the riding context";
  EXPECT_TRUE(motion.support20);
  EXPECT_FALSE(motion.support24);
  EXPECT_EQ(std::count(fake_.calls.begin(), fake_.calls.end(), "vest_reset_board_motion"), 1);
  EXPECT_EQ(log_.Count("BHAPTICS_RENDER_DECK riding=1 contact=1 y=0.2500 ctx=40060000 "
                       "mesh=40070000"),
            1);
}

TEST_F(RenderBoardPrepareTest, InactiveBodyKeepsARiddenBoardAndResetsOnlyTheAir) {
  const Matrix root = YawAt(0.3f, 0.5f, 0.1f, 0.2f);
  LatchRide(root, Translation(0.0f, 1.0f, 0.0f));
  const RenderBoardState before = Board();
  // Set by hand so that the reset by the inactive frame can be seen; the ride itself need not have
  // produced an airborne state.
  State().riding_air.airborne = true;
  State().riding_air.has_sample = true;
  const int lines = RenderLines();

  fake_.AdvanceNs(16'666'667);
  Frame().active = false;
  // The scene offers a board at x 9, far from the ridden one. The unchanged part matrices below
  // show that an inactive frame does not take it up.
  PrepareRenderSkateboard(SceneWith({BoardDraw(YawAt(0.0f, 9.0f, 0.0f, 0.0f))}), true, false,
                          nullptr);
  EXPECT_FALSE(State().riding_air.airborne);
  EXPECT_FALSE(State().riding_air.has_sample);
  for (std::uint32_t k = 0; k < kBoardParts; ++k) {
    EXPECT_TRUE(Board().part_valid[k]);
    EXPECT_TRUE(SameMatrix(Board().part_matrix[k], before.part_matrix[k]));
  }
  EXPECT_TRUE(Board().rider_latched);
  EXPECT_EQ(Board().mode, RenderBoardMode::Riding);
  EXPECT_EQ(RenderLines(), lines);

  // Nobody's board: the early exit releases it.
  NotifyExplicitBoardLoose();
  fake_.AdvanceNs(16'666'667);
  // Still inactive and with an empty scene as above; what differs is the ownership, which is now
  // loose, and that decides whether parts and latch survive.
  PrepareRenderSkateboard({}, true, false, nullptr);
  EXPECT_FALSE(Board().part_valid[0]);
  EXPECT_FALSE(Board().rider_latched);
}

TEST_F(RenderBoardPrepareTest, CommittedPartsAreTheNativeLayoutOnTheRoot) {
  CaptureNativeBoard();
  {
    // A layout unlike the draw's own, so copying the palette shows.
    std::lock_guard lock(BoardOwnershipMutex());
    for (std::uint32_t k = 0; k < kBoardParts; ++k) {
      BoardOwnership().native_part[k] =
          YawAt(-0.4f * static_cast<float>(k), 0.1f * static_cast<float>(k), 0.02f, 0.7f);
    }
  }
  const Matrix root = YawAt(1.1f, 2.0f, 0.3f, -1.0f);
  Frame60(SceneWith({BoardDraw(root)}), true, true);
  ASSERT_EQ(LastSource(), "scene_deck");
  EXPECT_EQ(Board().mode, RenderBoardMode::Loose);
  const BoardOwnershipState& s = BoardOwnership();
  for (std::uint32_t k = 0; k < kBoardParts; ++k) {
    SCOPED_TRACE(k);
    // Each part is taken relative to native part 0 and then set on the scene root. For k = 0 the
    // first product is the identity, so part 0 lands on the root itself.
    const Matrix expected = Mul(Mul(s.native_part[k], Inverse(s.native_part[0])), root);
    EXPECT_LT(MaxDifference(Board().part_matrix[k], expected), 1e-5f);
  }
}

TEST_F(RenderBoardPrepareTest, RidingDriftBeyondTheLimitIsRefusedAndRateLimited) {
  const Matrix root = YawAt(0.3f, 0.5f, 0.1f, 0.2f);
  LatchRide(root, Translation(0.0f, 1.0f, 0.0f));
  // Kept from the latching frame and compared exactly later: neither the accepted 0.4 drift nor
  // the refused one may latch a new relation.
  const Matrix relation = Board().rider_relation;

  // The translation is multiplied on the right, so it shifts the board along world x whatever the
  // board's own yaw is.
  Frame60(SceneWith({BoardDraw(Mul(root, Translation(0.4f, 0.0f, 0.0f)))}));
  EXPECT_EQ(LastSource(), "scene_deck") << "0.4 is within the limit";
  const Matrix accepted = Board().part_matrix[0];
  EXPECT_NEAR(PositionDistance(accepted, root), 0.4f, 1e-5f);

  // Measured from the latched placement, not from the last accepted one. The board now stands at
  // 0.4, so this is only 0.1 further, yet the drift is logged as 0.500 and refused. Small steps
  // therefore cannot add up past the limit.
  const Matrix far = Mul(root, Translation(0.5f, 0.0f, 0.0f));
  Frame60(SceneWith({BoardDraw(far)}));
  EXPECT_EQ(LastSource(), "pelvis_bridge") << "the refused frame rides on the pelvis";
  // The pelvis has not moved since the last frame, so the bridge's movement is the identity and
  // the board stays where it was accepted.
  EXPECT_LT(MaxDifference(Board().part_matrix[0], accepted), 1e-6f);
  EXPECT_TRUE(SameMatrix(Board().rider_relation, relation));
  EXPECT_TRUE(Board().rider_relation_valid);
  Frame60(SceneWith({BoardDraw(far)}));
  const char* kDrift =
      "VRBOARD riding native deck rejected drift=0.500m; preserving latched rider relationship";
  EXPECT_EQ(log_.Count(kDrift), 1) << "at most once per second";
  // A full second on the fake clock lets the warning through again; the refusal itself is not rate
  // limited.
  fake_.AdvanceNs(1'000'000'000);
  Frame60(SceneWith({BoardDraw(far)}));
  EXPECT_EQ(log_.Count(kDrift), 2);
}

TEST_F(RenderBoardPrepareTest, LoosePlacementClearsTheRiderRelation) {
  LatchRide(YawAt(0.3f, 0.5f, 0.1f, 0.2f), Translation(0.0f, 1.0f, 0.0f));
  NotifyExplicitBoardLoose();
  const int lines = RenderLines();
  Frame60(SceneWith({BoardDraw(YawAt(0.0f, 1.0f, 0.0f, 0.0f))}), true, true);
  EXPECT_EQ(RenderLines(), lines + 1) << "the same source in another mode logs";
  EXPECT_TRUE(log_.Contains("VRBOARD render: mode=0 (0=loose 1=riding 2=IK-hand) src=scene_deck"));
  EXPECT_EQ(Board().mode, RenderBoardMode::Loose);
  EXPECT_FALSE(Board().rider_latched);
  EXPECT_FALSE(Board().rider_relation_valid);

  // The next ride latches afresh, relative to the pelvis of its own frame.
  NotifyConfirmedRidingMount();
  // Pelvis and root both differ from the first ride's, so a relation left over from that ride
  // would fail the comparison below.
  const Matrix pelvis = YawAt(0.5f, 3.0f, 1.0f, 0.0f);
  const Matrix root = YawAt(-0.2f, 3.5f, 0.2f, 0.4f);
  SetPelvis(pelvis);
  Frame60(SceneWith({BoardDraw(root)}));
  EXPECT_TRUE(Board().rider_latched);
  // The relation is the root expressed in the pelvis frame: multiplied by the pelvis it gives the
  // root back.
  EXPECT_LT(MaxDifference(Board().rider_relation, Mul(root, Inverse(pelvis))), 1e-5f);
}

TEST_F(RenderBoardPrepareTest, StreamGuardHoldsThePredictionUntilThreeAgreeingFrames) {
  const Matrix root = YawAt(0.3f, 0.5f, 0.1f, 0.2f);
  LatchRide(root, Translation(0.0f, 1.0f, 0.0f));

  // The stream jumps the scene's board; the rider moved 0.2 along x.
  SetRenderFrameContext(true);
  // The pelvis was at x 0 when the ride latched, so the predicted board moves from x 0.5 to 0.7,
  // while the scene claims 3.0.
  SetPelvis(Translation(0.2f, 1.0f, 0.0f));
  const Matrix jumped = YawAt(0.9f, 3.0f, 0.1f, 0.0f);
  Frame60(SceneWith({BoardDraw(jumped)}));
  EXPECT_EQ(LastSource(), "stream_guarded_deck");
  EXPECT_TRUE(Board().stream_guard);
  const Matrix guarded = Board().part_matrix[0];
  // These indices are the rotation, which is taken from the scene's board even while guarded. Only
  // the position, indices 12 to 14, follows the prediction.
  for (int i : {0, 1, 2, 4, 5, 6, 8, 9, 10}) EXPECT_NEAR(guarded.m[i], jumped.m[i], 1e-5f) << i;
  EXPECT_NEAR(guarded.m[12], root.m[12] + 0.2f, 1e-5f);
  EXPECT_NEAR(guarded.m[13], root.m[13], 1e-5f);
  EXPECT_NEAR(guarded.m[14], root.m[14], 1e-5f);

  // The flag drops; the scene root agrees within 0.08 (0.05 off), except
  // one frame 0.1 off, which starts the count again.
  SetRenderFrameContext(false);
  // Both roots are built from the guarded placement. The pelvis stays still from here on, so the
  // prediction does too, and the offsets 0.05 and 0.1 hold for every frame of the table.
  const Matrix near = Mul(guarded, Translation(0.05f, 0.0f, 0.0f));
  const Matrix off = Mul(guarded, Translation(0.1f, 0.0f, 0.0f));
  // The count runs 1, 2, then back to 0 at the frame that is off, then 1, 2 again. The third
  // agreeing frame in a row ends the guard and clears the count, so the last row expects 0 with
  // the scene's own board.
  const struct {
    const Matrix* scene_root;
    int agree;
    const char* source;
  } frames[] = {
      {&near, 1, "stream_guarded_deck"}, {&near, 2, "stream_guarded_deck"},
      {&off, 0, "stream_guarded_deck"},  {&near, 1, "stream_guarded_deck"},
      {&near, 2, "stream_guarded_deck"}, {&near, 0, "scene_deck"},
  };
  int n = 0;
  for (const auto& frame : frames) {
    SCOPED_TRACE(n++);
    Frame60(SceneWith({BoardDraw(*frame.scene_root)}));
    EXPECT_EQ(Board().stream_guard_agree_frames, frame.agree);
    EXPECT_EQ(LastSource(), frame.source);
  }
  EXPECT_FALSE(Board().stream_guard);
  // The board now stands on the scene root, 0.05 away from where the guard held it.
  EXPECT_LT(PositionDistance(Board().part_matrix[0], near), 1e-5f);
}

TEST_F(RenderBoardPrepareTest, PelvisBridgeMovesAllSevenPartsOrNone) {
  // Sets the ridden state directly, without a native capture, so that with an empty scene the
  // bridge is the source left to place the board.
  const auto place = [] {
    RenderBoardState& board = Board();
    for (std::uint32_t k = 0; k < kBoardParts; ++k) {
      board.part_matrix[k] = Translation(static_cast<float>(k), 0.5f, 0.0f);
      board.part_valid[k] = true;
    }
    board.mode = RenderBoardMode::Riding;
    board.rider_latched = true;
    board.latched_pelvis = Translation(0.0f, 1.0f, 0.0f);
  };

  // All finite: every part moves with the pelvis.
  place();
  const Matrix pelvis = YawAt(0.25f, 0.5f, 1.0f, 0.0f);
  SetPelvis(pelvis);
  Frame60({});
  EXPECT_EQ(LastSource(), "pelvis_bridge");
  // The movement from the old pelvis to the new one. Part 0 at (0, 0.5, 0) is half a unit below
  // the old pelvis; the yaw leaves that offset alone, and it ends at (0.5, 0.5, 0).
  const Matrix delta = Mul(Inverse(Translation(0.0f, 1.0f, 0.0f)), pelvis);
  for (std::uint32_t k = 0; k < kBoardParts; ++k) {
    EXPECT_LT(MaxDifference(Board().part_matrix[k],
                            Mul(Translation(static_cast<float>(k), 0.5f, 0.0f), delta)),
              1e-5f);
  }
  // The stored pelvis advances with the parts, so the next frame's movement starts here. Otherwise
  // the same step would be applied again.
  EXPECT_TRUE(SameMatrix(Board().latched_pelvis, pelvis));

  // The fourth part overflows: nothing moves.
  place();
  // Moving this part by another 3e38 gives 6e38, beyond the float range of about 3.4e38. Parts 0
  // to 2 stay finite under the same movement, so they would show a change if parts were stored one
  // by one before all were checked.
  Board().part_matrix[3].m[12] = 3e38f;
  const RenderBoardState before = Board();
  SetPelvis(Translation(3e38f, 1.0f, 0.0f));
  Frame60({});
  EXPECT_EQ(LastSource(), "none");
  for (std::uint32_t k = 0; k < kBoardParts; ++k) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(SameMatrix(Board().part_matrix[k], before.part_matrix[k]));
    EXPECT_TRUE(Board().part_valid[k]);
  }
  // The old pelvis must stay with the old parts: storing the new one alone would lose this
  // movement for later frames.
  EXPECT_TRUE(SameMatrix(Board().latched_pelvis, before.latched_pelvis));
}

}  // namespace
}  // namespace sorvane::vr::body_ik
