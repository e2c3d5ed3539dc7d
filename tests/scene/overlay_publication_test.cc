// The 2D and spline publication: the off-screen test and its park-editor
// exception, the vertex layouts by stride and pass flags, quad lists, the
// photo display card, and the B-spline evaluation with its offsets, fades
// and range limit.

#include "scene/overlay_publication.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "capture/capture_state.h"
#include "capture/hooks/scene_switch.h"
#include "capture/recording/draw_completion.h"
#include "capture/renderer_link.h"
#include "capture_state_fixture.h"
#include "qel/core/byte_order.h"
#include "qel_test/log_capture.h"
#include "scene/frame/scene_state.h"
#include "scene/scene_clock.h"

namespace sorvane::native_scene {
namespace {

// The guest address where the helpers write their vertices. Each record built overwrites the
// vertices of the one before, so records that are gathered together share the last contents.
constexpr std::uint32_t kVertices = 0x40800000;

// The scene clock takes its tick source as a plain function pointer, which cannot carry state, so
// the value lives at namespace scope. The editor latch below is held the same way.
std::atomic<std::uint64_t> fake_ticks{0};
std::uint64_t FakeTicks() { return fake_ticks.load(); }

bool editor_latch = false;
bool EditorLatched() { return editor_latch; }

// Runs the publication against a fake guest memory, clock and renderer link. A test gathers
// records with the Append functions, calls a Publish function and then reads the published list.
class OverlayPublicationTest : public test::CaptureStateTest {
 protected:
  void SetUp() override {
    CaptureStateTest::SetUp();
    ResetCaptureStateForTesting();
    ResetSceneStateForTesting();
    // In nanoseconds this is 1,000,000,000,000, the stamp the photo card test expects.
    fake_ticks = 10'000'000ull * 1000;  // 1000 s at 10 MHz
    SetSceneTickSourceForTesting(&FakeTicks, 10'000'000);
    RendererLink link;
    link.is_park_editor_ui_latched = &EditorLatched;
    RegisterRendererLink(link);
    // The latch is a global that a test may have left on.
    editor_latch = false;
    space_.Commit(kVertices, 0x10000);
  }
  void TearDown() override {
    // An empty link takes out the pointer to EditorLatched. The photo flow is switched off here
    // too, because a test can end with it on.
    RegisterRendererLink({});
    SetPhotoFlowActive(false);
    SetSceneTickSourceForTesting(nullptr, 0);
    ResetSceneStateForTesting();
    ResetCaptureStateForTesting();
    CaptureStateTest::TearDown();
  }

  // A record of `count` vertices of `stride` bytes whose word i of vertex n
  // is the float n * 100 + i, with texture words 1, 2, 3, ...
  Draw2dRecord Record(std::uint32_t prim, std::uint32_t count, std::uint32_t stride,
                      std::uint32_t flags) {
    // Distinct values show which source word landed where: 103 can only be word 3 of vertex 1.
    for (std::uint32_t n = 0; n < count; ++n) {
      for (std::uint32_t i = 0; i < stride / 4; ++i) {
        WriteFloat(kVertices + n * stride + 4 * i, float(n * 100 + i));
      }
    }
    Draw2dRecord r;
    r.a1 = prim;
    r.primitives = count;
    r.stride = stride;
    r.vertex_data = kVertices;
    r.pass_mask = flags;
    // No texture word is 0, so a texture cleared by the publication can be told from one that was
    // kept.
    for (int i = 0; i < 18; ++i) r.fetch[i] = std::uint32_t(i + 1);
    return r;
  }

  // A quad of `stride` bytes a vertex from (0, 0) to (w, h) in movie
  // space, vertex 2 the far corner, with colour multiplier alpha `alpha`,
  // the element transform the identity and texture words 1, 2, 3, ...
  Draw2dRecord QuadRecord(std::uint32_t stride, float w, float h, float alpha) {
    const float corners[4][2] = {{0, 0}, {w, 0}, {w, h}, {0, h}};
    Draw2dRecord r;
    r.a1 = 5;
    r.primitives = 4;
    r.stride = stride;
    r.vertex_data = kVertices;
    r.pass_mask = stride == 16 ? 0x21 : 0x01;  // stride 16 only in a composition pass
    for (int n = 0; n < 4; ++n) {
      for (std::uint32_t i = 0; i < stride / 4; ++i) {
        // Words 0 and 1 are the corner and word 3 is the w of 1. The rest, texture coordinates
        // included, stay 0.
        const float value = i < 2 ? corners[n][i] : (i == 3 ? 1.0f : 0.0f);
        WriteFloat(kVertices + n * stride + 4 * i, value);
      }
    }
    for (int i = 0; i < 18; ++i) r.fetch[i] = std::uint32_t(i + 1);
    const float transform[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // Words 16 to 31 of the constants hold the transform and words 32 to 35 the colour multiplier,
    // both as raw float bits.
    for (int i = 0; i < 16; ++i) r.constants[16 + i] = std::bit_cast<std::uint32_t>(transform[i]);
    const float color[4] = {0.1f, 0.2f, 0.3f, alpha};
    for (int i = 0; i < 4; ++i) r.constants[32 + i] = std::bit_cast<std::uint32_t>(color[i]);
    return r;
  }

  // Reads the published bytes back as host vertices, by copy because a byte vector promises no
  // type.
  static std::vector<Overlay2dVertex> Vertices(const Draw2dRecord& r) {
    std::vector<Overlay2dVertex> out(r.vertex_bytes.size() / sizeof(Overlay2dVertex));
    // A draw of no vertices has no bytes, and memcpy takes no null pointer.
    if (!out.empty()) std::memcpy(out.data(), r.vertex_bytes.data(), r.vertex_bytes.size());
    return out;
  }
};

TEST_F(OverlayPublicationTest, KeepsOnScreenDrawsAndCountsTheRest) {
  struct Case {
    const char* name;
    std::uint32_t stride;
    std::uint32_t flags;
    bool latched;
    bool kept;
    std::uint64_t dropped;  // the capture's "dropped" counter
    std::uint64_t other;    // the capture's "other" counter
  };
  // Flag 0x01 is an on-screen pass, 0x10 the uv pass and 0x20 the compose pass. A draw whose
  // stride fits its off-screen pass but has no on-screen one counts as dropped unless the editor
  // latch is on. A stride that does not fit the pass flags counts as other.
  const Case cases[] = {
      {"compose pass only", 16, 0x20, false, false, 1, 0},
      {"compose pass, editor latch", 16, 0x20, true, true, 0, 0},
      {"compose and an on-screen pass", 16, 0x21, false, true, 0, 0},
      {"no pass", 16, 0, false, true, 0, 0},
      {"uv pass only", 20, 0x10, false, false, 1, 0},
      {"uv pass only, editor latch", 20, 0x10, true, true, 0, 0},
      {"uv and on-screen pass", 20, 0x11, false, true, 0, 0},
      {"stride 20 without uv or compose", 20, 0x01, false, false, 0, 1},
      {"stride 16 in an on-screen pass", 16, 0x01, false, false, 0, 1},
      {"stride 32", 32, 0, false, false, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counters are compared exactly, so each case has to start from zero.
    ResetCaptureStateForTesting();
    editor_latch = c.latched;
    Append2dRecordForTesting(Record(4, 3, c.stride, c.flags));
    Publish2dDraws(base());
    EXPECT_EQ(Published2dDraws().size(), c.kept ? 1u : 0u);
    EXPECT_EQ(draw_completion_stats().dropped_2d.load(), c.dropped);
    EXPECT_EQ(draw_completion_stats().non_2d_in_2d_pass.load(), c.other);
  }
}

TEST_F(OverlayPublicationTest, ConvertsEachStrideToTheHostLayout) {
  struct Case {
    std::uint32_t stride;
    std::uint32_t flags;
    float position[4];  // of vertex 1
    float uv[2];
    bool white;
    bool texture_kept;
  };
  // The same stride of 20 has two layouts. In the uv pass words 0 to 2 are the position, w becomes
  // 1 and words 3 and 4 are the uv. In the compose pass words 0 to 3 are the position and word 4
  // is the colour, with no uv.
  const Case cases[] = {
      {16, 0x21, {100, 101, 102, 103}, {0, 0}, true, false},
      {20, 0x11, {100, 101, 102, 1}, {103, 104}, true, true},
      {20, 0x21, {100, 101, 102, 103}, {0, 0}, false, true},
      {24, 0x01, {100, 101, 102, 103}, {104, 105}, true, true},
      {28, 0, {100, 101, 102, 103}, {105, 106}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "stride " << c.stride << " flags " << c.flags);
    Draw2dRecord r = Record(5, 3, c.stride, c.flags);
    // The colour word of vertex 1, in guest memory order.
    const std::uint8_t color[4] = {0x11, 0x22, 0x33, 0x44};
    // In both layouts with a colour it is word 4, so byte 16 of the vertex. It replaces the float
    // Record wrote there and must be in place before the record is gathered.
    if (!c.white) std::memcpy(space_.at(kVertices + c.stride + 16), color, 4);
    Append2dRecordForTesting(r);
    Publish2dDraws(base());
    const std::vector<Draw2dRecord> published = Published2dDraws();
    ASSERT_EQ(published.size(), 1u);
    const Draw2dRecord& p = published[0];
    // Every source stride comes out as one host vertex: 16 bytes of position, 8 of uv and 4 of
    // colour.
    EXPECT_EQ(p.stride, 28u);
    // After publication the `zero` field carries the stride the draw had in guest memory.
    EXPECT_EQ(p.zero, c.stride);
    // Record set this word to 2. Stride 16 is the one layout whose texture words are cleared.
    EXPECT_EQ(p.fetch[1], c.texture_kept ? 2u : 0u);
    const std::vector<Overlay2dVertex> v = Vertices(p);
    ASSERT_EQ(v.size(), 3u);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(v[1].position[k], c.position[k]) << k;
    EXPECT_EQ(v[1].uv[0], c.uv[0]);
    EXPECT_EQ(v[1].uv[1], c.uv[1]);
    const std::uint8_t white[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(std::memcmp(v[1].color, c.white ? white : color, 4), 0);
  }
}

TEST_F(OverlayPublicationTest, TurnsQuadListsIntoTriangleListsOrDropsThem) {
  struct Case {
    std::uint32_t prim;
    std::uint32_t count;
    bool kept;
    std::uint32_t published_count;
  };
  // Primitive 13 is the quad list: 8 vertices are two quads and become 2 x 6 = 12, while 6
  // vertices are no whole number of quads and the draw is dropped. Primitive 6 is dropped as well.
  // A count of 0 is valid and is published with no vertices.
  const Case cases[] = {{13, 6, false, 0}, {13, 8, true, 12}, {4, 6, true, 6}, {5, 5, true, 5},
                        {6, 6, false, 0},  {4, 0, true, 0},   {13, 0, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "prim " << c.prim << " count " << c.count);
    Append2dRecordForTesting(Record(c.prim, c.count, 24, 0x01));
    Publish2dDraws(base());
    const std::vector<Draw2dRecord> published = Published2dDraws();
    ASSERT_EQ(published.size(), c.kept ? 1u : 0u);
    if (!c.kept) continue;
    EXPECT_EQ(published[0].primitives, c.published_count);
    // A converted quad list is published as primitive 4, the triangle list. The other types pass
    // through.
    EXPECT_EQ(published[0].a1, c.prim == 13 ? 4u : c.prim);
    const std::vector<Overlay2dVertex> v = Vertices(published[0]);
    ASSERT_EQ(v.size(), c.published_count);
    if (c.prim == 13 && c.count == 8) {
      // Quads (p0 p1 p2 p3) become (p0 p1 p2) (p0 p2 p3): vertex n's x is n * 100.
      const float expected[12] = {0, 100, 200, 0, 200, 300, 400, 500, 600, 400, 600, 700};
      for (int i = 0; i < 12; ++i) EXPECT_EQ(v[i].position[0], expected[i]) << i;
    }
  }
}

TEST_F(OverlayPublicationTest, DropsUnreadableVerticesAndReplacesTheWholeList) {
  // A good draw is published first, so the empty list afterwards shows that a publication replaces
  // the old list even when nothing new survives.
  Append2dRecordForTesting(Record(4, 3, 24, 1));
  Publish2dDraws(base());
  ASSERT_EQ(Published2dDraws().size(), 1u);
  Draw2dRecord unreadable = Record(4, 3, 24, 1);
  unreadable.vertex_data = 0x50000000;  // never committed
  Append2dRecordForTesting(unreadable);
  Publish2dDraws(base());
  EXPECT_TRUE(Published2dDraws().empty());
  EXPECT_EQ(CurrentOverlayStats().unreadable, 1u);
}

TEST_F(OverlayPublicationTest, StampsThePhotoDisplayCardOnlyDuringThePhotoFlow) {
  struct Case {
    bool flow;
    std::uint32_t stride;
    std::uint32_t size_word;
    bool stamped;
  };
  // The first case sets the top six bits of the size word and still matches, so they take no part
  // in the comparison. The others each change one condition: no photo flow, another stride, or a
  // size word one lower.
  const Case cases[] = {{true, 24, 0xFC000000u | 0x4FE1F7, true},
                        {false, 24, 0x4FE1F7, false},
                        {true, 28, 0x4FE1F7, false},
                        {true, 24, 0x4FE1F6, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.flow << " " << c.stride << " " << c.size_word);
    // A stamp from one case would still be there in the next, so both states are reset each time,
    // before the flow is set.
    ResetSceneStateForTesting();
    ResetCaptureStateForTesting();
    SetPhotoFlowActive(c.flow);
    Draw2dRecord r = Record(4, 3, c.stride, 1);
    r.fetch[2] = c.size_word;
    Append2dRecordForTesting(r);
    Publish2dDraws(base());
    // The fake clock stands at 1000 seconds, and -1 means no stamp was made.
    EXPECT_EQ(PhotoDisplayCardStamp(), c.stamped ? 1000'000'000'000 : -1);
    // The capture's stamp, which IsGameplayFresh reads.
    EXPECT_EQ(ActivityStampNs(ActivityStamp::kPhotoCard) >= 0, c.stamped);
  }
  ResetCaptureStateForTesting();
}

TEST_F(OverlayPublicationTest, AFullScreenFadeWritesItsLineOnlyWhenTranslucent) {
  qel::test::LogCapture log;
  // Half transparent is the one alpha that gets a line: 1.0 is opaque and 0.02 too faint. All
  // three draws are still published, so the test for the line does not filter anything.
  for (float alpha : {0.5f, 1.0f, 0.02f}) {
    Append2dRecordForTesting(QuadRecord(16, 1280, 720, alpha));
  }
  Publish2dDraws(base());
  // Counts any fade line, and the next check counts the exact one, so together they show the
  // single line came from alpha 0.5.
  EXPECT_EQ(log.Count("native-scene: transition fade fill"), 1);
  EXPECT_EQ(log.Count("native-scene: transition fade fill alpha=0.50 rgb=(0.10,0.20,0.30)"), 1);
  EXPECT_EQ(Published2dDraws().size(), 3u);
}

TEST_F(OverlayPublicationTest, ABigQuadLogsItsTextureOncePerWindow) {
  qel::test::LogCapture log;
  const auto publish = [this](float w, float h) {
    Append2dRecordForTesting(QuadRecord(24, w, h, 1.0f));
    Publish2dDraws(base());
  };
  publish(400, 200);  // 80,000 square pixels: big
  // Four seconds at 10 MHz, still inside the window.
  fake_ticks += 4 * 10'000'000ull;
  publish(400, 200);  // the same texture within the window
  publish(200, 200);  // 40,000: not big
  EXPECT_EQ(log.Count("native-scene: BIG 2D quad tex=(00000001,00000002,00000003)"), 1);
  // 4 + 1 = 5 seconds after the first line. The window runs from that line, not from the
  // publication suppressed in between.
  fake_ticks += 1 * 10'000'000ull;  // 5 whole seconds since the window began
  publish(400, 200);
  EXPECT_EQ(log.Count("native-scene: BIG 2D quad"), 2);
}

// --- Splines.

struct SplineVertexIn {
  // One input vertex. In the cases below e is the place along the curve, its whole part choosing
  // the segment, and v also chooses the offset: c151 below one half, c152 from there on.
  float e, u, v;
};

// Rows c4..c6 the identity, control point i at x = `points[i]`.
SplineRecord Spline(const std::vector<SplineVertexIn>& vertices) {
  SplineRecord r;
  r.kind = 2;
  r.vertex_count = std::uint32_t(vertices.size());
  // Writes one four-float register as raw bits. Control point i sits in register 7 + i, so point
  // 141 is c148.
  const auto set = [&r](int row, float x, float y, float z, float w) {
    const float v[4] = {x, y, z, w};
    for (int k = 0; k < 4; ++k) r.constants[4 * row + k] = std::bit_cast<std::uint32_t>(v[k]);
  };
  set(4, 1, 0, 0, 0);
  set(5, 0, 1, 0, 0);
  set(6, 0, 0, 1, 0);
  // Control points 0..3: x 1, 10, 100, 1000.
  set(7, 1, 0, 0, 1);
  set(8, 10, 0, 0, 1);
  set(9, 100, 0, 0, 1);
  set(10, 1000, 0, 0, 1);
  // Points 141..144 (c148..c151) at x 1, 2, 3, 4; c150 doubles as the fade
  // row (a step at 3 with no fade-out before 1e9 along c2 = x) and c151 as
  // the low offset.
  set(148, 1, 0, 0, 0);
  set(149, 2, 0, 0, 0);
  set(150, 3, 0, 1e9f, 0);
  set(151, 4, 0, 0, 0);
  set(152, 0, 5, 0, 0);
  set(2, 1, 0, 0, 0);
  // Three big-endian floats a vertex, 12 bytes, as they would lie in guest memory. The publication
  // has to swap them.
  for (const SplineVertexIn& in : vertices) {
    const float words[3] = {in.e, in.u, in.v};
    for (float f : words) {
      std::uint8_t be[4];
      qel::StoreBigEndian(be, std::bit_cast<std::uint32_t>(f));
      r.vertices.insert(r.vertices.end(), be, be + 4);
    }
  }
  return r;
}

// The published vertices are in host byte order and can be copied straight into the struct.
std::vector<SplineVertex> SplineVertices(const SplineRecord& r) {
  std::vector<SplineVertex> out(r.vertices.size() / sizeof(SplineVertex));
  std::memcpy(out.data(), r.vertices.data(), r.vertices.size());
  return out;
}

TEST_F(OverlayPublicationTest, EvaluatesTheSplineWithItsWeightsOffsetsAndFade) {
  struct Case {
    const char* name;
    SplineVertexIn in;
    float x, y;  // world position
    float fade;
  };
  // The first case gives 141 / 6 = 23.5, plus 4 is 27.5. The second takes c152 instead, so x stays
  // 23.5 and y becomes 5. Every x lies beyond the fade start of 3, which makes each fade 1.
  const Case cases[] = {
      // (1 * 1 + 4 * 10 + 1 * 100 + 0 * 1000) / 6, plus the offset c151 (x 4).
      {"e 0, weights 1 4 1 0, v below one half", {0.0f, 0.25f, 0.49f}, 141.0f / 6 + 4, 0, 1},
      {"e 0, v one half takes c152", {0.0f, 0.25f, 0.5f}, 141.0f / 6, 5, 1},
      // About (2 + 4 * 3 + 4) / 6 + 4: points 142..144 (c149..c151).
      {"e 141.999 uses c148..c151", {141.999f, 0, 0}, 7.0f, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppendSplineRecordForTesting(Spline({c.in}));
    PublishSplines();
    const std::vector<SplineRecord> published = PublishedSplines();
    ASSERT_EQ(published.size(), 1u);
    const std::vector<SplineVertex> v = SplineVertices(published[0]);
    ASSERT_EQ(v.size(), 1u);
    // The wider tolerance is for e 141.999, which stops just short of the segment's end and so
    // only comes close to 7.
    EXPECT_NEAR(v[0].position[0], c.x, 0.01f);
    EXPECT_NEAR(v[0].position[1], c.y, 1e-4f);
    EXPECT_EQ(v[0].position[3], 1.0f);
    EXPECT_EQ(v[0].uv[0], c.in.u);
    EXPECT_EQ(v[0].uv[1], c.in.v);
    EXPECT_EQ(v[0].fade, c.fade);
  }
}

TEST_F(OverlayPublicationTest, FadeInWithoutARangeIsAStep) {
  // c150 = (start, 0, 1e9, 0): fade-in a step at start along x (c2).
  struct Case {
    float start;
    float fade;
  };
  // The vertex lies at x = 141 / 6 + 4 = 27.5.
  const Case cases[] = {{27.0f, 1.0f}, {28.0f, 0.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    SplineRecord r = Spline({{0.0f, 0, 0}});
    // Word 0 of c150 is also the x of control point 143, but a vertex at e 0 uses points 0 to 3
    // only, so the curve stays where it was.
    r.constants[4 * 150] = std::bit_cast<std::uint32_t>(c.start);
    AppendSplineRecordForTesting(r);
    PublishSplines();
    const std::vector<SplineRecord> published = PublishedSplines();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(SplineVertices(published[0])[0].fade, c.fade);
  }
}

TEST_F(OverlayPublicationTest, DropsARecordWithASegmentOutsideTheCurve) {
  struct Case {
    const char* name;
    std::vector<SplineVertexIn> vertices;
    bool published;
  };
  // A segment needs four points, and 141 is the last with all of them (141 to 144), so e must be
  // below 142. One bad vertex drops the whole record, even behind a good one. NaN fails every
  // ordered comparison, so the range test must reject it explicitly or by its form.
  const Case cases[] = {
      {"e 142", {{0, 0, 0}, {142.0f, 0, 0}}, false},
      {"negative e", {{-0.001f, 0, 0}}, false},
      {"NaN e", {{std::nanf(""), 0, 0}}, false},
      {"no vertices", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppendSplineRecordForTesting(Spline(c.vertices));
    // Gathered behind the tested record, so a drop must not take the following record with it.
    AppendSplineRecordForTesting(Spline({{1.0f, 0, 0}}));  // a good neighbour
    PublishSplines();
    const std::vector<SplineRecord> published = PublishedSplines();
    ASSERT_EQ(published.size(), c.published ? 2u : 1u);
    if (c.published) {
      // The empty record comes first, so publication keeps the order of gathering.
      EXPECT_EQ(published[0].vertex_count, 0u);
      EXPECT_TRUE(published[0].vertices.empty());
    }
  }
}

TEST_F(OverlayPublicationTest, SplineBytesShortOfTheirCountDropTheRecord) {
  SplineRecord r = Spline({{0, 0, 0}, {1, 0, 0}});
  // Two vertices are 24 bytes, while a count of three asks for 36.
  r.vertex_count = 3;
  AppendSplineRecordForTesting(r);
  PublishSplines();
  EXPECT_TRUE(PublishedSplines().empty());
}

TEST_F(OverlayPublicationTest, DropEmptiesGatheredAndPublishedLists) {
  Append2dRecordForTesting(Record(4, 3, 24, 1));
  AppendSplineRecordForTesting(Spline({{0, 0, 0}}));
  Publish2dDraws(base());
  PublishSplines();
  // Gathered after the publication, so at the drop both the published and the gathered 2D lists
  // hold something.
  Append2dRecordForTesting(Record(4, 3, 24, 1));
  Drop2dLists();
  EXPECT_TRUE(Published2dDraws().empty());
  EXPECT_TRUE(PublishedSplines().empty());
  // Checks the gathered side, where the second record would still be waiting for the next
  // publication.
  EXPECT_TRUE(Take2dList().empty());
}

}  // namespace
}  // namespace sorvane::native_scene
