// The hook layer's link to the VR body pass: a table filled only in part
// keeps the least form for the member left out (no patches queued, none
// applied), and an empty registration puts the least forms back.

#include "capture/body_pass_link.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace sorvane::vr::body_ik {
namespace {

int begins = 0;

BoneTransformPatchList BeginOnePatch(std::uint8_t*, std::uint32_t, std::uint32_t,
                                     std::uint32_t palette, std::uint32_t, std::uint32_t) {
  ++begins;
  BoneTransformPatchList list;
  list.palette = palette;
  list.count = 1;
  return list;
}

class BodyPassLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { begins = 0; }
  void TearDown() override { RegisterBodyPassLink({}); }
  std::vector<std::uint8_t> memory_ = std::vector<std::uint8_t>(64, 0xAB);
};

TEST_F(BodyPassLinkTest, TheMemberLeftOutDoesTheLeast) {
  BodyPassLink link;
  link.begin_bone_transforms = &BeginOnePatch;
  RegisterBodyPassLink(link);
  const BodyPassLink current = CurrentBodyPassLink();
  const BoneTransformPatchList list =
      current.begin_bone_transforms(memory_.data(), 1, 2, 0x40, 3, 4);
  EXPECT_EQ(begins, 1);
  EXPECT_EQ(list.count, 1u);
  current.apply_bone_transform_patches(memory_.data(), list);
  EXPECT_EQ(memory_, std::vector<std::uint8_t>(64, 0xAB));
}

TEST_F(BodyPassLinkTest, AnEmptyRegistrationQueuesNothing) {
  BodyPassLink link;
  link.begin_bone_transforms = &BeginOnePatch;
  RegisterBodyPassLink(link);
  RegisterBodyPassLink({});
  const BodyPassLink current = CurrentBodyPassLink();
  const BoneTransformPatchList list =
      current.begin_bone_transforms(memory_.data(), 1, 2, 0x40, 3, 4);
  EXPECT_EQ(begins, 0);
  EXPECT_EQ(list.count, 0u);
  current.apply_bone_transform_patches(memory_.data(), list);
  EXPECT_EQ(memory_, std::vector<std::uint8_t>(64, 0xAB));
}

}  // namespace
}  // namespace sorvane::vr::body_ik
