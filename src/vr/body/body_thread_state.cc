/*
 * Hands each thread its own body state, made on demand, and gives the process-wide render
 * calibrations their resets. A frame reset copies prebuilt defaults over the frame part alone,
 * leaving what persists between frames. The calibration resets differ in reach: live records only,
 * retained copies too, or everything together with the arm twist states. A change of skater
 * instead re-keys the retained copies and raises the stale-carrier flag.
 */
#include "vr/body/body_state_owner.h"
#include "vr/body/body_thread_state.h"

#include <memory>

namespace sorvane::vr::body_ik {

namespace {

// Some 200 KB: owned on the heap, so a thread's stack never carries it.
struct HeldThreadState {
  std::unique_ptr<BodyThreadState> state;
};

// The frame part's defaults, copied over a thread's frame part each frame.
const BodyFrameState& DefaultFrameState() {
  // Built once on the heap and kept, so a frame reset copies from it and never constructs a
  // temporary of this size on the stack.
  static const std::unique_ptr<const BodyFrameState> defaults =
      std::make_unique<const BodyFrameState>();
  return *defaults;
}

void ResetLiveFollow(RenderCalibrations& c) {
  c.torso = TorsoFollowCalibration{};
  c.head = HeadAlignCalibration{};
}

void ResetFollowAndArms(RenderCalibrations& c) {
  ResetLiveFollow(c);
  c.saved_torso = TorsoFollowCalibration{};
  c.saved_head = HeadAlignCalibration{};
  for (int side = 0; side < 2; ++side) {
    c.hand[side] = HandCalibration{};
    c.saved_hand[side] = HandCalibration{};
  }
}

// Going from entity 7 to 9, a valid record of 7 becomes one of 9, while a record of 3 or an
// invalid one is left alone.
template <typename Record> void Rekey(Record& record, std::uint32_t from, std::uint32_t to) {
  if (record.valid && record.entity == from) record.entity = to;
}

}  // namespace

BodyFrameState::BodyFrameState() {
  // These arrays have no initialiser in the class, unlike the single matrices.
  for (std::uint32_t i = 0; i < kMaxSourceBones; ++i) {
    handoff_bone[i] = kIdentityMatrix;
    native_bone[i] = kIdentityMatrix;
    solved_bone[i] = kIdentityMatrix;
  }
}

BodyThreadState& ThreadBodyState() {
  std::unique_ptr<BodyThreadState>& state = ThreadRecord<BodyState, HeldThreadState>().state;
  if (!state) state = std::make_unique<BodyThreadState>();
  return *state;
}

void ResetBodyFrameState(BodyThreadState& state) { state.frame = DefaultFrameState(); }

void ResetRidingBoardFrame(RidingBoardFrame& board_frame) { board_frame = RidingBoardFrame{}; }

RenderCalibrations& Calibrations() { return BodyState::Record<RenderCalibrations>(); }

void ResetLiveRenderCalibrations() {
  RenderCalibrations& c = Calibrations();
  ResetLiveFollow(c);
  c.carrier = RidingCarrierCalibration{};
  for (HandCalibration& hand : c.hand) hand = HandCalibration{};
  c.stale_startup_carrier = false;
}

void ResetFollowAndArmCalibrations() { ResetFollowAndArms(Calibrations()); }

void ResetCalibrationsForOriginChange() {
  RenderCalibrations& c = Calibrations();
  ResetFollowAndArms(c);
  c.saved_carrier = RidingCarrierCalibration{};
  // The root-to-anchor calibration stays valid across a recentre; only the
  // head reference, taken in the old tracking space, is dropped.
  c.carrier.head.valid = false;
  c.stale_startup_carrier = false;
}

void ResetCalibrationsForConfirmedMount() {
  RenderCalibrations& c = Calibrations();
  ResetLiveFollow(c);
  c.carrier = RidingCarrierCalibration{};
  c.stale_startup_carrier = false;
}

void ResetAllRenderCalibrations() {
  // The assignment also clears the stale flag. The twist states are not part of this record, so
  // they need their own call.
  Calibrations() = RenderCalibrations{};
  ResetRenderArmTwistStates();
}

void RebindRenderCalibrations(std::uint32_t old_entity, std::uint32_t new_entity) {
  // A zero or unchanged new entity leaves everything as it was, live records included.
  if (new_entity == 0 || new_entity == old_entity) return;
  RenderCalibrations& c = Calibrations();
  Rekey(c.saved_torso, old_entity, new_entity);
  Rekey(c.saved_head, old_entity, new_entity);
  Rekey(c.saved_carrier, old_entity, new_entity);
  for (HandCalibration& hand : c.saved_hand) Rekey(hand, old_entity, new_entity);
  ResetLiveFollow(c);
  c.carrier = RidingCarrierCalibration{};
  for (HandCalibration& hand : c.hand) hand = HandCalibration{};
  ResetRenderArmTwistStates();
  c.stale_startup_carrier = true;
}

}  // namespace sorvane::vr::body_ik
