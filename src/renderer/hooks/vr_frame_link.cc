#include "renderer/hooks/vr_frame_link.h"

#include "capture/link_slot.h"

// The last of the VR bridge's settings (vr/vr_settings.cc holds the others)
// and the VR body's first-person switch: defined here because the renderer
// reads them and may not depend on the bridge or the body.
QEL_DEFINE_BOOL(sorvane_vr_deployed_walk_diag, true, "Sorvane VR",
                "Log deployed/on-foot VR anchor and board-state diagnostics");
QEL_DEFINE_BOOL(sorvane_vr_first_person_body, true, "Sorvane VR",
                "Anchor the VR camera to the animated skater neck/body instead of the "
                "third-person camera")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

namespace sorvane::native_scene {

namespace {

LinkSlot<VrFrameLink> vr_frame_slot;

}  // namespace

VrFrameRecord InactiveVrFrame(const qel::graphics::NativeGuestOutputRenderContext&, const float*,
                              const float*, const float*, bool) {
  return {};
}

bool NoBodyAnchorNear(float) { return false; }

void DropVrFlag(bool) {}

void DropVrHeading(bool, float) {}

std::uint32_t NoBoardRideIntent(std::uint32_t* sequence) {
  if (sequence != nullptr) *sequence = 0;
  return kBoardIntentNone;
}

void RegisterVrFrameLink(const VrFrameLink& link) {
  // The renderer calls every member unguarded.
  const VrFrameLink least;
  VrFrameLink whole = link;
  KeepLeastForm(whole.begin, least.begin);
  KeepLeastForm(whole.is_camera_near_body_anchor, least.is_camera_near_body_anchor);
  KeepLeastForm(whole.set_challenge_spectator_turn_active,
                least.set_challenge_spectator_turn_active);
  KeepLeastForm(whole.set_first_person_body_scene_present,
                least.set_first_person_body_scene_present);
  KeepLeastForm(whole.set_on_foot_smooth_turn_state, least.set_on_foot_smooth_turn_state);
  KeepLeastForm(whole.set_body_heading_hint, least.set_body_heading_hint);
  KeepLeastForm(whole.set_body_heading_angle, least.set_body_heading_angle);
  KeepLeastForm(whole.read_board_ride_input_intent, least.read_board_ride_input_intent);
  KeepLeastForm(whole.set_wipeout_guard_state, least.set_wipeout_guard_state);
  vr_frame_slot.Set(whole);
}

VrFrameLink CurrentVrFrameLink() { return vr_frame_slot.Get(); }

}  // namespace sorvane::native_scene
