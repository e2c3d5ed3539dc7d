// The anchor steps of the guest frame pass over the standard skater rig:
// every accepted pass publishes and records one anchor, a refused anchor
// skips the rest of the pass, and a ragdoll that ends far away is a hard
// respawn that builds the anchor again from a cleared lock.

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "capture/guest/guarded_guest_read.h"
#include "fake_host.h"
#include "guest_matrices.h"
#include "qel_test/guest_address_space.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "skater_rig.h"
#include "vr/body/board_ownership.h"
#include "vr/body/body_anchor.h"
#include "vr/body/body_settings.h"
#include "vr/body/body_state.h"
#include "vr/body/guest_pass.h"
#include "vr/body/render_stream_state.h"

namespace sorvane::vr::body_ik {
namespace {

using test::SkaterRig;

constexpr std::uint32_t kWorldOffset = 352;
constexpr std::int64_t kMs = 1'000'000;

Matrix Translation(float x, float y, float z) {
  Matrix m = kIdentityMatrix;
  m.m[12] = x;
  m.m[13] = y;
  m.m[14] = z;
  return m;
}

class BodyAnchorPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    native_scene::InstallGuardedReadHandler();
    ResetBodyStateForTesting();
    rig_.AddStandardSkater();
    rig_.Finish();
    rig_.WritePalette(std::vector<Matrix>(131, kIdentityMatrix));
    PlaceOwner(10.0f, 0.0f, -20.0f);
    host_.snapshot.headValid = true;
    host_.snapshot.gameCameraFresh = true;
    StreamState().scene_ready.store(true);
  }
  void TearDown() override {
    ResetBodyStateForTesting();
    native_scene::UninstallGuardedReadHandler();
  }

  void PlaceOwner(float x, float y, float z) {
    test::WriteGuestMatrix(guest_, SkaterRig::kOwner + kWorldOffset, Translation(x, y, z));
  }
  BoneTransformPatchList Pass() {
    host_.AdvanceNs(16 * kMs);
    const BoneTransformPatchList list =
        BeginBoneTransforms(guest_.base(), rig_.instances(), rig_.count(), SkaterRig::kPalette,
                            rig_.source_tables(), SkaterRig::kOwner);
    patched_ += list.count;
    return list;
  }
  std::size_t Published() {
    auto lock = host_.Lock();
    return host_.body_anchors.size();
  }
  static std::size_t HistorySize() {
    std::lock_guard lock(AnchorHistoryMutex());
    return AnchorHistory().samples.size();
  }

  test::FakeHost host_;
  qel::test::GuestAddressSpace guest_;
  SkaterRig rig_{guest_};
  std::uint64_t patched_ = 0;
};

TEST_F(BodyAnchorPassTest, AcceptedPassesPublishOneAnchorEachAndARefusedOneSkipsTheRest) {
  qel::test::ScopedScalar<bool> guest_owned(FLAGS_sorvane_vr_render_owned_upper_body_storage_(),
                                            false);
  const GuestPassCounters& c = GuestCounters();
  Pass();  // the first sighting is not accepted yet
  ASSERT_EQ(c.selection_fail, 1u);
  for (std::uint64_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    PlaceOwner(10.0f + 0.1f * static_cast<float>(n), 0.0f, -20.0f);
    Pass();
    EXPECT_EQ(c.published, n);
    EXPECT_EQ(Published(), n);
    EXPECT_EQ(HistorySize(), n);
    EXPECT_EQ(c.ik_attempts, n);
    EXPECT_EQ(c.anchor_fail, 0u);
  }
  // The anchor sits on the skater, which moved 0.1 per pass.
  {
    auto lock = host_.Lock();
    const Matrix& a = host_.body_anchors[2];
    const Matrix& b = host_.body_anchors[1];
    EXPECT_NEAR(a.m[12] - b.m[12], 0.1f, 1e-4f);
    EXPECT_NEAR(a.m[14] - b.m[14], 0.0f, 1e-4f);
  }

  // A jump of 30 units within a quarter second: refused, and steps 22 to
  // 25 do not run; the patched bones and the diagnostics still do.
  PlaceOwner(40.3f, 0.0f, -20.0f);
  Pass();
  EXPECT_EQ(c.anchor_fail, 1u);
  EXPECT_EQ(c.published, 3u);
  EXPECT_EQ(Published(), 3u);
  EXPECT_EQ(HistorySize(), 3u);
  EXPECT_EQ(c.ik_attempts, 3u);
  EXPECT_EQ(c.patched_bones, patched_);
  EXPECT_EQ(c.hooks, 5u);

  // A quarter second after the last accepted anchor the jump is taken.
  host_.AdvanceNs(250 * kMs);
  Pass();
  EXPECT_EQ(c.published, 4u);
  EXPECT_EQ(c.anchor_fail, 1u);
  EXPECT_EQ(c.patched_bones, patched_);
}

TEST_F(BodyAnchorPassTest, ARagdollEndingFarAwayIsAHardRespawn) {
  qel::test::LogCapture log;
  Pass();
  Pass();  // a normal anchor: the ragdoll camera learns the head offset
  ASSERT_EQ(GuestCounters().published, 1u);
  host_.wipeout_guard = true;
  Pass();
  Pass();
  EXPECT_EQ(GuestCounters().published, 3u);
  EXPECT_EQ(log.Count("VRRAGDOLL begin"), 1);

  // The game respawns the skater 5 units away and the guard drops. The lock
  // carries a correction that the rebuild must not keep.
  host_.wipeout_guard = false;
  PlaceOwner(15.0f, 0.0f, -20.0f);
  AnchorLock().correction[0] = 0.3f;
  AnchorLock().deviation_since_ns = 1;
  Pass();
  EXPECT_EQ(GuestCounters().published, 4u);
  EXPECT_EQ(GuestCounters().anchor_fail, 0u);
  EXPECT_EQ(log.Count("VRRAGDOLL hard respawn boundary"), 1);
  EXPECT_EQ(log.Count("VRBODY_ANCHOR reacquire generation=1 reason=wipeout-respawn "
                      "settle_samples=4"),
            1);
  EXPECT_EQ(StreamState().respawn_epoch.load(), 1u);
  const BodyAnchorLock& lock = AnchorLock();
  EXPECT_EQ(lock.correction[0], 0.0f);
  EXPECT_EQ(lock.deviation_since_ns, 0u);
  EXPECT_EQ(lock.last_time_ns, static_cast<std::uint64_t>(host_.now_ns));
  auto host_lock = host_.Lock();
  ASSERT_EQ(host_.respawn_anchors.size(), 1u);
  const Matrix& published = host_.body_anchors.back();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(host_.respawn_anchors[0].m[i], published.m[i]) << i;
  // The rebuilt anchor carries no correction: 5 over from the first one.
  EXPECT_NEAR(published.m[12] - host_.body_anchors[0].m[12], 5.0f, 1e-4f);
  // The recorded history restarted with the new generation.
  EXPECT_EQ(RenderAnchorGeneration().samples_since_advance.load(), 1u);
}

}  // namespace
}  // namespace sorvane::vr::body_ik
