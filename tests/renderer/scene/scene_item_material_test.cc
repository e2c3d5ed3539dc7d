// The scene item's material inputs: the constant words per item kind, the
// slot choice with a scripted server, the debug colour per mesh, the
// packed normal tilt and the detail fold from a guest BC1 block.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "qel_test/scoped_setting.h"
#include "renderer/gpu_state.h"
#include "renderer/renderer_state.h"
#include "renderer/resources/prewarm.h"
#include "renderer/scene/scene_item_draw.h"
#include "renderer/scene/scene_item_material.h"

namespace sorvane::native_scene {
namespace {

// Guest bytes by address for the guarded read.
std::map<std::uint32_t, std::vector<std::uint8_t>> guest;
// Finds a block only by its exact start address: a read into the middle of one, or longer than it,
// fails and leaves out untouched. After guest.clear() every read fails.
bool ReadGuest(const std::uint8_t*, std::uint32_t address, void* out, std::size_t size) {
  auto found = guest.find(address);
  if (found == guest.end() || found->second.size() < size) return false;
  std::memcpy(out, found->second.data(), size);
  return true;
}
// The entries are positional and only the sixth, the guarded read, is filled in; code under test
// that reached for one of the other five would find null.
const ResourceDecoders kDecoders = {nullptr, nullptr, nullptr, nullptr, nullptr, ReadGuest};

// Holds one frame, one scene and the constant block c_, which Fill writes and the tests read by
// word index. Decoders and renderer state are process-wide, so both are set before and undone
// after each test.
class SceneItemMaterialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetRendererStateForTesting();
    SetResourceDecoders(&kDecoders);
    guest.clear();
    frame_.scene = &scene_;
    frame_.output_height = 1280;
    scene_.cam[0] = 1.0f;
    scene_.cam[1] = 2.0f;
    scene_.cam[2] = 3.0f;
    // Eight different values, 0.5 up to 7.5, so that a constant copied from the wrong fog index
    // shows as a wrong number.
    for (int i = 0; i < 8; ++i) scene_.fog[i] = 0.5f + static_cast<float>(i);
    macro_.valid = 1;
    macro_.level_count = 1;
    cube_.valid = 1;
  }
  void TearDown() override {
    SetResourceDecoders(nullptr);
    ResetRendererStateForTesting();
  }
  // Clears the whole block first, so a word the filler leaves alone reads 0 and not the value of
  // the item filled before. Tests that fill several times in a row rely on that.
  void Fill(const DrawItem& item, const ItemTextures& t, bool character = false) {
    std::memset(c_, 0, sizeof(c_));
    FillMaterialConstants(frame_, item, t, character, c_);
  }
  ItemTextures Plain() {
    ItemTextures t;
    t.diffuse = t.macro = t.decal = &GpuState().white_texture;
    t.cube = &GpuState().neutral_cube;
    return t;
  }
  // The fourth camera word carries no position but the branch number: 0 for a plain item, negative
  // such as -30 for flowing water, positive when it comes from the character block.
  float CamW() const { return c_[kItemCamPosWord + 3]; }

  FrameScene scene_;
  MaterialFrame frame_;
  TextureEntry macro_;
  TextureEntry cube_;
  float c_[kItemConstantWords] = {};
};

TEST_F(SceneItemMaterialTest, EachItemKindGetsItsBranchAndWords) {
  struct Row {
    const char* name;
    void (*setup)(DrawItem&, FrameScene&, ItemTextures&, TextureEntry* macro);
    float cam_w;
    float misc_x;
  };
  const Row rows[] = {
      {"plain", [](DrawItem&, FrameScene&, ItemTextures&, TextureEntry*) {}, 0.0f, 0.0f},
      {"environment family",
       [](DrawItem& i, FrameScene& s, ItemTextures&, TextureEntry*) {
         i.env_kind = 1;
         s.shadow_rows_valid = true;
       },
       -1.0f, 0.0f},
      {"exact flowing water",
       [](DrawItem& i, FrameScene& s, ItemTextures& t, TextureEntry* macro) {
         i.water = i.water_flowing = 1;
         s.shadow_rows_valid = s.water_valid = true;
         t.macro = macro;
       },
       -30.0f, 2.0f},
      {"exact ocean",
       [](DrawItem& i, FrameScene& s, ItemTextures& t, TextureEntry* macro) {
         i.water = 1;
         i.ocean_kind = 1;
         s.shadow_rows_valid = s.ocean_valid = true;
         t.macro = macro;
         t.water_detail_ok = true;
       },
       -31.0f, 2.0f},
      {"ocean reflection",
       [](DrawItem& i, FrameScene& s, ItemTextures&, TextureEntry*) {
         i.water = 1;
         i.ocean_kind = 2;
         s.shadow_rows_valid = s.ocean_refl_valid = true;
       },
       -32.0f, 2.0f},
      {"legacy water",
       [](DrawItem& i, FrameScene& s, ItemTextures&, TextureEntry*) {
         i.water = 1;
         s.shadow_rows_valid = true;
       },
       0.0f, 2.0f},
      {"sky",
       [](DrawItem& i, FrameScene& s, ItemTextures& t, TextureEntry*) {
         i.sky = 1;
         s.sky_valid = true;
         t.sky_ok = true;
       },
       -40.0f, 0.0f},
      {"scroll family without scroll rows",
       [](DrawItem& i, FrameScene& s, ItemTextures&, TextureEntry*) {
         i.env_kind = 14;
         i.u_anim_speed = 0.25f;
         s.shadow_rows_valid = true;
         // Same speed and row as in the next case, but scroll_valid stays false, so the 3.0 must
         // not reach the constants. With it true, misc x is 3.0 * 0.25 = 0.75.
         s.scroll_rows[0] = 3.0f;
       },
       0.0f, 0.0f},
      {"scroll family",
       [](DrawItem& i, FrameScene& s, ItemTextures&, TextureEntry*) {
         i.env_kind = 14;
         i.u_anim_speed = 0.25f;
         s.shadow_rows_valid = s.scroll_valid = true;
         s.scroll_rows[0] = 3.0f;
       },
       -14.0f, 0.75f},
      {"dynamic object",
       [](DrawItem& i, FrameScene& s, ItemTextures&, TextureEntry*) {
         i.dynobj_kind = 2;
         s.dynobj_rows_valid = true;
       },
       -22.0f, 0.0f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The flags one row sets would leak into the next, so the scene starts anew each time. That
    // also wipes the camera from SetUp, hence the y of 2 set again.
    scene_ = FrameScene{};
    scene_.cam[1] = 2.0f;
    DrawItem item;
    ItemTextures t = Plain();
    row.setup(item, scene_, t, &macro_);
    Fill(item, t);
    EXPECT_EQ(CamW(), row.cam_w);
    EXPECT_FLOAT_EQ(c_[kItemMiscWord], row.misc_x);
    EXPECT_EQ(c_[kItemCamPosWord + 1], 2.0f);
  }
}

TEST_F(SceneItemMaterialTest, TransparentItemsCarryTheFogWhateverTheirTint) {
  DrawItem item;
  item.transparent = 1;
  item.palette_anchor[0] = 9.0f;
  Fill(item, Plain());
  EXPECT_EQ(c_[kItemMiscWord], 1.0f);
  // Misc x is the transparent mark 1, then y, z and w take fog 0 to 2 (0.5, 1.5, 2.5) and the
  // material tint takes fog 4 to 7 (4.5 to 7.5). Fog 3 is not looked at here.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c_[kItemMiscWord + 1 + i], scene_.fog[i]);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(c_[kItemMatTintWord + i], scene_.fog[4 + i]);
  EXPECT_EQ(CamW(), 0.0f);
}

TEST_F(SceneItemMaterialTest, TheCharacterBlockGivesTheFamilyBranch) {
  DrawItem item;
  item.fam = 1;
  // The branch comes out of this lighting row and not out of fam: fam is 1 while the expected word
  // is 2.
  item.char_lighting[14][1] = 2.0f;
  Fill(item, Plain(), true);
  EXPECT_EQ(CamW(), 2.0f);
  EXPECT_EQ(c_[kItemMiscWord + 1], 1.0f);  // log2(1280 / 640)
  Fill(item, Plain(), false);              // no room for the block
  EXPECT_EQ(CamW(), 0.0f);
}

TEST_F(SceneItemMaterialTest, AFamilyTwoMaskWaitsThenTakesTheDecalSlot) {
  TextureEntry mask;
  DrawItem item;
  item.fam = 2;
  item.specular_tex = 0x5000;
  std::vector<std::uint32_t> asked;
  // Gives the mask for the item's specular object and white for any other, and notes each slot
  // asked for. It captures the mask by reference, so marking it valid below is enough for the
  // second choice to see it.
  const SlotServer serve = [&](std::uint32_t object, std::uint32_t slot) -> const TextureEntry* {
    asked.push_back(slot);
    return object == 0x5000 ? &mask : &GpuState().white_texture;
  };
  const WordServer words = [](const std::uint32_t(&)[6], std::uint64_t) {
    return static_cast<const TextureEntry*>(nullptr);
  };
  const CubeServer cube = [](std::uint32_t) { return static_cast<const TextureEntry*>(nullptr); };
  const TextureEntry* white = &GpuState().white_texture;

  ItemTextures t = ChooseItemTextures(frame_, item, white, serve, words, cube);
  EXPECT_EQ(t.char_mask, 2.0f);  // decoding: not valid yet
  // The undecoded mask must not be bound, so the decal slot keeps white while char_mask says 2.
  EXPECT_EQ(t.decal, white);
  Fill(item, t);
  EXPECT_EQ(c_[kItemOverlayWord + 3], 2.0f);

  mask.valid = 1;
  mask.level_count = 3;
  t = ChooseItemTextures(frame_, item, white, serve, words, cube);
  EXPECT_EQ(t.char_mask, 3.0f);
  EXPECT_EQ(t.decal, &mask);
  Fill(item, t);
  EXPECT_EQ(c_[kItemOverlayWord + 3], 3.0f);
  EXPECT_NE(std::find(asked.begin(), asked.end(), 6u), asked.end());
}

TEST_F(SceneItemMaterialTest, DebugViewTwoGivesOneOpaqueColourPerMesh) {
  frame_.debug_view = 2;
  DrawItem a;
  a.mesh = 0x82001230;
  a.palette_anchor[0] = 4.0f;
  DrawItem b = a;
  b.lightmap = 7;
  DrawItem other = a;
  other.mesh = 0x82001240;
  float seen[3][4];
  const DrawItem* items[3] = {&a, &b, &other};
  for (int i = 0; i < 3; ++i) {
    Fill(*items[i], Plain());
    std::memcpy(seen[i], c_ + kItemTintWord, sizeof(seen[i]));
    EXPECT_EQ(seen[i][3], 1.0f);
  }
  EXPECT_EQ(std::memcmp(seen[0], seen[1], sizeof(seen[0])), 0);
  EXPECT_NE(std::memcmp(seen[0], seen[2], sizeof(seen[0])), 0);
  // The low four bits are dropped before the hash. For 0x82001230 the low byte works out as 0x23 *
  // 0xB1 = 6195, and 6195 & 255 = 51, so red is 51 / 255 = 0.2; the neighbour at 0x82001240 gets
  // 228 / 255.
  const std::uint32_t h = (a.mesh >> 4) * 0x9E3779B1u;
  EXPECT_EQ(seen[0][0], static_cast<float>(h & 255) / 255.0f);
}

TEST_F(SceneItemMaterialTest, TiltsPackToThousandthsAndClamp) {
  // Each tilt becomes thousandths around 500, x in the low three digits and y above: 35.1 rounds
  // to 35 and gives 535, 19.6 rounds to 20 and gives 520, together 520535.
  EXPECT_EQ(PackNormalTilt(0.0351f, 0.0196f), 520535.0f);
  EXPECT_EQ(PackNormalTilt(-0.0005f, 0.0f), 499.0f + 1000.0f * 500.0f);  // half away from zero
  // Clamped to 0 and 999, so x cannot carry into y's digits. The largest packed value, 999999, is
  // below 2^24 and a float holds it exactly.
  EXPECT_EQ(PackNormalTilt(-2.0f, 2.0f), 0.0f + 1000.0f * 999.0f);
}

// A guest DXT1 texture whose one block is a flat colour (5-bit red, 6-bit
// green), its fetch words at object + 28.
void GuestDetailTexture(std::uint32_t object, std::uint32_t red5, std::uint32_t green6) {
  const std::uint32_t address = object << 8;
  const std::uint32_t words[6] = {2, address | 18, 0, 0, 0, 0};
  std::vector<std::uint8_t> raw;
  for (std::uint32_t w : words) {
    for (int shift = 24; shift >= 0; shift -= 8)
      raw.push_back(static_cast<std::uint8_t>(w >> shift));
  }
  guest[object + 28] = raw;
  // Blue stays 0. For red 15 and green 32 this is 0x7800 | 0x0400 = 0x7C00.
  const std::uint16_t colour = static_cast<std::uint16_t>((red5 << 11) | (green6 << 5));
  // Both end colours alike, all indices 0; each 16-bit unit byte-swapped
  // as the guest keeps it.
  guest[address | 0xA0000000u] = {static_cast<std::uint8_t>(colour >> 8),
                                  static_cast<std::uint8_t>(colour),
                                  static_cast<std::uint8_t>(colour >> 8),
                                  static_cast<std::uint8_t>(colour),
                                  0,
                                  0,
                                  0,
                                  0};
}

TEST_F(SceneItemMaterialTest, TheDetailFoldTakesOnlySmallTilts) {
  // The settings have the opposite signs of the small detail tilt, so the sign alone tells which
  // of the two DetailFold returned.
  qel::test::ScopedSetting bx("sorvane_native_render_scene_refl_bias_x", "0.2");
  qel::test::ScopedSetting by("sorvane_native_render_scene_refl_bias_y", "-0.15");
  GuestDetailTexture(0x7000, 18, 32);  // red near 0.16: too large
  GuestDetailTexture(0x8000, 15, 32);  // near (-0.035, 0.02): taken
  float tilt[2];
  DetailFold(nullptr, 0x7000, tilt);
  EXPECT_FLOAT_EQ(tilt[0], 0.2f);
  EXPECT_FLOAT_EQ(tilt[1], -0.15f);
  DetailFold(nullptr, 0x8000, tilt);
  // Red 15 of 31 widens to 123 of 255, and 123 / 255 * 2 - 1 = -0.035; green 32 of 63 widens to
  // 130 and gives 0.02. The bounds also shut out the settings 0.2 and -0.15.
  EXPECT_LT(tilt[0], -0.01f);
  EXPECT_GT(tilt[0], -0.1f);
  EXPECT_GT(tilt[1], 0.0f);
  EXPECT_LT(tilt[1], 0.1f);
  // Cached: a changed texture keeps its first tilt; unreadable: the settings.
  guest.clear();
  float again[2];
  DetailFold(nullptr, 0x8000, again);
  EXPECT_EQ(again[0], tilt[0]);
  DetailFold(nullptr, 0x9000, again);
  EXPECT_FLOAT_EQ(again[0], 0.2f);

  // A reflective item packs the folded tilt.
  DrawItem item;
  item.env_kind = 5;
  item.detail_tex = 0x7000;
  scene_.shadow_rows_valid = true;
  Fill(item, Plain());
  // The tilt of 0x7000 was too large and its bytes are gone by now, so either way the settings are
  // packed: 700 + 1000 * 350 = 350700.
  EXPECT_EQ(c_[kItemMiscWord], PackNormalTilt(0.2f, -0.15f));
}

}  // namespace
}  // namespace sorvane::native_scene
