// Palette-base scoring: skinning reference samples with a candidate palette,
// the score and spread, and the admission tests of each palette layout.

#include "capture/recording/palette_scoring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "capture/published_camera.h"
#include "guest_space_fixture.h"

namespace sorvane::native_scene {
namespace {

constexpr std::uint32_t kVs = 0x40010000;

class PaletteScoringTest : public test::GuestSpaceTest {
 protected:
  void SetUp() override {
    GuestSpaceTest::SetUp();
    space_.Commit(kVs, 0x1000);
    scorer_.base = base();
    scorer_.vs = kVs;
    // x' = x, y' = y, w' = 1.
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    std::copy(std::begin(identity), std::end(identity), scorer_.view_projection);
    // Bone 0 of a palette at c4: the identity.
    SetRegister(4, 1, 0, 0, 0);
    SetRegister(5, 0, 1, 0, 0);
    SetRegister(6, 0, 0, 1, 0);
  }
  void SetRegister(std::uint32_t r, float x, float y, float z, float w) {
    WriteRow(kVs + 16 * r, x, y, z, w);
  }
  // Samples on bone 0 at these x (y = x, z = 0).
  void SetSamples(const std::vector<float>& xs, std::uint8_t weight = 255) {
    for (std::size_t i = 0; i < kPaletteReferenceSamples; ++i) {
      VertexSample& s = scorer_.samples[i];
      s = {};
      s.x = s.y = xs[i];
      s.weights[0] = weight;
      s.valid = 1;
    }
  }

  PaletteScorer scorer_;
};

TEST_F(PaletteScoringTest, TheScoreCountsTightSamplesAmongThoseThatSkin) {
  struct Case {
    const char* name;
    std::vector<float> xs;
    int score;
    bool all_in;
  } cases[] = {
      {"all tight", {-1, -0.5f, 0, 0.5f, 1, 1.5f}, 16, true},
      {"three of six", {0, 0.5f, 1, 3, 4, 5}, 8, true},
      {"two of six", {0, 0.5f, 2, 3, 4, 5}, 5, true},
      {"one outside the wide window", {0, 0.5f, 1, 3, 4, 7}, 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetSamples(c.xs);
    float spread = -1.0f;
    bool all_in = !c.all_in;
    EXPECT_EQ(ScorePaletteBase(scorer_, 4, spread, &all_in), c.score);
    EXPECT_EQ(all_in, c.all_in);
    // The box of the skinned positions: (x, x, 0).
    const float width = c.xs.back() - c.xs.front();
    EXPECT_FLOAT_EQ(spread, std::sqrt(2.0f) * width);
    EXPECT_EQ(ScorePaletteBase(scorer_, 4, spread), c.score);
  }
}

// Register contents and candidate bases against scores worked out by hand.
// Samples (x, x, 0) for x = 0, 0.25, ..., 1.25 on bone 0; x' = x, y' = y,
// w' = z + 1. A bone row of squared axis length outside [0.04, 25] gives -2.
TEST_F(PaletteScoringTest, ScoresOfRegisterContentsAndCandidateBases) {
  struct Row {
    std::uint32_t reg;
    float x, y, z, w;
  };
  constexpr float kDiagonal = 1.7677670f;  // 1.25 √2: the samples' own box
  struct Case {
    const char* name;
    std::vector<Row> rows;  // c4..c12 are zero unless given
    std::uint32_t first;
    int score;
    bool all_in;
    float spread;
  } cases[] = {
      {"identity", {{4, 1, 0, 0, 0}, {5, 0, 1, 0, 0}, {6, 0, 0, 1, 0}}, 4, 16, true, kDiagonal},
      // x' = 2x: 0 .. 2.5, four within 1.5: 64 / 6.
      {"scale 2", {{4, 2, 0, 0, 0}, {5, 0, 2, 0, 0}, {6, 0, 0, 2, 0}}, 4, 10, true, 3.5355339f},
      // x' = x + 5: 5 .. 6.25, the last past the wide window.
      {"moved 5 right",
       {{4, 1, 0, 0, 5}, {5, 0, 1, 0, 0}, {6, 0, 0, 1, 0}},
       4,
       0,
       false,
       kDiagonal},
      // An axis of squared length 25 is usable: x' = 5x, two tight, 6.25 not wide.
      {"axis of length 5",
       {{4, 5, 0, 0, 0}, {5, 0, 1, 0, 0}, {6, 0, 0, 1, 0}},
       4,
       5,
       false,
       6.3737744f},
      {"axis of length 5.1",
       {{4, 5.1f, 0, 0, 0}, {5, 0, 1, 0, 0}, {6, 0, 0, 1, 0}},
       4,
       -2,
       false,
       0},
      // Every sample lands wide, yet a collapsed bone is never all in.
      {"axis of length 0.1",
       {{4, 0.1f, 0, 0, 0}, {5, 0, 1, 0, 0}, {6, 0, 0, 1, 0}},
       4,
       -2,
       false,
       0},
      // z = -3: w' = -2, neither tight nor wide.
      {"behind the view",
       {{4, 1, 0, 0, 0}, {5, 0, 1, 0, 0}, {6, 0, 0, 1, -3}},
       4,
       0,
       false,
       kDiagonal},
      // z = 9: w' = 10 widens both windows tenfold; x' = 12 .. 13.25 is tight.
      {"far and moved",
       {{4, 1, 0, 0, 12}, {5, 0, 1, 0, 0}, {6, 0, 0, 1, 9}},
       4,
       16,
       true,
       kDiagonal},
      {"palette at c5, base 4 reads the zero c4",
       {{5, 1, 0, 0, 0}, {6, 0, 1, 0, 0}, {7, 0, 0, 1, 0}},
       4,
       -2,
       false,
       0},
      {"palette at c5, base 5",
       {{5, 1, 0, 0, 0}, {6, 0, 1, 0, 0}, {7, 0, 0, 1, 0}},
       5,
       16,
       true,
       kDiagonal},
      {"palette at c5, base 6 reads c6..c8",
       {{5, 1, 0, 0, 0}, {6, 0, 1, 0, 0}, {7, 0, 0, 1, 0}},
       6,
       -2,
       false,
       0},
      // c253..c255 are zero; a bone that would start past c253 is left out.
      {"base 253", {}, 253, -2, false, 0},
      {"base 254", {}, 254, -1, false, 0},
  };
  scorer_.view_projection[14] = 1.0f;
  SetSamples({0, 0.25f, 0.5f, 0.75f, 1.0f, 1.25f});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::uint32_t r = 4; r <= 12; ++r) SetRegister(r, 0, 0, 0, 0);
    for (const Row& row : c.rows) SetRegister(row.reg, row.x, row.y, row.z, row.w);
    float spread = -1.0f;
    bool all_in = !c.all_in;
    EXPECT_EQ(ScorePaletteBase(scorer_, c.first, spread, &all_in), c.score);
    EXPECT_EQ(all_in, c.all_in);
    EXPECT_NEAR(spread, c.spread, 1e-5f);
  }
}

TEST_F(PaletteScoringTest, AnEntryBeforeThePaletteIsANearZeroRowOrAMarkerRow) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float c[4];
    bool plausible;
  } cases[] = {
      {{0, 0, 0, 0}, true},
      {{0.02f, 0.02f, 0.02f, 1e6f}, true},  // |xyz|² 0.0012
      {{0.03f, 0.03f, 0.03f, 0}, false},    // 0.0027
      {{0, 0, 0.04f, 2e7f}, false},         // near zero, but w is huge
      {{0, 0, 0, kNaN}, false},
      {{1, 0, 0, 0}, true},  // the marker row
      {{1.0009f, -0.0009f, 0.0009f, -1.5f}, true},
      {{1, 0, 0, 1.6f}, false},
      {{1, 0, 0.002f, 0}, false},
      {{1, 0.002f, 0, 0}, false},
      {{1, 0, 1e7f, 0}, true},  // huge z with w 0
      {{1, 0, -3e7f, 0.0009f}, true},
      {{1, 0, 2e7f, 0.002f}, false},
      {{1, 0, kNaN, 0}, false},
      {{0, 2e7f, 0, 0}, false},  // neutral rows are not entries
      {{0, 0, 0, 2e7f}, false},
      {{kNaN, 0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "(" << c.c[0] << ", " << c.c[1] << ", " << c.c[2] << ", " << c.c[3] << ")");
    SetRegister(7, c.c[0], c.c[1], c.c[2], c.c[3]);
    EXPECT_EQ(PaletteEntryPlausible(base(), kVs, 7), c.plausible);
    // Layout 5 is admitted by the same test of c4.
    SetRegister(4, c.c[0], c.c[1], c.c[2], c.c[3]);
    EXPECT_EQ(ClassifyPaletteProbe(base(), kVs, 5), c.plausible);
  }
}

TEST_F(PaletteScoringTest, NoSkinnedSampleGivesMinusOneAndACollapsedAxisMinusTwo) {
  SetSamples({0, 0, 0, 0, 0, 0}, 0);
  float spread = 5.0f;
  bool all_in = true;
  EXPECT_EQ(ScorePaletteBase(scorer_, 4, spread, &all_in), -1);
  EXPECT_EQ(spread, 0.0f);
  EXPECT_FALSE(all_in);
  // A bone whose first row lies past c253 does not skin.
  SetSamples({0, 0, 0, 0, 0, 0});
  EXPECT_EQ(ScorePaletteBase(scorer_, 254, spread), -1);

  SetRegister(5, 0, 0.1f, 0, 0);  // length² 0.01
  EXPECT_EQ(ScorePaletteBase(scorer_, 4, spread), -2);
  SetRegister(5, 0, 1, 0, 0);
  EXPECT_EQ(ScorePaletteBase(scorer_, 4, spread), 16);
  // A palette that runs into an uncommitted page: every influence is left
  // out, so nothing skins.
  scorer_.vs = kVs + 0x1000 - 16 * 5;
  EXPECT_EQ(ScorePaletteBase(scorer_, 4, spread), -1);
}

TEST_F(PaletteScoringTest, SamplesBehindTheViewAreNeitherTightNorWideAndOneIsNotAllIn) {
  SetSamples({0, 0, 0, 0, 0, 0});
  scorer_.view_projection[15] = -1.0f;  // w' = -1
  float spread = 0.0f;
  bool all_in = true;
  EXPECT_EQ(ScorePaletteBase(scorer_, 4, spread, &all_in), 0);
  EXPECT_FALSE(all_in);
  scorer_.view_projection[15] = 1.0f;
  for (std::size_t i = 1; i < kPaletteReferenceSamples; ++i) scorer_.samples[i].weights[0] = 0;
  EXPECT_EQ(ScorePaletteBase(scorer_, 4, spread, &all_in), 16);
  EXPECT_FALSE(all_in) << "one skinned sample is never all in";
  // A large w' widens the windows: s = max(w', 1).
  SetSamples({0, 0, 0, 0, 10, 10});
  scorer_.view_projection[15] = 10.0f;
  EXPECT_EQ(ScorePaletteBase(scorer_, 4, spread), 16);
}

TEST_F(PaletteScoringTest, InRangeWantsAScoreAbove7AndTheSpreadBetweenTheBounds) {
  SetSamples({0, 0.5f, 1, 3, 4, 5});  // score 8, spread 5√2 ≈ 7.07
  struct Case {
    float low;
    float high;
    bool in_range;
  } cases[] = {{0, 10, true}, {7.07f, 7.08f, true}, {7.1f, 10, false}, {0, 7.0f, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.low << ".." << c.high);
    scorer_.spread_min = c.low;
    scorer_.spread_max = c.high;
    int score = 0;
    EXPECT_EQ(PaletteBaseScoreInRange(scorer_, 4, &score), c.in_range);
    EXPECT_EQ(score, 8);
  }
  SetSamples({0, 0.5f, 2, 3, 4, 5});  // score 5
  scorer_.spread_min = 0;
  scorer_.spread_max = 100;
  EXPECT_FALSE(PaletteBaseScoreInRange(scorer_, 4));
}

TEST_F(PaletteScoringTest, EachLayoutsAdmissionTest) {
  struct Case {
    const char* name;
    CameraPosition camera;
    float c4[4];
    bool c7_blank;
    bool admitted[5];  // 4, 5, 6, 7, 8
    bool near;
  } cases[] = {
      {"camera unknown, c4 a row",
       {},
       {0, 1, 0, 0},
       true,
       {true, false, false, false, false},
       false},
      {"camera unknown, c4 the marker row",
       {},
       {1, 0, 0, 1.5f},
       true,
       {true, true, false, false, false},
       false},
      {"camera unknown, c4 blank",
       {},
       {0, 0, 0, 0},
       true,
       {true, true, false, false, false},
       false},
      {"c4 the eye, c7 blank",
       {100, 0, 0},
       {103, 3.9f, 0, 1},
       true,
       {false, false, false, true, true},
       true},
      {"c4 the eye, c7 a row",
       {100, 0, 0},
       {103, 3, 0, 1},
       false,
       {false, false, false, true, false},
       true},
      {"c4 exactly 5 units from the camera",
       {100, 0, 0},
       {103, 4, 0, 1},
       true,
       {true, false, false, false, false},
       false},
      {"c4 NaN",
       {100, 0, 0},
       {std::numeric_limits<float>::quiet_NaN(), 0, 0, 0},
       true,
       {false, false, false, false, false},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PublishCameraPosition(c.camera);
    SetRegister(4, c.c4[0], c.c4[1], c.c4[2], c.c4[3]);
    if (c.c7_blank) {
      SetRegister(7, 0, 0, 0, 0);
    } else {
      SetRegister(7, 0, 1, 0, 0);
    }
    for (std::uint32_t r = 4; r <= 8; ++r) {
      SCOPED_TRACE(r);
      EXPECT_EQ(ClassifyPaletteProbe(base(), kVs, r), c.admitted[r - 4]);
    }
    EXPECT_FALSE(ClassifyPaletteProbe(base(), kVs, 3));
    EXPECT_FALSE(ClassifyPaletteProbe(base(), kVs, 9));
    EXPECT_EQ(PaletteEntryNearReference(base(), kVs), c.near);
    EXPECT_EQ(PaletteEntryPlausible(base(), kVs, 7), c.c7_blank);
  }
  // An unreadable block: nothing is admitted that needs c4.
  PublishCameraPosition({100, 0, 0});
  EXPECT_FALSE(ClassifyPaletteProbe(base(), 0x50000000, 4));
  EXPECT_FALSE(ClassifyPaletteProbe(base(), 0x50000000, 5));
  EXPECT_FALSE(PaletteEntryNearReference(base(), 0x50000000));
  EXPECT_FALSE(PaletteEntryPlausible(base(), 0x50000000, 7));
}

}  // namespace
}  // namespace sorvane::native_scene
