#pragma once

// The VR bridge's settings that the bridge itself reads; the rest are
// registered and stored only. sorvane_vr_deployed_walk_diag is declared in
// renderer/hooks/vr_frame_link.h.

#include "qel/core/cvar.h"

QEL_DECLARE_BOOL(sorvane_vr);
QEL_DECLARE_DOUBLE(sorvane_vr_world_scale);
QEL_DECLARE_BOOL(sorvane_vr_touch_controls);
QEL_DECLARE_BOOL(sorvane_vr_onfoot_smooth_turn);
QEL_DECLARE_DOUBLE(sorvane_vr_onfoot_turn_speed);
QEL_DECLARE_DOUBLE(sorvane_vr_onfoot_turn_deadzone);
QEL_DECLARE_DOUBLE(sorvane_vr_riding_upper_body_forward);
QEL_DECLARE_BOOL(sorvane_vr_riding_body_heading);
QEL_DECLARE_DOUBLE(sorvane_vr_riding_kick_yaw_hold_ms);
