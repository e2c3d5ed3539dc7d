// The item repair over items whose vertices live in a guest address space,
// with the scene frame number stepped by hand.

#include "scene/frame/item_repair.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "capture/capture_state.h"
#include "capture/recording/capture_store.h"
#include "capture/recording/char_lighting.h"
#include "capture/hooks/scene_switch.h"
#include "capture/recording/render_state_notes.h"
#include "capture_state_fixture.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/temp_dir.h"
#include "scene/frame/scene_state.h"
#include "scene/skinned_samples.h"
#include "skinned_test_item.h"

namespace sorvane::native_scene {
namespace {

// Feeds hand-built draw items through RepairItems, ServeFades and StretchGuard, and checks what is
// published, emptied or filled in. A test usually publishes a good item at one frame to fill the
// caches, then runs a damaged, pending or absent one some frames later, so the distance between
// the two frame numbers decides the outcome. The caches live in global scene and capture state,
// which the fixture resets around each test and some tests reset between cases. Entity and owner
// lookups go to fakes with static switches, and the vertices are read from guest memory that the
// fixture commits.
constexpr std::uint32_t kVertices = 0x40020000;
constexpr std::uint32_t kContext = 0x40030000;
constexpr std::uint32_t kHolder = 0x40031000;

// One bone is 12 floats, three rows of four with the translation last in each row, so the ones sit
// at 0, 5 and 10.
const std::vector<float> kIdentityBone = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
// Scaled by 10: six vertices within the unit box skin to a spread of 28.3,
// above max(2 + 3.46, 6 x 3.46).
const std::vector<float> kTearingBone = {10, 0, 0, 0, 0, 10, 0, 0, 0, 0, 10, 0};

// Fade and entity are written whatever `alive` says; only the return value tells whether the
// entity still exists.
struct LwFake {
  static inline bool alive = true;
  static bool Lookup(std::uint32_t, float* fade, std::uint32_t* entity) {
    if (fade) *fade = 0.5f;
    if (entity) *entity = 0x50000000;
    return alive;
  }
};
// Static switches let a test change the owner's answers between two runs without installing the
// services again.
struct OwnerFake {
  static inline bool dropped = false;
  static inline std::uint32_t bones = 0;
  static bool NotTarget(const std::uint8_t*, std::uint32_t, std::uint32_t) { return dropped; }
  // Capacity counts bones here, not floats. Each bone is a doubled identity, so palette[12], the
  // first float of bone 1, is 2.0 and cannot be mistaken for a cached identity palette. The return
  // value is `bones` even if fewer fitted.
  static std::uint32_t Palette(const std::uint8_t*, std::uint32_t, float* palette,
                               std::uint32_t capacity) {
    for (std::uint32_t i = 0; i < bones && i < capacity; ++i) {
      for (int k = 0; k < 12; ++k) palette[12 * i + k] = kIdentityBone[k] * 2.0f;
    }
    return bones;
  }
};

// Keeps the global caches and the fakes' statics from leaking between tests. Helpers build items
// that differ from each other only in what a test cares about, and Run passes them through the
// repair at a chosen frame.
class ItemRepairTest : public test::CaptureStateTest {
 protected:
  void SetUp() override {
    CaptureStateTest::SetUp();
    space_.Commit(kVertices, 0x1000);
    // 0x2000 bytes reach up to 0x40032000, so the holder at kContext + 0x1000 is backed too.
    space_.Commit(kContext, 0x2000);
    ResetSceneStateForTesting();
    ResetCaptureStateForTesting();
    ClearSkinnedSamples();
    // The fakes' switches are static and would otherwise keep the values the previous test left.
    LwFake::alive = true;
    OwnerFake::dropped = false;
    OwnerFake::bones = 0;
    SetRepairServicesForTesting({&LwFake::Lookup, &OwnerFake::NotTarget, &OwnerFake::Palette});
  }
  void TearDown() override {
    ResetSceneStateForTesting();
    ResetCaptureStateForTesting();
    ClearSkinnedSamples();
    CaptureStateTest::TearDown();
  }

  // A skinned item of six vertices on bone 0 within the unit box, drawn.
  DrawItem Skinned(std::uint32_t mesh, std::uint32_t ctx, const std::vector<float>& bones) {
    // Every call writes the same six vertices to kVertices, so items share their geometry and only
    // the palette decides coherence. With the identity bone the widest pair, (-1,-1) to (1,1), is
    // 2.83 apart, well under the limit.
    DrawItem item = test::WriteSkinnedItem(
        space_, kVertices,
        {{-1, -1, 0, 0}, {-0.5f, 0, 0, 0}, {0, 0.5f, 0, 0}, {0.5f, 1, 0, 0}, {1, 1, 0, 0},
         {1, -1, 0, 0}},
        1.0f);
    item.mesh = mesh;
    item.ctx = ctx;
    item.bones = bones;
    item.draws = {DrawRange{4, 0, 0, 3}};
    return item;
  }
  // The context stays 0 unless a test sets one, so the cached garment palettes are found by mesh
  // in the tests that leave it.
  DrawItem Garment(std::uint32_t mesh, const std::vector<float>& bones) {
    DrawItem item = Skinned(mesh, 0, bones);
    item.ropa = 1;
    return item;
  }
  DrawItem Character(std::uint32_t mesh, std::uint32_t ctx, std::uint8_t fam = 3) {
    DrawItem item = Skinned(mesh, ctx, kIdentityBone);
    item.fam = fam;
    return item;
  }

  // Takes the items by value, so a test can feed the same item again at a later frame. Nothing is
  // reset here: what one run caches is what the next one repairs from. The base and frame set in
  // `input` by a caller are overwritten.
  std::vector<DrawItem> Run(std::uint64_t frame, std::vector<DrawItem> items,
                            RepairInput input = {}) {
    input.base = base();
    input.frame = frame;
    RepairItems(input, items);
    return items;
  }

  // Gives the first match, as a pointer into `items`; it dangles once that vector is gone, so a
  // result of Run must be stored before the item is read.
  static const DrawItem* Find(const std::vector<DrawItem>& items, std::uint32_t mesh) {
    for (const DrawItem& item : items) {
      if (item.mesh == mesh) return &item;
    }
    return nullptr;
  }
  static int CountMesh(const std::vector<DrawItem>& items, std::uint32_t mesh) {
    int n = 0;
    for (const DrawItem& item : items) n += item.mesh == mesh;
    return n;
  }
};

// Each limit is tested on both sides: a garment palette serves at an age of 30 frames and not at
// 31, a skinned one at 10 and not at 11. The length cases have an age of 1, so only the length can
// refuse them.
TEST_F(ItemRepairTest, AnIncoherentPaletteTakesOnlyAFreshCachedPaletteOfItsLength) {
  struct Case {
    const char* name;
    bool garment;
    // Frames between the coherent run at 100 and the torn one.
    std::uint64_t age;
    bool longer;  // the incoherent palette has two bones, the cached one
    bool rescued;
  } cases[] = {
      {"garment, 30 frames", true, 30, false, true},
      {"garment, 31 frames", true, 31, false, false},
      {"garment, other length", true, 1, true, false},
      {"skinned, 10 frames", false, 10, false, true},
      {"skinned, 11 frames", false, 11, false, false},
      {"skinned, other length", false, 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one mesh and context and the frame goes back to 100 each time, so entries of
    // the previous case must not remain. The reset also clears the counters, which is why the
    // final check sees a single count.
    ResetSceneStateForTesting();
    SetRepairServicesForTesting({&LwFake::Lookup, &OwnerFake::NotTarget, &OwnerFake::Palette});
    // With no live entity, the entity gap fill cannot take part in the result.
    LwFake::alive = false;
    const std::uint32_t mesh = 0x41000000;
    DrawItem good = c.garment ? Garment(mesh, kIdentityBone) : Character(mesh, kContext);
    std::vector<DrawItem> first = Run(100, {good});
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].dbg_src, 0);  // coherent: kept as it is

    DrawItem torn = good;
    torn.bones = kTearingBone;
    // 24 floats against the 12 in the cache.
    if (c.longer) torn.bones.insert(torn.bones.end(), kTearingBone.begin(), kTearingBone.end());
    const std::vector<DrawItem> out = Run(100 + c.age, {torn});
    const DrawItem* item = Find(out, mesh);
    ASSERT_NE(item, nullptr);
    if (c.rescued) {
      EXPECT_EQ(item->dbg_src, 6);
      EXPECT_EQ(item->bones, kIdentityBone);
      EXPECT_FALSE(item->draws.empty());
    } else {
      // An item that cannot be rescued stays in the list, but with neither draws nor bones.
      EXPECT_TRUE(item->draws.empty());
      EXPECT_TRUE(item->bones.empty());
    }
  }
  EXPECT_EQ(item_repair_stats().incoherent.load(), 1u);  // the last case's only
}

// Guards against a cache that stops accepting entries once it holds 512: the 600 meshes exceed
// that, and the newest must still be rescued.
TEST_F(ItemRepairTest, AFullGarmentCacheStillRescuesAfterManyMeshes) {
  // Otherwise the meshes of the frames just before would be added to the output and the size check
  // of one item would fail.
  qel::test::ScopedSetting no_dyn_fill("sorvane_native_render_scene_dyn_gap_fill", "false");
  // 600 garment meshes, one a frame: the cache keeps refreshing and
  // inserting by dropping the entries too old to rescue.
  for (std::uint32_t i = 0; i < 600; ++i) {
    Run(1 + i, {Garment(0x42000000 + 16 * i, kIdentityBone)});
  }
  EXPECT_LE(LastGoodGarmentEntriesForTesting(), 512u);
  // The last mesh inserted, at frame 600; at 605 its entry is 5 frames old.
  const std::uint32_t late = 0x42000000 + 16 * 599;
  const std::vector<DrawItem> out = Run(605, {Garment(late, kTearingBone)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].dbg_src, 6);
  EXPECT_FALSE(out[0].draws.empty());
  // An entry that was refreshed while the cache was full stays fresh.
  const std::uint32_t early = 0x42000000;
  // Refreshed at frames 700 to 739. At 745 the entry is 6 frames old by its last refresh but 45 by
  // its first, beyond the 30 allowed, so the rescue succeeds only if refreshes are stored.
  for (std::uint32_t f = 0; f < 40; ++f) Run(700 + f, {Garment(early, kIdentityBone)});
  EXPECT_EQ(Run(745, {Garment(early, kTearingBone)})[0].dbg_src, 6);
}

// A drawn character whose entity is alive is published again from the cache when one frame misses
// it, and the cached entry is discarded once the gap is longer or the entity is gone.
TEST_F(ItemRepairTest, AVorozeRerevEntityBridgesAGapOfOneFrameOnly) {
  // The dynamic gap fill would bridge the same gaps.
  qel::test::ScopedSetting no_dyn_fill("sorvane_native_render_scene_dyn_gap_fill", "false");
  const std::uint32_t mesh = 0x43000000;
  const DrawItem character = Character(mesh, kContext);
  Run(10, {character});
  // Missing one frame: republished from the cache.
  std::vector<DrawItem> out = Run(11, {});
  ASSERT_EQ(CountMesh(out, mesh), 1);
  EXPECT_EQ(Find(out, mesh)->dbg_src, 9);
  EXPECT_EQ(item_repair_stats().lw_gap_fills.load(), 1u);

  // Missing three frames (the gap fill of 11 does not refresh the cache).
  Run(20, {character});
  EXPECT_EQ(CountMesh(Run(23, {}), mesh), 0);
  // Its entry went: a frame later it is not bridged even while alive.
  LwFake::alive = true;
  EXPECT_EQ(Find(Run(24, {}), mesh), nullptr);

  // An entity the store no longer knows is dropped at once.
  Run(30, {character});
  LwFake::alive = false;
  // One frame missing, as at 11, where it was bridged; only the failed lookup differs.
  EXPECT_EQ(Find(Run(31, {}), mesh), nullptr);
  LwFake::alive = true;
  EXPECT_EQ(Find(Run(32, {}), mesh), nullptr);

  // The gap from 40 to 41 is the one bridged at 10 to 11, so the setting alone accounts for the
  // missing item.
  qel::test::ScopedSetting off("sorvane_native_render_scene_lw_gap_fill", "false");
  Run(40, {character});
  EXPECT_EQ(Find(Run(41, {}), mesh), nullptr);
}

// The sign of world[12] shows which capture was published: 5 for the main view, -5 for the caster.
TEST_F(ItemRepairTest, ACasterOnlyCaptureTakesTheLastMainViewCapture) {
  LwFake::alive = false;
  const std::uint32_t mesh = 0x44000000;
  DrawItem main_view = Character(mesh, kContext);
  main_view.world[12] = 5.0f;
  DrawItem caster = main_view;
  caster.caster = 1;
  caster.world[12] = -5.0f;

  Run(1, {main_view});
  std::vector<DrawItem> out = Run(2, {caster});  // the previous build's main view
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].caster, 0);
  EXPECT_EQ(out[0].world[12], 5.0f);

  Run(10, {main_view});
  // The dynamic gap fill is left on during these builds. Whatever it republishes must not count as
  // a main-view capture, or the caster at 13 would find a fresh one and be swapped.
  for (std::uint64_t f = 11; f <= 12; ++f) Run(f, {});  // two builds without it
  out = Run(13, {caster});  // three builds old: kept as captured
  ASSERT_EQ(CountMesh(out, mesh), 1);
  EXPECT_EQ(out[0].caster, 1);
  EXPECT_EQ(out[0].world[12], -5.0f);
  // Only the swap at frame 2 is counted.
  EXPECT_EQ(item_repair_stats().caster_swaps.load(), 1u);
}

// Fills do not renew the entry they come from: after the real item at frame 1, builds 2 and 3 are
// filled and 4 is not.
TEST_F(ItemRepairTest, ADynamicMeshIsFilledInForTwoBuildsAndItsGapIsLogged) {
  LwFake::alive = false;
  qel::test::LogCapture log;
  const std::uint32_t mesh = 0x45000000;
  const DrawItem garment = Garment(mesh, kIdentityBone);
  Run(1, {garment});
  EXPECT_EQ(CountMesh(Run(2, {}), mesh), 1);
  EXPECT_EQ(CountMesh(Run(3, {}), mesh), 1);
  EXPECT_EQ(CountMesh(Run(4, {}), mesh), 0);
  EXPECT_EQ(item_repair_stats().dyn_gap_fills.load(), 2u);
  Run(5, {garment});  // back after missing three builds
  // The gap is measured from the last real publish, not from the last fill: frames 2, 3 and 4 are
  // missing although two of them were filled.
  EXPECT_EQ(log.Count("native-scene: dyn publish GAP mesh=45000000 missing 3 frame(s)"), 1);

  // The garment was published at frame 5, so frame 6 would be filled if the setting were on.
  qel::test::ScopedSetting off("sorvane_native_render_scene_dyn_gap_fill", "false");
  EXPECT_EQ(CountMesh(Run(6, {}), mesh), 0);
}

// A pending item has no usable pose of its own. It is published with a cached pose that is recent
// enough, or left out.
TEST_F(ItemRepairTest, PendingItemsTakeFreshPosesOnly) {
  qel::test::ScopedSetting no_dyn_fill("sorvane_native_render_scene_dyn_gap_fill", "false");
  LwFake::alive = false;
  // Skinned: the last-good palette of the context within 10 frames.
  const std::uint32_t skinned_mesh = 0x46000000;
  Run(1, {Character(skinned_mesh, kContext)});
  DrawItem pending = Character(skinned_mesh, kContext);
  pending.pending = 1;
  pending.bones.clear();
  RepairInput input;
  // The input holds the address of the local item, so `pending` must outlive the run.
  input.pending_skinned = {{kContext, &pending}};
  // Frame 11 is exactly 10 after the palette was cached, the last age at which it still serves.
  std::vector<DrawItem> out = Run(11, {}, input);
  ASSERT_EQ(CountMesh(out, skinned_mesh), 1);
  EXPECT_EQ(out[0].dbg_src, 3);
  EXPECT_EQ(out[0].pending, 0);
  EXPECT_EQ(out[0].bones, kIdentityBone);

  // Unskinned: the capture's pose cache, same mesh, within 600 frames.
  const std::uint32_t rigid_ctx = kContext + 0x100, rigid_mesh = 0x46100000;
  {
    CaptureStore& store = GetCaptureStore();
    // The braces release the store's mutex before the runs below, which take their pose from this
    // cache.
    std::lock_guard lock(store.mutex);
    WorldCacheEntry entry;
    entry.mesh = rigid_mesh;
    entry.world[0] = entry.world[5] = entry.world[10] = entry.world[15] = 1.0f;
    // A translation the pending item does not have, so finding 7 in the output proves that the
    // pose came from the cache.
    entry.world[13] = 7.0f;
    entry.scene_frame = 1000;
    store.world_by_context[rigid_ctx] = entry;
  }
  DrawItem rigid;
  rigid.ctx = rigid_ctx;
  rigid.mesh = rigid_mesh;
  rigid.pending = 1;
  rigid.draws = {DrawRange{4, 0, 0, 3}};
  DrawItem other_mesh = rigid;
  // Same context, other mesh. Its case runs at an age of 1 frame, so only the mesh can be the
  // reason for refusing the pose.
  other_mesh.mesh = rigid_mesh + 16;
  struct Case {
    const char* name;
    const DrawItem* item;
    std::uint64_t frame;
    bool published;
  } cases[] = {
      {"600 frames", &rigid, 1600, true},
      {"601 frames", &rigid, 1601, false},
      {"another mesh", &other_mesh, 1001, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RepairInput rigid_input;
    rigid_input.pending_rigid = {{rigid_ctx, c.item}};
    out = Run(c.frame, {}, rigid_input);
    ASSERT_EQ(out.size(), c.published ? 1u : 0u);
    if (c.published) {
      EXPECT_EQ(out[0].dbg_src, 12);
      EXPECT_EQ(out[0].pending, 0);
      EXPECT_EQ(out[0].world[13], 7.0f);
    }
  }
}

// Runs the same repairs twice, with two items and then with 41, to show that the number and
// position of world items around the characters change nothing.
TEST_F(ItemRepairTest, AmongStaticItemsTheRepairsActAsOnTheCharactersAlone) {
  qel::test::ScopedSetting no_dyn_fill("sorvane_native_render_scene_dyn_gap_fill", "false");
  LwFake::alive = false;
  // Row 14 must have a positive second value for the rows to count as valid; the tag in row 0 then
  // tells whose rows an item ended up with.
  const auto with_rows = [](DrawItem item, float tag) {
    item.char_lighting[14][1] = 2.0f;
    item.char_lighting[0][0] = tag;
    return item;
  };
  const std::uint32_t resolved_mesh = 0x4D000000, blocked_mesh = 0x4D100000;
  const std::uint32_t resolved_ctx = kContext, blocked_ctx = kContext + 0x40;
  // Plain world items, one of them under the blocked item's context.
  std::vector<DrawItem> statics;
  for (std::uint32_t i = 0; i < 40; ++i) {
    DrawItem item;
    // Item 17 shares the blocked item's context, which counts as published although the mesh is
    // another one.
    item.ctx = i == 17 ? blocked_ctx : kContext + 0x1000 + 0x10 * i;
    item.mesh = 0x4E000000 + 0x10 * i;
    item.world[0] = item.world[5] = item.world[10] = item.world[15] = 1.0f;
    item.world[12] = float(i);
    item.draws = {DrawRange{4, 0, 0, 3}};
    statics.push_back(item);
  }
  DrawItem drawn = Character(0x4D200000, kContext + 0x80, 1);
  for (const bool among_statics : {false, true}) {
    SCOPED_TRACE(among_statics ? "among static items" : "characters alone");
    // The second pass must rebuild the caches at frame 1 rather than profit from those of the
    // first.
    ResetSceneStateForTesting();
    // The last good palettes and rows of both pending contexts.
    Run(1, {with_rows(Character(resolved_mesh, resolved_ctx), 7.0f),
            with_rows(Character(blocked_mesh, blocked_ctx), 8.0f), with_rows(drawn, 9.0f)});

    DrawItem resolved = Character(resolved_mesh, resolved_ctx);
    resolved.pending = 1;
    resolved.bones.clear();
    // Its cached palette is as fresh as that of `resolved`, so only the published context can keep
    // it out.
    DrawItem blocked = Character(blocked_mesh, blocked_ctx);
    blocked.pending = 1;
    blocked.bones.clear();
    RepairInput input;
    input.pending_skinned = {{resolved_ctx, &resolved}, {blocked_ctx, &blocked}};
    std::vector<DrawItem> items;
    if (among_statics) {
      items.insert(items.end(), statics.begin(), statics.begin() + 20);
      // The character lands at index 20, in the middle of the world items, so a repair that
      // assumed characters come first or last would show.
      items.push_back(drawn);
      items.insert(items.end(), statics.begin() + 20, statics.end());
    } else {
      items = {statics[17], drawn};  // the blocking context alone
    }
    const std::vector<DrawItem> out = Run(2, items, input);

    // The pending item of a published context stays out; the other takes
    // its last palette, and its rows from its instance, as published by the
    // repair itself.
    EXPECT_EQ(CountMesh(out, blocked_mesh), 0);
    ASSERT_EQ(CountMesh(out, resolved_mesh), 1);
    const DrawItem& r = *Find(out, resolved_mesh);
    EXPECT_EQ(r.dbg_src, 3);
    EXPECT_EQ(r.bones, kIdentityBone);
    EXPECT_EQ(r.char_lighting[0][0], 7.0f);
    EXPECT_EQ(r.char_lighting[14][1], 2.0f);
    // The drawn character takes its instance rows too.
    ASSERT_EQ(CountMesh(out, drawn.mesh), 1);
    EXPECT_EQ(Find(out, drawn.mesh)->char_lighting[0][0], 9.0f);
    // The world items pass unchanged and in order.
    ASSERT_EQ(out.size(), items.size() + 1);
    // The one extra item is the resolved pending one, appended after the input. The character at
    // its index is compared as well, but not its rows, which the repair fills in.
    for (std::size_t i = 0; i < items.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(out[i].ctx, items[i].ctx);
      EXPECT_EQ(out[i].mesh, items[i].mesh);
      EXPECT_EQ(out[i].fam, items[i].fam);
      EXPECT_EQ(out[i].world[12], items[i].world[12]);
      EXPECT_EQ(out[i].draws.size(), items[i].draws.size());
    }
  }
}

// The world of a deferred item is read from guest memory when the repair runs, and the item is
// dropped if the matrix is implausible.
TEST_F(ItemRepairTest, ADeferredWorldItemNeedsAPlausibleWorld) {
  // The context points at a holder at +0x30, and the holder has the 16 floats of the matrix at
  // +0xA0. Element 14, the 5 checked below, is therefore at kHolder + 0xD8.
  space_.Write32(kContext + 0x30, kHolder);
  const float world[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 3, 4, 5, 1};
  for (int i = 0; i < 16; ++i) WriteFloat(kHolder + 0xA0 + 4 * i, world[i]);
  DrawItem deferred;
  deferred.ctx = kContext;
  deferred.mesh = 0x47000000;
  RepairInput input;
  input.deferred_world = {{kContext, &deferred}};
  std::vector<DrawItem> out = Run(1, {}, input);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].world[14], 5.0f);

  WriteFloat(kHolder + 0xA0, 100.0f);  // an axis of length 100
  DrawItem implausible;
  implausible.ctx = kContext;
  implausible.mesh = 0x47000000;
  input.deferred_world = {{kContext, &implausible}};
  // The same mesh was published one frame earlier, so the empty result also shows that no gap fill
  // brings it back.
  EXPECT_TRUE(Run(2, {}, input).empty());
  EXPECT_EQ(item_repair_stats().deferred_dropped.load(), 1u);
}

// A garment its owner has dropped may only use the owner's palette. One that is still a target
// falls back to its own last good palette.
TEST_F(ItemRepairTest, ADroppedGarmentDrawsWithItsOwnersPaletteOrNotAtAll) {
  LwFake::alive = false;
  qel::test::LogCapture log;
  const std::uint32_t mesh = 0x48000000;
  // Starts without bones and marked unskinned, pending and caster; a successful rescue has to
  // correct all four.
  DrawItem pending = Garment(mesh, {});
  pending.skinned = 0;
  pending.pending = 1;
  pending.caster = 1;
  pending.ctx = kContext;
  pending.vb_obj = 0x48100000;
  OwnerFake::dropped = true;
  OwnerFake::bones = 2;
  RepairInput input;
  input.pending_garments = {{mesh, &pending}};
  std::vector<DrawItem> out = Run(1, {}, input);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].dbg_src, 4);
  EXPECT_EQ(out[0].skinned, 1);
  EXPECT_EQ(out[0].caster, 0);
  EXPECT_EQ(out[0].pending, 0);
  // Two bones of 12 floats; index 12 is the first float of the second, doubled by the fake.
  ASSERT_EQ(out[0].bones.size(), 24u);
  EXPECT_EQ(out[0].bones[12], 2.0f);
  EXPECT_EQ(log.Count("native-scene: ropa rescue DROPPED-GARMENT resolved SKINNED mesh=48000000 "
                      "ctx=40030000 vb=48100000 rows=2 (n=0)"),
            1);

  ResetSceneStateForTesting();
  SetRepairServicesForTesting({&LwFake::Lookup, &OwnerFake::NotTarget, &OwnerFake::Palette});
  // An owner that yields no bones leaves nothing to draw with, so the item is suppressed.
  OwnerFake::bones = 0;
  EXPECT_TRUE(Run(2, {}, input).empty());
  EXPECT_EQ(log.Count("DROPPED-GARMENT suppressed"), 1);

  // Still the owner's target: the last-good garment entry within 30 frames.
  OwnerFake::dropped = false;
  Run(10, {Garment(mesh, kIdentityBone)});
  // Frame 40 is 30 after the good garment, the last age that serves.
  out = Run(40, {}, input);
  ASSERT_EQ(CountMesh(out, mesh), 1);
  EXPECT_EQ(Find(out, mesh)->dbg_src, 4);
  EXPECT_EQ(Find(out, mesh)->bones, kIdentityBone);
  // Published this frame already: left alone.
  EXPECT_EQ(CountMesh(Run(41, {Garment(mesh, kIdentityBone)}, input), mesh), 1);
}

// Resetting the capture state must also clear the palettes the repair has cached, not just the
// capture's own data.
TEST_F(ItemRepairTest, ACaptureResetEmptiesTheCaches) {
  LwFake::alive = false;
  const std::uint32_t mesh = 0x49000000;
  Run(1, {Garment(mesh, kIdentityBone)});
  ::sorvane::native_scene::ResetCaptureState();
  // The entry would be one frame old and would rescue the item if it had survived the reset.
  const std::vector<DrawItem> out = Run(2, {Garment(mesh, kTearingBone)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].draws.empty());  // no last-good palette left, no gap fill
  EXPECT_EQ(item_repair_stats().coherence_emptied.load(), 1u);
}

// Owner 0 stands for no owner and makes the lookup fail, though `out` is written all the same.
struct RowsFake {
  static inline std::uint32_t owner = 0;
  static bool Owner(std::uint32_t, std::uint32_t& out) {
    out = owner;
    return owner != 0;
  }
};

// Lighting rows are sought in three places in turn. Each step below removes the earlier sources,
// by a new context or by taking the owner away, so that the next one has to answer.
TEST_F(ItemRepairTest, InvalidRowsComeFromTheInstanceThenTheOwnerThenTheMesh) {
  qel::test::ScopedSetting no_dyn_fill("sorvane_native_render_scene_dyn_gap_fill", "false");
  qel::test::LogCapture log;
  LwFake::alive = false;
  RowsFake::owner = 0x50000000;
  RepairServices services{&LwFake::Lookup, &OwnerFake::NotTarget, &OwnerFake::Palette};
  services.lookup_owner = &RowsFake::Owner;
  SetRepairServicesForTesting(services);
  const auto with_rows = [](DrawItem item, float tag) {
    item.char_lighting[14][1] = 2.0f;
    item.char_lighting[0][0] = tag;
    return item;
  };
  const std::uint32_t mesh = 0x4C000000;
  DrawItem garment = Garment(mesh, kIdentityBone);
  garment.ctx = kContext;
  garment.fam = 2;
  // Stores the tagged rows under both the instance and its owner; the runs that follow use items
  // whose rows are empty.
  Run(1, {with_rows(garment, 7.0f)});

  // The same instance.
  std::vector<DrawItem> out = Run(2, {garment});
  EXPECT_EQ(out[0].char_lighting[0][0], 7.0f);
  EXPECT_EQ(out[0].fam, 2);

  // Another instance of the owner, of another family: the owner's rows and
  // family.
  DrawItem other = garment;
  // New context and mesh, so no instance rows match, while the fake still names the same owner.
  // The family changes with the rows, from 4 to 2, to keep the two consistent.
  other.ctx = kContext + 0x40;
  other.mesh = mesh + 16;
  other.fam = 4;
  out = Run(3, {other});
  EXPECT_EQ(out[0].char_lighting[0][0], 7.0f);
  EXPECT_EQ(out[0].fam, 2);
  EXPECT_EQ(log.Count("native-scene: rows bridge cross-family serve mesh=4C000010 fam 4->2 (n=0)"),
            1);

  // No instance nor owner rows: the capture's last rows of the mesh, only
  // while one family item has it.
  constexpr std::uint32_t kPixelBlock = 0x40200000;
  space_.Commit(kPixelBlock, 0x1000);
  NotePfxBank(base(), 0, 0x4400, kPixelBlock, 0);
  WriteRow(kPixelBlock, 0.6f, 0.8f, 0.0f, 0.5f);     // light
  // A row is 16 bytes, so this is row 4 of the block.
  WriteRow(kPixelBlock + 16 * 4, 0, 0, 2.0f, 0);     // exposure
  WriteRow(kPixelBlock + 16 * 6, 1.0f, 2.0f, 3.0f, 0);  // key
  RowsFake::owner = 0;
  DrawItem lone = Character(0x4C100000, kContext + 0x80, 1);
  DrawItem captured = lone;
  // Leaves the rows recorded for the mesh as well as in `captured`; `lone` itself still has none.
  CaptureCharLighting(base(), captured);
  ASSERT_GT(captured.char_lighting[14][1], 0.0f);
  DrawItem twin = lone;
  twin.ctx = kContext + 0xC0;
  // Two items with the same mesh make it unclear whose rows were captured, so neither gets them.
  out = Run(5, {lone, twin});
  EXPECT_EQ(out[0].char_lighting[14][1], 0.0f);
  out = Run(6, {lone});
  EXPECT_EQ(out[0].char_lighting[14][1], captured.char_lighting[14][1]);
  EXPECT_EQ(out[0].char_lighting[0][0], 0.6f);
  // Counts the run at frame 6 alone; the ambiguous one at 5 adds nothing.
  EXPECT_EQ(item_repair_stats().rows_from_mesh.load(), 1u);
}

// Palette fills one bone with 3.0 and counts capacity in floats, unlike the owner's palette. Fade
// gives 1.5, above the valid range, so that clamping shows.
struct FadeFake {
  static std::uint32_t Palette(std::uint32_t, float* palette, std::size_t capacity) {
    for (std::size_t i = 0; i < 12 && i < capacity; ++i) palette[i] = 3.0f;
    return 1;
  }
  static bool Fade(const std::uint8_t*, std::uint32_t, float& fade) {
    fade = 1.5f;
    return true;
  }
};

// ServeFades is called directly, without the repair before it. Both items get the entity's fade,
// but only the one captured as a caster has its palette replaced.
TEST_F(ItemRepairTest, VorozeRerevItemsTakeTheirIdentityPaletteAndFade) {
  RepairServices services{&LwFake::Lookup, &OwnerFake::NotTarget, &OwnerFake::Palette};
  services.copy_lw_palette = &FadeFake::Palette;
  services.serve_fade = &FadeFake::Fade;
  SetRepairServicesForTesting(services);
  DrawItem vehicle = Character(0x4D000000, kContext, 6);
  // A second bone, beyond the single one the fake copies, shows that the rest of the palette is
  // left as it was.
  vehicle.bones.insert(vehicle.bones.end(), kIdentityBone.begin(), kIdentityBone.end());
  vehicle.caster = 1;
  vehicle.char_lighting[14][1] = 1.0f;
  DrawItem captured = vehicle;  // drawn from its own capture: palette kept
  captured.ctx = kContext + 0x40;
  captured.caster = 0;
  std::vector<DrawItem> items = {vehicle, captured};
  ServeFades(base(), items);
  EXPECT_EQ(items[0].lw_identity, 0x50000000u);
  EXPECT_EQ(items[0].dbg_src, 10);
  EXPECT_EQ(items[0].caster, 0);
  EXPECT_EQ(items[0].bones[0], 3.0f);
  EXPECT_EQ(items[0].bones[12], 1.0f);  // past the copied rows
  EXPECT_EQ(items[0].fade, 0.5f);
  EXPECT_EQ(items[0].char_lighting[14][0], 0.5f);
  EXPECT_EQ(items[1].bones[0], 1.0f);

  // Not a VorozeRerev entity: the owner's fade, clamped, when none is set.
  LwFake::alive = false;
  DrawItem skater = Character(0x4D100000, kContext + 0x80, 1);
  // A negative fade means none is set, which lets the owner's 1.5 be used and clamped to 1.
  skater.fade = -1.0f;
  skater.char_lighting[14][1] = 1.0f;
  items = {skater};
  ServeFades(base(), items);
  EXPECT_EQ(items[0].fade, 1.0f);
  EXPECT_EQ(items[0].char_lighting[14][0], 1.0f);
  EXPECT_EQ(items[0].lw_identity, 0u);
}

// Adds sample records for the stretch guard, which measures a palette on stored samples rather
// than on the item's guest vertices.
class StretchGuardTest : public ItemRepairTest {
 protected:
  static SkinnedSampleRecord Record(std::uint32_t count) {
    SkinnedSampleRecord record;
    record.count = count;
    record.fp = 0xABCD;
    for (std::uint32_t i = 0; i < count; ++i) {
      // The first four samples are the corners of a 2 by 1 rectangle, whose diagonal is 2.236. The
      // tearing bone makes that 22.36, above the limit of 6 x 3.464 = 20.78.
      record.samples[i] = {i % 2 ? 1.0f : -1.0f, i % 3 ? 0.5f : -0.5f, 0.0f, 0xFF000000u, 0};
    }
    return record;
  }
};

// Samples 0 and 1 already span the full diagonal, so the case with three samples is just as torn
// and passes only because there are too few of them.
TEST_F(StretchGuardTest, TornPalettesWithEnoughSamplesAreVetoed) {
  struct Case {
    const char* name;
    std::uint32_t samples;
    const std::vector<float>* bones;
    bool vetoed;
  } cases[] = {
      {"3 samples", 3, &kTearingBone, false},
      {"4 samples, torn", 4, &kTearingBone, true},
      {"32 samples, coherent", 32, &kIdentityBone, false},
  };
  std::uint32_t mesh = 0x4A000000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreSkinnedSamples(mesh, Record(c.samples));
    std::vector<DrawItem> items = {Skinned(mesh, 0, *c.bones)};
    StretchGuard(items);
    EXPECT_EQ(items[0].draws.empty(), c.vetoed);
    // A mesh of its own for each case keeps earlier records out, and leaves an unrecorded mesh for
    // the check after the loop.
    mesh += 16;
  }
  // No record: nothing to test.
  std::vector<DrawItem> items = {Skinned(mesh, 0, kTearingBone)};
  StretchGuard(items);
  EXPECT_FALSE(items[0].draws.empty());
}

// The dump is limited, the veto is not: seven torn items are all emptied and counted, but the
// files stop at index 5.
TEST_F(StretchGuardTest, TheFirstSixVetoesAreDumped) {
  qel::test::TempDir dir;
  SetStretchDumpFolderForTesting(dir.path());
  qel::test::ScopedSetting dump("sorvane_native_render_scene_stretch_guard_dump", "true");
  for (std::uint32_t i = 0; i < 7; ++i) {
    const std::uint32_t mesh = 0x4B000000 + 16 * i;
    StoreSkinnedSamples(mesh, Record(4));
    std::vector<DrawItem> items = {Skinned(mesh, 0, kTearingBone)};
    items[0].fam = 2;
    items[0].fp = 0x1234;
    StretchGuard(items);
    ASSERT_TRUE(items[0].draws.empty());
  }
  // Unset before the temporary folder is removed, so that later vetoes do not write to a path that
  // is gone.
  SetStretchDumpFolderForTesting({});
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "stretch_6_4B000060.txt"));
  // File names join the veto's index and the mesh: index 5 has mesh 0x4B000000 + 16 * 5. Binary
  // mode leaves line endings untranslated for the comparison.
  std::ifstream in(dir.path() / "stretch_5_4B000050.txt", std::ios::binary);
  ASSERT_TRUE(in.is_open());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // One header, one line for the single bone, then the four stored samples. `fp` comes from the
  // item and `probe_fp` from the record, so a mix-up of the two would show.
  const std::vector<std::string> expected = {
      "mesh=4B000050 fam=2 ropa=0 src=0 caster=0 spread=22.360680 bind=3.464102 "
      "fp=0000000000001234 probe_fp=000000000000ABCD vb=40020000",
      "bone   0 |   10.0000    0.0000    0.0000      0.000 |    0.0000   10.0000    0.0000      "
      "0.000 |    0.0000    0.0000   10.0000      0.000",
      "vert p=(-1.000000,-0.500000,0.000000) bw=FF000000 bi=00000000",
      "vert p=(1.000000,0.500000,0.000000) bw=FF000000 bi=00000000",
      "vert p=(-1.000000,0.500000,0.000000) bw=FF000000 bi=00000000",
      "vert p=(1.000000,-0.500000,0.000000) bw=FF000000 bi=00000000",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(item_repair_stats().stretch_vetoes.load(), 7u);
}

}  // namespace
}  // namespace sorvane::native_scene
