#pragma once

// Whether the local skater rides the board or walks, decided once per
// rendered frame from the game's own skeleton and board poses in the frame
// scene, the player's board ride intents and relocation events. A riding
// latch with hysteresis and its guards (wipeout guard, scripted-return
// grace, relocation classifier, input-transition hold) drive the body's
// mount, dismount and carry notices and the published board draw set.
//
// Threads: the detection state belongs to the thread that calls
// DetectLocalSkaterOnFoot ("GPU Commands"); each thread has its own. The
// board draw set has its own mutex; the input-transition window its lock.

#include <cstdint>
#include <unordered_set>

#include "scene/frame/frame_scene.h"

namespace sorvane::native_scene {

// The distance gates (metres) that follow from the body scale S.
struct SkaterGates {
  float side_hold_reach = 0;
  float side_hold_low = 0;
  float side_hold_high = 0;
  float envelope_reach = 0;
  float envelope_height = 0;
  float deck_centre_reach = 0;
  float foot_reach = 0;
  float deck_low = 0;
  float deck_high = 0;
  float near_gate = 0;
  float far_gate = 0;
  float recovery_distance = 0;
  float position_jump = 0;
  float hard_teleport = 0;
};
SkaterGates ComputeSkaterGates(float body_scale);

// The detection state of the calling thread.
struct SkaterDetectionState {
  bool riding = false;
  bool explicit_control_seen = false;
  std::int32_t mount_req = 0;
  std::int32_t mount_frames = 0;
  std::uint32_t last_intent_sequence = 0;
  bool guard = false;
  bool guard_mount_request = false;  // a mount request came during the guard
  std::int32_t fallen_frames = 0;
  std::int32_t recover_frames = 0;
  std::int32_t upright_dismount_frames = 0;
  bool relocating = false;
  bool carry_pending = false;
  std::int32_t relocation_support_frames = 0;
  std::int32_t relocation_on_foot_frames = 0;
  std::int32_t relocation_side_hold_frames = 0;
  std::int32_t grace = 0;
  std::int32_t catch_frames = 0;
  std::int32_t side_hold_carry_frames = 0;
  std::int64_t carry_not_before_ns = 0;
  std::int64_t last_carry_request_ns = 0;
  std::int64_t last_diagnostic_ns = 0;
  bool diagnostic_written = false;
  bool previous_feet_valid = false;
  float previous_feet[3] = {};
  std::uint64_t last_mapping_epoch = 0;
  std::unordered_set<std::uint64_t> riding_board_keys;
  bool render_foot20 = false;
  bool render_foot24 = false;
};

// Decides for `scene`: true with `*on_foot` written, or false (nothing
// changes) for a null `on_foot`, an empty scene or a skeleton without feet.
bool DetectLocalSkaterOnFoot(const FrameScene& scene, std::uint8_t* on_foot);

// Whether the VR presentation confirmed a return of the local skater from a
// scripted presentation this frame; the next detection reads it.
void SetScriptedReturnConfirmed(bool confirmed);

// The two render flags (foot 20, foot 24 supported while riding).
struct SkaterRenderFlags {
  bool foot20 = false;
  bool foot24 = false;
};
SkaterRenderFlags LocalSkaterRenderFlags();
// Frames left of the scripted-return grace (non-zero while it holds).
std::int32_t LocalSkaterHoldCounter();
// Ends the scripted-return grace (the native output is warming).
void ClearLocalSkaterGrace();

const SkaterDetectionState& LocalSkaterDetectionState();

}  // namespace sorvane::native_scene
