// The flags and epochs the render side and the guest side exchange.

#include "vr/body/body_state.h"
#include "vr/body/render_stream_state.h"
#include "vr/body/render/render_frame.h"

#include <gtest/gtest.h>

#include "vr/body/body.h"

namespace sorvane::vr::body_ik {
namespace {

// Sets render flags and epochs through the setters and the shared record, reads them back from the
// other side, and checks that a reset clears those still set.
TEST(RenderStreamState, SettersAndEpochsReachTheSharedRecordAndResetClearsIt) {
  ResetBodyStateForTesting();
  RenderStreamState& s = StreamState();
  SetRenderOwnedSceneReady(true);
  SetLocalSkaterSelectionSwitchAllowed(true);
  EXPECT_TRUE(s.scene_ready);
  EXPECT_TRUE(s.selection_switch_allowed);
  SetRenderOwnedSceneReady(false);
  EXPECT_FALSE(s.scene_ready);
  EXPECT_TRUE(s.selection_switch_allowed);

  s.conflict_epoch.fetch_add(3);
  s.return_epoch.fetch_add(2);
  EXPECT_EQ(GetLocalSkaterConflictEpoch(), 3u);
  EXPECT_EQ(GetLocalSkaterReturnEpoch(), 2u);

  s.respawn_epoch.store(7);
  s.xr_origin_generation_seen.store(9);
  // `s` was bound before this reset and is read after it, so the reset has to clear the record in
  // place rather than replace it.
  ResetBodyStateForTesting();
  EXPECT_FALSE(s.selection_switch_allowed);
  EXPECT_EQ(GetLocalSkaterConflictEpoch(), 0u);
  EXPECT_EQ(GetLocalSkaterReturnEpoch(), 0u);
  EXPECT_EQ(s.respawn_epoch, 0u);
  EXPECT_EQ(s.xr_origin_generation_seen, 0u);
}

}  // namespace
}  // namespace sorvane::vr::body_ik
