// The scene item draw over a recording device and stand-in decoders: mesh
// residency (requests, the inline budget, failures, retained items,
// changed fingerprints), the opaque pipeline by determinant, the first
// diffuse hold, the stereo sub-draws and the bone palette's ring space.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "qel_test/log_capture.h"
#include "qel_test/recording_nrhi_device.h"
#include "renderer/gpu_state.h"
#include "renderer/renderer_state.h"
#include "renderer/resources/prewarm.h"
#include "renderer/resources/texture_lifetime.h"
#include "renderer/resources/texture_serving.h"
#include "renderer/scene/scene_item_draw.h"

namespace sorvane::native_scene {
namespace {

namespace nrhi = qel::graphics::nrhi;
using qel::test::RecordingNrhiDevice;

// Mesh addresses in the order the decoder was called, including calls that failed. Tests read it
// to tell an inline decode from a mere request, so it has to be cleared between cases.
std::vector<std::uint32_t> decoded;
// Meshes from 0xF0000000 fail to decode.
bool MeshDecode(nrhi::Device* device, const std::uint8_t*, const DrawItem& item, MeshEntry& mesh,
                const std::uint8_t*, const std::uint8_t*) {
  decoded.push_back(item.mesh);
  if (item.mesh >= 0xF0000000u) return false;
  nrhi::BufferDesc desc;
  desc.size = 56 * 4;
  desc.memory = nrhi::MemoryKind::kUpload;
  mesh.vertex_buffer = device->CreateBuffer(desc);
  mesh.index_buffer = device->CreateBuffer(desc);
  mesh.vertex_view = {mesh.vertex_buffer, 0, 56 * 4, 56};
  // 12 bytes are six 16-bit indices. The clipping tests depend on this view size, not on the
  // larger buffer behind it.
  mesh.index_view = {mesh.index_buffer, 0, 12};
  return true;
}
// Texture decodes fail here, so a texture slot can get no more than a fallback.
bool NoTexture(const qel::graphics::NativeGuestOutputRenderContext&, const std::uint8_t*,
               const std::uint32_t*, std::uint8_t, TextureEntry&, DeferredUpload*) {
  return false;
}
bool NoCube(const qel::graphics::NativeGuestOutputRenderContext&, const std::uint8_t*,
            std::uint32_t, TextureEntry&, DeferredUpload*) {
  return false;
}
std::uint64_t NoFingerprint(const std::uint8_t*, const TextureEntry&) { return 0; }
bool NoItem(const std::uint8_t*, std::uint32_t, DrawItem&) { return false; }
bool NoRead(const std::uint8_t*, std::uint32_t, void*, std::size_t) { return false; }
// The initialisers are positional and must follow the order of the members of ResourceDecoders.
const ResourceDecoders kDecoders = {MeshDecode, NoTexture, NoCube, NoFingerprint, NoItem, NoRead};

std::uint8_t guest_memory[16];

// Makes a recognisable pointer out of a number. The tests compare these as addresses; there is no
// object behind them.
nrhi::Pipeline* FakePipeline(std::uintptr_t n) { return reinterpret_cast<nrhi::Pipeline*>(n); }

// A test puts items through DrawSceneItem with ctx_ and then reads three things: the commands
// recorded by device_, the global renderer state (mesh store, request queue, counters) and the
// decoded list. Resident and Item supply matching meshes and items, so that a test changes just
// the field it is about.
class SceneItemDrawTest : public ::testing::Test {
 protected:
  // Also called from inside a test to start a new case. It resets the global state but neither the
  // commands already recorded nor the other fields of ctx_, so such a test has to compare against
  // a count taken earlier.
  void SetUp() override {
    ResetRendererStateForTesting();
    SetResourceDecoders(&kDecoders);
    decoded.clear();
    GpuState().device = &device_;
    GpuState().pso_opaque = FakePipeline(0x10);
    GpuState().pso_opaque_cull_back = FakePipeline(0x20);
    output_.device = &device_;
    output_.output_width = 640;
    output_.output_height = 240;
    // Indices 0, 5, 10 and 15 are the multiples of 5, which makes this the identity matrix.
    for (int i = 0; i < 16; ++i) scene_.view_proj[i] = (i % 5 == 0) ? 1.0f : 0.0f;
    ctx_.guest_memory = guest_memory;
    ctx_.frame_number = 100;
    ctx_.scene = &scene_;
    ctx_.cmd = &device_.cmd();
    ctx_.output = &output_;
  }
  void TearDown() override {
    // The decoder table is global, so it is taken out again before another test can meet it.
    SetResourceDecoders(nullptr);
    ResetRendererStateForTesting();
  }

  // The default fingerprint 5 matches the 5 that tests pass to Resident. Such an item finds its
  // mesh current and is drawn without a request.
  static DrawItem Item(std::uint32_t mesh, std::uint64_t fp = 5) {
    DrawItem item;
    item.mesh = mesh;
    item.fp = fp;
    item.ib_count = 6;
    for (int i = 0; i < 16; ++i) item.world[i] = (i % 5 == 0) ? 1.0f : 0.0f;
    item.draws.push_back({4, 0, 0, 6});
    return item;
  }
  // A resident mesh as the workers would have committed it.
  MeshEntry& Resident(std::uint32_t mesh, std::uint64_t fp) {
    DrawItem item = Item(mesh, fp);
    MeshEntry entry;
    MeshDecode(&device_, guest_memory, item, entry, nullptr, nullptr);
    entry.fingerprint = fp;
    decoded.clear();
    return GpuState().mesh_store[mesh] = std::move(entry);
  }
  std::size_t Requests() {
    // The queue is shared with the prewarm code, so its size is read under its mutex.
    std::lock_guard<std::mutex> lock(GetPrewarmQueue().mutex);
    return GetPrewarmQueue().urgent_requests.size();
  }
  std::size_t Recorded(std::string_view op) { return device_.cmd().Of(op).size(); }
  std::uint64_t Counted(ItemDrawCounter which) { return ItemDrawCount(which).load(); }
  // The float of word `word` of a recorded SetRootConstants.
  static float Word(const qel::test::NrhiCommand& constants, std::uint32_t word) {
    // The recorded arguments hold three leading values before the constant words, and a float is
    // stored as its bit pattern.
    const auto bits = static_cast<std::uint32_t>(constants.args[3 + word]);
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
  }

  RecordingNrhiDevice device_;
  qel::graphics::NativeGuestOutputRenderContext output_;
  FrameScene scene_;
  SceneItemContext ctx_;
};

// An ordinary item is not decoded in the draw. Both calls count as deferred, but the second adds
// no request because the mesh is already in the queue.
TEST_F(SceneItemDrawTest, AMissingMeshIsAskedForOnceAndNotDrawn) {
  const DrawItem item = Item(0x1000);
  DrawSceneItem(ctx_, item);
  DrawSceneItem(ctx_, item);
  EXPECT_EQ(Requests(), 1u);
  EXPECT_TRUE(device_.cmd().commands().empty());
  EXPECT_TRUE(decoded.empty());
  EXPECT_EQ(Counted(ItemDrawCounter::kMeshesDeferred), 2u);
}

TEST_F(SceneItemDrawTest, InlineDecodesKeepToTheFrameBudget) {
  // A budget of 2 decodes two of the three meshes and defers the last. A budget of 0 means no
  // limit, so all three are decoded.
  for (std::int32_t budget : {2, 0}) {
    SCOPED_TRACE(budget);
    SetUp();
    ctx_.mesh_decode_budget = budget;
    // The device still holds the draws of the previous round, so the expectation uses the
    // difference.
    const std::size_t draws_before = Recorded("DrawIndexed");
    for (std::uint32_t mesh : {0x1000u, 0x2000u, 0x3000u}) {
      DrawItem item = Item(mesh);
      item.quadlist = 1;  // decoded at once
      DrawSceneItem(ctx_, item);
    }
    const std::size_t expected = budget == 2 ? 2 : 3;
    EXPECT_EQ(decoded.size(), expected);
    EXPECT_EQ(GpuState().mesh_store.size(), expected);
    EXPECT_EQ(Recorded("DrawIndexed") - draws_before, expected);
    EXPECT_EQ(Counted(ItemDrawCounter::kMeshesDeferred), 3 - expected);
    // The mesh over the budget is not handed to the workers; it is just counted as deferred.
    EXPECT_EQ(Requests(), 0u);
  }
}

TEST_F(SceneItemDrawTest, AFailingMeshWarnsOnceAndOnlyFor32Meshes) {
  qel::test::LogCapture log;
  // 33 meshes drawn twice give 66 decode attempts. The last address is 0xF0000000 + 32 * 0x100 =
  // 0xF0002000, the first one beyond the 32 logged meshes.
  for (std::uint32_t n = 0; n < 33; ++n) {
    DrawItem item = Item(0xF0000000u + n * 0x100);
    item.quadlist = 1;
    DrawSceneItem(ctx_, item);
    DrawSceneItem(ctx_, item);  // retried, not logged again
  }
  EXPECT_EQ(decoded.size(), 66u);
  EXPECT_EQ(log.Count("DecodeMesh FAILED"), 32);
  EXPECT_EQ(log.Count("DecodeMesh FAILED mesh=F0000000 vb=00000000 fmt=0 stride=0"), 1);
  EXPECT_EQ(log.Count("DecodeMesh FAILED mesh=F0002000"), 0);
  EXPECT_EQ(Counted(ItemDrawCounter::kDecodeFailures), 66u);
  EXPECT_TRUE(device_.cmd().commands().empty());
}

TEST_F(SceneItemDrawTest, ChangedFingerprintsDrawOldOrRedecodeByKind) {
  // Retained with another fingerprint: nothing drawn, nothing asked.
  Resident(0x1000, 1);
  DrawItem retained = Item(0x1000, 2);
  // The stored mesh has fingerprint 1 and the item asks for 2. Being retained is what separates
  // this item from the rigid one further down.
  retained.retained = 1;
  DrawSceneItem(ctx_, retained);
  EXPECT_TRUE(device_.cmd().commands().empty());
  EXPECT_EQ(Requests(), 0u);

  // A rigid item draws the old mesh and asks once.
  MeshEntry& old = GpuState().mesh_store[0x1000];
  nrhi::Buffer* old_vertices = old.vertex_buffer;
  DrawItem rigid = Item(0x1000, 2);
  DrawSceneItem(ctx_, rigid);
  DrawSceneItem(ctx_, rigid);
  EXPECT_EQ(Requests(), 1u);
  ASSERT_EQ(Recorded("DrawIndexed"), 2u);
  EXPECT_EQ(device_.cmd().Of("SetVertexBuffer")[0].objects[0], old_vertices);
  // The draw leaves the old entry in the store; the request alone does not change its fingerprint.
  EXPECT_EQ(GpuState().mesh_store[0x1000].fingerprint, 1u);

  // A decode-now item retires the old buffers and decodes that frame.
  Resident(0x2000, 1);
  nrhi::Buffer* retired = GpuState().mesh_store[0x2000].vertex_buffer;
  DrawItem now = Item(0x2000, 2);
  now.quadlist = 1;
  DrawSceneItem(ctx_, now);
  // Resident cleared the list, so the single entry is the decode made by this draw.
  EXPECT_EQ(decoded, std::vector<std::uint32_t>{0x2000});
  EXPECT_EQ(GpuState().mesh_store[0x2000].fingerprint, 2u);
  EXPECT_NE(GpuState().mesh_store[0x2000].vertex_buffer, retired);
  EXPECT_EQ(device_.cmd().Of("SetVertexBuffer").back().objects[0],
            GpuState().mesh_store[0x2000].vertex_buffer);
  // This is still the one request of the rigid item; the inline decode added none.
  EXPECT_EQ(Requests(), 1u);
}

// The back-face culling pipeline (0x20) needs two things: a mesh marked cull_back or a cullable
// family, and a world matrix that does not mirror. With x_axis -1 the determinant is -1, which
// reverses the winding, so culling would remove the visible faces and the plain pipeline (0x10) is
// expected.
TEST_F(SceneItemDrawTest, TheOpaquePipelineFollowsTheDeterminant) {
  struct Row {
    const char* name;
    bool cull_back_mesh;
    std::uint8_t env;
    float x_axis;  // world[0]; negative mirrors
    nrhi::Pipeline* expected;
  };
  const Row rows[] = {
      {"sheet", true, 0, 1.0f, FakePipeline(0x20)},
      {"mirrored sheet", true, 0, -1.0f, FakePipeline(0x10)},
      {"cullable family", false, 1, 1.0f, FakePipeline(0x20)},
      {"mirrored family", false, 1, -1.0f, FakePipeline(0x10)},
      {"other family", false, 9, 1.0f, FakePipeline(0x10)},
  };
  std::uint32_t mesh = 0x1000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    mesh += 0x100;
    Resident(mesh, 5).cull_back = row.cull_back_mesh;
    DrawItem item = Item(mesh);
    item.env_kind = row.env;
    item.world[0] = row.x_axis;
    // A value matching neither pipeline forces a bind in every row; otherwise a row that expects
    // the same pipeline as the one before would record nothing.
    ctx_.current_pipeline = FakePipeline(0x99);
    DrawSceneItem(ctx_, item);
    EXPECT_EQ(ctx_.current_pipeline, row.expected);
    ASSERT_FALSE(device_.cmd().Of("SetPipeline").empty());
    EXPECT_EQ(device_.cmd().Of("SetPipeline").back().objects[0], row.expected);
  }
  // The same pipeline again is not bound again; a transparent item keeps
  // the pass's.
  const std::size_t binds = Recorded("SetPipeline");
  DrawItem again = Item(mesh);
  again.env_kind = 9;
  DrawSceneItem(ctx_, again);
  // Family 1 without mirroring would select 0x20 if the item were opaque. No new bind shows that
  // the transparent flag is looked at first.
  again.transparent = 1;
  again.world[0] = 1.0f;
  again.env_kind = 1;
  DrawSceneItem(ctx_, again);
  EXPECT_EQ(Recorded("SetPipeline"), binds);
}

TEST_F(SceneItemDrawTest, AnItemAwaitingItsFirstDiffuseIsHidden20Frames) {
  Resident(0x1000, 5);
  DrawItem item = Item(0x1000);
  item.diffuse = 0x4000;  // its words cannot be read yet: white, pending
  std::vector<std::uint64_t> drawn;
  // Frames 100 to 119 are held and 120 to 124 are drawn, which gives the 20 held and 5 drawn
  // below.
  for (std::uint64_t frame = 100; frame < 125; ++frame) {
    ctx_.frame_number = frame;
    const std::size_t before = Recorded("DrawIndexed");
    DrawSceneItem(ctx_, item);
    if (Recorded("DrawIndexed") > before) drawn.push_back(frame);
  }
  EXPECT_EQ(drawn.front(), 120u);
  EXPECT_EQ(drawn.size(), 5u);
  EXPECT_EQ(Counted(ItemDrawCounter::kHeldForTexture), 20u);
  // The frame of the first request is kept and not renewed by later draws. If it moved along with
  // each frame, the wait would not end.
  EXPECT_EQ(GpuState().tex_first_request[0x4000], 100u);
}

TEST_F(SceneItemDrawTest, StereoDrawsEachSubDrawPerEyeAndTheSkyAtTheFarPlane) {
  // 16 bytes hold eight indices. The strip below starts at 3 and takes 4, so it reads index 6,
  // which the usual six-index view would clip.
  Resident(0x1000, 5).index_view.size = 16;  // room for the strip's 3..6
  DrawItem item = Item(0x1000);
  item.sky = 1;
  // Kinds 4 and 6 are drawn as list and strip. Kinds 5 and 8 produce no draw, so four ranges leave
  // two sub-draws.
  item.draws = {{4, 0, 0, 6}, {5, 0, 0, 6}, {6, 2, 3, 4}, {8, 0, 0, 6}};
  scene_.cam[0] = 10.0f;
  scene_.cam[2] = 20.0f;
  scene_.sky_height = 165.0f;
  // Perspective-like projections with w = z, so a plain product's z is not
  // 0.999999 w.
  const float proj[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0.5f, 1, 0, 0, -1, 0};
  std::memcpy(scene_.view_proj, proj, sizeof(proj));
  ctx_.vr_views.valid = true;
  ctx_.vr_views.eyeViewportWidth = 320;
  std::memcpy(ctx_.vr_views.leftViewProj.m, proj, sizeof(proj));
  std::memcpy(ctx_.vr_views.rightViewProj.m, proj, sizeof(proj));
  const float eyes[2][3] = {{9.5f, 1.7f, 20.0f}, {10.5f, 1.7f, 20.0f}};
  std::memcpy(ctx_.vr_views.leftEyePosition, eyes[0], sizeof(eyes[0]));
  std::memcpy(ctx_.vr_views.rightEyePosition, eyes[1], sizeof(eyes[1]));

  DrawSceneItem(ctx_, item);
  // Counts sub-draws, not eyes: two sub-draws recorded for two eyes make four DrawIndexed commands
  // but an issued count of 2.
  EXPECT_EQ(ctx_.draws_issued, 2u);
  const auto draws = device_.cmd().Of("DrawIndexed");
  ASSERT_EQ(draws.size(), 4u);
  // Both eyes of one sub-draw come before the next sub-draw, so index 2 is the strip in the left
  // eye. The arguments are index count, first index and base vertex.
  EXPECT_EQ(draws[2].args, (std::vector<std::uint64_t>{4, 3, 2}));
  const auto topologies = device_.cmd().Of("SetPrimitiveTopology");
  // The topology is set once per sub-draw and holds for both eyes.
  ASSERT_EQ(topologies.size(), 2u);
  EXPECT_EQ(topologies[0].args[0], 0u);
  EXPECT_EQ(topologies[1].args[0], 1u);
  const auto viewports = device_.cmd().Of("SetViewport");
  const auto scissors = device_.cmd().Of("SetScissor");
  ASSERT_EQ(viewports.size(), 4u);
  ASSERT_EQ(scissors.size(), 4u);
  const auto constants = device_.cmd().Of("SetRootConstants");
  ASSERT_EQ(constants.size(), 5u);  // the mono set, then one per eye and sub-draw
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    SCOPED_TRACE(eye);
    float x;
    // Viewport values are recorded as float bits and need converting, while the scissor values are
    // plain integers: left, top, right, bottom.
    std::uint32_t bits = static_cast<std::uint32_t>(viewports[eye].args[0]);
    std::memcpy(&x, &bits, 4);
    EXPECT_EQ(x, 320.0f * eye);
    EXPECT_EQ(scissors[eye].args,
              (std::vector<std::uint64_t>{320u * eye, 0, 320u * (eye + 1), 240}));
    const auto& c = constants[1 + eye];
    // When the z column is 0.999999 times the w column in all four rows, any point gets depth
    // 0.999999 after the divide. That is just inside the far plane, so the sky lies behind the
    // scene without being clipped.
    for (std::uint32_t row = 0; row < 4; ++row) {
      EXPECT_FLOAT_EQ(Word(c, kItemMvpWord + row * 4 + 2),
                      0.999999f * Word(c, kItemMvpWord + row * 4 + 3));
    }
    // The dome follows the eye in x and z, the scene's sky height in y.
    EXPECT_FLOAT_EQ(Word(c, kItemWorldWord + 12), eyes[eye][0]);
    EXPECT_FLOAT_EQ(Word(c, kItemWorldWord + 13), 165.0f);
    EXPECT_FLOAT_EQ(Word(c, kItemWorldWord + 14), eyes[eye][2]);
    EXPECT_FLOAT_EQ(Word(c, kItemCamPosWord), eyes[eye][0]);
  }
  // Mono: the captured projection, unchanged.
  ctx_.vr_views.valid = false;
  DrawSceneItem(ctx_, item);
  const auto mono = device_.cmd().Of("SetRootConstants").back();
  // Row 3 of world x proj: (10, 165, 20, 1) -> z = 20 * 0.5 - 1 = 9, w = 20.
  EXPECT_FLOAT_EQ(Word(mono, kItemMvpWord + 14), 9.0f);
  EXPECT_FLOAT_EQ(Word(mono, kItemMvpWord + 15), 20.0f);
  // The mono draw adds its two sub-draws to the earlier two; the count runs on within a context.
  EXPECT_EQ(ctx_.draws_issued, 4u);
}

TEST_F(SceneItemDrawTest, ReflectiveItemsAreRecordedAsDrawnOnlyWhileCollecting) {
  Resident(0x1000, 5);
  // Every slot serves the white fallback here.
  GpuState().white_texture.view = reinterpret_cast<qel::graphics::nrhi::TextureView*>(0x70);
  DrawItem water = Item(0x1000);
  water.water = 1;
  DrawItem plain = Item(0x1000);
  std::vector<ReflectorRecord> records;
  ctx_.reflectors = &records;
  DrawSceneItem(ctx_, water);
  EXPECT_TRUE(records.empty()) << "not collecting";

  ctx_.collect_reflectors = true;
  DrawSceneItem(ctx_, plain);
  EXPECT_TRUE(records.empty()) << "not reflective";
  // Drops the commands of the earlier draws, so that the constants and textures read below belong
  // to this water draw alone.
  device_.cmd().Clear();
  DrawSceneItem(ctx_, water);
  ASSERT_EQ(records.size(), 1u);
  const ReflectorRecord& record = records[0];
  // The record keeps a pointer to the caller's item, so the item has to outlive the list of
  // records.
  EXPECT_EQ(record.item, &water);
  EXPECT_EQ(record.mesh, 0x1000u);
  EXPECT_EQ(record.fp, 5u);
  const auto constants = device_.cmd().Of("SetRootConstants");
  ASSERT_EQ(constants.size(), 1u);
  // The record must repeat the very words sent to the draw, so that the item can be drawn again
  // with the same constants.
  for (std::uint32_t word = 0; word < kItemConstantWords; ++word) {
    EXPECT_EQ(record.constants[word], Word(constants[0], word)) << word;
  }
  const auto macro = device_.cmd().Of("SetTextureView");
  const auto pair = device_.cmd().Of("SetTextureViewPair");
  ASSERT_FALSE(pair.empty());
  EXPECT_EQ(record.decal, pair[0].objects[0]);
  EXPECT_EQ(record.normal, pair[0].objects[1]);
  EXPECT_NE(record.normal, nullptr);
  bool macro_bound = false;
  for (const auto& command : macro) {
    // Slot 4 holds the macro texture. If the slot is set more than once, the last binding decides,
    // as it would for the draw.
    if (command.args[0] == 4) macro_bound = command.objects[0] == record.macro;
  }
  EXPECT_TRUE(macro_bound);
}

TEST_F(SceneItemDrawTest, APaletteWithoutRoomBindsOffsetZeroAndIsCounted) {
  std::vector<std::uint8_t> ring(UploadRing::kSize);
  nrhi::BufferDesc desc;
  desc.size = UploadRing::kSize;
  GpuState().constant_ring.buffer = device_.CreateBuffer(desc);
  // The mapping points at ordinary memory, so the test can read back what the draw writes into the
  // ring.
  GpuState().constant_ring.mapped = ring.data();
  ctx_.ring_slice_base = 3 * UploadRing::kSliceSize;
  Resident(0x1000, 5);
  DrawItem item = Item(0x1000);
  item.skinned = 1;
  // 24 floats make a palette of 96 bytes.
  item.bones.assign(24, 0.5f);
  GpuState().constant_ring_used = 10;
  DrawSceneItem(ctx_, item);
  auto bound = device_.cmd().Of("SetShaderResourceBuffer");
  ASSERT_EQ(bound.size(), 1u);
  // The 10 bytes in use are rounded up to 256, and the palette goes there within slice 3. The
  // bound offset counts from the start of the ring, while constant_ring_used counts from the start
  // of the slice and ends at 256 + 96 = 352.
  EXPECT_EQ(bound[0].args, (std::vector<std::uint64_t>{3, 3 * UploadRing::kSliceSize + 256}));
  EXPECT_EQ(GpuState().constant_ring_used, 256u + 96u);
  float first;
  std::memcpy(&first, ring.data() + 3 * UploadRing::kSliceSize + 256, 4);
  EXPECT_EQ(first, 0.5f);

  // 64 bytes are left, too few for the 96 of the palette. The draw falls back to offset 0 instead
  // of running over the end of the slice.
  GpuState().constant_ring_used = UploadRing::kSliceSize - 64;
  DrawSceneItem(ctx_, item);
  bound = device_.cmd().Of("SetShaderResourceBuffer");
  ASSERT_EQ(bound.size(), 2u);
  EXPECT_EQ(bound[1].args, (std::vector<std::uint64_t>{3, 0}));
  EXPECT_EQ(Counted(ItemDrawCounter::kPalettesWithoutRoom), 1u);
  EXPECT_EQ(Recorded("DrawIndexed"), 2u);  // drawn all the same
}

TEST_F(SceneItemDrawTest, TheCharacterBlockTakes512BytesOfTheSliceAndNoneWhenFull) {
  std::vector<std::uint8_t> ring(UploadRing::kSize);
  nrhi::BufferDesc desc;
  desc.size = UploadRing::kSize;
  GpuState().constant_ring.buffer = device_.CreateBuffer(desc);
  GpuState().constant_ring.mapped = ring.data();
  ctx_.ring_slice_base = 2 * UploadRing::kSliceSize;
  Resident(0x1000, 5);
  DrawItem item = Item(0x1000);
  item.fam = 1;
  // Row 14, column 1 is also sent in the fourth camera word, and row 17, column 3 is the last
  // float looked for in the block.
  item.char_lighting[14][1] = 2.0f;
  item.char_lighting[17][3] = 0.75f;
  GpuState().constant_ring_used = 300;
  DrawSceneItem(ctx_, item);
  auto bound = device_.cmd().Of("SetConstantBuffer");
  ASSERT_EQ(bound.size(), 1u);
  // 300 bytes in use round up to 512, where the block is placed within slice 2. It then takes
  // another 512, leaving 1024 in use.
  EXPECT_EQ(bound[0].args, (std::vector<std::uint64_t>{9, 2 * UploadRing::kSliceSize + 512}));
  EXPECT_EQ(GpuState().constant_ring_used, 512u + 512u);
  float last;
  // Rows are 16 bytes, so row 17, column 3 starts at 17 * 16 + 12 = 284, which is 287 - 3. The
  // last of its bytes is number 287.
  std::memcpy(&last, ring.data() + 2 * UploadRing::kSliceSize + 512 + 287 - 3, 4);
  EXPECT_EQ(last, 0.75f);
  auto constants = device_.cmd().Of("SetRootConstants");
  ASSERT_EQ(constants.size(), 1u);
  EXPECT_EQ(Word(constants[0], kItemCamPosWord + 3), 2.0f);

  // 300 bytes are left. That would hold the 288 bytes up to the end of row 17, but not the 512
  // that the block takes, so nothing is bound.
  GpuState().constant_ring_used = UploadRing::kSliceSize - 300;
  DrawSceneItem(ctx_, item);
  EXPECT_EQ(device_.cmd().Of("SetConstantBuffer").size(), 1u);
  constants = device_.cmd().Of("SetRootConstants");
  ASSERT_EQ(constants.size(), 2u);
  // Without the block the fourth camera word is 0 instead of the 2 from row 14, and the item is
  // still drawn.
  EXPECT_EQ(Word(constants[1], kItemCamPosWord + 3), 0.0f);
  EXPECT_EQ(Recorded("DrawIndexed"), 2u);
}

// The capture bounds a record's index count only, so a sub-draw can still
// start or end past the mesh's index buffer (6 indices here).
TEST_F(SceneItemDrawTest, SubDrawsAreClippedToWholeTrianglesInsideTheIndexBuffer) {
  struct Row {
    const char* name;
    // The fields are primitive kind (4 list, 6 strip), base vertex, first index and index count.
    DrawRange range;
    bool drawn;
    std::uint32_t count;  // the index count drawn
    bool warned;
  };
  // The available count is 6 minus the first index. A list is then cut to a multiple of three:
  // first 1 leaves 5 indices, so 3 are drawn. A strip keeps what is left if that is at least
  // three: first 2 leaves 4, and first 4 leaves 2, so nothing is drawn. In the wrapping rows,
  // 0xFFFFFFFE + 6 would become 4 and 3 + 0xFFFFFFFF would become 2 in 32 bits, and both sums
  // would seem to fit.
  const Row rows[] = {
      {"list inside", {4, 0, 0, 3}, true, 3, false},
      {"list ending at the end", {4, 2, 3, 3}, true, 3, false},
      {"strip ending at the end", {6, 0, 1, 5}, true, 5, false},
      {"list one index past", {4, 0, 1, 6}, true, 3, true},
      {"strip one index past", {6, 0, 2, 5}, true, 4, true},
      {"list with no whole triangle inside", {4, 0, 4, 3}, false, 0, true},
      {"strip with no whole triangle inside", {6, 0, 4, 3}, false, 0, true},
      {"first index at the end", {4, 0, 6, 3}, false, 0, true},
      {"first index past the end", {6, 0, 9, 3}, false, 0, true},
      {"first index + count wrapping in 32 bits", {4, 0, 0xFFFFFFFEu, 6}, false, 0, true},
      {"count wrapping in 32 bits", {6, 0, 3, 0xFFFFFFFFu}, true, 3, true},
  };
  std::uint32_t mesh = 0x1000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new address per row is needed because the warning is given once per mesh.
    mesh += 0x100;
    qel::test::LogCapture log;
    device_.cmd().Clear();
    ctx_.draws_issued = 0;
    Resident(mesh, 5);
    DrawItem item = Item(mesh);
    item.draws = {row.range};
    DrawSceneItem(ctx_, item);
    DrawSceneItem(ctx_, item);  // warned once per mesh, not per frame
    const auto draws = device_.cmd().Of("DrawIndexed");
    if (row.drawn) {
      ASSERT_EQ(draws.size(), 2u);
      for (const auto& draw : draws) {
        EXPECT_EQ(draw.args, (std::vector<std::uint64_t>{row.count, row.range.first_index,
                                                         row.range.base_vertex}));
      }
      EXPECT_EQ(ctx_.draws_issued, 2u);
    } else {
      EXPECT_TRUE(draws.empty());
      EXPECT_EQ(ctx_.draws_issued, 0u);
    }
    EXPECT_EQ(log.Count(spdlog::level::warn, "sub-draws reading past its 6 indices"),
              row.warned ? 1 : 0);
  }
  qel::test::LogCapture log;
  DrawItem item = Item(0x9000);
  Resident(0x9000, 5);
  // The first range fits. The second ends at 4 + 3 = 7 and the third at 3 + 5 = 8, so one message
  // reports two clipped sub-draws and the largest end, 8.
  item.draws = {{4, 0, 0, 6}, {4, 0, 4, 3}, {6, 0, 3, 5}};
  DrawSceneItem(ctx_, item);
  EXPECT_EQ(log.Count(spdlog::level::warn,
                      "native-scene: mesh 00009000 clipped 2 sub-draws reading past its 6 indices "
                      "(up to index 8) ib 00000000"),
            1);
}

TEST_F(SceneItemDrawTest, StagesAreProfiledOnlyWithPerItemProfilingOn) {
  Resident(0x1000, 5);
  const DrawItem item = Item(0x1000);
  DrawSceneItem(ctx_, item);
  EXPECT_EQ(Counted(ItemDrawCounter::kProfiledItems), 0u);
  ctx_.perf_items = true;
  DrawSceneItem(ctx_, item);
  // Mesh 0x2000 is not resident, so the draw returns early and must not count as a profiled item.
  DrawSceneItem(ctx_, Item(0x2000));  // skipped before any stage ends
  EXPECT_EQ(Counted(ItemDrawCounter::kProfiledItems), 1u);
  // The timings vary from run to run, so just their relation is tested: the longest single item
  // cannot exceed the sum.
  EXPECT_LE(Counted(ItemDrawCounter::kSubmitStageNsMax), Counted(ItemDrawCounter::kSubmitStageNs));
  EXPECT_EQ(Recorded("DrawIndexed"), 2u);
}

}  // namespace
}  // namespace sorvane::native_scene
