// The render side's frame exchange with the renderer, the guest pass and the
// local skater selection: the stream flags' setters, the presentation
// resets, and the small per-frame notices ("GPU Commands" thread).

#include "vr/body/render/render_frame.h"

#include <atomic>
#include <cstdint>
#include <mutex>

#include "qel/core/logging.h"
#include "vr/body/board_ownership.h"
#include "vr/body/body.h"
#include "vr/body/body_anchor.h"
#include "vr/body/body_thread_state.h"
#include "vr/body/guest/guest_handoff.h"
#include "vr/body/host_calls.h"
#include "vr/body/render_stream_state.h"

namespace sorvane::vr::body_ik {

namespace {

// The samples the anchor publisher waits for after a presentation reset.
constexpr std::uint32_t kPresentationResetSettleSamples = 6;

void InvalidateBridgeAnchor() {
  if (auto invalidate = Host().invalidate_first_person_body_anchor_for_reacquire) invalidate();
}

}  // namespace

void SetRenderFrameContext(bool presentation_stream) {
  ThreadBodyState().presentation_stream = presentation_stream;
}

void SetLocalSkaterSelectionSwitchAllowed(bool allowed) {
  if (StreamState().selection_switch_allowed.exchange(allowed) == allowed) return;
  QEL_LOG_INFO(qel::log::core(), "VRLOCAL_IDENTITY replacement_allowed={}", allowed ? 1 : 0);
}

// Exchanged, so that only the thread that changes the flag logs and resets.
void SetRenderOwnedSceneReady(bool ready) {
  const bool was_ready = StreamState().scene_ready.exchange(ready);
  if (was_ready == ready) return;
  QEL_LOG_INFO(qel::log::core(), "VRBODY_STREAM_READY ready={}", ready);
  if (was_ready && !ready) {
    QEL_LOG_WARN(qel::log::core(),
                 "VRBODY_STREAM_BOUNDARY anatomical core lost; hard same-entity presentation "
                 "reset");
    ResetRenderOwnedBodyPresentation();
  }
}

// Each lock is taken alone, one after the other: the handoff's, the anchor
// history's, the published anchor's, and last the bridge's inside the
// invalidate.
void ResetRenderOwnedBodyPresentation() {
  {
    std::lock_guard lock(HandoffMutex());
    EmptyGuestBodyHandoff(GuestHandoff());
  }
  BodyThreadState& state = ThreadBodyState();
  ResetBodyFrameState(state);
  ResetAllRenderCalibrations();
  ResetRidingBoardFrame(state.board_frame);
  state.foot_support[0] = state.foot_support[1] = false;
  state.shoulder_lead = ShoulderLeadCameraState{};
  ResetBodyAnchorHistory();
  ResetPublishedRenderAnchor();
  const std::uint64_t generation = AdvanceRenderAnchorGeneration(kPresentationResetSettleSamples);
  QEL_LOG_INFO(qel::log::core(),
               "VRBODY_PRESENTATION reset stale same-entity body/root calibration generation={}",
               generation);
  InvalidateBridgeAnchor();
}

void NotifyLocalPresentationReturn() {
  AdvanceRenderAnchorGenerationForReacquire("local-presentation-return", 3);
  InvalidateBridgeAnchor();
}

void SetLocalSkaterRenderFlags(bool foot_bone20_on_deck, bool foot_bone24_on_deck) {
  BodyThreadState& state = ThreadBodyState();
  state.foot_support[0] = foot_bone20_on_deck;
  state.foot_support[1] = foot_bone24_on_deck;
}

bool GetPendingHeadingHint(double* air_begin_s) {
  const RidingCameraAirState& air = ThreadBodyState().riding_air;
  if (air_begin_s) *air_begin_s = air.airborne ? air.air_begin_s : 0.0;
  return air.airborne;
}

// The foot support flags stay: the skater's feet are still the renderer's.
void ResetRenderRidingStateForConfirmedMount() {
  ResetRidingBoardFrame(ThreadBodyState().board_frame);
  ResetCalibrationsForConfirmedMount();
}

}  // namespace sorvane::vr::body_ik
