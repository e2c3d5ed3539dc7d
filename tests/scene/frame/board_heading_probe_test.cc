/*
 * Feeds hand-built frames to HoldVrKickStartYaw and checks the riding state, the log events and
 * the CSV rows that result. A Pose gives the feet and the deck, MakeScene turns it into a scene,
 * and Run passes that on with a time in seconds. The state carries over from one Run to the next,
 * so most tests are short sequences in time and need a reset before an unrelated one. The body's
 * side is played by free functions, registered as a BodyQueryLink, that answer from file-level
 * variables.
 */
#include "scene/frame/board_heading_probe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "qel_test/host_process.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/temp_dir.h"
#include "scene/body_query_link.h"
#include "scene/diagnostics/native_diagnostics.h"
#include "scene/frame/scene_state.h"

namespace sorvane::native_scene {
namespace {

constexpr std::uint32_t kSkater = 0x40001000;
constexpr std::uint32_t kOtherSkater = 0x40001100;
constexpr std::uint32_t kBodyMesh = 0x70002000;
constexpr std::uint32_t kDeckMesh = 0x70003000;
constexpr std::uint32_t kOtherDeckMesh = 0x70003100;

// What the VR body answers.
bool body_heading_valid = false;
// In radians. The constructor sets the heading and its valid flag anew, so a test never starts
// with the heading left by the one before.
float body_heading = 0.0f;

// Accepts both skaters, so a test can change from one to the other and still be recognised.
bool IsSampleSource(std::uint32_t ctx) { return ctx == kSkater || ctx == kOtherSkater; }
// The body mesh maps its source bones 0 to 31 to the same slots; a deck has
// no remap. The body counts the questions and keeps the last bone asked.
int slot_queries = 0;
std::uint32_t last_source_bone = 0;
bool FindSlot(std::uint32_t /*ctx*/, std::uint32_t mesh, std::uint32_t source_bone,
              std::uint16_t* slot) {
  // Counted before the checks, so a refused question counts as well: bone 40 gives false and one
  // query.
  ++slot_queries;
  last_source_bone = source_bone;
  if (mesh != kBodyMesh || source_bone > 31) return false;
  *slot = static_cast<std::uint16_t>(source_bone);
  return true;
}
bool RecentHeading(float* yaw) {
  *yaw = body_heading;
  return body_heading_valid;
}

struct V {
  float x, y, z;
};

// One bone of a palette from its axes and position (row-vector form rows).
void SetBone(std::vector<float>& bones, int slot, V x, V y, V z, V p) {
  // A bone is 12 floats, three rows of four. The axes stand in columns 0 to 2 and the position in
  // column 3, so slot 24 starts at float 288 and has its height at 288 + 7. The palette must
  // already be large enough; nothing here checks it.
  float* b = bones.data() + slot * 12;
  b[0] = x.x, b[4] = x.y, b[8] = x.z;
  b[1] = y.x, b[5] = y.y, b[9] = y.z;
  b[2] = z.x, b[6] = z.y, b[10] = z.z;
  b[3] = p.x, b[7] = p.y, b[11] = p.z;
}

// As it stands, both feet are 0.1 above a flat deck and 0.2 to either side of its centre along Z,
// which counts as riding. The tests change only what they need.
struct Pose {
  V foot20{0.0f, 0.1f, 0.2f};
  V foot24{0.0f, 0.1f, -0.2f};
  // The deck at the origin, its axes.
  V deck_x{1.0f, 0.0f, 0.0f};
  V deck_y{0.0f, 1.0f, 0.0f};
  V deck_z{0.0f, 0.0f, 1.0f};
  V deck_pos{0.0f, 0.0f, 0.0f};
  std::uint32_t skater = kSkater;
  std::uint32_t deck_mesh = kDeckMesh;
};

// The order is relied on: the bone test takes items[0] as the body, and the missing-view test
// expects three items in the log.
FrameScene MakeScene(const Pose& pose) {
  FrameScene scene;
  scene.vr_view_valid = true;
  DrawItem body;
  body.ctx = pose.skater;
  body.mesh = kBodyMesh;
  body.skinned = 1;
  // 32 bones, matching the slots 0 to 31 that FindSlot hands out for this mesh.
  body.bones.assign(32 * 12, 0.0f);
  const V x{1, 0, 0}, y{0, 1, 0}, z{0, 0, 1};
  // Puts each bone one unit up first; the two foot bones are then overwritten, so they have to
  // come after this loop.
  for (int slot = 0; slot < 32; ++slot) SetBone(body.bones, slot, x, y, z, {0.0f, 1.0f, 0.0f});
  SetBone(body.bones, 20, x, y, z, pose.foot20);
  SetBone(body.bones, 24, x, y, z, pose.foot24);
  scene.items.push_back(body);
  DrawItem deck;
  deck.ctx = pose.skater;
  deck.mesh = pose.deck_mesh;
  deck.skinned = 1;
  // A deck has a single bone, and its pose is the deck's pose.
  deck.bones.assign(12, 0.0f);
  SetBone(deck.bones, 0, pose.deck_x, pose.deck_y, pose.deck_z, pose.deck_pos);
  scene.items.push_back(deck);
  // A world item nowhere near.
  DrawItem world;
  world.ctx = 0x50000000;
  world.mesh = 0x70009000;
  world.world[0] = world.world[5] = world.world[10] = world.world[15] = 1.0f;
  // Index 12 is the x translation, so the item stands 40 units away.
  world.world[12] = 40.0f;
  scene.items.push_back(world);
  return scene;
}

class BoardHeadingProbeTest : public ::testing::Test {
 protected:
  BoardHeadingProbeTest() {
    ResetSceneStateForTesting();
    SetDiagnosticsRootForTesting(root_.path());
    BodyQueryLink link;
    link.is_skater_sample_source = IsSampleSource;
    link.find_remapped_bone_slot = FindSlot;
    link.get_recent_board_heading_yaw = RecentHeading;
    RegisterBodyQueryLink(link);
    body_heading_valid = true;
    body_heading = 0.0f;
  }
  // An empty link takes the place of the functions above, so later tests in the same program do
  // not reach them.
  ~BoardHeadingProbeTest() override {
    RegisterBodyQueryLink({});
    SetDiagnosticsRootForTesting({});
    ResetSceneStateForTesting();
  }

  void Run(const Pose& pose, double t) { HoldVrKickStartYaw(MakeScene(pose), t); }
  std::filesystem::path Csv() const { return root_ / "logs" / "vr_board_heading.csv"; }

  // Foot 24 is 1.5 up while foot 20 stays on the deck: the pose of a kick.
  static Pose Lifted24() {
    Pose pose;
    pose.foot24 = {0.0f, 1.5f, -0.2f};
    return pose;
  }
  static Pose NoFeet() {
    Pose pose;
    // 0.6 above the deck is too high to count as standing on it, while the default 0.1 does count.
    pose.foot20.y = pose.foot24.y = 0.6f;
    return pose;
  }

  // Both members are built before the constructor's body runs, so the folder exists and the
  // setting is on when the root is set. They go after the destructor's body, which by then has
  // cleared the root.
  qel::test::TempDir root_;
  qel::test::ScopedSetting diag_{"sorvane_vr_board_heading_diag", "true"};
};

// A bone below zero has no slot and never reaches the body; a bone the body
// maps comes back as its slot, and a slot past the item's palette is none.
TEST_F(BoardHeadingProbeTest, SkaterBonesAskTheBodyOnlyForRealBones) {
  DrawItem item = MakeScene(Pose{}).items[0];
  BoardMatrix bone;
  struct Row {
    int bone_id;
    std::size_t palette_bones;
    bool found;
    int slot;  // -5: left as it was
    int queries;
  };
  // Two ways to fail after one question: with 20 palette bones the body answers slot 20, but the
  // slots end at 19; bone 40 is refused by the body itself. The negative bones must fail without a
  // question, as they would turn into huge unsigned numbers.
  const Row rows[] = {
      {-1, 32, false, -5, 0}, {-200, 32, false, -5, 0}, {20, 32, true, 20, 1},
      {20, 20, false, -5, 1}, {40, 32, false, -5, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message()
                 << "bone " << row.bone_id << ", " << row.palette_bones << " palette bones");
    item.bones.assign(row.palette_bones * 12, 0.0f);
    slot_queries = 0;
    int slot = -5;
    EXPECT_EQ(GetSkaterBoneMatrix(item, row.bone_id, bone, &slot), row.found);
    EXPECT_EQ(slot, row.slot);
    EXPECT_EQ(slot_queries, row.queries);
    // Without a question the variable still holds the bone of an earlier row.
    if (row.queries != 0) {
      EXPECT_EQ(last_source_bone, static_cast<std::uint32_t>(row.bone_id));
    }
  }
  item.bones.assign(32 * 12, 0.0f);
  // The slot pointer may be null when only the matrix is wanted.
  EXPECT_TRUE(GetSkaterBoneMatrix(item, 24, bone, nullptr));
}

TEST_F(BoardHeadingProbeTest, OffWritesNothing) {
  // Covers the fixture's "true" until the end of this test. The two runs below are the ones that
  // log a kick start when the setting is on.
  qel::test::ScopedSetting off("sorvane_vr_board_heading_diag", "false");
  qel::test::LogCapture log;
  Run(Pose{}, 10.0);
  Run(Lifted24(), 10.1);
  EXPECT_FALSE(std::filesystem::exists(root_ / "logs"));
  EXPECT_EQ(log.Count("VRBOARD"), 0);
  EXPECT_EQ(log.Count("VR board diag"), 0);
  EXPECT_FALSE(CurrentVrBoardHeadingState().riding);
}

TEST_F(BoardHeadingProbeTest, BothFeetOnTheDeckRideOnTheMoreHorizontalAxis) {
  // A tilt of 1 radian leaves the axis a horizontal length of cos(1), about 0.54, against 1 for
  // the axis that stays flat. So X tilted gives axis 2, and Z tilted gives axis 0.
  const float c = std::cos(1.0f), s = std::sin(1.0f);
  struct Row {
    const char* name;
    V x, y, z;
    int axis;
  } rows[] = {
      {"flat: a tie goes to X", {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, 0},
      {"X tilted up (about Z)", {c, s, 0}, {-s, c, 0}, {0, 0, 1}, 2},
      {"Z tilted up (about X)", {1, 0, 0}, {0, c, -s}, {0, s, c}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The chosen axis is kept from run to run, so each row has to mount afresh.
    ResetSceneStateForTesting();
    SetDiagnosticsRootForTesting(root_.path());
    Pose pose;
    pose.deck_x = row.x;
    pose.deck_y = row.y;
    pose.deck_z = row.z;
    Run(pose, 10.0);
    const VrBoardHeadingState state = CurrentVrBoardHeadingState();
    EXPECT_TRUE(state.riding);
    EXPECT_TRUE(state.mounted_valid);
    EXPECT_EQ(state.yaw_axis, row.axis);
    EXPECT_EQ(state.context, kSkater);
    EXPECT_EQ(state.deck_mesh, kDeckMesh);
    // Both flat axes: X points to +x (yaw 90 degrees); Z to +z (yaw 0).
    EXPECT_NEAR(state.mounted_yaw, row.axis == 0 ? 1.5707964f : 0.0f, 1e-5f);
  }
}

TEST_F(BoardHeadingProbeTest, KickStartThenSpinEscapeEachLogOnce) {
  qel::test::LogCapture log;
  Run(Pose{}, 10.0);
  Run(Lifted24(), 10.1);
  EXPECT_EQ(log.Count("VR board diag: KICK_START"), 1);
  EXPECT_TRUE(CurrentVrBoardHeadingState().kick_active);
  // The body turns 40 degrees: followed.
  body_heading = 0.7f;
  Run(Lifted24(), 10.2);
  EXPECT_EQ(log.Count("VR board diag: KICK_START"), 1);
  EXPECT_FALSE(CurrentVrBoardHeadingState().spin_override);
  EXPECT_EQ(log.Count("VR board diag: SPIN_ESCAPE"), 0);
  // 80 degrees off the deck: the hold lets go, once.
  body_heading = 1.4f;
  Run(Lifted24(), 10.3);
  // The same heading a second time: the escape stays in force but must not be logged again.
  Run(Lifted24(), 10.4);
  EXPECT_EQ(log.Count("VR board diag: SPIN_ESCAPE"), 1);
  EXPECT_TRUE(CurrentVrBoardHeadingState().spin_override);
  // Both feet back on: riding again, the kick and the escape cleared.
  Run(Pose{}, 10.5);
  EXPECT_FALSE(CurrentVrBoardHeadingState().kick_active);
  EXPECT_FALSE(CurrentVrBoardHeadingState().spin_override);
}

TEST_F(BoardHeadingProbeTest, NoFootForLongerThanTheLimitDismounts) {
  Run(Pose{}, 10.0);
  Run(NoFeet(), 10.3);
  EXPECT_TRUE(CurrentVrBoardHeadingState().riding);
  // The time counts from the last run with a foot on the deck, at 10.0. After 0.54 s the ride
  // still holds and after 0.56 s it is over; the run at 10.3 does not start the count again.
  Run(NoFeet(), 10.54);
  EXPECT_TRUE(CurrentVrBoardHeadingState().riding);
  Run(NoFeet(), 10.56);
  const VrBoardHeadingState state = CurrentVrBoardHeadingState();
  EXPECT_FALSE(state.riding);
  EXPECT_FALSE(state.mounted_valid);
  // On this flat deck riding uses axis 0, so a 2 shows that the axis was put back as well.
  EXPECT_EQ(state.yaw_axis, 2);
}

TEST_F(BoardHeadingProbeTest, AnotherSkaterOrDeckResetsTheHold) {
  struct Row {
    const char* name;
    std::uint32_t skater;
    std::uint32_t deck_mesh;
  } rows[] = {{"deck", kSkater, kOtherDeckMesh}, {"skater", kOtherSkater, kDeckMesh}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResetSceneStateForTesting();
    SetDiagnosticsRootForTesting(root_.path());
    Run(Pose{}, 10.0);
    Run(Lifted24(), 10.1);
    ASSERT_TRUE(CurrentVrBoardHeadingState().kick_active);
    // One foot stays lifted on purpose: with both feet on the deck the new pair would mount at
    // once, and the reset could not be seen in riding.
    Pose other = Lifted24();
    other.skater = row.skater;
    other.deck_mesh = row.deck_mesh;
    Run(other, 10.2);
    const VrBoardHeadingState state = CurrentVrBoardHeadingState();
    EXPECT_FALSE(state.riding);
    EXPECT_FALSE(state.kick_active);
    EXPECT_EQ(state.context, row.skater);
    EXPECT_EQ(state.deck_mesh, row.deck_mesh);
  }
}

TEST_F(BoardHeadingProbeTest, ADeletedCsvReturnsWithItsHeader) {
  Run(Pose{}, 10.0);
  Run(Lifted24(), 10.05);
  ASSERT_TRUE(std::filesystem::exists(Csv()));
  const std::string program = R"(
import csv, sys
rows = list(csv.reader(open(sys.argv[1], newline='')))
print(len(rows), rows[0][0], rows[0][-1], sorted(set(len(r) for r in rows)), rows[-1][1], rows[-1][6])
)";
  // The file is read by another process between runs, so a row must have reached the disk by the
  // time Run returns.
  auto read = [&] {
    const qel::test::ProcessResult result =
        qel::test::RunProcess("/usr/bin/python3", {"-c", program, Csv().string()});
    EXPECT_EQ(result.exit_code, 0) << result.output;
    return result.output;
  };
  // Header and two rows of 66 fields; the last row has one foot on.
  const std::string tail = " us m22 [66] " + std::to_string(kSkater) + " 1\n";
  EXPECT_EQ(read(), "3" + tail);
  // Removed while the probe is in use. The next run has to create the file anew with its header,
  // which gives two rows in all, and not a lone data row.
  std::filesystem::remove(Csv());
  Run(Lifted24(), 10.1);
  EXPECT_EQ(read(), "2" + tail);
  EXPECT_EQ(kBoardHeadingCsvFields, 66);
}

TEST_F(BoardHeadingProbeTest, TheFrontFootFollowsTheTravelAndIgnoresSmallDifferences) {
  qel::test::LogCapture log;
  // The board rolls along its Z axis at 1 unit/s; the feet's forward
  // offsets (foot 20, foot 24) per row.
  const float offsets[][2] = {{0.2f, -0.2f}, {0.2f, -0.2f}, {0.01f, -0.01f}, {-0.2f, 0.2f}};
  for (int i = 0; i < 4; ++i) {
    const float z = 0.01f * static_cast<float>(i);
    Pose pose;
    // The feet move along with the deck, 0.01 units in each 0.01 s step, so they stay on it and
    // only their offsets decide which one leads.
    pose.deck_pos = {0.0f, 0.0f, z};
    pose.foot20 = {0.0f, 0.1f, z + offsets[i][0]};
    pose.foot24 = {0.0f, 0.1f, z + offsets[i][1]};
    Run(pose, 10.0 + 0.01 * i);
  }
  const std::string program = R"(
import csv, sys
for r in csv.DictReader(open(sys.argv[1], newline='')):
    print(r['travel_valid'], r['travel_axis'], r['travel_sign'], r['front_foot'],
          r['front_foot_changed'], round(float(r['speed_units_s'])))
)";
  const qel::test::ProcessResult result =
      qel::test::RunProcess("/usr/bin/python3", {"-c", program, Csv().string()});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  // No travel on the first row; then foot 20 leads, a 0.02 difference
  // decides nothing, and foot 24 takes the lead.
  EXPECT_EQ(result.output, "0 -1 0 0 0 0\n1 2 1 20 0 1\n1 2 1 0 0 1\n1 2 1 24 1 1\n");
  // The change is judged against the last foot that led, not against the undecided row: 20, then
  // 0, then 24 is one change. The first lead, by foot 20, is not logged as one.
  EXPECT_EQ(log.Count("VR board diag: FRONT_FOOT_CHANGE front=24"), 1);
}

TEST_F(BoardHeadingProbeTest, MissingViewFeetOrDeckWriteNoRow) {
  qel::test::LogCapture log;
  FrameScene no_view = MakeScene(Pose{});
  no_view.vr_view_valid = false;
  // Called directly, because Run would build a scene of its own with a valid view.
  HoldVrKickStartYaw(no_view, 10.0);
  EXPECT_EQ(log.Count("VRBOARD_DIAG_STAGE no_vr_original_view items=3"), 1);
  Pose far_deck;
  // Both feet are 5 units to the side of the deck, so the skater is found but no deck belongs to
  // him.
  far_deck.foot20 = {5.0f, 0.1f, 0.2f};
  far_deck.foot24 = {5.0f, 0.1f, -0.2f};
  Run(far_deck, 11.0);
  EXPECT_EQ(log.Count("VRBOARD_DIAG_STAGE no_deck ctx="), 1);
  EXPECT_FALSE(std::filesystem::exists(Csv()));
}

}  // namespace
}  // namespace sorvane::native_scene
