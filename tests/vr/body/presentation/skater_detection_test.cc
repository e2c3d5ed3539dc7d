// The local skater's on-foot detection over synthetic skeletons and board
// parts, a scripted body and bridge, and a fake clock: the gates, the riding
// latch, its guards, the published board set and the diagnostic line.

#include <gtest/gtest.h>

#include <cmath>
#include <unordered_set>

#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "renderer/hooks/vr_frame_link.h"
#include "scene/board_draw_set.h"
#include "scene/scene_clock.h"
#include "vr/board_return.h"
#include "vr/body/body_render_ops.h"
#include "vr/body/body_state.h"
#include "vr/body/presentation/skater_detection.h"
#include "vr/vr_state.h"

namespace sorvane::native_scene {
namespace {

using vr::body_ik::BodyRenderOps;
using vr::body_ik::RegisterBodyRenderOps;
using vr::body_ik::ResetBodyStateForTesting;

constexpr std::uint32_t kSkaterCtx = 0x100, kSkaterMesh = 0x200;
constexpr std::uint32_t kBoardCtx = 0x300, kBoardMesh = 0x400;
constexpr std::int64_t kMs = 1'000'000;

std::uint64_t ticks = 0;
std::uint64_t Ticks() { return ticks; }

struct BodyCalls {
  int loose = 0, mount = 0, dismount = 0, trusted = 0, scripted = 0, enforce = 0;
  int carry_set = 0;
  int epoch = 0;
  bool carry_allowed = false;
};
BodyCalls calls;
std::uint32_t intent = 0, intent_seq = 0;
bool bones_known = true;

void AddBodyLink() {
  BodyRenderOps b;
  b.find_remapped_bone_slot = [](std::uint32_t ctx, std::uint32_t, std::uint32_t bone,
                                 std::uint16_t* slot) {
    if (ctx != kSkaterCtx || !bones_known) return false;
    switch (bone) {
      case 20:
        *slot = 0;
        return true;
      case 24:
        *slot = 1;
        return true;
      case 8:
        *slot = 2;
        return true;
      case 1:
        *slot = 3;
        return true;
      default:
        return false;
    }
  };
  b.is_skater_sample_source = [](std::uint32_t ctx) { return ctx == kSkaterCtx; };
  b.has_board_mapping = [](std::uint32_t ctx, std::uint32_t) { return ctx == kBoardCtx; };
  b.is_skater_body_palette = [](std::uint32_t, std::uint32_t) { return false; };
  b.find_board_part_palette_index = [](std::uint32_t, std::uint32_t, int part,
                                       std::uint16_t* slot) {
    *slot = 0;
    return part == 0;
  };
  b.get_board_mapping_epoch = []() -> std::uint64_t {
    ++calls.epoch;
    return 7;
  };
  b.notify_explicit_board_loose = [] { ++calls.loose; };
  b.notify_confirmed_riding_mount = [] { ++calls.mount; };
  b.notify_confirmed_riding_dismount = [] { ++calls.dismount; };
  b.set_skateboard_carry_allowed = [](bool a) {
    ++calls.carry_set;
    calls.carry_allowed = a;
  };
  b.request_trusted_board_carry_reacquire = [] { ++calls.trusted; };
  b.request_scripted_board_carry_reacquire = [] { ++calls.scripted; };
  b.enforce_skateboard_riding_ownership = [] { ++calls.enforce; };
  RegisterBodyRenderOps(b);
  VrFrameLink v;
  v.read_board_ride_input_intent = [](std::uint32_t* seq) {
    *seq = intent_seq;
    return intent;
  };
  RegisterVrFrameLink(v);
}

enum class Board { kDeck, kNear, kFar, kSideHold, kNone };

void SetBone(DrawItem& item, int slot, float x, float y, float z) {
  item.bones[slot * 12 + 3] = x;
  item.bones[slot * 12 + 7] = y;
  item.bones[slot * 12 + 11] = z;
}

// A skater whose feet stand at (x, 0, 0), upright or fallen, body scale 1.6,
// and a board placed relative to the feet.
FrameScene MakeScene(float x, Board board, bool fallen = false) {
  FrameScene scene;
  DrawItem skater;
  skater.ctx = kSkaterCtx;
  skater.mesh = kSkaterMesh;
  skater.skinned = 1;
  skater.bones.assign(4 * 12, 0.0f);
  SetBone(skater, 0, x - 0.1f, 0, 0);
  SetBone(skater, 1, x + 0.1f, 0, 0);
  if (fallen) {
    SetBone(skater, 2, x + 1.6f, 0, 0);
    SetBone(skater, 3, x + 0.7f, 0.1f, 0);
  } else {
    SetBone(skater, 2, x, 1.6f, 0);
    SetBone(skater, 3, x, 0.9f, 0);
  }
  scene.items.push_back(skater);
  if (board == Board::kNone) return scene;
  DrawItem deck;
  deck.ctx = kBoardCtx;
  deck.mesh = kBoardMesh;
  deck.skinned = 1;
  deck.bones.assign(12, 0.0f);
  switch (board) {
    case Board::kDeck:
      SetBone(deck, 0, x, -0.05f, 0);
      break;
    case Board::kNear:
      SetBone(deck, 0, x + 1.3f, 0, 0);
      break;
    case Board::kFar:
      SetBone(deck, 0, x + 3.0f, 0, 0);
      break;
    case Board::kSideHold:
      SetBone(deck, 0, x + 0.5f, 0.8f, 0);
      break;
    case Board::kNone:
      break;
  }
  scene.items.push_back(deck);
  return scene;
}

class SkaterDetectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ticks = 1'000'000'000;
    SetSceneTickSourceForTesting(&Ticks, 1'000'000'000);
    calls = {};
    intent = intent_seq = 0;
    bones_known = true;
    ResetBodyStateForTesting();
    vr::ResetVrStateForTesting();
    AddBodyLink();
  }
  void TearDown() override {
    RegisterBodyRenderOps({});
    RegisterVrFrameLink({});
    ResetBodyStateForTesting();
    vr::ResetVrStateForTesting();
    SetSceneTickSourceForTesting(nullptr, 0);
  }
  // Runs `n` frames of `scene`, 16 ms apart; returns the last on-foot answer.
  bool Frames(const FrameScene& scene, int n) {
    std::uint8_t on_foot = 2;
    for (int i = 0; i < n; ++i) {
      ticks += 16 * kMs;
      EXPECT_TRUE(DetectLocalSkaterOnFoot(scene, &on_foot));
    }
    return on_foot != 0;
  }
  void Intent(std::uint32_t which) {
    intent = which;
    ++intent_seq;
  }
  // Rides by the automatic mount (no intent seen yet).
  void Mount() {
    ASSERT_FALSE(Frames(MakeScene(0, Board::kDeck), 2));
    calls = {};
  }
  bool Riding() const { return LocalSkaterDetectionState().riding; }
};

TEST_F(SkaterDetectionTest, GatesFollowTheBodyScale) {
  struct Row {
    float scale;
    SkaterGates want;
  };
  const Row rows[] = {
      {1.6f,
       {0.96f, 0.32f, 1.408f, 1.2f, 1.04f, 0.256f, 0.4f, -0.16f, 0.08f, 0.95f, 1.52f, 0.448f, 2.88f,
        25.0f}},
      {3.0f,
       {1.0f, 0.4f, 1.5f, 1.25f, 1.05f, 0.3f, 0.46f, -0.18f, 0.08f, 1.15f, 1.9f, 0.5f, 5.4f,
        36.0f}},
      {0.5f,
       {0.7f, 0.28f, 1.05f, 0.85f, 0.65f, 0.2f, 0.34f, -0.1f, 0.08f, 0.95f, 1.45f, 0.34f, 2.5f,
        25.0f}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.scale);
    const SkaterGates g = ComputeSkaterGates(row.scale);
    const float got[] = {g.side_hold_reach, g.side_hold_low,   g.side_hold_high,
                         g.envelope_reach,  g.envelope_height, g.deck_centre_reach,
                         g.foot_reach,      g.deck_low,        g.deck_high,
                         g.near_gate,       g.far_gate,        g.recovery_distance,
                         g.position_jump,   g.hard_teleport};
    const float want[] = {
        row.want.side_hold_reach, row.want.side_hold_low,   row.want.side_hold_high,
        row.want.envelope_reach,  row.want.envelope_height, row.want.deck_centre_reach,
        row.want.foot_reach,      row.want.deck_low,        row.want.deck_high,
        row.want.near_gate,       row.want.far_gate,        row.want.recovery_distance,
        row.want.position_jump,   row.want.hard_teleport};
    for (int i = 0; i < 14; ++i) EXPECT_NEAR(got[i], want[i], 1e-5f) << "gate " << i;
  }
}

TEST_F(SkaterDetectionTest, NoDecisionWithoutFeet) {
  std::uint8_t on_foot = 9;
  EXPECT_FALSE(DetectLocalSkaterOnFoot(MakeScene(0, Board::kDeck), nullptr));
  EXPECT_FALSE(DetectLocalSkaterOnFoot(FrameScene{}, &on_foot));
  bones_known = false;
  calls = {};
  EXPECT_FALSE(DetectLocalSkaterOnFoot(MakeScene(0, Board::kDeck), &on_foot));
  EXPECT_EQ(on_foot, 9);
  // Only the skeleton lookups ran: no epoch, notice or carry call.
  EXPECT_EQ(calls.epoch + calls.mount + calls.dismount + calls.carry_set + calls.enforce +
                calls.loose + calls.trusted + calls.scripted,
            0);
  EXPECT_FALSE(Riding());
  // With feet the same scene decides.
  bones_known = true;
  EXPECT_TRUE(DetectLocalSkaterOnFoot(MakeScene(0, Board::kDeck), &on_foot));
  EXPECT_EQ(on_foot, 1);
  EXPECT_EQ(calls.carry_set, 1);
}

TEST_F(SkaterDetectionTest, RidingLatchMountsAndDismounts) {
  // A toggle on foot arms a request; two support frames mount, one notice.
  ASSERT_TRUE(Frames(MakeScene(0, Board::kNear), 1));
  Intent(kBoardIntentToggle);
  EXPECT_TRUE(Frames(MakeScene(0, Board::kDeck), 1));
  EXPECT_EQ(LocalSkaterDetectionState().mount_req, 179);
  EXPECT_FALSE(Frames(MakeScene(0, Board::kDeck), 1));
  EXPECT_FALSE(Frames(MakeScene(0, Board::kDeck), 5));
  EXPECT_EQ(calls.mount, 1);
  EXPECT_GE(calls.enforce, 1);

  // A toggle while riding dismounts with the dismount notice.
  Intent(kBoardIntentToggle);
  EXPECT_TRUE(Frames(MakeScene(0, Board::kDeck), 1));
  EXPECT_EQ(calls.dismount, 1);
  // After that intent, standing on the board does not mount by itself.
  EXPECT_TRUE(Frames(MakeScene(0, Board::kDeck), 30));
  EXPECT_EQ(calls.mount, 1);

  // An explicit on-foot intent while riding gives no dismount notice.
  Intent(kBoardIntentToggle);
  EXPECT_FALSE(Frames(MakeScene(0, Board::kDeck), 2));
  calls = {};
  Intent(kBoardIntentOnFoot);
  EXPECT_TRUE(Frames(MakeScene(0, Board::kDeck), 1));
  EXPECT_EQ(calls.loose, 1);
  EXPECT_EQ(calls.dismount, 0);
  EXPECT_TRUE(Frames(MakeScene(0, Board::kDeck), 30));
  EXPECT_EQ(calls.mount, 0);
}

TEST_F(SkaterDetectionTest, TenUprightOffBoardFramesDismountCleanly) {
  Mount();
  qel::test::LogCapture log;
  EXPECT_FALSE(Frames(MakeScene(0, Board::kNear), 9));
  EXPECT_TRUE(Frames(MakeScene(0, Board::kNear), 1));
  EXPECT_EQ(calls.dismount, 1);
  EXPECT_EQ(log.Count("VRBOARD CLEAN_DISMOUNT -> on-foot"), 1);
  EXPECT_TRUE(LocalSkaterDetectionState().explicit_control_seen);
}

TEST_F(SkaterDetectionTest, HardTeleportGoesOnFootUnlessAnInputTransitionHolds) {
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held);
    SetUp();
    Mount();
    if (held) ArmBoardReturn(false);
    qel::test::LogCapture log;
    const bool on_foot = Frames(MakeScene(30, Board::kDeck), 1);
    if (held) {
      EXPECT_FALSE(on_foot);
      EXPECT_EQ(log.Count("VRBOARD INPUT_TRANSITION preserving riding=true dist=30.000"), 1);
      EXPECT_EQ(calls.trusted, 0);
    } else {
      EXPECT_TRUE(on_foot);
      EXPECT_EQ(calls.trusted, 1);
      EXPECT_EQ(calls.dismount, 1);
      EXPECT_TRUE(calls.carry_allowed);
      EXPECT_EQ(log.Count("VRBOARD HARD_TELEPORT resolved=onfoot_carry dist=30.000m gate=25.000"),
                1);
    }
  }
}

TEST_F(SkaterDetectionTest, WipeoutGuardBeginsAfterFallenFramesAndRecovers) {
  struct Row {
    Board board;
    int limit;
  };
  for (const Row row : {Row{Board::kFar, 22}, Row{Board::kNear, 36}}) {
    SCOPED_TRACE(row.limit);
    SetUp();
    Mount();
    Frames(MakeScene(0, row.board, true), row.limit - 1);
    EXPECT_FALSE(LocalSkaterDetectionState().guard);
    Frames(MakeScene(0, row.board, true), 1);
    EXPECT_TRUE(LocalSkaterDetectionState().guard);
    EXPECT_TRUE(Riding());
  }
  // A toggle in the guard keeps riding and shortens recovery to 2 frames.
  Intent(kBoardIntentToggle);
  EXPECT_FALSE(Frames(MakeScene(0, Board::kNear, true), 1));
  EXPECT_TRUE(LocalSkaterDetectionState().guard_mount_request);
  Frames(MakeScene(0, Board::kDeck), 1);
  EXPECT_TRUE(LocalSkaterDetectionState().guard);
  calls = {};
  Frames(MakeScene(0, Board::kDeck), 1);
  EXPECT_FALSE(LocalSkaterDetectionState().guard);
  EXPECT_EQ(calls.mount, 1);
  // Without the request, recovery needs 5 frames.
  Frames(MakeScene(0, Board::kNear, true), 36);
  ASSERT_TRUE(LocalSkaterDetectionState().guard);
  Frames(MakeScene(0, Board::kDeck), 4);
  EXPECT_TRUE(LocalSkaterDetectionState().guard);
  Frames(MakeScene(0, Board::kDeck), 1);
  EXPECT_FALSE(LocalSkaterDetectionState().guard);
}

TEST_F(SkaterDetectionTest, ScriptedReturnGraceEndsWhenTheBoardCatchesTheRider) {
  Mount();
  SetScriptedReturnConfirmed(true);
  qel::test::LogCapture log;
  EXPECT_FALSE(Frames(MakeScene(0, Board::kNear), 1));
  SetScriptedReturnConfirmed(false);
  EXPECT_EQ(LocalSkaterDetectionState().grace, 59);
  Frames(MakeScene(0, Board::kDeck), 2);
  EXPECT_GT(LocalSkaterDetectionState().grace, 0);
  Frames(MakeScene(0, Board::kDeck), 1);
  EXPECT_EQ(LocalSkaterDetectionState().grace, 0);
  EXPECT_EQ(log.Count("VRSCRIPTED_BOARD_RETURN native board caught rider"), 1);
  EXPECT_TRUE(Riding());
}

TEST_F(SkaterDetectionTest, RelocationClassifierResolvesAJump) {
  struct Row {
    const char* name;
    Board after;
    int frames;  // after the jump frame, which already counts upright frames
    bool on_foot;
    const char* line;
  };
  const Row rows[] = {
      {"board under the feet", Board::kDeck, 2, false, "VRBOARD RELOCATION resolved=riding"},
      {"board beside the rider", Board::kSideHold, 5, true,
       "VRBOARD RELOCATION resolved=onfoot support2=0 board_dist=0.943 native_side_hold=true "
       "forced_carry=1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    Mount();
    qel::test::LogCapture log;
    // A 5 m jump (above 2.88, below 25) away from the board.
    EXPECT_FALSE(Frames(MakeScene(5, Board::kFar), 1));
    EXPECT_EQ(log.Count(spdlog::level::warn,
                        "VRBOARD RELOCATION begin reason=position_jump dist=5.000m "
                        "riding_before=true candidates=1 support2=false map_epoch=7"),
              1);
    EXPECT_TRUE(LocalSkaterDetectionState().relocating);
    Frames(MakeScene(5, row.after), row.frames - 1);
    EXPECT_TRUE(LocalSkaterDetectionState().relocating);
    calls = {};
    EXPECT_EQ(Frames(MakeScene(5, row.after), 1), row.on_foot);
    EXPECT_FALSE(LocalSkaterDetectionState().relocating);
    EXPECT_EQ(log.Count(row.line), 1);
    // Riding again: one mount notice; on foot: the owed carry request.
    EXPECT_EQ(calls.mount, row.on_foot ? 0 : 1);
    EXPECT_EQ(calls.scripted, row.on_foot ? 1 : 0);
  }
}

TEST_F(SkaterDetectionTest, BoardSetAndDiagnosticLine) {
  std::unordered_set<std::uint64_t> keys;
  {
    qel::test::ScopedSetting diag("sorvane_vr_deployed_walk_diag", "true");
    qel::test::LogCapture log;
    Frames(MakeScene(0, Board::kDeck), 1);  // first line; on foot
    CopyBoardDrawSet(keys);
    EXPECT_TRUE(keys.empty());
    Frames(MakeScene(0, Board::kDeck), 1);  // mounts: at once
    CopyBoardDrawSet(keys);
    EXPECT_EQ(keys, std::unordered_set<std::uint64_t>{BoardDrawKey(kBoardMesh, kBoardCtx)});
    EXPECT_EQ(log.Count("VRDIAG_DEPLOY STATE riding="), 2);
    EXPECT_EQ(log.Count("VRDIAG_DEPLOY STATE riding=true on_foot=false transition=mount_confirmed"),
              1);
    // Steady riding: 15 more frames of 16 ms stay inside 250 ms.
    Frames(MakeScene(0, Board::kDeck), 15);
    EXPECT_EQ(log.Count("VRDIAG_DEPLOY STATE"), 2);
    Frames(MakeScene(0, Board::kDeck), 1);
    EXPECT_EQ(log.Count("VRDIAG_DEPLOY STATE"), 3);
    Intent(kBoardIntentToggle);
    Frames(MakeScene(0, Board::kDeck), 1);
    EXPECT_EQ(log.Count("VRDIAG_DEPLOY STATE riding=false on_foot=true "
                        "transition=input_toggle_dismount"),
              1);
    CopyBoardDrawSet(keys);
    EXPECT_TRUE(keys.empty());
  }
  qel::test::ScopedSetting diag("sorvane_vr_deployed_walk_diag", "false");
  qel::test::LogCapture log;
  Intent(kBoardIntentToggle);
  Frames(MakeScene(0, Board::kDeck), 20);
  EXPECT_TRUE(Riding());
  EXPECT_EQ(log.Count("VRDIAG_DEPLOY STATE"), 0);
}

}  // namespace
}  // namespace sorvane::native_scene
