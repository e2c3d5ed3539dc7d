// The VR bridge's settings, in the order the settings dialog lists them. The
// last of them, sorvane_vr_deployed_walk_diag, is defined in the renderer
// (renderer/hooks/vr_frame_link.cc), whose on-foot detection reads it and which may
// not depend on this folder.

#include "vr/vr_settings.h"

// Install checks this once, so a later change has nothing to act on until the next start: with it
// off, no callback, frame link or key bind was registered.
QEL_DEFINE_BOOL(sorvane_vr, true, "Sorvane VR",
                "Experimental D3D12 OpenXR mode (restart required)");
// The one double in this list without a range, so code that multiplies or divides by it cannot
// count on the registration for a bound. At 2.0, half a physical metre covers one game unit.
QEL_DEFINE_DOUBLE(sorvane_vr_world_scale, 1.0, "Sorvane VR",
                  "Game units per physical metre (restart required)");
// This setting has no declaration in vr_settings.h. Another bridge file that wants to read it
// through that header needs one added there first.
QEL_DEFINE_BOOL(sorvane_vr_render_late_latch, true, "Sorvane VR",
                "Advance first-person body locomotion on the XR render clock instead of holding "
                "the latest guest-frame anchor");
QEL_DEFINE_DOUBLE(sorvane_vr_render_late_latch_response_ms, 14.0, "Sorvane VR",
                  "Correction response for render-clock body-anchor late latching, in milliseconds")
    .range(1.0, 80.0);
QEL_DEFINE_DOUBLE(sorvane_vr_render_late_latch_max_predict_ms, 35.0, "Sorvane VR",
                  "Maximum time the XR renderer may advance a stale body-anchor sample")
    .range(0.0, 80.0);
QEL_DEFINE_BOOL(sorvane_vr_quest_camera_carrier_smoothing, true, "Sorvane VR",
                "Quest only: smooth game-driven camera locomotion between render-anchor samples "
                "without filtering live HMD tracking");
// The limit is in physical metres, not game units: 0.025 is 2.5 cm, and the upper end of the range
// is 15 cm.
QEL_DEFINE_DOUBLE(sorvane_vr_quest_camera_carrier_max_offset_m, 0.025, "Sorvane VR",
                  "Quest only: maximum camera-only carrier smoothing correction in horizontal "
                  "metres")
    .range(0.0, 0.15);
QEL_DEFINE_BOOL(sorvane_vr_quest_cutscene_body_camera, true, "Sorvane VR",
                "Quest only: keep scripted character cutscenes on the fresh local IK/body anchor "
                "instead of moving to the authored camera position");
QEL_DEFINE_BOOL(sorvane_vr_quest_cutscene_authored_yaw, true, "Sorvane VR",
                "Quest only: while a scripted cutscene uses the IK/body camera position, use "
                "Sorvane's authored camera yaw to face the featured/speaking character while "
                "keeping live HMD look free");
QEL_DEFINE_BOOL(sorvane_vr_touch_controls, true, "Sorvane VR",
                "Touch controllers as player-one gamepad (restart required)");
QEL_DEFINE_BOOL(sorvane_vr_onfoot_smooth_turn, true, "Sorvane VR",
                "Use horizontal right-stick input as smooth VR turning while the skater is on "
                "foot");
// At the default a full circle takes 3 s, or about 1.3 degrees per frame at 90 frames a second.
QEL_DEFINE_DOUBLE(sorvane_vr_onfoot_turn_speed, 120.0, "Sorvane VR",
                  "On-foot VR smooth-turn speed in degrees per second")
    .range(30.0, 360.0);
QEL_DEFINE_DOUBLE(sorvane_vr_onfoot_turn_deadzone, 0.2, "Sorvane VR",
                  "Horizontal right-stick deadzone for on-foot VR smooth turning")
    .range(0.0, 0.75);
// GetRidingUpperBodyForward clamps to these same two limits, so change both places together; a
// range widened only here would still be cut to -0.1..0.15 on reading.
QEL_DEFINE_DOUBLE(sorvane_vr_riding_upper_body_forward, 0.04, "Sorvane VR",
                  "Riding-only forward offset for the VR camera and tracked upper body, in metres")
    .range(-0.1, 0.15);
QEL_DEFINE_BOOL(sorvane_vr_riding_body_heading, true, "Sorvane VR",
                "While riding, align grounded neutral yaw to measured skateboard travel; only "
                "actual airborne trick rotation uses body yaw");

namespace {
// Shared by the four settings below that are kept for compatibility. A string literal lives as
// long as the program, so the pointer stays good however long the registry holds it.
constexpr const char* kLegacyRecenter =
    "Legacy compatibility setting; grounded native-forward recovery is disabled by the "
    "travel-direction lock";
}  // namespace

QEL_DEFINE_DOUBLE(sorvane_vr_riding_recenter_speed, 200.0, "Sorvane VR", kLegacyRecenter)
    .range(0.0, 360.0);
// This range starts at 45 where the release range ends, so no pair of in-range values puts the
// release angle above the trigger angle.
QEL_DEFINE_DOUBLE(sorvane_vr_riding_recenter_trigger_deg, 120.0, "Sorvane VR", kLegacyRecenter)
    .range(45.0, 170.0);
QEL_DEFINE_DOUBLE(sorvane_vr_riding_recenter_release_deg, 6.0, "Sorvane VR", kLegacyRecenter)
    .range(1.0, 45.0);
QEL_DEFINE_DOUBLE(sorvane_vr_riding_spin_guard_speed, 100.0, "Sorvane VR",
                  "Body yaw speed threshold used to nominate a real riding spin/trick")
    .range(30.0, 360.0);
// Milliseconds, whereas the bridge's clock counts nanoseconds: 750 has to become 750,000,000
// before it is added to a VrClockNs() time.
QEL_DEFINE_DOUBLE(sorvane_vr_riding_kick_yaw_hold_ms, 750.0, "Sorvane VR",
                  "How long a riding push/kick freezes neutral camera yaw after A/X is pressed")
    .range(100.0, 1500.0);
QEL_DEFINE_DOUBLE(sorvane_vr_riding_trick_follow_tail_ms, 350.0, "Sorvane VR",
                  "How long to keep following a confirmed trick/spin after body yaw falls below "
                  "the real-spin threshold")
    .range(100.0, 750.0);
// At 90 frames a second the default spans about five frames, so a yaw spike of one or two frames
// falls short of it.
QEL_DEFINE_DOUBLE(sorvane_vr_riding_trick_confirm_ms, 55.0, "Sorvane VR",
                  "How long body yaw must remain above the trick threshold before riding camera "
                  "yaw is released")
    .range(20.0, 200.0);
QEL_DEFINE_DOUBLE(sorvane_vr_riding_recovery_confirm_ms, 350.0, "Sorvane VR", kLegacyRecenter)
    .range(100.0, 1200.0);
