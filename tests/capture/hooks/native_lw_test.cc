// The VorozeRerev palette store: which entities and instances a snapshot
// records, the palette slices of the pieces, the freshness of the lookups,
// the rate meter under racing callers, and the setting.

#include "capture/capture_state.h"
#include "capture/hooks/native_lw.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "capture/guest/guest_value_reads.h"
#include "capture_state_fixture.h"
#include "lw_entity_image.h"
#include "qel_test/expect_settings.h"
#include "qel_test/scoped_setting.h"

namespace sorvane::native_lw {
namespace {

using native_scene::test::kContextBase;
using native_scene::test::kMeshContextBytes;
using native_scene::test::LwInstance;
using native_scene::test::LwRowValue;
using native_scene::test::WriteLwEntity;

// The fake time is advanced in nanoseconds, while the times in an entry count milliseconds: 50 *
// kMs raises them by 50.
constexpr std::int64_t kMs = 1'000'000;

class NativeLwTest : public native_scene::test::CaptureStateTest {
 protected:
  // The store outlives a single test, so it is emptied both before and after each one.
  void SetUp() override {
    CaptureStateTest::SetUp();
    native_scene::ResetCaptureStateForTesting();
  }
  void TearDown() override {
    native_scene::ResetCaptureStateForTesting();
    CaptureStateTest::TearDown();
  }
  static std::uint32_t Context(std::uint32_t index) {
    return kContextBase + kMeshContextBytes * index;
  }
  static LwEntitySnapshot EntryOf(std::uint32_t context) {
    LwEntitySnapshot entry;
    // The marker cannot be 0, because an entry that has a fade and an owner but no palette reports
    // 0 bones.
    entry.bone_count = 0xFFFFFFFF;  // "no entry"
    LwEntryForTesting(context, entry);
    return entry;
  }
  // Expects the entry's palette to be bones first .. first + count - 1 of
  // the instance rows written with `seed`.
  static void ExpectPalette(std::uint32_t context, std::uint32_t seed, std::uint32_t first,
                            std::uint32_t count) {
    // The entry is read once, so all the checks below look at the same snapshot.
    const LwEntitySnapshot entry = EntryOf(context);
    ASSERT_EQ(entry.bone_count, count);
    // A bone takes 12 floats. The size is asserted before the loop indexes the palette by 12 * b +
    // i.
    ASSERT_EQ(entry.palette.size(), 12u * count);
    for (std::uint32_t b = 0; b < count; ++b) {
      for (std::uint32_t i = 0; i < 12; ++i) {
        ASSERT_EQ(entry.palette[12 * b + i], LwRowValue(seed, first + b, i))
            << "bone " << b << " float " << i;
      }
    }
  }
};

// The accepted fades reach slightly past 0 and 1: -0.005 and 1.01 are stored, -0.011 and 1.02 are
// not. NaN is refused as well.
TEST_F(NativeLwTest, AnEntityIsSnapshottedOnlyWithAFadeInRange) {
  const struct {
    float fade;
    bool stored;
  } cases[] = {{1.02f, false},
               {-0.005f, true},
               {1.01f, true},
               {-0.011f, false},
               {std::numeric_limits<float>::quiet_NaN(), false},
               {0.5f, true}};
  std::uint32_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fade);
    // Each case gets two MeshContexts of its own, so an entry left by an earlier case cannot
    // satisfy a later lookup.
    const std::uint32_t entity = WriteLwEntity(image_, c.fade, {{Context(index), 2, {}}});
    Load(image_);
    SnapshotEntity(base(), entity);
    float fade = 0.0f;
    std::uint32_t owner = 0;
    EXPECT_EQ(LookupEntity(Context(index), &fade, &owner), c.stored);
    // The second MeshContext of the instance shares the outcome of the first. This call also
    // covers a lookup that asks for neither fade nor owner.
    EXPECT_EQ(LookupEntity(Context(index + 1)), c.stored);
    if (c.stored) {
      EXPECT_EQ(fade, c.fade);  // unclamped
      EXPECT_EQ(owner, entity);
    }
    index += 2;
  }
}

TEST_F(NativeLwTest, BadEntityFieldsEndTheSnapshot) {
  // Word count, instance count and instance array, each out of bounds.
  std::uint32_t array = 0;
  // The entity is otherwise valid, as are the next three before their single field is overwritten.
  // Each refusal thus comes from one cause.
  const std::uint32_t words = WriteLwEntity(image_, 1.0f, {{Context(0), 1, {}}}, 1025);
  const std::uint32_t none = WriteLwEntity(image_, 1.0f, {{Context(1), 1, {}}});
  image_.Write32(none + 0x14, 0);
  const std::uint32_t nine = WriteLwEntity(image_, 1.0f, {{Context(2), 1, {}}});
  // Eight instances are the most an entity may have, as the largest-tick test shows, so nine is
  // the first count too many.
  image_.Write32(nine + 0x14, 9);
  const std::uint32_t unaligned = WriteLwEntity(image_, 1.0f, {{Context(3), 1, {}}}, 0, &array);
  // An offset of 2 breaks the word alignment of the instance array's address while still pointing
  // into the array.
  image_.Write32(unaligned + 0x20, array + 2);
  Load(image_);
  // The last two values are no entities at all: a null address and one too low to be accepted.
  for (std::uint32_t entity : {words, none, nine, unaligned, 0u, 0xFFECu}) {
    SnapshotEntity(base(), entity);
  }
  // Starting from 99 makes the check fail if GetStats leaves the output unwritten.
  std::size_t entries = 99;
  GetStats(&entries, nullptr);
  EXPECT_EQ(entries, 0u);
}

TEST_F(NativeLwTest, PiecesTakeTheirSlicesOfTheInstancePalette) {
  // Five MeshContexts over three pieces of 20, 30 and 10 bones: offsets
  // base, base + 240 and base + 600 of the packed rows.
  const std::uint32_t entity =
      WriteLwEntity(image_, 0.75f, {{Context(100), 1, {5}}, {Context(0), 5, {20, 30, 10}}}, 7);
  Load(image_);
  SnapshotEntity(base(), entity);
  // The seed of an instance's rows is its position in the entity plus one: 1 for the instance at
  // Context(100), 2 for the one at Context(0).
  ExpectPalette(Context(100), 1, 0, 5);
  ExpectPalette(Context(0), 2, 0, 20);
  ExpectPalette(Context(1), 2, 20, 30);
  ExpectPalette(Context(2), 2, 50, 10);
  // Five MeshContexts share three pieces, so the last two have no slice. They still get an entry
  // with fade and owner, which is why the lookup succeeds with 0 bones.
  for (std::uint32_t j : {3u, 4u}) {
    EXPECT_EQ(EntryOf(Context(j)).bone_count, 0u);
    EXPECT_TRUE(LookupEntity(Context(j)));
  }
}

TEST_F(NativeLwTest, MeshContextsWithoutAPaletteKeepTheirEarlierOne) {
  // A mesh set of four pieces, then of three: the fourth MeshContext keeps
  // the palette and palette time of the first snapshot.
  std::uint32_t array = 0;
  const std::uint32_t entity =
      WriteLwEntity(image_, 1.0f, {{Context(0), 4, {2, 3, 4, 5}}}, 0, &array);
  Load(image_);
  SnapshotEntity(base(), entity);
  const LwEntitySnapshot before = EntryOf(Context(3));
  ASSERT_EQ(before.bone_count, 5u);
  // The second snapshot must happen at a later time, or a kept palette time could not be told from
  // a renewed one.
  Advance(50 * kMs);
  std::uint32_t mesh_set = 0;
  // The first word of the instance record holds the address of its mesh set.
  ASSERT_TRUE(native_scene::ReadGuestU32(base(), array, mesh_set));
  // The image is already loaded, so the change goes to the guest memory itself. Guest words are
  // big-endian, which puts the 3 into the half-word at +0x32.
  space_.Write32(mesh_set + 0x30, 3);  // the 16-bit piece count at +0x32
  SnapshotEntity(base(), entity);
  const LwEntitySnapshot after = EntryOf(Context(3));
  EXPECT_EQ(after.palette, before.palette);
  EXPECT_EQ(after.palette_time, before.palette_time);
  // The entry as a whole is refreshed although its palette is not: the two times age separately.
  // Context(2) still has a piece, so its palette time moves on too.
  EXPECT_EQ(after.refreshed, before.refreshed + 50);
  EXPECT_EQ(EntryOf(Context(2)).palette_time, before.palette_time + 50);
}

// One bad value rejects the palettes of the whole instance, not just of the piece concerned. With
// pieces of 50 and 47 the sum 97 exceeds 96, so even the first piece, which would fit, gets no
// bones. Fade and owner are stored regardless.
TEST_F(NativeLwTest, ImplausibleMeshSetsLeaveFadeAndOwnerOnly) {
  const struct {
    const char* name;
    LwInstance instance;
    std::uint32_t bones;  // of the first MeshContext; 0 for none
  } cases[] = {
      {"97 bones", {0, 2, {50, 47}}, 0},
      {"96 bones", {0, 2, {50, 46}}, 50},
      {"a 0-bone piece", {0, 2, {10, 0}}, 0},
      {"17 pieces", {0, 2, {1, 1}, 0x1000, 17}, 0},
      {"bound 0x510000", {0, 2, {10}, 0x510000}, 0},
      {"bound 0x50FFFF", {0, 2, {10}, 0x50FFFF}, 10},
  };
  std::uint32_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table leaves the first MeshContext at 0. The copy gets a fresh address for each case, so
    // entries of earlier cases do not interfere.
    LwInstance instance = c.instance;
    instance.first = Context(index);
    const std::uint32_t entity = WriteLwEntity(image_, 0.25f, {instance});
    Load(image_);
    SnapshotEntity(base(), entity);
    const LwEntitySnapshot entry = EntryOf(Context(index));
    EXPECT_EQ(entry.entity, entity);
    EXPECT_EQ(entry.fade, 0.25f);
    EXPECT_EQ(entry.bone_count, c.bones);
    index += 2;
  }
}

// A MeshContext takes 80 bytes, and an instance may span 1 to 64 of them. So 5120 bytes pass as
// 64, 5200 would be 65, 40 is no whole number and 0 is an empty range. The good instances after a
// bad one must still be recorded.
TEST_F(NativeLwTest, BadContextRangesSkipOnlyTheirInstance) {
  const struct {
    std::uint32_t bytes;
    bool recorded;
  } ranges[] = {{5120, true}, {5200, false}, {40, false}, {0, false}, {80, true}};
  std::vector<LwInstance> instances;
  // Starts 100 MeshContexts apart keep even the range of 65 clear of the next instance's first
  // one.
  for (std::size_t i = 0; i < std::size(ranges); ++i) {
    instances.push_back({Context(100 * std::uint32_t(i)), 1, {}});
  }
  std::uint32_t array = 0;
  const std::uint32_t entity = WriteLwEntity(image_, 1.0f, instances, 0, &array);
  for (std::size_t i = 0; i < std::size(ranges); ++i) {
    // Instance records are 40 bytes apart and hold the end address of their MeshContext range at
    // +8. It is replaced after the entity was written with a valid end.
    image_.Write32(array + 40 * std::uint32_t(i) + 8,
                   Context(100 * std::uint32_t(i)) + ranges[i].bytes);
  }
  Load(image_);
  SnapshotEntity(base(), entity);
  for (std::size_t i = 0; i < std::size(ranges); ++i) {
    SCOPED_TRACE(ranges[i].bytes);
    EXPECT_EQ(LookupEntity(Context(100 * std::uint32_t(i))), ranges[i].recorded);
  }
  // The 5120-byte range covers indices 0 to 63: its last MeshContext is recorded, the one after it
  // is not.
  EXPECT_TRUE(LookupEntity(Context(63)));
  EXPECT_FALSE(LookupEntity(Context(64)));
}

// Eight instances of 64 MeshContexts and 96 bones are the largest tick: 512
// MeshContexts and 9216 palette floats, all of them stored.
TEST_F(NativeLwTest, TheLargestTickFitsTheScratchExactly) {
  std::vector<LwInstance> instances;
  // The starts are 64 apart, so the instances tile indices 0 to 511 without overlap. Each has 40 +
  // 56 = 96 bones, which makes 8 * 96 * 12 = 9216 floats.
  for (std::uint32_t i = 0; i < 8; ++i) instances.push_back({Context(64 * i), 64, {40, 56}});
  const std::uint32_t entity = WriteLwEntity(image_, 1.0f, instances);
  Load(image_);
  SnapshotEntity(base(), entity);
  std::size_t entries = 0;
  GetStats(&entries, nullptr);
  EXPECT_EQ(entries, 512u);
  for (std::uint32_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    // Checking the contents of each instance, and not just the entry count, would reveal palettes
    // that overwrote one another in the shared scratch space.
    ExpectPalette(Context(64 * i), i + 1, 0, 40);
    ExpectPalette(Context(64 * i + 1), i + 1, 40, 56);
  }
}

// Two age limits apply, and both include their last millisecond. A palette is served up to 100 ms
// after its snapshot, fade and owner up to 500 ms.
TEST_F(NativeLwTest, LookupsServeOnlyFreshEntries) {
  const std::uint32_t entity = WriteLwEntity(image_, 1.0f, {{Context(0), 1, {4}}});
  Load(image_);
  SnapshotEntity(base(), entity);
  float palette[48] = {};
  // Four bones need 48 floats. A buffer that is too small yields 0 bones instead of a partial
  // copy.
  EXPECT_EQ(CopyPalette(Context(0), palette, 47), 0u);  // one float short
  EXPECT_EQ(CopyPalette(Context(0), nullptr, 48), 0u);
  EXPECT_EQ(CopyPalette(0, palette, 48), 0u);
  EXPECT_FALSE(LookupEntity(0));
  Advance(100 * kMs);
  ASSERT_EQ(CopyPalette(Context(0), palette, 48), 4u);
  // The last float of the buffer is float 11 of bone 3, so the whole palette was copied.
  EXPECT_EQ(palette[47], LwRowValue(1, 3, 11));
  Advance(1 * kMs);
  EXPECT_EQ(CopyPalette(Context(0), palette, 48), 0u);
  EXPECT_TRUE(LookupEntity(Context(0)));
  // 100 + 1 + 399 ms make exactly 500, the last age at which the entry is served.
  Advance(399 * kMs);
  EXPECT_TRUE(LookupEntity(Context(0)));
  Advance(1 * kMs);
  EXPECT_FALSE(LookupEntity(Context(0)));
}

// Switching the setting off stops the palette updates but not the snapshots. Four ticks of 34 ms
// make 136 ms, which is past the 100 ms of the palettes, while each tick renews fade and owner.
TEST_F(NativeLwTest, WithTheSettingOffPalettesAgeOut) {
  const std::uint32_t entity =
      WriteLwEntity(image_, 1.0f, {{Context(0), 2, {4, 6}}, {Context(10), 1, {3}}});
  Load(image_);
  SnapshotEntity(base(), entity);
  qel::test::ScopedSetting off("sorvane_native_render_scene_lw_palette", "false");
  // 96 bones of 12 floats, the largest palette an instance can have.
  float palette[1152];
  for (int tick = 0; tick < 4; ++tick) {
    Advance(34 * kMs);
    SnapshotEntity(base(), entity);
  }
  for (std::uint32_t context : {Context(0), Context(1), Context(10)}) {
    EXPECT_EQ(CopyPalette(context, palette, 1152), 0u);
    EXPECT_TRUE(LookupEntity(context));
  }
}

TEST_F(NativeLwTest, AFullStorePrunesEntriesNotRefreshedFor2000Ms) {
  // 17 entities of 512 MeshContexts each: 8704 entries.
  std::vector<std::uint32_t> entities;
  for (std::uint32_t e = 0; e < 17; ++e) {
    std::vector<LwInstance> instances;
    for (std::uint32_t i = 0; i < 8; ++i) instances.push_back({Context(512 * e + 64 * i), 64, {}});
    entities.push_back(WriteLwEntity(image_, 1.0f, instances));
  }
  const std::uint32_t late = WriteLwEntity(image_, 1.0f, {{Context(20000), 1, {}}});
  Load(image_);
  for (std::uint32_t entity : entities) SnapshotEntity(base(), entity);
  // Snapshotting the same entity again updates its 512 entries in place, so the count below stays
  // at 8704.
  SnapshotEntity(base(), entities[0]);
  std::size_t entries = 0;
  GetStats(&entries, nullptr);
  ASSERT_EQ(entries, 17u * 512);
  Advance(1000 * kMs);
  // This restarts the age of the first entity's entries at 1000 ms. The other 16 entities keep the
  // age of their first snapshot.
  SnapshotEntity(base(), entities[0]);  // refreshed: kept
  Advance(1000 * kMs);
  SnapshotEntity(base(), late);  // the others are 2000 ms old: kept
  GetStats(&entries, nullptr);
  EXPECT_EQ(entries, 17u * 512 + 1);
  Advance(1 * kMs);
  SnapshotEntity(base(), late);
  GetStats(&entries, nullptr);
  // At 2001 ms the 16 entities without a refresh are dropped. The 512 entries of the first entity,
  // 1001 ms old, and the late one remain.
  EXPECT_EQ(entries, 513u);
  LwEntitySnapshot entry;
  // The three lookups name one entry per group: the refreshed entity, the late one, and the first
  // index of an entity that was pruned.
  EXPECT_TRUE(LwEntryForTesting(Context(0), entry));
  EXPECT_TRUE(LwEntryForTesting(Context(20000), entry));
  EXPECT_FALSE(LwEntryForTesting(Context(512), entry));
}

// Four threads snapshot at once within one second, then again just past
// it: exactly one caller rolls the count over, so the two last-second
// counts add up to every call.
TEST_F(NativeLwTest, TheRateMeterRollsOverOncePerSecondUnderRacingCallers) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 200;
  std::vector<std::uint32_t> entities;
  for (int t = 0; t < kThreads; ++t) {
    entities.push_back(
        WriteLwEntity(image_, 1.0f, {{Context(8 * std::uint32_t(t)), 4, {3, 5}}}));
  }
  Load(image_);
  // This call counts too: it is the extra 1 in the sums further down.
  SnapshotEntity(base(), entities[0]);  // starts the running second
  std::uint32_t last = 99;
  GetStats(nullptr, &last);
  EXPECT_EQ(last, 0u);
  auto race = [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread index is captured by value, because the loop variable changes while the threads
      // are already running.
      threads.emplace_back([&, t] {
        float palette[1152];
        for (int i = 0; i < kCalls; ++i) {
          SnapshotEntity(base(), entities[t]);
          LookupEntity(Context(8 * std::uint32_t(t)));
          // The palette read belongs to the next thread's entity, so reads and writes of the same
          // entries overlap in time.
          CopyPalette(Context(8 * std::uint32_t((t + 1) % kThreads)), palette, 1152);
          GetStats(nullptr, nullptr);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  };
  race();
  GetStats(nullptr, &last);
  EXPECT_EQ(last, 0u);
  Advance(1000 * kMs);
  // The clock now stands a full second later for all four threads, so they compete to roll the
  // count over.
  race();
  std::uint32_t second = 0;
  GetStats(nullptr, &second);
  // The closed second holds the first call and the 800 of the first race. Calls of the second race
  // that were counted before the rollover may add to it, hence a lower bound.
  EXPECT_GE(second, 1u + kThreads * kCalls);
  Advance(1000 * kMs);
  // One more call after another second closes the running count. It is itself counted in the new
  // second and so is missing from the sum.
  SnapshotEntity(base(), entities[0]);
  std::uint32_t third = 0;
  GetStats(nullptr, &third);
  // A double rollover or a lost increment would break this sum: 1 + 2 * 4 * 200 = 1601.
  EXPECT_EQ(second + third, 1u + 2 * kThreads * kCalls);
  for (std::uint32_t j = 0; j < 4; ++j) EXPECT_TRUE(LookupEntity(Context(j))) << j;
  // Context(9) is the second MeshContext of the second thread's entity. Its piece follows one of 3
  // bones, so it holds bones 3 to 7 of the rows with seed 1.
  ExpectPalette(Context(9), 1, 3, 5);
}

TEST(NativeLwSettings, OneSettingWithItsText) {
  using qel::cvar::FlagType;
  qel::test::ExpectSettings({
      {"sorvane_native_render_scene_lw_palette", FlagType::kBool, "Sorvane", "true",
       qel::cvar::Lifecycle::kHotReload, std::nullopt, {},
       "Snapshot each VorozeRerev entity's OWN packed per-mesh palette "
       "(cModelInstance.m_matrices, written by the pack writer every sim tick) into the LW "
       "entity store, and substitute it for GUESSED ortho caster-bank palettes on edge-of-view "
       "vehicles (the mangle/transform class). Off = the caster heuristics alone."},
  });
}

}  // namespace
}  // namespace sorvane::native_lw
