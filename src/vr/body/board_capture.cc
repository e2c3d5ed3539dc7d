// The native board capture: contact search, grip averaging and adoption,
// the scripted hold and the watchdog repair of a lost trusted relation.

#include "vr/body/board_capture.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "qel/core/logging.h"
#include "vr/body/body_math.h"
#include "vr/body/body_settings.h"
#include "vr/body/body_state_owner.h"
#include "vr/body/host_calls.h"
#include "vr/body/quaternion.h"

namespace sorvane::vr::body_ik {

namespace {

// Finds the board among one frame's bone palettes, decides which hand holds it and learns the
// board's pose relative to that hand. CaptureNativeBoard runs in a fixed order under the board
// ownership mutex: part matrices, tracker reset, carry gate, forced hold, existing carry, and then
// contact search, watchdog, averaging and calibration. The gate, a forced hold and an existing
// carry end the pass early, so the later steps run on frames that none of them settled. The search
// leaves its candidate and distances in locals which the later steps read. Streak and average live
// in the tracker between frames, while grips and trust live in BoardOwnershipState.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kCandidateDistance = 0.12f;
// Reach of the trusted hand in the contact search, against 0.12 for another hand. The watchdog
// limit is a little tighter, so at 0.31 the trusted hand is still a candidate but gets no watchdog
// repair.
constexpr float kTrustedHandDistance = 0.32f;
constexpr float kWatchdogDistance = 0.3f;
// The streak counter stops here. The cap must stay above kCalibrationFrames: a lower one would
// keep calibration from being reached, and a cap of 8 would hold the averaging window open.
constexpr std::int32_t kStableCap = 12;
constexpr std::int32_t kCalibrationFrames = 8;
// One nanosecond short of a second, because the test uses a strict `>`: a gap of exactly
// 1,000,000,000 ns passes.
constexpr std::uint64_t kDiagIntervalNs = 999'999'999;

// Guarded by BoardOwnershipMutex().
struct CaptureState {
  BoardContactTracker tracker;
  // Both timers sit outside the tracker, so a change of entity, layout or epoch doesn't restart
  // them. Zero means the watchdog hasn't run yet.
  std::uint64_t last_watchdog_ns = 0;
  std::uint64_t last_diag_ns = 0;
};

CaptureState& Capture() { return BodyState::Record<CaptureState>(); }

// The range test comes first because the other two index by `hand`. Both flags are required since
// callers read the palette matrix as well as the bone's centroid.
bool Usable(const BoneSampleTable& t, std::int32_t hand) {
  return hand >= 0 && hand < static_cast<std::int32_t>(kMaxSourceBones) && t.palette_valid[hand] &&
         t.bones[hand].valid;
}

// The matrices stay as they are; with its flag down, a part's next sample overwrites the old
// matrix instead of blending into it.
void ClearAverage(BoardContactTracker& k) {
  std::fill(std::begin(k.grip_accum_valid), std::end(k.grip_accum_valid), false);
  k.grip_samples = 0;
}

// Each part is stored relative to the hand, so composing the grip with the hand's matrix gives the
// part back. It reads native_part without looking at the presence flags, so the caller must have
// checked that all parts were seen this frame.
void ComposeGrip(const BoardOwnershipState& s, const Matrix& hand_inverse, BoardGrip* grip) {
  for (std::uint32_t k = 0; k < kBoardParts; ++k) {
    (*grip)[k] = native_scene::MulMatrix4x4(s.native_part[k], hand_inverse);
  }
}

// Moves part k's running average toward `sample` by t.
void BlendInto(Matrix& accum, const Matrix& sample, float t) {
  // Rotation goes through quaternions because averaging matrix elements would not keep a rotation.
  // Translation is interpolated separately and has to be written after MatrixFromQuaternion has
  // filled `blended`. For a coordinate of 2, a sample of 5 and t = 1/3 the result is 3.
  Quaternion a, b, q;
  QuaternionFromMatrix(&a, accum);
  QuaternionFromMatrix(&b, sample);
  NlerpQuaternion(&q, &a, &b, t);
  Matrix blended;
  MatrixFromQuaternion(&blended, &q);
  for (int i = 0; i < 3; ++i)
    blended.m[12 + i] = accum.m[12 + i] + t * (sample.m[12 + i] - accum.m[12 + i]);
  blended.m[15] = 1.0f;
  accum = blended;
}

// For the log: infinity means nothing was measured and prints as -1, which no real distance can
// be.
float FiniteOr(float v) { return std::isfinite(v) ? v : -1.0f; }

double WatchdogIntervalSeconds() {
  // Read on each call, so a changed setting counts from the next search. 0.1 becomes 0.5, 60
  // becomes 10, and infinity also takes the default of 2.
  const double v = FLAGS_sorvane_vr_board_repair_interval_s_storage_().load();
  // NaN takes the default.
  return std::isfinite(v) ? std::clamp(v, 0.5, 10.0) : 2.0;
}

}  // namespace

float BoardBoxDistance(const float point[3], const Matrix& part0_inverse) {
  float p[3];
  // Works in part 0's own frame, where the box is axis-aligned; what clamping removes is the
  // offset to the nearest box point. A local point (0.14, 0.18, 0) leaves (0.03, 0.04, 0), a
  // distance of 0.05.
  TransformPoint(point, part0_inverse, p);
  // The box isn't centred on the part's origin: the origin itself lies 0.08 below it in y.
  constexpr float lo[3] = {-0.11f, 0.08f, -0.46f};
  constexpr float hi[3] = {0.11f, 0.14f, 0.46f};
  float sum = 0.0f;
  for (int i = 0; i < 3; ++i) {
    const float d = p[i] - std::clamp(p[i], lo[i], hi[i]);
    sum += d * d;
  }
  // A non-finite point stays non-finite and never makes a candidate.
  return std::sqrt(sum);
}

void CaptureNativeBoard(const BoneSampleTable& samples, std::uint32_t entity) {
  std::lock_guard lock(BoardOwnershipMutex());
  BoardOwnershipState& s = BoardOwnership();
  CaptureState& cs = Capture();
  BoardContactTracker& k = cs.tracker;
  const std::uint32_t E = entity;

  // The native parts of this frame.
  s.capture_entity = E;
  // A negative clock value would turn into a huge unsigned time and pass the loose_until_ns gate,
  // hence the floor at 0.
  s.capture_time_ns = static_cast<std::uint64_t>(std::max<std::int64_t>(BodyNowNs(), 0));
  // Just the flags are cleared. native_part keeps matrices from earlier frames, so a part may be
  // used only when its flag is set.
  s.native_part_present.fill(false);
  for (const auto& [model, mapping] : s.board_mappings) {
    const std::uint32_t slots = std::min(mapping.slot_count, kMaxDrawSlots);
    for (std::uint32_t i = 0; i < slots; ++i) {
      const std::uint32_t part = mapping.part[i];
      const std::uint32_t source = mapping.source_palette_index[i];
      // Both indices come from the mapping and are checked before use. If two slots name the same
      // part, the one visited last wins.
      if (part < kBoardParts && source < kMaxSourceBones && samples.palette_valid[source]) {
        s.native_part[part] = samples.palette[source];
        s.native_part_present[part] = true;
      }
    }
  }
  const bool all_parts = std::all_of(s.native_part_present.begin(), s.native_part_present.end(),
                                     [](bool b) { return b; });

  // The tracker's identity.
  const bool person_changed = k.entity != E || k.carry_epoch != s.carry_epoch;
  if (person_changed || k.layout_key != s.capture_layout_key) {
    k = BoardContactTracker{};
    k.entity = E;
    k.layout_key = s.capture_layout_key;
    k.carry_epoch = s.carry_epoch;
    if (person_changed) {
      s.held = false;
      s.held_hand = -1;
    }
  }

  // The carry gate.
  if (!s.carry_allowed || s.capture_time_ns < s.loose_until_ns) {
    // The trusted relation is left alone here. Once the gate opens, the trusted hand can therefore
    // take the board back after one frame of contact.
    k.lost = 0;
    k.candidate_hand = -1;
    k.stable_frames = 0;
    ClearAverage(k);
    s.held = false;
    s.held_hand = -1;
    return;
  }

  const BoardOwnerMode mode = s.mode.load(std::memory_order_relaxed);

  // The scripted or native-side hold.
  if (mode != BoardOwnerMode::Ride && s.carry_pending && all_parts) {
    // Stays -1 when neither way below yields a hand. carry_pending then remains set, the frame
    // goes on to the ordinary path, and the hold is tried again next time.
    std::int32_t h = -1;
    BoardGrip grip{};
    bool seeded = false;
    if (s.trusted && s.trusted_hand >= 0 &&
        s.trusted_hand < static_cast<std::int32_t>(kMaxSourceBones) && s.trusted_grip_valid &&
        Usable(samples, s.trusted_hand)) {
      // The trusted entity isn't compared here; a relation learned under another entity is moved
      // to E below.
      h = s.trusted_hand;
      grip = s.trusted_grip;
    } else {
      Matrix part0_inverse;
      if (native_scene::InvertMatrix4x4(s.native_part[0], part0_inverse)) {
        // Measures to part 0's origin, not to the box, and has no upper limit: a forced hold takes
        // the nearer hand however far away it is.
        const auto origin_distance = [&](std::int32_t hand) {
          if (!Usable(samples, hand)) return kInf;
          float p[3];
          TransformPoint(samples.bones[hand].model_centroid, part0_inverse, p);
          return std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        };
        const float d12 = origin_distance(kBoardHandA);
        const float d16 = origin_distance(kBoardHandB);
        // An unusable hand counts as infinitely far. The strict `<` gives a tie to hand 12, the
        // reverse of the contact search below.
        std::int32_t chosen = -1;
        if (std::isfinite(d16) && d16 < d12) {
          chosen = kBoardHandB;
        } else if (std::isfinite(d12)) {
          chosen = kBoardHandA;
        }
        Matrix hand_inverse;
        if (chosen >= 0 && native_scene::InvertMatrix4x4(samples.palette[chosen], hand_inverse)) {
          ComposeGrip(s, hand_inverse, &grip);
          h = chosen;
          seeded = true;
        }
      }
    }
    if (h >= 0) {
      RestoreTrustedBoardOwnershipLocked(E, h, grip, "scripted/native-side-hold");
      s.trusted_entity = E;
      s.trusted_hand = h;
      s.trusted = true;
      if (seeded || !s.trusted_grip_valid) {
        s.trusted_grip = grip;
        s.trusted_grip_valid = true;
      }
      s.carry_pending = false;
      k.candidate_hand = h;
      // Counts as an established contact: if the search finds the same hand on the next frame, the
      // streak becomes 3.
      k.stable_frames = std::max(k.stable_frames, 2);
      k.lost = 0;
      QEL_LOG_WARN(qel::log::core(),
                   "VRSCRIPTED_CARRY forced IK-hand ownership hand={} relation={} entity={:08X}", h,
                   seeded ? "seeded" : "trusted", E);
      return;
    }
  }

  // Carried by this skater.
  if (mode == BoardOwnerMode::Carry && s.owner_grip_valid.load(std::memory_order_relaxed)) {
    // An owner entity of 0 means the carry isn't bound to one entity and is accepted for E. If
    // another entity owns it, hand stays -1 and the contact search runs.
    std::int32_t hand = -1;
    if (s.owner_entity == 0 || s.owner_entity == E)
      hand = s.owner_hand.load(std::memory_order_relaxed);
    if (hand >= 0 && hand < static_cast<std::int32_t>(kMaxSourceBones)) {
      // The hold copies the owner's hand and grip and measures nothing, so it lasts through frames
      // where that hand has no usable sample.
      s.held = true;
      s.held_hand = hand;
      s.held_grip = s.owner_grip;
      k.candidate_hand = hand;
      k.stable_frames = std::max(k.stable_frames, 2);
      k.lost = 0;
      return;
    }
  }

  // The contact search: hand 16 first, so that a tie keeps it.
  const bool trusted_here = s.trusted_entity == E && s.trusted;
  std::int32_t c = -1;
  float d_c = kInf;
  float d_t = kInf;
  Matrix part0_inverse;
  const bool part0_ok =
      s.native_part_present[0] && native_scene::InvertMatrix4x4(s.native_part[0], part0_inverse);
  if (part0_ok) {
    for (const std::int32_t hand : {kBoardHandB, kBoardHandA}) {
      if (!Usable(samples, hand)) continue;
      const float d = BoardBoxDistance(samples.bones[hand].model_centroid, part0_inverse);
      float limit = kCandidateDistance;
      if (trusted_here && hand == s.trusted_hand) {
        // Recorded even when the hand is out of reach, because the watchdog judges d_t by its own
        // limit.
        d_t = d;
        // The wider reach keeps a drifting trusted hand in play, but the nearest candidate still
        // wins: a trusted hand at 0.20 qualifies alone and loses to the other hand at 0.10.
        limit = kTrustedHandDistance;
      }
      Matrix unused;
      // A hand whose matrix can't be inverted is passed over, since no grip could be expressed
      // relative to it.
      if (d < limit && d < d_c && native_scene::InvertMatrix4x4(samples.palette[hand], unused)) {
        c = hand;
        d_c = d;
      }
    }
  }

  // The watchdog, once per interval whether or not it repairs.
  const double interval_s = WatchdogIntervalSeconds();
  const auto interval_ns = static_cast<std::uint64_t>(interval_s * 1e9);
  if (cs.last_watchdog_ns == 0 || s.capture_time_ns < cs.last_watchdog_ns ||
      s.capture_time_ns - cs.last_watchdog_ns >= interval_ns) {
    cs.last_watchdog_ns = s.capture_time_ns;
    // d_t is still infinite if part 0 or the trusted hand couldn't be measured, so the finite test
    // refuses a repair without evidence of contact.
    if (trusted_here && !s.held && s.trusted_hand >= 0 &&
        s.trusted_hand < static_cast<std::int32_t>(kMaxSourceBones) && s.trusted_grip_valid &&
        Usable(samples, s.trusted_hand) && std::isfinite(d_t) && d_t <= kWatchdogDistance &&
        all_parts) {
      RestoreTrustedBoardOwnershipLocked(E, s.trusted_hand, s.trusted_grip, "watchdog");
      k.candidate_hand = s.trusted_hand;
      k.stable_frames = std::max(k.stable_frames, 2);
      k.lost = 0;
      QEL_LOG_WARN(qel::log::core(),
                   "VRBOARD_WATCHDOG repaired canonical IK ownership hand={} distance={:.3f} "
                   "interval={:.1f}s serial={}",
                   s.trusted_hand, d_t, interval_s, s.owner_serial);
    }
  }

  // Candidate tracking.
  if (c < 0) {
    k.candidate_hand = -1;
    k.stable_frames = 0;
    ClearAverage(k);
  } else if (c == k.candidate_hand) {
    // Limiting before adding makes 12 stay 12 (11 + 1).
    k.stable_frames = std::min(k.stable_frames, kStableCap - 1) + 1;
  } else {
    k.stable_frames = 1;
    // The collected samples are relative to the previous hand and would spoil the new hand's
    // average.
    ClearAverage(k);
    k.candidate_hand = c;
  }

  // The running average over frames 3..8.
  const bool reuse = c >= 0 && trusted_here && s.trusted_grip_valid && c == s.trusted_hand;
  Matrix candidate_inverse;
  const bool candidate_ok =
      c >= 0 && native_scene::InvertMatrix4x4(samples.palette[c], candidate_inverse);
  if (!s.held && k.stable_frames >= 3 && k.stable_frames <= 8 && !reuse && all_parts &&
      candidate_ok) {
    // Stored after the loop, so all parts of a frame blend with the same weight. Weights run 1,
    // 1/2, 1/3 and so on, which makes the translation a plain mean of the samples.
    const std::int32_t n = k.grip_samples + 1;
    const float t = std::clamp(1.0f / static_cast<float>(n), 0.0f, 1.0f);
    for (std::uint32_t part = 0; part < kBoardParts; ++part) {
      const Matrix r = native_scene::MulMatrix4x4(s.native_part[part], candidate_inverse);
      if (!k.grip_accum_valid[part]) {
        k.grip_accum[part] = r;
        k.grip_accum_valid[part] = true;
      } else {
        BlendInto(k.grip_accum[part], r, t);
      }
    }
    k.grip_samples = n;
  }

  // The held hand's distance to the board.
  float d_h = kInf;
  if (s.held && s.held_hand >= 0 && s.held_hand < static_cast<std::int32_t>(kMaxSourceBones) &&
      part0_ok && Usable(samples, s.held_hand)) {
    d_h = BoardBoxDistance(samples.bones[s.held_hand].model_centroid, part0_inverse);
  }
  k.lost = 0;

  // Calibration.
  const bool held_before = s.held;
  // Runs after averaging so that frame 8's sample is already in the average when the grip is taken
  // on that frame.
  if (c >= 0 && !s.held && k.stable_frames >= (reuse ? 1 : kCalibrationFrames) && all_parts) {
    BoardGrip grip{};
    bool have = true;
    if (reuse) {
      grip = s.trusted_grip;
    } else if (k.grip_samples > 3 &&
               std::all_of(std::begin(k.grip_accum_valid), std::end(k.grip_accum_valid),
                           [](bool b) { return b; })) {
      // Frames 3 to 8 give at most six samples, fewer if parts were missing or the hand matrix had
      // no inverse. With under four, this frame's pose is used on its own.
      grip = k.grip_accum;
    } else if (candidate_ok) {
      ComposeGrip(s, candidate_inverse, &grip);
    } else {
      have = false;
    }
    if (have) {
      RestoreTrustedBoardOwnershipLocked(E, c, grip, "native-contact");
      s.trusted_entity = E;
      s.trusted_hand = c;
      s.trusted = true;
      const float* root = &grip[0].m[12];
      if (reuse) {
        QEL_LOG_INFO(qel::log::core(), "VRBOARD grip_reused hand={} root=({:.3f},{:.3f},{:.3f})", c,
                     root[0], root[1], root[2]);
      } else {
        // A reused grip isn't written back, so repeated pickups leave the learned grip unchanged.
        s.trusted_grip = grip;
        s.trusted_grip_valid = true;
        QEL_LOG_INFO(qel::log::core(),
                     "VRBOARD grip_calibrated hand={} samples={} root=({:.3f},{:.3f},{:.3f})", c,
                     k.grip_samples, root[0], root[1], root[2]);
      }
    }
  }

  // A line when the hold changes, else the diagnostic at most once per
  // interval.
  const bool held_changed = s.held != held_before;
  if (held_changed) {
    QEL_LOG_INFO(qel::log::core(), "VRBOARD native_contact: held={} hand={} entity={:08X}", s.held,
                 s.held_hand, E);
  }
  if (held_changed || s.capture_time_ns < cs.last_diag_ns ||
      s.capture_time_ns - cs.last_diag_ns > kDiagIntervalNs) {
    // A line caused by a hold change restarts the interval too.
    cs.last_diag_ns = s.capture_time_ns;
    unsigned joints = 0;
    for (std::uint32_t part = 0; part < kBoardParts; ++part) {
      // Parts 0, 1 and 3 print as 0B.
      if (s.native_part_present[part]) joints |= 1u << part;
    }
    QEL_LOG_INFO(qel::log::core(),
                 "VRBOARD contact_diag: held={} hand={} candidate={} stable={} lost={} "
                 "candidate_dist={:.3f} held_dist={:.3f} trusted={} trusted_hand={} joints={:02X} "
                 "hand12={} hand16={} epoch={}",
                 s.held, s.held_hand, c, k.stable_frames, k.lost, FiniteOr(d_c), FiniteOr(d_h),
                 trusted_here, trusted_here ? s.trusted_hand : -1, joints,
                 Usable(samples, kBoardHandA), Usable(samples, kBoardHandB), s.carry_epoch);
  }
}

BoardContactTracker BoardContactTrackerForTesting() {
  std::lock_guard lock(BoardOwnershipMutex());
  return Capture().tracker;
}

}  // namespace sorvane::vr::body_ik
