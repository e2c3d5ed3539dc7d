#pragma once

// The pieces of the rendered skateboard's preparation (render_board.cc):
// the frame's ownership snapshot and derived values, the placement commit,
// the latched riding prediction, the carried-hand placement
// (carried_board.cc) and the riding camera's air detector (riding_air.cc).
//
// Threads: the "GPU Commands" thread, inside PrepareRenderSkateboard; every
// function works on the calling thread's BodyThreadState. The board
// ownership mutex is taken only to fill the snapshot.

#include <array>
#include <cstdint>

#include "vr/body/board_ownership.h"
#include "vr/body/body.h"
#include "vr/body/body_thread_state.h"

namespace sorvane::vr::body_ik {

// The rendered skateboard; `extra_transform` may be null.
void PrepareRenderSkateboard(const FrameScene& scene, bool found, bool on_foot,
                             const Matrix* extra_transform);

// The K key of the two-press grip calibration (virtual key 75).
inline constexpr std::uint16_t kGripCalibrationKey = 75;

// A native capture at most this old stands in for a missing scene root.
inline constexpr std::int64_t kNativeRecentNs = 180'000'000;

// Board root relative to hand 16 (the solved bone's rotation at the
// controller's position); seeds the grip of hand 16.
// clang-format off
inline constexpr Matrix kGripPivotOffset = {{
    0.57718587f,  0.7788042f,   0.24560633f, 0.0f,
    -0.7355828f,  0.62645894f,  -0.2578142f, 0.0f,
    -0.3546491f,  -0.03185883f, 0.93445694f, 0.0f,
    -0.00805664f, -0.17351532f, 0.00893784f, 1.0f}};
// clang-format on

// Board root relative to the visual hand frame of hand 12.
// clang-format off
inline constexpr Matrix kCalibratedGripRelation = {{
    0.6073562f,   0.77921134f,  0.15476027f,  0.0f,
    -0.692825f,   0.6148529f,   -0.37676522f, 0.0f,
    -0.38873437f, 0.1216069f,   0.9132899f,   0.0f,
    0.01482964f,  -0.20295143f, -0.05586147f, 1.0f}};
// clang-format on

// The ownership fields one preparation reads, copied under the mutex.
struct BoardOwnershipSnapshot {
  BoardOwnerMode mode = BoardOwnerMode::None;
  std::uint32_t owner_entity = 0;
  std::int32_t owner_hand = -1;
  BoardGrip owner_grip{};
  bool owner_grip_valid = false;
  std::uint64_t owner_serial = 0;
  std::uint32_t capture_entity = 0;
  std::uint64_t capture_layout_key = 0;
  BoardGrip native_part{};
  std::array<bool, kBoardParts> native_part_present{};
  BoardGrip held_grip{};
  std::int32_t held_hand = -1;
  bool held = false;
  std::uint64_t capture_time_ns = 0;
  std::uint64_t carry_epoch = 0;
};

// One preparation's inputs: the snapshot, the time read at entry and the
// values derived from them.
struct RenderBoardCall {
  BoardOwnershipSnapshot snapshot;
  std::int64_t now_ns = 0;
  double now_s = 0.0;
  std::uint32_t local_entity = 0;
  bool owner_ok = false;        // the local skater, or nobody, owns the board
  bool owner_is_local = false;  // the native capture is the local skater's
  bool native_recent = false;   // ... and its root is recent
  bool riding_context = false;  // skater found and not on foot
  bool riding_claim = false;    // riding context, or ridden by the local skater
};

// Copies the ownership fields under the board ownership mutex.
BoardOwnershipSnapshot TakeBoardOwnershipSnapshot();
// The derived values of `call` from its snapshot, times and arguments.
void DeriveRenderBoardCall(RenderBoardCall& call, bool found, bool on_foot);

// The pelvis of the frame: native bone 1 when drawn and finite, else the
// carrier frame.
Matrix RenderBoardPelvis(const BodyThreadState& state);

// Re-bases the seven native board parts onto `root` and makes them the
// rendered board; a riding placement keeps or latches the rider relation
// and is refused when it drifts more than 0.45 from it.
bool CommitRenderBoardPlacement(const RenderBoardCall& call, const Matrix& root,
                                RenderBoardMode mode);

// The rendered board root moved by the pelvis motion since the latch.
bool PredictLatchedRidingDeck(Matrix* out);

// The resettable block to its defaults and the mapping cache emptied.
void ResetRenderBoardState(RenderBoardState& board);

// The carried board: the outcome of one carried-hand placement.
struct CarriedBoardResult {
  const char* source = "none";
  bool committed = false;
  bool hand_solved = false;  // the holding hand's bone was solved this frame
};
CarriedBoardResult PlaceCarriedBoardInHand(const RenderBoardCall& call);

// The riding camera's air detector over the board root height `y` (world
// units) at `now_s`; `found`: a scene board root was found this frame.
void UpdateRidingCameraAir(double now_s, float y, bool found);
void ResetRidingCameraAir();

}  // namespace sorvane::vr::body_ik
