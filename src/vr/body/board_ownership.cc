// Board ownership: the seven notifications of the on-foot detector, the
// trusted restore and the render anchor generation.

#include "vr/body/board_ownership.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "qel/core/logging.h"
#include "vr/body/board_mappings.h"
#include "vr/body/body_anchor.h"
#include "vr/body/body_state_owner.h"
#include "vr/body/body_thread_state.h"
#include "vr/body/host_calls.h"

namespace sorvane::vr::body_ik {

namespace {

// An empty text counts as missing, like a null pointer. The pointer is tested first, so a null one
// is not read through.
const char* OrUnknown(const char* reason) { return reason && *reason ? reason : "unknown"; }

// The owner mode as a number for the log lines: 0 for None, 1 for Ride, 2 for Carry. A relaxed
// load is enough because the caller holds the ownership mutex, under which the mode is written.
unsigned ModeNumber(const BoardOwnershipState& s) {
  return static_cast<unsigned>(s.mode.load(std::memory_order_relaxed));
}

// Clears the flag and the hand together, since the ride check in EnforceSkateboardRidingOwnership
// tests both. The old `held_grip` stays behind, so it means something only while `held` is true.
void DropHeld(BoardOwnershipState& s) {
  s.held = false;
  s.held_hand = -1;
}

// The release of a riding ownership; the owner entity and grips stay.
void ReleaseRide(BoardOwnershipState& s) {
  s.mode.store(BoardOwnerMode::None, std::memory_order_relaxed);
  s.owner_hand.store(-1, std::memory_order_relaxed);
  s.owner_grip_valid.store(false, std::memory_order_relaxed);
  // The serial steps with each change of owner made here, so two owner records with the same
  // fields can still be told apart.
  ++s.owner_serial;
  DropHeld(s);
}

// Gives the board to the skater of the latest capture, which is 0 when nothing has been captured.
// A ride has no holding hand, so the hand becomes -1 and the grip is marked invalid, though its
// old poses stay in `owner_grip`. The caller holds the ownership mutex.
void TakeRide(BoardOwnershipState& s) {
  s.mode.store(BoardOwnerMode::Ride, std::memory_order_relaxed);
  s.owner_entity = s.capture_entity;
  s.owner_hand.store(-1, std::memory_order_relaxed);
  s.owner_grip_valid.store(false, std::memory_order_relaxed);
  ++s.owner_serial;
  DropHeld(s);
}

// Carry mode alone is not enough: without a valid grip the board has no usable pose in the hand,
// and both reacquire requests may still go ahead.
bool IsCarried(const BoardOwnershipState& s) {
  return s.mode.load(std::memory_order_relaxed) == BoardOwnerMode::Carry &&
         s.owner_grip_valid.load(std::memory_order_relaxed);
}

}  // namespace

// The mutex is not recursive. The public functions here lock it themselves, except
// RestoreTrustedBoardOwnershipLocked, which expects it to be held already.
std::mutex& BoardOwnershipMutex() {
  static std::mutex mutex;
  return mutex;
}

BoardOwnershipState& BoardOwnership() { return BodyState::Record<BoardOwnershipState>(); }

// Can be called repeatedly: a ride that is already consistent returns early, without a new serial
// or a log line. The pending carry is cleared even then. Any leftover of a carry, such as a hand
// or a valid grip, makes the whole ride record be written again.
void EnforceSkateboardRidingOwnership() {
  std::lock_guard lock(BoardOwnershipMutex());
  BoardOwnershipState& s = BoardOwnership();
  s.carry_pending = false;
  if (s.mode.load(std::memory_order_relaxed) == BoardOwnerMode::Ride &&
      s.owner_hand.load(std::memory_order_relaxed) == -1 &&
      !s.owner_grip_valid.load(std::memory_order_relaxed) && !s.held && s.held_hand == -1) {
    return;
  }
  TakeRide(s);
  QEL_LOG_WARN(qel::log::core(), "VRBOARD ownership_corrected mode=RIDE entity={:08X} serial={}",
               s.owner_entity, s.owner_serial);
}

// Takes the ride whatever the previous mode was, so a second mount also steps the serial. The
// inner scope frees the ownership mutex before the render reset, the anchor advance and the host
// call, none of which runs under it.
void NotifyConfirmedRidingMount() {
  {
    std::lock_guard lock(BoardOwnershipMutex());
    BoardOwnershipState& s = BoardOwnership();
    TakeRide(s);
    s.carry_pending = false;
  }
  ResetRenderRidingStateForConfirmedMount();
  QEL_LOG_INFO(qel::log::core(),
               "VRBODY_MOUNT confirmed; fresh active carrier/HMD-square torso pending; walking "
               "hand+wrist basis preserved");
  // Three settle samples lie within the advance's range of 2 to 12, so the gate withholds the
  // anchor until three have been counted.
  AdvanceRenderAnchorGenerationForReacquire("confirmed-riding-mount", 3);
  if (auto invalidate = Host().invalidate_first_person_body_anchor_for_reacquire) invalidate();
}

void NotifyConfirmedRidingDismount() {
  std::lock_guard lock(BoardOwnershipMutex());
  BoardOwnershipState& s = BoardOwnership();
  // Set before the mode is tested, so a dismount that finds no ride to release still asks for the
  // board to be carried.
  s.carry_pending = true;
  if (s.mode.load(std::memory_order_relaxed) != BoardOwnerMode::Ride) return;
  ReleaseRide(s);
  QEL_LOG_INFO(qel::log::core(),
               "VRBOARD confirmed riding dismount: riding ownership released owner_serial={}",
               s.owner_serial);
}

// Needs no trusted relation, unlike RequestTrustedBoardCarryReacquire. A ride is released first. A
// board already carried with a valid grip returns early and leaves `carry_pending` as it was.
void RequestScriptedBoardCarryReacquire() {
  std::lock_guard lock(BoardOwnershipMutex());
  BoardOwnershipState& s = BoardOwnership();
  if (s.mode.load(std::memory_order_relaxed) == BoardOwnerMode::Ride) {
    ReleaseRide(s);
    QEL_LOG_WARN(qel::log::core(),
                 "VRBOARD ownership_corrected mode=CARRY_REQUEST source=scripted entity={:08X} "
                 "serial={}",
                 s.capture_entity, s.owner_serial);
  } else if (IsCarried(s)) {
    return;
  }
  s.carry_pending = true;
  QEL_LOG_WARN(qel::log::core(),
               "VRSCRIPTED_CARRY reacquire requested entity={:08X} trusted={} relation={} hand={} "
               "persistent=1",
               s.capture_entity, s.trusted, s.trusted_grip_valid, s.trusted_hand);
}

void RequestTrustedBoardCarryReacquire() {
  std::lock_guard lock(BoardOwnershipMutex());
  BoardOwnershipState& s = BoardOwnership();
  // An entity of 0 on either side means unknown and does not block the request; only two known,
  // different skaters do.
  const bool other_skater =
      s.capture_entity != 0 && s.trusted_entity != 0 && s.trusted_entity != s.capture_entity;
  // All refusals come before the ride is released, so a refused request changes nothing. The hand
  // must be a source palette index, 0 to 511.
  if (IsCarried(s) || !s.trusted || !s.trusted_grip_valid || s.trusted_hand < 0 ||
      s.trusted_hand >= static_cast<std::int32_t>(kMaxSourceBones) || other_skater) {
    return;
  }
  if (s.mode.load(std::memory_order_relaxed) == BoardOwnerMode::Ride) {
    ReleaseRide(s);
    QEL_LOG_WARN(qel::log::core(),
                 "VRBOARD ownership_corrected mode=CARRY_REQUEST source=trusted entity={:08X} "
                 "serial={}",
                 s.capture_entity, s.owner_serial);
  }
  s.carry_pending = true;
  QEL_LOG_WARN(qel::log::core(),
               "VRBOARD trusted carry reacquire requested entity={:08X} hand={} persistent=1",
               s.capture_entity, s.trusted_hand);
}

void SetSkateboardCarryAllowed(bool allowed) {
  std::lock_guard lock(BoardOwnershipMutex());
  BoardOwnershipState& s = BoardOwnership();
  // A repeated value must not step `carry_epoch`, because the epoch marks real changes of the
  // gate.
  if (allowed == s.carry_allowed) return;
  s.carry_allowed = allowed;
  ++s.carry_epoch;
  // The held state is dropped whether the gate opens or closes, while the owner record stays as it
  // is.
  DropHeld(s);
  QEL_LOG_INFO(qel::log::core(), "VRBOARD carry_gate: allowed={} epoch={} owner={} owner_serial={}",
               allowed, s.carry_epoch, ModeNumber(s), s.owner_serial);
}

// Goes further than ReleaseRide: it also clears the owner entity and the grip poses, and it
// applies to a carried board as well as a ridden one. Stepping `carry_epoch` marks a break in the
// carry even though the gate itself has not moved.
void NotifyExplicitBoardLoose() {
  std::lock_guard lock(BoardOwnershipMutex());
  BoardOwnershipState& s = BoardOwnership();
  s.carry_pending = false;
  s.mode.store(BoardOwnerMode::None, std::memory_order_relaxed);
  s.owner_entity = 0;
  s.owner_hand.store(-1, std::memory_order_relaxed);
  s.owner_grip = BoardGrip{};
  s.owner_grip_valid.store(false, std::memory_order_relaxed);
  ++s.owner_serial;
  DropHeld(s);
  ++s.carry_epoch;
  // A deadline on the body clock: a loose at 1.00 s holds until 1.35 s.
  s.loose_until_ns = static_cast<std::uint64_t>(BodyNowNs() + kExplicitLooseHoldNs);
  QEL_LOG_INFO(qel::log::core(), "VRBOARD explicit loose/drop: owner=0 epoch={} owner_serial={}",
               s.carry_epoch, s.owner_serial);
}

// Writes the same hand and grip to the held state and the owner record, so the two agree.
// `carry_pending` is not touched here.
void RestoreTrustedBoardOwnershipLocked(std::uint32_t entity, std::int32_t hand,
                                        const BoardGrip& grip, const char* reason) {
  BoardOwnershipState& s = BoardOwnership();
  s.held = true;
  s.held_hand = hand;
  s.held_grip = grip;
  s.mode.store(BoardOwnerMode::Carry, std::memory_order_relaxed);
  s.owner_entity = entity;
  s.owner_hand.store(hand, std::memory_order_relaxed);
  s.owner_grip = grip;
  s.owner_grip_valid.store(true, std::memory_order_relaxed);
  ++s.owner_serial;
  QEL_LOG_WARN(qel::log::core(),
               "VRBOARD ownership_restore reason={} entity={:08X} hand={} serial={}",
               OrUnknown(reason), entity, hand, s.owner_serial);
}

// --- Render anchor generation.

RenderAnchorGenerationState& RenderAnchorGeneration() {
  return BodyState::Record<RenderAnchorGenerationState>();
}

namespace {
// The advance and the gate: each reads or writes the generation with its
// three companions as one step, so a gate between an advance's reset and its
// increment cannot mark the old generation fresh a second time. A leaf lock;
// the settle count stays lock-free.
std::mutex& GenerationGateMutex() {
  static std::mutex mutex;
  return mutex;
}
}  // namespace

void AdvanceRenderAnchorGenerationForReacquire(const char* reason, std::uint32_t settle_samples) {
  // The history and the published anchor first, each under its own mutex,
  // never together: the new generation starts from an empty history.
  ResetBodyAnchorHistory();
  ResetPublishedRenderAnchor();
  RenderAnchorGenerationState& g = RenderAnchorGeneration();
  // Keeps the requirement within what the counter can reach, since counting stops at 16: 0 becomes
  // 2, 3 stays 3 and 40 becomes 12.
  const std::uint32_t settle = std::clamp<std::uint32_t>(settle_samples, 2, 12);
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(GenerationGateMutex());
    // The companions first: a counter that sees the new generation
    // (acquire) sees them reset, so it never adds to the old count.
    g.fresh_generation.store(0, std::memory_order_relaxed);
    g.samples_since_advance.store(0, std::memory_order_relaxed);
    g.settle_samples.store(settle, std::memory_order_relaxed);
    // fetch_add returns the old value, so the first advance yields 1 and 0 is left to mean that no
    // advance has happened.
    generation = g.generation.fetch_add(1, std::memory_order_release) + 1;
  }
  QEL_LOG_INFO(qel::log::core(),
               "VRBODY_ANCHOR reacquire generation={} reason={} settle_samples={}", generation,
               OrUnknown(reason), settle);
}

// Leaves the anchor history and the published anchor alone. As `settle` is not clamped, it must
// not exceed kMaxSettleCount, or the gate would withhold this generation for good.
std::uint64_t AdvanceRenderAnchorGeneration(std::uint32_t settle) {
  RenderAnchorGenerationState& g = RenderAnchorGeneration();
  std::lock_guard lock(GenerationGateMutex());
  g.fresh_generation.store(0, std::memory_order_relaxed);
  g.samples_since_advance.store(0, std::memory_order_relaxed);
  g.settle_samples.store(settle, std::memory_order_relaxed);
  return g.generation.fetch_add(1, std::memory_order_release) + 1;
}

void CountRenderAnchorSettleSample() {
  RenderAnchorGenerationState& g = RenderAnchorGeneration();
  const std::uint64_t generation = g.generation.load(std::memory_order_acquire);
  // Nothing is counted before the first advance or once the generation is fresh, as the gate then
  // no longer looks at the count.
  if (generation == 0 || generation == g.fresh_generation.load(std::memory_order_acquire)) return;
  std::uint32_t count = g.samples_since_advance.load(std::memory_order_relaxed);
  // A failed exchange reloads `count`, so the limit is tested again against the current value and
  // concurrent callers cannot push it past 16.
  while (count < kMaxSettleCount &&
         !g.samples_since_advance.compare_exchange_weak(count, count + 1, std::memory_order_release,
                                                        std::memory_order_relaxed)) {
  }
}

// With a settle of 3, two counted samples give Withhold, the third makes the next call return
// Fresh, and later calls return Publish until another advance.
RenderAnchorGate PassRenderAnchorGenerationGate(std::uint64_t* generation_out,
                                                std::uint32_t* samples_out) {
  RenderAnchorGenerationState& g = RenderAnchorGeneration();
  std::lock_guard lock(GenerationGateMutex());
  const std::uint64_t generation = g.generation.load(std::memory_order_acquire);
  const std::uint32_t samples = g.samples_since_advance.load(std::memory_order_acquire);
  const std::uint32_t settle = g.settle_samples.load(std::memory_order_relaxed);
  // Written before the decision, so a withheld caller also learns how far the settling has come.
  if (generation_out) *generation_out = generation;
  if (samples_out) *samples_out = samples;
  if (generation == 0) return RenderAnchorGate::Publish;
  if (g.fresh_generation.load(std::memory_order_acquire) == generation) {
    return RenderAnchorGate::Publish;
  }
  if (samples < settle) return RenderAnchorGate::Withhold;
  // Marked under the gate mutex, so just one caller gets Fresh for a generation.
  g.fresh_generation.store(generation, std::memory_order_release);
  return RenderAnchorGate::Fresh;
}

}  // namespace sorvane::vr::body_ik
