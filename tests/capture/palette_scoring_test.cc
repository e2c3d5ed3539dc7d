// Palette-base scoring: skinning reference samples with a candidate palette,
// the score and spread, and the admission tests of each palette layout.

#include "capture/palette_scoring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "capture/published_camera.h"
#include "guest_space_fixture.h"

namespace sorvane::native_scene {
namespace {

// Guest address of the constant block the tests score. Register r sits at kVs + 16 * r, and the
// one page that SetUp commits (0x1000 bytes) holds exactly c0..c255.
constexpr std::uint32_t kVs = 0x40010000;

// Gives each test a scorer over a readable palette: an identity view, and bone 0 as identity rows
// in c4..c6. A skinned position then equals its sample, so expected scores can be worked out
// directly from the sample coordinates.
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
  // Writes relative to kVs rather than scorer_.vs, so moving scorer_.vs makes the same rows appear
  // under other register numbers.
  void SetRegister(std::uint32_t r, float x, float y, float z, float w) {
    WriteRow(kVs + 16 * r, x, y, z, w);
  }
  // Samples on bone 0 at these x (y = x, z = 0).
  void SetSamples(const std::vector<float>& xs, std::uint8_t weight = 255) {
    for (std::size_t i = 0; i < kPaletteReferenceSamples; ++i) {
      VertexSample& s = scorer_.samples[i];
      // Clearing first drops the weights of an earlier call and leaves one influence on bone index
      // 0. xs is indexed unchecked, so it must hold at least kPaletteReferenceSamples values.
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
    // The score is 16 * tight / skinned without its fraction: 6 of 6 gives 16, 3 of 6 gives 8, 2
    // of 6 gives 5 (5.33). At w' = 1 an x of 1.5 is still tight and 2 is not; 5 is inside the wide
    // window and 7 is outside.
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
    // Starts at the opposite of the expected value, so the check passes only if the call writes
    // it.
    bool all_in = !c.all_in;
    EXPECT_EQ(ScorePaletteBase(scorer_, 4, spread, &all_in), c.score);
    EXPECT_EQ(all_in, c.all_in);
    // The box of the skinned positions: (x, x, 0).
    const float width = c.xs.back() - c.xs.front();
    // The spread is the box's diagonal. The xs ascend, so back minus front is the extent on both x
    // and y: -1 to 1.5 gives 2.5√2 ≈ 3.54.
    EXPECT_FLOAT_EQ(spread, std::sqrt(2.0f) * width);
    EXPECT_EQ(ScorePaletteBase(scorer_, 4, spread), c.score);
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
  // From the moved block, c4 is the page's last 16 bytes (0x1000 - 80 + 64 = 0xFF0) and c5 begins
  // at 0x1000, beyond the committed page.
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
  // One skinned sample remains and it is tight. The score divides by the samples that skin, so 1
  // of 1 gives 16.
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
    // The score is written even when the spread refuses the base: a lower bound of 7.1 or an upper
    // bound of 7.0 excludes 7.07, and the score is still 8.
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
    // The distance from the camera to c4 decides: (103, 3.9) is about 4.92 from (100, 0), so 7 is
    // admitted, and 8 too when c7 is blank. (103, 4) is exactly 5 away, which is not near, so 4 is
    // admitted.
    bool admitted[5];  // 4, 5, 6, 7, 8
    bool near;
  } cases[] = {
      {"camera unknown, c4 a row", {}, {1, 0, 0, 0}, true, {true, false, false, false, false},
       false},
      {"camera unknown, c4 blank", {}, {0, 0, 0, 0}, true, {true, true, false, false, false},
       false},
      {"c4 the eye, c7 blank", {100, 0, 0}, {103, 3.9f, 0, 1}, true,
       {false, false, false, true, true}, true},
      {"c4 the eye, c7 a row", {100, 0, 0}, {103, 3, 0, 1}, false,
       {false, false, false, true, false}, true},
      {"c4 exactly 5 units from the camera", {100, 0, 0}, {103, 4, 0, 1}, true,
       {true, false, false, false, false}, false},
      {"c4 NaN", {100, 0, 0}, {std::numeric_limits<float>::quiet_NaN(), 0, 0, 0}, true,
       {false, false, false, false, false}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PublishCameraPosition(c.camera);
    SetRegister(4, c.c4[0], c.c4[1], c.c4[2], c.c4[3]);
    if (c.c7_blank) {
      SetRegister(7, 0, 0, 0, 0);
    } else {
      SetRegister(7, 1, 0, 0, 0);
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
