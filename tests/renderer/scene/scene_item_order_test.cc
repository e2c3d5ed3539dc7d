// The translucent and reflector orders: faded characters ahead of all
// other translucent items, ties in collection order, no fading in debug
// views, the local skater's garments by distance in VR, reflectors front
// to back, mirrored items by the same centre.

#include <gtest/gtest.h>

#include <vector>

#include "qel_test/scoped_setting.h"
#include "renderer/scene/scene_item_order.h"
#include "scene/body_query_link.h"

namespace sorvane::native_scene {
namespace {

constexpr std::uint32_t kSkaterCtx = 0x4000;
bool IsSkater(std::uint32_t ctx) { return ctx == kSkaterCtx; }

DrawItem At(float z, std::uint32_t mesh) {
  DrawItem item;
  item.mesh = mesh;
  for (int i = 0; i < 16; ++i) item.world[i] = (i % 5 == 0) ? 1.0f : 0.0f;
  item.world[14] = z;
  item.bounds_min[0] = item.bounds_min[1] = item.bounds_min[2] = -1.0f;
  item.bounds_max[0] = item.bounds_max[1] = item.bounds_max[2] = 1.0f;
  return item;
}
DrawItem Faded(float z, std::uint32_t mesh) {
  DrawItem item = At(z, mesh);
  item.fam = 1;
  item.fade = 0.5f;
  item.char_lighting[14][1] = 1.0f;
  return item;
}

std::vector<std::uint32_t> Order(const DrawOrderFrame& frame, const std::vector<DrawItem>& items,
                                 bool reflectors = false) {
  std::vector<const DrawItem*> list;
  for (const DrawItem& item : items) list.push_back(&item);
  if (reflectors) {
    SortReflectorItems(frame, list);
  } else {
    SortTranslucentItems(frame, list);
  }
  std::vector<std::uint32_t> meshes;
  for (const DrawItem* item : list) meshes.push_back(item->mesh);
  return meshes;
}

class SceneItemOrderTest : public ::testing::Test {
 protected:
  void SetUp() override { frame_.scene = &scene_; }
  void TearDown() override { RegisterBodyQueryLink(BodyQueryLink{}); }
  FrameScene scene_;
  DrawOrderFrame frame_;
  qel::test::ScopedSetting fade_{"sorvane_native_render_scene_entity_fade", "true"};
};

TEST_F(SceneItemOrderTest, FadedCharactersComeFirstThenBackToFront) {
  const std::vector<DrawItem> items = {At(10, 1), Faded(2, 2), At(30, 3), At(10, 4), Faded(20, 5)};
  EXPECT_EQ(Order(frame_, items), (std::vector<std::uint32_t>{5, 2, 3, 1, 4}));
  // Debug views fade nothing: all back to front, ties in collection order.
  frame_.debug_view = 2;
  EXPECT_EQ(Order(frame_, items), (std::vector<std::uint32_t>{3, 5, 1, 4, 2}));
}

TEST_F(SceneItemOrderTest, TheLocalSkatersGarmentsSortByDistanceInVr) {
  qel::test::ScopedSetting body("sorvane_vr_first_person_body", "true");
  BodyQueryLink link;
  link.is_skater_sample_source = &IsSkater;
  RegisterBodyQueryLink(link);
  DrawItem garment = Faded(1, 2);
  garment.ropa = 1;
  garment.ctx = kSkaterCtx;
  DrawItem other = Faded(3, 3);
  other.ropa = 1;
  other.ctx = kSkaterCtx + 4;
  const std::vector<DrawItem> items = {At(5, 1), garment, other};
  frame_.vr_valid = true;
  EXPECT_EQ(Order(frame_, items), (std::vector<std::uint32_t>{3, 1, 2}));
  frame_.vr_valid = false;  // outside VR it is a faded character like any
  EXPECT_EQ(Order(frame_, items), (std::vector<std::uint32_t>{3, 2, 1}));
}

TEST_F(SceneItemOrderTest, ReflectorsGoFrontToBackMirroredOrNot) {
  DrawItem mirrored = At(5, 5);
  mirrored.world[0] = -1.0f;
  EXPECT_EQ(Order(frame_, {mirrored, At(2, 2)}, true), (std::vector<std::uint32_t>{2, 5}));
  EXPECT_TRUE(ReflectorDrawBefore(frame_, At(2, 2), mirrored));
  EXPECT_FALSE(ReflectorDrawBefore(frame_, At(2, 2), At(-2, 3)));  // equal distance
}

}  // namespace
}  // namespace sorvane::native_scene
