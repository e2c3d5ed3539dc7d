// The local skater's samples built from the synthetic rig in guest memory:
// the samples, source bones and per-draw records of a standard skater,
// board detection, the sampling of large meshes and its bounds, and the
// guest pass's rebuilds and rebind.

#include "vr/body/body_state.h"
#include "vr/body/skater_samples.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "capture/guest/guarded_guest_read.h"
#include "fake_host.h"
#include "qel_test/guest_address_space.h"
#include "qel_test/log_capture.h"
#include "skater_rig.h"
#include "vr/body/bone_remap.h"
#include "vr/body/guest_pass.h"
#include "vr/body/local_skater.h"
#include "vr/body/render/render_frame.h"

namespace sorvane::vr::body_ik {
namespace {

using test::RigVertex;
using test::SkaterRig;

// A name's index here is also the part number that the board test expects: it drops entry 0 and
// then asserts part j + 1 for slot j, so reordering the list breaks it.
const std::vector<std::string> kBoardNames = {"Skateboard_Root", "Truck_Back",
                                              "Left_WheelBack",  "Right_Wheelback",
                                              "Truck_Front",     "Left_WheelFront",
                                              "Right_WheelFront"};

// The store and the body state are reached through free functions and outlive a test, so the
// fixture resets them before and after each one. Tests call Build first and take SampleMutex
// afterwards to read the result.
class SkaterSamplesTest : public testing::Test {
 protected:
  void SetUp() override {
    native_scene::InstallGuardedReadHandler();
    ResetBodyStateForTesting();
  }
  void TearDown() override {
    ResetBodyStateForTesting();
    native_scene::UninstallGuardedReadHandler();
  }
  // Holds the lock only while building and lets it go on return. Emptying the store first means
  // the counts a test checks come from this build alone.
  bool Build() {
    std::lock_guard lock(SampleMutex());
    EmptySampleStore();
    return BuildSamples(rig_.base(), rig_.instances(), rig_.count(), rig_.source_tables());
  }
  // Vertices of one bone (slot 0) with x = the vertex index.
  static std::vector<RigVertex> Line(std::uint32_t count) {
    std::vector<RigVertex> vertices;
    for (std::uint32_t v = 0; v < count; ++v) {
      // With x equal to the index, a sample's position tells which vertex was picked.
      vertices.push_back(SkaterRig::Vertex(static_cast<float>(v), 0, 0, 0, 255));
    }
    return vertices;
  }

  test::FakeHost fake_;
  qel::test::GuestAddressSpace guest_;
  // Constructed on guest_, so it must stay declared after it: members are initialized in
  // declaration order and destroyed in reverse.
  SkaterRig rig_{guest_};
};

TEST_F(SkaterSamplesTest, TheStandardSkaterGivesItsSamplesBonesAndDrawRecords) {
  rig_.AddStandardSkater();
  rig_.Finish();
  ASSERT_TRUE(Build());
  std::lock_guard lock(SampleMutex());
  const SkaterSampleStore& store = SampleStore();
  // An ASSERT, because the loop below indexes both lists by the store's size.
  ASSERT_EQ(store.samples.size(), rig_.samples().size());
  for (std::size_t i = 0; i < store.samples.size(); ++i) {
    SCOPED_TRACE(i);
    const SkinSample& got = store.samples[i];
    const SkinSample& want = rig_.samples()[i];
    for (int a = 0; a < 3; ++a) EXPECT_EQ(got.position[a], want.position[a]);
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(got.bone[k], want.bone[k]);
      EXPECT_EQ(got.weight[k], want.weight[k]);
    }
  }
  ASSERT_EQ(store.source_bone_count, 131u);
  for (std::uint32_t b = 0; b <= 130; ++b) EXPECT_EQ(store.source_bones[b], b);
  EXPECT_EQ(store.skeletons.size(), 2u);
  // The two values fit together: indices 0 to 50 are 51 entries.
  EXPECT_EQ(store.skeletons[1].used_count, 51u);
  EXPECT_EQ(store.skeletons[1].max_used, 50u);

  // An instance record is 40 bytes with its model pointer at +0 and its context key at +4, so +44
  // is the key of the second record.
  const std::uint32_t key = rig_.guest().Read32(rig_.instances() + 4);
  const std::uint32_t key2 = rig_.guest().Read32(rig_.instances() + 44);
  BoneRemap remap;
  ASSERT_TRUE(LookupBoneRemap(key, key, &remap));
  EXPECT_EQ(remap.left_hand_slot, 16);
  EXPECT_EQ(remap.right_hand_slot, 12);
  EXPECT_EQ(remap.source[79], 79);
  HeadSlotMask mask;
  EXPECT_TRUE(LookupHeadSlotMask(key, key, &mask));
  EXPECT_FALSE(mask.head_only);
  EXPECT_TRUE(LookupHeadSlotMask(key2, key2, &mask));
  EXPECT_TRUE(IsSkaterSampleSource(key));
  EXPECT_TRUE(IsSkaterSampleSource(key2));
}

TEST_F(SkaterSamplesTest, BoardModelsAreFoundByTheirBoneNames) {
  rig_.AddStandardSkater();
  // Without the root, slot j holds kBoardNames[j + 1].
  const std::vector<std::string> six(kBoardNames.begin() + 1, kBoardNames.end());
  // The six slots take source palette indices 140 to 145.
  const SkaterRig::Model board = rig_.AddBoard(six, 140);
  std::vector<std::string> seven = kBoardNames;
  // The list now differs from kBoardNames in the case of one letter, and the checks below expect
  // the model to be treated as a body. Its indices start at 150, clear of the board's, so
  // board_bone shows which model set a mark.
  seven[3] = "Right_WheelBack";  // the game's name has a small b
  const SkaterRig::Model body = rig_.AddBoard(seven, 150);
  rig_.Finish();
  ASSERT_TRUE(Build());
  std::lock_guard lock(SampleMutex());
  const SkaterSampleStore& store = SampleStore();
  ASSERT_EQ(store.boards.size(), 1u);
  const BoardMapping& mapping = store.boards.at(board.contexts[0]);
  EXPECT_EQ(mapping.entity, board.contexts[0]);
  ASSERT_EQ(mapping.slot_count, 6u);
  for (std::uint32_t j = 0; j < 6; ++j) {
    EXPECT_EQ(mapping.part[j], j + 1) << j;
    EXPECT_EQ(mapping.source_palette_index[j], 140 + j) << j;
    EXPECT_EQ(store.board_bone[140 + j], 1);
  }
  EXPECT_EQ(store.board_bone[150], 0);
  BoneRemap remap;
  // A model is either a board or a body: the board gets a mapping but no bone remap, the other
  // model a remap but no mapping.
  EXPECT_FALSE(LookupBoneRemap(board.contexts[0], board.contexts[0], &remap));
  EXPECT_TRUE(LookupBoneRemap(body.contexts[0], body.contexts[0], &remap));
}

TEST_F(SkaterSamplesTest, LargeMeshesAreSampledEvenlyAndTheStoreIsBounded) {
  // Six bones are the fewest with which a build succeeds, as the table in the next test shows.
  std::vector<std::uint32_t> sources = {0, 1, 2, 3, 4, 5};
  const std::uint32_t context = rig_.WriteContext({0}, Line(500));
  rig_.AddInstance(rig_.WriteModel(sources, {context}));
  rig_.Finish();
  ASSERT_TRUE(Build());
  {
    // The lock ends with this block because the second half of the test takes it again.
    std::lock_guard lock(SampleMutex());
    const std::vector<SkinSample>& samples = SampleStore().samples;
    ASSERT_EQ(samples.size(), 192u);
    for (std::uint32_t k = 0; k < 192; ++k) {
      // Integer division spreads 192 picks over indices 0 to 499 and includes both ends: k = 1
      // gives 499 / 191 = 2, and k = 191 gives 499.
      EXPECT_EQ(samples[k].position[0], static_cast<float>(k * 499 / 191)) << k;
    }
    EXPECT_EQ(samples[1].position[0], 2.0f);
    EXPECT_EQ(samples[191].position[0], 499.0f);
  }
  // The mend: large buffers do not overflow the index.
  EXPECT_EQ(SampleVertexIndex(191, 30'000'000, 192), 29'999'999u);
  // A single sample makes the divisor, samples - 1, zero, so this case needs its own answer.
  EXPECT_EQ(SampleVertexIndex(0, 1, 1), 0u);

  // Nine meshes of 192 vertices stop at 1600 samples.
  SkaterRig big(guest_);
  std::vector<std::uint32_t> parts;
  for (int t = 0; t < 9; ++t) parts.push_back(big.WriteContext({0}, Line(192)));
  big.AddInstance(big.WriteModel(sources, parts));
  big.Finish();
  std::lock_guard lock(SampleMutex());
  // Build would use rig_, so the steps are repeated here for big, under the lock already held.
  EmptySampleStore();
  // Reaching the bound is not a failure: the build still returns true and keeps what fits of the
  // 1728 candidates.
  EXPECT_TRUE(BuildSamples(big.base(), big.instances(), big.count(), big.source_tables()));
  EXPECT_EQ(SampleStore().samples.size(), kMaxSkinSamples);
  // Eight full meshes give 1536 samples, leaving 64 for the ninth. With 192 vertices for 192 picks
  // the index equals k, so the last one is vertex 63.
  EXPECT_EQ(SampleStore().samples.back().position[0], 63.0f);  // 1600 - 8·192 - 1
}

TEST_F(SkaterSamplesTest, TooFewBonesOrSamplesFailAndBadPartsAreSkipped) {
  // Each pair of rows sits on both sides of one minimum, 6 bones or 24 samples, while the other
  // quantity is large enough.
  const struct {
    const char* name;
    std::uint32_t bones;
    std::uint32_t vertices;
    bool ok;
  } kCases[] = {{"5 bones", 5, 100, false}, {"6 bones", 6, 100, true},
                {"23 samples", 6, 23, false}, {"24 samples", 6, 24, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh address space and an emptied store keep one row from helping the next to pass.
    qel::test::GuestAddressSpace guest;
    SkaterRig rig(guest);
    std::vector<std::uint32_t> sources;
    for (std::uint32_t b = 0; b < c.bones; ++b) sources.push_back(b);
    rig.AddInstance(rig.WriteModel(sources, {rig.WriteContext({0}, Line(c.vertices))}));
    rig.Finish();
    std::lock_guard lock(SampleMutex());
    EmptySampleStore();
    EXPECT_EQ(BuildSamples(rig.base(), rig.instances(), rig.count(), rig.source_tables()), c.ok);
  }

  // A part of 129 slots is skipped; an instance whose context key is not a
  // valid address adds samples but no per-draw records.
  std::vector<std::uint32_t> sources;
  for (std::uint32_t b = 0; b < 8; ++b) sources.push_back(b);
  std::vector<std::uint16_t> wide(129, 0);
  const std::uint32_t skipped = rig_.WriteContext(wide, Line(50));
  // The slots name seven of the eight sources, leaving out 6, yet the source bone count below is
  // 8.
  const std::uint32_t kept = rig_.WriteContext({0, 1, 2, 3, 4, 5, 7}, Line(30));
  // The key is not a multiple of 4. The lookups below try it as given and rounded down to
  // 0x40000000, so a record filed under either would be noticed.
  rig_.AddInstance(rig_.WriteModel(sources, {skipped, kept}), 0x40000002);
  rig_.Finish();
  ASSERT_TRUE(Build());
  std::lock_guard lock(SampleMutex());
  // The skipped part's 50 vertices would have made this 80.
  EXPECT_EQ(SampleStore().samples.size(), 30u);
  EXPECT_EQ(SampleStore().source_bone_count, 8u);
  BoneRemap remap;
  EXPECT_FALSE(LookupBoneRemap(0x40000000, kept, &remap));
  EXPECT_FALSE(LookupBoneRemap(0x40000002, kept, &remap));
  EXPECT_FALSE(IsSkaterSampleSource(0x40000002));
}

// The guest pass builds the samples once per skater and layout, and a new
// local skater rebinds the calibrations of the previous one once.
TEST_F(SkaterSamplesTest, ThePassRebuildsOnANewLayoutAndRebindsOnANewSkater) {
  qel::test::LogCapture log;
  rig_.AddStandardSkater();
  rig_.Finish();
  constexpr std::uint32_t kA = 0x40E00000;
  constexpr std::uint32_t kB = 0x40E10000;
  for (std::uint32_t e : {kA, kB}) test::WriteGuestMatrix(guest_, e + 352, kIdentityMatrix);
  // One 64-byte matrix for each of the 131 source bones.
  guest_.Commit(SkaterRig::kPalette, 64 * 131);
  std::vector<Matrix> palette(131, kIdentityMatrix);
  rig_.WritePalette(palette);
  fake_.snapshot.headValid = true;
  fake_.snapshot.gameCameraFresh = true;
  // Only the owner varies between calls, so a change in the log comes from the owner, the clock or
  // an edit to guest memory.
  auto pass = [&](std::uint32_t owner) {
    BeginBoneTransforms(guest_.base(), rig_.instances(), rig_.count(), SkaterRig::kPalette,
                        rig_.source_tables(), owner);
  };
  const std::string captured = "Sorvane VR body: captured " +
                               std::to_string(rig_.samples().size()) +
                               " weighted skater samples across 131 source bones";
  pass(kA);  // confirms A
  EXPECT_EQ(log.Count(captured), 0);
  pass(kA);
  pass(kA);
  // The third pass sees the same owner and layout and must not capture again.
  EXPECT_EQ(log.Count(captured), 1);
  EXPECT_EQ(GuestCounters().frame_fail, 0u);
  // The height 0.012 · 130 = 1.56 is held in thousandths.
  EXPECT_EQ(GuestDiagnostics().height.load(), 1560);  // bone 130 at 0.012·130

  // A changed model pointer is a new layout.
  const std::uint32_t model = guest_.Read32(rig_.instances() + 40);
  guest_.Write32(rig_.instances() + 40, model + 4);
  pass(kA);
  guest_.Write32(rig_.instances() + 40, model);
  pass(kA);
  // The pass with the shifted pointer and the one with it restored add one message of this exact
  // text between them.
  EXPECT_EQ(log.Count(captured), 2);
  // A new layout under the same owner rebuilds the samples but leaves the calibrations where they
  // are.
  EXPECT_EQ(log.Count("rebound persistent"), 0);
  EXPECT_TRUE(TakeRebindRequests().empty());

  // B replaces A once A is stale and switching is allowed.
  SetLocalSkaterSelectionSwitchAllowed(true);
  fake_.AdvanceNs(600'000'000);
  pass(kB);  // confirms B
  EXPECT_EQ(log.Count("rebound persistent"), 0);
  pass(kB);  // B's first accepted pass
  pass(kB);
  // Counted after a further pass of B, so a rebind repeated on every pass would fail here.
  EXPECT_EQ(log.Count(spdlog::level::warn,
                      "VRBODY_DLC rebound persistent neutral/startup calibration old=40E00000 "
                      "new=40E10000; first streamed pose will not become new neutral",
                      "core"),
            1);
  const auto requests = TakeRebindRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].old_entity, kA);
  EXPECT_EQ(requests[0].new_entity, kB);
  // B has the same instances and layout as A, so this third capture comes from the change of owner
  // alone.
  EXPECT_EQ(log.Count(captured), 3);
}


// The layout key follows every source-table entry that can be read, in a
// table wholly mapped and in one whose end lies on a page that is not.
TEST(InstanceLayoutKey, FollowsEveryReadableSourceTableEntry) {
  native_scene::InstallGuardedReadHandler();
  constexpr std::uint32_t kInstances = 0x41000000;
  constexpr std::uint32_t kModel = 0x41000100;
  constexpr std::uint32_t kTables = 0x41000200;
  constexpr std::uint16_t kBones = 40;
  struct Row {
    const char* name;
    std::uint32_t table;   // the source table's address
    std::uint32_t mapped;  // how many of its entries are on a mapped page
  };
  // The second table starts 100 bytes before 0x41020000: its 25 entries end exactly at the page
  // boundary, and the other 15 of the 40 the model claims lie on the unmapped page.
  const Row rows[] = {
      {"wholly mapped", 0x41010000, kBones},
      {"its end unmapped", 0x41020000 - 4 * 25, 25},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    qel::test::GuestAddressSpace guest;
    guest.Commit(kInstances, 0x1000);
    guest.Write32(kInstances, kModel);
    guest.Write16(kModel + 52, kBones);
    guest.Write32(kTables, row.table);
    guest.Commit(row.table, 4 * row.mapped);
    for (std::uint32_t j = 0; j < row.mapped; ++j) guest.Write32(row.table + 4 * j, 100 + j);
    const std::uint64_t key = ComputeInstanceLayoutKey(guest.base(), kInstances, 1, kTables);
    // Computing twice shows that the unreadable entries add nothing that varies between calls.
    EXPECT_EQ(ComputeInstanceLayoutKey(guest.base(), kInstances, 1, kTables), key);
    // First, middle and last readable entry: 0, 20 and 39 in the full table, 0, 12 and 24 in the
    // cut one. The last catches a reader that drops a whole block when its end is unmapped.
    for (std::uint32_t j : {0u, row.mapped / 2, row.mapped - 1}) {
      SCOPED_TRACE(j);
      guest.Write32(row.table + 4 * j, 7000 + j);
      EXPECT_NE(ComputeInstanceLayoutKey(guest.base(), kInstances, 1, kTables), key);
      guest.Write32(row.table + 4 * j, 100 + j);
      // Restoring the entry restores the key, so it depends on the contents and not on the writes
      // made.
      EXPECT_EQ(ComputeInstanceLayoutKey(guest.base(), kInstances, 1, kTables), key);
    }
  }
  native_scene::UninstallGuardedReadHandler();
}

}  // namespace
}  // namespace sorvane::vr::body_ik
