// Begin of the render-owned upper body: opens one output frame on the "GPU
// Commands" thread, before any palette of the frame is captured.

#include "vr/body/render/render_begin.h"

#include <atomic>
#include <cstdint>
#include <mutex>

#include "qel/core/logging.h"
#include "vr/body/board_ownership.h"
#include "vr/body/body.h"
#include "vr/body/body_math.h"
#include "vr/body/body_settings.h"
#include "vr/body/body_thread_state.h"
#include "vr/body/guest/guest_handoff.h"
#include "vr/body/host_calls.h"
#include "vr/body/local_skater.h"
#include "vr/body/render_stream_state.h"

namespace sorvane::vr::body_ik {

namespace {

constexpr std::int64_t kAnchorWaitLogNs = 250'000'000;

// A respawn drops what the body built on the old pose; the retained copies,
// the handoff and the anchor publication stay.
void ConsumeRespawn(BodyThreadState& state) {
  const std::uint64_t epoch = StreamState().respawn_epoch.load();
  if (epoch == state.respawn_epoch_seen) return;
  state.respawn_epoch_seen = epoch;
  ResetLiveRenderCalibrations();
  ResetRidingBoardFrame(state.board_frame);
  state.foot_support[0] = state.foot_support[1] = false;
  state.shoulder_lead = ShoulderLeadCameraState{};
  QEL_LOG_WARN(qel::log::core(), "VRBODY_RESPAWN consumed active render-state reset epoch={}",
               epoch);
}

// After a generation advance the body waits for the anchor publisher's
// first anchor of the new generation.
bool AwaitFreshRenderAnchor(BodyThreadState& state) {
  const RenderAnchorGenerationState& g = RenderAnchorGeneration();
  const std::uint64_t generation = g.generation.load(std::memory_order_acquire);
  if (generation == 0 || g.fresh_generation.load(std::memory_order_acquire) == generation) {
    return true;
  }
  if (state.anchor_wait_log.Allow(BodyNowNs(), kAnchorWaitLogNs)) {
    QEL_LOG_INFO(qel::log::core(), "VRBODY_PRESENTATION waiting fresh render anchor generation={}",
                 generation);
  }
  return false;
}

void ApplyPostureProfile(BodyThreadState& state) {
  const HostCalls& host = Host();
  const bool seated = host.is_seated_posture_enabled && host.is_seated_posture_enabled();
  if (state.posture_profile_applied && seated == state.posture_seated) return;
  state.posture_profile_applied = true;
  state.posture_seated = seated;
  ResetFollowAndArmCalibrations();
  const double down = seated ? FLAGS_sorvane_vr_seated_chest_down_storage_().load()
                             : FLAGS_sorvane_vr_torso_hmd_chest_down_storage_().load();
  const double back = seated ? FLAGS_sorvane_vr_seated_chest_back_storage_().load()
                             : FLAGS_sorvane_vr_torso_hmd_chest_back_storage_().load();
  QEL_LOG_INFO(qel::log::core(),
               "VRSEATED posture profile applied enabled={} chest_down={:.3f}m "
               "chest_back={:.3f}m; carrier/XR origin preserved",
               seated, static_cast<float>(down), static_cast<float>(back));
}

void ApplyOriginGeneration(std::uint64_t generation) {
  std::atomic<std::uint64_t>& seen = StreamState().xr_origin_generation_seen;
  if (generation == 0 || generation == seen.load()) return;
  seen.store(generation);
  ResetCalibrationsForOriginChange();
  QEL_LOG_INFO(qel::log::core(),
               "Sorvane VR body: XR origin changed to generation {}; rebuilt render tracking "
               "calibrations",
               generation);
}

// Copies a captured handoff; false when there is none.
bool TakeGuestHandoff(BodyFrameState& frame) {
  std::lock_guard lock(HandoffMutex());
  const GuestBodyHandoff& handoff = GuestHandoff();
  if (!handoff.valid || !handoff.anchor_captured) return false;
  frame.local_entity = handoff.entity;
  frame.handoff_reference = handoff.reference;
  for (int k = 0; k < 3; ++k) frame.handoff_point[k] = handoff.reference_point[k];
  frame.handoff_valid = true;
  for (std::uint32_t i = 0; i < kMaxSourceBones; ++i) {
    if (handoff.bone_valid[i].load(std::memory_order_relaxed)) {
      frame.handoff_bone[i] = handoff.bone[i];
      frame.handoff_bone_valid[i] = true;
    }
    if (handoff.bone_point_valid[i].load(std::memory_order_relaxed)) {
      for (int k = 0; k < 3; ++k) frame.handoff_bone_point[i][k] = handoff.bone_point[i][k];
      frame.handoff_bone_point_valid[i] = true;
    }
  }
  return true;
}

}  // namespace

bool BeginRenderOwnedUpperBodyInternal(const Matrix& anchor, bool found, bool on_foot) {
  // A change of local skater queued by a guest thread is carried out here,
  // before anything of the frame reads a calibration, so no frame sees a
  // half-rebound record and the calibrations need no lock.
  for (const RebindRequest& request : TakeRebindRequests()) {
    RebindRenderCalibrations(request.old_entity, request.new_entity);
  }

  BodyThreadState& state = ThreadBodyState();
  // Before the guard: a respawn during a wipeout is still consumed once.
  ConsumeRespawn(state);
  ResetBodyFrameState(state);
  BodyFrameState& frame = state.frame;
  frame.on_foot = found && on_foot;

  const HostCalls& host = Host();
  if (host.is_wipeout_guard_active && host.is_wipeout_guard_active()) return false;
  if (!StreamState().scene_ready.load()) return false;
  if (!AwaitFreshRenderAnchor(state)) return false;
  if (!FLAGS_sorvane_vr_render_owned_upper_body_storage_().load() ||
      !FLAGS_sorvane_vr_body_ik_storage_().load() ||
      !FLAGS_sorvane_vr_first_person_body_storage_().load()) {
    return false;
  }
  if (!host.read_tracking_snapshot || !host.read_tracking_snapshot(&frame.tracking) ||
      !frame.tracking.headValid) {
    return false;
  }
  ApplyPostureProfile(state);
  ApplyOriginGeneration(frame.tracking.recenterGeneration);

  if (!TakeGuestHandoff(frame) || !IsFiniteMatrix(anchor)) return false;
  frame.anchor = anchor;
  frame.active = true;
  return true;
}

}  // namespace sorvane::vr::body_ik
