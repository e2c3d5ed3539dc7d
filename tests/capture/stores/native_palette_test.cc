// Authoritative palette serving: the snapshots of the pack functions, which
// items are served and from which snapshot, the hysteresis hold, the layout
// vote and probe, the statistics line, the settings, and snapshots from two
// threads beside serving.

#include "capture/capture_state.h"
#include "capture/stores/native_palette.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "capture/stores/entity_identity.h"
#include "capture_state_fixture.h"
#include "entity_image.h"
#include "lw_entity_image.h"
#include "qel_test/expect_settings.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "skinned_test_item.h"

namespace sorvane::native_palette {
namespace {

using native_scene::CapturedItem;
using native_scene::test::kContextBase;
using native_scene::test::kMeshContextBytes;

// SetUp commits 0x10000 bytes from here and Item starts a mesh at each step of 0x1000, so mesh
// slots 0 to 15 begin inside committed memory. A test that wants a higher slot has to commit more
// first.
constexpr std::uint32_t kVertexArea = 0x42000000;
// LoadAll commits the page of a mapped entity at its fixed address. An entity that serves just as
// a stamp, as kEntityF does here, is a plain number to these tests and gets no memory.
constexpr std::uint32_t kEntityE = 0x40800000;
constexpr std::uint32_t kEntityF = 0x40810000;

using Row = std::array<float, 12>;

// A rigid row: scale s on the diagonal, translation (x, y, z).
Row RowAt(float x, float y, float z, float s = 1.0f) {
  // The translation sits in elements 3, 7 and 11, so RowAt(0.5f, 1, 2) holds 0.5 at index 3. That
  // is why the tests read bones[3]: it is the x translation of an item's first bone and tells
  // which snapshot was served.
  return {s, 0, 0, x, 0, s, 0, y, 0, 0, s, z};
}

// Fixture that builds guest headers and rows in image_, copies them out with Load, and then drives
// the snapshot and serving calls on them. Whatever is written to image_ after a Load needs another
// Load before a snapshot can read it. Items are separate: their vertices go straight into space_,
// so they may be made before or after loading.
class NativePaletteTest : public native_scene::test::CaptureStateTest {
 protected:
  // The capture state is shared by the whole process, and the tests compare its counters with
  // absolute numbers, so it is cleared both before and after a test. The base fixture goes first
  // because space_ comes from it.
  void SetUp() override {
    CaptureStateTest::SetUp();
    native_scene::ResetCaptureStateForTesting();
    space_.Commit(kVertexArea, 0x10000);
  }
  void TearDown() override {
    native_scene::ResetCaptureStateForTesting();
    CaptureStateTest::TearDown();
  }
  // Neighbouring indices give adjacent MeshContexts. A snapshot over [Context(0), Context(3))
  // therefore covers an item at Context(1), but not one at Context(40).
  static std::uint32_t Context(std::uint32_t index) {
    return kContextBase + kMeshContextBytes * index;
  }

  // A cModelInstance header over `contexts` MeshContexts from `first` with
  // these rows (12 or 16 floats each); the header's row count is `count`
  // (the number of rows when 0).
  std::uint32_t Header(std::uint32_t first, std::uint32_t end, const std::vector<float>& floats,
                       std::uint32_t count) {
    // The fields filled in are the MeshContext range at +0x04 and +0x08, the row pointer at +0x14
    // and the row count at +0x18. The count is stored exactly as passed, zero included, and it
    // need not agree with the floats, which lets a test claim 97 rows over memory for 96.
    const std::uint32_t header = image_.Alloc(40, 8);
    const std::uint32_t rows = image_.Alloc(4 * std::uint32_t(floats.size()) + 4);
    for (std::size_t i = 0; i < floats.size(); ++i) {
      image_.WriteFloat(rows + 4 * std::uint32_t(i), floats[i]);
    }
    image_.Write32(header + 0x00, image_.Alloc(0x40));
    image_.Write32(header + 0x04, first);
    image_.Write32(header + 0x08, end);
    image_.Write32(header + 0x14, rows);
    image_.Write32(header + 0x18, count);
    return header;
  }
  // A pack-exit instance of packed rows covering one MeshContext.
  std::uint32_t PackInstance(std::uint32_t context, const std::vector<Row>& rows,
                             std::uint32_t contexts = 1) {
    // Rows are flattened to 12 floats apiece, the packed form. An instance made from 4x4 matrices
    // has to call Header directly with 16 floats a row.
    std::vector<float> floats;
    for (const Row& row : rows) floats.insert(floats.end(), row.begin(), row.end());
    return Header(context, context + kMeshContextBytes * contexts, floats,
                  std::uint32_t(rows.size()));
  }
  // Snapshots at pack exit, stamped with `owner`.
  void PackExit(std::uint32_t instance, std::uint32_t owner = 0) {
    // SetCurrentInstance hands back the value it replaces. Putting that back keeps the stamp from
    // leaking into later snapshots, which would otherwise count as owned by this entity. An owner
    // of 0 leaves the snapshot unstamped.
    const std::uint32_t previous = SetCurrentInstance(owner);
    SnapshotAtPackExit(base(), instance);
    SetCurrentInstance(previous);
  }
  // A skinned item at `context` of `rows` rows, each RowAt(origin); its
  // vertices use bones 0 to `bones` - 1 (a distinct mesh per `mesh_slot`).
  CapturedItem Item(std::uint32_t context, std::uint32_t rows, float x = 0.0f,
                    std::uint32_t bones = 1, std::uint32_t mesh_slot = 0) {
    // There is one vertex per bone and a last one on bone 0, so bones = 2 gives blend indices 0,
    // 1, 0. The highest index tells serving how many rows the mesh needs, independently of how
    // many rows the item itself carries.
    std::vector<native_scene::test::SkinnedVertex> vertices;
    for (std::uint32_t b = 0; b < bones; ++b) vertices.push_back({0.0f, 0.0f, 0.0f, std::uint8_t(b)});
    vertices.push_back({0.0f, 0.0f, 0.0f, 0});
    CapturedItem item =
        native_scene::test::WriteSkinnedItem(space_, kVertexArea + 0x1000 * mesh_slot, vertices, 1.0f);
    item.ctx = context;
    for (std::uint32_t r = 0; r < rows; ++r) {
      // The item's rows all share the same translation, so x alone sets how far a snapshot is from
      // the item in the content match.
      const Row row = RowAt(x, 0.0f, 0.0f);
      item.bones.insert(item.bones.end(), row.begin(), row.end());
    }
    return item;
  }
  // Makes the identity store map the MeshContexts [first, first + 80 n) to
  // `entity`.
  void MapTo(std::uint32_t entity, std::uint32_t first, std::uint32_t contexts) {
    // This writes the headers into the image and remembers the entity; nothing is mapped until
    // LoadAll walks the list. Calling it after LoadAll would leave the entity unmapped.
    const std::uint32_t array =
        native_scene::test::WriteInstanceHeaders(image_, {{first, first + 80 * contexts}});
    mapped_.push_back({entity, array});
  }
  // Loads the image and walks the mapped entities, written at their fixed
  // addresses.
  void LoadAll() {
    // The image must be in guest memory before OnBindContexts runs, because the walk follows the
    // pointer at +0x20 to headers that live in the image.
    Load(image_);
    for (const Mapping& m : mapped_) {
      space_.Commit(m.entity, 0x1000);
      space_.Write32(m.entity + 0x10, 0);
      space_.Write32(m.entity + 0x14, 1);
      space_.Write32(m.entity + 0x20, m.array);
      native_entity::OnBindContexts(base(), m.entity);
    }
  }
  std::uint32_t ServeHere(std::vector<CapturedItem>& items) {
    return ServeAuthoritativePalettesImpl(base(), items);
  }
  static internal::PaletteCounters& C() { return internal::palette_counters(); }

  struct Mapping {
    std::uint32_t entity, array;
  };
  std::vector<Mapping> mapped_;
};

TEST_F(NativePaletteTest, WithoutSnapshotsNothingIsServed) {
  // An item that finds nothing to choose from is left alone and is not even counted as a miss.
  // Compare the miss counted further down, where a snapshot exists but is too far away.
  std::vector<CapturedItem> items = {Item(Context(0), 2, 0.25f)};
  const std::vector<float> before = items[0].bones;
  EXPECT_EQ(ServeHere(items), 0u);
  EXPECT_EQ(items[0].bones, before);
  EXPECT_EQ(items[0].dbg_src, 0);
  EXPECT_EQ(C().miss.load(), 0u);
}

TEST_F(NativePaletteTest, IneligibleItemsAreNeverTouched) {
  // The next test shows that a snapshot covering a single MeshContext is served to a sound item at
  // this distance, so here it is the spoiled field that keeps each item out.
  const std::uint32_t instance = PackInstance(Context(0), {RowAt(0.5f, 1, 2), RowAt(3, 4, 5)});
  Load(image_);
  PackExit(instance);
  // Eleven floats are one short of a row. The origin 10 differs from the 11 that serving writes,
  // so an unchanged value also shows that the item was not marked as served.
  const struct {
    const char* name;
    void (*spoil)(CapturedItem&);
  } cases[] = {
      {"11 floats", [](CapturedItem& item) { item.bones.resize(11); }},
      {"origin 10", [](CapturedItem& item) { item.dbg_src = 10; }},
      {"pending", [](CapturedItem& item) { item.pending = 1; }},
      {"not skinned", [](CapturedItem& item) { item.skinned = 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CapturedItem> items = {Item(Context(0), 1)};
    c.spoil(items[0]);
    // The copy is taken after the spoiling, so the comparison is with the spoiled item and not
    // with the one Item built.
    const CapturedItem before = items[0];
    EXPECT_EQ(ServeHere(items), 0u);
    EXPECT_EQ(items[0].bones, before.bones);
    EXPECT_EQ(items[0].dbg_src, before.dbg_src);
  }
  // Ineligible items drop out before the hit and miss counters, which therefore describe eligible
  // items alone.
  EXPECT_EQ(C().hit.load() + C().miss.load(), 0u);
}

TEST_F(NativePaletteTest, ServedRowsAreTheGuestRowsAndTheSizeNeverChanges) {
  // The item's bone count decides the size. Three snapshot rows into a two-row item are cut to 24
  // floats; one row into a three-row item fills 12 floats and leaves the other 24 at zero. The
  // second snapshot's origin (3, 4, 5) is about 7 units from the item, so an exact MeshContext
  // match is not bound by the content radius.
  const std::vector<Row> rows = {RowAt(0.5f, 1, 2), RowAt(3, 4, 5, 0.5f), RowAt(6, 7, 8)};
  const std::uint32_t longer = PackInstance(Context(0), rows);
  const std::uint32_t shorter = PackInstance(Context(1), {rows[1]});
  Load(image_);
  PackExit(longer);
  PackExit(shorter);
  std::vector<CapturedItem> items = {Item(Context(0), 2), Item(Context(1), 3, 0.0f, 1, 1)};
  // Set so that the check below can see serving clear it.
  items[0].caster = 1;
  ASSERT_EQ(ServeHere(items), 2u);
  ASSERT_EQ(items[0].bones.size(), 24u);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(items[0].bones[i], rows[i / 12][i % 12]) << i;
  ASSERT_EQ(items[1].bones.size(), 36u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(items[1].bones[i], rows[1][i]) << i;
  // The item's own rows had ones on their diagonal, so zeros here prove that the tail was
  // overwritten and not merely left as captured.
  for (int i = 12; i < 36; ++i) EXPECT_EQ(items[1].bones[i], 0.0f) << i;
  for (const CapturedItem& item : items) {
    EXPECT_EQ(item.dbg_src, 11);
    EXPECT_EQ(item.caster, 0);
  }
  EXPECT_EQ(C().hit.load(), 2u);
}

TEST_F(NativePaletteTest, SnapshotExtentsAndRowCounts) {
  // A byte span of 20480 is kept while 20560, one MeshContext of 80 more, is replaced: by 4000 at
  // pack exit and by 80 from UpdateBoneTransforms. Spans of 0 and 40 bytes get the same two
  // replacements. A row count outside 1 to 96 becomes 84.
  const struct {
    const char* name;
    std::uint32_t end_offset;
    std::uint32_t header_rows;
    bool from_ubt;
    std::uint32_t extent;
    std::uint32_t rows;
  } cases[] = {
      {"20560 at pack exit", 20560, 5, false, 4000, 5},
      {"20560 from UpdateBoneTransforms", 20560, 5, true, 80, 5},
      {"20480", 20480, 5, true, 20480, 5},
      {"end before first", 0, 3, false, 4000, 3},
      {"40 bytes", 40, 3, true, 80, 3},
      {"0 rows", 160, 0, false, 160, 84},
      {"97 rows", 160, 97, true, 160, 84},
      {"96 rows", 160, 96, false, 160, 96},
  };
  std::vector<std::uint32_t> headers;
  for (const auto& c : cases) {
    // Memory for 96 rows stands behind each header, whatever its count says, so both the
    // replacement count of 84 and the largest accepted count can be read in full.
    std::vector<float> floats(std::size_t{96} * (c.from_ubt ? 16 : 12), 1.0f);
    headers.push_back(Header(Context(0), Context(0) + c.end_offset, floats, c.header_rows));
  }
  Load(image_);
  std::uint64_t arr = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    if (c.from_ubt) {
      SnapshotInstances(base(), headers[i], 1);
      // The arr counter follows UpdateBoneTransforms snapshots whose span was replaced by 80. The
      // cases of 20560 and 40 bytes do this, so it ends at 2.
      if (c.extent == 80 && c.end_offset != 80) ++arr;
    } else {
      SnapshotAtPackExit(base(), headers[i]);
    }
    std::vector<PaletteSnapshot> snapshots;
    std::vector<float> pool;
    GenerationForTesting(true, snapshots, pool);
    // No frame ends inside the loop, so the snapshots pile up in one generation and the newest is
    // at the back. Its rows close the pool: 84 rows add 1008 floats at pack exit and 1344 from
    // UpdateBoneTransforms.
    ASSERT_EQ(snapshots.size(), i + 1);
    EXPECT_EQ(snapshots.back().extent, c.extent);
    EXPECT_EQ(snapshots.back().row_count, c.rows);
    EXPECT_EQ(snapshots.back().from_ubt, c.from_ubt);
    EXPECT_EQ(pool.size() - snapshots.back().row_offset, c.rows * (c.from_ubt ? 16u : 12u));
    EXPECT_EQ(C().arr.load(), arr);
  }
  // Four of the eight cases come from UpdateBoneTransforms; pack-exit snapshots do not count in
  // snap.
  EXPECT_EQ(C().snap.load(), 4u);
}

TEST_F(NativePaletteTest, BadHeadersAndRowsAreDroppedAndCounted) {
  // This header is sound and is used with a count of 65, so nothing but the count can turn that
  // call away.
  const std::uint32_t good = PackInstance(Context(0), {RowAt(0, 0, 0)});
  const std::uint32_t unaligned = PackInstance(Context(0), {RowAt(0, 0, 0)});
  image_.Write32(unaligned + 0x14, image_.base() + 2);
  const std::uint32_t unmapped = PackInstance(Context(0), {RowAt(0, 0, 0)});
  image_.Write32(unmapped + 0x14, 0x30000000);  // no memory there
  Load(image_);
  SnapshotInstances(base(), unaligned, 1);
  SnapshotAtPackExit(base(), unaligned);
  SnapshotInstances(base(), unmapped, 1);
  SnapshotAtPackExit(base(), unmapped);
  SnapshotInstances(base(), good, 65);  // more than 64: nothing
  SnapshotInstances(base(), 0, 1);
  SnapshotAtPackExit(base(), 0x30000000);
  // The seven calls together add one to rej and two to unread, so a dropped call does not
  // necessarily leave a trace in either counter.
  EXPECT_EQ(C().rej.load(), 1u);
  EXPECT_EQ(C().unread.load(), 2u);
  std::vector<PaletteSnapshot> snapshots;
  std::vector<float> pool;
  GenerationForTesting(true, snapshots, pool);
  EXPECT_TRUE(snapshots.empty());
}

TEST_F(NativePaletteTest, AGenerationTakesAtMost512Snapshots) {
  const std::uint32_t instance = PackInstance(Context(0), {RowAt(0, 0, 0)});
  Load(image_);
  // The first 512 are kept and the other 88 are dropped; older entries are not pushed out.
  for (int i = 0; i < 600; ++i) SnapshotAtPackExit(base(), instance);
  std::vector<PaletteSnapshot> snapshots;
  std::vector<float> pool;
  GenerationForTesting(true, snapshots, pool);
  EXPECT_EQ(snapshots.size(), 512u);
  // MaybeLog ends the frame: the current generation becomes the previous one and a new, empty one
  // starts. The full generation is thus still readable with false while the new one takes a
  // snapshot again.
  MaybeLog();
  SnapshotAtPackExit(base(), instance);
  GenerationForTesting(true, snapshots, pool);
  EXPECT_EQ(snapshots.size(), 1u);
  GenerationForTesting(false, snapshots, pool);
  EXPECT_EQ(snapshots.size(), 512u);
  // The first call moves the single snapshot into the previous generation, and the second replaces
  // it with the empty one that followed.
  MaybeLog();
  MaybeLog();
  GenerationForTesting(false, snapshots, pool);
  EXPECT_TRUE(snapshots.empty());
}

TEST_F(NativePaletteTest, AModelSnapshotsEachPieceWithItsOwnRows) {
  std::uint32_t array = 0;
  const std::uint32_t model = native_scene::test::WriteLwEntity(
      image_, 1.0f, {{Context(0), 3, {2, 3}}, {Context(10), 1, {97}}}, 2, &array);
  Load(image_);
  SnapshotModel(base(), model);
  std::vector<PaletteSnapshot> snapshots;
  std::vector<float> pool;
  GenerationForTesting(true, snapshots, pool);
  ASSERT_EQ(snapshots.size(), 2u);  // the 97-row instance is skipped
  for (std::uint32_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(snapshots[k].owner, model);
    EXPECT_EQ(snapshots[k].instance, array);
    EXPECT_EQ(snapshots[k].first_context, Context(k));
    EXPECT_EQ(snapshots[k].extent, 80u);
    EXPECT_EQ(snapshots[k].row_count, k == 0 ? 2u : 3u);
    // The pieces' rows follow one another in the instance, so the second piece starts at bone 2,
    // after the two rows of the first. Reading it from bone 0 would give it the first piece's
    // pose.
    const std::uint32_t first_bone = k == 0 ? 0 : 2;
    EXPECT_EQ(pool[snapshots[k].row_offset + 5],
              native_scene::test::LwRowValue(1, first_bone, 5));
  }
}

TEST_F(NativePaletteTest, ASnapshotOfAnotherEntityIsSkippedForAMappedItem) {
  MapTo(kEntityE, Context(0), 1);
  // At 0.1 this is nearer to the item's origin than the unstamped 0.2, so distance cannot explain
  // why it loses: the item maps to kEntityE and the stamp says kEntityF.
  const std::uint32_t foreign = PackInstance(Context(0), {RowAt(0.1f, 0, 0)});
  const std::uint32_t unstamped = PackInstance(Context(0), {RowAt(0.2f, 0, 0)});
  const std::uint32_t after = PackInstance(Context(0), {RowAt(0.3f, 0, 0)});
  LoadAll();
  qel::test::ScopedSetting off("sorvane_native_render_scene_palette_ident_primary", "false");
  PackExit(unstamped);
  PackExit(foreign, kEntityF);
  std::vector<CapturedItem> items = {Item(Context(0), 1)};
  ASSERT_EQ(ServeHere(items), 1u);
  EXPECT_EQ(items[0].bones[3], 0.2f);
  EXPECT_EQ(C().ident_skip.load(), 1u);
  // The foreign one, last in the generation, would win the content pick.
  PackExit(after, kEntityF);
  items = {Item(Context(0), 1)};
  ASSERT_EQ(ServeHere(items), 1u);
  EXPECT_EQ(items[0].bones[3], 0.2f);
  // The counter adds up over both serves: one foreign snapshot in the first and two in the second.
  EXPECT_EQ(C().ident_skip.load(), 3u);
}

TEST_F(NativePaletteTest, TheOwnEntitysSnapshotIsChosenBeyondTheContentRadius) {
  // Range snapshots (an extent of three MeshContexts) need the mesh's rows:
  // two, from blend indices 0 and 1.
  MapTo(kEntityE, Context(0), 3);
  // The own snapshot is 5 units away and the unstamped one 1.6. The same 1.6 is refused below for
  // an unmapped item, so distance alone would have served neither.
  const std::uint32_t own = PackInstance(Context(0), {RowAt(5, 0, 0), RowAt(5, 1, 0)}, 3);
  const std::uint32_t near = PackInstance(Context(0), {RowAt(1.6f, 0, 0), RowAt(1, 1, 0)}, 3);
  LoadAll();
  PackExit(own, kEntityE);
  PackExit(near);
  std::vector<CapturedItem> items = {Item(Context(1), 2, 0.0f, 2)};
  ASSERT_EQ(ServeHere(items), 1u);
  EXPECT_EQ(items[0].bones[3], 5.0f);
  EXPECT_EQ(C().eprim[0].load(), 1u);
  // Unmapped and unstamped: 1.6 units away is no candidate.
  items = {Item(Context(40), 2, 0.0f, 2)};
  const std::uint32_t far = PackInstance(Context(40), {RowAt(1.6f, 0, 0), RowAt(1, 1, 0)}, 3);
  // The far instance was written after LoadAll, so the image has to be loaded again before its
  // pack exit.
  Load(image_);
  PackExit(far);
  EXPECT_EQ(ServeHere(items), 0u);
  EXPECT_EQ(C().miss.load(), 1u);
}

TEST_F(NativePaletteTest, AnEntityExactPickOverridingAContentMatchIsCountedAndLogged) {
  MapTo(kEntityE, Context(0), 3);
  const std::uint32_t own = PackInstance(Context(0), {RowAt(4, 0, 0), RowAt(4, 1, 0)}, 3);
  const std::uint32_t near = PackInstance(Context(0), {RowAt(0.25f, 0, 0), RowAt(0, 1, 0)}, 3);
  LoadAll();
  PackExit(own, kEntityE);
  PackExit(near);
  qel::test::LogCapture log;
  std::vector<CapturedItem> items = {Item(Context(0), 2, 0.0f, 2)};
  ASSERT_EQ(ServeHere(items), 1u);
  EXPECT_EQ(items[0].bones[3], 4.0f);
  EXPECT_EQ(C().eprim[0].load(), 1u);
  // eprim[0] counts entity-exact picks, and eprim[2] those that displaced a content match. The
  // snapshot at 0.25 is such a match, so both go up for one item.
  EXPECT_EQ(C().eprim[2].load(), 1u);
  EXPECT_EQ(log.Count("native-palette: entity-exact pick OVERRODE content match mesh=42000800 "
                      "ctx=48000000 ent=40800000 content(ent=00000000 rows=2 ubt=0 "
                      "t=(0.25,0.00,0.00)) exact(rows=2 ubt=0 t=(4.00,0.00,0.00))"),
            1);
  // With the setting off the content pick is served (the last served
  // translation, 4 units off, is too far to be the reference point).
  qel::test::ScopedSetting off("sorvane_native_render_scene_palette_ident_primary", "false");
  // A new item is needed because serving overwrote the old one's rows with the translation of 4,
  // which would shift the content match.
  items = {Item(Context(0), 2, 0.0f, 2)};
  ASSERT_EQ(ServeHere(items), 1u);
  EXPECT_EQ(items[0].bones[3], 0.25f);
  EXPECT_EQ(C().eprim[1].load(), 0u);  // only identity-mapped items with the setting on
}

TEST_F(NativePaletteTest, AContentCandidateWithinSlackOfTheBestWinsAndTheBestStays) {
  // 0.50, 0.53 (within 0.05 of the best: picked), 0.56 (more than 0.05
  // beyond the best of 0.50: not).
  const std::uint32_t a = PackInstance(Context(0), {RowAt(0.50f, 0, 0)}, 2);
  const std::uint32_t b = PackInstance(Context(0), {RowAt(0.53f, 0, 0)}, 2);
  const std::uint32_t c = PackInstance(Context(0), {RowAt(0.56f, 0, 0)}, 2);
  Load(image_);
  // The order matters. With the best at 0.50, 0.53 is 0.03 beyond it and replaces the pick, while
  // 0.56 is 0.06 beyond it. Had the best moved up to 0.53, 0.56 would have been only 0.03 away and
  // would have won.
  for (std::uint32_t instance : {a, b, c}) PackExit(instance);
  std::vector<CapturedItem> items = {Item(Context(1), 1)};
  ASSERT_EQ(ServeHere(items), 1u);
  EXPECT_EQ(items[0].bones[3], 0.53f);
}

TEST_F(NativePaletteTest, APickThatFlipsBackIsHeldOnTheLastServed) {
  const std::uint32_t a = PackInstance(Context(0), {RowAt(0.1f, 0, 0)});
  const std::uint32_t b = PackInstance(Context(0), {RowAt(0.2f, 0, 0)});
  Load(image_);
  // Of two matching snapshots the later one in the generation is picked. Frame 1 therefore moves
  // from a to b, and frame 2 would move back to a; that return is what the hold stops, so b is
  // served again and hyst rises once.
  const std::vector<std::vector<std::uint32_t>> frames = {{a}, {a, b}, {b, a}};
  const float served[] = {0.1f, 0.2f, 0.2f};
  for (std::size_t frame = 0; frame < frames.size(); ++frame) {
    SCOPED_TRACE(frame);
    for (std::uint32_t instance : frames[frame]) PackExit(instance);
    std::vector<CapturedItem> items = {Item(Context(0), 1)};
    ASSERT_EQ(ServeHere(items), 1u);
    EXPECT_EQ(items[0].bones[3], served[frame]);
    MaybeLog();
  }
  EXPECT_EQ(C().hyst.load(), 1u);
  EXPECT_EQ(C().hit.load(), 3u);
}

TEST_F(NativePaletteTest, TheLayoutIsDecidedAtThe24thVote) {
  const struct {
    int packed, transposed, other;
    std::int32_t layout;
    const char* text;
  } cases[] = {
      {18, 5, 1, kLayoutPacked3x4, "layout confirmed packed 3x4; player pieces now served "
                                   "(votes: packed-3x4 18 / 4x4-transposed 5 / other 1)"},
      {12, 12, 0, kLayoutRefused, "REFUSED (neither read matches); UBT serving disabled this "
                                  "session (votes: packed-3x4 12 / 4x4-transposed 12 / other 0)"},
      {1, 18, 5, kLayout4x4Transposed, "via transpose (votes: packed-3x4 1 / 4x4-transposed 18"},
  };
  // Item rows: one bone of translation (1, 2, 3) and a sheared axis. Packed
  // reads of `packed` are the rows themselves; `transposed` their 4x4 form;
  // `other` far off in both.
  const Row item_row = {1, 0.5f, 0, 1, 0, 1, 0, 2, 0, 0, 1, 3};
  float packed[16], transposed[16], other[16];
  for (int i = 0; i < 12; ++i) packed[i] = item_row[i];
  packed[12] = packed[13] = packed[14] = 0;
  packed[15] = 1;
  for (int r = 0; r < 3; ++r) {
    // Element 4r + c of the row form goes to r + 4c: the x translation moves from index 3 to index
    // 12.
    for (int c = 0; c < 4; ++c) transposed[r + 4 * c] = item_row[4 * r + c];
  }
  transposed[3] = transposed[7] = transposed[11] = 0;
  transposed[15] = 1;
  for (float& v : other) v = 50.0f;
  CapturedItem item;
  item.bones.assign(item_row.begin(), item_row.end());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Votes and the decision persist in the capture state, so the next case needs them cleared to
    // begin undecided.
    native_scene::ResetCaptureStateForTesting();
    qel::test::LogCapture log;
    std::vector<const float*> votes;
    for (int i = 0; i < c.packed; ++i) votes.push_back(packed);
    for (int i = 0; i < c.transposed; ++i) votes.push_back(transposed);
    for (int i = 0; i < c.other; ++i) votes.push_back(other);
    for (std::size_t i = 0; i < votes.size(); ++i) {
      // Checked before each vote. The first case has its 18 packed votes after 18 calls and must
      // still be undecided until the 24th.
      EXPECT_EQ(C().layout.load(), kLayoutUndecided) << i;
      internal::Vote(votes[i], 1, item);
    }
    EXPECT_EQ(C().layout.load(), c.layout);
    EXPECT_EQ(log.Count(c.text), 1);
    // A vote after the decision changes neither the layout nor the log.
    internal::Vote(other, 1, item);
    EXPECT_EQ(C().layout.load(), c.layout);
    EXPECT_EQ(log.Count("m_matrices layout"), 1);
  }
}

TEST_F(NativePaletteTest, UpdateBoneTransformsPicksFollowTheLayout) {
  // A 4x4 whose transpose is RowAt(0.5, 0.25, 0) at scale 0.5: neither
  // reading is close to the item's identity rows, so it votes "other".
  const Row row = RowAt(0.5f, 0.25f, 0.0f, 0.5f);
  std::vector<float> m(16, 0.0f);
  for (int r = 0; r < 3; ++r) {
    // The transposed form has 0.5 at index 12 and 0 at index 3, so a packed reading would serve an
    // x translation of 0 and fail the last loop.
    for (int c = 0; c < 4; ++c) m[r + 4 * c] = row[4 * r + c];
  }
  m[15] = 1.0f;
  const std::uint32_t instance = Header(Context(0), Context(1), m, 1);
  Load(image_);
  SnapshotInstances(base(), instance, 1);
  std::vector<CapturedItem> items = {Item(Context(0), 1)};
  const std::vector<float> before = items[0].bones;
  EXPECT_EQ(ServeHere(items), 0u);  // undecided: a vote, the item kept
  EXPECT_EQ(items[0].bones, before);
  EXPECT_EQ(C().votes[2].load(), 1);
  // The layout is stored directly in place of the 24 votes. The snapshot stays in the current
  // generation, so the same item can be tried under each layout.
  C().layout.store(kLayoutRefused);
  EXPECT_EQ(ServeHere(items), 0u);
  EXPECT_EQ(items[0].bones, before);
  C().layout.store(kLayout4x4Transposed);
  ASSERT_EQ(ServeHere(items), 1u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(items[0].bones[i], row[i]) << i;
}

TEST_F(NativePaletteTest, SixteenProbesWithFiveBadFirstRowsDisableServing) {
  for (const int bad : {4, 5}) {
    SCOPED_TRACE(bad);
    // The reset clears the probe count, the earlier snapshots and a possible disabled state, so
    // both rounds start from a first probe.
    native_scene::ResetCaptureStateForTesting();
    std::vector<std::uint32_t> instances;
    for (int i = 0; i < 17; ++i) {
      instances.push_back(PackInstance(Context(0), {i < bad ? RowAt(1e6f, 0, 0) : RowAt(0, 0, 0)}));
    }
    Load(image_);
    qel::test::LogCapture log;
    // The verdict falls at the sixteenth pack exit. The bad rows come first, yet five of them must
    // not disable serving before that; the seventeenth instance is kept for afterwards.
    for (int i = 0; i < 16; ++i) PackExit(instances[i]);
    EXPECT_EQ(ServingEnabledForTesting(), bad < 5);
    EXPECT_EQ(log.Count("native-palette: cModelInstance layout FAILED validation (5/16 bad first "
                        "rows); palette serve disabled (image drift?)"),
              bad < 5 ? 0 : 1);
    // Serving and later snapshots follow.
    PackExit(instances[16]);
    std::vector<CapturedItem> items = {Item(Context(0), 1, 0.5f)};
    EXPECT_EQ(ServeHere(items), bad < 5 ? 1u : 0u);
  }
}

TEST_F(NativePaletteTest, TheLogLineComesAtItsIntervalWithTheCountersSinceTheLast) {
  const std::uint32_t instance = PackInstance(Context(0), {RowAt(0, 0, 0)});
  Load(image_);
  qel::test::LogCapture log;
  std::vector<CapturedItem> items;
  {
    // An interval of 0 silences the line but neither the frame count nor the counters. The line
    // below is therefore for frame 2 and holds the hit and miss of both frames.
    qel::test::ScopedSetting interval("sorvane_native_render_scene_palette_log_interval", "0");
    PackExit(instance);
    items = {Item(Context(0), 1), Item(Context(5), 1)};
    ServeHere(items);
    MaybeLog();
    EXPECT_EQ(log.Count("native-palette: frame"), 0);
  }
  qel::test::ScopedSetting interval("sorvane_native_render_scene_palette_log_interval", "1");
  PackExit(instance);
  items = {Item(Context(0), 1), Item(Context(5), 1)};
  ServeHere(items);
  // The first call prints the totals and clears them; the second prints frame 3 with zeros.
  MaybeLog();
  MaybeLog();
  EXPECT_EQ(log.Count("native-palette: frame 2 srv[hit=2 miss=2 hyst=0 ident_skip=0 bad_rows=0 "
                      "eprim=0/0/0 unread=0] ubt[48=0 44=0 o=0 lay=0 snap=0 arr=0 rej=0]"),
            1);
  EXPECT_EQ(log.Count("native-palette: frame 3 srv[hit=0 miss=0 hyst=0"), 1);
  EXPECT_EQ(log.Count("native-palette: frame"), 2);
}

// Two pack threads snapshot instances stamped with their own current
// instance while the frame thread serves and ends frames: every served item
// holds the rows of one whole snapshot.
TEST_F(NativePaletteTest, TwoSnapshotThreadsBesideServing) {
  constexpr int kThreads = 2;
  constexpr int kRounds = 300;
  std::uint32_t instances[kThreads];
  for (int t = 0; t < kThreads; ++t) {
    instances[t] = PackInstance(Context(0), {RowAt(0.25f * float(t + 1), 0, 0)});
  }
  Load(image_);
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::uint32_t previous = SetCurrentInstance(kEntityE + std::uint32_t(t));
        SnapshotAtPackExit(base(), instances[t]);
        // The other thread sets its own value at the same time, so this holds only if the current
        // instance is kept per thread.
        EXPECT_EQ(GetCurrentInstance(), kEntityE + std::uint32_t(t));
        SetCurrentInstance(previous);
        SnapshotInstances(base(), instances[t], 1);
      }
      running.fetch_sub(1);
    });
  }
  int served = 0;
  // The loop runs until the threads are done and at least one item was served. If they finish
  // before any serve succeeded, the pack exit below supplies a snapshot so that the loop can end.
  while (running.load() > 0 || served == 0) {
    std::vector<CapturedItem> items = {Item(Context(0), 1)};
    if (ServeHere(items) == 1) {
      ++served;
      // The two instances differ in x, so any other value would mean a row that is not from either
      // of them.
      EXPECT_TRUE(items[0].bones[3] == 0.25f || items[0].bones[3] == 0.5f) << items[0].bones[3];
    }
    MaybeLog();
    if (running.load() == 0 && served == 0) {
      PackExit(instances[0]);
    }
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(GetCurrentInstance(), 0u);
  // Snapshots past a full generation are dropped.
  EXPECT_GT(C().snap.load(), 0u);
  // The counter takes one SnapshotInstances call per round, at most 600 in all; the pack exits do
  // not enter it.
  EXPECT_LE(C().snap.load(), std::uint64_t{kThreads} * kRounds);
}

TEST(NativePaletteSettings, ThreeSettingsWithTheirTypesRangesAndTexts) {
  using qel::cvar::FlagType;
  // The texts are compared as a whole, so a change to a setting's help, default or range has to be
  // made here too.
  qel::test::ExpectSettings({
      {"sorvane_native_render_scene_palette_serve", FlagType::kBool, "Sorvane", "true",
       qel::cvar::Lifecycle::kHotReload, std::nullopt, {},
       "Serve character bone palettes from the game's own packed m_matrices snapshots (taken at "
       "pack-function exit: the exact bytes the game's VS constant upload consumes) instead of "
       "the draw-time bank captures. Per-instance and per-piece, one sim tick, coherent by "
       "construction. Items with no mapped snapshot keep the capture pipeline's palette "
       "unchanged."},
      {"sorvane_native_render_scene_palette_ident_primary", FlagType::kBool, "Sorvane", "true",
       qel::cvar::Lifecycle::kHotReload, std::nullopt, {},
       "Entity-exact palette picks: for items the ctx -> entity identity store maps, a snapshot "
       "stamped with the SAME owning entity is identity-proven; it is exempt from the "
       "anchor/proximity caps (which exist only to reject other characters' packs) and wins "
       "over any unstamped candidate the content heuristics matched. Unmapped items and "
       "unstamped candidates keep the content matching unchanged."},
      {"sorvane_native_render_scene_palette_log_interval", FlagType::kInt32, "Sorvane", "0",
       qel::cvar::Lifecycle::kHotReload, std::make_pair(0.0, 100000.0), {},
       "Frames between palette-serve stats log lines (0 = off)"},
  });
}

}  // namespace
}  // namespace sorvane::native_palette
