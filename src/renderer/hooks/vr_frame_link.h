#pragma once

// What the renderer asks of the VR bridge, which sits above it: the per-frame
// VR begin, the board ride intents and the flags the frame callback tells the
// bridge. The bridge registers its whole table once, at install; until then
// (and with VR off) every member is its least form, declared below: no VR
// session, stereo off, identity matrices, flags dropped. No member is ever
// null, so callers call without testing.
//
// Threads: registered during start-up (and by tests); read on the "GPU
// Commands" thread. One mutex guards a copy of the link.

#include <cstdint>

#include "qel/core/cvar.h"
#include "renderer/hooks/matrix.h"
#include "renderer/hooks/vr_frame_views.h"

QEL_DECLARE_BOOL(sorvane_vr_deployed_walk_diag);
// The VR body's first-person switch, read by the renderer and the bridge too.
QEL_DECLARE_BOOL(sorvane_vr_first_person_body);

namespace qel::graphics {
struct NativeGuestOutputRenderContext;
}  // namespace qel::graphics

namespace sorvane::native_scene {

struct VrEyeFrame {
  Matrix view_proj = kIdentityMatrix;
  float position[3] = {};
};

// The record the bridge's begin returns for one frame.
struct VrFrameRecord {
  bool stereo = false;
  VrEyeFrame eyes[2];
  float eye_width = 0.0f;
  float head_position[3] = {};
  bool views_valid = false;
  bool hand_pose_valid = false;
  Matrix hand_pose = kIdentityMatrix;
  // The camera world transform the bridge took from a body anchor; the item
  // draw poses the local skater's body palettes only when it is set.
  bool has_camera_override = false;
  Matrix camera_override = kIdentityMatrix;
};

// The board ride input intents.
enum : std::uint32_t {
  kBoardIntentNone = 0,
  kBoardIntentOnFoot = 1,
  kBoardIntentToggle = 2,
};

// The least form of each member, what the renderer gets without a bridge.
VrFrameRecord InactiveVrFrame(const qel::graphics::NativeGuestOutputRenderContext& context,
                              const float* view_proj, const float* proj, const float* vr_view,
                              bool live_gameplay);
bool NoBodyAnchorNear(float metres);
void DropVrFlag(bool value);
void DropVrHeading(bool valid, float value);
std::uint32_t NoBoardRideIntent(std::uint32_t* sequence);

struct VrFrameLink {
  // Starts the VR frame; least: the inactive record (stereo off, identity).
  // `vr_view` is null when the scene carries no override view.
  VrFrameRecord (*begin)(const qel::graphics::NativeGuestOutputRenderContext& context,
                         const float* view_proj, const float* proj, const float* vr_view,
                         bool live_gameplay) = &InactiveVrFrame;
  // True when a fresh body anchor lies within `metres` of the camera; least:
  // false.
  bool (*is_camera_near_body_anchor)(float metres) = &NoBodyAnchorNear;
  // Flags kept for the bridge's input and camera policies; least: dropped.
  void (*set_challenge_spectator_turn_active)(bool active) = &DropVrFlag;
  void (*set_first_person_body_scene_present)(bool present) = &DropVrFlag;
  void (*set_on_foot_smooth_turn_state)(bool on_foot) = &DropVrFlag;
  void (*set_body_heading_hint)(bool valid, float value) = &DropVrHeading;
  void (*set_body_heading_angle)(bool valid, float angle) = &DropVrHeading;
  // The latest board ride intent (kBoardIntent*) and its sequence number;
  // least: none, sequence 0.
  std::uint32_t (*read_board_ride_input_intent)(std::uint32_t* sequence) = &NoBoardRideIntent;
  void (*set_wipeout_guard_state)(bool active) = &DropVrFlag;
};

// Replaces the registered link (a default VrFrameLink unregisters); a null
// member is registered as its least form.
void RegisterVrFrameLink(const VrFrameLink& link);
VrFrameLink CurrentVrFrameLink();

}  // namespace sorvane::native_scene
