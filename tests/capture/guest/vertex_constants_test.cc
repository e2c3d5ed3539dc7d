// The vertex-constant readers: blank and plausible registers, the world
// matrix, the palette's first register and the shadow pass.

#include "capture/guest/vertex_constants.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "capture/published_camera.h"
#include "guest_space_fixture.h"

namespace sorvane::native_scene {
namespace {

constexpr std::uint32_t kBlock = 0x40010000;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

class VertexConstantsTest : public test::GuestSpaceTest {
 protected:
  void SetUp() override {
    GuestSpaceTest::SetUp();
    space_.Commit(kBlock, 0x1000);
  }
  void SetRegister(std::uint32_t r, float x, float y, float z, float w) {
    WriteRow(kBlock + 16 * r, x, y, z, w);
  }
  // A rotation-free palette row: axis (2, 0, 0), translation t.
  void SetPaletteRow(std::uint32_t r, float t) { SetRegister(r, 2.0f, 0.0f, 0.0f, t); }
  void SetBlank(std::uint32_t r) { SetRegister(r, 0.0f, 0.0f, 0.0f, 0.0f); }
};

TEST(ConstantRegister, BlankRegistersByEachTestAndRowsThatAreNot) {
  struct Case {
    float c[4];
    bool blank;
  } cases[] = {
      {{0.0f, 0.0f, 0.04f, 5.0f}, true},     // (a): length² 0.0016
      {{0.03f, 0.04f, 0.0f, 1e9f}, true},    // (a): length² exactly 0.0025
      {{0.0f, 0.0f, 0.06f, 0.0f}, false},    // length² 0.0036
      {{0.0f, 0.0f, 1e7f, 0.0f}, false},     // (a) wants xyz below 1e7
      {{1.0005f, 0.0f, -2e7f, 0.0f}, true},  // (b)
      {{1.0f, 0.0f, 2e7f, 0.01f}, false},    // (b) wants w near 0
      {{0.0f, 3e7f, 0.0f, 7.0f}, true},      // (c) by y
      {{0.0005f, 1.0f, 0.0f, -1e7f}, true},  // (c) by w
      {{0.0f, 1e6f, 0.0f, 0.0f}, false},    {{kNaN, 0.0f, 0.0f, 0.0f}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.c[0] << ", " << c.c[1] << ", " << c.c[2] << ", " << c.c[3]);
    EXPECT_EQ(IsBlankConstantRegister(c.c), c.blank);
  }
}

TEST(ConstantRegister, PlausibleRowsHaveAnAxisBetweenTheLimitsAndABoundedTranslation) {
  struct Case {
    float c[4];
    bool plausible;
  } cases[] = {
      {{1.0f, 0.0f, 0.0f, 19999.0f}, true},  {{0.06f, 0.0f, 0.0f, 0.0f}, true},
      {{0.03f, 0.04f, 0.0f, 0.0f}, false},  // length² 0.0025 is excluded
      {{20.0f, 0.0f, 0.0f, 0.0f}, false},   // length² 400 is excluded
      {{1.0f, 0.0f, 0.0f, 20000.0f}, false}, {{1.0f, 0.0f, 0.0f, kNaN}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.c[0] << ", " << c.c[1] << ", " << c.c[2] << ", " << c.c[3]);
    EXPECT_EQ(IsPlausibleMatrixRow(c.c), c.plausible);
  }
}

TEST_F(VertexConstantsTest, TheWorldIsTheFirstPlausibleMatrixElseTheTransposedRows) {
  float world[16];
  // A plausible matrix in c8..c11 and only rows in c4..c6.
  SetRegister(4, 1.0f, 0.0f, 0.0f, 10.0f);
  SetRegister(5, 0.0f, 1.0f, 0.0f, 20.0f);
  SetRegister(6, 0.0f, 0.0f, 1.0f, 30.0f);
  SetRegister(7, 5.0f, 5.0f, 5.0f, 5.0f);
  SetRegister(8, 0.0f, 2.0f, 0.0f, 0.0f);
  SetRegister(9, 2.0f, 0.0f, 0.0f, 0.0f);
  SetRegister(10, 0.0f, 0.0f, 2.0f, 0.0f);
  SetRegister(11, 1.0f, 2.0f, 3.0f, 1.0f);
  ASSERT_TRUE(WorldFromVertexConstants(base(), kBlock, world));
  EXPECT_EQ(world[1], 2.0f);
  EXPECT_EQ(world[12], 1.0f);
  EXPECT_EQ(world[14], 3.0f);

  // Without it: the 3 x 4 rows, transposed, their w the translation.
  SetBlank(11);
  ASSERT_TRUE(WorldFromVertexConstants(base(), kBlock, world));
  const float expected[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 10, 20, 30, 1};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(world[i], expected[i]) << i;

  // And a matrix in c4..c7 comes first.
  SetRegister(7, 4.0f, 5.0f, 6.0f, 1.0f);
  SetRegister(4, 1.0f, 0.0f, 0.0f, 0.0f);
  SetRegister(5, 0.0f, 1.0f, 0.0f, 0.0f);
  SetRegister(6, 0.0f, 0.0f, 1.0f, 0.0f);
  ASSERT_TRUE(WorldFromVertexConstants(base(), kBlock, world));
  EXPECT_EQ(world[12], 4.0f);
  EXPECT_EQ(world[13], 5.0f);

  // Nothing plausible: false, the output kept.
  SetRegister(5, 0.0f, 0.0f, 0.0f, 0.0f);
  SetBlank(8);
  world[0] = 42.0f;
  EXPECT_FALSE(WorldFromVertexConstants(base(), kBlock, world));
  EXPECT_EQ(world[0], 42.0f);
  EXPECT_FALSE(WorldFromVertexConstants(base(), 0x50000000, world));  // not readable
}

TEST_F(VertexConstantsTest, ThePaletteRegisterFollowsTheLayoutOfTheConstants) {
  struct Case {
    const char* name;
    bool c4_blank;
    bool rows_5_to_7;  // c5..c7 palette rows (else c5..c7 hold the 7.. layout)
    bool c7_blank;
    std::uint32_t expected;
  } cases[] = {
      {"rows from c4", false, true, false, 4},
      {"c4 blank, rows from c5", true, true, false, 5},
      {"rows from c7", false, false, false, 7},
      {"c7 blank, rows from c8", false, false, true, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::uint32_t r = 4; r <= 10; ++r) SetBlank(r);
    if (c.rows_5_to_7) {
      for (std::uint32_t r = 5; r <= 7; ++r) SetPaletteRow(r, float(r));
      if (!c.c4_blank) SetPaletteRow(4, 4.0f);
    } else {
      const std::uint32_t first = c.c7_blank ? 8 : 7;
      for (std::uint32_t r = first; r < first + 3; ++r) SetPaletteRow(r, float(r));
    }
    EXPECT_EQ(FindPaletteRegister(base(), kBlock), c.expected);
  }
}

TEST_F(VertexConstantsTest, WithC4AtTheCameraThePaletteIsNeverAtC4OrC5) {
  PublishCameraPosition({3.0f, 2.0f, 1.0f});
  // c4 is the eye position (3 units off) and plausible as a row; c5..c10 are
  // plausible rows too, so c4 would be the answer without the camera.
  SetRegister(4, 3.0f, 2.0f, 4.0f, 1.0f);
  for (std::uint32_t r = 5; r <= 10; ++r) SetPaletteRow(r, float(r));
  EXPECT_EQ(FindPaletteRegister(base(), kBlock), 7u);
  SetBlank(7);
  EXPECT_EQ(FindPaletteRegister(base(), kBlock), 8u);
  SetRegister(7, 1e8f, 0.0f, 0.0f, 0.0f);  // neither blank nor bounded
  EXPECT_EQ(FindPaletteRegister(base(), kBlock), 0u);
  // c4 blank, at the camera: still not 5.
  PublishCameraPosition({0.0f, 0.0f, 0.02f});
  SetBlank(4);
  for (std::uint32_t r = 5; r <= 7; ++r) SetPaletteRow(r, float(r));
  EXPECT_EQ(FindPaletteRegister(base(), kBlock), 7u);
  // c4 six units away, or the camera not known: an ordinary layout again.
  PublishCameraPosition({3.0f, 2.0f, 1.0f});
  SetRegister(4, 3.0f, 2.0f, 7.0f, 1.0f);
  EXPECT_EQ(FindPaletteRegister(base(), kBlock), 4u);
  PublishCameraPosition({});
  SetRegister(4, 3.0f, 2.0f, 4.0f, 1.0f);
  EXPECT_EQ(FindPaletteRegister(base(), kBlock), 4u);
}

TEST_F(VertexConstantsTest, TheShadowPassHasC3AtTheOrthographicRow) {
  struct Case {
    float c3[4];
    bool ortho;
  } cases[] = {
      {{0.0f, 0.0f, 0.0f, 1.0f}, true},    {{5e-7f, -5e-7f, 0.0f, 1.0009f}, true},
      {{0.0f, 0.0f, 0.0f, 1.002f}, false}, {{0.0f, 2e-6f, 0.0f, 1.0f}, false},
      {{0.0f, 0.0f, 0.0f, 0.998f}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.c3[3]);
    SetRegister(3, c.c3[0], c.c3[1], c.c3[2], c.c3[3]);
    EXPECT_EQ(IsOrthoPass(base(), kBlock), c.ortho);
  }
  EXPECT_FALSE(IsOrthoPass(base(), 0x50000000));
}

TEST_F(VertexConstantsTest, ANeutralPaletteRowHasNoXOrZAndAHugeYOrW) {
  SetRegister(2, 0.0f, 2e7f, 0.0005f, 0.0f);
  SetRegister(3, 0.0f, 0.0f, 0.0f, -1e7f);
  SetRegister(4, 0.002f, 2e7f, 0.0f, 0.0f);
  EXPECT_TRUE(PaletteRowIsNeutral(base(), kBlock, 2));
  EXPECT_TRUE(PaletteRowIsNeutral(base(), kBlock, 3));
  EXPECT_FALSE(PaletteRowIsNeutral(base(), kBlock, 4));
  EXPECT_FALSE(PaletteRowIsNeutral(base(), 0x50000000, 2));
}

}  // namespace
}  // namespace sorvane::native_scene
