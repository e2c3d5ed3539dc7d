// The VR body's adjustments of scene items, with the body's answers
// scripted through its render-side operations: nothing outside VR, the
// board's carry pose on foot only, the on-foot lift of garments and
// palettes, the palette row transform and the head rules.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qel_test/scoped_setting.h"
#include "vr/body/presentation/scene_item_vr.h"

namespace sorvane::native_scene {
namespace {

using vr::body_ik::BodyRenderOps;
using vr::body_ik::HeadSlotMask;
using vr::body_ik::RegisterBodyRenderOps;

constexpr std::uint32_t kSkater = 0x4000;
constexpr std::uint32_t kBoardMesh = 0x9000;
bool upper_body_bones = false;
bool binding_hidden = false;

bool IsSkater(std::uint32_t ctx) { return ctx == kSkater; }
bool IsBoard(std::uint32_t, std::uint32_t mesh) { return mesh == kBoardMesh; }
bool CarryPose(std::uint32_t, std::uint32_t, Matrix* out) {
  *out = kIdentityMatrix;
  out->m[12] = 7.0f;
  return true;
}
bool BoneSlot(std::uint32_t, std::uint32_t, std::uint32_t bone, std::uint16_t* slot) {
  *slot = 0;
  return upper_body_bones && bone == 20;
}
bool Binding(std::uint32_t, std::uint32_t, HeadSlotMask* out) {
  out->mask[0] = 0x0F;
  out->mask[15] = 0x80;
  out->has_head = true;
  out->head_only = binding_hidden;
  return true;
}

BodyRenderOps Link() {
  BodyRenderOps link;
  link.is_skater_sample_source = &IsSkater;
  link.has_board_mapping = &IsBoard;
  link.get_render_board_root_matrix = &CarryPose;
  link.find_remapped_bone_slot = &BoneSlot;
  link.lookup_head_slot_mask = &Binding;
  return link;
}

DrawItem Item(std::uint32_t ctx, std::uint32_t mesh) {
  DrawItem item;
  item.ctx = ctx;
  item.mesh = mesh;
  for (int i = 0; i < 16; ++i) item.world[i] = (i % 5 == 0) ? 1.0f : 0.0f;
  return item;
}

class SceneItemVrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upper_body_bones = false;
    binding_hidden = false;
    RegisterBodyRenderOps(link_);
    ctx_.vr_views.valid = true;
    ctx_.skater_detected = true;
    ctx_.skater_on_foot = true;
    ctx_.body_transform_valid = true;
    ctx_.shoulder_offset_a = 0.19f;
    ctx_.shoulder_offset_b = -0.115f;
  }
  void TearDown() override { RegisterBodyRenderOps({}); }
  Matrix World(const DrawItem& item) {
    Matrix world;
    std::memcpy(world.m, item.world, sizeof(world.m));
    AdjustVrItemWorld(ctx_, item, VrIdentityOf(ctx_, item), world);
    return world;
  }
  std::vector<float> Palette(const DrawItem& item) {
    const float* bones = AdjustVrItemPalette(ctx_, item, VrIdentityOf(ctx_, item));
    return std::vector<float>(bones, bones + item.bones.size());
  }

  SceneItemContext ctx_;
  BodyRenderOps link_ = Link();
};

TEST_F(SceneItemVrTest, PaletteRowsFollowTheMatrix) {
  std::vector<float> rows(24);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<float>(i) * 0.5f;
  const std::vector<float> before = rows;
  TransformPaletteRows(rows.data(), 2, kIdentityMatrix);
  EXPECT_EQ(rows, before);
  Matrix move = kIdentityMatrix;
  move.m[12] = 1.0f;
  move.m[13] = 2.0f;
  move.m[14] = 3.0f;
  TransformPaletteRows(rows.data(), 2, move);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const float added = i % 4 == 3 ? static_cast<float>(i % 12 / 4 + 1) : 0.0f;
    EXPECT_EQ(rows[i], before[i] + added) << i;
  }
  TransformPaletteRows(nullptr, 2, move);  // nothing to do
}

TEST_F(SceneItemVrTest, TheBoardTakesTheCarryPoseOnFootOnly) {
  const DrawItem board = Item(kSkater + 8, kBoardMesh);
  EXPECT_EQ(World(board).m[12], 7.0f);
  ctx_.skater_on_foot = false;  // riding: the captured transform
  EXPECT_EQ(World(board).m[12], 0.0f);
  ctx_.skater_on_foot = true;
  ctx_.vr_views.valid = false;  // outside VR nothing changes
  EXPECT_EQ(World(board).m[12], 0.0f);
}

TEST_F(SceneItemVrTest, OnFootGarmentsAndPalettesRiseByTheShoulderOffsets) {
  DrawItem garment = Item(kSkater, 0x1000);
  garment.ropa = 1;
  EXPECT_FLOAT_EQ(World(garment).m[13], 0.075f);

  DrawItem skinned = Item(kSkater, 0x2000);
  skinned.skinned = 1;
  skinned.bones = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
  std::vector<float> rows = Palette(skinned);
  EXPECT_FLOAT_EQ(rows[7], 0.075f);
  upper_body_bones = true;
  rows = Palette(skinned);
  EXPECT_FLOAT_EQ(rows[7], 0.19f);

  ctx_.vr_views.valid = false;
  EXPECT_EQ(World(garment).m[13], 0.0f);
  EXPECT_EQ(Palette(skinned), skinned.bones);
  EXPECT_EQ(AdjustVrItemPalette(ctx_, skinned, VrIdentityOf(ctx_, skinned)), skinned.bones.data());
}

TEST_F(SceneItemVrTest, HeadPartsAreHiddenAndMaskedBonesMarked) {
  DrawItem head = Item(kSkater, 0x3000);
  head.head_part = 1;
  DrawItem masked = Item(kSkater + 4, 0x3100);
  masked.skinned = 1;
  float c[kItemConstantWords] = {};
  c[kItemCamPosWord + 3] = 1.0f;  // a character with captured lighting
  {
    qel::test::ScopedSetting off("sorvane_vr_hide_head_mesh", "false");
    EXPECT_TRUE(ApplyVrHeadRules(ctx_, head, VrIdentityOf(ctx_, head), c));
    EXPECT_TRUE(ApplyVrHeadRules(ctx_, masked, VrIdentityOf(ctx_, masked), c));
    EXPECT_EQ(c[kItemMiscWord], 0.0f);
  }
  qel::test::ScopedSetting on("sorvane_vr_hide_head_mesh", "true");
  EXPECT_FALSE(ApplyVrHeadRules(ctx_, head, VrIdentityOf(ctx_, head), c));
  EXPECT_TRUE(ApplyVrHeadRules(ctx_, masked, VrIdentityOf(ctx_, masked), c));
  EXPECT_EQ(c[kItemMiscWord], -1.0f);
  std::uint8_t mask[16];
  std::memcpy(mask, c + kItemMatTintWord, sizeof(mask));
  EXPECT_EQ(mask[0], 0x0F);
  EXPECT_EQ(mask[15], 0x80);
  binding_hidden = true;
  EXPECT_FALSE(ApplyVrHeadRules(ctx_, masked, VrIdentityOf(ctx_, masked), c));
}

}  // namespace
}  // namespace sorvane::native_scene
