#pragma once

// The rendered skateboard's record of one thread: where each of the seven
// board parts is drawn this output frame, how it was placed, the riding
// latch and stream guard, and the carried board's grip relation.
//
// Threads: a member of BodyThreadState, touched only by its own thread
// without a lock. Only the "GPU Commands" thread prepares the board; any
// other thread's copy stays at its defaults.

#include <cstdint>
#include <string>
#include <unordered_map>

#include "vr/body/body.h"
#include "vr/body/bone_remap.h"
#include "vr/body/skater_samples.h"

namespace sorvane::vr::body_ik {

// How the current part matrices were placed (the log spells the numbers).
enum class RenderBoardMode : std::int32_t { Loose = 0, Riding = 1, IkHand = 2 };

// Board mappings by draw key (entity << 32 | model).
using RenderBoardMappingCache = std::unordered_map<std::uint64_t, BoardMapping, Fnv1aKeyHash>;

struct RenderBoardState {
  // The mappings of the draws seen since the last reset or entity change,
  // refreshed from every frame's items.
  RenderBoardMappingCache mapping_cache;

  // --- The resettable block.
  Matrix part_matrix[kBoardParts] = {};  // world pose of each part to draw
  // Every writer sets or clears all seven together.
  bool part_valid[kBoardParts] = {};
  std::uint32_t cache_entity = 0;  // the local skater mapping_cache belongs to
  RenderBoardMode mode = RenderBoardMode::Loose;
  std::uint64_t committed_serial = 0;  // owner_serial at the last placement
  // Board root relative to the pelvis, taken when a ride was latched.
  Matrix rider_relation = kIdentityMatrix;
  bool rider_relation_valid = false;
  Matrix latched_pelvis = kIdentityMatrix;
  bool rider_latched = false;
  // Riding placements follow the pelvis prediction instead of the scene.
  bool stream_guard = false;
  std::int32_t stream_guard_agree_frames = 0;  // 0..3
  // The carried-hand placement's inputs of its last commit.
  Matrix carry_grip[kBoardParts] = {};
  std::int32_t carry_hand = -1;
  std::uint64_t carry_epoch = 0;
  // Parts relative to part 0, remembered from the native capture.
  Matrix sticky_part_offset[kBoardParts] = {};
  bool sticky_part_offset_valid[kBoardParts] = {};
  // Board root relative to the visual hand frame.
  Matrix grip_relation = kIdentityMatrix;
  bool grip_captured = false;
  std::uint64_t grip_serial = 0;
  std::int32_t grip_hand = -1;
  bool grip_frozen = false;  // by a first K press
  Matrix frozen_board = kIdentityMatrix;

  // --- Log state, kept across resets.
  double last_deck_log_s = -1e30;
  std::int32_t last_logged_mode = -1;
  std::string last_logged_source;
  std::int64_t last_grip_log_ns = 0;
  double last_drift_reject_log_s = -1e30;
};

}  // namespace sorvane::vr::body_ik
