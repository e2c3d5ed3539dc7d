// Board mappings: what each publication does to the epoch, the trusted
// relation, the owner and the capture; the publication at the end of a
// sample rebuild; the per-draw board and remap queries; and the age limit
// of the board heading sample.

#include "vr/body/board_mappings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "capture/guest/guarded_guest_read.h"
#include "fake_host.h"
#include "qel_test/guest_address_space.h"
#include "qel_test/log_capture.h"
#include "skater_rig.h"
#include "vr/body/board_ownership.h"
#include "vr/body/body_state.h"
#include "vr/body/bone_remap.h"
#include "vr/body/guest_pass.h"
#include "vr/body/skater_samples.h"

namespace sorvane::vr::body_ik {
namespace {

using test::FakeHost;

// Entities and models are plain numbers picked to be easy to find in the log, which prints an
// entity as eight hex digits: kSkater shows up as "entity=40040000".
constexpr std::uint32_t kSkater = 0x40040000;
constexpr std::uint32_t kNewSkater = 0x40050000;
constexpr std::uint32_t kBoardEntity = 0x50000000;
constexpr std::uint32_t kModelA = 0x50000100;
constexpr std::uint32_t kModelB = 0x50000200;
constexpr std::uint32_t kModelPartial = 0x50000300;
constexpr std::uint64_t kLayout = 0x1234;

// One mapping with slot j on part parts[j], driven by source first + j.
BoardMapping Mapping(const std::vector<std::uint8_t>& parts, std::uint16_t first,
                     std::uint32_t entity = kBoardEntity) {
  // Slots past parts.size() keep their defaults. Mapping({1, 2, 3, 4, 5, 6}, 160) gives slot 0
  // part 1 from source 160 and slot 5 part 6 from source 165. The list must fit the mapping's
  // arrays, because the loop does not check.
  BoardMapping m;
  m.entity = entity;
  m.slot_count = static_cast<std::uint32_t>(parts.size());
  for (std::size_t j = 0; j < parts.size(); ++j) {
    m.part[j] = parts[j];
    m.source_palette_index[j] = static_cast<std::uint16_t>(first + j);
  }
  return m;
}

// Sets A and B both cover parts 0 to 6 but differ in model and source range, so publishing one
// over the other counts as a different board.
const BoardMappingMap kSetA = {{kModelA, Mapping({0, 1, 2, 3, 4, 5, 6}, 140)}};
const BoardMappingMap kSetB = {{kModelB, Mapping({0, 1, 2, 3, 4, 5, 6}, 150)}};
// Part 0 is absent, which makes this set incomplete: bits 1 to 6 add up to 0x7E, the coverage
// value one of the log lines below expects.
const BoardMappingMap kPartial = {{kModelPartial, Mapping({1, 2, 3, 4, 5, 6}, 160)}};

// Every matrix gets the same x in element 12, so grips built from different values can be told
// apart.
BoardGrip Grip(float x) {
  BoardGrip grip;
  grip.fill(kIdentityMatrix);
  for (Matrix& m : grip) m.m[12] = x;
  return grip;
}

// The ownership state outlives a test, so it is reset on both sides of each one. fake_ is built
// before SetUp and destroyed after TearDown, so both resets run while the host exists.
class BoardMappingsTest : public testing::Test {
 protected:
  void SetUp() override { ResetBodyStateForTesting(); }
  void TearDown() override { ResetBodyStateForTesting(); }

  // The mutex is held only for the edit itself, so a publication that follows starts with it free.
  static void Edit(const std::function<void(BoardOwnershipState&)>& edit) {
    std::lock_guard lock(BoardOwnershipMutex());
    edit(BoardOwnership());
  }
  FakeHost fake_;
};

// Owner and trusted relation name the same skater, hand and grip, and the capture is held.
// carry_allowed is left alone, so rows that need the gate open set it themselves.
void CarriedAndTrusted(BoardOwnershipState& s) {
  s.mode = BoardOwnerMode::Carry;
  s.owner_entity = kSkater;
  s.owner_hand = 12;
  s.owner_grip = Grip(0.5f);
  s.owner_grip_valid = true;
  s.trusted = true;
  s.trusted_entity = kSkater;
  s.trusted_hand = 12;
  s.trusted_grip = Grip(0.5f);
  s.trusted_grip_valid = true;
  s.held = true;
  s.held_hand = 12;
  // A nonzero marker: after a publication, 77 means the capture time survived and 0 means it was
  // cleared.
  s.capture_time_ns = 77;
}

TEST_F(BoardMappingsTest, PublicationSettlesEpochTrustOwnerAndCapture) {
  struct Row {
    const char* name;
    const BoardMappingMap* old_set;  // published first for kSkater, null: none
    // Applied after old_set is published, so that first publication cannot disturb the prepared
    // owner, trust or capture.
    std::function<void(BoardOwnershipState&)> state;
    std::uint32_t entity;
    const BoardMappingMap* new_set;
    std::uint64_t epoch;
    std::size_t models;
    std::uint32_t trusted_entity;  // 0: the relation was cleared
    BoardOwnerMode mode;
    std::uint32_t owner_entity;
    std::uint64_t serial;
    bool capture_kept;
    const char* line;
  };
  const auto gate_open = [](BoardOwnershipState& s) {
    CarriedAndTrusted(s);
    s.carry_allowed = true;
  };
  // Partials merge: one model joins the one already there, giving two, and the epoch stays at 1. A
  // complete set replaces what was there, leaving one model. From a complete set, trust and carry
  // move to the new skater; from an empty or incomplete one they are cleared and the serial goes
  // from 1 to 2. For the same board and skater, only the gate decides whether the capture is kept.
  const Row rows[] = {
      {"first into an empty set", nullptr, CarriedAndTrusted, kSkater, &kSetA, 1, 1, 0,
       BoardOwnerMode::None, 0, 2, false,
       "VRBOARD mapping: entity=40040000 named_meshes=1 same_board=false "
       "same_layout_new_owner=0 preserve_grip=false"},
      {"partial merged into a complete set", &kSetA, gate_open, kSkater, &kPartial, 1, 2, kSkater,
       BoardOwnerMode::Carry, kSkater, 1, true,
       "VRBOARD mapping: transient/provisional partial maps=1 union=2 - preserving trusted "
       "board/carry"},
      {"partial of a new skater", &kSetA, CarriedAndTrusted, kNewSkater, &kPartial, 1, 2,
       kNewSkater, BoardOwnerMode::Carry, kNewSkater, 1, true,
       "VRBOARD mapping: new entity=40050000 published incomplete board; preserving "
       "ownership=2 serial=1 coverage=7E until full named hierarchy returns"},
      {"complete replaced by another complete", &kSetA, CarriedAndTrusted, kNewSkater, &kSetB, 2,
       1, kNewSkater, BoardOwnerMode::Carry, kNewSkater, 1, false,
       "VRBOARD mapping_epoch=2 entity=40050000 same_owner=0 same_layout_new_owner=1"},
      {"incomplete replaced by a complete", &kPartial, CarriedAndTrusted, kSkater, &kSetB, 2, 1, 0,
       BoardOwnerMode::None, 0, 2, false,
       "VRBOARD ownership cleared for genuine board/remap replacement serial=2"},
      {"same board held with the gate open", &kSetA, gate_open, kSkater, &kSetA, 1, 1, kSkater,
       BoardOwnerMode::Carry, kSkater, 1, true, "same_board=true same_layout_new_owner=0 "
                                                "preserve_grip=true"},
      {"same board held with the gate closed", &kSetA, CarriedAndTrusted, kSkater, &kSetA, 1, 1,
       kSkater, BoardOwnerMode::Carry, kSkater, 1, false, "same_board=true"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResetBodyStateForTesting();
    // The older layout key differs by one, so finding kLayout in the capture afterwards proves
    // that the second publication wrote it.
    if (row.old_set) PublishBoardMappings(kSkater, kLayout - 1, *row.old_set);
    Edit(row.state);
    // Capturing starts after the setup publication, so each expected line is counted for the
    // tested publication alone.
    qel::test::LogCapture log;
    PublishBoardMappings(row.entity, kLayout, *row.new_set);
    EXPECT_EQ(log.Count(row.line), 1);
    std::lock_guard lock(BoardOwnershipMutex());
    const BoardOwnershipState& s = BoardOwnership();
    EXPECT_EQ(s.mapping_epoch, row.epoch);
    EXPECT_EQ(s.board_mappings.size(), row.models);
    EXPECT_EQ(s.trusted, row.trusted_entity != 0);
    EXPECT_EQ(s.trusted_entity, row.trusted_entity);
    EXPECT_EQ(s.trusted_grip_valid, row.trusted_entity != 0);
    EXPECT_EQ(s.mode.load(), row.mode);
    EXPECT_EQ(s.owner_entity, row.owner_entity);
    EXPECT_EQ(s.owner_grip_valid.load(), row.mode == BoardOwnerMode::Carry);
    EXPECT_EQ(s.owner_serial, row.serial);
    EXPECT_EQ(s.held, row.capture_kept);
    EXPECT_EQ(s.capture_time_ns, row.capture_kept ? 77u : 0u);
    // Entity and layout of the capture follow the latest publication in every row, even where the
    // hold itself is dropped or a partial is merged.
    EXPECT_EQ(s.capture_entity, row.entity);
    EXPECT_EQ(s.capture_layout_key, kLayout);
  }
}

TEST_F(BoardMappingsTest, SampleRebuildPublishesItsBoardForTheLocalSkater) {
  native_scene::InstallGuardedReadHandler();
  qel::test::GuestAddressSpace guest;
  test::SkaterRig rig(guest);
  rig.AddStandardSkater();
  // All seven bones must end up as slots, including "Right_Wheelback", whose spelling differs in
  // case from "Left_WheelBack".
  const test::SkaterRig::Model board =
      rig.AddBoard({"Skateboard_Root", "Truck_Back", "Left_WheelBack", "Right_Wheelback",
                    "Truck_Front", "Left_WheelFront", "Right_WheelFront"});
  rig.Finish();
  {
    // BuildSamples runs with the sample mutex held. The scope releases it before the ownership
    // mutex is taken for the checks.
    std::lock_guard lock(SampleMutex());
    // The rebuild is given no skater as an argument; the capture entity checked below has to match
    // this one.
    GuestState().local_skater = kSkater;
    SampleStore().layout_key = kLayout;
    EmptySampleStore();
    ASSERT_TRUE(BuildSamples(rig.base(), rig.instances(), rig.count(), rig.source_tables()));
  }
  native_scene::UninstallGuardedReadHandler();
  std::lock_guard lock(BoardOwnershipMutex());
  const BoardOwnershipState& s = BoardOwnership();
  EXPECT_EQ(s.capture_entity, kSkater);
  EXPECT_EQ(s.capture_layout_key, kLayout);
  ASSERT_EQ(s.board_mappings.count(board.contexts[0]), 1u);
  EXPECT_EQ(s.board_mappings.at(board.contexts[0]).slot_count, 7u);
}

TEST_F(BoardMappingsTest, ABoardWithAnOwnerIsTheLocalSkatersOnlyWhileItIsCurrent) {
  constexpr std::uint32_t kOwned = 0x50000010;
  // The record carries kOwned as its entity, so a query for another entity cannot match through
  // the record itself.
  const BoardMappingMap set = {{kModelA, Mapping({0, 1, 2, 3, 4, 5, 6}, 140, kOwned)}};
  PublishBoardMappings(kSkater, kLayout, set);
  {
    auto hold = fake_.Lock();
    fake_.owners[kOwned] = kSkater;
    fake_.owners[kBoardEntity] = 0;  // known, but without an owner
  }
  BoardMapping out;
  EXPECT_TRUE(LookupBoardMapping(kOwned, kModelA, &out));
  EXPECT_FALSE(LookupBoardMapping(kOwned, kModelB, &out));
  // Without an owner the record's own entity decides.
  EXPECT_FALSE(LookupBoardMapping(kBoardEntity, kModelA, &out));
  // This entity is neither in the host's owner table nor in the record, so nothing ties it to the
  // mapping.
  EXPECT_FALSE(HasBoardMapping(0x50000020, kModelA));
  EXPECT_FALSE(LookupBoardMapping(0, kModelA, &out));
  EXPECT_FALSE(LookupBoardMapping(kOwned, kModelA, nullptr));

  PublishBoardMappings(kNewSkater, kLayout, set);  // same board, another skater
  // Cleared first, so that the entity found below can only come from this call. A false result
  // does not mean the output is untouched, so callers must go by the return value.
  out = BoardMapping{};
  EXPECT_FALSE(LookupBoardMapping(kOwned, kModelA, &out));
  EXPECT_EQ(out.entity, kOwned);  // copied all the same
  {
    auto hold = fake_.Lock();
    fake_.owners[kOwned] = kNewSkater;
  }
  EXPECT_TRUE(HasBoardMapping(kOwned, kModelA));
  // The same board published for another skater advances the epoch from 1 to 2, unlike a repeat
  // for the same skater, which leaves it at 1.
  EXPECT_EQ(GetBoardMappingEpoch(), 2u);
}

TEST_F(BoardMappingsTest, PartAndRemapQueries) {
  // Eight slots for seven parts: part 3 sits in slots 2 and 5, and the query below must return the
  // first of them, slot 2. The record's entity is kBoardEntity, so the queries match without an
  // owner being set.
  PublishBoardMappings(kSkater, kLayout,
                       {{kModelA, Mapping({0, 1, 3, 2, 4, 3, 5, 6}, 140)}});
  std::uint16_t slot = 99;
  {
    auto hold = fake_.Lock();
    fake_.calls.clear();
  }
  EXPECT_FALSE(FindBoardPartPaletteIndex(kBoardEntity, kModelA, 7, &slot));
  EXPECT_FALSE(FindBoardPartPaletteIndex(kBoardEntity, kModelA, -1, &slot));
  {
    auto hold = fake_.Lock();
    EXPECT_TRUE(fake_.calls.empty());  // no lookup for a part out of range
  }
  // The refused queries leave the output as it was.
  EXPECT_EQ(slot, 99);
  ASSERT_TRUE(FindBoardPartPaletteIndex(kBoardEntity, kModelA, 3, &slot));
  EXPECT_EQ(slot, 2);
  ASSERT_TRUE(FindBoardPartPaletteIndex(kBoardEntity, kModelA, 0, &slot));
  EXPECT_EQ(slot, 0);
  EXPECT_FALSE(FindBoardPartPaletteIndex(kBoardEntity, kModelA, 3, nullptr));

  // Remaps: the native group only, the same with one slot of 2, an index
  // past the palette, and a remap of a board draw.
  constexpr std::uint32_t kBody = 0x40040100;
  // The list fills slots 0 to 22: sources 0 and 1, then 17 to 31 in slots 2 to 16, then 78 to 83
  // in slots 17 to 22. That is why source 78 is found in slot 17 below.
  std::vector<std::uint16_t> native = {0, 1};
  for (std::uint16_t s = 17; s <= 31; ++s) native.push_back(s);
  for (std::uint16_t s = 78; s <= 83; ++s) native.push_back(s);
  BoneRemap native_only;
  std::copy(native.begin(), native.end(), native_only.source);
  BoneRemap with_two = native_only;
  // A single source outside the native group is enough to make the palette count as a skater body.
  with_two.source[60] = 2;
  BoneRemap past_palette;
  past_palette.source[0] = 600;
  HeadSlotMaskMap masks;
  BoneRemapMap remaps = {{RemapKey(kSkater, kBody), native_only},
                         {RemapKey(kSkater, kBody + 4), with_two},
                         {RemapKey(kSkater, kBody + 8), past_palette},
                         {RemapKey(kBoardEntity, kModelA), with_two}};
  SampleSourceSet sources;
  PublishSampleMaps(masks, remaps, sources);
  EXPECT_FALSE(IsSkaterBodyPalette(kSkater, kBody));
  EXPECT_TRUE(IsSkaterBodyPalette(kSkater, kBody + 4));
  EXPECT_FALSE(IsSkaterBodyPalette(kSkater, kBody + 8));
  // The same remap is accepted for kSkater above, so the refusal comes from the draw being a
  // board's, not from its contents.
  EXPECT_FALSE(IsSkaterBodyPalette(kBoardEntity, kModelA));
  EXPECT_FALSE(IsSkaterBodyPalette(kSkater, kBody + 12));

  ASSERT_TRUE(FindRemappedBoneSlot(kSkater, kBody + 4, 2, &slot));
  EXPECT_EQ(slot, 60);
  ASSERT_TRUE(FindRemappedBoneSlot(kSkater, kBody, 78, &slot));
  EXPECT_EQ(slot, 17);
  EXPECT_FALSE(FindRemappedBoneSlot(kSkater, kBody, 90, &slot));
  // Source 600 really is in slot 0 of this remap, yet the query refuses it because the index lies
  // past the palette.
  EXPECT_FALSE(FindRemappedBoneSlot(kSkater, kBody + 8, 600, &slot));
  EXPECT_FALSE(FindRemappedBoneSlot(kSkater, kBody, 0, nullptr));
}

TEST_F(BoardMappingsTest, HeadingSampleServesForAQuarterSecond) {
  float yaw = 9.0f;
  EXPECT_FALSE(GetRecentBoardHeadingYaw(&yaw));
  PublishBoardHeadingSample(1.25f);
  EXPECT_FALSE(GetRecentBoardHeadingYaw(nullptr));
  // Exactly 250 ms old still serves, so the limit is inclusive; the 10 ms added afterwards make
  // the sample too old.
  fake_.AdvanceNs(250'000'000);
  ASSERT_TRUE(GetRecentBoardHeadingYaw(&yaw));
  EXPECT_EQ(yaw, 1.25f);
  fake_.AdvanceNs(10'000'000);
  // Set back to 9 so that the check after the refused call shows that nothing was written.
  yaw = 9.0f;
  EXPECT_FALSE(GetRecentBoardHeadingYaw(&yaw));
  EXPECT_EQ(yaw, 9.0f);
  PublishBoardHeadingSample(std::nanf(""));
  EXPECT_FALSE(GetRecentBoardHeadingYaw(&yaw));
  PublishBoardHeadingSample(0.5f);
  // Moving the clock back one nanosecond puts the sample ahead of now. Its negative age must be
  // refused and not taken for a very recent one.
  fake_.AdvanceNs(-1);  // a sample from the future
  EXPECT_FALSE(GetRecentBoardHeadingYaw(&yaw));
}

}  // namespace
}  // namespace sorvane::vr::body_ik
