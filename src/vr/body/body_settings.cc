// The VR body's settings, in registration order. Every one takes effect at
// the next read (hot reload); the body reads their storage directly, without
// a lock, on the guest and the render threads.

#include "vr/body/body_settings.h"

namespace {
// Shared by every setting in this file, so changing it changes when all of them take effect. With
// reads taking no lock, two settings read in one frame may come from either side of a change.
constexpr auto kBodyLive = qel::cvar::Lifecycle::kHotReload;
}  // namespace

// The first row, sorvane_vr_first_person_body, is defined in the renderer
// (renderer/hooks/vr_frame_link.cc): the renderer and the bridge read it, and
// neither may depend on the body.
QEL_DEFINE_BOOL(sorvane_vr_body_ik, true, "Sorvane VR",
                "Drive the rendered skater upper body from tracked controller targets while "
                "preserving native dozor animation")
    .lifecycle(kBodyLive);
// A fraction: the default is already the upper end, so a change can only move the arms back
// towards the native animation.
QEL_DEFINE_DOUBLE(sorvane_vr_body_ik_strength, 1.0, "Sorvane VR",
                  "Tracked arm IK strength (0 = native animation, 1 = tracked hands)")
    .range(0.0, 1.0)
    .lifecycle(kBodyLive);
QEL_DEFINE_BOOL(sorvane_vr_render_owned_upper_body, true, "Sorvane VR",
                "Solve the VR-owned torso/head/arms after native scene interpolation on the XR "
                "render frame")
    .lifecycle(kBodyLive);
// Separate from the position-only switch below. Nothing here makes the two exclusive, so their
// reader has to cope with both being on.
QEL_DEFINE_BOOL(sorvane_vr_render_hand_late_latch, false, "Sorvane VR",
                "Late-latch local hand/finger bones to the newest OpenXR controller poses in "
                "the native render pass")
    .lifecycle(kBodyLive);
QEL_DEFINE_BOOL(sorvane_vr_render_hand_position_late_latch, false, "Sorvane VR",
                "Late-latch controller POSITION only after character interpolation; wrist "
                "rotation remains owned by the stable gameplay-side IK")
    .lifecycle(kBodyLive);
QEL_DEFINE_BOOL(sorvane_vr_roomscale_body, true, "Sorvane VR",
                "Let the rendered skater follow roomscale HMD translation while retaining a "
                "lean zone")
    .lifecycle(kBodyLive);
// With the default, a horizontal lean of 0.08 m stays inside the zone, while one of 0.30 m goes
// 0.19 m past it. A radius of 0 leaves no lean zone.
QEL_DEFINE_DOUBLE(sorvane_vr_roomscale_lean_radius, 0.11, "Sorvane VR",
                  "Physical horizontal lean radius before the rendered skater follows, in metres")
    .range(0.0, 1.0)
    .lifecycle(kBodyLive);
// A gain and not a fraction: the range reaches 1.5, so a reader must not assume a value of at most
// 1.
QEL_DEFINE_DOUBLE(sorvane_vr_roomscale_follow, 1.0, "Sorvane VR",
                  "How strongly the rendered skater follows roomscale movement outside the lean "
                  "radius")
    .range(0.0, 1.5)
    .lifecycle(kBodyLive);
QEL_DEFINE_BOOL(sorvane_vr_locomotion_prediction, true, "Sorvane VR",
                "Predict render-only skater locomotion between game animation updates to reduce "
                "VR body catch-up")
    .lifecycle(kBodyLive);
// Milliseconds, so code working in seconds divides by 1000: the default is a lead of 0.05 s. A
// value of 0 asks for no lead even while the prediction switch above is on.
QEL_DEFINE_DOUBLE(sorvane_vr_locomotion_prediction_ms, 50.0, "Sorvane VR",
                  "Render-pose locomotion lead used to cancel the native character smoothing "
                  "delay, in milliseconds")
    .range(0.0, 100.0)
    .lifecycle(kBodyLive);
// The range includes 0, so code that divides by this time has to treat 0 as a case of its own.
QEL_DEFINE_DOUBLE(sorvane_vr_wrist_smoothing_ms, 22.0, "Sorvane VR",
                  "Rotation smoothing time for tracked wrists; keeps fast controller turns "
                  "continuous without adding arm-position latency")
    .range(0.0, 80.0)
    .lifecycle(kBodyLive);
// Signed: 4.0 tilts the hands 4 degrees down (about 0.07 radians), and a negative value tilts them
// up.
QEL_DEFINE_DOUBLE(sorvane_vr_hand_forward_down_deg, 4.0, "Sorvane VR",
                  "Small controller-space downward pitch trim for tracked hands; keeps "
                  "palms-inward basis while leveling slightly up-pointing fingers")
    .range(-15.0, 15.0)
    .lifecycle(kBodyLive);
QEL_DEFINE_DOUBLE(sorvane_vr_wrist_bend_limit_deg, 179.0, "Sorvane VR",
                  "Soft maximum wrist bend away from the forearm axis; forearm roll remains "
                  "available separately")
    .range(45.0, 135.0)
    .lifecycle(kBodyLive);
// The upper end stays short of 180 degrees, where a roll to either side reaches the same
// orientation and the sign of the twist is lost. The default sits at that end, so a change can
// only tighten the limit.
QEL_DEFINE_DOUBLE(sorvane_vr_wrist_twist_limit_deg, 179.0, "Sorvane VR",
                  "Soft maximum tracked forearm/wrist roll; distributed through Sorvane's "
                  "explicit forearm twist bones")
    .range(90.0, 179.0)
    .lifecycle(kBodyLive);
// Measured from the neck to the eye, so finding the neck from a tracked eye subtracts it: for a
// level head with the eye at 1.60 m, the default puts the neck at 1.49 m.
QEL_DEFINE_DOUBLE(sorvane_vr_neck_eye_up, 0.11, "Sorvane VR",
                  "Eye offset above the inferred neck point, in physical metres")
    .range(-1.0, 1.0)
    .lifecycle(kBodyLive);
QEL_DEFINE_DOUBLE(sorvane_vr_neck_eye_forward, 0.12, "Sorvane VR",
                  "Eye offset forward from the inferred neck point, in physical metres")
    .range(-1.0, 1.0)
    .lifecycle(kBodyLive);
QEL_DEFINE_BOOL(sorvane_vr_swap_hands, false, "Sorvane VR",
                "Swap tracked left/right hands if a skeleton uses the opposite local-X "
                "convention")
    .lifecycle(kBodyLive);
// Independent of the hand swap above: a skeleton that differs in both conventions needs both
// switches.
QEL_DEFINE_BOOL(sorvane_vr_flip_body_forward, false, "Sorvane VR",
                "Flip the inferred skater forward axis if a skeleton/model faces the opposite "
                "local Z direction")
    .lifecycle(kBodyLive);
QEL_DEFINE_DOUBLE(sorvane_vr_onfoot_body_yaw_offset_deg, 0.0, "Sorvane VR",
                  "Legacy compatibility value; on-foot body heading now follows HMD world yaw "
                  "exactly")
    .range(-60.0, 60.0)
    .lifecycle(kBodyLive);
QEL_DEFINE_BOOL(sorvane_vr_torso_head_follow, true, "Sorvane VR",
                "Carry the rendered chest/shoulders from the HMD while leaving hips/legs native")
    .lifecycle(kBodyLive);
// Like the roomscale follow, this may exceed 1, so the result can overshoot the headset's own
// movement.
QEL_DEFINE_DOUBLE(sorvane_vr_torso_head_follow_strength, 1.0, "Sorvane VR",
                  "Strength of HMD-carried chest/shoulder position and yaw follow")
    .range(0.0, 1.5)
    .lifecycle(kBodyLive);
// With the default, a head turned 60 degrees from the hips is within the limit and one turned 110
// degrees is 25 past it. A limit of 0 leaves no twist.
QEL_DEFINE_DOUBLE(sorvane_vr_torso_head_follow_max_deg, 85.0, "Sorvane VR",
                  "Maximum head-relative yaw used to twist the torso while hips remain native")
    .range(0.0, 120.0)
    .lifecycle(kBodyLive);
// A floor and not a target: a chest 0.40 m below the headset already satisfies the default, one at
// 0.20 m does not. These are world metres, unlike the physical metres of the neck offsets, so the
// two must not be mixed without conversion.
QEL_DEFINE_DOUBLE(sorvane_vr_torso_hmd_chest_down, 0.3, "Sorvane VR",
                  "Minimum chest-center distance below the HMD, in world metres")
    .range(0.1, 0.6)
    .lifecycle(kBodyLive);
QEL_DEFINE_DOUBLE(sorvane_vr_torso_hmd_chest_back, 0.12, "Sorvane VR",
                  "Minimum chest-center distance behind the HMD, in world metres")
    .range(0.0, 0.4)
    .lifecycle(kBodyLive);
QEL_DEFINE_DOUBLE(sorvane_vr_seated_chest_down, 0.14, "Sorvane VR",
                  "Seated-mode chest-center distance below the HMD, in world metres")
    .range(0.08, 0.4)
    .lifecycle(kBodyLive);
QEL_DEFINE_DOUBLE(sorvane_vr_seated_chest_back, 0.08, "Sorvane VR",
                  "Seated-mode chest-center distance behind the HMD, in world metres")
    .range(0.02, 0.24)
    .lifecycle(kBodyLive);
QEL_DEFINE_DOUBLE(sorvane_vr_riding_upper_body_drift_deadzone_m, 0.06, "Sorvane VR",
                  "Residual riding upper-body/carrier drift allowed after accounting for real "
                  "HMD translation and head yaw, in metres")
    .range(0.01, 0.25)
    .lifecycle(kBodyLive);
// Works together with the cap below. At the defaults, 0.10 m of head movement asks for 0.035 m of
// torso offset, and 0.20 m asks for 0.07 m, which the cap holds to 0.06 m. The cap is reached at
// about 0.17 m.
QEL_DEFINE_DOUBLE(sorvane_vr_quest_upper_body_head_tether_strength, 0.35, "Sorvane VR",
                  "Quest riding torso follow fraction for horizontal HMD movement; camera and "
                  "lower body remain untouched")
    .range(0.0, 1.0)
    .lifecycle(kBodyLive);
QEL_DEFINE_DOUBLE(sorvane_vr_quest_upper_body_head_tether_max_m, 0.06, "Sorvane VR",
                  "Maximum Quest riding upper-torso horizontal offset toward the HMD, in "
                  "physical metres")
    .range(0.0, 0.15)
    .lifecycle(kBodyLive);
QEL_DEFINE_BOOL(sorvane_vr_riding_camera_shoulder_lock, true, "Sorvane VR",
                "Keep the riding stereo camera stably above the shoulder frame using view-only "
                "drift correction")
    .lifecycle(kBodyLive);
// The range is lopsided: the camera can be lowered by at most 0.05 m but raised by up to 0.15 m.
QEL_DEFINE_DOUBLE(sorvane_vr_riding_camera_extra_up, 0.03, "Sorvane VR",
                  "Additional vertical lift above the calibrated shoulder-relative riding eye "
                  "height, in metres")
    .range(-0.05, 0.15)
    .lifecycle(kBodyLive);
QEL_DEFINE_DOUBLE(sorvane_vr_right_shoulder_lead_camera_forward, 0.03, "Sorvane VR",
                  "Extra camera-only forward offset when the right shoulder is the confirmed "
                  "lead shoulder while riding, in metres")
    .range(0.0, 0.1)
    .lifecycle(kBodyLive);
// 1.0 keeps the calibrated yaw and 0 faces the torso along the headset: at the default, a yaw of
// 30 degrees becomes 21.
QEL_DEFINE_DOUBLE(sorvane_vr_right_planted_torso_yaw_scale, 0.7, "Sorvane VR",
                  "Scale the calibrated riding torso yaw toward HMD-forward while the right "
                  "foot is the sole planted foot")
    .range(0.0, 1.0)
    .lifecycle(kBodyLive);
// Seconds, unlike the millisecond settings above. At the default, a latch lost just after one
// check can stay lost for almost 2 seconds.
QEL_DEFINE_DOUBLE(sorvane_vr_board_repair_interval_s, 2.0, "Sorvane VR",
                  "Low-frequency watchdog interval for repairing a lost trusted "
                  "board-to-IK-hand ownership latch")
    .range(0.5, 10.0)
    .lifecycle(kBodyLive);
QEL_DEFINE_BOOL(sorvane_vr_body_ik_log, false, "Sorvane VR",
                "Log auto-detected neck/shoulder/arm/hand source-palette indices")
    .lifecycle(kBodyLive);
// The only one of the three logging switches that starts on.
QEL_DEFINE_BOOL(sorvane_vr_riding_footlock_diag, true, "Sorvane VR",
                "Rate-limited riding rigid-root/terminal-foot lock diagnostics")
    .lifecycle(kBodyLive);
QEL_DEFINE_BOOL(sorvane_vr_rotation_timing_diag, false, "Sorvane VR",
                "Diagnostic-only CSV for VR anchor/body/shoulder rotation timing")
    .lifecycle(kBodyLive);
// The lowest value, -1, is part of the range so that automatic detection can be chosen again after
// an override. Index 0 is a valid override, so readers must test for a negative value and not for
// zero.
QEL_DEFINE_INT32(sorvane_vr_neck_bone, -1, "Sorvane VR", "Neck source-palette index (-1 = auto)")
    .range(-1.0, 511.0)
    .lifecycle(kBodyLive);
QEL_DEFINE_INT32(sorvane_vr_left_shoulder_bone, -1, "Sorvane VR",
                 "Left shoulder source-palette index (-1 = auto)")
    .range(-1.0, 511.0)
    .lifecycle(kBodyLive);
QEL_DEFINE_INT32(sorvane_vr_left_upperarm_bone, -1, "Sorvane VR",
                 "Left upper arm source-palette index (-1 = auto)")
    .range(-1.0, 511.0)
    .lifecycle(kBodyLive);
QEL_DEFINE_INT32(sorvane_vr_left_forearm_bone, -1, "Sorvane VR",
                 "Left forearm source-palette index (-1 = auto)")
    .range(-1.0, 511.0)
    .lifecycle(kBodyLive);
QEL_DEFINE_INT32(sorvane_vr_left_hand_bone, -1, "Sorvane VR",
                 "Left hand source-palette index (-1 = auto)")
    .range(-1.0, 511.0)
    .lifecycle(kBodyLive);
// The right arm repeats the left arm's order, so each right slot in the table below is its left
// counterpart plus 4: shoulder 1 and 5, hand 4 and 8.
QEL_DEFINE_INT32(sorvane_vr_right_shoulder_bone, -1, "Sorvane VR",
                 "Right shoulder source-palette index (-1 = auto)")
    .range(-1.0, 511.0)
    .lifecycle(kBodyLive);
QEL_DEFINE_INT32(sorvane_vr_right_upperarm_bone, -1, "Sorvane VR",
                 "Right upper arm source-palette index (-1 = auto)")
    .range(-1.0, 511.0)
    .lifecycle(kBodyLive);
QEL_DEFINE_INT32(sorvane_vr_right_forearm_bone, -1, "Sorvane VR",
                 "Right forearm source-palette index (-1 = auto)")
    .range(-1.0, 511.0)
    .lifecycle(kBodyLive);
QEL_DEFINE_INT32(sorvane_vr_right_hand_bone, -1, "Sorvane VR",
                 "Right hand source-palette index (-1 = auto)")
    .range(-1.0, 511.0)
    .lifecycle(kBodyLive);

namespace sorvane::vr::body_ik {

// Loads the setting afresh on each call, so a changed override is seen at the next call. Slot 4
// gives the left hand's index.
std::int32_t BoneOverride(int slot) {
  using Storage = qel::cvar::Scalar<std::int32_t>& (*)();
  // Holds functions that return the storage, not the values, which lets the table be a constant.
  // The order must match the body-role map: swapped rows still compile but override the wrong
  // bone. If the slot count grows without a new row, the last entry is null and calling it is
  // undefined.
  static constexpr Storage kSlots[kBoneOverrideSlots] = {
      &FLAGS_sorvane_vr_neck_bone_storage_,
      &FLAGS_sorvane_vr_left_shoulder_bone_storage_,
      &FLAGS_sorvane_vr_left_upperarm_bone_storage_,
      &FLAGS_sorvane_vr_left_forearm_bone_storage_,
      &FLAGS_sorvane_vr_left_hand_bone_storage_,
      &FLAGS_sorvane_vr_right_shoulder_bone_storage_,
      &FLAGS_sorvane_vr_right_upperarm_bone_storage_,
      &FLAGS_sorvane_vr_right_forearm_bone_storage_,
      &FLAGS_sorvane_vr_right_hand_bone_storage_,
  };
  // Must come before the table access: slot -1 or 9 would read outside the array. The answer is
  // the same -1 that an unset override gives.
  if (slot < 0 || slot >= kBoneOverrideSlots) return -1;
  return kSlots[slot]().load();
}

}  // namespace sorvane::vr::body_ik
