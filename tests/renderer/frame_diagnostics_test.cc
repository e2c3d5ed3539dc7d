// The frame diagnostics: the A-B-A detectors of the shadow constants, the
// hair routing and the bone content, their rate limits, the trace keys and
// the board pose pacing.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "renderer/frame_diagnostics.h"
#include "renderer/renderer_state.h"
#include "scene/frame/frame_scene.h"

namespace sorvane::native_scene {
namespace {

// Sequences of frames or items go into the diagnostics detectors, and the tests compare the
// resulting counters with the log lines. The detectors remember earlier contents between calls, so
// the order of calls within a row is itself the input. That memory sits in the renderer state,
// which is reset around each test, and between rows where a row must start with no history.
class FrameDiagnosticsTest : public testing::Test {
 protected:
  void SetUp() override { ResetRendererStateForTesting(); }
  void TearDown() override { ResetRendererStateForTesting(); }
};

TEST_F(FrameDiagnosticsTest, ShadowConstantsThatAlternateAreCountedFromTheThirdFrame) {
  struct Frame {
    char rows;  // which content of the shadow rows
    bool atlas;
  };
  struct Row {
    const char* name;
    std::vector<Frame> frames;
    std::vector<std::uint64_t> counts;  // after each frame
  } rows[] = {
      {"A B A B", {{'A', true}, {'B', true}, {'A', true}, {'B', true}}, {0, 0, 1, 2}},
      {"A B C", {{'A', true}, {'B', true}, {'C', true}}, {0, 0, 0}},
      {"A A A", {{'A', true}, {'A', true}, {'A', true}}, {0, 0, 0}},
      {"the atlas flag flips", {{'A', true}, {'A', false}, {'A', true}}, {0, 0, 1}},
  };
  // A frame counts when it equals the one two before it and differs from the one just before. In A
  // B A B the third and fourth frames qualify, giving 1 and then 2. A A A does not, since nothing
  // changed in between. The atlas flag is part of what is compared.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResetRendererStateForTesting();
    qel::test::LogCapture log;
    for (std::size_t i = 0; i < row.frames.size(); ++i) {
      FrameScene scene;
      scene.shadow_rows_valid = true;
      // The letter's character code goes into a single cell, so one differing float is enough to
      // tell two contents apart.
      scene.shadow_rows[3][1] = static_cast<float>(row.frames[i].rows);
      CheckShadowAlternation(scene, row.frames[i].atlas, 7);
      EXPECT_EQ(DiagnosticCount(DiagnosticCounter::kShadowAlternations), row.counts[i]) << i;
    }
    EXPECT_EQ(log.Count(spdlog::level::debug, "native-scene: SHADOW ALTERNATION valid=1"),
              static_cast<int>(row.counts.back()));
  }
}

TEST_F(FrameDiagnosticsTest, HairRouteFlipsAndBoneAlternationsPerItem) {
  // Only the first float differs between the three arrays. The 24 floats are two bones of 12,
  // which the log line reports as bones=2.
  const float bones_a[24] = {1.0f};
  const float bones_b[24] = {2.0f};
  const float bones_c[24] = {3.0f};
  struct Frame {
    std::uint32_t family;
    float fade;
    const float* bones;
  };
  struct Row {
    const char* name;
    std::vector<Frame> frames;
    std::uint64_t flips;
    std::uint64_t bone_alternations;
  } rows[] = {
      {"route 2, 1, 2", {{4, 1.0f, bones_a}, {4, 0.0f, bones_a}, {4, 1.0f, bones_a}}, 2, 0},
      {"family 6 needs the alpha route", {{6, 1.0f, bones_a}, {6, 0.0f, bones_a}}, 0, 0},
      {"bones A B A", {{4, 1.0f, bones_a}, {4, 1.0f, bones_b}, {4, 1.0f, bones_a}}, 0, 1},
      {"bones A B C", {{4, 1.0f, bones_a}, {4, 1.0f, bones_b}, {4, 1.0f, bones_c}}, 0, 0},
      {"no bones", {{4, 1.0f, nullptr}, {4, 1.0f, nullptr}, {4, 1.0f, nullptr}}, 0, 0},
  };
  // A flip is any change of route from the item's previous sample, so 2, 1, 2 gives two. A bone
  // alternation needs a return to the content before last, so A B A gives one and A B C none.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResetRendererStateForTesting();
    qel::test::LogCapture log;
    for (const Frame& frame : row.frames) {
      HairItemSample item;
      item.context = 0x40001000;
      item.mesh = 0x40002000;
      item.family = frame.family;
      item.fade_input = frame.fade;
      item.bones = frame.bones;
      item.bone_floats = frame.bones ? 24 : 0;
      NoteHairItem(item);
      // Another item in between must not disturb this one's record.
      HairItemSample other = item;
      // Only the mesh differs in the key. This item's fade and bones stay constant, so it adds
      // nothing itself, but with a shared record it would spoil the first item's counts.
      other.mesh = 0x40003000;
      other.fade_input = 1.0f;
      other.bones = bones_c;
      NoteHairItem(other);
    }
    EXPECT_EQ(DiagnosticCount(DiagnosticCounter::kRouteFlips), row.flips);
    EXPECT_EQ(DiagnosticCount(DiagnosticCounter::kBoneAlternations), row.bone_alternations);
    EXPECT_EQ(log.Count("hair ROUTE FLIP mesh=40002000 ctx=40001000 fam="),
              static_cast<int>(row.flips));
    if (row.bone_alternations) {
      EXPECT_EQ(log.Count("hair BONES ALTERNATION mesh=40002000 ctx=40001000 fam=4 bones=2"), 1);
    }
  }
}

TEST_F(FrameDiagnosticsTest, LinesAreRateLimited) {
  qel::test::LogCapture log;
  HairItemSample item;
  item.family = 5;
  // The first sample has nothing to compare with, so 1101 samples make 1100 flips.
  for (int i = 0; i <= 1100; ++i) {
    item.fade_input = (i % 2) ? 1.0f : 0.0f;
    NoteHairItem(item);
  }
  // 1100 flips: the first 24, then the 512th and the 1024th.
  EXPECT_EQ(DiagnosticCount(DiagnosticCounter::kRouteFlips), 1100u);
  EXPECT_EQ(log.Count("hair ROUTE FLIP"), 26);
  // The n in a line is the running number of the flip, not of the lines written.
  EXPECT_EQ(log.Count("(n=512)"), 1);
}

TEST_F(FrameDiagnosticsTest, TraceKeysLogEachChangeOnce) {
  qel::test::LogCapture log;
  {
    qel::test::ScopedSetting mesh("sorvane_native_render_scene_trace_mesh", "0x1a2b");
    qel::test::ScopedSetting two_d("sorvane_native_render_scene_trace_2d", "BEEF");
    ReadTraceSettings();
    // The second read finds the same keys and must not log again. Both settings are hexadecimal,
    // with or without the 0x prefix.
    ReadTraceSettings();
    EXPECT_EQ(MeshTraceKey(), 0x1A2Bu);
    EXPECT_EQ(Trace2dKey(), 0xBEEFu);
    MeshTraceStates().insert(1);
    Trace2dStates().insert(2);
  }
  // The block's end has put the settings back, so this read sees the keys go to 0, which also
  // empties the states collected for the old keys.
  ReadTraceSettings();
  ReadTraceSettings();
  EXPECT_EQ(MeshTraceKey(), 0u);
  EXPECT_TRUE(MeshTraceStates().empty());
  EXPECT_TRUE(Trace2dStates().empty());
  EXPECT_EQ(log.Count("tex-trace: mesh=00001A2B TRACING"), 1);
  EXPECT_EQ(log.Count("2d-trace: w1=0000BEEF TRACING"), 1);
  EXPECT_EQ(log.Count("tex-trace: mesh=00000000 off"), 1);
  EXPECT_EQ(log.Count("2d-trace: w1=00000000 off"), 1);
}

TEST_F(FrameDiagnosticsTest, BoardPoseLinesComeAtMostEvery100Ms) {
  struct Row {
    std::int64_t ns;
    bool due;
  } rows[] = {{5'000'000, true},    {55'000'000, false}, {104'999'999, false},
              {105'000'000, true},  {150'000'000, false}, {300'000'000, true}};
  // The 100 ms run from the last call that was due, not from the last call. After 5 ms, 104.999999
  // is refused and 105 is due; 150 is only 45 ms later and refused, and 300 is due again. The rows
  // depend on each other, so their order matters.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ns);
    EXPECT_EQ(BoardPitchDue(row.ns), row.due);
  }
}

}  // namespace
}  // namespace sorvane::native_scene
