// The capture store: the draw-state notes, the quad-list capture, the
// MeshContext read through the decode cache (expiry, revalidation, faults,
// fetch substitution, draw ranges) and the mesh-draw capture (list entries,
// worlds, pending items, the orthographic set, the family map's limit).

#include "capture/capture_state.h"
#include "capture/recording/capture_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "capture/capture_stats.h"
#include "capture/guest/vertex_constants.h"
#include "capture/published_camera.h"
#include "capture/recording/recording_state.h"
#include "capture/recording/render_state_notes.h"
#include "capture/recording/skinned_state.h"
#include "capture/scene_frame.h"
#include "capture/stores/mesh_decode_cache.h"
#include "capture_state_fixture.h"
#include "qel_test/scoped_setting.h"

namespace sorvane::native_scene {
namespace {

using qel::test::ScopedSetting;

// Never committed: reads of it fault.
constexpr std::uint32_t kUncommitted = 0x50000000;

// Guest addresses of one MeshContext and what it points to. The context leads to the mesh in two
// steps, through the holder at +0x00; skinning hangs at +0x04, the world holder at +0x30 and the
// draw ranges at +0x48. world_holder stays 0 when no world was written.
struct ContextObjects {
  test::MeshObjects mesh;
  std::uint32_t ctx = 0;
  std::uint32_t holder = 0;
  std::uint32_t ranges = 0;
  std::uint32_t world_holder = 0;
  std::uint32_t skinning = 0;
};

// Builds guest objects in image_ and the vertex constants directly in space_. A test writes its
// objects, calls Load(image_), and from then on edits guest memory through space_. The store, the
// decode cache and the statistics sit behind global getters and outlast a test, so both SetUp and
// TearDown reset the capture state.
class CaptureStoreTest : public test::CaptureStateTest {
 protected:
  void SetUp() override {
    CaptureStateTest::SetUp();
    ResetCaptureStateForTesting();
    // Outside the image, so that loading the image keeps the constants.
    space_.Commit(kVertexConstants, 256 * 16);
  }
  void TearDown() override {
    ResetCaptureStateForTesting();
    CaptureStateTest::TearDown();
  }

  // A MeshContext over a mesh of `spec`, with `range_count` draw ranges of
  // 3 indices (the count word says `count_word` when given) and a world
  // holder whose translation is (tx, 0, 0) when `world`.
  ContextObjects WriteContext(const test::MeshSpec& spec = {}, std::uint32_t range_count = 1,
                              bool world = true, float tx = 5.0f) {
    ContextObjects o;
    o.mesh = test::WriteMesh(image_, spec);
    o.holder = image_.Alloc(4);
    image_.Write32(o.holder, o.mesh.mesh);
    // A range record is four words: prim, base vertex, first index, index count. The extra 16
    // bytes leave room for one record past the last.
    o.ranges = image_.Alloc(16 * range_count + 16);
    for (std::uint32_t i = 0; i < range_count; ++i) {
      image_.Write32(o.ranges + 16 * i, 4);
      image_.Write32(o.ranges + 16 * i + 4, 0);
      image_.Write32(o.ranges + 16 * i + 8, 0);
      image_.Write32(o.ranges + 16 * i + 12, 3);
    }
    o.skinning = image_.Alloc(0x48);
    // The word at +0x44 is the skinning mode. 1 is a mode whose state can be captured at once; the
    // skinned-draw test overwrites it to try the others.
    image_.Write32(o.skinning + 0x44, 1);
    o.ctx = image_.Alloc(0x50);
    image_.Write32(o.ctx, o.holder);
    image_.Write32(o.ctx + 0x04, o.skinning);
    // The range count is a 16-bit field, so tests that change it later must use Write16 and leave
    // the neighbouring halfword alone.
    image_.Write16(o.ctx + 0x38, std::uint16_t(range_count));
    image_.Write32(o.ctx + 0x48, o.ranges);
    if (world) {
      // The matrix starts at +0xA0 and its 64 bytes end exactly at 0xE0. The translation is in the
      // last row, so tests read tx back as world[12].
      o.world_holder = image_.Alloc(0xE0);
      const float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, tx, 0, 0, 1};
      for (int i = 0; i < 16; ++i) image_.WriteFloat(o.world_holder + 0xA0 + 4 * i, m[i]);
      image_.Write32(o.ctx + 0x30, o.world_holder);
    }
    return o;
  }

  // The vertex constants of a perspective main view (c1 1.78 times c0, c3
  // not orthographic), or of the orthographic pass; the block noted.
  void SetViewConstants(bool ortho = false) {
    WriteRow(vs_, 1, 0, 0, 0);
    WriteRow(vs_ + 16, 0, 1.78f, 0, 0);
    WriteRow(vs_ + 32, 0, 0, 1, 0);
    if (ortho) {
      WriteRow(vs_ + 48, 0, 0, 0, 1);
    } else {
      WriteRow(vs_ + 48, 0, 0, 1, 0);
    }
    // Tells the store where the constant block is. Until this call a mesh capture has no constants
    // to read and returns 0, which the last test relies on.
    NotePfxBank(base(), 0, 0x4000, vs_, 0);
  }
  // A world matrix in c4..c7 with translation (tx, 0, 0).
  void SetConstantsWorld(float tx) {
    // c4 is at vs_ + 64 and c7 at vs_ + 112. These rows persist between the cases of a test, so a
    // case that wants no world has to break the matrix itself.
    WriteRow(vs_ + 64, 1, 0, 0, 0);
    WriteRow(vs_ + 80, 0, 1, 0, 0);
    WriteRow(vs_ + 96, 0, 0, 1, 0);
    WriteRow(vs_ + 112, tx, 0, 0, 1);
  }

  // The pointer is used after the lock is released, so it holds only while the entry stays in the
  // map. Look the entry up again after a read that may drop or replace it; nullptr means the mesh
  // has no entry.
  MeshDecodeCacheEntry* CacheEntry(std::uint32_t mesh) {
    MeshDecodeCache& cache = GetMeshDecodeCache();
    std::lock_guard lock(cache.mutex);
    const auto found = cache.entries.find(mesh);
    return found == cache.entries.end() ? nullptr : &found->second;
  }
  std::size_t CacheSize() {
    MeshDecodeCache& cache = GetMeshDecodeCache();
    std::lock_guard lock(cache.mutex);
    return cache.entries.size();
  }
  bool Read(std::uint32_t ctx, CapturedItem& item) { return ReadMeshContext(base(), ctx, item); }
  bool Read(std::uint32_t ctx) {
    CapturedItem item;
    return Read(ctx, item);
  }
  // Tests take this count before a step and compare the difference, because earlier reads in the
  // same test have already raised it.
  static std::uint64_t Decodes() { return capture_stats().decodes.load(); }

  CaptureStore& store() { return GetCaptureStore(); }

  static constexpr std::uint32_t kVertexConstants = 0x40000000;
  const std::uint32_t vs_ = kVertexConstants;
};

TEST_F(CaptureStoreTest, StreamBindingsKeepStreamsZeroToThreeAndZeroTwice) {
  SetStreamBinding(0, 0x10000100, 4, 24);
  SetStreamBinding(2, 0x10000200, 8, 16);
  SetStreamBinding(4, 0x10000400, 12, 32);  // ignored
  EXPECT_EQ(CurrentStreamZero().buffer, 0x10000100u);
  EXPECT_EQ(CurrentStreamBinding(0).stride, 24u);
  EXPECT_EQ(CurrentStreamBinding(2).buffer, 0x10000200u);
  EXPECT_EQ(CurrentStreamBinding(2).offset, 8u);
  // Streams 1 and 3 have not been bound yet and stream 4 is outside the kept range; all three read
  // as buffer 0 rather than failing.
  for (std::uint32_t s : {1u, 3u, 4u}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(CurrentStreamBinding(s).buffer, 0u);
  }
  SetStreamBinding(3, 0x10000300, 0, 0);
  EXPECT_EQ(CurrentStreamZero().buffer, 0x10000100u);  // only stream 0 moves the copy
  SetCurrentIndexBuffer(0x10000500);
  EXPECT_EQ(CurrentIndexBuffer(), 0x10000500u);
  const std::uint64_t g = CaptureGeneration();
  RaiseCaptureGeneration();
  EXPECT_EQ(CaptureGeneration(), g + 1);
}

// --- Quad lists.

class QuadListTest : public CaptureStoreTest {
 protected:
  // A quad-list buffer of `size` bytes bound to stream 0.
  std::uint32_t WriteQuadBuffer(std::uint32_t size) {
    const std::uint32_t data = image_.Alloc(size);
    // A varying byte pattern, so that the fingerprint's samples differ from one another and a
    // wrong offset would change the hash.
    for (std::uint32_t i = 0; i < size; ++i) image_.Write8(data + i, std::uint8_t(i * 13 + 5));
    const std::uint32_t object = test::WriteBufferObject(image_, data, size, size);
    // The capture takes its buffer from stream 0, so binding the object here is what makes it the
    // one a later CaptureQuadListDraw sees.
    SetStreamBinding(0, object, 0, 24);
    return object;
  }
  // The fingerprint of v vertices at `address`, as the renderer expects it.
  std::uint64_t Fingerprint(std::uint32_t address, std::uint32_t v) {
    constexpr std::uint64_t p = 0x100000001B3ull;
    const std::uint32_t bytes = 24 * v;
    // The address and the byte count are mixed in before any data, so equal bytes at another
    // address or with another length give another fingerprint.
    std::uint64_t h = (0x14650FB0739D0383ull ^ address) * p;
    h = (h ^ bytes) * p;
    for (std::uint32_t i = 0; i < 16; ++i) {
      // Spreads 16 samples from offset 0 to the last 8 bytes, each rounded down to a multiple of
      // 8. For 10 vertices (240 bytes), i = 1 gives 232 / 15 = 15, rounded to 8, and i = 15 gives
      // 232. Multiplying before dividing keeps the last sample at the end.
      const std::uint32_t o = i * (bytes - 8) / 15 / 8 * 8;
      // Each sample is 8 guest bytes with the word at the lower address in the high half.
      const std::uint64_t sample =
          (std::uint64_t{space_.Read32(address + o)} << 32) | space_.Read32(address + o + 4);
      h = (h ^ sample) * p;
    }
    return h;
  }
};

TEST_F(QuadListTest, CapturesTheWholeBufferForShortOrOverlongCounts) {
  ScopedSetting quadlists("sorvane_native_render_scene_quadlists", "true");
  struct Case {
    std::uint32_t size;
    // A count from 4 up to the buffer's vertices is taken as it is. Below 4 or above the buffer,
    // the whole buffer is used: 240 bytes hold 240 / 24 = 10 vertices, so counts 2, 3 and 11 all
    // give 10.
    std::uint32_t count;
    // The buffer size must be a multiple of 24 and hold at least four vertices: 100 bytes would
    // fit four but is refused for its remainder, and 24 holds just one. 1048584 is 24 * 43691, so
    // it is refused for its size alone.
    std::uint32_t vertices;  // 0: refused
  } cases[] = {
      {240, 2, 10}, {240, 3, 10}, {240, 4, 4}, {240, 8, 8}, {240, 10, 10},   {240, 11, 10},
      {96, 0, 4},   {95, 4, 0},   {100, 4, 0}, {24, 4, 0},  {1048584, 4, 0},  // above 1 MiB
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, count " << c.count);
    const std::uint32_t object = WriteQuadBuffer(c.size);
    Load(image_);
    const std::size_t before = store().items.size();
    std::uint32_t out = 0;
    const std::uint32_t key = CaptureQuadListDraw(base(), 0, c.count, 0x80000000u, 0, out);
    if (c.vertices == 0) {
      EXPECT_EQ(key, 0u);
      EXPECT_EQ(store().items.size(), before);
      continue;
    }
    // The key is the item's index plus one, which leaves 0 free to mean that nothing was captured.
    // Items pile up over the cases, hence the comparison with the size before the call.
    ASSERT_EQ(key, before + 1);
    EXPECT_EQ(out, object);
    const CapturedItem& item = store().items.back();
    // The low two bits of the data word are not part of the address and must be masked off before
    // comparing.
    const std::uint32_t data = space_.Read32(object + 0x18) & ~3u;
    EXPECT_EQ(item.mesh, object);
    EXPECT_EQ(item.vb_obj, object);
    EXPECT_EQ(item.vb_addr, data);
    EXPECT_EQ(item.vb_bytes, 24 * c.vertices);
    // Each whole quad becomes two triangles, six indices. Ten vertices make 10 / 4 = 2 quads and
    // 12 indices; the two vertices left over are not drawn.
    EXPECT_EQ(item.ib_count, 6 * (c.vertices / 4));
    EXPECT_EQ(item.stride, 24);
    EXPECT_EQ(item.pos_fmt, 57);
    EXPECT_EQ(item.tc0_off, 16);
    EXPECT_EQ(item.tc0_fmt, 38);
    EXPECT_EQ(item.quadlist, 1);
    EXPECT_EQ(item.published, 1);
    EXPECT_EQ(item.ctx, 0u);
    EXPECT_EQ(item.fade, -1.0f);
    EXPECT_EQ(item.world[0], 1.0f);
    EXPECT_EQ(item.world[15], 1.0f);
    // The box is fixed and does not depend on the vertex bytes, which are a mere pattern here.
    EXPECT_EQ(item.bounds_min[1], -20000.0f);
    EXPECT_EQ(item.bounds_max[2], 20000.0f);
    ASSERT_EQ(item.draws.size(), 1u);
    EXPECT_EQ(item.draws[0].prim, 4u);
    EXPECT_EQ(item.draws[0].base_vertex, 0u);
    EXPECT_EQ(item.draws[0].first_index, 0u);
    EXPECT_EQ(item.draws[0].index_count, item.ib_count);
    EXPECT_EQ(item.fp, Fingerprint(data, c.vertices));
  }
}

TEST_F(QuadListTest, RefusesWithoutItsSettingMarkerOrReadableBuffer) {
  const std::uint32_t object = WriteQuadBuffer(240);
  Load(image_);
  std::uint32_t out = 0;
  // The setting is off by default.
  EXPECT_EQ(CaptureQuadListDraw(base(), 0, 4, 0x80000000u, 0, out), 0u);
  ScopedSetting quadlists("sorvane_native_render_scene_quadlists", "true");
  // Everything else is in order here, so the missing top bit of the fourth argument alone causes
  // the refusal.
  EXPECT_EQ(CaptureQuadListDraw(base(), 0, 4, 0, 0, out), 0u);
  {
    // The scene setting overrides the quad-list setting, which is still on. The scope ends before
    // the next checks so that they fail for their own reasons.
    ScopedSetting scene("sorvane_native_render_scene", "false");
    EXPECT_EQ(CaptureQuadListDraw(base(), 0, 4, 0x80000000u, 0, out), 0u);
  }
  SetStreamBinding(0, kUncommitted, 0, 24);  // its header faults
  EXPECT_EQ(CaptureQuadListDraw(base(), 0, 4, 0x80000000u, 0, out), 0u);
  // The object's header stays readable and only its data pointer is bad, so this reaches a later
  // read than the unreadable header above.
  space_.Write32(object + 0x18, kUncommitted);  // its data faults
  SetStreamBinding(0, object, 0, 24);
  EXPECT_EQ(CaptureQuadListDraw(base(), 0, 4, 0x80000000u, 0, out), 0u);
  EXPECT_EQ(out, 0u);
  EXPECT_TRUE(store().items.empty());
}

// --- The MeshContext read and the decode cache.

TEST_F(CaptureStoreTest, ReadsTheDecodedMeshAndItsUsableDrawRanges) {
  const ContextObjects o = WriteContext({}, 4);
  Load(image_);
  // Index counts 0 and 7 (above the mesh's 6) are dropped.
  space_.Write32(o.ranges + 16 + 12, 0);
  space_.Write32(o.ranges + 32 + 12, 7);
  // The fourth record gets a different value in most words, so a reader that swapped two fields
  // would be noticed. Its 6 indices equal the mesh's count, which is still accepted.
  space_.Write32(o.ranges + 48, 6);
  space_.Write32(o.ranges + 48 + 4, 11);
  space_.Write32(o.ranges + 48 + 8, 12);
  space_.Write32(o.ranges + 48 + 12, 6);
  CapturedItem item;
  ASSERT_TRUE(Read(o.ctx, item));
  EXPECT_EQ(item.mesh, o.mesh.mesh);
  EXPECT_EQ(item.ib_count, 6u);
  // Kept records close up: records 0 and 3 become draws 0 and 1, so a position in draws is not a
  // position in the guest array.
  ASSERT_EQ(item.draws.size(), 2u);
  EXPECT_EQ(item.draws[0].index_count, 3u);
  EXPECT_EQ(item.draws[1].prim, 6u);
  EXPECT_EQ(item.draws[1].base_vertex, 11u);
  EXPECT_EQ(item.draws[1].first_index, 12u);
  EXPECT_EQ(item.draws[1].index_count, 6u);
  ASSERT_NE(CacheEntry(o.mesh.mesh), nullptr);
  // The ranges belong to the MeshContext and the cache is keyed by mesh, so the entry holds none
  // and they are read again on a cache hit.
  EXPECT_TRUE(CacheEntry(o.mesh.mesh)->item.draws.empty());
}

// The appending read gives the item ReadMeshContext gives, on a decode and
// on a cache hit, and leaves the list as it was when the read fails.
TEST_F(CaptureStoreTest, AppendingReadMatchesTheReadAndDropsAFailedItem) {
  const ContextObjects a = WriteContext({}, 2);
  // Has a mesh of its own, so its first read has to decode and its second comes from the cache;
  // the refusal is thereby tested on both paths.
  const ContextObjects bad = WriteContext({}, 1);
  Load(image_);
  space_.Write16(bad.ctx + 0x38, 0);  // no draw ranges
  std::vector<CapturedItem> items;
  const std::uint64_t decodes = Decodes();
  ASSERT_TRUE(AppendMeshContext(base(), a.ctx, items));  // decoded
  EXPECT_EQ(Decodes(), decodes + 1);
  ASSERT_TRUE(AppendMeshContext(base(), a.ctx, items));  // from the cache
  EXPECT_EQ(Decodes(), decodes + 1);
  EXPECT_FALSE(AppendMeshContext(base(), bad.ctx, items));  // decoded, then refused
  EXPECT_FALSE(AppendMeshContext(base(), bad.ctx, items));  // from the cache, then refused
  space_.Write32(a.holder, kUncommitted);
  EXPECT_FALSE(AppendMeshContext(base(), a.ctx, items));  // a chain failure
  // The chain has to be whole again before the comparison read below. The two items appended
  // earlier must still be the only ones in the list.
  space_.Write32(a.holder, a.mesh.mesh);
  CapturedItem read;
  ASSERT_TRUE(Read(a.ctx, read));
  ASSERT_EQ(items.size(), 2u);
  for (const CapturedItem& item : items) {
    EXPECT_EQ(item.mesh, read.mesh);
    EXPECT_EQ(item.vb_addr, read.vb_addr);
    EXPECT_EQ(item.ib_count, read.ib_count);
    EXPECT_EQ(item.fp, read.fp);
    ASSERT_EQ(item.draws.size(), 2u);
    EXPECT_EQ(item.draws[1].index_count, read.draws[1].index_count);
  }
  EXPECT_NE(CacheEntry(bad.mesh.mesh), nullptr);  // its decode stays cached
}

TEST_F(CaptureStoreTest, RefusesBadDrawRangesAndBrokenChainsWithoutCrashing) {
  const ContextObjects o = WriteContext({}, 1);
  Load(image_);
  struct Case {
    const char* name;
    std::uint32_t offset;  // in the MeshContext, or the holder for 0x100
    // The null cases use small non-zero values, 0x100 and 0xFFFC, so a pointer into the lowest
    // addresses counts as null and not just 0 itself.
    std::uint32_t value;
    bool sixteen;
    bool chain;  // a chain failure, else no draw ranges
  } cases[] = {
      {"0 records", 0x38, 0, true, false},
      {"513 records", 0x38, 513, true, false},
      {"range array faults", 0x48, kUncommitted, false, false},
      {"range array null", 0x48, 0x100, false, false},
      {"holder faults", 0x00, kUncommitted, false, true},
      {"holder null", 0x00, 0xFFFC, false, true},
      {"mesh faults", 0x100, kUncommitted, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 0x100 is a marker and not an offset: it selects the holder's own word, one step further down
    // the chain than the MeshContext fields.
    const std::uint32_t address = c.offset == 0x100 ? o.holder : o.ctx + c.offset;
    // The whole word is saved even where 16 bits are changed, so one Write32 restores either kind
    // of case and the next starts from an intact context.
    const std::uint32_t saved = space_.Read32(address);
    if (c.sixteen) {
      space_.Write16(address, std::uint16_t(c.value));
    } else {
      space_.Write32(address, c.value);
    }
    const std::uint64_t chain = capture_stats().pointer_chain_failures.load();
    const std::uint64_t ranges = capture_stats().no_draw_ranges.load();
    EXPECT_FALSE(Read(o.ctx));
    // Exactly one of the two counters rises by one per refusal: a broken path to the mesh counts
    // as a chain failure, an unusable range array or count as no draw ranges.
    EXPECT_EQ(capture_stats().pointer_chain_failures.load() - chain, c.chain ? 1u : 0u);
    EXPECT_EQ(capture_stats().no_draw_ranges.load() - ranges, c.chain ? 0u : 1u);
    space_.Write32(address, saved);
  }
  EXPECT_FALSE(Read(kUncommitted));  // the MeshContext itself freed
  // With every word restored the same context reads again, so no refusal left a state behind that
  // blocks later reads.
  EXPECT_TRUE(Read(o.ctx));
}

TEST_F(CaptureStoreTest, CacheEntriesExpireAfterTwoOrThirtyTwoFrames) {
  const test::TextureObjects diffuse = test::WriteTexture(image_);
  test::MeshSpec with_diffuse;
  with_diffuse.material = test::WriteMaterial(image_, {{"diffuse", diffuse.holder}});
  const ContextObjects plain = WriteContext();
  const ContextObjects textured = WriteContext(with_diffuse);
  Load(image_);
  struct Case {
    const char* name;
    std::uint32_t ctx;
    std::uint64_t expire;
  } cases[] = {{"no diffuse", plain.ctx, 2}, {"diffuse", textured.ctx, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The loop below compares absolute frame numbers, so each case needs the reset to start from
    // frame 0 and an empty cache.
    ResetCaptureStateForTesting();
    ASSERT_TRUE(Read(c.ctx));
    const std::uint64_t decodes = Decodes();
    // Reads on every frame up to the one before expiry: frame 1 for the plain mesh, frames 1 to 31
    // for the textured one. They all hit, and the entry still expires on time, so reading it does
    // not extend its life.
    while (SceneFrameNumber() + 1 < c.expire) {
      AdvanceSceneFrameNumber();
      ASSERT_TRUE(Read(c.ctx));
    }
    EXPECT_EQ(Decodes(), decodes);
    AdvanceSceneFrameNumber();
    ASSERT_TRUE(Read(c.ctx));
    EXPECT_EQ(Decodes(), decodes + 1);
  }
}

TEST_F(CaptureStoreTest, ChangedBufferObjectsOrFaultingHeadersDecodeAgain) {
  const ContextObjects o = WriteContext();
  // Only the second mesh's vertex buffer is used: a valid buffer object at another address for the
  // first mesh to point to.
  const std::uint32_t other = test::WriteMesh(image_, {}).vertex_buffer;
  Load(image_);
  const std::uint64_t decodes = Decodes();
  const std::uint64_t hits = capture_stats().cache_hits.load();
  ASSERT_TRUE(Read(o.ctx));
  ASSERT_TRUE(Read(o.ctx));
  EXPECT_EQ(Decodes(), decodes + 1);
  EXPECT_EQ(capture_stats().cache_hits.load(), hits + 1);

  // The mesh's word at +0x34 names its vertex buffer object. The cached entry remembers the old
  // one, so the mismatch forces a decode within the same frame.
  space_.Write32(o.mesh.mesh + 0x34, other);
  CapturedItem item;
  ASSERT_TRUE(Read(o.ctx, item));
  EXPECT_EQ(Decodes(), decodes + 2);
  EXPECT_EQ(item.vb_obj, other);

  // The buffer's size word changes under the same object.
  space_.Write32(other + 0x20, space_.Read32(other + 0x20) - 12);
  ASSERT_TRUE(Read(o.ctx, item));
  EXPECT_EQ(Decodes(), decodes + 3);

  // The cached object's header faults (it was freed): the entry goes, and
  // the decode fails on the same header.
  CacheEntry(o.mesh.mesh)->item.vb_obj = kUncommitted;
  // The mesh must name the same address as the doctored entry. Otherwise the read would find a
  // changed object, as above, and not get as far as the faulting header.
  space_.Write32(o.mesh.mesh + 0x34, kUncommitted);
  EXPECT_FALSE(Read(o.ctx));
  EXPECT_EQ(CacheEntry(o.mesh.mesh), nullptr);
  space_.Write32(o.mesh.mesh + 0x34, o.mesh.vertex_buffer);
  ASSERT_TRUE(Read(o.ctx));
  // Decodes stand at three after the size change and the failed attempt adds none, so the read
  // with the buffer restored is the fourth.
  EXPECT_EQ(Decodes(), decodes + 4);
}

TEST_F(CaptureStoreTest, RevalidatesEveryFourFramesAndSkinnedOrGarmentsAtEveryRead) {
  struct Case {
    const char* name;
    bool skinned;
    bool ropa;
    std::uint64_t fails_at;  // the frame whose read notices the change
  } cases[] = {
      {"rigid", false, false, 4}, {"skinned", true, false, 0}, {"garment", false, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetCaptureStateForTesting();
    // With a diffuse, so that the entry lives past frame 4.
    test::MeshSpec spec;
    spec.material = test::WriteMaterial(image_, {{"diffuse", test::WriteTexture(image_).holder}});
    const ContextObjects o = WriteContext(spec);
    Load(image_);
    ASSERT_TRUE(Read(o.ctx));
    // The flags are set on the cached item of an ordinary mesh, so the three cases differ in
    // nothing but how often the entry is checked.
    CacheEntry(o.mesh.mesh)->item.skinned = c.skinned;
    CacheEntry(o.mesh.mesh)->item.ropa = c.ropa;
    // Frame 1 revalidates nothing (due at 4) unless skinned or a garment.
    AdvanceSceneFrameNumber();
    ASSERT_TRUE(Read(o.ctx));
    // The vertex data's first sample changes.
    space_.Write32(o.mesh.vertex_data, space_.Read32(o.mesh.vertex_data) ^ 0x01010101u);
    const std::uint64_t failures = capture_stats().decode_failures.load();
    // A rigid entry misses the change on frames 2 and 3 and still reads; the check falls due on
    // frame 4. fails_at = 0 means the very next read: the loop is skipped and the read below
    // happens on frame 1.
    while (SceneFrameNumber() < 3 && c.fails_at != 0) {
      AdvanceSceneFrameNumber();
      EXPECT_TRUE(Read(o.ctx)) << SceneFrameNumber();
    }
    if (c.fails_at != 0) AdvanceSceneFrameNumber();
    // A failed check drops the entry and refuses this read instead of decoding at once. The data
    // is picked up by the following read, which is why that one succeeds with one more decode.
    EXPECT_FALSE(Read(o.ctx));
    EXPECT_EQ(capture_stats().decode_failures.load(), failures + 1);
    EXPECT_EQ(CacheEntry(o.mesh.mesh), nullptr);
    const std::uint64_t decodes = Decodes();
    ASSERT_TRUE(Read(o.ctx));
    EXPECT_EQ(Decodes(), decodes + 1);
    // The new check is due four frames after the new decode: frame 8 for the rigid case, which
    // decoded again on frame 4, and frame 5 for the others, which did so on frame 1.
    ASSERT_EQ(CacheEntry(o.mesh.mesh)->revalidate_at_frame, SceneFrameNumber() + 4);
  }
}

TEST_F(CaptureStoreTest, AFullCacheIsEmptiedAtTheNextInsertion) {
  const ContextObjects o = WriteContext();
  Load(image_);
  {
    MeshDecodeCache& cache = GetMeshDecodeCache();
    std::lock_guard lock(cache.mutex);
    // Fills the map with empty entries that serve only to be counted. Their keys must differ from
    // the mesh's address, or the size expected below would be one short.
    for (std::uint32_t i = 0; i < 0x3FFF; ++i) cache.entries[0x20000000 + 4 * i] = {};
  }
  ASSERT_TRUE(Read(o.ctx));  // 0x3FFF entries: the 0x4000th goes in
  EXPECT_EQ(CacheSize(), 0x4000u);
  const ContextObjects next = WriteContext();
  Load(image_);
  ASSERT_TRUE(Read(next.ctx));
  // The insertion finds 0x4000 entries, clears them all, and then adds its own. The first mesh's
  // entry goes too, although it was still current.
  EXPECT_EQ(CacheSize(), 1u);
  ASSERT_NE(CacheEntry(next.mesh.mesh), nullptr);
}

// Builds texture objects and fetch snapshots in matching encodings, so that a test can make a slot
// refer to a given texture by giving both the same base page.
class FetchSubstitutionTest : public CaptureStoreTest {
 protected:
  // A texture object with its fetch words: base in word 1, size in word 2.
  std::uint32_t Texture(std::uint32_t base_page, std::uint32_t width, std::uint32_t height) {
    const std::uint32_t t = image_.Alloc(0x34);
    image_.Write32(t + 0x1C, 2);
    image_.Write32(t + 0x20, base_page << 12);
    // Width and height are stored less one, width in the low 13 bits and height from bit 13: 32 x
    // 32 becomes 31 | 31 << 13 = 0x3E01F.
    image_.Write32(t + 0x24, (width - 1) | ((height - 1) << 13));
    return t;
  }
  static void Fetch(std::uint32_t (&words)[6], std::uint32_t type, std::uint32_t base_page,
                    std::uint32_t width, std::uint32_t height) {
    words[0] = type;
    words[1] = base_page << 12;
    words[2] = (width - 1) | ((height - 1) << 13);
    // The last three words are arbitrary but distinct, so comparing all 24 bytes shows that the
    // whole fetch was copied and not just base and size.
    words[3] = 0xAB;
    words[4] = 0xCD;
    words[5] = 0xEF;
  }
};

TEST_F(FetchSubstitutionTest, ASmallDiffuseInSlotZeroTakesTheLargerSlotOneTexture) {
  const ContextObjects o = WriteContext();
  const std::uint32_t small = Texture(0x100, 32, 32);
  const std::uint32_t large = Texture(0x100, 64, 64);
  // The lightmap's and the decal's base pages, 0x300 and 0x400, match neither slot, so these two
  // textures do not claim the one in slot 1.
  const std::uint32_t lightmap = Texture(0x300, 64, 64);
  const std::uint32_t decal = Texture(0x400, 64, 64);
  const std::uint32_t same_as_s1 = Texture(0x200, 64, 64);
  Load(image_);
  ASSERT_TRUE(Read(o.ctx));
  // The item as decoded. Each case starts from this copy, since the cases overwrite fields of the
  // cache entry in place.
  CapturedItem cached = CacheEntry(o.mesh.mesh)->item;

  struct Case {
    const char* name;
    std::uint8_t env_kind;
    std::uint32_t diffuse;
    std::uint32_t CapturedItem::*other;  // set to the texture with S1's base
    std::uint32_t s0_type, s1_type;
    // Slot 1 need not be large on both sides: 32 x 16 is accepted where 31 x 31 is refused.
    std::uint32_t s1_width, s1_height;
    // For kind 1 the diffuse itself must be small: 32 x 32 is replaced and 64 x 64 is kept. Kinds
    // 2, 7 and 8 replace the 64 x 64 diffuse as well.
    bool diffuse_fetch;
    bool decal_fetch;
  } cases[] = {
      {"small diffuse", 1, small, nullptr, 2, 2, 64, 64, true, false},
      {"wide slot 1", 1, small, nullptr, 2, 2, 32, 16, true, false},
      {"slot 1 too small", 1, small, nullptr, 2, 2, 31, 31, false, false},
      {"large diffuse", 1, large, nullptr, 2, 2, 64, 64, false, false},
      {"large diffuse, simple kind", 2, large, nullptr, 2, 2, 64, 64, true, false},
      {"kind 7", 7, large, nullptr, 2, 2, 64, 64, true, false},
      {"kind 8", 8, large, nullptr, 2, 2, 64, 64, true, false},
      {"slot 0 not a texture", 1, small, nullptr, 1, 2, 64, 64, false, false},
      {"slot 1 not a texture", 1, small, nullptr, 2, 3, 64, 64, false, false},
      {"detail in slot 1", 1, small, &CapturedItem::detail_tex, 2, 2, 64, 64, false, false},
      {"specular in slot 1", 1, small, &CapturedItem::specular_tex, 2, 2, 64, 64, false, false},
      {"normal in slot 1", 1, small, &CapturedItem::normal_tex, 2, 2, 64, 64, false, false},
      {"no environment class", 0, small, nullptr, 2, 2, 64, 64, false, false},
      {"decal", 3, small, nullptr, 2, 2, 64, 64, false, true},
      {"unreadable diffuse", 1, kUncommitted, nullptr, 2, 2, 64, 64, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MeshDecodeCacheEntry* entry = CacheEntry(o.mesh.mesh);
    ASSERT_NE(entry, nullptr);
    entry->item = cached;
    entry->item.env_kind = c.env_kind;
    entry->item.diffuse = c.diffuse;
    entry->item.lightmap = lightmap;
    entry->item.decal_art = decal;
    // Gives the item a detail, specular or normal texture with slot 1's base page 0x200. Slot 1 is
    // then already accounted for and must not be taken as the diffuse.
    if (c.other != nullptr) entry->item.*c.other = same_as_s1;
    FetchSnapshot snapshot;
    Fetch(snapshot.slot0, c.s0_type, 0x100, 32, 32);
    Fetch(snapshot.slot1, c.s1_type, 0x200, c.s1_width, c.s1_height);
    {
      std::lock_guard lock(store().mutex);
      // Snapshots are found by the item's draw key, so it has to be computed from the item as
      // decoded. The frame does not advance during the loop, so the edited entry neither expires
      // nor comes up for its periodic check.
      store().fetch_snapshots[ItemDrawKey(cached)] = snapshot;
    }
    CapturedItem item;
    ASSERT_TRUE(Read(o.ctx, item));
    EXPECT_EQ(std::memcmp(item.diffuse_fetch, snapshot.slot1, 24) == 0, c.diffuse_fetch);
    EXPECT_EQ(std::memcmp(item.decal_fetch, snapshot.slot1, 24) == 0, c.decal_fetch);
    if (!c.diffuse_fetch) {
      // A zero base word marks a fetch that was not substituted.
      EXPECT_EQ(item.diffuse_fetch[1], 0u);
    }
    // The cache keeps the item as decoded.
    EXPECT_EQ(CacheEntry(o.mesh.mesh)->item.diffuse_fetch[1], 0u);
  }
  // Without a snapshot nothing changes.
  {
    std::lock_guard lock(store().mutex);
    store().fetch_snapshots.clear();
  }
  // The last case left an unreadable diffuse. These values are the ones that took slot 1 in the
  // first case, so the missing snapshot is the one reason for no substitution.
  CacheEntry(o.mesh.mesh)->item.env_kind = 1;
  CacheEntry(o.mesh.mesh)->item.diffuse = small;
  CapturedItem item;
  ASSERT_TRUE(Read(o.ctx, item));
  EXPECT_EQ(item.diffuse_fetch[1], 0u);
}

// --- The mesh-draw capture.

class MeshDrawTest : public CaptureStoreTest {
 protected:
  // from_list marks a list entry rather than a direct draw; changed says that a GPU draw came with
  // it, which lets the capture consult the constants and the last draw key. Returns the item's
  // index plus one, or 0.
  std::uint32_t Capture(std::uint32_t ctx, bool from_list, bool changed) {
    return CaptureMeshDraw(base(), ctx, from_list, changed);
  }
  static test::MeshSpec Layout(std::vector<test::ElementSpec> elements, std::uint8_t stride) {
    test::MeshSpec spec;
    spec.elements = std::move(elements);
    spec.stride = stride;
    return spec;
  }
  static test::MeshSpec Half4() {
    return Layout({{0, test::kFormatHalf4, test::kUsagePosition}}, 8);
  }
  // One 20-byte vertex on stream 0: 12 bytes of position, then four weight bytes and four index
  // bytes. Both blend elements are needed for a float3 list entry to be captured.
  static test::MeshSpec Skinned() {
    return Layout({{0, test::kFormatFloat3, test::kUsagePosition},
                   {12, test::kFormatBytes, test::kUsageBlendWeight},
                   {16, test::kFormatBytes, test::kUsageBlendIndices}},
                  20);
  }
  bool InPending(std::uint32_t key) {
    for (const auto& [k, p] : store().pending) {
      // pending maps to zero-based item indices while capture keys count from one, hence the + 1.
      if (p + 1 == key) return true;
    }
    return false;
  }
};

TEST_F(MeshDrawTest, ListEntriesNeedBlendBytesOrAHalfOrShortPosition) {
  struct Case {
    const char* name;
    test::MeshSpec spec;
    bool captured;
  } cases[] = {
      {"float3", {}, false},
      {"float3 with byte weights only",
       Layout({{0, test::kFormatFloat3, test::kUsagePosition},
               {12, test::kFormatBytes, test::kUsageBlendWeight}},
              16),
       false},
      {"float3 with blend bytes on stream 1",
       Layout({{0, test::kFormatFloat3, test::kUsagePosition},
               {12, test::kFormatBytes, test::kUsageBlendWeight, 1},
               {16, test::kFormatBytes, test::kUsageBlendIndices, 1}},
              20),
       false},
      {"half4", Half4(), true},
      {"short4", Layout({{0, 26, test::kUsagePosition}}, 8), true},
      {"skinned", Skinned(), true},
  };
  SetViewConstants();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case has its own mesh, so no layout is served from another's cache entry, while the
    // store's items carry on from case to case.
    const ContextObjects o = WriteContext(c.spec);
    Load(image_);
    const std::size_t before = store().items.size();
    const std::uint32_t key = Capture(o.ctx, true, false);
    EXPECT_EQ(key != 0, c.captured);
    EXPECT_EQ(store().items.size(), before + (c.captured ? 1 : 0));
    if (key == 0) continue;
    const CapturedItem& item = store().items[key - 1];
    EXPECT_EQ(item.ctx, o.ctx);
    EXPECT_EQ(item.published, 1);
    // A skinned list entry always waits for its GPU draw.
    EXPECT_EQ(item.pending, item.skinned);
    EXPECT_EQ(InPending(key), item.skinned != 0);
  }
  // A list entry records no direct draw.
  EXPECT_TRUE(store().last_direct_draw.empty());
}

TEST_F(MeshDrawTest, AnActiveRecordingGetsEachItemsDataOnce) {
  SetViewConstants();
  const ContextObjects o = WriteContext();
  Load(image_);
  RecordingState& recording = GetRecordingState();
  // This capture precedes the recording and copies nothing. It still creates items[0], whose
  // address, size and fingerprint the recorded buffer must match, since all three captures share
  // one mesh.
  ASSERT_NE(Capture(o.ctx, false, false), 0u);  // not recording
  recording.active = true;
  ASSERT_NE(Capture(o.ctx, false, false), 0u);
  ASSERT_NE(Capture(o.ctx, false, false), 0u);
  {
    std::lock_guard lock(recording.mutex);
    // Two captures ran while recording, yet there is one buffer: the second finds the same data
    // already recorded.
    ASSERT_EQ(recording.buffers.size(), 1u);
    const RecordedBuffer& b = recording.buffers[0];
    const CapturedItem& item = store().items[0];
    EXPECT_EQ(b.first_address, item.vb_addr);
    EXPECT_EQ(b.tag, item.fp);
    ASSERT_EQ(b.first.size(), item.vb_bytes);
    EXPECT_EQ(std::memcmp(b.first.data(), space_.at(item.vb_addr), item.vb_bytes), 0);
    // The second part holds the indices at two bytes each.
    EXPECT_EQ(b.second.size(), 2u * item.ib_count);
  }
  ResetCaptureStateForTesting();
}

TEST_F(MeshDrawTest, TakesTheWorldFromTheConstantsOrTheMeshContext) {
  struct Case {
    const char* name;
    bool context_world;
    bool changed;
    bool same_key;
    // The constants win if they lie close to the context's world at tx = 5: 5.2 is taken and 5.3
    // is not. With no context world to compare, any matrix in them is taken, as with 7.0. Without
    // a GPU draw, or after a draw of another key, they are ignored.
    float constants_tx;  // 0: no world in the constants
    bool pending;
    float tx;
  } cases[] = {
      {"no GPU draw", true, false, true, 5.2f, false, 5.0f},
      {"no GPU draw, no context world", false, false, true, 5.2f, true, 0.0f},
      {"constants 0.2 away", true, true, true, 5.2f, false, 5.2f},
      {"constants 0.3 away", true, true, true, 5.3f, false, 5.0f},
      {"constants only", false, true, true, 7.0f, false, 7.0f},
      {"context only", true, true, true, 0.0f, false, 5.0f},
      {"neither", false, true, true, 0.0f, true, 0.0f},
      {"another key drawn", true, true, false, 5.2f, false, 5.0f},
  };
  SetViewConstants();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ContextObjects o = WriteContext({}, 1, c.context_world);
    Load(image_);
    SetConstantsWorld(c.constants_tx);
    // A zero first row is enough to stop c4..c7 being a world matrix. SetConstantsWorld rewrites
    // that row, so the following case is not affected.
    if (c.constants_tx == 0.0f) WriteRow(vs_ + 64, 0, 0, 0, 0);  // no matrix in c4..c7
    // 1 stands for a draw of some other buffers. The real key is made from the mesh's vertex and
    // index buffer objects.
    SetLastDrawKey(c.same_key ? MakeDrawKey(o.mesh.vertex_buffer, o.mesh.index_buffer) : 1);
    const std::uint64_t mismatches = capture_stats().key_mismatches.load();
    const std::uint32_t key = Capture(o.ctx, false, c.changed);
    ASSERT_NE(key, 0u);
    const CapturedItem& item = store().items[key - 1];
    EXPECT_EQ(item.pending, c.pending);
    EXPECT_EQ(InPending(key), c.pending);
    if (!c.pending) {
      EXPECT_EQ(item.world[12], c.tx);
    }
    // A mismatch is counted only if there was a GPU draw to compare with, so the cases without one
    // add nothing.
    EXPECT_EQ(capture_stats().key_mismatches.load() - mismatches,
              c.changed && !c.same_key ? 1u : 0u);
    const auto cached = store().world_by_context.find(o.ctx);
    // The world is remembered per context exactly when one was found. A pending item leaves no
    // entry, so an unknown world is not passed on to later captures.
    EXPECT_EQ(cached != store().world_by_context.end(), !c.pending);
    if (cached != store().world_by_context.end()) {
      EXPECT_EQ(cached->second.mesh, o.mesh.mesh);
      EXPECT_EQ(cached->second.world[12], c.tx);
    }
    // The direct draw is noted even when the item is still waiting for its world.
    EXPECT_EQ(store().last_direct_draw.count(o.mesh.mesh), 1u);
  }
}

TEST_F(MeshDrawTest, SkinnedDrawsCaptureTheirStateUnlessFromAListOrOfModesTwoToFifteen) {
  // Six vertices on bone 1 within the view x' = x, y' = y (c3 = (0, 0, 0, 1),
  // the orthographic pass); the palette at c4, bone 1 the identity.
  SetViewConstants(true);
  // Replaces the 1.78 that SetViewConstants put in c1, so this has to come after that call. It
  // makes y' = y, which keeps the samples inside the tight window.
  WriteRow(vs_ + 16, 0, 1, 0, 0);
  for (std::uint32_t r = 4; r < 10; ++r) {
    // c4..c6 are bone 0 and c7..c9 bone 1, three rows each, so the row within the bone picks the
    // axis that gets the 1.
    const std::uint32_t axis = (r - 4) % 3;
    WriteRow(vs_ + 16 * r, axis == 0, axis == 1, axis == 2, 0);
  }
  // Far from c4 = (1, 0, 0). A camera within 5 units would make c4 look like the eye position, and
  // the palette would no longer be admitted at register 4.
  PublishCameraPosition({-500.0f, -500.0f, -500.0f});
  const float xy[6][2] = {{-1, -1}, {-0.5f, 0}, {0, 0.5f}, {0.5f, 1}, {1, 1}, {1, -1}};
  struct Case {
    std::uint32_t mode;
    bool from_list;
    bool pending;
  } cases[] = {
      {1, false, false}, {16, false, false}, {2, false, true}, {15, false, true}, {1, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << (c.from_list ? ", list" : ""));
    test::MeshSpec spec = Skinned();
    spec.vertex_count = 6;
    for (int axis = 0; axis < 3; ++axis) {
      spec.min[axis] = -1.0f;
      spec.max[axis] = 1.0f;
    }
    const ContextObjects o = WriteContext(spec);
    for (std::uint32_t i = 0; i < 6; ++i) {
      const std::uint32_t v = o.mesh.vertex_data + 20 * i;
      image_.WriteFloat(v, xy[i][0]);
      image_.WriteFloat(v + 4, xy[i][1]);
      image_.WriteFloat(v + 8, 0.0f);
      // Puts weight 255 in the top byte, and the next write puts index 1 in the matching byte, so
      // the vertex follows bone 1 alone. The other three influences weigh nothing.
      image_.Write32(v + 12, 0xFF000000u);
      image_.Write32(v + 16, 1u << 24);
    }
    // The mode is part of the image, so it has to be set before Load.
    image_.Write32(o.skinning + 0x44, c.mode);
    Load(image_);
    SetLastDrawKey(MakeDrawKey(o.mesh.vertex_buffer, o.mesh.index_buffer));
    const std::uint64_t captured = capture_stats().skinned_captured.load();
    const std::uint64_t seen = capture_stats().skinned_seen.load();
    // A direct case comes with its GPU draw and a list case without one. Mode 1 appears in both,
    // so what leaves the second pending is the list and not the mode.
    const std::uint32_t key = Capture(o.ctx, c.from_list, !c.from_list);
    ASSERT_NE(key, 0u);
    const CapturedItem& item = store().items[key - 1];
    EXPECT_EQ(item.pending, c.pending);
    EXPECT_EQ(capture_stats().skinned_captured.load() - captured, c.pending ? 0u : 1u);
    // The palette is stored whole or not at all: a pending item has no bones, so a reader must
    // check before indexing into them.
    EXPECT_EQ(item.bones.size(), c.pending ? 0u : std::size_t{kPaletteFloats});
    EXPECT_EQ(item.dbg_src, c.pending ? 0 : 1);
    EXPECT_EQ(item.caster, c.pending ? 0 : 1);
    EXPECT_EQ(capture_stats().skinned_seen.load(), seen + 1);
    // Pending, or taken in the shadow pass: completed at its GPU draw.
    EXPECT_TRUE(InPending(key));
  }
}

TEST_F(MeshDrawTest, AContextDrawnInTheOrthographicPassMarksItsLaterCaptures) {
  // Half4 positions are needed because both contexts are later captured as list entries, and a
  // plain float3 mesh would be refused there.
  const ContextObjects shadowed = WriteContext(Half4());
  const ContextObjects other = WriteContext(Half4());
  Load(image_);
  SetViewConstants(true);
  std::uint32_t key = Capture(shadowed.ctx, false, false);
  ASSERT_NE(key, 0u);
  EXPECT_EQ(store().items[key - 1].caster_ctx, 1);
  // A list entry in the orthographic pass does not join the set.
  key = Capture(other.ctx, true, false);
  ASSERT_NE(key, 0u);
  EXPECT_EQ(store().items[key - 1].caster_ctx, 0);
  // Back to the perspective view. Whatever still marks a capture from here on comes from the
  // remembered set and not from the current constants.
  SetViewConstants(false);
  for (const auto& [ctx, expected] : {std::pair{shadowed.ctx, 1}, std::pair{other.ctx, 0}}) {
    key = Capture(ctx, true, false);
    ASSERT_NE(key, 0u);
    EXPECT_EQ(store().items[key - 1].caster_ctx, expected) << std::hex << ctx;
  }
  EXPECT_EQ(store().ortho_contexts.size(), 1u);
}

TEST_F(MeshDrawTest, TheFamilyMapTakesTwoHundredFiftySixInsertionsAFrame) {
  const ContextObjects o = WriteContext();
  Load(image_);
  SetViewConstants();
  ASSERT_TRUE(Read(o.ctx));
  // The family number is set on the cached item, and the captures below take it over with each
  // cache hit.
  CacheEntry(o.mesh.mesh)->item.fam = 2;
  // The same context is captured 257 times without advancing the frame, one more than the map
  // accepts. The keys run from 1 to 257, so reaching the limit does not refuse the capture itself.
  for (int i = 0; i < 257; ++i) ASSERT_EQ(Capture(o.ctx, false, false), std::uint32_t(i + 1));
  EXPECT_EQ(store().family.size(), 256u);
  EXPECT_TRUE(store().pending.empty());
  EXPECT_EQ(store().items.size(), 257u);
  // The entries belong to the first 256 items. The item at index 256 exists but has no family
  // entry, and nothing earlier was displaced for it.
  for (const auto& [k, p] : store().family) EXPECT_LT(p, 256u);
}

TEST_F(MeshDrawTest, RefusesWithoutTheSceneConstantsOrInAPortraitView) {
  const ContextObjects o = WriteContext();
  Load(image_);
  EXPECT_EQ(Capture(o.ctx, false, false), 0u);  // no vertex-constant block
  SetViewConstants();
  {
    ScopedSetting scene("sorvane_native_render_scene", "false");
    EXPECT_EQ(Capture(o.ctx, false, false), 0u);
  }
  // The view is judged by the ratio of c1 to c0: 1.1 is refused here, where the 1.78 of
  // SetViewConstants passes.
  WriteRow(vs_ + 16, 0, 1.1f, 0, 0);  // a square portrait view
  EXPECT_EQ(Capture(o.ctx, false, true), 0u);
  EXPECT_NE(Capture(o.ctx, false, false), 0u);  // without a GPU draw it is no matter
  EXPECT_EQ(Capture(kUncommitted, false, false), 0u);
  EXPECT_EQ(Capture(kUncommitted, true, false), 0u);
  // One call in this test succeeded; the refused ones, including both with an unreadable context,
  // left no item behind.
  EXPECT_EQ(store().items.size(), 1u);
}

}  // namespace
}  // namespace sorvane::native_scene
