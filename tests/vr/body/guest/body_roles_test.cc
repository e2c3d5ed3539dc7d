// The body roles: detection on the arm rig (the standard skeleton, else
// the neck search), the votes that lock a slot over the first passes, the
// bone settings, and the role map the guest pass logs with and without a
// valid arm-chain map.

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "arm_rig.h"
#include "guest_matrices.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "vr/body/arm_chains.h"
#include "vr/body/body_settings.h"
#include "vr/body/guest_pass.h"

namespace sorvane::vr::body_ik {
namespace {

BodyRoleMap Neck(std::int32_t bone) {
  BodyRoleMap map;
  map.bone[0] = bone;
  return map;
}

class BodyRolesTest : public test::ArmRigTest {};

TEST_F(BodyRolesTest, TheStandardSkeletonGivesAllRolesElseOnlyTheNeckIsSearched) {
  WriteSkater();
  Capture();
  std::lock_guard lock(SampleMutex());
  const std::int32_t standard[9] = {7, 5, 4, 3, 2, 9, 10, 11, 12};
  BodyRoleMap map = DetectBodyRoleMap(*table_);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(map.bone[i], standard[i]) << i;

  // Bone 73 without stats is no standard skeleton: the neck is the bone
  // nearest its place, the lower index among equal costs.
  table_->bones[73].valid = 0;
  map = DetectBodyRoleMap(*table_);
  EXPECT_EQ(map.bone[0], 7);
  for (int i = 1; i < 9; ++i) EXPECT_EQ(map.bone[i], -1) << i;
  table_->bones[40] = table_->bones[7];
  EXPECT_EQ(DetectBodyRoleMap(*table_).bone[0], 7);
  table_->bones[3] = table_->bones[7];
  EXPECT_EQ(DetectBodyRoleMap(*table_).bone[0], 3);

  table_->median_valid = 0;
  map = DetectBodyRoleMap(*table_);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(map.bone[i], -1) << i;
}

TEST_F(BodyRolesTest, ASlotLocksOnceOneBoneHoldsTwoThirdsFromTheTenthPass) {
  std::lock_guard lock(SampleMutex());
  // 17 in 7 of the first 10 passes: locked at the tenth, not before.
  for (int pass = 1; pass <= 10; ++pass) {
    VoteBodyRoleMap(Neck(pass <= 3 ? 18 : 17));
    EXPECT_EQ(ResolveBodyRole(0, Neck(-1)), pass < 10 ? -1 : 17) << pass;
  }
  EXPECT_EQ(ResolveBodyRole(0, Neck(30)), 17);  // locked over the detection

  // 6 of 10 does not lock; two other passes, then 17 again: 12 of 18 is
  // the first share of two thirds, and 14 of 20 stays locked.
  EmptySampleStore();
  for (int pass = 1; pass <= 10; ++pass) VoteBodyRoleMap(Neck(pass <= 4 ? 18 : 17));
  EXPECT_EQ(ResolveBodyRole(0, Neck(-1)), -1);
  for (int pass = 11; pass <= 20; ++pass) {
    VoteBodyRoleMap(Neck(pass <= 12 ? 19 : 17));
    EXPECT_EQ(ResolveBodyRole(0, Neck(-1)), pass < 18 ? -1 : 17) << pass;
  }
  EXPECT_EQ(BodyRoleVoteFrames(), 20u);
}

TEST_F(BodyRolesTest, VotesStopAfterThirtyPassesAndAnEmptiedStoreClearsThem) {
  std::lock_guard lock(SampleMutex());
  BodyRoleMap map;
  for (int pass = 1; pass <= 30; ++pass) {
    map.bone[0] = 7;
    map.bone[2] = pass % 2 == 0 ? 20 : 21;  // never two thirds
    VoteBodyRoleMap(map);
  }
  map.bone[2] = 22;
  for (int pass = 0; pass < 40; ++pass) VoteBodyRoleMap(map);
  EXPECT_EQ(BodyRoleVoteFrames(), 30u);
  EXPECT_EQ(ResolveBodyRole(2, BodyRoleMap{}), -1);  // 22 was never counted
  EXPECT_EQ(SampleStore().role_votes.votes[2][22], 0);
  EXPECT_EQ(ResolveBodyRole(0, BodyRoleMap{}), 7);

  EmptySampleStore();
  EXPECT_EQ(BodyRoleVoteFrames(), 0u);
  EXPECT_EQ(ResolveBodyRole(0, BodyRoleMap{}), -1);
  EXPECT_EQ(SampleStore().role_votes.votes[0][7], 0);
}

TEST_F(BodyRolesTest, ABoneSettingForcesItsSlot) {
  std::lock_guard lock(SampleMutex());
  for (int pass = 0; pass < 10; ++pass) VoteBodyRoleMap(Neck(7));
  BodyRoleMap detected = Neck(7);
  detected.bone[8] = 12;
  struct Row {
    std::int32_t setting, neck;
  } rows[] = {{0, 0}, {-1, 7}, {300, 300}, {511, 511}, {512, 7}, {-5, 7}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.setting);
    qel::test::ScopedScalar<std::int32_t> neck(FLAGS_sorvane_vr_neck_bone_storage_(), row.setting);
    EXPECT_EQ(ResolveBodyRole(0, detected), row.neck);
    EXPECT_EQ(ResolveBodyRole(8, detected), 12);
  }
  qel::test::ScopedScalar<std::int32_t> hand(FLAGS_sorvane_vr_right_hand_bone_storage_(), 40);
  EXPECT_EQ(ResolveBodyRole(8, detected), 40);
  EXPECT_EQ(ResolveBodyRole(9, detected), -1);
  EXPECT_EQ(ResolveBodyRole(-1, detected), -1);
}

// Eleven passes (the first only confirms the skater) with the role-map log
// on; the line it wrote.
class GuestPassRolesTest : public test::ArmRigTest {
 protected:
  static constexpr std::uint32_t kOwner = test::SkaterRig::kOwner;
  void RunPasses() {
    test::WriteGuestMatrix(guest_, kOwner + 352, kIdentityMatrix);
    fake_.snapshot.headValid = true;
    fake_.snapshot.gameCameraFresh = true;
    qel::test::ScopedScalar<bool> log_on(FLAGS_sorvane_vr_body_ik_log_storage_(), true);
    for (int pass = 0; pass < 11; ++pass) {
      BeginBoneTransforms(guest_.base(), rig_.instances(), rig_.count(), test::SkaterRig::kPalette,
                          rig_.source_tables(), kOwner);
    }
  }
  qel::test::LogCapture log_;
};

TEST_F(GuestPassRolesTest, AValidMapGivesTheArmRolesFromItsChains) {
  WriteSkater();
  RunPasses();
  EXPECT_EQ(log_.Count("Sorvane VR body RX2 map: named=1 direct_fallback=1 score="), 1);
  EXPECT_EQ(log_.Count("neck=7 L[shoulder=13 arm=75 fore=76 hand=16] "
                       "R[shoulder=9 arm=71 fore=72 hand=12]"),
            1);
}

TEST_F(GuestPassRolesTest, WithoutAValidMapTheDetectedRolesStayInAllNineSlots) {
  WriteSkater({.left_arm_shares = false});
  RunPasses();
  EXPECT_EQ(log_.Count("Sorvane VR body RX2 map: named=0 direct_fallback=0 score=-inf neck=7 "
                       "L[shoulder=5 arm=4 fore=3 hand=2] R[shoulder=9 arm=10 fore=11 hand=12]"),
            1);
}

}  // namespace
}  // namespace sorvane::vr::body_ik
