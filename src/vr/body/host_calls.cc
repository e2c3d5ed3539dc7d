/*
 * Fills the body's table of outside calls with the real bridge, vest, clock, identity and window
 * functions, and chooses which table the body sees. Host() reads one atomic pointer and falls back
 * to the real table when it is null. The clock helpers go through Host() too, so an installed
 * table also controls time.
 */
#include "vr/body/host_calls.h"

#include <atomic>
#include <filesystem>
#include <system_error>

#include "capture/stores/entity_identity.h"
#include "qel/ui/window.h"
#include "vr/bhaptics.h"

namespace sorvane::vr::body_ik {

namespace {

// Fits the identity store to the table's plain signature; a failed lookup leaves *owner untouched,
// and a null owner only asks whether the address is known.
bool LookupOwnerEntity(std::uint32_t context, std::uint32_t* owner) {
  native_entity::EntityIdentity identity;
  if (!native_entity::LookupOwner(context, &identity)) return false;
  if (owner) *owner = identity.owner;
  return true;
}

// The body's files go to "logs" under the working folder, beside the other
// diagnostics of the session; an unresolvable working folder names none.
std::filesystem::path LogsFolder() {
  // With an error code, current_path reports failure here instead of throwing a filesystem error
  // into the pass.
  std::error_code error;
  const std::filesystem::path working = std::filesystem::current_path(error);
  return error ? std::filesystem::path{} : working / "logs";
}

// A member not assigned here stays null, so a new HostCalls field needs its line too.
HostCalls MakeRealHostCalls() {
  HostCalls calls;
  calls.read_tracking_snapshot = &vr::ReadTrackingSnapshot;
  calls.is_wipeout_guard_active = &vr::IsWipeoutGuardActive;
  calls.is_seated_posture_enabled = &vr::IsSeatedPostureEnabled;
  calls.is_first_person_body_scene_present = &vr::IsFirstPersonBodyScenePresent;
  calls.is_challenge_spectator_turn_active = &vr::IsChallengeSpectatorTurnActive;
  calls.sample_riding_kick_pulse = &vr::SampleRidingKickPulse;
  calls.publish_body_anchor = &vr::PublishBodyAnchor;
  calls.publish_render_body_anchor = &vr::PublishRenderBodyAnchor;
  calls.invalidate_first_person_body_anchor_for_reacquire =
      &vr::InvalidateFirstPersonBodyAnchorForReacquire;
  calls.rebase_first_person_body_anchor_for_respawn = &vr::RebaseFirstPersonBodyAnchorForRespawn;
  calls.get_overridden_view_matrix = &vr::GetOverriddenViewMatrix;
  calls.set_body_heading_hint = &vr::SetBodyHeadingHint;
  calls.set_body_heading_angle = &vr::SetBodyHeadingAngle;
  calls.vest_tick = &vr::bhaptics::Tick;
  calls.vest_update_board_motion = &vr::bhaptics::UpdateBoardMotion;
  calls.vest_reset_board_motion = &vr::bhaptics::ResetBoardMotion;
  calls.steady_clock_ns = &vr::VrClockNs;
  calls.lookup_owner = &LookupOwnerEntity;
  calls.is_host_key_down = &qel::ui::IsHostKeyDown;
  calls.diagnostics_folder = &LogsFolder;
  return calls;
}

std::atomic<const HostCalls*> installed{nullptr};

}  // namespace

const HostCalls& RealHostCalls() {
  static const HostCalls real = MakeRealHostCalls();
  return real;
}

const HostCalls& Host() {
  // Pairs with the release store below: a thread that sees the pointer also sees the table
  // contents written before it was installed.
  const HostCalls* calls = installed.load(std::memory_order_acquire);
  return calls ? *calls : RealHostCalls();
}

void SetHostCallsForTesting(const HostCalls* calls) {
  installed.store(calls, std::memory_order_release);
}

// Calls without a null check, so an installed table must set steady_clock_ns.
std::int64_t BodyNowNs() { return Host().steady_clock_ns(); }

// Converts before scaling to keep the fraction: 1,500,000,000 ns gives about 1.5.
double BodyNowSeconds() { return static_cast<double>(BodyNowNs()) * 1e-9; }

}  // namespace sorvane::vr::body_ik
