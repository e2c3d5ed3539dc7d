// Begin of the render-owned upper body: its gates, the fresh-anchor wait,
// the three change detections (respawn, posture, XR origin), the handoff
// copy, and the rebind requests it carries out first, also against a guest
// thread that queues them while frames run.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>

#include "render_body_fixture.h"
#include "scene/frame/frame_scene.h"
#include "vr/body/board/riding_board_frame.h"
#include "vr/body/board_ownership.h"
#include "vr/body/body.h"
#include "vr/body/body_settings.h"
#include "vr/body/body_thread_state.h"
#include "vr/body/guest/guest_handoff.h"
#include "vr/body/local_skater.h"
#include "vr/body/render/render_frame.h"
#include "vr/body/render_stream_state.h"

namespace sorvane::vr::body_ik {
namespace {

using test::kOtherSkater;
using test::kSkater;
using test::SameMatrix;
using test::Translation;

// Both profile strings are compared with the logged text, numbers included, so a change to an
// offset or to the wording of the log line must be made here too.
constexpr const char* kSeatedOff =
    "VRSEATED posture profile applied enabled=false chest_down=0.300m chest_back=0.120m; "
    "carrier/XR origin preserved";
constexpr const char* kSeatedOn =
    "VRSEATED posture profile applied enabled=true chest_down=0.140m chest_back=0.080m; "
    "carrier/XR origin preserved";

// The live and retained follow, carrier and arm records of `entity`.
void Calibrate(std::uint32_t entity) {
  // Live and saved records all start valid under one entity, so a flag or entity that differs
  // afterwards was changed by the code under test.
  RenderCalibrations& c = Calibrations();
  c.torso.entity = c.saved_torso.entity = entity;
  c.torso.valid = c.saved_torso.valid = true;
  c.head.entity = c.saved_head.entity = entity;
  c.head.valid = c.saved_head.valid = true;
  c.carrier.entity = c.saved_carrier.entity = entity;
  c.carrier.valid = c.saved_carrier.valid = true;
  // The head part of the carrier has its own flag. An XR origin change clears it while the live
  // carrier around it stays valid.
  c.carrier.head.valid = c.saved_carrier.head.valid = true;
  for (int side = 0; side < 2; ++side) {
    c.hand[side].entity = c.saved_hand[side].entity = entity;
    c.hand[side].valid = c.saved_hand[side].valid = true;
    c.hand[side].controller = c.saved_hand[side].controller = side;
  }
}

using RenderBeginTest = test::RenderBodyTest;

TEST_F(RenderBeginTest, GatesEndTheFrameNativeAndOnFootNeedsAFoundSkater) {
  const struct {
    bool found, on_foot;
    bool expected_on_foot;
  } classifications[] = {{false, true, false}, {true, true, true}, {true, false, false}};
  // On-foot holds only when the skater was found and reported on foot: the first row asks for
  // on-foot without a found skater and gets false. That row still expects an active frame, so a
  // skater that is not found does not end the frame.
  for (const auto& row : classifications) {
    SCOPED_TRACE(row.found);
    ASSERT_TRUE(Begin(row.found, row.on_foot));
    EXPECT_EQ(Frame().on_foot, row.expected_on_foot);
    EXPECT_TRUE(Frame().active);
    EXPECT_EQ(Frame().local_entity, kSkater);
    EXPECT_TRUE(SameMatrix(Frame().anchor, Translation(0.0f, 1.6f, 0.0f)));
  }

  // Each gate alone; the frame before it was active, so each must clear it.
  struct Gate {
    const char* name;
    // Plain function pointers are enough because the lambdas capture nothing; they reach their
    // state through the fake host or through the global accessors.
    void (*close)(test::FakeHost&);
    void (*open)(test::FakeHost&);
  };
  const Gate gates[] = {
      {"wipeout guard", [](test::FakeHost& f) { f.wipeout_guard = true; },
       [](test::FakeHost& f) { f.wipeout_guard = false; }},
      {"stream not ready", [](test::FakeHost&) { StreamState().scene_ready.store(false); },
       [](test::FakeHost&) { StreamState().scene_ready.store(true); }},
      {"render-owned body off",
       [](test::FakeHost&) { FLAGS_sorvane_vr_render_owned_upper_body_storage_().store(false); },
       [](test::FakeHost&) { FLAGS_sorvane_vr_render_owned_upper_body_storage_().store(true); }},
      {"body IK off", [](test::FakeHost&) { FLAGS_sorvane_vr_body_ik_storage_().store(false); },
       [](test::FakeHost&) { FLAGS_sorvane_vr_body_ik_storage_().store(true); }},
      {"first-person body off",
       [](test::FakeHost&) { FLAGS_sorvane_vr_first_person_body_storage_().store(false); },
       [](test::FakeHost&) { FLAGS_sorvane_vr_first_person_body_storage_().store(true); }},
      {"head not tracked", [](test::FakeHost& f) { f.snapshot.headValid = false; },
       [](test::FakeHost& f) { f.snapshot.headValid = true; }},
      {"handoff not captured",
       [](test::FakeHost&) {
         // The lock lasts only for this lambda, so the mutex is free again before the test calls
         // Begin.
         std::lock_guard lock(HandoffMutex());
         GuestHandoff().anchor_captured = false;
       },
       [](test::FakeHost&) { test::PutHandoff(kSkater); }},
  };
  for (const Gate& gate : gates) {
    SCOPED_TRACE(gate.name);
    // Besides making the frame active, this shows that the previous row's open step fully undid
    // its close step. A gate that stayed shut would stop the test here.
    ASSERT_TRUE(Begin());
    gate.close(fake_);
    EXPECT_FALSE(Begin());
    EXPECT_FALSE(Frame().active);
    gate.open(fake_);
  }
  // The last row has no following iteration to check its open step, so that is done here.
  EXPECT_TRUE(Begin());
}

TEST_F(RenderBeginTest, WaitsForAFreshAnchorOfANewGenerationAndLogsAtMostEvery250Ms) {
  // Generation 0: no wait.
  ASSERT_TRUE(Begin());
  // The reset moves the presentation on to generation 1, which starts the wait. The handoff is put
  // back afterwards, so that the anchor is the one thing still missing.
  ResetRenderOwnedBodyPresentation();
  test::PutHandoff(kSkater);
  log_.Clear();
  // The calls fall at 0, 100, 200 and 250 ms after the reset. The first logs at once, the next two
  // are inside the interval, and the last logs because exactly 250 ms have passed since the first.
  const struct {
    std::int64_t advance_ms;
    bool logs;
  } calls[] = {{0, true}, {100, false}, {100, false}, {50, true}};
  for (const auto& call : calls) {
    SCOPED_TRACE(call.advance_ms);
    fake_.AdvanceNs(call.advance_ms * 1'000'000);
    const int before = log_.Count("VRBODY_PRESENTATION waiting fresh render anchor generation=1");
    EXPECT_FALSE(Begin());
    EXPECT_EQ(log_.Count(spdlog::level::info,
                         "VRBODY_PRESENTATION waiting fresh render anchor generation=1"),
              before + (call.logs ? 1 : 0));
  }
  // The publisher's first anchor of the generation opens the frame.
  RenderAnchorGeneration().fresh_generation.store(1);
  EXPECT_TRUE(Begin());
}

TEST_F(RenderBeginTest, ARespawnIsConsumedOnceEvenUnderTheWipeoutGuard) {
  Calibrate(kSkater);
  BodyThreadState& s = State();
  s.board_frame.entity = kSkater;
  s.board_frame.valid = true;
  s.foot_support[0] = s.foot_support[1] = true;
  s.shoulder_lead.heading_valid = true;
  Calibrations().stale_startup_carrier = true;
  StreamState().respawn_epoch.store(1);
  // With the guard up Begin must return false, yet the checks below expect the reset to be done.
  // The respawn therefore has to be handled ahead of this gate, or it would be held back until the
  // guard drops.
  fake_.wipeout_guard = true;

  EXPECT_FALSE(Begin());
  EXPECT_EQ(
      log_.Count(spdlog::level::warn, "VRBODY_RESPAWN consumed active render-state reset epoch=1"),
      1);
  const RenderCalibrations& c = Calibrations();
  EXPECT_FALSE(c.torso.valid || c.head.valid || c.carrier.valid || c.hand[0].valid ||
               c.hand[1].valid);
  EXPECT_FALSE(c.stale_startup_carrier);
  // A respawn drops only the live records. The saved ones stay valid, unlike after a posture
  // change, which clears the saved torso, head and hands as well.
  EXPECT_TRUE(c.saved_torso.valid && c.saved_head.valid && c.saved_carrier.valid &&
              c.saved_hand[0].valid && c.saved_hand[1].valid);
  EXPECT_EQ(s.board_frame.entity, 0u);
  EXPECT_FALSE(s.board_frame.valid);
  EXPECT_FALSE(s.foot_support[0] || s.foot_support[1]);
  EXPECT_FALSE(s.shoulder_lead.heading_valid);
  {
    std::lock_guard lock(HandoffMutex());
    EXPECT_TRUE(GuestHandoff().valid);
  }

  fake_.wipeout_guard = false;
  // Fresh valid records make a second consumption of epoch 1 visible: it would clear the carrier
  // again. The carrier is the one checked at the end because a posture change leaves it alone,
  // while the torso, head and hands can be dropped for that reason too.
  Calibrate(kSkater);
  EXPECT_TRUE(Begin());
  EXPECT_TRUE(Begin());
  EXPECT_EQ(log_.Count("VRBODY_RESPAWN"), 1);
  EXPECT_TRUE(c.carrier.valid);
}

TEST_F(RenderBeginTest, ThePostureProfileIsAppliedOnTheFirstFrameAndOnEachToggle) {
  // The posture is already off before the first frame, so the line expected next comes from the
  // first application and not from a toggle.
  EXPECT_FALSE(fake_.seated_posture);
  ASSERT_TRUE(Begin());
  EXPECT_EQ(log_.Count(spdlog::level::info, kSeatedOff), 1);
  // Calibrating after the first Begin keeps that first application out of the picture; the torso
  // must then survive a frame with an unchanged posture.
  Calibrate(kSkater);
  ASSERT_TRUE(Begin());
  EXPECT_EQ(log_.Count("VRSEATED"), 1);
  EXPECT_TRUE(Calibrations().torso.valid);

  fake_.seated_posture = true;
  ASSERT_TRUE(Begin());
  // The second frame with the same posture must not log or apply the profile again.
  ASSERT_TRUE(Begin());
  EXPECT_EQ(log_.Count(spdlog::level::info, kSeatedOn), 1);
  const RenderCalibrations& c = Calibrations();
  EXPECT_FALSE(c.torso.valid || c.saved_torso.valid || c.head.valid || c.saved_head.valid);
  EXPECT_FALSE(c.hand[0].valid || c.saved_hand[0].valid || c.hand[1].valid ||
               c.saved_hand[1].valid);
  // The riding carrier is the skater's, not the posture's.
  EXPECT_TRUE(c.carrier.valid && c.carrier.head.valid && c.saved_carrier.valid);

  fake_.seated_posture = false;
  ASSERT_TRUE(Begin());
  // Off was logged on the first frame and again now, on was logged once between them, which gives
  // two off lines and three in total.
  EXPECT_EQ(log_.Count(spdlog::level::info, kSeatedOff), 2);
  EXPECT_EQ(log_.Count("VRSEATED"), 3);
}

TEST_F(RenderBeginTest, AnXrOriginChangeRebuildsOnceAndGenerationZeroNever) {
  ASSERT_TRUE(Begin());  // the posture profile's first reset
  Calibrate(kSkater);
  Calibrations().stale_startup_carrier = true;
  // Generation 0 counts as no origin at all: it must neither log nor touch the calibrations set
  // just above.
  fake_.snapshot.recenterGeneration = 0;
  ASSERT_TRUE(Begin());
  EXPECT_FALSE(log_.Contains("XR origin changed"));
  EXPECT_TRUE(Calibrations().torso.valid);

  fake_.snapshot.recenterGeneration = 5;
  ASSERT_TRUE(Begin());
  // The repeated frame still carries generation 5, which has been recorded as seen by then, so the
  // rebuild line stays at one.
  ASSERT_TRUE(Begin());
  EXPECT_EQ(log_.Count(spdlog::level::info,
                       "Sorvane VR body: XR origin changed to generation 5; rebuilt render "
                       "tracking calibrations"),
            1);
  EXPECT_EQ(StreamState().xr_origin_generation_seen, 5u);
  const RenderCalibrations& c = Calibrations();
  EXPECT_FALSE(c.torso.valid || c.saved_torso.valid || c.head.valid || c.saved_head.valid);
  EXPECT_FALSE(c.hand[0].valid || c.saved_hand[1].valid);
  // The carrier is split here: the saved copy and the head part of the live one are dropped, while
  // the live record itself is kept.
  EXPECT_FALSE(c.saved_carrier.valid);
  EXPECT_FALSE(c.carrier.head.valid);
  EXPECT_FALSE(c.stale_startup_carrier);
  // The live root-to-anchor calibration survives a recentre.
  EXPECT_TRUE(c.carrier.valid);
  EXPECT_EQ(c.carrier.entity, kSkater);
}

TEST_F(RenderBeginTest, TheHandoffIsCopiedByItsFlagsBeforeTheAnchorIsChecked) {
  {
    std::lock_guard lock(HandoffMutex());
    GuestBodyHandoff& h = GuestHandoff();
    h.bone[5] = Translation(0, 1.3f, 0);
    h.bone_valid[5] = true;  // a bone without its point
    h.bone[9] = Translation(0.2f, 1.4f, 0);
    h.bone_valid[9] = true;
    h.bone_point[9][1] = 1.45f;
    h.bone_point_valid[9] = true;
    // The value is set but its flag is not. The frame must show 0.0 for it further down, which
    // proves that the copy goes by the flag and not by the content.
    h.bone_point[13][0] = -0.2f;  // a point whose flag is clear
  }
  ASSERT_TRUE(Begin());
  // This is a reference to the shared frame state, so the checks after the second Begin read the
  // new frame through the same name.
  const BodyFrameState& f = Frame();
  EXPECT_TRUE(f.handoff_valid);
  EXPECT_TRUE(SameMatrix(f.handoff_reference, Translation(0, 1, 0)));
  EXPECT_EQ(f.handoff_point[1], 1.0f);
  EXPECT_TRUE(f.handoff_bone_valid[5]);
  EXPECT_TRUE(SameMatrix(f.handoff_bone[5], Translation(0, 1.3f, 0)));
  EXPECT_FALSE(f.handoff_bone_point_valid[5]);
  EXPECT_TRUE(f.handoff_bone_valid[9] && f.handoff_bone_point_valid[9]);
  EXPECT_EQ(f.handoff_bone_point[9][1], 1.45f);
  EXPECT_FALSE(f.handoff_bone_valid[13] || f.handoff_bone_point_valid[13]);
  EXPECT_EQ(f.handoff_bone_point[13][0], 0.0f);

  Matrix anchor = Translation(0, 1.6f, 0);
  // One NaN element is enough to make the anchor unusable.
  anchor.m[6] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(Begin(true, true, anchor));
  // The rejected frame is inactive but already holds the entity and the handoff copy, so those are
  // filled in before the anchor check. Its anchor is identity: neither the NaN matrix nor the 1.6
  // height of the frame before is left in it.
  EXPECT_FALSE(f.active);
  EXPECT_TRUE(f.handoff_valid);
  EXPECT_EQ(f.local_entity, kSkater);
  EXPECT_TRUE(f.handoff_bone_valid[9]);
  EXPECT_TRUE(SameMatrix(f.anchor, kIdentityMatrix));
}

TEST_F(RenderBeginTest, ARebindQueuedMidFrameShowsFromTheNextBegin) {
  ASSERT_TRUE(Begin());
  Calibrate(kSkater);
  RebindPersistentVrBodyStateToEntity(kSkater, kOtherSkater);
  // The guest side re-keys the handoff at once ...
  {
    std::lock_guard lock(HandoffMutex());
    EXPECT_EQ(GuestHandoff().entity, kOtherSkater);
  }
  // ... the render frame under way keeps its calibrations.
  const RenderCalibrations& c = Calibrations();
  // The request is only queued at this point. The live torso stays valid and the saved one keeps
  // the old entity until the next Begin.
  EXPECT_TRUE(c.torso.valid);
  EXPECT_EQ(c.saved_torso.entity, kSkater);
  EXPECT_FALSE(c.stale_startup_carrier);

  ASSERT_TRUE(Begin());
  EXPECT_EQ(Frame().local_entity, kOtherSkater);
  // Carrying out the rebind drops the live records, while the saved ones stay valid and move to
  // the new entity, with the startup carrier marked stale.
  EXPECT_FALSE(c.torso.valid || c.head.valid || c.carrier.valid || c.hand[0].valid ||
               c.hand[1].valid);
  for (std::uint32_t entity : {c.saved_torso.entity, c.saved_head.entity, c.saved_carrier.entity,
                               c.saved_hand[0].entity, c.saved_hand[1].entity}) {
    EXPECT_EQ(entity, kOtherSkater);
  }
  EXPECT_TRUE(c.saved_torso.valid && c.saved_carrier.valid && c.saved_hand[1].valid);
  EXPECT_TRUE(c.stale_startup_carrier);

  // A retained copy of a third entity, and an invalid one, are not re-keyed.
  Calibrations().saved_head.entity = 0x40090000;
  // A saved record moves only if it is valid and belongs to the entity being left. Going back to
  // the first skater, the torso qualifies and is re-keyed, the head belongs to a third entity, and
  // hand 0 is invalid and so keeps the other skater.
  Calibrations().saved_hand[0].valid = false;
  RebindPersistentVrBodyStateToEntity(kOtherSkater, kSkater);
  ASSERT_TRUE(Begin());
  EXPECT_EQ(c.saved_torso.entity, kSkater);
  EXPECT_EQ(c.saved_head.entity, 0x40090000u);
  EXPECT_EQ(c.saved_hand[0].entity, kOtherSkater);
}

// A guest thread switches the local skater back and forth while the render
// thread runs whole frames over the calibrations: the rebinds reach the
// calibrations only through Begin.
TEST_F(RenderBeginTest, RebindsFromAGuestThreadRunCleanAgainstRenderFrames) {
  // The count must stay even: switch 0 leaves the first skater, switch 1 returns to it, and switch
  // 199 is again a return. The entity checks at the end depend on this.
  constexpr int kSwitches = 200;
  std::atomic<bool> done{false};
  std::thread guest([&] {
    std::uint32_t from = kSkater;
    std::uint32_t to = kOtherSkater;
    for (int i = 0; i < kSwitches; ++i) {
      {
        // As the VR-owned upper body writes it for the new skater.
        std::lock_guard lock(HandoffMutex());
        GuestHandoff().bone_valid[5].store(i % 2 == 0);
      }
      // The handoff lock is released before this call, which re-keys the handoff itself.
      RebindPersistentVrBodyStateToEntity(from, to);
      std::swap(from, to);
    }
    done.store(true);
  });
  native_scene::FrameScene scene;
  int frames = 0;
  // The minimum of ten frames keeps the loop from ending early when the guest thread finishes
  // before the render side has got going.
  while (!done.load() || frames < 10) {
    EXPECT_TRUE(Begin(true, frames % 2 == 0));
    UpdateRenderOwnedBody(scene);
    // What the riding carrier and the follow do later in a frame.
    RenderCalibrations& c = Calibrations();
    // Valid records under the current entity give the next queued rebind something to carry over.
    // They are plain writes without a lock, so a rebind that touched the calibrations from the
    // guest thread would race with them.
    c.carrier.entity = c.saved_carrier.entity = Frame().local_entity;
    c.carrier.valid = c.saved_carrier.valid = true;
    c.torso.valid = true;
    c.stale_startup_carrier = false;
    ++frames;
  }
  // Joining first means that no further request can arrive. The Begin after it then picks up those
  // queued since the last frame of the loop, which is why the queue must be empty at the end.
  guest.join();
  ASSERT_TRUE(Begin());
  // An even number of switches ends on the first skater, carried through.
  EXPECT_EQ(Frame().local_entity, kSkater);
  EXPECT_EQ(Calibrations().saved_carrier.entity, kSkater);
  EXPECT_TRUE(TakeRebindRequests().empty());
}

}  // namespace
}  // namespace sorvane::vr::body_ik
