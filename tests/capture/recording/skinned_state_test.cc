// Skinned-state capture: the portrait-pass refusal, the palette base
// refinement, the garment paths (skinned, rigid from the bank, served by
// the owner), the palette copy and the extent test.

#include "capture/capture_state.h"
#include "capture/recording/skinned_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "capture/recording/render_state_notes.h"
#include "capture/stores/entity_identity.h"
#include "capture_state_fixture.h"
#include "entity_image.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "skinned_test_item.h"

namespace sorvane::native_scene {
namespace {

// The vertex-constant block fills one page; the page after it is never
// committed.
constexpr std::uint32_t kVs = 0x40010000;
constexpr std::uint32_t kVertices = 0x40020000;
constexpr std::uint32_t kPixelBlock = 0x40030000;

using test::SkinnedVertex;

class SkinnedStateTest : public test::CaptureStateTest {
 protected:
  void SetUp() override {
    CaptureStateTest::SetUp();
    space_.Commit(kVs, 0x1000);
    space_.Commit(kVertices, 0x1000);
    // x' = x, y' = y, w' = 1 (c3 = (0, 0, 0, 1): orthographic, never a
    // portrait pass).
    SetRegister(0, 1, 0, 0, 0);
    SetRegister(1, 0, 1, 0, 0);
    SetRegister(2, 0, 0, 1, 0);
    SetRegister(3, 0, 0, 0, 1);
  }
  void SetRegister(std::uint32_t r, float x, float y, float z, float w) {
    WriteRow(kVs + 16 * r, x, y, z, w);
  }
  // Bone `bone` of a palette at c(first): the identity moved by t.
  void SetBone(std::uint32_t first, std::uint32_t bone, float tx, float ty, float tz) {
    SetRegister(first + 3 * bone, 1, 0, 0, tx);
    SetRegister(first + 3 * bone + 1, 0, 1, 0, ty);
    SetRegister(first + 3 * bone + 2, 0, 0, 1, tz);
  }
  // Six vertices on `bone` at these (x, y); a box of half extent 1 (its
  // diagonal 2√3: spreads 0.69 to 10.4 are in range).
  CapturedItem Item(const std::vector<std::pair<float, float>>& xy, std::uint8_t bone) {
    std::vector<SkinnedVertex> vertices;
    for (const auto& [x, y] : xy) vertices.push_back({x, y, 0.0f, bone});
    return test::WriteSkinnedItem(space_, kVertices, vertices, 1.0f);
  }
  CapturedItem OnScreenItem(std::uint8_t bone = 1) {
    return Item({{-1, -1}, {-0.5f, 0}, {0, 0.5f}, {0.5f, 1}, {1, 1}, {1, -1}}, bone);
  }
  static const SkinnedCaptureStats& stats() { return skinned_capture_stats(); }
};

TEST_F(SkinnedStateTest, APortraitPassHasNearlyEqualScalesAndIsNeverOrthographic) {
  struct Case {
    const char* name;
    float c0[4];
    float c1[4];
    float c3[4];
    bool aux;
  } cases[] = {
      {"|c1| 1.1", {1, 0, 0, 0}, {0, 1.1f, 0, 0}, {0, 0, 1, 0}, true},
      {"|c1| 1.78", {1, 0, 0, 0}, {0, 1.78f, 0, 0}, {0, 0, 1, 0}, false},
      {"|c1| 1.1, orthographic", {1, 0, 0, 0}, {0, 1.1f, 0, 0}, {0, 0, 0, 1}, false},
      {"|c1| 0.5", {0.6f, 0.8f, 0, 0}, {0, 0.5f, 0, 0}, {0, 0, 1, 0}, true},
      {"a huge c0", {1e6f, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, false},
      {"a zero c1", {1, 0, 0, 0}, {0, 0, 0, 5}, {0, 0, 1, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetRegister(0, c.c0[0], c.c0[1], c.c0[2], c.c0[3]);
    SetRegister(1, c.c1[0], c.c1[1], c.c1[2], c.c1[3]);
    SetRegister(3, c.c3[0], c.c3[1], c.c3[2], c.c3[3]);
    EXPECT_EQ(IsAuxPerspectivePass(base(), kVs), c.aux);
  }
  EXPECT_FALSE(IsAuxPerspectivePass(base(), 0x50000000));

  // Refused and logged: the first 4.
  qel::test::LogCapture log;
  SetRegister(1, 0, 1.1f, 0, 0);
  SetRegister(3, 0, 0, 1, 0);
  CapturedItem item = OnScreenItem();
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(CaptureSkinnedState(base(), kVs, 5, item));
  EXPECT_EQ(log.Count(spdlog::level::info,
                      "native-scene: skinned capture refused - aux perspective pass (portrait "
                      "RTT) mesh=40020800 (n=3)",
                      "core"),
            1);
  EXPECT_EQ(log.Count("aux perspective pass"), 4);
  EXPECT_EQ(stats().aux_pass_refusals.load(), 5u);
  EXPECT_TRUE(item.bones.empty());
}

TEST_F(SkinnedStateTest, AnOffScreenBase4IsCorrectedTo5) {
  SetRegister(4, 0, 0, 0, 0);  // blank: the layout that starts at c5
  SetBone(5, 1, 0, 0, 0);      // c8..c10
  SetRegister(7, 1, 0, 0, 100);  // bone 1 of base 4 starts here: x' far off screen
  CapturedItem item = OnScreenItem();
  EXPECT_EQ(RefinePaletteBase(base(), kVs, 4, item, false), 5u);
  EXPECT_EQ(stats().bases_corrected.load(), 1u);
  EXPECT_EQ(RefinePaletteBase(base(), kVs, 5, item, false), 5u);  // in range: kept
  EXPECT_EQ(stats().bases_corrected.load(), 1u);

  ASSERT_TRUE(CaptureSkinnedState(base(), kVs, 4, item));
  ASSERT_EQ(item.bones.size(), kPaletteFloats);
  EXPECT_EQ(item.bones[12], 1.0f);   // c8.x
  EXPECT_EQ(item.bones[8], 1.0f);    // c7.x
  EXPECT_EQ(item.bones[11], 100.0f);  // c7.w

  // c4 a row: 5 is not admitted, and nothing else fits.
  SetRegister(4, 0, 1, 0, 0);
  EXPECT_EQ(RefinePaletteBase(base(), kVs, 4, item, false), 0u);
  EXPECT_FALSE(CaptureSkinnedState(base(), kVs, 4, item));
  EXPECT_EQ(item.bones[12], 1.0f) << "a refusal changed the item";
}

TEST_F(SkinnedStateTest, RefinementKeepsBWhenTheItemCannotBeTested) {
  SetRegister(7, 1, 0, 0, 100);  // b = 4 would be off screen
  SetBone(5, 1, 0, 0, 0);
  SetRegister(4, 0, 0, 0, 0);
  struct Case {
    const char* name;
    void (*change)(CapturedItem&);
  } cases[] = {
      {"no blend weights", [](CapturedItem& item) { item.bw_off = 0; }},
      {"no blend indices", [](CapturedItem& item) { item.bi_off = 0; }},
      {"no stride", [](CapturedItem& item) { item.stride = 0; }},
      {"one vertex", [](CapturedItem& item) { item.vb_bytes = 20; }},
      {"vertices in a hole", [](CapturedItem& item) { item.vb_addr = 0x50000000; }},
      {"an unknown position format", [](CapturedItem& item) { item.pos_fmt = 6; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedItem item = OnScreenItem();
    c.change(item);
    EXPECT_EQ(RefinePaletteBase(base(), kVs, 4, item, false), 4u);
  }
  CapturedItem item = OnScreenItem();
  SetRegister(2, 0, 0, 1e9f, 0);
  EXPECT_EQ(RefinePaletteBase(base(), kVs, 4, item, false), 4u);
  EXPECT_EQ(ScoreBankRows(base(), kVs, 188, item), -1);
}

TEST_F(SkinnedStateTest, ASkinnedGarmentRefinesStrictlyOnlyWhenItsFlagIsExactlyOne) {
  // Bone 1 of base 5 lands every sample in the wide window but none in the
  // tight one: no score of 8 anywhere, so only the strict fallback takes 5.
  SetBone(5, 1, 0, 0, 0);
  SetRegister(7, 1, 0, 0, 100);  // base 4: off screen
  CapturedItem garment =
      Item({{-3, -3}, {-2, 3}, {3, -2}, {2.5f, 2.5f}, {-3, 2}, {3, 3}}, 1);
  garment.ropa = 1;
  struct Case {
    float flag;
    bool captured;
  } cases[] = {{1.0f, true}, {0.5f, false}, {1.0001f, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    SetRegister(4, c.flag, 0, 0, 0);  // the flag of b < 7
    CapturedItem item = garment;
    const std::uint64_t refused = stats().refused.load();
    EXPECT_EQ(CaptureSkinnedState(base(), kVs, 4, item), c.captured);
    EXPECT_EQ(stats().refused.load(), refused + (c.captured ? 0 : 1));
    if (c.captured) {
      ASSERT_EQ(item.bones.size(), kPaletteFloats);
      EXPECT_EQ(item.bones[0], 0.0f);   // c5
      EXPECT_EQ(item.bones[12], 1.0f);  // c8
      EXPECT_EQ(item.skinned, 1);
    } else {
      EXPECT_TRUE(item.bones.empty());
    }
  }
  EXPECT_EQ(stats().garments_relaxed.load(), 1u);
}

class RigidGarmentTest : public SkinnedStateTest {
 protected:
  static constexpr std::uint32_t kContext = test::kContextBase;
  static constexpr float kEntityWorld[12] = {1, 0, 0, 10, 0, 1, 0, 20, 0, 0, 1, 30};

  void SetUp() override {
    SkinnedStateTest::SetUp();
    // Three samples at (-5, -6) land tight after the bank's (5, 6, 7); three
    // at the origin land at (5, 6), wide: a bank score of 8.
    garment_ = Item({{-5, -6}, {0, 0}, {-5, -6}, {0, 0}, {-5, -6}, {0, 0}}, 0);
    garment_.ropa = 1;
    garment_.ctx = kContext;
    SetBank(188, 5, 6, 7);
    SetRegister(4, 0, 0, 0, 0);  // flag.x 0: rigid
    // The owner: the garment's buffer in its cloth slot 0, bound now.
    const std::uint32_t array = test::WriteInstanceHeaders(image_, {test::ContextRange(kContext, 1)});
    entity_ = test::WriteEntity(image_, 0x82001230, array, 1);
    test::WriteClothState(image_, entity_, 1, 1);
    test::WriteClothSlot(image_, entity_, 0, 0x42000000, garment_.vb_obj, 0);
    test::WriteEntityWorld(image_, entity_, kEntityWorld);
  }
  void SetBank(std::uint32_t r, float tx, float ty, float tz) {
    SetRegister(r, 1, 0, 0, tx);
    SetRegister(r + 1, 0, 1, 0, ty);
    SetRegister(r + 2, 0, 0, 1, tz);
    SetRegister(r + 3, 0, 0, 0, 1);
  }
  void FeedOwner() {
    Load(image_);
    native_entity::OnBindContexts(base(), entity_);
    native_entity::ObserveBindSlot(base(), entity_, 0);
  }
  static void ExpectTranslation(const CapturedItem& item, float x, float y, float z) {
    EXPECT_EQ(item.world[12], x);
    EXPECT_EQ(item.world[13], y);
    EXPECT_EQ(item.world[14], z);
    EXPECT_EQ(item.world[15], 1.0f);
    EXPECT_EQ(item.world[0], 1.0f);
    EXPECT_EQ(item.world[3], 0.0f);
  }

  CapturedItem garment_;
  std::uint32_t entity_ = 0;
};

TEST_F(RigidGarmentTest, TheBankGivesTheWorldOrTheOwnersServedWorldWithThePrimarySetting) {
  FeedOwner();
  EXPECT_EQ(ScoreBankRows(base(), kVs, 188, garment_), 8);
  {
    qel::test::ScopedSetting primary_off("sorvane_native_render_scene_entity_ropa_world_primary",
                                         "false");
    CapturedItem item = garment_;
    item.bones.assign(12, 1.0f);
    ASSERT_TRUE(CaptureSkinnedState(base(), kVs, 4, item));
    ExpectTranslation(item, 5, 6, 7);
    EXPECT_EQ(item.skinned, 0);
    EXPECT_TRUE(item.bones.empty());
    EXPECT_EQ(native_entity::internal::identity_counters().wprim_compares.load(), 0u);
  }
  CapturedItem item = garment_;
  ASSERT_TRUE(CaptureSkinnedState(base(), kVs, 4, item));
  ExpectTranslation(item, 10, 20, 30);
  const native_entity::internal::IdentityCounters& counters =
      native_entity::internal::identity_counters();
  EXPECT_EQ(counters.wprim_compares.load(), 1u);
  EXPECT_EQ(counters.wprim_differences.load(), 1u);
  EXPECT_EQ(counters.w416[1].load() + counters.w416[2].load(), 2u);  // the bank observed twice
  EXPECT_EQ(stats().garments_rigid.load(), 2u);

  // Without a known owner the bank alone decides.
  native_scene::ResetCaptureStateForTesting();
  item = garment_;
  ASSERT_TRUE(CaptureSkinnedState(base(), kVs, 4, item));
  ExpectTranslation(item, 5, 6, 7);
}

TEST_F(RigidGarmentTest, TheHighLayoutFallsBackToTheLowBankWhenC191EndsIt) {
  SetRegister(7, 0, 0, 0, 0);  // the flag of b >= 7; no owner known
  CapturedItem item = garment_;
  ASSERT_TRUE(CaptureSkinnedState(base(), kVs, 8, item));
  ExpectTranslation(item, 5, 6, 7);
  // c191 not (0, 0, 0, 1) within 1e-4: no bank, no owner, refused.
  SetRegister(191, 0, 0, 0.0002f, 1);
  item = garment_;
  EXPECT_FALSE(CaptureSkinnedState(base(), kVs, 8, item));
  EXPECT_EQ(item.world[15], 0.0f);
}

TEST_F(RigidGarmentTest, WithoutAnAcceptedBankTheOwnerServesOrTheGarmentIsRefused) {
  FeedOwner();
  // A bank score of 0 and not all in: the owner serves, without lighting.
  NotePfxBank(base(), 0, 0x4400, kPixelBlock, 0);
  SetBank(188, 500, 6, 7);
  CapturedItem item = garment_;
  item.fam = 1;
  ASSERT_TRUE(CaptureSkinnedState(base(), kVs, 4, item));
  ExpectTranslation(item, 10, 20, 30);
  EXPECT_EQ(char_lighting_stats().attempts.load(), 0u);
  EXPECT_EQ(stats().garments_rigid.load(), 0u);
  // An all-in bank with a low score is accepted as relaxed.
  SetBank(188, 3, 3, 0);
  item = garment_;
  ASSERT_TRUE(CaptureSkinnedState(base(), kVs, 4, item));
  EXPECT_EQ(stats().garments_relaxed.load(), 1u);
  EXPECT_EQ(stats().garments_rigid.load(), 1u);

  // A buffer that is not the owner's: refused before the bank is read.
  SetBank(188, 5, 6, 7);
  item = garment_;
  item.vb_obj += 4;
  EXPECT_FALSE(CaptureSkinnedState(base(), kVs, 4, item));
  // A stale bind and an implausible bank: refused.
  Advance(200'000'000);
  SetBank(188, 500, 6, 7);
  item = garment_;
  EXPECT_FALSE(CaptureSkinnedState(base(), kVs, 4, item));
  EXPECT_EQ(stats().refused.load(), 2u);
}

TEST_F(SkinnedStateTest, ThePaletteKeeps1008FloatsUpToC255AndDropsHugeValues) {
  CapturedItem item = OnScreenItem();
  item.bw_off = 0;  // untestable: b is kept
  SetRegister(8, 1.0f, 2e7f, -1e7f, 9999999.0f);
  SetRegister(9, std::numeric_limits<float>::quiet_NaN(), 0, 0, 0);
  SetRegister(255, 1, 2, 3, 4);
  ASSERT_TRUE(CaptureSkinnedState(base(), kVs, 8, item));
  ASSERT_EQ(item.bones.size(), kPaletteFloats);
  EXPECT_EQ(item.bones[0], 1.0f);
  EXPECT_EQ(item.bones[1], 0.0f);
  EXPECT_EQ(item.bones[2], 0.0f);
  EXPECT_EQ(item.bones[3], 9999999.0f);
  EXPECT_EQ(item.bones[4], 0.0f);
  const std::size_t c255 = 4 * (255 - 8);
  EXPECT_EQ(item.bones[c255 + 3], 4.0f);
  for (std::size_t i = c255 + 4; i < kPaletteFloats; ++i) EXPECT_EQ(item.bones[i], 0.0f) << i;

  // A block whose palette runs into an uncommitted page: refused, the item
  // unchanged.
  CapturedItem other = OnScreenItem();
  other.bw_off = 0;
  other.bones.assign(3, 7.0f);
  WriteRow(kVs + 0x800, 1, 0, 0, 0);  // c0..c3 of a block at kVs + 0x800
  WriteRow(kVs + 0x810, 0, 1, 0, 0);
  WriteRow(kVs + 0x830, 0, 0, 0, 1);
  EXPECT_FALSE(CaptureSkinnedState(base(), kVs + 0x800, 8, other));
  EXPECT_EQ(other.bones.size(), 3u);
  EXPECT_EQ(stats().refused.load(), 1u);
}

TEST_F(SkinnedStateTest, ACaptureTakesTheHairTintAndTheLighting) {
  space_.Commit(kPixelBlock, 0x1000);
  NotePfxBank(base(), 0, 0x4400, kPixelBlock, 0);
  WriteRow(kPixelBlock + 16 * 17, 0.5f, 1.0f, 2.0f, 0);
  CapturedItem item = OnScreenItem();
  item.bw_off = 0;
  item.hair = 1;
  item.fam = 4;
  ASSERT_TRUE(CaptureSkinnedState(base(), kVs, 5, item));
  EXPECT_EQ(item.palette_anchor[1], 1.0f);
  EXPECT_EQ(item.palette_anchor[3], 1.0f);
  EXPECT_EQ(char_lighting_stats().attempts.load(), 1u);
}

TEST_F(SkinnedStateTest, BankRowsAreReadAndScored) {
  SetRegister(188, 1, 0, 0, 0);
  SetRegister(189, 0, 1, 0, 0);
  SetRegister(190, 0, 0, 0.04f, 0);  // length² 0.0016
  float rows[12];
  EXPECT_FALSE(ReadPlausibleRows(base(), kVs, 188, rows));
  EXPECT_EQ(rows[4], 0.0f);
  EXPECT_EQ(rows[5], 1.0f);
  SetRegister(190, 0, 0, 1, 19999);
  EXPECT_TRUE(ReadPlausibleRows(base(), kVs, 188, rows));
  EXPECT_EQ(rows[11], 19999.0f);
  EXPECT_FALSE(ReadPlausibleRows(base(), kVs, 254, rows));  // runs past the block

  CapturedItem item = OnScreenItem();
  SetRegister(190, 0, 0, 1, 0);
  bool all_in = false;
  EXPECT_EQ(ScoreBankRows(base(), kVs, 188, item, &all_in), 16);
  EXPECT_TRUE(all_in);
  SetRegister(188, 1, 0, 0, 2);  // x' = x + 2: four of six leave the tight window
  EXPECT_EQ(ScoreBankRows(base(), kVs, 188, item, &all_in), 5);
  EXPECT_TRUE(all_in);
  SetRegister(3, 0, 0, 0, -1);  // behind the view: tight still counts, wide not
  EXPECT_EQ(ScoreBankRows(base(), kVs, 188, item, &all_in), 5);
  EXPECT_FALSE(all_in);
}

TEST_F(SkinnedStateTest, TheSkinnedExtentStaysWithinSixTimesTheMesh) {
  CapturedItem item = OnScreenItem(0);
  float extent = -1.0f;
  EXPECT_TRUE(SkinnedExtentPlausible(base(), item, extent));  // no palette
  EXPECT_EQ(extent, 0.0f);
  item.bones = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
  EXPECT_TRUE(SkinnedExtentPlausible(base(), item, extent));
  EXPECT_FLOAT_EQ(extent, 2.0f * std::sqrt(2.0f));
  // Scaled by 10: 28.3, above max(2 + 3.46, 6 × 3.46) = 20.8.
  item.bones = {10, 0, 0, 0, 0, 10, 0, 0, 0, 0, 10, 0};
  EXPECT_FALSE(SkinnedExtentPlausible(base(), item, extent));
  EXPECT_FLOAT_EQ(extent, 20.0f * std::sqrt(2.0f));
  item.vb_addr = 0x50000000;
  EXPECT_TRUE(SkinnedExtentPlausible(base(), item, extent));
  EXPECT_EQ(extent, 0.0f);
}

}  // namespace
}  // namespace sorvane::native_scene
