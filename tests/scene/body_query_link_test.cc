// The scene's body query link: a table the body fills only in part answers
// the least form for every member left out, and an empty registration puts
// the least forms back.

#include "scene/body_query_link.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace sorvane::native_scene {
namespace {

constexpr std::uint32_t kCtx = 0x100;
constexpr std::uint32_t kMesh = 0x200;

bool IsSkater(std::uint32_t ctx) { return ctx == kCtx; }

class BodyQueryLinkTest : public ::testing::Test {
 protected:
  void TearDown() override { RegisterBodyQueryLink({}); }
};

TEST_F(BodyQueryLinkTest, MembersLeftOutAnswerTheLeastForm) {
  BodyQueryLink link;
  link.is_skater_sample_source = &IsSkater;
  RegisterBodyQueryLink(link);
  const BodyQueryLink current = CurrentBodyQueryLink();
  EXPECT_TRUE(current.is_skater_sample_source(kCtx));
  EXPECT_FALSE(current.is_skater_sample_source(kCtx + 4));

  current.publish_render_smoothed_body_anchor(2.0, 50.0);
  std::uint16_t slot = 7;
  EXPECT_FALSE(current.find_remapped_bone_slot(kCtx, kMesh, 20, &slot));
  EXPECT_EQ(slot, 7);
  EXPECT_FALSE(current.has_board_mapping(kCtx, kMesh));
  float yaw = 3.0f;
  EXPECT_FALSE(current.get_recent_board_heading_yaw(&yaw));
  EXPECT_EQ(yaw, 3.0f);
  EXPECT_FALSE(current.is_skater_body_palette(kCtx, kMesh));
}

TEST_F(BodyQueryLinkTest, AnEmptyRegistrationPutsTheLeastFormsBack) {
  BodyQueryLink link;
  link.is_skater_sample_source = &IsSkater;
  RegisterBodyQueryLink(link);
  RegisterBodyQueryLink({});
  const BodyQueryLink current = CurrentBodyQueryLink();
  EXPECT_FALSE(current.is_skater_sample_source(kCtx));
  std::uint16_t slot = 7;
  EXPECT_FALSE(current.find_remapped_bone_slot(kCtx, kMesh, 20, &slot));
  EXPECT_EQ(slot, 7);
}

}  // namespace
}  // namespace sorvane::native_scene
