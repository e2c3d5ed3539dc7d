// The rendered skateboard's preparation, once per output frame on the "GPU
// Commands" thread: where each of the seven board parts is drawn, under
// the riding skater's feet even while the game's own board pose lags or
// jumps as the scene streams in, in the carrying hand, or where it lies.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "qel/core/logging.h"
#include "scene/frame/frame_scene.h"
#include "vr/body/board/render_board.h"
#include "vr/body/board_mappings.h"
#include "vr/body/board_ownership.h"
#include "vr/body/body.h"
#include "vr/body/body_math.h"
#include "vr/body/body_thread_state.h"
#include "vr/body/bone_remap.h"
#include "vr/body/host_calls.h"

namespace sorvane::vr::body_ik {

namespace {

// One bone's share of the palette, so slot j starts at float 12 * j.
constexpr std::uint32_t kPaletteRowFloats = 12;
constexpr std::uint8_t kBoardRootPart = 0;
constexpr std::uint32_t kFootSupport20 = 0;
constexpr std::uint32_t kFootSupport24 = 1;
// A riding placement farther than this from the rider relation is a jump
// of the game's board pose, not the rider's motion.
constexpr float kMaxRidingDrift = 0.45f;
// The scene root must agree with the prediction this closely, this many
// frames in a row, before the stream guard lets go.
constexpr float kStreamGuardAgreement = 0.08f;
constexpr std::int32_t kStreamGuardAgreeFrames = 3;
constexpr double kDeckLogGapS = 2.0;
constexpr double kDriftLogGapS = 1.0;

// A non-finite translation gives a non-finite distance, which the callers test before comparing.
float Distance(const Matrix& a, const Matrix& b) {
  const float dx = a.m[12] - b.m[12];
  const float dy = a.m[13] - b.m[13];
  const float dz = a.m[14] - b.m[14];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

bool Inverse(const Matrix& m, Matrix* out) { return native_scene::InvertMatrix4x4(m, *out); }

// Only the flags are cleared; the matrices stay but are no longer read as a placement. With the
// latch gone, the prediction and the pelvis bridge refuse until a new riding placement.
void ReleaseRenderedBoard(RenderBoardState& board) {
  std::fill(std::begin(board.part_valid), std::end(board.part_valid), false);
  board.mode = RenderBoardMode::Loose;
  board.rider_latched = false;
  board.rider_relation_valid = false;
}

// What the scene's board draws offer as the board root this frame.
struct SceneRoot {
  bool found = false;
  Matrix root = kIdentityMatrix;
  std::uint32_t entity = 0;
  std::uint32_t model = 0;
};

// Refreshes the mapping cache from the scene's items and finds the board
// root. A single-slot board draw (the deck alone) is preferred over the
// root slot of a multi-slot one, since the deck draw is the one the game
// places; among equal kinds the first wins.
SceneRoot FindSceneBoardRoot(const FrameScene& scene, RenderBoardMappingCache& cache) {
  SceneRoot result;
  bool last_evaluated_single = false;
  for (const native_scene::DrawItem& item : scene.items) {
    BoardMapping mapping;
    if (!LookupBoardMapping(item.ctx, item.mesh, &mapping)) continue;
    // Cached for any mapped item, also one that does not hold the root part, so this must stay
    // ahead of the root search.
    cache.insert_or_assign(RemapKey(item.ctx, item.mesh), mapping);
    const std::uint32_t slots = std::min(mapping.slot_count, kMaxDrawSlots);
    for (std::uint32_t j = 0; j < slots; ++j) {
      if (mapping.part[j] != kBoardRootPart) continue;
      // Once a root is found, only a single-slot draw may replace it, and only if the last one
      // evaluated was multi-slot.
      if (result.found && (mapping.slot_count != 1 || last_evaluated_single)) continue;
      if (!item.bones.empty()) {
        // The palette must reach the end of slot j: slot 2 needs 12 * 3 = 36 floats. A shorter one
        // is passed over without touching the result.
        if (item.bones.size() < std::size_t{kPaletteRowFloats} * (j + 1)) continue;
        const float* rows = item.bones.data() + kPaletteRowFloats * j;
        result.root = PaletteRowsToMatrix(rows);
        result.found =
            std::all_of(rows, rows + kPaletteRowFloats, [](float v) { return std::isfinite(v); });
      } else {
        // A draw without bones is placed by its world matrix alone, so that matrix stands for the
        // root whichever slot holds it.
        std::memcpy(result.root.m, item.world, sizeof(result.root.m));
        result.found = IsAffineMatrix(result.root);
      }
      last_evaluated_single = mapping.slot_count == 1;
      if (result.found) {
        result.entity = item.ctx;
        result.model = item.mesh;
      }
    }
  }
  return result;
}

void FeedVest(BodyThreadState& state, const RenderBoardCall& call, const SceneRoot& scene,
              const Matrix& root, bool available) {
  const HostCalls& host = Host();
  // With no board pose the motion is reset, so the next pose is not taken as movement from an old
  // one.
  if (!available) {
    if (host.vest_reset_board_motion) host.vest_reset_board_motion();
    return;
  }
  RenderBoardState& board = state.render_board;
  const bool support20 = state.foot_support[kFootSupport20];
  const bool support24 = state.foot_support[kFootSupport24];
  if (call.now_s - board.last_deck_log_s >= kDeckLogGapS) {
    board.last_deck_log_s = call.now_s;
    QEL_LOG_INFO(qel::log::core(),
                 "BHAPTICS_RENDER_DECK riding={} contact={} y={:.4f} ctx={:08X} mesh={:08X}",
                 support20 || support24 ? 1 : 0, call.riding_context ? 1 : 0, root.m[13],
                 scene.entity, scene.model);
  }
  // A root from the native capture has no scene entity or model to report, so it neither updates
  // nor resets the motion.
  if (scene.found && host.vest_update_board_motion) {
    host.vest_update_board_motion(call.now_s, scene.entity, scene.model, root.m[12], root.m[13],
                                  root.m[14], call.riding_context, support20, support24);
  }
}

// The guard is raised while a stream runs over a latched riding board, and outlasts the stream
// until the scene root has agreed with the rider again. It must run before this frame's placement,
// because the prediction starts from the parts of the last one. Losing the riding claim drops it
// at once.
void UpdateStreamGuard(BodyThreadState& state, const RenderBoardCall& call, const Matrix& root,
                       bool available) {
  RenderBoardState& board = state.render_board;
  if (!call.riding_claim) {
    board.stream_guard = false;
    board.stream_guard_agree_frames = 0;
  } else if (state.presentation_stream && board.mode == RenderBoardMode::Riding &&
             board.rider_latched) {
    board.stream_guard = true;
    board.stream_guard_agree_frames = 0;
  }
  // Agreement is not counted while the stream is still running; the count starts after it ends.
  if (!board.stream_guard || state.presentation_stream) return;
  Matrix predicted;
  if (available && PredictLatchedRidingDeck(&predicted)) {
    const float distance = Distance(root, predicted);
    if (std::isfinite(distance) && distance <= kStreamGuardAgreement) {
      // The frames must be consecutive. Distances of 0.05, 0.06, 0.20, 0.05, 0.04 and 0.03 count
      // 1, 2, 0, 1, 2, 3, so the guard lets go on the sixth frame.
      if (++board.stream_guard_agree_frames >= kStreamGuardAgreeFrames) {
        board.stream_guard = false;
        board.stream_guard_agree_frames = 0;
      }
      return;
    }
  }
  // Reached when there is no root, no prediction or no agreement: each of them breaks the run.
  board.stream_guard_agree_frames = 0;
}

// Carries the rendered board by the pelvis motion since the latch. Every
// part is computed before any is written: a board moved in part would be
// drawn torn and moved twice by the next bridge step.
bool BridgeByPelvis(BodyThreadState& state) {
  RenderBoardState& board = state.render_board;
  const Matrix pelvis = RenderBoardPelvis(state);
  Matrix latched_inverse;
  if (!IsFiniteMatrix(pelvis) || !Inverse(board.latched_pelvis, &latched_inverse)) return false;
  // The pelvis motion since the latch, applied on the right of a part's matrix. If the pelvis went
  // from x = 10.0 to 10.2 without turning, the parts move by 0.2 in x.
  const Matrix delta = native_scene::MulMatrix4x4(latched_inverse, pelvis);
  Matrix moved[kBoardParts];
  for (std::uint32_t k = 0; k < kBoardParts; ++k) {
    if (!board.part_valid[k]) return false;
    moved[k] = native_scene::MulMatrix4x4(board.part_matrix[k], delta);
    if (!IsFiniteMatrix(moved[k])) return false;
  }
  std::copy(std::begin(moved), std::end(moved), board.part_matrix);
  // The latch moves along with the parts; left behind, the same motion would be applied again on
  // the next bridge step.
  board.latched_pelvis = pelvis;
  return true;
}

}  // namespace

// All fields are copied under one hold of the lock, so fields written together under it are also
// seen together. The rest of the frame works from this copy and does not hold the lock while it
// places the board.
BoardOwnershipSnapshot TakeBoardOwnershipSnapshot() {
  BoardOwnershipSnapshot out;
  std::lock_guard lock(BoardOwnershipMutex());
  const BoardOwnershipState& s = BoardOwnership();
  out.mode = s.mode.load(std::memory_order_relaxed);
  out.owner_entity = s.owner_entity;
  out.owner_hand = s.owner_hand.load(std::memory_order_relaxed);
  out.owner_grip = s.owner_grip;
  out.owner_grip_valid = s.owner_grip_valid.load(std::memory_order_relaxed);
  out.owner_serial = s.owner_serial;
  out.capture_entity = s.capture_entity;
  out.capture_layout_key = s.capture_layout_key;
  out.native_part = s.native_part;
  out.native_part_present = s.native_part_present;
  out.held_grip = s.held_grip;
  out.held_hand = s.held_hand;
  out.held = s.held;
  out.capture_time_ns = s.capture_time_ns;
  out.carry_epoch = s.carry_epoch;
  return out;
}

// Needs now_ns and the snapshot filled in beforehand; everything set here is derived from them,
// the two flags and the thread's frame state.
void DeriveRenderBoardCall(RenderBoardCall& call, bool found, bool on_foot) {
  const BodyFrameState& frame = ThreadBodyState().frame;
  const BoardOwnershipSnapshot& s = call.snapshot;
  call.local_entity = frame.active ? frame.local_entity : s.capture_entity;
  // Owner entity 0 names no skater and therefore fits any known local one.
  call.owner_ok =
      call.local_entity != 0 && (s.owner_entity == 0 || s.owner_entity == call.local_entity);
  // Compared with the frame's own entity, not call.local_entity: that one falls back to the
  // capture's entity on an inactive frame and would then match itself.
  call.owner_is_local = s.capture_entity != 0 && s.capture_entity == frame.local_entity;
  // Signed: a capture stamped after the frame's clock read counts as new.
  const std::int64_t age = call.now_ns - static_cast<std::int64_t>(s.capture_time_ns);
  call.native_recent = call.owner_is_local && s.native_part_present[0] && age <= kNativeRecentNs;
  call.riding_context = found && !on_foot;
  // Wider than the riding context: ownership in Ride mode keeps the claim through frames in which
  // the skater is not found, so the board is bridged and not released.
  call.riding_claim = call.riding_context || (s.mode == BoardOwnerMode::Ride && call.owner_ok);
}

// The carrier frame is returned unchecked, so a caller must test the result for finite values
// before using it.
Matrix RenderBoardPelvis(const BodyThreadState& state) {
  const BodyFrameState& frame = state.frame;
  if (frame.native_bone_valid[1] && IsFiniteMatrix(frame.native_bone[1])) {
    return frame.native_bone[1];
  }
  return frame.carrier_frame;
}

// The log times and last logged values survive the reset; otherwise each reset would let throttled
// or unchanged messages out again.
void ResetRenderBoardState(RenderBoardState& board) {
  RenderBoardState fresh;
  fresh.last_deck_log_s = board.last_deck_log_s;
  fresh.last_logged_mode = board.last_logged_mode;
  fresh.last_logged_source = std::move(board.last_logged_source);
  fresh.last_grip_log_ns = board.last_grip_log_ns;
  fresh.last_drift_reject_log_s = board.last_drift_reject_log_s;
  board = std::move(fresh);
}

// Places all seven parts with part 0 at `root`, using the layout of the native capture. On false
// the board's placement, mode and latch are unchanged, so the caller can still bridge from the
// previous placement.
bool CommitRenderBoardPlacement(const RenderBoardCall& call, const Matrix& root,
                                RenderBoardMode mode) {
  const BoardOwnershipSnapshot& s = call.snapshot;
  if (!call.owner_is_local || !s.native_part_present[0]) return false;
  BodyThreadState& state = ThreadBodyState();
  RenderBoardState& board = state.render_board;

  const Matrix pelvis = RenderBoardPelvis(state);
  Matrix pelvis_inverse;
  bool latch = false;
  bool new_relation = false;
  Matrix relation = kIdentityMatrix;
  if (IsFiniteMatrix(pelvis) && mode == RenderBoardMode::Riding &&
      Inverse(pelvis, &pelvis_inverse)) {
    // The drift test applies only while the same ownership goes on riding. After another mode or a
    // new serial there is nothing comparable, and the root is accepted as the start of a new
    // relation.
    if (board.rider_relation_valid && board.mode == RenderBoardMode::Riding &&
        board.committed_serial == s.owner_serial) {
      const Matrix predicted = native_scene::MulMatrix4x4(board.rider_relation, pelvis);
      const float drift = Distance(root, predicted);
      // Written so that a non-finite drift is refused as well.
      if (!(std::isfinite(drift) && drift <= kMaxRidingDrift)) {
        if (call.now_s - board.last_drift_reject_log_s >= kDriftLogGapS) {
          board.last_drift_reject_log_s = call.now_s;
          QEL_LOG_WARN(qel::log::core(),
                       "VRBOARD riding native deck rejected drift={:.3f}m; preserving latched "
                       "rider relationship",
                       drift);
        }
        return false;
      }
      // The pelvis is latched anew but the relation is kept, so the limit bounds the total offset
      // and not the step. Roots 0.2, 0.4 and 0.6 away from the prediction move only 0.2 at a time,
      // yet the third is refused.
      latch = true;
    } else {
      // The root expressed relative to the pelvis, so that relation * pelvis gives the root back
      // and follows the rider later.
      relation = native_scene::MulMatrix4x4(root, pelvis_inverse);
      new_relation = true;
      latch = true;
    }
  }

  Matrix native_inverse;
  if (!Inverse(s.native_part[0], &native_inverse)) return false;
  // Takes a part from the captured board to the wanted one: native part 0 times this lands on
  // `root`, and the other parts keep their captured offsets to it.
  const Matrix rebase = native_scene::MulMatrix4x4(native_inverse, root);
  Matrix parts[kBoardParts];
  for (std::uint32_t k = 0; k < kBoardParts; ++k) {
    parts[k] = native_scene::MulMatrix4x4(s.native_part[k], rebase);
    if (!IsFiniteMatrix(parts[k])) return false;
    // Looks one part ahead: part 0 was checked on entry, so a part's presence is known before its
    // matrix is read.
    if (k + 1 < kBoardParts && !s.native_part_present[k + 1]) return false;
  }

  // The relation is taken only with a placement that stands, so a refused
  // placement leaves the rider's latch as it was.
  if (new_relation) {
    board.rider_relation = relation;
    board.rider_relation_valid = IsFiniteMatrix(relation);
  }
  std::copy(std::begin(parts), std::end(parts), board.part_matrix);
  std::fill(std::begin(board.part_valid), std::end(board.part_valid), true);
  board.mode = mode;
  board.committed_serial = s.owner_serial;
  if (latch) {
    // Stored with the parts it belongs to; the prediction and the bridge both measure pelvis
    // motion from this point.
    board.latched_pelvis = pelvis;
    board.rider_latched = true;
  } else if (mode != RenderBoardMode::Riding) {
    // Without a valid relation, the next riding placement is not held to the old one and takes a
    // new relation.
    board.rider_latched = false;
    board.rider_relation_valid = false;
  }
  return true;
}

// Computes where the pelvis motion since the latch would carry part 0, but moves nothing, so it
// can be called several times in a frame. `out` is written only on success.
bool PredictLatchedRidingDeck(Matrix* out) {
  BodyThreadState& state = ThreadBodyState();
  const RenderBoardState& board = state.render_board;
  if (!out || board.mode != RenderBoardMode::Riding || !board.part_valid[0] ||
      !board.rider_latched) {
    return false;
  }
  const Matrix pelvis = RenderBoardPelvis(state);
  Matrix latched_inverse;
  if (!IsFiniteMatrix(pelvis) || !Inverse(board.latched_pelvis, &latched_inverse)) return false;
  const Matrix predicted = native_scene::MulMatrix4x4(
      board.part_matrix[0], native_scene::MulMatrix4x4(latched_inverse, pelvis));
  if (!IsAffineMatrix(predicted)) return false;
  *out = predicted;
  return true;
}

// Runs in a fixed order: snapshot, change of skater, scene root, the vest and the stream guard,
// then one placement. If a riding board gets no placement, the pelvis bridge moves it, and only a
// board without any claim is released.
void PrepareRenderSkateboard(const FrameScene& scene, bool found, bool on_foot,
                             const Matrix* /*extra_transform: no placement reads it*/) {
  const HostCalls& host = Host();
  RenderBoardCall call;
  call.now_ns = BodyNowNs();
  call.now_s = static_cast<double>(call.now_ns) * 1e-9;
  if (host.vest_tick) host.vest_tick(call.now_s);
  call.snapshot = TakeBoardOwnershipSnapshot();
  DeriveRenderBoardCall(call, found, on_foot);
  const BoardOwnershipSnapshot& s = call.snapshot;

  BodyThreadState& state = ThreadBodyState();
  RenderBoardState& board = state.render_board;
  const bool owned = s.mode != BoardOwnerMode::None && call.owner_ok;

  // A new local skater: a board it rides or carries stays drawn; anything
  // else belonged to the previous skater.
  if (call.local_entity != 0 && board.cache_entity != 0 &&
      call.local_entity != board.cache_entity) {
    // The drawn placement is kept, but the mappings gathered under the previous skater are dropped
    // and collected anew from the scene.
    if (owned) {
      board.mapping_cache.clear();
      board.cache_entity = call.local_entity;
    } else {
      ResetRenderBoardState(board);
    }
  }
  if (call.local_entity != 0 && board.cache_entity == 0) board.cache_entity = call.local_entity;

  const BodyFrameState& frame = state.frame;
  if (!frame.active || call.local_entity == 0 || !frame.finalized) {
    ResetRidingCameraAir();
    // An owned board keeps its last placement through frames without a finished body.
    if (!owned) ReleaseRenderedBoard(board);
    return;
  }

  const SceneRoot scene_root = FindSceneBoardRoot(scene, board.mapping_cache);
  Matrix root = scene_root.root;
  bool native_root = false;
  // The native capture stands in only when the scene offers no root and the capture is recent. It
  // must also be affine to count as available.
  if (!scene_root.found && call.native_recent) {
    root = s.native_part[0];
    native_root = IsAffineMatrix(root);
  }
  const bool available = scene_root.found || native_root;

  if (call.riding_context) {
    // Only a scene root supplies a height here; with a native root the height is passed as 0 and
    // marked as not found.
    UpdateRidingCameraAir(call.now_s, scene_root.found ? root.m[13] : 0.0f, scene_root.found);
  } else {
    ResetRidingCameraAir();
  }
  FeedVest(state, call, scene_root, root, available);
  UpdateStreamGuard(state, call, root, available);

  bool committed = false;
  const char* source = "none";
  bool carried_ran = false;
  bool carried_hand_solved = false;
  // The hand indexes the solved bones in the carried placement, so its range is checked before the
  // call.
  if (s.mode == BoardOwnerMode::Carry && call.owner_ok && s.owner_hand >= 0 &&
      s.owner_hand < static_cast<std::int32_t>(kMaxSourceBones) && s.owner_grip_valid) {
    carried_ran = true;
    const CarriedBoardResult carried = PlaceCarriedBoardInHand(call);
    source = carried.source;
    committed = carried.committed;
    carried_hand_solved = carried.hand_solved;
  } else if (call.riding_claim && available && board.stream_guard &&
             board.mode == RenderBoardMode::Riding && board.rider_latched) {
    // The scene's board pose is not trusted while the stream guard holds:
    // its rotation is kept, its position comes from the rider.
    Matrix predicted;
    // Without a prediction nothing is committed from the scene's pose; the bridge below is then
    // the remaining way to move the board.
    if (PredictLatchedRidingDeck(&predicted)) {
      Matrix guarded = root;
      guarded.m[12] = predicted.m[12];
      guarded.m[13] = predicted.m[13];
      guarded.m[14] = predicted.m[14];
      if (CommitRenderBoardPlacement(call, guarded, RenderBoardMode::Riding)) {
        source = "stream_guarded_deck";
        committed = true;
      }
    }
  } else if (available) {
    // The claim decides the mode, not the riding context, so a board owned in Ride mode is still
    // held to the rider relation when the skater is not found.
    const RenderBoardMode mode =
        call.riding_claim ? RenderBoardMode::Riding : RenderBoardMode::Loose;
    if (CommitRenderBoardPlacement(call, root, mode)) {
      source = native_root ? "native_root" : "scene_deck";
      committed = true;
    }
  }
  // A held carried board and a scene placement are committed already, so
  // neither reaches the bridge or the release.
  if (call.riding_claim && !committed && board.mode == RenderBoardMode::Riding &&
      board.rider_latched && BridgeByPelvis(state)) {
    committed = true;
    source = board.stream_guard ? "stream_pelvis_bridge" : "pelvis_bridge";
  }
  // A carry whose hand could not be placed is not released either: the board keeps its last
  // placement.
  if (!carried_ran && !committed && !call.riding_claim) ReleaseRenderedBoard(board);

  // Outside a carry the grip is forgotten, including a half-finished calibration, so the next
  // carry captures its own even if the owner serial is the same.
  if (s.mode != BoardOwnerMode::Carry) {
    board.carry_hand = -1;
    board.carry_epoch = 0;
    board.grip_captured = false;
    board.grip_serial = 0;
    board.grip_hand = -1;
    board.grip_frozen = false;
  }

  const std::int32_t mode_number = static_cast<std::int32_t>(board.mode);
  // Logs only when the mode or the source changes, so a steady state is silent.
  if (mode_number == board.last_logged_mode && board.last_logged_source == source) return;
  QEL_LOG_INFO(qel::log::core(),
               "VRBOARD render: mode={} (0=loose 1=riding 2=IK-hand) src={} hand={} maps={} "
               "sceneDeck={} nativeRecent={} committed={}",
               mode_number, source, carried_hand_solved ? s.owner_hand : board.carry_hand,
               board.mapping_cache.size(), scene_root.found ? 1 : 0, call.native_recent ? 1 : 0,
               committed ? 1 : 0);
  board.last_logged_mode = mode_number;
  board.last_logged_source = source;
}

}  // namespace sorvane::vr::body_ik
