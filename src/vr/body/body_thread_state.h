#pragma once

// The render side's state of the VR body.
//
// BodyThreadState: one record per thread that calls a body operation, made
// on first use and default-initialised (matrices identity, tables invalid,
// flags false, numbers 0). The "GPU Commands" thread uses all of it; other
// threads keep at most a log time in theirs. Its `frame` part holds what one
// output frame builds and is reset by Begin at the start of every frame; the
// rest persists from frame to frame until one of the resets of render_frame.cc
// or render_begin.cc clears it.
//
// RenderCalibrations: the process-wide calibration records of the
// render-owned upper body. Each calibration has a live record and a retained
// copy that remembers it for one entity, so that a returning entity resumes
// it.
//
// Threads: BodyThreadState is touched only by its own thread, without a lock.
// RenderCalibrations are read and written only on the "GPU Commands" thread:
// a change of local skater on a guest thread reaches them as a queued rebind
// request that Begin carries out first thing in a frame, so no frame sees a
// half-reset record and no lock is needed.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "renderer/hooks/matrix.h"
#include "vr/body/body.h"
#include "vr/body/bone_remap.h"
#include "vr/body/render_board_state.h"
#include "vr/vr_shared_state.h"

namespace sorvane::vr::body_ik {

// The last time of one rate-limited log line of a thread.
struct LogTimer {
  bool logged = false;
  std::int64_t last_ns = 0;
  // True (and now remembered) when no line was written yet or the last one
  // is at least `min_gap_ns` old.
  bool Allow(std::int64_t now_ns, std::int64_t min_gap_ns) {
    if (logged && now_ns - last_ns < min_gap_ns) return false;
    logged = true;
    last_ns = now_ns;
    return true;
  }
};

// The riding board frame of the local skater, as drawn this output frame.
struct RidingBoardFrame {
  std::uint32_t entity = 0;  // the local skater it belongs to
  Matrix matrix = kIdentityMatrix;
  Matrix inverse = kIdentityMatrix;
  bool valid = false;  // taken this frame
};

// The riding camera's air detector; `airborne` and `air_begin_s` are what
// the heading hint reports.
struct RidingCameraAirState {
  bool has_sample = false;
  double sample_s = 0.0;
  float sample_y = 0.0f;
  float vy = 0.0f;
  bool rising = false;
  double rise_start_s = 0.0;
  float peak_up_vy = 0.0f;
  bool airborne = false;
  double air_begin_s = 0.0;
  float peak_y = 0.0f;
  float max_down_vy = 0.0f;
};

// The riding stance (lead shoulder) and the board's travel heading.
struct ShoulderLeadCameraState {
  struct BoardSample {
    float position[3] = {};
    double time_s = 0.0;
  };
  static constexpr int kBoardRing = 16;

  bool lead_known = false;
  bool right_lead = false;
  bool stance_known = false;
  bool stance_along_z = false;
  bool lead_sample_valid = false;
  float lead_sample[3] = {};
  bool board_last_valid = false;
  float board_last_position[3] = {};
  std::uint64_t board_last_time_ns = 0;
  BoardSample board_ring[kBoardRing] = {};
  std::int32_t board_ring_count = 0;
  std::int32_t board_ring_next = 0;
  bool heading_valid = false;
  float heading[3] = {};
  std::uint64_t heading_time_ns = 0;
  bool reversal_pending = false;
  float reversal_direction[3] = {};
  std::uint64_t reversal_time_ns = 0;
};

// One influence set (four weights, four slots) of the render palette cache.
struct RenderPaletteCacheEntry {
  bool valid = false;
  Matrix delta = kIdentityMatrix;  // inverse(captured blend) · solved blend
  Matrix solved_blend = kIdentityMatrix;
  Matrix solved_inverse = kIdentityMatrix;
};

// The render palette cache's map from influence key to entry: open
// addressing over a power-of-two table, since it is looked up once per
// deformed vertex. Entries are never removed one by one, only all at once.
// Defined beside the deformation (render_deformation.cc).
class InfluenceCacheMap {
 public:
  // The entry of `key`; a missing one is added (invalid) and `added` set.
  RenderPaletteCacheEntry& FindOrAdd(std::uint64_t key, bool* added);
  void Clear();
  std::size_t size() const { return entries_.size(); }

 private:
  struct Slot {
    std::uint64_t key = 0;
    std::uint32_t index = 0;  // 1 + the entry's index; 0 for a free slot
  };
  void Grow();

  std::vector<Slot> slots_;
  std::vector<RenderPaletteCacheEntry> entries_;
};

// What the processor-side deformation of the local skater (skinning and
// seam deformation of captured vertices) keeps for one frame, so that each
// repeated influence set of a draw costs one lookup. The bone tables it
// reads are settled by Finalize before any draw is deformed, so nothing of
// it goes stale within the frame; the frame's reset empties it.
struct RenderPaletteCache {
  RenderPaletteCache() {
    for (Matrix& m : bone_delta) m = kIdentityMatrix;
  }

  // The draw whose remap is copied here; the entries belong to it.
  bool key_valid = false;
  std::uint64_t key = 0;
  BoneRemap remap;
  // By influence key: the weight bytes in bytes 0..3, the slots in 4..7.
  InfluenceCacheMap entries;
  // Per source bone, inverse(native_bone) · chosen matrix, worked out on
  // first use: 0 not yet, 1 usable, 2 unusable. Independent of the draw.
  std::uint8_t bone_delta_state[kMaxSourceBones] = {};
  Matrix bone_delta[kMaxSourceBones];
};

// What one output frame builds. Bone tables are indexed by source palette
// index, each with its parallel valid flags.
struct BodyFrameState {
  BodyFrameState();

  bool riding_carrier = false;  // Finalize took the riding branch
  bool active = false;          // Begin succeeded; the frame's later work requires it
  bool finalized = false;       // Finalize ran; Apply requires it
  std::uint32_t local_entity = 0;
  bool on_foot = false;
  TrackingSnapshot tracking;
  Matrix anchor = kIdentityMatrix;  // the first-person body anchor (world)

  // The guest upper-body handoff, taken by Begin.
  Matrix handoff_reference = kIdentityMatrix;
  float handoff_point[3] = {};
  bool handoff_valid = false;
  Matrix handoff_bone[kMaxSourceBones];
  bool handoff_bone_valid[kMaxSourceBones] = {};
  float handoff_bone_point[kMaxSourceBones][3] = {};
  bool handoff_bone_point_valid[kMaxSourceBones] = {};

  // The local skater's bones as drawn this frame (first draw wins).
  Matrix native_bone[kMaxSourceBones];
  bool native_bone_valid[kMaxSourceBones] = {};
  // The bones to write into the skater's draw palettes.
  Matrix solved_bone[kMaxSourceBones];
  bool solved_bone_valid[kMaxSourceBones] = {};
  // Rigid hand seams: index 0 the left forearm (15), 1 the right (11).
  Matrix hand_seam[2] = {kIdentityMatrix, kIdentityMatrix};
  bool hand_seam_valid[2] = {};
  // Handoff points carried into the render frame.
  float carried_point[kMaxSourceBones][3] = {};
  bool carried_point_valid[kMaxSourceBones] = {};
  Matrix carrier_frame = kIdentityMatrix;  // handoff space to the render frame
  Matrix root_delta = kIdentityMatrix;
  bool root_delta_valid = false;
  float riding_anchor_shift[3] = {};
  bool riding_anchor_shift_valid = false;

  // The render palette cache of the deformation; emptied with the frame.
  RenderPaletteCache palette_cache;
};

struct BodyThreadState {
  BodyFrameState frame;

  // Persistent part.
  RidingBoardFrame board_frame;
  // Whether foot bone 20 (index 0) and foot bone 24 (index 1) stand on the
  // board this frame.
  bool foot_support[2] = {};
  bool presentation_stream = false;
  // The rendered skateboard, placed once per output frame.
  RenderBoardState render_board;
  // World matrix of each side's solved hand (0 left, hand 16; 1 right,
  // hand 12); never cleared after its first write.
  Matrix solved_hand[2] = {kIdentityMatrix, kIdentityMatrix};
  bool solved_hand_valid[2] = {};
  ShoulderLeadCameraState shoulder_lead;
  RidingCameraAirState riding_air;
  std::uint64_t respawn_epoch_seen = 0;
  bool posture_profile_applied = false;
  bool posture_seated = false;
  LogTimer anchor_wait_log;  // "VRBODY_PRESENTATION waiting fresh render anchor"
  LogTimer divergence_log;   // "VRBODY_RIDE_SYNC carrier divergence"
  LogTimer hand_seam_log;    // "VRBOARD RIGID_HAND_SEAM"
  LogTimer pelvis_lock_log;  // "VRBODY_PELVIS_LOCK"
  // "VRARM_RENDER_STRETCH": one time for both arms.
  LogTimer render_stretch_log;
  // Guest threads: the last "VRARM_STRETCH" line of the named arm, 0 for
  // none yet.
  std::int64_t named_stretch_log_ns = 0;
};

// The calling thread's record, made on first use.
BodyThreadState& ThreadBodyState();
// The frame part back to its defaults.
void ResetBodyFrameState(BodyThreadState& state);
// Entity 0, matrices identity, not valid.
void ResetRidingBoardFrame(RidingBoardFrame& board_frame);

// --- RenderCalibrations.

// Chest (bone 5) relative to the headset in its level heading frame.
struct TorsoFollowCalibration {
  std::uint32_t entity = 0;
  bool valid = false;
  bool on_foot = false;
  float chest_offset[3] = {};  // right (always 0), up, back
};

// Head bone 8 relative to the headset at calibration.
struct HeadAlignCalibration {
  std::uint32_t entity = 0;
  bool valid = false;
  bool on_foot = false;
  Matrix relative_rotation = kIdentityMatrix;
  float offset[3] = {};  // in the headset's axes
  bool height_valid = false;
  float height = 0.0f;  // riding: head bone 8 above chest bone 5
};

// The player's head at the start of a ride, and the shoulder baseline.
struct RidingHeadReference {
  bool valid = false;
  float head_position[3] = {};
  bool baseline_valid = false;
  float baseline = 0.0f;
};

// Where the riding root sits relative to the anchor.
struct RidingCarrierCalibration {
  std::uint32_t entity = 0;
  bool valid = false;
  Matrix root_to_anchor = kIdentityMatrix;
  RidingHeadReference head;
};

// A hand's rotation relative to its controller.
struct HandCalibration {
  std::uint32_t entity = 0;
  std::int32_t controller = -1;
  bool valid = false;
  bool on_foot = false;
  Matrix offset = kIdentityMatrix;
};

struct RenderCalibrations {
  // Torso and head follow: live, and retained from the last riding
  // calibration.
  TorsoFollowCalibration torso;
  HeadAlignCalibration head;
  TorsoFollowCalibration saved_torso;
  HeadAlignCalibration saved_head;
  // The riding carrier.
  RidingCarrierCalibration carrier;
  RidingCarrierCalibration saved_carrier;
  // The arms, by side (0 left, 1 right): the cache and the persistent copy.
  HandCalibration hand[2];
  HandCalibration saved_hand[2];
  // Set by a rebind to a new local skater; the riding carrier consumes it.
  bool stale_startup_carrier = false;
};

// "GPU Commands" thread only (see the contract above).
RenderCalibrations& Calibrations();

// A respawn: the live records (follow, arms, carrier) and the stale flag.
void ResetLiveRenderCalibrations();
// A posture change: live records and retained copies of the follow and the
// arms.
void ResetFollowAndArmCalibrations();
// An XR origin change: as the posture change, plus the retained carrier,
// the live carrier's head reference and the stale flag.
void ResetCalibrationsForOriginChange();
// A confirmed mount: the live follow records, the whole live carrier and the
// stale flag; the retained copies and the hand calibrations stay.
void ResetCalibrationsForConfirmedMount();
// The riding records a confirmed mount resets on the render side: the
// calling thread's board frame, then the calibrations above.
void ResetRenderRidingStateForConfirmedMount();
// The presentation reset: every record, the render arm's twist states and
// the stale flag.
void ResetAllRenderCalibrations();
// A change of local skater from `old_entity` to `new_entity`: the valid
// retained copies of `old_entity` move to `new_entity`, the live records and
// the render arm's twist states reset, the stale flag set.
void RebindRenderCalibrations(std::uint32_t old_entity, std::uint32_t new_entity);
// Both wrist twist states of the render-owned arm back to their reset state.
void ResetRenderArmTwistStates();

}  // namespace sorvane::vr::body_ik
