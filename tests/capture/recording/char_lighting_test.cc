// Character lighting: the per-family probes and their fallbacks, the
// family-specific rows, the refusals that keep the old block, the rejection
// log, the hair tint, the effective fade, and the kept last blocks.

#include "capture/capture_state.h"
#include "capture/recording/char_lighting.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "capture/recording/render_state_notes.h"
#include "capture/scene_frame.h"
#include "capture_state_fixture.h"
#include "qel_test/log_capture.h"

namespace sorvane::native_scene {
namespace {

// A register row is 16 bytes, so c(r) lies at this address plus 16 * r. The 0x1000 bytes committed
// in SetUp hold 256 rows, far more than the highest register written here, c23.
constexpr std::uint32_t kPixelBlock = 0x40200000;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Writes pixel constants into emulated memory and lets the capture read them back. The tests reach
// them in two ways: ProbeCharLightRows is handed the block's address, while CaptureCharLighting
// finds the block through the bank noted in SetUp.
class CharLightingTest : public test::CaptureStateTest {
 protected:
  void SetUp() override {
    CaptureStateTest::SetUp();
    space_.Commit(kPixelBlock, 0x1000);
    // Makes kPixelBlock the current pixel-constant block. Without this note CaptureCharLighting
    // returns before it counts an attempt, which the last step of the rejection-log test relies
    // on.
    NotePfxBank(base(), 0, 0x4400, kPixelBlock, 0);
  }
  void Set(std::uint32_t r, float x, float y, float z, float w) {
    WriteRow(kPixelBlock + 16 * r, x, y, z, w);
  }
  void SetComponent(std::uint32_t r, int i, float value) {
    WriteFloat(kPixelBlock + 16 * r + 4 * i, value);
  }
  // Light (0.6, 0.8, 0), exposure 2, key (1, 2, 3) in the given registers.
  void SetProbe(std::uint32_t light, std::uint32_t exposure, std::uint32_t key) {
    // These rows pass every probe test: 0.6² + 0.8² gives a squared length of 1, and w is 0.5. The
    // exposure is read from z of its row, so the zeros beside it do not matter.
    Set(light, 0.6f, 0.8f, 0.0f, 0.5f);
    Set(exposure, 0.0f, 0.0f, 2.0f, 0.0f);
    Set(key, 1.0f, 2.0f, 3.0f, 0.0f);
  }
  // The mesh address is the key under which LastCharLighting finds the captured block, so tests
  // that need separate blocks overwrite it.
  static CapturedItem Item(std::uint8_t fam) {
    CapturedItem item;
    item.fam = fam;
    item.mesh = 0x40300000;
    return item;
  }
  static const CharLightingStats& stats() { return char_lighting_stats(); }
};

// Pins the range tests one component at a time, then what a failed probe leaves in its outputs,
// then the registers of each family. The limits show in pairs: a key of 0 passes and -0.1 does
// not, a light w of -0.99 passes and 1 does not.
TEST_F(CharLightingTest, TheProbeTestsLightKeyAndExposure) {
  SetProbe(0, 4, 6);
  struct Case {
    const char* name;
    std::uint32_t reg;
    int component;
    float value;
    bool pass;
  } cases[] = {
      {"as set", 0, 0, 0.6f, true},
      {"light x 4", 0, 0, 4.0f, false},
      {"light w 1", 0, 3, 1.0f, false},
      {"light w -0.99", 0, 3, -0.99f, true},
      {"|light|^2 2.32", 0, 1, 1.4f, false},
      {"key 64", 6, 2, 64.0f, false},
      {"key -0.1", 6, 0, -0.1f, false},
      {"key 0", 6, 0, 0.0f, true},
      {"exposure 16", 4, 2, 16.0f, false},
      {"exposure 0.25", 4, 2, 0.25f, false},
      {"exposure NaN", 4, 2, kNaN, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts all three rows back before one component is changed, so a refusal can come from that
    // component alone. With y = 1.4, for example, the squared length is 0.36 + 1.96 = 2.32,
    // although no single component is large.
    SetProbe(0, 4, 6);
    SetComponent(c.reg, c.component, c.value);
    float light[3] = {};
    float exposure = 0.0f;
    float key[3] = {};
    EXPECT_EQ(ProbeCharLightRows(base(), kPixelBlock, 1, 0, light, exposure, key), c.pass);
  }
  // What was read up to the failed test.
  SetProbe(0, 4, 6);
  // The probe stores each value before testing it, in the order light, exposure, key. Key y = 70
  // is therefore written and then refused, and key z keeps the 9 it started with. A caller can
  // report the values of a failed probe, but must not take written outputs as a sign of success.
  SetComponent(6, 1, 70.0f);
  float light[3] = {};
  float exposure = 0.0f;
  float key[3] = {9, 9, 9};
  EXPECT_FALSE(ProbeCharLightRows(base(), kPixelBlock, 1, 0, light, exposure, key));
  EXPECT_EQ(light[1], 0.8f);
  EXPECT_EQ(exposure, 2.0f);
  EXPECT_EQ(key[0], 1.0f);
  EXPECT_EQ(key[1], 70.0f);
  EXPECT_EQ(key[2], 9.0f);
  // Each family's registers, and the variant's shift by one.
  struct Family {
    // Variant 1 adds one to each of family 2's registers: 9, 13, 15 become 10, 14, 16.
    std::uint32_t family, variant, light, exposure, key;
  } families[] = {{2, 0, 9, 13, 15}, {2, 1, 10, 14, 16}, {3, 0, 9, 13, 15}, {4, 0, 4, 8, 16},
                  {5, 0, 4, 8, 15},  {7, 0, 9, 13, 15}};
  for (const Family& f : families) {
    SCOPED_TRACE(testing::Message() << f.family << "/" << f.variant);
    // Clears what the previous family wrote, since families 2, 3 and 7 share c9, c13 and c15. The
    // probe must first fail on zeros, which shows that the pass after SetProbe comes from the
    // registers in the table.
    for (std::uint32_t r = 0; r < 32; ++r) Set(r, 0, 0, 0, 0);
    EXPECT_FALSE(ProbeCharLightRows(base(), kPixelBlock, f.family, f.variant, light, exposure, key));
    SetProbe(f.light, f.exposure, f.key);
    EXPECT_TRUE(ProbeCharLightRows(base(), kPixelBlock, f.family, f.variant, light, exposure, key));
  }
  // Nothing is committed at this address, so the probe has to report failure when the rows cannot
  // be read.
  EXPECT_FALSE(ProbeCharLightRows(base(), 0x50000000, 1, 0, light, exposure, key));
}

// The item keeps its own family number, while r14.y of the block records the family whose register
// layout matched. Code that reads the block must go by r14.y, because the two can differ as they
// do here. The light lands in r0, the key in r1.xyz and the exposure in r1.w.
TEST_F(CharLightingTest, AFamily2ItemWithFamily1ConstantsIsCapturedAsFamily1) {
  SetProbe(0, 4, 6);  // family 1's registers; c9, c13, c15 stay zero
  CapturedItem item = Item(2);
  CaptureCharLighting(base(), item);
  EXPECT_EQ(item.fam, 2);
  EXPECT_EQ(item.char_lighting[14][1], 1.0f);
  EXPECT_EQ(item.char_lighting[0][1], 0.8f);
  EXPECT_EQ(item.char_lighting[1][2], 3.0f);
  EXPECT_EQ(item.char_lighting[1][3], 2.0f);
  EXPECT_EQ(stats().captures.load(), 1u);
}

// Fixes the order of the fallbacks. Items of families 1, 2 and 3 all reach the shifted family 2
// probe when nothing else matches, but when c0, c4 and c6 also hold valid rows, family 1 wins for
// a family 2 item. Both probes would pass in that case, so swapping them would change the result
// from 1 to 2.
TEST_F(CharLightingTest, TheShiftedFamily2ProbeRunsWhenTheOthersFail) {
  struct Case {
    std::uint8_t fam;
    bool family1_constants;  // also set c0, c4, c6
    float captured_as;
  } cases[] = {{2, false, 2.0f}, {2, true, 1.0f}, {3, false, 2.0f}, {1, false, 2.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.fam) << (c.family1_constants ? " with c0" : ""));
    for (std::uint32_t r = 0; r < 34; ++r) Set(r, 0, 0, 0, 0);
    SetProbe(10, 14, 16);  // family 2, variant 1
    if (c.family1_constants) SetProbe(0, 4, 6);
    CapturedItem item = Item(c.fam);
    CaptureCharLighting(base(), item);
    EXPECT_EQ(item.char_lighting[14][1], c.captured_as);
  }
}

// With m = 2, rows 1 to 3 are scaled by m = 2, rows 4 to 6 and 8 by m² = 4, and row 7 by 3m² = 12.
// Row n is read from c(14 + n) and stored in r(3 + n).
TEST_F(CharLightingTest, Family1RowsAreScaledByMOrItsSquareAndRow7By3MSquared) {
  SetProbe(0, 4, 6);
  Set(10, 0, 0, 0, 5.0f);    // l = c(B+10).w
  Set(12, 0, 2.0f, 0, 0);    // m = c(B+12).y
  Set(14, 1.0f, 100.0f, -2.0f, 0);  // t, y not below 64
  // The w of 9 must not reach the block: the loop below expects 0 in w of each stored row.
  for (std::uint32_t n = 1; n <= 8; ++n) Set(14 + n, 1.0f, -1.0f, 0.5f, 9.0f);
  Set(22, 20.0f, 1.0f, 1.0f, 0);  // row 8: 20 m² = 80 is dropped
  Set(13, 0.7f, 0, 0, 0);         // blend
  CapturedItem item = Item(1);
  CaptureCharLighting(base(), item);
  const auto& r = item.char_lighting;
  EXPECT_EQ(r[2][3], 5.0f);
  // Indexed by row number from 1; entry 0 is a filler and is not read.
  const float scale[9] = {0, 2, 2, 2, 4, 4, 4, 12, 4};
  for (int n = 1; n <= 7; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(r[3 + n][0], scale[n]);
    EXPECT_EQ(r[3 + n][1], -scale[n]);
    EXPECT_EQ(r[3 + n][2], 0.5f * scale[n]);
    EXPECT_EQ(r[3 + n][3], 0.0f);
  }
  // The limit is applied after scaling and per component: x becomes 20 × 4 = 80 and is replaced by
  // 0, while y of the same row is kept as 1 × 4.
  EXPECT_EQ(r[11][0], 0.0f);
  EXPECT_EQ(r[11][1], 4.0f);
  // Constant term: t - c(R+7).
  EXPECT_EQ(r[3][0], 0.0f);
  // t.y was 100, out of range, so it counts as 0 and the result is 0 - (-1) = 1. For z the sum is
  // -2 - 0.5 = -2.5. The row subtracted here is unscaled, unlike the copy of it stored in r10.
  EXPECT_EQ(r[3][1], 1.0f);
  EXPECT_EQ(r[3][2], -2.5f);
  EXPECT_EQ(r[14][0], 0.7f);
  EXPECT_EQ(r[14][1], 1.0f);
  EXPECT_EQ(r[14][3], 0.0f);  // no extended block
  EXPECT_EQ(r[12][3], 0.0f);
}

// Runs two captures over one register layout with B = 9. In the first the optional parts sit
// inside their limits, in the second just outside, and the second capture still succeeds without
// them. So a bad tint, extended block or scale triple does not refuse the whole block.
TEST_F(CharLightingTest, Family2TakesTintScalarExtendedBlockAndScaleTriple) {
  SetProbe(9, 13, 15);
  Set(19, 0, 0, 0, 1.0f);                 // l
  Set(21, 0, 1.0f, 0, 0);                 // m
  Set(23, 1.0f, 2.0f, 15.9f, 0);          // tint
  Set(14, 0, 2.0f, 100.0f, 0);            // c(B+5): scalar 2, z 100
  // This row is also the probe's key row. The ones in xyz stay in the key's range, so replacing
  // (1, 2, 3) does not make the probe fail.
  Set(15, 1, 1, 1, 511.0f);               // c(B+6).w
  Set(16, 1.0f, 2.0f, 3.0f, 0.5f);        // c(B+7)
  Set(17, 4.0f, 5.0f, 6.0f, 7.0f);        // c(B+8)
  Set(20, 8.0f, 9.0f, 10.0f, 99.0f);      // c(B+11)
  Set(22, kNaN, 0, 0, 0);                 // blend NaN: 0
  Set(8, 0.01f, 0.02f, 0.02f, 0);         // scale triple
  // Moves the scene frame number from 0 to 1, so that the stamp checked on the triple can be told
  // from a default of 0.
  AdvanceSceneFrameNumber();
  CapturedItem item = Item(2);
  // With a layer and a texture set, r14.z comes out as 1. The second item below sets neither and
  // gets 0.
  item.alpha_layer = 1;
  item.alpha_tex = 0x40400000;
  CaptureCharLighting(base(), item);
  const auto& r = item.char_lighting;
  // The checks below only make sense for the family 2 layout, so the test ends here if another
  // probe matched.
  ASSERT_EQ(r[14][1], 2.0f);
  EXPECT_EQ(r[12][2], 15.9f);
  EXPECT_EQ(r[12][3], 1.0f);
  EXPECT_EQ(r[13][3], 2.0f);
  EXPECT_EQ(r[14][3], 100.0f);
  EXPECT_EQ(r[15][3], 0.5f);
  EXPECT_EQ(r[16][0], 4.0f);
  EXPECT_EQ(r[17][0], 8.0f);
  EXPECT_EQ(r[17][3], 511.0f);
  EXPECT_EQ(r[14][0], 0.0f);
  EXPECT_EQ(r[14][2], 1.0f);
  const CharScaleTriple triple = LastCharScaleTriple();
  EXPECT_TRUE(triple.valid);
  EXPECT_EQ(triple.scale[2], 0.02f);
  EXPECT_EQ(triple.scene_frame, 1u);

  // Out of range: no tint, no extended block, the triple kept.
  Set(23, 1.0f, 16.0f, 0, 0);
  // A w of 0.5 was accepted above and 0.4 is refused. The whole extended block goes with it: r14.w
  // and r15.w both stay 0.
  Set(16, 1.0f, 2.0f, 3.0f, 0.4f);
  Set(8, 0.01f, 0.03f, 0.02f, 0);
  CapturedItem other = Item(2);
  CaptureCharLighting(base(), other);
  EXPECT_EQ(other.char_lighting[12][3], 0.0f);
  EXPECT_EQ(other.char_lighting[14][3], 0.0f);
  EXPECT_EQ(other.char_lighting[15][3], 0.0f);
  EXPECT_EQ(other.char_lighting[14][2], 0.0f);
  // The refused triple had 0.03 in y. Reading 0.02 shows that the earlier triple was kept whole,
  // not merged component by component.
  EXPECT_EQ(LastCharScaleTriple().scale[1], 0.02f);
}

// Unlike the optional parts of family 2, a bad l, m or h ends the capture after the probe has
// passed. The item's block, the capture counter and the block kept per mesh must then all be
// unchanged.
TEST_F(CharLightingTest, AnOutOfRangeScaleOrAmbientStopsAndKeepsTheOldBlock) {
  struct Case {
    const char* name;
    std::uint8_t fam;
    std::uint32_t reg;
    int component;
    float value;
    bool captured;
  } cases[] = {
      {"family 1, m = 8", 1, 12, 1, 8.0f, false},
      {"family 1, m = -7.9", 1, 12, 1, -7.9f, true},
      {"family 1, l = 16", 1, 10, 3, 16.0f, false},
      {"family 1, l = -0.1", 1, 10, 3, -0.1f, false},
      {"family 3, h = 20", 3, 19, 3, 20.0f, false},
      {"family 3, h = 10", 3, 19, 3, 10.0f, true},
      {"family 6, h = 16", 6, 19, 3, 16.0f, false},
      {"family 7, h = NaN", 7, 19, 3, kNaN, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::uint32_t r = 0; r < 34; ++r) Set(r, 0, 0, 0, 0);
    // Family 1 is probed at c0, c4 and c6, the other families in the table at c9, c13 and c15. The
    // probe must pass, or the refusal would not come from the value under test.
    SetProbe(c.fam == 1 ? 0 : 9, c.fam == 1 ? 4 : 13, c.fam == 1 ? 6 : 15);
    SetComponent(c.reg, c.component, c.value);
    CapturedItem item = Item(c.fam);
    // Cases with the same family and register share a mesh, for example m = 8 and m = -7.9. In the
    // table the refused case stands before the captured one; the other way round, LastCharLighting
    // would find the earlier block and the refused case would fail.
    item.mesh = 0x40300000 + c.fam * 0x100 + c.reg;
    // A marker in the old block. If a refused capture wrote or cleared rows before stopping, the
    // 42 would be gone.
    item.char_lighting[5][1] = 42.0f;
    const std::uint64_t captures = stats().captures.load();
    CaptureCharLighting(base(), item);
    float last[18][4];
    EXPECT_EQ(LastCharLighting(item.mesh, last), c.captured);
    EXPECT_EQ(stats().captures.load(), captures + (c.captured ? 1 : 0));
    if (!c.captured) {
      EXPECT_EQ(item.char_lighting[5][1], 42.0f);
    } else {
      EXPECT_EQ(std::memcmp(last, item.char_lighting, sizeof(last)), 0);
    }
    if (c.fam == 3 && c.captured) {
      // Here h is 10, and r2 holds h × (0.1, 0.175, 0.3).
      EXPECT_FLOAT_EQ(item.char_lighting[2][0], 1.0f);
      EXPECT_FLOAT_EQ(item.char_lighting[2][1], 1.75f);
      EXPECT_FLOAT_EQ(item.char_lighting[2][2], 3.0f);
    }
  }
}

// Where the scale and ambient values refuse, these rows are limited instead: the capture succeeds
// and bad components are pulled into range. Families 3, 6 and 7 read the same registers into
// different places, so one set of rows serves three items.
TEST_F(CharLightingTest, FamiliesThreeToSevenClampTheirRows) {
  for (std::uint32_t r = 0; r < 34; ++r) Set(r, 0, 0, 0, 0);
  SetProbe(9, 13, 15);
  Set(19, 0, 0, 0, 2.0f);
  Set(21, 0.25f, -1.0f, 9.0f, 0);
  Set(22, 5.0f, 1.0f, kNaN, 0);
  Set(23, 3.0f, 0, 0, 0);
  CapturedItem family3 = Item(3);
  CaptureCharLighting(base(), family3);
  const auto& r3 = family3.char_lighting;
  // c19.w is 2 here, which gives 2 × 0.3 = 0.6.
  EXPECT_FLOAT_EQ(r3[2][2], 0.6f);
  // c22.x = 5 is limited to 4 and the NaN in c22.z becomes 0. Family 6 below puts the same c22.x
  // in r13.x.
  EXPECT_EQ(r3[12][0], 4.0f);
  EXPECT_EQ(r3[12][2], 0.0f);
  EXPECT_EQ(r3[12][3], 1.0f);
  EXPECT_EQ(r3[13][0], 3.0f);
  EXPECT_EQ(r3[14][0], 0.25f);
  EXPECT_EQ(r3[14][1], 3.0f);

  Set(15, 1, 2, 3, 100.0f);       // r0.w: clamped to 64 (key of the probe is c15.xyz)
  Set(16, -1.0f, 70.0f, 1, 2);    // r3
  Set(20, 0.5f, 0, 0, 0);
  Set(18, 1, 2, 3, 4.0f);
  CapturedItem family6 = Item(6);
  CaptureCharLighting(base(), family6);
  EXPECT_EQ(family6.char_lighting[0][3], 64.0f);
  EXPECT_EQ(family6.char_lighting[3][0], 0.0f);
  EXPECT_EQ(family6.char_lighting[3][1], 64.0f);
  EXPECT_EQ(family6.char_lighting[12][1], 0.0f);  // c21.y clamped
  EXPECT_EQ(family6.char_lighting[13][0], 4.0f);  // c22.x clamped
  EXPECT_EQ(family6.char_lighting[14][0], 0.5f);
  CapturedItem family7 = Item(7);
  CaptureCharLighting(base(), family7);
  EXPECT_EQ(family7.char_lighting[12][2], 3.0f);
  EXPECT_EQ(family7.char_lighting[14][0], 1.0f);  // 4 × 0.5, clamped
  EXPECT_EQ(family7.char_lighting[14][1], 7.0f);

  for (std::uint32_t r = 0; r < 34; ++r) Set(r, 0, 0, 0, 0);
  // Family 4 has its own light, exposure and key registers, so the rows are cleared first to keep
  // the c9 layout from matching.
  SetProbe(4, 8, 16);
  Set(14, 0, 0, 0, 20.0f);
  Set(11, 0, 0, 0, 0.5f);
  Set(17, 1.0f, 9.0f, 2.0f, 0);
  Set(15, 0.75f, 0, 0, 0);
  CapturedItem family4 = Item(4);
  CaptureCharLighting(base(), family4);
  const auto& r4 = family4.char_lighting;
  EXPECT_EQ(r4[2][3], 4.0f);
  EXPECT_EQ(r4[0][3], 1.0f);
  // c17.y held 9 and comes out as 8.
  EXPECT_EQ(r4[13][1], 8.0f);
  // From c15.x. EffectiveItemFade reads this component for a captured family 4 item, while for
  // families 2, 6 and 7 it looks at r14.x.
  EXPECT_EQ(r4[13][3], 0.75f);
  EXPECT_EQ(r4[14][0], 1.0f);
  EXPECT_EQ(r4[14][1], 4.0f);
}

// The pixel rows are left at zero, so each capture of this family 3 item fails its probes and
// counts as one rejection.
TEST_F(CharLightingTest, RejectionsAreLoggedForTheFirst16AndEvery2048th) {
  qel::test::LogCapture log;
  CapturedItem item = Item(3);
  // Ends at 2049 to pass the 2048th rejection by one. The expected 17 lines are the first 16 plus
  // number 2048; numbers 17 to 2047 and 2049 log nothing.
  for (int i = 1; i <= 2049; ++i) {
    CaptureCharLighting(base(), item);
    if (i == 16 || i == 17) {
      EXPECT_EQ(log.Count("native-scene: char capture REJECTED"), 16) << i;
    }
  }
  EXPECT_EQ(log.Count("native-scene: char capture REJECTED"), 17);
  EXPECT_EQ(log.Count(spdlog::level::debug,
                      "native-scene: char capture REJECTED fam=3 light=(0.000,0.000,0.000) "
                      "expo=0.000 key=(0.000,0.000,0.000)",
                      "core"),
            17);
  EXPECT_EQ(stats().rejections.load(), 2049u);
  EXPECT_EQ(stats().attempts.load(), 2049u);
  // Nothing is attempted without a family or a block.
  CapturedItem none = Item(0);
  CaptureCharLighting(base(), none);
  EXPECT_EQ(stats().attempts.load(), 2049u);
  ResetCaptureStateForTesting();  // no pixel-constant block noted
  // The item is the same family 3 item that was attempted 2049 times above, so the missing block
  // alone stops it. The count of 0 also shows that the reset clears the counters.
  CaptureCharLighting(base(), item);
  EXPECT_EQ(stats().attempts.load(), 0u);
}

// Both ends of the range are accepted: 4.0 and 0.0 pass in one row, 4.1 and -0.1 do not. No light
// rows are set, so the tint does not depend on a character-lighting probe.
TEST_F(CharLightingTest, TheHairTintNeedsC17InZeroToFour) {
  struct Case {
    float c17[3];
    bool set;
  } cases[] = {{{0.5f, 4.0f, 0.0f}, true}, {{0.5f, 4.1f, 0.0f}, false},
               {{-0.1f, 1, 1}, false},     {{kNaN, 1, 1}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.c17[1]);
    Set(17, c.c17[0], c.c17[1], c.c17[2], 9.0f);
    CapturedItem item = Item(4);
    // A marker for the refused cases: a refused tint leaves x at 7 and w at 0, so w tells a reader
    // whether xyz can be used.
    item.palette_anchor[0] = 7.0f;
    CaptureHairTint(base(), item);
    EXPECT_EQ(item.palette_anchor[0], c.set ? c.c17[0] : 7.0f);
    EXPECT_EQ(item.palette_anchor[3], c.set ? 1.0f : 0.0f);
  }
}

// A negative or NaN fade means that the item has none. The captured block then supplies it, from
// r13.w for family 5 and from r14.x for families 2 and 6, and without a block the result is 1.
// Families 0 and 8 give 1 whatever they hold. Results are limited to 0 through 1, as 1.7 and -3
// show. One family 2 case has r14.y = 1: a nonzero value counts as captured even if it names
// another family.
TEST(CharLightingFade, TheEffectiveFadeByFamily) {
  struct Case {
    const char* name;
    std::uint8_t fam;
    float fade;
    float captured_family;  // r14.y
    float r13w;
    float r14x;
    float expected;
  } cases[] = {
      {"family 1, fade 1.7", 1, 1.7f, 0, 0, 0, 1.0f},
      {"family 0, fade 0.4", 0, 0.4f, 1, 0, 0.2f, 1.0f},
      {"family 2, fade 0.3, captured", 2, 0.3f, 2, 0.1f, 0.1f, 0.3f},
      {"family 4, fade 0.8, captured", 4, 0.8f, 4, 0.3f, 0, 0.3f},
      {"family 5, fade 0.2, not captured", 5, 0.2f, 0, 0.9f, 0, 0.2f},
      {"family 7, fade 0.9, captured", 7, 0.9f, 7, 0, 1.5f, 0.9f},
      {"family 8, fade 0.4, captured", 8, 0.4f, 1, 0, 0.5f, 1.0f},
      {"no fade, not captured", 2, -1.0f, 0, 0, 0.5f, 1.0f},
      {"no fade, family 2 captured", 2, -1.0f, 1, 0.2f, 0.6f, 0.6f},
      {"no fade, family 5 captured", 5, -1.0f, 5, -3.0f, 0.6f, 0.0f},
      {"a NaN fade, family 6 captured", 6, std::numeric_limits<float>::quiet_NaN(), 6, 0, 0.4f,
       0.4f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedItem item;
    item.fam = c.fam;
    item.fade = c.fade;
    item.char_lighting[14][1] = c.captured_family;
    item.char_lighting[13][3] = c.r13w;
    item.char_lighting[14][0] = c.r14x;
    EXPECT_EQ(EffectiveItemFade(item), c.expected);
  }
}

// The size is checked before an insert and must exceed 4096. The loop stores 4097 meshes and the
// first is still there afterwards; the next new mesh empties the map and is then stored alone.
TEST_F(CharLightingTest, TheLastBlockOfEachMeshIsKeptAndTheMapEmptiedPast4096) {
  SetProbe(0, 4, 6);
  for (std::uint32_t i = 0; i <= 4096; ++i) {
    CapturedItem item = Item(1);
    // The addresses run up to 0x40504000, below the 0x40600000 used later, so that mesh is a new
    // key.
    item.mesh = 0x40500000 + 4 * i;
    CaptureCharLighting(base(), item);
  }
  float block[18][4];
  EXPECT_TRUE(LastCharLighting(0x40500000, block));
  EXPECT_EQ(block[14][1], 1.0f);
  CapturedItem next = Item(1);
  next.mesh = 0x40600000;
  CaptureCharLighting(base(), next);  // 4097 held: emptied first
  EXPECT_FALSE(LastCharLighting(0x40500000, block));
  EXPECT_TRUE(LastCharLighting(0x40600000, block));
}

}  // namespace
}  // namespace sorvane::native_scene
