// The presentation-entity identity store: the BindConstants walk, class
// binds, add and remove, cloth-slot stamps, lookups, the statistics line,
// the settings, and feeding from several threads at once.

#include "capture/capture_state.h"
#include "capture/stores/entity_identity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "capture_state_fixture.h"
#include "entity_image.h"
#include "qel_test/expect_settings.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"

namespace sorvane::native_entity {
namespace {

using native_scene::test::ContextRange;
using native_scene::test::InstanceSpec;
using native_scene::test::kContextBase;
using native_scene::test::kMeshContextBytes;

// Checks the tables that trace a MeshContext back to its owning entity, feeding them from entities
// laid out in guest memory. A test builds entities in image_, loads the image, feeds walks, class
// binds, live counts or cloth-slot binds, then asks the lookups what was kept. Entity entries hold
// vtable, class and live count; a second table maps MeshContexts to owners; buffer stamps and
// counters sit beside them. Order matters: a walk reads loaded memory, and a class bind takes
// effect only once its entity has an entry.
constexpr std::uint32_t kVtable = 0x82001230;

class EntityIdentityTest : public native_scene::test::CaptureStateTest {
 protected:
  // An entity whose walk finds these instances.
  std::uint32_t Entity(const std::vector<InstanceSpec>& instances, std::uint32_t vtable = kVtable,
                       std::uint32_t words = 0) {
    // The headers go first because the entity stores their address. The word count moves both
    // fields the walk reads: the instance count sits at 0x14 + 4 * words and the array pointer at
    // 0x20 + 4 * words.
    const std::uint32_t array = native_scene::test::WriteInstanceHeaders(image_, instances);
    return native_scene::test::WriteEntity(image_, vtable, array,
                                           std::uint32_t(instances.size()), words);
  }
  // An entity of only the fields a walk reads: one instance array of one
  // header.
  std::uint32_t CompactEntity(std::uint32_t array) {
    const std::uint32_t entity = image_.Alloc(0x30);
    image_.Write32(entity, kVtable);
    // Count and array sit where a word count of 0 puts them. At 0x30 bytes each, the pruning test
    // can build more than 8192 of these.
    image_.Write32(entity + 0x14, 1);
    image_.Write32(entity + 0x20, array);
    return entity;
  }
  // Consecutive indices are adjacent in memory, so ContextRange(Context(2), 4) covers indices 2 to
  // 5.
  static std::uint32_t Context(std::uint32_t index) {
    return kContextBase + kMeshContextBytes * index;
  }
  // A miss comes back as 0, so one comparison checks both whether a MeshContext is known and who
  // owns it.
  static std::uint32_t OwnerOf(std::uint32_t context) {
    EntityIdentity identity;
    return LookupOwner(context, &identity) ? identity.owner : 0;
  }
  static EntityEntry EntryOf(std::uint32_t entity) {
    EntityEntry entry;
    // The live count of a real entry stops at 0, so -1 survives only when the entity has no entry.
    entry.live_count = -1;  // "no entry"
    EntityEntryForTesting(entity, entry);
    return entry;
  }
};

// A range counts only if it holds a whole number of 80-byte MeshContexts, from 1 to 64. A bad
// range is dropped whole, not shortened: 5200 bytes would be 65 MeshContexts and none of them is
// recorded, yet the valid range after it still is.
TEST_F(EntityIdentityTest, AWalkRecordsWholeContextRangesOf80To5120Bytes) {
  struct Range {
    std::uint32_t bytes;
    bool recorded;
  } ranges[] = {{5120, true}, {5200, false}, {40, false}, {100, false}, {80, true}, {0, false}};
  std::vector<InstanceSpec> instances;
  std::uint32_t first = kContextBase;
  for (const Range& range : ranges) {
    instances.push_back({first, first + range.bytes});
    // The step is larger than the longest range, so no range can claim the first MeshContext of
    // another.
    first += 0x10000;
  }
  // The first MeshContext fails the pointer rule: skipped too.
  instances.push_back({0x8000, 0x8000 + 80});
  // A word count of 3 puts the array pointer at 0x20 + 12 = 0x2C, where it is read back below.
  const std::uint32_t entity = Entity(instances, kVtable, 3);
  Load(image_);
  OnBindContexts(base(), entity);

  // The 5120-byte range gives 5120 / 80 = 64 and the 80-byte range gives 1.
  EXPECT_EQ(ContextCountForTesting(), 64u + 1u);
  first = kContextBase;
  for (const Range& range : ranges) {
    SCOPED_TRACE(range.bytes);
    EXPECT_EQ(OwnerOf(first), range.recorded ? entity : 0u);
    first += 0x10000;
  }
  // Index 63 is the last of the first range and index 64 is one past its end, so an off-by-one in
  // the walk shows here.
  EXPECT_EQ(OwnerOf(kContextBase + 63 * kMeshContextBytes), entity);
  EXPECT_EQ(OwnerOf(kContextBase + 64 * kMeshContextBytes), 0u);
  EntityIdentity identity;
  ASSERT_TRUE(LookupOwner(kContextBase + 5 * kMeshContextBytes, &identity));
  const std::uint32_t array = space_.Read32(entity + 0x20 + 4 * 3);
  EXPECT_EQ(identity.instance, array);  // the first header
  // The range at position 4 reports the fifth header: refused ranges before it do not shift the
  // instance address.
  ASSERT_TRUE(LookupOwner(kContextBase + 4 * 0x10000, &identity));
  EXPECT_EQ(identity.instance, array + 4 * native_scene::test::kInstanceHeaderBytes);
  EXPECT_EQ(EntryOf(entity).vtable, kVtable);
  EXPECT_EQ(internal::identity_counters().bind.load(), 1u);
}

TEST_F(EntityIdentityTest, AWalkNeedsItsWordArrayInstanceCountAndArray) {
  struct Case {
    const char* name;
    std::uint32_t words;
    std::uint32_t count;
    std::uint32_t array;  // 0: the real one
    bool recorded;
  } cases[] = {
      {"1024 words", 1024, 1, 0, true},   {"1025 words", 1025, 1, 0, false},
      {"32 instances", 0, 32, 0, true},   {"33 instances", 0, 33, 0, false},
      {"no instances", 0, 0, 0, false},   {"an array below 0x10000", 0, 1, 0xFFF0, false},
      {"a misaligned array", 0, 1, 2, false}, {"an array in a hole", 0, 1, 0x50000000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case reuses Context(0), so an owner recorded by an accepted case would otherwise make
    // the next refusal look like a success.
    native_scene::ResetCaptureStateForTesting();
    // The zero-count case still gets one valid header, so only the count can be the reason for its
    // refusal.
    std::vector<InstanceSpec> instances(std::max<std::uint32_t>(c.count, 1));
    for (std::uint32_t i = 0; i < instances.size(); ++i) instances[i] = ContextRange(Context(i), 1);
    const std::uint32_t entity = Entity(instances, kVtable, c.words);
    // Entity() wrote the size of the vector, which is 1 for the zero-count case; this puts the
    // count under test in its place.
    image_.Write32(entity + 0x14 + 4 * c.words, c.count);
    Load(image_);
    if (c.array != 0) {
      // The pointer is replaced in guest memory after the load, leaving the entity otherwise
      // complete, so only the address can cause the refusal.
      const std::uint32_t real = space_.Read32(entity + 0x20 + 4 * c.words);
      // 2 stands for the real array, misaligned.
      space_.Write32(entity + 0x20 + 4 * c.words, c.array == 2 ? real + 2 : c.array);
    }
    OnBindContexts(base(), entity);
    EXPECT_EQ(OwnerOf(Context(0)), c.recorded ? entity : 0u);
  }
  OnBindContexts(base(), 0x50000000);  // an entity in a hole
  OnBindContexts(base(), 0);
  // A walk that cannot read its entity leaves no empty entry behind.
  EXPECT_EQ(EntryOf(0x50000000).live_count, -1);
}

TEST_F(EntityIdentityTest, AFullWalkRecords2048ContextsAndTheListCutsAtItsLimit) {
  // 32 instances of 64 MeshContexts: the most a walk can find.
  std::vector<InstanceSpec> instances;
  for (std::uint32_t i = 0; i < 32; ++i) instances.push_back(ContextRange(Context(64 * i), 64));
  const std::uint32_t entity = Entity(instances);
  Load(image_);
  OnBindContexts(base(), entity);
  EXPECT_EQ(ContextCountForTesting(), 2048u);
  EXPECT_EQ(OwnerOf(Context(2047)), entity);

  // The cut itself, on a smaller list: the instance that does not fit is
  // cut, later ones are skipped.
  const std::uint32_t array = space_.Read32(entity + 0x20);
  internal::ContextPair pairs[100];
  // The first header fills pairs 0 to 63; the second has room for only 36 of its 64, which end at
  // pair 99. The other 30 headers add nothing, and the return value is the number written, not the
  // number found.
  ASSERT_EQ(internal::CollectContextPairs(base(), array, 32, pairs, 100), 100u);
  EXPECT_EQ(pairs[63].context, Context(63));
  EXPECT_EQ(pairs[64].context, Context(64));
  EXPECT_EQ(pairs[64].instance, array + native_scene::test::kInstanceHeaderBytes);
  EXPECT_EQ(pairs[99].context, Context(99));
}

// The two ranges overlap at indices 2 and 3. A walk takes over the MeshContexts it finds and
// leaves the others alone, so ownership changes per MeshContext and not per entity.
TEST_F(EntityIdentityTest, TheLaterWalkOwnsAContext) {
  const std::uint32_t first = Entity({ContextRange(Context(0), 4)});
  const std::uint32_t second = Entity({ContextRange(Context(2), 4)}, kVtable + 8);
  Load(image_);
  OnBindContexts(base(), first);
  OnBindContexts(base(), second);
  EXPECT_EQ(OwnerOf(Context(1)), first);
  EXPECT_EQ(OwnerOf(Context(2)), second);
  EXPECT_EQ(OwnerOf(Context(5)), second);
  // A repeated walk wins the overlap back, while index 5, outside its range, stays with the second
  // entity.
  OnBindContexts(base(), first);
  EXPECT_EQ(OwnerOf(Context(2)), first);
  EXPECT_EQ(OwnerOf(Context(5)), second);
}

TEST_F(EntityIdentityTest, AClassBindNeedsAnEntryAndIsLoggedOncePerPair) {
  qel::test::ScopedSetting log_on("sorvane_native_render_scene_entity_ident_log", "true");
  qel::test::LogCapture log;
  const std::uint32_t entity = Entity({ContextRange(Context(0), 1)});
  Load(image_);
  // With no walk yet there is no entry to hold the class: the bind is dropped, creates nothing and
  // logs nothing.
  OnBindClass(entity, EntityClass::kSkater);
  EXPECT_EQ(EntryOf(entity).live_count, -1);
  EXPECT_EQ(log.Count("native-entity: class"), 0);

  OnBindContexts(base(), entity);
  OnBindClass(entity, EntityClass::kSkater);
  // The same class on the same entity again: the entry is unchanged and the log count below stays
  // at 1.
  OnBindClass(entity, EntityClass::kSkater);
  EXPECT_EQ(EntryOf(entity).class_kind, EntityClass::kSkater);
  EntityIdentity identity;
  ASSERT_TRUE(LookupOwner(Context(0), &identity));
  EXPECT_EQ(identity.class_kind, EntityClass::kSkater);
  const std::string line =
      "native-entity: class skater vtbl=82001230 entity=" + fmt::format("{:08X}", entity);
  EXPECT_EQ(log.Count(spdlog::level::info, line, "core"), 1);

  // At most 64 pairs are ever logged.
  for (std::uint32_t kind = 0; kind < 70; ++kind) {
    // The skater line took one of the 64 places, so kinds 10 to 72 take the other 63 and the last
    // seven, 73 to 79, print nothing.
    OnBindClass(entity, static_cast<EntityClass>(kind + 10));
  }
  EXPECT_EQ(log.Count("native-entity: class"), 64);
  EXPECT_EQ(log.Count("native-entity: class base vtbl"), 63);  // kinds above 5 print as base
}

TEST_F(EntityIdentityTest, AddAndRemoveKeepALiveCountOfAtLeastZero) {
  constexpr std::uint32_t kEntity = 0x40200000;  // never read
  OnUnbindContext(kEntity);
  EXPECT_EQ(EntryOf(kEntity).live_count, -1) << "a remove created an entry";
  CountBind(kEntity);
  EXPECT_EQ(EntryOf(kEntity).live_count, 1);
  OnUnbindContext(kEntity);
  EXPECT_EQ(EntryOf(kEntity).live_count, 0);
  // A surplus remove stops at 0. If it went to -1, the three binds that follow would give 2
  // instead of 3, and the entity would seem less used than it is.
  OnUnbindContext(kEntity);
  EXPECT_EQ(EntryOf(kEntity).live_count, 0);
  for (int i = 0; i < 3; ++i) CountBind(kEntity);
  OnUnbindContext(kEntity);
  EXPECT_EQ(EntryOf(kEntity).live_count, 2);
  CountBind(0);
  OnUnbindContext(0);
  EXPECT_EQ(EntryOf(0).live_count, -1);
  const internal::IdentityCounters& counters = internal::identity_counters();
  // Adds count 1 + 3 = 4, since the bind of entity 0 is ignored. Removes also count 4, because a
  // remove is counted even when it finds no entry or a live count already at 0.
  EXPECT_EQ(counters.add.load(), 4u);
  EXPECT_EQ(counters.rmv.load(), 4u);
}

TEST_F(EntityIdentityTest, LookupsAnswerFromTheContextTable) {
  EXPECT_FALSE(LookupOwner(0));
  const std::uint32_t entity = Entity({ContextRange(Context(0), 2)});
  Load(image_);
  OnBindContexts(base(), entity);
  EntityIdentity identity;
  // An arbitrary marker: it must survive the miss, so a caller's earlier value is not overwritten
  // by a failed lookup.
  identity.owner = 77;
  EXPECT_FALSE(LookupOwner(Context(2), &identity));
  EXPECT_EQ(identity.owner, 77u) << "a miss wrote the answer";
  ASSERT_TRUE(LookupOwner(Context(1), &identity));
  // A walk alone creates the entry with a live count of 0, which reads as not alive; CountBind is
  // what makes the owner alive.
  EXPECT_FALSE(identity.alive);
  CountBind(entity);
  ASSERT_TRUE(LookupOwner(Context(1), &identity));
  EXPECT_TRUE(identity.alive);
  EXPECT_TRUE(LookupOwner(Context(1)));
}

TEST_F(EntityIdentityTest, PruningDropsDeadEntitiesAndTheContextsOfDeadOwners) {
  // A dead entity whose MeshContext outlives its entry: with a live entity
  // and 8191 more dead ones (sharing one MeshContext) the entity table holds
  // 8193 entries, past 8192, and the next walk prunes every entry whose live
  // count is 0.
  const std::uint32_t owner = Entity({ContextRange(Context(0), 1)});
  const std::uint32_t shared =
      native_scene::test::WriteInstanceHeaders(image_, {ContextRange(Context(1), 1)});
  std::vector<std::uint32_t> others;
  for (int i = 0; i < 8192; ++i) others.push_back(CompactEntity(shared));
  const std::uint32_t alive = CompactEntity(shared);
  Load(image_);
  OnBindContexts(base(), owner);
  // A bind creates an entry without any walk, so the table holds two entries before the loop.
  CountBind(alive);
  // Stops one short: 2 + 8191 = 8193 entries. The last walk of this loop still finds 8192, which
  // is not past the limit, so nothing has been pruned when the owner is checked.
  for (std::size_t i = 0; i + 1 < others.size(); ++i) OnBindContexts(base(), others[i]);
  EXPECT_EQ(EntryOf(owner).live_count, 0);
  OnBindContexts(base(), others.back());
  EXPECT_EQ(EntryOf(owner).live_count, -1);
  EXPECT_EQ(EntryOf(others[5]).live_count, -1);
  // The entity whose walk triggered the pruning keeps its entry although its live count is 0 as
  // well.
  EXPECT_EQ(EntryOf(others.back()).live_count, 0);
  EXPECT_EQ(EntryOf(alive).live_count, 1);
  EntityIdentity identity;
  // Preset to the opposite of the expected answer, so the checks prove that a hit with no entity
  // entry writes the defaults and does not leave these fields alone.
  identity.alive = true;
  identity.class_kind = EntityClass::kCac;
  ASSERT_TRUE(LookupOwner(Context(0), &identity));
  EXPECT_EQ(identity.owner, owner);
  EXPECT_EQ(identity.class_kind, EntityClass::kBase);
  EXPECT_FALSE(identity.alive);

  // Past 16384 MeshContexts, a walk drops those whose owner is dead or gone.
  std::vector<std::uint32_t> walkers;
  for (std::uint32_t i = 0; i < 256; ++i) {
    walkers.push_back(CompactEntity(native_scene::test::WriteInstanceHeaders(
        image_, {ContextRange(Context(100 + 64 * i), 64)})));
  }
  // The walkers were written after the first load, so the image has to be loaded again before they
  // can be walked.
  Load(image_);
  for (std::uint32_t walker : walkers) OnBindContexts(base(), walker);
  // The last walker started from 2 + 255 * 64 = 16322 MeshContexts, below the limit, so the table
  // could grow to 16386 without a prune. The next walk is the first to find it too large.
  EXPECT_EQ(ContextCountForTesting(), 2u + 256u * 64u);
  CountBind(walkers[0]);
  OnBindContexts(base(), alive);
  // Left: the live walker's 64 and the one the live entity walked.
  EXPECT_EQ(ContextCountForTesting(), 65u);
  EXPECT_EQ(OwnerOf(Context(100)), walkers[0]);
  EXPECT_EQ(OwnerOf(Context(1)), alive);
  EXPECT_EQ(OwnerOf(Context(0)), 0u);
}

TEST_F(EntityIdentityTest, ClothSlotBindsStampTheirNonZeroBuffers) {
  const std::uint32_t entity = Entity({ContextRange(Context(0), 1)});
  native_scene::test::WriteClothSlot(image_, entity, 2, 1, 0x41000000, 0);
  native_scene::test::WriteClothSlot(image_, entity, 7, 1, 0x41000010, 0x41000020);
  Load(image_);
  // The fake clock runs in nanoseconds and the stamps in milliseconds, so the advance of 5'000'000
  // below shows up as 5.
  const std::int64_t now = FakeNow() / 1'000'000;
  ObserveBindSlot(base(), entity, 2);
  std::int64_t stamp = 0;
  EXPECT_TRUE(BindStampForTesting(0x41000000, stamp));
  EXPECT_EQ(stamp, now);
  // Slot 2 has a zero in its second buffer word; stamping it would make buffer 0 look bound.
  EXPECT_FALSE(BindStampForTesting(0, stamp));
  Advance(5'000'000);
  ObserveBindSlot(base(), entity, 7);
  EXPECT_TRUE(BindStampForTesting(0x41000010, stamp));
  EXPECT_EQ(stamp, now + 5);
  EXPECT_TRUE(BindStampForTesting(0x41000020, stamp));
  // Slot 8's words (+0x7D0, +0x7D4) would be a buffer pair: never stamped.
  space_.Write32(entity + 0x790 + 8 * 8, 0x41000030);
  // Slots 0 to 7 fill +0x790 to +0x7CF with 8 bytes each, so slot 8 is the first index past the
  // end.
  ObserveBindSlot(base(), entity, 8);
  EXPECT_FALSE(BindStampForTesting(0x41000030, stamp));
  ObserveBindSlot(base(), 0x50000000, 0);  // unreadable: nothing
}

TEST_F(EntityIdentityTest, TheStatisticsLineComesOnThe601stCallThenEvery600) {
  qel::test::ScopedSetting log_on("sorvane_native_render_scene_entity_ident_log", "true");
  qel::test::LogCapture log;
  const std::uint32_t entity = Entity({ContextRange(Context(0), 3)});
  Load(image_);
  OnBindContexts(base(), entity);
  CountBind(entity);
  // A bind without a walk: it raises both entity numbers in the line to 2 but leaves ctx at the
  // three walked MeshContexts.
  CountBind(0x40200000);
  // Raised by hand so that the third wserve number has a value to show, and a reset to see later.
  internal::identity_counters().wserve_refused.fetch_add(4);
  for (int call = 1; call <= 600; ++call) EmitStats();
  EXPECT_EQ(log.Count("native-entity: ident["), 0);
  EmitStats();  // the 601st
  ASSERT_EQ(log.Count("native-entity: ident["), 1);
  EXPECT_EQ(log.Count(spdlog::level::info,
                      "native-entity: ident[ents=2/2 ctx=3 bind=1 add=2 rmv=0 hit=0 miss=0 "
                      "lw_ovl=0 cls(b/lw/sk/co/cac/aux)=0/0/0/0/0/0 fade ok/div/bad=0/0/0 "
                      "w416 e/n/d=0/0/0 w352 e/n/d=0/0/0 ropa unmap=0 rfail=0 wserve=0/0/4 "
                      "wprim=0/0]",
                      "core"),
            1);
  for (int call = 602; call <= 1200; ++call) EmitStats();
  EXPECT_EQ(log.Count("native-entity: ident["), 1);
  EmitStats();  // the 1201st: the counters started again from 0
  // Only the event counters restart. The entity and MeshContext numbers describe the tables, which
  // printing does not touch.
  EXPECT_EQ(log.Count("native-entity: ident[ents=2/2 ctx=3 bind=0 add=0"), 1);
  EXPECT_EQ(log.Count("wserve=0/0/0"), 1);

  // Either setting off: no call counts.
  {
    qel::test::ScopedSetting log_off("sorvane_native_render_scene_entity_ident_log", "false");
    for (int call = 0; call < 1200; ++call) EmitStats();
  }
  // The call counter is not among those reset, and calls made with the log setting off do not
  // advance it.
  EXPECT_EQ(internal::identity_counters().emit_calls.load(), 1201u);
}

TEST_F(EntityIdentityTest, FeedingStopsWhileTheStoreIsOffAndLookupsKeepAnswering) {
  const std::uint32_t entity = Entity({ContextRange(Context(0), 1)});
  const std::uint32_t later = Entity({ContextRange(Context(1), 1)});
  Load(image_);
  OnBindContexts(base(), entity);
  // Switched off only after the first walk, so there is stored data that the lookups can still
  // return.
  qel::test::ScopedSetting off("sorvane_native_render_scene_entity_ident", "false");
  OnBindContexts(base(), later);
  CountBind(entity);
  OnBindClass(entity, EntityClass::kCac);
  EXPECT_EQ(OwnerOf(Context(0)), entity);
  EXPECT_EQ(OwnerOf(Context(1)), 0u);
  // One check for each ignored feed: the live count was not raised, the class was not set, and the
  // bind counter still shows only the first walk.
  EXPECT_EQ(EntryOf(entity).live_count, 0);
  EXPECT_EQ(EntryOf(entity).class_kind, EntityClass::kBase);
  EXPECT_EQ(internal::identity_counters().bind.load(), 1u);
}

TEST(EntityIdentitySettings, FiveSettingsInOrderWithTheirTexts) {
  using qel::cvar::FlagType;
  // Names, defaults, texts and order are all spelled out, so a change to one of these settings has
  // to be made here too.
  qel::test::ExpectSettings({
      {"sorvane_native_render_scene_entity_ident", FlagType::kBool, "Sorvane", "true",
       qel::cvar::Lifecycle::kHotReload, std::nullopt, {},
       "Build the presentation-entity identity store (MeshContext -> owning entity, from the "
       "game's BindConstants walks). The store feeds the entity serve paths (fade serve, ROPA "
       "world serve, palette identity); off disables those consumers as well."},
      {"sorvane_native_render_scene_entity_ident_log", FlagType::kBool, "Sorvane", "false",
       qel::cvar::Lifecycle::kHotReload, std::nullopt, {},
       "Log identity-store diagnostics: the periodic ident[] stats line and rate-limited "
       "serve-path lines.",
       true},
      {"sorvane_native_render_scene_entity_ropa_world", FlagType::kBool, "Sorvane", "true",
       qel::cvar::Lifecycle::kHotReload, std::nullopt, {},
       "Serve a refused ROPA garment world matrix from the owner entity's m_MatLtoWTrans (+416) "
       "via the identity store, instead of leaving the item pending. Only activates where the "
       "draw-time bank read refused (foreign bank / post-shadow clobber / torn state); accepted "
       "bank reads are bit-exact equal to this field, so the accept path is unchanged. Off = "
       "refused captures stay pending (rescue/fixup paths)."},
      {"sorvane_native_render_scene_entity_fade_serve", FlagType::kBool, "Sorvane", "true",
       qel::cvar::Lifecycle::kHotReload, std::nullopt, {},
       "Serve skater-family character fade from the entity's own opacity field (+496, the exact "
       "value the game binds as the shader's alpha parameter) instead of the captured alpha "
       "row. Fixes spawn fade-ins rendered opaque when the row capture lags or fails. "
       "VorozeRerev entities keep the LW store's fade. Off = captured-row fade."},
      {"sorvane_native_render_scene_entity_ropa_world_primary", FlagType::kBool, "Sorvane",
       "true", qel::cvar::Lifecycle::kHotReload, std::nullopt, {},
       "Serve the ROPA garment world from the owner entity's m_MatLtoWTrans on ACCEPTED bank "
       "captures too (bank value kept as fallback and as a live bit-compare tripwire: wprim= in "
       "the ident[] line). Value-identical where the bank is healthy (observer-proven "
       "bit-exact) and keeps the garment on its own entity through every bank state. "
       "Lighting-row capture still follows the bank's own acceptance. Off = entity world only "
       "on bank refusal."},
  });
}

// Two guest threads feed walks, class binds, adds, removes and cloth binds
// of entities of their own while a third looks owners up and runs the serve
// paths: every answer names an owner that walked the MeshContext, and the
// tables end as the feeds left them.
TEST_F(EntityIdentityTest, TwoFeedingThreadsAndALookupThread) {
  constexpr int kFeeders = 2;
  constexpr std::uint32_t kEntitiesPerFeeder = 16;
  constexpr std::uint32_t kContextsPerEntity = 8;
  // 8 * 16 = 128 MeshContexts, not 256, because both feeders walk the same ones. With 32 entities
  // the tables stay far below their pruning limits, so an entry whose live count drops to 0
  // between rounds is not removed.
  constexpr std::uint32_t kContexts = kContextsPerEntity * kEntitiesPerFeeder;
  constexpr int kRounds = 100;
  std::vector<std::uint32_t> entities[kFeeders];
  for (int f = 0; f < kFeeders; ++f) {
    for (std::uint32_t e = 0; e < kEntitiesPerFeeder; ++e) {
      // Entity e of both feeders walks the same MeshContexts.
      const std::uint32_t entity =
          Entity({ContextRange(Context(kContextsPerEntity * e), kContextsPerEntity)});
      native_scene::test::WriteClothState(image_, entity, 1, 1);
      // Buffers are 8 bytes apart between feeders and 16 between entities, so each entity stamps a
      // buffer of its own. The lookup thread passes feeder 0's buffer, which is not the owner's
      // whenever feeder 1 walked last.
      native_scene::test::WriteClothSlot(image_, entity, 0, 1, 0x41000000 + 16 * e + 8 * f, 0);
      entities[f].push_back(entity);
    }
  }
  Load(image_);

  std::atomic<int> feeders_left{kFeeders};
  std::atomic<int> wrong_owners{0};
  std::atomic<int> answers{0};
  std::thread lookup([&] {
    // At least one pass after both feeders are done.
    for (bool last = false; !last;) {
      // Read before the pass, not after it: once this is 0, the whole pass that follows sees
      // finished tables.
      last = feeders_left.load() == 0;
      for (std::uint32_t i = 0; i < kContexts; ++i) {
        EntityIdentity identity;
        if (!LookupOwner(Context(i), &identity)) continue;
        ++answers;
        const std::uint32_t e = i / kContextsPerEntity;
        // Either feeder may have walked last, so both owners are right; an entity of another index
        // would mean a torn or misplaced record.
        if (identity.owner != entities[0][e] && identity.owner != entities[1][e]) {
          ++wrong_owners;
        }
        float world[12];
        // The result depends on the timing of the feeders, so it is not checked; the call is there
        // to run the serve path against concurrent writes.
        ServeRopaWorld(base(), Context(i), 0x41000000 + 16 * e, world);
        IsNotEntityTarget(base(), Context(i), 0x41000000 + 16 * e);
      }
    }
  });
  std::vector<std::thread> feeders;
  for (int f = 0; f < kFeeders; ++f) {
    feeders.emplace_back([&, f] {
      for (int round = 0; round < kRounds; ++round) {
        for (std::uint32_t entity : entities[f]) {
          // Each round adds and removes once, so the live count is back at 0 after it. The entry
          // exists from here on, which the class bind below needs.
          CountBind(entity);
          OnBindContexts(base(), entity);
          OnBindClass(entity, f == 0 ? EntityClass::kSkater : EntityClass::kCac);
          ObserveBindSlot(base(), entity, 0);
          OnUnbindContext(entity);
        }
      }
      // One extra bind leaves a live count of exactly 1. It comes before feeders_left drops, so
      // the lookup thread's last pass sees it.
      for (std::uint32_t entity : entities[f]) CountBind(entity);
      --feeders_left;
    });
  }
  for (std::thread& feeder : feeders) feeder.join();
  lookup.join();

  EXPECT_EQ(wrong_owners.load(), 0);
  // The last pass alone finds an owner for each of the 128 MeshContexts, whatever the earlier
  // passes caught.
  EXPECT_GE(answers.load(), int(kContexts));
  EXPECT_EQ(ContextCountForTesting(), kContexts);
  for (std::uint32_t i = 0; i < kContexts; ++i) {
    const std::uint32_t owner = OwnerOf(Context(i));
    const std::uint32_t e = i / kContextsPerEntity;
    EXPECT_TRUE(owner == entities[0][e] || owner == entities[1][e]) << i;
  }
  for (int f = 0; f < kFeeders; ++f) {
    for (std::uint32_t e = 0; e < kEntitiesPerFeeder; ++e) {
      const EntityEntry entry = EntryOf(entities[f][e]);
      // Unlike the MeshContexts, each entity is fed by one thread only, so its live count, class
      // and stamp have a single right value.
      EXPECT_EQ(entry.live_count, 1);
      EXPECT_EQ(entry.class_kind, f == 0 ? EntityClass::kSkater : EntityClass::kCac);
      std::int64_t stamp = 0;
      EXPECT_TRUE(BindStampForTesting(0x41000000 + 16 * e + 8 * f, stamp));
    }
  }
  const internal::IdentityCounters& counters = internal::identity_counters();
  // 2 * 16 * 100 = 3200 rounds of feeding. Adds come to 3232 with the 32 closing binds; a lost
  // update between the threads would make a total fall short.
  const std::uint32_t feeds = kFeeders * kEntitiesPerFeeder * kRounds;
  EXPECT_EQ(counters.bind.load(), feeds);
  EXPECT_EQ(counters.add.load(), feeds + kFeeders * kEntitiesPerFeeder);
  EXPECT_EQ(counters.rmv.load(), feeds);
}

}  // namespace
}  // namespace sorvane::native_entity
