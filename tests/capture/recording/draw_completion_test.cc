// The draw completion: the scene-constant families and their gates and log
// budgets, the 2D, spline and selection lists, the fetch snapshots, the
// post-effect capture, the completion of pending and shadow-pass items, and
// the published records read whole from another thread.

#include "capture/capture_state.h"
#include "capture/recording/draw_completion.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture/guest/vertex_constants.h"
#include "capture/published_camera.h"
#include "capture/recording/capture_store.h"
#include "capture/recording/char_lighting.h"
#include "capture/recording/post_effect_constants.h"
#include "capture/recording/render_state_notes.h"
#include "capture/recording/skinned_state.h"
#include "capture/renderer_link.h"
#include "capture_state_fixture.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "skinned_test_item.h"

namespace sorvane::native_scene {
namespace {

using qel::test::ScopedSetting;

// The vertex, pixel and fetch blocks lie 0x1000 apart, and the single 0x4000 commit at kVs in
// SetUp covers all three.
constexpr std::uint32_t kVs = 0x40000000;
constexpr std::uint32_t kPs = 0x40001000;
constexpr std::uint32_t kFetch = 0x40002000;
constexpr std::uint32_t kShaders = 0x40003000;
constexpr std::uint32_t kBuffers = 0x40010000;
constexpr std::uint32_t kVertexData = 0x40020000;
// No test commits this address; a buffer that points here stands for vertex data that cannot be
// read.
constexpr std::uint32_t kUncommitted = 0x50000000;
// The scene-constant families compare the eye position in c4 with this point, so tests choose
// between captured and refused by writing c4 with EyeAt.
constexpr CameraPosition kCamera{100.0f, 10.0f, -40.0f};

// Each test plays the renderer: it writes constants into the noted banks, binds a shader, streams
// and an index buffer, then calls Draw, which runs the completion. Results are read from the
// published records, the lists and the counters. Bindings and constants stay in place between
// draws, so a test changes just what differs.
class DrawCompletionTest : public test::CaptureStateTest {
 protected:
  void SetUp() override {
    CaptureStateTest::SetUp();
    space_.Commit(kVs, 0x4000);
    space_.Commit(kShaders, 0x1000);
    space_.Commit(kBuffers, 0x10000);
    space_.Commit(kVertexData, 0x20000);
    StartCapture();
    PublishCameraPosition(kCamera);
  }
  // The capture back to its start-up state with the two constant banks noted.
  void StartCapture() {
    // The reset drops the noted banks, so both have to be noted again before a draw can read
    // constants. Tests that call this midway must also restore their stream and index bindings.
    ResetCaptureStateForTesting();
    NotePfxBank(base(), 0, 0x4000, kVs, kFetch);
    NotePfxBank(base(), 0, 0x4400, kPs, kFetch);
  }
  // Capture state lives outside the fixture, so what a test leaves switched on would reach the
  // next one. The 2D test leaves its pass open and the post-effect test leaves the capture armed;
  // both are undone here.
  void TearDown() override {
    SetPostEffectCaptureArmed(false);
    // Closes each pass as many times as it was opened, since passes are counted and can nest.
    for (std::uint32_t p = 0; p < kSpecialPassCount; ++p) {
      while (PassNesting(p) > 0) CountPass(p, PassEdge::kEnd);
    }
    ResetCaptureStateForTesting();
    CaptureStateTest::TearDown();
  }

  void VsRow(std::uint32_t r, float x, float y, float z, float w) {
    WriteRow(kVs + 16 * r, x, y, z, w);
  }
  void PsRow(std::uint32_t r, float x, float y, float z, float w) {
    WriteRow(kPs + 16 * r, x, y, z, w);
  }
  // c4 at the camera (the eye position) or `dy` above it.
  void EyeAt(float dy = 0.0f) { VsRow(4, kCamera.x, kCamera.y + dy, kCamera.z, 1); }

  // A shader object named `name`, bound to the vertex (or pixel) slot.
  std::uint32_t Shader(const std::string& name, ShaderStage stage = ShaderStage::kVertex) {
    // Each call takes a fresh object 0x100 bytes on, which gives room for 16 shaders in the
    // committed page. The new object replaces the one bound to that stage and stays bound for
    // later draws.
    const std::uint32_t object = kShaders + 0x100 * next_shader_++;
    // The name is read from offset 0x54 of the object; the extra byte copies the terminator.
    std::memcpy(space_.at(object + 0x54), name.c_str(), name.size() + 1);
    SetShaderObject(stage, object);
    return object;
  }

  // Fog values that pass every range test, colour (r, 0.5, 0.5).
  void FogRows(float r) {
    // The colour is in c6. Changing r alone lets a test tell from the published colour which draw
    // was captured.
    VsRow(5, 0.05f, 2.0f, 4.0f, 0.0f);
    VsRow(6, r, 0.5f, 0.5f, 0.5f);
  }
  // Water rows that pass the range gate but for pow.
  void WaterRows(float pow) {
    // The pow value is c14.z: 0.5 fails the range gate and 2 passes it.
    PsRow(11, 1, 2, 3, 4);
    PsRow(12, 10, 20, 30, 40);
    PsRow(13, 100, 200, 1, 2);
    PsRow(14, 1.5f, 0.5f, pow, 0.25f);
    PsRow(15, 3.0f, 0, 0, 0);
  }

  // A vertex buffer object over data at `data` of `size` bytes.
  std::uint32_t Buffer(std::uint32_t data, std::uint32_t size) {
    const std::uint32_t object = kBuffers + 0x40 * next_buffer_++;
    // The data address goes at offset 0x18 and the byte size at 0x20, where the spline capture
    // looks for them.
    space_.Write32(object + 0x18, data);
    space_.Write32(object + 0x20, size);
    return object;
  }

  // What the arguments mean depends on the kind. For kDrawPrimitive a2 is the vertex count; for
  // kDrawUser a3 is the stride and a4 the address of the vertices.
  void Draw(std::uint32_t kind, std::uint32_t a1 = 0, std::uint32_t a2 = 0, std::uint32_t a3 = 0,
            std::uint32_t a4 = 0) {
    OnDrawDone(base(), kind, a1, a2, a3, a4);
  }

  int next_shader_ = 0;
  int next_buffer_ = 0;
};

// Takes one fog-capable shader through the gates in turn: special pass, eye position, draw kind
// and known camera. The fog rows are valid at each step, so a missing fog record comes from the
// gate under test.
TEST_F(DrawCompletionTest, SpecialPassAndFarEyeGateTheFamilies) {
  Shader("fx\\baseenvironmentVS");
  EyeAt();
  FogRows(1.0f);
  SetStreamBinding(0, 0x41000000, 0, 20);
  SetCurrentIndexBuffer(0x42000000);

  // Inside a special pass: no key, nothing captured.
  CountPass(2, PassEdge::kBegin);
  Draw(kDrawIndexed);
  EXPECT_EQ(LastDrawKey(), 0u);
  EXPECT_FALSE(PublishedFog().valid);
  EXPECT_EQ(draw_completion_stats().special_pass_draws.load(), 1u);
  // The pass has to be closed here, or the draws below would be stopped by it as well.
  CountPass(2, PassEdge::kEnd);

  // The eye 100 units above the camera: the sky captures, fog does not.
  EyeAt(100.0f);
  PsRow(0, 0.6f, 0.8f, 0.0f, 0);
  PsRow(3, 2.0f, 0, 0, 0);
  PsRow(4, 0.5f, 0.25f, 0, 0);
  Draw(kDrawIndexed);
  EXPECT_EQ(LastDrawKey(), MakeDrawKey(0x41000000, 0x42000000));
  const SkyCapture sky = PublishedSky();
  EXPECT_TRUE(sky.height_valid);
  // The height is c4.y of the draw, 10 + 100 = 110. The sky accepts an eye that far from the
  // camera, while fog needs the eye at the camera.
  EXPECT_FLOAT_EQ(sky.height, kCamera.y + 100.0f);
  EXPECT_TRUE(sky.valid);
  EXPECT_FLOAT_EQ(sky.params[2], 2.0f);
  EXPECT_FALSE(PublishedFog().valid);

  // A kind-1 draw never captures families.
  EyeAt();
  // Eye and fog rows would both pass now, so the draw kind alone prevents the capture. The key
  // left by the previous indexed draw is also set back to 0.
  Draw(kDrawPrimitive);
  EXPECT_EQ(LastDrawKey(), 0u);
  EXPECT_FALSE(PublishedFog().valid);

  // At the eye, fog captures.
  Draw(kDrawIndexed);
  EXPECT_TRUE(PublishedFog().valid);
  EXPECT_FLOAT_EQ(PublishedFog().color[0], 1.0f);

  // Without a known camera nothing captures.
  ClearOncePerFrameCaptureFlags();
  // A default position stands for an unknown camera. The once-per-frame flags have just been
  // cleared, so they cannot be what holds the fog back, and the new red value of 2 would show if a
  // capture took place.
  PublishCameraPosition({});
  FogRows(2.0f);
  Draw(kDrawIndexed);
  EXPECT_FLOAT_EQ(PublishedFog().color[0], 1.0f);
}

// The second draw sees the new rows but must leave the record alone. After the flags are cleared,
// the same rows are captured without being written again.
TEST_F(DrawCompletionTest, EachFamilyCapturesOncePerFrame) {
  Shader("fx\\defaultenvironmentVS");
  EyeAt();
  FogRows(1.0f);
  Draw(kDrawIndexed);
  FogRows(2.0f);
  Draw(kDrawIndexed);
  EXPECT_FLOAT_EQ(PublishedFog().color[0], 1.0f);
  ClearOncePerFrameCaptureFlags();
  Draw(kDrawIndexed);
  EXPECT_FLOAT_EQ(PublishedFog().color[0], 2.0f);
}

// Six refused draws give four lines. A refusal does not use up the water capture of the frame: the
// draw with pow = 2 is captured although no flag was cleared in between.
TEST_F(DrawCompletionTest, WaterRefusalsLogAtMostFourTimes) {
  qel::test::LogCapture log;
  Shader("fx\\flowingwateralphaVS");
  EyeAt();
  WaterRows(0.5f);
  for (int i = 0; i < 6; ++i) Draw(kDrawIndexed);
  EXPECT_FALSE(PublishedWater().valid);
  EXPECT_EQ(log.Count("water m_params REJECTED by range gate"), 4);
  WaterRows(2.0f);
  Draw(kDrawIndexed);
  EXPECT_TRUE(PublishedWater().valid);
  EXPECT_FLOAT_EQ(PublishedWater().pow, 2.0f);
  EXPECT_EQ(log.Count("water m_params captured"), 1);
}

// The shader's name is not one of the fog families, so valid fog rows are refused by name. Logging
// has a budget of 8 lines per window, and this test walks the clock across the window's edge.
TEST_F(DrawCompletionTest, FogGateRefusalsLogEightLinesPerFiveSeconds) {
  qel::test::LogCapture log;
  Shader("fx\\plainVS");
  EyeAt();
  FogRows(1.0f);  // far from the published colour (0, 0, 0)
  for (int i = 0; i < 12; ++i) Draw(kDrawIndexed);
  EXPECT_FALSE(PublishedFog().valid);
  EXPECT_EQ(log.Count("fog capture REJECTED by family gate"), 8);
  // In nanoseconds: 4 s keeps the ninth draw inside the first window, and one more second reaches
  // the 5 s at which the budget starts again.
  Advance(4'000'000'000);
  Draw(kDrawIndexed);
  EXPECT_EQ(log.Count("fog capture REJECTED by family gate"), 8);
  Advance(1'000'000'000);
  for (int i = 0; i < 12; ++i) Draw(kDrawIndexed);
  EXPECT_EQ(log.Count("fog capture REJECTED by family gate"), 16);
  // A colour equal to the published one logs nothing.
  log.Clear();
  // Opens a new window, so that the zero lines expected below cannot be explained by a spent
  // budget.
  Advance(5'000'000'000);
  FogRows(0.0f);
  // Replaces the colour row that FogRows has just written, since it sets green and blue to 0.5.
  // All zeros match the colour published at start-up.
  VsRow(6, 0, 0, 0, 0);
  Draw(kDrawIndexed);
  EXPECT_EQ(log.Count("fog capture REJECTED"), 0);
}

// Two separate orders are pinned: how ocean constants are laid out in the record, and that a blur
// ramp with unequal scales in c0 does not replace the published one.
TEST_F(DrawCompletionTest, OceanStoresZBeforeYAndBlurOfUnequalScalesIsHeld) {
  Shader("fx\\ocean_defaultVS");
  EyeAt();
  // Each row carries its own register number in x, so a value in the record names the register it
  // came from.
  for (std::uint32_t r = 2; r < 18; ++r) PsRow(r, float(r), 0, 0, 0);
  PsRow(2, 0.25f, 0.5f, 0.75f, 1.0f);
  PsRow(13, 0, 1.0f, 2.0f, 64.0f);
  PsRow(14, 1.0f, 2.0f, 3.0f, 0);
  Draw(kDrawIndexed);
  const OceanCapture ocean = PublishedOcean();
  ASSERT_TRUE(ocean.valid);
  // c2 was written as (0.25, 0.5, 0.75, 1): z is stored before y, and the fourth value is 0, not
  // the 1 held in w. c3 follows in its usual order.
  const float head[8] = {0.25f, 0.75f, 0.5f, 0.0f, 3, 0, 0, 0};
  for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(ocean.values[i], head[i]) << i;
  EXPECT_FLOAT_EQ(ocean.values[8], 4.0f);   // c4
  // The rows are not stored in register order: c7 starts at index 12, and c5 comes later at index
  // 20.
  EXPECT_FLOAT_EQ(ocean.values[12], 7.0f);  // c7
  EXPECT_FLOAT_EQ(ocean.values[20], 5.0f);  // c5

  qel::test::LogCapture log;
  Shader("fx\\blur_hBlurPS");
  PsRow(0, 2.0f, 3.0f, 0, 0);
  PsRow(1, 0.5f, 0.5f, 0.5f, 0);
  Draw(kDrawUser);
  // 8 and 1 are the start-up values, unchanged because the scales 2 and 3 differ.
  EXPECT_FLOAT_EQ(PublishedBlurRamp().k, 8.0f);
  EXPECT_FLOAT_EQ(PublishedBlurRamp().c1[0], 1.0f);
  EXPECT_EQ(log.Count("held"), 1);
  // The pass counts as seen even though its values were held, so a reader can tell a held blur
  // from a frame without one.
  EXPECT_TRUE(TakeBlurSeen());
  PsRow(0, 2.0f, 2.0f, 0, 0);
  Draw(kDrawUser);
  EXPECT_FLOAT_EQ(PublishedBlurRamp().k, 2.0f);
  EXPECT_FLOAT_EQ(PublishedBlurRamp().c1[0], 0.5f);
  EXPECT_EQ(log.Count("accepted"), 1);
}

// Covers the condition for collecting (a sky draw earlier in the frame), the limit of 64 records,
// and the matching of repeated draws.
TEST_F(DrawCompletionTest, SelectionListKeepsSixtyFourRecordsAndCountsMatches) {
  Shader("fx\\sky_domeVS");
  Draw(kDrawIndexed);  // the sky seen this frame
  Shader("fx\\environmentparkVS");
  // k = 1: c9.w = 1 and c6.w, c7.w, c8.w zero.
  VsRow(6, 1, 0, 0, -0.0f);
  // With c6 these rows form an identity rotation, and c9 holds the translation. The -0.0 in c6.w
  // must count as zero, or no record would be made.
  VsRow(7, 0, 1, 0, 0);
  VsRow(8, 0, 0, 1, 0);
  for (std::uint32_t i = 0; i < 65; ++i) {
    // A new vertex buffer on each pass gives each draw its own identity. The 65th finds the list
    // full and is dropped.
    SetStreamBinding(0, 0x41000000 + 0x100 * i, 0, 20);
    VsRow(9, float(i), 2.0f, 3.0f, 1.0f);
    Draw(kDrawIndexed);
  }
  // The same draw again (within 0.05) counts on the first record.
  SetStreamBinding(0, 0x41000000, 0, 20);
  VsRow(9, 0.04f, 2.0f, 3.0f, 1.0f);
  // The translation is 0.04 away from the first record's, within the tolerance of 0.05. The list
  // is full at this point, so the match must be looked for before the limit is applied.
  Draw(kDrawIndexed);
  const std::vector<SelectionRecord> list = TakeSelectionList();
  ASSERT_EQ(list.size(), kMaxSelectionRecords);
  EXPECT_EQ(list[0].hits, 2u);
  EXPECT_FLOAT_EQ(list[63].translation[0], 63.0f);
  EXPECT_TRUE(TakeSelectionList().empty());

  // Without the sky this frame, nothing is collected.
  EXPECT_FALSE(TakeEdgePassSeen());
  // Shader, buffers and constants are still those of a draw that was collected above. The sky
  // sighting has gone with the takes, and that alone keeps the list empty.
  Draw(kDrawIndexed);
  EXPECT_TRUE(TakeSelectionList().empty());
}

// Both limits are inclusive: 4 and 8192 vertices are kept, 3 and 8193 are not.
TEST_F(DrawCompletionTest, SplinesNeedFourToEightThousandVerticesAndReadableData) {
  Shader("fx\\spline_defaultVS");
  for (std::uint32_t r = 0; r < 153; ++r) VsRow(r, float(r), 0, 0, 0);
  for (std::uint32_t i = 0; i < 3 * 8193; ++i) WriteFloat(kVertexData + 4 * (i % 0x8000), float(i));
  // Sized for 8193 vertices of 12 bytes, so that count is refused for being too many and not for
  // running past the buffer.
  const std::uint32_t readable = Buffer(kVertexData, 12 * 8193);
  // Its count of 8 is within the limits. The draw has to be dropped because the data cannot be
  // read, without the fault reaching the test.
  const std::uint32_t faulting = Buffer(kUncommitted, 12 * 8);
  struct Case {
    std::uint32_t buffer, count;
    bool kept;
  } cases[] = {
      {readable, 3, false}, {readable, 8193, false}, {faulting, 8, false},
      {readable, 4, true},  {readable, 8192, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "count " << c.count);
    SetStreamBinding(0, c.buffer, 0, 12);
    Draw(kDrawPrimitive, 0, c.count);
    // Taking the list also empties it, so each case sees just its own draw.
    const std::vector<SplineRecord> list = TakeSplineList();
    ASSERT_EQ(list.size(), c.kept ? 1u : 0u);
    if (c.kept) {
      EXPECT_EQ(list[0].kind, 2u);
      EXPECT_EQ(list[0].vertex_count, c.count);
      EXPECT_EQ(list[0].vertices.size(), 12u * c.count);
      EXPECT_EQ(0, std::memcmp(list[0].vertices.data(), space_.at(kVertexData), 12 * c.count));
      // Constants are kept as raw 32-bit words, four to a row. Index 4 * 152 is x of the last of
      // the 153 rows, which shows that the copy runs to the end.
      EXPECT_EQ(std::bit_cast<float>(list[0].constants[4 * 152]), 152.0f);
    }
  }
}

// Draws inside pass 0 are recorded as 2D. The indexed draw goes to its own counter, and the draw
// with stride 6 adds neither a record nor a drop.
TEST_F(DrawCompletionTest, TwoDListDropsTheRecordAfterFourThousandNinetySix) {
  for (std::uint32_t w = 0; w < 18; ++w) space_.Write32(kFetch + 0x480 + 4 * w, 0xA0 + w);
  CountPass(0, PassEdge::kBegin);
  Draw(kDrawIndexed);                     // not a 2D draw
  Draw(kDrawUser, 1, 2, 6, kVertexData);  // stride not a multiple of 4
  EXPECT_EQ(draw_completion_stats().non_2d_in_2d_pass.load(), 1u);
  // One more than the list holds: the last draw is dropped and counted, and the earlier records
  // stay.
  for (int i = 0; i < 4097; ++i) Draw(kDrawUser, 1, 2, 20, kVertexData);
  EXPECT_EQ(draw_completion_stats().dropped_2d.load(), 1u);
  const std::vector<Draw2dRecord> list = Take2dList();
  ASSERT_EQ(list.size(), kMax2dRecords);
  EXPECT_EQ(list[0].stride, 20u);
  // Bit 0 stands for pass 0, the pass that was open during the draw.
  EXPECT_EQ(list[0].pass_mask, 1u);
  EXPECT_EQ(list[0].fetch[17], 0xA0u + 17);
  EXPECT_TRUE(list[0].vertex_bytes.empty());
}

// Each draw uses another vertex buffer and so another key. Of the 4100 keys the first 4096 are
// held. No index buffer is bound, which is why the keys are rebuilt with 0.
TEST_F(DrawCompletionTest, FetchSnapshotsStopAtFourThousandNinetySixKeys) {
  space_.Write32(kFetch + 0x4C8, 0x11);
  // The two slots lie 24 bytes apart, the size of one fetch constant of six words.
  space_.Write32(kFetch + 0x4E0, 0x22);
  for (std::uint32_t i = 0; i < 4100; ++i) {
    SetStreamBinding(0, 0x41000000 + i, 0, 20);
    Draw(kDrawIndexed);
  }
  CaptureStore& store = GetCaptureStore();
  {
    // The lock is confined to this block, so it is released before the next Draw, which works on
    // the same store.
    std::lock_guard lock(store.mutex);
    ASSERT_EQ(store.fetch_snapshots.size(), kMaxFetchSnapshots);
    const FetchSnapshot& s = store.fetch_snapshots.at(MakeDrawKey(0x41000000, 0));
    EXPECT_EQ(s.slot0[0], 0x11u);
    EXPECT_EQ(s.slot1[0], 0x22u);
  }
  // While full, a held key is not updated either.
  space_.Write32(kFetch + 0x4C8, 0x33);
  SetStreamBinding(0, 0x41000000, 0, 20);
  Draw(kDrawIndexed);
  std::lock_guard lock(store.mutex);
  EXPECT_EQ(store.fetch_snapshots.at(MakeDrawKey(0x41000000, 0)).slot0[0], 0x11u);
}

// The same draw is made twice, first unarmed and then armed. The first must leave the record at
// its start-up state, with captured_ns at -1.
TEST_F(DrawCompletionTest, ArmedPostEffectPassesCaptureTheirConstants) {
  // Pixel rows count up and vertex rows count down, so a value from the wrong bank shows by its
  // sign.
  for (std::uint32_t r = 0; r < 32; ++r) PsRow(r, float(r), 1, 2, 3);
  for (std::uint32_t r = 0; r < 8; ++r) VsRow(r, -float(r), 1, 2, 3);
  for (std::uint32_t w = 0; w < 48; ++w) space_.Write32(kFetch + 0x480 + 4 * w, 0xF0 + w);
  Shader("fx\\postfx_visualfxPS", ShaderStage::kPixel);
  Draw(kDrawUser);
  EXPECT_EQ(PfxConstants(0).captured_ns, -1);
  EXPECT_EQ(PfxConstants(0).vertex_captured, 0);
  SetPostEffectCaptureArmed(true);
  Draw(kDrawUser);
  const PfxConstantRecord& r = PfxConstants(0);
  EXPECT_NE(r.captured_ns, -1);
  EXPECT_FLOAT_EQ(r.pixel[31][0], 31.0f);
  EXPECT_FLOAT_EQ(r.vertex[7][0], -7.0f);
  EXPECT_EQ(r.vertex_captured, 1);
  // The 48 words form eight fetch constants of six words, so the last word of the last one is word
  // 47.
  EXPECT_EQ(r.fetch[7][5], 0xF0u + 47);
}

// Items placed in the store by hand, completed by their GPU draws.
class ItemCompletionTest : public DrawCompletionTest {
 protected:
  static constexpr std::uint32_t kVb = 0x41000000;
  static constexpr std::uint32_t kIb = 0x42000000;
  // The key that Draw computes from the bindings made in SetUp. Items filed under it in the store
  // are the ones each draw completes.
  static constexpr DrawKey kKey = MakeDrawKey(kVb, kIb);

  void SetUp() override {
    DrawCompletionTest::SetUp();
    // Moves the camera far from the values these tests write to c4, where they put palettes and
    // worlds, so no draw looks like one at the eye.
    PublishCameraPosition({-500.0f, -500.0f, -500.0f});
    SetStreamBinding(0, kVb, 0, 20);
    SetCurrentIndexBuffer(kIb);
  }

  // x' = x, y' = 1.78 y (c3 orthographic or a perspective main view) and a
  // palette at c4 of bones 0 and 1 translated by `t`.
  void SkinnedView(bool ortho, float t) {
    // The scale of 1.78 in y gives the view a main-view shape, unlike the square one in the
    // auxiliary test. c3 decides the projection: (0, 0, 0, 1) is orthographic, as in a shadow
    // pass, and 1e-4 in z makes it perspective.
    VsRow(0, 1, 0, 0, 0);
    VsRow(1, 0, 1.78f, 0, 0);
    VsRow(2, 0, 0, 1, 0);
    VsRow(3, 0, 0, ortho ? 0.0f : 1e-4f, 1);
    // Two bones of three rows each fill c4 to c9. The translation t sits in w, so bones[3] of a
    // completed item tells which draw its palette came from.
    for (std::uint32_t r = 4; r < 10; ++r) {
      const std::uint32_t axis = (r - 4) % 3;
      VsRow(r, axis == 0, axis == 1, axis == 2, t);
    }
  }
  CapturedItem SkinnedItem() {
    std::vector<test::SkinnedVertex> v;
    const float xy[6][2] = {{-0.8f, -0.5f}, {-0.4f, 0},   {0, 0.3f},
                            {0.4f, 0.5f},   {0.8f, 0.5f}, {0.8f, -0.5f}};
    for (const auto& p : xy) v.push_back({p[0], p[1], 0.0f, 1});
    CapturedItem item = test::WriteSkinnedItem(space_, kVertexData, v, 1.0f);
    // Replaces the buffer objects so that the item belongs to kKey and the test's draws find it.
    item.vb_obj = kVb;
    item.ib_obj = kIb;
    return item;
  }
  std::size_t Add(CapturedItem item, bool pending_map) {
    CaptureStore& store = GetCaptureStore();
    std::lock_guard lock(store.mutex);
    store.items.push_back(std::move(item));
    const std::size_t p = store.items.size() - 1;
    // Waiting is stored twice, as the item's own pending flag and as this map entry from draw key
    // to position. Tests can therefore file an item that no draw should complete.
    if (pending_map) store.pending.emplace(kKey, p);
    return p;
  }
  // Returns a copy made under the lock, so later draws do not alter what a test is checking.
  CapturedItem Item(std::size_t p) {
    std::lock_guard lock(GetCaptureStore().mutex);
    return GetCaptureStore().items[p];
  }
  // Searches by position, because several items can share one draw key.
  bool Pending(std::size_t p) {
    std::lock_guard lock(GetCaptureStore().mutex);
    for (const auto& [k, q] : GetCaptureStore().pending) {
      if (q == p) return true;
    }
    return false;
  }
};

// An item completed in the shadow pass is usable at once but keeps its map entry, so that the main
// pass can still replace its palette. Both values of the refresh setting must give the same course
// for a single caster.
TEST_F(ItemCompletionTest, ShadowPassItemStaysPendingUntilAMainPassCompletion) {
  for (const bool refresh_all : {true, false}) {
    SCOPED_TRACE(refresh_all ? "refresh all" : "first caster");
    ScopedSetting setting("sorvane_native_render_scene_caster_refresh_all",
                          refresh_all ? "true" : "false");
    // Starts each round with an empty store. The bindings have to be set again afterwards, or the
    // draw's key would not match the item.
    StartCapture();
    SetStreamBinding(0, kVb, 0, 20);
    SetCurrentIndexBuffer(kIb);
    CapturedItem item = SkinnedItem();
    item.pending = 1;
    const std::size_t p = Add(std::move(item), true);

    SkinnedView(true, 0.0f);
    Draw(kDrawIndexed);
    CapturedItem w = Item(p);
    // The flag says the item has its data, while the map entry checked below says it still waits
    // for the main pass. Removing the entry here would freeze the shadow pass's palette.
    EXPECT_EQ(w.pending, 0);
    EXPECT_EQ(w.caster, 1);
    EXPECT_EQ(w.dbg_src, 2);
    // One bone is three rows of four floats. The test stops here if there are fewer, since
    // bones[3] is read below.
    ASSERT_GE(w.bones.size(), 12u);
    EXPECT_TRUE(Pending(p));

    // Drawn again in the shadow pass: refreshed, still waiting.
    SkinnedView(true, 0.1f);
    Draw(kDrawIndexed);
    w = Item(p);
    EXPECT_FLOAT_EQ(w.bones[3], 0.1f);
    EXPECT_TRUE(Pending(p));

    // The main pass: refreshed once more and gone from the map.
    SkinnedView(false, 0.2f);
    Draw(kDrawIndexed);
    w = Item(p);
    EXPECT_FLOAT_EQ(w.bones[3], 0.2f);
    // The main pass also takes back the caster mark that the shadow pass had set.
    EXPECT_EQ(w.caster, 0);
    EXPECT_FALSE(Pending(p));
  }
}

// Offers two worlds and checks which is taken: the context's has translation 7, the one in c4 to
// c7 has 3. For an auxiliary view the context's must win.
TEST_F(ItemCompletionTest, AuxiliaryPerspectiveTakesTheMeshContextWorld) {
  // The MeshContext's world holder: translation (7, 0, 0).
  constexpr std::uint32_t kCtx = 0x40030000;
  constexpr std::uint32_t kHolder = 0x40030100;
  space_.Commit(kCtx, 0x1000);
  // The context points to the holder at offset 0x30, and the matrix starts at 0xA0 in the holder.
  // Its translation is elements 12 to 14, hence the check on world[12].
  space_.Write32(kCtx + 0x30, kHolder);
  const float g[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 7, 0, 0, 1};
  for (int i = 0; i < 16; ++i) WriteFloat(kHolder + 0xA0 + 4 * i, g[i]);
  // A square view (aux perspective) with a world of translation 3 in c4..c7.
  VsRow(0, 1, 0, 0, 0);
  VsRow(1, 0, 1, 0, 0);
  VsRow(2, 0, 0, 1, 0);
  VsRow(3, 0, 0, 1, 0);
  VsRow(4, 1, 0, 0, 0);
  VsRow(5, 0, 1, 0, 0);
  VsRow(6, 0, 0, 1, 0);
  VsRow(7, 3, 0, 0, 1);
  // Makes sure the rows above are recognised as an auxiliary view; otherwise the draw would take
  // another path and prove nothing.
  ASSERT_TRUE(IsAuxPerspectivePass(base(), kVs));
  CapturedItem item;
  item.ctx = kCtx;
  item.mesh = 0x43000000;
  item.vb_obj = kVb;
  item.ib_obj = kIb;
  item.pending = 1;
  item.fam = 2;
  const std::size_t p = Add(std::move(item), true);
  Draw(kDrawIndexed);
  const CapturedItem w = Item(p);
  EXPECT_EQ(w.pending, 0);
  EXPECT_FLOAT_EQ(w.world[12], 7.0f);
  EXPECT_FALSE(Pending(p));
  std::lock_guard lock(GetCaptureStore().mutex);
  // Completing an item with a nonzero family also files it under its draw key, which is where
  // later draws find the items to light. The world is stored by context as well.
  EXPECT_EQ(GetCaptureStore().family.count(kKey), 1u);
  EXPECT_FLOAT_EQ(GetCaptureStore().world_by_context.at(kCtx).world[12], 7.0f);
}

// The item has no context and c4 to c7 are zero, so neither source offers a world. It must stay
// pending for a later draw and not be completed with an empty matrix.
TEST_F(ItemCompletionTest, RigidItemWithoutAnyWorldStaysPending) {
  VsRow(3, 0, 0, 1, 0);
  CapturedItem item;
  item.vb_obj = kVb;
  item.ib_obj = kIb;
  item.pending = 1;
  const std::size_t p = Add(std::move(item), true);
  Draw(kDrawIndexed);
  EXPECT_EQ(Item(p).pending, 1);
  EXPECT_TRUE(Pending(p));
}

// Several family items can share one draw key, so a draw lights those whose palette starts with
// its own c4 or c5. Of the five items, the first, the second and the one without a palette
// qualify, which gives 3. The third starts with the contents of c6, which does not count.
TEST_F(ItemCompletionTest, LightingSkipsFamilyItemsMatchingNeitherPaletteRow) {
  SkinnedView(false, 0.0f);  // palette at c4: rows (1, 0, 0, 0) and (0, 1, 0, 0)
  ASSERT_EQ(FindPaletteRegister(base(), kVs), 4u);
  const std::vector<float> rows[] = {
      {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0},       // c4
      {0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0},       // c5
      {0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0},       // neither
      {1.001f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0},  // off by 1e-3
      {},                                         // no palette: always lit
  };
  CaptureStore& store = GetCaptureStore();
  for (const auto& bones : rows) {
    CapturedItem item;
    item.fam = 2;
    item.bones = bones;
    const std::size_t p = Add(std::move(item), false);
    std::lock_guard lock(store.mutex);
    store.family.emplace(kKey, p);
  }
  // Attempts are compared rather than captures: the pixel rows are zero, so the probes fail, but
  // each item that was let through has been counted by then.
  const std::uint64_t attempts = char_lighting_stats().attempts.load();
  Draw(kDrawIndexed);
  EXPECT_EQ(char_lighting_stats().attempts.load() - attempts, 3u);
}

// A reader on another thread copies the fog record while the render thread
// replaces it: every copy is one whole record.
TEST_F(DrawCompletionTest, PublishedRecordsAreNeverSeenHalfReplaced) {
  Shader("fx\\baseenvironmentVS");
  EyeAt();
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::thread reader([&] {
    while (!stop.load()) {
      const FogCapture f = PublishedFog();
      // Every published colour is (v, v, v, v).
      if (f.valid && (f.color[0] != f.color[1] || f.color[0] != f.color[3])) ++mixed;
    }
  });
  for (int i = 0; i < 2000; ++i) {
    // Cycles through 0, 0.25, 0.5, 0.75 and 1, so each record differs from the one before it. If
    // the values repeated, a copy mixed from two records would go unnoticed.
    const float v = float(i % 5);
    VsRow(5, 0.05f, 2.0f, 4.0f, 0.0f);
    VsRow(6, v / 4.0f, v / 4.0f, v / 4.0f, v / 4.0f);
    // Without this, fog would be captured on the first draw alone and the reader would have no
    // replacement to collide with.
    ClearOncePerFrameCaptureFlags();
    Draw(kDrawIndexed);
  }
  // Has to come before the join, since the reader loops until it sees the flag.
  stop = true;
  reader.join();
  EXPECT_EQ(mixed.load(), 0);
  // Confirms that fog was published at all; the reader skips invalid records, so the count of 0
  // would otherwise prove nothing.
  EXPECT_TRUE(PublishedFog().valid);
}

}  // namespace
}  // namespace sorvane::native_scene
