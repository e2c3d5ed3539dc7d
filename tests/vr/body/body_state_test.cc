// The body's one test reset: every record of the folder back to its start,
// each thread's own records included.

#include "vr/body/body_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <unordered_set>

#include "program_thread.h"
#include "scene/board_draw_set.h"
#include "vr/body/board_ownership.h"
#include "vr/body/body.h"
#include "vr/body/body_anchor.h"
#include "vr/body/body_thread_state.h"
#include "vr/body/bone_remap.h"
#include "vr/body/guest/vr_owned_head.h"
#include "vr/body/guest_pass.h"
#include "vr/body/local_skater.h"
#include "vr/body/render_stream_state.h"
#include "vr/body/skater_samples.h"

namespace sorvane::vr::body_ik {
namespace {

// The records are shared by all tests of the program, so the reset runs on both sides: before, to
// drop what others left, and after, to leave nothing behind.
class BodyStateTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetBodyStateForTesting(); }
  void TearDown() override { ResetBodyStateForTesting(); }
};

// Records of several files, each moved off its start and all put back by the
// one reset.
TEST_F(BodyStateTest, OneResetPutsEveryRecordBackToItsStart) {
  // `change` moves a record off its start and `at_start` tells whether it is back. Where a record
  // has a mutex, both functions take it themselves, so they must be called without holding it.
  struct Row {
    const char* name;
    std::function<void()> change;
    std::function<bool()> at_start;
  };
  // A change must pick a value other than the start value, and that is not zero everywhere: the
  // owner serial starts at 1 and the settle samples at 6, hence the 7 and the 2.
  const Row rows[] = {
      {"guest pass counters", [] { GuestCounters().hooks.store(5); },
       [] { return GuestCounters().hooks.load() == 0; }},
      {"render streams", [] { StreamState().respawn_epoch.store(3); },
       [] { return StreamState().respawn_epoch.load() == 0; }},
      {"local skater",
       [] {
         std::lock_guard lock(LocalSkaterMutex());
         LocalSkater().confirmed = 0x1234;
       },
       [] {
         std::lock_guard lock(LocalSkaterMutex());
         return LocalSkater().confirmed == 0;
       }},
      {"board ownership",
       [] {
         std::lock_guard lock(BoardOwnershipMutex());
         BoardOwnership().owner_serial = 7;
       },
       [] {
         std::lock_guard lock(BoardOwnershipMutex());
         return BoardOwnership().owner_serial == 1;
       }},
      {"render anchor generation", [] { RenderAnchorGeneration().settle_samples.store(2); },
       [] { return RenderAnchorGeneration().settle_samples.load() == 6; }},
      {"anchor history",
       [] {
         std::lock_guard lock(AnchorHistoryMutex());
         // Two fields are moved, and the row counts as reset only if both the sample list and the
         // entity are back.
         AnchorHistory().samples.emplace_back();
         AnchorHistory().entity = 0x1234;
       },
       [] {
         std::lock_guard lock(AnchorHistoryMutex());
         return AnchorHistory().samples.empty() && AnchorHistory().entity == 0;
       }},
      {"render calibrations", [] { Calibrations().stale_startup_carrier = true; },
       [] { return !Calibrations().stale_startup_carrier; }},
      {"persistent head", [] { PersistentHeadState().capture_valid = true; },
       [] { return !PersistentHeadState().capture_valid; }},
      {"skater samples",
       [] {
         std::lock_guard lock(SampleMutex());
         SampleStore().layout_key = 9;
       },
       [] {
         std::lock_guard lock(SampleMutex());
         return SampleStore().layout_key == 0;
       }},
      {"published sample maps",
       [] {
         // Two empty maps and a single source are enough, because the row looks only at whether
         // 0x5000 is known as a sample source.
         HeadSlotMaskMap masks;
         BoneRemapMap remaps;
         SampleSourceSet sources{0x5000};
         PublishSampleMaps(masks, remaps, sources);
       },
       [] { return !IsSkaterSampleSource(0x5000); }},
      {"board draw set", [] { native_scene::PublishBoardDrawSet({42}); },
       [] {
         std::unordered_set<std::uint64_t> keys;
         native_scene::CopyBoardDrawSet(keys);
         return keys.empty();
       }},
  };
  // All records are changed before the first is checked, so one reset has to deal with all of them
  // at once.
  for (const Row& row : rows) row.change();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Shows that the change took hold. Without this, a change that did nothing would let the check
    // after the reset pass for no reason.
    EXPECT_FALSE(row.at_start());
  }
  // The address is taken before the reset and compared afterwards, so replacing the record by a
  // new object would fail even with correct values.
  RenderStreamState* const streams = &StreamState();
  ResetBodyStateForTesting();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(row.at_start());
  }
  // Rebuilt in place: what callers hold stays valid.
  EXPECT_EQ(&StreamState(), streams);
}

// The body state a render thread keeps for itself starts afresh after a reset
// made on the test's thread.
TEST_F(BodyStateTest, TheResetStartsEachThreadsBodyStateAfresh) {
  // One thread serves all three runs, because the record belongs to the thread: a new thread for
  // each run would start afresh without any reset.
  road::ProgramThread render;
  render.Run([] { ThreadBodyState().frame.active = true; });
  bool active = false;
  render.Run([&] { active = ThreadBodyState().frame.active; });
  EXPECT_TRUE(active) << "kept between frames";
  // Read on the test's own thread, where nothing set the flag.
  EXPECT_FALSE(ThreadBodyState().frame.active) << "each thread has its own";

  ResetBodyStateForTesting();
  // The reset was called on the test's thread, but the value is read on the render thread, whose
  // record has to notice it.
  render.Run([&] { active = ThreadBodyState().frame.active; });
  EXPECT_FALSE(active);
}

}  // namespace
}  // namespace sorvane::vr::body_ik
