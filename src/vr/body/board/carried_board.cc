// The carried board in the hand the player sees: the render-owned arm's
// hand, driven by the motion controller, not the game's animated hand. The
// grip relation is captured automatically per carry, fixed for the right
// hand, or calibrated with two presses of the K key (freeze the board,
// move the hand to it, press again).

#include <algorithm>
#include <atomic>
#include <cmath>

#include "qel/core/logging.h"
#include "vr/body/board/render_board.h"
#include "vr/body/body_math.h"
#include "vr/body/body_state_owner.h"
#include "vr/body/body_thread_state.h"
#include "vr/body/host_calls.h"

namespace sorvane::vr::body_ik {

namespace {

constexpr std::int32_t kRightHand = 12;
constexpr std::int32_t kLeftHand = 16;
// The visual hand frame sits this much lower on foot than the board's
// grip expects.
constexpr float kOnFootHandRaise = 0.075f;
constexpr std::int64_t kGripLogGapNs = 999'999'999;

// Whether the K key was down at the last check; only the "GPU Commands"
// thread reads and writes it.
struct GripCalibrationKey {
  std::atomic<bool> was_down{false};
};

bool Inverse(const Matrix& m, Matrix* out) { return native_scene::InvertMatrix4x4(m, *out); }

// True on the check that first sees the key down.
bool KeyPressEdge() {
  auto is_down = Host().is_host_key_down;
  const bool down = is_down && is_down(kGripCalibrationKey);
  const bool was_down =
      BodyState::Record<GripCalibrationKey>().was_down.exchange(down, std::memory_order_relaxed);
  return down && !was_down;
}

bool AllPartsValid(const RenderBoardState& board) {
  return std::all_of(std::begin(board.part_valid), std::end(board.part_valid),
                     [](bool v) { return v; });
}

// The second K press: the frozen board relative to where the player has
// now put the hand. A failure keeps the freeze for another try.
void ApplyCalibration(RenderBoardState& board, const BoardOwnershipSnapshot& s, std::int32_t hand,
                      const Matrix& visual, Matrix* board_root) {
  Matrix visual_inverse;
  if (!Inverse(visual, &visual_inverse)) {
    QEL_LOG_WARN(qel::log::core(),
                 "VRBOARD GRIP_CAPTURE failed: current visual-hand frame not invertible");
    return;
  }
  const Matrix g = native_scene::MulMatrix4x4(board.frozen_board, visual_inverse);
  if (!IsAffineMatrix(g)) {
    QEL_LOG_WARN(qel::log::core(), "VRBOARD GRIP_CAPTURE failed: captured relation non-finite");
    return;
  }
  board.grip_relation = g;
  board.grip_captured = true;
  board.grip_serial = s.owner_serial;
  board.grip_hand = hand;
  board.grip_frozen = false;
  *board_root = native_scene::MulMatrix4x4(g, visual);
  const float* m = g.m;
  QEL_LOG_WARN(qel::log::core(),
               "VRBOARD GRIP_CAPTURE_FINAL hand={} m=({:.8f},{:.8f},{:.8f},{:.8f},{:.8f},{:.8f},"
               "{:.8f},{:.8f},{:.8f},{:.8f},{:.8f},{:.8f},{:.8f},{:.8f},{:.8f},{:.8f})",
               hand, m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8], m[9], m[10], m[11],
               m[12], m[13], m[14], m[15]);
  QEL_LOG_WARN(qel::log::core(),
               "VRBOARD GRIP_CAPTURE APPLIED root=({:.4f},{:.4f},{:.4f}) "
               "hand=({:.4f},{:.4f},{:.4f})",
               board_root->m[12], board_root->m[13], board_root->m[14], visual.m[12], visual.m[13],
               visual.m[14]);
}

// The parts relative to part 0: from the native capture (all seven or
// none), else from the owner's grip, else the layout remembered from an
// earlier capture.
bool PartOffsets(const RenderBoardCall& call, const RenderBoardState& board,
                 Matrix offsets[kBoardParts], bool* from_native) {
  const BoardOwnershipSnapshot& s = call.snapshot;
  *from_native = false;
  Matrix inverse;
  if (call.owner_is_local && s.native_part_present[0] && Inverse(s.native_part[0], &inverse)) {
    std::uint32_t k = 0;
    for (; k < kBoardParts && s.native_part_present[k]; ++k) {
      offsets[k] = native_scene::MulMatrix4x4(s.native_part[k], inverse);
      if (!IsFiniteMatrix(offsets[k])) break;
    }
    if (k == kBoardParts) {
      *from_native = true;
      return true;
    }
  }
  if (Inverse(s.owner_grip[0], &inverse)) {
    bool finite = true;
    for (std::uint32_t k = 0; k < kBoardParts; ++k) {
      offsets[k] = native_scene::MulMatrix4x4(s.owner_grip[k], inverse);
      finite = finite && IsFiniteMatrix(offsets[k]);
    }
    if (finite) return true;
  }
  if (std::all_of(std::begin(board.sticky_part_offset_valid),
                  std::end(board.sticky_part_offset_valid), [](bool v) { return v; })) {
    std::copy(std::begin(board.sticky_part_offset), std::end(board.sticky_part_offset), offsets);
    return true;
  }
  return false;
}

}  // namespace

CarriedBoardResult PlaceCarriedBoardInHand(const RenderBoardCall& call) {
  BodyThreadState& state = ThreadBodyState();
  const BodyFrameState& frame = state.frame;
  RenderBoardState& board = state.render_board;
  const BoardOwnershipSnapshot& s = call.snapshot;
  const std::int32_t h = s.owner_hand;
  CarriedBoardResult result;

  // An unsolved hand this frame: a board already in hand stays where it
  // was drawn.
  if (!frame.solved_bone_valid[h]) {
    if (AllPartsValid(board) && board.mode == RenderBoardMode::IkHand) {
      result.source = "ik_hand_hold";
      result.committed = true;
    }
    return result;
  }
  result.hand_solved = true;
  if (h != kRightHand && h != kLeftHand) return result;

  // The hand keeps the solved bone's rotation and takes the controller's
  // position.
  const int controller = h == kRightHand ? 1 : 0;
  const TrackingSnapshot& tracking = frame.tracking;
  const bool controller_valid = controller == 1 ? tracking.rightHandValid : tracking.leftHandValid;
  if (!controller_valid) return result;
  const Matrix& pose = controller == 1 ? tracking.rightHandPose : tracking.leftHandPose;
  const Matrix c = native_scene::MulMatrix4x4(pose, frame.anchor);
  if (!IsFiniteMatrix(c)) return result;
  const float ctrl[3] = {c.m[12], c.m[13], c.m[14]};
  Matrix hand = frame.solved_bone[h];
  std::copy(std::begin(ctrl), std::end(ctrl), hand.m + 12);

  // Entry 0 is the left side (hand 16), entry 1 the right (hand 12).
  const int side = h == kLeftHand ? 0 : 1;
  if (!state.solved_hand_valid[side]) return result;
  Matrix visual = state.solved_hand[side];
  if (frame.on_foot) visual.m[13] += kOnFootHandRaise;

  const Matrix pivot = h == kLeftHand ? native_scene::MulMatrix4x4(kGripPivotOffset, hand)
                                      : native_scene::MulMatrix4x4(kCalibratedGripRelation, visual);

  const bool kept =
      board.grip_captured && board.grip_serial == s.owner_serial && board.grip_hand == h;
  if (!kept && !board.grip_frozen) {
    Matrix visual_inverse;
    if (!IsFiniteMatrix(pivot) || !Inverse(visual, &visual_inverse)) return result;
    const Matrix g = h == kRightHand ? kCalibratedGripRelation
                                     : native_scene::MulMatrix4x4(pivot, visual_inverse);
    if (!IsAffineMatrix(g)) return result;
    board.grip_relation = g;
    board.grip_captured = true;
    board.grip_serial = s.owner_serial;
    board.grip_hand = h;
    QEL_LOG_INFO(qel::log::core(),
                 "VRBOARD VISUAL_HAND_CAPTURE hand={} serial={} root=({:.3f},{:.3f},{:.3f}) "
                 "handPivot=({:.3f},{:.3f},{:.3f})",
                 h, s.owner_serial, pivot.m[12], pivot.m[13], pivot.m[14], visual.m[12],
                 visual.m[13], visual.m[14]);
  }

  Matrix board_root = native_scene::MulMatrix4x4(board.grip_relation, visual);

  // Held down over many frames is one press.
  if (KeyPressEdge()) {
    if (!board.grip_frozen) {
      board.frozen_board = board_root;
      board.grip_frozen = true;
      QEL_LOG_WARN(qel::log::core(),
                   "VRBOARD GRIP_CAPTURE FREEZE hand={} serial={} board=({:.4f},{:.4f},{:.4f}) "
                   "-- physically place hand, then press K again",
                   h, s.owner_serial, board_root.m[12], board_root.m[13], board_root.m[14]);
    } else {
      ApplyCalibration(board, s, h, visual, &board_root);
    }
  }
  if (board.grip_frozen) board_root = board.frozen_board;

  if (!IsFiniteMatrix(board_root)) return result;
  const std::int64_t now_ns = BodyNowNs();
  if (board.last_grip_log_ns == 0 || now_ns - board.last_grip_log_ns > kGripLogGapNs) {
    board.last_grip_log_ns = now_ns;
    QEL_LOG_WARN(qel::log::core(),
                 "VRBOARD VISUAL_HAND_GRIP hand={} controller={} calibratedMirrored={} "
                 "root=({:.3f},{:.3f},{:.3f}) ctrl=({:.3f},{:.3f},{:.3f})",
                 h, controller, true, board_root.m[12], board_root.m[13], board_root.m[14], ctrl[0],
                 ctrl[1], ctrl[2]);
  }

  Matrix offsets[kBoardParts];
  bool from_native = false;
  if (!PartOffsets(call, board, offsets, &from_native)) return result;
  Matrix parts[kBoardParts];
  for (std::uint32_t k = 0; k < kBoardParts; ++k) {
    parts[k] = native_scene::MulMatrix4x4(offsets[k], board_root);
    if (!IsFiniteMatrix(parts[k])) return result;
  }

  std::copy(std::begin(parts), std::end(parts), board.part_matrix);
  std::fill(std::begin(board.part_valid), std::end(board.part_valid), true);
  board.mode = RenderBoardMode::IkHand;
  board.committed_serial = s.owner_serial;
  board.rider_latched = false;
  board.rider_relation_valid = false;
  if (from_native) {
    std::copy(std::begin(offsets), std::end(offsets), board.sticky_part_offset);
    std::fill(std::begin(board.sticky_part_offset_valid), std::end(board.sticky_part_offset_valid),
              true);
  }
  std::copy(s.owner_grip.begin(), s.owner_grip.end(), board.carry_grip);
  board.carry_hand = h;
  board.carry_epoch = s.carry_epoch;
  result.source = "ik_hand_sticky";
  result.committed = true;
  return result;
}

}  // namespace sorvane::vr::body_ik
