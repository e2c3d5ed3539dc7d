#pragma once

// A diagnostic probe of the skateboard's heading in VR. While the debug
// setting `sorvane_vr_board_heading_diag` is on, every scene build finds the
// local skater's feet and pelvis and the board deck among the frame's items,
// estimates the board's heading several ways (deck X axis, deck Z axis,
// direction of travel, the body's board heading), runs a heading-hold policy
// against them (lock the yaw at a kick start, follow the body while kicking,
// escape a spin) and writes what it sees to the log and to
// "logs/vr_board_heading.csv" under the diagnostics root. It changes nothing:
// its state is its own, its outputs are log lines and CSV rows.
//
// Matrices are the row-vector 4x4 form (rows 0 and 2 the X and Z axes, row
// 3 the position); a bone of a palette (3 rows of 4, translation in the
// fourth column) is transposed into it. The yaw of an axis is
// atan2(axis.x, axis.z).
//
// Threads: the guest render thread, inside the dynamic item interpolation;
// the CSV file is written under its own mutex. The body queries go through
// the scene's BodyQueryLink.

#include <array>
#include <cstdint>

#include "scene/frame/frame_scene.h"

namespace sorvane::native_scene {

using BoardMatrix = std::array<float, 16>;

// The heading-hold policy's state.
struct VrBoardHeadingState {
  std::uint32_t context = 0;
  std::uint32_t deck_mesh = 0;
  bool riding = false;
  bool kick_active = false;
  bool spin_override = false;
  bool mounted_valid = false;
  float mounted_yaw = 0.0f;  // radians
  bool offset_valid = false;
  float body_to_deck_offset = 0.0f;  // radians
  float locked_yaw = 0.0f;           // radians
  std::int32_t yaw_axis = 2;         // 0 the deck's X axis, 2 its Z axis
  double mount_time = 0.0;           // host seconds
};

// The whole probe for the scene under construction at host time `now`
// (seconds); nothing while the setting is off.
void HoldVrKickStartYaw(const FrameScene& scene, double now);

// The bone's matrix and palette slot, when the item is skinned, drawn by
// the skater (a sample source) and the bone id maps to a slot it has.
bool GetSkaterBoneMatrix(const DrawItem& item, int bone_id, BoardMatrix& out, int* slot);
// Pelvis (bone 1) and the feet (20, 24) of the skater, each from the first
// item that has it, and the context of the first item that had any.
bool FindSkaterFeetAndPelvis(const FrameScene& scene, BoardMatrix& pelvis, BoardMatrix& foot20,
                             BoardMatrix& foot24, std::uint32_t& context);
// Whether any of the skater's body bones (17 to 31, 78 to 83) maps to a
// slot of the item.
bool HasSkaterBodyBones(const DrawItem& item);
// The deck item's index (and its bone's matrix) near the feet, or -1.
int FindBoardDeck(const FrameScene& scene, std::uint32_t context, const BoardMatrix& foot20,
                  const BoardMatrix& foot24, BoardMatrix& deck);
// Whether the foot stands on the deck, for the two feet's spacing.
bool IsFootOnDeck(const BoardMatrix& foot, const BoardMatrix& deck, const BoardMatrix& foot20,
                  const BoardMatrix& foot24);

// The fields of a CSV row (and of the header).
inline constexpr int kBoardHeadingCsvFields = 66;

// The policy's state as the last call left it.
VrBoardHeadingState CurrentVrBoardHeadingState();

}  // namespace sorvane::native_scene
