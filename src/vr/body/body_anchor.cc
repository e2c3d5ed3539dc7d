// The body camera anchor: the eye point locked to the skater's pelvis in its
// heading frame, the ragdoll camera of a wipeout, its recovery blend, and
// the reset of a hard respawn.

#include "vr/body/body_anchor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>

#include "qel/core/logging.h"
#include "vr/body/board_mappings.h"
#include "vr/body/board_ownership.h"
#include "vr/body/body.h"
#include "vr/body/body_math.h"
#include "vr/body/body_settings.h"
#include "vr/body/body_state_owner.h"
#include "vr/body/bone_sample_table.h"
#include "vr/body/host_calls.h"
#include "vr/body/local_skater.h"
#include "vr/body/render_stream_state.h"

namespace sorvane::vr::body_ik {

namespace {

using native_scene::InvertMatrix4x4;
using native_scene::MulMatrix4x4;

// Source palette indices of the standard skeleton.
constexpr std::uint32_t kPelvisBone = 1;
// Palette entries 5 to 8, the last being the head, must all be valid before the head centroid
// serves as the neck point.
constexpr std::uint32_t kSpineFirst = 5;
constexpr std::uint32_t kHeadBone = 8;

// Distances scale with the skater against this world height.
constexpr float kReferenceHeight = 1.75f;
// Shares of a skater 1.75 high in world units: the raw eye may stray 0.16 from the locked target
// before it counts as deviating, and the correction is capped at 0.32. Both scale with the
// skater's height.
constexpr float kDeviationShare = 0.16f;
constexpr float kCorrectionCapShare = 0.32f;
// A deviation must last this long before it moves the camera. The ramp takes equally long, so the
// full correction is asked for 0.52 s after the deviation began.
constexpr std::uint64_t kDeviationHoldNs = 260'000'000;
constexpr double kDeviationRampS = 0.26;
constexpr double kTauDeviatingS = 0.11;
constexpr double kTauSteadyS = 0.095;
constexpr float kEyeFloorCreep = 0.005f;
constexpr float kEyeFloorRiseShare = 0.2f;

// Just under a quarter of a second. Once the last accepted position is older than this, the
// distance to it no longer matters.
constexpr std::int64_t kAnchorJumpWindowNs = 249'999'999;
// The larger of the two limits applies, so the height term takes over only above a world height of
// 10.
constexpr float kAnchorJumpMin = 25.0f;
constexpr float kAnchorJumpHeights = 2.5f;

// Cosine of the torso's lean, about 47 degrees from vertical. Only above it is a known head offset
// learned again.
constexpr float kUprightRelearn = 0.68f;
constexpr double kRagdollGlideS = 0.16;
constexpr double kRecoveryS = 0.24;

// Starts at zero, and MakeBodyCameraAnchor relies on that: a correction target left unset pulls
// the correction back to nothing.
struct Vec3 {
  float x = 0.0f, y = 0.0f, z = 0.0f;
};

Vec3 Add(const Vec3& a, const Vec3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 Sub(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 Scale(const Vec3& a, float s) { return {a.x * s, a.y * s, a.z * s}; }
float Dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
float Length(const Vec3& a) { return std::sqrt(std::max(Dot(a, a), 0.0f)); }
bool Finite(const Vec3& a) {
  return std::isfinite(a.x) && std::isfinite(a.y) && std::isfinite(a.z);
}
Vec3 FromArray(const float v[3]) { return {v[0], v[1], v[2]}; }
void ToArray(const Vec3& a, float v[3]) {
  v[0] = a.x;
  v[1] = a.y;
  v[2] = a.z;
}
Vec3 Row(const Matrix& m, int r) { return {m.m[4 * r], m.m[4 * r + 1], m.m[4 * r + 2]}; }
Vec3 Translation(const Matrix& m) { return Row(m, 3); }

// `v` divided by its length when that is finite and above 1e-6, else the
// fallback.
Vec3 NormalizedOr(const Vec3& v, const Vec3& fallback) {
  // Written as a negated comparison so that a NaN length also takes the fallback.
  const float length = Length(v);
  if (!(length > 1e-6f) || !std::isfinite(length)) return fallback;
  return Scale(v, 1.0f / length);
}

Vec3 Transform(const Vec3& p, const Matrix& m) {
  const float in[3] = {p.x, p.y, p.z};
  float out[3];
  TransformPoint(in, m, out);
  return {out[0], out[1], out[2]};
}

// Eases in and out over 0 to 1; a quarter of the way gives 0.156 and half gives 0.5. Callers clamp
// the input first, as the curve turns back outside that range.
double Smoothstep(double s) { return s * s * (3.0 - 2.0 * s); }

// A negative clock reading becomes 0, as the cast to unsigned would otherwise turn it into a huge
// time.
std::uint64_t NowNs() { return static_cast<std::uint64_t>(std::max<std::int64_t>(BodyNowNs(), 0)); }

// Seconds from `since` to `now`, 0 when the clock stepped back.
double ElapsedS(std::uint64_t now, std::uint64_t since) {
  return now > since ? static_cast<double>(now - since) / 1e9 : 0.0;
}

// Forgets the learned head offset, the last anchor and any running fall or recovery, keeping only
// whose state it is. The caller holds RagdollAnchorMutex().
void EmptyRagdollState(RagdollCameraState& s, std::uint32_t entity) {
  s = RagdollCameraState{};
  s.entity = entity;
}

}  // namespace

BodyAnchorAlignment& AnchorAlignment() { return BodyState::Record<BodyAnchorAlignment>(); }

BodyAnchorLock& AnchorLock() { return BodyState::Record<BodyAnchorLock>(); }

// Guards the ragdoll state, which the track, fall, recovery and reset functions share. They work
// out head poses before taking it.
std::mutex& RagdollAnchorMutex() {
  static std::mutex mutex;
  return mutex;
}

RagdollCameraState& RagdollCamera() { return BodyState::Record<RagdollCameraState>(); }

// Finds the raw eye from the neck, finds a steadier target from the pelvis, shoulders or held eye
// height, then lets a slow, capped correction close part of the gap between them. The alignment
// and the lock persist between calls and start again for a new entity. On failure `anchor` is not
// written, though either may already have changed.
bool MakeBodyCameraAnchor(const BoneSampleTable& table, const TrackingSnapshot& snapshot,
                          std::uint32_t entity, const float shoulder_midpoint[3],
                          bool shoulder_valid, Matrix* anchor) {
  // The finite tests matter because a NaN would pass both range comparisons.
  if (!anchor || !snapshot.gameCameraFresh || !table.chest_valid || !std::isfinite(table.height) ||
      table.height < 0.25f || table.height > 5000.0f || !std::isfinite(table.world_height) ||
      table.world_height < 0.01f || table.world_height > 50000.0f) {
    return false;
  }
  const bool have_shoulder = shoulder_valid && shoulder_midpoint != nullptr;
  const std::uint64_t now = NowNs();

  // The skater's heading, for the board diagnostics, whatever comes next.
  const Matrix w = YawOnlyFrame(table.world);
  // Taken from row 2 of the yaw frame: (0, 0, 1) gives 0 and (-1, 0, 0) gives a quarter turn.
  const float yaw = std::atan2(-w.m[8], w.m[10]);
  if (std::isfinite(yaw)) PublishBoardHeadingSample(yaw);

  BodyAnchorAlignment& alignment = AnchorAlignment();
  // The yaw between the game camera and the skater is taken once per entity and then kept. If the
  // camera stands 20 degrees off the skater at that moment, the anchor stays 20 degrees off as the
  // skater turns, and later camera turns do not swing it.
  if (!alignment.valid || alignment.entity != entity) {
    alignment.yaw_offset =
        YawOnlyFrame(MulMatrix4x4(YawOnlyFrame(snapshot.gameCamera), TransposeRotation(w)));
    alignment.valid = true;
    alignment.entity = entity;
  }
  const Matrix basis = YawOnlyFrame(MulMatrix4x4(alignment.yaw_offset, w));
  const Vec3 up = NormalizedOr(Row(basis, 1), {0.0f, 1.0f, 0.0f});
  // Forward is the negative of row 2, so a positive eye-forward setting moves the eye along -Z of
  // the basis.
  const Vec3 fwd = Scale(NormalizedOr(Row(basis, 2), {0.0f, 0.0f, 1.0f}), -1.0f);

  bool spine = table.bones[kHeadBone].valid != 0;
  for (std::uint32_t b = kSpineFirst; b <= kHeadBone; ++b) spine = spine && table.palette_valid[b];
  const Vec3 neck =
      spine ? FromArray(table.bones[kHeadBone].world_centroid) : FromArray(table.chest_centre);

  const float n = table.world_height / kReferenceHeight;
  const float e_up = static_cast<float>(FLAGS_sorvane_vr_neck_eye_up_storage_().load()) * n;
  const float e_fwd = static_cast<float>(FLAGS_sorvane_vr_neck_eye_forward_storage_().load()) * n;
  // The up and forward steps stay separate because the pelvis offset is measured to `upper`,
  // without the forward part.
  const Vec3 upper = Add(neck, Scale(up, e_up));
  const Vec3 raw = Add(upper, Scale(fwd, e_fwd));
  if (!Finite(raw)) return false;
  const Vec3 model_eye = Transform(raw, table.world_inverse);
  if (!Finite(model_eye)) return false;

  bool pelvis_usable = false;
  Vec3 p;
  Matrix level = kIdentityMatrix;
  // Both the sample and the palette entry must be valid, and the product affine. Otherwise the
  // pelvis is unusable for this call and a fallback below is chosen.
  if (table.bones[kPelvisBone].valid && table.palette_valid[kPelvisBone]) {
    const Matrix pelvis = MulMatrix4x4(table.palette[kPelvisBone], table.world);
    if (IsAffineMatrix(pelvis)) {
      pelvis_usable = true;
      p = Translation(pelvis);
      level = YawOnlyFrame(pelvis);
    }
  }

  BodyAnchorLock& lock = AnchorLock();
  // Stores the raised neck point in the pelvis's yaw-only axes, so pelvis pitch and roll do not
  // swing the eye later. The eye-up setting is baked in at this moment, while the forward step is
  // added afresh on each call.
  auto capture_pelvis = [&] {
    const Vec3 d = Sub(upper, p);
    lock.pelvis_offset[0] = Dot(d, Row(level, 0));
    lock.pelvis_offset[1] = Dot(d, Row(level, 1));
    lock.pelvis_offset[2] = Dot(d, Row(level, 2));
    lock.pelvis_offset_valid = true;
  };
  // The same skater keeps its offsets. A pelvis that was unusable when the lock began is captured
  // on the first call where it is usable.
  if (lock.valid && lock.entity == entity) {
    if (pelvis_usable && !lock.pelvis_offset_valid) capture_pelvis();
  } else {
    lock = BodyAnchorLock{};
    lock.valid = true;
    lock.eye_floor = model_eye.y;
    lock.entity = entity;
    if (pelvis_usable) capture_pelvis();
  }
  const Vec3 shoulder = have_shoulder ? FromArray(shoulder_midpoint) : Vec3{};
  // Also captured once per lock, but in model space: the midpoint is subtracted from the
  // model-space eye, and the sum goes through `table.world` below.
  if (have_shoulder && !lock.shoulder_offset_valid) {
    ToArray(Sub(model_eye, shoulder), lock.shoulder_offset);
    lock.shoulder_offset_valid = true;
  }

  Vec3 target;
  if (pelvis_usable && lock.pelvis_offset_valid) {
    target = p;
    // Rebuilds the eye from the current pelvis and the stored offset, the inverse of
    // `capture_pelvis`.
    for (int r = 0; r < 3; ++r) target = Add(target, Scale(Row(level, r), lock.pelvis_offset[r]));
    target = Add(target, Scale(fwd, e_fwd));
  } else if (have_shoulder && lock.shoulder_offset_valid) {
    target = Transform(Add(shoulder, FromArray(lock.shoulder_offset)), table.world);
  } else {
    // The held eye height: a crouch or a jump leaves it, a small rise lifts
    // it slowly.
    const float gap = model_eye.y - lock.eye_floor;
    // For a height of 1.8 the limit is 0.36: a gap of 0.1 lifts the floor by 0.0005 per call,
    // while a gap of 0.4 is taken for a jump and ignored. The floor is not lowered here.
    if (gap > 0.0f && gap < kEyeFloorRiseShare * table.height)
      lock.eye_floor += kEyeFloorCreep * gap;
    target = Transform({model_eye.x, lock.eye_floor, model_eye.z}, table.world);
  }

  const Vec3 d = Sub(raw, target);
  const float deviation = Length(d);
  const bool deviating = std::isfinite(deviation) && deviation > kDeviationShare * n;
  Vec3 correction_target;
  if (!deviating) {
    // Zero means no deviation is running, so a single steady call restarts the hold from the
    // beginning.
    lock.deviation_since_ns = 0;
  } else {
    if (lock.deviation_since_ns == 0) lock.deviation_since_ns = now;
    const std::uint64_t since = lock.deviation_since_ns;
    // The order test comes first because the unsigned difference would wrap if the clock had
    // stepped back.
    if (now >= since && now - since >= kDeviationHoldNs) {
      // Zero at the end of the hold, so the correction starts without a step; 0.5 after 0.39 s and
      // 1 from 0.52 s on.
      const double k = std::min((ElapsedS(now, since) - kDeviationRampS) / kDeviationRampS, 1.0);
      correction_target = Scale(d, static_cast<float>(k));
      const float length = Length(correction_target);
      const float cap = kCorrectionCapShare * n;
      // Keeps the direction and shortens the length: for a 1.75 skater, a gap of 0.5 at full ramp
      // asks for 0.32.
      if (length > cap && length > 1e-5f)
        correction_target = Scale(correction_target, cap / length);
    }
  }

  // The first call assumes a 60 Hz step. The clamp keeps a long pause from closing the gap at once
  // and a repeated clock reading from giving no step at all.
  const double dt = lock.last_time_ns == 0
                        ? 1.0 / 60.0
                        : std::clamp(ElapsedS(now, lock.last_time_ns), 0.001, 0.1);
  lock.last_time_ns = now;
  const double tau = deviating ? kTauDeviatingS : kTauSteadyS;
  // Exponential smoothing that does not depend on the call rate. At 1/60 s the correction covers
  // about 14 percent of the remaining way while deviating and 16 percent when steady.
  const float alpha = static_cast<float>(1.0 - std::exp(-dt / tau));
  Vec3 correction = FromArray(lock.correction);
  correction = Add(correction, Scale(Sub(correction_target, correction), alpha));
  ToArray(correction, lock.correction);

  const Vec3 eye = Add(target, correction);
  if (!Finite(eye)) return false;
  const float eye_array[3] = {eye.x, eye.y, eye.z};
  // The last test, since acceptance also stores the position as the reference for the next call. A
  // refusal comes after the correction and its time have been advanced.
  if (!AcceptLocalSkaterAnchorPosition(entity, eye_array, table.world_height)) return false;

  Matrix out = kIdentityMatrix;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) out.m[4 * r + c] = basis.m[4 * r + c];
    // The fourth column is copied from the game camera; only the rotation and the position are
    // replaced.
    out.m[4 * r + 3] = snapshot.gameCamera.m[4 * r + 3];
  }
  out.m[12] = eye.x;
  out.m[13] = eye.y;
  out.m[14] = eye.z;
  out.m[15] = snapshot.gameCamera.m[15];
  *anchor = out;
  return true;
}

bool AcceptLocalSkaterAnchorPosition(std::uint32_t entity, const float position[3],
                                     float world_height) {
  if (!position) return false;
  const std::int64_t now = BodyNowNs();
  std::lock_guard guard(LocalSkaterMutex());
  LocalSkaterSelection& sel = LocalSkater();
  // Only the confirmed local skater may move the reference position.
  if (entity != sel.confirmed) return false;
  // A refused position leaves the stored one and its time unchanged. A real teleport is therefore
  // refused only until the last accepted sample ages out of the window, then taken whatever its
  // distance.
  if (sel.anchor_valid && now - sel.anchor_time_ns <= kAnchorJumpWindowNs) {
    const float dx = position[0] - sel.anchor_position[0];
    const float dy = position[1] - sel.anchor_position[1];
    const float dz = position[2] - sel.anchor_position[2];
    const float jump = std::sqrt(dx * dx + dy * dy + dz * dz);
    // A NaN jump is no known distance: refused like a long one.
    if (!(jump <= std::max(kAnchorJumpMin, kAnchorJumpHeights * world_height))) return false;
  }
  for (int a = 0; a < 3; ++a) sel.anchor_position[a] = position[a];
  sel.anchor_valid = true;
  sel.anchor_time_ns = now;
  return true;
}

// The head's palette matrix taken to the world, with its rotation made orthonormal so that scale
// does not leak into the camera. The translation is copied from the unmodified product.
bool GetHeadWorldPose(const BoneSampleTable& table, Matrix* out) {
  if (!out || !table.palette_valid[kHeadBone]) return false;
  const Matrix head = MulMatrix4x4(table.palette[kHeadBone], table.world);
  if (!IsAffineMatrix(head)) return false;
  Matrix pose = OrthonormalizeRotation(head);
  for (int c = 0; c < 3; ++c) pose.m[12 + c] = head.m[12 + c];
  pose.m[15] = 1.0f;
  *out = pose;
  return true;
}

// The vertical share of the line from pelvis to head: 1 standing, 0 lying, negative upside down. A
// head 0.3 above and 0.4 beside the pelvis gives 0.6.
float ComputeTorsoUpright(const BoneSampleTable& table, const Matrix& head_pose) {
  const Vec3 head = table.bones[kHeadBone].valid ? FromArray(table.bones[kHeadBone].world_centroid)
                                                 : Translation(head_pose);
  Vec3 root;
  if (table.bones[kPelvisBone].valid) {
    root = FromArray(table.bones[kPelvisBone].world_centroid);
  } else if (table.palette_valid[kPelvisBone]) {
    const Matrix pelvis = MulMatrix4x4(table.palette[kPelvisBone], table.world);
    if (!IsAffineMatrix(pelvis)) return 1.0f;
    root = Translation(pelvis);
  } else {
    // With no pelvis to measure from, the torso counts as upright, so TrackRagdollAnchor goes on
    // learning.
    return 1.0f;
  }
  const Vec3 v = Sub(head, root);
  const float length = Length(v);
  // Points this close together give no reliable direction.
  if (!std::isfinite(length) || length < 0.2f) return 1.0f;
  return v.y / length;
}

// Keeps the state a fall will start from: the last good anchor and the camera's pose relative to
// the head.
void TrackRagdollAnchor(const BoneSampleTable& table, std::uint32_t entity, const Matrix& anchor) {
  Matrix head;
  Matrix head_inverse;
  if (!GetHeadWorldPose(table, &head) || !InvertMatrix4x4(head, head_inverse)) return;
  const float upright = ComputeTorsoUpright(table, head);
  std::lock_guard guard(RagdollAnchorMutex());
  RagdollCameraState& s = RagdollCamera();
  if (s.entity != entity) EmptyRagdollState(s, entity);
  s.last_anchor = anchor;
  s.last_anchor_valid = true;
  // A leaning torso does not replace a known offset, so a fall uses the one learned while upright.
  // The first offset is taken at any lean, because some offset is better than none.
  if (upright > kUprightRelearn || !s.head_offset_valid) {
    // With row vectors, this offset times the head pose gives back the anchor.
    // MakeRagdollCameraAnchor uses that to carry the camera along with the head.
    s.head_offset = MulMatrix4x4(anchor, head_inverse);
    s.head_offset_valid = true;
  }
}

bool MakeRagdollCameraAnchor(const BoneSampleTable& table, std::uint32_t entity, Matrix* anchor) {
  Matrix head;
  Matrix head_inverse;
  if (!anchor || !GetHeadWorldPose(table, &head) || !InvertMatrix4x4(head, head_inverse)) {
    return false;
  }
  const std::uint64_t now = NowNs();
  std::lock_guard guard(RagdollAnchorMutex());
  RagdollCameraState& s = RagdollCamera();
  if (s.entity != entity) EmptyRagdollState(s, entity);
  // With no learned offset, one is made from the last anchor and the present head. With neither,
  // there is nothing to hold on to and the call fails.
  if (!s.head_offset_valid) {
    if (!s.last_anchor_valid) return false;
    s.head_offset = MulMatrix4x4(s.last_anchor, head_inverse);
    s.head_offset_valid = true;
  }
  const Matrix camera = MulMatrix4x4(s.head_offset, head);
  if (!IsAffineMatrix(camera)) return false;
  if (!s.active) {
    s.active = true;
    s.recovering = false;
    // The fall starts from the last anchor so that the view does not jump. Without one it starts
    // on the ragdoll camera itself and the glide has no effect.
    s.begin_pose = s.last_anchor_valid ? s.last_anchor : camera;
    s.begin_ns = now;
    QEL_LOG_INFO(qel::log::core(),
                 "VRRAGDOLL begin torso_upright={:.3f} head=({:.3f},{:.3f},{:.3f})",
                 ComputeTorsoUpright(table, head), head.m[12], head.m[13], head.m[14]);
  }
  // Halfway at 0.08 s. From 0.16 s on the camera follows the head fully.
  const double glide = std::clamp(ElapsedS(now, s.begin_ns) / kRagdollGlideS, 0.0, 1.0);
  const Matrix result = BlendPose(s.begin_pose, camera, static_cast<float>(Smoothstep(glide)));
  // The blended pose is kept, not the raw one, because the recovery must start from what was last
  // returned.
  s.camera = result;
  s.camera_valid = true;
  *anchor = result;
  return true;
}

// Turns a fresh body anchor into the one to use after a fall. The first call after an active fall
// chooses between a blend and a hard respawn, and later calls finish the blend. With no fall or
// recovery under way, the fresh anchor passes through.
Matrix BlendRagdollCameraRecovery(Matrix* result, std::uint32_t entity, const Matrix& fresh_anchor,
                                  float world_height, bool* hard_respawn) {
  bool respawn = false;
  Matrix out = fresh_anchor;
  {
    const std::uint64_t now = NowNs();
    std::lock_guard guard(RagdollAnchorMutex());
    RagdollCameraState& s = RagdollCamera();
    // A different skater shares no fall with the old one, so its anchor is taken as it is and no
    // respawn is reported.
    if (s.entity != entity) {
      EmptyRagdollState(s, entity);
      s.last_anchor = fresh_anchor;
      s.last_anchor_valid = true;
    } else {
      bool done = false;
      if (s.active) {
        const float separation =
            s.camera_valid ? Length(Sub(Translation(s.camera), Translation(fresh_anchor))) : 0.0f;
        // For a world height of 1.75 the limit is 0.525. A larger gap means the skater was placed
        // elsewhere, and a blend would drag the view across the distance.
        const float threshold = std::max(0.05f, 0.3f * std::max(0.25f, world_height));
        if (std::isfinite(separation) && s.camera_valid && separation > threshold) {
          respawn = true;
          QEL_LOG_WARN(qel::log::core(),
                       "VRRAGDOLL hard respawn boundary separation={:.3f} threshold={:.3f} "
                       "entity={:08X}; old fall anchor discarded",
                       separation, threshold, entity);
          // The head offset goes as well, so the next tracked anchor learns a new one instead of
          // reusing the old fall's.
          EmptyRagdollState(s, entity);
          s.last_anchor = fresh_anchor;
          s.last_anchor_valid = true;
          done = true;
        } else {
          s.active = false;
          // Without a camera pose from the fall there is nothing to blend from, so the fresh
          // anchor is used at once.
          s.recovering = s.camera_valid;
          s.recovery_from = s.camera_valid ? s.camera : fresh_anchor;
          s.recovery_ns = now;
          QEL_LOG_INFO(qel::log::core(), "VRRAGDOLL recover begin separation={:.3f}", separation);
        }
      }
      if (!done) {
        if (s.recovering) {
          // The call that begins the recovery gets 0 here and returns the fall camera unchanged.
          // The way to the fresh anchor then takes 0.24 s.
          const double blend = std::clamp(ElapsedS(now, s.recovery_ns) / kRecoveryS, 0.0, 1.0);
          out = BlendPose(s.recovery_from, fresh_anchor, static_cast<float>(Smoothstep(blend)));
          if (blend >= 1.0) {
            s.recovering = false;
            QEL_LOG_INFO(qel::log::core(), "VRRAGDOLL recover complete");
          }
        }
        // The unblended anchor is remembered, so the recovery's own motion does not enter the
        // reference.
        s.last_anchor = fresh_anchor;
        s.last_anchor_valid = true;
      }
    }
  }
  if (hard_respawn) *hard_respawn = respawn;
  if (result) *result = out;
  return out;
}

// The generation advances first, which empties the anchor history, and only then is the host given
// the new anchor, if it has registered the call. The respawn epoch is stepped last.
void ResetActiveVrStateAfterHardWipeoutRespawn(std::uint32_t entity, const Matrix& anchor) {
  AdvanceRenderAnchorGenerationForReacquire("wipeout-respawn", 4);
  if (auto rebase = Host().rebase_first_person_body_anchor_for_respawn) rebase(anchor);
  const std::uint64_t epoch = StreamState().respawn_epoch.fetch_add(1) + 1;
  QEL_LOG_WARN(qel::log::core(),
               "VRBODY_RESPAWN queued active fall/carrier reset epoch={} entity={:08X} "
               "fresh=({:.3f},{:.3f},{:.3f}); persistent neutral/startup IK preserved",
               epoch, entity, anchor.m[12], anchor.m[13], anchor.m[14]);
}

// Drops only the smoothing: the correction, the deviation hold and the last time, so the next call
// assumes a 1/60 s step. The captured offsets, the eye floor and the entity stay, so the eye keeps
// its place relative to the body.
void ClearBodyAnchorLockContinuity() {
  BodyAnchorLock& lock = AnchorLock();
  for (float& c : lock.correction) c = 0.0f;
  lock.deviation_since_ns = 0;
  lock.last_time_ns = 0;
}

// Names the new entity at once, so the next track or fall call for it does not empty the state a
// second time.
void ResetRagdollCameraState(std::uint32_t entity) {
  std::lock_guard guard(RagdollAnchorMutex());
  EmptyRagdollState(RagdollCamera(), entity);
}

}  // namespace sorvane::vr::body_ik
