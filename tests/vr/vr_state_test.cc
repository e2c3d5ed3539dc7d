// The bridge's one test reset: every record of the folder back to its start,
// each thread's own records included.

#include "vr/vr_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "body/program_thread.h"
#include "vr/board_return.h"
#include "vr/touch_input.h"
#include "vr/vr_shared_state.h"
#include "vr/vr_state_owner.h"

namespace sorvane::vr {
namespace {

struct Marker {
  int value = 0;
};
int& Mark() { return ThreadRecord<VrState, Marker>().value; }

class VrStateTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetVrStateForTesting(); }
  void TearDown() override { ResetVrStateForTesting(); }
};

// Records of several files, each moved off its start and all put back by the
// one reset.
TEST_F(VrStateTest, OneResetPutsEveryRecordBackToItsStart) {
  struct Row {
    const char* name;
    std::function<void()> change;
    std::function<bool()> at_start;
  };
  const Row rows[] = {
      {"tracking record",
       [] {
         std::lock_guard lock(BridgeMutex());
         Tracking().head_valid = true;
         Tracking().tracking_sequence = 9;
       },
       [] {
         std::lock_guard lock(BridgeMutex());
         return !Tracking().head_valid && Tracking().tracking_sequence == 0;
       }},
      {"gameplay flags", [] { Gameplay().seated_posture.store(true); },
       [] { return !IsSeatedPostureEnabled(); }},
      {"heading",
       [] {
         std::lock_guard lock(HeadingLock());
         Heading().seeded = true;
       },
       [] {
         std::lock_guard lock(HeadingLock());
         return !Heading().seeded;
       }},
      {"touch input", [] { TouchInput().menuHeld = true; }, [] { return !TouchInput().menuHeld; }},
      {"board-return window", [] { native_scene::ArmBoardReturn(true); },
       [] {
         const native_scene::BoardReturnWindow w = native_scene::SnapshotBoardReturn();
         return !w.armed && !w.explicit_return && w.hard_deadline_ns == 0;
       }},
      {"pad releases", [] { ReleaseGamepad(); }, [] { return GamepadReleaseCount() == 0; }},
  };
  for (const Row& row : rows) row.change();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(row.at_start());
  }
  TrackingState* const tracking = &Tracking();
  ResetVrStateForTesting();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(row.at_start());
  }
  // Rebuilt in place: what callers hold stays valid.
  EXPECT_EQ(&Tracking(), tracking);
}

// A thread's own record, changed on that thread, starts afresh there after a
// reset made on another; the resetting thread's own does too.
TEST_F(VrStateTest, TheResetStartsEveryThreadsOwnRecordAfresh) {
  body_ik::road::ProgramThread frames;
  frames.Run([] { Mark() = 7; });
  Mark() = 3;
  int seen = -1;
  frames.Run([&] { seen = Mark(); });
  EXPECT_EQ(seen, 7) << "kept between uses";
  EXPECT_EQ(Mark(), 3) << "each thread has its own";

  ResetVrStateForTesting();
  frames.Run([&] { seen = Mark(); });
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(Mark(), 0);
}

}  // namespace
}  // namespace sorvane::vr
