#pragma once

// The native board capture: where the game put the seven board parts this
// frame, whether one of the skater's hands (palette 12 or 16) holds the
// board, and the grip it learns for the rendered board to follow the
// tracked hand. Everything it learns goes into BoardOwnershipState.
//
// Threads: guest render thread only. CaptureNativeBoard takes the board
// ownership mutex for its whole body; the contact tracker and its timers
// are touched only inside it.

#include <cstdint>

#include "vr/body/board_ownership.h"
#include "vr/body/bone_sample_table.h"

namespace sorvane::vr::body_ik {

inline constexpr std::int32_t kBoardHandA = 12;
inline constexpr std::int32_t kBoardHandB = 16;

// Follows one (entity, sample layout, carry epoch) triple.
struct BoardContactTracker {
  std::uint32_t entity = 0;
  std::uint64_t layout_key = 0;
  std::int32_t candidate_hand = -1;
  std::int32_t stable_frames = 0;
  // Always 0; printed by the contact_diag line.
  std::int32_t lost = 0;
  std::uint64_t carry_epoch = 0;
  BoardGrip grip_accum{};
  bool grip_accum_valid[kBoardParts] = {};
  std::int32_t grip_samples = 0;
};

// Once per guest frame pass, with the local skater's bone table. Takes the
// board ownership mutex; the caller must not hold it.
void CaptureNativeBoard(const BoneSampleTable& samples, std::uint32_t entity);

// The distance of `point` (skater model space) from the board box in the
// frame whose inverse is `part0_inverse`; 0 inside.
float BoardBoxDistance(const float point[3], const Matrix& part0_inverse);

// A copy of the tracker, under the board ownership mutex.
BoardContactTracker BoardContactTrackerForTesting();

}  // namespace sorvane::vr::body_ik
