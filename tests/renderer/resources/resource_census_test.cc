// The synchronous item warm and the scene census over a recording device,
// stand-in decoders and a fake guest: the deadline, the texture slots each
// material warms, revalidation spacing, failed decodes, unstable fetch
// words, and what the census counts once.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "qel_test/recording_nrhi_device.h"
#include "qel_test/scoped_setting.h"
#include "renderer/gpu_state.h"
#include "renderer/renderer_state.h"
#include "renderer/resources/prewarm.h"
#include "renderer/resources/resource_census.h"
#include "scene/body_query_link.h"

namespace sorvane::native_scene {
namespace {

namespace nrhi = qel::graphics::nrhi;
using qel::test::RecordingNrhiDevice;

// The fake reader below ignores this base pointer, so what a guest read returns depends on the
// address and the object map, and these bytes are only something to pass.
std::uint8_t guest_memory[16];

// Guest texture objects: object address -> host-order fetch words; word 2
// names the object so decodes can be told apart.
std::map<std::uint32_t, std::vector<std::uint32_t>> objects;
// The object whose word 3 changes on every read, with the number of those reads beside it; 0 turns
// the effect off.
std::uint32_t unstable_object = 0;
std::uint32_t unstable_reads = 0;
std::vector<std::uint32_t> decoded_textures;  // word 2 of each decode
std::vector<std::uint32_t> decoded_meshes;
std::vector<std::uint32_t> decoded_cubes;
// Counts calls of the fake fingerprint, so a test can tell how often a stored texture was checked
// again.
int fingerprints = 0;
std::uint64_t payload_fingerprint = 0;
bool texture_decodes_succeed = true;

// Reverses the four bytes, so 0x11223344 becomes 0x44332211 and a second call restores it. The
// fake reader needs it because the map holds host-order words while the code under test expects
// guest order.
std::uint32_t Swap(std::uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

bool FakeReadGuest(const std::uint8_t*, std::uint32_t address, void* destination,
                   std::size_t size) {
  // The fetch words sit 28 bytes into an object, so object 0x20000 is read at 0x2001C. A read at
  // an address that matches no object, or of a size other than six words, fails.
  const std::uint32_t object = address - 28;
  auto found = objects.find(object);
  if (found == objects.end() || size != 24) return false;
  std::uint32_t words[6];
  for (int i = 0; i < 6; ++i) words[i] = Swap(found->second[i]);
  // Runs after the copy from the map, so two reads in a row differ in word 3 and the caller cannot
  // get a matching pair.
  if (object == unstable_object) words[3] = Swap(++unstable_reads);
  std::memcpy(destination, words, sizeof(words));
  return true;
}
bool FakeMeshDecode(nrhi::Device*, const std::uint8_t*, const DrawItem& item, MeshEntry&,
                    const std::uint8_t*, const std::uint8_t*) {
  decoded_meshes.push_back(item.mesh);
  return true;
}
bool FakeTextureDecode(const qel::graphics::NativeGuestOutputRenderContext&, const std::uint8_t*,
                       const std::uint32_t* words, std::uint8_t, TextureEntry& entry,
                       DeferredUpload* upload) {
  EXPECT_EQ(upload, nullptr) << "the synchronous warm uploads at once";
  // Recorded before the outcome is decided, so a failed attempt appears in the list too.
  decoded_textures.push_back(words[2]);
  entry.valid = texture_decodes_succeed ? 1 : 0;
  entry.fingerprint = 5;
  return texture_decodes_succeed;
}
bool FakeCubeDecode(const qel::graphics::NativeGuestOutputRenderContext& context,
                    const std::uint8_t*, std::uint32_t object, TextureEntry& entry,
                    DeferredUpload*) {
  decoded_cubes.push_back(object);
  nrhi::BufferDesc desc;
  desc.size = 16;
  // The buffer is created through the recording device, which lets a test see whether the caller
  // destroys what a failed decode leaves in the entry.
  entry.upload_buffers[0] = context.device->CreateBuffer(desc);  // left behind by a failure
  return false;
}
std::uint64_t FakeFingerprint(const std::uint8_t*, const TextureEntry&) {
  ++fingerprints;
  return payload_fingerprint;
}
bool FakeReadMeshItem(const std::uint8_t*, std::uint32_t, DrawItem&) { return false; }

// Initialized by position, so the order here must follow the field order of ResourceDecoders.
const ResourceDecoders kFakeDecoders = {FakeMeshDecode,  FakeTextureDecode, FakeCubeDecode,
                                        FakeFingerprint, FakeReadMeshItem,  FakeReadGuest};

// Stands still throughout these tests. A deadline of clock_now has therefore already passed, while
// clock_now + 1 stays open for a whole warm, however many decodes it runs.
std::int64_t clock_now = 1000;
std::int64_t FakeClock() { return clock_now; }

// Six host-order words with the name in word 2. Word 1 must not be zero, because words without it
// give the key 0, which stands for no texture.
std::vector<std::uint32_t> Words(std::uint32_t name) { return {2, 0x1000, name, 0, 0, 0}; }
std::uint64_t KeyOf(std::uint32_t object) {
  const std::vector<std::uint32_t> words = Words(object);
  return TextureKey(words.data());
}

class ResourceCensusTest : public ::testing::Test {
 protected:
  // The fakes record into globals that outlive a fixture, so they are emptied here; otherwise one
  // test would see the decodes of the one before.
  void SetUp() override {
    StartRenderer();
    objects.clear();
    unstable_object = 0;
    decoded_textures.clear();
    decoded_meshes.clear();
    decoded_cubes.clear();
    fingerprints = 0;
    payload_fingerprint = 0;
    texture_decodes_succeed = true;
    context_.device = &device_;
    context_.cmd = &device_.cmd();
  }
  // The decoders, the clock and the body link are registered outside the fixture, so they are
  // taken back here, and the renderer is reset while the fixture's device still exists.
  void TearDown() override {
    SetResourceDecoders(nullptr);
    SetStoreClockForTesting(nullptr);
    RegisterBodyQueryLink({});
    ResetRendererStateForTesting();
  }
  // The renderer's state from its start, with the fake decoders and clock
  // and full log budgets.
  static void StartRenderer() {
    ResetRendererStateForTesting();
    SetResourceDecoders(&kFakeDecoders);
    SetStoreClockForTesting(&FakeClock);
    RefillWarmLogBudgets();
  }

  // An item with a mesh, diffuse fetch words, a diffuse object and a cube.
  DrawItem FullItem() {
    // Gives four separate decodes: mesh 0x500, the inline words named 0x7777, object 0x20000 and
    // cube 0x30000. The cube needs no entry in the object map because its fake decoder reads no
    // guest words.
    DrawItem item;
    item.mesh = 0x500;
    item.fp = 9;
    const std::vector<std::uint32_t> words = Words(0x7777);
    std::memcpy(item.diffuse_fetch, words.data(), sizeof(item.diffuse_fetch));
    item.diffuse = 0x20000;
    objects[item.diffuse] = Words(item.diffuse);
    item.water = 1;
    item.env_tex = 0x30000;
    return item;
  }
  // Starts from fresh counters, so the result covers this one call and does not add up over
  // several warms.
  WarmCounters Warm(const DrawItem& item, std::uint64_t frame, std::int64_t deadline) {
    WarmCounters counters;
    WarmItemResources(context_, guest_memory, frame, item, deadline, counters);
    return counters;
  }

  // Declared before the context that points at it, so it is destroyed after the context.
  RecordingNrhiDevice device_;
  qel::graphics::NativeGuestOutputRenderContext context_;
};

TEST_F(ResourceCensusTest, APastDeadlineDefersEveryNeededDecodeAndChangesNothing) {
  const DrawItem item = FullItem();
  // Deadline and clock are both 1000 here: a deadline equal to the current time already counts as
  // past.
  const WarmCounters counters = Warm(item, 10, clock_now);
  EXPECT_EQ(counters.warmed, 0u);
  EXPECT_EQ(counters.deferred, 4u);  // mesh, fetch words, diffuse object, cube
  // Deferred work must leave no placeholder behind, since a later warm would take a stored entry
  // for one already handled.
  EXPECT_TRUE(GpuState().mesh_store.empty());
  EXPECT_TRUE(GpuState().tex_store.empty());
  EXPECT_TRUE(GpuState().cube_store.empty());
  EXPECT_TRUE(decoded_meshes.empty() && decoded_textures.empty() && decoded_cubes.empty());
}

TEST_F(ResourceCensusTest, WarmDecodesWhatIsMissingAndStoresFailures) {
  const DrawItem item = FullItem();
  texture_decodes_succeed = false;
  const WarmCounters counters = Warm(item, 10, clock_now + 1);
  // Counts attempts and not successes: the mesh decodes, while both textures and the cube fail,
  // and the total is still 4.
  EXPECT_EQ(counters.warmed, 4u);
  EXPECT_EQ(counters.deferred, 0u);
  ASSERT_EQ(GpuState().mesh_store.count(0x500), 1u);
  EXPECT_EQ(GpuState().mesh_store[0x500].fingerprint, 9u);
  EXPECT_EQ(GpuState().mesh_store[0x500].last_used_frame, 10u);
  // A failed object decode keeps its words and waits 120 frames.
  const TextureEntry& object_entry = GpuState().tex_store[KeyOf(0x20000)];
  EXPECT_EQ(object_entry.valid, 0);
  EXPECT_EQ(object_entry.words[2], 0x20000u);
  EXPECT_EQ(object_entry.retry_frame, 130u);
  // The lookup would insert a blank entry for a missing key, so the frame number is what shows
  // that the warm stored this one.
  EXPECT_EQ(GpuState().tex_store[KeyOf(0x7777)].last_used_frame, 10u);
  // A failed cube is stored empty, its leftovers destroyed.
  ASSERT_EQ(GpuState().cube_store.count(0x30000), 1u);
  EXPECT_EQ(GpuState().cube_store[0x30000].upload_buffers[0], nullptr);
  EXPECT_EQ(GpuState().cube_store[0x30000].valid, 0);
  // The one destroyed object is the buffer the fake cube decoder created before it failed.
  EXPECT_EQ(device_.destroyed().size(), 1u);
  // A second warm finds everything in place.
  const WarmCounters again = Warm(item, 11, clock_now + 1);
  // Frame 11 is well before the retry frame of 130, so the failed textures are left alone, and the
  // stored empty cube also counts as handled.
  EXPECT_EQ(again.warmed + again.deferred, 0u);
}

// Covers both ways to name a texture, the inline words and the guest object. With word 1 at zero
// each yields key 0, which is neither warmed, deferred nor counted as missing.
TEST_F(ResourceCensusTest, FetchWordsWithoutASecondWordNameNoTexture) {
  DrawItem item;
  item.diffuse_fetch[0] = 2;
  item.diffuse_fetch[2] = 0x7777;  // word 1 stays 0
  item.diffuse = 0x20000;
  objects[item.diffuse] = {2, 0, 0x20000, 0, 0, 0};
  const std::uint32_t empty[6] = {2, 0, 0x7777, 0, 0, 0};
  EXPECT_EQ(TextureKey(empty), 0u);
  const WarmCounters counters = Warm(item, 1, clock_now + 1);
  EXPECT_EQ(counters.warmed + counters.deferred, 0u);
  EXPECT_TRUE(GpuState().tex_store.empty());
  FrameScene scene;
  scene.items.push_back(item);
  EXPECT_EQ(CountMissingSceneResources(scene, guest_memory).miss_tex, 0u);
}

TEST_F(ResourceCensusTest, ValidTexturesAreRefingerprintedEvery16FramesWhenEnabled) {
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    qel::test::ScopedSetting setting("sorvane_native_render_scene_tex_revalidate",
                                     enabled ? "true" : "false");
    GpuState().tex_store.clear();
    fingerprints = 0;
    DrawItem item;
    item.diffuse = 0x20000;
    objects[item.diffuse] = Words(item.diffuse);
    TextureEntry entry;
    entry.valid = 1;
    entry.fingerprint = 5;
    // The entry starts with the fingerprint the fake will report, so each check finds the payload
    // unchanged and no decode follows.
    GpuState().tex_store[KeyOf(0x20000)] = entry;
    payload_fingerprint = 5;
    for (std::uint64_t frame = 100; frame < 140; ++frame) Warm(item, frame, clock_now + 1);
    EXPECT_EQ(fingerprints, enabled ? 3 : 0);  // frames 100, 116, 132
    EXPECT_TRUE(decoded_textures.empty());
  }
  // A changed payload retires the entry and decodes it again.
  DrawItem item;
  item.diffuse = 0x20000;
  payload_fingerprint = 6;
  // The loop's last entry is still stored with fingerprint 5 while the payload now reports 6.
  // Clearing the poll frame makes the check due at once.
  GpuState().tex_store[KeyOf(0x20000)].next_poll_frame = 0;
  const WarmCounters counters = Warm(item, 200, clock_now + 1);
  EXPECT_EQ(counters.warmed, 1u);
  EXPECT_EQ(decoded_textures, std::vector<std::uint32_t>{0x20000});
}

TEST_F(ResourceCensusTest, MaterialsWarmTheirTextureSlots) {
  struct Case {
    const char* name;
    std::uint8_t env_kind;
    std::uint8_t sky;
    std::uint8_t dynobj;
    bool detail;
    bool specular;
  };
  const Case cases[] = {
      {"environment.decal (3)", 3, 0, 0, true, true},
      {"environmentsimple.default (2)", 2, 0, 0, false, true},
      {"sky", 0, 1, 0, false, true},
      {"animated.tree (10)", 10, 0, 0, false, false},
      {"dynamic object", 0, 0, 1, true, true},
      {"plain", 0, 0, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case offers the same two textures, so an entry left from the case before would count as
    // present and hide a decode.
    GpuState().tex_store.clear();
    decoded_textures.clear();
    DrawItem item;
    item.env_kind = c.env_kind;
    item.sky = c.sky;
    item.dynobj_kind = c.dynobj;
    item.detail_tex = 0x41000;
    item.specular_tex = 0x42000;
    objects[item.detail_tex] = Words(item.detail_tex);
    objects[item.specular_tex] = Words(item.specular_tex);
    Warm(item, 1, clock_now + 1);
    std::vector<std::uint32_t> expected;
    if (c.detail) expected.push_back(0x41000);
    if (c.specular) expected.push_back(0x42000);
    // The vectors are compared in order, so the detail texture must also be warmed before the
    // specular one.
    EXPECT_EQ(decoded_textures, expected);
  }
}

// The item has fingerprint 9. A stored 9 needs no work, a stored 8 is decoded again, and a stored
// 8 on an item with ropa set is kept as it is.
TEST_F(ResourceCensusTest, ChangedMeshesAreRevalidatedUnlessGarments) {
  struct Case {
    const char* name;
    std::uint64_t entry_fp;
    bool ropa;
    bool redecoded;
  };
  const Case cases[] = {
      {"same fingerprint", 9, false, false},
      {"changed", 8, false, true},
      {"changed garment", 8, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A full restart for each case also clears the retired buffers, so the count below belongs to
    // this case alone.
    StartRenderer();
    decoded_meshes.clear();
    MeshEntry entry;
    nrhi::BufferDesc desc;
    desc.size = 56;
    // Gives the old entry a buffer to lose: replacing the entry must put this buffer on the
    // retired list.
    entry.vertex_buffer = device_.CreateBuffer(desc);
    entry.fingerprint = c.entry_fp;
    GpuState().mesh_store[0x500] = entry;
    DrawItem item;
    item.mesh = 0x500;
    item.fp = 9;
    item.ropa = c.ropa ? 1 : 0;
    Warm(item, 1, clock_now + 1);
    EXPECT_EQ(decoded_meshes.size(), c.redecoded ? 1u : 0u);
    EXPECT_EQ(RetiredBufferCount(), c.redecoded ? 1u : 0u);
    EXPECT_EQ(GpuState().mesh_store[0x500].fingerprint, c.redecoded ? 9u : c.entry_fp);
  }
}

// Says yes even for ctx 0, yet the unskinned items with ctx 0 below are not counted as local, so
// this answer alone does not make an item local.
bool AnySkater(std::uint32_t) { return true; }
bool NoBoardMapping(std::uint32_t, std::uint32_t) { return false; }
// True for 0x700 only, which sets it apart from 0x600, the other mesh drawn with ctx 0x9000.
bool BoardPalette(std::uint32_t, std::uint32_t mesh) { return mesh == 0x700; }

TEST_F(ResourceCensusTest, CensusCountsSharedMeshesAndKeysOnce) {
  BodyQueryLink body;
  body.is_skater_sample_source = AnySkater;
  body.has_board_mapping = NoBoardMapping;
  body.is_skater_body_palette = BoardPalette;
  RegisterBodyQueryLink(body);
  MeshEntry present;
  // A default entry is enough for the census to treat the mesh as present.
  GpuState().mesh_store[0x600] = present;
  GpuState().tex_store[KeyOf(0x20000)] = TextureEntry{};
  FrameScene scene;
  // Appends an item and registers words for its diffuse object. Repeating an address only writes
  // the same words again, so duplicates reach the census as separate items with one key.
  auto add = [&](std::uint32_t ctx, std::uint32_t mesh, std::uint32_t diffuse, bool skinned,
                 float fade) {
    DrawItem item;
    item.ctx = ctx;
    item.mesh = mesh;
    item.diffuse = diffuse;
    item.skinned = skinned ? 1 : 0;
    item.fade = fade;
    objects[diffuse] = Words(diffuse);
    scene.items.push_back(item);
  };
  add(0, 0x500, 0x21000, false, -1.0f);
  add(0, 0x500, 0x21000, false, -1.0f);     // shared mesh and texture
  add(0, 0x600, 0x20000, false, -1.0f);     // both present
  add(0x9000, 0x700, 0x22000, true, 0.9f);  // local board
  add(0x9000, 0x700, 0x22000, true, 0.9f);  // counted once
  add(0x9000, 0x600, 0x20000, true, 1.0f);  // local, present
  unstable_object = 0x23000;
  add(0, 0x800, 0x23000, false, -1.0f);  // unstable words: no texture counted

  const SceneResourceCensus census = CountMissingSceneResources(scene, guest_memory);
  EXPECT_EQ(census.miss_mesh, 3u);  // 0x500, 0x700, 0x800
  EXPECT_EQ(census.miss_tex, 2u);   // 0x21000, 0x22000
  // Both meshes with ctx 0x9000 are local, 0x700 and 0x600, but only 0x700 is missing; it is
  // counted in the overall mesh misses as well.
  EXPECT_EQ(census.local_mesh, 2u);
  EXPECT_EQ(census.local_miss, 1u);
  EXPECT_EQ(census.board_meshes, 1u);
  EXPECT_EQ(census.board_miss, 1u);
  EXPECT_EQ(census.board_visible, 1u);
  EXPECT_NE(census.board_hash, 0u);
  EXPECT_NE(census.local_hash, census.board_hash);

  // Without the body's side nothing is local.
  RegisterBodyQueryLink({});
  EXPECT_EQ(CountMissingSceneResources(scene, guest_memory).local_mesh, 0u);
}

// Words that never hold still are neither decoded nor deferred, so the item is passed over for
// this frame without an entry.
TEST_F(ResourceCensusTest, UnstableFetchWordsAreSkippedUncounted) {
  DrawItem item;
  item.diffuse = 0x23000;
  objects[item.diffuse] = Words(item.diffuse);
  unstable_object = item.diffuse;
  unstable_reads = 0;
  const WarmCounters counters = Warm(item, 1, clock_now + 1);
  EXPECT_EQ(counters.warmed + counters.deferred, 0u);
  // The fake numbers its reads, so the pairs are 1 and 2, 3 and 4, 5 and 6, 7 and 8; after the
  // fourth mismatch the reader gives up.
  EXPECT_EQ(unstable_reads, 8u);  // four unequal pairs
  EXPECT_TRUE(decoded_textures.empty());
  // Once the words hold still they are taken.
  unstable_object = 0;
  // Succeeds on the very next frame, so the skipped attempt left no failed entry with a retry
  // delay.
  EXPECT_EQ(Warm(item, 2, clock_now + 1).warmed, 1u);
}

}  // namespace
}  // namespace sorvane::native_scene
