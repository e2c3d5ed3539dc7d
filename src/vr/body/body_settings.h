#pragma once

// The VR body's 47 settings, category "Sorvane VR". The nine bone overrides
// are source-palette indices, a negative value meaning automatic detection.

#include <cstdint>

#include "qel/core/cvar.h"

QEL_DECLARE_BOOL(sorvane_vr_first_person_body);
QEL_DECLARE_BOOL(sorvane_vr_body_ik);
QEL_DECLARE_DOUBLE(sorvane_vr_body_ik_strength);
QEL_DECLARE_BOOL(sorvane_vr_render_owned_upper_body);
QEL_DECLARE_BOOL(sorvane_vr_render_hand_late_latch);
QEL_DECLARE_BOOL(sorvane_vr_render_hand_position_late_latch);
QEL_DECLARE_BOOL(sorvane_vr_roomscale_body);
QEL_DECLARE_DOUBLE(sorvane_vr_roomscale_lean_radius);
QEL_DECLARE_DOUBLE(sorvane_vr_roomscale_follow);
QEL_DECLARE_BOOL(sorvane_vr_locomotion_prediction);
QEL_DECLARE_DOUBLE(sorvane_vr_locomotion_prediction_ms);
QEL_DECLARE_DOUBLE(sorvane_vr_wrist_smoothing_ms);
QEL_DECLARE_DOUBLE(sorvane_vr_hand_forward_down_deg);
QEL_DECLARE_DOUBLE(sorvane_vr_wrist_bend_limit_deg);
QEL_DECLARE_DOUBLE(sorvane_vr_wrist_twist_limit_deg);
QEL_DECLARE_DOUBLE(sorvane_vr_neck_eye_up);
QEL_DECLARE_DOUBLE(sorvane_vr_neck_eye_forward);
QEL_DECLARE_BOOL(sorvane_vr_swap_hands);
QEL_DECLARE_BOOL(sorvane_vr_flip_body_forward);
QEL_DECLARE_DOUBLE(sorvane_vr_onfoot_body_yaw_offset_deg);
QEL_DECLARE_BOOL(sorvane_vr_torso_head_follow);
QEL_DECLARE_DOUBLE(sorvane_vr_torso_head_follow_strength);
QEL_DECLARE_DOUBLE(sorvane_vr_torso_head_follow_max_deg);
QEL_DECLARE_DOUBLE(sorvane_vr_torso_hmd_chest_down);
QEL_DECLARE_DOUBLE(sorvane_vr_torso_hmd_chest_back);
QEL_DECLARE_DOUBLE(sorvane_vr_seated_chest_down);
QEL_DECLARE_DOUBLE(sorvane_vr_seated_chest_back);
QEL_DECLARE_DOUBLE(sorvane_vr_riding_upper_body_drift_deadzone_m);
QEL_DECLARE_DOUBLE(sorvane_vr_quest_upper_body_head_tether_strength);
QEL_DECLARE_DOUBLE(sorvane_vr_quest_upper_body_head_tether_max_m);
QEL_DECLARE_BOOL(sorvane_vr_riding_camera_shoulder_lock);
QEL_DECLARE_DOUBLE(sorvane_vr_riding_camera_extra_up);
QEL_DECLARE_DOUBLE(sorvane_vr_right_shoulder_lead_camera_forward);
QEL_DECLARE_DOUBLE(sorvane_vr_right_planted_torso_yaw_scale);
QEL_DECLARE_DOUBLE(sorvane_vr_board_repair_interval_s);
QEL_DECLARE_BOOL(sorvane_vr_body_ik_log);
QEL_DECLARE_BOOL(sorvane_vr_riding_footlock_diag);
QEL_DECLARE_BOOL(sorvane_vr_rotation_timing_diag);
QEL_DECLARE_INT32(sorvane_vr_neck_bone);
QEL_DECLARE_INT32(sorvane_vr_left_shoulder_bone);
QEL_DECLARE_INT32(sorvane_vr_left_upperarm_bone);
QEL_DECLARE_INT32(sorvane_vr_left_forearm_bone);
QEL_DECLARE_INT32(sorvane_vr_left_hand_bone);
QEL_DECLARE_INT32(sorvane_vr_right_shoulder_bone);
QEL_DECLARE_INT32(sorvane_vr_right_upperarm_bone);
QEL_DECLARE_INT32(sorvane_vr_right_forearm_bone);
QEL_DECLARE_INT32(sorvane_vr_right_hand_bone);

namespace sorvane::vr::body_ik {

// The nine bone overrides in the slot order of the body-role map: neck, left
// shoulder, upper arm, forearm, hand, right shoulder, upper arm, forearm,
// hand.
inline constexpr int kBoneOverrideSlots = 9;
// The override of `slot`: a source-palette index when 0 or more, negative
// for automatic detection (and for a slot outside 0..8).
std::int32_t BoneOverride(int slot);

}  // namespace sorvane::vr::body_ik
