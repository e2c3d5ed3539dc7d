// Board ownership: the transitions of the seven notifications and the
// trusted restore from each owner state, and the render anchor generation
// advance with the confirmed mount.

#include "vr/body/board_ownership.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_host.h"
#include "qel_test/log_capture.h"
#include "vr/body/body_state.h"

namespace sorvane::vr::body_ik {
namespace {

using test::FakeHost;

constexpr std::uint32_t kSkater = 0x40040000;
// A second skater, used where the trusted relation or the capture must name someone other than the
// owner.
constexpr std::uint32_t kOther = 0x40050000;

// Starting from identity matrices means that no grip built here is all zero, which IsZero relies
// on to tell an emptied grip from a set one.
BoardGrip Grip(float x) {
  BoardGrip grip;
  grip.fill(kIdentityMatrix);
  for (Matrix& m : grip) m.m[12] = x;
  return grip;
}

// Every element must be zero, so a grip reset to identity matrices would fail this check.
bool IsZero(const BoardGrip& grip) {
  return std::all_of(grip.begin(), grip.end(), [](const Matrix& m) {
    return std::all_of(std::begin(m.m), std::end(m.m), [](float v) { return v == 0.0f; });
  });
}

class BoardOwnershipTest : public testing::Test {
 protected:
  void SetUp() override { ResetBodyStateForTesting(); }
  void TearDown() override { ResetBodyStateForTesting(); }
  FakeHost fake_;
};

// Owner states to start from, set under the mutex.
void Loose(BoardOwnershipState& s) { s.capture_entity = kSkater; }
void CarryRequest(BoardOwnershipState& s) {
  Loose(s);
  s.carry_pending = true;
}
// Nothing is held and no carry is pending, so enforcing riding finds nothing to correct.
void CleanRide(BoardOwnershipState& s) {
  Loose(s);
  s.mode = BoardOwnerMode::Ride;
  s.owner_entity = kSkater;
}
// Riding with the board still held is a contradiction that enforcement has to correct, although
// the mode is already Ride.
void HeldRide(BoardOwnershipState& s) {
  CleanRide(s);
  s.held = true;
  s.held_hand = 12;
}
void Carry(BoardOwnershipState& s) {
  Loose(s);
  s.mode = BoardOwnerMode::Carry;
  s.owner_entity = kSkater;
  s.owner_hand = 12;
  s.owner_grip = Grip(0.5f);
  s.owner_grip_valid = true;
}
// Hand 16 and grip 0.25 differ from the 12 and 0.5 of Carry, so a result shows which relation it
// came from. The capture entity is not touched; callers set it to agree or disagree with the
// entity given here.
void Trust(BoardOwnershipState& s, std::uint32_t entity) {
  s.trusted = true;
  s.trusted_grip_valid = true;
  s.trusted_hand = 16;
  s.trusted_entity = entity;
  s.trusted_grip = Grip(0.25f);
}

TEST_F(BoardOwnershipTest, NotificationsMoveTheOwnerStateAsTheTableSays) {
  struct Row {
    const char* name;
    std::function<void(BoardOwnershipState&)> from;
    std::function<void()> event;
    BoardOwnerMode mode;
    bool carry_pending;
    // Added to 1, the serial after a reset: a step of 1 appears as "serial=2" in the log lines.
    std::uint64_t serial_step;
    std::uint64_t carry_epoch;
    const char* line;  // null: nothing logged
  };
  // The function expects the mutex to be held already, so the lambda takes it. The null reason is
  // what makes the log say "unknown".
  const auto restore = [] {
    std::lock_guard lock(BoardOwnershipMutex());
    RestoreTrustedBoardOwnershipLocked(kSkater, 16, Grip(0.75f), nullptr);
  };
  // The serial steps when the owner mode changes, and also for the held ride, where only the hold
  // is corrected. Setting carry_pending alone does not move it: a dismount while loose or carried
  // leaves it at 1. In the log, owner=2 stands for Carry and owner=0 for None.
  const Row rows[] = {
      {"clean ride enforced", CleanRide, EnforceSkateboardRidingOwnership, BoardOwnerMode::Ride,
       false, 0, 0, nullptr},
      {"held ride enforced", HeldRide, EnforceSkateboardRidingOwnership, BoardOwnerMode::Ride,
       false, 1, 0, "VRBOARD ownership_corrected mode=RIDE entity=40040000 serial=2"},
      {"carry request enforced", CarryRequest, EnforceSkateboardRidingOwnership,
       BoardOwnerMode::Ride, false, 1, 0, "ownership_corrected mode=RIDE"},
      {"dismount while loose", Loose, NotifyConfirmedRidingDismount, BoardOwnerMode::None, true, 0,
       0, nullptr},
      {"dismount while carried", Carry, NotifyConfirmedRidingDismount, BoardOwnerMode::Carry, true,
       0, 0, nullptr},
      {"dismount while riding", CleanRide, NotifyConfirmedRidingDismount, BoardOwnerMode::None,
       true, 1, 0, "riding ownership released owner_serial=2"},
      {"scripted while carried", Carry, RequestScriptedBoardCarryReacquire, BoardOwnerMode::Carry,
       false, 0, 0, nullptr},
      {"scripted while riding", CleanRide, RequestScriptedBoardCarryReacquire,
       BoardOwnerMode::None, true, 1, 0,
       "ownership_corrected mode=CARRY_REQUEST source=scripted entity=40040000 serial=2"},
      {"scripted while loose", Loose, RequestScriptedBoardCarryReacquire, BoardOwnerMode::None,
       true, 0, 0,
       "VRSCRIPTED_CARRY reacquire requested entity=40040000 trusted=false relation=false "
       "hand=-1 persistent=1"},
      {"trusted of another skater", [](BoardOwnershipState& s) { Loose(s), Trust(s, kOther); },
       RequestTrustedBoardCarryReacquire, BoardOwnerMode::None, false, 0, 0, nullptr},
      {"trusted without a capture entity",
       [](BoardOwnershipState& s) {
         Trust(s, kOther);
         // With no capture entity there is nothing for the trusted skater to disagree with, so the
         // request goes through, whereas a capture for kSkater blocks the same relation in the row
         // above.
         s.capture_entity = 0;
       },
       RequestTrustedBoardCarryReacquire, BoardOwnerMode::None, true, 0, 0,
       "VRBOARD trusted carry reacquire requested entity=00000000 hand=16 persistent=1"},
      {"trusted while riding", [](BoardOwnershipState& s) { CleanRide(s), Trust(s, kSkater); },
       RequestTrustedBoardCarryReacquire, BoardOwnerMode::None, true, 1, 0,
       "source=trusted entity=40040000 serial=2"},
      {"trusted without a grip",
       [](BoardOwnershipState& s) {
         Loose(s), Trust(s, kSkater);
         // Everything else about the relation is valid, so the missing grip alone must stop the
         // request.
         s.trusted_grip_valid = false;
       },
       RequestTrustedBoardCarryReacquire, BoardOwnerMode::None, false, 0, 0, nullptr},
      {"gate opened twice", Carry,
       [] {
         // The second call changes nothing, so the epoch must end at 1 and the line must be logged
         // once, not twice.
         SetSkateboardCarryAllowed(true);
         SetSkateboardCarryAllowed(true);
       },
       BoardOwnerMode::Carry, false, 0, 1,
       "VRBOARD carry_gate: allowed=true epoch=1 owner=2 owner_serial=1"},
      {"gate left closed", Loose, [] { SetSkateboardCarryAllowed(false); }, BoardOwnerMode::None,
       false, 0, 0, nullptr},
      {"explicit loose while carried", Carry, NotifyExplicitBoardLoose, BoardOwnerMode::None,
       false, 1, 1, "VRBOARD explicit loose/drop: owner=0 epoch=1 owner_serial=2"},
      {"restore while riding", CleanRide, restore, BoardOwnerMode::Carry, false, 1, 0,
       "VRBOARD ownership_restore reason=unknown entity=40040000 hand=16 serial=2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResetBodyStateForTesting();
    {
      // The scope must close before the event runs, since the restore lambda takes this mutex
      // itself.
      std::lock_guard lock(BoardOwnershipMutex());
      row.from(BoardOwnership());
    }
    qel::test::LogCapture log;
    row.event();
    std::lock_guard lock(BoardOwnershipMutex());
    const BoardOwnershipState& s = BoardOwnership();
    EXPECT_EQ(s.mode.load(), row.mode);
    EXPECT_EQ(s.carry_pending, row.carry_pending);
    EXPECT_EQ(s.owner_serial, 1 + row.serial_step);
    EXPECT_EQ(s.carry_epoch, row.carry_epoch);
    if (row.line) {
      EXPECT_EQ(log.Count(row.line), 1);
    } else {
      // A row without a line demands complete silence, so a notification that changes nothing may
      // not log anything at all.
      EXPECT_TRUE(log.lines().empty());
    }
  }
}

TEST_F(BoardOwnershipTest, CorrectionsDropTheHoldAndLooseEmptiesTheOwner) {
  {
    std::lock_guard lock(BoardOwnershipMutex());
    HeldRide(BoardOwnership());
    // The ride still names kSkater as its owner, so the correction has to take the owner from the
    // capture and not keep the old one.
    BoardOwnership().capture_entity = kOther;
  }
  EnforceSkateboardRidingOwnership();
  {
    std::lock_guard lock(BoardOwnershipMutex());
    const BoardOwnershipState& s = BoardOwnership();
    EXPECT_EQ(s.owner_entity, kOther);
    EXPECT_FALSE(s.held);
    EXPECT_EQ(s.held_hand, -1);
    // The next starting state is loaded under the same lock, after the checks on the first
    // transition are done.
    Carry(BoardOwnership());
  }
  NotifyExplicitBoardLoose();
  std::lock_guard lock(BoardOwnershipMutex());
  const BoardOwnershipState& s = BoardOwnership();
  EXPECT_EQ(s.owner_entity, 0u);
  EXPECT_EQ(s.owner_hand.load(), -1);
  EXPECT_FALSE(s.owner_grip_valid.load());
  EXPECT_TRUE(IsZero(s.owner_grip));
  // The clock has not been advanced, so the loose period must end exactly 350 ms after the fake
  // host's start time.
  EXPECT_EQ(s.loose_until_ns, static_cast<std::uint64_t>(FakeHost::kStartNs + 350'000'000));
}

TEST_F(BoardOwnershipTest, AdvanceClampsTheSettleCountAndResetsItsCompanions) {
  struct Row {
    const char* reason;
    std::uint32_t requested;
    std::uint32_t settle;
    const char* line;
  };
  // Requested counts are clamped to 2 through 12: 0 and 1 become 2, 3 stays 3, and 40 becomes 12.
  // A null or empty reason is logged as "unknown". State is not reset between rows, so the
  // generations run on from 1 to 5.
  const Row rows[] = {
      {"a", 0, 2, "VRBODY_ANCHOR reacquire generation=1 reason=a settle_samples=2"},
      {"b", 1, 2, "generation=2 reason=b settle_samples=2"},
      {"c", 3, 3, "generation=3 reason=c settle_samples=3"},
      {nullptr, 40, 12, "generation=4 reason=unknown settle_samples=12"},
      {"", 12, 12, "generation=5 reason=unknown settle_samples=12"},
  };
  RenderAnchorGenerationState& g = RenderAnchorGeneration();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    const std::uint64_t before = g.generation.load();
    // Both companions are given old values so that the zeros checked below show a reset. In the
    // first row before is 0, so there only the sample count proves it.
    g.fresh_generation = before;
    g.samples_since_advance = 9;
    qel::test::LogCapture log;
    AdvanceRenderAnchorGenerationForReacquire(row.reason, row.requested);
    EXPECT_EQ(g.generation.load(), before + 1);
    EXPECT_EQ(g.settle_samples.load(), row.settle);
    EXPECT_EQ(g.fresh_generation.load(), 0u);
    EXPECT_EQ(g.samples_since_advance.load(), 0u);
    EXPECT_EQ(log.Count(row.line), 1);
  }
}

TEST_F(BoardOwnershipTest, MountRidesForTheCapturedSkaterAndReacquiresTheAnchor) {
  {
    std::lock_guard lock(BoardOwnershipMutex());
    Carry(BoardOwnership());
    // Owner and capture disagree on purpose: the mount must hand the ride to the captured skater
    // and drop the carrying hand, the pending request and the hold together.
    BoardOwnership().capture_entity = kOther;
    BoardOwnership().carry_pending = true;
    BoardOwnership().held = true;
  }
  qel::test::LogCapture log;
  NotifyConfirmedRidingMount();
  {
    std::lock_guard lock(BoardOwnershipMutex());
    const BoardOwnershipState& s = BoardOwnership();
    EXPECT_EQ(s.mode.load(), BoardOwnerMode::Ride);
    EXPECT_EQ(s.owner_entity, kOther);
    EXPECT_EQ(s.owner_hand.load(), -1);
    EXPECT_FALSE(s.owner_grip_valid.load());
    // Several fields are corrected, but the mount counts as one change of owner, so the serial
    // moves by a single step.
    EXPECT_EQ(s.owner_serial, 2u);
    EXPECT_FALSE(s.carry_pending);
    EXPECT_FALSE(s.held);
  }
  EXPECT_EQ(log.Count("VRBODY_MOUNT confirmed; fresh active carrier/HMD-square torso pending; "
                      "walking hand+wrist basis preserved"),
            1);
  EXPECT_EQ(log.Count("VRBODY_ANCHOR reacquire generation=1 reason=confirmed-riding-mount "
                      "settle_samples=3"),
            1);
  EXPECT_EQ(RenderAnchorGeneration().generation.load(), 1u);
  // The call list belongs to the fake host and is read under its lock. The anchor must be
  // invalidated once per mount.
  auto hold = fake_.Lock();
  EXPECT_EQ(std::count(fake_.calls.begin(), fake_.calls.end(),
                       "invalidate_first_person_body_anchor_for_reacquire"),
            1);
}

TEST_F(BoardOwnershipTest, GateWithholdsANewGenerationUntilItSettles) {
  // Starting from 7 shows that the gate writes its outputs: before any advance it reports
  // generation 0 and lets the anchor through.
  std::uint64_t generation = 7;
  std::uint32_t samples = 7;
  EXPECT_EQ(PassRenderAnchorGenerationGate(&generation, &samples), RenderAnchorGate::Publish);
  EXPECT_EQ(generation, 0u);
  CountRenderAnchorSettleSample();  // no advance yet: not counted
  EXPECT_EQ(RenderAnchorGeneration().samples_since_advance.load(), 0u);

  // With a settle count of 3, samples one and two are withheld and the third opens the gate.
  AdvanceRenderAnchorGenerationForReacquire("t", 3);
  for (int i = 0; i < 2; ++i) {
    CountRenderAnchorSettleSample();
    EXPECT_EQ(PassRenderAnchorGenerationGate(nullptr, nullptr), RenderAnchorGate::Withhold) << i;
  }
  CountRenderAnchorSettleSample();
  EXPECT_EQ(PassRenderAnchorGenerationGate(&generation, &samples), RenderAnchorGate::Fresh);
  EXPECT_EQ(generation, 1u);
  EXPECT_EQ(samples, 3u);
  // Fresh is reported once for each generation. Later passes return Publish, which keeps a caller
  // from treating the same reacquire as new again.
  EXPECT_EQ(PassRenderAnchorGenerationGate(nullptr, nullptr), RenderAnchorGate::Publish);
  CountRenderAnchorSettleSample();  // fresh: no longer counted
  EXPECT_EQ(RenderAnchorGeneration().samples_since_advance.load(), 3u);

  AdvanceRenderAnchorGenerationForReacquire("t", 2);
  // The gate is not called in between, so the generation never turns fresh and all 40 samples are
  // offered for counting; the counter must stop at its cap.
  for (int i = 0; i < 40; ++i) CountRenderAnchorSettleSample();
  EXPECT_EQ(RenderAnchorGeneration().samples_since_advance.load(), kMaxSettleCount);
}

// Advances on one thread against anchor samples counted on another and the
// publisher's gate on a third: every generation passes the gate once, and
// only with its own settle count reached, never with the count or settle
// value left from the generation before.
TEST_F(BoardOwnershipTest, GenerationsSettleOnTheirOwnCountsAcrossThreads) {
  constexpr std::uint32_t kAdvances = 200;
  // Generations start at 1, so the vector has one extra element and index 0 stays unused.
  std::vector<std::uint32_t> settle_of(kAdvances + 1, 0);
  // Odd generations need 12 samples and even ones 2. A count of 12 left over would open an even
  // generation at once, and a settle value of 2 left over would open an odd one too early, so
  // either mix-up shows in the recorded samples.
  for (std::uint32_t g = 1; g <= kAdvances; ++g) settle_of[g] = g % 2 ? 12 : 2;
  std::atomic<bool> done{false};
  // Only the gate thread appends, and the main thread reads after joining it, so the vector needs
  // no lock.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> passes;
  qel::test::LogCapture log;

  std::thread counter([&] {
    while (!done.load(std::memory_order_acquire)) {
      CountRenderAnchorSettleSample();
      std::this_thread::yield();
    }
  });
  std::thread gate([&] {
    while (!done.load(std::memory_order_acquire)) {
      std::uint64_t generation = 0;
      std::uint32_t samples = 0;
      if (PassRenderAnchorGenerationGate(&generation, &samples) == RenderAnchorGate::Fresh) {
        passes.emplace_back(generation, samples);
      }
      std::this_thread::yield();
    }
  });
  RenderAnchorGenerationState& g = RenderAnchorGeneration();
  for (std::uint32_t n = 1; n <= kAdvances; ++n) {
    // The wait that follows holds back the next advance until this generation is fresh. Without it
    // a generation could be replaced before passing the gate, and fewer than 200 passes would be
    // recorded.
    AdvanceRenderAnchorGenerationForReacquire("threads", settle_of[n]);
    while (g.fresh_generation.load(std::memory_order_acquire) != n) std::this_thread::yield();
  }
  // The last generation is already fresh here. The gate thread may still be recording it, but it
  // finishes that round before it sees the flag, and the join waits for it.
  done.store(true, std::memory_order_release);
  counter.join();
  gate.join();

  // The size is asserted first because the loop indexes passes up to kAdvances.
  ASSERT_EQ(passes.size(), kAdvances);
  for (std::uint32_t i = 0; i < kAdvances; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(passes[i].first, i + 1);
    // At least, not equal: the counter can add more samples between the count being reached and
    // the gate reading it.
    EXPECT_GE(passes[i].second, settle_of[i + 1]);
  }
}

}  // namespace
}  // namespace sorvane::vr::body_ik
